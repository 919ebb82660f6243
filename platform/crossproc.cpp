// The same-machine bus: little helpers, the senders' per-thread state, the bus itself (start,
// stop, endpoints), finding other endpoints, the bus of this process and the rendezvous
// directory. The router and the receiving side live in crossproc_relay.cpp, the datagrams and
// endpoints in crossproc_datagram.cpp.

#include "platform/crossproc.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "platform/crossproc_internal.h"
#include "platform/crossproc_testing.h"
#include "platform/errors.h"
#include "platform/messages.h"
#include "platform/sync.h"
#include "platform/threads.h"

namespace crossproc_internal {

// ---------------------------------------------------------------------------------------------
// Little helpers

DWORD ErrorFromErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return 3;  // the path could not be found
    case ENAMETOOLONG:
      return 123;  // the name is not valid
    case EMFILE:
    case ENFILE:
      return 4;  // too many files open
    case ENOMEM:
    case ENOBUFS:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST:
    case EADDRINUSE:
      return ERROR_ALREADY_EXISTS;
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

BOOL FailWith(DWORD code) {
  SetLastError(code);
  return FALSE;
}

std::uint64_t Now() {
  return Os().monotonic_ms();
}

// A peer process of this user is alive. EPERM means the pid now belongs to another user: ours is gone.
bool ProcessAlive(std::uint32_t pid) {
  return Os().process_check(pid) == 0;
}

std::uint32_t HighHalf(HWND window) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window) >> 32);
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

