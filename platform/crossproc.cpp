#include "platform/crossproc.h"

#include <errno.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/errors.h"
#include "platform/messages.h"
#include "platform/sync.h"
#include "platform/threads.h"

namespace {

// A blocking send on an endpoint gives up after this and looks again (deadline, liveness).
constexpr int kSendSliceMs = 10;
// A relay hands a message on in slices, so that it notices a stop between them.
constexpr DWORD kRelaySliceMs = 100;
// A relay thread with nothing to do for this long ends; the next message starts another.
constexpr auto kRelayIdle = std::chrono::milliseconds(2000);
// How long a relay waits for room to return an answer.
constexpr DWORD kAnswerWaitMs = 1000;
// How long a broadcast waits for room in one endpoint's queue before it skips that endpoint.
constexpr DWORD kBroadcastWaitMs = 50;
// The receiving thread retries answers that found no room this often.
constexpr int kOutboxRetryMs = 2;
// Datagrams taken in one go before the receiving thread looks at its stop signal again.
constexpr int kReceiveBatch = 64;
// Sends received that a receiver remembers (for retries), and windows known to be destroyed.
constexpr std::size_t kMaxSeenSends = 4096;
constexpr std::size_t kMaxDeadWindows = 4096;

// ---------------------------------------------------------------------------------------------
// Little helpers

void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Get32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t Get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

DWORD ErrorFromErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return 3;  // the path could not be found
    case ENAMETOOLONG:
      return 123;  // the name is not valid
    case EMFILE:
    case ENFILE:
      return 4;  // too many files open
    case ENOMEM:
    case ENOBUFS:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST:
    case EADDRINUSE:
      return ERROR_ALREADY_EXISTS;
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

BOOL FailWith(DWORD code) {
  SetLastError(code);
  return FALSE;
}

std::uint64_t Now() {
  return Os().monotonic_ms();
}

// A peer process of this user is alive. EPERM means the pid now belongs to another user: ours is gone.
bool ProcessAlive(std::uint32_t pid) {
  return Os().process_check(pid) == 0;
}

std::uint32_t HighHalf(HWND window) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window) >> 32);
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ParseNumber(const std::string& text, std::uint32_t* value) {
  if (text.empty() || text.size() > 10 || text[0] == '0') return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  *value = static_cast<std::uint32_t>(v);
  return true;
}

// An endpoint file of this user: a socket owned by us.
bool IsOurSocket(const std::string& path, OsPathInfo* info) {
  return Os().path_info(path.c_str(), info) == 0 && info->kind == OsPathKind::Socket &&
         info->uid == Os().effective_user_id();
}

// Unlinks an endpoint file if it is still the one that was looked at (a process that took the
// name since has a new file).
void UnlinkIfSame(const std::string& path, std::uint64_t inode) {
  OsPathInfo info;
  if (IsOurSocket(path, &info) && info.inode == inode) Os().file_unlink(path.c_str());
}

// ---------------------------------------------------------------------------------------------
// Per-thread state of senders

// The calling thread's event for the answers to its sends (auto-reset), made on first use.
struct ThreadEvent {
  HANDLE handle = nullptr;
  ~ThreadEvent() {
    if (handle != nullptr) CloseHandle(handle);
  }
};
thread_local ThreadEvent t_event;

HANDLE AnswerEvent() {
  if (t_event.handle == nullptr) t_event.handle = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  return t_event.handle;
}

// The calling thread's last send that got no definite answer; its retry reuses its number.
struct UnansweredSend {
  bool valid = false;
  std::uint64_t target = 0;
  std::uint32_t message = 0;
  std::uint64_t wparam = 0;
  std::uint64_t lparam = 0;
  std::vector<std::uint8_t> data;
  std::uint64_t sequence = 0;
};
thread_local UnansweredSend t_unanswered;

// Set while the receiving thread posts a broadcast from another process to this process's
// windows, so that the message layer's call back into Broadcast sends nothing on.
thread_local bool t_delivering_broadcast = false;

// ---------------------------------------------------------------------------------------------
// The bus

struct Peer {
  std::string path;
  std::uint32_t pid = 0;
  std::uint64_t inode = 0;
};

// A send waiting for its answer. Lives on the sender's stack; registered in Bus::waiters_.
struct Waiter {
  std::uint32_t peer = 0;  // the endpoint the SEND went to; only it may answer
  std::uint64_t target = 0;
  HANDLE event = nullptr;
  bool done = false;
  std::uint32_t status = 0;
  std::int64_t result = 0;
};

// A send received for a window of this process, waiting for its relay.
struct RelayItem {
  std::uint32_t sender = 0;
  std::string reply_path;
  std::uint64_t sequence = 0;
  HWND target = nullptr;
  UINT message = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
  std::vector<std::uint8_t> data;
  bool acknowledged = false;  // WM_COPYDATA: answered when queued
  bool has_deadline = false;
  std::uint64_t deadline = 0;
};

// Hands the sends received for one thread's windows on to them, one at a time and in order.
struct Relay {
  std::deque<RelayItem> items;  // guarded by Bus::mutex_, as everything below but `thread`
  std::size_t bytes = 0;
  std::condition_variable wake;
  bool running = true;               // false once its thread has left its loop
  DWORD thread_id = 0;               // the relay thread's id, once it runs
  std::uint32_t current_source = 0;  // the sender of the message being handed on, 0 between
  std::thread thread;
};

struct SeenSend {
  bool answered = false;
  std::uint32_t status = 0;
  std::int64_t result = 0;
};

using SeenKey = std::pair<std::uint32_t, std::uint64_t>;  // sender endpoint, sequence

// Lock order: start_mutex_, then endpoint_lock_, then mutex_. Nothing calls into the message layer
// (which may call back) with mutex_ held, nor waits for a thread with it held except for a relay
// that has left its loop.
class Bus final : public RemoteWindowRouter {
 public:
  BOOL Start();
  void Stop();
  bool Running() const { return running_.load(std::memory_order_acquire); }
  std::string Directory();
  std::string EndpointPath();
  DWORD SourceOf(DWORD sender_thread, DWORD own);
  SameMachineBusCounters Counters() const;

