/*
 * Wraps the Linux system and C library calls in plain functions and puts them in one table,
 * g_table, which Os() hands out by reference, so a changed entry takes effect for whoever calls
 * through it. Most wrappers forward one call and pass its result and errno straight on; others
 * translate types between OsSockAddr, OsPollEntry or OsLocalPeer and the kernel's structures, or
 * repeat a call that a signal cut short. Only the millisecond clock can be steered: DriveClock,
 * AdvanceClock and ReleaseClock share two atomics with RealMonotonicMs, while the microsecond
 * clock, the wall clock and sleeping keep to real time.
 */
#include "platform/oscalls.h"
#include "platform/oscalls_testing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netipx/ipx.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <termios.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// The test clock's drive; read by any thread.
std::atomic<bool> g_clock_driven{false};
// Has a meaning only while g_clock_driven is true; after ReleaseClock the old value stays here
// unread.
std::atomic<std::uint64_t> g_driven_now{0};

// Microseconds on the monotonic clock, which the test clock never touches. The division drops the
// rest: 5 s and 1234567 ns give 5000000 + 1234 = 5001234.
std::uint64_t RealSpinClockUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// Reads the system's time without looking at g_clock_driven, so AdvanceClock can take a starting
// point from it.
std::uint64_t SystemMonotonicMs() {
  return RealSpinClockUs() / 1000u;
}

void RealYieldCpu() {
  std::this_thread::yield();
}

std::uint64_t RealMonotonicMs() {
  // The acquire load pairs with the release store in DriveClock: a thread that sees the flag set
  // also sees the time stored before it. Milliseconds in both branches, so callers cannot tell
  // which clock answered.
  if (g_clock_driven.load(std::memory_order_acquire)) return g_driven_now.load(std::memory_order_acquire);
  return SystemMonotonicMs();
}

// CLOCK_REALTIME counts from the Unix epoch and can jump when the system time is set, so measure
// intervals with the monotonic calls instead.
void RealWallClock(std::int64_t* seconds, std::int32_t* nanoseconds) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  *seconds = ts.tv_sec;
  *nanoseconds = static_cast<std::int32_t>(ts.tv_nsec);
}

