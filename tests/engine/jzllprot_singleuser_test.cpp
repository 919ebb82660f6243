// The same-machine protocol: against scripted servers on the bus in this process (other
// processes as far as the bus can tell), and against a listening protocol in a process of its own.

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "classlib/strings.h"
#include "classlib/sysutils.h"
#include "engine/jzcodetab.h"
#include "engine/jzllcomm.h"
#include "engine/jzllexcp.h"
#include "engine/jzlllgcy.h"
#include "engine/jzlllog.h"
#include "engine/jzllprot.h"
#include "engine/jzllprot_testing.h"
#include "platform/bytes.h"
#include "platform/crossproc.h"
#include "platform/crossproc_testing.h"
#include "platform/errors.h"
#include "platform/kernel_testing.h"
#include "platform/messages.h"
#include "platform/oscalls.h"
#include "tests/support/multithread_scope.h"
#include "platform/threads.h"
#include "platform/tick.h"
#include "tests/engine/lines_log.h"
#include "tests/engine/sup_messages.h"
#include "tests/support/bytes.h"
#include "tests/support/child_process.h"
#include "tests/support/env.h"
#include "tests/support/scramble.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "platform/oscalls_testing.h"

namespace {

using lines_log::LinesLog;

using jztest::Bytes;
using jztest::ScopedEnv;
using jztest::Scrambled;
using jztest::TempDir;
using jztest::WaitUntil;
using jztest::Word;
using namespace sup_messages;

constexpr std::int32_t kCode = 0x2468ACE;
constexpr std::uint32_t kFakeA = 0x7E000001;
constexpr std::uint32_t kFakeB = 0x7E000002;
constexpr std::uint32_t kFakeC = 0x7E000003;

// ---------------------------------------------------------------------------------------------
// Helpers

std::uint64_t Key(HWND window) {
  return reinterpret_cast<std::uintptr_t>(window);
}

HWND WindowOf(std::uint32_t endpoint, std::uint32_t serial) {
  return reinterpret_cast<HWND>((static_cast<std::uintptr_t>(endpoint) << 32) | serial);
}

// A server on the bus as the protocol would see one in another process, scripted: it answers
// broadcasts with 5113, connect requests and WM_COPYDATA with the answers it is given, records
// what reaches it, and can send records of its own, by the lane of the client's endpoint that
// their wParam picks, as a bus sends its copies. Its window is serial 1 of its endpoint.
class FakeServer {
 public:
  struct Copy {
    std::uint64_t tag;
    std::uint64_t client;
    Bytes data;
    bool refusal_only = false;  // its sender does not wait for a delivery's answer
  };

  FakeServer(const std::string& directory, std::uint32_t id, UINT find_partner, UINT connect_request)
      : find_partner_(find_partner), connect_request_(connect_request) {
    EXPECT_TRUE(endpoint_.Open(directory, id)) << GetLastError();
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeServer() { Close(); }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  HWND Window() const { return WindowOf(endpoint_.Id(), 1); }

  // What it answers; set before the client asks.
  std::atomic<bool> answer_broadcasts{true};
  std::atomic<std::int64_t> connect_answer{0x4631};
  std::atomic<std::uint32_t> copy_status{0};
  std::atomic<std::int64_t> copy_result{0};
  // False: copies get no answer at all (a sender that waits for one waits in vain).
  std::atomic<bool> answer_copies{true};
  // A slow server: the connect request is answered only after this long.
  std::atomic<DWORD> connect_delay_ms{0};
  // When not 0: a log-in request (message 15) is answered with this error and no data.
  std::atomic<std::int32_t> log_in_error{0};
  // Run before it answers a broadcast.
  std::function<void()> before_answering;
  std::atomic<bool> answered{false};

  // Its process ends: the endpoint closes and its file goes.
  void Close() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    endpoint_.Close();
  }

  void SendCopyData(HWND to, std::uint64_t tag, WPARAM client, const Bytes& data) {
    BusDatagram send;
    send.kind = BusKind::Send;
    send.sender = endpoint_.Id();
    send.sequence = next_sequence_++;
    send.target = Key(to);
    send.message = WM_COPYDATA;
    send.wait_ms = 10000;
    send.wparam = client;
    send.lparam = tag;
    send.data = data;
    Send(EncodeBusDatagram(send), SameMachineBusEndpointPath() + "." + std::to_string(LaneOfKey(client)));
  }
  void Post(HWND to, UINT message, WPARAM wparam, LPARAM lparam) {
    BusDatagram post;
    post.kind = BusKind::Post;
    post.sender = endpoint_.Id();
    post.target = Key(to);
    post.message = message;
    post.wparam = wparam;
    post.lparam = static_cast<std::uint64_t>(lparam);
    Send(EncodeBusDatagram(post));
  }

  int Broadcasts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return broadcasts_;
  }
  std::vector<std::uint64_t> ConnectRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connects_;
  }
  std::vector<Copy> Copies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return copies_;
  }
  std::vector<UINT> Posts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return posts_;
  }
  int Results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }

 private:
  void Send(const Bytes& bytes, const std::string& to = SameMachineBusEndpointPath()) {
    std::lock_guard<std::mutex> lock(send_mutex_);
    EXPECT_EQ(endpoint_.SendTo(to, bytes.data(), bytes.size(), 10000), 0);
  }
  void Answer(const BusDatagram& send, std::uint32_t status, std::int64_t result) {
    BusDatagram answer;
    answer.kind = BusKind::Result;
    answer.sender = endpoint_.Id();
    answer.sequence = send.sequence;
    answer.target = send.target;
    answer.status = status;
    answer.result = result;
    Send(EncodeBusDatagram(answer));
  }
  void Run() {
    Bytes buffer(kMaxBusDatagram);
    while (!stop_) {
      pollfd entry{endpoint_.Descriptor(), POLLIN, 0};
      if (poll(&entry, 1, 10) != 1) continue;
      OsLocalPeer from;
      const std::int64_t got = endpoint_.Receive(buffer.data(), buffer.size(), &from);
      BusDatagram d;
      if (got < 0 || !DecodeBusDatagram(buffer.data(), static_cast<std::size_t>(got), &d)) continue;
      if (d.kind == BusKind::Post && d.target == kBusBroadcastTarget && d.message == find_partner_) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ++broadcasts_;
        }
        if (!answer_broadcasts) continue;
        if (before_answering) before_answering();
        Post(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(d.wparam)), kPartnerAnswerMessage,
             Key(Window()), kSingleUserAck);
        answered = true;
      } else if (d.kind == BusKind::Post) {
        std::lock_guard<std::mutex> lock(mutex_);
        posts_.push_back(d.message);
      } else if (d.kind == BusKind::Send && d.message == connect_request_) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          connects_.push_back(d.wparam);
        }
        caller_ = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(d.lparam));
        if (connect_delay_ms > 0) Sleep(connect_delay_ms);
        Answer(d, 0, connect_answer);
      } else if (d.kind == BusKind::Send && d.message == WM_COPYDATA) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          copies_.push_back(Copy{d.lparam, d.wparam, d.data, d.refusal_only});
        }
        if (answer_copies) Answer(d, copy_status, copy_result);
        if (log_in_error != 0 && d.lparam == kSingleUserData && d.data.size() >= 32 &&
            jzbytes::GetI32(d.data.data()) == kAddClientMsgID) {
          // The refusal: a reply header (in clear, like every message 15) echoing the request id.
          Bytes reply(32, 0);
          jzbytes::PutI32(reply.data(), kAddClientMsgID);
          jzbytes::PutI32(reply.data() + 4, 32);
          jzbytes::PutU32(reply.data() + 12, static_cast<std::uint32_t>(d.wparam));
          std::memcpy(reply.data() + 16, d.data.data() + 16, 4);
          jzbytes::PutI32(reply.data() + 20, log_in_error);
          reply[28] = 1;
          reply[29] = 1;
          reply[31] = 2;
          SendCopyData(caller_, kSingleUserData, d.wparam, reply);
        }
      } else if (d.kind == BusKind::Send) {
        Answer(d, 0, 0);
      } else {
        std::lock_guard<std::mutex> lock(mutex_);
        ++results_;
      }
    }
  }

  BusEndpoint endpoint_;
  const UINT find_partner_;
  const UINT connect_request_;
  std::atomic<bool> stop_{false};
  HWND caller_ = nullptr;  // the window of the last connect request (its thread only)
  std::thread thread_;
  std::atomic<std::uint64_t> next_sequence_{1};
  std::mutex send_mutex_;
  std::mutex mutex_;  // guards the records below
  int broadcasts_ = 0;
  std::vector<std::uint64_t> connects_;
  std::vector<Copy> copies_;
  std::vector<UINT> posts_;
  int results_ = 0;
};

