#pragma once
// Probes of the handle table, for tests that check that what a unit opens is closed, and of a
// critical section: only tests include this header (and the unit, which defines what it
// declares).

#include "platform/sync.h"

// The number of successful CloseHandle calls since the start of the process.
long CloseHandleCount();

struct CriticalSectionTesting {
  // How often the owner has entered the section; meaningful to the owner only.
  static int RecursionCount(const CriticalSection& section);
};
