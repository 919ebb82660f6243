#include "platform/readlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/readlock_testing.h"
#include "tests/platform/thread_helpers.h"

namespace {

// The lock sits in objects that pools and the heap hand out at their ordinary alignment.
static_assert(alignof(ReadMostlyLock) <= alignof(std::max_align_t));

// Runs `body` on a thread of its own and waits for it: the lock counts readers by thread.
template <typename Body>
void OnAnotherThread(Body body) {
  PlatformThread thread(body);
}

TEST(ReadMostlyLockTest, ReadersShareItAndAWriterHasItAlone) {
  ReadMostlyLock lock;
  lock.lock_shared();
  OnAnotherThread([&] {
    EXPECT_TRUE(lock.try_lock_shared());  // readers share it
    EXPECT_FALSE(lock.try_lock());        // a writer waits for both
    lock.unlock_shared();
    EXPECT_FALSE(lock.try_lock());  // and still for the first
  });
  lock.unlock_shared();
  OnAnotherThread([&] {
    ASSERT_TRUE(lock.try_lock());
    OnAnotherThread([&] {
      EXPECT_FALSE(lock.try_lock_shared());
      EXPECT_FALSE(lock.try_lock());
    });
    lock.unlock();
  });
  // A reader shut out by a writer was not left counted.
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// More threads than slots share slots: every reader still counts until it lets go.
TEST(ReadMostlyLockTest, ThreadsSharingASlotAreEachCounted) {
  ReadMostlyLock lock;
  constexpr int kReaders = static_cast<int>(ReadMostlyLock::kSlots) + 8;
  std::atomic<int> holding{0};
  std::atomic<int> released{0};
  std::atomic<bool> release{false};
  std::atomic<int> leave_first{-1};
  std::vector<std::unique_ptr<PlatformThread>> readers;
  std::vector<std::size_t> slots(kReaders);
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<PlatformThread>([&, i] {
      slots[static_cast<std::size_t>(i)] = ReadMostlyLockSlotOfThisThread();
      lock.lock_shared();
      holding.fetch_add(1);
      // One reader leaves first; the rest hold on until told.
      while (leave_first.load() != i && !release.load()) CpuRelax();
      lock.unlock_shared();
      released.fetch_add(1);
    }));
  }
  while (holding.load() != kReaders) CpuRelax();
  // Two readers that share a slot: one of them leaving does not free the lock.
  int sharer = -1;
  for (int i = 0; i < kReaders && sharer < 0; ++i)
    for (int j = 0; j < kReaders; ++j)
      if (i != j && slots[static_cast<std::size_t>(i)] == slots[static_cast<std::size_t>(j)]) {
        sharer = i;
        break;
      }
  ASSERT_GE(sharer, 0);
  EXPECT_FALSE(lock.try_lock());
  leave_first.store(sharer);
  while (released.load() != 1) CpuRelax();
  EXPECT_FALSE(lock.try_lock());
  release.store(true);
  readers.clear();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// Readers check a pair that writers change one half at a time; the standard guards take it.
TEST(ReadMostlyLockTest, ReadersNeverSeeAWriteHalfDone) {
  ReadMostlyLock lock;
  long first = 0;
  long second = 0;
  std::atomic<long> torn{0};
  std::atomic<long> writes{0};
  constexpr int kThreads = 8;
  constexpr int kRounds = 4000;
  {
    std::vector<std::unique_ptr<PlatformThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.push_back(std::make_unique<PlatformThread>([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          if ((i + t) % 16 == 0) {
            const std::lock_guard<ReadMostlyLock> write(lock);
            ++first;
            ++second;
            writes.fetch_add(1, std::memory_order_relaxed);
          } else {
            const std::shared_lock<ReadMostlyLock> read(lock);
            if (first != second) torn.fetch_add(1, std::memory_order_relaxed);
          }
        }
      }));
    }
  }
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(first, writes.load());
  EXPECT_EQ(second, writes.load());
}

}  // namespace
