#include "engine/jzlllgcy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/jzllcomm_testing.h"
#include "classlib/strings.h"
#include "engine/jzcodetab.h"
#include "engine/jzhash.h"
#include "engine/jzllcomp.h"
#include "engine/jzllexcp.h"
#include "engine/jzllwsck.h"
#include "platform/kernel_testing.h"
#include "platform/messages.h"
#include "platform/oscalls.h"
#include "platform/threads.h"
#include "platform/tick.h"
#include "platform/winsock.h"
#include "tests/support/bytes.h"
#include "tests/support/poll_hold.h"
#include "tests/support/address.h"
#include "tests/support/loopback.h"
#include "tests/support/owned.h"
#include "tests/support/reply.h"
#include "tests/support/scramble.h"
#include "tests/support/sockets.h"
#include "tests/support/wait.h"
#include "tests/support/os_seam_settings.h"
#include "engine/jzllprot_testing.h"
#include "platform/oscalls_testing.h"

namespace {

using jztest::Accept;
using jztest::Bytes;
using jztest::CaptureReply;
using jztest::Concat;
using jztest::Hex;
using jztest::Ip;
using jztest::PumpPosted;
using jztest::PumpUntil;
using jztest::RawSocket;
using jztest::ReceiveExactly;
using jztest::ReceiveUntilEnd;
using jztest::Scrambled;
using jztest::SendAll;
using jztest::SetNonBlocking;
using jztest::SocketAddress;
using jztest::WaitUntil;
using Reply = jztest::CapturedReply;
using TransportPtr = jztest::Owned<TjzLegacyTransport>;

// ---------------------------------------------------------------------------------------------
// Golden bytes of the wire records, typed from the header table

TEST(MessageHeaderTest, RequestHeaderHasTheTableLayout) {
  TjzMessageHeader header;
  header.MsgID = 0x0501;
  header.PartSize = 40;
  header.TotalDataLen = 8;
  header.ClientID = 0x80000007;
  header.RequestID = 0x01020304;
  header.ErrorCode = 0;
  header.Timeout = 10000;
  header.FirstPart = 1;
  header.LastPart = 1;
  header.MsgType = kMsgTypeRequest;
  const Bytes golden =
      Hex("01 05 00 00  28 00 00 00  08 00 00 00  07 00 00 80"
          "04 03 02 01  00 00 00 00  10 27 00 00  01 01 00 01");
  Bytes written(kMessageHeaderSize, 0xEE);
  WriteMessageHeader(header, written.data());
  EXPECT_EQ(written, golden);

  // Byte 30 is not read; a reply with a negative error code reads back as written.
  Bytes reply =
      Hex("0F 00 00 00  39 00 00 00  19 00 00 00  FF FF FF FF"
          "2A 00 00 00  F6 FF FF FF  00 00 00 00  01 00 77 02");
  const TjzMessageHeader read = ReadMessageHeader(reply.data());
  EXPECT_EQ(read.MsgID, 15);
  EXPECT_EQ(read.PartSize, 57);
  EXPECT_EQ(read.TotalDataLen, 25);
  EXPECT_EQ(read.ClientID, 0xFFFFFFFFu);
  EXPECT_EQ(read.RequestID, 42u);
  EXPECT_EQ(read.ErrorCode, -10);
  EXPECT_EQ(read.Timeout, 0);
  EXPECT_EQ(read.FirstPart, 1);
  EXPECT_EQ(read.LastPart, 0);
  EXPECT_EQ(read.MsgType, kMsgTypeReply);
}

TEST(MessagePartsTest, MessagesAreCutAtTheSocketMaximum) {
  TjzMessageHeader header;
  header.MsgID = 0x0700;
  header.ClientID = 0x80000001;
  header.RequestID = 5;
  header.Timeout = 3000;
  header.MsgType = kMsgTypeRequest;
  Bytes data(0x5FE0 + 1);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  Bytes out(kSocketMaxMessageSize);

  // 0x5FE1 bytes: a full first part of 0x6000 bytes, then one byte.
  int size = BuildMessagePart(header, data.data(), 0x5FE1, 0, kSocketMaxMessageSize, out.data());
  ASSERT_EQ(size, 0x6000);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), Hex("00 07 00 00  00 60 00 00  E1 5F 00 00  01 00 00 80"
                                                      "05 00 00 00  00 00 00 00  B8 0B 00 00  01 00 00 01"));
  EXPECT_EQ(Bytes(out.begin() + 32, out.begin() + size), Bytes(data.begin(), data.begin() + 0x5FE0));
  size = BuildMessagePart(header, data.data(), 0x5FE1, 0x5FE0, kSocketMaxMessageSize, out.data());
  ASSERT_EQ(size, 33);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 33), Hex("00 07 00 00  21 00 00 00  E1 5F 00 00  01 00 00 80"
                                                      "05 00 00 00  00 00 00 00  B8 0B 00 00  00 01 00 01"
                                                      "20"));

  // Exactly the maximum data: one part with both flags.
  size = BuildMessagePart(header, data.data(), 0x5FE0, 0, kSocketMaxMessageSize, out.data());
  ASSERT_EQ(size, 0x6000);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), Hex("00 07 00 00  00 60 00 00  E0 5F 00 00  01 00 00 80"
                                                      "05 00 00 00  00 00 00 00  B8 0B 00 00  01 01 00 01"));

  // No data: one 32-byte part with both flags.
  size = BuildMessagePart(header, nullptr, 0, 0, kSocketMaxMessageSize, out.data());
  ASSERT_EQ(size, 32);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), Hex("00 07 00 00  20 00 00 00  00 00 00 00  01 00 00 80"
                                                      "05 00 00 00  00 00 00 00  B8 0B 00 00  01 01 00 01"));
}

const Bytes kLogInRecordGolden =
    Hex("05 61 6C 69 63 65 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00"
        "05 61 6C 69 63 65 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00"
        "88 13 00 00  34 53 00 00");

TEST(LogInRecordTest, SeventyTwoBytesWithTheNameTwice) {
  TjzLogInRecord record;
  record.UserName = "alice";
  record.Timeout = 5000;
  Bytes written(kLogInRecordSize, 0xEE);
  WriteLogInRecord(record, written.data());
  EXPECT_EQ(written, kLogInRecordGolden);

  // The listening side reads the second copy of the name; a length byte above 31 is cut.
  Bytes bytes = kLogInRecordGolden;
  bytes[0] = 3;
  bytes[32] = 0xFF;
  const TjzLogInRecord read = ReadLogInRecord(bytes.data());
  EXPECT_EQ(read.UserName.Length(), 31);
  EXPECT_EQ(read.UserName.View().substr(0, 5), "alice");
  EXPECT_EQ(read.Timeout, 5000);
  EXPECT_EQ(read.ClientVersion, 21300);
}

TEST(LogInReplyTest, TwentyFiveBytes) {
  const Bytes golden =
      Hex("42 00 00 80  34 53 00 00  78 56 34 12  30 75 00 00  88 13 00 00  05 00 00 00  01");
  TjzLogInReply reply;
  reply.ClientID = 0x80000042;
  reply.ServerVersion = 21300;
  reply.Code = 0x12345678;
  reply.IdleInterval = 30000;
  reply.KeepAliveInterval = 5000;
  reply.KeepAliveRetries = 5;
  reply.Secure = 1;
  Bytes written(kLogInReplySize, 0xEE);
  WriteLogInReply(reply, written.data());
  EXPECT_EQ(written, golden);
  const TjzLogInReply read = ReadLogInReply(golden.data());
  EXPECT_EQ(read.ClientID, reply.ClientID);
  EXPECT_EQ(read.ServerVersion, reply.ServerVersion);
  EXPECT_EQ(read.Code, reply.Code);
  EXPECT_EQ(read.IdleInterval, 30000);
  EXPECT_EQ(read.KeepAliveInterval, 5000);
  EXPECT_EQ(read.KeepAliveRetries, 5);
  EXPECT_EQ(read.Secure, 1);
}

// ---------------------------------------------------------------------------------------------
// On loopback. Every test binds addresses of its program's own (Loopback(n): TestAddress's block
// 50), so that test programs running side by side, of this checkout or another, never share a
// port. Limits below are generous bounds for what must happen, never measures.

using jztest::kWaitMs;
constexpr std::int32_t kTimeout = 10000;
// Longer than kWaitMs: a request that ends with 292 rather than 288 was ended by the transport.
constexpr std::int32_t kLongTimeout = 30000;

const char* Loopback(int n) {
  return jztest::TestAddressText(50, n);
}

Bytes Pattern(std::size_t n, unsigned seed) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + seed) ^ (i >> 8));
  return bytes;
}

Bytes Int32Bytes(std::int32_t v) {
  Bytes b(4);
  const auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(u >> (8 * i));
  return b;
}

