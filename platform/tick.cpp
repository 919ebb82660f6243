#include "platform/tick.h"

#include "platform/oscalls.h"

DWORD GetTickCount() {
  // The low 32 bits of the monotonic clock: wraps every 2^32 ms exactly as callers expect.
  return static_cast<DWORD>(Os().monotonic_ms());
}
