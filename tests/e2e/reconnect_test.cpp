// End to end: a client tree whose jazmer-server is killed under it: the question, and the tree
// opened again at its records, or closed whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "classlib/db.h"
#include "classlib/forms/forms.h"
#include "engine/jzllcomm_testing.h"
#include "classlib/forms/headless.h"
#include "engine/jzclreng.h"
#include "engine/jzclreng_testing.h"
#include "engine/jzdb.h"
#include "engine/jzdbbase.h"
#include "engine/jzlldict.h"
#include "engine/jzllcomm.h"
#include "engine/jzllexcp.h"
#include "tests/support/server_process.h"
#include "tests/support/owned.h"
#include "tests/support/raise.h"
#include "tests/support/wait.h"

namespace {

using e2e::ServerProcess;
using jztest::Owned;
using jztest::PumpUntil;

const char* const kConfig =
    "[server]\nallow_empty_user = yes\nsame_machine = no\n[aliases]\nTARVO = tarvo.jzdb\n";
const char* const kQuestion = "Spojení se serverem bylo ztraceno. Obnovit ?";
const char* const kFailed = "Reconnect was unsuccessful";

struct FreeStream {
  void operator()(TStream* s) const { ::Free(s); }
};

class ReconnectEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    Application->SetBackend(&ui_);
    server_ = std::make_unique<ServerProcess>(e2e::TestAddress(71), kConfig);
    std::string why;
    ASSERT_TRUE(server_->WaitReady(&why)) << why;
    comms_.reset(new TjzCommsEngine(nullptr));
    comms_->SetCommsEngineName("CE");
    comms_->SetProtocol(ptTCPIP);
    comms_->SetServerName("Jazmer@" + server_->Address());
    session_.reset(new TjzSession(nullptr));
    session_->SetSessionName("SE");
    session_->SetClientName("CE");
    session_->Open();
    database_.reset(new TjzDatabase(nullptr));
    database_->SetDatabaseName("DA");
    database_->SetSessionName("SE");
    database_->SetAliasName("TARVO");
    database_->Open();
    TjzDataDictionary dict(4096);
    dict.AddField("ID", "", 8, 0, 0, false, nullptr);
    dict.AddField("NAME", "", 48, 20, 0, false, nullptr);
    dict.AddField("DATA", "", 18, 0, 0, false, nullptr);
    const std::int32_t id[] = {0}, name[] = {1};
    dict.AddIndex("ID", "", 0, id, {}, false, true, false);
    dict.AddIndex("NAME", "", 0, name, {}, true, true, true);
    ASSERT_EQ(database_->CreateTable(true, "Items", &dict), 0);
    by_id_ = Table("ID");
    by_id_->Open();
    for (int i = 1; i <= 10; ++i) {
      by_id_->Append();
      by_id_->FieldByName("ID")->SetAsInteger(i);
      by_id_->FieldByName("NAME")->SetAsString("Item " + std::string(1, static_cast<char>('A' + 10 - i)));
      by_id_->Post();
    }
    // One table at its 4th record by ID; one by NAME under a local filter at "Item C" (ID 8);
    // one closed.
    ASSERT_TRUE(by_id_->FindKey({Variant(4)}));
    by_name_ = Table("NAME");
    by_name_->SetFilterParams("ID > 2", true, {}, jzeLocal);
    by_name_->Open();
    ASSERT_TRUE(by_name_->FindKey({Variant("Item C")}));
    closed_ = Table("ID");
    // A query beside the tables, open at its third row.
    query_.reset(new TjzQuery(nullptr));
    query_->SetSessionName("SE");
    query_->SetDatabaseName("DA");
    query_->SetSQLText("select ID from Items order by ID");
    query_->Open();
    query_->MoveBy(2);
    ASSERT_EQ(query_->FieldByName("ID")->AsInteger(), 3);
  }
  void TearDown() override {
    query_.reset();
    tables_.clear();
    database_.reset();
    session_.reset();
    comms_.reset();
    server_.reset();
    Application->SetBackend(nullptr);
  }

  TjzTable* Table(const std::string& index) {
    tables_.emplace_back(new TjzTable(nullptr));
    TjzTable* table = tables_.back().get();
    table->SetSessionName("SE");
    table->SetDatabaseName("DA");
    table->SetTableName("Items");
    table->SetIndexName(index);
    return table;
  }
  int Id(TjzTable* table) { return table->FieldByName("ID")->AsInteger(); }
  TJZRemoteServerEngine* Engine() { return dynamic_cast<TJZRemoteServerEngine*>(comms_->ServerEngine()); }

  // Kills the server and dispatches the UI thread's messages until the loss has been handled.
  void LoseTheServer() {
    server_->Kill();
    ASSERT_TRUE(PumpUntil([&] { return !ui_.Boxes().empty() && !comms_->HandlingConnectionLoss(); }));
  }
  void ExpectBox(std::size_t i, TMsgDlgType kind, const char* text, TMsgDlgButtons buttons) {
    ASSERT_LT(i, ui_.Boxes().size());
    const TMessageBoxRequest& box = ui_.Boxes()[i].request;
    EXPECT_EQ(box.kind, kind);
    EXPECT_EQ(box.text, text);
    EXPECT_EQ(box.buttons, buttons);
  }
  void ExpectAllClosed() {
    EXPECT_FALSE(comms_->Active());
    EXPECT_EQ(comms_->ClientID(), 0);
    EXPECT_FALSE(session_->Active());
    EXPECT_EQ(session_->Handle(), 0);
    EXPECT_FALSE(database_->Active());
    EXPECT_EQ(database_->Handle(), 0);
    for (auto& table : tables_) {
      EXPECT_FALSE(table->Active());
      EXPECT_EQ(table->CursorID(), 0);
      EXPECT_FALSE(table->TableProxy()->Active());
    }
    // The query forgot its statement with its cursor: it is no longer prepared.
    EXPECT_FALSE(query_->Active());
    EXPECT_EQ(query_->CursorID(), 0);
    EXPECT_EQ(query_->StmtHandle(), 0);
    EXPECT_FALSE(query_->Prepared());
    // The lost client's proxies went with it, and the transport stopped.
    EXPECT_EQ(TJZRemoteServerEngineTesting::LiveHandleCount(*Engine()), 0);
    EXPECT_EQ(Engine()->Transport()->State(), StateInactive);
  }
  // After the tree was closed, it opens again by itself on a server that is back.
  void ExpectTheTreeOpensAgain() {
    server_->Restart();
    std::string why;
    ASSERT_TRUE(server_->WaitReady(&why)) << why;
    by_id_->Open();
    EXPECT_TRUE(comms_->IsConnected() && session_->Active() && database_->Active());
    EXPECT_EQ(by_id_->RecordCount(), 10);
    // The query is prepared again by its open.
    query_->Open();
    EXPECT_TRUE(query_->Prepared());
    EXPECT_EQ(query_->FieldByName("ID")->AsInteger(), 1);
    EXPECT_EQ(query_->RecordCount(), 10);
  }

  THeadlessBackend ui_;
  std::unique_ptr<ServerProcess> server_;
  Owned<TjzCommsEngine> comms_;
  Owned<TjzSession> session_;
  Owned<TjzDatabase> database_;
  std::vector<Owned<TjzTable>> tables_;
  Owned<TjzQuery> query_;
  TjzTable* by_id_ = nullptr;
  TjzTable* by_name_ = nullptr;
  TjzTable* closed_ = nullptr;
};

