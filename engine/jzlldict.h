#pragma once
// The data dictionary: one table's files, fields, indexes and record layout, shared by client and
// server, and its stream form in the class library's value encoding.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/jzllbase.h"

class TStream;

// An engine field type: one byte a field, the same byte in the dictionary stream, on the wire and
// in the table files. 26 to 44 and above 50 are not field types.
using EngineFieldType = std::uint8_t;

constexpr EngineFieldType kFieldBoolean = 0;
constexpr EngineFieldType kFieldChar = 1;
constexpr EngineFieldType kFieldWideChar = 2;
constexpr EngineFieldType kFieldUInt8 = 3;
constexpr EngineFieldType kFieldUInt16 = 4;
constexpr EngineFieldType kFieldUInt32 = 5;
constexpr EngineFieldType kFieldInt8 = 6;
constexpr EngineFieldType kFieldInt16 = 7;
constexpr EngineFieldType kFieldInt32 = 8;
constexpr EngineFieldType kFieldAutoInc = 9;  // 32-bit
constexpr EngineFieldType kFieldSingle = 10;
constexpr EngineFieldType kFieldDouble = 11;
constexpr EngineFieldType kFieldExtended = 12;  // 10-byte float
constexpr EngineFieldType kFieldComp = 13;      // 64-bit integer
constexpr EngineFieldType kFieldCurrency = 14;  // 64-bit, the value times 10000
constexpr EngineFieldType kFieldDate = 15;      // day number (jzstdate)
constexpr EngineFieldType kFieldTime = 16;
constexpr EngineFieldType kFieldDateTime = 17;
// BLOB references (8 bytes), kFieldBlob to kFieldBinary; the kinds differ only in how the dataset
// layer presents them.
constexpr EngineFieldType kFieldBlob = 18;
constexpr EngineFieldType kFieldMemo = 19;
constexpr EngineFieldType kFieldFmtMemo = 20;
constexpr EngineFieldType kFieldOleObject = 21;
constexpr EngineFieldType kFieldGraphic = 22;
constexpr EngineFieldType kFieldDBaseOle = 23;
constexpr EngineFieldType kFieldTypedBinary = 24;
constexpr EngineFieldType kFieldBinary = 25;
constexpr EngineFieldType kFieldBytes = 45;  // byte array of the field's units
// Strings: each pair is stored alike; the second of a pair compares in the locale's order.
constexpr EngineFieldType kFieldShortString = 46;  // length byte, then the characters
constexpr EngineFieldType kFieldShortStringLocale = 47;
constexpr EngineFieldType kFieldZString = 48;  // zero-terminated
constexpr EngineFieldType kFieldZStringLocale = 49;
constexpr EngineFieldType kFieldWideZString = 50;  // zero-terminated, 16-bit characters

// True for the codes listed above.
bool IsEngineFieldType(int code);

// A field's storage length in bytes for its type and stored units, or -1 when the pair is not
// valid: not a field type, or units outside what the sized types can hold (bytes: 1 ... 65535;
// short strings: 1 ... 255; zero-terminated strings: 1 ... 65535; wide: 1 ... 32767).
int EngineFieldLength(int code, int units);

// The minimum, maximum and default of a field, each the field's raw bytes (Length of the 256
// used), and its picture. Only fields of at most 256 bytes carry one.
struct ValidityCheck {
  bool HasMin = false;
  bool HasMax = false;
  bool HasDefault = false;
  unsigned char Min[256] = {};
  unsigned char Max[256] = {};
  unsigned char Default[256] = {};
  ShortStr<175> Picture;
};

// Text fields of the descriptors are bytes of the ANSI code page (Windows-1250 by default).

// The file types of FileDescriptor::FileType that the dictionary tells apart: the one data file
// and the one BLOB file. Any other value is an index file.
inline constexpr int kDataFileType = 0;
inline constexpr int kBlobFileType = 2;

struct FileDescriptor {
  std::int32_t FileNo = 0;
  ShortStr<63> Description;
  ShortStr<3> Extension;
  std::int32_t BlockSize = 0;
  std::uint8_t FileType = kDataFileType;  // kDataFileType, kBlobFileType, other values index files
};

