#include "platform/tick.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "platform/oscalls.h"

namespace {

class TickTest : public testing::Test {
 protected:
  ~TickTest() override { ClearTickCountForTest(); }
};

TEST_F(TickTest, DrivenCountWrapsAtTwoToThe32) {
  SetTickCountForTest(0xFFFFFFF0u);
  EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u);
  AdvanceTickCountForTest(0x0F);
  EXPECT_EQ(GetTickCount(), 0xFFFFFFFFu);
  AdvanceTickCountForTest(0x11);
  EXPECT_EQ(GetTickCount(), 0x10u);
}

std::uint64_t FixedClock() {
  return 0x500000007ull;
}

TEST_F(TickTest, RealCountIsTheClockTruncatedTo32Bits) {
  ScopedOsHook hook(&OsCalls::monotonic_ms, FixedClock);
  EXPECT_EQ(GetTickCount(), 7u);
  SetTickCountForTest(100);
  EXPECT_EQ(GetTickCount(), 100u);
  ClearTickCountForTest();
  EXPECT_EQ(GetTickCount(), 7u);
  AdvanceTickCountForTest(3);  // an undriven counter is driven on from the clock's value
  EXPECT_EQ(GetTickCount(), 10u);
}

}  // namespace