bool ParseNumber(const std::string& text, std::uint32_t* value) {
  if (text.empty() || text.size() > 10 || text[0] == '0') return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  *value = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

void LanePathInto(const std::string& endpoint_path, int lane, std::string* out) {
  out->assign(endpoint_path).append(".").append(std::to_string(lane));
}

// An endpoint file of this user: a socket owned by us.
bool IsOurSocket(const std::string& path, OsPathInfo* info) {
  return Os().path_info(path.c_str(), info) == 0 && info->kind == OsPathKind::Socket &&
         info->uid == Os().effective_user_id();
}

// Unlinks an endpoint file if it is still the one that was looked at (a process that took the
// name since has a new file).
void UnlinkIfSame(const std::string& path, std::uint64_t inode) {
  OsPathInfo info;
  if (IsOurSocket(path, &info) && info.inode == inode) Os().file_unlink(path.c_str());
}

// ---------------------------------------------------------------------------------------------
// The bus

// Never destroyed: threads that end after main returns may still reach it through the router.
Bus& TheBus() {
  static Bus* bus = new Bus;
  return *bus;
}

BOOL Bus::Start() {
  std::lock_guard<std::mutex> start(start_mutex_);
  if (users_ > 0) {
    ++users_;
    return TRUE;
  }
  std::string directory = DefaultRendezvousDirectory();
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  if (!PrepareRendezvousDirectory(directory)) return FALSE;
  const std::uint32_t own = Os().process_id();
  {
    // The lanes first: a sender that finds the endpoint finds its lanes.
    std::unique_lock<std::shared_mutex> exclusive(endpoint_lock_);
    if (!OpenLanes(directory, own)) return FALSE;
    if (!endpoint_.Open(directory, own)) {
      const DWORD error = GetLastError();
      CloseLanes();
      return FailWith(error);
    }
    sources_[0].fd = endpoint_.Descriptor();
    for (int k = 0; k < kBusLanes; ++k) sources_[1 + k].fd = lanes_[k].Descriptor();
  }
  // Whatever failed, everything made so far goes.
  auto undo = [this](int error) {
    for (Source& source : sources_) {
      if (source.unpark_fd >= 0) Os().wake_fd_close(source.unpark_fd);
      source.unpark_fd = -1;
    }
    if (stop_fd_ >= 0) Os().wake_fd_close(stop_fd_);
    stop_fd_ = -1;
    std::unique_lock<std::shared_mutex> exclusive(endpoint_lock_);
    endpoint_.Close();
    CloseLanes();
    for (Source& source : sources_) source.fd = -1;
    return FailWith(ErrorFromErrno(error));
  };
  stop_fd_ = Os().wake_fd_open();
  if (stop_fd_ < 0) return undo(errno);
  for (Source& source : sources_) {
    source.unpark_fd = Os().wake_fd_open();
    if (source.unpark_fd < 0) return undo(errno);
    source.receiver_parked.store(false);
  }
  // A random start, so that a later process with this pid never repeats the numbers that a
  // receiver still remembers from this one.
  std::uint64_t first = 0;
  if (!Os().random_bytes(&first, sizeof first)) first = Now() << 20;
  next_sequence_.store(first | 1, std::memory_order_relaxed);
  own_uid_.store(Os().user_id(), std::memory_order_release);
  own_id_.store(own, std::memory_order_release);
  SweepStaleEndpoints();
  running_.store(true, std::memory_order_release);
  std::latch started(1 + kBusLanes);
  try {
    for (int index = 0; index <= kBusLanes; ++index)
      sources_[index].receiver = std::thread(&Bus::ReceiveLoop, this, index, &started);
  } catch (const std::system_error&) {
    running_.store(false, std::memory_order_release);
    Os().wake_fd_signal(stop_fd_);
    for (Source& source : sources_)
      if (source.receiver.joinable()) source.receiver.join();
    undo(ENOMEM);
    return FailWith(ERROR_NOT_ENOUGH_MEMORY);
  }
  // Each makes the descriptor its waits are woken by now, not at its first wait, which may come
  // when the process has none left.
  started.wait();
  SetRemoteWindowRouter(this);
  users_ = 1;
  return TRUE;
}

void Bus::Stop() {
  std::lock_guard<std::mutex> start(start_mutex_);
  if (users_ == 0) return;
  if (--users_ > 0) return;
  SetRemoteWindowRouter(nullptr);
  running_.store(false, std::memory_order_release);
  std::vector<std::shared_ptr<Relay>> relays;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
    for (auto& [sequence, waiter] : waiters_) {
      if (waiter->done) continue;
      waiter->done = true;
      waiter->status = ERROR_INVALID_WINDOW_HANDLE;
      SetEvent(waiter->event);
    }
    for (auto& [thread, relay] : relays_) {
      relay->wake.notify_all();
      relays.push_back(relay);
    }
  }
  Os().wake_fd_signal(stop_fd_);
  for (Source& source : sources_)
    if (source.receiver.joinable()) source.receiver.join();
  // A relay ends between two slices of its hand-over, or when the procedure it waits for returns.
  for (auto& relay : relays)
    if (relay->thread.joinable()) relay->thread.join();
  // A thread that reads a source in its wait finishes what it took first.
  for (Source& source : sources_) source.turn.Take();
  {
    std::unique_lock<std::shared_mutex> exclusive(endpoint_lock_);
    endpoint_.Close();
    CloseLanes();
    for (Source& source : sources_) source.fd = -1;
  }
  // After the endpoint: a send that began before the stop makes no sender now.
  ForgetSenders(0);
  Os().wake_fd_close(stop_fd_);
  stop_fd_ = -1;
  for (Source& source : sources_) {
    Os().wake_fd_close(source.unpark_fd);
    source.unpark_fd = -1;
    const std::lock_guard<std::mutex> seen(source.seen_lock);
    source.seen.Clear();
  }
  {
    const std::lock_guard<std::mutex> outbox(outbox_lock_);
    outbox_.clear();
    outbox_waiting_.store(false);
  }
  for (Source& source : sources_) source.turn.Give();
  {
    std::unique_lock<std::shared_mutex> exclusive(peers_lock_);
    peers_.clear();
    dead_windows_.clear();
    dead_order_.clear();
  }
  std::lock_guard<std::mutex> guard(mutex_);
  relays_.clear();
  busy_relays_.store(0);
  stopping_ = false;
  own_id_.store(0, std::memory_order_release);
}

