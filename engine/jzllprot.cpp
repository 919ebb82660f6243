// The protocols unit: the wire helpers, client ids, connections and the protocol base with its
// list of links. The socket protocols live in jzllprot_socket.cpp, the same-machine protocol in
// jzllprot_sup.cpp.

#include "engine/jzllprot.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

#include "classlib/strings.h"
#include "engine/jzllcomm.h"
#include "engine/jzlllog.h"
#include "engine/jzllprot_testing.h"
#include "engine/jzllwsck.h"
#include "platform/bytes.h"
#include "platform/messages.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/tick.h"

namespace {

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

namespace {

// A step of the XOR loops: 16 bytes everywhere, 32 where the processor has AVX2.
using Chunk16 = std::uint8_t __attribute__((vector_size(16)));
using Chunk32 = std::uint8_t __attribute__((vector_size(32)));

// XORs n bytes from `from` into `to` with the table, the first byte taking entry `key` (mod 256).
// A Chunk's bytes a step once the key reaches a multiple of its size, and four such steps at a
// time once it reaches a multiple of four sizes: a step then never crosses the table's end, so
// the loops need no wrap test and the compiler keeps each step in vector registers. Inlined into
// each width's function, so that it is compiled for that function's instruction set.
template <typename Chunk>
[[gnu::always_inline]] inline void XorSteps(const std::uint8_t* table, const std::uint8_t* from,
                                            std::uint8_t* to, std::size_t n, std::size_t key) {
  constexpr std::size_t kChunk = sizeof(Chunk);
  constexpr std::size_t kRun = 4 * kChunk;
  static_assert(kCodeTableSize % kRun == 0);
  const auto step = [&](std::size_t at, std::size_t code_at) {
    Chunk data;
    Chunk code;
    std::memcpy(&data, from + at, kChunk);
    std::memcpy(&code, table + code_at, kChunk);
    data ^= code;
    std::memcpy(to + at, &data, kChunk);
  };
  key %= kCodeTableSize;
  std::size_t i = 0;
  for (; i < n && key % kChunk != 0; ++i, key = (key + 1) % kCodeTableSize) to[i] = from[i] ^ table[key];
  for (; i + kChunk <= n && key % kRun != 0; i += kChunk, key = (key + kChunk) % kCodeTableSize) step(i, key);
  for (; i + kRun <= n; i += kRun, key = (key + kRun) % kCodeTableSize) {
    step(i, key);
    step(i + kChunk, key + kChunk);
    step(i + 2 * kChunk, key + 2 * kChunk);
    step(i + 3 * kChunk, key + 3 * kChunk);
  }
  for (; i + kChunk <= n; i += kChunk, key = (key + kChunk) % kCodeTableSize) step(i, key);
  for (; i < n; ++i, key = (key + 1) % kCodeTableSize) to[i] = from[i] ^ table[key];
}

void XorNarrow(const std::uint8_t* table, const std::uint8_t* from, std::uint8_t* to, std::size_t n,
               std::size_t key) {
  XorSteps<Chunk16>(table, from, to, n, key);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void XorWide(const std::uint8_t* table, const std::uint8_t* from,
                                             std::uint8_t* to, std::size_t n, std::size_t key) {
  XorSteps<Chunk32>(table, from, to, n, key);
}

bool WideStepsAvailable() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}
#else
void XorWide(const std::uint8_t* table, const std::uint8_t* from, std::uint8_t* to, std::size_t n,
             std::size_t key) {
  XorNarrow(table, from, to, n, key);
}

bool WideStepsAvailable() {
  return false;
}
#endif

// Tests turn the wide steps off to check the narrow ones on a processor that has both.
std::atomic<bool> g_wide_steps_allowed{true};

// The widest steps the processor takes; a MiB of data passes about a third faster in the wide ones.
void XorWithTable(const std::uint8_t* table, const std::uint8_t* from, std::uint8_t* to, std::size_t n,
                  std::size_t key) {
  if (n >= sizeof(Chunk32) && WideStepsAvailable() && g_wide_steps_allowed.load(std::memory_order_relaxed))
    XorWide(table, from, to, n, key);
  else
    XorNarrow(table, from, to, n, key);
}

// The wire rules' exceptions: short messages and the log-in travel in clear.
bool TravelsInClear(const void* message, int length) {
  return length <= 8 || jzbytes::GetI32(message) == kAddClientMsgID;
}

}  // namespace

bool TjzScrambleTesting::UseWideSteps(bool allowed) {
  g_wide_steps_allowed.store(allowed, std::memory_order_relaxed);
  return WideStepsAvailable();
}

void ScrambleBytes(const std::uint8_t* table, void* message, int length) {
  if (TravelsInClear(message, length)) return;
  auto* bytes = static_cast<std::uint8_t*>(message) + 8;
  XorWithTable(table, bytes, bytes, static_cast<std::size_t>(length - 8), 0);
}

namespace {

// The message's head scrambled to head_out and its body_len bytes of body from `body` to
// body_out (the same place, for a body scrambled where it lies); in clear, copied as they are.
void ScramblePieces(const std::uint8_t* table, const TjzMessageView& message, const std::uint8_t* body,
                    std::uint8_t* head_out, std::uint8_t* body_out) {
  const auto* head = static_cast<const std::uint8_t*>(message.head);
  const auto head_len = static_cast<std::size_t>(message.head_len);
  const auto body_len = static_cast<std::size_t>(message.body_len);
  if (TravelsInClear(head, message.Length())) {
    if (head_len > 0) std::memcpy(head_out, head, head_len);
    if (body_len > 0 && body_out != body) std::memcpy(body_out, body, body_len);
    return;
  }
  std::memcpy(head_out, head, 8);
  XorWithTable(table, head + 8, head_out + 8, head_len - 8, 0);
  if (body_len > 0) XorWithTable(table, body, body_out, body_len, head_len - 8);
}

}  // namespace

void ScrambleCopy(const std::uint8_t* table, const TjzMessageView& message, void* out) {
  auto* to = static_cast<std::uint8_t*>(out);
  ScramblePieces(table, message, static_cast<const std::uint8_t*>(message.body), to, to + message.head_len);
}

void ScrambleInPlace(const std::uint8_t* table, const TjzMessageView& message, void* head_out) {
  auto* body = static_cast<std::uint8_t*>(message.writable_body);
  ScramblePieces(table, message, body, static_cast<std::uint8_t*>(head_out), body);
}

void ScrambleRange(const std::uint8_t* table, const void* from, void* to, std::size_t n, std::size_t at) {
  XorWithTable(table, static_cast<const std::uint8_t*>(from), static_cast<std::uint8_t*>(to), n, at - 8);
}

void TjzCallerMessage::CopyData(void* to, int n) const {
  if (n <= 0) return;
  const std::uint8_t* data = received_ + kMessageHeaderSize;
  if (TravelsInClear(received_, length_)) {
    std::memcpy(to, data, static_cast<std::size_t>(n));
  } else {
    ScrambleRange(table_, data, to, static_cast<std::size_t>(n), kMessageHeaderSize);
  }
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

std::int32_t TjzConnection::ConnectionCode() const {
  const std::lock_guard<std::mutex> hold(state_lock_);
  return connection_code_;
}

void TjzConnection::CopyCodeTable(std::uint8_t* out) const {
  const std::lock_guard<std::mutex> hold(state_lock_);
  std::memcpy(out, code_table_, sizeof code_table_);
}

void TjzConnection::SetCode(std::int32_t code) {
  if (code == 0) {
    code = static_cast<std::int32_t>(GetTickCount());
    if (code == 0) code = kCodeTableFallbackCode;
  }
  std::uint8_t table[kCodeTableSize];
  GenerateCodeTable(code, table);
  const std::lock_guard<std::mutex> hold(state_lock_);
  connection_code_ = code;
  std::memcpy(code_table_, table, sizeof table);
}

void TjzConnection::MessageReceived(bool was_token) {
  TickTimer idle;
  StartTimer(idle, protocol_->IdleInterval());
  const std::lock_guard<std::mutex> hold(state_lock_);
  unanswered_keep_alives_ = 0;
  idle_timer_ = idle;
  keep_alive_reply_due_ = was_token;
}

void TjzConnection::KeepAliveSent() {
  const std::lock_guard<std::mutex> hold(state_lock_);
  ++unanswered_keep_alives_;
}

int TjzConnection::UnansweredKeepAlives() const {
  const std::lock_guard<std::mutex> hold(state_lock_);
  return unanswered_keep_alives_;
}

bool TjzConnection::RetriesLeft() const {
  return UnansweredKeepAlives() < protocol_->KeepAliveRetries();
}

bool TjzConnection::IdleTimeLeft() const {
  const std::lock_guard<std::mutex> hold(state_lock_);
  return !TimerExpired(idle_timer_);
}

bool TjzConnection::TakeReplyDue() {
  const std::lock_guard<std::mutex> hold(state_lock_);
  const bool due = keep_alive_reply_due_;
  keep_alive_reply_due_ = false;
  return due;
}

void TjzConnection::StartIdleTimer() {
  TickTimer idle;
  StartTimer(idle, protocol_->IdleInterval());
  const std::lock_guard<std::mutex> hold(state_lock_);
  idle_timer_ = idle;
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

void TjzBaseCommsProtocol::PumpMessages(DWORD wait_ms) {
  HWND window = NotifyWindow();
  MSG msg;
  if (window != nullptr && !StopRequested() && PeekMessage(&msg, window, 0, 0, PM_NOREMOVE)) {
    // Bounded, so that a link that never stops sending cannot hold the owner thread here.
    for (int n = 0; n < kMaxMessagesPerPump && !StopRequested(); ++n) {
      if (!PeekMessage(&msg, window, 0, 0, PM_REMOVE)) break;
      DispatchMessage(&msg);
    }
    return;
  }
  if (OwnerThread() == GetCurrentThreadId()) FlushSends();
  MsgWaitForMultipleObjects(0, nullptr, FALSE, wait_ms, 255);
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
    const std::lock_guard<ReadMostlyLock> index(index_lock_);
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
      {
        const std::lock_guard<ReadMostlyLock> index(index_lock_);
        const int at = client_index_->IndexOf(&key);
        if (at >= 0) client_index_->DeleteAt(at);
      }
      connections_->Remove(connection->Key());
      throw;
    }
  }
  return true;
}

void TjzBaseCommsProtocol::RemoveConnectionLocked(TjzConnection* connection) {
  {
    const std::lock_guard<ReadMostlyLock> hold(index_lock_);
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
    // Under the index lock: a PinLink either pinned it before, or finds it no more.
    connection->removed_.store(true, std::memory_order_release);
  }
  connections_->Remove(connection->Key());
  if (socket_index_ != nullptr) connection->RemoveFromSocketList(socket_index_);
  // The registry's hold goes; a step that still pins it frees it when it lets go.
  UnpinConnection(connection);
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

std::int32_t TjzCommsProtocolTesting::GetConnectionCode(const TjzBaseCommsProtocol& protocol,
                                                        TjzClientID client_id) {
  TjzPadlockGuard guard(protocol.padlock_);
  TjzConnection* connection = protocol.FindConnection(client_id);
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
  const std::lock_guard<ReadMostlyLock> hold(index_lock_);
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
  connection->CopyCodeTable(table);
  ScrambleBytes(table, message, length);
}

void TjzBaseCommsProtocol::CopyScrambled(TjzConnection* connection, const TjzMessageView& message,
                                         void* out) {
  std::uint8_t table[kCodeTableSize];
  if (message.Length() > 8) connection->CopyCodeTable(table);
  ScrambleCopy(table, message, out);
}

std::int32_t TjzBaseCommsProtocol::SendMsgView(TjzClientID client_id, const TjzMessageView& message,
                                               bool need_lock) {
  if (message.body_len <= 0) return SendMsg(client_id, message.head, message.head_len, need_lock);
  std::vector<std::uint8_t> whole(static_cast<const std::uint8_t*>(message.head),
                                  static_cast<const std::uint8_t*>(message.head) + message.head_len);
  whole.insert(whole.end(), static_cast<const std::uint8_t*>(message.body),
               static_cast<const std::uint8_t*>(message.body) + message.body_len);
  return SendMsg(client_id, whole.data(), static_cast<int>(whole.size()), need_lock);
}

std::int32_t TjzBaseCommsProtocol::SendMsgParts(TjzClientID client_id, const TjzMessageView* parts,
                                                std::size_t count, bool need_lock) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::int32_t code = SendMsgView(client_id, parts[i], need_lock);
    if (code != 0) return code;
  }
  return 0;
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
  if (length >= kKeepAliveTokenSize && jzbytes::GetI32(message) == kKeepAliveToken) {
    KeepAliveReceived(connection);
    return true;
  }
  connection->MessageReceived(false);
  if (length > MaxMessageSize()) {
    LogStringFmt("Message size %d too large.", {length});
    return false;
  }
  if (length < kMessageHeaderSize ||
      jzbytes::GetI32(static_cast<const std::uint8_t*>(message) + 4) > length) {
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
  // The links that are due a token, pinned; the tokens go out after the walk, outside the
  // padlock, so that a send that blocks (a same-machine peer that has stopped) holds no other
  // link's sends and look-ups meanwhile.
  std::vector<TjzConnection*> due;
  {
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
        due.reserve(static_cast<std::size_t>(connections_->Count()));
        PinConnection(connection);
        due.push_back(connection);
      }
    }
  }
  for (TjzConnection* connection : due) {
    std::uint8_t token[kKeepAliveTokenSize] = {kKeepAliveToken, 0, 0, 0};
    // Under the link's own padlock (need_lock), which every send of a whole message holds: a
    // token goes between two messages, never inside one.
    try {
      if (!connection->Removed()) SendMsg(connection->ClientID(), token, kKeepAliveTokenSize, true);
    } catch (...) {
      // The walk must unpin every link it pinned; a link whose send failed is left to its rule.
    }
    if (!connection->Removed()) connection->KeepAliveSent();
    UnpinConnection(connection);
  }
}

