// The sockets layer: error codes, the socket table, the start-up and clean-up entry points, the
// error and protocol queries, and the test seams. Sockets and their I/O live in
// winsock_sockets.cpp, notifications in winsock_notify.cpp, names and addresses in
// winsock_names.cpp, the module table in winsock_modules.cpp.

#include "platform/winsock.h"
#include "platform/winsock_testing.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/errors.h"
#include "platform/kernel.h"
#include "platform/oscalls.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/winsock_internal.h"

namespace winsock_internal {

// ---------------------------------------------------------------------------------------------
// Errors

int WinsockErrorOfErrno(int error) {
  switch (error) {
    case 0:
      return 0;
    case EINTR:
      return WSAEINTR;
    case EBADF:
      return WSAEBADF;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where the two macros have the same value, a second case label would not compile, hence the
    // preprocessor test.
    case EWOULDBLOCK:
#endif
    // Winsock reports a non-blocking connect under way as "would block", not "in progress".
    case EINPROGRESS:
      return WSAEWOULDBLOCK;
    case EALREADY:
      return WSAEALREADY;
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EDESTADDRREQ:
      return WSAEDESTADDRREQ;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTOTYPE:
      return WSAEPROTOTYPE;
    case ENOPROTOOPT:
      return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
      return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
      return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
      return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ENETRESET:
      return WSAENETRESET;
    case ECONNABORTED:
      return WSAECONNABORTED;
    case ECONNRESET:
    // EPIPE is what a send gets after the peer has gone; Winsock callers expect a reset there.
    case EPIPE:
      return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETOOMANYREFS:
      return WSAETOOMANYREFS;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case ELOOP:
      return WSAELOOP;
    case ENAMETOOLONG:
      return WSAENAMETOOLONG;
    case EHOSTDOWN:
      return WSAEHOSTDOWN;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    case ENOTEMPTY:
      return WSAENOTEMPTY;
    case EUSERS:
      return WSAEUSERS;
    case EDQUOT:
      return WSAEDQUOT;
    case ESTALE:
      return WSAESTALE;
    case EREMOTE:
      return WSAEREMOTE;
    default:
      return WSAENETDOWN;  // the network subsystem failed in a way Winsock has no name for
  }
}

// Sets the Winsock error and returns SOCKET_ERROR, the usual failure of an entry point.
int Fail(int winsock_error) {
  SetLastError(static_cast<DWORD>(winsock_error));
  return SOCKET_ERROR;
}
// Call this straight after the failed call: anything in between may overwrite errno.
int FailFromErrno() {
  return Fail(WinsockErrorOfErrno(errno));
}

// ---------------------------------------------------------------------------------------------
// The socket table

// Never destroyed: threads that end after main returns and the units' exit code may still call in.
Layer& TheLayer() {
  static Layer* layer = new Layer;
  return *layer;
}

// Does nothing while wake_fd is negative, so callers need not test for it first.
void WakePollerLocked(Layer& layer) {
  if (layer.wake_fd >= 0) Os().wake_fd_signal(layer.wake_fd);
}

// Owner 0 means no owner. A thread without a record in layer.threads, or with its `own` flag
// clear, does not count as watching; WakeWatcherLocked then turns to the poll thread.
bool OwnerWatchesLocked(const Layer& layer, const SocketEntry& entry) {
  if (entry.owner_thread == 0) return false;
  auto it = layer.threads.find(entry.owner_thread);
  return it != layer.threads.end() && it->second.own;
}

// Keeps entry->owner_thread and the layer.owned index in step. The old index entry has to go
// before owner_thread is overwritten, because ForgetOwnerLocked finds it through that field.
// Moving handle h from thread 7 to thread 9 erases owned[7][h], then adds owned[9][h]; moving it
// to 0 only erases.
void SetOwnerLocked(Layer& layer, const std::shared_ptr<SocketEntry>& entry, DWORD owner) {
  if (entry->owner_thread == owner) {
    if (owner != 0) layer.owned[owner][entry->handle] = entry;
    return;
  }
  ForgetOwnerLocked(layer, *entry);
  entry->owner_thread = owner;
  if (owner != 0) layer.owned[owner][entry->handle] = entry;
}

// Removes the index entry only; entry.owner_thread keeps its value, so the caller must change it.
// A thread's map is dropped with its last socket, which leaves no empty maps behind for threads
// that own nothing.
void ForgetOwnerLocked(Layer& layer, const SocketEntry& entry) {
  if (entry.owner_thread == 0) return;
  auto it = layer.owned.find(entry.owner_thread);
  if (it == layer.owned.end()) return;
  it->second.erase(entry.handle);
  if (it->second.empty()) layer.owned.erase(it);
}

// Wakes whichever side watches the socket: the poll thread, or the owner when it watches for
// itself. The at() below cannot throw, since OwnerWatchesLocked has just found that record and
// nothing in between changes the map.
void WakeWatcherLocked(Layer& layer, const SocketEntry& entry) {
  if (!OwnerWatchesLocked(layer, entry)) {
    WakePollerLocked(layer);
    return;
  }
  // The owner itself is not in a wait while it calls in here.
  const ThreadService& service = layer.threads.at(entry.owner_thread);
  if (service.waiting && entry.owner_thread != GetCurrentThreadId())
    jzkernel::InterruptThreadWait(entry.owner_thread);
}

bool Started() {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  return layer.started > 0;
}

// Takes layer.lock through Started, and a std::mutex is not recursive, so never call it with that
// lock held. The lock is free again on return: the answer is a snapshot that another thread's
// WSACleanup can outdate.
bool RequireStarted() {
  if (Started()) return true;
  SetLastError(WSANOTINITIALISED);
  return false;
}

}  // namespace winsock_internal

