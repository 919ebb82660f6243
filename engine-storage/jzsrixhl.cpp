/*
 * Builds and compares index keys, leaving each field to a helper looked up by name. Helpers sit in
 * one registry: registering and unregistering hold its write side, a lookup its read side. A
 * TjzIndexKey resolves its helpers once, when constructed from a dictionary's index, and keeps the
 * pointers; BuildKey then turns a record into a key and Compare orders two such keys, both using
 * the offsets worked out there. Unit start-up must come first, since it creates the registry and
 * puts the two built-in helpers in it.
 */
#include "engine-storage/jzsrixhl.h"

#include <cstring>
#include <string>

#include "engine-storage/jzkeycmp.h"
#include "engine-storage/jztbbase.h"
#include "engine/jzllexcp.h"

// Null before start-up and after exit. FindIndexHelper and UnregisterIndexHelper check for that;
// RegisterIndexHelper does not, so it needs a started unit.
TjzThreadList* IndexHelperRegistry = nullptr;

namespace {

bool IsShortString(EngineFieldType type) {
  return type == kFieldShortString || type == kFieldShortStringLocale;
}

// Holds the registry's write side for a scope.
class RegistryWriteGuard {
 public:
  explicit RegistryWriteGuard(TjzThreadList* registry) : registry_(registry) { registry_->BeginWrite(); }
  ~RegistryWriteGuard() { registry_->EndWrite(); }
  RegistryWriteGuard(const RegistryWriteGuard&) = delete;
  RegistryWriteGuard& operator=(const RegistryWriteGuard&) = delete;

 private:
  TjzThreadList* registry_;
};

TjzSrIndexHelper* CreateDefaultHelper(std::string_view name) {
  return new TjzSrIndexHelper(name);
}
TjzSrIndexHelper* CreateNumbersOnlyHelper(std::string_view name) {
  return new TjzSrNumbersOnlyIH(name);
}

// These records stand in for class references: Parent links a helper class to its ancestor and
// Create makes an instance under a given name.
constexpr TjzSrIndexHelperClass kDefaultHelperClass = {"TjzSrIndexHelper", nullptr, CreateDefaultHelper};
constexpr TjzSrIndexHelperClass kNumbersOnlyHelperClass = {"TjzSrNumbersOnlyIH", &kDefaultHelperClass,
                                                           CreateNumbersOnlyHelper};

// Every field type but the BLOB kinds.
EngineFieldTypeSet DefaultHelperTypes() {
  EngineFieldTypeSet set;
  for (int t = kFieldBoolean; t <= kFieldDateTime; ++t) set.set(static_cast<std::size_t>(t));
  for (int t = kFieldBytes; t <= kFieldWideZString; ++t) set.set(static_cast<std::size_t>(t));
  return set;
}

EngineFieldTypeSet NumbersOnlyHelperTypes() {
  EngineFieldTypeSet set;
  set.set(kFieldShortString);
  set.set(kFieldShortStringLocale);
  return set;
}

// Start-up and exit each run once.
bool g_unit_started = false;

}  // namespace

// Walks the Parent chain and compares addresses, so a copy of a class record would not match. A
// class counts as inheriting from itself.
bool TjzSrIndexHelperClass::InheritsFrom(const TjzSrIndexHelperClass& ancestor) const {
  for (const TjzSrIndexHelperClass* c = this; c != nullptr; c = c->Parent)
    if (c == &ancestor) return true;
  return false;
}

TjzSrIndexHelper::TjzSrIndexHelper(std::string_view name) : TjzUCStrListItem(name) {}

const TjzSrIndexHelperClass& TjzSrIndexHelper::Class() {
  return kDefaultHelperClass;
}

void TjzSrIndexHelper::Initialize(const TVarRecs& args) {}

// A negative length copies the whole field. For the two short string types length counts
// characters, so one more byte is copied for the length byte, which is then set to the cut length:
// length 3 turns 5,"Hello" into 3,"Hel".
void TjzSrIndexHelper::BuildKey(const void* source, void* dest, const FieldDescriptor& field,
                                std::int32_t length) {
  auto* key = static_cast<unsigned char*>(dest);
  if (length < 0) {
    std::memcpy(dest, source, static_cast<std::size_t>(field.Length));
  } else if (IsShortString(field.FieldType)) {
    std::memcpy(dest, source, static_cast<std::size_t>(length) + 1);
    key[0] = static_cast<unsigned char>(length);
  } else {
    std::memcpy(dest, source, static_cast<std::size_t>(length));
  }
}

