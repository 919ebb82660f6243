// End to end: the updater's work on a small Tarvo database, written as the updater's handlers
// make their library calls (tables opened by name, moved through with First/Next, edited and
// posted, searched with Locate and FindKey), against the jazmer-server program.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "classlib/db.h"
#include "classlib/variants.h"
#include "engine/jzdb.h"
#include "engine/jzlldict.h"
#include "engine/jzlleng.h"
#include "tests/support/server_process.h"
#include "tests/support/owned.h"

namespace {

using e2e::ServerProcess;
using jztest::Owned;

// Two aliases: the shop's database and a second one for the reclassification's target.
const char* const kConfig =
    "[server]\nallow_empty_user = yes\nsame_machine = no\n"
    "[aliases]\n0001 = shop.jzdb\n0002 = other.jzdb\n";

constexpr int kString = 48, kFloat = 11;

struct FieldSpec {
  const char* name;
  int type;
  int units;
};

struct IndexSpec {
  const char* name;
  std::vector<std::int32_t> fields;  // 0-based
  bool case_insensitive;
};

// The connection tree of the updater's data module: one comms engine, one session, the shop's
// database "DA" and the second database "DA2".
class TarvoUpdaterCalls : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(e2e::TestAddress(62), kConfig);
    std::string why;
    ASSERT_TRUE(server_->WaitReady(&why)) << why;
    client_.reset(new TjzCommsEngine(nullptr));
    client_->SetCommsEngineName("CE");
    client_->SetProtocol(ptTCPIP);
    client_->SetServerName("Jazmer@" + server_->Address());
    session_.reset(new TjzSession(nullptr));
    session_->SetSessionName("SE");
    session_->SetClientName("CE");
    session_->Open();
    shop_.reset(Database("DA", "0001"));
    other_.reset(Database("DA2", "0002"));
  }
  void TearDown() override {
    tables_.clear();
    other_.reset();
    shop_.reset();
    session_.reset();
    client_.reset();
    server_.reset();
  }

  TjzDatabase* Database(const std::string& name, const std::string& alias) {
    auto* database = new TjzDatabase(nullptr);
    database->SetDatabaseName(name);
    database->SetSessionName("SE");
    database->SetAliasName(alias);
    database->Open();
    return database;
  }

  static void Create(TjzDatabase& database, const std::string& table, const std::vector<FieldSpec>& fields,
                     const std::vector<IndexSpec>& indexes) {
    TjzDataDictionary dict(4096);
    for (const FieldSpec& f : fields) dict.AddField(f.name, "", f.type, f.units, 0, false, nullptr);
    for (const IndexSpec& i : indexes)
      dict.AddIndex(i.name, "", 0, i.fields, {}, true, true, i.case_insensitive);
    ASSERT_EQ(database.CreateTable(true, table, &dict), 0);
  }

  TjzTable* Table(const std::string& database, const std::string& name) {
    tables_.emplace_back(new TjzTable(nullptr));
    TjzTable* table = tables_.back().get();
    table->SetSessionName("SE");
    table->SetDatabaseName(database);
    table->SetTableName(name);
    return table;
  }

  // A persistent string field of the table, as the data module declares them.
  static TField* Persistent(TjzTable* table, const std::string& name, int size) {
    auto* field = new TStringField(table, size);
    field->SetFieldName(name);
    field->SetDataSet(table);
    return field;
  }

  static void Fill(TjzTable* table, const std::vector<std::vector<Variant>>& rows) {
    table->Open();
    for (const auto& row : rows) table->AppendRecord(row);
    table->Close();
  }

  // The rows of a table as text, field by field, in the order of its open index.
  static std::vector<std::string> Rows(TjzTable* table, const std::string& fields) {
    std::vector<TField*> list;
    table->GetFieldList(list, fields);
    std::vector<std::string> rows;
    for (table->First(); !table->Eof(); table->Next()) {
      std::string row;
      for (TField* f : list) row += (row.empty() ? "" : "|") + (f->IsNull() ? "<null>" : f->AsString());
      rows.push_back(row);
    }
    return rows;
  }

  std::unique_ptr<ServerProcess> server_;
  Owned<TjzCommsEngine> client_;
  Owned<TjzSession> session_;
  Owned<TjzDatabase> shop_, other_;
  std::vector<Owned<TjzTable>> tables_;
};

