// Keyed lists, their ownership of items, queues, pointer lists and string lists.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "classlib/strings.h"
#include "classlib/sysutils.h"
#include "engine/jzllbase.h"
#include "platform/oscalls.h"
#include "platform/threads.h"
#include "tests/engine/pool_faults.h"
#include "platform/oscalls_testing.h"
#include "platform/threads_testing.h"

namespace {

// Counts the destructions of its items; each item knows whether it is still alive.
struct Census {
  // Holds bare addresses that are compared but not followed, so a test may ask about an item after
  // its destruction.
  std::set<const void*> alive;
  int freed = 0;
};

// Registers itself in a Census on construction and reports there on destruction. The Census is
// held by reference and must outlive the item, so the tests declare it before their lists: locals
// are destroyed in reverse order, and a list's destructor may still free probes.
class ProbeItem : public TjzIntListItem {
 public:
  // With track false the item keeps no record of the lists that hold it, and HolderCount() stays
  // 0.
  ProbeItem(Census& census, std::intptr_t key, bool track = true)
      : TjzIntListItem(key, track), census_(census) {
    census_.alive.insert(this);
  }
  ~ProbeItem() override {
    census_.alive.erase(this);
    ++census_.freed;
    // An item that owns another frees it with itself (a connection its buffers, say).
    if (owned_ != nullptr) owned_->Free();
  }
  void Own(TjzListItem* other) { owned_ = other; }