std::int32_t Int32At(const Bytes& b, std::size_t offset) {
  std::uint32_t u = 0;
  for (int i = 3; i >= 0; --i) u = (u << 8) | b[offset + i];
  return static_cast<std::int32_t>(u);
}

// The messages of the test server's command handler.
constexpr std::int32_t kEchoMsg = 1000;              // answered with the request's data
constexpr std::int32_t kBigReplyMsg = 1001;          // answered with Pattern(n, 3); n is the request's i32
constexpr std::int32_t kSilentMsg = 1002;            // never answered
constexpr std::int32_t kPostedMsg = 1003;            // counted, never answered
constexpr std::int32_t kBlockingMsg = 1004;          // holds the server's worker until released
constexpr std::int32_t kAnswerThenHangUpMsg = 1005;  // answered with its data, then hung up
constexpr std::int32_t kUnknownMsg = 4242;           // nobody handles it

// A server's dispatcher for the tests: it handles the messages above and leaves the rest to the
// command handler base, which answers them with error 153.
class TestCommandHandler : public TjzBaseCommandHandler {
 public:
  TestCommandHandler() : TjzBaseCommandHandler(nullptr) {}

  void Process(QueuedMessage& message) override {
    const std::uint8_t* data = message.Block();
    switch (message.MsgID) {
      case kEchoMsg:
        TjzBaseTransport::ReplyToCurrent(kEchoMsg, 0, data, message.DataLen);
        return;
      case kBigReplyMsg: {
        const Bytes reply = Pattern(static_cast<std::size_t>(Int32At(Bytes(data, data + 4), 0)), 3);
        TjzBaseTransport::ReplyToCurrent(kBigReplyMsg, 0, reply.data(),
                                         static_cast<std::int32_t>(reply.size()));
        return;
      }
      case kAnswerThenHangUpMsg:
        TjzBaseTransport::ReplyToCurrent(kAnswerThenHangUpMsg, 0, data, message.DataLen);
        if (auto* transport = dynamic_cast<TjzLegacyTransport*>(TjzBaseTransport::CurrentTransport()))
          transport->HangUpClient(message.ClientID);
        return;
      case kSilentMsg:
        ++silent;
        return;
      case kPostedMsg:
        ++posted;
        return;
      case kBlockingMsg: {
        // The server answers nothing meanwhile, keep-alive tokens included.
        ++blocked;
        WaitUntil([this] { return release.load(); });
        return;
      }
      default:
        TjzBaseCommandHandler::Process(message);
    }
  }

  std::atomic<int> silent{0};
  std::atomic<int> posted{0};
  std::atomic<int> blocked{0};
  std::atomic<bool> release{false};

 protected:
  void EnterInitializing() override {}
  void EnterShuttingDown() override {}
  void EnterInactive() override {}
  void EnterStarting() override {}
};

struct TestUser {
  TjzWord32 password_hash;
  bool secure;
};

// A listening transport on ip:25445 with a user list and the test command handler.
class TestServer {
 public:
  TestServer(const char* ip, std::map<std::string, TestUser> users)
      : TestServer(ptTCPIP, ip, std::move(users)) {}
  // ip is unused by the same-machine protocol (nullptr).
  TestServer(TjzProtocolType protocol, const char* ip, std::map<std::string, TestUser> users)
      : users_(std::move(users)) {
    if (ip != nullptr) SetLocalAddressForTest(Ip(ip));
    transport_.reset(new TjzLegacyTransport(nullptr));
    transport_->SetMode(jztmListen);
    transport_->SetProtocol(protocol);
    transport_->SetServerName("Test");
    transport_->SetCommandHandler(&handler_);
    transport_->OnAddClient = [this](TjzBaseTransport*, const TjzName& user, std::int32_t, std::int32_t,
                                     TjzWord32& hash, TjzClientID& id, std::int32_t& error, bool& secure,
                                     std::int32_t& version) {
      auto it = users_.find(user.Str());
      if (it == users_.end()) {
        error = kErrorUnknownUser;
        return;
      }
      hash = it->second.password_hash;
      secure = it->second.secure;
      version = 21300;
      ++added;
    };
    transport_->OnRemoveClient = [this](TjzBaseTransport*, TjzClientID, std::int32_t&) { ++removed; };
    transport_->OnClientVerified = [this](TjzBaseTransport*, TjzClientID, bool passed) {
      ++(passed ? verified : failed_verifications);
    };
  }
  ~TestServer() { Stop(); }

  // Starts with short keep-alive values (handed to the clients at log-in), when given.
  void Start(std::int32_t idle = 0, std::int32_t interval = 0, std::int32_t retries = 0) {
    if (idle > 0) transport_->SetKeepAliveSettings(idle, interval, retries);
    transport_->Startup();
    SetLocalAddressForTest(0);
  }
  void Stop() {
    transport_.reset();
    SetLocalAddressForTest(0);
  }

  TjzLegacyTransport& transport() { return *transport_; }
  TestCommandHandler& handler() { return handler_; }
  std::atomic<int> added{0};
  std::atomic<int> removed{0};
  std::atomic<int> verified{0};
  std::atomic<int> failed_verifications{0};

 private:
  std::map<std::string, TestUser> users_;
  TestCommandHandler handler_;
  TransportPtr transport_;
};

// What a client's transport told its creating thread.
struct LostLog {
  std::vector<TjzClientID> ids;
};

TransportPtr NewClient(const char* server_ip, LostLog* lost) {
  TransportPtr client(new TjzLegacyTransport(nullptr));
  client->SetProtocol(ptTCPIP);
  client->SetServerName(std::string("Test@") + server_ip);
  client->SetEventLogOptions(TransportLogBit(jztpLogErrors));
  if (lost != nullptr) {
    client->OnConnectionLost = [lost](TjzBaseTransport*, TjzClientID id) { lost->ids.push_back(id); };
  }
  client->Startup();
  return client;
}

Reply Call(TjzLegacyTransport& transport, TjzClientID id, std::int32_t msg_id, const Bytes& data,
           std::int32_t timeout = kTimeout) {
  Reply reply;
  const std::int32_t code = transport.Request(id, msg_id, timeout, data.empty() ? nullptr : data.data(),
                                              static_cast<std::int32_t>(data.size()), CaptureReply,
                                              reinterpret_cast<std::intptr_t>(&reply));
  EXPECT_EQ(code, reply.error_code);
  EXPECT_EQ(reply.calls, 1);
  return reply;
}

class TransportLoopbackTest : public jztest::LoopbackTest {};

const TjzWord32 kSecretHash = PasswordHash("secret");

TEST_F(TransportLoopbackTest, ClientLogsInAndExchangesRequests) {
  TestServer server(Loopback(1), {{"alice", {kSecretHash, true}}, {"", {0, false}}});
  server.Start();
  LostLog lost;
  TransportPtr client = NewClient(Loopback(1), &lost);

  TjzClientID id = 0;
  ASSERT_EQ(client->EstablishConnection("alice", kSecretHash, 5000, id), 0);
  EXPECT_NE(id & kServerClientIDBit, 0u) << "a server-given id";
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(client->GetConnectionID(0), id);
  EXPECT_EQ(server.added.load(), 1);

  // A small request and its reply.
  Reply reply = Call(*client, id, kEchoMsg, Hex("01 02 03"));
  EXPECT_EQ(reply.msg_id, kEchoMsg);
  EXPECT_EQ(reply.error_code, 0);
  EXPECT_EQ(reply.data, Hex("01 02 03"));

  // Messages larger than one part, both ways.
  const Bytes large = Pattern(100000, 9);
  reply = Call(*client, id, kEchoMsg, large);
  EXPECT_EQ(reply.error_code, 0);
  EXPECT_EQ(reply.data, large);
  const std::int32_t big = 3 * 0x5FE0 + 17;
  reply = Call(*client, id, kBigReplyMsg, Int32Bytes(big));
  EXPECT_EQ(reply.error_code, 0);
  EXPECT_EQ(reply.length, big);
  EXPECT_EQ(reply.data, Pattern(big, 3));

  // A request nobody knows is answered with an error, never left to time out.
  reply = Call(*client, id, kUnknownMsg, Hex("AA"));
  EXPECT_EQ(reply.msg_id, kUnknownMsg);
  EXPECT_EQ(reply.error_code, kErrorMessageNotRecognized);
  EXPECT_EQ(reply.length, 0);

  // Posted messages arrive; nobody waits for a reply.
  EXPECT_EQ(client->Post(id, kPostedMsg, nullptr, 0, kTimeout, kReplyModePost), 0);
  EXPECT_EQ(client->Post(id, kPostedMsg, nullptr, 0, kTimeout, kReplyModePostAndWait), 0);
  EXPECT_TRUE(WaitUntil([&] { return server.handler().posted.load() == 2; }));

  // The updater's anonymous log-in on a second link of the same transport.
  TjzClientID anonymous = 0;
  ASSERT_EQ(client->EstablishConnection("", 0, 5000, anonymous), 0);
  EXPECT_NE(anonymous, id);
  EXPECT_EQ(Call(*client, anonymous, kEchoMsg, Hex("05")).data, Hex("05"));

  EXPECT_EQ(TjzTransportTesting::PendingCount(*client), 0);
  EXPECT_EQ(client->QueuedCount(), 0);
  PumpPosted();
  EXPECT_TRUE(lost.ids.empty());
}

