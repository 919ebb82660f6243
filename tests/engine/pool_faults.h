#pragma once
// Out-of-memory faults of the pooled allocator: a pool left with a chosen number of free items,
// and a heap without memory, so that a chosen pooled allocation fails.

#include <cstddef>
#include <utility>
#include <vector>

#include "engine/jzllbase.h"
#include "engine/jzllbase_testing.h"
#include "platform/oscalls_testing.h"

// Takes items from the pools and gives them back at its end.
class PoolDrain {
 public:
  PoolDrain() = default;
  ~PoolDrain() {
    for (const auto& [block, size] : held_) PoolFreeMem(block, size);
  }
  PoolDrain(const PoolDrain&) = delete;
  PoolDrain& operator=(const PoolDrain&) = delete;

  // Leaves exactly `left` free items in the pool that serves size, so that the (left + 1)th item
  // taken from it from now on needs a block from the heap. The free list has run out when the
  // pool adds a block; the other items of that block are taken too, then `left` of them go back.
  void LeaveFree(int size, int left) {
    TjzMemoryPool& pool = *PoolOfIndex(PoolSizeClass(size));
    const int blocks = TjzMemoryPoolTesting::BlockCount(pool);
    while (TjzMemoryPoolTesting::BlockCount(pool) == blocks) Take(size);
    for (int i = 1; i < pool.ItemsPerBlock(); ++i) Take(size);
    for (int i = 0; i < left; ++i) {
      PoolFreeMem(held_.back().first, size);
      held_.pop_back();
    }
  }

 private:
  void Take(int size) {
    void* block = nullptr;
    PoolGetMem(block, size);
    held_.emplace_back(block, size);
  }

  std::vector<std::pair<void*, int>> held_;
};

// For ScopedOsHook(&OsCalls::malloc, ...): a heap that has no memory.
inline void* NoHeapMemory(std::size_t) {
  return nullptr;
}