// Yes, with the server back by the time it is answered: the whole tree is open again on a new
// log-in, each table at its record with its index and filter; what was closed stays closed.
TEST_F(ReconnectEndToEnd, YesWithTheServerBackReopensTheTreeAtItsRecords) {
  ASSERT_TRUE(by_id_->Active() && by_name_->Active());
  const TjzHandle old_client = comms_->ClientID();
  // The main window: its activation (which in the updater connects the tree) does not run inside
  // the handling when the question's box closes.
  Owned<TForm> window(new TForm(nullptr));
  int activations = 0;
  window->OnActivate = [&](TObject*) { ++activations; };
  window->Show();
  const int shown_activations = activations;
  FreeStream free_stream;
  std::unique_ptr<TStream, FreeStream> stream(by_id_->CreateBlobStream(by_id_->FieldByName("DATA"), bmRead),
                                              free_stream);
  ui_.Schedule([&] {
    // While the question is open the tree reads as closed with no handle of the lost link, and
    // nothing that the box's message pump runs can connect beside it.
    EXPECT_TRUE(comms_->HandlingConnectionLoss());
    EXPECT_FALSE(comms_->Active() || session_->Active() || database_->Active() || by_id_->Active());
    EXPECT_EQ(comms_->ClientID(), 0);
    EXPECT_EQ(by_id_->CursorID(), 0);
    EXPECT_EQ(TJZRemoteServerEngineTesting::LiveHandleCount(*Engine()), 0);
    jztest::ExpectRaise<EjzDatabaseError>([&] { session_->Open(); },
                                          [](const EjzDatabaseError& e) { EXPECT_EQ(e.ErrorCode(), 292); });
    server_->Restart();
    std::string why;
    ASSERT_TRUE(server_->WaitReady(&why)) << why;
    ui_.AnswerBox(mrYes);
  });
  LoseTheServer();

  ASSERT_EQ(ui_.Boxes().size(), 1u);
  ExpectBox(0, TMsgDlgType::mtError, kQuestion, mbYes | mbNo);
  EXPECT_EQ(activations, shown_activations);
  EXPECT_TRUE(comms_->Active() && comms_->IsConnected());
  EXPECT_NE(comms_->ClientID(), old_client);
  EXPECT_TRUE(session_->Active() && database_->Active());
  ASSERT_TRUE(by_id_->Active());
  EXPECT_EQ(Id(by_id_), 4);
  EXPECT_EQ(by_id_->IndexName(), "ID");
  ASSERT_TRUE(by_name_->Active());
  EXPECT_EQ(by_name_->FieldByName("NAME")->AsString(), "Item C");
  EXPECT_EQ(by_name_->IndexName(), "NAME");
  EXPECT_EQ(by_name_->RecordCount(), 8);
  EXPECT_FALSE(closed_->Active());
  EXPECT_FALSE(by_id_->LostConnection());
  // The query was prepared again on the new link and opened.
  ASSERT_TRUE(query_->Active());
  EXPECT_TRUE(query_->Prepared());
  EXPECT_NE(query_->StmtHandle(), 0);
  // The BLOB stream of the lost record was detached, not left on its freed buffer.
  EXPECT_FALSE(static_cast<TjzBlobStream*>(stream.get())->Opened());
  std::uint8_t byte = 0;
  EXPECT_EQ(stream->Read(&byte, 1), 0);
  stream.reset();
  // Only the new log-in's proxies are left: the client, its session and database, two table
  // cursors, the query's statement and its result set.
  EXPECT_EQ(TJZRemoteServerEngineTesting::ClientCount(*Engine()), 1);
  EXPECT_EQ(TJZRemoteServerEngineTesting::LiveHandleCount(*Engine()), 7);
  query_->First();
  EXPECT_EQ(query_->FieldByName("ID")->AsInteger(), 1);
  EXPECT_EQ(query_->RecordCount(), 10);

  // The reopened tree works on the new link.
  by_id_->Edit();
  by_id_->FieldByName("NAME")->SetAsString("Renamed");
  by_id_->Post();
  by_id_->Next();
  EXPECT_EQ(Id(by_id_), 5);
  ASSERT_TRUE(by_id_->FindKey({Variant(4)}));
  EXPECT_EQ(by_id_->FieldByName("NAME")->AsString(), "Renamed");
}

