#include "server/tablestore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <thread>
#include <mutex>
#include <condition_variable>
#include <chrono>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "engine/jzllexcp.h"
#include "engine/jzlldict.h"
#include "engine-storage/jzsrixhl.h"
#include "platform/bytes.h"
#include "platform/codepage.h"
#include "server/tablelayout.h"
#include "server/tablestore_testing.h"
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
    StoreCatalogTesting::SetCheckpointHook(catalog_, [this] {
      std::unique_lock<std::mutex> hold(lock_);
      entered_ = true;
      turn_.notify_all();
      turn_.wait(hold, [this] { return released_; });
    });
  }
  ~CheckpointGate() {
    Release();
    StoreCatalogTesting::SetCheckpointHook(catalog_, nullptr);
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
      // A walk that comes round again (keys without an order) fails here instead of running on.
      if (rows.size() > 100000) {
        ADD_FAILURE() << "the walk does not end";
        return rows;
      }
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

// An insert or a modify of a record of a text key KOD (nullptr: NULL) and a double (nullopt: NULL),
// and the code it is to give.
struct KeyStep {
  const char* what;
  int modify;  // 0: insert; n: modify the record the n-th step inserted
  const char* kod;
  std::optional<double> value;
  std::int32_t code;
};

// Runs steps of inserts and modifies (a step's modify: 0 to insert, n to modify the record the n-th
// step inserted), each expected to give its code; the record ids the inserts got (0 for the rest).
template <typename Step, typename MakeRecord>
std::vector<std::int64_t> RunSteps(TableStore& store, const StoredTable& t, const std::vector<Step>& steps,
                                   MakeRecord make_record) {
  std::vector<std::int64_t> rids;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    std::vector<std::uint8_t> r = make_record(step);
    rids.push_back(0);
    EXPECT_EQ(CodeOf([&] {
                if (step.modify)
                  store.Update(t, rids[static_cast<std::size_t>(step.modify - 1)], r);
                else
                  rids.back() = store.Insert(t, r);
              }),
              step.code);
  }
  return rids;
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
  using Step = KeyStep;
  const std::vector<Step> unique_steps = {
      {"a NULL key", 0, nullptr, 1, 0},
      {"a second NULL key", 0, nullptr, 2, kErrorKeyViolation},
      {"another key", 0, "A", 2, 0},
      {"modified to the NULL key", 3, nullptr, 2, kErrorKeyViolation},
      {"a NaN key", 0, "B", nan, kErrorKeyViolation},
      {"modified to a NaN key", 3, "A", nan, kErrorKeyViolation},
      {"modified to keys of its own", 3, "C", 3, 0},
  };
  const StoredTable t = store_->CreateTable("Jedinecne", dictionary(true));
  const std::vector<std::int64_t> rids =
      RunSteps(*store_, t, unique_steps, [&](const Step& step) { return record(t, step.kod, step.value); });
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

// A table of one double field V (NULL for nullopt), and indexes of the test's own on it.
struct NumberTable {
  enum Kind { kAscendingDups, kDescendingDups, kUnique };
  static std::vector<std::uint8_t> Dictionary(const std::vector<Kind>& indexes) {
    TjzDataDictionary d(4096);
    d.AddField("KOD", "", 46, 4, 0, false, nullptr);
    d.AddField("V", "", 11, 0, 0, false, nullptr);
    const std::int32_t v[] = {1};
    const std::int32_t kod_v[] = {0, 1};
    int n = 0;
    for (Kind k : indexes) {
      const std::string name = "I" + std::to_string(++n);
      if (k == kUnique && indexes.size() > 1 && n == 2)
        d.AddIndex(name, "", 0, kod_v, {}, false, true, false);
      else
        d.AddIndex(name, "", 0, v, {}, k != kUnique, k != kDescendingDups, false);
    }
    return StreamOf(d);
  }
  static std::vector<std::uint8_t> Record(const StoredTable& t, std::optional<double> v,
                                          const char* kod = "") {
    std::vector<std::uint8_t> r(static_cast<std::size_t>(t.layout->RecordLength()), 0);
    r[0] = static_cast<std::uint8_t>(std::strlen(kod));
    std::memcpy(r.data() + 1, kod, std::strlen(kod));
    if (v) jzbytes::PutF64(r.data() + 5, *v);
    t.layout->SetFieldNull(r.data(), 1, !v);
    return r;
  }
};

double NegativeNan() {
  return -std::numeric_limits<double>::quiet_NaN();
}
double NanWithPayload() {
  double d = 0;
  jzbytes::PutU64(&d, 0x7FF8000000001234ull);
  return d;
}

// NaNs have one place in every index: equal to one another (by record id among themselves),
// after every number in an ascending index, before them in a descending one; so walks end both
// ways and key searches find what they ask for.
TEST_F(TableStoreTest, NanKeysHaveOnePlaceInEveryIndexOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const StoredTable t = store_->CreateTable(
      "Cisla", NumberTable::Dictionary({NumberTable::kAscendingDups, NumberTable::kDescendingDups}));
  // Record ids 1 ... 9 in this order.
  const std::optional<double> values[] = {4.0, nan,  NegativeNan(),    3.5, std::nullopt,
                                          inf, -inf, NanWithPayload(), 3.5};
  for (const std::optional<double>& v : values) {
    std::vector<std::uint8_t> r = NumberTable::Record(t, v);
    store_->Insert(t, r);
  }
  struct Case {
    int index;
    std::vector<std::int64_t> forward;
  };
  const Case cases[] = {
      {1, {5, 7, 4, 9, 1, 6, 2, 3, 8}},
      {2, {2, 3, 8, 6, 1, 4, 9, 7, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    std::vector<std::int64_t> forward, backward;
    for (const StoredRow& row : ScanAll(t, c.index, true)) forward.push_back(row.rid);
    for (const StoredRow& row : ScanAll(t, c.index, false)) backward.push_back(row.rid);
    EXPECT_EQ(forward, c.forward);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, c.forward);
  }
  // Key searches: a number finds its own records only, a NaN the first NaN.
  struct Search {
    std::optional<double> v;
    std::int64_t rid;  // 0: none
  };
  const Search searches[] = {{6.0, 0},           {4.0, 1}, {3.5, 4},         {nan, 2},
                             {NegativeNan(), 2}, {inf, 6}, {std::nullopt, 5}};
  for (const Search& search : searches) {
    SCOPED_TRACE(search.v ? std::to_string(*search.v) : "NULL");
    for (int index : {1, 2}) {
      ScanFrom at;
      at.kind = ScanFrom::kAtKey;
      const std::vector<std::uint8_t> r = NumberTable::Record(t, search.v);
      at.bound = KeyBound{t.layout->BuildKey(index, r.data()), 0, 0, true};
      const ScanResult found = store_->Scan(t, index, at, true, {}, nullptr);
      EXPECT_EQ(found.found ? found.row.rid : 0, search.rid) << index;
    }
  }
  EXPECT_TRUE(CheckStoreFile(dir_.File("a.jzdb")).empty());
}

// A unique index: NULL equals NULL, a NaN meets every key (NULL too) in its field, so a key with a
// NaN is taken only where no other key is equal in the other fields; the same at insert and at
// modify, wherever the record sits, and the table stays one that its rebuilds take.
TEST_F(TableStoreTest, AUniqueIndexTakesANanKeyByOneRuleAtInsertAndModify) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using Step = KeyStep;
  struct Table {
    std::vector<NumberTable::Kind> indexes;
    std::vector<Step> steps;
  };
  const Table tables[] = {
      // One field.
      {{NumberTable::kUnique},
       {{"1.0", 0, "", 1.0, 0},
        {"2.0", 0, "", 2.0, 0},
        {"the first modified to NaN", 1, "", nan, kErrorKeyViolation},
        {"the last modified to NaN", 2, "", nan, kErrorKeyViolation},
        {"a NaN inserted", 0, "", nan, kErrorKeyViolation},
        {"a NULL", 0, "", std::nullopt, 0},
        {"the NULL modified to NaN", 6, "", NegativeNan(), kErrorKeyViolation}}},
      {{NumberTable::kUnique},
       {{"a NULL", 0, "", std::nullopt, 0}, {"then a NaN", 0, "", nan, kErrorKeyViolation}}},
      {{NumberTable::kUnique},
       {{"a NaN alone", 0, "", nan, 0},
        {"then a NULL", 0, "", std::nullopt, kErrorKeyViolation},
        {"then a number", 0, "", -5.0, kErrorKeyViolation},
        {"then a NaN", 0, "", NanWithPayload(), kErrorKeyViolation},
        {"the NaN modified to another NaN", 1, "x", NegativeNan(), 0}}},
      // KOD, then V (the second index); a NaN meets only keys of its KOD.
      {{NumberTable::kAscendingDups, NumberTable::kUnique},
       {{"A NaN", 0, "A", nan, 0},
        {"B 5", 0, "B", 5.0, 0},
        {"A 5", 0, "A", 5.0, kErrorKeyViolation},
        {"A NULL", 0, "A", std::nullopt, kErrorKeyViolation},
        {"C NaN", 0, "C", nan, 0},
        {"B 5 modified to A NaN", 2, "A", nan, kErrorKeyViolation},
        {"B 5 modified to C 5", 2, "C", 5.0, kErrorKeyViolation},
        {"B 5 modified to B NaN", 2, "B", nan, 0}}},
  };
  int n = 0;
  for (const Table& table : tables) {
    const StoredTable t =
        store_->CreateTable("T" + std::to_string(++n), NumberTable::Dictionary(table.indexes));
    SCOPED_TRACE(n);
    RunSteps(*store_, t, table.steps,
             [&](const Step& step) { return NumberTable::Record(t, step.value, step.kod); });
    std::int64_t kept = 0;
    for (const Step& step : table.steps) kept += step.modify == 0 && step.code == 0 ? 1 : 0;
    EXPECT_EQ(store_->Count(t, 0, {}, nullptr), kept);
    // What the index took, its rebuilds take again.
    EXPECT_EQ(CodeOf([&] { store_->Reindex(t, nullptr); }), 0);
    std::map<int, int> map = {{0, 0}, {1, 1}};
    EXPECT_EQ(CodeOf([&] { store_->Restructure(t, NumberTable::Dictionary(table.indexes), map, nullptr); }),
              0);
  }
  EXPECT_TRUE(CheckStoreFile(dir_.File("a.jzdb")).empty());

  // A restructure that makes an index unique over a NaN and another key is refused, the table
  // left as it was.
  const StoredTable dups =
      store_->CreateTable("Dvojice", NumberTable::Dictionary({NumberTable::kAscendingDups}));
  for (std::optional<double> v : {std::optional<double>(1.0), std::optional<double>(nan)}) {
    std::vector<std::uint8_t> r = NumberTable::Record(dups, v);
    store_->Insert(dups, r);
  }
  EXPECT_EQ(
      CodeOf([&] {
        store_->Restructure(dups, NumberTable::Dictionary({NumberTable::kUnique}), {{0, 0}, {1, 1}}, nullptr);
      }),
      kErrorKeyViolation);
  EXPECT_EQ(store_->FindTable("Dvojice")->tid, dups.tid);
}

// A file whose index an older server built holds its NaN keys where the field comparison left
// them (a NaN equal to every number): the check reads the index in that order, and the first
// connection that may write the file builds it again in the order of today, once.
TEST_F(TableStoreTest, AnIndexBuiltInTheOlderNanOrderIsRebuiltWhenTheFileIsOpened) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string path = dir_.File("a.jzdb");
  const std::vector<std::uint8_t> dictionary = NumberTable::Dictionary({NumberTable::kAscendingDups});
  const StoredTable t = store_->CreateTable("Cisla", dictionary);
  const std::optional<double> values[] = {5.0, nan, 1.0, nan, 4.0, nan, 2.0, 3.0};
  for (const std::optional<double>& v : values) {
    std::vector<std::uint8_t> r = NumberTable::Record(t, v);
    store_->Insert(t, r);
  }
  store_.reset();
  catalog_.reset();
  // The index built again by the field comparison alone, and the file's mark taken away.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::shared_ptr<const TableLayout> layout = LayoutOfDictionary(dictionary);
    const std::string collation = "jzk" + std::to_string(t.tid) + "_1";
    sqlite3_create_collation(db, collation.c_str(), SQLITE_UTF8, const_cast<TableLayout*>(layout.get()),
                             [](void* l, int, const void* a, int, const void* b) -> int {
                               return static_cast<const TableLayout*>(l)->Index(1).key->Compare(a, b);
                             });
    // Record by record, as the older server's inserts placed them.
    const std::string rows = "jzr" + std::to_string(t.tid);
    const std::string sql = "CREATE TEMP TABLE copy AS SELECT * FROM " + rows + "; DELETE FROM " + rows +
                            "; INSERT INTO " + rows +
                            " SELECT * FROM copy ORDER BY rid; PRAGMA user_version = 0;";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  EXPECT_EQ(CheckStoreFile(path), std::vector<std::string>{});

  catalog_ = std::make_shared<StoreCatalog>(path);
  store_ = std::make_unique<TableStore>(catalog_);
  const StoredTable reread = *store_->FindTable("Cisla");
  std::vector<std::int64_t> forward, backward;
  for (const StoredRow& row : ScanAll(reread, 1, true)) forward.push_back(row.rid);
  for (const StoredRow& row : ScanAll(reread, 1, false)) backward.push_back(row.rid);
  const std::vector<std::int64_t> expected = {3, 7, 8, 5, 1, 2, 4, 6};
  EXPECT_EQ(forward, expected);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, expected);
  EXPECT_EQ(CheckStoreFile(path), std::vector<std::string>{});
}