 private:
  Census& census_;
  // Not reset when the other item goes, so that item must still exist when this one is destroyed,
  // or it would be freed twice.
  TjzListItem* owned_ = nullptr;
};

// The cast is unchecked: it holds only for lists filled with integer-keyed items.
std::intptr_t KeyOf(const TjzListItem* item) {
  return static_cast<const TjzIntListItem*>(item)->KeyValue();
}

// Reads by index, so one comparison of the result checks the number of items, their keys and their
// order.
std::vector<std::intptr_t> Keys(const TjzList& list) {
  std::vector<std::intptr_t> keys;
  for (int i = 0; i < list.Count(); ++i) keys.push_back(KeyOf(list.Items(i)));
  return keys;
}

// Copies each key into a std::string, so the result does not depend on the items staying alive.
// The cast needs a list of string-keyed items.
std::vector<std::string> StrKeys(const TjzList& list) {
  std::vector<std::string> keys;
  for (int i = 0; i < list.Count(); ++i)
    keys.emplace_back(static_cast<const TjzStrListItem*>(list.Items(i))->KeyString());
  return keys;
}

// Used as Key(s).Raw() inside a call: the temporary lives until the full expression ends, which
// covers the search that reads it.
ShortString Key(std::string_view s) {
  return ShortString(s);
}

// ---------------------------------------------------------------------------------------------
// Keys and order

TEST(ListKeyTest, IntegerKeysAreSignedAndPointerWide) {
  TjzList list;
  const std::int32_t narrow = -1;  // a 32-bit key with its top bit set, widened with its sign
  // The extremes expose a comparison that is too narrow or that subtracts. With 64-bit pointers,
  // the low 32 bits of INTPTR_MAX equal those of -1, and those of INTPTR_MIN equal those of 0, so
  // a truncated comparison would refuse them as duplicates. INTPTR_MIN minus INTPTR_MAX would
  // overflow.
  for (std::intptr_t key : {std::intptr_t{1}, std::intptr_t{narrow}, std::intptr_t{INTPTR_MAX},
                            std::intptr_t{0}, std::intptr_t{INTPTR_MIN}, std::intptr_t{INT32_MIN}}) {
    ASSERT_TRUE(list.Insert(new TjzIntListItem(key)));
  }
  EXPECT_EQ(Keys(list), (std::vector<std::intptr_t>{INTPTR_MIN, INT32_MIN, -1, 0, 1, INTPTR_MAX}));
  // The search gets only the address of the key, with no type, so the variable must be
  // pointer-wide. The address of the 32-bit variable would not do.
  const std::intptr_t wanted = narrow;
  EXPECT_EQ(list.IndexOf(&wanted), 2);
}

struct StrOrderCase {
  const char* name;
  // Chooses TjzUCStrListItem, which compares its keys with a-z folded to upper case; KeyString()
  // still returns the key as it was given.
  bool upper_case;
  std::vector<std::string> inserted;
  std::vector<std::string> expected;  // the list's order; refused keys are missing
};

TEST(ListKeyTest, StringKeyOrders) {
  // Folding changes the order as well as equality. By bytes 'B' (0x42) comes before 'a' (0x61),
  // but folded 'a' counts as 'A' (0x41) and comes first. 0xE8 and 0xC8 differ by the same 0x20 as
  // a letter's two cases, yet remain two keys.
  const StrOrderCase cases[] = {
      {"common prefix: shorter first", false, {"abc", "ab", "a"}, {"a", "ab", "abc"}},
      {"byte order: upper case before lower", false, {"a", "B", "b", "A"}, {"A", "B", "a", "b"}},
      {"bytes above 127 after ASCII", false, {"\xC8", "z", "Z"}, {"Z", "z", "\xC8"}},
      {"folded: b and B are one key", true, {"b", "B"}, {"b"}},
      {"folded: a before B", true, {"B", "a", "C"}, {"a", "B", "C"}},
      {"folded: only a-z fold", true, {"\xE8", "\xC8", "["}, {"[", "\xC8", "\xE8"}},
      {"empty key first", false, {"x", ""}, {"", "x"}},
  };
  for (const StrOrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    TjzList list;
    for (const std::string& s : c.inserted) {
      TjzStrListItem* item = c.upper_case ? new TjzUCStrListItem(s) : new TjzStrListItem(s);
      // A refused item still belongs to the caller, so it would leak without this Free().
      if (!list.Insert(item)) item->Free();
    }
    EXPECT_EQ(StrKeys(list), c.expected);
    for (const std::string& s : c.expected) EXPECT_TRUE(list.Exists(Key(s).Raw())) << s;
  }
}

TEST(ListKeyTest, LongKeysAreCutTo255Characters) {
  TjzList list;
  const std::string long_key(300, 'k');
  // The cut happens in the item's key itself, so strings that differ only after their 255th
  // character give equal keys.
  auto* item = new TjzStrListItem(long_key);
  ASSERT_TRUE(list.Insert(item));
  EXPECT_EQ(item->KeyString(), std::string(255, 'k'));
  ShortString copy;
  item->GetKeyString(copy);
  EXPECT_EQ(copy.Length(), 255);
  EXPECT_TRUE(list.Exists(Key(long_key).Raw()));  // the searched key is cut the same way
}

TEST(ListKeyTest, SelfKeyedItemsAreFoundByTheirAddress) {
  TjzList list;
  auto* a = new TjzSelfListItem;
  auto* b = new TjzSelfListItem;
  list.Insert(a);
  list.Insert(b);
  // The item's address is its key, so the order of a and b depends on where they were allocated.
  // The test therefore looks up the index instead of expecting a fixed one.
  const std::intptr_t key = reinterpret_cast<std::intptr_t>(b);
  EXPECT_EQ(b->KeyValue(), key);
  EXPECT_EQ(list.Items(list.IndexOf(&key)), b);
}

// ---------------------------------------------------------------------------------------------
// Sorted and unsorted lists

TEST(SortedListTest, BisectionPlacesAndFindsEveryKey) {
  // A fixed seed repeats the same sequence on each run. Drawing 400 keys from 1001 possible values
  // makes repeats practically certain, so both the accepted and the refused branch are exercised.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> pick(-500, 500);
  TjzList list;
  // Serves as the model: it says whether a key is new, and its ascending order is the order
  // expected of the list.
  std::set<std::intptr_t> keys;
  for (int i = 0; i < 400; ++i) {
    const std::intptr_t key = pick(random);
    auto* item = new TjzIntListItem(key);
    const int at = list.InsertIndex(item);
    if (keys.insert(key).second) {
      ASSERT_GE(at, 0);
      // The index is checked at once because a later insertion of a smaller key would shift the
      // item.
      EXPECT_EQ(list.Items(at), item);
    } else {
      EXPECT_EQ(at, -1);  // refused: neither inserted nor freed, so ours to free
      item->Free();
    }
  }
  EXPECT_EQ(Keys(list), std::vector<std::intptr_t>(keys.begin(), keys.end()));
  // Runs one past both ends of the key range, so the bisection is also tried below the smallest
  // key and above the largest, besides the gaps between.
  for (std::intptr_t key = -501; key <= 501; ++key) {
    const int at = list.IndexOf(&key);
    if (keys.count(key) != 0) {
      ASSERT_GE(at, 0);
      EXPECT_EQ(KeyOf(list.Items(at)), key);
    } else {
      EXPECT_EQ(at, -1) << key;
    }
  }
}

TEST(SortedListTest, RefusedDuplicateIsNeitherInsertedNorFreed) {
  Census census;
  TjzList list;
  auto* first = new ProbeItem(census, 5);
  auto* second = new ProbeItem(census, 5);
  EXPECT_EQ(list.InsertIndex(first), 0);
  EXPECT_EQ(list.InsertIndex(second), -1);
  EXPECT_FALSE(list.Insert(second));
  EXPECT_EQ(list.Count(), 1);
  // The refusal leaves no holder record behind. Freeing the item below therefore has no list to
  // leave, and the first item with the same key stays in place.
  EXPECT_EQ(second->HolderCount(), 0);
  EXPECT_EQ(census.freed, 0);
  second->Free();
  EXPECT_EQ(list.Items(0), first);
}

TEST(UnsortedListTest, KeepsInsertionOrderAndFindsTheFirstOfEqualKeys) {
  TjzList list;
  list.SetSorted(false);
  auto* a = new TjzIntListItem(3);
  auto* b = new TjzIntListItem(1);
  auto* c = new TjzIntListItem(3);
  EXPECT_EQ(list.InsertIndex(a), 0);
  EXPECT_EQ(list.InsertIndex(b), 1);
  EXPECT_EQ(list.InsertIndex(c), 2);
  EXPECT_EQ(Keys(list), (std::vector<std::intptr_t>{3, 1, 3}));
  const std::intptr_t three = 3;
  // A search by key stops at the first match, index 0, while IndexOfItem compares identity and so
  // finds the second item with key 3 at index 2.
  EXPECT_EQ(list.IndexOf(&three), 0);
  EXPECT_EQ(list.IndexOfItem(c), 2);
}

TEST(ListTest, InsertOrFreeKeepsTheItemOrFreesIt) {
  Census census;
  TjzList list;
  EXPECT_TRUE(list.InsertOrFree(new ProbeItem(census, 1)));
  EXPECT_FALSE(list.InsertOrFree(new ProbeItem(census, 1)));  // an equal key: refused and freed
  EXPECT_EQ(census.freed, 1);
  EXPECT_FALSE(list.InsertOrFree(nullptr));

  // Key 1 is already in, so keys 2 to kGrowBy fill the first array exactly. The next insertion
  // then has to grow it.
  for (int key = 2; key <= TjzList::kGrowBy; ++key)
    ASSERT_TRUE(list.InsertOrFree(new ProbeItem(census, key)));
  ASSERT_EQ(list.Count(), list.Capacity());
  // Built before memory runs out, as its own allocation would otherwise be the one to fail.
  auto* last = new ProbeItem(census, 99);
  {
    // The array cannot grow: the insertion raises, and the item goes with it.
    PoolDrain drain;
    // The size is that of the pointer array after one growth step: 2 x 64 pointers, or 1024 bytes
    // where a pointer takes 8.
    drain.LeaveFree(2 * TjzList::kGrowBy * static_cast<int>(sizeof(void*)), 0);
    ScopedOsHook hook(&OsCalls::malloc, &NoHeapMemory);
    EXPECT_THROW(list.InsertOrFree(last), EOutOfMemory);
  }
  // One is the refused duplicate of key 1, the other the item whose insertion raised.
  EXPECT_EQ(census.freed, 2);
  EXPECT_EQ(census.alive.count(last), 0u);
  // The failed growth leaves the list as it was: still full, with its old items and without key
  // 99.
  EXPECT_EQ(list.Count(), TjzList::kGrowBy);
  const std::intptr_t key = 99;
  EXPECT_FALSE(list.Exists(&key));
}

TEST(ListTest, AnItemIsNeverHeldTwiceByOneList) {
  // Without holder records the item cannot tell that the list already has it, so the refusal must
  // work in both modes.
  for (bool track : {true, false}) {
    SCOPED_TRACE(track ? "tracking holders" : "not tracking holders");
    Census census;
    TjzList list;
    // An unsorted list accepts equal keys, so the second Insert below can only be refused because
    // it is the same item.
    list.SetSorted(false);
    auto* item = new ProbeItem(census, 1, track);
    EXPECT_TRUE(list.Insert(item));
    EXPECT_FALSE(list.Insert(item));
    EXPECT_EQ(list.Count(), 1);
    // With a second slot for the item, this would free it and leave the other slot pointing at
    // freed memory.
    list.DeleteAt(0);
    EXPECT_EQ(census.freed, 1);
    EXPECT_TRUE(list.IsEmpty());
  }
}

TEST(ListTest, SortingFlagNeverReorders) {
  TjzList list;
  EXPECT_TRUE(list.Sorted());
  list.SetSorted(false);
  EXPECT_FALSE(list.Sorted());
  list.Insert(new TjzIntListItem(2));
  list.Insert(new TjzIntListItem(1));
  list.SetSorted(true);  // not empty: stays unsorted
  EXPECT_FALSE(list.Sorted());
  EXPECT_EQ(Keys(list), (std::vector<std::intptr_t>{2, 1}));

  TjzList sorted;
  sorted.Insert(new TjzIntListItem(2));
  sorted.Insert(new TjzIntListItem(1));
  sorted.SetSorted(false);  // at once, order kept
  EXPECT_FALSE(sorted.Sorted());
  // Goes to the end although 0 is the smallest key: once the flag is off, the old order is kept
  // but no longer extended.
  sorted.Insert(new TjzIntListItem(0));
  EXPECT_EQ(Keys(sorted), (std::vector<std::intptr_t>{1, 2, 0}));
  sorted.Clear();
  sorted.SetSorted(true);  // empty: takes effect
  EXPECT_TRUE(sorted.Sorted());
}

TEST(ListTest, CapacityGrowsBy64AndSetCapacityIgnoresBadSizes) {
  TjzList list;
  EXPECT_EQ(list.Capacity(), 64);
  for (int i = 0; i < 64; ++i) list.Insert(new TjzIntListItem(i));
  EXPECT_EQ(list.Capacity(), 64);
  list.Insert(new TjzIntListItem(64));
  EXPECT_EQ(list.Capacity(), 128);
  // Grow() adds a step of 64 even though the array is not full: 128 becomes 192.
  list.Grow();
  EXPECT_EQ(list.Capacity(), 192);

  TjzList twenty;
  for (int i = 0; i < 20; ++i) twenty.Insert(new TjzIntListItem(i));
  // Fewer slots than the 20 items need, so the call changes nothing.
  twenty.SetCapacity(10);
  EXPECT_EQ(twenty.Capacity(), 64);
  twenty.SetCapacity(20);  // down to Count: allowed, the items stay
  EXPECT_EQ(twenty.Capacity(), 20);
  twenty.Insert(new TjzIntListItem(20));
  // Growth adds 64 to whatever the capacity is and does not round to a multiple of 64: 20 + 64 =
  // 84.
  EXPECT_EQ(twenty.Capacity(), 84);
  EXPECT_EQ(twenty.Count(), 21);
  for (std::intptr_t key = 0; key <= 20; ++key) EXPECT_TRUE(twenty.Exists(&key));
}

TEST(ListTest, BadIndexesGiveNilOrAreIgnored) {
  Census census;
  TjzList list;
  list.Insert(new ProbeItem(census, 1));
  // The list has one item, so 1 is the first index past the end.
  for (int index : {-1, 1, INT32_MAX, INT32_MIN}) {
    EXPECT_EQ(list.Items(index), nullptr);
    EXPECT_EQ(list.RemoveAt(index), nullptr);
    list.DeleteAt(index);
  }
  const std::intptr_t absent = 9;
  list.Delete(&absent);
  EXPECT_EQ(list.Remove(&absent), nullptr);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(census.freed, 0);
  EXPECT_FALSE(list.Insert(nullptr));
}

// ---------------------------------------------------------------------------------------------
// Ownership

TEST(ListOwnershipTest, ItemInTwoListsIsFreedByTheLastOne) {
  Census census;
  TjzList first;
  TjzList second;
  auto* item = new ProbeItem(census, 7);
  first.Insert(item);
  second.Insert(item);
  EXPECT_EQ(item->HolderCount(), 2);
  const std::intptr_t key = 7;
  // Delete takes the item out of this list and frees it only when no holder remains. Here the
  // holders drop from two to one and the item lives; the same call on the second list drops them
  // to none and frees it.
  first.Delete(&key);
  EXPECT_EQ(census.freed, 0);
  EXPECT_TRUE(first.IsEmpty());
  EXPECT_EQ(item->HolderCount(), 1);
  EXPECT_EQ(second.Items(0), item);
  second.Delete(&key);
  EXPECT_EQ(census.freed, 1);
  EXPECT_TRUE(second.IsEmpty());
}

TEST(ListOwnershipTest, FreeingAnItemDirectlyEmptiesEveryHolder) {
  // Free() leaves the lists while the item is whole; a plain delete still leaves them.
  for (bool plain_delete : {false, true}) {
    SCOPED_TRACE(plain_delete ? "delete" : "Free");
    Census census;
    TjzList sorted;
    TjzList unsorted;
    unsorted.SetSorted(false);
    TjzThreadList guarded;
    auto* item = new ProbeItem(census, 3);
    // A bystander that must survive. It is inserted second in one list and first in the other, so
    // the freed item sits at index 0 in one and at index 1 in the other.
    auto* other = new ProbeItem(census, 4);
    sorted.Insert(item);
    sorted.Insert(other);
    unsorted.Insert(other);
    unsorted.Insert(item);
    guarded.Insert(item);
    if (plain_delete) {
      delete item;
    } else {
      item->Free();
    }
    EXPECT_EQ(census.freed, 1);
    EXPECT_EQ(Keys(sorted), std::vector<std::intptr_t>{4});
    EXPECT_EQ(Keys(unsorted), std::vector<std::intptr_t>{4});
    EXPECT_TRUE(guarded.IsEmpty());
  }
}

TEST(ListOwnershipTest, ItemLeavesByIdentityNotByKey) {
  Census census;
  TjzList list;
  list.SetSorted(false);
  auto* first = new ProbeItem(census, 5);
  auto* second = new ProbeItem(census, 5);
  list.Insert(first);
  list.Insert(second);
  // A search for key 5 would find the first item, so the list has to drop this one by its address.
  second->Free();
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Items(0), first);
  EXPECT_EQ(census.alive.count(first), 1u);
}

