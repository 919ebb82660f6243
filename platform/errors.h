#pragma once
// Per-thread last-error codes and their system texts.

#include <string>

#include "platform/wintypes.h"

DWORD GetLastError();
void SetLastError(DWORD code);
// The system's text of a last-error code, in English, without a trailing full stop or line
// break; every code the platform layer sets has one, and any other code gives a text naming the
// number. (Winsock codes have their texts in the engine's message table.)
std::string SysErrorMessage(DWORD code);
