/*
 * Builds the text of database errors from layouts and messages held in one shared string table,
 * then throws them. The factories fetch a layout by id, fill in the component label, text and
 * code, and hand the finished string to the constructor; the two Raise functions throw what a
 * factory returns. Initialize has to run first for the table's texts to appear.
 */
#include "engine/jzdbbase.h"

#include <utility>

#include "classlib/classes.h"
#include "engine/jzllexcp.h"
#include "engine/jzsrmgr.h"

TjzStringResource* DatasetErrorStringTable = nullptr;

namespace {

constexpr std::int32_t kLayoutText = 54528;
constexpr std::int32_t kLayoutCode = 54529;
constexpr std::int32_t kNilPointer = 54530;
constexpr std::int32_t kUnnamedInstance = 54531;
constexpr std::int32_t kLayoutComponentText = 54532;
constexpr std::int32_t kLayoutComponentCode = 54581;

// Without the table this gives an empty string rather than dereferencing null, so an error raised
// outside the unit's life still carries its ErrorCode.
std::string DatasetText(std::int32_t id) {
  return DatasetErrorStringTable != nullptr ? DatasetErrorStringTable->GetText(id) : std::string();
}

std::string ComponentLabel(const TComponent* component) {
  if (component == nullptr) return DatasetText(kNilPointer);
  if (!component->Name().empty()) return component->Name();
  return Format(DatasetText(kUnnamedInstance), {component->ClassName()});
}

}  // namespace

EjzDatabaseError::EjzDatabaseError(std::string message, std::int32_t error_code)
    : EDatabaseError(std::move(message)), error_code_(error_code) {}

EjzDatabaseError EjzDatabaseError::Create(std::string_view text) {
  return EjzDatabaseError(Format(DatasetText(kLayoutText), {text}), 0);
}

EjzDatabaseError EjzDatabaseError::CreateForCode(std::int32_t code) {
  // The code is passed twice because the layout prints it in hexadecimal and then in decimal:
  // 54530 shows as $D502/54530.
  return EjzDatabaseError(Format(DatasetText(kLayoutCode), {ErrorText(code), code, code}), code);
}

EjzDatabaseError EjzDatabaseError::CreateForComponent(const TComponent* component, std::string_view text,
                                                      std::int32_t code) {
  return EjzDatabaseError(Format(DatasetText(kLayoutComponentText), {ComponentLabel(component), text}), code);
}

EjzDatabaseError EjzDatabaseError::CreateForComponentFmt(const TComponent* component, std::int32_t code,
                                                         const TVarRecs& args) {
  // The arguments are merged first and the result goes in as plain data, so a percent sign inside
  // it is not read as a format specifier.
  const std::string text = Format(ErrorText(code), args);
  return EjzDatabaseError(
      Format(DatasetText(kLayoutComponentCode), {ComponentLabel(component), text, code, code}), code);
}

void RaiseDBError(const TComponent* component, std::int32_t code) {
  throw EjzDatabaseError::CreateForComponent(component, DatasetText(code), code);
}

void RaiseDBErrorFmt(const TComponent* component, std::int32_t code, const TVarRecs& args) {
  throw EjzDatabaseError::CreateForComponentFmt(component, code, args);
}

namespace unit_jzdbbase {

void Initialize() {
  OpenStringTable(DatasetErrorStringTable, "JZ_DATASET_ERROR_STRINGS");
}

void Finalize() {
  // Resetting the pointer as well as freeing it keeps the null test in DatasetText valid
  // afterwards.
  FreeAndNil(DatasetErrorStringTable);
}

}  // namespace unit_jzdbbase