// Seconds east of UTC at the given instant, daylight saving included, so the answer can differ
// between two instants in one place. One hour ahead gives 3600, five hours behind gives -18000. A
// time that localtime_r cannot convert counts as UTC.
std::int32_t RealLocalOffset(std::int64_t utc_seconds) {
  time_t t = static_cast<time_t>(utc_seconds);
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

void RealSleepMs(std::uint32_t ms) {
  // nanosleep refuses a nanosecond part of a full second or more, hence the split: 1500 ms becomes
  // 1 s and 500 * 1000000 = 500000000 ns.
  timespec want{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
  timespec left{};
  // A signal cuts nanosleep short; sleep on for what is left so callers get their full pause.
  while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}

// Fills the whole buffer or returns false, in which case the buffer may be partly written and must
// not be used. A length of 0 succeeds without a system call.
bool RealRandomBytes(void* buffer, std::size_t length) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    // getrandom may return fewer bytes than asked, for instance when a signal arrives during a
    // large request, so the loop moves on by what it got and asks for the rest.
    ssize_t got = getrandom(out, length, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

void* RealMalloc(std::size_t size) {
  return std::malloc(size);
}
void* RealRealloc(void* block, std::size_t size) {
  return std::realloc(block, size);
}
void RealFree(void* block) {
  std::free(block);
}

// The thread is detached, so nobody can join it: whatever argument points to must live until entry
// is done with it. An exception that leaves entry ends the program; the catch here covers only the
// start of the thread.
bool RealStartThread(void (*entry)(void*), void* argument) {
  try {
    std::thread(entry, argument).detach();
    return true;
  } catch (...) {
    // std::system_error when the system has no thread left; the caller reports it.
    return false;
  }
}

int RealFileOpen(const char* path, int flags, unsigned mode) {
  // O_CLOEXEC is added whatever the caller asks for, so a program started by exec does not inherit
  // the descriptor. The mode matters only when the flags let open create the file, and the umask
  // is taken off it.
  return ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
}
int RealFileClose(int fd) {
  return ::close(fd);
}
std::int64_t RealFileRead(int fd, void* buffer, std::size_t count) {
  // One read and no loop: a short count, 0 at the end of the file and EINTR all reach the caller.
  return ::read(fd, buffer, count);
}
std::int64_t RealFileWrite(int fd, const void* buffer, std::size_t count) {
  // May write less than count; the caller has to go on with the rest.
  return ::write(fd, buffer, count);
}
std::int64_t RealFileSeek(int fd, std::int64_t offset, int whence) {
  return ::lseek(fd, static_cast<off_t>(offset), whence);
}
int RealFileTruncate(int fd, std::int64_t length) {
  return ::ftruncate(fd, static_cast<off_t>(length));
}
int RealFileStat(int fd, std::int64_t* size, OsFileKind* kind) {
  struct stat st {};
  // On failure neither size nor kind is written.
  if (::fstat(fd, &st) != 0) return -1;
  *size = static_cast<std::int64_t>(st.st_size);
  *kind = S_ISREG(st.st_mode)   ? OsFileKind::Regular
          : S_ISDIR(st.st_mode) ? OsFileKind::Directory
                                : OsFileKind::Other;
  return 0;
}
int RealFileUnlink(const char* path) {
  return ::unlink(path);
}

int RealWakeFdOpen() {
  // An eventfd holds a 64-bit counter, here starting at 0, and polls as readable while the counter
  // is above 0. EFD_NONBLOCK matters to RealWakeFdClear, whose read would otherwise block on a
  // counter of 0.
  return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}
bool RealWakeFdSignal(int fd) {
  // An eventfd takes exactly 8 bytes, which it adds to its counter. Signals therefore pile up in
  // one number: three signals before a clear leave 3, and the descriptor stays readable.
  const eventfd_t one = 1;
  for (;;) {
    if (::write(fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return true;
    if (errno != EINTR) return false;
  }
}
bool RealWakeFdClear(int fd) {
  eventfd_t value = 0;
  for (;;) {
    // Without EFD_SEMAPHORE one read returns the whole counter and sets it to 0, so a single clear
    // takes back any number of signals. A signal that comes after the read makes the descriptor
    // readable again.
    if (::read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) return true;
    if (errno == EAGAIN) return true;  // already 0
    if (errno != EINTR) return false;
  }
}
void RealWakeFdClose(int fd) {
  // Not retried after EINTR: on Linux the descriptor is already released then.
  ::close(fd);
}
std::uint32_t RealProcessId() {
  return static_cast<std::uint32_t>(::getpid());
}

// Socket addresses: ours to the kernel's and back.
socklen_t ToKernelAddress(const OsSockAddr& in, sockaddr_storage* out) {
  // Clears the whole storage first, so that padding and fields not set below do not reach the
  // kernel with stack contents. The returned length is that of the family's own structure, not of
  // sockaddr_storage.
  std::memset(out, 0, sizeof *out);
  if (in.family == OsSockFamily::Ipx) {
    auto* ipx = reinterpret_cast<sockaddr_ipx*>(out);
    ipx->sipx_family = AF_IPX;
    // Ports and addresses are copied without swapping bytes, here and in FromKernelAddress, so
    // OsSockAddr holds them in network byte order.
    ipx->sipx_port = in.port;
    std::memcpy(&ipx->sipx_network, in.ipx_network, sizeof in.ipx_network);
    std::memcpy(ipx->sipx_node, in.ipx_node, sizeof in.ipx_node);
    return sizeof(sockaddr_ipx);
  }
  // Any family other than Ipx is taken as IPv4.
  auto* ip = reinterpret_cast<sockaddr_in*>(out);
  ip->sin_family = AF_INET;
  ip->sin_port = in.port;
  ip->sin_addr.s_addr = in.ipv4;
  return sizeof(sockaddr_in);
}

// Expects storage that was zeroed before the kernel call. When the kernel fills in no address, as
// recvfrom does on a connected stream socket, the family reads 0, neither branch matches and out
// keeps the values of a fresh OsSockAddr.
void FromKernelAddress(const sockaddr_storage& in, OsSockAddr* out) {
  *out = OsSockAddr{};
  if (in.ss_family == AF_IPX) {
    const auto* ipx = reinterpret_cast<const sockaddr_ipx*>(&in);
    out->family = OsSockFamily::Ipx;
    out->port = ipx->sipx_port;
    std::memcpy(out->ipx_network, &ipx->sipx_network, sizeof out->ipx_network);
    std::memcpy(out->ipx_node, ipx->sipx_node, sizeof out->ipx_node);
    return;
  }
  // The family is not set here: it stays what a fresh OsSockAddr carries.
  if (in.ss_family == AF_INET) {
    const auto* ip = reinterpret_cast<const sockaddr_in*>(&in);
    out->port = ip->sin_port;
    out->ipv4 = ip->sin_addr.s_addr;
  }
}

int KernelFlags(int flags) {
  // Without MSG_NOSIGNAL, a send on a stream whose peer has gone raises SIGPIPE, which ends the
  // process by default; with it the send fails with EPIPE. Bits other than the three tested below
  // are dropped.
  int out = MSG_NOSIGNAL;
  if (flags & kOsMsgPeek) out |= MSG_PEEK;
  if (flags & kOsMsgOob) out |= MSG_OOB;
  if (flags & kOsMsgDontRoute) out |= MSG_DONTROUTE;
  return out;
}

int RealSockOpen(OsSockFamily family, OsSockType type, int protocol) {
  const int domain = family == OsSockFamily::Ipx ? AF_IPX : AF_INET;
  // SOCK_CLOEXEC is set in the same call that makes the socket, so no other thread can fork and
  // exec between the two steps. Any type but Stream gives a datagram socket.
  const int kind = (type == OsSockType::Stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC;
  return ::socket(domain, kind, protocol);
}
int RealSockClose(int fd) {
  // Not retried after EINTR: on Linux the descriptor is already released then.
  return ::close(fd);
}
int RealSockShutdown(int fd, int how) {
  // 0 stops receiving, 1 stops sending, and any other value stops both.
  return ::shutdown(fd, how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR);
}
int RealSockBind(int fd, const OsSockAddr* address) {
  sockaddr_storage storage;
  const socklen_t length = ToKernelAddress(*address, &storage);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length);
}
int RealSockConnect(int fd, const OsSockAddr* address) {
  sockaddr_storage storage;
  const socklen_t length = ToKernelAddress(*address, &storage);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length);
}
int RealSockListen(int fd, int backlog) {
  // The kernel cuts a backlog larger than its limit to the limit, so SOMAXCONN (INT_MAX) asks for it.
  return ::listen(fd, backlog);
}
int RealSockAccept(int fd, OsSockAddr* peer) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  // The new socket does not take over O_NONBLOCK from the listening one on Linux; a caller that
  // wants it calls RealSockSetNonblocking on the result.
  const int accepted = ::accept4(fd, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC);
  // The peer is optional, and it is left as it was when accept fails.
  if (accepted >= 0 && peer != nullptr) FromKernelAddress(storage, peer);
  return accepted;
}
int RealSockName(int fd, bool peer, OsSockAddr* address) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  const int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length)
                          : ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  if (result == 0) FromKernelAddress(storage, address);
  return result;
}
std::int64_t RealSockSend(int fd, const void* buffer, std::size_t count, int flags) {
  return ::send(fd, buffer, count, KernelFlags(flags));
}
std::int64_t RealSockSendMsg(int fd, const OsIoSlice* slices, std::size_t count, int flags) {
  iovec vectors[kOsMaxIoSlices];
  // Keeps the fixed array in bounds. Slices past the limit are not sent, and the returned byte
  // count covers only what went out, so a caller with more slices has to go by that count.
  if (count > kOsMaxIoSlices) count = kOsMaxIoSlices;
  for (std::size_t i = 0; i < count; ++i) {
    // iovec serves reading and writing alike and so has no const pointer; sendmsg only reads
    // through it.
    vectors[i].iov_base = const_cast<void*>(slices[i].data);
    vectors[i].iov_len = slices[i].length;
  }
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = count;
  return ::sendmsg(fd, &message, KernelFlags(flags));
}
std::int64_t RealSockSendTo(int fd, const void* buffer, std::size_t count, int flags, const OsSockAddr* to) {
  sockaddr_storage storage;
  const socklen_t length = ToKernelAddress(*to, &storage);
  return ::sendto(fd, buffer, count, KernelFlags(flags), reinterpret_cast<const sockaddr*>(&storage), length);
}
std::int64_t RealSockRecv(int fd, void* buffer, std::size_t count, int flags) {
  // MSG_NOSIGNAL, which KernelFlags puts in for sending, means nothing to a receive and is taken
  // out again.
  return ::recv(fd, buffer, count, KernelFlags(flags) & ~MSG_NOSIGNAL);
}
std::int64_t RealSockRecvFrom(int fd, void* buffer, std::size_t count, int flags, OsSockAddr* from) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  const ssize_t got = ::recvfrom(fd, buffer, count, KernelFlags(flags) & ~MSG_NOSIGNAL,
                                 reinterpret_cast<sockaddr*>(&storage), &length);
  if (got >= 0 && from != nullptr) FromKernelAddress(storage, from);
  return got;
}

