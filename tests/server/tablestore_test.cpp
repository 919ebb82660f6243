#include "server/tablestore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <mutex>
#include <condition_variable>
#include <chrono>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "engine/jzllexcp.h"
#include "engine/jzlldict.h"
#include "platform/bytes.h"
#include "server/tablelayout.h"
#include "tests/server/table_fixture.h"
#include "tests/support/wait.h"

namespace jzserver {
namespace {

int CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EjzException& e) {
    return e.ErrorCode();
  }
  return 0;
}

// Holds each checkpoint of the catalog where it starts (its hook) until Release. At its end it
// releases them in any case and waits out the one running, so that a failed assertion still lets
// the catalog stop and no checkpoint calls into a gate that is gone.
class CheckpointGate {
 public:
  explicit CheckpointGate(StoreCatalog& catalog) : catalog_(catalog) {
    catalog_.SetCheckpointHook([this] {
      std::unique_lock<std::mutex> hold(lock_);
      entered_ = true;
      turn_.notify_all();
      turn_.wait(hold, [this] { return released_; });
    });
  }
  ~CheckpointGate() {
    Release();
    catalog_.SetCheckpointHook(nullptr);
    catalog_.PauseCheckpoints();
    catalog_.ResumeCheckpoints();
  }
  CheckpointGate(const CheckpointGate&) = delete;
  CheckpointGate& operator=(const CheckpointGate&) = delete;

  // True once a checkpoint is held, within the tests' wait.
  bool WaitHeld() {
    std::unique_lock<std::mutex> hold(lock_);
    return turn_.wait_for(hold, std::chrono::milliseconds(jztest::kWaitMs), [this] { return entered_; });
  }
  void Release() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      released_ = true;
    }
    turn_.notify_all();
  }

 private:
  StoreCatalog& catalog_;
  std::mutex lock_;
  std::condition_variable turn_;
  bool entered_ = false;
  bool released_ = false;
};

class TableStoreTest : public testing::Test {
 protected:
  TableStoreTest()
      : catalog_(std::make_shared<StoreCatalog>(dir_.File("a.jzdb"))),
        store_(std::make_unique<TableStore>(catalog_)) {}

  StoredTable MakeGoods() { return store_->CreateTable("Zbozi", GoodsDictionary()); }

  // Every row of an index in scan order.
  std::vector<StoredRow> ScanAll(const StoredTable& t, int index, bool forward, const KeyRange& range = {}) {
    std::vector<StoredRow> rows;
    ScanFrom from;
    from.kind = forward ? ScanFrom::kStart : ScanFrom::kEnd;
    for (;;) {
      ScanResult r = store_->Scan(t, index, from, forward, range, nullptr);
      if (!r.found) return rows;
      from.kind = forward ? ScanFrom::kAfter : ScanFrom::kBefore;
      from.key = r.row.key;
      from.rid = r.row.rid;
      rows.push_back(std::move(r.row));
    }
  }

  ScratchDir dir_;
  std::shared_ptr<StoreCatalog> catalog_;
  std::unique_ptr<TableStore> store_;
};

TEST_F(TableStoreTest, ATableKeepsItsDictionaryAndIsFoundWhateverTheCase) {
  const StoredTable made = MakeGoods();
  std::optional<StoredTable> found = store_->FindTable("ZBOZI");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->tid, made.tid);
  EXPECT_EQ(found->name, "Zbozi");
  EXPECT_EQ(found->dictionary, GoodsDictionary());
  EXPECT_EQ(found->layout->RecordLength(), 49);
  EXPECT_EQ(found->layout->Index(3).key_length, 4 + 11 + 1);
  EXPECT_EQ(CodeOf([&] { store_->CreateTable("zbozi", GoodsDictionary()); }), kErrorTableExists);
  EXPECT_FALSE(store_->FindTable("Zbozi2"));

  // A new connection to the file sees the table and its records.
  std::vector<std::uint8_t> r = GoodsRecord({0, "A1", "x", 1.5, 2});
  store_->Insert(made, r);
  store_.reset();
  TableStore again(std::make_shared<StoreCatalog>(dir_.File("a.jzdb")));
  std::optional<StoredTable> reread = again.FindTable("zbozi");
  ASSERT_TRUE(reread);
  EXPECT_EQ(again.Count(*reread, 0, {}, nullptr), 1);
  again.DropTable(reread->tid);
  EXPECT_FALSE(again.FindTable("zbozi"));
}

