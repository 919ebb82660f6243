#pragma once
// The updater's utility routines: integer powers and rounding to decimal places in the
// processor's 80-bit extended precision.

#include <cstdint>
#include <limits>

// The rounding results depend on the 64-bit mantissa of the x87 extended type; another
// long double would give other prices on edge cases, so such a platform is refused outright.
static_assert(std::numeric_limits<long double>::digits == 64 &&
                  std::numeric_limits<long double>::max_exponent == 16384,
              "the updater needs long double to be the 80-bit extended type");

using Extended = long double;

// base raised to exponent, by repeated multiplication with 32-bit wrap-around; 1 for exponent 0.
std::int32_t IntegerPower(std::int32_t base, std::uint16_t exponent);
// IntegerPower(10, n) of n's low 16 bits; wraps for n of 10 and more.
std::int32_t PowerOfTen(int n);
// True when -1e-8 <= x <= 1e-8.
bool IsNearZero(Extended x);
// x rounded to n decimal places, halves away from zero, in extended arithmetic; results near
// zero (IsNearZero) become positive zero. Meaningless for n of 10 and more (the power wraps).
Extended RoundToDecimals(int n, Extended x);