// Shared by the getter and the setter, so both know the same options. The level starts as
// SOL_SOCKET, and only NoDelay, a TCP option, changes it. There is no default case, so a value
// outside the enumeration falls through to false, which the callers turn into ENOPROTOOPT.
bool KernelOption(OsSockOption option, int* level, int* name) {
  *level = SOL_SOCKET;
  switch (option) {
    case OsSockOption::Type:
      *name = SO_TYPE;
      return true;
    case OsSockOption::Error:
      *name = SO_ERROR;
      return true;
    case OsSockOption::Broadcast:
      *name = SO_BROADCAST;
      return true;
    case OsSockOption::ReuseAddr:
      *name = SO_REUSEADDR;
      return true;
    case OsSockOption::KeepAlive:
      *name = SO_KEEPALIVE;
      return true;
    case OsSockOption::DontRoute:
      *name = SO_DONTROUTE;
      return true;
    case OsSockOption::OobInline:
      *name = SO_OOBINLINE;
      return true;
    case OsSockOption::SndBuf:
      *name = SO_SNDBUF;
      return true;
    case OsSockOption::RcvBuf:
      *name = SO_RCVBUF;
      return true;
    case OsSockOption::NoDelay:
      *level = IPPROTO_TCP;
      *name = TCP_NODELAY;
      return true;
  }
  return false;
}
int RealSockGetOption(int fd, OsSockOption option, int* value) {
  int level = 0, name = 0;
  if (!KernelOption(option, &level, &name)) {
    errno = ENOPROTOOPT;
    return -1;
  }
  int raw = 0;
  socklen_t length = sizeof raw;
  // Reading SO_ERROR also clears the socket's pending error, so a second read gives 0 unless a new
  // error came in between. Linux reports SO_SNDBUF and SO_RCVBUF as twice the size that was set.
  if (::getsockopt(fd, level, name, &raw, &length) != 0) return -1;
  // Callers get 0 for a stream and 1 for anything else instead of the kernel's constants.
  if (option == OsSockOption::Type) raw = raw == SOCK_STREAM ? 0 : 1;
  *value = raw;
  return 0;
}
int RealSockSetOption(int fd, OsSockOption option, int value) {
  int level = 0, name = 0;
  if (!KernelOption(option, &level, &name)) {
    errno = ENOPROTOOPT;
    return -1;
  }
  return ::setsockopt(fd, level, name, &value, sizeof value);
}
int RealSockPending(int fd, int* count) {
  return ::ioctl(fd, FIONREAD, count);
}
int RealSockSetNonblocking(int fd, bool on) {
  // Reads the flags first because F_SETFL replaces the whole set: writing O_NONBLOCK alone would
  // clear others, such as O_APPEND.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  return ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}
int RealSockPoll(OsPollEntry* entries, std::size_t count, int timeout_ms) {
  // A waiting thread's spin polls many times a wait: its few descriptors need no allocation.
  constexpr std::size_t kOnStack = 16;
  pollfd few[kOnStack];
  std::vector<pollfd> many;
  if (count > kOnStack) many.resize(count);
  // Up to 16 entries use the stack array and the vector stays empty, which allocates nothing; from
  // 17 on the vector holds them all.
  pollfd* fds = count > kOnStack ? many.data() : few;
  for (std::size_t i = 0; i < count; ++i) {
    fds[i].fd = entries[i].fd;
    // Only these three conditions need asking for. POLLHUP, POLLERR and POLLNVAL are reported
    // regardless, so an entry that wants nothing still learns of them.
    fds[i].events = static_cast<short>((entries[i].want_read ? POLLIN : 0) |
                                       (entries[i].want_peer_closed ? POLLRDHUP : 0) |
                                       (entries[i].want_write ? POLLOUT : 0));
  }
  int ready;
  do {
    ready = ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
  } while (ready < 0 && errno == EINTR);
  // On failure the entries keep the results of an earlier call, so they may be read only when the
  // return value is not negative.
  if (ready < 0) return -1;
  // Writes the results of all entries, also when the timeout ran out and ready is 0, so nothing is
  // left over from the poll before. Peer closed means that the other side has finished sending;
  // data that came earlier may still be waiting, with readable set as well.
  for (std::size_t i = 0; i < count; ++i) {
    const short got = fds[i].revents;
    entries[i].readable = (got & POLLIN) != 0;
    entries[i].writable = (got & POLLOUT) != 0;
    entries[i].peer_closed = (got & POLLRDHUP) != 0;
    entries[i].hung_up = (got & POLLHUP) != 0;
    entries[i].error = (got & POLLERR) != 0;
    entries[i].invalid = (got & POLLNVAL) != 0;
  }
  return ready;
}
int RealHostName(char* buffer, std::size_t size) {
  return ::gethostname(buffer, size);
}
// Blocks while the resolver works. The name and the address list are written only after
// getaddrinfo succeeded; for the other results both stay as they were.
OsLookupResult RealHostLookup(const char* name, std::string* official_name,
                              std::vector<std::uint32_t>* addresses) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  hints.ai_flags = AI_CANONNAME;
  addrinfo* answer = nullptr;
  const int result = ::getaddrinfo(name, nullptr, &hints, &answer);
  if (result != 0) {
    switch (result) {
      case EAI_NONAME:
      case EAI_NODATA:
      case EAI_ADDRFAMILY:
        return OsLookupResult::NotFound;
      case EAI_AGAIN:
        return OsLookupResult::TryAgain;
      default:
        return OsLookupResult::Failed;
    }
  }
  // Only the first entry of the answer carries the canonical name; when there is none, the name
  // asked for stands in.
  official_name->assign(answer->ai_canonname != nullptr ? answer->ai_canonname : name);
  addresses->clear();
  for (const addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
    const std::uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
    // Keeps the resolver's order and drops repeats: answers A, B, A give A, B. The search is
    // linear, which suits the short lists that host lookups return.
    bool seen = false;
    for (std::uint32_t known : *addresses) seen = seen || known == address;
    if (!seen) addresses->push_back(address);
  }
  ::freeaddrinfo(answer);
  return addresses->empty() ? OsLookupResult::NotFound : OsLookupResult::Found;
}
// Returns 0 with an empty list when no interface qualifies; -1 means that the query itself failed,
// and then the list is untouched. An interface with several IPv4 addresses gives one entry for
// each.
int RealInterfaceAddresses(std::vector<std::uint32_t>* addresses) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return -1;
  addresses->clear();
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null ifa_addr, so the null test
    // has to come before the family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    addresses->push_back(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
  }
  ::freeifaddrs(list);
  return 0;
}

