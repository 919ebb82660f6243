/*
 * Checks critical sections, events, semaphores, waits and handles as Win32 code would use them.
 * The tests share a few helpers: one object closes the handles a test made, a zero-length wait
 * probes a signal, and two more see to it that waiters are asleep before a signal and can be
 * joined after a failed one. Where a wake-up is under test, the order is to start the thread, wait
 * until it sleeps, signal, and then watch its effect for a limited time. Objects used by threads
 * are declared before them, so they are destroyed after the threads are joined.
 */
#include "platform/sync.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/kernel.h"
#include "platform/threads.h"
#include "tests/platform/thread_helpers.h"
#include "tests/support/wait.h"
#include "platform/kernel_testing.h"
#include "platform/sync_testing.h"

namespace {

// Owns the handles a test creates.
class Handles {
 public:
  // Closes everything it was given, so a test must not close such a handle itself. Tests that
  // close handles as part of what they check create them directly.
  ~Handles() {
    for (HANDLE h : handles_) CloseHandle(h);
  }
  HANDLE Add(HANDLE h) {
    // A failed creation is reported here, at its source, but the test goes on with the null
    // handle.
    EXPECT_NE(h, nullptr);
    handles_.push_back(h);
    return h;
  }
  HANDLE AutoEvent(bool set = false) { return Add(CreateEvent(nullptr, FALSE, set, nullptr)); }
  HANDLE ManualEvent(bool set = false) { return Add(CreateEvent(nullptr, TRUE, set, nullptr)); }
  HANDLE Semaphore(LONG initial, LONG maximum) {
    return Add(CreateSemaphore(nullptr, initial, maximum, nullptr));
  }

