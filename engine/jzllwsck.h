#pragma once
// The Winsock unit: the table of Winsock error texts, keyed by the Winsock error number.

class TjzStringResource;

// "JZ_WINSOCK_ERROR_STRINGS" (ids 10004-11004); nullptr outside this unit's life.
extern TjzStringResource* WinsockErrorStringTable;

// Unit start-up and exit, called from InitializeUnits / FinalizeUnits only.
namespace unit_jzllwsck {
// Creates WinsockErrorStringTable. Raises EjzStringResourceError.
void Initialize();
// Frees WinsockErrorStringTable.
void Finalize();
}  // namespace unit_jzllwsck
