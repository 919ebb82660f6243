#pragma once
// Owned collections of items that register themselves when they are made: the dataset layer's
// field descriptors and local filters live in them.

#include <cstdint>
#include <vector>

#include "engine/jzllbase.h"

class TjzCollection;

// An item of at most one collection, from its construction to its destruction.
// Only descendants are made. Ownership: the collection frees its items; freeing an item takes
// it out of its collection.
class TjzCollectionItem : public TjzObject {
 public:
  // Adds the item to the collection when one is given. When the collection's Add refuses it,
  // raises Exception "Duplicate item in collection" (client table 1010); the item is then
  // freed by the failed construction and the collection is left as it was.
  TjzCollectionItem(std::int32_t tag, TjzCollection* collection);
  ~TjzCollectionItem() override;

  TjzCollection* Collection() const { return collection_; }
  std::int32_t Tag() const { return tag_; }
  // The item's position in its collection; 0, like the first position, without a collection.
  int Index() const;

 private:
  friend class TjzCollection;
  TjzCollection* collection_;  // not owned; null when the item belongs to none
  std::int32_t tag_;
};

// A list of items that owns them. Thread: one thread at a time.
class TjzCollection : public TjzObject {
 public:
  TjzCollection() = default;
  ~TjzCollection() override;

  // The item's position, or -1.
  virtual int IndexOf(const TjzCollectionItem* item) const;
  // Appends the item; a descendant may refuse one by returning false. This class never does.
  virtual bool Add(TjzCollectionItem* item);

  // Takes the item's entry out of the list when it is there; the item is not freed, and it no
  // longer refers to this collection (so that freeing it after the collection is safe).
  void RemoveItem(TjzCollectionItem* item);
  // Frees every item, the last first, and leaves the collection empty.
  void FreeAll();

  int Count() const { return static_cast<int>(items_.size()); }
  // Raises EListError for an index out of range.
  TjzCollectionItem* Items(int index) const;

 protected:
  void BeforeDestruction() override;

 private:
  std::vector<TjzCollectionItem*> items_;  // owned
};
