// The BLOB stream over a field of a dataset's current record, and the dataset's BLOB helpers and
// its list of live streams.

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "engine/jzdb.h"
#include "engine/jzdbbase.h"
#include "engine/jzllexcp.h"
#include "platform/bytes.h"

// ---------------------------------------------------------------------------------------------
// TjzBlobStream

TjzBlobStream::TjzBlobStream(TBlobField* field, TBlobStreamMode mode) : field_(field), mode_(mode) {
  Assert(field != nullptr, "Assertion failure (jzdb)");
  // The stream works on the record layout of TjzDataSet, so a field of any other kind of dataset
  // is refused before anything is set up.
  auto* dataset = dynamic_cast<TjzDataSet*>(field->DataSet());
  if (dataset == nullptr) throw EInvalidCast();
  field_no_ = field->FieldNo();
  TRecordBuffer record = nullptr;
  // Without a current record the stream stays unopened: Read, Write and Size return 0, Truncate
  // and Close do nothing, and the dataset does not list it.
  if (!dataset->GetActiveRecBuf(record)) {
    field_ = nullptr;
    return;
  }
  if (dataset->State() == dsFilter) RaiseDBError(field, kErrorFieldWhileFiltered);
  // A field already marked modified skips this block, so the read-only and edit-state checks are
  // not repeated and the dataset's write flag stays as it was.
  if (!field->Modified()) {
    if (mode == bmRead) {
      dataset->SetBlobWriteFlag(false);
    } else {
      if (field->ReadOnly()) RaiseDBError(field, kErrorBlobFieldReadOnly);
      if (dataset->State() != dsEdit && dataset->State() != dsInsert)
        RaiseDBError(field, kErrorBlobNotEditing);
      dataset->SetBlobWriteFlag(true);
    }
  }
  dataset_ = dataset;
  record_ = record;
  inline_text_ = dataset->IsInlineTextField(field_no_);
  opened_ = true;
  // From here on the dataset can cut the stream off when its record buffer is refilled or freed;
  // record_ is a bare pointer and would dangle otherwise.
  dataset->blob_streams_.push_back(this);
  if (mode == bmWrite) {
    try {
      Truncate();
    } catch (...) {
      // A constructor that throws gets no destructor call, so the list entry must be taken out
      // here or it would point at freed memory.
      Detach();
      throw;
    }
  }
}

TjzBlobStream::~TjzBlobStream() {
  try {
    Close();
  } catch (...) {
    // A destructor cannot pass it on; Close is there for callers who want the error.
  }
  // Close returns early on an unopened stream and may throw before its own Detach, so the list
  // entry is removed here in either case.
  Detach();
}

// Cuts the stream off without storing, releasing or notifying. Reads and writes check opened_
// first, so a stream the caller still holds no longer touches the record.
void TjzBlobStream::Detach() {
  if (dataset_ != nullptr) std::erase(dataset_->blob_streams_, this);
  dataset_ = nullptr;
  field_ = nullptr;
  record_ = nullptr;
  opened_ = false;
}

// The server takes 32-bit offsets while position_ has 64 bits. At position 2147483640 a count of 7
// still fits and a count of 8 does not.
bool TjzBlobStream::OffsetFits(std::int64_t count) const {
  return position_ >= 0 && position_ + count <= std::numeric_limits<std::int32_t>::max();
}

// Asks for chunk after chunk until count is met or one comes back short. With count 100 and
// chunk_size_ 40 it asks for 40, 40 and 20; if the second brings 15, it stops and returns 55.
std::int32_t TjzBlobStream::Read(void* buffer, std::int32_t count) {
  if (!opened_) return 0;
  auto* out = static_cast<std::uint8_t*>(buffer);
  if (inline_text_) return ReadInline(out, count);
  std::int32_t total = 0;
  while (count > 0) {
    // A chunk_size_ of zero or less means no splitting: the whole count goes in one request.
    const std::int32_t chunk = chunk_size_ > 0 && chunk_size_ < count ? chunk_size_ : count;
    TjzBLOBNumber blob = 0;
    bool is_null = false;
    // A null field is no error: the code is 0, read stays 0, and the short chunk ends the loop as
    // at the end of the data.
    const std::int32_t numbered = dataset_->GetBlobNumber(record_, field_no_, blob, is_null);
    if (numbered != 0) RaiseResultError(numbered);
    std::int32_t read = 0;
    // An offset the request cannot carry lies beyond any BLOB: read as the end.
    if (!is_null && OffsetFits(0)) {
      const std::int32_t code = dataset_->GetServerEngine()->ReadBLOB(
          dataset_->CursorID(), blob, static_cast<std::int32_t>(position_), chunk, out + total, read);
      if (code == 0 || code == kErrorEndOfBlob) {
        // The count comes from the server: never more than was asked, never backwards.
        read = std::clamp(read, 0, chunk);
        position_ += read;
      } else if (code == kErrorBadBlobOffset) {
        read = 0;
      } else {
        RaiseResultError(code);
      }
    }
    count -= read;
    total += read;
    if (read < chunk) break;
  }
  return total;
}

