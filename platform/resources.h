#pragma once
// Resources of the program's own module, served by name from tables generated at build time.

#include <cstddef>

#include "platform/oscalls.h"
#include "platform/wintypes.h"

// Resource types are small integers as in the original platform.
using ResourceType = int;
constexpr ResourceType RT_RCDATA = 10;

// The program's own module.
HMODULE MainInstance();

// Names compare without regard to ASCII letter case. A null module means the program's own.
// Thread: any. Failures return null (or 0) and set the last error; nothing throws.
// Returns nullptr (ERROR_RESOURCE_NAME_NOT_FOUND) when no resource of that name and type exists.
HRSRC FindResource(HMODULE module, const char* name, ResourceType type);
// Null (ERROR_RESOURCE_DATA_NOT_FOUND) under a CannotLoad fault (Os().resource_fault); ERROR_INVALID_HANDLE
// for a stale handle.
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
// The resource's bytes, valid for the program's life; null under a CannotLock fault.
const void* LockResource(HGLOBAL loaded);
DWORD SizeofResource(HMODULE module, HRSRC resource);
// Resources are never unloaded: does nothing and returns FALSE, as the original platform does.
BOOL FreeResource(HGLOBAL loaded);

// One entry of a generated resource table.
struct ResourceEntry {
  const char* name;
  ResourceType type;
  const unsigned char* data;
  std::size_t size;
};
// Registers a table of resources for the main module; the generated code calls this from the
// start-up sequence. Entries must outlive the program.
void RegisterResources(const ResourceEntry* entries, std::size_t count);
