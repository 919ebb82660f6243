#pragma once
// What the files of the sockets layer share among themselves (winsock.cpp, winsock_sockets.cpp,
// winsock_notify.cpp, winsock_names.cpp, winsock_modules.cpp): the socket table, its lock and the
// helpers every entry point uses. Nothing outside the layer includes this.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/oscalls.h"
#include "platform/readlock.h"
#include "platform/winsock.h"

namespace winsock_internal {

// Errors (winsock.cpp)

// The Winsock error for an errno value.
int WinsockErrorOfErrno(int error);
// Sets the Winsock error and returns SOCKET_ERROR, the usual failure of an entry point.
int Fail(int winsock_error);
int FailFromErrno();

// The socket table (winsock.cpp)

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
  // Null once closed. Changed only under both of the layer's locks (see Layer::table_lock).
  std::shared_ptr<Descriptor> descriptor;
  int family = AF_INET;  // Winsock's values
  int type = SOCK_STREAM;
  bool nonblocking = false;
  LinkState state = LinkState::Idle;
  bool bound = false;
  OsSockAddr bound_address;
  std::map<OsSockOption, int> options;  // as set, replayed on a fresh descriptor
  bool shut_receive = false;
  bool shut_send = false;
  std::atomic<int> calls{0};  // calls in progress (SocketUse)
  // Set where the descriptor is let go (closesocket, WSACleanup), so that a call that ends later
  // tells the closer waiting for the descriptor.
  std::atomic<bool> closed{false};

  // The selection (WSAAsyncSelect) and Winsock's re-enabling state.
  HWND window = nullptr;
  DWORD owner_thread = 0;  // the window's thread (0: none of this process)
  UINT message = 0;
  long events = 0;
  std::atomic<bool> read_armed{false};  // written under the layer lock; read without it too
  bool write_armed = false;
  bool accept_armed = false;
  bool connect_report = false;  // a connect has started whose FD_CONNECT is still owed
  bool ended = false;           // FD_CLOSE posted, or the link is otherwise over: nothing more
  bool peer_closed_seen = false;
  bool hung_up_seen = false;
  int idle_reports = 0;    // poll reports in a row that changed nothing
  int caller_readers = 0;  // WaitForReadOrEvent calls in progress: the reads are theirs
  // A caller waited on the socket since the watcher last gathered it: the watcher leaves its reads
  // to callers once more (one gather), so that a link whose callers take turns quickly does not
  // have its owner woken between their waits.
  bool caller_read_since_gather = false;
  bool in_poll_thread_set = false;  // among the descriptors of the poll thread's current poll
  // Counts the armings of events (a receive, an accept, a send that would block, a selection...). A
  // poll gathered before the last one may have seen what that call has used up (the data it read,
  // the link it took): what it saw is stale, and the watcher, woken by the arming, polls afresh.
  std::uint64_t armings = 0;
};

// Who watches the sockets selected for a thread's windows. A thread that waits for its messages
// in the message layer's waits (MsgWaitForMultipleObjects, GetMessage) polls them
// itself there, from its first such wait on: it is `own`, and the poll thread leaves its sockets
// alone. The sockets of any other thread (one whose queue descriptor a toolkit's loop polls, one
// that never waits) are the poll thread's.
struct ThreadService {
  bool own = false;
  bool waiting = false;  // inside such a wait, with its sockets gathered
};

// One lock guards the table, every entry and the layer's settings. Lock order: this lock before
// the kernel's (posting a notification takes it), never the reverse; table_lock after this one.
struct Layer {
  std::mutex lock;
  // Held (exclusively) besides `lock` by every change of `sockets` and of an entry's descriptor,
  // so that a call's look-up of its socket (SocketUse) takes it (shared) alone: the calls on
  // different sockets (every send, receive and wait of every link) do not queue on `lock` for it.
  ReadMostlyLock table_lock;
  // Signalled (under lock) each time the poll thread lets go of the descriptors of its last poll.
  std::condition_variable poll_released;
  std::atomic<int> started{0};  // WSAStartup calls not yet ended by WSACleanup; changed under lock
  SOCKET next_handle = 0x1000;
  std::map<SOCKET, std::shared_ptr<SocketEntry>> sockets;  // changed under table_lock too
  std::unordered_map<DWORD, ThreadService> threads;        // by thread id
  // The sockets of `sockets` selected for each thread's windows (by SocketEntry::owner_thread),
  // so that a thread's wait gathers its own sockets and not every socket of the process: with a
  // link a thread, the waits of all of them would walk every link under this lock.
  std::unordered_map<DWORD, std::map<SOCKET, std::shared_ptr<SocketEntry>>> owned;
  // The poll thread.
  HANDLE poller = nullptr;
  DWORD poller_thread = 0;
  int wake_fd = -1;
  // A descriptor held in reserve from the first listen on: when accept finds no descriptor left,
  // it is let go to take the waiting link and close it, then taken again.
  int reserve_fd = -1;
  // The poll thread runs while this is its own generation; 0 when none should run.
  std::uintptr_t running_generation = 0;
  std::uintptr_t last_generation = 0;
  // Test settings.
  int startup_error = 0;
};

