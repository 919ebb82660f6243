// End to end: tables of the client library (the connection tree, the dataset and its table)
// against the jazmer-server program.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "classlib/db.h"
#include "classlib/filterexpr.h"
#include "engine/jzclreng.h"
#include "engine/jzdb.h"
#include "engine/jzlllgcy.h"
#include "engine/jzdbbase.h"
#include "engine/jzlldict.h"
#include "tests/support/server_process.h"
#include "tests/support/owned.h"

namespace {

using e2e::ServerProcess;

const char* const kConfig =
    "[server]\nallow_empty_user = yes\nsame_machine = no\n[aliases]\nTARVO = tarvo.jzdb\n";

using jztest::Owned;

// One workstation: its own client, session and database of TARVO.
class Workstation {
 public:
  Workstation(const ServerProcess& server, const std::string& tag) : tag_(tag) {
    client_.reset(new TjzCommsEngine(nullptr));
    client_->SetCommsEngineName("C" + tag);
    client_->SetProtocol(ptTCPIP);
    client_->SetServerName("Jazmer@" + server.Address());
    session_.reset(new TjzSession(nullptr));
    session_->SetSessionName("S" + tag);
    session_->SetClientName("C" + tag);
    session_->Open();
    database_.reset(new TjzDatabase(nullptr));
    database_->SetDatabaseName("DB" + tag);
    database_->SetSessionName("S" + tag);
    database_->SetAliasName("TARVO");
    database_->Open();
  }
  ~Workstation() {
    tables_.clear();
    database_.reset();
    session_.reset();
    client_.reset();
  }
  TjzDatabase& database() { return *database_; }

  TjzTable* Table(const std::string& name) {
    tables_.emplace_back(new TjzTable(nullptr));
    TjzTable* table = tables_.back().get();
    table->SetSessionName("S" + tag_);
    table->SetDatabaseName("DB" + tag_);
    table->SetTableName(name);
    return table;
  }

 private:
  std::string tag_;
  Owned<TjzCommsEngine> client_;
  Owned<TjzSession> session_;
  Owned<TjzDatabase> database_;
  std::vector<Owned<TjzTable>> tables_;
};

std::unique_ptr<ServerProcess> StartServer(int n) {
  return e2e::StartServer(e2e::TestAddress(n), kConfig);
}

// The plain model of the item rows.
struct Item {
  int id;
  std::string kav;
  std::string name;
  double price;
  int group;
};

const std::vector<Item> kItems = {
    {1, "Kav", "Kahvi tumma", 12.5, 2},   {2, "Tee", "Tee musta", 4.0, 1}, {3, "Mai", "Maito", 1.2, 3},
    {4, "Lei", "Leipa ruis", 3.5, 2},     {5, "Juu", "Juusto", 25.0, 3},   {6, "Ome", "Omena", 0.5, 1},
    {7, "Kaa", "Kaakao", 22.0, 2},        {8, "Suo", "Suola", 0.9, 4},     {9, "Ban", "Banaani", 30.0, 3},
    {10, "Voi", "Voi normaali", 21.0, 2},
};

void CreateItems(TjzDatabase& database) {
  TjzDataDictionary dict(4096);
  dict.AddField("ID", "", 5, 0, 0, false, nullptr);
  dict.AddField("KAV", "", 48, 10, 0, false, nullptr);
  dict.AddField("NAME", "", 48, 30, 0, false, nullptr);
  dict.AddField("PRICE", "", 11, 0, 0, false, nullptr);
  dict.AddField("GROUPNO", "", 5, 0, 0, false, nullptr);
  dict.AddField("VAT", "", 11, 0, 0, false, nullptr);
  dict.AddField("TAXID", "", 48, 20, 0, false, nullptr);
  const std::int32_t id[] = {0}, kav[] = {1}, grp[] = {4, 0};
  dict.AddIndex("ID", "", 0, id, {}, false, true, false);
  dict.AddIndex("KAV", "", 0, kav, {}, true, true, true);
  dict.AddIndex("GRP", "", 0, grp, {}, false, true, false);
  ASSERT_EQ(database.CreateTable(true, "Items", &dict), 0);
}

void FillItems(TjzTable* table) {
  for (const Item& item : kItems) {
    table->Append();
    table->FieldByName("ID")->SetAsInteger(item.id);
    table->FieldByName("KAV")->SetAsString(item.kav);
    table->FieldByName("NAME")->SetAsString(item.name);
    table->FieldByName("PRICE")->SetAsFloat(item.price);
    table->FieldByName("GROUPNO")->SetAsInteger(item.group);
    table->Post();
  }
}

class DataSetEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    server_ = StartServer(60);
    station_ = std::make_unique<Workstation>(*server_, "A");
    CreateItems(station_->database());
    items_ = station_->Table("Items");
    items_->Open();
    FillItems(items_);
    items_->First();
  }
  void TearDown() override {
    station_.reset();
    server_.reset();
  }

  int CurrentId() { return items_->FieldByName("ID")->AsInteger(); }
  std::vector<int> Ids(TjzTable* table) {
    std::vector<int> ids;
    for (table->First(); !table->Eof(); table->Next()) ids.push_back(table->FieldByName("ID")->AsInteger());
    return ids;
  }

  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<Workstation> station_;
  TjzTable* items_ = nullptr;
};

int CompareNoCase(const std::string& a, const std::string& b) {
  std::string x = a, y = b;
  for (char& c : x) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char& c : y) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return x.compare(y);
}

// Every move from every position, on each index, with and without a range and the two kinds of
// filter, against the rows of the model in the index's order.
TEST_F(DataSetEndToEnd, NavigationMatrixFollowsThePlainModelSlow) {
  struct Order {
    const char* index;
    std::function<bool(const Item&, const Item&)> less;
  };
  const std::vector<Order> orders = {
      {"ID", [](const Item& a, const Item& b) { return a.id < b.id; }},
      {"Kav", [](const Item& a, const Item& b) { return CompareNoCase(a.kav, b.kav) < 0; }},
      {"GRP", [](const Item& a, const Item& b) { return std::tie(a.group, a.id) < std::tie(b.group, b.id); }},
  };
  enum class Mode { kPlain, kRange, kServerFilter, kLocalFilter };
  for (const Order& order : orders) {
    for (Mode mode : {Mode::kPlain, Mode::kRange, Mode::kServerFilter, Mode::kLocalFilter}) {
      SCOPED_TRACE(std::string(order.index) + " mode " + std::to_string(static_cast<int>(mode)));
      items_->SetIndexName(order.index);
      std::vector<Item> model = kItems;
      std::sort(model.begin(), model.end(), order.less);
      if (mode == Mode::kRange) {
        // The first key field from its second to its second-to-last distinct value.
        const std::string index = order.index;
        if (index == "ID") {
          items_->SetRange({Variant(3)}, {Variant(7)});
          std::erase_if(model, [](const Item& i) { return i.id < 3 || i.id > 7; });
        } else if (index == "Kav") {
          items_->SetRange({Variant("kaa")}, {Variant("OME")});
          std::erase_if(model, [](const Item& i) {
            return CompareNoCase(i.kav, "kaa") < 0 || CompareNoCase(i.kav, "OME") > 0;
          });
        } else {
          items_->SetRange({Variant(2)}, {Variant(3)});
          std::erase_if(model, [](const Item& i) { return i.group < 2 || i.group > 3; });
        }
      } else if (mode != Mode::kPlain) {
        items_->SetFilterParams("PRICE > 10", true, {}, mode == Mode::kServerFilter ? jzeServer : jzeLocal);
        std::erase_if(model, [](const Item& i) { return !(i.price > 10); });
      }
      const int n = static_cast<int>(model.size());
      ASSERT_GT(n, 2);
      EXPECT_EQ(items_->RecordCount(), n);
      std::vector<int> want;
      for (const Item& i : model) want.push_back(i.id);
      EXPECT_EQ(Ids(items_), want);

      struct Move {
        const char* name;
        std::function<void()> act;
        std::function<int(int)> to;
      };
      const std::vector<Move> moves = {
          {"Next", [&] { items_->Next(); }, [&](int p) { return std::min(p + 1, n - 1); }},
          {"Prior", [&] { items_->Prior(); }, [&](int p) { return std::max(p - 1, 0); }},
          {"MoveBy(2)", [&] { items_->MoveBy(2); }, [&](int p) { return std::min(p + 2, n - 1); }},
          {"MoveBy(-3)", [&] { items_->MoveBy(-3); }, [&](int p) { return std::max(p - 3, 0); }},
          {"First", [&] { items_->First(); }, [&](int) { return 0; }},
          {"Last", [&] { items_->Last(); }, [&](int) { return n - 1; }},
      };
      for (int from = 0; from < n; ++from) {
        for (const Move& move : moves) {
          items_->First();
          items_->MoveBy(from);
          ASSERT_EQ(CurrentId(), model[static_cast<std::size_t>(from)].id);
          move.act();
          const int to = move.to(from);
          EXPECT_EQ(CurrentId(), model[static_cast<std::size_t>(to)].id) << move.name << " from " << from;
          const std::string name = move.name;
          if (name == "Next") {
            EXPECT_EQ(items_->Eof(), from == n - 1) << "from " << from;
          }
          if (name == "Prior" && from == 0) {
            EXPECT_TRUE(items_->Bof());
          }
        }
      }
      if (mode == Mode::kRange) {
        items_->CancelRange();
      } else if (mode != Mode::kPlain) {
        items_->SetFilterParams("", false, {}, jzeServer);
      }
      EXPECT_EQ(items_->RecordCount(), static_cast<int>(kItems.size()));
    }
  }
}

