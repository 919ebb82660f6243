/*
 * Compiles a filter, given as text or as key values, into one binary block of header, nodes and
 * literals. For text, a tokenizer feeds a recursive-descent parser, which resolves names through
 * the caller's lookup and encodes each constant in the type of the field it is compared with. Key
 * values skip the parser and go from Variants straight to nodes. Both routes add nodes to a
 * builder, operands before the node that uses them, and Build then lays out what the root reaches.
 * The constant converters answer nullopt for a value that does not fit, while the parser and the
 * builder raise database errors.
 */
#include "classlib/filterexpr.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/bytes.h"
#include "platform/codepage.h"

using namespace filterblock;

// A node is 8 bytes of class and operator, then 2 bytes for each operand, so kCompare with four
// operands takes 8 + 4 * 2 = 16. Build reserves space by these sizes and writes the operands
// without checking again, so a change here must go with its switch.
int filterblock::NodeSize(NodeClass node_class) {
  switch (node_class) {
    case kUnary:
    case kContinue:
      return 10;
    case kBinary:
    case kField:
      return 12;
    case kConstant:
      return 14;
    case kCompare:
      return 16;
  }
  return 8;
}

// ---------------------------------------------------------------------------------------------
// Builder

TFilterExprBuilder::Node TFilterExprBuilder::Add(Item item) {
  // The handle is the item's index, so it means something only to the builder that returned it.
  items_.push_back(std::move(item));
  return static_cast<Node>(items_.size() - 1);
}

const TFilterExprBuilder::Item& TFilterExprBuilder::Get(Node node) const {
  if (node < 0 || node >= static_cast<Node>(items_.size())) DatabaseError("Invalid filter expression node");
  return items_[static_cast<std::size_t>(node)];
}

// The literal is the name with a closing zero, and the block refers to it by offset without
// storing a length.
TFilterExprBuilder::Node TFilterExprBuilder::NewField(int field_no, std::string_view name) {
  Item item(kField);
  item.a = field_no;
  item.literal.assign(name.begin(), name.end());
  item.literal.push_back(0);
  return Add(std::move(item));
}

TFilterExprBuilder::Node TFilterExprBuilder::NewConstant(int logical_type, std::vector<std::uint8_t> value) {
  Item item(kConstant);
  item.a = logical_type;
  // The size has to be taken before the next line moves the value away.
  item.b = static_cast<int>(value.size());
  item.literal = std::move(value);
  return Add(std::move(item));
}

// The closing zero counts in the stored length: "abc" becomes 4 bytes with length 4.
TFilterExprBuilder::Node TFilterExprBuilder::NewTextConstant(std::string_view ansi) {
  std::vector<std::uint8_t> value(ansi.begin(), ansi.end());
  value.push_back(0);
  return NewConstant(logical::kText, std::move(value));
}

TFilterExprBuilder::Node TFilterExprBuilder::NewUnary(Operator op, Node operand) {
  // Called just for its range check. As the operand must already exist, its index is lower than
  // the new node's and the tree cannot contain a cycle.
  Get(operand);
  Item item(kUnary, op);
  item.a = operand;
  return Add(std::move(item));
}

TFilterExprBuilder::Node TFilterExprBuilder::NewBinary(Operator op, Node first, Node second) {
  Get(first);
  Get(second);
  Item item(kBinary, op);
  item.a = first;
  item.b = second;
  return Add(std::move(item));
}

// A partial_length of 0 compares whole values; a positive one is the number of leading bytes to
// compare, not counting the closing zero of a text constant.
TFilterExprBuilder::Node TFilterExprBuilder::NewCompare(Operator op, Node first, Node second,
                                                        bool case_insensitive, int partial_length) {
  Get(first);
  Get(second);
  Item item(kCompare, op);
  item.a = first;
  item.b = second;
  item.case_flag = case_insensitive ? 1 : 0;
  item.partial = partial_length;
  return Add(std::move(item));
}

TFilterExprBuilder::Node TFilterExprBuilder::NewContinue(bool value) {
  Item item(kContinue);
  item.a = value ? 1 : 0;
  return Add(std::move(item));
}

void TFilterExprBuilder::SetPartial(Node compare, int length) {
  // Get returns a const reference, so it serves here as the range check before the item is indexed
  // for writing.
  Get(compare);
  Item& item = items_[static_cast<std::size_t>(compare)];
  if (item.node_class != kCompare) DatabaseError("Only a comparison can be partial");
  item.partial = length;
}