  LRESULT SendCopyData(HWND window, WPARAM wParam, const COPYDATASTRUCT* block, UINT flags, UINT timeout_ms,
                       DWORD_PTR* result);

  BOOL IsWindow(HWND window) override;
  BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
  void Broadcast(UINT message, WPARAM wParam, LPARAM lParam) override;
  LRESULT SendMessageTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                             UINT timeout_ms, DWORD_PTR* result) override;

 private:
  void ReceiveLoop();
  void HandleDatagram(const std::uint8_t* bytes, std::int64_t size, const OsLocalPeer& from);
  void HandlePost(const BusDatagram& datagram);
  void HandleSend(BusDatagram& datagram, const std::string& reply_path);
  void HandleResult(const BusDatagram& datagram);
  // An answer from the receiving thread: never blocks (what finds no room waits in the outbox).
  void AnswerNow(const std::string& path, std::uint64_t sequence, std::uint64_t target, std::uint32_t status,
                 std::int64_t result);
  void FlushOutbox();
  void RelayLoop(Relay* relay);
  // REQUIRES: mutex_ held.
  Relay* RelayForLocked(DWORD thread_id);
  void RecordSeenLocked(const SeenKey& key, const SeenSend& seen);

  bool FindPeer(std::uint32_t id, Peer* peer);
  void ForgetPeer(std::uint32_t id);
  bool KnownDead(HWND window);
  void MarkDead(HWND window);
  // endpoint_.SendTo under the shared lock; a stale file (ECONNREFUSED) is unlinked.
  int SendToPeer(const Peer& peer, const std::vector<std::uint8_t>& bytes, DWORD wait_ms);
  void SweepStaleEndpoints();

  std::mutex start_mutex_;  // Start and Stop
  int users_ = 0;           // guarded by start_mutex_
  std::atomic<bool> running_{false};

  // Shared: a send on the endpoint's socket; exclusive: opening and closing it.
  std::shared_mutex endpoint_lock_;
  BusEndpoint endpoint_;
  std::atomic<std::uint32_t> own_id_{0};
  int stop_fd_ = -1;  // the receiving thread's stop signal; set before it starts
  std::thread receiver_;
  std::atomic<std::uint64_t> next_sequence_{1};

  std::mutex mutex_;  // guards everything below
  bool stopping_ = false;
  std::unordered_map<std::uint64_t, Waiter*> waiters_;  // by sequence number
  std::unordered_map<std::uint32_t, Peer> peers_;       // endpoint files found, by endpoint id
  std::unordered_set<std::uint64_t> dead_windows_;
  std::deque<std::uint64_t> dead_order_;
  std::map<DWORD, std::shared_ptr<Relay>> relays_;  // by target thread
  std::map<SeenKey, SeenSend> seen_;
  std::deque<SeenKey> seen_order_;

  // The receiving thread's own.
  std::deque<std::pair<std::string, std::vector<std::uint8_t>>> outbox_;

  std::atomic<std::uint64_t> foreign_user_{0};
  std::atomic<std::uint64_t> bad_sender_{0};
  std::atomic<std::uint64_t> malformed_{0};
};

// Never destroyed: threads that end after main returns may still reach it through the router.
Bus& TheBus() {
  static Bus* bus = new Bus;
  return *bus;
}

std::vector<std::uint8_t> ResultBytes(std::uint32_t sender, std::uint64_t sequence, std::uint64_t target,
                                      std::uint32_t status, std::int64_t result) {
  BusDatagram answer;
  answer.kind = BusKind::Result;
  answer.sender = sender;
  answer.sequence = sequence;
  answer.target = target;
  answer.status = status;
  answer.result = result;
  return EncodeBusDatagram(answer);
}

BOOL Bus::Start() {
  std::lock_guard<std::mutex> start(start_mutex_);
  if (users_ > 0) {
    ++users_;
    return TRUE;
  }
  std::string directory = DefaultRendezvousDirectory();
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  if (!PrepareRendezvousDirectory(directory)) return FALSE;
  const std::uint32_t own = Os().process_id();
  {
    std::unique_lock<std::shared_mutex> exclusive(endpoint_lock_);
    if (!endpoint_.Open(directory, own)) return FALSE;
  }
  auto close_endpoint = [this] {
    std::unique_lock<std::shared_mutex> exclusive(endpoint_lock_);
    endpoint_.Close();
  };
  stop_fd_ = Os().wake_fd_open();
  if (stop_fd_ < 0) {
    const int error = errno;
    close_endpoint();
    return FailWith(ErrorFromErrno(error));
  }
  // A random start, so that a later process with this pid never repeats the numbers that a
  // receiver still remembers from this one.
  std::uint64_t first = 0;
  if (!Os().random_bytes(&first, sizeof first)) first = Now() << 20;
  next_sequence_.store(first | 1, std::memory_order_relaxed);
  own_id_.store(own, std::memory_order_release);
  SweepStaleEndpoints();
  running_.store(true, std::memory_order_release);
  try {
    receiver_ = std::thread(&Bus::ReceiveLoop, this);
  } catch (const std::system_error&) {
    running_.store(false, std::memory_order_release);
    Os().wake_fd_close(stop_fd_);
    stop_fd_ = -1;
    close_endpoint();
    return FailWith(ERROR_NOT_ENOUGH_MEMORY);
  }
  SetRemoteWindowRouter(this);
  users_ = 1;
  return TRUE;
}

