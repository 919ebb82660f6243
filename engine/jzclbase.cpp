#include "engine/jzclbase.h"

#include "classlib/system.h"
#include "engine/jzsrmgr.h"
#include "platform/resources.h"

TjzStringResource* ClientStringTable = nullptr;

namespace unit_jzclbase {

void Initialize() {
  if (ClientStringTable == nullptr)
    ClientStringTable = new TjzStringResource(MainInstance(), "JZ_CLIENT_STRINGS");
}

void Finalize() {
  FreeAndNil(ClientStringTable);
}

}  // namespace unit_jzclbase
