// The legacy transport, its sending side: the worker's pass (pump the protocol's messages, then
// send one request) and the messages received in answer.

#include "engine/jzlllgcy.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "classlib/classes.h"
#include "classlib/strings.h"
#include "classlib/sysutils.h"
#include "engine/jzllexcp.h"
#include "engine/jzlllgcy_internal.h"
#include "engine/jzllwsck.h"
#include "platform/bytes.h"
#include "platform/threads.h"
#include "platform/tick.h"
#include "platform/winsock.h"

using namespace jzlllgcy_internal;

namespace {

// The header of a request's parts (the parts' own fields are filled in as they are cut).
TjzMessageHeader RequestHeader(const TjzRequest& request) {
  TjzMessageHeader header;
  header.MsgType = kMsgTypeRequest;
  header.MsgID = request.MsgID();
  header.ClientID = request.ClientID();
  header.RequestID = request.RequestID();
  header.Timeout = request.Timeout();
  return header;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The worker's pass: pump the protocol's messages, then send one request

void TjzLegacyTransport::Work() {
  // With nothing queued the worker sleeps until its window has input: a socket notification, a
  // timer, or the wake that comes with every queued request and with the stop request. The bound
  // only limits what a lost wake-up could cost.
  protocol_->PumpMessages(QueuedCount() > 0 || HandOverWaiting() ? 0 : kIdleWaitMs);
  if (protocol_->Listening()) {
    CheckLogInDeadlines();
    SendHandedOver();
  }
  SendNextRequest();
}

void TjzLegacyTransport::SendNextRequest() {
  TjzRequest* request = TakeNextRequest();
  if (request == nullptr) return;
  if (request->Aborted()) {
    // Its caller gave up before it was sent.
    RetireRequestID(request->RequestID());
    request->Free();
    return;
  }
  SendRequest(request);
}

void TjzLegacyTransport::SendRequest(TjzRequest* request) {
  if (request->MsgID() == kConnectMsgID) {
    RunConnectStep(request);
    return;
  }
  if (request->MsgID() == kApplyLogInStepID) {
    RunApplyLogInStep(request);
    return;
  }
  const TjzReplyMode mode = request->ReplyMode();
  LogRequest(*request, ReplyModeName(mode));
  const TjzMessageHeader header = RequestHeader(*request);

  request->Lock();
  bool added = false;
  std::int32_t code = 0;
  {
    const std::lock_guard<std::mutex> sending(caller_send_lock_);
    code = SendParts(header, request->Data(), request->DataLen(), "tpSendRequest",
                     mode == kReplyModeRequest ? request : nullptr, &added);
  }
  // Who ends the request is settled while the padlock is still held: a "Req" that went out stays
  // pending (its reply or the end of its link completes it, possibly already inside the send);
  // one whose send failed is ours again only if it is still pending.
  bool ours = true;
  if (mode == kReplyModeRequest) ours = code != 0 && (!added || RemovePending(request));
  request->Unlock();
  if (!ours) return;
  if (code != 0) {
    // No reply was started: the caller sees the length -1.
    FailRequest(request, code, false);
  } else {
    FinishRequest(request);
  }
}

bool TjzLegacyTransport::SendFromCaller(TjzRequest* request) {
  if (request->ReplyMode() != kReplyModeRequest || request->MsgID() == kConnectMsgID ||
      request->MsgID() == kApplyLogInStepID)
    return false;
  // The worker is sending: the request waits its turn in the queue.
  std::unique_lock<std::mutex> sending(caller_send_lock_, std::try_to_lock);
  if (!sending.owns_lock()) return false;
  const DWORD worker = WorkerThreadID();
  if (protocol_ == nullptr || protocol_->Listening() || worker == 0 || worker == GetCurrentThreadId())
    return false;
  const std::int32_t data_len = request->Data() == nullptr ? 0 : request->DataLen();
  // Anything queued before this one is the worker's to send first; so is a message larger than
  // a socket's buffer, which the worker sends a part at a time as the socket takes them.
  if (max_message_size_ <= kMessageHeaderSize || data_len > kCallerSendMaxData || QueuedCount() > 0)
    return false;
  const TjzMessageHeader header = RequestHeader(*request);
  try {
    // Every part of the message, as the worker would cut it: its header, and its data read from
    // the request where it lies.
    const std::int32_t room = max_message_size_ - kMessageHeaderSize;
    const std::size_t count = data_len == 0 ? 1 : static_cast<std::size_t>((data_len + room - 1) / room);
    std::vector<std::uint8_t> headers(count * kMessageHeaderSize);
    std::vector<TjzMessageView> parts(count);
    const auto* data = static_cast<const std::uint8_t*>(request->Data());
    std::int32_t offset = 0;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint8_t* part_header = headers.data() + i * kMessageHeaderSize;
      const std::int32_t part =
          WriteMessagePartHeader(header, data_len, offset, max_message_size_, part_header);
      parts[i] = TjzMessageView{part_header, kMessageHeaderSize, part > 0 ? data + offset : nullptr, part};
      offset += part;
    }
    // Logged before it leaves, so that its reply's line follows it; a link that is gone leaves
    // the request to the worker, which then logs it itself.
    if (protocol_->FindConnection(header.ClientID) == nullptr) return false;
    LogRequest(*request, ReplyModeName(kReplyModeRequest));
    // As on the worker: pending before it leaves (its reply may complete it inside the send), and
    // who ends it after a failed send is settled under its padlock.
    request->Lock();
    AddPending(request);
    std::int32_t code = 0;
    bool sent = false;
    try {
      sent = protocol_->SendPartsFromCaller(header.ClientID, parts, &code);
    } catch (...) {
      // Taken as not sent: the request goes to the worker's queue, whose send reports a failure.
      sent = false;
    }
    if (!sent) {
      const bool ours = RemovePending(request);
      request->Unlock();
      // Still pending means nobody else has it: the worker takes it from the queue. Otherwise the
      // end of its link has ended it already.
      return ours ? false : true;
    }
    request->CountSent(data_len);
    const bool ours = code != 0 && RemovePending(request);
    request->Unlock();
    if (ours) {
      LogStringFmt(
          "Snd Err %d: %s, Req %d, Clnt %d, Msg %d, Len %d, Tmout %d",
          {code, std::string("tpSendRequest"), -1, header.ClientID, header.MsgID, data_len, header.Timeout});
      FailRequest(request, code, false);
    }
    return true;
  } catch (...) {
    // Nothing was sent (building the part or logging failed): the worker tries it.
    return false;
  }
}

DWORD TjzLegacyTransport::ReadWhileWaiting(TjzRequest* request, DWORD wait) {
  const std::shared_lock<ReadMostlyLock> reading(caller_read_lock_);
  const DWORD worker = WorkerThreadID();
  if (protocol_ == nullptr || worker == 0 || worker == GetCurrentThreadId()) return wait;
  const TjzClientID link = request->ClientID();
  const SOCKET socket = protocol_->SocketOf(link);
  const bool limited = wait != 0;
  const DWORD started = GetTickCount();
  // The wait left for WaitForReply: 0 without limit; at least 1, so that a wait whose time is up
  // ends at once.
  const auto rest = [&]() -> DWORD {
    if (!limited) return 0;
    const DWORD spent = GetTickCount() - started;
    return spent >= wait ? 1 : wait - spent;
  };
  if (socket == INVALID_SOCKET) {
    // Links without a socket of their own (the same-machine bus): the caller reads its link's lane
    // of the process's endpoint itself, and whatever reader takes its reply delivers it
    // (DeliverFromCaller).
    for (;;) {
      // The reply may have come while the request was still being sent: this thread took it then.
      if (request->Completed()) {
        request->SetSignalTaken();
        return limited ? 1 : 0;
      }
      if (limited && GetTickCount() - started >= wait) return 1;
      const int seen =
          protocol_->WaitReadingFromCaller(link, request->EventHandle(), limited ? rest() : INFINITE);
      if (seen < 0) return wait;  // nothing to read here: the ordinary wait
      if (seen == 0) {
        request->SetSignalTaken();
        return limited ? 1 : 0;
      }
      if (seen != 1) return rest();
    }
  }
  const TjzBaseCommsProtocol::CallerTake take = [this, link](const std::uint8_t* header, int length) {
    return CallerMayTake(link, header, length);
  };
  const TjzBaseCommsProtocol::CallerDeliver deliver = [this, link](const TjzCallerMessage& message) {
    DeliverFromCaller(link, message);
  };
  for (;;) {
    // Time up: the ordinary wait ends it at once.
    if (limited && GetTickCount() - started >= wait) return 1;
    const int seen = ws2::WaitForReadOrEvent(socket, request->EventHandle(), limited ? rest() : INFINITE);
    if (seen == 0) {
      request->SetSignalTaken();
      return limited ? 1 : 0;
    }
    // The time is up, or the socket is gone (its end reaches the request through the worker).
    if (seen != 1) return rest();
    bool read_on = false;
    try {
      read_on = protocol_->ReadRepliesFromCaller(link, take, nullptr, deliver);
    } catch (...) {
      // Taken as left to the worker: the reply, or the end of its link, comes the ordinary way.
      read_on = false;
    }
    // This read completed the request itself (its event untouched, see TjzRequest::Signal) or
    // the worker did meanwhile (the event, left signalled, is reset when it is next taken from
    // the pool): either way no further wait.
    if (request->Completed()) {
      request->SetSignalTaken();
      return limited ? 1 : 0;
    }
    // Left to the worker (what came is not for this caller to deliver, or the worker is reading):
    // the reply comes the ordinary way.
    if (!read_on) return rest();
  }
}

void TjzLegacyTransport::DeliverFromCaller(TjzClientID link, const TjzCallerMessage& message) {
  // A part's data is unscrambled straight into the request's reply buffer.
  const TjzReplyPartSource part(&message, [](const void* context, void* to, std::int32_t n) {
    static_cast<const TjzCallerMessage*>(context)->CopyData(to, n);
  });
  ProcessReplyPart(link, message.Header(), message.Length(), part);
}

void TjzLegacyTransport::RequestRefused(TjzClientID link, std::uint32_t request_id, DWORD error) {
  // Taken out under one lock: whoever else ends it meanwhile (its link's end) finds it gone.
  TjzRequest* request = TakePending(request_id, link);
  if (request == nullptr) return;
  request->Lock();
  request->Unlock();  // its sender, still in the send, is past it
  LogStringFmt("Snd Err %d: %s, Req %d, Clnt %d, Msg %d, Len %d, Tmout %d",
               {kErrorTransport, std::string("tpSendRequest"), static_cast<std::int32_t>(request_id), link,
                request->MsgID(), request->DataLen(), request->Timeout()});
  FailRequest(request, kErrorTransport, false);
}

bool TjzLegacyTransport::CallerMayTake(TjzClientID link, const std::uint8_t* header, int length) {
  const TjzMessageHeader h = ReadMessageHeader(header);
  // A reply part for this link, of a request still pending, whether it is a whole reply or one
  // part of several: the parts of a link are taken apart in order under its read lock by whoever
  // holds it, so a caller may put a reply of parts together as the worker does (ProcessReply
  // checks the parts' order and sizes, and a fault it finds drops the link through the worker).
  // Everything else is the worker's.
  return h.MsgType == kMsgTypeReply && h.MsgID != kAddClientMsgID && h.ClientID == link &&
         h.PartSize == length && length <= max_message_size_ && FindPending(h.RequestID, link) != nullptr;
}

std::int32_t TjzLegacyTransport::SendParts(const TjzMessageHeader& header, const void* data,
                                           std::int32_t data_len, const char* routine,
                                           TjzRequest* pending_request, bool* added) {
  std::int32_t code = 0;
  if (data == nullptr) data_len = 0;
  try {
    // Every part, its header and its data where it lies, handed to the link together so that it
    // can write them in one go.
    const std::int32_t room = max_message_size_ - kMessageHeaderSize;
    const std::size_t count =
        data_len <= 0 || room <= 0 ? 1 : static_cast<std::size_t>((data_len + room - 1) / room);
    std::vector<std::uint8_t> headers(count * kMessageHeaderSize);
    std::vector<TjzMessageView> parts(count);
    std::int32_t offset = 0;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint8_t* part_header = headers.data() + i * kMessageHeaderSize;
      const std::int32_t part =
          WriteMessagePartHeader(header, data_len, offset, max_message_size_, part_header);
      parts[i] = TjzMessageView{part_header, kMessageHeaderSize,
                                part > 0 ? static_cast<const std::uint8_t*>(data) + offset : nullptr, part};
      offset += part;
    }
    if (pending_request != nullptr) {
      // Pending before the first part leaves: the reply may come at once.
      AddPending(pending_request);
      *added = true;
      pending_request->CountSent(offset);
    }
    code = protocol_->SendMsgParts(header.ClientID, parts.data(), parts.size(), true);
  } catch (const EjzWinsockException& e) {
    code = kErrorTransport;
    LogStringFmt("Transport failure %d: %s", {e.ErrorCode(), e.Message()});
  } catch (const EjzException& e) {
    code = e.ErrorCode() != 0 ? e.ErrorCode() : kErrorTransport;
    LogStringFmt("%s exception %d: %s", {std::string(routine), e.ErrorCode(), e.Message()});
  } catch (const std::exception& e) {
    code = kErrorTransport;
    LogStringFmt("%s general exception %s:", {std::string(routine), std::string(e.what())});
  }
  if (code != 0) {
    LogStringFmt("Snd Err %d: %s, Req %d, Clnt %d, Msg %d, Len %d, Tmout %d",
                 {code, std::string(routine), -1, header.ClientID, header.MsgID, data_len, header.Timeout});
  }
  return code;
}