// Local-socket addresses; false when the path does not fit (ENAMETOOLONG).
bool ToLocalAddress(const char* path, sockaddr_un* out, socklen_t* length) {
  std::memset(out, 0, sizeof *out);
  out->sun_family = AF_UNIX;
  const std::size_t size = std::strlen(path);
  // An empty path is refused with the same error, because Linux gives a zero first byte in
  // sun_path another meaning, the abstract namespace. The path must also leave room for its
  // terminator: with the 108 bytes of sun_path on Linux, 107 characters fit and 108 do not.
  if (size == 0 || size >= sizeof out->sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  // Copies no terminator; the memset above has already put the zero there, and the length counts
  // it. For a 6-character path the length is 2 + 6 + 1 = 9.
  std::memcpy(out->sun_path, path, size);
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + 1);
  return true;
}

int RealLocalSocket() {
  return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}
int RealLocalBind(int fd, const char* path) {
  sockaddr_un address;
  socklen_t length = 0;
  if (!ToLocalAddress(path, &address, &length)) return -1;
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length);
}
int RealLocalConnect(int fd, const char* path) {
  sockaddr_un address;
  socklen_t length = 0;
  if (!ToLocalAddress(path, &address, &length)) return -1;
  int connected;
  do {
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
  } while (connected < 0 && errno == EINTR);
  return connected;
}
// Sends one datagram, to the connected peer when path is null and otherwise to the socket bound at
// path. Without wait a full queue fails at once with EAGAIN; with wait the send may block, for no
// longer than the SendTimeoutMs option allows if that was set.
std::int64_t RealLocalSend(int fd, const void* data, std::size_t count, const char* path, bool wait) {
  const int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
  ssize_t sent;
  if (path == nullptr) {
    do {
      sent = ::send(fd, data, count, flags);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }
  sockaddr_un address;
  socklen_t length = 0;
  if (!ToLocalAddress(path, &address, &length)) return -1;
  do {
    sent = ::sendto(fd, data, count, flags, reinterpret_cast<const sockaddr*>(&address), length);
  } while (sent < 0 && errno == EINTR);
  return sent;
}
// What came with a received datagram: its sender's path and credentials (descriptors passed
// along are closed, never kept).
void ReadLocalPeer(const msghdr& message, const sockaddr_un& from, OsLocalPeer* peer) {
  // Field by field: the path's room is kept for the next datagram's.
  peer->path.clear();
  // Cleared for each datagram, since callers may use one OsLocalPeer again and must not see the
  // last sender's ids when a datagram brings none.
  peer->has_credentials = false;
  peer->pid = 0;
  peer->uid = 0;
  peer->gid = 0;
  // A sender that never bound its socket has no name, so msg_namelen does not reach past the
  // family field, and an abstract name starts with a zero byte. Both leave the path empty, which
  // means there is no file path to answer to.
  if (message.msg_namelen > offsetof(sockaddr_un, sun_path) && from.sun_path[0] != '\0') {
    const std::size_t room = message.msg_namelen - offsetof(sockaddr_un, sun_path);
    // msg_namelen may or may not count a terminator, so strnlen finds the end: a length of 9
    // leaves room for 7 bytes, of which a 6-character path uses 6. The min keeps the search inside
    // sun_path, as the kernel can report a longer name than the buffer holds.
    peer->path.assign(from.sun_path, strnlen(from.sun_path, std::min(room, sizeof from.sun_path)));
  }
  if (message.msg_controllen == 0) return;
  for (const cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr;
       entry = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(entry))) {
    if (entry->cmsg_level == SOL_SOCKET && entry->cmsg_type == SCM_CREDENTIALS &&
        entry->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred credentials;
      // Copied out with memcpy, since the bytes behind CMSG_DATA are not promised to be aligned
      // for the type.
      std::memcpy(&credentials, CMSG_DATA(entry), sizeof credentials);
      peer->has_credentials = true;
      peer->pid = static_cast<std::uint32_t>(credentials.pid);
      peer->uid = credentials.uid;
      peer->gid = credentials.gid;
    } else if (entry->cmsg_level == SOL_SOCKET && entry->cmsg_type == SCM_RIGHTS) {
      // The payload is a packed array of descriptors. Two of them make 8 bytes, so the loop runs
      // for i = 0 and i = 4. By now they are open in this process, and leaving them open would use
      // up its descriptor table.
      const std::size_t bytes = entry->cmsg_len - CMSG_LEN(0);
      for (std::size_t i = 0; i + sizeof(int) <= bytes; i += sizeof(int)) {
        int passed;
        std::memcpy(&passed, CMSG_DATA(entry) + i, sizeof passed);
        ::close(passed);
      }
    }
  }
}

