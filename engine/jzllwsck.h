#pragma once
// The Winsock unit: loading Winsock and resolving its entry points, the socket-error exception
// and the wrappers that raise it, IPv4 and IPX address texts, and this host's own address.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/jzllbase.h"
#include "engine/jzllexcp.h"
#include "platform/winsock.h"

class TjzStringResource;

// "JZ_WINSOCK_ERROR_STRINGS" (ids 10004-11004); nullptr outside this unit's life.
extern TjzStringResource* WinsockErrorStringTable;

// The message that carries socket notifications to a protocol's window.
constexpr UINT SocketNotifyMessage = 5105;

// The entry points, resolved by name from the loaded module, in the order they are resolved.
// The ones this system never calls are typed as the stand-in's stub.
struct TjzWinsockEntryPoints {
  using Stub = int (*)();
  decltype(&ws2::accept) accept;
  decltype(&ws2::bind) bind;
  decltype(&ws2::closesocket) closesocket;
  decltype(&ws2::connect) connect;
  decltype(&ws2::getpeername) getpeername;
  decltype(&ws2::getsockname) getsockname;
  decltype(&ws2::getsockopt) getsockopt;
  decltype(&ws2::htonl) htonl;
  decltype(&ws2::htons) htons;
  decltype(&ws2::inet_addr) inet_addr;
  decltype(&ws2::inet_ntoa) inet_ntoa;
  decltype(&ws2::ioctlsocket) ioctlsocket;
  decltype(&ws2::listen) listen;
  decltype(&ws2::ntohl) ntohl;
  decltype(&ws2::ntohs) ntohs;
  decltype(&ws2::recv) recv;
  decltype(&ws2::recvfrom) recvfrom;
  Stub select;
  decltype(&ws2::send) send;
  decltype(&ws2::sendto) sendto;
  decltype(&ws2::setsockopt) setsockopt;
  decltype(&ws2::shutdown) shutdown;
  decltype(&ws2::socket) socket;
  Stub gethostbyaddr;
  decltype(&ws2::gethostbyname) gethostbyname;
  decltype(&ws2::gethostname) gethostname;
  Stub getservbyport;
  Stub getservbyname;
  Stub getprotobynumber;
  Stub getprotobyname;
  decltype(&ws2::WSAStartup) WSAStartup;
  decltype(&ws2::WSACleanup) WSACleanup;
  decltype(&ws2::WSAEnumProtocolsA) WSAEnumProtocolsA;  // Winsock 2.2 only; null with 1.1
  decltype(&ws2::WSASetLastError) WSASetLastError;
  decltype(&ws2::WSAGetLastError) WSAGetLastError;
  Stub WSAIsBlocking;
  Stub WSAUnhookBlockingHook;
  Stub WSASetBlockingHook;
  Stub WSACancelBlockingCall;
  Stub WSAAsyncGetServByName;
  Stub WSAAsyncGetServByPort;
  Stub WSAAsyncGetProtoByName;
  Stub WSAAsyncGetProtoByNumber;
  Stub WSAAsyncGetHostByName;
  Stub WSAAsyncGetHostByAddr;
  Stub WSACancelAsyncRequest;
  decltype(&ws2::WSAAsyncSelect) WSAAsyncSelect;
  // Not among the required ones: the gathering send, taken when a Winsock 2.2 module has it; null
  // otherwise, and the links then send one buffer a call.
  decltype(&ws2::WSASend) WSASend = nullptr;
};

// The resolved entry points. Every member is set once LoadWinsock has returned True.
// Thread: written only inside the load, under the unit's lock; read freely afterwards.
const TjzWinsockEntryPoints& Winsock();

// 0 when Winsock is not usable, 1 for Winsock 1.1, 2 for 2.2.
std::uint8_t WinsockVersion();

// The families Winsock carries: bit 0 TCP/IP, bit 1 IPX/SPX.
enum TjzWinsockFamily : std::uint8_t { wfTCPIP = 1, wfIPXSPX = 2 };
std::uint8_t SupportedFamilies();

// Loads Winsock once per process: "ws2_32.dll" with version 2.2, else "wsock32.dll" with 1.1;
// every entry point must resolve and WSAStartup succeed. With 2.2 the installed protocols are
// enumerated for the families (an enumeration failure leaves Winsock loaded with none).
// True when Winsock is usable. Thread: any; the work happens once, under the unit's lock; a
// failed load is not tried again.
bool LoadWinsock();
// Ends the load: WSACleanup when Winsock was started, then the library is freed. The unit's exit
// runs it.
void UnloadWinsock();