// A table's helper cursor went with the lost link: the reopened table has none, and its next
// search on the other index clones one on the new link.
TEST_F(ReconnectEndToEnd, AHelperCursorGoesWithTheLinkAndIsMadeAgainOnTheNewOne) {
  ASSERT_TRUE(by_id_->Locate("NAME", Variant("item c"), TLocateOptions{loCaseInsensitive}));
  EXPECT_EQ(Id(by_id_), 8);
  EXPECT_NE(by_id_->HelperCursor(), 0);
  // The client, its session and database, two table cursors and the helper, the query's
  // statement and its result set.
  EXPECT_EQ(TJZRemoteServerEngineTesting::LiveHandleCount(*Engine()), 8);
  ui_.Schedule([&] {
    server_->Restart();
    std::string why;
    ASSERT_TRUE(server_->WaitReady(&why)) << why;
    ui_.AnswerBox(mrYes);
  });
  LoseTheServer();
  ASSERT_TRUE(by_id_->Active());
  EXPECT_EQ(Id(by_id_), 8);
  EXPECT_EQ(by_id_->HelperCursor(), 0);
  EXPECT_EQ(TJZRemoteServerEngineTesting::LiveHandleCount(*Engine()), 7);
  ASSERT_TRUE(by_id_->Locate("NAME", Variant("item b"), TLocateOptions{loCaseInsensitive}));
  EXPECT_EQ(Id(by_id_), 9);
  EXPECT_NE(by_id_->HelperCursor(), 0);
  EXPECT_EQ(TJZRemoteServerEngineTesting::LiveHandleCount(*Engine()), 8);
  by_id_->Next();
  EXPECT_EQ(Id(by_id_), 10);
}

