// The sockets layer, its names: byte order, dotted addresses and host names.

#include "platform/winsock.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/messages.h"
#include "platform/oscalls.h"
#include "platform/winsock_internal.h"

namespace winsock_internal {

namespace {

// ---------------------------------------------------------------------------------------------
// Host names

struct HostAnswer {
  std::string name;
  // In network byte order. address_list points into this vector, so it must not grow or be
  // reassigned once those pointers have been taken.
  std::vector<std::uint32_t> addresses;
  std::vector<char*> address_list;
  // An alias list holding just its terminator: no aliases are reported.
  char* aliases[1] = {nullptr};
  // Points into the other members, so a HostAnswer must not be copied or moved while the entry is
  // in use.
  hostent entry{};
};
// One answer per thread: a returned hostent stays valid until the same thread's next
// gethostbyname, and other threads do not disturb it.
thread_local HostAnswer t_host;
thread_local char t_ntoa[16];

}  // namespace

// Host and module names compare without regard to ASCII letter case.
bool SameAsciiName(const char* a, const char* b) {
  // Strings of different length differ at the shorter one's terminator, so neither is read past
  // its end. Neither pointer may be null.
  for (;; ++a, ++b) {
    // Done by hand rather than with tolower, so that the result does not depend on the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(*a) != lower(*b)) return false;
    if (*a == '\0') return true;
  }
}

namespace {

bool IsLoopback(std::uint32_t network_order) {
  return (reinterpret_cast<const unsigned char*>(&network_order)[0]) == 127;
}

std::string OwnHostName() {
  // Zero-filled, with the last byte kept from the call, so the name is terminated even if it fills
  // the rest.
  char buffer[256] = {};
  if (Os().host_name(buffer, sizeof buffer - 1) != 0) return std::string();
  return std::string(buffer);
}

// Parses one part of a dotted address the way inet_addr does. Advances *text.
bool ParseAddressPart(const char** text, std::uint64_t* value) {
  const char* p = *text;
  unsigned base = 10;
  // A leading 0 means octal and 0x means hexadecimal: "010" is 8 and "0x10" is 16. A lone "0" is
  // complete once skipped, and the digit loop leaves the value 0.
  if (*p == '0') {
    base = 8;
    ++p;
    if (*p == 'x' || *p == 'X') {
      base = 16;
      ++p;
      // Without this, a bare "0x" would pass as zero.
      if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    }
  } else if (!(*p >= '0' && *p <= '9')) {
    return false;
  }
  std::uint64_t v = 0;
  for (;; ++p) {
    unsigned digit;
    if (*p >= '0' && *p <= '9') {
      digit = static_cast<unsigned>(*p - '0');
    } else if (base == 16 && *p >= 'a' && *p <= 'f') {
      digit = static_cast<unsigned>(*p - 'a' + 10);
    } else if (base == 16 && *p >= 'A' && *p <= 'F') {
      digit = static_cast<unsigned>(*p - 'A' + 10);
    } else {
      break;
    }
    // Catches 8 and 9 in an octal part, such as "08".
    if (digit >= base) return false;
    v = v * base + digit;
    // Checked after each digit, so v is at most 32 bits wide before the next multiplication and
    // the 64-bit arithmetic cannot wrap.
    if (v > 0xFFFFFFFFull) return false;
  }
  *value = v;
  *text = p;
  return true;
}

}  // namespace

}  // namespace winsock_internal

using namespace winsock_internal;

// ---------------------------------------------------------------------------------------------
// Entry points: byte order, addresses and host names

namespace ws2 {

std::uint32_t htonl(std::uint32_t host) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(host);
  return host;
}
std::uint16_t htons(std::uint16_t host) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap16(host);
  return host;
}
std::uint32_t ntohl(std::uint32_t network) {
  // Swapping bytes is its own inverse, so one function serves both directions.
  return htonl(network);
}
std::uint16_t ntohs(std::uint16_t network) {
  return htons(network);
}

