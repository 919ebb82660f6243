#include "platform/messages.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/kernel.h"
#include "platform/messages_testing.h"
#include "platform/oscalls.h"
#include "platform/tick.h"

// Lock: every window, queue and timer below is guarded by the kernel lock (the one that guards
// handles and waits), so that a message-aware wait decides "a handle or input" in one step, and a
// post, a send or a timer change wakes a waiting thread without a lost wake-up. Procedures, hooks
// and the router are never called with the lock held, and nothing that may own a procedure (a
// window record) is destroyed with it held: a bound procedure's captures may take the lock.

namespace {

constexpr DWORD kMinTimerMs = 10;
constexpr DWORD kMaxTimerMs = 0x7FFFFFFF;
const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(~std::uintptr_t{0});

struct ThreadQueue;

struct Window {
  std::shared_ptr<ThreadQueue> queue;  // the owner thread's
  WNDPROC plain = nullptr;
  WindowProcedure bound;
};

enum class SendState { Queued, Running, Done };

// A message sent from one thread to a window of another. Shared by the sender, who may give up
// (time-out) and leave, and the target thread, which may be running the procedure at that moment.
struct SentMessage {
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
  DWORD sender = 0;                     // thread woken when the message is done
  SendState state = SendState::Queued;  // guarded by the kernel lock, as the two below
  bool answered = false;                // the procedure ran; result holds what it returned
  LRESULT result = 0;
  // WM_COPYDATA only: the target's own copy of the block and its data.
  COPYDATASTRUCT copy{};
  std::vector<unsigned char> data;
  // Queued by QueueCopyData: nobody waits for it, and it came from this process.
  bool detached = false;
  DWORD source_process = 0;
};

struct Timer {
  HWND hwnd;
  UINT_PTR id;
  DWORD period;
  std::uint64_t due;  // Os().monotonic_ms() at which the next WM_TIMER may be retrieved
};

struct ThreadQueue {
  explicit ThreadQueue(DWORD id) : thread_id(id) {}
  const DWORD thread_id;
  bool alive = true;  // false once the thread has ended
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;  // incoming, oldest first
  bool quit = false;
  int quit_code = 0;
  bool woken = false;               // WakeThreadQueue since the last peek began
  DWORD new_input = 0;              // QS_POSTMESSAGE: posted input arrived since the last peek
  std::uint64_t last_peek = 0;      // a timer that fell due after this counts as new input
  std::uint64_t last_activity = 0;  // the owner's last look at its queue, for SMTO_ABORTIFHUNG
  int waiting = 0;                  // message-aware waits of the owner in progress
  std::vector<Timer> timers;        // of this thread's windows, in the order they were set
  int fd = -1;                      // wake descriptor, made on request
  bool fd_readable = false;         // its counter is above 0
  std::size_t detached = 0;         // messages of `sent` from QueueCopyData, and their data bytes
  std::size_t detached_bytes = 0;
  std::size_t detached_in_hand = 0;  // from QueueCopyData and not yet done: queued or running
};

struct Registry {
  // Ordered by handle, which is creation order: broadcasts reach windows in that order.
  std::map<std::uintptr_t, std::shared_ptr<Window>> windows;
  std::unordered_map<DWORD, std::shared_ptr<ThreadQueue>> queues;
  std::uint32_t next_window = 1;  // low half of the next handle; 0 once every value is used
};

// Never destroyed, like the kernel: threads that end after main returns still detach.
Registry& Reg() {
  static Registry* registry = new Registry;
  return *registry;
}

std::atomic<RemoteWindowRouter*> g_router{nullptr};
// One a slot (OwnDescriptorSlot).
constexpr int kOwnSourceSlots = 2;
std::atomic<OwnDescriptorSource*> g_own_sources[kOwnSourceSlots] = {};

void ForgetOwnDescriptors(DWORD thread_id) {
  for (auto& slot : g_own_sources)
    if (OwnDescriptorSource* source = slot.load(std::memory_order_acquire)) source->Forget(thread_id);
}

std::uintptr_t Key(HWND window) {
  return reinterpret_cast<std::uintptr_t>(window);
}

std::uintptr_t ProcessBits() {
  static const std::uintptr_t bits = std::uintptr_t{Os().process_id()} << 32;
  return bits;
}

// A handle that names a window of another process (whose id is its high half).
bool IsRemote(HWND window) {
  const std::uintptr_t high = Key(window) >> 32;
  return high != 0 && high != (ProcessBits() >> 32) && window != kThreadMessagesOnly;
}

RemoteWindowRouter* RouterFor(HWND window) {
  return IsRemote(window) ? g_router.load(std::memory_order_acquire) : nullptr;
}

// The calling thread's queue; it detaches when the thread ends.
struct QueueSlot {
  std::shared_ptr<ThreadQueue> queue;
  ~QueueSlot();
};
thread_local QueueSlot t_queue;
thread_local QueueHook t_hook;
thread_local bool t_in_hook = false;
// The thread whose sent message the calling thread's procedure is running (0: none), and the
// process a message from QueueCopyData came from (0: none).
thread_local DWORD t_sender_thread = 0;
thread_local DWORD t_source_process = 0;

// Sets both for one procedure call and restores them after, nesting included.
class SenderScope {
 public:
  explicit SenderScope(DWORD sender, DWORD source = 0)
      : saved_(t_sender_thread), saved_source_(t_source_process) {
    t_sender_thread = sender;
    t_source_process = source;
  }
  ~SenderScope() {
    t_sender_thread = saved_;
    t_source_process = saved_source_;
  }
  SenderScope(const SenderScope&) = delete;
  SenderScope& operator=(const SenderScope&) = delete;

