// The schema procedures of the main window against jazmer-server on the sample: the tables the
// migrations create, the rule for a table that exists already, and adding columns by a server
// restructure that the window follows.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "classlib/forms/headless.h"
#include "classlib/sysutils.h"
#include "tests/migrations/catalogue_golden.h"
#include "tests/migrations/migration_fixture.h"
#include "tests/support/owned.h"
#include "updater/HlavniUnit.h"

namespace {

using migtest::Inspector;
using migtest::TarvoServer;

THeadlessBackend& Ui() {
  return static_cast<THeadlessBackend&>(Application->Backend());
}

// A window for its gauge, and a table component on the inspector's database.
class SchemaTest : public testing::Test {
 protected:
  void Start(const std::vector<std::string>& faults = {}, const tarvo::SampleOptions& options = {}) {
    server_ = std::make_unique<TarvoServer>(1, faults, options);
    inspector_ = std::make_unique<Inspector>(server_->ServerName(), "0001");
    form_ = new TForm1(Application);
    form_->Show();  // the backend records what a shown gauge shows
    table_.reset(new TjzTable(nullptr));
    table_->SetSessionName(inspector_->database().SessionName());
    table_->SetDatabaseName(inspector_->database().DatabaseName());
    probe_.reset(new TjzTable(nullptr));
    probe_->SetSessionName(inspector_->database().SessionName());
    probe_->SetDatabaseName(inspector_->database().DatabaseName());
  }
  void TearDown() override {
    probe_.reset();
    table_.reset();
    if (form_ != nullptr) form_->Free();
    inspector_.reset();
    server_.reset();
  }
  // Creates the table, its log lines kept in log_.
  void Create(const TForm1::TSchemaTable& table) {
    TForm1::CreateSchemaTable(&inspector_->database(), probe_.get(), table,
                              [this](const std::string& line) { log_.push_back(line); });
  }
  // The text the creation raises; empty when it raises nothing.
  std::string CreateFails(const TForm1::TSchemaTable& table) {
    try {
      Create(table);
    } catch (const Exception& e) {
      return e.Message();
    }
    return "";
  }
  // The sample's KAL0000 (two rows), changed by `change`, built in place of the one there.
  void BuildKal(const std::function<void(tarvo::SampleTable&)>& change) {
    tarvo::SampleOptions options;
    options.migration_tables = true;
    for (tarvo::SampleTable& table : tarvo::SampleTables(options)) {
      if (table.name != "KAL0000") continue;
      change(table);
      tarvo::BuildSampleTable(inspector_->database(), table);
    }
  }
  // A table component of the inspector's database that holds the table open for itself.
  jztest::Owned<TjzTable> HoldExclusively(const std::string& name) {
    jztest::Owned<TjzTable> holder(new TjzTable(nullptr));
    holder->SetSessionName(inspector_->database().SessionName());
    holder->SetDatabaseName(inspector_->database().DatabaseName());
    holder->SetTableName(name);
    holder->SetExclusive(true);
    holder->Open();
    return holder;
  }
  TForm1::TAddColumns Add(const std::string& table, const TForm1::TSchemaColumns& columns) {
    table_->SetTableName(table);
    return form_->AddColumns(table_.get(), columns);
  }