// A calling protocol owned by the test's thread, in a rendezvous directory of its own.
class SingleUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = new LinesLog();
    protocol_ = new TjzSingleUserProtocol("", false);
    protocol_->SetEventLog(log_);
    protocol_->SetEventLogEnabled(true);
    protocol_->OnConnectionLost = [this](TjzBaseCommsProtocol*, TjzClientID id) { lost_.push_back(id); };
    protocol_->OnHangUp = [this](TjzBaseCommsProtocol*, TjzClientID id) { hung_up_.push_back(id); };
    protocol_->OnReceiveMsg = [this](TjzBaseCommsProtocol*, TjzClientID id, void* message, int length) {
      const auto* bytes = static_cast<const std::uint8_t*>(message);
      received_.emplace_back(bytes, bytes + length);
      received_ids_.push_back(id);
      return true;
    };
    protocol_->Startup();
    ASSERT_TRUE(SameMachineBusRunning());
  }
  void TearDown() override {
    servers_.clear();  // their threads first: they answer through the bus the protocol runs
    protocol_->Free();
    log_->Free();
  }

  // Pumps the protocol's messages until the condition holds; false after 20 s.
  bool PumpUntil(const std::function<bool()>& done) {
    return WaitUntil([&] {
      protocol_->PumpMessages();
      return done();
    });
  }
  FakeServer* NewServer(std::uint32_t id) {
    servers_.push_back(std::make_unique<FakeServer>(
        dir_.path(), id, TjzSingleUserProtocolTesting::FindPartnerMsg(*protocol_),
        TjzSingleUserProtocolTesting::ConnectRequestMsg(*protocol_)));
    return servers_.back().get();
  }
  // Links to the server that answers first and gives the link kCode.
  TjzClientID Connect() {
    TjzClientID id = 0;
    EXPECT_EQ(protocol_->Call("", id, 5000), 0);
    protocol_->SetConnectionCode(id, kCode);
    return id;
  }
  std::string Line(const std::string& text) { return "Single User (JZ): " + text; }

  TempDir dir_;
  ScopedEnv env_{"JZ_SU_DIR", dir_.path().c_str()};
  std::vector<std::unique_ptr<FakeServer>> servers_;  // closed before the protocol goes
  LinesLog* log_ = nullptr;
  TjzSingleUserProtocol* protocol_ = nullptr;
  std::vector<TjzClientID> lost_;
  std::vector<TjzClientID> hung_up_;
  std::vector<Bytes> received_;
  std::vector<TjzClientID> received_ids_;
};

// ---------------------------------------------------------------------------------------------
// The protocol's own facts

TEST_F(SingleUserTest, NameSizeMessagesAndDiscovery) {
  EXPECT_EQ(protocol_->GetProtocolName(), "Single User (JZ)");
  EXPECT_EQ(TjzSingleUserProtocol::ProtocolClass().supported(), true);
  EXPECT_EQ(protocol_->MaxMessageSize(), 0x10000);
  EXPECT_EQ(TjzSingleUserProtocolTesting::ConnectRequestMsg(*protocol_),
            RegisterWindowMessage("Jazmer2SingleUser"));
  EXPECT_EQ(TjzSingleUserProtocolTesting::FindPartnerMsg(*protocol_),
            RegisterWindowMessage("Jazmer2SingleUserPostMessage"));
  EXPECT_NE(TjzSingleUserProtocolTesting::ConnectRequestMsg(*protocol_),
            TjzSingleUserProtocolTesting::FindPartnerMsg(*protocol_));
  EXPECT_GE(TjzSingleUserProtocolTesting::ConnectRequestMsg(*protocol_), 0xC000u);

  TStringList names;
  names.Add("left over");
  protocol_->GetServerNames(&names, 5000);
  ASSERT_EQ(names.Count(), 1);
  EXPECT_EQ(names.Strings(0), "Local server");
  protocol_->GetServerNames(nullptr, 0);  // no list: nothing

  protocol_->StartReceiveDatagrams();
  EXPECT_TRUE(TjzSingleUserProtocolTesting::ReceivingDatagrams(*protocol_));
  protocol_->StopReceiveDatagrams();
  EXPECT_FALSE(TjzSingleUserProtocolTesting::ReceivingDatagrams(*protocol_));

  TjzSingleUserProtocol* listener = new TjzSingleUserProtocol("", true);
  TjzClientID id = 0;
  try {
    listener->Call("", id, 100);
    ADD_FAILURE() << "a listening protocol called";
  } catch (const EjzCommsException& e) {
    EXPECT_EQ(e.ErrorCode(), 369);
  }
  listener->Free();
}

// ---------------------------------------------------------------------------------------------
// Finding the server

