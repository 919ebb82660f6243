/*
 * Checks that a pool holds distinct, empty, sorted lock containers, that a container frees its
 * holders and the items in its two queues, and that threads can share the containers. The pool's
 * padlock covers picking a container; the container's own portal, through BeginWrite and EndWrite,
 * covers its list and queues.
 */
#include "engine-storage/jzsrlock.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "engine-storage/jzsrlock_testing.h"
#include "tests/support/multithread_scope.h"

namespace {

TEST(LockContainerPoolTest, AnEmptyPoolHoldsAnEmptyList) {
  TjzLockContainerPool pool(0, 7);
  EXPECT_EQ(pool.Count(), 0);
  EXPECT_EQ(pool.Number(), 7);
  // Index 0 is already out of range in an empty pool and gives null instead of raising.
  EXPECT_EQ(pool.Items(0), nullptr);
}

TEST(LockContainerPoolTest, HoldsDistinctEmptySortedContainersWithTwoQueues) {
  TjzLockContainerPool pool(250, 1000);
  ASSERT_EQ(pool.Count(), 250);
  std::set<const void*> seen;
  for (int i = 0; i < pool.Count(); ++i) {
    TjzLockContainer* c = pool.Items(i);
    ASSERT_NE(c, nullptr);
    seen.insert(c);
    EXPECT_TRUE(c->Sorted());
    EXPECT_TRUE(c->IsEmpty());
    EXPECT_NE(c->Portal(), nullptr);
    ASSERT_NE(TjzLockContainerTesting::FirstQueue(*c), nullptr);
    ASSERT_NE(TjzLockContainerTesting::SecondQueue(*c), nullptr);
    EXPECT_NE(TjzLockContainerTesting::FirstQueue(*c), TjzLockContainerTesting::SecondQueue(*c));
    EXPECT_TRUE(TjzLockContainerTesting::FirstQueue(*c)->IsEmpty());
    EXPECT_TRUE(TjzLockContainerTesting::SecondQueue(*c)->IsEmpty());
  }
  EXPECT_EQ(seen.size(), 250u);
}

// A container frees what its queues still hold, and its holders, when it goes.
TEST(LockContainerPoolTest, AContainerFreesItsHoldersAndWaiters) {
  auto* c = new TjzLockContainer;
  c->Insert(new TjzIntListItem(3));
  c->Insert(new TjzIntListItem(1));
  TjzLockContainerTesting::FirstQueue(*c)->Enqueue(new TjzIntListItem(9));
  TjzLockContainerTesting::SecondQueue(*c)->Enqueue(new TjzIntListItem(8));
  // Inserted as 3 then 1, but the lowest key comes first because the list is sorted.
  EXPECT_EQ(static_cast<TjzIntListItem*>(c->Items(0))->KeyValue(), 1);
  Free(c);  // the sanitizer build sees anything left behind
}

// Threads use the containers of one pool at once, each bracketed by the container's portal and
// the pool's padlock; the thread-sanitizer build checks that nothing races.
TEST(LockContainerPoolTest, ContainersAreSharedUnderTheirPortals) {
  const jztest::MultiThreadScope multi(true);
  TjzLockContainerPool pool(4, 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < 200; ++i) {
        TjzLockContainer* c = nullptr;
        {
          // The padlock is let go before BeginWrite, so a thread waiting for a container does not
          // hold up the others' picks.
          TjzPadlockGuard guard(pool.Padlock());
          c = pool.Items((t + i) % pool.Count());
        }
        c->BeginWrite();
        // Unique per thread and step, as i stays below 1000: thread 3 at step 25 uses 3025.
        const std::intptr_t key = t * 1000 + i;
        c->Insert(new TjzIntListItem(key));
        TjzLockContainerTesting::FirstQueue(*c)->Enqueue(new TjzIntListItem(key));
        c->EndWrite();
        c->BeginWrite();
        c->Delete(&key);
        // Other threads may have queued items between the two brackets, so this may take one of
        // theirs. Each step adds one before it removes one, so the queue is not empty here and
        // ends empty.
        Free(TjzLockContainerTesting::FirstQueue(*c)->Dequeue());
        c->EndWrite();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int i = 0; i < pool.Count(); ++i) {
    EXPECT_TRUE(pool.Items(i)->IsEmpty());
    EXPECT_TRUE(TjzLockContainerTesting::FirstQueue(*pool.Items(i))->IsEmpty());
  }
}

}  // namespace
