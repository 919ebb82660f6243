#include "platform/winsock.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/messages.h"
#include "platform/oscalls.h"
#include "platform/sync.h"
#include "platform/threads.h"

namespace {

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
int FailFromErrno() {
  return Fail(WinsockErrorOfErrno(errno));
}

// ---------------------------------------------------------------------------------------------
// The socket table

// An open descriptor; closed when the last user lets go of it. Calls in progress, the poll
// thread's current poll and the socket's entry each hold one, so a descriptor number is never
// released (and reused by the kernel) while anything of this layer may still use it.
struct Descriptor {
  explicit Descriptor(int f) : fd(f) {}
  ~Descriptor() { Os().sock_close(fd); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  const int fd;
};

enum class LinkState { Idle, Connecting, Connected, Failed, Listening };

struct SocketEntry {
  SOCKET handle = INVALID_SOCKET;
  std::shared_ptr<Descriptor> descriptor;  // null once closed
  int family = AF_INET;                    // Winsock's values
  int type = SOCK_STREAM;
  bool nonblocking = false;
  LinkState state = LinkState::Idle;
  bool bound = false;
  OsSockAddr bound_address;
  std::map<OsSockOption, int> options;  // as set, replayed on a fresh descriptor
  bool shut_receive = false;
  bool shut_send = false;
  int calls = 0;  // calls in progress on other threads

  // The selection (WSAAsyncSelect) and Winsock's re-enabling state.
  HWND window = nullptr;
  UINT message = 0;
  long events = 0;
  bool read_armed = false;
  bool write_armed = false;
  bool accept_armed = false;
  bool connect_report = false;  // a connect has started whose FD_CONNECT is still owed
  bool ended = false;           // FD_CLOSE posted, or the link is otherwise over: nothing more
  bool peer_closed_seen = false;
  bool hung_up_seen = false;
  int idle_reports = 0;  // poll reports in a row that changed nothing
};

// One lock guards the table, every entry and the layer's settings. Lock order: this lock before
// the kernel's (posting a notification takes it), never the reverse.
struct Layer {
  std::mutex lock;
  // Signalled (under lock) each time the poll thread lets go of the descriptors of its last poll.
  std::condition_variable poll_released;
  int started = 0;  // WSAStartup calls not yet ended by WSACleanup
  SOCKET next_handle = 0x1000;
  std::map<SOCKET, std::shared_ptr<SocketEntry>> sockets;
  // The poll thread.
  HANDLE poller = nullptr;
  DWORD poller_thread = 0;
  int wake_fd = -1;
  // The poll thread runs while this is its own generation; 0 when none should run.
  std::uintptr_t running_generation = 0;
  std::uintptr_t last_generation = 0;
  // Test settings.
  std::vector<std::uint32_t> broadcast_redirect;
  std::uint32_t local_address = 0;
  int startup_error = 0;
};

// Never destroyed: threads that end after main returns and the units' exit code may still call in.
Layer& TheLayer() {
  static Layer* layer = new Layer;
  return *layer;
}

void WakePollerLocked(Layer& layer) {
  if (layer.wake_fd >= 0) Os().wake_fd_signal(layer.wake_fd);
}

// A socket in use by one entry-point call: the entry and the descriptor stay alive until the call
// ends, even if another thread closes the socket meanwhile.
class SocketUse {
 public:
  SocketUse(SOCKET s) {  // NOLINT: a use is made from the socket value
    Layer& layer = TheLayer();
    std::lock_guard<std::mutex> guard(layer.lock);
    if (layer.started == 0) {
      error_ = WSANOTINITIALISED;
      return;
    }
    auto found = layer.sockets.find(s);
    if (found == layer.sockets.end() || !found->second->descriptor) {
      error_ = WSAENOTSOCK;
      return;
    }
    entry_ = found->second;
    descriptor_ = entry_->descriptor;
    ++entry_->calls;
  }
  ~SocketUse() {
    if (!entry_) return;
    std::lock_guard<std::mutex> guard(TheLayer().lock);
    --entry_->calls;
  }
  SocketUse(const SocketUse&) = delete;
  SocketUse& operator=(const SocketUse&) = delete;

