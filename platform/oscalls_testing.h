#pragma once
// The test side of the OS seam: an entry of the table swapped for a scope, and the driven clock.
// Only tests include this header.

#include <cstdint>

#include "platform/oscalls.h"

// While driven, the real monotonic_ms answers the driven value, and GetTickCount follows. Safe
// while other threads read the clock; advancing an undriven clock drives it on from the system's
// value.
void DriveClock(std::uint64_t now_ms);
void AdvanceClock(std::uint64_t ms);
void ReleaseClock();

// Replaces one entry of the table for the lifetime of the object.
// REQUIRES: hooks are installed and removed in LIFO order on one thread.
template <typename F>
class ScopedOsHook {
 public:
  ScopedOsHook(F OsCalls::*entry, F replacement) : entry_(entry), saved_(Os().*entry) {
    Os().*entry_ = replacement;
  }
  ~ScopedOsHook() { Os().*entry_ = saved_; }
  ScopedOsHook(const ScopedOsHook&) = delete;
  ScopedOsHook& operator=(const ScopedOsHook&) = delete;

 private:
  F OsCalls::*entry_;
  F saved_;
};
