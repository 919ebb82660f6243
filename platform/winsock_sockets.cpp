// The sockets layer, its sockets: addresses and options as the entry points take them, and the
// entry points that open, connect, listen, accept, send, receive and close.

#include "platform/winsock.h"
#include "platform/winsock_testing.h"

#include <algorithm>
#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/errors.h"
#include "platform/kernel.h"
#include "platform/oscalls.h"
#include "platform/threads.h"
#include "platform/winsock_internal.h"

namespace winsock_internal {

namespace {

// ---------------------------------------------------------------------------------------------
// Addresses

bool ReadAddress(const SocketEntry& entry, const sockaddr* name, int length, OsSockAddr* out, int* error) {
  if (name == nullptr) {
    *error = WSAEFAULT;
    return false;
  }
  *out = OsSockAddr{};
  if (entry.family == AF_IPX) {
    if (length < static_cast<int>(sizeof(sockaddr_ipx))) {
      *error = WSAEFAULT;
      return false;
    }
    sockaddr_ipx ipx;
    std::memcpy(&ipx, name, sizeof ipx);
    if (ipx.sa_family != AF_IPX) {
      *error = WSAEAFNOSUPPORT;
      return false;
    }
    out->family = OsSockFamily::Ipx;
    std::memcpy(out->ipx_network, ipx.sa_netnum, 4);
    std::memcpy(out->ipx_node, ipx.sa_nodenum, 6);
    out->port = ipx.sa_socket;
    return true;
  }
  if (length < static_cast<int>(sizeof(sockaddr_in))) {
    *error = WSAEFAULT;
    return false;
  }
  sockaddr_in in;
  std::memcpy(&in, name, sizeof in);
  if (in.sin_family != AF_INET) {
    *error = WSAEAFNOSUPPORT;
    return false;
  }
  out->family = OsSockFamily::Inet;
  out->ipv4 = in.sin_addr.s_addr;
  out->port = in.sin_port;
  return true;
}

// Writes an address back in Winsock's form. False (WSAEFAULT) when it does not fit.
bool WriteAddress(const OsSockAddr& address, sockaddr* name, int* length) {
  if (name == nullptr || length == nullptr) return true;  // the caller does not want it
  if (address.family == OsSockFamily::Ipx) {
    if (*length < static_cast<int>(sizeof(sockaddr_ipx))) return false;
    sockaddr_ipx ipx{};
    ipx.sa_family = AF_IPX;
    std::memcpy(ipx.sa_netnum, address.ipx_network, 4);
    std::memcpy(ipx.sa_nodenum, address.ipx_node, 6);
    ipx.sa_socket = address.port;
    std::memcpy(name, &ipx, sizeof ipx);
    *length = sizeof ipx;
    return true;
  }
  if (*length < static_cast<int>(sizeof(sockaddr_in))) return false;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = address.port;
  in.sin_addr.s_addr = address.ipv4;
  std::memcpy(name, &in, sizeof in);
  *length = sizeof in;
  return true;
}

OsSockFamily OsFamily(int family) {
  return family == AF_IPX ? OsSockFamily::Ipx : OsSockFamily::Inet;
}
OsSockType OsType(int type) {
  return type == SOCK_DGRAM ? OsSockType::Datagram : OsSockType::Stream;
}

// What a fresh descriptor must be given to stand in for a socket's old one.
struct Settings {
  int family, type;
  bool nonblocking;
  std::map<OsSockOption, int> options;
  bool bound;
  OsSockAddr bound_address;
};

// Opens a descriptor with the settings (a fresh descriptor for a reconnect). -1 with errno set
// on failure.
int ReopenLike(const Settings& entry) {
  const int fd = Os().sock_open(OsFamily(entry.family), OsType(entry.type), 0);
  if (fd < 0) return -1;
  bool ok = !entry.nonblocking || Os().sock_set_nonblocking(fd, true) == 0;
  for (const auto& [option, value] : entry.options) ok = ok && Os().sock_set_option(fd, option, value) == 0;
  if (ok && entry.bound) ok = Os().sock_bind(fd, &entry.bound_address) == 0;
  if (!ok) {
    const int saved = errno;
    Os().sock_close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// ---------------------------------------------------------------------------------------------
// Options

struct OptionInfo {
  OsSockOption option;
  bool boolean;
};

bool FindOption(int level, int option, OptionInfo* info) {
  if (level == SOL_SOCKET) {
    switch (option) {
      case SO_REUSEADDR:
        *info = {OsSockOption::ReuseAddr, true};
        return true;
      case SO_KEEPALIVE:
        *info = {OsSockOption::KeepAlive, true};
        return true;
      case SO_DONTROUTE:
        *info = {OsSockOption::DontRoute, true};
        return true;
      case SO_BROADCAST:
        *info = {OsSockOption::Broadcast, true};
        return true;
      case SO_OOBINLINE:
        *info = {OsSockOption::OobInline, true};
        return true;
      case SO_SNDBUF:
        *info = {OsSockOption::SndBuf, false};
        return true;
      case SO_RCVBUF:
        *info = {OsSockOption::RcvBuf, false};
        return true;
      default:
        return false;
    }
  }
  if (level == IPPROTO_TCP && option == TCP_NODELAY) {
    *info = {OsSockOption::NoDelay, true};
    return true;
  }
  return false;
}

int ReadInt(const char* value, int length) {
  std::int32_t out = 0;
  std::memcpy(&out, value, static_cast<std::size_t>(std::min(length, 4)));
  return out;
}

int WriteInt(std::int32_t value, char* out, int* length) {
  if (out == nullptr || length == nullptr || *length < 4) return Fail(WSAEFAULT);
  std::memcpy(out, &value, 4);
  *length = 4;
  return 0;
}

}  // namespace

}  // namespace winsock_internal

using namespace winsock_internal;

// ---------------------------------------------------------------------------------------------
// Entry points: sockets and their I/O

namespace ws2 {

SOCKET socket(int family, int type, int protocol) {
  if (!RequireStarted()) return INVALID_SOCKET;
  if (family != AF_INET && family != AF_IPX) {
    Fail(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  if (type != SOCK_STREAM && type != SOCK_DGRAM) {
    Fail(WSAESOCKTNOSUPPORT);
    return INVALID_SOCKET;
  }
  // Only checked: the kernel takes the protocol from the family and type.
  if (family == AF_INET) {
    const int expected = type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
    if (protocol != 0 && protocol != expected) {
      Fail(WSAEPROTONOSUPPORT);
      return INVALID_SOCKET;
    }
  } else if (type == SOCK_DGRAM ? (protocol != 0 && (protocol < NSPROTO_IPX || protocol > NSPROTO_IPX + 255))
                                : (protocol != 0 && protocol != NSPROTO_SPX && protocol != NSPROTO_SPXII)) {
    Fail(WSAEPROTONOSUPPORT);
    return INVALID_SOCKET;
  }
  int fd;
  if (family == AF_IPX && type == SOCK_STREAM) {
    // The kernel's IPX has no sequenced packets: ask it for IPX at all, and refuse SPX.
    fd = Os().sock_open(OsSockFamily::Ipx, OsSockType::Datagram, 0);
    if (fd >= 0) {
      Os().sock_close(fd);
      Fail(WSAEPROTONOSUPPORT);
      return INVALID_SOCKET;
    }
  } else {
    fd = Os().sock_open(OsFamily(family), OsType(type), 0);
  }
  if (fd < 0) {
    FailFromErrno();
    return INVALID_SOCKET;
  }
  auto entry = std::make_shared<SocketEntry>();
  entry->descriptor = std::make_shared<Descriptor>(fd);
  entry->family = family;
  entry->type = type;
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  const std::lock_guard<ReadMostlyLock> table(layer.table_lock);
  entry->handle = layer.next_handle;
  layer.next_handle += 4;
  layer.sockets.emplace(entry->handle, entry);
  return entry->handle;
}

int closesocket(SOCKET s) {
  std::shared_ptr<SocketEntry> entry;
  Layer& layer = TheLayer();
  {
    std::unique_lock<std::mutex> guard(layer.lock);
    if (layer.started == 0) return Fail(WSANOTINITIALISED);
    std::weak_ptr<Descriptor> descriptor;
    {
      const std::lock_guard<ReadMostlyLock> table(layer.table_lock);
      auto found = layer.sockets.find(s);
      if (found == layer.sockets.end()) return Fail(WSAENOTSOCK);
      entry = found->second;
      layer.sockets.erase(found);
      ForgetOwnerLocked(layer, *entry);
      // A call blocked on the descriptor on another thread would keep it open: shutting it down
      // ends that call, as closing a socket does on the original platform.
      if (entry->calls.load(std::memory_order_relaxed) > 0) Os().sock_shutdown(entry->descriptor->fd, 2);
      descriptor = entry->descriptor;
      entry->descriptor.reset();
      // Marked before the wait below looks at the count of calls (see ~SocketUse).
      entry->closed.store(true, std::memory_order_seq_cst);
    }
    // The owner thread, if it polls the socket in a wait now, lets go of it too.
    if (OwnerWatchesLocked(layer, *entry)) WakeWatcherLocked(layer, *entry);
    entry->window = nullptr;
    entry->events = 0;
    // The poll thread lets go of the descriptor when it wakes; then it is closed. Waiting for that
    // (briefly) means the socket's address is free when closesocket returns, as callers expect: a
    // refresh that binds the same address again at once must not find it in use.
    WakePollerLocked(layer);
    if (GetCurrentThreadId() != layer.poller_thread)
      layer.poll_released.wait_for(guard, std::chrono::milliseconds(500), [&] {
        // A call that ended without the layer's lock let go of its descriptor before its count.
        entry->calls.load(std::memory_order_seq_cst);
        return descriptor.expired();
      });
  }
  return 0;
}

int bind(SOCKET s, const sockaddr* name, int name_length) {
  SocketUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  OsSockAddr address;
  int error = 0;
  if (!ReadAddress(use.entry(), name, name_length, &address, &error)) return Fail(error);
  if (Os().sock_bind(use.fd(), &address) != 0) return FailFromErrno();
  std::lock_guard<std::mutex> guard(TheLayer().lock);
  use.entry().bound = true;
  use.entry().bound_address = address;
  return 0;
}

int connect(SOCKET s, const sockaddr* name, int name_length) {
  SocketUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  SocketEntry& entry = use.entry();
  OsSockAddr address;
  int error = 0;
  if (!ReadAddress(entry, name, name_length, &address, &error)) return Fail(error);
  Layer& layer = TheLayer();
  bool failed_before;
  Settings settings;
  {
    std::lock_guard<std::mutex> guard(layer.lock);
    if (entry.state == LinkState::Listening) return Fail(WSAEINVAL);
    // The kernel answers a second connect after a completed one with success; Winsock says so.
    if (entry.type == SOCK_STREAM && entry.state == LinkState::Connected) return Fail(WSAEISCONN);
    failed_before = entry.state == LinkState::Failed;
    settings = {entry.family, entry.type, entry.nonblocking, entry.options, entry.bound, entry.bound_address};
  }
  int result = Os().sock_connect(use.fd(), &address);
  int saved = errno;
  if (result != 0 && failed_before && saved != EINPROGRESS && saved != EALREADY && saved != EISCONN) {
    // The kernel refuses to connect a socket again after a failed connect: a fresh descriptor
    // with the same settings takes the old one's place behind the same socket value.
    const int fd = ReopenLike(settings);
    if (fd < 0) return FailFromErrno();
    {
      std::lock_guard<std::mutex> guard(layer.lock);
      if (!entry.descriptor) {  // closed meanwhile
        Os().sock_close(fd);
        return Fail(WSAENOTSOCK);
      }
      const std::lock_guard<ReadMostlyLock> table(layer.table_lock);
      entry.descriptor = std::make_shared<Descriptor>(fd);
      use.Refresh();
      WakeWatcherLocked(layer, entry);
    }
    result = Os().sock_connect(use.fd(), &address);
    saved = errno;
  }
  std::lock_guard<std::mutex> guard(layer.lock);
  if (entry.type == SOCK_DGRAM) {
    if (result != 0) return Fail(WinsockErrorOfErrno(saved));
    entry.write_armed = true;
    ++entry.armings;
    WakeWatcherLocked(layer, entry);
    return 0;
  }
  if (result == 0) {
    // Connected at once: the FD_CONNECT of this connect is still posted, then FD_WRITE. (A
    // connect under way that the kernel now calls complete reports what it owes.)
    if (entry.state != LinkState::Connecting) {
      entry.connect_report = true;
      entry.ended = false;
    }
    FinishConnectLocked(layer, entry, 0);
    return 0;
  }
  const int connect_error = WinsockErrorOfErrno(saved);
  switch (saved) {
    case EINPROGRESS:
      entry.state = LinkState::Connecting;
      entry.connect_report = true;
      entry.ended = false;
      entry.peer_closed_seen = false;
      entry.hung_up_seen = false;
      WakeWatcherLocked(layer, entry);
      break;
    case EALREADY:
      break;  // the earlier connect goes on and reports
    case EISCONN:
      if (entry.state == LinkState::Connecting) FinishConnectLocked(layer, entry, 0);
      entry.state = LinkState::Connected;
      break;
    default:
      // A connect under way that ends here still reports; one refused at once reports nothing.
      if (entry.state == LinkState::Connecting) {
        FinishConnectLocked(layer, entry, connect_error);
      } else {
        entry.state = LinkState::Failed;
      }
      break;
  }
  return Fail(connect_error);
}

namespace {

int OpenReserveDescriptor() {
  return Os().file_open("/dev/null", O_RDONLY | O_CLOEXEC, 0);
}

// Out of descriptors: the link waiting at the listener is taken with the reserve descriptor and
// closed at once. Left waiting, it would keep the listener ready, and every FD_ACCEPT would be
// followed by another at once for as long as no descriptor is free.
void ShedWaitingLink(int listener_fd) {
  Layer& layer = TheLayer();
  int reserve = -1;
  {
    std::lock_guard<std::mutex> guard(layer.lock);
    std::swap(reserve, layer.reserve_fd);
  }
  if (reserve >= 0) Os().file_close(reserve);
  OsSockAddr ignored;
  const int fd = Os().sock_accept(listener_fd, &ignored);
  if (fd >= 0) Os().sock_close(fd);
  const int again = OpenReserveDescriptor();
  std::lock_guard<std::mutex> guard(layer.lock);
  if (layer.reserve_fd < 0) {
    layer.reserve_fd = again;
  } else if (again >= 0) {
    Os().file_close(again);
  }
}

}  // namespace

int listen(SOCKET s, int backlog) {
  SocketUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  if (use.entry().type != SOCK_STREAM) return Fail(WSAEOPNOTSUPP);
  if (Os().sock_listen(use.fd(), backlog) != 0) return FailFromErrno();
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  use.entry().state = LinkState::Listening;
  use.entry().accept_armed = true;
  ++use.entry().armings;
  if (layer.reserve_fd < 0) layer.reserve_fd = OpenReserveDescriptor();
  WakeWatcherLocked(layer, use.entry());
  return 0;
}

SOCKET accept(SOCKET s, sockaddr* address, int* address_length) {
  SocketUse use(s);
  if (!use.Ok()) return INVALID_SOCKET;
  SocketEntry& listener = use.entry();
  if (address != nullptr && address_length != nullptr &&
      *address_length <
          static_cast<int>(listener.family == AF_IPX ? sizeof(sockaddr_ipx) : sizeof(sockaddr_in))) {
    Fail(WSAEFAULT);
    return INVALID_SOCKET;
  }
  OsSockAddr peer;
  const int fd = Os().sock_accept(use.fd(), &peer);
  const int saved = errno;
  if (fd < 0 && (saved == EMFILE || saved == ENFILE)) ShedWaitingLink(use.fd());
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  // Any accept call enables the next FD_ACCEPT.
  listener.accept_armed = true;
  ++listener.armings;
  WakeWatcherLocked(layer, listener);
  if (fd < 0) {
    Fail(WinsockErrorOfErrno(saved));
    return INVALID_SOCKET;
  }
  // The accepted socket has the listener's properties, its selection included.
  auto entry = std::make_shared<SocketEntry>();
  entry->descriptor = std::make_shared<Descriptor>(fd);
  entry->family = listener.family;
  entry->type = SOCK_STREAM;
  entry->state = LinkState::Connected;
  entry->window = listener.window;
  entry->message = listener.message;
  entry->events = listener.events;
  entry->read_armed = true;
  entry->write_armed = true;
  if (listener.nonblocking && Os().sock_set_nonblocking(fd, true) != 0) {
    Fail(WinsockErrorOfErrno(errno));
    return INVALID_SOCKET;  // the entry and its descriptor go with `entry`
  }
  entry->nonblocking = listener.nonblocking;
  const std::lock_guard<ReadMostlyLock> table(layer.table_lock);
  entry->handle = layer.next_handle;
  layer.next_handle += 4;
  layer.sockets.emplace(entry->handle, entry);
  SetOwnerLocked(layer, entry, listener.owner_thread);
  WriteAddress(peer, address, address_length);
  return entry->handle;
}

int getpeername(SOCKET s, sockaddr* name, int* name_length) {
  SocketUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  if (name == nullptr || name_length == nullptr) return Fail(WSAEFAULT);
  OsSockAddr address;
  if (Os().sock_name(use.fd(), true, &address) != 0) return FailFromErrno();
  return WriteAddress(address, name, name_length) ? 0 : Fail(WSAEFAULT);
}

int getsockname(SOCKET s, sockaddr* name, int* name_length) {
  SocketUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  if (name == nullptr || name_length == nullptr) return Fail(WSAEFAULT);
  OsSockAddr address;
  if (Os().sock_name(use.fd(), false, &address) != 0) return FailFromErrno();
  return WriteAddress(address, name, name_length) ? 0 : Fail(WSAEFAULT);
}

int getsockopt(SOCKET s, int level, int option, char* value, int* length) {
  SocketUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  SocketEntry& entry = use.entry();
  if (level == SOL_SOCKET && option == SO_TYPE) return WriteInt(entry.type, value, length);
  if (level == SOL_SOCKET && option == SO_ACCEPTCONN) {
    std::lock_guard<std::mutex> guard(TheLayer().lock);
    return WriteInt(entry.state == LinkState::Listening ? 1 : 0, value, length);
  }
  if (level == SOL_SOCKET && option == SO_ERROR) {
    int error = 0;
    if (Os().sock_get_option(use.fd(), OsSockOption::Error, &error) != 0) return FailFromErrno();
    return WriteInt(WinsockErrorOfErrno(error), value, length);
  }
  if (level == NSPROTO_IPX && option == IPX_ADDRESS) {
    if (entry.family != AF_IPX) return Fail(WSAENOPROTOOPT);
    if (value == nullptr || length == nullptr || *length < static_cast<int>(sizeof(IPX_ADDRESS_DATA)))
      return Fail(WSAEFAULT);
    IPX_ADDRESS_DATA data;
    std::memcpy(&data, value, sizeof data);
    if (data.adapternum != 0) return Fail(WSAEINVAL);
    OsSockAddr address;
    if (Os().sock_name(use.fd(), false, &address) != 0) return FailFromErrno();
    std::memcpy(data.netnum, address.ipx_network, 4);
    std::memcpy(data.nodenum, address.ipx_node, 6);
    data.wan = 0;
    data.status = 1;
    data.maxpkt = 576;
    data.linkspeed = 0;
    std::memcpy(value, &data, sizeof data);
    *length = sizeof data;
    return 0;
  }
  OptionInfo info;
  if (!FindOption(level, option, &info) ||
      (info.option == OsSockOption::NoDelay && entry.type != SOCK_STREAM))
    return Fail(WSAENOPROTOOPT);
  {
    // The buffer sizes read back as they were set (the kernel reports its own doubled figure).
    std::lock_guard<std::mutex> guard(TheLayer().lock);
    auto set = entry.options.find(info.option);
    if (set != entry.options.end() && !info.boolean) return WriteInt(set->second, value, length);
  }
  int current = 0;
  if (Os().sock_get_option(use.fd(), info.option, &current) != 0) return FailFromErrno();
  if (info.boolean) current = current != 0 ? 1 : 0;
  return WriteInt(current, value, length);
}

int setsockopt(SOCKET s, int level, int option, const char* value, int length) {
  SocketUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  OptionInfo info;
  if (!FindOption(level, option, &info) ||
      (info.option == OsSockOption::NoDelay && use.entry().type != SOCK_STREAM))
    return Fail(WSAENOPROTOOPT);
  // A Boolean option may come as a single byte; numbers take four.
  if (value == nullptr || length < (info.boolean ? 1 : 4)) return Fail(WSAEFAULT);
  int wanted = ReadInt(value, length);
  if (info.boolean) wanted = wanted != 0 ? 1 : 0;
  if (!info.boolean && wanted < 0) return Fail(WSAEINVAL);
  if (Os().sock_set_option(use.fd(), info.option, wanted) != 0) return FailFromErrno();
  std::lock_guard<std::mutex> guard(TheLayer().lock);
  use.entry().options[info.option] = wanted;
  return 0;
}

int ioctlsocket(SOCKET s, LONG command, std::uint32_t* argument) {
  SocketUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  if (argument == nullptr) return Fail(WSAEFAULT);
  if (command == FIONREAD) {
    int pending = 0;
    if (Os().sock_pending(use.fd(), &pending) != 0) return FailFromErrno();
    *argument = static_cast<std::uint32_t>(std::max(pending, 0));
    return 0;
  }
  if (command == FIONBIO) {
    const bool on = *argument != 0;
    {
      std::lock_guard<std::mutex> guard(TheLayer().lock);
      // A selected socket stays non-blocking, as on the original platform.
      if (!on && use.entry().events != 0) return Fail(WSAEINVAL);
    }
    if (Os().sock_set_nonblocking(use.fd(), on) != 0) return FailFromErrno();
    std::lock_guard<std::mutex> guard(TheLayer().lock);
    use.entry().nonblocking = on;
    return 0;
  }
  return Fail(WSAEINVAL);
}

namespace {

int OsFlags(int flags, bool receiving, int* error) {
  const int allowed = receiving ? (MSG_PEEK | MSG_OOB) : (MSG_OOB | MSG_DONTROUTE);
  if ((flags & ~allowed) != 0) {
    *error = WSAEOPNOTSUPP;
    return -1;
  }
  return ((flags & MSG_PEEK) ? kOsMsgPeek : 0) | ((flags & MSG_OOB) ? kOsMsgOob : 0) |
         ((flags & MSG_DONTROUTE) ? kOsMsgDontRoute : 0);
}

// After a receive: the next FD_READ is enabled (and comes at once when data remains).
void RearmRead(SocketEntry& entry) {
  // Still armed (a caller reading its replies leaves it so): nothing to do, and no layer lock for
  // every receive. A watcher that disarms it just after this look has posted FD_READ, whose
  // receive arms it again.
  if (entry.read_armed.load(std::memory_order_relaxed)) return;
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  if (!entry.read_armed) {
    entry.read_armed = true;
    ++entry.armings;
    WakeWatcherLocked(layer, entry);
  }
}

// After a send that would block: FD_WRITE comes once space frees.
int SendFailed(SocketEntry& entry, int saved_errno) {
  const int error = saved_errno == EPIPE && entry.shut_send ? WSAESHUTDOWN : WinsockErrorOfErrno(saved_errno);
  if (error == WSAEWOULDBLOCK) {
    Layer& layer = TheLayer();
    std::lock_guard<std::mutex> guard(layer.lock);
    entry.write_armed = true;
    ++entry.armings;
    WakeWatcherLocked(layer, entry);
  }
  return Fail(error);
}

}  // namespace

int recv(SOCKET s, char* buffer, int length, int flags) {
  SocketUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  int error = 0;
  const int os_flags = OsFlags(flags, true, &error);
  if (os_flags < 0) return Fail(error);
  if (length < 0 || (buffer == nullptr && length > 0)) return Fail(WSAEFAULT);
  const std::int64_t got = Os().sock_recv(use.fd(), buffer, static_cast<std::size_t>(length), os_flags);
  const int saved = errno;
  RearmRead(use.entry());
  if (got < 0) return Fail(WinsockErrorOfErrno(saved));
  return static_cast<int>(got);
}

int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* from_length) {
  SocketUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  int error = 0;
  const int os_flags = OsFlags(flags, true, &error);
  if (os_flags < 0) return Fail(error);
  if (length < 0 || (buffer == nullptr && length > 0)) return Fail(WSAEFAULT);
  if (from != nullptr && from_length != nullptr &&
      *from_length <
          static_cast<int>(use.entry().family == AF_IPX ? sizeof(sockaddr_ipx) : sizeof(sockaddr_in)))
    return Fail(WSAEFAULT);
  // A datagram longer than the buffer is cut and reported as such, as Winsock does.
  int next = 0;
  const bool datagram = use.entry().type == SOCK_DGRAM;
  if (datagram && Os().sock_pending(use.fd(), &next) != 0) next = 0;
  OsSockAddr sender;
  const std::int64_t got =
      Os().sock_recvfrom(use.fd(), buffer, static_cast<std::size_t>(length), os_flags, &sender);
  const int saved = errno;
  RearmRead(use.entry());
  if (got < 0) return Fail(WinsockErrorOfErrno(saved));
  WriteAddress(sender, from, from_length);
  if (datagram && next > length) return Fail(WSAEMSGSIZE);
  return static_cast<int>(got);
}

int send(SOCKET s, const char* buffer, int length, int flags) {
  SocketUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  int error = 0;
  const int os_flags = OsFlags(flags, false, &error);
  if (os_flags < 0) return Fail(error);
  if (length < 0 || (buffer == nullptr && length > 0)) return Fail(WSAEFAULT);
  const std::int64_t sent = Os().sock_send(use.fd(), buffer, static_cast<std::size_t>(length), os_flags);
  if (sent < 0) return SendFailed(use.entry(), errno);
  return static_cast<int>(sent);
}

int WSASend(SOCKET s, WSABUF* buffers, DWORD buffer_count, DWORD* bytes_sent, DWORD flags, void* overlapped,
            void* completion) {
  SocketUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  if (overlapped != nullptr || completion != nullptr) return Fail(WSAEINVAL);
  int error = 0;
  const int os_flags = OsFlags(static_cast<int>(flags), false, &error);
  if (os_flags < 0) return Fail(error);
  if (bytes_sent == nullptr || (buffers == nullptr && buffer_count > 0)) return Fail(WSAEFAULT);
  // What one call takes: the count in DWORD, the bytes in the int a send reports.
  OsIoSlice slices[kOsMaxIoSlices];
  std::size_t count = 0;
  std::uint64_t total = 0;
  for (DWORD i = 0; i < buffer_count && count < kOsMaxIoSlices; ++i) {
    const WSABUF& buffer = buffers[i];
    if (buffer.buf == nullptr && buffer.len > 0) return Fail(WSAEFAULT);
    if (buffer.len == 0) continue;
    const std::uint64_t room = 0x7FFFFFFFu - total;
    if (room == 0) break;
    slices[count].data = buffer.buf;
    slices[count].length = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.len, room));
    total += slices[count].length;
    ++count;
  }
  std::int64_t sent = 0;
  if (count > 0) {
    sent = Os().sock_sendmsg(use.fd(), slices, count, os_flags);
    if (sent < 0) return SendFailed(use.entry(), errno);
    if (static_cast<std::uint64_t>(sent) > total) sent = static_cast<std::int64_t>(total);
  }
  *bytes_sent = static_cast<DWORD>(sent);
  return 0;
}

int sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int to_length) {
  SocketUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  SocketEntry& entry = use.entry();
  int error = 0;
  const int os_flags = OsFlags(flags, false, &error);
  if (os_flags < 0) return Fail(error);
  if (length < 0 || (buffer == nullptr && length > 0)) return Fail(WSAEFAULT);
  if (entry.type == SOCK_STREAM || to == nullptr) {
    // A stream socket ignores the address, as on the original platform.
    const std::int64_t sent = Os().sock_send(use.fd(), buffer, static_cast<std::size_t>(length), os_flags);
    if (sent < 0) return SendFailed(entry, errno);
    return static_cast<int>(sent);
  }
  OsSockAddr address;
  if (!ReadAddress(entry, to, to_length, &address, &error)) return Fail(error);
  std::vector<std::uint32_t> targets;
  if (address.family == OsSockFamily::Inet && address.ipv4 == INADDR_BROADCAST) {
    Os().broadcast_redirect(&targets);
    std::lock_guard<std::mutex> guard(TheLayer().lock);
    if (!targets.empty()) {
      auto broadcast = entry.options.find(OsSockOption::Broadcast);
      if (broadcast == entry.options.end() || broadcast->second == 0) return Fail(WSAEACCES);
    }
  }
  if (targets.empty()) targets.push_back(address.ipv4);
  std::int64_t sent = 0;
  for (std::uint32_t target : targets) {
    address.ipv4 = target;
    sent = Os().sock_sendto(use.fd(), buffer, static_cast<std::size_t>(length), os_flags, &address);
    if (sent < 0) return SendFailed(entry, errno);
  }
  return static_cast<int>(sent);
}

int shutdown(SOCKET s, int how) {
  SocketUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  if (how != SD_RECEIVE && how != SD_SEND && how != SD_BOTH) return Fail(WSAEINVAL);
  if (Os().sock_shutdown(use.fd(), how) != 0) return FailFromErrno();
  std::lock_guard<std::mutex> guard(TheLayer().lock);
  if (how != SD_SEND) use.entry().shut_receive = true;
  if (how != SD_RECEIVE) use.entry().shut_send = true;
  return 0;
}

void LeaveReadsToOwner(SOCKET s) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  auto found = layer.sockets.find(s);
  if (found == layer.sockets.end() || !found->second->caller_read_since_gather) return;
  found->second->caller_read_since_gather = false;
  // Its watcher polls it again from now on: a poll thread asleep on a gathering made without it
  // would not look at it until something else woke it, and the data waiting would go unnoticed.
  WakeWatcherLocked(layer, *found->second);
}

