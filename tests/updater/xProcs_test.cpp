/*
 * Checks integer powers that wrap at 32 bits, a near-zero test and rounding to decimal places in
 * extended precision.
 */
#include "updater/xProcs.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// 10^10 less twice 2^32 is 1410065408, the value left after wrapping.
TEST(IntegerPowerTest, MultipliesWithWrapAround) {
  EXPECT_EQ(IntegerPower(2, 10), 1024);
  EXPECT_EQ(IntegerPower(10, 0), 1);
  EXPECT_EQ(IntegerPower(-3, 3), -27);
  EXPECT_EQ(IntegerPower(10, 9), 1000000000);
  // 10^10 in 32 bits.
  EXPECT_EQ(IntegerPower(10, 10), 1410065408);
  EXPECT_EQ(PowerOfTen(1), 10);
  // Only the low 16 bits of n count.
  EXPECT_EQ(PowerOfTen(0x10002), 100);
}

TEST(IsNearZeroTest, TheBoundsAreIncluded) {
  EXPECT_TRUE(IsNearZero(0.0L));
  EXPECT_TRUE(IsNearZero(1e-8L));
  EXPECT_TRUE(IsNearZero(-1e-8L));
  EXPECT_FALSE(IsNearZero(1.0000001e-8L));
  EXPECT_FALSE(IsNearZero(-2e-8L));
}

// Halves are judged on the value the double really holds: 12.25 is exact, so 122.5 goes up to 123,
// while 12.35 is stored slightly low and goes down.
TEST(RoundToDecimalsTest, RoundsHalvesAwayFromZeroInExtendedPrecision) {
  struct Case {
    const char* name;
    int n;
    double x;  // the price as its double field holds it
    double expected;
  };
  const Case cases[] = {
      {"12.34", 1, 12.34, 12.3},
      {"12.36", 1, 12.36, 12.4},
      {"12.25 is exact and a half", 1, 12.25, 12.3},
      {"-12.25", 1, -12.25, -12.3},
      {"the double nearest 12.35 lies below it", 1, 12.35, 12.3},
      {"the double nearest 1.05 lies above it", 1, 1.05, 1.1},
      {"the double nearest 99.95 lies above it", 1, 99.95, 100.0},
      {"2.5 to a whole number", 0, 2.5, 3.0},
      {"-2.5 to a whole number", 0, -2.5, -3.0},
      {"two places", 2, 1.005, 1.0},
      {"already round", 1, 7.0, 7.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Extended result = RoundToDecimals(c.n, c.x);
    // Narrowed to double first, since an extended 12.3 differs from the double 12.3.
    EXPECT_EQ(static_cast<double>(result), c.expected);
  }
}

// The exact product lies just under 123.5, and extended precision keeps it there.
TEST(RoundToDecimalsTest, TheNearest1235WouldGive124InDoubleArithmetic) {
  // The case is only telling if double arithmetic rounds the product up to 123.5.
  const double product = 12.35 * 10.0;
  EXPECT_EQ(product, 123.5);
  EXPECT_EQ(static_cast<double>(RoundToDecimals(1, 12.35)), 12.3);
}

// Negative zero compares equal to zero, so the sign bit needs its own check.
TEST(RoundToDecimalsTest, ResultsNearZeroArePositiveZero) {
  const Extended result = RoundToDecimals(1, -0.04L);
  EXPECT_EQ(result, 0.0L);
  EXPECT_FALSE(std::signbit(result));
  EXPECT_FALSE(std::signbit(RoundToDecimals(0, -0.4L)));
}

}  // namespace
