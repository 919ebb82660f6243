#include "classlib/filterexpr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "classlib/db.h"
#include "platform/bytes.h"
#include "tests/support/filter_golden.h"

namespace {

using filter_golden::SingleCompare;
using Bytes = std::vector<std::uint8_t>;

std::optional<TFilterFieldInfo> Lookup(std::string_view name) {
  static const std::map<std::string, TFilterFieldInfo> fields = {
      {"A", {1, ftInteger, "A"}},       {"NAME", {2, ftString, "NAME"}},  {"PRICE", {3, ftFloat, "PRICE"}},
      {"FLAG", {4, ftBoolean, "FLAG"}}, {"D", {5, ftDate, "D"}},          {"T", {6, ftTime, "T"}},
      {"DT", {7, ftDateTime, "DT"}},    {"S", {8, ftSmallint, "S"}},      {"W", {9, ftWord, "W"}},
      {"MEMO", {10, ftMemo, "MEMO"}},   {"CALC", {0, ftInteger, "CALC"}},
  };
  auto it = fields.find(UpperCase(name));
  if (it == fields.end()) return std::nullopt;
  return it->second;
}

Bytes Parse(std::string_view text, TFilterOptions options = {}) {
  return ParseFilterExpression(text, options, Lookup);
}

TEST(FilterParserTest, EmitsTheGoldenBlocks) {
  for (const auto& g : filter_golden::Blocks()) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(Parse(g.text), g.block);
  }
}

// Constants of each kind, typed by the field they are compared with; values worked out by hand.
TEST(FilterParserTest, TypesConstantsByTheirField) {
  struct Case {
    const char* text;
    Bytes block;
  };
  const Case cases[] = {
      {"PRICE > 1.5", SingleCompare(5, 3, "PRICE", 7, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F})},
      {"PRICE > '1.5'", SingleCompare(5, 3, "PRICE", 7, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F})},
      {"S = -2", SingleCompare(3, 8, "S", 5, {0xFE, 0xFF})},
      {"W = 65535", SingleCompare(3, 9, "W", 12, {0xFF, 0xFF})},
      {"A <> -2147483648", SingleCompare(4, 1, "A", 6, {0, 0, 0, 0x80})},
      {"FLAG = false", SingleCompare(3, 4, "FLAG", 4, {0, 0})},
      // 1 January 1900 is day 693596 of the scale that starts at 1 January of year 1
      {"D >= '01.01.1900'", SingleCompare(7, 5, "D", 2, {0x5C, 0x95, 0x0A, 0x00})},
      // 10:30 is 37 800 000 ms
      {"T < '10:30'", SingleCompare(6, 6, "T", 10, {0x40, 0xC8, 0x40, 0x02})},
      // 2 January 1900 12:00 = (3.5 + 693594) days in ms = 59 926 824 000 000
      {"DT <= '02.01.1900 12:00'",
       SingleCompare(8, 7, "DT", 11, {0x00, 0x00, 0x4D, 0x87, 0x66, 0x40, 0xCB, 0x42})},
      {"NAME = 'O''Neil'", SingleCompare(3, 2, "NAME", 1, {'O', '\'', 'N', 'e', 'i', 'l', 0})},
      // Text goes into the block in the ANSI code page (Windows-1250: Ž is 0x8E).
      {"[name] = 'Žal'", SingleCompare(3, 2, "NAME", 1, {0x8E, 'a', 'l', 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Parse(c.text), c.block);
  }
}

TEST(FilterParserTest, ConstantFirstKeepsTheOperandOrder) {
  const Bytes b = Parse("5 < A");
  // compare at 0 whose first operand is the constant (placed first, at 16, 14 bytes) and second
  // the field (at 30)
  ASSERT_GE(b.size(), 26u);
  EXPECT_EQ(jzbytes::GetU16(&b[10 + 12]), 16);
  EXPECT_EQ(jzbytes::GetU16(&b[10 + 14]), 30);
  EXPECT_EQ(jzbytes::GetI32(&b[10 + 16]), 5);  // class constant
  EXPECT_EQ(jzbytes::GetI32(&b[10 + 30]), 4);  // class field
}

TEST(FilterParserTest, OptionsSetTheCaseFlagAndTurnOffPrefixes) {
  EXPECT_EQ(Parse("NAME = 'ab'", {foCaseInsensitive}), SingleCompare(3, 2, "NAME", 1, {'a', 'b', 0}, 1, 0));
  EXPECT_EQ(Parse("NAME = 'ab*'", {foNoPartialCompare}), SingleCompare(3, 2, "NAME", 1, {'a', 'b', '*', 0}));
  // '*' means a prefix only for equality and inequality
  EXPECT_EQ(Parse("NAME > 'ab*'"), SingleCompare(5, 2, "NAME", 1, {'a', 'b', '*', 0}));
  // An empty prefix: every value but null, emitted as a not-blank test.
  const Bytes all = Parse("NAME = '*'");
  ASSERT_GE(all.size(), 22u);
  EXPECT_EQ(jzbytes::GetI32(&all[10]), 1);
  EXPECT_EQ(jzbytes::GetI32(&all[14]), 2);
}

