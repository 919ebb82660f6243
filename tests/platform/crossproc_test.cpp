#include "platform/crossproc.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crossproc_testing.h"
#include "platform/errors.h"
#include "platform/kernel.h"
#include "platform/messages.h"
#include "platform/oscalls.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "tests/platform/thread_helpers.h"
#include "tests/support/bytes.h"
#include "tests/support/child_process.h"
#include "tests/support/env.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "platform/kernel_testing.h"
#include "platform/oscalls_testing.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Helpers

using jztest::Bytes;
using jztest::PumpUntil;
using jztest::ScopedEnv;
using jztest::TempDir;
using jztest::WaitUntil;

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::string OwnEndpointName() {
  return EndpointFileName(Os().process_id(), Os().process_id());
}

// A socket file that nothing is bound to any more, as a process that died leaves behind.
void MakeStaleSocketFile(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

// The pid of a process that has ended and been reaped.
pid_t DeadPid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

HWND WindowOf(std::uint32_t endpoint, std::uint32_t serial) {
  return reinterpret_cast<HWND>((static_cast<std::uintptr_t>(endpoint) << 32) | serial);
}

std::uint64_t Key(HWND window) {
  return reinterpret_cast<std::uintptr_t>(window);
}

// Another process, as far as the bus can tell: an endpoint of its own id in the directory. Its
// windows are the handles with that id in their high half.
class FakeProcess {
 public:
  // With lanes, as a bus binds them: first the lanes, then the endpoint.
  FakeProcess(const std::string& directory, std::uint32_t id, bool lanes = false) {
    if (lanes) {
      lanes_ = std::make_unique<BusEndpoint[]>(kBusLanes);
      for (int k = 0; k < kBusLanes; ++k) EXPECT_TRUE(lanes_[k].OpenLane(directory, id, k)) << GetLastError();
    }
    EXPECT_TRUE(endpoint_.Open(directory, id)) << GetLastError();
  }
  std::uint32_t id() const { return endpoint_.Id(); }
  HWND Window(std::uint32_t serial) const { return WindowOf(endpoint_.Id(), serial); }
  BusEndpoint& endpoint() { return endpoint_; }

  // The next datagram, decoded; false when none came in time or it was not one of the bus's.
  bool Next(BusDatagram* datagram, int timeout_ms = 10000) { return NextAt(endpoint_, datagram, timeout_ms); }
  bool NextOnLane(int lane, BusDatagram* datagram, int timeout_ms = 10000) {
    return NextAt(lanes_[lane], datagram, timeout_ms);
  }
  bool NothingWaiting() {
    pollfd entry{endpoint_.Descriptor(), POLLIN, 0};
    if (poll(&entry, 1, 0) != 0) return false;
    for (int k = 0; lanes_ != nullptr && k < kBusLanes; ++k) {
      pollfd lane{lanes_[k].Descriptor(), POLLIN, 0};
      if (poll(&lane, 1, 0) != 0) return false;
    }
    return true;
  }
  const OsLocalPeer& from() const { return from_; }

  void SendBytes(const Bytes& bytes, const std::string& to = SameMachineBusEndpointPath()) {
    ASSERT_EQ(endpoint_.SendTo(to, bytes.data(), bytes.size(), 10000), 0);
  }
  void Post(HWND target, UINT message, WPARAM wparam, LPARAM lparam) {
    BusDatagram post;
    post.kind = BusKind::Post;
    post.sender = id();
    post.target = Key(target);
    post.message = message;
    post.wparam = wparam;
    post.lparam = static_cast<std::uint64_t>(lparam);
    SendBytes(EncodeBusDatagram(post));
  }
  void Send(std::uint64_t sequence, HWND target, UINT message, WPARAM wparam, LPARAM lparam,
            std::uint32_t wait_ms = 10000, const Bytes& data = {},
            const std::string& to = SameMachineBusEndpointPath()) {
    BusDatagram send;
    send.kind = BusKind::Send;
    send.sender = id();
    send.sequence = sequence;
    send.target = Key(target);
    send.message = message;
    send.wait_ms = wait_ms;
    send.wparam = wparam;
    send.lparam = static_cast<std::uint64_t>(lparam);
    send.data = data;
    SendBytes(EncodeBusDatagram(send), to);
  }
  void Answer(const BusDatagram& send, std::uint32_t status, std::int64_t result) {
    BusDatagram answer;
    answer.kind = BusKind::Result;
    answer.sender = id();
    answer.sequence = send.sequence;
    answer.target = send.target;
    answer.status = status;
    answer.result = result;
    SendBytes(EncodeBusDatagram(answer));
  }

 private:
  bool NextAt(BusEndpoint& at, BusDatagram* datagram, int timeout_ms) {
    pollfd entry{at.Descriptor(), POLLIN, 0};
    if (poll(&entry, 1, timeout_ms) != 1) return false;
    OsLocalPeer from;
    const std::int64_t got = at.Receive(buffer_.data(), buffer_.size(), &from);
    if (got < 0) return false;
    from_ = from;
    return DecodeBusDatagram(buffer_.data(), static_cast<std::size_t>(got), datagram);
  }

  std::unique_ptr<BusEndpoint[]> lanes_;
  BusEndpoint endpoint_;
  OsLocalPeer from_;
  Bytes buffer_ = Bytes(kMaxBusDatagram);
};

// The file of this process's bus's lane.
std::string OwnLanePath(int lane) {
  return SameMachineBusEndpointPath() + "." + std::to_string(lane);
}

// One message as a window procedure saw it.
struct Seen {
  UINT message;
  WPARAM wparam;
  LPARAM lparam;  // the tag for WM_COPYDATA
  Bytes data;
  DWORD source;  // GetMessageSourceProcess() during the call
};

// A window of the calling thread that records what reaches it and answers wParam * 2.
class RecordingWindow {
 public:
  RecordingWindow() {
    hwnd_ = AllocateHWnd([this](HWND, UINT message, WPARAM wparam, LPARAM lparam) -> LRESULT {
      Seen seen{message, wparam, lparam, {}, GetMessageSourceProcess()};
      if (message == WM_COPYDATA) {
        const auto* block = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        seen.lparam = static_cast<LPARAM>(block->dwData);
        const auto* bytes = static_cast<const std::uint8_t*>(block->lpData);
        if (block->cbData > 0) seen.data.assign(bytes, bytes + block->cbData);
      }
      received_.push_back(std::move(seen));
      count_.fetch_add(1);
      return static_cast<LRESULT>(wparam * 2);
    });
    EXPECT_NE(hwnd_, nullptr);
  }
  ~RecordingWindow() {
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  }
  RecordingWindow(const RecordingWindow&) = delete;
  RecordingWindow& operator=(const RecordingWindow&) = delete;

  HWND hwnd() const { return hwnd_; }
  void Destroy() {
    DestroyWindow(hwnd_);
    hwnd_ = nullptr;
  }
  const std::vector<Seen>& received() const { return received_; }
  int count() const { return count_.load(); }

 private:
  HWND hwnd_ = nullptr;
  std::vector<Seen> received_;  // owner thread only
  std::atomic<int> count_{0};
};

void DrainQueue() {
  MSG msg;
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

bool IsRoot() {
  return geteuid() == 0;
}

constexpr std::uint32_t kFakeA = 0x7F000011;
constexpr std::uint32_t kFakeB = 0x7F000012;
constexpr UINT kPing = 0xC100;
constexpr UINT kMarker = 0xC1FF;

// ---------------------------------------------------------------------------------------------
// Datagrams: layouts pinned by hand

Bytes HandPost() {
  return {0x4A, 0x5A, 0x53, 0x55, 0x01, 0x01, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // sequence
          0x03, 0x00, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x00,                          // target
          0x23, 0xC1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // message, wait
          0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,                          // wParam
          0x31, 0x46, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // lParam
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};                         // length, zero
}

Bytes HandCopyDataSend() {
  return {0x4A, 0x5A, 0x53, 0x55, 0x01, 0x02, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // sequence
          0x01, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00,                          // target
          0x4A, 0x00, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00,                          // WM_COPYDATA, 1000 ms
          0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // wParam
          0x32, 0x46, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // the block's tag
          0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // 3 bytes follow
          'a',  'b',  'c'};
}

Bytes HandResult() {
  return {0x4A, 0x5A, 0x53, 0x55, 0x01, 0x03, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // sequence
          0x01, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00,                          // target
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // delivered
          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};                         // result -1
}

TEST(BusDatagrams, EncodeGivesThePinnedBytesAndDecodeReadsThemBack) {
  BusDatagram post;
  post.kind = BusKind::Post;
  post.sender = 0x01020304;
  post.target = 0x0000002A00000003;
  post.message = 0xC123;
  post.wparam = 0x1122334455667788;
  post.lparam = 0x4631;
  BusDatagram send;
  send.kind = BusKind::Send;
  send.sender = 7;
  send.sequence = 0x0102030405060708;
  send.target = 0x0000000900000001;
  send.message = WM_COPYDATA;
  send.wait_ms = 1000;
  send.wparam = 5;
  send.lparam = 0x4632;
  send.data = {'a', 'b', 'c'};
  BusDatagram refusal_only = send;
  refusal_only.refusal_only = true;
  Bytes refusal_only_bytes = HandCopyDataSend();
  refusal_only_bytes[6] = 0x01;  // flags: answer a refusal only
  BusDatagram result;
  result.kind = BusKind::Result;
  result.sender = 9;
  result.sequence = 5;
  result.target = 0x0000000900000001;
  result.result = -1;
  const struct {
    const char* name;
    BusDatagram datagram;
    Bytes bytes;
  } cases[] = {{"post", post, HandPost()},
               {"copy-data send", send, HandCopyDataSend()},
               {"copy-data send that waits for a refusal only", refusal_only, refusal_only_bytes},
               {"result", result, HandResult()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeBusDatagram(c.datagram), c.bytes);
    BusDatagram back;
    ASSERT_TRUE(DecodeBusDatagram(c.bytes.data(), c.bytes.size(), &back));
    EXPECT_EQ(back.kind, c.datagram.kind);
    EXPECT_EQ(back.sender, c.datagram.sender);
    EXPECT_EQ(back.sequence, c.datagram.sequence);
    EXPECT_EQ(back.target, c.datagram.target);
    EXPECT_EQ(back.message, c.datagram.message);
    EXPECT_EQ(back.wait_ms, c.datagram.wait_ms);
    EXPECT_EQ(back.refusal_only, c.datagram.refusal_only);
    EXPECT_EQ(back.wparam, c.datagram.wparam);
    EXPECT_EQ(back.lparam, c.datagram.lparam);
    EXPECT_EQ(back.data, c.datagram.data);
    EXPECT_EQ(back.status, c.datagram.status);
    EXPECT_EQ(back.result, c.datagram.result);
  }
}

TEST(BusDatagrams, AnythingOffTheLayoutIsRefused) {
  auto with = [](Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
  };
  Bytes copy_long = HandCopyDataSend();
  copy_long[56] = 4;  // says 4 bytes, 3 follow
  Bytes post_data = HandPost();
  post_data[56] = 1;
  post_data.push_back('x');
  Bytes trailing = HandPost();
  trailing.push_back(0);
  Bytes other_data = HandCopyDataSend();
  other_data[32] = 0x00;
  other_data[33] = 0xC0;  // 0xC000 may not carry data
  Bytes send_to_all = HandCopyDataSend();
  for (int i = 24; i < 32; ++i) send_to_all[i] = 0;
  send_to_all[24] = 0xFF;
  send_to_all[25] = 0xFF;
  Bytes no_target = HandPost();
  for (int i = 24; i < 32; ++i) no_target[i] = 0;
  Bytes no_sender = HandPost();
  for (int i = 8; i < 12; ++i) no_sender[i] = 0;
  Bytes over_limit(kBusMessageSize + kMaxCopyDataBytes + 1, 0);
  std::memcpy(over_limit.data(), HandCopyDataSend().data(), kBusMessageSize);
  jzbytes::PutU32(over_limit.data() + 56, kMaxCopyDataBytes + 1);
  Bytes short_result = HandResult();
  short_result.pop_back();
  Bytes plain_send_flagged = HandCopyDataSend();  // a send of 0xC100 without data, flagged
  plain_send_flagged.resize(kBusMessageSize);
  plain_send_flagged[6] = 0x01;
  plain_send_flagged[32] = 0x00;
  plain_send_flagged[33] = 0xC1;
  plain_send_flagged[56] = 0x00;
  const Bytes post = HandPost();
  const Bytes short_header(post.begin(), post.begin() + 23);
  const Bytes short_post(post.begin(), post.end() - 1);
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"shorter than a header", short_header},
      {"wrong mark", with(HandPost(), 0, 0x4B)},
      {"version 2", with(HandPost(), 4, 2)},
      {"kind 0", with(HandPost(), 5, 0)},
      {"kind 4", with(HandPost(), 5, 4)},
      {"zero at 6 is not zero", with(HandPost(), 6, 1)},
      {"a flag other than refusal-only", with(HandCopyDataSend(), 6, 2)},
      {"a flag in the high byte", with(HandCopyDataSend(), 7, 1)},
      {"refusal-only on a result", with(HandResult(), 6, 1)},
      {"refusal-only on a send other than WM_COPYDATA", plain_send_flagged},
      {"zero at 12 is not zero", with(HandPost(), 12, 1)},
      {"zero at 60 is not zero", with(HandPost(), 60, 1)},
      {"zero at 36 of a result is not zero", with(HandResult(), 36, 1)},
      {"no sender", no_sender},
      {"post with a sequence number", with(HandPost(), 16, 1)},
      {"post with a wait", with(HandPost(), 36, 1)},
      {"post with data", post_data},
      {"post of WM_COPYDATA", with(with(HandPost(), 32, 0x4A), 33, 0x00)},
      {"post cut short", short_post},
      {"post with a trailing byte", trailing},
      {"no target", no_target},
      {"send to every window", send_to_all},
      {"data length beyond the bytes", copy_long},
      {"data for a message other than WM_COPYDATA", other_data},
      {"more data than a send may carry", over_limit},
      {"result cut short", short_result},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BusDatagram out;
    EXPECT_FALSE(DecodeBusDatagram(c.bytes.data(), c.bytes.size(), &out));
  }
}

