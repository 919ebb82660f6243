#include "server/srvengine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <random>

#include "classlib/streams.h"
#include "classlib/strings.h"
#include "server/srvengine_testing.h"
#include "server/tablelayout.h"
#include "server/tablestore.h"
#include "server/tablestore_testing.h"
#include "tests/server/write_waiters.h"
#include "tests/server/table_fixture.h"
#include "tests/support/bytes.h"
#include "tests/support/wait.h"

namespace jzserver {
namespace {

// One engine on a scratch data directory with the alias "TARVO", and a client with a session and
// the database open read-write.
class ServerEngineTest : public testing::Test {
 protected:
  ServerEngineTest() { Start({}); }
  ~ServerEngineTest() override { Stop(); }

  void Start(EngineSettings settings) {
    settings.data_dir = dir_.path();
    settings.aliases.insert(settings.aliases.begin(), {"TARVO", "tarvo.jzdb"});
    settings.log = [this](const std::string& line) { log_.push_back(line); };
    engine_ = new TjzStoreServerEngine(nullptr, settings);
    client_ = NewClient(&db_);
  }
  void Stop() {
    delete engine_;
    engine_ = nullptr;
  }

  TjzHandle NewClient(TjzHandle* database) {
    TjzHandle client = 0, session = 0;
    const std::uint32_t hash = 0;
    EXPECT_EQ(engine_->AddClient(client, "", "", 0, hash), 0);
    EXPECT_EQ(engine_->AddSession(client, 0, session), 0);
    EXPECT_EQ(engine_->OpenDatabase(client, "tarvo", 1, 1, 0, *database), 0);
    return client;
  }

  TjzHandle Open(const char* table = "Zbozi", const char* index = "", int index_id = 0, TjzHandle db = 0,
                 std::uint8_t share = 1) {
    TMemoryStream reply;
    TjzHandle cursor = 0;
    EXPECT_EQ(engine_->OpenTableCursor(db ? db : db_, table, 0, index, index_id, 1, share, 0, cursor, &reply),
              0);
    return cursor;
  }

  void CreateGoods() { ASSERT_EQ(engine_->CreateTableFromStream(db_, true, "Zbozi", GoodsDictionary()), 0); }

  void Insert(TjzHandle cursor, const Goods& g) {
    std::vector<std::uint8_t> r = GoodsRecord(g);
    ASSERT_EQ(engine_->InsertCursorRecord(cursor, 0, r.data()), 0);
  }

  std::vector<std::uint8_t> Buffer() { return std::vector<std::uint8_t>(49, 0); }

  // KOD of every record from the first to the last, or from the last back.
  std::vector<std::string> Walk(TjzHandle cursor, bool forward) {
    std::vector<std::string> kods;
    EXPECT_EQ(forward ? engine_->SetToBegin(cursor) : engine_->SetToEnd(cursor), 0);
    std::vector<std::uint8_t> b = Buffer();
    for (;;) {
      const std::int32_t rc = forward ? engine_->FetchNextRecord(cursor, 0, b.data())
                                      : engine_->FetchPriorRecord(cursor, 0, b.data());
      if (rc != 0) {
        EXPECT_EQ(rc, forward ? kErrorEof : kErrorBof);
        return kods;
      }
      kods.push_back(KodOf(b));
    }
  }

  ScratchDir dir_;
  std::vector<std::string> log_;
  TjzStoreServerEngine* engine_ = nullptr;
  TjzHandle client_ = 0, db_ = 0;
};

TEST_F(ServerEngineTest, ATableReadsBackTheDictionaryItWasMadeWith) {
  CreateGoods();
  TMemoryStream dictionary;
  ASSERT_EQ(engine_->GetTableDictionary(db_, "ZBOZI", 0, &dictionary), 0);
  const std::vector<std::uint8_t> expected = GoodsDictionary();
  ASSERT_EQ(dictionary.Size(), static_cast<std::int64_t>(expected.size()));
  EXPECT_EQ(std::memcmp(dictionary.Memory(), expected.data(), expected.size()), 0);

  // The cursor's reply: its id, the same dictionary, its index id.
  TMemoryStream reply;
  TjzHandle cursor = 0;
  ASSERT_EQ(engine_->OpenTableCursor(db_, "zbozi", 0, "KOD", 0, 1, 1, 0, cursor, &reply), 0);
  ASSERT_EQ(reply.Size(), static_cast<std::int64_t>(expected.size() + 8));
  const auto* p = static_cast<const std::uint8_t*>(reply.Memory());
  EXPECT_EQ(jzbytes::GetI32(p), cursor);
  EXPECT_EQ(std::memcmp(p + 4, expected.data(), expected.size()), 0);
  EXPECT_EQ(jzbytes::GetI32(p + 4 + expected.size()), 1);

  EXPECT_EQ(engine_->CreateTableFromStream(db_, false, "ZBOZI", GoodsDictionary()), kErrorTableExists);
  // Overwriting a table that a cursor has open is refused.
  EXPECT_EQ(engine_->CreateTableFromStream(db_, true, "ZBOZI", GoodsDictionary()), kErrorTableOpen);
  TjzHandle none = 0;
  EXPECT_EQ(engine_->OpenTableCursor(db_, "Chybi", 0, "", 0, 1, 1, 0, none, &reply), kErrorNoSuchTable);
  EXPECT_EQ(engine_->OpenTableCursor(db_, "Zbozi", 0, "Neni", 0, 1, 1, 0, none, &reply), kErrorIndexMissing);
  TjzHandle other = 0;
  EXPECT_EQ(engine_->OpenDatabase(client_, "NEZNAMY", 1, 1, 0, other), kErrorUnknownAlias);
}

TEST_F(ServerEngineTest, NavigationFollowsEveryIndexBothWaysWithBookmarksAndKeySearches) {
  CreateGoods();
  const TjzHandle cursor = Open();
  std::mt19937 random(1503);
  std::vector<std::string> kods;
  for (int i = 0; i < 2000; ++i) {
    std::string kod;
    for (int c = 0; c < 3; ++c) kod += "aBcD\xE8"[random() % 5];
    kod += std::to_string(i);
    kods.push_back(kod);
    Insert(cursor, {0, kod, kod, static_cast<double>(random() % 100),
                    static_cast<std::int32_t>(random() % 9) - 4, random() % 13 == 0});
  }
  const std::shared_ptr<const TableLayout> layout = LayoutOfDictionary(GoodsDictionary());
  for (int index = 0; index < 4; ++index) {
    SCOPED_TRACE(index);
    ASSERT_EQ(engine_->SwitchToIndex(cursor, "", index, false), 0);
    std::vector<std::string> forward = Walk(cursor, true);
    ASSERT_EQ(forward.size(), kods.size());
    std::vector<std::string> back = Walk(cursor, false);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, forward);
    if (index == 0) {
      EXPECT_EQ(forward, kods);  // insertion order
      continue;
    }
    // Each neighbour pair in the order the index's own comparison gives.
    ASSERT_EQ(engine_->SetToBegin(cursor), 0);
    std::vector<std::uint8_t> a = Buffer(), b = Buffer();
    ASSERT_EQ(engine_->FetchNextRecord(cursor, 0, a.data()), 0);
    while (engine_->FetchNextRecord(cursor, 0, b.data()) == 0) {
      const std::string ka = layout->BuildKey(index, a.data()), kb = layout->BuildKey(index, b.data());
      ASSERT_LE(layout->CompareKeys(index, reinterpret_cast<const std::uint8_t*>(ka.data()),
                                    reinterpret_cast<const std::uint8_t*>(kb.data()), 0, 0),
                0);
      a = b;
    }
  }

  // Bookmarks: the size of the index's key + 24, and back to the record from anywhere.
  ASSERT_EQ(engine_->SwitchToIndex(cursor, "Kod", 0, false), 0);
  std::int32_t size = 0;
  ASSERT_EQ(engine_->GetBookmarkSize(cursor, size), 0);
  EXPECT_EQ(size, 12 + 24);
  std::vector<std::uint8_t> mark(static_cast<std::size_t>(size)), other(static_cast<std::size_t>(size));
  EXPECT_EQ(engine_->GetCursorBookmark(cursor, mark.data()), kErrorNoCurrentRecord);
  std::vector<std::uint8_t> r = Buffer();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(engine_->FetchNextRecord(cursor, 0, r.data()), 0);
  const std::string tenth = KodOf(r);
  ASSERT_EQ(engine_->GetCursorBookmark(cursor, mark.data()), 0);
  ASSERT_EQ(engine_->FetchNextRecord(cursor, 0, r.data()), 0);
  ASSERT_EQ(engine_->GetCursorBookmark(cursor, other.data()), 0);
  std::int32_t cmp = 0;
  ASSERT_EQ(engine_->CompareCursorBookmarks(cursor, mark.data(), other.data(), cmp), 0);
  EXPECT_EQ(cmp, -1);
  ASSERT_EQ(engine_->SetToEnd(cursor), 0);
  ASSERT_EQ(engine_->SetToBookmark(cursor, mark.data()), 0);
  ASSERT_EQ(engine_->FetchRecord(cursor, 0, r.data()), 0);
  EXPECT_EQ(KodOf(r), tenth);
  // A bookmark of another index is refused.
  ASSERT_EQ(engine_->SwitchToIndex(cursor, "", 0, true), 0);
  std::vector<std::uint8_t> seq(32);
  ASSERT_EQ(engine_->GetCursorBookmark(cursor, seq.data()), 0);
  ASSERT_EQ(engine_->SwitchToIndex(cursor, "Kod", 0, true), 0);
  EXPECT_EQ(engine_->SetToBookmark(cursor, seq.data()), kErrorBadBookmark);

