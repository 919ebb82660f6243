#pragma once
// Byte strings for tests: what a peer sends or a file holds, written by hand. The little-endian
// fields in them are read and written with platform/bytes.h.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "platform/bytes.h"

namespace jztest {

using Bytes = std::vector<std::uint8_t>;

// Bytes from hex pairs; anything that is not a hex digit (spaces, line ends) is passed over.
Bytes Hex(std::string_view text);

// The parts one after the other.
Bytes Concat(std::initializer_list<Bytes> parts);

// The 32-bit little-endian word at word index `index` of a message.
inline std::uint32_t Word(const void* message, int index) {
  return jzbytes::GetU32(static_cast<const std::uint8_t*>(message) + 4 * index);
}

}  // namespace jztest
