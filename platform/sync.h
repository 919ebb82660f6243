#pragma once
// Critical sections, events, semaphores and waits on handles.
// Thread: every call may be made from any thread. Nothing here throws; failures return FALSE,
// nullptr or WAIT_FAILED and set the last error.

#include "platform/wintypes.h"

// One step of a short spin on a lock: tells the processor that this thread only waits.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

// A re-entrant critical section that knows its owner thread and recursion count.
// It may be destroyed while the destroying thread holds it (nobody else may be waiting).
class CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter();
  bool TryEnter();
  // Leaving by a thread that does not own the section does nothing and returns false.
  bool Leave();
  // 0 when free.
  DWORD OwnerThread() const;

 private:
  friend struct CriticalSectionTesting;  // platform/sync_testing.h
  struct Impl;
  Impl* impl_;
};

// RAII holder for a critical section.
class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CriticalSection& cs) : cs_(cs) { cs_.Enter(); }
  ~CriticalSectionLock() { cs_.Leave(); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

 private:
  CriticalSection& cs_;
};

// Holds back the wake-ups of sleeping threads that this thread's SetEvent, ReleaseSemaphore,
// message posts and the like decide while the scope is open, and carries them out when it closes:
// for a signal given under a lock of the caller's own, so that the woken thread does not run
// straight into that lock. What the calls change (an event's state, a queue) changes at once;
// only the waking waits. Scopes nest; the outermost one carries the wake-ups out, and so does a
// wait of the thread before it sleeps.
class DeferredWakeScope {
 public:
  DeferredWakeScope();
  ~DeferredWakeScope();
  DeferredWakeScope(const DeferredWakeScope&) = delete;
  DeferredWakeScope& operator=(const DeferredWakeScope&) = delete;
};

// Events: manual_reset false gives an auto-reset event, which a successful wait resets; setting an
// event that is already set adds no second signal. Names are not supported (nullptr only).
HANDLE CreateEvent(void* security, BOOL manual_reset, BOOL initial_state, const char* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Semaphores: ReleaseSemaphore fails with ERROR_TOO_MANY_POSTS and changes nothing when the
// count would pass the maximum.
HANDLE CreateSemaphore(void* security, LONG initial_count, LONG maximum_count, const char* name);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LONG* previous_count);

// Waits on events, semaphores and thread handles. WAIT_OBJECT_0 + i for the lowest signalled index
// (wait-any; only that object is consumed), WAIT_OBJECT_0 when wait-all took every object in one
// step (it never takes some and not others), WAIT_TIMEOUT (last error WAIT_TIMEOUT), or WAIT_FAILED
// with the last error set: ERROR_INVALID_HANDLE for an invalid handle, ERROR_INVALID_PARAMETER for
// no handles, more than MAXIMUM_WAIT_OBJECTS, or one object twice in a wait-all.
// A time-out of 0 tests without blocking; INFINITE waits without limit.
DWORD WaitForSingleObject(HANDLE handle, DWORD ms);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms);

// Closes any handle of the table; a stale handle gives FALSE and ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE handle);
