#pragma once
// Start-up and exit of the engine's units, as one explicit sequence in their documented order.

// Runs every unit's start-up in order: the memory pools first, then the message-table objects,
// then the rest. Calling it again while started does nothing.
void InitializeUnits();
// Runs the units' exit code in the reverse order.
void FinalizeUnits();