// The rows of each filter, written out from the items above, on the server and in the client.
TEST_F(DataSetEndToEnd, FiltersGiveTheirRowsOnTheServerAndInTheClient) {
  const TFilterOptions ci{foCaseInsensitive};
  std::string every_id = "ID = 1";
  for (int i = 2; i <= 250; ++i) every_id += " OR ID = " + std::to_string(i);
  struct Case {
    std::string text;
    TFilterOptions options;
    std::vector<int> ids;
  };
  const std::vector<Case> cases = {
      {"PRICE > 10", {}, {1, 5, 7, 9, 10}},
      {"GROUPNO = 2 AND PRICE < 20", {}, {1, 4}},
      {"KAV = 'ka*'", {}, {}},
      {"KAV = 'ka*'", ci, {1, 7}},
      {"NOT (GROUPNO = 3)", {}, {1, 2, 4, 6, 7, 8, 10}},
      {"NAME = 'Tee musta' OR ID >= 9", {}, {2, 9, 10}},
      {"NAME = 'tee MUSTA'", ci, {2}},
      // each operator at its edge (Voi costs 21.0) and just past it
      {"PRICE = 21", {}, {10}},
      {"PRICE = 21.01", {}, {}},
      {"PRICE <> 21", {}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"PRICE > 20.99", {}, {5, 7, 9, 10}},
      {"PRICE > 21", {}, {5, 7, 9}},
      {"PRICE >= 21", {}, {5, 7, 9, 10}},
      {"PRICE >= 21.01", {}, {5, 7, 9}},
      {"PRICE < 21.01", {}, {1, 2, 3, 4, 6, 8, 10}},
      {"PRICE < 21", {}, {1, 2, 3, 4, 6, 8}},
      {"PRICE <= 21", {}, {1, 2, 3, 4, 6, 8, 10}},
      {"PRICE <= 20.99", {}, {1, 2, 3, 4, 6, 8}},
      // texts in the locale's order: a capital after its small letter, not before every one
      {"KAV > 'j'", {}, {1, 2, 3, 4, 5, 6, 7, 8, 10}},
      {"KAV < 'b'", {}, {}},
      {"KAV >= 'Ban'", {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"KAV > 'Ban'", {}, {1, 2, 3, 4, 5, 6, 7, 8, 10}},
      // a chain far longer than the evaluator's nesting
      {every_id, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    for (TjzFilterEvaluationType eval : {jzeServer, jzeLocal}) {
      SCOPED_TRACE(c.text.substr(0, 40) + (c.options.Has(foCaseInsensitive) ? " ci" : "") +
                   (eval == jzeServer ? " server" : " local"));
      items_->SetFilterParams(c.text, true, c.options, eval);
      EXPECT_EQ(Ids(items_), c.ids);
      EXPECT_EQ(items_->RecordCount(), static_cast<int>(c.ids.size()));
      items_->SetFilterParams("", false, {}, jzeServer);
    }
  }
}

// Clearing the filter text, or a new time-out of a filter in force, starts again at the first
// record.
TEST_F(DataSetEndToEnd, ClearingTheFilterOrItsTimeOutGoesToTheFirstRecord) {
  for (TjzFilterEvaluationType eval : {jzeServer, jzeLocal}) {
    SCOPED_TRACE(eval == jzeServer ? "server" : "local");
    items_->SetFilterParams("PRICE > 10", true, {}, eval);
    items_->Last();
    ASSERT_EQ(CurrentId(), 10);
    items_->SetFilterTimeout(items_->FilterTimeout() + 100);
    EXPECT_EQ(CurrentId(), 1);
    EXPECT_EQ(items_->RecordCount(), 5);
    items_->Last();
    items_->SetFilter("");
    EXPECT_FALSE(items_->Filtered());
    EXPECT_EQ(CurrentId(), 1);
    EXPECT_EQ(items_->RecordCount(), 10);
    items_->SetFilterEval(jzeServer);
  }
}

TEST_F(DataSetEndToEnd, OnFilterRecordAndFindNextHonourTheFilter) {
  items_->SetOnFilterRecord(
      [](TDataSet* ds, bool& accept) { accept = ds->FieldByName("GROUPNO")->AsInteger() == 3; }, 1);
  items_->SetFiltered(true);
  EXPECT_EQ(Ids(items_), (std::vector<int>{3, 5, 9}));
  EXPECT_EQ(items_->RecordCount(), 3);
  items_->SetFiltered(false);
  EXPECT_EQ(items_->RecordCount(), 10);
  items_->First();
  ASSERT_TRUE(items_->FindNext());
  EXPECT_EQ(CurrentId(), 3);
  ASSERT_TRUE(items_->FindLast());
  EXPECT_EQ(CurrentId(), 9);
  // The filter is off again: the whole table browses.
  items_->Next();
  EXPECT_EQ(CurrentId(), 10);
}

TEST_F(DataSetEndToEnd, FindKeyOnAnIndexNamedInOtherLetterCase) {
  items_->SetIndexName("Kav");
  EXPECT_EQ(items_->IndexName(), "KAV");
  ASSERT_TRUE(items_->FindKey({Variant("lei")}));
  EXPECT_EQ(CurrentId(), 4);
  items_->Next();
  EXPECT_EQ(items_->FieldByName("KAV")->AsString(), "Mai");
  // Not found: the table stays where it was.
  EXPECT_FALSE(items_->FindKey({Variant("Xyz")}));
  EXPECT_EQ(CurrentId(), 3);
  items_->SetIndexName("ID");
  ASSERT_TRUE(items_->FindKey({Variant(8)}));
  EXPECT_EQ(items_->FieldByName("NAME")->AsString(), "Suola");
  // With a local filter the key's first passing record is found, and the table's range stays.
  items_->SetIndexName("GRP");
  items_->SetFilterParams("PRICE > 20", true, {}, jzeLocal);
  ASSERT_TRUE(items_->FindKey({Variant(2)}));
  EXPECT_EQ(CurrentId(), 7);
  EXPECT_FALSE(items_->FindKey({Variant(1)}));
  EXPECT_EQ(Ids(items_), (std::vector<int>{7, 10, 5, 9}));
}

TEST_F(DataSetEndToEnd, LocateWithPartialAndCaseInsensitiveKeys) {
  const TLocateOptions both{loCaseInsensitive, loPartialKey};
  struct Case {
    const char* index;
    const char* fields;
    Variant values;
    TLocateOptions options;
    int want;  // 0: not found
  };
  const std::vector<Case> cases = {
      {"ID", "NAME", Variant("kahvi"), both, 1},  // no index: a filter
      {"ID", "NAME", Variant("kahvi"), TLocateOptions{loPartialKey}, 0},
      {"ID", "NAME", Variant("Kahvi"), TLocateOptions{loPartialKey}, 1},
      {"ID", "NAME", Variant("Kahvi"), {}, 0},
      {"ID", "NAME", Variant("maito"), TLocateOptions{loCaseInsensitive}, 3},
      {"KAV", "KAV", Variant("ju"), both, 5},  // the case-insensitive index
      {"KAV", "KAV", Variant("OME"), TLocateOptions{loCaseInsensitive}, 6},
      {"KAV", "KAV", Variant("ome"), {}, 0},  // case-sensitive: a filter
      // Through a helper on KAV's index, which ignores case; a search that does not is a filter's.
      {"ID", "KAV", Variant("ome"), TLocateOptions{loCaseInsensitive}, 6},
      {"ID", "KAV", Variant("ome"), {}, 0},
      {"KAV", "KAV", Variant("Om"), TLocateOptions{loPartialKey}, 6},
      {"GRP", "GROUPNO;PRICE", VarArrayOf({Variant(2), Variant(22.0)}), {}, 7},
      {"GRP", "GROUPNO;ID", VarArrayOf({Variant(3), Variant(9)}), {}, 9},
      {"GRP", "GROUPNO;ID", VarArrayOf({Variant(3), Variant(8)}), {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.index) + " " + c.fields + " want " + std::to_string(c.want));
    items_->SetIndexName(c.index);
    items_->Last();
    const int before = CurrentId();
    const bool found = items_->Locate(c.fields, c.values, c.options);
    EXPECT_EQ(found, c.want != 0);
    EXPECT_EQ(CurrentId(), found ? c.want : before);
    // The temporary filter is gone: the whole table browses.
    EXPECT_EQ(items_->RecordCount(), 10);
  }
  items_->SetIndexName("ID");
  EXPECT_EQ(items_->Lookup("KAV", Variant("Suo"), "NAME").AsString(), "Suola");
  EXPECT_TRUE(VarIsNull(items_->Lookup("KAV", Variant("Nope"), "NAME")));
}

// An empty field list names no key: Locate refuses it with the field list's error whatever its
// options (the partial key has no last field to cut), and the table stays where it was.
TEST_F(DataSetEndToEnd, LocateRefusesAnEmptyFieldListWhateverItsOptions) {
  const struct {
    const char* name;
    TLocateOptions options;
  } cases[] = {
      {"none", {}},
      {"partial", TLocateOptions{loPartialKey}},
      {"partial, no case", TLocateOptions{loCaseInsensitive, loPartialKey}},
      {"no case", TLocateOptions{loCaseInsensitive}},
  };
  for (const auto& c : cases) {
    for (const char* index : {"ID", "KAV"}) {
      SCOPED_TRACE(std::string(c.name) + " on " + index);
      items_->SetIndexName(index);
      items_->Last();
      const int before = CurrentId();
      std::string refused;
      try {
        items_->Locate("", Variant(""), c.options);
      } catch (const EDatabaseError& e) {
        refused = e.Message();
      }
      EXPECT_EQ(refused, "The key values do not match the key fields");
      EXPECT_EQ(CurrentId(), before);
      EXPECT_EQ(items_->RecordCount(), 10);
    }
  }
}

// Czech names found by a partial key, through their index and through the filter path alike: the
// key's partial length counts the text in the key's own bytes.
TEST_F(DataSetEndToEnd, LocateFindsCzechTextByAPartialKey) {
  TjzDataDictionary dict(4096);
  dict.AddField("ID", "", 5, 0, 0, false, nullptr);
  // A text in the locale's order (49), so that its case-insensitive index folds Czech letters too.
  dict.AddField("NAME", "", 49, 20, 0, false, nullptr);
  const std::int32_t id[] = {0}, name[] = {1};
  dict.AddIndex("ID", "", 0, id, {}, false, true, false);
  dict.AddIndex("NAME", "", 0, name, {}, true, true, true);
  ASSERT_EQ(station_->database().CreateTable(true, "Birds", &dict), 0);
  TjzTable* birds = station_->Table("Birds");
  birds->Open();
  const char* const names[] = {"Alfa", "Čáp", "Delta", "Želva"};
  for (int i = 0; i < 4; ++i) {
    birds->Append();
    birds->FieldByName("ID")->SetAsInteger(i + 1);
    birds->FieldByName("NAME")->SetAsString(names[i]);
    birds->Post();
  }
  const TLocateOptions both{loCaseInsensitive, loPartialKey};
  struct Case {
    const char* value;
    TLocateOptions options;
    int want;  // 0: not found
  };
  const Case cases[] = {
      {"Čá", both, 2}, {"č", both, 2},   {"Ž", both, 4},     {"želv", both, 4},
      {"Čáp", {}, 2},  {"Čap", both, 0}, {"Čáx", both, 0},   {"Čá", TLocateOptions{loPartialKey}, 2},
      {"De", both, 3}, {"", both, 1},    {"Želvy", both, 0},
  };
  // Through the index; on ID through a helper cursor on NAME's index (case-insensitive searches)
  // or by a filter (the others); by a filter for all under a range of all the records.
  const struct {
    const char* index;
    bool ranged;
  } passes[] = {{"NAME", false}, {"ID", false}, {"ID", true}};
  for (const auto& pass : passes) {
    birds->SetIndexName(pass.index);
    if (pass.ranged) birds->SetRange({Variant(1)}, {Variant(4)});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(pass.index) + (pass.ranged ? " ranged " : " ") + c.value +
                   (c.options.Has(loCaseInsensitive) ? " ci" : ""));
      birds->First();
      const int before = birds->FieldByName("ID")->AsInteger();
      const bool found = birds->Locate("NAME", Variant(c.value), c.options);
      EXPECT_EQ(found, c.want != 0);
      EXPECT_EQ(birds->FieldByName("ID")->AsInteger(), found ? c.want : before);
    }
  }
}