// Works in two passes because a node stores the offsets of its operands, which are placed after
// it. For a field named ID compared with a 4-byte constant, the compare node sits at 0, the field
// at 16 and the constant at 28, making 42 node bytes. The literals are "ID" with its zero at 0 and
// the constant at 3, 7 bytes in all.
std::vector<std::uint8_t> TFilterExprBuilder::Build(Node root) const {
  Get(root);
  // First pass: the order of emission and every node's offset. Operands are created before the
  // node that uses them, so a walk from the root always ends.
  struct Placed {
    Node node;
    // Counted from the start of the node area, while literal is counted from the start of the
    // literal area.
    int offset;
    int literal;
    int first = 0, second = 0;  // offsets of the operand nodes
  };
  std::vector<Placed> order;
  int node_bytes = 0, literal_bytes = 0;
  // Places a node ahead of its operands and returns its offset. A node used by two parents is
  // visited from both and so appears twice in the block.
  std::function<int(Node, int)> place = [&](Node n, int level) -> int {
    if (level > kMaxDepth) DatabaseErrorFmt("The filter expression nests deeper than %d levels", {kMaxDepth});
    const Item& item = Get(n);
    const int at = node_bytes;
    node_bytes += NodeSize(item.node_class);
    // The index is kept rather than a reference, since the recursive calls append to order and may
    // move its storage.
    const std::size_t index = order.size();
    order.push_back({n, at, literal_bytes});
    literal_bytes += static_cast<int>(item.literal.size());
    // Checked at every node, so an oversized expression stops the walk early, before any offset is
    // narrowed to 16 bits in the second pass.
    if (node_bytes + literal_bytes + kHeaderSize > kMaxBlockSize)
      DatabaseError("Filter expression is too long");
    if (item.node_class == kUnary || item.node_class == kBinary || item.node_class == kCompare) {
      const int first = place(item.a, level + 1);
      order[index].first = first;
      if (item.node_class != kUnary) {
        const int second = place(item.b, level + 1);
        order[index].second = second;
      }
    }
    return at;
  };
  place(root, 1);

  const int total = kHeaderSize + node_bytes + literal_bytes;
  // Zero-filled, so a byte that no Put call reaches has a defined value.
  std::vector<std::uint8_t> block(static_cast<std::size_t>(total), 0);
  std::uint8_t* p = block.data();
  jzbytes::PutU16(p + kOffVersion, kVersion);
  jzbytes::PutU16(p + kOffTotalLength, static_cast<std::uint16_t>(total));
  jzbytes::PutU16(p + kOffNodeCount, static_cast<std::uint16_t>(order.size()));
  jzbytes::PutU16(p + kOffNodeStart, kHeaderSize);
  jzbytes::PutU16(p + kOffLiteralStart, static_cast<std::uint16_t>(kHeaderSize + node_bytes));
  std::uint8_t* nodes = p + kHeaderSize;
  std::uint8_t* literals = nodes + node_bytes;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Item& item = Get(order[i].node);
    std::uint8_t* n = nodes + order[i].offset;
    jzbytes::PutI32(n, item.node_class);
    jzbytes::PutI32(n + 4, item.op);
    std::uint8_t* o = n + kNodeOperands;
    // Writes 16-bit operand number k. The order of the put calls for each class below is the
    // layout of that node in the block.
    const auto put = [&](int k, int v) { jzbytes::PutU16(o + 2 * k, static_cast<std::uint16_t>(v)); };
    switch (item.node_class) {
      case kUnary:
        put(0, order[i].first);
        break;
      case kBinary:
        put(0, order[i].first);
        put(1, order[i].second);
        break;
      case kCompare:
        // Here the flags come before the operand offsets, so the two sides of a comparison are
        // operands 2 and 3, not 0 and 1 as in a binary node.
        put(0, item.case_flag);
        put(1, item.partial);
        put(2, order[i].first);
        put(3, order[i].second);
        break;
      case kField:
        put(0, item.a);
        put(1, order[i].literal);
        break;
      case kConstant:
        put(0, item.a);
        put(1, item.b);
        put(2, order[i].literal);
        break;
      case kContinue:
        put(0, item.a);
        break;
    }
    // An empty vector may give a null data pointer, which memcpy must not be handed even for zero
    // bytes.
    if (!item.literal.empty())
      std::memcpy(literals + order[i].literal, item.literal.data(), item.literal.size());
  }
  return block;
}