const std::vector<FieldSpec> kSortimentFields = {
    {"SOR_KAV", kString, 6}, {"SOR_NAC", kString, 30}, {"SOR_DAN", kFloat, 0},
    {"SOR_SKU", kString, 3}, {"SOR_DRU", kString, 3},  {"SOR_PSK", kString, 3},
};

// The VAT rate change: SOR_DAN read as a number and rounded to the nearest whole number, halves
// to the even neighbour; 22 becomes 19. A value that is no number (null) ends the loop.
// Returns the gauge's range (the record count at the start) and its last position.
std::pair<int, int> VatLoop(TjzTable* sortiment) {
  sortiment->Open();
  const int max_value = sortiment->RecordCount();
  int progress = 0;
  for (sortiment->First(); !sortiment->Eof(); sortiment->Next(), ++progress) {
    const double rate = sortiment->FieldByName("SOR_DAN")->Value().AsDouble();
    if (std::nearbyint(rate) == 22) {
      sortiment->Edit();
      sortiment->FieldByName("SOR_DAN")->SetValue(Variant(19.0));
      sortiment->Post();
    }
  }
  sortiment->Close();
  return {max_value, progress};
}

TEST_F(TarvoUpdaterCalls, TheVatLoopTurnsEveryRateThatRoundsTo22Into19) {
  ASSERT_EQ(std::fegetround(), FE_TONEAREST);
  Create(*shop_, "SOR0001", kSortimentFields, {{"KAV", {0}, false}});
  const std::vector<std::pair<const char*, double>> rates = {
      {"A1", 21.5},  {"A2", 22}, {"A3", 22.5}, {"A4", 21.49},
      {"A5", 22.51}, {"A6", 5},  {"A7", 23.5}, {"A8", 19},
  };
  TjzTable* sortiment = Table("DA", "SOR0001");
  std::vector<std::vector<Variant>> rows;
  for (const auto& [kav, rate] : rates) rows.push_back({Variant(kav), Variant("Zbozi"), Variant(rate)});
  Fill(sortiment, rows);
  EXPECT_EQ(VatLoop(sortiment), std::make_pair(8, 8));
  sortiment->SetIndexName("KAV");
  sortiment->Open();
  EXPECT_EQ(Rows(sortiment, "SOR_KAV;SOR_DAN"),
            (std::vector<std::string>{"A1|19", "A2|19", "A3|19", "A4|21.49", "A5|22.51", "A6|5", "A7|23.5",
                                      "A8|19"}));
  // A second run changes nothing more.
  sortiment->Close();
  VatLoop(sortiment);
  sortiment->Open();
  EXPECT_EQ(Rows(sortiment, "SOR_DAN"),
            (std::vector<std::string>{"19", "19", "19", "21.49", "22.51", "5", "23.5", "19"}));
  // An empty table: no progress.
  sortiment->Close();
  sortiment->EmptyTable();
  EXPECT_EQ(VatLoop(sortiment), std::make_pair(0, 0));
}

