/*
 * Binds Winsock at run time and lays thin wrappers over it. A load fills one process-wide table of
 * function pointers under a lock and publishes a nonzero version last; the wrappers and host
 * lookups test that version before they call through the table. A failed wrapper call becomes an
 * exception built from the last socket error, while the host lookups answer false. The address
 * text conversions work without the table. Unloading empties the table and sets the version back
 * to 0, so later calls are refused instead of going through null pointers.
 */
#include "engine/jzllwsck.h"
#include "engine/jzllwsck_testing.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "classlib/system.h"
#include "engine/jzsrmgr.h"
#include "platform/resources.h"
#include "platform/sync.h"

TjzStringResource* WinsockErrorStringTable = nullptr;

namespace {

// The loader's state. Written only under LoadLock(); `version` and `families` are also read
// without it, after a load has returned.
struct Loader {
  // Set as soon as a load begins, so a failed load is remembered too; version alone cannot tell
  // "failed" from "not tried yet".
  bool attempted = false;
  HMODULE library = nullptr;
  bool started = false;  // WSAStartup succeeded
  TjzWinsockEntryPoints api{};
  std::atomic<std::uint8_t> version{0};
  std::atomic<std::uint8_t> families{0};
};

Loader& TheLoader() {
  static Loader* loader = new Loader;  // never destroyed: the units' exit code still unloads
  return *loader;
}

CriticalSection& LoadLock() {
  static CriticalSection* lock = new CriticalSection;
  return *lock;
}

// F is deduced from the slot, so the cast matches each member's own signature. On a miss the slot
// keeps its value, which is what leaves an optional entry null.
template <typename F>
bool Resolve(HMODULE module, const char* name, F& slot) {
  FARPROC proc = GetProcAddress(module, name);
  if (proc == nullptr) return false;
  slot = reinterpret_cast<F>(proc);
  return true;
}

// Every entry point, in the order of the list; WSAEnumProtocolsA only for Winsock 2.2.
bool ResolveAll(HMODULE m, bool winsock2, TjzWinsockEntryPoints& a) {
  // The chain stops at the first name that is missing, leaving the later slots null, so a false
  // result means the table is only partly filled and must not be published.
  return Resolve(m, "accept", a.accept) && Resolve(m, "bind", a.bind) &&
         Resolve(m, "closesocket", a.closesocket) && Resolve(m, "connect", a.connect) &&
         Resolve(m, "getpeername", a.getpeername) && Resolve(m, "getsockname", a.getsockname) &&
         Resolve(m, "getsockopt", a.getsockopt) && Resolve(m, "htonl", a.htonl) &&
         Resolve(m, "htons", a.htons) && Resolve(m, "inet_addr", a.inet_addr) &&
         Resolve(m, "inet_ntoa", a.inet_ntoa) && Resolve(m, "ioctlsocket", a.ioctlsocket) &&
         Resolve(m, "listen", a.listen) && Resolve(m, "ntohl", a.ntohl) && Resolve(m, "ntohs", a.ntohs) &&
         Resolve(m, "recv", a.recv) && Resolve(m, "recvfrom", a.recvfrom) && Resolve(m, "select", a.select) &&
         Resolve(m, "send", a.send) && Resolve(m, "sendto", a.sendto) &&
         Resolve(m, "setsockopt", a.setsockopt) && Resolve(m, "shutdown", a.shutdown) &&
         Resolve(m, "socket", a.socket) && Resolve(m, "gethostbyaddr", a.gethostbyaddr) &&
         Resolve(m, "gethostbyname", a.gethostbyname) && Resolve(m, "gethostname", a.gethostname) &&
         Resolve(m, "getservbyport", a.getservbyport) && Resolve(m, "getservbyname", a.getservbyname) &&
         Resolve(m, "getprotobynumber", a.getprotobynumber) &&
         Resolve(m, "getprotobyname", a.getprotobyname) && Resolve(m, "WSAStartup", a.WSAStartup) &&
         Resolve(m, "WSACleanup", a.WSACleanup) &&
         (!winsock2 || Resolve(m, "WSAEnumProtocolsA", a.WSAEnumProtocolsA)) &&
         Resolve(m, "WSASetLastError", a.WSASetLastError) &&
         Resolve(m, "WSAGetLastError", a.WSAGetLastError) && Resolve(m, "WSAIsBlocking", a.WSAIsBlocking) &&
         Resolve(m, "WSAUnhookBlockingHook", a.WSAUnhookBlockingHook) &&
         Resolve(m, "WSASetBlockingHook", a.WSASetBlockingHook) &&
         Resolve(m, "WSACancelBlockingCall", a.WSACancelBlockingCall) &&
         Resolve(m, "WSAAsyncGetServByName", a.WSAAsyncGetServByName) &&
         Resolve(m, "WSAAsyncGetServByPort", a.WSAAsyncGetServByPort) &&
         Resolve(m, "WSAAsyncGetProtoByName", a.WSAAsyncGetProtoByName) &&
         Resolve(m, "WSAAsyncGetProtoByNumber", a.WSAAsyncGetProtoByNumber) &&
         Resolve(m, "WSAAsyncGetHostByName", a.WSAAsyncGetHostByName) &&
         Resolve(m, "WSAAsyncGetHostByAddr", a.WSAAsyncGetHostByAddr) &&
         Resolve(m, "WSACancelAsyncRequest", a.WSACancelAsyncRequest) &&
         Resolve(m, "WSAAsyncSelect", a.WSAAsyncSelect);
}

// The families of the installed protocols. A failure other than a short buffer leaves none.
std::uint8_t EnumerateFamilies(const TjzWinsockEntryPoints& api) {
  std::vector<std::uint8_t> buffer(32, 0);
  DWORD length = 0;
  // The first call passes length 0, so with protocols installed it fails with WSAENOBUFS and
  // stores the needed byte count in length. The second call then gets a buffer of exactly that
  // size: for two records, 2 * sizeof(WSAPROTOCOL_INFOA) bytes.
  int count = api.WSAEnumProtocolsA(nullptr, reinterpret_cast<WSAPROTOCOL_INFOA*>(buffer.data()), &length);
  if (count == SOCKET_ERROR && api.WSAGetLastError() == WSAENOBUFS) {
    buffer.assign(length, 0);
    count = api.WSAEnumProtocolsA(nullptr, reinterpret_cast<WSAPROTOCOL_INFOA*>(buffer.data()), &length);
  }
  std::uint8_t families = 0;
  if (count == SOCKET_ERROR) return families;
  for (int i = 0; i < count; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) * sizeof(WSAPROTOCOL_INFOA);
    if (at + sizeof(WSAPROTOCOL_INFOA) > buffer.size()) break;  // never read past what the buffer holds
    WSAPROTOCOL_INFOA record;
    // Copied out because a byte vector's storage is not typed as records; the strings that some
    // providers place after the records are not touched.
    std::memcpy(&record, buffer.data() + at, sizeof record);
    if (record.iAddressFamily == AF_INET) families |= wfTCPIP;
    if (record.iAddressFamily == AF_IPX) families |= wfIPXSPX;
  }
  return families;
}

