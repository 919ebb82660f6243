// The legacy transport, its listening side: links accepted from clients, their log-ins and
// requests, and the replies sent back.

#include "engine/jzlllgcy.h"

#include <exception>
#include <utility>

#include "classlib/sysutils.h"
#include "engine/jzlllgcy_internal.h"
#include "engine/jzllwsck.h"
#include "platform/tick.h"

using namespace jzlllgcy_internal;

// ---------------------------------------------------------------------------------------------
// The listening side

bool TjzLegacyTransport::ProcessPeerRequest(TjzBaseCommsProtocol* protocol, TjzClientID client_id,
                                            void* message, int length) {
  const TjzMessageHeader header = ReadMessageHeader(message);
  if (length > max_message_size_ || header.PartSize != length || header.TotalDataLen < 0 ||
      header.TotalDataLen > kMaxMessageDataLen) {
    ProtocolError(client_id, Format("a request part of %d bytes that says %d of %d",
                                    {length, header.PartSize, header.TotalDataLen}));
    return true;
  }
  auto link = links_.find(client_id);
  const LinkState state = link != links_.end() ? link->second : LinkState::AwaitingLogIn;
  // Before its log-in a link may only log in (under any id); then only verify, under the id it
  // was given; then anything, under that id.
  bool admitted;
  if (header.MsgID == kAddClientMsgID) {
    admitted = state == LinkState::AwaitingLogIn;
  } else {
    admitted = header.ClientID == client_id &&
               (state == LinkState::LoggedIn ||
                (state == LinkState::AwaitingVerify && header.MsgID == kVerifyClientMsgID));
  }
  if (!admitted) {
    LogString("Hanging up due to bad client password");
    LogString(Format("  ClientID (actual) %d", {client_id}));
    LogString(Format("  ClientID (msg)    %d", {header.ClientID}));
    LogString(Format("  MsgID             %d", {header.MsgID}));
    ProtocolError(client_id, "a request the link may not make");
    return true;
  }
  const std::int32_t part_len = length - kMessageHeaderSize;
  const std::uint8_t* part = AsBytes(message) + kMessageHeaderSize;
  // Before its verification a link may announce only what its log-in messages hold, so that a
  // link nobody knows can make the server keep nothing for it.
  if (state != LinkState::LoggedIn && header.FirstPart != 0 &&
      header.TotalDataLen != (header.MsgID == kAddClientMsgID ? kLogInRecordSize : 0)) {
    ProtocolError(client_id, Format("a log-in message %d of %d bytes", {header.MsgID, header.TotalDataLen}));
    return true;
  }
  if ((header.FirstPart != 0 && part_len > header.TotalDataLen) ||
      (header.FirstPart != 0 && header.LastPart != 0 && part_len != header.TotalDataLen)) {
    ProtocolError(client_id,
                  Format("a first request part of %d bytes of %d", {part_len, header.TotalDataLen}));
    return true;
  }
  LogIncomingRequest("Req", header.RequestID, header.Timeout, part_len, part, header.MsgID, client_id);

  QueuedMessageNode* node = nullptr;
  TjzPartStatus status;
  QueuedMessagePtr complete;
  {
    TjzPortalWriteGuard write(&received_->Portal());
    if (header.FirstPart != 0) {
      status = received_->AddMessage(header.MsgID, client_id, header.RequestID, header.Timeout, 0, part,
                                     part_len, header.TotalDataLen, &node);
    } else {
      status = received_->AppendMessagePart(header.MsgID, client_id, header.RequestID, part, part_len, &node);
    }
    if (status == TjzPartStatus::Complete) complete = received_->Remove(node, false);
  }
  if (status == TjzPartStatus::Refused || status == TjzPartStatus::NoMatch ||
      (header.LastPart != 0) != (status == TjzPartStatus::Complete)) {
    ProtocolError(client_id, "request parts that do not make a message");
    return true;
  }
  if (complete) ProcessRequestMsg(std::move(complete));
  return true;
}

void TjzLegacyTransport::ProcessRequestMsg(QueuedMessagePtr message) {
  MakeCurrent();
  SetCurrentRequest(message->ClientID, message->RequestID);
  switch (message->MsgID) {
    case kAddClientMsgID:
      HandleAddClient(*message);
      break;
    case kVerifyClientMsgID:
      HandleVerifyClient(*message);
      break;
    case kRemoveClientMsgID:
      HandleRemoveClient(*message);
      break;
    default:
      try {
        Process(*message);
      } catch (const std::exception& e) {
        LogString(Format("Request %d failed: %s", {message->MsgID, std::string(e.what())}));
        // The client hears of it rather than wait out its time-out.
        SendReply(message->MsgID, message->ClientID, message->RequestID, kErrorTransport, nullptr, 0);
      }
      break;
  }
  SetCurrentRequest(0, 0);
}

