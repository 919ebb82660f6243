// End to end: BLOB streams of a table's BLOB and memo fields against the jazmer-server program,
// and a stream's life beside its dataset's.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "classlib/db.h"
#include "engine/jzdb.h"
#include "engine/jzdb_testing.h"
#include "engine/jzdbbase.h"
#include "engine/jzlldict.h"
#include "server/srvengine.h"
#include "server/srvengine_testing.h"
#include "tests/support/server_process.h"
#include "tests/support/owned.h"
#include "tests/support/raise.h"

namespace {

using e2e::ServerProcess;
using jztest::Owned;

const char* const kConfig =
    "[server]\nallow_empty_user = yes\nsame_machine = no\n[aliases]\nTARVO = tarvo.jzdb\n";

// Bytes that differ from one offset to the next over more than a chunk, so that a chunk read at
// the wrong offset cannot compare equal.
std::vector<std::uint8_t> Pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = 2463534242u + seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

struct FreeStream {
  void operator()(TStream* s) const { ::Free(s); }
};
using StreamPtr = std::unique_ptr<TStream, FreeStream>;

// A client tree on one server engine (the remote one of a comms engine, or one given), with the
// table DOCS: ID, a binary BLOB DATA and a memo NOTE.
class BlobTree {
 public:
  explicit BlobTree(const std::string& server_address, TjzBaseServerEngine* engine = nullptr) {
    if (engine != nullptr) {
      client_.reset(new TjzClient(nullptr));
      client_->SetServerEngine(engine);
    } else {
      auto* comms = new TjzCommsEngine(nullptr);
      comms->SetProtocol(ptTCPIP);
      comms->SetServerName("Jazmer@" + server_address);
      client_.reset(comms);
    }
    client_->SetClientName("BlobClient");
    session_.reset(new TjzSession(nullptr));
    session_->SetSessionName("BlobSession");
    session_->SetClientName("BlobClient");
    session_->Open();
    database_.reset(new TjzDatabase(nullptr));
    database_->SetDatabaseName("BlobDB");
    database_->SetSessionName("BlobSession");
    database_->SetAliasName("TARVO");
    database_->Open();
    TjzDataDictionary dict(4096);
    dict.AddField("ID", "", 8, 0, 0, false, nullptr);
    dict.AddField("DATA", "", 18, 0, 0, false, nullptr);
    dict.AddField("NOTE", "", 19, 0, 0, false, nullptr);
    const std::int32_t id[] = {0};
    dict.AddIndex("ID", "", 0, id, {}, false, true, false);
    EXPECT_EQ(database_->CreateTable(true, "Docs", &dict), 0);
    table_.reset(new TjzTable(nullptr));
    table_->SetSessionName("BlobSession");
    table_->SetDatabaseName("BlobDB");
    table_->SetTableName("Docs");
    table_->SetIndexName("ID");
    table_->Open();
  }
  ~BlobTree() {
    table_.reset();
    database_.reset();
    session_.reset();
    client_.reset();
  }

  TjzTable& table() { return *table_; }
  TjzDatabase& database() { return *database_; }
  TBlobField* Data() { return static_cast<TBlobField*>(table_->FieldByName("DATA")); }

  // A new record with the bytes written through a stream in one Write.
  void Add(int id, const std::vector<std::uint8_t>& bytes) {
    table_->Append();
    table_->FieldByName("ID")->SetAsInteger(id);
    {
      StreamPtr stream(table_->CreateBlobStream(Data(), bmWrite));
      EXPECT_EQ(stream->Write(bytes.data(), static_cast<std::int32_t>(bytes.size())),
                static_cast<std::int32_t>(bytes.size()));
    }
    table_->Post();
  }

  bool Find(int id) { return table_->FindKey({Variant(id)}); }

  // What a stream of the current record reads with one Read of count bytes.
  std::vector<std::uint8_t> ReadAll(std::int32_t count) {
    StreamPtr stream(table_->CreateBlobStream(Data(), bmRead));
    std::vector<std::uint8_t> out(static_cast<std::size_t>(count));
    const std::int32_t n = stream->Read(out.data(), count);
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
  }