// Unloads and forgets the library. REQUIRES: LoadLock() is held.
void UnloadLocked(Loader& loader) {
  // WSACleanup is called through the table and lives in the library, so it has to run before
  // FreeLibrary and before the table is cleared. It is skipped when WSAStartup did not succeed, as
  // the two calls must pair up.
  if (loader.library != nullptr) {
    if (loader.started) loader.api.WSACleanup();
    FreeLibrary(loader.library);
  }
  loader.library = nullptr;
  loader.started = false;
  loader.api = TjzWinsockEntryPoints{};
  loader.version = 0;
  loader.families = 0;
}

// Builds the arguments for the message: the code twice, since the format shows it in two
// notations, then its text. Without a string table the text stays empty, so an error raised
// outside the unit's life still gets a message.
TVarRecs WinsockErrorArguments(int socket_error) {
  std::string text;
  if (WinsockErrorStringTable != nullptr) {
    try {
      text = WinsockErrorStringTable->GetText(socket_error);
    } catch (const EjzStringResourceError&) {
      text.clear();  // a table that cannot be read gives the message with empty brackets
    }
  }
  if (text.size() > 255) text.resize(255);
  return TVarRecs{std::int32_t{socket_error}, std::int32_t{socket_error}, text};
}

// Closes a socket when it goes out of scope, unless released.
class SocketGuard {
 public:
  explicit SocketGuard(SOCKET s) : s_(s) {}
  ~SocketGuard() { WinsockCloseSocket(s_); }
  // Not copyable: two guards on one handle would close it twice, and the second close could hit a
  // new socket that was given the same number.
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;