// The most datagrams one receive takes at once.
constexpr int kMostReceivedAtOnce = 16;

// Takes what is already queued and does not wait: with nothing there it returns -1 with EAGAIN.
// Otherwise it returns how many datagrams came, and only that many entries of lengths and peers
// are written.
int RealLocalReceiveMany(int fd, void* buffers, std::size_t size, int count, std::int64_t* lengths,
                         OsLocalPeer* peers) {
  // The upper bound protects the stack arrays. A count of 0 or less becomes 1, so buffers, lengths
  // and peers need room for at least one datagram.
  count = std::clamp(count, 1, kMostReceivedAtOnce);
  mmsghdr messages[kMostReceivedAtOnce];
  sockaddr_un from[kMostReceivedAtOnce];
  iovec parts[kMostReceivedAtOnce];
  alignas(cmsghdr) char control[kMostReceivedAtOnce][CMSG_SPACE(sizeof(ucred))];
  for (int i = 0; i < count; ++i) {
    from[i] = sockaddr_un{};
    // The buffers are one block cut into equal slots: with a size of 2048, datagram 3 starts at
    // byte 6144.
    parts[i] = iovec{static_cast<char*>(buffers) + static_cast<std::size_t>(i) * size, size};
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_name = &from[i];
    messages[i].msg_hdr.msg_namelen = sizeof from[i];
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_control = control[i];
    // The kernel overwrites the name and control lengths with what it used, so they are set anew
    // for each call. The control room is measured for one set of credentials.
    messages[i].msg_hdr.msg_controllen = sizeof control[i];
  }
  int got;
  do {
    // MSG_CMSG_CLOEXEC covers the moment between the arrival of passed descriptors and their
    // closing in ReadLocalPeer, so that a program started meanwhile by another thread does not
    // inherit them.
    got = ::recvmmsg(fd, messages, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC,
                     nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  for (int i = 0; i < got; ++i) {
    // With MSG_TRUNC each length is the datagram's whole one, even when only `size` bytes fitted.
    lengths[i] = messages[i].msg_len;
    ReadLocalPeer(messages[i].msg_hdr, from[i], &peers[i]);
  }
  return got;
}

std::int64_t RealLocalReceive(int fd, void* buffer, std::size_t count, OsLocalPeer* peer) {
  std::int64_t length = 0;
  // An empty datagram gives 0, which is not an error. A result larger than count means that the
  // datagram was cut, and only count bytes of the buffer hold data.
  return RealLocalReceiveMany(fd, buffer, count, 1, &length, peer) == 1 ? length : -1;
}

int RealLocalSetOption(int fd, OsLocalOption option, int value) {
  switch (option) {
    case OsLocalOption::PassCredentials:
      // While this is on, the kernel attaches the sender's process, user and group ids to received
      // datagrams, which is where ReadLocalPeer gets them.
      return ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &value, sizeof value);
    case OsLocalOption::SendBuffer:
      return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof value);
    case OsLocalOption::ReceiveBuffer:
      return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, sizeof value);
    case OsLocalOption::SendTimeoutMs: {
      // Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500 * 1000 = 500000
      // us. For the kernel 0 means no limit, not an immediate return.
      timeval limit{static_cast<time_t>(value / 1000), static_cast<suseconds_t>((value % 1000) * 1000)};
      return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
  }
  errno = EINVAL;
  return -1;
}
int RealDirCreate(const char* path, unsigned mode) {
  return ::mkdir(path, static_cast<mode_t>(mode));
}
int RealPathInfo(const char* path, OsPathInfo* info) {
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it and report its target, so Link
  // could never be the answer.
  if (::lstat(path, &st) != 0) return -1;
  info->kind = S_ISDIR(st.st_mode)    ? OsPathKind::Directory
               : S_ISSOCK(st.st_mode) ? OsPathKind::Socket
               : S_ISLNK(st.st_mode)  ? OsPathKind::Link
                                      : OsPathKind::Other;
  // Keeps the permission bits with set-user-id, set-group-id and sticky, and drops the file type,
  // which kind already tells: 041777 becomes 01777.
  info->mode = static_cast<unsigned>(st.st_mode & 07777);
  info->uid = st.st_uid;
  info->inode = static_cast<std::uint64_t>(st.st_ino);
  return 0;
}
int RealDirEntries(const char* path, std::vector<std::string>* names) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return -1;
  names->clear();
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // has to be 0 before the loop.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  // Saved before closedir, which may change errno. After a failed read the list may hold the names
  // found so far.
  const int error = errno;
  ::closedir(dir);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}
