#include "engine/jzllprot.h"

#include <cstring>
#include <mutex>
#include <unordered_set>

#include "classlib/strings.h"
#include "engine/jzllexcp.h"
#include "engine/jzllwsck.h"
#include "engine/jzlllog.h"
#include "platform/crossproc.h"
#include "platform/errors.h"
#include "platform/messages.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/tick.h"

namespace {

std::int32_t ReadInt32(const void* data, int offset) {
  std::uint32_t v = 0;
  const auto* p = static_cast<const std::uint8_t*>(data) + offset;
  v = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
      (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  return static_cast<std::int32_t>(v);
}

// Client ids issued and still held by a live connection, process-wide.
struct IssuedIds {
  std::mutex mutex;
  std::uint32_t next = 0;                  // guarded by mutex
  std::unordered_set<std::uint32_t> live;  // guarded by mutex
};

IssuedIds& Issued() {
  static IssuedIds ids;
  return ids;
}

void ReleaseClientID(TjzClientID id) {
  if (id == 0) return;
  IssuedIds& ids = Issued();
  std::lock_guard<std::mutex> lock(ids.mutex);
  ids.live.erase(id);
}

// The index items of the client index and the socket index are keyed by a 32-bit value.
std::intptr_t IndexKey(std::uint32_t value) {
  return static_cast<std::intptr_t>(value);
}

constexpr UINT_PTR kKeepAliveTimerID = 1;
// How long a hang-up handed to the owner thread is waited for before it is left queued there.
constexpr UINT kHangUpHandOverMs = 5000;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Wire helpers

void ScrambleBytes(const std::uint8_t* table, void* message, int length) {
  if (length <= 8) return;
  if (ReadInt32(message, 0) == kLogInMessageID) return;
  auto* bytes = static_cast<std::uint8_t*>(message);
  for (int i = 8; i < length; ++i) bytes[i] ^= table[(i - 8) % kCodeTableSize];
}

void SplitServerName(std::string_view text, ShortStr<31>& name, ShortStr<31>& address) {
  std::size_t at = text.find('@');
  if (at == std::string_view::npos) {
    name = text;
    address = text;
    return;
  }
  name = text.substr(0, at);
  address = text.substr(at + 1);
}

ShortStr<63> CombineServerName(std::string_view name, std::string_view address) {
  ShortStr<63> result(name);
  if (name != address) {
    result.Append('@');
    result.Append(address);
  }
  return result;
}

TjzClientID IssueClientID() {
  IssuedIds& ids = Issued();
  std::lock_guard<std::mutex> lock(ids.mutex);
  // The live set can never hold all 2^31 - 1 ids, so this ends.
  for (;;) {
    ids.next = (ids.next + 1) & 0x7FFFFFFFu;
    const std::uint32_t id = ids.next;
    if (id == 0) continue;
    if (ids.live.insert(id).second) return id;
  }
}

// ---------------------------------------------------------------------------------------------
// TjzConnection

TjzConnection::TjzConnection(TjzBaseCommsProtocol* protocol) : protocol_(protocol) {}

TjzConnection::~TjzConnection() {
  ReleaseClientID(issued_id_);
}

TjzClientID TjzConnection::AssignIssuedClientID() {
  ReleaseClientID(issued_id_);
  issued_id_ = IssueClientID();
  client_id_ = issued_id_;
  return client_id_;
}

void TjzConnection::SetCode(std::int32_t code) {
  if (code != 0) {
    connection_code_ = code;
  } else {
    connection_code_ = static_cast<std::int32_t>(GetTickCount());
    if (connection_code_ == 0) connection_code_ = kCodeTableFallbackCode;
  }
  GenerateCodeTable(connection_code_, code_table_);
}

void TjzConnection::MessageReceived(bool was_token) {
  unanswered_keep_alives_ = 0;
  StartIdleTimer();
  keep_alive_reply_due_ = was_token;
}

bool TjzConnection::RetriesLeft() const {
  return unanswered_keep_alives_ < protocol_->KeepAliveRetries();
}

bool TjzConnection::IdleTimeLeft() const {
  return !TimerExpired(idle_timer_);
}

bool TjzConnection::TakeReplyDue() {
  bool due = keep_alive_reply_due_;
  keep_alive_reply_due_ = false;
  return due;
}

void TjzConnection::StartIdleTimer() {
  StartTimer(idle_timer_, protocol_->IdleInterval());
}

// ---------------------------------------------------------------------------------------------
// TjzBaseCommsProtocol

namespace {
TjzBaseCommsProtocol* CreateBaseProtocol(std::string_view, bool) {
  return nullptr;  // the base is abstract: there is nothing to create
}
bool BaseSupported() {
  return true;
}
}  // namespace

const TjzProtocolClass& TjzBaseCommsProtocol::ProtocolClass() {
  static const TjzProtocolClass kClass{"", &BaseSupported, &CreateBaseProtocol};
  return kClass;
}

TjzBaseCommsProtocol::TjzBaseCommsProtocol(std::string_view server_address, bool listening)
    : listening_(listening), net_name_("Local") {
  ShortStr<31> address;
  SplitServerName(server_address, server_name_, address);
  started_event_ = new TjzEvent();
  connections_ = new TjzList();
  client_index_ = new TjzList();
  if (listening_) socket_index_ = new TjzList();
}

TjzBaseCommsProtocol::~TjzBaseCommsProtocol() {
  started_.store(false, std::memory_order_release);
  // The indexes hold plain items; the connections go with their list.
  delete socket_index_;
  delete client_index_;
  delete connections_;
  delete started_event_;
}

void TjzBaseCommsProtocol::BeforeDestruction() {
  // A window left behind would call into a freed object; only its own thread may destroy it.
  if (NotifyWindow() != nullptr && OwnerThread() == GetCurrentThreadId()) {
    try {
      Shutdown();
    } catch (...) {
      // Destruction goes on; nothing is left to report to.
    }
  }
  TjzObject::BeforeDestruction();
}

void TjzBaseCommsProtocol::Startup() {
  if (Started()) return;
  InitializeProtocol();
  started_.store(true, std::memory_order_release);
  started_event_->Signal();
}

void TjzBaseCommsProtocol::Shutdown() {
  if (!Started()) return;
  FinalizeProtocol();
  started_.store(false, std::memory_order_release);
}

void TjzBaseCommsProtocol::FinalizeProtocol() {
  HWND window = notify_window_.exchange(nullptr, std::memory_order_acq_rel);
  if (window != nullptr) {
    KillTimer(window, kKeepAliveTimerID);
    DestroyWindow(window);
  }
  owner_thread_.store(0, std::memory_order_release);
}

bool TjzBaseCommsProtocol::MakeNotifyWindow() {
  HWND window = AllocateHWnd([this](HWND, UINT message, WPARAM wparam, LPARAM lparam) -> LRESULT {
    return WindowProcedure(message, wparam, lparam);
  });
  if (window == nullptr) return false;
  if (SetTimer(window, kKeepAliveTimerID, static_cast<UINT>(KeepAliveInterval())) == 0) {
    DestroyWindow(window);
    return false;
  }
  owner_thread_.store(GetCurrentThreadId(), std::memory_order_release);
  notify_window_.store(window, std::memory_order_release);
  return true;
}

void TjzBaseCommsProtocol::RestartKeepAliveTimer() {
  HWND window = NotifyWindow();
  if (window == nullptr) return;
  KillTimer(window, kKeepAliveTimerID);
  SetTimer(window, kKeepAliveTimerID, static_cast<UINT>(KeepAliveInterval()));
}

LRESULT TjzBaseCommsProtocol::WindowProcedure(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_TIMER:
      CheckKeepAlives();
      return 0;
    case kHangUpRequestMessage:
      HangUpByClientID(static_cast<TjzClientID>(wparam));
      return 0;
    default:
      return DefWindowProc(NotifyWindow(), message, wparam, lparam);
  }
}

void TjzBaseCommsProtocol::PumpMessages() {
  HWND window = NotifyWindow();
  MSG msg;
  if (window != nullptr && PeekMessage(&msg, window, 0, 0, PM_NOREMOVE)) {
    while (PeekMessage(&msg, window, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
    return;
  }
  MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, 255);
}

int TjzBaseCommsProtocol::ConnectionCount() const {
  TjzPadlockGuard guard(padlock_);
  return connections_ != nullptr ? connections_->Count() : 0;
}

bool TjzBaseCommsProtocol::AddConnection(TjzConnection* connection) {
  TjzPadlockGuard guard(padlock_);
  std::intptr_t key = IndexKey(connection->ClientID());
  if (client_index_->Exists(&key)) return false;
  connection->SetCode(0);
  // Started here, so that the first token leaves only after a whole idle interval.
  connection->StartIdleTimer();
  if (!connections_->Insert(connection)) return false;
  // In every list or in none: a list that cannot grow takes the connection out of the others, and
  // the caller keeps it.
  try {
    auto* item = new TjzIntListItem(key, false);
    item->SetExtraData(connection);
    if (!client_index_->InsertOrFree(item)) {
      connections_->Remove(connection->Key());
      return false;
    }
  } catch (...) {
    connections_->Remove(connection->Key());
    throw;
  }
  if (socket_index_ != nullptr) {
    try {
      connection->AddToSocketList(socket_index_);
    } catch (...) {
      const int index = client_index_->IndexOf(&key);
      if (index >= 0) client_index_->DeleteAt(index);
      connections_->Remove(connection->Key());
      throw;
    }
  }
  return true;
}

void TjzBaseCommsProtocol::RemoveConnectionLocked(TjzConnection* connection) {
  std::intptr_t key = IndexKey(connection->ClientID());
  int index = client_index_->IndexOf(&key);
  if (index < 0 || static_cast<TjzIntListItem*>(client_index_->Items(index))->ExtraData() != connection) {
    // Its ClientID was changed behind the index's back: find its entry by the connection.
    index = -1;
    for (int i = 0; i < client_index_->Count(); ++i) {
      if (static_cast<TjzIntListItem*>(client_index_->Items(i))->ExtraData() == connection) index = i;
    }
  }
  if (index >= 0) client_index_->DeleteAt(index);
  connections_->Remove(connection->Key());
  if (socket_index_ != nullptr) connection->RemoveFromSocketList(socket_index_);
  connection->removed_ = true;
  if (connection->pins_ == 0) connection->Free();
}

void TjzBaseCommsProtocol::RemoveConnection(TjzClientID client_id) {
  TjzPadlockGuard guard(padlock_);
  TjzConnection* connection = FindConnection(client_id);
  if (connection == nullptr) {
    int index = IndexOfClientID(client_id);
    if (index < 0) return;
    connection = ConnectionAt(index);
  }
  if (connection != nullptr) RemoveConnectionLocked(connection);
}

TjzConnection* TjzBaseCommsProtocol::FindConnection(TjzClientID client_id) const {
  TjzPadlockGuard guard(padlock_);
  std::intptr_t key = IndexKey(client_id);
  int index = client_index_->IndexOf(&key);
  if (index < 0) return nullptr;
  return static_cast<TjzConnection*>(static_cast<TjzIntListItem*>(client_index_->Items(index))->ExtraData());
}

TjzConnection* TjzBaseCommsProtocol::ConnectionAt(int index) const {
  TjzPadlockGuard guard(padlock_);
  return static_cast<TjzConnection*>(connections_->Items(index));
}

TjzClientID TjzBaseCommsProtocol::ClientIDAt(int index) const {
  TjzConnection* connection = ConnectionAt(index);
  return connection != nullptr ? connection->ClientID() : 0;
}

int TjzBaseCommsProtocol::IndexOfClientID(TjzClientID client_id) const {
  TjzPadlockGuard guard(padlock_);
  for (int i = 0; i < connections_->Count(); ++i) {
    if (static_cast<TjzConnection*>(connections_->Items(i))->ClientID() == client_id) return i;
  }
  return -1;
}

std::int32_t TjzBaseCommsProtocol::GetConnectionCode(TjzClientID client_id) const {
  TjzPadlockGuard guard(padlock_);
  TjzConnection* connection = FindConnection(client_id);
  return connection != nullptr ? connection->ConnectionCode() : 0;
}

void TjzBaseCommsProtocol::SetConnectionCode(TjzClientID client_id, std::int32_t code) {
  TjzPadlockGuard guard(padlock_);
  TjzConnection* connection = FindConnection(client_id);
  if (connection != nullptr) connection->SetCode(code);
}

bool TjzBaseCommsProtocol::ChangeClientID(TjzClientID old_id, TjzClientID new_id) {
  TjzPadlockGuard guard(padlock_);
  std::intptr_t old_key = IndexKey(old_id);
  int index = client_index_->IndexOf(&old_key);
  if (index < 0) return false;
  if (old_id == new_id) return true;
  std::intptr_t new_key = IndexKey(new_id);
  if (client_index_->Exists(&new_key)) return false;
  auto* connection =
      static_cast<TjzConnection*>(static_cast<TjzIntListItem*>(client_index_->Items(index))->ExtraData());
  auto* item = new TjzIntListItem(new_key, false);
  item->SetExtraData(connection);
  // The entry taken out leaves room: this insertion never grows the array, so it cannot raise.
  client_index_->DeleteAt(index);
  if (!client_index_->InsertOrFree(item)) {
    // Cannot happen (new_key was looked for above); the connection keeps its old key all the same.
    auto* back = new TjzIntListItem(old_key, false);
    back->SetExtraData(connection);
    client_index_->InsertOrFree(back);
    return false;
  }
  connection->SetClientID(new_id);
  return true;
}

void TjzBaseCommsProtocol::ScrambleMessage(TjzConnection* connection, void* message, int length) {
  if (length <= 8) return;
  std::uint8_t table[kCodeTableSize];
  {
    TjzPadlockGuard guard(padlock_);
    std::memcpy(table, connection->CodeTable(), sizeof table);
  }
  ScrambleBytes(table, message, length);
}

void TjzBaseCommsProtocol::HangUpByClientID(TjzClientID client_id) {
  HWND window = NotifyWindow();
  DWORD owner = OwnerThread();
  if (window != nullptr && owner != 0 && owner != GetCurrentThreadId()) {
    // Only the owner thread closes and frees links: hand the hang-up over and wait for it a while;
    // a thread too busy to answer in time still finds it queued.
    DWORD_PTR result = 0;
    if (SendMessageTimeout(window, kHangUpRequestMessage, client_id, 0, SMTO_NORMAL, kHangUpHandOverMs,
                           &result) != 0) {
      return;
    }
    if (PostMessage(window, kHangUpRequestMessage, client_id, 0)) return;
    // The window is gone: its thread no longer uses the links, so the hang-up may run here.
  }
  TjzConnection* connection = FindConnection(client_id);
  if (connection == nullptr) return;
  connection->SetHangingUp(true);
  HangUp(connection);
}

void TjzBaseCommsProtocol::SetKeepAliveInterval(std::int32_t ms) {
  keep_alive_interval_.store(ClampInteger(ms, kMinKeepAliveInterval, kMaxKeepAliveInterval),
                             std::memory_order_relaxed);
}

void TjzBaseCommsProtocol::SetKeepAliveRetries(std::int32_t count) {
  keep_alive_retries_.store(ClampInteger(count, kMinKeepAliveRetries, kMaxKeepAliveRetries),
                            std::memory_order_relaxed);
}

void TjzBaseCommsProtocol::SetIdleInterval(std::int32_t ms) {
  idle_interval_.store(ClampInteger(ms, kMinIdleInterval, kMaxIdleInterval), std::memory_order_relaxed);
}

std::string TjzBaseCommsProtocol::GetServerName() const {
  return server_name_.Str();
}

std::string TjzBaseCommsProtocol::GetNetName() const {
  TjzPadlockGuard guard(padlock_);
  return net_name_.Str();
}

void TjzBaseCommsProtocol::SetNetName(std::string_view text) {
  TjzPadlockGuard guard(padlock_);
  net_name_ = text;
}

void TjzBaseCommsProtocol::LogString(std::string_view text) const {
  TjzBaseLog* log = EventLog();
  if (!EventLogEnabled() || log == nullptr) return;
  log->WriteString(Format("%s: %s", {GetProtocolName(), std::string(text)}));
}

void TjzBaseCommsProtocol::LogStringFmt(std::string_view format, const TVarRecs& args) const {
  if (!EventLogEnabled() || EventLog() == nullptr) return;
  LogString(Format(format, args));
}

void TjzBaseCommsProtocol::HandleConnectionGone(TjzConnection* connection) {
  TjzPadlockGuard guard(connection->Padlock());
  if (connection->gone_notified_) return;
  const TjzProtocolClientEvent& callback = connection->HangingUp() ? OnHangUp : OnConnectionLost;
  if (callback) callback(this, connection->ClientID());
  connection->gone_notified_ = true;
}

void TjzBaseCommsProtocol::HandleClientAdded(TjzClientID client_id) {
  if (OnNewConnection) OnNewConnection(this, client_id);
}

void TjzBaseCommsProtocol::ReceiveDatagram(std::string_view sender, const void* datagram, int length) {
  if (OnReceiveDatagram) OnReceiveDatagram(this, sender, datagram, length);
}

bool TjzBaseCommsProtocol::ReceiveMessage(TjzConnection* connection, void* message, int length) {
  if (length >= kKeepAliveTokenSize && ReadInt32(message, 0) == kKeepAliveToken) {
    KeepAliveReceived(connection);
    return true;
  }
  connection->MessageReceived(false);
  if (length > MaxMessageSize()) {
    LogStringFmt("Message size %d too large.", {length});
    return false;
  }
  if (length < kMessageHeaderSize || ReadInt32(message, 4) > length) {
    FailConnection(connection, Format("bad message length %d", {length}));
    return true;
  }
  if (!OnReceiveMsg) return true;
  ScrambleMessage(connection, message, length);
  return OnReceiveMsg(this, connection->ClientID(), message, length);
}

void TjzBaseCommsProtocol::KeepAliveReceived(TjzConnection* connection) {
  if (connection != nullptr) connection->MessageReceived(true);
}

void TjzBaseCommsProtocol::CheckKeepAlives() {
  TjzPadlockGuard guard(padlock_);
  for (int i = connections_->Count() - 1; i >= 0; --i) {
    // A hang-up during the walk may have taken more than the visited connection.
    if (i >= connections_->Count()) {
      i = connections_->Count();
      continue;
    }
    auto* connection = static_cast<TjzConnection*>(connections_->Items(i));
    if (!connection->Locked() && !connection->RetriesLeft()) {
      connection->SetHangingUp(false);
      HangUp(connection);
    } else if (connection->TakeReplyDue() || !connection->IdleTimeLeft()) {
      std::uint8_t token[kKeepAliveTokenSize] = {kKeepAliveToken, 0, 0, 0};
      PinConnection(connection);
      SendMsg(connection->ClientID(), token, kKeepAliveTokenSize, false);
      if (!connection->Removed()) connection->KeepAliveSent();
      UnpinConnection(connection);
    }
  }
}

void TjzBaseCommsProtocol::FailConnection(TjzConnection* connection, std::string_view why) {
  LogStringFmt("Protocol error on link %u: %s; the link is dropped.",
               {static_cast<std::uint32_t>(connection->ClientID()), std::string(why)});
  connection->failed_ = true;
}

void TjzBaseCommsProtocol::DropFailedConnection(TjzConnection* connection) {
  if (!connection->failed_ || connection->Removed()) return;
  connection->SetHangingUp(false);
  HangUp(connection);
}

void TjzBaseCommsProtocol::PinConnection(TjzConnection* connection) {
  TjzPadlockGuard guard(padlock_);
  ++connection->pins_;
}

void TjzBaseCommsProtocol::UnpinConnection(TjzConnection* connection) {
  TjzPadlockGuard guard(padlock_);
  if (--connection->pins_ == 0 && connection->removed_) connection->Free();
}

// ---------------------------------------------------------------------------------------------
// Socket addresses

bool MakeSocketAddress(std::uint8_t address_kind, std::string_view text, std::uint16_t port,
                       TjzSocketAddress& address) {
  std::memset(&address, 0, sizeof address);
  if (address_kind == kAddressKindIPXSPX) {
    std::uint8_t network[4] = {};
    std::uint8_t node[6] = {};
    if (!TextToIPXAddress(text, network, node)) return false;
    address.ipx.sa_family = AF_IPX;
    std::memcpy(address.ipx.sa_netnum, network, sizeof network);
    std::memcpy(address.ipx.sa_nodenum, node, sizeof node);
    address.ipx.sa_socket = ws2::htons(port);
    address.length = sizeof(sockaddr_ipx);
    return true;
  }
  std::uint32_t ip = 0;
  if (!TextToIPv4(text, ip)) {
    ShortStr<31> official;
    if (!LookUpHost(text, official, ip)) return false;
  }
  address.in.sin_family = AF_INET;
  address.in.sin_port = ws2::htons(port);
  address.in.sin_addr.s_addr = ip;
  address.length = sizeof(sockaddr_in);
  return true;
}

std::string SocketAddressText(const TjzSocketAddress& address) {
  if (address.in.sin_family == AF_IPX) {
    std::uint8_t network[4];
    std::uint8_t node[6];
    std::memcpy(network, address.ipx.sa_netnum, sizeof network);
    std::memcpy(node, address.ipx.sa_nodenum, sizeof node);
    return IPXAddressToText(network, node);
  }
  return IPv4ToText(address.in.sin_addr.s_addr).Str();
}

// ---------------------------------------------------------------------------------------------
// TjzWinsockConnection

TjzWinsockConnection::TjzWinsockConnection(TjzWinsockProtocol* protocol, SOCKET socket,
                                           std::uint8_t address_kind, HWND window)
    : TjzConnection(protocol), socket_(socket), address_kind_(address_kind), notify_window_(window) {
  SetHangingUp(false);
  if (address_kind_ == kAddressKindTCPIP) {
    std::int32_t no_delay = 0;
    WinsockGetSockOpt(socket_, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    if (no_delay != 0) {
      no_delay = 0;
      WinsockSetSockOpt(socket_, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    }
  }
  std::int32_t size = kSocketBufferSize;
  WinsockSetSockOpt(socket_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  WinsockSetSockOpt(socket_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  receive_buffer_ = std::make_unique<std::uint8_t[]>(kSocketMaxMessageSize);
}

TjzWinsockConnection::~TjzWinsockConnection() {
  TjzPadlockGuard guard(Padlock());
  WinsockCloseSocket(socket_);
  send_queue_.clear();
}

void TjzWinsockConnection::SelectEvents() {
  WinsockAsyncSelect(socket_, notify_window_, FD_READ | FD_WRITE | FD_CLOSE);
}

void TjzWinsockConnection::AddToSocketList(TjzList* list) {
  auto* item = new TjzIntListItem(static_cast<std::intptr_t>(socket_), false);
  item->SetExtraData(this);
  list->InsertOrFree(item);
}

void TjzWinsockConnection::RemoveFromSocketList(TjzList* list) {
  std::intptr_t key = static_cast<std::intptr_t>(socket_);
  int index = list->IndexOf(&key);
  if (index >= 0 && static_cast<TjzIntListItem*>(list->Items(index))->ExtraData() == this)
    list->DeleteAt(index);
}

int TjzWinsockConnection::Send(const void* data, int length, bool need_lock) {
  if (need_lock) Lock();
  struct Unlocker {
    TjzWinsockConnection* connection;
    bool locked;
    ~Unlocker() {
      if (locked) connection->Unlock();
    }
  } unlocker{this, need_lock};
  SendQueueNode node{std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(length)), length, 0};
  std::memcpy(node.data.get(), data, static_cast<std::size_t>(length));
  Protocol()->ScrambleMessage(this, node.data.get(), length);
  send_queue_.push_back(std::move(node));
  return DrainQueue();
}

int TjzWinsockConnection::DrainQueue() {
  while (!would_block_ && !send_queue_.empty()) {
    SendQueueNode& node = send_queue_.front();
    int written = SOCKET_ERROR;
    try {
      written = Winsock().send(socket_, reinterpret_cast<const char*>(node.data.get()) + node.sent,
                               node.size - node.sent, 0);
    } catch (...) {
      written = SOCKET_ERROR;
    }
    if (written == SOCKET_ERROR || written < 0) {
      int error = Winsock().WSAGetLastError();
      if (error == WSAEWOULDBLOCK) {
        would_block_ = true;
        return WSAEWOULDBLOCK;
      }
      return error == 0 ? -1 : error;
    }
    node.sent += written;
    if (node.sent >= node.size) send_queue_.pop_front();
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// TjzWinsockProtocol

TjzWinsockProtocol::TjzWinsockProtocol(std::string_view server_address, bool listening,
                                       std::uint8_t address_kind)
    : TjzBaseCommsProtocol(
          (LoadWinsock() ? server_address : throw EjzWinsockException(GeneralStringTable, 385)), listening),
      address_kind_(address_kind) {
  SetMaxMessageSize(kSocketMaxMessageSize);
  auto* names = new TStringList();
  names->SetSorted(true);
  names->SetDuplicates(TDuplicates::dupIgnore);
  server_names_ = names;
  try {
    // A TCP/IP listener whose server address gives a dotted IPv4 address after its at sign
    // ("name@127.0.0.5") listens there, so a server can be put on the address it is given; any
    // other text leaves it on this host's own address.
    ShortStr<31> name;
    ShortStr<31> address;
    SplitServerName(server_address, name, address);
    std::uint32_t listen_address = 0;
    if (listening && address_kind == kAddressKindTCPIP &&
        server_address.find('@') != std::string_view::npos && TextToIPv4(address.View(), listen_address)) {
      address_kind_ = address_kind;
      local_address_ = listen_address;
      SetNetName(IPv4ToText(listen_address).View());
    } else {
      SetAddressKind(address_kind);
    }
  } catch (...) {
    delete server_names_;
    server_names_ = nullptr;
    throw;
  }
}

TjzWinsockProtocol::~TjzWinsockProtocol() {
  delete server_names_;
  WinsockCloseSocket(listen_socket_);
  WinsockCloseSocket(datagram_socket_);
}

void TjzWinsockProtocol::SetAddressKind(std::uint8_t kind) {
  address_kind_ = kind;
  if (kind == kAddressKindIPXSPX) {
    std::uint8_t network[4] = {};
    std::uint8_t node[6] = {};
    if (!GetIPXLocalAddress(network, node)) throw EjzWinsockException(GeneralStringTable, 387);
    std::memcpy(ipx_network_, network, sizeof network);
    std::memcpy(ipx_node_, node, sizeof node);
    SetNetName(IPXAddressToText(network, node));
    return;
  }
  ShortStr<31> name;
  std::uint32_t address = 0;
  if (!GetLocalHostAddress(0, name, address)) throw EjzWinsockException(GeneralStringTable, 387);
  local_address_ = address;
  SetNetName(IPv4ToText(address).View());
}

SOCKET TjzWinsockProtocol::NewSocket(bool stream) const {
  if (address_kind_ == kAddressKindIPXSPX) {
    return stream ? WinsockSocket(AF_IPX, SOCK_STREAM, kSPXProtocol)
                  : WinsockSocket(AF_IPX, SOCK_DGRAM, kIPXProtocol);
  }
  return WinsockSocket(AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM, 0);
}

TjzSocketAddress TjzWinsockProtocol::LocalSocketAddress(std::uint16_t port) const {
  TjzSocketAddress address;
  std::memset(&address, 0, sizeof address);
  if (address_kind_ == kAddressKindIPXSPX) {
    address.ipx.sa_family = AF_IPX;
    std::memcpy(address.ipx.sa_netnum, ipx_network_, sizeof ipx_network_);
    std::memcpy(address.ipx.sa_nodenum, ipx_node_, sizeof ipx_node_);
    address.ipx.sa_socket = ws2::htons(port);
    address.length = sizeof(sockaddr_ipx);
  } else {
    address.in.sin_family = AF_INET;
    address.in.sin_port = ws2::htons(port);
    address.in.sin_addr.s_addr = local_address_;
    address.length = sizeof(sockaddr_in);
  }
  return address;
}

bool TjzWinsockProtocol::CreateNotifyWindow() {
  return MakeNotifyWindow();
}

void TjzWinsockProtocol::InitializeProtocol() {
  if (!CreateNotifyWindow()) {
    LogString("Could not create notification window.");
    throw EjzCommsException(GeneralStringTable, 368);
  }
  if (!Listening()) return;
  try {
    listen_socket_ = NewSocket(true);
    // A server that restarts must get its port back while links it closed are still timing out,
    // as it does on the original platform; this never lets two servers listen on one address.
    std::int32_t reuse = 1;
    Winsock().setsockopt(listen_socket_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse),
                         sizeof reuse);
    TjzSocketAddress local =
        LocalSocketAddress(address_kind_ == kAddressKindIPXSPX ? kSPXStreamSocket : kTCPStreamPort);
    WinsockCheck(Winsock().bind(listen_socket_, reinterpret_cast<const sockaddr*>(&local), local.length),
                 false);
  } catch (...) {
    WinsockCloseSocket(listen_socket_);
    listen_socket_ = INVALID_SOCKET;
    FinalizeProtocol();
    throw;
  }
}

void TjzWinsockProtocol::FinalizeProtocol() {
  WinsockCloseSocket(listen_socket_);
  listen_socket_ = INVALID_SOCKET;
  listen_started_ = false;
  TjzBaseCommsProtocol::FinalizeProtocol();
}

void TjzWinsockProtocol::Listen() {
  if (!Listening()) throw EjzCommsException(GeneralStringTable, 370);
  if (listen_started_) return;
  WinsockAsyncSelect(listen_socket_, NotifyWindow(), FD_ACCEPT);
  WinsockCheck(Winsock().listen(listen_socket_, 5), false);
  listen_started_ = true;
}

LRESULT TjzWinsockProtocol::WindowProcedure(UINT message, WPARAM wparam, LPARAM lparam) {
  // Nothing may leave a window procedure: a step that fails is logged, and the link it was
  // working on is left to the keep-alive rule.
  try {
    if (message == SocketNotifyMessage) {
      HandleSocketEvent(static_cast<SOCKET>(wparam), lparam);
      return 0;
    }
    return TjzBaseCommsProtocol::WindowProcedure(message, wparam, lparam);
  } catch (const std::exception& e) {
    LogStringFmt("Notification error: %s", {std::string(e.what())});
  } catch (...) {
    LogString("Notification error");
  }
  return 0;
}

void TjzWinsockProtocol::HandleSocketEvent(SOCKET socket, LPARAM parameter) {
  if (SelectError(parameter) != 0) {
    SocketClosed(socket);
    waiting_for_write_ = false;
    return;
  }
  switch (SelectEvent(parameter)) {
    case FD_READ:
      ReadSocket(socket);
      break;
    case FD_WRITE:
      WriteReady(socket);
      break;
    case FD_ACCEPT:
      AcceptClient(socket);
      break;
    case FD_CONNECT:
      connecting_ = false;
      break;
    case FD_CLOSE:
      SocketClosed(socket);
      break;
    default:
      break;
  }
}

namespace {
// Holds a protocol's padlock for a scope.
class ProtocolLock {
 public:
  explicit ProtocolLock(const TjzBaseCommsProtocol& protocol) : protocol_(protocol) { protocol_.Lock(); }
  ~ProtocolLock() { protocol_.Unlock(); }
  ProtocolLock(const ProtocolLock&) = delete;
  ProtocolLock& operator=(const ProtocolLock&) = delete;

 private:
  const TjzBaseCommsProtocol& protocol_;
};
}  // namespace

TjzWinsockConnection* TjzWinsockProtocol::FindConnectionBySocket(SOCKET socket) const {
  ProtocolLock lock(*this);
  if (TjzList* index = SocketIndex(); index != nullptr) {
    std::intptr_t key = static_cast<std::intptr_t>(socket);
    int at = index->IndexOf(&key);
    if (at < 0) return nullptr;
    return static_cast<TjzWinsockConnection*>(static_cast<TjzIntListItem*>(index->Items(at))->ExtraData());
  }
  for (int i = 0; i < ConnectionCount(); ++i) {
    auto* connection = static_cast<TjzWinsockConnection*>(ConnectionAt(i));
    if (connection != nullptr && connection->Socket() == socket) return connection;
  }
  return nullptr;
}

void TjzWinsockProtocol::SocketClosed(SOCKET socket) {
  TjzWinsockConnection* connection = FindConnectionBySocket(socket);
  if (connection == nullptr) return;
  connection->SetHangingUp(false);
  HangUp(connection);
}

void TjzWinsockProtocol::HangUp(TjzConnection* connection) {
  TjzClientID client_id = connection->ClientID();
  HandleConnectionGone(connection);
  RemoveConnection(client_id);
}

void TjzWinsockProtocol::ReadSocket(SOCKET socket) {
  std::int32_t type = 0;
  int length = sizeof type;
  // A notification may name a socket closed meanwhile; it has nothing left to read.
  if (Winsock().getsockopt(socket, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) ==
      SOCKET_ERROR) {
    return;
  }
  if (type == SOCK_STREAM) {
    ReadStream(socket);
  } else if (type == SOCK_DGRAM) {
    ReadDatagram(socket);
  }
}

void TjzWinsockProtocol::ReadStream(SOCKET socket) {
  std::uint32_t waiting = 0;
  if (Winsock().ioctlsocket(socket, FIONREAD, &waiting) == SOCKET_ERROR || waiting < 1) return;
  TjzWinsockConnection* connection = FindConnectionBySocket(socket);
  if (connection == nullptr) {
    LogStringFmt("Could not find connection for socket %d", {static_cast<std::int64_t>(socket)});
    return;
  }
  if (connection->reading_) {
    // A message handler pumped messages: the outer read takes these bytes when it is done, so
    // that nothing moves the buffer under it.
    connection->read_again_ = true;
    return;
  }
  PinConnection(connection);
  connection->reading_ = true;
  struct Unpin {
    TjzWinsockProtocol* protocol;
    TjzWinsockConnection* connection;
    ~Unpin() {
      connection->reading_ = false;
      protocol->UnpinConnection(connection);
    }
  } unpin{this, connection};
  for (;;) {
    connection->read_again_ = false;
    int room = kSocketMaxMessageSize - connection->bytes_held_;
    if (room <= 0) {
      // Only a message that the receiver refused can fill the buffer; the link can go no further.
      FailConnection(connection, "receive buffer full");
      break;
    }
    int received = Winsock().recv(
        socket, reinterpret_cast<char*>(connection->receive_buffer_.get()) + connection->bytes_held_, room,
        0);
    if (received == SOCKET_ERROR || received <= 0) break;
    connection->bytes_held_ += received;
    if (!FrameReceived(connection) || !connection->read_again_) break;
  }
  DropFailedConnection(connection);
}

bool TjzWinsockProtocol::FrameReceived(TjzWinsockConnection* connection) {
  std::uint8_t* buffer = connection->receive_buffer_.get();
  auto drop = [connection, buffer](int count) {
    connection->bytes_held_ -= count;
    std::memmove(buffer, buffer + count, static_cast<std::size_t>(connection->bytes_held_));
  };
  bool progress = true;
  while (progress) {
    progress = false;
    while (connection->bytes_held_ >= kKeepAliveTokenSize && ReadInt32(buffer, 0) == kKeepAliveToken) {
      drop(kKeepAliveTokenSize);
      KeepAliveReceived(connection);
      progress = true;
    }
    if (connection->bytes_held_ >= kMessageHeaderSize) {
      std::int32_t length = ReadInt32(buffer, 4);
      if (length < kMessageHeaderSize || length > MaxMessageSize()) {
        FailConnection(connection, Format("declared message length %d", {length}));
        return false;
      }
      if (connection->bytes_held_ >= length && ReceiveMessage(connection, buffer, length)) {
        if (connection->Removed() || connection->Failed()) return false;
        drop(length);
        progress = true;
      }
    }
    if (connection->Removed() || connection->Failed()) return false;
  }
  return true;
}

void TjzWinsockProtocol::ReadDatagram(SOCKET socket) {
  std::uint32_t waiting = 0;
  if (Winsock().ioctlsocket(socket, FIONREAD, &waiting) == SOCKET_ERROR || waiting < 1) return;
  TjzSocketAddress from;
  std::memset(&from, 0, sizeof from);
  int from_length =
      sizeof from.in > sizeof from.ipx ? static_cast<int>(sizeof from.in) : static_cast<int>(sizeof from.ipx);
  int received = Winsock().recvfrom(socket, reinterpret_cast<char*>(datagram_buffer_), kDatagramBufferSize, 0,
                                    reinterpret_cast<sockaddr*>(&from), &from_length);
  if (received == SOCKET_ERROR || received < 0) return;
  from.length = from_length;
  ReceiveDatagram(SocketAddressText(from), datagram_buffer_, received);
}

void TjzWinsockProtocol::WriteReady(SOCKET socket) {
  waiting_for_write_ = false;
  TjzWinsockConnection* connection = FindConnectionBySocket(socket);
  if (connection == nullptr) return;
  connection->SetWouldBlock(false);
  TjzPadlockGuard guard(connection->Padlock());
  connection->DrainQueue();
}

void TjzWinsockProtocol::AcceptClient(SOCKET socket) {
  SOCKET accepted = Winsock().accept(socket, nullptr, nullptr);
  if (accepted == INVALID_SOCKET) return;
  TjzWinsockConnection* connection = AdoptSocket(accepted);
  if (connection == nullptr) return;
  const TjzClientID client_id = connection->ClientID();
  try {
    HandleClientAdded(client_id);
  } catch (...) {
    RemoveConnection(client_id);
    throw;
  }
}

TjzWinsockConnection* TjzWinsockProtocol::AdoptSocket(SOCKET socket) {
  TjzWinsockConnection* connection = nullptr;
  try {
    connection = new TjzWinsockConnection(this, socket, address_kind_, NotifyWindow());
  } catch (...) {
    WinsockCloseSocket(socket);
    throw;
  }
  const TjzClientID client_id = connection->AssignIssuedClientID();
  bool added = false;
  try {
    added = AddConnection(connection);
  } catch (...) {
    connection->Free();  // in no list: still ours
    throw;
  }
  if (!added) {
    connection->Free();
    return nullptr;
  }
  try {
    connection->SelectEvents();
  } catch (...) {
    RemoveConnection(client_id);
    throw;
  }
  return connection;
}

bool TjzWinsockProtocol::WaitForWrite() {
  waiting_for_write_ = true;
  TickTimer timer;
  StartTimer(timer, kWaitForWriteMs);
  while (waiting_for_write_ && !TimerExpired(timer)) PumpMessages();
  return waiting_for_write_;
}

std::int32_t TjzWinsockProtocol::Call(std::string_view server_address, TjzClientID& client_id,
                                      int timeout_ms) {
  if (Listening()) throw EjzCommsException(GeneralStringTable, 369);
  constexpr std::int32_t kCannotConnect = 11278;
  if (server_address.empty()) return kCannotConnect;
  TjzSocketAddress server;
  std::uint16_t port = address_kind_ == kAddressKindIPXSPX ? kSPXStreamSocket : kTCPStreamPort;
  if (!MakeSocketAddress(address_kind_, server_address, port, server)) return kCannotConnect;
  SOCKET socket = NewSocket(true);
  try {
    WinsockAsyncSelect(socket, NotifyWindow(), FD_CONNECT);
    connecting_ = true;
    WinsockCheck(Winsock().connect(socket, reinterpret_cast<const sockaddr*>(&server), server.length), false);
    TickTimer timer;
    StartTimer(timer, timeout_ms);
    DWORD attempt = GetTickCount();
    while (connecting_ && !TimerExpired(timer)) {
      if (GetTickCount() - attempt > kConnectRetryMs) {
        WinsockCheck(Winsock().connect(socket, reinterpret_cast<const sockaddr*>(&server), server.length),
                     true);
        attempt = GetTickCount();
      }
      PumpMessages();
    }
    if (connecting_) {
      connecting_ = false;
      WinsockCloseSocket(socket);
      return kCannotConnect;
    }
  } catch (...) {
    connecting_ = false;
    WinsockCloseSocket(socket);
    throw;
  }
  TjzWinsockConnection* connection = AdoptSocket(socket);
  if (connection == nullptr) return kCannotConnect;
  client_id = connection->ClientID();
  return 0;
}

std::int32_t TjzWinsockProtocol::SendMsg(TjzClientID client_id, const void* data, int length,
                                         bool need_lock) {
  constexpr std::int32_t kNoLongerValid = 292;
  auto* connection = static_cast<TjzWinsockConnection*>(FindConnection(client_id));
  if (connection == nullptr) return kNoLongerValid;
  if (length <= 0) return 0;
  PinConnection(connection);
  struct Unpin {
    TjzWinsockProtocol* protocol;
    TjzWinsockConnection* connection;
    ~Unpin() { protocol->UnpinConnection(connection); }
  } unpin{this, connection};
  int result = connection->Send(data, length, need_lock);
  if (result == WSAEWOULDBLOCK) {
    if (WaitForWrite()) {
      waiting_for_write_ = false;
      if (!connection->Removed()) connection->SetWouldBlock(false);
    }
    return 0;
  }
  if (result != 0) {
    LogStringFmt("Unhandled Winsock Exception   %d", {result});
    return result;
  }
  return 0;
}

void TjzWinsockProtocol::StartReceiveDatagrams() {
  if (receiving_datagrams_) return;
  SOCKET socket = NewSocket(false);
  try {
    if (address_kind_ == kAddressKindIPXSPX) {
      std::int32_t on = -1;
      WinsockSetSockOpt(socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }
    std::uint16_t port;
    if (address_kind_ == kAddressKindIPXSPX) {
      port = Listening() ? kIPXServerDatagramSocket : kIPXClientDatagramSocket;
    } else {
      port = Listening() ? kTCPServerDatagramPort : kTCPClientDatagramPort;
    }
    TjzSocketAddress local = LocalSocketAddress(port);
    WinsockCheck(Winsock().bind(socket, reinterpret_cast<const sockaddr*>(&local), local.length), false);
    WinsockAsyncSelect(socket, NotifyWindow(), FD_READ | FD_WRITE);
  } catch (...) {
    WinsockCloseSocket(socket);
    throw;
  }
  datagram_socket_ = socket;
  receiving_datagrams_ = true;
}

void TjzWinsockProtocol::StopReceiveDatagrams() {
  if (!receiving_datagrams_) return;
  WinsockCloseSocket(datagram_socket_);
  datagram_socket_ = INVALID_SOCKET;
  receiving_datagrams_ = false;
}

void TjzWinsockProtocol::SendDatagram(std::string_view address, const void* data, int length) {
  std::uint16_t port;
  if (address_kind_ == kAddressKindIPXSPX) {
    port = Listening() ? kIPXClientDatagramSocket : kIPXServerDatagramSocket;
  } else {
    port = Listening() ? kTCPClientDatagramPort : kTCPServerDatagramPort;
  }
  TjzSocketAddress to;
  bool broadcast = address.empty();
  if (broadcast) {
    std::memset(&to, 0, sizeof to);
    if (address_kind_ == kAddressKindIPXSPX) {
      to.ipx.sa_family = AF_IPX;
      std::memset(to.ipx.sa_nodenum, 0xFF, sizeof to.ipx.sa_nodenum);
      to.ipx.sa_socket = ws2::htons(port);
      to.length = sizeof(sockaddr_ipx);
    } else {
      to.in.sin_family = AF_INET;
      to.in.sin_port = ws2::htons(port);
      to.in.sin_addr.s_addr = INADDR_BROADCAST;
      to.length = sizeof(sockaddr_in);
    }
  } else if (!MakeSocketAddress(address_kind_, address, port, to)) {
    return;
  }
  SOCKET socket = NewSocket(false);
  struct Closer {
    SOCKET socket;
    ~Closer() { WinsockCloseSocket(socket); }
  } closer{socket};
  if (broadcast) {
    std::int32_t on = -1;
    WinsockSetSockOpt(socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  }
  // Sent from this host's own address, where the answers are listened for; left to the system
  // when that address cannot be bound.
  TjzSocketAddress local = LocalSocketAddress(0);
  Winsock().bind(socket, reinterpret_cast<const sockaddr*>(&local), local.length);
  WinsockCheck(Winsock().sendto(socket, static_cast<const char*>(data), length, 0,
                                reinterpret_cast<const sockaddr*>(&to), to.length),
               false);
}

void TjzWinsockProtocol::GetServerNames(TStrings* list, int timeout_ms) {
  if (list == nullptr) return;
  StartReceiveDatagrams();
  {
    TjzPadlockGuard guard(datagram_padlock_);
    collecting_names_ = true;
    server_names_->Clear();
  }
  struct EndCollecting {
    TjzWinsockProtocol* protocol;
    ~EndCollecting() {
      {
        TjzPadlockGuard guard(protocol->datagram_padlock_);
        protocol->collecting_names_ = false;
      }
      try {
        protocol->StopReceiveDatagrams();
      } catch (...) {
        // Closing never raises; nothing may leave a destructor.
      }
    }
  } end{this};
  list->Clear();
  TickTimer timer;
  StartTimer(timer, timeout_ms);
  std::uint8_t request[kServerNameRequestSize] = {kServerNameRequest, 0, 0, 0};
  SendDatagram("", request, kServerNameRequestSize);
  // At least one pump; a time-out of 0 or less would otherwise never end.
  do {
    PumpMessages();
  } while (timeout_ms > 0 && !TimerExpired(timer));
  TjzPadlockGuard guard(datagram_padlock_);
  list->Assign(server_names_);
}

void TjzWinsockProtocol::ReceiveDatagram(std::string_view sender, const void* datagram, int length) {
  TjzBaseCommsProtocol::ReceiveDatagram(sender, datagram, length);
  const auto* bytes = static_cast<const std::uint8_t*>(datagram);
  TjzPadlockGuard guard(datagram_padlock_);
  if (collecting_names_) {
    // An answer: the name's length byte at offset 4; only the bytes received are read.
    if (length < 5 || ReadInt32(bytes, 0) != kServerNameReply) return;
    int name_length = bytes[4];
    if (name_length > 31) name_length = 31;
    if (name_length > length - 5) name_length = length - 5;
    std::string_view name(reinterpret_cast<const char*>(bytes) + 5, static_cast<std::size_t>(name_length));
    server_names_->Add(CombineServerName(name, sender).Str());
    return;
  }
  if (length != kServerNameRequestSize || ReadInt32(bytes, 0) != kServerNameRequest) return;
  std::uint8_t reply[kServerNameReplySize] = {};
  reply[0] = kServerNameReply;
  ShortStr<31> name(GetServerName());
  ShortStr<31> net_name(GetNetName());
  std::memcpy(reply + 4, name.Raw(), 32);
  std::memcpy(reply + 36, net_name.Raw(), 32);
  SendDatagram(sender, reply, kServerNameReplySize);
}

// ---------------------------------------------------------------------------------------------
// TjzTCPIPProtocol and TjzIPXSPXProtocol

namespace {
TjzBaseCommsProtocol* CreateTCPIP(std::string_view server_address, bool listening) {
  return new TjzTCPIPProtocol(server_address, listening);
}
TjzBaseCommsProtocol* CreateIPXSPX(std::string_view server_address, bool listening) {
  return new TjzIPXSPXProtocol(server_address, listening);
}
}  // namespace

TjzTCPIPProtocol::TjzTCPIPProtocol(std::string_view server_address, bool listening)
    : TjzWinsockProtocol(server_address, listening, kAddressKindTCPIP) {}

const TjzProtocolClass& TjzTCPIPProtocol::ProtocolClass() {
  static const TjzProtocolClass kClass{"TCP/IP (JZ)", &TjzTCPIPProtocol::ClassSupported, &CreateTCPIP};
  return kClass;
}

bool TjzTCPIPProtocol::ClassSupported() {
  return LoadWinsock() && (SupportedFamilies() & wfTCPIP) != 0;
}

TjzIPXSPXProtocol::TjzIPXSPXProtocol(std::string_view server_address, bool listening)
    : TjzWinsockProtocol(server_address, listening, kAddressKindIPXSPX) {}

const TjzProtocolClass& TjzIPXSPXProtocol::ProtocolClass() {
  static const TjzProtocolClass kClass{"IPX/SPX (JZ)", &TjzIPXSPXProtocol::ClassSupported, &CreateIPXSPX};
  return kClass;
}

bool TjzIPXSPXProtocol::ClassSupported() {
  return LoadWinsock() && (SupportedFamilies() & wfIPXSPX) != 0;
}

// ---------------------------------------------------------------------------------------------
// The same-machine protocol

namespace {

constexpr std::int32_t kCannotConnect = 11278;
constexpr std::int32_t kNoLongerValid = 292;
constexpr std::int32_t kTransportError = 293;

std::uint32_t WindowProcess(HWND window) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window) >> 32);
}

// Mixed into this process's client ids of the same-machine protocol: a server knows every link by
// the id its client chose, and every process issues its ids from 1. The ids stay below the high
// bit, as a client's ids before its log-in do (a server gives ids with it set).
constexpr std::uint32_t kClientIdBits = 0x7FFFFFFF;

std::uint32_t ClientIdSalt() {
  static const std::uint32_t salt = [] {
    std::uint32_t value = 0;
    if (!Os().random_bytes(&value, sizeof value)) value = Os().process_id() * 2654435761u;
    return value & kClientIdBits;
  }();
  return salt;
}

// REQUIRES: the protocol's owner thread (nothing else adds links meanwhile).
TjzClientID AssignSingleUserClientID(TjzBaseCommsProtocol* protocol, TjzConnection* connection) {
  for (;;) {
    const TjzClientID id = (connection->AssignIssuedClientID() ^ ClientIdSalt()) & kClientIdBits;
    // 0 is "none"; a link already registered under the id would refuse this one.
    if (id == 0 || protocol->FindConnection(id) != nullptr) continue;
    connection->SetClientID(id);
    return id;
  }
}

TjzBaseCommsProtocol* CreateSingleUser(std::string_view server_address, bool listening) {
  return new TjzSingleUserProtocol(server_address, listening);
}

bool SingleUserSupported() {
  return true;
}

}  // namespace

TjzSingleUserConnection::TjzSingleUserConnection(TjzSingleUserProtocol* protocol, HWND partner_window)
    : TjzConnection(protocol),
      partner_window_(partner_window),
      send_buffer_(std::make_unique<std::uint8_t[]>(kSingleUserMaxMessageSize)) {}

void TjzSingleUserConnection::BeforeDestruction() {
  if (HangingUp() && partner_window_ != nullptr && IsWindow(partner_window_)) {
    DWORD error = 0;
    if (Deliver(kSingleUserHangUp, 0, &error) == Delivery::Failed)
      Protocol()->LogStringFmt("Error %d sending message via SUP connection: %s",
                               {error, SysErrorMessage(error)});
  }
  TjzConnection::BeforeDestruction();
}

void TjzSingleUserConnection::AddToSocketList(TjzList* list) {
  auto* item = new TjzIntListItem(
      static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(partner_window_)), false);
  item->SetExtraData(this);
  list->InsertOrFree(item);
}

void TjzSingleUserConnection::RemoveFromSocketList(TjzList* list) {
  std::intptr_t key = static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(partner_window_));
  int index = list->IndexOf(&key);
  if (index >= 0 && static_cast<TjzIntListItem*>(list->Items(index))->ExtraData() == this)
    list->DeleteAt(index);
}

TjzSingleUserConnection::Delivery TjzSingleUserConnection::Deliver(std::uint32_t tag, int length,
                                                                   DWORD* error) {
  COPYDATASTRUCT record{tag, static_cast<DWORD>(length), length > 0 ? send_buffer_.get() : nullptr};
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) {
      // A window that is gone will not take a second try either.
      if (!IsWindow(partner_window_)) return Delivery::PartnerGone;
      Sleep(kSingleUserRetryPauseMs);
    }
    DWORD_PTR answer = 0;
    // Answered once queued for the partner's thread, so that two ends sending to each other at the
    // same moment never wait on each other (a plain send would hold both for its time-out).
    if (SendCopyData(partner_window_, static_cast<WPARAM>(ClientID()), &record, SMTO_BLOCK | SMTO_ABORTIFHUNG,
                     kSingleUserSendTimeoutMs, &answer) != 0) {
      if (answer == 0) return Delivery::Delivered;
      *error = ERROR_INVALID_DATA;  // taken, but answered otherwise than a partner does
    } else {
      *error = GetLastError();
    }
  }
  return IsWindow(partner_window_) ? Delivery::Failed : Delivery::PartnerGone;
}

std::int32_t TjzSingleUserConnection::Send(const void* data, int length, bool need_lock) {
  if (!IsWindow(partner_window_)) return kNoLongerValid;
  if (need_lock) Lock();
  struct Unlocker {
    TjzSingleUserConnection* connection;
    bool locked;
    ~Unlocker() {
      if (locked) connection->Unlock();
    }
  } unlocker{this, need_lock};
  std::memcpy(send_buffer_.get(), data, static_cast<std::size_t>(length));
  Protocol()->ScrambleMessage(this, send_buffer_.get(), length);
  DWORD error = 0;
  switch (Deliver(kSingleUserData, length, &error)) {
    case Delivery::Delivered:
      return 0;
    case Delivery::PartnerGone:
      return kNoLongerValid;
    case Delivery::Failed:
      break;
  }
  Protocol()->LogStringFmt("Error %d sending message via SUP connection: %s",
                           {error, SysErrorMessage(error)});
  return kTransportError;
}

const TjzProtocolClass& TjzSingleUserProtocol::ProtocolClass() {
  static const TjzProtocolClass kClass{"Single User (JZ)", &SingleUserSupported, &CreateSingleUser};
  return kClass;
}

TjzSingleUserProtocol::TjzSingleUserProtocol(std::string_view server_address, bool listening)
    : TjzBaseCommsProtocol(server_address, listening),
      connect_request_msg_(RegisterWindowMessage(kSingleUserConnectRequest)),
      find_partner_msg_(RegisterWindowMessage(kSingleUserFindPartner)) {
  SetMaxMessageSize(kSingleUserMaxMessageSize);
  // Without them the two messages would read as WM_NULL, which the transport posts to wake its thread.
  if (connect_request_msg_ == 0 || find_partner_msg_ == 0) throw EjzCommsException(GeneralStringTable, 368);
}

TjzSingleUserProtocol::~TjzSingleUserProtocol() {
  FreeConnections();
  if (bus_started_) StopSameMachineBus();
}

void TjzSingleUserProtocol::BeforeDestruction() {
  FreeConnections();
  TjzBaseCommsProtocol::BeforeDestruction();
}

void TjzSingleUserProtocol::FreeConnections() {
  // Each link still held tells its partner (HangingUp is True unless it was lost), while the bus
  // that carries the notice still runs.
  for (int count = ConnectionCount(); count > 0; count = ConnectionCount()) {
    RemoveConnection(ClientIDAt(count - 1));
    if (ConnectionCount() >= count) break;  // cannot happen; never loop for ever
  }
}

void TjzSingleUserProtocol::InitializeProtocol() {
  if (!bus_started_) {
    bus_started_ = StartSameMachineBus() != FALSE;
    if (!bus_started_) {
      const DWORD error = GetLastError();
      LogStringFmt("Could not open the link to other processes (error %d: %s); only this process is reached.",
                   {error, SysErrorMessage(error)});
    }
  }
  if (!CreateNotifyWindow()) {
    LogString("Could not create notification window.");
    throw EjzCommsException(GeneralStringTable, 368);
  }
}

bool TjzSingleUserProtocol::CreateNotifyWindow() {
  return MakeNotifyWindow();
}

std::int32_t TjzSingleUserProtocol::Call(std::string_view server_address, TjzClientID& client_id,
                                         int timeout_ms) {
  if (Listening()) throw EjzCommsException(GeneralStringTable, 369);
  auto* connection = new TjzSingleUserConnection(this, nullptr);
  const TjzClientID id = AssignSingleUserClientID(this, connection);
  HWND asked = nullptr;
  HWND partner = nullptr;
  try {
    partner = FindPartner(id, timeout_ms, &asked);
  } catch (...) {
    connection->Free();
    throw;
  }
  if (partner != nullptr) {
    connection->SetPartnerWindow(partner);
    bool added = false;
    try {
      added = AddConnection(connection);
    } catch (...) {
      // In no list: its end tells the partner, which took the link, that it is gone again.
      connection->Free();
      throw;
    }
    if (added) {
      client_id = id;
      return 0;
    }
  }
  // A server that was asked may have taken the link all the same (an answer that came too late):
  // the notice that the connection's end sends lets it go again.
  connection->SetPartnerWindow(asked);
  connection->Free();
  return kCannotConnect;
}

HWND TjzSingleUserProtocol::FindPartner(TjzClientID client_id, int timeout_ms, HWND* asked) {
  *asked = nullptr;
  partner_found_ = nullptr;
  const HWND own = NotifyWindow();
  const DWORD timeout = timeout_ms > 0 ? static_cast<DWORD>(timeout_ms) : 0;
  PostMessage(HWND_BROADCAST, find_partner_msg_, reinterpret_cast<WPARAM>(own), kSingleUserAck);
  const DWORD start = GetTickCount();
  DWORD last_broadcast = start;
  // Elapsed times, not deadlines: the tick count may wrap meanwhile.
  while (GetTickCount() - start < timeout && partner_found_ == nullptr) {
    MSG msg;
    if (PeekMessage(&msg, own, kPartnerAnswerMessage, kPartnerAnswerMessage, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    } else if (GetTickCount() - last_broadcast > kFindPartnerRebroadcastMs) {
      PostMessage(HWND_BROADCAST, find_partner_msg_, reinterpret_cast<WPARAM>(own), kSingleUserAck);
      last_broadcast = GetTickCount();
    }
    if (partner_found_ == nullptr) PumpMessages();
  }
  const HWND partner = partner_found_;
  if (partner == nullptr) return nullptr;
  *asked = partner;
  DWORD_PTR answer = 0;
  auto ask = [&] {
    return SendMessageTimeout(partner, connect_request_msg_, static_cast<WPARAM>(client_id),
                              reinterpret_cast<LPARAM>(own), SMTO_BLOCK | SMTO_ABORTIFHUNG, timeout,
                              &answer) != 0;
  };
  if (!ask()) return nullptr;
  if (answer == kSingleUserAck) return partner;
  if (ask() && answer == kSingleUserAck) return partner;
  const DWORD error = GetLastError();
  LogStringFmt("Error %d when finding SUP partner: %s", {error, SysErrorMessage(error)});
  return nullptr;
}

std::int32_t TjzSingleUserProtocol::SendMsg(TjzClientID client_id, const void* data, int length,
                                            bool need_lock) {
  auto* connection = static_cast<TjzSingleUserConnection*>(FindConnection(client_id));
  if (connection == nullptr) return kNoLongerValid;
  if (length <= 0) return 0;
  if (length > MaxMessageSize()) {
    LogStringFmt("Message size %d too large.", {length});
    return kTransportError;
  }
  PinConnection(connection);
  struct Unpin {
    TjzSingleUserProtocol* protocol;
    TjzSingleUserConnection* connection;
    ~Unpin() { protocol->UnpinConnection(connection); }
  } unpin{this, connection};
  const std::int32_t result = connection->Send(data, length, need_lock);
  if (result == kNoLongerValid && !connection->Removed()) {
    // The partner is gone: the link is lost now, not after the keep-alive runs out.
    connection->SetHangingUp(false);
    HangUp(connection);
  }
  return result;
}

void TjzSingleUserProtocol::GetServerNames(TStrings* list, int timeout_ms) {
  if (list == nullptr) return;
  list->Clear();
  list->Add("Local server");
}

void TjzSingleUserProtocol::HangUp(TjzConnection* connection) {
  const TjzClientID client_id = connection->ClientID();
  HandleConnectionGone(connection);
  RemoveConnection(client_id);
}

LRESULT TjzSingleUserProtocol::WindowProcedure(UINT message, WPARAM wparam, LPARAM lparam) {
  // Nothing may leave a window procedure: a step that fails is logged and answered with 0.
  try {
    if (message == connect_request_msg_) {
      if (!Listening()) return 0;
      return AcceptClient(wparam, reinterpret_cast<HWND>(lparam)) ? static_cast<LRESULT>(kSingleUserAck) : 0;
    }
    if (message == find_partner_msg_) {
      const HWND client = reinterpret_cast<HWND>(wparam);
      if (Listening() && lparam == static_cast<LPARAM>(kSingleUserAck) && IsWindow(client))
        PostMessage(client, kPartnerAnswerMessage, reinterpret_cast<WPARAM>(NotifyWindow()), kSingleUserAck);
      return 0;
    }
    if (message == kPartnerAnswerMessage) {
      const HWND server = reinterpret_cast<HWND>(wparam);
      // The first answer only: a second server that answers too is not asked.
      if (!Listening() && partner_found_ == nullptr && lparam == static_cast<LPARAM>(kSingleUserAck) &&
          IsWindow(server))
        partner_found_ = server;
      return 0;
    }
    if (message == WM_COPYDATA) {
      const auto* record = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
      if (record == nullptr) return 0;
      if (record->dwData == kSingleUserData) {
        ReceiveCopyData(wparam, record);
      } else if (record->dwData == kSingleUserHangUp) {
        PartnerHungUp(wparam);
      }
      return 0;
    }
    return TjzBaseCommsProtocol::WindowProcedure(message, wparam, lparam);
  } catch (const std::exception& e) {
    LogStringFmt("Notification error: %s", {std::string(e.what())});
  } catch (...) {
    LogString("Notification error");
  }
  return 0;
}

TjzSingleUserConnection* TjzSingleUserProtocol::FindSingleUserConnection(WPARAM client_id) const {
  // An id wider than 32 bits names no link: it must not be cut down to one that does.
  if (client_id == 0 || client_id > 0xFFFFFFFFu) return nullptr;
  return static_cast<TjzSingleUserConnection*>(FindConnection(static_cast<TjzClientID>(client_id)));
}

bool TjzSingleUserProtocol::FromPartner(const TjzSingleUserConnection* connection) const {
  return GetMessageSourceProcess() == WindowProcess(connection->PartnerWindow());
}

void TjzSingleUserProtocol::ReceiveCopyData(WPARAM client_id, const COPYDATASTRUCT* record) {
  TjzSingleUserConnection* connection = FindSingleUserConnection(client_id);
  if (connection == nullptr) {
    LogStringFmt("Could not find connection for client %d", {static_cast<std::uint64_t>(client_id)});
    return;
  }
  if (!FromPartner(connection)) {
    LogStringFmt("Dropped a record for client %d that did not come from its partner.",
                 {static_cast<std::uint64_t>(client_id)});
    return;
  }
  // The record's own length decides what may be read; the message's second word must agree.
  const DWORD length = record->cbData;
  auto* data = static_cast<std::uint8_t*>(record->lpData);
  const char* fault = nullptr;
  if (data == nullptr || length < static_cast<DWORD>(kKeepAliveTokenSize)) {
    fault = "shorter than a token";
  } else if (length == static_cast<DWORD>(kKeepAliveTokenSize)) {
    if (ReadInt32(data, 0) != kKeepAliveToken) fault = "a 4-byte record that is not a token";
  } else if (length < static_cast<DWORD>(kMessageHeaderSize)) {
    fault = "shorter than a message header";
  } else if (length > 0x7FFFFFFFu || static_cast<DWORD>(ReadInt32(data, 4)) != length) {
    fault = "its length word disagrees with its size";
  }
  if (fault != nullptr) {
    LogStringFmt(
        "Dropped a record of %d bytes for client %d: %s.",
        {static_cast<std::uint32_t>(length), static_cast<std::uint64_t>(client_id), std::string(fault)});
    return;
  }
  PinConnection(connection);
  struct Unpin {
    TjzSingleUserProtocol* protocol;
    TjzSingleUserConnection* connection;
    ~Unpin() { protocol->UnpinConnection(connection); }
  } unpin{this, connection};
  ReceiveMessage(connection, data, static_cast<int>(length));
  DropFailedConnection(connection);
}

void TjzSingleUserProtocol::PartnerHungUp(WPARAM client_id) {
  TjzSingleUserConnection* connection = FindSingleUserConnection(client_id);
  if (connection == nullptr) return;
  if (!FromPartner(connection)) {
    LogStringFmt("Ignored a hang-up for client %d that did not come from its partner.",
                 {static_cast<std::uint64_t>(client_id)});
    return;
  }
  connection->SetHangingUp(false);
  HangUp(connection);
}

bool TjzSingleUserProtocol::AcceptClient(WPARAM client_id, HWND partner_window) {
  if (client_id == 0 || client_id > 0xFFFFFFFFu || !IsWindow(partner_window) ||
      GetMessageSourceProcess() != WindowProcess(partner_window)) {
    LogStringFmt("Refused a link for client %d: its window is not of the process that asks.",
                 {static_cast<std::uint64_t>(client_id)});
    return false;
  }
  const auto id = static_cast<TjzClientID>(client_id);
  if (TjzSingleUserConnection* known = FindSingleUserConnection(client_id)) {
    // The same request again (its first answer was lost to the client): still accepted.
    if (known->PartnerWindow() == partner_window) return true;
    LogStringFmt("Refused a link for client %d: another window holds that id.",
                 {static_cast<std::uint32_t>(id)});
    return false;
  }
  auto* connection = new TjzSingleUserConnection(this, partner_window);
  connection->SetClientID(id);
  bool added = false;
  try {
    added = AddConnection(connection);
  } catch (...) {
    connection->SetHangingUp(false);  // never a link: its end tells nobody
    connection->Free();
    throw;
  }
  if (!added) {
    connection->SetHangingUp(false);
    connection->Free();
    return false;
  }
  try {
    HandleClientAdded(id);
  } catch (...) {
    // The client is told "refused" by the answer; a notice as well would reach the link it may
    // make on its second request.
    if (TjzConnection* added = FindConnection(id)) added->SetHangingUp(false);
    RemoveConnection(id);
    throw;
  }
  return true;
}
