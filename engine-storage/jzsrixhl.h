#pragma once
// Index helpers: objects, registered by name, that build the key of a field value and compare two
// such keys; and the keys of a dictionary's indexes built and compared through them.

#include <bitset>
#include <cstdint>
#include <string_view>
#include <vector>

#include "classlib/sysutils.h"
#include "engine/jzllbase.h"
#include "engine/jzlldict.h"

class TjzSrIndexHelper;

// A set of engine field type codes 0 ... 50, bit n for type n.
using EngineFieldTypeSet = std::bitset<kFieldWideZString + 1>;

// The class of a helper: how to make one, and what it descends from (for unregistration by class).
struct TjzSrIndexHelperClass {
  const char* ClassName;
  const TjzSrIndexHelperClass* Parent;  // nullptr for the base helper class
  TjzSrIndexHelper* (*Create)(std::string_view name);

  // True for this class and every class that descends from it.
  bool InheritsFrom(const TjzSrIndexHelperClass& ancestor) const;
};

// The default helper: the key of a field value is a copy of its bytes, keys compare by field
// type (CompareFieldValues). Keyed by its name, letter case aside (a-z as A-Z).
// Lengths: a length below 0 means the whole field.
class TjzSrIndexHelper : public TjzUCStrListItem {
 public:
  explicit TjzSrIndexHelper(std::string_view name);

  static const TjzSrIndexHelperClass& Class();
  virtual const TjzSrIndexHelperClass& HelperClass() const { return Class(); }

  const EngineFieldTypeSet& FieldTypes() const { return field_types_; }
  void SetFieldTypes(const EngineFieldTypeSet& types) { field_types_ = types; }

  // Called once at registration with its argument list; does nothing here.
  virtual void Initialize(const TVarRecs& args);
  // Writes the key of a field value: below 0 the field's Length bytes; for the short strings (46,
  // 47) the length byte and length characters, the key's length byte set to length; else length
  // bytes. REQUIRES: source holds the field's Length bytes, dest the key's bytes.
  virtual void BuildKey(const void* source, void* dest, const FieldDescriptor& field, std::int32_t length);
  // CompareFieldValues of the two keys by the field's type over length bytes (below 0: Length).
  // Raises its errors (178, 325).
  virtual std::int32_t CompareKey(const void* a, const void* b, const FieldDescriptor& field,
                                  std::int32_t length, bool noCase);

 private:
  EngineFieldTypeSet field_types_;
};

// "NumbersOnly": the key of a short string keeps only its digits 0-9 (and the character 254), up
// to length characters (below 0: the field's Units).
class TjzSrNumbersOnlyIH : public TjzSrIndexHelper {
 public:
  using TjzSrIndexHelper::TjzSrIndexHelper;

  static const TjzSrIndexHelperClass& Class();
  const TjzSrIndexHelperClass& HelperClass() const override { return Class(); }

  void BuildKey(const void* source, void* dest, const FieldDescriptor& field, std::int32_t length) override;
};

// The registry of helpers, sorted by name without regard to case; nullptr outside this unit's life.
// Thread: registration, unregistration and look-up bracket it with its portal.
extern TjzThreadList* IndexHelperRegistry;

// Makes a helper of the class under the name, with the field types, and calls its Initialize.
// Errors: EjzServerException 343 (general table, with the name) when a helper of that name (any
// case) is registered, the registry unchanged; an Initialize that raises takes the new helper out
// again and its error passes on. REQUIRES: the registry exists.
void RegisterIndexHelper(const TjzSrIndexHelperClass& helperClass, std::string_view name,
                         const EngineFieldTypeSet& fieldTypes, const TVarRecs& args);
// Frees every helper of the class or of a class that descends from it, last to first. Nothing
// when the registry does not exist.
void UnregisterIndexHelper(const TjzSrIndexHelperClass& helperClass);
// The helper of that name (letter case aside), or nullptr.
// REQUIRES: the helper stays registered while the caller uses it.
TjzSrIndexHelper* FindIndexHelper(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Index keys
//
// The key of a composite index: each key field's key in the field's Length bytes, in key-field
// order, then a null bitmap of (key fields + 7) div 8 bytes, key field i at bit (i mod 8) of byte
// (i div 8), a set bit meaning NULL (the field's bytes are then zero). That is the dictionary's
// key length. A NULL field is below every value. An index whose key the caller builds (a user
// index) has KeyLength bytes compared as unsigned bytes.
// Keys compare field by field with the index's case flag, each field through the helper its
// index names (the default helper for an empty name); a descending index turns the whole result
// round, NULLs included.

// The resolved form of one index of a dictionary: its key fields and their helpers.
// Errors at construction: 320 for an index number out of range (the dictionary's), 344 (general
// table) for a helper name that is not registered, 345 for a helper that does not serve the
// field's type. REQUIRES: the helpers stay registered while the key plan is used.
// Thread: any number of threads may use one plan at once.
class TjzIndexKey {
 public:
  TjzIndexKey(const TjzDataDictionary& dictionary, int indexNo);

  int KeyLength() const { return key_length_; }
  int KeyFieldCount() const { return static_cast<int>(fields_.size()); }
  bool UserIndex() const { return user_index_; }

  // Builds the key of a record image (PhysicalRecordLength bytes). Not for a user index, whose
  // key the caller builds: false then, and nothing is written.
  // REQUIRES: key holds KeyLength() bytes.
  bool BuildKey(const void* record, void* key) const;
  // Compares two keys over their first fieldCount key fields (below 0 or above the count: all),
  // the last of them cut to partialLength units when that is above 0 (characters of a string
  // field, bytes of a byte array). Raises the helpers' errors.
  // REQUIRES: both keys hold KeyLength() bytes.
  std::int32_t Compare(const void* a, const void* b, int fieldCount = -1, int partialLength = 0) const;

 private:
  struct KeyField {
    FieldDescriptor field;  // copied; its Validity is not used
    int key_offset;
    TjzSrIndexHelper* helper;
  };
  std::vector<KeyField> fields_;
  std::vector<int> record_null_bits_;  // the field number of each key field, for the record's bitmap
  int key_length_ = 0;
  int null_offset_ = 0;  // of the key's null bitmap
  int record_null_offset_ = 0;
  bool user_index_ = false;
  bool ascending_ = true;
  bool no_case_ = false;
};

// Unit start-up and exit, called from the storage side's start-up and exit only.
namespace unit_jzsrixhl {
// Creates IndexHelperRegistry, then registers the default helper under "" (every type but the
// BLOB kinds) and NumbersOnly under "NumbersOnly" (46 and 47). Once; a second call does nothing.
void Initialize();
// Unregisters the NumbersOnly class, then the default class, then frees the registry and clears it.
void Finalize();
}  // namespace unit_jzsrixhl