using namespace winsock_internal;

// ---------------------------------------------------------------------------------------------
// Entry points: start-up, clean-up and errors

namespace ws2 {

// Errors are returned and not stored as the last error. The record is filled before the version is
// judged, so a refused caller can still read wHighVersion, while its wVersion stays 0.
int WSAStartup(WORD version, WSADATA* data) {
  if (data == nullptr) return WSAEFAULT;
  // The major version is the low byte and the minor the high byte: 0x0101 is 1.1, and 0x0201 is
  // 1.2.
  const int major = version & 0xFF;
  const int minor = version >> 8;
  *data = WSADATA{};
  data->wHighVersion = MAKEWORD(2, 2);
  std::strcpy(data->szDescription, "Winsock stand-in over BSD sockets");
  std::strcpy(data->szSystemStatus, "Running");
  data->iMaxSockets = 0;
  data->iMaxUdpDg = 0;
  if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
  // Requests of 2.2 and above are capped, lower ones echoed: 3.0 gives 2.2, 2.0 stays 2.0.
  data->wVersion = (major > 2 || (major == 2 && minor >= 2)) ? MAKEWORD(2, 2) : version;
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  // A start that fails here is not counted, so it needs no WSACleanup.
  if (layer.startup_error != 0) return layer.startup_error;
  InstallOwnSockets();
  ++layer.started;
  return 0;
}

int WSACleanup() {
  Layer& layer = TheLayer();
  HANDLE poller = nullptr;
  // Declared outside the locked block so that the entries taken from the table are released on
  // return, after both locks are free.
  std::map<SOCKET, std::shared_ptr<SocketEntry>> closing;
  {
    // layer.lock is taken first and table_lock inside it; code that needs both must keep this
    // order or two threads can deadlock.
    std::lock_guard<std::mutex> guard(layer.lock);
    if (layer.started == 0) return Fail(WSANOTINITIALISED);
    if (--layer.started > 0) return 0;
    // The last start ends: every socket still open is closed and the poll thread stops.
    const std::lock_guard<ReadMostlyLock> table(layer.table_lock);
    closing.swap(layer.sockets);
    layer.owned.clear();
    for (auto& [handle, entry] : closing) {
      // Shuts down both directions (2) when calls are still counted on the entry, so that one
      // blocked on a stream socket can return. This has to precede the reset, which takes away the
      // descriptor it uses.
      if (entry->calls.load(std::memory_order_relaxed) > 0) Os().sock_shutdown(entry->descriptor->fd, 2);
      entry->descriptor.reset();
      entry->closed.store(true, std::memory_order_seq_cst);
      entry->window = nullptr;
      entry->events = 0;
    }
    // The handle moves to a local under the lock and the field is cleared, so just one caller
    // waits for the thread and closes its handle.
    poller = layer.poller;
    layer.poller = nullptr;
    layer.running_generation = 0;
    WakePollerLocked(layer);
  }
  // The wait has no time limit, so it must run with layer.lock released: a poll thread that needed
  // the lock to finish would otherwise never end. The handle is null when there is no poll thread
  // to stop.
  if (poller != nullptr) {
    WaitForSingleObject(poller, INFINITE);
    CloseHandle(poller);
  }
  return 0;
}

// Collects the matching records first, then copies them only if they all fit. With TCP and UDP
// kept, 2 * 372 = 744 bytes are needed: a length of 743 or a null buffer fails with 744 in
// *buffer_length, and a length of 744 returns 2.
int WSAEnumProtocolsA(int* protocols, WSAPROTOCOL_INFOA* buffer, DWORD* buffer_length) {
  if (!RequireStarted()) return SOCKET_ERROR;
  if (buffer_length == nullptr) return Fail(WSAEFAULT);
  struct Installed {
    int family, type, protocol;
    DWORD service_flags;
    int max_address;
    DWORD message_size;
    const char* description;
  };
  // Service flags: connectionless 0x1, guaranteed delivery 0x2 and order 0x4, message oriented
  // 0x8, graceful close 0x20, broadcast 0x200.
  const Installed kKnown[] = {
      {AF_INET, SOCK_STREAM, IPPROTO_TCP, 0x2 | 0x4 | 0x20, 16, 0, "TCP stream over IPv4"},
      {AF_INET, SOCK_DGRAM, IPPROTO_UDP, 0x1 | 0x8 | 0x200, 16, 65467, "UDP datagrams over IPv4"},
      {AF_IPX, SOCK_DGRAM, NSPROTO_IPX, 0x1 | 0x8 | 0x200, 14, 576, "IPX datagrams"},
  };
  // A family is installed when the kernel opens a socket of it.
  bool inet = false, ipx = false;
  // A probe socket is closed at once; only whether it opened counts. This one stream socket
  // decides for both the TCP and the UDP record. A failed open is no error here, it just leaves
  // the family out.
  const int inet_fd = Os().sock_open(OsSockFamily::Inet, OsSockType::Stream, 0);
  if (inet_fd >= 0) {
    inet = true;
    Os().sock_close(inet_fd);
  }
  const int ipx_fd = Os().sock_open(OsSockFamily::Ipx, OsSockType::Datagram, 0);
  if (ipx_fd >= 0) {
    ipx = true;
    Os().sock_close(ipx_fd);
  }
  std::vector<WSAPROTOCOL_INFOA> records;
  DWORD catalog = 1001;
  for (const Installed& known : kKnown) {
    if (!(known.family == AF_INET ? inet : ipx)) continue;
    bool wanted = protocols == nullptr;
    // The filter list ends at the first 0: {6, 0} keeps TCP alone.
    for (const int* p = protocols; p != nullptr && *p != 0; ++p) wanted = wanted || *p == known.protocol;
    if (!wanted) continue;
    WSAPROTOCOL_INFOA record{};
    record.dwServiceFlags1 = known.service_flags;
    record.ProviderId[0] = static_cast<BYTE>(known.family);
    record.ProviderId[1] = static_cast<BYTE>(known.type);
    // Ids are given to kept records only, so they depend on the filter: UDP is 1002 after TCP, but
    // 1001 when it is the only one asked for.
    record.dwCatalogEntryId = catalog++;
    record.ProtocolChain.ChainLen = 1;  // a base protocol
    record.iVersion = 2;
    record.iAddressFamily = known.family;
    record.iMaxSockAddr = known.max_address;
    record.iMinSockAddr = known.max_address;
    record.iSocketType = known.type;
    record.iProtocol = known.protocol;
    record.dwMessageSize = known.message_size;
    // An unchecked copy: a description added to kKnown must stay below 256 characters.
    std::strcpy(record.szProtocol, known.description);
    records.push_back(record);
  }
  const DWORD needed = static_cast<DWORD>(records.size() * sizeof(WSAPROTOCOL_INFOA));
  if (buffer == nullptr || *buffer_length < needed) {
    *buffer_length = needed;
    return Fail(WSAENOBUFS);
  }
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!records.empty()) std::memcpy(buffer, records.data(), needed);
  *buffer_length = needed;
  return static_cast<int>(records.size());
}

