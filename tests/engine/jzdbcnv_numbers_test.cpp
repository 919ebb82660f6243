// The numeric view of stored fields (ReadStoredNumber / WriteStoredNumber), against stored forms
// written out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/jzdbcnv.h"
#include "tests/support/bytes.h"

namespace {

using jztest::Bytes;
using jztest::Hex;

// The third member belongs to the real kind, so an integer leaves it at 0; the kind tells a reader
// which of the two values counts.
StoredNumber Integer(std::int64_t v) {
  return {StoredNumber::kInteger, v, 0};
}
// Takes the amount already multiplied by 10000 and keeps it in the integer member, so 12.3456 is
// passed as 123456 and no rounding happens on the way into a test.
StoredNumber Currency(std::int64_t scaled) {
  return {StoredNumber::kCurrency, scaled, 0};
}
// The one helper that fills the floating member. A value such as 0.1 arrives as its nearest
// double, and the exact and rounded rows below depend on that.
StoredNumber Real(double v) {
  return {StoredNumber::kReal, 0, v};
}

// Each row serves twice: its bytes are read at their full length and must give the kind and value,
// then at one byte less and must give nothing. The byte strings therefore have to be exactly as
// long as the stored form of their type.
TEST(StoredNumberTest, ReadsEveryNumericStoredForm) {
  struct Case {
    const char* name;
    int type;
    // Hex text of the stored form, lowest byte first. The date row F5 AB 0A 00 is 0x000AABF5,
    // which is 699381; the -7.5 row is the 64-bit two's complement of -75000.
    const char* bytes;
    // The kind is checked apart from the value because equal doubles can come from different
    // kinds: 1.5 is real from a single, and currency has a kind of its own.
    StoredNumber::Kind kind;
    // Currency is the only kind here whose expected value, as in 12.3456, may have no exact
    // double; the other rows are exact.
    double value;
  } cases[] = {
      {"boolean, any non-zero byte is 1", 0, "07", StoredNumber::kInteger, 1},
      {"unsigned 8", 3, "FF", StoredNumber::kInteger, 255},
      {"unsigned 16", 4, "FF FF", StoredNumber::kInteger, 65535},
      {"unsigned 32", 5, "FF FF FF FF", StoredNumber::kInteger, 4294967295.0},
      {"signed 8", 6, "80", StoredNumber::kInteger, -128},
      {"signed 16", 7, "00 80", StoredNumber::kInteger, -32768},
      {"signed 32", 8, "FE FF FF FF", StoredNumber::kInteger, -2},
      {"auto-increment", 9, "2A 00 00 00", StoredNumber::kInteger, 42},
      {"single 1.5", 10, "00 00 C0 3F", StoredNumber::kReal, 1.5},
      {"double -0.25", 11, "00 00 00 00 00 00 D0 BF", StoredNumber::kReal, -0.25},
      {"extended 1.0", 12, "00 00 00 00 00 00 00 80 FF 3F", StoredNumber::kExtended, 1.0},
      {"comp", 13, "00 E4 0B 54 02 00 00 00", StoredNumber::kInteger, 1e10},
      {"currency 12.3456 is stored as 123456", 14, "40 E2 01 00 00 00 00 00", StoredNumber::kCurrency,
       12.3456},
      {"currency -7.5", 14, "08 DB FE FF FF FF FF FF", StoredNumber::kCurrency, -7.5},
      {"date: its day number", 15, "F5 AB 0A 00", StoredNumber::kInteger, 699381},
      {"time: its seconds", 16, "80 51 01 00", StoredNumber::kInteger, 86400},
      {"stamp: its days", 17, "00 00 00 00 00 00 F8 3F", StoredNumber::kReal, 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes b = Hex(c.bytes);
    // The length handed over is the row's own byte count, so a row with a missing byte would fail
    // here and not read past the buffer.
    std::optional<StoredNumber> n = ReadStoredNumber(c.type, static_cast<int>(b.size()), b.data());
    // Stops the test when nothing was read, since the lines after it dereference the optional.
    ASSERT_TRUE(n);
    EXPECT_EQ(n->kind, c.kind);
    // Compares within a few units in the last place, which leaves room for the division by 10000
    // in the currency rows.
    EXPECT_DOUBLE_EQ(n->AsDouble(), c.value);
    // One byte short holds no number.
    EXPECT_FALSE(ReadStoredNumber(c.type, static_cast<int>(b.size()) - 1, b.data()));
  }
  // Three bytes shaped like a short string: length 1, the letter A, a zero. The types in the loop
  // hold characters, byte runs or references to BLOBs, and none of them may be read as a number,
  // whatever the bytes look like.
  const Bytes text = Hex("01 41 00");
  for (int type : {1, 2, 18, 25, 45, 46, 47, 48, 49, 50})
    EXPECT_FALSE(ReadStoredNumber(type, 3, text.data())) << "type " << type;
}

// Every conversion from a stored form to another, as a restructure makes it: rounded once from the
// stored value's exact value (halves to even). The stored forms are written out by hand: an
// extended float is its 64-bit significand with the integer bit, then sign and exponent (bias
// 16383), little-endian.
TEST(StoredNumberTest, ConvertsStoredFormsFromTheirExactValues) {
  // A null pointer, so the comparison in the loop is a pointer test. An empty string would not do
  // in its place, because it would count as expected bytes.
  constexpr const char* kRefused = nullptr;
  // A row names a source form and a target form. For example 2^53+1 as extended has the
  // significand 0x8000000000000400 and the exponent 0x4034, which is 16436 - 16383 = 53; the bit
  // 0x400 then weighs 2^(10 - 63 + 53) = 1. The value has no double of its own, so a path through
  // a double would lose that 1.
  struct Case {
    const char* name;
    int from;
    // Its byte count is also the source length given to ReadStoredNumber, so it must be the full
    // stored form of the type in from.
    const char* value;
    int to;
    // Range is judged after rounding. 2^63-0.5 lies half way between 2^63-1 and 2^63, goes to the
    // even 2^63, and is refused because a signed 64-bit integer ends one below that. 2^62-0.5
    // takes the same step to 2^62 and is stored.
    const char* bytes;  // kRefused: the new type cannot hold the value
  } cases[] = {
      // Extended holds every 64-bit integer exactly, both ways.
      {"comp 2^53+1 to extended", 13, "01 00 00 00 00 00 20 00", 12, "00 04 00 00 00 00 00 80 34 40"},
      {"comp 2^63-1 to extended", 13, "FF FF FF FF FF FF FF 7F", 12, "FE FF FF FF FF FF FF FF 3D 40"},
      {"comp -2^63 to extended", 13, "00 00 00 00 00 00 00 80", 12, "00 00 00 00 00 00 00 80 3E C0"},
      {"extended 2^53+1 to comp", 12, "00 04 00 00 00 00 00 80 34 40", 13, "01 00 00 00 00 00 20 00"},
      {"extended 2^63-1 to comp", 12, "FE FF FF FF FF FF FF FF 3D 40", 13, "FF FF FF FF FF FF FF 7F"},
      {"extended -2^63 to comp", 12, "00 00 00 00 00 00 00 80 3E C0", 13, "00 00 00 00 00 00 00 80"},
      {"extended 2^63 to comp", 12, "00 00 00 00 00 00 00 80 3E 40", 13, kRefused},
      {"extended 2^63-0.5 to comp: to even, 2^63", 12, "FF FF FF FF FF FF FF FF 3D 40", 13, kRefused},
      {"extended 2^62-0.5 to comp: to even, 2^62", 12, "FE FF FF FF FF FF FF FF 3C 40", 13,
       "00 00 00 00 00 00 00 40"},
      {"extended 2^64 to comp", 12, "00 00 00 00 00 00 00 80 3F 40", 13, kRefused},
      {"extended 2.5 to int32", 12, "00 00 00 00 00 00 00 A0 00 40", 8, "02 00 00 00"},
      {"extended -2.5 to int16", 12, "00 00 00 00 00 00 00 A0 00 C0", 7, "FE FF"},
      {"int32 -2^31 to extended", 8, "00 00 00 80", 12, "00 00 00 00 00 00 00 80 1E C0"},
      {"uint32 2^32-1 to extended", 5, "FF FF FF FF", 12, "00 00 00 00 FF FF FF FF 1E 40"},
      {"extended 2^32-1 to uint32", 12, "00 00 00 00 FF FF FF FF 1E 40", 5, "FF FF FF FF"},
      {"extended 2^32-0.5 to uint32: to even, 2^32", 12, "00 00 00 80 FF FF FF FF 1E 40", 5, kRefused},
      {"extended 2^32-1.5 to uint32: to even", 12, "00 00 00 80 FE FF FF FF 1E 40", 5, "FE FF FF FF"},
      {"extended 2^64 to uint32", 12, "00 00 00 00 00 00 00 80 3F 40", 5, kRefused},
      // Past the double and single ranges: refused, never an infinity.
      {"extended 1e4000 to double", 12, "61 8C 55 FE 23 83 BA D1 E6 73", 11, kRefused},
      {"extended -1e4000 to double", 12, "61 8C 55 FE 23 83 BA D1 E6 F3", 11, kRefused},
      {"extended 1e4000 to single", 12, "61 8C 55 FE 23 83 BA D1 E6 73", 10, kRefused},
      {"extended 1e4000 to currency", 12, "61 8C 55 FE 23 83 BA D1 E6 73", 14, kRefused},
      {"extended 1e4000 to comp", 12, "61 8C 55 FE 23 83 BA D1 E6 73", 13, kRefused},
      {"largest extended to double", 12, "FF FF FF FF FF FF FF FF FE 7F", 11, kRefused},
      {"extended of the largest double", 12, "00 F8 FF FF FF FF FF FF FE 43", 11, "FF FF FF FF FF FF EF 7F"},
      {"extended half way past it: to even, 2^1024", 12, "00 FC FF FF FF FF FF FF FE 43", 11, kRefused},
      {"extended just short of half way", 12, "FF FB FF FF FF FF FF FF FE 43", 11, "FF FF FF FF FF FF EF 7F"},
      {"double just past the largest single", 11, "01 00 00 E0 FF FF EF 47", 10, "FF FF 7F 7F"},
      {"double half way past the largest single", 11, "00 00 00 F0 FF FF EF 47", 10, kRefused},
      // Below the double range: to the nearest, a zero of the value's sign; a Boolean is true.
      {"extended 1e-4000 to double", 12, "C0 05 38 4F 86 73 3D 9C 17 0C", 11, "00 00 00 00 00 00 00 00"},
      {"extended -1e-4000 to double", 12, "C0 05 38 4F 86 73 3D 9C 17 8C", 11, "00 00 00 00 00 00 00 80"},
      {"extended 1e-4000 to Boolean", 12, "C0 05 38 4F 86 73 3D 9C 17 0C", 0, "01"},
      {"extended -1e-4000 to Boolean", 12, "C0 05 38 4F 86 73 3D 9C 17 8C", 0, "01"},
      {"extended 1e-4000 to int32", 12, "C0 05 38 4F 86 73 3D 9C 17 0C", 8, "00 00 00 00"},
      {"extended 1e-4000 to currency", 12, "C0 05 38 4F 86 73 3D 9C 17 0C", 14, "00 00 00 00 00 00 00 00"},
      {"smallest extended denormal to Boolean", 12, "01 00 00 00 00 00 00 00 00 00", 0, "01"},
      {"smallest extended denormal to double", 12, "01 00 00 00 00 00 00 00 00 00", 11,
       "00 00 00 00 00 00 00 00"},
      {"extended 0 to Boolean", 12, "00 00 00 00 00 00 00 00 00 00", 0, "00"},
      {"extended 1e4000 to Boolean", 12, "61 8C 55 FE 23 83 BA D1 E6 73", 0, "01"},
      {"extended 2^-1074 to double: its smallest denormal", 12, "00 00 00 00 00 00 00 80 CD 3B", 11,
       "01 00 00 00 00 00 00 00"},
      {"extended 2^-1075 to double: half way, to even", 12, "00 00 00 00 00 00 00 80 CC 3B", 11,
       "00 00 00 00 00 00 00 00"},
      {"extended a little over 2^-1075 to double", 12, "00 00 00 00 40 00 00 80 CC 3B", 11,
       "01 00 00 00 00 00 00 00"},
      {"extended 3 x 2^-1075 to double: to even", 12, "00 00 00 00 00 00 00 C0 CD 3B", 11,
       "02 00 00 00 00 00 00 00"},
      {"smallest double denormal to extended", 11, "01 00 00 00 00 00 00 00", 12,
       "00 00 00 00 00 00 00 80 CD 3B"},
      // NaN and the infinities.
      {"extended NaN to double", 12, "00 00 00 00 00 00 00 C0 FF 7F", 11, "00 00 00 00 00 00 F8 7F"},
      {"extended infinity to double", 12, "00 00 00 00 00 00 00 80 FF 7F", 11, "00 00 00 00 00 00 F0 7F"},
      {"extended -infinity to single", 12, "00 00 00 00 00 00 00 80 FF FF", 10, "00 00 80 FF"},
      {"double -infinity to extended", 11, "00 00 00 00 00 00 F0 FF", 12, "00 00 00 00 00 00 00 80 FF FF"},
      {"double NaN to extended", 11, "00 00 00 00 00 00 F8 7F", 12, "00 00 00 00 00 00 00 C0 FF 7F"},
      {"extended NaN to comp", 12, "00 00 00 00 00 00 00 C0 FF 7F", 13, kRefused},
      {"extended NaN to Boolean", 12, "00 00 00 00 00 00 00 C0 FF 7F", 0, kRefused},
      {"extended infinity to int32", 12, "00 00 00 00 00 00 00 80 FF 7F", 8, kRefused},
      {"extended infinity to currency", 12, "00 00 00 00 00 00 00 80 FF 7F", 14, kRefused},
      // Currency from the exact value of a double or extended: 5e-05 is 0.0000500000000000000024 as
      // a double, 0.00025 is 0.00025000000000000000520, 0.00035 is 0.00034999999999999999644.
      {"double 5e-05 to currency", 11, "2D 43 1C EB E2 36 0A 3F", 14, "01 00 00 00 00 00 00 00"},
      {"double -5e-05 to currency", 11, "2D 43 1C EB E2 36 0A BF", 14, "FF FF FF FF FF FF FF FF"},
      {"double 0.00025 to currency", 11, "FC A9 F1 D2 4D 62 30 3F", 14, "03 00 00 00 00 00 00 00"},
      {"double 0.00035 to currency", 11, "C7 BA B8 8D 06 F0 36 3F", 14, "03 00 00 00 00 00 00 00"},
      {"double 1/32 (312.5) to currency: to even", 11, "00 00 00 00 00 00 A0 3F", 14,
       "38 01 00 00 00 00 00 00"},
      {"double 3/32 (937.5) to currency: to even", 11, "00 00 00 00 00 00 B8 3F", 14,
       "AA 03 00 00 00 00 00 00"},
      {"double -1/32 to currency: to even", 11, "00 00 00 00 00 00 A0 BF", 14, "C8 FE FF FF FF FF FF FF"},
      {"single 5e-05 (0.0000499999987) to currency", 10, "17 B7 51 38", 14, "00 00 00 00 00 00 00 00"},
      {"extended 5e-05 to currency", 12, "2C 65 19 E2 58 17 B7 D1 F0 3F", 14, "01 00 00 00 00 00 00 00"},
      {"extended 922337203685477.5807 to currency", 12, "2A 65 19 E2 58 17 B7 D1 30 40", 14,
       "FF FF FF FF FF FF FF 7F"},
      {"extended nearest 922337203685477.5808 to currency", 12, "2C 65 19 E2 58 17 B7 D1 30 40", 14,
       kRefused},
      // Currency to the binary kinds from its exact value (the integer / 10000).
      {"currency 0.0001 to extended", 14, "01 00 00 00 00 00 00 00", 12, "2C 65 19 E2 58 17 B7 D1 F1 3F"},
      {"currency 12.3456 to extended", 14, "40 E2 01 00 00 00 00 00", 12, "6B 2B F6 97 DD 93 87 C5 02 40"},
      {"largest currency to extended", 14, "FF FF FF FF FF FF FF 7F", 12, "2A 65 19 E2 58 17 B7 D1 30 40"},
      {"smallest currency to extended", 14, "00 00 00 00 00 00 00 80", 12, "2C 65 19 E2 58 17 B7 D1 30 C0"},
      {"currency past 2^53 to double, rounded once", 14, "F5 B1 65 22 25 AC DB 58", 11,
       "78 85 3D 2B B9 32 02 43"},
  };
  // The currency rows tell one rounding from two. The double 0.00035 times 10000 is
  // 3.49999999999999996, which rounds to 3; rounding the product to a double first would give 3.5
  // and then 4. In the same way 0.00025 gives 3, where a product rounded to 2.5 would end at 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes value = Hex(c.value);
    // Reading must succeed even in the rows marked as refused: NaN, infinities and 1e4000 are all
    // held by the stored number, and it is the write to the new type that turns them down.
    const std::optional<StoredNumber> n =
        ReadStoredNumber(c.from, static_cast<int>(value.size()), value.data());
    ASSERT_TRUE(n);
    // Ten bytes is the extended form, the longest numeric one. The fill of 0xEE makes an unwanted
    // write visible in the refused rows.
    Bytes out(10, 0xEE);
    // The room given is 10 for every target, so a length above what the type needs is accepted.
    // Rounding is allowed, which leaves range, NaN and infinity as the grounds for a refusal.
    const bool written = WriteStoredNumber(c.to, 10, *n, NumberFit::kRounded, out.data());
    if (c.bytes == kRefused) {
      EXPECT_FALSE(written);
      // All ten bytes are compared, so a partial write before the refusal would be caught too.
      EXPECT_EQ(out, Bytes(10, 0xEE)) << "a refused value writes nothing";
      // A refused row has no expected bytes; going on would hand a null pointer to Hex.
      continue;
    }
    EXPECT_TRUE(written);
    const Bytes expected = Hex(c.bytes);
    // Only as many bytes as the target form has are compared, since a shorter type fills just the
    // front of the buffer.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(expected.size())), expected);
  }
}

// The double an extended float reads as (SQL and the filters compute with it): the nearest one,
// an infinity of the value's sign past the range.
TEST(StoredNumberTest, AnExtendedReadsAsTheNearestDouble) {
  // These rows go through AsDouble and not through a write. The two differ past the double range:
  // 1e4000 reads as infinity here, while writing the same stored number to type 11 is refused in
  // the test above.
  struct Case {
    const char* name;
    const char* value;
    // 3 x 2^-1075 is one and a half times the smallest denormal 2^-1074, half way between one and
    // two of them, so the even count gives 2 x 2^-1074.
    double expected;
  } cases[] = {
      {"2^63-1", "FE FF FF FF FF FF FF FF 3D 40", 9223372036854775808.0},
      {"2^53+1: to even", "00 04 00 00 00 00 00 80 34 40", 9007199254740992.0},
      {"1e4000", "61 8C 55 FE 23 83 BA D1 E6 73", INFINITY},
      {"-1e4000", "61 8C 55 FE 23 83 BA D1 E6 F3", -INFINITY},
      {"1e-4000", "C0 05 38 4F 86 73 3D 9C 17 0C", 0.0},
      {"3 x 2^-1075", "00 00 00 00 00 00 00 C0 CD 3B", 2 * 4.9406564584124654e-324},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes value = Hex(c.value);
    const std::optional<StoredNumber> n = ReadStoredNumber(12, 10, value.data());
    ASSERT_TRUE(n);
    // Exact equality on purpose: the neighbouring double would be a wrong rounding. Infinities
    // compare equal by sign, while a zero of either sign would pass as 0.0.
    EXPECT_EQ(n->AsDouble(), c.expected);
  }
}

// kRounded permits a change of value but never a value outside the range; kExact also demands that
// what is stored reads back as the number given. Real 2.5 into signed 32 is therefore 2 under the
// first and refused under the second.
TEST(StoredNumberTest, WritesAtTheEdgesOfEveryRangeAndRefusesPastThem) {
  struct Case {
    const char* name;
    int type;
    // Built by the helpers, so no stored form is read first and a fault in reading cannot hide one
    // in writing.
    StoredNumber number;
    // Exactness is judged by reading back, not by the binary value. 0.1 has no exact double, yet
    // 1000 in currency reads back as the same double and passes; 5e-05 would be stored as 1, which
    // reads back as 0.0001, and is refused.
    NumberFit fit;
    // The currency limit in numbers: 922337203685477 x 10000 = 9223372036854770000 still lies
    // below 2^63, and one unit more gives 9223372036854780000, which does not.
    const char* bytes;  // nullptr: refused
  } cases[] = {
      {"unsigned 8 at 255", 3, Integer(255), NumberFit::kExact, "FF"},
      {"unsigned 8 past it", 3, Integer(256), NumberFit::kRounded, nullptr},
      {"unsigned 8 below 0", 3, Integer(-1), NumberFit::kRounded, nullptr},
      {"unsigned 16 at 65535", 4, Integer(65535), NumberFit::kExact, "FF FF"},
      {"unsigned 16 past it", 4, Integer(65536), NumberFit::kRounded, nullptr},
      {"unsigned 32 at its top", 5, Integer(4294967295), NumberFit::kExact, "FF FF FF FF"},
      {"unsigned 32 past it", 5, Integer(4294967296), NumberFit::kRounded, nullptr},
      {"signed 8 at 127", 6, Integer(127), NumberFit::kExact, "7F"},
      {"signed 8 at 128", 6, Integer(128), NumberFit::kRounded, nullptr},
      {"signed 8 at -128", 6, Integer(-128), NumberFit::kExact, "80"},
      {"signed 8 at -129", 6, Integer(-129), NumberFit::kRounded, nullptr},
      {"signed 16 at -32768", 7, Integer(-32768), NumberFit::kExact, "00 80"},
      {"signed 16 at 32768", 7, Integer(32768), NumberFit::kRounded, nullptr},
      {"signed 32 at its top", 8, Integer(2147483647), NumberFit::kExact, "FF FF FF 7F"},
      {"signed 32 past it", 8, Integer(2147483648), NumberFit::kRounded, nullptr},
      {"signed 32 at its bottom", 8, Integer(-2147483648ll), NumberFit::kExact, "00 00 00 80"},
      {"signed 32 below it", 8, Integer(-2147483649ll), NumberFit::kRounded, nullptr},
      {"comp at the largest int64", 13, Integer(std::numeric_limits<std::int64_t>::max()), NumberFit::kExact,
       "FF FF FF FF FF FF FF 7F"},
      {"a double past int64 into comp", 13, Real(9.3e18), NumberFit::kRounded, nullptr},
      // Halves to even, as the engine's conversion rounds.
      {"2.5 into signed 32", 8, Real(2.5), NumberFit::kRounded, "02 00 00 00"},
      {"3.5 into signed 32", 8, Real(3.5), NumberFit::kRounded, "04 00 00 00"},
      {"-2.5 into signed 16", 7, Real(-2.5), NumberFit::kRounded, "FE FF"},
      {"2.5 exactly into an integer", 8, Real(2.5), NumberFit::kExact, nullptr},
      {"NaN into an integer", 8, Real(std::nan("")), NumberFit::kRounded, nullptr},
      {"infinity into an integer", 13, Real(INFINITY), NumberFit::kRounded, nullptr},
      // Currency is the value times 10000, both ways.
      {"5 into currency", 14, Integer(5), NumberFit::kExact, "50 C3 00 00 00 00 00 00"},
      {"12.3456 into currency", 14, Real(12.3456), NumberFit::kExact, "40 E2 01 00 00 00 00 00"},
      {"the largest integer currency holds", 14, Integer(922337203685477), NumberFit::kExact,
       "50 E9 FF FF FF FF FF 7F"},
      {"one more", 14, Integer(922337203685478), NumberFit::kRounded, nullptr},
      {"currency 12.3456 into signed 32", 8, Currency(123456), NumberFit::kRounded, "0C 00 00 00"},
      {"currency -7.5 into signed 32 (to even)", 8, Currency(-75000), NumberFit::kRounded, "F8 FF FF FF"},
      {"currency 2.5 into signed 32 (to even)", 8, Currency(25000), NumberFit::kRounded, "02 00 00 00"},
      {"currency 2.50001 into signed 32", 8, Currency(25001), NumberFit::kRounded, "03 00 00 00"},
      {"currency 12.3456 exactly into an integer", 8, Currency(123456), NumberFit::kExact, nullptr},
      {"currency 12 exactly into an integer", 8, Currency(120000), NumberFit::kExact, "0C 00 00 00"},
      {"currency -7.5 into a double", 11, Currency(-75000), NumberFit::kExact, "00 00 00 00 00 00 1E C0"},
      // Floating kinds.
      {"1.5 into single", 10, Real(1.5), NumberFit::kExact, "00 00 C0 3F"},
      {"past the single range", 10, Real(3.5e38), NumberFit::kRounded, nullptr},
      {"0.1 exactly into single", 10, Real(0.1), NumberFit::kExact, nullptr},
      {"1.0 into extended", 12, Real(1.0), NumberFit::kExact, "00 00 00 00 00 00 00 80 FF 3F"},
      {"an int64 without a double of its own", 11, Integer(9007199254740993), NumberFit::kExact, nullptr},
      {"an int64 into extended, which holds it", 12, Integer(9007199254740993), NumberFit::kExact,
       "00 04 00 00 00 00 00 80 34 40"},
      {"0.1 exactly into currency: 1000 reads back as 0.1", 14, Real(0.1), NumberFit::kExact,
       "E8 03 00 00 00 00 00 00"},
      {"5e-05 exactly into currency: 1 reads back as 0.0001", 14, Real(5e-05), NumberFit::kExact, nullptr},
      {"boolean from 5", 0, Integer(5), NumberFit::kRounded, "01"},
      {"boolean from 5 exactly", 0, Integer(5), NumberFit::kExact, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(10, 0xEE);
    // The length is 10 for each type, so no row can be refused for lack of room.
    const bool written = WriteStoredNumber(c.type, 10, c.number, c.fit, out.data());
    if (c.bytes == nullptr) {
      EXPECT_FALSE(written);
      EXPECT_EQ(out, Bytes(10, 0xEE)) << "a refused value writes nothing";
      continue;
    }
    // Ends the test on an unexpected refusal, because the buffer would still hold only its 0xEE
    // fill.
    ASSERT_TRUE(written);
    const Bytes expected = Hex(c.bytes);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(expected.size())), expected);
  }
  // Texts and bytes hold no number; a length short of the type's is refused.
  Bytes out(10, 0);
  // The value 1, ample length and kRounded leave the type as the sole ground for refusal. Type 19
  // is a memo, whose eight bytes refer to a BLOB and are no value of the field.
  for (int type : {1, 2, 19, 45, 46, 48, 50})
    EXPECT_FALSE(WriteStoredNumber(type, 10, Integer(1), NumberFit::kRounded, out.data())) << type;
  // Signed 32 needs four bytes. The 1 would fit in three, but the length is checked against the
  // type and not against the size of the value.
  EXPECT_FALSE(WriteStoredNumber(8, 3, Integer(1), NumberFit::kRounded, out.data()));
}

}  // namespace
