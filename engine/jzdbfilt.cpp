#include "engine/jzdbfilt.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "classlib/db.h"
#include "classlib/filterexpr.h"
#include "engine/jzdbcnv.h"
#include "engine/jzllbase.h"
#include "engine/jzlldict.h"
#include "engine/jzstdate.h"
#include "platform/bytes.h"
#include "platform/codepage.h"

using namespace filterblock;

namespace {

// The value of one operand while a node is evaluated.
struct Operand {
  int type = 0;  // a logical type for a constant, an engine field type for a field
  int size = 0;
  const std::uint8_t* value = nullptr;  // size bytes inside the block or the record
  bool null = false;
  bool constant = false;
};

enum class Kind { kInt, kFloat, kDays, kBoolean, kText, kBytes };

Kind KindOf(const Operand& o) {
  if (o.constant) {
    switch (o.type) {
      case logical::kInt16:
      case logical::kInt32:
      case logical::kUInt16:
      case logical::kUInt32:
        return Kind::kInt;
      case logical::kFloat:
      case logical::kFloat80:
        return Kind::kFloat;
      case logical::kDate:
      case logical::kTime:
      case logical::kDateTime:
        return Kind::kDays;
      case logical::kBoolean:
        return Kind::kBoolean;
      case logical::kText:
        return Kind::kText;
      default:
        return Kind::kBytes;
    }
  }
  switch (o.type) {
    case kFieldUInt8:
    case kFieldUInt16:
    case kFieldUInt32:
    case kFieldInt8:
    case kFieldInt16:
    case kFieldInt32:
    case kFieldAutoInc:
    case kFieldComp:
      return Kind::kInt;
    case kFieldSingle:
    case kFieldDouble:
    case kFieldExtended:
    case kFieldCurrency:
      return Kind::kFloat;
    case kFieldDate:
    case kFieldTime:
    case kFieldDateTime:
      return Kind::kDays;
    case kFieldBoolean:
      return Kind::kBoolean;
    case kFieldChar:
    case kFieldWideChar:
    case kFieldShortString:
    case kFieldShortStringLocale:
    case kFieldZString:
    case kFieldZStringLocale:
    case kFieldWideZString:
      return Kind::kText;
    default:
      return Kind::kBytes;
  }
}

bool IsNumeric(Kind k) {
  return k == Kind::kInt || k == Kind::kFloat || k == Kind::kDays || k == Kind::kBoolean;
}

// A field's number as the engine's one numeric view of stored values reads it; nullopt for a
// value too short for its type or a type that holds no number.
std::optional<StoredNumber> FieldNumber(const Operand& o) {
  return ReadStoredNumber(o.type, o.size, o.value);
}

// Each reader gives nullopt when the value is too short for its type or holds no value of it.
// Constants are in the block's logical types; fields in their stored forms.
std::optional<std::int64_t> AsInt64(const Operand& o) {
  const auto need = [&](int n) { return o.size >= n; };
  const std::uint8_t* v = o.value;
  if (o.constant) {
    switch (o.type) {
      case logical::kInt16:
        return need(2) ? std::optional<std::int64_t>(jzbytes::GetI16(v)) : std::nullopt;
      case logical::kInt32:
        return need(4) ? std::optional<std::int64_t>(jzbytes::GetI32(v)) : std::nullopt;
      case logical::kUInt16:
        return need(2) ? std::optional<std::int64_t>(jzbytes::GetU16(v)) : std::nullopt;
      case logical::kUInt32:
        return need(4) ? std::optional<std::int64_t>(jzbytes::GetU32(v)) : std::nullopt;
    }
    return std::nullopt;
  }
  if (KindOf(o) != Kind::kInt) return std::nullopt;
  const std::optional<StoredNumber> n = FieldNumber(o);
  return n ? std::optional<std::int64_t>(n->integer) : std::nullopt;
}

// Days on the scale of the block's date constants (1 January of year 1 = day 1); a time of day
// as its fraction.
std::optional<double> AsDays(const Operand& o) {
  const std::uint8_t* v = o.value;
  if (o.constant) {
    switch (o.type) {
      case logical::kDate:
        if (o.size >= 4) return jzbytes::GetI32(v);
        break;
      case logical::kTime:
        if (o.size >= 4) return jzbytes::GetI32(v) / kMSecsPerDay;
        break;
      case logical::kDateTime:
        if (o.size >= 8) return jzbytes::GetF64(v) / kMSecsPerDay;
        break;
    }
    return std::nullopt;
  }
  if (KindOf(o) != Kind::kDays) return std::nullopt;
  const std::optional<StoredNumber> n = FieldNumber(o);
  if (!n) return std::nullopt;
  try {
    // A date's day number and a time's seconds are 32-bit stored values, so the casts are exact.
    switch (o.type) {
      case kFieldDate:
        return DayNumberToDateTime(static_cast<DayNumber>(n->integer)) + kDateDelta;
      case kFieldTime:
        return SecondsToDateTime(static_cast<SecondsOfDay>(n->integer));
      case kFieldDateTime:
        return n->AsDouble();
    }
  } catch (const EConvertError&) {
    // A day number or time that gives no date: a corrupt record, which no constant matches.
  }
  return std::nullopt;
}

std::optional<bool> AsBoolean(const Operand& o) {
  if (o.constant) {
    if (o.type == logical::kBoolean && o.size >= 2) return jzbytes::GetU16(o.value) != 0;
    return std::nullopt;
  }
  if (o.type != kFieldBoolean) return std::nullopt;
  const std::optional<StoredNumber> n = FieldNumber(o);
  return n ? std::optional<bool>(n->integer != 0) : std::nullopt;
}

std::optional<double> AsExtended(const Operand& o) {
  const Kind kind = KindOf(o);
  if (kind == Kind::kDays) return AsDays(o);
  if (!o.constant) {
    if (!IsNumeric(kind)) return std::nullopt;
    const std::optional<StoredNumber> n = FieldNumber(o);
    return n ? std::optional<double>(n->AsDouble()) : std::nullopt;
  }
  switch (kind) {
    case Kind::kInt: {
      auto v = AsInt64(o);
      return v ? std::optional<double>(static_cast<double>(*v)) : std::nullopt;
    }
    case Kind::kBoolean: {
      auto v = AsBoolean(o);
      return v ? std::optional<double>(*v ? 1.0 : 0.0) : std::nullopt;
    }
    default:
      break;
  }
  if (o.type == logical::kFloat && o.size >= 8) return jzbytes::GetF64(o.value);
  if (o.type == logical::kFloat80 && o.size >= 10) return jzbytes::GetF80(o.value);
  return std::nullopt;
}

// Bytes up to the first zero, never past n.
std::string ZeroTerminated(const std::uint8_t* p, int n) {
  const void* zero = std::memchr(p, 0, static_cast<std::size_t>(n));
  const std::size_t len = zero != nullptr
                              ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - p)
                              : static_cast<std::size_t>(n);
  return std::string(reinterpret_cast<const char*>(p), len);
}