// Several datagrams taken in one call: each with its own sender and its whole length (one too
// long for its room shows as cut), fewer than asked once none more waits, and EAGAIN when none
// does. The bus reads its endpoint so, and checks each datagram's sender apart.
TEST(BusEndpointReceive, ManyAtOnceKeepEachSenderAndLength) {
  TempDir dir;
  BusEndpoint receiver, a, b;
  ASSERT_TRUE(receiver.Open(dir.path(), 7001));
  ASSERT_TRUE(a.Open(dir.path(), 7002));
  ASSERT_TRUE(b.Open(dir.path(), 7003));
  const Bytes small(40, 0x11), large(300, 0x22), third(5, 0x33);
  ASSERT_EQ(a.SendTo(receiver.Path(), small.data(), small.size(), 1000), 0);
  ASSERT_EQ(b.SendTo(receiver.Path(), large.data(), large.size(), 1000), 0);
  ASSERT_EQ(a.SendTo(receiver.Path(), third.data(), third.size(), 1000), 0);
  constexpr std::size_t kRoom = 100;
  Bytes buffers(8 * kRoom, 0);
  std::int64_t lengths[8] = {};
  OsLocalPeer peers[8];
  ASSERT_EQ(receiver.ReceiveMany(buffers.data(), kRoom, 8, lengths, peers), 3);
  EXPECT_EQ(lengths[0], 40);
  EXPECT_EQ(lengths[1], 300);  // cut to its room, its length whole
  EXPECT_EQ(lengths[2], 5);
  EXPECT_EQ(Bytes(buffers.begin(), buffers.begin() + 40), small);
  EXPECT_EQ(Bytes(buffers.begin() + kRoom, buffers.begin() + 2 * kRoom), Bytes(kRoom, 0x22));
  EXPECT_EQ(Bytes(buffers.begin() + 2 * kRoom, buffers.begin() + 2 * kRoom + 5), third);
  const std::string expected[3] = {a.Path(), b.Path(), a.Path()};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(peers[i].path, expected[i]);
    EXPECT_TRUE(peers[i].has_credentials);
    EXPECT_EQ(peers[i].pid, static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(peers[i].uid, static_cast<std::uint32_t>(getuid()));
  }
  // Nothing waiting: EAGAIN, and the records are left as they were.
  errno = 0;
  EXPECT_EQ(receiver.ReceiveMany(buffers.data(), kRoom, 8, lengths, peers), -1);
  EXPECT_EQ(errno, EAGAIN);
  // No more than asked, the rest left for the next call.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(b.SendTo(receiver.Path(), third.data(), third.size(), 1000), 0);
  EXPECT_EQ(receiver.ReceiveMany(buffers.data(), kRoom, 2, lengths, peers), 2);
  EXPECT_EQ(peers[1].path, b.Path());
  EXPECT_EQ(receiver.ReceiveMany(buffers.data(), kRoom, 8, lengths, peers), 1);
  EXPECT_EQ(peers[0].path, b.Path());
  EXPECT_EQ(lengths[0], 5);
}

TEST(BusEndpointNames, OnlyTwoPlainNumbersJoinedByAHyphen) {
  EXPECT_EQ(EndpointFileName(1234, 77), "1234-77");
  std::uint32_t id = 0;
  std::uint32_t pid = 0;
  ASSERT_TRUE(ParseEndpointFileName("4294967295-1", &id, &pid));
  EXPECT_EQ(id, 4294967295u);
  EXPECT_EQ(pid, 1u);
  for (const char* bad : {"", "-", "12", "12-", "-12", "012-5", "12-05", "0-5", "5-0", "4294967296-1",
                          "1-2-3", "a-1", "1-b", "1 -2", "12-34.sock"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseEndpointFileName(bad, &id, &pid));
  }
}

TEST(BusEndpointNames, ALaneIsAnEndpointsNameAndALaneNumberBelowTheCountASenderItsOwn) {
  EXPECT_EQ(LaneFileName(1234, 77, 0), "1234-77.0");
  EXPECT_EQ(LaneFileName(1234, 77, kBusLanes - 1), "1234-77." + std::to_string(kBusLanes - 1));
  std::uint32_t id = 0;
  std::uint32_t pid = 0;
  int lane = -1;
  ASSERT_TRUE(ParseLaneFileName("4294967295-1." + std::to_string(kBusLanes - 1), &id, &pid, &lane));
  EXPECT_EQ(id, 4294967295u);
  EXPECT_EQ(pid, 1u);
  EXPECT_EQ(lane, kBusLanes - 1);
  const std::string past = "1-2." + std::to_string(kBusLanes);
  for (const std::string& bad :
       {std::string(), std::string("1-2"), std::string("1-2."), std::string("1-2.01"), std::string("1-2.-1"),
        std::string("1-2.a"), std::string("1-2.3.4"), std::string("012-2.3"), std::string("1.2"),
        std::string(".3"), std::string("1-2 .3"), past, std::string("1-2.999999999999")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseLaneFileName(bad, &id, &pid, &lane));
  }
  // A lane's file is no endpoint: broadcasts and look-ups of endpoints pass it by.
  EXPECT_FALSE(ParseEndpointFileName("1234-77.0", &id, &pid));
  // A sender's file is neither an endpoint's nor a lane's.
  EXPECT_EQ(SenderFileName(1234, 77, 1), "1234-77.s1");
  ASSERT_TRUE(ParseSenderFileName("4294967295-1.s4294967295", &id, &pid));
  EXPECT_EQ(id, 4294967295u);
  EXPECT_EQ(pid, 1u);
  for (const std::string& bad :
       {std::string("1-2.s"), std::string("1-2.s0"), std::string("1-2.s01"), std::string("1-2.s4294967296"),
        std::string("1-2.sa"), std::string("1-2.3"), std::string("1-2"), std::string(".s1"),
        std::string("1.s1"), std::string("012-2.s1"), std::string("1-2.s1.s1"), std::string("1-2.s 1")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseSenderFileName(bad, &id, &pid));
  }
  EXPECT_FALSE(ParseEndpointFileName("1234-77.s1", &id, &pid));
  EXPECT_FALSE(ParseLaneFileName("1234-77.s1", &id, &pid, &lane));
  // The lane a key picks: its low bits.
  EXPECT_EQ(LaneOfKey(0), 0);
  EXPECT_EQ(LaneOfKey(kBusLanes + 3), 3);
  EXPECT_EQ(LaneOfKey(~WPARAM{0}), kBusLanes - 1);
}

// ---------------------------------------------------------------------------------------------
// What the bus needs of the message layer

TEST(MessageLayerForTheBus, AStartedSendWithWaitIfStartedOutlastsItsTimeOut) {
  jztest::FakeClock clock;  // before the threads: only the test moves time on
  HANDLE started = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::atomic<HWND> target{nullptr};
  std::atomic<DWORD> sender_seen{0};
  std::atomic<bool> stop{false};
  PlatformThread owner([&] {
    HWND window = AllocateHWnd([&](HWND, UINT message, WPARAM wparam, LPARAM) -> LRESULT {
      if (message != kPing) return 0;
      sender_seen = GetMessageSenderThread();
      SetEvent(started);
      WaitForSingleObject(release, INFINITE);
      return static_cast<LRESULT>(wparam + 1);
    });
    target = window;
    while (!stop) MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT);
    DestroyWindow(window);
  });
  ASSERT_TRUE(jztest::WaitUntil([&] { return target.load() != nullptr; }));
  std::atomic<LRESULT> outcome{-1};
  std::atomic<DWORD> error{0};
  std::atomic<bool> returned{false};
  PlatformThread sender([&] {
    DWORD_PTR result = 0;
    if (SendMessageTimeout(target.load(), kPing, 41, 0, SMTO_BLOCK | SMTO_WAITIFSTARTED, 200, &result) != 0)
      outcome = static_cast<LRESULT>(result);
    else
      error = GetLastError();
    returned = true;
  });
  EXPECT_TRUE(jztest::WaitUntil([&] { return WaitForSingleObject(started, 0) == WAIT_OBJECT_0; }));
  EXPECT_EQ(sender_seen.load(), sender.id());
  // The sender's time runs out while the procedure runs: it has seen so once it gave up, or once it
  // sleeps on without a time limit.
  clock.Advance(201);
  EXPECT_TRUE(jztest::WaitUntil(
      [&] { return returned || jzkernel::SleepOfThread(sender.id()) == jzkernel::ThreadSleep::Untimed; }));
  SetEvent(release);
  sender.Join();
  EXPECT_EQ(outcome.load(), 42) << "error " << error.load();
  stop = true;
  PostThreadMessage(owner.id(), WM_NULL, 0, 0);
  owner.Join();
  CloseHandle(started);
  CloseHandle(release);
}

// ---------------------------------------------------------------------------------------------
// The rendezvous directory

