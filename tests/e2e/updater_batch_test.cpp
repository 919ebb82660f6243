// The updater's batch operations end to end: each button clicked in the headless window against
// jazmer-server serving the sample Tarvo database, its rows read back through a client of the
// test's own, the gauge's shown values and the message boxes in order.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/updater_fixture.h"
#include "updater/DataUnit.h"
#include "updater/HlavniUnit.h"
#include "updater/xProcs.h"

namespace updater_e2e {
namespace {

using tarvo::SampleOptions;
using tarvo::SampleTable;

// The values a gauge showed, a run of equal ones as one.
std::vector<int> Distinct(const std::vector<int>& shown) {
  std::vector<int> values;
  for (int v : shown)
    if (values.empty() || values.back() != v) values.push_back(v);
  return values;
}

std::vector<int> Range(int first, int last) {
  std::vector<int> values;
  for (int v = first; v <= last; ++v) values.push_back(v);
  return values;
}

std::vector<int> Concat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

SampleTable SampleTableNamed(const std::string& name, const SampleOptions& options = {}) {
  for (SampleTable& table : tarvo::SampleTables(options))
    if (table.name == name) return table;
  ADD_FAILURE() << "no sample table " << name;
  return {};
}

class UpdaterBatchTest : public UpdaterEndToEnd {
 protected:
  // The sample in alias 0001, the program started and its window shown (the first activation
  // done), the boxes and gauge values of what follows recorded from here.
  void Start(const SampleOptions& options = {}, const std::function<void()>& adjust = nullptr) {
    BuildSample(options);
    if (adjust) adjust();
    CloseFixture();
    StartProgram();
    ShowWindow();
    ASSERT_TRUE(ui_.Boxes().empty()) << BoxTexts()[0];
    shown_before_ = ui_.ShownValues(*Form1->Gauge1).size();
  }
  // Clicks a button; its boxes are answered OK.
  void Click(TButton* button) {
    ui_.QueueAnswers({mrOk, mrOk});
    ui_.Click(*button);
  }
  std::vector<int> Gauge() const {
    const std::vector<int>& shown = ui_.ShownValues(*Form1->Gauge1);
    return Distinct(std::vector<int>(shown.begin() + static_cast<long>(shown_before_), shown.end()));
  }
  // The sample's rows of a table, the fields in that order, as the fixture reads them.
  std::vector<Row> SampleRows(const std::string& table, const std::vector<std::string>& fields,
                              const SampleOptions& options = {}) {
    const SampleTable sample = SampleTableNamed(table, options);
    std::vector<Row> rows;
    for (std::size_t r = 0; r < sample.rows.size(); ++r) {
      Row row;
      for (const std::string& field : fields) {
        const Variant& v = sample.Value(r, field);
        row.push_back(v.IsNull() ? "null" : v.AsString());
      }
      rows.push_back(row);
    }
    return rows;
  }
  // The stock figures in a form a 4.01 database has them: SOR_PBL added, PBL0001 and PBP0001.
  void AddStockOf401(bool with_document_tables) {
    SampleTable sor = SampleTableNamed("SOR0001");
    sor.fields.push_back({"SOR_PBL", 11, 0});
    for (std::size_t r = 0; r < sor.rows.size(); ++r) sor.rows[r].push_back(Variant(r == 0 ? 1.0 : 2.5));
    BuildTable(sor);
    if (!with_document_tables) return;
    for (const char* name : {"PBL0001", "PBP0001"}) {
      SampleTable document{
          name, {{"DOC_DOK", 46, 10}}, {}, {{Variant("A-1")}, {Variant("A-2")}, {Variant("A-3")}}};
      BuildTable(document);
    }
  }

