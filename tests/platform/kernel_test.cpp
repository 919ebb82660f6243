#include "platform/kernel.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/sync.h"
#include "platform/threads.h"
#include "tests/platform/thread_helpers.h"
#include "tests/support/wait.h"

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
  EXPECT_TRUE(jztest::WaitUntil([&] { return jzkernel::SleepsInWaitForTest(waiter.id()); }));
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

}  // namespace