void TjzLegacyTransport::RunConnectStep(TjzRequest* request) {
  LogRequestText(Format("%s: %d, Clnt %d, Msg %d, Len %d, Tmout %d",
                        {std::string(ReplyModeName(request->ReplyMode())), request->RequestID(),
                         request->ClientID(), request->MsgID(), request->DataLen(), request->Timeout()}));
  ShortStr<31> address;
  if (request->DataLen() >= kConnectRecordSize && request->Data() != nullptr)
    address.SetRaw(AsBytes(request->Data()));
  TjzClientID link_id = 0;
  std::int32_t code = 0;
  try {
    // One attempt for the whole time-out, on one socket; a stop ends it through AbortWaits.
    code = protocol_->Call(address.View(), link_id, request->Timeout());
  } catch (const EjzWinsockException& e) {
    code = kErrorTransport;
    LogStringFmt("Transport failure %d: %s", {e.ErrorCode(), e.Message()});
  } catch (const EjzException& e) {
    code = e.ErrorCode() != 0 ? e.ErrorCode() : kErrorTransport;
    LogStringFmt("%s exception %d: %s", {std::string("tpSendRequest"), e.ErrorCode(), e.Message()});
  } catch (const std::exception& e) {
    code = kErrorTransport;
    LogStringFmt("%s general exception %s:", {std::string("tpSendRequest"), std::string(e.what())});
  }
  if (code != 0) link_id = 0;
  std::uint8_t reply[4];
  jzbytes::PutU32(reply, link_id);
  request->StartReply(kConnectMsgID, code, reply, 4, 4);
  LogReply(request->RequestID(), request->ClientID(), kConnectMsgID, 4, code, nullptr);
  RetireRequestID(request->RequestID());
  if (!request->Signal()) {
    // Its caller gave up: the link it would have used must not stay open.
    if (code == 0) protocol_->HangUpByClientID(link_id);
    request->Free();
  }
}