void TjzBaseCommsProtocol::FailConnection(TjzConnection* connection, std::string_view why) {
  LogStringFmt("Protocol error on link %u: %s; the link is dropped.",
               {static_cast<std::uint32_t>(connection->ClientID()), std::string(why)});
  connection->failed_.store(true, std::memory_order_release);
}

void TjzBaseCommsProtocol::FailLinkFromCaller(TjzClientID client_id, std::string_view why) {
  TjzPadlockGuard guard(padlock_);
  if (TjzConnection* connection = FindConnection(client_id); connection != nullptr && !connection->Removed())
    FailConnection(connection, why);
}

void TjzBaseCommsProtocol::DropFailedConnection(TjzConnection* connection) {
  if (!connection->Failed() || connection->Removed()) return;
  connection->SetHangingUp(false);
  HangUp(connection);
}

void TjzBaseCommsProtocol::PinConnection(TjzConnection* connection) {
  connection->holds_.fetch_add(1, std::memory_order_relaxed);
}

void TjzBaseCommsProtocol::UnpinConnection(TjzConnection* connection) {
  // The last hold can only be a pin of a removed connection: nobody else can reach it any more.
  if (connection->holds_.fetch_sub(1, std::memory_order_acq_rel) == 1) connection->Free();
}

TjzConnection* TjzBaseCommsProtocol::PinLink(TjzClientID client_id) const {
  const std::shared_lock<ReadMostlyLock> hold(index_lock_);
  std::intptr_t key = IndexKey(client_id);
  const int index = client_index_->IndexOf(&key);
  if (index < 0) return nullptr;
  auto* connection =
      static_cast<TjzConnection*>(static_cast<TjzIntListItem*>(client_index_->Items(index))->ExtraData());
  if (connection->Removed() || connection->Failed()) return nullptr;
  connection->holds_.fetch_add(1, std::memory_order_relaxed);
  return connection;
}
