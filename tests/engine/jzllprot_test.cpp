#include "engine/jzllprot.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "classlib/strings.h"
#include "classlib/system.h"
#include "engine/jzlllog.h"
#include "engine/jzllwsck.h"
#include "platform/messages.h"
#include "platform/oscalls.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/tick.h"
#include "platform/winsock.h"
#include "tests/engine/lines_log.h"
#include "tests/engine/pool_faults.h"
#include "tests/support/address.h"
#include "tests/support/bytes.h"
#include "tests/support/multithread_scope.h"
#include "tests/support/scramble.h"
#include "tests/support/sockets.h"
#include "tests/support/wait.h"
#include "tests/support/os_seam_settings.h"
#include "engine/jzllprot_testing.h"
#include "engine/jzllwsck_testing.h"
#include "platform/oscalls_testing.h"
#include "platform/winsock_testing.h"

namespace {

using lines_log::LinesLog;

using jztest::Accept;
using jztest::Bytes;
using jztest::Concat;
using jztest::Ip;
using jztest::MultiThreadScope;
using jztest::RawSocket;
using jztest::ReceiveExactly;
using jztest::Scrambled;
using jztest::SendAll;
using jztest::SetNonBlocking;
using jztest::SocketAddress;
using jztest::WaitUntil;

// Drives the tick count for a scope.
class DrivenTicks {
 public:
  explicit DrivenTicks(DWORD start) { DriveClock(start); }
  ~DrivenTicks() { ReleaseClock(); }
  void Advance(DWORD ms) { AdvanceClock(ms); }
};

// A message of the given id and length: the two words, then bytes 8, 9, 10 ...
Bytes Message(std::uint32_t id, int length) {
  Bytes m(static_cast<std::size_t>(length));
  for (int i = 0; i < 4 && i < length; ++i) m[i] = static_cast<std::uint8_t>(id >> (8 * i));
  for (int i = 4; i < 8 && i < length; ++i)
    m[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(length) >> (8 * (i - 4)));
  for (int i = 8; i < length; ++i) m[i] = static_cast<std::uint8_t>(i);
  return m;
}

// ---------------------------------------------------------------------------------------------
// Scrambling, by hand

// Code 123456789: its table starts 99 63 1F 67 AC C4 10 9F 0B 1D 10 48 C2 ED A9 A9 43 05 EF EF CE
// 52 26 37 55 23 EA 15 E9 EF D8 98 (pinned in jzcodetab_test).
TEST(ScrambleTest, MessageScrambledFromByteEight) {
  // Id 0x301, length 40, bytes 8 ... 39 holding 0x10 ... 0x2F.
  Bytes message = {0x01, 0x03, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00};
  for (int i = 0; i < 32; ++i) message.push_back(static_cast<std::uint8_t>(0x10 + i));
  const Bytes scrambled = {
      0x01, 0x03, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00,  // id and length in clear
      0x89, 0x72, 0x0D, 0x74, 0xB8, 0xD1, 0x06, 0x88,  // 10^99 11^63 12^1F 13^67 ...
      0x13, 0x04, 0x0A, 0x53, 0xDE, 0xF0, 0xB7, 0xB6,  //
      0x63, 0x24, 0xCD, 0xCC, 0xEA, 0x77, 0x00, 0x10,  //
      0x7D, 0x0A, 0xC0, 0x3E, 0xC5, 0xC2, 0xF6, 0xB7,  //
  };
  const Bytes table = jztest::CodeTable(123456789);
  Bytes work = message;
  ScrambleBytes(table.data(), work.data(), static_cast<int>(work.size()));
  EXPECT_EQ(work, scrambled);
  // The same operation restores it.
  ScrambleBytes(table.data(), work.data(), static_cast<int>(work.size()));
  EXPECT_EQ(work, message);
}

TEST(ScrambleTest, TableRepeatsEvery256Bytes) {
  // Zero bytes scramble to the table itself: byte 8 + k takes entry k mod 256.
  Bytes message(300, 0);
  message[0] = 0x01;
  message[1] = 0x05;
  message[4] = 0x2C;
  message[5] = 0x01;
  const Bytes table = jztest::CodeTable(123456789);
  ScrambleBytes(table.data(), message.data(), 300);
  EXPECT_EQ(message[8], 0x99);
  EXPECT_EQ(message[9], 0x63);
  EXPECT_EQ(message[263], 0x16);  // entry 255
  EXPECT_EQ(message[264], 0x99);  // entry 0 again
  EXPECT_EQ(message[265], 0x63);
  EXPECT_EQ(message[299], 0xD9);  // (299 - 8) mod 256 = entry 35
}

// The scrambling's steps in both their widths (the wide one only where the processor has it), the
// default restored after.
class ScrambleStepsTest : public ::testing::Test {
 protected:
  ~ScrambleStepsTest() override { TjzScrambleTesting::UseWideSteps(true); }
  template <typename Check>
  void ForEachWidth(Check check) {
    for (const bool wide : {true, false}) {
      if (!TjzScrambleTesting::UseWideSteps(wide) && wide) continue;
      SCOPED_TRACE(wide ? "wide steps" : "narrow steps");
      check();
    }
  }
};

// The scrambling works a word at a time; byte by byte, as the wire rules state it, it must give the
// same bytes for every length (across the table's wrap) and every alignment of the message.
TEST_F(ScrambleStepsTest, WordWiseMatchesByteWiseAtEveryLengthAndAlignment) {
  ForEachWidth([] {
    const Bytes table = jztest::CodeTable(123456789);
    constexpr int kMaxLength = 8 + 2 * kCodeTableSize + 17;
    alignas(32) std::uint8_t buffer[kMaxLength + 32];
    for (int align = 0; align < 32; ++align) {
      for (int length = 0; length <= kMaxLength; ++length) {
        Bytes message(static_cast<std::size_t>(length));
        for (int i = 0; i < length; ++i)
          message[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7 + 3);
        Bytes expected = message;
        for (int i = 8; i < length; ++i)
          expected[static_cast<std::size_t>(i)] ^= table[static_cast<std::size_t>((i - 8) % kCodeTableSize)];
        // Guard bytes on both sides must stay untouched.
        std::memset(buffer, 0xA5, sizeof buffer);
        if (length > 0) std::memcpy(buffer + align, message.data(), message.size());
        ScrambleBytes(table.data(), buffer + align, length);
        const Bytes got(buffer + align, buffer + align + length);
        ASSERT_EQ(got, expected) << "length " << length << ", alignment " << align;
        for (int i = 0; i < align; ++i) ASSERT_EQ(buffer[i], 0xA5);
        for (int i = align + length; i < static_cast<int>(sizeof buffer); ++i) ASSERT_EQ(buffer[i], 0xA5);
      }
    }
  });
}

TEST(ScrambleTest, MessagesLeftClear) {
  const Bytes table = jztest::CodeTable(1);
  struct Case {
    const char* name;
    Bytes message;
  };
  const Case cases[] = {
      {"the keep-alive token", {0x0A, 0x00, 0x00, 0x00}},
      {"eight bytes", {0x01, 0x03, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00}},
      {"the log-in message", Message(15, 72)},
      {"a log-in reply of 25 bytes", Message(15, 25)},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes work = c.message;
    ScrambleBytes(table.data(), work.data(), static_cast<int>(work.size()));
    EXPECT_EQ(work, c.message);
  }
  // Nine bytes: byte 8 takes entry 0 of code 1's table (0x25): 0xAB ^ 0x25 = 0x8E.
  Bytes nine = {0x0D, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0xAB};
  ScrambleBytes(table.data(), nine.data(), 9);
  EXPECT_EQ(nine, (Bytes{0x0D, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x8E}));
}

// A send scrambles a copy of a message given as its header and its data in one pass, or, for data
// handed over, the data where it lies: the bytes must be those of the whole message scrambled in
// place, wherever the data starts in the table's cycle, and a message that travels in clear is
// copied (or left) as it is.
TEST(ScrambleTest, CopyOfTwoPiecesMatchesTheWholeScrambledInPlace) {
  const Bytes table = jztest::CodeTable(123456789);
  struct Case {
    const char* name;
    std::uint32_t id;
    int head;
    int body;
  };
  const Case cases[] = {
      {"a header alone", 0x301, 32, 0},
      {"a header and one byte", 0x301, 32, 1},
      {"data across the table's end", 0x301, 32, 2 * kCodeTableSize + 17},
      {"the largest part", 0x301, 32, kSocketMaxMessageSize - 32},
      {"a head of eight bytes", 0x301, 8, 300},
      {"a head of nine bytes", 0x301, 9, 300},
      {"eight bytes in one piece", 0x301, 8, 0},
      {"the log-in message", 15, 32, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes whole = Message(c.id, c.head + c.body);
    const Bytes expected = jztest::Scrambled(whole, 123456789);
    Bytes out(whole.size() + 1, 0xA5);  // one guard byte
    ScrambleCopy(table.data(), TjzMessageView{whole.data(), c.head, whole.data() + c.head, c.body},
                 out.data());
    EXPECT_EQ(Bytes(out.begin(), out.end() - 1), expected);
    EXPECT_EQ(out.back(), 0xA5);
    // In place: the head written out, the body scrambled where it lies.
    Bytes body(whole.begin() + c.head, whole.end());
    Bytes head(static_cast<std::size_t>(c.head) + 1, 0xA5);
    ScrambleInPlace(table.data(), TjzMessageView{whole.data(), c.head, body.data(), c.body, body.data()},
                    head.data());
    EXPECT_EQ(head.back(), 0xA5);
    head.pop_back();
    EXPECT_EQ(Concat({head, body}), expected);
  }
}

// A range of a message from any offset on, scrambled (or unscrambled) into another buffer, takes
// the table entries of its offset as the wire rules put them, across the table's end and at
// every alignment of the steps.
TEST_F(ScrambleStepsTest, RangeFromAnOffsetTakesItsOffsetsEntries) {
  ForEachWidth([] {
    const Bytes table = jztest::CodeTable(123456789);
    struct Case {
      std::size_t at;
      std::size_t n;
    };
    const Case cases[] = {{8, 0},      {8, 1},    {8, 700},  {9, 63},   {31, 65},   {32, 0},   {32, 1},
                          {32, 24544}, {40, 200}, {47, 300}, {72, 129}, {136, 300}, {263, 64}, {264, 257}};
    for (const Case& c : cases) {
      SCOPED_TRACE("at " + std::to_string(c.at) + ", " + std::to_string(c.n) + " bytes");
      Bytes from(c.n);
      for (std::size_t i = 0; i < c.n; ++i) from[i] = static_cast<std::uint8_t>(i * 5 + 1);
      Bytes expected = from;
      for (std::size_t i = 0; i < c.n; ++i) expected[i] ^= table[(c.at + i - 8) % kCodeTableSize];
      Bytes out(c.n + 1, 0xA5);  // one guard byte
      ScrambleRange(table.data(), from.data(), out.data(), c.n, c.at);
      EXPECT_EQ(Bytes(out.begin(), out.end() - 1), expected);
      EXPECT_EQ(out.back(), 0xA5);
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Framing

// The one reading of the framing rules, for the owner's reads and a caller's: the front of the
// bytes held, at the edges of every rule.
TEST(FramingTest, TheFrontOfTheBytesHeld) {
  const auto with_length = [](std::uint32_t length, int held) {
    Bytes bytes(static_cast<std::size_t>(held), 0);
    bytes[0] = 0x01;
    bytes[1] = 0x03;
    if (held >= 8) jzbytes::PutU32(bytes.data() + 4, length);
    return bytes;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    TjzFrameKind kind;
    std::int32_t length;
  };
  const Case cases[] = {
      {"nothing", {}, TjzFrameKind::Partial, 0},
      {"three bytes of a token", {0x0A, 0x00, 0x00}, TjzFrameKind::Partial, 0},
      {"a token", {0x0A, 0x00, 0x00, 0x00}, TjzFrameKind::Token, 4},
      {"a token and more", {0x0A, 0x00, 0x00, 0x00, 0x0A}, TjzFrameKind::Token, 4},
      {"seven bytes of a message", with_length(0, 7), TjzFrameKind::Partial, 0},
      {"length 0", with_length(0, 8), TjzFrameKind::Malformed, 0},
      {"length 31", with_length(31, 40), TjzFrameKind::Malformed, 31},
      {"a header alone", with_length(32, 32), TjzFrameKind::Message, 32},
      {"a header, 31 bytes come", with_length(32, 31), TjzFrameKind::Partial, 32},
      {"the largest, all but a byte come", with_length(kSocketMaxMessageSize, kSocketMaxMessageSize - 1),
       TjzFrameKind::Partial, kSocketMaxMessageSize},
      {"the largest", with_length(kSocketMaxMessageSize, kSocketMaxMessageSize), TjzFrameKind::Message,
       kSocketMaxMessageSize},
      {"one past the largest", with_length(kSocketMaxMessageSize + 1, 8), TjzFrameKind::Malformed,
       kSocketMaxMessageSize + 1},
      {"0x7FFFFFFF", with_length(0x7FFFFFFF, 8), TjzFrameKind::Malformed, 0x7FFFFFFF},
      {"negative", with_length(0xFFFFFFF0u, 8), TjzFrameKind::Malformed, -16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TjzFrame frame = NextFrame(c.bytes.data(), static_cast<int>(c.bytes.size()), kSocketMaxMessageSize);
    EXPECT_EQ(frame.kind, c.kind);
    EXPECT_EQ(frame.length, c.length);
  }
}

// A link's receive buffer: it starts small, grows while receives fill it or a message needs more,
// keeps what it holds when it grows or moves it, and goes back to its first size when emptied by
// a receive that did not fill it.
TEST(ReceiveBufferTest, GrowsWithWhatIsReceivedAndShrinksWhenEmptied) {
  TjzReceiveBuffer buffer;
  EXPECT_EQ(buffer.Capacity(), 0);  // nothing before the first receive
  int room = 0;
  std::uint8_t* at = buffer.PrepareReceive(0, &room);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(room, kSocketReceiveBufferStart);

  // A receive that fills the room: the next one gets a block twice the size, the bytes kept.
  for (int i = 0; i < room; ++i) at[i] = static_cast<std::uint8_t>(i);
  buffer.Received(room);
  buffer.Consume(100);
  at = buffer.PrepareReceive(0, &room);
  EXPECT_EQ(buffer.Capacity(), 2 * kSocketReceiveBufferStart);
  EXPECT_EQ(room, kSocketReceiveBufferStart + 100);
  ASSERT_EQ(buffer.Held(), kSocketReceiveBufferStart - 100);
  EXPECT_EQ(buffer.Data()[0], 100);
  EXPECT_EQ(buffer.Data()[buffer.Held() - 1], static_cast<std::uint8_t>(kSocketReceiveBufferStart - 1));

  // It never grows past its largest.
  for (int step = 0; step < 10; ++step) {
    buffer.Received(room);
    buffer.Consume(buffer.Held());
    at = buffer.PrepareReceive(0, &room);
  }
  EXPECT_EQ(buffer.Capacity(), kSocketReceiveBufferSize);

  // Emptied after a receive that did not fill it: back to the first size.
  buffer.Received(10);
  buffer.Consume(10);
  buffer.Settle();
  EXPECT_EQ(buffer.Capacity(), kSocketReceiveBufferStart);

  // The start of a message: room for all of it, its bytes kept; what was taken from the front is
  // not moved while the room behind is ample.
  at = buffer.PrepareReceive(0, &room);
  at[0] = 0x42;
  buffer.Received(8);
  buffer.Consume(4);
  const std::uint8_t* front = buffer.Data();
  buffer.PrepareReceive(0, &room);
  EXPECT_EQ(buffer.Data(), front);
  buffer.PrepareReceive(kSocketReceiveBufferStart + 1, &room);
  EXPECT_GE(buffer.Capacity(), kSocketReceiveBufferStart + 1);
  EXPECT_GE(buffer.Held() + room, kSocketReceiveBufferStart + 1);
  EXPECT_EQ(buffer.Held(), 4);
  // A buffer that still holds bytes keeps its size.
  buffer.Received(0);
  buffer.Settle();
  EXPECT_GT(buffer.Capacity(), kSocketReceiveBufferStart);
}

// ---------------------------------------------------------------------------------------------
// Server addresses

TEST(ServerNameTest, Split) {
  struct Case {
    const char* text;
    const char* name;
    const char* address;
  };
  const Case cases[] = {
      {"Sklad@192.168.1.5", "Sklad", "192.168.1.5"},
      {"Sklad", "Sklad", "Sklad"},
      {"a@b@c", "a", "b@c"},
      {"@10.0.0.1", "", "10.0.0.1"},
      {"Name@", "Name", ""},
      {"", "", ""},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@x", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", "x"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ShortStr<31> name;
    ShortStr<31> address;
    SplitServerName(c.text, name, address);
    EXPECT_EQ(name.Str(), c.name);
    EXPECT_EQ(address.Str(), c.address);
  }
}

TEST(ServerNameTest, Combine) {
  EXPECT_EQ(CombineServerName("Sklad", "10.1.2.3").Str(), "Sklad@10.1.2.3");
  EXPECT_EQ(CombineServerName("10.1.2.3", "10.1.2.3").Str(), "10.1.2.3");
  EXPECT_EQ(CombineServerName("sklad", "SKLAD").Str(), "sklad@SKLAD");  // exact comparison
  std::string name(40, 'n');
  std::string address(40, 'a');
  EXPECT_EQ(CombineServerName(name, address).Str(), name + "@" + std::string(22, 'a'));  // cut to 63
}

TEST(ClientIDTest, IssuedIdsAreNonZeroAndDistinct) {
  std::set<TjzClientID> ids;
  for (int i = 0; i < 1000; ++i) {
    TjzClientID id = IssueClientID();
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(ids.insert(id).second);
  }
}

// ---------------------------------------------------------------------------------------------
// The protocol base, over a protocol whose links are records

class RecordingProtocol : public TjzBaseCommsProtocol {
 public:
  explicit RecordingProtocol(std::string_view address = "Server@10.0.0.1")
      : TjzBaseCommsProtocol(address, false) {
    SetMaxMessageSize(kSocketMaxMessageSize);
  }

  struct Sent {
    TjzClientID client_id;
    Bytes data;
  };

  std::int32_t Call(std::string_view, TjzClientID&, int) override { return 11278; }
  std::int32_t SendMsg(TjzClientID client_id, const void* data, int length, bool) override {
    if (on_send) on_send();
    if (FindConnection(client_id) == nullptr) return 292;
    if (length <= 0) return 0;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back({client_id, Bytes(bytes, bytes + length)});
    return 0;
  }
  void GetServerNames(TStrings*, int) override {}
  void Listen() override {}
  void StartReceiveDatagrams() override {}
  void SendDatagram(std::string_view, const void*, int) override {}
  void StopReceiveDatagrams() override {}
  void HangUp(TjzConnection* connection) override {
    TjzClientID id = connection->ClientID();
    HandleConnectionGone(connection);
    RemoveConnection(id);
  }

  using TjzBaseCommsProtocol::CheckKeepAlives;
  using TjzBaseCommsProtocol::DropFailedConnection;
  using TjzBaseCommsProtocol::HandleConnectionGone;
  using TjzBaseCommsProtocol::KeepAliveReceived;
  using TjzBaseCommsProtocol::PinLink;
  using TjzBaseCommsProtocol::ReceiveMessage;
  using TjzBaseCommsProtocol::UnpinConnection;

  // Called at the start of every send, on the sending thread (a test may hold the send there).
  std::function<void()> on_send;

  std::vector<Sent> TakeSent() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Sent> sent;
    sent.swap(sent_);
    return sent;
  }

 protected:
  void InitializeProtocol() override {
    if (!MakeNotifyWindow()) throw std::runtime_error("no window");
  }

 private:
  std::mutex mutex_;
  std::vector<Sent> sent_;
};

// A connection that tells when it is freed.
class WatchedConnection : public TjzConnection {
 public:
  WatchedConnection(TjzBaseCommsProtocol* protocol, bool* freed) : TjzConnection(protocol), freed_(freed) {
    AssignIssuedClientID();
  }
  ~WatchedConnection() override { *freed_ = true; }

 private:
  bool* freed_;
};

class ProtocolBaseTest : public testing::Test {
 protected:
  ProtocolBaseTest() : protocol_(new RecordingProtocol()) {
    protocol_->OnConnectionLost = [this](TjzBaseCommsProtocol*, TjzClientID id) { lost_.push_back(id); };
    protocol_->OnHangUp = [this](TjzBaseCommsProtocol*, TjzClientID id) { hung_up_.push_back(id); };
  }
  ~ProtocolBaseTest() override { protocol_->Free(); }

  TjzConnection* Add(bool* freed) {
    auto* connection = new WatchedConnection(protocol_, freed);
    EXPECT_TRUE(protocol_->AddConnection(connection));
    return connection;
  }

  // Where the connections tell that they were freed; outlives the protocol.
  bool& Flag() { return flags_.emplace_back(false); }

  std::deque<bool> flags_;
  RecordingProtocol* protocol_;
  std::vector<TjzClientID> lost_;
  std::vector<TjzClientID> hung_up_;
};

TEST_F(ProtocolBaseTest, ConstructedWithDefaults) {
  RecordingProtocol named("Sklad@10.1.2.3");
  EXPECT_EQ(named.GetServerName(), "Sklad");
  EXPECT_EQ(named.GetNetName(), "Local");
  EXPECT_EQ(named.KeepAliveInterval(), 5000);
  EXPECT_EQ(named.KeepAliveRetries(), 5);
  EXPECT_EQ(named.IdleInterval(), 30000);
  EXPECT_FALSE(named.Started());
  EXPECT_EQ(named.ConnectionCount(), 0);
  EXPECT_EQ(named.GetProtocolName(), "");
}

TEST_F(ProtocolBaseTest, RegistryFindsReKeysAndRemoves) {
  bool& freed_a = Flag();
  bool& freed_b = Flag();
  TjzConnection* a = Add(&freed_a);
  TjzConnection* b = Add(&freed_b);
  TjzClientID id_a = a->ClientID();
  TjzClientID id_b = b->ClientID();
  EXPECT_EQ(protocol_->ConnectionCount(), 2);
  EXPECT_EQ(protocol_->FindConnection(id_a), a);
  EXPECT_EQ(protocol_->FindConnection(id_b), b);
  EXPECT_EQ(protocol_->FindConnection(12345), nullptr);
  EXPECT_NE(protocol_->IndexOfClientID(id_b), -1);
  EXPECT_EQ(protocol_->IndexOfClientID(12345), -1);
  EXPECT_EQ(protocol_->ClientIDAt(protocol_->IndexOfClientID(id_a)), id_a);
  EXPECT_EQ(protocol_->ClientIDAt(2), 0u);
  EXPECT_EQ(protocol_->ClientIDAt(-1), 0u);

  // An id registered twice is refused; the caller keeps the connection.
  bool& freed_twin = Flag();
  auto* twin = new WatchedConnection(protocol_, &freed_twin);
  twin->SetClientID(id_a);
  EXPECT_FALSE(protocol_->AddConnection(twin));
  EXPECT_EQ(protocol_->ConnectionCount(), 2);
  twin->Free();

  // Re-keying: the old id finds nothing, the new one the same object.
  EXPECT_TRUE(protocol_->ChangeClientID(id_a, 0x7000));
  EXPECT_EQ(protocol_->FindConnection(id_a), nullptr);
  EXPECT_EQ(protocol_->FindConnection(0x7000), a);
  EXPECT_EQ(a->ClientID(), 0x7000u);
  EXPECT_FALSE(protocol_->ChangeClientID(0x7000, id_b));  // taken by another link
  EXPECT_EQ(protocol_->FindConnection(0x7000), a);
  EXPECT_FALSE(protocol_->ChangeClientID(12345, 1));

  protocol_->RemoveConnection(0x7000);
  EXPECT_TRUE(freed_a);
  EXPECT_EQ(protocol_->ConnectionCount(), 1);
  protocol_->RemoveConnection(12345);
  EXPECT_EQ(protocol_->ConnectionCount(), 1);
  EXPECT_FALSE(freed_b);
}

// A link's own thread pins its connection without the padlock: a removal meanwhile takes it out of
// every list at once, and the last pin to go frees it. Removed, failed and unknown links are not
// pinned.
TEST_F(ProtocolBaseTest, APinnedLinkOutlivesItsRemovalUntilItsLastPinGoes) {
  bool& freed = Flag();
  TjzConnection* connection = Add(&freed);
  const TjzClientID id = connection->ClientID();
  EXPECT_EQ(protocol_->PinLink(id), connection);
  EXPECT_EQ(protocol_->PinLink(id), connection);
  protocol_->RemoveConnection(id);
  EXPECT_FALSE(freed);
  EXPECT_TRUE(connection->Removed());
  EXPECT_EQ(protocol_->FindConnection(id), nullptr);
  EXPECT_EQ(protocol_->PinLink(id), nullptr);
  EXPECT_EQ(protocol_->ConnectionCount(), 0);
  protocol_->UnpinConnection(connection);
  EXPECT_FALSE(freed);
  protocol_->UnpinConnection(connection);
  EXPECT_TRUE(freed);

  // Unpinned, a removal frees at once.
  bool& freed_now = Flag();
  TjzConnection* other = Add(&freed_now);
  protocol_->UnpinConnection(protocol_->PinLink(other->ClientID()));
  protocol_->RemoveConnection(other->ClientID());
  EXPECT_TRUE(freed_now);

  bool& freed_failed = Flag();
  TjzConnection* failed = Add(&freed_failed);
  protocol_->FailLinkFromCaller(failed->ClientID(), "a test");
  EXPECT_EQ(protocol_->PinLink(failed->ClientID()), nullptr);
  EXPECT_EQ(protocol_->PinLink(12345), nullptr);
  protocol_->RemoveConnection(failed->ClientID());
  EXPECT_TRUE(freed_failed);
}

TEST_F(ProtocolBaseTest, AConnectionTheIndexCannotTakeIsInNoList) {
  for (int i = 0; i < TjzList::kGrowBy; ++i) Add(&Flag());
  ASSERT_EQ(protocol_->ConnectionCount(), TjzList::kGrowBy);
  bool& freed = Flag();
  auto* extra = new WatchedConnection(protocol_, &freed);
  {
    // Memory for the connections list's larger array, none for the client index's.
    PoolDrain drain;
    drain.LeaveFree(2 * TjzList::kGrowBy * static_cast<int>(sizeof(void*)), 1);
    ScopedOsHook hook(&OsCalls::malloc, &NoHeapMemory);
    EXPECT_THROW(protocol_->AddConnection(extra), EOutOfMemory);
  }
  // Still the caller's, and known to none of the lists.
  EXPECT_FALSE(freed);
  EXPECT_EQ(protocol_->ConnectionCount(), TjzList::kGrowBy);
  EXPECT_EQ(protocol_->IndexOfClientID(extra->ClientID()), -1);
  EXPECT_EQ(protocol_->FindConnection(extra->ClientID()), nullptr);
  extra->Free();
  EXPECT_TRUE(freed);
  // Afterwards it goes in as any other.
  TjzConnection* again = Add(&Flag());
  EXPECT_EQ(protocol_->FindConnection(again->ClientID()), again);
}

TEST_F(ProtocolBaseTest, RemoveFindsAnIdOnlyInTheConnectionsList) {
  bool& freed = Flag();
  TjzConnection* connection = Add(&freed);
  TjzClientID indexed = connection->ClientID();
  connection->SetClientID(0x4242);  // the field changes, the index keeps the old key
  EXPECT_EQ(protocol_->FindConnection(0x4242), nullptr);
  protocol_->RemoveConnection(0x4242);
  EXPECT_TRUE(freed);
  EXPECT_EQ(protocol_->ConnectionCount(), 0);
  EXPECT_EQ(protocol_->FindConnection(indexed), nullptr);  // its index entry went too
}

TEST_F(ProtocolBaseTest, DestructionFreesTheConnections) {
  bool& freed = Flag();
  Add(&freed);
  protocol_->Free();
  EXPECT_TRUE(freed);
  protocol_ = new RecordingProtocol();
}

TEST_F(ProtocolBaseTest, CodesFromTheTickCountAndFromTheServer) {
  bool& freed = Flag();
  bool& freed_zero = Flag();
  {
    DrivenTicks ticks(0x12345678);
    TjzConnection* connection = Add(&freed);
    EXPECT_EQ(TjzCommsProtocolTesting::GetConnectionCode(*protocol_, connection->ClientID()), 0x12345678);
  }
  {
    DrivenTicks ticks(0);
    TjzConnection* connection = Add(&freed_zero);
    EXPECT_EQ(TjzCommsProtocolTesting::GetConnectionCode(*protocol_, connection->ClientID()),
              kCodeTableFallbackCode);
    // The server's code replaces it, and scrambling follows the new table.
    protocol_->SetConnectionCode(connection->ClientID(), 123456789);
    EXPECT_EQ(TjzCommsProtocolTesting::GetConnectionCode(*protocol_, connection->ClientID()), 123456789);
    Bytes message = Message(0x301, 16);
    protocol_->ScrambleMessage(connection, message.data(), 16);
    // Bytes 8 ... 15 hold 08 ... 0F; the table starts 99 63 1F 67 AC C4 10 9F.
    EXPECT_EQ(message,
              (Bytes{0x01, 0x03, 0, 0, 0x10, 0, 0, 0, 0x91, 0x6A, 0x15, 0x6C, 0xA0, 0xC9, 0x1E, 0x90}));
  }
  EXPECT_EQ(TjzCommsProtocolTesting::GetConnectionCode(*protocol_, 99999), 0);
  protocol_->SetConnectionCode(99999, 5);  // ignored
}

TEST_F(ProtocolBaseTest, KeepAliveValuesAreClamped) {
  struct Case {
    const char* name;
    std::int32_t interval, retries, idle;
    std::int32_t want_interval, want_retries, want_idle;
  };
  const Case cases[] = {
      {"sane values stay", 2000, 3, 15000, 2000, 3, 15000},
      {"zeros", 0, 0, 0, kMinKeepAliveInterval, kMinKeepAliveRetries, kMinIdleInterval},
      {"negative", -5, -1, -30000, kMinKeepAliveInterval, kMinKeepAliveRetries, kMinIdleInterval},
      {"huge", 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, kMaxKeepAliveInterval, kMaxKeepAliveRetries,
       kMaxIdleInterval},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protocol_->SetKeepAliveInterval(c.interval);
    protocol_->SetKeepAliveRetries(c.retries);
    protocol_->SetIdleInterval(c.idle);
    EXPECT_EQ(protocol_->KeepAliveInterval(), c.want_interval);
    EXPECT_EQ(protocol_->KeepAliveRetries(), c.want_retries);
    EXPECT_EQ(protocol_->IdleInterval(), c.want_idle);
  }
}

TEST_F(ProtocolBaseTest, GoneIsAnnouncedOnceByTheRightCallback) {
  bool& freed = Flag();
  TjzConnection* lost = Add(&freed);
  // A plain connection starts with HangingUp True (a socket connection sets it False).
  protocol_->HandleConnectionGone(lost);
  protocol_->HandleConnectionGone(lost);
  EXPECT_EQ(hung_up_, std::vector<TjzClientID>{lost->ClientID()});
  EXPECT_TRUE(lost_.empty());
  EXPECT_TRUE(lost->GoneNotified());

  bool& freed2 = Flag();
  TjzConnection* other = Add(&freed2);
  other->SetHangingUp(false);
  protocol_->HandleConnectionGone(other);
  EXPECT_EQ(lost_, std::vector<TjzClientID>{other->ClientID()});

  // With no callback assigned the end still counts as announced.
  protocol_->OnHangUp = nullptr;
  bool& freed3 = Flag();
  TjzConnection* silent = Add(&freed3);
  protocol_->HandleConnectionGone(silent);
  EXPECT_TRUE(silent->GoneNotified());
}

TEST_F(ProtocolBaseTest, CallbackThatRaisesLeavesTheEndUnannouncedAndThePadlockFree) {
  MultiThreadScope multi(true);
  protocol_->OnConnectionLost = [](TjzBaseCommsProtocol*, TjzClientID) {
    throw std::runtime_error("refused");
  };
  bool& freed = Flag();
  TjzConnection* connection = Add(&freed);
  connection->SetHangingUp(false);
  EXPECT_THROW(protocol_->HandleConnectionGone(connection), std::runtime_error);
  EXPECT_FALSE(connection->GoneNotified());
  EXPECT_FALSE(connection->Locked());
}

TEST_F(ProtocolBaseTest, HangUpByClientIDAnnouncesAHangUp) {
  bool& freed = Flag();
  TjzConnection* connection = Add(&freed);
  connection->SetHangingUp(false);
  TjzClientID id = connection->ClientID();
  protocol_->HangUpByClientID(id);
  EXPECT_EQ(hung_up_, std::vector<TjzClientID>{id});
  EXPECT_TRUE(freed);
  protocol_->HangUpByClientID(id);  // gone: nothing
  EXPECT_EQ(hung_up_.size(), 1u);
}

TEST_F(ProtocolBaseTest, ReceivedMessages) {
  LinesLog* log = new LinesLog();
  protocol_->SetEventLog(log);
  protocol_->SetEventLogEnabled(true);
  std::vector<Bytes> delivered;
  bool consume = true;
  protocol_->OnReceiveMsg = [&](TjzBaseCommsProtocol*, TjzClientID, void* message, int length) {
    const auto* bytes = static_cast<const std::uint8_t*>(message);
    delivered.emplace_back(bytes, bytes + length);
    return consume;
  };
  bool& freed = Flag();
  TjzConnection* connection = Add(&freed);
  protocol_->SetConnectionCode(connection->ClientID(), 123456789);

  // A token counts for the keep-alive and goes no further, whatever length it is given with.
  Bytes token = {0x0A, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_TRUE(protocol_->ReceiveMessage(connection, token.data(), 8));
  EXPECT_TRUE(delivered.empty());
  EXPECT_TRUE(connection->TakeReplyDue());

  // A message is unscrambled where it lies and handed over; its result is the receiver's.
  Bytes clear = Message(0x301, 40);
  Bytes wire = clear;
  const Bytes table = jztest::CodeTable(123456789);
  ScrambleBytes(table.data(), wire.data(), 40);
  EXPECT_TRUE(protocol_->ReceiveMessage(connection, wire.data(), 40));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], clear);
  EXPECT_EQ(wire, clear);
  consume = false;
  Bytes again = Message(0x302, 32);
  EXPECT_FALSE(protocol_->ReceiveMessage(connection, again.data(), 32));

  // Too large: logged and left, never handed over.
  Bytes big = Message(0x303, kSocketMaxMessageSize + 1);
  EXPECT_FALSE(protocol_->ReceiveMessage(connection, big.data(), kSocketMaxMessageSize + 1));
  EXPECT_EQ(delivered.size(), 2u);
  EXPECT_FALSE(connection->Failed());

  // Shorter than a header, or claiming more than it holds: the link is to be dropped.
  Bytes short_one = Message(0x304, 20);
  EXPECT_TRUE(protocol_->ReceiveMessage(connection, short_one.data(), 20));
  EXPECT_TRUE(connection->Failed());
  EXPECT_EQ(delivered.size(), 2u);
  TjzClientID id = connection->ClientID();
  protocol_->DropFailedConnection(connection);
  EXPECT_TRUE(freed);
  EXPECT_EQ(lost_, std::vector<TjzClientID>{id});  // announced as a loss

  bool& freed2 = Flag();
  TjzConnection* second = Add(&freed2);
  Bytes liar = Message(0x305, 40);
  liar[4] = 0x50;  // says 80 bytes
  EXPECT_TRUE(protocol_->ReceiveMessage(second, liar.data(), 40));
  EXPECT_TRUE(second->Failed());
  EXPECT_EQ(delivered.size(), 2u);

  std::vector<std::string> lines = log->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], ": Message size 24577 too large.");  // the base protocol's name is ""
  protocol_->SetEventLog(nullptr);
  log->Free();
}

// The keep-alive rule, tick by tick (the tick count is driven; CheckKeepAlives is the timer's work).
TEST_F(ProtocolBaseTest, SilentLinkSendsOneTokenPerTickThenIsLost) {
  DrivenTicks ticks(1000);
  protocol_->SetIdleInterval(100);
  protocol_->SetKeepAliveRetries(3);
  bool& freed = Flag();
  TjzConnection* connection = Add(&freed);
  TjzClientID id = connection->ClientID();

  ticks.Advance(50);
  protocol_->CheckKeepAlives();
  EXPECT_TRUE(protocol_->TakeSent().empty()) << "the idle timer starts with the link";

  for (int token = 1; token <= 3; ++token) {
    SCOPED_TRACE(token);
    ticks.Advance(token == 1 ? 50 : 10);
    protocol_->CheckKeepAlives();
    std::vector<RecordingProtocol::Sent> sent = protocol_->TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].client_id, id);
    EXPECT_EQ(sent[0].data, (Bytes{0x0A, 0, 0, 0}));
    EXPECT_EQ(connection->UnansweredKeepAlives(), token);
    EXPECT_TRUE(lost_.empty());
  }
  ticks.Advance(10);
  protocol_->CheckKeepAlives();
  EXPECT_TRUE(protocol_->TakeSent().empty());
  EXPECT_EQ(lost_, std::vector<TjzClientID>{id});
  EXPECT_TRUE(hung_up_.empty());
  EXPECT_TRUE(freed);
}

TEST_F(ProtocolBaseTest, ReceivedTokenIsAnsweredOnceAtTheNextTick) {
  DrivenTicks ticks(1000);
  protocol_->SetIdleInterval(100);
  bool& freed = Flag();
  TjzConnection* connection = Add(&freed);
  ticks.Advance(10);
  protocol_->KeepAliveReceived(connection);
  protocol_->KeepAliveReceived(connection);  // two tokens between ticks: one answer
  protocol_->CheckKeepAlives();
  EXPECT_EQ(protocol_->TakeSent().size(), 1u);
  protocol_->CheckKeepAlives();
  EXPECT_TRUE(protocol_->TakeSent().empty());

  // A message after a token cancels the answer.
  protocol_->KeepAliveReceived(connection);
  connection->MessageReceived(false);
  protocol_->CheckKeepAlives();
  EXPECT_TRUE(protocol_->TakeSent().empty());
}

TEST_F(ProtocolBaseTest, LinkBeingSentOnIsNotLostUntilItsPadlockIsFree) {
  MultiThreadScope multi(true);
  DrivenTicks ticks(1000);
  protocol_->SetIdleInterval(10);
  protocol_->SetKeepAliveRetries(1);
  bool& freed = Flag();
  TjzConnection* connection = Add(&freed);
  ticks.Advance(10);
  protocol_->CheckKeepAlives();  // token 1
  connection->Lock();
  for (int i = 0; i < 3; ++i) {
    ticks.Advance(10);
    protocol_->CheckKeepAlives();  // tokens go out under the link's padlock, which this thread holds
  }
  EXPECT_TRUE(lost_.empty());
  EXPECT_EQ(connection->UnansweredKeepAlives(), 4);
  connection->Unlock();
  ticks.Advance(10);
  protocol_->CheckKeepAlives();
  EXPECT_EQ(lost_.size(), 1u);
  EXPECT_TRUE(freed);
}

// A token whose send blocks (a same-machine peer that has stopped) holds nothing else of the
// protocol: another thread's look-up of the link goes through while the send waits.
TEST_F(ProtocolBaseTest, ATokenSendThatBlocksHoldsNoOtherThreadsLookUp) {
  MultiThreadScope multi(true);
  DrivenTicks ticks(1000);
  protocol_->SetIdleInterval(10);
  bool& freed = Flag();
  TjzConnection* connection = Add(&freed);
  const TjzClientID id = connection->ClientID();
  std::mutex mutex;
  std::condition_variable changed;
  bool in_send = false, released = false;
  protocol_->on_send = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    in_send = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };
  ticks.Advance(10);
  std::thread walk([&] { protocol_->CheckKeepAlives(); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return in_send; });
  }
  std::atomic<bool> found{false};
  std::thread look([&] { found = protocol_->FindConnection(id) == connection; });
  EXPECT_TRUE(jztest::WaitUntil([&] { return found.load(); }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  walk.join();
  look.join();
  protocol_->on_send = nullptr;
  EXPECT_EQ(protocol_->TakeSent().size(), 1u);
  EXPECT_EQ(connection->UnansweredKeepAlives(), 1);
}

TEST_F(ProtocolBaseTest, OneTickLosesEverySilentLink) {
  DrivenTicks ticks(1000);
  protocol_->SetIdleInterval(10);
  protocol_->SetKeepAliveRetries(1);
  bool* freed[4];
  for (bool*& f : freed) {
    f = &Flag();
    Add(f);
  }
  ticks.Advance(10);
  protocol_->CheckKeepAlives();
  EXPECT_EQ(protocol_->TakeSent().size(), 4u);
  ticks.Advance(10);
  protocol_->CheckKeepAlives();
  EXPECT_EQ(lost_.size(), 4u);
  EXPECT_EQ(protocol_->ConnectionCount(), 0);
  for (bool* f : freed) EXPECT_TRUE(*f);
}

// The hang-up from another thread is done on the thread that owns the links.
TEST_F(ProtocolBaseTest, HangUpFromAnotherThreadRunsOnTheOwnerThread) {
  MultiThreadScope multi(true);
  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};
  std::atomic<DWORD> owner{0};
  std::atomic<DWORD> hung_up_on{0};
  protocol_->OnHangUp = [&](TjzBaseCommsProtocol*, TjzClientID) { hung_up_on = GetCurrentThreadId(); };
  bool& freed = Flag();
  TjzClientID id = Add(&freed)->ClientID();
  std::thread worker([&] {
    owner = GetCurrentThreadId();
    protocol_->Startup();
    started = true;
    while (!stop) protocol_->PumpMessages();
    protocol_->Shutdown();
  });
  while (!started) std::this_thread::yield();
  EXPECT_EQ(WaitForSingleObject(TjzCommsProtocolTesting::StartedEvent(*protocol_)->Handle(), 0),
            WAIT_OBJECT_0);
  protocol_->HangUpByClientID(id);
  EXPECT_EQ(hung_up_on.load(), owner.load());
  EXPECT_TRUE(freed);
  stop = true;
  worker.join();
  EXPECT_FALSE(protocol_->Started());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The socket protocols on loopback. Each test binds its own addresses Addr(n), of this test
// program's own, so that tests and test programs running side by side never share a port.

namespace {

// The loopback address n of this program (block 150 of jztest::TestAddress).
const char* Addr(int n) {
  return jztest::TestAddressText(150, n);
}

using jztest::kWaitMs;

const Bytes kToken = {0x0A, 0x00, 0x00, 0x00};

// What a protocol's callbacks saw, from its worker thread.
class Events {
 public:
  void Wire(TjzBaseCommsProtocol& protocol) {
    protocol.OnConnectionLost = [this](TjzBaseCommsProtocol*, TjzClientID id) { Add(lost_, id); };
    protocol.OnHangUp = [this](TjzBaseCommsProtocol*, TjzClientID id) { Add(hung_up_, id); };
    protocol.OnNewConnection = [this](TjzBaseCommsProtocol*, TjzClientID id) { Add(accepted_, id); };
    protocol.OnReceiveMsg = [this](TjzBaseCommsProtocol*, TjzClientID, void* message, int length) {
      const auto* bytes = static_cast<const std::uint8_t*>(message);
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.emplace_back(bytes, bytes + length);
      changed_.notify_all();
      return true;
    };
    protocol.OnReceiveDatagram = [this](TjzBaseCommsProtocol*, std::string_view sender, const void*,
                                        int length) {
      std::lock_guard<std::mutex> lock(mutex_);
      datagrams_.push_back(std::string(sender) + "/" + std::to_string(length));
      changed_.notify_all();
    };
  }

  // Waits until the predicate holds over this object (under its lock); false after kWaitMs.
  template <typename P>
  bool WaitFor(P predicate) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return predicate(*this); });
  }

  std::vector<TjzClientID> Lost() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lost_;
  }
  std::vector<TjzClientID> HungUp() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hung_up_;
  }
  std::vector<Bytes> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::vector<std::string> Datagrams() {
    std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_;
  }

  // For predicates (the lock is held).
  std::vector<TjzClientID> lost_;
  std::vector<TjzClientID> hung_up_;
  std::vector<TjzClientID> accepted_;
  std::vector<Bytes> messages_;
  std::vector<std::string> datagrams_;

 private:
  void Add(std::vector<TjzClientID>& list, TjzClientID id) {
    std::lock_guard<std::mutex> lock(mutex_);
    list.push_back(id);
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
};

