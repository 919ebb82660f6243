// End to end: queries of the client library (prepared and run on the jazmer-server program, their
// parameters bound, their result sets opened as datasets).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "classlib/db.h"
#include "classlib/sysutils.h"
#include "engine/jzdb.h"
#include "engine/jzlldict.h"
#include "tests/support/server_process.h"
#include "tests/support/owned.h"

namespace {

using e2e::ServerProcess;
using jztest::Owned;

const char* const kConfig =
    "[server]\nallow_empty_user = yes\nsame_machine = no\n[aliases]\nTARVO = tarvo.jzdb\n";

const TDateTime kBase = EncodeDate(2026, 12, 1);

// One client, session and database of TARVO; the table Zbozi with a field of each kind a query
// parameter can compare with, and 20 rows: row i has ID i, KOD "A<i>" (odd i) or "B<i>", CENA
// i * 1.5, MNOZ i, AKT (i % 4 != 0), DEN the base day + i, CAS i o'clock, KDY the base day + i at
// noon, CASTKA i * 10.25 and SLOVO i * 100.
class QueryEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(e2e::TestAddress(70), kConfig);
    std::string why;
    ASSERT_TRUE(server_->WaitReady(&why)) << why;
    client_.reset(new TjzCommsEngine(nullptr));
    client_->SetCommsEngineName("CQ");
    client_->SetProtocol(ptTCPIP);
    client_->SetServerName("Jazmer@" + server_->Address());
    session_.reset(new TjzSession(nullptr));
    session_->SetSessionName("SQ");
    session_->SetClientName("CQ");
    session_->Open();
    database_.reset(new TjzDatabase(nullptr));
    database_->SetDatabaseName("DBQ");
    database_->SetSessionName("SQ");
    database_->SetAliasName("TARVO");
    database_->Open();

    TjzDataDictionary dict(4096);
    dict.AddField("ID", "", 8, 0, 0, false, nullptr);
    dict.AddField("KOD", "", 48, 10, 0, false, nullptr);
    dict.AddField("CENA", "", 11, 0, 0, false, nullptr);
    dict.AddField("MNOZ", "", 7, 0, 0, false, nullptr);
    dict.AddField("AKT", "", 0, 0, 0, false, nullptr);
    dict.AddField("DEN", "", 15, 0, 0, false, nullptr);
    dict.AddField("CAS", "", 16, 0, 0, false, nullptr);
    dict.AddField("KDY", "", 17, 0, 0, false, nullptr);
    dict.AddField("CASTKA", "", 14, 0, 0, false, nullptr);
    dict.AddField("SLOVO", "", 4, 0, 0, false, nullptr);
    const std::int32_t id[] = {0};
    dict.AddIndex("ID", "", 0, id, {}, false, true, false);
    ASSERT_EQ(database_->CreateTable(true, "Zbozi", &dict), 0);
    table_.reset(new TjzTable(nullptr));
    table_->SetSessionName("SQ");
    table_->SetDatabaseName("DBQ");
    table_->SetTableName("Zbozi");
    table_->Open();
    for (int i = 1; i <= 20; ++i) {
      table_->Append();
      table_->FieldByName("ID")->SetAsInteger(i);
      table_->FieldByName("KOD")->SetAsString((i % 2 ? "A" : "B") + std::to_string(i));
      table_->FieldByName("CENA")->SetAsFloat(i * 1.5);
      table_->FieldByName("MNOZ")->SetAsInteger(i);
      table_->FieldByName("AKT")->SetAsBoolean(i % 4 != 0);
      table_->FieldByName("DEN")->SetAsDateTime(kBase + i);
      table_->FieldByName("CAS")->SetAsDateTime(EncodeTime(i % 24, 0, 0, 0));
      table_->FieldByName("KDY")->SetAsDateTime(kBase + i + 0.5);
      table_->FieldByName("CASTKA")->SetAsCurrency(i * 10.25);
      table_->FieldByName("SLOVO")->SetAsInteger(i * 100);
      table_->Post();
    }
    query_.reset(new TjzQuery(nullptr));
    query_->SetSessionName("SQ");
    query_->SetDatabaseName("DBQ");
  }
  void TearDown() override {
    query_.reset();
    table_.reset();
    database_.reset();
    session_.reset();
    client_.reset();
    server_.reset();
  }

  void Param(const std::string& name, TFieldType type, const Variant& value) {
    TParam* p = query_->Params().ParamByName(name);
    p->SetDataType(type);
    p->SetValue(value);
  }
  std::vector<int> IdsForward() {
    std::vector<int> ids;
    for (query_->First(); !query_->Eof(); query_->Next())
      ids.push_back(query_->FieldByName("ID")->AsInteger());
    return ids;
  }
  // The text of what opening the query raised, or "" when it opened.
  std::string OpenError() {
    try {
      query_->Open();
      return "";
    } catch (const Exception& e) {
      return e.Message();
    }
  }

  std::unique_ptr<ServerProcess> server_;
  Owned<TjzCommsEngine> client_;
  Owned<TjzSession> session_;
  Owned<TjzDatabase> database_;
  Owned<TjzTable> table_;
  Owned<TjzQuery> query_;
};

