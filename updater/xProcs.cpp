/*
 * Rounds by scaling with a 32-bit power of ten, adding a signed half, truncating and scaling back.
 */
#include "updater/xProcs.h"

#include <cmath>

std::int32_t IntegerPower(std::int32_t base, std::uint16_t exponent) {
  // Unsigned arithmetic makes an overflow wrap; in signed arithmetic it would be undefined.
  std::uint32_t result = 1;
  for (std::uint16_t i = 0; i < exponent; ++i) result *= static_cast<std::uint32_t>(base);
  return static_cast<std::int32_t>(result);
}

std::int32_t PowerOfTen(int n) {
  return IntegerPower(10, static_cast<std::uint16_t>(n & 0xFFFF));
}

bool IsNearZero(Extended x) {
  constexpr Extended kZeroBound = 1e-8L;
  return x >= -kZeroBound && x <= kZeroBound;
}

Extended RoundToDecimals(int n, Extended x) {
  const Extended p = static_cast<Extended>(PowerOfTen(n));
  const Extended h = x >= 0 ? 0.5L : -0.5L;
  // The product stays in extended precision: the double nearest 12.35 must give 123.49999...
  const Extended t = x * p + h;
  const Extended r = std::trunc(t);
  Extended result = r / p;
  // At two places -0.001 truncates to negative zero, which this turns positive.
  if (IsNearZero(result)) result = 0.0L;
  return result;
}
