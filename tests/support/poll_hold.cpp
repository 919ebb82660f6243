/*
 * Parks one chosen thread inside the seam's socket poll until the test lets it go. HoldingPoll
 * replaces the real entry during static initialisation; arming and releasing then only change
 * g_hold under its lock, and the release wakes the parked thread.
 */
#include "tests/support/poll_hold.h"

#include <condition_variable>
#include <mutex>

#include "platform/messages.h"
#include "platform/oscalls.h"

namespace jztest {
namespace {

// One for the program, so that no poll can meet it gone.
struct PollHold {
  std::mutex lock;
  std::condition_variable changed;
  DWORD thread = 0;  // guarded by lock
  bool armed = false;
  int held = 0;
};
PollHold g_hold;
decltype(OsCalls::sock_poll) g_real_poll = nullptr;

int HoldingPoll(OsPollEntry* entries, std::size_t count, int timeout_ms) {
  {
    std::unique_lock<std::mutex> guard(g_hold.lock);
    if (g_hold.armed && GetCurrentThreadId() == g_hold.thread) {
      ++g_hold.held;
      g_hold.changed.wait(guard, [] { return !g_hold.armed; });
      --g_hold.held;
    }
  }
  // Called with the lock given up, so a poll that blocks keeps nobody from arming, counting or
  // releasing.
  return g_real_poll(entries, count, timeout_ms);
}

[[maybe_unused]] const bool g_installed = [] {
  g_real_poll = Os().sock_poll;
  Os().sock_poll = &HoldingPoll;
  return true;
}();

}  // namespace

void HoldThreadAtPoll(DWORD thread) {
  {
    const std::lock_guard<std::mutex> guard(g_hold.lock);
    g_hold.thread = thread;
    g_hold.armed = true;
  }
  // Posted after arming, so the poll that the woken thread enters next already finds the hold set.
  PostThreadMessage(thread, WM_NULL, 0, 0);
}

int ThreadsHeldAtPoll() {
  const std::lock_guard<std::mutex> guard(g_hold.lock);
  return g_hold.held;
}

void ReleaseHeldThread() {
  {
    const std::lock_guard<std::mutex> guard(g_hold.lock);
    g_hold.armed = false;
    g_hold.thread = 0;
  }
  g_hold.changed.notify_all();
}

}  // namespace jztest