TEST(FilterParserTest, PrecedenceAndBeforeOrNotBindsTightest) {
  // A=1 OR A=2 AND A=3: or(c1, and(c2, c3)); root class 2 operator 11
  const Bytes b = Parse("A = 1 OR A = 2 AND A = 3");
  EXPECT_EQ(jzbytes::GetI32(&b[14]), 11);
  const int second = jzbytes::GetU16(&b[10 + 10]);
  EXPECT_EQ(jzbytes::GetI32(&b[10 + second + 4]), 10);
  const Bytes p = Parse("(A = 1 OR A = 2) AND A = 3");
  EXPECT_EQ(jzbytes::GetI32(&p[14]), 10);
  EXPECT_EQ(jzbytes::GetU16(&p[4]), 11);  // node count
}

TEST(FilterParserTest, RefusesBadText) {
  const char* bad[] = {
      "",
      "A =",
      "A = 'x'",
      "(A = 1",
      "5 = 5",
      "ZZ = 1",
      "S = 40000",
      "W = -1",
      "A = 1 B",
      "A = 99999999999",
      "NAME = 'x",
      "[NAME = 'x'",
      "FLAG = 1",
      "A = TRUE",
      "D = '31.02.2024'",
      "T = '25:00'",
      "MEMO = 'x'",
      "NAME = '中'",
      "A IS 5",
      "5 IS NULL",
      "A = 1 AND",
      "NOT",
      "A # 1",
      "PRICE = 1e999",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Parse(text), EDatabaseError);
  }
  // A NUL inside a quoted constant is refused as one outside quotes is; neither cuts the text.
  EXPECT_THROW(Parse(std::string("NAME = 'ab\0cd'", 14)), EDatabaseError);
  EXPECT_THROW(Parse(std::string("NAME = 'ab'\0", 12)), EDatabaseError);
  EXPECT_THROW(Parse(std::string(500, '(') + "A = 1" + std::string(500, ')')), EDatabaseError);
  std::string long_text = "A = 1";
  for (int i = 0; i < 2000; ++i) long_text += " OR A = 1";
  EXPECT_THROW(Parse(long_text), EDatabaseError);  // past 65535 bytes
}

// A chain of one operator is a balanced tree: 1000 ORs stay far within the evaluator's depth.
TEST(FilterParserTest, LongChainsAreBalanced) {
  // The levels of the tree under a node at the node-area offset.
  std::function<int(const Bytes&, int)> levels = [&](const Bytes& b, int at) {
    const int cls = jzbytes::GetI32(&b[10 + at]);
    if (cls == filterblock::kBinary)
      return 1 + std::max(levels(b, jzbytes::GetU16(&b[10 + at + 8])),
                          levels(b, jzbytes::GetU16(&b[10 + at + 10])));
    if (cls == filterblock::kCompare)
      return 1 + std::max(levels(b, jzbytes::GetU16(&b[10 + at + 12])),
                          levels(b, jzbytes::GetU16(&b[10 + at + 14])));
    return 1;
  };
  for (const char* op : {" OR ", " AND "}) {
    std::string text = "A = 0";
    for (int i = 1; i < 1000; ++i) text += op + std::string("A = ") + std::to_string(i);
    SCOPED_TRACE(op);
    const Bytes b = Parse(text);
    EXPECT_EQ(jzbytes::GetU16(&b[4]), 1000 * 3 + 999);  // node count
    EXPECT_EQ(levels(b, 0), 10 + 2);                    // ceil(log2 1000) ands or ors, compare, operand
  }
}

// The builder emits no tree deeper than an evaluator takes, and says where the limit is.
TEST(FilterExprBuilderTest, RefusesATreeDeeperThanTheLimit) {
  for (int depth : {filterblock::kMaxDepth, filterblock::kMaxDepth + 1}) {
    SCOPED_TRACE(depth);
    TFilterExprBuilder b;
    auto node = b.NewCompare(filterblock::kEqual, b.NewField(1, "A"), b.NewConstant(6, {1, 0, 0, 0}));
    for (int level = 2; level < depth; ++level) node = b.NewUnary(filterblock::kNot, node);
    if (depth <= filterblock::kMaxDepth) {
      EXPECT_NO_THROW(b.Build(node));
      continue;
    }
    try {
      b.Build(node);
      FAIL();
    } catch (const EDatabaseError& e) {
      EXPECT_NE(e.Message().find("200"), std::string::npos) << e.Message();
    }
  }
}