TEST(RendezvousDirectory, ChosenFromTheEnvironmentInOrder) {
  {
    ScopedEnv chosen("JZ_SU_DIR", "/some/where");
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/4242");
    EXPECT_EQ(DefaultRendezvousDirectory(), "/some/where");
  }
  {
    ScopedEnv chosen("JZ_SU_DIR", "");
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/4242");
    EXPECT_EQ(DefaultRendezvousDirectory(), "/run/user/4242/jazmer2su");
  }
  {
    ScopedEnv chosen("JZ_SU_DIR", nullptr);
    ScopedEnv runtime("XDG_RUNTIME_DIR", "");
    EXPECT_EQ(DefaultRendezvousDirectory(),
              std::string(P_tmpdir) + "/jazmer2su-" + std::to_string(geteuid()));
  }
}

TEST(RendezvousDirectory, MadePrivateAndRefusedUnlessPrivateAndOurs) {
  TempDir temp;
  const std::string made = temp.File("made");
  ASSERT_TRUE(PrepareRendezvousDirectory(made)) << GetLastError();
  struct stat st {};
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(PrepareRendezvousDirectory(made));  // as found

  auto directory = [&](const char* name, mode_t mode) {
    const std::string path = temp.File(name);
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  };
  const std::string link = temp.File("link");
  EXPECT_EQ(symlink(made.c_str(), link.c_str()), 0);
  const std::string file = temp.File("file");
  close(creat(file.c_str(), 0600));
  struct Case {
    const char* name;
    std::string path;
    DWORD error;
    std::string fault;  // what the refusal says, after "the rendezvous directory PATH"
  };
  std::vector<Case> cases = {
      {"open to the group", directory("group", 0750), ERROR_ACCESS_DENIED,
       " has mode 0750 and needs mode 0700"},
      {"open to others", directory("others", 0701), ERROR_ACCESS_DENIED,
       " has mode 0701 and needs mode 0700"},
      {"not writable by its owner", directory("readonly", 0500), ERROR_ACCESS_DENIED,
       " has mode 0500 and needs mode 0700"},
      {"a link to a good directory", link, ERROR_ACCESS_DENIED, " is not a directory"},
      {"a file", file, ERROR_ACCESS_DENIED, " is not a directory"},
      {"relative", "relative/dir", ERROR_INVALID_PARAMETER, ""},
  };
  if (IsRoot()) {
    const std::string foreign = directory("foreign", 0700);
    EXPECT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    cases.push_back({"another user's", foreign, ERROR_ACCESS_DENIED, " belongs to another user"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_FALSE(PrepareRendezvousDirectory(c.path));
    EXPECT_EQ(GetLastError(), c.error);
    if (!c.fault.empty()) {
      EXPECT_EQ(RendezvousDirectoryFault(c.path), "the rendezvous directory " + c.path + c.fault);
    }
  }
  EXPECT_EQ(RendezvousDirectoryFault(made), "");
}

TEST(RendezvousDirectory, TheBusDoesNotStartInADirectoryOthersMayUse) {
  TempDir temp;
  ASSERT_EQ(chmod(temp.path().c_str(), 0755), 0);
  ScopedEnv chosen("JZ_SU_DIR", temp.path().c_str());
  EXPECT_FALSE(StartSameMachineBus());
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(SameMachineBusRunning());
  EXPECT_FALSE(Exists(temp.File(OwnEndpointName())));
}

// ---------------------------------------------------------------------------------------------
// The bus of this process

class SameMachineBus : public ::testing::Test {
 protected:
  void SetUp() override {
    DrainQueue();
    ASSERT_TRUE(StartSameMachineBus()) << GetLastError();
  }
  void TearDown() override {
    StopSameMachineBus();
    DrainQueue();
  }
  TempDir dir_;
  ScopedEnv env_{"JZ_SU_DIR", dir_.path().c_str()};
};

TEST_F(SameMachineBus, EndpointIsASocketNamedByThisProcessAndGoesWithTheLastStop) {
  const std::string path = dir_.File(OwnEndpointName());
  EXPECT_EQ(SameMachineBusEndpointPath(), path);
  EXPECT_EQ(SameMachineBusDirectory(), dir_.path());
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  ASSERT_TRUE(StartSameMachineBus());  // a second user
  StopSameMachineBus();
  EXPECT_TRUE(SameMachineBusRunning());
  EXPECT_TRUE(Exists(path));
  StopSameMachineBus();
  EXPECT_FALSE(SameMachineBusRunning());
  EXPECT_FALSE(Exists(path));
  StopSameMachineBus();  // one too many does nothing
  ASSERT_TRUE(StartSameMachineBus());
}

TEST_F(SameMachineBus, StartUnlinksEndpointsOfProcessesThatDied) {
  StopSameMachineBus();
  const std::string stale = dir_.File(EndpointFileName(kFakeA, static_cast<std::uint32_t>(DeadPid())));
  MakeStaleSocketFile(stale);
  // Our own name left over by an earlier process with this pid.
  MakeStaleSocketFile(dir_.File(OwnEndpointName()));
  ASSERT_TRUE(StartSameMachineBus()) << GetLastError();
  EXPECT_FALSE(Exists(stale));
  EXPECT_TRUE(Exists(dir_.File(OwnEndpointName())));
}

TEST_F(SameMachineBus, BroadcastReachesEveryOtherEndpointOnceAndUnlinksAStaleOne) {
  RecordingWindow window;
  FakeProcess a(dir_.path(), kFakeA);
  FakeProcess b(dir_.path(), kFakeB);
  const std::string stale = dir_.File(EndpointFileName(0x7F000013, Os().process_id()));
  MakeStaleSocketFile(stale);

  ASSERT_TRUE(PostMessage(HWND_BROADCAST, 0xC200, Key(window.hwnd()), 0x4631));
  for (FakeProcess* fake : {&a, &b}) {
    BusDatagram got;
    ASSERT_TRUE(fake->Next(&got));
    EXPECT_EQ(got.kind, BusKind::Post);
    EXPECT_EQ(got.sender, Os().process_id());
    EXPECT_EQ(got.target, kBusBroadcastTarget);
    EXPECT_EQ(got.message, 0xC200u);
    EXPECT_EQ(got.wparam, Key(window.hwnd()));
    EXPECT_EQ(got.lparam, 0x4631u);
    EXPECT_EQ(fake->from().path, SameMachineBusEndpointPath());
  }
  EXPECT_FALSE(Exists(stale));
  // This process's own window has it once, from the message layer, not again through the bus.
  a.Post(window.hwnd(), kMarker, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return window.count() == 2; }));
  EXPECT_EQ(window.received()[0].message, 0xC200u);
  EXPECT_EQ(window.received()[1].message, kMarker);
  EXPECT_TRUE(a.NothingWaiting());
  EXPECT_TRUE(b.NothingWaiting());
}

TEST_F(SameMachineBus, BroadcastFromAnotherProcessReachesEveryWindowHereAndGoesNoFurther) {
  RecordingWindow first;
  RecordingWindow second;
  FakeProcess a(dir_.path(), kFakeA);
  FakeProcess b(dir_.path(), kFakeB);
  a.Post(HWND_BROADCAST, 0xC201, 11, 22);
  ASSERT_TRUE(PumpUntil([&] { return first.count() == 1 && second.count() == 1; }));
  for (RecordingWindow* window : {&first, &second}) {
    EXPECT_EQ(window->received()[0].message, 0xC201u);
    EXPECT_EQ(window->received()[0].wparam, 11u);
    EXPECT_EQ(window->received()[0].lparam, 22);
  }
  EXPECT_TRUE(b.NothingWaiting());
}

TEST_F(SameMachineBus, PostsFromAnotherProcessReachOnlyLiveWindowsOfThisProcess) {
  RecordingWindow live;
  RecordingWindow gone;
  const HWND gone_handle = gone.hwnd();
  gone.Destroy();
  FakeProcess a(dir_.path(), kFakeA);
  FakeProcess b(dir_.path(), kFakeB);
  a.Post(gone_handle, 0xC202, 1, 0);
  a.Post(b.Window(1), 0xC202, 2, 0);  // not this process's: never passed on
  a.Post(live.hwnd(), 0xC202, 3, 0);
  ASSERT_TRUE(PumpUntil([&] { return live.count() >= 1; }));
  ASSERT_EQ(live.count(), 1);
  EXPECT_EQ(live.received()[0].wparam, 3u);
  EXPECT_TRUE(b.NothingWaiting());
}

TEST_F(SameMachineBus, PostAndIsWindowForAnotherProcessesWindow) {
  FakeProcess a(dir_.path(), kFakeA);
  EXPECT_TRUE(IsWindow(a.Window(3)));
  ASSERT_TRUE(PostMessage(a.Window(3), 0xC203, 7, -8));
  BusDatagram got;
  ASSERT_TRUE(a.Next(&got));
  EXPECT_EQ(got.kind, BusKind::Post);
  EXPECT_EQ(got.target, Key(a.Window(3)));
  EXPECT_EQ(got.message, 0xC203u);
  EXPECT_EQ(got.wparam, 7u);
  EXPECT_EQ(static_cast<LPARAM>(got.lparam), -8);

  const HWND nobody = WindowOf(0x7F0000AA, 1);
  EXPECT_FALSE(IsWindow(nobody));
  SetLastError(0);
  EXPECT_FALSE(PostMessage(nobody, 0xC203, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(SameMachineBus, SendToAnotherProcessReturnsItsAnswerAndAnInvalidWindowStaysGone) {
  FakeProcess a(dir_.path(), kFakeA);
  std::atomic<bool> ok{true};
  PlatformThread peer([&] {
    for (int i = 0; i < 3; ++i) {
      BusDatagram send;
      if (!a.Next(&send) || send.kind != BusKind::Send) {
        ok = false;
        return;
      }
      if (send.target == Key(a.Window(2))) {
        a.Answer(send, ERROR_INVALID_WINDOW_HANDLE, 0);
      } else if (send.message == WM_COPYDATA) {
        // Answers the number of bytes and the tag it saw.
        a.Answer(send, 0, static_cast<std::int64_t>(send.data.size() * 1000 + send.lparam));
      } else {
        a.Answer(send, 0, static_cast<std::int64_t>(send.wparam + send.lparam));
      }
    }
  });
  DWORD_PTR result = 0;
  ASSERT_TRUE(SendMessageTimeout(a.Window(1), 0xC204, 40, 2, SMTO_BLOCK, 10000, &result));
  EXPECT_EQ(result, 42u);
  const char text[] = "hello";
  COPYDATASTRUCT block{7, 5, const_cast<char*>(text)};
  ASSERT_TRUE(SendMessageTimeout(a.Window(1), WM_COPYDATA, 1, reinterpret_cast<LPARAM>(&block), SMTO_BLOCK,
                                 10000, &result));
  EXPECT_EQ(result, 5007u);
  SetLastError(0);
  EXPECT_FALSE(SendMessageTimeout(a.Window(2), 0xC204, 0, 0, SMTO_BLOCK, 10000, &result));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  peer.Join();
  EXPECT_TRUE(ok);
  EXPECT_FALSE(IsWindow(a.Window(2)));
  EXPECT_TRUE(IsWindow(a.Window(1)));
  // Known gone: refused without a datagram.
  EXPECT_FALSE(SendMessageTimeout(a.Window(2), 0xC204, 0, 0, SMTO_BLOCK, 10000, &result));
  EXPECT_TRUE(a.NothingWaiting());
}

TEST_F(SameMachineBus, CopyDataIsAnsweredWhenQueuedThenDeliveredOnceInOrder) {
  RecordingWindow window;  // this thread does not look at its queue until every answer is in
  FakeProcess a(dir_.path(), kFakeA);
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) {
    const Bytes data = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 0x5A};
    a.Send(1000 + i, window.hwnd(), WM_COPYDATA, i, 0x4632, 1000, data);
  }
  std::vector<bool> answered(kCount, false);
  for (int i = 0; i < kCount; ++i) {
    BusDatagram answer;
    ASSERT_TRUE(a.Next(&answer));
    ASSERT_EQ(answer.kind, BusKind::Result);
    ASSERT_GE(answer.sequence, 1000u);
    ASSERT_LT(answer.sequence, 1000u + kCount);
    EXPECT_EQ(answer.status, 0u);
    EXPECT_EQ(answer.result, 0);
    EXPECT_EQ(answer.target, Key(window.hwnd()));
    answered[answer.sequence - 1000] = true;
  }
  EXPECT_EQ(std::count(answered.begin(), answered.end(), true), kCount);
  EXPECT_EQ(window.count(), 0);

  // A retry of a number already taken is answered again, never delivered again.
  a.Send(1007, window.hwnd(), WM_COPYDATA, 7, 0x4632, 1000, {7, 0, 0x5A});
  BusDatagram again;
  ASSERT_TRUE(a.Next(&again));
  EXPECT_EQ(again.sequence, 1007u);
  EXPECT_EQ(again.status, 0u);
  // Sends are handed on in order, so had the retry been queued it would come before this.
  a.Send(5000, window.hwnd(), WM_COPYDATA, kMarker, 0x4632, 1000, {});
  ASSERT_TRUE(a.Next(&again));

  ASSERT_TRUE(PumpUntil([&] { return window.count() == kCount + 1; }));
  for (int i = 0; i < kCount; ++i) {
    const Seen& seen = window.received()[i];
    ASSERT_EQ(seen.message, static_cast<UINT>(WM_COPYDATA)) << i;
    EXPECT_EQ(seen.wparam, static_cast<WPARAM>(i));
    EXPECT_EQ(seen.lparam, 0x4632);
    EXPECT_EQ(seen.data, (Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 0x5A}));
    EXPECT_EQ(seen.source, kFakeA);
  }
  EXPECT_EQ(window.received()[kCount].wparam, kMarker);
  EXPECT_TRUE(window.received()[kCount].data.empty());
}

