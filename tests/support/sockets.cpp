/*
 * Gives tests plain TCP sockets to drive by hand. A socket is first created, bound or connected
 * with blocking calls and only then made non-blocking, so the later loops try a call, pause a
 * millisecond when it would block, and try again. Each loop builds its own Limit, so the kWaitMs
 * allowance covers one whole call of Accept, SendAll or a receive function and starts afresh with
 * the next. Failures reach the running test through GoogleTest checks or as a false result.
 */
#include "tests/support/sockets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace jztest {
namespace {

using Clock = std::chrono::steady_clock;

// The deadline is fixed at construction, so a Limit declared in a for header bounds all rounds
// together, not each one.
class Limit {
 public:
  Limit() : deadline_(Clock::now() + std::chrono::milliseconds(kWaitMs)) {}
  bool Left() const { return Clock::now() < deadline_; }

 private:
  Clock::time_point deadline_;
};

void Pause() {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

std::uint32_t Ip(const char* text) {
  return ws2::inet_addr(text);
}

sockaddr_in SocketAddress(const char* ip, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port needs turning into network byte order; inet_addr already gives the address that way.
  address.sin_port = ws2::htons(port);
  address.sin_addr.s_addr = Ip(ip);
  return address;
}

void SetNonBlocking(SOCKET s) {
  std::uint32_t on = 1;
  EXPECT_EQ(ws2::ioctlsocket(s, FIONBIO, &on), 0);
}

RawSocket ListenOn(const char* ip, std::uint16_t port, int receive_buffer) {
  RawSocket s(ws2::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_TRUE(s.valid());
  std::int32_t on = 1;
  // Options go before bind, which is where address reuse is judged.
  ws2::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  if (receive_buffer > 0) {
    ws2::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
                    sizeof receive_buffer);
  }
  sockaddr_in address = SocketAddress(ip, port);
  EXPECT_EQ(ws2::bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << ws2::WSAGetLastError();
  EXPECT_EQ(ws2::listen(s.get(), 5), 0);
  SetNonBlocking(s.get());
  return s;
}

RawSocket Accept(const RawSocket& listener) {
  for (Limit limit; limit.Left(); Pause()) {
    SOCKET s = ws2::accept(listener.get(), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      SetNonBlocking(s);
      return RawSocket(s);
    }
  }
  ADD_FAILURE() << "no link to accept";
  return RawSocket();
}

RawSocket ConnectTo(const char* ip, std::uint16_t port) {
  RawSocket s(ws2::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address = SocketAddress(ip, port);
  // Still blocking here, so the link is made, or has failed, when connect returns.
  EXPECT_EQ(ws2::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  SetNonBlocking(s.get());
  return s;
}

void SendAll(const RawSocket& s, const Bytes& bytes) {
  std::size_t sent = 0;
  for (Limit limit; sent < bytes.size() && limit.Left();) {
    // A partial send resumes behind what was taken: of 10 bytes with 4 accepted, the next call
    // offers 6 from offset 4.
    int n = ws2::send(s.get(), reinterpret_cast<const char*>(bytes.data()) + sent,
                      static_cast<int>(bytes.size() - sent), 0);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else {
      ASSERT_EQ(ws2::WSAGetLastError(), WSAEWOULDBLOCK);
      Pause();
    }
  }
  ASSERT_EQ(sent, bytes.size());
}

bool ReceiveExactly(const RawSocket& s, Bytes& out, std::size_t n) {
  out.clear();
  std::vector<char> buffer(n);
  for (Limit limit; out.size() < n && limit.Left();) {
    // Asking only for what is missing leaves bytes beyond n in the socket for the next receive.
    int got = ws2::recv(s.get(), buffer.data(), static_cast<int>(n - out.size()), 0);
    if (got > 0) {
      out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    } else if (got == 0 || ws2::WSAGetLastError() != WSAEWOULDBLOCK) {
      return false;
    } else {
      Pause();
    }
  }
  return out.size() == n;
}

bool ReceiveUntilEnd(const RawSocket& s, Bytes* rest) {
  if (rest != nullptr) rest->clear();
  char buffer[4096];
  for (Limit limit; limit.Left();) {
    int got = ws2::recv(s.get(), buffer, sizeof buffer, 0);
    if (got > 0) {
      if (rest != nullptr) rest->insert(rest->end(), buffer, buffer + got);
    } else if (got == 0 || ws2::WSAGetLastError() != WSAEWOULDBLOCK) {
      // A reset or other hard error counts as the end too, not just an orderly close.
      return true;
    } else {
      Pause();
    }
  }
  return false;
}

}  // namespace jztest