// Words whose first letters differ in accent or case sort between one another in a locale index,
// so the records that begin with a partial key do not lie together; Locate finds the first of them
// in the index's order, on a case-insensitive and on a case-sensitive index.
TEST_F(DataSetEndToEnd, APartialKeyFindsTheFirstMatchAlongALocaleIndexWithOrWithoutCase) {
  TjzDataDictionary dict(4096);
  dict.AddField("ID", "", 5, 0, 0, false, nullptr);
  dict.AddField("N", "", 49, 20, 0, false, nullptr);
  const std::int32_t id[] = {0}, n[] = {1};
  dict.AddIndex("ID", "", 0, id, {}, false, true, false);
  dict.AddIndex("NCI", "", 0, n, {}, true, true, true);
  dict.AddIndex("NCS", "", 0, n, {}, true, true, false);
  ASSERT_EQ(station_->database().CreateTable(true, "Slova", &dict), 0);
  TjzTable* words = station_->Table("Slova");
  words->Open();
  // IDs 1 to 14. Both indexes order them: azalka 13, čaj 3, Čáp 1, Cena 8, Čert 10, cesta 7,
  // céva 9, cibule 2, ctnost 4, Cyklus 5, dub 14, žába 6, Žena 12, zub 11.
  const char* const texts[] = {"Čáp",  "cibule", "čaj",  "ctnost", "Cyklus", "žába",   "cesta",
                               "Cena", "céva",   "Čert", "zub",    "Žena",   "azalka", "dub"};
  for (int i = 0; i < 14; ++i) {
    words->Append();
    words->FieldByName("ID")->SetAsInteger(i + 1);
    words->FieldByName("N")->SetAsString(texts[i]);
    words->Post();
  }
  struct Case {
    const char* index;
    const char* value;
    int want;  // 0: not found
  };
  const Case cases[] = {
      {"NCI", "c", 8},  {"NCI", "C", 8},  {"NCI", "č", 3},  {"NCI", "Č", 3},  {"NCI", "ce", 8},
      {"NCI", "cé", 9}, {"NCI", "Čá", 1}, {"NCI", "ž", 6},  {"NCI", "z", 11}, {"NCI", "x", 0},
      {"NCS", "c", 7},  {"NCS", "C", 8},  {"NCS", "č", 3},  {"NCS", "Č", 1},  {"NCS", "Ča", 0},
      {"NCS", "Ž", 12}, {"NCS", "ž", 6},  {"NCS", "cY", 0}, {"NCS", "d", 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.index) + " " + c.value);
    words->SetIndexName(c.index);
    words->First();
    const int before = words->FieldByName("ID")->AsInteger();
    // The options the index takes, so that Locate searches through it.
    const TLocateOptions options = std::string(c.index) == "NCI"
                                       ? TLocateOptions{loCaseInsensitive, loPartialKey}
                                       : TLocateOptions{loPartialKey};
    const bool found = words->Locate("N", Variant(c.value), options);
    EXPECT_EQ(found, c.want != 0);
    EXPECT_EQ(words->FieldByName("ID")->AsInteger(), found ? c.want : before);
  }
}