BOOL Bus::OpenLanes(const std::string& directory, std::uint32_t id) {
  for (int k = 0; k < kBusLanes; ++k) {
    if (lanes_[k].OpenLane(directory, id, k)) continue;
    const DWORD error = GetLastError();
    CloseLanes();
    return FailWith(error);
  }
  return TRUE;
}

void Bus::CloseLanes() {
  for (BusEndpoint& lane : lanes_) lane.Close();
}

std::string Bus::Directory() {
  std::shared_lock<std::shared_mutex> shared(endpoint_lock_);
  return endpoint_.IsOpen() ? endpoint_.Directory() : std::string();
}

std::string Bus::EndpointPath() {
  std::shared_lock<std::shared_mutex> shared(endpoint_lock_);
  return endpoint_.IsOpen() ? endpoint_.Path() : std::string();
}

DWORD Bus::SourceOf(DWORD sender_thread, DWORD own) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& [thread, relay] : relays_)
    if (relay->thread_id == sender_thread && relay->current_source != 0) return relay->current_source;
  return own;
}

SameMachineBusCounters Bus::Counters() const {
  SameMachineBusCounters counters;
  counters.foreign_user = foreign_user_.load(std::memory_order_relaxed);
  counters.bad_sender = bad_sender_.load(std::memory_order_relaxed);
  counters.malformed = malformed_.load(std::memory_order_relaxed);
  counters.copies_refused = copies_refused_.load(std::memory_order_relaxed);
  return counters;
}

void Bus::SweepStaleEndpoints() {
  const std::string directory = endpoint_.Directory();
  std::vector<std::string> names;
  if (Os().dir_entries(directory.c_str(), &names) != 0) return;
  for (const std::string& name : names) {
    std::uint32_t id = 0;
    std::uint32_t pid = 0;
    int lane = 0;
    if (!ParseEndpointFileName(name, &id, &pid) && !ParseLaneFileName(name, &id, &pid, &lane) &&
        !ParseSenderFileName(name, &id, &pid))
      continue;
    if (ProcessAlive(pid)) continue;
    OsPathInfo info;
    const std::string path = directory + "/" + name;
    if (IsOurSocket(path, &info)) Os().file_unlink(path.c_str());
  }
}

// ---------------------------------------------------------------------------------------------
// Finding other endpoints

bool Bus::FindPeer(std::uint32_t id, Peer* peer, bool verify) {
  peer->path.clear();  // what the caller's Peer held before (its room kept for the copy)
  if (id == 0) return false;
  {
    std::shared_lock<std::shared_mutex> shared(peers_lock_);
    auto it = peers_.find(id);
    if (it != peers_.end()) *peer = it->second;
  }
  // The directory is this user's alone, and a name is taken afresh only after its process has
  // ended (its socket closed): a send by path to a peer that is gone fails, so the file need not
  // be looked at again for each send.
  if (!peer->path.empty() && !verify) return true;
  OsPathInfo info;
  if (!peer->path.empty()) {
    if (IsOurSocket(peer->path, &info) && info.inode == peer->inode) return true;
    ForgetPeer(id);
  }
  const std::string directory = Directory();
  if (directory.empty()) return false;
  // A bus's endpoint id is its process id, so the usual name is tried before the directory is read.
  Peer found;
  std::string path = directory + "/" + EndpointFileName(id, id);
  if (IsOurSocket(path, &info)) {
    found = Peer{path, id, info.inode, false, id};
  } else {
    std::vector<std::string> names;
    if (Os().dir_entries(directory.c_str(), &names) != 0) return false;
    for (const std::string& name : names) {
      std::uint32_t named_id = 0;
      std::uint32_t pid = 0;
      if (!ParseEndpointFileName(name, &named_id, &pid) || named_id != id) continue;
      path = directory + "/" + name;
      if (!IsOurSocket(path, &info)) continue;
      found = Peer{path, pid, info.inode, false, id};
      if (ProcessAlive(pid)) break;  // of two files with this id, the living one
    }
    if (found.path.empty()) return false;
  }
  // Its lanes were bound before its endpoint: there now, or never.
  OsPathInfo lane_info;
  std::string first_lane;
  LanePathInto(found.path, 0, &first_lane);
  found.lanes = IsOurSocket(first_lane, &lane_info);
  *peer = found;
  std::unique_lock<std::shared_mutex> exclusive(peers_lock_);
  peers_[id] = found;
  return true;
}

