#pragma once
// Start-up and exit of the engine's units, as one explicit sequence in their documented order.

// Thread: both on the main thread, before any other thread starts and after the last one ends.

// Runs every unit's start-up in order: the memory pools first, then the message-table objects,
// then the rest. Calling it again while started does nothing. A start-up that raises (a missing
// or bad message table) takes the units started before it down again, and the error passes on.
void InitializeUnits();
// Runs the units' exit code in the reverse order; nothing when no unit is started.
void FinalizeUnits();

// The storage side's start-up and exit. They run in the sequence where the storage units belong:
// after the pools and the message tables, before the date unit and the dataset unit (whose
// start-up makes the default "[automatic]" client and session, the last of all). The engine never includes the
// storage library, so that library (or the program that links it) hands its routines in here before
// InitializeUnits; without them this place makes only the server message table, which the data
// dictionary reads. Calls while units are started change nothing.
using UnitRoutine = void (*)();
void SetStorageUnits(UnitRoutine initialize, UnitRoutine finalize);
