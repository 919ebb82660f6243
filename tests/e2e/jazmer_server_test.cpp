// End to end: the jazmer-server program on a loopback address of each test's own (TestAddress),
// with the client library's transport (and, for the wire rules, a raw socket) against it.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "classlib/strings.h"
#include "engine/jzcodetab.h"
#include "engine/jzllcomm_testing.h"
#include "engine/jzhash.h"
#include "engine/jzllcomm.h"
#include "engine/jzllerrc.h"
#include "engine/jzlllgcy.h"
#include "engine/jzllwsck.h"
#include "platform/messages.h"
#include "platform/sanitizers.h"
#include "platform/threads.h"
#include "platform/tick.h"
#include "platform/winsock.h"
#include "tests/support/remote_client.h"
#include "tests/support/server_process.h"
#include "tests/support/bytes.h"
#include "tests/support/client.h"
#include "tests/support/loopback.h"
#include "tests/support/owned.h"
#include "tests/support/reply.h"
#include "tests/support/sockets.h"
#include "tests/support/wait.h"
#include "tests/support/os_seam_settings.h"
#include "tests/support/rendezvous.h"
#include "tests/support/thread_waits.h"

namespace {

using jztest::Bytes;
using jztest::kWaitMs;
using jztest::Link;
using jztest::PumpFor;
using jztest::PumpUntil;
using Reply = jztest::CapturedReply;

constexpr std::int32_t kTimeout = jztest::Client::kTimeout;
using e2e::RawLink;
using e2e::ServerProcess;

std::string Addr(int n) {
  return e2e::TestAddress(n);
}

// A client of the server, over the link of the test's parameter.
class Client : public jztest::Client {
 public:
  Client(const ServerProcess& server, Link link)
      : jztest::Client(link, link == Link::kTcpIp ? server.Address() : server.SameMachineDir()) {}
};

// Limits for what must happen; a test that reaches one has failed. No assertion measures time,
// except the bounds the server promises (its stop within 5 s, no spinning CPU).
using e2e::Caller;
using e2e::kLongTimeout;
using e2e::StartServer;

constexpr std::int32_t kUnknownMsg = 4242;
constexpr std::int32_t kEchoMsg = 32000;
constexpr int kPartData = 0x6000 - 32;

std::string HashEntry(const char* user, const char* password) {
  char line[80];
  std::snprintf(line, sizeof line, "%s = elf:%08x\n", user, *PasswordHashOfUtf8(password));
  return line;
}

Bytes EchoRequest(std::uint32_t length, const Bytes& pattern = {}) {
  Bytes request(4 + pattern.size());
  jzbytes::PutU32(request.data(), length);
  std::copy(pattern.begin(), pattern.end(), request.begin() + 4);
  return request;
}

class JazmerServerTest : public jztest::LoopbackTest {
 protected:
  void TearDown() override {
    jztest::LoopbackTest::TearDown();
    jztest::RestorePrivateRendezvousDirectory();
  }
};

// The tests that run over each link.
class LinkTest : public JazmerServerTest, public testing::WithParamInterface<Link> {};

INSTANTIATE_TEST_SUITE_P(Links, LinkTest, testing::Values(Link::kTcpIp, Link::kSameMachine), e2e::LinkName);

TEST_P(LinkTest, ClientsLogInAndAnUnknownRequestGetsAnErrorReply) {
  auto server = StartServer(Addr(1), "[server]\nallow_empty_user = yes\n");
  EXPECT_EQ(server->ReadyLine(), "jazmer-server: ready on TCP/IP " + Addr(1) + ":25445, same machine");

  Client first(*server, GetParam());
  Client second(*server, GetParam());
  ASSERT_EQ(first.LogIn("", ""), 0);
  ASSERT_EQ(second.LogIn("", ""), 0);
  // Ids of the server: never 0, high bit set, one per client.
  EXPECT_NE(first.id() & 0x80000000u, 0u);
  EXPECT_NE(second.id() & 0x80000000u, 0u);
  EXPECT_NE(first.id(), second.id());

  // Without diagnostics the echo is as unknown as any other message.
  for (std::int32_t msg : {kUnknownMsg, 262, 1281, kEchoMsg}) {
    SCOPED_TRACE(msg);
    const Reply reply = first.Call(msg, {1, 2, 3});
    EXPECT_EQ(reply.msg_id, msg);
    EXPECT_EQ(reply.error_code, kErrorMessageNotRecognized);
    EXPECT_TRUE(reply.data.empty());
  }
  // An engine message whose record does not fit it.
  const Reply cut = first.Call(1280, {1, 2, 3});
  EXPECT_EQ(cut.error_code, 10043);
  EXPECT_TRUE(cut.data.empty());
  EXPECT_EQ(second.Call(kUnknownMsg, {}).error_code, kErrorMessageNotRecognized);
  EXPECT_TRUE(first.lost().empty());
}

TEST_P(LinkTest, WithTheSecureFlagOnlyTheRightPasswordLogsIn) {
  auto server = StartServer(Addr(2), "[server]\nsecure = yes\n[users]\n" +
                                         HashEntry("alice", "correct horse") + HashEntry("bob", "") +
                                         HashEntry("Ji\xC5\x99\xC3\xAD", "p\xC5\x99\xC3\xADli\xC5\xA1"));
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    std::int32_t result;
  };
  const Case cases[] = {
      {"right password", "alice", "correct horse", 0},
      {"wrong password", "alice", "correct hose", kErrorUnknownUser},
      {"no password", "alice", "", kErrorUnknownUser},
      {"empty password", "bob", "", 0},
      {"a password where none is set", "bob", "x", kErrorUnknownUser},
      {"unknown user", "carol", "correct horse", kErrorUnknownUser},
      {"the empty user, not admitted", "", "", kErrorUnknownUser},
      // Names travel in the ANSI page, passwords are hashed as Windows-1250.
      {"accented name and password", "Ji\xF8\xED", "p\xC5\x99\xC3\xADli\xC5\xA1", 0},
      {"accented name, password without accents", "Ji\xF8\xED", "prilis", kErrorUnknownUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(*server, GetParam());
    EXPECT_EQ(client.LogIn(c.user, c.password), c.result);
    if (c.result == 0) {
      EXPECT_EQ(client.Call(kUnknownMsg, {}).error_code, kErrorMessageNotRecognized);
    } else {
      // Nothing half-logged-in stays behind.
      EXPECT_TRUE(PumpUntil([&] { return client.transport().ConnectionCount() == 0; }));
      EXPECT_EQ(TjzTransportTesting::PendingCount(client.transport()), 0);
    }
  }
}

// The event log tells a wrong password from an accepted log-in: a name is accepted only once its
// verification proves the password, and a link that fails it is a refused log-in.
TEST_P(LinkTest, TheEventLogRecordsAWrongPasswordAsARefusal) {
  auto server = StartServer(
      Addr(12), "[server]\nsecure = yes\nlog = yes\n[users]\n" + HashEntry("alice", "correct horse"));
  auto count = [&](const std::string& line) {
    const std::string log = server->Errors();
    int n = 0;
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  const std::string refused = "log-in of user \"alice\" refused";
  const std::string accepted = "log-in of user \"alice\" accepted";
  {
    Client wrong(*server, GetParam());
    EXPECT_EQ(wrong.LogIn("alice", "correct hose"), kErrorUnknownUser);
  }
  EXPECT_TRUE(jztest::WaitUntil([&] { return count(refused) == 1; })) << server->Errors();
  EXPECT_EQ(count(accepted), 0) << server->Errors();
  // The empty user, which the server does not admit, is refused as an unknown name is.
  {
    Client empty(*server, GetParam());
    EXPECT_EQ(empty.LogIn("", ""), kErrorUnknownUser);
  }
  {
    Client right(*server, GetParam());
    EXPECT_EQ(right.LogIn("alice", "correct horse"), 0);
    EXPECT_EQ(right.Call(kUnknownMsg, {}).error_code, kErrorMessageNotRecognized);
  }
  EXPECT_TRUE(jztest::WaitUntil([&] { return count("gone") == 1; })) << server->Errors();
  EXPECT_EQ(count(accepted), 1) << server->Errors();
  EXPECT_EQ(count(refused), 1) << server->Errors();
  EXPECT_EQ(count("log-in of user \"\" refused"), 1) << server->Errors();
  // Each refusal is its line alone: the verification that the link could not make right is no
  // protocol error.
  EXPECT_EQ(count("Bad msg type"), 0) << server->Errors();
  EXPECT_EQ(count("Protocol error"), 0) << server->Errors();
  EXPECT_EQ(count("Hanging up"), 0) << server->Errors();
}

TEST_P(LinkTest, WithoutTheSecureFlagPasswordsAreNotChecked) {
  auto server = StartServer(Addr(3), "[server]\nsecure = no\n[users]\n" + HashEntry("alice", "secret"));
  Client client(*server, GetParam());
  EXPECT_EQ(client.LogIn("alice", "anything"), 0);
  Client stranger(*server, GetParam());
  EXPECT_EQ(stranger.LogIn("mallory", "secret"), kErrorUnknownUser);
}

TEST_P(LinkTest, RepliesAndRequestsLargerThanOnePartAreReassembled) {
  auto server = StartServer(Addr(4), "[server]\nallow_empty_user = yes\ndiagnostics = yes\n");
  Client client(*server, GetParam());
  ASSERT_EQ(client.LogIn("", ""), 0);

  for (std::uint32_t length :
       {0u, 1u, std::uint32_t{kPartData}, std::uint32_t{kPartData} + 1, 3u * kPartData + 17, 1u << 20}) {
    SCOPED_TRACE(length);
    const Reply reply = client.Call(kEchoMsg, EchoRequest(length));
    ASSERT_EQ(reply.error_code, 0);
    ASSERT_EQ(reply.data.size(), length);
    bool in_order = true;
    for (std::uint32_t i = 0; i < length && in_order; ++i) in_order = reply.data[i] == i % 251;
    EXPECT_TRUE(in_order);
  }

  // A request of several parts is put together by the server before it is served.
  Bytes pattern(2 * kPartData + 100);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  const Reply echoed =
      client.Call(kEchoMsg, EchoRequest(static_cast<std::uint32_t>(pattern.size()), pattern));
  EXPECT_EQ(echoed.error_code, 0);
  EXPECT_TRUE(echoed.data == pattern);

  // A record that does not fit is answered with an error, not with silence.
  EXPECT_EQ(client.Call(kEchoMsg, {1, 2}).error_code, kErrorBadRequestRecord);
  EXPECT_EQ(client.Call(kEchoMsg, EchoRequest(0x7FFFFFFF)).error_code, kErrorBadRequestRecord);
}

TEST_P(LinkTest, KillingTheServerEndsThePendingRequestWith292AndTellsTheClient) {
  auto server = StartServer(Addr(5), "[server]\nallow_empty_user = yes\n");
  Client client(*server, GetParam());
  ASSERT_EQ(client.LogIn("", ""), 0);

  // A stopped server cannot answer: the request stays pending until the server dies.
  server->Pause();
  Reply reply;
  Caller caller([&] { reply = client.Call(kUnknownMsg, {1}, kLongTimeout); });
  ASSERT_TRUE(PumpUntil([&] { return TjzTransportTesting::PendingCount(client.transport()) == 1; }));
  server->Kill();
  caller.Join();
  EXPECT_EQ(reply.error_code, kErrorConnectionLost);
  EXPECT_EQ(reply.msg_id, kUnknownMsg);
  EXPECT_TRUE(PumpUntil([&] { return !client.lost().empty(); }));
  EXPECT_EQ(client.lost(), std::vector<TjzClientID>{client.id()});
  EXPECT_TRUE(PumpUntil([&] { return client.transport().ConnectionCount() == 0; }));
}

TEST_P(LinkTest, TheServerKeepsIdleLinksAliveAndASilentOneIsFoundByKeepAliveSlow) {
  // Handed to the client at log-in: idle 300 ms, then a token every 700 ms, lost after 3. An end
  // that does not answer for 2 s (a loaded machine may hold a thread that long) loses the link.
  auto server =
      StartServer(Addr(6),
                  "[server]\nallow_empty_user = yes\n[keepalive]\nidle_ms = 300\ninterval_ms = 700\n"
                  "retries = 3\n");
  Client client(*server, GetParam());
  ASSERT_EQ(client.LogIn("", ""), 0);

  // Keep-alive rounds without a request, well past the 2.8 s in which a link whose tokens went
  // unanswered is lost: the server answers the tokens, the link stays.
  PumpFor(4000);
  EXPECT_TRUE(client.lost().empty());
  EXPECT_EQ(client.Call(kUnknownMsg, {}).error_code, kErrorMessageNotRecognized);

  // Stopped, the server answers nothing; its sockets (its endpoint) stay open, so only keep-alive
  // can tell.
  server->Pause();
  if (GetParam() == Link::kTcpIp) {
    // The request is sent and waits for its reply; the loss ends it.
    Reply reply;
    Caller caller([&] { reply = client.Call(kUnknownMsg, {2}, kLongTimeout); });
    EXPECT_TRUE(PumpUntil([&] { return !client.lost().empty(); }));
    caller.Join();
    EXPECT_EQ(reply.error_code, kErrorConnectionLost);
  } else {
    // Over the same-machine link a request could not even be delivered (293); the tokens that the
    // stopped server never takes run out the retries, each send of one waiting out its time-out
    // twice (several seconds).
    EXPECT_TRUE(PumpUntil([&] { return !client.lost().empty(); }, 3 * kWaitMs));
  }
  EXPECT_EQ(client.lost(), std::vector<TjzClientID>{client.id()});

  // Woken again, it shuts down cleanly.
  server->Resume();
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(), 0);
}

TEST_P(LinkTest, SignalsShutTheServerDownCleanly) {
  struct Case {
    const char* name;
    int signal_number;
    std::string address;
  };
  const Case cases[] = {{"SIGINT", SIGINT, Addr(10)}, {"SIGTERM", SIGTERM, Addr(11)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(c.address, "[server]\nallow_empty_user = yes\n");
    Client client(*server, GetParam());
    ASSERT_EQ(client.LogIn("", ""), 0);
    server->Signal(c.signal_number);
    EXPECT_EQ(server->WaitExit(), 0);
    EXPECT_NE(server->Errors().find("jazmer-server: stopped"), std::string::npos) << server->Errors();
    // The server closed the link on its way out.
    EXPECT_TRUE(PumpUntil([&] { return !client.lost().empty(); }));
  }
}

TEST_F(JazmerServerTest, DiscoveryIsAnsweredWithTheServersName) {
  auto answering = StartServer(Addr(8), "[server]\nname = Sklad\n");
  auto silent = StartServer(Addr(9), "[server]\nanswer_discovery = no\n");
  struct Case {
    const char* name;
    std::string address;
    std::vector<std::string> servers;
  };
  const Case cases[] = {{"answering", Addr(8), {"Sklad@" + Addr(8)}}, {"silent", Addr(9), {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client's own address (where the answers come to) and its broadcast, both on the
    // server's loopback address.
    SetLocalAddressForTest(jztest::Ip(c.address.c_str()));
    SetBroadcastRedirectForTest({jztest::Ip(c.address.c_str())});
    jztest::Owned<TjzLegacyTransport> transport(new TjzLegacyTransport(nullptr));
    transport->SetProtocol(ptTCPIP);
    TStringList list;
    transport->GetServerNames(&list, 1000);
    std::vector<std::string> names;
    for (int i = 0; i < list.Count(); ++i) names.push_back(list.Strings(i));
    EXPECT_EQ(names, c.servers);
  }
}

// ---------------------------------------------------------------------------------------------
// A server that misbehaves on request (its diagnostic fault message)

constexpr std::int32_t kFaultMsg = 32001;

Bytes FaultRequest(std::uint32_t action, std::uint32_t argument, const std::vector<Bytes>& frames = {}) {
  Bytes request(8, 0);
  jzbytes::PutU32(request.data() + 0, action);
  jzbytes::PutU32(request.data() + 4, argument);
  for (const Bytes& frame : frames) {
    const std::size_t at = request.size();
    request.resize(at + 4);
    jzbytes::PutU32(request.data() + at, static_cast<std::uint32_t>(frame.size()));
    request.insert(request.end(), frame.begin(), frame.end());
  }
  return request;
}

// One part of a reply to the fault message: its header (the request and client ids filled in by
// the server) and data.
Bytes ReplyPart(std::int32_t total, std::uint8_t first, std::uint8_t last, const Bytes& data = {}) {
  Bytes part(32 + data.size(), 0);
  jzbytes::PutU32(part.data() + 0, static_cast<std::uint32_t>(kFaultMsg));
  jzbytes::PutU32(part.data() + 4, static_cast<std::uint32_t>(part.size()));
  jzbytes::PutU32(part.data() + 8, static_cast<std::uint32_t>(total));
  part[28] = first;
  part[29] = last;
  part[31] = 2;
  std::copy(data.begin(), data.end(), part.begin() + 32);
  return part;
}

Bytes With(Bytes frame, std::size_t at, std::uint32_t value) {
  jzbytes::PutU32(frame.data() + at, value);
  return frame;
}

TEST_P(LinkTest, TheClientCopesWithAServerThatMisbehaves) {
  auto server = StartServer(Addr(15), "[server]\nallow_empty_user = yes\ndiagnostics = yes\n");
  const bool tcp = GetParam() == Link::kTcpIp;
  constexpr std::uint32_t kOwnIds = 1 | 2;  // the request's id and the link's client id
  constexpr std::uint32_t kThenAnswer = 4;
  const Bytes ten(10, 0x61);
  struct Case {
    const char* name;
    Bytes request;
    std::int32_t timeout;
    std::int32_t result;  // what the caller gets
    bool link_kept;
    Bytes data;  // the reply's data
  };
  const Case cases[] = {
      {"delayed answer", FaultRequest(1, 200), kTimeout, 0, true, {}},
      {"no answer", FaultRequest(2, 0), 300, kErrorWaitTimedOut, true, {}},
      {"the answer twice", FaultRequest(3, 0), kTimeout, 0, true, {}},
      {"hung up before the answer", FaultRequest(4, 0), kTimeout, kErrorConnectionLost, false, {}},
      {"hung up after the answer", FaultRequest(5, 0), kTimeout, 0, false, {}},
      // A length word the framing cannot take: the socket link is dropped; the same-machine link
      // carries whole records, drops the one whose word disagrees with its size, and goes on.
      {"PartSize 0",
       FaultRequest(6, kOwnIds | kThenAnswer, {With(ReplyPart(0, 1, 1), 4, 0)}),
       kTimeout,
       tcp ? kErrorConnectionLost : 0,
       !tcp,
       {}},
      {"PartSize 8",
       FaultRequest(6, kOwnIds | kThenAnswer, {With(ReplyPart(0, 1, 1), 4, 8)}),
       kTimeout,
       tcp ? kErrorConnectionLost : 0,
       !tcp,
       {}},
      {"PartSize 31",
       FaultRequest(6, kOwnIds | kThenAnswer, {With(ReplyPart(0, 1, 1), 4, 31)}),
       kTimeout,
       tcp ? kErrorConnectionLost : 0,
       !tcp,
       {}},
      {"PartSize 0x6001",
       FaultRequest(6, kOwnIds | kThenAnswer, {With(ReplyPart(0, 1, 1), 4, 0x6001)}),
       kTimeout,
       tcp ? kErrorConnectionLost : 0,
       !tcp,
       {}},
      // Not a reply: a sending client drops it and waits on for the answer.
      {"MsgType 0",
       FaultRequest(6, kOwnIds | kThenAnswer, {[&] {
                      Bytes f = ReplyPart(0, 1, 1);
                      f[31] = 0;
                      return f;
                    }()}),
       kTimeout,
       0,
       true,
       {}},
      {"MsgType 1",
       FaultRequest(6, kOwnIds | kThenAnswer, {[&] {
                      Bytes f = ReplyPart(0, 1, 1);
                      f[31] = 1;
                      return f;
                    }()}),
       kTimeout,
       0,
       true,
       {}},
      {"MsgType 3",
       FaultRequest(6, kOwnIds | kThenAnswer, {[&] {
                      Bytes f = ReplyPart(0, 1, 1);
                      f[31] = 3;
                      return f;
                    }()}),
       kTimeout,
       0,
       true,
       {}},
      {"a reply to no request",
       FaultRequest(6, 2 | kThenAnswer, {With(ReplyPart(0, 1, 1), 16, 0x7777)}),
       kTimeout,
       0,
       true,
       {}},
      // A reply the client cannot trust: the link is dropped and the caller told at once.
      {"a continuation without a first part",
       FaultRequest(6, kOwnIds | kThenAnswer, {ReplyPart(10, 0, 1, ten)}),
       kTimeout,
       kErrorConnectionLost,
       false,
       {}},
      {"TotalDataLen -1",
       FaultRequest(6, kOwnIds | kThenAnswer, {ReplyPart(-1, 1, 1)}),
       kTimeout,
       kErrorConnectionLost,
       false,
       {}},
      {"TotalDataLen huge",
       FaultRequest(6, kOwnIds | kThenAnswer, {ReplyPart(0x7FFFFFFF, 1, 1)}),
       kTimeout,
       kErrorConnectionLost,
       false,
       {}},
      {"a part beyond the total",
       FaultRequest(6, kOwnIds | kThenAnswer, {ReplyPart(4, 1, 1, ten)}),
       kTimeout,
       kErrorConnectionLost,
       false,
       {}},
      {"another client id",
       FaultRequest(6, 1 | kThenAnswer, {With(ReplyPart(0, 1, 1), 12, 0x12345)}),
       kTimeout,
       kErrorConnectionLost,
       false,
       {}},
      // Well-formed, however cut: the reply is put together.
      {"tokens between the parts",
       FaultRequest(6, kOwnIds,
                    {ReplyPart(20, 1, 0, ten), {0x0A, 0, 0, 0}, {0x0A, 0, 0, 0}, ReplyPart(20, 0, 1, ten)}),
       kTimeout, 0, true, Bytes(20, 0x61)},
      {"many small parts",
       FaultRequest(6, kOwnIds,
                    {ReplyPart(7, 1, 0, {1, 2}), ReplyPart(7, 0, 0, {3}), ReplyPart(7, 0, 0, {4, 5, 6}),
                     ReplyPart(7, 0, 1, {7})}),
       kTimeout, 0, true, Bytes{1, 2, 3, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(*server, GetParam());
    ASSERT_EQ(client.LogIn("", ""), 0);
    const Reply reply = client.Call(kFaultMsg, c.request, c.timeout);
    EXPECT_EQ(reply.error_code, c.result);
    EXPECT_EQ(reply.msg_id, kFaultMsg);
    EXPECT_EQ(reply.data, c.data);
    if (c.link_kept) {
      EXPECT_EQ(client.Call(kUnknownMsg, {}).error_code, kErrorMessageNotRecognized);
      EXPECT_TRUE(client.lost().empty());
    } else {
      EXPECT_TRUE(PumpUntil([&] { return !client.lost().empty(); }));
      // The link is freed once the worker is done with it.
      EXPECT_TRUE(PumpUntil([&] { return client.transport().ConnectionCount() == 0; }));
    }
  }
  // The server serves on, unharmed.
  Client last(*server, GetParam());
  EXPECT_EQ(last.LogIn("", ""), 0);
}

// ---------------------------------------------------------------------------------------------
// The wire, from a raw socket

// A message: the 32-byte header (see docs/server-contract.md) and its data, in one part.
Bytes Message(std::int32_t msg_id, std::uint32_t client_id, std::uint32_t request_id, std::uint8_t type,
              const Bytes& data = {}) {
  Bytes m(32 + data.size(), 0);
  jzbytes::PutU32(m.data() + 0, static_cast<std::uint32_t>(msg_id));
  jzbytes::PutU32(m.data() + 4, static_cast<std::uint32_t>(m.size()));
  jzbytes::PutU32(m.data() + 8, static_cast<std::uint32_t>(data.size()));
  jzbytes::PutU32(m.data() + 12, client_id);
  jzbytes::PutU32(m.data() + 16, request_id);
  jzbytes::PutU32(m.data() + 24, 5000);
  m[28] = 1;
  m[29] = 1;
  m[31] = type;
  std::copy(data.begin(), data.end(), m.begin() + 32);
  return m;
}

// Bytes 8 on, XOR the code table (the same operation both ways).
void Scramble(Bytes& message, const std::uint8_t* table) {
  for (std::size_t i = 8; i < message.size(); ++i) message[i] ^= table[(i - 8) % 256];
}

struct LoggedIn {
  std::uint32_t client_id = 0;
  std::uint32_t code = 0;
  std::uint8_t table[kCodeTableSize] = {};
};

// The log-in of user "alice" with her password: the request in clear, the reply checked field by
// field, the code derived.
bool LogInRaw(RawLink& link, std::uint32_t password_hash, LoggedIn* out) {
  // Message 15, 72 data bytes, request id 0x11223344, time-out 5000, in clear.
  const Bytes login = jztest::Hex(
      "0F000000 68000000 48000000 01000000 44332211 00000000 88130000 01 01 00 01"
      "05 616C696365 00000000 00000000 00000000 00000000 00000000 00000000 0000"  // "alice"
      "05 616C696365 00000000 00000000 00000000 00000000 00000000 00000000 0000"  // again
      "88130000"                                                                  // time-out
      "34530000");                                                                // version 21300
  EXPECT_EQ(login.size(), 104u);
  if (!link.Send(login)) return false;
  Bytes reply;
  if (!link.Receive(32 + 25, &reply)) return false;
  // The reply travels in clear: message 15, 57 bytes, 25 of data, the request id echoed, no
  // error, time-out 0, one part, a reply.
  EXPECT_EQ(jzbytes::GetU32(reply.data() + 0), 15u);
  EXPECT_EQ(jzbytes::GetU32(reply.data() + 4), 57u);
  EXPECT_EQ(jzbytes::GetU32(reply.data() + 8), 25u);
  EXPECT_EQ(jzbytes::GetU32(reply.data() + 16), 0x11223344u);
  EXPECT_EQ(jzbytes::GetU32(reply.data() + 20), 0u);
  EXPECT_EQ(jzbytes::GetU32(reply.data() + 24), 0u);
  EXPECT_EQ(reply[28], 1);
  EXPECT_EQ(reply[29], 1);
  EXPECT_EQ(reply[31], 2);
  out->client_id = jzbytes::GetU32(reply.data() + 32);
  EXPECT_NE(out->client_id & 0x80000000u, 0u);
  EXPECT_EQ(jzbytes::GetU32(reply.data() + 32 + 4), 21300u);
  EXPECT_EQ(jzbytes::GetU32(reply.data() + 32 + 12), 30000u);  // the configuration's keep-alive values
  EXPECT_EQ(jzbytes::GetU32(reply.data() + 32 + 16), 50u);
  EXPECT_EQ(jzbytes::GetU32(reply.data() + 32 + 20), 5u);
  EXPECT_EQ(reply[32 + 24], 1);  // secure
  out->code = jzbytes::GetU32(reply.data() + 32 + 8) ^ password_hash;
  EXPECT_NE(out->code, 0u);
  GenerateCodeTable(static_cast<std::int32_t>(out->code), out->table);
  return true;
}

// A server that admits alice with her password, for the wire tests from a raw socket.
class WireTest : public JazmerServerTest {
 protected:
  static constexpr const char* kPassword = "Tajne-Heslo-42";

  void SetUp() override {
    JazmerServerTest::SetUp();
    server_ = StartServer(Addr(7), "[server]\nlog = yes\n[keepalive]\ninterval_ms = 50\n[users]\n" +
                                       HashEntry("alice", kPassword));
  }

  // Logs alice in and verifies the link; reply gets the verification's reply, unscrambled.
  bool LogInAndVerify(RawLink& link, LoggedIn* in, Bytes* reply) {
    if (!LogInRaw(link, hash_, in)) return false;
    Bytes verify = Message(9, in->client_id, 2, 1);
    Scramble(verify, in->table);
    if (!link.Send(verify) || !link.Receive(32, reply)) return false;
    Scramble(*reply, in->table);
    return true;
  }

  const std::uint32_t hash_ = *PasswordHashOfUtf8(kPassword);
  std::unique_ptr<ServerProcess> server_;
};

// The log-in of a user the server does not know, whose name holds a line end; true when it went as
// it must: a reply like anyone's, and the link hung up at its verification.
bool RefusedAsUnknown(RawLink& link, const std::string& name = "evil\nforged") {
  Bytes record(72, 0);
  record[0] = record[32] = static_cast<std::uint8_t>(name.size());
  std::copy(name.begin(), name.end(), record.begin() + 1);
  std::copy(name.begin(), name.end(), record.begin() + 33);
  jzbytes::PutU32(record.data() + 64, 5000);
  jzbytes::PutU32(record.data() + 68, 21300);
  if (!link.Send(Message(15, 1, 5, 1, record))) return false;
  Bytes reply;
  if (!link.Receive(32 + 25, &reply)) return false;
  EXPECT_EQ(jzbytes::GetU32(reply.data() + 0), 15u);
  EXPECT_EQ(jzbytes::GetU32(reply.data() + 4), 57u);
  EXPECT_EQ(jzbytes::GetU32(reply.data() + 8), 25u);
  EXPECT_EQ(jzbytes::GetU32(reply.data() + 16), 5u);
  EXPECT_EQ(jzbytes::GetU32(reply.data() + 20), 0u);
  EXPECT_EQ(reply[32 + 24], 1);
  // Whatever code it derives (here the announced one, as for an empty password), it is hung up.
  std::uint8_t table[kCodeTableSize];
  GenerateCodeTable(static_cast<std::int32_t>(jzbytes::GetU32(reply.data() + 32 + 8)), table);
  Bytes verify = Message(9, jzbytes::GetU32(reply.data() + 32), 6, 1);
  Scramble(verify, table);
  if (!link.Send(verify)) return false;
  return link.ClosedByServer();
}

TEST_F(WireTest, ATokenBeforeTheLogInIsAnswered) {
  RawLink link(Addr(7), kWaitMs);
  ASSERT_TRUE(link.connected());
  ASSERT_TRUE(link.Send({0x0A, 0, 0, 0}));
  Bytes token;
  ASSERT_TRUE(link.Receive(4, &token));
  EXPECT_EQ(token, (Bytes{0x0A, 0, 0, 0}));
}

TEST_F(WireTest, AVerifiedLinkIsServed) {
  RawLink link(Addr(7), kWaitMs);
  LoggedIn in;
  Bytes reply;
  ASSERT_TRUE(LogInAndVerify(link, &in, &reply));
  // Message 9, 32 bytes, no data, the link's id, request id 2, no error, time-out 0, one part,
  // a reply.
  Bytes expected = jztest::Hex("09000000 20000000 00000000 00000000 02000000 00000000 00000000 01 01 00 02");
  jzbytes::PutU32(expected.data() + 12, in.client_id);
  EXPECT_EQ(reply, expected);
  Bytes request = Message(kUnknownMsg, in.client_id, 3, 1, {1, 2, 3});
  Scramble(request, in.table);
  ASSERT_TRUE(link.Send(request));
  ASSERT_TRUE(link.Receive(32, &reply));
  Scramble(reply, in.table);
  EXPECT_EQ(jzbytes::GetU32(reply.data() + 0), static_cast<std::uint32_t>(kUnknownMsg));
  EXPECT_EQ(jzbytes::GetU32(reply.data() + 16), 3u);
  EXPECT_EQ(jzbytes::GetU32(reply.data() + 20), static_cast<std::uint32_t>(kErrorMessageNotRecognized));
  EXPECT_EQ(reply[31], 2);
}

TEST_F(WireTest, ALinkThatBreaksTheRulesIsHungUp) {
  // Each row: what the link sends after a good log-in reply; the server must hang up.
  struct Case {
    const char* name;
    std::function<Bytes(const LoggedIn&)> send;
  };
  const Case cases[] = {
      {"verification under an id the server did not give",
       [](const LoggedIn& in) {
         Bytes m = Message(9, in.client_id + 1, 2, 1);
         Scramble(m, in.table);
         return m;
       }},
      {"verification scrambled with a wrong code (a wrong password)",
       [](const LoggedIn& in) {
         std::uint8_t wrong[kCodeTableSize];
         GenerateCodeTable(12345, wrong);
         Bytes m = Message(9, in.client_id, 2, 1);
         Scramble(m, wrong);
         return m;
       }},
      {"a request before the verification",
       [](const LoggedIn& in) {
         Bytes m = Message(kUnknownMsg, in.client_id, 2, 1);
         Scramble(m, in.table);
         return m;
       }},
      {"a frame longer than the protocol allows",
       [](const LoggedIn& in) {
         Bytes m = Message(9, in.client_id, 2, 1);
         jzbytes::PutU32(m.data() + 4, 0x6001);
         return m;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawLink link(Addr(7), kWaitMs);
    LoggedIn in;
    ASSERT_TRUE(LogInRaw(link, hash_, &in));
    ASSERT_TRUE(link.Send(c.send(in)));
    EXPECT_TRUE(link.ClosedByServer());
  }
  {
    SCOPED_TRACE("a verified link that names another client id, or sends a reply");
    for (int variant = 0; variant < 2; ++variant) {
      RawLink link(Addr(7), kWaitMs);
      LoggedIn in;
      Bytes reply;
      ASSERT_TRUE(LogInAndVerify(link, &in, &reply));
      Bytes bad = variant == 0 ? Message(kUnknownMsg, in.client_id ^ 0x40, 3, 1)
                               : Message(kUnknownMsg, in.client_id, 3, 2);
      Scramble(bad, in.table);
      ASSERT_TRUE(link.Send(bad));
      EXPECT_TRUE(link.ClosedByServer());
    }
  }
  {
    SCOPED_TRACE("a request before any log-in");
    RawLink link(Addr(7), kWaitMs);
    ASSERT_TRUE(link.Send(Message(kUnknownMsg, 1, 2, 1)));
    EXPECT_TRUE(link.ClosedByServer());
  }
}

// The event log has one line for a log-in whose verification fails, whatever the link sent in its
// place, and for a name it does not know; a verified link that breaks the rules is a protocol
// error.
TEST_F(WireTest, TheEventLogTellsARefusedLogInOnceAndAVerifiedLinksFaultAsAProtocolError) {
  const std::function<Bytes(const LoggedIn&)> unverified[] = {
      [](const LoggedIn& in) {  // scrambled with a wrong code (a wrong password)
        std::uint8_t wrong[kCodeTableSize];
        GenerateCodeTable(static_cast<std::int32_t>(in.code ^ 0x5A5A5A5Au), wrong);
        Bytes m = Message(9, in.client_id, 2, 1);
        Scramble(m, wrong);
        return m;
      },
      [](const LoggedIn& in) {  // under an id the server did not give
        Bytes m = Message(9, in.client_id + 1, 2, 1);
        Scramble(m, in.table);
        return m;
      },
      [](const LoggedIn& in) {  // a request in its place
        Bytes m = Message(kUnknownMsg, in.client_id, 2, 1);
        Scramble(m, in.table);
        return m;
      },
  };
  for (const auto& send : unverified) {
    RawLink link(Addr(7), kWaitMs);
    LoggedIn in;
    ASSERT_TRUE(LogInRaw(link, hash_, &in));
    ASSERT_TRUE(link.Send(send(in)));
    EXPECT_TRUE(link.ClosedByServer());
  }
  {
    RawLink link(Addr(7), kWaitMs);
    EXPECT_TRUE(RefusedAsUnknown(link, ""));
  }
  {
    RawLink link(Addr(7), kWaitMs);
    LoggedIn in;
    Bytes reply;
    ASSERT_TRUE(LogInAndVerify(link, &in, &reply));
    Bytes bad = Message(kUnknownMsg, in.client_id, 3, 2);
    Scramble(bad, in.table);
    ASSERT_TRUE(link.Send(bad));
    EXPECT_TRUE(link.ClosedByServer());
  }
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->WaitExit(), 0);
  const std::string log = server_->Errors();
  const auto count = [&](const std::string& line) {
    int n = 0;
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("log-in of user \"alice\" refused"), 3) << log;
  EXPECT_EQ(count("log-in of user \"\" refused"), 1) << log;
  EXPECT_EQ(count("log-in of user \"alice\" accepted"), 1) << log;
  EXPECT_EQ(count("Hanging up due to bad client password"), 0) << log;
  EXPECT_EQ(count("Bad msg type 2,"), 1) << log;
  EXPECT_EQ(count("Bad msg type"), 1) << log;
  EXPECT_EQ(count("Protocol error on link"), 1) << log;
}

TEST_F(WireTest, AnUnknownUserGetsAReplyLikeAnyonesAndIsHungUpAtTheVerification) {
  RawLink link(Addr(7), kWaitMs);
  EXPECT_TRUE(RefusedAsUnknown(link));
}

TEST_F(WireTest, EveryLogInGetsAFreshCodeAndTheLogKeepsNoSecret) {
  std::vector<std::uint32_t> codes;
  for (int i = 0; i < 5; ++i) {
    RawLink link(Addr(7), kWaitMs);
    LoggedIn in;
    ASSERT_TRUE(LogInRaw(link, hash_, &in));
    codes.push_back(in.code);
  }
  {
    RawLink link(Addr(7), kWaitMs);
    ASSERT_TRUE(RefusedAsUnknown(link));
  }
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(std::adjacent_find(codes.begin(), codes.end()), codes.end()) << "a connection code came twice";

  // The event log names users and clients, never the password, its hash_ or a code.
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->WaitExit(), 0);
  const std::string log = server_->Errors();
  EXPECT_NE(log.find("log-in of user \"alice\""), std::string::npos) << log;
  // A peer's name cannot make a line of its own in the log.
  EXPECT_NE(log.find("log-in of user \"evil?forged\" refused"), std::string::npos) << log;
  EXPECT_EQ(log.find("\nforged"), std::string::npos) << log;
  std::vector<std::string> secrets = {kPassword};
  for (std::uint32_t value : [&] {
         std::vector<std::uint32_t> values = codes;
         values.push_back(hash_);
         return values;
       }()) {
    for (const char* form : {"%x", "%X", "%u", "%d"}) {
      char text[16];
      std::snprintf(text, sizeof text, form, value);
      secrets.push_back(text);
    }
  }
  for (const std::string& secret : secrets) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
}

// ---------------------------------------------------------------------------------------------
// The command line

TEST_F(JazmerServerTest, BadCommandLinesAndConfigurationsGetAClearErrorAndAFailingExit) {
  e2e::TempDir temp;
  const std::string dir = temp.path() + "/data";
  std::filesystem::create_directories(dir);
  const std::string bad_config = temp.path() + "/bad.ini";
  std::ofstream(bad_config) << "[server]\naddress = 127.0.40.12\nsecure = sometimes\n";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string error;
  };
  const Case cases[] = {
      {"no arguments", {}, 2, "jazmer-server: --data DIR is required (see jazmer-server --help)\n"},
      {"unknown option",
       {"--data", dir, "--port", "1"},
       2,
       "jazmer-server: unknown argument '--port' (see jazmer-server --help)\n"},
      {"bad address",
       {"--data", dir, "--address", "127.0.40"},
       2,
       "jazmer-server: --address must be a dotted IPv4 address, not '127.0.40' (see jazmer-server "
       "--help)\n"},
      {"missing data directory",
       {"--data", dir + "/none"},
       2,
       "jazmer-server: the data directory " + dir + "/none does not exist or is not a directory\n"},
      {"missing configuration file",
       {"--data", dir, "--config", dir + "/none.ini"},
       2,
       "jazmer-server: " + dir + "/none.ini: no such file\n"},
      {"bad configuration file",
       {"--data", dir, "--config", bad_config},
       2,
       "jazmer-server: " + bad_config + ":3: 'secure' must be yes or no, not 'sometimes'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::RunResult r = e2e::RunServerProgram(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out, "");
  }

  e2e::RunResult help = e2e::RunServerProgram({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("Usage:\n  jazmer-server --data DIR [--address ADDR] [--config FILE]\n", 0), 0u);

  e2e::RunResult hashed = e2e::RunServerProgram({"--hash-password", "alice"}, "abc\n");
  EXPECT_EQ(hashed.exit_code, 0);
  EXPECT_EQ(hashed.out, "alice = elf:00006783\n");
  e2e::RunResult unhashable = e2e::RunServerProgram({"--hash-password", "alice"}, "\xE6\x97\xA5\n");
  EXPECT_EQ(unhashable.exit_code, 2);
  EXPECT_EQ(unhashable.out, "");
}

TEST_F(JazmerServerTest, AnAddressOrABusThatCannotBeHadIsReported) {
  auto first = StartServer(Addr(13), "");
  ServerProcess second(Addr(13), "");
  std::string why;
  EXPECT_FALSE(second.WaitReady(&why));
  EXPECT_NE(why.find("the program ended (1)"), std::string::npos) << why;
  EXPECT_NE(second.Errors().find("jazmer-server: cannot listen on TCP/IP " + Addr(13) + ":25445: "),
            std::string::npos)
      << second.Errors();

  // A rendezvous directory that others may enter is refused by the bus: no client could trust it.
  e2e::TempDir temp;
  const std::string su_dir = temp.path() + "/su";
  std::filesystem::create_directories(su_dir);
  std::filesystem::permissions(su_dir, std::filesystem::perms::all);
  const e2e::RunResult r = e2e::RunServerProgram({"--data", temp.path(), "--address", Addr(14)}, "", su_dir);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("jazmer-server: cannot listen on the same-machine protocol: "), std::string::npos)
      << r.err;
  // The reason names the directory and the mode it needs.
  EXPECT_NE(r.err.find("the rendezvous directory " + su_dir + " has mode 0777 and needs mode 0700"),
            std::string::npos)
      << r.err;
}

// ---------------------------------------------------------------------------------------------
// Hostile links: each test keeps one good client served throughout.

constexpr const char* kAlicePassword = "Tajne-Heslo-42";

std::string HostileConfig(const std::string& extra = "") {
  return "[server]\nlog = yes\ndiagnostics = yes\n" + extra + "[keepalive]\ninterval_ms = 50\n[users]\n" +
         HashEntry("alice", kAlicePassword);
}

// The log-in record of a user name.
Bytes LogInRecord(const std::string& user) {
  Bytes record(72, 0);
  record[0] = record[32] = static_cast<std::uint8_t>(user.size());
  std::copy(user.begin(), user.end(), record.begin() + 1);
  std::copy(user.begin(), user.end(), record.begin() + 33);
  jzbytes::PutU32(record.data() + 64, 5000);
  jzbytes::PutU32(record.data() + 68, 21300);
  return record;
}

// Logs a raw link in as alice and verifies it.
bool LogInAndVerifyRaw(RawLink& link, LoggedIn* in) {
  if (!LogInRaw(link, *PasswordHashOfUtf8(kAlicePassword), in)) return false;
  Bytes verify = Message(9, in->client_id, 2, 1);
  Scramble(verify, in->table);
  if (!link.Send(verify)) return false;
  Bytes reply;
  if (!link.Receive(32, &reply)) return false;
  Scramble(reply, in->table);
  return jzbytes::GetU32(reply.data() + 0) == 9u && jzbytes::GetU32(reply.data() + 20) == 0u;
}

// One part of a request: the header with the given total and flags, and the part's data.
Bytes RequestPart(std::int32_t msg_id, std::uint32_t client_id, std::uint32_t request_id, std::uint32_t total,
                  const Bytes& data, bool first, bool last) {
  Bytes m = Message(msg_id, client_id, request_id, 1, data);
  jzbytes::PutU32(m.data() + 8, total);
  m[28] = first ? 1 : 0;
  m[29] = last ? 1 : 0;
  return m;
}

// The server process as /proc shows it.
std::string ProcFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
long ResidentKiB(pid_t pid) {
  const std::string status = ProcFile(pid, "status");
  const std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}
// What the idle check may read in a wait's time-out.
enum class TimeOuts {
  kWholePeriods,  // no timer runs (no client): a time-out a wait shows is its whole period
  kRemainders,    // timers run (a client's keep-alive): a time-out shown may be what is left of one
};

// The threads of an idle server, as their sleeps show them (nothing here measures time). Every
// thread comes to sleep (one that spins never does), the main thread in a wait without a time
// limit; with whole periods, no wait whose call shows its time-out waits less than 100 ms. Then,
// over a span of the server's own periodic waits (until each has woken kTicks times), the main
// thread sleeps through and no thread wakes more than twice as often as the slowest periodic
// wait: a wait that woke every millisecond would wake hundreds of times to each of theirs, which
// come round once a second. The thread checker's own thread, which takes plain naps, is left out.
// The test thread's messages are dispatched meanwhile: its clients answer the server's keep-alive.
void ExpectIdle(pid_t pid, TimeOuts time_outs) {
  constexpr std::int64_t kTicks = 3;
  constexpr int kShortestMs = 100;
  constexpr int kSpanLimitMs = 60000;
  auto server_threads = [pid] {
    std::vector<jztest::ThreadWait> threads = jztest::ThreadWaits(pid);
#if defined(__SANITIZE_THREAD__)
    threads.erase(
        std::remove_if(threads.begin(), threads.end(), [](const auto& t) { return t.runtime_sleep; }),
        threads.end());
#endif
    return threads;
  };
  // Sleeps since `from` of the thread in `now`; -1 when it has gone.
  auto woke = [](const std::vector<jztest::ThreadWait>& now, const jztest::ThreadWait& from) -> std::int64_t {
    for (const auto& t : now)
      if (t.tid == from.tid) return t.sleeps - from.sleeps;
    return -1;
  };

  std::vector<jztest::ThreadWait> start;
  ASSERT_TRUE(PumpUntil([&] {
    start = server_threads();
    return !start.empty() &&
           std::all_of(start.begin(), start.end(), [](const auto& t) { return t.state == 'S'; });
  })) << "not every thread of the server sleeps:\n"
      << jztest::Describe(start);
  ASSERT_EQ(start[0].tid, pid);
  EXPECT_FALSE(start[0].limited) << "the main thread waits with a time-out:\n" << jztest::Describe(start);
  std::vector<jztest::ThreadWait> periodic;
  for (const auto& t : start) {
    if (!t.limited) continue;
    periodic.push_back(t);
    if (time_outs == TimeOuts::kWholePeriods && t.limit_ms >= 0) {
      EXPECT_GE(t.limit_ms, kShortestMs) << "thread " << t.tid << ":\n" << jztest::Describe(start);
    }
  }
  if (periodic.empty()) return;  // nothing wakes by itself

  std::vector<jztest::ThreadWait> end;
  ASSERT_TRUE(PumpUntil(
      [&] {
        end = server_threads();
        return std::all_of(periodic.begin(), periodic.end(), [&](const auto& t) {
          const std::int64_t n = woke(end, t);
          return n < 0 || n >= kTicks;
        });
      },
      kSpanLimitMs))
      << "the periodic waits did not come round; at the start:\n"
      << jztest::Describe(start) << "now:\n"
      << jztest::Describe(end);
  std::int64_t slowest = -1;
  for (const auto& t : periodic) {
    const std::int64_t n = woke(end, t);
    if (n >= 0 && (slowest < 0 || n < slowest)) slowest = n;
  }
  for (const auto& t : start) {
    const std::int64_t n = woke(end, t);
    EXPECT_LE(n, 2 * slowest + 2) << "thread " << t.tid << " woke " << n
                                  << " times to the slowest periodic wait's " << slowest
                                  << "; at the start:\n"
                                  << jztest::Describe(start) << "at the end:\n"
                                  << jztest::Describe(end);
  }
  EXPECT_LE(woke(end, start[0]), 1) << "the main thread woke; at the end:\n" << jztest::Describe(end);
}

int OpenDescriptors(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

// A good client of the library, logged in as alice, whose round trips must keep succeeding.
class GoodClient {
 public:
  explicit GoodClient(const ServerProcess& server) : client_(server, Link::kTcpIp) {
    EXPECT_EQ(client_.LogIn("alice", kAlicePassword), 0);
  }
  // An echo of several parts each way.
  void RoundTrip(std::int32_t timeout = kTimeout) {
    Bytes pattern(3 * kPartData, 0);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7);
    const Reply reply =
        client_.Call(kEchoMsg, EchoRequest(static_cast<std::uint32_t>(pattern.size()), pattern), timeout);
    EXPECT_EQ(reply.error_code, 0);
    EXPECT_EQ(reply.data, pattern);
  }
  Client& client() { return client_; }

 private:
  Client client_;
};

// SIGTERM ends the program with status 0. The limit is a bound a server that ends at all keeps,
// not a measure: a server that waits for its clients to go never ends under clients that stay.
void Terminate(ServerProcess& server) {
  server.Signal(SIGTERM);
  int code = -1;
  ASSERT_TRUE(server.WaitExitWithin(kWaitMs, &code)) << "jazmer-server did not end on SIGTERM";
  EXPECT_EQ(code, 0) << server.Errors();
}

TEST_F(JazmerServerTest, PartialRequestsGoWithTheirLinksAndEachLinkHasABudgetOfItsOwn) {
  auto server = StartServer(Addr(16), HostileConfig());
  GoodClient good(*server);
  good.RoundTrip();
  const long baseline = ResidentKiB(server->Pid());
  ASSERT_GT(baseline, 0);

  {
    SCOPED_TRACE("before the log-in a first part must announce what its message holds");
    struct Case {
      const char* name;
      std::int32_t msg_id;
      std::uint32_t total;
    };
    const Case cases[] = {{"log-in of 16 MiB", 15, 16u << 20},
                          {"log-in of 73 bytes", 15, 73},
                          {"log-in of 71 bytes", 15, 71},
                          {"verification with data", 9, 1},
                          {"log-in of 2^31 - 1", 15, 0x7FFFFFFF}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      RawLink link(Addr(16), kWaitMs);
      ASSERT_TRUE(link.Send(RequestPart(c.msg_id, 1, 1, c.total, {}, true, false)));
      EXPECT_TRUE(link.ClosedByServer());
    }
  }
  // Logged-in links that go with half a request of the largest size each: lost, hung up by the
  // server for a bad frame, and closed by the peer.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    RawLink link(Addr(16), kWaitMs);
    LoggedIn in;
    ASSERT_TRUE(LogInAndVerifyRaw(link, &in));
    Bytes part =
        RequestPart(kEchoMsg, in.client_id, 3, kMaxMessageDataLen, Bytes(kPartData, 0x55), true, false);
    Scramble(part, in.table);
    ASSERT_TRUE(link.Send(part));
    if (i % 2 == 1) {
      Bytes bad = RequestPart(kEchoMsg, in.client_id, 3, kMaxMessageDataLen, {}, false, false);
      jzbytes::PutU32(bad.data() + 4, 0x7000);  // a part size beyond the protocol's
      ASSERT_TRUE(link.Send(bad));
      EXPECT_TRUE(link.ClosedByServer());
    } else {
      // The good client's round trip comes after the part was taken in.
      good.RoundTrip();
    }
  }
  // Every client's multi-part requests are still served, and the memory is back.
  for (int i = 0; i < 3; ++i) good.RoundTrip();
  EXPECT_TRUE(good.client().lost().empty());
#if !JZ_ASAN
  // (The address sanitizer keeps freed blocks in quarantine.)
  EXPECT_TRUE(PumpUntil([&] { return ResidentKiB(server->Pid()) < baseline + 40 * 1024; }, 5000))
      << "resident " << ResidentKiB(server->Pid()) << " KiB, " << baseline << " KiB at the start";
#endif
  Terminate(*server);
}

// Sends `bytes` of data of an echo of the largest size on a raw link (its first part when first),
// then a keep-alive token, and reads the token's answer: once it has come the server has read
// every part before it.
bool SendEchoParts(RawLink& link, const LoggedIn& in, std::uint32_t request_id, int bytes, bool first,
                   bool last) {
  Bytes frames;
  for (int sent = 0; sent < bytes; sent += kPartData) {
    Bytes data(static_cast<std::size_t>(std::min(kPartData, bytes - sent)), 0x33);
    if (first && sent == 0) jzbytes::PutU32(data.data(), 16);  // the echo's reply length
    Bytes part = RequestPart(kEchoMsg, in.client_id, request_id, kMaxMessageDataLen, data, first && sent == 0,
                             last && sent + kPartData >= bytes);
    Scramble(part, in.table);
    frames.insert(frames.end(), part.begin(), part.end());
  }
  if (!last) frames.insert(frames.end(), {0x0A, 0, 0, 0});
  if (!link.Send(frames)) return false;
  if (last) return true;
  Bytes token;
  return link.Receive(4, &token) && token == Bytes{0x0A, 0, 0, 0};
}

// What the requests still arriving hold, all links together, is bounded: the link whose part would
// pass the bound is dropped, with a line in the log, while the link whose parts were held first
// completes its request and the good client's whole requests are served all along; the bytes come back with
// the requests, for the next links.
TEST_F(JazmerServerTest, TheLinkThatPassesTheBoundOnAllUnfinishedRequestsIsDropped) {
  auto server = StartServer(Addr(18), HostileConfig("partial_requests_mb = 16\n"));
  GoodClient good(*server);
  // Requests of one part: one of several parts is a request still arriving too, refused at the bound.
  const auto served = [&] {
    const Reply reply = good.client().Call(kEchoMsg, EchoRequest(100), kTimeout);
    EXPECT_EQ(reply.error_code, 0);
    EXPECT_EQ(reply.data.size(), 100u);
  };
  constexpr int kMiB = 1 << 20;
  RawLink first(Addr(18), kWaitMs), second(Addr(18), kWaitMs);
  LoggedIn in_first, in_second;
  ASSERT_TRUE(LogInAndVerifyRaw(first, &in_first));
  ASSERT_TRUE(LogInAndVerifyRaw(second, &in_second));
  // 13 MiB of 16: the buffer has doubled to the whole message (from its first part of 24544 bytes
  // past 24544 * 2^9 bytes), which is the bound.
  ASSERT_TRUE(SendEchoParts(first, in_first, 3, 13 * kMiB, true, false));
  served();
  Bytes part = RequestPart(kEchoMsg, in_second.client_id, 3, 64, Bytes(32, 1), true, false);
  Scramble(part, in_second.table);
  ASSERT_TRUE(second.Send(part));
  EXPECT_TRUE(second.ClosedByServer());
  served();
  // The first link's request completes and is answered.
  ASSERT_TRUE(SendEchoParts(first, in_first, 3, kMaxMessageDataLen - 13 * kMiB, false, true));
  Bytes reply;
  ASSERT_TRUE(first.Receive(32 + 16, &reply));
  Scramble(reply, in_first.table);
  EXPECT_EQ(jzbytes::GetU32(reply.data() + 20), 0u);
  EXPECT_EQ(jzbytes::GetU32(reply.data() + 8), 16u);
  // Its bytes are back: another link may hold as much again.
  RawLink third(Addr(18), kWaitMs);
  LoggedIn in_third;
  ASSERT_TRUE(LogInAndVerifyRaw(third, &in_third));
  EXPECT_TRUE(SendEchoParts(third, in_third, 3, 13 * kMiB, true, false));
  served();
  EXPECT_TRUE(good.client().lost().empty());
  Terminate(*server);
  EXPECT_NE(server->Errors().find(
                "dropped: the requests still arriving on all links would hold more than 16384 KiB"),
            std::string::npos)
      << server->Errors();
}

TEST_F(JazmerServerTest, AFloodOfTinyPartialRequestsIsCutOffAndCostsTheGoodClientNothing) {
  auto server = StartServer(Addr(17), HostileConfig());
  GoodClient good(*server);
  constexpr int kFrames = 20000;
  {
    SCOPED_TRACE("before the log-in");
    RawLink flood(Addr(17), kWaitMs);
    Bytes frames;
    for (int r = 0; r < kFrames; ++r) {
      const Bytes f = RequestPart(15, 1, static_cast<std::uint32_t>(r), 72, {}, true, false);
      frames.insert(frames.end(), f.begin(), f.end());
    }
    flood.Send(frames);  // the server may hang up before it has all
    EXPECT_TRUE(flood.ClosedByServer());
    good.RoundTrip();
  }
  {
    SCOPED_TRACE("logged in");
    RawLink flood(Addr(17), kWaitMs);
    LoggedIn in;
    ASSERT_TRUE(LogInAndVerifyRaw(flood, &in));
    Bytes frames;
    for (int r = 0; r < kFrames; ++r) {
      Bytes f =
          RequestPart(kUnknownMsg, in.client_id, static_cast<std::uint32_t>(100 + r), 1, {}, true, false);
      Scramble(f, in.table);
      frames.insert(frames.end(), f.begin(), f.end());
    }
    flood.Send(frames);
    EXPECT_TRUE(flood.ClosedByServer());
  }
  for (int i = 0; i < 20; ++i) good.RoundTrip();
  EXPECT_TRUE(good.client().lost().empty());
  Terminate(*server);
}

// A logged-in raw link that sends requests back to back, its replies read and dropped, until it is
// stopped or the server closes it.
class StreamingLink {
 public:
  StreamingLink(const std::string& address, std::int32_t msg_id, const Bytes& data)
      : link_(address, kWaitMs) {
    LoggedIn in;
    ok_ = LogInAndVerifyRaw(link_, &in);
    for (int r = 0; r < 128; ++r) {
      Bytes m = Message(msg_id, in.client_id, static_cast<std::uint32_t>(10 + r), 1, data);
      Scramble(m, in.table);
      batch_.insert(batch_.end(), m.begin(), m.end());
    }
    if (!ok_) return;
    writer_ = std::make_unique<Caller>([this] {
      while (!stop_.load() && link_.Send(batch_)) {
      }
    });
    reader_ = std::make_unique<Caller>([this] {
      std::vector<std::uint8_t> buffer(65536);
      while (!stop_.load()) {
        const long r = link_.ReadSome(buffer.data(), buffer.size(), 100);
        if (r == -1) closed_ = true;
        if (r < 0) break;
        received_ += r;
      }
    });
  }
  ~StreamingLink() {
    stop_ = true;
    link_.ShutDown();
  }
  bool ok() const { return ok_; }
  long received() const { return received_.load(); }
  // The server has closed the link (or reset it).
  bool closed() const { return closed_.load(); }

 private:
  RawLink link_;
  bool ok_ = false;
  Bytes batch_;
  std::atomic<bool> stop_{false};
  std::atomic<long> received_{0};
  std::atomic<bool> closed_{false};
  // Declared last: joined first, while the link still exists.
  std::unique_ptr<Caller> writer_;
  std::unique_ptr<Caller> reader_;
};

// The streams never stop by themselves: the server ends with them still sending, and closes them.
TEST_F(JazmerServerTest, SigtermEndsTheServerUnderStreamingClients) {
  auto server = StartServer(Addr(18), HostileConfig());
  GoodClient good(*server);
  {
    // Requests answered at once, and requests whose replies take several parts.
    std::vector<std::unique_ptr<StreamingLink>> streams;
#if defined(__SANITIZE_THREAD__)
    // The thread checker slows the server about tenfold: with four streams its passes over them
    // outlast the good client's keep-alive (50 ms, five tries) of this configuration.
    constexpr int kStreams = 2;
#else
    constexpr int kStreams = 4;
#endif
    for (int i = 0; i < kStreams; ++i) {
      streams.push_back(std::make_unique<StreamingLink>(Addr(18), i % 2 == 0 ? kUnknownMsg : kEchoMsg,
                                                        i % 2 == 0 ? Bytes{} : EchoRequest(1u << 15)));
      ASSERT_TRUE(streams.back()->ok());
    }
    // The streams are being served, and so is the good client.
    for (const auto& stream : streams)
      EXPECT_TRUE(PumpUntil([&] { return stream->received() > (64L << 10); }));
    // (Served between the streams' passes, which the thread checker makes slow enough to outlast
    // the usual time-out on a loaded machine.)
    good.RoundTrip(kLongTimeout);
    Terminate(*server);
    for (const auto& stream : streams) EXPECT_TRUE(jztest::WaitUntil([&] { return stream->closed(); }));
  }
}

TEST_F(JazmerServerTest, AnUnknownUserCannotBeToldFromAWrongPasswordOnTheWire) {
  auto server = StartServer(Addr(19), HostileConfig());
  GoodClient good(*server);
  // The log-in reply and what follows, for a user name and the password hash the client assumes.
  struct Seen {
    Bytes header;  // the reply's header without its request id
    std::uint32_t client_id = 0;
    std::uint32_t code = 0;
    Bytes tail;  // version, keep-alive values and secure flag
    bool closed_at_verification = false;
  };
  auto attempt = [&](const std::string& user, std::uint32_t hash) {
    Seen seen;
    RawLink link(Addr(19), kWaitMs);
    EXPECT_TRUE(link.Send(Message(15, 1, 5, 1, LogInRecord(user))));
    Bytes reply;
    EXPECT_TRUE(link.Receive(32 + 25, &reply));
    if (reply.size() < 57) return seen;
    // The header without the link's id before its log-in, which differs from link to link anyway.
    seen.header.assign(reply.begin(), reply.begin() + 32);
    jzbytes::PutU32(seen.header.data() + 12, 0);
    seen.client_id = jzbytes::GetU32(reply.data() + 32);
    seen.code = jzbytes::GetU32(reply.data() + 40);
    seen.tail.assign(reply.begin() + 36, reply.begin() + 40);
    seen.tail.insert(seen.tail.end(), reply.begin() + 44, reply.end());
    std::uint8_t table[kCodeTableSize];
    GenerateCodeTable(static_cast<std::int32_t>(seen.code ^ hash), table);
    Bytes verify = Message(9, seen.client_id, 6, 1);
    Scramble(verify, table);
    EXPECT_TRUE(link.Send(verify));
    seen.closed_at_verification = link.ClosedByServer();
    return seen;
  };
  const std::uint32_t wrong = *PasswordHashOfUtf8("not her password");
  const Seen known = attempt("alice", wrong);
  const Seen unknown = attempt("mallory", wrong);
  const Seen unknown_no_password = attempt("mallory", 0);
  for (const Seen* seen : {&unknown, &unknown_no_password}) {
    EXPECT_EQ(seen->header, known.header);
    EXPECT_EQ(seen->tail, known.tail);
    EXPECT_NE(seen->client_id & 0x80000000u, 0u);
    EXPECT_NE(seen->code, 0u);
    EXPECT_TRUE(seen->closed_at_verification);
  }
  EXPECT_TRUE(known.closed_at_verification);
  // Fresh codes and ids each time.
  EXPECT_NE(unknown.code, unknown_no_password.code);
  EXPECT_NE(unknown.client_id, unknown_no_password.client_id);

  // The library reports both the same way, and the good client is served meanwhile.
  for (const char* user : {"alice", "mallory"}) {
    SCOPED_TRACE(user);
    Client client(*server, Link::kTcpIp);
    EXPECT_EQ(client.LogIn(user, "not her password"), kErrorUnknownUser);
    good.RoundTrip();
  }
  EXPECT_TRUE(good.client().lost().empty());
}

TEST_F(JazmerServerTest, RunningOutOfDescriptorsDoesNotSpinTheServerSlow) {
  auto server = StartServer(Addr(20), HostileConfig());
  GoodClient good(*server);
  // The good client is served and a link is dropped before the shortage, as on any server that
  // has run a while. (The sanitized build needs this: its check of an object's type opens a pipe
  // the first time it meets that type, and with no descriptor free the check fails, reports a
  // sound object as invalid and ends the server. Whatever serves the round trip below, a worker
  // of the pool or the transport's own thread, has been met here.)
  good.RoundTrip();
  {
    // A frame too short to be a message: the server drops the link, and frees it before it closes.
    RawLink early(Addr(20), kWaitMs);
    Bytes bad(32, 0);
    jzbytes::PutI32(bad.data() + 4, 1);
    ASSERT_TRUE(early.Send(bad));
    ASSERT_TRUE(early.ClosedByServer());
  }
  const pid_t pid = server->Pid();
  rlimit old_limit{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &old_limit), 0);
  rlimit tight = old_limit;
  tight.rlim_cur = static_cast<rlim_t>(OpenDescriptors(pid) + 2);
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
  {
    std::vector<std::unique_ptr<RawLink>> links;
    for (int i = 0; i < 12; ++i) links.push_back(std::make_unique<RawLink>(Addr(20), 1000));
    // The links beyond the limit are closed at once (the few it has room for stay).
    int closed = 0;
    for (auto& link : links) closed += link->ClosedByServer() ? 1 : 0;
    EXPECT_GE(closed, 8);
    // Over the episode the server is idle, links still waiting or not: it does not spin on the
    // listening socket that stays readable. The good client's keep-alive timers run.
    ExpectIdle(pid, TimeOuts::kRemainders);
    good.RoundTrip();
  }
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &old_limit, nullptr), 0);
  // With descriptors free again, new clients come in.
  Client later(*server, Link::kTcpIp);
  EXPECT_EQ(later.LogIn("alice", kAlicePassword), 0);
  good.RoundTrip();
  Terminate(*server);
  const std::string log = server->Errors();
  std::size_t count = 0;
  for (std::size_t at = log.find("Out of descriptors"); at != std::string::npos;
       at = log.find("Out of descriptors", at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << log;
}

TEST_F(JazmerServerTest, ALinkThatDoesNotLogInInTimeIsClosed) {
  auto server = StartServer(Addr(21),
                            "[server]\nlog = yes\ndiagnostics = yes\nlogin_deadline_ms = 500\n"
                            "[keepalive]\nidle_ms = 100\ninterval_ms = 50\n[users]\n" +
                                HashEntry("alice", kAlicePassword));
  GoodClient good(*server);
  // Answers the server's tokens until the server closes the link; false after 10 s.
  auto closed_while_answering = [](RawLink& link) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      std::uint8_t buffer[4096];
      const long r = link.ReadSome(buffer, sizeof buffer, 100);
      if (r == -1) return true;
      if (r < 0) return false;
      if (r > 0 && !link.Send({0x0A, 0, 0, 0})) return true;
    }
    return false;
  };
  {
    SCOPED_TRACE("no log-in at all");
    RawLink link(Addr(21), kWaitMs);
    ASSERT_TRUE(link.Send({0x0A, 0, 0, 0}));
    EXPECT_TRUE(closed_while_answering(link));
  }
  {
    SCOPED_TRACE("a log-in without its verification");
    RawLink link(Addr(21), kWaitMs);
    ASSERT_TRUE(link.Send(Message(15, 1, 5, 1, LogInRecord("alice"))));
    EXPECT_TRUE(closed_while_answering(link));
  }
  // The good client logged in long before the deadline ran out; it stays.
  good.RoundTrip();
  EXPECT_TRUE(good.client().lost().empty());
}

TEST_F(JazmerServerTest, ALinkThatDoesNotReadItsRepliesIsDroppedPastItsSendQueueCap) {
  auto server = StartServer(Addr(22), HostileConfig("send_queue_kb = 64\n"));
  GoodClient good(*server);
  RawLink link(Addr(22), 3000);
  LoggedIn in;
  ASSERT_TRUE(LogInAndVerifyRaw(link, &in));
  Bytes requests;
  for (int r = 0; r < 10; ++r) {
    Bytes m = Message(kEchoMsg, in.client_id, static_cast<std::uint32_t>(10 + r), 1, EchoRequest(1u << 20));
    Scramble(m, in.table);
    requests.insert(requests.end(), m.begin(), m.end());
  }
  ASSERT_TRUE(link.Send(requests));
  // Unread, the replies pile up until the link is dropped.
  EXPECT_TRUE(PumpUntil(
      [&] {
        return server->Errors().find("send queue would hold more than 65536 bytes") != std::string::npos;
      },
      10000))
      << server->Errors();
  good.RoundTrip();
  EXPECT_TRUE(link.ClosedByServer());
  good.RoundTrip();
  EXPECT_TRUE(good.client().lost().empty());
}

// A link that sends far ahead of its replies waits in its own sends rather than being dropped:
// behind a request that takes its time (the fault's delay), twice as many requests as a link may
// have waiting are all answered, in the order they came, and the link stays.
TEST_F(JazmerServerTest, ALinkThatSendsFarAheadIsHeldBackNotDropped) {
  auto server = StartServer(Addr(23), HostileConfig());
  GoodClient good(*server);
  RawLink link(Addr(23), 20000);
  LoggedIn in;
  ASSERT_TRUE(LogInAndVerifyRaw(link, &in));
  constexpr int kAhead = 2048;
  Bytes requests = Message(kFaultMsg, in.client_id, 9, 1, FaultRequest(1, 1000));
  Scramble(requests, in.table);
  for (int r = 0; r < kAhead; ++r) {
    Bytes m = Message(kEchoMsg, in.client_id, static_cast<std::uint32_t>(100 + r), 1, EchoRequest(0));
    Scramble(m, in.table);
    requests.insert(requests.end(), m.begin(), m.end());
  }
  ASSERT_TRUE(link.Send(requests));
  // Others are served meanwhile.
  good.RoundTrip();
  Bytes replies;
  ASSERT_TRUE(link.Receive(32u * (kAhead + 1), &replies)) << server->Errors();
  std::vector<std::uint32_t> order;
  for (int r = 0; r <= kAhead; ++r) {
    Bytes reply(replies.begin() + 32 * r, replies.begin() + 32 * (r + 1));
    Scramble(reply, in.table);
    EXPECT_EQ(jzbytes::GetU32(reply.data() + 20), 0u) << r;
    order.push_back(jzbytes::GetU32(reply.data() + 16));
  }
  std::vector<std::uint32_t> sent = {9};
  for (int r = 0; r < kAhead; ++r) sent.push_back(static_cast<std::uint32_t>(100 + r));
  EXPECT_EQ(order, sent);
  EXPECT_EQ(server->Errors().find("Protocol error"), std::string::npos) << server->Errors();
  good.RoundTrip();
}

// ---------------------------------------------------------------------------------------------
// An idle server

// With no client a server only waits: its threads sleep until something comes, its main thread
// (which only dispatches its windows' messages and waits for a stop signal) included.
TEST_F(JazmerServerTest, AnIdleServerSleeps) {
  auto server = StartServer(Addr(16), "[server]\nallow_empty_user = yes\n");
  // Start-up is over once a client has logged in and out.
  {
    Client client(*server, Link::kTcpIp);
    ASSERT_EQ(client.LogIn("", ""), 0);
  }
  ExpectIdle(server->Pid(), TimeOuts::kWholePeriods);
}

}  // namespace