bool Bus::FindLivePeer(HWND window, Peer* peer) {
  const std::uint32_t id = HighHalf(window);
  {
    // The usual case under one lock: a window not known gone, of a peer found before.
    std::shared_lock<std::shared_mutex> shared(peers_lock_);
    if (dead_windows_.count(reinterpret_cast<std::uintptr_t>(window)) != 0) return false;
    auto it = peers_.find(id);
    if (it != peers_.end()) {
      *peer = it->second;
      return true;
    }
  }
  return FindPeer(id, peer, false);
}

void Bus::ForgetPeer(std::uint32_t id) {
  {
    std::unique_lock<std::shared_mutex> exclusive(peers_lock_);
    peers_.erase(id);
  }
  ForgetSenders(id);
}

std::shared_ptr<BusEndpoint> Bus::SenderFor(std::uint32_t id, const std::string& lane_path) {
  // Under senders_lock_: the lane's sender when there is one, and whether none is to be made.
  std::shared_ptr<BusEndpoint> found;
  auto settled = [&] {
    if (auto it = senders_.find(lane_path); it != senders_.end()) {
      found = it->second.socket;
      return true;
    }
    return senders_.size() >= kMaxBusSenders;
  };
  {
    const std::lock_guard<std::mutex> guard(senders_lock_);
    if (settled()) return found;
  }
  // The first send to this lane: a sender is made, once.
  const std::string directory = Directory();
  const std::uint32_t own = own_id_.load(std::memory_order_acquire);
  if (!Running() || directory.empty() || own == 0) return nullptr;
  const std::lock_guard<std::mutex> guard(senders_lock_);
  if (settled()) return found;
  auto made = std::make_shared<BusEndpoint>();
  if (!made->OpenSender(directory, own, ++sender_serial_, lane_path)) made.reset();
  senders_[lane_path] = SenderEntry{id, made};
  return made;
}

void Bus::ForgetSenders(std::uint32_t id) {
  // Closed outside the lock (each by the last send that holds it).
  std::vector<std::shared_ptr<BusEndpoint>> closing;
  const std::lock_guard<std::mutex> guard(senders_lock_);
  for (auto it = senders_.begin(); it != senders_.end();) {
    if (id != 0 && it->second.peer != id) {
      ++it;
      continue;
    }
    closing.push_back(std::move(it->second.socket));
    it = senders_.erase(it);
  }
}

bool Bus::KnownDead(HWND window) {
  std::shared_lock<std::shared_mutex> shared(peers_lock_);
  return dead_windows_.count(reinterpret_cast<std::uintptr_t>(window)) != 0;
}

void Bus::MarkDead(HWND window) {
  const std::uint64_t key = reinterpret_cast<std::uintptr_t>(window);
  std::unique_lock<std::shared_mutex> exclusive(peers_lock_);
  if (!dead_windows_.insert(key).second) return;
  dead_order_.push_back(key);
  if (dead_order_.size() > kMaxDeadWindows) {
    dead_windows_.erase(dead_order_.front());
    dead_order_.pop_front();
  }
}

