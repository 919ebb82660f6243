/*
 * Describes a table by vectors of pooled file, field and index descriptors, and reads and writes
 * record buffers by that description. The public Add methods convert UTF-8 text to the ANSI code
 * page and pass it to the Ansi methods, which check it and append a descriptor; Assign copies
 * through those same methods. The record methods share one layout, with the field data first and
 * the null flags behind it. WriteToStream checks the dictionary and writes it in the order in
 * which Loader reads it, and ReadFromStream fills a temporary dictionary that is swapped in only
 * when the whole load has succeeded.
 */
#include "engine/jzlldict.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "classlib/filer.h"
#include "classlib/streams.h"
#include "engine/jzllexcp.h"
#include "engine/jzsrmgr.h"
#include "platform/codepage.h"

namespace {

// Texts of the general table that the dictionary shows (its error codes are in jzllexcp.h).
constexpr int kTextSequentialIndex = 432;
constexpr int kTextDataFile = 433;

// Index 0 counts as one of them, so at most 255 others fit beside it.
constexpr int kMaxIndexes = 256;
constexpr int kRecordOverhead = 36;  // bytes of a block that a record cannot use
constexpr int kMaxValidityLength = 256;
constexpr int kStreamBufferSize = 4096;
// Far above any record a block can hold, and far enough below 2^31 that no sum of the layout
// overflows.
constexpr std::int64_t kMaxLogicalLength = 0x7FFF0000;

constexpr int kFieldCapacityAtStart = 10;
constexpr int kFieldCapacityStep = 20;
constexpr int kIndexCapacityAtStart = 5;
constexpr int kIndexCapacityStep = 10;

// Descriptors live in pooled memory and go back with their size.
template <typename T>
T* NewPooled() {
  void* block = nullptr;
  PoolGetMem(block, static_cast<int>(sizeof(T)));
  return new (block) T();
}

// The destructor is called by hand because the block came from the pool and not from plain new. T
// must be the type it was made as, since the pool gets the size back with it.
template <typename T>
void FreePooled(T* p) {
  if (p == nullptr) return;
  p->~T();
  PoolFreeMem(p, static_cast<int>(sizeof(T)));
}

void FreeField(FieldDescriptor* field) {
  if (field == nullptr) return;
  FreePooled(field->Validity);
  FreePooled(field);
}

// The smart pointers built on these deleters hold a descriptor only while it is being filled. It
// is pushed into its vector first and released after that, so an exception on the way frees it
// once and leaves no stale entry.
struct FileDeleter {
  void operator()(FileDescriptor* p) const { FreePooled(p); }
};
struct FieldDeleter {
  void operator()(FieldDescriptor* p) const { FreeField(p); }
};
struct IndexDeleter {
  void operator()(IndexDescriptor* p) const { FreePooled(p); }
};
struct ValidityDeleter {
  void operator()(ValidityCheck* p) const { FreePooled(p); }
};
using FilePtr = std::unique_ptr<FileDescriptor, FileDeleter>;
using FieldPtr = std::unique_ptr<FieldDescriptor, FieldDeleter>;
using IndexPtr = std::unique_ptr<IndexDescriptor, IndexDeleter>;
using ValidityPtr = std::unique_ptr<ValidityCheck, ValidityDeleter>;

// How a type makes its stored units and decimals from the caller's.
enum class UnitsRule { Zero, One, Ten, Clamp, Callers };

// One row of the type table: RuleOf picks it, and StoredUnits and EngineFieldLength turn it into
// what a field stores. With a fixed length the units play no part in the size; keeps_validity
// decides whether AddFieldAnsi takes over a default.
struct TypeRule {
  int length;  // fixed storage length; 0 for the sized types 45 to 50
  UnitsRule units;
  int clamp_top;  // for UnitsRule::Clamp
  bool callers_decimals;
  bool keeps_validity;
};

// The type table; nullopt for a code that is not a field type.
std::optional<TypeRule> RuleOf(int code) {
  switch (code) {
    case kFieldBoolean:
      return TypeRule{1, UnitsRule::Zero, 0, false, true};
    case kFieldChar:
      return TypeRule{1, UnitsRule::One, 0, false, true};
    case kFieldWideChar:
      return TypeRule{2, UnitsRule::One, 0, false, true};
    case kFieldUInt8:
      return TypeRule{1, UnitsRule::Clamp, 3, false, true};
    case kFieldUInt16:
      return TypeRule{2, UnitsRule::Clamp, 5, false, true};
    case kFieldUInt32:
      return TypeRule{4, UnitsRule::Clamp, 10, false, true};
    case kFieldInt8:
      return TypeRule{1, UnitsRule::Clamp, 3, false, true};
    case kFieldInt16:
      return TypeRule{2, UnitsRule::Clamp, 5, false, true};
    case kFieldInt32:
      return TypeRule{4, UnitsRule::Clamp, 10, false, true};
    case kFieldAutoInc:
      return TypeRule{4, UnitsRule::Ten, 0, false, false};
    case kFieldSingle:
      return TypeRule{4, UnitsRule::Callers, 0, true, true};
    case kFieldDouble:
      return TypeRule{8, UnitsRule::Callers, 0, true, true};
    case kFieldExtended:
      return TypeRule{10, UnitsRule::Callers, 0, true, true};
    case kFieldComp:
      return TypeRule{8, UnitsRule::Callers, 0, true, true};
    case kFieldCurrency:
      return TypeRule{8, UnitsRule::Callers, 0, true, true};
    case kFieldDate:
      return TypeRule{4, UnitsRule::Zero, 0, false, true};
    case kFieldTime:
      return TypeRule{4, UnitsRule::Zero, 0, false, true};
    case kFieldDateTime:
      return TypeRule{8, UnitsRule::Zero, 0, false, true};
    case kFieldBytes:
      return TypeRule{0, UnitsRule::Callers, 0, false, false};
    case kFieldShortString:
    case kFieldShortStringLocale:
    case kFieldZString:
    case kFieldZStringLocale:
    case kFieldWideZString:
      return TypeRule{0, UnitsRule::Callers, 0, false, true};
    default:
      // The whole range of codes shares one row: 8 bytes in the record, and no units, decimals or
      // default.
      if (code >= kFieldBlob && code <= kFieldBinary) return TypeRule{8, UnitsRule::Zero, 0, false, false};
      return std::nullopt;
  }
}

// For Clamp a value out of range becomes the top and is not refused: with a top of 5, units of 3
// stay 3, while 7 and -1 both become 5.
int StoredUnits(const TypeRule& rule, int units) {
  switch (rule.units) {
    case UnitsRule::Zero:
      return 0;
    case UnitsRule::One:
      return 1;
    case UnitsRule::Ten:
      return 10;
    case UnitsRule::Clamp:
      return units >= 0 && units <= rule.clamp_top ? units : rule.clamp_top;
    case UnitsRule::Callers:
      return units;
  }
  return units;
}

bool SameName(std::string_view a, std::string_view b) {
  return CompareShortStrNoCase(a, b, 255) == 0;
}

std::string_view Cut(std::string_view s, std::size_t n) {
  return s.substr(0, std::min(s.size(), n));
}

std::int32_t ClampToInt32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

bool IsEngineFieldType(int code) {
  return RuleOf(code).has_value();
}

// Gives -1 for an unknown code and for units that a sized type cannot take. Sized strings need
// room for a length byte or a terminator: 20 units make 20 bytes for kFieldBytes, 21 for a short
// string or a ZString, and 42 for a wide ZString, whose units take 2 bytes each.
int EngineFieldLength(int code, int units) {
  const auto rule = RuleOf(code);
  if (!rule) return -1;
  if (rule->length > 0) return rule->length;
  // The sized types: the length byte of a short string holds at most 255, and no record can hold
  // a field of more than 64 KB, which also keeps the sums below from overflowing.
  switch (code) {
    case kFieldBytes:
      return units >= 1 && units <= 65535 ? units : -1;
    case kFieldShortString:
    case kFieldShortStringLocale:
      return units >= 1 && units <= 255 ? units + 1 : -1;
    case kFieldZString:
    case kFieldZStringLocale:
      return units >= 1 && units <= 65535 ? units + 1 : -1;
    case kFieldWideZString:
      return units >= 1 && units <= 32767 ? (units + 1) * 2 : -1;
    default:
      return -1;
  }
}

// ---------------------------------------------------------------------------------------------
// Errors

void TjzDataDictionary::Raise(int id) const {
  RaiseFmt(id, {name_});
}

void TjzDataDictionary::RaiseFmt(int id, const TVarRecs& args) const {
  RaiseJzExceptionFmt<EjzException>(GeneralStringTable, id, args);
}

void TjzDataDictionary::CheckFieldNo(int field_no) const {
  if (field_no < 0 || field_no >= FieldCount()) RaiseFmt(kErrorItemNumber, {name_, field_no});
}

// The parameter is the place of the text in the public method's argument list, which goes into the
// error when the text cannot be converted.
std::string TjzDataDictionary::ToAnsi(std::string_view utf8, int parameter) const {
  auto ansi = Utf8ToCodePage(utf8, CP_ACP);
  if (!ansi) RaiseFmt(kErrorParameter, {name_, parameter});
  return *std::move(ansi);
}

// ---------------------------------------------------------------------------------------------
// Life

TjzDataDictionary::TjzDataDictionary(int block_size) {
  if (!IsValidBlockSize(block_size)) RaiseFmt(kErrorBlockSize, {block_size});
  fields_.reserve(kFieldCapacityAtStart);
  indexes_.reserve(kIndexCapacityAtStart);
  // File 0 and index 0 are built directly, without the Add methods. Index 0 has FieldCount -1 like
  // a user index and a key of 8 bytes; Clear, DeleteIndex and SwapContents all leave it in place,
  // so the index table is never empty.
  try {
    FilePtr file(NewPooled<FileDescriptor>());
    file->FileNo = 0;
    file->Description.Assign(GeneralStringTable != nullptr ? GeneralStringTable->GetText(kTextDataFile) : "");
    file->Extension = "JZ2";
    file->BlockSize = block_size;
    file->FileType = kDataFileType;
    files_.push_back(file.get());
    file.release();

    IndexPtr index(NewPooled<IndexDescriptor>());
    const std::string name =
        GeneralStringTable != nullptr ? GeneralStringTable->GetText(kTextSequentialIndex) : "";
    index->IndexNo = 0;
    index->Name.Assign(name);
    index->Description.Assign(name);
    index->FileNo = 0;
    index->KeyLength = 8;
    index->FieldCount = -1;
    index->AllowDups = false;
    index->Ascending = true;
    index->CaseInsensitive = true;
    indexes_.push_back(index.get());
    index.release();
  } catch (...) {
    // The destructor does not run when the constructor raises, so a file already pushed is freed
    // here. Index 0 needs no such care: its push is the last step and fits into the capacity
    // reserved above.
    for (FileDescriptor* f : files_) FreePooled(f);
    throw;
  }
}

TjzDataDictionary::~TjzDataDictionary() {
  for (FileDescriptor* f : files_) FreePooled(f);
  for (FieldDescriptor* f : fields_) FreeField(f);
  for (IndexDescriptor* i : indexes_) FreePooled(i);
}

// Index 0 stays in either case, and with all_files false so does file 0. With all_files true the
// data file goes too, which makes room for another one, since CheckFileForAdd takes a data file
// only into an empty table; until a file is added, FileBlockSize answers 4096.
void TjzDataDictionary::Clear(bool all_files) {
  const std::size_t keep_files = all_files || files_.empty() ? 0 : 1;
  for (std::size_t i = keep_files; i < files_.size(); ++i) FreePooled(files_[i]);
  files_.resize(keep_files);
  blob_file_no_ = 0;
  for (FieldDescriptor* f : fields_) FreeField(f);
  fields_.clear();
  logical_record_length_ = 0;
  for (std::size_t i = 1; i < indexes_.size(); ++i) FreePooled(indexes_[i]);
  indexes_.resize(1);
  defaults_.clear();
}

void TjzDataDictionary::DeleteIndex(int index_no) {
  if (read_only_) Raise(kErrorDictionaryReadOnly);
  if (index_no < 1 || index_no >= IndexCount()) RaiseFmt(kErrorItemNumber, {name_, index_no});
  FreePooled(indexes_[static_cast<std::size_t>(index_no)]);
  indexes_.erase(indexes_.begin() + index_no);
  // IndexNo has to equal the place in the vector: after index 2 of 0 to 4 is deleted, the former 3
  // and 4 become 2 and 3. Index numbers that a caller has kept shift in the same way.
  for (std::size_t i = static_cast<std::size_t>(index_no); i < indexes_.size(); ++i)
    indexes_[i]->IndexNo = static_cast<std::int32_t>(i);
}

// With a capacity of 10, the append that finds 9 fields first grows it to 30. As the room is there
// beforehand, push_back itself cannot fail, and the caller may release its smart pointer right
// after the call.
void TjzDataDictionary::AppendField(FieldDescriptor* field) {
  // Grown before the append, so that a failure leaves the table and its count as they were.
  if (FieldCount() + 1 >= field_capacity_) {
    fields_.reserve(static_cast<std::size_t>(field_capacity_ + kFieldCapacityStep));
    field_capacity_ += kFieldCapacityStep;
  }
  fields_.push_back(field);
}

void TjzDataDictionary::AppendIndex(IndexDescriptor* index) {
  if (IndexCount() + 1 >= index_capacity_) {
    indexes_.reserve(static_cast<std::size_t>(index_capacity_ + kIndexCapacityStep));
    index_capacity_ += kIndexCapacityStep;
  }
  indexes_.push_back(index);
}

// Swapping pointers and numbers raises nothing, so ReadFromStream replaces the contents wholly or
// not at all. The capacities travel with their vectors, as AppendField and AppendIndex rely on the
// two agreeing. The name is not exchanged.
void TjzDataDictionary::SwapContents(TjzDataDictionary& other) {
  std::swap(blob_file_no_, other.blob_file_no_);
  std::swap(logical_record_length_, other.logical_record_length_);
  std::swap(leading_flag_, other.leading_flag_);
  std::swap(field_capacity_, other.field_capacity_);
  std::swap(index_capacity_, other.index_capacity_);
  files_.swap(other.files_);
  fields_.swap(other.fields_);
  indexes_.swap(other.indexes_);
  std::swap(indexes_[0], other.indexes_[0]);  // each keeps its own index 0
  defaults_.swap(other.defaults_);
}

// ---------------------------------------------------------------------------------------------
// Files

void TjzDataDictionary::CheckFileForAdd(std::string_view extension, int block_size, int file_type) const {
  if (!IsValidExtension(extension)) RaiseFmt(kErrorExtension, {name_, std::string(extension)});
  if (!IsValidBlockSize(block_size)) RaiseFmt(kErrorBlockSize, {block_size});
  // A data file can only be file 0, the one whose block size FileBlockSize reads.
  if (file_type == kDataFileType && !files_.empty()) Raise(kErrorSecondDataFile);
  for (const FileDescriptor* f : files_) {
    if (f->Extension.View() == extension) RaiseFmt(kErrorDuplicateExtension, {name_, std::string(extension)});
  }
  if (file_type == kBlobFileType) {
    for (const FileDescriptor* f : files_) {
      if (f->FileType == kBlobFileType) Raise(kErrorSecondBlobFile);
    }
  }
  // FileType is stored in one byte, where 256 would turn into 0; 4 is the place of file_type among
  // the arguments.
  if (file_type < 0 || file_type > 255) RaiseFmt(kErrorParameter, {name_, 4});
}

int TjzDataDictionary::AddFile(std::string_view description, std::string_view extension, int block_size,
                               int file_type) {
  if (read_only_) Raise(kErrorDictionaryReadOnly);
  const std::string ansi_description = ToAnsi(description, 1);
  const std::string ansi_extension = ToAnsi(extension, 2);
  return AddFileAnsi(ansi_description, ansi_extension, block_size, file_type);
}

int TjzDataDictionary::AddFileAnsi(std::string_view description, std::string_view extension, int block_size,
                                   int file_type) {
  if (read_only_) Raise(kErrorDictionaryReadOnly);
  // Cut first and checked afterwards, so that the search for duplicates sees what will be stored:
  // ABCD clashes with an ABC that is already there. The three characters are counted in the
  // converted ANSI text.
  const std::string_view ext = Cut(extension, 3);
  CheckFileForAdd(ext, block_size, file_type);

  FilePtr file(NewPooled<FileDescriptor>());
  file->FileNo = FileCount();
  file->Description = description;
  file->Extension = ext;
  file->BlockSize = block_size;
  file->FileType = static_cast<std::uint8_t>(file_type);
  files_.push_back(file.get());
  const int file_no = file.release()->FileNo;
  if (file_type == kBlobFileType) blob_file_no_ = file_no;
  return file_no;
}

// ---------------------------------------------------------------------------------------------
// Fields

void TjzDataDictionary::AddField(std::string_view name, std::string_view description, int field_type,
                                 int units, int decimals, bool required, const ValidityCheck* validity) {
  if (read_only_) Raise(kErrorDictionaryReadOnly);
  const std::string ansi_name = ToAnsi(name, 1);
  const std::string ansi_description = ToAnsi(description, 2);
  AddFieldAnsi(ansi_name, ansi_description, field_type, units, decimals, required, validity);
}

// Derives what a field stores from its type and units and places it right behind the last one,
// without alignment gaps: an Int16 at offset 0 puts a following Double at offset 2, and the
// logical length becomes 10. The checks come before the descriptor is made, so a refused field
// leaves the dictionary as it was.
FieldDescriptor& TjzDataDictionary::AddFieldAnsi(std::string_view name, std::string_view description,
                                                 int field_type, int units, int decimals, bool required,
                                                 const ValidityCheck* validity) {
  if (read_only_) Raise(kErrorDictionaryReadOnly);
  const ShortStr<31> stored_name(name);
  if (FindField(stored_name) >= 0) RaiseFmt(kErrorDuplicateField, {name_, stored_name.Str()});
  const auto rule = RuleOf(field_type);
  if (!rule) RaiseFmt(kErrorFieldType, {field_type});
  const int stored_units = StoredUnits(*rule, units);
  const int length = EngineFieldLength(field_type, stored_units);
  if (length < 0) RaiseFmt(kErrorParameter, {name_, 4});
  // A check without a default, or on a type that keeps none, is dropped without an error. Only the
  // default is copied further down; the picture and the limits are left to Assign.
  const bool keep_default = validity != nullptr && validity->HasDefault && rule->keeps_validity;
  // Default holds 256 bytes and SetDefaultValues copies the field's full length out of it. A short
  // string of 255 units takes 256 bytes and just fits; a ZString of 256 units takes 257 and is
  // refused.
  if (keep_default && length > kMaxValidityLength) RaiseFmt(kErrorParameter, {name_, 7});
  const std::int32_t offset = fields_.empty() ? 0 : fields_.back()->Offset + fields_.back()->Length;
  // Added in 64 bits so that the sum itself cannot overflow; the limit in turn keeps the offset of
  // the next field within 32 bits.
  if (static_cast<std::int64_t>(offset) + length > kMaxLogicalLength) Raise(kErrorRecordTooLong);

  FieldPtr field(NewPooled<FieldDescriptor>());
  field->FieldNo = FieldCount();
  field->Name = stored_name;
  field->Description = description;
  field->Units = stored_units;
  field->Decimals = rule->callers_decimals ? decimals : 0;
  field->Offset = offset;
  field->Length = length;
  field->FieldType = static_cast<EngineFieldType>(field_type);
  field->Required = field_type == kFieldAutoInc ? false : required;
  if (keep_default) {
    field->Validity = NewPooled<ValidityCheck>();
    field->Validity->HasDefault = true;
    std::memcpy(field->Validity->Default, validity->Default, sizeof validity->Default);
  }
  AppendField(field.get());
  FieldDescriptor& added = *field.release();
  logical_record_length_ = added.Offset + added.Length;
  return added;
}

// ---------------------------------------------------------------------------------------------
// Indexes

int TjzDataDictionary::CompositeKeyLength(const IndexDescriptor& index) const {
  // Adds the field lengths and one bit for each key field, rounded up to whole bytes. An Int32 and
  // a short string of 10 units give 4 + 11 + 1 = 16; a ninth key field would need a second flag
  // byte. The field numbers are used as subscripts unchecked, so callers check them first.
  int length = 0;
  for (int i = 0; i < index.FieldCount; ++i)
    length += fields_[static_cast<std::size_t>(index.FieldNumbers[i])]->Length;
  return length + (index.FieldCount + 7) / 8;
}

void TjzDataDictionary::AddIndex(std::string_view name, std::string_view description, int file_no,
                                 std::span<const std::int32_t> field_numbers,
                                 std::span<const std::string> helper_names, bool allow_dups, bool ascending,
                                 bool case_insensitive) {
  const std::string ansi_name = ToAnsi(name, 1);
  const std::string ansi_description = ToAnsi(description, 2);
  std::vector<std::string> ansi_helpers;
  ansi_helpers.reserve(helper_names.size());
  for (const std::string& helper : helper_names) ansi_helpers.push_back(ToAnsi(helper, 6));
  AddIndexAnsi(ansi_name, ansi_description, file_no, field_numbers, ansi_helpers, allow_dups, ascending,
               case_insensitive);
}

void TjzDataDictionary::AddIndexAnsi(std::string_view name, std::string_view description, int file_no,
                                     std::span<const std::int32_t> field_numbers,
                                     std::span<const std::string> helper_names, bool allow_dups,
                                     bool ascending, bool case_insensitive) {
  const ShortStr<31> stored_name(name);
  if (FindIndex(stored_name) >= 0) RaiseFmt(kErrorDuplicateIndex, {name_, stored_name.Str()});
  if (file_no < 0 || file_no >= FileCount()) RaiseFmt(kErrorFileNumber, {name_, file_no});
  // The descriptor holds 16 key fields; more must never reach it.
  if (field_numbers.size() > static_cast<std::size_t>(kMaxKeyFields)) RaiseFmt(kErrorParameter, {name_, 4});
  // Helper names come either not at all or one for each key field, because they are matched by
  // position.
  if (!helper_names.empty() && helper_names.size() != field_numbers.size())
    RaiseFmt(kErrorParameter, {name_, 6});
  for (const std::int32_t n : field_numbers) {
    if (n < 0 || n >= FieldCount()) RaiseFmt(kErrorKeyFieldNumber, {name_, n});
  }

  IndexPtr index(NewPooled<IndexDescriptor>());
  index->IndexNo = IndexCount();
  index->Name = stored_name;
  index->Description = description;
  index->FileNo = file_no;
  // Zero fields get through here and give a key length of 0; CheckValid is what refuses such an
  // index.
  index->FieldCount = static_cast<std::int32_t>(field_numbers.size());
  for (std::size_t i = 0; i < field_numbers.size(); ++i) {
    index->FieldNumbers[i] = field_numbers[i];
    if (!helper_names.empty()) index->KeyHelperNames[i].Assign(helper_names[i]);
  }
  index->KeyLength = CompositeKeyLength(*index);
  index->AllowDups = allow_dups;
  index->Ascending = ascending;
  index->CaseInsensitive = case_insensitive;
  AppendIndex(index.get());
  index.release();
}

void TjzDataDictionary::AddUserIndex(std::string_view name, std::string_view description, int file_no,
                                     int key_length, bool allow_dups, bool ascending, bool case_insensitive) {
  if (read_only_) Raise(kErrorDictionaryReadOnly);
  const std::string ansi_name = ToAnsi(name, 1);
  const std::string ansi_description = ToAnsi(description, 2);
  AddUserIndexAnsi(ansi_name, ansi_description, file_no, key_length, allow_dups, ascending, case_insensitive);
}

void TjzDataDictionary::AddUserIndexAnsi(std::string_view name, std::string_view description, int file_no,
                                         int key_length, bool allow_dups, bool ascending,
                                         bool case_insensitive) {
  if (read_only_) Raise(kErrorDictionaryReadOnly);
  if (file_no < 0 || file_no >= FileCount()) RaiseFmt(kErrorFileNumber, {name_, file_no});
  // The whole value counts: a key length whose low 16 bits alone look valid would give
  // bookmarks of 64 KB and more, or of a negative size.
  if (key_length < 1 || key_length > 1024) RaiseFmt(kErrorKeyLength, {key_length});

  IndexPtr index(NewPooled<IndexDescriptor>());
  index->IndexNo = IndexCount();
  index->Name = name;
  index->Description = description;
  index->FileNo = file_no;
  index->KeyLength = key_length;
  // Marks an index whose key is not made of fields: its key length is the caller's and is never
  // computed, and CheckValid skips its key checks. A name already in use is not refused here but
  // by CheckValid.
  index->FieldCount = -1;
  index->AllowDups = allow_dups;
  index->Ascending = ascending;
  index->CaseInsensitive = case_insensitive;
  AppendIndex(index.get());
  index.release();
}

// ---------------------------------------------------------------------------------------------
// Assign and checks

void TjzDataDictionary::Assign(const TPersistent* source) {
  if (read_only_) Raise(kErrorDictionaryReadOnly);
  const auto* src = dynamic_cast<const TjzDataDictionary*>(source);
  if (src == nullptr) Raise(kErrorNotADictionary);
  // Has to come before Clear, which would otherwise empty the source as well.
  if (src == this) return;

  // The data file goes too, because the copies pass through AddFileAnsi, which refuses a second
  // one. The old contents are not held aside: a failure further down leaves this dictionary empty,
  // not as it was.
  Clear(true);
  leading_flag_ = src->leading_flag_;
  try {
    for (const FileDescriptor* f : src->files_) {
      AddFileAnsi(f->Description.View(), f->Extension.View(), f->BlockSize, f->FileType);
    }
    for (const FieldDescriptor* f : src->fields_) {
      FieldDescriptor& added = AddFieldAnsi(f->Name.View(), f->Description.View(), f->FieldType, f->Units,
                                            f->Decimals, f->Required, f->Validity);
      // AddFieldAnsi has taken only the default, and nothing from a check without one, so the
      // whole check replaces it, picture and limits included. The copy is allocated before the old
      // check is freed, so the field never points at freed memory if the pool runs out.
      if (f->Validity != nullptr) {
        ValidityPtr copy(NewPooled<ValidityCheck>());
        *copy = *f->Validity;
        FreePooled(added.Validity);
        added.Validity = copy.release();
      }
    }
    for (std::size_t i = 1; i < src->indexes_.size(); ++i) {
      const IndexDescriptor& x = *src->indexes_[i];
      if (x.FieldCount == -1) {
        AddUserIndexAnsi(x.Name.View(), x.Description.View(), x.FileNo, x.KeyLength, x.AllowDups, x.Ascending,
                         x.CaseInsensitive);
      } else {
        const int count = std::clamp(x.FieldCount, 0, kMaxKeyFields);
        std::vector<std::string> helpers;
        for (int k = 0; k < count; ++k) helpers.push_back(x.KeyHelperNames[k].Str());
        AddIndexAnsi(x.Name.View(), x.Description.View(), x.FileNo,
                     std::span<const std::int32_t>(x.FieldNumbers, static_cast<std::size_t>(count)), helpers,
                     x.AllowDups, x.Ascending, x.CaseInsensitive);
      }
    }
  } catch (...) {
    Clear(true);
    throw;
  }
}

// Stops at the first fault it finds. It also writes: the key length of each composite index is
// computed again from the current field lengths, so WriteToStream, which calls this first, stores
// lengths that match the fields.
void TjzDataDictionary::CheckValid() {
  if (fields_.empty()) Raise(kErrorNoFields);
  // With a block of 4096 bytes, 4060 are left for a record, null flags included.
  if (PhysicalRecordLength() > FileBlockSize() - kRecordOverhead) Raise(kErrorRecordTooLong);
  if (IndexCount() > kMaxIndexes) {
    RaiseJzExceptionFmt<EjzException>(ServerStringTable, kErrorTooManyIndexes, {name_});
  }
  for (std::size_t i = 1; i < indexes_.size(); ++i) {
    IndexDescriptor& index = *indexes_[i];
    if (index.FieldCount == -1) continue;
    if (index.FieldCount == 0) Raise(kErrorNoKeyFields);
    for (int k = 0; k < index.FieldCount; ++k) {
      const std::int32_t n = index.FieldNumbers[k];
      if (n < 0 || n >= FieldCount()) RaiseFmt(kErrorKeyFieldNumber, {name_, n});
    }
    index.KeyLength = CompositeKeyLength(index);
  }
  for (int i = 0; i < FieldCount(); ++i) {
    // FindField gives the first match, so an answer other than i means that an earlier field has
    // the same name: with fields 1 and 4 named alike, the check of 4 finds 1.
    if (FindField(fields_[static_cast<std::size_t>(i)]->Name) != i) {
      RaiseFmt(kErrorDuplicateField, {name_, fields_[static_cast<std::size_t>(i)]->Name.Str()});
    }
  }
  for (int i = 1; i < IndexCount(); ++i) {
    // The loop starts at 1 but FindIndex searches from 0, so a clash with index 0 is found as
    // well.
    if (FindIndex(indexes_[static_cast<std::size_t>(i)]->Name) != i) {
      RaiseFmt(kErrorDuplicateIndex, {name_, indexes_[static_cast<std::size_t>(i)]->Name.Str()});
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Look-ups

const FieldDescriptor& TjzDataDictionary::GetField(int field_no) const {
  CheckFieldNo(field_no);
  return *fields_[static_cast<std::size_t>(field_no)];
}

const IndexDescriptor& TjzDataDictionary::GetIndex(int index_no) const {
  if (index_no < 0 || index_no >= IndexCount()) RaiseFmt(kErrorItemNumber, {name_, index_no});
  return *indexes_[static_cast<std::size_t>(index_no)];
}

const FileDescriptor& TjzDataDictionary::GetFile(int file_no) const {
  if (file_no < 0 || file_no >= FileCount()) RaiseFmt(kErrorItemNumber, {name_, file_no});
  return *files_[static_cast<std::size_t>(file_no)];
}

int TjzDataDictionary::FindField(std::string_view name) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (SameName(fields_[i]->Name, name)) return static_cast<int>(i);
  }
  return -1;
}

int TjzDataDictionary::FindIndex(std::string_view name) const {
  for (std::size_t i = 0; i < indexes_.size(); ++i) {
    if (SameName(indexes_[i]->Name, name)) return static_cast<int>(i);
  }
  return -1;
}

std::string TjzDataDictionary::GetFieldName(int field_no) const {
  return GetField(field_no).Name.Str();
}
bool TjzDataDictionary::GetFieldRequired(int field_no) const {
  return GetField(field_no).Required;
}
// The check still belongs to the field, and the pointer is null for a field without one. It must
// not be used after Clear, Assign or ReadFromStream, which free the field.
const ValidityCheck* TjzDataDictionary::GetFieldValidity(int field_no) const {
  return GetField(field_no).Validity;
}
std::string TjzDataDictionary::GetIndexName(int index_no) const {
  return GetIndex(index_no).Name.Str();
}
int TjzDataDictionary::GetIndexKeyLength(int index_no) const {
  return GetIndex(index_no).KeyLength;
}
bool TjzDataDictionary::IsUserIndex(int index_no) const {
  return GetIndex(index_no).FieldCount == -1;
}
// Index 0 gives 8 + 24 = 32; a user index with the longest key gives 1024 + 24 = 1048.
int TjzDataDictionary::IndexBookmarkSize(int index_no) const {
  return GetIndexKeyLength(index_no) + 24;
}

int TjzDataDictionary::FileBlockSize() const {
  return files_.empty() ? 4096 : files_[0]->BlockSize;
}

// This is where the null flags start, so the methods that touch a record buffer all have to use
// it. A single Int32 field has a logical length of 4 but gives 8 here: its flag lies in byte 8 and
// PhysicalRecordLength is 9.
int TjzDataDictionary::RecordDataLength() const {
  return MaxInteger(logical_record_length_, 8);
}

int TjzDataDictionary::PhysicalRecordLength() const {
  return RecordDataLength() + (FieldCount() + 7) / 8;
}

// ---------------------------------------------------------------------------------------------
// Record buffers

void TjzDataDictionary::InitRecord(void* record) const {
  // A set flag bit means null, so a fresh record has null in each field with zeros beneath. The
  // buffer has to hold PhysicalRecordLength bytes; a dictionary without fields leaves it
  // untouched.
  if (record == nullptr || fields_.empty()) return;
  auto* bytes = static_cast<unsigned char*>(record);
  std::memset(bytes, 0, static_cast<std::size_t>(PhysicalRecordLength()));
  SetAllFlagBits(bytes + RecordDataLength(), FieldCount());
}

bool TjzDataDictionary::IsRecordFieldNull(int field_no, const void* record) const {
  CheckFieldNo(field_no);
  if (record == nullptr) return true;
  return TestFlagBit(static_cast<const unsigned char*>(record) + RecordDataLength(), field_no);
}

// For a null field only is_null is set and value keeps what it held. A caller that wants just the
// null state may pass a null value; otherwise value needs room for the field's Length, since the
// stored bytes are copied as they are.
void TjzDataDictionary::GetRecordField(int field_no, const void* record, void* value, bool& is_null) const {
  is_null = IsRecordFieldNull(field_no, record);
  if (is_null || value == nullptr) return;
  const FieldDescriptor& field = *fields_[static_cast<std::size_t>(field_no)];
  std::memcpy(value, static_cast<const unsigned char*>(record) + field.Offset,
              static_cast<std::size_t>(field.Length));
}

// Flag and data change together: a null value sets the flag and clears the bytes, so old contents
// do not stay behind a null field. A value has to supply the field's full Length, however short
// the text in it is.
void TjzDataDictionary::SetRecordField(int field_no, void* record, const void* value) const {
  CheckFieldNo(field_no);
  if (record == nullptr) return;
  auto* bytes = static_cast<unsigned char*>(record);
  const FieldDescriptor& field = *fields_[static_cast<std::size_t>(field_no)];
  if (value != nullptr) {
    ClearFlagBit(bytes + RecordDataLength(), field_no);
    std::memcpy(bytes + field.Offset, value, static_cast<std::size_t>(field.Length));
  } else {
    SetFlagBit(bytes + RecordDataLength(), field_no);
    std::memset(bytes + field.Offset, 0, static_cast<std::size_t>(field.Length));
  }
}

// The bytes are cleared in both directions, so lifting the null gives zeros, not the value from
// before. Data written straight into the field has to come after this call.
void TjzDataDictionary::SetRecordFieldNull(int field_no, void* record, bool is_null) const {
  CheckFieldNo(field_no);
  if (record == nullptr) return;
  auto* bytes = static_cast<unsigned char*>(record);
  const FieldDescriptor& field = *fields_[static_cast<std::size_t>(field_no)];
  if (is_null) {
    SetFlagBit(bytes + RecordDataLength(), field_no);
  } else {
    ClearFlagBit(bytes + RecordDataLength(), field_no);
  }
  std::memset(bytes + field.Offset, 0, static_cast<std::size_t>(field.Length));
}

// Fills only fields that are still null, so values already stored survive and the flags must be
// set up beforehand, as InitRecord does. The numbers in defaults_ cannot outlive their fields,
// because Clear empties both.
void TjzDataDictionary::SetDefaultValues(void* record) const {
  if (record == nullptr) return;
  auto* bytes = static_cast<unsigned char*>(record);
  unsigned char* flags = bytes + RecordDataLength();
  for (const std::int32_t n : defaults_) {
    const FieldDescriptor& field = *fields_[static_cast<std::size_t>(n)];
    if (!TestFlagBit(flags, n) || field.Validity == nullptr || !field.Validity->HasDefault) continue;
    std::memcpy(bytes + field.Offset, field.Validity->Default, static_cast<std::size_t>(field.Length));
    ClearFlagBit(flags, n);
  }
}

// ---------------------------------------------------------------------------------------------
// Stream

void TjzDataDictionary::WriteToStream(TStream& stream) {
  // A dictionary that is not valid raises here, before the first byte is written. After this the
  // order of the writes is the format: Loader reads the same values in the same order, so a change
  // on one side needs the same change on the other.
  CheckValid();
  TWriter w(stream, kStreamBufferSize);
  w.WriteBoolean(leading_flag_);
  w.WriteInteger(FileCount());
  for (const FileDescriptor* f : files_) {
    w.WriteString(f->Description);
    w.WriteString(f->Extension);
    w.WriteInteger(f->BlockSize);
    w.WriteInteger(f->FileType);
  }
  w.WriteInteger(FieldCount());
  for (const FieldDescriptor* f : fields_) {
    w.WriteString(f->Name);
    w.WriteString(f->Description);
    w.WriteInteger(f->Units);
    w.WriteInteger(f->Decimals);
    w.WriteInteger(f->Offset);
    w.WriteInteger(f->Length);
    w.WriteInteger(f->FieldType);
    w.WriteBoolean(f->Required);
    w.WriteBoolean(f->Validity != nullptr);
    if (f->Validity != nullptr) {
      const ValidityCheck& v = *f->Validity;
      w.WriteString(v.Picture);
      w.WriteBoolean(v.HasMin);
      w.WriteBoolean(v.HasMax);
      w.WriteBoolean(v.HasDefault);
      // The values go out as bare bytes without a size of their own; the reader takes the Length
      // written earlier.
      if (v.HasMin) w.Write(v.Min, f->Length);
      if (v.HasMax) w.Write(v.Max, f->Length);
      if (v.HasDefault) w.Write(v.Default, f->Length);
    }
  }
  w.WriteInteger(logical_record_length_);
  // The count includes index 0, which is not written itself: three indexes give a 3 and two
  // entries.
  w.WriteInteger(IndexCount());
  for (std::size_t i = 1; i < indexes_.size(); ++i) {
    const IndexDescriptor& x = *indexes_[i];
    w.WriteString(x.Name);
    w.WriteString(x.Description);
    w.WriteInteger(x.FileNo);
    w.WriteInteger(x.KeyLength);
    w.WriteInteger(x.FieldCount);
    for (int k = 0; k < x.FieldCount; ++k) {
      w.WriteInteger(x.FieldNumbers[k]);
      // An empty name is left out, not written as an empty string; the loader tells the two cases
      // apart by the type of the next value.
      if (!x.KeyHelperNames[k].Empty()) w.WriteString(x.KeyHelperNames[k]);
    }
    w.WriteBoolean(x.AllowDups);
    w.WriteBoolean(x.Ascending);
    w.WriteBoolean(x.CaseInsensitive);
  }
  w.FlushBuffer();
}

// Reads one stream into a dictionary that nobody else sees yet, checking as it goes. Every value
// remembers where it started, so that a refusal names the offset of the value at fault.
struct TjzDataDictionary::Loader {
  TjzDataDictionary& dict;  // the dictionary being filled
  TReader reader;
  std::int64_t at = 0;  // stream offset of the value being read

  Loader(TjzDataDictionary& d, TStream& stream) : dict(d), reader(stream, kStreamBufferSize) {}

  [[noreturn]] void Fault() const { dict.RaiseFmt(kErrorParameter, {dict.name_, ClampToInt32(at)}); }

  std::int32_t Integer() {
    at = reader.Position();
    return reader.ReadInteger();
  }
  bool Boolean() {
    at = reader.Position();
    return reader.ReadBoolean();
  }
  std::string String() {
    at = reader.Position();
    return reader.ReadString();
  }
  void Raw(void* buffer, int count) {
    at = reader.Position();
    reader.Read(buffer, count);
  }
  // A count of entries that each take at least min_bytes of the rest of the stream.
  std::int32_t Count(std::int32_t low, std::int64_t min_bytes) {
    const std::int32_t n = Integer();
    // Stops a damaged count before memory is reserved for it. An index count of 5 with low 1 and
    // 13 bytes for each entry needs 4 * 13 = 52 bytes left in the stream. The product is formed in
    // 64 bits and cannot overflow.
    if (n < low || (static_cast<std::int64_t>(n) - low) * min_bytes > reader.Remaining()) Fault();
    return n;
  }

  // Goes through AddFileAnsi, so a loaded file meets the same checks as an added one and
  // blob_file_no_ is set on the way. The file table has to be empty before this, or the data file
  // would be refused as a second one.
  void ReadFiles() {
    const std::int32_t count = Count(0, 8);
    for (std::int32_t i = 0; i < count; ++i) {
      const std::string description = String();
      const std::string extension = String();
      const std::int32_t block_size = Integer();
      const std::int32_t file_type = Integer();
      dict.AddFileAnsi(description, extension, block_size, file_type);
    }
  }

  // Does not use AddFieldAnsi: the stream states offsets, lengths and the logical length, and they
  // are compared with what the fields add up to. The first field has to start at 0 and each later
  // one where the one before it ended.
  void ReadFields() {
    const std::int32_t count = Count(0, 16);
    dict.fields_.reserve(static_cast<std::size_t>(count) + 1);
    // One more than needed, so AppendField, which grows once the count plus one reaches the
    // capacity, does not grow during the load.
    dict.field_capacity_ = count + 1;
    std::int64_t end = 0;  // where the next field must start
    for (std::int32_t i = 0; i < count; ++i) {
      FieldPtr field(NewPooled<FieldDescriptor>());
      field->FieldNo = i;
      field->Name.Assign(String());
      field->Description.Assign(String());
      field->Units = Integer();
      field->Decimals = Integer();
      field->Offset = Integer();
      // The length and the type are read before the offset is judged, and each read moves the
      // remembered position. The earlier one is kept so that a refusal can name the offset's own
      // place.
      const std::int64_t offset_at = at;
      field->Length = Integer();
      const std::int64_t length_at = at;
      const std::int32_t type = Integer();
      if (!IsEngineFieldType(type)) dict.RaiseFmt(kErrorFieldType, {type});
      field->FieldType = static_cast<EngineFieldType>(type);
      if (field->Length != EngineFieldLength(type, field->Units)) {
        at = length_at;
        Fault();
      }
      if (field->Offset != end) {
        at = offset_at;
        Fault();
      }
      end += field->Length;
      if (end > kMaxLogicalLength) {
        at = length_at;
        Fault();
      }
      field->Required = Boolean();
      if (Boolean()) {
        // Min, Max and Default hold 256 bytes each.
        if (field->Length > kMaxValidityLength) Fault();
        field->Validity = NewPooled<ValidityCheck>();
        ValidityCheck& v = *field->Validity;
        v.Picture.Assign(String());
        v.HasMin = Boolean();
        v.HasMax = Boolean();
        v.HasDefault = Boolean();
        if (v.HasMin) Raw(v.Min, field->Length);
        if (v.HasMax) Raw(v.Max, field->Length);
        if (v.HasDefault) Raw(v.Default, field->Length);
      }
      const bool has_default = field->Validity != nullptr && field->Validity->HasDefault;
      dict.AppendField(field.get());
      field.release();
      if (has_default) dict.defaults_.push_back(i);
    }
    const std::int32_t logical = Integer();
    // By now end stands behind the last field: an Int16 and a Double give 10, and the stream has
    // to say the same.
    if (logical != end) Fault();
    dict.logical_record_length_ = logical;
  }

  // Runs after the files and the fields, because file numbers, key fields and key lengths are
  // checked against them. The count includes index 0, which the dictionary already has, so count -
  // 1 entries follow.
  void ReadIndexes() {
    const std::int32_t count = Count(1, 13);
    if (count > kMaxIndexes) Fault();
    dict.indexes_.reserve(static_cast<std::size_t>(count) + 1);
    dict.index_capacity_ = count + 1;
    for (std::int32_t i = 1; i < count; ++i) {
      IndexPtr index(NewPooled<IndexDescriptor>());
      index->IndexNo = i;
      index->Name.Assign(String());
      index->Description.Assign(String());
      index->FileNo = Integer();
      if (index->FileNo < 0 || index->FileNo >= dict.FileCount()) {
        dict.RaiseFmt(kErrorFileNumber, {dict.name_, index->FileNo});
      }
      index->KeyLength = Integer();
      const std::int64_t key_length_at = at;
      index->FieldCount = Integer();
      // An index without fields is the validity check's own fault, said with its own code.
      if (index->FieldCount == 0) dict.Raise(kErrorNoKeyFields);
      // A composite index needs 1 to 16 fields, since the loop below writes into arrays of that
      // size; -1 is a user index and skips the loop.
      if (index->FieldCount != -1 && (index->FieldCount < 1 || index->FieldCount > kMaxKeyFields)) Fault();
      for (int k = 0; k < index->FieldCount; ++k) {
        index->FieldNumbers[k] = Integer();
        if (index->FieldNumbers[k] < 0 || index->FieldNumbers[k] >= dict.FieldCount()) {
          dict.RaiseFmt(kErrorKeyFieldNumber, {dict.name_, index->FieldNumbers[k]});
        }
        // A helper name is there when a string comes next; a key field number or the flags
        // otherwise.
        if (reader.NextValue() == vaString) index->KeyHelperNames[k].Assign(String());
      }
      // A user index states its own length, from 1 to 1024. For a composite one the stored length
      // has to match the sum over its fields, which can be computed now that the field numbers are
      // checked.
      const bool key_length_ok = index->FieldCount == -1
                                     ? index->KeyLength >= 1 && index->KeyLength <= 1024
                                     : index->KeyLength == dict.CompositeKeyLength(*index);
      if (!key_length_ok) {
        at = key_length_at;
        Fault();
      }
      index->AllowDups = Boolean();
      index->Ascending = Boolean();
      index->CaseInsensitive = Boolean();
      dict.AppendIndex(index.get());
      index.release();
    }
  }

  void Read() {
    try {
      dict.leading_flag_ = Boolean();
      ReadFiles();
      ReadFields();
      ReadIndexes();
    } catch (const EReadError&) {
      // Turns a failed read into the dictionary's own error, which names the place where that
      // value began; other exceptions pass unchanged.
      Fault();
    }
  }
};

// Loads into a temporary, so an exception leaves this dictionary as it was; after the swap the
// temporary holds the old contents and frees them on return. It borrows the name for its error
// messages, and Clear removes the data file its constructor made, so that the stream can bring its
// own. References to the old files, fields and indexes end here, except to index 0.
void TjzDataDictionary::ReadFromStream(TStream& stream) {
  TjzDataDictionary loaded(4096);
  loaded.name_ = name_;
  loaded.Clear(true);
  {
    Loader loader(loaded, stream);
    loader.Read();
  }  // the reader puts the stream right after the last value here
  SwapContents(loaded);
}
