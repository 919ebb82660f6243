/*
 * Reads a tagged value as the kind a caller asks for, or raises EVariantError naming the held and
 * the wanted kind. A conversion switches on the kind tag and takes its answer from the storage
 * field that kind uses. The narrower conversions lean on the wider ones: AsInteger on AsInt64,
 * AsDateTime and numeric equality on AsDouble, so a change there reaches them as well.
 */
#include "classlib/variants.h"

#include <cmath>
#include <limits>

namespace {

const char* KindName(TVarType t) {
  switch (t) {
    case TVarType::varEmpty:
      return "Empty";
    case TVarType::varNull:
      return "Null";
    case TVarType::varInteger:
      return "Integer";
    case TVarType::varInt64:
      return "Int64";
    case TVarType::varDouble:
      return "Double";
    case TVarType::varBoolean:
      return "Boolean";
    case TVarType::varString:
      return "String";
    case TVarType::varDate:
      return "Date";
    case TVarType::varArray:
      return "Array";
  }
  return "?";
}

}  // namespace

void Variant::CannotConvert(const char* to) const {
  throw EVariantError(Format("Could not convert variant of type (%s) into type (%s)", {KindName(kind_), to}));
}

std::int64_t Variant::AsInt64() const {
  switch (kind_) {
    case TVarType::varInteger:
    case TVarType::varInt64:
      return int_;
    case TVarType::varBoolean:
      // True is stored as 1 but reads as -1, here and in AsDouble.
      return (int_ != 0) ? -1 : 0;
    case TVarType::varDouble:
    case TVarType::varDate: {
      const double d = std::nearbyint(float_);
      // Both bounds are exact doubles; 2^63 itself no longer fits. The negated test also refuses
      // NaN, which fails both comparisons.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) CannotConvert("Int64");
      return static_cast<std::int64_t>(d);
    }
    case TVarType::varString: {
      double d = 0;
      if (!TryTextToDouble(string_, d)) CannotConvert("Int64");
      // Text takes the double path, so one that reads as 2.6 gives 3.
      return Variant(d).AsInt64();
    }
    default:
      CannotConvert("Int64");
  }
}

std::int32_t Variant::AsInteger() const {
  const std::int64_t v = AsInt64();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    CannotConvert("Integer");
  return static_cast<std::int32_t>(v);
}

double Variant::AsDouble() const {
  switch (kind_) {
    case TVarType::varInteger:
    case TVarType::varInt64:
      return static_cast<double>(int_);
    case TVarType::varBoolean:
      return (int_ != 0) ? -1.0 : 0.0;
    case TVarType::varDouble:
    case TVarType::varDate:
      return float_;
    case TVarType::varString: {
      double d = 0;
      if (!TryTextToDouble(string_, d)) CannotConvert("Double");
      return d;
    }
    default:
      CannotConvert("Double");
  }
}

bool Variant::AsBoolean() const {
  switch (kind_) {
    case TVarType::varBoolean:
      return (int_ != 0);
    case TVarType::varInteger:
    case TVarType::varInt64:
      return int_ != 0;
    case TVarType::varDouble:
      return float_ != 0;
    case TVarType::varString: {
      const std::string u = UpperCase(Trim(string_));
      if (u == "TRUE") return true;
      if (u == "FALSE") return false;
      double d = 0;
      if (!TryTextToDouble(u, d)) CannotConvert("Boolean");
      return d != 0;
    }
    // Date ends here too, although it shares its storage field with Double.
    default:
      CannotConvert("Boolean");
  }
}

std::string Variant::AsString() const {
  switch (kind_) {
    case TVarType::varEmpty:
    case TVarType::varNull:
      return std::string();
    case TVarType::varInteger:
    case TVarType::varInt64:
      return IntToStr(int_);
    case TVarType::varBoolean:
      return (int_ != 0) ? "True" : "False";
    case TVarType::varDouble:
      return DoubleText(float_);
    case TVarType::varDate: {
      int y = 0, m = 0, d = 0, h = 0, n = 0, s = 0, ms = 0;
      const TDateTime v = float_;
      // The decoding error is turned into EVariantError, so callers meet one exception type.
      try {
        DecodeDate(v, y, m, d);
        DecodeTime(v, h, n, s, ms);
      } catch (const EConvertError&) {
        CannotConvert("String");
      }
      std::string text = Format("%.2d.%.2d.%.4d", {d, m, y});
      // Midnight shows the date alone, and milliseconds are dropped: 5 March 2024 is "05.03.2024",
      // half past nine that day "05.03.2024 09:30:00".
      if (h != 0 || n != 0 || s != 0) text += Format(" %.2d:%.2d:%.2d", {h, n, s});
      return text;
    }
    case TVarType::varString:
      return string_;
    case TVarType::varArray:
      CannotConvert("String");
  }
  return std::string();
}

TDateTime Variant::AsDateTime() const {
  // Text is refused even when it is a number AsDouble would accept.
  if (kind_ == TVarType::varString) CannotConvert("Date");
  return AsDouble();
}

int Variant::ArrayHighBound() const {
  if (kind_ != TVarType::varArray) CannotConvert("Array");
  // An empty array gives -1, so a loop from 0 up to and including the bound does not run.
  return static_cast<int>(items_.size()) - 1;
}

const Variant& Variant::operator[](int index) const {
  if (kind_ != TVarType::varArray) CannotConvert("Array");
  const auto& items = items_;
  if (index < 0 || index >= static_cast<int>(items.size()))
    throw EVariantError("Variant array index out of bounds");
  return items[static_cast<std::size_t>(index)];
}

bool Variant::operator==(const Variant& other) const {
  if (IsEmpty() || IsNull() || other.IsEmpty() || other.IsNull()) return kind_ == other.kind_;
  // Text never equals a number: "5" and 5 differ.
  if (kind_ == TVarType::varString || other.kind_ == TVarType::varString) {
    if (kind_ != other.kind_) return false;
    return string_ == other.string_;
  }
  if (IsArray() || other.IsArray()) {
    // The vectors compare element by element through this same operator, so nested arrays work.
    return IsArray() && other.IsArray() && items_ == other.items_;
  }
  // Integer 2 equals Double 2.0, and Boolean true equals -1, not 1, because of how AsDouble reads
  // it.
  return AsDouble() == other.AsDouble();
}

bool VarIsNull(const Variant& v) {
  return v.IsNull();
}
bool VarIsEmpty(const Variant& v) {
  return v.IsEmpty();
}
bool VarIsClear(const Variant& v) {
  return v.IsNull() || v.IsEmpty();
}
Variant VarArrayOf(std::initializer_list<Variant> items) {
  return Variant(std::vector<Variant>(items));
}
Variant VarArrayOf(std::vector<Variant> items) {
  return Variant(std::move(items));
}
