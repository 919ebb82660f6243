/*
 * Checks the translation between the engine's stored field forms and the forms a client sees,
 * first for types, then for values, then for whole records and definitions. Type numbers are
 * mapped to logical and client field types and back; values go through ConvertFromClientFormat and
 * ConvertToClientFormat, with expected bytes written by hand so that neither direction vouches for
 * the other. On top of these, a dictionary is turned into field descriptors, which read and write
 * values inside a record image, and into field and index definitions. The dictionary counts fields
 * from 0 while descriptors and definitions count from 1, and many tests cross that border.
 */
#include "engine/jzdbcnv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/jzllexcp.h"
#include "engine/jzlldict.h"
#include "platform/bytes.h"
#include "tests/support/bytes.h"

namespace {

using jztest::Bytes;
using jztest::F64;
using jztest::Hex;
using jztest::I16;
using jztest::I32;

// Two steps in a chain: the engine type and byte length give a logical type, and the logical type
// alone gives the field type. A length matters only for texts, where it also decides between a
// string and a memo.
TEST(FieldTypeMapTest, EveryEngineTypeToItsLogicalAndFieldType) {
  struct Case {
    // Length is the stored size in bytes, terminator or length byte included. Type 48 with 41
    // bytes holds 40 characters; type 50 with 82 bytes has 41 two-byte units, one of them the
    // terminator, so it also holds 40.
    int type, length;
    // The subtype keeps apart what shares a logical type: logical 7 is a plain float with subtype
    // 0 and currency with 21, and logical 3 covers the BLOB kinds by subtypes 22 to 28.
    int logical, size, subtype;
    TFieldType field;
  } cases[] = {
      {0, 1, 4, 2, 0, ftBoolean},       {1, 1, 1, 1, 0, ftString},        {2, 2, 1, 1, 0, ftString},
      {3, 1, 12, 2, 0, ftWord},         {4, 2, 12, 2, 0, ftWord},         {5, 4, 6, 4, 0, ftInteger},
      {6, 1, 5, 2, 0, ftSmallint},      {7, 2, 5, 2, 0, ftSmallint},      {8, 4, 6, 4, 0, ftInteger},
      {9, 4, 6, 4, 29, ftAutoInc},      {10, 4, 7, 8, 0, ftFloat},        {11, 8, 7, 8, 0, ftFloat},
      {12, 10, 7, 8, 0, ftFloat},       {13, 8, 7, 8, 0, ftFloat},        {14, 8, 7, 8, 21, ftCurrency},
      {15, 4, 2, 4, 0, ftDate},         {16, 4, 10, 4, 0, ftTime},        {17, 8, 11, 8, 0, ftDateTime},
      {18, 8, 3, 4, 23, ftBlob},        {19, 8, 3, 4, 22, ftMemo},        {20, 8, 3, 4, 24, ftFmtMemo},
      {21, 8, 3, 4, 25, ftParadoxOle},  {22, 8, 3, 4, 26, ftGraphic},     {23, 8, 3, 4, 27, ftDBaseOle},
      {24, 8, 3, 4, 28, ftTypedBinary}, {25, 8, 3, 4, 23, ftBlob},        {45, 7, 9, 7, 0, ftBytes},
      {46, 11, 1, 10, 0, ftString},     {47, 256, 1, 255, 0, ftString},   {48, 41, 1, 40, 0, ftString},
      {49, 8192, 1, 8191, 0, ftString}, {48, 8193, 3, 4, 22, ftMemo},     {48, 9000, 3, 4, 22, ftMemo},
      {50, 82, 1, 40, 0, ftString},     {50, 8192, 1, 4095, 0, ftString}, {50, 8194, 3, 4, 22, ftMemo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " length " << c.length);
    // Texts turn into memos once the stored length passes 8192 bytes. Type 48 at 8193 is already a
    // memo, as is type 50 at 8194, while type 50 at 8192 is still a string of 4095 characters.
    const LogicalType l = MapFieldTypeToBDE(c.type, c.length);
    EXPECT_EQ(l.Type, c.logical);
    EXPECT_EQ(l.Size, c.size);
    EXPECT_EQ(l.SubType, c.subtype);
    EXPECT_EQ(FieldTypeOfLogical(l), c.field);
  }
}

// Covers numbers in the gap between the BLOB and byte types, just past the last type, far past it
// and below zero, so a table lookup without a bound on either side would be noticed.
TEST(FieldTypeMapTest, TypesWithoutAMappingRaise1008) {
  for (int type : {26, 30, 44, 51, 255, -1}) {
    SCOPED_TRACE(type);
    try {
      MapFieldTypeToBDE(type, 8);
      // Reached only when nothing was thrown. It records the failure and leaves the test; it does
      // not throw, so the handler below cannot swallow it.
      FAIL();
    } catch (const EjzClientException& e) {
      EXPECT_EQ(e.ErrorCode(), 1008);
      EXPECT_EQ(e.Message(), "Invalid Parameter");
    }
  }
}

// This mapping is no inverse of the one above: currency and BCD both become type 14, and a word
// becomes type 4 although type 3 also reads as a word.
TEST(FieldTypeMapTest, ClientFieldTypesToEngineTypes) {
  struct Case {
    TFieldType field;
    int size;
    // For texts the size is in characters without the terminator, so a wide string of 30 stays 30;
    // for fixed types it is the byte length. Type 44 with size 0 means there is no engine type, as
    // for variable bytes of 257, one more than type 46 takes.
    int type, engine_size;
  } cases[] = {
      {ftString, 20, 48, 20},     {ftFixedChar, 5, 48, 5}, {ftGuid, 38, 48, 38},
      {ftSmallint, 0, 7, 2},      {ftInteger, 0, 8, 4},    {ftWord, 0, 4, 2},
      {ftBoolean, 0, 0, 1},       {ftFloat, 0, 11, 8},     {ftCurrency, 0, 14, 8},
      {ftBCD, 0, 14, 8},          {ftDate, 0, 15, 4},      {ftTime, 0, 16, 4},
      {ftDateTime, 0, 17, 8},     {ftBytes, 16, 45, 16},   {ftVarBytes, 256, 46, 256},
      {ftVarBytes, 257, 44, 0},   {ftAutoInc, 0, 9, 4},    {ftBlob, 0, 18, 8},
      {ftMemo, 0, 19, 8},         {ftGraphic, 0, 22, 8},   {ftFmtMemo, 0, 20, 8},
      {ftParadoxOle, 0, 21, 8},   {ftDBaseOle, 0, 23, 8},  {ftTypedBinary, 0, 24, 8},
      {ftWideString, 30, 50, 30}, {ftUnknown, 4, 44, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.field));
    const EngineType e = MapClientFieldType(c.field, c.size);
    EXPECT_EQ(e.Type, c.type);
    EXPECT_EQ(e.Size, c.engine_size);
  }
  std::uint8_t client[8] = {1}, engine[8] = {};
  // The lengths of 8 are plausible on both sides, so the refusal must come from the type. Both
  // directions return false here and do not raise the error that MapFieldTypeToBDE does.
  EXPECT_FALSE(ConvertFromClientFormat(kNoEngineType, 8, client, 8, engine));
  EXPECT_FALSE(ConvertToClientFormat(kNoEngineType, 8, engine, client, 8));
}

