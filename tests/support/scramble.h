#pragma once
// The engine's code tables, for tests that scramble a message as a peer would. Header-only, for
// the test programs that link the engine.

#include <cstdint>

#include "engine/jzcodetab.h"
#include "engine/jzllprot.h"
#include "tests/support/bytes.h"

namespace jztest {

// The code table of a connection code.
inline Bytes CodeTable(std::int32_t code) {
  Bytes table(kCodeTableSize);
  GenerateCodeTable(code, table.data());
  return table;
}

// The message scrambled with the table of the code (from byte eight on, as links scramble).
inline Bytes Scrambled(Bytes message, std::int32_t code) {
  const Bytes table = CodeTable(code);
  ScrambleBytes(table.data(), message.data(), static_cast<int>(message.size()));
  return message;
}

}  // namespace jztest