TEST_F(SingleUserTest, CallWithNoServerGives11278AfterItsTimeOutBroadcastingOncePerSecond) {
  FakeServer* recorder = NewServer(kFakeA);
  recorder->answer_broadcasts = false;
  DriveClock(50000);
  std::atomic<bool> calling{true};
  const DWORD caller = GetCurrentThreadId();
  std::thread clock([&] {
    // 100 ms at a time, each once the caller sleeps in a wait begun after the last move: however
    // slowly it runs, it sees every step (only a message that ends its wait between the count and
    // the move can make it miss one, and four broadcasts leave it room for that).
    while (calling) {
      const std::uint64_t waits = jzkernel::WaitsOfThread(caller);
      AdvanceClock(100);
      WaitUntil([&] {
        return !calling || (jzkernel::WaitsOfThread(caller) > waits && jzkernel::SleepsInWait(caller));
      });
    }
  });
  TjzClientID id = 0;
  const std::int32_t result = protocol_->Call("ignored@address", id, 3500);
  calling = false;
  clock.join();
  ReleaseClock();
  EXPECT_EQ(result, 11278);
  EXPECT_EQ(protocol_->ConnectionCount(), 0);
  // Datagrams from here arrive in order: once the marker is in, every broadcast is.
  ASSERT_TRUE(PostMessage(recorder->Window(), 0xC3FF, 0, 0));
  ASSERT_TRUE(WaitUntil([&] { return !recorder->Posts().empty(); }));
  EXPECT_GE(recorder->Broadcasts(), 3);  // at 0 ms and again after each second without answer
  EXPECT_LE(recorder->Broadcasts(), 4);
  EXPECT_TRUE(recorder->ConnectRequests().empty());
}

TEST_F(SingleUserTest, CallWithTimeOutZeroGives11278AtOnce) {
  FakeServer* server = NewServer(kFakeA);
  // The tick count stands still: a call that waited for it would never return.
  DriveClock(70000);
  TjzClientID id = 0;
  EXPECT_EQ(protocol_->Call("", id, 0), 11278);
  EXPECT_EQ(protocol_->Call("", id, -5), 11278);
  ReleaseClock();
  EXPECT_EQ(protocol_->ConnectionCount(), 0);
  EXPECT_TRUE(server->ConnectRequests().empty());
}

TEST_F(SingleUserTest, TheConnectStepWaitsForASlowServerAsLongAsItsTimeOut) {
  // The server answers the connect request after 2.5 s (more than a second and its grace), then
  // refuses the log-in. The transport's connect step asks once and waits up to its 5 s.
  FakeServer* server = NewServer(kFakeA);
  server->connect_delay_ms = 2500;
  server->log_in_error = 10036;
  auto* client = new TjzLegacyTransport(nullptr);
  client->SetProtocol(ptSingleUser);
  client->Startup();
  TjzClientID id = 0;
  EXPECT_EQ(client->EstablishConnection("", 0, 5000, id), 10036);
  EXPECT_EQ(server->ConnectRequests().size(), 1u);
  client->Free();
}

TEST_F(SingleUserTest, TheFirstServerToAnswerGetsTheLinkAndASecondAnswerIsIgnored) {
  FakeServer* first = NewServer(kFakeA);
  FakeServer* second = NewServer(kFakeB);
  // The second answers only once the first has: its 5113 is queued behind the first's.
  second->before_answering = [first] { WaitUntil([first] { return first->answered.load(); }); };
  const TjzClientID id = Connect();
  ASSERT_NE(id, 0u);
  EXPECT_EQ(TjzSingleUserProtocolTesting::PartnerFound(*protocol_), first->Window());
  EXPECT_EQ(first->ConnectRequests(), std::vector<std::uint64_t>{id});
  // The second answer is dispatched now, and changes nothing.
  ASSERT_TRUE(WaitUntil([second] { return second->answered.load(); }));
  for (int i = 0; i < 20; ++i) protocol_->PumpMessages();
  EXPECT_EQ(TjzSingleUserProtocolTesting::PartnerFound(*protocol_), first->Window());
  const Bytes message = MakeMessage(kEcho, 0, 0, 40);
  EXPECT_EQ(protocol_->SendMsg(id, message.data(), 40, true), 0);
  ASSERT_EQ(first->Copies().size(), 1u);
  EXPECT_TRUE(second->ConnectRequests().empty());
  EXPECT_TRUE(second->Copies().empty());
}

TEST_F(SingleUserTest, AServerThatRefusesGives11278AndTheLogLine) {
  FakeServer* server = NewServer(kFakeA);
  server->connect_answer = 0;
  TjzClientID id = 0;
  EXPECT_EQ(protocol_->Call("", id, 5000), 11278);
  EXPECT_EQ(protocol_->ConnectionCount(), 0);
  const std::vector<std::uint64_t> asked = server->ConnectRequests();
  ASSERT_EQ(asked.size(), 2u);  // asked once more before giving up
  EXPECT_EQ(asked[0], asked[1]);
  bool logged = false;
  for (const std::string& line : log_->Lines())
    logged = logged || (line.rfind(Line("Error "), 0) == 0 &&
                        line.find(" when finding SUP partner: ") != std::string::npos);
  EXPECT_TRUE(logged);
  // The window asked is told to let the id go, in case it took the link after all.
  ASSERT_TRUE(WaitUntil([server] { return !server->Copies().empty(); }));
  EXPECT_EQ(server->Copies()[0].tag, kSingleUserHangUp);
  EXPECT_EQ(server->Copies()[0].client, asked[0]);
}

// ---------------------------------------------------------------------------------------------
// What goes out

