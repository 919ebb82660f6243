#pragma once
// The Winsock stand-in over BSD sockets: Winsock's values, records and entry points, served from
// a built-in module table, with notifications of socket events posted to windows.
//
// Values at this interface are Winsock's (AF_IPX 6, SOL_SOCKET 0xFFFF, the FIONREAD encoding,
// error codes 10004 ...); the socket unit translates them to the kernel's. Include no OS socket
// header together with this one: their macros of the same names would replace these values.
//
// Sockets. A SOCKET is a key of the layer's socket table, issued from a counter and never
// reused, and mapped to a descriptor; a stale or forged value is refused with WSAENOTSOCK. So a
// notification still queued for a closed socket can never be taken for a newer one.
//
// Errors. Every entry point reports as Winsock does (SOCKET_ERROR, INVALID_SOCKET, null) and sets
// the calling thread's last error (WSAGetLastError, the same per-thread value as GetLastError),
// with errno mapped to Winsock's codes; a non-blocking connect under way gives WSAEWOULDBLOCK.
// Nothing throws. Every entry point but the byte-order helpers, inet_addr, inet_ntoa and the
// last-error pair fails with WSANOTINITIALISED outside WSAStartup ... WSACleanup.
//
// Notifications (WSAAsyncSelect). A poll thread of the layer watches the selected sockets and
// posts (PostMessage) the message to the window, wParam = socket, lParam = event | error << 16,
// with Winsock's re-enabling rules:
//  - FD_READ once; re-armed by the next recv/recvfrom, and posted again when data remains.
//  - FD_WRITE once the socket is writable after connect (or accept, or the select itself for a
//    datagram socket), then only after a send that failed with WSAEWOULDBLOCK, once space frees.
//  - FD_CONNECT exactly once per connect() that starts a connection, also when it completes at
//    once, with the connect's error in the high half.
//  - FD_ACCEPT once; re-armed by accept.
//  - FD_CLOSE once per connection: after a graceful end only when the unread data is gone (so
//    every byte was offered through FD_READ first), at once with WSAECONNRESET or
//    WSAECONNABORTED for a reset. The end of stream is detected by the layer itself.
// A dead or always-ready descriptor produces no repeated notifications. A select replaces the
// previous one and arms every selected event afresh; a mask of 0 stops the notifications.
// Thread: every entry point may be called from any thread.

#include <cstdint>
#include <vector>

#include "platform/wintypes.h"

using SOCKET = std::uintptr_t;
constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
constexpr int SOCKET_ERROR = -1;

// Address families, socket types and protocols.
constexpr int AF_UNSPEC = 0;
constexpr int AF_INET = 2;
constexpr int AF_IPX = 6;
constexpr int SOCK_STREAM = 1;
constexpr int SOCK_DGRAM = 2;
constexpr int IPPROTO_IP = 0;
constexpr int IPPROTO_TCP = 6;
constexpr int IPPROTO_UDP = 17;
constexpr int NSPROTO_IPX = 1000;
constexpr int NSPROTO_SPX = 1256;
constexpr int NSPROTO_SPXII = 1257;

// The listen backlog that asks for the system's largest (see listen).
constexpr int SOMAXCONN = 0x7FFFFFFF;

// Socket options.
constexpr int SOL_SOCKET = 0xFFFF;
constexpr int SO_DEBUG = 0x0001;
constexpr int SO_ACCEPTCONN = 0x0002;
constexpr int SO_REUSEADDR = 0x0004;
constexpr int SO_KEEPALIVE = 0x0008;
constexpr int SO_DONTROUTE = 0x0010;
constexpr int SO_BROADCAST = 0x0020;
constexpr int SO_LINGER = 0x0080;
constexpr int SO_OOBINLINE = 0x0100;
constexpr int SO_SNDBUF = 0x1001;
constexpr int SO_RCVBUF = 0x1002;
constexpr int SO_SNDLOWAT = 0x1003;
constexpr int SO_RCVLOWAT = 0x1004;
constexpr int SO_SNDTIMEO = 0x1005;
constexpr int SO_RCVTIMEO = 0x1006;
constexpr int SO_ERROR = 0x1007;
constexpr int SO_TYPE = 0x1008;
constexpr int TCP_NODELAY = 0x0001;
// Level NSPROTO_IPX: the IPX address of an adapter (IPX_ADDRESS_DATA).
constexpr int IPX_ADDRESS = 0x4007;

