#pragma once
// The system's millisecond tick counter: 32 bits, wrapping every 2^32 ms.

#include "platform/wintypes.h"

DWORD GetTickCount();

// Tests only: while set, GetTickCount returns the driven value instead of the clock.
void SetTickCountForTest(DWORD value);
void AdvanceTickCountForTest(DWORD ms);
void ClearTickCountForTest();
