// Tables: the index by name or by fields, key buffers and key search, Locate and Lookup, ranges,
// master and detail, emptying, and the Exclusive and ReadOnly settings.

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "classlib/sysutils.h"
#include "engine/jzdb.h"
#include "engine/jzdbbase.h"
#include "engine/jzllexcp.h"
#include "engine/jzsrmgr.h"
#include "platform/bytes.h"
#include "platform/codepage.h"
#include "platform/scopeguard.h"

namespace {

constexpr int kTrailerSize = 6;

std::vector<std::string> SplitNames(const std::string& names) {
  std::vector<std::string> out;
  std::string part;
  for (char c : names + ";") {
    if (c == ';') {
      const std::string t = Trim(part);
      if (!t.empty()) out.push_back(t);
      part.clear();
    } else {
      part += c;
    }
  }
  return out;
}

Variant ValueAt(const Variant& values, int i, int count) {
  if (values.IsArray()) return values[i];
  if (count != 1) DatabaseError("Wrong number of key values");
  return values;
}

}  // namespace

TjzBaseTable::TjzBaseTable(TComponent* owner) : TjzDataSet(owner), index_defs_(this), master_link_(this) {
  master_link_.OnMasterChange = [this](TDataSet*) { MasterChanged(); };
  master_link_.OnMasterDisable = [this](TDataSet*) { MasterDisabled(); };
}

TjzBaseTable::~TjzBaseTable() = default;

bool TjzBaseTable::Streaming() const {
  return HasState(csLoading) || HasState(csReading);
}

void TjzBaseTable::SetExclusive(bool value) {
  // A database opened exclusively opens every table of its exclusively; streaming keeps what
  // the resource says, as the database applies its own setting once it is read.
  if (!Streaming()) {
    const TjzBaseDatabase* database = GetDatabase();
    if (database != nullptr && database->Exclusive()) value = true;
  }
  if (value == exclusive_) return;
  if (Active()) Close();
  exclusive_ = value;
}

void TjzBaseTable::SetReadOnly(bool value) {
  if (Active()) RaiseDBError(this, kErrorTableMustBeClosed);
  if (!Streaming()) {
    const TjzBaseDatabase* database = GetDatabase();
    if (database != nullptr && database->ReadOnly()) value = true;
  }
  read_only_ = value;
}

void TjzBaseTable::SetMasterSource(TDataSource* source) {
  if (source != nullptr && IsLinkedTo(source))
    RaiseDBErrorFmt(this, kErrorCircularDataLink, {source->Name()});
  master_link_.SetDataSource(source);
}

void TjzBaseTable::SetTableName(const std::string& value) {
  TjzDataSet::SetTableName(value);
  index_defs_.SetUpdated(false);
}

void TjzBaseTable::DataEvent(TDataEvent event, std::intptr_t info) {
  if (event == dePropertyChange && !LostConnection()) index_defs_.SetUpdated(false);
  TjzDataSet::DataEvent(event, info);
}

// ---------------------------------------------------------------------------------------------
// Open, close and the index

TjzHandle TjzBaseTable::OpenCursorHandle() {
  TMemoryStream reply;
  const std::string index = name_mode_ ? index_name_ : std::string();
  const TjzHandle cursor = OpenTableCursorOn(index, reply);
  std::uint8_t number[4] = {};
  reply.ReadBuffer(number, 4);
  const std::int32_t index_no = jzbytes::GetI32(number);
  if (index_no < 0 || index_no >= dictionary_->IndexCount()) {
    GetServerEngine()->CloseServerCursor(cursor);
    CheckResult(kErrorOutOfRange);
  }
  index_no_ = index_no;
  // No index asked for reads as none, not as the sequential index's name.
  index_name_ = index.empty() ? std::string() : dictionary_->GetIndexName(index_no_);
  field_descs_.Build(*dictionary_);
  index_defs_.SetUpdated(false);
  // Field-names mode: the index whose fields fit, chosen now that the dictionary is known.
  if (!name_mode_ && !index_field_names_.empty()) {
    const std::string name = IndexNameForFields(index_field_names_);
    const std::int32_t switched = GetServerEngine()->SwitchToIndex(cursor, name, 0, false);
    if (switched != 0) {
      GetServerEngine()->CloseServerCursor(cursor);
      range_stack_.Clear();
      CheckResult(switched);
    }
    index_no_ = dictionary_->FindIndex(name);
    index_name_ = dictionary_->GetIndexName(index_no_);
  }
  return cursor;
}

