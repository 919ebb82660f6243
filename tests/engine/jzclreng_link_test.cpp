// The remote engine over the real transport and protocol, against a scripted listening server
// that reads and answers the records with the same descriptions.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "classlib/streams.h"
#include "engine/jzclrec.h"
#include "engine/jzclreng.h"
#include "engine/jzclreng_testing.h"
#include "engine/jzlldict.h"
#include "engine/jzlllgcy.h"
#include "engine/jzllwsck.h"
#include "platform/messages.h"
#include "platform/threads.h"
#include "platform/tick.h"
#include "platform/winsock.h"
#include "tests/support/address.h"
#include "tests/support/loopback.h"
#include "tests/support/owned.h"
#include "tests/support/sockets.h"
#include "tests/support/wait.h"

namespace {

using jztest::Owned;
using jztest::PumpUntil;
using jztest::WaitUntil;

// Longer than jztest::kWaitMs: an operation that ends with 292 rather than 288 was ended by the loss.
constexpr std::int32_t kLongTimeout = 30000;
constexpr std::int32_t kTimeout = 10000;

// Builds a one-field, one-index dictionary and returns its serialized bytes, which the handler
// sends as the "dictionary" value of its 1280 reply.
std::vector<std::uint8_t> DictionaryStream() {
  TjzDataDictionary d(4096);
  d.AddField("KOD", "", 46, 5, 0, true, nullptr);
  // The index key lists field numbers; 0 is KOD, the field added just above.
  const std::int32_t keys[] = {0};
  d.AddIndex("IX", "", 0, keys, {}, true, true, false);
  TMemoryStream stream;
  d.WriteToStream(stream);
  const auto* p = static_cast<const std::uint8_t*>(stream.Memory());
  // The bytes are copied out because Memory() belongs to the local stream, which is gone once the
  // function returns.
  return std::vector<std::uint8_t>(p, p + stream.Size());
}

// The server's side of the records: each request decoded by its description, answered by its
// message id. 1792 is never answered.
class ScriptedHandler : public TjzBaseCommandHandler {
 public:
  ScriptedHandler() : TjzBaseCommandHandler(nullptr) {}

  // Turns one request into one reply: look up the layout, decode, note the id, fill in the reply
  // values, encode, send. A single code runs through these steps, and the first step to fail
  // decides what the client receives.
  void Process(QueuedMessage& message) override {
    // Messages with no record layout are left to the base class and never reach the seen list.
    const TjzMessageLayout* layout = FindMessageLayout(message.MsgID);
    if (layout == nullptr) {
      TjzBaseCommandHandler::Process(message);
      return;
    }
    TjzRecordValues request(layout->request);
    std::int32_t code = DecodeRecord(layout->request, message.Block(), message.DataLen, request, true);
    {
      // The id is noted before the reply is sent, so a client call that has returned can rely on
      // its request being in the list. The inner block releases the lock before the reply is
      // built.
      std::lock_guard lock(mutex);
      seen.push_back(message.MsgID);
    }
    TjzRecordValues reply(layout->reply);
    switch (message.MsgID) {
      case 512:
        // The ids 3, 5 and 7 differ from one another, so a test can tell from a proxy's ServerID
        // which reply it came from.
        reply.Set("session id", 3);
        break;
      case 256:
        // A decoding error takes precedence over the alias check. For "NOSUCH" the code becomes
        // 10024, and the database id set below is then not sent, because encoding is skipped.
        if (code == 0 && request["alias"].text != "TARVO") code = 10024;
        reply.Set("database id", 5);
        break;
      case 1280:
        reply.Set("cursor id", 7).Set("index id", 1);
        reply["dictionary"].bytes = DictionaryStream();
        break;
      case 1303:
        // The count is 321 only if the request carries cursor id 7, the id handed out by the 1280
        // reply. Any other id gives -1, so the client must send the server's id rather than its
        // own handle.
        reply.Set("count", request["cursor id"].I() == 7 ? 321 : -1);
        break;
      case 1792:
        // Raised once the request is fully received, which lets a test wait until the client's
        // operation is really pending.
        ++silent;
        return;
      // Other ids that have a layout, such as 1794, 257 and 513, are answered with the decoding
      // result and a reply whose values were left as constructed.
      default:
        break;
    }
    TjzRecord bytes;
    // An encoding failure replaces the zero code, and the reply then goes out with length 0
    // whatever was written to bytes.
    if (code == 0) code = EncodeRecord(layout->reply, reply, bytes);
    TjzBaseTransport::ReplyToCurrent(message.MsgID, code, bytes.empty() ? nullptr : bytes.data(),
                                     code == 0 ? static_cast<std::int32_t>(bytes.size()) : 0);
  }