void Bus::Stop() {
  std::lock_guard<std::mutex> start(start_mutex_);
  if (users_ == 0) return;
  if (--users_ > 0) return;
  SetRemoteWindowRouter(nullptr);
  running_.store(false, std::memory_order_release);
  std::vector<std::shared_ptr<Relay>> relays;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
    for (auto& [sequence, waiter] : waiters_) {
      if (waiter->done) continue;
      waiter->done = true;
      waiter->status = ERROR_INVALID_WINDOW_HANDLE;
      SetEvent(waiter->event);
    }
    for (auto& [thread, relay] : relays_) {
      relay->wake.notify_all();
      relays.push_back(relay);
    }
  }
  Os().wake_fd_signal(stop_fd_);
  if (receiver_.joinable()) receiver_.join();
  // A relay ends between two slices of its hand-over, or when the procedure it waits for returns.
  for (auto& relay : relays)
    if (relay->thread.joinable()) relay->thread.join();
  {
    std::unique_lock<std::shared_mutex> exclusive(endpoint_lock_);
    endpoint_.Close();
  }
  Os().wake_fd_close(stop_fd_);
  stop_fd_ = -1;
  outbox_.clear();
  std::lock_guard<std::mutex> guard(mutex_);
  relays_.clear();
  peers_.clear();
  dead_windows_.clear();
  dead_order_.clear();
  seen_.clear();
  seen_order_.clear();
  stopping_ = false;
  own_id_.store(0, std::memory_order_release);
}

std::string Bus::Directory() {
  std::shared_lock<std::shared_mutex> shared(endpoint_lock_);
  return endpoint_.IsOpen() ? endpoint_.Directory() : std::string();
}

std::string Bus::EndpointPath() {
  std::shared_lock<std::shared_mutex> shared(endpoint_lock_);
  return endpoint_.IsOpen() ? endpoint_.Path() : std::string();
}

DWORD Bus::SourceOf(DWORD sender_thread, DWORD own) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& [thread, relay] : relays_)
    if (relay->thread_id == sender_thread && relay->current_source != 0) return relay->current_source;
  return own;
}

SameMachineBusCounters Bus::Counters() const {
  SameMachineBusCounters counters;
  counters.foreign_user = foreign_user_.load(std::memory_order_relaxed);
  counters.bad_sender = bad_sender_.load(std::memory_order_relaxed);
  counters.malformed = malformed_.load(std::memory_order_relaxed);
  return counters;
}

void Bus::SweepStaleEndpoints() {
  const std::string directory = endpoint_.Directory();
  std::vector<std::string> names;
  if (Os().dir_entries(directory.c_str(), &names) != 0) return;
  for (const std::string& name : names) {
    std::uint32_t id = 0;
    std::uint32_t pid = 0;
    if (!ParseEndpointFileName(name, &id, &pid) || ProcessAlive(pid)) continue;
    OsPathInfo info;
    const std::string path = directory + "/" + name;
    if (IsOurSocket(path, &info)) Os().file_unlink(path.c_str());
  }
}

// ---------------------------------------------------------------------------------------------
// Finding other endpoints

bool Bus::FindPeer(std::uint32_t id, Peer* peer) {
  if (id == 0) return false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = peers_.find(id);
    if (it != peers_.end()) *peer = it->second;
  }
  OsPathInfo info;
  if (!peer->path.empty()) {
    if (IsOurSocket(peer->path, &info) && info.inode == peer->inode) return true;
    ForgetPeer(id);
  }
  const std::string directory = Directory();
  if (directory.empty()) return false;
  // A bus's endpoint id is its process id, so the usual name is tried before the directory is read.
  Peer found;
  std::string path = directory + "/" + EndpointFileName(id, id);
  if (IsOurSocket(path, &info)) {
    found = Peer{path, id, info.inode};
  } else {
    std::vector<std::string> names;
    if (Os().dir_entries(directory.c_str(), &names) != 0) return false;
    for (const std::string& name : names) {
      std::uint32_t named_id = 0;
      std::uint32_t pid = 0;
      if (!ParseEndpointFileName(name, &named_id, &pid) || named_id != id) continue;
      path = directory + "/" + name;
      if (!IsOurSocket(path, &info)) continue;
      found = Peer{path, pid, info.inode};
      if (ProcessAlive(pid)) break;  // of two files with this id, the living one
    }
    if (found.path.empty()) return false;
  }
  *peer = found;
  std::lock_guard<std::mutex> guard(mutex_);
  peers_[id] = found;
  return true;
}

void Bus::ForgetPeer(std::uint32_t id) {
  std::lock_guard<std::mutex> guard(mutex_);
  peers_.erase(id);
}

bool Bus::KnownDead(HWND window) {
  std::lock_guard<std::mutex> guard(mutex_);
  return dead_windows_.count(reinterpret_cast<std::uintptr_t>(window)) != 0;
}

void Bus::MarkDead(HWND window) {
  const std::uint64_t key = reinterpret_cast<std::uintptr_t>(window);
  std::lock_guard<std::mutex> guard(mutex_);
  if (!dead_windows_.insert(key).second) return;
  dead_order_.push_back(key);
  if (dead_order_.size() > kMaxDeadWindows) {
    dead_windows_.erase(dead_order_.front());
    dead_order_.pop_front();
  }
}

int Bus::SendToPeer(const Peer& peer, const std::vector<std::uint8_t>& bytes, DWORD wait_ms) {
  int error;
  {
    std::shared_lock<std::shared_mutex> shared(endpoint_lock_);
    error = endpoint_.SendTo(peer.path, bytes.data(), bytes.size(), wait_ms);
  }
  if (error == ECONNREFUSED) UnlinkIfSame(peer.path, peer.inode);
  if (error == ECONNREFUSED || error == ENOENT) {
    std::uint32_t id = 0;
    std::uint32_t pid = 0;
    if (ParseEndpointFileName(BaseName(peer.path), &id, &pid)) ForgetPeer(id);
  }
  return error;
}

// ---------------------------------------------------------------------------------------------
// The router: this process's side of windows elsewhere

BOOL Bus::IsWindow(HWND window) {
  if (!Running() || KnownDead(window)) return FALSE;
  Peer peer;
  if (!FindPeer(HighHalf(window), &peer)) return FALSE;
  if (!ProcessAlive(peer.pid)) {
    UnlinkIfSame(peer.path, peer.inode);
    ForgetPeer(HighHalf(window));
    return FALSE;
  }
  return TRUE;
}