std::string TjzBaseTable::IndexNameForFields(const std::string& fields) {
  const std::vector<std::string> wanted = SplitNames(fields);
  for (int i = 1; i < dictionary_->IndexCount(); ++i) {
    const IndexDesc desc = MakeIndexDesc(dictionary_->GetIndex(i));
    if (desc.KeyFieldCount < wanted.size()) continue;
    bool fits = true;
    for (std::size_t k = 0; k < wanted.size() && fits; ++k) {
      const int field = desc.KeyFields[k] - 1;
      fits = field >= 0 && field < dictionary_->FieldCount() &&
             CompareNameText(CodePageToUtf8(dictionary_->GetField(field).Name.View()).value_or(""),
                             wanted[k]) == 0;
    }
    if (fits) return desc.Name;
  }
  DatabaseErrorFmt("No index for fields '%s'", {fields}, this);
}

int TjzBaseTable::CursorBookmarkSize() {
  return dictionary_->IndexBookmarkSize(index_no_);
}

std::int32_t TjzBaseTable::GetCursorProps(TjzCursorProps& props) {
  TjzDataSet::GetCursorProps(props);
  props.KeySize =
      index_no_ >= 0 && index_no_ < dictionary_->IndexCount() ? dictionary_->GetIndexKeyLength(index_no_) : 0;
  props.IndexCount = dictionary_->IndexCount();
  return 0;
}

void TjzBaseTable::GetIndexInfo() {
  const IndexDesc desc = MakeIndexDesc(dictionary_->GetIndex(index_no_));
  std::memset(index_fields_, 0, sizeof index_fields_);
  index_field_count_ = std::min<int>(desc.KeyFieldCount, kMaxKeyFields);
  for (int i = 0; i < index_field_count_; ++i) index_fields_[i] = desc.KeyFields[i];
  case_insensitive_ = desc.CaseInsensitive != 0;
}

void TjzBaseTable::AllocKeyBuffers() {
  key_buffers_.assign(
      6, std::vector<std::uint8_t>(static_cast<std::size_t>(physical_length_ + kTrailerSize), 0));
  for (int n = 0; n < 6; ++n) InitKeyBuffer(n);
}

void TjzBaseTable::InitKeyBuffer(int n) {
  std::uint8_t* buffer = KeyBuffer(n);
  std::memset(buffer + physical_length_, 0, kTrailerSize);
  dictionary_->InitRecord(buffer);
  dictionary_->SetDefaultValues(buffer);
}

std::int32_t TjzBaseTable::KeyFieldCount(int n) {
  return jzbytes::GetI32(KeyBuffer(n) + physical_length_);
}
void TjzBaseTable::SetKeyFieldCount(int n, std::int32_t count) {
  jzbytes::PutI32(KeyBuffer(n) + physical_length_, count);
}
std::uint8_t& TjzBaseTable::KeyExclusive(int n) {
  return KeyBuffer(n)[physical_length_ + 4];
}
std::uint8_t& TjzBaseTable::KeyModified(int n) {
  return KeyBuffer(n)[physical_length_ + 5];
}

void TjzBaseTable::InternalClose() {
  std::exception_ptr first;
  try {
    TjzDataSet::InternalClose();
  } catch (...) {
    first = std::current_exception();
  }
  key_buffers_.clear();
  key_buffer_ = -1;
  index_field_count_ = 0;
  std::memset(index_fields_, 0, sizeof index_fields_);
  if (first) std::rethrow_exception(first);
}