// A window that lives on a thread of its own, which dispatches until the window is dropped.
class PumpingWindow {
 public:
  PumpingWindow()
      : thread_([this] {
          window_ = std::make_unique<RecordingWindow>();
          ready_.store(window_->hwnd());
          PumpUntil([this] { return stop_.load(); });
          window_.reset();
        }) {
    while (ready_.load() == nullptr) Sleep(1);
  }
  ~PumpingWindow() {
    stop_ = true;
    thread_.Join();
  }
  HWND hwnd() const { return ready_.load(); }

 private:
  std::atomic<HWND> ready_{nullptr};
  std::atomic<bool> stop_{false};
  std::unique_ptr<RecordingWindow> window_;
  PlatformThread thread_;
};

TEST_F(SameMachineBus, ASendFromAnotherProcessIsAnsweredWithTheProceduresResult) {
  PumpingWindow window;
  FakeProcess a(dir_.path(), kFakeA);
  a.Send(1, window.hwnd(), kPing, 21, 0, INFINITE);
  a.Send(2, WindowOf(Os().process_id(), 0x7FFFFFF0), kPing, 1, 0);  // no such window here
  // The answers come as each is ready, not necessarily in order.
  std::map<std::uint64_t, BusDatagram> answers;
  for (int i = 0; i < 2; ++i) {
    BusDatagram answer;
    ASSERT_TRUE(a.Next(&answer));
    answers[answer.sequence] = answer;
  }
  ASSERT_EQ(answers.count(1), 1u);
  EXPECT_EQ(answers[1].status, 0u);
  EXPECT_EQ(answers[1].result, 42);
  ASSERT_EQ(answers.count(2), 1u);
  EXPECT_EQ(answers[2].status, ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(SameMachineBus, MessagesOfThisProcessNameItAsTheirSource) {
  RecordingWindow window;
  const HWND target = window.hwnd();
  ASSERT_TRUE(PostMessage(target, kPing, 1, 0));
  PlatformThread other([target] { EXPECT_EQ(SendMessage(target, kPing, 2, 0), 4); });
  ASSERT_TRUE(PumpUntil([&] { return window.count() == 2; }));
  other.Join();
  for (const Seen& seen : window.received()) EXPECT_EQ(seen.source, Os().process_id());
  EXPECT_EQ(GetMessageSourceProcess(), Os().process_id());  // outside any procedure
}

TEST_F(SameMachineBus, CopyDataBetweenTwoThreadsSendingToEachOtherAtOnceNeitherWaitsNorLoses) {
  constexpr int kCount = 1000;
  std::atomic<HWND> windows[2] = {nullptr, nullptr};
  std::vector<Seen> received[2];
  auto side = [&](int me) {
    RecordingWindow window;
    windows[me] = window.hwnd();
    while (windows[1 - me].load() == nullptr) Sleep(1);
    const HWND other = windows[1 - me].load();
    for (int i = 0; i < kCount; ++i) {
      std::uint32_t value = static_cast<std::uint32_t>(i);
      COPYDATASTRUCT block{static_cast<ULONG_PTR>(me), sizeof value, &value};
      DWORD_PTR result = 1;
      // Both threads block in their sends; a round trip would hold each for the other's time-out.
      ASSERT_TRUE(SendCopyData(other, i, &block, SMTO_BLOCK, 1000, &result)) << i << " " << GetLastError();
      EXPECT_EQ(result, 0u);
      if (i % 7 == 0) {
        MSG msg;
        while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
      }
    }
    ASSERT_TRUE(PumpUntil([&] { return window.count() == kCount; }));
    // The other side may still be handing its last ones over: stay until it is done too.
    received[me] = window.received();
    windows[me] = nullptr;
    PumpUntil([&] { return windows[1 - me].load() == nullptr; });
  };
  PlatformThread first([&] { side(0); });
  PlatformThread second([&] { side(1); });
  first.Join();
  second.Join();
  for (int me = 0; me < 2; ++me) {
    SCOPED_TRACE(me);
    ASSERT_EQ(received[me].size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
      ASSERT_EQ(received[me][i].wparam, static_cast<WPARAM>(i));
      EXPECT_EQ(received[me][i].lparam, 1 - me);
      EXPECT_EQ(received[me][i].source, Os().process_id());
    }
  }
}

TEST_F(SameMachineBus, CopyDataToAWindowOfThisThreadIsADirectCall) {
  RecordingWindow window;
  const char text[] = "abc";
  COPYDATASTRUCT block{9, 3, const_cast<char*>(text)};
  DWORD_PTR result = 0;
  ASSERT_TRUE(SendCopyData(window.hwnd(), 21, &block, SMTO_BLOCK, 1000, &result));
  EXPECT_EQ(result, 42u);  // its own answer
  ASSERT_EQ(window.count(), 1);
  EXPECT_EQ(window.received()[0].data, (Bytes{'a', 'b', 'c'}));
  const HWND gone = window.hwnd();
  window.Destroy();
  SetLastError(0);
  EXPECT_FALSE(SendCopyData(gone, 21, &block, SMTO_BLOCK, 1000, &result));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(SendCopyData(gone, 21, nullptr, SMTO_BLOCK, 1000, &result));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SameMachineBus, ASendNotStartedWithinItsSendersTimeIsNeverDelivered) {
  RecordingWindow window;  // not dispatching while the time runs out
  FakeProcess a(dir_.path(), kFakeA);
  a.Send(1, window.hwnd(), kPing, 5, 0, 30);
  BusDatagram answer;
  ASSERT_TRUE(a.Next(&answer));
  EXPECT_EQ(answer.sequence, 1u);
  EXPECT_EQ(answer.status, ERROR_TIMEOUT);
  a.Post(window.hwnd(), kMarker, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return window.count() >= 1; }));
  ASSERT_EQ(window.count(), 1);
  EXPECT_EQ(window.received()[0].message, kMarker);
}

TEST_F(SameMachineBus, ARetryOfASendThatGotNoAnswerReusesItsNumber) {
  FakeProcess a(dir_.path(), kFakeA);
  DWORD_PTR result = 0;
  SetLastError(0);
  // Nobody answers: a time-out past the grace period.
  EXPECT_FALSE(SendMessageTimeout(a.Window(1), kPing, 1, 2, SMTO_BLOCK, 10, &result));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  BusDatagram first;
  ASSERT_TRUE(a.Next(&first));

  PlatformThread peer([&] {
    BusDatagram send;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(a.Next(&send));
      if (i == 0) {
        EXPECT_EQ(send.sequence, first.sequence);
      } else {
        EXPECT_NE(send.sequence, first.sequence);
      }
      a.Answer(send, 0, 9);
    }
  });
  EXPECT_TRUE(SendMessageTimeout(a.Window(1), kPing, 1, 2, SMTO_BLOCK, 10000, &result));  // the retry
  EXPECT_EQ(result, 9u);
  EXPECT_TRUE(SendMessageTimeout(a.Window(1), kPing, 1, 3, SMTO_BLOCK, 10000, &result));  // a new send
  peer.Join();
}

// A process that binds an endpoint of the given id, says so on a pipe, then does what `then` says.
// Only system calls run in the child: the parent has threads.
pid_t StartChildEndpoint(const std::string& directory, std::uint32_t id, bool receive_one_then_exit,
                         int* ready) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  const std::string prefix = directory + "/" + std::to_string(id) + "-";
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    jztest::EndWithParent(parent);  // it waits for ever unless killed
    close(pipe_fds[0]);
    char name[sizeof(sockaddr_un::sun_path)];
    snprintf(name, sizeof name, "%s%d", prefix.c_str(), static_cast<int>(getpid()));
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", name);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(2);
    const char one = 1;
    if (write(pipe_fds[1], &one, 1) != 1) _exit(3);
    if (receive_one_then_exit) {
      char buffer[256];
      recv(fd, buffer, sizeof buffer, 0);
      _exit(0);
    }
    for (;;) pause();
  }
  close(pipe_fds[1]);
  char one = 0;
  if (read(pipe_fds[0], &one, 1) != 1) one = 0;
  close(pipe_fds[0]);
  *ready = one;
  return child;
}

TEST_F(SameMachineBus, AWindowOfAProcessThatDiedIsGoneAndSendsToItFailAtOnce) {
  int ready = 0;
  const pid_t child = StartChildEndpoint(dir_.path(), 0x7F000021, false, &ready);
  ASSERT_GT(child, 0);
  ASSERT_EQ(ready, 1);
  const HWND window = WindowOf(0x7F000021, 1);
  const std::string file = dir_.File(EndpointFileName(0x7F000021, static_cast<std::uint32_t>(child)));
  EXPECT_TRUE(IsWindow(window));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(Exists(file));  // a death leaves its file behind
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(Exists(file));
  DWORD_PTR result = 0;
  SetLastError(0);
  EXPECT_FALSE(SendMessageTimeout(window, kPing, 0, 0, SMTO_BLOCK, 60000, &result));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(PostMessage(window, kPing, 0, 0));
}

