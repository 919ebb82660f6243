#pragma once
// The class library's variants: a value of one of a few kinds, as field values, key values and
// parameter values travel between datasets and their users.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "classlib/sysutils.h"

// A conversion of a variant into a kind it does not hold a value of (Null into a number, a text
// that is no number).
class EVariantError : public Exception {
 public:
  using Exception::Exception;
};

enum class TVarType {
  varEmpty,
  varNull,
  varInteger,
  varInt64,
  varDouble,
  varBoolean,
  varString,
  varDate,
  varArray
};

// Strings are UTF-8. Dates are TDateTime. Arrays hold variants.
class Variant {
 public:
  struct NullTag {};
  struct DateTag {};

  Variant() = default;
  Variant(NullTag) : kind_(TVarType::varNull) {}                                 // NOLINT
  Variant(int v) : kind_(TVarType::varInteger), int_(v) {}                       // NOLINT
  Variant(std::int64_t v) : kind_(TVarType::varInt64), int_(v) {}                // NOLINT
  Variant(double v) : kind_(TVarType::varDouble), float_(v) {}                   // NOLINT
  Variant(bool v) : kind_(TVarType::varBoolean), int_(v ? 1 : 0) {}              // NOLINT
  Variant(const char* v) : kind_(TVarType::varString), string_(v) {}             // NOLINT
  Variant(std::string v) : kind_(TVarType::varString), string_(std::move(v)) {}  // NOLINT
  Variant(DateTag, TDateTime v) : kind_(TVarType::varDate), float_(v) {}
  explicit Variant(std::vector<Variant> items) : kind_(TVarType::varArray), items_(std::move(items)) {}

  static Variant Null() { return Variant(NullTag{}); }
  static Variant Date(TDateTime v) { return Variant(DateTag{}, v); }

  TVarType VarType() const { return kind_; }
  bool IsEmpty() const { return kind_ == TVarType::varEmpty; }
  bool IsNull() const { return kind_ == TVarType::varNull; }
  bool IsArray() const { return kind_ == TVarType::varArray; }

  // Conversions; each raises EVariantError when the value has no form of the kind (Empty and
  // Null have none except as text, where they read as ""; a text converts when it is one).
  std::int32_t AsInteger() const;
  std::int64_t AsInt64() const;
  double AsDouble() const;
  bool AsBoolean() const;
  std::string AsString() const;
  TDateTime AsDateTime() const;

  // Array access; raises EVariantError for a variant that is no array or an index outside it.
  int ArrayHighBound() const;
  const Variant& operator[](int index) const;

  // Same kind family and value: numbers compare by value, texts exactly; Null equals only Null.
  bool operator==(const Variant& other) const;

 private:
  [[noreturn]] void CannotConvert(const char* to) const;

  TVarType kind_ = TVarType::varEmpty;
  std::int64_t int_ = 0;  // Integer, Int64; Boolean as 0 or 1
  double float_ = 0;      // Double, Date
  std::string string_;
  std::vector<Variant> items_;
};

bool VarIsNull(const Variant& v);
bool VarIsEmpty(const Variant& v);
// Null or Empty.
bool VarIsClear(const Variant& v);
Variant VarArrayOf(std::initializer_list<Variant> items);
Variant VarArrayOf(std::vector<Variant> items);
