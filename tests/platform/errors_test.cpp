#include "platform/errors.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/platform/thread_helpers.h"

namespace {

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  DWORD seen_in_thread = 1;
  PlatformThread([&] {
    seen_in_thread = GetLastError();
    SetLastError(ERROR_INVALID_DATA);
  }).Join();
  EXPECT_EQ(seen_in_thread, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(SysErrorMessage, KnownCodesHaveShortPlainTexts) {
  for (DWORD code : {ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE,
                     ERROR_NOT_ENOUGH_MEMORY, ERROR_INVALID_PARAMETER, WAIT_TIMEOUT, ERROR_TOO_MANY_POSTS,
                     ERROR_NO_UNICODE_TRANSLATION, ERROR_RESOURCE_NAME_NOT_FOUND, ERROR_TIMEOUT}) {
    SCOPED_TRACE(code);
    std::string text = SysErrorMessage(code);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find("Unknown"), std::string::npos);
    EXPECT_NE(text.back(), '.');
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  }
  EXPECT_EQ(SysErrorMessage(ERROR_INVALID_HANDLE), "The handle is not valid");
  EXPECT_NE(SysErrorMessage(ERROR_FILE_NOT_FOUND), SysErrorMessage(ERROR_ACCESS_DENIED));
}

TEST(SysErrorMessage, UnknownCodeNamesTheNumber) {
  EXPECT_EQ(SysErrorMessage(987654), "Unknown system error 987654");
}

}  // namespace
