#pragma once
// The storage side's start-up and exit: its units' start-up routines in their documented order,
// and their exit routines after the program's main block.

// Runs the storage units' start-up in order. A second call while started does nothing. A unit that
// raises takes the ones started before it down again, and the error passes on.
// REQUIRES: the engine's pools, semaphore pools and first message tables exist (the engine's unit
// sequence runs this at that point; see InstallStorageUnits).
void StorageStartup();
// Runs the storage units' exit routines; nothing when they are not started.
void StorageShutdown();
// Hands StorageStartup and StorageShutdown to the engine's unit sequence (SetStorageUnits), which
// runs them in their place. A program that links the storage side calls this before
// InitializeUnits.
void InstallStorageUnits();
