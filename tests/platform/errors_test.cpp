/*
 * Checks that the last error belongs to one thread alone and that error codes turn into short
 * texts. The first test sets values on two threads and compares what each reads back. The others
 * look only at the string SysErrorMessage returns, so no test relies on another having run.
 */
#include "platform/errors.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/platform/thread_helpers.h"

namespace {

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  // Starts at 1 rather than ERROR_SUCCESS, so the check below fails if the thread's body never
  // ran.
  DWORD seen_in_thread = 1;
  PlatformThread([&] {
    seen_in_thread = GetLastError();
    // With one slot shared by both threads, this value would replace ERROR_ACCESS_DENIED and the
    // last check would see it after the join.
    SetLastError(ERROR_INVALID_DATA);
  }).Join();
  EXPECT_EQ(seen_in_thread, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// Every code a platform call sets reads as a text of its own, never as "Unknown system error".
TEST(SysErrorMessage, KnownCodesHaveShortPlainTexts) {
  for (DWORD code : {ERROR_SUCCESS,
                     ERROR_INVALID_FUNCTION,
                     ERROR_FILE_NOT_FOUND,
                     ERROR_PATH_NOT_FOUND,
                     ERROR_TOO_MANY_OPEN_FILES,
                     ERROR_ACCESS_DENIED,
                     ERROR_INVALID_HANDLE,
                     ERROR_NOT_ENOUGH_MEMORY,
                     ERROR_INVALID_DATA,
                     ERROR_OUTOFMEMORY,
                     ERROR_WRITE_FAULT,
                     ERROR_READ_FAULT,
                     ERROR_NOT_SUPPORTED,
                     ERROR_FILE_EXISTS,
                     ERROR_INVALID_PARAMETER,
                     ERROR_DISK_FULL,
                     ERROR_INSUFFICIENT_BUFFER,
                     ERROR_INVALID_NAME,
                     ERROR_MOD_NOT_FOUND,
                     ERROR_PROC_NOT_FOUND,
                     ERROR_NEGATIVE_SEEK,
                     ERROR_ALREADY_EXISTS,
                     ERROR_MORE_DATA,
                     WAIT_TIMEOUT,
                     ERROR_NOT_OWNER,
                     ERROR_TOO_MANY_POSTS,
                     ERROR_BADDB,
                     ERROR_NO_UNICODE_TRANSLATION,
                     ERROR_MESSAGE_SYNC_ONLY,
                     ERROR_INVALID_WINDOW_HANDLE,
                     ERROR_INVALID_THREAD_ID,
                     ERROR_TIMEOUT,
                     ERROR_RESOURCE_DATA_NOT_FOUND,
                     ERROR_RESOURCE_TYPE_NOT_FOUND,
                     ERROR_RESOURCE_NAME_NOT_FOUND,
                     ERROR_NOT_ENOUGH_QUOTA}) {
    SCOPED_TRACE(code);
    std::string text = SysErrorMessage(code);
    // An ASSERT, because back() on an empty string is undefined; it ends the test at the first
    // code without a text.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find("Unknown"), std::string::npos);
    EXPECT_NE(text.back(), '.');
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  }
  EXPECT_EQ(SysErrorMessage(ERROR_INVALID_HANDLE), "The handle is not valid");
  // One general sentence given for every code would pass the loop above; this comparison catches
  // it.
  EXPECT_NE(SysErrorMessage(ERROR_FILE_NOT_FOUND), SysErrorMessage(ERROR_ACCESS_DENIED));
}

TEST(SysErrorMessage, UnknownCodeNamesTheNumber) {
  EXPECT_EQ(SysErrorMessage(987654), "Unknown system error 987654");
}

}  // namespace