// A socket error. Message: text 384 of the general table formatted with the code, the code in
// upper-case hexadecimal and its text from JZ_WINSOCK_ERROR_STRINGS cut to 255 characters
// (empty brackets for a code the table lacks). ErrorCode() is 384; the socket code is only in
// the message, and in SocketError().
class EjzWinsockException : public EjzCommsException {
 public:
  explicit EjzWinsockException(int socket_error);
  // For the Winsock errors that have a message of their own: message `id` of `table` (385
  // "Winsock not found ...", 387 "Cannot retrieve local address information"); SocketError() 0.
  EjzWinsockException(TjzStringResource* table, std::int32_t id);

  int SocketError() const { return socket_error_; }

 private:
  int socket_error_ = 0;
};

// Wrappers of the socket calls. Each raises EjzWinsockException(WSAGetLastError()) when the call
// fails. REQUIRES: LoadWinsock() returned True.
SOCKET WinsockSocket(int family, int type, int protocol);
// Asks for `events` to be posted to `window` as SocketNotifyMessage.
void WinsockAsyncSelect(SOCKET s, HWND window, long events);
// REQUIRES: value holds `length` bytes.
void WinsockGetSockOpt(SOCKET s, int level, int option, void* value, int length);
void WinsockSetSockOpt(SOCKET s, int level, int option, const void* value, int length);
// For a valid socket: shutdown both ways, then close; results are ignored. INVALID_SOCKET is
// skipped. Never raises.
void WinsockCloseSocket(SOCKET s);
// For the results of connect, bind, listen and sendto: a result other than SOCKET_ERROR passes;
// after a failure the codes 0 and WSAEWOULDBLOCK pass, and with is_connect also WSAEINVAL,
// WSAEALREADY and WSAEISCONN; any other code raises.
void WinsockCheck(int result, bool is_connect);

// The two halves of a notification's lParam.
constexpr WORD SelectEvent(LPARAM parameter) {
  return static_cast<WORD>(static_cast<std::uintptr_t>(parameter) & 0xFFFFu);
}
constexpr WORD SelectError(LPARAM parameter) {
  return static_cast<WORD>((static_cast<std::uintptr_t>(parameter) >> 16) & 0xFFFFu);
}

// Address texts. IPv4 addresses are in network order; IPX network numbers and nodes are the
// bytes in the order they travel.
// The dotted text, at most 31 characters.
ShortStr<31> IPv4ToText(std::uint32_t address);
// "NNNNNNNN:nn-nn-nn-nn-nn-nn": 26 characters, upper-case hexadecimal.
std::string IPXAddressToText(const std::uint8_t (&network)[4], const std::uint8_t (&node)[6]);
// The text, cut to 31 characters, read as a dotted address (inet_addr's rules). False when it is
// none; the all-ones address counts as none.
bool TextToIPv4(std::string_view text, std::uint32_t& address);
// The IPX address text into network number and node: hexadecimal digits in pairs, upper or lower
// case; the first ':' or '-' switches to the node, later ones restart the pairing. False for any
// other character, and for more digits than the 4 network bytes or the 6 node bytes hold
// (nothing is written beyond them). An empty text is True with zeros.
// REQUIRES: the caller zero-filled network and node.
bool TextToIPXAddress(std::string_view text, std::uint8_t (&network)[4], std::uint8_t (&node)[6]);
// A host-name lookup: False when it fails; else the first address and the official name cut
// to 31 characters.
bool LookUpHost(std::string_view text, ShortStr<31>& name, std::uint32_t& address);
// This host's name, looked up: index -1 gives the name only (address 0); otherwise the address
// at that index of the answer, False when there is none. False when either step fails.
bool GetLocalHostAddress(int index, ShortStr<31>& name, std::uint32_t& address);
// The IPX network number and node of adapter 0, through an IPX datagram socket.
// Raises EjzWinsockException when the socket or the option call fails (WSAEAFNOSUPPORT on a
// system without IPX).
bool GetIPXLocalAddress(std::uint8_t (&network)[4], std::uint8_t (&node)[6]);

// Unit start-up and exit, called from InitializeUnits / FinalizeUnits only.
namespace unit_jzllwsck {
// Creates WinsockErrorStringTable; loads nothing. Raises EjzStringResourceError.
void Initialize();
// Frees WinsockErrorStringTable and unloads Winsock.
void Finalize();
}  // namespace unit_jzllwsck