TEST_F(TarvoUpdaterCalls, ANullRateEndsTheVatLoopWithTheRecordsBeforeItPosted) {
  Create(*shop_, "SOR0001", kSortimentFields, {{"KAV", {0}, false}});
  TjzTable* sortiment = Table("DA", "SOR0001");
  sortiment->SetIndexName("KAV");
  Fill(sortiment, {{Variant("B1"), Variant("x"), Variant(22.0)},
                   {Variant("B2"), Variant("x"), Variant::Null()},
                   {Variant("B3"), Variant("x"), Variant(22.0)}});
  EXPECT_THROW(VatLoop(sortiment), Exception);
  // The handler stops with the table open and in browse mode: nothing was being edited.
  EXPECT_TRUE(sortiment->Active());
  EXPECT_EQ(sortiment->State(), dsBrowse);
  sortiment->Close();
  sortiment->Open();
  EXPECT_EQ(Rows(sortiment, "SOR_KAV;SOR_DAN"), (std::vector<std::string>{"B1|19", "B2|<null>", "B3|22"}));
}

// The tax identifiers into their EU form, through the one persistent field EXT_DIC: a value
// that does not start with "CZ" (exactly) becomes "CZ" and at most ten characters from its fifth.
std::pair<int, int> TaxIdentifierLoop(TjzTable* customers, TField* dic) {
  customers->Open();
  const int max_value = customers->RecordCount();
  int progress = 0;
  for (customers->First(); !customers->Eof(); customers->Next(), ++progress) {
    const std::string value = dic->AsString();
    if (value.rfind("CZ", 0) != 0) {
      customers->Edit();
      dic->SetAsString("CZ" + (value.size() > 4 ? value.substr(4, 10) : std::string()));
      customers->Post();
    }
  }
  customers->Close();
  return {max_value, progress};
}

TEST_F(TarvoUpdaterCalls, TaxIdentifiersAreRewrittenIntoTheEuFormOnce) {
  Create(*shop_, "EXT0001", {{"EXT_KOD", kString, 7}, {"EXT_NAC", kString, 40}, {"EXT_DIC", kString, 15}},
         {{"KOD", {0}, false}});
  TjzTable* fill = Table("DA", "EXT0001");
  const std::vector<std::pair<const char*, Variant>> before = {
      {"1", Variant("123-4567")}, {"2", Variant("CZ1234")},   {"3", Variant("")},
      {"4", Variant("cz1234")},   {"5", Variant("SK123456")}, {"6", Variant("AB1234567890123")},
      {"7", Variant("X")},        {"8", Variant::Null()},     {"9", Variant("CZ")},
  };
  std::vector<std::vector<Variant>> rows;
  for (const auto& [kod, dic] : before) rows.push_back({Variant(kod), Variant("Odberatel"), dic});
  Fill(fill, rows);

  TjzTable* customers = Table("DA", "EXT0001");
  TField* dic = Persistent(customers, "EXT_DIC", 15);
  EXPECT_EQ(TaxIdentifierLoop(customers, dic), std::make_pair(9, 9));
  customers->Open();
  // Only the persistent field is there.
  EXPECT_EQ(customers->FieldCount(), 1);
  customers->Close();

  const std::vector<std::string> want = {"1|CZ4567",       "2|CZ1234", "3|CZ", "4|CZ34", "5|CZ3456",
                                         "6|CZ3456789012", "7|CZ",     "8|CZ", "9|CZ"};
  fill->SetIndexName("KOD");
  fill->Open();
  EXPECT_EQ(Rows(fill, "EXT_KOD;EXT_DIC"), want);
  fill->Close();
  TaxIdentifierLoop(customers, dic);
  fill->Open();
  EXPECT_EQ(Rows(fill, "EXT_KOD;EXT_DIC"), want);
}

// The rights rows of the 4.01 to 4.02 step; both descriptions end in a blank.
struct RightsRow {
  const char* code;
  const char* text;
  const char* group;
};
const RightsRow kRightsRows[] = {
    {"044", "Půjčovna - založení nové rezervace ", "001"},
    {"045", "Půjčovna -  oprava rezervace na skladě ", "001"},
};

