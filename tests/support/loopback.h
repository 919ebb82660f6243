#pragma once
// A fixture for tests of links on loopback: the socket layer loaded and the process
// multi-threaded before each test, the socket layer's address switches served through the OS
// seam for the test's scope, and the driven clock released after it.
// Header-only, for the test programs that link the engine.

#include <gtest/gtest.h>

#include "engine/jzllwsck.h"
#include "platform/threads.h"
#include "platform/oscalls.h"
#include "platform/winsock.h"
#include "tests/support/os_seam_settings.h"
#include "platform/oscalls_testing.h"

namespace jztest {

class LoopbackTest : public testing::Test {
 protected:
  ScopedOsSeamSettings os_settings_;  // first: made before, and ended after, the test's threads

  void SetUp() override {
    ASSERT_TRUE(LoadWinsock());
    SetMultiThread();
  }
  void TearDown() override {
    SetLocalAddressForTest(0);
    SetBroadcastRedirectForTest({});
    ReleaseClock();
  }
};

}  // namespace jztest