TEST(ListOwnershipTest, RemoveNeverFrees) {
  Census census;
  TjzList only;
  TjzList both_a;
  TjzList both_b;
  auto* alone = new ProbeItem(census, 1);
  auto* shared = new ProbeItem(census, 2);
  only.Insert(alone);
  both_a.Insert(shared);
  both_b.Insert(shared);
  const std::intptr_t one = 1;
  // Remove hands the item over even when this was its last holder. From here the caller owns it,
  // hence the Free() further down.
  EXPECT_EQ(only.Remove(&one), alone);
  EXPECT_EQ(both_a.RemoveAt(0), shared);
  EXPECT_EQ(census.freed, 0);
  EXPECT_EQ(alone->HolderCount(), 0);
  EXPECT_EQ(shared->HolderCount(), 1);
  EXPECT_FALSE(shared->HeldBy(&both_a));
  alone->Free();
  both_b.Clear();
  EXPECT_EQ(census.freed, 2);
}

TEST(ListOwnershipTest, ClearAndDestructionFreeOnlyWhatNoOtherListHolds) {
  Census census;
  TjzList keeper;
  {
    TjzList list;
    for (int i = 0; i < 6; ++i) {
      auto* item = new ProbeItem(census, i);
      list.Insert(item);
      // Keys 0, 2 and 4 get a second holder, so Clear frees only 1, 3 and 5.
      if (i % 2 == 0) keeper.Insert(item);
    }
    list.Clear();
    EXPECT_EQ(census.freed, 3);
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.Capacity(), 64);
    list.Insert(new ProbeItem(census, 10));
    list.Insert(keeper.Items(0));
  }
  EXPECT_EQ(census.freed, 4);  // the list's destruction freed its own item only
  EXPECT_EQ(Keys(keeper), (std::vector<std::intptr_t>{0, 2, 4}));
  EXPECT_EQ(keeper.Items(0)->HolderCount(), 1);
}