struct FieldDescriptor {
  std::int32_t FieldNo = 0;
  ShortStr<31> Name;
  ShortStr<63> Description;
  std::int32_t Units = 0;  // maximum characters or digits, by type
  std::int32_t Decimals = 0;
  std::int32_t Offset = 0;            // of the field in the record
  std::int32_t Length = 0;            // storage length in bytes
  ValidityCheck* Validity = nullptr;  // owned by the dictionary; nullptr for none
  EngineFieldType FieldType = 0;
  bool Required = false;
};

// Index descriptor. Its first kIndexDescriptorWireSize bytes are the wire image that the remote
// engine sends as it is: IndexNo 0, Name 4, Description 36, FileNo 100, KeyLength 104,
// FieldCount 108, FieldNumbers 112, KeyHelperNames 176, AllowDups 688, Ascending 689,
// CaseInsensitive 690; integers little-endian (the only byte order this system runs on).
constexpr int kMaxKeyFields = 16;
constexpr int kIndexDescriptorWireSize = 691;

struct IndexDescriptor {
  std::int32_t IndexNo = 0;
  ShortStr<31> Name;
  ShortStr<63> Description;
  std::int32_t FileNo = 0;
  std::int32_t KeyLength = 0;
  std::int32_t FieldCount = 0;  // key fields, or -1 for a key the caller builds (user index)
  std::int32_t FieldNumbers[kMaxKeyFields] = {};
  ShortStr<31> KeyHelperNames[kMaxKeyFields];
  bool AllowDups = false;
  bool Ascending = false;
  bool CaseInsensitive = false;
};

static_assert(offsetof(IndexDescriptor, Description) == 36 && offsetof(IndexDescriptor, FileNo) == 100 &&
                  offsetof(IndexDescriptor, FieldNumbers) == 112 &&
                  offsetof(IndexDescriptor, KeyHelperNames) == 176 &&
                  offsetof(IndexDescriptor, CaseInsensitive) + 1 == kIndexDescriptorWireSize,
              "the index descriptor is a wire layout");

// One table's description.
//
// A new dictionary holds file 0, the data file ("Data/DataDict File", extension "JZ2", the given
// block size), and index 0, the sequential-access index ("Sequential Access Index", file 0, key
// length 8, user-defined). Files, fields and indexes are only appended; Clear starts over.
//
// Record layout: every field's Length bytes at its Offset, contiguous in field order; the data
// area is RecordDataLength = max(LogicalRecordLength, 8) bytes; then the null bitmap of
// (FieldCount + 7) div 8 bytes, field i at bit (i mod 8) of byte (i div 8), a set bit meaning NULL.
// PhysicalRecordLength is the size of a record buffer.
//
// Text: names, descriptions, extensions and helper names are held as bytes of the ANSI code page
// (Windows-1250 by default) and measured in those bytes. The Add routines are where the layers
// above hand text in, so they take UTF-8 and convert it; a character that the code page lacks is
// refused with 338. Everything that gives text back or looks a name up works on the held bytes
// (names that the engine moves between records and this dictionary are already in that form).
//
// Errors: EjzException with a text of the general message table (82 of the server table) and the
// id as ErrorCode. Every refusal raises before anything changes, except Assign, which leaves the
// dictionary cleared when it fails part-way.
// Ownership: the dictionary owns its descriptors and their validity blocks.
// Thread: one thread at a time.
class TjzDataDictionary : public TjzPersistent {
 public:
  // Raises 339 for a block size that IsValidBlockSize refuses.
  explicit TjzDataDictionary(int block_size);
  ~TjzDataDictionary() override;

  // Appends a file and returns its number. The extension is cut to 3 characters, the description
  // to 63. Checks in order: ReadOnly 328, extension 334, block size 339, a second data file 336,
  // an extension already present 335, a second BLOB file 330; a file type outside 0 ... 255 338.
  int AddFile(std::string_view description, std::string_view extension, int block_size, int file_type);

  // Appends a field made by the type table; name cut to 31 characters, description to 63; type 9
  // is never required. Of a validity block only the default is kept, and only by the types that
  // keep validity. Checks: ReadOnly 328; the name already present, letter case aside 341; a code
  // that is not a field type 325; for 45 to 50 units that EngineFieldLength refuses 338
  // (parameter 4); a default kept for a field longer than 256 bytes 338 (parameter 7).
  void AddField(std::string_view name, std::string_view description, int field_type, int units, int decimals,
                bool required, const ValidityCheck* validity);