// ---------------------------------------------------------------------------------------------
// Constants

namespace {

// For callers that want an error naming the text, where FilterConstantFromText would give a plain
// nullopt.
std::string ToAnsiOrRaise(std::string_view utf8) {
  auto ansi = Utf8ToCodePage(utf8, CP_ACP);
  if (!ansi)
    DatabaseErrorFmt("The filter text '%s' holds a character that the code page lacks", {std::string(utf8)});
  return *ansi;
}

std::vector<std::uint8_t> Bytes16(std::uint16_t v) {
  std::vector<std::uint8_t> b(2);
  jzbytes::PutU16(b.data(), v);
  return b;
}
std::vector<std::uint8_t> Bytes32(std::uint32_t v) {
  std::vector<std::uint8_t> b(4);
  jzbytes::PutU32(b.data(), v);
  return b;
}
std::vector<std::uint8_t> BytesF64(double v) {
  std::vector<std::uint8_t> b(8);
  jzbytes::PutF64(b.data(), v);
  return b;
}

// The whole trimmed text must be a decimal integer: "12.5" stops at the point and gives nullopt,
// as do empty text and a number beyond 64 bits. The plus sign is removed first because from_chars
// does not accept one.
std::optional<std::int64_t> ParseInt(std::string_view s) {
  std::string t = Trim(s);
  std::string_view v = t;
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  std::int64_t out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || ptr != v.data() + v.size() || v.empty()) return std::nullopt;
  return out;
}

// The fixed format refuses exponents, so "1e5" stops at the e and gives nullopt. The decimal
// separator is a point whatever the locale. from_chars also understands "inf" and "nan", which the
// isfinite test turns away.
std::optional<double> ParseFloat(std::string_view s) {
  std::string t = Trim(s);
  std::string_view v = t;
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  double out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out, std::chars_format::fixed);
  if (ec != std::errc() || ptr != v.data() + v.size() || v.empty() || !std::isfinite(out))
    return std::nullopt;
  return out;
}

std::optional<TDateTime> ParseDate(std::string_view text, const std::string& format) {
  TDateTime v = 0;
  if (!TryStrToDate(text, format, v)) return std::nullopt;
  return v;
}

std::optional<TDateTime> ParseTime(std::string_view text) {
  TDateTime v = 0;
  if (!TryStrToTime(text, v)) return std::nullopt;
  return v;
}

std::optional<TDateTime> ParseDateTime(std::string_view text, const std::string& format) {
  TDateTime v = 0;
  if (!TryStrToDateTime(text, format, v)) return std::nullopt;
  return v;
}

}  // namespace