// The thread that owns a protocol, as the transport's worker does: it starts the protocol, then
// runs what it is given and pumps, until it is stopped; then it shuts the protocol down.
class ProtocolWorker {
 public:
  explicit ProtocolWorker(TjzBaseCommsProtocol& protocol) : protocol_(protocol) {
    SetMultiThread();
    thread_ = std::thread([this] { Loop(); });
    EXPECT_EQ(WaitForSingleObject(TjzCommsProtocolTesting::StartedEvent(protocol_)->Handle(), kWaitMs),
              WAIT_OBJECT_0);
  }
  ~ProtocolWorker() { Stop(); }

  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
  }

  // Runs f on the worker and returns its result (its exception passes on).
  template <typename F>
  auto Run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back([&task] { task(); });
    }
    return result.get();
  }

 private:
  void Loop() {
    protocol_.Startup();
    while (!stop_) {
      std::vector<std::function<void()>> tasks;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks.swap(tasks_);
      }
      for (auto& task : tasks) task();
      protocol_.PumpMessages();
    }
    protocol_.Shutdown();
  }

  TjzBaseCommsProtocol& protocol_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;
};

class SocketProtocolTest : public testing::Test {
 protected:
  ScopedOsSeamSettings os_settings_;  // first: made before, and ended after, the test's threads