int WaitForReadOrEvent(SOCKET s, HANDLE event, DWORD ms) {
  return WaitForReadOrEvents(s, &event, 1, ms);
}

int WaitForReadOrEvents(SOCKET s, const HANDLE* events, DWORD count, DWORD ms) {
  if (events == nullptr || count == 0 || count >= MAXIMUM_WAIT_OBJECTS) return -1;
  SocketUse use(s);
  if (!use.Ok()) return -1;
  Layer& layer = TheLayer();
  {
    std::lock_guard<std::mutex> guard(layer.lock);
    if (use.entry().type != SOCK_STREAM || use.entry().state != LinkState::Connected) return -1;
    ++use.entry().caller_readers;
    use.entry().caller_read_since_gather = true;
  }
  jzkernel::OwnDescriptorWait source(use.fd(), true);
  DWORD waited;
  {
    jzkernel::KernelUniqueLock lock(jzkernel::KernelLock());
    waited = jzkernel::WaitLocked(lock, events, count, FALSE, ms, &source);
  }
  {
    std::lock_guard<std::mutex> guard(layer.lock);
    --use.entry().caller_readers;
  }
  if (waited >= WAIT_OBJECT_0 && waited <= WAIT_OBJECT_0 + count)
    return static_cast<int>(waited - WAIT_OBJECT_0);
  if (waited == WAIT_TIMEOUT) return static_cast<int>(count) + 1;
  return -1;
}

}  // namespace ws2

int CallerReaders(SOCKET s) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  auto found = layer.sockets.find(s);
  return found == layer.sockets.end() ? 0 : found->second->caller_readers;
}

bool ReadsLeftToCallers(SOCKET s) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  auto found = layer.sockets.find(s);
  return found != layer.sockets.end() && found->second->caller_read_since_gather;
}
