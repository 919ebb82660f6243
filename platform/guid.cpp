/*
 * Turns sixteen random bytes from the system into a version 4 GUID and formats any GUID's fields
 * as fixed-width braced text.
 */
#include "platform/guid.h"

#include <cstdio>

#include "platform/errors.h"
#include "platform/oscalls.h"

BOOL CreateGuid(GUID* guid) {
  if (guid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  unsigned char bytes[16];
  // Drawn into a local buffer, so a failure leaves the caller's GUID untouched.
  if (!Os().random_bytes(bytes, sizeof bytes)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // Version 4 (random) in the top nibble of Data3, variant 10xx in the top bits of Data4[0].
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  // First byte highest, whatever the host's byte order; the casts come before the shifts because a
  // byte of 0x80 or more moved up 24 bits would not fit an int.
  guid->Data1 = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
                static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
  guid->Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  guid->Data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) guid->Data4[i] = bytes[8 + i];
  return TRUE;
}

std::string GuidToString(const GUID& guid) {
  // 32 digits, 4 hyphens, 2 braces and the terminating zero make 39.
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(guid.Data1), static_cast<unsigned>(guid.Data2),
                static_cast<unsigned>(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}