// The socket seam's calls a test hooks (sends or receives): the calling thread and the bytes asked.
struct SeamCall {
  DWORD thread;
  std::size_t size;
};
std::mutex g_seam_calls_lock;
std::vector<SeamCall> g_seam_calls;
void RecordSeamCall(std::size_t count) {
  const std::lock_guard<std::mutex> hold(g_seam_calls_lock);
  g_seam_calls.push_back({GetCurrentThreadId(), count});
}
decltype(OsCalls::sock_send) g_real_send = nullptr;
std::int64_t RecordingSend(int fd, const void* buffer, std::size_t count, int flags) {
  RecordSeamCall(count);
  return g_real_send(fd, buffer, count, flags);
}
decltype(OsCalls::sock_sendmsg) g_real_sendmsg = nullptr;
std::int64_t RecordingSendMsg(int fd, const OsIoSlice* slices, std::size_t count, int flags) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < count; ++i) size += slices[i].length;
  RecordSeamCall(size);
  return g_real_sendmsg(fd, slices, count, flags);
}
decltype(OsCalls::sock_recv) g_real_recv = nullptr;
std::int64_t RecordingRecv(int fd, void* buffer, std::size_t count, int flags) {
  RecordSeamCall(count);
  return g_real_recv(fd, buffer, count, flags);
}
std::vector<SeamCall> TakeSeamCalls() {
  const std::lock_guard<std::mutex> hold(g_seam_calls_lock);
  std::vector<SeamCall> taken;
  taken.swap(g_seam_calls);
  return taken;
}
std::size_t CallsOf(const std::vector<SeamCall>& calls, DWORD thread) {
  std::size_t n = 0;
  for (const SeamCall& call : calls) n += call.thread == thread ? 1 : 0;
  return n;
}

// A request leaves from its caller's own thread, all its parts, so that the worker need not be
// woken for it; one larger than a socket's buffer (and a posted one) is the worker's to send. The
// replies come alike. A message of several parts that the socket takes whole is one system call.
TEST_F(TransportLoopbackTest, ARequestLeavesFromItsCallersThread) {
  // Set before the transports' threads start and put back after they end.
  g_real_send = Os().sock_send;
  g_real_sendmsg = Os().sock_sendmsg;
  TakeSeamCalls();
  ScopedOsHook<decltype(OsCalls::sock_send)> recording(&OsCalls::sock_send, &RecordingSend);
  ScopedOsHook<decltype(OsCalls::sock_sendmsg)> gathering(&OsCalls::sock_sendmsg, &RecordingSendMsg);
  {
    TestServer server(Loopback(53), {{"", {0, false}}});
    server.Start();
    TransportPtr client = NewClient(Loopback(53), nullptr);
    TjzClientID id = 0;
    ASSERT_EQ(client->EstablishConnection("", 0, 5000, id), 0);
    const DWORD worker = client->WorkerThreadID();
    const DWORD me = GetCurrentThreadId();
    ASSERT_NE(worker, 0u);
    TakeSeamCalls();

    EXPECT_EQ(Call(*client, id, kEchoMsg, Hex("01 02 03")).data, Hex("01 02 03"));
    std::vector<SeamCall> sends = TakeSeamCalls();
    EXPECT_EQ(CallsOf(sends, me), 1u);
    EXPECT_EQ(CallsOf(sends, worker), 0u);
    const bool whole = !sends.empty() && sends[0].thread == me && sends[0].size == 32u + 3u;
    EXPECT_TRUE(whole) << "the request went out as one write of its one part";

    // Three parts, in order, from the caller, in one write; the server's reply of three parts too.
    const DWORD server_worker = server.transport().WorkerThreadID();
    const Bytes three = Pattern(3 * 0x5FE0, 4);
    EXPECT_EQ(Call(*client, id, kEchoMsg, three).data, three);
    sends = TakeSeamCalls();
    EXPECT_EQ(CallsOf(sends, worker), 0u);
    EXPECT_EQ(CallsOf(sends, me), 1u);
    EXPECT_EQ(CallsOf(sends, server_worker), 1u);
    std::size_t written = 0;
    for (const SeamCall& call : sends) written += call.thread == me ? call.size : 0;
    EXPECT_EQ(written, 3u * (0x5FE0 + 32));

    // The worker's parts go out together too: as many writes as the socket's buffer needs, never
    // one a part.
    const Bytes large = Pattern(kCallerSendMaxData + 1, 5);
    const std::size_t large_parts = (large.size() + 0x5FDF) / 0x5FE0;
    EXPECT_EQ(Call(*client, id, kEchoMsg, large).data, large);
    sends = TakeSeamCalls();
    EXPECT_EQ(CallsOf(sends, me), 0u);
    EXPECT_GE(CallsOf(sends, worker), 1u);
    EXPECT_LT(CallsOf(sends, worker), large_parts);

    EXPECT_EQ(client->Post(id, kPostedMsg, nullptr, 0, kTimeout, kReplyModePostAndWait), 0);
    sends = TakeSeamCalls();
    EXPECT_EQ(CallsOf(sends, me), 0u);
    EXPECT_EQ(CallsOf(sends, worker), 1u);
    EXPECT_EQ(TjzTransportTesting::PendingCount(*client), 0);
    EXPECT_EQ(client->QueuedCount(), 0);
  }
}

// A caller that sent its request itself reads its reply itself, of one part or of several, which
// it puts together: with the client's worker held at its wait, every round still completes, and
// every receive on the client's side is the caller's; the read that completes the request ends the
// caller's wait, without a further wait for the request's signal. (A caller that never read its own reply, or
// one that left a reply of parts to the worker, would wait for the worker until its time-out.)
TEST_F(TransportLoopbackTest, ACallerReadsItsOwnReplyOfOneOrMoreParts) {
  g_real_recv = Os().sock_recv;
  TakeSeamCalls();
  ScopedOsHook<decltype(OsCalls::sock_recv)> recording(&OsCalls::sock_recv, &RecordingRecv);
  {
    TestServer server(Loopback(54), {{"", {0, false}}});
    server.Start();
    TransportPtr client = NewClient(Loopback(54), nullptr);
    TjzClientID id = 0;
    ASSERT_EQ(client->EstablishConnection("", 0, 5000, id), 0);
    const DWORD worker = client->WorkerThreadID();
    const DWORD me = GetCurrentThreadId();
    const DWORD server_worker = server.transport().WorkerThreadID();
    ASSERT_NE(worker, 0u);
    const jztest::ReleaseHeldThreadAtEnd release;
    jztest::HoldThreadAtPoll(worker);
    ASSERT_TRUE(WaitUntil([&] { return jztest::ThreadsHeldAtPoll() == 1; }));
    TakeSeamCalls();

    constexpr std::int32_t kRoundTimeout = 5000;
    constexpr int kRounds = 5;
    // A round of one part is one wait of the caller's: the read that completes the request takes
    // its signal (a further wait for it would make two a round). A few more are allowed for a
    // lock of the pools met taken by the server's threads in this process.
    constexpr int kOnePartRounds = 20;
    const std::uint64_t waits = jzkernel::WaitsOfThread(me);
    for (int i = 0; i < kOnePartRounds; ++i) {
      const Bytes data = Pattern(static_cast<std::size_t>(10 + i), static_cast<unsigned>(i));
      EXPECT_EQ(Call(*client, id, kEchoMsg, data, kRoundTimeout).data, data);
    }
    EXPECT_LT(jzkernel::WaitsOfThread(me) - waits,
              static_cast<std::uint64_t>(kOnePartRounds + kOnePartRounds / 2));
    const std::int32_t big = 3 * 0x5FE0 + 17;
    for (int i = 0; i < kRounds; ++i) {
      const Reply reply = Call(*client, id, kBigReplyMsg, Int32Bytes(big), kRoundTimeout);
      EXPECT_EQ(reply.error_code, 0);
      EXPECT_EQ(reply.data, Pattern(static_cast<std::size_t>(big), 3));
    }
    int mine = 0;
    for (const SeamCall& receive : TakeSeamCalls()) {
      if (receive.thread == me) ++mine;
      EXPECT_TRUE(receive.thread == me || receive.thread == server_worker);
    }
    EXPECT_GE(mine, kOnePartRounds + kRounds);
    EXPECT_EQ(jztest::ThreadsHeldAtPoll(), 1) << "the worker stayed at its wait throughout";
    jztest::ReleaseHeldThread();
    // The worker carries on: the link still serves a round it takes part in.
    EXPECT_EQ(Call(*client, id, kEchoMsg, Hex("07")).data, Hex("07"));
    EXPECT_EQ(TjzTransportTesting::PendingCount(*client), 0);
  }
}