 private:
  DWORD saved_;
  DWORD saved_source_;
};

void DetachCurrentQueue();

// REQUIRES: the kernel lock is held.
ThreadQueue& CurrentQueueLocked() {
  if (!t_queue.queue) {
    jzkernel::SetThreadExitHook(&DetachCurrentQueue);
    auto queue = std::make_shared<ThreadQueue>(jzkernel::CurrentThreadId());
    queue->last_activity = Os().monotonic_ms();
    Reg().queues[queue->thread_id] = queue;
    t_queue.queue = std::move(queue);
  }
  return *t_queue.queue;
}

ThreadQueue& CurrentQueue() {
  jzkernel::KernelGuard guard(jzkernel::KernelLock());
  return CurrentQueueLocked();
}

std::shared_ptr<Window> FindLocked(HWND window) {
  auto& windows = Reg().windows;
  auto it = windows.find(Key(window));
  return it == windows.end() ? nullptr : it->second;
}

bool HasInputLocked(const ThreadQueue& queue) {
  return !queue.posted.empty() || !queue.sent.empty() || queue.quit || queue.woken;
}

// Makes the descriptor's readiness follow the queue. A failed descriptor call leaves the flag as
// it was, so the next change tries again.
void SyncDescriptorLocked(ThreadQueue& queue) {
  if (queue.fd < 0) return;
  const bool want = HasInputLocked(queue);
  if (want == queue.fd_readable) return;
  if (want ? Os().wake_fd_signal(queue.fd) : Os().wake_fd_clear(queue.fd)) queue.fd_readable = want;
}

void WakeQueueLocked(ThreadQueue& queue) {
  SyncDescriptorLocked(queue);
  jzkernel::WakeThreadLocked(queue.thread_id);
}

// 0 or the error of a post that is refused.
DWORD PostLocked(ThreadQueue& queue, const MSG& msg) {
  if (!queue.alive) return ERROR_INVALID_WINDOW_HANDLE;
  if (queue.posted.size() >= kMaxPostedMessages) return ERROR_NOT_ENOUGH_QUOTA;
  queue.posted.push_back(msg);
  queue.new_input |= QS_POSTMESSAGE;
  WakeQueueLocked(queue);
  return 0;
}

void CompleteLocked(SentMessage& sent, bool answered, LRESULT result) {
  sent.state = SendState::Done;
  sent.answered = answered;
  sent.result = result;
  if (!sent.detached) jzkernel::WakeThreadLocked(sent.sender);
}

// A message leaves the queue's `sent`: a detached one no longer counts against its bounds.
void TakenFromSentLocked(ThreadQueue& queue, const SentMessage& sent) {
  if (!sent.detached) return;
  --queue.detached;
  queue.detached_bytes -= sent.data.size();
}

bool IsHungLocked(const ThreadQueue& queue, std::uint64_t now) {
  return queue.waiting == 0 && now > queue.last_activity && now - queue.last_activity > kHungThreadMs;
}

LRESULT CallProcedure(const Window& window, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  return window.bound ? window.bound(hwnd, message, wparam, lparam)
                      : window.plain(hwnd, message, wparam, lparam);
}

// Answers a sent message when the procedure returns, or with 0 when it throws.
class SendAnswer {
 public:
  explicit SendAnswer(SentMessage& sent) : sent_(sent) {}
  ~SendAnswer() {
    jzkernel::KernelGuard guard(jzkernel::KernelLock());
    CompleteLocked(sent_, true, result);
  }
  SendAnswer(const SendAnswer&) = delete;
  SendAnswer& operator=(const SendAnswer&) = delete;
  LRESULT result = 0;

