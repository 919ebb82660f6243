// The same-machine bus's datagrams: the input is one datagram as another process sends it.

#include <cstring>
#include <vector>

#include "platform/crossproc.h"
#include "tests/fuzz/fuzz_target.h"

namespace jzfuzz {

int FuzzBusDatagram(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxBusDatagram + 64) return 0;
  BusDatagram datagram;
  if (!DecodeBusDatagram(data, size, &datagram)) return 0;
  const std::vector<std::uint8_t> encoded = EncodeBusDatagram(datagram);
  Check(encoded.size() == size && (size == 0 || std::memcmp(encoded.data(), data, size) == 0),
        "a datagram decoded re-encodes to other bytes");
  return 0;
}

}  // namespace jzfuzz