  std::unique_ptr<TarvoServer> server_;
  std::unique_ptr<Inspector> inspector_;
  TForm1* form_ = nullptr;
  jztest::Owned<TjzTable> table_;
  jztest::Owned<TjzTable> probe_;
  std::vector<std::string> log_;
};

TEST_F(SchemaTest, EachCreatedTableHasTheCataloguesDictionary) {
  Start();
  for (const TForm1::TSchemaTable* table :
       {&TForm1::kTableDPR0001, &TForm1::kTableKAL0000, &TForm1::kTablePBL0001, &TForm1::kTablePBP0001}) {
    ASSERT_EQ(inspector_->Dictionary(table->name), nullptr) << table->name;
    Create(*table);
    std::unique_ptr<TjzDataDictionary> d = inspector_->Dictionary(table->name);
    ASSERT_NE(d, nullptr) << table->name;
    migtest::ExpectGoldenDictionary(*d, migtest::Golden(table->name));
    EXPECT_TRUE(inspector_->Rows(table->name).empty());
  }
  EXPECT_FALSE(probe_->Active());
}

TEST_F(SchemaTest, AnExistingTableIsReplacedWhenEmptyAndKeptWithItsRecords) {
  tarvo::SampleOptions options;
  options.migration_tables = true;  // DPR0001 and KAL0000 with rows
  Start({}, options);
  const auto dpr_rows = inspector_->Rows("DPR0001");
  const auto kal_fields = inspector_->FieldNames("KAL0000");
  ASSERT_FALSE(dpr_rows.empty());
  Create(TForm1::kTableDPR0001);
  Create(TForm1::kTableKAL0000);
  EXPECT_EQ(inspector_->Rows("DPR0001"), dpr_rows);
  EXPECT_EQ(inspector_->FieldNames("KAL0000"), kal_fields);
  EXPECT_TRUE(log_.empty());  // the catalogue's layout: nothing to tell

  // An empty table of the name, as an interrupted run leaves it, is made again from the catalogue.
  TjzDataDictionary other(4096);
  other.AddField("ODD_ONE", "", 46, 4, 0, false, nullptr);
  ASSERT_EQ(inspector_->database().CreateTable(true, "PBL0001", &other), 0);
  Create(TForm1::kTablePBL0001);
  std::unique_ptr<TjzDataDictionary> d = inspector_->Dictionary("PBL0001");
  ASSERT_NE(d, nullptr);
  migtest::ExpectGoldenDictionary(*d, migtest::Golden("PBL0001"));
  EXPECT_FALSE(probe_->Active());
}

TEST_F(SchemaTest, ARefusedCreationRaisesTheTablesOwnText) {
  Start({"refuse_create = pbl0001"});
  try {
    Create(TForm1::kTablePBL0001);
    FAIL() << "created";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Tabulka PBL nelze vytvořit");
  }
  EXPECT_EQ(inspector_->Dictionary("PBL0001"), nullptr);
  EXPECT_FALSE(probe_->Active());
  Create(TForm1::kTablePBP0001);  // other tables are not refused
  EXPECT_NE(inspector_->Dictionary("PBP0001"), nullptr);
}

TEST_F(SchemaTest, AddedColumnsFollowTheOldOnesWhoseRecordsStayAndTheGaugeEndsFull) {
  Start();
  const auto old_fields = inspector_->FieldNames("CIS0001");
  const auto old_rows = inspector_->Rows("CIS0001");
  ASSERT_FALSE(old_rows.empty());
  Ui().ClearBoxes();
  const int pumps = Ui().ProcessMessagesCount();
  EXPECT_EQ(Add("CIS0001", TForm1::kColumnsCis401), TForm1::TAddColumns::kAdded);
  EXPECT_GT(Ui().ProcessMessagesCount(), pumps);  // one pump a poll
  ASSERT_FALSE(Ui().ShownValues(*form_->Gauge1).empty());
  EXPECT_EQ(Ui().ShownValues(*form_->Gauge1).back(), 100);
  EXPECT_FALSE(table_->Active());

  std::unique_ptr<TjzDataDictionary> d = inspector_->Dictionary("CIS0001");
  ASSERT_NE(d, nullptr);
  migtest::ExpectAddedColumns(*d, static_cast<int>(old_fields.size()), migtest::kCis401);
  EXPECT_TRUE(TForm1::ColumnsPresent(&inspector_->database(), "CIS0001", TForm1::kColumnsCis401));
  EXPECT_EQ(inspector_->Rows("CIS0001", old_fields), old_rows);
  for (const auto& row : inspector_->Rows("CIS0001", {"CIS_USR", "CIS_PBL", "CIS_EXP"}))
    EXPECT_EQ(row, (std::vector<std::string>{"<null>", "<null>", "<null>"}));

  // Again: the open table shows CIS_USR, so the server is asked nothing and the table stays open.
  const int pumps_before = Ui().ProcessMessagesCount();
  EXPECT_EQ(Add("CIS0001", TForm1::kColumnsCis401), TForm1::TAddColumns::kPresent);
  EXPECT_EQ(Ui().ProcessMessagesCount(), pumps_before);
  EXPECT_TRUE(table_->Active());
  table_->Close();
  EXPECT_EQ(inspector_->Dictionary("CIS0001")->FieldCount(), d->FieldCount());
}

TEST_F(SchemaTest, AColumnTestedInTheDictionaryOnlyIsFoundThere) {
  Start();
  EXPECT_EQ(Add("CIS0001", TForm1::kColumnsCisKal), TForm1::TAddColumns::kAdded);
  EXPECT_EQ(Add("CIS0001", TForm1::kColumnsCisKal), TForm1::TAddColumns::kPresent);
  EXPECT_FALSE(table_->Active());
  std::unique_ptr<TjzDataDictionary> d = inspector_->Dictionary("CIS0001");
  EXPECT_EQ(d->FindField("CIS_KAL"), d->FieldCount() - 1);
}

TEST_F(SchemaTest, APartOfTheColumnsAlreadyThereIsCompletedWithTheOthers) {
  Start();
  const auto old_fields = inspector_->FieldNames("CIS0001");
  const auto old_rows = inspector_->Rows("CIS0001");
  // CIS_DRH alone, as a run that stopped part-way may leave it.
  const TForm1::TSchemaColumns drh_only = {{{"CIS_DRH", 7, 3, false}}, false};
  ASSERT_EQ(Add("CIS0001", drh_only), TForm1::TAddColumns::kAdded);
  EXPECT_EQ(Add("CIS0001", TForm1::kColumnsCis401), TForm1::TAddColumns::kAdded);
  std::vector<std::string> expected = old_fields;
  for (const char* name :
       {"CIS_DRH", "CIS_USR", "CIS_SKU", "CIS_PSK", "CIS_VYR", "CIS_ODT", "CIS_PBL", "CIS_EXP"})
    expected.push_back(name);
  EXPECT_EQ(inspector_->FieldNames("CIS0001"), expected);
  EXPECT_EQ(inspector_->Rows("CIS0001", old_fields), old_rows);
  EXPECT_TRUE(TForm1::ColumnsPresent(&inspector_->database(), "CIS0001", TForm1::kColumnsCis401));
  // Now all are there: nothing more is asked of the server.
  EXPECT_EQ(Add("CIS0001", TForm1::kColumnsCis401), TForm1::TAddColumns::kPresent);
  table_->Close();
  EXPECT_EQ(inspector_->FieldNames("CIS0001"), expected);
}

TEST_F(SchemaTest, ARestructureThatFailsOnTheServerIsAFailureAndTheTableStays) {
  Start({"fail_restructure = CIS0001"});
  const auto fields = inspector_->FieldNames("CIS0001");
  const auto rows = inspector_->Rows("CIS0001");
  EXPECT_EQ(Add("CIS0001", TForm1::kColumnsCis401), TForm1::TAddColumns::kFailed);
  EXPECT_EQ(inspector_->FieldNames("CIS0001"), fields);
  EXPECT_EQ(inspector_->Rows("CIS0001"), rows);
  EXPECT_EQ(Add("SOR0001", TForm1::kColumnsSorPbl), TForm1::TAddColumns::kAdded);
}

// The status record's definition gives only the per cent and the completion flag; a server that
// fills its other bytes with anything (here every bit of the kind and the result) changes nothing.
TEST_F(SchemaTest, OnlyThePerCentAndTheCompletionOfATaskStatusAreRead) {
  Start({"foreign_task_status = CIS0001"});
  const auto old_fields = inspector_->FieldNames("CIS0001");
  EXPECT_EQ(Add("CIS0001", TForm1::kColumnsCis401), TForm1::TAddColumns::kAdded);
  EXPECT_EQ(Ui().ShownValues(*form_->Gauge1).back(), 100);
  std::unique_ptr<TjzDataDictionary> d = inspector_->Dictionary("CIS0001");
  ASSERT_NE(d, nullptr);
  migtest::ExpectAddedColumns(*d, static_cast<int>(old_fields.size()), migtest::kCis401);
}

TEST_F(SchemaTest, ATaskThatNeverEndsIsGivenUpAtTheDeadline) {
  Start({"stall_restructure = CIS0001"});
  const auto fields = inspector_->FieldNames("CIS0001");
  // The deadline has passed by the first or, after its pause, the second poll.
  form_->RestructureTimeoutMs = 1;
  const int pumps = Ui().ProcessMessagesCount();
  EXPECT_EQ(Add("CIS0001", TForm1::kColumnsCis401), TForm1::TAddColumns::kFailed);
  EXPECT_GE(Ui().ProcessMessagesCount() - pumps, 1);
  EXPECT_LE(Ui().ProcessMessagesCount() - pumps, 2);
  EXPECT_EQ(Ui().ShownValues(*form_->Gauge1).back(), 0);
  // The stalled task keeps the table from being opened; its dictionary is the old one.
  EXPECT_EQ(inspector_->Dictionary("CIS0001")->FieldCount(), static_cast<int>(fields.size()));
}

// A table with records that the step keeps is compared with the catalogue: what differs is told,
// and a table that cannot serve as the catalogue's fails the step; the records stay either way.
TEST_F(SchemaTest, AKeptTableIsComparedWithTheCatalogue) {
  Start();
  struct Case {
    const char* name;
    std::function<void(tarvo::SampleTable&)> change;
    std::vector<std::string> log;
    bool fails;
  };
  const Case cases[] = {
      {"blocking",
       [](tarvo::SampleTable& t) {
         t.fields[1].units = 20;  // KAL_NAC
         t.fields.pop_back();     // KAL_MA5
         for (auto& row : t.rows) row.pop_back();
         t.indexes[1].allow_dups = false;  // DOD
         t.indexes.pop_back();             // NAC
       },
       {"Tabulka KAL0000 obsahuje záznamy a zůstává; od požadované struktury se liší:",
        "- pole KAL_NAC má typ 46 s délkou 20 místo typu 46 s délkou 30", "- chybí pole KAL_MA5",
        "- index DOD nepřipouští stejné klíče, má", "- chybí index NAC"},
       true},
      {"told only",
       [](tarvo::SampleTable& t) {
         t.fields[0].required = false;
         t.fields.push_back({"KAL_POZ", 46, 10, false});
         for (auto& row : t.rows) row.push_back(Variant("x"));
         t.indexes.push_back({"POZ", "", {11}, true, true});
       },
       {"Tabulka KAL0000 obsahuje záznamy a zůstává; od požadované struktury se liší:",
        "- pole KAL_TYP není povinné, má být", "- pole KAL_POZ navíc", "- index POZ navíc"},
       false},
      {"another key",
       [](tarvo::SampleTable& t) { t.indexes[0].fields = {1}; },
       {"Tabulka KAL0000 obsahuje záznamy a zůstává; od požadované struktury se liší:",
        "- index TYP má klíč KAL_NAC místo KAL_TYP"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildKal(c.change);
    const auto fields = inspector_->FieldNames("KAL0000");
    const auto rows = inspector_->Rows("KAL0000");
    ASSERT_EQ(rows.size(), 2u);
    log_.clear();
    EXPECT_EQ(CreateFails(TForm1::kTableKAL0000), c.fails ? "Tabulka KAL nelze vytvořit" : "");
    EXPECT_EQ(log_, c.log);
    EXPECT_EQ(inspector_->FieldNames("KAL0000"), fields);
    EXPECT_EQ(inspector_->Rows("KAL0000"), rows);
    EXPECT_FALSE(probe_->Active());
  }
}

// A table that cannot be opened (another client holds it for itself) blocks nothing for good:
// with the catalogue's layout it stays and the step goes on; otherwise the replacement the server
// refuses while it is held fails this run, and the next one, once it is free, makes it anew.
TEST_F(SchemaTest, ATableThatCannotBeOpenedStaysWhenRightAndIsReplacedOnceFree) {
  tarvo::SampleOptions options;
  options.migration_tables = true;
  Start({}, options);
  const auto dpr_rows = inspector_->Rows("DPR0001");
  {
    jztest::Owned<TjzTable> holder = HoldExclusively("DPR0001");
    EXPECT_EQ(CreateFails(TForm1::kTableDPR0001), "");
  }
  EXPECT_EQ(log_,
            (std::vector<std::string>{"Tabulku DPR0001 nelze otevřít; její struktura vyhovuje a zůstává."}));
  EXPECT_EQ(inspector_->Rows("DPR0001"), dpr_rows);

  TjzDataDictionary other(4096);
  other.AddField("ODD_ONE", "", 46, 4, 0, false, nullptr);
  ASSERT_EQ(inspector_->database().CreateTable(true, "PBL0001", &other), 0);
  log_.clear();
  {
    jztest::Owned<TjzTable> holder = HoldExclusively("PBL0001");
    EXPECT_EQ(CreateFails(TForm1::kTablePBL0001), "Tabulka PBL nelze vytvořit");
  }
  ASSERT_GE(log_.size(), 3u);
  EXPECT_EQ(log_.front(), "Tabulku PBL0001 nelze otevřít a od požadované struktury se liší:");
  EXPECT_EQ(log_[1], "- chybí pole HLA_DAT");
  EXPECT_EQ(log_.back(), "Tabulku PBL0001 nelze nahradit.");
  EXPECT_EQ(inspector_->FieldNames("PBL0001"), (std::vector<std::string>{"ODD_ONE"}));
  EXPECT_FALSE(probe_->Active());
  // Free again: empty, so made anew.
  log_.clear();
  EXPECT_EQ(CreateFails(TForm1::kTablePBL0001), "");
  EXPECT_TRUE(log_.empty());
  migtest::ExpectGoldenDictionary(*inspector_->Dictionary("PBL0001"), migtest::Golden("PBL0001"));
}

}  // namespace
