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
#include "tests/support/address.h"
#include "tests/support/client.h"
#include "tests/support/loopback.h"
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
  EXPECT_EQ(reply.data.size(), length);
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

}  // namespace
}  // namespace jzserver