// Each row is looked for by its code, letter case aside and as a partial key, and appended with
// its three values when it is missing.
void AddRightsRows(TjzTable* rights, TField* code, TField* text, TField* group) {
  rights->Open();
  for (const RightsRow& row : kRightsRows) {
    if (rights->Locate("URT_KOD", Variant(row.code), TLocateOptions{loCaseInsensitive, loPartialKey}))
      continue;
    rights->Append();
    code->SetAsString(row.code);
    text->SetAsString(row.text);
    group->SetAsString(row.group);
    rights->Post();
  }
  rights->Close();
}

// The record's bytes as the server holds them, for the field of that name.
std::string StoredText(TjzTable* table, const std::string& field_name) {
  std::vector<std::uint8_t> record(static_cast<std::size_t>(table->PhysicalLength()));
  EXPECT_EQ(table->GetServerEngine()->FetchRecord(table->CursorID(), 0, record.data()), 0);
  const TjzDataDictionary& dict = table->Dictionary();
  for (int i = 0; i < dict.FieldCount(); ++i) {
    const FieldDescriptor& f = dict.GetField(i);
    if (f.Name.View() == field_name)
      return std::string(reinterpret_cast<const char*>(record.data() + f.Offset));  // zero-terminated
  }
  ADD_FAILURE() << "no field " << field_name;
  return {};
}

class RightsRowsPath : public TarvoUpdaterCalls, public testing::WithParamInterface<bool> {};

// With a case-insensitive index on URT_KOD the search is a partial key on it; without one the
// server filters for it. Either way a row already there is not added again, and a second run
// adds nothing.
TEST_P(RightsRowsPath, AreAddedOnceOnlyInTheirCodePage) {
  const bool indexed = GetParam();
  std::vector<IndexSpec> indexes = {{"GRP", {2, 0}, false}};
  if (indexed) indexes.push_back({"KOD", {0}, true});
  Create(*shop_, "URT0000", {{"URT_KOD", kString, 3}, {"URT_NAC", kString, 40}, {"URT_GRP", kString, 3}},
         indexes);
  TjzTable* fill = Table("DA", "URT0000");
  Fill(fill, {{Variant("001"), Variant("Prodej"), Variant("001")},
              {Variant("044"), Variant("Stary popis"), Variant("002")},
              {Variant("102"), Variant("Sklad"), Variant("001")}});

  TjzTable* rights = Table("DA", "URT0000");
  if (indexed) rights->SetIndexName("Kod");
  TField* code = Persistent(rights, "URT_KOD", 3);
  TField* text = Persistent(rights, "URT_NAC", 40);
  TField* group = Persistent(rights, "URT_GRP", 3);
  AddRightsRows(rights, code, text, group);
  fill->SetIndexName("GRP");
  fill->Open();
  const std::vector<std::string> want = {"001|Prodej|001", "045|Půjčovna -  oprava rezervace na skladě |001",
                                         "102|Sklad|001", "044|Stary popis|002"};
  EXPECT_EQ(Rows(fill, "URT_KOD;URT_NAC;URT_GRP"), want);
  // Stored as the ANSI page's bytes: ů F9, ě EC.
  ASSERT_TRUE(fill->Locate("URT_KOD", Variant("045"), {}));
  EXPECT_EQ(StoredText(fill, "URT_NAC"), "P\xF9j\xE8ovna -  oprava rezervace na sklad\xEC ");
  fill->Close();

  AddRightsRows(rights, code, text, group);
  fill->Open();
  EXPECT_EQ(Rows(fill, "URT_KOD;URT_NAC;URT_GRP"), want);
  fill->Close();

  // On a table without either row both are added, in order; ž 9E, í ED, é E9.
  fill->EmptyTable();
  AddRightsRows(rights, code, text, group);
  fill->Open();
  EXPECT_EQ(Rows(fill, "URT_KOD;URT_GRP"), (std::vector<std::string>{"044|001", "045|001"}));
  ASSERT_TRUE(fill->Locate("URT_KOD", Variant("044"), {}));
  EXPECT_EQ(StoredText(fill, "URT_NAC"),
            "P\xF9j\xE8ovna - zalo\x9E"
            "en\xED nov\xE9 rezervace ");
}

