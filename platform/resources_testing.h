#pragma once
// Resources a test adds over the generated ones: only tests include this header. Faults of loading
// and locking come from the OS seam (Os().resource_fault).

#include <cstddef>

#include "platform/resources.h"

// Adds a resource, shadowing a generated one of the same name and type, and removes it again.
void RegisterTestResource(const char* name, ResourceType type, const void* data, std::size_t size);
void UnregisterTestResource(const char* name, ResourceType type);