  // A partial key, without case: the first KOD of the index that starts so.
  std::vector<std::string> sorted = Walk(cursor, true);
  const std::string prefix = "Ab";
  std::vector<std::uint8_t> key = GoodsRecord({1, prefix, "", 0, 0});
  ASSERT_EQ(engine_->FetchRecordForKey(cursor, false, 0, 2, key.data(), r.data(), true), 0);
  auto first = std::find_if(sorted.begin(), sorted.end(), [&](const std::string& k) {
    return k.size() >= 2 && std::toupper(k[0]) == 'A' && std::toupper(k[1]) == 'B';
  });
  ASSERT_NE(first, sorted.end());
  EXPECT_EQ(KodOf(r), *first);
  // A key that nothing matches leaves the cursor where it was.
  std::vector<std::uint8_t> none = GoodsRecord({1, "zzz", "", 0, 0});
  EXPECT_EQ(engine_->FetchRecordForKey(cursor, false, 0, 3, none.data(), r.data(), true), kErrorNotFound);
  ASSERT_EQ(engine_->FetchRecord(cursor, 0, r.data()), 0);
  EXPECT_EQ(KodOf(r), *first);
}

TEST_F(ServerEngineTest, InsertModifyAndDeleteKeepTheCursorWhereTheContractSays) {
  CreateGoods();
  const TjzHandle cursor = Open("Zbozi", "Kod");
  for (const char* kod : {"B", "D", "F"}) Insert(cursor, {0, kod, "", 1, 1});
  std::vector<std::uint8_t> r = Buffer();
  // After an insert the cursor is on the new record.
  Insert(cursor, {0, "C", "", 1, 1});
  ASSERT_EQ(engine_->FetchRecord(cursor, 0, r.data()), 0);
  EXPECT_EQ(KodOf(r), "C");
  // A modify that moves the key keeps the cursor on the record, at its new place.
  std::vector<std::uint8_t> moved = GoodsRecord({IdOf(r), "E", "", 1, 1});
  ASSERT_EQ(engine_->ModifyCursorRecord(cursor, moved.data(), true), 0);
  ASSERT_EQ(engine_->FetchNextRecord(cursor, 0, r.data()), 0);
  EXPECT_EQ(KodOf(r), "F");
  ASSERT_EQ(engine_->FetchPriorRecord(cursor, 0, r.data()), 0);
  EXPECT_EQ(KodOf(r), "E");
  // Delete: no current record, and next and prior give the neighbours.
  ASSERT_EQ(engine_->DeleteCursorRecord(cursor, r.data()), 0);
  EXPECT_EQ(KodOf(r), "E");
  EXPECT_EQ(engine_->FetchRecord(cursor, 0, r.data()), kErrorNoCurrentRecord);
  EXPECT_EQ(engine_->DeleteCursorRecord(cursor, nullptr), kErrorNoCurrentRecord);
  ASSERT_EQ(engine_->FetchNextRecord(cursor, 0, r.data()), 0);
  EXPECT_EQ(KodOf(r), "F");
  ASSERT_EQ(engine_->DeleteCursorRecord(cursor, nullptr), 0);
  ASSERT_EQ(engine_->FetchPriorRecord(cursor, 0, r.data()), 0);
  EXPECT_EQ(KodOf(r), "D");
  // A key violation changes nothing.
  std::vector<std::uint8_t> dup = GoodsRecord({0, "b", "", 1, 1});
  EXPECT_EQ(engine_->InsertCursorRecord(cursor, 0, dup.data()), kErrorKeyViolation);
  EXPECT_EQ(Walk(cursor, true), (std::vector<std::string>{"B", "D"}));
  std::int32_t count = 0;
  ASSERT_EQ(engine_->GetTableRecordCount(cursor, count), 0);
  EXPECT_EQ(count, 2);
  // Switching the index keeps the current record only when asked.
  ASSERT_EQ(engine_->FetchPriorRecord(cursor, 0, r.data()), 0);
  ASSERT_EQ(engine_->SwitchToIndex(cursor, "Cena", 0, true), 0);
  ASSERT_EQ(engine_->FetchRecord(cursor, 0, r.data()), 0);
  EXPECT_EQ(KodOf(r), "D");
  ASSERT_EQ(engine_->SwitchToIndex(cursor, "Kod", 0, false), 0);
  EXPECT_EQ(engine_->FetchRecord(cursor, 0, r.data()), kErrorNoCurrentRecord);
  EXPECT_EQ(engine_->SwitchToIndex(cursor, "Kod", 0, true), kErrorNoCurrentRecord);
}

TEST_F(ServerEngineTest, ARecordLockHoldsAgainstOtherClientsUntilItsClientGoes) {
  CreateGoods();
  const TjzHandle mine = Open();
  Insert(mine, {0, "A", "", 1, 1});
  TjzHandle other_db = 0;
  const TjzHandle other_client = NewClient(&other_db);
  const TjzHandle theirs = Open("Zbozi", "", 0, other_db);
  std::vector<std::uint8_t> r = Buffer();
  ASSERT_EQ(engine_->FetchNextRecord(theirs, 2, r.data()), 0);
  bool locked = false;
  ASSERT_EQ(engine_->IsRecordLocked(mine, 2, locked), 0);
  EXPECT_TRUE(locked);
  EXPECT_EQ(engine_->FetchRecord(mine, 2, r.data()), kErrorRecordLocked);
  std::vector<std::uint8_t> changed = GoodsRecord({IdOf(r), "A2", "", 1, 1});
  EXPECT_EQ(engine_->ModifyCursorRecord(mine, changed.data(), false), kErrorRecordLocked);
  EXPECT_EQ(engine_->DeleteCursorRecord(mine, nullptr), kErrorRecordLocked);
  // Its client goes (a link that drops): the lock goes with it.
  ASSERT_EQ(engine_->RemoveClient(other_client), 0);
  ASSERT_EQ(engine_->FetchRecord(mine, 2, r.data()), 0);
  ASSERT_EQ(engine_->ModifyCursorRecord(mine, changed.data(), true), 0);
  EXPECT_EQ(engine_->FetchRecord(theirs, 0, r.data()), kErrorInvalidHandle);

  // A table opened exclusively keeps other cursors out, but not a clone of its own cursor.
  ASSERT_EQ(engine_->CloseServerCursor(mine), 0);
  const TjzHandle only = Open("Zbozi", "", 0, 0, 0);
  TMemoryStream reply;
  TjzHandle refused = 0, clone = 0;
  EXPECT_EQ(engine_->OpenTableCursor(db_, "Zbozi", 0, "", 0, 1, 1, 0, refused, &reply),
            kErrorOpenedExclusively);
  ASSERT_EQ(engine_->FetchNextRecord(only, 0, r.data()), 0);
  ASSERT_EQ(engine_->CloneServerCursor(only, 0, clone), 0);
  std::vector<std::uint8_t> same = Buffer();
  ASSERT_EQ(engine_->FetchRecord(clone, 0, same.data()), 0);
  EXPECT_EQ(same, r);
}

// A task that does not end (stalled by the faults setting until the engine stops) keeps no other
// task from running: a restructure of another table, and one of a table on another alias, end
// while it stalls.
// Each database handle has a connection of its own to the file; it closes with the handle, and
// once a crowd of them has gone the heap they held goes back to the system.
TEST_F(ServerEngineTest, DatabaseHandlesCloseTheirConnectionsAndACrowdsHeapGoesBack) {
  const int before = TableStoreTesting::ConnectionsOpen();
  const std::uint64_t trims = TableStoreTesting::HeapTrims();
  constexpr int kClients = 100;
  std::vector<TjzHandle> clients;
  for (int i = 0; i < kClients; ++i) {
    TjzHandle db = 0;
    clients.push_back(NewClient(&db));
  }
  EXPECT_EQ(TableStoreTesting::ConnectionsOpen(), before + kClients);
  for (TjzHandle client : clients) ASSERT_EQ(engine_->RemoveClient(client), 0);
  EXPECT_EQ(TableStoreTesting::ConnectionsOpen(), before);
  EXPECT_GT(TableStoreTesting::HeapTrims(), trims);
}

TEST_F(ServerEngineTest, AStalledTaskKeepsNoOtherTaskFromRunning) {
  Stop();
  EngineSettings settings;
  settings.aliases = {{"SKLAD", "sklad.jzdb"}};
  settings.stall_restructure = "Zbozi";
  Start(settings);
  CreateGoods();
  ASSERT_EQ(engine_->CreateTableFromStream(db_, true, "Druhy", GoodsDictionary()), 0);
  TjzHandle store_db = 0;
  ASSERT_EQ(engine_->OpenDatabase(client_, "SKLAD", 1, 1, 0, store_db), 0);
  ASSERT_EQ(engine_->CreateTableFromStream(store_db, true, "Druhy", GoodsDictionary()), 0);
  std::int32_t stalled = -1, kinds = -1, store_kinds = -1;
  ASSERT_EQ(engine_->RestructureTableFromStream(db_, "Zbozi", GoodsDictionary(true), nullptr, stalled), 0);
  ASSERT_EQ(engine_->RestructureTableFromStream(db_, "Druhy", GoodsDictionary(true), nullptr, kinds), 0);
  ASSERT_EQ(
      engine_->RestructureTableFromStream(store_db, "Druhy", GoodsDictionary(true), nullptr, store_kinds), 0);
  auto complete = [&](std::int32_t task) {
    bool found = false;
    TjzTaskStatus status{};
    EXPECT_EQ(engine_->GetTaskStatus(task, client_, found, status), 0);
    return found && status[28] == 1 && jzbytes::GetI32(status.data() + 8) == 0;
  };
  EXPECT_TRUE(jztest::WaitUntil([&] { return complete(kinds) && complete(store_kinds); }));
  EXPECT_FALSE(complete(stalled));
}

TEST_F(ServerEngineTest, ARestructureReportsItsProgressToCompletionAndKeepsEveryRecord) {
  CreateGoods();
  TjzHandle cursor = Open();
  for (int i = 0; i < 300; ++i) Insert(cursor, {0, "K" + std::to_string(i), "n", i * 1.0, i});
  std::int32_t task = -1;
  EXPECT_EQ(engine_->RestructureTableFromStream(db_, "Zbozi", GoodsDictionary(true), nullptr, task),
            kErrorTableOpen);
  ASSERT_EQ(engine_->CloseServerCursor(cursor), 0);
  const std::vector<std::string> map = {"ID=ID", "KOD=KOD", "NAZEV=NAZEV", "CENA=CENA", "POCET=POCET"};
  const std::vector<std::string> bad_map = {"KOD=NENI"};
  EXPECT_EQ(engine_->RestructureTableFromStream(db_, "Zbozi", GoodsDictionary(true), &bad_map, task),
            kErrorInvalidParameter);
  ASSERT_EQ(engine_->RestructureTableFromStream(db_, "Zbozi", GoodsDictionary(true), &map, task), 0);
  ASSERT_GT(task, 0);
  bool found = false;
  TjzTaskStatus status{};
  int last = -1;
  for (;;) {
    ASSERT_EQ(engine_->GetTaskStatus(task, client_, found, status), 0);
    ASSERT_TRUE(found);
    const int percent = jzbytes::GetI32(status.data() + 20);
    EXPECT_GE(percent, last);
    last = percent;
    if (status[28] == 1) break;
  }
  EXPECT_EQ(last, 100);
  EXPECT_EQ(jzbytes::GetI32(status.data() + 8), 0);
  // Another client does not see the task.
  TjzHandle other_db = 0;
  const TjzHandle other = NewClient(&other_db);
  ASSERT_EQ(engine_->GetTaskStatus(task, other, found, status), 0);
  EXPECT_FALSE(found);

  TMemoryStream reply;
  ASSERT_EQ(engine_->OpenTableCursor(db_, "Zbozi", 0, "", 0, 1, 1, 0, cursor, &reply), 0);
  std::int32_t count = 0;
  ASSERT_EQ(engine_->GetTableRecordCount(cursor, count), 0);
  EXPECT_EQ(count, 300);
  std::vector<std::uint8_t> r(80);
  ASSERT_EQ(engine_->FetchNextRecord(cursor, 0, r.data()), 0);
  EXPECT_EQ(KodOf(r), "K0");
}

// A filter block: field POCET (4) greater than the 32-bit constant given.
std::vector<std::uint8_t> PocetAbove(std::int32_t value) {
  // Header 10 bytes; nodes from 10: compare at 0 (8 + 8 bytes), field at 16 (8 + 4), constant at
  // 28 (8 + 6); literals from 52: "POCET\0" at 0, the value at 6.
  std::vector<std::uint8_t> b(62, 0);
  jzbytes::PutU16(b.data(), 2);
  jzbytes::PutU16(b.data() + 2, 62);
  jzbytes::PutU16(b.data() + 4, 3);
  jzbytes::PutU16(b.data() + 6, 10);
  jzbytes::PutU16(b.data() + 8, 52);
  std::uint8_t* n = b.data() + 10;
  jzbytes::PutU32(n, 3);
  jzbytes::PutU32(n + 4, 5);
  jzbytes::PutU16(n + 8, 0);
  jzbytes::PutU16(n + 10, 0);
  jzbytes::PutU16(n + 12, 16);
  jzbytes::PutU16(n + 14, 28);
  jzbytes::PutU32(n + 16, 4);
  jzbytes::PutU16(n + 24, 4);
  jzbytes::PutU16(n + 26, 0);
  jzbytes::PutU32(n + 28, 5);
  jzbytes::PutU16(n + 36, 6);
  jzbytes::PutU16(n + 38, 4);
  jzbytes::PutU16(n + 40, 6);
  std::memcpy(b.data() + 52, "POCET", 6);
  jzbytes::PutI32(b.data() + 58, value);
  return b;
}

TEST_F(ServerEngineTest, AServerFilterGovernsMovesAndItsTimeOutResumesTheScan) {
  Stop();
  EngineSettings settings;
  settings.filter_reject_limit = 3;
  Start(settings);
  CreateGoods();
  const TjzHandle cursor = Open();
  for (int i = 0; i < 10; ++i) Insert(cursor, {0, "K" + std::to_string(i), "", 0, i});
  const std::vector<std::uint8_t> block = PocetAbove(6);
  ASSERT_EQ(engine_->SetCursorFilter(cursor, block.data(), 0), 0);
  ASSERT_EQ(engine_->SetToBegin(cursor), 0);
  std::vector<std::uint8_t> r = Buffer();
  // Records 0 to 6 fail: the scan gives up after three of them each time, and goes on from there.
  EXPECT_EQ(engine_->FetchNextRecord(cursor, 0, r.data()), kErrorFilterTimeout);
  EXPECT_EQ(engine_->FetchNextRecord(cursor, 0, r.data()), kErrorFilterTimeout);
  ASSERT_EQ(engine_->FetchNextRecord(cursor, 0, r.data()), 0);
  EXPECT_EQ(KodOf(r), "K7");
  std::int32_t count = 0;
  ASSERT_EQ(engine_->GetTableRecordCount(cursor, count), 0);
  EXPECT_EQ(count, 3);
  // A temporary filter replaces it until it is restored.
  const std::vector<std::uint8_t> none = PocetAbove(100);
  ASSERT_EQ(engine_->OverrideCursorFilter(cursor, none.data(), 0), 0);
  ASSERT_EQ(engine_->GetTableRecordCount(cursor, count), 0);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(engine_->RestoreCursorFilter(cursor), 0);
  ASSERT_EQ(engine_->GetTableRecordCount(cursor, count), 0);
  EXPECT_EQ(count, 3);
  // The current record is given even when the filter would not take it.
  ASSERT_EQ(engine_->SetCursorFilter(cursor, PocetAbove(100).data(), 0), 0);
  ASSERT_EQ(engine_->FetchRecord(cursor, 0, r.data()), 0);
  // The empty block is no filter.
  const std::uint8_t empty[] = {2, 0, 10, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(engine_->SetCursorFilter(cursor, empty, 0), 0);
  ASSERT_EQ(engine_->GetTableRecordCount(cursor, count), 0);
  EXPECT_EQ(count, 10);
}

TEST_F(ServerEngineTest, FilterBlocksThatDoNotHoldTogetherAreRefused) {
  CreateGoods();
  const TjzHandle cursor = Open();
  auto code = [&](std::vector<std::uint8_t> b) { return engine_->SetCursorFilter(cursor, b.data(), 0); };
  std::vector<std::uint8_t> good = PocetAbove(1);
  std::vector<std::uint8_t> b = good;
  jzbytes::PutU16(b.data() + 12 + 10, 500);  // the compare's first operand far outside
  EXPECT_EQ(code(b), 10050);
  b = good;
  jzbytes::PutU16(b.data() + 12 + 10, 0);  // the compare is its own operand
  EXPECT_EQ(code(b), 10050);
  b = good;
  jzbytes::PutU16(b.data() + 10 + 28 + 10, 400);  // the constant's size runs past the block
  EXPECT_EQ(code(b), 10050);
  b = good;
  std::memcpy(b.data() + 52, "NENI\0", 6);
  jzbytes::PutU16(b.data() + 10 + 16 + 8, 99);  // a field the table lacks
  EXPECT_EQ(code(b), 10050);
  b = good;
  jzbytes::PutU32(b.data() + 10, 99);  // an unknown node class
  EXPECT_EQ(code(b), 10050);
  EXPECT_EQ(code(good), 0);
}

TEST_F(ServerEngineTest, RequestsThatWouldNameServerFilesAreRefusedAndLogged) {
  TjzHandle db = 0;
  TjzBLOBNumber blob = 0;
  EXPECT_EQ(engine_->AddAlias("X", "/etc", 0, client_), kErrorNotSupported);
  EXPECT_EQ(engine_->AliasRequest264("X", "/etc", 0, client_), kErrorNotSupported);
  EXPECT_EQ(engine_->ModifyAlias(client_, "TARVO", "X", "/etc", 0), kErrorNotSupported);
  EXPECT_EQ(engine_->OpenDatabaseByPath(client_, "/etc", 1, 1, 0, db), kErrorNotSupported);
  EXPECT_EQ(engine_->AddFileBLOB(0, "/etc/passwd", blob), kErrorNotSupported);
  EXPECT_EQ(log_.size(), 5u);
  // The alias list gives names and file names, never where the server keeps them.
  TjzRecordList aliases;
  ASSERT_EQ(engine_->ListAliases(aliases, client_), 0);
  ASSERT_EQ(aliases.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(aliases[0].data() + 1), aliases[0][0]), "TARVO");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(aliases[0].data() + 33), aliases[0][32]), "tarvo.jzdb");
}