TEST_F(TableStoreTest, AutoIncrementNumbersGrowAndUniqueKeysAreKept) {
  const StoredTable t = MakeGoods();
  std::vector<std::uint8_t> a = GoodsRecord({0, "A", "", 1, 1});
  std::vector<std::uint8_t> b = GoodsRecord({0, "B", "", 1, 1});
  const std::int64_t ra = store_->Insert(t, a);
  const std::int64_t rb = store_->Insert(t, b);
  EXPECT_GT(rb, ra);
  EXPECT_EQ(IdOf(a), 1);
  EXPECT_EQ(IdOf(b), 2);
  EXPECT_FALSE(t.layout->IsFieldNull(a.data(), 0));
  // "a" is "A" to the case-insensitive unique index.
  std::vector<std::uint8_t> dup = GoodsRecord({0, "a", "", 1, 1});
  EXPECT_EQ(CodeOf([&] { store_->Insert(t, dup); }), kErrorKeyViolation);
  EXPECT_EQ(store_->Count(t, 0, {}, nullptr), 2);
  // The refused insert did not use up a number.
  std::vector<std::uint8_t> c = GoodsRecord({0, "C", "", 1, 1});
  store_->Insert(t, c);
  EXPECT_EQ(IdOf(c), 3);
  // Modifying B to A's key is refused too, and B stays as it was.
  EXPECT_EQ(CodeOf([&] { store_->Update(t, rb, GoodsRecord({2, "A", "", 1, 1})); }), kErrorKeyViolation);
  EXPECT_EQ(KodOf(store_->Get(t, 0, rb)->record), "B");
  // A record of the wrong length changes nothing.
  std::vector<std::uint8_t> shorter(48, 0);
  EXPECT_EQ(CodeOf([&] { store_->Insert(t, shorter); }), kErrorInvalidParameter);
  // Record ids are not given twice, even after the last record is deleted.
  ASSERT_TRUE(store_->Delete(t, store_->Count(t, 0, {}, nullptr) + ra - 1));
  std::vector<std::uint8_t> d = GoodsRecord({0, "D", "", 1, 1});
  EXPECT_GT(store_->Insert(t, d), rb + 1);
}