  void SetUp() override { ASSERT_TRUE(LoadWinsock()); }
  void TearDown() override {
    SetLocalAddressForTest(0);
    SetBroadcastRedirectForTest({});
  }

  // A calling TCP/IP protocol whose host address is `local`.
  std::unique_ptr<TjzTCPIPProtocol, void (*)(TjzTCPIPProtocol*)> NewProtocol(const char* local,
                                                                             std::string_view server = "",
                                                                             bool listening = false) {
    SetLocalAddressForTest(Ip(local));
    return {new TjzTCPIPProtocol(server, listening), [](TjzTCPIPProtocol* p) { p->Free(); }};
  }

  TjzClientID Connect(ProtocolWorker& worker, TjzTCPIPProtocol& protocol, const char* server) {
    TjzClientID id = 0;
    EXPECT_EQ(worker.Run([&] { return protocol.Call(server, id, kWaitMs); }), 0);
    return id;
  }
};

// The socket seam's receive, but at most kPiece bytes a call: every frame longer than that
// reaches the protocol in pieces, so its reads must put frames together.
constexpr std::size_t kPiece = 7;
decltype(OsCalls::sock_recv) g_whole_recv = nullptr;
std::int64_t RecvAFewBytes(int fd, void* buffer, std::size_t count, int flags) {
  return g_whole_recv(fd, buffer, std::min(count, kPiece), flags);
}

