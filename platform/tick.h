#pragma once
// The system's millisecond tick counter: 32 bits, wrapping every 2^32 ms.

#include "platform/wintypes.h"

// The low 32 bits of Os().monotonic_ms(); tests drive it through that clock (DriveClock of
// platform/oscalls_testing.h).
DWORD GetTickCount();
