#pragma once
// Probes of the wait kernel's state, for tests that make an interleaving certain: only tests
// include this header.

#include <cstddef>
#include <cstdint>

#include "platform/kernel.h"

namespace jzkernel {

// How the thread sleeps now. A test that signals only once its waiters sleep runs the wake-up
// path every time. Takes the lock.
ThreadSleep SleepOfThread(DWORD thread_id);
inline bool SleepsInWait(DWORD thread_id) {
  return SleepOfThread(thread_id) != ThreadSleep::Awake;
}
// How many waits the thread has begun. With SleepsInWait, a test tells that the thread sleeps in a
// wait begun after something it did (a move of the driven clock that no wait before saw). Takes
// the lock.
std::uint64_t WaitsOfThread(DWORD thread_id);
// The wake-ups the calling thread has decided and still holds back.
int HeldWakeCount();
// How many descriptors of its own (see WaitSource::PollEntriesLocked) the thread polls in the
// wait it sleeps in; 0 when it sleeps without any or is awake. Takes the lock.
std::size_t PolledDescriptors(DWORD thread_id);

}  // namespace jzkernel
