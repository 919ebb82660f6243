// End to end: the client library's remote engine against the jazmer-server program over each
// link, from the log-in to a record and back, and what the engine does when the server dies.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "classlib/streams.h"
#include "engine/jzclreng.h"
#include "engine/jzllcomm_testing.h"
#include "engine/jzclreng_testing.h"
#include "engine/jzllcomp.h"
#include "engine/jzlldict.h"
#include "engine/jzllexcp.h"
#include "engine/jzllwsck.h"
#include "platform/threads.h"
#include "tests/support/remote_client.h"
#include "tests/support/server_process.h"
#include "tests/support/rendezvous.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using e2e::Caller;
using e2e::kEngineTimeout;
using e2e::kLongTimeout;
using e2e::Link;
using e2e::PumpUntil;
using e2e::RemoteEngine;
using e2e::ServerProcess;

// Short keep-alive rounds: a link with no request in flight hears of a dead server from them, by
// the first token that cannot be delivered. The most retries: a live peer that is slow to answer
// (a loaded machine, a stopped server) is never taken for lost within a test, which only a token
// left unanswered that many times (over 8 minutes) would do.
const char* const kConfig =
    "[server]\nallow_empty_user = yes\n[keepalive]\nidle_ms = 300\ninterval_ms = 50\nretries = 10000\n"
    "[aliases]\nTARVO = tarvo.jzdb\n";
const std::uint32_t kNoPassword = 0;

std::string Addr(int n) {
  return e2e::TestAddress(n);
}

// A table of goods: an auto-increment number, a name with a case-insensitive unique index, and a
// count.
struct Goods {
  static constexpr int kId = 0, kName = 1, kCount = 2;
  TjzDataDictionary dict{4096};
  Goods() {
    dict.AddField("ID", "", 9, 0, 0, false, nullptr);
    dict.AddField("NAZEV", "", 46, 20, 0, true, nullptr);
    dict.AddField("POCET", "", 8, 0, 0, false, nullptr);
    const std::int32_t name[] = {kName};
    dict.AddIndex("Nazev", "", 0, name, {}, false, true, true);
  }
  Bytes Make(const std::string& name, std::int32_t count) const {
    Bytes r(static_cast<std::size_t>(dict.PhysicalRecordLength()), 0);
    dict.InitRecord(r.data());
    std::uint8_t text[21] = {static_cast<std::uint8_t>(name.size())};
    std::memcpy(text + 1, name.data(), name.size());
    dict.SetRecordField(kName, r.data(), text);
    dict.SetRecordField(kCount, r.data(), &count);
    return r;
  }
  Bytes Empty() const { return Bytes(static_cast<std::size_t>(dict.PhysicalRecordLength()), 0); }
  std::string Name(const Bytes& r) const {
    std::uint8_t text[21] = {};
    bool null = true;
    dict.GetRecordField(kName, r.data(), text, null);
    return null ? "(null)" : std::string(reinterpret_cast<const char*>(text + 1), text[0]);
  }
  std::int32_t Int(int field, const Bytes& r) const {
    std::int32_t value = 0;
    bool null = true;
    dict.GetRecordField(field, r.data(), &value, null);
    return null ? -1 : value;
  }
};

// A dependent of the engine that notes the lost clients it is told of.
class LostListener : public TjzComponent {
 public:
  LostListener() : TjzComponent(nullptr) {}
  void ReceiveNotification(NotifyOperation operation, TjzComponent* sender, std::intptr_t data) override {
    TjzComponent::ReceiveNotification(operation, sender, data);
    if (operation != kNotifyConnectionLost) return;
    std::lock_guard hold(mutex_);
    lost_.push_back(static_cast<TjzHandle>(data));
  }
  std::vector<TjzHandle> Lost() const {
    std::lock_guard hold(mutex_);
    std::vector<TjzHandle> sorted = lost_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<TjzHandle> lost_;
};
using ListenerPtr = jztest::Owned<LostListener>;

class RemoteEngineTest : public testing::TestWithParam<Link> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadWinsock());
    SetMultiThread();
  }
  void TearDown() override { jztest::RestorePrivateRendezvousDirectory(); }
};

INSTANTIATE_TEST_SUITE_P(Links, RemoteEngineTest, testing::Values(Link::kTcpIp, Link::kSameMachine),
                         e2e::LinkName);

int Offset(Link link) {
  return link == Link::kTcpIp ? 0 : 10;
}