TEST_F(DataSetEndToEnd, EditPostDeleteAndBookmarks) {
  items_->SetIndexName("ID");
  ASSERT_TRUE(items_->FindKey({Variant(4)}));
  const TBookmark four = items_->GetBookmark();
  items_->Edit();
  items_->FieldByName("NAME")->SetAsString("Leipa vaalea");
  items_->Post();
  items_->Last();
  const TBookmark ten = items_->GetBookmark();
  EXPECT_EQ(items_->CompareBookmarks(four, ten), -1);
  EXPECT_EQ(items_->CompareBookmarks(ten, four), 1);
  EXPECT_EQ(items_->CompareBookmarks(four, TBookmark{}), -1);
  EXPECT_EQ(items_->CompareBookmarks(TBookmark{}, TBookmark{}), 0);
  items_->GotoBookmark(four);
  EXPECT_EQ(items_->FieldByName("NAME")->AsString(), "Leipa vaalea");
  items_->Delete();
  EXPECT_EQ(CurrentId(), 5);
  EXPECT_FALSE(items_->BookmarkValid(four));
  EXPECT_TRUE(items_->BookmarkValid(ten));
  EXPECT_EQ(items_->RecordCount(), 9);
  // A cancelled insert leaves nothing behind.
  items_->Append();
  items_->FieldByName("ID")->SetAsInteger(99);
  items_->Cancel();
  EXPECT_EQ(items_->RecordCount(), 9);
  // The table reopens with what the server holds.
  items_->Close();
  items_->Open();
  EXPECT_EQ(items_->RecordCount(), 9);
  EXPECT_EQ(items_->FieldCount(), 7);
}

TEST_F(DataSetEndToEnd, EmptyTableWhileOpenReopensEmpty) {
  items_->SetIndexName("KAV");
  items_->EmptyTable();
  EXPECT_TRUE(items_->Active());
  EXPECT_EQ(items_->RecordCount(), 0);
  EXPECT_TRUE(items_->IsEmpty());
  EXPECT_EQ(items_->IndexName(), "KAV");
  items_->Append();
  items_->FieldByName("ID")->SetAsInteger(1);
  items_->Post();
  EXPECT_EQ(items_->RecordCount(), 1);
}

TEST_F(DataSetEndToEnd, ADetailFollowsItsMaster) {
  TjzDataDictionary dict(4096);
  dict.AddField("ITEM", "", 5, 0, 0, false, nullptr);
  dict.AddField("LINE", "", 5, 0, 0, false, nullptr);
  dict.AddField("QTY", "", 5, 0, 0, false, nullptr);
  const std::int32_t key[] = {0, 1};
  dict.AddIndex("ITEMLINE", "", 0, key, {}, false, true, false);
  ASSERT_EQ(station_->database().CreateTable(true, "Lines", &dict), 0);
  TjzTable* lines = station_->Table("Lines");
  lines->SetIndexName("ITEMLINE");
  lines->Open();
  for (int item : {1, 1, 3, 3, 3, 6})
    lines->AppendRecord(
        {Variant(item), Variant(static_cast<int>(lines->RecordCount()) + 1), Variant(item * 10)});
  Owned<TDataSource> source(new TDataSource(nullptr));
  source->SetDataSet(items_);
  items_->SetIndexName("ID");
  lines->SetMasterFields("ID");
  lines->SetMasterSource(source.get());
  items_->First();
  EXPECT_EQ(lines->RecordCount(), 2);
  EXPECT_EQ(lines->FieldByName("ITEM")->AsInteger(), 1);
  items_->Next();
  EXPECT_TRUE(lines->IsEmpty());
  items_->Next();
  std::vector<int> qty;
  for (lines->First(); !lines->Eof(); lines->Next()) qty.push_back(lines->FieldByName("QTY")->AsInteger());
  EXPECT_EQ(qty, (std::vector<int>{30, 30, 30}));
  // A new detail record takes its master's key.
  lines->Append();
  lines->FieldByName("LINE")->SetAsInteger(50);
  lines->Post();
  EXPECT_EQ(lines->FieldByName("ITEM")->AsInteger(), 3);
  EXPECT_EQ(lines->RecordCount(), 4);
  // Unlinked, the whole table shows again.
  lines->SetMasterSource(nullptr);
  lines->CancelRange();
  EXPECT_EQ(lines->RecordCount(), 7);
}

// A table that lets the test hand the dataset a filter block of its own making.
class BlockFilteredTable : public TjzTable {
 public:
  using TjzTable::TjzTable;
  void AddFilterBlock(const std::vector<std::uint8_t>& block) { ActivateFilterItem(AddExprFilter(block)); }
};

// A local filter block the evaluator cannot take (a field the table does not have) is refused
// when it is set, as the server refuses it, rather than rejecting every record without a word.
TEST_F(DataSetEndToEnd, ALocalFilterTheEvaluatorCannotTakeIsRefusedWhenSet) {
  Owned<BlockFilteredTable> table(new BlockFilteredTable(nullptr));
  table->SetSessionName("SA");
  table->SetDatabaseName("DBA");
  table->SetTableName("Items");
  table->Open();
  const auto lookup = [](std::string_view name) -> std::optional<TFilterFieldInfo> {
    return TFilterFieldInfo{name == "ID" ? 1 : 0, ftInteger, std::string(name)};
  };
  const std::vector<std::uint8_t> ghost = ParseFilterExpression("GHOST > 3", {}, lookup);
  try {
    table->AddFilterBlock(ghost);
    ADD_FAILURE() << "an unsound block was taken";
  } catch (const EjzDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), 10050);
  }
  EXPECT_EQ(table->RecordCount(), 10);
  // The same filter over a field the table has is taken.
  table->AddFilterBlock(ParseFilterExpression("ID > 3", {}, lookup));
  EXPECT_EQ(table->RecordCount(), 7);
}

// The index asked for is what IndexName reads: none reads as none, open or after a switch.
TEST_F(DataSetEndToEnd, IndexNameReadsTheIndexAskedFor) {
  items_->SetIndexName("Kav");
  EXPECT_EQ(items_->IndexName(), "KAV");
  items_->SetIndexName("");
  EXPECT_EQ(items_->IndexName(), "");
  EXPECT_EQ(Ids(items_), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));  // in the order stored
  TjzTable* plain = station_->Table("Items");
  plain->Open();
  EXPECT_EQ(plain->IndexName(), "");
  plain->Close();
  plain->SetIndexName("GRP");
  plain->Open();
  EXPECT_EQ(plain->IndexName(), "GRP");
}

// The index definitions are read on demand, a closed table's through a cursor of its own, and
// a new table name makes them out of date.
TEST_F(DataSetEndToEnd, IndexDefinitionsOfAClosedTableAndAfterANewTableName) {
  TjzDataDictionary dict(4096);
  dict.AddField("CODE", "", 48, 5, 0, false, nullptr);
  dict.AddField("QTY", "", 5, 0, 0, false, nullptr);
  const std::int32_t code[] = {0}, qty[] = {1, 0};
  dict.AddIndex("CODE", "", 0, code, {}, false, true, false);
  dict.AddIndex("BYQTY", "", 0, qty, {}, true, false, false);
  ASSERT_EQ(station_->database().CreateTable(true, "Stock", &dict), 0);
  const auto definitions = [](TjzTable* table) {
    std::vector<std::string> out;
    table->IndexDefs().Update();
    for (int i = 0; i < table->IndexDefs().Count(); ++i) {
      const TIndexDef* def = table->IndexDefs().Items(i);
      out.push_back(def->Name() + ":" + def->Fields());
    }
    return out;
  };
  TjzTable* table = station_->Table("Items");
  EXPECT_EQ(definitions(table),
            (std::vector<std::string>{"Sequential Access Index:", "ID:ID", "KAV:KAV", "GRP:GROUPNO;ID"}));
  EXPECT_FALSE(table->Active());
  table->SetTableName("Stock");
  EXPECT_FALSE(table->IndexDefs().Updated());
  EXPECT_EQ(definitions(table),
            (std::vector<std::string>{"Sequential Access Index:", "CODE:CODE", "BYQTY:QTY;CODE"}));
  EXPECT_FALSE(table->Active());
  // Open, the definitions come from the table's own cursor.
  table->SetTableName("Items");
  table->Open();
  EXPECT_EQ(definitions(table).size(), 4u);
}