 private:
  SentMessage& sent_;
};

// Runs the procedures of every message sent to this thread, oldest first, including those that
// arrive meanwhile. Thread: the queue's owner.
void DeliverSentMessages(ThreadQueue& queue) {
  for (;;) {
    std::shared_ptr<Window> window;  // declared before the lock: may hold the last reference
    std::shared_ptr<SentMessage> sent;
    {
      jzkernel::KernelGuard guard(jzkernel::KernelLock());
      if (queue.sent.empty()) return;
      sent = std::move(queue.sent.front());
      queue.sent.pop_front();
      TakenFromSentLocked(queue, *sent);
      SyncDescriptorLocked(queue);
      window = FindLocked(sent->hwnd);
      if (window == nullptr || window->queue.get() != &queue) {
        if (sent->detached && queue.detached_in_hand > 0) --queue.detached_in_hand;
        CompleteLocked(*sent, false, 0);
        continue;
      }
      sent->state = SendState::Running;
    }
    // A block from QueueCopyData is in hand until its procedure has returned (or thrown).
    struct DoneInHand {
      ThreadQueue& queue;
      bool detached;
      ~DoneInHand() {
        if (!detached) return;
        jzkernel::KernelGuard guard(jzkernel::KernelLock());
        if (queue.detached_in_hand > 0) --queue.detached_in_hand;
      }
    } done_in_hand{queue, sent->detached};
    const LPARAM lparam = sent->message == WM_COPYDATA ? reinterpret_cast<LPARAM>(&sent->copy) : sent->lparam;
    SendAnswer answer(*sent);
    SenderScope scope(sent->sender, sent->source_process);
    answer.result = CallProcedure(*window, sent->hwnd, sent->message, sent->wparam, lparam);
  }
}

// Counts the owner as responsive while it waits for input.
class ActiveWait {
 public:
  // REQUIRES: the kernel lock is held at construction and destruction. queue may be null.
  explicit ActiveWait(ThreadQueue* queue) : queue_(queue) {
    if (queue_ == nullptr) return;
    ++queue_->waiting;
    queue_->last_activity = Os().monotonic_ms();
  }
  ~ActiveWait() {
    if (queue_ == nullptr) return;
    --queue_->waiting;
    queue_->last_activity = Os().monotonic_ms();
  }
  ActiveWait(const ActiveWait&) = delete;
  ActiveWait& operator=(const ActiveWait&) = delete;

 private:
  ThreadQueue* queue_;
};

// The descriptors a thread polls for its own windows in one wait (see OwnDescriptorSource):
// gathered before the wait, delivered after it, on the waiting thread.
class OwnDescriptors {
 public:
  // REQUIRES: `lock` holds the kernel lock; it is released while the sources gather.
  void Gather(jzkernel::KernelUniqueLock& lock, const ThreadQueue& queue) {
    watches_.clear();
    any_ = false;
    // A thread whose queue descriptor a toolkit's loop polls leaves its sockets to the watcher.
    for (int i = 0; i < kOwnSourceSlots; ++i) {
      sources_[i] = queue.fd < 0 ? g_own_sources[i].load(std::memory_order_acquire) : nullptr;
      any_ = any_ || sources_[i] != nullptr;
    }
    if (!any_) return;
    lock.unlock();
    for (int i = 0; i < kOwnSourceSlots; ++i) {
      parts_[i].clear();
      if (sources_[i] != nullptr) sources_[i]->Gather(&parts_[i]);
      watches_.insert(watches_.end(), parts_[i].begin(), parts_[i].end());
    }
    lock.lock();
  }
  // REQUIRES: as Gather; after it.
  void Deliver(jzkernel::KernelUniqueLock& lock) {
    if (!any_) return;
    lock.unlock();
    std::size_t at = 0;
    for (int i = 0; i < kOwnSourceSlots; ++i) {
      const std::size_t n = parts_[i].size();
      std::copy(watches_.begin() + static_cast<std::ptrdiff_t>(at),
                watches_.begin() + static_cast<std::ptrdiff_t>(at + n), parts_[i].begin());
      at += n;
      if (sources_[i] != nullptr) sources_[i]->Deliver(parts_[i]);
      sources_[i] = nullptr;
    }
    lock.lock();
    any_ = false;
  }
  // What the wait polls; null when there is no source.
  std::vector<OsPollEntry>* Entries() { return any_ ? &watches_ : nullptr; }

 private:
  OwnDescriptorSource* sources_[kOwnSourceSlots] = {};
  std::vector<OsPollEntry> parts_[kOwnSourceSlots];
  std::vector<OsPollEntry> watches_;
  bool any_ = false;
};

// Input of the kinds in a wake mask for the owner of a queue; sent messages always count, since
// the waits deliver them. The owner's own descriptors, when given, are polled by the wait.
class QueueWait : public jzkernel::WaitSource {
 public:
  QueueWait(ThreadQueue& queue, DWORD mask, std::vector<OsPollEntry>* own = nullptr)
      : queue_(queue), mask_(mask), own_(own) {}
  std::vector<OsPollEntry>* PollEntriesLocked() override { return own_; }
  bool ReadyLocked() override {
    if (!queue_.sent.empty()) return true;
    if ((mask_ & QS_POSTMESSAGE) != 0 && ((queue_.new_input & QS_POSTMESSAGE) != 0 || queue_.woken))
      return true;
    if ((mask_ & QS_ALLPOSTMESSAGE) != 0 && (!queue_.posted.empty() || queue_.quit || queue_.woken))
      return true;
    if ((mask_ & QS_TIMER) != 0) {
      const std::uint64_t now = Os().monotonic_ms();
      for (const Timer& timer : queue_.timers)
        if (timer.due <= now && timer.due > queue_.last_peek) return true;
    }
    return false;
  }
  std::uint64_t WakeTimeLocked() override {
    std::uint64_t wake = kNoWakeTime;
    if ((mask_ & QS_TIMER) == 0) return wake;
    for (const Timer& timer : queue_.timers)
      if (timer.due > queue_.last_peek) wake = std::min(wake, timer.due);
    return wake;
  }