// A unique index compares keys as the engine does: a NULL key field equals another NULL, a NaN
// equals every value. So it holds one NULL key at most, and a NaN key only alone.
TEST_F(TableStoreTest, AUniqueIndexTakesOneNullKeyAndANanKeyOnlyAlone) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto dictionary = [](bool unique) {
    TjzDataDictionary d(4096);
    d.AddField("KOD", "", 46, 4, 0, false, nullptr);
    d.AddField("CENA", "", 11, 0, 0, false, nullptr);
    const std::int32_t kod[] = {0}, cena[] = {1};
    d.AddIndex("Kod", "", 0, kod, {}, !unique, true, false);
    d.AddIndex("Cena", "", 0, cena, {}, !unique, true, false);
    return StreamOf(d);
  };
  // KOD nullptr for NULL; CENA std::nullopt for NULL.
  auto record = [](const StoredTable& t, const char* kod, std::optional<double> cena) {
    std::vector<std::uint8_t> r(static_cast<std::size_t>(t.layout->RecordLength()), 0);
    if (kod) {
      r[0] = static_cast<std::uint8_t>(std::strlen(kod));
      std::memcpy(r.data() + 1, kod, std::strlen(kod));
    }
    if (cena) jzbytes::PutF64(r.data() + 5, *cena);
    t.layout->SetFieldNull(r.data(), 0, kod == nullptr);
    t.layout->SetFieldNull(r.data(), 1, !cena);
    return r;
  };
  struct Step {
    const char* what;
    int modify;  // 0: insert; n: modify the record the n-th step inserted
    const char* kod;
    std::optional<double> cena;
    std::int32_t code;
  };
  const Step unique_steps[] = {
      {"a NULL key", 0, nullptr, 1, 0},
      {"a second NULL key", 0, nullptr, 2, kErrorKeyViolation},
      {"another key", 0, "A", 2, 0},
      {"modified to the NULL key", 3, nullptr, 2, kErrorKeyViolation},
      {"a NaN key", 0, "B", nan, kErrorKeyViolation},
      {"modified to a NaN key", 3, "A", nan, kErrorKeyViolation},
      {"modified to keys of its own", 3, "C", 3, 0},
  };
  const StoredTable t = store_->CreateTable("Jedinecne", dictionary(true));
  std::vector<std::int64_t> rids;
  for (const Step& step : unique_steps) {
    SCOPED_TRACE(step.what);
    std::vector<std::uint8_t> r = record(t, step.kod, step.cena);
    rids.push_back(0);
    EXPECT_EQ(CodeOf([&] {
                if (step.modify)
                  store_->Update(t, rids[static_cast<std::size_t>(step.modify - 1)], r);
                else
                  rids.back() = store_->Insert(t, r);
              }),
              step.code);
  }
  EXPECT_EQ(store_->Count(t, 0, {}, nullptr), 2);
  const std::vector<std::uint8_t> modified = store_->Get(t, 0, rids[2])->record;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(modified.data() + 1), modified[0]), "C");

  // Alone, a NaN key is taken; then it equals every other.
  const StoredTable alone = store_->CreateTable("Osamele", dictionary(true));
  std::vector<std::uint8_t> first = record(alone, "N", nan), second = record(alone, "M", 5);
  EXPECT_EQ(CodeOf([&] { store_->Insert(alone, first); }), 0);
  EXPECT_EQ(CodeOf([&] { store_->Insert(alone, second); }), kErrorKeyViolation);

  // An index that allows duplicates keeps them all.
  const StoredTable dups = store_->CreateTable("Duplicitni", dictionary(false));
  for (auto [kod, cena] : std::vector<std::pair<const char*, std::optional<double>>>{
           {nullptr, 1}, {nullptr, std::nullopt}, {"A", nan}, {"A", std::nullopt}, {"B", 1}}) {
    std::vector<std::uint8_t> r = record(dups, kod, cena);
    EXPECT_EQ(CodeOf([&] { store_->Insert(dups, r); }), 0);
  }
  EXPECT_EQ(store_->Count(dups, 0, {}, nullptr), 5);
}