void TjzLegacyTransport::RunApplyLogInStep(TjzRequest* request) {
  std::int32_t code = kErrorTransport;
  TjzClientID new_id = 0;
  if (request->DataLen() == kApplyLogInDataSize && request->Data() != nullptr) {
    const std::uint8_t* p = AsBytes(request->Data());
    const TjzClientID old_id = jzbytes::GetU32(p);
    new_id = jzbytes::GetU32(p + 4);
    if (protocol_->ChangeClientID(old_id, new_id)) {
      protocol_->SetConnectionCode(new_id, static_cast<std::int32_t>(jzbytes::GetU32(p + 8)));
      // Nonsense (0 or less) keeps the current value; the rest is clamped by the protocol.
      if (jzbytes::GetI32(p + 12) > 0) protocol_->SetIdleInterval(jzbytes::GetI32(p + 12));
      if (jzbytes::GetI32(p + 16) > 0) protocol_->SetKeepAliveInterval(jzbytes::GetI32(p + 16));
      if (jzbytes::GetI32(p + 20) > 0) protocol_->SetKeepAliveRetries(jzbytes::GetI32(p + 20));
      protocol_->RestartKeepAliveTimer();
      code = 0;
    } else if (protocol_->FindConnection(old_id) == nullptr) {
      code = kErrorConnectionLost;
    } else {
      LogStringFmt("The client id %d given by the server is already in use", {new_id});
    }
  }
  request->StartReply(kApplyLogInStepID, code, nullptr, 0, 0);
  RetireRequestID(request->RequestID());
  if (!request->Signal()) {
    if (code == 0) protocol_->HangUpByClientID(new_id);
    request->Free();
  }
}

