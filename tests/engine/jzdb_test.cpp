// The connection components over a scripted engine handed to the client: the tree's order of
// opening and closing, deferred activation after a load, names and defaults, the log-in loop
// (with the headless log-on and server dialogs), task polling and the table operations.
#include "engine/jzdb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "classlib/forms/forms_testing.h"
#include "classlib/forms/headless.h"
#include "classlib/streams.h"
#include "engine/jzdb_testing.h"
#include "engine/jzdbbase.h"
#include "engine/jzhash.h"
#include "engine/jzlldict.h"
#include "engine/jzlogdlg.h"
#include "engine/jzsrintm.h"
#include "engine/jzsrvdlg.h"

namespace {

using testing::ElementsAre;

// Records every operation as a line and answers from its script.
class ScriptedEngine : public TjzIntermediateServerEngine {
 public:
  // The log belongs to the caller and must outlive the engine. The engine itself has no owner, so
  // whoever creates it frees it.
  explicit ScriptedEngine(std::vector<std::string>* log) : TjzIntermediateServerEngine(nullptr), log_(log) {}

  // The log-in: a password hash that AddClient accepts (nullopt: any), and results to give first.
  std::optional<std::uint32_t> accepted_hash;
  std::vector<std::int32_t> add_client_results;
  std::vector<std::string> aliases;
  std::vector<std::string> servers;
  std::int32_t close_database_result = 0;
  TjzHandle failing_database = 0;  // CloseDatabase of this one gives close_database_result
  std::int32_t task_result = 0;
  bool task_found = true;
  std::uint8_t task_done = 0;
  std::int32_t restructure_result = 0;

  void EnterInitializing() override {}
  void EnterShuttingDown() override {}
  void EnterInactive() override {}
  void EnterStarting() override {}

  std::int32_t AddClient(TjzHandle& client, std::string_view client_name, std::string_view user_name,
                         std::int32_t timeout, const std::uint32_t& hash) override {
    // Two spaces before the hash in an expected line, as in "AddClient  0", mean an empty user
    // name.
    Log("AddClient " + std::string(user_name) + " " + std::to_string(hash));
    // A scripted result goes before the hash check and is used up by the call. A 0 in the list
    // falls through and hands out a handle. Once the list is empty, accepted_hash decides again.
    if (!add_client_results.empty()) {
      const std::int32_t r = add_client_results.front();
      add_client_results.erase(add_client_results.begin());
      if (r != 0) return r;
    } else if (accepted_hash && hash != *accepted_hash) {
      return 10036;
    }
    client = ++next_;
    return 0;
  }
  std::int32_t RemoveClient(TjzHandle client) override { return Log("RemoveClient"); }
  std::int32_t SetClientTimeout(TjzHandle client, std::int32_t timeout) override {
    return Log("SetClientTimeout " + std::to_string(timeout));
  }
  std::int32_t SetSessionTimeout(TjzHandle client, TjzHandle session, std::int32_t timeout) override {
    return Log("SetSessionTimeout " + std::to_string(timeout));
  }
  std::int32_t SetDatabaseTimeout(TjzHandle database, std::int32_t timeout) override {
    return Log("SetDatabaseTimeout " + std::to_string(timeout));
  }
  std::int32_t AddSession(TjzHandle client, std::int32_t timeout, TjzHandle& session) override {
    session = ++next_;
    return Log("AddSession " + std::to_string(timeout));
  }
  std::int32_t RemoveSession(TjzHandle client, TjzHandle session) override { return Log("RemoveSession"); }
  std::int32_t SetCurrentSession(TjzHandle client, TjzHandle session) override {
    return Log("SetCurrentSession");
  }
  std::int32_t OpenDatabase(TjzHandle client, std::string_view alias, std::uint8_t open_mode,
                            std::uint8_t share_mode, std::int32_t timeout, TjzHandle& database) override {
    database = ++next_;
    names_[database] = std::string(alias);
    // The two modes are printed without a gap: "OpenDatabase TARVO 11" is open mode 1 and share
    // mode 1. Opening by path logs no modes.
    return Log("OpenDatabase " + std::string(alias) + " " + std::to_string(open_mode) +
               std::to_string(share_mode));
  }
  std::int32_t OpenDatabaseByPath(TjzHandle client, std::string_view path, std::uint8_t open_mode,
                                  std::uint8_t share_mode, std::int32_t timeout,
                                  TjzHandle& database) override {
    database = ++next_;
    names_[database] = std::string(path);
    return Log("OpenDatabaseByPath " + std::string(path));
  }
  std::int32_t CloseDatabase(TjzHandle database) override {
    // Logs the name given at opening instead of the handle, so expected lines don't depend on how
    // many handles were given out before. The line is logged even when the close then reports a
    // failure.
    Log("CloseDatabase " + names_[database]);
    return database == failing_database ? close_database_result : 0;
  }
  std::int32_t ListAliases(TjzRecordList& list, TjzHandle client) override {
    Log("ListAliases");
    for (const std::string& a : aliases) {
      // A record is a length byte, the characters and then zeros: "ALPHA" gives 5 in byte 0 and
      // its letters in bytes 1 to 5. An alias must therefore fit in kAliasRecordSize - 1 bytes.
      TjzRecord r(kAliasRecordSize, 0);
      r[0] = static_cast<std::uint8_t>(a.size());
      std::copy(a.begin(), a.end(), r.begin() + 1);
      list.push_back(r);
    }
    return 0;
  }
  std::int32_t GetServerNames(TStrings* list, std::int32_t timeout) override {
    Log("GetServerNames");
    for (const std::string& s : servers) list->Add(s);
    return 0;
  }
  std::int32_t GetTaskStatus(std::int32_t task_id, TjzHandle client, bool& found,
                             TjzTaskStatus& status) override {
    Log("GetTaskStatus " + std::to_string(task_id));
    // A failing poll returns before found and status are written, so the caller's variables keep
    // what they held.
    if (task_result != 0) return task_result;
    found = task_found;
    status.fill(0);
    // Bytes 20 and 28 are the two that the TaskStatus test reads back; the rest stay zero.
    status[20] = 50;
    status[28] = task_done;
    return 0;
  }
  std::int32_t CreateTable(TjzHandle database, bool overwrite, std::string_view table, std::uint8_t unused,
                           TjzDataDictionary& dictionary) override {
    return Log("CreateTable " + std::string(table) + " " + std::to_string(unused));
  }
  std::int32_t RestructureTable(TjzHandle database, std::string_view table, TjzDataDictionary& dictionary,
                                const TStrings* field_map, std::int32_t& task_id) override {
    std::string map;
    // Each entry is put after a space, so the entries "A=a" and "B=b" give " A=a B=b". A null map
    // adds nothing to the line.
    for (int i = 0; field_map != nullptr && i < field_map->Count(); ++i) map += " " + field_map->Strings(i);
    Log("RestructureTable " + std::string(table) + map);
    // On failure task_id is left alone, so the -1 that TableOperations expects must be set by the
    // database component.
    if (restructure_result != 0) return restructure_result;
    task_id = 7;
    return 0;
  }
  std::int32_t GetTableDictionary(TjzHandle database, std::string_view table, std::int32_t unused,
                                  TStream* stream) override {
    return Log("GetTableDictionary " + std::string(table));
  }