void TjzBaseTable::CloseCursorHandle(TjzHandle cursor) {
  // The table's cursor is closed even when the helper's close fails; the first error is raised.
  std::exception_ptr first;
  try {
    CloseHelperCursor();
  } catch (...) {
    first = std::current_exception();
  }
  try {
    TjzDataSet::CloseCursorHandle(cursor);
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  range_stack_.Clear();
  if (first) std::rethrow_exception(first);
}

void TjzBaseTable::ForgetCursor() {
  TjzDataSet::ForgetCursor();
  // The server's range and the helper cursor went with the link.
  helper_cursor_ = 0;
  helper_index_no_ = 0;
  helper_field_names_.clear();
  helper_case_insensitive_ = false;
  range_stack_.Clear();
}

void TjzBaseTable::ActivateFilters() {
  ChangeFilters([this] { TjzDataSet::ActivateFilters(); });
}

void TjzBaseTable::DeactivateFilters() {
  ChangeFilters([this] { TjzDataSet::DeactivateFilters(); });
}

void TjzBaseTable::ChangeFilters(const std::function<void()>& change) {
  // The helper was cloned with the filters as they were: it goes also when the change fails
  // half-way; the first error is raised.
  std::exception_ptr first;
  try {
    change();
  } catch (...) {
    first = std::current_exception();
  }
  try {
    CloseHelperCursor();
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  if (first) std::rethrow_exception(first);
}

bool TjzBaseTable::GetActiveRecBuf(TRecordBuffer& buffer) {
  if (State() == dsSetKey) {
    buffer = key_buffer_ >= 0 && !key_buffers_.empty() ? KeyBuffer(key_buffer_) : nullptr;
    return buffer != nullptr;
  }
  return TjzDataSet::GetActiveRecBuf(buffer);
}

void TjzBaseTable::UpdateIndexDefs() {
  if (index_defs_.Updated()) return;
  const auto fill = [this] {
    index_defs_.Clear();
    for (int i = 0; i < dictionary_->IndexCount(); ++i) {
      const IndexDefinition def = IndexDescToDef(MakeIndexDesc(dictionary_->GetIndex(i)), FieldDefs());
      index_defs_.Add(def.Name, def.Fields, def.Options);
    }
    index_defs_.SetUpdated(true);
  };
  // A table that is open, or opening, has its cursor.
  if (cursor_id_ != 0) {
    fill();
    return;
  }
  // A closed table reads its definitions through a cursor of its own, opened for this only; what
  // the open sets of the index in use is kept as the closed table had it.
  CheckDatabase(true);
  const std::string index_name = index_name_;
  const std::int32_t index_no = index_no_;
  OpenCursor(true);
  std::exception_ptr failed;
  try {
    InternalInitFieldDefs();
    fill();
  } catch (...) {
    failed = std::current_exception();
  }
  try {
    CloseCursor();
  } catch (...) {
    if (!failed) failed = std::current_exception();
  }
  index_name_ = index_name;
  index_no_ = index_no;
  if (failed) std::rethrow_exception(failed);
  CheckDatabase(false);
}

bool TjzBaseTable::GetIsIndexField(const TField* field) {
  for (int i = 0; i < index_field_count_; ++i)
    if (index_fields_[i] == field->FieldNo()) return true;
  return false;
}

void TjzBaseTable::SetIndexName(const std::string& value) {
  name_mode_ = true;
  index_field_names_.clear();
  if (!Active()) {
    index_name_ = value;
    return;
  }
  SwitchIndex(value);
}

void TjzBaseTable::SetIndexFieldNames(const std::string& value) {
  name_mode_ = false;
  index_field_names_ = value;
  if (!Active()) return;
  SwitchIndex(value.empty() ? std::string() : IndexNameForFields(value));
}

void TjzBaseTable::SwitchIndex(const std::string& name) {
  CheckBrowseMode();
  UpdateCursorPos();
  TjzBaseServerEngine* engine = GetServerEngine();
  std::int32_t code = engine->SwitchToIndex(cursor_id_, name, 0, true);
  const bool repositioned = code == kErrorNoCurrentRecord || code == kErrorRecordDeleted;
  if (repositioned) code = engine->SwitchToIndex(cursor_id_, name, 0, false);
  CheckResult(code);
  // The server's range belongs to the old index.
  range_stack_.Clear();
  try {
    index_no_ = name.empty() ? 0 : dictionary_->FindIndex(name);
    if (index_no_ < 0) index_no_ = 0;
    index_name_ = name.empty() ? std::string() : dictionary_->GetIndexName(index_no_);
    GetIndexInfo();
    SetBookmarkSize(CursorBookmarkSize());
    CalcRecordLayout();
    // The buffers grow or shrink with the bookmark.
    SetBufListSize(0);
    SetBufListSize(BufferCount() + 1);
    for (int n = 0; n < 6; ++n) InitKeyBuffer(n);
  } catch (...) {
    Close();
    throw;
  }
  if (repositioned || IsEmpty()) {
    First();
  } else {
    Resync({});
  }
}

// ---------------------------------------------------------------------------------------------
// Keys

void TjzBaseTable::SetKeyValues(int n, const std::vector<Variant>& values,
                                const std::vector<TField*>* fields) {
  if (fields == nullptr) {
    CheckKeyIndex();
    if (static_cast<int>(values.size()) > index_field_count_) DatabaseError("Too many key values", this);
  }
  InitKeyBuffer(n);
  const TDataSetState old = SetTempState(dsSetKey);
  const int edited = std::exchange(key_buffer_, n);
  helper_key_ = fields != nullptr;
  {
    const ScopeGuard restore([&] {
      helper_key_ = false;
      key_buffer_ = edited;
      RestoreState(old);
    });
    for (std::size_t i = 0; i < values.size(); ++i) {
      TField* field = fields != nullptr ? (*fields)[i] : FieldByNumber(index_fields_[i]);
      if (field == nullptr) RaiseDBError(this, kErrorIndexFieldRange);
      field->AssignValue(values[i]);
    }
  }
  SetKeyFieldCount(n, static_cast<std::int32_t>(values.size()));
  KeyModified(n) = 1;
}

std::int32_t TjzBaseTable::SearchKey(TjzHandle cursor, int n, std::int32_t partial_length, void* buffer) {
  const bool own = cursor == cursor_id_;
  // A key of record images cannot be searched on the sequential index.
  if ((own ? index_no_ : helper_index_no_) == 0) return kErrorBadIndexType;
  TjzBaseServerEngine* engine = GetServerEngine();
  std::int32_t fields = KeyFieldCount(n);
  if (!LocalFiltersActive()) {
    std::int32_t code;
    do {
      code = engine->FetchRecordForKey(cursor, false, fields, partial_length, KeyBuffer(n), buffer, true);
    } while (code == kErrorFilterTimeout && !DoServerFilterTimeout());
    return code;
  }
  // With local filters the first passing record of the key is searched under a range of the key;
  // the table's own range is put back whatever happens (the helper has none: it is not made while
  // one is in force). The bounds count their fields as the key search does: the whole fields,
  // then the partial length of the next one.
  std::int32_t bookmark_size = 0;
  CheckResult(engine->GetBookmarkSize(cursor, bookmark_size));
  CheckResult(engine->SetCursorRange(cursor, false, fields, partial_length, KeyBuffer(n), true, fields,
                                     partial_length, KeyBuffer(n), true));
  std::vector<std::uint8_t> temp(buffer == nullptr ? static_cast<std::size_t>(physical_length_) : 0);
  auto* record = buffer != nullptr ? static_cast<std::uint8_t*>(buffer) : temp.data();
  std::int32_t code = 0;
  TBookmark found(static_cast<std::size_t>(std::max(bookmark_size, 0)));
  std::exception_ptr failed;
  try {
    CheckResult(engine->SetToBegin(cursor));
    do {
      code = FetchNext(cursor, kNoLock, record);
    } while (code == 0 && !RecordPassesFilters(record));
    if (code == 0) CheckResult(engine->GetCursorBookmark(cursor, found.data()));
  } catch (...) {
    failed = std::current_exception();
  }
  try {
    CheckResult(engine->ResetCursorRange(cursor));
    if (own && range_stack_.HasCurrent()) SendRange(&range_stack_.Current());
    if (!failed && code == 0) CheckResult(engine->SetToBookmark(cursor, found.data()));
  } catch (...) {
    if (!failed) failed = std::current_exception();
  }
  if (failed) std::rethrow_exception(failed);
  return code == kErrorEof || code == kErrorBof ? kErrorNotFound : code;
}

bool TjzBaseTable::FindKey(const std::vector<Variant>& values) {
  CheckBrowseMode();
  SetKeyValues(0, values);
  return GotoKey();
}

void TjzBaseTable::CheckKeyIndex() {
  if (index_no_ == 0) RaiseDBError(this, kErrorIndexFieldRange);
  if (dictionary_->GetIndex(index_no_).FieldCount < 0)
    throw EjzDatabaseError::Create(DatasetErrorStringTable != nullptr
                                       ? DatasetErrorStringTable->GetText(kErrorIndexFieldMissing)
                                       : std::string());
}

void TjzBaseTable::BeginKeyEdit(int n, bool clear) {
  CheckBrowseMode();
  CheckKeyIndex();
  std::memcpy(KeyBuffer(5), KeyBuffer(n), key_buffers_[5].size());
  if (clear) InitKeyBuffer(n);
  key_buffer_ = n;
  SetState(dsSetKey);
  SetModified(KeyModified(n) != 0);
  DataEvent(deDataSetChange, 0);
}

void TjzBaseTable::EndKeyEdit(bool commit) {
  DataEvent(deCheckBrowseMode, 0);
  if (commit) {
    KeyModified(key_buffer_) = Modified() ? 1 : 0;
  } else {
    std::memcpy(KeyBuffer(key_buffer_), KeyBuffer(5), key_buffers_[5].size());
  }
  key_buffer_ = -1;
  SetState(dsBrowse);
  DataEvent(deDataSetChange, 0);
}

void TjzBaseTable::SetKey() {
  BeginKeyEdit(0, true);
}
void TjzBaseTable::EditKey() {
  BeginKeyEdit(0, false);
}
void TjzBaseTable::SetRangeStart() {
  BeginKeyEdit(1, true);
}
void TjzBaseTable::SetRangeEnd() {
  BeginKeyEdit(2, true);
}
void TjzBaseTable::EditRangeStart() {
  BeginKeyEdit(1, false);
}
void TjzBaseTable::EditRangeEnd() {
  BeginKeyEdit(2, false);
}

std::int32_t TjzBaseTable::KeyFieldCount() {
  CheckActive();
  return KeyFieldCount(EditedKey());
}
void TjzBaseTable::SetKeyFieldCount(std::int32_t count) {
  CheckActive();
  if (count < 0 || count > index_field_count_) DatabaseError("Key field count out of range", this);
  SetKeyFieldCount(EditedKey(), count);
}
bool TjzBaseTable::KeyExclusive() {
  CheckActive();
  return KeyExclusive(EditedKey()) != 0;
}
void TjzBaseTable::SetKeyExclusive(bool value) {
  CheckActive();
  KeyExclusive(EditedKey()) = value ? 1 : 0;
}

void TjzBaseTable::Post() {
  TjzDataSet::Post();
  if (State() == dsSetKey) EndKeyEdit(true);
}

void TjzBaseTable::Cancel() {
  TjzDataSet::Cancel();
  if (State() == dsSetKey) EndKeyEdit(false);
}

void TjzBaseTable::SetFieldData(TField* field, const void* buffer) {
  // A key buffer has no calculated-fields area: a calculated field (number 0 or below) is refused
  // with the fields that are not in the index (the current one, or the helper's while its key is
  // written).
  if (State() == dsSetKey &&
      (field->FieldNo() < 1 || (!helper_key_ && index_field_count_ > 0 && !GetIsIndexField(field))))
    RaiseDBError(this, kErrorFieldNotInIndex);
  TjzDataSet::SetFieldData(field, buffer);
}

bool TjzBaseTable::GotoKey() {
  CheckBrowseMode();
  DoBeforeScroll();
  UpdateCursorPos();
  CursorPosChanged();
  const std::int32_t code = SearchKey(cursor_id_, 0, 0, nullptr);
  if (code == 0) {
    Resync({rmExact, rmCenter});
    DoAfterScroll();
    return true;
  }
  if (code != kErrorNotFound && code != kErrorEof && code != kErrorBof && code != kErrorBadIndexType)
    CheckResult(code);
  return false;
}

bool TjzBaseTable::IndexMatchesFields(const std::vector<TField*>& fields, bool case_insensitive) const {
  if (case_insensitive != case_insensitive_ || fields.empty() ||
      static_cast<int>(fields.size()) > index_field_count_)
    return false;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i]->FieldNo() != index_fields_[i]) return false;
  return true;
}

