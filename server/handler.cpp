/*
 * Finds the routine for a request's message id, runs it and sends its answer through the thread's
 * current transport. Process claims a message only when the table holds its id, then leaves the
 * run to Serve, which turns exceptions into error codes. Lookups share the lock; adding and
 * removing take it exclusively.
 */
#include "server/handler.h"

#include <mutex>
#include <utility>

#include "classlib/sysutils.h"
#include "engine/jzllexcp.h"

namespace jzserver {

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
    // Process reaches this only if the routine was removed after its HasRoutine check.
    if (it == routines_.end()) return {message.MsgID, kErrorMessageNotRecognized, {}};
    // The copy keeps the routine alive if RemoveRoutine erases its entry during the call, so a
    // removed routine may still be running.
    routine = it->second;
  }
  ServerReply reply;
  try {
    reply = routine(message);
  } catch (const EjzException& e) {
    // An exception with code 0 would read as success, so it gets the general rejection code.
    reply = {message.MsgID, e.ErrorCode() != 0 ? e.ErrorCode() : kErrorRequestRejected, {}};
  } catch (...) {
    // Nothing raised may end the server's thread: the client gets the failure as its code.
    reply = {message.MsgID, kErrorRequestRejected, {}};
  }
  if (reply.msg_id == 0) reply.msg_id = message.MsgID;
  return reply;
}

void TjzMessageTablePlugin::Process(QueuedMessage& message, bool& handled) {
  if (!HasRoutine(message.MsgID)) return;
  handled = true;
  ServerReply reply = Serve(message);
  // The message stays handled, so no other handler answers it as unrecognized.
  if (reply.set_aside) return;
  // Checked before the size is narrowed to 32 bits below.
  if (reply.data.size() > static_cast<std::size_t>(kMaxMessageDataLen)) {
    LogString(Format("The reply to message %d is too long to send", {message.MsgID}));
    TjzBaseTransport::ReplyToCurrent(reply.msg_id, kErrorRequestRejected, nullptr, 0);
    return;
  }
  // The reply's bytes go with it: the link may scramble them where they lie.
  if (!TjzBaseTransport::ReplyToCurrentHandingOver(reply.msg_id, reply.error_code, reply.data.data(),
                                                   static_cast<std::int32_t>(reply.data.size())))
    LogString(Format("No current transport: the reply to message %d is dropped", {message.MsgID}));
}

}  // namespace jzserver