TEST_F(SocketProtocolTest, MessagesAreFramedFromTheStream) {
  // Set before the protocol's threads start and put back after they end.
  g_whole_recv = Os().sock_recv;
  ScopedOsHook<decltype(OsCalls::sock_recv)> pieces(&OsCalls::sock_recv, &RecvAFewBytes);
  auto client = NewProtocol(Addr(1));
  Events events;
  events.Wire(*client);
  RawSocket listener = jztest::ListenOn(Addr(2), kTCPStreamPort);
  ProtocolWorker worker(*client);
  TjzClientID id = Connect(worker, *client, Addr(2));
  ASSERT_NE(id, 0u);
  RawSocket peer = Accept(listener);
  client->SetConnectionCode(id, 123456789);

  // One message, read in pieces, delivered once and whole.
  Bytes first = Message(0x301, 100);
  SendAll(peer, Scrambled(first, 123456789));
  ASSERT_TRUE(events.WaitFor([](Events& e) { return e.messages_.size() >= 1; }));
  EXPECT_EQ(events.Messages()[0], first);

  // Tokens around and between two messages of one send: both messages, in order, no tokens.
  Bytes second = Message(0x302, 40);
  Bytes third = Message(0x303, 32);
  SendAll(peer, Concat({kToken, Scrambled(second, 123456789), kToken, kToken, kToken,
                        Scrambled(third, 123456789), kToken}));
  ASSERT_TRUE(events.WaitFor([](Events& e) { return e.messages_.size() >= 3; }));

  // A header that promises more than has come waits for the rest.
  Bytes fourth = Message(0x304, 5000);
  SendAll(peer, Scrambled(fourth, 123456789));
  ASSERT_TRUE(events.WaitFor([](Events& e) { return e.messages_.size() >= 4; }));

  std::vector<Bytes> messages = events.Messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1], second);
  EXPECT_EQ(messages[2], third);
  EXPECT_EQ(messages[3], fourth);
  EXPECT_TRUE(events.Lost().empty());

  // Sent messages reach the peer scrambled with the link's code; the caller's copy stays clear.
  Bytes reply = Message(0x305, 64);
  Bytes reply_copy = reply;
  EXPECT_EQ(worker.Run([&] { return client->SendMsg(id, reply.data(), 64, true); }), 0);
  EXPECT_EQ(reply, reply_copy);
  Bytes received;
  ASSERT_TRUE(ReceiveExactly(peer, received, 64));
  EXPECT_EQ(received, Scrambled(reply, 123456789));
  EXPECT_EQ(worker.Run([&] { return client->SendMsg(id + 1000, reply.data(), 64, true); }), 292);
  EXPECT_EQ(worker.Run([&] { return client->SendMsg(id, reply.data(), 0, true); }), 0);

  // Freeing the protocol closes its links.
  worker.Stop();
  client.reset();
  Bytes rest;
  EXPECT_TRUE(jztest::ReceiveUntilEnd(peer, &rest));
  EXPECT_TRUE(rest.empty());
}

// A link writes each part with one call and sets TCP_NODELAY, so that the short last part of a
// message leaves at once instead of waiting for the peer to acknowledge the parts before it.
TEST_F(SocketProtocolTest, StreamLinksSendWithoutDelay) {
  auto client = NewProtocol(Addr(33));
  RawSocket listener = jztest::ListenOn(Addr(34), kTCPStreamPort);
  ProtocolWorker worker(*client);
  TjzClientID id = Connect(worker, *client, Addr(34));
  ASSERT_NE(id, 0u);
  RawSocket peer = Accept(listener);
  const std::int32_t no_delay = worker.Run([&] {
    auto* link = static_cast<TjzWinsockConnection*>(client->FindConnection(id));
    std::int32_t value = -1;
    int length = sizeof value;
    if (link == nullptr || ws2::getsockopt(link->Socket(), IPPROTO_TCP, TCP_NODELAY,
                                           reinterpret_cast<char*>(&value), &length) != 0)
      return -1;
    return value;
  });
  EXPECT_EQ(no_delay, 1);
}

// A burst larger than one message's worth, in the socket before the link's owner looks: one read
// notification drains it, and every part in it is framed in order.
TEST_F(SocketProtocolTest, OneNotificationDrainsABurstOfManyParts) {
  auto client = NewProtocol(Addr(31));
  Events events;
  events.Wire(*client);
  RawSocket listener = jztest::ListenOn(Addr(32), kTCPStreamPort);
  ProtocolWorker worker(*client);
  TjzClientID id = Connect(worker, *client, Addr(32));
  ASSERT_NE(id, 0u);
  RawSocket peer = Accept(listener);
  client->SetConnectionCode(id, 4242);

  // 40 parts of 1000 bytes: more than one part of the largest size, well within the socket buffers.
  constexpr int kParts = 40;
  constexpr int kPartSize = 1000;
  std::vector<Bytes> parts;
  Bytes wire;
  for (int i = 0; i < kParts; ++i) {
    parts.push_back(Message(0x500 + i, kPartSize));
    const Bytes scrambled = Scrambled(parts.back(), 4242);
    wire.insert(wire.end(), scrambled.begin(), scrambled.end());
  }
  ASSERT_GT(static_cast<int>(wire.size()), kSocketMaxMessageSize);
  const std::size_t delivered = worker.Run([&]() -> std::size_t {
    // The owner is held here while the whole burst arrives and its notification is posted.
    SendAll(peer, wire);
    auto* link = static_cast<TjzWinsockConnection*>(client->FindConnection(id));
    if (link == nullptr) return 0;
    const std::uint64_t give_up = Os().monotonic_ms() + kWaitMs;
    std::uint32_t waiting = 0;
    while (ws2::ioctlsocket(link->Socket(), FIONREAD, &waiting) == 0 && waiting < wire.size() &&
           Os().monotonic_ms() < give_up)
      Sleep(1);
    // Each pass dispatches what is queued (other notifications first, perhaps); the first pass
    // that delivers anything is the one of the single read notification.
    while (events.Messages().empty() && Os().monotonic_ms() < give_up) client->PumpMessages(1);
    return events.Messages().size();
  });
  EXPECT_EQ(delivered, static_cast<std::size_t>(kParts));
  const std::vector<Bytes> messages = events.Messages();
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kParts));
  for (int i = 0; i < kParts; ++i)
    EXPECT_EQ(messages[static_cast<std::size_t>(i)], parts[static_cast<std::size_t>(i)]) << i;
  EXPECT_TRUE(events.Lost().empty());
}

