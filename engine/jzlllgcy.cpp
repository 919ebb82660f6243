// The legacy transport: its message header and log-in records, the worker thread, construction
// and settings, the entry actions, and connection set-up with the server list. The worker's pass
// lives in jzlllgcy_send.cpp, the listening side in jzlllgcy_listen.cpp.

#include "engine/jzlllgcy.h"

#include <cstring>
#include <exception>

#include "classlib/classes.h"
#include "classlib/strings.h"
#include "classlib/sysutils.h"
#include "engine/jzllexcp.h"
#include "engine/jzlllgcy_internal.h"
#include "engine/jzlllog.h"
#include "engine/jzllwsck.h"
#include "platform/bytes.h"
#include "platform/oscalls.h"
#include "platform/scopeguard.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/tick.h"

using namespace jzlllgcy_internal;

// ---------------------------------------------------------------------------------------------
// Message header and parts

void WriteMessageHeader(const TjzMessageHeader& header, void* out) {
  auto* p = static_cast<std::uint8_t*>(out);
  jzbytes::PutI32(p + 0, header.MsgID);
  jzbytes::PutI32(p + 4, header.PartSize);
  jzbytes::PutI32(p + 8, header.TotalDataLen);
  jzbytes::PutU32(p + 12, header.ClientID);
  jzbytes::PutU32(p + 16, header.RequestID);
  jzbytes::PutI32(p + 20, header.ErrorCode);
  jzbytes::PutI32(p + 24, header.Timeout);
  p[28] = header.FirstPart;
  p[29] = header.LastPart;
  p[30] = 0;
  p[31] = header.MsgType;
}

TjzMessageHeader ReadMessageHeader(const void* in) {
  const std::uint8_t* p = AsBytes(in);
  TjzMessageHeader header;
  header.MsgID = jzbytes::GetI32(p + 0);
  header.PartSize = jzbytes::GetI32(p + 4);
  header.TotalDataLen = jzbytes::GetI32(p + 8);
  header.ClientID = jzbytes::GetU32(p + 12);
  header.RequestID = jzbytes::GetU32(p + 16);
  header.ErrorCode = jzbytes::GetI32(p + 20);
  header.Timeout = jzbytes::GetI32(p + 24);
  header.FirstPart = p[28];
  header.LastPart = p[29];
  header.MsgType = p[31];
  return header;
}

std::int32_t WriteMessagePartHeader(const TjzMessageHeader& header, std::int32_t total, std::int32_t offset,
                                    int max_message_size, void* out) {
  const std::int32_t room = max_message_size - kMessageHeaderSize;
  const std::int32_t left = total - offset;
  const std::int32_t part = left < room ? left : room;
  TjzMessageHeader h = header;
  h.TotalDataLen = total;
  h.PartSize = part + kMessageHeaderSize;
  h.FirstPart = offset == 0 ? 1 : 0;
  h.LastPart = part == left ? 1 : 0;
  WriteMessageHeader(h, out);
  return part;
}

int BuildMessagePart(const TjzMessageHeader& header, const void* data, std::int32_t total,
                     std::int32_t offset, int max_message_size, void* out) {
  auto* p = static_cast<std::uint8_t*>(out);
  const std::int32_t part = WriteMessagePartHeader(header, total, offset, max_message_size, p);
  if (part > 0) std::memcpy(p + kMessageHeaderSize, AsBytes(data) + offset, static_cast<std::size_t>(part));
  return part + kMessageHeaderSize;
}

// ---------------------------------------------------------------------------------------------
// The log-in records

void WriteLogInRecord(const TjzLogInRecord& record, void* out) {
  auto* p = static_cast<std::uint8_t*>(out);
  std::memcpy(p, record.UserName.Raw(), 32);
  std::memcpy(p + 32, record.UserName.Raw(), 32);
  jzbytes::PutI32(p + 64, record.Timeout);
  jzbytes::PutI32(p + 68, record.ClientVersion);
}

TjzLogInRecord ReadLogInRecord(const void* in) {
  const std::uint8_t* p = AsBytes(in);
  TjzLogInRecord record;
  record.UserName.SetRaw(p + 32);
  record.Timeout = jzbytes::GetI32(p + 64);
  record.ClientVersion = jzbytes::GetI32(p + 68);
  return record;
}

void WriteLogInReply(const TjzLogInReply& reply, void* out) {
  auto* p = static_cast<std::uint8_t*>(out);
  jzbytes::PutU32(p + 0, reply.ClientID);
  jzbytes::PutI32(p + 4, reply.ServerVersion);
  jzbytes::PutU32(p + 8, reply.Code);
  jzbytes::PutI32(p + 12, reply.IdleInterval);
  jzbytes::PutI32(p + 16, reply.KeepAliveInterval);
  jzbytes::PutI32(p + 20, reply.KeepAliveRetries);
  p[24] = reply.Secure;
}

