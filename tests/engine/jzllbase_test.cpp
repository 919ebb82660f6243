/*
 * Checks the engine's base layer piece by piece: locks, memory pools and the routines over them,
 * pooled objects, tick timers, comparisons, two-word 64-bit arithmetic, short strings, paths, bit
 * arrays and validity checks. Many pool tests rest on reuse order: the item freed last is the next
 * one its pool hands out, so they free a block, take one of the same size class and compare
 * addresses. That works only while nothing else uses the same pool in between. Locking tests set
 * the threading mode for their scope, and failure tests replace an allocation call through a
 * scoped hook. Most plain rules are tables of cases run in a loop.
 */
#include "engine/jzllbase.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "classlib/sysutils.h"
#include "engine/jzinit.h"
#include "platform/sanitizers.h"
#include "platform/codepage.h"
#include "platform/oscalls.h"
#include "platform/threads.h"
#include "platform/tick.h"
#include "tests/support/multithread_scope.h"
#include "engine/jzllbase_testing.h"
#include "platform/oscalls_testing.h"

namespace {

using jztest::MultiThreadScope;

// A one-shot signal between two threads.
class Signal {
 public:
  // The flag is not cleared again, so a Wait that comes after Set returns at once and the order of
  // the two calls does not matter.
  void Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers both a signal given before the wait and a spurious wake-up.
    cv_.wait(lock, [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// The pool that holds a block, or -1 when none does (a heap block).
int PoolHolding(const void* block) {
  for (int i = 0; i < kPoolCount; ++i) {
    // Owns accepts only the start address of an item, so pass the pointer exactly as it was handed
    // out.
    if (PoolOfIndex(i) != nullptr && PoolOfIndex(i)->Owns(block)) return i;
  }
  return -1;
}

// Put in place of malloc by a hook; a null result is how the C library reports that no memory is
// left.
void* NoMemory(std::size_t) {
  return nullptr;
}
// A failed realloc also returns null, and the old block stays valid and allocated.
void* NoRealloc(void*, std::size_t) {
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Padlock

TEST(PadlockTest, SingleThreadedLockDoesNothing) {
  MultiThreadScope single(false);
  TjzPadlock padlock;
  padlock.Lock();
  // No hold is recorded in single-threaded mode, and the Unlock that follows must accept that.
  EXPECT_FALSE(padlock.Locked());
  EXPECT_EQ(padlock.LockCount(), 0);
  padlock.Unlock();
  EXPECT_FALSE(padlock.Locked());
}

TEST(PadlockTest, OwnerReentersAndEachLockNeedsItsUnlock) {
  MultiThreadScope multi(true);
  TjzPadlock padlock;
  padlock.Lock();
  padlock.Lock();
  EXPECT_EQ(padlock.LockCount(), 2);

  std::atomic<bool> other_got_it{false};
  Signal other_started;
  // Blocks in Lock until this test has given up both of its holds.
  std::thread other([&] {
    other_started.Set();
    padlock.Lock();
    other_got_it = true;
    padlock.Unlock();
  });
  other_started.Wait();

  // The count goes from 2 to 1, so the section stays with this thread.
  padlock.Unlock();
  EXPECT_TRUE(padlock.Locked());
  EXPECT_EQ(padlock.LockCount(), 1);
  // Certain whatever the timing: the other thread sets the flag inside the lock, which it cannot
  // have yet.
  EXPECT_FALSE(other_got_it.load());  // we still hold the section

  padlock.Unlock();
  other.join();
  EXPECT_TRUE(other_got_it.load());
  EXPECT_FALSE(padlock.Locked());
}

TEST(PadlockTest, LockTakenBeforeFirstThreadIsNotHeldAfterIt) {
  MultiThreadScope single(false);
  TjzPadlock padlock;
  padlock.Lock();  // single-threaded: nothing happens

  SetMultiThread();  // as starting the first extra thread does
  // The matching Lock recorded nothing, so this Unlock finds no hold. It must neither count below
  // zero nor leave a section that was not entered.
  padlock.Unlock();
  EXPECT_FALSE(padlock.Locked());

  // Another thread can take and release it: nothing was left held.
  std::thread other([&] {
    padlock.Lock();
    EXPECT_TRUE(padlock.Locked());
    padlock.Unlock();
  });
  other.join();
  EXPECT_FALSE(padlock.Locked());
}

TEST(PadlockTest, UnlockByNonOwnerDoesNothing) {
  MultiThreadScope multi(true);
  TjzPadlock padlock;
  Signal held;
  Signal release;
  // Keeps the padlock from the first signal until the second, so the test thread is sure to meet a
  // foreign owner.
  std::thread owner([&] {
    padlock.Lock();
    held.Set();
    release.Wait();
    padlock.Unlock();
  });
  held.Wait();

  padlock.Unlock();  // not ours: must neither count off nor leave the owner's section
  EXPECT_TRUE(padlock.Locked());
  EXPECT_EQ(padlock.LockCount(), 1);

  release.Set();
  owner.join();
  EXPECT_FALSE(padlock.Locked());
  padlock.Lock();  // free again for us
  EXPECT_TRUE(padlock.Locked());
  padlock.Unlock();
}

// kCountingThreads threads at once, each counting `rounds` times on one counter with `count`
// (which takes the lock under test around its step); the count they reach together.
constexpr int kCountingThreads = 8;
long CountInThreads(int rounds, const std::function<void(long& counter)>& count) {
  // A plain long on purpose: if the lock under test let two threads in together, increments would
  // be lost and the total would fall short.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kCountingThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) count(counter);
    });
  }
  // The threads refer to locals of this function, so they must have ended before it returns.
  for (auto& t : threads) t.join();
  return counter;
}

TEST(PadlockTest, GuardsSharedStateAcrossThreads) {
  MultiThreadScope multi(true);
  TjzPadlock padlock;
  constexpr int kRounds = 5000;
  const long counted = CountInThreads(kRounds, [&](long& counter) {
    TjzPadlockGuard guard(padlock);
    // The inner guard goes first and only counts off; the section is left when the outer one is
    // destroyed.
    TjzPadlockGuard again(padlock);  // re-entry inside the hold
    ++counter;
  });
  EXPECT_EQ(counted, long{kCountingThreads} * kRounds);
  EXPECT_FALSE(padlock.Locked());
}

// The pools' lock: one holder at a time, a thread that finds it taken waits until it is let go
// (whoever holds it), and many threads at once each get their turn.
TEST(SpinLockTest, OneHolderAtATimeAndEveryThreadGetsItsTurn) {
  TjzSpinLock lock;
  ASSERT_TRUE(lock.try_lock());
  // The same thread is refused too: unlike the padlock, this lock does not count re-entries.
  EXPECT_FALSE(lock.try_lock());
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    lock.lock();
    taken = true;
    lock.unlock();
  });
  // Whether or not the waiter has tried yet, it cannot have the lock before the unlock.
  EXPECT_FALSE(taken.load());
  lock.unlock();
  waiter.join();
  EXPECT_TRUE(taken.load());

  constexpr int kRounds = 20000;
  const long counted = CountInThreads(kRounds, [&](long& counter) {
    const std::lock_guard<TjzSpinLock> guard(lock);
    ++counter;
  });
  // 8 threads with 20000 rounds each make 160000.
  EXPECT_EQ(counted, long{kCountingThreads} * kRounds);
  // Taking the lock at the end shows that the last holder let it go.
  EXPECT_TRUE(lock.try_lock());
}

TEST(PadlockTest, MayBeDestroyedByItsHolder) {
  MultiThreadScope multi(true);
  auto* padlock = new TjzPadlock;
  padlock->Lock();
  EXPECT_TRUE(padlock->Locked());
  delete padlock;  // as a request's destructor does with its own padlock
}

// ---------------------------------------------------------------------------------------------
// Pool geometry and size classes

