#include "server/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/jzllthrd_testing.h"
#include "classlib/streams.h"
#include "engine/jzclrec.h"
#include "engine/jzclreng.h"
#include "engine/jzclreng_testing.h"
#include "engine/jzhash.h"
#include "engine/jzlllgcy.h"
#include "engine/jzlllgcy_testing.h"
#include "engine/jzllthrd.h"
#include "engine/jzllwsck.h"
#include "platform/kernel_testing.h"
#include "platform/messages.h"
#include "platform/oscalls.h"
#include "platform/threads.h"
#include "platform/tick.h"
#include "server/diagnose.h"
#include "server/handler.h"
#include "server/server_testing.h"
#include "server/srvengine.h"
#include "tests/server/write_waiters.h"
#include "tests/server/table_fixture.h"
#include "tests/support/address.h"
#include "tests/support/child_process.h"
#include "tests/support/client.h"
#include "tests/support/loopback.h"
#include "tests/support/owned.h"
#include "tests/support/poll_hold.h"
#include "tests/support/rendezvous.h"
#include "tests/support/reply.h"
#include "tests/support/wait.h"

namespace jzserver {
namespace {

using jztest::Bytes;
using jztest::Client;
using jztest::Link;
using jztest::PumpUntil;
using Reply = jztest::CapturedReply;

// The server tests' own block of loopback addresses, apart from the end-to-end tests'.
std::string TestAddress(int n) {
  return jztest::TestAddress(200, n);
}

ServerConfig TestConfig(const std::string& address) {
  ServerConfig config;
  config.address = address;
  config.allow_empty_user = true;
  config.diagnostics = true;
  // Not on the same-machine bus: its rendezvous directory is shared by every process of the user.
  config.same_machine = false;
  return config;
}

// A transport's probe summed over the server's transports that are on.
int SumOverTransports(const JazmerServer& server, int (*count)(const TjzLegacyTransport&)) {
  int sum = 0;
  for (const TjzLegacyTransport* transport : JazmerServerTesting::Transports(server))
    sum += count(*transport);
  return sum;
}

// Requests of the links that wait for their turn or are being served now, and of those the ones
// that wait behind an earlier request of their link, on every transport.
int RequestsInService(const JazmerServer& server) {
  return SumOverTransports(server, &TjzLegacyTransportTesting::StrandRequests);
}
int RequestsWaiting(const JazmerServer& server) {
  return SumOverTransports(server, &TjzLegacyTransportTesting::StrandRequestsWaiting);
}
// How long a thread that has served a link's requests stays on the link for its next one, on every
// transport: a stay made long, before Start, so that the next request certainly finds it.
void SetLingerMs(JazmerServer& server, int ms) {
  for (TjzLegacyTransport* transport : JazmerServerTesting::Transports(server))
    TjzLegacyTransportTesting::SetLingerMs(*transport, ms);
}
// The links a serving thread stays on now, and the requests such threads have taken.
int LinksLingeredOn(const JazmerServer& server) {
  return SumOverTransports(server, &TjzLegacyTransportTesting::LinksLingeredOn);
}
int RequestsTakenLingering(const JazmerServer& server) {
  return SumOverTransports(server, &TjzLegacyTransportTesting::RequestsTakenLingering);
}
// Quick requests that the threads of the same-machine bus's lanes answered where they read them.
int ServedOnLane(const JazmerServer& server) {
  return SumOverTransports(server, &TjzLegacyTransportTesting::ServedOnLane);
}
// Requests that those threads put behind their link's strand (a thread serving the link still).
int JoinedOnLane(const JazmerServer& server) {
  return SumOverTransports(server, &TjzLegacyTransportTesting::JoinedOnLane);
}

class EmbeddedServerTest : public jztest::LoopbackTest {};

TEST(LogInDecisionTest, UsersAreAdmittedByTheListAndTheSettings) {
  ServerConfig config;
  config.users["alice"] = UserEntry{0x6783};
  struct Case {
    const char* name;
    bool secure;
    bool allow_empty;
    const char* user;
    LogInDecision expected;
  };
  const Case cases[] = {
      {"listed user, secure", true, false, "alice", {0, 0x6783, true}},
      {"listed user, not secure", false, false, "alice", {0, 0x6783, false}},
      {"unknown user", true, true, "bob", {10036, 0, false}},
      {"user names are exact", true, false, "Alice", {10036, 0, false}},
      {"empty user, not admitted", true, false, "", {10036, 0, false}},
      {"empty user, admitted", true, true, "", {0, 0, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config.secure = c.secure;
    config.allow_empty_user = c.allow_empty;
    const LogInDecision d = DecideLogIn(config, c.user);
    EXPECT_EQ(d.error_code, c.expected.error_code);
    EXPECT_EQ(d.password_hash, c.expected.password_hash);
    EXPECT_EQ(d.secure, c.expected.secure);
  }
}

TEST_F(EmbeddedServerTest, ServesClientsOnItsOwnAddressAndStartsAgainAfterAStop) {
  JazmerServer server(TestConfig(TestAddress(1)));
  std::string why;
  ASSERT_TRUE(server.Start(&why)) << why;
  EXPECT_TRUE(server.Running());
  EXPECT_EQ(server.Endpoints(), "TCP/IP " + TestAddress(1) + ":25445");

  Client client(Link::kTcpIp, TestAddress(1));
  ASSERT_EQ(client.LogIn("", ""), 0);
  EXPECT_TRUE(PumpUntil([&] { return server.ConnectionCount() == 1; }));
  Bytes echo(4);
  const std::uint32_t length = 70000;
  jzbytes::PutU32(echo.data(), length);
  const Reply reply = client.Call(kDiagnosticEchoMsgID, echo);
  EXPECT_EQ(reply.error_code, 0);
  // Three parts from a thread of the pool, their data scrambled where the answer lies: byte k of
  // an echo without a pattern is k mod 251.
  Bytes expected(length);
  for (std::uint32_t k = 0; k < length; ++k) expected[k] = static_cast<std::uint8_t>(k % 251);
  EXPECT_EQ(reply.data, expected);
  EXPECT_EQ(client.Call(4242, {}).error_code, kErrorMessageNotRecognized);

  // A stop closes the links; the same address is had again at once.
  server.Stop();
  EXPECT_FALSE(server.Running());
  EXPECT_TRUE(PumpUntil([&] { return client.lost().size() == 1; }));
  ASSERT_TRUE(server.Start(&why)) << why;
  Client again(Link::kTcpIp, TestAddress(1));
  EXPECT_EQ(again.LogIn("", ""), 0);
}

TEST_F(EmbeddedServerTest, TwoServersOfOneProcessKeepTheirOwnUsers) {
  ServerConfig first_config = TestConfig(TestAddress(2));
  first_config.allow_empty_user = false;
  first_config.users["alice"] = UserEntry{*PasswordHashOfUtf8("one")};
  ServerConfig second_config = TestConfig(TestAddress(3));
  second_config.allow_empty_user = false;
  second_config.users["alice"] = UserEntry{*PasswordHashOfUtf8("two")};
  JazmerServer first(first_config);
  JazmerServer second(second_config);
  std::string why;
  ASSERT_TRUE(first.Start(&why)) << why;
  ASSERT_TRUE(second.Start(&why)) << why;
  EXPECT_EQ(Client(Link::kTcpIp, TestAddress(2)).LogIn("alice", "one"), 0);
  EXPECT_EQ(Client(Link::kTcpIp, TestAddress(2)).LogIn("alice", "two"), 10036);
  EXPECT_EQ(Client(Link::kTcpIp, TestAddress(3)).LogIn("alice", "two"), 0);
}

TEST_F(EmbeddedServerTest, AStartThatCannotListenSaysWhy) {
  JazmerServer holder(TestConfig(TestAddress(4)));
  std::string why;
  ASSERT_TRUE(holder.Start(&why)) << why;
  JazmerServer clash(TestConfig(TestAddress(4)));
  EXPECT_FALSE(clash.Start(&why));
  EXPECT_FALSE(clash.Running());
  EXPECT_EQ(why.rfind("cannot listen on TCP/IP " + TestAddress(4) + ":25445: ", 0), 0u) << why;
  EXPECT_NE(why.find("already in use"), std::string::npos) << why;
  // The one that holds the address is not disturbed.
  EXPECT_EQ(Client(Link::kTcpIp, TestAddress(4)).LogIn("", ""), 0);

  // An address of no interface here.
  JazmerServer elsewhere(TestConfig("198.51.100.77"));
  EXPECT_FALSE(elsewhere.Start(&why));
  EXPECT_EQ(why.rfind("cannot listen on TCP/IP 198.51.100.77:25445: ", 0), 0u) << why;
}

// ---------------------------------------------------------------------------------------------
// Clients side by side: the server on a data directory of two aliases, its clients through the
// client library's remote engine, each on a link of its own.

constexpr std::int32_t kEngineTimeout = 20000;
// A stay of a serving thread on its link that no test outlasts: it ends only by what the test does.
constexpr int kLongStayMs = 600000;

// A server with the aliases TARVO (tables Zbozi and Druhy) and SKLAD (table Zbozi), both goods
// tables (tests/server/table_fixture.h).
class StoreServer {
 public:
  // linger_ms: the serving threads' stay on their links (the server's own when negative).
  explicit StoreServer(const std::string& address, int linger_ms = -1) : address_(address) {
    ServerConfig config = TestConfig(address);
    config.data_dir = dir_.path();
    config.aliases = {{"TARVO", "tarvo.jzdb"}, {"SKLAD", "sklad.jzdb"}};
    server_ = std::make_unique<JazmerServer>(config);
    if (linger_ms >= 0) SetLingerMs(*server_, linger_ms);
    TjzStoreServerEngine& engine = JazmerServerTesting::Engine(*server_);
    TjzHandle client = 0, session = 0;
    const std::uint32_t hash = 0;
    EXPECT_EQ(engine.AddClient(client, "", "", 0, hash), 0);
    EXPECT_EQ(engine.AddSession(client, 0, session), 0);
    for (const auto& [alias, table] : {std::pair{"TARVO", "Zbozi"}, {"TARVO", "Druhy"}, {"SKLAD", "Zbozi"}}) {
      TjzHandle db = 0;
      EXPECT_EQ(engine.OpenDatabase(client, alias, 1, 1, 0, db), 0);
      EXPECT_EQ(engine.CreateTableFromStream(db, true, table, GoodsDictionary()), 0);
      EXPECT_EQ(engine.CloseDatabase(db), 0);
    }
    EXPECT_EQ(engine.RemoveClient(client), 0);
    std::string why;
    EXPECT_TRUE(server_->Start(&why)) << why;
  }
  JazmerServer& server() { return *server_; }
  const std::string& address() const { return address_; }

 private:
  ScratchDir dir_;
  std::string address_;
  std::unique_ptr<JazmerServer> server_;
};

// A client through the remote engine on a transport of its own (made on the test's thread),
// logged in as the empty user with a session and an alias open.
class RemoteClient {
 public:
  RemoteClient(const std::string& address, const char* alias) : transport_(new TjzLegacyTransport(nullptr)) {
    transport_->SetProtocol(ptTCPIP);
    transport_->SetServerName("Jazmer@" + address);
    transport_->SetEventLogOptions(TransportLogBit(jztpLogErrors));
    transport_->Startup();
    engine_ = new TJZRemoteServerEngine(nullptr);
    engine_->SetTransport(transport_.get());
    const std::uint32_t hash = 0;
    EXPECT_EQ(engine_->AddClient(client_, "", "", kEngineTimeout, hash), 0);
    EXPECT_EQ(engine_->AddSession(client_, kEngineTimeout, session_), 0);
    db_ = OpenDatabase(alias);
  }
  ~RemoteClient() {
    engine_->SetTransport(nullptr);
    engine_->Free();
  }
  RemoteClient(const RemoteClient&) = delete;
  RemoteClient& operator=(const RemoteClient&) = delete;

  TJZRemoteServerEngine& engine() { return *engine_; }
  TjzHandle client() const { return client_; }
  TjzHandle db() const { return db_; }
  // The link's client id, for requests of its own on the transport.
  TjzClientID link() const { return transport_->GetConnectionID(0); }
  TjzLegacyTransport& transport() { return *transport_; }

  TjzHandle OpenDatabase(const char* alias) {
    TjzHandle db = 0;
    EXPECT_EQ(engine_->OpenDatabase(client_, alias, 1, 1, kEngineTimeout, db), 0);
    return db;
  }
  TjzHandle Open(TjzHandle db, const char* table) {
    TMemoryStream reply;
    TjzHandle cursor = 0;
    EXPECT_EQ(engine_->OpenTableCursor(db, table, 0, "", 0, 1, 1, kEngineTimeout, cursor, &reply), 0);
    return cursor;
  }
  std::int32_t Insert(TjzHandle cursor, const std::string& kod) {
    const std::vector<std::uint8_t> r = GoodsRecord({0, kod, kod, 1, 1});
    return engine_->InsertCursorRecord(cursor, 0, r.data());
  }
  // The codes of the table's records, in the order of its first index.
  std::vector<std::string> Codes(TjzHandle cursor) {
    std::vector<std::string> codes;
    EXPECT_EQ(engine_->SetToBegin(cursor), 0);
    std::vector<std::uint8_t> r(49);
    while (engine_->FetchNextRecord(cursor, 0, r.data()) == 0) codes.push_back(KodOf(r));
    return codes;
  }

 private:
  jztest::Owned<TjzLegacyTransport> transport_;
  TJZRemoteServerEngine* engine_ = nullptr;
  TjzHandle client_ = 0, session_ = 0, db_ = 0;
};

// A thread joined when it goes, so that a failed assertion cannot leave it running.
class Joined {
 public:
  explicit Joined(std::function<void()> work) : thread_(std::move(work)) {}
  ~Joined() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

using Codes = std::vector<std::string>;

// A writes in a transaction; B's write waits for A's in the store. While B waits, C is answered
// on the same alias (a read, the server's time, a task poll, a new client's log-in) and on another
// alias (a write), and so is A's commit, which lets B's write through. B waits all along: with a
// lock or a thread that B's wait held, C would be answered only once B's wait had ended.
TEST_F(EmbeddedServerTest, AWriteThatWaitsForAnotherHoldsNoOtherClientAndEndsAtItsCommit) {
  StoreServer store(TestAddress(5));
  JazmerServer& server = store.server();
  RemoteClient a(store.address(), "TARVO"), b(store.address(), "TARVO"), c(store.address(), "TARVO");
  const TjzHandle goods_a = a.Open(a.db(), "Zbozi");
  const TjzHandle kinds_b = b.Open(b.db(), "Druhy");
  const TjzHandle goods_c = c.Open(c.db(), "Zbozi");
  const TjzHandle kinds_c = c.Open(c.db(), "Druhy");
  const TjzHandle store_c = c.Open(c.OpenDatabase("SKLAD"), "Zbozi");

  ASSERT_EQ(a.engine().StartTransaction(a.db(), false), 0);
  ASSERT_EQ(a.Insert(goods_a, "A1"), 0);
  std::atomic<std::int32_t> b_result{-1};
  Joined writer([&] { b_result = b.Insert(kinds_b, "B1"); });
  ASSERT_TRUE(
      jztest::WaitUntil([&] { return EngineWriteWaiters(JazmerServerTesting::Engine(server)) == 1; }));

  // C on the same alias: what was committed (not A's record), the time, a poll, a new client.
  EXPECT_EQ(c.Codes(goods_c), Codes{});
  EXPECT_EQ(b_result.load(), -1);
  TDateTime now = 0;
  EXPECT_EQ(c.engine().GetServerDateTime(now), 0);
  bool found = true;
  TjzTaskStatus status{};
  EXPECT_EQ(c.engine().GetTaskStatus(77, c.client(), found, status), 0);
  EXPECT_FALSE(found);
  {
    RemoteClient d(store.address(), "TARVO");
    EXPECT_NE(d.db(), 0u);
  }
  EXPECT_EQ(b_result.load(), -1);
  // C on the other alias: a write of its own goes through.
  EXPECT_EQ(c.Insert(store_c, "C1"), 0);
  EXPECT_EQ(c.Codes(store_c), Codes{"C1"});

  // B has waited all along (its reply would have set the result); A's commit ends its wait.
  EXPECT_EQ(b_result.load(), -1);
  EXPECT_EQ(a.engine().CommitTransaction(a.db()), 0);
  writer.Join();
  EXPECT_EQ(b_result.load(), 0);
  EXPECT_EQ(c.Codes(goods_c), Codes{"A1"});
  EXPECT_EQ(c.Codes(kinds_c), Codes{"B1"});
}

// More writes wait for A's transaction than the pool has threads: each is set aside, not held on a
// thread, so a read, a new client's log-in and A's commit are still answered, and then every
// write goes through, once each.
TEST_F(EmbeddedServerTest, MoreWaitingWritesThanServingThreadsLeaveTheCommitAnswered) {
  StoreServer store(TestAddress(15));
  JazmerServer& server = store.server();
  JazmerServerTesting::Pool(server).SetMaxCount(2);
  RemoteClient a(store.address(), "TARVO"), c(store.address(), "TARVO");
  const TjzHandle goods_a = a.Open(a.db(), "Zbozi");
  const TjzHandle kinds_c = c.Open(c.db(), "Druhy");
  ASSERT_EQ(a.engine().StartTransaction(a.db(), false), 0);
  ASSERT_EQ(a.Insert(goods_a, "A1"), 0);

  constexpr int kWriters = 6;
  std::vector<std::unique_ptr<RemoteClient>> writers;
  std::vector<TjzHandle> kinds;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(std::make_unique<RemoteClient>(store.address(), "TARVO"));
    kinds.push_back(writers.back()->Open(writers.back()->db(), "Druhy"));
  }
  std::vector<std::atomic<std::int32_t>> results(kWriters);
  std::vector<std::unique_ptr<Joined>> threads;
  for (int i = 0; i < kWriters; ++i) {
    results[static_cast<std::size_t>(i)] = -1;
    threads.push_back(std::make_unique<Joined>([&, i] {
      results[static_cast<std::size_t>(i)] = writers[static_cast<std::size_t>(i)]->Insert(
          kinds[static_cast<std::size_t>(i)], "B" + std::to_string(i));
    }));
  }
  ASSERT_TRUE(jztest::WaitUntil([&] {
    return EngineWriteWaiters(JazmerServerTesting::Engine(server)) == kWriters;
  })) << EngineWriteWaiters(JazmerServerTesting::Engine(server))
      << " writes wait";
  EXPECT_EQ(c.Codes(kinds_c), Codes{});
  {
    RemoteClient d(store.address(), "TARVO");
    EXPECT_NE(d.db(), 0u);
  }
  for (const auto& r : results) EXPECT_EQ(r.load(), -1);
  EXPECT_EQ(a.engine().CommitTransaction(a.db()), 0);
  for (auto& t : threads) t->Join();
  Codes expected;
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(results[static_cast<std::size_t>(i)].load(), 0) << i;
    expected.push_back("B" + std::to_string(i));
  }
  std::sort(expected.begin(), expected.end());
  Codes found = c.Codes(kinds_c);  // in the order the writes went in
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, expected);
}

// A link that ends while its write is set aside takes the write with it (it was never answered):
// nothing of it stays in service, its place in the file's queue passes at the commit, and the
// write queued behind it goes through.
TEST_F(EmbeddedServerTest, ALinkThatEndsWhileItsWriteIsSetAsideLeavesNothingBehind) {
  StoreServer store(TestAddress(16));
  JazmerServer& server = store.server();
  TjzStoreServerEngine& engine = JazmerServerTesting::Engine(server);
  RemoteClient a(store.address(), "TARVO"), c(store.address(), "TARVO");
  const TjzHandle goods_a = a.Open(a.db(), "Zbozi");
  const TjzHandle kinds_c = c.Open(c.db(), "Druhy");
  ASSERT_EQ(a.engine().StartTransaction(a.db(), false), 0);
  ASSERT_EQ(a.Insert(goods_a, "A1"), 0);
  {
    RemoteClient b(store.address(), "TARVO");
    const TjzHandle kinds_b = b.Open(b.db(), "Druhy");
    // Posted, so that nothing waits for its reply when the link goes.
    const std::vector<std::uint8_t> record = GoodsRecord({0, "B1", "B1", 1, 1});
    TjzRecordValues values(FindMessageLayout(kMsgInsertCursorRecord)->request);
    values.Set("cursor id", TJZRemoteServerEngineTesting::FindProxy(b.engine(), kinds_b)->ServerID())
        .Set("record length", static_cast<std::int64_t>(record.size()))
        .Set("bookmark size", 0)
        .Set("lock type", 0)
        .SetBytes("record", record.data(), record.size());
    TjzRecord bytes;
    ASSERT_EQ(EncodeRecord(FindMessageLayout(kMsgInsertCursorRecord)->request, values, bytes), 0);
    ASSERT_EQ(
        b.transport().Post(b.link(), kMsgInsertCursorRecord, bytes.data(),
                           static_cast<std::int32_t>(bytes.size()), kEngineTimeout, kReplyModePostAndWait),
        0);
    ASSERT_TRUE(jztest::WaitUntil([&] { return EngineWriteWaiters(engine) == 1; }));
    EXPECT_EQ(RequestsInService(server), 1);
  }
  ASSERT_TRUE(jztest::WaitUntil([&] { return RequestsInService(server) == 0; }));
  std::atomic<std::int32_t> result{-1};
  Joined writer([&] { result = c.Insert(kinds_c, "C1"); });
  ASSERT_TRUE(jztest::WaitUntil([&] { return EngineWriteWaiters(engine) == 2; }));
  EXPECT_EQ(a.engine().CommitTransaction(a.db()), 0);
  writer.Join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(c.Codes(kinds_c), Codes{"C1"});
  EXPECT_EQ(EngineWriteWaiters(engine), 0);
  // C's reply leaves before its request is counted out of service.
  EXPECT_TRUE(jztest::WaitUntil([&] { return RequestsInService(server) == 0; }))
      << RequestsInService(server) << " requests in service";
}

// A link's requests keep their order: B's write waits for A's, and B's next request (an echo,
// which needs nothing of the store) waits behind it, answered only after the write.
TEST_F(EmbeddedServerTest, ALinksRequestsAreAnsweredInTheOrderTheyCame) {
  StoreServer store(TestAddress(6));
  JazmerServer& server = store.server();
  RemoteClient a(store.address(), "TARVO"), b(store.address(), "TARVO");
  const TjzHandle goods_a = a.Open(a.db(), "Zbozi");
  const TjzHandle kinds_b = b.Open(b.db(), "Druhy");
  ASSERT_EQ(a.engine().StartTransaction(a.db(), false), 0);
  ASSERT_EQ(a.Insert(goods_a, "A1"), 0);

  std::atomic<int> answered{0};
  std::atomic<std::int32_t> write_result{-1};
  Joined writer([&] {
    write_result = b.Insert(kinds_b, "B1");
    ++answered;
  });
  ASSERT_TRUE(
      jztest::WaitUntil([&] { return EngineWriteWaiters(JazmerServerTesting::Engine(server)) == 1; }));
  Reply echo;
  Joined echoer([&] {
    Bytes request(4);
    jzbytes::PutU32(request.data(), 16);
    b.transport().Request(b.link(), kDiagnosticEchoMsgID, kEngineTimeout, request.data(), 4,
                          jztest::CaptureReply, reinterpret_cast<std::intptr_t>(&echo));
    ++answered;
  });
  // Both of B's requests are at the server: the write waiting in the store, the echo behind it.
  ASSERT_TRUE(jztest::WaitUntil([&] { return RequestsWaiting(server) == 1; }));
  EXPECT_EQ(RequestsInService(server), 2);
  EXPECT_EQ(answered.load(), 0);
  EXPECT_EQ(a.engine().CommitTransaction(a.db()), 0);
  writer.Join();
  echoer.Join();
  EXPECT_EQ(write_result.load(), 0);
  EXPECT_EQ(echo.error_code, 0);
  EXPECT_EQ(echo.data.size(), 16u);
  EXPECT_EQ(answered.load(), 2);
}

// One client's long SQL statement holds only its own link: another client on the same alias is
// answered while it runs.
TEST_F(EmbeddedServerTest, AClientsLongStatementDoesNotHoldAnotherClientsRequests) {
  StoreServer store(TestAddress(7));
  JazmerServer& server = store.server();
  RemoteClient a(store.address(), "TARVO"), b(store.address(), "TARVO");
  const TjzHandle goods_b = b.Open(b.db(), "Zbozi");
  ASSERT_EQ(b.Insert(goods_b, "B1"), 0);

  std::atomic<bool> a_done{false};
  std::atomic<std::int32_t> a_result{-1};
  Joined statement([&] {
    TMemoryStream reply;
    TjzHandle cursor = 0;
    // Long beside the other client's three requests on any machine (a tenth of a second in a
    // normal build, a second or two under the thread sanitizer), and well within the statement's
    // time limit (10 s) even so on a loaded machine: a million rows took more there.
    a_result = a.engine().ExecSQLDirect(
        0, a.db(),
        "with recursive r(n) as (select 1 union all select n + 1 from r where n < 300000) "
        "select n from r where n = 300000",
        kEngineTimeout, 0, cursor, &reply);
    a_done = true;
  });
  ASSERT_TRUE(jztest::WaitUntil([&] { return RequestsInService(server) == 1; }));
  TDateTime now = 0;
  EXPECT_EQ(b.engine().GetServerDateTime(now), 0);
  EXPECT_EQ(b.Codes(goods_b), Codes{"B1"});
  EXPECT_EQ(b.Insert(goods_b, "B2"), 0);
  EXPECT_FALSE(a_done.load());
  statement.Join();
  EXPECT_EQ(a_result.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// A thread of the pool that has served a link stays on it for the link's next requests.

// An echo request for a reply of reply_len bytes. Up to 4096 it is a quick one, which the worker
// answers itself unless the link's quick requests follow one another closely; a longer one goes to
// the pool.
Bytes EchoRequest(std::uint32_t reply_len) {
  Bytes request(4);
  jzbytes::PutU32(request.data(), reply_len);
  return request;
}
constexpr std::uint32_t kQuickEchoLen = 64;
constexpr std::uint32_t kPoolEchoLen = 5000;

// Strands given a fresh job of the pool, on every transport.
int StrandJobsStarted(const JazmerServer& server) {
  return SumOverTransports(server, &TjzLegacyTransportTesting::StrandJobsStarted);
}

// Two quick requests, the second well within the stay after the first (the server's stays are
// long): the second goes to the pool, whose thread then stays on the link.
void StartStay(Client& client, JazmerServer& server, int staying) {
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(client.Call(kDiagnosticEchoMsgID, EchoRequest(kQuickEchoLen)).data.size(), kQuickEchoLen);
  EXPECT_TRUE(jztest::WaitUntil([&] { return LinksLingeredOn(server) == staying; }));
}

// Holds a server's worker at its wait until the caller's ReleaseHeldThreadAtEnd lets it go.
void HoldAtItsWait(DWORD worker) {
  ASSERT_NE(worker, 0u);
  jztest::HoldThreadAtPoll(worker);
  ASSERT_TRUE(jztest::WaitUntil([] { return jztest::ThreadsHeldAtPoll() == 1; }));
}

// Starts a server whose threads stay long on the links they served, so that the next request
// certainly finds the stay.
void StartWithLongStays(JazmerServer& server) {
  SetLingerMs(server, kLongStayMs);
  std::string why;
  ASSERT_TRUE(server.Start(&why)) << why;
}

TEST_F(EmbeddedServerTest, AThreadThatServedALinkReadsAndAnswersItsNextRequestsItself) {
  JazmerServer server(TestConfig(TestAddress(8)));
  ASSERT_NO_FATAL_FAILURE(StartWithLongStays(server));
  Client client(Link::kTcpIp, TestAddress(8));
  ASSERT_EQ(client.LogIn("", ""), 0);
  StartStay(client, server, 1);
  EXPECT_EQ(RequestsTakenLingering(server), 0);

  // With the worker that reads the links held at its wait, every request is the staying thread's
  // to read and answer: were it not, the rounds would wait for the worker until their time-out.
  {
    const jztest::ReleaseHeldThreadAtEnd release;
    ASSERT_NO_FATAL_FAILURE(HoldAtItsWait(JazmerServerTesting::TcpWorkerThreadID(server)));
    constexpr int kRounds = 20;
    for (int i = 0; i < kRounds; ++i) {
      SCOPED_TRACE(i);
      Reply reply = client.Call(kDiagnosticEchoMsgID, EchoRequest(kQuickEchoLen), 5000);
      EXPECT_EQ(reply.error_code, 0);
      EXPECT_EQ(reply.data.size(), kQuickEchoLen);
    }
    EXPECT_EQ(RequestsTakenLingering(server), kRounds);
    EXPECT_EQ(LinksLingeredOn(server), 1);
    EXPECT_EQ(jztest::ThreadsHeldAtPoll(), 1) << "the worker stayed at its wait throughout";
  }
  // One that is not quick is served too (by that thread in turn, or behind the worker's read).
  EXPECT_EQ(client.Call(kDiagnosticEchoMsgID, EchoRequest(kPoolEchoLen)).data.size(), kPoolEchoLen);
}

// A link of the same-machine bus has no socket a thread of the pool could stay on: its quick
// requests are answered on the worker however closely they follow one another, where handing
// each to the pool would cost a pool thread's wake-up a request and save the worker nothing.
// Its other requests still go to the pool. A TCP/IP link's second quick request, as close, does go
// there (StartStay).
TEST_F(EmbeddedServerTest, QuickRequestsOfASameMachineLinkAreAnsweredOnTheWorkerHoweverCloseTheyCome) {
  ServerConfig config = TestConfig(TestAddress(17));
  config.same_machine = true;
  JazmerServer server(config);
  ASSERT_NO_FATAL_FAILURE(StartWithLongStays(server));
  Client client(Link::kSameMachine, jztest::PrivateRendezvousDirectory());
  ASSERT_EQ(client.LogIn("", ""), 0);
  const int jobs = StrandJobsStarted(server);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(client.Call(kDiagnosticEchoMsgID, EchoRequest(kQuickEchoLen)).data.size(), kQuickEchoLen);
  EXPECT_EQ(StrandJobsStarted(server), jobs);
  EXPECT_EQ(LinksLingeredOn(server), 0);
  EXPECT_EQ(client.Call(kDiagnosticEchoMsgID, EchoRequest(kPoolEchoLen)).data.size(), kPoolEchoLen);
  EXPECT_EQ(StrandJobsStarted(server), jobs + 1);
}

// ---------------------------------------------------------------------------------------------
// A thread of the pool stays on a link of the same-machine bus too.

#ifndef JZ_SAME_MACHINE_CLIENT
#error "JZ_SAME_MACHINE_CLIENT names the client program"
#endif

// A server on the same-machine bus (and TCP/IP) whose threads stay long on the links they served.
ServerConfig SameMachineConfig(int n) {
  ServerConfig config = TestConfig(TestAddress(n));
  config.same_machine = true;
  return config;
}

// The client program of tests/server/same_machine_client.cpp, logged in to the server of this
// program's rendezvous directory: its requests reach the server's bus from another process, so
// they are read at the endpoint (by the worker in its waits, or a thread staying on a link), not
// handed to the worker within the process.
class SameMachineClientProcess {
 public:
  SameMachineClientProcess() {
    jztest::ChildOptions options;
    options.argv = {JZ_SAME_MACHINE_CLIENT};
    options.env = {"JZ_SU_DIR=" + jztest::PrivateRendezvousDirectory()};
    options.input_pipe = true;
    options.inherit_err = true;
    std::string why;
    EXPECT_TRUE(child_.Start(options, &why)) << why;
  }
  ~SameMachineClientProcess() {
    child_.CloseInput();
    int code = -1;
    if (!child_.WaitWithin(20000, &code)) child_.Signal(SIGKILL);
  }
  SameMachineClientProcess(const SameMachineClientProcess&) = delete;
  SameMachineClientProcess& operator=(const SameMachineClientProcess&) = delete;

  // The next line it writes; empty after 60 s or at its end.
  std::string ReadLine() {
    for (;;) {
      const std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      pollfd entry{child_.OutFd(), POLLIN, 0};
      if (poll(&entry, 1, 60000) != 1) return "";
      char buffer[256];
      const ssize_t got = read(child_.OutFd(), buffer, sizeof buffer);
      if (got <= 0) return "";
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }
  // `count` echoes of reply_len bytes one after the other, each given timeout_ms: how many came
  // whole and without error ("ok <n>"), or what the client wrote instead.
  std::string Echoes(int count, std::uint32_t reply_len, int timeout_ms = 5000) {
    const std::string line = "echo " + std::to_string(count) + " " + std::to_string(reply_len) + " " +
                             std::to_string(timeout_ms) + "\n";
    EXPECT_EQ(write(child_.InFd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    return ReadLine();
  }
  static std::string Ok(int count) { return "ok " + std::to_string(count); }

 private:
  jztest::ChildProcess child_;
  std::string pending_;
};

// A request that is not quick goes to the pool, whose thread then stays on the link; the link's
// next requests, read at the bus's endpoint by whichever thread reads it, are handed to that
// thread (RequestsTakenLingering) and served there, each making the link's strand anew for it,
// or, read by the thread of the link's lane while the staying thread still serves the one before,
// put behind it in the link's strand (JoinedOnLane); none by a fresh job of the pool. The worker is
// held at its wait: were the requests left to it, the rounds would wait for it until their time-out.
TEST_F(EmbeddedServerTest, AThreadStayingOnASameMachineLinkIsHandedItsRequestsWhoeverReadsThem) {
  JazmerServer server(SameMachineConfig(18));
  ASSERT_NO_FATAL_FAILURE(StartWithLongStays(server));
  SameMachineClientProcess client;
  ASSERT_EQ(client.ReadLine(), "ready");
  ASSERT_EQ(client.Echoes(1, kPoolEchoLen), SameMachineClientProcess::Ok(1));
  ASSERT_TRUE(jztest::WaitUntil([&] { return LinksLingeredOn(server) == 1; }));
  const int jobs = StrandJobsStarted(server);
  const int taken = RequestsTakenLingering(server) + JoinedOnLane(server);
  constexpr int kRounds = 20;
  {
    const jztest::ReleaseHeldThreadAtEnd release;
    ASSERT_NO_FATAL_FAILURE(HoldAtItsWait(JazmerServerTesting::SameMachineWorkerThreadID(server)));
    // Requests that are not quick, then quick ones: all the staying thread's.
    EXPECT_EQ(client.Echoes(kRounds, kPoolEchoLen), SameMachineClientProcess::Ok(kRounds));
    EXPECT_EQ(client.Echoes(kRounds, kQuickEchoLen), SameMachineClientProcess::Ok(kRounds));
    EXPECT_EQ(RequestsTakenLingering(server) + JoinedOnLane(server) - taken, 2 * kRounds);
    EXPECT_EQ(StrandJobsStarted(server), jobs);
    EXPECT_EQ(jztest::ThreadsHeldAtPoll(), 1) << "the worker stayed at its wait throughout";
  }
  // With the worker reading as well, none goes to a fresh job either.
  EXPECT_EQ(client.Echoes(kRounds, kPoolEchoLen), SameMachineClientProcess::Ok(kRounds));
  EXPECT_EQ(StrandJobsStarted(server), jobs);
  EXPECT_TRUE(jztest::WaitUntil([&] { return LinksLingeredOn(server) == 1; }));
}

// A link of another process sends its requests by its lane of the server's endpoint, whose thread
// answers the quick ones where it reads them and gives the others to a fresh job of the pool: with
// the worker held at its wait they are all answered, the quick ones by that thread.
TEST_F(EmbeddedServerTest, QuickRequestsOfASameMachineLinkAreAnsweredByTheThreadOfItsLane) {
  JazmerServer server(SameMachineConfig(21));
  std::string why;
  ASSERT_TRUE(server.Start(&why)) << why;
  SameMachineClientProcess client;
  ASSERT_EQ(client.ReadLine(), "ready");
  const int jobs = StrandJobsStarted(server);
  const int served = ServedOnLane(server);
  constexpr int kRounds = 20;
  {
    const jztest::ReleaseHeldThreadAtEnd release;
    ASSERT_NO_FATAL_FAILURE(HoldAtItsWait(JazmerServerTesting::SameMachineWorkerThreadID(server)));
    EXPECT_EQ(client.Echoes(kRounds, kQuickEchoLen), SameMachineClientProcess::Ok(kRounds));
    EXPECT_EQ(ServedOnLane(server) - served, kRounds);
    EXPECT_EQ(StrandJobsStarted(server), jobs);
    EXPECT_EQ(client.Echoes(1, kPoolEchoLen), SameMachineClientProcess::Ok(1));
    EXPECT_EQ(StrandJobsStarted(server), jobs + 1);
    EXPECT_EQ(ServedOnLane(server) - served, kRounds);
    EXPECT_EQ(jztest::ThreadsHeldAtPoll(), 1) << "the worker stayed at its wait throughout";
  }
}

// A client in this process hands its requests to the server's worker within the process (no
// endpoint between): the worker gives a request of a link with a thread staying on it to that
// thread rather than to a fresh job of the pool.
TEST_F(EmbeddedServerTest, TheWorkerGivesARequestOfAStayedOnSameMachineLinkToTheStayingThread) {
  JazmerServer server(SameMachineConfig(19));
  ASSERT_NO_FATAL_FAILURE(StartWithLongStays(server));
  Client client(Link::kSameMachine, jztest::PrivateRendezvousDirectory());
  ASSERT_EQ(client.LogIn("", ""), 0);
  EXPECT_EQ(client.Call(kDiagnosticEchoMsgID, EchoRequest(kPoolEchoLen)).data.size(), kPoolEchoLen);
  ASSERT_TRUE(jztest::WaitUntil([&] { return LinksLingeredOn(server) == 1; }));
  const int jobs = StrandJobsStarted(server);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(client.Call(kDiagnosticEchoMsgID, EchoRequest(kPoolEchoLen)).data.size(), kPoolEchoLen);
    EXPECT_TRUE(jztest::WaitUntil([&] { return LinksLingeredOn(server) == 1; }));
  }
  EXPECT_EQ(StrandJobsStarted(server), jobs);
}

// A stay on a same-machine link ends at the stop, and for another link's job waiting for the
// pool's one thread: B is answered, and A after it, every reply counted.
TEST_F(EmbeddedServerTest, AThreadStayingOnASameMachineLinkLeavesItForTheStopAndForAnotherLink) {
  {
    JazmerServer server(SameMachineConfig(20));
    JazmerServerTesting::Pool(server).SetMaxCount(1);
    ASSERT_NO_FATAL_FAILURE(StartWithLongStays(server));
    SameMachineClientProcess a;
    ASSERT_EQ(a.ReadLine(), "ready");
    Client b(Link::kSameMachine, jztest::PrivateRendezvousDirectory());
    ASSERT_EQ(b.LogIn("", ""), 0);
    ASSERT_EQ(a.Echoes(1, kPoolEchoLen), SameMachineClientProcess::Ok(1));
    ASSERT_TRUE(jztest::WaitUntil([&] { return LinksLingeredOn(server) == 1; }));
    Reply reply = b.Call(kDiagnosticEchoMsgID, EchoRequest(kPoolEchoLen), 20000);
    EXPECT_EQ(reply.error_code, 0);
    EXPECT_EQ(reply.data.size(), kPoolEchoLen);
    EXPECT_EQ(a.Echoes(10, kPoolEchoLen, 20000), SameMachineClientProcess::Ok(10));
    EXPECT_TRUE(jztest::WaitUntil([&] { return LinksLingeredOn(server) == 1; }));
    // The stop does not wait out the stay.
    server.Stop();
    EXPECT_FALSE(server.Running());
  }
}

// After a request of several parts the thread that served it does not stay: only the worker reads
// such requests, and so, most likely, the link's next one. A stay would hold the pool's thread for
// as long as it lasts (the server's stays are long here), which the pool's busy count shows. After
// one of one part, quick or not, however long its reply, it stays.
TEST_F(EmbeddedServerTest, AThreadStaysOnItsLinkOnlyAfterARequestOfOnePart) {
  JazmerServer server(TestConfig(TestAddress(12)));
  ASSERT_NO_FATAL_FAILURE(StartWithLongStays(server));
  Client client(Link::kTcpIp, TestAddress(12));
  ASSERT_EQ(client.LogIn("", ""), 0);
  // A request of two parts (a pattern a part's room long) for a reply that is not quick.
  Bytes two_parts = EchoRequest(kPoolEchoLen);
  two_parts.resize(4 + kSocketMaxMessageSize, 7);
  EXPECT_EQ(client.Call(kDiagnosticEchoMsgID, two_parts, 20000).data.size(), kPoolEchoLen);
  EXPECT_TRUE(jztest::WaitUntil(
      [&] { return TjzThreadPoolTesting::GetCounts(JazmerServerTesting::Pool(server)).busy == 0; }));
  EXPECT_EQ(LinksLingeredOn(server), 0);
  // Far more than the socket's buffers on both ends take at once.
  EXPECT_EQ(client.Call(kDiagnosticEchoMsgID, EchoRequest(1048576u), 20000).data.size(), 1048576u);
  EXPECT_TRUE(jztest::WaitUntil([&] { return LinksLingeredOn(server) == 1; }));
}

// A thread staying on a link serves the store requests it reads where it is and waits on for the
// next: the worker, which the stay leaves asleep, is not woken for them. Were it woken for each
// (the link's reads given back to it before the request is served), it would wait anew at least
// once a request, and race the staying thread for the next one.
TEST_F(EmbeddedServerTest, AThreadStayingOnALinkServesItsStoreRequestsWithoutWakingTheWorker) {
  StoreServer store(TestAddress(14), kLongStayMs);
  JazmerServer& server = store.server();
  RemoteClient client(store.address(), "TARVO");
  const TjzHandle goods = client.Open(client.db(), "Zbozi");
  ASSERT_NE(goods, 0u);
  ASSERT_TRUE(jztest::WaitUntil([&] { return LinksLingeredOn(server) == 1; }));
  const DWORD worker = JazmerServerTesting::TcpWorkerThreadID(server);
  ASSERT_NE(worker, 0u);
  const std::uint64_t waits = jzkernel::WaitsOfThread(worker);
  const int taken = RequestsTakenLingering(server);

  constexpr int kInserts = 20;
  Codes written;
  for (int i = 0; i < kInserts; ++i) {
    written.push_back("K" + std::to_string(100 + i));
    EXPECT_EQ(client.Insert(goods, written.back()), 0) << written.back();
  }
  // SetToBegin, a fetch of each record and the one that finds the end.
  EXPECT_EQ(client.Codes(goods), written);
  constexpr int kRequests = kInserts + 1 + kInserts + 1;
  // A wait of the worker's a request at least were it woken for each. It wakes on its own now and
  // then (its idle wait's bound, a poll of its still under way when the stay came back to the
  // socket), and may then read one of the link's requests and be woken again by the staying
  // thread's next receive before it leaves the reads to the stay again: a few waits in all.
  EXPECT_LT(jzkernel::WaitsOfThread(worker) - waits, static_cast<std::uint64_t>(kRequests / 2));
  EXPECT_GT(RequestsTakenLingering(server) - taken, kRequests * 3 / 4);
  // Back at the socket after its last reply (while it serves, the link counts as stayed on by none).
  EXPECT_TRUE(jztest::WaitUntil([&] { return LinksLingeredOn(server) == 1; }));
}

// The pool has one thread, which stays on A's link; B's request waits for a thread, and the
// staying thread leaves A for it. Were it to stay, B would be answered only when its stay ended.
TEST_F(EmbeddedServerTest, AThreadStayingOnALinkGivesWayToAnotherLinksRequest) {
  JazmerServer server(TestConfig(TestAddress(9)));
  JazmerServerTesting::Pool(server).SetMaxCount(1);
  ASSERT_NO_FATAL_FAILURE(StartWithLongStays(server));
  Client a(Link::kTcpIp, TestAddress(9)), b(Link::kTcpIp, TestAddress(9));
  ASSERT_EQ(a.LogIn("", ""), 0);
  ASSERT_EQ(b.LogIn("", ""), 0);
  StartStay(a, server, 1);

  Reply reply = b.Call(kDiagnosticEchoMsgID, EchoRequest(kPoolEchoLen), 20000);
  EXPECT_EQ(reply.error_code, 0);
  EXPECT_EQ(reply.data.size(), kPoolEchoLen);
  // A is served as before.
  EXPECT_EQ(a.Call(kDiagnosticEchoMsgID, EchoRequest(kPoolEchoLen), 20000).data.size(), kPoolEchoLen);
}

// Threads stay on no more links at once than the transport allows: a further link's thread,
// after its quick request, ends its job.
TEST_F(EmbeddedServerTest, ThreadsStayOnNoMoreLinksAtOnceThanTheTransportAllows) {
  JazmerServer server(TestConfig(TestAddress(13)));
  ASSERT_NO_FATAL_FAILURE(StartWithLongStays(server));
  const int most = TjzLegacyTransport::MaxLinksLingeredOn();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i <= most; ++i) {
    SCOPED_TRACE(i);
    clients.push_back(std::make_unique<Client>(Link::kTcpIp, TestAddress(13)));
    ASSERT_EQ(clients.back()->LogIn("", ""), 0);
    StartStay(*clients.back(), server, std::min(i + 1, most));
  }
  // The last one's thread went back to the pool: only the staying ones are busy.
  EXPECT_TRUE(jztest::WaitUntil(
      [&] { return TjzThreadPoolTesting::GetCounts(JazmerServerTesting::Pool(server)).busy == most; }));
  EXPECT_EQ(LinksLingeredOn(server), most);
}

// The stop does not wait out a stay.
TEST_F(EmbeddedServerTest, AThreadStayingOnALinkLeavesItWhenTheServerStops) {
  JazmerServer server(TestConfig(TestAddress(10)));
  ASSERT_NO_FATAL_FAILURE(StartWithLongStays(server));
  Client client(Link::kTcpIp, TestAddress(10));
  ASSERT_EQ(client.LogIn("", ""), 0);
  StartStay(client, server, 1);
  server.Stop();
  EXPECT_FALSE(server.Running());
}

// Replies of 1 MiB built on threads of the pool, one after the other: each fills the socket's
// buffer, and the rest leaves with the worker's write notification, which may come before the
// serving thread has noted the full socket.
TEST_F(EmbeddedServerTest, LargeRepliesOneAfterTheOtherAllArriveWhole) {
  JazmerServer server(TestConfig(TestAddress(11)));
  std::string why;
  ASSERT_TRUE(server.Start(&why)) << why;
  Client client(Link::kTcpIp, TestAddress(11));
  ASSERT_EQ(client.LogIn("", ""), 0);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    Reply reply = client.Call(kDiagnosticEchoMsgID, EchoRequest(1048576));
    ASSERT_EQ(reply.error_code, 0);
    ASSERT_EQ(reply.data.size(), 1048576u);
  }
}

}  // namespace
}  // namespace jzserver