  // Guards seen, which the test's thread reads while the handler belongs to a running transport.
  // The silent counter is atomic instead, so it can be polled without the lock.
  std::mutex mutex;
  std::vector<std::int32_t> seen;
  std::atomic<int> silent{0};

 protected:
  void EnterInitializing() override {}
  void EnterShuttingDown() override {}
  void EnterInactive() override {}
  void EnterStarting() override {}
};

class ScriptedServer {
 public:
  // ip: the TCP/IP listener's own loopback address; nullptr for the same-machine protocol.
  explicit ScriptedServer(const char* ip) {
    // The address override has to be in place before Startup. It is set back to 0 at the end of
    // the constructor, so that client transports created afterwards do not pick it up.
    if (ip != nullptr) SetLocalAddressForTest(jztest::Ip(ip));
    transport_.reset(new TjzLegacyTransport(nullptr));
    transport_->SetMode(jztmListen);
    transport_->SetProtocol(ip != nullptr ? ptTCPIP : ptSingleUser);
    transport_->SetServerName("Test");
    transport_->SetCommandHandler(&handler_);
    // Supplies the stored password hash for a known user; it does no comparing itself. RoundTrip
    // expects a wrong password for "alice" to end in the same kErrorUnknownUser that this callback
    // gives for an unknown name.
    transport_->OnAddClient = [](TjzBaseTransport*, const TjzName& user, std::int32_t, std::int32_t,
                                 TjzWord32& hash, TjzClientID&, std::int32_t& error, bool& secure,
                                 std::int32_t& version) {
      if (user.Str() != "alice") {
        error = kErrorUnknownUser;
        return;
      }
      hash = PasswordHash("secret");
      secure = true;
      version = 21300;
    };
    transport_->Startup();
    SetLocalAddressForTest(0);
  }
  ~ScriptedServer() { Stop(); }
  void Stop() { transport_.reset(); }
  ScriptedHandler& handler() { return handler_; }