TEST(PoolGeometryTest, DesignedGeometry) {
  struct Case {
    const char* name;
    int item_size;
    int asked;
    TjzPoolGeometry expected;
  };
  // In each case the block size is items × (item size + 2) + 8. For 32-byte items that is 1024 ×
  // 34 + 8 = 34824, and for 64-byte items 993 × 66 + 8 = 65546. An item too large for a normal
  // block gets a block to itself: 1 × 70002 + 8 = 70010.
  const Case cases[] = {
      {"32-byte items keep 1024", 32, 1024, {32, 1024, 34824}},
      {"64-byte items cut to 993", 64, 1024, {64, 993, 65546}},
      {"16384-byte items cut to 4", 16384, 1024, {16384, 4, 65552}},
      {"1024-byte items", 1024, 1024, {1024, 63, 64646}},
      {"tiny items raised to 6", 1, 10, {6, 10, 88}},
      {"zero-size items raised to 6", 0, 10, {6, 10, 88}},
      {"exactly the largest block", 65534, 1, {65534, 1, 65544}},
      {"an item larger than a block", 70000, 4, {70000, 1, 70010}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TjzPoolGeometry g = ComputePoolGeometry(c.item_size, c.asked);
    EXPECT_EQ(g.item_size, c.expected.item_size);
    EXPECT_EQ(g.items_per_block, c.expected.items_per_block);
    EXPECT_EQ(g.block_size, c.expected.block_size);
  }
  // A negative size or a count of 0 is refused, whereas a size of 0 is merely raised to 6.
  EXPECT_THROW(ComputePoolGeometry(-1, 10), EInvalidOperation);
  EXPECT_THROW(ComputePoolGeometry(32, 0), EInvalidOperation);
}

TEST(PoolGeometryTest, RunningPoolsFollowTheGeometry) {
  ASSERT_NE(PoolOfIndex(0), nullptr);
  // Indexes on either side of the range give null instead of reading beyond the table.
  EXPECT_EQ(PoolOfIndex(-1), nullptr);
  EXPECT_EQ(PoolOfIndex(kPoolCount), nullptr);
  for (int i = 0; i < kPoolCount; ++i) {
    SCOPED_TRACE(i);
    TjzMemoryPool* pool = PoolOfIndex(i);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->ItemSize(), PoolItemSize(i));
    // A slot is a multiple of 16, which keeps the items aligned, and is at least 16 bytes longer
    // than its item. The running slots are therefore wider than the item size + 2 of the geometry,
    // from which the number of items per block is taken.
    EXPECT_EQ(pool->SlotSize() % 16, 0);
    EXPECT_GE(pool->SlotSize(), pool->ItemSize() + 16);
  }
  EXPECT_EQ(PoolOfIndex(0)->ItemsPerBlock(), 1024);
  EXPECT_EQ(PoolOfIndex(1)->ItemsPerBlock(), 993);
  EXPECT_EQ(PoolOfIndex(91)->ItemsPerBlock(), 4);
  // These three values fit steps of 32 up to index 31 (32 × 32 = 1024) and steps of 256 after it:
  // 1024 + 256 = 1280 at 32, and 1024 + 60 × 256 = 16384 at 91.
  EXPECT_EQ(PoolItemSize(31), 1024);
  EXPECT_EQ(PoolItemSize(32), 1280);
  EXPECT_EQ(PoolItemSize(91), 16384);
}

TEST(PoolSizeClassTest, EveryPooledSizeGoesToTheSmallestPoolThatHoldsIt) {
  for (int size = 0; size <= kMaxPooledSize; ++size) {
    const int pool = PoolSizeClass(size);
    ASSERT_GE(pool, 0) << size;
    ASSERT_LT(pool, kPoolCount) << size;
    // This and the check of the pool below pin down one pool. Size 33 must go to pool 1, since
    // pool 0 ends at 32.
    ASSERT_GE(PoolItemSize(pool), size) << size;
    if (pool > 0) {
      ASSERT_LT(PoolItemSize(pool - 1), size) << size;
    }
  }
  EXPECT_THROW(PoolSizeClass(-1), EInvalidOperation);
  // Integer division truncates towards zero, so -1 / 32 is 0 but -33 / 32 is -1. Negative sizes on
  // both sides of that edge have to be refused before they can pass for an index.
  EXPECT_THROW(PoolSizeClass(-33), EInvalidOperation);
  EXPECT_THROW(PoolSizeClass(kMaxPooledSize + 1), EInvalidOperation);
  EXPECT_THROW(PoolItemSize(-1), EInvalidOperation);
  EXPECT_THROW(PoolItemSize(kPoolCount), EInvalidOperation);
}

