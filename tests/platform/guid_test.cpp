/*
 * Checks the text form of a GUID and that new ones are built from the random_bytes entry of
 * OsCalls, which two tests replace to get fixed bytes or a failure.
 */
#include "platform/guid.h"

#include <cstring>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/oscalls.h"
#include "platform/oscalls_testing.h"

namespace {

bool CountingBytes(void* buffer, std::size_t length) {
  auto* out = static_cast<unsigned char*>(buffer);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(i);
  return true;
}

bool NoRandomness(void*, std::size_t) {
  return false;
}

TEST(Guid, TextIsBracedUpperCaseHex) {
  GUID guid{0x00A1B2C3, 0x0D4E, 0xF506, {0x07, 0x18, 0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E}};
  EXPECT_EQ(GuidToString(guid), "{00A1B2C3-0D4E-F506-0718-293A4B5C6D7E}");
}

TEST(Guid, RandomBytesBecomeAVersion4Guid) {
  ScopedOsHook hook(&OsCalls::random_bytes, CountingBytes);
  GUID guid{};
  ASSERT_TRUE(CreateGuid(&guid));
  // The bytes 00 to 0F appear in order except for two: 06 becomes 46 to carry version 4, and 08
  // becomes 88, whose top two bits 10 mark the variant.
  EXPECT_EQ(GuidToString(guid), "{00010203-0405-4607-8809-0A0B0C0D0E0F}");
}

TEST(Guid, FreshGuidsDiffer) {
  GUID a{};
  GUID b{};
  ASSERT_TRUE(CreateGuid(&a));
  ASSERT_TRUE(CreateGuid(&b));
  EXPECT_NE(a, b);
  EXPECT_EQ(a.Data3 >> 12, 4);
  EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
}

TEST(Guid, NoRandomnessFails) {
  ScopedOsHook hook(&OsCalls::random_bytes, NoRandomness);
  GUID guid{};
  // Cleared first, so a nonzero value afterwards must come from CreateGuid.
  SetLastError(0);
  EXPECT_FALSE(CreateGuid(&guid));
  EXPECT_NE(GetLastError(), 0u);
  EXPECT_FALSE(CreateGuid(nullptr));
}

}  // namespace
