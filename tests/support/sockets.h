#pragma once
// Sockets of a test's own, for peers that speak a wire by hand: a listener, a link accepted or
// made, and sends and receives that wait (within jztest::kWaitMs) on non-blocking sockets.

#include <cstddef>
#include <cstdint>

#include "platform/winsock.h"
#include "tests/support/bytes.h"

namespace jztest {

std::uint32_t Ip(const char* text);
sockaddr_in SocketAddress(const char* ip, std::uint16_t port);
// Fails the test when the socket cannot be made non-blocking.
void SetNonBlocking(SOCKET s);

// A socket of the test's own, closed with its scope.
class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(SOCKET s) : s_(s) {}
  ~RawSocket() { Close(); }
  RawSocket(RawSocket&& other) noexcept : s_(other.s_) { other.s_ = INVALID_SOCKET; }
  RawSocket& operator=(RawSocket&& other) noexcept {
    Close();
    s_ = other.s_;
    other.s_ = INVALID_SOCKET;
    return *this;
  }
  SOCKET get() const { return s_; }
  bool valid() const { return s_ != INVALID_SOCKET; }
  void Close() {
    if (s_ != INVALID_SOCKET) ws2::closesocket(s_);
    s_ = INVALID_SOCKET;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

// A non-blocking stream socket listening on ip:port; receive_buffer > 0 makes the accepted links'
// receive buffer that small.
RawSocket ListenOn(const char* ip, std::uint16_t port, int receive_buffer = 0);
// The next link to the listener; an invalid socket (and a failure) when none came in time.
RawSocket Accept(const RawSocket& listener);
// A non-blocking stream link to ip:port.
RawSocket ConnectTo(const char* ip, std::uint16_t port);

// Sends every byte; fails the test on an error or when the peer takes them too slowly.
void SendAll(const RawSocket& s, const Bytes& bytes);
// Receives exactly n bytes into out; false when the link ended or they did not come in time.
bool ReceiveExactly(const RawSocket& s, Bytes& out, std::size_t n);
// Reads until the other end ends the link; true when it did. rest, when given, gets what came.
bool ReceiveUntilEnd(const RawSocket& s, Bytes* rest = nullptr);

}  // namespace jztest
