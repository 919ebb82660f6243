/*
 * Answers two diagnostic messages: an echo, which repeats the request's pattern up to a length it
 * names, and a fault request, which makes the link misbehave on demand. The echo is a plain
 * routine entered in the message table and returns its reply. The fault handler is a plugin that
 * answers through the current transport itself, because it may have to answer twice, not at all,
 * or hang up. It checks the whole record before it does anything to the link.
 */
#include "server/diagnose.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "classlib/sysutils.h"
#include "engine/jzlllgcy.h"
#include "engine/jzllprot.h"
#include "platform/bytes.h"
#include "platform/threads.h"

namespace jzserver {

namespace {

// The frames of a frames record, or false when the record does not hold exactly whole frames of
// an allowed length.
bool ReadFrames(const std::uint8_t* data, std::size_t length,
                std::vector<std::vector<std::uint8_t>>* frames) {
  // Starts behind the action and argument, four bytes each; Process has made sure they are there.
  // Each frame is a 4-byte length and its bytes, so one frame of 5 bytes makes a record of 17. A
  // record of just 8 holds no frames and passes.
  std::size_t at = 8;
  while (at < length) {
    if (length - at < 4) return false;
    const std::uint32_t size = jzbytes::GetU32(data + at);
    at += 4;
    // Compared with what is left rather than added to the position, so a huge length cannot wrap
    // round.
    if (size == 0 || size > static_cast<std::uint32_t>(kMaxFaultFrameBytes) || size > length - at)
      return false;
    // Copied, because Process may write ids into the frames before sending them.
    frames->emplace_back(data + at, data + at + size);
    at += size;
  }
  return true;
}

}  // namespace

ServerReply DiagnosticEcho(const QueuedMessage& message) {
  const std::uint8_t* data = message.Block();
  if (data == nullptr || message.DataLen < 4) return {message.MsgID, kErrorBadRequestRecord, {}};
  const std::uint32_t length = jzbytes::GetU32(data);
  // Bounds the memory that a short request can ask for.
  if (length > kMaxEchoReplyLen) return {message.MsgID, kErrorBadRequestRecord, {}};
  const std::uint8_t* pattern = data + 4;
  const std::size_t pattern_len = static_cast<std::size_t>(message.DataLen) - 4;
  // Written once, never zero-filled first: a block of whole periods of the answer (one period,
  // doubled up to about 64 KiB or the answer's length), then copies of the block, so the answer
  // stays periodic.
  const std::size_t period = pattern_len == 0 ? 251 : pattern_len;
  constexpr std::size_t kBlockBytes = 64 * 1024;
  // Rounded down to whole periods so that copies join without a break: a 3-byte pattern gives
  // 65535 bytes, and an answer of 100000 is that block and 34465 bytes of it again. A pattern
  // above 64 KiB divides to 0, and max then takes one full period.
  const std::size_t block_len =
      std::min<std::size_t>(length, std::max(period, kBlockBytes / period * period));
  // At least one byte, for an answer of length 0. The memory starts unset, but the steps below
  // fill block_len bytes before the reply reads them.
  const auto block = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(block_len, 1));
  std::uint8_t* out = block.get();
  const std::size_t first = std::min(period, block_len);
  if (pattern_len == 0) {
    // Without a pattern the answer counts 0 to 250 and starts again.
    for (std::size_t i = 0; i < first; ++i) out[i] = static_cast<std::uint8_t>(i);
  } else if (first > 0) {
    std::memcpy(out, pattern, first);
  }
  // Doubles what is there: 3 bytes become 6, and a block of 10 then takes 4 more. n is never above
  // done, so source and target do not overlap, as memcpy requires.
  for (std::size_t done = first; done < block_len;) {
    const std::size_t n = std::min(done, block_len - done);
    std::memcpy(out + done, out, n);
    done += n;
  }
  ServerReply reply{message.MsgID, 0, {}};
  reply.data.reserve(length);
  while (reply.data.size() < length) {
    // block_len is 0 only when length is, so each round adds something and the loop ends.
    const std::size_t n = std::min<std::size_t>(block_len, length - reply.data.size());
    reply.data.insert(reply.data.end(), out, out + n);
  }
  return reply;
}

void AddDiagnosticRoutines(TjzMessageTablePlugin& table) {
  table.AddRoutine(kDiagnosticEchoMsgID, DiagnosticEcho);
}

