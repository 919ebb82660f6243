#pragma once
// What a message queue's partial messages hold, for tests of their bounds: only tests include
// this header.

#include <cstdint>

#include "engine/jzdtmsgq.h"

struct TjzDataMessageQueueTesting {
  // Partial messages kept, of every client id and of one.
  static int PartialCount(const TjzDataMessageQueue& queue) {
    return static_cast<int>(queue.partials_.size());
  }
  static int PartialCountOf(const TjzDataMessageQueue& queue, TjzClientID client_id) {
    const auto client = queue.partial_clients_.find(client_id);
    return client != queue.partial_clients_.end() ? static_cast<int>(client->second.Nodes.size()) : 0;
  }
  // The totals that the partial messages announce, together.
  static std::int64_t PartialDataLen(const TjzDataMessageQueue& queue) { return queue.partial_data_len_; }
  // The bytes that the partial messages' buffers hold, together.
  static std::int64_t PartialBytesHeld(const TjzDataMessageQueue& queue) { return queue.partial_bytes_held_; }
};
