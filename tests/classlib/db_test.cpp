/*
 * Drives TDataSet and the classes around it over rows held in memory, and compares the exact order
 * of hooks, events and link notices. TTraceDataSet supplies the storage hooks and logs them; the
 * fixture adds the dataset's events and a TraceLink behind a data source, all writing into the
 * same trace. A typical test opens the dataset, clears the trace, performs one operation and
 * compares what was written. Later tests give the dataset other columns to look at native field
 * buffers, or check definitions, parameters, variants and date text without a dataset.
 */
#include "classlib/db.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Trace = std::vector<std::string>;

// One column of the test's rows: a field definition and its value bytes in the native form.
struct Column {
  std::string name;
  TFieldType type;
  // The length of a string without its terminating zero; 0 where the type alone fixes the width.
  int size;
  bool required;
};

// A dataset over rows held in memory that writes every hook it is asked for into a trace.
// Record buffer: per column a null byte and the native bytes; then the row id (bookmark, 4 bytes)
// and the bookmark flag; then the calculated-fields area.
class TTraceDataSet : public TDataSet {
 public:
  using Row = std::vector<std::optional<Bytes>>;

  // GetBookmarkData and SetBookmarkData copy 4 bytes, the row id, so the size set here has to
  // agree with them.
  explicit TTraceDataSet(TComponent* owner = nullptr) : TDataSet(owner) { SetBookmarkSize(4); }
  // Kept on the stack by the tests: closed here, while the hooks are still this class's.
  ~TTraceDataSet() override { Close(); }

  std::vector<Column> columns = {
      {"ID", ftInteger, 0, true}, {"NAME", ftString, 10, false}, {"PRICE", ftFloat, 0, false}};
  // The id is kept apart from the ID column: it is what bookmarks name, and an edit of the column
  // leaves it as it was.
  std::vector<std::pair<std::int32_t, Row>> rows;  // id and values
  Trace trace;
  bool fail_open = false;
  bool read_only = false;
  int cursors_open = 0;
  // Counts AllocRecordBuffer against FreeRecordBuffer; after a close or a failed open it has to be
  // back at 0.
  int buffers_live = 0;

  // Fits the default three columns only. The name may take up to 10 bytes, as the 11th stays the
  // terminating zero; a null name or an absent price leaves that column null.
  void AddRow(std::int32_t id, const char* name, std::optional<double> price) {
    Row row(columns.size());
    row[0] = Bytes(4);
    jzbytes::PutI32(row[0]->data(), id);
    if (name != nullptr) {
      row[1] = Bytes(11, 0);
      std::memcpy(row[1]->data(), name, std::strlen(name));
    }
    if (price) {
      row[2] = Bytes(8);
      jzbytes::PutF64(row[2]->data(), *price);
    }
    rows.emplace_back(id, row);
  }
  void Log(const std::string& s) { trace.push_back(s); }
  void ClearTrace() { trace.clear(); }
  // Tests that build their own dataset do not call this, so their traces hold hooks without
  // events.
  void HookEvents() {
    BeforeOpen = [this](TDataSet*) { Log("BeforeOpen"); };
    AfterOpen = [this](TDataSet*) { Log("AfterOpen"); };
    BeforeClose = [this](TDataSet*) { Log("BeforeClose"); };
    AfterClose = [this](TDataSet*) { Log("AfterClose"); };
    BeforeScroll = [this](TDataSet*) { Log("BeforeScroll"); };
    AfterScroll = [this](TDataSet*) { Log("AfterScroll"); };
    BeforeEdit = [this](TDataSet*) { Log("BeforeEdit"); };
    AfterEdit = [this](TDataSet*) { Log("AfterEdit"); };
    BeforePost = [this](TDataSet*) { Log("BeforePost"); };
    AfterPost = [this](TDataSet*) { Log("AfterPost"); };
    BeforeCancel = [this](TDataSet*) { Log("BeforeCancel"); };
    AfterCancel = [this](TDataSet*) { Log("AfterCancel"); };
    BeforeInsert = [this](TDataSet*) { Log("BeforeInsert"); };
    AfterInsert = [this](TDataSet*) { Log("AfterInsert"); };
    BeforeDelete = [this](TDataSet*) { Log("BeforeDelete"); };
    AfterDelete = [this](TDataSet*) { Log("AfterDelete"); };
  }
  // Reads through the field, so it tells which record the dataset shows, which may differ from
  // where cur_ stands.
  int CurrentId() { return FieldByName("ID")->AsInteger(); }
  // Runs the body as a filter handler does: in the filter state, restored after.
  void AsFilter(const std::function<void()>& body) {
    const TDataSetState old = SetTempState(dsFilter);
    try {
      body();
    } catch (...) {
      // Without this a body that throws would leave the dataset filtering, and the checks after it
      // would run in the wrong state.
      RestoreState(old);
      throw;
    }
    RestoreState(old);
  }
  std::map<std::int32_t, std::string> blobs;  // BLOB content by row id, as a server keeps it

  // A memory stream over the row's BLOB that stores its bytes back when it is freed.
  class BlobStream : public TMemoryStream {
   public:
    // A stream for writing starts empty, so what is written replaces the old content. One for
    // reading is filled first, and that moves the position to the end, hence the step back to 0.
    BlobStream(std::string* store, bool write) : store_(store), write_(write) {
      if (!write) WriteBuffer(store->data(), static_cast<std::int32_t>(store->size()));
      SetPosition(0);
    }

   protected:
    void BeforeDestruction() override {
      // The bytes are taken before the base teardown runs, while the stream still has its memory.
      if (write_) store_->assign(static_cast<const char*>(Memory()), static_cast<std::size_t>(Size()));
      TMemoryStream::BeforeDestruction();
    }

   private:
    // Points at a value inside the blobs map. Entries of a std::map do not move when others are
    // added, so the pointer holds as long as the entry and the dataset do.
    std::string* store_;
    bool write_;
  };
  TStream* CreateBlobStream(TField* field, TBlobStreamMode mode) override {
    const std::int32_t id = jzbytes::GetI32(ActiveBuffer() + IdOffset());
    Log(mode == bmRead ? "CreateBlobStream(read)" : "CreateBlobStream(write)");
    // The lookup makes an empty entry for a row that has none yet. The caller frees the stream,
    // and for a write that is the moment the content is stored.
    return new BlobStream(&blobs[id], mode != bmRead);
  }
  int cur() const { return cur_; }