std::int32_t TjzBlobStream::Write(const void* buffer, std::int32_t count) {
  if (!opened_) return 0;
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  if (inline_text_) return WriteInline(in, count);
  std::int32_t total = 0;
  while (count > 0) {
    const std::int32_t chunk = chunk_size_ > 0 && chunk_size_ < count ? chunk_size_ : count;
    // Checked before EnsureBlob, so an offset that cannot be sent does not leave a new, empty BLOB
    // behind.
    if (!OffsetFits(chunk)) CheckResult(kErrorBadBlobOffset);
    TjzBLOBNumber blob = 0;
    // The first pass over a null field creates the BLOB and puts its number in the record; later
    // passes find that number there.
    CheckResult(dataset_->EnsureBlob(record_, field_no_, blob));
    CheckResult(dataset_->GetServerEngine()->WriteBLOB(
        dataset_->CursorID(), blob, static_cast<std::int32_t>(position_), chunk, in + total));
    position_ += chunk;
    total += chunk;
    count -= chunk;
  }
  modified_ = true;
  return total;
}

// The position is not checked here. A negative one makes Read return 0 and a Write of one or more
// bytes raise. From the end, a size of 100 and an offset of -10 give 90.
std::int64_t TjzBlobStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case soFromBeginning:
      position_ = offset;
      break;
    case soFromCurrent:
      position_ += offset;
      break;
    case soFromEnd:
      position_ = offset + Size();
      break;
  }
  return position_;
}

std::int64_t TjzBlobStream::Size() {
  if (!opened_) return 0;
  if (inline_text_) return InlineSize();
  TjzBLOBNumber blob = 0;
  bool is_null = false;
  CheckResult(dataset_->GetBlobNumber(record_, field_no_, blob, is_null));
  if (is_null) return 0;
  std::int32_t length = 0;
  CheckResult(dataset_->GetServerEngine()->GetBLOBLength(dataset_->CursorID(), blob, length));
  return std::max(length, 0);
}

// The cut is made at the current position, so callers seek first.
void TjzBlobStream::Truncate() {
  if (!opened_) return;
  if (inline_text_) return TruncateInline();
  // The value -1 marks a position that 32 bits cannot hold; it becomes a bad-offset error below
  // without a request to the server.
  const std::int32_t at = position_ < 0 || position_ > std::numeric_limits<std::int32_t>::max()
                              ? -1
                              : static_cast<std::int32_t>(position_);
  CheckResult(at < 0 ? kErrorBadBlobOffset : dataset_->TruncateBlobField(record_, field_no_, at));
  modified_ = true;
}

std::int32_t TjzBlobStream::ReadInline(std::uint8_t* out, std::int32_t count) {
  std::string text;
  bool is_null = false;
  CheckResult(dataset_->GetInlineText(record_, field_no_, text, is_null));
  const auto size = static_cast<std::int64_t>(text.size());
  if (is_null || count <= 0 || position_ < 0 || position_ >= size) return 0;
  // Only what is left of the text is copied: with 10 bytes of text, position 7 and count 8, this
  // gives 3.
  const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(count, size - position_));
  std::memcpy(out, text.data() + position_, static_cast<std::size_t>(n));
  position_ += n;
  return n;
}

