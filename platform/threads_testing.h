#pragma once
// Puts the threads unit back as a test needs it: only tests include this header.

// Puts the multi-threaded flag back to single-threaded, for a test of what the flag changes.
// REQUIRES: no other thread of the platform runs.
void ResetMultiThread();
