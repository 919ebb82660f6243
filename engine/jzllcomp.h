#pragma once
// The engine's server components: the server-component message table and the error that state
// components and transport settings raise.

#include <cstdint>

#include "classlib/sysutils.h"

class TjzStringResource;

// "JZ_SERVER_CMP_STRINGS" (ids 1280-1290); nullptr outside this unit's life.
extern TjzStringResource* ServerCmpStringTable;

// A state-component or transport-setting error. Its message is "Jazmer: %s [$%x/%d]" (1281)
// with the code's text from ServerCmpStringTable and the code in hexadecimal and in decimal.
class EjzServerComponentError : public Exception {
 public:
  explicit EjzServerComponentError(std::int32_t code);

  std::int32_t ErrorCode() const { return error_code_; }

 private:
  std::int32_t error_code_;
};

// Raises EjzServerComponentError for the code (1285, 1286, 1288 and 1289 in use).
[[noreturn]] void RaiseComponentStateError(std::int32_t code);

// Unit start-up and exit, called from InitializeUnits / FinalizeUnits only.
namespace unit_jzllcomp {
// Creates ServerCmpStringTable. Raises EjzStringResourceError.
void Initialize();
// Frees ServerCmpStringTable.
void Finalize();
}  // namespace unit_jzllcomp