std::int32_t TjzBlobStream::WriteInline(const std::uint8_t* in, std::int32_t count) {
  std::string text;
  bool is_null = false;
  CheckResult(dataset_->GetInlineText(record_, field_no_, text, is_null));
  // The stored form holds the text up to its end and nothing after it: no gap can be written.
  if (position_ < 0 || position_ > static_cast<std::int64_t>(text.size())) CheckResult(kErrorBadBlobOffset);
  const auto at = static_cast<std::size_t>(position_);
  std::string_view data(reinterpret_cast<const char*>(in), static_cast<std::size_t>(std::max(count, 0)));
  // The text ends at its first zero byte; what follows one cannot be stored.
  data = data.substr(0, data.find('\0'));
  // The new bytes replace old ones in place and the tail is kept: "abcdef" with "XY" written at 2
  // becomes "abXYef", and with "XYZ" at 5 it becomes "abcdeXYZ".
  std::string changed = text.substr(0, at);
  changed.append(data);
  if (at + data.size() < text.size()) changed.append(text, at + data.size());
  CheckResult(dataset_->PutInlineText(record_, field_no_, changed));
  // What the field had room for.
  std::string stored;
  CheckResult(dataset_->GetInlineText(record_, field_no_, stored, is_null));
  // The count is taken from what can be read back. If 3 bytes were written at 5 and the stored
  // text is 7 long, 2 are reported and the position moves by 2.
  const auto written = static_cast<std::int32_t>(
      std::min(data.size(), stored.size() > at ? stored.size() - at : std::size_t{0}));
  position_ += written;
  modified_ = true;
  return written;
}

std::int64_t TjzBlobStream::InlineSize() {
  std::string text;
  bool is_null = false;
  CheckResult(dataset_->GetInlineText(record_, field_no_, text, is_null));
  return is_null ? 0 : static_cast<std::int64_t>(text.size());
}

void TjzBlobStream::TruncateInline() {
  std::string text;
  bool is_null = false;
  CheckResult(dataset_->GetInlineText(record_, field_no_, text, is_null));
  // A null field can only be cut at 0, where there is nothing to do. A position at or past the end
  // of a text leaves the text unchanged.
  if (position_ < 0 || (is_null && position_ != 0)) CheckResult(kErrorBadBlobOffset);
  if (!is_null && position_ < static_cast<std::int64_t>(text.size())) {
    text.resize(static_cast<std::size_t>(position_));
    CheckResult(dataset_->PutInlineText(record_, field_no_, text));
  }
  modified_ = true;
}

void TjzBlobStream::Close() {
  if (closed_ || !opened_) return;
  // Set before anything that can throw or run handlers, so a second call, such as the
  // destructor's, does not repeat the work.
  closed_ = true;
  // Detach clears the members, so the dataset and field are copied for the notification that
  // follows it.
  TjzDataSet* dataset = dataset_;
  TBlobField* field = field_;
  // The mark has to come first: the next line releases the BLOB only for an unmodified field, and
  // a changed one must keep it until later.
  if (modified_) field->SetModified(true);
  if (!field->Modified()) dataset->ReleaseBlob(record_, field_no_);
  // The stream is done with the record before the handlers of the field change run: they may
  // move the dataset or free this stream's field.
  Detach();
  if (modified_) dataset->DataEvent(deFieldChange, reinterpret_cast<std::intptr_t>(field));
}

// ---------------------------------------------------------------------------------------------
// The dataset's side

TStream* TjzDataSet::CreateBlobStream(TField* field, TBlobStreamMode mode) {
  Assert(field != nullptr, "Assertion failure (jzdb)");
  auto* blob = dynamic_cast<TBlobField*>(field);
  if (blob == nullptr) throw EInvalidCast();
  return new TjzBlobStream(blob, mode);
}

// Detach takes the stream out of this list, which is what brings the loop to its end.
void TjzDataSet::DetachBlobStreams() {
  while (!blob_streams_.empty()) blob_streams_.back()->Detach();
}

void TjzDataSet::CloseBlob(TField* field) {
  if (field == nullptr || field->FieldNo() < 1) return;
  TRecordBuffer record = ActiveBuffer();
  if (record != nullptr) ReleaseBlob(record, field->FieldNo());
}

// On code 0 callers must still look at is_null: a null field gives success with blob 0. A field
// that is not null but holds the number 0 is reported as a bad handle.
std::int32_t TjzDataSet::GetBlobNumber(const void* record, int field_no, TjzBLOBNumber& blob, bool& is_null) {
  blob = 0;
  is_null = true;
  if (record == nullptr) return kErrorInvalidHandle;
  if (field_no < 1 || field_no > dictionary_->FieldCount()) return kErrorOutOfRange;
  // Field numbers start at 1 and dictionary indexes at 0, hence the subtraction here and in the
  // calls below.
  const FieldDescriptor& field = dictionary_->GetField(field_no - 1);
  // A BLOB reference is 8 bytes; a field of another size holds no BLOB number.
  if (field.Length != static_cast<std::int32_t>(sizeof blob)) return kErrorBadBlobHandle;
  std::uint8_t bytes[sizeof blob] = {};
  dictionary_->GetRecordField(field_no - 1, record, bytes, is_null);
  if (is_null) return 0;
  blob = jzbytes::GetU64(bytes);
  return blob == 0 ? kErrorBadBlobHandle : 0;
}

