#pragma once
// What the files of the engine's base unit share among themselves (jzllbase.cpp,
// jzllbase_lists.cpp, jzllbase_sync.cpp); nothing outside the unit includes this.

#include <cstddef>

namespace jzllbase_internal {

// A block of the pools for an object of the given size; raises EOutOfMemory past INT_MAX.
void* PooledNew(std::size_t size);

inline constexpr int kPointerBytes = static_cast<int>(sizeof(void*));

}  // namespace jzllbase_internal