// The field's logical type picks both the accepted syntax and the encoding. Text comes back
// without a closing zero, which NewTextConstant adds later.
std::optional<TFilterConstant> FilterConstantFromText(TFieldType type, std::string_view text,
                                                      const TFilterParseSettings& settings) {
  const int logical_type = FieldTypeToLogical(type);
  // False for a missing value too, so the callers can dereference v once this has passed.
  const auto in_range = [](std::optional<std::int64_t> v, std::int64_t lo, std::int64_t hi) {
    return v && *v >= lo && *v <= hi;
  };
  switch (logical_type) {
    case logical::kText:
    case logical::kBytes: {
      auto ansi = Utf8ToCodePage(text, CP_ACP);
      if (!ansi) return std::nullopt;
      return TFilterConstant{logical_type, std::vector<std::uint8_t>(ansi->begin(), ansi->end())};
    }
    case logical::kInt16: {
      auto v = ParseInt(text);
      if (!in_range(v, -32768, 32767)) return std::nullopt;
      // The cast keeps the two's complement bits: -1 is stored as 0xFFFF.
      return TFilterConstant{logical_type, Bytes16(static_cast<std::uint16_t>(*v))};
    }
    case logical::kUInt16: {
      auto v = ParseInt(text);
      if (!in_range(v, 0, 65535)) return std::nullopt;
      return TFilterConstant{logical_type, Bytes16(static_cast<std::uint16_t>(*v))};
    }
    case logical::kInt32: {
      auto v = ParseInt(text);
      if (!in_range(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()))
        return std::nullopt;
      return TFilterConstant{logical_type, Bytes32(static_cast<std::uint32_t>(*v))};
    }
    case logical::kFloat: {
      auto v = ParseFloat(text);
      if (!v) return std::nullopt;
      return TFilterConstant{logical_type, BytesF64(*v)};
    }
    case logical::kBoolean: {
      const std::string u = UpperCase(Trim(text));
      if (u != "TRUE" && u != "FALSE") return std::nullopt;
      // True is stored with all 16 bits set, not as 1.
      return TFilterConstant{logical_type, Bytes16(u == "TRUE" ? 0xFFFF : 0)};
    }
    case logical::kDate: {
      auto v = ParseDate(Trim(text), settings.ShortDateFormat);
      if (!v) return std::nullopt;
      return TFilterConstant{
          logical_type,
          Bytes32(static_cast<std::uint32_t>(static_cast<std::int32_t>(std::floor(*v)) + kDateDelta))};
    }
    case logical::kTime: {
      auto v = ParseTime(text);
      if (!v) return std::nullopt;
      // The time is a fraction of a day, so noon, 0.5, becomes half of kMSecsPerDay. Rounding
      // absorbs the small error of the binary fraction.
      return TFilterConstant{logical_type,
                             Bytes32(static_cast<std::uint32_t>(std::llround(*v * kMSecsPerDay)))};
    }
    case logical::kDateTime: {
      auto v = ParseDateTime(text, settings.ShortDateFormat);
      if (!v) return std::nullopt;
      // Unlike a date, this is kept as a double: a whole number of milliseconds, with the day
      // count shifted by kDateDelta.
      return TFilterConstant{logical_type, BytesF64(std::round((*v + kDateDelta) * kMSecsPerDay))};
    }
    default:
      return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------------
// Parser

namespace {

// Word covers the keywords, among them TRUE, FALSE and NULL; Cmp covers the six comparison signs,
// told apart by Token::op.
enum class Tok { End, Name, Text, Number, LParen, RParen, Cmp, Word };

struct Token {
  Tok kind = Tok::End;
  std::string text;  // name, text or number as written (UTF-8); the keyword in upper case
  Operator op = kNone;
  int pos = 0;  // 1-based character position, for messages
};

// Recursive descent with one token of lookahead in tok_. Expr handles OR, Term handles AND, and
// Factor handles NOT, parentheses and single comparisons, so OR binds loosest. Each method starts
// with tok_ on its first token and leaves it on the one after its last.
class Parser {
 public:
  Parser(std::string_view text, TFilterOptions options, const TFilterFieldLookup& lookup,
         const TFilterParseSettings& settings)
      : text_(text), options_(options), lookup_(lookup), settings_(settings) {
    // Loads the first token, which Run expects to find; a bad first token therefore raises from
    // the constructor.
    Advance();
  }

  std::vector<std::uint8_t> Run() {
    if (tok_.kind == Tok::End) DatabaseError("The filter expression is empty");
    const TFilterExprBuilder::Node root = Expr(0);
    // Expr stops at the first token it cannot use, so in "A = 1 B" the leftover B is caught here.
    if (tok_.kind != Tok::End) Fail("Unexpected text");
    return builder_.Build(root);
  }

 private:
  // Nesting deeper than this is refused, so the parser's own recursion stays bounded.
  static constexpr int kMaxNesting = 100;

  // When is_field is set, field holds the lookup's answer; otherwise only token matters. A
  // constant stays as written until the field on the other side gives it a type.
  struct Operand {
    bool is_field = false;
    TFilterFieldInfo field;
    Token token;  // a constant as written
  };

  [[noreturn]] void Fail(std::string_view what) const {
    DatabaseErrorFmt("Filter expression: %s at position %d", {std::string(what), tok_.pos});
  }

  void Advance() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    tok_ = Token{};
    // Counts bytes from 1 and is set before the token is scanned, so an error inside a token
    // points at its start: unterminated text is reported at its opening quote.
    tok_.pos = static_cast<int>(at_) + 1;
    // The fresh token already has kind End, so advancing again at the end of the text just yields
    // End once more.
    if (at_ >= text_.size()) return;
    const char c = text_[at_];
    const auto is_name_char = [](char ch) {
      const auto u = static_cast<unsigned char>(ch);
      // Every byte of a multi-byte UTF-8 character is 0x80 or above, so names with such letters
      // need no brackets. The unsigned cast matters because isalnum is undefined for negative
      // values.
      return std::isalnum(u) || ch == '_' || u >= 0x80;
    };
    if (c == '(' || c == ')') {
      tok_.kind = c == '(' ? Tok::LParen : Tok::RParen;
      ++at_;
    } else if (c == '=' || c == '<' || c == '>') {
      tok_.kind = Tok::Cmp;
      const char n = at_ + 1 < text_.size() ? text_[at_ + 1] : 0;
      // The two-character signs are tried first; otherwise "<=" would be read as "<" followed by a
      // stray "=".
      if (c == '<' && n == '>') {
        tok_.op = kNotEqual, at_ += 2;
      } else if (c == '<' && n == '=') {
        tok_.op = kLessEqual, at_ += 2;
      } else if (c == '>' && n == '=') {
        tok_.op = kGreaterEqual, at_ += 2;
      } else {
        tok_.op = c == '=' ? kEqual : c == '<' ? kLess : kGreater;
        ++at_;
      }
    } else if (c == '\'') {
      tok_.kind = Tok::Text;
      ++at_;
      for (;;) {
        if (at_ >= text_.size()) Fail("Unterminated text");
        // A NUL would end the constant in the block, silently comparing with less than was written.
        if (text_[at_] == '\0') Fail("Unexpected character");
        // Two quotes in a row stand for one quote in the value, so 'O''Brien' yields O'Brien; a
        // single quote ends the text.
        if (text_[at_] == '\'') {
          if (at_ + 1 < text_.size() && text_[at_ + 1] == '\'') {
            tok_.text += '\'';
            at_ += 2;
            continue;
          }
          ++at_;
          break;
        }
        tok_.text += text_[at_++];
      }
    } else if (c == '[') {
      tok_.kind = Tok::Name;
      // The name runs to the first closing bracket and is taken as it is, so it may hold spaces or
      // be a keyword, as in [Order Date] or [NOT].
      const std::size_t close = text_.find(']', at_);
      if (close == std::string_view::npos) Fail("Missing ']'");
      tok_.text = std::string(text_.substr(at_ + 1, close - at_ - 1));
      if (tok_.text.empty()) Fail("Empty field name");
      at_ = close + 1;
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') {
      // Scans loosely: a sign, digits and points in any number. "1.2.3" passes here and is left to
      // the conversion for the field's type. Keeping the characters as written also means that 007
      // compared with a text field stays "007".
      tok_.kind = Tok::Number;
      tok_.text += text_[at_++];
      while (at_ < text_.size() &&
             (std::isdigit(static_cast<unsigned char>(text_[at_])) || text_[at_] == '.'))
        tok_.text += text_[at_++];
      if (tok_.text == "-" || tok_.text == "+" || tok_.text == ".") Fail("Number expected");
    } else if (is_name_char(c)) {
      while (at_ < text_.size() && is_name_char(text_[at_])) tok_.text += text_[at_++];
      // Keywords match in any case but only as whole words, so Android is a name although it
      // starts with AND.
      const std::string upper = UpperCase(tok_.text);
      if (upper == "AND" || upper == "OR" || upper == "NOT" || upper == "IS" || upper == "NULL" ||
          upper == "TRUE" || upper == "FALSE") {
        tok_.kind = Tok::Word;
        tok_.text = upper;
      } else {
        tok_.kind = Tok::Name;
      }
    } else {
      Fail("Unexpected character");
    }
  }

  // The kind is tested as well, so a quoted 'AND' or a bracketed [AND] is not taken for the
  // operator.
  bool IsWord(std::string_view w) const { return tok_.kind == Tok::Word && tok_.text == w; }

  // The depth passes unchanged to each term, as only parentheses and NOT add recursion; a long
  // flat list of ORs does not count as nesting.
  TFilterExprBuilder::Node Expr(int depth) {
    if (depth > kMaxNesting) Fail("Expression nested too deeply");
    std::vector<TFilterExprBuilder::Node> terms{Term(depth)};
    while (IsWord("OR")) {
      Advance();
      terms.push_back(Term(depth));
    }
    return Chain(kOr, terms, 0, terms.size());
  }

  // Gathers the factors before control returns to Expr, so A = 1 OR B = 2 AND C = 3 joins B and C
  // first.
  TFilterExprBuilder::Node Term(int depth) {
    std::vector<TFilterExprBuilder::Node> factors{Factor(depth)};
    while (IsWord("AND")) {
      Advance();
      factors.push_back(Factor(depth));
    }
    return Chain(kAnd, factors, 0, factors.size());
  }

  // The operands [from, to) joined by op as a balanced tree: and and or are associative, and a
  // chain built left-deep would be as deep as it is long.
  TFilterExprBuilder::Node Chain(Operator op, const std::vector<TFilterExprBuilder::Node>& operands,
                                 std::size_t from, std::size_t to) {
    if (to - from == 1) return operands[from];
    // Rounds the first half up: five operands split into 3 and 2, and the 3 into 2 and 1, giving
    // three levels of binary nodes where a left-deep chain has four. A hundred operands need
    // seven. Operands keep their written order.
    const std::size_t mid = from + (to - from + 1) / 2;
    const TFilterExprBuilder::Node first = Chain(op, operands, from, mid);
    return builder_.NewBinary(op, first, Chain(op, operands, mid, to));
  }

  TFilterExprBuilder::Node Factor(int depth) {
    if (depth > kMaxNesting) Fail("Expression nested too deeply");
    if (IsWord("NOT")) {
      Advance();
      // NOT takes a single factor, so NOT A = 1 AND B = 2 negates only the first comparison. The
      // depth grows here too, which bounds a long run of NOTs.
      return builder_.NewUnary(kNot, Factor(depth + 1));
    }
    if (tok_.kind == Tok::LParen) {
      Advance();
      TFilterExprBuilder::Node inner = Expr(depth + 1);
      if (tok_.kind != Tok::RParen) Fail("Missing ')'");
      Advance();
      return inner;
    }
    Operand first = ReadOperand();
    if (IsWord("IS")) {
      Advance();
      bool negate = false;
      if (IsWord("NOT")) {
        negate = true;
        Advance();
      }
      if (!IsWord("NULL")) Fail("NULL expected");
      Advance();
      // Tested only after NULL has been read, so a constant before IS NULL gets this message and
      // not a syntax error.
      if (!first.is_field) Fail("IS NULL needs a field");
      return builder_.NewUnary(negate ? kNotBlank : kIsBlank, FieldNode(first.field));
    }
    if (tok_.kind != Tok::Cmp) Fail("Comparison expected");
    const Operator op = tok_.op;
    Advance();
    Operand second = ReadOperand();
    // A constant takes its type from the field it is compared with, so two constants would leave
    // nothing to encode them by.
    if (!first.is_field && !second.is_field) Fail("A comparison needs a field");
    const bool case_insensitive = options_.Has(foCaseInsensitive);
    if (first.is_field && second.is_field) {
      return builder_.NewCompare(op, FieldNode(first.field), FieldNode(second.field), case_insensitive, 0);
    }
    const bool field_first = first.is_field;
    const TFilterFieldInfo& field = field_first ? first.field : second.field;
    const Token& value = field_first ? second.token : first.token;
    int partial = 0;
    // Sets partial to the prefix length in bytes, leaves it 0 for a whole comparison, or sets -1
    // for a lone '*'. In that last case the constant node stays in the builder unused, and Build
    // leaves it out because the root does not reach it.
    const TFilterExprBuilder::Node constant = ConstantNode(field, value, op, partial);
    // An empty prefix: every value matches but null.
    if (partial < 0) return builder_.NewUnary(op == kEqual ? kNotBlank : kIsBlank, FieldNode(field));
    const TFilterExprBuilder::Node f = FieldNode(field);
    // The operands keep their written sides, so 5 < A needs no mirrored operator.
    return field_first ? builder_.NewCompare(op, f, constant, case_insensitive, partial)
                       : builder_.NewCompare(op, constant, f, case_insensitive, partial);
  }

  Operand ReadOperand() {
    Operand out;
    // Copied before the Advance below replaces tok_.
    out.token = tok_;
    if (tok_.kind == Tok::Name) {
      // With an empty lookup every name counts as not found, rather than the empty function being
      // called.
      auto field = lookup_ ? lookup_(tok_.text) : std::nullopt;
      if (!field) DatabaseErrorFmt("Field '%s' not found", {tok_.text});
      out.is_field = true;
      out.field = *field;
    } else if (tok_.kind == Tok::Text || tok_.kind == Tok::Number || IsWord("TRUE") || IsWord("FALSE")) {
      // a constant
    } else {
      // NULL ends up here as well, so A = NULL is refused and null has to be tested with IS NULL.
      Fail("Field or value expected");
    }
    Advance();
    return out;
  }

  TFilterExprBuilder::Node FieldNode(const TFilterFieldInfo& field) {
    return builder_.NewField(field.FieldNo, field.EngineName);
  }

  // Turns a written constant into a node of the field's type and reports a trailing '*' through
  // partial, which the caller must have set to 0.
  TFilterExprBuilder::Node ConstantNode(const TFilterFieldInfo& field, const Token& value, Operator op,
                                        int& partial) {
    const int logical_type = FieldTypeToLogical(field.DataType);
    if (logical_type == 0 || logical_type == logical::kBlob)
      DatabaseErrorFmt("Field '%s' cannot be compared in a filter", {field.EngineName});
    const bool is_boolean_word = value.kind == Tok::Word;
    // A Boolean field takes TRUE, FALSE or quoted text but no number; any other field refuses the
    // bare words.
    if (logical_type == logical::kBoolean ? !is_boolean_word && value.kind != Tok::Text : is_boolean_word)
      DatabaseErrorFmt("Type mismatch in filter expression for field '%s'", {field.EngineName});
    std::string text = value.text;
    // The star means a prefix only at the end of quoted text, for a text field, with = or <>, and
    // while foNoPartialCompare is off. Otherwise it is an ordinary character of the value.
    if (logical_type == logical::kText && value.kind == Tok::Text && !text.empty() && text.back() == '*' &&
        !options_.Has(foNoPartialCompare) && (op == kEqual || op == kNotEqual)) {
      text.pop_back();
      // Measured after conversion because the block holds ANSI bytes: a letter of two bytes in
      // UTF-8 may be a single byte there. 'Sm*' gives the constant "Sm" and a length of 2.
      partial = static_cast<int>(ToAnsiOrRaise(text).size());
      if (partial == 0) partial = -1;  // an empty prefix: every text matches
    }
    auto constant = FilterConstantFromText(field.DataType, text, settings_);
    if (!constant) {
      // Called for its error: if the code page was the cause, this raises the more exact message,
      // otherwise the general one below follows.
      if (logical_type == logical::kText) ToAnsiOrRaise(text);
      DatabaseErrorFmt("The value '%s' does not fit field '%s'", {value.text, field.EngineName});
    }
    if (logical_type == logical::kText) {
      return builder_.NewTextConstant(std::string(constant->Value.begin(), constant->Value.end()));
    }
    return builder_.NewConstant(constant->LogicalType, std::move(constant->Value));
  }

  // The text is a view, and lookup_ and settings_ are references, so all three must outlive the
  // parser.
  std::string_view text_;
  std::size_t at_ = 0;
  Token tok_;
  TFilterOptions options_;
  const TFilterFieldLookup& lookup_;
  const TFilterParseSettings& settings_;
  TFilterExprBuilder builder_;
};

}  // namespace

std::vector<std::uint8_t> ParseFilterExpression(std::string_view text, TFilterOptions options,
                                                const TFilterFieldLookup& lookup,
                                                const TFilterParseSettings& settings) {
  // The parser lives only for this statement, so the caller's arguments outlast what it refers to.
  return Parser(text, options, lookup, settings).Run();
}

// ---------------------------------------------------------------------------------------------
// Constants of values, and the key-search filter

std::optional<TFilterConstant> FilterConstantFromValue(TFieldType type, const Variant& value) {
  // Null has no constant form; BuildLocateFilter tests for it beforehand and uses a blank test
  // instead.
  if (VarIsClear(value) || value.IsArray()) return std::nullopt;
  const int logical_type = FieldTypeToLogical(type);
  try {
    switch (logical_type) {
      case logical::kText:
      case logical::kBytes:
        return FilterConstantFromText(type, value.AsString());
      case logical::kInt16:
      case logical::kUInt16:
      case logical::kInt32: {
        const std::int64_t v = value.AsInt64();
        // Goes through text to share the range checks: 40000 for a kInt16 field comes back as
        // nullopt instead of wrapping.
        return FilterConstantFromText(type, IntToStr(v));
      }
      case logical::kFloat: {
        const double v = value.AsDouble();
        if (!std::isfinite(v)) return std::nullopt;
        // Encoded directly, so a very large or small value never meets ParseFloat's refusal of
        // exponents.
        return TFilterConstant{logical_type, BytesF64(v)};
      }
      case logical::kBoolean:
        return TFilterConstant{logical_type, Bytes16(value.AsBoolean() ? 0xFFFF : 0)};
      case logical::kDate:
      case logical::kTime:
      case logical::kDateTime: {
        if (value.VarType() == TVarType::varString) return FilterConstantFromText(type, value.AsString());
        const TDateTime v = value.AsDateTime();
        // The limit keeps the day number well inside 32 bits for the casts below, as converting an
        // out-of-range double to an integer is undefined.
        if (!std::isfinite(v) || std::fabs(v) > 3e6) return std::nullopt;
        if (logical_type == logical::kDate)
          return TFilterConstant{
              logical_type,
              Bytes32(static_cast<std::uint32_t>(static_cast<std::int32_t>(std::floor(v)) + kDateDelta))};
        // Keeps just the time of day, dropping the day and the sign: 2.25 and -2.25 both give 0.25
        // of a day.
        if (logical_type == logical::kTime)
          return TFilterConstant{
              logical_type,
              Bytes32(static_cast<std::uint32_t>(std::llround(std::fabs(v - std::trunc(v)) * kMSecsPerDay)))};
        return TFilterConstant{logical_type, BytesF64(std::round((v + kDateDelta) * kMSecsPerDay))};
      }
      default:
        return std::nullopt;
    }
  } catch (const EVariantError&) {
    // A Variant that cannot be converted counts as a value that does not fit; other exceptions
    // pass through.
    return std::nullopt;
  }
}

// Joins one test per key field with AND. A single field may come with a plain value or a
// one-element array; several fields need an array with exactly one value for each.
std::vector<std::uint8_t> BuildLocateFilter(const std::vector<TFilterFieldInfo>& fields,
                                            const Variant& values, TLocateOptions options) {
  const bool one = fields.size() == 1 && !values.IsArray();
  if (fields.empty() ||
      (!one && (!values.IsArray() || values.ArrayHighBound() + 1 != static_cast<int>(fields.size()))))
    DatabaseError("The key values do not match the key fields");
  const bool case_insensitive = options.Has(loCaseInsensitive);
  TFilterExprBuilder builder;
  // Handles start at 0, so -1 marks that no test has been added yet.
  TFilterExprBuilder::Node tree = -1;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const TFilterFieldInfo& field = fields[i];
    const Variant& value = one ? values : values[static_cast<int>(i)];
    const TFilterExprBuilder::Node f = builder.NewField(field.FieldNo, field.EngineName);
    TFilterExprBuilder::Node node;
    if (VarIsClear(value)) {
      // A null key looks for blank fields, with no constant involved.
      node = builder.NewUnary(kIsBlank, f);
    } else {
      auto constant = FilterConstantFromValue(field.DataType, value);
      if (!constant)
        DatabaseErrorFmt("The value '%s' does not fit field '%s'", {value.AsString(), field.EngineName});
      const bool text = constant->LogicalType == logical::kText;
      // Only the last key may match by prefix, and only if it is text; the keys before it must
      // match in full.
      const bool partial = text && options.Has(loPartialKey) && i + 1 == fields.size();
      if (partial && constant->Value.empty()) {
        // An empty partial key: every value is a prefix match, null aside.
        node = builder.NewUnary(kNotBlank, f);
      } else {
        // Counts the bytes without the closing zero that NewTextConstant adds, so a key of "Sm"
        // compares two bytes. Zero asks for a whole comparison.
        const int length = partial ? static_cast<int>(constant->Value.size()) : 0;
        const TFilterExprBuilder::Node c =
            text ? builder.NewTextConstant(std::string(constant->Value.begin(), constant->Value.end()))
                 : builder.NewConstant(constant->LogicalType, std::move(constant->Value));
        // The case option is passed on for text alone, so other types always get a flag of 0.
        node = builder.NewCompare(kEqual, f, c, case_insensitive && text, length);
      }
    }
    // The chain grows to the left, as ((k1 and k2) and k3), so each further key adds a level that
    // Build counts against kMaxDepth.
    tree = tree < 0 ? node : builder.NewBinary(kAnd, tree, node);
  }
  return builder.Build(tree);
}
