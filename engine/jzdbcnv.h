#pragma once
// Field and descriptor conversion: engine field types to the class library's field types and back,
// single values between the engine's stored forms and the class library's field buffers, and
// index descriptors to index definitions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "classlib/db.h"
#include "engine/jzlldict.h"

class TFieldDefs;

// A field in one of two forms. The engine form describes it as the engine stores it (type = the
// engine field type, units 1 and 2 = Units and Decimals, offset and length in the engine record);
// the client form in logical types (type, subtype, units 1 = the logical size for texts and bytes,
// offset = the sum of the client lengths before it, length = the logical size).
struct FieldDesc {
  std::uint16_t FieldNum = 0;  // dictionary index + 1
  std::string Name;            // ANSI code page, at most 31 characters
  std::uint16_t Type = 0;
  std::uint16_t SubType = 0;
  std::uint16_t Units1 = 0;
  std::uint16_t Units2 = 0;
  std::uint16_t Offset = 0;
  std::uint16_t Length = 0;
  std::int32_t CheckKind = 0;  // engine form: 1 when required or validated
};

// The engine form of a dictionary field.
FieldDesc MakeFieldDesc(const FieldDescriptor& field);
// The client form of an engine-form descriptor. Raises as MapFieldTypeToBDE.
FieldDesc MakeClientFieldDesc(const FieldDesc& engine);

struct LogicalType {
  int Type = 0;
  int Size = 0;
  int SubType = 0;
};
// The logical type of an engine field type and storage length. Raises EjzClientException 1008
// ("Invalid Parameter") for a type without one.
LogicalType MapFieldTypeToBDE(int engine_type, int engine_length);
// The class library's field type of a logical type, with the two corrections of the dataset
// (logical 6 with subtype 29 is an auto-increment field, 7 with 21 a currency field); ftUnknown
// for none.
TFieldType FieldTypeOfLogical(const LogicalType& logical);

// The engine type and size of a class-library field type, for query parameters. 44 (no engine
// type) for a type without one; values of type 44 never convert.
struct EngineType {
  int Type = 0;
  int Size = 0;
};
constexpr int kNoEngineType = 44;
EngineType MapClientFieldType(TFieldType type, int size);

// The bytes of the class library's native buffer for a field of the engine type and length:
// the logical size, plus the terminating zero for texts.
int ClientBufferSize(int engine_type, int engine_length);

// One value each way. The engine value holds engine_length bytes; the client buffer client_size
// bytes. Both return false, leaving the destination unspecified, when the type has no conversion
// or the buffer is too small for it. A read shows whatever the server may hold: an unsigned
// 32-bit value above 2^31-1 as its 32 bits, a time past the day's end, a day number past 3999 up
// to the year 9999, '?' for a wide character the code page lacks; it fails for no date or time
// (-1), a negative day number or time and a date past 9999. A write fails for a value the engine
// does not store: a date or time outside its range (a client day count outside the years 1 to
// 9999 among them), a number outside the engine type's range, a character the code page lacks.
// Text reads are bounded by the field and by the client buffer alike.
// ConvertFromClientFormat writes only the bytes a value owns: of a BLOB reference the low 32 bits,
// the high ones left as the destination held them.
bool ConvertToClientFormat(int engine_type, int engine_length, const void* engine_value, void* client,
                           int client_size);
bool ConvertFromClientFormat(int engine_type, int engine_length, const void* client, int client_size,
                             void* engine_value);

// A dataset's field descriptor items, one a dictionary field in order: each the engine and the
// client form and its field number (position + 1).
class TjzFieldDescs {
 public:
  struct Item {
    FieldDesc EngineDesc;
    FieldDesc ClientDesc;
    int FieldNo = 0;
  };

  // Frees the items and builds them again from the dictionary; client offsets are running 16-bit
  // sums of the client lengths. Raises as MapFieldTypeToBDE (the table cannot then be opened),
  // leaving the items empty.
  void Build(const TjzDataDictionary& dictionary);
  void Clear() { items_.clear(); }
  int Count() const { return static_cast<int>(items_.size()); }
  // nullptr for a number below 1 or above the count.
  const Item* Get(int field_no) const;
  // The number of the first item whose engine name matches, letter case aside; 0 for none.
  int FindFieldNo(const std::string& ansi_name) const;

  // Result codes: 0; 9986 without a record; 10019 for a value that does not convert.
  // Reading a null field zero-fills the client buffer (when given) and sets is_null; without a
  // buffer it is a null test only.
  // REQUIRES: record holds the dictionary's PhysicalRecordLength bytes; buffer client_size bytes.
  int GetFieldValue(const Item& item, const TjzDataDictionary& dictionary, const void* record, bool& is_null,
                    void* buffer, int client_size) const;
  // With a buffer: converts into a copy of the field, and only on success clears the null flag
  // and stores it; a failure (10019) leaves the record as it was. Without one: the field becomes
  // null.
  int PutFieldValue(const Item& item, const TjzDataDictionary& dictionary, void* record, const void* buffer,
                    int client_size) const;