std::uint32_t inet_addr(const char* text) {
  if (text == nullptr) return INADDR_NONE;
  std::uint64_t parts[4] = {};
  int count = 0;
  const char* p = text;
  for (;;) {
    if (count == 4) return INADDR_NONE;
    // Each dot must be followed by a digit, so "1.2.3." fails here, as does empty text.
    if (!ParseAddressPart(&p, &parts[count])) return INADDR_NONE;
    ++count;
    if (*p != '.') break;
    ++p;
  }
  // Only white space may follow the address.
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  if (*p != '\0') return INADDR_NONE;
  // The last part fills the bytes that the parts before it leave.
  std::uint64_t host = 0;
  // "10.258" has two parts: 10 becomes the top byte and 258 fills the other three, giving
  // 10.0.1.2. A part too large for its bytes is refused rather than cut off.
  switch (count) {
    case 1:
      // No range check is needed: ParseAddressPart already limits a part to 32 bits.
      host = parts[0];
      break;
    case 2:
      if (parts[0] > 0xFF || parts[1] > 0xFFFFFF) return INADDR_NONE;
      host = parts[0] << 24 | parts[1];
      break;
    case 3:
      if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFFFF) return INADDR_NONE;
      host = parts[0] << 24 | parts[1] << 16 | parts[2];
      break;
    default:
      if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFF || parts[3] > 0xFF) return INADDR_NONE;
      host = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
      break;
  }
  return htonl(static_cast<std::uint32_t>(host));
}

char* inet_ntoa(in_addr address) {
  const auto* b = reinterpret_cast<const unsigned char*>(&address.s_addr);
  std::string text = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                     std::to_string(b[3]);
  std::memcpy(t_ntoa, text.c_str(), text.size() + 1);
  return t_ntoa;
}

int gethostname(char* name, int name_length) {
  if (!RequireStarted()) return SOCKET_ERROR;
  if (name == nullptr || name_length <= 0) return Fail(WSAEFAULT);
  const std::string own = OwnHostName();
  if (own.empty()) return Fail(WSAENETDOWN);
  // The terminator must fit as well: a name of 4 characters needs a length of 5. On failure
  // nothing is written to the buffer.
  if (static_cast<int>(own.size()) + 1 > name_length) return Fail(WSAEFAULT);
  std::memcpy(name, own.c_str(), own.size() + 1);
  return 0;
}

hostent* gethostbyname(const char* name) {
  if (!RequireStarted()) return nullptr;
  const std::string own = OwnHostName();
  // A null name asks for this host; own outlives every use of the pointer below.
  if (name == nullptr) name = own.c_str();
  const bool own_name = !own.empty() && SameAsciiName(own.c_str(), name);
  HostAnswer& answer = t_host;
  answer.addresses.clear();
  std::string official;
  std::vector<std::uint32_t> found;
  const OsLookupResult result = Os().host_lookup(name, &official, &found);
  // A failed lookup is fatal only for other hosts; the own name can still be answered from the
  // local addresses.
  if (!own_name && result != OsLookupResult::Found) {
    Fail(result == OsLookupResult::TryAgain ? WSATRY_AGAIN
         : result == OsLookupResult::Failed ? WSANO_RECOVERY
                                            : WSAHOST_NOT_FOUND);
    return nullptr;
  }
  if (own_name) {
    // The host's own name answers with the addresses the network sees first, as a Winsock host
    // lists them; a resolver that gives only 127.0.1.1 would otherwise hide them.
    const std::uint32_t local = Os().preferred_local_address();
    if (local != 0) answer.addresses.push_back(local);
    if (found.empty() || IsLoopback(found.front())) {
      std::vector<std::uint32_t> interfaces;
      if (Os().interface_addresses(&interfaces) == 0)
        answer.addresses.insert(answer.addresses.end(), interfaces.begin(), interfaces.end());
    }
    answer.addresses.insert(answer.addresses.end(), found.begin(), found.end());
    if (answer.addresses.empty()) answer.addresses.push_back(htonl(INADDR_LOOPBACK));
    if (official.empty()) official = own;
    std::vector<std::uint32_t> unique;
    for (std::uint32_t address : answer.addresses)
      if (std::find(unique.begin(), unique.end(), address) == unique.end()) unique.push_back(address);
    answer.addresses = std::move(unique);
  } else {
    answer.addresses = std::move(found);
  }
  answer.name = official;
  answer.address_list.clear();
  // Runs only once the address list is final, and by reference, because the stored pointers must
  // lead to the vector's elements and not to a loop copy.
  for (std::uint32_t& address : answer.addresses)
    answer.address_list.push_back(reinterpret_cast<char*>(&address));
  // Callers find the end of the list by this null.
  answer.address_list.push_back(nullptr);
  answer.entry.h_name = answer.name.data();
  answer.entry.h_aliases = answer.aliases;
  answer.entry.h_addrtype = AF_INET;
  answer.entry.h_length = 4;
  answer.entry.h_addr_list = answer.address_list.data();
  return &answer.entry;
}

}  // namespace ws2
