#pragma once
// Probes of a socket protocol's links, for tests that race a caller's read with the owner thread
// or count what a link holds, and a switch of the scrambling's steps: only tests include this
// header (and the protocols unit, which defines the switch).

#include "engine/jzllprot.h"

// The scrambling's two widths of step, so that a test may check both on a processor that has the
// wide one.
struct TjzScrambleTesting {
  // Lets the scrambling take the wide steps (the default) or not; true when the processor has
  // them at all.
  static bool UseWideSteps(bool allowed);
};

struct TjzWinsockProtocolTesting {
  // What the owner met of a link while a caller reads it: its end (FD_CLOSE; left to the caller,
  // or the link is gone already), or a read notification it left to the caller (the end, if it
  // came, waits behind what the caller reads).
  static void OwnerMet(const TjzWinsockProtocol& protocol, TjzClientID client_id, bool* end, bool* read) {
    protocol.OwnerMet(client_id, end, read);
  }
  // The bytes the link's receive buffer holds from the heap (its block, whatever is in it); -1 for
  // no such link.
  static int ReceiveBufferBytes(const TjzWinsockProtocol& protocol, TjzClientID client_id) {
    return protocol.ReceiveBufferBytes(client_id);
  }
};