void WSASetLastError(int error) {
  SetLastError(static_cast<DWORD>(error));
}

// Reads the slot that the whole platform layer shares, so fetch the error before another call
// replaces it.
int WSAGetLastError() {
  return static_cast<int>(GetLastError());
}

int NotProvided() {
  return Fail(WSAEOPNOTSUPP);
}

}  // namespace ws2

// ---------------------------------------------------------------------------------------------
// Test seams (winsock_testing.h)

void SetWinsockModules(const WinsockModuleSetup& setup) {
  {
    // The inner block frees modules.lock before layer.lock is taken; the two are not held together
    // here, so no order between them arises.
    Modules& modules = TheModules();
    std::lock_guard<std::mutex> guard(modules.lock);
    modules.present[kWs2] = setup.ws2_32;
    modules.present[kWsock] = setup.wsock32;
    modules.missing_export = setup.missing_export != nullptr ? setup.missing_export : "";
  }
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  // Read by the next WSAStartup; starts already counted stay valid.
  layer.startup_error = setup.startup_error;
}

void ResetWinsockModules() {
  SetWinsockModules(WinsockModuleSetup{});
}

// False also for a socket that is unknown or already closed, not just for one outside the poll
// set.
bool PollThreadWatches(SOCKET s) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  auto it = layer.sockets.find(s);
  return it != layer.sockets.end() && it->second->in_poll_thread_set;
}

// While a test holds this lock, its own thread must not make calls that take it, RequireStarted
// among them, and the same thread has to unlock it.
void LockSocketLayerForTest() {
  TheLayer().lock.lock();
}

void UnlockSocketLayerForTest() {
  TheLayer().lock.unlock();
}

// Counts table entries, so it gives 0 after the last WSACleanup has swapped the table out.
int OpenSocketCount() {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  return static_cast<int>(layer.sockets.size());
}