BOOL Bus::PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Peer peer;
  if (!Running() || KnownDead(window) || !FindPeer(HighHalf(window), &peer) || !ProcessAlive(peer.pid))
    return FailWith(ERROR_INVALID_WINDOW_HANDLE);
  BusDatagram post;
  post.kind = BusKind::Post;
  post.sender = own_id_.load(std::memory_order_acquire);
  post.target = reinterpret_cast<std::uintptr_t>(window);
  post.message = message;
  post.wparam = wParam;
  post.lparam = static_cast<std::uint64_t>(lParam);
  const int error = SendToPeer(peer, EncodeBusDatagram(post), kPostWaitMs);
  if (error == 0) return TRUE;
  return FailWith(error == EAGAIN ? ERROR_NOT_ENOUGH_QUOTA : ERROR_INVALID_WINDOW_HANDLE);
}

void Bus::Broadcast(UINT message, WPARAM wParam, LPARAM lParam) {
  if (t_delivering_broadcast || !Running()) return;
  const std::string directory = Directory();
  const std::uint32_t own = own_id_.load(std::memory_order_acquire);
  std::vector<std::string> names;
  if (directory.empty() || Os().dir_entries(directory.c_str(), &names) != 0) return;
  BusDatagram post;
  post.kind = BusKind::Post;
  post.sender = own;
  post.target = kBusBroadcastTarget;
  post.message = message;
  post.wparam = wParam;
  post.lparam = static_cast<std::uint64_t>(lParam);
  const std::vector<std::uint8_t> bytes = EncodeBusDatagram(post);
  for (const std::string& name : names) {
    std::uint32_t id = 0;
    std::uint32_t pid = 0;
    if (!ParseEndpointFileName(name, &id, &pid) || id == own) continue;
    Peer peer;
    OsPathInfo info;
    peer.path = directory + "/" + name;
    if (!IsOurSocket(peer.path, &info)) continue;
    peer.pid = pid;
    peer.inode = info.inode;
    if (!ProcessAlive(pid)) {
      UnlinkIfSame(peer.path, peer.inode);
      continue;
    }
    // A full queue gets a moment, then misses the broadcast, as a full local queue would.
    if (SendToPeer(peer, bytes, 0) == EAGAIN) SendToPeer(peer, bytes, kBroadcastWaitMs);
  }
}

LRESULT Bus::SendMessageTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                                UINT timeout_ms, DWORD_PTR* result) {
  const std::uint32_t peer_id = HighHalf(window);
  Peer peer;
  if (!Running() || KnownDead(window) || !FindPeer(peer_id, &peer) || !ProcessAlive(peer.pid))
    return FailWith(ERROR_INVALID_WINDOW_HANDLE);
  BusDatagram send;
  send.kind = BusKind::Send;
  send.sender = own_id_.load(std::memory_order_acquire);
  send.target = reinterpret_cast<std::uintptr_t>(window);
  send.message = message;
  send.wparam = wParam;
  send.lparam = static_cast<std::uint64_t>(lParam);
  if (message == WM_COPYDATA) {
    // The message layer has checked the block before routing it here.
    const auto* block = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (block->cbData > kMaxCopyDataBytes) return FailWith(ERROR_INVALID_PARAMETER);
    send.lparam = static_cast<std::uint64_t>(block->dwData);
    const auto* bytes = static_cast<const std::uint8_t*>(block->lpData);
    if (block->cbData > 0) send.data.assign(bytes, bytes + block->cbData);
  }

  const bool retry = t_unanswered.valid && t_unanswered.target == send.target &&
                     t_unanswered.message == send.message && t_unanswered.wparam == send.wparam &&
                     t_unanswered.lparam == send.lparam && t_unanswered.data == send.data;
  send.sequence = retry ? t_unanswered.sequence : next_sequence_.fetch_add(1, std::memory_order_relaxed);
  t_unanswered.valid = false;

  Waiter waiter;
  waiter.peer = peer_id;
  waiter.target = send.target;
  waiter.event = AnswerEvent();
  if (waiter.event == nullptr) return FailWith(ERROR_NOT_ENOUGH_MEMORY);
  ResetEvent(waiter.event);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopping_) return FailWith(ERROR_INVALID_WINDOW_HANDLE);
    waiters_[send.sequence] = &waiter;
  }
  struct Unregister {
    Bus* bus;
    std::uint64_t sequence;
    ~Unregister() {
      std::lock_guard<std::mutex> guard(bus->mutex_);
      bus->waiters_.erase(sequence);
    }
  } unregister{this, send.sequence};

  const bool infinite = timeout_ms == INFINITE;
  const std::uint64_t deadline = Now() + timeout_ms;
  auto fail_gone = [&] {
    MarkDead(window);
    return FailWith(ERROR_INVALID_WINDOW_HANDLE);
  };

  // Out: waits for room in the receiver's queue while its process lives and time is left.
  std::vector<std::uint8_t> bytes = EncodeBusDatagram(send);
  for (;;) {
    const std::uint64_t now = Now();
    const std::uint32_t left =
        infinite ? INFINITE : static_cast<std::uint32_t>(deadline > now ? deadline - now : 0);
    Put32(bytes.data() + 36, left);
    const int error =
        SendToPeer(peer, bytes, infinite ? kLivenessCheckMs : std::min<DWORD>(left, kLivenessCheckMs));
    if (error == 0) break;
    if (error == ECONNREFUSED || error == ENOENT) return fail_gone();
    if (error == EMSGSIZE) return FailWith(ERROR_INVALID_PARAMETER);
    if (error == ENOBUFS || error == ENOMEM) return FailWith(ERROR_NOT_ENOUGH_MEMORY);
    if (error != EAGAIN) return FailWith(ERROR_INVALID_WINDOW_HANDLE);
    if (!ProcessAlive(peer.pid)) return fail_gone();
    // Never sent: the time-out is a definite "not delivered".
    if (!infinite && Now() >= deadline) return FailWith(ERROR_TIMEOUT);
  }

  // Back: the answer, up to kSendGraceMs past the time-out for the receiver's definite one.
  const std::uint64_t limit = deadline + kSendGraceMs;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (waiter.done) break;
    }
    const std::uint64_t now = Now();
    if (!infinite && now >= limit) {
      t_unanswered =
          UnansweredSend{true, send.target, send.message, send.wparam, send.lparam, send.data, send.sequence};
      return FailWith(ERROR_TIMEOUT);
    }
    const DWORD slice = infinite ? kLivenessCheckMs
                                 : static_cast<DWORD>(std::min<std::uint64_t>(limit - now, kLivenessCheckMs));
    const DWORD waited = (flags & SMTO_BLOCK) != 0
                             ? WaitForSingleObject(waiter.event, slice)
                             : MsgWaitForMultipleObjects(1, &waiter.event, FALSE, slice, QS_SENDMESSAGE);
    if (waited == WAIT_TIMEOUT && !ProcessAlive(peer.pid)) {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!waiter.done) {
        waiter.done = true;
        waiter.status = ERROR_INVALID_WINDOW_HANDLE;
      }
    }
  }
  if (waiter.status == ERROR_INVALID_WINDOW_HANDLE) return fail_gone();
  if (waiter.status != 0) return FailWith(waiter.status);
  if (result != nullptr) *result = static_cast<DWORD_PTR>(waiter.result);
  return TRUE;
}