TEST_P(RemoteEngineTest, AClientSessionDatabaseCursorAndRecordRoundTrip) {
  auto server = e2e::StartServer(Addr(41 + Offset(GetParam())), kConfig);
  RemoteEngine remote(*server, GetParam());
  TJZRemoteServerEngine& engine = remote.engine();

  TjzHandle client = kNilHandle, session = kNilHandle, db = kNilHandle, cursor = kNilHandle;
  ASSERT_EQ(engine.AddClient(client, "", "", kEngineTimeout, kNoPassword), 0);
  EXPECT_NE(TJZRemoteServerEngineTesting::FindProxy(engine, client)->ServerID(), 0);
  ASSERT_EQ(engine.AddSession(client, kEngineTimeout, session), 0);
  EXPECT_NE(TJZRemoteServerEngineTesting::FindProxy(engine, session)->ServerID(), 0);
  std::int32_t sessions = 0;
  ASSERT_EQ(engine.SessionCount(client, sessions), 0);
  EXPECT_EQ(sessions, 1);
  // An alias the server does not know: no database, the var handle untouched.
  EXPECT_EQ(engine.OpenDatabase(client, "Nikde", 1, 1, kEngineTimeout, db), 12549);
  EXPECT_EQ(db, kNilHandle);
  ASSERT_EQ(engine.OpenDatabase(client, "Tarvo", 1, 1, kEngineTimeout, db), 0);

  // The table from a dictionary, and a cursor on its name index.
  Goods goods;
  ASSERT_EQ(engine.CreateTable(db, false, "Zbozi", 0, goods.dict), 0);
  EXPECT_EQ(engine.CreateTable(db, false, "ZBOZI", 0, goods.dict), 15393);
  bool exists = false;
  ASSERT_EQ(engine.TableExists(db, "zbozi", exists), 0);
  EXPECT_TRUE(exists);
  TMemoryStream opened;
  ASSERT_EQ(engine.OpenTableCursor(db, "Zbozi", 0, "Nazev", 0, 1, 1, kEngineTimeout, cursor, &opened), 0);
  EXPECT_EQ(TJZRemoteServerEngineTesting::DatabaseCursors(engine, db), std::vector<TjzHandle>{cursor});
  const auto proxy =
      std::static_pointer_cast<const TJZProxyCursor>(TJZRemoteServerEngineTesting::FindProxy(engine, cursor));
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->RecordLength(), goods.dict.PhysicalRecordLength());
  EXPECT_EQ(proxy->IndexID(), 1);

  // Records: numbered by the server, read back in the index's order (letter case aside).
  for (const auto& [name, count] : {std::pair<const char*, int>{"Sul", 7}, {"cukr", 12}, {"Mouka", 3}})
    ASSERT_EQ(engine.InsertCursorRecord(cursor, 0, goods.Make(name, count).data()), 0) << name;
  EXPECT_EQ(engine.InsertCursorRecord(cursor, 0, goods.Make("SUL", 1).data()), 9729);
  ASSERT_EQ(engine.SetToBegin(cursor), 0);
  Bytes r = goods.Empty();
  std::vector<std::string> names;
  std::vector<std::int32_t> ids;
  while (engine.FetchNextRecord(cursor, 0, r.data()) == 0) {
    names.push_back(goods.Name(r));
    ids.push_back(goods.Int(Goods::kId, r));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"cukr", "Mouka", "Sul"}));
  EXPECT_EQ(ids, (std::vector<std::int32_t>{2, 3, 1}));
  EXPECT_EQ(engine.FetchNextRecord(cursor, 0, r.data()), 8706);

  // A key search, a locked fetch and a change.
  ASSERT_EQ(engine.FetchRecordForKey(cursor, false, 0, 0, goods.Make("MOUKA", 0).data(), r.data(), true), 0);
  EXPECT_EQ(goods.Int(Goods::kId, r), 3);
  ASSERT_EQ(engine.FetchRecord(cursor, 2, r.data()), 0);
  Bytes changed = goods.Make("Mouka hladka", 30);
  const std::int32_t id = 3;
  goods.dict.SetRecordField(Goods::kId, changed.data(), &id);
  ASSERT_EQ(engine.ModifyCursorRecord(cursor, changed.data(), true), 0);
  ASSERT_EQ(engine.FetchRecord(cursor, 0, r.data()), 0);
  EXPECT_EQ(r, changed);

  // A transaction rolled back leaves nothing; the database proxy knows when one is open.
  ASSERT_EQ(engine.StartTransaction(db, false), 0);
  EXPECT_TRUE(
      std::static_pointer_cast<const TJZProxyDatabase>(TJZRemoteServerEngineTesting::FindProxy(engine, db))
          ->InTransaction());
  ASSERT_EQ(engine.InsertCursorRecord(cursor, 0, goods.Make("Rozinky", 1).data()), 0);
  ASSERT_EQ(engine.RollbackTransaction(db), 0);
  EXPECT_FALSE(
      std::static_pointer_cast<const TJZProxyDatabase>(TJZRemoteServerEngineTesting::FindProxy(engine, db))
          ->InTransaction());
  std::int32_t count = 0;
  ASSERT_EQ(engine.GetTableRecordCount(cursor, count), 0);
  EXPECT_EQ(count, 3);

  {
    // Another client, on a link of its own, sees what the first one wrote.
    e2e::Remote other(*server, GetParam());
    const TjzHandle theirs = other.Open("Zbozi", "Nazev");
    ASSERT_EQ(other.engine().GetTableRecordCount(theirs, count), 0);
    EXPECT_EQ(count, 3);
    ASSERT_EQ(
        other.engine().FetchRecordForKey(theirs, false, 0, 5, goods.Make("mouka", 0).data(), r.data(), true),
        0);
    EXPECT_EQ(r, changed);
    // Closed by a request, which frees it before its answer: the server learns of a link's end
    // (its client's log-out too) only when it handles that end, which no request of the first
    // client's link waits for. So below only the first client's cursor holds the table.
    ASSERT_EQ(other.engine().CloseServerCursor(theirs), 0);
  }

  // Deleted: the neighbours remain.
  ASSERT_EQ(engine.FetchRecordForKey(cursor, false, 0, 0, goods.Make("cukr", 0).data(), r.data(), true), 0);
  ASSERT_EQ(engine.DeleteCursorRecord(cursor, nullptr), 0);
  ASSERT_EQ(engine.GetTableRecordCount(cursor, count), 0);
  EXPECT_EQ(count, 2);

  // The server holds the cursor until it is closed, and drops the table only then.
  EXPECT_EQ(engine.DeleteTable(db, "Zbozi"), 10766);
  ASSERT_EQ(engine.CloseServerCursor(cursor), 0);
  EXPECT_TRUE(TJZRemoteServerEngineTesting::DatabaseCursors(engine, db).empty());
  EXPECT_EQ(engine.DeleteTable(db, "Zbozi"), 0);
  ASSERT_EQ(engine.TableExists(db, "Zbozi", exists), 0);
  EXPECT_FALSE(exists);

  ASSERT_EQ(engine.CloseDatabase(db), 0);
  ASSERT_EQ(engine.RemoveSession(client, session), 0);
  ASSERT_EQ(engine.RemoveClient(client), 0);
  EXPECT_EQ(TJZRemoteServerEngineTesting::LiveHandleCount(engine), 0);
  EXPECT_EQ(TJZRemoteServerEngineTesting::ClientCount(engine), 0);
  EXPECT_EQ(engine.GetTableRecordCount(cursor, count), kErrorInvalidHandle);
  EXPECT_EQ(engine.AddSession(client, kEngineTimeout, session), kErrorInvalidHandle);
}

