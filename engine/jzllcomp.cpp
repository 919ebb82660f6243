#include "engine/jzllcomp.h"

#include <string>

#include "classlib/system.h"
#include "engine/jzsrmgr.h"
#include "platform/resources.h"

TjzStringResource* ServerCmpStringTable = nullptr;

namespace {

constexpr std::int32_t kLayoutCode = 1281;

std::string ServerCmpText(std::int32_t id) {
  return ServerCmpStringTable != nullptr ? ServerCmpStringTable->GetText(id) : std::string();
}

}  // namespace

EjzServerComponentError::EjzServerComponentError(std::int32_t code)
    : Exception(Format(ServerCmpText(kLayoutCode), {ServerCmpText(code), code, code})), error_code_(code) {}

void RaiseComponentStateError(std::int32_t code) {
  throw EjzServerComponentError(code);
}

namespace unit_jzllcomp {

void Initialize() {
  if (ServerCmpStringTable == nullptr)
    ServerCmpStringTable = new TjzStringResource(MainInstance(), "JZ_SERVER_CMP_STRINGS");
}

void Finalize() {
  FreeAndNil(ServerCmpStringTable);
}

}  // namespace unit_jzllcomp
