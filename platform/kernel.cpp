#include "platform/kernel.h"
#include "platform/kernel_testing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "platform/errors.h"
#include "platform/oscalls.h"
#include "platform/sync.h"

namespace jzkernel {

// One per thread that has ever waited or been asked to wake; reached through the thread's slot
// and, while a wake-up of it is held back, through that record too (hence the count).
struct ThreadWaiter {
  DWORD thread_id = 0;
  ThreadSleep sleep = ThreadSleep::Awake;  // guarded by the kernel lock, as the rest unless said
  // A wait without descriptors of its own sleeps on `wake` under `sleep_lock`, not under the
  // kernel lock, so that it can be woken after the kernel lock is released.
  std::mutex sleep_lock;
  std::condition_variable wake;
  bool woken = false;  // guarded by sleep_lock
  // A wait that polls descriptors of its own sleeps in the poll instead; it is woken through
  // this descriptor (made on the first such wait, closed with the waiter).
  int poll_fd = -1;
  std::size_t polled = 0;    // descriptors of its own in the poll it sleeps in; 0: not polling
  bool interrupted = false;  // InterruptThreadWait since the last wait that took it
  // Counts the interruptions (changed under the lock, read without it by a spin made unlocked).
  std::atomic<std::uint32_t> interruptions{0};
  std::uint64_t waits = 0;  // waits begun (a probe for tests)
  SpinBeforeSleep spin;     // the thread's own; touched only by it
  std::atomic<int> refs{1};

  ~ThreadWaiter() {
    if (poll_fd >= 0) Os().wake_fd_close(poll_fd);
  }
  void AddRef() { refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // REQUIRES: the kernel lock is held. An awake thread needs no wake-up: it looks at everything
  // under the lock before it sleeps again.
  void Wake();
  // The wake-up itself, without the kernel lock.
  void WakeNow(bool through_fd) {
    if (through_fd) {
      Os().wake_fd_signal(poll_fd);
      return;
    }
    {
      std::lock_guard<std::mutex> guard(sleep_lock);
      woken = true;
    }
    wake.notify_one();
  }
};

namespace {

// The wake-ups a thread decided under the kernel lock, carried out when it lets the lock go (or
// its outermost DeferredWakeScope closes). Trivially destructible, so that a lock taken late in
// the thread's exit still finds it.
struct HeldWakes {
  static constexpr int kCapacity = 32;
  ThreadWaiter* waiter[kCapacity];
  bool through_fd[kCapacity];
  int count;
  int scopes;  // open DeferredWakeScopes
};
thread_local HeldWakes t_held{};

}  // namespace

void ThreadWaiter::Wake() {
  if (sleep == ThreadSleep::Awake) return;
  const bool through_fd = polled != 0;
  // A poll without a wake descriptor looks again within a few ms by itself.
  if (through_fd && poll_fd < 0) return;
  // A wake-up held back by another thread does not count here: it comes only when that thread
  // lets it go, so this one goes its own way (a second one is harmless).
  HeldWakes& held = t_held;
  if (held.count == HeldWakes::kCapacity) {
    // More than a lock's worth: this one goes at once.
    WakeNow(through_fd);
    return;
  }
  AddRef();
  held.waiter[held.count] = this;
  held.through_fd[held.count] = through_fd;
  ++held.count;
}

int HeldWakeCount() {
  return t_held.count;
}

void FlushDeferredWakes() {
  HeldWakes& held = t_held;
  // Each one is taken off before it runs: waking a thread never adds to this list, but a
  // release may free a waiter.
  while (held.count > 0) {
    --held.count;
    ThreadWaiter* waiter = held.waiter[held.count];
    waiter->WakeNow(held.through_fd[held.count]);
    waiter->Release();
  }
}

class Kernel {
 public:
  KernelMutex lock;
  // Guarded by lock. Handle values step by 4 from 0x100 and are never reused.
  std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> handles;
  std::uintptr_t next_handle = 0x100;
  std::unordered_map<DWORD, ThreadWaiter*> waiters_by_thread;  // guarded by lock
  // Threads interrupted before their first wait made their waiter; that wait takes it. (A socket
  // selected from another thread for a thread that is just gathering its sockets for its first
  // wait: without this the wait would sleep on the list gathered without it.) Guarded by lock.
  std::unordered_set<DWORD> interrupted_before_first_wait;