TEST(ListOwnershipTest, ItemsWithoutHolderTrackingAreAlwaysFreedByTheirList) {
  Census census;
  TjzList a;
  TjzList b;
  auto* item = new ProbeItem(census, 1, false);
  a.Insert(item);
  b.Insert(item);
  EXPECT_EQ(item->HolderCount(), 0);
  // Taken out of b first and without freeing. The item has no holder records, so deleting it
  // through a would free it at once and leave b with a dangling pointer.
  b.RemoveAt(0);
  a.DeleteAt(0);
  EXPECT_EQ(census.freed, 1);

  auto* switched = new ProbeItem(census, 2);
  a.Insert(switched);
  switched->SetTrackHolders(false);  // forgets its holders
  EXPECT_EQ(switched->HolderCount(), 0);
  // Tracking starts empty again: the list that already holds the item is not recorded, so the
  // count stays 0, yet Clear still frees it.
  switched->SetTrackHolders(true);
  EXPECT_EQ(switched->HolderCount(), 0);
  a.Clear();
  EXPECT_EQ(census.freed, 2);
}

TEST(ListOwnershipTest, ClearSurvivesItemsThatFreeOtherItemsOfTheSameList) {
  // Clear walks from the last item to the first: the owner is visited before (or after) the item
  // it frees. Either way nothing freed is touched again (AddressSanitizer watches the pools).
  for (bool owner_last : {true, false}) {
    SCOPED_TRACE(owner_last ? "owner visited first" : "owned item visited first");
    Census census;
    TjzList elsewhere;
    TjzList list;
    list.SetSorted(false);
    auto* owner = new ProbeItem(census, 1);
    auto* owned = new ProbeItem(census, 2);
    auto* shared_owned = new ProbeItem(census, 3);
    owner->Own(owned);
    if (owner_last) {
      list.Insert(owned);
      list.Insert(shared_owned);
      list.Insert(owner);
    } else {
      list.Insert(owner);
      list.Insert(shared_owned);
      list.Insert(owned);
    }
    // This second holder is needed when the owned item is visited first: Clear then only takes it
    // out, and its owner frees it later. Were list its sole holder, Clear would free it and the
    // owner would free it a second time.
    elsewhere.Insert(owned);
    elsewhere.Insert(shared_owned);
    list.Clear();
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(census.alive.count(owner), 0u);
    EXPECT_EQ(census.alive.count(owned), 0u);
    EXPECT_EQ(Keys(elsewhere), std::vector<std::intptr_t>{3});
    // The owner and the item it owns. The third item only leaves the cleared list, as the other
    // one still holds it.
    EXPECT_EQ(census.freed, 2);
  }
}

