/*
 * Checks that GetTickCount gives the low 32 bits of a 64-bit millisecond clock, whether that clock
 * is driven by the test, hooked or the system's.
 */
#include "platform/tick.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "platform/oscalls.h"
#include "platform/oscalls_testing.h"

namespace {

class TickTest : public testing::Test {
 protected:
  // Runs even after a failed assertion, so a driven clock does not carry over into the next test.
  ~TickTest() override { ReleaseClock(); }
};

TEST_F(TickTest, DrivenCountWrapsAtTwoToThe32) {
  DriveClock(0xFFFFFFF0u);
  EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u);
  AdvanceClock(0x0F);
  EXPECT_EQ(GetTickCount(), 0xFFFFFFFFu);
  // 0xFFFFFFFF + 0x11 is 0x100000010, whose low 32 bits are 0x10.
  AdvanceClock(0x11);
  EXPECT_EQ(GetTickCount(), 0x10u);
}

std::uint64_t FixedClock() {
  return 0x500000007ull;
}

TEST_F(TickTest, RealCountIsTheClockTruncatedTo32Bits) {
  ScopedOsHook hook(&OsCalls::monotonic_ms, FixedClock);
  EXPECT_EQ(GetTickCount(), 7u);
}

TEST_F(TickTest, TheDrivenClockStandsInForTheSystemsUntilReleased) {
  const std::uint64_t before = Os().monotonic_ms();
  DriveClock(0x500000064ull);
  EXPECT_EQ(Os().monotonic_ms(), 0x500000064ull);
  EXPECT_EQ(GetTickCount(), 100u);
  ReleaseClock();
  EXPECT_GE(Os().monotonic_ms(), before);
  AdvanceClock(3600000);  // an undriven clock is driven on from the system's value
  EXPECT_GE(Os().monotonic_ms(), before + 3600000);
}

}  // namespace