// A database opened read only or exclusively opens every table of its so; the table's own setter
// cannot clear it while the database keeps it.
TEST_F(DataSetEndToEnd, ExclusiveAndReadOnlyFollowTheDatabase) {
  TjzDatabase& database = station_->database();
  TjzTable* table = station_->Table("Items");
  database.Close();
  database.SetReadOnly(true);
  database.SetExclusive(true);
  table->SetReadOnly(false);
  table->SetExclusive(false);
  EXPECT_TRUE(table->ReadOnly());
  EXPECT_TRUE(table->Exclusive());
  database.SetReadOnly(false);
  database.SetExclusive(false);
  table->SetReadOnly(false);
  table->SetExclusive(false);
  EXPECT_FALSE(table->ReadOnly());
  EXPECT_FALSE(table->Exclusive());
  table->SetReadOnly(true);
  EXPECT_TRUE(table->ReadOnly());
}

// A master source that leads back to the table is refused with its name in the message.
TEST_F(DataSetEndToEnd, ACircularMasterSourceIsRefusedByName) {
  Owned<TDataSource> own(new TDataSource(nullptr));
  own->SetName("Vlastni");
  own->SetDataSet(items_);
  try {
    items_->SetMasterSource(own.get());
    ADD_FAILURE() << "a circular link was taken";
  } catch (const EjzDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), 54576);
    EXPECT_NE(e.Message().find("Circular data link with data source [Vlastni]"), std::string::npos)
        << e.Message();
  }
  EXPECT_EQ(items_->MasterSource(), nullptr);
}

// While a record is edited the values it had stay readable; outside an edit there are none.
TEST_F(DataSetEndToEnd, OldValuesWhileARecordIsEdited) {
  items_->SetIndexName("ID");
  ASSERT_TRUE(items_->FindKey({Variant(4)}));
  TField* name = items_->FieldByName("NAME");
  EXPECT_TRUE(VarIsNull(name->OldValue()));
  items_->Edit();
  name->SetAsString("Leipa vaalea");
  EXPECT_EQ(name->OldValue().AsString(), "Leipa ruis");
  EXPECT_EQ(name->AsString(), "Leipa vaalea");
  items_->Post();
  EXPECT_TRUE(VarIsNull(name->OldValue()));
  items_->Edit();
  EXPECT_EQ(name->OldValue().AsString(), "Leipa vaalea");
  items_->Cancel();
  EXPECT_TRUE(VarIsNull(name->OldValue()));
}

// Lookup reads the record it finds without moving the table: no scroll events, the active record
// kept, and the next move goes on from it; by an index and by a filter alike.
TEST_F(DataSetEndToEnd, LookupLeavesTheTableWhereItIs) {
  items_->SetIndexName("ID");
  ASSERT_TRUE(items_->FindKey({Variant(3)}));
  int scrolls = 0;
  items_->BeforeScroll = [&](TDataSet*) { ++scrolls; };
  items_->AfterScroll = [&](TDataSet*) { ++scrolls; };
  struct Case {
    const char* fields;
    Variant key;
    const char* result;  // nullptr: not found
  } cases[] = {
      {"ID", Variant(8), "Suola"},         // the current index
      {"KAV", Variant("Ban"), "Banaani"},  // another field, by a filter
      {"NAME", Variant("Omena"), "Omena"},
      {"KAV", Variant("Nope"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    const Variant found = items_->Lookup(c.fields, c.key, "NAME");
    if (c.result == nullptr) {
      EXPECT_TRUE(VarIsNull(found));
    } else {
      EXPECT_EQ(found.AsString(), c.result);
    }
    EXPECT_EQ(scrolls, 0);
    EXPECT_EQ(CurrentId(), 3);
  }
  items_->Next();
  EXPECT_EQ(CurrentId(), 4);
  items_->BeforeScroll = nullptr;
  items_->AfterScroll = nullptr;
}

TEST_F(DataSetEndToEnd, ARecordLockedByOneClientIsRefusedToAnotherUntilCancelled) {
  Workstation other(*server_, "B");
  TjzTable* theirs = other.Table("Items");
  theirs->SetIndexName("ID");
  theirs->Open();
  items_->SetIndexName("ID");
  ASSERT_TRUE(items_->FindKey({Variant(2)}));
  ASSERT_TRUE(theirs->FindKey({Variant(2)}));
  items_->Edit();
  EXPECT_THROW(theirs->Edit(), EjzDatabaseError);
  EXPECT_EQ(theirs->State(), dsBrowse);
  // Another record is free meanwhile.
  theirs->Next();
  theirs->Edit();
  theirs->Cancel();
  theirs->Prior();
  items_->Cancel();
  theirs->Edit();
  theirs->FieldByName("PRICE")->SetAsFloat(5.0);
  theirs->Post();
  items_->Refresh();
  EXPECT_DOUBLE_EQ(items_->FieldByName("PRICE")->AsFloat(), 5.0);
  // After a post the record is free again too.
  items_->Edit();
  items_->Cancel();
}

// Keys and ranges typed into the index's fields in the set-key state.
TEST_F(DataSetEndToEnd, KeysAndRangesAreEditedInTheSetKeyState) {
  // The sequential index has no key fields.
  EXPECT_THROW(items_->SetKey(), EjzDatabaseError);
  items_->SetIndexName("GRP");  // GROUPNO, ID
  items_->SetKey();
  EXPECT_EQ(items_->State(), dsSetKey);
  items_->FieldByName("GROUPNO")->SetAsInteger(3);
  try {
    items_->FieldByName("NAME")->SetAsString("no key field");
    ADD_FAILURE() << "no error";
  } catch (const EjzDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), 54564);
  }
  items_->SetKeyFieldCount(1);
  items_->Post();
  EXPECT_EQ(items_->State(), dsBrowse);
  // The key is not a record: the record shown is still the current one.
  EXPECT_EQ(CurrentId(), 1);
  items_->Last();
  ASSERT_TRUE(items_->GotoKey());
  EXPECT_EQ(CurrentId(), 3);
  // A cancelled edit gives the key back as it was.
  items_->EditKey();
  EXPECT_EQ(items_->FieldByName("GROUPNO")->AsInteger(), 3);
  items_->FieldByName("GROUPNO")->SetAsInteger(9);
  items_->Cancel();
  items_->Last();
  ASSERT_TRUE(items_->GotoKey());
  EXPECT_EQ(CurrentId(), 3);
  // No such key: the table stays.
  items_->EditKey();
  items_->FieldByName("GROUPNO")->SetAsInteger(9);
  items_->Next();  // ends the key edit, keeping the key
  EXPECT_EQ(items_->KeyFieldCount(), 1);
  EXPECT_FALSE(items_->GotoKey());
  EXPECT_EQ(CurrentId(), 3);
  // The whole key: field count 0.
  items_->SetKey();
  items_->FieldByName("GROUPNO")->SetAsInteger(2);
  items_->FieldByName("ID")->SetAsInteger(7);
  items_->Post();
  EXPECT_EQ(items_->KeyFieldCount(), 0);
  ASSERT_TRUE(items_->GotoKey());
  EXPECT_EQ(CurrentId(), 7);

  // Groups 2 to 3, then with the start left out.
  items_->SetRangeStart();
  items_->FieldByName("GROUPNO")->SetAsInteger(2);
  items_->SetKeyFieldCount(1);
  items_->SetRangeEnd();
  items_->FieldByName("GROUPNO")->SetAsInteger(3);
  items_->SetKeyFieldCount(1);
  items_->ApplyRange();
  EXPECT_EQ(CurrentId(), 1);
  EXPECT_EQ(Ids(items_), (std::vector<int>{1, 4, 7, 10, 3, 5, 9}));
  items_->EditRangeStart();
  EXPECT_EQ(items_->FieldByName("GROUPNO")->AsInteger(), 2);
  items_->SetKeyExclusive(true);
  items_->ApplyRange();
  EXPECT_EQ(Ids(items_), (std::vector<int>{3, 5, 9}));
  // Cancelling the range keeps the record and the prepared range, which applies again.
  items_->First();
  items_->Next();
  items_->CancelRange();
  EXPECT_EQ(CurrentId(), 5);
  EXPECT_EQ(items_->RecordCount(), 10);
  items_->EditRangeEnd();
  EXPECT_EQ(items_->FieldByName("GROUPNO")->AsInteger(), 3);
  items_->Cancel();
  items_->ApplyRange();
  EXPECT_EQ(Ids(items_), (std::vector<int>{3, 5, 9}));
  // An empty range end: from the start's key to the table's end.
  items_->SetRangeEnd();
  items_->Post();
  items_->ApplyRange();
  EXPECT_EQ(Ids(items_), (std::vector<int>{3, 5, 9, 8}));
}