  static void Register(KernelObject& object, ThreadWaiter* waiter) { object.waiters_.push_back(waiter); }
  static void Unregister(KernelObject& object, ThreadWaiter* waiter) {
    auto& list = object.waiters_;
    auto it = std::find(list.begin(), list.end(), waiter);
    if (it != list.end()) list.erase(it);
  }
  static void NotifyAll(KernelObject& object) {
    object.notifies_.fetch_add(1, std::memory_order_release);
    for (ThreadWaiter* waiter : object.waiters_) waiter->Wake();
  }
};

namespace {

// Never destroyed: threads that end after main returns, and units' exit code, still use it.
Kernel& TheKernel() {
  static Kernel* kernel = new Kernel;
  return *kernel;
}

std::atomic<DWORD> g_next_thread_id{1};
std::atomic<void (*)()> g_thread_exit_hook{nullptr};
thread_local DWORD t_thread_id = 0;

// Unregisters the thread's waiter when the thread ends.
struct WaiterSlot {
  ThreadWaiter* waiter = nullptr;
  ~WaiterSlot() {
    if (waiter == nullptr) return;
    {
      KernelGuard guard(TheKernel().lock);
      auto& map = TheKernel().waiters_by_thread;
      auto it = map.find(waiter->thread_id);
      if (it != map.end() && it->second == waiter) map.erase(it);
    }
    // A wake-up of it still on its way keeps it until that is done.
    waiter->Release();
    // A wait made later in the thread's exit (another thread-local's teardown) then makes a fresh
    // waiter instead of reading the freed one.
    waiter = nullptr;
  }
};
thread_local WaiterSlot t_waiter;

// REQUIRES: the kernel lock is held.
ThreadWaiter* CurrentWaiterLocked() {
  if (t_waiter.waiter == nullptr) {
    auto* waiter = new ThreadWaiter;
    waiter->thread_id = CurrentThreadId();
    waiter->interrupted = TheKernel().interrupted_before_first_wait.erase(waiter->thread_id) > 0;
    TheKernel().waiters_by_thread[waiter->thread_id] = waiter;
    t_waiter.waiter = waiter;
  }
  return t_waiter.waiter;
}

std::uintptr_t Key(HANDLE handle) {
  return reinterpret_cast<std::uintptr_t>(handle);
}

// Registers the waiting thread with every object of one wait and takes it off again on return.
class Registration {
 public:
  Registration(const std::vector<std::shared_ptr<KernelObject>>& objects, ThreadWaiter* waiter)
      : objects_(objects), waiter_(waiter) {}
  ~Registration() {
    if (!active_) return;
    for (const auto& object : objects_) Kernel::Unregister(*object, waiter_);
  }
  void Activate() {
    if (active_) return;
    for (const auto& object : objects_) Kernel::Register(*object, waiter_);
    active_ = true;
  }

