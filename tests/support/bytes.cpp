/*
 * Builds byte vectors for tests from hex text, from other vectors or by counting.
 */
#include "tests/support/bytes.h"

namespace jztest {

Bytes Hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    // A first digit waits in high across skipped characters, so "4 1" gives the one byte 0x41; an
    // odd last digit is dropped.
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes Fill(std::size_t n, std::uint8_t first) {
  Bytes bytes(n);
  // The cast wraps: first 254 gives 254, 255, 0.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

}  // namespace jztest