TjzFaultPlugin::TjzFaultPlugin(TComponent* owner) : TjzBasePluginCommandHandler(owner) {}

// Runs in two passes over the action: the first only checks the record, the second acts, so a
// malformed request is refused before it has any effect.
void TjzFaultPlugin::Process(QueuedMessage& message, bool& handled) {
  if (message.MsgID != kDiagnosticFaultMsgID) return;
  // Set before the checks, so a malformed fault request is also answered here and counts as
  // handled.
  handled = true;
  auto answer = [&](std::int32_t error_code) {
    TjzBaseTransport::ReplyToCurrent(message.MsgID, error_code, nullptr, 0);
  };
  const std::uint8_t* data = message.Block();
  const std::size_t length = data == nullptr ? 0 : static_cast<std::size_t>(message.DataLen);
  if (length < 8) return answer(kErrorBadRequestRecord);
  const std::uint32_t action = jzbytes::GetU32(data);
  const std::uint32_t argument = jzbytes::GetU32(data + 4);
  std::vector<std::vector<std::uint8_t>> frames;
  switch (action) {
    case kFaultDelay:
      if (length != 8 || argument > kMaxFaultDelayMs) return answer(kErrorBadRequestRecord);
      break;
    case kFaultDrop:
    case kFaultDuplicate:
    case kFaultCloseBefore:
    case kFaultCloseAfter:
      // The argument must be present but its value is not used.
      if (length != 8) return answer(kErrorBadRequestRecord);
      break;
    case kFaultFrames:
      if (!ReadFrames(data, length, &frames) ||
          (argument & ~(kFaultFrameRequestID | kFaultFrameClientID | kFaultFrameThenAnswer)) != 0)
        return answer(kErrorBadRequestRecord);
      break;
    default:
      return answer(kErrorBadRequestRecord);
  }

  // The link's own operations: those of the legacy transport that serves the request.
  auto* transport = dynamic_cast<TjzLegacyTransport*>(TjzBaseTransport::CurrentTransport());
  // A transport of another kind makes the cast null, and that ends in the same refusal as a
  // missing protocol object.
  TjzBaseCommsProtocol* protocol = transport != nullptr ? transport->ProtocolObject() : nullptr;
  if (protocol == nullptr) {
    LogString("A fault was asked for on a transport without links");
    return answer(kErrorRequestRejected);
  }
  switch (action) {
    case kFaultDelay:
      // Holds up the thread that serves this request for the whole delay.
      Sleep(argument);
      return answer(0);
    case kFaultDrop:
      // Leaves without an answer although handled is set.
      return;
    case kFaultDuplicate:
      answer(0);
      return answer(0);
    case kFaultCloseBefore:
      transport->HangUpClient(message.ClientID);
      return;
    case kFaultCloseAfter:
      answer(0);
      transport->HangUpClient(message.ClientID);
      return;
    default:
      break;
  }
  // Only the frames action gets here; the others have returned. Each id is written only into a
  // frame long enough for it: bytes 12 to 15 need 16, bytes 16 to 19 need 20. A shorter frame goes
  // out as given.
  for (std::vector<std::uint8_t>& frame : frames) {
    if ((argument & kFaultFrameRequestID) != 0 && frame.size() >= 20)
      jzbytes::PutU32(frame.data() + 16, message.RequestID);
    if ((argument & kFaultFrameClientID) != 0 && frame.size() >= 16)
      jzbytes::PutU32(frame.data() + 12, message.ClientID);
  }
  // By the transport, which sends them from whichever thread serves the request, in order.
  std::vector<TjzMessageView> views;
  // The views point into frames, which must stay unchanged until SendOnLink returns.
  for (const std::vector<std::uint8_t>& frame : frames)
    views.push_back(TjzMessageView{frame.data(), static_cast<int>(frame.size()), nullptr, 0});
  const std::int32_t sent = transport->SendOnLink(message.ClientID, views);
  if (sent != 0) {
    LogString(Format("A fault frame could not be sent (%d)", {sent}));
    return;
  }
  // Comes after the frames, so the real answer follows them; a failed send returns above without
  // one.
  if ((argument & kFaultFrameThenAnswer) != 0) answer(0);
}

}  // namespace jzserver