  // Returns false for a null value or when there is no record. With a null buffer it copies
  // nothing and just answers whether the field has a value.
  bool GetFieldData(const TField* field, void* buffer) override {
    // While calculated fields are computed the record in work is in CalcBuffer, which both this
    // method and SetFieldData have to use in place of the active one.
    TRecordBuffer rec = State() == dsCalcFields ? CalcBuffer() : ActiveBuffer();
    if (rec == nullptr) return false;
    const std::uint8_t* at = nullptr;
    int size = field->DataSize();
    // Fields that are not data have no column; they live behind the record at their own offset.
    // Data fields are found by FieldNo, which counts from 1.
    if (field->FieldKind() != fkData) {
      at = rec + CalcStart() + field->Offset();
    } else {
      at = rec + ColumnOffset(field->FieldNo() - 1);
      size = NativeSize(field->FieldNo() - 1);
    }
    if (at[0] == 0) return false;
    // Field and column may differ in width. A persistent string field of size 3 takes 4 of the 11
    // bytes of NAME, and a smallint takes 2 of the 4 stored, so the caller's buffer is not
    // overrun.
    if (buffer != nullptr)
      std::memcpy(buffer, at + 1, static_cast<std::size_t>(std::min(size, field->DataSize())));
    return true;
  }
  void SetFieldData(TField* field, const void* buffer) override {
    if (State() != dsEdit && State() != dsInsert && State() != dsCalcFields)
      DatabaseError("Dataset not in edit or insert mode", this);
    // Validation comes before the first byte is changed, so a refused value leaves the record as
    // it was.
    field->Validate(buffer);
    TRecordBuffer rec = State() == dsCalcFields ? CalcBuffer() : ActiveBuffer();
    std::uint8_t* at = field->FieldKind() != fkData ? rec + CalcStart() + field->Offset()
                                                    : rec + ColumnOffset(field->FieldNo() - 1);
    const int size = field->FieldKind() != fkData ? field->DataSize() : NativeSize(field->FieldNo() - 1);
    at[0] = buffer != nullptr ? 1 : 0;
    // Clears the whole slot first: a shorter value leaves no tail of the old one, and a null is
    // all zeros.
    std::memset(at + 1, 0, static_cast<std::size_t>(size));
    if (buffer != nullptr)
      std::memcpy(at + 1, buffer, static_cast<std::size_t>(std::min(size, field->DataSize())));
    // The event carries the field as an integer. The recalculation of DOUBLED after a change of
    // PRICE depends on it.
    DataEvent(deFieldChange, reinterpret_cast<std::intptr_t>(field));
  }

 protected:
  void InternalOpen() override {
    Log("InternalOpen");
    // Counted before anything can fail, so IsCursorOpen is true after a failed open and the cursor
    // still gets closed.
    ++cursors_open;
    cur_ = -1;
    // The definitions come first because default fields are made from them, and the fields must
    // exist before they can be bound.
    FieldDefs().Update();
    if (DefaultFields()) CreateFields();
    // Fails at a late point on purpose: cursor and default fields are already there and have to be
    // cleaned up.
    if (fail_open) throw EDatabaseError("the server refused");
    BindFields(true);
  }
  void InternalClose() override {
    Log("InternalClose");
    cursors_open = 0;
    // Unbinding needs the fields, so it comes before they are destroyed. Persistent fields are not
    // destroyed here; they belong to the code that made them.
    BindFields(false);
    if (DefaultFields()) DestroyFields();
  }
  void InternalInitFieldDefs() override {
    FieldDefs().Clear();
    for (const Column& c : columns) FieldDefs().Add(c.name, c.type, c.size, c.required);
  }
  bool IsCursorOpen() const override { return cursors_open > 0; }

