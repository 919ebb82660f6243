/*
 * Pins the byte-level encodings of jzbytes: fixed-width integers and floats stored low byte first,
 * and 80-bit extended floats. Writes are compared with bytes spelled out by hand and then read
 * back, so an error made the same way in both directions still shows. The Reader tests cover its
 * failure state, which a short read, an oversized span or a seek past the end sets.
 */
#include "platform/bytes.h"

#include <array>
#include <cmath>
#include <cstring>
#include <cstdint>

#include <gtest/gtest.h>

namespace {

using namespace jzbytes;

TEST(BytesTest, WritesLittleEndianAtAnOddAddress) {
  std::array<std::uint8_t, 24> b{};
  PutU16(&b[1], 0x1234);
  PutI32(&b[3], -2);
  PutU64(&b[7], 0x0102030405060708ull);
  PutF64(&b[15], 1.0);
  // Bytes 0 and 23 are written by no Put call and must stay zero, which catches a write outside
  // its field.
  const std::array<std::uint8_t, 24> want{0x00, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 0x08, 0x07, 0x06, 0x05, 0x04,
                                          0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F, 0x00};
  EXPECT_EQ(b, want);
  EXPECT_EQ(GetU16(&b[1]), 0x1234);
  EXPECT_EQ(GetI32(&b[3]), -2);
  EXPECT_EQ(GetU64(&b[7]), 0x0102030405060708ull);
  EXPECT_EQ(GetF64(&b[15]), 1.0);
}

TEST(BytesTest, ReaderFailsOnTheFirstShortReadAndStaysFailed) {
  const std::uint8_t b[6] = {1, 0, 0, 0, 0xFF, 0x7F};
  Reader r(b, sizeof b);
  EXPECT_EQ(r.I32(), 1);
  EXPECT_EQ(r.left(), 2u);
  EXPECT_EQ(r.U32(), 0u);  // two bytes left: refused, nothing consumed
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.U16(), 0u);  // a failed reader gives nothing more, even what would fit
  // Still 4, from the one successful I32: refused reads do not move the position.
  EXPECT_EQ(r.offset(), 4u);
}

TEST(BytesTest, ReaderRefusesHugeLengthsWithoutWrapping) {
  const std::uint8_t b[4] = {};
  Reader r(b, sizeof b);
  EXPECT_EQ(r.Span(SIZE_MAX), nullptr);
  EXPECT_FALSE(r.ok());
  Reader edge(b, sizeof b);
  EXPECT_NE(edge.Span(4), nullptr);  // exactly what is there is accepted
  EXPECT_TRUE(edge.ok());
  // One past the four-byte end.
  edge.Seek(5);
  EXPECT_FALSE(edge.ok());
}

}  // namespace

// 10-byte extended values written out by hand: significand with its integer bit, then sign and
// biased exponent (16383 for 2^0).
TEST(BytesTest, ExtendedFloatsBothWays) {
  struct Case {
    const char* name;
    double value;
    std::uint8_t bytes[10];
  } cases[] = {
      {"one", 1.0, {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}},
      {"minus two", -2.0, {0, 0, 0, 0, 0, 0, 0, 0x80, 0x00, 0xC0}},
      {"a quarter", 0.25, {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFD, 0x3F}},
      {"three", 3.0, {0, 0, 0, 0, 0, 0, 0, 0xC0, 0x00, 0x40}},
      {"zero", 0.0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"infinity", HUGE_VAL, {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x7F}},
  };
  // For example, 3.0 is 1.5 * 2^1: exponent 16384 gives 0x4000, and the significand's top byte is
  // 0xC0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t out[10];
    jzbytes::PutF80(out, c.value);
    EXPECT_EQ(0, std::memcmp(out, c.bytes, 10));
    EXPECT_EQ(jzbytes::GetF80(c.bytes), c.value);
  }
  // The two tiny values are subnormal doubles but fit extended's wider exponent range as normal
  // numbers; 64 significand bits hold a double's 53, so equality is exact.
  for (double v : {12.3456, -1e-310, 1.7976931348623157e308, 4.9e-324}) {
    std::uint8_t out[10];
    jzbytes::PutF80(out, v);
    EXPECT_EQ(jzbytes::GetF80(out), v) << v;
  }
  // Beyond a double's range: infinity; a NaN stays a NaN.
  const std::uint8_t huge[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x7F - 1};
  // Exponent field 0x7EFF is 2^16128, finite in extended form.
  EXPECT_TRUE(std::isinf(jzbytes::GetF80(huge)));
  // The bit set below the integer bit is what separates this from infinity.
  const std::uint8_t nan[10] = {0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x7F};
  EXPECT_TRUE(std::isnan(jzbytes::GetF80(nan)));
  std::uint8_t f32[4];
  jzbytes::PutF32(f32, 1.5f);
  EXPECT_EQ(jzbytes::GetU32(f32), 0x3FC00000u);
  EXPECT_EQ(jzbytes::GetF32(f32), 1.5f);
}