TjzLogInReply ReadLogInReply(const void* in) {
  const std::uint8_t* p = AsBytes(in);
  TjzLogInReply reply;
  reply.ClientID = jzbytes::GetU32(p + 0);
  reply.ServerVersion = jzbytes::GetI32(p + 4);
  reply.Code = jzbytes::GetU32(p + 8);
  reply.IdleInterval = jzbytes::GetI32(p + 12);
  reply.KeepAliveInterval = jzbytes::GetI32(p + 16);
  reply.KeepAliveRetries = jzbytes::GetI32(p + 20);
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
      if (protocol->Listening()) {
        transport.Work();
      } else {
        // The callers a pass ends are woken as the worker next sleeps (or when the pass is over),
        // so that the one woken does not wait for the rest of the pass on the worker's processor.
        // (Not on a server, whose passes can be long and whose wake-ups are not for callers.)
        const DeferredWakeScope wake_at_sleep;
        transport.Work();
      }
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
    // What the last pass queued still leaves first.
    protocol->FlushSends();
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

namespace {

// The seed of a transport's connection codes, from the system's randomness; should that fail,
// from the clocks, so that two transports still differ.
std::uint32_t ConnectionCodeSeed() {
  std::uint32_t seed = 0;
  if (Os().random_bytes(&seed, sizeof seed)) return seed;
  std::int64_t seconds = 0;
  std::int32_t nanoseconds = 0;
  Os().wall_clock(&seconds, &nanoseconds);
  return static_cast<std::uint32_t>(Os().monotonic_ms()) ^ static_cast<std::uint32_t>(nanoseconds) ^
         static_cast<std::uint32_t>(seconds);
}

}  // namespace

TjzLegacyTransport::TjzLegacyTransport(TComponent* owner)
    : TjzThreadedTransport(owner), random_(ConnectionCodeSeed()) {
  TjzLoggableComponent::SetEventLogEnabled(false);
  window_ = AllocateHWnd([this](HWND, UINT message, WPARAM wparam, LPARAM lparam) {
    return WindowProcedure(message, wparam, lparam);
  });
  if (window_ == nullptr) RaiseJzException<EjzCommsException>(GeneralStringTable, kErrorNoNotifyWindow);
  linger_stop_ = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  if (linger_stop_ == nullptr) {
    DeallocateHWnd(window_);
    window_ = nullptr;
    RaiseJzException<EjzCommsException>(GeneralStringTable, kErrorNoNotifyWindow);
  }
}

TjzLegacyTransport::~TjzLegacyTransport() {
  if (linger_stop_ != nullptr) CloseHandle(linger_stop_);
}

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
  LogQuietly([&] { TjzThreadedTransport::LogString(text); });
}