 private:
  const std::vector<std::shared_ptr<KernelObject>>& objects_;
  ThreadWaiter* waiter_;
  bool active_ = false;
};

DWORD Fail(DWORD error) {
  SetLastError(error);
  return WAIT_FAILED;
}

}  // namespace

}  // namespace jzkernel

DeferredWakeScope::DeferredWakeScope() {
  ++jzkernel::t_held.scopes;
}

DeferredWakeScope::~DeferredWakeScope() {
  if (--jzkernel::t_held.scopes == 0) jzkernel::FlushDeferredWakes();
}

namespace jzkernel {

void KernelMutex::lock() {
  // The lock is held for a few steps at a time: a short spin saves most of the sleeps (and the
  // wake-ups) that many threads taking turns on it would cost.
  for (int i = 0; i < 64; ++i) {
    if (!held_.load(std::memory_order_relaxed) && try_lock()) return;
    CpuRelax();
  }
  mutex_.lock();
  held_.store(true, std::memory_order_relaxed);
}

void KernelMutex::unlock() {
  held_.store(false, std::memory_order_relaxed);
  mutex_.unlock();
  if (t_held.scopes == 0) FlushDeferredWakes();
}

KernelMutex& KernelLock() {
  return TheKernel().lock;
}

HANDLE AddHandle(std::shared_ptr<KernelObject> object) {
  Kernel& kernel = TheKernel();
  KernelGuard guard(kernel.lock);
  std::uintptr_t key = kernel.next_handle;
  kernel.next_handle += 4;
  kernel.handles.emplace(key, std::move(object));
  return reinterpret_cast<HANDLE>(key);
}

bool RemoveHandle(HANDLE handle) {
  std::shared_ptr<KernelObject> last;  // destroyed after the lock is left
  Kernel& kernel = TheKernel();
  KernelGuard guard(kernel.lock);
  auto it = kernel.handles.find(Key(handle));
  if (it == kernel.handles.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  last = std::move(it->second);
  kernel.handles.erase(it);
  return true;
}

KernelObject* FindLocked(HANDLE handle) {
  auto& handles = TheKernel().handles;
  auto it = handles.find(Key(handle));
  return it == handles.end() ? nullptr : it->second.get();
}

std::shared_ptr<KernelObject> FindSharedLocked(HANDLE handle) {
  auto& handles = TheKernel().handles;
  auto it = handles.find(Key(handle));
  return it == handles.end() ? nullptr : it->second;
}

void WakeWaitersLocked(KernelObject& object) {
  Kernel::NotifyAll(object);
}

ThreadSleep SleepOfThread(DWORD thread_id) {
  KernelGuard guard(TheKernel().lock);
  auto& map = TheKernel().waiters_by_thread;
  auto it = map.find(thread_id);
  return it == map.end() ? ThreadSleep::Awake : it->second->sleep;
}

std::uint64_t WaitsOfThread(DWORD thread_id) {
  KernelGuard guard(TheKernel().lock);
  auto& map = TheKernel().waiters_by_thread;
  auto it = map.find(thread_id);
  return it == map.end() ? 0 : it->second->waits;
}

std::size_t PolledDescriptors(DWORD thread_id) {
  KernelGuard guard(TheKernel().lock);
  auto& map = TheKernel().waiters_by_thread;
  auto it = map.find(thread_id);
  return it == map.end() ? 0 : it->second->polled;
}

void WakeThreadLocked(DWORD thread_id) {
  auto& map = TheKernel().waiters_by_thread;
  auto it = map.find(thread_id);
  if (it != map.end()) it->second->Wake();
}

void InterruptThreadWait(DWORD thread_id) {
  KernelGuard guard(TheKernel().lock);
  auto& map = TheKernel().waiters_by_thread;
  auto it = map.find(thread_id);
  if (it == map.end()) {
    TheKernel().interrupted_before_first_wait.insert(thread_id);
    return;
  }
  it->second->interrupted = true;
  it->second->interruptions.fetch_add(1, std::memory_order_release);
  it->second->Wake();
}

namespace {

bool AnyReadiness(const std::vector<OsPollEntry>& entries, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const OsPollEntry& e = entries[i];
    if (e.readable || e.writable || e.peer_closed || e.hung_up || e.error || e.invalid) return true;
  }
  return false;
}

// Polls the entries without sleeping until something shows, `spin_us` pass since `start` or
// `ended` says so: the poll's result (> 0: something showed; < 0: it failed), else 0. Each turn
// gives way to the threads that wait for this processor: the one that is to answer may be among
// them (on a machine of one processor, always).
template <typename Ended>
int Spin(SpinBeforeSleep& spin, std::vector<OsPollEntry>& entries, std::uint32_t spin_us, std::uint64_t start,
         Ended ended) {
  for (;;) {
    const int polled = Os().sock_poll(entries.data(), entries.size(), 0);
    const std::uint64_t spun = Os().spin_clock_us() - start;
    if (polled > 0) spin.Caught(spun);
    if (polled != 0) return polled;
    if (ended() || spun >= spin_us) return 0;
    Os().yield_cpu();
  }
}

// Polls the entries until something shows or `timeout` ms pass (-1: no limit), after a spin of
// polls that do not sleep when the thread's waits have been short. Only a waiter that can be
// woken through its descriptor spins: a wake-up during the spin shows in the poll.
int PollWithSpin(SpinBeforeSleep& spin, std::vector<OsPollEntry>& entries, int timeout, bool wakeable,
                 std::uint64_t spun_since) {
  // A spin made already (unlocked, see SpinUnlocked) is not made again; its start counts.
  const std::uint32_t spin_us = wakeable && timeout != 0 && spun_since == 0 ? spin.SpinUs() : 0;
  const std::uint64_t start = spun_since != 0 ? spun_since : Os().spin_clock_us();
  if (spin_us > 0) {
    const int polled = Spin(spin, entries, spin_us, start, [] { return false; });
    if (polled != 0) return polled;  // what came, or a failure for the caller
  }
  const int polled = Os().sock_poll(entries.data(), entries.size(), timeout);
  if (timeout != 0 && polled >= 0) spin.AfterSleep(Os().spin_clock_us() - start, polled == 0);
  return polled;
}

// Sleeps in a poll of the source's descriptors and the waiter's own wake descriptor for at most
// `remaining` ms (kNoWakeTime: no limit). True when one of the source's descriptors showed
// something; false when the time ran out or the thread was woken. REQUIRES: `lock` holds the
// kernel lock; it is released during the poll.
bool PollLocked(KernelUniqueLock& lock, ThreadWaiter* waiter, std::vector<OsPollEntry>& entries,
                std::uint64_t remaining, bool timed, std::uint64_t spun_since) {
  if (waiter->poll_fd < 0) waiter->poll_fd = Os().wake_fd_open();
  // Without a wake descriptor (none left in the process) the poll cannot be woken: it looks
  // again every few ms instead, so the sockets are still seen and a signal is late by that much.
  const bool wakeable = waiter->poll_fd >= 0;
  constexpr std::uint64_t kUnwakeablePollMs = 10;
  if (!wakeable && (!timed || remaining > kUnwakeablePollMs)) {
    timed = true;
    remaining = kUnwakeablePollMs;
  }
  const std::size_t own = entries.size();
  if (wakeable) {
    OsPollEntry wake;
    wake.fd = waiter->poll_fd;
    wake.want_read = true;
    entries.push_back(wake);
  }
  waiter->polled = own;
  waiter->sleep = timed ? ThreadSleep::Timed : ThreadSleep::Untimed;
  const int timeout = !timed ? -1 : static_cast<int>(std::min<std::uint64_t>(remaining, 0x7FFFFFFF));
  lock.unlock();
  FlushDeferredWakes();  // also those of an open DeferredWakeScope: nobody waits on our sleep
  const int polled = PollWithSpin(waiter->spin, entries, timeout, wakeable, spun_since);
  lock.lock();
  waiter->sleep = ThreadSleep::Awake;
  waiter->polled = 0;
  if (wakeable) {
    if (entries.back().readable) Os().wake_fd_clear(waiter->poll_fd);
    entries.pop_back();
  }
  if (polled < 0) {
    // A failing poll must not spin; the caller's loop asks again.
    lock.unlock();
    Os().sleep_ms(1);
    lock.lock();
    return false;
  }
  return AnyReadiness(entries, own);
}

// The spin a wait on descriptors makes before it sleeps (see PollWithSpin), made without the
// kernel lock and unregistered: the objects' signals and the thread's interruptions are seen by
// their counts moving (from `notifies` and `interruptions`, taken under the lock). The poll's
// result (> 0: something showed; < 0: it failed) or 0 when the spin ran out or was ended by a
// signal or an interruption. REQUIRES: the kernel lock is not held.
int SpinUnlocked(ThreadWaiter* waiter, std::vector<OsPollEntry>& entries, std::uint32_t spin_us,
                 std::uint64_t start, const std::vector<std::shared_ptr<KernelObject>>& objects,
                 const std::uint32_t* notifies, std::uint32_t interruptions) {
  return Spin(waiter->spin, entries, spin_us, start, [&] {
    if (waiter->interruptions.load(std::memory_order_acquire) != interruptions) return true;
    for (std::size_t i = 0; i < objects.size(); ++i)
      if (objects[i]->Notifies() != notifies[i]) return true;
    return false;
  });
}

}  // namespace

DWORD WaitLocked(KernelUniqueLock& lock, const HANDLE* handles, DWORD count, bool wait_all, DWORD ms,
                 WaitSource* extra) {
  if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr) || (count == 0 && extra == nullptr))
    return Fail(ERROR_INVALID_PARAMETER);