  TRecordBuffer AllocRecordBuffer() override {
    ++buffers_live;
    // The calculated area is added because GetRecordSize leaves it out. The trailing parentheses
    // zero the buffer, so every column starts as null.
    return new std::uint8_t[static_cast<std::size_t>(GetRecordSize() + CalcFieldsSize())]();
  }
  void FreeRecordBuffer(TRecordBuffer& buffer) override {
    --buffers_live;
    delete[] buffer;
    buffer = nullptr;
  }
  // The cursor cur_ is -1 before the first row, the row count after the last, and otherwise the
  // index of a row. Moving past either end parks it there and reports EOF or BOF.
  TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool do_check) override {
    const int n = static_cast<int>(rows.size());
    TGetResult r = grOK;
    // After a delete the cursor sits between the neighbours: cur_ is the one before.
    if (mode == gmNext) {
      // No special step is needed after a delete: cur_ already stands on the row before the gap,
      // so adding one lands on the row after it.
      after_delete_ = false;
      if (cur_ < n - 1) {
        ++cur_;
      } else {
        cur_ = n;
        r = grEOF;
      }
    } else if (mode == gmPrior && after_delete_) {
      after_delete_ = false;
      // Here cur_ is already the prior row and must not be lowered again; -1 means the deleted row
      // was the first.
      if (cur_ < 0) r = grBOF;
    } else if (mode == gmPrior) {
      if (cur_ > 0) {
        --cur_;
      } else {
        cur_ = -1;
        r = grBOF;
      }
    } else if (after_delete_ || cur_ < 0 || cur_ >= n) {
      // The cursor is on no row, so there is no current record to read. Delete and Resync meet
      // this answer first and then try the neighbours.
      r = grError;
    }
    Log(std::string("GetRecord(") +
        (mode == gmNext    ? "next"
         : mode == gmPrior ? "prior"
                           : "current") +
        ")=" +
        (r == grOK    ? "OK"
         : r == grEOF ? "EOF"
         : r == grBOF ? "BOF"
                      : "error"));
    // On any other result the buffer is left untouched.
    if (r == grOK) Fill(buffer, cur_);
    return r;
  }
  // Leaves out the calculated area, so Fill and InternalInitRecord do not touch it;
  // ClearCalcFields clears it separately.
  int GetRecordSize() const override { return CalcStart(); }
  void InternalInitRecord(TRecordBuffer buffer) override {
    std::memset(buffer, 0, static_cast<std::size_t>(GetRecordSize()));
  }
  void GetBookmarkData(TRecordBuffer buffer, TBookmark& bookmark) override {
    std::memcpy(bookmark.data(), buffer + IdOffset(), 4);
  }
  void SetBookmarkData(TRecordBuffer buffer, const TBookmark& bookmark) override {
    std::memcpy(buffer + IdOffset(), bookmark.data(), 4);
  }
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) override {
    // The flag is the single byte right after the 4-byte row id.
    return static_cast<TBookmarkFlag>(buffer[IdOffset() + 4]);
  }
  void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) override {
    buffer[IdOffset() + 4] = static_cast<std::uint8_t>(flag);
  }
  void InternalFirst() override {
    Log("InternalFirst");
    // Stands before the first row, so the next read forward gives row 0. InternalLast does the
    // same at the other end for a read backward.
    cur_ = -1;
    after_delete_ = false;
  }
  void InternalLast() override {
    Log("InternalLast");
    cur_ = static_cast<int>(rows.size());
    after_delete_ = false;
  }
  void InternalGotoBookmark(const TBookmark& bookmark) override {
    Log("InternalGotoBookmark");
    SeekId(jzbytes::GetI32(bookmark.data()));
  }
  void InternalSetToRecord(TRecordBuffer buffer) override {
    Log("InternalSetToRecord");
    // Looks the row up by id and not by index, so it still finds the record after rows before it
    // were added or removed.
    SeekId(jzbytes::GetI32(buffer + IdOffset()));
  }
  void InternalEdit() override { Log("InternalEdit"); }
  void InternalInsert() override { Log("InternalInsert"); }
  void InternalPost() override {
    Log("InternalPost");
    // The base goes first; if it throws, the rows are still unchanged.
    TDataSet::InternalPost();
    Row row(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const std::uint8_t* at = ActiveBuffer() + ColumnOffset(static_cast<int>(i));
      // A column whose null byte is 0 stays without a value in the row.
      if (at[0] != 0) row[i] = Bytes(at + 1, at + 1 + NativeSize(static_cast<int>(i)));
    }
    // Takes the first column as a 32-bit id; a null there gives the row id 0.
    const std::int32_t id = row[0] ? jzbytes::GetI32(row[0]->data()) : 0;
    if (State() == dsEdit) {
      // Replaces the values only: the row keeps its id, so bookmarks taken before the edit still
      // find it.
      rows[static_cast<std::size_t>(cur_)].second = row;
    } else if (GetBookmarkFlag(ActiveBuffer()) == bfEOF || cur_ < 0 ||
               cur_ >= static_cast<int>(rows.size())) {
      rows.emplace_back(id, row);
      // Post reads the current record again afterwards, so the cursor has to be on the new row.
      cur_ = static_cast<int>(rows.size()) - 1;
    } else {
      // The new row takes the index cur_ and pushes the old one up, so the cursor is on the new
      // row without being moved.
      rows.insert(rows.begin() + cur_, {id, row});
    }
  }
  void InternalCancel() override { Log("InternalCancel"); }
  void CloseBlob(TField* field) override { Log("CloseBlob " + field->FieldName()); }
  void InternalAddRecord(TRecordBuffer, bool) override {}
  void InternalDelete() override {
    Log("InternalDelete");
    rows.erase(rows.begin() + cur_);
    // With ids 1, 2, 3 and cur_ 1, the delete removes 2 and leaves cur_ at 0. Next then gives
    // index 1, which is id 3; prior would stay at 0, id 1.
    --cur_;
    after_delete_ = true;
  }
  bool GetCanModify() override { return !read_only; }
  int GetRecordCount() override { return static_cast<int>(rows.size()); }

 public:
  bool BookmarkValid(const TBookmark& b) override {
    // The size is checked before the id is read, as reading it takes 4 bytes.
    if (b.size() != 4) return false;
    for (const auto& r : rows)
      if (r.first == jzbytes::GetI32(b.data())) return true;
    return false;
  }

 protected:
  void ClearCalcFields(TRecordBuffer buffer) override {
    std::memset(buffer + CalcStart(), 0, static_cast<std::size_t>(CalcFieldsSize()));
  }

 private:
  int NativeSize(int column) const {
    const Column& c = columns[static_cast<std::size_t>(column)];
    switch (c.type) {
      case ftString:
        return c.size + 1;
      case ftFloat:
      case ftDateTime:
        return 8;
      default:
        // Covers integers, dates and times, and also booleans, smallints and words, which use just
        // part of it. For a memo the slot holds no text; that is kept in blobs.
        return 4;
    }
  }
  // Sums a null byte and the native width for each earlier column. In the default layout ID is at
  // 0, NAME at 5 and PRICE at 17; the row id follows at 26, its flag at 30 and the calculated area
  // at 31.
  int ColumnOffset(int column) const {
    int at = 0;
    for (int i = 0; i < column; ++i) at += 1 + NativeSize(i);
    return at;
  }
  int IdOffset() const { return ColumnOffset(static_cast<int>(columns.size())); }
  int CalcStart() const { return IdOffset() + 5; }
  void Fill(TRecordBuffer buffer, int index) {
    // Zeroing marks every column null, so the loop has to write just those with a value and
    // nothing of the previous record remains.
    std::memset(buffer, 0, static_cast<std::size_t>(GetRecordSize()));
    const auto& [id, row] = rows[static_cast<std::size_t>(index)];
    for (std::size_t i = 0; i < columns.size(); ++i) {
      std::uint8_t* at = buffer + ColumnOffset(static_cast<int>(i));
      if (row[i]) {
        at[0] = 1;
        std::memcpy(at + 1, row[i]->data(), row[i]->size());
      }
    }
    jzbytes::PutI32(buffer + IdOffset(), id);
    buffer[IdOffset() + 4] = static_cast<std::uint8_t>(bfCurrent);
  }
  // An id that is not there leaves the cursor after the last row, so a read of the current record
  // then reports an error.
  void SeekId(std::int32_t id) {
    after_delete_ = false;
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].first == id) {
        cur_ = static_cast<int>(i);
        return;
      }
    cur_ = static_cast<int>(rows.size());
  }

  int cur_ = -1;
  // Set by a delete, while cur_ names the row before the gap and not the current one. Every seek
  // clears it, and so does a read to either side.
  bool after_delete_ = false;
};

// A link that writes what it is told into the dataset's trace.
class TraceLink : public TDataLink {
 public:
  // Keeps a reference, so the trace must outlive the link.
  explicit TraceLink(Trace& trace) : trace_(trace) {}

 protected:
  void ActiveChanged() override { trace_.push_back(Active() ? "link:active" : "link:inactive"); }
  void EditingChanged() override { trace_.push_back("link:editing"); }
  void RecordChanged(TField* field) override {
    trace_.push_back(field != nullptr ? "link:field " + field->FieldName() : "link:record");
  }
  void DataSetChanged() override { trace_.push_back("link:changed"); }
  void DataSetScrolled(int distance) override {
    trace_.push_back("link:scrolled " + std::to_string(distance));
  }
  void CheckBrowseMode() override { trace_.push_back("link:check"); }

 private:
  Trace& trace_;
};

class DataSetTest : public testing::Test {
 protected:
  // Everything is connected while the dataset is closed, which by itself puts nothing into the
  // trace; OpenTrace counts on that.
  DataSetTest() : source(nullptr), link(ds.trace) {
    ds.AddRow(1, "alpha", 1.5);
    ds.AddRow(2, "beta", std::nullopt);
    ds.HookEvents();
    source.SetDataSet(&ds);
    link.SetDataSource(&source);
  }
  // The order of these members matters: link takes its trace from ds, so ds must be built first,
  // and it is destroyed last, after the link and the source have let go of it.
  TTraceDataSet ds;
  TDataSource source;
  TraceLink link;
};

