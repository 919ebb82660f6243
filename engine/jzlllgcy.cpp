#include "engine/jzlllgcy.h"

#include <cstring>
#include <exception>
#include <utility>

#include "classlib/classes.h"
#include "classlib/strings.h"
#include "classlib/sysutils.h"
#include "engine/jzllexcp.h"
#include "engine/jzlllog.h"
#include "engine/jzllwsck.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/tick.h"

namespace {

void PutU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

void PutI32(std::uint8_t* p, std::int32_t v) {
  PutU32(p, static_cast<std::uint32_t>(v));
}

std::uint32_t GetU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::int32_t GetI32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(GetU32(p));
}

// The log-in's local step on the worker: the link goes from its own id to the server's, with the
// connection code and the keep-alive settings of the reply. Never sent. Its data, 24 bytes:
// old id, new id, connection code (u32 each), idle interval, keep-alive interval, retries (i32).
constexpr std::int32_t kApplyLogInStepID = -kAddClientMsgID;
constexpr int kApplyLogInDataSize = 24;

// How long one attempt of the connect step may wait before the worker looks at its stop request.
constexpr std::int32_t kConnectSliceMs = 1000;

// How long the Starting step waits for the worker to bring its protocol up, and the stop for the
// worker to end.
constexpr DWORD kStartupWaitMs = 2000;
constexpr DWORD kStopWaitMs = 5000;

