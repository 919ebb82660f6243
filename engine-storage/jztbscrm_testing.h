#pragma once
// Watches the scrambling tables being freed for tests: only tests include this header.

// FreeScrambleTables, with observe seeing each block zeroed just before it is freed.
void FreeScrambleTablesObserved(void (*observe)(const void* block, int size));
