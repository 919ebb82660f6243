#pragma once
// The engine's exception classes, its general and BDE-style message tables, and the routines
// that turn an engine result code into a text or an exception.

#include <cstdint>
#include <string>
#include <type_traits>

#include "classlib/sysutils.h"
#include "engine/jzllerrc.h"

class TjzStringResource;

// The message table that holds a result code's text.
enum class ResultTextTable { kServer, kGeneral, kServerComponent, kBdeError };

struct EngineResultCodeEntry {
  EngineResultCode code;
  ResultTextTable table;
};

// The codes of the engine's own tables (engine/jzllerrc.h) with their table, for the checks that
// go through them all.
inline constexpr EngineResultCodeEntry kEngineResultCodes[] = {
    {kErrorTooManyIndexes, ResultTextTable::kServer},
    {kErrorMessageNotRecognized, ResultTextTable::kServer},
    {kErrorWaitTimedOut, ResultTextTable::kGeneral},
    {kErrorWaitFailed, ResultTextTable::kGeneral},
    {kErrorCouldNotStartProtocol, ResultTextTable::kGeneral},
    {kErrorConnectionLost, ResultTextTable::kGeneral},
    {kErrorTransport, ResultTextTable::kGeneral},
    {kErrorItemNumber, ResultTextTable::kGeneral},
    {kErrorNotADictionary, ResultTextTable::kGeneral},
    {kErrorNoFields, ResultTextTable::kGeneral},
    {kErrorKeyFieldNumber, ResultTextTable::kGeneral},
    {kErrorFieldType, ResultTextTable::kGeneral},
    {kErrorRecordTooLong, ResultTextTable::kGeneral},
    {kErrorDictionaryReadOnly, ResultTextTable::kGeneral},
    {kErrorSecondBlobFile, ResultTextTable::kGeneral},
    {kErrorFileNumber, ResultTextTable::kGeneral},
    {kErrorExtension, ResultTextTable::kGeneral},
    {kErrorDuplicateExtension, ResultTextTable::kGeneral},
    {kErrorSecondDataFile, ResultTextTable::kGeneral},
    {kErrorNoKeyFields, ResultTextTable::kGeneral},
    {kErrorParameter, ResultTextTable::kGeneral},
    {kErrorBlockSize, ResultTextTable::kGeneral},
    {kErrorKeyLength, ResultTextTable::kGeneral},
    {kErrorDuplicateField, ResultTextTable::kGeneral},
    {kErrorDuplicateIndex, ResultTextTable::kGeneral},
    {kErrorUnexpectedWinsock, ResultTextTable::kGeneral},
    {kErrorMustBeInactive, ResultTextTable::kServerComponent},
    {kErrorMustBeStarted, ResultTextTable::kServerComponent},
    {kErrorMustBeSending, ResultTextTable::kServerComponent},
    {kErrorNoServerName, ResultTextTable::kServerComponent},
    {kErrorUnknownUser, ResultTextTable::kBdeError},
    {kErrorBadRequestRecord, ResultTextTable::kBdeError},
    {kErrorCannotConnect, ResultTextTable::kBdeError},
    {kErrorRequestRejected, ResultTextTable::kBdeError},
    {kErrorNoAddClientHandler, ResultTextTable::kBdeError},
};

// Failures of the message-table reader (TjzStringResource).
class EjzStringResourceError : public Exception {
 public:
  using Exception::Exception;
};

// An error whose text comes from a message table; ErrorCode is the text's id.
// A null table gives an empty message (the table's unit has not started).
class EjzException : public Exception {
 public:
  // Create: message = the table's text of id.
  EjzException(TjzStringResource* table, std::int32_t id);
  // CreateFmt: message = the table's text of id formatted with args (a text without
  // placeholders ignores them). A mismatched argument raises EConvertError instead.
  EjzException(TjzStringResource* table, std::int32_t id, const TVarRecs& args);

  std::int32_t ErrorCode() const { return error_code_; }

 protected:
  // For descendants that build their message themselves.
  EjzException(std::int32_t error_code, std::string message);

 private:
  std::int32_t error_code_;
};

// Protocol errors of the connections.
class EjzCommsException : public EjzException {
 public:
  using EjzException::EjzException;
};

// Server-side storage and index-helper errors.
class EjzServerException : public EjzException {
 public:
  using EjzException::EjzException;
};

// Client-side parameter errors.
class EjzClientException : public EjzException {
 public:
  using EjzException::EjzException;
};

// Constructs an exception of class E (EjzException or a descendant) from the table's text of id
// and raises it.
template <typename E>
[[noreturn]] void RaiseJzException(TjzStringResource* table, std::int32_t id) {
  static_assert(std::is_base_of_v<EjzException, E>, "RaiseJzException raises the EjzException family");
  throw E(table, id);
}

// As RaiseJzException, with the text formatted with args.
template <typename E>
[[noreturn]] void RaiseJzExceptionFmt(TjzStringResource* table, std::int32_t id, const TVarRecs& args) {
  static_assert(std::is_base_of_v<EjzException, E>, "RaiseJzExceptionFmt raises the EjzException family");
  throw E(table, id, args);
}

// "JZ_GENERAL_STRINGS" (ids 114-434) and "JZ_BDE_ERROR_STRINGS" (8449-15570); nullptr outside
// this unit's life.
extern TjzStringResource* GeneralStringTable;
extern TjzStringResource* BdeErrorStringTable;
// "JZ_SERVER_STRINGS" (ids 0-200): created by the storage side's start-up, read by the engine's
// data dictionary. nullptr until then.
extern TjzStringResource* ServerStringTable;

// The size of the buffer through which ErrorText takes every text: at most 127 characters.
constexpr int kErrorTextSize = 128;

// The text of any result code, chosen by range: 54528-54783 the dataset table, else 256-511 the
// general table, else 1008-1279 the client table, else the BDE-style table. At most 127
// characters; empty for a code that its table lacks (or before the units start).
std::string ErrorText(EngineResultCode code);
// Copies the BDE-style text of the code into buffer, cut to 127 characters; returns 0.
// REQUIRES: buffer holds kErrorTextSize bytes.
std::int32_t BdeErrorText(EngineResultCode code, char* buffer);
// The error category of a BDE-style code: bits 8 to 15.
std::uint8_t ErrorCategory(EngineResultCode code);

// Returns 0 for 0; raises EjzDatabaseError (RaiseResultError) for any other code.
std::int32_t CheckResult(EngineResultCode code);
// Raises EjzDatabaseError::CreateForCode(code).
[[noreturn]] void RaiseResultError(EngineResultCode code);

// Unit start-up and exit, called from InitializeUnits / FinalizeUnits only.
namespace unit_jzllexcp {
// Creates GeneralStringTable and BdeErrorStringTable. Raises EjzStringResourceError.
void Initialize();
// Frees them, in the reverse order.
void Finalize();
}  // namespace unit_jzllexcp