TEST_F(TableStoreTest, EveryIndexScansInTheOrderOfItsKeysBothWays) {
  const StoredTable t = MakeGoods();
  std::mt19937 random(15);
  const char* letters = "aAbBzZ_09\xE8\xC8";  // with cp1250 c-caron in both cases
  for (int i = 0; i < 400; ++i) {
    Goods g;
    const int n = 1 + static_cast<int>(random() % 6);
    for (int c = 0; c < n; ++c) g.kod += letters[random() % 11];
    g.kod += std::to_string(i);  // unique
    g.nazev = g.kod;
    g.cena = static_cast<double>(random() % 50) - 25.0;
    g.cena_null = random() % 10 == 0;
    g.pocet = static_cast<std::int32_t>(random() % 7) - 3;
    std::vector<std::uint8_t> r = GoodsRecord(g);
    store_->Insert(t, r);
  }
  for (int index = 0; index < t.layout->IndexCount(); ++index) {
    SCOPED_TRACE(index);
    std::vector<StoredRow> rows = ScanAll(t, index, true);
    ASSERT_EQ(rows.size(), 400u);
    for (std::size_t i = 1; i < rows.size(); ++i) {
      if (index == 0) {
        EXPECT_LT(rows[i - 1].rid, rows[i].rid);
        continue;
      }
      const int c =
          t.layout->CompareKeys(index, reinterpret_cast<const std::uint8_t*>(rows[i - 1].key.data()),
                                reinterpret_cast<const std::uint8_t*>(rows[i].key.data()), 0, 0);
      EXPECT_TRUE(c < 0 || (c == 0 && rows[i - 1].rid < rows[i].rid)) << i;
    }
    std::vector<StoredRow> back = ScanAll(t, index, false);
    ASSERT_EQ(back.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(back[rows.size() - 1 - i].rid, rows[i].rid);
  }
  // NULL prices come last in the descending index.
  std::vector<StoredRow> by_price = ScanAll(t, 2, true);
  EXPECT_TRUE(t.layout->IsFieldNull(by_price.back().record.data(), 3));
  EXPECT_FALSE(t.layout->IsFieldNull(by_price.front().record.data(), 3));
}

TEST_F(TableStoreTest, KeySearchesAndRangesMatchWholeFieldsThenAPrefix) {
  const StoredTable t = MakeGoods();
  for (const char* kod : {"ab1", "AB2", "ac", "b", "ABC"}) {
    std::vector<std::uint8_t> r = GoodsRecord({0, kod, "", 1, std::string(kod).size() > 2 ? 1 : 2});
    store_->Insert(t, r);
  }
  auto key = [&](int index, const char* kod, std::int32_t pocet) {
    std::vector<std::uint8_t> r = GoodsRecord({1, kod, "", 1, pocet});
    return t.layout->BuildKey(index, r.data());
  };
  // The first KOD starting "ab", letter case aside: "ab1".
  ScanFrom at;
  at.kind = ScanFrom::kAtKey;
  at.bound = KeyBound{key(1, "AB", 0), 0, 2, true};
  ScanResult r = store_->Scan(t, 1, at, true, {}, nullptr);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(KodOf(r.row.record), "ab1");
  at.bound = KeyBound{key(1, "abd", 0), 0, 3, true};
  EXPECT_FALSE(store_->Scan(t, 1, at, true, {}, nullptr).found);
  // Whole first field (POCET 1), then one character of KOD on the composite index.
  at.bound = KeyBound{key(3, "A", 1), 1, 1, true};
  r = store_->Scan(t, 3, at, true, {}, nullptr);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(KodOf(r.row.record), "AB2");

  // A range from "ab" (prefix, inclusive) to "ac" exclusive.
  KeyRange range;
  range.low = KeyBound{key(1, "ab", 0), 0, 2, true};
  range.high = KeyBound{key(1, "ac", 0), 1, 0, false};
  std::vector<StoredRow> rows = ScanAll(t, 1, true, range);
  std::vector<std::string> kods;
  for (const StoredRow& row : rows) kods.push_back(KodOf(row.record));
  EXPECT_EQ(kods, (std::vector<std::string>{"ab1", "AB2", "ABC"}));
  EXPECT_EQ(store_->Count(t, 1, range, nullptr), 3);
  range.high->inclusive = true;
  EXPECT_EQ(store_->Count(t, 1, range, nullptr), 4);
}

TEST_F(TableStoreTest, ARestructureConvertsEveryRecordAndKeepsItsId) {
  const StoredTable t = MakeGoods();
  std::vector<std::int64_t> rids;
  for (int i = 0; i < 50; ++i) {
    std::vector<std::uint8_t> r = GoodsRecord({0, "K" + std::to_string(i), "n", i * 1.0, i});
    rids.push_back(store_->Insert(t, r));
  }
  std::vector<int> seen;
  // Every field kept, POCET into POZN as text would not convert: the new field stays NULL.
  std::map<int, int> map = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}};
  const StoredTable next =
      store_->Restructure(t, GoodsDictionary(true), map, [&](int percent) { seen.push_back(percent); });
  EXPECT_NE(next.tid, t.tid);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 0);
  EXPECT_EQ(seen.back(), 100);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  std::optional<StoredTable> found = store_->FindTable("zbozi");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->tid, next.tid);
  EXPECT_EQ(found->dictionary, GoodsDictionary(true));
  EXPECT_EQ(store_->Count(next, 0, {}, nullptr), 50);
  for (int i = 0; i < 50; ++i) {
    std::optional<StoredRow> row = store_->Get(next, 1, rids[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(row);
    EXPECT_EQ(KodOf(row->record), "K" + std::to_string(i));
    EXPECT_EQ(jzbytes::GetI32(row->record.data() + 44), i);
    EXPECT_TRUE(next.layout->IsFieldNull(row->record.data(), 5));
  }
  // A map naming no field of the table changes nothing.
  EXPECT_EQ(CodeOf([&] {
              store_->Restructure(next, GoodsDictionary(), {{0, 9}}, nullptr);
            }),
            kErrorInvalidParameter);
  EXPECT_EQ(store_->FindTable("zbozi")->tid, next.tid);
  // New records keep counting from where the table was.
  std::vector<std::uint8_t> r(static_cast<std::size_t>(next.layout->RecordLength()), 0xFF);
  std::fill(r.begin(), r.begin() + next.layout->RecordDataLength(), 0);
  r[4] = 1;
  r[5] = 'Z';
  for (int f = 0; f < 5; ++f) next.layout->SetFieldNull(r.data(), f, f == 0);
  EXPECT_GT(store_->Insert(next, r), rids.back());
  EXPECT_EQ(IdOf(r), 51);
}

TEST_F(TableStoreTest, ARolledBackTransactionLeavesNoTrace) {
  const StoredTable t = MakeGoods();
  store_->Begin();
  std::vector<std::uint8_t> r = GoodsRecord({0, "T", "", 1, 1});
  store_->Insert(t, r);
  EXPECT_EQ(CodeOf([&] { store_->Begin(); }), kErrorTransactionActive);
  store_->Rollback();
  EXPECT_EQ(store_->Count(t, 0, {}, nullptr), 0);
  EXPECT_EQ(CodeOf([&] { store_->Commit(); }), kErrorNoTransaction);
}

// A change that keeps the keys of the record as it was read rewrites the record alone: one page
// in the log, where setting the key columns again writes their index entries too. The index still
// holds the keys of what the record holds after a change of letter case only, and after another
// connection changed the keys since the record was read, by letter case too (which the index's
// collation takes as equal, so only the bytes tell). The goods table with its case-insensitive
// key index alone.
TEST_F(TableStoreTest, AChangeThatKeepsItsKeysRewritesTheRecordAlone) {
  TjzDataDictionary d(4096);
  AddGoodsFields(d);
  const std::int32_t kod[] = {1};
  d.AddIndex("Kod", "", 0, kod, {}, false, true, true);
  const StoredTable t = store_->CreateTable("Kody", StreamOf(d));
  std::vector<std::uint8_t> first = GoodsRecord({0, "ab1", "first", 1.5, 2});
  const std::int64_t rid = store_->Insert(t, first);
  TableStore other(catalog_);
  const StoredTable seen = *other.FindTable("Kody");
  const auto keys_match_records = [&] {
    for (int index = 1; index < t.layout->IndexCount(); ++index)
      for (const StoredRow& row : ScanAll(t, index, true))
        if (row.key != t.layout->BuildKey(index, row.record.data())) return false;
    return true;
  };
  struct Case {
    const char* what;
    Goods record;           // the change
    const char* meanwhile;  // KOD another connection gives the record after it was read, or null
    bool one_page;
  };
  const Case cases[] = {
      {"keys kept", {1, "ab1", "second", 1.5, 2}, nullptr, true},
      {"a key by letter case", {1, "AB1", "third", 1.5, 2}, nullptr, false},
      {"keys changed since read", {1, "AB1", "fourth", 1.5, 2}, "zz9", false},
      {"keys kept again", {1, "AB1", "fifth", 1.5, 2}, nullptr, true},
      {"a key's letter case changed since read", {1, "AB1", "sixth", 1.5, 2}, "ab1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::uint8_t> read = store_->Get(t, 0, rid)->record;
    if (c.meanwhile) {
      std::vector<std::uint8_t> changed =
          GoodsRecord({static_cast<std::int32_t>(rid), c.meanwhile, "other", 1.5, 2});
      other.Update(seen, rid, changed);
    }
    Goods g = c.record;
    g.id = static_cast<std::int32_t>(rid);
    const std::vector<std::uint8_t> record = GoodsRecord(g);
    const int frames = catalog_->LastLogFrames();
    store_->Update(t, rid, record, &read);
    if (c.one_page) {
      EXPECT_EQ(catalog_->LastLogFrames(), frames + 1);
    } else {
      EXPECT_GT(catalog_->LastLogFrames(), frames + 1);
    }
    EXPECT_EQ(store_->Get(t, 0, rid)->record, record);
    EXPECT_TRUE(keys_match_records());
  }
  EXPECT_EQ(store_->Count(t, 0, {}, nullptr), 1);
}

// A change made while another connection writes the file waits for it as long as its store's busy
// time-out and then fails with the lock time-out, again and again; it leaves nothing behind, and
// once the other write has ended the same change goes through.
TEST_F(TableStoreTest, AChangeThatFindsTheFileWrittenFailsWithTheLockTimeoutAndGoesThroughAfter) {
  const StoredTable t = MakeGoods();
  TableStore other(catalog_, 0);
  const StoredTable seen = *other.FindTable("Zbozi");
  store_->Begin();
  std::vector<std::uint8_t> first = GoodsRecord({0, "A", "", 1, 1});
  store_->Insert(t, first);
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::vector<std::uint8_t> r = GoodsRecord({0, "B", "", 2, 2});
    EXPECT_EQ(CodeOf([&] { other.Insert(seen, r); }), kErrorLockTimeout);
  }
  store_->Commit();
  std::vector<std::uint8_t> r = GoodsRecord({0, "B", "", 2, 2});
  EXPECT_EQ(CodeOf([&] { other.Insert(seen, r); }), 0);
  EXPECT_EQ(store_->Count(t, 0, {}, nullptr), 2);
  EXPECT_EQ(other.Count(seen, 0, {}, nullptr), 2);
}

// The file's log is folded into the file by the catalog's checkpointer, not by the commit that
// fills it: with the checkpointer paused, commits go on past the point where one is asked for and
// the log only grows; resumed, it checkpoints, and the next commit starts the log afresh. Paused
// for good, the log stops growing at its most: the commit that finds it there checkpoints in
// place.
TEST_F(TableStoreTest, TheLogIsCheckpointedOffTheCommitsPathAndStaysBounded) {
  const StoredTable t = MakeGoods();
  int inserted = 0;
  const auto insert_one = [&] {
    std::vector<std::uint8_t> r = GoodsRecord({0, "K" + std::to_string(inserted), "", 1, 1});
    store_->Insert(t, r);
    ++inserted;
  };
  constexpr int kEnough = 20000;  // far more commits than the log's most takes
  catalog_->PauseCheckpoints();
  while (inserted < kEnough && catalog_->LastLogFrames() < StoreCatalog::kCheckpointFrames + 100)
    insert_one();
  ASSERT_GE(catalog_->LastLogFrames(), StoreCatalog::kCheckpointFrames + 100);
  EXPECT_EQ(catalog_->CheckpointsRun(), 0u);
  const int grown = catalog_->LastLogFrames();
  insert_one();
  EXPECT_GT(catalog_->LastLogFrames(), grown) << "a commit checkpointed the log";

  catalog_->ResumeCheckpoints();
  ASSERT_TRUE(jztest::WaitUntil([&] { return catalog_->CheckpointsRun() >= 1; }));
  insert_one();
  EXPECT_LT(catalog_->LastLogFrames(), StoreCatalog::kCheckpointFrames) << "the log did not start afresh";

  catalog_->PauseCheckpoints();
  const std::uint64_t run = catalog_->CheckpointsRun();
  int most = 0;
  bool restarted = false;
  while (inserted < kEnough && !restarted) {
    const int before = catalog_->LastLogFrames();
    insert_one();
    most = std::max(most, catalog_->LastLogFrames());
    restarted = catalog_->LastLogFrames() < before;
  }
  EXPECT_TRUE(restarted);
  EXPECT_GE(most, StoreCatalog::kCheckpointFramesAtMost);
  EXPECT_LT(most, StoreCatalog::kCheckpointFramesAtMost + 50);
  EXPECT_EQ(catalog_->CheckpointsRun(), run);
  catalog_->ResumeCheckpoints();
  EXPECT_EQ(store_->Count(t, 0, {}, nullptr), inserted);
}

// A pause of the checkpoints waits for the one running, and none starts until the pause ends, so
// that a connection's own checkpoint (a pack's) never meets one of the checkpointer's.
TEST_F(TableStoreTest, APauseOfTheCheckpointsWaitsForTheOneRunning) {
  const StoredTable t = MakeGoods();
  CheckpointGate gate(*catalog_);
  int inserted = 0;
  // Commits until one asks for a checkpoint (the first after one may start the log afresh).
  const auto fill_log = [&] {
    const int start = inserted;
    do {
      std::vector<std::uint8_t> r = GoodsRecord({0, "P" + std::to_string(inserted), "", 1, 1});
      store_->Insert(t, r);
      ++inserted;
    } while (inserted - start < 20000 && catalog_->LastLogFrames() < StoreCatalog::kCheckpointFrames);
  };
  fill_log();
  ASSERT_TRUE(gate.WaitHeld());
  std::atomic<bool> returned{false};
  std::uint64_t run_when_paused = 0;
  std::thread pauser([&] {
    catalog_->PauseCheckpoints();
    run_when_paused = catalog_->CheckpointsRun();
    returned = true;
  });
  EXPECT_TRUE(jztest::WaitUntil([&] { return returned.load() || catalog_->PausesWaiting() == 1; }));
  gate.Release();
  pauser.join();
  EXPECT_EQ(run_when_paused, 1u) << "the pause did not wait for the checkpoint running";
  // Asked for while paused, a checkpoint runs once the pause ends.
  fill_log();
  EXPECT_EQ(catalog_->CheckpointsRun(), 1u);
  catalog_->ResumeCheckpoints();
  EXPECT_TRUE(jztest::WaitUntil([&] { return catalog_->CheckpointsRun() == 2; }));
}

// Under a steady stream of commits a checkpoint always finds new frames, so the log does not start
// afresh after it: the commits that go on meanwhile ask for no further checkpoint until the log has
// grown by as much again, or the checkpointer would run one checkpoint after the other.
TEST_F(TableStoreTest, ACheckpointIsAskedForOnceForEachStretchTheLogGrows) {
  const StoredTable t = MakeGoods();
  CheckpointGate gate(*catalog_);
  int inserted = 0;
  const auto insert_one = [&] {
    std::vector<std::uint8_t> r = GoodsRecord({0, "S" + std::to_string(inserted), "", 1, 1});
    store_->Insert(t, r);
    ++inserted;
  };
  while (inserted < 20000 && catalog_->LastLogFrames() < StoreCatalog::kCheckpointFrames) insert_one();
  const int asked_at = catalog_->LastLogFrames();
  ASSERT_TRUE(gate.WaitHeld());
  // The first checkpoint is held where it starts; the log goes on growing, up to the frame before
  // the next stretch ends, and no second checkpoint is asked for.
  while (inserted < 40000 && catalog_->LastLogFrames() < asked_at + StoreCatalog::kCheckpointFrames - 10) {
    insert_one();
    ASSERT_FALSE(catalog_->CheckpointAsked()) << "asked again at " << catalog_->LastLogFrames() << " frames";
  }
  while (inserted < 40000 && catalog_->LastLogFrames() < asked_at + StoreCatalog::kCheckpointFrames)
    insert_one();
  EXPECT_TRUE(catalog_->CheckpointAsked()) << "a log grown by a stretch more asked for none";
  gate.Release();
  EXPECT_TRUE(jztest::WaitUntil([&] { return catalog_->CheckpointsRun() == 2; }));
  EXPECT_EQ(store_->Count(t, 0, {}, nullptr), inserted);
}

TEST_F(TableStoreTest, BlobsGrowShrinkAndGoWithTheirTable) {
  const StoredTable t = MakeGoods();
  const std::int64_t a = store_->CreateBlob(t.tid);
  EXPECT_NE(a, 0);
  store_->WriteBlob(a, t.tid, {1, 2, 3});
  EXPECT_EQ(*store_->ReadBlob(a, t.tid), (std::vector<std::uint8_t>{1, 2, 3}));
  // Another table's BLOB is not this one's to read or write.
  EXPECT_FALSE(store_->ReadBlob(a, t.tid + 1));
  EXPECT_EQ(CodeOf([&] { store_->WriteBlob(a, t.tid + 1, {9}); }), kErrorBadBlobHandle);
  store_->EmptyTable(t.tid);
  EXPECT_FALSE(store_->ReadBlob(a, t.tid));
  EXPECT_EQ(CodeOf([&] { store_->WriteBlob(a, t.tid, {1}); }), kErrorBadBlobHandle);
  EXPECT_GT(store_->CreateBlob(t.tid), a);
}

TEST_F(TableStoreTest, PackGivesTheFreedPagesBackAndKeepsTheRecords) {
  const StoredTable t = MakeGoods();
  std::vector<std::int64_t> rids;
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::uint8_t> r = GoodsRecord({0, "K" + std::to_string(i), std::string(20, 'n'), i * 1.0, i});
    rids.push_back(store_->Insert(t, r));
  }
  // All but ten go: their pages are free, and stay in the file until it is packed.
  for (std::size_t i = 10; i < rids.size(); ++i) store_->Delete(t, rids[i]);
  const auto bytes = [&] {
    std::error_code ec;
    const auto wal = std::filesystem::file_size(catalog_->Path() + "-wal", ec);
    return std::filesystem::file_size(catalog_->Path()) + (ec ? 0 : wal);
  };
  // The last connection to go folds the log into the file: what it holds now, free pages and all.
  store_.reset();
  const auto before = bytes();
  store_ = std::make_unique<TableStore>(catalog_);
  store_->Begin();
  EXPECT_EQ(CodeOf([&] { store_->Pack(t, nullptr); }), kErrorTransactionActive);
  store_->Rollback();
  std::vector<int> seen;
  store_->Pack(t, [&](int p) { seen.push_back(p); });
  EXPECT_LT(bytes() * 4, before) << "before " << before << ", after " << bytes();
  EXPECT_EQ(seen.back(), 100);
  EXPECT_EQ(store_->Count(t, 0, {}, nullptr), 10);
  // The indexes still order the records left.
  const std::vector<StoredRow> rows = ScanAll(t, 1, true);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(KodOf(rows[0].record), "K0");
  EXPECT_EQ(KodOf(rows[9].record), "K9");
}

}  // namespace
}  // namespace jzserver