  // False (with the error set) when the socket is not usable.
  bool Ok() const {
    if (entry_) return true;
    SetLastError(static_cast<DWORD>(error_));
    return false;
  }
  SocketEntry& entry() { return *entry_; }
  int fd() const { return descriptor_->fd; }
  // Takes the entry's current descriptor (after a swap).
  void Refresh() { descriptor_ = entry_->descriptor; }

 private:
  std::shared_ptr<SocketEntry> entry_;
  std::shared_ptr<Descriptor> descriptor_;
  int error_ = 0;
};

bool Started() {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  return layer.started > 0;
}

bool RequireStarted() {
  if (Started()) return true;
  SetLastError(WSANOTINITIALISED);
  return false;
}

// ---------------------------------------------------------------------------------------------
// Notifications

LPARAM NotifyParameter(long event, int error) {
  return static_cast<LPARAM>((static_cast<std::uint32_t>(error) << 16) | static_cast<std::uint32_t>(event));
}

// Posts one event of the entry to its window. A window that has gone away ends the selection,
// so nothing is watched for it any more. REQUIRES: the layer lock is held.
void PostLocked(SocketEntry& entry, long event, int error) {
  if (entry.window == nullptr || (entry.events & event) == 0) return;
  if (!PostMessage(entry.window, entry.message, static_cast<WPARAM>(entry.handle),
                   NotifyParameter(event, error)) &&
      GetLastError() == ERROR_INVALID_WINDOW_HANDLE) {
    entry.window = nullptr;
    entry.events = 0;
  }
}

int MappedSocketError(int fd) {
  int error = 0;
  if (Os().sock_get_option(fd, OsSockOption::Error, &error) != 0) return WinsockErrorOfErrno(errno);
  return WinsockErrorOfErrno(error);
}

// What the poll thread watches for an entry; false when nothing.
bool WatchOf(const SocketEntry& entry, OsPollEntry* watch) {
  if (!entry.descriptor || entry.window == nullptr || entry.events == 0 || entry.ended) return false;
  *watch = OsPollEntry{};
  watch->fd = entry.descriptor->fd;
  if (entry.type == SOCK_DGRAM) {
    watch->want_read = (entry.events & FD_READ) != 0 && entry.read_armed && !entry.shut_receive;
    watch->want_write = (entry.events & FD_WRITE) != 0 && entry.write_armed;
  } else {
    switch (entry.state) {
      case LinkState::Connecting:
        // Completion shows as writable, or as an error; both are reported.
        watch->want_write = true;
        break;
      case LinkState::Listening:
        watch->want_read = (entry.events & FD_ACCEPT) != 0 && entry.accept_armed;
        break;
      case LinkState::Connected:
        if (!entry.shut_receive) {
          watch->want_read = (entry.events & FD_READ) != 0 && entry.read_armed;
          watch->want_peer_closed = (entry.events & FD_CLOSE) != 0 && !entry.peer_closed_seen;
        }
        watch->want_write = (entry.events & FD_WRITE) != 0 && entry.write_armed;
        // A hung-up descriptor is always ready: it is watched again only when a read is owed,
        // which ends in FD_READ or FD_CLOSE.
        if (entry.hung_up_seen && !watch->want_read) return false;
        break;
      case LinkState::Idle:
      case LinkState::Failed:
        // An unconnected stream socket polls as hung up: never watched.
        return false;
    }
  }
  return watch->want_read || watch->want_peer_closed || watch->want_write;
}

// Has the peer ended the stream? A zero-byte peek says so; a failure with a reset says it was
// reset (reported through *reset_error).
bool AtEndOfStream(int fd, int* reset_error) {
  char byte = 0;
  const std::int64_t got = Os().sock_recv(fd, &byte, 1, kOsMsgPeek);
  if (got == 0) return true;
  if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    *reset_error = WinsockErrorOfErrno(errno);
    return true;
  }
  return false;
}

void FinishConnectLocked(Layer& layer, SocketEntry& entry, int error);

// Turns what the poll saw into notifications, with Winsock's rules. Returns whether anything
// changed. REQUIRES: the layer lock is held; the entry's descriptor is the polled one.
bool EvaluateLocked(SocketEntry& entry, const OsPollEntry& seen) {
  const int fd = entry.descriptor->fd;
  if (seen.invalid) {
    entry.ended = true;
    return true;
  }
  if (entry.type == SOCK_DGRAM) {
    bool changed = false;
    if (seen.error) {
      // A datagram socket's pending error (an ICMP answer) is read and dropped.
      int ignored = 0;
      Os().sock_get_option(fd, OsSockOption::Error, &ignored);
    }
    if (seen.readable && entry.read_armed) {
      entry.read_armed = false;
      PostLocked(entry, FD_READ, 0);
      changed = true;
    }
    if (seen.writable && entry.write_armed) {
      entry.write_armed = false;
      PostLocked(entry, FD_WRITE, 0);
      changed = true;
    }
    return changed;
  }
  switch (entry.state) {
    case LinkState::Connecting: {
      if (!seen.writable && !seen.error && !seen.hung_up) return false;
      FinishConnectLocked(TheLayer(), entry, MappedSocketError(fd));
      return true;
    }
    case LinkState::Listening:
      if (seen.error || seen.hung_up) {
        entry.ended = true;
        return true;
      }
      if (seen.readable && entry.accept_armed) {
        entry.accept_armed = false;
        PostLocked(entry, FD_ACCEPT, 0);
        return true;
      }
      return false;
    case LinkState::Connected: {
      if (seen.error) {
        const int error = MappedSocketError(fd);
        if (error != 0) {
          // A reset is reported at once, whatever is still unread.
          entry.ended = true;
          PostLocked(entry, FD_CLOSE, error == WSAECONNRESET ? WSAECONNRESET : WSAECONNABORTED);
          return true;
        }
      }
      bool changed = false;
      int pending = 0;
      if (Os().sock_pending(fd, &pending) != 0) pending = 0;
      if (pending > 0 && entry.read_armed && (entry.events & FD_READ) != 0) {
        entry.read_armed = false;
        PostLocked(entry, FD_READ, 0);
        changed = true;
      }
      const bool maybe_end = seen.peer_closed || seen.hung_up || (seen.readable && pending == 0);
      if (maybe_end && !entry.shut_receive) {
        if (pending > 0 && (entry.events & FD_READ) != 0) {
          // The end waits until the data before it has been read; FD_READ is (or was) posted.
          if (seen.peer_closed && !entry.peer_closed_seen) {
            entry.peer_closed_seen = true;
            changed = true;
          }
          if (seen.hung_up && !entry.hung_up_seen) {
            entry.hung_up_seen = true;
            changed = true;
          }
        } else {
          int reset = 0;
          if (pending > 0 || AtEndOfStream(fd, &reset)) {
            entry.ended = true;
            PostLocked(entry, FD_CLOSE,
                       reset == 0               ? 0
                       : reset == WSAECONNRESET ? WSAECONNRESET
                                                : WSAECONNABORTED);
            return true;
          }
        }
      }
      if (seen.writable && entry.write_armed) {
        entry.write_armed = false;
        PostLocked(entry, FD_WRITE, 0);
        changed = true;
      }
      return changed;
    }
    case LinkState::Idle:
    case LinkState::Failed:
      return false;
  }
  return false;
}

// A connect has ended (error 0: connected): FD_CONNECT if one is owed, then reads and writes are
// enabled. REQUIRES: the layer lock is held.
void FinishConnectLocked(Layer& layer, SocketEntry& entry, int error) {
  entry.state = error == 0 ? LinkState::Connected : LinkState::Failed;
  if (entry.connect_report) {
    entry.connect_report = false;
    PostLocked(entry, FD_CONNECT, error);
  }
  if (error == 0) {
    entry.read_armed = true;
    entry.write_armed = true;
  }
  WakePollerLocked(layer);
}

// A descriptor that keeps reporting without anything coming of it would make the poll spin; after
// this many reports in a row it is no longer watched.
constexpr int kMaxIdleReports = 64;

DWORD PollThread(void* parameter) {
  const auto generation = reinterpret_cast<std::uintptr_t>(parameter);
  Layer& layer = TheLayer();
  std::vector<OsPollEntry> watches;
  std::vector<std::shared_ptr<SocketEntry>> entries;
  std::vector<std::shared_ptr<Descriptor>> descriptors;
  for (;;) {
    watches.clear();
    int wake_fd = -1;
    {
      std::lock_guard<std::mutex> guard(layer.lock);
      // Released under the lock, so that a closesocket waiting for its descriptor cannot miss it.
      entries.clear();
      descriptors.clear();
      layer.poll_released.notify_all();
      if (layer.running_generation != generation) break;
      wake_fd = layer.wake_fd;
      OsPollEntry wake;
      wake.fd = wake_fd;
      wake.want_read = true;
      watches.push_back(wake);
      for (auto& [handle, entry] : layer.sockets) {
        OsPollEntry watch;
        if (!WatchOf(*entry, &watch)) continue;
        watches.push_back(watch);
        entries.push_back(entry);
        descriptors.push_back(entry->descriptor);
      }
    }
    if (Os().sock_poll(watches.data(), watches.size(), -1) < 0) {
      Os().sleep_ms(1);  // a failing poll must not spin; it is retried with a fresh set
      continue;
    }
    std::lock_guard<std::mutex> guard(layer.lock);
    if (watches[0].readable) Os().wake_fd_clear(wake_fd);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const OsPollEntry& seen = watches[i + 1];
      SocketEntry& entry = *entries[i];
      // Closed or given a fresh descriptor meanwhile: what was seen is about the old one.
      if (entry.descriptor != descriptors[i]) continue;
      if (!(seen.readable || seen.writable || seen.peer_closed || seen.hung_up || seen.error || seen.invalid))
        continue;
      if (EvaluateLocked(entry, seen)) {
        entry.idle_reports = 0;
      } else if (++entry.idle_reports >= kMaxIdleReports) {
        entry.ended = true;
      }
    }
  }
  return 0;
}