// ioctlsocket commands, in their Winsock encoding.
constexpr LONG FIONREAD = 0x4004667F;
constexpr LONG FIONBIO = static_cast<LONG>(0x8004667Eu);

// Flags of send and recv. Every send of a stream socket is made as with MSG_NOSIGNAL: a peer that
// has gone away gives WSAECONNRESET, never a signal.
constexpr int MSG_OOB = 0x1;
constexpr int MSG_PEEK = 0x2;
constexpr int MSG_DONTROUTE = 0x4;

// shutdown directions.
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

// Asynchronous select events.
constexpr long FD_READ = 0x01;
constexpr long FD_WRITE = 0x02;
constexpr long FD_OOB = 0x04;
constexpr long FD_ACCEPT = 0x08;
constexpr long FD_CONNECT = 0x10;
constexpr long FD_CLOSE = 0x20;

constexpr std::uint32_t INADDR_ANY = 0x00000000u;
constexpr std::uint32_t INADDR_LOOPBACK = 0x7F000001u;  // host order
constexpr std::uint32_t INADDR_BROADCAST = 0xFFFFFFFFu;
constexpr std::uint32_t INADDR_NONE = 0xFFFFFFFFu;

// Winsock error codes (WSAGetLastError).
constexpr int WSABASEERR = 10000;
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETOOMANYREFS = 10059;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAENOTEMPTY = 10066;
constexpr int WSAEPROCLIM = 10067;
constexpr int WSAEUSERS = 10068;
constexpr int WSAEDQUOT = 10069;
constexpr int WSAESTALE = 10070;
constexpr int WSAEREMOTE = 10071;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAEDISCON = 10101;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

constexpr WORD MAKEWORD(BYTE low, BYTE high) {
  return static_cast<WORD>(low | (high << 8));
}

// Addresses, laid out as on the wire of the original platform (little-endian family).
struct in_addr {
  std::uint32_t s_addr;  // network order
};
struct sockaddr {
  std::uint16_t sa_family;
  char sa_data[14];
};
// 16 bytes: family, port (network order), IPv4 address, eight zero bytes.
struct sockaddr_in {
  short sin_family;
  std::uint16_t sin_port;
  in_addr sin_addr;
  char sin_zero[8];
};
// 14 bytes: family, network number, node, socket number (network order).
struct sockaddr_ipx {
  short sa_family;
  char sa_netnum[4];
  char sa_nodenum[6];
  std::uint16_t sa_socket;
};
static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr_ipx) == 14, "socket addresses keep their sizes");

// The value of option IPX_ADDRESS: 24 bytes; the caller sets `adapternum`.
struct IPX_ADDRESS_DATA {
  std::int32_t adapternum;
  std::uint8_t netnum[4];
  std::uint8_t nodenum[6];
  std::uint8_t wan;
  std::uint8_t status;
  std::int32_t maxpkt;
  std::uint32_t linkspeed;
};
static_assert(sizeof(IPX_ADDRESS_DATA) == 24, "the IPX address record is 24 bytes");

// gethostbyname's answer. Points into storage of the calling thread, valid until its next call.
struct hostent {
  char* h_name;
  char** h_aliases;
  short h_addrtype;
  short h_length;
  char** h_addr_list;  // null-terminated; each entry 4 bytes of an IPv4 address, network order
};

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
};

// One installed protocol: 372 bytes, the address family at offset 76.
struct WSAPROTOCOLCHAIN {
  std::int32_t ChainLen;
  DWORD ChainEntries[7];
};
struct WSAPROTOCOL_INFOA {
  DWORD dwServiceFlags1;
  DWORD dwServiceFlags2;
  DWORD dwServiceFlags3;
  DWORD dwServiceFlags4;
  DWORD dwProviderFlags;
  BYTE ProviderId[16];
  DWORD dwCatalogEntryId;
  WSAPROTOCOLCHAIN ProtocolChain;
  std::int32_t iVersion;
  std::int32_t iAddressFamily;
  std::int32_t iMaxSockAddr;
  std::int32_t iMinSockAddr;
  std::int32_t iSocketType;
  std::int32_t iProtocol;
  std::int32_t iProtocolMaxOffset;
  std::int32_t iNetworkByteOrder;
  std::int32_t iSecurityScheme;
  DWORD dwMessageSize;
  DWORD dwProviderReserved;
  char szProtocol[256];
};
static_assert(sizeof(WSAPROTOCOL_INFOA) == 372, "protocol records are 372 bytes");

