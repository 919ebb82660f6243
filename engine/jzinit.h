#pragma once
// Start-up and exit of the engine's units, as one explicit sequence in their documented order.

// Thread: both on the main thread, before any other thread starts and after the last one ends.

// Runs every unit's start-up in order: the memory pools first, then the message-table objects,
// then the rest. Calling it again while started does nothing. A start-up that raises (a missing
// or bad message table) takes the units started before it down again, and the error passes on.
void InitializeUnits();
// Runs the units' exit code in the reverse order; nothing when no unit is started.
void FinalizeUnits();
