#include "platform/bytes.h"

#include <array>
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
  edge.Seek(5);
  EXPECT_FALSE(edge.ok());
}

}  // namespace