 private:
  Owned<TjzBaseClient> client_;
  Owned<TjzSession> session_;
  Owned<TjzDatabase> database_;
  Owned<TjzTable> table_;
};

class BlobEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(e2e::TestAddress(70), kConfig);
    std::string why;
    ASSERT_TRUE(server_->WaitReady(&why)) << why;
    tree_ = std::make_unique<BlobTree>(server_->Address());
  }
  void TearDown() override {
    tree_.reset();
    server_.reset();
  }

  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<BlobTree> tree_;
};

// Sizes at the chunk's edges: empty, less than a chunk, one chunk, two whole chunks, and whole
// chunks with a partial last one; each read back with a count past its end, and through the
// field's text.
TEST_F(BlobEndToEnd, BlobsOfEverySizeReadBackEqual) {
  constexpr int kChunk = TjzBlobStream::kBlobChunkSize;
  const std::vector<std::size_t> sizes = {0, 1, 1000, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk, 150000};
  for (std::size_t i = 0; i < sizes.size(); ++i)
    tree_->Add(static_cast<int>(i + 1), Pattern(sizes[i], static_cast<unsigned>(i)));
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE("size " + std::to_string(sizes[i]));
    ASSERT_TRUE(tree_->Find(static_cast<int>(i + 1)));
    const std::vector<std::uint8_t> want = Pattern(sizes[i], static_cast<unsigned>(i));
    EXPECT_EQ(tree_->ReadAll(200000), want);
    // The field's own path: the stream's size, then whole reads of it.
    const std::string text = tree_->Data()->AsString();
    EXPECT_EQ(std::vector<std::uint8_t>(text.begin(), text.end()), want);
    StreamPtr stream(tree_->table().CreateBlobStream(tree_->Data(), bmRead));
    EXPECT_EQ(stream->Size(), static_cast<std::int64_t>(sizes[i]));
  }
}

TEST_F(BlobEndToEnd, ReadsAtOffsetsSeeksAndTheEnd) {
  const std::vector<std::uint8_t> bytes = Pattern(150000, 7);
  tree_->Add(1, bytes);
  ASSERT_TRUE(tree_->Find(1));
  StreamPtr stream(tree_->table().CreateBlobStream(tree_->Data(), bmRead));
  std::vector<std::uint8_t> part(70000);
  // A read that starts inside the first chunk and ends inside the second.
  EXPECT_EQ(stream->Seek(63990, soFromBeginning), 63990);
  ASSERT_EQ(stream->Read(part.data(), 70000), 70000);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), bytes.begin() + 63990));
  EXPECT_EQ(stream->Position(), 133990);
  // Past the end: what is left, then nothing, the position kept at the end.
  EXPECT_EQ(stream->Read(part.data(), 70000), 150000 - 133990);
  EXPECT_EQ(stream->Read(part.data(), 10), 0);
  EXPECT_EQ(stream->Position(), 150000);
  // From the end, and beyond it (the server's invalid offset reads as nothing).
  EXPECT_EQ(stream->Seek(-10, soFromEnd), 149990);
  EXPECT_EQ(stream->Read(part.data(), 100), 10);
  EXPECT_EQ(stream->Seek(1000, soFromEnd), 151000);
  EXPECT_EQ(stream->Read(part.data(), 100), 0);
  EXPECT_EQ(stream->Position(), 151000);
  // An offset that 32 bits cannot carry reads nothing too, and is refused for writing.
  EXPECT_EQ(stream->Seek(std::int64_t{1} << 33, soFromBeginning), std::int64_t{1} << 33);
  EXPECT_EQ(stream->Read(part.data(), 100), 0);
}

