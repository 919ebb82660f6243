#pragma once
// A probe of the handle table, for tests that check that what a unit opens is closed: only tests
// include this header.

// The number of successful CloseHandle calls since the start of the process.
long CloseHandleCount();
