#include "platform/kernel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <unordered_map>

#include "platform/errors.h"
#include "platform/oscalls.h"

namespace jzkernel {

// One per thread that has ever waited or been asked to wake; lives in thread-local storage.
struct ThreadWaiter {
  DWORD thread_id = 0;
  std::condition_variable wake;              // waited on with the kernel lock
  SleepForTest sleep = SleepForTest::Awake;  // guarded by the kernel lock
};

class Kernel {
 public:
  std::mutex lock;
  // Guarded by lock. Handle values step by 4 from 0x100 and are never reused.
  std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> handles;
  std::uintptr_t next_handle = 0x100;
  std::unordered_map<DWORD, ThreadWaiter*> waiters_by_thread;  // guarded by lock

  static void Register(KernelObject& object, ThreadWaiter* waiter) { object.waiters_.push_back(waiter); }
  static void Unregister(KernelObject& object, ThreadWaiter* waiter) {
    auto& list = object.waiters_;
    auto it = std::find(list.begin(), list.end(), waiter);
    if (it != list.end()) list.erase(it);
  }
  static void NotifyAll(KernelObject& object) {
    for (ThreadWaiter* waiter : object.waiters_) waiter->wake.notify_one();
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
      std::lock_guard<std::mutex> guard(TheKernel().lock);
      auto& map = TheKernel().waiters_by_thread;
      auto it = map.find(waiter->thread_id);
      if (it != map.end() && it->second == waiter) map.erase(it);
    }
    delete waiter;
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

std::mutex& KernelLock() {
  return TheKernel().lock;
}

HANDLE AddHandle(std::shared_ptr<KernelObject> object) {
  Kernel& kernel = TheKernel();
  std::lock_guard<std::mutex> guard(kernel.lock);
  std::uintptr_t key = kernel.next_handle;
  kernel.next_handle += 4;
  kernel.handles.emplace(key, std::move(object));
  return reinterpret_cast<HANDLE>(key);
}

bool RemoveHandle(HANDLE handle) {
  std::shared_ptr<KernelObject> last;  // destroyed after the lock is left
  Kernel& kernel = TheKernel();
  std::lock_guard<std::mutex> guard(kernel.lock);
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

SleepForTest SleepOfThreadForTest(DWORD thread_id) {
  std::lock_guard<std::mutex> guard(TheKernel().lock);
  auto& map = TheKernel().waiters_by_thread;
  auto it = map.find(thread_id);
  return it == map.end() ? SleepForTest::Awake : it->second->sleep;
}

void WakeThreadLocked(DWORD thread_id) {
  auto& map = TheKernel().waiters_by_thread;
  auto it = map.find(thread_id);
  if (it != map.end()) it->second->wake.notify_one();
}

DWORD WaitLocked(std::unique_lock<std::mutex>& lock, const HANDLE* handles, DWORD count, bool wait_all,
                 DWORD ms, WaitSource* extra) {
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
  Registration registration(objects, waiter);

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

    std::uint64_t wake_at = infinite ? WaitSource::kNoWakeTime : deadline;
    if (extra != nullptr) wake_at = std::min(wake_at, extra->WakeTimeLocked());
    std::uint64_t remaining = 0;
    if (wake_at != WaitSource::kNoWakeTime) {
      std::uint64_t now = Os().monotonic_ms();
      if (!infinite && now >= deadline) {
        SetLastError(WAIT_TIMEOUT);
        return WAIT_TIMEOUT;
      }
      // A source whose wake time has come but that is not ready yet is asked again in 1 ms
      // rather than in a busy loop.
      remaining = wake_at > now ? wake_at - now : 1;
    }
    registration.Activate();
    if (wake_at == WaitSource::kNoWakeTime) {
      waiter->sleep = SleepForTest::Untimed;
      waiter->wake.wait(lock);
    } else {
      waiter->sleep = SleepForTest::Timed;
      waiter->wake.wait_for(lock, std::chrono::milliseconds(remaining));
    }
    waiter->sleep = SleepForTest::Awake;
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