// ---------------------------------------------------------------------------------------------
// Received messages (sending side)

bool TjzLegacyTransport::RouteMessage(TjzBaseCommsProtocol* protocol, TjzClientID client_id, void* message,
                                      int length) {
  if (length < kMessageHeaderSize) {
    ProtocolError(client_id, Format("a message of %d bytes", {length}));
    return true;
  }
  const std::uint8_t type = AsBytes(message)[31];
  if (protocol->Listening()) {
    if (type == kMsgTypeRequest) return ProcessPeerRequest(protocol, client_id, message, length);
    // From a link that has not proved its password, such bytes are its verification read with
    // the wrong code: a refused log-in, which ProtocolError reports, not a bad message.
    if (!LinkUnverified(client_id))
      LogStringFmt("Bad msg type %d, Clnt %d, Msg %d",
                   {static_cast<std::int32_t>(type), jzbytes::GetU32(AsBytes(message) + 12),
                    jzbytes::GetI32(AsBytes(message))});
    ProtocolError(client_id, "a message that is no request");
    return true;
  }
  if (type == kMsgTypeReply) return ProcessReply(protocol, client_id, message, length);
  // A server sends only replies; whatever else comes is dropped, and no listening path runs.
  LogStringFmt("Bad msg type %d, Clnt %d, Msg %d",
               {static_cast<std::int32_t>(type), jzbytes::GetU32(AsBytes(message) + 12),
                jzbytes::GetI32(AsBytes(message))});
  return true;
}