int RealProcessCheck(std::uint32_t pid) {
  // kill gives these values another meaning: 0 is the caller's own process group, and a number
  // above INT32_MAX would turn negative and stand for a group or, as -1, for all processes that
  // may be signalled.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) {
    errno = ESRCH;
    return -1;
  }
  // Signal 0 delivers nothing and only runs the checks. A result of -1 with EPERM still means that
  // the process exists, under a user this one may not signal; ESRCH means that it does not.
  return ::kill(static_cast<pid_t>(pid), 0);
}
std::uint32_t RealUserId() {
  return static_cast<std::uint32_t>(::getuid());
}
std::uint32_t RealEffectiveUserId() {
  return static_cast<std::uint32_t>(::geteuid());
}
bool RealStdinIsTerminal() {
  return ::isatty(STDIN_FILENO) == 1;
}
bool RealStdinEcho(bool on) {
  termios mode{};
  // Also fails when standard input is not a terminal. The current mode is read first so that only
  // ECHO changes.
  if (::tcgetattr(STDIN_FILENO, &mode) != 0) return false;
  if (on)
    mode.c_lflag |= ECHO;
  else
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // TCSAFLUSH waits for pending output and throws away input typed but not yet read, so keys
  // pressed before the switch do not count as the answer to what is asked next.
  return ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &mode) == 0;
}