TEST(ListOwnershipTest, DropFromAllListsTakesTheItemOutOfEveryHolder) {
  Census census;
  TjzList a;
  TjzList b;
  TjzList c;
  auto* item = new ProbeItem(census, 1);
  // Without this flag the deletion from a would leave the item alive with two holders. With it,
  // one deletion empties all three lists and frees the item.
  item->SetDropFromAllLists(true);
  a.Insert(item);
  b.Insert(item);
  c.Insert(item);
  a.DeleteAt(0);
  EXPECT_EQ(census.freed, 1);
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_TRUE(c.IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Thread lists and queues

TEST(ThreadListTest, WriterMayFreeItsItemsAndOthersWaitForIt) {
  // The multi-thread flag outlasts the test, so it is switched off at the end only if it was off
  // before.
  const bool was = IsMultiThread();
  SetMultiThread();
  Census census;
  TjzThreadList list;
  list.BeginWrite();
  auto* item = new ProbeItem(census, 1);
  list.Insert(item);
  item->Free();  // re-enters the write side the thread holds
  EXPECT_TRUE(list.IsEmpty());
  list.Insert(new ProbeItem(census, 2));
  list.EndWrite();

  // A reader inside: another thread freeing an item directly waits until the read ends.
  list.BeginRead();
  std::atomic<bool> freed{false};
  std::thread freer([&] {
    list.Items(0)->Free();
    freed = true;
  });
  while (list.Portal()->WaitingWriters() == 0) std::this_thread::yield();
  // Checked only once a writer is seen waiting: before that, the flag could be false merely
  // because the thread had not yet reached the lock.
  EXPECT_FALSE(freed);
  EXPECT_EQ(list.Count(), 1);
  // Must come before the join: the other thread waits for this read to end, and joining first
  // would block both for ever.
  list.EndRead();
  freer.join();
  EXPECT_TRUE(freed);
  EXPECT_TRUE(list.IsEmpty());
  if (!was) ResetMultiThread();
}

TEST(ThreadListTest, ManyThreadsShareOneListAndItsItems) {
  const bool was = IsMultiThread();
  SetMultiThread();
  TjzThreadList shared;
  TjzThreadList second;
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads already run.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Each thread has its own range of keys, for example 600 to 899 for t = 2, so no insertion
        // is refused as a duplicate and no thread touches another's item.
        const std::intptr_t key = t * kRounds + r;
        auto* item = new TjzIntListItem(key);
        shared.BeginWrite()->Insert(item);
        shared.EndWrite();
        second.BeginWrite()->Insert(item);
        second.EndWrite();
        shared.BeginRead();
        EXPECT_TRUE(shared.Exists(&key));
        shared.EndRead();
        if (r % 3 == 0) {
          item->Free();  // directly: leaves both lists under their write sides
        } else {
          shared.BeginWrite()->Delete(&key);  // still held by the second list
          shared.EndWrite();
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_TRUE(shared.IsEmpty());
  // Of 300 rounds, 100 free the item directly and 200 delete it only from the shared list, so 4 x
  // 200 = 800 items stay here.
  EXPECT_EQ(second.Count(), kThreads * (kRounds - kRounds / 3));
  if (!was) ResetMultiThread();
}

TEST(QueueTest, FirstInFirstOutWithoutFreeing) {
  Census census;
  {
    TjzQueue queue;
    EXPECT_EQ(queue.Dequeue(), nullptr);
    std::vector<ProbeItem*> items;
    // The key 5 occurs twice: a queue accepts equal keys and keeps the order of arrival. The
    // refusal below concerns the same item, not the same key.
    for (int key : {5, 1, 5, 3}) {
      items.push_back(new ProbeItem(census, key));
      EXPECT_TRUE(queue.Enqueue(items.back()));
    }
    EXPECT_FALSE(queue.Enqueue(items[0]));  // already queued
    EXPECT_EQ(queue.Count(), 4);
    EXPECT_EQ(queue.Items(1), items[1]);
    // Dequeue passes the item to the caller without freeing it, so the two taken out here are
    // freed by hand below.
    EXPECT_EQ(queue.Dequeue(), items[0]);
    EXPECT_EQ(queue.Dequeue(), items[1]);
    EXPECT_EQ(census.freed, 0);
    items[0]->Free();
    items[1]->Free();
    items[3]->Free();  // freed while queued: leaves the queue
    EXPECT_EQ(queue.Count(), 1);
    EXPECT_EQ(queue.Items(0), items[2]);
  }
  EXPECT_EQ(census.freed, 4);  // the queue's destruction freed what was left
}

TEST(QueueTest, ThreadQueueHandsItemsAcrossThreads) {
  const bool was = IsMultiThread();
  SetMultiThread();
  TjzThreadQueue queue;
  constexpr int kItems = 500;
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      queue.BeginWrite()->Enqueue(new TjzIntListItem(i));
      queue.EndWrite();
    }
  });
  std::vector<std::intptr_t> seen;
  while (static_cast<int>(seen.size()) < kItems) {
    // Taking an item changes the queue, so it needs the write side. Afterwards the item belongs to
    // this thread alone and can be read and freed outside the lock.
    TjzListItem* item = queue.BeginWrite()->Dequeue();
    queue.EndWrite();
    // An empty queue only means that the producer is behind; the loop ends by the number of items
    // received.
    if (item == nullptr) {
      std::this_thread::yield();
      continue;
    }
    seen.push_back(KeyOf(item));
    item->Free();
  }
  producer.join();
  // With one producer and first-in-first-out order, the item received at position i must have key
  // i.
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);
  if (!was) ResetMultiThread();
}

