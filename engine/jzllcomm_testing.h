#pragma once
// Reaches inside a threaded transport for tests that start its request ids elsewhere or count
// the requests that wait for replies: only tests include this header (and the unit, which defines
// what it declares).

#include "engine/jzllcomm.h"

struct TjzTransportTesting {
  // The counter the transport's request ids come from.
  static TjzRequestIds& RequestIds(TjzThreadedTransport& transport) { return transport.request_ids_; }
  // Requests in the pending list (sent, waiting for their replies).
  static int PendingCount(const TjzThreadedTransport& transport);
};