 private:
  SOCKET s_;
};

bool Loaded() {
  return TheLoader().version.load() != 0;
}

}  // namespace

const TjzWinsockEntryPoints& Winsock() {
  return TheLoader().api;
}

std::uint8_t WinsockVersion() {
  return TheLoader().version.load();
}

std::uint8_t SupportedFamilies() {
  return TheLoader().families.load();
}

bool LoadWinsock() {
  // Callers that arrive during a load wait here and then get its result from the attempted branch.
  CriticalSectionLock guard(LoadLock());
  Loader& loader = TheLoader();
  if (loader.attempted) return loader.version.load() != 0;
  loader.attempted = true;
  loader.version = 0;
  struct Candidate {
    const char* file;
    WORD requested;
    std::uint8_t version;
  };
  const Candidate kCandidates[] = {{"ws2_32.dll", MAKEWORD(2, 2), 2}, {"wsock32.dll", MAKEWORD(1, 1), 1}};
  const Candidate* taken = nullptr;
  // Takes the first library that loads and stops. The choice is final: if ws2_32.dll loads but
  // lacks a required name, the load fails without turning to wsock32.dll.
  for (const Candidate& candidate : kCandidates) {
    if (!LibraryExists(candidate.file)) continue;
    loader.library = LoadLibrary(candidate.file);
    if (loader.library != nullptr) {
      taken = &candidate;
      break;
    }
  }
  if (taken == nullptr) return false;
  // A missing entry point leaves the library loaded until the unit's exit, unusable.
  TjzWinsockEntryPoints api{};
  // Resolved into a local table, so a partial result never reaches the shared one.
  if (!ResolveAll(loader.library, taken->version == 2, api)) return false;
  // Optional: without it the slot stays null and the links send one buffer a call.
  if (taken->version == 2) Resolve(loader.library, "WSASend", api.WSASend);
  // The shared table must be filled before WSAStartup and the enumeration, which are called
  // through it.
  loader.api = api;
  WSADATA data;
  if (loader.api.WSAStartup(taken->requested, &data) != 0) return false;
  loader.started = true;
  // Winsock 1.1 has no WSAEnumProtocolsA to ask, so both families are reported for it.
  loader.families =
      taken->version == 1 ? static_cast<std::uint8_t>(wfTCPIP | wfIPXSPX) : EnumerateFamilies(loader.api);
  // Stored last, because readers without the lock take a nonzero version to mean that the table
  // and the families are complete.
  loader.version = taken->version;
  return true;
}

// Leaves attempted set, so LoadWinsock keeps answering false after an unload until Initialize or
// ResetWinsockLoader clears the flag.
void UnloadWinsock() {
  CriticalSectionLock guard(LoadLock());
  Loader& loader = TheLoader();
  if (loader.attempted) UnloadLocked(loader);
}

void ResetWinsockLoader() {
  CriticalSectionLock guard(LoadLock());
  Loader& loader = TheLoader();
  UnloadLocked(loader);
  loader.attempted = false;
}

EjzWinsockException::EjzWinsockException(int socket_error)
    : EjzCommsException(GeneralStringTable, kErrorUnexpectedWinsock, WinsockErrorArguments(socket_error)),
      socket_error_(socket_error) {}

EjzWinsockException::EjzWinsockException(TjzStringResource* table, std::int32_t id)
    : EjzCommsException(table, id) {}