std::int32_t TjzBaseTable::LocateRecord(const std::string& key_fields, const Variant& key_values,
                                        TLocateOptions options, bool sync, void* buffer) {
  std::vector<TField*> fields;
  GetFieldList(fields, key_fields);
  const int count = static_cast<int>(fields.size());
  UpdateCursorPos();
  CursorPosChanged();
  bool has_null = false;
  for (int i = 0; i < count; ++i) has_null = has_null || VarIsNull(ValueAt(key_values, i, count));
  // An empty partial key cannot be said to the server's key search (no characters of the last
  // field reads as the whole key): the filter, which matches every text, takes it. No fields at
  // all is no partial key: the filter refuses the empty list as it does without the option.
  const bool empty_partial = !has_null && options.Has(loPartialKey) && !fields.empty() &&
                             fields.back()->DataType() == ftString &&
                             ValueAt(key_values, count - 1, count).AsString().empty();
  const bool case_insensitive = options.Has(loCaseInsensitive);
  TjzHandle search = 0;
  if (!has_null && !empty_partial) {
    search = index_no_ != 0 && IndexMatchesFields(fields, case_insensitive)
                 ? cursor_id_
                 : GetHelperCursor(key_fields, case_insensitive);
  }
  if (search == 0) {
    // No index fits, or a range is in force: a temporary filter of the values, searched from the
    // start.
    std::int32_t code = LocateByFilter(fields, key_values, options);
    if (code == 0 && buffer != nullptr) code = GetCurrentFiltered(kNoLock, buffer);
    return code;
  }
  std::vector<Variant> values;
  for (int i = 0; i < count; ++i) values.push_back(ValueAt(key_values, i, count));
  SetKeyValues(0, values, search == cursor_id_ ? nullptr : &fields);
  std::int32_t partial = 0;
  if (options.Has(loPartialKey) && fields.back()->DataType() == ftString) {
    // The length of the text in the key's own bytes (the ANSI page, one a character), not in
    // UTF-8; the key holds what the field takes, so a longer value is cut by the field.
    const std::string text = values.back().AsString();
    const std::optional<std::string> ansi = Utf8ToCodePage(text);
    partial = std::min<std::int32_t>(static_cast<std::int32_t>(ansi ? ansi->size() : text.size()),
                                     fields.back()->Size());
    SetKeyFieldCount(0, count - 1);
  }
  std::int32_t code = SearchKey(search, 0, partial, buffer);
  // The helper found the record on its index; the table's cursor goes there on its own.
  if (code == 0 && sync && search != cursor_id_) code = GetServerEngine()->SetToCursor(cursor_id_, search);
  return code;
}