// Starts the poll thread if it is not running. REQUIRES: the layer lock is held.
bool StartPollerLocked(Layer& layer) {
  if (layer.poller != nullptr) return true;
  if (layer.wake_fd < 0) {
    layer.wake_fd = Os().wake_fd_open();
    if (layer.wake_fd < 0) return false;
  }
  layer.running_generation = ++layer.last_generation;
  layer.poller =
      CreateThread(PollThread, reinterpret_cast<void*>(layer.running_generation), 0, &layer.poller_thread);
  if (layer.poller == nullptr) layer.running_generation = 0;
  return layer.poller != nullptr;
}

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

// ---------------------------------------------------------------------------------------------
// Host names

struct HostAnswer {
  std::string name;
  std::vector<std::uint32_t> addresses;
  std::vector<char*> address_list;
  char* aliases[1] = {nullptr};
  hostent entry{};
};
thread_local HostAnswer t_host;
thread_local char t_ntoa[16];

// Host and module names compare without regard to ASCII letter case.
bool SameAsciiName(const char* a, const char* b) {
  for (;; ++a, ++b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(*a) != lower(*b)) return false;
    if (*a == '\0') return true;
  }
}

bool IsLoopback(std::uint32_t network_order) {
  return (reinterpret_cast<const unsigned char*>(&network_order)[0]) == 127;
}