// Here length is in storage bytes, unlike BuildKey's character count for short strings; a negative
// one means the whole field.
std::int32_t TjzSrIndexHelper::CompareKey(const void* a, const void* b, const FieldDescriptor& field,
                                          std::int32_t length, bool noCase) {
  return CompareFieldValues(a, b, field.FieldType, length < 0 ? field.Length : length, noCase);
}

const TjzSrIndexHelperClass& TjzSrNumbersOnlyIH::Class() {
  return kNumbersOnlyHelperClass;
}

// Keeps the characters '0' to '9' and the byte 254 and closes up the gaps: 6,"A1-2B3" becomes
// 3,"123". Bytes of dest past the last kept character are not written, so the caller has to clear
// them beforehand, as TjzIndexKey::BuildKey does.
void TjzSrNumbersOnlyIH::BuildKey(const void* source, void* dest, const FieldDescriptor& field,
                                  std::int32_t length) {
  std::int32_t limit = length >= 0 ? length : field.Units;
  const auto* src = static_cast<const unsigned char*>(source);
  auto* key = static_cast<unsigned char*>(dest);
  // The source's length byte never reaches past the field's own characters.
  const int available = field.Length > 1 ? field.Length - 1 : 0;
  const int n = src[0] < available ? src[0] : available;
  if (limit > available) limit = available;  // the key has the field's room
  int out = 0;
  // The limit counts kept characters, not those read; 255 is the most the length byte can hold.
  for (int i = 1; i <= n && out < limit && out < 255; ++i) {
    const unsigned char c = src[i];
    if ((c >= '0' && c <= '9') || c == 254) key[1 + out++] = c;
  }
  key[0] = static_cast<unsigned char>(out);
}

void RegisterIndexHelper(const TjzSrIndexHelperClass& helperClass, std::string_view name,
                         const EngineFieldTypeSet& fieldTypes, const TVarRecs& args) {
  // Held to the end of the function, so it also covers the Free in the handler below, which
  // changes the registry.
  RegistryWriteGuard guard(IndexHelperRegistry);
  TjzSrIndexHelper* helper = helperClass.Create(name);
  // A refused helper never entered the registry, so it is freed here before the error is raised.
  if (!IndexHelperRegistry->Insert(helper)) {
    Free(helper);
    RaiseJzExceptionFmt<EjzServerException>(GeneralStringTable, kErrorHelperRegistered, {std::string(name)});
  }
  helper->SetFieldTypes(fieldTypes);
  try {
    helper->Initialize(args);
  } catch (...) {
    Free(helper);  // leaves the registry
    throw;
  }
}

void UnregisterIndexHelper(const TjzSrIndexHelperClass& helperClass) {
  if (IndexHelperRegistry == nullptr) return;
  RegistryWriteGuard guard(IndexHelperRegistry);
  // Runs from the end so that a deletion does not shift entries still to be visited. Helpers of
  // derived classes go too.
  for (int i = IndexHelperRegistry->Count() - 1; i >= 0; --i) {
    auto* helper = static_cast<TjzSrIndexHelper*>(IndexHelperRegistry->Items(i));
    if (helper->HelperClass().InheritsFrom(helperClass)) IndexHelperRegistry->DeleteAt(i);
  }
}

TjzSrIndexHelper* FindIndexHelper(std::string_view name) {
  if (IndexHelperRegistry == nullptr) return nullptr;
  const ShortString key(name);
  // A name that does not fit a ShortString is refused; otherwise its cut form could match another
  // helper.
  if (key.Length() != static_cast<int>(name.size())) return nullptr;
  TjzPortalReadGuard guard(IndexHelperRegistry->Portal());
  const int i = IndexHelperRegistry->IndexOf(key.Raw());
  return i < 0 ? nullptr : static_cast<TjzSrIndexHelper*>(IndexHelperRegistry->Items(i));
}

// ---------------------------------------------------------------------------------------------
// Index keys