// The socket seam's receive, but each call on a link waits until it has all it asked for: a peer
// that keeps sending always has more than the protocol's buffer waiting. Counts those receives.
std::atomic<int> g_full_receives{0};
std::atomic<bool> g_all_sent{false};  // then a receive takes what has come
std::int64_t RecvEverythingAskedFor(int fd, void* buffer, std::size_t count, int flags) {
  if ((flags & kOsMsgPeek) != 0 || count <= 1) return g_whole_recv(fd, buffer, count, flags);
  ++g_full_receives;
  std::size_t got = 0;
  const std::uint64_t give_up = Os().monotonic_ms() + kWaitMs;
  while (got < count && Os().monotonic_ms() < give_up) {
    const std::int64_t n = g_whole_recv(fd, static_cast<std::uint8_t*>(buffer) + got, count - got, flags);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      break;
    } else if (g_all_sent.load()) {
      break;  // nothing more is coming
    } else {
      pollfd ready{fd, POLLIN, 0};
      ::poll(&ready, 1, 100);
    }
  }
  return got > 0 ? static_cast<std::int64_t>(got) : -1;
}

// A peer that keeps sending gets one receive per read notification once the link's buffer is at
// its largest, so that it never has more than one notification queued and a quiet link's
// notification waits behind one of its at most. (With receives repeated in one notification, each
// one left another behind.) Only the first notification receives again, into a larger block each
// time, while its buffer grows to its largest.
TEST_F(SocketProtocolTest, AReadNotificationTakesOneReceiveWhateverThePeerKeepsSending) {
  g_whole_recv = Os().sock_recv;
  g_full_receives = 0;
  g_all_sent = false;
  ScopedOsHook<decltype(OsCalls::sock_recv)> full(&OsCalls::sock_recv, &RecvEverythingAskedFor);
  auto client = NewProtocol(Addr(35));
  Events events;
  events.Wire(*client);
  RawSocket listener = jztest::ListenOn(Addr(36), kTCPStreamPort);
  ProtocolWorker worker(*client);
  TjzClientID id = Connect(worker, *client, Addr(36));
  ASSERT_NE(id, 0u);
  RawSocket peer = Accept(listener);
  client->SetConnectionCode(id, 5150);
  // Three buffers' worth of parts of 1000 bytes, and more.
  constexpr int kPartSize = 1000;
  constexpr int kPerBuffer = kSocketReceiveBufferSize / kPartSize;
  Bytes wire;
  for (int i = 0; i < 3 * kPerBuffer + 10; ++i) {
    const Bytes scrambled = Scrambled(Message(0x600 + i % 100, kPartSize), 5150);
    wire.insert(wire.end(), scrambled.begin(), scrambled.end());
  }
  // Notifications dispatched one at a time; after each that received, the messages delivered so
  // far and the receives it made. The sending starts on the worker, inside the counted loop, so
  // that the worker's own pumping between tasks cannot take a notification first.
  std::thread sender;
  std::vector<std::size_t> after;
  std::vector<int> receives;
  worker.Run([&] {
    sender = std::thread([&] {
      SendAll(peer, wire);
      g_all_sent = true;
    });
    const std::uint64_t give_up = Os().monotonic_ms() + kWaitMs;
    while (after.size() < 3 && Os().monotonic_ms() < give_up) {
      MSG msg;
      if (!PeekMessage(&msg, client->NotifyWindow(), 0, 0, PM_REMOVE)) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        continue;
      }
      const int before = g_full_receives.load();
      DispatchMessage(&msg);
      if (g_full_receives.load() == before) continue;
      after.push_back(events.Messages().size());
      receives.push_back(g_full_receives.load() - before);
    }
  });
  ASSERT_EQ(after.size(), 3u);
  // The first notification fills the buffer at its largest, the others take one receive each of
  // one buffer; each frames its whole parts (the cut one completes with the next).
  EXPECT_GT(receives[0], 1);
  EXPECT_EQ(receives[1], 1);
  EXPECT_EQ(receives[2], 1);
  EXPECT_EQ(after[0], static_cast<std::size_t>(kPerBuffer));
  EXPECT_LE(after[1], static_cast<std::size_t>(2 * kPerBuffer));
  EXPECT_GE(after[1], static_cast<std::size_t>(2 * kPerBuffer - 1));
  // The rest is read by the notifications that follow.
  worker.Run([&] {
    const std::uint64_t give_up = Os().monotonic_ms() + kWaitMs;
    while (events.Messages().size() < static_cast<std::size_t>(3 * kPerBuffer + 10) &&
           Os().monotonic_ms() < give_up)
      client->PumpMessages(1);
  });
  sender.join();
  EXPECT_EQ(events.Messages().size(), static_cast<std::size_t>(3 * kPerBuffer + 10));
  EXPECT_TRUE(events.Lost().empty());
}

// The socket seam's receive, on the caller's thread only, from a stream held here (the link's
// real socket gets nothing): as much as is asked for while it lasts, then "would block"; an
// endless one repeats its bytes. Counts those receives.
struct HeldStream {
  std::atomic<DWORD> thread{0};
  Bytes bytes;
  std::size_t at = 0;
  bool endless = false;
  int receives = 0;
};
HeldStream* g_held_stream = nullptr;
std::int64_t RecvHeldStream(int fd, void* buffer, std::size_t count, int flags) {
  HeldStream& held = *g_held_stream;
  if ((flags & kOsMsgPeek) != 0 || GetCurrentThreadId() != held.thread)
    return g_whole_recv(fd, buffer, count, flags);
  ++held.receives;
  auto* to = static_cast<std::uint8_t*>(buffer);
  std::size_t got = 0;
  while (got < count && (held.endless || held.at < held.bytes.size())) {
    if (held.at == held.bytes.size()) held.at = 0;
    const std::size_t n = std::min(count - got, held.bytes.size() - held.at);
    std::memcpy(to + got, held.bytes.data() + held.at, n);
    got += n;
    held.at += n;
  }
  if (got > 0) return static_cast<std::int64_t>(got);
  errno = EAGAIN;
  return -1;
}

// A client protocol's link to a peer socket of the test's, whose receives on the thread that
// held_.thread names come from the stream held here (RecvHeldStream), not from the socket.
class HeldStreamTest : public SocketProtocolTest {
 protected:
  // The client on Addr(n), its peer on Addr(n + 1), the link's code `code`. Made before the
  // protocol's threads start; they end first, the hook after them and the stream last.
  void Link(int n, std::int32_t code) {
    g_whole_recv = Os().sock_recv;
    g_held_stream = &held_;
    hook_.emplace(&OsCalls::sock_recv, &RecvHeldStream);
    client_ = NewProtocol(Addr(n));
    events_.Wire(*client_);
    listener_ = jztest::ListenOn(Addr(n + 1), kTCPStreamPort);
    worker_.emplace(*client_);
    id_ = Connect(*worker_, *client_, Addr(n + 1));
    ASSERT_NE(id_, 0u);
    peer_ = Accept(listener_);
    client_->SetConnectionCode(id_, code);
  }
  void TearDown() override {
    held_.thread = 0;
    peer_.Close();
    worker_.reset();
    listener_.Close();
    client_.reset();
    hook_.reset();
    SocketProtocolTest::TearDown();
  }

  HeldStream held_;
  std::optional<ScopedOsHook<decltype(OsCalls::sock_recv)>> hook_;
  std::unique_ptr<TjzTCPIPProtocol, void (*)(TjzTCPIPProtocol*)> client_{nullptr, nullptr};
  Events events_;
  RawSocket listener_;
  std::optional<ProtocolWorker> worker_;
  TjzClientID id_ = 0;
  RawSocket peer_;
};

// A caller's read takes a full part and the short one behind it in one receive, and what has come
// of a reply of many parts in one wake-up, receiving and taking apart in turns (one receive a
// turn, into a buffer that doubles while they fill it), as long as the receives fill their room;
// of a peer that never stops, it takes a bounded amount and lets the caller wait again.
TEST_F(HeldStreamTest, ACallersReadTakesAReplyOfManyPartsInOneWakeUp) {
  Link(37, 6161);
  if (HasFatalFailure()) return;
  const TjzBaseCommsProtocol::CallerTake take_all = [](const std::uint8_t*, int) { return true; };

  // A message one byte longer than a part holds: a part of the largest size and a short one come
  // in one receive.
  const std::vector<Bytes> two_parts = {Message(0x7FF, kSocketMaxMessageSize), Message(0x7FF, 33)};
  held_.bytes = Concat({Scrambled(two_parts[0], 6161), Scrambled(two_parts[1], 6161)});
  held_.thread = GetCurrentThreadId();
  EXPECT_TRUE(client_->ReadRepliesFromCaller(id_, take_all));
  EXPECT_TRUE(events_.Messages() == two_parts);
  EXPECT_EQ(held_.receives, 1);

  // 40 parts of the largest size: 960 KiB, two and a half buffers at their largest.
  constexpr int kParts = 40;
  std::vector<Bytes> parts;
  held_.bytes.clear();
  held_.at = 0;
  held_.receives = 0;
  for (int i = 0; i < kParts; ++i) {
    parts.push_back(Message(0x800 + i, kSocketMaxMessageSize));
    const Bytes scrambled = Scrambled(parts.back(), 6161);
    held_.bytes.insert(held_.bytes.end(), scrambled.begin(), scrambled.end());
  }
  EXPECT_TRUE(client_->ReadRepliesFromCaller(id_, take_all));
  const std::vector<Bytes> all = events_.Messages();
  const std::vector<Bytes> delivered(all.begin() + static_cast<std::ptrdiff_t>(two_parts.size()), all.end());
  ASSERT_EQ(delivered.size(), parts.size());
  EXPECT_TRUE(delivered == parts);
  // Five receives: of 2, 4, 8 and 16 parts' room (the buffer at its largest), then the short rest.
  EXPECT_EQ(held_.receives, 5);

  // A peer_ that keeps sending: the read ends after its most turns, every message it took whole
  // (the buffer went back to its first size after the reply and grows again: 2 + 4 + 8 parts,
  // then 16 a turn).
  held_.receives = 0;
  held_.at = 0;
  held_.endless = true;
  EXPECT_TRUE(client_->ReadRepliesFromCaller(id_, take_all));
  constexpr int kTurns = TjzWinsockProtocol::kCallerTurnsAtMost;
  EXPECT_EQ(held_.receives, kTurns);
  EXPECT_EQ(events_.Messages().size() - two_parts.size() - parts.size(),
            static_cast<std::size_t>(14 + 16 * (kTurns - 3)));
  held_.thread = 0;
  EXPECT_TRUE(events_.Lost().empty());
}

// A caller's read given somewhere to deliver hands each message over as it came: its header
// unscrambled, its bytes in the buffer still scrambled (no pass over them in place), and its data
// unscrambled only as the taker copies it out, as much as it asks for; a message that travels in
// clear is copied as it is. Nothing goes to OnReceiveMsg.
TEST_F(HeldStreamTest, ACallersReadHandsItsMessagesOverUnscrambledOnlyAsTheyAreCopied) {
  Link(45, 6161);
  if (HasFatalFailure()) return;
  const std::vector<Bytes> messages = {Message(0x901, kSocketMaxMessageSize), Message(0x902, 33),
                                       Message(0x903, 32), Message(15, 72)};
  for (const Bytes& m : messages) {
    const Bytes scrambled = Scrambled(m, 6161);
    held_.bytes.insert(held_.bytes.end(), scrambled.begin(), scrambled.end());
  }
  struct Seen {
    Bytes header;
    Bytes received;
    Bytes data;
    Bytes start;  // the first 5 bytes of the data, copied alone
  };
  std::vector<Seen> seen;
  const TjzBaseCommsProtocol::CallerTake take_all = [](const std::uint8_t*, int) { return true; };
  const TjzBaseCommsProtocol::CallerDeliver deliver = [&seen](const TjzCallerMessage& m) {
    Seen s;
    s.header.assign(m.Header(), m.Header() + kMessageHeaderSize);
    s.received.assign(m.Received(), m.Received() + m.Length());
    s.data.assign(static_cast<std::size_t>(m.DataLength()), 0);
    m.CopyData(s.data.data(), m.DataLength());
    const int start = std::min(m.DataLength(), 5);
    s.start.assign(static_cast<std::size_t>(start), 0);
    m.CopyData(s.start.data(), start);
    seen.push_back(std::move(s));
  };
  held_.thread = GetCurrentThreadId();
  EXPECT_TRUE(client_->ReadRepliesFromCaller(id_, take_all, nullptr, deliver));
  held_.thread = 0;
  ASSERT_EQ(seen.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const Bytes& m = messages[i];
    EXPECT_EQ(seen[i].header, Bytes(m.begin(), m.begin() + kMessageHeaderSize));
    EXPECT_EQ(seen[i].received, Scrambled(m, 6161));
    EXPECT_EQ(seen[i].data, Bytes(m.begin() + kMessageHeaderSize, m.end()));
    EXPECT_EQ(seen[i].start,
              Bytes(m.begin() + kMessageHeaderSize,
                    m.begin() + kMessageHeaderSize + static_cast<std::ptrdiff_t>(seen[i].start.size())));
  }
  EXPECT_TRUE(events_.Messages().empty());
  EXPECT_TRUE(events_.Lost().empty());
}

