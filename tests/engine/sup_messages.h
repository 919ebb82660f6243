#pragma once
// The messages the same-machine protocol's tests and their peer program (jzllprot_sup_peer)
// exchange: word 0 the id, word 1 the length, word 8 a sequence number, word 9 an extra word.

#include <cstdint>

#include "platform/bytes.h"
#include "tests/support/bytes.h"

namespace sup_messages {

constexpr std::int32_t kEcho = 20;
constexpr std::int32_t kFlood = 21;
constexpr std::int32_t kFloodPart = 22;
constexpr std::int32_t kReport = 23;
constexpr std::int32_t kReportReply = 24;
constexpr std::int32_t kHangUpOnMe = 25;

// A message of the id and length; its bytes a pattern of the sequence number, and from 40 bytes
// on the sequence number and the extra word at words 8 and 9.
inline jztest::Bytes MakeMessage(std::int32_t id, std::uint32_t sequence, std::uint32_t extra, int length) {
  jztest::Bytes message(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) message[i] = static_cast<std::uint8_t>(i * 7 + sequence);
  jzbytes::PutI32(message.data(), id);
  jzbytes::PutI32(message.data() + 4, length);
  if (length >= 40) {
    jzbytes::PutU32(message.data() + 32, sequence);
    jzbytes::PutU32(message.data() + 36, extra);
  }
  return message;
}

}  // namespace sup_messages