 private:
  // Declared before the transport, which holds a plain pointer to it: members are destroyed in
  // reverse order, so the handler outlives the transport.
  ScriptedHandler handler_;
  Owned<TjzLegacyTransport> transport_;
};

// A dependent of the engine that notes the lost clients it is told of.
class LostListener : public TjzComponent {
 public:
  LostListener() : TjzComponent(nullptr) {}
  // The base class sees every notification first; only connection losses are recorded. The data
  // value is the handle of the lost client, which the test compares with its own.
  void ReceiveNotification(NotifyOperation operation, TjzComponent* sender, std::intptr_t data) override {
    TjzComponent::ReceiveNotification(operation, sender, data);
    if (operation == kNotifyConnectionLost) lost.push_back(data);
  }
  std::vector<std::intptr_t> lost;
};

class RemoteEngineLinkTest : public jztest::LoopbackTest {};

// A log-in, a session, a database and a cursor, each way of failing and closing.
void RoundTrip(TjzLegacyTransport* transport, ScriptedServer& server) {
  // The transport belongs to the caller, so the engine is released at the end of this function,
  // while the transport still exists.
  Owned<TJZRemoteServerEngine> engine(new TJZRemoteServerEngine(nullptr));
  engine->SetTransport(transport);

  TjzHandle client = kNilHandle;
  // The user is known but the password hash is wrong. A failed log-in must leave the handle nil,
  // and the same engine must still accept the correct log-in that follows.
  EXPECT_EQ(engine->AddClient(client, "", "alice", kTimeout, PasswordHash("secrex")), kErrorUnknownUser);
  EXPECT_EQ(client, kNilHandle);
  ASSERT_EQ(engine->AddClient(client, "", "alice", kTimeout, PasswordHash("secret")), 0);
  TjzHandle session = kNilHandle;
  ASSERT_EQ(engine->AddSession(client, kTimeout, session), 0);
  // The caller's handle and the server's id are separate numbers; the proxy links them, here to
  // the 3 from the scripted reply.
  EXPECT_EQ(TJZRemoteServerEngineTesting::FindProxy(*engine, session)->ServerID(), 3);
  TjzHandle database = kNilHandle;
  EXPECT_EQ(engine->OpenDatabase(client, "NOSUCH", 1, 1, kTimeout, database), 10024);
  EXPECT_EQ(database, kNilHandle);
  ASSERT_EQ(engine->OpenDatabase(client, "TARVO", 1, 1, kTimeout, database), 0);
  EXPECT_EQ(TJZRemoteServerEngineTesting::FindProxy(*engine, database)->ServerID(), 5);
  TMemoryStream stream;
  TjzHandle cursor = kNilHandle;
  ASSERT_EQ(engine->OpenTableCursor(database, "ORG0000", 0, "", 1, 1, 1, kTimeout, cursor, &stream), 0);
  std::int32_t count = 0;
  EXPECT_EQ(engine->GetTableRecordCount(cursor, count), 0);
  EXPECT_EQ(count, 321);

  EXPECT_EQ(engine->CloseServerCursor(cursor), 0);
  EXPECT_EQ(engine->CloseDatabase(database), 0);
  EXPECT_EQ(engine->RemoveSession(client, session), 0);
  EXPECT_EQ(engine->RemoveClient(client), 0);
  {
    std::lock_guard lock(server.handler().mutex);
    // The two 256 entries are the refused "NOSUCH" and the accepted "TARVO". 1794, 257 and 513
    // come from closing the cursor, the database and the session. Adding and removing the client
    // leave no entry.
    EXPECT_EQ(server.handler().seen, (std::vector<std::int32_t>{512, 256, 256, 1280, 1303, 1794, 257, 513}));
  }
  engine.reset();
}

TEST_F(RemoteEngineLinkTest, LogInSessionDatabaseAndCursorOverTcp) {
  // The server is constructed first, so it is already listening when the client transport starts
  // and connects.
  ScriptedServer server(jztest::TestAddressText(50, 101));
  Owned<TjzLegacyTransport> transport(new TjzLegacyTransport(nullptr));
  transport->SetProtocol(ptTCPIP);
  transport->SetServerName(std::string("Test@") + jztest::TestAddress(50, 101));
  transport->Startup();
  RoundTrip(transport.get(), server);
}

TEST_F(RemoteEngineLinkTest, LogInSessionDatabaseAndCursorOnTheSameMachine) {
  ScriptedServer server(nullptr);
  Owned<TjzLegacyTransport> transport(new TjzLegacyTransport(nullptr));
  // No server name or address is set here; the rest of the exchange must give the same results as
  // over TCP.
  transport->SetProtocol(ptSingleUser);
  transport->Startup();
  RoundTrip(transport.get(), server);
}

// The server goes away while an operation waits for its reply: the operation ends with 292, the
// engine hears of the loss on the transport's thread, and the client's proxies are freed.
TEST_F(RemoteEngineLinkTest, AKilledServerEndsThePendingOperationAndFreesTheProxies) {
  auto server = std::make_unique<ScriptedServer>(jztest::TestAddressText(50, 102));
  Owned<TjzLegacyTransport> transport(new TjzLegacyTransport(nullptr));
  transport->SetProtocol(ptTCPIP);
  transport->SetServerName(std::string("Test@") + jztest::TestAddress(50, 102));
  transport->Startup();
  Owned<TJZRemoteServerEngine> engine(new TJZRemoteServerEngine(nullptr));
  engine->SetTransport(transport.get());
  Owned<LostListener> listener(new LostListener());
  engine->AddDependent(listener.get());

  TjzHandle client = kNilHandle, session = kNilHandle, database = kNilHandle, cursor = kNilHandle;
  ASSERT_EQ(engine->AddClient(client, "", "alice", kLongTimeout, PasswordHash("secret")), 0);
  ASSERT_EQ(engine->AddSession(client, kLongTimeout, session), 0);
  ASSERT_EQ(engine->OpenDatabase(client, "TARVO", 1, 1, kLongTimeout, database), 0);
  TMemoryStream stream;
  ASSERT_EQ(engine->OpenTableCursor(database, "ORG0000", 0, "", 1, 1, 1, kLongTimeout, cursor, &stream), 0);
  // One handle each for the client, session, database and cursor.
  ASSERT_EQ(TJZRemoteServerEngineTesting::LiveHandleCount(*engine), 4);

  std::int32_t result = -1;
  // SetToBegin blocks until its reply or a failure, so it runs on its own thread while this one
  // takes the server down.
  std::thread caller([&] { result = engine->SetToBegin(cursor); });
  ASSERT_TRUE(WaitUntil([&] { return server->handler().silent.load() == 1; }));
  // Destroyed only after the handler has counted the request, so the loss strikes an operation
  // already waiting for its reply, not one still being sent.
  server.reset();
  // The join must come before result is read, since the other thread writes it.
  caller.join();
  EXPECT_EQ(result, kErrorConnectionLost);

  ASSERT_TRUE(PumpUntil([&] { return !listener->lost.empty(); }));
  // Exactly one notification is expected, for the client, although four handles are freed with it.
  EXPECT_EQ(listener->lost, std::vector<std::intptr_t>{client});
  EXPECT_EQ(TJZRemoteServerEngineTesting::LiveHandleCount(*engine), 0);
  // The old handle values must now be refused as invalid, rather than reach a freed proxy or
  // report the lost connection again.
  EXPECT_EQ(engine->SetToBegin(cursor), kErrorInvalidHandle);
  EXPECT_EQ(engine->RemoveClient(client), kErrorInvalidHandle);
  // The listener is detached while both objects exist; then the engine goes before the transport
  // it uses.
  engine->RemoveDependent(listener.get());
  engine.reset();
  transport.reset();
}

}  // namespace
