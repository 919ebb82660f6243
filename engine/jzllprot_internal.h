#pragma once
// What the files of the protocols unit share among themselves (jzllprot.cpp,
// jzllprot_socket.cpp, jzllprot_sup.cpp); nothing outside the unit includes this.

#include <cstdint>

namespace jzllprot_internal {

inline std::int32_t ReadInt32(const void* data, int offset) {
  std::uint32_t v = 0;
  const auto* p = static_cast<const std::uint8_t*>(data) + offset;
  v = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
      (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  return static_cast<std::int32_t>(v);
}

}  // namespace jzllprot_internal
