#pragma once
// The database error of the component and dataset layers, with its message layouts, and the
// dataset message table they come from.

#include <cstdint>
#include <string>
#include <string_view>

#include "classlib/db.h"
#include "classlib/sysutils.h"

class TComponent;
class TjzStringResource;

// "JZ_DATASET_ERROR_STRINGS" (ids 54528-54588): the layouts below and the texts of the component
// and dataset layers. nullptr outside this unit's life.
extern TjzStringResource* DatasetErrorStringTable;

// The error the component and dataset layers raise; ErrorCode is the engine result code or
// message id it stands for (0 for a plain text).
// The component label in a message is the component's name; for an unnamed component
// "<unnamed %s instance>" (54531) with its class name; without a component "<nil pointer>" (54530).
// Texts that are already built go in as arguments, never as format strings.
class EjzDatabaseError : public EDatabaseError {
 public:
  // "Jazmer: %s [no error code]" (54528) with the text; ErrorCode 0.
  static EjzDatabaseError Create(std::string_view text);
  // "Jazmer: %s [$%x/%d]" (54529) with ErrorText of the code, the code in hexadecimal and in
  // decimal (a negative code shows as its 32-bit two's complement, $FFFFFFFF/-1).
  static EjzDatabaseError CreateForCode(std::int32_t code);
  // "Jazmer: %s: %s [no error code]" (54532) with the component label and the text; ErrorCode is
  // code even so.
  // REQUIRES: component, when not null, is alive.
  static EjzDatabaseError CreateForComponent(const TComponent* component, std::string_view text,
                                             std::int32_t code);
  // "Jazmer: %s: %s [$%x/%d]" (54581) with the component label, ErrorText of the code formatted
  // with args, and the code in hexadecimal and in decimal. A mismatched argument raises
  // EConvertError instead.
  static EjzDatabaseError CreateForComponentFmt(const TComponent* component, std::int32_t code,
                                                const TVarRecs& args);

  std::int32_t ErrorCode() const { return error_code_; }

 protected:
  EjzDatabaseError(std::string message, std::int32_t error_code);

 private:
  std::int32_t error_code_;
};

// Raises CreateForComponent with the dataset table's text of code (whole, not cut).
[[noreturn]] void RaiseDBError(const TComponent* component, std::int32_t code);
// Raises CreateForComponentFmt.
[[noreturn]] void RaiseDBErrorFmt(const TComponent* component, std::int32_t code, const TVarRecs& args);

// Unit start-up and exit, called from InitializeUnits / FinalizeUnits only.
namespace unit_jzdbbase {
// Creates DatasetErrorStringTable. Raises EjzStringResourceError.
void Initialize();
// Frees DatasetErrorStringTable.
void Finalize();
}  // namespace unit_jzdbbase