TEST_F(ServerEngineTest, EmptyingATableWaitsForItsOtherCursorsAndBlobsGrowAtTheirEnd) {
  CreateGoods();
  const TjzHandle cursor = Open();
  Insert(cursor, {0, "A", "", 1, 1});
  TjzBLOBNumber blob = 0;
  ASSERT_EQ(engine_->CreateBLOB(cursor, blob), 0);
  const std::uint8_t bytes[] = {1, 2, 3, 4};
  ASSERT_EQ(engine_->WriteBLOB(cursor, blob, 0, 4, bytes), 0);
  ASSERT_EQ(engine_->WriteBLOB(cursor, blob, 4, 2, bytes), 0);
  EXPECT_EQ(engine_->WriteBLOB(cursor, blob, 7, 1, bytes), kErrorBadBlobOffset);
  // At most 64 MiB: a write that would pass it is refused before anything is read.
  EXPECT_EQ(engine_->WriteBLOB(cursor, blob, 6, (64 << 20) - 5, bytes), kErrorInvalidParameter);
  std::int32_t length = 0;
  ASSERT_EQ(engine_->GetBLOBLength(cursor, blob, length), 0);
  EXPECT_EQ(length, 6);
  std::uint8_t out[8] = {};
  std::int32_t read = 0;
  ASSERT_EQ(engine_->ReadBLOB(cursor, blob, 3, 8, out, read), 0);
  EXPECT_EQ(read, 3);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(engine_->ReadBLOB(cursor, blob, 6, 1, out, read), kErrorEndOfBlob);
  EXPECT_EQ(engine_->ReadBLOB(cursor, blob, 7, 1, out, read), kErrorBadBlobOffset);
  ASSERT_EQ(engine_->TruncateBLOB(cursor, blob, 2), 0);
  ASSERT_EQ(engine_->GetBLOBLength(cursor, blob, length), 0);
  EXPECT_EQ(length, 2);

  EXPECT_EQ(engine_->EmptyTable(db_, 0, "Zbozi"), kErrorTableOpen);
  ASSERT_EQ(engine_->EmptyTable(db_, cursor, "Zbozi"), 0);
  std::int32_t count = -1;
  ASSERT_EQ(engine_->GetTableRecordCount(cursor, count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(engine_->GetBLOBLength(cursor, blob, length), kErrorBadBlobHandle);
  std::vector<std::uint8_t> r = Buffer();
  EXPECT_EQ(engine_->FetchNextRecord(cursor, 0, r.data()), kErrorEof);
}

}  // namespace
}  // namespace jzserver

