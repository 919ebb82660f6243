#pragma once
// The class library's database unit: its database error, base of the engine's dataset errors, and
// the types of its dataset framework.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "classlib/sysutils.h"

class TComponent;

class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
};

// Raises EDatabaseError with the text; with a named component the text is prefixed by
// "<name>: ", so the user sees which dataset or field refused.
[[noreturn]] void DatabaseError(const std::string& message, const TComponent* component = nullptr);
// The same with a Format of the text and arguments.
[[noreturn]] void DatabaseErrorFmt(std::string_view format, const TVarRecs& args,
                                   const TComponent* component = nullptr);

// A small set of the members of an enumeration whose values run from 0 below 32.
template <typename E>
class TSet {
 public:
  constexpr TSet() = default;
  constexpr TSet(std::initializer_list<E> members) {
    for (E m : members) Include(m);
  }
  constexpr bool Has(E m) const { return (bits_ & Bit(m)) != 0; }
  constexpr void Include(E m) { bits_ |= Bit(m); }
  constexpr void Exclude(E m) { bits_ &= ~Bit(m); }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr bool operator==(const TSet&) const = default;

 private:
  static constexpr std::uint32_t Bit(E m) { return 1u << static_cast<unsigned>(m); }
  std::uint32_t bits_ = 0;
};

enum class TFieldType {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftFmtMemo,
  ftParadoxOle,
  ftDBaseOle,
  ftTypedBinary,
  ftFixedChar,
  ftWideString,
  ftGuid,
};
using enum TFieldType;

// The BLOB kinds: content only through a BLOB stream.
bool IsBlobFieldType(TFieldType type);

// Logical field types of the client form of a field, and of the constants of filter expression
// blocks; with the logical subtypes that refine them.
namespace logical {
constexpr int kText = 1;  // zero-terminated text
constexpr int kDate = 2;  // int32 days, 1 January of year 1 = day 1
constexpr int kBlob = 3;
constexpr int kBoolean = 4;  // 16-bit, non-zero = True
constexpr int kInt16 = 5;
constexpr int kInt32 = 6;
constexpr int kFloat = 7;  // double
constexpr int kBytes = 9;
constexpr int kTime = 10;      // int32 milliseconds of the day
constexpr int kDateTime = 11;  // double milliseconds on the year-1 scale
constexpr int kUInt16 = 12;
constexpr int kUInt32 = 13;
constexpr int kFloat80 = 14;  // 10-byte extended

constexpr int kSubMoney = 21;
constexpr int kSubMemo = 22;
constexpr int kSubBinary = 23;
constexpr int kSubFmtMemo = 24;
constexpr int kSubOle = 25;
constexpr int kSubGraphic = 26;
constexpr int kSubOle2 = 27;
constexpr int kSubTypedBinary = 28;
constexpr int kSubAutoInc = 29;
}  // namespace logical

// The logical type of a field type, as filter constants are typed; 0 for a type without one.
int FieldTypeToLogical(TFieldType type);

// The class library's day count of 1899-12-30 (day 0 of TDateTime) on the scale where 1 January
// of year 1 is day 1, and the milliseconds of a day.
constexpr int kDateDelta = 693594;
constexpr double kMSecsPerDay = 86400000.0;

enum class TFilterOption { foCaseInsensitive, foNoPartialCompare };
using enum TFilterOption;
using TFilterOptions = TSet<TFilterOption>;
