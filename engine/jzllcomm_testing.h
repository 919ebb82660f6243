#pragma once
// Reaches inside a threaded transport for tests that start its request ids elsewhere: only tests
// include this header.

#include "engine/jzllcomm.h"

struct TjzTransportTesting {
  // The counter the transport's request ids come from.
  static TjzRequestIds& RequestIds(TjzThreadedTransport& transport) { return transport.request_ids_; }
};