// UTF-16 units of a wide field as ANSI text. A unit the code page lacks becomes SUB (0x1A), a
// control character no text typed by a user holds, so it matches nothing.
std::string WideToAnsi(const std::uint8_t* p, int units) {
  std::string out;
  for (int i = 0; i < units; ++i) {
    const char16_t unit = static_cast<char16_t>(jzbytes::GetU16(p + 2 * i));
    if (unit == 0) break;
    auto ansi = Utf16ToCodePage(std::u16string_view(&unit, 1), CP_ACP);
    out += ansi && ansi->size() == 1 ? *ansi : std::string(1, '\x1A');
  }
  return out;
}

std::optional<std::string> AsText(const Operand& o) {
  const std::uint8_t* v = o.value;
  if (o.constant) {
    if (o.type == logical::kText) return ZeroTerminated(v, o.size);
    return std::nullopt;
  }
  switch (o.type) {
    case kFieldChar:
      return o.size >= 1 ? ZeroTerminated(v, 1) : std::string();
    case kFieldShortString:
    case kFieldShortStringLocale: {
      if (o.size < 1) return std::string();
      const int len = std::min<int>(v[0], o.size - 1);
      return std::string(reinterpret_cast<const char*>(v + 1), static_cast<std::size_t>(len));
    }
    case kFieldZString:
    case kFieldZStringLocale:
      return ZeroTerminated(v, o.size);
    case kFieldWideChar:
    case kFieldWideZString:
      return WideToAnsi(v, o.size / 2);
  }
  return std::nullopt;
}

