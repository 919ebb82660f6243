#include "platform/sync.h"
#include "platform/sync_testing.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/errors.h"
#include "platform/kernel.h"
#include "platform/threads.h"

// ---------------------------------------------------------------------------------------------
// Critical section
//
// The owner is taken by a compare-and-swap on `owner`; a thread that finds it taken spins a
// little (the sections guard a few steps at a time) and then sleeps on a condition variable
// under a plain mutex. The inner mutex is only held for a few steps, never across the caller's
// hold, so destroying the section never destroys a locked mutex. `blocked` and `owner` form a
// pair of flags: a leaver clears the owner and then looks for sleepers, a sleeper counts itself
// and then tries the owner, both sequentially consistent, so no wake-up is lost.

struct CriticalSection::Impl {
  std::mutex lock;
  std::condition_variable freed;  // waited on by threads blocked in Enter
  std::atomic<int> blocked{0};    // threads asleep (or about to sleep) in Enter
  // Taken and given up by compare-and-swap. A thread can only ever see its own id here if it is
  // the owner, which is what makes the owner's unlocked fast paths below safe.
  std::atomic<DWORD> owner{0};
  std::atomic<int> recursion{0};  // written by the owner only
  // Leaves still touching the section after giving up the owner: a thread that takes the section
  // meanwhile may destroy it, and the destructor waits for them.
  std::atomic<int> leaving{0};

  bool TryTake(DWORD me) {
    DWORD expected = 0;
    return owner.compare_exchange_strong(expected, me, std::memory_order_seq_cst);
  }
};

CriticalSection::CriticalSection() : impl_(new Impl) {}

CriticalSection::~CriticalSection() {
  while (impl_->leaving.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  delete impl_;
}

void CriticalSection::Enter() {
  const DWORD me = GetCurrentThreadId();
  if (impl_->owner.load(std::memory_order_relaxed) == me) {
    impl_->recursion.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  bool taken = impl_->TryTake(me);
  for (int i = 0; !taken && i < 100; ++i) {
    CpuRelax();
    taken = impl_->owner.load(std::memory_order_relaxed) == 0 && impl_->TryTake(me);
  }
  if (!taken) {
    std::unique_lock<std::mutex> lock(impl_->lock);
    impl_->blocked.fetch_add(1, std::memory_order_seq_cst);
    impl_->freed.wait(lock, [this, me] { return impl_->TryTake(me); });
    impl_->blocked.fetch_sub(1, std::memory_order_relaxed);
  }
  impl_->recursion.store(1, std::memory_order_relaxed);
}

bool CriticalSection::TryEnter() {
  const DWORD me = GetCurrentThreadId();
  if (impl_->owner.load(std::memory_order_relaxed) == me) {
    impl_->recursion.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (!impl_->TryTake(me)) return false;
  impl_->recursion.store(1, std::memory_order_relaxed);
  return true;
}

bool CriticalSection::Leave() {
  const DWORD me = GetCurrentThreadId();
  if (impl_->owner.load(std::memory_order_relaxed) != me) return false;
  if (impl_->recursion.fetch_sub(1, std::memory_order_relaxed) > 1) return true;
  impl_->leaving.fetch_add(1, std::memory_order_relaxed);
  impl_->owner.store(0, std::memory_order_seq_cst);
  if (impl_->blocked.load(std::memory_order_seq_cst) > 0) {
    // The sleeper may be between its count and its wait: the inner mutex orders the notify
    // after it.
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->freed.notify_one();
  }
  impl_->leaving.fetch_sub(1, std::memory_order_release);
  return true;
}

DWORD CriticalSection::OwnerThread() const {
  return impl_->owner.load(std::memory_order_relaxed);
}

int CriticalSectionTesting::RecursionCount(const CriticalSection& section) {
  return section.impl_->recursion.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------
// Events and semaphores

namespace {

class EventObject : public jzkernel::KernelObject {
 public:
  EventObject(bool manual_reset, bool set)
      : KernelObject(jzkernel::ObjectKind::Event), manual_reset_(manual_reset), set_(set) {}
  bool Waitable() const override { return true; }
  bool IsSignalled() const override { return set_; }
  void Consume() override {
    if (!manual_reset_) set_ = false;
  }
  void Set(bool set) { set_ = set; }

 private:
  const bool manual_reset_;
  bool set_;  // guarded by the kernel lock; a flag, not a count: setting twice is one signal
};

class SemaphoreObject : public jzkernel::KernelObject {
 public:
  SemaphoreObject(LONG count, LONG maximum)
      : KernelObject(jzkernel::ObjectKind::Semaphore), count_(count), maximum_(maximum) {}
  bool Waitable() const override { return true; }
  bool IsSignalled() const override { return count_ > 0; }
  void Consume() override { --count_; }
  // Fails and changes nothing when the count would pass the maximum.
  bool Release(LONG n, LONG* previous) {
    if (static_cast<std::int64_t>(count_) + n > maximum_) return false;
    if (previous != nullptr) *previous = count_;
    count_ += n;
    return true;
  }

 private:
  LONG count_;  // guarded by the kernel lock
  const LONG maximum_;
};

std::atomic<long> g_close_count{0};

}  // namespace

HANDLE CreateEvent(void* security, BOOL manual_reset, BOOL initial_state, const char* name) {
  if (name != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  return jzkernel::AddHandle(std::make_shared<EventObject>(manual_reset != FALSE, initial_state != FALSE));
}

namespace {

BOOL SetEventState(HANDLE event, bool set) {
  jzkernel::KernelGuard guard(jzkernel::KernelLock());
  auto* object = jzkernel::FindKindLocked<EventObject>(event, jzkernel::ObjectKind::Event);
  if (object == nullptr) return FALSE;
  object->Set(set);
  if (set) jzkernel::WakeWaitersLocked(*object);
  return TRUE;
}

}  // namespace

BOOL SetEvent(HANDLE event) {
  return SetEventState(event, true);
}

BOOL ResetEvent(HANDLE event) {
  return SetEventState(event, false);
}

HANDLE CreateSemaphore(void* security, LONG initial_count, LONG maximum_count, const char* name) {
  if (name != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (maximum_count <= 0 || initial_count < 0 || initial_count > maximum_count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return jzkernel::AddHandle(std::make_shared<SemaphoreObject>(initial_count, maximum_count));
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LONG* previous_count) {
  jzkernel::KernelGuard guard(jzkernel::KernelLock());
  auto* object = jzkernel::FindKindLocked<SemaphoreObject>(semaphore, jzkernel::ObjectKind::Semaphore);
  if (object == nullptr) return FALSE;
  if (release_count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!object->Release(release_count, previous_count)) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  jzkernel::WakeWaitersLocked(*object);
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Waits and handles

DWORD WaitForSingleObject(HANDLE handle, DWORD ms) {
  return WaitForMultipleObjects(1, &handle, FALSE, ms);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms) {
  if (count == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  jzkernel::KernelUniqueLock lock(jzkernel::KernelLock());
  return jzkernel::WaitLocked(lock, handles, count, wait_all != FALSE, ms, nullptr);
}

BOOL CloseHandle(HANDLE handle) {
  if (!jzkernel::RemoveHandle(handle)) return FALSE;
  g_close_count.fetch_add(1, std::memory_order_relaxed);
  return TRUE;
}

long CloseHandleCount() {
  return g_close_count.load(std::memory_order_relaxed);
}
