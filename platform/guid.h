#pragma once
// GUIDs: new random ones and their usual braced text.
// Thread: any; nothing throws.

#include <cstdint>
#include <string>

#include "platform/wintypes.h"

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
  friend bool operator==(const GUID&, const GUID&) = default;
};

// A new random (version 4) GUID. Returns FALSE only when the system has no randomness.
BOOL CreateGuid(GUID* guid);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with upper-case digits.
std::string GuidToString(const GUID& guid);