  std::size_t shown_before_ = 0;
};

const std::vector<std::string> kVatRow = {"SOR_KAV", "SOR_DAN"};

// Rates that round, halves to even, to 22 (21.5, 22, 22.5) become 19; 21.49, 22.51 and the rest
// stay.
std::vector<Row> VatAfter(bool null_last) {
  std::vector<Row> rows = {{"000101", "19"},    {"000102", "19"},
                           {"000103", "19"},    {"000104", "21.49"},
                           {"000105", "22.51"}, {"000106", "5"},
                           {"000107", "10"},    {"abc108", "19"},
                           {"000109", "0"},     {"000110", null_last ? "null" : "15"}};
  return rows;
}

TEST_F(UpdaterBatchTest, TheVatChangeTurnsRatesRoundingTo22Into19) {
  SampleOptions options;
  options.null_vat_item = false;
  Start(options);
  Click(Form1->Button1);
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Převod DPH proveden !"});
  EXPECT_EQ(ReadRows("SOR0001", kVatRow), VatAfter(false));
  EXPECT_EQ(Form1->Gauge1->MaxValue(), 10);
  EXPECT_EQ(Gauge(), Range(0, 10));
  EXPECT_FALSE(Data->jzSortiment->Active());
  // Run again: nothing more to change.
  Click(Form1->Button1);
  EXPECT_EQ(ReadRows("SOR0001", kVatRow), VatAfter(false));
  EXPECT_EQ(BoxTexts().size(), 2u);
}

TEST_F(UpdaterBatchTest, ANullRateStopsTheVatChangeWhereItStandsWithTheGeneralMessage) {
  Start();
  Click(Form1->Button1);
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{kGeneralFailureText});
  // The nine items before it are changed already.
  EXPECT_EQ(ReadRows("SOR0001", kVatRow), VatAfter(true));
  EXPECT_EQ(Gauge(), Range(0, 9));
}

TEST_F(UpdaterBatchTest, AnEmptyAssortmentShowsNoProgressAndStillTheClosingMessage) {
  Start({}, [this] {
    SampleTable sor = SampleTableNamed("SOR0001");
    sor.rows.clear();
    BuildTable(sor);
  });
  Click(Form1->Button1);
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Převod DPH proveden !"});
  EXPECT_EQ(Form1->Gauge1->MaxValue(), 0);
  EXPECT_EQ(Gauge(), std::vector<int>{0});
  Click(Form1->Button14);
  EXPECT_EQ(BoxTexts().size(), 1u);
  EXPECT_EQ(Gauge(), std::vector<int>{0});
}

TEST_F(UpdaterBatchTest, TaxIdentifiersNotBeginningWithCZTakeTheEUForm) {
  Start();
  Click(Form1->Button2);
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"DIC prevedeno !"});
  EXPECT_EQ(ReadRows("EXT0001", {"EXT_KOD", "EXT_DIC"}),
            (std::vector<Row>{
                {"0000001", "CZ4567"},        // 123-4567
                {"0000002", "CZ1234"},        // kept
                {"0000003", "CZ"},            // empty
                {"0000004", "CZ"},            // null
                {"0000005", "CZ34"},          // cz1234
                {"0000006", "CZ3456"},        // SK123456
                {"0000007", "CZ3456789012"},  // 15 characters: ten from the fifth
                {"0000008", "CZ"},            // C
                {"0000009", "CZ"},            // kept
            }));
  // Only the tax identifier is written.
  EXPECT_EQ(ReadRows("EXT0001", {"EXT_NAC", "EXT_MES"}), SampleRows("EXT0001", {"EXT_NAC", "EXT_MES"}));
  EXPECT_EQ(Form1->Gauge1->MaxValue(), 9);
  EXPECT_EQ(Gauge(), Range(0, 9));
}

const std::vector<std::string> kStockFields = {"SOR_STA", "SOR_BLO", "SOR_REQ", "SOR_MAJ", "SOR_PUJ"};
const std::vector<std::string> kStoreFields = {"SKL_STA", "SKL_POC", "SKL_STP", "SKL_POP"};

// Clearing the stock is refused before its first write unless SOR_PBL, SKL0001 and all 48
// document tables are there: a 3.11 database, and one with SOR_PBL but without the two 4.01
// tables, stay as they were.
TEST_F(UpdaterBatchTest, ClearingTheStockOfADatabaseWithoutEveryTableChangesNothing) {
  for (const bool has_pbl : {false, true}) {
    SCOPED_TRACE(has_pbl ? "SOR_PBL without PBL0001" : "3.11");
    Start({}, [&] {
      if (has_pbl) AddStockOf401(false);
    });
    Click(Form1->Button9);
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{kGeneralFailureText});
    EXPECT_EQ(ReadRows("SOR0001", kStockFields), SampleRows("SOR0001", kStockFields));
    EXPECT_EQ(ReadRows("SKL0001", kStoreFields), SampleRows("SKL0001", kStoreFields));
    for (const std::string& table : tarvo::DocumentTableNames()) {
      if (table != "PBL0001" && table != "PBP0001") {
        EXPECT_EQ(RecordCount(table), 2) << table;
      }
    }
    EXPECT_TRUE(Gauge().empty());
    TearDown();
    SetUp();
  }
}

