#include "platform/resources.h"
#include "platform/resources_testing.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/errors.h"

// Resource handles are keys into the registry below, never addresses. A found resource (HRSRC) and
// its loaded form (HGLOBAL) share one key; a key dies when its entry is replaced or removed, so a
// handle kept across that is refused.

namespace {

struct Entry {
  std::uintptr_t key;
  const unsigned char* data;
  std::size_t size;
  std::string name;  // upper-cased
  ResourceType type;
};

using NameKey = std::pair<std::string, ResourceType>;

struct Registry {
  std::mutex lock;
  // Guarded by lock. Test entries shadow generated ones of the same name and type.
  std::map<NameKey, Entry> generated;
  std::map<NameKey, Entry> test;
  std::uintptr_t next_key = 1;
};

// Never destroyed, so resources stay readable from units' exit code.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// Resource names compare without regard to ASCII letter case, as the original platform's do.
std::string Upper(const char* name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool IsOwnModule(HMODULE module) {
  return module == nullptr || module == MainInstance();
}

// REQUIRES: registry lock held. Finds a live entry by its key.
const Entry* FindByKeyLocked(Registry& registry, std::uintptr_t key) {
  for (const auto* map : {&registry.test, &registry.generated})
    for (const auto& [name, entry] : *map)
      if (entry.key == key) return &entry;
  return nullptr;
}

std::uintptr_t KeyOf(const void* handle) {
  return reinterpret_cast<std::uintptr_t>(handle);
}

void Put(std::map<NameKey, Entry>& map, Registry& registry, const char* name, ResourceType type,
         const void* data, std::size_t size) {
  std::string upper = Upper(name);
  auto it = map.find({upper, type});
  // Registering the same bytes again (a second start-up) keeps the entry and its handles valid.
  if (it != map.end() && it->second.data == data && it->second.size == size) return;
  map[{upper, type}] = Entry{registry.next_key++, static_cast<const unsigned char*>(data), size, upper, type};
}

}  // namespace

HMODULE MainInstance() {
  // A constant that no real address can collide with; it is only ever compared.
  return reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(0x400000));
}

HRSRC FindResource(HMODULE module, const char* name, ResourceType type) {
  if (!IsOwnModule(module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  NameKey key{Upper(name), type};
  for (const auto* map : {&registry.test, &registry.generated}) {
    auto it = map->find(key);
    if (it != map->end()) return reinterpret_cast<HRSRC>(it->second.key);
  }
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return nullptr;
}

HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
  if (!IsOwnModule(module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  const Entry* entry = FindByKeyLocked(registry, KeyOf(resource));
  if (entry == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (Os().resource_fault(entry->name.c_str()) == ResourceFault::CannotLoad) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HGLOBAL>(entry->key);
}

const void* LockResource(HGLOBAL loaded) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  const Entry* entry = FindByKeyLocked(registry, KeyOf(loaded));
  if (entry == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (Os().resource_fault(entry->name.c_str()) == ResourceFault::CannotLock) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  return entry->data;
}

DWORD SizeofResource(HMODULE module, HRSRC resource) {
  if (!IsOwnModule(module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  const Entry* entry = FindByKeyLocked(registry, KeyOf(resource));
  if (entry == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<DWORD>(entry->size);
}

BOOL FreeResource(HGLOBAL loaded) {
  // Resources are part of the program image and never unloaded; as on the original platform the
  // call does nothing and returns FALSE.
  return FALSE;
}

void RegisterResources(const ResourceEntry* entries, std::size_t count) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  for (std::size_t i = 0; i < count; ++i)
    Put(registry.generated, registry, entries[i].name, entries[i].type, entries[i].data, entries[i].size);
}

void RegisterTestResource(const char* name, ResourceType type, const void* data, std::size_t size) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  Put(registry.test, registry, name, type, data, size);
}

void UnregisterTestResource(const char* name, ResourceType type) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  registry.test.erase({Upper(name), type});
}
