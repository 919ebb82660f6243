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

StoredNumber Integer(std::int64_t v) {
  return {StoredNumber::kInteger, v, 0};
}
StoredNumber Currency(std::int64_t scaled) {
  return {StoredNumber::kCurrency, scaled, 0};
}
StoredNumber Real(double v) {
  return {StoredNumber::kReal, 0, v};
}

TEST(StoredNumberTest, ReadsEveryNumericStoredForm) {
  struct Case {
    const char* name;
    int type;
    const char* bytes;
    StoredNumber::Kind kind;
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
      {"extended 1.0", 12, "00 00 00 00 00 00 00 80 FF 3F", StoredNumber::kReal, 1.0},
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
    std::optional<StoredNumber> n = ReadStoredNumber(c.type, static_cast<int>(b.size()), b.data());
    ASSERT_TRUE(n);
    EXPECT_EQ(n->kind, c.kind);
    EXPECT_DOUBLE_EQ(n->AsDouble(), c.value);
    // One byte short holds no number.
    EXPECT_FALSE(ReadStoredNumber(c.type, static_cast<int>(b.size()) - 1, b.data()));
  }
  const Bytes text = Hex("01 41 00");
  for (int type : {1, 2, 18, 25, 45, 46, 47, 48, 49, 50})
    EXPECT_FALSE(ReadStoredNumber(type, 3, text.data())) << "type " << type;
}

TEST(StoredNumberTest, WritesAtTheEdgesOfEveryRangeAndRefusesPastThem) {
  struct Case {
    const char* name;
    int type;
    StoredNumber number;
    NumberFit fit;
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
      {"boolean from 5", 0, Integer(5), NumberFit::kRounded, "01"},
      {"boolean from 5 exactly", 0, Integer(5), NumberFit::kExact, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(10, 0xEE);
    const bool written = WriteStoredNumber(c.type, 10, c.number, c.fit, out.data());
    if (c.bytes == nullptr) {
      EXPECT_FALSE(written);
      EXPECT_EQ(out, Bytes(10, 0xEE)) << "a refused value writes nothing";
      continue;
    }
    ASSERT_TRUE(written);
    const Bytes expected = Hex(c.bytes);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(expected.size())), expected);
  }
  // Texts and bytes hold no number; a length short of the type's is refused.
  Bytes out(10, 0);
  for (int type : {1, 2, 19, 45, 46, 48, 50})
    EXPECT_FALSE(WriteStoredNumber(type, 10, Integer(1), NumberFit::kRounded, out.data())) << type;
  EXPECT_FALSE(WriteStoredNumber(8, 3, Integer(1), NumberFit::kRounded, out.data()));
}

}  // namespace
