#pragma once
// The system's millisecond tick counter: 32 bits, wrapping every 2^32 ms.

#include "platform/wintypes.h"

DWORD GetTickCount();

// Tests only: while set, GetTickCount returns the driven value instead of the clock. Advancing
// wraps at 2^32 like the real counter; advancing an undriven counter starts from the clock's value.
void SetTickCountForTest(DWORD value);
void AdvanceTickCountForTest(DWORD ms);
void ClearTickCountForTest();