// A caller's receive of its reply, held (once armed) until the client's worker has met the link's
// end, which the server sends right after the reply; or until the worker met the reply first (its
// read then waits for the caller, and the end behind it).
struct EndRace {
  std::atomic<DWORD> caller{0};
  std::atomic<bool> armed{false};
  std::atomic<bool> end_met{false};        // during the hold
  TjzWinsockProtocol* protocol = nullptr;  // read on the caller's thread only
  TjzClientID link = 0;
};
EndRace* g_end_race = nullptr;
std::int64_t HoldingRecv(int fd, void* buffer, std::size_t count, int flags) {
  const std::int64_t got = g_real_recv(fd, buffer, count, flags);
  EndRace& race = *g_end_race;
  if (got > 0 && GetCurrentThreadId() == race.caller.load() && race.armed.exchange(false)) {
    EXPECT_TRUE(WaitUntil([&] {
      bool end = false;
      bool read = false;
      TjzWinsockProtocolTesting::OwnerMet(*race.protocol, race.link, &end, &read);
      race.end_met = end;
      return end || read;
    }));
  }
  return got;
}

// A link that ends right after a reply which its caller is taking apart: the reply is delivered,
// and the end waits for the caller to let go of what came before it.
TEST_F(TransportLoopbackTest, AReplyItsCallerHoldsIsDeliveredBeforeTheLinksEnd) {
  g_real_recv = Os().sock_recv;
  EndRace race;
  g_end_race = &race;
  ScopedOsHook<decltype(OsCalls::sock_recv)> holding(&OsCalls::sock_recv, &HoldingRecv);
  {
    TestServer server(Loopback(55), {{"", {0, false}}});
    server.Start();
    // The caller reads its reply itself as a rule, and the end comes to the worker while it holds
    // the reply, as a rule; when the worker read the reply (it was asleep on the link already), or
    // met it before the end, the round is made again on a new link.
    for (int attempt = 0; attempt < 20 && !race.end_met.load(); ++attempt) {
      SCOPED_TRACE(attempt);
      TransportPtr client = NewClient(Loopback(55), nullptr);
      TjzClientID id = 0;
      ASSERT_EQ(client->EstablishConnection("", 0, 5000, id), 0);
      race.protocol = dynamic_cast<TjzWinsockProtocol*>(client->ProtocolObject());
      ASSERT_NE(race.protocol, nullptr);
      race.link = id;
      race.caller = GetCurrentThreadId();
      race.armed = true;
      const Reply reply = Call(*client, id, kAnswerThenHangUpMsg, Hex("01 02 03"));
      race.armed = false;
      if (!race.end_met.load()) continue;
      EXPECT_EQ(reply.error_code, 0);
      EXPECT_EQ(reply.data, Hex("01 02 03"));
      // The end still comes, once the caller let go.
      EXPECT_TRUE(PumpUntil([&] { return client->ConnectionCount() == 0; }));
    }
    EXPECT_TRUE(race.end_met.load()) << "the end never came while a caller held its reply";
  }
  g_end_race = nullptr;
}

TEST_F(TransportLoopbackTest, SameMachineClientAndServer) {
  TestServer server(ptSingleUser, nullptr, {{"alice", {kSecretHash, true}}});
  server.Start();
  LostLog lost;
  TransportPtr client(new TjzLegacyTransport(nullptr));
  client->SetProtocol(ptSingleUser);
  client->OnConnectionLost = [&lost](TjzBaseTransport*, TjzClientID id) { lost.ids.push_back(id); };
  client->Startup();

  TjzClientID id = 0;
  EXPECT_EQ(client->EstablishConnection("alice", PasswordHash("secrex"), 5000, id), kErrorUnknownUser);
  ASSERT_EQ(client->EstablishConnection("alice", kSecretHash, 5000, id), 0);
  EXPECT_EQ(Call(*client, id, kEchoMsg, Hex("0A 0B")).data, Hex("0A 0B"));
  // Parts of 0xFFE0 bytes on this protocol.
  const std::int32_t big = 2 * 0xFFE0 + 5;
  Reply reply = Call(*client, id, kBigReplyMsg, Int32Bytes(big));
  EXPECT_EQ(reply.error_code, 0);
  EXPECT_EQ(reply.data, Pattern(big, 3));
  const Bytes large = Pattern(0xFFE0 + 1, 4);
  EXPECT_EQ(Call(*client, id, kEchoMsg, large).data, large);
  EXPECT_EQ(Call(*client, id, kUnknownMsg, {}).error_code, kErrorMessageNotRecognized);
  PumpPosted();
  EXPECT_TRUE(lost.ids.empty());
}