TEST_F(SingleUserTest, EachMessageIsOneRecordScrambledByTheWireRules) {
  FakeServer* server = NewServer(kFakeA);
  const TjzClientID id = Connect();
  const Bytes token = {10, 0, 0, 0};
  Bytes login = MakeMessage(kAddClientMsgID, 1, 0, 72);
  Bytes eight = MakeMessage(0x123, 0, 0, 8);
  Bytes nine = MakeMessage(0x124, 0, 0, 9);
  Bytes ordinary = MakeMessage(0x125, 7, 0, 300);
  Bytes largest = MakeMessage(0x126, 9, 0, 0x10000);
  const struct {
    const char* name;
    Bytes message;
    bool scrambled;
  } cases[] = {
      {"a token, in clear", token, false},      {"the log-in message, in clear", login, false},
      {"8 bytes, in clear", eight, false},      {"9 bytes, scrambled", nine, true},
      {"a message, scrambled", ordinary, true}, {"the largest message, scrambled", largest, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server->Copies().size();
    Bytes sent = c.message;
    EXPECT_EQ(protocol_->SendMsg(id, sent.data(), static_cast<int>(sent.size()), true), 0);
    EXPECT_EQ(sent, c.message);  // the caller's bytes are left alone
    const std::vector<FakeServer::Copy> copies = server->Copies();
    ASSERT_EQ(copies.size(), before + 1);  // one record per message
    EXPECT_EQ(copies.back().tag, kSingleUserData);
    EXPECT_EQ(copies.back().client, id);
    EXPECT_EQ(copies.back().data, c.scrambled ? Scrambled(c.message, kCode) : c.message);
    if (c.scrambled) {
      EXPECT_TRUE(std::equal(c.message.begin(), c.message.begin() + 8, copies.back().data.begin()));
      EXPECT_NE(copies.back().data, c.message);
    }
  }
  const std::size_t before = server->Copies().size();
  EXPECT_EQ(protocol_->SendMsg(id, token.data(), 0, true), 0);  // nothing to send
  Bytes too_large(0x10001, 0);
  EXPECT_EQ(protocol_->SendMsg(id, too_large.data(), 0x10001, true), 293);
  EXPECT_EQ(protocol_->SendMsg(id ^ 1, token.data(), 4, true), 292);  // no such link
  EXPECT_EQ(server->Copies().size(), before);
}

TEST_F(SingleUserTest, HangingUpSendsOneNoticeAndAnnouncesAHangUp) {
  FakeServer* server = NewServer(kFakeA);
  const TjzClientID id = Connect();
  protocol_->HangUpByClientID(id);
  EXPECT_EQ(hung_up_, std::vector<TjzClientID>{id});
  EXPECT_TRUE(lost_.empty());
  EXPECT_EQ(protocol_->ConnectionCount(), 0);
  const std::vector<FakeServer::Copy> copies = server->Copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].tag, kSingleUserHangUp);
  EXPECT_EQ(copies[0].client, id);
  EXPECT_TRUE(copies[0].data.empty());
  const Bytes message = MakeMessage(kEcho, 0, 0, 40);
  EXPECT_EQ(protocol_->SendMsg(id, message.data(), 40, true), 292);
}

TEST_F(SingleUserTest, LinksFreedWithTheProtocolTellTheirPartners) {
  FakeServer* server = NewServer(kFakeA);
  const TjzClientID id = Connect();
  protocol_->Free();
  protocol_ = new TjzSingleUserProtocol("", false);  // for the tear-down
  protocol_->Startup();
  const std::vector<FakeServer::Copy> copies = server->Copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].tag, kSingleUserHangUp);
  EXPECT_EQ(copies[0].client, id);
  EXPECT_TRUE(hung_up_.empty());  // the protocol's end announces nothing
  EXPECT_TRUE(lost_.empty());
}

TEST_F(SingleUserTest, APartnerThatIsGoneGives292AtOnceAndTheLossOnce) {
  const struct {
    const char* name;
    std::function<void(FakeServer&)> go;
  } cases[] = {
      {"its window is destroyed", [](FakeServer& s) { s.copy_status = ERROR_INVALID_WINDOW_HANDLE; }},
      {"its process ends", [](FakeServer& s) { s.Close(); }},
  };
  std::uint32_t endpoint = kFakeA;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lost_.clear();
    FakeServer* server = NewServer(endpoint++);
    const TjzClientID id = Connect();
    c.go(*server);
    const Bytes message = MakeMessage(kEcho, 0, 0, 40);
    EXPECT_EQ(protocol_->SendMsg(id, message.data(), 40, true), 292);
    EXPECT_EQ(lost_, std::vector<TjzClientID>{id});
    EXPECT_EQ(protocol_->ConnectionCount(), 0);
    EXPECT_EQ(protocol_->SendMsg(id, message.data(), 40, true), 292);
    EXPECT_EQ(lost_.size(), 1u);
    EXPECT_TRUE(hung_up_.empty());
    server->Close();  // out of the next case's way
  }
}

TEST_F(SingleUserTest, TwoFailedDeliveriesGive293AndTheLogLine) {
  const struct {
    const char* name;
    std::uint32_t status;
    std::int64_t result;
    DWORD error;
  } cases[] = {
      {"not delivered in time", ERROR_TIMEOUT, 0, ERROR_TIMEOUT},
      {"answered otherwise than a partner", 0, 1, ERROR_INVALID_DATA},
  };
  std::uint32_t endpoint = kFakeA;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer* server = NewServer(endpoint++);
    const TjzClientID id = Connect();
    server->copy_status = c.status;
    server->copy_result = c.result;
    const Bytes message = MakeMessage(kEcho, 0, 0, 40);
    EXPECT_EQ(protocol_->SendMsg(id, message.data(), 40, true), 293);
    EXPECT_EQ(server->Copies().size(), 2u);      // once more after a pause
    EXPECT_EQ(protocol_->ConnectionCount(), 1);  // not a loss: the partner is there
    EXPECT_TRUE(lost_.empty());
    EXPECT_TRUE(log_->Has(Line(
        Format("Error %d sending message via SUP connection: %s", {c.error, SysErrorMessage(c.error)}))));
    protocol_->HangUpByClientID(id);
    server->Close();  // out of the next case's way
  }
}

TEST_F(SingleUserTest, ACallersMessageLeavesFromItsOwnThreadAndAPartnerGoneIsLeftToTheOwner) {
  const jztest::MultiThreadScope threads(true);
  FakeServer* server = NewServer(kFakeA);
  const TjzClientID id = Connect();
  const Bytes message = MakeMessage(0x125, 7, 0, 300);
  const Bytes second = MakeMessage(0x126, 7, 0, 40);
  // Each part a message of the link, its header and data read where they lie.
  const std::vector<TjzMessageView> parts = {TjzMessageView{message.data(), 32, message.data() + 32, 268},
                                             TjzMessageView{second.data(), 40, nullptr, 0}};
  auto send_from_caller = [&](std::int32_t* code) {
    bool sent = false;
    std::thread caller([&] { sent = protocol_->SendPartsFromCaller(id, parts, code); });
    caller.join();
    return sent;
  };
  std::int32_t code = -1;
  EXPECT_TRUE(send_from_caller(&code));
  EXPECT_EQ(code, 0);
  std::vector<FakeServer::Copy> copies = server->Copies();
  ASSERT_EQ(copies.size(), 2u);  // one record a part, in order
  EXPECT_EQ(copies[0].client, id);
  EXPECT_EQ(copies[0].data, Scrambled(message, kCode));
  EXPECT_EQ(copies[1].data, Scrambled(second, kCode));

  // The partner's window gone before the first part: nothing sent, the link left to the owner,
  // whose own send ends it as lost.
  server->copy_status = ERROR_INVALID_WINDOW_HANDLE;
  code = -1;
  EXPECT_FALSE(send_from_caller(&code));
  EXPECT_EQ(code, -1);
  EXPECT_EQ(protocol_->ConnectionCount(), 1);
  EXPECT_TRUE(lost_.empty());
  EXPECT_EQ(protocol_->SendMsg(id, message.data(), 300, true), 292);
  EXPECT_EQ(lost_, std::vector<TjzClientID>{id});
  // No link: nothing to send.
  EXPECT_FALSE(send_from_caller(&code));
}