INSTANTIATE_TEST_SUITE_P(IndexedAndFiltered, RightsRowsPath, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "ThroughACaseInsensitiveIndex" : "ThroughAServerFilter";
                         });

// The reclassification: each source item's kind, group and subgroup copied to the target item of
// the same code, found by FindKey on the index "Kav"; one post per matched item.
int CopyClassification(TjzTable* source, TjzTable* target) {
  source->Open();
  target->Open();
  const int n = source->RecordCount();
  source->First();
  target->SetIndexName("Kav");
  int seen = 0;
  while (!source->Eof()) {
    const std::string kav = source->FieldByName("SOR_KAV")->AsString();
    const std::string dru = source->FieldByName("SOR_DRU")->AsString();
    const std::string sku = source->FieldByName("SOR_SKU")->AsString();
    const std::string psk = source->FieldByName("SOR_PSK")->AsString();
    ++seen;
    if (target->FindKey({Variant(kav)})) {
      target->Edit();
      target->FieldByName("SOR_DRU")->SetAsString(dru);
      target->FieldByName("SOR_SKU")->SetAsString(sku);
      target->FieldByName("SOR_PSK")->SetAsString(psk);
      target->Post();
    }
    source->Next();
  }
  EXPECT_EQ(seen, n);
  source->Close();
  target->Close();
  return seen;
}

TEST_F(TarvoUpdaterCalls, TheReclassificationCopiesKindGroupAndSubgroupBetweenTwoAliases) {
  Create(*shop_, "SOR0001", kSortimentFields, {{"KAV", {0}, false}});
  Create(*other_, "SOR0001", kSortimentFields, {{"KAV", {0}, false}});
  Fill(Table("DA", "Sor0001"),
       {{Variant("K1"), Variant("Kava"), Variant(19.0), Variant("S1"), Variant("D1"), Variant("P1")},
        {Variant("K2"), Variant("Caj"), Variant(19.0), Variant("S2"), Variant("D2"), Variant("P2")},
        {Variant("K9"), Variant("Jen zdroj"), Variant(19.0), Variant("S9"), Variant("D9"), Variant("P9")}});
  Fill(Table("DA2", "Sor0001"),
       {{Variant("K2"), Variant("Caj cil"), Variant(5.0), Variant("s"), Variant("d"), Variant("p")},
        {Variant("K1"), Variant("Kava cil"), Variant(5.0), Variant("s"), Variant("d"), Variant("p")},
        {Variant("K5"), Variant("Jen cil"), Variant(5.0), Variant("s5"), Variant("d5"), Variant("p5")}});

  TjzTable* source = Table("DA", "Sor0001");
  TjzTable* target = Table("DA2", "Sor0001");
  EXPECT_EQ(CopyClassification(source, target), 3);
  target->Open();
  EXPECT_EQ(target->IndexName(), "KAV");
  // Only the three fields changed; the target's own item keeps its values.
  EXPECT_EQ(
      Rows(target, "SOR_KAV;SOR_NAC;SOR_DAN;SOR_DRU;SOR_SKU;SOR_PSK"),
      (std::vector<std::string>{"K1|Kava cil|5|D1|S1|P1", "K2|Caj cil|5|D2|S2|P2", "K5|Jen cil|5|d5|s5|p5"}));
  target->Close();
  // The source is untouched, and a copy onto the same alias rewrites every item with its own
  // values.
  TjzTable* same = Table("DA", "Sor0001");
  EXPECT_EQ(CopyClassification(source, same), 3);
  source->SetIndexName("KAV");
  source->Open();
  EXPECT_EQ(Rows(source, "SOR_KAV;SOR_DRU;SOR_SKU;SOR_PSK"),
            (std::vector<std::string>{"K1|D1|S1|P1", "K2|D2|S2|P2", "K9|D9|S9|P9"}));
}

}  // namespace