TjzHandle TjzBaseTable::GetHelperCursor(const std::string& field_names, bool case_insensitive) {
  if (field_names == helper_field_names_ && case_insensitive == helper_case_insensitive_)
    return helper_cursor_;
  CloseHelperCursor();
  // The clone would not have the range; the filter keeps the search inside it.
  if (KeyModified(3) != 0 || KeyModified(4) != 0) return 0;
  index_defs_.Update();
  // The index's case option must be the search's: a search that tells case from case cannot run
  // on an index that does not, nor the other way round.
  const std::vector<std::string> wanted = SplitNames(field_names);
  const TIndexDef* found = nullptr;
  for (int i = 0; i < index_defs_.Count() && found == nullptr && !wanted.empty(); ++i) {
    const TIndexDef* def = index_defs_.Items(i);
    if (def->Options().Has(ixExpression) || def->Options().Has(ixCaseInsensitive) != case_insensitive)
      continue;
    const std::vector<std::string> have = SplitNames(def->Fields());
    bool fits = have.size() >= wanted.size();
    for (std::size_t k = 0; k < wanted.size() && fits; ++k) fits = CompareNameText(have[k], wanted[k]) == 0;
    if (fits) found = def;
  }
  if (found == nullptr) return 0;
  TjzBaseServerEngine* engine = GetServerEngine();
  TjzHandle helper = 0;
  CheckResult(engine->CloneServerCursor(cursor_id_, 0, helper));
  const std::int32_t switched = engine->SwitchToIndex(helper, found->Name(), 0, false);
  if (switched != 0) {
    engine->CloseServerCursor(helper);
    CheckResult(switched);
  }
  helper_cursor_ = helper;
  helper_index_no_ = dictionary_->FindIndex(found->Name());
  helper_field_names_ = field_names;
  helper_case_insensitive_ = case_insensitive;
  return helper_cursor_;
}

