#pragma once
// The same-machine bus's counts of what it dropped, for tests that send it bad datagrams: only
// tests include this header (and the bus, which defines what it declares).

#include <cstdint>

// Datagrams the bus dropped since the process started, by reason.
struct SameMachineBusCounters {
  std::uint64_t foreign_user = 0;  // credentials of another user, or none
  std::uint64_t bad_sender = 0;    // from a socket not bound in the directory under its own pid
  std::uint64_t malformed = 0;     // not a datagram of the bus (size, marks, fields)
  // Refusals (window gone, quota) that no sender waited for: blocks sent with SMTO_QUEUEONLY, or
  // sends whose senders had given up.
  std::uint64_t copies_refused = 0;
};
SameMachineBusCounters GetSameMachineBusCounters();
