/*
 * Keeps one error code for each thread and turns codes into short English sentences. GetLastError
 * and SetLastError work on a thread-local variable, so they need no lock and one thread cannot
 * disturb the code of another. SysErrorMessage depends only on its argument and a constant table;
 * it neither reads nor changes the stored code, so it can be called while an error is still being
 * handled.
 */
#include "platform/errors.h"

#include <string>

namespace {

// Each thread starts with ERROR_SUCCESS. A failure recorded on a worker thread must be handed over
// explicitly if another thread is to report it.
thread_local DWORD t_last_error = ERROR_SUCCESS;

// The text points to a string literal, so entries own nothing and the table can be constexpr.
struct ErrorText {
  DWORD code;
  const char* text;
};

// Short texts of our own for the codes this system sets or reports. Kept sorted by code.
constexpr ErrorText kTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully"},
    {ERROR_INVALID_FUNCTION, "The function is not valid here"},
    {ERROR_FILE_NOT_FOUND, "The file could not be found"},
    {ERROR_PATH_NOT_FOUND, "The path could not be found"},
    {ERROR_TOO_MANY_OPEN_FILES, "Too many files are open"},
    {ERROR_ACCESS_DENIED, "Access is denied"},
    {ERROR_INVALID_HANDLE, "The handle is not valid"},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory is available for this operation"},
    {11, "The file has a format that is not valid"},
    {ERROR_INVALID_DATA, "The data are not valid"},
    {ERROR_OUTOFMEMORY, "The system ran out of memory for this operation"},
    {ERROR_WRITE_FAULT, "The device could not be written to"},
    {ERROR_READ_FAULT, "The device could not be read from"},
    {31, "A device attached to the system is not working"},
    {32, "The file is in use by another process"},
    {33, "Part of the file is locked by another process"},
    {38, "The end of the file has been reached"},
    {ERROR_NOT_SUPPORTED, "The request is not supported"},
    {ERROR_FILE_EXISTS, "The file already exists"},
    {ERROR_INVALID_PARAMETER, "A parameter is not valid"},
    {109, "The pipe has been closed"},
    {ERROR_DISK_FULL, "There is not enough space on the disk"},
    {ERROR_INSUFFICIENT_BUFFER, "The buffer is too small for the data"},
    {ERROR_INVALID_NAME, "The file name, directory name or volume label is not valid"},
    {ERROR_MOD_NOT_FOUND, "The module could not be found"},
    {ERROR_PROC_NOT_FOUND, "The procedure could not be found in the module"},
    {ERROR_NEGATIVE_SEEK, "The file pointer cannot be moved before the start of the file"},
    {ERROR_ALREADY_EXISTS, "The object already exists"},
    {ERROR_MORE_DATA, "More data are available than the buffer holds"},
    {WAIT_TIMEOUT, "The wait ran out of time"},
    {ERROR_NOT_OWNER, "The calling thread does not own the object it tried to release"},
    {ERROR_TOO_MANY_POSTS, "The semaphore cannot take more posts"},
    {ERROR_BADDB, "The registry file is damaged"},
    {ERROR_NO_UNICODE_TRANSLATION, "The character has no mapping in the target code page"},
    {ERROR_MESSAGE_SYNC_ONLY, "The message can only be sent, not posted"},
    {ERROR_INVALID_WINDOW_HANDLE, "The window handle is not valid"},
    {ERROR_INVALID_THREAD_ID, "The thread id is not valid"},
    {ERROR_TIMEOUT, "The operation ran out of time"},
    {ERROR_RESOURCE_DATA_NOT_FOUND, "The resource data could not be found in the image file"},
    {ERROR_RESOURCE_TYPE_NOT_FOUND, "The resource type could not be found in the image file"},
    {ERROR_RESOURCE_NAME_NOT_FOUND, "The resource name could not be found in the image file"},
    {ERROR_NOT_ENOUGH_QUOTA, "Not enough quota is available for this operation"},
};

}  // namespace

// Reading does not clear the code: repeated calls give the same value until this thread calls
// SetLastError again.
DWORD GetLastError() {
  return t_last_error;
}

void SetLastError(DWORD code) {
  t_last_error = code;
}

std::string SysErrorMessage(DWORD code) {
  // This is a linear scan, so finding a code does not depend on the sort order. If a code were
  // listed twice, the first entry would win.
  for (const ErrorText& entry : kTexts)
    if (entry.code == code) return entry.text;
  // A code without an entry still gives a usable text: 99999 becomes "Unknown system error 99999".
  return "Unknown system error " + std::to_string(code);
}
