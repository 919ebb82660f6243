#include "platform/threads.h"
#include "platform/threads_testing.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/errors.h"
#include "platform/kernel.h"
#include "platform/oscalls.h"

namespace {

std::atomic<bool> g_multi_thread{false};
std::atomic<DWORD> g_main_thread{0};

// Static initialisation runs on the program's main thread, so this pins the main thread's id
// even when the first platform call comes from elsewhere.
const DWORD g_main_thread_at_start = MainThreadID();

class ThreadObject : public jzkernel::KernelObject {
 public:
  ThreadObject() : KernelObject(jzkernel::ObjectKind::Thread) {}
  bool Waitable() const override { return true; }
  bool IsSignalled() const override { return ended; }

  // All guarded by the kernel lock.
  DWORD id = 0;
  DWORD suspend_count = 0;
  bool ended = false;
  DWORD exit_code = STILL_ACTIVE;
  std::condition_variable_any resumed;  // waited on by the suspended thread itself
};

struct StartBlock {
  std::shared_ptr<ThreadObject> thread;
  LPTHREAD_START_ROUTINE start;
  void* parameter;
};

void ThreadEntry(void* argument) {
  std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(argument));
  ThreadObject& self = *block->thread;
  {
    jzkernel::KernelUniqueLock lock(jzkernel::KernelLock());
    jzkernel::AdoptThreadId(self.id);
    self.resumed.wait(lock, [&] { return self.suspend_count == 0; });
  }
  DWORD exit_code;
  try {
    exit_code = block->start(block->parameter);
  } catch (...) {
    // A thread routine must not throw; ending the thread is better than ending the process.
    exit_code = THREAD_EXIT_UNHANDLED_EXCEPTION;
  }
  jzkernel::RunThreadExitHook();
  jzkernel::KernelGuard guard(jzkernel::KernelLock());
  self.exit_code = exit_code;
  self.ended = true;
  jzkernel::WakeWaitersLocked(self);
}

// Thread-local storage. A slot's generation is odd while allocated; every TlsAlloc and TlsFree
// advances it, so values stored under an earlier allocation of the slot read as null.
constexpr DWORD kTlsSlots = 1088;
std::atomic<std::uint64_t> g_tls_generation[kTlsSlots];
std::mutex g_tls_alloc_lock;

struct TlsValue {
  std::uint64_t generation = 0;
  void* value = nullptr;
};
thread_local std::vector<TlsValue> t_tls;

bool TlsSlotInUse(DWORD index, std::uint64_t* generation) {
  if (index >= kTlsSlots) return false;
  *generation = g_tls_generation[index].load(std::memory_order_acquire);
  return (*generation & 1u) != 0;
}

}  // namespace

bool IsMultiThread() {
  if (g_multi_thread.load(std::memory_order_acquire)) return true;
  // A thread the platform did not start (a raw std::thread) proves the process is multi-threaded
  // the moment it asks.
  if (GetCurrentThreadId() != MainThreadID()) {
    SetMultiThread();
    return true;
  }
  return false;
}

void SetMultiThread() {
  g_multi_thread.store(true, std::memory_order_release);
}

void ResetMultiThread() {
  g_multi_thread.store(false, std::memory_order_release);
}

DWORD GetCurrentThreadId() {
  return jzkernel::CurrentThreadId();
}

DWORD MainThreadID() {
  DWORD main = g_main_thread.load(std::memory_order_acquire);
  if (main != 0) return main;
  DWORD expected = 0;
  DWORD mine = GetCurrentThreadId();
  if (g_main_thread.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) return mine;
  return expected;
}

HANDLE CreateThread(LPTHREAD_START_ROUTINE start, void* parameter, DWORD flags, DWORD* thread_id) {
  if (start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto thread = std::make_shared<ThreadObject>();
  thread->id = jzkernel::NewThreadId();
  thread->suspend_count = (flags & CREATE_SUSPENDED) != 0 ? 1 : 0;
  // Set before the thread exists, so a suspended thread already counts.
  SetMultiThread();
  HANDLE handle = jzkernel::AddHandle(thread);
  auto* block = new StartBlock{thread, start, parameter};
  if (!Os().start_thread(ThreadEntry, block)) {
    delete block;
    jzkernel::RemoveHandle(handle);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (thread_id != nullptr) *thread_id = thread->id;
  return handle;
}

DWORD ResumeThread(HANDLE handle) {
  jzkernel::KernelGuard guard(jzkernel::KernelLock());
  auto* thread = jzkernel::FindKindLocked<ThreadObject>(handle, jzkernel::ObjectKind::Thread);
  if (thread == nullptr) return 0xFFFFFFFFu;
  DWORD previous = thread->suspend_count;
  if (previous > 0 && --thread->suspend_count == 0) thread->resumed.notify_one();
  return previous;
}

BOOL GetExitCodeThread(HANDLE handle, DWORD* exit_code) {
  if (exit_code == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  jzkernel::KernelGuard guard(jzkernel::KernelLock());
  auto* thread = jzkernel::FindKindLocked<ThreadObject>(handle, jzkernel::ObjectKind::Thread);
  if (thread == nullptr) return FALSE;
  *exit_code = thread->ended ? thread->exit_code : STILL_ACTIVE;
  return TRUE;
}

DWORD GetThreadId(HANDLE handle) {
  jzkernel::KernelGuard guard(jzkernel::KernelLock());
  auto* thread = jzkernel::FindKindLocked<ThreadObject>(handle, jzkernel::ObjectKind::Thread);
  return thread == nullptr ? 0 : thread->id;
}

void Sleep(DWORD ms) {
  if (ms == INFINITE) {
    for (;;) Os().sleep_ms(0x7FFFFFFF);
  }
  Os().sleep_ms(ms);
}

DWORD TlsAlloc() {
  std::lock_guard<std::mutex> guard(g_tls_alloc_lock);
  for (DWORD index = 0; index < kTlsSlots; ++index) {
    std::uint64_t generation = g_tls_generation[index].load(std::memory_order_relaxed);
    if ((generation & 1u) == 0) {
      g_tls_generation[index].store(generation + 1, std::memory_order_release);
      return index;
    }
  }
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return TLS_OUT_OF_INDEXES;
}

BOOL TlsFree(DWORD index) {
  std::lock_guard<std::mutex> guard(g_tls_alloc_lock);
  std::uint64_t generation;
  if (!TlsSlotInUse(index, &generation)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  g_tls_generation[index].store(generation + 1, std::memory_order_release);
  return TRUE;
}

void* TlsGetValue(DWORD index) {
  std::uint64_t generation;
  if (!TlsSlotInUse(index, &generation)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Success clears the last error, so a stored null can be told from a failure.
  SetLastError(ERROR_SUCCESS);
  if (index >= t_tls.size() || t_tls[index].generation != generation) return nullptr;
  return t_tls[index].value;
}

BOOL TlsSetValue(DWORD index, void* value) {
  std::uint64_t generation;
  if (!TlsSlotInUse(index, &generation)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (index >= t_tls.size()) t_tls.resize(index + 1);
  t_tls[index] = TlsValue{generation, value};
  return TRUE;
}

LONG InterlockedIncrement(volatile LONG* value) {
  return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedDecrement(volatile LONG* value) {
  return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedExchange(volatile LONG* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