// A client whose callers take their replies sends their requests without waiting for the partner's
// bus to answer them: the record asks for a refusal only, and leaves even when no answer ever
// comes. A refusal that comes later ends the request it belongs to (its link and id read from the
// record, the link kept), or, when the partner's window is gone, the link as a loss.
TEST_F(SingleUserTest, ACallersRequestLeavesWithoutWaitingAndARefusalEndsItOrItsLink) {
  const jztest::MultiThreadScope threads(true);
  struct Refused {
    TjzClientID link;
    std::uint32_t request_id;
    DWORD error;
    bool operator==(const Refused&) const = default;
  };
  std::mutex mutex;
  std::vector<Refused> refused;
  std::vector<TjzClientID> lost;
  auto* caller_side = new TjzSingleUserProtocol("", false);
  caller_side->SetEventLog(log_);
  caller_side->SetEventLogEnabled(true);
  caller_side->OnConnectionLost = [&](TjzBaseCommsProtocol*, TjzClientID id) { lost.push_back(id); };
  caller_side->SetCallerTakers([](TjzClientID, const std::uint8_t*, int) { return false; },
                               [](TjzClientID, const TjzCallerMessage&) {});
  caller_side->SetRequestRefused([&](TjzClientID link, std::uint32_t request_id, DWORD error) {
    const std::lock_guard<std::mutex> hold(mutex);
    refused.push_back(Refused{link, request_id, error});
  });
  caller_side->Startup();
  FakeServer* server = NewServer(kFakeA);
  TjzClientID id = 0;
  ASSERT_EQ(caller_side->Call("", id, 5000), 0);
  caller_side->SetConnectionCode(id, kCode);
  auto send_from_caller = [&](std::uint32_t request_id, std::int32_t* code) {
    Bytes message = MakeMessage(0x125, request_id, 0, 60);
    jzbytes::PutU32(message.data() + 12, id);
    jzbytes::PutU32(message.data() + 16, request_id);
    const std::vector<TjzMessageView> parts = {TjzMessageView{message.data(), 60, nullptr, 0}};
    bool sent = false;
    std::thread caller([&] { sent = caller_side->SendPartsFromCaller(id, parts, code); });
    caller.join();
    return sent;
  };
  auto refused_so_far = [&] {
    const std::lock_guard<std::mutex> hold(mutex);
    return refused;
  };

  // Never answered, and still sent at once: a send that waited would fail after its time-out.
  server->answer_copies = false;
  std::int32_t code = -1;
  EXPECT_TRUE(send_from_caller(21, &code));
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(WaitUntil([&] { return server->Copies().size() == 1; }));
  EXPECT_TRUE(server->Copies()[0].refusal_only);

  // Refused for the owner's quota: that request ends, the link stays.
  server->answer_copies = true;
  server->copy_status = ERROR_NOT_ENOUGH_QUOTA;
  code = -1;
  EXPECT_TRUE(send_from_caller(22, &code));
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(WaitUntil([&] { return !refused_so_far().empty(); }));
  EXPECT_EQ(refused_so_far(), (std::vector<Refused>{{id, 22, ERROR_NOT_ENOUGH_QUOTA}}));
  EXPECT_TRUE(log_->Has(Line(Format("Error %d sending message via SUP connection: %s",
                                    {ERROR_NOT_ENOUGH_QUOTA, SysErrorMessage(ERROR_NOT_ENOUGH_QUOTA)}))));
  caller_side->PumpMessages();
  EXPECT_EQ(caller_side->ConnectionCount(), 1);
  EXPECT_TRUE(lost.empty());

  // Refused for a window that is gone: the link is lost (and its requests end with it).
  server->copy_status = ERROR_INVALID_WINDOW_HANDLE;
  EXPECT_TRUE(send_from_caller(23, &code));
  ASSERT_TRUE(WaitUntil([&] {
    caller_side->PumpMessages();
    return !lost.empty();
  }));
  EXPECT_EQ(lost, std::vector<TjzClientID>{id});
  EXPECT_EQ(caller_side->ConnectionCount(), 0);
  EXPECT_EQ(refused_so_far().size(), 1u);

  servers_.clear();
  caller_side->Free();
}

// A caller waiting for its reply reads the bus itself: what it may take of its link's records (the
// takers a transport sets) it takes on its own thread, and everything else reaches the owner, in
// the order it came.
TEST_F(SingleUserTest, ACallersWaitTakesItsLinksRecordsAndLeavesTheRestToTheOwnerInOrder) {
  const jztest::MultiThreadScope threads(true);
  struct Taken {
    TjzClientID link;
    Bytes header;
    Bytes data;
    DWORD thread;
  };
  std::mutex mutex;
  std::vector<Taken> taken;
  std::atomic<bool> accept{true};
  std::vector<Bytes> owner_got;
  auto* caller_side = new TjzSingleUserProtocol("", false);
  caller_side->SetEventLog(log_);
  caller_side->SetEventLogEnabled(true);
  caller_side->OnReceiveMsg = [&](TjzBaseCommsProtocol*, TjzClientID, void* message, int length) {
    const auto* bytes = static_cast<const std::uint8_t*>(message);
    owner_got.emplace_back(bytes, bytes + length);
    return true;
  };
  std::atomic<int> asked{0};  // the takers' decisions made
  caller_side->SetCallerTakers(
      [&](TjzClientID, const std::uint8_t*, int) {
        const bool yes = accept.load();
        asked.fetch_add(1);
        return yes;
      },
      [&](TjzClientID link, const TjzCallerMessage& message) {
        Bytes data(static_cast<std::size_t>(message.DataLength()));
        message.CopyData(data.data(), message.DataLength());
        const std::lock_guard<std::mutex> hold(mutex);
        taken.push_back(
            Taken{link, Bytes(message.Header(), message.Header() + 32), data, GetCurrentThreadId()});
      });
  caller_side->Startup();
  FakeServer* server = NewServer(kFakeA);
  FakeServer* stranger = NewServer(kFakeC);
  stranger->answer_broadcasts = false;  // never the partner
  TjzClientID id = 0;
  ASSERT_EQ(caller_side->Call("", id, 5000), 0);
  caller_side->SetConnectionCode(id, kCode);

  const HANDLE done = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> caller_thread{0};
  std::thread caller([&] {
    caller_thread = GetCurrentThreadId();
    while (caller_side->WaitReadingFromCaller(id, done, INFINITE) > 0) {
    }
  });
  ASSERT_TRUE(WaitUntil([] { return GetSameMachineBusReadCounts().readers == 1; }));
  auto read_so_far = [] {
    const BusReadCounts counts = GetSameMachineBusReadCounts();
    return counts.by_receiver + counts.by_waiters;
  };
  auto taken_count = [&] {
    const std::lock_guard<std::mutex> hold(mutex);
    return taken.size();
  };

  // Taken on the caller's thread: its header unscrambled for the taker, its data as it was sent.
  const Bytes reply = MakeMessage(kEcho, 7, 0, 40);
  server->SendCopyData(caller_side->NotifyWindow(), kSingleUserData, id, Scrambled(reply, kCode));
  ASSERT_TRUE(WaitUntil([&] { return taken_count() == 1; }));
  {
    const std::lock_guard<std::mutex> hold(mutex);
    EXPECT_EQ(taken[0].link, id);
    EXPECT_EQ(taken[0].header, Bytes(reply.begin(), reply.begin() + 32));
    EXPECT_EQ(taken[0].data, Bytes(reply.begin() + 32, reply.end()));
    EXPECT_EQ(taken[0].thread, caller_thread.load());
  }

  // A record for the link from a process that is not its partner is the owner's to drop.
  std::uint64_t read = read_so_far();
  stranger->SendCopyData(caller_side->NotifyWindow(), kSingleUserData, id, Scrambled(reply, kCode));
  ASSERT_TRUE(WaitUntil([&] { return read_so_far() == read + 1; }));
  ASSERT_TRUE(WaitUntil([&] {
    caller_side->PumpMessages();
    return log_->Has(
        Line(Format("Dropped a record for client %d that did not come from its partner.", {id})));
  }));
  EXPECT_TRUE(owner_got.empty());
  EXPECT_EQ(taken_count(), 1u);

  // One the takers refuse goes to the owner, and one behind it waits its turn there, although the
  // takers would take it: it must not pass the first.
  accept = false;
  read = read_so_far();
  const int asked_before = asked.load();
  const Bytes first = MakeMessage(kEcho, 8, 0, 40);
  server->SendCopyData(caller_side->NotifyWindow(), kSingleUserData, id, Scrambled(first, kCode));
  // Refused, not only read: a datagram is counted read before it is handed on.
  ASSERT_TRUE(WaitUntil([&] { return asked.load() == asked_before + 1; }));
  accept = true;
  const Bytes second = MakeMessage(kEcho, 9, 0, 40);
  server->SendCopyData(caller_side->NotifyWindow(), kSingleUserData, id, Scrambled(second, kCode));
  ASSERT_TRUE(WaitUntil([&] { return read_so_far() == read + 2; }));
  ASSERT_TRUE(WaitUntil([&] {
    caller_side->PumpMessages();
    return owner_got.size() >= 2;
  }));
  EXPECT_EQ(owner_got, (std::vector<Bytes>{first, second}));
  EXPECT_EQ(taken_count(), 1u);

  SetEvent(done);
  caller.join();
  CloseHandle(done);
  servers_.clear();
  caller_side->Free();
}