template <typename T>
int Sign(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int CompareText(const std::string& a, const std::string& b, int partial, bool case_insensitive) {
  if (case_insensitive) {
    return partial > 0 ? ComparePCharTextN(a.c_str(), b.c_str(), partial)
                       : ComparePCharText(a.c_str(), b.c_str());
  }
  // Case-sensitive, by the locale's rules too: "B" above "a", "Čáp" below "D".
  std::string_view x = a, y = b;
  if (partial > 0) {
    x = x.substr(0, static_cast<std::size_t>(partial));
    y = y.substr(0, static_cast<std::size_t>(partial));
  }
  return CompareAnsiText(x, y, false);
}

class Evaluator {
 public:
  // strict: every node the root reaches is visited whatever the values (no short cuts), and a
  // field that the dictionary lacks is a fault.
  Evaluator(std::span<std::uint8_t> block, const TjzDataDictionary& dictionary,
            std::span<const std::uint8_t> record, bool strict = false)
      : strict_(strict),
        block_(block),
        total_(jzbytes::GetU16(block.data() + kOffTotalLength)),
        dictionary_(dictionary),
        record_(record) {}

  // The verdict on the root node; invalid_ reports a fault met on the way.
  TjzFilterVerdict Run() {
    const bool result = Node(0, nullptr, 0);  // the root is at offset 0 of the node area
    if (invalid_) return TjzFilterVerdict::kInvalid;
    return result ? TjzFilterVerdict::kAccepted : TjzFilterVerdict::kRejected;
  }

 private:
  // The address of a node or literal: area start plus offset, in 16 bits.
  int NodeAddress(int offset) const {
    return static_cast<std::uint16_t>(jzbytes::GetU16(block_.data() + kOffNodeStart) + offset);
  }
  int LiteralAddress(int offset) const {
    return static_cast<std::uint16_t>(jzbytes::GetU16(block_.data() + kOffLiteralStart) + offset);
  }
  // True when [at, at + n) lies inside the block; otherwise marks the evaluation invalid.
  bool Inside(int at, int n) {
    if (at < 0 || n < 0 || at + n > total_) {
      invalid_ = true;
      return false;
    }
    return true;
  }
  int Word(int at) const { return jzbytes::GetU16(block_.data() + at); }

  // Node at node-area offset; depth counts the nodes above it.
  bool Node(int offset, Operand* operand, int depth) {
    if (invalid_) return false;
    if (depth >= kMaxFilterDepth || ++visits_ > kMaxFilterVisits) {
      invalid_ = true;
      return false;
    }
    if (operand != nullptr) *operand = Operand{};
    const int at = NodeAddress(offset);
    if (!Inside(at, kNodeOperands)) return false;
    const std::int32_t node_class = jzbytes::GetI32(block_.data() + at);
    const std::int32_t op = jzbytes::GetI32(block_.data() + at + 4);
    const int operands = at + kNodeOperands;
    switch (node_class) {
      case kUnary: {
        if (!Inside(operands, 2)) return false;
        Operand value;
        if (Node(Word(operands), &value, depth + 1)) {
          if (op == kIsBlank) return value.null;
          if (op == kNotBlank) return !value.null;
          return false;
        }
        return op == kNot && !invalid_;
      }
      case kBinary: {
        if (!Inside(operands, 4)) return false;
        const int first = Word(operands), second = Word(operands + 2);
        if (strict_ && (op == kAnd || op == kOr)) {
          const bool a = Node(first, nullptr, depth + 1);
          const bool b = Node(second, nullptr, depth + 1);
          return op == kAnd ? a && b : a || b;
        }
        if (op == kAnd) return Node(first, nullptr, depth + 1) && Node(second, nullptr, depth + 1);
        if (op == kOr) return Node(first, nullptr, depth + 1) || Node(second, nullptr, depth + 1);
        return Compare(op, first, second, 0, false, depth);
      }
      case kCompare: {
        if (!Inside(operands, 8)) return false;
        return Compare(op, Word(operands + 4), Word(operands + 6), Word(operands + 2), Word(operands) != 0,
                       depth);
      }
      case kField:
        if (!Inside(operands, 4)) return false;
        return FieldValue(operands, operand);
      case kConstant: {
        if (!Inside(operands, 6)) return false;
        const int size = Word(operands + 2);
        const int literal = LiteralAddress(Word(operands + 4));
        if (!Inside(literal, size)) return false;
        if (operand != nullptr) {
          operand->type = Word(operands);
          operand->size = size;
          operand->value = block_.data() + literal;
          operand->constant = true;
        }
        return true;
      }
      case kContinue:
        if (!Inside(operands, 2)) return false;
        return Word(operands) != 0;
      default:
        invalid_ = invalid_ || strict_;  // a node of no known class
        return false;
    }
  }

  bool Compare(std::int32_t op, int first_node, int second_node, int partial, bool case_insensitive,
               int depth) {
    Operand first, second;
    const bool has_first = Node(first_node, &first, depth + 1);
    if (!has_first && !strict_) return false;
    if (!Node(second_node, &second, depth + 1) || !has_first) return false;
    // An operand node that is no field or constant (a subexpression) leaves no value to compare.
    if (first.value == nullptr || second.value == nullptr) return false;
    std::optional<int> c = CompareOperands(first, second, partial, case_insensitive);
    if (!c) return false;
    switch (op) {
      case kEqual:
        return *c == 0;
      case kNotEqual:
        return *c != 0;
      case kGreater:
        return *c > 0;
      case kLess:
        return *c < 0;
      case kGreaterEqual:
        return *c >= 0;
      case kLessEqual:
        return *c <= 0;
      default:
        return false;
    }
  }

  static std::optional<int> CompareOperands(const Operand& a, const Operand& b, int partial,
                                            bool case_insensitive) {
    if (a.null) return b.null ? 0 : -1;
    if (b.null) return 1;
    Kind ka = KindOf(a), kb = KindOf(b);
    Kind kind = ka;
    if (ka != kb) kind = IsNumeric(ka) && IsNumeric(kb) ? Kind::kFloat : Kind::kBytes;
    switch (kind) {
      case Kind::kInt: {
        auto x = AsInt64(a), y = AsInt64(b);
        if (!x || !y) return std::nullopt;
        return Sign(*x, *y);
      }
      case Kind::kFloat: {
        auto x = AsExtended(a), y = AsExtended(b);
        if (!x || !y) return std::nullopt;
        return Sign(*x, *y);
      }
      case Kind::kDays: {
        auto x = AsDays(a), y = AsDays(b);
        if (!x || !y) return std::nullopt;
        return Sign(*x, *y);
      }
      case Kind::kBoolean: {
        auto x = AsBoolean(a), y = AsBoolean(b);
        if (!x || !y) return std::nullopt;
        return Sign(*x, *y);
      }
      case Kind::kText: {
        auto x = AsText(a), y = AsText(b);
        if (!x || !y) return std::nullopt;
        return CompareText(*x, *y, partial, case_insensitive);
      }
      case Kind::kBytes:
        return CompareBytes(a.value, b.value, std::min(a.size, b.size));
    }
    return std::nullopt;
  }

  // Field node at its operands: the field number and the literal offset of its name.
  bool FieldValue(int operands, Operand* operand) {
    const int name_at = LiteralAddress(Word(operands + 2));
    if (!Inside(name_at, 1)) return false;
    const void* zero = std::memchr(block_.data() + name_at, 0, static_cast<std::size_t>(total_ - name_at));
    if (zero == nullptr) {
      invalid_ = true;
      return false;
    }
    const char* name = reinterpret_cast<const char*>(block_.data() + name_at);
    int number = Word(operands);
    if (number < 1 || number > dictionary_.FieldCount() ||
        ComparePCharText(name, dictionary_.GetField(number - 1).Name.Str().c_str()) != 0) {
      const int found = dictionary_.FindField(name);
      if (found < 0) {
        invalid_ = invalid_ || strict_;
        return false;  // no such field: nothing to compare
      }
      number = found + 1;
      jzbytes::PutU16(block_.data() + operands, static_cast<std::uint16_t>(number));
    }
    const FieldDescriptor& field = dictionary_.GetField(number - 1);
    if (field.Offset < 0 || field.Length < 0 ||
        static_cast<std::size_t>(field.Offset) + static_cast<std::size_t>(field.Length) > record_.size()) {
      invalid_ = true;
      return false;
    }
    if (operand != nullptr) {
      operand->type = field.FieldType;
      operand->size = field.Length;
      operand->value = record_.data() + field.Offset;
      operand->null = dictionary_.IsRecordFieldNull(number - 1, record_.data());
    }
    return true;
  }

  bool strict_;
  std::span<std::uint8_t> block_;
  int total_;
  const TjzDataDictionary& dictionary_;
  std::span<const std::uint8_t> record_;
  int visits_ = 0;
  bool invalid_ = false;
};

}  // namespace