TEST_F(DataSetTest, OpenTrace) {
  ds.Open();
  EXPECT_EQ(ds.trace, (Trace{"BeforeOpen", "InternalOpen", "GetRecord(next)=OK", "link:active", "AfterOpen",
                             "AfterScroll"}));
  EXPECT_EQ(ds.State(), dsBrowse);
  EXPECT_TRUE(ds.Bof());
  EXPECT_FALSE(ds.Eof());
  EXPECT_TRUE(ds.DefaultFields());
  EXPECT_EQ(ds.FieldCount(), 3);
  EXPECT_EQ(ds.buffers_live, 2);
  EXPECT_EQ(ds.CurrentId(), 1);
  ds.ClearTrace();
  ds.Close();
  // Links hear of the close before the cursor goes.
  EXPECT_EQ(ds.trace, (Trace{"BeforeClose", "link:inactive", "InternalClose", "AfterClose"}));
  EXPECT_EQ(ds.buffers_live, 0);
  EXPECT_EQ(ds.FieldCount(), 0);  // default fields go with the cursor
}

TEST_F(DataSetTest, ActivatedWhileLoadingOpensWhenLoaded) {
  ds.Loading();
  ds.Open();
  // While loading, Open just keeps the wish to be active; Loaded carries it out.
  EXPECT_FALSE(ds.Active());
  EXPECT_TRUE(ds.trace.empty());
  ds.Loaded();
  EXPECT_TRUE(ds.Active());
  EXPECT_EQ(ds.trace.front(), "BeforeOpen");
}

TEST_F(DataSetTest, OpenOfAnEmptyDatasetIsBofAndEof) {
  ds.rows.clear();
  ds.Open();
  EXPECT_TRUE(ds.Bof());
  EXPECT_TRUE(ds.Eof());
  EXPECT_TRUE(ds.IsEmpty());
  EXPECT_EQ(ds.trace.back(), "AfterOpen");  // no AfterScroll without a record
}

TEST_F(DataSetTest, FailedOpenClosesTheCursorAgain) {
  ds.fail_open = true;
  EXPECT_THROW(ds.Open(), EDatabaseError);
  // No close events and no link notices: the dataset never became active.
  EXPECT_EQ(ds.trace, (Trace{"BeforeOpen", "InternalOpen", "InternalClose"}));
  EXPECT_EQ(ds.cursors_open, 0);
  EXPECT_EQ(ds.buffers_live, 0);
  EXPECT_EQ(ds.State(), dsInactive);
  EXPECT_FALSE(ds.Active());
  ds.fail_open = false;
  ds.Open();  // and it opens once the cause is gone
  EXPECT_TRUE(ds.Active());
}

TEST_F(DataSetTest, APersistentFieldMissingOnTheServerFailsTheOpenWithoutALeak) {
  // The module owns the field and is destroyed at the end of the test, before the fixture's
  // dataset.
  TComponent module(nullptr);
  auto* missing = new TStringField(&module, 5);
  missing->SetFieldName("GONE");
  missing->SetDataSet(&ds);
  try {
    ds.Open();
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Field 'GONE' not found");
  }
  EXPECT_EQ(ds.cursors_open, 0);
  EXPECT_EQ(ds.buffers_live, 0);
  EXPECT_EQ(ds.FieldCount(), 1);  // the persistent field stays the owner's
}

TEST_F(DataSetTest, NextAtTheEndKeepsTheRecordAndMarksTheCursor) {
  ds.Open();
  ds.Next();
  ds.ClearTrace();
  ds.Next();
  // The trace has no link change or scroll, as the shown record stayed the same, though the cursor
  // moved to 2, past the last row.
  EXPECT_EQ(ds.trace, (Trace{"link:check", "BeforeScroll", "GetRecord(next)=EOF", "AfterScroll"}));
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(ds.CurrentId(), 2);
  ds.ClearTrace();
  ds.Prior();  // the cursor is set back to the active record before it moves
  // From cur_ 2 a plain step back would give index 1, the record already shown. Setting the cursor
  // to that record first makes the step end at 0, which is id 1.
  EXPECT_EQ(ds.trace, (Trace{"link:check", "BeforeScroll", "InternalSetToRecord", "GetRecord(prior)=OK",
                             "link:scrolled 1", "AfterScroll"}));
  EXPECT_EQ(ds.CurrentId(), 1);
  EXPECT_FALSE(ds.Eof());
}

TEST_F(DataSetTest, FirstAndLast) {
  ds.Open();
  ds.Last();
  EXPECT_TRUE(ds.Eof());
  EXPECT_EQ(ds.CurrentId(), 2);
  ds.ClearTrace();
  ds.First();
  EXPECT_EQ(ds.trace, (Trace{"link:check", "BeforeScroll", "InternalFirst", "GetRecord(next)=OK",
                             "link:changed", "AfterScroll"}));
  EXPECT_TRUE(ds.Bof());
  EXPECT_EQ(ds.CurrentId(), 1);
  int n = 0;
  // Eof is set by the Next that finds no further row, not on reaching the last one, so the body
  // runs once for each of the two rows.
  for (ds.First(); !ds.Eof(); ds.Next()) ++n;
  EXPECT_EQ(n, 2);
  EXPECT_EQ(ds.RecordCount(), 2);
}

TEST_F(DataSetTest, EditPostCancelTrace) {
  ds.Open();
  ds.ClearTrace();
  ds.Edit();
  EXPECT_EQ(ds.trace,
            (Trace{"link:check", "BeforeEdit", "InternalEdit", "link:editing", "link:record", "AfterEdit"}));
  EXPECT_EQ(ds.State(), dsEdit);
  ds.FieldByName("NAME")->SetAsString("gamma");
  EXPECT_TRUE(ds.Modified());
  ds.ClearTrace();
  ds.Post();
  // The record is read back after the post, so the value checked below comes from the stored row.
  EXPECT_EQ(ds.trace, (Trace{"link:check", "BeforePost", "InternalPost", "link:editing",
                             "GetRecord(current)=OK", "link:changed", "AfterPost"}));
  EXPECT_EQ(ds.FieldByName("NAME")->AsString(), "gamma");

  ds.Edit();
  ds.FieldByName("NAME")->SetAsString("delta");
  ds.ClearTrace();
  ds.Cancel();
  EXPECT_EQ(ds.trace, (Trace{"link:check", "BeforeCancel", "InternalCancel", "link:editing",
                             "GetRecord(current)=OK", "link:changed", "AfterCancel"}));
  // Edits live in the record buffer alone, so reading the row again is enough to undo them.
  EXPECT_EQ(ds.FieldByName("NAME")->AsString(), "gamma");
  EXPECT_EQ(ds.State(), dsBrowse);
}