namespace jzserver {
namespace {

TEST_F(ServerEngineTest, ATransactionIsUndoneByRollbackAndByClosingItsDatabase) {
  CreateGoods();
  TjzHandle cursor = Open();
  ASSERT_EQ(engine_->StartTransaction(db_, false), 0);
  EXPECT_EQ(engine_->StartTransaction(db_, false), kErrorTransactionActive);
  Insert(cursor, {0, "T1", "", 1, 1});
  ASSERT_EQ(engine_->RollbackTransaction(db_), 0);
  std::int32_t count = -1;
  ASSERT_EQ(engine_->GetTableRecordCount(cursor, count), 0);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(engine_->StartTransactionWith(db_, false, {cursor}), 0);
  Insert(cursor, {0, "T2", "", 1, 1});
  ASSERT_EQ(engine_->CommitTransaction(db_), 0);
  EXPECT_EQ(engine_->CommitTransaction(db_), kErrorNoTransaction);
  // A transaction left open goes back when its database closes.
  ASSERT_EQ(engine_->StartTransaction(db_, false), 0);
  Insert(cursor, {0, "T3", "", 1, 1});
  ASSERT_EQ(engine_->CloseDatabase(db_), 0);
  TjzHandle session = 0;
  ASSERT_EQ(engine_->GetCurrentSession(client_, session), 0);
  ASSERT_EQ(engine_->OpenDatabase(client_, "TARVO", 1, 1, 0, db_), 0);
  cursor = Open();
  ASSERT_EQ(engine_->GetTableRecordCount(cursor, count), 0);
  EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace jzserver

namespace jzserver {
namespace {

TEST_F(ServerEngineTest, AnIndexAddedIsBuiltFromTheRecordsAndOneDroppedIsGone) {
  CreateGoods();
  const TjzHandle cursor = Open();
  Insert(cursor, {0, "k1", "Cerna", 1, 7});
  Insert(cursor, {0, "k2", "Alfa", 2, 7});
  Insert(cursor, {0, "k3", "Bila", 3, 8});
  auto dictionary = [&] {
    TMemoryStream s;
    EXPECT_EQ(engine_->GetTableDictionary(db_, "Zbozi", 0, &s), 0);
    s.SetPosition(0);
    auto d = std::make_unique<TjzDataDictionary>(4096);
    d->ReadFromStream(s);
    return d;
  };
  IndexDescriptor nazev;
  nazev.Name = ShortStr<31>("Nazev");
  nazev.FieldCount = 1;
  nazev.FieldNumbers[0] = 2;
  nazev.AllowDups = true;
  nazev.Ascending = true;
  // Only the cursor named may have the table open.
  const TjzHandle other = Open();
  EXPECT_EQ(engine_->AddIndex(db_, cursor, "Zbozi", nazev), kErrorTableOpen);
  ASSERT_EQ(engine_->CloseServerCursor(other), 0);
  std::vector<std::uint8_t> b = Buffer();
  ASSERT_EQ(engine_->SetToBegin(cursor), 0);
  ASSERT_EQ(engine_->FetchNextRecord(cursor, 0, b.data()), 0);
  ASSERT_EQ(engine_->AddIndex(db_, cursor, "Zbozi", nazev), 0);
  EXPECT_EQ(dictionary()->FindIndex("NAZEV"), 4);
  // The cursor stays on its record and reads the new index in its order.
  ASSERT_EQ(engine_->FetchRecord(cursor, 0, b.data()), 0);
  EXPECT_EQ(KodOf(b), "k1");
  ASSERT_EQ(engine_->SwitchToIndex(cursor, "nazev", 0, false), 0);
  EXPECT_EQ(Walk(cursor, true), (std::vector<std::string>{"k2", "k3", "k1"}));
  // A unique index that the records break is refused and changes nothing; so is a name in use.
  IndexDescriptor pocet = nazev;
  pocet.Name = ShortStr<31>("Pocet");
  pocet.FieldNumbers[0] = 4;
  pocet.AllowDups = false;
  EXPECT_EQ(engine_->AddIndex(db_, cursor, "Zbozi", pocet), kErrorKeyViolation);
  EXPECT_NE(engine_->AddIndex(db_, cursor, "Zbozi", nazev), 0);
  EXPECT_EQ(dictionary()->IndexCount(), 5);

  // Dropping an index before the cursor's own moves the cursor's down by one.
  ASSERT_EQ(engine_->DropIndex(db_, cursor, "Zbozi", "Cena", 0), 0);
  EXPECT_EQ(dictionary()->FindIndex("Cena"), -1);
  EXPECT_EQ(dictionary()->FindIndex("Nazev"), 3);
  EXPECT_EQ(Walk(cursor, true), (std::vector<std::string>{"k2", "k3", "k1"}));
  // Its own index dropped, it reads in record-id order.
  ASSERT_EQ(engine_->DropIndex(db_, cursor, "Zbozi", "", 3), 0);
  EXPECT_EQ(Walk(cursor, true), (std::vector<std::string>{"k1", "k2", "k3"}));
  EXPECT_EQ(engine_->DropIndex(db_, cursor, "Zbozi", "", 0), kErrorIndexMissing);
  EXPECT_EQ(engine_->DropIndex(db_, cursor, "Zbozi", "Neni", 0), kErrorIndexMissing);
}

// A write in a transaction (A) and a second write (B) that waits for it in the store: while B
// waits, another client is served on the same alias (a read, its log-in) and on another alias (a
// write), and A's commit is answered, which lets B's write through.
TEST_F(ServerEngineTest, AWriteThatWaitsForAnotherHoldsNoOneElseAndEndsAtItsCommit) {
  Stop();
  EngineSettings settings;
  settings.aliases = {{"SKLAD", "sklad.jzdb"}};
  // Long enough that B, not its time-out, ends the wait: with a lock around the wait, C is held
  // until B gives up with this code.
  settings.busy_timeout_ms = 30000;
  Start(settings);
  CreateGoods();
  ASSERT_EQ(engine_->CreateTableFromStream(db_, true, "Druhy", GoodsDictionary()), 0);
  TjzHandle db_b = 0, db_c = 0, db_c2 = 0;
  NewClient(&db_b);
  const TjzHandle client_c = NewClient(&db_c);
  ASSERT_EQ(engine_->OpenDatabase(client_c, "SKLAD", 1, 1, 0, db_c2), 0);
  ASSERT_EQ(engine_->CreateTableFromStream(db_c2, true, "Zbozi", GoodsDictionary()), 0);
  const TjzHandle cursor_a = Open("Zbozi");
  const TjzHandle cursor_b = Open("Druhy", "", 0, db_b);
  const TjzHandle cursor_c = Open("Zbozi", "", 0, db_c);
  const TjzHandle cursor_c2 = Open("Zbozi", "", 0, db_c2);

  ASSERT_EQ(engine_->StartTransaction(db_, false), 0);
  Insert(cursor_a, {0, "A1", "a", 1, 1});
  auto b = std::async(std::launch::async, [&] {
    const std::vector<std::uint8_t> r = GoodsRecord({0, "B1", "b", 2, 2});
    return engine_->InsertCursorRecord(cursor_b, 0, r.data());
  });
  ASSERT_TRUE(jztest::WaitUntil([&] { return EngineWriteWaiters(*engine_) == 1; }));

  // C, on the same alias: reads what was committed (not A's record), and a new client logs in.
  std::vector<std::uint8_t> buffer = Buffer();
  EXPECT_EQ(engine_->SetToBegin(cursor_c), 0);
  EXPECT_EQ(engine_->FetchNextRecord(cursor_c, 0, buffer.data()), kErrorEof);
  TjzHandle db_d = 0;
  NewClient(&db_d);
  EXPECT_NE(db_d, 0);
  // C, on another alias: a write goes through.
  Insert(cursor_c2, {0, "C1", "c", 3, 3});
  EXPECT_EQ(Walk(cursor_c2, true), std::vector<std::string>{"C1"});
  // B still waits (between the steps of its wait it looks at the lock again, out of the count for
  // a moment); A commits, and B's write follows.
  EXPECT_EQ(b.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_TRUE(jztest::WaitUntil([&] { return EngineWriteWaiters(*engine_) == 1; }));
  EXPECT_EQ(engine_->CommitTransaction(db_), 0);
  EXPECT_EQ(b.get(), 0);
  EXPECT_EQ(Walk(cursor_c, true), std::vector<std::string>{"A1"});
  EXPECT_EQ(Walk(cursor_b, true), std::vector<std::string>{"B1"});
}

// ---------------------------------------------------------------------------------------------
// Restructures of one value: a table of one field V holding one record, restructured to a field
// of another type (V again without a field map, W with the map "W=V"), the value read back.

using jztest::Bytes;
using jztest::Hex;

struct Retyped {
  std::int32_t request = -1;   // the restructure request's code
  std::int32_t task = -1;      // the task's result (when the request was taken)
  std::optional<Bytes> value;  // the record's value of field 0 afterwards; nullopt: NULL
  int type = -1;               // field 0's type afterwards
};

class RestructureTest : public ServerEngineTest {
 protected:
  // value: the stored bytes, empty for NULL.
  Retyped Retype(int from_type, int from_units, const Bytes& value, int to_type, int to_units, bool map,
                 bool required = false, bool record = true, bool add_required = false) {
    Retyped out;
    TjzDataDictionary before(4096);
    before.AddField("V", "", from_type, from_units, 0, false, nullptr);
    EXPECT_EQ(engine_->CreateTableFromStream(db_, true, "Prevod", StreamOf(before)), 0);
    if (record) {
      Bytes r(static_cast<std::size_t>(before.PhysicalRecordLength()), 0);
      before.InitRecord(r.data());
      if (!value.empty()) before.SetRecordField(0, r.data(), value.data());
      const TjzHandle cursor = Open("Prevod");
      EXPECT_EQ(engine_->InsertCursorRecord(cursor, 0, r.data()), 0);
      EXPECT_EQ(engine_->CloseServerCursor(cursor), 0);
    }
    TjzDataDictionary after(4096);
    after.AddField(map ? "W" : "V", "", to_type, to_units, 0, required, nullptr);
    if (add_required) after.AddField("N", "", 8, 0, 0, true, nullptr);
    const std::vector<std::string> lines = {"W=V"};
    std::int32_t task = -1;
    out.request =
        engine_->RestructureTableFromStream(db_, "Prevod", StreamOf(after), map ? &lines : nullptr, task);
    if (out.request == 0) {
      bool found = false;
      TjzTaskStatus status{};
      do {
        EXPECT_EQ(engine_->GetTaskStatus(task, client_, found, status), 0);
      } while (found && status[28] == 0);
      out.task = jzbytes::GetI32(status.data() + 8);
    }
    TMemoryStream stream;
    EXPECT_EQ(engine_->GetTableDictionary(db_, "Prevod", 0, &stream), 0);
    stream.SetPosition(0);
    TjzDataDictionary now(4096);
    now.ReadFromStream(stream);
    out.type = now.GetField(0).FieldType;
    const TjzHandle cursor = Open("Prevod");
    Bytes r(static_cast<std::size_t>(now.PhysicalRecordLength()), 0);
    if (engine_->FetchNextRecord(cursor, 0, r.data()) == 0 && !now.IsRecordFieldNull(0, r.data())) {
      const FieldDescriptor& f = now.GetField(0);
      out.value = Bytes(r.begin() + f.Offset, r.begin() + f.Offset + f.Length);
    }
    EXPECT_EQ(engine_->CloseServerCursor(cursor), 0);
    return out;
  }
};

// The stored forms of 100 and of 1 in each numeric type, written out.
struct NumericType {
  int type;
  const char* hundred;
  const char* one;
};
const NumericType kNumericTypes[] = {
    {0, "01", "01"},
    {3, "64", "01"},
    {4, "64 00", "01 00"},
    {5, "64 00 00 00", "01 00 00 00"},
    {6, "64", "01"},
    {7, "64 00", "01 00"},
    {8, "64 00 00 00", "01 00 00 00"},
    {10, "00 00 C8 42", "00 00 80 3F"},
    {11, "00 00 00 00 00 00 59 40", "00 00 00 00 00 00 F0 3F"},
    {12, "00 00 00 00 00 00 00 C8 05 40", "00 00 00 00 00 00 00 80 FF 3F"},
    {13, "64 00 00 00 00 00 00 00", "01 00 00 00 00 00 00 00"},
    {14, "40 42 0F 00 00 00 00 00", "10 27 00 00 00 00 00 00"},
};

TEST_F(RestructureTest, EveryNumericTypeToEveryOtherKeepsTheValueWithAMapAndWithout) {
  for (const NumericType& from : kNumericTypes)
    for (const NumericType& to : kNumericTypes)
      for (bool map : {false, true}) {
        SCOPED_TRACE(std::to_string(from.type) + " to " + std::to_string(to.type) +
                     (map ? " with a map" : ""));
        // A Boolean holds only 1 of the hundred.
        const Retyped r = Retype(from.type, 0, Hex(from.hundred), to.type, 0, map);
        ASSERT_EQ(r.request, 0);
        EXPECT_EQ(r.task, 0);
        EXPECT_EQ(r.type, to.type);
        EXPECT_EQ(r.value, Hex(from.type == 0 ? to.one : to.hundred));
      }
}

TEST_F(RestructureTest, ValuesAreConvertedOrTheRestructureIsRefusedWithTheTableUnchanged) {
  const std::int32_t kRefused = kErrorInvalidParameter;      // at the request, before anything starts
  const std::int32_t kOutOfBounds = kErrorValueOutOfBounds;  // the task's result; the table as it was
  struct Case {
    const char* name;
    int from, from_units;
    const char* value;  // "" for NULL
    int to, to_units;
    std::int32_t request, task;
    const char* after;  // the value read back ("" for NULL), in the type the table has then
  } cases[] = {
      // Currency is stored as the value times 10000: both ways through its value.
      {"currency 12.3456 to int32", 14, 0, "40 E2 01 00 00 00 00 00", 8, 0, 0, 0, "0C 00 00 00"},
      {"currency -7.5 to int32, half to even", 14, 0, "08 DB FE FF FF FF FF FF", 8, 0, 0, 0, "F8 FF FF FF"},
      {"int32 5 to currency", 8, 0, "05 00 00 00", 14, 0, 0, 0, "50 C3 00 00 00 00 00 00"},
      {"currency 12.3456 to double", 14, 0, "40 E2 01 00 00 00 00 00", 11, 0, 0, 0,
       "C5 FE B2 7B F2 B0 28 40"},
      {"double 12.3456 to currency", 11, 0, "C5 FE B2 7B F2 B0 28 40", 14, 0, 0, 0,
       "40 E2 01 00 00 00 00 00"},
      // Rounding: halves to even, as the engine's own conversion rounds.
      {"double 2.5 to int16", 11, 0, "00 00 00 00 00 00 04 40", 7, 0, 0, 0, "02 00"},
      {"double 3.5 to int16", 11, 0, "00 00 00 00 00 00 0C 40", 7, 0, 0, 0, "04 00"},
      {"double -2.7 to int8", 11, 0, "9A 99 99 99 99 99 05 C0", 6, 0, 0, 0, "FD"},
      // Values out of the new type's range end the task; nothing changes.
      {"int32 256 to uint8", 8, 0, "00 01 00 00", 3, 0, 0, kOutOfBounds, "00 01 00 00"},
      {"int32 255 to uint8", 8, 0, "FF 00 00 00", 3, 0, 0, 0, "FF"},
      {"int32 -1 to uint32", 8, 0, "FF FF FF FF", 5, 0, 0, kOutOfBounds, "FF FF FF FF"},
      {"double 1e10 to int32", 11, 0, "00 00 00 20 5F A0 02 42", 8, 0, 0, kOutOfBounds,
       "00 00 00 20 5F A0 02 42"},
      {"comp 2^40 to currency", 13, 0, "00 00 00 00 00 01 00 00", 14, 0, 0, 0, "00 00 00 00 00 10 27 00"},
      {"comp 2^62 to currency", 13, 0, "00 00 00 00 00 00 00 40", 14, 0, 0, kOutOfBounds,
       "00 00 00 00 00 00 00 40"},
      {"double NaN to int32", 11, 0, "00 00 00 00 00 00 F8 7F", 8, 0, 0, kOutOfBounds,
       "00 00 00 00 00 00 F8 7F"},
      {"double 1e300 to single", 11, 0, "9C 75 00 88 3C E4 37 7E", 10, 0, 0, kOutOfBounds,
       "9C 75 00 88 3C E4 37 7E"},
      {"NULL stays NULL", 8, 0, "", 3, 0, 0, 0, ""},
      // Dates, times and texts are not numbers.
      {"date to int32", 15, 0, "F5 AB 0A 00", 8, 0, kRefused, -1, "F5 AB 0A 00"},
      {"time to int32", 16, 0, "10 0E 00 00", 8, 0, kRefused, -1, "10 0E 00 00"},
      {"int32 to date", 8, 0, "05 00 00 00", 15, 0, kRefused, -1, "05 00 00 00"},
      {"string to int32", 46, 4, "02 31 32 00 00", 8, 0, kRefused, -1, "02 31 32 00 00"},
      {"int32 to string", 8, 0, "05 00 00 00", 46, 4, kRefused, -1, "05 00 00 00"},
      {"date to date", 15, 0, "F5 AB 0A 00", 15, 0, 0, 0, "F5 AB 0A 00"},
      // Texts are cut to their new length.
      {"string of 6 to string of 3", 46, 6, "06 41 42 43 44 45 46", 46, 3, 0, 0, "03 41 42 43"},
      {"string to zero-terminated", 46, 6, "02 41 42 00 00 00 00", 48, 4, 0, 0, "41 42 00 00 00"},
  };
  for (const Case& c : cases)
    for (bool map : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (map ? ", with a map" : ", without a map"));
      const Retyped r = Retype(c.from, c.from_units, Hex(c.value), c.to, c.to_units, map);
      EXPECT_EQ(r.request, c.request);
      EXPECT_EQ(r.task, c.task);
      // Refused or failed, the table keeps its old field.
      EXPECT_EQ(r.type, c.request == 0 && c.task == 0 ? c.to : c.from);
      if (*c.after == '\0')
        EXPECT_FALSE(r.value);
      else
        EXPECT_EQ(r.value, Hex(c.after));
    }
}

TEST_F(RestructureTest, AnAddedRequiredFieldIsRefusedWhereRecordsWouldHaveNoValue) {
  // With a record: the added field would be NULL in it, and the table would refuse its own record.
  for (bool map : {false, true}) {
    Retyped r = Retype(8, 0, Hex("05 00 00 00"), 8, 0, map, false, true, true);
    EXPECT_EQ(r.request, 0);
    EXPECT_EQ(r.task, kErrorRequiredFieldNull);
    EXPECT_EQ(r.value, Hex("05 00 00 00"));
  }
  // Without records it is taken.
  Retyped r = Retype(8, 0, {}, 8, 0, false, false, false, true);
  EXPECT_EQ(r.task, 0);
  // A record whose value is NULL cannot fill a required field either.
  r = Retype(8, 0, {}, 7, 0, false, true);
  EXPECT_EQ(r.task, kErrorRequiredFieldNull);
  // A value for every record, or no record at all: the table takes the field.
  r = Retype(8, 0, Hex("05 00 00 00"), 7, 0, false, true);
  EXPECT_EQ(r.task, 0);
  EXPECT_EQ(r.value, Hex("05 00"));
  r = Retype(8, 0, {}, 7, 0, true, true, false);
  EXPECT_EQ(r.task, 0);
  EXPECT_EQ(r.type, 7);
}

// ---------------------------------------------------------------------------------------------
// Creating tables

// The bytes with the one place where `from` stands replaced by `to` (of the same length).
Bytes Patched(Bytes bytes, const Bytes& from, const Bytes& to) {
  auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  EXPECT_NE(at, bytes.end());
  EXPECT_EQ(std::search(at + 1, bytes.end(), from.begin(), from.end()), bytes.end()) << "found twice";
  if (at != bytes.end()) std::copy(to.begin(), to.end(), at);
  return bytes;
}

TEST_F(ServerEngineTest, ADictionaryTheEngineCouldNotWriteMakesNoTable) {
  TjzDataDictionary two(4096);
  two.AddField("KOD", "", 46, 10, 0, false, nullptr);
  two.AddField("KOZ", "", 8, 0, 0, false, nullptr);
  const std::int32_t kod[] = {0}, koz[] = {1};
  two.AddIndex("Kod", "", 0, kod, {}, true, true, true);
  two.AddIndex("Koz", "", 0, koz, {}, true, true, true);
  const Bytes good = StreamOf(two);
  TjzDataDictionary wide(8192);
  wide.AddField("DLOUHY", "", 48, 5000, 0, false, nullptr);
  struct Case {
    const char* name;
    Bytes dictionary;
    std::int32_t code;
  } cases[] = {
      // The field names differ in case only: "kod" could not be looked up as a field of its own.
      {"two fields of one name", Patched(good, Hex("06 03 4B 4F 5A"), Hex("06 03 6B 6F 64")), 341},
      {"two indexes of one name", Patched(good, Hex("06 03 4B 6F 7A"), Hex("06 03 6B 6F 64")), 342},
      // Koz's field count 0 (name, description, file 0, key length 5, field count).
      {"an index without fields",
       Patched(good, Hex("06 03 4B 6F 7A 06 00 02 00 02 05 02 01"),
               Hex("06 03 4B 6F 7A 06 00 02 00 02 05 02 00")),
       kErrorNoKeyFields},
      // No flag, one file (its description, extension, block size 4096, type 0), no fields,
      // logical length 0, index count 1.
      {"no fields", Hex("08 02 01 06 01 44 06 03 4A 5A 32 03 00 10 02 00 02 00 02 00 02 01"), 323},
      {"a record too long for its block",
       Patched(StreamOf(wide), Hex("03 00 20 02 00"), Hex("03 00 10 02 00")), 326},
      // KOZ at offset 12 instead of 11, with the logical length to match: the reader's own refusal.
      {"a field out of its place",
       Patched(Patched(good, Hex("06 03 4B 4F 5A 06 00 02 00 02 00 02 0B"),
                       Hex("06 03 4B 4F 5A 06 00 02 00 02 00 02 0C")),
               Hex("02 04 02 08 08 08 02 0F"), Hex("02 04 02 08 08 08 02 10")),
       kErrorParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine_->CreateTableFromStream(db_, true, "Spatna", c.dictionary), c.code);
    bool exists = true;
    EXPECT_EQ(engine_->TableExists(db_, "Spatna", exists), 0);
    EXPECT_FALSE(exists);
  }
  EXPECT_EQ(engine_->CreateTableFromStream(db_, true, "Spatna", good), 0);
}

TEST_F(ServerEngineTest, AnOverwriteThatFailsAfterTheDropKeepsTheOldTable) {
  CreateGoods();
  TjzHandle cursor = Open();
  Insert(cursor, {0, "A", "a", 1, 1});
  Insert(cursor, {0, "B", "b", 2, 2});
  ASSERT_EQ(engine_->CloseServerCursor(cursor), 0);
  // The fault setting refuses the creation after the old table is dropped, in its transaction.
  Stop();
  EngineSettings settings;
  settings.refuse_create = "ZBOZI";
  Start(settings);
  EXPECT_EQ(engine_->CreateTableFromStream(db_, true, "Zbozi", GoodsDictionary(true)), kErrorStoreFailed);
  TMemoryStream stream;
  ASSERT_EQ(engine_->GetTableDictionary(db_, "Zbozi", 0, &stream), 0);
  const auto* p = static_cast<const std::uint8_t*>(stream.Memory());
  EXPECT_EQ(Bytes(p, p + stream.Size()), GoodsDictionary());
  cursor = Open();
  EXPECT_EQ(Walk(cursor, true), (std::vector<std::string>{"A", "B"}));
}

// A file that this process may not write: not writable by its mode, or (for the super-user, whom
// modes do not stop) immutable. False when neither can be had here.
bool MakeUnwritable(const std::string& path, bool unwritable) {
  if (geteuid() != 0) return chmod(path.c_str(), unwritable ? 0444 : 0644) == 0;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = unwritable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return done;
}

TEST_F(ServerEngineTest, AFileTheServerCannotWriteOpensForReadingOnly) {
  CreateGoods();
  TjzHandle cursor = Open();
  Insert(cursor, {0, "A", "a", 1, 1});
  Stop();  // every connection closed: the file holds it all
  const std::string file = dir_.File("tarvo.jzdb");
  if (!MakeUnwritable(file, true)) GTEST_SKIP() << "no file here can be made unwritable";
  struct Restore {
    std::string file;
    ~Restore() { MakeUnwritable(file, false); }
  } restore{file};
  engine_ = new TjzStoreServerEngine(nullptr, [&] {
    EngineSettings settings;
    settings.data_dir = dir_.path();
    settings.aliases.push_back({"TARVO", "tarvo.jzdb"});
    return settings;
  }());
  TjzHandle client = 0, session = 0, db = 0;
  ASSERT_EQ(engine_->AddClient(client, "", "", 0, 0), 0);
  ASSERT_EQ(engine_->AddSession(client, 0, session), 0);
  // Refused at the open, where the client can read the reason, not at every later write.
  EXPECT_EQ(engine_->OpenDatabase(client, "tarvo", 1, 1, 0, db), kErrorTableReadOnly);
  ASSERT_EQ(engine_->OpenDatabase(client, "tarvo", 0, 1, 0, db), 0);
  TMemoryStream reply;
  ASSERT_EQ(engine_->OpenTableCursor(db, "Zbozi", 0, "", 0, 0, 1, 0, cursor, &reply), 0);
  std::int32_t count = 0;
  ASSERT_EQ(engine_->GetTableRecordCount(cursor, count), 0);
  EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace jzserver

namespace jzserver {
namespace {

// Record locks against other links' changes: POCET of the goods records is the counter.
class RecordLockTest : public ServerEngineTest {
 protected:
  static std::int32_t Count(const std::vector<std::uint8_t>& r) { return jzbytes::GetI32(r.data() + 44); }
  static std::vector<std::uint8_t> Counted(std::vector<std::uint8_t> r, std::int32_t n) {
    jzbytes::PutI32(r.data() + 44, n);
    return r;
  }
  // The cursor's record read with a write lock, its count set to n and posted, the lock released
  // with the change or kept.
  void EditPost(TjzHandle cursor, std::int32_t n, bool release = true) {
    std::vector<std::uint8_t> r = Buffer();
    ASSERT_EQ(engine_->FetchRecord(cursor, kWriteLock, r.data()), 0);
    const std::vector<std::uint8_t> changed = Counted(r, n);
    ASSERT_EQ(engine_->ModifyCursorRecord(cursor, changed.data(), release), 0);
  }
  // On the first record (index 0), read without a lock.
  void First(TjzHandle cursor) {
    std::vector<std::uint8_t> r = Buffer();
    ASSERT_EQ(engine_->SetToBegin(cursor), 0);
    ASSERT_EQ(engine_->FetchNextRecord(cursor, kNoLock, r.data()), 0);
  }
  std::int32_t Committed() {
    std::vector<std::uint8_t> r = Buffer();
    const TjzHandle reader = Open("Zbozi", "", 0, reader_db_);
    EXPECT_EQ(engine_->FetchNextRecord(reader, kNoLock, r.data()), 0);
    EXPECT_EQ(engine_->CloseServerCursor(reader), 0);
    return Count(r);
  }

  void SetUp() override {
    CreateGoods();
    ASSERT_EQ(engine_->CreateTableFromStream(db_, true, "Druhy", GoodsDictionary()), 0);
    NewClient(&reader_db_);
  }
  TjzHandle reader_db_ = 0;
};

// A modify and release by another link falling between a cursor's read of a record and its lock:
// the locked read gives the record as it is once the lock is held (its new count, or the record
// after one that went), never the one read before the lock.
TEST_F(RecordLockTest, ALockedReadIsOfTheRecordAsItIsOnceTheLockIsHeld) {
  const TjzHandle mine = Open();
  Insert(mine, {0, "A1", "", 1, 0});
  Insert(mine, {0, "A2", "", 1, 0});
  Insert(mine, {0, "A3", "", 1, 0});
  TjzHandle other_db = 0;
  NewClient(&other_db);
  const TjzHandle theirs = Open("Zbozi", "", 0, other_db);
  enum Op { kFetch, kNext, kPrior };
  enum Meanwhile { kCount, kDelete };
  struct Case {
    const char* name;
    Op op;
    Meanwhile meanwhile;
    const char* kod;  // theirs changes this record
    std::int32_t rc;
    const char* read;  // the record read, for rc 0
  } cases[] = {
      {"fetch, counted meanwhile", kFetch, kCount, "A1", 0, "A1"},
      {"next, counted meanwhile", kNext, kCount, "A1", 0, "A1"},
      {"prior, counted meanwhile", kPrior, kCount, "A3", 0, "A3"},
      {"fetch, deleted meanwhile", kFetch, kDelete, "A3", kErrorRecordDeleted, nullptr},
      {"next, deleted meanwhile", kNext, kDelete, "A1", 0, "A2"},
  };
  std::int32_t counted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // theirs on the record the case changes; mine on it too for a fetch, else next to it.
    std::vector<std::uint8_t> r = Buffer();
    for (TjzHandle cursor : {theirs, mine}) {
      ASSERT_EQ(engine_->SetToBegin(cursor), 0);
      if (cursor == mine && c.op != kFetch) break;
      do {
        ASSERT_EQ(engine_->FetchNextRecord(cursor, kNoLock, r.data()), 0);
      } while (KodOf(r) != c.kod);
    }
    if (c.op == kPrior) {
      ASSERT_EQ(engine_->SetToEnd(mine), 0);
    }
    bool ran = false;
    StoreServerEngineTesting::SetBeforeRecordLock(*engine_, [&](TjzHandle cursor, std::int64_t) {
      if (cursor != mine || ran) return;
      ran = true;
      if (c.meanwhile == kDelete) {
        EXPECT_EQ(engine_->DeleteCursorRecord(theirs, nullptr), 0);
        return;
      }
      std::vector<std::uint8_t> t = Buffer();
      EXPECT_EQ(engine_->FetchRecord(theirs, kWriteLock, t.data()), 0);
      const std::vector<std::uint8_t> changed = Counted(t, ++counted);
      EXPECT_EQ(engine_->ModifyCursorRecord(theirs, changed.data(), true), 0);
    });
    std::vector<std::uint8_t> read = Buffer();
    const std::int32_t rc = c.op == kFetch  ? engine_->FetchRecord(mine, kWriteLock, read.data())
                            : c.op == kNext ? engine_->FetchNextRecord(mine, kWriteLock, read.data())
                                            : engine_->FetchPriorRecord(mine, kWriteLock, read.data());
    StoreServerEngineTesting::SetBeforeRecordLock(*engine_, {});
    EXPECT_TRUE(ran);
    EXPECT_EQ(rc, c.rc);
    if (rc == 0) {
      EXPECT_EQ(KodOf(read), c.read);
      if (c.meanwhile == kCount) {
        EXPECT_EQ(Count(read), counted);
      }
      // Posting what was read keeps the other link's change.
      const std::vector<std::uint8_t> posted = Counted(read, Count(read) + 100);
      ASSERT_EQ(engine_->ModifyCursorRecord(mine, posted.data(), true), 0);
      ASSERT_EQ(engine_->FetchRecord(theirs, kNoLock, r.data()),
                c.meanwhile == kCount ? 0 : kErrorNoCurrentRecord);
      if (c.meanwhile == kCount) {
        EXPECT_EQ(Count(r), counted + 100);
      }
      counted += 100;
    }
    // Nothing stays locked: theirs locks and frees every record.
    ASSERT_EQ(engine_->SetToBegin(theirs), 0);
    while (engine_->FetchNextRecord(theirs, kWriteLock, r.data()) == 0)
      ASSERT_EQ(engine_->ReleaseRecordLock(theirs, false), 0);
  }
}

// A lock taken or used inside a transaction lives to its end: another link's locked read of the
// record is refused until then (none reads the count the transaction is changing), a transaction
// of another link that edits waits for the commit and reads the committed count; a rollback, too,
// frees the lock, and the count is then as it was.
TEST_F(RecordLockTest, ATransactionKeepsItsRecordLocksToItsEnd) {
  const TjzHandle mine = Open();
  Insert(mine, {0, "A1", "", 1, 0});
  TjzHandle db_b = 0, db_c = 0;
  NewClient(&db_b);
  NewClient(&db_c);
  const TjzHandle b = Open("Zbozi", "", 0, db_b), c = Open("Zbozi", "", 0, db_c);
  First(mine);
  First(b);
  First(c);
  std::vector<std::uint8_t> r = Buffer();

  ASSERT_EQ(engine_->StartTransaction(db_, false), 0);
  EditPost(mine, 1);
  EXPECT_EQ(engine_->FetchRecord(b, kWriteLock, r.data()), kErrorRecordLocked);
  ASSERT_EQ(engine_->StartTransaction(db_c, false), 0);
  auto edit_c = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> t = Buffer();
    const std::int32_t rc = engine_->FetchRecord(c, kWriteLock, t.data());
    return std::pair{rc, Count(t)};
  });
  ASSERT_TRUE(jztest::WaitUntil([&] { return EngineWriteWaiters(*engine_) == 1; }));
  // A release asked for inside the transaction is kept too.
  ASSERT_EQ(engine_->FetchRecord(mine, kWriteLock, r.data()), 0);
  ASSERT_EQ(engine_->ReleaseRecordLock(mine, true), 0);
  EXPECT_EQ(engine_->FetchRecord(b, kWriteLock, r.data()), kErrorRecordLocked);
  EXPECT_EQ(Committed(), 0);
  // C takes the file the moment the store has committed, before the kept lock goes: it waits for
  // that instead of being refused.
  StoreServerEngineTesting::SetAfterStoreEnd(*engine_, [&] {
    EXPECT_TRUE(jztest::WaitUntil([&] { return StoreServerEngineTesting::LockWaiters(*engine_) == 1; }));
  });
  ASSERT_EQ(engine_->CommitTransaction(db_), 0);
  StoreServerEngineTesting::SetAfterStoreEnd(*engine_, {});
  EXPECT_EQ(edit_c.get(), std::pair(0, 1));

  // C's transaction holds it now; a rollback frees it and leaves the count as committed.
  const std::vector<std::uint8_t> changed = Counted(r, 2);
  ASSERT_EQ(engine_->ModifyCursorRecord(c, changed.data(), true), 0);
  EXPECT_EQ(engine_->FetchRecord(b, kWriteLock, r.data()), kErrorRecordLocked);
  ASSERT_EQ(engine_->RollbackTransaction(db_c), 0);
  ASSERT_EQ(engine_->FetchRecord(b, kWriteLock, r.data()), 0);
  EXPECT_EQ(Count(r), 1);
  ASSERT_EQ(engine_->ReleaseRecordLock(b, false), 0);

  // Closing the cursor inside the transaction keeps its lock to the end as well.
  ASSERT_EQ(engine_->StartTransaction(db_c, false), 0);
  EditPost(c, 3);
  ASSERT_EQ(engine_->CloseServerCursor(c), 0);
  EXPECT_EQ(engine_->FetchRecord(b, kWriteLock, r.data()), kErrorRecordLocked);
  ASSERT_EQ(engine_->CommitTransaction(db_c), 0);
  ASSERT_EQ(engine_->FetchRecord(b, kWriteLock, r.data()), 0);
  EXPECT_EQ(Count(r), 3);

  // A transaction's locked read that is refused keeps nothing of the file: the holder's change,
  // outside a transaction, does not wait for it.
  ASSERT_EQ(engine_->StartTransaction(db_, false), 0);
  EXPECT_EQ(engine_->FetchRecord(mine, kWriteLock, r.data()), kErrorRecordLocked);
  const std::vector<std::uint8_t> posted = Counted(r, 4);
  EXPECT_EQ(engine_->ModifyCursorRecord(b, posted.data(), true), 0);
  ASSERT_EQ(engine_->CommitTransaction(db_), 0);
  EXPECT_EQ(Committed(), 4);

  // A lock taken again after a release that the transaction keeps, and kept by its change, stays
  // after the end, as asked.
  ASSERT_EQ(engine_->StartTransaction(db_, false), 0);
  EditPost(mine, 5);
  EditPost(mine, 6, false);
  ASSERT_EQ(engine_->CommitTransaction(db_), 0);
  EXPECT_EQ(engine_->FetchRecord(b, kWriteLock, r.data()), kErrorRecordLocked);
  ASSERT_EQ(engine_->ReleaseRecordLock(mine, false), 0);
  ASSERT_EQ(engine_->FetchRecord(b, kWriteLock, r.data()), 0);
  EXPECT_EQ(Count(r), 6);
}

// A transaction that reads a record with a write lock and then writes it commits while another
// link writes between each of its steps: its locked read makes it the file's writer (the other's
// write then waits for its commit), so its earlier read of an older state costs it nothing. Once
// with the lock released by the change, once kept to the commit and released after it.
TEST_F(RecordLockTest, AReadLockWriteTransactionCommitsUnderASteadyWriter) {
  const TjzHandle mine = Open();
  Insert(mine, {0, "A1", "", 1, 0});
  TjzHandle db_w = 0;
  NewClient(&db_w);
  const TjzHandle log = Open("Druhy"), writer = Open("Druhy", "", 0, db_w);
  int written = 0;
  auto write = [&] {
    const std::vector<std::uint8_t> w = GoodsRecord({0, "W" + std::to_string(written++), "", 2, 0});
    return engine_->InsertCursorRecord(writer, kNoLock, w.data());
  };
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const bool release = round % 2 == 0;
    ASSERT_EQ(engine_->StartTransaction(db_, false), 0);
    First(mine);
    ASSERT_EQ(write(), 0);
    std::vector<std::uint8_t> r = Buffer();
    ASSERT_EQ(engine_->FetchRecord(mine, kWriteLock, r.data()), 0);
    EXPECT_EQ(Count(r), round);
    auto waiting = std::async(std::launch::async, write);
    ASSERT_TRUE(jztest::WaitUntil([&] { return EngineWriteWaiters(*engine_) == 1; }));
    const std::vector<std::uint8_t> changed = Counted(r, Count(r) + 1);
    ASSERT_EQ(engine_->ModifyCursorRecord(mine, changed.data(), release), 0);
    Insert(log, {0, "L" + std::to_string(round), "", 3, 0});
    ASSERT_EQ(engine_->CommitTransaction(db_), 0);
    if (!release) {
      ASSERT_EQ(engine_->ReleaseRecordLock(mine, false), 0);
    }
    EXPECT_EQ(waiting.get(), 0);
  }
  EXPECT_EQ(Committed(), kRounds);
  std::int32_t rows = 0;
  ASSERT_EQ(engine_->GetTableRecordCount(log, rows), 0);
  EXPECT_EQ(rows, kRounds + written);
}

}  // namespace
}  // namespace jzserver