TEST_F(BlobEndToEnd, WritesAtOffsetsTruncationAndAnEmptyWrite) {
  tree_->Add(1, Pattern(100, 1));
  ASSERT_TRUE(tree_->Find(1));
  tree_->table().Edit();
  {
    // Read-write keeps the content; a write past a chunk's worth grows it.
    StreamPtr stream(tree_->table().CreateBlobStream(tree_->Data(), bmReadWrite));
    const std::vector<std::uint8_t> more = Pattern(70000, 2);
    stream->Seek(50, soFromBeginning);
    EXPECT_EQ(stream->Write(more.data(), 70000), 70000);
    EXPECT_EQ(stream->Size(), 70050);
    stream->Seek(60000, soFromBeginning);
    static_cast<TjzBlobStream*>(stream.get())->Truncate();
    EXPECT_EQ(stream->Size(), 60000);
  }
  EXPECT_TRUE(tree_->Data()->Modified());
  tree_->table().Post();
  ASSERT_TRUE(tree_->Find(1));
  std::vector<std::uint8_t> want = Pattern(100, 1);
  want.resize(50);
  const std::vector<std::uint8_t> more = Pattern(70000, 2);
  want.insert(want.end(), more.begin(), more.begin() + (60000 - 50));
  EXPECT_EQ(tree_->ReadAll(200000), want);

  // Write mode empties the BLOB at once; a write of 0 bytes still marks the field modified.
  tree_->table().Edit();
  {
    StreamPtr stream(tree_->table().CreateBlobStream(tree_->Data(), bmWrite));
    EXPECT_EQ(stream->Write(nullptr, 0), 0);
    EXPECT_TRUE(static_cast<TjzBlobStream*>(stream.get())->Modified());
  }
  EXPECT_TRUE(tree_->Data()->Modified());
  EXPECT_TRUE(tree_->table().Modified());
  tree_->table().Post();
  ASSERT_TRUE(tree_->Find(1));
  EXPECT_TRUE(tree_->ReadAll(1000).empty());
  EXPECT_FALSE(tree_->Data()->IsNull());
}

TEST_F(BlobEndToEnd, NullFieldsReadNothingAndRefusalsAtOpening) {
  tree_->table().Append();
  tree_->table().FieldByName("ID")->SetAsInteger(1);
  tree_->table().Post();
  ASSERT_TRUE(tree_->Find(1));
  EXPECT_TRUE(tree_->Data()->IsNull());
  EXPECT_TRUE(tree_->ReadAll(100).empty());
  // A memo's text goes through the same stream.
  tree_->table().Edit();
  tree_->table().FieldByName("NOTE")->SetAsString("Poznámka ke skladu");
  tree_->table().Post();
  ASSERT_TRUE(tree_->Find(1));
  EXPECT_EQ(tree_->table().FieldByName("NOTE")->AsString(), "Poznámka ke skladu");

  // Writing outside an edit, or to a read-only field, is refused at the stream's creation.
  jztest::ExpectRaise<EjzDatabaseError>(
      [&] { StreamPtr(tree_->table().CreateBlobStream(tree_->Data(), bmWrite)); },
      [](const EjzDatabaseError& e) { EXPECT_EQ(e.ErrorCode(), 54579); });
  tree_->Data()->SetReadOnly(true);
  tree_->table().Edit();
  jztest::ExpectRaise<EjzDatabaseError>(
      [&] { StreamPtr(tree_->table().CreateBlobStream(tree_->Data(), bmReadWrite)); },
      [](const EjzDatabaseError& e) { EXPECT_EQ(e.ErrorCode(), 54578); });
  tree_->table().Cancel();
  tree_->Data()->SetReadOnly(false);
  // A field that is no BLOB field is no cast to one.
  EXPECT_THROW(tree_->table().CreateBlobStream(tree_->table().FieldByName("ID"), bmRead), EInvalidCast);
}

// Where two long texts part, for a failure's message.
std::string FirstDifference(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ", first difference at " +
         std::to_string(i);
}