int Bus::SendToPeer(const Peer& peer, const std::vector<std::uint8_t>& bytes, DWORD wait_ms, int lane) {
  int error = 0;
  {
    // The thread's own, so that a send to a lane allocates nothing once the thread has sent one.
    thread_local std::string lane_path;
    const bool by_lane = peer.lanes && lane >= 0;
    std::shared_ptr<BusEndpoint> sender;
    if (by_lane) {
      LanePathInto(peer.path, lane, &lane_path);
      if (peer.id != 0) sender = SenderFor(peer.id, lane_path);
    }
    if (sender != nullptr) {
      error = sender->Send(bytes.data(), bytes.size(), wait_ms);
      if (error == ECONNREFUSED || error == ENOTCONN) {
        // The lane it was connected to is closed, and with it the peer's other lanes (its bus
        // stopped): whatever is bound at the lane's path now (the bus started again) is sent to by
        // path, and the next sends make senders afresh.
        ForgetSenders(peer.id);
        sender.reset();
      }
    }
    if (sender == nullptr) {
      std::shared_lock<std::shared_mutex> shared(endpoint_lock_);
      error = endpoint_.SendTo(by_lane ? lane_path : peer.path, bytes.data(), bytes.size(), wait_ms);
    }
  }
  if (error == ECONNREFUSED) UnlinkIfSame(peer.path, peer.inode);
  if (error == ECONNREFUSED || error == ENOENT) {
    std::uint32_t id = 0;
    std::uint32_t pid = 0;
    if (ParseEndpointFileName(BaseName(peer.path), &id, &pid)) ForgetPeer(id);
  }
  return error;
}

}  // namespace crossproc_internal

using namespace crossproc_internal;

// ---------------------------------------------------------------------------------------------
// The bus of this process

BOOL StartSameMachineBus() {
  return TheBus().Start();
}

void StopSameMachineBus() {
  TheBus().Stop();
}

bool SameMachineBusRunning() {
  return TheBus().Running();
}

std::string SameMachineBusDirectory() {
  return TheBus().Directory();
}

std::string SameMachineBusEndpointPath() {
  return TheBus().EndpointPath();
}

LRESULT SendCopyData(HWND window, WPARAM wParam, const COPYDATASTRUCT* block, UINT flags, UINT timeout_ms,
                     DWORD_PTR* result) {
  if (block == nullptr || (block->cbData > 0 && block->lpData == nullptr))
    return FailWith(ERROR_INVALID_PARAMETER);
  return TheBus().SendCopyData(window, wParam, block, flags, timeout_ms, result);
}

DWORD GetMessageSourceProcess() {
  if (const DWORD queued = GetQueuedCopyDataSource(); queued != 0) return queued;
  const DWORD own = Os().process_id();
  const DWORD sender = GetMessageSenderThread();
  return sender == 0 ? own : TheBus().SourceOf(sender, own);
}

SameMachineBusCounters GetSameMachineBusCounters() {
  return TheBus().Counters();
}

int WaitReadingSameMachineBus(HANDLE event, DWORD ms) {
  return TheBus().WaitReading(&event, 1, ms);
}

int WaitReadingSameMachineBusForAny(const HANDLE* events, DWORD count, DWORD ms) {
  return TheBus().WaitReading(events, count, ms);
}

int WaitReadingSameMachineBusLane(WPARAM key, HANDLE event, DWORD ms) {
  return TheBus().WaitReading(&event, 1, ms, LaneOfKey(key));
}

int WaitReadingSameMachineBusLaneForAny(WPARAM key, const HANDLE* events, DWORD count, DWORD ms) {
  return TheBus().WaitReading(events, count, ms, LaneOfKey(key));
}

void ReadSameMachineBusInWaits(bool on) {
  ReadInWaits(on);
}

void SetSameMachineCopyTake(HWND window, BusCopyTake take) {
  TheBus().SetCopyTake(window, std::move(take));
}

LRESULT QueueCopyDataNoticingRefusal(HWND own, HWND window, WPARAM wParam, const COPYDATASTRUCT* block,
                                     UINT timeout_ms, DWORD_PTR* result) {
  if (block == nullptr || (block->cbData > 0 && block->lpData == nullptr))
    return FailWith(ERROR_INVALID_PARAMETER);
  return TheBus().QueueCopyDataNoticing(own, window, wParam, block, timeout_ms, result);
}