bool TjzLegacyTransport::ProcessReply(TjzBaseCommsProtocol* protocol, TjzClientID client_id, void* message,
                                      int length) {
  const std::uint8_t* bytes = AsBytes(message);
  ProcessReplyPart(client_id, bytes, length, TjzReplyPartSource(bytes + kMessageHeaderSize));
  return true;
}

void TjzLegacyTransport::ProcessReplyPart(TjzClientID client_id, const std::uint8_t* header_bytes, int length,
                                          const TjzReplyPartSource& part) {
  if (length > max_message_size_) {
    ProtocolError(client_id, Format("a reply part of %d bytes", {length}));
    return;
  }
  const TjzMessageHeader header = ReadMessageHeader(header_bytes);
  if (header.PartSize != length) {
    ProtocolError(client_id, Format("a reply part of %d bytes that says %d", {length, header.PartSize}));
    return;
  }
  // The log-in reply still carries the server's own id for the link.
  if (header.MsgID != kAddClientMsgID && header.ClientID != client_id) {
    ProtocolError(client_id, Format("a reply for client %d", {header.ClientID}));
    return;
  }
  if (header.TotalDataLen < 0 || header.TotalDataLen > kMaxMessageDataLen) {
    ProtocolError(client_id, Format("a reply of %d bytes", {header.TotalDataLen}));
    return;
  }
  const std::int32_t part_len = length - kMessageHeaderSize;
  TjzRequest* request = FindPending(header.RequestID, client_id);
  if (request == nullptr) {
    LogStringFmt("Could not find Request %d, msgID %d", {header.RequestID, header.MsgID});
    return;
  }
  if (header.FirstPart != 0) {
    if (part_len > header.TotalDataLen ||
        !request->StartReply(header.MsgID, header.ErrorCode, part, header.TotalDataLen, part_len)) {
      ProtocolError(client_id,
                    Format("a first reply part of %d bytes of %d", {part_len, header.TotalDataLen}));
      return;
    }
  } else {
    const std::int32_t total = request->ReplyDataLen();
    if (total < 0 || header.TotalDataLen != total || part_len > total - request->ReplyBytesReceived() ||
        !request->AppendReplyPart(part, part_len)) {
      ProtocolError(client_id, Format("a further reply part of %d bytes that does not fit", {part_len}));
      return;
    }
  }
  if (header.LastPart == 0) return;
  if (request->ReplyBytesReceived() != request->ReplyDataLen()) {
    ProtocolError(client_id, Format("a last reply part with %d bytes missing",
                                    {request->ReplyDataLen() - request->ReplyBytesReceived()}));
    return;
  }
  if (!RemovePending(request)) return;
  // Logged from what this thread wrote: the caller may be reading the request at this moment.
  LogReply(header.RequestID, client_id, header.MsgID, header.TotalDataLen, header.ErrorCode,
           request->ReplyData());
  FinishRequest(request);
}