TEST_F(QueryEndToEnd, AQueryWithParametersOfEveryKindIsNavigatedAsADataset) {
  query_->SetSQLText(
      "select ID, KOD, CENA, DEN, KDY, CASTKA from Zbozi\n"
      "where KOD like :kod and CENA >= :cena and MNOZ < :mnoz and AKT = :akt and DEN >= :den\n"
      "  and CAS <= :cas and KDY > :kdy and SLOVO <> :slovo and CASTKA >= :castka and ID <> :id\n"
      "  and :bajty = x'41424344' and :pozn = 'jen text' and :nic is null and ':ne' = ':' || 'ne'\n"
      "order by CENA desc");
  EXPECT_EQ(query_->ParamCount(), 13);
  EXPECT_EQ(query_->ProcessedSQL().find(":kod"), std::string::npos);
  Param("kod", ftString, Variant("A%"));
  Param("cena", ftFloat, Variant(3.0));
  Param("mnoz", ftSmallint, Variant(17));
  Param("akt", ftBoolean, Variant(true));
  Param("den", ftDate, Variant(kBase + 2));
  Param("cas", ftTime, Variant(EncodeTime(18, 0, 0, 0)));
  Param("kdy", ftDateTime, Variant(kBase + 1));
  Param("slovo", ftWord, Variant(500));
  Param("castka", ftCurrency, Variant(20.5));
  Param("id", ftInteger, Variant(7));
  Param("bajty", ftBytes, Variant("ABCD"));
  Param("pozn", ftMemo, Variant("jen text"));
  Param("nic", ftInteger, Variant::Null());
  query_->Open();
  EXPECT_TRUE(query_->Prepared());
  EXPECT_NE(query_->StmtHandle(), 0u);
  EXPECT_FALSE(query_->CanModify());

  const std::vector<int> want = {15, 13, 11, 9, 3};
  EXPECT_EQ(IdsForward(), want);
  std::vector<int> back;
  for (query_->Last(); !query_->Bof(); query_->Prior())
    back.push_back(query_->FieldByName("ID")->AsInteger());
  EXPECT_EQ(back, std::vector<int>(want.rbegin(), want.rend()));
  EXPECT_EQ(query_->RecordCount(), 5);

  // The fields keep their table's kinds.
  ASSERT_TRUE(query_->Locate("KOD", Variant("A11"), {}));
  EXPECT_EQ(query_->FieldByName("ID")->AsInteger(), 11);
  EXPECT_DOUBLE_EQ(query_->FieldByName("CENA")->AsFloat(), 16.5);
  EXPECT_DOUBLE_EQ(query_->FieldByName("DEN")->AsDateTime(), kBase + 11);
  EXPECT_DOUBLE_EQ(query_->FieldByName("KDY")->AsDateTime(), kBase + 11.5);
  EXPECT_DOUBLE_EQ(query_->FieldByName("CASTKA")->AsCurrency(), 11 * 10.25);
  const TBookmark mark = query_->GetBookmark();
  query_->First();
  query_->GotoBookmark(mark);
  EXPECT_EQ(query_->FieldByName("ID")->AsInteger(), 11);
  EXPECT_TRUE(VarIsNull(query_->Lookup("KOD", Variant("B2"), "ID")));
  EXPECT_EQ(query_->Lookup("KOD", Variant("A13"), "ID").AsInteger(), 13);
  EXPECT_EQ(query_->FieldByName("ID")->AsInteger(), 11);

  // Other values: the statement runs again with them.
  query_->Close();
  Param("kod", ftString, Variant("B%"));
  query_->Open();
  EXPECT_EQ(IdsForward(), (std::vector<int>{14, 10, 6, 2}));
}

