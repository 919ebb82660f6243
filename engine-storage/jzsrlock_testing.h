#pragma once
// A lock container's two queues, for tests of how containers are made: only tests include this
// header.

#include "engine-storage/jzsrlock.h"

struct TjzLockContainerTesting {
  static TjzLockQueue* FirstQueue(const TjzLockContainer& container) { return container.first_; }
  static TjzLockQueue* SecondQueue(const TjzLockContainer& container) { return container.second_; }
};
