#pragma once
// Probes of a listening legacy transport, for tests that count what its strands hold and what the
// threads staying on links do, or make a stay long: only tests include this header (and the unit,
// which defines what it declares).

#include "engine/jzlllgcy.h"

struct TjzLegacyTransportTesting {
  // Requests of links that wait in a strand or run there now, and those of them that wait behind
  // an earlier request of their link.
  static int StrandRequests(const TjzLegacyTransport& transport);
  static int StrandRequestsWaiting(const TjzLegacyTransport& transport);
  // Strands begun since the start that went to a fresh job of the pool (not to a thread that runs
  // it itself or stays on the link): requests not answered on the worker.
  static int StrandJobsStarted(const TjzLegacyTransport& transport);
  // How long a thread that has served a link's request stays on the link for its next one (see
  // TjzLegacyTransport::MaxLinksLingeredOn); 0: never. Set before the start.
  static void SetLingerMs(TjzLegacyTransport& transport, int ms) { transport.linger_ms_ = ms < 0 ? 0 : ms; }
  // Requests that threads staying on their links read and took, and the links that a thread stays
  // on now.
  static int RequestsTakenLingering(const TjzLegacyTransport& transport) {
    return transport.taken_lingering_.load(std::memory_order_relaxed);
  }
  // Quick requests served by the threads of the same-machine bus's lanes where they read them,
  // and requests those threads put behind their link's strand.
  static int ServedOnLane(const TjzLegacyTransport& transport) {
    return transport.served_on_lane_.load(std::memory_order_relaxed);
  }
  static int JoinedOnLane(const TjzLegacyTransport& transport) {
    return transport.joined_on_lane_.load(std::memory_order_relaxed);
  }
  static int LinksLingeredOn(const TjzLegacyTransport& transport);
};