TEST_F(DataSetTest, MovingWhileEditingPostsAModifiedRecordAndCancelsAnUnmodifiedOne) {
  ds.Open();
  ds.Edit();
  ds.FieldByName("PRICE")->SetAsFloat(9.25);
  ds.Next();
  EXPECT_EQ(ds.State(), dsBrowse);
  ds.First();
  EXPECT_EQ(ds.FieldByName("PRICE")->AsFloat(), 9.25);
  ds.Edit();
  ds.ClearTrace();
  ds.Next();
  // The record was not modified this time, so leaving it cancels the edit instead of posting it.
  EXPECT_NE(std::find(ds.trace.begin(), ds.trace.end(), "BeforeCancel"), ds.trace.end());
  EXPECT_THROW(ds.Post(), EDatabaseError);  // not in edit or insert mode
}

TEST_F(DataSetTest, AppendPostsANewRecordAndRequiredFieldsAreChecked) {
  ds.Open();
  ds.ClearTrace();
  ds.Append();
  EXPECT_EQ(ds.trace, (Trace{"link:check", "BeforeInsert", "BeforeScroll", "InternalInsert", "link:editing",
                             "link:changed", "AfterInsert", "AfterScroll"}));
  EXPECT_EQ(ds.State(), dsInsert);
  EXPECT_TRUE(ds.FieldByName("ID")->IsNull());
  try {
    ds.Post();
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Field 'ID' must have a value");
  }
  // A refused post does not end the insert: the missing value can be filled in and the record
  // posted again.
  EXPECT_EQ(ds.State(), dsInsert);
  ds.FieldByName("ID")->SetAsInteger(3);
  ds.FieldByName("NAME")->SetAsString("nový");
  ds.Post();
  ASSERT_EQ(ds.rows.size(), 3u);
  EXPECT_EQ(ds.CurrentId(), 3);
  // UTF-8 above the field, the ANSI code page (1250: ý is 0xFD) in the record
  EXPECT_EQ((*ds.rows[2].second[1])[3], 0xFD);
  EXPECT_EQ(ds.FieldByName("NAME")->AsString(), "nový");
  // Values go to the fields in order, and the record is posted at once; the null leaves PRICE
  // without a value.
  ds.AppendRecord({Variant(4), Variant("x"), Variant::Null()});
  EXPECT_EQ(ds.rows.size(), 4u);
  EXPECT_EQ(ds.CurrentId(), 4);
}

TEST_F(DataSetTest, CancelOfAnInsertReturnsToTheRecordBefore) {
  ds.Open();
  ds.Next();
  ds.Insert();
  ds.Cancel();
  // The insert did not move the cursor, so reading the current row gives the record that was shown
  // before.
  EXPECT_EQ(ds.CurrentId(), 2);
  ds.read_only = true;
  try {
    ds.Edit();
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Cannot modify a read-only dataset");
  }
}

TEST_F(DataSetTest, DeleteMovesToTheNextRecord) {
  ds.AddRow(3, "gamma", 3.0);
  ds.Open();
  ds.Next();
  ds.ClearTrace();
  ds.Delete();
  // The failed read of the current record is expected: after the delete the cursor stands in the
  // gap, and the dataset goes on to the next row.
  EXPECT_EQ(ds.trace,
            (Trace{"link:check", "BeforeDelete", "BeforeScroll", "InternalDelete", "GetRecord(current)=error",
                   "GetRecord(next)=OK", "link:changed", "AfterDelete", "AfterScroll"}));
  EXPECT_EQ(ds.CurrentId(), 3);
  // Id 3 was the last row. The read forward parks the cursor at 1, past the one row left, and the
  // read back gives index 0.
  ds.Delete();
  EXPECT_EQ(ds.CurrentId(), 1);  // no next: the prior one
  ds.Delete();
  EXPECT_TRUE(ds.IsEmpty());
  EXPECT_TRUE(ds.Eof());
  EXPECT_THROW(ds.Delete(), EDatabaseError);
}

TEST_F(DataSetTest, Resync) {
  ds.Open();
  ds.Next();
  // The active record is gone from under the dataset.
  ds.rows.erase(ds.rows.begin() + 1);
  ds.ClearTrace();
  // Exact mode accepts no neighbour, so the single failed read ends it.
  EXPECT_THROW(ds.Resync({rmExact}), EDatabaseError);
  EXPECT_EQ(ds.trace, (Trace{"GetRecord(current)=error"}));
  ds.ClearTrace();
  ds.Resync({});
  // One row is left and the cursor is at 1: the current read fails, the next one is at the end,
  // and the prior one gives index 0.
  EXPECT_EQ(ds.trace, (Trace{"GetRecord(current)=error", "GetRecord(next)=EOF", "GetRecord(prior)=OK",
                             "link:changed"}));
  EXPECT_EQ(ds.CurrentId(), 1);
  ds.rows.clear();
  ds.Resync({});
  EXPECT_TRUE(ds.IsEmpty());
  EXPECT_TRUE(ds.Bof() && ds.Eof());
}

TEST_F(DataSetTest, Bookmarks) {
  ds.Open();
  ds.Next();
  TBookmark mark = ds.GetBookmark();
  ASSERT_EQ(mark.size(), 4u);
  EXPECT_TRUE(ds.BookmarkValid(mark));
  ds.First();
  ds.ClearTrace();
  ds.GotoBookmark(mark);
  EXPECT_EQ(ds.trace, (Trace{"link:check", "BeforeScroll", "InternalGotoBookmark", "GetRecord(current)=OK",
                             "link:changed", "AfterScroll"}));
  EXPECT_EQ(ds.CurrentId(), 2);
  // A bookmark of another size (taken under another index) names no record.
  EXPECT_THROW(ds.GotoBookmark(TBookmark(6, 0)), EDatabaseError);
  ds.Edit();
  EXPECT_TRUE(ds.GetBookmark().empty());  // only while browsing
  ds.Cancel();
  ds.FreeBookmark(mark);
  EXPECT_TRUE(mark.empty());
}

TEST_F(DataSetTest, ControlsDisabledGetOneChangeAtTheEnd) {
  ds.Open();
  ds.DisableControls();
  ds.ClearTrace();
  ds.Next();
  ds.First();
  // Counts the entries that came from the link; the dataset's own events go on while controls are
  // disabled.
  EXPECT_EQ(std::count_if(ds.trace.begin(), ds.trace.end(),
                          [](const std::string& s) { return s.rfind("link:", 0) == 0; }),
            0);
  ds.EnableControls();
  EXPECT_EQ(ds.trace.back(), "link:changed");
}

