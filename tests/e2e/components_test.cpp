// End to end: the connection components (comms engine, session, database by alias) against the
// jazmer-server program on loopback, and against the server engine in-process.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "classlib/streams.h"
#include "classlib/forms/forms_testing.h"
#include "classlib/strings.h"
#include "engine/jzdb.h"
#include "engine/jzdbbase.h"
#include "classlib/forms/headless.h"
#include "engine/jzlldict.h"
#include "engine/jzlogdlg.h"
#include "server/config.h"
#include "server/srvengine.h"
#include "server/srvengine_testing.h"
#include "tests/support/server_process.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using e2e::ServerProcess;

// Deleter that hands an object to Free instead of applying delete; unique_ptr does not call it for
// a null pointer.
template <typename T>
struct Freed {
  void operator()(T* p) const { Free(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Freed<T>>;

// Gives the server one alias and a database file named after it: "TARVO" yields the line "TARVO =
// TARVO.jzdb". With allow_empty_user on, the tests can connect without setting a user name.
std::string Config(const std::string& alias) {
  return "[server]\nallow_empty_user = yes\nsame_machine = no\n[aliases]\n" + alias + " = " + alias +
         ".jzdb\n";
}

// Servers that run at the same time need different n, since n picks the address; the tests here
// use 1 to 4.
std::unique_ptr<ServerProcess> StartServer(int n, const std::string& alias) {
  return e2e::StartServer(e2e::TestAddress(n), Config(alias));
}

// With extra set, POZN is appended after the other fields, so the field numbers used by the index
// stay the same in both layouts.
void GoodsFields(TjzDataDictionary& d, bool extra) {
  d.AddField("ID", "", 9, 0, 0, false, nullptr);
  d.AddField("KOD", "", 46, 10, 0, false, nullptr);
  d.AddField("CENA", "", 11, 0, 0, false, nullptr);
  if (extra) d.AddField("POZN", "", 46, 30, 0, false, nullptr);
  // Field numbers count from 0, so 1 is KOD.
  const std::int32_t kod[] = {1};
  d.AddIndex("Kod", "", 0, kod, {}, false, true, true);
}

// The bytes are copied out because the stream's memory goes away with the stream. Two dictionaries
// are then compared by their serialized form.
Bytes StreamOf(TjzDataDictionary& d) {
  TMemoryStream stream;
  d.WriteToStream(stream);
  const auto* p = static_cast<const std::uint8_t*>(stream.Memory());
  return Bytes(p, p + stream.Size());
}

// Uses EXPECT, not ASSERT, because a fatal assertion can only return from a void function. After a
// failed call the caller still gets whatever the stream holds.
Bytes FetchDictionary(TjzDatabase& db, const std::string& table) {
  TMemoryStream stream;
  EXPECT_EQ(db.GetTableDictionary(table, &stream), 0);
  const auto* p = static_cast<const std::uint8_t*>(stream.Memory());
  return Bytes(p, p + stream.Size());
}

// One tree: a client (given), its session and a database by alias.
struct Tree {
  // Only sets properties and opens nothing itself. The automatic session name must exist before it
  // is read back to link the database.
  Tree(TjzBaseClient* client, const std::string& alias) {
    session.reset(new TjzSession(nullptr));
    session->SetAutoSessionName(true);
    session->SetClientName(client->ClientName());
    session->GetOwner();  // linked by name, as the deferred pass after a load links it
    database.reset(new TjzDatabase(nullptr));
    database->SetDatabaseName("DB");
    database->SetSessionName(session->SessionName());
    database->SetAliasName(alias);
  }
  // The database goes before the session it is linked to.
  ~Tree() {
    database.reset();
    session.reset();
  }
  Ptr<TjzSession> session;
  Ptr<TjzDatabase> database;
};

// A table made from a dictionary, fetched back equal; a column added by a restructure whose task
// is polled to its end; the new dictionary fetched back.
void CreateAndRestructure(TjzBaseClient& client, Tree& tree) {
  TjzDataDictionary dict(4096);
  GoodsFields(dict, false);
  ASSERT_EQ(tree.database->CreateTable(true, "SOR0001", &dict), 0);
  // Nothing opened the session or the database explicitly, so these flags show that creating the
  // table brought up the whole chain.
  EXPECT_TRUE(client.IsConnected() && tree.session->Active() && tree.database->Active());
  // The table is asked for with a directory and an extension, yet must resolve to the bare SOR0001
  // created above.
  EXPECT_EQ(FetchDictionary(*tree.database, "C:\\data\\SOR0001.JZ2"), StreamOf(dict));

  TjzDataDictionary wider(4096);
  GoodsFields(wider, true);
  // Starts at -1 so that a restructure that reports success without giving a task number is
  // noticed.
  std::int32_t task = -1;
  ASSERT_EQ(tree.database->RestructureTable("SOR0001", &wider, task, nullptr), 0);
  EXPECT_NE(task, -1);
  bool completed = false;
  TjzTaskStatus status{};
  // A steady clock keeps the 30 second limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!completed && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(tree.session->GetTaskStatus(task, completed, status), 0);
    if (!completed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Tells a finished task from an expired deadline; before completion the new dictionary could not
  // be expected.
  ASSERT_TRUE(completed);
  EXPECT_EQ(FetchDictionary(*tree.database, "SOR0001"), StreamOf(wider));
}

TEST(ComponentsEndToEnd, ACommsEngineSessionAndDatabaseOpenInOrderAndCloseChildrenFirst) {
  // Declared first, so the server is destroyed last and outlives the client even when an assertion
  // leaves the test early.
  auto server = StartServer(1, "TARVO");
  Ptr<TjzCommsEngine> comms(new TjzCommsEngine(nullptr));
  comms->SetCommsEngineName("CommsE2E");
  comms->SetProtocol(ptTCPIP);
  comms->SetServerName("Jazmer@" + server->Address());
  comms->Open();
  EXPECT_TRUE(comms->Active());
  EXPECT_FALSE(comms->IsConnected());  // opening the client only marks it active
  {
    // The server is configured with "TARVO"; the different letter case here checks that alias
    // lookup ignores case.
    Tree tree(comms.get(), "Tarvo");
    CreateAndRestructure(*comms, tree);
    // Closing the client alone must close the session and the database below it and zero their
    // handles, while the objects stay usable.
    comms->Close();
    EXPECT_FALSE(tree.database->Active() || tree.session->Active() || comms->Active());
    EXPECT_EQ(tree.database->Handle(), 0);
    EXPECT_EQ(tree.session->Handle(), 0);
    // Opened again by the database: client, session and database in turn, on the same engine.
    tree.database->Open();
    EXPECT_TRUE(comms->IsConnected() && tree.session->Active());
    TStringList aliases;
    EXPECT_EQ(tree.session->GetAliasNames(&aliases, true), 0);
    ASSERT_EQ(aliases.Count(), 1);
    EXPECT_EQ(aliases.Strings(0), "TARVO");
  }
  comms.reset();
}

TEST(ComponentsEndToEnd, TheInProcessServerEngineServesTheSameTree) {
  e2e::TempDir dir;
  jzserver::EngineSettings settings;
  settings.data_dir = dir.path();
  settings.aliases = {{"TARVO", "tarvo.jzdb"}};
  // Held by a raw pointer and freed by hand at the end, because the client and the background
  // tasks must be finished with it first.
  auto* engine = new jzserver::TjzStoreServerEngine(nullptr, settings);
  Ptr<TjzClient> client(new TjzClient(nullptr));
  client->SetClientName("InProcess");
  client->SetServerEngine(engine);
  client->Open();
  {
    Tree tree(client.get(), "TARVO");
    CreateAndRestructure(*client, tree);
    client->Close();
    EXPECT_FALSE(tree.database->Active() || tree.session->Active());
  }
  // The order matters: the client that refers to the engine goes first, then outstanding tasks are
  // waited for, and only then is the engine freed.
  client.reset();
  jzserver::StoreServerEngineTesting::WaitForTasks(*engine);
  engine->Free();
}

// Each server has a single, different alias, so the alias list reveals which of them the session
// reached.
TEST(ComponentsEndToEnd, AServerNameChangedWhileClosedIsTheOneTheNextConnectionUses) {
  auto one = StartServer(2, "ONE");
  auto two = StartServer(3, "TWO");
  Ptr<TjzCommsEngine> comms(new TjzCommsEngine(nullptr));
  comms->SetCommsEngineName("Prologue");
  comms->SetProtocol(ptTCPIP);
  Ptr<TjzSession> session(new TjzSession(nullptr));
  session->SetSessionName("PrologueSession");
  session->SetClientName("Prologue");
  // Any count other than one gives "?", which matches neither expected name.
  auto aliases = [&] {
    TStringList list;
    EXPECT_EQ(session->GetAliasNames(&list, true), 0);
    return list.Count() == 1 ? list.Strings(0) : std::string("?");
  };
  comms->SetServerName("Jazmer@" + one->Address());
  comms->Open();
  session->Open();
  EXPECT_EQ(aliases(), "ONE");
  comms->Close();
  comms->SetServerName("Jazmer@" + two->Address());
  comms->Open();
  // Closing the client closed the session too, so it has to be opened again.
  session->Open();
  EXPECT_EQ(aliases(), "TWO");
  session.reset();
  comms.reset();
}

// The log-in through the headless log-on dialog against a server that checks passwords.
class DialogLogInEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    // Installed before any connection, so that the log-on dialog runs on the headless backend.
    Application->SetBackend(&ui_);
    std::string error;
    const std::optional<std::string> bob = jzserver::HashLine("bob", "right", &error);
    ASSERT_TRUE(bob) << error;
    server_ =
        std::make_unique<ServerProcess>(e2e::TestAddress(4), "[server]\nsame_machine = no\n[users]\n" + *bob +
                                                                 "\n[aliases]\nTARVO = tarvo.jzdb\n");
    std::string why;
    ASSERT_TRUE(server_->WaitReady(&why)) << why;
    comms_.reset(new TjzCommsEngine(nullptr));
    comms_->SetCommsEngineName("Checked");
    comms_->SetProtocol(ptTCPIP);
    comms_->SetServerName("Jazmer@" + server_->Address());
    // Only the user name is given; the password has to come from the dialog.
    comms_->SetUserName("bob");
    session_.reset(new TjzSession(nullptr));
    session_->SetSessionName("CheckedSession");
    session_->SetClientName("Checked");
  }
  // The backend is detached last, while ui_ still exists, so the global Application keeps no
  // pointer to a destroyed member.
  void TearDown() override {
    session_.reset();
    comms_.reset();
    server_.reset();
    Application->SetBackend(nullptr);
  }
  // The next log-on dialog: what it shows, then the password replaced by the text and Enter.
  void Answer(const std::string& password) {
    // The step runs later, when the dialog is up, so the password is captured by value.
    ui_.Schedule([this, password] {
      auto* dialog = dynamic_cast<TJZLoginDialog*>(Application->ActiveForm());
      ASSERT_NE(dialog, nullptr);
      shown_.push_back(dialog->UserName());
      beeps_.push_back(TApplicationTesting::BeepCount(*Application));
      // One backspace per character already in the box, then the new text: a leftover of five
      // characters gets five backspaces.
      ui_.Type(std::string(dialog->Password().size(), '\b') + password);
    });
    ui_.Schedule([this] { ui_.PressKey(VK_RETURN, 0); });
  }

  THeadlessBackend ui_;
  std::unique_ptr<ServerProcess> server_;
  Ptr<TjzCommsEngine> comms_;
  Ptr<TjzSession> session_;
  std::vector<std::string> shown_;
  std::vector<int> beeps_;
};

TEST_F(DialogLogInEndToEnd, AWrongPasswordShowsTheDialogAgainWithABeepAndTheRightOneIsAccepted) {
  // Application is shared by the tests, so beeps are counted from this baseline.
  const int beeps = TApplicationTesting::BeepCount(*Application);
  // Both answers are queued beforehand, because opening the session does not return until the
  // log-in is settled.
  Answer("wrong");
  Answer("right");
  comms_->Open();
  session_->Open();
  EXPECT_TRUE(comms_->IsConnected());
  EXPECT_TRUE(session_->Active());
  // Fatal, since the lines below index both entries.
  ASSERT_EQ(beeps_.size(), 2u);
  EXPECT_EQ(beeps_[0] - beeps, 0);  // the comms engine beeps before the second dialog only
  EXPECT_EQ(beeps_[1] - beeps, 1);
  EXPECT_EQ(shown_[0], "bob");
  EXPECT_EQ(comms_->GetUserName(), "bob");
}

TEST_F(DialogLogInEndToEnd, CancelFailsTheLogInWith10036) {
  ui_.Schedule([] {
    auto* dialog = dynamic_cast<TJZLoginDialog*>(Application->ActiveForm());
    ASSERT_NE(dialog, nullptr);
    dialog->btnCancel->Click();
  });
  comms_->Open();
  // Stays 0 if no exception comes, which then fails the comparison with 10036.
  std::int32_t code = 0;
  try {
    session_->Open();
  } catch (const EjzDatabaseError& e) {
    code = e.ErrorCode();
  }
  EXPECT_EQ(code, 10036);
  EXPECT_FALSE(session_->Active());
  EXPECT_FALSE(comms_->IsConnected());
}

}  // namespace
