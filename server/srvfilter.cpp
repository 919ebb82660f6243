/*
 * Turns a client's binary filter block into a tree of nodes, then tests records against that tree.
 * Parse checks the header, copies what it needs of the table's fields and lets ParseNode follow
 * the block's offsets, turning them into indexes into nodes_. The block and the layout are let go
 * afterwards, so Matches works from the filter and the record alone. Eval walks the tree from node
 * 0: leaves fill an Operand, while comparisons and logic give a truth value. Field types and
 * constant types are numbered differently, and both are reduced to the same few kinds before they
 * are compared.
 */
#include "server/srvfilter.h"

#include <cstring>

#include "engine/jzllbase.h"
#include "engine/jzllexcp.h"
#include "platform/bytes.h"
#include "platform/collate.h"
#include "server/tablelayout.h"

namespace jzserver {

namespace {

constexpr std::int32_t kErrorBadFilter = 10050;  // "Filter handle is invalid"

// Gives the parsing errors below one error code, with a text that tells them apart.
class FilterError : public EjzException {
 public:
  explicit FilterError(const std::string& what) : EjzException(kErrorBadFilter, what) {}
};

// The kind tells which member of an Operand counts: i for kInt and kBool, f for kFloat and kDate,
// text for kText and kBytes. Dates are held in days.
enum class Kind { kInt, kFloat, kDate, kBool, kText, kBytes };

// Days from the first day of the engine's day numbers to the class library's day 0.
constexpr long double kDayNumberOffset = 693594;

}  // namespace

// A value on its way from a leaf to the comparison above it. When null is set, the comparison does
// not look at the value.
struct ServerFilter::Operand {
  bool null = false;
  Kind kind = Kind::kBytes;
  std::int64_t i = 0;
  long double f = 0;
  std::string text;  // texts, and the bytes of the other kinds
};

// Returns null for a block without nodes, which callers must take as no filter, and throws
// FilterError for a malformed one. The block is needed only during the call.
std::shared_ptr<const ServerFilter> ServerFilter::Parse(const std::uint8_t* block, std::size_t size,
                                                        const TableLayout& layout) {
  // The header is five 16-bit words: version, total size, node count, and the starts of the nodes
  // and of the literals.
  if (size < 10) throw FilterError("a filter block is shorter than its header");
  const std::uint16_t version = jzbytes::GetU16(block);
  const std::uint16_t total = jzbytes::GetU16(block + 2);
  const std::uint16_t count = jzbytes::GetU16(block + 4);
  if (version != 2 || total != size || total < 10)
    throw FilterError("the filter block's header does not fit it");
  if (count == 0) return nullptr;
  auto filter = std::shared_ptr<ServerFilter>(new ServerFilter());
  filter->block_ = block;
  filter->size_ = size;
  filter->node_start_ = jzbytes::GetU16(block + 6);
  filter->literal_start_ = jzbytes::GetU16(block + 8);
  filter->layout_ = &layout;
  // Each field keeps the record's data length as well, because its null bit lies behind the data.
  for (int f = 0; f < layout.FieldCount(); ++f) {
    const KeyField& k = layout.Field(f);
    filter->fields_.push_back({k.type, k.offset, k.length, f, layout.RecordDataLength()});
  }
  // The root is the node at offset 0 and becomes nodes_[0], where Matches starts.
  filter->ParseNode(0, 0);
  // The block belongs to the caller, so no pointer to it may stay in the filter.
  filter->block_ = nullptr;
  filter->layout_ = nullptr;
  filter->parsed_.clear();
  return filter;
}

// Reads the node at an offset from node_start_, then its operands, and returns its index in
// nodes_.
int ServerFilter::ParseNode(int offset, int depth) {
  // Bounds the recursion here and, as Eval walks the same tree, there too.
  if (depth > kMaxDepth) throw FilterError("a filter nests too deeply");
  // A tree: a node reached twice would let a block refer to itself and never end.
  for (const auto& [at, index] : parsed_)
    if (at == offset) throw FilterError("a filter node is used twice");
  // Addresses are 16-bit sums, as the client builds them.
  const std::size_t at = static_cast<std::uint16_t>(node_start_ + offset);
  // Reads the n-th 16-bit word behind the node's 8-byte head. For a node at 10, word 1 takes bytes
  // 20 and 21, so the block must have at least 22.
  auto word = [&](std::size_t n) -> int {
    if (at + 8 + 2 * n + 2 > size_) throw FilterError("a filter node lies outside the block");
    return jzbytes::GetU16(block_ + at + 8 + 2 * n);
  };
  if (at + 8 > size_) throw FilterError("a filter node lies outside the block");
  Node node;
  node.node_class = jzbytes::GetU32(block_ + at);
  node.op = jzbytes::GetU32(block_ + at + 4);
  // Checks just the start of a literal. How far it may run is checked where it is used.
  auto literal = [&](int literal_offset) -> std::size_t {
    const std::size_t l = static_cast<std::uint16_t>(literal_start_ + literal_offset);
    if (l >= size_) throw FilterError("a filter literal lies outside the block");
    return l;
  };
  switch (node.node_class) {
    case 1:
      node.a = word(0);
      break;
    case 2:
      node.a = word(0);
      node.b = word(1);
      break;
    case 3:
      node.no_case = word(0) != 0;
      node.partial = word(1);
      node.a = word(2);
      node.b = word(3);
      break;
    case 4: {
      node.field = word(0);
      const std::size_t l = literal(word(1));
      // The search stops at the end of the block, so a name without its closing zero is refused
      // instead of being read past the end.
      const void* end = std::memchr(block_ + l, 0, size_ - l);
      if (end == nullptr) throw FilterError("a field name in a filter has no end");
      const std::string name(reinterpret_cast<const char*>(block_ + l),
                             static_cast<const std::uint8_t*>(end) - (block_ + l));
      // A number that is in range is accepted if the name is empty or leads to the same field.
      if (node.field < 0 || node.field >= layout_->FieldCount() ||
          (!name.empty() && layout_->FindField(name) != node.field)) {
        // The name decides where the number disagrees with it.
        node.field = layout_->FindField(name);
        if (node.field < 0) throw FilterError("a filter names a field that the table does not have");
      }
      break;
    }
    case 5: {
      node.type = word(0);
      node.size = word(1);
      const std::size_t l = literal(word(2));
      // A constant may end exactly at the end of the block but not beyond it.
      if (l + static_cast<std::size_t>(node.size) > size_)
        throw FilterError("a filter constant runs past the block");
      node.value.assign(block_ + l, block_ + l + node.size);
      break;
    }
    case 7:
      node.truth = word(0) != 0;
      break;
    default:
      throw FilterError("a filter node of an unknown class");
  }
  // The node takes its place before its operands are read, which is what puts the root at index 0.
  const int index = static_cast<int>(nodes_.size());
  nodes_.push_back(node);
  // Noted before the operands are followed, so a node that leads back to itself is caught on its
  // second visit.
  parsed_.emplace_back(offset, index);
  // Operands become indexes into nodes_.
  if (node.a >= 0) {
    // The result is stored through a fresh lookup, because the nodes added by the recursive call
    // may have moved nodes_ in memory.
    const int a = ParseNode(node.a, depth + 1);
    nodes_[static_cast<std::size_t>(index)].a = a;
  }
  if (node.b >= 0) {
    const int b = ParseNode(node.b, depth + 1);
    nodes_[static_cast<std::size_t>(index)].b = b;
  }
  return index;
}

namespace {

// Decodes a stored field by the table's type code, setting the kind and the one value that goes
// with it.
void FieldOperand(int type, const std::uint8_t* v, int length, Kind* kind, std::int64_t* i, long double* f,
                  std::string* text) {
  using namespace jzbytes;
  switch (type) {
    case 3:
      *kind = Kind::kInt;
      *i = GetU8(v);
      return;
    case 4:
      *kind = Kind::kInt;
      *i = GetU16(v);
      return;
    case 5:
    case 9:
      *kind = Kind::kInt;
      *i = GetU32(v);
      return;
    case 6:
      *kind = Kind::kInt;
      *i = static_cast<std::int8_t>(v[0]);
      return;
    case 7:
      *kind = Kind::kInt;
      *i = GetI16(v);
      return;
    case 8:
      *kind = Kind::kInt;
      *i = GetI32(v);
      return;
    case 13:
      *kind = Kind::kInt;
      *i = GetI64(v);
      return;
    case 10: {
      float x;
      // Copied bytewise because a field may start at an unaligned address in the record.
      std::memcpy(&x, v, 4);
      *kind = Kind::kFloat;
      *f = x;
      return;
    }
    case 11:
      *kind = Kind::kFloat;
      *f = GetF64(v);
      return;
    case 12: {
      long double x = 0;
      // The stored value has 10 bytes and fills the low part of the long double, whose remaining
      // bytes were zeroed above.
      std::memcpy(&x, v, 10);
      *kind = Kind::kFloat;
      *f = x;
      return;
    }
    // A count of ten-thousandths: a stored 12500 becomes 1.25.
    case 14:
      *kind = Kind::kFloat;
      *f = static_cast<long double>(GetI64(v)) / 10000;
      return;
    case 15:
      *kind = Kind::kDate;
      *f = GetI32(v);
      return;
    // Seconds become a fraction of a day: 43200 gives 0.5.
    case 16:
      *kind = Kind::kDate;
      *f = static_cast<long double>(GetI32(v)) / 86400;
      return;
    // The offset brings this type to the same day count as type 15: a stored 0.0 becomes 693594.
    case 17:
      *kind = Kind::kDate;
      *f = GetF64(v) + kDayNumberOffset;
      return;
    case 0:
      *kind = Kind::kBool;
      *i = v[0] != 0;
      return;
    case 1:
      *kind = Kind::kText;
      *text = std::string(1, static_cast<char>(v[0]));
      return;
    case 46:
    case 47: {
      // The first byte is the text's length, capped by the room behind it: a field of 11 bytes
      // whose first byte says 200 gives 10 characters.
      const int n = v[0] < length - 1 ? v[0] : length - 1;
      *kind = Kind::kText;
      text->assign(reinterpret_cast<const char*>(v + 1), static_cast<std::size_t>(n));
      return;
    }
    // The text ends at the first zero byte, or fills the whole field if there is none.
    case 48:
    case 49: {
      int n = 0;
      while (n < length && v[n] != 0) ++n;
      *kind = Kind::kText;
      text->assign(reinterpret_cast<const char*>(v), static_cast<std::size_t>(n));
      return;
    }
    default:
      *kind = Kind::kBytes;
      text->assign(reinterpret_cast<const char*>(v), static_cast<std::size_t>(length));
  }
}

// The counterpart of FieldOperand for constants in the block, with type codes of its own: 5 is a
// signed 16-bit number here but an unsigned 32-bit one among fields. A value too short for its
// type falls through to raw bytes.
void ConstantOperand(int type, const std::vector<std::uint8_t>& v, Kind* kind, std::int64_t* i,
                     long double* f, std::string* text) {
  using namespace jzbytes;
  auto has = [&](std::size_t n) { return v.size() >= n; };
  switch (type) {
    case 5:
      if (has(2)) {
        *kind = Kind::kInt;
        *i = GetI16(v.data());
        return;
      }
      break;
    case 6:
      if (has(4)) {
        *kind = Kind::kInt;
        *i = GetI32(v.data());
        return;
      }
      break;
    case 12:
      if (has(2)) {
        *kind = Kind::kInt;
        *i = GetU16(v.data());
        return;
      }
      break;
    case 13:
      if (has(4)) {
        *kind = Kind::kInt;
        *i = GetU32(v.data());
        return;
      }
      break;
    case 7:
      if (has(8)) {
        *kind = Kind::kFloat;
        *f = GetF64(v.data());
        return;
      }
      break;
    case 14:
      if (has(10)) {
        long double x = 0;
        std::memcpy(&x, v.data(), 10);
        *kind = Kind::kFloat;
        *f = x;
        return;
      }
      break;
    case 2:
      if (has(4)) {
        *kind = Kind::kDate;
        *f = GetI32(v.data());
        return;
      }
      break;
    // Constants count milliseconds where the field type counts seconds, so 43200000 becomes 0.5
    // and meets a stored 43200.
    case 10:
      if (has(4)) {
        *kind = Kind::kDate;
        *f = static_cast<long double>(GetI32(v.data())) / 86400000;
        return;
      }
      break;
    case 11:
      if (has(8)) {
        *kind = Kind::kDate;
        *f = GetF64(v.data()) / 86400000;
        return;
      }
      break;
    case 4:
      if (has(2)) {
        *kind = Kind::kBool;
        *i = GetU16(v.data()) != 0;
        return;
      }
      break;
    // Cut at the first zero byte, so a terminator sent with the constant does not take part in the
    // comparison.
    case 1: {
      std::size_t n = 0;
      while (n < v.size() && v[n] != 0) ++n;
      *kind = Kind::kText;
      text->assign(reinterpret_cast<const char*>(v.data()), n);
      return;
    }
    default:
      break;
  }
  *kind = Kind::kBytes;
  text->assign(reinterpret_cast<const char*>(v.data()), v.size());
}

template <typename T>
int Sign(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Brings whole numbers and booleans to the real type used when the two sides differ in kind.
long double AsReal(Kind kind, std::int64_t i, long double f) {
  return kind == Kind::kInt || kind == Kind::kBool ? i : f;
}

}  // namespace

// The record must include the null bits behind its data, since field nodes read them there.
bool ServerFilter::Matches(const std::uint8_t* record) const {
  if (nodes_.empty()) return true;
  return Eval(0, nullptr, record);
}

// Returns a truth value for logic and comparisons. For a field or a constant, true just says that
// the operand has been filled.
bool ServerFilter::Eval(int index, Operand* operand, const std::uint8_t* record) const {
  const Node& node = nodes_[static_cast<std::size_t>(index)];
  if (operand != nullptr) *operand = Operand();
  switch (node.node_class) {
    case 1: {
      Operand x;
      // Ops 1 and 2 test the operand for null and not null. Op 9 is negation: it holds exactly
      // when the operand evaluates to false.
      if (Eval(node.a, &x, record)) {
        if (node.op == 1) return x.null;
        if (node.op == 2) return !x.null;
        return false;
      }
      return node.op == 9;
    }
    case 2:
    case 3: {
      // And and or pass no operand down, as they need truth values alone, and skip the right side
      // once the left one decides.
      if (node.node_class == 2 && node.op == 10)
        return Eval(node.a, nullptr, record) && Eval(node.b, nullptr, record);
      if (node.node_class == 2 && node.op == 11)
        return Eval(node.a, nullptr, record) || Eval(node.b, nullptr, record);
      Operand x, y;
      if (!Eval(node.a, &x, record) || !Eval(node.b, &y, record)) return false;
      const bool no_case = node.node_class == 3 && node.no_case;
      const int partial = node.node_class == 3 ? node.partial : 0;
      int c;
      // Null equals null and sorts before every value, so a null field compared with 5 counts as
      // less.
      if (x.null) {
        c = y.null ? 0 : -1;
      } else if (y.null) {
        c = 1;
      } else if (x.kind == Kind::kInt && (y.kind == Kind::kInt || y.kind == Kind::kBool)) {
        // Whole numbers are compared as 64-bit integers, without a detour through floating point.
        c = Sign(x.i, y.i);
      } else if (x.kind == Kind::kInt || x.kind == Kind::kFloat || x.kind == Kind::kDate ||
                 x.kind == Kind::kBool) {
        // Otherwise the left side's kind chooses a numeric comparison: integer 3 against 3.5 gives
        // -1.
        c = Sign(AsReal(x.kind, x.i, x.f), AsReal(y.kind, y.i, y.f));
      } else if (x.kind == Kind::kText) {
        if (no_case) {
          c = partial > 0 ? ComparePCharTextN(x.text.c_str(), y.text.c_str(), partial)
                          : ComparePCharText(x.text.c_str(), y.text.c_str());
        } else {
          const int nx = static_cast<int>(x.text.size()), ny = static_cast<int>(y.text.size());
          // A partial length caps both sides. With partial 3, Smith and Smi are both compared as
          // Smi and come out equal.
          const int lx = partial > 0 && partial < nx ? partial : nx;
          const int ly = partial > 0 && partial < ny ? partial : ny;
          // CompareStringA answers 1, 2 or 3 for less, equal or greater, so taking off 2 gives -1,
          // 0 or 1.
          c = CompareStringA(LOCALE_USER_DEFAULT, 0, x.text.data(), lx, y.text.data(), ly) - 2;
        }
        c = Sign(c, 0);
      } else {
        // Bytes are compared over the shorter length, so a value equals a longer one that begins
        // with it.
        const std::size_t n = x.text.size() < y.text.size() ? x.text.size() : y.text.size();
        c = Sign(std::memcmp(x.text.data(), y.text.data(), n), 0);
      }
      switch (node.op) {
        case 3:
          return c == 0;
        case 4:
          return c != 0;
        case 5:
          return c > 0;
        case 6:
          return c < 0;
        case 7:
          return c >= 0;
        case 8:
          return c <= 0;
        // An unknown operator matches no record.
        default:
          return false;
      }
    }
    case 4: {
      if (operand != nullptr) {
        const FieldInfo& f = fields_[static_cast<std::size_t>(node.field)];
        // One bit per field, lowest bit first: field 10 has bit 2 of the second byte behind the
        // data.
        operand->null = (record[f.data_length + f.field_no / 8] >> (f.field_no % 8)) & 1;
        FieldOperand(f.type, record + f.offset, f.length, &operand->kind, &operand->i, &operand->f,
                     &operand->text);
      }
      return true;
    }
    case 5:
      if (operand != nullptr)
        ConstantOperand(node.type, node.value, &operand->kind, &operand->i, &operand->f, &operand->text);
      return true;
    case 7:
      return node.truth;
    default:
      return false;
  }
}

}  // namespace jzserver