TEST_F(SameMachineBus, ASendFailsAsGoneWhenItsTargetDiesWhileItWaits) {
  int ready = 0;
  const pid_t child = StartChildEndpoint(dir_.path(), 0x7F000022, true, &ready);
  ASSERT_GT(child, 0);
  ASSERT_EQ(ready, 1);
  PlatformThread reaper([child] { waitpid(child, nullptr, 0); });
  DWORD_PTR result = 0;
  SetLastError(0);
  // The child takes the send and exits without answering; a minute's time-out does not run out.
  EXPECT_FALSE(SendMessageTimeout(WindowOf(0x7F000022, 1), kPing, 0, 0, SMTO_BLOCK, 60000, &result));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(SameMachineBus, DatagramsNotFromAnEndpointOfTheirOwnProcessAreDropped) {
  RecordingWindow window;
  FakeProcess good(dir_.path(), kFakeA);
  BusDatagram post;
  post.kind = BusKind::Post;
  post.sender = 0x7F000031;
  post.target = Key(window.hwnd());
  post.message = kPing;
  const Bytes bytes = EncodeBusDatagram(post);
  auto send_from = [&](const std::string& bind_to, const Bytes& what) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    if (!bind_to.empty()) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, bind_to.c_str(), sizeof address.sun_path - 1);
      ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, SameMachineBusEndpointPath().c_str(), sizeof to.sun_path - 1);
    EXPECT_EQ(sendto(fd, what.data(), what.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(what.size()));
    close(fd);
    if (!bind_to.empty()) unlink(bind_to.c_str());
  };
  Bytes other_sender = bytes;
  other_sender[8] = 0x32;  // says 0x7F000032, comes from 0x7F000031
  const std::string own_pid = std::to_string(Os().process_id());
  const struct {
    const char* name;
    std::string bind_to;
    Bytes bytes;
    bool bad_sender;
  } cases[] = {
      {"an unbound socket", "", bytes, true},
      {"a name with another pid", dir_.File("2130706481-1"), bytes, true},
      {"a name that is no endpoint's", dir_.File("someone"), bytes, true},
      {"not a datagram of the bus", dir_.File("2130706481-" + own_pid), Bytes{1, 2, 3, 4}, false},
      {"a sender id other than its file's", dir_.File("2130706481-" + own_pid), other_sender, false},
      {"a sender's name with another pid", dir_.File("2130706481-1.s1"), bytes, true},
      {"a sender's, not a datagram of the bus", dir_.File("2130706481-" + own_pid + ".s1"), Bytes{1, 2, 3, 4},
       false},
      {"a sender's, with a sender id other than its file's", dir_.File("2130706481-" + own_pid + ".s2"),
       other_sender, false},
      {"a lane's name", dir_.File("2130706481-" + own_pid + ".3"), bytes, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SameMachineBusCounters before = GetSameMachineBusCounters();
    send_from(c.bind_to, c.bytes);
    const int seen = window.count();
    good.Post(window.hwnd(), kMarker, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return window.count() > seen; }));
    EXPECT_EQ(window.count(), seen + 1);
    EXPECT_EQ(window.received().back().message, kMarker);
    const SameMachineBusCounters after = GetSameMachineBusCounters();
    EXPECT_EQ(after.bad_sender - before.bad_sender, c.bad_sender ? 1u : 0u);
    EXPECT_EQ(after.malformed - before.malformed, c.bad_sender ? 0u : 1u);
  }
}

TEST_F(SameMachineBus, DatagramsFromAnotherUserAreRefused) {
  if (!IsRoot()) GTEST_SKIP() << "running a peer as another user needs root";
  RecordingWindow window;
  FakeProcess good(dir_.path(), kFakeA);
  BusDatagram post;
  post.kind = BusKind::Post;
  post.sender = 0x7F000041;
  post.target = kBusBroadcastTarget;
  post.message = kPing;
  const Bytes bytes = EncodeBusDatagram(post);
  const std::string prefix = dir_.path() + "/" + std::to_string(0x7F000041) + "-";
  const std::string bus = SameMachineBusEndpointPath();
  const SameMachineBusCounters before = GetSameMachineBusCounters();

  // The child binds and connects while it is root (the directory is closed to anyone else), then
  // becomes nobody and sends: the credentials that come with the datagram are nobody's.
  const pid_t child = fork();
  if (child == 0) {
    char name[sizeof(sockaddr_un::sun_path)];
    snprintf(name, sizeof name, "%s%d", prefix.c_str(), static_cast<int>(getpid()));
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", name);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, bus.c_str(), sizeof to.sun_path - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
      _exit(2);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0 || getuid() != 65534) _exit(3);
    if (send(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) _exit(4);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  good.Post(window.hwnd(), kMarker, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return window.count() >= 1; }));
  ASSERT_EQ(window.count(), 1);
  EXPECT_EQ(window.received()[0].message, kMarker);
  EXPECT_EQ(GetSameMachineBusCounters().foreign_user - before.foreign_user, 1u);
}

TEST_F(SameMachineBus, FloodInBothDirectionsAtOnceLosesAndRepeatsNothing) {
  FakeProcess a(dir_.path(), kFakeA);
  constexpr int kCount = 2000;
  std::atomic<HWND> here{nullptr};
  std::atomic<bool> sent_all{false};
  std::vector<Seen> received_here;
  // This process's side: a thread that sends kCount blocks to the other side, each waiting for
  // its answer, and takes what arrives for its window whenever it looks at its queue.
  PlatformThread sender([&] {
    RecordingWindow window;
    here = window.hwnd();
    for (int i = 0; i < kCount; ++i) {
      std::uint32_t value = static_cast<std::uint32_t>(i);
      COPYDATASTRUCT block{0x4632, sizeof value, &value};
      DWORD_PTR result = 1;
      ASSERT_TRUE(SendMessageTimeout(a.Window(1), WM_COPYDATA, i, reinterpret_cast<LPARAM>(&block),
                                     SMTO_BLOCK | SMTO_ABORTIFHUNG, 1000, &result))
          << i << " " << GetLastError();
      EXPECT_EQ(result, 0u);
      MSG msg;
      while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
    }
    sent_all = true;
    ASSERT_TRUE(PumpUntil([&] { return window.count() == kCount; }));
    received_here = window.received();
  });
  while (here.load() == nullptr) Sleep(1);

  // The other side: answers every block at once and sends its own, as a bus would.
  std::vector<std::uint32_t> received_there;
  int answered = 0;
  int next = 0;
  std::uint64_t sequence = 1;
  const std::uint64_t give_up = Os().monotonic_ms() + 60000;
  while ((received_there.size() < kCount || answered < kCount) && Os().monotonic_ms() < give_up) {
    BusDatagram got;
    while (a.Next(&got, 0)) {
      if (got.kind == BusKind::Send) {
        std::uint32_t value = 0;
        if (got.data.size() == sizeof value) std::memcpy(&value, got.data.data(), sizeof value);
        received_there.push_back(value);
        a.Answer(got, 0, 0);
      } else if (got.kind == BusKind::Result) {
        EXPECT_EQ(got.status, 0u);
        ++answered;
      }
    }
    if (next < kCount) {
      const Bytes data = {static_cast<std::uint8_t>(next), static_cast<std::uint8_t>(next >> 8)};
      a.Send(sequence++, here.load(), WM_COPYDATA, next, 0x4632, 1000, data);
      ++next;
    } else {
      pollfd entry{a.endpoint().Descriptor(), POLLIN, 0};
      poll(&entry, 1, 5);
    }
  }
  sender.Join();
  ASSERT_EQ(received_there.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(received_there[i], static_cast<std::uint32_t>(i)) << i;
  EXPECT_EQ(answered, kCount);
  ASSERT_EQ(received_here.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(received_here[i].wparam, static_cast<WPARAM>(i)) << i;
    EXPECT_EQ(received_here[i].data,
              (Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}));
  }
}

TEST_F(SameMachineBus, ACopyFromAnotherProcessKeepsItsPlaceBehindASendTheRelayHolds) {
  RecordingWindow window;  // this thread does not look at its queue until the copies are answered
  FakeProcess a(dir_.path(), kFakeA);
  // A plain send goes through the relay, which holds it until this thread dispatches it; the
  // copies after it must not pass it on their way to the queue.
  a.Send(1, window.hwnd(), kPing, 5, 0, 10000);
  for (int i = 0; i < 3; ++i)
    a.Send(10 + i, window.hwnd(), WM_COPYDATA, i, 0x4632, 1000, {static_cast<std::uint8_t>(i)});
  for (int i = 0; i < 3; ++i) {
    BusDatagram answer;
    ASSERT_TRUE(a.Next(&answer));
    EXPECT_EQ(answer.sequence, 10u + i);  // the copies, answered once queued
    EXPECT_EQ(answer.status, 0u);
  }
  ASSERT_TRUE(PumpUntil([&] { return window.count() == 4; }));
  EXPECT_EQ(window.received()[0].message, kPing);
  for (int i = 0; i < 3; ++i) {
    const Seen& seen = window.received()[1 + i];
    EXPECT_EQ(seen.message, static_cast<UINT>(WM_COPYDATA));
    EXPECT_EQ(seen.wparam, static_cast<WPARAM>(i));
    EXPECT_EQ(seen.data, (Bytes{static_cast<std::uint8_t>(i)}));
    EXPECT_EQ(seen.source, kFakeA);
  }
  BusDatagram answer;
  ASSERT_TRUE(a.Next(&answer));
  EXPECT_EQ(answer.sequence, 1u);
  EXPECT_EQ(answer.result, 10);
  // With the relay idle again, a copy goes straight to the queue, as the first of its kind did.
  a.Send(20, window.hwnd(), WM_COPYDATA, 9, 0x4632, 1000, {});
  ASSERT_TRUE(a.Next(&answer));
  ASSERT_TRUE(PumpUntil([&] { return window.count() == 5; }));
  EXPECT_EQ(window.received()[4].source, kFakeA);
}

// Counts of the seam's look-ups while a test's hooks are in place.
std::atomic<int> g_path_infos{0};
std::atomic<int> g_process_checks{0};
std::atomic<int> g_user_ids{0};
int (*g_real_path_info)(const char*, OsPathInfo*) = nullptr;
int (*g_real_process_check)(std::uint32_t) = nullptr;
std::uint32_t (*g_real_user_id)() = nullptr;