TEST_F(UpdaterBatchTest, ClearingTheStockZeroesItsFiguresAndEmptiesTheDocumentTables) {
  Start({}, [this] { AddStockOf401(true); });
  Click(Form1->Button9);
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Zásoba vymazána !!!"});
  std::vector<std::string> sor_fields = kStockFields;
  sor_fields.push_back("SOR_PBL");
  EXPECT_EQ(ReadRows("SOR0001", sor_fields), std::vector<Row>(10, Row(6, "0")));
  // A null SKL_POP is zeroed too.
  EXPECT_EQ(ReadRows("SKL0001", kStoreFields), std::vector<Row>(10, Row(4, "0")));
  EXPECT_EQ(ReadRows("SOR0001", {"SOR_KAV", "SOR_NAC"}), SampleRows("SOR0001", {"SOR_KAV", "SOR_NAC"}));
  for (const std::string& table : tarvo::DocumentTableNames()) EXPECT_EQ(RecordCount(table), 0) << table;
  EXPECT_EQ(RecordCount("EXT0001"), 9);
  // The items, back to 0, the store.
  EXPECT_EQ(Gauge(), Concat(Concat(Range(0, 10), {0}), Range(1, 10)));
  EXPECT_FALSE(Data->jzCommsEngine1->IsConnected() && Data->jzTable->Active());
}

TEST_F(UpdaterBatchTest, EmptyingTheAssortmentEmptiesItemsAndStoreOnlyWithoutAMessage) {
  Start();
  Click(Form1->Button10);
  EXPECT_TRUE(ui_.Boxes().empty());
  EXPECT_EQ(RecordCount("SOR0001"), 0);
  EXPECT_EQ(RecordCount("SKL0001"), 0);
  EXPECT_EQ(RecordCount("EXT0001"), 9);
  EXPECT_EQ(RecordCount("DEN0001"), 2);
  EXPECT_FALSE(Data->jzSession->Active());
  EXPECT_FALSE(Data->jzCommsEngine1->Active());
}

TEST_F(UpdaterBatchTest, EmptyingTheCustomersEmptiesTheirThreeTablesWithoutAMessage) {
  Start();
  Click(Form1->Button11);
  EXPECT_TRUE(ui_.Boxes().empty());
  for (const char* table : {"EXT0001", "EXP0001", "INT0001"}) EXPECT_EQ(RecordCount(table), 0) << table;
  EXPECT_EQ(RecordCount("SOR0001"), 10);
  EXPECT_FALSE(Data->jzSession->Active());
  EXPECT_FALSE(Data->jzCommsEngine1->Active());
}

TEST_F(UpdaterBatchTest, ANameBeginningWithAStarMarksTheItemAsOld) {
  Start();
  Click(Form1->Button12);
  EXPECT_TRUE(ui_.Boxes().empty());
  EXPECT_EQ(ReadRows("SOR0001", {"SOR_NAC", "SOR_OLD"}),
            (std::vector<Row>{{"Káva zrnková 1 kg", "False"},
                              {"Čaj zelený sypaný", "False"},
                              {"*Čokoláda hořká, výprodej", "True"},
                              {" *Žvýkačky mátové", "null"},  // a blank before the star
                              {"Šťáva jablečná 1 l", "False"},
                              {"Pivo světlé 0,5 l", "False"},
                              {"Rohlík tukový", "False"},
                              {"Mýdlo s vůní levandule *", "True"},  // old already
                              {"*Ďábelská paprika", "True"},
                              {"Ořechy vlašské loupané, 250 g.", "False"}}));
  EXPECT_TRUE(Gauge().empty());
  EXPECT_TRUE(Data->jzCommsEngine1->IsConnected());
}

const std::vector<std::string> kPrices = {"SOR_PC1", "SOR_PC2", "SOR_PC3", "SOR_PC4", "SOR_PC5"};

