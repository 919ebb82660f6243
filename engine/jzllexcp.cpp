/*
 * Turns engine result codes into texts and exceptions, reading message tables through global
 * pointers. Initialize opens the general and BDE-style tables and Finalize frees them. Each lookup
 * tests its pointer first, so an error raised while a table is absent still carries its code, with
 * an empty table text. CheckResult hands a nonzero code to RaiseResultError, which throws, so its
 * caller continues only on 0.
 */
#include "engine/jzllexcp.h"

#include <utility>

#include "classlib/system.h"
#include "engine/jzclbase.h"
#include "engine/jzdbbase.h"
#include "engine/jzsrmgr.h"

TjzStringResource* GeneralStringTable = nullptr;
TjzStringResource* BdeErrorStringTable = nullptr;
TjzStringResource* ServerStringTable = nullptr;

namespace {

std::string TableText(TjzStringResource* table, std::int32_t id) {
  return table != nullptr ? table->GetText(id) : std::string();
}

// The text of the code from the table, through a buffer of kErrorTextSize bytes.
std::string BufferedText(TjzStringResource* table, std::int32_t code) {
  if (table == nullptr) return {};
  char buffer[kErrorTextSize];
  return table->GetTextBuf(code, buffer, kErrorTextSize);
}

}  // namespace

EjzException::EjzException(TjzStringResource* table, std::int32_t id)
    : Exception(TableText(table, id)), error_code_(id) {}

EjzException::EjzException(TjzStringResource* table, std::int32_t id, const TVarRecs& args)
    : Exception(Format(TableText(table, id), args)), error_code_(id) {}

EjzException::EjzException(std::int32_t error_code, std::string message)
    : Exception(std::move(message)), error_code_(error_code) {}

std::string ErrorText(EngineResultCode code) {
  // The ranges do not overlap, so the order of the tests is free. 293 reads the general table;
  // 8710 fits no range and goes to BdeErrorText.
  if (code >= 54528 && code <= 54783) return BufferedText(DatasetErrorStringTable, code);
  if (code >= 256 && code <= 511) return BufferedText(GeneralStringTable, code);
  if (code >= 1008 && code <= 1279) return BufferedText(ClientStringTable, code);
  char buffer[kErrorTextSize];
  BdeErrorText(code, buffer);
  return buffer;
}

std::int32_t BdeErrorText(EngineResultCode code, char* buffer) {
  if (BdeErrorStringTable != nullptr) {
    BdeErrorStringTable->GetTextBuf(code, buffer, kErrorTextSize);
  } else {
    // ErrorText passes an uninitialised buffer and reads it back as a string, so it needs a
    // terminator even without a table.
    buffer[0] = '\0';
  }
  return 0;
}

std::uint8_t ErrorCategory(EngineResultCode code) {
  // For example, 8710 is 0x2206 and gives 0x22, or 34.
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(code) >> 8);
}

std::int32_t CheckResult(EngineResultCode code) {
  if (code != 0) RaiseResultError(code);
  return 0;
}

void RaiseResultError(EngineResultCode code) {
  throw EjzDatabaseError::CreateForCode(code);
}

namespace unit_jzllexcp {

void Initialize() {
  try {
    OpenStringTable(GeneralStringTable, "JZ_GENERAL_STRINGS");
    OpenStringTable(BdeErrorStringTable, "JZ_BDE_ERROR_STRINGS");
  } catch (...) {
    // The start-up sequence takes down only the units that started; this one did not.
    Finalize();
    throw;
  }
}

void Finalize() {
  // Resetting the pointer matters as much as freeing: later lookups test it for null.
  FreeAndNil(BdeErrorStringTable);
  FreeAndNil(GeneralStringTable);
}

}  // namespace unit_jzllexcp
