// The dataset over one server cursor: names and links, open and close, fetching with the local
// filters and the server filter's time-out, navigation and bookmarks, edit, insert, post and
// delete, the record count, field access and the local and server filters.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "classlib/filterexpr.h"
#include "classlib/forms/forms.h"
#include "engine/jzdb.h"
#include "engine/jzdbbase.h"
#include "engine/jzdbfilt.h"
#include "engine/jzllexcp.h"
#include "platform/bytes.h"
#include "platform/scopeguard.h"

namespace {

// A zero-filled fetch buffer that goes with its scope.
struct TempRecord {
  explicit TempRecord(int size) : bytes(static_cast<std::size_t>(size), 0) {}
  std::vector<std::uint8_t> bytes;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Filter items

std::int32_t TjzFilterListItem::Activate() {
  // Activating twice is an error code, not a silent success, so ActivateFilters asks Active()
  // first.
  if (active_) return kErrorNotApplicable;
  active_ = true;
  return 0;
}

std::int32_t TjzFilterListItem::Deactivate() {
  if (!active_) return kErrorNotApplicable;
  active_ = false;
  return 0;
}

bool TjzFilterListItem::MatchesRecord(std::uint8_t* record) {
  // An inactive item accepts each record. It can therefore stay in the list beside active ones
  // without affecting the result.
  if (!active_) return true;
  if (kind_ == Kind::kCallback) return dataset_->FilterRecordCallback(record) != 0;
  const auto length = static_cast<std::size_t>(dataset_->PhysicalLength());
  // Any verdict other than kAccepted rejects the record. The length limits the evaluator to the
  // physical record, without the areas that follow it in the buffer.
  return EvaluateFilterBlock(block_, dataset_->Dictionary(), {record, length}) == TjzFilterVerdict::kAccepted;
}

// ---------------------------------------------------------------------------------------------
// Creation, names and links

TjzDataSet::TjzDataSet(TComponent* owner)
    : TDataSet(owner),
      dictionary_(std::make_unique<TjzDataDictionary>(4096)),
      proxy_(new TjzTableProxy(this)) {
  // The proxy reaches the dataset only through these callbacks. The last two can switch the
  // exclusive and read-only flags on but not off.
  proxy_->CloseDataSet = [this] { CloseFromProxy(); };
  proxy_->UpdateCursorTimeout = [this] { UpdateCursorTimeout(); };
  proxy_->SetDataSetExclusive = [this] { exclusive_ = true; };
  proxy_->SetDataSetReadOnly = [this] { read_only_ = true; };
}

TjzDataSet::~TjzDataSet() {
  // Live streams point back at this dataset and into its buffers, so they are cut off before
  // either goes.
  DetachBlobStreams();
  std::free(old_record_);
}

void TjzDataSet::SetName(const std::string& name) {
  TDataSet::SetName(name);
  proxy_->SetName(name + "_Proxy");
}

void TjzDataSet::Loaded() {
  proxy_->Loaded();
  TDataSet::Loaded();
}

void TjzDataSet::SetTableName(const std::string& value) {
  // While the dataset is being read in, the proxy must be marked as loading before it receives the
  // name; the other two link setters do the same.
  if (HasState(csReading)) proxy_->SetLoading(true);
  proxy_->SetDBName(ExtractBaseName(value).Str());
  if (Active()) DataEvent(dePropertyChange, 0);
}

void TjzDataSet::SetDatabaseName(const std::string& value) {
  if (HasState(csReading)) proxy_->SetLoading(true);
  proxy_->SetOwnerName(value);
  if (Active()) DataEvent(dePropertyChange, 0);
}

void TjzDataSet::SetSessionName(const std::string& value) {
  if (HasState(csReading)) proxy_->SetLoading(true);
  proxy_->SetSessionName(value);
  if (Active()) DataEvent(dePropertyChange, 0);
}

void TjzDataSet::CheckDatabase(bool open) {
  TjzBaseDatabase* database = GetDatabase();
  if (database == nullptr) RaiseDBError(this, kErrorNoDatabase);
  if (open) database->SetActive(true);
}

TjzBaseServerEngine* TjzDataSet::GetServerEngine() {
  // The engine kept by InternalOpen is used only while the dataset is active. Before and after
  // that the session is asked, and the result is null when there is no session.
  if (engine_ != nullptr && Active()) return engine_;
  TjzSession* session = GetSession();
  return session != nullptr ? session->GetServerEngine() : nullptr;
}

void TjzDataSet::CloseFromProxy() {
  // CloseCursor closes the proxy itself, and the flag keeps the proxy's callback from starting a
  // second close in the middle of the first.
  if (!closing_proxy_) Close();
}

void TjzDataSet::InternalHandleException() {
  if (Application != nullptr) Application->HandleException(std::current_exception());
}

// ---------------------------------------------------------------------------------------------
// Time-outs

std::int32_t TjzDataSet::GetEffectiveTimeout() {
  // The value -1 means that the database decides. If there is no database, -1 itself is returned.
  if (timeout_ == -1) {
    TjzBaseDatabase* database = GetDatabase();
    if (database != nullptr) return database->GetEffectiveTimeout();
  }
  return timeout_;
}

void TjzDataSet::SetTimeout(std::int32_t value) {
  if (value == timeout_) return;
  timeout_ = value;
  UpdateCursorTimeout();
}

void TjzDataSet::UpdateCursorTimeout() {
  // Without an open cursor there is nothing to tell the server: OpenTableCursorOn passes the
  // effective time-out when it opens one.
  if (Active() && cursor_id_ != 0)
    CheckResult(GetServerEngine()->SetCursorTimeout(cursor_id_, GetEffectiveTimeout()));
}

// ---------------------------------------------------------------------------------------------
// Open and close

TjzHandle TjzDataSet::tcCreateHandle() {
  if (TableName().empty()) RaiseDBError(this, kErrorNoTableName);
  return OpenCursorHandle();
}

TjzHandle TjzDataSet::OpenCursorHandle() {
  TMemoryStream reply;
  const TjzHandle cursor = OpenTableCursorOn("", reply);
  // The descriptions are derived from the dictionary, which the call above has just filled from
  // the server's reply.
  field_descs_.Build(*dictionary_);
  return cursor;
}

// Opens the cursor and loads the dictionary from the reply. A table that can only be read is tried
// once more in read-only mode.
TjzHandle TjzDataSet::OpenTableCursorOn(const std::string& index, TMemoryStream& reply) {
  for (;;) {
    TjzHandle cursor = 0;
    const std::int32_t code = GetServerEngine()->OpenTableCursor(
        GetDatabase()->GetDatabaseHandle(), TableName(), 0, index, 0, read_only_ ? 0 : 1, exclusive_ ? 0 : 1,
        GetEffectiveTimeout(), cursor, &reply);
    if (code == kErrorTableReadOnly) {
      // If the read-only attempt meets the same code, it raises here; without this test the loop
      // would not end.
      if (read_only_) RaiseDBError(this, kErrorReadOnlyWhenReadOnly);
      read_only_ = true;
      // The refused attempt may have left data in the reply, which must not come before the
      // dictionary of the next one.
      reply.Clear();
      continue;
    }
    CheckResult(code);
    // The dictionary is read from position 4 of the reply, not from its start.
    reply.SetPosition(4);
    dictionary_->ReadFromStream(reply);
    return cursor;
  }
}

void TjzDataSet::OpenCursor(bool info_query) {
  // The order matters: the database must be active before a cursor is asked for, and the cursor
  // must exist before the base class goes on, since InternalOpen works with cursor_id_.
  CheckDatabase(true);
  proxy_->Open();
  cursor_id_ = tcCreateHandle();
  if (cursor_id_ == 0) RaiseDBError(this, kErrorNoCursorHandle);
  TDataSet::OpenCursor(info_query);
}

// Each step runs even if an earlier one failed, so an error in the base class does not leave the
// server cursor or the proxy open. The first error is kept and raised at the end.
void TjzDataSet::CloseCursor() {
  DetachBlobStreams();
  std::exception_ptr first;
  try {
    TDataSet::CloseCursor();
  } catch (...) {
    first = std::current_exception();
  }
  if (cursor_id_ != 0) {
    try {
      CloseCursorHandle(cursor_id_);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
    // Cleared here as well, for the case that CloseCursorHandle threw before it did so.
    cursor_id_ = 0;
  }
  closing_proxy_ = true;
  try {
    proxy_->Close();
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  closing_proxy_ = false;
  if (first) std::rethrow_exception(first);
}

void TjzDataSet::CloseCursorHandle(TjzHandle cursor) {
  // The cursor is closed even when its lock cannot be released, so it is never left open on the
  // server; the first error is raised afterwards.
  TjzBaseServerEngine* engine = GetServerEngine();
  const std::int32_t released = engine->ReleaseRecordLock(cursor, false);
  const std::int32_t closed = engine->CloseServerCursor(cursor);
  // Cleared before the results are checked, so a raised error does not leave the dataset holding
  // the number of a closed cursor.
  cursor_id_ = 0;
  CheckResult(released);
  CheckResult(closed);
}

// Each step builds on earlier ones: the properties give the sizes, the definitions give the
// fields, and the layout needs both the physical length and the bookmark size. Filters come last,
// when the fields they name are bound.
void TjzDataSet::InternalOpen() {
  lost_connection_ = false;
  engine_ = GetSession()->GetServerEngine();
  TjzCursorProps props;
  CheckResult(GetCursorProps(props));
  physical_length_ = props.PhysicalSize;
  SetBookmarkSize(props.BookmarkSize);
  InternalInitFieldDefs();
  GetIndexInfo();
  if (DefaultFields()) CreateFields();
  AdjustStringFieldSizes();
  BindFields(true);
  CalcRecordLayout();
  AllocKeyBuffers();
  InternalFirst();
  CheckMasterRange();
  // Only local evaluation turns the text into an item of the list. With server evaluation
  // ActivateFilters sends the text to the server instead.
  if (filter_eval_ == jzeLocal && !Filter().empty())
    text_filter_item_ = AddExprFilter(ParseFilter(Filter(), FilterOptions()));
  if (OnFilterRecord()) record_filter_item_ = AddCallbackFilter();
  // The items above are only registered; a dataset that is not filtered keeps them ready for a
  // later SetFiltered or FindRecord.
  if (Filtered()) ActivateFilters();
}

void TjzDataSet::InternalClose() {
  std::exception_ptr first;
  // Switching off a server filter sends a request that can fail. The error is held back so that
  // items, fields and engine_ are still cleaned up.
  if (Filtered()) {
    try {
      DeactivateFilters();
    } catch (...) {
      first = std::current_exception();
    }
  }
  FreeFilterItems();
  BindFields(false);
  if (DefaultFields()) DestroyFields();
  // Cleared only after DeactivateFilters, which may still need the server engine.
  engine_ = nullptr;
  if (first) std::rethrow_exception(first);
}

void TjzDataSet::InternalInitFieldDefs() {
  FieldDefs().Clear();
  for (int i = 0; i < dictionary_->FieldCount(); ++i)
    AddFieldDef(FieldDefs(), dictionary_->GetField(i), i + 1);
}

void TjzDataSet::InitFieldDefs() {
  CheckDatabase(true);
  if (TableName().empty()) RaiseDBError(this, kErrorTableUnnamed);
  // With a cursor open the dictionary is already loaded. Otherwise a cursor is opened just to read
  // it and closed again below.
  if (cursor_id_ != 0) {
    InternalInitFieldDefs();
  } else {
    OpenCursor(true);
    // The error is kept until CloseCursor has run, so a failure does not leave the temporary
    // cursor open.
    std::exception_ptr failed;
    try {
      InternalInitFieldDefs();
    } catch (...) {
      failed = std::current_exception();
    }
    CloseCursor();
    if (failed) std::rethrow_exception(failed);
  }
  CheckDatabase(false);
}

// Takes the table's size for string fields that state another one. Calculated fields and fields
// without a definition keep theirs.
void TjzDataSet::AdjustStringFieldSizes() {
  for (int i = 0; i < FieldCount(); ++i) {
    TField* field = Fields(i);
    if (field->FieldKind() != fkData || field->DataType() != ftString) continue;
    const TFieldDef* def = FieldDefs().Find(field->FullName());
    if (def != nullptr && def->Size() != field->Size()) field->SetSize(def->Size());
  }
}

std::int32_t TjzDataSet::GetCursorProps(TjzCursorProps& props) {
  props = TjzCursorProps();
  props.TableName = TableName();
  props.NameSize = 255;
  props.FieldCount = dictionary_->FieldCount();
  // Descriptions are numbered from 1, so Count() names the last one. If it starts at 40 and is 8
  // long, the record size is 48; without fields the size stays at its default.
  if (const TjzFieldDescs::Item* last = field_descs_.Get(field_descs_.Count()))
    props.RecordSize = last->ClientDesc.Offset + last->ClientDesc.Length;
  props.PhysicalSize = dictionary_->PhysicalRecordLength();
  for (int i = 0; i < dictionary_->FieldCount(); ++i) {
    if (dictionary_->GetField(i).Required || dictionary_->GetFieldValidity(i) != nullptr) ++props.CheckCount;
  }
  props.BookmarkSize = CursorBookmarkSize();
  props.FilterCount = FilterItemCount();
  return 0;
}

void TjzDataSet::CalcRecordLayout(bool refresh) {
  // A refresh fetches the sizes again, for callers whose bookmark size or record length may have
  // changed since the dataset was opened.
  if (refresh) {
    TjzCursorProps props;
    CheckResult(GetCursorProps(props));
    physical_length_ = props.PhysicalSize;
    SetBookmarkSize(props.BookmarkSize);
  }
  // The buffer holds the physical record, the calculated fields, the bookmark and one flag byte.
  // With sizes 100, 20 and 16 the offsets are 100, 120 and 136, and the buffer has 137 bytes.
  calc_offset_ = physical_length_;
  bookmark_offset_ = calc_offset_ + CalcFieldsSize();
  flag_offset_ = bookmark_offset_ + BookmarkSize();
  rec_buf_size_ = flag_offset_ + 1;
}

// ---------------------------------------------------------------------------------------------
// Record buffers

TRecordBuffer TjzDataSet::AllocRecordBuffer() {
  auto* buffer = static_cast<TRecordBuffer>(std::calloc(static_cast<std::size_t>(rec_buf_size_), 1));
  if (buffer == nullptr) throw EAssertionFailed("Rec Buf not Assigned (jzdb)");
  return buffer;
}

void TjzDataSet::FreeRecordBuffer(TRecordBuffer& buffer) {
  // Goes backwards because Detach erases the stream from this list; the entries still to be
  // visited keep their places.
  for (std::size_t i = blob_streams_.size(); i-- > 0;)
    if (blob_streams_[i]->record_ == buffer) blob_streams_[i]->Detach();
  std::free(buffer);
  buffer = nullptr;
}

void TjzDataSet::InternalInitRecord(TRecordBuffer buffer) {
  // The buffer is about to be overwritten with a new record, and a stream left open would go on
  // using the old one's field.
  DetachBlobStreams();
  // The defaults come second because InitRecord prepares the whole record and would undo them.
  dictionary_->InitRecord(buffer);
  dictionary_->SetDefaultValues(buffer);
}

void TjzDataSet::ClearCalcFields(TRecordBuffer buffer) {
  std::memset(buffer + calc_offset_, 0, static_cast<std::size_t>(CalcFieldsSize()));
}

void TjzDataSet::GetBookmarkData(TRecordBuffer buffer, TBookmark& bookmark) {
  bookmark.assign(buffer + bookmark_offset_, buffer + bookmark_offset_ + BookmarkSize());
}

void TjzDataSet::SetBookmarkData(TRecordBuffer buffer, const TBookmark& bookmark) {
  // Copies the shorter of the two sizes. A longer bookmark is cut, so it cannot run into the flag
  // byte behind the area.
  std::memcpy(buffer + bookmark_offset_, bookmark.data(),
              std::min<std::size_t>(bookmark.size(), static_cast<std::size_t>(BookmarkSize())));
}

TBookmarkFlag TjzDataSet::GetBookmarkFlag(TRecordBuffer buffer) {
  return static_cast<TBookmarkFlag>(buffer[flag_offset_]);
}

void TjzDataSet::SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) {
  buffer[flag_offset_] = static_cast<std::uint8_t>(flag);
}

// Decides which buffer field access works on in the present state. A false result means no record,
// and callers must then leave the buffer alone.
bool TjzDataSet::GetActiveRecBuf(TRecordBuffer& buffer) {
  switch (State()) {
    case dsBrowse:
      // An empty dataset being browsed may still have an active buffer, but there is no record in
      // it.
      buffer = IsEmpty() ? nullptr : ActiveBuffer();
      break;
    case dsEdit:
    case dsInsert:
      buffer = ActiveBuffer();
      break;
    case dsCalcFields:
      buffer = CalcBuffer();
      break;
    case dsFilter:
      // Set by FilterRecordCallback, and only for as long as the filter handler runs.
      buffer = filter_buffer_;
      break;
    case dsOldValue:
      buffer = old_record_;
      break;
    default:
      buffer = nullptr;
      break;
  }
  return buffer != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Fetching

bool TjzDataSet::DoServerFilterTimeout() {
  // Without a handler cancel stays false, so the fetch that timed out is tried again.
  bool cancel = false;
  if (OnServerFilterTimeout) OnServerFilterTimeout(this, cancel);
  return cancel;
}

// A filter time-out is not the end of the search: the fetch is repeated until it gives another
// result or the handler cancels. Only then does the time-out code reach the caller.
std::int32_t TjzDataSet::FetchNext(TjzHandle cursor, std::uint8_t lock, void* buffer) {
  for (;;) {
    const std::int32_t code = GetServerEngine()->FetchNextRecord(cursor, lock, buffer);
    if (code != kErrorFilterTimeout || DoServerFilterTimeout()) return code;
  }
}

std::int32_t TjzDataSet::FetchPrior(TjzHandle cursor, std::uint8_t lock, void* buffer) {
  for (;;) {
    const std::int32_t code = GetServerEngine()->FetchPriorRecord(cursor, lock, buffer);
    if (code != kErrorFilterTimeout || DoServerFilterTimeout()) return code;
  }
}

std::int32_t TjzDataSet::FetchCurrent(std::uint8_t lock, void* buffer) {
  return GetServerEngine()->FetchRecord(cursor_id_, lock, buffer);
}

// The active items are joined by "and": the first that rejects the record decides. With local
// filtering off each record passes.
bool TjzDataSet::RecordPassesFilters(std::uint8_t* record) {
  if (record == nullptr) return false;
  if (!local_filters_active_) return true;
  for (auto& item : filter_items_)
    if (!item->MatchesRecord(record)) return false;
  return true;
}

std::int32_t TjzDataSet::GetMovedFiltered(bool forward, std::uint8_t lock, void* buffer) {
  // The filters need the record's bytes even when the caller wants none, so a buffer of physical
  // length stands in; otherwise it has size 0.
  TempRecord temp(buffer == nullptr ? physical_length_ : 0);
  auto* record = buffer != nullptr ? static_cast<std::uint8_t*>(buffer) : temp.bytes.data();
  for (;;) {
    const std::int32_t code =
        forward ? FetchNext(cursor_id_, kNoLock, record) : FetchPrior(cursor_id_, kNoLock, record);
    if (code != 0) return code;
    // Records are passed over without a lock, and only the one that matches is locked. Its data is
    // already in the buffer, so this fetch asks for none.
    if (RecordPassesFilters(record)) return lock != kNoLock ? FetchCurrent(lock, nullptr) : 0;
  }
}

std::int32_t TjzDataSet::GetCurrentFiltered(std::uint8_t lock, void* buffer) {
  TempRecord temp(buffer == nullptr ? physical_length_ : 0);
  auto* record = buffer != nullptr ? static_cast<std::uint8_t*>(buffer) : temp.bytes.data();
  const std::int32_t code = FetchCurrent(lock, record);
  if (code == 0 && !RecordPassesFilters(record)) {
    // The lock came with the fetch, before the filters were asked. A rejected record must give it
    // up, or it would stay locked although the caller is told it was not found.
    if (lock != kNoLock) CheckResult(GetServerEngine()->ReleaseRecordLock(cursor_id_, false));
    return kErrorNotFound;
  }
  return code;
}

TGetResult TjzDataSet::GetRecord(TRecordBuffer buffer, TGetMode mode, bool do_check) {
  // Every fetch is a move, or a re-read that the active record is swapped for.
  DetachBlobStreams();
  std::int32_t code = 0;
  switch (mode) {
    case gmCurrent:
      code = GetCurrentFiltered(kNoLock, buffer);
      break;
    case gmNext:
      code = GetNextFiltered(kNoLock, buffer);
      break;
    case gmPrior:
      code = GetPriorFiltered(kNoLock, buffer);
      break;
  }
  if (code == 0) {
    // The flag and the bookmark are stored behind the record in the same buffer;
    // InternalSetToRecord uses that bookmark to bring the cursor back to it.
    SetBookmarkFlag(buffer, bfCurrent);
    CheckResult(GetServerEngine()->GetCursorBookmark(cursor_id_, buffer + bookmark_offset_));
    return grOK;
  }
  // Both ends of the data are normal results and do not raise, whatever do_check says. Other codes
  // raise if it is set and give grError if not.
  if (code == kErrorBof) return grBOF;
  if (code == kErrorEof) return grEOF;
  if (do_check) CheckResult(code);
  return grError;
}

bool TjzDataSet::GetCurrentRecord(TRecordBuffer buffer) {
  // A buffer whose flag is not bfCurrent, such as one for a new record, has no counterpart on the
  // server to read again.
  if (IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return false;
  // The server cursor may stand on another buffered record, so it is moved to the active one
  // before the fetch.
  UpdateCursorPos();
  return GetRecord(buffer, gmCurrent, false) == grOK;
}

// ---------------------------------------------------------------------------------------------
// Navigation and bookmarks

void TjzDataSet::InternalFirst() {
  CheckResult(GetServerEngine()->SetToBegin(cursor_id_));
}

void TjzDataSet::InternalLast() {
  CheckResult(GetServerEngine()->SetToEnd(cursor_id_));
}

void TjzDataSet::InternalGotoBookmark(const TBookmark& bookmark) {
  if (bookmark.empty()) CheckResult(kErrorInvalidHandle);
  CheckResult(GetServerEngine()->SetToBookmark(cursor_id_, bookmark.data()));
}

void TjzDataSet::InternalSetToRecord(TRecordBuffer buffer) {
  CheckResult(GetServerEngine()->SetToBookmark(cursor_id_, buffer + bookmark_offset_));
}

bool TjzDataSet::BookmarkValid(const TBookmark& bookmark) {
  if (cursor_id_ == 0 || bookmark.empty()) return false;
  // A bookmark of another index's size names no record of this one.
  if (static_cast<int>(bookmark.size()) != BookmarkSize()) return false;
  // The test moves the server cursor, so the base class is told first that its idea of the
  // position no longer holds.
  CursorPosChanged();
  if (GetServerEngine()->SetToBookmark(cursor_id_, bookmark.data()) != 0) return false;
  // A bookmark of a record that exists but is rejected by the local filters does not count as
  // valid.
  return GetCurrentFiltered(kNoLock, nullptr) == 0;
}

int TjzDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  // Empty bookmarks are settled without the server: two are equal, and one sorts after any that is
  // not empty.
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return 0;
    return b.empty() ? -1 : 1;
  }
  CheckActive();
  std::int32_t comparison = 0;
  CheckResult(GetServerEngine()->CompareCursorBookmarks(cursor_id_, a.data(), b.data(), comparison));
  // The server's result is reduced to its sign, so callers can rely on -1, 0 and 1.
  return comparison < 0 ? -1 : comparison > 0 ? 1 : 0;
}

bool TjzDataSet::FindRecord(bool restart, bool go_forward) {
  CheckBrowseMode();
  DoBeforeScroll();
  bool found = false;
  UpdateCursorPos();
  CursorPosChanged();
  // A search uses the filters even when the dataset is not filtered: they are switched on for its
  // duration and off again below, also after an error.
  const bool temporary = !Filtered();
  if (temporary) ActivateFilters();
  std::exception_ptr failed;
  try {
    // A restart begins before the first or after the last record, so that record takes part.
    // Without it the search goes on from the active record, which UpdateCursorPos set above.
    if (go_forward) {
      if (restart) InternalFirst();
      found = GetNextFiltered(kNoLock, nullptr) == 0;
    } else {
      if (restart) InternalLast();
      found = GetPriorFiltered(kNoLock, nullptr) == 0;
    }
  } catch (...) {
    failed = std::current_exception();
  }
  if (temporary) {
    try {
      DeactivateFilters();
    } catch (...) {
      if (!failed) failed = std::current_exception();
    }
  }
  if (failed) std::rethrow_exception(failed);
  if (found) {
    // The search moved only the server cursor; this loads the buffers around the record found.
    Resync({rmExact, rmCenter});
    DoAfterScroll();
  }
  return found;
}

// ---------------------------------------------------------------------------------------------
// Edit, insert, post, delete

void TjzDataSet::InternalEdit() {
  // The record is read again together with the lock, so the edit starts from what the server holds
  // now and not from an older buffer.
  CheckResult(FetchCurrent(kWriteLock, ActiveBuffer()));
}

void TjzDataSet::InternalCancel() {
  // The lock InternalEdit took goes with the edit, so other workstations can change the record.
  CheckResult(GetServerEngine()->ReleaseRecordLock(cursor_id_, false));
}

void TjzDataSet::InternalInsert() {
  // A lock left from the edit or insert that is still in progress is released before the cursor
  // serves a new record.
  if (State() == dsEdit || State() == dsInsert)
    CheckResult(GetServerEngine()->ReleaseRecordLock(cursor_id_, false));
}

void TjzDataSet::InternalPost() {
  TDataSet::InternalPost();
  // An edit changes the record the cursor stands on; any other state posts the buffer as a new
  // one.
  if (State() == dsEdit) {
    CheckResult(GetServerEngine()->ModifyCursorRecord(cursor_id_, ActiveBuffer(), true));
  } else {
    PostNewRecord(ActiveBuffer());
  }
}

void TjzDataSet::PostNewRecord(const void* record) {
  CheckResult(GetServerEngine()->InsertCursorRecord(cursor_id_, kWriteLock, record));
  // The insert locks the new record (the cursor stands on it); once posted it is free for others,
  // as an edited record is after its post.
  CheckResult(GetServerEngine()->ReleaseRecordLock(cursor_id_, false));
}

void TjzDataSet::InternalAddRecord(TRecordBuffer buffer, bool append) {
  // Moves the cursor to the end first when appending; the insert itself is the same in both cases.
  if (append) CheckResult(GetServerEngine()->SetToEnd(cursor_id_));
  PostNewRecord(buffer);
}

void TjzDataSet::InternalDelete() {
  const std::int32_t code = GetServerEngine()->DeleteCursorRecord(cursor_id_, nullptr);
  if (code != 0 && ErrorCategory(code) != 0x22) CheckResult(code);
}

// ---------------------------------------------------------------------------------------------
// Record count

std::int32_t TjzDataSet::GetFilteredRecordCount(std::int32_t& count) {
  std::int32_t code = 0;
  // Without local filters the server can count by itself. Local ones are unknown to it, so each
  // record has to be fetched and tested here.
  if (!local_filters_active_) {
    code = GetServerEngine()->GetTableRecordCount(cursor_id_, count);
  } else {
    count = 0;
    TempRecord temp(physical_length_);
    DisableControls();
    TBookmark here(static_cast<std::size_t>(BookmarkSize()));
    // If no bookmark can be had, the count still goes on and only the return to the old place is
    // left out.
    const bool marked = GetServerEngine()->GetCursorBookmark(cursor_id_, here.data()) == 0;
    std::exception_ptr failed;
    try {
      InternalFirst();
      while ((code = GetNextFiltered(kNoLock, temp.bytes.data())) == 0) ++count;
    } catch (...) {
      failed = std::current_exception();
    }
    try {
      if (marked) InternalGotoBookmark(here);
    } catch (...) {
      if (!failed) failed = std::current_exception();
    }
    // The loop and the bookmark moved the server cursor behind the base class, so its notion of
    // the position is dropped.
    CursorPosChanged();
    EnableControls();
    if (failed) std::rethrow_exception(failed);
  }
  // The counting loop ends with this code when all went well. Any other failure sets the count to
  // 0, so a partial count is not handed out.
  if (code == kErrorEof) return 0;
  if (code != 0) count = 0;
  return code;
}

int TjzDataSet::GetRecordCount() {
  std::int32_t count = 0;
  CheckResult(GetFilteredRecordCount(count));
  return count;
}

// ---------------------------------------------------------------------------------------------
// Fields

TField* TjzDataSet::FieldByNumber(int field_no) const {
  // Only data fields are compared, so a calculated field cannot be returned for a table's field
  // number.
  for (int i = 0; i < FieldCount(); ++i)
    if (Fields(i)->FieldKind() == fkData && Fields(i)->FieldNo() == field_no) return Fields(i);
  return nullptr;
}

// Returns false for a null value as well as for no record. A null buffer only asks whether there
// is a value.
bool TjzDataSet::GetFieldData(const TField* field, void* buffer) {
  TRecordBuffer record = nullptr;
  if (!GetActiveRecBuf(record)) return false;
  // Numbers above 0 are fields of the table, read through their descriptions. The others lie in
  // the calculated area of the buffer.
  if (field->FieldNo() > 0) {
    if (cursor_id_ == 0) return false;
    const TjzFieldDescs::Item* item = field_descs_.Get(field->FieldNo());
    bool is_null = true;
    const std::int32_t code = item == nullptr
                                  ? kErrorOutOfRange
                                  : field_descs_.GetFieldValue(*item, *dictionary_, record, is_null, buffer,
                                                               buffer != nullptr ? field->DataSize() : 0);
    CheckResult(code);
    return !is_null;
  }
  const TDataSetState state = State();
  if (state != dsBrowse && state != dsEdit && state != dsInsert && state != dsCalcFields) return false;
  const std::uint8_t* at = record + calc_offset_ + field->Offset();
  // A calculated field starts with one byte that tells whether it has a value; the value follows
  // at at + 1.
  if (at[0] == 0) return false;
  if (buffer != nullptr) std::memcpy(buffer, at + 1, static_cast<std::size_t>(field->DataSize()));
  return true;
}

void TjzDataSet::SetFieldData(TField* field, const void* buffer) {
  const TDataSetState state = State();
  if (state != dsEdit && state != dsInsert && state != dsSetKey && state != dsCalcFields &&
      state != dsFilter && state != dsNewValue && state != dsInternalCalc)
    RaiseDBError(this, kErrorNotEditing);
  // A record being filtered may be a bare engine record without a calculated-fields area.
  if (state == dsFilter && field->FieldNo() < 1) RaiseDBError(this, kErrorNotEditing);
  TRecordBuffer record = nullptr;
  if (!GetActiveRecBuf(record)) RaiseDBError(this, kErrorNoActiveBuffer);
  if (field->FieldNo() < 1) {
    std::uint8_t* at = record + calc_offset_ + field->Offset();
    // The same byte GetFieldData tests: passing no buffer makes the field null and leaves the old
    // bytes unread behind it.
    at[0] = buffer != nullptr ? 1 : 0;
    if (buffer != nullptr) std::memcpy(at + 1, buffer, static_cast<std::size_t>(field->DataSize()));
  } else {
    // While calculated fields are being worked out, the table's own fields may be read but not
    // changed.
    if (state == dsCalcFields) RaiseDBError(this, kErrorDataSetNotEditing);
    // Search keys and the record under a filter are exempt, because writing a read-only field
    // there does not edit a record of the table.
    if (field->ReadOnly() && state != dsSetKey && state != dsFilter) RaiseDBError(this, kErrorFieldReadOnly);
    // Runs before the value is stored, so a validation that raises leaves the record as it was.
    field->Validate(buffer);
    if (field->FieldKind() != fkInternalCalc) {
      const TjzFieldDescs::Item* item = field_descs_.Get(field->FieldNo());
      const std::int32_t code = item == nullptr ? kErrorOutOfRange
                                                : field_descs_.PutFieldValue(*item, *dictionary_, record,
                                                                             buffer, field->DataSize());
      CheckResult(code);
    }
  }
  // Calculating and filtering write fields for record after record, so these states do not report
  // a field change.
  if (state != dsCalcFields && state != dsFilter && state != dsNewValue)
    DataEvent(deFieldChange, reinterpret_cast<std::intptr_t>(field));
}

// ---------------------------------------------------------------------------------------------
// Filters

TFilterFieldInfo TjzDataSet::FilterFieldOf(const TField* field) const {
  TFilterFieldInfo info;
  // A field without a table number gets 0, and where no description is found its own name serves
  // in place of the engine's.
  info.FieldNo = field->FieldNo() > 0 ? field->FieldNo() : 0;
  info.DataType = field->DataType();
  const TjzFieldDescs::Item* item = field_descs_.Get(info.FieldNo);
  info.EngineName = item != nullptr ? item->EngineDesc.Name : field->FieldName();
  return info;
}

std::vector<std::uint8_t> TjzDataSet::ParseFilter(const std::string& text, TFilterOptions options) {
  const auto lookup = [this](std::string_view name) -> std::optional<TFilterFieldInfo> {
    const TField* field = FindField(std::string(name));
    // An unknown name and a calculated field are treated alike: the parser gets no field for
    // either.
    if (field == nullptr || field->FieldKind() != fkData) return std::nullopt;
    return FilterFieldOf(field);
  };
  return ParseFilterExpression(text, options, lookup);
}

int TjzDataSet::FilterRecordCallback(std::uint8_t* record) {
  const TDataSetState old = SetTempState(dsFilter);
  // The previous buffer is kept and put back, because a handler may itself cause a fetch that
  // filters another record.
  const TRecordBuffer saved = std::exchange(filter_buffer_, record);
  // The guard restores the buffer and the state also when the handler throws; otherwise the
  // dataset would stay in dsFilter.
  const ScopeGuard restore([&] {
    filter_buffer_ = saved;
    RestoreState(old);
  });
  bool accept = true;
  if (OnFilterRecord()) OnFilterRecord()(this, accept);
  return accept ? 1 : 0;
}

TjzFilterListItem* TjzDataSet::AddExprFilter(const std::vector<std::uint8_t>& block) {
  // A block the evaluator cannot take is refused now, as the server refuses it, rather than
  // rejecting every record later without a word.
  std::vector<std::uint8_t> checked = block;
  // The item below keeps the copy that went through this test, not the caller's block.
  if (!IsSoundFilterBlock(checked, *dictionary_)) CheckResult(kErrorBadFilterHandle);
  filter_items_.push_back(
      std::make_unique<TjzFilterListItem>(this, TjzFilterListItem::Kind::kExpression, checked));
  return filter_items_.back().get();
}

TjzFilterListItem* TjzDataSet::AddCallbackFilter() {
  filter_items_.push_back(std::make_unique<TjzFilterListItem>(this, TjzFilterListItem::Kind::kCallback,
                                                              std::vector<std::uint8_t>{}));
  return filter_items_.back().get();
}

void TjzDataSet::ActivateFilterItem(TjzFilterListItem* item) {
  item->Activate();
  // Both switches are needed: RecordPassesFilters does not look at the items until this flag is
  // set.
  local_filters_active_ = true;
}

void TjzDataSet::RemoveFilterItem(TjzFilterListItem* item) {
  const auto it = std::find_if(filter_items_.begin(), filter_items_.end(),
                               [item](const auto& p) { return p.get() == item; });
  if (it == filter_items_.end()) CheckResult(kErrorBadFilterHandle);
  // This destroys the item. The lines after it use the pointer only to compare addresses, and the
  // caller must not use it again.
  filter_items_.erase(it);
  if (item == text_filter_item_) text_filter_item_ = nullptr;
  if (item == record_filter_item_) record_filter_item_ = nullptr;
  // Worked out anew from the items that remain: removing the last active one ends local filtering,
  // while others go on.
  local_filters_active_ =
      std::any_of(filter_items_.begin(), filter_items_.end(), [](const auto& p) { return p->Active(); });
}

void TjzDataSet::FreeFilterItems() {
  filter_items_.clear();
  // The two pointers refer to items the list owned, so they must be cleared along with it.
  text_filter_item_ = record_filter_item_ = nullptr;
  local_filters_active_ = false;
  server_filter_active_ = false;
}

void TjzDataSet::ActivateFilters() {
  // The flag keeps an unchanged filter from being sent twice. To send it again a caller clears the
  // flag first, as SetFilterTimeout does.
  if (filter_eval_ == jzeServer && !Filter().empty() && !server_filter_active_) {
    const std::vector<std::uint8_t> block = ParseFilter(Filter(), FilterOptions());
    CheckResult(GetServerEngine()->SetCursorFilter(cursor_id_, block.data(),
                                                   static_cast<std::int32_t>(filter_timeout_)));
    server_filter_active_ = true;
  }
  for (auto& item : filter_items_) {
    if (!item->Active()) item->Activate();
  }
  // With an empty list, as with a server filter and no handler, records skip the local test.
  local_filters_active_ = !filter_items_.empty();
}

void TjzDataSet::DeactivateFilters() {
  // An item left inactive by an activation that failed half-way is no error here: the close or
  // search that deactivates must not hide the error of the activation.
  for (auto& item : filter_items_) item->Deactivate();
  local_filters_active_ = false;
  if (server_filter_active_) {
    // Cleared before the request, so if it fails a second deactivation does not send it again.
    server_filter_active_ = false;
    CheckResult(
        GetServerEngine()->SetCursorFilter(cursor_id_, nullptr, static_cast<std::int32_t>(filter_timeout_)));
  }
}

void TjzDataSet::SetFilterParams(const std::string& text, bool filtered, TFilterOptions options,
                                 TjzFilterEvaluationType eval) {
  // Setting the same values again costs nothing and does not move the cursor back to the first
  // record.
  if (text == Filter() && filtered == Filtered() && options == FilterOptions() && eval == filter_eval_)
    return;
  // A closed dataset only stores the values; InternalOpen builds the filter items from them.
  if (!Active()) {
    TDataSet::SetFilterText(text);
    TDataSet::SetFiltered(filtered);
    TDataSet::SetFilterOptions(options);
    filter_eval_ = eval;
    return;
  }
  CheckBrowseMode();
  const bool was_filtered = Filtered();
  // The old filter is taken down before the new values are stored, while the state still matches
  // what was activated.
  if (was_filtered) DeactivateFilters();
  if (text_filter_item_ != nullptr) RemoveFilterItem(text_filter_item_);
  TDataSet::SetFilterText(text);
  TDataSet::SetFiltered(filtered);
  TDataSet::SetFilterOptions(options);
  filter_eval_ = eval;
  // Parsed after the old item is gone, so text_filter_item_ refers to at most one item in the
  // list.
  if (eval == jzeLocal && !text.empty()) text_filter_item_ = AddExprFilter(ParseFilter(text, options));
  if (filtered) ActivateFilters();
  // Filtered before or after: the records on display changed, so the cursor starts again.
  if (filtered || was_filtered) First();
}

void TjzDataSet::SetFilterTimeout(std::uint32_t value) {
  if (value == filter_timeout_) return;
  if (!Active()) {
    filter_timeout_ = value;
    return;
  }
  CheckBrowseMode();
  filter_timeout_ = value;
  // Without filtering there is no filter on the server to renew; the value is passed with the next
  // one.
  if (!Filtered()) return;
  // The server keeps the time-out with the filter: the filter goes again.
  server_filter_active_ = false;
  // With its flag cleared the server filter is sent again with the new time-out. Local items are
  // active already and are passed over.
  ActivateFilters();
  First();
}

void TjzDataSet::SetFilterText(const std::string& text) {
  // Clearing the text ends the filtering.
  SetFilterParams(text, Filtered() && !text.empty(), FilterOptions(), filter_eval_);
}

void TjzDataSet::SetFilterOptions(TFilterOptions options) {
  SetFilterParams(Filter(), Filtered(), options, filter_eval_);
}

void TjzDataSet::SetFilterEval(TjzFilterEvaluationType value) {
  SetFilterParams(Filter(), Filtered(), FilterOptions(), value);
}

void TjzDataSet::SetFiltered(bool value) {
  if (!Active()) {
    TDataSet::SetFiltered(value);
    return;
  }
  CheckBrowseMode();
  if (value == Filtered()) return;
  // Switching off always returns to the beginning. Switching on does so only if filter_resync_ is
  // set; otherwise the cursor keeps its place.
  if (!value || filter_resync_) InternalFirst();
  if (value) {
    ActivateFilters();
  } else {
    DeactivateFilters();
  }
  // Stored only after the filters have changed over, so a failed activation does not leave the
  // dataset marked as filtered.
  TDataSet::SetFiltered(value);
  if (!value || filter_resync_) First();
}

void TjzDataSet::SetOnFilterRecord(TFilterRecordEvent handler, std::uintptr_t handler_id) {
  // Handlers cannot be compared, so the id stands for them; 0 means unknown and is always taken as
  // a change.
  if (handler && OnFilterRecord() && handler_id != 0 && handler_id == OnFilterRecordId()) return;
  if (Active()) {
    CheckBrowseMode();
    // The old item goes first. A null handler then leaves the dataset without a callback item.
    if (record_filter_item_ != nullptr) RemoveFilterItem(record_filter_item_);
  }
  TDataSet::SetOnFilterRecord(std::move(handler), handler_id);
  if (Active() && OnFilterRecord()) {
    record_filter_item_ = AddCallbackFilter();
    // On a dataset that is not filtered the new item waits in the list for ActivateFilters.
    if (Filtered()) ActivateFilterItem(record_filter_item_);
  }
  if (Active() && Filtered()) First();
}

// ---------------------------------------------------------------------------------------------
// Searches of Locate and Lookup

std::int32_t TjzDataSet::LocateByFilter(const std::vector<TField*>& fields, const Variant& values,
                                        TLocateOptions options) {
  std::vector<TFilterFieldInfo> infos;
  for (TField* field : fields) infos.push_back(FilterFieldOf(field));
  const std::vector<std::uint8_t> block = BuildLocateFilter(infos, values, options);
  TjzBaseServerEngine* engine = GetServerEngine();
  TjzFilterListItem* item = nullptr;
  // The search condition goes where the dataset's filter is evaluated: to the server as a
  // temporary override, or into the local list as one more item.
  if (FilterEval() == jzeServer) {
    CheckResult(
        engine->OverrideCursorFilter(cursor_id_, block.data(), static_cast<std::int32_t>(FilterTimeout())));
  } else {
    item = AddExprFilter(block);
    // Only this item is switched on. If the dataset is not filtered, its own items stay inactive
    // and accept each record, so the search condition alone decides.
    ActivateFilterItem(item);
  }
  std::int32_t code = 0;
  std::exception_ptr failed;
  try {
    InternalFirst();
    code = GetNextFiltered(0, nullptr);
  } catch (...) {
    failed = std::current_exception();
  }
  try {
    // The condition is removed after success and failure alike, or it would go on hiding records.
    // An error of the search takes precedence over one raised here.
    if (item != nullptr) {
      RemoveFilterItem(item);
    } else {
      CheckResult(engine->RestoreCursorFilter(cursor_id_));
    }
  } catch (...) {
    if (!failed) failed = std::current_exception();
  }
  if (failed) std::rethrow_exception(failed);
  return code;
}

bool TjzDataSet::LocateWith(const std::function<std::int32_t()>& search) {
  CheckBrowseMode();
  DoBeforeScroll();
  // The search moves only the server cursor and returns a code; the buffers follow below if it
  // succeeded.
  const std::int32_t code = search();
  // A search that ran out of time says so, whichever path it took; any other failure is "not
  // found".
  if (code == kErrorFilterTimeout || code == kErrorReplyTimedOut || code == kErrorServerTimeout ||
      code == kErrorOperationTimeout)
    CheckResult(code);
  const bool found = code == 0;
  if (found) {
    // Without a match the buffers are not reloaded and no after-scroll event is raised.
    Resync({rmExact, rmCenter});
    DoAfterScroll();
  }
  return found;
}

Variant TjzDataSet::LookupByLocate(const std::string& key_fields, const Variant& key_values,
                                   const std::string& result_fields) {
  CheckBrowseMode();
  Variant result = Variant::Null();
  // Locate moves the dataset to the record it finds, so the present place is kept in order to
  // return after the values are read.
  const TBookmark here = GetBookmark();
  // Controls are held still during the trip to the other record and back, and are enabled again
  // below also after an error.
  DisableControls();
  std::exception_ptr failed;
  try {
    // The values are read while the dataset stands on the record found; without a match the result
    // stays Null.
    if (Locate(key_fields, key_values, {})) result = FieldValues(result_fields);
    if (!here.empty()) GotoBookmark(here);
  } catch (...) {
    failed = std::current_exception();
  }
  EnableControls();
  if (failed) std::rethrow_exception(failed);
  return result;
}