TEST_F(UpdaterBatchTest, PricesAreRoundedToOneDecimalPlaceAndNullOnesBecomeZero) {
  Start();
  Click(Form1->Button13);
  EXPECT_TRUE(ui_.Boxes().empty());
  const std::vector<Row> rows = ReadRows("SOR0001", kPrices);
  ASSERT_EQ(rows.size(), 10u);
  // 100.05 is a little less than that as a double.
  EXPECT_EQ(rows[0], (Row{"12.3", "12.4", "12.3", "-12.3", "100"}));
  EXPECT_EQ(rows[6], Row(5, "0"));  // an item without prices
  // Every other price as the rounding routine gives it.
  const SampleTable sample = SampleTableNamed("SOR0001");
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r == 6) continue;
    for (std::size_t p = 0; p < kPrices.size(); ++p) {
      const double rounded = static_cast<double>(RoundToDecimals(1, sample.Value(r, kPrices[p]).AsDouble()));
      EXPECT_EQ(std::stod(rows[r][p]), rounded) << r << " " << kPrices[p];
    }
  }
  EXPECT_EQ(ReadRows("SOR0001", {"SOR_PC6", "SOR_PC7"}), SampleRows("SOR0001", {"SOR_PC6", "SOR_PC7"}));
}

TEST_F(UpdaterBatchTest, PriceLevelsSixAndSevenTakeThreeAndFour) {
  Start();
  Click(Form1->Button14);
  EXPECT_TRUE(ui_.Boxes().empty());
  std::vector<Row> expected = SampleRows("SOR0001", {"SOR_PC3", "SOR_PC4", "SOR_PC3", "SOR_PC4"});
  expected[6] = Row{"null", "null", "0", "0"};  // null prices read as 0
  EXPECT_EQ(ReadRows("SOR0001", {"SOR_PC3", "SOR_PC4", "SOR_PC6", "SOR_PC7"}), expected);
  EXPECT_EQ(Form1->Gauge1->MaxValue(), 100);
  EXPECT_EQ(Gauge(), (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
}

TEST_F(UpdaterBatchTest, TheCopyOfPriceLevelsShowsItsShareOfRecordsDoneRoundedHalfToEven) {
  struct Case {
    int records;
    std::vector<int> shown;
  };
  const Case cases[] = {
      {3, {33, 67, 100}},
      {7, {14, 29, 43, 57, 71, 86, 100}},
      {8, {12, 25, 38, 50, 62, 75, 88, 100}},
      // Every second value an exact half; 23 of 40 is 57.5 and shows 58.
      {40, {2,  5,  8,  10, 12, 15, 18, 20, 22, 25, 28, 30, 32, 35, 38, 40, 42, 45, 48, 50,
            52, 55, 58, 60, 62, 65, 68, 70, 72, 75, 78, 80, 82, 85, 88, 90, 92, 95, 98, 100}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    Start({}, [&] {
      SampleTable sor = SampleTableNamed("SOR0001");
      // Copies of the first item, each on a card of its own.
      sor.rows.resize(static_cast<std::size_t>(c.records), sor.rows[0]);
      for (std::size_t r = 1; r < sor.rows.size(); ++r)
        sor.rows[r][static_cast<std::size_t>(sor.FieldNo("SOR_KAV"))] = Variant("T" + std::to_string(r));
      BuildTable(sor);
    });
    Click(Form1->Button14);
    EXPECT_EQ(Gauge(), Concat({0}, c.shown));
    // Each value is painted at once as well as set.
    EXPECT_EQ(ui_.ShownValues(*Form1->Gauge1).size() - shown_before_,
              2 + 2u * static_cast<std::size_t>(c.records));
    TearDown();
    SetUp();
  }
}

// Every batch button on an alias the server does not know: one general message box each (none
// for the buttons without a closing message would hide a failure).
TEST_F(UpdaterBatchTest, EveryBatchButtonReportsAnUnknownAliasWithTheGeneralMessage) {
  Start();
  Form1->ComboBoxPelto1->SetText("9999");
  for (TButton* button : {Form1->Button1, Form1->Button2, Form1->Button9, Form1->Button10, Form1->Button11,
                          Form1->Button12, Form1->Button13, Form1->Button14}) {
    SCOPED_TRACE(button->Name());
    ui_.ClearBoxes();
    ui_.QueueAnswers({mrOk, mrOk});
    ui_.Click(*button);
    ASSERT_GE(ui_.Boxes().size(), 1u);
    EXPECT_EQ(ui_.Boxes()[0].request.text, kGeneralFailureText);
    EXPECT_EQ(ui_.Boxes()[0].request.caption, "Převod DPH ");
  }
  EXPECT_EQ(RecordCount("SOR0001"), 10);
  EXPECT_EQ(RecordCount("EXT0001"), 9);
}

}  // namespace
}  // namespace updater_e2e