  // Appends a composite index over the given key fields; helper_names is empty (no helpers) or
  // holds one name a key field. Key length = the key fields' lengths + (count + 7) div 8.
  // Checks: the name already present 342; a file number out of range 332; more than 16 key fields
  // 338 (parameter 4); a helper-name count that differs 338 (parameter 6); a field number out of
  // range 324.
  // ReadOnly is not tested here. An index without key fields is refused by CheckValid (337).
  void AddIndex(std::string_view name, std::string_view description, int file_no,
                std::span<const std::int32_t> field_numbers, std::span<const std::string> helper_names,
                bool allow_dups, bool ascending, bool case_insensitive);

  // Appends an index whose key the caller builds (FieldCount -1). Checks: ReadOnly 328; a file
  // number out of range 332; a key length outside 1 ... 1024 340. Duplicate names are caught only
  // by CheckValid.
  void AddUserIndex(std::string_view name, std::string_view description, int file_no, int key_length,
                    bool allow_dups, bool ascending, bool case_insensitive);

  // Removes index index_no (1 on) and numbers the indexes after it one lower. ReadOnly 328; a
  // number out of 1 ... IndexCount - 1 320.
  void DeleteIndex(int index_no);

  // Copies another dictionary: its leading flag, files, fields (validity blocks in full) and
  // indexes from 1 on. ReadOnly 328; a source that is not a dictionary 322. When an addition
  // fails part-way the dictionary is left cleared (all files) and the error propagates. Assigning
  // a dictionary to itself changes nothing.
  void Assign(const TPersistent* source) override;

  // The checks that WriteToStream runs first, in order: no fields 323; PhysicalRecordLength above
  // FileBlockSize - 36 326; more than 256 indexes 82; per composite index from 1 on: no key fields
  // 337, a key field out of range 324, and its key length is computed again and stored; a field
  // name found first at another number 341; an index name likewise 342.
  void CheckValid();

  // Frees every file but file 0 (with all_files, file 0 too), every field and every index but
  // index 0; BLOBFileNo and LogicalRecordLength become 0 and the defaults list empty.
  void Clear(bool all_files);

  // Writes the dictionary at the stream's current position, after CheckValid; nothing is written
  // when a check fails. Stream write errors propagate.
  //
  // Stream layout, values in the class library's encoding (tagged integers of the shortest form,
  // Booleans 9/8, short strings 6 + length byte, raw bytes untagged); no magic, version or end:
  //   LeadingFlag; FileCount, then per file Description, Extension, BlockSize, FileType;
  //   FieldCount, then per field Name, Description, Units, Decimals, Offset, Length, FieldType,
  //   Required, has validity; with validity: Picture, HasMin, HasMax, HasDefault, then Length raw
  //   bytes of Min, Max and Default, each only when flagged;
  //   LogicalRecordLength; IndexCount (index 0 counted, not written), then per index from 1 on
  //   Name, Description, FileNo, KeyLength, FieldCount; for a composite index per key field its
  //   number and, only when not empty, its helper name (a string: recognised by its tag);
  //   AllowDups, Ascending, CaseInsensitive.
  void WriteToStream(TStream& stream);

  // Replaces everything but index 0 with a stream's dictionary read from its current position,
  // and leaves the stream right after the dictionary's last value. Fields whose validity has a
  // default make up the defaults list.
  // The stream is peer input: every count, length, offset, type, key field and file number is
  // checked against the layout rules and the stream's own size, and a fault is refused with an
  // EjzException: 325 for a code that is not a field type, 324 for a key field out of range, 332
  // for a file number out of range, AddFile's codes for a file it would refuse, and 338 for any
  // other fault (a cut or badly tagged stream, an absurd count, a length or offset that breaks
  // the layout, a validity block on a field longer than 256 bytes, a key of more than 16 fields),
  // with the stream offset of the faulty value as its parameter. On a refusal the dictionary is
  // unchanged; the stream's position is then unspecified.
  void ReadFromStream(TStream& stream);

  // Look-ups by number raise 320 for a number out of range.
  int FieldCount() const { return static_cast<int>(fields_.size()); }
  int IndexCount() const { return static_cast<int>(indexes_.size()); }
  int FileCount() const { return static_cast<int>(files_.size()); }
  const FieldDescriptor& GetField(int field_no) const;
  const IndexDescriptor& GetIndex(int index_no) const;
  const FileDescriptor& GetFile(int file_no) const;