// ---------------------------------------------------------------------------------------------
// Pointer lists

TEST(PointerListTest, AppendCountAndItems) {
  TjzPointerList list;
  // 70 entries pass the first 64 slots, so the list grows once, to 128. It stores the addresses,
  // not the values.
  int values[70] = {};
  for (int& v : values) EXPECT_TRUE(list.Append(&v));
  EXPECT_EQ(list.Count(), 70);
  EXPECT_EQ(list.Capacity(), 128);
  EXPECT_EQ(list.Items(69), &values[69]);
  EXPECT_EQ(list.Items(70), nullptr);
  EXPECT_EQ(list.Items(-1), nullptr);
  list.SetItem(70, &values[0]);  // ignored
  // Nil is an ordinary entry: it replaces the pointer but does not shorten the list.
  list.SetItem(1, nullptr);
  EXPECT_EQ(list.Items(1), nullptr);
  EXPECT_EQ(list.Count(), 70);
}

TEST(PointerListTest, ShrunkAndGrownAgainReadsNil) {
  TjzPointerList list;
  int a = 0;
  int b = 0;
  list.Append(&a);
  list.Append(&b);
  list.SetCount(1);
  EXPECT_EQ(list.Items(1), nullptr);
  // Index 1 is in use again and must read nil, not the address of b that was there before the list
  // shrank.
  list.SetCount(3);
  EXPECT_EQ(list.Items(0), &a);
  EXPECT_EQ(list.Items(1), nullptr);
  EXPECT_EQ(list.Items(2), nullptr);
  list.SetCount(200);  // beyond the capacity
  // SetCount raises the capacity to exactly the count asked for, not by a step of 64 as Append
  // does.
  EXPECT_EQ(list.Capacity(), 200);
  EXPECT_EQ(list.Items(199), nullptr);
  list.SetCount(-1);
  EXPECT_EQ(list.Count(), 200);
  list.SetCapacity(100);  // below Count: nothing
  EXPECT_EQ(list.Capacity(), 200);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  list.SetCount(1);
  EXPECT_EQ(list.Items(0), nullptr);
}

