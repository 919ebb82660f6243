#pragma once
// The client side's base unit: the client message table (parameters, the configuration key,
// collections, schema files, master/detail links).

class TjzStringResource;

// "JZ_CLIENT_STRINGS" (ids 1008-1106); nullptr outside this unit's life.
extern TjzStringResource* ClientStringTable;

// Unit start-up and exit, called from InitializeUnits / FinalizeUnits only.
namespace unit_jzclbase {
// Creates ClientStringTable. Raises EjzStringResourceError.
void Initialize();
// Frees ClientStringTable.
void Finalize();
}  // namespace unit_jzclbase