// A caller's read whose taker raises, before the message is taken (`take`) or once it was
// (`deliver`), lets go of the link all the same: the raise passes on, the owner is asked to read
// and delivers what the read left in the buffer, reads the link's next bytes, and frees the link
// (its socket closes) once it is hung up, no pin of the read left on it.
TEST_F(HeldStreamTest, ACallersReadThatRaisesLeavesTheLinkToTheOwnerAndLetsGoOfIt) {
  Link(51, 7373);
  if (HasFatalFailure()) return;
  struct Case {
    const char* raising;
    bool take_raises;
    std::size_t first_left;  // the first of the two messages the owner is to deliver
  };
  std::uint32_t next_id = 0xA01;
  for (const Case& c : {Case{"take", true, 0}, Case{"deliver", false, 1}}) {
    SCOPED_TRACE(c.raising);
    const std::vector<Bytes> sent = {Message(next_id, 64), Message(next_id + 1, 40)};
    next_id += 2;
    held_.bytes = Concat({Scrambled(sent[0], 7373), Scrambled(sent[1], 7373)});
    held_.at = 0;
    const TjzBaseCommsProtocol::CallerTake take = [&c](const std::uint8_t*, int) {
      if (c.take_raises) throw std::runtime_error("take");
      return true;
    };
    const TjzBaseCommsProtocol::CallerDeliver deliver = [](const TjzCallerMessage&) {
      throw std::runtime_error("deliver");
    };
    const std::size_t before = events_.Messages().size();
    held_.thread = GetCurrentThreadId();
    // The owner, woken when the reads came back to it, may still be at the link from the case
    // before: the caller's read then leaves the link to it; once it is done, the read is the
    // caller's again.
    bool raised = false;
    bool owner_reading = true;
    while (!raised && owner_reading) {
      owner_reading = false;
      try {
        EXPECT_FALSE(client_->ReadRepliesFromCaller(id_, take, &owner_reading, deliver));
      } catch (const std::runtime_error&) {
        raised = true;
      }
      if (owner_reading) std::this_thread::yield();
    }
    EXPECT_TRUE(raised);
    held_.thread = 0;
    const std::vector<Bytes> left(sent.begin() + static_cast<std::ptrdiff_t>(c.first_left), sent.end());
    ASSERT_TRUE(events_.WaitFor([&](Events& e) { return e.messages_.size() >= before + left.size(); }))
        << "the owner was not asked to read what the caller's read left";
    const std::vector<Bytes> all = events_.Messages();
    EXPECT_TRUE(std::vector<Bytes>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()) == left);
  }
  const Bytes next = Message(0xA10, 48);
  SendAll(peer_, Scrambled(next, 7373));
  ASSERT_TRUE(events_.WaitFor([&](Events& e) { return !e.messages_.empty() && e.messages_.back() == next; }));
  worker_->Run([&] { client_->HangUpByClientID(id_); });
  EXPECT_TRUE(jztest::ReceiveUntilEnd(peer_)) << "the hung-up link was not freed";
  EXPECT_TRUE(events_.Lost().empty());
}

// A thread that sends and reads on its link itself (a caller, a server's thread staying on its
// link) takes no lock that every link's rounds take: with the protocol's padlock held by another
// thread throughout, its send and its read of the reply both finish.
TEST_F(HeldStreamTest, ACallersSendAndReadTakeNotTheProtocolsPadlock) {
  Link(47, 4321);
  if (HasFatalFailure()) return;
  const Bytes request = Message(0x901, 64);
  const Bytes reply = Message(0x902, 64);
  held_.bytes = Scrambled(reply, 4321);

  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false, released = false;
  std::thread holder([&] {
    client_->Lock();
    std::unique_lock<std::mutex> lock(mutex);
    holding = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    client_->Unlock();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return holding; });
  }
  auto round = std::async(std::launch::async, [&] {
    const std::vector<TjzMessageView> parts{TjzMessageView{request.data(), static_cast<int>(request.size())}};
    std::int32_t code = -1;
    const bool sent = client_->SendPartsFromCaller(id_, parts, &code) && code == 0;
    held_.thread = GetCurrentThreadId();
    const bool read = client_->ReadRepliesFromCaller(id_, [](const std::uint8_t*, int) { return true; });
    held_.thread = 0;
    return sent && read;
  });
  // Only a round stuck on the padlock takes this long; the padlock is let go then, so the test ends.
  const bool finished = round.wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready;
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  holder.join();
  EXPECT_TRUE(finished) << "the round waited for the protocol's padlock";
  EXPECT_TRUE(round.get());
  EXPECT_EQ(events_.Messages(), std::vector<Bytes>{reply});
  Bytes received;
  ASSERT_TRUE(ReceiveExactly(peer_, received, request.size()));
  EXPECT_EQ(received, Scrambled(request, 4321));
  EXPECT_TRUE(events_.Lost().empty());
}

// A stand-in for the kernel's sendmsg that passes on at most g_send_allowance bytes in all, of
// g_sending_thread's sends only (any thread's once it is 0), and would block otherwise.
std::atomic<std::size_t> g_send_allowance{0};
std::atomic<DWORD> g_sending_thread{0};
decltype(OsCalls::sock_sendmsg) g_real_sendmsg = nullptr;
std::int64_t AllowedSendMsg(int fd, const OsIoSlice* slices, std::size_t count, int flags) {
  const DWORD only = g_sending_thread.load();
  const std::size_t allowed = only == 0 || only == GetCurrentThreadId() ? g_send_allowance.load() : 0;
  if (allowed == 0) {
    errno = EAGAIN;
    return -1;
  }
  std::vector<OsIoSlice> cut;
  std::size_t total = 0;
  for (std::size_t i = 0; i < count && total < allowed; ++i) {
    cut.push_back(slices[i]);
    cut.back().length = std::min(slices[i].length, allowed - total);
    total += cut.back().length;
  }
  const std::int64_t sent = g_real_sendmsg(fd, cut.data(), cut.size(), flags);
  if (sent > 0) g_send_allowance -= static_cast<std::size_t>(sent);
  return sent;
}

// A message whose data its sender hands over leaves scrambled from where it lies; what the socket
// does not take waits in the link's queue, scrambled, and leaves with the owner's write
// notification, the part cut in two from where it was cut; a message sent meanwhile, handed over
// or not, goes after it.
TEST_F(HeldStreamTest, AHandedOverMessageLeavesFromWhereItLiesAndItsRestWaitsInTheQueue) {
  Link(49, 4321);
  if (HasFatalFailure()) return;
  g_real_sendmsg = Os().sock_sendmsg;
  ScopedOsHook<decltype(OsCalls::sock_sendmsg)> allowing(&OsCalls::sock_sendmsg, &AllowedSendMsg);
  // Each message as the parts a reply is cut into: a header, then its data handed over.
  struct Sent {
    std::vector<Bytes> wholes;  // the parts as they are
    std::vector<Bytes> bodies;  // their data, the sender's to hand over
    std::vector<TjzMessageView> views;
  };
  const auto make = [](std::vector<int> lengths, bool handed_over) {
    Sent m;
    for (int length : lengths) m.wholes.push_back(Message(0x905, length));
    for (const Bytes& w : m.wholes) m.bodies.emplace_back(w.begin() + kMessageHeaderSize, w.end());
    for (std::size_t i = 0; i < m.wholes.size(); ++i) {
      const int body = static_cast<int>(m.bodies[i].size());
      m.views.push_back(TjzMessageView{m.wholes[i].data(), kMessageHeaderSize, m.bodies[i].data(), body,
                                       handed_over && body > 0 ? m.bodies[i].data() : nullptr});
    }
    return m;
  };
  const auto wire = [](const Sent& m) {
    Bytes bytes;
    for (const Bytes& w : m.wholes) {
      const Bytes scrambled = Scrambled(w, 4321);
      bytes.insert(bytes.end(), scrambled.begin(), scrambled.end());
    }
    return bytes;
  };
  Sent first = make({kSocketMaxMessageSize, kSocketMaxMessageSize, 33, kMessageHeaderSize}, true);
  Sent second = make({kSocketMaxMessageSize, 40}, true);
  Sent third = make({100}, false);
  // The first part whole and the second but its last byte; the owner's writes wait meanwhile.
  const std::size_t taken = 2 * static_cast<std::size_t>(kSocketMaxMessageSize) - 1;
  g_sending_thread = GetCurrentThreadId();
  g_send_allowance = taken;
  std::int32_t code = -1;
  ASSERT_TRUE(client_->SendPartsFromCaller(id_, first.views, &code));
  EXPECT_EQ(code, 0);
  Bytes received;
  ASSERT_TRUE(ReceiveExactly(peer_, received, taken));
  const Bytes first_wire = wire(first);
  EXPECT_EQ(received, Bytes(first_wire.begin(), first_wire.begin() + static_cast<std::ptrdiff_t>(taken)));
  // Behind what waits, though the socket would take them now: queued.
  g_send_allowance = ~std::size_t{0} / 2;
  ASSERT_TRUE(client_->SendPartsFromCaller(id_, second.views, &code));
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(client_->SendPartsFromCaller(id_, third.views, &code));
  EXPECT_EQ(code, 0);
  g_sending_thread = 0;
  const Bytes rest = Concat({Bytes(first_wire.begin() + static_cast<std::ptrdiff_t>(taken), first_wire.end()),
                             wire(second), wire(third)});
  ASSERT_TRUE(ReceiveExactly(peer_, received, rest.size()));
  EXPECT_EQ(received, rest);
  EXPECT_TRUE(events_.Lost().empty());
}

TEST_F(SocketProtocolTest, MalformedFrameDropsTheLink) {
  auto client = NewProtocol(Addr(3));
  LinesLog* log = new LinesLog();
  client->SetEventLog(log);
  client->SetEventLogEnabled(true);
  Events events;
  events.Wire(*client);
  RawSocket listener = jztest::ListenOn(Addr(4), kTCPStreamPort);
  ProtocolWorker worker(*client);
  struct Case {
    const char* name;
    std::uint32_t declared;
    bool accepted;
  };
  const Case cases[] = {
      {"length 0", 0, false},
      {"length 16", 16, false},
      {"length 31", 31, false},
      {"the smallest: a header alone", 32, true},
      {"the largest", kSocketMaxMessageSize, true},
      {"one past the largest", kSocketMaxMessageSize + 1, false},
      {"negative", 0xFFFFFFF0u, false},
  };
  std::size_t lost = 0;
  std::size_t delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TjzClientID id = Connect(worker, *client, Addr(4));
    RawSocket peer = Accept(listener);
    client->SetConnectionCode(id, 42);
    // A good message first, then the one of the declared length.
    const Bytes good = Message(0x30F, 48);
    ++delivered;
    if (c.accepted) {
      const Bytes edge = Message(0x310, static_cast<int>(c.declared));
      SendAll(peer, Concat({Scrambled(good, 42), Scrambled(edge, 42)}));
      ++delivered;
      ASSERT_TRUE(events.WaitFor([delivered](Events& e) { return e.messages_.size() >= delivered; }));
      EXPECT_EQ(events.Messages().back(), edge);
      EXPECT_EQ(client->ConnectionCount(), 1);
      peer.Close();  // the peer ends the link it kept
    } else {
      Bytes bad = Message(0x310, 32);
      jzbytes::PutU32(bad.data() + 4, c.declared);
      // The bad header has more bytes behind it.
      SendAll(peer, Concat({Scrambled(good, 42), bad, Message(0x311, 64)}));
    }
    ++lost;
    ASSERT_TRUE(events.WaitFor([lost](Events& e) { return e.lost_.size() >= lost; }));
    EXPECT_EQ(events.Lost().back(), id);
    EXPECT_TRUE(WaitUntil([&] { return client->ConnectionCount() == 0; }));
    if (!c.accepted) {
      Bytes rest;
      EXPECT_TRUE(jztest::ReceiveUntilEnd(peer, &rest));
    }
  }
  EXPECT_EQ(events.Messages().size(), delivered);  // the good ones and those at the edges
  EXPECT_TRUE(events.HungUp().empty());
  bool logged = false;
  for (const std::string& line : log->Lines()) logged |= line.rfind("TCP/IP (JZ): Protocol error", 0) == 0;
  EXPECT_TRUE(logged);
  worker.Stop();
  client->SetEventLog(nullptr);
  log->Free();
}

TEST_F(SocketProtocolTest, SilentPeerIsLostAfterTheRetries) {
  auto client = NewProtocol(Addr(5));
  client->SetIdleInterval(50);
  client->SetKeepAliveRetries(3);
  Events events;
  events.Wire(*client);
  RawSocket listener = jztest::ListenOn(Addr(6), kTCPStreamPort);
  ProtocolWorker worker(*client);
  // As the log-in does it: new values, then the timer restarted from the caller's thread.
  client->SetKeepAliveInterval(20);
  client->RestartKeepAliveTimer();
  TjzClientID id = Connect(worker, *client, Addr(6));
  RawSocket peer = Accept(listener);
  ASSERT_TRUE(events.WaitFor([](Events& e) { return !e.lost_.empty(); }));
  EXPECT_EQ(events.Lost(), std::vector<TjzClientID>{id});
  Bytes received;
  EXPECT_TRUE(jztest::ReceiveUntilEnd(peer, &received));
  EXPECT_EQ(received, Concat({kToken, kToken, kToken}));  // exactly the retries, then the end
}

