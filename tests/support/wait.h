#pragma once
// Waiting in tests for what another thread or process makes true. The limits are bounds a test
// that reaches one has failed, never measures: they run on the steady clock, apart from the tick
// count and the OS seam's clock that tests drive.

#include <functional>

#include "platform/wintypes.h"

namespace jztest {

constexpr int kWaitMs = 20000;

// Polls the condition; false once limit_ms have gone without it holding.
bool WaitUntil(const std::function<bool()>& condition, int limit_ms = kWaitMs);

// Dispatches the calling thread's messages until the condition holds; false after limit_ms.
bool PumpUntil(const std::function<bool()>& condition, int limit_ms = kWaitMs);

// Dispatches the calling thread's messages for ms milliseconds.
void PumpFor(DWORD ms);

// Dispatches everything posted to the calling thread before the call.
void PumpPosted();

}  // namespace jztest
