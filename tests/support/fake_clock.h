#pragma once
// A clock the test moves by hand: the OS seam's monotonic clock, which timers, sends and waits
// measure their time-outs by, stands still for the scope but for Advance.
//
// REQUIRES: installed and removed while no other thread runs platform code. A wait with a time
// limit ends only once the clock is advanced past it.

#include <cstdint>

#include "platform/oscalls.h"
#include "platform/oscalls_testing.h"

namespace jztest {

class FakeClock {
 public:
  FakeClock();
  void Advance(std::uint64_t ms);

 private:
  ScopedOsHook<std::uint64_t (*)()> hook_;
};

}  // namespace jztest