LRESULT Bus::SendCopyData(HWND window, WPARAM wParam, const COPYDATASTRUCT* block, UINT flags,
                          UINT timeout_ms, DWORD_PTR* result) {
  // Another process's window: its bus answers once the block is queued there.
  const DWORD thread = GetWindowThreadProcessId(window, nullptr);
  if (!Running() || thread == 0 || thread == GetCurrentThreadId())
    return ::SendMessageTimeout(window, WM_COPYDATA, wParam, reinterpret_cast<LPARAM>(block), flags,
                                timeout_ms, result);
  if (block->cbData > kMaxCopyDataBytes) return FailWith(ERROR_INVALID_PARAMETER);
  RelayItem item;
  item.sender = own_id_.load(std::memory_order_acquire);
  item.target = window;
  item.message = WM_COPYDATA;
  item.wparam = wParam;
  item.lparam = static_cast<LPARAM>(block->dwData);
  const auto* bytes = static_cast<const std::uint8_t*>(block->lpData);
  if (block->cbData > 0) item.data.assign(bytes, bytes + block->cbData);
  item.acknowledged = true;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    Relay* relay = stopping_ ? nullptr : RelayForLocked(thread);
    if (relay == nullptr) return FailWith(ERROR_INVALID_WINDOW_HANDLE);
    if (relay->items.size() >= kMaxRelayedMessages || relay->bytes + item.data.size() > kMaxRelayedBytes)
      return FailWith(ERROR_NOT_ENOUGH_QUOTA);
    relay->bytes += item.data.size();
    relay->items.push_back(std::move(item));
    relay->wake.notify_one();
  }
  if (result != nullptr) *result = 0;
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// The receiving side

void Bus::ReceiveLoop() {
  std::vector<std::uint8_t> buffer(kMaxBusDatagram + 1);
  const int fd = endpoint_.Descriptor();  // fixed while this thread runs
  for (;;) {
    OsPollEntry entries[2];
    entries[0].fd = fd;
    entries[0].want_read = true;
    entries[1].fd = stop_fd_;
    entries[1].want_read = true;
    const int ready = Os().sock_poll(entries, 2, outbox_.empty() ? -1 : kOutboxRetryMs);
    if (entries[1].readable) return;
    if (ready < 0) {
      Os().sleep_ms(1);  // nothing sensible to do but try again
      continue;
    }
    FlushOutbox();
    if (!entries[0].readable) continue;
    for (int i = 0; i < kReceiveBatch; ++i) {
      OsLocalPeer from;
      const std::int64_t got = endpoint_.Receive(buffer.data(), buffer.size(), &from);
      if (got < 0) break;
      HandleDatagram(buffer.data(), got, from);
    }
  }
}