// A key holds the index's fields only; a calculated field has no room in it.
TEST_F(DataSetEndToEnd, AKeyRefusesACalculatedField) {
  TjzTable* table = station_->Table("Items");
  for (const char* name : {"ID", "GROUPNO"}) {
    auto* field = new TIntegerField(table);
    field->SetFieldName(name);
    field->SetDataSet(table);
  }
  auto* doubled = new TFloatField(table);
  doubled->SetFieldName("DOUBLED");
  doubled->SetFieldKind(fkCalculated);
  doubled->SetDataSet(table);
  table->SetIndexName("GRP");
  table->Open();
  table->SetKey();
  try {
    doubled->SetAsFloat(2);
    ADD_FAILURE() << "no error";
  } catch (const EjzDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), 54564);
  }
  table->FieldByName("GROUPNO")->SetAsInteger(4);
  table->SetKeyFieldCount(1);
  ASSERT_TRUE(table->GotoKey());
  EXPECT_EQ(table->FieldByName("ID")->AsInteger(), 8);
}

TEST_F(DataSetEndToEnd, NamesWithDirectoryAndExtensionOpenTheBareTable) {
  TjzTable* table = station_->Table("C:\\data\\Items.JZ2");
  EXPECT_EQ(table->TableName(), "Items");
  table->SetReadOnly(true);
  table->Open();
  EXPECT_EQ(table->RecordCount(), 10);
  EXPECT_FALSE(table->CanModify());
  EXPECT_THROW(table->SetReadOnly(false), EjzDatabaseError);
  // Without persistent fields the server's fields are shown, typed by the dictionary.
  EXPECT_EQ(table->FieldCount(), 7);
  EXPECT_EQ(table->FieldByName("PRICE")->DataType(), ftFloat);
  EXPECT_EQ(table->FieldByName("KAV")->Size(), 10);
  table->Close();
  EXPECT_EQ(table->CursorID(), 0);
  EXPECT_FALSE(table->TableProxy()->Active());
}

// The client's engine with faults put in on demand: server-filter time-outs before a fetch, a
// refused lock release, a filter that the server refuses, tables it will not open for writing.
// Everything else reaches the server.
class FaultyEngine : public TJZRemoteServerEngine {
 public:
  FaultyEngine() : TJZRemoteServerEngine(nullptr) {}
  int timeouts_left = 0;
  std::int32_t fail_fetch = 0;  // the code of the next key search or fetch, once
  int fetch_timeouts_seen = 0;
  std::int32_t refuse_release = 0;
  int read_only_refusals = 0;       // this many of the next table opens say the table is read-only
  std::vector<std::string> opened;  // each table open asked for: its index and mode
  int closes = 0;
  int range_resets = 0;
  int ranges_set = 0;
  int filter_restores = 0;
  int key_searches = 0;
  std::vector<TjzHandle> clones;                               // the cursors CloneServerCursor made
  std::vector<TjzHandle> closed;                               // every cursor closed
  std::vector<std::pair<TjzHandle, TjzHandle>> set_to_cursor;  // destination, source

  std::int32_t FetchNextRecord(TjzHandle cursor, std::uint8_t lock_type, void* buffer) override {
    if (fail_fetch != 0) return std::exchange(fail_fetch, 0);
    if (timeouts_left > 0) {
      --timeouts_left;
      ++fetch_timeouts_seen;
      return 15444;
    }
    return TJZRemoteServerEngine::FetchNextRecord(cursor, lock_type, buffer);
  }
  std::int32_t FetchRecordForKey(TjzHandle cursor, bool direct_key, std::int32_t field_count,
                                 std::int32_t partial_length, const void* key, void* buffer,
                                 bool first_call) override {
    if (fail_fetch != 0) return std::exchange(fail_fetch, 0);
    ++key_searches;
    return TJZRemoteServerEngine::FetchRecordForKey(cursor, direct_key, field_count, partial_length, key,
                                                    buffer, first_call);
  }
  std::int32_t OpenTableCursor(TjzHandle database, std::string_view table, std::uint8_t unused,
                               std::string_view index_name, std::int32_t index_id, std::uint8_t open_mode,
                               std::uint8_t share_mode, std::int32_t timeout, TjzHandle& cursor,
                               TStream* stream) override {
    opened.push_back(std::string(index_name) + (open_mode != 0 ? " write" : " read"));
    if (read_only_refusals > 0) {
      --read_only_refusals;
      return kErrorTableReadOnly;
    }
    return TJZRemoteServerEngine::OpenTableCursor(database, table, unused, index_name, index_id, open_mode,
                                                  share_mode, timeout, cursor, stream);
  }
  std::int32_t ReleaseRecordLock(TjzHandle cursor, bool all_locks) override {
    if (refuse_release != 0) return std::exchange(refuse_release, 0);
    return TJZRemoteServerEngine::ReleaseRecordLock(cursor, all_locks);
  }
  std::int32_t CloseServerCursor(TjzHandle cursor) override {
    ++closes;
    closed.push_back(cursor);
    return TJZRemoteServerEngine::CloseServerCursor(cursor);
  }
  std::int32_t CloneServerCursor(TjzHandle cursor, std::uint8_t open_mode, TjzHandle& new_cursor) override {
    const std::int32_t code = TJZRemoteServerEngine::CloneServerCursor(cursor, open_mode, new_cursor);
    if (code == 0) clones.push_back(new_cursor);
    return code;
  }
  std::int32_t SetToCursor(TjzHandle destination, TjzHandle source) override {
    set_to_cursor.emplace_back(destination, source);
    return TJZRemoteServerEngine::SetToCursor(destination, source);
  }
  std::int32_t ResetCursorRange(TjzHandle cursor) override {
    ++range_resets;
    return TJZRemoteServerEngine::ResetCursorRange(cursor);
  }
  std::int32_t SetCursorRange(TjzHandle cursor, bool direct_key, std::int32_t start_fields,
                              std::int32_t start_partial, const void* start_key, bool start_inclusive,
                              std::int32_t end_fields, std::int32_t end_partial, const void* end_key,
                              bool end_inclusive) override {
    ++ranges_set;
    return TJZRemoteServerEngine::SetCursorRange(cursor, direct_key, start_fields, start_partial, start_key,
                                                 start_inclusive, end_fields, end_partial, end_key,
                                                 end_inclusive);
  }
  std::int32_t RestoreCursorFilter(TjzHandle cursor) override {
    ++filter_restores;
    return TJZRemoteServerEngine::RestoreCursorFilter(cursor);
  }
  std::vector<std::string> inserts;  // SetToEnd and InsertCursorRecord, in order
  std::int32_t SetToEnd(TjzHandle cursor) override {
    inserts.push_back("SetToEnd");
    return TJZRemoteServerEngine::SetToEnd(cursor);
  }
  std::int32_t InsertCursorRecord(TjzHandle cursor, std::uint8_t lock_type, const void* buffer) override {
    inserts.push_back("Insert");
    return TJZRemoteServerEngine::InsertCursorRecord(cursor, lock_type, buffer);
  }
};

// A table that lets the test add a record through the dataset's hook, as the class library may.
class AddingTable : public TjzTable {
 public:
  using TjzTable::TjzTable;
  void AddRecord(bool append) { InternalAddRecord(ActiveBuffer(), append); }
};

class FaultyDataSetEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    server_ = StartServer(61);
    transport_.reset(new TjzLegacyTransport(nullptr));
    transport_->SetProtocol(ptTCPIP);
    transport_->SetServerName("Jazmer@" + server_->Address());
    engine_.reset(new FaultyEngine());
    engine_->SetTransport(transport_.get());
    client_.reset(new TjzCommsEngine(nullptr));
    client_->SetCommsEngineName("CF");
    client_->SetServerEngine(engine_.get());
    session_.reset(new TjzSession(nullptr));
    session_->SetSessionName("SF");
    session_->SetClientName("CF");
    session_->Open();
    database_.reset(new TjzDatabase(nullptr));
    database_->SetDatabaseName("DBF");
    database_->SetSessionName("SF");
    database_->SetAliasName("TARVO");
    database_->Open();
    CreateItems(*database_);
    table_.reset(new TjzTable(nullptr));
    table_->SetSessionName("SF");
    table_->SetDatabaseName("DBF");
    table_->SetTableName("Items");
    table_->Open();
    FillItems(table_.get());
    table_->First();
  }
  void TearDown() override {
    table_.reset();
    database_.reset();
    session_.reset();
    client_.reset();
    engine_->SetTransport(nullptr);
    engine_.reset();
    transport_.reset();
    server_.reset();
  }

  std::unique_ptr<ServerProcess> server_;
  Owned<TjzLegacyTransport> transport_;
  Owned<FaultyEngine> engine_;
  Owned<TjzCommsEngine> client_;
  Owned<TjzSession> session_;
  Owned<TjzDatabase> database_;
  Owned<TjzTable> table_;
};

TEST_F(FaultyDataSetEndToEnd, AServerFilterTimeOutIsRetriedUntilTheHandlerCancels) {
  // Without a handler the fetch is asked again until the server answers.
  engine_->timeouts_left = 5;
  table_->Next();
  EXPECT_EQ(engine_->fetch_timeouts_seen, 5);
  EXPECT_EQ(table_->FieldByName("ID")->AsInteger(), 2);
  // The handler is asked at each time-out; its Cancel ends the move with the server's code.
  int asked = 0;
  table_->OnServerFilterTimeout = [&](TjzDataSet*, bool& cancel) { cancel = ++asked == 3; };
  engine_->timeouts_left = 10;
  try {
    table_->Next();
    ADD_FAILURE() << "no error";
  } catch (const EjzDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), 15444);
  }
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(table_->FieldByName("ID")->AsInteger(), 2);
}

// Locate raises the four time-out codes, through an index and through a filter alike; any other
// failure of the search is "not found".
TEST_F(FaultyDataSetEndToEnd, LocateRaisesTimeOutsOnBothPaths) {
  table_->OnServerFilterTimeout = [](TjzDataSet*, bool& cancel) { cancel = true; };
  struct Case {
    std::int32_t code;
    bool raises;
  } cases[] = {{15444, true}, {15445, true}, {15457, true}, {15461, true}, {8710, false}, {10030, false}};
  for (const char* index : {"KAV", "ID"}) {  // the search on KAV's index, or by a filter
    table_->SetIndexName(index);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(index) + " " + std::to_string(c.code));
      table_->First();
      const int before = table_->FieldByName("ID")->AsInteger();
      engine_->fail_fetch = c.code;
      std::int32_t raised = 0;
      bool found = true;
      try {
        found = table_->Locate("KAV", Variant("Suo"), {});
      } catch (const EjzDatabaseError& e) {
        raised = e.ErrorCode();
      }
      EXPECT_EQ(raised, c.raises ? c.code : 0);
      if (!c.raises) {
        EXPECT_FALSE(found);
      }
      EXPECT_EQ(table_->FieldByName("ID")->AsInteger(), before);
      engine_->fail_fetch = 0;
      EXPECT_TRUE(table_->Locate("KAV", Variant("Suo"), {}));
    }
  }
}

// A record added by appending goes to the end of the cursor first; one inserted does not.
TEST_F(FaultyDataSetEndToEnd, AnAppendedRecordIsAddedAtTheEnd) {
  Owned<AddingTable> adding(new AddingTable(nullptr));
  adding->SetSessionName("SF");
  adding->SetDatabaseName("DBF");
  adding->SetTableName("Items");
  adding->Open();
  for (bool append : {true, false}) {
    SCOPED_TRACE(append ? "append" : "insert");
    const int id = append ? 21 : 22;
    adding->Append();
    adding->FieldByName("ID")->SetAsInteger(id);
    engine_->inserts.clear();
    adding->AddRecord(append);
    EXPECT_EQ(engine_->inserts,
              append ? (std::vector<std::string>{"SetToEnd", "Insert"}) : std::vector<std::string>{"Insert"});
    adding->Cancel();
  }
  adding->Close();
  adding->SetIndexName("ID");
  adding->Open();
  EXPECT_TRUE(adding->FindKey({Variant(21)}));
  EXPECT_TRUE(adding->FindKey({Variant(22)}));
  EXPECT_EQ(adding->RecordCount(), 12);
}

TEST_F(FaultyDataSetEndToEnd, CloseSendsTheCursorCloseEvenWhenTheLockReleaseFails) {
  engine_->refuse_release = 10241;
  const int closes = engine_->closes;
  EXPECT_THROW(table_->Close(), EjzDatabaseError);
  EXPECT_EQ(engine_->closes, closes + 1);
  EXPECT_FALSE(table_->Active());
  EXPECT_EQ(table_->CursorID(), 0);
  EXPECT_FALSE(table_->TableProxy()->Active());
  // It opens again as before.
  table_->Open();
  EXPECT_EQ(table_->RecordCount(), 10);
}

// A table the server will not open for writing opens read-only on the index asked for, and reads;
// a refusal while it asks for no writing raises.
TEST_F(FaultyDataSetEndToEnd, ATableRefusedForWritingOpensReadOnly) {
  const struct {
    const char* name;
    bool read_only;
    int refusals;
    std::vector<std::string> opened;  // empty: the open raises 54572
  } cases[] = {
      {"writable, refused once", false, 1, {"KAV write", "KAV read"}},
      {"writable, refused twice", false, 2, {}},
      {"read-only, refused", true, 1, {}},
      {"read-only", true, 0, {"KAV read"}},
  };
  table_->Close();
  table_->SetIndexName("KAV");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    table_->SetReadOnly(c.read_only);
    engine_->read_only_refusals = c.refusals;
    engine_->opened.clear();
    std::int32_t code = 0;
    try {
      table_->Open();
    } catch (const EjzDatabaseError& e) {
      code = e.ErrorCode();
    }
    if (c.opened.empty()) {
      EXPECT_EQ(code, 54572);
      EXPECT_FALSE(table_->Active());
      continue;
    }
    ASSERT_EQ(code, 0);
    EXPECT_EQ(engine_->opened, c.opened);
    EXPECT_TRUE(table_->ReadOnly());
    EXPECT_EQ(table_->IndexName(), "KAV");
    EXPECT_EQ(table_->RecordCount(), 10);
    table_->First();
    EXPECT_EQ(table_->FieldByName("KAV")->AsString(), "Ban");
    table_->Close();
  }
}

TEST_F(FaultyDataSetEndToEnd, AFailedSearchGivesBackTheFilterAndTheRangeItPutInForce) {
  bool raise = false;
  table_->SetOnFilterRecord(
      [&](TDataSet*, bool& accept) {
        if (raise) throw EDatabaseError("refused by the handler");
        accept = true;
      },
      1);
  table_->SetFiltered(true);
  const int items = table_->FilterItemCount();
  // Locate through a local temporary filter: the item goes again.
  table_->SetFilterEval(jzeLocal);
  raise = true;
  EXPECT_THROW(table_->Locate("NAME", Variant("Maito"), {}), EDatabaseError);
  raise = false;
  EXPECT_EQ(table_->FilterItemCount(), items);
  // Through the server's temporary filter: the table's filter comes back.
  table_->SetFilterEval(jzeServer);
  const int restores = engine_->filter_restores;
  raise = true;
  EXPECT_THROW(table_->Locate("NAME", Variant("Maito"), {}), EDatabaseError);
  raise = false;
  EXPECT_EQ(engine_->filter_restores, restores + 1);
  // A key search under the local filters: its range is reset and the table's put back.
  table_->SetIndexName("GRP");
  table_->SetRange({Variant(2)}, {Variant(3)});
  const int resets = engine_->range_resets;
  raise = true;
  EXPECT_THROW(table_->FindKey({Variant(3)}), EDatabaseError);
  raise = false;
  EXPECT_EQ(engine_->range_resets, resets + 1);
  EXPECT_EQ(table_->RecordCount(), 7);
  table_->CancelRange();
  EXPECT_EQ(table_->RecordCount(), 10);
}

