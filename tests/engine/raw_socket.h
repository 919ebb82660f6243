#pragma once
// Sockets of a test's own, for peers that speak the wire by hand.

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/winsock.h"

namespace raw_socket {

inline std::uint32_t Ip(const char* text) {
  return ws2::inet_addr(text);
}

inline sockaddr_in SocketAddress(const char* ip, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ws2::htons(port);
  address.sin_addr.s_addr = Ip(ip);
  return address;
}

inline void SetNonBlocking(SOCKET s) {
  std::uint32_t on = 1;
  ASSERT_EQ(ws2::ioctlsocket(s, FIONBIO, &on), 0);
}

// A socket of the test's own (the peer of a protocol), closed with its scope.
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

}  // namespace raw_socket