TEST_F(SameMachineBus, APeerIsLookedAtOnceAndEveryDatagramStillCarriesItsChecks) {
  RecordingWindow window;
  FakeProcess a(dir_.path(), kFakeA);
  ASSERT_TRUE(PostMessage(a.Window(1), kPing, 0, 0));  // found: its file looked at
  BusDatagram got;
  ASSERT_TRUE(a.Next(&got));

  g_real_path_info = Os().path_info;
  g_real_process_check = Os().process_check;
  g_real_user_id = Os().user_id;
  g_path_infos = g_process_checks = g_user_ids = 0;
  {
    const ScopedOsHook<int (*)(const char*, OsPathInfo*)> path_hook(&OsCalls::path_info,
                                                                    [](const char* path, OsPathInfo* info) {
                                                                      g_path_infos.fetch_add(1);
                                                                      return g_real_path_info(path, info);
                                                                    });
    const ScopedOsHook<int (*)(std::uint32_t)> process_hook(&OsCalls::process_check, [](std::uint32_t pid) {
      g_process_checks.fetch_add(1);
      return g_real_process_check(pid);
    });
    const ScopedOsHook<std::uint32_t (*)()> user_hook(&OsCalls::user_id, [] {
      g_user_ids.fetch_add(1);
      return g_real_user_id();
    });
    // Sends to a known peer, and datagrams received from it: no look at files, processes or users.
    PlatformThread peer([&] {
      for (int i = 0; i < 10; ++i) {
        BusDatagram send;
        ASSERT_TRUE(a.Next(&send));
        a.Answer(send, 0, static_cast<std::int64_t>(send.wparam));
      }
    });
    for (int i = 0; i < 10; ++i) {
      DWORD_PTR result = 0;
      ASSERT_TRUE(SendMessageTimeout(a.Window(1), kPing, i, 0, SMTO_BLOCK, 10000, &result));
      EXPECT_EQ(result, static_cast<DWORD_PTR>(i));
    }
    peer.Join();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(PostMessage(a.Window(1), kPing, i, 0));
    for (int i = 0; i < 10; ++i) a.Post(window.hwnd(), kMarker, i, 0);
    ASSERT_TRUE(PumpUntil([&] { return window.count() == 10; }));
    EXPECT_EQ(g_path_infos.load(), 0);
    EXPECT_EQ(g_process_checks.load(), 0);
    EXPECT_EQ(g_user_ids.load(), 0);
  }
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(a.Next(&got));  // the posts

  // Its checks still hold for every datagram: one from a socket outside the directory, after the
  // trusted ones, is dropped.
  const SameMachineBusCounters before = GetSameMachineBusCounters();
  {
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    BusDatagram post;
    post.kind = BusKind::Post;
    post.sender = kFakeA;
    post.target = Key(window.hwnd());
    post.message = kPing;
    const Bytes bytes = EncodeBusDatagram(post);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, SameMachineBusEndpointPath().c_str(), sizeof to.sun_path - 1);
    EXPECT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  a.Post(window.hwnd(), kMarker, 99, 0);
  ASSERT_TRUE(PumpUntil([&] { return window.count() == 11; }));
  EXPECT_EQ(window.received().back().wparam, 99u);
  EXPECT_EQ(GetSameMachineBusCounters().bad_sender - before.bad_sender, 1u);

  // A peer that is gone is found so by the send itself: its file removed, and an endpoint of that
  // id again is found afresh.
  a.endpoint().Close();
  SetLastError(0);
  EXPECT_FALSE(PostMessage(a.Window(2), kPing, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  FakeProcess again(dir_.path(), kFakeA);
  ASSERT_TRUE(PostMessage(again.Window(2), kPing, 3, 0));
  ASSERT_TRUE(again.Next(&got));
  EXPECT_EQ(got.wparam, 3u);

  // Its process ended (its file stays, nothing bound there): the next send fails at once, without
  // a look at the process first, and the stale file goes.
  int ready = 0;
  const pid_t child = StartChildEndpoint(dir_.path(), 0x7F000023, false, &ready);
  ASSERT_GT(child, 0);
  ASSERT_EQ(ready, 1);
  const HWND there = WindowOf(0x7F000023, 1);
  const std::string file = dir_.File(EndpointFileName(0x7F000023, static_cast<std::uint32_t>(child)));
  ASSERT_TRUE(PostMessage(there, kPing, 0, 0));  // found
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(Exists(file));
  DWORD_PTR result = 0;
  SetLastError(0);
  EXPECT_FALSE(SendMessageTimeout(there, kPing, 0, 0, SMTO_BLOCK, 60000, &result));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(Exists(file));
}

TEST_F(SameMachineBus, ACopyQueuedOnlyLeavesBeforeItsAnswerAndARefusalMarksTheWindowGone) {
  FakeProcess a(dir_.path(), kFakeA);
  const char text[] = "abc";
  COPYDATASTRUCT block{0x4632, 3, const_cast<char*>(text)};
  DWORD_PTR result = 7;
  // Nobody answers yet: the calls return all the same, each with a number of its own.
  ASSERT_TRUE(SendCopyData(a.Window(1), 5, &block, SMTO_BLOCK | SMTO_QUEUEONLY, 1000, &result));
  EXPECT_EQ(result, 0u);
  ASSERT_TRUE(SendCopyData(a.Window(1), 6, &block, SMTO_BLOCK | SMTO_QUEUEONLY, 1000, &result));
  BusDatagram first, second;
  ASSERT_TRUE(a.Next(&first));
  ASSERT_TRUE(a.Next(&second));
  for (const BusDatagram* got : {&first, &second}) {
    EXPECT_EQ(got->kind, BusKind::Send);
    EXPECT_EQ(got->message, static_cast<UINT>(WM_COPYDATA));
    EXPECT_EQ(got->target, Key(a.Window(1)));
    EXPECT_EQ(got->lparam, 0x4632u);
    EXPECT_EQ(got->data, (Bytes{'a', 'b', 'c'}));
  }
  EXPECT_EQ(first.wparam, 5u);
  EXPECT_EQ(second.wparam, 6u);
  EXPECT_NE(first.sequence, second.sequence);

  const SameMachineBusCounters before = GetSameMachineBusCounters();
  a.Answer(first, 0, 0);
  a.Answer(second, ERROR_INVALID_WINDOW_HANDLE, 0);
  ASSERT_TRUE(jztest::WaitUntil([&] { return !IsWindow(a.Window(1)); }));
  EXPECT_EQ(GetSameMachineBusCounters().copies_refused - before.copies_refused, 1u);
  SetLastError(0);
  EXPECT_FALSE(SendCopyData(a.Window(1), 7, &block, SMTO_BLOCK | SMTO_QUEUEONLY, 1000, &result));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_TRUE(a.NothingWaiting());
  EXPECT_TRUE(IsWindow(a.Window(2)));  // only that window
  // Without SMTO_BLOCK the call waits for its answer as ever.
  PlatformThread peer([&] {
    BusDatagram send;
    ASSERT_TRUE(a.Next(&send));
    a.Answer(send, 0, 0);
  });
  ASSERT_TRUE(SendCopyData(a.Window(2), 8, &block, SMTO_QUEUEONLY, 10000, &result));
  peer.Join();
}

}  // namespace

TEST_F(SameMachineBus, ACopyThatWaitsForARefusalOnlyIsAnsweredOnlyWhenRefused) {
  RecordingWindow window;
  FakeProcess a(dir_.path(), kFakeA);
  auto send = [&](std::uint64_t sequence, HWND to, WPARAM wparam, bool refusal_only) {
    BusDatagram copy;
    copy.kind = BusKind::Send;
    copy.sender = a.id();
    copy.sequence = sequence;
    copy.target = Key(to);
    copy.message = WM_COPYDATA;
    copy.wait_ms = 1000;
    copy.refusal_only = refusal_only;
    copy.wparam = wparam;
    copy.lparam = 0x4632;
    copy.data = {static_cast<std::uint8_t>(wparam)};
    a.SendBytes(EncodeBusDatagram(copy));
  };
  send(1, window.hwnd(), 1, true);
  send(2, window.hwnd(), 2, false);  // answered: behind the first, so the first had its chance
  BusDatagram answer;
  ASSERT_TRUE(a.Next(&answer));
  EXPECT_EQ(answer.sequence, 2u);
  EXPECT_EQ(answer.status, 0u);
  // Refused (no such window): that is answered, to a sender that did not wait.
  const HWND gone = reinterpret_cast<HWND>((static_cast<std::uintptr_t>(getpid()) << 32) | 0x7FFFFFF0u);
  send(3, gone, 3, true);
  ASSERT_TRUE(a.Next(&answer));
  EXPECT_EQ(answer.sequence, 3u);
  EXPECT_EQ(answer.status, static_cast<std::uint32_t>(ERROR_INVALID_WINDOW_HANDLE));
  // A number taken again (a datagram repeated) is neither delivered again nor answered.
  send(1, window.hwnd(), 1, true);
  send(4, window.hwnd(), 4, false);
  ASSERT_TRUE(a.Next(&answer));
  EXPECT_EQ(answer.sequence, 4u);
  ASSERT_TRUE(PumpUntil([&] { return window.count() == 3; }));
  EXPECT_EQ(window.received()[0].wparam, 1u);
  EXPECT_EQ(window.received()[1].wparam, 2u);
  EXPECT_EQ(window.received()[2].wparam, 4u);
  EXPECT_TRUE(a.NothingWaiting());
}

// The receiver's record of the numbers it took holds the last kMaxSeenSends of them, however many
// came before: each of those that comes again is taken as a retry; one recorded before them is
// delivered again.
TEST_F(SameMachineBus, ANumberComingAgainIsARetryWhileAmongTheLastRecorded) {
  RecordingWindow window;
  FakeProcess a(dir_.path(), kFakeA);
  auto send = [&](std::uint64_t sequence, bool refusal_only) {
    BusDatagram copy;
    copy.kind = BusKind::Send;
    copy.sender = a.id();
    copy.sequence = sequence;
    copy.target = Key(window.hwnd());
    copy.message = WM_COPYDATA;
    copy.wait_ms = 1000;
    copy.refusal_only = refusal_only;
    copy.wparam = static_cast<WPARAM>(sequence);
    copy.lparam = 0x4632;
    a.SendBytes(EncodeBusDatagram(copy));
  };
  // Answered: everything sent before it has been handed on.
  auto fence = [&](std::uint64_t sequence) {
    send(sequence, false);
    BusDatagram answer;
    ASSERT_TRUE(a.Next(&answer));
    EXPECT_EQ(answer.sequence, sequence);
    EXPECT_EQ(answer.status, 0u);
  };
  // The copies' numbers scattered (as a sender's are among its receivers), so that many share
  // a place in the receiver's index.
  auto number = [](std::uint64_t i) {
    std::uint64_t z = (i + 1) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return (z ^ (z >> 31)) | 1;
  };
  constexpr std::uint64_t kSent = kMaxSeenSends + 300;
  for (std::uint64_t i = 0; i < kSent; ++i) send(number(i), true);
  fence(2'000'000);
  // Recorded: the copies and the fence; the first copies forgotten.
  constexpr std::uint64_t kForgotten = kSent + 1 - kMaxSeenSends;
  // Every copy still recorded, oldest first and newest first: none delivered again.
  for (std::uint64_t i = kForgotten; i < kSent; ++i) send(number(i), true);
  for (std::uint64_t i = kSent; i-- > kForgotten;) send(number(i), true);
  fence(2'000'001);
  ASSERT_TRUE(PumpUntil([&] { return window.count() == static_cast<int>(kSent) + 2; }));
  // The first and the last of those forgotten: delivered again.
  send(number(0), true);
  send(number(kForgotten - 1), true);
  fence(2'000'002);
  ASSERT_TRUE(PumpUntil([&] { return window.count() == static_cast<int>(kSent) + 5; }));
  const auto& got = window.received();
  EXPECT_EQ(got[got.size() - 3].wparam, static_cast<WPARAM>(number(0)));
  EXPECT_EQ(got[got.size() - 2].wparam, static_cast<WPARAM>(number(kForgotten - 1)));
  EXPECT_TRUE(a.NothingWaiting());
}

// A block sent noticing its refusal leaves without waiting for an answer. A refusal from the
// endpoint it went to, for its number, reaches the take of the window it was sent for, once, with
// what tells which block it was; another endpoint's answer for that number, an answer that it was
// delivered, a second refusal and one for a number never noticed reach nobody.
TEST_F(SameMachineBus, ARefusalOfABlockSentNoticingItReachesItsSendersTakeOnce) {
  RecordingWindow own;
  FakeProcess a(dir_.path(), kFakeA);
  FakeProcess b(dir_.path(), kFakeB);
  struct Refusal {
    HWND window;
    WPARAM wparam;
    ULONG_PTR tag;
    Bytes head;
    DWORD error;
  };
  std::mutex mutex;
  std::vector<Refusal> refusals;
  SetSameMachineRefusalTake(own.hwnd(), [&](HWND window, WPARAM wparam, ULONG_PTR tag,
                                            const unsigned char* head, DWORD size, DWORD error) {
    const std::lock_guard<std::mutex> hold(mutex);
    refusals.push_back(Refusal{window, wparam, tag, Bytes(head, head + size), error});
  });
  Bytes block(100);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i + 1);
  COPYDATASTRUCT record{0x4632, static_cast<DWORD>(block.size()), block.data()};
  DWORD_PTR result = 7;
  ASSERT_NE(QueueCopyDataNoticingRefusal(own.hwnd(), a.Window(1), 5, &record, 1000, &result), 0);
  EXPECT_EQ(result, 0u);
  BusDatagram sent;
  ASSERT_TRUE(a.Next(&sent));
  EXPECT_EQ(sent.kind, BusKind::Send);
  EXPECT_TRUE(sent.refusal_only);
  EXPECT_EQ(sent.data, block);

  b.Answer(sent, ERROR_INVALID_WINDOW_HANDLE, 0);
  a.Answer(sent, 0, 0);
  a.Answer(sent, ERROR_NOT_ENOUGH_QUOTA, 0);
  a.Answer(sent, ERROR_TIMEOUT, 0);
  BusDatagram other = sent;
  other.sequence += 1000;
  a.Answer(other, ERROR_NOT_ENOUGH_QUOTA, 0);
  // Read behind all of them.
  a.Post(own.hwnd(), WM_USER + 5, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return own.count() == 1; }));
  SetSameMachineRefusalTake(own.hwnd(), BusRefusalTake());
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].window, a.Window(1));
  EXPECT_EQ(refusals[0].wparam, 5u);
  EXPECT_EQ(refusals[0].tag, 0x4632u);
  EXPECT_EQ(refusals[0].head, Bytes(block.begin(), block.begin() + kRefusalHeadBytes));
  EXPECT_EQ(refusals[0].error, static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
}