TEST(PointerListTest, AssignCopiesFromPointerListsOnly) {
  int a = 0;
  int b = 0;
  TjzPointerList source;
  source.Append(&a);
  source.Append(&b);
  TjzPointerList dest;
  // An entry that must vanish: Assign replaces the contents and does not append to them.
  dest.Append(&b);
  dest.Assign(&source);
  ASSERT_EQ(dest.Count(), 2);
  EXPECT_EQ(dest.Items(0), &a);
  EXPECT_EQ(dest.Items(1), &b);
  TjzStringList strings;
  EXPECT_THROW(dest.Assign(&strings), EConvertError);
  EXPECT_THROW(dest.Assign(nullptr), EConvertError);
  // The refused sources raise before anything is changed, so the two copied entries remain.
  EXPECT_EQ(dest.Count(), 2);
}

// ---------------------------------------------------------------------------------------------
// String lists

std::vector<std::string> Lines(const TjzStringList& list) {
  std::vector<std::string> lines;
  for (int i = 0; i < list.Count(); ++i) lines.push_back(list.Strings(i).Str());
  return lines;
}

TEST(StringListTest, CaseSensitivityDecidesDuplicates) {
  TjzStringList exact;
  EXPECT_TRUE(exact.CaseSensitive());
  EXPECT_TRUE(exact.Insert("Name"));
  EXPECT_TRUE(exact.Insert("NAME"));
  EXPECT_EQ(exact.InsertItem("Name"), -1);
  // Compared by bytes, 'A' (0x41) precedes 'a' (0x61), so "NAME" comes first.
  EXPECT_EQ(Lines(exact), (std::vector<std::string>{"NAME", "Name"}));

  TjzStringList folded;
  folded.SetCaseSensitive(false);
  EXPECT_TRUE(folded.Insert("Name"));
  EXPECT_FALSE(folded.Insert("NAME"));
  EXPECT_EQ(folded.IndexOf("nAmE"), 0);
  folded.SetCaseSensitive(true);  // not empty: no effect
  EXPECT_FALSE(folded.CaseSensitive());
  EXPECT_EQ(folded.Count(), 1);
}

