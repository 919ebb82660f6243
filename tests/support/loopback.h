#pragma once
// A fixture for tests of links on loopback: the socket layer loaded and the process
// multi-threaded before each test, and the socket layer's address switches put back after it.
// Header-only, for the test programs that link the engine.

#include <gtest/gtest.h>

#include "engine/jzllwsck.h"
#include "platform/threads.h"
#include "platform/winsock.h"

namespace jztest {

class LoopbackTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadWinsock());
    SetMultiThread();
  }
  void TearDown() override {
    SetLocalAddressForTest(0);
    SetBroadcastRedirectForTest({});
  }
};

}  // namespace jztest