// ---------------------------------------------------------------------------------------------
// What comes in

TEST_F(SingleUserTest, TheServersNoticeIsALossAndGetsNoNoticeBack) {
  FakeServer* server = NewServer(kFakeA);
  FakeServer* stranger = NewServer(kFakeC);
  stranger->answer_broadcasts = false;  // never the partner
  const TjzClientID id = Connect();
  // From a process that is not the partner: ignored, the link stays.
  stranger->SendCopyData(protocol_->NotifyWindow(), kSingleUserHangUp, id, {});
  ASSERT_TRUE(WaitUntil([stranger] { return stranger->Results() == 1; }));
  server->SendCopyData(protocol_->NotifyWindow(), kSingleUserHangUp, id, {});
  ASSERT_TRUE(PumpUntil([this] { return !lost_.empty(); }));
  EXPECT_EQ(lost_, std::vector<TjzClientID>{id});
  EXPECT_TRUE(hung_up_.empty());
  EXPECT_EQ(protocol_->ConnectionCount(), 0);
  EXPECT_TRUE(
      log_->Has(Line(Format("Ignored a hang-up for client %d that did not come from its partner.", {id}))));
  EXPECT_TRUE(server->Copies().empty());
}

TEST_F(SingleUserTest, MalformedRecordsAreDroppedAndTheLinkStaysUsable) {
  FakeServer* server = NewServer(kFakeA);
  FakeServer* stranger = NewServer(kFakeC);
  stranger->answer_broadcasts = false;  // never the partner
  const TjzClientID id = Connect();
  const HWND window = protocol_->NotifyWindow();
  auto with_length_word = [](Bytes message, std::uint32_t word) {
    jzbytes::PutU32(message.data() + 4, word);
    return message;
  };
  const Bytes good = MakeMessage(kEcho, 5, 0, 64);
  const struct {
    const char* name;
    std::uint64_t tag;
    WPARAM client;
    Bytes data;
    const char* logged;  // the end of the log line, or null
  } cases[] = {
      {"no bytes", kSingleUserData, id, {}, "shorter than a token."},
      {"3 bytes", kSingleUserData, id, {10, 0, 0}, "shorter than a token."},
      {"4 bytes that are no token",
       kSingleUserData,
       id,
       {11, 0, 0, 0},
       "a 4-byte record that is not a token."},
      {"5 bytes", kSingleUserData, id, {0x20, 0, 0, 0, 5}, "shorter than a message header."},
      {"31 bytes", kSingleUserData, id, MakeMessage(kEcho, 0, 0, 31), "shorter than a message header."},
      {"a length word above its size", kSingleUserData, id, Scrambled(with_length_word(good, 65), kCode),
       "its length word disagrees with its size."},
      {"a length word below its size", kSingleUserData, id, Scrambled(with_length_word(good, 32), kCode),
       "its length word disagrees with its size."},
      {"larger than the largest message", kSingleUserData, id, MakeMessage(kEcho, 0, 0, 0x10001), nullptr},
      {"another tag", 0x4634, id, Scrambled(good, kCode), nullptr},
      {"an unknown client", kSingleUserData, id ^ 0x10, Scrambled(good, kCode), nullptr},
      {"a client id wider than 32 bits", kSingleUserData, (WPARAM{1} << 32) | id, Scrambled(good, kCode),
       nullptr},
  };
  for (const auto& c : cases) server->SendCopyData(window, c.tag, c.client, c.data);
  stranger->SendCopyData(window, kSingleUserData, id, Scrambled(good, kCode));  // not the partner
  server->SendCopyData(window, kSingleUserData, id, {10, 0, 0, 0});             // a token: not handed up
  // Records are handed on in order, so every one above has been handled once this arrives.
  server->SendCopyData(window, kSingleUserData, id, Scrambled(good, kCode));
  ASSERT_TRUE(PumpUntil([this] { return !received_.empty(); }));
  ASSERT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0], good);
  EXPECT_EQ(received_ids_[0], id);
  EXPECT_EQ(protocol_->ConnectionCount(), 1);
  EXPECT_TRUE(lost_.empty());
  for (const auto& c : cases) {
    if (c.logged == nullptr) continue;
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(
        log_->Has(Line(Format("Dropped a record of %d bytes for client %d: %s",
                              {static_cast<std::uint32_t>(c.data.size()), id, std::string(c.logged)}))));
  }
  EXPECT_TRUE(log_->Has(Line("Message size 65537 too large.")));
  EXPECT_TRUE(log_->Has(Line(Format("Could not find connection for client %d", {id ^ 0x10}))));
  EXPECT_TRUE(
      log_->Has(Line(Format("Could not find connection for client %d", {(std::uint64_t{1} << 32) | id}))));
  EXPECT_TRUE(
      log_->Has(Line(Format("Dropped a record for client %d that did not come from its partner.", {id}))));
  // Still a link both ways.
  EXPECT_EQ(protocol_->SendMsg(id, good.data(), static_cast<int>(good.size()), true), 0);
}

