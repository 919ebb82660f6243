#include "engine/jzllwsck.h"

#include "classlib/system.h"
#include "engine/jzsrmgr.h"
#include "platform/resources.h"

TjzStringResource* WinsockErrorStringTable = nullptr;

namespace unit_jzllwsck {

void Initialize() {
  if (WinsockErrorStringTable == nullptr)
    WinsockErrorStringTable = new TjzStringResource(MainInstance(), "JZ_WINSOCK_ERROR_STRINGS");
}

void Finalize() {
  FreeAndNil(WinsockErrorStringTable);
}

}  // namespace unit_jzllwsck
