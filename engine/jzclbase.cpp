/*
 * Owns the client message table, opened from its resource at start-up and freed at exit.
 */
#include "engine/jzclbase.h"

#include "classlib/system.h"
#include "engine/jzsrmgr.h"

TjzStringResource* ClientStringTable = nullptr;

namespace unit_jzclbase {

void Initialize() {
  OpenStringTable(ClientStringTable, "JZ_CLIENT_STRINGS");
}

void Finalize() {
  FreeAndNil(ClientStringTable);
}

}  // namespace unit_jzclbase