namespace {

// Call it directly after the failing call: another Winsock call on the same thread can replace the
// last error.
[[noreturn]] void RaiseLastWinsockError() {
  throw EjzWinsockException(Winsock().WSAGetLastError());
}

// Keeps the wrappers from calling through a null slot. The code is supplied here because
// WSAGetLastError is itself an entry of the table.
void RequireLoaded() {
  if (!Loaded()) throw EjzWinsockException(WSANOTINITIALISED);
}

}  // namespace

SOCKET WinsockSocket(int family, int type, int protocol) {
  RequireLoaded();
  const SOCKET s = Winsock().socket(family, type, protocol);
  if (s == INVALID_SOCKET) RaiseLastWinsockError();
  return s;
}

void WinsockAsyncSelect(SOCKET s, HWND window, long events) {
  RequireLoaded();
  // WSAAsyncSelect also switches the socket to non-blocking mode, which is why WSAEWOULDBLOCK is
  // an ordinary outcome in WinsockCheck.
  if (Winsock().WSAAsyncSelect(s, window, SocketNotifyMessage, events) == SOCKET_ERROR)
    RaiseLastWinsockError();
}

void WinsockGetSockOpt(SOCKET s, int level, int option, void* value, int length) {
  RequireLoaded();
  // getsockopt overwrites the size with the number of bytes it stored; the copy takes that value,
  // and the caller is not told it.
  int size = length;
  if (Winsock().getsockopt(s, level, option, static_cast<char*>(value), &size) == SOCKET_ERROR)
    RaiseLastWinsockError();
}

void WinsockSetSockOpt(SOCKET s, int level, int option, const void* value, int length) {
  RequireLoaded();
  if (Winsock().setsockopt(s, level, option, static_cast<const char*>(value), length) == SOCKET_ERROR)
    RaiseLastWinsockError();
}

void WinsockCloseSocket(SOCKET s) {
  // Also does nothing once Winsock is unloaded, when the table's slots are null.
  if (s == INVALID_SOCKET || !Loaded()) return;
  Winsock().shutdown(s, SD_BOTH);
  Winsock().closesocket(s);
}

void WinsockCheck(int result, bool is_connect) {
  if (result != SOCKET_ERROR) return;
  // Reads the thread's last error, so no other Winsock call may come between the checked call and
  // this one. A connect still in progress gives SOCKET_ERROR with WSAEWOULDBLOCK and returns
  // normally; WSAECONNREFUSED raises.
  const int error = Loaded() ? Winsock().WSAGetLastError() : WSANOTINITIALISED;
  if (error == 0 || error == WSAEWOULDBLOCK) return;
  if (is_connect && (error == WSAEINVAL || error == WSAEALREADY || error == WSAEISCONN)) return;
  throw EjzWinsockException(error);
}

ShortStr<31> IPv4ToText(std::uint32_t address) {
  // The text routines need no started Winsock: the stand-in's own conversions are used.
  return ShortStr<31>(ws2::inet_ntoa(in_addr{address}));
}

std::string IPXAddressToText(const std::uint8_t (&network)[4], const std::uint8_t (&node)[6]) {
  // 8 network digits, the colon, 12 node digits and 5 dashes make 26 characters; the 27th holds
  // the terminator.
  char text[27];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X:%02X-%02X-%02X-%02X-%02X-%02X", network[0], network[1],
                network[2], network[3], node[0], node[1], node[2], node[3], node[4], node[5]);
  return std::string(text);
}

bool TextToIPv4(std::string_view text, std::uint32_t& address) {
  // The copy also supplies the terminating null that inet_addr needs and a string_view does not
  // promise.
  const std::string cut(text.substr(0, 31));
  address = ws2::inet_addr(cut.c_str());
  return address != INADDR_NONE;
}

