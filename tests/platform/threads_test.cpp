/*
 * Exercises thread creation, suspension, exit codes, thread-local slots and interlocked counters
 * of the platform layer. Small start routines give each thread a known result, which the tests
 * read back through its handle after waiting for it. Raw handles are used where a test needs the
 * suspended state or the exit code, and PlatformThread where only the thread's body matters. The
 * multi-thread flag and g_ran outlive a test, so tests that depend on them reset them first.
 */
#include "platform/threads.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/oscalls.h"
#include "platform/sync.h"
#include "tests/platform/thread_helpers.h"
#include "platform/oscalls_testing.h"
#include "platform/threads_testing.h"

namespace {

DWORD ReturnParameter(void* parameter) {
  return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(parameter));
}

DWORD Throws(void*) {
  throw std::runtime_error("escaped");
}

std::atomic<bool> g_ran{false};
DWORD RecordRun(void*) {
  g_ran = true;
  return 7;
}

// Stands in for the system's thread start and reports failure without running the routine.
bool RefuseThread(void (*)(void*), void*) {
  return false;
}

TEST(MultiThreadFlag, SetByCreatingASuspendedThread) {
  ResetMultiThread();
  EXPECT_FALSE(IsMultiThread());
  g_ran = false;
  HANDLE thread = CreateThread(RecordRun, nullptr, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(thread, nullptr);
  // The flag is already set while the new thread is still suspended, before any of its code has
  // run.
  EXPECT_TRUE(IsMultiThread());
  // ResumeThread returns the suspend count from before the call: 1 here, and 0 once the thread is
  // running.
  EXPECT_EQ(ResumeThread(thread), 1u);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(g_ran);
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_TRUE(IsMultiThread());  // never cleared by the thread's end
}

TEST(MultiThreadFlag, RawStdThreadDoesNotBypassIt) {
  ResetMultiThread();
  bool seen = false;
  // This thread does not go through CreateThread, yet it must see the flag set from inside its own
  // body.
  std::thread raw([&] { seen = IsMultiThread(); });
  raw.join();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(IsMultiThread());
}

TEST(Threads, IdsAreDistinctAndStable) {
  const DWORD main = GetCurrentThreadId();
  EXPECT_NE(main, 0u);
  EXPECT_EQ(GetCurrentThreadId(), main);
  EXPECT_EQ(MainThreadID(), main);
  DWORD inside = 0;
  DWORD main_seen_inside = 0;
  PlatformThread thread([&] {
    inside = GetCurrentThreadId();
    main_seen_inside = MainThreadID();
  });
  // The join orders the thread's writes before the reads below; the captured variables are plain,
  // not atomic.
  thread.Join();
  EXPECT_EQ(inside, thread.id());  // the id CreateThread returned is the thread's own
  EXPECT_EQ(GetThreadId(thread.handle()), thread.id());
  EXPECT_NE(inside, main);
  EXPECT_EQ(main_seen_inside, main);
}

TEST(Threads, SuspendedThreadRunsOnlyAfterResume) {
  g_ran = false;
  HANDLE thread = CreateThread(RecordRun, nullptr, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(thread, nullptr);
  // The short timeout gives a wrongly started thread the chance to run and be noticed.
  EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);
  EXPECT_FALSE(g_ran);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(ResumeThread(thread), 1u);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(ResumeThread(thread), 0u);  // not suspended any more
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_TRUE(CloseHandle(thread));
}

TEST(Threads, ExitCodesAndEscapingExceptions) {
  HANDLE value = CreateThread(ReturnParameter, reinterpret_cast<void*>(std::uintptr_t{1234}), 0, nullptr);
  HANDLE thrower = CreateThread(Throws, nullptr, 0, nullptr);
  ASSERT_NE(value, nullptr);
  ASSERT_NE(thrower, nullptr);
  HANDLE both[] = {value, thrower};
  // TRUE waits for both threads, so both exit codes are final when read.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(value, &code));
  EXPECT_EQ(code, 1234u);
  EXPECT_TRUE(GetExitCodeThread(thrower, &code));
  EXPECT_EQ(code, THREAD_EXIT_UNHANDLED_EXCEPTION);
  // A thread handle stays signalled for every later wait.
  EXPECT_EQ(WaitForSingleObject(value, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(value));
  EXPECT_TRUE(CloseHandle(thrower));
}

TEST(Threads, RefusedCreationReportsAndLeavesNothing) {
  ScopedOsHook hook(&OsCalls::start_thread, RefuseThread);
  SetLastError(0);
  DWORD id = 99;
  EXPECT_EQ(CreateThread(RecordRun, nullptr, 0, &id), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  // A failed creation leaves the caller's id variable untouched.
  EXPECT_EQ(id, 99u);
  // The refusing hook is still installed, so the different error shows that a null routine is
  // rejected as a bad argument, not as a failed start.
  EXPECT_EQ(CreateThread(nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Threads, CallsOnOtherHandlesAreRefused) {
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  DWORD code;
  SetLastError(0);
  EXPECT_EQ(ResumeThread(event), 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(GetExitCodeThread(event, &code));
  EXPECT_EQ(GetThreadId(event), 0u);
  CloseHandle(event);
}

TEST(ThreadLocalStorage, ValuesArePerThreadAndNewSlotsReadNull) {
  DWORD slot = TlsAlloc();
  ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
  int mine = 1;
  int theirs = 2;
  EXPECT_TRUE(TlsSetValue(slot, &mine));
  // Each variable starts with the opposite of what is expected, so the checks fail if the thread
  // never stores its reading.
  void* seen_before = &theirs;
  void* seen_after = nullptr;
  PlatformThread thread([&] {
    seen_before = TlsGetValue(slot);
    TlsSetValue(slot, &theirs);
    seen_after = TlsGetValue(slot);
  });
  thread.Join();
  EXPECT_EQ(seen_before, nullptr);
  EXPECT_EQ(seen_after, &theirs);
  // A successful read clears the last error, which lets a caller tell a stored null from a refused
  // slot.
  SetLastError(ERROR_INVALID_DATA);
  EXPECT_EQ(TlsGetValue(slot), &mine);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

  // A slot freed and allocated again starts out null, even where a value was left behind.
  EXPECT_TRUE(TlsFree(slot));
  DWORD again = TlsAlloc();
  ASSERT_NE(again, TLS_OUT_OF_INDEXES);
  EXPECT_EQ(TlsGetValue(again), nullptr);
  EXPECT_TRUE(TlsFree(again));
}

TEST(ThreadLocalStorage, BadSlotsAreRefused) {
  DWORD slot = TlsAlloc();
  ASSERT_TRUE(TlsFree(slot));
  // A slot already freed, an index beyond the range, and the value TlsAlloc returns on failure.
  for (DWORD bad : {slot, DWORD{5000}, TLS_OUT_OF_INDEXES}) {
    SCOPED_TRACE(bad);
    SetLastError(0);
    EXPECT_FALSE(TlsSetValue(bad, &slot));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(TlsGetValue(bad), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(TlsFree(bad));
  }
}

TEST(ThreadLocalStorage, SlotsRunOutAndComeBack) {
  std::vector<DWORD> slots;
  // Takes slots until none is left; the last error checked below comes from the final, failing
  // call.
  for (DWORD slot; (slot = TlsAlloc()) != TLS_OUT_OF_INDEXES;) slots.push_back(slot);
  EXPECT_GE(slots.size(), 64u);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_TRUE(TlsFree(slots.back()));
  // The slot just freed is the only one available, so it must be handed out again. The vector
  // therefore still lists each held slot once, and the loop below frees them all.
  EXPECT_EQ(TlsAlloc(), slots.back());
  for (DWORD slot : slots) EXPECT_TRUE(TlsFree(slot));
}

TEST(Interlocked, CountsExactlyAcrossThreads) {
  volatile LONG counter = 0;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  {
    // Leaving this block destroys the vector, which joins every thread before the counter is read.
    std::vector<std::unique_ptr<PlatformThread>> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.push_back(std::make_unique<PlatformThread>([&] {
        for (int i = 0; i < kRounds; ++i) {
          // Two increments and one decrement add 1 per round, so 4 threads of 20000 rounds end at
          // 80000; a lost update would show as another total.
          InterlockedIncrement(&counter);
          InterlockedIncrement(&counter);
          InterlockedDecrement(&counter);
        }
      }));
  }
  EXPECT_EQ(counter, kThreads * kRounds);
  EXPECT_EQ(InterlockedIncrement(&counter), kThreads * kRounds + 1);
  EXPECT_EQ(InterlockedDecrement(&counter), kThreads * kRounds);
  // Exchange returns the old value, while increment and decrement return the new one.
  EXPECT_EQ(InterlockedExchange(&counter, -5), kThreads * kRounds);
  EXPECT_EQ(counter, -5);
}

}  // namespace