void Bus::HandleDatagram(const std::uint8_t* bytes, std::int64_t size, const OsLocalPeer& from) {
  if (!from.has_credentials || from.uid != Os().user_id()) {
    foreign_user_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::uint32_t id = 0;
  std::uint32_t pid = 0;
  if (!ParseEndpointFileName(BaseName(from.path), &id, &pid) || pid != from.pid) {
    bad_sender_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  BusDatagram datagram;
  if (size > static_cast<std::int64_t>(kMaxBusDatagram) ||
      !DecodeBusDatagram(bytes, static_cast<std::size_t>(size), &datagram) || datagram.sender != id) {
    malformed_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  switch (datagram.kind) {
    case BusKind::Post:
      HandlePost(datagram);
      break;
    case BusKind::Send:
      HandleSend(datagram, from.path);
      break;
    case BusKind::Result:
      HandleResult(datagram);
      break;
  }
}

void Bus::HandlePost(const BusDatagram& datagram) {
  const auto wparam = static_cast<WPARAM>(datagram.wparam);
  const auto lparam = static_cast<LPARAM>(datagram.lparam);
  if (datagram.target == kBusBroadcastTarget) {
    t_delivering_broadcast = true;
    ::PostMessage(HWND_BROADCAST, datagram.message, wparam, lparam);
    t_delivering_broadcast = false;
    return;
  }
  const HWND target = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(datagram.target));
  // Only to windows of this process: the bus never forwards. A window that is gone drops it.
  if (HighHalf(target) == own_id_.load(std::memory_order_acquire))
    ::PostMessage(target, datagram.message, wparam, lparam);
}

void Bus::HandleSend(BusDatagram& datagram, const std::string& reply_path) {
  const SeenKey key{datagram.sender, datagram.sequence};
  {
    std::unique_lock<std::mutex> lock(mutex_);
    auto seen = seen_.find(key);
    if (seen != seen_.end()) {
      // A retry: answered again from the record, never delivered twice. One still being handed
      // on is answered when it is done.
      if (!seen->second.answered) return;
      const SeenSend answer = seen->second;
      lock.unlock();
      AnswerNow(reply_path, datagram.sequence, datagram.target, answer.status, answer.result);
      return;
    }
    RecordSeenLocked(key, SeenSend{});
  }
  auto refuse = [&](std::uint32_t status) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      RecordSeenLocked(key, SeenSend{true, status, 0});
    }
    AnswerNow(reply_path, datagram.sequence, datagram.target, status, 0);
  };
  const HWND target = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(datagram.target));
  const DWORD thread = HighHalf(target) == own_id_.load(std::memory_order_acquire)
                           ? GetWindowThreadProcessId(target, nullptr)
                           : 0;
  if (thread == 0) return refuse(ERROR_INVALID_WINDOW_HANDLE);

  RelayItem item;
  item.sender = datagram.sender;
  item.reply_path = reply_path;
  item.sequence = datagram.sequence;
  item.target = target;
  item.message = datagram.message;
  item.wparam = static_cast<WPARAM>(datagram.wparam);
  item.lparam = static_cast<LPARAM>(datagram.lparam);
  item.data = std::move(datagram.data);
  item.acknowledged = datagram.message == WM_COPYDATA;
  if (!item.acknowledged && datagram.wait_ms != INFINITE) {
    item.has_deadline = true;
    item.deadline = Now() + datagram.wait_ms;
  }
  const bool copy_data = item.acknowledged;
  bool queued = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    Relay* relay = stopping_ ? nullptr : RelayForLocked(thread);
    if (relay != nullptr && relay->items.size() < kMaxRelayedMessages &&
        relay->bytes + item.data.size() <= kMaxRelayedBytes) {
      relay->bytes += item.data.size();
      relay->items.push_back(std::move(item));
      relay->wake.notify_one();
      queued = true;
      if (copy_data) RecordSeenLocked(key, SeenSend{true, 0, 0});
    }
  }
  if (!queued) return refuse(Running() ? ERROR_NOT_ENOUGH_QUOTA : ERROR_INVALID_WINDOW_HANDLE);
  // WM_COPYDATA is answered once queued; its handler answers 0 and its data are already copied.
  if (copy_data) AnswerNow(reply_path, datagram.sequence, datagram.target, 0, 0);
}

void Bus::HandleResult(const BusDatagram& datagram) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = waiters_.find(datagram.sequence);
  if (it == waiters_.end()) return;  // its sender has given up
  Waiter* waiter = it->second;
  if (waiter->done || waiter->peer != datagram.sender || waiter->target != datagram.target) return;
  waiter->done = true;
  waiter->status = datagram.status;
  waiter->result = datagram.result;
  SetEvent(waiter->event);
}

