#include "server/server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/jzhash.h"
#include "engine/jzlllgcy.h"
#include "engine/jzllwsck.h"
#include "platform/messages.h"
#include "platform/oscalls.h"
#include "platform/threads.h"
#include "platform/tick.h"
#include "server/diagnose.h"
#include "server/handler.h"

namespace jzserver {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kWaitMs = 30000;
constexpr std::int32_t kTimeout = 20000;

template <typename T>
struct FreeDeleter {
  void operator()(T* object) const {
    if (object != nullptr) object->Free();
  }
};
using TransportPtr = std::unique_ptr<TjzLegacyTransport, FreeDeleter<TjzLegacyTransport>>;

// 127.A.B.n, with A and B from the process id, so that test programs of several builds running at
// once on one machine do not meet.
std::string TestAddress(int n) {
  const unsigned pid = Os().process_id();
  return "127." + std::to_string(200 + (pid / 256) % 50) + "." + std::to_string(pid % 256) + "." +
         std::to_string(n);
}

bool PumpUntil(const std::function<bool()>& condition) {
  const DWORD start = GetTickCount();
  for (;;) {
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
    if (condition()) return true;
    if (GetTickCount() - start >= static_cast<DWORD>(kWaitMs)) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
  }
}

struct Reply {
  std::int32_t error_code = -1;
  Bytes data;
};

void CaptureReply(std::int32_t msg_id, std::int32_t error_code, const void* data, std::intptr_t cookie,
                  std::int32_t length) {
  auto* reply = reinterpret_cast<Reply*>(cookie);
  reply->error_code = error_code;
  if (data != nullptr && length > 0)
    reply->data.assign(static_cast<const std::uint8_t*>(data),
                       static_cast<const std::uint8_t*>(data) + length);
}

class Client {
 public:
  explicit Client(const std::string& address) : transport_(new TjzLegacyTransport(nullptr)) {
    transport_->SetProtocol(ptTCPIP);
    transport_->SetServerName("Jazmer@" + address);
    transport_->OnConnectionLost = [this](TjzBaseTransport*, TjzClientID) { ++lost; };
    transport_->Startup();
  }
  std::int32_t LogIn(const std::string& user, const std::string& password) {
    return transport_->EstablishConnection(TjzName(user), *PasswordHashOfUtf8(password), kTimeout, id_);
  }
  Reply Call(std::int32_t msg_id, const Bytes& data) {
    Reply reply;
    transport_->Request(id_, msg_id, kTimeout, data.data(), static_cast<std::int32_t>(data.size()),
                        CaptureReply, reinterpret_cast<std::intptr_t>(&reply));
    return reply;
  }
  int lost = 0;

 private:
  TransportPtr transport_;
  TjzClientID id_ = 0;
};

ServerConfig TestConfig(const std::string& address) {
  ServerConfig config;
  config.address = address;
  config.allow_empty_user = true;
  config.diagnostics = true;
  // Not on the same-machine bus: its rendezvous directory is shared by every process of the user.
  config.same_machine = false;
  return config;
}

class EmbeddedServerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadWinsock());
    SetMultiThread();
  }
};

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

  Client client(TestAddress(1));
  ASSERT_EQ(client.LogIn("", ""), 0);
  EXPECT_TRUE(PumpUntil([&] { return server.ConnectionCount() == 1; }));
  Bytes echo(4);
  const std::uint32_t length = 70000;
  std::memcpy(echo.data(), &length, 4);
  const Reply reply = client.Call(kDiagnosticEchoMsgID, echo);
  EXPECT_EQ(reply.error_code, 0);
  EXPECT_EQ(reply.data.size(), length);
  EXPECT_EQ(client.Call(4242, {}).error_code, kErrorMessageNotRecognized);

  // A stop closes the links; the same address is had again at once.
  server.Stop();
  EXPECT_FALSE(server.Running());
  EXPECT_TRUE(PumpUntil([&] { return client.lost == 1; }));
  ASSERT_TRUE(server.Start(&why)) << why;
  Client again(TestAddress(1));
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
  EXPECT_EQ(Client(TestAddress(2)).LogIn("alice", "one"), 0);
  EXPECT_EQ(Client(TestAddress(2)).LogIn("alice", "two"), 10036);
  EXPECT_EQ(Client(TestAddress(3)).LogIn("alice", "two"), 0);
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
  EXPECT_EQ(Client(TestAddress(4)).LogIn("", ""), 0);

  // An address of no interface here.
  JazmerServer elsewhere(TestConfig("198.51.100.77"));
  EXPECT_FALSE(elsewhere.Start(&why));
  EXPECT_EQ(why.rfind("cannot listen on TCP/IP 198.51.100.77:25445: ", 0), 0u) << why;
}

}  // namespace
}  // namespace jzserver