  std::vector<std::shared_ptr<KernelObject>> objects;
  objects.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    std::shared_ptr<KernelObject> object = FindSharedLocked(handles[i]);
    if (object == nullptr || !object->Waitable()) return Fail(ERROR_INVALID_HANDLE);
    objects.push_back(std::move(object));
  }
  if (wait_all) {
    // One object twice would have to be consumed twice in one atomic step; refused as ambiguous.
    for (DWORD i = 0; i < count; ++i)
      for (DWORD j = i + 1; j < count; ++j)
        if (objects[i] == objects[j]) return Fail(ERROR_INVALID_PARAMETER);
  }

  const bool infinite = ms == INFINITE;
  const std::uint64_t deadline = infinite ? 0 : Os().monotonic_ms() + ms;
  ThreadWaiter* waiter = CurrentWaiterLocked();
  ++waiter->waits;
  Registration registration(objects, waiter);
  std::vector<OsPollEntry>* own = extra != nullptr ? extra->PollEntriesLocked() : nullptr;
  bool polled_once = false;
  bool seen = false;             // a descriptor of the source's showed something
  std::uint64_t spun_since = 0;  // the start of a spin made unlocked; 0: none

  for (;;) {
    if (wait_all) {
      bool all = count > 0 && std::all_of(objects.begin(), objects.end(),
                                          [](const auto& object) { return object->IsSignalled(); });
      if (all) {
        for (const auto& object : objects) object->Consume();
        return WAIT_OBJECT_0;
      }
    } else {
      for (DWORD i = 0; i < count; ++i) {
        if (objects[i]->IsSignalled()) {
          objects[i]->Consume();
          return WAIT_OBJECT_0 + i;
        }
      }
    }
    if (extra != nullptr && extra->ReadyLocked()) return WAIT_OBJECT_0 + count;
    // The caller turns what its descriptors showed into input, or gathers them afresh.
    if (seen) return WAIT_OBJECT_0 + count;
    if (own != nullptr && waiter->interrupted) {
      waiter->interrupted = false;
      return WAIT_OBJECT_0 + count;
    }

    std::uint64_t wake_at = infinite ? WaitSource::kNoWakeTime : deadline;
    if (extra != nullptr) wake_at = std::min(wake_at, extra->WakeTimeLocked());
    std::uint64_t remaining = 0;
    if (wake_at != WaitSource::kNoWakeTime) {
      std::uint64_t now = Os().monotonic_ms();
      if (!infinite && now >= deadline) {
        // The descriptors are looked at once even so: a wait of no time still sees them.
        if (own != nullptr && !own->empty() && !polled_once) {
          polled_once = true;
          seen = PollLocked(lock, waiter, *own, 0, true, 0);
          continue;
        }
        SetLastError(WAIT_TIMEOUT);
        return WAIT_TIMEOUT;
      }
      // A source whose wake time has come but that is not ready yet is asked again in 1 ms
      // rather than in a busy loop.
      remaining = wake_at > now ? wake_at - now : 1;
    }
    if (own != nullptr && !own->empty() && !polled_once && extra->SpinsUnlocked() && waiter->poll_fd >= 0) {
      // The spin without the lock and unregistered: what shows in it ends the wait with no
      // second turn of the lock; a signal or an interruption ends it, and the loop looks again.
      if (const std::uint32_t spin_us = waiter->spin.SpinUs(); spin_us > 0) {
        std::uint32_t notifies[MAXIMUM_WAIT_OBJECTS];
        for (std::size_t i = 0; i < objects.size(); ++i) notifies[i] = objects[i]->Notifies();
        const std::uint32_t interruptions = waiter->interruptions.load(std::memory_order_relaxed);
        spun_since = Os().spin_clock_us();
        polled_once = true;
        lock.unlock();
        const int polled = SpinUnlocked(waiter, *own, spin_us, spun_since, objects, notifies, interruptions);
        if (polled > 0 && AnyReadiness(*own, own->size())) return WAIT_OBJECT_0 + count;
        lock.lock();
        if (polled < 0) spun_since = 0;  // a failing poll: the ordinary one asks again
        continue;
      }
    }
    registration.Activate();
    if (own != nullptr && !own->empty()) {
      // Woken (a signal, a post, an interruption) or timed out: the loop checks again first.
      polled_once = true;
      seen = PollLocked(lock, waiter, *own, remaining, wake_at != WaitSource::kNoWakeTime, spun_since);
      spun_since = 0;
      continue;
    }
    const bool timed = wake_at != WaitSource::kNoWakeTime;
    waiter->sleep = timed ? ThreadSleep::Timed : ThreadSleep::Untimed;
    lock.unlock();
    FlushDeferredWakes();  // also those of an open DeferredWakeScope: nobody waits on our sleep
    {
      std::unique_lock<std::mutex> sleeping(waiter->sleep_lock);
      if (timed)
        waiter->wake.wait_for(sleeping, std::chrono::milliseconds(remaining), [&] { return waiter->woken; });
      else
        waiter->wake.wait(sleeping, [&] { return waiter->woken; });
      waiter->woken = false;
    }
    lock.lock();
    waiter->sleep = ThreadSleep::Awake;
  }
}

void SetThreadExitHook(void (*hook)()) {
  g_thread_exit_hook.store(hook, std::memory_order_release);
}

void RunThreadExitHook() {
  if (void (*hook)() = g_thread_exit_hook.load(std::memory_order_acquire)) hook();
}

DWORD CurrentThreadId() {
  if (t_thread_id == 0) t_thread_id = NewThreadId();
  return t_thread_id;
}

DWORD NewThreadId() {
  DWORD id = g_next_thread_id.fetch_add(1, std::memory_order_relaxed);
  if (id == 0) id = g_next_thread_id.fetch_add(1, std::memory_order_relaxed);  // 0 means "no thread"
  return id;
}

void AdoptThreadId(DWORD id) {
  t_thread_id = id;
}

}  // namespace jzkernel