TEST(StringListTest, ObjectsTravelWithTheirStrings) {
  // Locals on the stack, so the list may only refer to them and must not free them.
  TObject first;
  TObject second;
  TjzStringList list;
  list.SetObject(list.InsertItem("b"), &second);
  // "a" takes index 0 and pushes "b" to 1, and the object of "b" has to move with it. The index
  // from InsertItem is used at once because the next insertion may shift it.
  list.SetObject(list.InsertItem("a"), &first);
  EXPECT_EQ(list.Objects(0), &first);
  EXPECT_EQ(list.Objects(1), &second);
  ShortString s;
  list.GetString(1, s);
  EXPECT_EQ(s.Str(), "b");
  list.SetSorted(false);
  EXPECT_EQ(list.InsertItem("a"), 2);  // unsorted: duplicates go to the end
}

TEST(StringListDeathTest, BadIndexIsAssertedAsOurOwnBug) {
  // This style runs the death test in a freshly started copy of the test program instead of a bare
  // fork, which suits a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TjzStringList list;
  list.Insert("x");
  // The call must die with this text only in a debug build; with NDEBUG defined, the macro merely
  // runs the statement.
  EXPECT_DEBUG_DEATH(list.Strings(1), "index out of range");
  EXPECT_DEBUG_DEATH(list.Objects(-1), "index out of range");
}

TEST(StringListTest, AssignFromAndToStringLists) {
  TObject object;
  TjzStringList source;
  // Set before the first string goes in, as the flag takes effect only on an empty list.
  source.SetCaseSensitive(false);
  source.Insert("beta");
  source.SetObject(source.InsertItem("Alpha"), &object);

  TjzStringList copy;
  copy.Insert("old");
  copy.Assign(&source);
  EXPECT_FALSE(copy.CaseSensitive());
  EXPECT_TRUE(copy.Sorted());
  EXPECT_EQ(Lines(copy), (std::vector<std::string>{"Alpha", "beta"}));
  EXPECT_EQ(copy.Objects(0), &object);
  // Shows that the copied flag really governs comparison: folded, this equals "Alpha" and is
  // refused.
  EXPECT_FALSE(copy.Insert("ALPHA"));

  TStringList lines;
  lines.Add("stale");
  lines.Assign(&source);  // through source's AssignTo
  ASSERT_EQ(lines.Count(), 2);
  EXPECT_EQ(lines.Strings(0), "Alpha");
  EXPECT_EQ(lines.Objects(0), &object);
  EXPECT_EQ(lines.Objects(1), nullptr);
}

TEST(StringListTest, AssignFromClassLibraryListIsUnsortedAndCut) {
  TObject object;
  TStringList lines;
  lines.Add("zeta");
  lines.AddObject(std::string(300, 'x'), &object);
  lines.Add("alpha");
  // The repeated string and the order could not survive in a sorted list, which refuses
  // duplicates, so the result is unsorted.
  lines.Add("zeta");
  TjzStringList list;
  list.Assign(&lines);
  EXPECT_FALSE(list.Sorted());
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"zeta", std::string(255, 'x'), "alpha", "zeta"}));
  // The object stays with its string although the string was cut from 300 to 255 characters.
  EXPECT_EQ(list.Objects(1), &object);
  TjzPointerList pointers;
  EXPECT_THROW(list.Assign(&pointers), EConvertError);
  EXPECT_THROW(pointers.Assign(&list), EConvertError);
}

}  // namespace