// The one layer, never destroyed.
Layer& TheLayer();
void WakePollerLocked(Layer& layer);
// What the entry's watcher polls has changed: its owner thread gathers afresh if it waits (it
// does anyway at its next wait), or the poll thread does. REQUIRES: the layer lock is held.
void WakeWatcherLocked(Layer& layer, const SocketEntry& entry);
// Whether the entry's owner thread watches it itself. REQUIRES: the layer lock is held.
bool OwnerWatchesLocked(const Layer& layer, const SocketEntry& entry);
// Gives the entry a new owner thread (0: none), in `owned` too. REQUIRES: the layer lock is held.
void SetOwnerLocked(Layer& layer, const std::shared_ptr<SocketEntry>& entry, DWORD owner);
// The entry leaves the table: it leaves its owner's sockets. REQUIRES: the layer lock is held.
void ForgetOwnerLocked(Layer& layer, const SocketEntry& entry);

// A socket in use by one entry-point call: the entry and the descriptor stay alive until the call
// ends, even if another thread closes the socket meanwhile.
class SocketUse {
 public:
  SocketUse(SOCKET s) {  // NOLINT: a use is made from the socket value
    Layer& layer = TheLayer();
    const std::shared_lock<ReadMostlyLock> table(layer.table_lock);
    if (layer.started.load(std::memory_order_relaxed) == 0) {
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
    // Counted before the table lock goes: a closesocket, which looks at the count after it took
    // the socket out under that lock, sees it.
    entry_->calls.fetch_add(1, std::memory_order_relaxed);
  }
  ~SocketUse() {
    if (!entry_) return;
    descriptor_.reset();
    // Closed meanwhile: a closesocket waiting for the descriptor to be let go (a call that waited
    // on it, ended by the close) hears of it now rather than at the end of its wait. Either this
    // sees the closer's mark, or the closer, which marks the entry before it looks at the count
    // and then at the descriptor, sees the count go down after the descriptor was let go.
    entry_->calls.fetch_sub(1, std::memory_order_seq_cst);
    if (entry_->closed.load(std::memory_order_seq_cst)) {
      Layer& layer = TheLayer();
      std::lock_guard<std::mutex> guard(layer.lock);
      layer.poll_released.notify_all();
    }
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
  const std::shared_ptr<SocketEntry>& shared_entry() const { return entry_; }
  int fd() const { return descriptor_->fd; }
  // Takes the entry's current descriptor (after a swap). REQUIRES: the layer lock is held.
  void Refresh() { descriptor_ = entry_->descriptor; }

 private:
  std::shared_ptr<SocketEntry> entry_;
  std::shared_ptr<Descriptor> descriptor_;
  int error_ = 0;
};

// WSAStartup has been called and not yet ended; RequireStarted also sets the error when not.
bool Started();
bool RequireStarted();

// Notifications (winsock_notify.cpp)

// A connect has ended (error 0: connected): FD_CONNECT if one is owed, then reads and writes are
// enabled. REQUIRES: the layer lock is held.
void FinishConnectLocked(Layer& layer, SocketEntry& entry, int error);

// Makes the threads that wait for their messages poll their own sockets (see ThreadService);
// once, at the first start-up.
void InstallOwnSockets();

// Names (winsock_names.cpp)

// Host and module names compare without regard to ASCII letter case.
bool SameAsciiName(const char* a, const char* b);

// The built-in modules (winsock_modules.cpp)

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

Modules& TheModules();

}  // namespace winsock_internal