// A partial key on a locale-ordered text finds the first record, in the index's order, whose
// text begins with the key's characters as the index compares them (accents always, case on a
// case-sensitive index), though such records do not lie together in that order.
TEST_F(TableStoreTest, APartialKeyOnALocaleIndexFindsTheFirstRecordThatBeginsWithIt) {
  auto dictionary = [](bool no_case) {
    TjzDataDictionary d(4096);
    d.AddField("N", "", 49, 20, 0, false, nullptr);
    const std::int32_t n[] = {0};
    d.AddIndex("N", "", 0, n, {}, true, true, no_case);
    return StreamOf(d);
  };
  // In the index's order (both indexes; no two differ only in case): azalka, čaj, Čáp, Cena,
  // Čert, cesta, céva, cibule, ctnost, Cyklus, dub, žába, Žena, zub.
  const char* words[] = {"Čáp",  "cibule", "čaj",  "ctnost", "Cyklus", "žába",   "cesta",
                         "Cena", "céva",   "Čert", "zub",    "Žena",   "azalka", "dub"};
  struct Case {
    const char* key;
    bool no_case;
    const char* first;  // nullptr: none
  };
  const Case cases[] = {
      {"c", true, "Cena"},    {"C", true, "Cena"},    {"č", true, "čaj"},     {"Č", true, "čaj"},
      {"ce", true, "Cena"},   {"cé", true, "céva"},   {"ča", true, "čaj"},    {"Čá", true, "Čáp"},
      {"cy", true, "Cyklus"}, {"ž", true, "žába"},    {"z", true, "zub"},     {"x", true, nullptr},
      {"c", false, "cesta"},  {"C", false, "Cena"},   {"č", false, "čaj"},    {"Č", false, "Čáp"},
      {"Ča", false, nullptr}, {"ce", false, "cesta"}, {"Ce", false, "Cena"},  {"ž", false, "žába"},
      {"Ž", false, "Žena"},   {"z", false, "zub"},    {"cY", false, nullptr}, {"d", false, "dub"},
  };
  for (bool no_case : {true, false}) {
    const StoredTable t = store_->CreateTable(no_case ? "Nazvy" : "NazvyCs", dictionary(no_case));
    auto record = [&](const char* utf8) {
      std::vector<std::uint8_t> r(static_cast<std::size_t>(t.layout->RecordLength()), 0);
      const std::string ansi = *Utf8ToCodePage(utf8, 1250);
      std::memcpy(r.data(), ansi.data(), ansi.size());
      t.layout->SetFieldNull(r.data(), 0, false);
      return r;
    };
    for (const char* w : words) {
      std::vector<std::uint8_t> r = record(w);
      store_->Insert(t, r);
    }
    for (const Case& c : cases) {
      if (c.no_case != no_case) continue;
      SCOPED_TRACE(std::string(c.key) + (no_case ? " without case" : " with case"));
      const std::vector<std::uint8_t> r = record(c.key);
      ScanFrom at;
      at.kind = ScanFrom::kAtKey;
      const int partial = static_cast<int>(Utf8ToCodePage(c.key, 1250)->size());
      at.bound = KeyBound{t.layout->BuildKey(1, r.data()), 0, partial, true};
      const ScanResult found = store_->Scan(t, 1, at, true, {}, nullptr);
      const std::string text =
          found.found ? *CodePageToUtf8(reinterpret_cast<const char*>(found.row.record.data()), 1250) : "";
      EXPECT_EQ(text, c.first ? c.first : "");
    }
  }
}