 private:
  // Gives 0 so that an override can record its line and report success in one statement.
  std::int32_t Log(const std::string& line) {
    log_->push_back(line);
    return 0;
  }
  std::vector<std::string>* log_;
  // One counter serves clients, sessions and databases. The first handle is 101, so 0 is not given
  // out, failing_database = 0 matches no open database, and a second log-in gets another client
  // handle.
  TjzHandle next_ = 100;
  std::map<TjzHandle, std::string> names_;
};

// Lets a unique_ptr release a component through Free. A unique_ptr calls its deleter for a
// non-null pointer only, so a released or empty Ptr is no special case.
template <typename T>
struct Freed {
  void operator()(T* p) const { Free(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Freed<T>>;

// A node whose reading from a stream a test drives: csLoading from Loading() to Loaded(),
// csReading while its properties are assigned.
template <typename Base>
class Streamed : public Base {
 public:
  using Base::Base;
  // Loading() comes first, then csReading is added to whatever state it left. Properties set
  // between BeginRead and EndRead are thus seen as streamed values, which the components put off
  // instead of carrying out.
  void BeginRead() {
    this->Loading();
    this->SetComponentState(this->ComponentState() | csReading);
  }
  void EndRead() {
    // Clears the one bit and keeps the others, so the node still counts as loading until the test
    // calls Loaded().
    this->SetComponentState(this->ComponentState() & ~static_cast<TComponentState>(csReading));
  }
};

// Gives the text of the exception that f throws, or an empty string if it throws none, so a
// comparison with an expected text also fails when nothing was thrown.
std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Gives the error code of a database error. The result is 0 when nothing is thrown, but also when
// the error carries no code, so 0 alone does not prove success. Exceptions of other types pass
// through and fail the test.
std::int32_t Code(const std::function<void()>& f) {
  try {
    f();
  } catch (const EjzDatabaseError& e) {
    return e.ErrorCode();
  }
  return 0;
}

// Builds the tree that the tests share: client "CE", session "S" under it and database "DB" under
// that, linked but not open. Every engine call lands in log_, so a test can compare the exact
// order of requests or clear the log to look at one step.
class DBComponentsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Must be in place before a component can show a dialog or message box, since the log-in and
    // the loss of a connection both do so.
    Application->SetBackend(&ui_);
    engine_ = new ScriptedEngine(&log_);
    client_.reset(new TjzCommsEngine(nullptr));
    client_->SetCommsEngineName("CE");
    // The fixture keeps the engine and frees it itself in TearDown.
    client_->SetServerEngine(engine_);
    session_.reset(new TjzSession(nullptr));
    session_->SetSessionName("S");
    session_->SetClientName("CE");
    database_.reset(new TjzDatabase(nullptr));
    database_->SetDatabaseName("DB");
    database_->SetSessionName("S");
    database_->SetAliasName("TARVO");
    // Linked by name, as the deferred pass after a load links them.
    session_->GetOwner();
    database_->GetOwner();
  }
  void TearDown() override {
    // Children go before their owners, and the engine goes after the client that uses it. The
    // backend is taken away last, when no component is left that could need it.
    database_.reset();
    session_.reset();
    client_.reset();
    Free(engine_);
    Application->SetBackend(nullptr);
  }

  THeadlessBackend ui_;
  std::vector<std::string> log_;
  ScriptedEngine* engine_ = nullptr;
  Ptr<TjzCommsEngine> client_;
  Ptr<TjzSession> session_;
  Ptr<TjzDatabase> database_;
};

TEST_F(DBComponentsTest, AProxyOpensItsOwnersTopDownAndClosingTheClientClosesChildrenFirst) {
  Ptr<TComponent> dataset(new TComponent(nullptr));
  // The dataset owns the proxy and frees it, so the test holds a plain pointer.
  auto* proxy = new TjzTableProxy(dataset.get());
  int dataset_closed = 0;
  proxy->CloseDataSet = [&] { ++dataset_closed; };
  proxy->SetDBName("SOR0001");
  proxy->SetSessionName("S");
  proxy->SetOwnerName("DB");
  // One call on the lowest node is enough: each node has its owner opened first, and the requests
  // therefore run from the client down to the database. The proxy adds no request of its own.
  proxy->Open();
  EXPECT_TRUE(client_->Active() && session_->Active() && database_->Active() && proxy->Active());
  EXPECT_THAT(log_,
              ElementsAre("AddClient  0", "AddSession 10000", "SetCurrentSession", "OpenDatabase TARVO 11"));
  EXPECT_EQ(proxy->ServerEngine(), engine_);
  log_.clear();
  client_->Close();
  EXPECT_FALSE(proxy->Active() || database_->Active() || session_->Active() || client_->Active());
  EXPECT_EQ(dataset_closed, 1);
  // The reverse order matters because a session's databases must be closed while the session still
  // exists, and the session while the client does.
  EXPECT_THAT(log_, ElementsAre("CloseDatabase TARVO", "RemoveSession", "RemoveClient"));
  EXPECT_EQ(client_->ClientID(), 0);
}

TEST_F(DBComponentsTest, ClosingTheLastSessionKeepsTheClientConnected) {
  session_->Open();
  session_->Close();
  EXPECT_TRUE(client_->IsConnected());
  // The missing RemoveClient line is the point here. SetCurrentSession is missing too, since it is
  // sent when a database opens and not when the session does.
  EXPECT_THAT(log_, ElementsAre("AddClient  0", "AddSession 10000", "RemoveSession"));
}

TEST_F(DBComponentsTest, OpeningRefusals) {
  Ptr<TjzSession> unnamed(new TjzSession(nullptr));
  // The bracket at the end gives the same code twice, in hexadecimal and in decimal: $D509 is
  // 54537.
  EXPECT_EQ(Message([&] { unnamed->Open(); }),
            "Jazmer: <unnamed TjzSession instance>: Please specify a [SessionName] for this component "
            "[$D509/54537]");
  Ptr<TjzCommsEngine> nameless(new TjzCommsEngine(nullptr));
  EXPECT_EQ(Code([&] { nameless->Open(); }), 54537);
  // With its own name set, the session gets past the first check and fails on the next one: no
  // client is called "nobody", which gives 54536 instead of 54537.
  unnamed->SetSessionName("Orphan");
  unnamed->SetClientName("nobody");
  EXPECT_EQ(Code([&] { unnamed->Open(); }), 54536);
  EXPECT_NE(Message([&] {
              unnamed->Open();
            }).find("TjzSession object [Orphan] has no owner in the database heirarchy"),
            std::string::npos);
  EXPECT_FALSE(unnamed->Active());
}

TEST_F(DBComponentsTest, AnOwnerNameThatDiffersInCaseOnlyChangesNothing) {
  session_->Open();
  session_->SetClientName("ce");
  EXPECT_TRUE(session_->Active());
  EXPECT_EQ(session_->OwnerItem(), client_.get());
  // A name that really differs closes the session and drops its link. The new owner is not looked
  // up at once, so OwnerItem() stays null.
  session_->SetClientName("[automatic]");
  EXPECT_FALSE(session_->Active());
  EXPECT_EQ(session_->OwnerItem(), nullptr);
}

TEST_F(DBComponentsTest, RenamingAnActiveSessionClosesItAndItsDatabases) {
  database_->Open();
  // The database is still linked to the session, so it is closed with it and takes over the new
  // name. Without that it would go on looking for a session "S" that no longer exists.
  session_->SetSessionName("S2");
  EXPECT_FALSE(session_->Active());
  EXPECT_FALSE(database_->Active());
  EXPECT_EQ(database_->SessionName(), "S2");
}

TEST_F(DBComponentsTest, ADeferredLoadOpensClientsSessionsDatabasesAndProxiesInThatOrder) {
  // Streamed in reverse: the proxy first, the client last.
  Ptr<TComponent> dataset(new TComponent(nullptr));
  auto* proxy = new Streamed<TjzTableProxy>(dataset.get());
  Ptr<Streamed<TjzDatabase>> db(new Streamed<TjzDatabase>(nullptr));
  Ptr<Streamed<TjzSession>> session(new Streamed<TjzSession>(nullptr));
  // This tree has an engine of its own but writes to the fixture's log, so the order of all
  // requests can be read in one place.
  auto* engine = new ScriptedEngine(&log_);
  Ptr<Streamed<TjzCommsEngine>> client(new Streamed<TjzCommsEngine>(nullptr));
  client->SetCommsEngineName("LoadedCE");
  client->SetServerEngine(engine);

  proxy->BeginRead();
  // The proxy keeps a loading flag of its own besides the component state, so both are set around
  // its properties.
  proxy->SetLoading(true);
  proxy->SetDBName("T");
  proxy->SetSessionName("LS");
  proxy->SetOwnerName("LDB");
  proxy->SetActive(true);
  proxy->SetLoading(false);
  proxy->EndRead();
  db->BeginRead();
  db->SetDatabaseName("LDB");
  db->SetSessionName("LS");
  db->SetAliasName("A");
  db->SetConnected(true);
  db->EndRead();
  session->BeginRead();
  session->SetSessionName("LS");
  session->SetClientName("LoadedCE");
  session->SetActive(true);
  session->EndRead();
  client->BeginRead();
  client->SetActive(true);
  client->SetActive(false);  // the last value read is the one carried out
  client->SetActive(true);
  client->EndRead();
  EXPECT_FALSE(proxy->Active() || db->Active() || session->Active() || client->Active());
  // One entry per component, however often its active state was set: the client's three calls
  // count once. Nothing has been opened so far, since an owner may not have been read yet.
  EXPECT_EQ(DeferredItemsSnapshot().size(), 4u);

  proxy->Loaded();  // the first Loaded runs the whole pass
  EXPECT_TRUE(proxy->Active() && db->Active() && session->Active() && client->Active());
  EXPECT_THAT(log_,
              ElementsAre("AddClient  0", "AddSession 10000", "SetCurrentSession", "OpenDatabase A 11"));
  EXPECT_TRUE(DeferredItemsSnapshot().empty());
  db->Loaded();
  session->Loaded();
  client->Loaded();
  delete proxy;  // deleted without Free still leaves its owner
  // The client goes before the engine it was given, as in TearDown. The session and the database
  // are freed after it, at the end of the scope.
  client.reset();
  Free(engine);
}

TEST_F(DBComponentsTest, ANodeSetInactiveWhileStreamedIsOnlyLinkedAfterTheLoad) {
  Ptr<Streamed<TjzDatabase>> db(new Streamed<TjzDatabase>(nullptr));
  db->BeginRead();
  db->SetDatabaseName("Linked");
  db->SetSessionName("S");
  db->SetConnected(false);
  db->EndRead();
  // Setting the state to false also enters the node in the list, because the pass has to link it
  // to its owner even if it is not to be opened.
  EXPECT_EQ(DeferredItemsSnapshot().size(), 1u);
  db->Loaded();
  EXPECT_FALSE(db->Active());
  EXPECT_EQ(db->OwnerItem(), session_.get());
  EXPECT_TRUE(log_.empty());
}

TEST_F(DBComponentsTest, ANodeFreedBeforeItsLoadLeavesTheDeferredList) {
  // A plain pointer, because the test frees this node itself while it is still waiting in the
  // list.
  auto* gone = new Streamed<TjzDatabase>(nullptr);
  Ptr<Streamed<TjzDatabase>> kept(new Streamed<TjzDatabase>(nullptr));
  for (auto* db : {gone, kept.get()}) {
    db->BeginRead();
    db->SetDatabaseName(db == gone ? "Gone" : "Kept");
    db->SetSessionName("S");
    db->SetAliasName("A");
    db->SetConnected(true);
    db->EndRead();
  }
  // Freeing must take the node off the list, or the pass that kept->Loaded() starts would work on
  // a deleted object.
  gone->Free();
  EXPECT_THAT(DeferredItemsSnapshot(), ElementsAre(kept.get()));
  kept->Loaded();
  EXPECT_TRUE(kept->Active());
  EXPECT_TRUE(DeferredItemsSnapshot().empty());
}

TEST_F(DBComponentsTest, AFailedDeferredActivationLeavesTheListAndClearsThePassFlag) {
  Ptr<Streamed<TjzDatabase>> db(new Streamed<TjzDatabase>(nullptr));
  db->BeginRead();
  db->SetDatabaseName("NoOwner");
  db->SetSessionName("NoSuchSession");
  db->SetConnected(true);
  db->EndRead();
  // The missing owner is reported by an exception out of Loaded(). The list and the flag must be
  // put right on that path too: an entry left behind would be tried again by the next component
  // that loads.
  EXPECT_EQ(Code([&] { db->Loaded(); }), 54536);
  EXPECT_FALSE(db->InDeferredPass());
  EXPECT_FALSE(db->Active());
  EXPECT_TRUE(DeferredItemsSnapshot().empty());
}

TEST_F(DBComponentsTest, AutoCreatedDatabasesAreAllClosedAndFreedEvenWhenOneCloseFails) {
  // The same alias appears twice in different letter case, yet must lead to one database.
  engine_->aliases = {"ALPHA", "BETA", "alpha"};
  session_->Open();
  // With true as the last argument a database is created for a known alias when none is found.
  // Later lookups in other letter case return that same object, and a name that is no alias gives
  // null.
  TjzBaseDatabase* alpha = FindDatabase(session_.get(), "alpha", true);
  TjzBaseDatabase* beta = FindDatabase(session_.get(), "Beta", true);
  ASSERT_NE(alpha, nullptr);
  ASSERT_NE(beta, nullptr);
  EXPECT_TRUE(alpha->AutoCreated());
  EXPECT_EQ(FindDatabase(session_.get(), "ALPHA", true), alpha);
  EXPECT_EQ(FindDatabase(session_.get(), "GAMMA", true), nullptr);
  EXPECT_EQ(FindDatabase(session_.get(), "GAMMA2", false), nullptr);
  alpha->Open();
  beta->Open();
  // The handle exists only once the database is open, so the failure can't be scripted earlier.
  engine_->failing_database = alpha->Handle();
  engine_->close_database_result = 10243;
  EXPECT_EQ(session_->Children().Count(), 3);  // DB, alpha, beta
  // The first failure is remembered and raised after the loop over the children is done. Beta is
  // therefore closed and both created databases are freed, while "DB", which was not created
  // automatically, stays.
  EXPECT_EQ(Code([&] { session_->FreeAutoCreatedChildren(); }), 10243);
  EXPECT_EQ(session_->Children().Count(), 1);
  EXPECT_EQ(session_->Children().GetItem(0), database_.get());
  // The created database has the spelling it was asked for, "Beta", and not the alias list's
  // "BETA".
  EXPECT_NE(std::count(log_.begin(), log_.end(), "CloseDatabase Beta"), 0);
}

TEST_F(DBComponentsTest, ChildListAssertsItsIndex) {
  // The session has one child, so index 1 is the first one out of range.
  EXPECT_EQ(Message([&] { session_->Children().GetItem(1); }).find("1 not < 1") != std::string::npos, true);
  TjzDBListItem* found = nullptr;
  // An empty name matches no child, while "db" finds "DB" since letter case is ignored.
  EXPECT_FALSE(session_->Children().FindItem("", found));
  EXPECT_TRUE(session_->Children().FindItem("db", found));
  EXPECT_EQ(found, database_.get());
}

TEST_F(DBComponentsTest, TimeOutsCascadeToWhatIsOpenAndFollowTheClientUnlessSet) {
  client_->SetTimeOut(3000);  // not connected: nothing sent
  EXPECT_TRUE(log_.empty());
  database_->Open();
  log_.clear();
  // Neither the session nor the database has a time-out of its own yet, so both take the client's
  // and each open object is told, from the top down.
  client_->SetTimeOut(2000);
  EXPECT_THAT(log_,
              ElementsAre("SetClientTimeout 2000", "SetSessionTimeout 2000", "SetDatabaseTimeout 2000"));
  log_.clear();
  session_->SetTimeOut(500);
  database_->SetTimeout(700);
  // Both now have their own values. The change still runs down the tree, but the session sends 500
  // again and the database 700; only the client sends 100. Before that, the session's 500 reached
  // the database because its own value was not yet set.
  client_->SetTimeOut(100);
  EXPECT_THAT(log_, ElementsAre("SetSessionTimeout 500", "SetDatabaseTimeout 500", "SetDatabaseTimeout 700",
                                "SetClientTimeout 100", "SetSessionTimeout 500", "SetDatabaseTimeout 700"));
}

// ----- Names and defaults

TEST_F(DBComponentsTest, ClientNamesAreUniqueOrNumbered) {
  Ptr<TjzClient> second(new TjzClient(nullptr));
  EXPECT_EQ(Message([&] { second->SetClientName("ce"); }),
            "Jazmer: Client name [ce] already exists [no error code]");
  // The same call does throw, as the message above shows. Its error carries no code, so Code()
  // gives 0.
  EXPECT_EQ(Code([&] { second->SetClientName("ce"); }), 0);
  second->SetAutoClientName(true);
  // rfind with position 0 tests for a prefix; what follows it is generated and not fixed.
  EXPECT_EQ(second->ClientName().rfind("JZClient_", 0), 0u);
  // With automatic naming a taken name gets a number instead of an error. "CE" belongs to the
  // fixture's client, so this one becomes "CE0", and the next finds that taken as well and becomes
  // "CE1".
  second->SetClientName("CE");
  EXPECT_EQ(second->ClientName(), "CE0");
  Ptr<TjzClient> third(new TjzClient(nullptr));
  third->SetAutoClientName(true);
  third->SetClientName("CE");
  EXPECT_EQ(third->ClientName(), "CE1");
  client_->SetCommsEngineName("ce");  // its own name in other letters
  EXPECT_EQ(client_->ClientName(), "ce");
  client_->Open();
  // Refused while the client is open, even though no other client has the name.
  EXPECT_EQ(Code([&] { client_->SetCommsEngineName("Other"); }), 54544);
  // Letter case is set aside by the locale's rules, Czech letters too; accents are not.
  Ptr<TjzClient> tea(new TjzClient(nullptr));
  tea->SetClientName("čaj");
  Ptr<TjzClient> loud(new TjzClient(nullptr));
  EXPECT_EQ(Message([&] { loud->SetClientName("ČAJ"); }),
            "Jazmer: Client name [ČAJ] already exists [no error code]");
  loud->SetClientName("caj");
  EXPECT_EQ(loud->ClientName(), "caj");
  tea->SetClientName("ČAJ");  // its own name in other letters
  EXPECT_EQ(tea->ClientName(), "ČAJ");
}

TEST_F(DBComponentsTest, SessionNamesAreUniqueInTheProcess) {
  Ptr<TjzSession> other(new TjzSession(nullptr));
  EXPECT_EQ(Code([&] { other->SetSessionName("s"); }), 54550);
  session_->SetSessionName("Šíp");
  EXPECT_EQ(Code([&] { other->SetSessionName("šÍP"); }), 54550);
  // Gives the fixture's session its first name back, so that the automatic naming below meets a
  // taken "S" and has to number it.
  session_->SetSessionName("S");
  other->SetAutoSessionName(true);
  other->SetSessionName("S");
  EXPECT_EQ(other->SessionName(), "S0");
}

TEST_F(DBComponentsTest, TheAutomaticClientStaysDefaultUntilAnotherTakesOver) {
  TjzBaseClient* automatic = FindAutomaticClient();
  ASSERT_NE(automatic, nullptr);
  EXPECT_TRUE(automatic->IsDefault());
  // There must be a default client at any time, so the automatic one can't simply give up the
  // role. It loses it when another client takes it, and gets it back when that client lets go.
  automatic->SetIsDefault(false);
  EXPECT_TRUE(automatic->IsDefault());
  client_->SetIsDefault(true);
  EXPECT_FALSE(automatic->IsDefault());
  EXPECT_EQ(FindDefaultClient(), client_.get());
  // The default session is looked up under the default client, so it changes along with it: first
  // "S", later the "[automatic]" one.
  EXPECT_EQ(FindDefaultSession(), session_.get());
  {
    Ptr<TjzSession> made(new TjzSession(nullptr));  // takes the default client's name
    EXPECT_EQ(made->ClientName(), "CE");
  }
  client_->SetIsDefault(false);
  EXPECT_TRUE(automatic->IsDefault());
  EXPECT_EQ(FindDefaultSession()->SessionName(), "[automatic]");
}

TEST_F(DBComponentsTest, CommsEngineSettingsWhileActive) {
  // Longer names are cut to 63 characters without an error.
  client_->SetServerName(std::string(70, 'x'));
  EXPECT_EQ(client_->ServerName(), std::string(63, 'x'));
  client_->Open();
  // Writing back the value already held is refused as well: the check looks at the open state and
  // does not compare values.
  EXPECT_EQ(Code([&] { client_->SetServerName(client_->ServerName()); }), 54544);
  EXPECT_EQ(Code([&] { client_->SetProtocol(client_->Protocol()); }), 54544);
  EXPECT_EQ(Code([&] { client_->SetUserName("u"); }), 54544);
  client_->Close();
  TStringList list;
  // The list of servers needs an open client, which is why ServerChoice opens one first.
  EXPECT_EQ(Code([&] { client_->GetServerNames(&list); }), 54543);
}

// ----- Log-in

struct LoginCase {
  // Also becomes the name of the test, with spaces turned into underscores, so it may hold letters
  // and spaces only and must be unique in the list.
  const char* what;
  // True runs the case on the fixture's TjzCommsEngine, false on a plain TjzClient. The two differ
  // in when they beep.
  bool comms;
  int retries;
  std::vector<std::int32_t> results;  // AddClient results in turn (then success)
  std::vector<int> answers;           // per prompt: 1 OK, 0 Cancel, -1 leave the result unset
  std::int32_t code;                  // 0: logged in
  int prompts;
  int beeps;
};

// Runs a scripted log-in per case, with the OnLogin handler in place of the dialog, and checks the
// result, the number of prompts and the beeps.
class LoginLoopTest : public DBComponentsTest, public testing::WithParamInterface<LoginCase> {};

TEST_P(LoginLoopTest, Runs) {
  const LoginCase& c = GetParam();
  Ptr<TjzClient> plain(new TjzClient(nullptr));
  TjzBaseClient* client = client_.get();
  if (!c.comms) {
    plain->SetClientName("Plain");
    // The plain client shares the scripted engine, and the session is moved over to it by name.
    plain->SetServerEngine(engine_);
    session_->SetClientName("Plain");
    client = plain.get();
  }
  client->SetPasswordRetries(c.retries);
  engine_->add_client_results = c.results;
  int prompts = 0;
  session_->OnLogin = [&](TObject*, std::string& user, std::string& password, bool& ok) {
    // Using at() makes a prompt beyond the listed answers throw instead of reading past the end of
    // the vector.
    const int answer = c.answers.at(static_cast<std::size_t>(prompts++));
    // With -1 the flag keeps the value it came with. The case "result left unset" then fails like
    // a cancelled one, so that value must be false.
    if (answer >= 0) ok = answer == 1;
    user = "user" + std::to_string(prompts);
    password = "pw";
  };
  // The count runs on for the whole process, so the case looks at the difference.
  const int beeps = TApplicationTesting::BeepCount(*Application);
  const std::int32_t code = Code([&] { session_->Open(); });
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(prompts, c.prompts);
  EXPECT_EQ(TApplicationTesting::BeepCount(*Application) - beeps, c.beeps);
  EXPECT_EQ(session_->Active(), c.code == 0);
  EXPECT_EQ(client->IsConnected(), c.code == 0);
  if (c.code == 0 && c.prompts > 0) {
    // Each prompt gives another user name, so the client must hold the one from the last prompt,
    // "user2" after two.
    EXPECT_EQ(client->GetUserName(), "user" + std::to_string(c.prompts));
  }
  client->Close();
}

// The first attempt is made without a prompt, and the retries count the prompts after it: in "all
// rejected" 2 retries make 3 attempts. The comms engine is silent before the first prompt and
// beeps before later ones; the plain client beeps before each. A 288 on the first attempt ends the
// log-in at once, but after a prompt it leads to another prompt, like a wrong password.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginLoopTest,
    testing::Values(LoginCase{"accepted", true, 3, {}, {}, 0, 0, 0},
                    LoginCase{"no retries", true, 0, {10036}, {}, 10036, 0, 0},
                    LoginCase{"cancelled", true, 3, {10036}, {0}, 10036, 1, 0},
                    LoginCase{"second prompt", true, 3, {10036, 10036}, {1, 1}, 0, 2, 1},
                    LoginCase{"plain beeps each", false, 3, {10036, 10036}, {1, 1}, 0, 2, 2},
                    LoginCase{"all rejected", false, 2, {10036, 10036, 10036}, {1, 1}, 10036, 2, 2},
                    LoginCase{"first timeout", true, 3, {288}, {}, 288, 0, 0},
                    LoginCase{"timeout after a prompt", true, 3, {10036, 288}, {1, 1}, 0, 2, 1},
                    LoginCase{"result left unset", true, 3, {10036}, {-1}, 10036, 1, 0}),
    [](const testing::TestParamInfo<LoginCase>& info) {
      std::string name = info.param.what;
      for (char& ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

TEST_F(DBComponentsTest, ARejectedLogInReadsAsTheServersText) {
  client_->SetPasswordRetries(0);
  // An empty password hashes to 0, so requiring 1 makes the first attempt fail, and with no
  // retries the error comes out without a dialog.
  engine_->accepted_hash = 1;
  EXPECT_EQ(Message([&] { session_->Open(); }), "Jazmer: Unknown user name or password. [$2734/10036]");
}

// The headless log-on dialog: a wrong password, the dialog again with a beep, the right one.
TEST_F(DBComponentsTest, TheLogOnDialogIsShownAgainAfterAWrongPassword) {
  engine_->accepted_hash = PasswordHash("right");
  client_->SetUserName("bob");
  std::vector<std::string> shown;
  std::vector<int> beeps_at;
  const int beeps = TApplicationTesting::BeepCount(*Application);
  auto prompt = [&](const std::string& typed) {
    // Scheduled steps run later, while the modal dialog is open. The typed text is captured by
    // copy because the argument is gone by then, whereas the vectors live until the end of the
    // test.
    ui_.Schedule([&, typed] {
      auto* dialog = dynamic_cast<TJZLoginDialog*>(Application->ActiveForm());
      ASSERT_NE(dialog, nullptr);
      shown.push_back(dialog->UserName() + "/" + dialog->Password());
      beeps_at.push_back(TApplicationTesting::BeepCount(*Application) - beeps);
      // The dialog comes up with the last password in it, so one backspace per character clears it
      // first: five for "wrong", none the first time.
      ui_.Type(std::string(dialog->Password().size(), '\b') + typed);
    });
    ui_.Schedule([&] { ui_.PressKey(VK_RETURN, 0); });
  };
  prompt("wrong");
  prompt("right");
  session_->Open();
  EXPECT_TRUE(client_->IsConnected());
  // The second prompt shows what the first gave; the comms engine beeps before it only.
  EXPECT_THAT(shown, ElementsAre("bob/", "bob/wrong"));
  EXPECT_THAT(beeps_at, ElementsAre(0, 1));
  // Three attempts for two prompts: the first goes out with an empty password, hash 0, before a
  // dialog is shown.
  EXPECT_THAT(log_,
              ElementsAre("AddClient bob 0", "AddClient bob " + std::to_string(PasswordHash("wrong")),
                          "AddClient bob " + std::to_string(PasswordHash("right")), "AddSession 10000"));
}

TEST_F(DBComponentsTest, CancelOnTheLogOnDialogFailsTheLogIn) {
  engine_->accepted_hash = PasswordHash("right");
  ui_.Schedule([&] { ui_.Click(*dynamic_cast<TJZLoginDialog*>(Application->ActiveForm())->btnCancel); });
  // Cancelling raises the error of the rejected attempt and has no code of its own.
  EXPECT_EQ(Code([&] { session_->Open(); }), 10036);
  EXPECT_FALSE(session_->Active());
  // Active and connected are two states: the client was opened on the way to the log-in and stays
  // so, but it holds no log-in.
  EXPECT_TRUE(client_->Active());
  EXPECT_FALSE(client_->IsConnected());
}

// Closing the log-on dialog activates the window beneath, whose handler may open the session
// again: that open is refused while the first log-in runs, and one answer is one log-in.
TEST_F(DBComponentsTest, ASessionOpenedInsideTheLogInIsRefusedAndTheAnswerLogsInOnce) {
  engine_->accepted_hash = PasswordHash("right");
  std::vector<std::int32_t> nested;
  bool prompted = false;
  session_->OnLogin = [&](TObject*, std::string& user, std::string& password, bool& ok) {
    // The nested open is made at the first prompt only. Its error is caught here by Code(), so the
    // outer log-in goes on and can use the answer given below.
    if (!std::exchange(prompted, true)) nested.push_back(Code([&] { session_->Open(); }));
    user = "bob";
    password = "right";
    ok = true;
  };
  session_->Open();
  EXPECT_THAT(nested, ElementsAre(13062));
  EXPECT_TRUE(session_->Active());
  // The mark that refuses nested opens must be gone after the log-in, or the client could not
  // connect again.
  EXPECT_FALSE(client_->Connecting());
  EXPECT_THAT(log_, ElementsAre("AddClient  0", "AddClient bob " + std::to_string(PasswordHash("right")),
                                "AddSession 10000"));
  // Once the log-in is done the client connects again as before.
  client_->Close();
  // Without the handler a prompt would bring up the dialog, so any password is accepted from here
  // on and no prompt is needed.
  session_->OnLogin = nullptr;
  engine_->accepted_hash.reset();
  session_->Open();
  EXPECT_TRUE(client_->IsConnected());
}

// ----- Server choice

TEST_F(DBComponentsTest, ServerChoice) {
  client_->Open();
  std::string name;
  // A single server is taken without asking. No dialog step is scheduled here, so the name must
  // come straight from the list.
  engine_->servers = {"Solo@10.0.0.1"};
  session_->ChooseServer(name);
  EXPECT_EQ(name, "Solo@10.0.0.1");

  // Out of order and with a duplicate: the dialog must list the names sorted and once each, with
  // the first one selected.
  engine_->servers = {"B@2", "A@1", "B@2"};
  std::vector<std::string> listed;
  ui_.Schedule([&] {
    auto* dialog = dynamic_cast<TJZPickServerDlg*>(Application->ActiveForm());
    ASSERT_NE(dialog, nullptr);
    for (int i = 0; i < dialog->CBNames->Items().Count(); ++i)
      listed.push_back(dialog->CBNames->Items().Strings(i));
    EXPECT_EQ(dialog->CBNames->ItemIndex(), 0);
    ui_.Choose(*dialog->CBNames, 1);
  });
  // A step of its own, so that the click comes after the choice made in the step before it.
  ui_.Schedule([&] { ui_.Click(*dynamic_cast<TJZPickServerDlg*>(Application->ActiveForm())->OKBtn); });
  session_->ChooseServer(name);
  EXPECT_THAT(listed, ElementsAre("A@1", "B@2"));
  EXPECT_EQ(name, "B@2");

  ui_.Schedule([&] { ui_.CloseWindow(*Application->ActiveForm()); });
  session_->ChooseServer(name);
  EXPECT_EQ(name, "A@1");  // cancelled: the first of the sorted list

  std::vector<bool> find_events;
  session_->OnFindServers = [&](TObject*, bool starting) { find_events.push_back(starting); };
  session_->OnChooseServer = [&](TObject*, TStrings* names, std::string& chosen, bool& result) {
    // The handler gets the same sorted list without duplicates, so index 1 is "B@2". The search
    // events come as a pair, true before the servers are asked and false afterwards.
    chosen = names->Strings(1);
    result = true;
  };
  session_->ChooseServer(name);
  EXPECT_EQ(name, "B@2");
  EXPECT_THAT(find_events, ElementsAre(true, false));
  session_->OnChooseServer = [](TObject*, TStrings*, std::string&, bool&) {};
  session_->ChooseServer(name);
  EXPECT_EQ(name, "A@1");  // the handler chose none
  // The name still holds "A@1" from the call before and must be emptied, not left as it was.
  engine_->servers = {};
  session_->ChooseServer(name);
  EXPECT_EQ(name, "");  // no server answered
}

// ----- Tasks and tables

TEST_F(DBComponentsTest, TaskStatus) {
  bool completed = false;
  TjzTaskStatus status;
  // Filled with a value that is neither 0 nor 1, so the bytes checked below must have been written
  // by the call.
  status.fill(0xEE);
  // The id -1 stands for no task, which is what RestructureTable gives back on failure. It counts
  // as completed, and the engine is not asked, so the call works on a closed session.
  EXPECT_EQ(session_->GetTaskStatus(-1, completed, status), 0);
  EXPECT_TRUE(completed);
  EXPECT_EQ(status[20], 0);
  EXPECT_EQ(status[28], 1);
  EXPECT_TRUE(log_.empty());

  session_->Open();
  completed = false;
  EXPECT_EQ(session_->GetTaskStatus(7, completed, status), 0);
  EXPECT_FALSE(completed);
  EXPECT_EQ(status[20], 50);
  engine_->task_done = 1;
  EXPECT_EQ(session_->GetTaskStatus(7, completed, status), 0);
  EXPECT_TRUE(completed);

  completed = false;
  // The poll succeeds but the engine doesn't know the task. That becomes error 8712, and completed
  // must stay false so that a waiting caller doesn't take it for the end of the work.
  engine_->task_found = false;
  EXPECT_EQ(session_->GetTaskStatus(8, completed, status), 8712);
  EXPECT_FALSE(completed);
  engine_->task_result = 10243;  // the poll itself fails: its code, nothing else read
  EXPECT_EQ(session_->GetTaskStatus(8, completed, status), 10243);
  EXPECT_FALSE(completed);
}

TEST_F(DBComponentsTest, TableOperations) {
  TjzDataDictionary dict(4096);
  // A table name may have 31 characters at most. The check comes before the database is opened, so
  // one character more leaves no trace in the log.
  EXPECT_EQ(database_->CreateTable(true, std::string(32, 'T'), &dict), kErrorInvalidParameter);
  EXPECT_TRUE(log_.empty());  // nothing sent, nothing opened
  EXPECT_FALSE(database_->Active());
  // A valid call on a closed database opens it first, so the request is not the first line in the
  // log.
  EXPECT_EQ(database_->CreateTable(true, std::string(31, 'T'), &dict), 0);
  EXPECT_TRUE(database_->Active());
  EXPECT_EQ(log_.back(), "CreateTable " + std::string(31, 'T') + " 0");

  TMemoryStream stream;
  // The engine is given the bare table name: folder and extension are cut off. RestructureTable
  // does the same below.
  EXPECT_EQ(database_->GetTableDictionary("C:\\data\\SOR0001.JZ2", &stream), 0);
  EXPECT_EQ(log_.back(), "GetTableDictionary SOR0001");

  // Entered out of order and with a duplicate; the engine gets the entries sorted and once each, "
  // A=a B=b".
  TStringList map;
  map.Add("B=b");
  map.Add("A=a");
  map.Add("A=a");
  std::int32_t task = 0;
  EXPECT_EQ(database_->RestructureTable("x\\SOR0001.JZ2", &dict, task, &map), 0);
  EXPECT_EQ(task, 7);
  EXPECT_EQ(log_.back(), "RestructureTable SOR0001 A=a B=b");
  engine_->restructure_result = 10243;
  EXPECT_EQ(database_->RestructureTable("SOR0001", &dict, task, nullptr), 10243);
  // The 7 from the call before must not survive a failure, or the caller would poll a task that
  // was never started.
  EXPECT_EQ(task, -1);
}

struct OpenCase {
  const char* alias;
  const char* name;
  bool read_only, exclusive;
  // The whole log line expected for the opening request.
  const char* sent;
};

class DatabaseOpenTest : public DBComponentsTest, public testing::WithParamInterface<OpenCase> {};

// The properties are set before Open because they are locked afterwards. The last check shows that
// this holds even for a value that doesn't change anything.
TEST_P(DatabaseOpenTest, SendsTheNameAndModes) {
  const OpenCase& c = GetParam();
  database_->SetAliasName(c.alias);
  database_->SetDatabaseName(c.name);
  database_->SetReadOnly(c.read_only);
  database_->SetExclusive(c.exclusive);
  database_->Open();
  EXPECT_EQ(log_.back(), c.sent);
  EXPECT_EQ(Code([&] { database_->SetAliasName("X"); }), 54551);
  EXPECT_EQ(Code([&] { database_->SetReadOnly(false); }), 54551);
}

// An empty alias makes the database name count instead. Either one is opened as a path if it holds
// a colon or backslash, and the database names "." and ".." are paths too; other names go out as
// aliases. Read-only together with exclusive turns the modes from 11 into 00.
INSTANTIATE_TEST_SUITE_P(
    Cases, DatabaseOpenTest,
    testing::Values(OpenCase{"0001", "DB", false, false, "OpenDatabase 0001 11"},
                    OpenCase{"", "C:\\Data", false, false, "OpenDatabaseByPath C:\\Data"},
                    OpenCase{"", ".", false, false, "OpenDatabaseByPath ."},
                    OpenCase{"", "..", false, false, "OpenDatabaseByPath .."},
                    OpenCase{"", "TARVO", true, true, "OpenDatabase TARVO 00"},
                    // An alias name with ":" or "\\" is opened as a path as well.
                    OpenCase{"C:\\Other", "DB", false, true, "OpenDatabaseByPath C:\\Other"},
                    OpenCase{"srv:db", "DB", false, false, "OpenDatabaseByPath srv:db"}));

TEST_F(DBComponentsTest, DatabaseNames) {
  engine_->aliases = {"TARVO"};
  Ptr<TComponent> form(new TComponent(nullptr));
  // Having a component owner matters here: it is what makes the name be compared with the server's
  // aliases.
  auto* owned = new TjzDatabase(form.get());
  owned->SetSessionName("S");
  EXPECT_EQ(Code([&] { owned->SetDatabaseName("tarvo"); }), 54555);
  // The question opened the session and client for the call only.
  EXPECT_FALSE(session_->Active() || client_->Active());
  // Another code than for an alias: this name is taken by the fixture's database, again without
  // regard to letter case.
  EXPECT_EQ(Code([&] { owned->SetDatabaseName("db"); }), 54556);
  owned->SetAutoDatabaseName(true);
  owned->SetDatabaseName("DB");
  EXPECT_EQ(owned->DatabaseName(), "DB0");
  Ptr<TjzDatabase> free_standing(new TjzDatabase(nullptr));
  free_standing->SetDatabaseName("TARVO");  // no component owner: no alias check
  EXPECT_EQ(free_standing->DatabaseName(), "TARVO");
}

TEST_F(DBComponentsTest, AProxyFollowsADatasetsDatabaseByAliasAndOnItsForm) {
  engine_->aliases = {"SHOP"};
  Ptr<TComponent> form(new TComponent(nullptr));
  auto* dataset = new TComponent(form.get());
  auto* proxy = new TjzTableProxy(dataset);
  proxy->SetDBName("T");
  proxy->SetSessionName("S");
  proxy->SetOwnerName("SHOP");  // an alias, no database component
  proxy->Open();
  auto* made = proxy->GetDatabase();
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(made->AutoCreated());
  EXPECT_EQ(made->DatabaseName(), "SHOP");
  // Closed before it is pointed at another database.
  proxy->Close();
  auto* on_form = new TjzDatabase(form.get());
  on_form->SetSessionName("S");
  on_form->SetDatabaseName("Local");
  proxy->SetOwnerName("Local");
  // The database is found by name on the form that owns the dataset, and no new one is created for
  // it.
  EXPECT_EQ(proxy->GetOwner(), on_form);
  // From here on the pointer in made is no longer valid. The proxy must have dropped its link to
  // the session as well, or the next line would get a deleted object.
  session_.reset();  // frees the database it made
  EXPECT_EQ(proxy->GetSession(), nullptr);
}

// A lost connection reaches the client as the engine's notification with the client's handle. The
// lost objects are forgotten without a request; a loss of another handle, or of a closed client,
// changes nothing.
TEST_F(DBComponentsTest, ALostConnectionForgetsTheTreeWithoutTheServerAndIsIgnoredForOthers) {
  database_->Open();
  const TjzHandle id = client_->ClientID();
  log_.clear();
  // A handle that belongs to no client, so there must be neither a question nor a change in the
  // tree.
  engine_->NotifyDependentsWithData(kNotifyConnectionLost, id + 100);
  EXPECT_TRUE(client_->IsConnected() && database_->Active());
  EXPECT_TRUE(ui_.Boxes().empty());

  // Queued beforehand, because the box is shown and answered inside the notification call.
  ui_.QueueAnswers({mrNo});
  engine_->NotifyDependentsWithData(kNotifyConnectionLost, id);
  ASSERT_EQ(ui_.Boxes().size(), 1u);
  EXPECT_EQ(ui_.Boxes()[0].request.text, "Spojení se serverem bylo ztraceno. Obnovit ?");
  EXPECT_FALSE(client_->Active() || session_->Active() || database_->Active());
  // The handles must be zeroed, or a later close would send requests for objects that the server
  // no longer knows.
  EXPECT_EQ(client_->ClientID(), 0);
  EXPECT_EQ(session_->Handle(), 0);
  EXPECT_EQ(database_->Handle(), 0);
  EXPECT_TRUE(log_.empty());

  // The closed client's own handle is now 0, so comparing handles alone would make this one match.
  // The old handle must not match any more either.
  engine_->NotifyDependentsWithData(kNotifyConnectionLost, 0);
  engine_->NotifyDependentsWithData(kNotifyConnectionLost, id);
  EXPECT_EQ(ui_.Boxes().size(), 1u);
  EXPECT_TRUE(log_.empty());
}

// Yes: a new log-in, and what was open opens again on it; nothing is sent for the lost objects.
TEST_F(DBComponentsTest, AReconnectionLogsInAgainAndOpensWhatWasOpen) {
  Ptr<TjzDatabase> closed(new TjzDatabase(nullptr));
  closed->SetDatabaseName("DB2");
  closed->SetSessionName("S");
  closed->SetAliasName("OTHER");
  // Links the database under the session without opening it, so the reconnection meets a closed
  // child in the tree.
  closed->GetOwner();
  database_->Open();
  const TjzHandle id = client_->ClientID();
  log_.clear();
  ui_.QueueAnswers({mrYes});
  engine_->NotifyDependentsWithData(kNotifyConnectionLost, id);
  // No CloseDatabase, RemoveSession or RemoveClient comes first: the old objects are dropped
  // locally and the tree is then opened from the top as if for the first time.
  EXPECT_THAT(log_,
              ElementsAre("AddClient  0", "AddSession 10000", "SetCurrentSession", "OpenDatabase TARVO 11"));
  EXPECT_TRUE(client_->IsConnected() && session_->Active() && database_->Active());
  EXPECT_NE(client_->ClientID(), id);
  // What was closed before the loss stays closed, though it hangs under the same session as the
  // database that was opened again.
  EXPECT_FALSE(closed->Active());
  EXPECT_EQ(ui_.Boxes().size(), 1u);
}

}  // namespace
