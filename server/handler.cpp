#include "server/handler.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <utility>

#include "classlib/sysutils.h"
#include "engine/jzllexcp.h"

namespace jzserver {

// Records are little-endian; they are read with memcpy.
static_assert(std::endian::native == std::endian::little);

TjzServerCommandHandler::TjzServerCommandHandler(TComponent* owner) : TjzIntermediateCommandHandler(owner) {}

TjzMessageTablePlugin::TjzMessageTablePlugin(TComponent* owner) : TjzBasePluginCommandHandler(owner) {}

bool TjzMessageTablePlugin::AddRoutine(std::int32_t msg_id, MessageRoutine routine) {
  std::unique_lock lock(lock_);
  return routines_.emplace(msg_id, std::move(routine)).second;
}

void TjzMessageTablePlugin::RemoveRoutine(std::int32_t msg_id) {
  std::unique_lock lock(lock_);
  routines_.erase(msg_id);
}

bool TjzMessageTablePlugin::HasRoutine(std::int32_t msg_id) const {
  std::shared_lock lock(lock_);
  return routines_.count(msg_id) != 0;
}

ServerReply TjzMessageTablePlugin::Serve(const QueuedMessage& message) const {
  MessageRoutine routine;
  {
    std::shared_lock lock(lock_);
    auto it = routines_.find(message.MsgID);
    if (it == routines_.end()) return {message.MsgID, kErrorMessageNotRecognized, {}};
    routine = it->second;
  }
  ServerReply reply;
  try {
    reply = routine(message);
  } catch (const EjzException& e) {
    reply = {message.MsgID, e.ErrorCode() != 0 ? e.ErrorCode() : kErrorRequestRejected, {}};
  } catch (...) {
    reply = {message.MsgID, kErrorRequestRejected, {}};
  }
  if (reply.msg_id == 0) reply.msg_id = message.MsgID;
  return reply;
}

void TjzMessageTablePlugin::Process(QueuedMessage& message, bool& handled) {
  if (!HasRoutine(message.MsgID)) return;
  handled = true;
  const ServerReply reply = Serve(message);
  if (reply.data.size() > static_cast<std::size_t>(kMaxMessageDataLen)) {
    LogString(Format("The reply to message %d is too long to send", {message.MsgID}));
    TjzBaseTransport::ReplyToCurrent(reply.msg_id, kErrorRequestRejected, nullptr, 0);
    return;
  }
  if (!TjzBaseTransport::ReplyToCurrent(reply.msg_id, reply.error_code, reply.data.data(),
                                        static_cast<std::int32_t>(reply.data.size())))
    LogString(Format("No current transport: the reply to message %d is dropped", {message.MsgID}));
}

ServerReply DiagnosticEcho(const QueuedMessage& message) {
  const std::uint8_t* data = message.Block();
  if (data == nullptr || message.DataLen < 4) return {message.MsgID, kErrorBadRequestRecord, {}};
  std::uint32_t length = 0;
  std::memcpy(&length, data, sizeof length);
  if (length > kMaxEchoReplyLen) return {message.MsgID, kErrorBadRequestRecord, {}};
  const std::uint8_t* pattern = data + 4;
  const std::size_t pattern_len = static_cast<std::size_t>(message.DataLen) - 4;
  ServerReply reply{message.MsgID, 0, std::vector<std::uint8_t>(length)};
  if (pattern_len == 0) {
    for (std::uint32_t i = 0; i < length; ++i) reply.data[i] = static_cast<std::uint8_t>(i % 251);
  } else {
    for (std::size_t done = 0; done < length;) {
      const std::size_t n = std::min<std::size_t>(pattern_len, length - done);
      std::memcpy(reply.data.data() + done, pattern, n);
      done += n;
    }
  }
  return reply;
}

void AddDiagnosticRoutines(TjzMessageTablePlugin& table) {
  table.AddRoutine(kDiagnosticEchoMsgID, DiagnosticEcho);
}

}  // namespace jzserver
