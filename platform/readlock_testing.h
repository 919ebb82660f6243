#pragma once
// Which slot of a read-mostly lock a thread counts itself in, for tests of threads that share a
// slot: only tests include this header (and the lock, which defines it).

#include <cstddef>

// The slot (below ReadMostlyLock::kSlots) the calling thread counts itself in, in every lock.
std::size_t ReadMostlyLockSlotOfThisThread();