TEST_F(QueryEndToEnd, AStatementTheServerDoesNotAllowIsRefusedWithItsError) {
  struct Case {
    const char* sql;
    const char* server_says;
  };
  const Case cases[] = {
      {"delete from Zbozi", "Only queries"},
      {"update Zbozi set CENA = 0", "Only queries"},
      {"drop table Zbozi", "cannot create, change or drop"},
      {"select * from jz_tables", "not a table of the database"},
      {"pragma journal_mode", "only the server may do"},
      {"select * from Zbozi; delete from Zbozi", "one statement"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    query_->SetSQLText(c.sql);
    const std::string error = OpenError();
    EXPECT_NE(error.find("Query preparation failed: \r\n"), std::string::npos) << error;
    EXPECT_NE(error.find(c.server_says), std::string::npos) << error;
    EXPECT_FALSE(query_->Prepared());
    EXPECT_EQ(query_->StmtHandle(), 0u);
  }
  // A parameter is a value, never text of the statement.
  query_->SetSQLText("select ID from Zbozi where KOD = :kod");
  Param("kod", ftString, Variant("x' or '1'='1"));
  query_->Open();
  EXPECT_TRUE(query_->Eof());
  query_->Close();
  // Nothing was changed.
  table_->Refresh();
  EXPECT_EQ(table_->RecordCount(), 20);
}

TEST_F(QueryEndToEnd, AParameterBlockPast65535BytesIsRefusedBeforeItIsSent) {
  query_->SetSQLText("select count(*) as N from Zbozi where length(:s) > 0");
  // Exactly 65535 bytes (the text and its zero) still travel.
  Param("s", ftString, Variant(std::string(65534, 'x')));
  query_->Open();
  EXPECT_EQ(query_->FieldByName("N")->AsInteger(), 20);
  query_->Close();
  Param("s", ftString, Variant(std::string(65535, 'x')));
  const std::string error = OpenError();
  EXPECT_NE(error.find("65535"), std::string::npos) << error;
  EXPECT_FALSE(query_->Active());
}

TEST_F(QueryEndToEnd, TheQueryKeepsToItsStates) {
  // No text: nothing to prepare or open.
  EXPECT_NE(OpenError().find("No SQL statement specified"), std::string::npos);
  query_->SetSQLText("select ID, KOD from Zbozi where ID <= :horni and KOD like :vzor order by ID");
  Param("horni", ftInteger, Variant(3));
  Param("vzor", ftString, Variant("%"));
  query_->Open();
  EXPECT_EQ(IdsForward(), (std::vector<int>{1, 2, 3}));
  // Open, it cannot be unprepared; it never becomes live.
  try {
    query_->UnPrepare();
    ADD_FAILURE() << "unprepared while open";
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find("must be closed"), std::string::npos) << e.Message();
  }
  query_->SetRequestLive(true);
  EXPECT_FALSE(query_->RequestLive());
  EXPECT_FALSE(query_->CanModify());
  // New text closes and unprepares it; a parameter whose name stays keeps its value.
  query_->SetSQLText("select ID from Zbozi where ID <= :horni and ID >= :dolni order by ID");
  EXPECT_FALSE(query_->Active());
  EXPECT_FALSE(query_->Prepared());
  EXPECT_EQ(query_->ParamCount(), 2);
  EXPECT_EQ(query_->Params().ParamByName("horni")->Value().AsInteger(), 3);
  Param("dolni", ftInteger, Variant(2));
  query_->Open();
  EXPECT_EQ(IdsForward(), (std::vector<int>{2, 3}));
  // Text goes to the server in its code page and comes back as it was.
  query_->SetSQLText("select KOD || ' \u010d\u00ed' as T from Zbozi where ID = :horni");
  query_->Open();
  EXPECT_EQ(query_->FieldByName("T")->AsString(), "A3 \u010d\u00ed");
  // A source that leads back to the query is refused.
  Owned<TDataSource> own(new TDataSource(nullptr));
  own->SetName("Vlastni");
  own->SetDataSet(query_.get());
  try {
    query_->SetDataSource(own.get());
    ADD_FAILURE() << "a circular link was taken";
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find("Circular data link with data source [Vlastni]"), std::string::npos)
        << e.Message();
  }
}

TEST_F(QueryEndToEnd, AMasterGivesTheValuesOfUnboundParameters) {
  Owned<TDataSource> source(new TDataSource(nullptr));
  source->SetDataSet(table_.get());
  query_->SetSQLText("select ID, KOD from Zbozi where MNOZ = :MNOZ");
  query_->SetDataSource(source.get());
  table_->First();
  query_->Open();
  EXPECT_EQ(query_->FieldByName("ID")->AsInteger(), 1);
  // The master moves: the query runs again with the master's value.
  table_->Next();
  table_->Next();
  EXPECT_EQ(query_->FieldByName("ID")->AsInteger(), 3);
  EXPECT_EQ(query_->RecordCount(), 1);
  query_->SetDataSource(nullptr);
}

}  // namespace