TEST(FilterParserTest, ErrorsNameTheFieldOrPosition) {
  try {
    Parse("Zed = 1");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Field 'Zed' not found");
  }
  try {
    Parse("A = 1 )");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_NE(e.Message().find("position 7"), std::string::npos) << e.Message();
  }
}

TEST(FilterExprBuilderTest, BuildsLeftDeepAndsWithAPartialLastCompare) {
  TFilterExprBuilder b;
  const auto c1 = b.NewCompare(filterblock::kEqual, b.NewField(1, "A"), b.NewConstant(6, {1, 0, 0, 0}));
  const auto c2 = b.NewCompare(filterblock::kEqual, b.NewField(2, "NAME"), b.NewTextConstant("xy"));
  b.SetPartial(c2, 2);
  const Bytes block = b.Build(b.NewBinary(filterblock::kAnd, c1, c2));
  // and (12) at 0; compare at 12 (16), field 28 (12), constant 40 (14); compare at 54 ...
  EXPECT_EQ(jzbytes::GetU16(&block[10 + 8]), 12);
  EXPECT_EQ(jzbytes::GetU16(&block[10 + 10]), 54);
  EXPECT_EQ(jzbytes::GetU16(&block[10 + 54 + 10]), 2);  // partial length of the second compare
  EXPECT_EQ(jzbytes::GetU16(&block[2]), block.size());
  EXPECT_THROW(b.SetPartial(c1 + 100, 1), EDatabaseError);
  EXPECT_THROW(b.SetPartial(b.NewContinue(true), 1), EDatabaseError);
}

}  // namespace

namespace {

TEST(LocateFilterTest, OneFieldCaseInsensitivePartial) {
  const TFilterFieldInfo kod{3, ftString, "URT_KOD"};
  EXPECT_EQ(BuildLocateFilter({kod}, Variant("a1"), {loCaseInsensitive, loPartialKey}),
            SingleCompare(3, 3, "URT_KOD", 1, {'a', '1', 0}, 1, 2));
  EXPECT_EQ(BuildLocateFilter({kod}, Variant("a1"), {}), SingleCompare(3, 3, "URT_KOD", 1, {'a', '1', 0}));
  // values typed by the field, not by the variant
  EXPECT_EQ(BuildLocateFilter({{1, ftInteger, "A"}}, Variant("5"), {}),
            SingleCompare(3, 1, "A", 6, {5, 0, 0, 0}));
  EXPECT_EQ(BuildLocateFilter({{5, ftDate, "D"}}, Variant::Date(EncodeDate(1900, 1, 1)), {}),
            SingleCompare(3, 5, "D", 2, {0x5C, 0x95, 0x0A, 0x00}));
}

TEST(LocateFilterTest, SeveralFieldsJoinLeftDeepAndOnlyTheLastIsPartial) {
  const std::vector<TFilterFieldInfo> fields = {
      {1, ftInteger, "A"}, {2, ftString, "NAME"}, {2, ftString, "NAME"}};
  const Bytes b =
      BuildLocateFilter(fields, VarArrayOf({Variant(1), Variant("x"), Variant("yz")}), {loPartialKey});
  // root: and (12) at 0 whose first operand, at 12, is the and of the first two compares
  EXPECT_EQ(jzbytes::GetI32(&b[10 + 4]), 10);
  EXPECT_EQ(jzbytes::GetU16(&b[10 + 8]), 12);
  EXPECT_EQ(jzbytes::GetI32(&b[10 + 12 + 4]), 10);
  const int inner_second = jzbytes::GetU16(&b[10 + 12 + 10]);
  EXPECT_EQ(jzbytes::GetU16(&b[10 + inner_second + 10]), 0);  // "x": not partial
  const int last = jzbytes::GetU16(&b[10 + 10]);
  EXPECT_EQ(jzbytes::GetI32(&b[10 + last]), 3);
  EXPECT_EQ(jzbytes::GetU16(&b[10 + last + 10]), 2);  // "yz": partial over 2
  // a null value looks for a null field
  const Bytes n = BuildLocateFilter({{1, ftInteger, "A"}}, Variant::Null(), {});
  EXPECT_EQ(jzbytes::GetI32(&n[10]), 1);
  EXPECT_EQ(jzbytes::GetI32(&n[14]), 1);
  EXPECT_THROW(BuildLocateFilter(fields, Variant(1), {}), EDatabaseError);
  EXPECT_THROW(BuildLocateFilter({{8, ftSmallint, "S"}}, Variant(40000), {}), EDatabaseError);
  EXPECT_THROW(BuildLocateFilter({}, Variant(1), {}), EDatabaseError);
}

}  // namespace
