#pragma once
// The server's diagnostic messages, for tests and measurements: an echo of a requested size, and
// faults of the link on request. Served only when the configuration turns diagnostics on; without
// it their ids are unknown like any other.

#include <cstdint>

#include "engine/jzdtmsgq.h"
#include "server/handler.h"

namespace jzserver {

// The ids lie outside every range the engine's own messages use.
constexpr std::int32_t kDiagnosticEchoMsgID = 32000;
constexpr std::int32_t kDiagnosticFaultMsgID = 32001;

// Echo, message 32000:
//   request: offset 0: reply length, u32 LE (at most kMaxEchoReplyLen); offset 4 ...: a pattern,
//            any number of bytes (none is allowed)
//   reply:   reply-length bytes: the pattern repeated from its start, or, without a pattern,
//            byte i = i mod 251 (so a reply cut into parts shows where a part went astray)
// A request shorter than 4 bytes, or asking for more than kMaxEchoReplyLen, is answered with
// kErrorBadRequestRecord and no data.
constexpr std::uint32_t kMaxEchoReplyLen = static_cast<std::uint32_t>(kMaxMessageDataLen);
ServerReply DiagnosticEcho(const QueuedMessage& message);

// Fault, message 32001: the server misbehaves on the requesting client's own link, as a test asks.
//   request: offset 0: action, u32 LE; offset 4: argument, u32 LE; offset 8 ...: the action's data
//   The answer, where an action gives one, is message 32001 with error 0 and no data.
//   1 delay: the answer after `argument` ms (at most kMaxFaultDelayMs). The thread that serves
//     the request waits meanwhile: the link's later requests wait behind it (with a thread pool
//     only they; without one, everything on that transport, keep-alive answers included).
//   2 drop: no answer at all.
//   3 duplicate: the answer twice.
//   4 close before: the link is hung up; no answer.
//   5 close after: the answer, then the link is hung up.
//   6 frames: the data is a sequence of frames {length u32 LE, that many bytes}, each sent as it
//     is as one message of the link (scrambled as the link scrambles, so the client reads the
//     bytes given). The argument's bits: 1 writes the request's id at offset 16 of every frame of
//     at least 20 bytes, 2 the link's client id at offset 12 of every frame of at least 16 bytes,
//     4 sends the answer after the frames. A frame is 1 to kMaxFaultFrameBytes bytes.
// A record that does not fit its action, or an unknown action, gets kErrorBadRequestRecord and
// nothing else happens.
constexpr std::uint32_t kFaultDelay = 1;
constexpr std::uint32_t kFaultDrop = 2;
constexpr std::uint32_t kFaultDuplicate = 3;
constexpr std::uint32_t kFaultCloseBefore = 4;
constexpr std::uint32_t kFaultCloseAfter = 5;
constexpr std::uint32_t kFaultFrames = 6;
constexpr std::uint32_t kFaultFrameRequestID = 1;
constexpr std::uint32_t kFaultFrameClientID = 2;
constexpr std::uint32_t kFaultFrameThenAnswer = 4;
constexpr std::uint32_t kMaxFaultDelayMs = 10000;
constexpr int kMaxFaultFrameBytes = 0x6000;  // the socket protocols' largest message

// The plug-in handler of the fault message. Its Process runs on the thread that serves the request
// with the transport current there (as every plug-in's), and acts on that transport's link.
class TjzFaultPlugin : public TjzBasePluginCommandHandler {
 public:
  explicit TjzFaultPlugin(TComponent* owner);

  void Process(QueuedMessage& message, bool& handled) override;

 protected:
  void EnterInitializing() override {}
  void EnterShuttingDown() override {}
  void EnterInactive() override {}
  void EnterStarting() override {}
};

// Adds the echo to a message table.
void AddDiagnosticRoutines(TjzMessageTablePlugin& table);

}  // namespace jzserver
