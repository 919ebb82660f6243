#pragma once
// Reaches the pooled allocator's pools, for tests of what a block's pool holds and of faults of a
// pool's growth: only tests include this header.

#include "engine/jzllbase.h"

// The pool of an index, nullptr for an index out of range and before start-up or after exit.
TjzMemoryPool* PoolOfIndex(int pool_index);

struct TjzMemoryPoolTesting {
  // The heap blocks the pool has taken.
  static int BlockCount(const TjzMemoryPool& pool);
};
