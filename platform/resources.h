#pragma once
// Resources of the program's own module, served by name from tables generated at build time.

#include <cstddef>

#include "platform/wintypes.h"

// Resource types are small integers as in the original platform.
using ResourceType = int;
constexpr ResourceType RT_RCDATA = 10;

// The program's own module.
HMODULE MainInstance();

// Returns nullptr (ERROR_RESOURCE_NAME_NOT_FOUND) when no resource of that name and type exists.
HRSRC FindResource(HMODULE module, const char* name, ResourceType type);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
const void* LockResource(HGLOBAL loaded);
DWORD SizeofResource(HMODULE module, HRSRC resource);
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

// Test seams: add a resource (replacing one of the same name), remove it again, and make the
// next loads or locks of a named resource fail.
void RegisterResourceForTest(const char* name, ResourceType type, const void* data, std::size_t size);
void UnregisterResourceForTest(const char* name, ResourceType type);
enum class ResourceFault { None, CannotLoad, CannotLock };
void SetResourceFaultForTest(const char* name, ResourceFault fault);