// A client's session, database and cursor on the goods table.
struct Opened {
  TjzHandle client = kNilHandle, session = kNilHandle, db = kNilHandle, cursor = kNilHandle;
};

Opened OpenGoods(TJZRemoteServerEngine& engine) {
  Opened o;
  EXPECT_EQ(engine.AddClient(o.client, "", "", kLongTimeout, kNoPassword), 0);
  EXPECT_EQ(engine.AddSession(o.client, kLongTimeout, o.session), 0);
  EXPECT_EQ(engine.OpenDatabase(o.client, "Tarvo", 1, 1, kLongTimeout, o.db), 0);
  TMemoryStream reply;
  EXPECT_EQ(engine.OpenTableCursor(o.db, "Zbozi", 0, "Nazev", 0, 1, 1, kLongTimeout, o.cursor, &reply), 0);
  return o;
}

// The server dies while an insert waits for its reply: the insert ends with 292 (its time-out is
// far away), the engine's dependent hears of every client of the dead server, and each of their
// handles is refused from then on without anything sent.
TEST_P(RemoteEngineTest, KillingTheServerEndsAPendingOperationWith292AndFreesTheProxies) {
  enum class Hold { kTransaction, kStopped };
  struct Case {
    const char* name;
    Hold hold;
    int address;
  };
  const Case cases[] = {
      // The server holds the insert: another client's transaction has the table's file locked for
      // writing, and the server waits for it (far longer than this test runs).
      {"a write that waits for another client's transaction", Hold::kTransaction, 43},
      // The stopped server reads nothing: the request waits in its link.
      {"a stopped server", Hold::kStopped, 44},
  };
  Goods goods;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = e2e::StartServer(Addr(c.address + Offset(GetParam())), kConfig);
    ListenerPtr listener(new LostListener());  // first: it outlives the engine it listens to
    RemoteEngine remote(*server, GetParam());
    TJZRemoteServerEngine& engine = remote.engine();
    engine.AddDependent(listener.get());
    {
      Opened setup;
      ASSERT_EQ(engine.AddClient(setup.client, "", "", kEngineTimeout, kNoPassword), 0);
      ASSERT_EQ(engine.AddSession(setup.client, kEngineTimeout, setup.session), 0);
      ASSERT_EQ(engine.OpenDatabase(setup.client, "Tarvo", 1, 1, kEngineTimeout, setup.db), 0);
      ASSERT_EQ(engine.CreateTable(setup.db, true, "Zbozi", 0, goods.dict), 0);
      ASSERT_EQ(engine.RemoveClient(setup.client), 0);
    }
    const Opened holder = OpenGoods(engine);
    const Opened waiter = OpenGoods(engine);
    ASSERT_EQ(TJZRemoteServerEngineTesting::LiveHandleCount(engine), 8);

    if (c.hold == Hold::kTransaction) {
      ASSERT_EQ(engine.StartTransaction(holder.db, false), 0);
      ASSERT_EQ(engine.InsertCursorRecord(holder.cursor, 0, goods.Make("Sul", 1).data()), 0);
    } else {
      server->Pause();
    }
    std::int32_t result = -1;
    Caller caller(
        [&] { result = engine.InsertCursorRecord(waiter.cursor, 0, goods.Make("Cukr", 2).data()); });
    // Sent, and no reply can come: the server is killed while the insert waits.
    const bool pending =
        PumpUntil([&] { return TjzTransportTesting::PendingCount(remote.transport()) == 1; });
    server->Kill();
    caller.Join();
    ASSERT_TRUE(pending) << result;
    EXPECT_EQ(result, kErrorConnectionLost);

    // Both clients of the server are lost, each told once; nothing of them is left.
    const std::vector<TjzHandle> both = {std::min(holder.client, waiter.client),
                                         std::max(holder.client, waiter.client)};
    EXPECT_TRUE(PumpUntil([&] { return listener->Lost().size() >= 2; }));
    EXPECT_EQ(listener->Lost(), both);
    EXPECT_EQ(TJZRemoteServerEngineTesting::LiveHandleCount(engine), 0);
    EXPECT_EQ(TJZRemoteServerEngineTesting::ClientCount(engine), 0);
    EXPECT_TRUE(TJZRemoteServerEngineTesting::DatabaseCursors(engine, holder.db).empty());
    Bytes r = goods.Empty();
    std::int32_t count = 0;
    for (const Opened& o : {holder, waiter}) {
      for (TjzHandle h : {o.client, o.session, o.db, o.cursor})
        EXPECT_EQ(TJZRemoteServerEngineTesting::FindProxy(engine, h), nullptr);
      EXPECT_EQ(engine.FetchNextRecord(o.cursor, 0, r.data()), kErrorInvalidHandle);
      EXPECT_EQ(engine.GetTableRecordCount(o.cursor, count), kErrorInvalidHandle);
      EXPECT_EQ(engine.CloseServerCursor(o.cursor), kErrorInvalidHandle);
      EXPECT_EQ(engine.CommitTransaction(o.db), kErrorInvalidHandle);
      EXPECT_EQ(engine.CloseDatabase(o.db), kErrorInvalidHandle);
      EXPECT_EQ(engine.RemoveSession(o.client, o.session), kErrorInvalidHandle);
      TjzHandle db = kNilHandle;
      EXPECT_EQ(engine.OpenDatabase(o.client, "Tarvo", 1, 1, kEngineTimeout, db), kErrorInvalidHandle);
      EXPECT_EQ(db, kNilHandle);
      EXPECT_EQ(engine.RemoveClient(o.client), kErrorInvalidHandle);
    }
    EXPECT_EQ(TjzTransportTesting::PendingCount(remote.transport()), 0);

    // The engine serves the server again once it is back; the transaction died with it.
    server->Restart();
    std::string why;
    ASSERT_TRUE(server->WaitReady(&why)) << why;
    const Opened again = OpenGoods(engine);
    ASSERT_EQ(engine.GetTableRecordCount(again.cursor, count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(engine.RemoveClient(again.client), 0);
    EXPECT_TRUE(listener->Lost() == both);
  }
}

}  // namespace