 private:
  ThreadQueue& queue_;
  const DWORD mask_;
  std::vector<OsPollEntry>* own_;
};

// The sender's side of a cross-thread send: done, or (unless SMTO_BLOCK) a message sent to the
// sender's own windows that it should answer meanwhile.
class SendWait : public jzkernel::WaitSource {
 public:
  SendWait(const SentMessage& sent, const ThreadQueue* own) : sent_(sent), own_(own) {}
  bool ReadyLocked() override {
    return sent_.state == SendState::Done || (own_ != nullptr && !own_->sent.empty());
  }

 private:
  const SentMessage& sent_;
  const ThreadQueue* own_;
};

// Milliseconds left until a deadline, for a wait; INFINITE stays INFINITE.
DWORD Remaining(bool infinite, std::uint64_t deadline) {
  if (infinite) return INFINITE;
  const std::uint64_t now = Os().monotonic_ms();
  if (now >= deadline) return 0;
  return static_cast<DWORD>(std::min<std::uint64_t>(deadline - now, INFINITE - 1));
}

void RunQueueHook() {
  if (!t_hook || t_in_hook) return;
  t_in_hook = true;
  struct Reset {
    ~Reset() { t_in_hook = false; }
  } reset;
  QueueHook hook = t_hook;  // a copy: the hook may replace or remove itself
  hook();
}

bool InRange(UINT message, UINT min, UINT max) {
  return (min == 0 && max == 0) || (min <= message && message <= max);
}

enum class PeekResult { Found, Nothing, BadWindow };

PeekResult PeekCore(MSG* msg, HWND window, UINT min, UINT max, UINT flags) {
  ThreadQueue& queue = CurrentQueue();
  {
    // A wake that comes from here on is seen by this peek's hook or stays for the next one.
    jzkernel::KernelGuard guard(jzkernel::KernelLock());
    queue.woken = false;
    queue.last_activity = Os().monotonic_ms();
  }
  DeliverSentMessages(queue);
  RunQueueHook();

  jzkernel::KernelUniqueLock lock(jzkernel::KernelLock());
  while (!queue.sent.empty()) {
    lock.unlock();
    DeliverSentMessages(queue);
    lock.lock();
  }
  const std::uint64_t now = Os().monotonic_ms();
  queue.new_input = 0;
  queue.last_peek = now;
  queue.last_activity = now;
  const bool remove = (flags & PM_REMOVE) != 0;
  const bool thread_only = window == kThreadMessagesOnly;
  if (window != nullptr && !thread_only) {
    auto it = Reg().windows.find(Key(window));
    if (it == Reg().windows.end() || it->second->queue.get() != &queue) {
      SyncDescriptorLocked(queue);
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return PeekResult::BadWindow;
    }
  }
  PeekResult result = PeekResult::Nothing;
  for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
    const bool window_matches = window == nullptr || (thread_only ? it->hwnd == nullptr : it->hwnd == window);
    if (window_matches && InRange(it->message, min, max)) {
      *msg = *it;
      if (remove) queue.posted.erase(it);
      result = PeekResult::Found;
      break;
    }
  }
  if (result == PeekResult::Nothing && queue.quit && (window == nullptr || thread_only)) {
    *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue.quit_code), 0, GetTickCount()};
    if (remove) queue.quit = false;
    result = PeekResult::Found;
  }
  if (result == PeekResult::Nothing && !thread_only && InRange(WM_TIMER, min, max)) {
    Timer* due = nullptr;
    for (Timer& timer : queue.timers) {
      if (timer.due > now || (window != nullptr && timer.hwnd != window)) continue;
      if (due == nullptr || timer.due < due->due) due = &timer;
    }
    if (due != nullptr) {
      *msg = MSG{due->hwnd, WM_TIMER, due->id, 0, GetTickCount()};
      // Missed periods are not made up: the next tick is a full period from now.
      if (remove) due->due = now + due->period;
      result = PeekResult::Found;
    }
  }
  SyncDescriptorLocked(queue);
  return result;
}

// The end of a thread's queue: its windows go, senders still waiting fail. Runs as the last step
// of a thread that CreateThread started, and from thread-local teardown for any other thread (the
// main thread, a raw std::thread).
void DetachQueue(std::shared_ptr<ThreadQueue> queue) {
  if (!queue) return;
  ForgetOwnDescriptors(queue->thread_id);
  std::vector<std::shared_ptr<Window>> doomed;  // destroyed after the lock is left
  int fd = -1;
  {
    jzkernel::KernelGuard guard(jzkernel::KernelLock());
    Registry& registry = Reg();
    for (auto it = registry.windows.begin(); it != registry.windows.end();) {
      if (it->second->queue == queue) {
        doomed.push_back(std::move(it->second));
        it = registry.windows.erase(it);
      } else {
        ++it;
      }
    }
    queue->alive = false;
    for (auto& sent : queue->sent) CompleteLocked(*sent, false, 0);
    queue->sent.clear();
    queue->detached = 0;
    queue->detached_bytes = 0;
    queue->detached_in_hand = 0;
    queue->posted.clear();
    queue->timers.clear();
    queue->quit = false;
    registry.queues.erase(queue->thread_id);
    fd = queue->fd;
    queue->fd = -1;
  }
  if (fd >= 0) Os().wake_fd_close(fd);
}