// Yes with the server still down: the reconnection fails, says so, and leaves everything closed.
TEST_F(ReconnectEndToEnd, YesWithTheServerStillDownClosesEverythingAndSaysSo) {
  // The connection is tried until the client's time-out: kept short here.
  comms_->SetTimeOut(1000);
  ui_.QueueAnswers({mrYes, mrOk});
  LoseTheServer();
  ASSERT_EQ(ui_.Boxes().size(), 2u);
  ExpectBox(0, TMsgDlgType::mtError, kQuestion, mbYes | mbNo);
  ExpectBox(1, TMsgDlgType::mtInformation, kFailed, mbOK);
  ExpectAllClosed();
  ExpectTheTreeOpensAgain();
}

// Yes with a server back that lacks the table: the log-in succeeds and the table's open fails. The
// new log-in is closed again, and nothing is left open, the client included.
TEST_F(ReconnectEndToEnd, AReconnectionThatFailsAfterItsLogInClosesThatToo) {
  ui_.Schedule([&] {
    ASSERT_EQ(std::remove((server_->DataDir() + "/tarvo.jzdb").c_str()), 0);
    server_->Restart();
    std::string why;
    ASSERT_TRUE(server_->WaitReady(&why)) << why;
    ui_.AnswerBox(mrYes);
  });
  ui_.Schedule([&] { ui_.AnswerBox(mrOk); });
  LoseTheServer();
  ASSERT_EQ(ui_.Boxes().size(), 2u);
  ExpectBox(1, TMsgDlgType::mtInformation, kFailed, mbOK);
  ExpectAllClosed();
}

// No: everything closed without a word more.
TEST_F(ReconnectEndToEnd, NoClosesEverything) {
  ui_.QueueAnswers({mrNo});
  LoseTheServer();
  ASSERT_EQ(ui_.Boxes().size(), 1u);
  ExpectBox(0, TMsgDlgType::mtError, kQuestion, mbYes | mbNo);
  ExpectAllClosed();
  ExpectTheTreeOpensAgain();
}

// The loss comes while the UI thread waits for a table's reply: the move fails with the lost
// link's 292, the table keeping its record, and the loss is handled when messages are next
// dispatched: the table that failed closes with the rest.
TEST_F(ReconnectEndToEnd, AMovePendingWhenTheServerGoesFailsWith292AndTheTreeCloses) {
  ui_.QueueAnswers({mrNo});
  server_->Pause();
  auto* transport = dynamic_cast<TjzThreadedTransport*>(Engine()->Transport());
  ASSERT_NE(transport, nullptr);
  std::thread killer([&] {
    // The move's request is out and cannot be answered: the server goes under it.
    jztest::WaitUntil([&] { return TjzTransportTesting::PendingCount(*transport) == 1; });
    server_->Kill();
  });
  jztest::ExpectRaise<EjzDatabaseError>([&] { by_id_->Next(); },
                                        [](const EjzDatabaseError& e) { EXPECT_EQ(e.ErrorCode(), 292); });
  killer.join();
  EXPECT_EQ(Id(by_id_), 4);
  ASSERT_TRUE(PumpUntil([&] { return !ui_.Boxes().empty() && !comms_->HandlingConnectionLoss(); }));
  EXPECT_EQ(ui_.Boxes().size(), 1u);
  ExpectAllClosed();
  ExpectTheTreeOpensAgain();
}

// A handler of one's own sees the question twice, the second time with its answer and the tree as
// the reconnection left it; no box is shown.
TEST_F(ReconnectEndToEnd, AHandlerOfItsOwnIsAskedBeforeAndAfter) {
  struct Call {
    bool starting;
    bool retry;
    bool connected;
  };
  std::vector<Call> calls;
  comms_->OnConnectionLost = [&](TObject* source, bool starting, bool& retry) {
    EXPECT_EQ(source, comms_.get());
    if (starting) retry = true;
    calls.push_back({starting, retry, comms_->IsConnected()});
  };
  comms_->SetTimeOut(1000);
  server_->Kill();
  ASSERT_TRUE(PumpUntil([&] { return calls.size() == 2; }));
  EXPECT_TRUE(ui_.Boxes().empty());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].starting && calls[0].retry && !calls[0].connected);
  EXPECT_TRUE(!calls[1].starting && calls[1].retry && !calls[1].connected);
  ExpectAllClosed();
}

}  // namespace