// ---------------------------------------------------------------------------------------------
// The listening side, in this process

TEST_F(SingleUserTest, AListenerHereAcceptsOnlyWindowsOfTheProcessThatAsks) {
  TjzSingleUserProtocol* listener = new TjzSingleUserProtocol("", true);
  std::vector<TjzClientID> added;
  listener->OnNewConnection = [&](TjzBaseCommsProtocol*, TjzClientID id) { added.push_back(id); };
  listener->Startup();  // on this thread too: the client's sends reach it directly
  const HWND window = listener->NotifyWindow();
  const UINT connect = TjzSingleUserProtocolTesting::ConnectRequestMsg(*listener);
  const HWND own = protocol_->NotifyWindow();
  DWORD_PTR answer = 0;
  ASSERT_TRUE(SendMessageTimeout(window, connect, 77, Key(own), SMTO_BLOCK, 1000, &answer));
  EXPECT_EQ(answer, kSingleUserAck);
  ASSERT_TRUE(SendMessageTimeout(window, connect, 77, Key(own), SMTO_BLOCK, 1000, &answer));
  EXPECT_EQ(answer, kSingleUserAck);  // the same request again
  EXPECT_EQ(added, std::vector<TjzClientID>{77});
  const struct {
    const char* name;
    WPARAM id;
    HWND partner;
  } refused[] = {
      {"an id another window holds", 77, WindowOf(Os().process_id(), 0x7FFFFFF0)},
      {"a window of another process", 78, WindowOf(kFakeA, 1)},
      {"no window", 79, nullptr},
      {"an id of 0", 0, own},
      {"an id wider than 32 bits", (WPARAM{1} << 32) | 80, own},
  };
  FakeServer* other = NewServer(kFakeA);  // so that the other process's window exists
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SendMessageTimeout(window, connect, c.id, Key(c.partner), SMTO_BLOCK, 1000, &answer));
    EXPECT_EQ(answer, 0u);
  }
  EXPECT_EQ(added.size(), 1u);
  EXPECT_EQ(listener->ConnectionCount(), 1);
  other->Close();
  listener->Free();
}

TEST_F(SingleUserTest, ALinkToAListenerOnAnotherThreadOfThisProcess) {
  std::atomic<HWND> listening{nullptr};
  std::atomic<bool> stop{false};
  std::atomic<int> lost_there{0};
  std::atomic<std::uint32_t> source_there{0};
  std::thread listener_thread([&] {
    TjzSingleUserProtocol* listener = new TjzSingleUserProtocol("", true);
    listener->OnNewConnection = [](TjzBaseCommsProtocol* p, TjzClientID id) {
      p->SetConnectionCode(id, kCode);
    };
    listener->OnConnectionLost = [&](TjzBaseCommsProtocol*, TjzClientID) { ++lost_there; };
    listener->OnReceiveMsg = [&](TjzBaseCommsProtocol* p, TjzClientID id, void* message, int length) {
      source_there = GetMessageSourceProcess();
      p->SendMsg(id, message, length, false);  // echoed
      return true;
    };
    listener->Startup();
    listening = listener->NotifyWindow();
    while (!stop) listener->PumpMessages();
    listener->Free();
  });
  if (!WaitUntil([&] { return listening.load() != nullptr; })) stop = true;
  const TjzClientID id = Connect();
  EXPECT_EQ(TjzSingleUserProtocolTesting::PartnerFound(*protocol_), listening.load());
  const Bytes message = MakeMessage(kEcho, 3, 0, 500);
  ASSERT_EQ(protocol_->SendMsg(id, message.data(), 500, true), 0);
  ASSERT_TRUE(PumpUntil([this] { return !received_.empty(); }));
  EXPECT_EQ(received_[0], message);
  EXPECT_EQ(source_there.load(), Os().process_id());
  protocol_->HangUpByClientID(id);
  EXPECT_TRUE(WaitUntil([&] { return lost_there.load() == 1; }));  // the notice is a loss there
  stop = true;
  listener_thread.join();
}

// ---------------------------------------------------------------------------------------------
// Against a listening protocol in another process

#ifndef JZ_SUP_PEER_PROGRAM
#error "JZ_SUP_PEER_PROGRAM names the peer program"
#endif

