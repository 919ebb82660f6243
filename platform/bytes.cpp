#include "platform/bytes.h"

#include <cmath>
#include <limits>

namespace jzbytes {

// Layout: significand u64 at 0 (bit 63 the explicit integer bit), then a 16-bit word whose bit 15
// is the sign and whose low 15 bits are the exponent, biased by 16383.
double GetF80(const void* p) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  const std::uint64_t significand = GetU64(b);
  const std::uint16_t top = GetU16(b + 8);
  const bool negative = (top & 0x8000) != 0;
  const int exponent = top & 0x7FFF;
  double v;
  if (exponent == 0x7FFF) {
    v = (significand << 1) == 0 ? std::numeric_limits<double>::infinity()
                                : std::numeric_limits<double>::quiet_NaN();
  } else if (significand == 0) {
    v = 0.0;
  } else {
    // Denormals use the exponent of 1, as the format defines them.
    const int e = (exponent == 0 ? 1 : exponent) - 16383 - 63;
    v = std::ldexp(static_cast<double>(significand), e);
  }
  return negative ? -v : v;
}

void PutF80(void* p, double v) {
  auto* b = static_cast<std::uint8_t*>(p);
  std::uint16_t top = std::signbit(v) ? 0x8000 : 0;
  std::uint64_t significand = 0;
  if (std::isnan(v)) {
    top |= 0x7FFF;
    significand = 0xC000000000000000ull;
  } else if (std::isinf(v)) {
    top |= 0x7FFF;
    significand = 0x8000000000000000ull;
  } else if (v != 0.0) {
    int e = 0;
    const double fraction = std::frexp(std::fabs(v), &e);  // in [0.5, 1): 53 significant bits
    significand = static_cast<std::uint64_t>(std::ldexp(fraction, 64));
    top |= static_cast<std::uint16_t>(e - 1 + 16383);
  }
  PutU64(b, significand);
  PutU16(b + 8, top);
}

}  // namespace jzbytes
