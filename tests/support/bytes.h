#pragma once
// Byte strings for tests: what a peer sends or a file holds, written by hand. The little-endian
// fields in them are read and written with platform/bytes.h.

#include <cstddef>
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

// n bytes counting up from first (wrapping past 255): a payload whose every place tells apart.
Bytes Fill(std::size_t n, std::uint8_t first);

// One value as its little-endian bytes, written by the codec's own Put.
template <typename T, void (*Put)(void*, T)>
Bytes LittleEndian(T v) {
  Bytes b(sizeof(T));
  Put(b.data(), v);
  return b;
}
inline Bytes U16(std::uint16_t v) {
  return LittleEndian<std::uint16_t, jzbytes::PutU16>(v);
}
inline Bytes I16(std::int16_t v) {
  return LittleEndian<std::int16_t, jzbytes::PutI16>(v);
}
inline Bytes U32(std::uint32_t v) {
  return LittleEndian<std::uint32_t, jzbytes::PutU32>(v);
}
inline Bytes I32(std::int32_t v) {
  return LittleEndian<std::int32_t, jzbytes::PutI32>(v);
}
inline Bytes I64(std::int64_t v) {
  return LittleEndian<std::int64_t, jzbytes::PutI64>(v);
}
inline Bytes F64(double v) {
  return LittleEndian<double, jzbytes::PutF64>(v);
}

// The 32-bit little-endian word at word index `index` of a message.
inline std::uint32_t Word(const void* message, int index) {
  return jzbytes::GetU32(static_cast<const std::uint8_t*>(message) + 4 * index);
}

}  // namespace jztest