std::string OwnHostName() {
  char buffer[256] = {};
  if (Os().host_name(buffer, sizeof buffer - 1) != 0) return std::string();
  return std::string(buffer);
}

// ---------------------------------------------------------------------------------------------
// The built-in modules

struct Export {
  const char* name;
  FARPROC proc;
  bool ws2_only;
};

template <typename F>
FARPROC Proc(F f) {
  return reinterpret_cast<FARPROC>(f);
}

const Export kExports[] = {
    {"accept", Proc(&ws2::accept), false},
    {"bind", Proc(&ws2::bind), false},
    {"closesocket", Proc(&ws2::closesocket), false},
    {"connect", Proc(&ws2::connect), false},
    {"getpeername", Proc(&ws2::getpeername), false},
    {"getsockname", Proc(&ws2::getsockname), false},
    {"getsockopt", Proc(&ws2::getsockopt), false},
    {"htonl", Proc(&ws2::htonl), false},
    {"htons", Proc(&ws2::htons), false},
    {"inet_addr", Proc(&ws2::inet_addr), false},
    {"inet_ntoa", Proc(&ws2::inet_ntoa), false},
    {"ioctlsocket", Proc(&ws2::ioctlsocket), false},
    {"listen", Proc(&ws2::listen), false},
    {"ntohl", Proc(&ws2::ntohl), false},
    {"ntohs", Proc(&ws2::ntohs), false},
    {"recv", Proc(&ws2::recv), false},
    {"recvfrom", Proc(&ws2::recvfrom), false},
    {"select", Proc(&ws2::NotProvided), false},
    {"send", Proc(&ws2::send), false},
    {"sendto", Proc(&ws2::sendto), false},
    {"setsockopt", Proc(&ws2::setsockopt), false},
    {"shutdown", Proc(&ws2::shutdown), false},
    {"socket", Proc(&ws2::socket), false},
    {"gethostbyaddr", Proc(&ws2::NotProvided), false},
    {"gethostbyname", Proc(&ws2::gethostbyname), false},
    {"gethostname", Proc(&ws2::gethostname), false},
    {"getservbyport", Proc(&ws2::NotProvided), false},
    {"getservbyname", Proc(&ws2::NotProvided), false},
    {"getprotobynumber", Proc(&ws2::NotProvided), false},
    {"getprotobyname", Proc(&ws2::NotProvided), false},
    {"WSAStartup", Proc(&ws2::WSAStartup), false},
    {"WSACleanup", Proc(&ws2::WSACleanup), false},
    {"WSAEnumProtocolsA", Proc(&ws2::WSAEnumProtocolsA), true},
    {"WSASetLastError", Proc(&ws2::WSASetLastError), false},
    {"WSAGetLastError", Proc(&ws2::WSAGetLastError), false},
    {"WSAIsBlocking", Proc(&ws2::NotProvided), false},
    {"WSAUnhookBlockingHook", Proc(&ws2::NotProvided), false},
    {"WSASetBlockingHook", Proc(&ws2::NotProvided), false},
    {"WSACancelBlockingCall", Proc(&ws2::NotProvided), false},
    {"WSAAsyncGetServByName", Proc(&ws2::NotProvided), false},
    {"WSAAsyncGetServByPort", Proc(&ws2::NotProvided), false},
    {"WSAAsyncGetProtoByName", Proc(&ws2::NotProvided), false},
    {"WSAAsyncGetProtoByNumber", Proc(&ws2::NotProvided), false},
    {"WSAAsyncGetHostByName", Proc(&ws2::NotProvided), false},
    {"WSAAsyncGetHostByAddr", Proc(&ws2::NotProvided), false},
    {"WSACancelAsyncRequest", Proc(&ws2::NotProvided), false},
    {"WSAAsyncSelect", Proc(&ws2::WSAAsyncSelect), false},
};
static_assert(sizeof kExports / sizeof kExports[0] == 47, "ws2_32 exports 47 entry points");

