#pragma once
// Test settings served through the OS seam's table: the broadcast redirect and the preferred local
// address of the socket layer, and faults of the program's resources. A test (or its fixture) holds
// the scope object while it uses the setters; the settings may be read from any thread meanwhile,
// and the scope's end clears them and puts the real entries back.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/oscalls.h"
#include "platform/oscalls_testing.h"

namespace os_seam_settings {

inline std::atomic<std::uint32_t> preferred_address{0};
inline std::mutex lock;
inline std::vector<std::uint32_t> broadcast_redirect;        // guarded by lock
inline std::map<std::string, ResourceFault> resource_faults;  // guarded by lock; upper-case names

inline std::uint32_t PreferredAddress() {
  return preferred_address.load();
}
inline void RedirectBroadcast(std::vector<std::uint32_t>* addresses) {
  const std::lock_guard<std::mutex> hold(lock);
  *addresses = broadcast_redirect;
}
inline ResourceFault FaultOf(const char* name) {
  const std::lock_guard<std::mutex> hold(lock);
  auto it = resource_faults.find(name);
  return it == resource_faults.end() ? ResourceFault::None : it->second;
}

}  // namespace os_seam_settings

// This host's own-name lookup answers this IPv4 address (network order) first; 0 removes it.
inline void SetLocalAddressForTest(std::uint32_t address) {
  os_seam_settings::preferred_address.store(address);
}
// Datagrams to INADDR_BROADCAST go to each of these IPv4 addresses (network order) instead, with
// the same port; an empty list removes the redirect.
inline void SetBroadcastRedirectForTest(std::vector<std::uint32_t> addresses) {
  const std::lock_guard<std::mutex> hold(os_seam_settings::lock);
  os_seam_settings::broadcast_redirect = std::move(addresses);
}
// Every load (CannotLoad) or lock (CannotLock) of the named resource fails until the fault is set
// back to None. Names compare without regard to ASCII letter case.
inline void SetResourceFaultForTest(const char* name, ResourceFault fault) {
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const std::lock_guard<std::mutex> hold(os_seam_settings::lock);
  if (fault == ResourceFault::None)
    os_seam_settings::resource_faults.erase(upper);
  else
    os_seam_settings::resource_faults[upper] = fault;
}

// Installs the entries for its scope. REQUIRES: made before, and ended after, any thread that
// reads them (hooks are installed and removed in LIFO order on one thread).
class ScopedOsSeamSettings {
 public:
  ScopedOsSeamSettings() = default;
  ~ScopedOsSeamSettings() {
    SetLocalAddressForTest(0);
    SetBroadcastRedirectForTest({});
    const std::lock_guard<std::mutex> hold(os_seam_settings::lock);
    os_seam_settings::resource_faults.clear();
  }
  ScopedOsSeamSettings(const ScopedOsSeamSettings&) = delete;
  ScopedOsSeamSettings& operator=(const ScopedOsSeamSettings&) = delete;

 private:
  ScopedOsHook<decltype(OsCalls::preferred_local_address)> preferred_{&OsCalls::preferred_local_address,
                                                                      &os_seam_settings::PreferredAddress};
  ScopedOsHook<decltype(OsCalls::broadcast_redirect)> redirect_{&OsCalls::broadcast_redirect,
                                                                &os_seam_settings::RedirectBroadcast};
  ScopedOsHook<decltype(OsCalls::resource_fault)> faults_{&OsCalls::resource_fault, &os_seam_settings::FaultOf};
};