void TjzLegacyTransport::LogStringFmt(std::string_view format, const TVarRecs& args) {
  LogQuietly([&] { TjzThreadedTransport::LogStringFmt(format, args); });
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
  if (protocol_ == nullptr) return;
  if (GetCurrentThreadId() != WorkerThreadID()) {
    // Behind the link's messages that the worker has still to send.
    const std::lock_guard<std::mutex> hold(handover_lock_);
    auto it = handed_over_counts_.find(client_id);
    if (it != handed_over_counts_.end()) {
      ++it->second;
      handed_over_.push_back(HandedOver{client_id, {}, true});
      handover_waiting_.store(true, std::memory_order_release);
      if (const HWND window = protocol_->NotifyWindow(); window != nullptr)
        PostMessage(window, WM_NULL, 0, 0);
      return;
    }
  }
  // The protocol hands the hang-up to the worker, which alone closes and frees links.
  protocol_->HangUpByClientID(client_id);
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
    received_->SetBudget(partial_budget_);
    if (listening) {
      protocol_->OnConnectionLost = [this](TjzBaseCommsProtocol* p, TjzClientID id) { ClientGone(p, id); };
      protocol_->OnHangUp = [this](TjzBaseCommsProtocol* p, TjzClientID id) { ClientGone(p, id); };
      protocol_->OnReceiveDatagram = [this](TjzBaseCommsProtocol* p, std::string_view sender, const void* d,
                                            int n) { DatagramReceived(p, sender, d, n); };
      // The log-in deadline runs from the accept.
      protocol_->OnNewConnection = [this](TjzBaseCommsProtocol*, TjzClientID id) {
        unverified_[id] = GetTickCount();
      };
      // A link whose requests arrive at the process's one endpoint: whoever reads a request of a
      // link with a thread staying on it hands it to that thread.
      protocol_->SetListenerTake(
          [this](TjzClientID link, const TjzCallerMessage& message) { return OfferToStay(link, message); });
    } else {
      protocol_->OnConnectionLost = [this](TjzBaseCommsProtocol* p, TjzClientID id) {
        ConnectionLost(p, id);
      };
      // Our own hang-ups end the requests still pending on the link too (without the window message).
      protocol_->OnHangUp = [this](TjzBaseCommsProtocol* p, TjzClientID id) { HungUp(p, id); };
      // A link whose replies arrive at the process's one endpoint: whoever reads a reply there
      // delivers it, as a caller's read of its own socket does.
      protocol_->SetCallerTakers(
          [this](TjzClientID link, const std::uint8_t* header, int length) {
            return CallerMayTake(link, header, length);
          },
          [this](TjzClientID link, const TjzCallerMessage& message) { DeliverFromCaller(link, message); });
      protocol_->SetRequestRefused([this](TjzClientID link, std::uint32_t request_id, DWORD error) {
        RequestRefused(link, request_id, error);
      });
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
    protocol_->SetSendQueueLimit(send_queue_limit_);
    // The pool serves this run's requests; a later change of the property waits for the next start.
    run_pool_ = listening ? ThreadPool() : nullptr;
    max_message_size_ = protocol_->MaxMessageSize();
    links_.clear();
    unverified_.clear();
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
  ResetEvent(linger_stop_);
  startup_ok_.store(false, std::memory_order_release);
  thread_ = TThread::Create<TjzLegacyTransportThread>(this);
}

void TjzLegacyTransport::StopThread() {
  if (thread_ == nullptr) return;
  // A connect step still looking for its server sees this at its next look and gives up; the
  // worker's pump and read loops stop between messages, whatever the links send.
  if (protocol_ != nullptr) {
    protocol_->AbortWaits();
    protocol_->RequestStop();
  }
  // Threads of the pool staying on their links for a next request leave them.
  SetEvent(linger_stop_);
  thread_->Terminate();
  // Wakes a worker that is inside a message-aware wait, so it looks at the stop now rather than
  // when its wait runs out.
  if (const HWND wake = WakeWindow(); wake != nullptr) PostMessage(wake, WM_NULL, 0, 0);
  thread_->WaitForEx(kStopWaitMs);
  // Free joins: the worker's waits look at the stop request at every pass (a same-machine
  // connect request once sent waits for its answer, at most the step's time-out), so the
  // protocol is never freed under a live worker.
  thread_->Free();
  thread_ = nullptr;
  // The requests the pool still serves (the links' ends among them, which the worker's last pass
  // handed on) finish before anything they use goes; the requests set aside are dropped.
  DropAllHeld();
  WaitForStrands();
}

void TjzLegacyTransport::EndAllRequests() {
  // No worker runs: nobody waits out a time-out for requests that will never be sent or answered.
  for (TjzRequest* request : TakeAllRequests()) FailRequest(request, kErrorConnectionLost, true);
}

void TjzLegacyTransport::FreeProtocol() {
  // No caller is inside a send or a read of its own once these are held; none starts one without
  // a worker.
  const std::lock_guard<std::mutex> hold(caller_send_lock_);
  const std::unique_lock<ReadMostlyLock> readers(caller_read_lock_);
  max_message_size_ = 0;
  {
    // What no worker sent any more goes with its links.
    const std::lock_guard<std::mutex> hold(handover_lock_);
    handed_over_.clear();
    handed_over_counts_.clear();
    handover_waiting_.store(false, std::memory_order_release);
  }
  if (received_ != nullptr) FreeAndNil(received_);
  links_.clear();
  unverified_.clear();
  last_quick_.clear();
  {
    const std::lock_guard<std::mutex> hold(strands_lock_);
    logged_in_.clear();
  }
  run_pool_ = nullptr;
  if (protocol_ != nullptr) {
    protocol_->SetEventLog(nullptr);
    FreeAndNil(protocol_);
  }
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
        link_id = jzbytes::GetU32(AsBytes(result.ReplyData()));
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
      jzbytes::PutU32(data, link_id);
      jzbytes::PutU32(data + 4, reply.ClientID);
      jzbytes::PutU32(data + 8, code_value);
      jzbytes::PutI32(data + 12, reply.IdleInterval);
      jzbytes::PutI32(data + 16, reply.KeepAliveInterval);
      jzbytes::PutI32(data + 20, reply.KeepAliveRetries);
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
  const ScopeGuard restore([&] {
    if (was_started) return;
    SetState(state);
    SetServerNameRequired(required);
  });
  if (!was_started) {
    SetServerNameRequired(false);
    SetState(StateStarted);
  }
  if (protocol_ != nullptr && State() == StateStarted) {
    protocol_->GetServerNames(list, timeout);
  } else {
    list->Clear();
  }
}
