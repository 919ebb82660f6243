#pragma once
// The server's dispatch of requests: its command handler, the message tables that plug into it
// (one routine per message id), and the diagnostic messages.

#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <vector>

#include "engine/jzllexcp.h"
#include "engine/jzdtmsgq.h"
#include "engine/jzllcomm.h"
#include "engine/jzsrintm.h"

namespace jzserver {

// What a message routine answers: the reply's message id (the request's unless set otherwise),
// its error code (0 for success) and its data.
struct ServerReply {
  std::int32_t msg_id = 0;  // 0: the request's own message id
  std::int32_t error_code = 0;
  std::vector<std::uint8_t> data;
  // The request was set aside (TjzLegacyTransport::DeferCurrent): no reply goes now.
  bool set_aside = false;
};

// A message routine: reads one complete request (its data is a block of message.DataLen bytes,
// or nullptr when there is none) and gives its reply. Thread: the transport thread that
// processes the request; several may run at once when the transport uses a thread pool.
// Exceptions are answered as errors (see TjzMessageTablePlugin).
using MessageRoutine = std::function<ServerReply(const QueuedMessage& message)>;

// The server's command handler. It offers every request to its plug-in handlers (the message
// tables) in the order they joined, then to its engine manager, and answers what none of them
// takes with error 153 and no data, so a client never waits in silence. Its transports follow
// its state; it attaches to a server engine when there is one.
// Thread: the life cycle on the thread that made it; Process on transport threads.
class TjzServerCommandHandler : public TjzIntermediateCommandHandler {
 public:
  explicit TjzServerCommandHandler(TComponent* owner);

 protected:
  // Nothing of its own to start or stop: the transports and plug-ins carry the work.
  void EnterInitializing() override {}
  void EnterShuttingDown() override {}
  void EnterInactive() override {}
  void EnterStarting() override {}
};

// A plug-in handler with a table of message routines. A message whose id is in the table is
// handled: its routine runs and its reply goes out through the transport that is current on the
// thread. A routine that raises is answered with the EjzException's code, else
// kErrorRequestRejected, and no data; the exception goes no further.
// Thread: routines may be added and removed at any time (the table takes its own lock, which
// is not held while a routine runs).
class TjzMessageTablePlugin : public TjzBasePluginCommandHandler {
 public:
  explicit TjzMessageTablePlugin(TComponent* owner);

  // False (and nothing changed) when the id has a routine already.
  bool AddRoutine(std::int32_t msg_id, MessageRoutine routine);
  void RemoveRoutine(std::int32_t msg_id);
  bool HasRoutine(std::int32_t msg_id) const;

  void Process(QueuedMessage& message, bool& handled) override;

  // Runs the routine of the message (which must have one) and gives its reply, the routine's
  // exceptions turned into error replies as above.
  ServerReply Serve(const QueuedMessage& message) const;

 protected:
  void EnterInitializing() override {}
  void EnterShuttingDown() override {}
  void EnterInactive() override {}
  void EnterStarting() override {}

 private:
  mutable std::shared_mutex lock_;
  std::map<std::int32_t, MessageRoutine> routines_;  // guarded by lock_
};

}  // namespace jzserver