const std::uint8_t* Bytes(const void* p) {
  return static_cast<const std::uint8_t*>(p);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Message header and parts

void WriteMessageHeader(const TjzMessageHeader& header, void* out) {
  auto* p = static_cast<std::uint8_t*>(out);
  PutI32(p + 0, header.MsgID);
  PutI32(p + 4, header.PartSize);
  PutI32(p + 8, header.TotalDataLen);
  PutU32(p + 12, header.ClientID);
  PutU32(p + 16, header.RequestID);
  PutI32(p + 20, header.ErrorCode);
  PutI32(p + 24, header.Timeout);
  p[28] = header.FirstPart;
  p[29] = header.LastPart;
  p[30] = 0;
  p[31] = header.MsgType;
}

TjzMessageHeader ReadMessageHeader(const void* in) {
  const std::uint8_t* p = Bytes(in);
  TjzMessageHeader header;
  header.MsgID = GetI32(p + 0);
  header.PartSize = GetI32(p + 4);
  header.TotalDataLen = GetI32(p + 8);
  header.ClientID = GetU32(p + 12);
  header.RequestID = GetU32(p + 16);
  header.ErrorCode = GetI32(p + 20);
  header.Timeout = GetI32(p + 24);
  header.FirstPart = p[28];
  header.LastPart = p[29];
  header.MsgType = p[31];
  return header;
}

int BuildMessagePart(const TjzMessageHeader& header, const void* data, std::int32_t total,
                     std::int32_t offset, int max_message_size, void* out) {
  const std::int32_t room = max_message_size - kMessageHeaderSize;
  const std::int32_t left = total - offset;
  const std::int32_t part = left < room ? left : room;
  TjzMessageHeader h = header;
  h.TotalDataLen = total;
  h.PartSize = part + kMessageHeaderSize;
  h.FirstPart = offset == 0 ? 1 : 0;
  h.LastPart = part == left ? 1 : 0;
  auto* p = static_cast<std::uint8_t*>(out);
  WriteMessageHeader(h, p);
  if (part > 0) std::memcpy(p + kMessageHeaderSize, Bytes(data) + offset, static_cast<std::size_t>(part));
  return h.PartSize;
}

// ---------------------------------------------------------------------------------------------
// The log-in records

void WriteLogInRecord(const TjzLogInRecord& record, void* out) {
  auto* p = static_cast<std::uint8_t*>(out);
  std::memcpy(p, record.UserName.Raw(), 32);
  std::memcpy(p + 32, record.UserName.Raw(), 32);
  PutI32(p + 64, record.Timeout);
  PutI32(p + 68, record.ClientVersion);
}

TjzLogInRecord ReadLogInRecord(const void* in) {
  const std::uint8_t* p = Bytes(in);
  TjzLogInRecord record;
  record.UserName.SetRaw(p + 32);
  record.Timeout = GetI32(p + 64);
  record.ClientVersion = GetI32(p + 68);
  return record;
}

void WriteLogInReply(const TjzLogInReply& reply, void* out) {
  auto* p = static_cast<std::uint8_t*>(out);
  PutU32(p + 0, reply.ClientID);
  PutI32(p + 4, reply.ServerVersion);
  PutU32(p + 8, reply.Code);
  PutI32(p + 12, reply.IdleInterval);
  PutI32(p + 16, reply.KeepAliveInterval);
  PutI32(p + 20, reply.KeepAliveRetries);
  p[24] = reply.Secure;
}

TjzLogInReply ReadLogInReply(const void* in) {
  const std::uint8_t* p = Bytes(in);
  TjzLogInReply reply;
  reply.ClientID = GetU32(p + 0);
  reply.ServerVersion = GetI32(p + 4);
  reply.Code = GetU32(p + 8);
  reply.IdleInterval = GetI32(p + 12);
  reply.KeepAliveInterval = GetI32(p + 16);
  reply.KeepAliveRetries = GetI32(p + 20);
  reply.Secure = p[24];
  return reply;
}

// ---------------------------------------------------------------------------------------------
// The worker thread

TjzLegacyTransportThread::TjzLegacyTransportThread(TjzLegacyTransport* transport)
    : TjzThread(true), transport_(transport) {}

void TjzLegacyTransportThread::Execute() {
  TjzLegacyTransport& transport = *transport_;
  TjzBaseCommsProtocol* protocol = transport.protocol_;
  const std::string name = protocol->GetProtocolName();
  // Start-up: the protocol's window and timer live on this thread, and so do its links.
  bool started = false;
  if (!Terminated()) {
    try {
      protocol->Startup();
      if (protocol->Listening()) {
        protocol->Listen();
        if (transport.GetRespondToBroadcasts()) protocol->StartReceiveDatagrams();
      }
      started = true;
    } catch (const std::exception& e) {
      transport.LogString(Format("Transport thread startup (%s) error: %s", {name, std::string(e.what())}));
      try {
        protocol->Shutdown();
      } catch (...) {
        // Nothing more can be undone.
      }
    }
  }
  if (started) transport.worker_thread_id_.store(GetCurrentThreadId(), std::memory_order_release);
  transport.startup_ok_.store(started, std::memory_order_release);
  transport.startup_event_.Signal();
  if (!started) return;

  while (!Terminated()) {
    try {
      transport.Work();
    } catch (const std::exception& e) {
      transport.LogString(Format("Transport thread (%s) error: %s", {name, std::string(e.what())}));
    } catch (...) {
      transport.LogString(
          Format("Transport thread (%s) error: %s", {name, std::string("unknown exception")}));
    }
  }

  try {
    if (transport.EventLogEnabled() && transport.EventLog() != nullptr &&
        (transport.GetEventLogOptions() &
         (TransportLogBit(jztpLogRequests) | TransportLogBit(jztpLogReplies))) != 0) {
      transport.LogRequestText(Format("Transport thread (%s) shut down.", {name}));
    }
    // The links are closed here, on their own thread, before the protocol goes: each ends through
    // its hang-up callback, so that no request stays pending on it.
    std::vector<TjzClientID> ids;
    for (int i = 0; i < protocol->ConnectionCount(); ++i) ids.push_back(protocol->ClientIDAt(i));
    for (TjzClientID id : ids) protocol->HangUpByClientID(id);
    protocol->Shutdown();
  } catch (const std::exception& e) {
    transport.LogString(Format("Transport thread (%s) error: %s", {name, std::string(e.what())}));
  } catch (...) {
    transport.LogString(Format("Transport thread (%s) error: %s", {name, std::string("unknown exception")}));
  }
  transport.worker_thread_id_.store(0, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// TjzLegacyTransport: construction, settings and the protocol class

TjzLegacyTransport::TjzLegacyTransport(TComponent* owner)
    : TjzThreadedTransport(owner), random_(std::random_device{}()) {
  TjzLoggableComponent::SetEventLogEnabled(false);
  window_ = AllocateHWnd([this](HWND, UINT message, WPARAM wparam, LPARAM lparam) {
    return WindowProcedure(message, wparam, lparam);
  });
  if (window_ == nullptr) RaiseJzException<EjzCommsException>(GeneralStringTable, 368);
}

TjzLegacyTransport::~TjzLegacyTransport() = default;

void TjzLegacyTransport::BeforeDestruction() {
  NotifyDependents(kNotifyDestroying);
  StopThread();
  if (window_ != nullptr) {
    DeallocateHWnd(window_);
    window_ = nullptr;
  }
  // The bases free what requests are left, then the walk to Inactive frees the protocol.
  TjzThreadedTransport::BeforeDestruction();
}

LRESULT TjzLegacyTransport::WindowProcedure(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kConnectionLostMessage) {
    const TjzConnectionLostEvent handler = OnConnectionLost;  // a copy: it may replace itself
    if (handler) {
      try {
        handler(this, static_cast<TjzClientID>(wparam));
      } catch (const std::exception& e) {
        LogString(Format("OnConnectionLost raised: %s", {std::string(e.what())}));
      } catch (...) {
        LogString("OnConnectionLost raised");
      }
    }
    return 0;
  }
  if (message == WM_QUERYENDSESSION) return 1;
  return DefWindowProc(window_, message, wparam, lparam);
}

void TjzLegacyTransport::SetProtocol(TjzProtocolType protocol) {
  if (protocol == protocol_type_) return;
  CheckInactive();
  protocol_type_ = protocol;
  if (protocol == ptSingleUser) {
    SetServerNameRequired(false);
    SetServerName("Local");
  }
  AssignState(Supported() ? StateInactive : StateUnsupported);
}

const TjzProtocolClass* TjzLegacyTransport::GetProtocolClass() const {
  TjzProtocolType type = protocol_type_;
  if (type == ptRegistry) {
    ShortString name;
    GetClientProtocol(type, name);
  }
  switch (type) {
    case ptTCPIP:
      return &TjzTCPIPProtocol::ProtocolClass();
    case ptIPXSPX:
      return &TjzIPXSPXProtocol::ProtocolClass();
    default:
      return &TjzSingleUserProtocol::ProtocolClass();
  }
}

bool TjzLegacyTransport::Supported() const {
  const TjzProtocolClass* protocol_class = GetProtocolClass();
  return protocol_class != nullptr && protocol_class->supported();
}

std::string TjzLegacyTransport::GetProtocolName() const {
  const TjzProtocolClass* protocol_class = GetProtocolClass();
  return protocol_class != nullptr ? std::string(protocol_class->protocol_name) : std::string();
}

void TjzLegacyTransport::SetKeepAliveSettings(std::int32_t idle_interval, std::int32_t keep_alive_interval,
                                              std::int32_t keep_alive_retries) {
  idle_interval_ = idle_interval;
  keep_alive_interval_ = keep_alive_interval;
  keep_alive_retries_ = keep_alive_retries;
}

void TjzLegacyTransport::SetServerName(std::string_view name) {
  TjzThreadedTransport::SetServerName(name);
  SplitServerName(GetServerName(), server_name_part_, address_part_);
}

void TjzLegacyTransport::SetRespondToBroadcasts(bool value) {
  const bool changed = value != GetRespondToBroadcasts();
  TjzThreadedTransport::SetRespondToBroadcasts(value);
  if (!changed || State() != StateStarted || protocol_ == nullptr) return;
  if (value) {
    protocol_->StartReceiveDatagrams();
  } else {
    protocol_->StopReceiveDatagrams();
  }
}

void TjzLegacyTransport::SetEventLog(TjzBaseLog* log) {
  TjzThreadedTransport::SetEventLog(log);
  if (protocol_ != nullptr) protocol_->SetEventLog(EventLog());
}

void TjzLegacyTransport::SetEventLogEnabled(bool value) {
  TjzThreadedTransport::SetEventLogEnabled(value);
  if (protocol_ != nullptr) protocol_->SetEventLogEnabled(value);
}

void TjzLegacyTransport::ReceiveNotification(NotifyOperation operation, TjzComponent* sender,
                                             std::intptr_t data) {
  const bool from_log = sender != nullptr && sender == static_cast<TjzComponent*>(EventLog());
  TjzThreadedTransport::ReceiveNotification(operation, sender, data);
  // The log is going: the protocol forgets it too.
  if (from_log && EventLog() == nullptr && protocol_ != nullptr) protocol_->SetEventLog(nullptr);
}

void TjzLegacyTransport::LogString(const std::string& text) {
  if ((GetEventLogOptions() & TransportLogBit(jztpLogErrors)) == 0) return;
  // A log that fails never changes what the transport does.
  try {
    TjzThreadedTransport::LogString(text);
  } catch (...) {
  }
}

void TjzLegacyTransport::LogStringFmt(std::string_view format, const TVarRecs& args) {
  try {
    TjzThreadedTransport::LogStringFmt(format, args);
  } catch (...) {
  }
}

TjzClientID TjzLegacyTransport::GetConnectionID(int index) const {
  return protocol_ != nullptr ? protocol_->ClientIDAt(index) : 0;
}

int TjzLegacyTransport::ConnectionCount() const {
  return protocol_ != nullptr ? protocol_->ConnectionCount() : 0;
}

bool TjzLegacyTransport::IsConnected() const {
  return State() == StateStarted && ConnectionCount() > 0;
}

void TjzLegacyTransport::HangUpClient(TjzClientID client_id) {
  // The protocol hands the hang-up to the worker, which alone closes and frees links.
  if (protocol_ != nullptr) protocol_->HangUpByClientID(client_id);
}

HWND TjzLegacyTransport::WakeWindow() const {
  return protocol_ != nullptr ? protocol_->NotifyWindow() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Entry actions

void TjzLegacyTransport::EnterInitializing() {
  // What a failed start left behind goes first (the worker, the requests, the protocol).
  if (protocol_ != nullptr || thread_ != nullptr) {
    StopThread();
    EndAllRequests();
    FreeProtocol();
  }
  const bool listening = GetMode() == jztmListen;
  if (!listening) CheckServerNameGiven();
  const TjzProtocolClass* protocol_class = GetProtocolClass();
  if (protocol_class == nullptr || !protocol_class->supported()) {
    RaiseJzExceptionFmt<EjzException>(GeneralStringTable, kErrorCouldNotStartProtocol, {GetProtocolName()});
  }
  protocol_ = protocol_class->create(GetServerName(), listening);
  try {
    received_ = new TjzDataMessageQueue();
    if (listening) {
      protocol_->OnConnectionLost = [this](TjzBaseCommsProtocol* p, TjzClientID id) { ClientGone(p, id); };
      protocol_->OnHangUp = [this](TjzBaseCommsProtocol* p, TjzClientID id) { ClientGone(p, id); };
      protocol_->OnReceiveDatagram = [this](TjzBaseCommsProtocol* p, std::string_view sender, const void* d,
                                            int n) { DatagramReceived(p, sender, d, n); };
    } else {
      protocol_->OnConnectionLost = [this](TjzBaseCommsProtocol* p, TjzClientID id) {
        ConnectionLost(p, id);
      };
      // Our own hang-ups end the requests still pending on the link too (without the window message).
      protocol_->OnHangUp = [this](TjzBaseCommsProtocol* p, TjzClientID id) { HungUp(p, id); };
    }
    protocol_->OnReceiveMsg = [this](TjzBaseCommsProtocol* p, TjzClientID id, void* message, int length) {
      return RouteMessage(p, id, message, length);
    };
    protocol_->SetEventLog(EventLog());
    protocol_->SetEventLogEnabled(EventLogEnabled());
    protocol_->SetIdleInterval(idle_interval_);
    protocol_->SetKeepAliveInterval(keep_alive_interval_);
    protocol_->SetKeepAliveRetries(keep_alive_retries_);
    if (listening) AssignServerName(protocol_->GetServerName());
    max_message_size_ = protocol_->MaxMessageSize();
    send_buffer_ = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(max_message_size_));
    links_.clear();
    CreateThread();
  } catch (...) {
    FreeProtocol();
    throw;
  }
}

void TjzLegacyTransport::EnterStarting() {
  try {
    thread_->Resume();
    startup_event_.WaitFor(kStartupWaitMs);  // 288 when the worker does not report in time
    if (!startup_ok_.load(std::memory_order_acquire)) {
      RaiseJzExceptionFmt<EjzException>(GeneralStringTable, kErrorCouldNotStartProtocol, {GetProtocolName()});
    }
  } catch (...) {
    // A start that failed leaves nothing running.
    StopThread();
    EndAllRequests();
    FreeProtocol();
    throw;
  }
}

void TjzLegacyTransport::EnterShuttingDown() {
  StopThread();
}

void TjzLegacyTransport::EnterInactive() {
  StopThread();
  EndAllRequests();
  FreeProtocol();
}

void TjzLegacyTransport::CreateThread() {
  StopThread();
  ResetEvent(startup_event_.Handle());
  startup_ok_.store(false, std::memory_order_release);
  stopping_.store(false, std::memory_order_release);
  thread_ = TThread::Create<TjzLegacyTransportThread>(this);
}

void TjzLegacyTransport::StopThread() {
  if (thread_ == nullptr) return;
  stopping_.store(true, std::memory_order_release);
  thread_->Terminate();
  thread_->WaitForEx(kStopWaitMs);
  // Free joins: the worker's loops look at the stop request at least once a second, so the
  // protocol is never freed under a live worker.
  thread_->Free();
  thread_ = nullptr;
}

void TjzLegacyTransport::EndAllRequests() {
  // No worker runs: nobody waits out a time-out for requests that will never be sent or answered.
  for (TjzRequest* request : TakeAllRequests()) FailRequest(request, kErrorConnectionLost);
}

void TjzLegacyTransport::FreeProtocol() {
  send_buffer_.reset();
  max_message_size_ = 0;
  if (received_ != nullptr) FreeAndNil(received_);
  links_.clear();
  if (protocol_ != nullptr) {
    protocol_->SetEventLog(nullptr);
    FreeAndNil(protocol_);
  }
}

// ---------------------------------------------------------------------------------------------
// The worker's pass: pump the protocol's messages, then send one request

void TjzLegacyTransport::Work() {
  protocol_->PumpMessages();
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
  TjzMessageHeader header;
  header.MsgType = kMsgTypeRequest;
  header.MsgID = request->MsgID();
  header.ClientID = request->ClientID();
  header.RequestID = request->RequestID();
  header.Timeout = request->Timeout();

  request->Lock();
  bool added = false;
  const std::int32_t code = SendParts(header, request->Data(), request->DataLen(), "tpSendRequest",
                                      mode == kReplyModeRequest ? request : nullptr, &added);
  // Who ends the request is settled while the padlock is still held: a "Req" that went out stays
  // pending (its reply or the end of its link completes it, possibly already inside the send);
  // one whose send failed is ours again only if it is still pending.
  bool ours = true;
  if (mode == kReplyModeRequest) ours = code != 0 && (!added || RemovePending(request));
  request->Unlock();
  if (!ours) return;
  if (code != 0) {
    FailRequest(request, code);
  } else {
    FinishRequest(request);
  }
}

std::int32_t TjzLegacyTransport::SendParts(const TjzMessageHeader& header, const void* data,
                                           std::int32_t data_len, const char* routine,
                                           TjzRequest* pending_request, bool* added) {
  std::int32_t code = 0;
  if (data == nullptr) data_len = 0;
  try {
    std::int32_t offset = 0;
    do {
      const int size =
          BuildMessagePart(header, data, data_len, offset, max_message_size_, send_buffer_.get());
      const std::int32_t part = size - kMessageHeaderSize;
      if (pending_request != nullptr && offset == 0) {
        // Pending before the first part leaves: the reply may come at once.
        AddPending(pending_request);
        *added = true;
      }
      offset += part;
      if (pending_request != nullptr) pending_request->CountSent(part);
      code = protocol_->SendMsg(header.ClientID, send_buffer_.get(), size, true);
    } while (code == 0 && offset < data_len);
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

std::int32_t TjzLegacyTransport::CallServer(std::string_view address, TjzClientID& client_id,
                                            std::int32_t timeout) {
  const DWORD start = GetTickCount();
  for (;;) {
    std::int32_t slice = kConnectSliceMs;
    if (timeout > 0) {
      const DWORD elapsed = GetTickCount() - start;
      if (elapsed >= static_cast<DWORD>(timeout)) return kErrorCannotConnect;
      const std::int32_t remaining = timeout - static_cast<std::int32_t>(elapsed);
      if (remaining < slice) slice = remaining;
    }
    const DWORD attempt = GetTickCount();
    const std::int32_t code = protocol_->Call(address, client_id, slice);
    if (code != kErrorCannotConnect) return code;
    // Refused before its time was up (no address, a name that does not resolve): final.
    if (GetTickCount() - attempt < static_cast<DWORD>(slice)) return code;
    if (stopping_.load(std::memory_order_acquire)) return code;
  }
}

void TjzLegacyTransport::RunConnectStep(TjzRequest* request) {
  LogRequestText(Format("%s: %d, Clnt %d, Msg %d, Len %d, Tmout %d",
                        {std::string(ReplyModeName(request->ReplyMode())), request->RequestID(),
                         request->ClientID(), request->MsgID(), request->DataLen(), request->Timeout()}));
  ShortStr<31> address;
  if (request->DataLen() >= kConnectRecordSize && request->Data() != nullptr)
    address.SetRaw(Bytes(request->Data()));
  TjzClientID link_id = 0;
  std::int32_t code = 0;
  try {
    code = CallServer(address.View(), link_id, request->Timeout());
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
  PutU32(reply, link_id);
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
    const std::uint8_t* p = Bytes(request->Data());
    const TjzClientID old_id = GetU32(p);
    new_id = GetU32(p + 4);
    if (protocol_->ChangeClientID(old_id, new_id)) {
      protocol_->SetConnectionCode(new_id, static_cast<std::int32_t>(GetU32(p + 8)));
      // Nonsense (0 or less) keeps the current value; the rest is clamped by the protocol.
      if (GetI32(p + 12) > 0) protocol_->SetIdleInterval(GetI32(p + 12));
      if (GetI32(p + 16) > 0) protocol_->SetKeepAliveInterval(GetI32(p + 16));
      if (GetI32(p + 20) > 0) protocol_->SetKeepAliveRetries(GetI32(p + 20));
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
  const std::uint8_t type = Bytes(message)[31];
  if (protocol->Listening()) {
    if (type == kMsgTypeRequest) return ProcessPeerRequest(protocol, client_id, message, length);
    LogStringFmt("Bad msg type %d, Clnt %d, Msg %d",
                 {static_cast<std::int32_t>(type), GetU32(Bytes(message) + 12), GetI32(Bytes(message))});
    ProtocolError(client_id, "a message that is no request");
    return true;
  }
  if (type == kMsgTypeReply) return ProcessReply(protocol, client_id, message, length);
  // A server sends only replies; whatever else comes is dropped, and no listening path runs.
  LogStringFmt("Bad msg type %d, Clnt %d, Msg %d",
               {static_cast<std::int32_t>(type), GetU32(Bytes(message) + 12), GetI32(Bytes(message))});
  return true;
}

bool TjzLegacyTransport::ProcessReply(TjzBaseCommsProtocol* protocol, TjzClientID client_id, void* message,
                                      int length) {
  if (length > max_message_size_) {
    ProtocolError(client_id, Format("a reply part of %d bytes", {length}));
    return true;
  }
  const TjzMessageHeader header = ReadMessageHeader(message);
  if (header.PartSize != length) {
    ProtocolError(client_id, Format("a reply part of %d bytes that says %d", {length, header.PartSize}));
    return true;
  }
  // The log-in reply still carries the server's own id for the link.
  if (header.MsgID != kAddClientMsgID && header.ClientID != client_id) {
    ProtocolError(client_id, Format("a reply for client %d", {header.ClientID}));
    return true;
  }
  if (header.TotalDataLen < 0 || header.TotalDataLen > kMaxMessageDataLen) {
    ProtocolError(client_id, Format("a reply of %d bytes", {header.TotalDataLen}));
    return true;
  }
  const std::int32_t part_len = length - kMessageHeaderSize;
  const std::uint8_t* part = Bytes(message) + kMessageHeaderSize;
  TjzRequest* request = FindPending(header.RequestID, client_id);
  if (request == nullptr) {
    LogStringFmt("Could not find Request %d, msgID %d", {header.RequestID, header.MsgID});
    return true;
  }
  if (header.FirstPart != 0) {
    if (part_len > header.TotalDataLen ||
        !request->StartReply(header.MsgID, header.ErrorCode, part, header.TotalDataLen, part_len)) {
      ProtocolError(client_id,
                    Format("a first reply part of %d bytes of %d", {part_len, header.TotalDataLen}));
      return true;
    }
  } else {
    const std::int32_t total = request->ReplyDataLen();
    if (total < 0 || header.TotalDataLen != total || part_len > total - request->ReplyBytesReceived() ||
        !request->AppendReplyPart(part, part_len)) {
      ProtocolError(client_id, Format("a further reply part of %d bytes that does not fit", {part_len}));
      return true;
    }
  }
  if (header.LastPart == 0) return true;
  if (request->ReplyBytesReceived() != request->ReplyDataLen()) {
    ProtocolError(client_id, Format("a last reply part with %d bytes missing",
                                    {request->ReplyDataLen() - request->ReplyBytesReceived()}));
    return true;
  }
  if (!RemovePending(request)) return true;
  // Logged from what this thread wrote: the caller may be reading the request at this moment.
  LogReply(header.RequestID, client_id, header.MsgID, header.TotalDataLen, header.ErrorCode,
           request->ReplyData());
  FinishRequest(request);
  return true;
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
  for (TjzRequest* request : pending) FailRequest(request, kErrorConnectionLost);
}

void TjzLegacyTransport::ConnectionLost(TjzBaseCommsProtocol* protocol, TjzClientID client_id) {
  EndPendingOfClient(client_id, true);
}

void TjzLegacyTransport::HungUp(TjzBaseCommsProtocol* protocol, TjzClientID client_id) {
  // A link dropped for a protocol error is as good as lost; one we were asked to hang up is not.
  EndPendingOfClient(client_id, dropping_.erase(client_id) > 0);
}

void TjzLegacyTransport::ProtocolError(TjzClientID client_id, const std::string& why) {
  LogStringFmt("Protocol error on link %d: %s; the link is dropped.", {client_id, why});
  // On the worker inside the protocol's read of the link: the link is taken out at once and freed
  // when the read lets it go, so nothing of the message is read again.
  dropping_.insert(client_id);
  protocol_->HangUpByClientID(client_id);
  dropping_.erase(client_id);
}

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
  const std::uint8_t* part = Bytes(message) + kMessageHeaderSize;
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
  links_[new_id] = LinkState::AwaitingVerify;
}

void TjzLegacyTransport::HandleVerifyClient(const QueuedMessage& message) {
  // Admitted only under the id the link was given, so it read the code right.
  links_[message.ClientID] = LinkState::LoggedIn;
  SendReply(kVerifyClientMsgID, message.ClientID, message.RequestID, 0, nullptr, 0);
}

void TjzLegacyTransport::HandleRemoveClient(const QueuedMessage& message) {
  RemoveClient(message.ClientID);
}

void TjzLegacyTransport::RemoveClient(TjzClientID client_id) {
  auto link = links_.find(client_id);
  if (link == links_.end()) return;
  const bool admitted = link->second != LinkState::AwaitingLogIn;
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

// ---------------------------------------------------------------------------------------------
// Connection set-up and the server list

namespace {

// Queues one step of the log-in and waits for it; a request that could not be queued is freed.
TjzReplyResult RunStep(TjzThreadedTransport& transport, TjzRequest* request, std::int32_t timeout,
                       HWND window) {
  try {
    return transport.QueueAndWait(request, timeout, window);
  } catch (...) {
    request->Free();
    throw;
  }
}

// Frees a step's request unless its caller gave it up (the worker frees it then).
void EndStep(TjzRequest* request, const TjzReplyResult& result) {
  if (!result.Aborted()) request->Free();
}

}  // namespace

std::int32_t TjzLegacyTransport::EstablishConnection(const TjzName& user_name, TjzWord32 password_hash,
                                                     std::int32_t timeout, TjzClientID& client_id) {
  CheckSendMode();
  CheckServerNameGiven();
  CheckActive();
  const HWND wake = WakeWindow();

  // 1. Connect: the worker opens the link itself.
  TjzClientID link_id = 0;
  {
    std::uint8_t record[kConnectRecordSize];
    std::memcpy(record, address_part_.Raw(), kConnectRecordSize);
    auto* request =
        new TjzRequest(client_id, kConnectMsgID, record, kConnectRecordSize, timeout, kReplyModeRequest);
    TjzReplyResult result;
    try {
      result = RunStep(*this, request, timeout, wake);
    } catch (const EjzException& e) {
      return e.ErrorCode();
    }
    std::int32_t code = result.ErrorCode();
    if (!result.Aborted() && code == 0) {
      if (result.ReplyDataLen() == 4 && result.ReplyData() != nullptr) {
        link_id = GetU32(Bytes(result.ReplyData()));
      } else {
        code = kErrorTransport;
      }
    }
    EndStep(request, result);
    if (code != 0) return code;
  }

  // From here on every failure hangs the link up.
  try {
    // 2. Log in.
    TjzLogInReply reply;
    {
      TjzLogInRecord login;
      login.UserName = user_name;
      login.Timeout = timeout;
      std::uint8_t record[kLogInRecordSize];
      WriteLogInRecord(login, record);
      auto* request =
          new TjzRequest(link_id, kAddClientMsgID, record, kLogInRecordSize, timeout, kReplyModeRequest);
      const TjzReplyResult result = RunStep(*this, request, timeout, wake);
      std::int32_t code = result.ErrorCode();
      if (!result.Aborted() && code == 0) {
        if (result.ReplyDataLen() >= kLogInReplySize && result.ReplyData() != nullptr) {
          reply = ReadLogInReply(result.ReplyData());
          if (reply.ClientID == 0) code = kErrorTransport;
        } else {
          code = kErrorTransport;
        }
        if (code != 0) LogStringFmt("Log-in reply of %d bytes refused", {result.ReplyDataLen()});
      }
      EndStep(request, result);
      if (code != 0) {
        HangUpClient(link_id);
        return code;
      }
    }

    // 3. The link takes the server's id and code (on the worker, which owns the link).
    {
      const std::uint32_t code_value = reply.Secure == 1 ? reply.Code ^ password_hash : reply.Code;
      std::uint8_t data[kApplyLogInDataSize];
      PutU32(data, link_id);
      PutU32(data + 4, reply.ClientID);
      PutU32(data + 8, code_value);
      PutI32(data + 12, reply.IdleInterval);
      PutI32(data + 16, reply.KeepAliveInterval);
      PutI32(data + 20, reply.KeepAliveRetries);
      auto* request =
          new TjzRequest(link_id, kApplyLogInStepID, data, kApplyLogInDataSize, timeout, kReplyModeRequest);
      const TjzReplyResult result = RunStep(*this, request, timeout, wake);
      const std::int32_t code = result.ErrorCode();
      EndStep(request, result);
      if (code != 0) {
        // A step that gave up after it was carried out is hung up by the worker, under the new id.
        HangUpClient(link_id);
        return code;
      }
      link_id = reply.ClientID;
    }

    // 4. Verify: the server reads it only with the right code.
    {
      auto* request = new TjzRequest(link_id, kVerifyClientMsgID, nullptr, 0, timeout, kReplyModeRequest);
      const TjzReplyResult result = RunStep(*this, request, timeout, wake);
      const std::int32_t code = result.ErrorCode();
      EndStep(request, result);
      if (code != 0) {
        HangUpClient(link_id);
        return code == kErrorWaitTimedOut ? code : kErrorUnknownUser;
      }
    }
  } catch (const EjzException& e) {
    HangUpClient(link_id);
    return e.ErrorCode();
  } catch (...) {
    HangUpClient(link_id);
    throw;
  }
  client_id = link_id;
  return 0;
}

void TjzLegacyTransport::GetServerNames(TStrings* list, std::int32_t timeout) {
  if (list == nullptr) return;
  const TjzComponentState state = State();
  const bool was_started = state == StateStarted;
  const bool required = ServerNameRequired();
  auto restore = [&] {
    if (was_started) return;
    SetState(state);
    SetServerNameRequired(required);
  };
  try {
    if (!was_started) {
      SetServerNameRequired(false);
      SetState(StateStarted);
    }
    if (protocol_ != nullptr && State() == StateStarted) {
      protocol_->GetServerNames(list, timeout);
    } else {
      list->Clear();
    }
  } catch (...) {
    try {
      restore();
    } catch (...) {
      // The query's own error is the one to report.
    }
    throw;
  }
  restore();
}
