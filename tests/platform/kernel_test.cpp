#include "platform/kernel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sync.h"
#include "platform/threads.h"
#include "tests/platform/thread_helpers.h"
#include "tests/support/wait.h"
#include "platform/kernel_testing.h"
#include "platform/oscalls_testing.h"

namespace {

// Stands for a thread's message queue: something besides handles that can end a wait.
class FlagSource : public jzkernel::WaitSource {
 public:
  bool ReadyLocked() override { return ready; }
  bool ready = false;  // guarded by the kernel lock
};

DWORD WaitWith(HANDLE handle, FlagSource& source, DWORD ms) {
  jzkernel::KernelUniqueLock lock(jzkernel::KernelLock());
  return jzkernel::WaitLocked(lock, &handle, handle == nullptr ? 0 : 1, false, ms, &source);
}

TEST(KernelWaitSource, WakesAWaitingThreadWhenItBecomesReady) {
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  FlagSource source;
  std::atomic<DWORD> result{WAIT_FAILED};
  PlatformThread waiter([&] { result = WaitWith(event, source, INFINITE); });
  // The source becomes ready only once the waiter sleeps, so only the wake-up can end its wait.
  EXPECT_TRUE(jztest::WaitUntil([&] { return jzkernel::SleepsInWait(waiter.id()); }));
  {
    jzkernel::KernelGuard guard(jzkernel::KernelLock());
    source.ready = true;
    jzkernel::WakeThreadLocked(waiter.id());
  }
  EXPECT_TRUE(jztest::WaitUntil([&] { return result != WAIT_FAILED; }));
  if (result == WAIT_FAILED) SetEvent(event);  // no wake-up came: the event lets the thread be joined
  waiter.Join();
  EXPECT_EQ(result, WAIT_OBJECT_0 + 1);
  CloseHandle(event);
}

// A source that offers descriptors of the thread's own to poll (here none yet), as a thread's
// sockets are.
class EmptyListSource : public jzkernel::WaitSource {
 public:
  bool ReadyLocked() override { return false; }
  std::vector<OsPollEntry>* PollEntriesLocked() override { return &entries; }
  std::vector<OsPollEntry> entries;
};

// Another thread changes what a new thread is to poll just before the new thread's first wait:
// that wait ends at once, so that its caller gathers afresh, rather than sleeping on the old list.
TEST(KernelWaitSource, AnInterruptionBeforeAThreadsFirstWaitEndsThatWait) {
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  std::mutex lock;
  std::condition_variable changed;
  bool interrupted = false;
  std::atomic<DWORD> result{WAIT_FAILED};
  PlatformThread waiter([&] {
    {
      std::unique_lock<std::mutex> hold(lock);
      changed.wait(hold, [&] { return interrupted; });
    }
    EmptyListSource source;
    jzkernel::KernelUniqueLock kernel(jzkernel::KernelLock());
    result = jzkernel::WaitLocked(kernel, &event, 1, false, INFINITE, &source);
  });
  jzkernel::InterruptThreadWait(waiter.id());
  {
    const std::lock_guard<std::mutex> hold(lock);
    interrupted = true;
  }
  changed.notify_one();
  EXPECT_TRUE(jztest::WaitUntil([&] { return result != WAIT_FAILED; }));
  if (result == WAIT_FAILED) SetEvent(event);  // the interruption was lost: the event ends the wait
  waiter.Join();
  EXPECT_EQ(result, WAIT_OBJECT_0 + 1);
  CloseHandle(event);
}

TEST(KernelWaitSource, SignalledHandlesComeFirstAndSourceAloneMayTimeOut) {
  HANDLE event = CreateEvent(nullptr, FALSE, TRUE, nullptr);
  FlagSource source;
  source.ready = true;
  EXPECT_EQ(WaitWith(event, source, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitWith(event, source, 0), WAIT_OBJECT_0 + 1);
  source.ready = false;
  EXPECT_EQ(WaitWith(nullptr, source, 10), WAIT_TIMEOUT);
  source.ready = true;
  EXPECT_EQ(WaitWith(nullptr, source, INFINITE), WAIT_OBJECT_0);
  CloseHandle(event);
}

// The spin's length after each wait of a sequence.
TEST(SpinBeforeSleep, GrowsWithShortWaitsAndFadesWithLongOnes) {
  using jzkernel::SpinBeforeSleep;
  struct Step {
    std::uint64_t waited_us;
    bool timed_out;
    std::uint32_t spin_after;
  };
  // The figures below follow from these two.
  static_assert(SpinBeforeSleep::kStartUs == 10 && SpinBeforeSleep::kMaxUs == 100);
  const Step steps[] = {
      {500, false, 0},                                              // a long wait starts nothing
      {SpinBeforeSleep::kMaxUs, false, SpinBeforeSleep::kStartUs},  // at the edge: caught by a full spin
      {60, false, 20},
      {60, false, 40},
      {60, false, 80},
      {60, false, SpinBeforeSleep::kMaxUs},
      {60, false, SpinBeforeSleep::kMaxUs},  // no further than the most
      {1, false, SpinBeforeSleep::kMaxUs},
      {1, false, 78},                            // the short waits lately (39 us) times two: stops early
      {SpinBeforeSleep::kMaxUs + 1, false, 50},  // just too long: halves
      {2, true, 25},                             // a time-out is a long wait, however short
      {~std::uint64_t{0}, false, 12},
      {~std::uint64_t{0}, false, 0},  // below the start: ends
      {1000, false, 0},
  };
  SpinBeforeSleep spin;
  EXPECT_EQ(spin.SpinUs(), 0u);
  int at = 0;
  for (const Step& step : steps) {
    spin.AfterSleep(step.waited_us, step.timed_out);
    EXPECT_EQ(spin.SpinUs(), step.spin_after) << "after step " << at;
    ++at;
  }
}

// A spin that has grown to its most stops after twice what the waits it caught lately took: a
// round that runs long against the thread's rounds is slept through.
TEST(SpinBeforeSleep, StopsEarlyWhenAWaitRunsLongAgainstTheThreadsWaits) {
  using jzkernel::SpinBeforeSleep;
  SpinBeforeSleep spin;
  for (int i = 0; i < 5; ++i) spin.AfterSleep(1, false);
  EXPECT_EQ(spin.SpinUs(), SpinBeforeSleep::kStartUs);  // waits of 1 us: no shorter than the start
  for (int i = 0; i < 20; ++i) spin.Caught(15);
  EXPECT_EQ(spin.TypicalUs(), 15u);
  EXPECT_EQ(spin.SpinUs(), 30u);
  for (int i = 0; i < 20; ++i) spin.Caught(500);  // counted as the most a spin waits
  EXPECT_EQ(spin.SpinUs(), SpinBeforeSleep::kMaxUs);
}

// A wait on descriptors of its own, with the seam's poll, spin clock and yield scripted: every poll
// of the waiting thread is recorded with its time-out, and every turn that gives way; a poll that does not
// sleep takes 1 us, one that sleeps takes `sleep_us`, and what ends the wait is made to come before a chosen
// poll.
struct SpinScript {
  std::thread::id waiter;
  std::vector<int> timeouts;
  std::uint64_t now_us = 1000;
  std::uint64_t sleep_us = 0;
  int ready_before_spin_poll = 0;  // the spin's poll (from 1) before which it comes; 0: in the sleep
  int fd = -1;                     // made readable, unless an event is set instead
  HANDLE event = nullptr;
  bool interrupt = false;  // what comes is an interruption of the waiting thread
  int (*real_poll)(OsPollEntry*, std::size_t, int) = nullptr;
};
SpinScript* g_script = nullptr;

void Come() {
  if (g_script->interrupt)
    jzkernel::InterruptThreadWait(jzkernel::CurrentThreadId());
  else if (g_script->event != nullptr)
    SetEvent(g_script->event);
  else
    Os().wake_fd_signal(g_script->fd);
}

int ScriptedPoll(OsPollEntry* entries, std::size_t count, int timeout) {
  SpinScript& script = *g_script;
  if (std::this_thread::get_id() == script.waiter) {
    script.timeouts.push_back(timeout);
    if (timeout == 0) {
      script.now_us += 1;
      if (std::count(script.timeouts.begin(), script.timeouts.end(), 0) == script.ready_before_spin_poll)
        Come();
    } else {
      script.now_us += script.sleep_us;
      Come();
    }
  }
  return script.real_poll(entries, count, timeout);
}

std::uint64_t ScriptedClockUs() {
  return g_script->now_us;
}

// A turn of the spin that gave way, in the record of the polls.
constexpr int kYielded = -100;

void ScriptedYield() {
  if (std::this_thread::get_id() == g_script->waiter) g_script->timeouts.push_back(kYielded);
}

// Stands for a thread's sockets: one descriptor the waiting thread polls itself.
class DescriptorSource : public jzkernel::WaitSource {
 public:
  explicit DescriptorSource(int fd, bool spins_unlocked = false) : spins_unlocked_(spins_unlocked) {
    OsPollEntry watch;
    watch.fd = fd;
    watch.want_read = true;
    entries_.push_back(watch);
  }
  bool ReadyLocked() override { return false; }
  std::vector<OsPollEntry>* PollEntriesLocked() override { return &entries_; }
  bool SpinsUnlocked() const override { return spins_unlocked_; }

 private:
  std::vector<OsPollEntry> entries_;
  const bool spins_unlocked_;
};

// The polls of a wait whose first spin (kStartUs) saw nothing: each turn but the last gave way,
// then the sleep.
std::vector<int> SpunFullyThenSlept() {
  std::vector<int> polls;
  for (std::uint32_t turn = 1; turn <= jzkernel::SpinBeforeSleep::kStartUs; ++turn) {
    polls.push_back(0);
    if (turn < jzkernel::SpinBeforeSleep::kStartUs) polls.push_back(kYielded);
  }
  polls.push_back(-1);
  return polls;
}

// The scripted seams, one event and one descriptor for the waits of the thread that makes it.
struct ScriptedWaits {
  explicit ScriptedWaits(bool spins_unlocked = false) : source(script.fd, spins_unlocked) {}
  ~ScriptedWaits() {
    g_script = nullptr;
    CloseHandle(event);
    Os().wake_fd_close(script.fd);
  }
  static SpinScript MakeScript() {
    SpinScript made;
    made.waiter = std::this_thread::get_id();
    made.real_poll = Os().sock_poll;  // before the hook replaces it
    made.fd = Os().wake_fd_open();
    return made;
  }
  // One wait on the event and the descriptor; `locked_after`: the lock held on its return.
  DWORD Wait(int ready_before_spin_poll, std::uint64_t sleep_us, bool* locked_after = nullptr) {
    script.timeouts.clear();
    script.ready_before_spin_poll = ready_before_spin_poll;
    script.sleep_us = sleep_us;
    jzkernel::KernelUniqueLock lock(jzkernel::KernelLock());
    const DWORD result = jzkernel::WaitLocked(lock, &event, 1, false, INFINITE, &source);
    if (locked_after != nullptr) *locked_after = lock.owns_lock();
    Os().wake_fd_clear(script.fd);
    return result;
  }

  SpinScript script = MakeScript();
  const bool installed = (g_script = &script, true);  // before the hooks: any thread's poll reads it
  ScopedOsHook<int (*)(OsPollEntry*, std::size_t, int)> poll_hook{&OsCalls::sock_poll, ScriptedPoll};
  ScopedOsHook<std::uint64_t (*)()> clock_hook{&OsCalls::spin_clock_us, ScriptedClockUs};
  ScopedOsHook<void (*)()> yield_hook{&OsCalls::yield_cpu, ScriptedYield};
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  DescriptorSource source;
};

TEST(SpinBeforeSleep, AWaitOnDescriptorsSpinsOnlyAfterShortWaitsAndSeesWhatComesMeanwhile) {
  // On a thread of its own: its spin starts from nothing, whatever waits this program's thread made.
  std::thread([] {
    ScriptedWaits waits;
    ASSERT_GE(waits.script.fd, 0);
    SpinScript& script = waits.script;
    auto wait = [&](int ready_before_spin_poll, std::uint64_t sleep_us) {
      return waits.Wait(ready_before_spin_poll, sleep_us);
    };
    const std::vector<int> slept{-1};
    // A thread that has not waited yet sleeps at once; its wait was short, so the next one spins.
    EXPECT_EQ(wait(0, 5), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(script.timeouts, slept);
    // What comes during the spin ends the wait without a sleep; each turn that saw nothing gave way
    // (on one processor the answer comes only so).
    EXPECT_EQ(wait(3, 5), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(script.timeouts, std::vector<int>({0, kYielded, 0, kYielded, 0}));
    // Nothing in the spin's 10 us: it sleeps after 10 polls; that wait was long, so the spin ends.
    EXPECT_EQ(wait(0, 500), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(script.timeouts, SpunFullyThenSlept());
    EXPECT_EQ(wait(0, 5), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(script.timeouts, slept);
    // A wake-up during the spin (the event set by another thread) ends it too.
    script.event = waits.event;
    EXPECT_EQ(wait(2, 5), WAIT_OBJECT_0);
    EXPECT_EQ(script.timeouts, std::vector<int>({0, kYielded, 0}));
  }).join();
}

// A wait whose source lets it spin unlocked: what its descriptor shows in the spin ends the wait
// without the kernel lock taken again; a signal or an interruption during the spin ends the spin,
// and the wait then goes on under the lock as ever; a spin that runs out is not made twice.
TEST(SpinBeforeSleep, AWaitSpinningUnlockedEndsWithoutTheLockOnlyForItsDescriptors) {
  // On a thread of its own: its spin starts from nothing.
  std::thread([] {
    ScriptedWaits waits(true);
    ASSERT_GE(waits.script.fd, 0);
    SpinScript& script = waits.script;
    bool locked_after = false;
    auto wait = [&](int ready_before_spin_poll, std::uint64_t sleep_us) {
      return waits.Wait(ready_before_spin_poll, sleep_us, &locked_after);
    };
    const std::vector<int> slept{-1};
    // The first wait sleeps at once (no spin yet), under the lock as ever.
    EXPECT_EQ(wait(0, 5), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(script.timeouts, slept);
    EXPECT_TRUE(locked_after);
    // The descriptor shows in the spin: the wait ends there, the lock not taken again.
    EXPECT_EQ(wait(3, 5), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(script.timeouts, std::vector<int>({0, kYielded, 0, kYielded, 0}));
    EXPECT_FALSE(locked_after);
    // The event set during the spin ends it; the wait takes the signal under the lock.
    script.event = waits.event;
    EXPECT_EQ(wait(2, 5), WAIT_OBJECT_0);
    EXPECT_EQ(script.timeouts, std::vector<int>({0, kYielded, 0}));
    EXPECT_TRUE(locked_after);
    // So does an interruption of the thread: the wait ends for its caller to gather afresh.
    script.interrupt = true;
    EXPECT_EQ(wait(2, 5), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(script.timeouts, std::vector<int>({0, kYielded, 0}));
    EXPECT_TRUE(locked_after);
    script.interrupt = false;
    script.event = nullptr;
    // Nothing in the spin: one sleep after it, no second spin.
    EXPECT_EQ(wait(0, 5), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(script.timeouts, SpunFullyThenSlept());
    EXPECT_TRUE(locked_after);
  }).join();
}

}  // namespace
