#pragma once
// A transport for the server's handler tests: it keeps the replies it is asked to send.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/jzdtmsgq.h"
#include "engine/jzllcomm.h"
#include "tests/support/owned.h"

namespace jzserver {

using jztest::Owned;

using Bytes = std::vector<std::uint8_t>;

// A transport that keeps the replies it is asked to send, and hands requests to its command
// handler as a listening transport does: current on the thread, then Process.
class ReplyRecorder : public TjzBaseTransport {
 public:
  ReplyRecorder() : TjzBaseTransport(nullptr) {}

  struct Sent {
    std::int32_t msg_id;
    std::int32_t error_code;
    Bytes data;
  };

  void Reply(std::int32_t msg_id, std::int32_t error_code, const void* data, std::int32_t data_len) override {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    sent.push_back({msg_id, error_code, bytes == nullptr ? Bytes() : Bytes(bytes, bytes + data_len)});
  }
  std::string GetProtocolName() const override { return "recorder"; }

  void Deliver(TjzBaseCommandHandler& handler, std::int32_t msg_id, Bytes data,
               TjzClientID client = 0x80000001u) {
    QueuedMessage message{};
    message.MsgID = msg_id;
    message.ClientID = client;
    message.RequestID = 7;
    message.DataKind = TjzMessageData::Block;
    message.Data = data.empty() ? nullptr : data.data();
    message.DataLen = static_cast<std::int32_t>(data.size());
    MakeCurrent();
    handler.Process(message);
  }

  std::vector<Sent> sent;

 protected:
  void EnterInitializing() override {}
  void EnterShuttingDown() override {}
  void EnterInactive() override {}
  void EnterStarting() override {}
};

}  // namespace jzserver
