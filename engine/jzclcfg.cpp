/*
 * Answers which protocol and server name the client uses: an override slot when one is set,
 * otherwise string values under a machine-wide registry key. The key's path is built from the
 * client message table on each call, so that table has to be open first; without it the path is
 * only the suffix. A failed registry read counts as a missing value, and the caller then gets the
 * defaults. The other functions convert between protocol values and their two sets of names.
 */
#include "engine/jzclcfg.h"

#include <string>
#include <vector>

#include "engine/jzclbase.h"
#include "engine/jzsrmgr.h"
#include "platform/registry.h"

namespace {

constexpr std::int32_t kEngineKeyText = 1009;
constexpr std::string_view kConfigurationSuffix = "\\Client Configuration";
constexpr TjzProtocolType kDefaultProtocolClass = ptSingleUser;

constinit std::optional<TjzProtocolType> g_protocol_override;
constinit std::optional<std::string> g_server_name_override;

// A string value of the client configuration; nullopt when the key or the value is missing (or
// is not a string, or cannot be had in the ANSI page).
std::optional<std::string> ReadConfigurationString(const char* value_name) {
  const ShortString key_text = ClientConfigKey();
  const std::string path(key_text.View());
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  std::optional<std::string> result;
  DWORD type = REG_NONE;
  DWORD size = 0;
  // The first query asks only for type and size. A value of another type, such as REG_EXPAND_SZ or
  // a number, counts as missing.
  if (RegQueryValueEx(key, value_name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ) {
    // The extra byte keeps the buffer non-empty for a value of size 0.
    std::vector<BYTE> data(size + 1, 0);
    DWORD got = size;
    // The value can change between the two queries, so the type is tested again; one that has
    // grown fails the call and counts as missing.
    if (RegQueryValueEx(key, value_name, nullptr, &type, data.data(), &got) == ERROR_SUCCESS &&
        type == REG_SZ) {
      const std::string text(reinterpret_cast<const char*>(data.data()), got);
      // The size usually includes the terminator: "TCP/IP" arrives as 7 bytes and is cut to 6.
      // Without a NUL the whole text is kept.
      result = text.substr(0, text.find('\0'));  // the value ends at its first NUL
    }
  }
  RegCloseKey(key);
  return result;
}

}  // namespace

std::string_view ProtocolTypeName(TjzProtocolType type) {
  switch (type) {
    case ptSingleUser:
      return "ptSingleUser";
    case ptTCPIP:
      return "ptTCPIP";
    case ptIPXSPX:
      return "ptIPXSPX";
    case ptRegistry:
      return "ptRegistry";
  }
  return "";
}

std::optional<TjzProtocolType> ProtocolTypeFromName(std::string_view name) {
  for (TjzProtocolType type : {ptSingleUser, ptTCPIP, ptIPXSPX, ptRegistry})
    if (name == ProtocolTypeName(type)) return type;
  return std::nullopt;
}

std::string_view ProtocolClassName(TjzProtocolType protocol_class) {
  switch (protocol_class) {
    case ptSingleUser:
      return "Single User";
    case ptTCPIP:
      return "TCP/IP";
    case ptIPXSPX:
      return "IPX/SPX";
    case ptRegistry:
      break;
  }
  return "";
}

ShortString ClientConfigKey() {
  ShortString key;
  if (ClientStringTable != nullptr) key = ClientStringTable->GetText(kEngineKeyText);
  key.Append(kConfigurationSuffix);
  return key;
}

void GetClientProtocol(TjzProtocolType& protocol_class, ShortString& name) {
  if (g_protocol_override) {
    protocol_class = *g_protocol_override;
    name = ProtocolClassName(protocol_class);
    return;
  }
  name = ShortString();
  std::optional<std::string> read;
  try {
    read = ReadConfigurationString("Protocol");
  } catch (const std::exception&) {
    read.reset();  // a key text that cannot be read is a missing configuration
  }
  if (read) {
    name = ShortString(std::string_view(*read).substr(0, 255));
    for (TjzProtocolType candidate : {ptTCPIP, ptIPXSPX, ptSingleUser}) {
      // Only the comparison ignores case: "tcp/ip" selects ptTCPIP and leaves name in lower case.
      if (CompareShortStrNoCase(name.View(), ProtocolClassName(candidate), 255) == 0) {
        protocol_class = candidate;
        return;
      }
    }
  }
  // Unknown text ends here too, and its name is replaced so that name and class agree.
  protocol_class = kDefaultProtocolClass;
  name = ProtocolClassName(kDefaultProtocolClass);
}

void GetClientServerName(ShortStr<63>& name) {
  if (g_server_name_override) {
    name = ShortStr<63>(std::string_view(*g_server_name_override).substr(0, 63));
    return;
  }
  std::optional<std::string> read;
  try {
    read = ReadConfigurationString("ServerName");
  } catch (const std::exception&) {
    read.reset();
  }
  // The default server name is empty.
  name = ShortStr<63>(read ? std::string_view(*read).substr(0, 63) : std::string_view());
}

TjzProtocolType ProtocolFromName(std::string_view name) {
  // Case matters here, unlike in GetClientProtocol: "tcp/ip" gives ptSingleUser.
  if (name == "IPX/SPX") return ptIPXSPX;
  if (name == "TCP/IP") return ptTCPIP;
  return ptSingleUser;
}

void SetClientProtocolOverride(std::optional<TjzProtocolType> protocol_class) {
  g_protocol_override = protocol_class;
}

void SetClientServerNameOverride(std::optional<std::string> server_name) {
  g_server_name_override = std::move(server_name);
}