 private:
  std::vector<Item> items_;
};

// An index in the class library's terms (the Part's 893-byte record, as fields).
struct IndexDesc {
  std::string Name;  // at most 260 characters
  std::uint16_t IndexId = 0;
  std::string Format = "BTREE";
  std::int16_t Primary = 0;
  std::int16_t Unique = 0;
  std::int16_t Descending = 0;
  std::int16_t Maintained = -1;
  std::int16_t Expression = 0;
  std::uint16_t KeyFieldCount = 0;
  std::uint16_t KeyLength = 0;
  std::uint16_t KeyFields[kMaxKeyFields] = {};  // 1-based field numbers
  std::int16_t CaseInsensitive = 0;
};
IndexDesc MakeIndexDesc(const IndexDescriptor& index);

// Adds the class-library field definition of a dictionary field: its field type from the logical
// type (nothing for ftUnknown), the logical size for ftString, ftBytes and ftBCD (else 0), its
// name in UTF-8, its Required flag and the given field number. Raises as MapFieldTypeToBDE.
void AddFieldDef(TFieldDefs& defs, const FieldDescriptor& field, int field_no);

// An index descriptor as an index definition: its name (UTF-8), options and the names of the
// definitions at its key field positions, joined by ";" (empty for a user-defined key).
// Raises EjzClientException 1008 for a key field number outside the definitions.
struct IndexDefinition {
  std::string Name;
  TIndexOptions Options;
  std::string Fields;
};
IndexDefinition IndexDescToDef(const IndexDesc& desc, const TFieldDefs& defs);

// Engine types 18 to 25: the only ones whose value is a BLOB number, read through BLOB streams.
bool IsBlobEngineType(int engine_type);

// Long zero-terminated strings (48, 49 and 50 above 8192 bytes) are presented as memos but hold
// their text inline: these give and take that text (ANSI) within the field, so a memo stream over
// such a field never takes the BLOB-number path. False for another type or, on writing, a text
// the code page lacks; a wide character the page lacks reads as '?'. Writes cut at the field's
// room.
bool ReadInlineText(int engine_type, int engine_length, const void* engine_value, std::string& ansi);
bool WriteInlineText(int engine_type, int engine_length, std::string_view ansi, void* engine_value);

// A stored field's value as a number: the one numeric reading and writing of the engine's stored
// forms, shared by every place that computes with stored values (the server's restructure and
// its SQL, the filters, the dataset's field buffers). Integers (Boolean 0 or 1, the integer types,
// comp, a date's day number, a time's seconds) are exact; currency keeps its stored integer (the
// value times 10000) and an extended float its 10 stored bytes, so that both convert from their
// exact value; the other floating kinds and a time stamp's days are doubles.
struct StoredNumber {
  enum Kind { kInteger, kCurrency, kReal, kExtended };
  Kind kind = kInteger;
  std::int64_t integer = 0;        // kInteger: the value; kCurrency: the value times 10000
  double real = 0;                 // kReal
  std::uint8_t extended[10] = {};  // kExtended: the stored form (64-bit significand, then sign and exponent)
  // The double nearest the value (halves to even); an extended float beyond the double range
  // gives an infinity of its sign.
  double AsDouble() const;
};

// The number a stored value holds; nullopt for a type that holds none (texts, bytes, BLOB
// references) or a value shorter than its type's storage length.
std::optional<StoredNumber> ReadStoredNumber(int engine_type, int engine_length, const void* value);

// How a number may be changed to fit a type: kRounded rounds to the nearest value the type holds
// (halves to even, as ConvertFromClientFormat rounds), kExact takes only values the type holds
// as they are.
enum class NumberFit { kExact, kRounded };

// Writes the number in the stored form of engine_type (its storage length at value), rounded from
// its exact value. False, with nothing written, for a type that holds no number, a shorter length,
// or a value the type cannot hold: outside its range (for a floating kind: rounding to beyond its
// largest finite value), not a number for an integer type or Boolean (infinities fit only the
// floating types and Boolean, NaN only the floating types), or with kExact a value that would
// change (for currency: whose stored integer does not read back as the same value of the
// number's own type). A value too small for a floating kind rounds to its zero of the same sign;
// any value other than zero is a true Boolean.
bool WriteStoredNumber(int engine_type, int engine_length, const StoredNumber& number, NumberFit fit,
                       void* value);