TEST(PoolSizeClassTest, BlocksComeFromTheirPoolAtTheEdges) {
  struct Case {
    int size;
    int item_size;  // 0: from the heap
  };
  const Case cases[] = {{0, 32},      {1, 32},        {32, 32},       {33, 64},   {1024, 1024},
                        {1025, 1280}, {16384, 16384}, {16383, 16384}, {16385, 0}, {100000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    void* block = nullptr;
    PoolGetMem(block, c.size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
    // Looks for the owner by address, independently of the size arithmetic that chose the pool.
    const int pool = PoolHolding(block);
    if (c.item_size == 0) {
      EXPECT_EQ(pool, -1);
    } else {
      ASSERT_GE(pool, 0);
      EXPECT_EQ(PoolItemSize(pool), c.item_size);
    }
    // The whole requested size is usable.
    if (c.size > 0) std::memset(block, 0xA5, static_cast<std::size_t>(c.size));
    // The free gets the size that was asked for, because the size decides which pool or the heap
    // takes the block back.
    PoolFreeMem(block, c.size);
  }
}

// ---------------------------------------------------------------------------------------------
// A pool on its own

TEST(MemoryPoolTest, FreshBlockHandsOutFromItsEndAndReusesNewestFirst) {
  TjzMemoryPool pool(64, 8);
  EXPECT_EQ(TjzMemoryPoolTesting::BlockCount(pool), 0);  // nothing until asked

  void* first = pool.Alloc();
  void* second = pool.Alloc();
  EXPECT_EQ(TjzMemoryPoolTesting::BlockCount(pool), 1);
  // The first item lies one slot above the second, so a fresh block is used from its end
  // downwards.
  EXPECT_EQ(static_cast<char*>(first) - static_cast<char*>(second), pool.SlotSize());
  EXPECT_TRUE(pool.Owns(first));
  EXPECT_TRUE(pool.Owns(second));
  // An address inside an item is not an item, so pointers that have been moved are not recognised.
  EXPECT_FALSE(pool.Owns(static_cast<char*>(first) + 1));

  // A separate variable, since Release sets its argument to null and the address is needed for the
  // comparison below.
  void* released = first;
  pool.Release(released);
  EXPECT_EQ(released, nullptr);  // Release clears the caller's variable
  void* back = second;
  pool.Release(back);

  // The second item was released last, so it leads the free list.
  EXPECT_EQ(pool.Alloc(), second);  // newest free first
  EXPECT_EQ(pool.Alloc(), first);
}

TEST(MemoryPoolTest, GrowsByWholeBlocksWithDistinctAlignedItems) {
  TjzMemoryPool pool(48, 5);
  std::vector<void*> items;
  for (int i = 0; i < 12; ++i) {
    void* item = pool.Alloc();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(item) % 16, 0u);
    // Each item is filled with its own number, so two items that overlapped would show up when the
    // bytes are read back.
    std::memset(item, i, 48);
    items.push_back(item);
  }
  // Two full blocks of 5 hold 10 items; the last two need a third block.
  EXPECT_EQ(TjzMemoryPoolTesting::BlockCount(pool), 3);
  for (int i = 0; i < 12; ++i) {
    const auto* bytes = static_cast<const unsigned char*>(items[static_cast<std::size_t>(i)]);
    for (int b = 0; b < 48; ++b) ASSERT_EQ(bytes[b], i) << "item " << i;
  }
  for (void* item : items) pool.Release(item);
  EXPECT_EQ(TjzMemoryPoolTesting::BlockCount(pool), 3);  // pools only grow
}

TEST(MemoryPoolTest, FailedBlockAllocationLeavesThePoolUnchanged) {
  TjzMemoryPool pool(32, 4);
  {
    // The hook works until the end of this block, so the later Alloc gets real memory again.
    ScopedOsHook hook(&OsCalls::malloc, &NoMemory);
    EXPECT_THROW(pool.Alloc(), EOutOfMemory);
  }
  // The failed block must not be counted or linked, otherwise the next Alloc would hand out items
  // that do not exist.
  EXPECT_EQ(TjzMemoryPoolTesting::BlockCount(pool), 0);
  void* item = pool.Alloc();
  EXPECT_TRUE(pool.Owns(item));
  EXPECT_THROW(TjzMemoryPool(-1, 4), EInvalidOperation);
}

// ---------------------------------------------------------------------------------------------
// Pool routines

TEST(PoolRoutinesTest, FreeLeavesTheVariableAndReuseIsLifo) {
  void* a = nullptr;
  void* b = nullptr;
  PoolGetMem(a, 200);
  PoolGetMem(b, 200);
  // Remembers the address, because the variable is used in the call that frees the block.
  void* const old_a = a;
  PoolFreeMem(a, 200);
  EXPECT_EQ(a, old_a);  // the caller's variable is left as it was
  PoolFreeMem(b, 200);

  void* c = nullptr;
  void* d = nullptr;
  // 193 to 224 share one pool (7 × 32 = 224), as does the 200 used above, so the two freed blocks
  // come back. The one freed last, b, comes first.
  PoolGetMem(c, 193);  // same 224-byte pool
  PoolGetMem(d, 224);
  EXPECT_EQ(c, b);
  EXPECT_EQ(d, old_a);
  // Any size of the same class leads back to the right pool; here each block is returned with the
  // size it was last asked for.
  PoolFreeMem(c, 193);
  PoolFreeMem(d, 224);
  PoolFreeMem(nullptr, 200);  // ignored
}

TEST(PoolRoutinesTest, ZeroMemClearsTheRequestedBytes) {
  unsigned char* p = nullptr;
  PoolGetMem(p, 300);
  // Makes the item dirty, so that zeros found later must come from PoolGetZeroMem and not from
  // memory that happened to be clean.
  std::memset(p, 0xFF, 300);
  PoolFreeMem(p, 300);
  unsigned char* z = nullptr;
  PoolGetZeroMem(z, 300);
  // Without the same item back, the loop below would prove nothing about clearing reused memory.
  ASSERT_EQ(z, p);  // the dirty item came back
  for (int i = 0; i < 300; ++i) ASSERT_EQ(z[i], 0) << i;
  PoolFreeMem(z, 300);

  unsigned char* big = nullptr;
  // Above 16384 bytes the block comes from the heap, which is a separate path that must clear as
  // well.
  PoolGetZeroMem(big, 40000);
  for (int i = 0; i < 40000; ++i) ASSERT_EQ(big[i], 0) << i;
  PoolFreeMem(big, 40000);
}

void Fill(void* block, int size, unsigned seed) {
  auto* bytes = static_cast<unsigned char*>(block);
  // The step of 7 makes neighbouring bytes differ and repeats after 256 bytes: seed 11 gives 11,
  // 18, 25 and so on. A shift by a few bytes is therefore noticed, unlike with a constant fill.
  for (int i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(seed + static_cast<unsigned>(i) * 7u);
}

bool Holds(const void* block, int size, unsigned seed) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  // Must use the same formula as Fill; a size of 0 is true for any seed.
  for (int i = 0; i < size; ++i) {
    if (bytes[i] != static_cast<unsigned char>(seed + static_cast<unsigned>(i) * 7u)) return false;
  }
  return true;
}

TEST(PoolRoutinesTest, ReallocationCases) {
  struct Case {
    const char* name;
    int old_size;
    int new_size;
    bool same_block;
    int pool_after;  // item size of the pool that holds the result, 0 for the heap
  };
  // The pool limits decide each case. 40 and 60 both belong to the 64-byte pool, so the block can
  // stay; 70 needs the 96-byte pool, so it must move. 5000 bytes go to the 5120-byte pool, while
  // 20000 is beyond the largest pool.
  const Case cases[] = {
      {"40 to 60 stays in the 64-byte pool", 40, 60, true, 64},
      {"60 to 70 moves to the 96-byte pool", 60, 70, false, 96},
      {"shrinking within a pool", 64, 33, true, 64},
      {"shrinking to a smaller pool", 1000, 100, false, 128},
      {"0 to 32 stays in the 32-byte pool", 0, 32, true, 32},
      {"pool to heap", 5000, 20000, false, 0},
      {"heap to pool", 20000, 5000, false, 5120},
      {"heap to heap", 20000, 50000, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* block = nullptr;
    PoolGetMem(block, c.old_size);
    Fill(block, c.old_size, 11);
    void* const before = block;
    PoolReallocMem(block, c.old_size, c.new_size);
    ASSERT_NE(block, nullptr);
    if (c.same_block) {
      EXPECT_EQ(block, before);
    } else if (c.pool_after != 0) {
      // Where the result is on the heap nothing is checked about the address, since realloc is
      // free to grow a block in place or to move it.
      EXPECT_NE(block, before);
    }
    // Only the bytes common to both sizes have to survive: 100 of them when 1000 shrinks to 100.
    EXPECT_TRUE(Holds(block, std::min(c.old_size, c.new_size), 11));
    const int pool = PoolHolding(block);
    // PoolHolding gives -1 for a heap block, which is turned into the 0 that the table uses.
    EXPECT_EQ(pool < 0 ? 0 : PoolItemSize(pool), c.pool_after);
    Fill(block, c.new_size, 5);  // all of the new size is usable
    // From here on the new size counts; the old one could lead to another pool.
    PoolFreeMem(block, c.new_size);
  }
}

TEST(PoolRoutinesTest, ReallocationToZeroFreesAndNilBlockIsTakenFresh) {
  void* block = nullptr;
  PoolGetMem(block, 60);
  void* const old = block;
  PoolReallocMem(block, 60, 0);
  EXPECT_EQ(block, nullptr);
  void* again = nullptr;
  // 50 and 60 share the 64-byte pool, so the block just freed is the next one out.
  PoolGetMem(again, 50);
  EXPECT_EQ(again, old);  // it went back to its pool
  PoolFreeMem(again, 50);

  void* fresh = nullptr;
  PoolReallocMem(fresh, 0, 0);  // a nil block is taken even for a size of 0
  EXPECT_NE(fresh, nullptr);
  EXPECT_EQ(PoolItemSize(PoolHolding(fresh)), 32);
  // Freed with size 0, which leads to the 32-byte pool that the block came from.
  PoolFreeMem(fresh, 0);

  void* heap = nullptr;
  PoolReallocMem(heap, 0, 30000);
  EXPECT_EQ(PoolHolding(heap), -1);
  PoolReallocMem(heap, 30000, 0);
  EXPECT_EQ(heap, nullptr);
}

TEST(PoolRoutinesTest, NegativeSizesAreRefusedAndChangeNothing) {
  // A made-up address that would show any write to the variable. The routines have to refuse the
  // size before they allocate or assign.
  void* block = reinterpret_cast<void*>(0x1000);  // never touched
  EXPECT_THROW(PoolGetMem(block, -1), EInvalidOperation);
  EXPECT_THROW(PoolGetMem(block, -33), EInvalidOperation);
  EXPECT_THROW(PoolGetMem(block, INT_MIN), EInvalidOperation);
  EXPECT_THROW(PoolGetZeroMem(block, -1), EInvalidOperation);
  EXPECT_EQ(block, reinterpret_cast<void*>(0x1000));

  void* real = nullptr;
  PoolGetMem(real, 100);
  void* const held = real;
  EXPECT_THROW(PoolFreeMem(real, -1), EInvalidOperation);
  EXPECT_THROW(PoolReallocMem(real, -1, 10), EInvalidOperation);
  EXPECT_THROW(PoolReallocMem(real, 100, -5), EInvalidOperation);
  EXPECT_EQ(real, held);
  // Still ours: it was neither freed nor moved.
  void* other = nullptr;
  PoolGetMem(other, 100);
  // Had one of the refused calls released the block, the pool would hand out this very address
  // next.
  EXPECT_NE(other, held);
  PoolFreeMem(other, 100);
  PoolFreeMem(real, 100);
}

TEST(PoolRoutinesTest, HeapFailuresRaiseOutOfMemoryAndKeepTheBlock) {
  void* block = nullptr;
  {
    ScopedOsHook hook(&OsCalls::malloc, &NoMemory);
    // 20000 is above the pooled sizes, so the request goes straight to the replaced malloc.
    EXPECT_THROW(PoolGetMem(block, 20000), EOutOfMemory);
  }
  EXPECT_EQ(block, nullptr);

  PoolGetMem(block, 20000);
  Fill(block, 20000, 3);
  void* const held = block;
  {
    ScopedOsHook hook(&OsCalls::realloc, &NoRealloc);
    EXPECT_THROW(PoolReallocMem(block, 20000, 40000), EOutOfMemory);
  }
  // The null from realloc must not reach the variable, or the old block, which is still allocated,
  // would be lost.
  EXPECT_EQ(block, held);
  EXPECT_TRUE(Holds(block, 20000, 3));
  PoolFreeMem(block, 20000);
}

// Threads allocate, fill, hand over and free blocks of every kind; each block must still hold
// exactly what its writer put in when it is freed, by whichever thread.
TEST(PoolRoutinesTest, ManyThreadsKeepEveryBlockIntact) {
  MultiThreadScope multi(true);
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  // Contains both sides of each boundary, 32/33, 1024/1025 and 16384/16385, plus sizes 0 and 1, so
  // pools and heap are both in play.
  const int sizes[] = {0, 1, 7, 32, 33, 100, 512, 1024, 1025, 3000, 8191, 16384, 16385, 30000};

  struct Held {
    void* block;
    int size;
    unsigned seed;
  };
  std::mutex exchange_mutex;
  std::vector<Held> exchange;  // guarded by exchange_mutex; blocks handed to other threads
  // The threads count mismatches here, and the test checks the total once they have ended.
  std::atomic<int> bad{0};

  auto worker = [&](int index) {
    // A fixed seed for each thread repeats its random numbers from run to run, though not the way
    // the threads interleave.
    std::mt19937 random(static_cast<unsigned>(index) * 7919u + 1u);
    std::vector<Held> mine;
    for (int round = 0; round < kRounds; ++round) {
      // 0 to 4 takes a block, 5 to 7 frees one, 8 hands one over and 9 frees one from another
      // thread. Taking outweighs freeing, so each thread tends to hold more and more blocks.
      const unsigned action = random() % 10;
      // Without any block of its own a thread has to take one. That also keeps the branches for 5
      // to 8 from indexing an empty vector.
      if (action < 5 || mine.empty()) {
        Held h{nullptr, sizes[random() % (sizeof sizes / sizeof sizes[0])], static_cast<unsigned>(random())};
        PoolGetMem(h.block, h.size);
        Fill(h.block, h.size, h.seed);
        mine.push_back(h);
      } else if (action < 8) {
        const std::size_t at = random() % mine.size();
        Held h = mine[at];
        // Closes the gap with the last element, which avoids shifting the rest; it also works if
        // the chosen element is the last.
        mine[at] = mine.back();
        mine.pop_back();
        if (!Holds(h.block, h.size, h.seed)) ++bad;
        PoolFreeMem(h.block, h.size);
      } else if (action == 8) {
        std::lock_guard<std::mutex> lock(exchange_mutex);
        exchange.push_back(mine.back());
        mine.pop_back();
      } else {
        Held h{};
        {
          std::lock_guard<std::mutex> lock(exchange_mutex);
          if (exchange.empty()) continue;
          h = exchange.back();
          exchange.pop_back();
        }
        if (!Holds(h.block, h.size, h.seed)) ++bad;
        PoolFreeMem(h.block, h.size);
      }
    }
    // Blocks still held after the last round are checked and freed like the others.
    for (const Held& h : mine) {
      if (!Holds(h.block, h.size, h.seed)) ++bad;
      PoolFreeMem(h.block, h.size);
    }
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& t : threads) t.join();
  // All threads have ended, so the exchange can be read without its mutex.
  for (const Held& h : exchange) {
    if (!Holds(h.block, h.size, h.seed)) ++bad;
    PoolFreeMem(h.block, h.size);
  }
  EXPECT_EQ(bad.load(), 0);
}

#if JZ_ASAN
// Under AddressSanitizer the pools mark free items and the bytes past the requested size.
TEST(PoolSanitizerDeathTest, OverrunAndUseAfterFreeOfPooledBlocksAreReported) {
  // This style runs the child as a fresh process instead of just forking, which matters after
  // tests that have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 20 bytes are asked of a 32-byte item, so byte 20 lies inside the item but past the request.
  // The volatile pointer keeps the compiler from dropping the write.
  EXPECT_DEATH(
      {
        char* p = nullptr;
        PoolGetMem(p, 20);
        volatile char* q = p;
        q[20] = 1;
      },
      "use-after-poison");
  // The item stays in the pool's memory after the free, so only the pool's own marking can make
  // this write an error.
  EXPECT_DEATH(
      {
        char* p = nullptr;
        PoolGetMem(p, 20);
        PoolFreeMem(p, 20);
        volatile char* q = p;
        q[0] = 1;
      },
      "use-after-poison");
}
#endif

// ---------------------------------------------------------------------------------------------
// Pooled base objects

class Small : public TjzObject {
 public:
  // Sets the size of the class; Large adds 640 bytes, which takes it to another size class.
  char payload[90] = {};
};

class Large : public Small {
 public:
  double more[80] = {};
};

// Throws from its constructor, so its memory has been taken but the object never comes to life.
class Failing : public TjzObject {
 public:
  Failing() { throw EConvertError("refused"); }
  char payload[300] = {};
};

// Has a string member, whose destructor must also run when the object is freed through its base.
class PooledPersistent : public TjzPersistent {
 public:
  std::string name = "kept";
  char payload[500] = {};
};

TEST(PooledObjectTest, InstancesComeFromThePoolOfTheirSize) {
  auto* small = new Small;
  EXPECT_EQ(PoolItemSize(PoolHolding(small)), PoolItemSize(PoolSizeClass(sizeof(Small))));
  // Held through a base pointer on purpose, so that the static type does not tell the real size.
  Small* large = new Large;
  EXPECT_EQ(PoolItemSize(PoolHolding(large)), PoolItemSize(PoolSizeClass(sizeof(Large))));
  // With both classes in one pool, the check below could not tell a free with the wrong size from
  // a right one.
  ASSERT_NE(PoolSizeClass(sizeof(Small)), PoolSizeClass(sizeof(Large)));

  // Freed through the base class, a Large goes back to its own pool with its own size.
  void* const large_at = large;
  Free(large);
  void* reuse = nullptr;
  PoolGetMem(reuse, sizeof(Large));
  // Had the block been returned with the size of Small, it would now lie in the other pool and a
  // different address would come back.
  EXPECT_EQ(reuse, large_at);
  PoolFreeMem(reuse, sizeof(Large));
  Free(small);

  auto* persistent = new PooledPersistent;
  EXPECT_EQ(PoolItemSize(PoolHolding(persistent)), PoolItemSize(PoolSizeClass(sizeof(PooledPersistent))));
  EXPECT_EQ(persistent->name, "kept");
  Free(persistent);
}

TEST(PooledObjectTest, ConstructorFailureReturnsTheMemory) {
  void* probe = nullptr;
  // Taking and freeing a block shows which address the pool will hand out next for this size.
  PoolGetMem(probe, sizeof(Failing));
  PoolFreeMem(probe, sizeof(Failing));
  // When a constructor throws, the language calls the matching operator delete, and that must find
  // the right pool.
  EXPECT_THROW(new Failing, EConvertError);
  void* next = nullptr;
  PoolGetMem(next, sizeof(Failing));
  EXPECT_EQ(next, probe);  // the failed instance's block went back first
  PoolFreeMem(next, sizeof(Failing));
}

// ---------------------------------------------------------------------------------------------
// Unit start-up

TEST(UnitStartUpTest, StartingAgainDoesNothing) {
  TjzMemoryPool* const before = PoolOfIndex(0);
  ASSERT_NE(before, nullptr);
  void* block = nullptr;
  // Held across the second start: if the pools were made anew, the block would no longer belong to
  // pool 0.
  PoolGetMem(block, 10);
  InitializeUnits();  // already started by the test program
  EXPECT_EQ(PoolOfIndex(0), before);
  EXPECT_TRUE(before->Owns(block));
  PoolFreeMem(block, 10);
}

// ---------------------------------------------------------------------------------------------
// Timers

class TimerTest : public testing::Test {
 protected:
  // Runs after each timer test, also after one that stopped at a failure, so a driven clock does
  // not leak into later tests.
  ~TimerTest() override { ReleaseClock(); }
};

TEST_F(TimerTest, ExpiryAcrossTheWrapOfTheCounter) {
  DriveClock(0xFFFFF000u);
  TickTimer timer;
  StartTimer(timer, 5000);
  EXPECT_FALSE(timer.never_expires);
  EXPECT_EQ(timer.start, 0xFFFFF000u);
  // 5000 is 0x1388. The counter wraps after 0x1000 (4096) ticks, and the remaining 904 ticks are
  // 0x388.
  EXPECT_EQ(timer.expiry, 0x00000388u);
  struct Case {
    DWORD now;
    bool expired;
  };
  // The table fits an unsigned elapsed time, now - start, compared with 5000. 0x387 is 4999 ticks
  // on and not expired, 0x388 is 5000 and expired. One tick before the start counts as 0xFFFFFFFF
  // ticks elapsed, so it is expired too.
  const Case cases[] = {{0xFFFFF000u, false}, {0xFFFFF800u, false}, {0x00000100u, false},
                        {0x00000387u, false}, {0x00000388u, true},  {0x7FFFFFFFu, true},
                        {0xFFFFEFFFu, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    DriveClock(c.now);
    EXPECT_EQ(TimerExpired(timer), c.expired);
  }
}

TEST_F(TimerTest, ExpiryWithoutWrap) {
  DriveClock(1000);
  TickTimer timer;
  StartTimer(timer, 5000);
  struct Case {
    DWORD now;
    bool expired;
  };
  // 5999 is 4999 ticks after the start and 6000 is exactly 5000, where expiry begins. 999 lies
  // before the start, which reads as almost a whole turn of the counter.
  const Case cases[] = {{1000, false}, {5999, false}, {6000, true}, {0xFFFFFFFFu, true}, {999, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    DriveClock(c.now);
    EXPECT_EQ(TimerExpired(timer), c.expired);
  }
}

TEST_F(TimerTest, PeriodsAreClampedAndZeroNeverExpires) {
  struct Case {
    int ms;
    DWORD period;
  };
  // Periods are kept between 1 ms and 3600000 ms, one hour. -5 is raised to 1, whereas 0 is a case
  // of its own and is tested below.
  const Case cases[] = {{-5, 1}, {1, 1}, {3600000, 3600000}, {3600001, 3600000}, {0x7FFFFFFF, 3600000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    DriveClock(500);
    TickTimer timer;
    StartTimer(timer, c.ms);
    EXPECT_EQ(timer.expiry - timer.start, c.period);
  }

  DriveClock(500);
  TickTimer never;
  StartTimer(never, 0);
  EXPECT_TRUE(never.never_expires);
  // A timer without expiry keeps no reading of the clock: both fields are 0 although the clock
  // stands at 500.
  EXPECT_EQ(never.start, 0u);
  EXPECT_EQ(never.expiry, 0u);
  // Includes 0, which equals the stored expiry; the flag has to be looked at before the fields.
  for (DWORD now : {0u, 1u, 0x80000000u, 0xFFFFFFFFu}) {
    DriveClock(now);
    EXPECT_FALSE(TimerExpired(never));
  }
}

// ---------------------------------------------------------------------------------------------
// Comparisons

TEST(CompareTest, IntegersOfEveryWidthAndSign) {
  EXPECT_EQ(CompareByte(0, 255), -1);
  EXPECT_EQ(CompareByte(7, 7), 0);
  // Taken as an unsigned byte, -1 would be 255 and compare as the larger value.
  EXPECT_EQ(CompareShortInt(-1, 1), -1);
  EXPECT_EQ(CompareShortInt(127, -128), 1);
  EXPECT_EQ(CompareWord(0xFFFF, 1), 1);
  EXPECT_EQ(CompareSmallInt(-1, 1), -1);
  EXPECT_EQ(CompareDWord(0xFFFFFFFFu, 0), 1);
  EXPECT_EQ(CompareDWord(3, 3), 0);
  EXPECT_EQ(CompareInteger(-1, 0), -1);
  // The difference of these two does not fit in an int, so a comparison by subtraction would
  // overflow.
  EXPECT_EQ(CompareInteger(INT_MAX, INT_MIN), 1);
}

TEST(CompareTest, ByteBlocks) {
  EXPECT_EQ(CompareBytes("\x80", "\x7F", 1), 1);  // unsigned bytes
  // The first three bytes agree, and the differing fourth is beyond the given length.
  EXPECT_EQ(CompareBytes("abcX", "abcY", 3), 0);
  EXPECT_EQ(CompareBytes("abcX", "abcY", 4), -1);
  EXPECT_EQ(CompareBytes("a", "b", 0), 0);
  // A negative length is treated like 0: nothing is compared and the blocks count as equal.
  EXPECT_EQ(CompareBytes("a", "b", -3), 0);
}

TEST(CompareTest, ShortStrings) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    // Both lengths are cut to this first; if the common part agrees, the shorter remaining text is
    // the smaller.
    int n;
    int expected;
    int expected_no_case;
  };
  // The underscore case shows the direction of folding. As it stands, _ (0x5F) is below a (0x61).
  // Folded to A (0x41), the letter drops below the underscore and the result turns round.
  const Case cases[] = {
      {"difference past n", "abc", "abd", 2, 0, 0},
      {"shorter prefix is smaller", "ab", "abc", 255, -1, -1},
      {"longer is larger", "abc", "ab", 255, 1, 1},
      {"first difference", "abc", "abd", 3, -1, -1},
      {"lengths cut to n", "abcd", "abc", 3, 0, 0},
      {"n of 0", "a", "b", 0, 0, 0},
      {"unsigned characters", "\xE1", "a", 255, 1, 1},
      {"case counts", "Abc", "aBC", 255, -1, 0},
      {"a is taken as A, below _", "_", "a", 255, -1, 1},
      {"only ASCII letters fold", "\xE1", "\xC1", 255, 1, 1},
      {"empty strings", "", "", 255, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both functions get the same row, so a difference between the two expected columns comes from
    // folding alone.
    EXPECT_EQ(CompareShortStr(c.a, c.b, c.n), c.expected);
    EXPECT_EQ(CompareShortStrNoCase(c.a, c.b, c.n), c.expected_no_case);
  }
}

TEST(CompareTest, TextsCompareByTheLocaleLettersCaseAside) {
  struct Case {
    const char* name;
    std::string utf8_a;
    std::string utf8_b;
    int expected;
  };
  const Case cases[] = {
      {"ASCII letters", "Session1", "SESSION1", 0},
      {"order after folding", "a", "B", -1},
      {"common prefix", "ab", "ABC", -1},
      {"equal", "", "", 0},
      {"Czech letters fold", "čaj", "ČAJ", 0},
      {"caron letters fold", "šíp", "ŠÍP", 0},
      {"the accent keeps them apart", "caj", "čaj", -1},
      {"an accented letter sorts by its base letter", "á", "Z", -1},
      {"C with caron before D", "Čáp", "Delta", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CompareNameText(c.utf8_a, c.utf8_b), c.expected);
    // Swapping the texts must reverse the sign, which a sorted list needs for a consistent order.
    EXPECT_EQ(CompareNameText(c.utf8_b, c.utf8_a), -c.expected);
    // The same texts in the ANSI page, as the dictionaries and the filters hold them.
    const std::string a = *Utf8ToCodePage(c.utf8_a, CP_ACP), b = *Utf8ToCodePage(c.utf8_b, CP_ACP);
    EXPECT_EQ(ComparePCharText(a.c_str(), b.c_str()), c.expected);
    EXPECT_EQ(ComparePCharText(b.c_str(), a.c_str()), -c.expected);
  }
  // Text that is not UTF-8 is read in the ANSI page: small and capital a with acute, s with caron.
  EXPECT_EQ(CompareNameText("\xE1\x9A", "\xC1\x8A"), 0);
  // A null pointer counts as an empty text, so it equals one and comes before any letter.
  EXPECT_EQ(ComparePCharText(nullptr, ""), 0);
  EXPECT_EQ(ComparePCharText(nullptr, "a"), -1);
  EXPECT_EQ(ComparePCharTextN("abcX", "ABCY", 3), 0);
  EXPECT_EQ(ComparePCharTextN("abcX", "ABCY", 4), -1);
  // The limit of 3 does not reach past the end of the first text: two letters are compared with
  // three, and the prefix is smaller.
  EXPECT_EQ(ComparePCharTextN("ab", "ABC", 3), -1);
  EXPECT_EQ(ComparePCharTextN("ab", "ABC", 2), 0);
  EXPECT_EQ(ComparePCharTextN("a", "b", 0), 0);
  // With letter case: lower before upper, accents by their letters; only the same text is equal.
  EXPECT_EQ(CompareAnsiText("a", "B", false), -1);
  // Letters that differ only in case are not equal here; the lower-case one comes first.
  EXPECT_EQ(CompareAnsiText("a", "A", false), -1);
  EXPECT_EQ(CompareAnsiText("\xC8\xE1p", "D", false), -1);  // Čáp
  EXPECT_EQ(CompareAnsiText("x\x81", "x\x83", false), -1);  // two bytes the page leaves undefined
  // With case aside the two undefined bytes compare as equal, while the call above with case still
  // tells them apart.
  EXPECT_EQ(CompareAnsiText("x\x81", "x\x83", true), 0);
}

// ---------------------------------------------------------------------------------------------
// Minimum, maximum and the like

TEST(MinMaxTest, ClampSignAndDefault) {
  // Read as signed, the first value would be -1 and win; here it is the largest 32-bit number.
  EXPECT_EQ(MinDWord(0xFFFFFFFFu, 1), 1u);
  EXPECT_EQ(MinInteger(-1, 1), -1);
  EXPECT_EQ(MinLongInt(5, -5), -5);
  EXPECT_EQ(MaxInteger(-1, 1), 1);
  struct Clamp {
    int value, low, high, expected;
  };
  // Covers a value below, on and above the limits as well as one between them; both limits belong
  // to the range.
  const Clamp clamps[] = {
      {5, 10, 20, 10}, {10, 10, 20, 10}, {15, 10, 20, 15}, {25, 10, 20, 20}, {-5, 1, 3600000, 1}};
  for (const Clamp& c : clamps) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ClampInteger(c.value, c.low, c.high), c.expected);
  }
  EXPECT_EQ(ApplySign(true, 5), 5);
  EXPECT_EQ(ApplySign(false, 5), -5);
  EXPECT_EQ(ApplySign(false, -1), 1);
  // The positive counterpart of INT_MIN does not fit in an int, so the value comes back unchanged.
  EXPECT_EQ(ApplySign(false, INT_MIN), INT_MIN);
  EXPECT_EQ(DefaultIfZero(0, 7), 7);
  EXPECT_EQ(DefaultIfZero(3, 7), 3);
}

// ---------------------------------------------------------------------------------------------
// Word64

Word64 W(std::uint32_t hi, std::uint32_t lo) {
  // The helper takes the high word first, as numbers are written, while the structure stores the
  // low word first. W(1, 0) is therefore 2^32.
  return Word64{lo, hi};
}

TEST(Word64Test, ArithmeticWithCarryBorrowAndWrap) {
  struct Case {
    const char* name;
    Word64 result;
    Word64 expected;
  };
  // Each row crosses a word or range edge. W(0x100, 0) is 2^40, and 2^40 / 3 is 366503875925 with
  // the remainder dropped. All ones divided by 0xFFFFFFFF is 2^32 + 1, so both words are 1.
  // 0x80000000 × 4 is 2^33, which leaves 2 in the high word. Shifts of 64 or more need handling of
  // their own, as C++ does not define them for a 64-bit operand.
  const Case cases[] = {
      {"add carries into the high word", AddDWord64(W(0, 0xFFFFFFFFu), 1), W(1, 0)},
      {"add wraps at 2^64", AddDWord64(W(0xFFFFFFFFu, 0xFFFFFFFFu), 2), W(0, 1)},
      {"subtract borrows", Subtract64(W(1, 0), W(0, 1)), W(0, 0xFFFFFFFFu)},
      {"subtract wraps below 0", Subtract64(W(0, 0), W(0, 1)), W(0xFFFFFFFFu, 0xFFFFFFFFu)},
      {"subtract a word borrows", SubtractDWord64(W(5, 2), 3), W(4, 0xFFFFFFFFu)},
      {"multiply carries", MultiplyDWord64(W(0, 0x80000000u), 4), W(2, 0)},
      {"multiply keeps the low 64 bits", MultiplyDWord64(W(0xFFFFFFFFu, 0xFFFFFFFFu), 2),
       W(0xFFFFFFFFu, 0xFFFFFFFEu)},
      {"divide 2^40 by 3", DivideDWord64(W(0x100, 0), 3), Word64::Of(366503875925ull)},
      {"divide within the low word", DivideDWord64(W(0, 100), 7), W(0, 14)},
      {"divide all ones", DivideDWord64(W(0xFFFFFFFFu, 0xFFFFFFFFu), 0xFFFFFFFFu), W(1, 1)},
      {"shift left one bit", ShiftLeft64(W(0, 0x80000000u), 1), W(1, 0)},
      {"shift left 63", ShiftLeft64(W(0, 1), 63), W(0x80000000u, 0)},
      {"shift left 64 gives 0", ShiftLeft64(W(0, 1), 64), W(0, 0)},
      {"shift left 200 gives 0", ShiftLeft64(W(7, 7), 200), W(0, 0)},
      {"shift by 0 keeps", ShiftLeft64(W(3, 4), 0), W(3, 4)},
      {"shift right brings in zeros", ShiftRight64(W(0xFFFFFFFFu, 0xFFFFFFFFu), 4),
       W(0x0FFFFFFFu, 0xFFFFFFFFu)},
      {"shift right across words", ShiftRight64(W(1, 0), 1), W(0, 0x80000000u)},
      {"shift right 64 gives 0", ShiftRight64(W(0xFFFFFFFFu, 0), 64), W(0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The words are compared one by one, so a failure shows which half is wrong.
    EXPECT_EQ(c.result.hi, c.expected.hi);
    EXPECT_EQ(c.result.lo, c.expected.lo);
  }
  // Zero is refused both for a value that needs the high word and for one that fits in the low
  // word.
  EXPECT_THROW(DivideDWord64(W(1, 2), 0), EDivByZero);
  EXPECT_THROW(DivideDWord64(W(0, 2), 0), EDivByZero);
  EXPECT_EQ(Low64(W(1, 2)), 2u);
}

TEST(Word64Test, CompareHighWordsFirst) {
  // The low word is far larger on the left, but it counts only when the high words are equal.
  EXPECT_EQ(Compare64(W(0, 0xFFFFFFFFu), W(1, 0)), -1);
  EXPECT_EQ(Compare64(W(1, 0), W(0, 0xFFFFFFFFu)), 1);
  // As a signed number the left value would be negative and come out smaller.
  EXPECT_EQ(Compare64(W(0x80000000u, 0), W(1, 0)), 1);  // unsigned
  EXPECT_EQ(Compare64(W(2, 1), W(2, 3)), -1);
  EXPECT_EQ(Compare64(W(2, 3), W(2, 3)), 0);
}

// ---------------------------------------------------------------------------------------------
// Short strings

TEST(ShortStrTest, AssignAndAppendStopAtTheDeclaredMaximum) {
  ShortStr<5> s;
  // False tells that text was cut off; the five characters that fit are stored all the same.
  EXPECT_FALSE(s.Assign("abcdefg"));
  EXPECT_EQ(s.View(), "abcde");
  EXPECT_EQ(s.Length(), 5);
  EXPECT_TRUE(s.Assign("ab"));
  EXPECT_TRUE(AppendShortStr(s, "cd"));
  // Four characters are in place, so only x fits. The text is changed although the call returns
  // false.
  EXPECT_FALSE(AppendShortStr(s, "xyz"));
  EXPECT_EQ(s.View(), "abcdx");
  EXPECT_FALSE(AppendChar(s, 'q'));
  EXPECT_EQ(s.View(), "abcdx");

  // A 9-character text goes into a maximum of 3: conversion between sizes cuts without reporting
  // it.
  ShortStr<3> narrow = ShortString("long text");  // between sizes too
  EXPECT_EQ(narrow.View(), "lon");

  ShortString full;
  for (int i = 0; i < 300; ++i) AppendChar(full, 'z');
  // The length is kept in one byte, so 255 is the most that any short string can hold; the other
  // 45 characters are ignored.
  EXPECT_EQ(full.Length(), 255);
}

TEST(ShortStrTest, RecordImage) {
  static_assert(sizeof(ShortStr<0>) >= 1);
  // The image is one length byte followed by the characters, without a terminating NUL, so a
  // maximum of 7 takes 8 bytes. Records rely on this exact layout.
  static_assert(sizeof(ShortStr<7>) == 8);
  static_assert(sizeof(ShortStr<255>) == 256);

  // Fills the whole field first, so there are old characters that the shorter text must clear.
  ShortStr<7> s("abcdefgh");
  s.Assign("ab");
  const unsigned char expected[8] = {2, 'a', 'b', 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(s.Raw(), expected, sizeof expected), 0);  // no stale bytes past the length

  // The length byte claims 200 characters where only 7 can follow; it must not lead to reading
  // past the field.
  const unsigned char lying[8] = {200, 'x', 'y', 'z', 'w', 'v', 'u', 't'};
  s.SetRaw(lying);  // a length byte past the field is cut to the field
  EXPECT_EQ(s.View(), "xyzwvut");
  const unsigned char shorter[8] = {3, 'p', 'q', 'r', 'X', 'X', 'X', 'X'};
  s.SetRaw(shorter);
  EXPECT_EQ(s.View(), "pqr");
  // Index 0 is the length and 1 to 3 are the letters, so index 4 is the first byte behind the
  // text. The X from the source must not stay there.
  EXPECT_EQ(s.Raw()[4], 0);
}

TEST(ShortStrTest, PooledCopies) {
  PShortStr p = NewShortStr("abc");
  ASSERT_NE(p, nullptr);
  // The pointer leads to the length byte; the characters begin at index 1.
  EXPECT_EQ(p[0], 3);
  EXPECT_EQ(std::memcmp(p + 1, "abc", 4), 0);  // NUL after the characters
  EXPECT_EQ(ShortStrView(p), "abc");
  // The copy takes 5 bytes, a length, three letters and a NUL, and so goes to the smallest pool.
  EXPECT_EQ(PoolItemSize(PoolHolding(p)), 32);
  // Kept apart because DisposeShortStr sets the caller's pointer to null.
  unsigned char* const at = p;
  DisposeShortStr(p);
  EXPECT_EQ(p, nullptr);
  PShortStr again = NewShortStr("xyz");
  EXPECT_EQ(again, at);  // went back to its pool
  DisposeShortStr(again);

  PShortStr empty1 = NewShortStr("");
  PShortStr empty2 = NewShortStr("");
  EXPECT_EQ(empty1, empty2);  // one shared constant
  EXPECT_EQ(ShortStrView(empty1), "");
  // The shared constant is not pool memory, so disposing of it must free nothing; other holders
  // still point to it.
  DisposeShortStr(empty1);
  EXPECT_EQ(empty1, empty2);  // left alone

  PShortStr long_copy = NewShortStr(std::string(300, 'k'));
  EXPECT_EQ(long_copy[0], 255);
  EXPECT_EQ(long_copy[256], 0);
  // 1 + 255 + 1 = 257 bytes just exceed the 256-byte pool and go to the next one, 288.
  EXPECT_EQ(PoolItemSize(PoolHolding(long_copy)), 288);
  DisposeShortStr(long_copy);

  PShortStr none = nullptr;
  // A null pointer is accepted, so callers need not test for it.
  DisposeShortStr(none);
  EXPECT_EQ(ShortStrView(nullptr), "");
}

TEST(ShortStrTest, ConversionsWithNulTerminatedText) {
  const std::string long_text(300, 'm');
  EXPECT_EQ(PCharToShortStr(nullptr).View(), "");
  EXPECT_EQ(PCharToShortStr("abc").View(), "abc");
  EXPECT_EQ(PCharToShortStr(long_text.c_str()).Length(), 255);
  // The number is an upper limit on the characters; a shorter text ends at its NUL, and nothing
  // goes beyond 255.
  EXPECT_EQ(PCharToShortStrN("abcdef", 3).View(), "abc");
  EXPECT_EQ(PCharToShortStrN("ab", 3).View(), "ab");
  EXPECT_EQ(PCharToShortStrN("abc", 0).View(), "");
  EXPECT_EQ(PCharToShortStrN(long_text.c_str(), 1000).Length(), 255);
  EXPECT_EQ(PCharToShortStrN(nullptr, 5).View(), "");

  char buffer[8];
  std::memset(buffer, 'X', sizeof buffer);
  // The size counts the terminating NUL, so a size of 4 leaves room for three letters.
  EXPECT_EQ(ShortStrToPChar(buffer, 4, "abcdef"), buffer);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(buffer[4], 'X');  // nothing past the given size
  EXPECT_STREQ(ShortStrToPChar(buffer, sizeof buffer, "hi"), "hi");
  EXPECT_EQ(ShortStrToPChar(nullptr, 10, "abc"), nullptr);
  buffer[0] = 'Q';
  // With no room even for the NUL, nothing may be written.
  ShortStrToPChar(buffer, 0, "abc");
  EXPECT_EQ(buffer[0], 'Q');
}

// ---------------------------------------------------------------------------------------------
// Paths

TEST(PathTest, TableAndBaseNames) {
  struct Case {
    const char* name;
    std::string path;
    std::string expected;
  };
  // The name lies between the last backslash and the last dot after it. The dot in dir.x belongs
  // to a folder and does not cut the file name, and a forward slash is kept as part of the name.
  // The result holds at most 31 characters.
  const Case cases[] = {
      {"full path", "C:\\data\\SOR0001.JZ2", "SOR0001"},
      {"last dot only", "a.b.c", "a.b"},
      {"dot in a folder name", "C:\\dir.x\\file", "file"},
      {"cut to 31", std::string(40, 'n'), std::string(31, 'n')},
      {"ends in a backslash", "C:\\data\\", ""},
      {"empty", "", ""},
      {"no dot, no folder", "table", "table"},
      {"forward slashes are plain characters", "dir/t.db", "dir/t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtractTableName(c.path).View(), c.expected);
    EXPECT_EQ(ExtractBaseName(c.path).View(), c.expected);
  }
  int backslash = -1;
  int dot = -1;
  // Positions count from 1. In C:\\data\\x.y the second backslash is character 8 and the dot is
  // character 10, which leaves character 9 as the name.
  SplitPathPositions("C:\\data\\x.y", backslash, dot);
  EXPECT_EQ(backslash, 8);
  EXPECT_EQ(dot, 10);
  SplitPathPositions("abc", backslash, dot);
  // Without a backslash the position is 0, and without a dot it is one past the end, 4 for three
  // letters. The name is then what lies between them, with no special case.
  EXPECT_EQ(backslash, 0);
  EXPECT_EQ(dot, 4);
}

TEST(PathTest, Extensions) {
  struct Get {
    std::string path;
    std::string expected;
  };
  // An extension is cut to three characters, so text gives tex. A dot before a backslash belongs
  // to a folder and counts for nothing.
  const Get gets[] = {{"file.text", "tex"}, {"file.", ""},  {"file", ""},
                      {"x.ab", "ab"},       {"a.b\\c", ""}, {"", ""}};
  for (const Get& g : gets) {
    SCOPED_TRACE(g.path);
    EXPECT_EQ(GetExtension(g.path).View(), g.expected);
  }

  int dot = -1;
  // Returns false although the path has a dot, since that dot stands before the last backslash.
  EXPECT_FALSE(FindExtensionDot("a.b\\c", dot));
  EXPECT_TRUE(FindExtensionDot("a.b", dot));
  EXPECT_EQ(dot, 2);
  EXPECT_TRUE(FindExtensionDot("a.b.c", dot));
  // The last dot counts, with positions starting at 1.
  EXPECT_EQ(dot, 4);

  struct Replace {
    std::string path;
    std::string extension;
    std::string expected;
  };
  // The part after the last dot is exchanged, and an empty extension takes the dot away too.
  // Without an extension a dot is added and the new text cut to three characters, so table with
  // abcd gives table.abc. An empty path stays empty.
  const Replace replaces[] = {
      {"table.dat", "jz", "table.jz"},
      {"table.dat", "", "table"},
      {"table", "abcd", "table.abc"},
      {"", "abc", ""},
      {"table", "", "table"},
      {"dir.x\\file", "db", "dir.x\\file.db"},
      {"t.", "x", "t.x"},
      {"C:\\d\\t.old", "new", "C:\\d\\t.new"},
  };
  for (const Replace& r : replaces) {
    SCOPED_TRACE(r.path + " / " + r.extension);
    EXPECT_EQ(ReplaceExtension(r.path, r.extension).View(), r.expected);
  }
}

TEST(PathTest, FullPathResolvesAgainstTheCurrentDirectory) {
  std::string current = std::filesystem::current_path().string();
  std::replace(current.begin(), current.end(), '/', '\\');
  // The root of a drive ends in a backslash already; it is dropped because the expected paths add
  // one.
  if (current.back() == '\\') current.pop_back();
  struct Case {
    std::string path;
    std::string expected;
  };
  // Single dots and doubled backslashes vanish, and each .. removes the folder before it. At the
  // root there is nothing left to remove: three steps up from \\a\\b still end at the root, which
  // gives \\c.
  const Case cases[] = {
      {"some.db", current + "\\some.db"},
      // Backslashes are the separator: no mix with the current directory's.
      {"data\\x.dat", current + "\\data\\x.dat"},
      {"data\\sub\\..\\x.dat", current + "\\data\\x.dat"},
      {".\\data\\.\\x.dat", current + "\\data\\x.dat"},
      {"C:\\d\\..\\t.dat", "C:\\t.dat"},
      {"C:\\d\\\\t.dat", "C:\\d\\t.dat"},
      {"\\a\\b\\..\\..\\..\\c", "\\c"},
      {"C:\\..", "C:\\"},
      {"/a/b/../c", "\\a\\c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The expected text is cut as well, because the current directory may be long enough to take
    // the path over 255 characters.
    EXPECT_EQ(GetFullPath(c.path).Str(), c.expected.substr(0, 255));
  }
  // Cut to 255 characters.
  EXPECT_EQ(GetFullPath("\\" + std::string(300, 'a')).Length(), 255);
}

// ---------------------------------------------------------------------------------------------
// Bit arrays

TEST(BitArrayTest, BitsAndWholeBytes) {
  unsigned char bits[2] = {0, 0};
  // Bit n is found in byte n / 8 at position n % 8, counted from the low end. Bits 0 and 7 give
  // 0x01 + 0x80 = 0x81 in the first byte, and 8 and 15 the same in the second.
  for (int n : {0, 7, 8, 15}) SetFlagBit(bits, n);
  EXPECT_EQ(bits[0], 0x81);
  EXPECT_EQ(bits[1], 0x81);
  ClearFlagBit(bits, 7);
  EXPECT_EQ(bits[0], 0x01);
  EXPECT_TRUE(TestFlagBit(bits, 0));
  EXPECT_FALSE(TestFlagBit(bits, 7));
  EXPECT_TRUE(TestFlagBit(bits, 15));
  EXPECT_FALSE(TestFlagBit(bits, 9));

  struct All {
    int n;
    int bytes;
  };
  // The number of bits is rounded up to whole bytes: 10 bits fill 2 bytes, so bits 10 to 15 are
  // set as well. A buffer must have room for the rounded size.
  for (All a : {All{10, 2}, All{8, 1}, All{1, 1}, All{0, 0}, All{17, 3}}) {
    SCOPED_TRACE(a.n);
    unsigned char all[4] = {0, 0, 0, 0};
    SetAllFlagBits(all, a.n);
    // Checks all four bytes, so a write past the rounded size is noticed.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(all[i], i < a.bytes ? 0xFF : 0x00) << i;
  }
}

// ---------------------------------------------------------------------------------------------
// Checks

TEST(CheckTest, BlockSizesAndKeyLengths) {
  struct Block {
    int size;
    bool valid;
    int index;
  };
  // The valid sizes double from 4096 to 65536 and are numbered 0 to 4. An invalid size gives index
  // 0 as well, the same as 4096, so the index alone does not tell whether a size is valid.
  const Block blocks[] = {{4096, true, 0},  {8192, true, 1},  {16384, true, 2},
                          {32768, true, 3}, {65536, true, 4}, {0, false, 0},
                          {2048, false, 0}, {4097, false, 0}, {131072, false, 0}};
  for (const Block& b : blocks) {
    SCOPED_TRACE(b.size);
    EXPECT_EQ(IsValidBlockSize(b.size), b.valid);
    EXPECT_EQ(BlockSizeIndex(b.size), b.index);
  }
  struct Key {
    int length;
    bool valid;
  };
  // The results fit a check of the low 16 bits against 1 to 1024. 0x10005 counts as 5 and 0x10400
  // as 1024, both valid; 0x10000 counts as 0, and -1 as 65535, both refused.
  const Key keys[] = {{0x10005, true}, {0, false},       {1, true},   {1024, true},
                      {1025, false},   {0x10000, false}, {-1, false}, {0x10400, true}};
  for (const Key& k : keys) {
    SCOPED_TRACE(k.length);
    EXPECT_EQ(IsValidKeyLength(k.length), k.valid);
  }
}

TEST(CheckTest, ExtensionsAndPathNames) {
  struct Ext {
    std::string extension;
    bool valid;
  };
  // A dot is refused in a.b but passes as the fourth character of abc., and a space is allowed.
  // Wildcards, quotes, slashes, colons and the like are refused, and so is an empty extension.
  const Ext exts[] = {{"a b", true}, {"a.b", false}, {"abcd", true}, {"", false},    {"ab|", false},
                      {"\"", false}, {"abc.", true}, {"*", false},   {"<x>", false}, {"\\", false},
                      {"/", false},  {":", false},   {"?", false},   {"db", true}};
  for (const Ext& e : exts) {
    SCOPED_TRACE(e.extension);
    EXPECT_EQ(IsValidExtension(e.extension), e.valid);
  }
  EXPECT_TRUE(IsValidExtensionChars("abcd", 4));
  // The number is the greatest length allowed: four characters fit a limit of 4 but not one of 3.
  EXPECT_FALSE(IsValidExtensionChars("abcd", 3));

  struct Name {
    std::string name;
    bool path;
  };
  // A colon is enough to make a path, as in srv:db, and so are the folder names . and .. by
  // themselves. Other names with dots, even three dots alone, are plain names, and so is an empty
  // text.
  const Name names[] = {{"0001", false},  {"C:\\data", true}, {"..", true},   {".", true},
                        {"srv:db", true}, {"a.b", false},     {"...", false}, {"", false}};
  for (const Name& n : names) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(IsPathName(n.name), n.path);
  }
}

}  // namespace
