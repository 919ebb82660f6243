// The schema procedures of the main window against jazmer-server on the sample: the tables the
// migrations create, the rule for a table that exists already, and adding columns by a server
// restructure that the window follows.
#include <gtest/gtest.h>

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
  void Create(const TForm1::TSchemaTable& table) {
    TForm1::CreateSchemaTable(&inspector_->database(), probe_.get(), table);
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

TEST_F(SchemaTest, APartOfTheColumnsAlreadyThereFailsAndChangesNothing) {
  Start();
  // CIS_DRH without CIS_USR: the presence name is missing, and adding CIS_DRH again is refused.
  const TForm1::TSchemaColumns drh_only = {{{"CIS_DRH", 7, 3, false}}, {"CIS_DRH"}, false};
  ASSERT_EQ(Add("CIS0001", drh_only), TForm1::TAddColumns::kAdded);
  const auto fields = inspector_->FieldNames("CIS0001");
  EXPECT_EQ(Add("CIS0001", TForm1::kColumnsCis401), TForm1::TAddColumns::kFailed);
  EXPECT_EQ(inspector_->FieldNames("CIS0001"), fields);
  EXPECT_FALSE(TForm1::ColumnsPresent(&inspector_->database(), "CIS0001", TForm1::kColumnsCis401));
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

}  // namespace
