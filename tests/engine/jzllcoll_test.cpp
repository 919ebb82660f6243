/*
 * Checks how items join and leave a collection, how the collection frees them, and what it does
 * when asked for a bad index or given an item it refuses. An item joins through its own
 * constructor, so the tests build items with the collection as argument and never call Add
 * themselves. Each destructor run appends the item's tag to a vector owned by the fixture, and the
 * expected order of freeing is read from there.
 */
#include "engine/jzllcoll.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Points at the running fixture's freed_ between SetUp and TearDown and is null otherwise, which
// is why the Item destructor tests it first.
std::vector<int>* freed = nullptr;

class Item : public TjzCollectionItem {
 public:
  Item(std::int32_t tag, TjzCollection* collection) : TjzCollectionItem(tag, collection) {}
  ~Item() override {
    if (freed != nullptr) freed->push_back(Tag());
  }
};

// Refuses a second item with a tag it holds already.
class UniqueTags : public TjzCollection {
 public:
  bool Add(TjzCollectionItem* item) override {
    // The scan has to come before the base Add, or the new item could meet its own tag in the
    // list.
    for (int i = 0; i < Count(); ++i)
      if (Items(i)->Tag() == item->Tag()) return false;
    return TjzCollection::Add(item);
  }
};

class CollectionTest : public testing::Test {
 protected:
  void SetUp() override { freed = &freed_; }
  void TearDown() override { freed = nullptr; }
  std::vector<int> freed_;
};

TEST_F(CollectionTest, ItemsRegisterThemselvesInOrder) {
  auto* c = new TjzCollection;
  auto* a = new Item(1, c);
  auto* b = new Item(2, c);
  auto* d = new Item(3, c);
  EXPECT_EQ(c->Count(), 3);
  EXPECT_EQ(c->Items(0), a);
  EXPECT_EQ(b->Index(), 1);
  EXPECT_EQ(d->Index(), 2);
  EXPECT_EQ(c->IndexOf(nullptr), -1);
  c->Free();
}

TEST_F(CollectionTest, FreeingAnItemTakesItOutAndKeepsTheOrderOfTheOthers) {
  auto* c = new TjzCollection;
  auto* a = new Item(1, c);
  auto* b = new Item(2, c);
  auto* d = new Item(3, c);
  b->Free();
  EXPECT_EQ(c->Count(), 2);
  EXPECT_EQ(c->Items(0), a);
  EXPECT_EQ(c->Items(1), d);
  EXPECT_EQ(d->Index(), 1);
  c->Free();
  // Tag 2 went first through b->Free(); the collection then freed its remaining items from the
  // end, 3 before 1.
  EXPECT_EQ(freed_, (std::vector<int>{2, 3, 1}));
}

TEST_F(CollectionTest, FreeAllFreesTheLastFirstAndLeavesItEmpty) {
  auto* c = new TjzCollection;
  new Item(1, c);
  new Item(2, c);
  new Item(3, c);
  c->FreeAll();
  EXPECT_EQ(c->Count(), 0);
  EXPECT_EQ(freed_, (std::vector<int>{3, 2, 1}));
  c->Free();
  EXPECT_EQ(freed_.size(), 3u);
}

TEST_F(CollectionTest, AnItemWithoutACollectionHasIndexZero) {
  auto* lone = new Item(7, nullptr);
  EXPECT_EQ(lone->Index(), 0);
  EXPECT_EQ(lone->Collection(), nullptr);
  lone->Free();
}

TEST_F(CollectionTest, RemoveItemDoesNotFreeIt) {
  auto* c = new TjzCollection;
  auto* a = new Item(1, c);
  c->RemoveItem(a);
  // Removing an item that has already left changes nothing and raises nothing.
  c->RemoveItem(a);
  EXPECT_EQ(c->Count(), 0);
  EXPECT_EQ(a->Collection(), nullptr);
  EXPECT_EQ(a->Index(), 0);
  EXPECT_TRUE(freed_.empty());
  c->Free();
  EXPECT_TRUE(freed_.empty());
  delete a;  // its collection is gone; it must not be touched again
}

TEST_F(CollectionTest, ItemsOutOfRangeRaiseTheListError) {
  auto* c = new TjzCollection;
  new Item(1, c);
  EXPECT_THROW(c->Items(1), EListError);
  EXPECT_THROW(c->Items(-1), EListError);
  c->Free();
}

TEST_F(CollectionTest, ARefusedItemRaisesAndLeavesTheCollectionAsItWas) {
  auto* c = new UniqueTags;
  auto* a = new Item(1, c);
  try {
    new Item(1, c);
    FAIL() << "nothing raised";
  } catch (const EListError&) {
    FAIL() << "the wrong kind";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Duplicate item in collection");
    EXPECT_EQ(e.ClassName(), "Exception");
  }
  EXPECT_EQ(c->Count(), 1);
  EXPECT_EQ(c->Items(0), a);
  // The refused item's own destructor never ran, so it did not leave the collection again.
  EXPECT_TRUE(freed_.empty());
  c->Free();
  EXPECT_EQ(freed_, (std::vector<int>{1}));
}

}  // namespace