// A field that becomes auto-increment keeps its values, and the counter goes on past the largest;
// values the field cannot hold (below 1) end the restructure with the table as it was.
TEST_F(TableStoreTest, ARestructureToAutoIncrementNumbersNewRecordsPastTheValuesHeld) {
  auto dictionary = [](int type, bool unique) {
    TjzDataDictionary d(4096);
    d.AddField("A", "", type, 0, 0, false, nullptr);
    d.AddField("B", "", 8, 0, 0, false, nullptr);
    const std::int32_t a[] = {0};
    d.AddIndex("A", "", 0, a, {}, !unique, true, false);
    return StreamOf(d);
  };
  auto record = [](const StoredTable& t, std::optional<std::int32_t> a) {
    std::vector<std::uint8_t> r(static_cast<std::size_t>(t.layout->RecordLength()), 0);
    if (a) jzbytes::PutI32(r.data(), *a);
    t.layout->SetFieldNull(r.data(), 0, !a);
    t.layout->SetFieldNull(r.data(), 1, false);
    return r;
  };
  struct Case {
    const char* what;
    bool unique;
    std::vector<std::optional<std::int32_t>> values;
    std::int32_t code;
    std::uint32_t next;  // the number the next record gets
  };
  const Case cases[] = {
      {"1 2 3, unique", true, {1, 2, 3}, 0, 4},
      {"1 2 3, duplicates", false, {1, 2, 3}, 0, 4},
      {"out of order, a NULL", false, {7, std::nullopt, 2}, 0, 8},
      {"a 0", false, {1, 0}, kErrorValueOutOfBounds, 0},
      {"a negative", true, {1, -2}, kErrorValueOutOfBounds, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StoredTable t = store_->CreateTable("A" + std::to_string(++n), dictionary(kFieldInt32, c.unique));
    for (const std::optional<std::int32_t>& v : c.values) {
      std::vector<std::uint8_t> r = record(t, v);
      store_->Insert(t, r);
    }
    StoredTable next = t;
    EXPECT_EQ(CodeOf([&] {
                next = store_->Restructure(t, dictionary(kFieldAutoInc, c.unique), {{0, 0}, {1, 1}}, nullptr);
              }),
              c.code);
    if (c.code != 0) {
      EXPECT_EQ(store_->FindTable(t.name)->tid, t.tid);
      continue;
    }
    for (std::uint32_t expected : {c.next, c.next + 1}) {
      std::vector<std::uint8_t> r = record(next, std::nullopt);
      EXPECT_EQ(CodeOf([&] { store_->Insert(next, r); }), 0);
      EXPECT_EQ(jzbytes::GetU32(r.data()), expected);
    }
  }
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
    const int frames = StoreCatalogTesting::LastLogFrames(*catalog_);
    store_->Update(t, rid, record, &read);
    if (c.one_page) {
      EXPECT_EQ(StoreCatalogTesting::LastLogFrames(*catalog_), frames + 1);
    } else {
      EXPECT_GT(StoreCatalogTesting::LastLogFrames(*catalog_), frames + 1);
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

// Writes that take turns (a server's requests) never wait in the store: refused and set aside, each
// gets its turn in the order it came once the write side frees, one at a time, a new write joining
// behind them; past its busy time-out a turn comes without the write side, and is refused.
TEST_F(TableStoreTest, WritesSetAsideGetTheirTurnsInTheOrderTheyCame) {
  const StoredTable t = MakeGoods();
  TableStore second(catalog_, 60000), third(catalog_, 60000), late(catalog_, 1);
  std::mutex resumed_lock;
  std::vector<std::string> resumed;  // guarded by resumed_lock
  const auto resumes = [&](std::string name) {
    return [&, name] {
      const std::lock_guard<std::mutex> hold(resumed_lock);
      resumed.push_back(name);
      return true;
    };
  };
  const auto resumed_now = [&] {
    const std::lock_guard<std::mutex> hold(resumed_lock);
    return resumed;
  };
  // Under its turn the request's insert is refused at once, marked to be set aside.
  const auto insert = [&](TableStore& store, WriteTurn& turn, const char* kod) {
    const WriteTurnScope scope(&turn);
    turn.set_aside = false;
    std::vector<std::uint8_t> r = GoodsRecord({0, kod, "", 1, 1});
    return CodeOf([&] { store.Insert(*store.FindTable("Zbozi"), r); });
  };

  store_->Begin();
  std::vector<std::uint8_t> first = GoodsRecord({0, "A", "", 1, 1});
  store_->Insert(t, first);
  WriteTurn b, c, d, e;
  ASSERT_EQ(insert(second, b, "B"), kErrorLockTimeout);
  ASSERT_TRUE(b.set_aside);
  ASSERT_TRUE(catalog_->StartTurnKeeper());
  catalog_->SetAside(b, resumes("B"));
  ASSERT_EQ(insert(third, c, "C"), kErrorLockTimeout);
  catalog_->SetAside(c, resumes("C"));
  EXPECT_EQ(StoreCatalogTesting::WriteWaiters(*catalog_), 2);
  // Past its time-out (1 ms), E's turn comes though the write side is taken; it is refused.
  ASSERT_EQ(insert(late, e, "E"), kErrorLockTimeout);
  catalog_->SetAside(e, resumes("E"));
  ASSERT_TRUE(jztest::WaitUntil([&] { return resumed_now() == std::vector<std::string>{"E"}; }));
  EXPECT_EQ(insert(late, e, "E"), kErrorLockTimeout);
  EXPECT_FALSE(e.set_aside);

  store_->Commit();
  ASSERT_TRUE(jztest::WaitUntil([&] { return resumed_now().size() == 2; }));
  EXPECT_EQ(resumed_now()[1], "B");
  // B is served; a new write (D) does not pass the ones set aside, nor does C before B's turn ends.
  ASSERT_EQ(insert(second, b, "B"), 0);
  EXPECT_EQ(insert(third, d, "D"), kErrorLockTimeout);
  EXPECT_TRUE(d.set_aside);
  catalog_->SetAside(d, resumes("D"));
  catalog_->EndTurn(b);
  ASSERT_TRUE(jztest::WaitUntil([&] { return resumed_now().size() == 3; }));
  EXPECT_EQ(resumed_now()[2], "C");
  ASSERT_EQ(insert(third, c, "C"), 0);
  catalog_->EndTurn(c);
  ASSERT_TRUE(jztest::WaitUntil([&] { return resumed_now().size() == 4; }));
  EXPECT_EQ(resumed_now()[3], "D");
  ASSERT_EQ(insert(third, d, "D"), 0);
  catalog_->EndTurn(d);
  EXPECT_EQ(StoreCatalogTesting::WriteWaiters(*catalog_), 0);
  EXPECT_EQ(store_->Count(t, 0, {}, nullptr), 4);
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
  while (inserted < kEnough &&
         StoreCatalogTesting::LastLogFrames(*catalog_) < StoreCatalog::kCheckpointFrames + 100)
    insert_one();
  ASSERT_GE(StoreCatalogTesting::LastLogFrames(*catalog_), StoreCatalog::kCheckpointFrames + 100);
  EXPECT_EQ(StoreCatalogTesting::CheckpointsRun(*catalog_), 0u);
  const int grown = StoreCatalogTesting::LastLogFrames(*catalog_);
  insert_one();
  EXPECT_GT(StoreCatalogTesting::LastLogFrames(*catalog_), grown) << "a commit checkpointed the log";

  catalog_->ResumeCheckpoints();
  ASSERT_TRUE(jztest::WaitUntil([&] { return StoreCatalogTesting::CheckpointsRun(*catalog_) >= 1; }));
  insert_one();
  EXPECT_LT(StoreCatalogTesting::LastLogFrames(*catalog_), StoreCatalog::kCheckpointFrames)
      << "the log did not start afresh";

  catalog_->PauseCheckpoints();
  const std::uint64_t run = StoreCatalogTesting::CheckpointsRun(*catalog_);
  int most = 0;
  bool restarted = false;
  while (inserted < kEnough && !restarted) {
    const int before = StoreCatalogTesting::LastLogFrames(*catalog_);
    insert_one();
    most = std::max(most, StoreCatalogTesting::LastLogFrames(*catalog_));
    restarted = StoreCatalogTesting::LastLogFrames(*catalog_) < before;
  }
  EXPECT_TRUE(restarted);
  EXPECT_GE(most, StoreCatalog::kCheckpointFramesAtMost);
  EXPECT_LT(most, StoreCatalog::kCheckpointFramesAtMost + 50);
  EXPECT_EQ(StoreCatalogTesting::CheckpointsRun(*catalog_), run);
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
    } while (inserted - start < 20000 &&
             StoreCatalogTesting::LastLogFrames(*catalog_) < StoreCatalog::kCheckpointFrames);
  };
  fill_log();
  ASSERT_TRUE(gate.WaitHeld());
  std::atomic<bool> returned{false};
  std::uint64_t run_when_paused = 0;
  std::thread pauser([&] {
    catalog_->PauseCheckpoints();
    run_when_paused = StoreCatalogTesting::CheckpointsRun(*catalog_);
    returned = true;
  });
  EXPECT_TRUE(jztest::WaitUntil(
      [&] { return returned.load() || StoreCatalogTesting::PausesWaiting(*catalog_) == 1; }));
  gate.Release();
  pauser.join();
  EXPECT_EQ(run_when_paused, 1u) << "the pause did not wait for the checkpoint running";
  // Asked for while paused, a checkpoint runs once the pause ends.
  fill_log();
  EXPECT_EQ(StoreCatalogTesting::CheckpointsRun(*catalog_), 1u);
  catalog_->ResumeCheckpoints();
  EXPECT_TRUE(jztest::WaitUntil([&] { return StoreCatalogTesting::CheckpointsRun(*catalog_) == 2; }));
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
  while (inserted < 20000 && StoreCatalogTesting::LastLogFrames(*catalog_) < StoreCatalog::kCheckpointFrames)
    insert_one();
  const int asked_at = StoreCatalogTesting::LastLogFrames(*catalog_);
  ASSERT_TRUE(gate.WaitHeld());
  // The first checkpoint is held where it starts; the log goes on growing, up to the frame before
  // the next stretch ends, and no second checkpoint is asked for.
  while (inserted < 40000 &&
         StoreCatalogTesting::LastLogFrames(*catalog_) < asked_at + StoreCatalog::kCheckpointFrames - 10) {
    insert_one();
    ASSERT_FALSE(StoreCatalogTesting::CheckpointAsked(*catalog_))
        << "asked again at " << StoreCatalogTesting::LastLogFrames(*catalog_) << " frames";
  }
  while (inserted < 40000 &&
         StoreCatalogTesting::LastLogFrames(*catalog_) < asked_at + StoreCatalog::kCheckpointFrames)
    insert_one();
  EXPECT_TRUE(StoreCatalogTesting::CheckpointAsked(*catalog_))
      << "a log grown by a stretch more asked for none";
  gate.Release();
  EXPECT_TRUE(jztest::WaitUntil([&] { return StoreCatalogTesting::CheckpointsRun(*catalog_) == 2; }));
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