enum ModuleKind { kWs2, kWsock, kModuleKinds };
const char* const kModuleNames[kModuleKinds] = {"ws2_32.dll", "wsock32.dll"};

struct Modules {
  std::mutex lock;
  bool present[kModuleKinds] = {true, true};
  std::string missing_export;
  HMODULE handle[kModuleKinds] = {nullptr, nullptr};
  int references[kModuleKinds] = {0, 0};
  std::uintptr_t next_handle = 0x70000000;
};

Modules& TheModules() {
  static Modules* modules = new Modules;
  return *modules;
}

int ModuleOfName(const char* name) {
  if (name == nullptr) return -1;
  for (int kind = 0; kind < kModuleKinds; ++kind)
    if (SameAsciiName(name, kModuleNames[kind])) return kind;
  return -1;
}

// Parses one part of a dotted address the way inet_addr does. Advances *text.
bool ParseAddressPart(const char** text, std::uint64_t* value) {
  const char* p = *text;
  unsigned base = 10;
  if (*p == '0') {
    base = 8;
    ++p;
    if (*p == 'x' || *p == 'X') {
      base = 16;
      ++p;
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
    if (digit >= base) return false;
    v = v * base + digit;
    if (v > 0xFFFFFFFFull) return false;
  }
  *value = v;
  *text = p;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Entry points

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
  switch (count) {
    case 1:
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
    auto found = layer.sockets.find(s);
    if (found == layer.sockets.end()) return Fail(WSAENOTSOCK);
    entry = found->second;
    layer.sockets.erase(found);
    // A call blocked on the descriptor on another thread would keep it open: shutting it down
    // ends that call, as closing a socket does on the original platform.
    if (entry->calls > 0) Os().sock_shutdown(entry->descriptor->fd, 2);
    std::weak_ptr<Descriptor> descriptor = entry->descriptor;
    entry->descriptor.reset();
    entry->window = nullptr;
    entry->events = 0;
    // The poll thread lets go of the descriptor when it wakes; then it is closed. Waiting for that
    // (briefly) means the socket's address is free when closesocket returns, as callers expect: a
    // refresh that binds the same address again at once must not find it in use.
    WakePollerLocked(layer);
    if (GetCurrentThreadId() != layer.poller_thread)
      layer.poll_released.wait_for(guard, std::chrono::milliseconds(500),
                                   [&] { return descriptor.expired(); });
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
      entry.descriptor = std::make_shared<Descriptor>(fd);
      use.Refresh();
      WakePollerLocked(layer);
    }
    result = Os().sock_connect(use.fd(), &address);
    saved = errno;
  }
  std::lock_guard<std::mutex> guard(layer.lock);
  if (entry.type == SOCK_DGRAM) {
    if (result != 0) return Fail(WinsockErrorOfErrno(saved));
    entry.write_armed = true;
    WakePollerLocked(layer);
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
      WakePollerLocked(layer);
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

int listen(SOCKET s, int backlog) {
  SocketUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  if (use.entry().type != SOCK_STREAM) return Fail(WSAEOPNOTSUPP);
  if (Os().sock_listen(use.fd(), backlog) != 0) return FailFromErrno();
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  use.entry().state = LinkState::Listening;
  use.entry().accept_armed = true;
  WakePollerLocked(layer);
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
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  // Any accept call enables the next FD_ACCEPT.
  listener.accept_armed = true;
  WakePollerLocked(layer);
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
  entry->handle = layer.next_handle;
  layer.next_handle += 4;
  layer.sockets.emplace(entry->handle, entry);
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
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  if (!entry.read_armed) {
    entry.read_armed = true;
    WakePollerLocked(layer);
  }
}

// After a send that would block: FD_WRITE comes once space frees.
int SendFailed(SocketEntry& entry, int saved_errno) {
  const int error = saved_errno == EPIPE && entry.shut_send ? WSAESHUTDOWN : WinsockErrorOfErrno(saved_errno);
  if (error == WSAEWOULDBLOCK) {
    Layer& layer = TheLayer();
    std::lock_guard<std::mutex> guard(layer.lock);
    entry.write_armed = true;
    WakePollerLocked(layer);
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
    std::lock_guard<std::mutex> guard(TheLayer().lock);
    targets = TheLayer().broadcast_redirect;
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

int gethostname(char* name, int name_length) {
  if (!RequireStarted()) return SOCKET_ERROR;
  if (name == nullptr || name_length <= 0) return Fail(WSAEFAULT);
  const std::string own = OwnHostName();
  if (own.empty()) return Fail(WSAENETDOWN);
  if (static_cast<int>(own.size()) + 1 > name_length) return Fail(WSAEFAULT);
  std::memcpy(name, own.c_str(), own.size() + 1);
  return 0;
}

hostent* gethostbyname(const char* name) {
  if (!RequireStarted()) return nullptr;
  const std::string own = OwnHostName();
  if (name == nullptr) name = own.c_str();
  const bool own_name = !own.empty() && SameAsciiName(own.c_str(), name);
  HostAnswer& answer = t_host;
  answer.addresses.clear();
  std::string official;
  std::vector<std::uint32_t> found;
  const OsLookupResult result = Os().host_lookup(name, &official, &found);
  if (!own_name && result != OsLookupResult::Found) {
    Fail(result == OsLookupResult::TryAgain ? WSATRY_AGAIN
         : result == OsLookupResult::Failed ? WSANO_RECOVERY
                                            : WSAHOST_NOT_FOUND);
    return nullptr;
  }
  if (own_name) {
    // The host's own name answers with the addresses the network sees first, as a Winsock host
    // lists them; a resolver that gives only 127.0.1.1 would otherwise hide them.
    std::uint32_t local = 0;
    {
      std::lock_guard<std::mutex> guard(TheLayer().lock);
      local = TheLayer().local_address;
    }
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
  for (std::uint32_t& address : answer.addresses)
    answer.address_list.push_back(reinterpret_cast<char*>(&address));
  answer.address_list.push_back(nullptr);
  answer.entry.h_name = answer.name.data();
  answer.entry.h_aliases = answer.aliases;
  answer.entry.h_addrtype = AF_INET;
  answer.entry.h_length = 4;
  answer.entry.h_addr_list = answer.address_list.data();
  return &answer.entry;
}

int WSAStartup(WORD version, WSADATA* data) {
  if (data == nullptr) return WSAEFAULT;
  const int major = version & 0xFF;
  const int minor = version >> 8;
  *data = WSADATA{};
  data->wHighVersion = MAKEWORD(2, 2);
  std::strcpy(data->szDescription, "Winsock stand-in over BSD sockets");
  std::strcpy(data->szSystemStatus, "Running");
  data->iMaxSockets = 0;
  data->iMaxUdpDg = 0;
  if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
  data->wVersion = (major > 2 || (major == 2 && minor >= 2)) ? MAKEWORD(2, 2) : version;
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  if (layer.startup_error != 0) return layer.startup_error;
  ++layer.started;
  return 0;
}

int WSACleanup() {
  Layer& layer = TheLayer();
  HANDLE poller = nullptr;
  std::map<SOCKET, std::shared_ptr<SocketEntry>> closing;
  {
    std::lock_guard<std::mutex> guard(layer.lock);
    if (layer.started == 0) return Fail(WSANOTINITIALISED);
    if (--layer.started > 0) return 0;
    // The last start ends: every socket still open is closed and the poll thread stops.
    closing.swap(layer.sockets);
    for (auto& [handle, entry] : closing) {
      if (entry->calls > 0) Os().sock_shutdown(entry->descriptor->fd, 2);
      entry->descriptor.reset();
      entry->window = nullptr;
      entry->events = 0;
    }
    poller = layer.poller;
    layer.poller = nullptr;
    layer.running_generation = 0;
    WakePollerLocked(layer);
  }
  if (poller != nullptr) {
    WaitForSingleObject(poller, INFINITE);
    CloseHandle(poller);
  }
  return 0;
}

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
    for (const int* p = protocols; p != nullptr && *p != 0; ++p) wanted = wanted || *p == known.protocol;
    if (!wanted) continue;
    WSAPROTOCOL_INFOA record{};
    record.dwServiceFlags1 = known.service_flags;
    record.ProviderId[0] = static_cast<BYTE>(known.family);
    record.ProviderId[1] = static_cast<BYTE>(known.type);
    record.dwCatalogEntryId = catalog++;
    record.ProtocolChain.ChainLen = 1;  // a base protocol
    record.iVersion = 2;
    record.iAddressFamily = known.family;
    record.iMaxSockAddr = known.max_address;
    record.iMinSockAddr = known.max_address;
    record.iSocketType = known.type;
    record.iProtocol = known.protocol;
    record.dwMessageSize = known.message_size;
    std::strcpy(record.szProtocol, known.description);
    records.push_back(record);
  }
  const DWORD needed = static_cast<DWORD>(records.size() * sizeof(WSAPROTOCOL_INFOA));
  if (buffer == nullptr || *buffer_length < needed) {
    *buffer_length = needed;
    return Fail(WSAENOBUFS);
  }
  if (!records.empty()) std::memcpy(buffer, records.data(), needed);
  *buffer_length = needed;
  return static_cast<int>(records.size());
}

void WSASetLastError(int error) {
  SetLastError(static_cast<DWORD>(error));
}

int WSAGetLastError() {
  return static_cast<int>(GetLastError());
}

int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long events) {
  SocketUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  constexpr long kKnownEvents = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;
  if ((events & ~kKnownEvents) != 0) return Fail(WSAEINVAL);
  if (events != 0 && !IsWindow(window)) return Fail(WSAEINVAL);
  if (Os().sock_set_nonblocking(use.fd(), true) != 0) return FailFromErrno();
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  SocketEntry& entry = use.entry();
  entry.nonblocking = true;
  entry.window = events != 0 ? window : nullptr;
  entry.message = message;
  entry.events = events;
  // A new selection arms every event afresh; what already holds is reported at once.
  entry.read_armed = true;
  entry.accept_armed = true;
  entry.write_armed = entry.type == SOCK_DGRAM || entry.state == LinkState::Connected;
  entry.idle_reports = 0;
  if (events != 0 && !StartPollerLocked(layer)) return Fail(WSAENOBUFS);
  WakePollerLocked(layer);
  return 0;
}

int NotProvided() {
  return Fail(WSAEOPNOTSUPP);
}

}  // namespace ws2

// ---------------------------------------------------------------------------------------------
// The module table

bool LibraryExists(const char* name) {
  const int kind = ModuleOfName(name);
  if (kind < 0) return false;
  Modules& modules = TheModules();
  std::lock_guard<std::mutex> guard(modules.lock);
  return modules.present[kind];
}

HMODULE LoadLibrary(const char* name) {
  const int kind = ModuleOfName(name);
  Modules& modules = TheModules();
  std::lock_guard<std::mutex> guard(modules.lock);
  if (kind < 0 || !modules.present[kind]) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (modules.references[kind]++ == 0) {
    modules.handle[kind] = reinterpret_cast<HMODULE>(modules.next_handle);
    modules.next_handle += 0x10000;
  }
  return modules.handle[kind];
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  Modules& modules = TheModules();
  std::lock_guard<std::mutex> guard(modules.lock);
  int kind = -1;
  for (int k = 0; k < kModuleKinds; ++k)
    if (module != nullptr && modules.references[k] > 0 && modules.handle[k] == module) kind = k;
  if (kind < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (name != nullptr && modules.missing_export != name) {
    for (const Export& entry : kExports) {
      if (std::strcmp(entry.name, name) != 0) continue;
      if (entry.ws2_only && kind != kWs2) break;
      return entry.proc;
    }
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
  Modules& modules = TheModules();
  std::lock_guard<std::mutex> guard(modules.lock);
  for (int kind = 0; kind < kModuleKinds; ++kind) {
    if (module == nullptr || modules.references[kind] == 0 || modules.handle[kind] != module) continue;
    if (--modules.references[kind] == 0) modules.handle[kind] = nullptr;
    return TRUE;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

// ---------------------------------------------------------------------------------------------
// Test seams

void SetWinsockModulesForTest(const WinsockModuleSetup& setup) {
  {
    Modules& modules = TheModules();
    std::lock_guard<std::mutex> guard(modules.lock);
    modules.present[kWs2] = setup.ws2_32;
    modules.present[kWsock] = setup.wsock32;
    modules.missing_export = setup.missing_export != nullptr ? setup.missing_export : "";
  }
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  layer.startup_error = setup.startup_error;
}

void ResetWinsockModulesForTest() {
  SetWinsockModulesForTest(WinsockModuleSetup{});
}

void SetLocalAddressForTest(std::uint32_t address) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  layer.local_address = address;
}

void SetBroadcastRedirectForTest(std::vector<std::uint32_t> addresses) {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  layer.broadcast_redirect = std::move(addresses);
}

int OpenSocketCountForTest() {
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  return static_cast<int>(layer.sockets.size());
}