void DetachCurrentQueue() {
  t_hook = nullptr;
  DetachQueue(std::move(t_queue.queue));
}

// Thread-local teardown: other thread-locals (the hook) may be gone already.
QueueSlot::~QueueSlot() {
  DetachQueue(std::move(queue));
}

HWND AddWindow(std::shared_ptr<Window> window) {
  jzkernel::KernelGuard guard(jzkernel::KernelLock());
  Registry& registry = Reg();
  if (registry.next_window == 0) {  // all 2^32 - 1 values used; never reused
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const std::uintptr_t key = ProcessBits() | registry.next_window;
  ++registry.next_window;
  CurrentQueueLocked();
  window->queue = t_queue.queue;
  registry.windows.emplace(key, std::move(window));
  return reinterpret_cast<HWND>(key);
}

std::uint32_t Fnv1a(const std::string& text) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Windows

HWND CreateHiddenWindow(WNDPROC procedure) {
  if (procedure == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto window = std::make_shared<Window>();
  window->plain = procedure;
  return AddWindow(std::move(window));
}

HWND AllocateHWnd(WindowProcedure procedure) {
  if (!procedure) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto window = std::make_shared<Window>();
  window->bound = std::move(procedure);
  return AddWindow(std::move(window));
}

BOOL DestroyWindow(HWND hwnd) {
  std::shared_ptr<Window> doomed;  // destroyed after the lock is left
  jzkernel::KernelGuard guard(jzkernel::KernelLock());
  auto& windows = Reg().windows;
  auto it = windows.find(Key(hwnd));
  if (it == windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  ThreadQueue& queue = *it->second->queue;
  if (queue.thread_id != jzkernel::CurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  doomed = std::move(it->second);
  windows.erase(it);
  std::erase_if(queue.timers, [hwnd](const Timer& timer) { return timer.hwnd == hwnd; });
  std::erase_if(queue.posted, [hwnd](const MSG& msg) { return msg.hwnd == hwnd; });
  std::erase_if(queue.sent, [hwnd, &queue](const std::shared_ptr<SentMessage>& sent) {
    if (sent->hwnd != hwnd) return false;
    CompleteLocked(*sent, false, 0);
    TakenFromSentLocked(queue, *sent);
    return true;
  });
  SyncDescriptorLocked(queue);
  return TRUE;
}

void DeallocateHWnd(HWND window) {
  DestroyWindow(window);
}

BOOL IsWindow(HWND window) {
  {
    jzkernel::KernelGuard guard(jzkernel::KernelLock());
    if (Reg().windows.count(Key(window)) != 0) return TRUE;
  }
  RemoteWindowRouter* router = RouterFor(window);
  return router != nullptr ? router->IsWindow(window) : FALSE;
}

DWORD GetWindowThreadProcessId(HWND window, DWORD* process_id) {
  jzkernel::KernelGuard guard(jzkernel::KernelLock());
  auto it = Reg().windows.find(Key(window));
  if (it == Reg().windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (process_id != nullptr) *process_id = static_cast<DWORD>(ProcessBits() >> 32);
  return it->second->queue->thread_id;
}

LRESULT DefWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return message == WM_QUERYENDSESSION ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Posting

BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COPYDATA) {
    SetLastError(ERROR_MESSAGE_SYNC_ONLY);
    return FALSE;
  }
  const MSG msg{window == HWND_BROADCAST ? nullptr : window, message, wParam, lParam, GetTickCount()};
  if (window == HWND_BROADCAST) {
    {
      jzkernel::KernelGuard guard(jzkernel::KernelLock());
      for (auto& [key, target] : Reg().windows) {
        MSG copy = msg;
        copy.hwnd = reinterpret_cast<HWND>(key);
        PostLocked(*target->queue, copy);  // a full queue misses the broadcast, as a post would
      }
    }
    if (RemoteWindowRouter* router = g_router.load(std::memory_order_acquire))
      router->Broadcast(message, wParam, lParam);
    return TRUE;
  }
  DWORD error = 0;
  bool known = true;
  {
    jzkernel::KernelGuard guard(jzkernel::KernelLock());
    if (window == nullptr) {
      error = PostLocked(CurrentQueueLocked(), msg);
    } else {
      auto it = Reg().windows.find(Key(window));
      known = it != Reg().windows.end();
      if (known) error = PostLocked(*it->second->queue, msg);
    }
  }
  if (!known) {
    if (RemoteWindowRouter* router = RouterFor(window))
      return router->PostMessage(window, message, wParam, lParam);
    error = ERROR_INVALID_WINDOW_HANDLE;
  }
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL PostThreadMessage(DWORD thread_id, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COPYDATA) {
    SetLastError(ERROR_MESSAGE_SYNC_ONLY);
    return FALSE;
  }
  const MSG msg{nullptr, message, wParam, lParam, GetTickCount()};
  jzkernel::KernelGuard guard(jzkernel::KernelLock());
  auto it = Reg().queues.find(thread_id);
  DWORD error = it == Reg().queues.end() ? ERROR_INVALID_THREAD_ID : PostLocked(*it->second, msg);
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

void PostQuitMessage(int exit_code) {
  jzkernel::KernelGuard guard(jzkernel::KernelLock());
  ThreadQueue& queue = CurrentQueueLocked();
  queue.quit = true;
  queue.quit_code = exit_code;
  queue.new_input |= QS_POSTMESSAGE;
  WakeQueueLocked(queue);
}

// ---------------------------------------------------------------------------------------------
// Sending

LRESULT SendMessageTimeout(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeout_ms,
                           DWORD_PTR* result) {
  if (hwnd == HWND_BROADCAST) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  const auto* block = message == WM_COPYDATA ? reinterpret_cast<const COPYDATASTRUCT*>(lParam) : nullptr;
  if (message == WM_COPYDATA && (block == nullptr || (block->cbData > 0 && block->lpData == nullptr))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }

  // Made before the lock is taken, so that finding the window and queueing are one step.
  auto sent = std::make_shared<SentMessage>();
  sent->hwnd = hwnd;
  sent->message = message;
  sent->wparam = wParam;
  sent->lparam = lParam;
  sent->sender = jzkernel::CurrentThreadId();
  if (block != nullptr) {
    const auto* bytes = static_cast<const unsigned char*>(block->lpData);
    if (block->cbData > 0) sent->data.assign(bytes, bytes + block->cbData);
    sent->copy =
        COPYDATASTRUCT{block->dwData, block->cbData, block->cbData > 0 ? sent->data.data() : nullptr};
  }

  std::shared_ptr<Window> window;  // declared before the lock: may hold the last reference
  jzkernel::KernelUniqueLock lock(jzkernel::KernelLock());
  window = FindLocked(hwnd);
  if (window == nullptr) {
    lock.unlock();
    if (RemoteWindowRouter* router = RouterFor(hwnd))
      return router->SendMessageTimeout(hwnd, message, wParam, lParam, flags, timeout_ms, result);
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  ThreadQueue& target = *window->queue;
  if (target.thread_id == sent->sender) {
    lock.unlock();
    SenderScope scope(0);
    LRESULT answer = CallProcedure(*window, hwnd, message, wParam, lParam);
    if (result != nullptr) *result = static_cast<DWORD_PTR>(answer);
    return TRUE;
  }
  const std::uint64_t start = Os().monotonic_ms();
  if ((flags & SMTO_ABORTIFHUNG) != 0 && IsHungLocked(target, start)) {
    SetLastError(ERROR_TIMEOUT);
    return 0;
  }
  target.sent.push_back(sent);
  WakeQueueLocked(target);

  // A message that has not started when the sender gives up is taken back, so the target never
  // sees it (nor data the sender may have freed); one that is running finishes unheard.
  auto take_back = [&] {
    if (sent->state != SendState::Queued) return;
    std::erase(target.sent, sent);
    SyncDescriptorLocked(target);
  };
  ThreadQueue* own = (flags & SMTO_BLOCK) != 0 ? nullptr : t_queue.queue.get();
  bool infinite = timeout_ms == INFINITE;
  const std::uint64_t deadline = start + timeout_ms;
  for (;;) {
    SendWait source(*sent, own);
    DWORD waited;
    {
      ActiveWait active(own);
      waited = jzkernel::WaitLocked(lock, nullptr, 0, false, Remaining(infinite, deadline), &source);
    }
    if (sent->state == SendState::Done) break;
    if (waited == WAIT_OBJECT_0 && own != nullptr && !own->sent.empty()) {
      lock.unlock();
      try {
        DeliverSentMessages(*own);
      } catch (...) {
        lock.lock();
        take_back();
        throw;
      }
      lock.lock();
      continue;
    }
    if (waited == WAIT_OBJECT_0) continue;
    if ((flags & SMTO_WAITIFSTARTED) != 0 && sent->state == SendState::Running) {
      infinite = true;  // started: wait for its answer, however long it takes
      continue;
    }
    take_back();
    SetLastError(ERROR_TIMEOUT);
    return 0;
  }
  if (!sent->answered) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (result != nullptr) *result = static_cast<DWORD_PTR>(sent->result);
  return TRUE;
}

DWORD GetMessageSenderThread() {
  return t_sender_thread;
}

DWORD QueueCopyData(HWND hwnd, WPARAM wParam, ULONG_PTR tag, std::vector<unsigned char> data,
                    DWORD source_process, std::size_t max_messages, std::size_t max_bytes) {
  auto sent = std::make_shared<SentMessage>();
  sent->hwnd = hwnd;
  sent->message = WM_COPYDATA;
  sent->wparam = wParam;
  sent->detached = true;
  sent->source_process = source_process;
  sent->data = std::move(data);
  sent->copy = COPYDATASTRUCT{tag, static_cast<DWORD>(sent->data.size()),
                              sent->data.empty() ? nullptr : sent->data.data()};
  std::shared_ptr<Window> window;  // declared before the lock: may hold the last reference
  jzkernel::KernelGuard guard(jzkernel::KernelLock());
  window = FindLocked(hwnd);
  if (window == nullptr || !window->queue->alive) return ERROR_INVALID_WINDOW_HANDLE;
  ThreadQueue& target = *window->queue;
  if (target.detached >= max_messages || target.detached_bytes + sent->data.size() > max_bytes)
    return ERROR_NOT_ENOUGH_QUOTA;
  ++target.detached;
  ++target.detached_in_hand;
  target.detached_bytes += sent->data.size();
  target.sent.push_back(std::move(sent));
  WakeQueueLocked(target);
  return 0;
}

DWORD GetQueuedCopyDataSource() {
  return t_source_process;
}

std::size_t QueuedCopyDataInHand(HWND hwnd) {
  jzkernel::KernelGuard guard(jzkernel::KernelLock());
  const std::shared_ptr<Window> window = FindLocked(hwnd);
  return window == nullptr ? 0 : window->queue->detached_in_hand;
}

LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  DWORD_PTR result = 0;
  if (SendMessageTimeout(window, message, wParam, lParam, SMTO_NORMAL, INFINITE, &result) == 0) return 0;
  return static_cast<LRESULT>(result);
}

// ---------------------------------------------------------------------------------------------
// Retrieving and dispatching

BOOL PeekMessage(MSG* msg, HWND window, UINT min, UINT max, UINT remove) {
  if (msg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return PeekCore(msg, window, min, max, remove) == PeekResult::Found ? TRUE : FALSE;
}

BOOL GetMessage(MSG* msg, HWND window, UINT min, UINT max) {
  if (msg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  for (;;) {
    switch (PeekCore(msg, window, min, max, PM_REMOVE)) {
      case PeekResult::Found:
        return msg->message == WM_QUIT ? FALSE : TRUE;
      case PeekResult::BadWindow:
        return -1;
      case PeekResult::Nothing:
        break;
    }
    jzkernel::KernelUniqueLock lock(jzkernel::KernelLock());
    ThreadQueue& queue = CurrentQueueLocked();
    OwnDescriptors own;
    own.Gather(lock, queue);
    QueueWait source(queue, QS_ALLINPUT, own.Entries());
    {
      ActiveWait active(&queue);
      jzkernel::WaitLocked(lock, nullptr, 0, false, INFINITE, &source);
    }
    own.Deliver(lock);
  }
}

BOOL TranslateMessage(const MSG* msg) {
  return FALSE;
}

LRESULT DispatchMessage(const MSG* msg) {
  if (msg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (msg->hwnd == nullptr) return 0;
  std::shared_ptr<Window> window;
  {
    jzkernel::KernelGuard guard(jzkernel::KernelLock());
    window = FindLocked(msg->hwnd);
    if (window == nullptr || window->queue->thread_id != jzkernel::CurrentThreadId()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
  }
  SenderScope scope(0);
  return CallProcedure(*window, msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

// ---------------------------------------------------------------------------------------------
// Waiting

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms,
                                DWORD wake_mask) {
  if (wait_all != FALSE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  const bool infinite = ms == INFINITE;
  const std::uint64_t deadline = Os().monotonic_ms() + ms;
  jzkernel::KernelUniqueLock lock(jzkernel::KernelLock());
  ThreadQueue& queue = CurrentQueueLocked();
  for (;;) {
    OwnDescriptors own;
    own.Gather(lock, queue);
    QueueWait source(queue, wake_mask, own.Entries());
    DWORD waited;
    {
      ActiveWait active(&queue);
      waited = jzkernel::WaitLocked(lock, handles, count, false, Remaining(infinite, deadline), &source);
    }
    own.Deliver(lock);
    if (waited == WAIT_OBJECT_0 + count && own.Entries() != nullptr && queue.sent.empty() &&
        !source.ReadyLocked()) {
      // Only the thread's own descriptors spoke (or it was told to gather them afresh), and what
      // they gave is nothing this wait is for: it waits on with a fresh set, within its time.
      if (!infinite && Os().monotonic_ms() >= deadline) {
        SetLastError(WAIT_TIMEOUT);
        return WAIT_TIMEOUT;
      }
      continue;
    }
    if (waited != WAIT_OBJECT_0 + count || queue.sent.empty()) return waited;
    lock.unlock();
    DeliverSentMessages(queue);
    lock.lock();
    if ((wake_mask & QS_SENDMESSAGE) != 0) return WAIT_OBJECT_0 + count;
    // Otherwise wait on; once the time is up the next pass still takes a signalled handle or
    // new input before it reports the time-out.
  }
}

// ---------------------------------------------------------------------------------------------
// Timers

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT period_ms) {
  const DWORD period = std::clamp<DWORD>(period_ms, kMinTimerMs, kMaxTimerMs);
  jzkernel::KernelGuard guard(jzkernel::KernelLock());
  auto it = Reg().windows.find(Key(window));
  if (it == Reg().windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  ThreadQueue& queue = *it->second->queue;
  const std::uint64_t due = Os().monotonic_ms() + period;
  auto timer = std::find_if(queue.timers.begin(), queue.timers.end(),
                            [&](const Timer& t) { return t.hwnd == window && t.id == id; });
  if (timer != queue.timers.end()) {
    timer->period = period;
    timer->due = due;
  } else {
    queue.timers.push_back(Timer{window, id, period, due});
  }
  // A wait of the owner recomputes when to wake.
  jzkernel::WakeThreadLocked(queue.thread_id);
  return id != 0 ? id : 1;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
  jzkernel::KernelGuard guard(jzkernel::KernelLock());
  auto it = Reg().windows.find(Key(window));
  if (it == Reg().windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  ThreadQueue& queue = *it->second->queue;
  if (std::erase_if(queue.timers, [&](const Timer& t) { return t.hwnd == window && t.id == id; }) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

DWORD GetQueueTimerDelay() {
  jzkernel::KernelGuard guard(jzkernel::KernelLock());
  if (!t_queue.queue || t_queue.queue->timers.empty()) return INFINITE;
  std::uint64_t due = ~std::uint64_t{0};
  for (const Timer& timer : t_queue.queue->timers) due = std::min(due, timer.due);
  return Remaining(false, due);
}

// ---------------------------------------------------------------------------------------------
// Registered messages

UINT RegisterWindowMessage(const char* name) {
  constexpr UINT kFirst = 0xC000;
  constexpr std::uint32_t kSlots = 0x4000;  // a power of two: an odd step visits every slot
  constexpr std::size_t kMaxName = 255;
  const std::size_t length = name == nullptr ? 0 : strnlen(name, kMaxName + 1);
  if (length == 0 || length > kMaxName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string upper(name, length);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');

  static std::mutex lock;
  static auto* by_name = new std::unordered_map<std::string, UINT>;
  static auto* taken = new std::vector<bool>(kSlots, false);
  std::lock_guard<std::mutex> guard(lock);
  auto known = by_name->find(upper);
  if (known != by_name->end()) return known->second;
  const std::uint32_t hash = Fnv1a(upper);
  std::uint32_t slot = hash % kSlots;
  const std::uint32_t step = ((hash / kSlots) % kSlots) | 1u;
  for (std::uint32_t tries = 0; tries < kSlots; ++tries, slot = (slot + step) % kSlots) {
    if ((*taken)[slot]) continue;
    (*taken)[slot] = true;
    const UINT id = kFirst + slot;
    by_name->emplace(std::move(upper), id);
    return id;
  }
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The queue's descriptor and the extension points

void ReleaseQueueDescriptorForTesting() {
  int fd = -1;
  {
    jzkernel::KernelGuard guard(jzkernel::KernelLock());
    ThreadQueue& queue = CurrentQueueLocked();
    fd = queue.fd;
    queue.fd = -1;
    queue.fd_readable = false;
  }
  if (fd >= 0) Os().wake_fd_close(fd);
}

int GetQueueDescriptor() {
  int fd = -1;
  DWORD thread_id = 0;
  {
    jzkernel::KernelGuard guard(jzkernel::KernelLock());
    ThreadQueue& queue = CurrentQueueLocked();
    if (queue.fd >= 0) return queue.fd;
    queue.fd = Os().wake_fd_open();
    if (queue.fd < 0) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return -1;
    }
    queue.fd_readable = false;
    SyncDescriptorLocked(queue);
    fd = queue.fd;
    thread_id = queue.thread_id;
  }
  // A toolkit's loop polls the queue's descriptor, not the thread's sockets: they are watched
  // elsewhere from now on, and their notifications make the descriptor readable.
  ForgetOwnDescriptors(thread_id);
  return fd;
}

void SetThreadQueueHook(QueueHook hook) {
  CurrentQueue();
  t_hook = std::move(hook);
}

BOOL WakeThreadQueue(DWORD thread_id) {
  jzkernel::KernelGuard guard(jzkernel::KernelLock());
  auto it = Reg().queues.find(thread_id);
  if (it == Reg().queues.end()) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  ThreadQueue& queue = *it->second;
  queue.woken = true;
  queue.new_input |= QS_POSTMESSAGE;
  WakeQueueLocked(queue);
  return TRUE;
}

void SetOwnDescriptorSource(OwnDescriptorSource* source, OwnDescriptorSlot slot) {
  g_own_sources[static_cast<int>(slot)].store(source, std::memory_order_release);
}

void SetRemoteWindowRouter(RemoteWindowRouter* router) {
  g_router.store(router, std::memory_order_release);
}