TEST_F(DataSetTest, ClosedDatasetsRefuseWork) {
  try {
    ds.Next();
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Cannot perform this operation on a closed dataset");
  }
  EXPECT_THROW(ds.RecordCount(), EDatabaseError);
  // Once the dataset has a name, the message starts with it.
  ds.SetName("jzTable");
  try {
    ds.Edit();
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "jzTable: Cannot perform this operation on a closed dataset");
  }
}

TEST_F(DataSetTest, CalculatedFieldsRunInTheirOwnState) {
  auto* total = new TFloatField(nullptr);
  total->SetFieldName("DOUBLED");
  total->SetFieldKind(fkCalculated);
  // the dataset's default fields would not be made with a persistent one present: add them too
  auto* id = new TIntegerField(nullptr);
  id->SetFieldName("ID");
  auto* price = new TFloatField(nullptr);
  price->SetFieldName("PRICE");
  id->SetDataSet(&ds);
  price->SetDataSet(&ds);
  total->SetDataSet(&ds);
  std::vector<TDataSetState> states;
  ds.OnCalcFields = [&](TDataSet* d) {
    states.push_back(d->State());
    d->FieldByName("DOUBLED")->SetAsFloat(d->FieldByName("PRICE")->AsFloat() * 2);
  };
  ds.Open();
  EXPECT_EQ(ds.FieldCount(), 3);
  // PRICE of the first row is 1.5, so the handler stores 3.
  EXPECT_EQ(ds.FieldByName("DOUBLED")->AsFloat(), 3.0);
  // One entry means the open calculated the record exactly once.
  EXPECT_EQ(states, std::vector<TDataSetState>{dsCalcFields});
  ds.Edit();
  ds.FieldByName("PRICE")->SetAsFloat(5);  // recalculated on the field change
  EXPECT_EQ(ds.FieldByName("DOUBLED")->AsFloat(), 10.0);
  EXPECT_TRUE(ds.Modified());
  ds.Cancel();
  ds.Close();
  // These fields have no owner, so the test frees them itself, after the close; each then leaves
  // the dataset's list.
  id->Free();
  price->Free();
  total->Free();
  EXPECT_EQ(ds.FieldCount(), 0);
}

TEST_F(DataSetTest, PersistentFieldsAreAllTheDatasetShows) {
  TComponent module(nullptr);
  auto* name = new TStringField(&module, 3);
  name->SetName("jzTableNAME");
  name->SetFieldName("name");  // found without regard to case
  name->SetDisplayLabel("Název");
  name->SetDataSet(&ds);
  ds.Open();
  EXPECT_FALSE(ds.DefaultFields());
  EXPECT_EQ(ds.FieldCount(), 1);
  EXPECT_EQ(ds.FindField("ID"), nullptr);
  EXPECT_THROW(ds.FieldByName("ID"), EDatabaseError);
  // FieldNo is the column's place among the server's columns, not in the dataset's list, where
  // this is the only field. GetFieldData finds the value by it.
  EXPECT_EQ(ds.FieldByName("NAME")->FieldNo(), 2);
  EXPECT_EQ(name->AsString(), "alp");  // a string field shows at most its size
  EXPECT_EQ(name->DisplayLabel(), "Název");
  EXPECT_THROW(name->SetSize(5), EDatabaseError);  // not while the dataset is open
  ds.Edit();
  name->SetAsString("abcdef");
  EXPECT_EQ(name->AsString(), "abc");
  ds.Cancel();
  ds.Close();
  name->SetSize(5);
  // Five characters and the terminating zero.
  EXPECT_EQ(name->DataSize(), 6);
}

TEST_F(DataSetTest, FieldValuesAndNulls) {
  ds.Open();
  ds.Next();
  TField* price = ds.FieldByName("PRICE");
  EXPECT_TRUE(price->IsNull());
  EXPECT_EQ(price->AsFloat(), 0.0);  // a null number reads as 0 ...
  EXPECT_TRUE(price->Value().IsNull());
  EXPECT_THROW(price->Value().AsDouble(), EVariantError);  // ... but its value converts to nothing
  EXPECT_THROW(price->AsInteger(), EDatabaseError);
  EXPECT_EQ(price->AsString(), "");
  // Several names separated by semicolons give an array with the values in the same order.
  const Variant both = ds.FieldValues("ID;NAME");
  ASSERT_TRUE(both.IsArray());
  EXPECT_EQ(both[0].AsInteger(), 2);
  EXPECT_EQ(both[1].AsString(), "beta");
  std::vector<TField*> list;
  EXPECT_THROW(ds.GetFieldList(list, "ID;NOPE"), EDatabaseError);
  ds.Edit();
  ds.SetFieldValues("NAME;PRICE", VarArrayOf({Variant("b2"), Variant(2.5)}));
  EXPECT_EQ(ds.FieldByName("PRICE")->AsString(), "2.5");
  ds.FieldByName("NAME")->Clear();
  EXPECT_TRUE(ds.FieldByName("NAME")->IsNull());
  EXPECT_THROW(ds.FieldByName("ID")->SetAsString("x"), EConvertError);
  // The character does not exist in the ANSI code page the record is stored in.
  EXPECT_THROW(ds.FieldByName("NAME")->SetAsString("中"), EConvertError);
  ds.Post();
  EXPECT_TRUE(ds.FieldByName("NAME")->IsNull());
}

TEST_F(DataSetTest, FieldWritesValidateOnceAndReadOnlyFieldsRefuse) {
  ds.Open();
  TField* name = ds.FieldByName("NAME");
  int validations = 0;
  name->OnValidate = [&](TField*) { ++validations; };
  ds.Edit();
  name->SetAsString("x");
  // SetFieldData validates the value, so the count of one shows that the setter does not do it as
  // well.
  EXPECT_EQ(validations, 1);
  name->SetReadOnly(true);
  EXPECT_THROW(name->SetAsString("y"), EDatabaseError);
  ds.Cancel();
  name->SetReadOnly(false);
  EXPECT_THROW(name->SetAsString("y"), EDatabaseError);  // browsing: not in edit mode
}

TEST_F(DataSetTest, NothingIsWrittenWhileFiltering) {
  auto* doubled = new TFloatField(nullptr);
  doubled->SetFieldName("DOUBLED");
  doubled->SetFieldKind(fkCalculated);
  for (const char* name : {"ID", "NAME", "PRICE"}) {
    // Compares text through std::string; comparing the two char pointers would compare addresses.
    auto* f = CreateFieldOfType(name == std::string("NAME") ? ftString
                                : name == std::string("ID") ? ftInteger
                                                            : ftFloat,
                                nullptr, 10);
    f->SetFieldName(name);
    f->SetDataSet(&ds);
  }
  doubled->SetDataSet(&ds);
  ds.Open();
  EXPECT_THROW(ds.AsFilter([&] { ds.FieldByName("DOUBLED")->SetAsFloat(1); }), EDatabaseError);
  EXPECT_THROW(ds.AsFilter([&] { ds.FieldByName("NAME")->SetAsString("x"); }), EDatabaseError);
  EXPECT_EQ(ds.State(), dsBrowse);
  ds.AsFilter([&] { EXPECT_EQ(ds.FieldByName("NAME")->AsString(), "alpha"); });
  ds.Close();
  // Goes from the end because each Free takes the field out of the list and would shift those
  // after it.
  for (int i = ds.FieldCount() - 1; i >= 0; --i) ds.Fields(i)->Free();
}