// Who reads the endpoint: the receiving thread, or a thread waiting in WaitReadingSameMachineBus,
// one at a time. Whoever reads, every copy is delivered once, in order.
TEST_F(SameMachineBus, WaitersReadTheEndpointThemselvesTakingTurnsWithTheReceivingThread) {
  RecordingWindow window;  // this thread looks at its queue only at the end
  FakeProcess a(dir_.path(), kFakeA);
  int sent = 0;
  std::vector<bool> answered;
  auto send_copies = [&](int count) {
    for (int i = 0; i < count; ++i, ++sent) {
      a.Send(100 + sent, window.hwnd(), WM_COPYDATA, sent, 0x4632, 1000, {static_cast<std::uint8_t>(sent)});
      answered.push_back(false);
    }
  };
  auto take_answers = [&](int count) {
    for (int i = 0; i < count; ++i) {
      BusDatagram answer;
      ASSERT_TRUE(a.Next(&answer));
      ASSERT_GE(answer.sequence, 100u);
      ASSERT_LT(answer.sequence, 100u + answered.size());
      EXPECT_FALSE(answered[answer.sequence - 100]) << "answered twice";
      answered[answer.sequence - 100] = true;
      EXPECT_EQ(answer.status, 0u);
    }
  };
  const BusReadCounts start = GetSameMachineBusReadCounts();
  ASSERT_EQ(start.readers, 0);

  // 1. No thread waits: the receiving thread reads, and is held inside its read (the read turn
  //    held) while a waiter finds something to read too.
  std::atomic<bool> hold{true};
  std::atomic<int> reads{0};
  SetSameMachineBusReadHook([&] {
    if (reads.fetch_add(1) == 0)
      while (hold.load()) std::this_thread::yield();
  });
  send_copies(1);
  ASSERT_TRUE(WaitUntil([&] { return reads.load() == 1; }));
  EXPECT_EQ(GetSameMachineBusReadCounts().by_receiver, start.by_receiver + 1);
  const HANDLE stop = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> waits{0};
  PlatformThread waiter([&] {
    for (;;) {
      waits.fetch_add(1);
      const int seen = WaitReadingSameMachineBus(stop, INFINITE);
      if (seen == 0 || seen < 0) return;
    }
  });
  // Whatever fails below, the waiter is let go before it is joined.
  struct LetGo {
    HANDLE stop;
    ~LetGo() { SetEvent(stop); }
  } let_go{stop};
  ASSERT_TRUE(WaitUntil([&] { return GetSameMachineBusReadCounts().readers == 1; }));
  send_copies(1);
  ASSERT_TRUE(WaitUntil([&] { return GetSameMachineBusReadCounts().turn_missed > start.turn_missed; }));
  hold = false;
  take_answers(2);

  // 2. The waiter waits on alone: the receiving thread steps back and then sleeps until the last
  //    reader leaves (one that took the endpoint back between two of the waiter's waits steps back
  //    at the next datagram that finds the waiter waiting: one more copy each while until it has).
  //    What comes then is the waiter's to read, as the receiving thread does not look.
  int looks = 0;
  auto until_receiver_asleep = [&] {
    return WaitUntil([&] {
      const BusReadCounts now = GetSameMachineBusReadCounts();
      if (now.receiver_asleep && now.readers == 1) return true;
      if (++looks % 64 == 0) {
        send_copies(1);
        take_answers(1);
      }
      return false;
    });
  };
  ASSERT_TRUE(until_receiver_asleep());
  const BusReadCounts before_waiter = GetSameMachineBusReadCounts();
  send_copies(1);
  take_answers(1);
  EXPECT_EQ(GetSameMachineBusReadCounts().by_waiters, before_waiter.by_waiters + 1);
  EXPECT_EQ(GetSameMachineBusReadCounts().by_receiver, before_waiter.by_receiver);

  // 3. The waiter leaves while the receiving thread sleeps: it wakes it, which reads again.
  ASSERT_TRUE(until_receiver_asleep());
  SetEvent(stop);
  waiter.Join();
  EXPECT_EQ(GetSameMachineBusReadCounts().readers, 0);
  const BusReadCounts before_receiver = GetSameMachineBusReadCounts();
  send_copies(3);
  take_answers(3);
  EXPECT_EQ(GetSameMachineBusReadCounts().by_receiver, before_receiver.by_receiver + 3);
  EXPECT_EQ(GetSameMachineBusReadCounts().by_waiters, before_receiver.by_waiters);

  ASSERT_TRUE(PumpUntil([&] { return window.count() == sent; }));
  for (int i = 0; i < sent; ++i) {
    EXPECT_EQ(window.received()[i].wparam, static_cast<WPARAM>(i));
    EXPECT_EQ(window.received()[i].data, (Bytes{static_cast<std::uint8_t>(i)}));
  }
  EXPECT_TRUE(a.NothingWaiting());
  SetSameMachineBusReadHook({});
  CloseHandle(stop);
}

// ---------------------------------------------------------------------------------------------
// Lanes

TEST_F(SameMachineBus, TheLanesAreBoundBesideTheEndpointGoWithItAndAreSweptWithTheStaleAndTheSenders) {
  for (int k = 0; k < kBusLanes; ++k) {
    struct stat st {};
    ASSERT_EQ(lstat(OwnLanePath(k).c_str(), &st), 0) << k;
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
  }
  EXPECT_FALSE(Exists(OwnLanePath(kBusLanes)));
  const std::string own_first_lane = OwnLanePath(0);
  StopSameMachineBus();
  for (int k = 0; k < kBusLanes; ++k)
    EXPECT_FALSE(Exists(dir_.File(LaneFileName(Os().process_id(), Os().process_id(), k))));
  // What a process that died left, and this process's own name left by an earlier one.
  const std::uint32_t dead = static_cast<std::uint32_t>(DeadPid());
  const std::string stale_lane = dir_.File(LaneFileName(kFakeA, dead, 3));
  const std::string stale_sender = dir_.File(SenderFileName(kFakeA, dead, 2));
  MakeStaleSocketFile(stale_lane);
  MakeStaleSocketFile(stale_sender);
  MakeStaleSocketFile(own_first_lane);
  // A living process's lane and sender stay.
  const std::string living_lane = dir_.File(LaneFileName(kFakeB, Os().process_id(), 2));
  const std::string living_sender = dir_.File(SenderFileName(kFakeB, Os().process_id(), 1));
  MakeStaleSocketFile(living_lane);
  MakeStaleSocketFile(living_sender);
  ASSERT_TRUE(StartSameMachineBus()) << GetLastError();
  EXPECT_FALSE(Exists(stale_lane));
  EXPECT_FALSE(Exists(stale_sender));
  EXPECT_TRUE(Exists(living_lane));
  EXPECT_TRUE(Exists(living_sender));
  // Its file was left over: bound afresh, it takes copies again.
  RecordingWindow window;
  FakeProcess a(dir_.path(), kFakeA);
  a.Send(10, window.hwnd(), WM_COPYDATA, kBusLanes, 0x4632, 1000, {1}, own_first_lane);
  BusDatagram answer;
  ASSERT_TRUE(a.Next(&answer));
  EXPECT_EQ(answer.status, 0u);
  ASSERT_TRUE(PumpUntil([&] { return window.count() == 1; }));
}

// A sender of this process beside its endpoint: its file's name, or "" when `path` is none.
std::string OwnSenderName(const std::string& path) {
  const std::string name = path.substr(path.rfind('/') + 1);
  std::uint32_t id = 0;
  std::uint32_t pid = 0;
  std::uint32_t own = 0;
  std::uint32_t own_pid = 0;
  const bool beside = path.rfind(SameMachineBusDirectory() + "/", 0) == 0;
  return beside && ParseSenderFileName(name, &id, &pid) &&
                 ParseEndpointFileName(OwnEndpointName(), &own, &own_pid) && id == own && pid == own_pid
             ? name
             : "";
}

TEST_F(SameMachineBus, CopiesToAProcessWithLanesGoByTheLaneTheirKeyPicksAndAllElseByTheEndpoint) {
  FakeProcess a(dir_.path(), kFakeA, true);
  const char text[] = "abc";
  COPYDATASTRUCT block{0x4632, 3, const_cast<char*>(text)};
  DWORD_PTR result = 7;
  const WPARAM keys[] = {5, 5 + kBusLanes, 6, 5 + 2 * kBusLanes};
  for (WPARAM key : keys)
    ASSERT_TRUE(SendCopyData(a.Window(1), key, &block, SMTO_BLOCK | SMTO_QUEUEONLY, 1000, &result));
  ASSERT_TRUE(PostMessage(a.Window(1), WM_USER + 1, 5, 0));
  // Each lane in the order its copies were sent, from a sender of this process connected to it.
  std::string lane_sender;
  for (WPARAM want : {keys[0], keys[1], keys[3]}) {
    BusDatagram got;
    ASSERT_TRUE(a.NextOnLane(5, &got));
    EXPECT_EQ(got.kind, BusKind::Send);
    EXPECT_EQ(got.message, static_cast<UINT>(WM_COPYDATA));
    EXPECT_EQ(got.wparam, want);
    EXPECT_EQ(got.data, (Bytes{'a', 'b', 'c'}));
    if (lane_sender.empty()) lane_sender = a.from().path;
    EXPECT_EQ(a.from().path, lane_sender);
  }
  EXPECT_NE(OwnSenderName(lane_sender), "");
  EXPECT_TRUE(Exists(lane_sender));
  BusDatagram got;
  ASSERT_TRUE(a.NextOnLane(6, &got));
  EXPECT_EQ(got.wparam, 6u);
  EXPECT_NE(OwnSenderName(a.from().path), "");
  EXPECT_NE(a.from().path, lane_sender);
  ASSERT_TRUE(a.Next(&got));
  EXPECT_EQ(got.kind, BusKind::Post);
  EXPECT_EQ(got.message, static_cast<UINT>(WM_USER + 1));
  EXPECT_EQ(a.from().path, SameMachineBusEndpointPath());

  // A copy that waits for its answer goes by its lane too; a message that is no copy by the
  // endpoint. Their answers come to this process's endpoint.
  PlatformThread peer([&] {
    BusDatagram send;
    ASSERT_TRUE(a.NextOnLane(3, &send));
    EXPECT_EQ(send.message, static_cast<UINT>(WM_COPYDATA));
    a.Answer(send, 0, 0);
    ASSERT_TRUE(a.Next(&send));
    EXPECT_EQ(send.message, kPing);
    a.Answer(send, 0, 42);
  });
  ASSERT_TRUE(SendCopyData(a.Window(1), 3, &block, SMTO_BLOCK, 10000, &result));
  ASSERT_TRUE(SendMessageTimeout(a.Window(1), kPing, 3, 0, SMTO_BLOCK, 10000, &result));
  EXPECT_EQ(result, 42u);
  peer.Join();
  EXPECT_TRUE(a.NothingWaiting());
}

