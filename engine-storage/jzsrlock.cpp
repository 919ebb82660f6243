/*
 * Builds and tears down the start-up pool of lock containers. Initialize makes the pool with all
 * its containers at once, and Finalize frees it; a flag ties the two together, so repeated calls
 * do nothing.
 */
#include "engine-storage/jzsrlock.h"

TjzLockContainerPool* LockContainerPool = nullptr;

TjzLockContainer::TjzLockContainer() {
  SetSorted(true);
  first_ = new TjzLockQueue;
  second_ = new TjzLockQueue;
}

TjzLockContainer::~TjzLockContainer() {
  FreeAndNil(first_);
  FreeAndNil(second_);
}

TjzLockContainerPool::TjzLockContainerPool(int count, int number) : number_(number) {
  containers_ = new TjzPointerList;
  padlock_ = new TjzPadlock;
  try {
    for (int i = 0; i < count; ++i) {
      auto* container = new TjzLockContainer;
      containers_->Append(container);
    }
  } catch (...) {
    // No destructor runs for an object whose constructor raises, so what was made so far is freed
    // here before the error passes on.
    for (int i = containers_->Count() - 1; i >= 0; --i)
      ::Free(static_cast<TjzLockContainer*>(containers_->Items(i)));
    FreeAndNil(containers_);
    delete padlock_;
    throw;
  }
}

TjzLockContainerPool::~TjzLockContainerPool() {
  for (int i = containers_->Count() - 1; i >= 0; --i) {
    ::Free(static_cast<TjzLockContainer*>(containers_->Items(i)));
    containers_->SetItem(i, nullptr);
  }
  FreeAndNil(containers_);
  delete padlock_;
}

namespace unit_jzsrlock {

namespace {
bool g_started = false;
}

void Initialize() {
  if (g_started) return;
  LockContainerPool = new TjzLockContainerPool(kLockContainerPoolCount, kLockContainerPoolNumber);
  // Set only after the pool exists: if its constructor raises, a later Initialize tries again.
  g_started = true;
}

void Finalize() {
  if (!g_started) return;
  g_started = false;
  FreeAndNil(LockContainerPool);
}

}  // namespace unit_jzsrlock