bool IsValidFilterBlockHeader(std::span<const std::uint8_t> block) {
  if (block.size() < static_cast<std::size_t>(kHeaderSize)) return false;
  const int total = jzbytes::GetU16(block.data() + kOffTotalLength);
  if (jzbytes::GetU16(block.data() + kOffVersion) != kVersion || total < kHeaderSize ||
      static_cast<std::size_t>(total) > block.size())
    return false;
  return jzbytes::GetU16(block.data() + kOffNodeStart) <= total &&
         jzbytes::GetU16(block.data() + kOffLiteralStart) <= total;
}

bool IsEmptyFilterBlock(std::span<const std::uint8_t> block) {
  return IsValidFilterBlockHeader(block) && jzbytes::GetU16(block.data() + kOffNodeCount) == 0;
}

TjzFilterVerdict EvaluateFilterBlock(std::span<std::uint8_t> block, const TjzDataDictionary& dictionary,
                                     std::span<const std::uint8_t> record) {
  if (!IsValidFilterBlockHeader(block)) return TjzFilterVerdict::kInvalid;
  if (record.size() < static_cast<std::size_t>(dictionary.PhysicalRecordLength()))
    return TjzFilterVerdict::kInvalid;
  if (IsEmptyFilterBlock(block)) return TjzFilterVerdict::kAccepted;
  try {
    return Evaluator(block, dictionary, record).Run();
  } catch (const std::exception&) {
    // Nothing in the walk raises on any block; a dictionary look-up that did would be our fault,
    // and it must still not escape into the caller's loop.
    return TjzFilterVerdict::kInvalid;
  }
}

bool IsSoundFilterBlock(std::span<std::uint8_t> block, const TjzDataDictionary& dictionary) {
  if (!IsValidFilterBlockHeader(block)) return false;
  if (IsEmptyFilterBlock(block)) return true;
  try {
    // Reaching the nodes does not depend on the values, so a record of zeros will do.
    const std::vector<std::uint8_t> record(
        static_cast<std::size_t>(std::max(0, dictionary.PhysicalRecordLength())));
    // The numbers are corrected on a copy, which must then need no more correction: a field
    // number written over bytes the block reads as something else (its own name, another node)
    // would make the block that passed fail the next evaluation.
    std::vector<std::uint8_t> corrected(block.begin(), block.end());
    if (Evaluator(corrected, dictionary, record, true).Run() == TjzFilterVerdict::kInvalid) return false;
    const std::vector<std::uint8_t> once = corrected;
    if (Evaluator(corrected, dictionary, record, true).Run() == TjzFilterVerdict::kInvalid ||
        corrected != once)
      return false;
    std::copy(corrected.begin(), corrected.end(), block.begin());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