// A peer's copy from a sender of its own (bound beside its endpoint, connected to a lane) is
// taken once, and answered at the sender's endpoint, a retry from the record.
TEST_F(SameMachineBus, ACopyFromAPeersSenderIsTakenOnceAndAnsweredAtThePeersEndpoint) {
  RecordingWindow window;
  FakeProcess a(dir_.path(), kFakeA);
  BusEndpoint sender;
  ASSERT_TRUE(sender.OpenSender(dir_.path(), kFakeA, 4294967295u, OwnLanePath(3))) << GetLastError();
  EXPECT_EQ(sender.Path(), dir_.File(SenderFileName(kFakeA, Os().process_id(), 4294967295u)));
  BusDatagram send;
  send.kind = BusKind::Send;
  send.sender = kFakeA;
  send.sequence = 31;
  send.target = Key(window.hwnd());
  send.message = WM_COPYDATA;
  send.wait_ms = 10000;
  send.wparam = 3;
  send.lparam = 0x4632;
  send.data = {9, 8, 7};
  const Bytes bytes = EncodeBusDatagram(send);
  for (int i = 0; i < 2; ++i) {  // the send and its retry
    ASSERT_EQ(sender.Send(bytes.data(), bytes.size(), 1000), 0);
    BusDatagram answer;
    ASSERT_TRUE(a.Next(&answer));
    EXPECT_EQ(answer.kind, BusKind::Result);
    EXPECT_EQ(answer.sequence, 31u);
    EXPECT_EQ(answer.status, 0u);
  }
  ASSERT_TRUE(PumpUntil([&] { return window.count() == 1; }));
  EXPECT_EQ(window.received()[0].data, (Bytes{9, 8, 7}));
  a.Post(window.hwnd(), kMarker, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return window.count() == 2; }));
  EXPECT_EQ(window.received()[1].message, kMarker);  // the retry was not delivered
  // A sender is connected: nothing but its lane may send to it.
  EXPECT_NE(a.endpoint().SendTo(sender.Path(), bytes.data(), bytes.size(), 0), 0);
  EXPECT_TRUE(a.NothingWaiting());
}

// A sender for each lane sent to, up to their bound; past it copies leave from the endpoint by
// the lane's path. A peer found gone takes its senders with it, which leaves room for others, and
// the stop takes the rest.
TEST_F(SameMachineBus, SendersAreMadeUpToTheirBoundAndGoWithTheirPeerAndTheStop) {
  constexpr int kPeers = (kMaxBusSenders + kBusLanes - 1) / kBusLanes + 1;
  std::vector<std::unique_ptr<FakeProcess>> peers;
  for (int p = 0; p < kPeers; ++p)
    peers.push_back(std::make_unique<FakeProcess>(dir_.path(), kFakeA + static_cast<std::uint32_t>(p), true));
  const char text[] = "x";
  COPYDATASTRUCT block{0x4632, 1, const_cast<char*>(text)};
  DWORD_PTR result = 0;
  // Which socket a copy to a peer's lane left from: a sender's file name, or "" for the endpoint.
  auto send_by = [&](int p, int lane) -> std::string {
    FakeProcess& peer = *peers[static_cast<std::size_t>(p)];
    EXPECT_TRUE(SendCopyData(peer.Window(1), static_cast<WPARAM>(lane), &block, SMTO_BLOCK | SMTO_QUEUEONLY,
                             1000, &result));
    BusDatagram got;
    EXPECT_TRUE(peer.NextOnLane(lane, &got));
    const std::string& from = peer.from().path;
    if (from == SameMachineBusEndpointPath()) return "";
    EXPECT_NE(OwnSenderName(from), "") << from;
    return from;
  };
  std::map<std::pair<int, int>, std::string> first;  // by peer and lane
  std::set<std::string> senders;
  int by_endpoint = 0;
  for (int p = 0; p < kPeers; ++p)
    for (int lane = 0; lane < kBusLanes; ++lane) {
      const std::string from = send_by(p, lane);
      first[{p, lane}] = from;
      if (from.empty())
        ++by_endpoint;
      else
        senders.insert(from);
    }
  EXPECT_EQ(senders.size(), kMaxBusSenders);
  EXPECT_EQ(by_endpoint, kPeers * kBusLanes - static_cast<int>(kMaxBusSenders));
  // Each sender is used again for its lane; a lane past the bound stays with the endpoint.
  for (int lane = 0; lane < kBusLanes; ++lane) EXPECT_EQ(send_by(0, lane), (first[{0, lane}]));
  EXPECT_EQ(send_by(kPeers - 1, kBusLanes - 1), "");

  // The first peer ends: a copy to it fails, and its senders go.
  const HWND gone = peers[0]->Window(1);
  peers[0].reset();
  SetLastError(0);
  EXPECT_FALSE(SendCopyData(gone, 0, &block, SMTO_BLOCK | SMTO_QUEUEONLY, 1000, &result));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  for (int lane = 0; lane < kBusLanes; ++lane) EXPECT_FALSE(Exists(first[std::make_pair(0, lane)])) << lane;
  // Room again: the lane past the bound gets a sender.
  EXPECT_NE(send_by(kPeers - 1, kBusLanes - 1), "");
  StopSameMachineBus();
  for (const std::string& path : senders) EXPECT_FALSE(Exists(path)) << path;
  ASSERT_TRUE(StartSameMachineBus());
}

TEST_F(SameMachineBus, CopiesThatComeByALaneAreDeliveredOnceInOrderAndReadWhereTheLaneIsWaitedFor) {
  RecordingWindow window;
  FakeProcess a(dir_.path(), kFakeA);
  constexpr int kLane = 7;
  // The take sees each copy on the thread that read it; it takes none. It is offered a copy while
  // nothing else is queued for this thread: every batch is delivered before the next.
  struct Reading {
    DWORD thread;
    bool on_lane;
  };
  std::mutex mutex;
  std::vector<Reading> readings;
  SetSameMachineCopyTake(window.hwnd(), [&](DWORD, HWND, WPARAM, ULONG_PTR, unsigned char*, DWORD) {
    const std::lock_guard<std::mutex> hold(mutex);
    readings.push_back(Reading{GetCurrentThreadId(), ReadingSameMachineBusLane()});
    return false;
  });
  int sent = 0;
  auto send_copies = [&](int count, const std::string& to) {
    for (int i = 0; i < count; ++i, ++sent)
      a.Send(100 + sent, window.hwnd(), WM_COPYDATA, kLane + kBusLanes * sent, 0x4632, 1000,
             {static_cast<std::uint8_t>(sent)}, to);
    for (int i = 0; i < count; ++i) {
      BusDatagram answer;
      ASSERT_TRUE(a.Next(&answer));
      EXPECT_EQ(answer.status, 0u);
    }
    ASSERT_TRUE(PumpUntil([&] { return window.count() == sent; }));
  };
  auto last_reading = [&] {
    const std::lock_guard<std::mutex> hold(mutex);
    return readings.back();
  };
  // Nobody waits: the lane's receiving thread reads it, the endpoint's its own.
  send_copies(3, OwnLanePath(kLane));
  EXPECT_TRUE(last_reading().on_lane);
  EXPECT_NE(last_reading().thread, GetCurrentThreadId());
  send_copies(1, SameMachineBusEndpointPath());
  EXPECT_FALSE(last_reading().on_lane);
  // A retry by the lane is answered from the lane's record and not delivered again.
  a.Send(101, window.hwnd(), WM_COPYDATA, kLane + kBusLanes, 0x4632, 1000, {1}, OwnLanePath(kLane));
  BusDatagram again;
  ASSERT_TRUE(a.Next(&again));
  EXPECT_EQ(again.sequence, 101u);
  EXPECT_EQ(again.status, 0u);
  // Had the retry been queued, it would come before this.
  send_copies(1, OwnLanePath(kLane));

  // A thread waits reading the lane: once the lane's receiving thread has stepped back for it,
  // what comes by the lane is read by the waiter.
  const HANDLE stop = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> waiter_thread{0};
  PlatformThread waiter([&] {
    waiter_thread = GetCurrentThreadId();
    for (;;) {
      const int seen = WaitReadingSameMachineBusLane(kLane + kBusLanes * 5, stop, INFINITE);
      if (seen == 0 || seen < 0) return;
    }
  });
  struct LetGo {
    HANDLE stop;
    ~LetGo() { SetEvent(stop); }
  } let_go{stop};
  ASSERT_TRUE(WaitUntil([&] {
    send_copies(1, OwnLanePath(kLane));
    return last_reading().thread == waiter_thread.load();
  }));
  EXPECT_FALSE(last_reading().on_lane);
  // It reads that lane alone: what comes by the endpoint meanwhile is the endpoint's thread's.
  send_copies(1, SameMachineBusEndpointPath());
  EXPECT_NE(last_reading().thread, waiter_thread.load());
  EXPECT_NE(last_reading().thread, GetCurrentThreadId());
  EXPECT_FALSE(last_reading().on_lane);
  SetEvent(stop);
  waiter.Join();
  // Gone again: the lane's receiving thread reads it once more.
  ASSERT_TRUE(WaitUntil([&] {
    send_copies(1, OwnLanePath(kLane));
    return last_reading().on_lane;
  }));
  SetSameMachineCopyTake(window.hwnd(), BusCopyTake());

  ASSERT_EQ(window.count(), sent);
  for (int i = 0; i < sent; ++i) {
    EXPECT_EQ(window.received()[i].wparam, static_cast<WPARAM>(kLane + kBusLanes * i));
    EXPECT_EQ(window.received()[i].data, (Bytes{static_cast<std::uint8_t>(i)}));
  }
  EXPECT_TRUE(a.NothingWaiting());
  CloseHandle(stop);
}

// Answers that find their sender's queue full wait in the outbox and follow, in order, as soon as
// it has room, whichever socket's reader left them: here a lane's, with nothing coming after.
TEST_F(SameMachineBus, AnswersThatFoundNoRoomFollowOnceThereIsRoomWhoeverLeftThem) {
  RecordingWindow window;
  FakeProcess a(dir_.path(), kFakeA);
  // Far more than a datagram socket's queue holds unread.
  constexpr int kCount = 100;
  for (int i = 0; i < kCount; ++i)
    a.Send(300 + i, window.hwnd(), WM_COPYDATA, 3 + kBusLanes * i, 0x4632, 10000,
           {static_cast<std::uint8_t>(i)}, OwnLanePath(3));
  for (int i = 0; i < kCount; ++i) {
    BusDatagram answer;
    ASSERT_TRUE(a.Next(&answer)) << i;
    EXPECT_EQ(answer.kind, BusKind::Result);
    EXPECT_EQ(answer.sequence, 300u + i);
    EXPECT_EQ(answer.status, 0u);
  }
  EXPECT_TRUE(a.NothingWaiting());
  ASSERT_TRUE(PumpUntil([&] { return window.count() == kCount; }));
  for (int i = 0; i < kCount; ++i)
    EXPECT_EQ(window.received()[i].wparam, static_cast<WPARAM>(3 + kBusLanes * i));
}
