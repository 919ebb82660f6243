// The sockets layer, its notifications: what a socket's state owes its window, the poll thread that
// finds it out, and the entry point that selects the events.

#include "platform/winsock.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/errors.h"
#include "platform/messages.h"
#include "platform/oscalls.h"
#include "platform/threads.h"
#include "platform/winsock_internal.h"
#include "platform/winsock_testing.h"

namespace winsock_internal {

namespace {

// What the tests' probes read (platform/winsock_testing.h): the notifications the poll thread
// posted, and each thread's gatherings of its own sockets. Guarded by the layer's lock.
struct ProbeCounts {
  long poll_thread_posts = 0;
  std::unordered_map<DWORD, OwnGathering> gatherings;
};
ProbeCounts& Probes() {
  static ProbeCounts* counts = new ProbeCounts;  // never destroyed, as the layer is not
  return *counts;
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
  Layer& layer = TheLayer();
  if (layer.poller_thread != 0 && GetCurrentThreadId() == layer.poller_thread) ++Probes().poll_thread_posts;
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
          watch->want_read = (entry.events & FD_READ) != 0 && entry.read_armed && entry.caller_readers == 0 &&
                             !entry.caller_read_since_gather;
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
      if (seen.readable && seen.want_peer_closed && !seen.peer_closed && !seen.hung_up && !seen.error) {
        // Readable while the end was watched for and not seen: data waits (how much does not
        // matter here), and the look at its amount is saved.
        pending = 1;
      } else if (!seen.readable && !seen.peer_closed && !seen.hung_up && !seen.error) {
        // Only writable: what waits to be read is the next poll's to see (and a watch that left
        // the reads to callers must not post FD_READ here).
        pending = 0;
      } else if (Os().sock_pending(fd, &pending) != 0) {
        pending = 0;
      }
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

}  // namespace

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
    ++entry.armings;
  }
  WakeWatcherLocked(layer, entry);
}

namespace {

// A descriptor that keeps reporting without anything coming of it would make the poll spin; after
// this many reports in a row it is no longer watched.
constexpr int kMaxIdleReports = 64;

bool AnythingSeen(const OsPollEntry& seen) {
  return seen.readable || seen.writable || seen.peer_closed || seen.hung_up || seen.error || seen.invalid;
}

// What a poll saw of an entry, by whichever thread polled it; `armings` is the entry's count when
// the poll's watch was gathered. REQUIRES: the layer lock is held; the entry's descriptor is the
// polled one.
void ReportLocked(SocketEntry& entry, const OsPollEntry& seen, std::uint64_t armings) {
  if (!AnythingSeen(seen)) return;
  if (entry.armings != armings) return;
  // Two polls may have seen one event (the poll thread's, still under way when the owner took its
  // sockets, and the owner's): the first report ended or disarmed what the second would repeat.
  OsPollEntry still;
  if (!WatchOf(entry, &still)) return;
  if (EvaluateLocked(entry, seen)) {
    entry.idle_reports = 0;
  } else if (++entry.idle_reports >= kMaxIdleReports) {
    entry.ended = true;
  }
}

// The sockets of a thread's windows, polled in that thread's own message-aware waits. What one
// wait gathered is kept per thread until its Deliver: the entries, and their descriptors, so that
// a descriptor number is not reused while the wait may still poll it.
class OwnSockets : public OwnDescriptorSource {
 public:
  void Gather(std::vector<OsPollEntry>* watches) override {
    Layer& layer = TheLayer();
    const DWORD self = GetCurrentThreadId();
    Held& held = t_held;
    std::lock_guard<std::mutex> guard(layer.lock);
    held.entries.clear();
    held.descriptors.clear();
    held.armings.clear();
    ThreadService& service = layer.threads[self];
    if (!service.own) {
      service.own = true;
      // The poll thread may be watching this thread's sockets: it lets go of them.
      WakePollerLocked(layer);
    }
    service.waiting = true;
    OwnGathering& counted = Probes().gatherings[self];
    ++counted.gathers;
    const auto own = layer.owned.find(self);
    if (own == layer.owned.end()) return;
    for (auto& [handle, entry] : own->second) {
      ++counted.looked_at;
      OsPollEntry watch;
      const bool watched = WatchOf(*entry, &watch);
      if (entry->caller_readers == 0) entry->caller_read_since_gather = false;
      if (!watched) continue;
      watches->push_back(watch);
      held.entries.push_back(entry);
      held.descriptors.push_back(entry->descriptor);
      held.armings.push_back(entry->armings);
    }
  }