// Texts longer than 8192 bytes are shown as memos but keep their text in the record: read,
// written, changed in place and cut at the field's room through the dataset, with nothing of
// them on the server's BLOB side.
TEST_F(BlobEndToEnd, LongTextsShownAsMemosKeepTheirTextInTheRecord) {
  TjzDataDictionary dict(32768);
  dict.AddField("ID", "", 8, 0, 0, false, nullptr);
  dict.AddField("TEXT", "", 48, 8999, 0, false, nullptr);  // length 9000
  dict.AddField("WIDE", "", 50, 4200, 0, false, nullptr);  // length 8402
  const std::int32_t id[] = {0};
  dict.AddIndex("ID", "", 0, id, {}, false, true, false);
  ASSERT_EQ(tree_->database().CreateTable(true, "Notes", &dict), 0);
  Owned<TjzTable> notes(new TjzTable(nullptr));
  notes->SetSessionName("BlobSession");
  notes->SetDatabaseName("BlobDB");
  notes->SetTableName("Notes");
  notes->SetIndexName("ID");
  notes->Open();
  TField* text = notes->FieldByName("TEXT");
  TField* wide = notes->FieldByName("WIDE");
  ASSERT_EQ(text->DataType(), ftMemo);
  ASSERT_EQ(wide->DataType(), ftMemo);

  const std::string czech = "Čaj, káva a žluté zboží ";
  std::string long_text;
  while (long_text.size() < 8900) long_text += czech;  // 8900 bytes and more of UTF-8, fewer in 1250
  notes->Append();
  notes->FieldByName("ID")->SetAsInteger(1);
  text->SetAsString(long_text);
  wide->SetAsString("Želva " + long_text.substr(0, 4000));
  notes->Post();
  notes->Append();
  notes->FieldByName("ID")->SetAsInteger(2);
  notes->Post();
  notes->Close();
  notes->Open();
  text = notes->FieldByName("TEXT");
  wide = notes->FieldByName("WIDE");
  ASSERT_TRUE(notes->FindKey({Variant(1)}));
  EXPECT_TRUE(text->AsString() == long_text) << FirstDifference(text->AsString(), long_text);
  EXPECT_TRUE(wide->AsString() == "Želva " + long_text.substr(0, 4000));
  ASSERT_TRUE(notes->FindKey({Variant(2)}));
  EXPECT_TRUE(text->IsNull());
  EXPECT_EQ(text->AsString(), "");

  // In place through a stream, at an offset of the field's ANSI bytes ("Čaj, " is 5 of them).
  ASSERT_TRUE(notes->FindKey({Variant(1)}));
  notes->Edit();
  {
    StreamPtr stream(notes->CreateBlobStream(static_cast<TBlobField*>(text), bmReadWrite));
    // Six letters of each piece take two bytes in UTF-8 and one in the page.
    EXPECT_EQ(stream->Size(),
              static_cast<std::int64_t>(long_text.size() - 6 * (long_text.size() / czech.size())));
    stream->Seek(5, soFromBeginning);
    EXPECT_EQ(stream->Write("CAJ", 3), 3);
    // A write that would leave a gap after the text is refused.
    stream->Seek(9000, soFromBeginning);
    jztest::ExpectRaise<EjzDatabaseError>([&] { stream->Write("x", 1); },
                                          [](const EjzDatabaseError& e) { EXPECT_EQ(e.ErrorCode(), 9998); });
  }
  notes->Post();
  ASSERT_TRUE(notes->FindKey({Variant(1)}));
  std::string changed = long_text;
  changed.replace(6, 4, "CAJ");  // "káv" after "Čaj, " (6 bytes of UTF-8)
  EXPECT_TRUE(text->AsString() == changed) << FirstDifference(text->AsString(), changed);

  // More than the field holds: the stream stores what fits and the write reports the rest, so
  // nothing is cut without a word; Cancel gives the record back as it was.
  notes->Edit();
  EXPECT_THROW(text->SetAsString(std::string(9000, 'y')), EWriteError);
  notes->Cancel();
  EXPECT_TRUE(text->AsString() == changed) << FirstDifference(text->AsString(), changed);
  notes->Edit();
  text->SetAsString(std::string(8999, 'y'));
  notes->Post();
  ASSERT_TRUE(notes->FindKey({Variant(1)}));
  EXPECT_TRUE(text->AsString() == std::string(8999, 'y')) << text->AsString().size();
  notes.reset();
}