void Bus::RecordSeenLocked(const SeenKey& key, const SeenSend& seen) {
  auto [it, added] = seen_.insert_or_assign(key, seen);
  if (!added) return;
  seen_order_.push_back(key);
  if (seen_order_.size() > kMaxSeenSends) {
    seen_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
}

void Bus::AnswerNow(const std::string& path, std::uint64_t sequence, std::uint64_t target,
                    std::uint32_t status, std::int64_t result) {
  std::vector<std::uint8_t> bytes =
      ResultBytes(own_id_.load(std::memory_order_acquire), sequence, target, status, result);
  int error;
  {
    std::shared_lock<std::shared_mutex> shared(endpoint_lock_);
    error = outbox_.empty() ? endpoint_.SendTo(path, bytes.data(), bytes.size(), 0) : EAGAIN;
  }
  if (error == EAGAIN) outbox_.emplace_back(path, std::move(bytes));
}

void Bus::FlushOutbox() {
  std::shared_lock<std::shared_mutex> shared(endpoint_lock_);
  while (!outbox_.empty()) {
    auto& [path, bytes] = outbox_.front();
    if (endpoint_.SendTo(path, bytes.data(), bytes.size(), 0) == EAGAIN) return;
    outbox_.pop_front();  // sent, or its sender is gone
  }
}

Relay* Bus::RelayForLocked(DWORD thread_id) {
  auto it = relays_.find(thread_id);
  if (it != relays_.end() && it->second->running) return it->second.get();
  if (it != relays_.end()) {
    // Its thread has left its loop and holds no lock: joining it is quick.
    if (it->second->thread.joinable()) it->second->thread.join();
    relays_.erase(it);
  }
  auto relay = std::make_shared<Relay>();
  try {
    relay->thread = std::thread(&Bus::RelayLoop, this, relay.get());
  } catch (const std::system_error&) {
    return nullptr;
  }
  relays_.emplace(thread_id, relay);
  return relay.get();
}

void Bus::RelayLoop(Relay* relay) {
  std::unique_lock<std::mutex> lock(mutex_);
  relay->thread_id = GetCurrentThreadId();
  for (;;) {
    if (stopping_) break;
    if (relay->items.empty()) {
      if (relay->wake.wait_for(lock, kRelayIdle, [&] { return stopping_ || !relay->items.empty(); }))
        continue;
      break;
    }
    RelayItem item = std::move(relay->items.front());
    relay->items.pop_front();
    relay->bytes -= item.data.size();
    relay->current_source = item.sender;
    lock.unlock();

    COPYDATASTRUCT copy{static_cast<ULONG_PTR>(item.lparam), static_cast<DWORD>(item.data.size()),
                        item.data.empty() ? nullptr : item.data.data()};
    const LPARAM lparam = item.message == WM_COPYDATA ? reinterpret_cast<LPARAM>(&copy) : item.lparam;
    std::uint32_t status = 0;
    std::int64_t answer_value = 0;
    for (;;) {
      DWORD slice = kRelaySliceMs;
      if (item.has_deadline) {
        const std::uint64_t now = Now();
        if (now >= item.deadline) {
          status = ERROR_TIMEOUT;
          break;
        }
        slice = static_cast<DWORD>(std::min<std::uint64_t>(slice, item.deadline - now));
      }
      DWORD_PTR answer = 0;
      // With SMTO_WAITIFSTARTED a time-out means the message was taken back undelivered, so the
      // next slice may send it again without ever delivering it twice.
      if (::SendMessageTimeout(item.target, item.message, item.wparam, lparam,
                               SMTO_BLOCK | SMTO_WAITIFSTARTED, slice, &answer) != 0) {
        answer_value = static_cast<std::int64_t>(answer);
        break;
      }
      status = GetLastError();
      if (status != ERROR_TIMEOUT) break;
      status = 0;
      if (!Running()) {
        status = ERROR_INVALID_WINDOW_HANDLE;
        break;
      }
    }

    lock.lock();
    relay->current_source = 0;
    if (item.acknowledged) continue;
    RecordSeenLocked(SeenKey{item.sender, item.sequence}, SeenSend{true, status, answer_value});
    lock.unlock();
    {
      std::shared_lock<std::shared_mutex> shared(endpoint_lock_);
      const std::vector<std::uint8_t> bytes =
          ResultBytes(own_id_.load(std::memory_order_acquire), item.sequence,
                      reinterpret_cast<std::uintptr_t>(item.target), status, answer_value);
      endpoint_.SendTo(item.reply_path, bytes.data(), bytes.size(), kAnswerWaitMs);
    }
    lock.lock();
  }
  // Left at a stop: their senders learn at once that the window is out of reach.
  std::deque<RelayItem> left = std::move(relay->items);
  relay->items.clear();
  relay->bytes = 0;
  relay->running = false;
  lock.unlock();
  if (left.empty()) return;
  std::shared_lock<std::shared_mutex> shared(endpoint_lock_);
  for (const RelayItem& item : left) {
    if (item.acknowledged) continue;
    const std::vector<std::uint8_t> bytes =
        ResultBytes(own_id_.load(std::memory_order_acquire), item.sequence,
                    reinterpret_cast<std::uintptr_t>(item.target), ERROR_INVALID_WINDOW_HANDLE, 0);
    endpoint_.SendTo(item.reply_path, bytes.data(), bytes.size(), 0);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The bus of this process

BOOL StartSameMachineBus() {
  return TheBus().Start();
}

void StopSameMachineBus() {
  TheBus().Stop();
}

bool SameMachineBusRunning() {
  return TheBus().Running();
}

std::string SameMachineBusDirectory() {
  return TheBus().Directory();
}

std::string SameMachineBusEndpointPath() {
  return TheBus().EndpointPath();
}

LRESULT SendCopyData(HWND window, WPARAM wParam, const COPYDATASTRUCT* block, UINT flags, UINT timeout_ms,
                     DWORD_PTR* result) {
  if (block == nullptr || (block->cbData > 0 && block->lpData == nullptr))
    return FailWith(ERROR_INVALID_PARAMETER);
  return TheBus().SendCopyData(window, wParam, block, flags, timeout_ms, result);
}

DWORD GetMessageSourceProcess() {
  const DWORD own = Os().process_id();
  const DWORD sender = GetMessageSenderThread();
  return sender == 0 ? own : TheBus().SourceOf(sender, own);
}

SameMachineBusCounters GetSameMachineBusCounters() {
  return TheBus().Counters();
}

// ---------------------------------------------------------------------------------------------
// The rendezvous directory

std::string DefaultRendezvousDirectory() {
  const char* chosen = std::getenv("JZ_SU_DIR");
  if (chosen != nullptr && *chosen != '\0') return chosen;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') return std::string(runtime) + "/jazmer2su";
  return std::string(P_tmpdir) + "/jazmer2su-" + std::to_string(Os().effective_user_id());
}

BOOL PrepareRendezvousDirectory(const std::string& path) {
  // A relative directory would give senders paths that their receivers cannot answer.
  if (path.empty() || path[0] != '/') return FailWith(ERROR_INVALID_PARAMETER);
  OsPathInfo info;
  if (Os().path_info(path.c_str(), &info) != 0) {
    if (errno != ENOENT) return FailWith(ErrorFromErrno(errno));
    if (Os().dir_create(path.c_str(), 0700) != 0 && errno != EEXIST) return FailWith(ErrorFromErrno(errno));
    if (Os().path_info(path.c_str(), &info) != 0) return FailWith(ErrorFromErrno(errno));
  }
  if (info.kind != OsPathKind::Directory || info.uid != Os().effective_user_id() || (info.mode & 077) != 0 ||
      (info.mode & 0700) != 0700)
    return FailWith(ERROR_ACCESS_DENIED);
  return TRUE;
}

std::string EndpointFileName(std::uint32_t id, std::uint32_t pid) {
  return std::to_string(id) + "-" + std::to_string(pid);
}

bool ParseEndpointFileName(const std::string& name, std::uint32_t* id, std::uint32_t* pid) {
  const std::size_t hyphen = name.find('-');
  if (hyphen == std::string::npos) return false;
  return ParseNumber(name.substr(0, hyphen), id) && ParseNumber(name.substr(hyphen + 1), pid);
}

// ---------------------------------------------------------------------------------------------
// Datagrams

std::vector<std::uint8_t> EncodeBusDatagram(const BusDatagram& datagram) {
  const bool result = datagram.kind == BusKind::Result;
  std::vector<std::uint8_t> bytes(result ? kBusResultSize : kBusMessageSize + datagram.data.size(), 0);
  std::uint8_t* p = bytes.data();
  Put32(p, kBusMark);
  p[4] = kBusVersion;
  p[5] = static_cast<std::uint8_t>(datagram.kind);
  Put32(p + 8, datagram.sender);
  Put64(p + 16, datagram.kind == BusKind::Post ? 0 : datagram.sequence);
  Put64(p + 24, datagram.target);
  if (result) {
    Put32(p + 32, datagram.status);
    Put64(p + 40, static_cast<std::uint64_t>(datagram.result));
    return bytes;
  }
  Put32(p + 32, datagram.message);
  Put32(p + 36, datagram.kind == BusKind::Send ? datagram.wait_ms : 0);
  Put64(p + 40, datagram.wparam);
  Put64(p + 48, datagram.lparam);
  Put32(p + 56, static_cast<std::uint32_t>(datagram.data.size()));
  if (!datagram.data.empty()) std::memcpy(p + kBusMessageSize, datagram.data.data(), datagram.data.size());
  return bytes;
}

bool DecodeBusDatagram(const void* data, std::size_t size, BusDatagram* datagram) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (p == nullptr || size < kBusHeaderSize) return false;
  if (Get32(p) != kBusMark || p[4] != kBusVersion || Get16(p + 6) != 0 || Get32(p + 12) != 0) return false;
  BusDatagram out;
  switch (p[5]) {
    case static_cast<std::uint8_t>(BusKind::Post):
    case static_cast<std::uint8_t>(BusKind::Send):
    case static_cast<std::uint8_t>(BusKind::Result):
      out.kind = static_cast<BusKind>(p[5]);
      break;
    default:
      return false;
  }
  out.sender = Get32(p + 8);
  out.sequence = Get64(p + 16);
  if (out.sender == 0) return false;
  if (out.kind == BusKind::Result) {
    if (size != kBusResultSize || Get32(p + 36) != 0) return false;
    out.target = Get64(p + 24);
    out.status = Get32(p + 32);
    out.result = static_cast<std::int64_t>(Get64(p + 40));
    *datagram = std::move(out);
    return true;
  }
  if (size < kBusMessageSize || Get32(p + 60) != 0) return false;
  out.target = Get64(p + 24);
  out.message = Get32(p + 32);
  out.wait_ms = Get32(p + 36);
  out.wparam = Get64(p + 40);
  out.lparam = Get64(p + 48);
  const std::uint32_t length = Get32(p + 56);
  if (length > kMaxCopyDataBytes || size != kBusMessageSize + length) return false;
  if (out.kind == BusKind::Post) {
    if (out.sequence != 0 || out.wait_ms != 0 || length != 0 || out.message == WM_COPYDATA) return false;
  } else if (length != 0 && out.message != WM_COPYDATA) {
    return false;
  }
  if (out.target == 0 || (out.target == kBusBroadcastTarget && out.kind != BusKind::Post)) return false;
  out.data.assign(p + kBusMessageSize, p + size);
  *datagram = std::move(out);
  return true;
}

// ---------------------------------------------------------------------------------------------
// BusEndpoint

BusEndpoint::~BusEndpoint() {
  Close();
}

BOOL BusEndpoint::Open(const std::string& directory, std::uint32_t id) {
  if (fd_ >= 0 || id == 0) return FailWith(ERROR_INVALID_PARAMETER);
  const std::string path = directory + "/" + EndpointFileName(id, Os().process_id());
  const int fd = Os().local_socket();
  if (fd < 0) return FailWith(ErrorFromErrno(errno));
  auto fail = [fd](int error) {
    Os().sock_close(fd);
    return FailWith(ErrorFromErrno(error));
  };
  if (Os().local_set_option(fd, OsLocalOption::PassCredentials, 1) != 0 ||
      Os().local_set_option(fd, OsLocalOption::SendBuffer, kEndpointBufferBytes) != 0 ||
      Os().local_set_option(fd, OsLocalOption::ReceiveBuffer, kEndpointBufferBytes) != 0 ||
      Os().local_set_option(fd, OsLocalOption::SendTimeoutMs, kSendSliceMs) != 0)
    return fail(errno);
  if (Os().local_bind(fd, path.c_str()) != 0) {
    if (errno != EADDRINUSE) return fail(errno);
    // The name holds this process's pid, so its file is left over, unless a socket is still
    // bound there (another endpoint of ours with this id). A probe from a second socket tells:
    // the bound one would have been bound automatically by a send with credentials passed.
    OsPathInfo info;
    if (Os().path_info(path.c_str(), &info) != 0 || info.kind != OsPathKind::Socket) return fail(EADDRINUSE);
    const int probe = Os().local_socket();
    if (probe < 0) return fail(errno);
    const bool stale = Os().local_send(probe, "", 0, path.c_str(), false) < 0 && errno == ECONNREFUSED;
    Os().sock_close(probe);
    if (!stale) return fail(EADDRINUSE);
    Os().file_unlink(path.c_str());
    if (Os().local_bind(fd, path.c_str()) != 0) return fail(errno);
  }
  fd_ = fd;
  id_ = id;
  directory_ = directory;
  path_ = path;
  return TRUE;
}

void BusEndpoint::Close() {
  if (fd_ < 0) return;
  // Unlinked first, so that senders see the file gone rather than a refusing socket.
  Os().file_unlink(path_.c_str());
  Os().sock_close(fd_);
  fd_ = -1;
  id_ = 0;
  directory_.clear();
  path_.clear();
}

int BusEndpoint::SendTo(const std::string& path, const void* data, std::size_t size, DWORD wait_ms) {
  if (fd_ < 0) return EBADF;
  const std::uint64_t deadline = Now() + wait_ms;
  for (;;) {
    // A blocking send gives up after kSendSliceMs (SO_SNDTIMEO) and the loop looks at the clock.
    if (Os().local_send(fd_, data, size, path.c_str(), wait_ms > 0) >= 0) return 0;
    const int error = errno;
    if (error != EAGAIN && error != EWOULDBLOCK) return error;
    if (wait_ms == 0 || Now() >= deadline) return EAGAIN;
  }
}

std::int64_t BusEndpoint::Receive(void* buffer, std::size_t size, OsLocalPeer* peer) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  return Os().local_receive(fd_, buffer, size, peer);
}