  void Deliver(const std::vector<OsPollEntry>& seen) override {
    Layer& layer = TheLayer();
    Held& held = t_held;
    std::lock_guard<std::mutex> guard(layer.lock);
    auto service = layer.threads.find(GetCurrentThreadId());
    if (service != layer.threads.end()) service->second.waiting = false;
    for (std::size_t i = 0; i < held.entries.size() && i < seen.size(); ++i) {
      SocketEntry& entry = *held.entries[i];
      // Closed or given a fresh descriptor meanwhile: what was seen is about the old one.
      if (entry.descriptor != held.descriptors[i]) continue;
      ReportLocked(entry, seen[i], held.armings[i]);
    }
    const bool released = !held.descriptors.empty();
    held.entries.clear();
    held.descriptors.clear();
    held.armings.clear();
    if (released) layer.poll_released.notify_all();
  }

  void Forget(DWORD thread_id) override {
    Layer& layer = TheLayer();
    std::lock_guard<std::mutex> guard(layer.lock);
    Probes().gatherings.erase(thread_id);
    if (layer.threads.erase(thread_id) > 0) WakePollerLocked(layer);
  }

 private:
  struct Held {
    std::vector<std::shared_ptr<SocketEntry>> entries;
    std::vector<std::shared_ptr<Descriptor>> descriptors;
    std::vector<std::uint64_t> armings;
  };
  static thread_local Held t_held;
};

thread_local OwnSockets::Held OwnSockets::t_held;

}  // namespace

// Installed at the first start-up; never destroyed, like the layer.
void InstallOwnSockets() {
  static OwnSockets* source = [] {
    auto* made = new OwnSockets;
    SetOwnDescriptorSource(made);
    return made;
  }();
  (void)source;
}

namespace {

DWORD PollThread(void* parameter) {
  const auto generation = reinterpret_cast<std::uintptr_t>(parameter);
  Layer& layer = TheLayer();
  std::vector<OsPollEntry> watches;
  std::vector<std::shared_ptr<SocketEntry>> entries;
  std::vector<std::shared_ptr<Descriptor>> descriptors;
  std::vector<std::uint64_t> armings;
  for (;;) {
    watches.clear();
    int wake_fd = -1;
    {
      std::lock_guard<std::mutex> guard(layer.lock);
      // Released under the lock, so that a closesocket waiting for its descriptor cannot miss it.
      for (auto& entry : entries) entry->in_poll_thread_set = false;
      entries.clear();
      descriptors.clear();
      armings.clear();
      layer.poll_released.notify_all();
      if (layer.running_generation != generation) break;
      wake_fd = layer.wake_fd;
      OsPollEntry wake;
      wake.fd = wake_fd;
      wake.want_read = true;
      watches.push_back(wake);
      for (auto& [handle, entry] : layer.sockets) {
        OsPollEntry watch;
        if (OwnerWatchesLocked(layer, *entry)) continue;
        const bool watched = WatchOf(*entry, &watch);
        if (entry->caller_readers == 0) entry->caller_read_since_gather = false;
        if (!watched) continue;
        watches.push_back(watch);
        entry->in_poll_thread_set = true;
        entries.push_back(entry);
        descriptors.push_back(entry->descriptor);
        armings.push_back(entry->armings);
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
      ReportLocked(entry, seen, armings[i]);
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

}  // namespace

}  // namespace winsock_internal

using namespace winsock_internal;

long PollThreadNotifications() {
  std::lock_guard<std::mutex> guard(TheLayer().lock);
  return Probes().poll_thread_posts;
}

OwnGathering OwnGatheringOf(DWORD thread_id) {
  std::lock_guard<std::mutex> guard(TheLayer().lock);
  const auto it = Probes().gatherings.find(thread_id);
  return it == Probes().gatherings.end() ? OwnGathering{} : it->second;
}

namespace ws2 {

int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long events) {
  SocketUse use(s);
  if (!use.Ok()) return SOCKET_ERROR;
  constexpr long kKnownEvents = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;
  if ((events & ~kKnownEvents) != 0) return Fail(WSAEINVAL);
  if (events != 0 && !IsWindow(window)) return Fail(WSAEINVAL);
  if (Os().sock_set_nonblocking(use.fd(), true) != 0) return FailFromErrno();
  // Looked up before the layer's lock, which is taken before the kernel's, never after.
  const DWORD owner = events != 0 ? GetWindowThreadProcessId(window, nullptr) : 0;
  Layer& layer = TheLayer();
  std::lock_guard<std::mutex> guard(layer.lock);
  SocketEntry& entry = use.entry();
  // The watcher of the old selection lets go of the socket.
  WakeWatcherLocked(layer, entry);
  entry.nonblocking = true;
  entry.window = events != 0 ? window : nullptr;
  SetOwnerLocked(layer, use.shared_entry(), owner);
  entry.message = message;
  entry.events = events;
  // A new selection arms every event afresh; what already holds is reported at once.
  entry.read_armed = true;
  entry.accept_armed = true;
  entry.write_armed = entry.type == SOCK_DGRAM || entry.state == LinkState::Connected;
  ++entry.armings;
  entry.idle_reports = 0;
  if (events != 0 && !StartPollerLocked(layer)) return Fail(WSAENOBUFS);
  WakeWatcherLocked(layer, entry);
  return 0;
}

}  // namespace ws2