TEST(BlobFieldTest, ContentGoesThroughTheDatasetsStreamAndPostClosesIt) {
  TTraceDataSet ds;
  ds.columns = {{"ID", ftInteger, 0, false}, {"MEMO", ftMemo, 0, false}};
  // Both columns are null, but the row id is 1, and that is the key the memo's content is stored
  // under.
  ds.rows.emplace_back(1, TTraceDataSet::Row(2));
  ds.Open();
  TField* memo = ds.FieldByName("MEMO");
  EXPECT_EQ(memo->DataType(), ftMemo);
  ds.Edit();
  ds.ClearTrace();
  memo->SetAsString("Žluťoučký");
  EXPECT_TRUE(static_cast<TBlobField*>(memo)->Modified());
  ds.Post();
  EXPECT_EQ(ds.trace.front(), "CreateBlobStream(write)");
  EXPECT_NE(std::find(ds.trace.begin(), ds.trace.end(), "CloseBlob MEMO"), ds.trace.end());
  EXPECT_FALSE(static_cast<TBlobField*>(memo)->Modified());
  EXPECT_EQ(ds.blobs[1], "\x8Elu\x9Dou\xE8k\xFD");  // held in the ANSI code page
  EXPECT_EQ(memo->AsString(), "Žluťoučký");
  EXPECT_THROW(memo->SetAsString("x"), EDatabaseError);  // browsing
}

// The native buffers, as the engine's conversions read and write them.
TEST(FieldBufferTest, NativeFormsOfEachFieldClass) {
  TTraceDataSet ds;
  ds.columns = {{"B", ftBoolean, 0, false},
                {"D", ftDate, 0, false},
                {"T", ftTime, 0, false},
                {"S", ftSmallint, 0, false},
                {"W", ftWord, 0, false}};
  // the test dataset stores 4 native bytes for these: enough for every one of them
  ds.rows.emplace_back(1, TTraceDataSet::Row(5));
  ds.Open();
  ds.Edit();
  std::uint8_t buf[8] = {};
  ds.FieldByName("B")->SetAsBoolean(true);
  ds.FieldByName("B")->GetData(buf);
  // True is stored as a 16-bit number with all bits set.
  EXPECT_EQ(jzbytes::GetI16(buf), -1);
  ds.FieldByName("D")->SetAsDateTime(EncodeDate(1900, 1, 1));
  ds.FieldByName("D")->GetData(buf);
  // Days counted with 1 January of year 1 as day 1. As a TDateTime this date is 2, and 693594 lies
  // between the two scales.
  EXPECT_EQ(jzbytes::GetI32(buf), 693596);
  EXPECT_EQ(ds.FieldByName("D")->AsString(), "01.01.1900");
  ds.FieldByName("D")->SetAsString("24.12.2024");
  EXPECT_EQ(ds.FieldByName("D")->AsDateTime(), EncodeDate(2024, 12, 24));
  ds.FieldByName("T")->SetAsString("10:30");
  ds.FieldByName("T")->GetData(buf);
  // Milliseconds since midnight: 10.5 hours times 3600000.
  EXPECT_EQ(jzbytes::GetI32(buf), 37800000);
  ds.FieldByName("S")->SetAsInteger(-2);
  ds.FieldByName("S")->GetData(buf);
  EXPECT_EQ(jzbytes::GetI16(buf), -2);
  // A smallint ends at 32767 and a word starts at 0, so both values are refused instead of being
  // cut.
  EXPECT_THROW(ds.FieldByName("S")->SetAsInteger(40000), EDatabaseError);
  EXPECT_THROW(ds.FieldByName("W")->SetAsInteger(-1), EDatabaseError);
  ds.FieldByName("W")->SetAsInteger(65535);
  EXPECT_EQ(ds.FieldByName("W")->AsInteger(), 65535);
  EXPECT_EQ(ds.FieldByName("S")->DataSize(), 2);
  EXPECT_EQ(ds.FieldByName("D")->DataSize(), 4);
  ds.Cancel();
}

TEST(FieldBufferTest, DateTimeFieldsCountMillisecondsOnTheYearOneScale) {
  TTraceDataSet ds;
  ds.columns = {{"DT", ftDateTime, 0, false}};
  ds.rows.emplace_back(1, TTraceDataSet::Row(1));
  ds.Open();
  ds.Edit();
  ds.FieldByName("DT")->SetAsString("02.01.1900 12:00");
  std::uint8_t buf[8] = {};
  ds.FieldByName("DT")->GetData(buf);
  // 2 January 1900 is day 3 as a TDateTime and noon adds a half; the shift of 693594 days moves it
  // to the year-one scale, and 86400000 is the milliseconds in a day.
  EXPECT_EQ(jzbytes::GetF64(buf), (3.5 + 693594) * 86400000.0);
  EXPECT_EQ(ds.FieldByName("DT")->AsString(), "02.01.1900 12:00:00");
  ds.Cancel();
}

TEST(FieldDefsTest, LookupsIgnoreCase) {
  TFieldDefs defs(nullptr);
  defs.Add("URT_KOD", ftString, 3, true);
  TFieldDef* def = defs.Add("URT_NAC", ftString, 40);
  def->SetFieldNo(7);
  // Without a number set, a definition gets its position counted from 1.
  EXPECT_EQ(defs.Find("urt_kod")->FieldNo(), 1);
  EXPECT_EQ(defs.IndexOf("Urt_Nac"), 1);
  EXPECT_EQ(defs.Items(1)->FieldNo(), 7);
  EXPECT_THROW(defs.Find("X"), EDatabaseError);
  EXPECT_THROW(defs.Items(2), EListError);
  EXPECT_THROW(defs.Add("urt_kod", ftInteger), EDatabaseError);
}

