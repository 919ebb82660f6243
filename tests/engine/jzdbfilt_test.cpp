/*
 * Checks the filter-block evaluator: hand-made, golden and parser-built blocks are run against
 * records of an in-memory table, and the accepted, rejected or invalid verdict is compared with
 * the expected one. A test starts from an all-null record, sets the fields it needs, gets or
 * builds a block, and usually goes through a helper that evaluates a private copy, because
 * evaluation can write into the block. The later tests damage blocks on purpose, by cuts, changed
 * bytes, cycles and stray offsets. They also compare the evaluator with the stricter one-time
 * soundness check, which must refuse any block that could evaluate as invalid.
 */
#include "engine/jzdbfilt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "classlib/filterexpr.h"
#include "engine/jzlldict.h"
#include "platform/bytes.h"
#include "tests/support/filter_golden.h"
#include "classlib/variants.h"
#include "tests/support/bytes.h"

namespace {

using filter_golden::SingleCompare;
using jztest::Bytes;
using jztest::F64;
using jztest::I16;
using jztest::I32;
using jztest::I64;
using jztest::U16;
using V = TjzFilterVerdict;

// The fields of the golden blocks (1 to 9), then more engine types (10 on).
class FilterTable {
 public:
  // The order of the entries is a rule: fields are numbered from 1 in the order they are added, so
  // A is 1, NAME 2 and PRICE 3. The tests pass these numbers to SingleCompare, and one asserts
  // that the number 1 is written back for A. Add new fields at the end.
  FilterTable() : dict_(4096) {
    const struct {
      const char* name;
      int type;
      int units;
    } fields[] = {
        {"A", 8, 10},   {"NAME", 48, 20}, {"PRICE", 11, 0}, {"FLAG", 0, 0}, {"D", 15, 0},  {"T", 16, 0},
        {"DT", 17, 0},  {"S", 7, 5},      {"W", 4, 5},      {"U", 5, 10},   {"C", 13, 0},  {"WS", 50, 10},
        {"CUR", 14, 0}, {"SS", 46, 10},   {"X", 12, 0},     {"SG", 10, 0},  {"BY", 45, 3}, {"CH", 1, 1},
        {"I8", 6, 0},   {"U8", 3, 0},     {"AI", 9, 0},
    };
    for (const auto& f : fields) dict_.AddField(f.name, "", f.type, f.units, 0, false, nullptr);
  }

  const TjzDataDictionary& dict() const { return dict_; }

  // A record with every field null.
  Bytes Record() const {
    Bytes r(static_cast<std::size_t>(dict_.PhysicalRecordLength()));
    dict_.InitRecord(r.data());
    return r;
  }
  // The value goes through a zero-filled buffer of the field's full length, so SetRecordField gets
  // that many bytes even for a short value: "Abbey" brings six bytes and the rest stay zero. A
  // value longer than the field is cut to fit, and a text cut that way loses its terminating zero.
  void Set(Bytes& r, const char* name, const Bytes& value) const {
    const int no = dict_.FindField(name);
    Bytes v(static_cast<std::size_t>(dict_.GetField(no).Length), 0);
    std::memcpy(v.data(), value.data(), std::min(v.size(), value.size()));
    dict_.SetRecordField(no, r.data(), v.data());
  }