void TjzLegacyTransport::HandleAddClient(const QueuedMessage& message) {
  const TjzClientID client_id = message.ClientID;
  if (message.DataLen != kLogInRecordSize || message.Block() == nullptr) {
    ProtocolError(client_id, Format("a log-in record of %d bytes", {message.DataLen}));
    return;
  }
  if (!OnAddClient) {
    SendReply(kAddClientMsgID, client_id, message.RequestID, kErrorNoAddClientHandler, nullptr, 0);
    return;
  }
  // Nothing of the link's old id may stay behind when it takes its new one.
  ClearPartialsOf(client_id);
  const TjzLogInRecord record = ReadLogInRecord(message.Block());
  TjzWord32 password_hash = 0;
  TjzClientID new_id = NewServerClientID();
  std::int32_t error_code = 0;
  bool secure = false;
  std::int32_t server_version = 0;
  try {
    OnAddClient(this, record.UserName, record.Timeout, record.ClientVersion, password_hash, new_id,
                error_code, secure, server_version);
  } catch (const std::exception& e) {
    LogString(Format("OnAddClient raised: %s", {std::string(e.what())}));
    error_code = kErrorTransport;
  }
  if (error_code == 0 &&
      ((new_id & kServerClientIDBit) == 0 || protocol_->FindConnection(new_id) != nullptr)) {
    LogString(Format("OnAddClient gave the unusable client id %d", {new_id}));
    error_code = kErrorTransport;
  }
  // An unknown user, concealed: answered like anyone else, with a hash nobody knows, and hung up at
  // the verification.
  const bool decoy = error_code == kErrorUnknownUser && conceal_unknown_users_;
  if (decoy) {
    error_code = 0;
    secure = true;
    password_hash = static_cast<TjzWord32>(random_());
    if ((new_id & kServerClientIDBit) == 0 || protocol_->FindConnection(new_id) != nullptr)
      new_id = NewServerClientID();
  }
  if (error_code != 0) {
    // Refused: no data; the client hangs up.
    SendReply(kAddClientMsgID, client_id, message.RequestID, error_code, nullptr, 0);
    return;
  }
  const std::uint32_t code = NewConnectionCode(password_hash, secure);
  TjzLogInReply reply;
  reply.ClientID = new_id;
  reply.ServerVersion = server_version;
  reply.Code = secure ? code ^ password_hash : code;
  reply.IdleInterval = protocol_->IdleInterval();
  reply.KeepAliveInterval = protocol_->KeepAliveInterval();
  reply.KeepAliveRetries = protocol_->KeepAliveRetries();
  reply.Secure = secure ? 1 : 0;
  std::uint8_t bytes[kLogInReplySize];
  WriteLogInReply(reply, bytes);
  if (SendReply(kAddClientMsgID, client_id, message.RequestID, 0, bytes, kLogInReplySize) != 0) return;
  // From here on the link goes by the new id and is scrambled with the new code.
  if (!protocol_->ChangeClientID(client_id, new_id)) {
    ProtocolError(client_id, "the link could not take its new client id");
    return;
  }
  protocol_->SetConnectionCode(new_id, static_cast<std::int32_t>(code));
  links_.erase(client_id);
  links_[new_id] = decoy ? LinkState::Refused : LinkState::AwaitingVerify;
  // The deadline goes with the link.
  if (auto since = unverified_.find(client_id); since != unverified_.end()) {
    const DWORD accepted = since->second;
    unverified_.erase(since);
    unverified_[new_id] = accepted;
  }
}

void TjzLegacyTransport::HandleVerifyClient(const QueuedMessage& message) {
  // Admitted only under the id the link was given, so it read the code right.
  links_[message.ClientID] = LinkState::LoggedIn;
  unverified_.erase(message.ClientID);
  ClientVerified(message.ClientID, true);
  SendReply(kVerifyClientMsgID, message.ClientID, message.RequestID, 0, nullptr, 0);
}

void TjzLegacyTransport::ClientVerified(TjzClientID client_id, bool passed) {
  if (!OnClientVerified) return;
  try {
    OnClientVerified(this, client_id, passed);
  } catch (const std::exception& e) {
    LogString(Format("OnClientVerified raised: %s", {std::string(e.what())}));
  }
}