TEST_F(SocketProtocolTest, LiveIdleLinkIsKept) {
  auto client = NewProtocol(Addr(7));
  // Retries enough that only a peer (this thread) kept from answering for two seconds loses
  // the link; more answers than retries, so that a link whose answers did not count would be
  // lost before the exchange ends.
  constexpr int kRetries = 100;
  constexpr int kAnswers = kRetries + 20;
  client->SetIdleInterval(50);
  client->SetKeepAliveRetries(kRetries);
  client->SetKeepAliveInterval(20);
  Events events;
  events.Wire(*client);
  RawSocket listener = jztest::ListenOn(Addr(8), kTCPStreamPort);
  ProtocolWorker worker(*client);
  TjzClientID id = Connect(worker, *client, Addr(8));
  RawSocket peer = Accept(listener);
  // The peer answers every token; the two ends go on exchanging one token a tick.
  int answered = 0;
  Bytes token;
  while (answered < kAnswers && ReceiveExactly(peer, token, 4)) {
    ASSERT_EQ(token, kToken);
    SendAll(peer, kToken);
    ++answered;
  }
  EXPECT_EQ(answered, kAnswers);
  EXPECT_TRUE(events.Lost().empty());
  EXPECT_EQ(client->ConnectionCount(), 1);
  EXPECT_TRUE(events.Messages().empty());

  // Hanging up from this thread: done by the worker, announced as a hang-up.
  client->HangUpByClientID(id);
  EXPECT_EQ(events.HungUp(), std::vector<TjzClientID>{id});
  EXPECT_EQ(client->ConnectionCount(), 0);
  Bytes rest;
  EXPECT_TRUE(jztest::ReceiveUntilEnd(peer, &rest));
}

TEST_F(SocketProtocolTest, SendThatWouldBlockIsQueuedAndSentInOrder) {
  auto client = NewProtocol(Addr(9));
  Events events;
  events.Wire(*client);
  RawSocket listener = jztest::ListenOn(Addr(10), kTCPStreamPort, 4096);
  ProtocolWorker worker(*client);
  TjzClientID id = Connect(worker, *client, Addr(10));
  ASSERT_NE(id, 0u) << "no link to the listener";
  RawSocket peer = Accept(listener);
  ASSERT_TRUE(peer.valid());
  client->SetConnectionCode(id, 777);
  constexpr int kCount = 40;
  std::vector<Bytes> sent;
  for (int i = 0; i < kCount; ++i) sent.push_back(Message(0x400 + i, kSocketMaxMessageSize));
  // The peer reads nothing yet: the socket fills and the rest waits in the queue.
  int queued = worker.Run([&] {
    int most = 0;
    for (const Bytes& m : sent) {
      EXPECT_EQ(client->SendMsg(id, m.data(), static_cast<int>(m.size()), true), 0);
      auto* link = static_cast<TjzWinsockConnection*>(client->FindConnection(id));
      if (link == nullptr) return -1;  // the link is gone: nothing left to measure
      most = std::max(most, TjzWinsockProtocolTesting::QueuedMessages(*link));
    }
    return most;
  });
  ASSERT_GE(queued, 0) << "the link was lost while sending";
  EXPECT_GT(queued, 0);
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    Bytes received;
    ASSERT_TRUE(ReceiveExactly(peer, received, kSocketMaxMessageSize));
    EXPECT_EQ(received, Scrambled(sent[i], 777));
  }
  EXPECT_TRUE(events.Lost().empty());
}

// A listener's small sends on its owner thread (its replies) are queued and written together when
// the owner next waits, each link's in order; a send that would make the queue pass the cork is
// written at once with what waits before it; a hang-up writes what is queued before the link closes.
TEST_F(SocketProtocolTest, AListenersSendsLeaveWhenItsOwnerNextWaits) {
  auto client = NewProtocol(Addr(41), "Cork", true);
  Events events;
  events.Wire(*client);
  ProtocolWorker worker(*client);
  worker.Run([&] { client->Listen(); });
  RawSocket peer = jztest::ConnectTo(Addr(41), kTCPStreamPort);
  ASSERT_TRUE(events.WaitFor([](Events& e) { return !e.accepted_.empty(); }));
  const TjzClientID id = events.accepted_[0];
  client->SetConnectionCode(id, 4711);
  const Bytes first = Message(0x501, 40);
  const Bytes second = Message(0x502, 60);
  // Within one step of the owner nothing leaves; both are queued.
  const int queued_in_step = worker.Run([&] {
    EXPECT_EQ(client->SendMsg(id, first.data(), static_cast<int>(first.size()), true), 0);
    EXPECT_EQ(client->SendMsg(id, second.data(), static_cast<int>(second.size()), true), 0);
    auto* link = static_cast<TjzWinsockConnection*>(client->FindConnection(id));
    char byte = 0;
    EXPECT_EQ(ws2::recv(peer.get(), &byte, 1, MSG_PEEK), SOCKET_ERROR) << "a byte left before the wait";
    return link == nullptr ? -1 : TjzWinsockProtocolTesting::QueuedMessages(*link);
  });
  EXPECT_EQ(queued_in_step, 2);
  // The owner's next wait writes them.
  Bytes received;
  ASSERT_TRUE(ReceiveExactly(peer, received, first.size()));
  EXPECT_EQ(received, Scrambled(first, 4711));
  ASSERT_TRUE(ReceiveExactly(peer, received, second.size()));
  EXPECT_EQ(received, Scrambled(second, 4711));

  // Three of the largest messages pass the cork: the third is written at once, with the two before.
  const Bytes big = Message(0x503, kSocketMaxMessageSize);
  const int queued_after_big = worker.Run([&] {
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(client->SendMsg(id, big.data(), static_cast<int>(big.size()), true), 0);
    auto* link = static_cast<TjzWinsockConnection*>(client->FindConnection(id));
    return link == nullptr ? -1 : TjzWinsockProtocolTesting::QueuedMessages(*link);
  });
  EXPECT_EQ(queued_after_big, 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ReceiveExactly(peer, received, big.size()));
    EXPECT_EQ(received, Scrambled(big, 4711));
  }

  // A message queued just before a hang-up still arrives, then the end.
  worker.Run([&] {
    EXPECT_EQ(client->SendMsg(id, first.data(), static_cast<int>(first.size()), true), 0);
    client->HangUpByClientID(id);
  });
  ASSERT_TRUE(ReceiveExactly(peer, received, first.size()));
  EXPECT_EQ(received, Scrambled(first, 4711));
  EXPECT_TRUE(jztest::ReceiveUntilEnd(peer));
}

TEST_F(SocketProtocolTest, CallFailures) {
  auto client = NewProtocol(Addr(11));
  ProtocolWorker worker(*client);
  int sockets = OpenSocketCount();
  TjzClientID id = 0;
  EXPECT_EQ(worker.Run([&] { return client->Call("", id, 1000); }), 11278);
  EXPECT_EQ(OpenSocketCount(), sockets);
  // Nobody listens there: refused until the time-out, then the socket is closed.
  EXPECT_EQ(worker.Run([&] { return client->Call(Addr(12), id, 300); }), 11278);
  EXPECT_EQ(OpenSocketCount(), sockets);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(client->ConnectionCount(), 0);
  try {
    worker.Run([&] { client->Listen(); });
    ADD_FAILURE() << "a calling protocol listened";
  } catch (const EjzCommsException& e) {
    EXPECT_EQ(e.ErrorCode(), 370);
  }
  client->GetServerNames(nullptr, 100);  // nothing to fill

  auto server = NewProtocol(Addr(13), "Beta", true);
  ProtocolWorker server_worker(*server);
  try {
    server_worker.Run([&] { return server->Call(Addr(12), id, 100); });
    ADD_FAILURE() << "a listening protocol called";
  } catch (const EjzCommsException& e) {
    EXPECT_EQ(e.ErrorCode(), 369);
  }
}

// The socket seam's accept, out of descriptors while g_short_of_descriptors holds: each accept
// of the listener fails with EMFILE, and the socket layer's next one (with the descriptor it keeps
// in reserve) is let through.
decltype(OsCalls::sock_accept) g_whole_accept = nullptr;
std::atomic<bool> g_short_of_descriptors{false};
std::atomic<int> g_accepts_refused{0};
std::atomic<bool> g_reserve_accept_next{false};
int AcceptShortOfDescriptors(int fd, OsSockAddr* peer) {
  if (g_short_of_descriptors.load() && !g_reserve_accept_next.exchange(false)) {
    g_reserve_accept_next = true;
    ++g_accepts_refused;
    errno = EMFILE;
    return -1;
  }
  return g_whole_accept(fd, peer);
}

TEST_F(SocketProtocolTest, AListenerOutOfDescriptorsClosesWaitingLinksAndTakesLinksAgainAfter) {
  // Set before the protocol's threads start and put back after they end.
  g_whole_accept = Os().sock_accept;
  g_short_of_descriptors = true;
  g_accepts_refused = 0;
  g_reserve_accept_next = false;
  ScopedOsHook<decltype(OsCalls::sock_accept)> accept(&OsCalls::sock_accept, &AcceptShortOfDescriptors);
  auto server = NewProtocol(Addr(40), "Delta", true);
  auto* log = new LinesLog();
  server->SetEventLog(log);
  server->SetEventLogEnabled(true);
  Events events;
  events.Wire(*server);
  {
    ProtocolWorker worker(*server);
    worker.Run([&] { server->Listen(); });
    // Links that come while no descriptor is free are closed at once; none becomes a connection.
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      RawSocket link = jztest::ConnectTo(Addr(40), kTCPStreamPort);
      EXPECT_TRUE(jztest::ReceiveUntilEnd(link));
    }
    EXPECT_GE(g_accepts_refused.load(), 3);
    EXPECT_EQ(server->ConnectionCount(), 0);
    EXPECT_TRUE(events.accepted_.empty());

    // Descriptors are free again: the next link is taken and served.
    g_short_of_descriptors = false;
    RawSocket link = jztest::ConnectTo(Addr(40), kTCPStreamPort);
    ASSERT_TRUE(events.WaitFor([](Events& e) { return e.accepted_.size() == 1; }));
    EXPECT_EQ(server->ConnectionCount(), 1);
    link.Close();
    ASSERT_TRUE(events.WaitFor([](Events& e) { return e.lost_.size() == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return server->ConnectionCount() == 0; }));
  }
  // The shortage is told once, and its end once.
  int short_lines = 0;
  int free_lines = 0;
  for (const std::string& line : log->Lines()) {
    short_lines += line.find("Out of descriptors") != std::string::npos ? 1 : 0;
    free_lines += line.find("Descriptors are free again") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(short_lines, 1);
  EXPECT_EQ(free_lines, 1);
  server->SetEventLog(nullptr);
  log->Free();
}

