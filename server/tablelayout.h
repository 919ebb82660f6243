#pragma once
// What the server needs of a table's dictionary to store its records: the record length, the
// fields, and for every index the key it builds from a record and the order of its keys.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/jzllerrc.h"

class TjzDataDictionary;
class TjzIndexKey;

namespace jzserver {

// One key field of an index: the record field it is taken from.
struct KeyField {
  int field_no = 0;
  int type = 0;
  int offset = 0;  // in the record
  int length = 0;  // storage length, in the record and in the key
};

// One index from 1 on (index 0 is record-id order and has no key).
struct IndexLayout {
  std::string name;  // ANSI code page bytes
  int key_length = 0;
  bool unique = false;
  bool ascending = true;
  bool no_case = false;
  std::vector<KeyField> fields;
  std::vector<int> key_offsets;  // of each key field in the key; its null bitmap after the last
  int null_offset = 0;
  bool nan_keys = false;                   // a key field is of a floating kind, so a key may hold a NaN
  std::shared_ptr<const TjzIndexKey> key;  // builds and compares the keys
};

// A table's layout, made once from its dictionary and shared by everything that works on the
// table while that dictionary holds. Immutable after construction, so any thread may use it.
//
// Keys and their order are the storage side's index keys (TjzIndexKey): each key field through
// the index helper its index names, then a null bitmap; field by field in key order, a NULL field
// before every value, values by the engine's field comparison with the index's case flag, the
// whole result turned round for a descending index (so NULLs come first in ascending and last in
// descending indexes). One thing the server orders itself: the field comparison takes a NaN as
// equal to every number, which is no order at all (a walk along it need not end); here NaNs are
// equal to one another and above every number (after them in an ascending index), and every other
// pair of keys keeps the field comparison's order.
class TableLayout {
 public:
  // Raises EjzException: 10048 for a user-defined index (the server cannot build its keys) and
  // for a BLOB key field, 9986 for a dictionary that has no fields, and the index keys' own
  // errors (an unknown index helper).
  // REQUIRES: the storage side's units are started (its index helpers are registered).
  explicit TableLayout(const TjzDataDictionary& dictionary);

  int RecordLength() const { return record_length_; }
  int RecordDataLength() const { return data_length_; }
  int FieldCount() const { return static_cast<int>(fields_.size()); }
  const KeyField& Field(int field_no) const { return fields_[static_cast<std::size_t>(field_no)]; }
  bool FieldRequired(int field_no) const { return required_[static_cast<std::size_t>(field_no)]; }
  // -1 when no field of that name (compared without case) exists.
  int FindField(const std::string& name) const;
  const std::string& FieldName(int field_no) const { return names_[static_cast<std::size_t>(field_no)]; }
  // Indexes are numbered as in the dictionary; 0 has no layout.
  int IndexCount() const { return static_cast<int>(indexes_.size()); }
  const IndexLayout& Index(int index_no) const { return indexes_[static_cast<std::size_t>(index_no)]; }
  // -1 when no index of that name (compared without case) exists.
  int FindIndex(const std::string& name) const;

  bool IsFieldNull(const std::uint8_t* record, int field_no) const;
  void SetFieldNull(std::uint8_t* record, int field_no, bool null) const;

  // REQUIRES: 1 <= index_no < IndexCount(); record holds RecordLength() bytes.
  std::string BuildKey(int index_no, const std::uint8_t* record) const;

  // Places key a against a bound b along the index's order. field_count and partial limit the
  // comparison: the first field_count fields whole, then the next field over b's first `partial`
  // characters (a prefix); field_count <= 0 with partial 0, or field_count at least the index's
  // field count, compares whole keys. On a locale-ordered text (types 47, 49, 50) the prefix is
  // taken at the first level of the order (base letters; see CompareStringPrefixA): a prefix
  // compared at every level does not follow the order ("Čáp" sorts after "c" by its accent, and
  // "cibule", which begins with "c", after "Čáp"), this does, so the keys that give 0 lie
  // together; those that match the prefix as the index compares it are among them (MatchesKey).
  // REQUIRES: both keys hold key_length bytes.
  int CompareKeys(int index_no, const std::uint8_t* a, const std::uint8_t* b, int field_count,
                  int partial) const;
  // True when key a matches the bound b as a key search takes it: its first field_count fields
  // equal b's and its next one begins with b's first `partial` characters, each compared as the
  // index compares it (at every level, with its case option). CompareKeys gives 0 for every key
  // that matches.
  bool MatchesKey(int index_no, const std::uint8_t* a, const std::uint8_t* b, int field_count,
                  int partial) const;
  // True when the key holds a NaN in a field that is not NULL (in field `field` of the index).
  bool KeyHoldsNan(int index_no, const std::uint8_t* key) const;
  bool KeyFieldIsNan(int index_no, const std::uint8_t* key, int field) const;
  // The key with its field `field` (of a floating kind) set to a NaN, not NULL.
  std::string WithNanField(int index_no, const std::string& key, int field) const;
  // Whether a unique index may not hold both keys: field by field, a NaN in either meets anything
  // (a NaN equals every value, and NULL), NULL meets NULL, and values meet when equal.
  bool UniqueClash(int index_no, const std::uint8_t* a, const std::uint8_t* b) const;
  // The index's whole-key order (CompareKeys with neither limit).
  int OrderKeys(int index_no, const std::uint8_t* a, const std::uint8_t* b) const;

 private:
  int record_length_ = 0;
  int data_length_ = 0;
  std::vector<KeyField> fields_;
  std::vector<bool> required_;
  std::vector<std::string> names_;
  std::vector<IndexLayout> indexes_;
};

}  // namespace jzserver