// Client buffers in the class library's native forms.
Bytes Text(const std::string& s, std::size_t size) {
  // The zero fill supplies the terminator and the padding. A text as long as the size fills the
  // buffer completely and ends without a zero.
  Bytes b(size, 0);
  // The smaller of the two lengths bounds the copy, so a text longer than the buffer is cut and
  // never written past its end.
  std::memcpy(b.data(), s.data(), std::min(s.size(), size));
  return b;
}

// The engine bytes of each round trip are worked out by hand from the stored forms.
TEST(ValueConversionTest, RoundTripsForEveryEngineType) {
  // The units differ between the sides. A date of 693596 is stored as 693596 - 584023 = 109573,
  // counted from 1600-01-01; a time of 37800000 ms is stored as 37800 s; a date-time is in
  // milliseconds for the client and in days when stored.
  struct Case {
    const char* name;
    int type, length;
    // Must have exactly the size ClientBufferSize reports, which can differ from the stored
    // length: a single takes 4 bytes stored and 8 as a client double, a BLOB number 8 stored and 4
    // for the client.
    Bytes client;
    Bytes engine;
  } cases[] = {
      {"boolean", 0, 1, I16(-1), {1}},
      {"character", 1, 1, {'x', 0}, {'x'}},
      {"wide character", 2, 2, {0x8E, 0}, {0x7D, 0x01}},  // Ž in 1250 is U+017D
      {"unsigned 8", 3, 1, I16(255), {0xFF}},
      {"unsigned 16", 4, 2, I16(-1), {0xFF, 0xFF}},
      {"unsigned 32", 5, 4, I32(0x7FFFFFFF), {0xFF, 0xFF, 0xFF, 0x7F}},
      {"signed 8", 6, 1, I16(-128), {0x80}},
      {"signed 16", 7, 2, I16(-2), {0xFE, 0xFF}},
      {"signed 32", 8, 4, I32(-2), {0xFE, 0xFF, 0xFF, 0xFF}},
      {"auto-increment", 9, 4, I32(7), {7, 0, 0, 0}},
      {"single", 10, 4, F64(1.5), {0, 0, 0xC0, 0x3F}},
      {"double", 11, 8, F64(1.5), {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
      {"extended", 12, 10, F64(1.0), {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}},
      {"comp", 13, 8, F64(-3.0), {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"currency 12.3456", 14, 8, F64(12.3456), {0x40, 0xE2, 0x01, 0, 0, 0, 0, 0}},
      // 1 January 1900 is day 109573 after 1600-01-01 and reads as 693596
      {"date", 15, 4, I32(693596), {0x05, 0xAC, 0x01, 0x00}},
      {"time 10:30", 16, 4, I32(37800000), {0xA8, 0x93, 0, 0}},
      // the stored double is in days on the year-1 scale
      {"date-time", 17, 8, F64(693596.5 * 86400000.0), {0, 0, 0, 0, 0xB9, 0x2A, 0x25, 0x41}},
      {"BLOB number", 18, 8, I32(77), {77, 0, 0, 0, 0, 0, 0, 0}},
      {"memo number", 19, 8, I32(78), {78, 0, 0, 0, 0, 0, 0, 0}},
      {"formatted memo number", 20, 8, I32(80), {80, 0, 0, 0, 0, 0, 0, 0}},
      {"OLE number", 21, 8, I32(81), {81, 0, 0, 0, 0, 0, 0, 0}},
      {"graphic number", 22, 8, I32(82), {82, 0, 0, 0, 0, 0, 0, 0}},
      {"second OLE number", 23, 8, I32(83), {83, 0, 0, 0, 0, 0, 0, 0}},
      {"typed binary number", 24, 8, I32(79), {79, 0, 0, 0, 0, 0, 0, 0}},
      {"binary number", 25, 8, I32(-1), {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"bytes", 45, 3, {1, 2, 3}, {1, 2, 3}},
      {"short string", 46, 6, Text("abc", 6), {3, 'a', 'b', 'c', 0, 0}},
      {"short string 47", 47, 4, Text("abc", 4), {3, 'a', 'b', 'c'}},
      {"zero-terminated", 48, 5, Text("abcd", 5), {'a', 'b', 'c', 'd', 0}},
      {"zero-terminated 49", 49, 5, Text("ab", 5), {'a', 'b', 0, 0, 0}},
      {"wide zero-terminated", 50, 6, Text("ab", 3), {'a', 0, 'b', 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int client_size = ClientBufferSize(c.type, c.length);
    // Checked before any conversion, because this size is passed on as the room in both client
    // buffers.
    ASSERT_EQ(static_cast<std::size_t>(client_size), c.client.size());
    // Starts at zero because a BLOB number writes only its low four bytes. That is why -1 in the
    // type 25 row is expected with four zero bytes after the FFs and not sign-extended.
    Bytes engine(static_cast<std::size_t>(c.length), 0);
    ASSERT_TRUE(ConvertFromClientFormat(c.type, c.length, c.client.data(), client_size, engine.data()));
    EXPECT_EQ(engine, c.engine);
    // The non-zero fill shows that the whole client buffer is written: the text "ab" in five bytes
    // has to come back with three zeros after it.
    Bytes back(static_cast<std::size_t>(client_size), 0xEE);
    // Reads from the expected bytes and not from those just written, so matching mistakes in the
    // two directions cannot cancel out.
    ASSERT_TRUE(ConvertToClientFormat(c.type, c.length, c.engine.data(), back.data(), client_size));
    EXPECT_EQ(back, c.client);
  }
}

// These stored values have no client form, and the read returns false. -1 stands for no date or no
// time. Day 3068037 would be client day 3652060, one past 9999-12-31, and 2147484 s would be
// 2147484000 ms, above the largest 32-bit integer 2147483647.
TEST(ValueConversionTest, ReadsThatDoNotConvert) {
  struct Case {
    const char* name;
    int type, length;
    Bytes engine;
  } cases[] = {
      {"no date", 15, 4, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"day number below -1", 15, 4, {0xFE, 0xFF, 0xFF, 0xFF}},
      {"day number of 10000-01-01", 15, 4, {0x85, 0xD0, 0x2E, 0x00}},  // 3068037
      {"largest day number", 15, 4, {0xFF, 0xFF, 0xFF, 0x7F}},
      {"no time", 16, 4, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"negative time", 16, 4, {0xFE, 0xFF, 0xFF, 0xFF}},
      {"time whose milliseconds overflow", 16, 4, {0x9C, 0xC4, 0x20, 0x00}},  // 2147484 s
      {"largest time", 16, 4, {0xFF, 0xFF, 0xFF, 0x7F}},
      // A double has no value for these extended floats.
      {"extended 1e4000", 12, 10, Hex("61 8C 55 FE 23 83 BA D1 E6 73")},
      {"largest extended", 12, 10, Hex("FF FF FF FF FF FF FF FF FE 7F")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sixteen bytes is more than a date, time or double needs, so lack of room cannot be the
    // reason for a refusal.
    Bytes client(16);
    EXPECT_FALSE(ConvertToClientFormat(c.type, c.length, c.engine.data(), client.data(), 16));
  }
}

// Values the server may hold that no write of ours makes still read as a value, and every
// integer type reads at the edges of its range.
TEST(ValueConversionTest, ReadsShowWhatTheServerHolds) {
  // Reads accept more than writes do. Day 876582, the first of the year 4000, and a time of 86400
  // s both read here, yet the same client values are refused when written in the next test.
  struct Case {
    const char* name;
    int type, length;
    Bytes engine;
    // Unsigned 32 is passed on bit for bit in the client's 32-bit integer, so 2^32-1 shows as FF
    // FF FF FF, which a write would take for -1 and refuse. A character that code page 1250 lacks
    // becomes a question mark and does not fail the read.
    Bytes client;
  } cases[] = {
      {"unsigned 8 at 255", 3, 1, {0xFF}, I16(255)},
      {"signed 8 at 127", 6, 1, {0x7F}, I16(127)},
      {"signed 8 at -128", 6, 1, {0x80}, I16(-128)},
      {"unsigned 16 at 65535", 4, 2, {0xFF, 0xFF}, {0xFF, 0xFF}},
      {"signed 16 at 32767", 7, 2, {0xFF, 0x7F}, I16(32767)},
      {"signed 16 at -32768", 7, 2, {0x00, 0x80}, I16(-32768)},
      {"unsigned 32 at 2^31-1", 5, 4, {0xFF, 0xFF, 0xFF, 0x7F}, I32(0x7FFFFFFF)},
      {"unsigned 32 at 2^31", 5, 4, {0, 0, 0, 0x80}, {0, 0, 0, 0x80}},
      {"unsigned 32 at 2^32-1", 5, 4, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"time of 23:59:59", 16, 4, {0x7F, 0x51, 0x01, 0x00}, I32(86399000)},
      {"time of 86400 s", 16, 4, {0x80, 0x51, 0x01, 0x00}, I32(86400000)},
      {"time of 2147483 s", 16, 4, {0x9B, 0xC4, 0x20, 0x00}, I32(2147483000)},
      {"day number 0 (1600-01-01)", 15, 4, {0, 0, 0, 0}, I32(584023)},
      {"day number 876581 (3999-12-31)", 15, 4, {0x25, 0x60, 0x0D, 0x00}, I32(1460604)},
      {"day number 876582 (4000-01-01)", 15, 4, {0x26, 0x60, 0x0D, 0x00}, I32(1460605)},
      {"day number 3068036 (9999-12-31)", 15, 4, {0x84, 0xD0, 0x2E, 0x00}, I32(3652059)},
      {"wide character the code page lacks", 2, 2, {0x2D, 0x4E}, {'?', 0}},  // U+4E2D
      {"wide text the code page lacks", 50, 8, {'a', 0, 0x2D, 0x4E, 0x7D, 0x01, 0, 0}, {'a', '?', 0x8E, 0}},
      // Floating values read as the double nearest their exact value.
      {"extended 1e-4000", 12, 10, Hex("C0 05 38 4F 86 73 3D 9C 17 0C"), F64(0.0)},
      {"extended infinity", 12, 10, Hex("00 00 00 00 00 00 00 80 FF 7F"), F64(HUGE_VAL)},
      {"currency 640290057072814.9493", 14, 8, Hex("F5 B1 65 22 25 AC DB 58"),
       Hex("78 85 3D 2B B9 32 02 43")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sized by the expected result, so the conversion gets exactly the room it needs; any byte it
    // left alone would still be 0xEE.
    Bytes client(c.client.size(), 0xEE);
    ASSERT_TRUE(ConvertToClientFormat(c.type, c.length, c.engine.data(), client.data(),
                                      static_cast<int>(client.size())));
    EXPECT_EQ(client, c.client);
  }
}

// Every write at the edge of what its engine type holds, and one past it: refused, never wrapped
// into the type.
TEST(ValueConversionTest, WritesAtTheEdgesOfEveryRange) {
  // Pairs of rows sit on either side of a limit. Day 1460604 minus 584023 is 876581, the last day
  // that may be written, and 1460605 is refused. A time of 86399999 ms is stored as 86399 s: the
  // fraction is dropped, since rounding would reach 86400, which is out of range.
  struct Case {
    const char* name;
    int type, length;
    // The small unsigned types take their two client bytes as unsigned, so I16(-1) means 65535: it
    // fits unsigned 16 and is refused by unsigned 8. Unsigned 32 takes a signed client integer, so
    // I32(-1) is refused.
    Bytes client;
    Bytes engine;  // empty: refused
  } cases[] = {
      {"0 into unsigned 8", 3, 1, I16(0), {0x00}},
      {"255 into unsigned 8", 3, 1, I16(255), {0xFF}},
      {"256 into unsigned 8", 3, 1, I16(256), {}},
      {"65535 into unsigned 8", 3, 1, I16(-1), {}},
      {"127 into signed 8", 6, 1, I16(127), {0x7F}},
      {"128 into signed 8", 6, 1, I16(128), {}},
      {"-128 into signed 8", 6, 1, I16(-128), {0x80}},
      {"-129 into signed 8", 6, 1, I16(-129), {}},
      {"32767 into signed 8", 6, 1, I16(32767), {}},
      {"65535 into unsigned 16", 4, 2, I16(-1), {0xFF, 0xFF}},
      {"32767 into signed 16", 7, 2, I16(32767), {0xFF, 0x7F}},
      {"-32768 into signed 16", 7, 2, I16(-32768), {0x00, 0x80}},
      {"2^31-1 into unsigned 32", 5, 4, I32(0x7FFFFFFF), {0xFF, 0xFF, 0xFF, 0x7F}},
      {"0 into unsigned 32", 5, 4, I32(0), {0, 0, 0, 0}},
      {"-1 into unsigned 32", 5, 4, I32(-1), {}},
      {"-2^31 into unsigned 32", 5, 4, {0, 0, 0, 0x80}, {}},
      {"-2^31 into signed 32", 8, 4, {0, 0, 0, 0x80}, {0, 0, 0, 0x80}},
      {"1600-01-01", 15, 4, I32(584023), {0, 0, 0, 0}},
      {"1599-12-31", 15, 4, I32(584022), {}},
      {"3999-12-31", 15, 4, I32(1460604), {0x25, 0x60, 0x0D, 0x00}},
      {"4000-01-01", 15, 4, I32(1460605), {}},
      {"9999-12-31", 15, 4, I32(3652059), {}},
      {"past the year 9999", 15, 4, I32(3652060), {}},
      {"day count 0, before the year 1", 15, 4, I32(0), {}},
      {"largest day count", 15, 4, I32(0x7FFFFFFF), {}},
      {"smallest day count", 15, 4, {0, 0, 0, 0x80}, {}},
      {"time 0", 16, 4, I32(0), {0, 0, 0, 0}},
      {"time 86399999 ms", 16, 4, I32(86399999), {0x7F, 0x51, 0x01, 0x00}},
      {"time 86400000 ms", 16, 4, I32(86400000), {}},
      {"time -1 ms", 16, 4, I32(-1), {}},
      // Currency from the double's exact value: 5e-05 is 0.0000500000000000000024, 0.00035 is
      // 0.00034999999999999999644; 1/32 is half way between 312 and 313.
      {"5e-05 into currency", 14, 8, F64(5e-05), Hex("01 00 00 00 00 00 00 00")},
      {"0.00035 into currency", 14, 8, F64(0.00035), Hex("03 00 00 00 00 00 00 00")},
      {"1/32 into currency", 14, 8, F64(0.03125), Hex("38 01 00 00 00 00 00 00")},
      {"the largest double into extended", 12, 10, F64(1.7976931348623157e308),
       Hex("00 F8 FF FF FF FF FF FF FE 43")},
      {"the smallest double into extended", 12, 10, F64(4.9406564584124654e-324),
       Hex("00 00 00 00 00 00 00 80 CD 3B")},
      {"a double just past the largest single", 10, 4, Hex("01 00 00 E0 FF FF EF 47"), Hex("FF FF 7F 7F")},
      {"a double half way past the largest single", 10, 4, Hex("00 00 00 F0 FF FF EF 47"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes engine(static_cast<std::size_t>(c.length), 0xEE);
    bool converted = false;
    // A value out of range has to be reported by the return value; an exception here would be a
    // failure. The result is declared outside because the macro wraps the statement in a block of
    // its own.
    ASSERT_NO_THROW(converted = ConvertFromClientFormat(c.type, c.length, c.client.data(),
                                                        static_cast<int>(c.client.size()), engine.data()));
    // An empty expectation stands for a refusal, which works because no engine type in the table
    // has a length of 0.
    EXPECT_EQ(converted, !c.engine.empty());
    if (converted) {
      EXPECT_EQ(engine, c.engine);
    }
  }
}

TEST(ValueConversionTest, WritesOutOfRangeAreRefused) {
  // Values well beyond the limits and special ones. 1e15 in currency would need 10^19, above 2^63
  // or about 9.22 x 10^18. 2^63 into comp is one more than the largest integer. The byte 0x98 has
  // no character in code page 1250, so a wide text cannot be made from it.
  struct Case {
    const char* name;
    int type, length;
    Bytes client;
  } cases[] = {
      {"300 into unsigned 8", 3, 1, I16(300)},
      {"200 into signed 8", 6, 1, I16(200)},
      {"-129 into signed 8", 6, 1, I16(-129)},
      {"negative into unsigned 32", 5, 4, I32(-1)},
      {"1e30 into comp", 13, 8, F64(1e30)},
      {"NaN into comp", 13, 8, F64(std::nan(""))},
      {"2^63 into comp", 13, 8, F64(9223372036854775808.0)},
      {"1e15 into currency", 14, 8, F64(1e15)},
      {"1e39 into single", 10, 4, F64(1e39)},
      {"date before 1600", 15, 4, I32(584022)},
      {"date after 3999", 15, 4, I32(1460605)},
      {"negative time", 16, 4, I32(-1)},
      {"time of 24:00", 16, 4, I32(86400000)},
      {"infinite date-time", 17, 8, F64(HUGE_VAL)},
      {"wide text of an undefined byte", 50, 6, {0x98, 0, 0}},  // 0x98 is undefined in 1250
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes engine(static_cast<std::size_t>(c.length), 0);
    EXPECT_FALSE(ConvertFromClientFormat(c.type, c.length, c.client.data(), static_cast<int>(c.client.size()),
                                         engine.data()));
  }
  // The edges that do fit.
  Bytes e(8);
  // The temporary vector lives until the end of the full expression, so the pointer stays valid
  // for the length of the call.
  EXPECT_TRUE(ConvertFromClientFormat(15, 4, I32(584023).data(), 4, e.data()));  // 1600-01-01
  EXPECT_EQ(jzbytes::GetI32(e.data()), 0);
  EXPECT_TRUE(ConvertFromClientFormat(15, 4, I32(1460604).data(), 4, e.data()));  // 3999-12-31
  EXPECT_EQ(jzbytes::GetI32(e.data()), 876581);
  // The largest double below 2^63, which is 2^63 - 1024; the next double up is 2^63 itself,
  // refused in the table above.
  EXPECT_TRUE(ConvertFromClientFormat(13, 8, F64(9223372036854774784.0).data(), 8, e.data()));
  EXPECT_TRUE(ConvertFromClientFormat(13, 8, F64(2.5).data(), 8, e.data()));
  EXPECT_EQ(jzbytes::GetI64(e.data()), 2);  // ties to even
}

// Each text is limited by three things at once: the field's length, the client buffer's size and
// the text's own terminator or length byte. Every step below makes a different one of them the
// smallest.
TEST(ValueConversionTest, TextsAreBoundedByFieldAndBuffer) {
  // A wide field without a terminator: the scan stops at the field's end (length div 2 units).
  const Bytes wide = {'a', 0, 'b', 0, 'c', 0, 'd', 0};
  Bytes client(8, 0xEE);
  // The field holds four units and the client says it has 4 bytes, so three characters and a zero
  // are written. The vector is really 8 bytes long, and its untouched second half shows that the
  // size given was respected.
  ASSERT_TRUE(ConvertToClientFormat(50, 8, wide.data(), client.data(), 4));
  EXPECT_EQ(client, (Bytes{'a', 'b', 'c', 0, 0xEE, 0xEE, 0xEE, 0xEE}));
  // A client buffer smaller than the field: cut to the buffer.
  const Bytes z = {'a', 'b', 'c', 'd', 0};
  Bytes small(3, 0xEE);
  ASSERT_TRUE(ConvertToClientFormat(48, 5, z.data(), small.data(), 3));
  EXPECT_EQ(small, (Bytes{'a', 'b', 0}));
  // A short string whose length byte claims more than the field holds.
  const Bytes s = {200, 'a', 'b'};
  // A field of 3 bytes has room for two characters after the length byte, so the 200 is cut to 2
  // and the read stays inside the field.
  Bytes out(10, 0xEE);
  ASSERT_TRUE(ConvertToClientFormat(46, 3, s.data(), out.data(), 10));
  // Reads up to the first zero; without a terminator the 0xEE fill would become part of the text.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data())), "ab");
  // Writes are clamped to the field, whatever the client buffer holds.
  const Bytes longer = Text("abcdefgh", 9);
  // Four bytes take the length byte and three characters. The stored length must be the clamped 3
  // and not the 8 characters offered.
  Bytes field(4, 0xEE);
  ASSERT_TRUE(ConvertFromClientFormat(46, 4, longer.data(), 9, field.data()));
  EXPECT_EQ(field, (Bytes{3, 'a', 'b', 'c'}));
  // Six bytes are three units, one of them kept for the terminator, so two characters remain.
  Bytes wfield(6, 0xEE);
  ASSERT_TRUE(ConvertFromClientFormat(50, 6, longer.data(), 9, wfield.data()));
  EXPECT_EQ(wfield, (Bytes{'a', 0, 'b', 0, 0, 0}));
  // An unterminated client text stops at the buffer's end.
  const Bytes unterminated = {'x', 'y'};
  Bytes zfield(5, 0xEE);
  // The size of 2 is the only thing that ends the client text. The rest of the field has to be
  // zeroed, because its 0xEE fill would otherwise be left behind as stored data.
  ASSERT_TRUE(ConvertFromClientFormat(48, 5, unterminated.data(), 2, zfield.data()));
  EXPECT_EQ(zfield, (Bytes{'x', 'y', 0, 0, 0}));
  // A BLOB reference write keeps the high 32 bits.
  Bytes blob = {0, 0, 0, 0, 9, 9, 9, 9};
  ASSERT_TRUE(ConvertFromClientFormat(18, 8, I32(5).data(), 4, blob.data()));
  EXPECT_EQ(blob, (Bytes{5, 0, 0, 0, 9, 9, 9, 9}));
}

// A dictionary of four fields, the descriptors built from it and one initialised record. Datum,
// the nullable date that the value tests use, is descriptor 2 but dictionary field 1.
class FieldDescsTest : public testing::Test {
 protected:
  FieldDescsTest() : dict(4096) {
    dict.AddField("Kod", "", 48, 40, 0, true, nullptr);  // length 41
    dict.AddField("Datum", "", 15, 0, 0, false, nullptr);
    dict.AddField("Id", "", 9, 0, 0, true, nullptr);
    dict.AddField("Wide", "", 50, 40, 0, false, nullptr);  // length 82
    // Must come after the last AddField: the descriptors are built from the fields the dictionary
    // has at this moment, and the record length below depends on the same fields.
    descs.Build(dict);
    record.resize(static_cast<std::size_t>(dict.PhysicalRecordLength()));
    // Gives the record its starting state, in which the nullable Datum is null; the null test
    // below reads it without setting it first.
    dict.InitRecord(record.data());
  }
  TjzDataDictionary dict;
  TjzFieldDescs descs;
  Bytes record;
};

// Client offsets add up the client lengths and not the stored ones: Kod takes 40 bytes, the date 4
// and the number 4, which gives 40, 44 and 48. Wide takes 40 client bytes although it is stored in
// 82.
TEST_F(FieldDescsTest, BuildsBothFormsWithRunningClientOffsets) {
  ASSERT_EQ(descs.Count(), 4);
  const auto* kod = descs.Get(1);
  EXPECT_EQ(kod->EngineDesc.FieldNum, 1);
  EXPECT_EQ(kod->EngineDesc.Length, 41);
  // 1 marks a field as required. Kod was added as such; Id was too, but shows 0 further down.
  EXPECT_EQ(kod->EngineDesc.CheckKind, 1);
  EXPECT_EQ(kod->ClientDesc.Type, logical::kText);
  EXPECT_EQ(kod->ClientDesc.Length, 40);
  EXPECT_EQ(kod->ClientDesc.Units1, 40);
  EXPECT_EQ(descs.Get(2)->ClientDesc.Offset, 40);
  EXPECT_EQ(descs.Get(3)->ClientDesc.Offset, 44);
  EXPECT_EQ(descs.Get(3)->ClientDesc.SubType, logical::kSubAutoInc);
  EXPECT_EQ(descs.Get(3)->EngineDesc.CheckKind, 0);  // an auto-increment field is never required
  EXPECT_EQ(descs.Get(4)->ClientDesc.Offset, 48);
  EXPECT_EQ(descs.Get(4)->ClientDesc.Length, 40);
  // Field numbers run from 1 to Count, and anything outside gives a null pointer, so a caller has
  // to test the result.
  EXPECT_EQ(descs.Get(0), nullptr);
  EXPECT_EQ(descs.Get(5), nullptr);
  // The name was added as "Datum", so the search ignores case. A name that is not found gives 0,
  // which is no valid field number.
  EXPECT_EQ(descs.FindFieldNo("DATUM"), 2);
  EXPECT_EQ(descs.FindFieldNo("Nic"), 0);
}

TEST_F(FieldDescsTest, NullsReadAsZeroesAndWritesClearOrSetThem) {
  const auto& datum = *descs.Get(2);
  bool is_null = false;
  Bytes client(4, 0xEE);
  // A null field is a success: the code is 0, the flag is set and the client bytes are zeroed. A
  // caller that looks only at the bytes could not tell it from a stored zero.
  EXPECT_EQ(descs.GetFieldValue(datum, dict, record.data(), is_null, client.data(), 4), 0);
  EXPECT_TRUE(is_null);
  EXPECT_EQ(client, Bytes(4, 0));
  EXPECT_EQ(descs.PutFieldValue(datum, dict, record.data(), I32(693596).data(), 4), 0);
  // Without a buffer the call only reports whether the field is null, and no conversion is asked
  // for.
  EXPECT_EQ(descs.GetFieldValue(datum, dict, record.data(), is_null, nullptr, 0), 0);
  EXPECT_FALSE(is_null);
  EXPECT_EQ(descs.GetFieldValue(datum, dict, record.data(), is_null, client.data(), 4), 0);
  EXPECT_EQ(jzbytes::GetI32(client.data()), 693596);
  // A null value pointer is how a caller clears a field. The dictionary confirms it under its own
  // number 1 for the same field.
  EXPECT_EQ(descs.PutFieldValue(datum, dict, record.data(), nullptr, 0), 0);
  EXPECT_TRUE(dict.IsRecordFieldNull(1, record.data()));
  // A missing record gives code 9986 for reads and writes alike, and is different from a null
  // value, which is allowed.
  EXPECT_EQ(descs.GetFieldValue(datum, dict, nullptr, is_null, client.data(), 4), 9986);
  EXPECT_EQ(descs.PutFieldValue(datum, dict, nullptr, client.data(), 4), 9986);
}

TEST_F(FieldDescsTest, AFailedWriteLeavesTheRecordAsItWas) {
  const auto& datum = *descs.Get(2);
  ASSERT_EQ(descs.PutFieldValue(datum, dict, record.data(), I32(693596).data(), 4), 0);
  // A copy of the entire record, so a change to any byte, also outside the field, would show.
  const Bytes before = record;
  // Day 100 lies before 1600-01-01, which is day 584023, so the conversion fails. The conversion
  // has to succeed before the record is touched, or the old date would be lost.
  EXPECT_EQ(descs.PutFieldValue(datum, dict, record.data(), I32(100).data(), 4), 10019);  // year 1
  EXPECT_EQ(record, before);
  // and a null field stays null
  dict.SetRecordFieldNull(1, record.data(), true);
  // The same failure from a null start: a write that cleared the null state before converting
  // would leave a field that looks set but has no valid value.
  const Bytes null_before = record;
  EXPECT_EQ(descs.PutFieldValue(datum, dict, record.data(), I32(100).data(), 4), 10019);
  EXPECT_EQ(record, null_before);
  // a stored value that does not convert reads as 10019
  jzbytes::PutI32(record.data() + dict.GetField(1).Offset, -5);
  std::uint8_t flag_cleared[4] = {0xFB, 0xFF, 0xFF, 0xFF};
  // The field was null, and a null field reads as 0 without an error. The value has to be set
  // through the dictionary so that the read goes on to convert -5, a day number no date has.
  dict.SetRecordField(1, record.data(), flag_cleared);
  bool is_null = true;
  Bytes client(4);
  EXPECT_EQ(descs.GetFieldValue(datum, dict, record.data(), is_null, client.data(), 4), 10019);
}

// Booleans become -1 for true and 0 for false, and two of them are turned round: AllowDups false
// gives Unique -1, and Ascending false gives Descending -1.
TEST(IndexDescTest, FromIndexDescriptors) {
  IndexDescriptor composite;
  composite.IndexNo = 2;
  composite.Name = "KAV";
  composite.KeyLength = 12;
  composite.FieldCount = 2;
  composite.FieldNumbers[0] = 1;
  composite.FieldNumbers[1] = 2;
  composite.AllowDups = false;
  composite.Ascending = true;
  composite.CaseInsensitive = true;
  const IndexDesc d = MakeIndexDesc(composite);
  EXPECT_EQ(d.Name, "KAV");
  EXPECT_EQ(d.IndexId, 2);
  EXPECT_EQ(d.Format, "BTREE");
  EXPECT_EQ(d.Unique, -1);
  EXPECT_EQ(d.Descending, 0);
  EXPECT_EQ(d.Maintained, -1);
  EXPECT_EQ(d.Expression, 0);
  EXPECT_EQ(d.KeyFieldCount, 2);
  EXPECT_EQ(d.KeyLength, 12);
  // Key fields are numbered from 0 in the engine's descriptor and from 1 here, so 1 and 2 become 2
  // and 3.
  EXPECT_EQ(d.KeyFields[0], 2);
  EXPECT_EQ(d.KeyFields[1], 3);
  EXPECT_EQ(d.CaseInsensitive, -1);

  IndexDescriptor user;
  // A field count of -1 marks an index without a list of key fields. It must come out as
  // Expression -1 with a key field count of 0, since a negative count would upset a loop over the
  // keys.
  user.FieldCount = -1;
  user.AllowDups = true;
  user.Ascending = false;
  const IndexDesc u = MakeIndexDesc(user);
  EXPECT_EQ(u.Expression, -1);
  EXPECT_EQ(u.KeyFieldCount, 0);
  EXPECT_EQ(u.Unique, 0);
  EXPECT_EQ(u.Descending, -1);
  EXPECT_EQ(u.CaseInsensitive, 0);
}

}  // namespace

namespace {

TEST(FieldDefsFromDictionaryTest, DefinitionTypeAndSizeOfEveryEngineType) {
  struct Case {
    // Units are characters or bytes without the terminator, unlike the stored lengths in the type
    // tests. Type 50 with 4095 units takes 8192 bytes and stays a string; 4096 units take 8194 and
    // become a memo.
    int type, units;
    TFieldType field;
    int size;
  } cases[] = {
      {0, 0, ftBoolean, 0},       {1, 1, ftString, 1},      {2, 1, ftString, 1},
      {3, 3, ftWord, 0},          {4, 5, ftWord, 0},        {5, 10, ftInteger, 0},
      {6, 3, ftSmallint, 0},      {7, 5, ftSmallint, 0},    {8, 10, ftInteger, 0},
      {9, 0, ftAutoInc, 0},       {10, 0, ftFloat, 0},      {11, 0, ftFloat, 0},
      {12, 0, ftFloat, 0},        {13, 0, ftFloat, 0},      {14, 0, ftCurrency, 0},
      {15, 0, ftDate, 0},         {16, 0, ftTime, 0},       {17, 0, ftDateTime, 0},
      {18, 0, ftBlob, 0},         {19, 0, ftMemo, 0},       {20, 0, ftFmtMemo, 0},
      {21, 0, ftParadoxOle, 0},   {22, 0, ftGraphic, 0},    {23, 0, ftDBaseOle, 0},
      {24, 0, ftTypedBinary, 0},  {25, 0, ftBlob, 0},       {45, 6, ftBytes, 6},
      {46, 10, ftString, 10},     {47, 255, ftString, 255}, {48, 40, ftString, 40},
      {49, 8191, ftString, 8191}, {48, 8999, ftMemo, 0},    {50, 40, ftString, 40},
      {50, 4095, ftString, 4095}, {50, 4096, ftMemo, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " units " << c.units);
    // A new dictionary for each row keeps the field under test at index 0 and its definition at
    // number 1.
    TjzDataDictionary dict(4096);
    dict.AddField("Pole", "", c.type, c.units, 0, true, nullptr);
    TFieldDefs defs(nullptr);
    AddFieldDef(defs, dict.GetField(0), 1);
    ASSERT_EQ(defs.Count(), 1);
    EXPECT_EQ(defs.Items(0)->DataType(), c.field);
    // The size is filled only for strings and bytes; a text that is presented as a memo loses it
    // and shows 0.
    EXPECT_EQ(defs.Items(0)->Size(), c.size);
    // Every row adds its field as required, so the auto-increment row shows that the type
    // overrides the flag.
    EXPECT_EQ(defs.Items(0)->Required(), c.type != 9);  // never required: auto-increment
    EXPECT_EQ(defs.Items(0)->FieldNo(), 1);
    EXPECT_EQ(defs.Items(0)->Name(), "Pole");
  }
}

TEST(FieldDefsFromDictionaryTest, IndexDescriptorsToDefinitions) {
  TjzDataDictionary dict(4096);
  dict.AddField("A", "", 8, 10, 0, false, nullptr);
  dict.AddField("KÓD", "", 48, 6, 0, false, nullptr);
  dict.AddField("C", "", 48, 6, 0, false, nullptr);
  TFieldDefs defs(nullptr);
  // The field numbers must follow the dictionary order plus one, because the index definitions
  // below find the names of their key fields by these numbers.
  for (int i = 0; i < dict.FieldCount(); ++i) AddFieldDef(defs, dict.GetField(i), i + 1);
  // Dictionary numbers, counted from 0: they mean KÓD and C, not A and KÓD. MakeIndexDesc raises
  // them to 2 and 3, and IndexDescToDef joins the names it finds with a semicolon.
  const std::int32_t keys[] = {1, 2};
  dict.AddIndex("KAV", "", 0, keys, {}, false, true, true);
  const IndexDefinition composite = IndexDescToDef(MakeIndexDesc(dict.GetIndex(1)), defs);
  EXPECT_EQ(composite.Name, "KAV");
  EXPECT_EQ(composite.Fields, "KÓD;C");
  EXPECT_EQ(composite.Options, (TIndexOptions{ixUnique, ixCaseInsensitive}));
  dict.AddUserIndex("USER", "", 0, 12, true, false, false);
  const IndexDefinition user = IndexDescToDef(MakeIndexDesc(dict.GetIndex(2)), defs);
  // A user index has no key fields to name, so the list stays empty and ixExpression tells the
  // caller why.
  EXPECT_EQ(user.Fields, "");
  EXPECT_EQ(user.Options, (TIndexOptions{ixDescending, ixExpression}));
  IndexDesc bad = MakeIndexDesc(dict.GetIndex(1));
  // There are only three definitions, so number 9 matches none. The result must be an exception; a
  // shortened field list would describe a different index.
  bad.KeyFields[1] = 9;
  EXPECT_THROW(IndexDescToDef(bad, defs), EjzClientException);
}

}  // namespace

namespace {

// Strings too long for a client string are shown as memos, but their text still lies in the record
// and not in a BLOB. These two functions reach it there, with the same cut and code page
// conversion as other texts.
TEST(InlineTextTest, LongStringsPresentedAsMemosKeepTheirTextInline) {
  Bytes field(9000, 0);
  const std::string text(8998, 'x');
  // The text offered has 8998 + 2 = 9000 characters, and the field has room for 8999 and a
  // terminator, so the "z" is dropped and the "y" kept.
  ASSERT_TRUE(WriteInlineText(48, 9000, text + "yz", field.data()));  // cut at the field's room
  std::string back;
  ASSERT_TRUE(ReadInlineText(48, 9000, field.data(), back));
  EXPECT_EQ(back, text + "y");
  Bytes wide(8194, 0);
  // The literal is split after the escape because a and b are hexadecimal digits and would
  // otherwise be read as part of it.
  ASSERT_TRUE(WriteInlineText(50, 8194,
                              "\x8E"
                              "ab",
                              wide.data()));
  ASSERT_TRUE(ReadInlineText(50, 8194, wide.data(), back));
  EXPECT_EQ(back,
            "\x8E"
            "ab");
  // Types 18 and 19 hold a reference of eight bytes and no text, so both functions must refuse
  // them even though the buffer is large enough.
  EXPECT_FALSE(ReadInlineText(19, 8, field.data(), back));
  EXPECT_FALSE(WriteInlineText(18, 8, "x", field.data()));
  // BLOB types are 18 to 25 without a gap in between in the type table; this line checks both
  // ends, and the next one the neighbours 17 and 26 and a long text type.
  EXPECT_TRUE(IsBlobEngineType(18) && IsBlobEngineType(25));
  EXPECT_FALSE(IsBlobEngineType(48) || IsBlobEngineType(17) || IsBlobEngineType(26));
}

}  // namespace