void TjzBaseTable::CloseHelperCursor() {
  const TjzHandle helper = std::exchange(helper_cursor_, 0);
  helper_index_no_ = 0;
  helper_field_names_.clear();
  helper_case_insensitive_ = false;
  if (helper != 0) CheckResult(GetServerEngine()->CloseServerCursor(helper));
}

bool TjzBaseTable::Locate(const std::string& key_fields, const Variant& key_values, TLocateOptions options) {
  return LocateWith([&] { return LocateRecord(key_fields, key_values, options, true, nullptr); });
}

Variant TjzBaseTable::Lookup(const std::string& key_fields, const Variant& key_values,
                             const std::string& result_fields) {
  CheckBrowseMode();
  Variant result = Variant::Null();
  // The search moves at most the server's cursor (its position is marked changed, so the next
  // move starts from the active record again; a search through the helper cursor leaves it
  // alone); the found record is read into the spare buffer, and the active record, the scroll
  // events and the controls are left alone.
  TRecordBuffer found = TempBuffer();
  if (found == nullptr) return result;
  const std::int32_t code = LocateRecord(key_fields, key_values, {}, false, found);
  if (code == kErrorFilterTimeout || code == kErrorReplyTimedOut || code == kErrorServerTimeout ||
      code == kErrorOperationTimeout)
    CheckResult(code);
  if (code != 0) return result;
  GetCalcFields(found);
  // The calculated-fields state reads the fields from the buffer just filled.
  const TDataSetState old = SetTempState(dsCalcFields);
  const ScopeGuard restore([&] { RestoreState(old); });
  result = FieldValues(result_fields);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Ranges

void TjzBaseTable::SendRange(const TjzRangeRecord* r) {
  const std::uint8_t* p = r->data();
  const std::int32_t start_length = jzbytes::GetI32(p + 13);
  const std::int32_t end_length = jzbytes::GetI32(p + 26);
  CheckResult(GetServerEngine()->SetCursorRange(
      cursor_id_, false, jzbytes::GetI32(p + 5), jzbytes::GetI32(p + 9), start_length != 0 ? p + 31 : nullptr,
      p[17] != 0, jzbytes::GetI32(p + 18), jzbytes::GetI32(p + 22),
      end_length != 0 ? p + 31 + start_length : nullptr, p[30] != 0));
}

bool TjzBaseTable::ApplyKeyRange() {
  const std::size_t size = static_cast<std::size_t>(physical_length_ + kTrailerSize);
  if (std::memcmp(KeyBuffer(1), KeyBuffer(3), size) == 0 &&
      std::memcmp(KeyBuffer(2), KeyBuffer(4), size) == 0)
    return false;
  if (KeyModified(1) == 0 && KeyModified(2) == 0) {
    CheckResult(GetServerEngine()->ResetCursorRange(cursor_id_));
    range_stack_.ClearCurrent();
  } else {
    TjzRangeRecord record =
        MakeRangeRecord(cursor_id_, KeyFieldCount(1), 0, KeyModified(1) != 0 ? KeyBuffer(1) : nullptr,
                        KeyExclusive(1) == 0, KeyFieldCount(2), 0,
                        KeyModified(2) != 0 ? KeyBuffer(2) : nullptr, KeyExclusive(2) == 0, physical_length_);
    SendRange(&record);
    range_stack_.SetCurrent(std::move(record));
  }
  std::memcpy(KeyBuffer(3), KeyBuffer(1), size);
  std::memcpy(KeyBuffer(4), KeyBuffer(2), size);
  CloseHelperCursor();
  return true;
}

bool TjzBaseTable::ResetRange() {
  if (KeyModified(3) == 0 && KeyModified(4) == 0) return false;
  CheckResult(GetServerEngine()->ResetCursorRange(cursor_id_));
  range_stack_.ClearCurrent();
  InitKeyBuffer(3);
  InitKeyBuffer(4);
  CloseHelperCursor();
  return true;
}

void TjzBaseTable::ApplyRange() {
  CheckBrowseMode();
  if (ApplyKeyRange()) First();
}

void TjzBaseTable::SetRange(const std::vector<Variant>& start_values,
                            const std::vector<Variant>& end_values) {
  CheckBrowseMode();
  SetKeyValues(1, start_values);
  SetKeyValues(2, end_values);
  ApplyRange();
}

// The prepared range (buffers 1 and 2) stays, so that EditRangeStart/End and ApplyRange can take
// it up again.
void TjzBaseTable::CancelRange() {
  CheckBrowseMode();
  UpdateCursorPos();
  if (ResetRange()) Resync({});
}

// ---------------------------------------------------------------------------------------------
// Master and detail

void TjzBaseTable::SetLinkRanges() {
  const std::vector<TField*>& masters = master_link_.Fields();
  std::vector<Variant> values;
  for (TField* field : masters) values.push_back(field->Value());
  SetKeyValues(1, values);
  const std::size_t size = static_cast<std::size_t>(physical_length_ + kTrailerSize);
  std::memcpy(KeyBuffer(2), KeyBuffer(1), size);
}

void TjzBaseTable::CheckMasterRange() {
  if (master_link_.Active() && !master_link_.Fields().empty()) {
    SetLinkRanges();
    ApplyKeyRange();
  }
}

void TjzBaseTable::MasterChanged() {
  if (!Active()) return;
  CheckBrowseMode();
  SetLinkRanges();
  ApplyRange();
}

void TjzBaseTable::MasterDisabled() {
  if (Active()) CancelRange();
}

void TjzBaseTable::DoOnNewRecord() {
  if (master_link_.Active()) {
    const std::vector<TField*>& masters = master_link_.Fields();
    for (std::size_t i = 0; i < masters.size() && static_cast<int>(i) < index_field_count_; ++i) {
      TField* field = FieldByNumber(index_fields_[i]);
      if (field != nullptr) field->Assign(*masters[i]);
    }
  }
  TjzDataSet::DoOnNewRecord();
}

// ---------------------------------------------------------------------------------------------
// Emptying

void TjzBaseTable::EmptyTable() {
  const bool was_active = Active();
  if (was_active) Close();
  CheckDatabase(true);
  CheckResult(GetServerEngine()->EmptyTable(GetDatabase()->GetDatabaseHandle(), 0, TableName()));
  if (was_active) Open();
}
