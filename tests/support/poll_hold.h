#pragma once
// Holds one thread of the process at its next wait for sockets (the OS seam's poll), so that a
// test can show that a round needs nothing of that thread: while it is held, whatever comes on its
// sockets is received by another thread or not at all. The hook is installed before main (the
// sockets' poll thread lives as long as the program and polls all the time, so no swap of the
// seam's entry may meet it) and passes every poll through while nothing is held.

#include "platform/threads.h"

namespace jztest {

// Holds `thread` at its next poll until ReleaseHeldThread; the thread is woken from a wait it may
// be in already (by a message to its queue), so that its next poll comes at once.
void HoldThreadAtPoll(DWORD thread);
// 1 while the thread is held, else 0.
int ThreadsHeldAtPoll();
// Lets the held thread go on (nothing when none is held).
void ReleaseHeldThread();

// Releases the held thread when the scope ends, so that a test that leaves early does not leave
// a transport's worker held while the transport is taken down.
struct ReleaseHeldThreadAtEnd {
  ReleaseHeldThreadAtEnd() = default;
  ~ReleaseHeldThreadAtEnd() { ReleaseHeldThread(); }
  ReleaseHeldThreadAtEnd(const ReleaseHeldThreadAtEnd&) = delete;
  ReleaseHeldThreadAtEnd& operator=(const ReleaseHeldThreadAtEnd&) = delete;
};

}  // namespace jztest
