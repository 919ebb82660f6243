#pragma once
// Per-thread last-error codes and their system texts.

#include <string>

#include "platform/wintypes.h"

DWORD GetLastError();
void SetLastError(DWORD code);
// The system's text of an error code (last-error or Winsock code), in English, without a
// trailing full stop or line break; an unknown code gives a text naming the number.
std::string SysErrorMessage(DWORD code);
