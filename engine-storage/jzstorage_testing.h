#pragma once
// Watches the storage side's start-up and exit for tests: only tests include this header.

// Told of each storage unit right after it started or stopped. nullptr: nobody.
enum class StorageUnitPhase { Started, Stopped };
using StorageUnitObserver = void (*)(const char* unit, StorageUnitPhase phase);
void SetStorageUnitObserver(StorageUnitObserver observer);