// A stream outlives the record it was made for: the dataset moving, closing or going detaches
// it, so that it reads nothing and its end sends nothing (ASan sees any use of a freed buffer).
TEST_F(BlobEndToEnd, AStreamIsDetachedWhenItsDatasetMovesClosesOrGoes) {
  tree_->Add(1, Pattern(1000, 1));
  tree_->Add(2, Pattern(1000, 2));
  TjzTable& table = tree_->table();
  std::vector<std::uint8_t> buffer(1000);

  ASSERT_TRUE(tree_->Find(1));
  StreamPtr moved(table.CreateBlobStream(tree_->Data(), bmRead));
  ASSERT_EQ(moved->Read(buffer.data(), 10), 10);
  table.Next();
  EXPECT_FALSE(static_cast<TjzBlobStream*>(moved.get())->Opened());
  EXPECT_EQ(moved->Read(buffer.data(), 10), 0);
  EXPECT_EQ(moved->Size(), 0);
  moved.reset();

  StreamPtr closed(table.CreateBlobStream(tree_->Data(), bmRead));
  EXPECT_EQ(TjzDataSetTesting::LiveBlobStreamCount(table), 1);
  table.Close();
  EXPECT_EQ(TjzDataSetTesting::LiveBlobStreamCount(table), 0);
  EXPECT_EQ(closed->Read(buffer.data(), 10), 0);

  // Opened in an edit, then the edit is cancelled: the stream goes with the record.
  table.Open();
  ASSERT_TRUE(tree_->Find(2));
  table.Edit();
  StreamPtr cancelled(table.CreateBlobStream(tree_->Data(), bmReadWrite));
  EXPECT_EQ(cancelled->Write(buffer.data(), 10), 10);
  table.Cancel();
  EXPECT_EQ(cancelled->Write(buffer.data(), 10), 0);
  EXPECT_EQ(cancelled->Read(buffer.data(), 10), 0);
  cancelled.reset();
  EXPECT_EQ(table.State(), dsBrowse);

  // The stream freed after the dataset itself.
  StreamPtr orphan(table.CreateBlobStream(tree_->Data(), bmRead));
  tree_.reset();
  EXPECT_EQ(orphan->Read(buffer.data(), 10), 0);
  orphan.reset();
  closed.reset();
}

// The in-process server engine, noting the BLOB requests it gets; it can overstate or understate
// what it read, as a faulty peer could.
class RecordingBlobEngine : public jzserver::TjzStoreServerEngine {
 public:
  using TjzStoreServerEngine::TjzStoreServerEngine;
  struct Request {
    char kind;  // 'r' read, 'w' write
    std::int32_t offset;
    std::int32_t length;
    bool operator==(const Request&) const = default;
  };
  std::vector<Request> requests;
  std::int32_t claim = 0;  // added to what was read
  bool negative = false;
  std::int32_t ReadBLOB(TjzHandle cursor, TjzBLOBNumber blob, std::int32_t offset, std::int32_t length,
                        void* buffer, std::int32_t& bytes_read) override {
    requests.push_back({'r', offset, length});
    const std::int32_t code =
        TjzStoreServerEngine::ReadBLOB(cursor, blob, offset, length, buffer, bytes_read);
    if (code == 0) bytes_read = negative ? -1000 : bytes_read + claim;
    return code;
  }
  std::int32_t WriteBLOB(TjzHandle cursor, TjzBLOBNumber blob, std::int32_t offset, std::int32_t length,
                         const void* bytes) override {
    requests.push_back({'w', offset, length});
    return TjzStoreServerEngine::WriteBLOB(cursor, blob, offset, length, bytes);
  }
  std::vector<bool> frees;       // FreeBLOB's read-only flags
  std::int32_t free_result = 0;  // what FreeBLOB answers (13058: modified meanwhile)
  std::int32_t FreeBLOB(TjzHandle cursor, TjzBLOBNumber blob, bool read_only) override {
    frees.push_back(read_only);
    const std::int32_t code = TjzStoreServerEngine::FreeBLOB(cursor, blob, read_only);
    return free_result != 0 ? free_result : code;
  }
};

class BlobStream : public testing::Test {
 protected:
  void SetUp() override {
    settings_.data_dir = dir_.path();
    settings_.aliases = {{"TARVO", "tarvo.jzdb"}};
    engine_ = new RecordingBlobEngine(nullptr, settings_);
    tree_ = std::make_unique<BlobTree>("", engine_);
  }
  void TearDown() override {
    tree_.reset();
    jzserver::StoreServerEngineTesting::WaitForTasks(*engine_);
    engine_->Free();
  }
  using Request = RecordingBlobEngine::Request;

  e2e::TempDir dir_;
  jzserver::EngineSettings settings_;
  RecordingBlobEngine* engine_ = nullptr;
  std::unique_ptr<BlobTree> tree_;
};