 private:
  std::vector<HANDLE> handles_;
};

// Probing is a real wait: it resets an auto-reset event and takes one count from a semaphore. A
// second call can therefore give a different answer, and several tests use it to drain an object.
// A failed wait also reads as false.
bool Signalled(HANDLE h) {
  return WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
}

// True once the threads sleep in their waits: a signal given after that must wake them.
bool AllSleep(const std::vector<const PlatformThread*>& threads) {
  return jztest::WaitUntil([&] {
    for (const PlatformThread* thread : threads)
      if (!jzkernel::SleepsInWait(thread->id())) return false;
    return true;
  });
}

// Wakes the threads by hand, so that a test whose signal woke nobody can still join them.
void Nudge(const std::vector<const PlatformThread*>& threads) {
  // WakeThreadLocked is called with the kernel lock held; one guard covers the whole list.
  jzkernel::KernelGuard guard(jzkernel::KernelLock());
  for (const PlatformThread* thread : threads) jzkernel::WakeThreadLocked(thread->id());
}

// ---------------------------------------------------------------------------------------------
// Critical section

TEST(CriticalSection, OwnerAndReentry) {
  CriticalSection cs;
  EXPECT_EQ(cs.OwnerThread(), 0u);
  // Three entries by one thread need three leaves. After two of them the count is 1 and the thread
  // is still the owner; only the third gives the section up.
  cs.Enter();
  cs.Enter();
  EXPECT_TRUE(cs.TryEnter());
  EXPECT_EQ(cs.OwnerThread(), GetCurrentThreadId());
  EXPECT_EQ(CriticalSectionTesting::RecursionCount(cs), 3);
  EXPECT_TRUE(cs.Leave());
  EXPECT_TRUE(cs.Leave());
  EXPECT_EQ(cs.OwnerThread(), GetCurrentThreadId());
  EXPECT_TRUE(cs.Leave());
  EXPECT_EQ(cs.OwnerThread(), 0u);
  EXPECT_FALSE(cs.Leave());  // one Leave too many does nothing
  EXPECT_EQ(cs.OwnerThread(), 0u);
}

TEST(CriticalSection, LeaveByANonOwnerDoesNothing) {
  CriticalSection cs;
  cs.Enter();
  // Both start as true, so the false expected later can only come from the calls on the other
  // thread.
  bool left = true;
  bool entered = true;
  PlatformThread([&] {
    left = cs.Leave();
    entered = cs.TryEnter();
  }).Join();
  EXPECT_FALSE(left);
  EXPECT_FALSE(entered);
  EXPECT_EQ(cs.OwnerThread(), GetCurrentThreadId());
  EXPECT_EQ(CriticalSectionTesting::RecursionCount(cs), 1);
  EXPECT_TRUE(cs.Leave());
  PlatformThread([&] {
    entered = cs.TryEnter();
    // Only the owner can leave, so the thread has to do it before it ends.
    if (entered) cs.Leave();
  }).Join();
  EXPECT_TRUE(entered);
}

TEST(CriticalSection, BlockedEnterProceedsWhenTheOwnerLeaves) {
  CriticalSection cs;
  HANDLE go = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> inside{false};
  cs.Enter();
  PlatformThread waiter([&] {
    // Tells the main thread that the waiter has reached the point just before it enters.
    SetEvent(go);
    CriticalSectionLock lock(cs);
    inside = true;
  });
  ASSERT_EQ(WaitForSingleObject(go, INFINITE), WAIT_OBJECT_0);
  // The thread's handle is signalled when the thread ends, so a time-out here means that it is
  // still held up by the section.
  EXPECT_EQ(WaitForSingleObject(waiter.handle(), 20), WAIT_TIMEOUT);
  EXPECT_FALSE(inside);
  cs.Leave();
  waiter.Join();
  EXPECT_TRUE(inside);
  CloseHandle(go);
}

TEST(CriticalSection, DestroyedWhileHeldByTheDestroyingThread) {
  // On the heap, so that the test decides the moment of destruction while the section is still
  // held.
  auto* cs = new CriticalSection;
  cs->Enter();
  cs->Enter();
  // Held twice by this thread when it goes, which must neither hang nor touch a locked mutex
  // (ASan and TSan watch the latter).
  ASSERT_EQ(cs->OwnerThread(), GetCurrentThreadId());
  ASSERT_EQ(CriticalSectionTesting::RecursionCount(*cs), 2);
  delete cs;
}

TEST(CriticalSection, MutualExclusionUnderContention) {
  CriticalSection cs;
  long plain = 0;  // guarded by cs only
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  {
    // The inner scope joins the threads, so the reads after it need no lock.
    std::vector<std::unique_ptr<PlatformThread>> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.push_back(std::make_unique<PlatformThread>([&] {
        for (int i = 0; i < kRounds; ++i) {
          CriticalSectionLock outer(cs);
          // The nested entry is released first and must not let another thread in while the outer
          // one lasts.
          CriticalSectionLock inner(cs);
          // Read and write are separate steps: if two threads were ever inside together, one would
          // overwrite the other's increment and the total would fall short of 4 * 5000 = 20000.
          long seen = plain;
          plain = seen + 1;
        }
      }));
  }
  EXPECT_EQ(plain, kThreads * kRounds);
  EXPECT_EQ(cs.OwnerThread(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Events

TEST(Event, AutoResetSetTwiceIsOneSignal) {
  Handles h;
  HANDLE e = h.AutoEvent();
  EXPECT_FALSE(Signalled(e));
  EXPECT_TRUE(SetEvent(e));
  EXPECT_TRUE(SetEvent(e));
  EXPECT_TRUE(Signalled(e));
  EXPECT_FALSE(Signalled(e));  // the first wait consumed the only signal
}

TEST(Event, ManualResetStaysSetUntilReset) {
  Handles h;
  HANDLE e = h.ManualEvent(true);
  EXPECT_TRUE(Signalled(e));
  EXPECT_TRUE(Signalled(e));
  EXPECT_TRUE(ResetEvent(e));
  EXPECT_FALSE(Signalled(e));
  // The signal an event is created with can be taken back like any other, here before a wait has
  // used it.
  HANDLE initially_set = h.AutoEvent(true);
  EXPECT_TRUE(ResetEvent(initially_set));
  EXPECT_FALSE(Signalled(initially_set));
}

TEST(Event, ManualResetReleasesEveryWaiter) {
  Handles h;
  HANDLE gate = h.ManualEvent();
  std::atomic<int> through{0};
  std::vector<std::unique_ptr<PlatformThread>> threads;
  for (int i = 0; i < 3; ++i)
    threads.push_back(std::make_unique<PlatformThread>([&] {
      if (WaitForSingleObject(gate, INFINITE) == WAIT_OBJECT_0) ++through;
    }));
  const std::vector<const PlatformThread*> waiters = {threads[0].get(), threads[1].get(), threads[2].get()};
  // Without this, the event could be set before a thread waits, and the test would pass without
  // any sleeper having been woken.
  EXPECT_TRUE(AllSleep(waiters));
  SetEvent(gate);
  // A limited wait instead of a join: if a waiter were missed, joining it would hang the test. The
  // nudge below gets such a thread moving so that the destructors can finish.
  EXPECT_TRUE(jztest::WaitUntil([&] { return through == 3; }));
  if (through != 3) Nudge(waiters);
}

TEST(Event, AutoResetWakesExactlyOneWaiterPerSignal) {
  Handles h;
  HANDLE e = h.AutoEvent();
  // Each woken thread reports here after it has counted itself, so the count is up to date when
  // the main thread goes on.
  HANDLE done = h.Semaphore(0, 10);
  std::atomic<int> woken{0};
  std::vector<std::unique_ptr<PlatformThread>> threads;
  for (int i = 0; i < 3; ++i)
    threads.push_back(std::make_unique<PlatformThread>([&] {
      if (WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0) {
        ++woken;
        ReleaseSemaphore(done, 1, nullptr);
      }
    }));
  for (int i = 1; i <= 3; ++i) {
    // There is no need to wait for sleepers: the event stays set until one thread takes it. The
    // next signal is given only after the previous one was taken, so two can never merge into one.
    SetEvent(e);
    ASSERT_EQ(WaitForSingleObject(done, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(woken, i);
  }
  threads.clear();
  // All three signals were used up by the three threads, so nothing may be left over.
  EXPECT_FALSE(Signalled(e));
}

// A wake-up decided under the kernel lock comes when the lock is let go; inside a
// DeferredWakeScope only when the scope closes. What the call changes changes at once.
TEST(Event, AWakeUpHeldBackByAScopeComesWhenTheScopeCloses) {
  Handles h;
  HANDLE gate = h.ManualEvent();
  std::atomic<int> through{0};
  PlatformThread waiter([&] {
    if (WaitForSingleObject(gate, INFINITE) == WAIT_OBJECT_0) ++through;
  });
  ASSERT_TRUE(AllSleep({&waiter}));
  {
    const DeferredWakeScope held;
    EXPECT_TRUE(SetEvent(gate));
    // The event is set already although its waiter has not been woken. Being manual-reset, it is
    // not changed by the probe.
    EXPECT_TRUE(Signalled(gate));
    EXPECT_EQ(jzkernel::HeldWakeCount(), 1);
    // The waiter is known to be asleep and its wake-up is still held, so it cannot have got
    // through.
    EXPECT_EQ(through.load(), 0);
    { const DeferredWakeScope nested; }
    EXPECT_EQ(jzkernel::HeldWakeCount(), 1) << "only the outermost scope lets it go";
  }
  EXPECT_EQ(jzkernel::HeldWakeCount(), 0);
  EXPECT_TRUE(jztest::WaitUntil([&] { return through == 1; }));
  if (through != 1) Nudge({&waiter});
  // Without a scope the lock's release carries it out.
  EXPECT_TRUE(ResetEvent(gate));
  // The event was reset just above; otherwise this thread would pass straight through and never
  // sleep.
  PlatformThread second([&] {
    if (WaitForSingleObject(gate, INFINITE) == WAIT_OBJECT_0) ++through;
  });
  ASSERT_TRUE(AllSleep({&second}));
  EXPECT_TRUE(SetEvent(gate));
  EXPECT_EQ(jzkernel::HeldWakeCount(), 0);
  EXPECT_TRUE(jztest::WaitUntil([&] { return through == 2; }));
  if (through != 2) Nudge({&second});
}

// A wake-up held back for a thread that another thread wakes meanwhile, and that then ends,
// reaches a waiter that is still there (the sanitizer build sees a use after free otherwise); the
// other thread's wake-up is not held up by the first.
TEST(Event, AWakeUpHeldBackOutlivesTheThreadItWasFor) {
  Handles h;
  HANDLE gate = h.ManualEvent();
  std::atomic<bool> through{false};
  auto waiter = std::make_unique<PlatformThread>([&] {
    if (WaitForSingleObject(gate, INFINITE) == WAIT_OBJECT_0) through = true;
  });
  ASSERT_TRUE(AllSleep({waiter.get()}));
  {
    const DeferredWakeScope held;
    EXPECT_TRUE(SetEvent(gate));
    EXPECT_EQ(jzkernel::HeldWakeCount(), 1);
    // Taken by value while the thread object still exists, because the object is destroyed further
    // down.
    const DWORD id = waiter->id();
    // A plain thread with no scope of its own, so its wake-up goes out when it lets the kernel
    // lock go. The waiter then finds the event set and finishes, while this thread's wake-up for
    // it is still held.
    std::thread other([id] {
      jzkernel::KernelGuard guard(jzkernel::KernelLock());
      jzkernel::WakeThreadLocked(id);
    });
    other.join();
    EXPECT_TRUE(jztest::WaitUntil([&] { return through.load(); }));
    waiter.reset();  // joined: the thread and its end are over
  }
  EXPECT_EQ(jzkernel::HeldWakeCount(), 0);
}

// An event's name would have to be visible to other processes; asking for one fails openly instead
// of giving an event that is not shared.
TEST(Event, NamedEventsAreNotSupported) {
  SetLastError(0);
  EXPECT_EQ(CreateEvent(nullptr, FALSE, FALSE, "name"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

// ---------------------------------------------------------------------------------------------
// Semaphores

TEST(Semaphore, ReleasePastTheMaximumFailsAndChangesNothing) {
  Handles h;
  HANDLE s = h.Semaphore(0, 2);
  // Starts at -1, a value no count can have, so a failed release that wrote to it would show.
  LONG previous = -1;
  SetLastError(0);
  EXPECT_FALSE(ReleaseSemaphore(s, 3, &previous));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(previous, -1);
  EXPECT_FALSE(Signalled(s));
  // Fills the semaphore exactly: 0 + 2 reaches the maximum of 2. One more is then refused, and
  // exactly two waits succeed after it.
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_TRUE(Signalled(s));
  EXPECT_TRUE(Signalled(s));
  EXPECT_FALSE(Signalled(s));
  EXPECT_TRUE(ReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(previous, 0);
  // The count is 1 here, and 1 + 0x7FFFFFFF does not fit a 32-bit LONG. A check that added first
  // could wrap to a negative number and find it below the maximum.
  EXPECT_FALSE(ReleaseSemaphore(s, 0x7FFFFFFF, nullptr));  // no overflow into a small count
}

TEST(Semaphore, BadCountsAreRefused) {
  struct Case {
    const char* name;
    LONG initial;
    LONG maximum;
  } cases[] = {{"zero maximum", 0, 0}, {"negative initial", -1, 5}, {"initial above maximum", 6, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(CreateSemaphore(nullptr, c.initial, c.maximum, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  Handles h;
  HANDLE s = h.Semaphore(1, 5);
  // A release has to add at least one: zero is refused just like a negative count.
  for (LONG bad : {0, -1}) {
    EXPECT_FALSE(ReleaseSemaphore(s, bad, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

// ---------------------------------------------------------------------------------------------
// Waits

TEST(Wait, AnyReturnsTheLowestSignalledIndexAndConsumesOnlyIt) {
  Handles h;
  HANDLE e[3] = {h.AutoEvent(), h.AutoEvent(true), h.AutoEvent(true)};
  // Events 1 and 2 are both set. The first wait takes 1 and leaves 2 alone, which the second wait
  // then finds; the third finds nothing.
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_TIMEOUT);
  // The semaphore holds two counts and comes first, so it wins twice. Only when it is empty does
  // the set event at index 1 get its turn.
  HANDLE mixed[2] = {h.Semaphore(2, 2), h.ManualEvent(true)};
  EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_OBJECT_0 + 1);
}

TEST(Wait, AnyWakesForALaterSignal) {
  Handles h;
  HANDLE e[2] = {h.AutoEvent(), h.AutoEvent()};
  // WAIT_FAILED stands for "no result yet": it is not a value that a successful wait can return.
  std::atomic<DWORD> result{WAIT_FAILED};
  PlatformThread waiter([&] { result = WaitForMultipleObjects(2, e, FALSE, INFINITE); });
  EXPECT_TRUE(AllSleep({&waiter}));
  // Signals the second object, so a wait that slept on the first one alone would not wake.
  SetEvent(e[1]);
  EXPECT_TRUE(jztest::WaitUntil([&] { return result != WAIT_FAILED; }));
  if (result == WAIT_FAILED) Nudge({&waiter});
  waiter.Join();
  EXPECT_EQ(result, WAIT_OBJECT_0 + 1);
  EXPECT_FALSE(Signalled(e[1]));
}

TEST(Wait, AllTakesNothingUntilEverythingIsSignalled) {
  Handles h;
  HANDLE s = h.Semaphore(1, 1);
  HANDLE e = h.AutoEvent();
  HANDLE both[2] = {s, e};
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
  // The same with a time limit, so the path that really sleeps is checked as well as the immediate
  // one.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10), WAIT_TIMEOUT);
  EXPECT_TRUE(Signalled(s));  // the partial match consumed nothing
  // The probe above took the only count, so it is put back before both objects are waited for
  // together.
  ReleaseSemaphore(s, 1, nullptr);
  SetEvent(e);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(Signalled(s));
  EXPECT_FALSE(Signalled(e));
}

TEST(Wait, AllCompletesWhenTheLastObjectIsSignalled) {
  Handles h;
  HANDLE e[3] = {h.AutoEvent(true), h.ManualEvent(), h.AutoEvent()};
  std::atomic<DWORD> result{WAIT_FAILED};
  PlatformThread waiter([&] { result = WaitForMultipleObjects(3, e, TRUE, INFINITE); });
  EXPECT_TRUE(AllSleep({&waiter}));
  // The first object is already set. This signal makes two of three, and the waiter has to stay
  // until the next line completes the set.
  SetEvent(e[2]);
  SetEvent(e[1]);
  EXPECT_TRUE(jztest::WaitUntil([&] { return result != WAIT_FAILED; }));
  if (result == WAIT_FAILED) Nudge({&waiter});
  waiter.Join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
  // The two auto-reset events were consumed together when the wait completed.
  EXPECT_FALSE(Signalled(e[0]));
  EXPECT_TRUE(Signalled(e[1]));  // manual reset: a wait does not reset it
  EXPECT_FALSE(Signalled(e[2]));
}

// Wait-all takes both semaphores in one step or neither, while other threads take the first one
// alone: every count released is taken exactly once, so the totals balance.
TEST(Wait, AllIsAtomicAgainstCompetingSingleWaits) {
  Handles h;
  // The maximum lies far above the 3000 releases, so none of them can be refused and upset the
  // totals.
  HANDLE first = h.Semaphore(0, 1000000);
  HANDLE second = h.Semaphore(0, 1000000);
  HANDLE pair[2] = {first, second};
  constexpr int kReleases = 3000;
  std::atomic<long> pairs{0};
  std::atomic<long> singles{0};
  std::atomic<bool> stop{false};
  {
    std::vector<std::unique_ptr<PlatformThread>> threads;
    // Two threads of each kind, so pairs compete with pairs as well as with single waits.
    for (int t = 0; t < 2; ++t) {
      threads.push_back(std::make_unique<PlatformThread>([&] {
        // The one-millisecond limit makes every thread look at the stop flag again, even when
        // nothing is left to take.
        while (!stop)
          if (WaitForMultipleObjects(2, pair, TRUE, 1) == WAIT_OBJECT_0) ++pairs;
      }));
      threads.push_back(std::make_unique<PlatformThread>([&] {
        while (!stop)
          if (WaitForSingleObject(first, 1) == WAIT_OBJECT_0) ++singles;
      }));
    }
    for (int i = 0; i < kReleases; ++i) {
      ReleaseSemaphore(first, 1, nullptr);
      ReleaseSemaphore(second, 1, nullptr);
    }
    stop = true;
  }
  // Drained after the threads are joined, so nothing changes while it is counted. If there were
  // 1200 pairs and 1700 singles, the first semaphore must have 100 left (1200 + 1700 + 100 = 3000)
  // and the second 1800.
  long left_first = 0;
  long left_second = 0;
  while (Signalled(first)) ++left_first;
  while (Signalled(second)) ++left_second;
  EXPECT_EQ(pairs + singles + left_first, kReleases);
  EXPECT_EQ(pairs + left_second, kReleases);
}

TEST(Wait, TimeOutsLeaveTheLastError) {
  Handles h;
  HANDLE e = h.AutoEvent();
  HANDLE two[2] = {e, h.Semaphore(0, 1)};
  // Zero returns at once and 15 has to sleep first; both must report the time-out alike.
  for (DWORD ms : {DWORD{0}, DWORD{15}}) {
    SCOPED_TRACE(ms);
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(e, ms), WAIT_TIMEOUT);
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForMultipleObjects(2, two, FALSE, ms), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForMultipleObjects(2, two, TRUE, ms), WAIT_TIMEOUT);
  }
}

TEST(Wait, BadArgumentsFail) {
  Handles h;
  // Set from the start, so a call that wrongly accepted its arguments would succeed at once and
  // take the signal.
  HANDLE e = h.AutoEvent(true);
  HANDLE twice[2] = {e, e};
  // One handle above the limit. The repeats are not what fails here, since wait-any allows them.
  std::vector<HANDLE> too_many(MAXIMUM_WAIT_OBJECTS + 1, e);
  struct Case {
    const char* name;
    DWORD count;
    const HANDLE* handles;
    BOOL all;
    DWORD error;
  } cases[] = {
      {"no handles", 0, twice, FALSE, ERROR_INVALID_PARAMETER},
      {"null array", 1, nullptr, FALSE, ERROR_INVALID_PARAMETER},
      {"too many", MAXIMUM_WAIT_OBJECTS + 1, too_many.data(), FALSE, ERROR_INVALID_PARAMETER},
      {"same object twice in wait-all", 2, twice, TRUE, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_TRUE(Signalled(e));  // no failed call consumed the signal
  // The probe above used up the signal, so it is given again for the valid call.
  SetEvent(e);
  EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);  // wait-any allows repeats
}

// ---------------------------------------------------------------------------------------------
// Handles

TEST(Handles, StaleAndForgedHandlesAreRefused) {
  // Handled without the owning helper, because the test closes this handle itself and goes on
  // using its stale value.
  HANDLE e = CreateEvent(nullptr, FALSE, TRUE, nullptr);
  ASSERT_NE(e, nullptr);
  // The counter is compared as a difference, since closes by earlier tests are already in it.
  const long closes = CloseHandleCount();
  EXPECT_TRUE(CloseHandle(e));
  EXPECT_EQ(CloseHandleCount(), closes + 1);

  HANDLE fresh = CreateEvent(nullptr, FALSE, TRUE, nullptr);
  EXPECT_NE(fresh, e);                                              // handle values are never reused
  HANDLE forged = reinterpret_cast<HANDLE>(std::uintptr_t{0x103});  // never issued
  for (HANDLE bad : {e, forged, static_cast<HANDLE>(nullptr)}) {
    SetLastError(0);
    EXPECT_FALSE(SetEvent(bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(CloseHandleCount(), closes + 1);  // failed closes are not counted
  // The good event is set and comes first, so it could satisfy the wait alone. The call must fail
  // all the same, which means that every handle is checked before anything is taken.
  HANDLE mixed[2] = {fresh, e};
  EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_FAILED);
  EXPECT_TRUE(Signalled(fresh));  // the failed wait took nothing
  CloseHandle(fresh);
}

// A valid handle of another kind gives the same error as an invalid one, and the object behind it
// stays as it was.
TEST(Handles, CallsOfTheWrongKindAreRefused) {
  Handles h;
  HANDLE e = h.AutoEvent();
  HANDLE s = h.Semaphore(0, 1);
  SetLastError(0);
  EXPECT_FALSE(SetEvent(s));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ResetEvent(s));
  SetLastError(0);
  EXPECT_FALSE(ReleaseSemaphore(e, 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(Signalled(s));
  EXPECT_FALSE(Signalled(e));
}

TEST(Handles, ClosingAThreadHandleLetsTheThreadRunOn) {
  Handles h;
  HANDLE go = h.AutoEvent();
  HANDLE done = h.AutoEvent();
  struct Pair {
    HANDLE go, done;
  } pair{go, done};
  // The lambda captures nothing, so that it converts to the plain function pointer CreateThread
  // takes; the handles travel through the void pointer instead.
  HANDLE thread = CreateThread(
      [](void* p) -> DWORD {
        auto* pair = static_cast<Pair*>(p);
        WaitForSingleObject(pair->go, INFINITE);
        SetEvent(pair->done);
        return 0;
      },
      &pair, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  // The thread still waits for its first event here, so it is certainly alive when its handle
  // goes.
  EXPECT_TRUE(CloseHandle(thread));
  SetEvent(go);
  // With the handle closed there is nothing to join. This wait also keeps the pair on the stack
  // alive until the thread has read it for the last time.
  EXPECT_EQ(WaitForSingleObject(done, INFINITE), WAIT_OBJECT_0);
}

}  // namespace