int RealVolumeType(const char* path, std::uint64_t* type) {
  struct statfs fs {};
  // f_type is the number by which Linux marks the kind of file system that holds the path.
  if (::statfs(path, &fs) != 0) return -1;
  *type = static_cast<std::uint64_t>(fs.f_type);
  return 0;
}
int RealPathResolve(const char* path, std::string* resolved) {
  // With a null buffer realpath allocates the result with malloc, so it has to go back through
  // free. All parts of the path must exist, or the call fails.
  char* real = ::realpath(path, nullptr);
  if (real == nullptr) return -1;
  resolved->assign(real);
  std::free(real);
  return 0;
}

int RealExecutablePath(std::string* path) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return -1;
    // readlink adds no terminator and cuts a long target without an error, so only a length below
    // the buffer's size proves that the path is whole. A path of exactly 256 bytes fills the first
    // buffer and is read again with 512.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      path->assign(buffer.data(), static_cast<std::size_t>(length));
      return 0;
    }
    // The link may have been cut to the buffer: try again with more room.
    buffer.resize(buffer.size() * 2);
  }
}

// Returns null for a variable that is not set. The text belongs to the environment: the caller
// must not free it, and a later setenv or putenv may make the pointer stale.
const char* RealEnvValue(const char* name) {
  return std::getenv(name);
}

