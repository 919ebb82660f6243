#pragma once
// The platform layer's one seam to the operating system: every call to POSIX or the C library's
// clock goes through this table, so tests can swap an entry for their scope.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// Values of the socket entries below, in this table's own terms so that no OS socket header
// reaches its callers.
enum class OsSockFamily { Inet, Ipx };
enum class OsSockType { Stream, Datagram };
// What an open descriptor of file_stat is.
enum class OsFileKind { Regular, Directory, Other };
enum class OsSockOption {
  Type,
  Error,
  Broadcast,
  ReuseAddr,
  KeepAlive,
  DontRoute,
  OobInline,
  SndBuf,
  RcvBuf,
  NoDelay
};
// Flags of sock_send / sock_recv.
constexpr int kOsMsgPeek = 0x1;
constexpr int kOsMsgOob = 0x2;
constexpr int kOsMsgDontRoute = 0x4;
// One buffer of a gathering send (sock_sendmsg).
struct OsIoSlice {
  const void* data = nullptr;
  std::size_t length = 0;
};
// The most buffers one sock_sendmsg writes; the real entry takes the first ones of a longer list.
constexpr std::size_t kOsMaxIoSlices = 64;
// A socket address. IPv4 address and port (or IPX socket number) in network order.
struct OsSockAddr {
  OsSockFamily family = OsSockFamily::Inet;
  std::uint32_t ipv4 = 0;
  std::uint16_t port = 0;
  std::uint8_t ipx_network[4] = {};
  std::uint8_t ipx_node[6] = {};
};
// One descriptor of sock_poll: what is asked for, and what came back.
struct OsPollEntry {
  int fd = -1;
  bool want_read = false;
  bool want_peer_closed = false;  // the peer shut down its sending direction
  bool want_write = false;
  bool readable = false;
  bool writable = false;
  bool peer_closed = false;  // the peer shut down its sending direction
  bool hung_up = false;
  bool error = false;
  bool invalid = false;  // not an open descriptor
};
// Results of host_lookup.
enum class OsLookupResult { Found, NotFound, TryAgain, Failed };
// The sender of a datagram of a local (Unix-domain) socket.
struct OsLocalPeer {
  std::string path;              // the path the sender's socket is bound to; empty when unbound
  bool has_credentials = false;  // the receiving socket passes credentials and some came
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};
enum class OsLocalOption { PassCredentials, SendBuffer, ReceiveBuffer, SendTimeoutMs };
// What path_info tells of a path (the path itself, links are not followed).
enum class OsPathKind { Directory, Socket, Link, Other };
struct OsPathInfo {
  OsPathKind kind = OsPathKind::Other;
  unsigned mode = 0;  // permission bits (07777)
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

// What loading or locking a resource of the program meets (resource_fault below).
enum class ResourceFault { None, CannotLoad, CannotLock };

struct OsCalls {
  // Monotonic milliseconds since an arbitrary start; GetTickCount truncates it to 32 bits. The
  // real entry answers the driven value while the test clock is driven (DriveClock).
  std::uint64_t (*monotonic_ms)();
  // Monotonic microseconds that bound a spin in real time. Never driven by the test clock: a
  // driven clock may stand still, and a spin bounded by it would never end.
  std::uint64_t (*spin_clock_us)();
  // Gives the processor to the threads that wait for it, if any (between the turns of a spin).
  void (*yield_cpu)();
  // Wall-clock time (UTC) as seconds and nanoseconds since 1970-01-01.
  void (*wall_clock)(std::int64_t* seconds, std::int32_t* nanoseconds);
  // Local time zone offset from UTC in seconds at the given UTC time.
  std::int32_t (*local_offset)(std::int64_t utc_seconds);
  void (*sleep_ms)(std::uint32_t ms);
  // Fills the buffer with random bytes; returns false on failure.
  bool (*random_bytes)(void* buffer, std::size_t length);
  void* (*malloc)(std::size_t size);
  void* (*realloc)(void* block, std::size_t size);
  void (*free)(void* block);
  // Starts a detached native thread running entry(argument); returns false (nothing started) on
  // failure. CreateThread uses it, so tests can refuse thread creation.
  bool (*start_thread)(void (*entry)(void* argument), void* argument);
  // Files, for platform/files.cpp. Each behaves as the POSIX call of its name (open, close, read,
  // write, lseek, ftruncate, unlink) and sets errno on failure; file_stat gives the size and
  // what kind of object the descriptor is.
  int (*file_open)(const char* path, int flags, unsigned mode);
  int (*file_close)(int fd);
  std::int64_t (*file_read)(int fd, void* buffer, std::size_t count);
  std::int64_t (*file_write)(int fd, const void* buffer, std::size_t count);
  std::int64_t (*file_seek)(int fd, std::int64_t offset, int whence);
  int (*file_truncate)(int fd, std::int64_t length);
  int (*file_stat)(int fd, std::int64_t* size, OsFileKind* kind);
  int (*file_unlink)(const char* path);
  // Wake descriptors of the thread message queues: an eventfd (non-blocking, close-on-exec) that
  // polls readable while its counter is above 0. wake_fd_open returns -1 and the others false on
  // failure, with errno set; wake_fd_clear reads the counter back to 0 (true when already 0).
  int (*wake_fd_open)();
  bool (*wake_fd_signal)(int fd);
  bool (*wake_fd_clear)(int fd);
  void (*wake_fd_close)(int fd);
  // The id of this process, as getpid gives it.
  std::uint32_t (*process_id)();
  // Sockets, for platform/winsock.cpp. Each behaves as the BSD call of its name and sets errno
  // on failure (-1, or false). Descriptors are made close-on-exec; sends never raise SIGPIPE.
  int (*sock_open)(OsSockFamily family, OsSockType type, int protocol);
  int (*sock_close)(int fd);
  int (*sock_shutdown)(int fd, int how);  // 0 receive, 1 send, 2 both
  int (*sock_bind)(int fd, const OsSockAddr* address);
  int (*sock_connect)(int fd, const OsSockAddr* address);
  int (*sock_listen)(int fd, int backlog);
  int (*sock_accept)(int fd, OsSockAddr* peer);
  int (*sock_name)(int fd, bool peer, OsSockAddr* address);
  std::int64_t (*sock_send)(int fd, const void* buffer, std::size_t count, int flags);
  // sendmsg of the buffers in order, as one send of their bytes one after the other: the number
  // of bytes written (from the front, possibly fewer than all), -1 with errno.
  std::int64_t (*sock_sendmsg)(int fd, const OsIoSlice* slices, std::size_t count, int flags);
  std::int64_t (*sock_sendto)(int fd, const void* buffer, std::size_t count, int flags, const OsSockAddr* to);
  std::int64_t (*sock_recv)(int fd, void* buffer, std::size_t count, int flags);
  std::int64_t (*sock_recvfrom)(int fd, void* buffer, std::size_t count, int flags, OsSockAddr* from);
  // Integer options; Type reads 0 for a stream and 1 for a datagram socket, Error an errno value.
  int (*sock_get_option)(int fd, OsSockOption option, int* value);
  int (*sock_set_option)(int fd, OsSockOption option, int value);
  // Bytes waiting to be read (FIONREAD).
  int (*sock_pending)(int fd, int* count);
  int (*sock_set_nonblocking)(int fd, bool on);
  // Waits up to timeout_ms (-1 without limit) for any entry; returns the number of entries with
  // something to report, 0 on time-out, -1 on failure.
  int (*sock_poll)(OsPollEntry* entries, std::size_t count, int timeout_ms);
  // This host's name (gethostname).
  int (*host_name)(char* buffer, std::size_t size);
  // The IPv4 addresses (network order) and the official name of a host, by the resolver's
  // thread-safe lookup.
  OsLookupResult (*host_lookup)(const char* name, std::string* official_name,
                                std::vector<std::uint32_t>* addresses);
  // The IPv4 addresses (network order) of this host's interfaces that are up and not loopback.
  int (*interface_addresses)(std::vector<std::uint32_t>* addresses);
  // The same-machine link, for platform/crossproc.cpp: datagram sockets of the local family bound
  // to paths, the rendezvous directory, and the ids of users and processes. Each behaves as the
  // POSIX call it stands for and sets errno on failure (-1).
  // socket(AF_UNIX, SOCK_DGRAM), close-on-exec; closed with sock_close.
  int (*local_socket)();
  int (*local_bind)(int fd, const char* path);
  // connect to the socket bound at path: the socket's sends go there, and only it may send to it.
  int (*local_connect)(int fd, const char* path);
  // sendto the socket bound at path (a null path: send, on a connected socket); without wait,
  // MSG_DONTWAIT. Never raises SIGPIPE.
  std::int64_t (*local_send)(int fd, const void* data, std::size_t count, const char* path, bool wait);
  // One datagram without blocking (MSG_DONTWAIT | MSG_TRUNC): its whole length is returned even
  // when only count bytes fitted; *peer gets the sender's path and credentials.
  std::int64_t (*local_receive)(int fd, void* buffer, std::size_t count, OsLocalPeer* peer);
  // Up to `count` datagrams (at most 16) without blocking, in one call (recvmmsg): the i-th into
  // buffers + i * size, its whole length into lengths[i] as above, its sender into peers[i]. How
  // many came (fewer than asked: none more was waiting), or -1 with errno (EAGAIN: none waited).
  int (*local_receive_many)(int fd, void* buffers, std::size_t size, int count, std::int64_t* lengths,
                            OsLocalPeer* peers);
  int (*local_set_option)(int fd, OsLocalOption option, int value);
  // mkdir, lstat, and the names in a directory (without "." and "..").
  int (*dir_create)(const char* path, unsigned mode);
  int (*path_info)(const char* path, OsPathInfo* info);
  int (*dir_entries)(const char* path, std::vector<std::string>* names);
  // kill(pid, 0): 0 when the process exists and may be signalled; -1 with ESRCH when there is
  // none, EPERM when it is another user's.
  int (*process_check)(std::uint32_t pid);
  // getuid and geteuid.
  std::uint32_t (*user_id)();
  std::uint32_t (*effective_user_id)();
  // Standard input: whether it is a terminal, and switching that terminal's echo; false when it is
  // not a terminal or the mode cannot be changed.
  bool (*stdin_is_terminal)();
  bool (*stdin_echo)(bool on);

  // statfs: the file-system type number of the volume that holds the path.
  int (*volume_type)(const char* path, std::uint64_t* type);
  // realpath: the absolute path with every link, "." and ".." resolved; the path must exist.
  int (*path_resolve)(const char* path, std::string* resolved);
  // The absolute path of the running program's file (readlink of /proc/self/exe).
  int (*executable_path)(std::string* path);
  // The value of an environment variable, as getenv gives it; nullptr when it is not set.
  const char* (*env_value)(const char* name);
  // The addresses (IPv4, network order) that a datagram to INADDR_BROADCAST goes to instead, each
  // with the same port; the real entry leaves the list empty: the broadcast goes out as asked.
  void (*broadcast_redirect)(std::vector<std::uint32_t>* addresses);
  // An IPv4 address (network order) that this host's own-name lookup answers first; the real
  // entry answers 0, none.
  std::uint32_t (*preferred_local_address)();
  // The fault that loading or locking the named resource (its name in upper case) meets; the real
  // entry answers ResourceFault::None.
  ResourceFault (*resource_fault)(const char* name);
};

// The table in force. Starts out holding the real calls.
OsCalls& Os();