TjzIndexKey::TjzIndexKey(const TjzDataDictionary& dictionary, int indexNo) {
  const IndexDescriptor& index = dictionary.GetIndex(indexNo);
  ascending_ = index.Ascending;
  no_case_ = index.CaseInsensitive;
  // A negative field count marks a user index: its key length comes from the descriptor, and no
  // fields or helpers are set up.
  if (index.FieldCount < 0) {
    user_index_ = true;
    key_length_ = index.KeyLength;
    return;
  }
  const int count = index.FieldCount < kMaxKeyFields ? index.FieldCount : kMaxKeyFields;
  int offset = 0;
  for (int i = 0; i < count; ++i) {
    const FieldDescriptor& field = dictionary.GetField(index.FieldNumbers[i]);
    const std::string name = index.KeyHelperNames[i].Str();
    TjzSrIndexHelper* helper = FindIndexHelper(name);
    if (helper == nullptr)
      RaiseJzExceptionFmt<EjzServerException>(GeneralStringTable, kErrorHelperNotRegistered, {name});
    if (!helper->FieldTypes().test(field.FieldType))
      RaiseJzExceptionFmt<EjzServerException>(GeneralStringTable, kErrorHelperFieldType,
                                              {name, IntToStr(field.FieldType)});
    KeyField k{field, offset, helper};
    k.field.Validity = nullptr;
    fields_.push_back(k);
    record_null_bits_.push_back(index.FieldNumbers[i]);
    offset += field.Length;
  }
  // The fields lie back to back, followed by one null bit per field rounded up to bytes. Fields of
  // 4, 11 and 8 bytes start at 0, 4 and 15; the null bits start at 23 and the key takes 24 bytes.
  null_offset_ = offset;
  key_length_ = offset + (count + 7) / 8;
  record_null_offset_ = dictionary.RecordDataLength();
}

// Returns false and leaves key untouched for a user index, whose key the caller must supply.
bool TjzIndexKey::BuildKey(const void* record, void* key) const {
  if (user_index_) return false;
  const auto* rec = static_cast<const unsigned char*>(record);
  auto* out = static_cast<unsigned char*>(key);
  std::memset(out, 0, static_cast<std::size_t>(key_length_));
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const KeyField& k = fields_[i];
    // The record's null bits go by field number, the key's by position in the index. A null field
    // keeps its zeroed bytes.
    if (TestFlagBit(rec + record_null_offset_, record_null_bits_[i])) {
      SetFlagBit(out + null_offset_, static_cast<int>(i));
      continue;
    }
    k.helper->BuildKey(rec + k.field.Offset, out + k.key_offset, k.field, -1);
  }
  return true;
}

// The first differing field decides. A negative or too large fieldCount means all fields, and 0
// makes any two keys equal; a user index ignores both limits and compares its full key length.
std::int32_t TjzIndexKey::Compare(const void* a, const void* b, int fieldCount, int partialLength) const {
  if (user_index_) {
    KeyCompareInfo info;
    info.FullLength = key_length_;
    info.Ascending = ascending_;
    return KeyCompareBytes(a, b, info);
  }
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  const int count = static_cast<int>(fields_.size());
  const int n = fieldCount < 0 || fieldCount > count ? count : fieldCount;
  for (int i = 0; i < n; ++i) {
    const KeyField& k = fields_[static_cast<std::size_t>(i)];
    const bool null_x = TestFlagBit(x + null_offset_, i);
    const bool null_y = TestFlagBit(y + null_offset_, i);
    std::int32_t r = 0;
    if (null_x || null_y) {
      // Null ranks below every value before the index direction is applied; two nulls tie and the
      // next field decides.
      r = null_x == null_y ? 0 : (null_x ? -1 : 1);
    } else {
      std::int32_t length = -1;
      // Only the last compared field may be partial. A partialLength of 3 gives 4 bytes for a
      // short string, counting its length byte, and 6 for type 50, never more than the field
      // holds.
      if (i == n - 1 && partialLength > 0) {
        // A partial length counts characters; the comparison is given storage bytes.
        const int t = k.field.FieldType;
        length = IsShortString(static_cast<EngineFieldType>(t)) ? partialLength + 1
                 : t == 50                                      ? partialLength * 2
                                                                : partialLength;
        if (length > k.field.Length) length = k.field.Length;
      }
      r = k.helper->CompareKey(x + k.key_offset, y + k.key_offset, k.field, length, no_case_);
    }
    if (r != 0) return ApplySign(ascending_, r < 0 ? -1 : 1);
  }
  return 0;
}

namespace unit_jzsrixhl {

void Initialize() {
  if (g_unit_started) return;
  IndexHelperRegistry = new TjzThreadList;
  try {
    RegisterIndexHelper(TjzSrIndexHelper::Class(), "", DefaultHelperTypes(), {});
    RegisterIndexHelper(TjzSrNumbersOnlyIH::Class(), "NumbersOnly", NumbersOnlyHelperTypes(), {});
  } catch (...) {
    // The started flag is still false here, so a failed start can be tried again.
    FreeAndNil(IndexHelperRegistry);
    throw;
  }
  g_unit_started = true;
}

void Finalize() {
  if (!g_unit_started) return;
  g_unit_started = false;
  // The second call alone would remove both, since every class derived from the default helper
  // matches it.
  UnregisterIndexHelper(TjzSrNumbersOnlyIH::Class());
  UnregisterIndexHelper(TjzSrIndexHelper::Class());
  FreeAndNil(IndexHelperRegistry);
}

}  // namespace unit_jzsrixhl