// Does nothing, so the list stays as the caller filled it.
void RealBroadcastRedirect(std::vector<std::uint32_t>*) {}

// 0 is the IPv4 wildcard address, so no particular interface is named.
std::uint32_t RealPreferredLocalAddress() {
  return 0;
}

// Reports no fault whatever name is passed.
ResourceFault RealResourceFault(const char*) {
  return ResourceFault::None;
}

// Constant-initialised and trivially destructible: usable from any unit's start-up or exit code
// and from threads that end after main returns.
constinit OsCalls g_table{RealMonotonicMs,
                          RealSpinClockUs,
                          RealYieldCpu,
                          RealWallClock,
                          RealLocalOffset,
                          RealSleepMs,
                          RealRandomBytes,
                          RealMalloc,
                          RealRealloc,
                          RealFree,
                          RealStartThread,
                          RealFileOpen,
                          RealFileClose,
                          RealFileRead,
                          RealFileWrite,
                          RealFileSeek,
                          RealFileTruncate,
                          RealFileStat,
                          RealFileUnlink,
                          RealWakeFdOpen,
                          RealWakeFdSignal,
                          RealWakeFdClear,
                          RealWakeFdClose,
                          RealProcessId,
                          RealSockOpen,
                          RealSockClose,
                          RealSockShutdown,
                          RealSockBind,
                          RealSockConnect,
                          RealSockListen,
                          RealSockAccept,
                          RealSockName,
                          RealSockSend,
                          RealSockSendMsg,
                          RealSockSendTo,
                          RealSockRecv,
                          RealSockRecvFrom,
                          RealSockGetOption,
                          RealSockSetOption,
                          RealSockPending,
                          RealSockSetNonblocking,
                          RealSockPoll,
                          RealHostName,
                          RealHostLookup,
                          RealInterfaceAddresses,
                          RealLocalSocket,
                          RealLocalBind,
                          RealLocalConnect,
                          RealLocalSend,
                          RealLocalReceive,
                          RealLocalReceiveMany,
                          RealLocalSetOption,
                          RealDirCreate,
                          RealPathInfo,
                          RealDirEntries,
                          RealProcessCheck,
                          RealUserId,
                          RealEffectiveUserId,
                          RealStdinIsTerminal,
                          RealStdinEcho,
                          RealVolumeType,
                          RealPathResolve,
                          RealExecutablePath,
                          RealEnvValue,
                          RealBroadcastRedirect,
                          RealPreferredLocalAddress,
                          RealResourceFault};

}  // namespace

// The table itself and not a copy: a replaced entry stays replaced for later callers until
// somebody puts the old one back. The initialiser above goes by position, so its order has to
// follow the fields of OsCalls.
OsCalls& Os() {
  return g_table;
}

void DriveClock(std::uint64_t now_ms) {
  // The time goes in before the flag. The other way round, a reader could find the clock driven
  // and still get 0 or the time of an earlier drive.
  g_driven_now.store(now_ms, std::memory_order_release);
  g_clock_driven.store(true, std::memory_order_release);
}

// Starts the drive from the system's present time when none is on, so time goes forward from what
// callers last read. After DriveClock(1000), AdvanceClock(250) makes the clock read 1250; from
// then on it stands still until the next call.
void AdvanceClock(std::uint64_t ms) {
  if (!g_clock_driven.load(std::memory_order_acquire)) DriveClock(SystemMonotonicMs());
  g_driven_now.fetch_add(ms, std::memory_order_acq_rel);
}

// Readers go back to the system clock at once, which may be behind the driven time, so time can
// seem to run backwards across this call. A later AdvanceClock starts from the system's time
// again, not from where the drive ended.
void ReleaseClock() {
  g_clock_driven.store(false, std::memory_order_release);
}