// Works one character at a time. "0000000A:00-1B" fills the network with 00 00 00 0A, then the
// colon moves on to the node, which starts 00 1B; node bytes the text doesn't reach keep the
// caller's zeros. A false result can leave both arrays partly written.
bool TextToIPXAddress(std::string_view text, std::uint8_t (&network)[4], std::uint8_t (&node)[6]) {
  bool in_node = false;
  std::size_t count = 0;  // bytes completed in the current part
  bool low_half = false;  // the next digit is the second of its pair
  for (const char raw : text) {
    const char c = raw >= 'a' && raw <= 'z' ? static_cast<char>(raw - 32) : raw;
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit >= 0) {
      const std::size_t limit = in_node ? 6 : 4;
      if (count >= limit) return false;  // more digits than the part holds
      std::uint8_t& byte = in_node ? node[count] : network[count];
      // The high digit replaces the whole byte and the low digit is merged in: '1' stores 0x10,
      // then 'B' makes it 0x1B. Only the low digit advances count.
      if (!low_half) {
        byte = static_cast<std::uint8_t>(digit << 4);
        low_half = true;
      } else {
        byte = static_cast<std::uint8_t>(byte | digit);
        low_half = false;
        ++count;
      }
    } else if (c == ':' || c == '-') {
      if (!in_node) {
        in_node = true;
        count = 0;
      }
      low_half = false;
    } else {
      return false;
    }
  }
  return true;
}

bool LookUpHost(std::string_view text, ShortStr<31>& name, std::uint32_t& address) {
  if (!Loaded()) return false;
  const std::string host(text);
  const hostent* answer = Winsock().gethostbyname(host.c_str());
  if (answer == nullptr || answer->h_addr_list == nullptr || answer->h_addr_list[0] == nullptr) return false;
  // The answer lives in storage that Winsock owns and reuses on the thread's next lookup, so the
  // address and name are copied out at once.
  std::memcpy(&address, answer->h_addr_list[0], 4);
  name = ShortStr<31>(answer->h_name != nullptr ? answer->h_name : "");
  return true;
}

bool GetLocalHostAddress(int index, ShortStr<31>& name, std::uint32_t& address) {
  if (!Loaded() || index < -1) return false;
  char host[256] = {};
  if (Winsock().gethostname(host, sizeof host) != 0) return false;
  const hostent* answer = Winsock().gethostbyname(host);
  if (answer == nullptr) return false;
  if (index == -1) {
    name = ShortStr<31>(answer->h_name != nullptr ? answer->h_name : host);
    address = 0;
    return true;
  }
  if (answer->h_addr_list == nullptr) return false;
  // The list ends with a null pointer and carries no length, so each earlier entry is tested
  // before the one asked for is read. For index 2, entries 0 and 1 must exist before entry 2 is
  // looked at.
  for (int i = 0; i < index; ++i)
    if (answer->h_addr_list[i] == nullptr) return false;
  if (answer->h_addr_list[index] == nullptr) return false;
  name = ShortStr<31>(answer->h_name != nullptr ? answer->h_name : host);
  std::memcpy(&address, answer->h_addr_list[index], 4);
  return true;
}

bool GetIPXLocalAddress(std::uint8_t (&network)[4], std::uint8_t (&node)[6]) {
  const SOCKET s = WinsockSocket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX);
  // Closes the socket on return and also when WinsockGetSockOpt raises. Failures of the socket and
  // option calls leave as exceptions, so a normal return is always true.
  SocketGuard close(s);
  sockaddr_ipx any{};
  any.sa_family = AF_IPX;
  Winsock().bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any);  // its result is not looked at
  IPX_ADDRESS_DATA data{};
  data.adapternum = 0;
  WinsockGetSockOpt(s, NSPROTO_IPX, IPX_ADDRESS, &data, sizeof data);
  std::memcpy(network, data.netnum, 4);
  std::memcpy(node, data.nodenum, 6);
  return true;
}

namespace unit_jzllwsck {

void Initialize() {
  OpenStringTable(WinsockErrorStringTable, "JZ_WINSOCK_ERROR_STRINGS");
  CriticalSectionLock guard(LoadLock());
  Loader& loader = TheLoader();
  // A library that is already loaded is kept with its state; otherwise the earlier attempt is
  // forgotten, so a new start of the unit can load again.
  if (loader.library == nullptr) {
    loader.attempted = false;
    loader.version = 0;
  }
}

void Finalize() {
  FreeAndNil(WinsockErrorStringTable);
  UnloadWinsock();
}

}  // namespace unit_jzllwsck