  // Number of the field or index of that name (ASCII letters compared without case), or -1.
  int FindField(std::string_view name) const;
  int FindIndex(std::string_view name) const;
  std::string GetFieldName(int field_no) const;
  bool GetFieldRequired(int field_no) const;
  // nullptr when the field has no validity block.
  const ValidityCheck* GetFieldValidity(int field_no) const;
  std::string GetIndexName(int index_no) const;
  int GetIndexKeyLength(int index_no) const;
  bool IsUserIndex(int index_no) const;
  // The index's key length + 24.
  int IndexBookmarkSize(int index_no) const;
  // The block size of file 0, or 4096 when there is no file.
  int FileBlockSize() const;

  int LogicalRecordLength() const { return logical_record_length_; }
  int RecordDataLength() const;
  int PhysicalRecordLength() const;
  int BLOBFileNo() const { return blob_file_no_; }
  const std::string& Name() const { return name_; }
  bool LeadingFlag() const { return leading_flag_; }
  void SetLeadingFlag(bool value) { leading_flag_ = value; }
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool value) { read_only_ = value; }
  // The fields whose default value SetDefaultValues applies.
  const std::vector<std::int32_t>& Defaults() const { return defaults_; }
  int FieldCapacity() const { return field_capacity_; }
  int IndexCapacity() const { return index_capacity_; }

  // Record buffers. REQUIRES: a non-null record holds PhysicalRecordLength bytes; a non-null value
  // holds the field's Length bytes. The field number is checked first (320).
  // Zeroes the record and sets every null flag; nothing for nullptr or a dictionary without fields.
  void InitRecord(void* record) const;
  // True for a null record or a set flag.
  bool IsRecordFieldNull(int field_no, const void* record) const;
  // is_null as above; copies the field's bytes to value when it is not NULL and value is given.
  void GetRecordField(int field_no, const void* record, void* value, bool& is_null) const;
  // With a value: clears the flag and copies the bytes in. With nullptr: sets the flag and zeroes
  // the field's bytes.
  void SetRecordField(int field_no, void* record, const void* value) const;
  // Sets or clears the flag and zeroes the field's bytes.
  void SetRecordFieldNull(int field_no, void* record, bool is_null) const;
  // Gives each field of the defaults list that is NULL its default value; nothing for nullptr.
  void SetDefaultValues(void* record) const;

 private:
  struct Loader;

  [[noreturn]] void Raise(int id) const;
  [[noreturn]] void RaiseFmt(int id, const TVarRecs& args) const;
  void CheckFieldNo(int field_no) const;
  std::string ToAnsi(std::string_view utf8, int parameter) const;

  // The Add routines on text already in the ANSI code page.
  int AddFileAnsi(std::string_view description, std::string_view extension, int block_size, int file_type);
  FieldDescriptor& AddFieldAnsi(std::string_view name, std::string_view description, int field_type,
                                int units, int decimals, bool required, const ValidityCheck* validity);
  void AddIndexAnsi(std::string_view name, std::string_view description, int file_no,
                    std::span<const std::int32_t> field_numbers, std::span<const std::string> helper_names,
                    bool allow_dups, bool ascending, bool case_insensitive);
  void AddUserIndexAnsi(std::string_view name, std::string_view description, int file_no, int key_length,
                        bool allow_dups, bool ascending, bool case_insensitive);
  void CheckFileForAdd(std::string_view extension, int block_size, int file_type) const;
  int CompositeKeyLength(const IndexDescriptor& index) const;

  // Appending: the table grows first, so a failed growth leaves count and contents as they were.
  void AppendField(FieldDescriptor* field);
  void AppendIndex(IndexDescriptor* index);
  void SwapContents(TjzDataDictionary& other);

  std::string name_;  // first argument of the error texts; nothing sets it
  int blob_file_no_ = 0;
  int logical_record_length_ = 0;
  bool leading_flag_ = false;
  bool read_only_ = false;
  int field_capacity_ = 10;                // slots: 10 at creation, grown by 20
  int index_capacity_ = 5;                 // slots: 5 at creation, grown by 10
  std::vector<FileDescriptor*> files_;     // owned, in file-number order
  std::vector<FieldDescriptor*> fields_;   // owned, in field-number order
  std::vector<IndexDescriptor*> indexes_;  // owned, in index-number order; [0] the sequential index
  std::vector<std::int32_t> defaults_;     // field numbers
};