// One buffer of WSASend: its length, then its bytes (Winsock's order of the two).
struct WSABUF {
  std::uint32_t len;
  char* buf;
};

// The entry points, by their Winsock names. The engine reaches them through the module table
// (GetProcAddress); they are declared here for their types and for this layer's tests.
namespace ws2 {

SOCKET accept(SOCKET s, sockaddr* address, int* address_length);
int bind(SOCKET s, const sockaddr* name, int name_length);
// Closes the socket and its descriptor; its value is never valid again. Queued notifications of
// it stay queued and name a socket that no longer exists.
int closesocket(SOCKET s);
// Non-blocking: SOCKET_ERROR with WSAEWOULDBLOCK while under way, WSAEALREADY while a connect is
// still pending, WSAEISCONN once connected. Connecting again after a failed connect works on the
// same SOCKET: the layer swaps in a fresh descriptor when the kernel refuses the old one.
int connect(SOCKET s, const sockaddr* name, int name_length);
int getpeername(SOCKET s, sockaddr* name, int* name_length);
int getsockname(SOCKET s, sockaddr* name, int* name_length);
// Options of SOL_SOCKET (SO_TYPE, SO_ERROR, SO_BROADCAST, SO_RCVBUF, SO_SNDBUF, SO_REUSEADDR,
// SO_KEEPALIVE, SO_LINGER ...), IPPROTO_TCP (TCP_NODELAY) and NSPROTO_IPX (IPX_ADDRESS).
// Integer options take 4 bytes (a Boolean option also 1); WSAEFAULT when the length is too small.
int getsockopt(SOCKET s, int level, int option, char* value, int* length);
int setsockopt(SOCKET s, int level, int option, const char* value, int length);
std::uint32_t htonl(std::uint32_t host);
std::uint16_t htons(std::uint16_t host);
std::uint32_t ntohl(std::uint32_t network);
std::uint16_t ntohs(std::uint16_t network);
// Dotted text to an IPv4 address in network order: one to four parts, each decimal, octal
// (leading 0) or hexadecimal (0x); the last part fills the remaining bytes ("127.1" is
// 127.0.0.1). INADDR_NONE for anything else, which also makes "255.255.255.255" read as none.
std::uint32_t inet_addr(const char* text);
// Dotted text of an address, in a buffer of the calling thread valid until its next call.
char* inet_ntoa(in_addr address);
// FIONREAD (bytes waiting: the next datagram's size for a datagram socket) and FIONBIO.
int ioctlsocket(SOCKET s, LONG command, std::uint32_t* argument);
// A backlog of SOMAXCONN (or any larger than the system allows) gives the system's largest.
int listen(SOCKET s, int backlog);
int recv(SOCKET s, char* buffer, int length, int flags);
int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* from_length);
int send(SOCKET s, const char* buffer, int length, int flags);
// A datagram to INADDR_BROADCAST needs SO_BROADCAST (else WSAEACCES); with a broadcast redirect
// given by the OS seam (Os().broadcast_redirect) it goes to each address of the redirect instead.
int sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int to_length);
int shutdown(SOCKET s, int how);
// Families AF_INET and AF_IPX (the kernel is asked; without IPX it gives WSAEAFNOSUPPORT).
SOCKET socket(int family, int type, int protocol);
// A lookup of IPv4 addresses and the official name, made with the resolver's thread-safe call.
// For this host's own name, when the resolver gives a loopback address first (the usual
// 127.0.1.1 line of /etc/hosts), the addresses of the host's non-loopback interfaces come first,
// as a Winsock host would list them; the local-address test hook comes before everything.
// Null with WSAHOST_NOT_FOUND (or WSATRY_AGAIN, WSANO_RECOVERY) on failure.
hostent* gethostbyname(const char* name);
// WSAEFAULT when the name and its NUL do not fit.
int gethostname(char* name, int name_length);
// Starts the layer (counted). Versions 1.1 to 2.2 are accepted: wVersion is the lower of the
// request and 2.2; a request below 1.1 gives WSAVERNOTSUPPORTED. Returns the error, not -1.
int WSAStartup(WORD version, WSADATA* data);
// Ends one start. The last one closes every socket still open and stops the poll thread.
int WSACleanup();
// The installed protocols: TCP and UDP over IPv4, and IPX and SPX only when the kernel opens an
// IPX socket. `protocols` must be null (no filter). A buffer shorter than the records (length 0
// included) gives SOCKET_ERROR with WSAENOBUFS and the needed length in *buffer_length.
// Returns the number of records.
int WSAEnumProtocolsA(int* protocols, WSAPROTOCOL_INFOA* buffer, DWORD* buffer_length);
void WSASetLastError(int error);
int WSAGetLastError();
// A gathering send (Winsock 2.2 only): the buffers' bytes in order, as one send of them one after
// the other, in one system call. *bytes_sent gets what was written: on a non-blocking socket it may
// be fewer than all (the rest is the caller's to send again), and when nothing could be written the
// call fails with WSAEWOULDBLOCK and arms FD_WRITE, as send does. At most kOsMaxIoSlices buffers
// and INT_MAX bytes are taken in one call; the ones behind count as not written. No overlapped
// I/O: `overlapped` and `completion` must be null (WSAEINVAL), `bytes_sent` given (WSAEFAULT).
int WSASend(SOCKET s, WSABUF* buffers, DWORD buffer_count, DWORD* bytes_sent, DWORD flags, void* overlapped,
            void* completion);
