#pragma once
// Lock containers: the holders of the locks on one resource, in a keyed list with two queues of
// waiting lock requests, made in advance and kept in a pool.

#include "engine/jzllbase.h"

// A first-in-first-out queue of lock requests.
class TjzLockQueue : public TjzQueue {};

// The current holders of a resource's locks, sorted by key, guarded by the list's portal, with a
// first and a second queue of waiting requests.
// Thread: callers bracket their use with the list's portal (BeginRead/BeginWrite).
class TjzLockContainer : public TjzThreadList {
 public:
  // The list part with its portal, sorted, then the two queues.
  TjzLockContainer();
  // The first queue, then the second, then the list part.
  ~TjzLockContainer() override;

 private:
  friend struct TjzLockContainerTesting;  // engine-storage/jzsrlock_testing.h
  TjzLockQueue* first_ = nullptr;
  TjzLockQueue* second_ = nullptr;
};

// Lock containers made in advance, in creation order, and a number given at construction.
// Thread: the pool's padlock guards taking and giving back containers (the lock manager's).
class TjzLockContainerPool : public TObject {
 public:
  // Containers, the number, the padlock, then count containers appended in order.
  TjzLockContainerPool(int count, int number);
  // The containers from the last to the first, then the list, then the padlock.
  ~TjzLockContainerPool() override;

  int Count() const { return containers_->Count(); }
  // nullptr outside 0 ... Count() - 1.
  TjzLockContainer* Items(int index) const {
    return static_cast<TjzLockContainer*>(containers_->Items(index));
  }
  int Number() const { return number_; }
  TjzPadlock& Padlock() { return *padlock_; }

 private:
  TjzPointerList* containers_ = nullptr;
  int number_ = 0;
  TjzPadlock* padlock_ = nullptr;
};

// The start-up pool: 250 containers and the number 1000; nullptr outside this unit's life.
extern TjzLockContainerPool* LockContainerPool;
constexpr int kLockContainerPoolCount = 250;
constexpr int kLockContainerPoolNumber = 1000;

// Unit start-up and exit, called from the storage side's start-up and exit only.
namespace unit_jzsrlock {
void Initialize();
void Finalize();
}  // namespace unit_jzsrlock