void TjzLegacyTransport::ClearPartialsOf(TjzClientID client_id) {
  if (received_ == nullptr) return;
  TjzPortalWriteGuard write(&received_->Portal());
  received_->ClearPartialsOf(client_id);
}

void TjzLegacyTransport::CheckLogInDeadlines() {
  if (login_deadline_ms_ <= 0 || unverified_.empty()) return;
  const DWORD now = GetTickCount();
  if (now - last_deadline_check_ < kLogInDeadlineCheckMs) return;
  last_deadline_check_ = now;
  std::vector<TjzClientID> late;
  for (const auto& [id, accepted] : unverified_)
    if (now - accepted >= static_cast<DWORD>(login_deadline_ms_)) late.push_back(id);
  for (TjzClientID id : late) {
    unverified_.erase(id);
    if (protocol_->FindConnection(id) == nullptr) continue;
    LogStringFmt("Link %d did not log in within %d ms; it is hung up.", {id, login_deadline_ms_});
    protocol_->HangUpByClientID(id);
  }
}

void TjzLegacyTransport::HandleRemoveClient(const QueuedMessage& message) {
  RemoveClient(message.ClientID);
  // Logged out, the link has its log-in deadline again.
  unverified_[message.ClientID] = GetTickCount();
}

void TjzLegacyTransport::RemoveClient(TjzClientID client_id) {
  auto link = links_.find(client_id);
  if (link == links_.end()) return;
  const bool admitted = link->second == LinkState::AwaitingVerify || link->second == LinkState::LoggedIn;
  // Logged out: it has to log in again before anything else.
  links_.erase(link);
  if (!admitted) return;
  if (OnRemoveClient) {
    std::int32_t error_code = 0;
    try {
      OnRemoveClient(this, client_id, error_code);
    } catch (const std::exception& e) {
      LogString(Format("OnRemoveClient raised: %s", {std::string(e.what())}));
    }
  } else {
    LogStringFmt("No RemoveClientHandler for transport %s", {GetProtocolName()});
  }
}

void TjzLegacyTransport::ClientGone(TjzBaseCommsProtocol* protocol, TjzClientID client_id) {
  RemoveClient(client_id);
  links_.erase(client_id);
  unverified_.erase(client_id);
  ClearPartialsOf(client_id);
}

void TjzLegacyTransport::DatagramReceived(TjzBaseCommsProtocol* protocol, std::string_view sender,
                                          const void* data, int length) {
  LogRequestText(Format("Rcvd datagram from %s", {std::string(sender)}));
}

TjzClientID TjzLegacyTransport::NewServerClientID() {
  for (;;) {
    last_server_client_id_ = (last_server_client_id_ + 1) & ~kServerClientIDBit;
    if (last_server_client_id_ == 0) continue;
    const TjzClientID id = kServerClientIDBit | last_server_client_id_;
    if (links_.count(id) == 0 && protocol_->FindConnection(id) == nullptr) return id;
  }
}

std::uint32_t TjzLegacyTransport::NewConnectionCode(TjzWord32 password_hash, bool secure) {
  // Random, never 0 (which would mean "take the tick count"), and never one whose announced form
  // (XOR the hash) is 0.
  for (;;) {
    const std::uint32_t code = static_cast<std::uint32_t>(random_());
    if (code == 0) continue;
    if (secure && (code ^ password_hash) == 0) continue;
    return code;
  }
}

void TjzLegacyTransport::Reply(std::int32_t msg_id, std::int32_t error_code, const void* data,
                               std::int32_t data_len) {
  TjzThreadedTransport::Reply(msg_id, error_code, data, data_len);
  SendReply(msg_id, CurrentClientID(), CurrentRequestID(), error_code, data, data_len);
}

std::int32_t TjzLegacyTransport::SendReply(std::int32_t msg_id, TjzClientID client_id,
                                           std::uint32_t request_id, std::int32_t error_code,
                                           const void* data, std::int32_t data_len) {
  if (data == nullptr || data_len < 0) data_len = 0;
  if (data_len > kMaxMessageDataLen) {
    LogStringFmt("Reply %d of %d bytes is too long; an error goes instead", {msg_id, data_len});
    data_len = 0;
    error_code = kErrorTransport;
  }
  TjzMessageHeader header;
  header.MsgType = kMsgTypeReply;
  header.MsgID = msg_id;
  header.ClientID = client_id;
  header.RequestID = request_id;
  header.ErrorCode = error_code;
  bool added = false;
  const std::int32_t code = SendParts(header, data, data_len, "tpSendReply", nullptr, &added);
  if (code == 0) LogOutgoingReply(request_id, client_id, msg_id, data_len, error_code);
  return code;
}