TEST_F(TransportLoopbackTest, LogInIsRefusedWithoutLeavingALink) {
  TestServer server(Loopback(2), {{"alice", {kSecretHash, true}}, {"carol", {0, false}}});
  server.Start();
  LostLog lost;
  TransportPtr client = NewClient(Loopback(2), &lost);

  struct Case {
    const char* name;
    const char* user;
    TjzWord32 hash;
    std::int32_t result;
  };
  const Case cases[] = {
      // The code is combined with the hash: a wrong one cannot be verified.
      {"wrong password, secure", "alice", PasswordHash("secrex"), kErrorUnknownUser},
      // The server's own refusal code.
      {"unknown user", "mallory", 0, kErrorUnknownUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TjzClientID id = 0;
    EXPECT_EQ(client->EstablishConnection(c.user, c.hash, 5000, id), c.result);
    EXPECT_EQ(id, 0u);
    EXPECT_TRUE(WaitUntil([&] { return client->ConnectionCount() == 0; }));
    EXPECT_EQ(TjzTransportTesting::PendingCount(*client), 0);
  }
  // Not secure: the code travels as it is, whatever hash the client holds.
  TjzClientID id = 0;
  EXPECT_EQ(client->EstablishConnection("carol", 0x1234, 5000, id), 0);
  // A refused log-in is no lost connection for the application.
  PumpPosted();
  EXPECT_TRUE(lost.ids.empty());
}

TEST_F(TransportLoopbackTest, KilledServerCompletesThePendingRequestAtOnce) {
  auto server = std::make_unique<TestServer>(Loopback(3), std::map<std::string, TestUser>{{"", {0, false}}});
  server->Start();
  LostLog lost;
  TransportPtr client = NewClient(Loopback(3), &lost);
  TjzClientID id = 0;
  ASSERT_EQ(client->EstablishConnection("", 0, 5000, id), 0);

  // Two callers wait on the link with time-outs beyond the test's limits: only the loss can end
  // their waits with 292 (288 would mean one waited it out), and it ends both.
  Reply first;
  Reply second;
  std::thread first_caller([&] { first = Call(*client, id, kSilentMsg, Hex("01"), kLongTimeout); });
  std::thread second_caller([&] { second = Call(*client, id, kSilentMsg, Hex("02"), kLongTimeout); });
  ASSERT_TRUE(WaitUntil([&] { return server->handler().silent.load() == 2; }));
  server.reset();
  first_caller.join();
  second_caller.join();
  for (const Reply* reply : {&first, &second}) {
    EXPECT_EQ(reply->error_code, kErrorConnectionLost);
    EXPECT_EQ(reply->msg_id, kSilentMsg);
  }
  // Told once.
  EXPECT_TRUE(PumpUntil([&] { return !lost.ids.empty(); }));
  PumpPosted();
  EXPECT_EQ(lost.ids, std::vector<TjzClientID>{id});
  // The worker tells of the loss (the callers woken, the message posted) before it takes the link
  // out of its list.
  EXPECT_TRUE(WaitUntil([&] { return client->ConnectionCount() == 0; }));
}

TEST_F(TransportLoopbackTest, ASilentServerIsFoundByKeepAlive) {
  TestServer server(Loopback(5), {{"", {0, false}}});
  // Handed to the client at log-in: idle 100 ms, a tick every 20 ms, 2 retries.
  server.Start(100, 20, 2);
  LostLog lost;
  TransportPtr client = NewClient(Loopback(5), &lost);
  TjzClientID id = 0;
  ASSERT_EQ(client->EstablishConnection("", 0, 5000, id), 0);
  Reply reply;
  std::thread caller([&] { reply = Call(*client, id, kBlockingMsg, Hex("01"), kLongTimeout); });
  ASSERT_TRUE(WaitUntil([&] { return server.handler().blocked.load() == 1; }));
  // The server's worker is held: no reply, no token. The client gives the link up.
  caller.join();
  server.handler().release = true;
  EXPECT_EQ(reply.error_code, kErrorConnectionLost);
  EXPECT_TRUE(PumpUntil([&] { return !lost.ids.empty(); }));
  EXPECT_EQ(lost.ids, std::vector<TjzClientID>{id});
  // Told of before the worker takes the link out of its list.
  EXPECT_TRUE(WaitUntil([&] { return client->ConnectionCount() == 0; }));
}

TEST_F(TransportLoopbackTest, HangUpAndStopEndPendingRequests) {
  TestServer server(Loopback(4), {{"", {0, false}}});
  server.Start();
  LostLog lost;
  TransportPtr client = NewClient(Loopback(4), &lost);
  TjzClientID first = 0;
  TjzClientID second = 0;
  ASSERT_EQ(client->EstablishConnection("", 0, 5000, first), 0);
  ASSERT_EQ(client->EstablishConnection("", 0, 5000, second), 0);

  // Our own hang-up: the request pending on that link ends with 292, and the application is not
  // told of a loss it asked for.
  Reply hung_up;
  std::thread caller([&] { hung_up = Call(*client, first, kSilentMsg, Hex("01"), kLongTimeout); });
  ASSERT_TRUE(WaitUntil([&] { return server.handler().silent.load() == 1; }));
  client->HangUpClient(first);
  caller.join();
  EXPECT_EQ(hung_up.error_code, kErrorConnectionLost);
  EXPECT_EQ(client->ConnectionCount(), 1);
  PumpPosted();
  EXPECT_TRUE(lost.ids.empty());

  // Stopping the transport: nobody waits on.
  Reply stopped;
  caller = std::thread([&] { stopped = Call(*client, second, kSilentMsg, Hex("02"), kLongTimeout); });
  ASSERT_TRUE(WaitUntil([&] { return server.handler().silent.load() == 2; }));
  client->SetState(StateInactive);
  caller.join();
  EXPECT_EQ(stopped.error_code, kErrorConnectionLost);
  EXPECT_EQ(TjzTransportTesting::PendingCount(*client), 0);
  EXPECT_EQ(client->ConnectionCount(), 0);
}

// ---------------------------------------------------------------------------------------------
// The connect step against a slow handshake

// A network whose TCP handshake takes kHandshakeMs of the (driven) tick count on one socket: the
// connect of a socket to the server's address is held until the socket is tried again at least
// that long after its first try; a fresh socket starts over. Sockets are told apart by their
// inode, which a closed one never passes on to a new one.
struct SlowHandshake {
  static constexpr DWORD kHandshakeMs = 1500;

  static void Arm(std::uint32_t server_ip) {
    const std::lock_guard<std::mutex> hold(lock);
    real = Os().sock_connect;
    server = server_ip;
    first_try.clear();
    through.clear();
    tries = 0;
  }

  static int Connect(int fd, const OsSockAddr* address) {
    if (address->family != OsSockFamily::Inet || address->ipv4 != server) return real(fd, address);
    const std::lock_guard<std::mutex> hold(lock);
    ++tries;
    const ino_t socket = InodeOf(fd);
    if (through.count(socket) > 0) return real(fd, address);
    const DWORD now = GetTickCount();
    auto first = first_try.find(socket);
    if (first == first_try.end()) {
      first_try[socket] = now;
      // Kept quiet while the handshake runs: a listening socket reports neither writable nor hung up.
      Os().sock_listen(fd, 1);
      errno = EINPROGRESS;
      return -1;
    }
    if (now - first->second < kHandshakeMs) {
      errno = EALREADY;
      return -1;
    }
    // The handshake is through: a socket of the same kind behind the same descriptor connects
    // for real.
    const int fresh = Os().sock_open(OsSockFamily::Inet, OsSockType::Stream, 0);
    Os().sock_set_nonblocking(fresh, true);
    dup3(fresh, fd, O_CLOEXEC);
    Os().sock_close(fresh);
    through.insert(InodeOf(fd));
    return real(fd, address);
  }

  static ino_t InodeOf(int fd) {
    struct stat info {};
    fstat(fd, &info);
    return info.st_ino;
  }

  static int Tries() {
    const std::lock_guard<std::mutex> hold(lock);
    return tries;
  }
  static int Sockets() {
    const std::lock_guard<std::mutex> hold(lock);
    return static_cast<int>(first_try.size());
  }
  static bool Through() {
    const std::lock_guard<std::mutex> hold(lock);
    return !through.empty();
  }

  static inline std::mutex lock;
  static inline decltype(OsCalls::sock_connect) real = nullptr;
  static inline std::uint32_t server = 0;
  static inline std::map<ino_t, DWORD> first_try;
  static inline std::set<ino_t> through;
  static inline int tries = 0;
};

// A client whose worker's window the test can reach: a message sent there is answered only when
// the worker pumps, that is once it is back in its wait after whatever it was doing.
class WorkerWindowTransport : public TjzLegacyTransport {
 public:
  using TjzLegacyTransport::TjzLegacyTransport;
  using TjzLegacyTransport::WakeWindow;
};

TEST_F(TransportLoopbackTest, ConnectStepKeepsOneSocketForTheWholeTimeout) {
  TestServer server(Loopback(50), {{"", {0, false}}});
  server.Start();
  SlowHandshake::Arm(Ip(Loopback(50)));
  ScopedOsHook hook(&OsCalls::sock_connect, &SlowHandshake::Connect);
  DriveClock(GetTickCount());
  auto* client = new WorkerWindowTransport(nullptr);
  TransportPtr owner(client);
  client->SetProtocol(ptTCPIP);
  client->SetServerName(std::string("Test@") + Loopback(50));
  client->Startup();

  std::atomic<bool> done{false};
  std::int32_t result = -1;
  TjzClientID id = 0;
  std::thread caller([&] {
    result = client->EstablishConnection("", 0, 5000, id);
    done = true;
  });
  // Each try is followed by one retry interval of the clock, given only once the worker waits
  // again (so the time of the try is taken before the clock moves on).
  int seen = 0;
  while (!done) {
    if (!WaitUntil([&] { return done || SlowHandshake::Tries() > seen; })) break;
    if (done) break;
    seen = SlowHandshake::Tries();
    // Once through, the clock stands: the link comes up on its notification, and another retry
    // interval would only add a try on a socket already connecting.
    if (SlowHandshake::Through()) {
      EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
      break;
    }
    DWORD_PTR answer = 0;
    SendMessageTimeout(client->WakeWindow(), WM_NULL, 0, 0, SMTO_BLOCK, kWaitMs, &answer);
    AdvanceClock(kConnectRetryMs + 1);
  }
  caller.join();
  // Tried at 0, 1001 and 2002 ms on one socket: the third try finds the handshake through, well
  // inside the 5000 ms.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(SlowHandshake::Sockets(), 1);
  EXPECT_EQ(SlowHandshake::Tries(), 3);
  EXPECT_TRUE(client->IsConnected());
}

TEST_F(TransportLoopbackTest, AStopEndsAConnectStepThatHasNoLimit) {
  SlowHandshake::Arm(Ip(Loopback(51)));
  ScopedOsHook hook(&OsCalls::sock_connect, &SlowHandshake::Connect);
  // The clock stands still: the handshake never gets through.
  DriveClock(GetTickCount());
  TransportPtr client = NewClient(Loopback(51), nullptr);
  std::int32_t result = -1;
  TjzClientID id = 0;
  // A time-out of 0: the connect step would wait without limit.
  std::thread caller([&] { result = client->EstablishConnection("", 0, 0, id); });
  EXPECT_TRUE(WaitUntil([] { return SlowHandshake::Tries() > 0; }));
  client->SetState(StateInactive);
  caller.join();
  EXPECT_EQ(result, kErrorCannotConnect);
  EXPECT_EQ(client->ConnectionCount(), 0);
}

TEST_F(TransportLoopbackTest, ASendThatFailsLeavesNoReply) {
  TestServer server(Loopback(52), {{"", {0, false}}});
  server.Start();
  TransportPtr client = NewClient(Loopback(52), nullptr);
  TjzClientID id = 0;
  ASSERT_EQ(client->EstablishConnection("", 0, 5000, id), 0);
  // No link is known by this id: the send fails with 292 before anything goes out, so no reply
  // was started (-1), unlike the end of a link (an empty reply, 0).
  const Reply reply = Call(*client, id + 1, kEchoMsg, Hex("01"));
  EXPECT_EQ(reply.error_code, kErrorConnectionLost);
  EXPECT_EQ(reply.msg_id, kEchoMsg);
  EXPECT_EQ(reply.length, -1);
  EXPECT_FALSE(reply.had_data);
  EXPECT_EQ(TjzTransportTesting::PendingCount(*client), 0);
}

TEST_F(TransportLoopbackTest, SameMachineConnectWithTimeoutZeroFailsAtOnce) {
  TestServer server(ptSingleUser, nullptr, {{"", {0, false}}});
  server.Start();
  // The clock stands still: nothing but the time-out of 0 can end the partner search.
  DriveClock(GetTickCount());
  TransportPtr client(new TjzLegacyTransport(nullptr));
  client->SetProtocol(ptSingleUser);
  client->Startup();
  TjzClientID id = 0;
  EXPECT_EQ(client->EstablishConnection("", 0, 0, id), kErrorCannotConnect);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(client->ConnectionCount(), 0);
  ReleaseClock();
  // The server was there all along.
  EXPECT_EQ(client->EstablishConnection("", 0, 5000, id), 0);
}

// ---------------------------------------------------------------------------------------------
// A peer of the test's own, speaking the wire by hand.

Bytes Message(const TjzMessageHeader& header, const Bytes& data) {
  Bytes bytes(kMessageHeaderSize);
  WriteMessageHeader(header, bytes.data());
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

TjzMessageHeader ReplyHeader(std::int32_t msg_id, TjzClientID client_id, std::uint32_t request_id,
                             std::int32_t error_code, std::int32_t length) {
  TjzMessageHeader h;
  h.MsgID = msg_id;
  h.PartSize = kMessageHeaderSize + length;
  h.TotalDataLen = length;
  h.ClientID = client_id;
  h.RequestID = request_id;
  h.ErrorCode = error_code;
  h.FirstPart = 1;
  h.LastPart = 1;
  h.MsgType = kMsgTypeReply;
  return h;
}

// A server written by hand: it accepts one link, runs the log-in with its own id, code and
// keep-alive values, and then does what the test asks.
class RawServer {
 public:
  static constexpr TjzClientID kGivenID = 0x80000042;
  static constexpr std::uint32_t kCode = 0x2468ACE1;

  explicit RawServer(const char* ip) : listener_(jztest::ListenOn(ip, kTCPStreamPort)) {}

  // Accepts the link and answers the log-in (not secure) and the verification. The bytes of the
  // log-in message and of the (unscrambled) verification are kept for the test.
  void ServeLogIn(std::int32_t idle, std::int32_t interval, std::int32_t retries) {
    link_ = Accept(listener_);
    ASSERT_TRUE(ReceiveExactly(link_, login_, kMessageHeaderSize + kLogInRecordSize));
    const TjzMessageHeader request = ReadMessageHeader(login_.data());
    TjzLogInReply reply;
    reply.ClientID = kGivenID;
    reply.ServerVersion = 21300;
    reply.Code = kCode;
    reply.IdleInterval = idle;
    reply.KeepAliveInterval = interval;
    reply.KeepAliveRetries = retries;
    Bytes data(kLogInReplySize);
    WriteLogInReply(reply, data.data());
    // In clear, under the link's own id on this side (which the client does not know).
    SendAll(link_, Message(ReplyHeader(kAddClientMsgID, 77, request.RequestID, 0, kLogInReplySize), data));
    ASSERT_TRUE(ReceiveExactly(link_, verify_, kMessageHeaderSize));
    verify_ = Scrambled(verify_, kCode);
    const TjzMessageHeader verify = ReadMessageHeader(verify_.data());
    SendAll(link_,
            Scrambled(Message(ReplyHeader(kVerifyClientMsgID, kGivenID, verify.RequestID, 0, 0), {}), kCode));
  }

  // The next message from the client, unscrambled (keep-alive tokens before it are skipped).
  Bytes NextMessage() {
    Bytes head;
    for (;;) {
      if (!ReceiveExactly(link_, head, 4)) return {};
      if (Int32At(head, 0) != kKeepAliveToken) break;
    }
    Bytes rest;
    if (!ReceiveExactly(link_, rest, 4)) return {};
    const std::int32_t length = Int32At(rest, 0);
    Bytes body;
    if (!ReceiveExactly(link_, body, static_cast<std::size_t>(length - 8))) return {};
    return Scrambled(Concat({head, rest, body}), kCode);
  }
  void SendScrambled(const Bytes& message) { SendAll(link_, Scrambled(message, kCode)); }
  void SendClear(const Bytes& message) { SendAll(link_, message); }
  bool LinkEnds() { return ReceiveUntilEnd(link_); }

  const Bytes& login() const { return login_; }
  const Bytes& verify() const { return verify_; }

 private:
  RawSocket listener_;
  RawSocket link_;
  Bytes login_;
  Bytes verify_;
};

// Logs a client in with the raw server (on another thread) and returns the client's id.
TjzClientID LogInWithRawServer(TjzLegacyTransport& client, RawServer& server, std::int32_t idle = 30000,
                               std::int32_t interval = 5000, std::int32_t retries = 5) {
  std::thread serving([&] { server.ServeLogIn(idle, interval, retries); });
  TjzClientID id = 0;
  EXPECT_EQ(client.EstablishConnection("bob", 0, 5000, id), 0);
  serving.join();
  return id;
}

TEST_F(TransportLoopbackTest, ClientLogInOnTheWireAndASilentServerFoundByKeepAlive) {
  RawServer server(Loopback(10));
  LostLog lost;
  TransportPtr client = NewClient(Loopback(10), &lost);
  // Keep-alive values far shorter than the defaults: idle 100 ms, a tick every 20 ms, 2 retries.
  const TjzClientID id = LogInWithRawServer(*client, server, 100, 20, 2);
  EXPECT_EQ(id, RawServer::kGivenID);

  // The log-in went in clear: the header (the link's own id masked), then the 72-byte record.
  // The request ids count from 1: the connect step had 1, the log-in has 2.
  Bytes login = server.login();
  ASSERT_EQ(login.size(), 104u);
  std::fill(login.begin() + 12, login.begin() + 16, 0xCC);
  EXPECT_EQ(Bytes(login.begin(), login.begin() + 32),
            Hex("0F 00 00 00  68 00 00 00  48 00 00 00  CC CC CC CC"
                "02 00 00 00  00 00 00 00  88 13 00 00  01 01 00 01"));
  TjzLogInRecord record;
  record.UserName = "bob";
  record.Timeout = 5000;
  Bytes expected_record(kLogInRecordSize);
  WriteLogInRecord(record, expected_record.data());
  EXPECT_EQ(Bytes(login.begin() + 32, login.end()), expected_record);
  // The verification, scrambled with the code from the reply, under the id the server gave (the
  // apply step of the log-in had request id 3).
  EXPECT_EQ(server.verify(), Hex("09 00 00 00  20 00 00 00  00 00 00 00  42 00 00 80"
                                 "04 00 00 00  00 00 00 00  88 13 00 00  01 01 00 01"));

  // A request goes out; then the server falls silent and answers no keep-alive token.
  Reply reply;
  std::thread caller([&] { reply = Call(*client, id, 0x0777, Hex("DE AD"), kLongTimeout); });
  const Bytes request = server.NextMessage();
  EXPECT_EQ(request, Hex("77 07 00 00  22 00 00 00  02 00 00 00  42 00 00 80"
                         "05 00 00 00  00 00 00 00  30 75 00 00  01 01 00 01  DE AD"));
  caller.join();
  EXPECT_EQ(reply.error_code, kErrorConnectionLost);
  EXPECT_TRUE(PumpUntil([&] { return !lost.ids.empty(); }));
  EXPECT_EQ(lost.ids, std::vector<TjzClientID>{id});
  EXPECT_TRUE(server.LinkEnds());
}

TEST_F(TransportLoopbackTest, RepliesAreCheckedBeforeUse) {
  struct Case {
    const char* name;
    std::function<Bytes(std::uint32_t request_id)> reply;
    bool drops;  // the link is dropped (else the bad part is ignored and the link stays)
  };
  const TjzClientID id = RawServer::kGivenID;
  auto header = [id](std::uint32_t request_id, std::int32_t length) {
    return ReplyHeader(0x0777, id, request_id, 0, length);
  };
  const Case cases[] = {
      {"total below 0",
       [&](std::uint32_t r) {
         TjzMessageHeader h = header(r, 0);
         h.TotalDataLen = -1;
         return Message(h, {});
       },
       true},
      {"total beyond the cap",
       [&](std::uint32_t r) {
         TjzMessageHeader h = header(r, 4);
         h.TotalDataLen = 0x7FFFFFFF;
         return Message(h, Hex("01 02 03 04"));
       },
       true},
      {"a further part before any first part",
       [&](std::uint32_t r) {
         TjzMessageHeader h = header(r, 4);
         h.FirstPart = 0;
         return Message(h, Hex("01 02 03 04"));
       },
       true},
      {"a part longer than the total",
       [&](std::uint32_t r) {
         TjzMessageHeader h = header(r, 4);
         h.TotalDataLen = 2;
         return Message(h, Hex("01 02 03 04"));
       },
       true},
      {"a last part with bytes missing",
       [&](std::uint32_t r) {
         TjzMessageHeader h = header(r, 4);
         h.TotalDataLen = 10;
         return Message(h, Hex("01 02 03 04"));
       },
       true},
      {"another client id",
       [&](std::uint32_t r) {
         TjzMessageHeader h = header(r, 0);
         h.ClientID = id + 1;
         return Message(h, {});
       },
       true},
      {"a part size beyond the maximum",
       [&](std::uint32_t r) {
         TjzMessageHeader h = header(r, 0);
         h.PartSize = 0x6001;
         return Message(h, {});
       },
       true},
      {"an unknown request id", [&](std::uint32_t r) { return Message(header(r + 1000, 1), Hex("09")); },
       false},
      {"a request from the server",
       [&](std::uint32_t r) {
         TjzMessageHeader h = header(r, 1);
         h.MsgType = kMsgTypeRequest;
         return Message(h, Hex("09"));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(Loopback(11));
    LostLog lost;
    TransportPtr client = NewClient(Loopback(11), &lost);
    ASSERT_EQ(LogInWithRawServer(*client, server), id);
    Reply reply;
    std::thread caller([&] { reply = Call(*client, id, 0x0777, Hex("01"), kLongTimeout); });
    const Bytes request = server.NextMessage();
    ASSERT_EQ(request.size(), 33u);
    const std::uint32_t request_id = ReadMessageHeader(request.data()).RequestID;
    server.SendScrambled(c.reply(request_id));
    if (c.drops) {
      caller.join();
      EXPECT_EQ(reply.error_code, kErrorConnectionLost);
      EXPECT_FALSE(reply.had_data);
      EXPECT_TRUE(server.LinkEnds());
      EXPECT_TRUE(PumpUntil([&] { return !lost.ids.empty(); }));
    } else {
      // The link stays and the right reply still completes the request.
      server.SendScrambled(Message(header(request_id, 2), Hex("BE EF")));
      caller.join();
      EXPECT_EQ(reply.error_code, 0);
      EXPECT_EQ(reply.data, Hex("BE EF"));
      EXPECT_EQ(client->ConnectionCount(), 1);
    }
    EXPECT_EQ(TjzTransportTesting::PendingCount(*client), 0);
  }
}

TEST_F(TransportLoopbackTest, ALateReplyFindsItsRequestGivenUp) {
  RawServer server(Loopback(12));
  TransportPtr client = NewClient(Loopback(12), nullptr);
  const TjzClientID id = LogInWithRawServer(*client, server);

  // A time-out of 1 ms: the caller gives up after 501 ms, with its own message id and 288.
  Reply reply = Call(*client, id, 0x0777, Hex("01"), 1);
  EXPECT_EQ(reply.error_code, kErrorWaitTimedOut);
  EXPECT_EQ(reply.msg_id, 0x0777);
  EXPECT_EQ(reply.length, -1);
  EXPECT_FALSE(reply.had_data);
  const Bytes request = server.NextMessage();
  ASSERT_FALSE(request.empty());
  EXPECT_EQ(TjzTransportTesting::PendingCount(*client), 1);
  // The reply comes in two parts after that: the transport takes it and frees the request.
  TjzMessageHeader h = ReplyHeader(0x0777, id, ReadMessageHeader(request.data()).RequestID, 0, 3);
  h.PartSize = kMessageHeaderSize + 2;
  h.LastPart = 0;
  server.SendScrambled(Message(h, Hex("01 02")));
  h.PartSize = kMessageHeaderSize + 1;
  h.FirstPart = 0;
  h.LastPart = 1;
  server.SendScrambled(Message(h, Hex("03")));
  EXPECT_TRUE(WaitUntil([&] { return TjzTransportTesting::PendingCount(*client) == 0; }));

  // The link is still good.
  std::thread caller([&] { reply = Call(*client, id, 0x0778, {}); });
  const Bytes next = server.NextMessage();
  ASSERT_FALSE(next.empty());
  server.SendScrambled(Message(ReplyHeader(0x0778, id, ReadMessageHeader(next.data()).RequestID, 7, 0), {}));
  caller.join();
  EXPECT_EQ(reply.error_code, 7);
  EXPECT_EQ(reply.length, 0);
}

// ---------------------------------------------------------------------------------------------
// The listening side against a client written by hand

class RawClient {
 public:
  explicit RawClient(const char* ip) : link_(jztest::ConnectTo(ip, kTCPStreamPort)) {}

  // Sends the log-in and returns the reply's header and data.
  TjzMessageHeader LogIn(const char* user, Bytes& data) {
    TjzLogInRecord record;
    record.UserName = user;
    record.Timeout = 4000;
    Bytes bytes(kLogInRecordSize);
    WriteLogInRecord(record, bytes.data());
    TjzMessageHeader h;
    h.MsgID = kAddClientMsgID;
    h.PartSize = kMessageHeaderSize + kLogInRecordSize;
    h.TotalDataLen = kLogInRecordSize;
    h.ClientID = 0x1234;
    h.RequestID = 0x51;
    h.Timeout = 4000;
    h.FirstPart = 1;
    h.LastPart = 1;
    h.MsgType = kMsgTypeRequest;
    SendAll(link_, Message(h, bytes));
    Bytes head;
    if (!ReceiveExactly(link_, head, kMessageHeaderSize)) {
      ADD_FAILURE() << "no reply to the log-in";
      return TjzMessageHeader{};
    }
    const TjzMessageHeader reply = ReadMessageHeader(head.data());
    if (reply.PartSize < kMessageHeaderSize || reply.PartSize > kSocketMaxMessageSize) {
      ADD_FAILURE() << "a reply part of " << reply.PartSize << " bytes";
      return reply;
    }
    EXPECT_TRUE(ReceiveExactly(link_, data, static_cast<std::size_t>(reply.PartSize - kMessageHeaderSize)));
    return reply;
  }
  void Send(TjzMessageHeader h, const Bytes& data, std::uint32_t code) {
    h.PartSize = kMessageHeaderSize + static_cast<std::int32_t>(data.size());
    h.TotalDataLen = static_cast<std::int32_t>(data.size());
    h.FirstPart = 1;
    h.LastPart = 1;
    SendAll(link_, Scrambled(Message(h, data), code));
  }
  // The next reply, unscrambled.
  Bytes Receive(std::uint32_t code) {
    Bytes head;
    if (!ReceiveExactly(link_, head, 8)) return {};
    Bytes rest;
    if (!ReceiveExactly(link_, rest, static_cast<std::size_t>(Int32At(head, 4) - 8))) return {};
    return Scrambled(Concat({head, rest}), code);
  }
  bool LinkEnds() { return ReceiveUntilEnd(link_); }

 private:
  RawSocket link_;
};

TjzMessageHeader RequestHeader(std::int32_t msg_id, TjzClientID client_id, std::uint32_t request_id) {
  TjzMessageHeader h;
  h.MsgID = msg_id;
  h.ClientID = client_id;
  h.RequestID = request_id;
  h.Timeout = 4000;
  h.MsgType = kMsgTypeRequest;
  return h;
}

TEST_F(TransportLoopbackTest, ListeningSideLogsInByTheRules) {
  TestServer server(Loopback(20), {{"alice", {kSecretHash, true}}, {"", {0, false}}});
  server.Start(20000, 3000, 4);

  // The log-in reply: in clear, the request id echoed, 25 bytes.
  RawClient client(Loopback(20));
  Bytes data;
  const TjzMessageHeader reply = client.LogIn("alice", data);
  EXPECT_EQ(reply.MsgID, kAddClientMsgID);
  EXPECT_EQ(reply.MsgType, kMsgTypeReply);
  EXPECT_EQ(reply.RequestID, 0x51u);
  EXPECT_EQ(reply.ErrorCode, 0);
  EXPECT_EQ(reply.Timeout, 0);
  EXPECT_EQ(reply.TotalDataLen, kLogInReplySize);
  EXPECT_EQ(reply.PartSize, kMessageHeaderSize + kLogInReplySize);
  EXPECT_EQ(reply.FirstPart, 1);
  EXPECT_EQ(reply.LastPart, 1);
  ASSERT_EQ(data.size(), static_cast<std::size_t>(kLogInReplySize));
  const TjzLogInReply login = ReadLogInReply(data.data());
  EXPECT_NE(login.ClientID & kServerClientIDBit, 0u);
  EXPECT_EQ(login.ServerVersion, 21300);
  EXPECT_EQ(login.IdleInterval, 20000);
  EXPECT_EQ(login.KeepAliveInterval, 3000);
  EXPECT_EQ(login.KeepAliveRetries, 4);
  EXPECT_EQ(login.Secure, 1);
  const std::uint32_t code = login.Code ^ kSecretHash;
  EXPECT_NE(code, 0u);

  // Verified under the id it was given, with the code it derived; then requests are served.
  client.Send(RequestHeader(kVerifyClientMsgID, login.ClientID, 0x52), {}, code);
  Bytes answer = client.Receive(code);
  ASSERT_EQ(answer.size(), 32u);
  TjzMessageHeader h = ReadMessageHeader(answer.data());
  EXPECT_EQ(h.MsgID, kVerifyClientMsgID);
  EXPECT_EQ(h.ClientID, login.ClientID);
  EXPECT_EQ(h.RequestID, 0x52u);
  EXPECT_EQ(h.ErrorCode, 0);
  client.Send(RequestHeader(kEchoMsg, login.ClientID, 0x53), Hex("11 22"), code);
  answer = client.Receive(code);
  ASSERT_EQ(answer.size(), 34u);
  h = ReadMessageHeader(answer.data());
  EXPECT_EQ(h.MsgID, kEchoMsg);
  EXPECT_EQ(h.RequestID, 0x53u);
  EXPECT_EQ(h.MsgType, kMsgTypeReply);
  EXPECT_EQ(Bytes(answer.begin() + 32, answer.end()), Hex("11 22"));

  // A log-in that is refused carries the code and no data.
  RawClient stranger(Loopback(20));
  const TjzMessageHeader refused = stranger.LogIn("mallory", data);
  EXPECT_EQ(refused.ErrorCode, kErrorUnknownUser);
  EXPECT_EQ(refused.TotalDataLen, 0);
}

TEST_F(TransportLoopbackTest, ListeningSideHangsUpALinkThatBreaksTheRules) {
  TestServer server(Loopback(21), {{"", {0, false}}});
  server.Start();
  struct Case {
    const char* name;
    // Runs on a link; `login` logs it in first (to the stage the case needs).
    std::function<void(RawClient& client)> act;
  };
  auto logged_in = [](RawClient& client, bool verify, TjzClientID& id, std::uint32_t& code) {
    Bytes data;
    client.LogIn("", data);
    const TjzLogInReply reply = ReadLogInReply(data.data());
    id = reply.ClientID;
    code = reply.Code;
    if (verify) {
      client.Send(RequestHeader(kVerifyClientMsgID, id, 2), {}, code);
      EXPECT_EQ(client.Receive(code).size(), 32u);
    }
  };
  const Case cases[] = {
      {"a request before the log-in",
       [](RawClient& client) { client.Send(RequestHeader(kEchoMsg, 0x1234, 1), Hex("01"), 0x99); }},
      {"the verification under an id it was not given",
       [&](RawClient& client) {
         TjzClientID id;
         std::uint32_t code;
         logged_in(client, false, id, code);
         client.Send(RequestHeader(kVerifyClientMsgID, id ^ 1, 2), {}, code);
       }},
      {"the verification with another code",
       [&](RawClient& client) {
         TjzClientID id;
         std::uint32_t code;
         logged_in(client, false, id, code);
         client.Send(RequestHeader(kVerifyClientMsgID, id, 2), {}, code + 1);
       }},
      {"a request before the verification",
       [&](RawClient& client) {
         TjzClientID id;
         std::uint32_t code;
         logged_in(client, false, id, code);
         client.Send(RequestHeader(kEchoMsg, id, 2), Hex("01"), code);
       }},
      {"a request under another id",
       [&](RawClient& client) {
         TjzClientID id;
         std::uint32_t code;
         logged_in(client, true, id, code);
         client.Send(RequestHeader(kEchoMsg, id + 1, 3), Hex("01"), code);
       }},
      {"a reply sent to the server",
       [&](RawClient& client) {
         TjzClientID id;
         std::uint32_t code;
         logged_in(client, true, id, code);
         TjzMessageHeader h = RequestHeader(kEchoMsg, id, 3);
         h.MsgType = kMsgTypeReply;
         client.Send(h, Hex("01"), code);
       }},
      {"a second log-in",
       [&](RawClient& client) {
         TjzClientID id;
         std::uint32_t code;
         logged_in(client, true, id, code);
         Bytes data(kLogInRecordSize);
         WriteLogInRecord(TjzLogInRecord{}, data.data());
         client.Send(RequestHeader(kAddClientMsgID, id, 3), data, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(Loopback(21));
    c.act(client);
    EXPECT_TRUE(client.LinkEnds());
  }
  EXPECT_TRUE(WaitUntil([&] { return server.transport().ConnectionCount() == 0; }));
  // Every client that was admitted at log-in was told gone again.
  EXPECT_TRUE(WaitUntil([&] { return server.removed.load() == server.added.load(); }));
  // Whatever comes in place of a right verification is a failed one (a wrong password reads so).
  EXPECT_EQ(server.verified.load(), 3);
  EXPECT_EQ(server.failed_verifications.load(), 3);
}

// ---------------------------------------------------------------------------------------------
// Server discovery, and the settings

TEST_F(TransportLoopbackTest, ServerNamesFromAnInactiveTransport) {
  TestServer server(Loopback(30), {});
  server.transport().SetRespondToBroadcasts(true);
  server.Start();
  SetBroadcastRedirectForTest({Ip(Loopback(30))});
  SetLocalAddressForTest(Ip(Loopback(31)));
  TransportPtr client(new TjzLegacyTransport(nullptr));
  client->SetProtocol(ptTCPIP);
  ASSERT_EQ(client->State(), StateInactive);
  ASSERT_TRUE(client->ServerNameRequired());

  TStringList list;
  client->GetServerNames(&list, 500);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Strings(0), std::string("Test@") + Loopback(30));
  // Started for the query only, and the setting it lifted is back.
  EXPECT_EQ(client->State(), StateInactive);
  EXPECT_TRUE(client->ServerNameRequired());
  client->GetServerNames(nullptr, 500);
  EXPECT_EQ(client->State(), StateInactive);
}

TEST_F(TransportLoopbackTest, SettingsAndChecks) {
  TransportPtr transport(new TjzLegacyTransport(nullptr));
  EXPECT_EQ(transport->GetProtocol(), ptRegistry);

  // The same-machine protocol needs no server name; another protocol afterwards keeps "Local".
  transport->SetProtocol(ptSingleUser);
  EXPECT_EQ(transport->GetServerName(), "Local");
  EXPECT_FALSE(transport->ServerNameRequired());
  EXPECT_EQ(transport->State(), StateInactive);
  EXPECT_EQ(transport->GetProtocolName(), "Single User (JZ)");
  // IPX/SPX does not exist here: the transport is unsupported, until another protocol is set.
  transport->SetProtocol(ptIPXSPX);
  EXPECT_EQ(transport->State(), StateUnsupported);
  EXPECT_FALSE(transport->Supported());
  transport->SetProtocol(ptTCPIP);
  EXPECT_EQ(transport->State(), StateInactive);
  EXPECT_EQ(transport->GetServerName(), "Local");
  EXPECT_FALSE(transport->ServerNameRequired());
  EXPECT_EQ(transport->GetProtocolName(), "TCP/IP (JZ)");

  // Requests need a started transport.
  auto code_of = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const EjzServerComponentError& e) {
      return e.ErrorCode();
    }
    return 0;
  };
  EXPECT_EQ(code_of([&] { transport->Request(1, 1000, 100, nullptr, 0, nullptr, 0); }), 1286);
  EXPECT_EQ(code_of([&] { transport->Post(1, 1000, nullptr, 0, 100, kReplyModePost); }), 1286);
  TjzClientID id = 0;
  EXPECT_EQ(code_of([&] { transport->EstablishConnection("", 0, 100, id); }), 1286);
  transport->SetServerNameRequired(true);
  transport->SetServerName("");
  EXPECT_EQ(code_of([&] { transport->EstablishConnection("", 0, 100, id); }), 1289);
  transport->SetMode(jztmListen);
  EXPECT_EQ(code_of([&] { transport->EstablishConnection("", 0, 100, id); }), 1288);
  transport->SetMode(jztmSend);

  // While active: the same server name changes nothing; another one, the mode or the protocol
  // raise 1285.
  transport->SetServerName(std::string("Test@") + Loopback(40));
  EXPECT_EQ(transport->ServerNamePart(), "Test");
  EXPECT_EQ(transport->AddressPart(), Loopback(40));
  transport->Startup();
  ASSERT_EQ(transport->State(), StateStarted);
  EXPECT_EQ(code_of([&] { transport->SetServerName(std::string("Test@") + Loopback(40)); }), 0);
  EXPECT_EQ(code_of([&] { transport->SetServerName(std::string("Other@") + Loopback(41)); }), 1285);
  EXPECT_EQ(code_of([&] { transport->SetMode(jztmListen); }), 1285);
  EXPECT_EQ(code_of([&] { transport->SetProtocol(ptIPXSPX); }), 1285);
  EXPECT_EQ(transport->GetServerName(), std::string("Test@") + Loopback(40));
  EXPECT_FALSE(transport->IsConnected());

  // Nobody listens there: the connect step gives the protocol's code.
  EXPECT_EQ(transport->EstablishConnection("", 0, 300, id), kErrorCannotConnect);

  // Turning Enabled off while active takes the transport back to Inactive.
  transport->SetEnabled(true);
  transport->SetEnabled(false);
  EXPECT_EQ(transport->State(), StateInactive);
}

}  // namespace