// Makes the socket non-blocking and replaces its selection (see the top of this file).
// WSAEINVAL for an unknown event bit, or a mask with no window.
int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long events);

// Stands in for the entry points that this system never calls (select, gethostbyaddr, the
// service and protocol databases, the blocking hooks and the asynchronous lookups): sets
// WSAEOPNOTSUPP and returns SOCKET_ERROR.
int NotProvided();

// Beyond Winsock: a thread that is not a socket's owner reads it itself.
// Waits until the event is signalled (and taken, as a wait takes it): 0; the connected stream
// socket has data to be read or has ended, or the wait was interrupted: 1; ms passed: 2; or the
// socket (or the event) cannot be used: -1. While it waits, and for one more gathering of the
// watcher's after it (so that callers taking turns quickly keep the socket), neither the socket's
// owner nor the poll thread watches the socket's reads (they leave FD_READ to the caller; an owner
// already asleep with the socket in its poll sees it once more), so the data wakes only the
// caller; its end is still reported to the owner.
int WaitForReadOrEvent(SOCKET s, HANDLE event, DWORD ms);
// The same with several events (fewer than MAXIMUM_WAIT_OBJECTS): the index of the first one
// signalled (and taken), count when the socket is ready, count + 1 when ms passed, or -1.
int WaitForReadOrEvents(SOCKET s, const HANDLE* events, DWORD count, DWORD ms);
// The caller is done reading the socket for now: its watcher takes the reads back at once (without
// the one more gathering that WaitForReadOrEvent leaves to callers): the poll thread, or an owner
// that waits, gathers afresh.
void LeaveReadsToOwner(SOCKET s);

}  // namespace ws2

// ---------------------------------------------------------------------------------------------
// The built-in module table

// A procedure address as GetProcAddress hands it out; cast it to the entry point's own type.
using FARPROC = void (*)();

// The modules "ws2_32.dll" (Winsock 2.2, 47 entry points and WSASend) and "wsock32.dll" (1.1,
// the same without WSAEnumProtocolsA and WSASend). Names compare without regard to ASCII letter case. Nothing
// is loaded from disk. True when a module of that name exists.
bool LibraryExists(const char* name);
// A handle of the module (its value is never reused), or null with ERROR_MOD_NOT_FOUND (126).
HMODULE LoadLibrary(const char* name);
// The entry point of that name, or null with ERROR_PROC_NOT_FOUND (127).
FARPROC GetProcAddress(HMODULE module, const char* name);
// FALSE with ERROR_INVALID_HANDLE for a handle that LoadLibrary did not give or already freed.
BOOL FreeLibrary(HMODULE module);