 private:
  TjzDataDictionary dict_;
};

Bytes Text(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// The block is taken by value because the evaluator writes corrected field numbers into it. The
// copy keeps the golden blocks and the case tables unchanged, so one block can be evaluated
// repeatedly with the same starting bytes.
V Eval(Bytes block, const FilterTable& t, const Bytes& record) {
  return EvaluateFilterBlock(block, t.dict(), record);
}

// An unknown name gives an empty block rather than a failure here. Such a block is shorter than
// the ten-byte header and evaluates as kInvalid, so a misspelt name shows up as a wrong verdict in
// the calling test.
const Bytes& Golden(const char* name) {
  for (const auto& g : filter_golden::Blocks())
    if (std::string(g.name) == name) return g.block;
  static const Bytes none;
  return none;
}

// GoogleTest constructs a new fixture object for each test, so the table is rebuilt every time and
// no test sees another's state.
class FilterEvalTest : public testing::Test {
 protected:
  FilterTable t;
};

// The three records are chosen to part the verdicts: five and six differ in each field that is
// set, and nulls leaves everything null. The cases hold pointers to these locals, so the records
// must stay alive and unchanged until the loop ends.
TEST_F(FilterEvalTest, GoldenBlocksAgainstRecords) {
  Bytes five = t.Record(), six = t.Record(), nulls = t.Record();
  t.Set(five, "A", I32(5));
  t.Set(five, "NAME", Text("Abbey"));
  t.Set(five, "FLAG", {1});
  t.Set(five, "W", U16(2));
  t.Set(six, "A", I32(6));
  t.Set(six, "NAME", Text("ab"));
  t.Set(six, "FLAG", {0});
  t.Set(six, "W", U16(3));
  struct Case {
    const char* block;
    const Bytes* record;
    V verdict;
  } cases[] = {
      {"int equal", &five, V::kAccepted},         {"int equal", &six, V::kRejected},
      {"int equal", &nulls, V::kRejected},        {"text prefix", &five, V::kAccepted},
      {"text prefix", &six, V::kRejected},  // case matters without the flag
      {"text prefix", &nulls, V::kRejected},      {"null test or not", &nulls, V::kAccepted},
      {"null test or not", &five, V::kRejected},  {"null test or not", &six, V::kAccepted},
      {"and of two kinds", &five, V::kAccepted},  {"and of two kinds", &six, V::kRejected},
      {"and of two kinds", &nulls, V::kRejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(Eval(Golden(c.block), t, *c.record), c.verdict);
  }
}

// One comparison each: the kinds, their readers and the mismatched pairs.
TEST_F(FilterEvalTest, ComparesEveryKind) {
  Bytes r = t.Record();
  // 3000000000 does not fit an int32, so its bit pattern is stored. Read as signed it would be
  // -1294967296, and the "greater than 1" case would fail; the case passes only if the field is
  // read as unsigned.
  t.Set(r, "U", I32(static_cast<std::int32_t>(3000000000u)));
  t.Set(r, "PRICE", F64(2.5));
  t.Set(r, "S", U16(static_cast<std::uint16_t>(-7)));
  // The constants count days from another base, where the same day is 693596, so the evaluator has
  // to add 584023 to the stored 109573. The date is midnight, which is why it is below the
  // date-time constant 693596.5, noon of that day, given in milliseconds.
  t.Set(r, "D", I32(109573));  // 1900-01-01 as a day number from 1600-01-01
  // Stored times are in seconds and time constants in milliseconds: 10 * 3600 + 30 * 60 = 37800
  // here matches the constant 37800000.
  t.Set(r, "T", I32(37800));   // 10:30:00
  t.Set(r, "DT", F64(693596.5));
  t.Set(r, "C", I64(40));
  t.Set(r, "CUR", I64(123456));  // 12.3456
  // A short string starts with its length byte and has no terminator, unlike the zero-ended text
  // constants it is compared with.
  t.Set(r, "SS", {3, 'a', 'b', 'c'});
  Bytes ext(10);
  jzbytes::PutF80(ext.data(), 0.25);
  t.Set(r, "X", ext);
  Bytes single(4);
  jzbytes::PutF32(single.data(), 1.5f);
  t.Set(r, "SG", single);
  // Two bytes for each character, low byte first, ended by a two-byte zero. The evaluator has to
  // convert this before it can equal the one-byte text "ab".
  t.Set(r, "WS", {'a', 0, 'b', 0, 0, 0});
  t.Set(r, "BY", {1, 2, 3});
  t.Set(r, "CH", {'q'});
  struct Case {
    const char* name;
    Bytes block;
    V verdict;
  } cases[] = {
      {"unsigned 32 above 2^31", SingleCompare(5, 10, "U", 13, I32(static_cast<std::int32_t>(2147483648u))),
       V::kAccepted},
      {"unsigned 32 against int32", SingleCompare(5, 10, "U", 6, I32(1)), V::kAccepted},
      {"double less", SingleCompare(6, 3, "PRICE", 7, F64(3.0)), V::kAccepted},
      {"int16 negative", SingleCompare(3, 8, "S", 5, U16(static_cast<std::uint16_t>(-7))), V::kAccepted},
      {"date equal", SingleCompare(3, 5, "D", 2, I32(693596)), V::kAccepted},
      {"date against date-time", SingleCompare(6, 5, "D", 11, F64(693596.5 * 86400000.0)), V::kAccepted},
      {"time equal", SingleCompare(3, 6, "T", 10, I32(37800000)), V::kAccepted},
      {"date-time equal", SingleCompare(3, 7, "DT", 11, F64(693596.5 * 86400000.0)), V::kAccepted},
      {"comp against double", SingleCompare(3, 11, "C", 7, F64(40.0)), V::kAccepted},
      {"comp against int", SingleCompare(3, 11, "C", 6, I32(40)), V::kAccepted},
      {"currency", SingleCompare(3, 13, "CUR", 7, F64(12.3456)), V::kAccepted},
      {"short string", SingleCompare(3, 14, "SS", 1, Text("abc")), V::kAccepted},
      {"short string prefix", SingleCompare(3, 14, "SS", 1, Text("abz"), 0, 2), V::kAccepted},
      {"case-insensitive", SingleCompare(3, 14, "SS", 1, Text("ABC"), 1), V::kAccepted},
      {"case-sensitive", SingleCompare(3, 14, "SS", 1, Text("ABC")), V::kRejected},
      {"extended", SingleCompare(3, 15, "X", 7, F64(0.25)), V::kAccepted},
      {"single", SingleCompare(3, 16, "SG", 7, F64(1.5)), V::kAccepted},
      {"wide as text", SingleCompare(3, 12, "WS", 1, Text("ab")), V::kAccepted},
      {"bytes", SingleCompare(3, 17, "BY", 9, {1, 2, 3}), V::kAccepted},
      {"bytes over the shorter", SingleCompare(3, 17, "BY", 9, {1, 2}), V::kAccepted},
      {"character", SingleCompare(3, 18, "CH", 1, Text("q")), V::kAccepted},
      {"null field below a constant", SingleCompare(6, 1, "A", 6, I32(-2147483647 - 1)), V::kAccepted},
      {"null field not equal", SingleCompare(4, 1, "A", 6, I32(0)), V::kAccepted},
      {"unknown operator", SingleCompare(12, 3, "PRICE", 7, F64(2.5)), V::kRejected},
      {"constant too short for its type", SingleCompare(3, 1, "A", 6, {5}), V::kRejected},
      {"text against number: bytewise", SingleCompare(3, 3, "PRICE", 1, Text("x")), V::kRejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Eval(c.block, t, r), c.verdict);
  }
}

Bytes F32(float v) {
  Bytes b(4);
  jzbytes::PutF32(b.data(), v);
  return b;
}
Bytes F80(double v) {
  Bytes b(10);
  jzbytes::PutF80(b.data(), v);
  return b;
}

// Stored numbers of every numeric field type against constants on both sides of the value:
// currency as its stored integer divided by 10000, signed and unsigned integers at their edges,
// floats widened as they are, dates and times that give no value matching nothing.
TEST_F(FilterEvalTest, StoredNumbersCompareOnBothSidesOfTheirValue) {
  struct Case {
    const char* name;
    const char* field;
    // The bytes in the form the record keeps them: 12.3456 in CUR is the integer 123456, and -7.5
    // is -75000. The single byte 0x80 is -128 in I8, while the same top bit in AI counts as
    // 2147483648, above the largest int32.
    Bytes stored;
    std::uint16_t op;  // 3 =, 4 <>, 5 >, 6 <, 7 >=, 8 <=
    std::uint16_t logical_type;
    // The bytes in the form of the logical type, which can differ from the stored form of the same
    // value. The stored time 86399 is 86399000 as a constant, so 86399001 is one millisecond later
    // and the field is below it.
    Bytes constant;
    // The values that give no date or time, day -2 and second 86400, are tested with <>, the
    // operator that would accept them if they were treated as merely different or as null. The
    // expected kRejected shows that they match nothing.
    V verdict;
  } cases[] = {
      {"currency above a float just below", "CUR", I64(123456), 5, 7, F64(12.3455), V::kAccepted},
      {"currency not above itself", "CUR", I64(123456), 5, 7, F64(12.3456), V::kRejected},
      {"currency below a float just above", "CUR", I64(123456), 6, 7, F64(12.3457), V::kAccepted},
      {"currency not below itself", "CUR", I64(123456), 6, 7, F64(12.3456), V::kRejected},
      {"currency above the whole number below", "CUR", I64(123456), 5, 6, I32(12), V::kAccepted},
      {"currency below the whole number above", "CUR", I64(123456), 6, 6, I32(13), V::kAccepted},
      {"negative currency equal", "CUR", I64(-75000), 3, 7, F64(-7.5), V::kAccepted},
      {"negative currency below -7", "CUR", I64(-75000), 6, 6, I32(-7), V::kAccepted},
      {"negative currency above -8", "CUR", I64(-75000), 5, 6, I32(-8), V::kAccepted},
      {"negative currency above a float just below", "CUR", I64(-75000), 5, 7, F64(-7.5001), V::kAccepted},
      {"signed 8 at its lowest", "I8", {0x80}, 3, 5, I16(-128), V::kAccepted},
      {"signed 8 below zero", "I8", {0x80}, 6, 5, I16(0), V::kAccepted},
      {"unsigned 8 at its highest", "U8", {0xFF}, 3, 5, I16(255), V::kAccepted},
      {"unsigned 8 above zero", "U8", {0xFF}, 5, 5, I16(0), V::kAccepted},
      {"signed 16 at its lowest", "S", I16(-32768), 6, 5, I16(-32767), V::kAccepted},
      {"unsigned 16 at its highest", "W", U16(65535), 3, 12, U16(65535), V::kAccepted},
      {"unsigned 16 above an int32 just below", "W", U16(65535), 5, 6, I32(65534), V::kAccepted},
      {"unsigned 32 at its highest", "U", I32(-1), 3, 13, I32(-1), V::kAccepted},
      {"unsigned 32 above zero", "U", I32(-1), 5, 6, I32(0), V::kAccepted},
      {"auto-increment above 2^31", "AI", I32(-2147483647 - 1), 5, 6, I32(2147483647), V::kAccepted},
      {"comp below the lowest int32", "C", I64(-2147483649ll), 6, 6, I32(-2147483647 - 1), V::kAccepted},
      {"comp above a float just below", "C", I64(40), 5, 7, F64(39.999), V::kAccepted},
      {"int32 above a float just below", "A", I32(5), 5, 7, F64(4.5), V::kAccepted},
      {"single widened: 0.1f above 0.1", "SG", F32(0.1f), 5, 7, F64(0.1), V::kAccepted},
      {"single widened: 0.1f not equal to 0.1", "SG", F32(0.1f), 3, 7, F64(0.1), V::kRejected},
      {"single below a float just above", "SG", F32(1.5f), 6, 7, F64(1.5000001), V::kAccepted},
      {"extended negative below zero", "X", F80(-0.25), 6, 7, F64(0), V::kAccepted},
      {"extended against an extended constant", "X", F80(0.25), 3, 14, F80(0.25), V::kAccepted},
      {"extended above an extended constant", "X", F80(0.25), 5, 14, F80(0.125), V::kAccepted},
      {"Boolean: any non-zero byte is True", "FLAG", {7}, 3, 4, U16(0xFFFF), V::kAccepted},
      {"Boolean True above False", "FLAG", {1}, 5, 4, U16(0), V::kAccepted},
      {"Boolean True as the number 1", "FLAG", {1}, 3, 6, I32(1), V::kAccepted},
      {"date a day after a date constant", "D", I32(109574), 5, 2, I32(693596), V::kAccepted},
      {"date not after itself", "D", I32(109573), 5, 2, I32(693596), V::kRejected},
      {"date that gives no date matches nothing", "D", I32(-2), 4, 2, I32(693596), V::kRejected},
      {"time a second before the day's end", "T", I32(86399), 6, 10, I32(86399001), V::kAccepted},
      {"time not before itself", "T", I32(86399), 6, 10, I32(86399000), V::kRejected},
      {"time past the day's end matches nothing", "T", I32(86400), 4, 10, I32(0), V::kRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case keeps a value stored by an earlier case from affecting this one.
    Bytes r = t.Record();
    t.Set(r, c.field, c.stored);
    // Field number 0 is no field's number, so each of these cases also depends on the evaluator
    // finding the field by its name.
    EXPECT_EQ(Eval(SingleCompare(c.op, 0, c.field, c.logical_type, c.constant), t, r), c.verdict);
  }
}

// Each comparison operator on its boundary: accepted on the edge, rejected one past it.
TEST_F(FilterEvalTest, OperatorsAcceptOnTheirEdgeAndRejectPastIt) {
  Bytes r = t.Record();
  t.Set(r, "A", I32(5));
  struct Case {
    const char* name;
    std::uint16_t op;
    std::int32_t constant;
    V verdict;
  } cases[] = {
      {"= on the value", 3, 5, V::kAccepted}, {"= one above", 3, 6, V::kRejected},
      {"= one below", 3, 4, V::kRejected},    {"<> on the value", 4, 5, V::kRejected},
      {"<> one above", 4, 6, V::kAccepted},   {"> one below", 5, 4, V::kAccepted},
      {"> on the value", 5, 5, V::kRejected}, {"< one above", 6, 6, V::kAccepted},
      {"< on the value", 6, 5, V::kRejected}, {">= on the value", 7, 5, V::kAccepted},
      {">= one above", 7, 6, V::kRejected},   {"<= on the value", 8, 5, V::kAccepted},
      {"<= one below", 8, 4, V::kRejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Eval(SingleCompare(c.op, 1, "A", 6, I32(c.constant)), t, r), c.verdict);
  }
}

// Texts order by the locale's letters, with or without case: not by their bytes.
TEST_F(FilterEvalTest, TextsCompareByTheLocaleRules) {
  const auto with = [&](const std::string& ansi) {
    Bytes r = t.Record();
    t.Set(r, "NAME", Text(ansi));
    return r;
  };
  // A hex escape takes in every hex digit that follows it. It ends here because p is not one; a
  // letter from a to f in that place would become part of the character code.
  const std::string cap = "\xC8\xE1p";  // Čáp in Windows-1250
  struct Case {
    const char* name;
    std::string value;
    std::uint16_t op;
    std::string constant;
    std::uint16_t case_flag;
    // Several verdicts are the reverse of byte order: 0xC8 is above the byte of D, yet the word
    // sorts below "D", and "a" sorts before "A". Base letters decide first, so the word is below
    // "Cb" through its second letter; accents only break a tie, so it is not below "Cap".
    V verdict;
  } cases[] = {
      {"B above a", "B", 5, "a", 0, V::kAccepted},
      {"a below B", "a", 6, "B", 0, V::kAccepted},
      {"Cap below D", cap, 6, "D", 0, V::kAccepted},
      {"Cap above c", cap, 5, "c", 0, V::kAccepted},
      {"Cap below Cb", cap, 6, "Cb", 0, V::kAccepted},
      {"Cap not below Cap", cap, 6, "Cap", 0, V::kRejected},
      {"lower before upper", "a", 6, "A", 0, V::kAccepted},
      {"case matters when asked", cap, 3, "\xE8\xE1p", 0, V::kRejected},
      {"case aside", cap, 3, "\xE8\xC1P", 1, V::kAccepted},
      {"case aside, accent kept", cap, 3, "cap", 1, V::kRejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Eval(SingleCompare(c.op, 2, "NAME", 1, Text(c.constant), c.case_flag), t, with(c.value)),
              c.verdict);
  }
}

// Long chains of one operator parse into blocks the evaluator takes, for every record.
TEST_F(FilterEvalTest, LongChainsFromTheParserEvaluate) {
  // The parser gets its fields from this callback. It knows only A, as number 1 to agree with the
  // table, and answers nullopt for any other name.
  const auto lookup = [](std::string_view name) -> std::optional<TFilterFieldInfo> {
    if (name != "A") return std::nullopt;
    return TFilterFieldInfo{1, ftInteger, "A"};
  };
  // Joins n comparisons of A with 1 to n: chain(" OR ", "=", 3) gives "A = 1 OR A = 2 OR A = 3".
  // The operator needs its own spaces around it, as none are added.
  const auto chain = [](const char* op, const char* cmp, int n) {
    std::string text;
    for (int i = 1; i <= n; ++i) text += (i > 1 ? op : std::string()) + "A " + cmp + " " + std::to_string(i);
    return text;
  };
  const auto with = [&](std::int32_t a) {
    Bytes r = t.Record();
    t.Set(r, "A", I32(a));
    return r;
  };
  for (int n : {200, 201, 1000}) {
    SCOPED_TRACE(n);
    Bytes any = ParseFilterExpression(chain(" OR ", "=", n), {}, lookup);
    EXPECT_TRUE(IsSoundFilterBlock(any, t.dict()));
    EXPECT_EQ(Eval(any, t, with(n)), V::kAccepted);
    EXPECT_EQ(Eval(any, t, with(1)), V::kAccepted);
    // The terms cover 1 to n, so n + 1 equals none of them and every term has to be tried before
    // the rejection.
    EXPECT_EQ(Eval(any, t, with(n + 1)), V::kRejected);
    Bytes all = ParseFilterExpression(chain(" AND ", ">=", n), {}, lookup);
    EXPECT_TRUE(IsSoundFilterBlock(all, t.dict()));
    EXPECT_EQ(Eval(all, t, with(n)), V::kAccepted);
    // With n - 1 only the last term, A >= n, fails, so the verdict shows that the chain is
    // followed to its end.
    EXPECT_EQ(Eval(all, t, with(n - 1)), V::kRejected);
  }
}

TEST_F(FilterEvalTest, FieldNodesFindTheirFieldByName) {
  Bytes r = t.Record();
  t.Set(r, "A", I32(5));
  // Number 3 (PRICE) with the name "a": the name wins and the number is written back.
  Bytes block = SingleCompare(3, 3, "a", 6, I32(5));
  // The evaluator is called directly, not through Eval, because the next check reads the number
  // written back into this very block; Eval would have changed only its own copy.
  EXPECT_EQ(EvaluateFilterBlock(block, t.dict(), r), V::kAccepted);
  // The offset is the ten-byte header, the 16-byte compare node, then the field node's class and
  // operator, four bytes each. The field number is the word after them.
  EXPECT_EQ(jzbytes::GetU16(&block[10 + 16 + 8]), 1);
  // A number out of range with a known name is corrected too.
  EXPECT_EQ(Eval(SingleCompare(3, 999, "A", 6, I32(5)), t, r), V::kAccepted);
  // A name that no field has (a calculated field, say): False, also under a not.
  EXPECT_EQ(Eval(SingleCompare(3, 0, "CALC", 6, I32(5)), t, r), V::kRejected);
  // A missing field differs from a null one: <> accepts a null field, but with an unknown name
  // both = and <> give False. The <> verdict is therefore not the opposite of the = verdict.
  EXPECT_EQ(Eval(SingleCompare(4, 0, "CALC", 6, I32(5)), t, r), V::kRejected);
}

TEST_F(FilterEvalTest, UnaryBinaryAndContinueNodes) {
  const Bytes r = t.Record();
  // Writes the header as five words, low byte first: version 2, total length, node count, start of
  // the nodes (10) and start of the literals. The caller has to work out the total itself, since
  // nothing is corrected when nodes are added.
  const auto header = [](int total, int count, int literal) {
    Bytes b;
    for (int v : {2, total, count, 10, literal}) {
      b.push_back(static_cast<std::uint8_t>(v));
      b.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return b;
  };
  // Appends one node: class, operator, then its words. The buffer is resized before any address in
  // it is taken, because growing may move the storage. A node with one word takes 10 bytes and one
  // with two words takes 12, which is what the operand offsets in the tests are built on.
  const auto node = [](Bytes& b, std::int32_t cls, std::int32_t op, std::initializer_list<std::uint16_t> w) {
    const std::size_t at = b.size();
    b.resize(at + 8 + 2 * w.size());
    jzbytes::PutI32(&b[at], cls);
    jzbytes::PutI32(&b[at + 4], op);
    std::size_t k = at + 8;
    for (std::uint16_t v : w) jzbytes::PutU16(&b[k], v), k += 2;
  };
  // not(continue 0) = True; not(continue 1) = False
  Bytes b = header(30, 2, 30);
  // Operand offsets count from the start of the nodes, not of the block. The not node is 10 bytes
  // long, so its operand 10 is the continue node right behind it, and the total is 10 + 10 + 10 =
  // 30.
  node(b, 1, 9, {10}), node(b, 7, 0, {0});
  EXPECT_EQ(Eval(b, t, r), V::kAccepted);
  // Skips the header, the not node and the second node's class and operator to reach the continue
  // value. Changing it from 0 to 1 turns the operand True and so the whole result False.
  jzbytes::PutU16(&b[10 + 10 + 8], 1);
  EXPECT_EQ(Eval(b, t, r), V::kRejected);
  // unknown class: False
  Bytes u = header(20, 1, 20);
  node(u, 6, 0, {1});
  EXPECT_EQ(Eval(u, t, r), V::kRejected);
  // the empty block accepts
  EXPECT_EQ(Eval({2, 0, 10, 0, 0, 0, 0, 0, 0, 0}, t, r), V::kAccepted);
  // a class-2 compare is case-sensitive with no partial length
  Bytes named = t.Record();
  t.Set(named, "NAME", Text("abc"));
  Bytes c = SingleCompare(3, 2, "NAME", 1, Text("ABC"));
  jzbytes::PutI32(&c[10], 2);
  // A class-2 node has its two operand offsets right after the operator. The node keeps the 16
  // bytes SingleCompare gave it, so the field node is still at 16 and, being 12 bytes long, is
  // followed by the constant node at 28.
  jzbytes::PutU16(&c[10 + 8], 16), jzbytes::PutU16(&c[10 + 10], 28);
  EXPECT_EQ(Eval(c, t, named), V::kRejected);
  // The nodes end at 42 and the literals begin with "NAME" and its zero, five bytes, so the
  // constant's text starts at 10 + 42 + 5. Rewriting "ABC" there as "abc" leaves the lengths as
  // they were and makes the case agree.
  jzbytes::PutU16(&c[10 + 42 + 5], 'a' | 'b' << 8), c[10 + 42 + 7] = 'c';
  EXPECT_EQ(Eval(c, t, named), V::kAccepted);
}

// Offsets can form loops or join again, so the evaluator cannot rely on the nodes being a tree.
// Both blocks have a sound header and operands inside the block; only a bound on the visits ends
// them, and the result must be kInvalid rather than a guess at True or False.
TEST_F(FilterEvalTest, CyclesAndSharedNodesEndInInvalid) {
  const Bytes r = t.Record();
  // a not node whose operand is itself
  Bytes self = {2, 0, 20, 0, 1, 0, 10, 0, 20, 0, 1, 0, 0, 0, 9, 0, 0, 0, 0, 0};
  EXPECT_EQ(Eval(self, t, r), V::kInvalid);
  // 40 and-nodes that each use the next twice: 2^40 paths unless the visits are bounded
  Bytes dag = {2, 0, 0, 0, 41, 0, 10, 0, 0, 0};
  for (int i = 0; i < 40; ++i) {
    for (std::uint8_t x : {2, 0, 0, 0, 10, 0, 0, 0}) dag.push_back(x);
    // Each and-node is 12 bytes long, so the next one starts at (i + 1) * 12. For the last, i =
    // 39, that is 480, where the leaf is added after the loop.
    const std::uint16_t next = static_cast<std::uint16_t>((i + 1) * 12);
    for (int k = 0; k < 2; ++k) dag.push_back(static_cast<std::uint8_t>(next)), dag.push_back(next >> 8);
  }
  // The leaf is continue 1, which is True, so no and-node can stop after its first operand. With a
  // False leaf each would be settled by one operand, and the walk would end after a single path.
  for (std::uint8_t x : {7, 0, 0, 0, 0, 0, 0, 0, 1, 0}) dag.push_back(x);
  jzbytes::PutU16(&dag[2], static_cast<std::uint16_t>(dag.size()));
  jzbytes::PutU16(&dag[8], static_cast<std::uint16_t>(dag.size()));
  EXPECT_EQ(Eval(dag, t, r), V::kInvalid);
}

// Each case spoils one thing: the version, a stated length one byte past the buffer, a buffer
// below the ten-byte header, or a record one byte shorter than the table's. A stated length of 9
// is refused as well, while 10, the header alone, is the empty filter.
TEST_F(FilterEvalTest, RefusesBadHeadersAndShortRecords) {
  const Bytes r = t.Record();
  const Bytes& g = Golden("int equal");
  Bytes version = g;
  version[0] = 3;
  EXPECT_EQ(Eval(version, t, r), V::kInvalid);
  Bytes longer = g;
  jzbytes::PutU16(&longer[2], static_cast<std::uint16_t>(g.size() + 1));
  EXPECT_EQ(Eval(longer, t, r), V::kInvalid);
  EXPECT_EQ(Eval(Bytes(g.begin(), g.begin() + 9), t, r), V::kInvalid);
  EXPECT_EQ(Eval(g, t, Bytes(r.begin(), r.end() - 1)), V::kInvalid);
  EXPECT_FALSE(IsValidFilterBlockHeader(Bytes{2, 0, 9, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(IsEmptyFilterBlock(Bytes{2, 0, 10, 0, 0, 0, 0, 0, 0, 0}));
}

// Every cut and every single-byte change of the golden blocks gives a verdict, never a read
// outside the block (the sanitizer build checks that each copy is read only within itself).
TEST_F(FilterEvalTest, EveryTruncationAndByteChangeGivesAVerdict) {
  Bytes r = t.Record();
  t.Set(r, "A", I32(5));
  t.Set(r, "NAME", Text("Abbey"));
  std::vector<Bytes> blocks;
  for (const auto& g : filter_golden::Blocks()) blocks.push_back(g.block);
  blocks.push_back(SingleCompare(3, 12, "WS", 1, Text("ab")));
  // Parentheses matter here: they make ten bytes of 0x40, the size of an extended constant, where
  // braces would make a list of two bytes.
  blocks.push_back(SingleCompare(3, 15, "X", 14, Bytes(10, 0x40)));
  for (const Bytes& g : blocks) {
    for (std::size_t n = 0; n < g.size(); ++n) {
      // as cut, and cut with the total length made to match
      for (bool fix : {false, true}) {
        Bytes cut(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(n));
        // The length word takes bytes 2 and 3, so it exists only from four bytes on. Correcting it
        // lets the cut block past the length check, so that the checks on nodes and literals are
        // reached as well.
        if (fix && n >= 4) jzbytes::PutU16(&cut[2], static_cast<std::uint16_t>(n));
        const V v = Eval(cut, t, r);
        EXPECT_TRUE(v == V::kAccepted || v == V::kRejected || v == V::kInvalid);
        if (n < 10) {
          EXPECT_EQ(v, V::kInvalid);
        }
      }
    }
    for (std::size_t i = 0; i < g.size(); ++i) {
      for (int value = 0; value < 256; ++value) {
        if (value == g[i]) continue;
        Bytes changed = g;
        changed[i] = static_cast<std::uint8_t>(value);
        const V v = Eval(changed, t, r);
        // ASSERT stops the test at the first bad verdict, and the message gives the byte's
        // position and its new value, enough to repeat the case.
        ASSERT_TRUE(v == V::kAccepted || v == V::kRejected || v == V::kInvalid) << i << " " << value;
      }
    }
  }
}

// A block checked once on arrival: every node the root can reach, whatever the record holds.
TEST_F(FilterEvalTest, ASoundBlockIsCheckedPastShortCutsAndNeverEvaluatesInvalid) {
  Bytes r = t.Record();
  t.Set(r, "A", I32(5));
  for (const auto& g : filter_golden::Blocks()) {
    Bytes b = g.block;
    EXPECT_TRUE(IsSoundFilterBlock(b, t.dict())) << g.name;
  }
  Bytes empty = {2, 0, 10, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(IsSoundFilterBlock(empty, t.dict()));
  // and / or over continue 0 / continue 1 and a second operand at 500, far outside the block: the
  // evaluation never reaches it, the check does.
  for (std::int32_t op : {filterblock::kAnd, filterblock::kOr}) {
    Bytes b = {2, 0, 32, 0, 2, 0, 10, 0, 32, 0};
    for (std::uint8_t x : {2, 0, 0, 0}) b.push_back(x);
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(op >> (8 * k)));
    // The first operand, 12, is the continue node right after this one; the second is 0x01F4, low
    // byte first, which is 500 in a block of 32 bytes.
    for (std::uint8_t x : {12, 0, 0xF4, 0x01}) b.push_back(x);
    for (std::uint8_t x : {7, 0, 0, 0, 0, 0, 0, 0}) b.push_back(x);
    // The value settles the operator at its first operand: True for or, False for and. The
    // opposite value would send the evaluation on to offset 500.
    b.push_back(op == filterblock::kOr ? 1 : 0), b.push_back(0);
    ASSERT_EQ(b.size(), 32u);
    EXPECT_NE(Eval(b, t, r), V::kInvalid);
    EXPECT_FALSE(IsSoundFilterBlock(b, t.dict())) << op;
  }
  // a field no table column has, a node of no known class, a cycle, a bad header
  Bytes calc = SingleCompare(3, 0, "CALC", 6, I32(5));
  EXPECT_FALSE(IsSoundFilterBlock(calc, t.dict()));
  Bytes unknown = {2, 0, 20, 0, 1, 0, 10, 0, 20, 0, 6, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  EXPECT_FALSE(IsSoundFilterBlock(unknown, t.dict()));
  Bytes self = {2, 0, 20, 0, 1, 0, 10, 0, 20, 0, 1, 0, 0, 0, 9, 0, 0, 0, 0, 0};
  EXPECT_FALSE(IsSoundFilterBlock(self, t.dict()));
  Bytes short_header = {2, 0, 9, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(IsSoundFilterBlock(short_header, t.dict()));
  // Whatever single byte of a golden block changes: passing the check means a verdict on records.
  Bytes other = t.Record();
  t.Set(other, "NAME", Text("Abbey"));
  for (const auto& g : filter_golden::Blocks()) {
    for (std::size_t i = 0; i < g.block.size(); ++i) {
      // Steps of 7 try 37 values for each byte instead of 256, which shortens the run, as a block
      // that passes the check is evaluated twice.
      for (int value = 0; value < 256; value += 7) {
        Bytes changed = g.block;
        changed[i] = static_cast<std::uint8_t>(value);
        // A refused block is skipped because the promise goes one way: sound means never kInvalid,
        // but a refused block may still give a verdict.
        if (!IsSoundFilterBlock(changed, t.dict())) continue;
        ASSERT_NE(Eval(changed, t, r), V::kInvalid) << g.name << " " << i << " " << value;
        ASSERT_NE(Eval(changed, t, other), V::kInvalid) << g.name << " " << i << " " << value;
      }
    }
  }
}

}  // namespace

namespace {

// The key-search filter as the dataset builds it, evaluated as the server or a local item does.
TEST(LocateFilterEvalTest, PartialCaseInsensitiveKeyMatchesThePrefix) {
  FilterTable t;
  Bytes r = t.Record();
  t.Set(r, "NAME", Text("Abbey"));
  t.Set(r, "A", I32(7));
  const TFilterFieldInfo name{2, ftString, "NAME"}, a{1, ftInteger, "A"};
  // The built block is kept in a named variable because the evaluator takes a block it can change.
  // The record is captured by reference, so all calls test the same row.
  const auto eval = [&](const std::vector<TFilterFieldInfo>& f, const Variant& v, TLocateOptions o) {
    Bytes block = BuildLocateFilter(f, v, o);
    return EvaluateFilterBlock(block, t.dict(), r);
  };
  EXPECT_EQ(eval({name}, Variant("ab"), {loCaseInsensitive, loPartialKey}), V::kAccepted);
  EXPECT_EQ(eval({name}, Variant("ab"), {loPartialKey}), V::kRejected);
  // Without loPartialKey the whole text must match, so "ab" does not find "Abbey" even with case
  // set aside.
  EXPECT_EQ(eval({name}, Variant("ab"), {loCaseInsensitive}), V::kRejected);
  EXPECT_EQ(eval({name}, Variant(""), {loPartialKey}), V::kAccepted);
  EXPECT_EQ(eval({a, name}, VarArrayOf({Variant(7), Variant("ABBEY")}), {loCaseInsensitive}), V::kAccepted);
  // Array values pair with the fields in order and all must match: 8 is not the stored 7, so the
  // record is rejected although the name fits.
  EXPECT_EQ(eval({a, name}, VarArrayOf({Variant(8), Variant("ABBEY")}), {loCaseInsensitive}), V::kRejected);
  // A null key looks for a null field, and PRICE was never set in this record. This is not an
  // ordinary comparison with a value but a match on the absence of one.
  EXPECT_EQ(eval({{3, ftFloat, "PRICE"}}, Variant::Null(), {}), V::kAccepted);
}

}  // namespace