// Links that come faster than the owner thread takes them wait in the listener's backlog (the
// system's largest, where it was 5) and are all taken at the next accept notification, so none
// waits for its system to try again a second later. The links connect while the owner thread is
// held in a task, so that it takes no notification before they are all waiting.
TEST_F(SocketProtocolTest, AListenerTakesABurstOfLinksBeyondTheOldBacklogAtOneNotification) {
  auto server = NewProtocol(Addr(42), "Epsilon", true);
  Events events;
  events.Wire(*server);
  ProtocolWorker worker(*server);
  worker.Run([&] { server->Listen(); });
  constexpr int kLinks = 24;  // a backlog of 5 holds 6 links
  std::vector<RawSocket> links;
  const int taken = worker.Run([&] {
    const sockaddr_in address = SocketAddress(Addr(42), kTCPStreamPort);
    for (int i = 0; i < kLinks; ++i) {
      links.emplace_back(ws2::socket(AF_INET, SOCK_STREAM, 0));
      SetNonBlocking(links.back().get());
      ws2::connect(links.back().get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    // Every connect has ended: a link whose handshake the listener's system completed is in its
    // queue (a full queue leaves the rest unanswered until their systems try again).
    const std::uint64_t give_up = Os().monotonic_ms() + kWaitMs;
    int connected = 0;
    while (connected < kLinks && Os().monotonic_ms() < give_up) {
      connected = 0;
      for (const RawSocket& link : links) {
        const bool done = ws2::connect(link.get(), reinterpret_cast<const sockaddr*>(&address),
                                       sizeof address) == SOCKET_ERROR &&
                          ws2::WSAGetLastError() == WSAEISCONN;
        connected += done ? 1 : 0;
      }
      if (connected < kLinks) Sleep(1);
    }
    EXPECT_EQ(connected, kLinks);
    // The first notification that accepts anything takes them all.
    while (server->ConnectionCount() == 0 && Os().monotonic_ms() < give_up) {
      MSG msg;
      if (!PeekMessage(&msg, server->NotifyWindow(), 0, 0, PM_REMOVE)) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        continue;
      }
      DispatchMessage(&msg);
    }
    return server->ConnectionCount();
  });
  EXPECT_EQ(taken, kLinks);
  EXPECT_TRUE(
      events.WaitFor([](Events& e) { return e.accepted_.size() == static_cast<std::size_t>(kLinks); }));
}

// An idle link holds little: no receive buffer before it receives anything, one of the first size
// after a burst has been taken apart and a short message has come, however large the burst made it.
TEST_F(SocketProtocolTest, AnIdleLinkHoldsASmallReceiveBuffer) {
  auto client = NewProtocol(Addr(43));
  Events events;
  events.Wire(*client);
  RawSocket listener = jztest::ListenOn(Addr(44), kTCPStreamPort);
  ProtocolWorker worker(*client);
  TjzClientID id = Connect(worker, *client, Addr(44));
  ASSERT_NE(id, 0u);
  RawSocket peer = Accept(listener);
  client->SetConnectionCode(id, 777);
  EXPECT_EQ(TjzWinsockProtocolTesting::ReceiveBufferBytes(*client, id), 0);

  // A burst of 300 largest messages, sent while the owner is held, so that it is read in large
  // receives.
  constexpr int kBurst = 300;
  Bytes wire;
  for (int i = 0; i < kBurst; ++i) {
    const Bytes scrambled = Scrambled(Message(0x700 + i % 100, kSocketMaxMessageSize), 777);
    wire.insert(wire.end(), scrambled.begin(), scrambled.end());
  }
  std::thread sender([&] { SendAll(peer, wire); });
  ASSERT_TRUE(
      events.WaitFor([](Events& e) { return e.messages_.size() == static_cast<std::size_t>(kBurst); }));
  sender.join();
  SendAll(peer, Scrambled(Message(0x7FF, 64), 777));
  ASSERT_TRUE(
      events.WaitFor([](Events& e) { return e.messages_.size() == static_cast<std::size_t>(kBurst + 1); }));
  EXPECT_EQ(TjzWinsockProtocolTesting::ReceiveBufferBytes(*client, id), kSocketReceiveBufferStart);
  EXPECT_TRUE(events.Lost().empty());
}

TEST_F(SocketProtocolTest, ListeningProtocolAcceptsAndFramesBothWays) {
  auto server = NewProtocol(Addr(14), "Gamma", true);
  Events server_events;
  server_events.Wire(*server);
  ProtocolWorker server_worker(*server);
  server_worker.Run([&] { server->Listen(); });
  auto client = NewProtocol(Addr(15));
  Events client_events;
  client_events.Wire(*client);
  ProtocolWorker client_worker(*client);
  TjzClientID id = Connect(client_worker, *client, Addr(14));
  ASSERT_TRUE(server_events.WaitFor([](Events& e) { return !e.accepted_.empty(); }));
  TjzClientID server_side = server_events.accepted_[0];
  EXPECT_NE(server_side, id);  // ids are issued once in the process
  // Both ends agree on a code, as the log-in makes them.
  server->SetConnectionCode(server_side, 99);
  client->SetConnectionCode(id, 99);
  Bytes request = Message(0x500, 300);
  EXPECT_EQ(client_worker.Run([&] { return client->SendMsg(id, request.data(), 300, true); }), 0);
  ASSERT_TRUE(server_events.WaitFor([](Events& e) { return !e.messages_.empty(); }));
  EXPECT_EQ(server_events.Messages()[0], request);
  Bytes answer = Message(0x500, 33);
  EXPECT_EQ(server_worker.Run([&] { return server->SendMsg(server_side, answer.data(), 33, true); }), 0);
  ASSERT_TRUE(client_events.WaitFor([](Events& e) { return !e.messages_.empty(); }));
  EXPECT_EQ(client_events.Messages()[0], answer);

  // The client hangs up: the server hears a loss.
  client->HangUpByClientID(id);
  ASSERT_TRUE(server_events.WaitFor([](Events& e) { return !e.lost_.empty(); }));
  EXPECT_EQ(server_events.Lost(), std::vector<TjzClientID>{server_side});
  EXPECT_TRUE(WaitUntil([&] { return server->ConnectionCount() == 0; }));
}

TEST_F(SocketProtocolTest, DiscoveryListsTheServersThatAnswer) {
  auto alpha = NewProtocol(Addr(20), "Alpha@somewhere", true);
  Events alpha_events;
  alpha_events.Wire(*alpha);
  ProtocolWorker alpha_worker(*alpha);
  alpha_worker.Run([&] { alpha->StartReceiveDatagrams(); });
  auto named_by_address = NewProtocol(Addr(23), Addr(23), true);
  ProtocolWorker named_worker(*named_by_address);
  named_worker.Run([&] { named_by_address->StartReceiveDatagrams(); });
  EXPECT_EQ(alpha->GetNetName(), Addr(20));

  // A raw client: a 5-byte request is ignored, the 4-byte one answered to port 25701.
  {
    RawSocket raw(ws2::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in local = SocketAddress(Addr(24), kTCPClientDatagramPort);
    ASSERT_EQ(ws2::bind(raw.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    SetNonBlocking(raw.get());
    sockaddr_in to = SocketAddress(Addr(20), kTCPServerDatagramPort);
    const char too_long[5] = {6, 0, 0, 0, 0};
    const char request[4] = {6, 0, 0, 0};
    ASSERT_EQ(ws2::sendto(raw.get(), too_long, 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 5);
    ASSERT_EQ(ws2::sendto(raw.get(), request, 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 4);
    char answer[128];
    int got = -1;
    WaitUntil(
        [&] { return (got = ws2::recvfrom(raw.get(), answer, sizeof answer, 0, nullptr, nullptr)) >= 0; });
    Bytes expected = {
        0x07, 0x00, 0x00, 0x00,                    // ServerNameReply
        0x05, 'A',  'l',  'p',  'h',  'a',  0x00,  // the name, in a 32-byte field
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
    };
    // The net name, in a 32-byte field: its length, the address text, zeros.
    const std::string net_name = Addr(20);
    expected.push_back(static_cast<std::uint8_t>(net_name.size()));
    expected.insert(expected.end(), net_name.begin(), net_name.end());
    expected.resize(68, 0x00);
    ASSERT_EQ(expected.size(), 68u);
    ASSERT_EQ(got, 68);
    EXPECT_EQ(Bytes(answer, answer + 68), expected);
    std::uint32_t waiting = 0;
    ASSERT_EQ(ws2::ioctlsocket(raw.get(), FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 0u) << "the 5-byte request was answered";
    EXPECT_EQ(alpha_events.Datagrams(),
              (std::vector<std::string>{std::string(Addr(24)) + "/5", std::string(Addr(24)) + "/4"}));
  }

  // The calling side: the broadcast reaches both servers (Alpha twice), and nobody at .22.
  auto client = NewProtocol(Addr(21));
  ProtocolWorker client_worker(*client);
  SetBroadcastRedirectForTest({Ip(Addr(20)), Ip(Addr(20)), Ip(Addr(23)), Ip(Addr(22))});
  TStringList list;
  list.Add("stale");
  client->GetServerNames(&list, 1000);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Strings(0), Addr(23));  // its name is its address: listed by name alone
  EXPECT_EQ(list.Strings(1), std::string("Alpha@") + Addr(20));
  EXPECT_FALSE(TjzWinsockProtocolTesting::ReceivingDatagrams(*client));

  // A refresh on the same protocol binds the same answer address again at once; with nobody
  // answering it gives an empty list after the time-out.
  SetBroadcastRedirectForTest({Ip(Addr(22))});
  client->GetServerNames(&list, 100);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_FALSE(TjzWinsockProtocolTesting::ReceivingDatagrams(*client));
}

TEST_F(SocketProtocolTest, ShortAnswersAreReadOnlyAsFarAsTheyGo) {
  auto client = NewProtocol(Addr(25));
  ProtocolWorker client_worker(*client);
  // A raw "server" that answers with truncated replies.
  RawSocket raw(ws2::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in local = SocketAddress(Addr(26), kTCPServerDatagramPort);
  ASSERT_EQ(ws2::bind(raw.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
  SetNonBlocking(raw.get());
  SetBroadcastRedirectForTest({Ip(Addr(26))});
  std::atomic<bool> done{false};
  std::thread server([&] {
    char request[16];
    WaitUntil(
        [&] { return done || ws2::recvfrom(raw.get(), request, sizeof request, 0, nullptr, nullptr) == 4; });
    if (!done) {
      sockaddr_in to = SocketAddress(Addr(25), kTCPClientDatagramPort);
      const char cut_name[8] = {7, 0, 0, 0, 20, 'S', 'h', 'o'};  // claims 20 characters, holds 3
      const char no_name[4] = {7, 0, 0, 0};
      const char long_claim[40] = {7, 0, 0, 0, static_cast<char>(200), 'L', 'o', 'n', 'g'};
      ws2::sendto(raw.get(), cut_name, 8, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      ws2::sendto(raw.get(), no_name, 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      ws2::sendto(raw.get(), long_claim, 40, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  });
  TStringList list;
  client->GetServerNames(&list, 1000);
  done = true;
  server.join();
  // "Sho" (3 of the bytes received) and the 31-character cut of the 35 bytes after the length byte.
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Strings(0), std::string("Long") + std::string(27, '\0') + "@" + Addr(26));
  EXPECT_EQ(list.Strings(1), std::string("Sho@") + Addr(26));
}

TEST_F(SocketProtocolTest, IPXSPXIsReportedUnsupported) {
  EXPECT_TRUE(TjzTCPIPProtocol::ClassSupported());
  EXPECT_TRUE(TjzTCPIPProtocol::ProtocolClass().supported());
  EXPECT_STREQ(TjzTCPIPProtocol::ProtocolClass().protocol_name, "TCP/IP (JZ)");
  EXPECT_FALSE(TjzIPXSPXProtocol::ClassSupported());
  EXPECT_FALSE(TjzIPXSPXProtocol::ProtocolClass().supported());
  EXPECT_STREQ(TjzIPXSPXProtocol::ProtocolClass().protocol_name, "IPX/SPX (JZ)");
  int sockets = OpenSocketCount();
  // This kernel has no IPX: the host's IPX address cannot be had, and construction fails
  // cleanly, through the class's constructor as the transport would use it.
  try {
    TjzBaseCommsProtocol* protocol = TjzIPXSPXProtocol::ProtocolClass().create("", false);
    protocol->Free();
    ADD_FAILURE() << "an IPX/SPX protocol was made";
  } catch (const EjzWinsockException& e) {
    EXPECT_EQ(e.ErrorCode(), 384);
    EXPECT_EQ(e.SocketError(), WSAEAFNOSUPPORT);
    EXPECT_NE(std::string(e.what()).find("10047"), std::string::npos) << e.what();
  }
  EXPECT_EQ(OpenSocketCount(), sockets);
}

TEST_F(SocketProtocolTest, NoWinsockMeansNoProtocol) {
  ResetWinsockLoader();
  WinsockModuleSetup none;
  none.ws2_32 = false;
  none.wsock32 = false;
  SetWinsockModules(none);
  EXPECT_FALSE(TjzTCPIPProtocol::ClassSupported());
  try {
    TjzTCPIPProtocol protocol("", false);
    ADD_FAILURE() << "a protocol was made without Winsock";
  } catch (const EjzWinsockException& e) {
    EXPECT_EQ(e.ErrorCode(), 385);
    EXPECT_STREQ(e.what(), "Winsock communications: Winsock not found, or DLL is invalid");
  }
  ResetWinsockModules();
  ResetWinsockLoader();
  EXPECT_TRUE(LoadWinsock());
}

TEST(SocketAddressTest, AddressesOfBothKinds) {
  TjzSocketAddress address;
  ASSERT_TRUE(MakeSocketAddress(kAddressKindIPXSPX, "0000ab12:00-A0-24-3c-11-5E", kSPXStreamSocket, address));
  EXPECT_EQ(address.length, 14);
  EXPECT_EQ(address.ipx.sa_family, AF_IPX);
  const std::uint8_t network[4] = {0x00, 0x00, 0xAB, 0x12};
  const std::uint8_t node[6] = {0x00, 0xA0, 0x24, 0x3C, 0x11, 0x5E};
  EXPECT_EQ(std::memcmp(address.ipx.sa_netnum, network, 4), 0);
  EXPECT_EQ(std::memcmp(address.ipx.sa_nodenum, node, 6), 0);
  const auto* socket_bytes = reinterpret_cast<const std::uint8_t*>(&address.ipx.sa_socket);
  EXPECT_EQ(socket_bytes[0], 0x65);  // network order
  EXPECT_EQ(socket_bytes[1], 0x65);
  EXPECT_EQ(SocketAddressText(address), "0000AB12:00-A0-24-3C-11-5E");
  // A text that is no IPX address gives none: Call answers 11278 and SendDatagram sends nothing.
  EXPECT_FALSE(MakeSocketAddress(kAddressKindIPXSPX, "Sklad", kSPXStreamSocket, address));
  EXPECT_FALSE(MakeSocketAddress(kAddressKindIPXSPX, "00 00", kSPXStreamSocket, address));

  ASSERT_TRUE(MakeSocketAddress(kAddressKindTCPIP, "127.1", kTCPStreamPort, address));
  EXPECT_EQ(address.length, 16);
  EXPECT_EQ(address.in.sin_addr.s_addr, ws2::inet_addr("127.0.0.1"));
  const auto* port_bytes = reinterpret_cast<const std::uint8_t*>(&address.in.sin_port);
  EXPECT_EQ(port_bytes[0], 0x63);  // 25445 = 0x6365, network order
  EXPECT_EQ(port_bytes[1], 0x65);
  EXPECT_EQ(SocketAddressText(address), "127.0.0.1");
}

}  // namespace