// The server hears of a range only when it changes.
TEST_F(FaultyDataSetEndToEnd, ARangeIsSentOnlyWhenItChanges) {
  table_->SetIndexName("GRP");
  const int sets = engine_->ranges_set, resets = engine_->range_resets;
  table_->SetRange({Variant(2)}, {Variant(3)});
  table_->ApplyRange();
  table_->SetRange({Variant(2)}, {Variant(3)});
  table_->EditRangeEnd();
  table_->Post();
  table_->ApplyRange();
  EXPECT_EQ(engine_->ranges_set, sets + 1);
  EXPECT_EQ(table_->RecordCount(), 7);
  table_->SetRange({Variant(3)}, {Variant(3)});
  EXPECT_EQ(engine_->ranges_set, sets + 2);
  EXPECT_EQ(table_->RecordCount(), 3);
  table_->CancelRange();
  table_->CancelRange();
  EXPECT_EQ(engine_->range_resets, resets + 1);
  EXPECT_EQ(table_->RecordCount(), 10);
}

// A table of names with an index on the name beside the current one (ID): ID 1 "xb", 2 "xa",
// 3 "ya", 4 "xc". N tells case from case; NI does not.
class HelperCursorEndToEnd : public FaultyDataSetEndToEnd {
 protected:
  void SetUp() override {
    FaultyDataSetEndToEnd::SetUp();
    TjzDataDictionary dict(4096);
    dict.AddField("ID", "", 5, 0, 0, false, nullptr);
    dict.AddField("N", "", 48, 10, 0, false, nullptr);
    const std::int32_t id[] = {0}, name[] = {1};
    dict.AddIndex("ID", "", 0, id, {}, false, true, false);
    dict.AddIndex("N", "", 0, name, {}, true, true, false);
    dict.AddIndex("NI", "", 0, name, {}, true, true, true);
    ASSERT_EQ(database_->CreateTable(true, "Names", &dict), 0);
    names_.reset(new TjzTable(nullptr));
    names_->SetSessionName("SF");
    names_->SetDatabaseName("DBF");
    names_->SetTableName("Names");
    names_->SetIndexName("ID");
    names_->Open();
    const std::pair<int, const char*> rows[] = {{1, "xb"}, {2, "xa"}, {3, "ya"}, {4, "xc"}};
    for (const auto& [id_value, text] : rows) {
      names_->Append();
      names_->FieldByName("ID")->SetAsInteger(id_value);
      names_->FieldByName("N")->SetAsString(text);
      names_->Post();
    }
    names_->First();
  }
  void TearDown() override {
    names_.reset();
    FaultyDataSetEndToEnd::TearDown();
  }
  int Id() { return names_->FieldByName("ID")->AsInteger(); }
  bool Closed(TjzHandle cursor) {
    return std::find(engine_->closed.begin(), engine_->closed.end(), cursor) != engine_->closed.end();
  }

  Owned<TjzTable> names_;
};

// Locate on the name while the ID index is current searches a clone of the table's cursor on the
// name's index: one key search finds the first of the name index's order, and the table's cursor
// is put on it, where the ID index goes on. A second search on the same fields takes the same
// helper; another case option takes the index of that option.
TEST_F(HelperCursorEndToEnd, LocateFindsTheFirstOfTheOtherIndexThroughItsHelperCursor) {
  const TLocateOptions partial{loPartialKey};
  const int searches = engine_->key_searches;
  ASSERT_TRUE(names_->Locate("N", Variant("x"), partial));
  EXPECT_EQ(Id(), 2);
  EXPECT_EQ(engine_->key_searches, searches + 1);
  ASSERT_EQ(engine_->clones.size(), 1u);
  const TjzHandle helper = engine_->clones[0];
  EXPECT_EQ(names_->HelperCursor(), helper);
  EXPECT_EQ(engine_->set_to_cursor,
            (std::vector<std::pair<TjzHandle, TjzHandle>>{{names_->CursorID(), helper}}));
  names_->Next();
  EXPECT_EQ(Id(), 3);
  names_->Next();
  EXPECT_EQ(Id(), 4);

  ASSERT_TRUE(names_->Locate("N", Variant("y"), partial));
  EXPECT_EQ(Id(), 3);
  EXPECT_FALSE(names_->Locate("N", Variant("z"), partial));
  EXPECT_EQ(Id(), 3);
  EXPECT_EQ(engine_->clones.size(), 1u);
  EXPECT_EQ(engine_->set_to_cursor.size(), 2u);
  EXPECT_FALSE(Closed(helper));
  // Lookup reads the record through the helper and leaves the table's cursor alone.
  EXPECT_EQ(names_->Lookup("N", Variant("xc"), "ID").AsInteger(), 4);
  EXPECT_EQ(engine_->set_to_cursor.size(), 2u);
  EXPECT_EQ(Id(), 3);
  names_->Next();
  EXPECT_EQ(Id(), 4);

  // Case-insensitive: the helper of N goes, one on NI comes.
  ASSERT_TRUE(names_->Locate("N", Variant("XB"), TLocateOptions{loCaseInsensitive}));
  EXPECT_EQ(Id(), 1);
  EXPECT_TRUE(Closed(helper));
  ASSERT_EQ(engine_->clones.size(), 2u);
  EXPECT_EQ(names_->HelperCursor(), engine_->clones[1]);
  // The table's close closes its helper too.
  names_->Close();
  EXPECT_TRUE(Closed(engine_->clones[1]));
  EXPECT_EQ(names_->HelperCursor(), 0);
}

// The helper is cloned without the range and with the filters of its moment: a range in force
// makes Locate search by filter inside the range, and applying or cancelling a range or changing
// the filters closes the helper, so that the next search clones one with the filters in force.
TEST_F(HelperCursorEndToEnd, ARangeOrAFilterChangeClosesTheHelper) {
  const TLocateOptions partial{loPartialKey};
  ASSERT_TRUE(names_->Locate("N", Variant("x"), partial));
  const TjzHandle first = names_->HelperCursor();
  ASSERT_NE(first, 0);
  names_->SetRange({Variant(3)}, {Variant(4)});
  EXPECT_TRUE(Closed(first));
  EXPECT_EQ(names_->HelperCursor(), 0);
  ASSERT_TRUE(names_->Locate("N", Variant("x"), partial));
  EXPECT_EQ(Id(), 4);
  EXPECT_EQ(names_->HelperCursor(), 0);
  EXPECT_EQ(engine_->clones.size(), 1u);
  names_->CancelRange();
  ASSERT_TRUE(names_->Locate("N", Variant("x"), partial));
  EXPECT_EQ(Id(), 2);
  ASSERT_EQ(engine_->clones.size(), 2u);

  for (TjzFilterEvaluationType eval : {jzeServer, jzeLocal}) {
    SCOPED_TRACE(eval == jzeServer ? "server filter" : "local filter");
    const TjzHandle before = names_->HelperCursor();
    ASSERT_NE(before, 0);
    names_->SetFilterParams("ID <> 2", true, {}, eval);
    EXPECT_TRUE(Closed(before));
    EXPECT_EQ(names_->HelperCursor(), 0);
    // Record 2 is filtered out: the first "x" of the name's order that the filter takes is 1.
    ASSERT_TRUE(names_->Locate("N", Variant("x"), partial));
    EXPECT_EQ(Id(), 1);
    names_->Next();
    EXPECT_EQ(Id(), 3);
    const TjzHandle filtered = names_->HelperCursor();
    ASSERT_NE(filtered, 0);
    // The same search on the name's index made current: its own cursor, the same record.
    names_->SetIndexName("N");
    ASSERT_TRUE(names_->Locate("N", Variant("x"), partial));
    EXPECT_EQ(Id(), 1);
    EXPECT_EQ(names_->HelperCursor(), filtered);
    names_->SetIndexName("ID");
    names_->SetFiltered(false);
    EXPECT_TRUE(Closed(filtered));
    ASSERT_TRUE(names_->Locate("N", Variant("x"), partial));
    EXPECT_EQ(Id(), 2);
  }
}

}  // namespace
