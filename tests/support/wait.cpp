/*
 * Waits by polling against a steady-clock deadline, either sleeping or dispatching the thread's
 * own messages between looks. The pumping functions must run on the thread whose messages are
 * meant, as they peek only that thread's queue.
 */
#include "tests/support/wait.h"

#include <chrono>
#include <thread>

#include "platform/messages.h"
#include "platform/sync.h"

namespace jztest {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point Deadline(int limit_ms) {
  return Clock::now() + std::chrono::milliseconds(limit_ms);
}

void DispatchWaiting() {
  MSG msg;
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
}

}  // namespace

// The condition is tried before the clock, so it gets one look even with a limit of 0.
bool WaitUntil(const std::function<bool()>& condition, int limit_ms) {
  const Clock::time_point deadline = Deadline(limit_ms);
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool PumpUntil(const std::function<bool()>& condition, int limit_ms) {
  const Clock::time_point deadline = Deadline(limit_ms);
  for (;;) {
    DispatchWaiting();
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    // Wakes on a message or after 5 ms, so a condition another thread makes true without posting
    // is still noticed.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
  }
}

void PumpFor(DWORD ms) {
  const Clock::time_point until = Deadline(static_cast<int>(ms));
  // The added kWaitMs keeps the time-out behind the condition: for 50 ms the limit is 20050.
  PumpUntil([&] { return Clock::now() >= until; }, static_cast<int>(ms) + kWaitMs);
}

void PumpPosted() {
  // A marker posted behind everything already there: once it comes out, all before it has gone.
  constexpr UINT kMarker = WM_USER + 0x7A;
  PostMessage(nullptr, kMarker, 0, 0);
  for (;;) {
    MSG msg;
    if (!PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
      continue;
    }
    // Both parts must match: the same number sent to a window is an ordinary message and is
    // dispatched.
    if (msg.hwnd == nullptr && msg.message == kMarker) return;
    DispatchMessage(&msg);
  }
}

}  // namespace jztest