// 150,000 bytes go in requests of 64000, 64000 and 22000 at 0, 64000 and 128000; a read of
// 200,000 asks for 64000 a third time and ends on its short answer; a null field asks nothing.
TEST_F(BlobStream, ChunksOfTheRequests) {
  tree_->Add(1, Pattern(150000, 3));
  EXPECT_EQ(engine_->requests,
            (std::vector<Request>{{'w', 0, 64000}, {'w', 64000, 64000}, {'w', 128000, 22000}}));
  engine_->requests.clear();
  ASSERT_TRUE(tree_->Find(1));
  EXPECT_EQ(tree_->ReadAll(200000).size(), 150000u);
  EXPECT_EQ(engine_->requests,
            (std::vector<Request>{{'r', 0, 64000}, {'r', 64000, 64000}, {'r', 128000, 64000}}));
  engine_->requests.clear();
  EXPECT_EQ(tree_->ReadAll(150000).size(), 150000u);
  EXPECT_EQ(engine_->requests,
            (std::vector<Request>{{'r', 0, 64000}, {'r', 64000, 64000}, {'r', 128000, 22000}}));

  tree_->table().Append();
  tree_->table().FieldByName("ID")->SetAsInteger(2);
  tree_->table().Post();
  ASSERT_TRUE(tree_->Find(2));
  engine_->requests.clear();
  EXPECT_TRUE(tree_->ReadAll(100).empty());
  EXPECT_TRUE(engine_->requests.empty());
}

// A stream that wrote nothing releases its BLOB when it ends, read-only unless it was opened to
// write; a BLOB the server reports modified meanwhile (13058) leaves the field null, in the buffer
// and in the stored record.
TEST_F(BlobStream, ReleasingABlobAndOneModifiedMeanwhile) {
  tree_->Add(1, Pattern(100, 1));
  ASSERT_TRUE(tree_->Find(1));
  engine_->frees.clear();
  tree_->ReadAll(10);
  tree_->table().Edit();
  StreamPtr(tree_->table().CreateBlobStream(tree_->Data(), bmReadWrite));
  tree_->table().Cancel();
  EXPECT_EQ(engine_->frees, (std::vector<bool>{true, false}));

  engine_->free_result = 13058;
  tree_->ReadAll(10);
  EXPECT_TRUE(tree_->Data()->IsNull());
  engine_->free_result = 0;
  tree_->table().Refresh();
  ASSERT_TRUE(tree_->Find(1));
  EXPECT_TRUE(tree_->Data()->IsNull());
}

// The cursor properties of the open table, from its dictionary and its current index.
TEST_F(BlobStream, CursorPropertiesOfTheOpenTable) {
  TjzCursorProps props;
  ASSERT_EQ(tree_->table().GetCursorProps(props), 0);
  const TjzDataDictionary& dict = tree_->table().Dictionary();
  EXPECT_EQ(props.TableName, "Docs");
  EXPECT_EQ(props.NameSize, 255);
  EXPECT_EQ(props.FieldCount, 3);
  EXPECT_EQ(props.PhysicalSize, dict.PhysicalRecordLength());
  EXPECT_EQ(props.PhysicalSize, tree_->table().PhysicalLength());
  // ID (4 bytes) and two BLOB references (4 bytes each) in the class library's formats.
  EXPECT_EQ(props.RecordSize, 12);
  EXPECT_EQ(props.KeySize, dict.GetIndexKeyLength(1));
  EXPECT_EQ(props.IndexCount, 2);
  EXPECT_EQ(props.BookmarkSize, dict.IndexBookmarkSize(1));
  EXPECT_EQ(props.CheckCount, 0);
  EXPECT_EQ(props.FilterCount, 0);
  EXPECT_EQ(props.TranslateMode, 2);
}

TEST_F(BlobStream, AServersBytesReadIsClampedToTheChunkAskedAndNeverBackwards) {
  tree_->Add(1, Pattern(100, 1));
  ASSERT_TRUE(tree_->Find(1));
  engine_->claim = 1 << 20;
  StreamPtr stream(tree_->table().CreateBlobStream(tree_->Data(), bmRead));
  std::vector<std::uint8_t> buffer(50);
  EXPECT_EQ(stream->Read(buffer.data(), 50), 50);
  EXPECT_EQ(stream->Position(), 50);
  engine_->negative = true;
  EXPECT_EQ(stream->Read(buffer.data(), 50), 0);
  EXPECT_EQ(stream->Position(), 50);
}

}  // namespace