void TjzLegacyTransport::EndPendingOfClient(TjzClientID client_id, bool post_loss) {
  const std::vector<TjzRequest*> pending = TakePendingOfClient(client_id);
  if (post_loss) {
    // Posted before any caller is woken, so the message is queued ahead of whatever a caller does
    // next. A failed verification is the log-in's own business (it reports 10036): no message.
    int waiting = 0;
    bool verify = false;
    for (TjzRequest* request : pending) {
      if (request->Aborted()) continue;
      ++waiting;
      verify = verify || request->MsgID() == kVerifyClientMsgID;
    }
    if (!(waiting == 1 && verify))
      PostMessage(window_, kConnectionLostMessage, static_cast<WPARAM>(client_id), 0);
  }
  for (TjzRequest* request : pending) FailRequest(request, kErrorConnectionLost, true);
}

void TjzLegacyTransport::ConnectionLost(TjzBaseCommsProtocol* protocol, TjzClientID client_id) {
  EndPendingOfClient(client_id, true);
}

void TjzLegacyTransport::HungUp(TjzBaseCommsProtocol* protocol, TjzClientID client_id) {
  // A link dropped for a protocol error is as good as lost; one we were asked to hang up is not.
  EndPendingOfClient(client_id, dropping_.erase(client_id) > 0);
}

void TjzLegacyTransport::ProtocolError(TjzClientID client_id, const std::string& why) {
  if (GetCurrentThreadId() == WorkerThreadID()) {
    // A link admitted by name whose verification does not come right did not know the password
    // (under a wrong code the message reads as garbage): a refused log-in, not a protocol error.
    // Admitted at its log-in, it is still told gone (OnRemoveClient) when it goes. A link whose
    // name was refused (answered as anyone's, to conceal it) had its refusal when it logged in.
    if (const auto link = links_.find(client_id); link != links_.end() && LinkUnverified(client_id)) {
      if (link->second == LinkState::AwaitingVerify) ClientVerified(client_id, false);
      DropLink(client_id, why);
      return;
    }
    LogStringFmt("Protocol error on link %d: %s; the link is dropped.", {client_id, why});
  }
  DropLink(client_id, why);
}

void TjzLegacyTransport::DropLink(TjzClientID client_id, const std::string& why) {
  if (GetCurrentThreadId() != WorkerThreadID()) {
    // Found by a caller's read: the worker drops the link as lost when it reads it next.
    protocol_->FailLinkFromCaller(client_id, why);
    return;
  }
  // On the worker inside the protocol's read of the link: the link is taken out at once and freed
  // when the read lets it go, so nothing of the message is read again.
  dropping_.insert(client_id);
  protocol_->HangUpByClientID(client_id);
  dropping_.erase(client_id);
}