void SetSameMachineRefusalTake(HWND own, BusRefusalTake take) {
  TheBus().SetRefusalTake(own, std::move(take));
}

BusReadCounts GetSameMachineBusReadCounts() {
  return TheBus().ReadCounts();
}

// ---------------------------------------------------------------------------------------------
// The rendezvous directory

std::string DefaultRendezvousDirectory() {
  const char* chosen = Os().env_value("JZ_SU_DIR");
  if (chosen != nullptr && *chosen != '\0') return chosen;
  const char* runtime = Os().env_value("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') return std::string(runtime) + "/jazmer2su";
  return std::string(P_tmpdir) + "/jazmer2su-" + std::to_string(Os().effective_user_id());
}

BOOL PrepareRendezvousDirectory(const std::string& path) {
  // A relative directory would give senders paths that their receivers cannot answer.
  if (path.empty() || path[0] != '/') return FailWith(ERROR_INVALID_PARAMETER);
  OsPathInfo info;
  if (Os().path_info(path.c_str(), &info) != 0) {
    if (errno != ENOENT) return FailWith(ErrorFromErrno(errno));
    if (Os().dir_create(path.c_str(), 0700) != 0 && errno != EEXIST) return FailWith(ErrorFromErrno(errno));
    if (Os().path_info(path.c_str(), &info) != 0) return FailWith(ErrorFromErrno(errno));
  }
  if (info.kind != OsPathKind::Directory || info.uid != Os().effective_user_id() || (info.mode & 077) != 0 ||
      (info.mode & 0700) != 0700)
    return FailWith(ERROR_ACCESS_DENIED);
  return TRUE;
}

std::string RendezvousDirectoryFault(const std::string& path) {
  OsPathInfo info;
  if (Os().path_info(path.c_str(), &info) != 0) return "";
  const std::string what = "the rendezvous directory " + path;
  if (info.kind != OsPathKind::Directory) return what + " is not a directory";
  if (info.uid != Os().effective_user_id()) return what + " belongs to another user";
  if ((info.mode & 077) != 0 || (info.mode & 0700) != 0700) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.mode & 07777));
    return what + " has mode " + mode + " and needs mode 0700";
  }
  return "";
}

std::string EndpointFileName(std::uint32_t id, std::uint32_t pid) {
  return std::to_string(id) + "-" + std::to_string(pid);
}

bool ParseEndpointFileName(const std::string& name, std::uint32_t* id, std::uint32_t* pid) {
  const std::size_t hyphen = name.find('-');
  if (hyphen == std::string::npos) return false;
  return ParseNumber(name.substr(0, hyphen), id) && ParseNumber(name.substr(hyphen + 1), pid);
}

std::string LaneFileName(std::uint32_t id, std::uint32_t pid, int lane) {
  std::string name;
  LanePathInto(EndpointFileName(id, pid), lane, &name);
  return name;
}

std::string SenderFileName(std::uint32_t id, std::uint32_t pid, std::uint32_t serial) {
  return EndpointFileName(id, pid) + ".s" + std::to_string(serial);
}

bool ParseSenderFileName(const std::string& name, std::uint32_t* id, std::uint32_t* pid) {
  const std::size_t dot = name.rfind(".s");
  std::uint32_t serial = 0;
  return dot != std::string::npos && ParseNumber(name.substr(dot + 2), &serial) &&
         ParseEndpointFileName(name.substr(0, dot), id, pid);
}

bool ParseLaneFileName(const std::string& name, std::uint32_t* id, std::uint32_t* pid, int* lane) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || !ParseEndpointFileName(name.substr(0, dot), id, pid)) return false;
  const std::string digits = name.substr(dot + 1);
  if (digits.empty() || digits.size() > 2 || (digits.size() > 1 && digits[0] == '0')) return false;
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value >= kBusLanes) return false;
  *lane = value;
  return true;
}
