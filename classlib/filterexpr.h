#pragma once
// Filter expressions: the block layout of a compiled filter, the builder that emits blocks and the
// parser that turns a dataset's filter text into one.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "classlib/db.h"

// Block layout, little-endian, every address 16-bit:
//   header: version u16 (2) at 0, total length u16 at 2, node count u16 at 4, node-area start u16
//   at 6, literal-area start u16 at 8. The empty block is the header alone: 2, 10, 0, 0, 0.
//   node: class i32 at 0, operator i32 at 4, then u16 operands from 8:
//     unary     operand node                                       (10 bytes)
//     binary    first node, second node                            (12 bytes)
//     compare   case-insensitive flag, partial length, first node, second node (16 bytes)
//     field     field number (1-based), literal offset of its zero-terminated name (12 bytes)
//     constant  logical type, size in bytes, literal offset of the value (14 bytes)
//     continue  value, non-zero = True                             (10 bytes)
// A node is addressed by its offset in the node area (the root at 0), a literal by its offset in
// the literal area; the address is the area start plus the offset, added in 16 bits.
namespace filterblock {
constexpr std::uint16_t kVersion = 2;
constexpr int kHeaderSize = 10;
constexpr int kMaxBlockSize = 0xFFFF;

constexpr int kOffVersion = 0;
constexpr int kOffTotalLength = 2;
constexpr int kOffNodeCount = 4;
constexpr int kOffNodeStart = 6;
constexpr int kOffLiteralStart = 8;

constexpr int kNodeOperands = 8;  // offset of the first operand in a node

// Levels of nodes from the root (level 1) down that an evaluator takes; the builder refuses a
// deeper tree, so that every block it emits can be evaluated.
constexpr int kMaxDepth = 200;

enum NodeClass : std::int32_t {
  kUnary = 1,
  kBinary = 2,
  kCompare = 3,
  kField = 4,
  kConstant = 5,
  kContinue = 7,
};

enum Operator : std::int32_t {
  kNone = 0,
  kIsBlank = 1,
  kNotBlank = 2,
  kEqual = 3,
  kNotEqual = 4,
  kGreater = 5,
  kLess = 6,
  kGreaterEqual = 7,
  kLessEqual = 8,
  kNot = 9,
  kAnd = 10,
  kOr = 11,
};

// Bytes of a node of the class, as the builder packs them.
int NodeSize(NodeClass node_class);
}  // namespace filterblock

// Builds an expression tree and emits it as a block. Nodes are handles into the builder; every
// node is emitted where it is used, root first, then its operands in order, depth first; the
// literals follow in the same order.
// Errors: EDatabaseError for a handle the builder did not give, for a block past 65535 bytes and
// for a tree deeper than filterblock::kMaxDepth levels.
class TFilterExprBuilder {
 public:
  using Node = int;

  // name: the field's name as the engine holds it (ANSI code page).
  Node NewField(int field_no, std::string_view name);
  Node NewConstant(int logical_type, std::vector<std::uint8_t> value);
  // A text constant (ANSI bytes), zero-terminated in the block.
  Node NewTextConstant(std::string_view ansi);
  Node NewUnary(filterblock::Operator op, Node operand);
  // And, or; or a plain compare (case-sensitive, no partial length).
  Node NewBinary(filterblock::Operator op, Node first, Node second);
  Node NewCompare(filterblock::Operator op, Node first, Node second, bool case_insensitive = false,
                  int partial_length = 0);
  Node NewContinue(bool value);
  // Makes a compare node's equality a prefix match over the first `length` characters.
  void SetPartial(Node compare, int length);

  std::vector<std::uint8_t> Build(Node root) const;

 private:
  struct Item {
    explicit Item(filterblock::NodeClass c, filterblock::Operator o = filterblock::kNone)
        : node_class(c), op(o) {}
    filterblock::NodeClass node_class;
    filterblock::Operator op = filterblock::kNone;
    int a = 0, b = 0;   // operand nodes (or field number / logical type, and a constant's size)
    int case_flag = 0;  // compare only
    int partial = 0;    // compare only
    std::vector<std::uint8_t> literal;  // field name with its zero, or a constant's value
  };
  Node Add(Item item);
  const Item& Get(Node node) const;

  std::vector<Item> items_;
};

// What the parser needs to know of a field named in the text.
struct TFilterFieldInfo {
  int FieldNo = 0;  // 1-based number of a data field; 0 for a field the record does not hold
  TFieldType DataType = ftUnknown;
  std::string EngineName;  // ANSI code page: the name the block carries
};

// Returns the field of a name (UTF-8, as written in the text), or nullopt when there is none.
using TFilterFieldLookup = std::function<std::optional<TFilterFieldInfo>(std::string_view name)>;

// Grammar (keywords in any letter case):
//   expr    := term { OR term }
//   term    := factor { AND factor }
// A chain of ORs (or of ANDs) becomes a balanced tree, so a long chain stays shallow.
//   factor  := NOT factor | "(" expr ")" | operand IS [NOT] NULL | operand cmp operand
//   cmp     := "=" | "<>" | "<" | ">" | "<=" | ">="
//   operand := name | "[" name "]" | 'text' ('' for a quote) | number | TRUE | FALSE
// A comparison names at least one field; constants take the type of the field they are compared
// with: numbers and texts of numbers for numeric fields, TRUE and FALSE for Boolean ones, texts
// in the date format for dates ("dd.mm.yyyy" style; times "hh:nn[:ss]"). A text constant ending
// in '*' compared for equality or inequality is a prefix match, unless foNoPartialCompare;
// foCaseInsensitive makes text compares ignore letter case. The text is UTF-8; names and texts go
// into the block in the ANSI code page.
struct TFilterParseSettings {
  std::string ShortDateFormat = "dd.mm.yyyy";
};

// Raises EDatabaseError, naming the position, for text it cannot parse, a field it cannot find,
// a constant that does not fit its field's type, or a character the code page lacks.
std::vector<std::uint8_t> ParseFilterExpression(std::string_view text, TFilterOptions options,
                                                const TFilterFieldLookup& lookup,
                                                const TFilterParseSettings& settings = {});

// Constants of a field type, for the builder: the logical type and the value bytes of a text
// written by a user (UTF-8), or nullopt when the text is no value of the type. Text types give
// their ANSI bytes without the terminating zero.
struct TFilterConstant {
  int LogicalType = 0;
  std::vector<std::uint8_t> Value;
};
std::optional<TFilterConstant> FilterConstantFromText(TFieldType type, std::string_view text,
                                                      const TFilterParseSettings& settings = {});

// The constant of a field type for a value (strings UTF-8), or nullopt when the value has no form
// of the type (a number out of the type's range, a text that is no number, a character the code
// page lacks). Null and Empty have none.
std::optional<TFilterConstant> FilterConstantFromValue(TFieldType type, const Variant& value);

// The temporary filter of a key search: field i equal to value i, each comparison after the first
// joined to the tree so far by an and-node; with loPartialKey the last comparison (of a text
// field) is a prefix match over the value's length; loCaseInsensitive makes text compares ignore
// case. A Null value matches a null field (an is-blank node). values holds one value a field, or
// is an array of them. Raises EDatabaseError for a count mismatch or a value that does not fit.
std::vector<std::uint8_t> BuildLocateFilter(const std::vector<TFilterFieldInfo>& fields,
                                            const Variant& values, TLocateOptions options);