TEST(IndexDefsTest, NamesAndFieldsIgnoreCase) {
  TIndexDefs defs(nullptr);
  defs.Add("KAV", "SOR_KAV", {ixUnique});
  defs.Add("NAZ", "SOR_NAC;SOR_KAV", {ixCaseInsensitive});
  defs.Add("EXPR", "", {ixExpression});
  EXPECT_EQ(defs.Find("Kav")->Fields(), "SOR_KAV");
  // The first fields of an index are enough for a match, and false accepts a case-insensitive
  // index as well.
  EXPECT_EQ(defs.GetIndexForFields("sor_nac", false)->Name(), "NAZ");
  // KAV covers the field but respects case, so it does not serve a case-insensitive search.
  EXPECT_EQ(defs.GetIndexForFields("SOR_KAV", true), nullptr);
  EXPECT_EQ(defs.GetIndexForFields("SOR_NAC;SOR_KAV", true)->Name(), "NAZ");
  try {
    defs.FindIndexForFields("URT_KOD");
    FAIL();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "No index for fields 'URT_KOD'");
  }
  EXPECT_THROW(defs.Find("none"), EDatabaseError);
}

class MasterLinkTest : public DataSetTest {};

TEST_F(MasterLinkTest, FollowsTheMastersRecordAndState) {
  TTraceDataSet detail;
  // The detail dataset stays closed throughout; it is there to be passed to the handlers.
  TMasterDataLink master_link(&detail);
  int changes = 0, disables = 0;
  master_link.OnMasterChange = [&](TDataSet* d) {
    EXPECT_EQ(d, &detail);
    ++changes;
  };
  master_link.OnMasterDisable = [&](TDataSet*) { ++disables; };
  master_link.SetFieldNames("ID");
  master_link.SetDataSource(&source);
  ds.Open();
  EXPECT_EQ(changes, 1);
  ASSERT_EQ(master_link.Fields().size(), 1u);
  EXPECT_EQ(master_link.Fields()[0]->FieldName(), "ID");
  ds.Next();
  EXPECT_EQ(changes, 2);
  ds.Edit();
  ds.FieldByName("NAME")->SetAsString("other");  // not a master field
  // Taken after the edit has begun, so whatever it caused is left out and the ID change alone is
  // counted.
  const int before = changes;
  ds.FieldByName("ID")->SetAsInteger(20);
  EXPECT_EQ(changes, before + 1);
  ds.Cancel();
  ds.Close();
  EXPECT_EQ(disables, 1);
  // Closing the master destroys its default fields, so the link must not keep pointers to them.
  EXPECT_TRUE(master_link.Fields().empty());
  master_link.SetDataSource(nullptr);
  EXPECT_TRUE(source.IsLinkedTo(&ds));
}

TEST(VariantTest, Conversions) {
  EXPECT_EQ(Variant(5).AsString(), "5");
  EXPECT_EQ(Variant(2.5).AsString(), "2.5");
  EXPECT_EQ(Variant("12.5").AsDouble(), 12.5);
  EXPECT_EQ(Variant(" 7 ").AsInteger(), 7);
  EXPECT_EQ(Variant(2.5).AsInteger(), 2);  // ties to even
  EXPECT_TRUE(Variant("true").AsBoolean());
  // True becomes -1, as in a boolean field's buffer.
  EXPECT_EQ(Variant(true).AsInteger(), -1);
  EXPECT_EQ(Variant::Null().AsString(), "");
  EXPECT_EQ(Variant::Date(EncodeDate(2024, 3, 1)).AsString(), "01.03.2024");
  EXPECT_THROW(Variant::Null().AsDouble(), EVariantError);
  EXPECT_THROW(Variant().AsInteger(), EVariantError);
  EXPECT_THROW(Variant("x").AsDouble(), EVariantError);
  // 2 to the 40th does not fit 32 bits, so the conversion raises an error instead of dropping the
  // upper bits.
  EXPECT_THROW(Variant(std::int64_t{1} << 40).AsInteger(), EVariantError);
  EXPECT_THROW(Variant(1e300).AsInt64(), EVariantError);
  const Variant a = VarArrayOf({Variant(1), Variant("b")});
  EXPECT_EQ(a.ArrayHighBound(), 1);
  EXPECT_THROW(a[2], EVariantError);
  EXPECT_THROW(Variant(1)[0], EVariantError);
  // Numbers compare by value across types, but a null does not equal 0.
  EXPECT_TRUE(Variant(1) == Variant(1.0));
  EXPECT_FALSE(Variant::Null() == Variant(0));
  EXPECT_TRUE(VarIsClear(Variant()));
}

TEST(ParamsTest, ByNameAndNativeBuffers) {
  TParams params;
  params.CreateParam(ftFloat, "dan")->SetValue(Variant(22.0));
  params.CreateParam(ftString, "kod")->SetValue(Variant("Ž1"));
  params.CreateParam(ftDate, "d")->SetValue(Variant::Date(EncodeDate(1900, 1, 1)));
  TParam* kod = params.ParamByName("KOD");
  EXPECT_TRUE(kod->Bound());
  // The letter takes two bytes in UTF-8 but one in the code page; with the digit and the
  // terminating zero that makes 3.
  ASSERT_EQ(kod->GetDataSize(), 3);
  std::uint8_t buf[8] = {};
  kod->GetData(buf);
  EXPECT_EQ(buf[0], 0x8E);
  EXPECT_EQ(buf[2], 0);
  params.ParamByName("d")->GetData(buf);
  EXPECT_EQ(jzbytes::GetI32(buf), 693596);
  EXPECT_THROW(params.ParamByName("nope"), EDatabaseError);
  TParams other;
  other.CreateParam(ftUnknown, "dan");
  // Values are matched by name. The parameter of unknown type takes over the type too, and names
  // that are missing in the target are passed over.
  other.AssignValues(params);
  EXPECT_EQ(other.Items(0)->Value().AsDouble(), 22.0);
  EXPECT_EQ(other.Items(0)->DataType(), ftFloat);
}

TEST(DateTextTest, ShortDateFormat) {
  TDateTime v = 0;
  // One digit is enough for a day or month even where the format has two letters.
  EXPECT_TRUE(TryStrToDate("1.2.2024", "dd.mm.yyyy", v));
  EXPECT_EQ(v, EncodeDate(2024, 2, 1));
  EXPECT_TRUE(TryStrToDate("2024-02-01", "yyyy-mm-dd", v));
  EXPECT_EQ(v, EncodeDate(2024, 2, 1));
  // The text fits the format, but February has no 30th day.
  EXPECT_FALSE(TryStrToDate("30.02.2024", "dd.mm.yyyy", v));
  EXPECT_FALSE(TryStrToDate("1.2", "dd.mm.yyyy", v));
  EXPECT_FALSE(TryStrToDate("1.2.99999999", "dd.mm.yyyy", v));
  EXPECT_TRUE(TryStrToTime("23:59:59", v));
  // Hours end at 23; midnight is not accepted as 24:00.
  EXPECT_FALSE(TryStrToTime("24:00", v));
}

}  // namespace