std::int32_t TjzDataSet::EnsureBlob(void* record, int field_no, TjzBLOBNumber& blob) {
  bool is_null = false;
  const std::int32_t code = GetBlobNumber(record, field_no, blob, is_null);
  if (code != 0 || !is_null) return code;
  const std::int32_t created = GetServerEngine()->CreateBLOB(cursor_id_, blob);
  if (created != 0) return created;
  std::uint8_t bytes[sizeof blob];
  jzbytes::PutU64(bytes, blob);
  // Only the record buffer learns the new number here; nothing is sent to the server for the
  // record itself.
  dictionary_->SetRecordField(field_no - 1, record, bytes);
  return 0;
}

std::int32_t TjzDataSet::TruncateBlobField(void* record, int field_no, std::int32_t length) {
  TjzBLOBNumber blob = 0;
  bool is_null = false;
  const std::int32_t code = GetBlobNumber(record, field_no, blob, is_null);
  if (code != 0) return code;
  // A null field has no BLOB to cut, so length 0 already holds and a longer one is a bad offset.
  if (is_null) return length == 0 ? 0 : kErrorBadBlobOffset;
  return GetServerEngine()->TruncateBLOB(cursor_id_, blob, length);
}

std::int32_t TjzDataSet::ReleaseBlob(void* record, int field_no) {
  if (IsInlineTextField(field_no)) return 0;  // nothing of it is on the server
  TjzBLOBNumber blob = 0;
  bool is_null = false;
  const std::int32_t code = GetBlobNumber(record, field_no, blob, is_null);
  if (code != 0) return code;
  // Without a cursor (closed, or gone with the link) there is nothing on the server to release.
  if (is_null || cursor_id_ == 0 || lost_connection_) return 0;
  const std::int32_t released = GetServerEngine()->FreeBLOB(cursor_id_, blob, !blob_write_flag_);
  // On this code the field is passed no value, so the record drops its BLOB reference, and the
  // record is sent to the server again. The code is still returned to the caller.
  if (released == kErrorBlobModified) {
    dictionary_->SetRecordField(field_no - 1, record, nullptr);
    GetServerEngine()->ModifyCursorRecord(cursor_id_, record, false);
  }
  return released;
}

// Also serves as the range check of GetInlineText and PutInlineText: a number outside the
// dictionary gives false before GetField is called.
bool TjzDataSet::IsInlineTextField(int field_no) const {
  if (dictionary_ == nullptr || field_no < 1 || field_no > dictionary_->FieldCount()) return false;
  const int type = dictionary_->GetField(field_no - 1).FieldType;
  return type == kFieldZString || type == kFieldZStringLocale || type == kFieldWideZString;
}

std::int32_t TjzDataSet::GetInlineText(const void* record, int field_no, std::string& ansi,
                                       bool& is_null) const {
  ansi.clear();
  // Starts as null with an empty text, so callers that get an error or a null field never see an
  // earlier value.
  is_null = true;
  if (record == nullptr) return kErrorInvalidHandle;
  if (!IsInlineTextField(field_no)) return kErrorOutOfRange;
  const FieldDescriptor& field = dictionary_->GetField(field_no - 1);
  is_null = dictionary_->IsRecordFieldNull(field_no - 1, record);
  if (is_null) return 0;
  const auto* value = static_cast<const std::uint8_t*>(record) + field.Offset;
  return ReadInlineText(field.FieldType, field.Length, value, ansi) ? 0 : kErrorValueOutOfBounds;
}

std::int32_t TjzDataSet::PutInlineText(void* record, int field_no, std::string_view ansi) {
  if (record == nullptr) return kErrorInvalidHandle;
  if (!IsInlineTextField(field_no)) return kErrorOutOfRange;
  const FieldDescriptor& field = dictionary_->GetField(field_no - 1);
  // The value is built in a zero-filled buffer of its own, so a text that cannot be converted
  // leaves the record unchanged.
  std::vector<std::uint8_t> value(static_cast<std::size_t>(field.Length), 0);
  if (!WriteInlineText(field.FieldType, field.Length, ansi, value.data())) return kErrorValueOutOfBounds;
  dictionary_->SetRecordField(field_no - 1, record, value.data());
  return 0;
}