// The peer program, with its standard input and output on pipes.
class PeerProcess {
 public:
  // The listening peer; or, with arguments, what they ask for.
  explicit PeerProcess(std::vector<std::string> arguments = {std::to_string(kCode)}) {
    jztest::ChildOptions options;
    options.argv = {JZ_SUP_PEER_PROGRAM};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.input_pipe = true;
    options.inherit_err = true;
    std::string why;
    EXPECT_TRUE(child_.Start(options, &why)) << why;
  }
  // A peer that does not end in time is killed with its ChildProcess.
  ~PeerProcess() { Finish(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The next line it wrote; false after 20 s or at its end.
  bool ReadLine(std::string* line) {
    for (;;) {
      const std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        *line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return true;
      }
      pollfd entry{child_.OutFd(), POLLIN, 0};
      if (poll(&entry, 1, 20000) != 1) return false;
      char buffer[256];
      const ssize_t got = read(child_.OutFd(), buffer, sizeof buffer);
      if (got <= 0) return false;
      pending_.append(buffer, static_cast<std::size_t>(got));
    }
  }
  // Reads lines until this one; false when it never comes.
  bool Expect(const std::string& wanted) {
    std::string line;
    while (ReadLine(&line))
      if (line == wanted) return true;
    return false;
  }
  void CloseInput() { child_.CloseInput(); }
  // Lets it end (its input closes) and gives its exit status; -1 when it does not end in time.
  int Finish() {
    CloseInput();
    int code = -1;
    if (!child_.WaitWithin(20000, &code)) return -1;
    return code;
  }
  void Kill() {
    child_.Signal(SIGKILL);
    child_.Wait();
  }

 private:
  jztest::ChildProcess child_;
  std::string pending_;
};

class SingleUserAcrossProcesses : public SingleUserTest {
 protected:
  TjzClientID ConnectToPeer(PeerProcess& peer) {
    EXPECT_TRUE(peer.Expect("ready"));
    TjzClientID id = 0;
    EXPECT_EQ(protocol_->Call("", id, 10000), 0);
    EXPECT_TRUE(peer.Expect("new " + std::to_string(id)));
    protocol_->SetConnectionCode(id, kCode);
    return id;
  }
};

TEST_F(SingleUserAcrossProcesses, ConnectExchangeBothWaysUpToTheLargestMessageAndHangUp) {
  PeerProcess peer;
  const TjzClientID id = ConnectToPeer(peer);
  std::vector<Bytes> sent;
  std::uint32_t sequence = 0;
  for (int size : {40, 41, 1000, 0x6000, 0x6001, 0xFFFF, 0x10000}) {
    sent.push_back(MakeMessage(kEcho, sequence++, 0, size));
    ASSERT_EQ(protocol_->SendMsg(id, sent.back().data(), size, true), 0);
  }
  ASSERT_TRUE(PumpUntil([&] { return received_.size() == sent.size(); }));
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(received_[i], sent[i]) << "message " << i;
  const Bytes report = MakeMessage(kReport, 0, 0, 40);
  ASSERT_EQ(protocol_->SendMsg(id, report.data(), 40, true), 0);
  ASSERT_TRUE(PumpUntil([&] { return received_.size() == sent.size() + 1; }));
  EXPECT_EQ(Word(received_.back().data(), 0), static_cast<std::uint32_t>(kReportReply));
  EXPECT_EQ(Word(received_.back().data(), 8), sent.size());
  EXPECT_EQ(Word(received_.back().data(), 9), 1u);

  protocol_->HangUpByClientID(id);
  EXPECT_TRUE(peer.Expect("lost " + std::to_string(id)));  // the peer sees the client's hang-up
  EXPECT_EQ(hung_up_, std::vector<TjzClientID>{id});
  EXPECT_TRUE(lost_.empty());
  EXPECT_EQ(peer.Finish(), 0);
}

TEST_F(SingleUserAcrossProcesses, TheListenersEndIsALostLink) {
  const struct {
    const char* name;
    bool killed;
  } cases[] = {{"killed", true}, {"ends and tells", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lost_.clear();
    PeerProcess peer;
    const TjzClientID id = ConnectToPeer(peer);
    const Bytes message = MakeMessage(kEcho, 0, 0, 40);
    if (c.killed) {
      peer.Kill();
      EXPECT_EQ(protocol_->SendMsg(id, message.data(), 40, true), 292);
    } else {
      peer.CloseInput();
      ASSERT_TRUE(PumpUntil([this] { return !lost_.empty(); }));
      EXPECT_EQ(peer.Finish(), 0);
    }
    EXPECT_EQ(lost_, std::vector<TjzClientID>{id});
    EXPECT_EQ(protocol_->ConnectionCount(), 0);
  }
  EXPECT_TRUE(hung_up_.empty());
}

TEST_F(SingleUserAcrossProcesses, FloodInBothDirectionsLosesAndRepeatsNothing) {
  PeerProcess peer;
  const TjzClientID id = ConnectToPeer(peer);
  constexpr std::uint32_t kMessages = 1500;
  const Bytes flood = MakeMessage(kFlood, kMessages, 0, 40);
  ASSERT_EQ(protocol_->SendMsg(id, flood.data(), 40, true), 0);
  std::uint32_t sent = 0;
  const std::uint64_t give_up = Os().monotonic_ms() + 120000;
  auto echoes = [&] {
    std::uint32_t n = 0;
    for (const Bytes& m : received_) n += Word(m.data(), 0) == static_cast<std::uint32_t>(kEcho);
    return n;
  };
  auto parts = [&] { return static_cast<std::uint32_t>(received_.size()) - echoes(); };
  while ((sent < kMessages || received_.size() < 2 * kMessages) && Os().monotonic_ms() < give_up) {
    if (sent < kMessages) {
      const Bytes message = MakeMessage(kEcho, sent, 0, 40 + static_cast<int>(sent % 300));
      ASSERT_EQ(protocol_->SendMsg(id, message.data(), static_cast<int>(message.size()), true), 0) << sent;
      ++sent;
    }
    protocol_->PumpMessages();
  }
  ASSERT_EQ(echoes(), kMessages);
  ASSERT_EQ(parts(), kMessages);
  std::uint32_t next_echo = 0;
  std::uint32_t next_part = 0;
  for (const Bytes& m : received_) {
    if (Word(m.data(), 0) == static_cast<std::uint32_t>(kEcho)) {
      ASSERT_EQ(m, MakeMessage(kEcho, next_echo, 0, 40 + static_cast<int>(next_echo % 300))) << next_echo;
      ++next_echo;
    } else {
      ASSERT_EQ(Word(m.data(), 0), static_cast<std::uint32_t>(kFloodPart));
      ASSERT_EQ(m, MakeMessage(kFloodPart, next_part, 0, 32 + static_cast<int>(next_part % 200)))
          << next_part;
      ++next_part;
    }
  }
  const Bytes report = MakeMessage(kReport, 0, 0, 40);
  ASSERT_EQ(protocol_->SendMsg(id, report.data(), 40, true), 0);
  ASSERT_TRUE(PumpUntil([&] { return received_.size() == 2 * kMessages + 1; }));
  EXPECT_EQ(Word(received_.back().data(), 8), kMessages);  // all of them, in order, once
  EXPECT_EQ(Word(received_.back().data(), 9), 1u);
  EXPECT_TRUE(lost_.empty());
  EXPECT_EQ(peer.Finish(), 0);
}

TEST_F(SingleUserAcrossProcesses, APeerOfAnotherUserIsRefusedSlow) {
  if (geteuid() != 0) GTEST_SKIP() << "running a peer as another user needs root";
  const struct {
    const char* name;
    bool other_user;
    std::int32_t result;
  } cases[] = {{"the same user (the script works)", false, 0}, {"another user", true, 11278}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SameMachineBusCounters before = GetSameMachineBusCounters();
    PeerProcess peer({"script", c.other_user ? "1" : "0", SameMachineBusEndpointPath(),
                      std::to_string(Key(protocol_->NotifyWindow())),
                      std::to_string(TjzSingleUserProtocolTesting::FindPartnerMsg(*protocol_)),
                      std::to_string(TjzSingleUserProtocolTesting::ConnectRequestMsg(*protocol_))});
    ASSERT_TRUE(peer.Expect("ready"));
    TjzClientID id = 0;
    EXPECT_EQ(protocol_->Call("", id, 1500), c.result);
    EXPECT_EQ(peer.Finish(), 0);
    const std::uint64_t refused = GetSameMachineBusCounters().foreign_user - before.foreign_user;
    if (c.other_user) {
      EXPECT_GE(refused, 1u);
      EXPECT_EQ(protocol_->ConnectionCount(), 0);
    } else {
      EXPECT_EQ(refused, 0u);
      protocol_->HangUpByClientID(id);
    }
  }
}

}  // namespace
