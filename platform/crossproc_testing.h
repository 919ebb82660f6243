#pragma once
// The same-machine bus's test seams: its counts of what it dropped, for tests that send it bad
// datagrams; who read the endpoint; and a hook into the read. Only tests include this header (and
// the bus, which defines what it declares).

#include <cstdint>
#include <functional>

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

// Datagrams taken from the endpoint since the process started, by who took them, and the copies
// that a take (SetSameMachineCopyTake) accepted.
struct BusReadCounts {
  std::uint64_t by_receiver = 0;  // the bus's receiving thread
  std::uint64_t by_waiters = 0;   // threads that read it in their waits
  std::uint64_t taken = 0;
  std::uint64_t turn_missed = 0;  // reads that found another thread holding the read turn
  int readers = 0;                // waits that poll the endpoint or a lane now
  bool receiver_asleep = false;   // the receiving thread sleeps until the last reader leaves
};
BusReadCounts GetSameMachineBusReadCounts();

// Runs on the reading thread, holding the read turn, after a datagram is taken from the endpoint
// and before it is handed on; an empty hook removes it. Lets a test hold a reader there while
// another thread wants to read. Set while no datagram is on its way.
void SetSameMachineBusReadHook(std::function<void()> hook);
