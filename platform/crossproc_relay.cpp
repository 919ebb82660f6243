// The same-machine bus, its traffic: the router (this process's side of windows in other
// processes) and the receiving side (the receiving thread and the relays that deliver sends).

#include "platform/crossproc.h"

#include <errno.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/bytes.h"
#include "platform/crossproc_internal.h"
#include "platform/crossproc_testing.h"
#include "platform/errors.h"
#include "platform/messages.h"
#include "platform/sync.h"
#include "platform/kernel.h"
#include "platform/threads.h"

namespace crossproc_internal {

namespace {

// ---------------------------------------------------------------------------------------------
// Per-thread state of senders

// The calling thread's event for the answers to its sends (auto-reset), made on first use.
struct ThreadEvent {
  HANDLE handle = nullptr;
  ~ThreadEvent() {
    if (handle != nullptr) CloseHandle(handle);
  }
};
thread_local ThreadEvent t_event;

HANDLE AnswerEvent() {
  if (t_event.handle == nullptr) t_event.handle = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  return t_event.handle;
}

// The calling thread's last send that got no definite answer; its retry reuses its number.
struct UnansweredSend {
  bool valid = false;
  std::uint64_t target = 0;
  std::uint32_t message = 0;
  std::uint64_t wparam = 0;
  std::uint64_t lparam = 0;
  std::vector<std::uint8_t> data;
  std::uint64_t sequence = 0;
};
thread_local UnansweredSend t_unanswered;

// Set while the receiving thread posts a broadcast from another process to this process's
// windows, so that the message layer's call back into Broadcast sends nothing on.
thread_local bool t_delivering_broadcast = false;

std::vector<std::uint8_t> ResultBytes(std::uint32_t sender, std::uint64_t sequence, std::uint64_t target,
                                      std::uint32_t status, std::int64_t result) {
  BusDatagram answer;
  answer.kind = BusKind::Result;
  answer.sender = sender;
  answer.sequence = sequence;
  answer.target = target;
  answer.status = status;
  answer.result = result;
  return EncodeBusDatagram(answer);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The router: this process's side of windows elsewhere

BOOL Bus::IsWindow(HWND window) {
  if (!Running() || KnownDead(window)) return FALSE;
  Peer peer;
  if (!FindPeer(HighHalf(window), &peer, true)) return FALSE;
  if (!ProcessAlive(peer.pid)) {
    UnlinkIfSame(peer.path, peer.inode);
    ForgetPeer(HighHalf(window));
    return FALSE;
  }
  return TRUE;
}

BOOL Bus::PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Peer peer;
  // A peer whose process ended refuses the datagram (nothing is bound there any more).
  if (!Running() || !FindLivePeer(window, &peer)) return FailWith(ERROR_INVALID_WINDOW_HANDLE);
  BusDatagram post;
  post.kind = BusKind::Post;
  post.sender = own_id_.load(std::memory_order_acquire);
  post.target = reinterpret_cast<std::uintptr_t>(window);
  post.message = message;
  post.wparam = wParam;
  post.lparam = static_cast<std::uint64_t>(lParam);
  const int error = SendToPeer(peer, EncodeBusDatagram(post), kPostWaitMs);
  if (error == 0) return TRUE;
  return FailWith(error == EAGAIN ? ERROR_NOT_ENOUGH_QUOTA : ERROR_INVALID_WINDOW_HANDLE);
}

void Bus::Broadcast(UINT message, WPARAM wParam, LPARAM lParam) {
  if (t_delivering_broadcast || !Running()) return;
  const std::string directory = Directory();
  const std::uint32_t own = own_id_.load(std::memory_order_acquire);
  std::vector<std::string> names;
  if (directory.empty() || Os().dir_entries(directory.c_str(), &names) != 0) return;
  BusDatagram post;
  post.kind = BusKind::Post;
  post.sender = own;
  post.target = kBusBroadcastTarget;
  post.message = message;
  post.wparam = wParam;
  post.lparam = static_cast<std::uint64_t>(lParam);
  const std::vector<std::uint8_t> bytes = EncodeBusDatagram(post);
  for (const std::string& name : names) {
    std::uint32_t id = 0;
    std::uint32_t pid = 0;
    if (!ParseEndpointFileName(name, &id, &pid) || id == own) continue;
    Peer peer;
    OsPathInfo info;
    peer.path = directory + "/" + name;
    if (!IsOurSocket(peer.path, &info)) continue;
    peer.pid = pid;
    peer.inode = info.inode;
    if (!ProcessAlive(pid)) {
      UnlinkIfSame(peer.path, peer.inode);
      continue;
    }
    // A full queue gets a moment, then misses the broadcast, as a full local queue would.
    if (SendToPeer(peer, bytes, 0) == EAGAIN) SendToPeer(peer, bytes, kBroadcastWaitMs);
  }
}

LRESULT Bus::SendMessageTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                                UINT timeout_ms, DWORD_PTR* result) {
  const std::uint32_t peer_id = HighHalf(window);
  Peer peer;
  if (!Running() || !FindLivePeer(window, &peer)) return FailWith(ERROR_INVALID_WINDOW_HANDLE);
  BusDatagram send;
  send.kind = BusKind::Send;
  send.sender = own_id_.load(std::memory_order_acquire);
  send.target = reinterpret_cast<std::uintptr_t>(window);
  send.message = message;
  send.wparam = wParam;
  send.lparam = static_cast<std::uint64_t>(lParam);
  if (message == WM_COPYDATA) {
    // The message layer has checked the block before routing it here.
    const auto* block = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (block->cbData > kMaxCopyDataBytes) return FailWith(ERROR_INVALID_PARAMETER);
    send.lparam = static_cast<std::uint64_t>(block->dwData);
    const auto* bytes = static_cast<const std::uint8_t*>(block->lpData);
    if (block->cbData > 0) send.data.assign(bytes, bytes + block->cbData);
  }

  const bool retry = t_unanswered.valid && t_unanswered.target == send.target &&
                     t_unanswered.message == send.message && t_unanswered.wparam == send.wparam &&
                     t_unanswered.lparam == send.lparam && t_unanswered.data == send.data;
  send.sequence = retry ? t_unanswered.sequence : next_sequence_.fetch_add(1, std::memory_order_relaxed);
  t_unanswered.valid = false;

  Waiter waiter;
  waiter.peer = peer_id;
  waiter.target = send.target;
  waiter.event = AnswerEvent();
  if (waiter.event == nullptr) return FailWith(ERROR_NOT_ENOUGH_MEMORY);
  ResetEvent(waiter.event);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (stopping_) return FailWith(ERROR_INVALID_WINDOW_HANDLE);
    waiters_[send.sequence] = &waiter;
  }
  struct Unregister {
    Bus* bus;
    std::uint64_t sequence;
    ~Unregister() {
      std::lock_guard<std::mutex> guard(bus->mutex_);
      bus->waiters_.erase(sequence);
    }
  } unregister{this, send.sequence};

  const bool infinite = timeout_ms == INFINITE;
  const std::uint64_t deadline = Now() + timeout_ms;
  auto fail_gone = [&] {
    MarkDead(window);
    return FailWith(ERROR_INVALID_WINDOW_HANDLE);
  };

  // Out: waits for room in the receiver's queue while its process lives and time is left. A copy
  // goes by its wParam's lane, behind the copies sent there before it.
  const int lane = message == WM_COPYDATA ? LaneOfKey(wParam) : -1;
  std::vector<std::uint8_t> bytes = EncodeBusDatagram(send);
  for (;;) {
    const std::uint64_t now = Now();
    const std::uint32_t left =
        infinite ? INFINITE : static_cast<std::uint32_t>(deadline > now ? deadline - now : 0);
    jzbytes::PutU32(bytes.data() + 36, left);
    const int error =
        SendToPeer(peer, bytes, infinite ? kLivenessCheckMs : std::min<DWORD>(left, kLivenessCheckMs), lane);
    if (error == 0) break;
    if (error == ECONNREFUSED || error == ENOENT) return fail_gone();
    if (error == EMSGSIZE) return FailWith(ERROR_INVALID_PARAMETER);
    if (error == ENOBUFS || error == ENOMEM) return FailWith(ERROR_NOT_ENOUGH_MEMORY);
    if (error != EAGAIN) return FailWith(ERROR_INVALID_WINDOW_HANDLE);
    if (!ProcessAlive(peer.pid)) return fail_gone();
    // Never sent: the time-out is a definite "not delivered".
    if (!infinite && Now() >= deadline) return FailWith(ERROR_TIMEOUT);
  }

  // Back: the answer, up to kSendGraceMs past the time-out for the receiver's definite one.
  const std::uint64_t limit = deadline + kSendGraceMs;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (waiter.done) break;
    }
    const std::uint64_t now = Now();
    if (!infinite && now >= limit) {
      t_unanswered =
          UnansweredSend{true, send.target, send.message, send.wparam, send.lparam, send.data, send.sequence};
      return FailWith(ERROR_TIMEOUT);
    }
    const DWORD slice = infinite ? kLivenessCheckMs
                                 : static_cast<DWORD>(std::min<std::uint64_t>(limit - now, kLivenessCheckMs));
    // With SMTO_BLOCK the answer is read by this thread itself, as it comes.
    DWORD waited;
    if ((flags & SMTO_BLOCK) != 0) {
      const int seen = WaitReading(&waiter.event, 1, slice);
      waited = seen == 2 ? WAIT_TIMEOUT : seen < 0 ? WaitForSingleObject(waiter.event, slice) : WAIT_OBJECT_0;
    } else {
      waited = MsgWaitForMultipleObjects(1, &waiter.event, FALSE, slice, QS_SENDMESSAGE);
    }
    if (waited == WAIT_TIMEOUT && !ProcessAlive(peer.pid)) {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!waiter.done) {
        waiter.done = true;
        waiter.status = ERROR_INVALID_WINDOW_HANDLE;
      }
    }
  }
  if (waiter.status == ERROR_INVALID_WINDOW_HANDLE) return fail_gone();
  if (waiter.status != 0) return FailWith(waiter.status);
  if (result != nullptr) *result = static_cast<DWORD_PTR>(waiter.result);
  return TRUE;
}

LRESULT Bus::SendCopyData(HWND window, WPARAM wParam, const COPYDATASTRUCT* block, UINT flags,
                          UINT timeout_ms, DWORD_PTR* result) {
  // Another process's window (its handle does not carry this process's id, so no window of this
  // process is looked for): its bus answers once the block is queued there.
  const bool running = Running();
  const bool elsewhere = running && HighHalf(window) != own_id_.load(std::memory_order_acquire);
  if (elsewhere && (flags & SMTO_QUEUEONLY) != 0 && (flags & SMTO_BLOCK) != 0)
    return QueueCopyDataThere(window, wParam, block, timeout_ms, result);
  const DWORD thread = elsewhere ? 0 : GetWindowThreadProcessId(window, nullptr);
  if (!running || thread == 0 || thread == GetCurrentThreadId())
    return ::SendMessageTimeout(window, WM_COPYDATA, wParam, reinterpret_cast<LPARAM>(block),
                                flags & ~SMTO_QUEUEONLY, timeout_ms, result);
  if (block->cbData > kMaxCopyDataBytes) return FailWith(ERROR_INVALID_PARAMETER);
  RelayItem item;
  item.sender = own_id_.load(std::memory_order_acquire);
  item.target = window;
  item.message = WM_COPYDATA;
  item.wparam = wParam;
  item.lparam = static_cast<LPARAM>(block->dwData);
  const auto* bytes = static_cast<const std::uint8_t*>(block->lpData);
  if (block->cbData > 0) item.data.assign(bytes, bytes + block->cbData);
  item.acknowledged = true;
  const DWORD status = QueueForOwner(thread, std::move(item));
  if (status != 0) return FailWith(status);
  if (result != nullptr) *result = 0;
  return TRUE;
}

LRESULT Bus::QueueCopyDataNoticing(HWND own, HWND window, WPARAM wParam, const COPYDATASTRUCT* block,
                                   UINT timeout_ms, DWORD_PTR* result) {
  if (Running() && HighHalf(window) != own_id_.load(std::memory_order_acquire))
    return QueueCopyDataThere(window, wParam, block, timeout_ms, result, own);
  // A window of this process, or no bus: what refuses the block says so now.
  return SendCopyData(window, wParam, block, SMTO_BLOCK, timeout_ms, result);
}

DWORD Bus::QueueForOwner(DWORD thread, RelayItem item) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (stopping_) return ERROR_INVALID_WINDOW_HANDLE;
  auto it = relays_.find(thread);
  const Relay* existing = it != relays_.end() && it->second->running ? it->second.get() : nullptr;
  const bool relay_busy = existing != nullptr && (!existing->items.empty() || existing->current_source != 0);
  if (item.message == WM_COPYDATA && !relay_busy) {
    // Straight into the owner's queue, behind whatever the relay handed on before: no thread of
    // ours waits for it. Under mutex_, so that nothing the relay takes next can pass it.
    return QueueCopyData(item.target, item.wparam, static_cast<ULONG_PTR>(item.lparam), std::move(item.data),
                         item.sender, kMaxRelayedMessages, kMaxRelayedBytes);
  }
  Relay* relay = RelayForLocked(thread);
  if (relay == nullptr) return ERROR_INVALID_WINDOW_HANDLE;
  if (relay->items.size() >= kMaxRelayedMessages || relay->bytes + item.data.size() > kMaxRelayedBytes)
    return ERROR_NOT_ENOUGH_QUOTA;
  relay->bytes += item.data.size();
  relay->items.push_back(std::move(item));
  NoteBusyLocked(relay);
  relay->wake.notify_one();
  return 0;
}

LRESULT Bus::QueueCopyDataThere(HWND window, WPARAM wParam, const COPYDATASTRUCT* block, UINT timeout_ms,
                                DWORD_PTR* result, HWND own) {
  // The thread's own, so that a block's send costs no allocation once the thread has sent one.
  thread_local Peer peer;
  thread_local std::vector<std::uint8_t> encoded;
  if (!FindLivePeer(window, &peer)) return FailWith(ERROR_INVALID_WINDOW_HANDLE);
  if (block->cbData > kMaxCopyDataBytes) return FailWith(ERROR_INVALID_PARAMETER);
  BusDatagram send;
  send.kind = BusKind::Send;
  send.sender = own_id_.load(std::memory_order_acquire);
  // A number of its own: the receiver takes a number it has seen as a retry and never delivers it
  // twice; nobody here waits for its answer.
  send.sequence = next_sequence_.fetch_add(1, std::memory_order_relaxed);
  send.target = reinterpret_cast<std::uintptr_t>(window);
  send.message = WM_COPYDATA;
  send.wait_ms = timeout_ms;
  send.refusal_only = true;
  send.wparam = wParam;
  send.lparam = static_cast<std::uint64_t>(block->dwData);
  const auto* bytes = static_cast<const std::uint8_t*>(block->lpData);
  EncodeBusDatagramInto(send, bytes, block->cbData, &encoded);
  // Noted before it leaves: its refusal may be read by another thread before this one goes on.
  Refusable* noted = nullptr;
  std::unique_lock<std::mutex> noting(refusable_lock_, std::defer_lock);
  if (own != nullptr) {
    noting.lock();
    if (refusable_.empty()) refusable_.resize(kMaxRefusableSends);
    noted = &refusable_[send.sequence % refusable_.size()];
    noted->sequence = send.sequence;
    noted->own = reinterpret_cast<std::uintptr_t>(own);
    noted->target = send.target;
    noted->wparam = send.wparam;
    noted->tag = send.lparam;
    noted->head_size = static_cast<std::uint32_t>(std::min<std::size_t>(block->cbData, kRefusalHeadBytes));
    if (noted->head_size > 0) std::copy_n(bytes, noted->head_size, noted->head);
    noting.unlock();
  }
  // Never sent: no refusal will come for it.
  auto forget = [&] {
    if (noted == nullptr) return;
    const std::lock_guard<std::mutex> guard(refusable_lock_);
    if (noted->sequence == send.sequence) *noted = Refusable{};
  };
  const bool infinite = timeout_ms == INFINITE;
  const std::uint64_t deadline = Now() + timeout_ms;
  for (;;) {
    const std::uint64_t now = Now();
    const DWORD slice = infinite ? kLivenessCheckMs
                                 : static_cast<DWORD>(std::min<std::uint64_t>(
                                       deadline > now ? deadline - now : 0, kLivenessCheckMs));
    const int error = SendToPeer(peer, encoded, slice, LaneOfKey(wParam));
    if (error == 0) break;
    DWORD failure = 0;
    if (error == ECONNREFUSED || error == ENOENT) {
      MarkDead(window);
      failure = ERROR_INVALID_WINDOW_HANDLE;
    } else if (error == EMSGSIZE) {
      failure = ERROR_INVALID_PARAMETER;
    } else if (error == ENOBUFS || error == ENOMEM) {
      failure = ERROR_NOT_ENOUGH_MEMORY;
    } else if (error != EAGAIN) {
      failure = ERROR_INVALID_WINDOW_HANDLE;
    } else if (!ProcessAlive(peer.pid)) {
      MarkDead(window);
      failure = ERROR_INVALID_WINDOW_HANDLE;
    } else if (!infinite && Now() >= deadline) {
      failure = ERROR_TIMEOUT;  // never sent: the time-out is a definite "not delivered"
    }
    if (failure != 0) {
      forget();
      return FailWith(failure);
    }
  }
  if (result != nullptr) *result = 0;
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// The receiving side

namespace {

thread_local bool t_receiving_thread = false;
// This thread is a lane's receiving thread.
thread_local bool t_lane_receiver = false;

std::function<void()>& ReadHook() {
  static std::function<void()> hook;
  return hook;
}
std::atomic<bool> g_read_hook_set{false};

// A receiving thread's wait on its three descriptors while it watches its source: through the
// kernel's wait, whose spin before it sleeps (jzkernel::SpinBeforeSleep) takes a datagram that
// follows the thread's last one closely (a link's next request) without a sleep and a wake-up.
// The poll's count of what showed, as Os().sock_poll gives it (-1 for a failed wait).
int WatchSource(OsPollEntry* entries, int timeout_ms) {
  jzkernel::OwnDescriptorWait wait(entries[0].fd);
  wait.Add(entries[1].fd);
  wait.Add(entries[2].fd);
  DWORD waited;
  {
    jzkernel::KernelUniqueLock lock(jzkernel::KernelLock());
    waited = jzkernel::WaitLocked(lock, nullptr, 0, FALSE,
                                  timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms), &wait);
  }
  if (waited == WAIT_TIMEOUT) return 0;
  if (waited != WAIT_OBJECT_0) return -1;
  int ready = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    entries[i].readable = wait.Readable(i);
    if (entries[i].readable) ++ready;
  }
  return ready;
}

}  // namespace

void Bus::ReceiveLoop(int index, std::latch* started) {
  t_receiving_thread = true;
  t_lane_receiver = index > 0;
  Source& source = sources_[index];
  const int fd = source.fd;  // fixed while this thread runs
  // Its stop signal, its unpark signal and its socket, in that order.
  auto descriptors = [&](OsPollEntry* entries) {
    entries[0].fd = stop_fd_;
    entries[1].fd = source.unpark_fd;
    entries[2].fd = fd;
    for (int i = 0; i < 3; ++i) entries[i].want_read = true;
  };
  {
    // A wait of no time makes this thread's wake descriptor now.
    OsPollEntry entries[3];
    descriptors(entries);
    WatchSource(entries, 0);
  }
  started->count_down();
  // Watching: the source is this thread's to read. Stepped back: threads that wait read it
  // themselves (readers), so that the datagram they wait for wakes only them; this thread looks
  // again after a while, and takes the source back once no reader waits and none has begun a wait
  // since its last look. While the same readers wait on (a server's worker idle in its wait) it
  // looks less often, and then sleeps until the last of them leaves.
  bool watching = true;
  int back_ms = kStepBackMs;
  std::uint64_t seen_waits = 0;
  auto step_back = [&] {
    watching = false;
    back_ms = kStepBackMs;
    seen_waits = source.reader_waits.load();
  };
  for (;;) {
    OsPollEntry entries[3];
    descriptors(entries);
    const bool parked = source.receiver_parked.load();
    // The answers that found no room are sent again soon, whichever reader left them.
    const bool retry = outbox_waiting_.load(std::memory_order_relaxed);
    int timeout = -1;
    if (watching) {
      if (retry) timeout = kOutboxRetryMs;
    } else if (!parked || back_ms <= kStepBackLongestMs) {
      timeout = back_ms;
    }
    source.receiver_asleep.store(!watching && timeout < 0, std::memory_order_relaxed);
    const int ready = watching ? WatchSource(entries, timeout) : Os().sock_poll(entries, 2, timeout);
    source.receiver_asleep.store(false, std::memory_order_relaxed);
    if (entries[0].readable) return;
    if (ready < 0) {
      Os().sleep_ms(1);  // nothing sensible to do but try again
      continue;
    }
    if (entries[1].readable) Os().wake_fd_clear(source.unpark_fd);
    if (watching) {
      // A reader waits and polls the source too: the datagram is its to read.
      if (entries[2].readable && source.readers.load() > 0) {
        step_back();
        continue;
      }
      if (!ReadSource(index)) step_back();  // a reader holds the turn
      continue;
    }
    const std::uint64_t waits = source.reader_waits.load();
    if (source.readers.load() == 0 && (waits == seen_waits || entries[1].readable)) {
      // Nobody reads it now, nor has lately: the source is this thread's again.
      source.receiver_parked.store(false);
      watching = true;
      ReadSource(index);
      continue;
    }
    if (outbox_waiting_.load(std::memory_order_relaxed)) FlushOutbox();
    if (waits != seen_waits) {
      seen_waits = waits;
      back_ms = kStepBackMs;
      source.receiver_parked.store(false);
      continue;
    }
    // The same readers wait on: look less often, and past the longest step sleep until the last
    // one leaves (it wakes this thread then, see ReaderLeft).
    back_ms *= 2;
    source.receiver_parked.store(true);
    if (source.readers.load() == 0) source.receiver_parked.store(false);
  }
}

bool Bus::ReadSource(int index) {
  Source& source = sources_[index];
  if (!source.turn.TryTake()) {
    turn_missed_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  struct Give {
    ReadTurn& turn;
    ~Give() { turn.Give(); }
  } give{source.turn};
  if (!Running()) return true;
  const bool receiver = t_receiving_thread;
  // One more byte than the largest datagram, so that a longer one shows as cut.
  constexpr std::size_t kStride = kMaxBusDatagram + 1;
  if (!source.buffer) source.buffer.reset(new std::uint8_t[kReadAtOnce * kStride]);
  std::uint8_t* const buffer = source.buffer.get();
  std::int64_t lengths[kReadAtOnce];
  for (int handled = 0; handled < kReceiveBatch;) {
    const int asked = std::min(kReadAtOnce, kReceiveBatch - handled);
    // The descriptor stays open while any reader holds a turn (Stop takes them all first).
    const int got = Os().local_receive_many(source.fd, buffer, kStride, asked, lengths, source.peers);
    if (got <= 0) break;
    for (int i = 0; i < got; ++i) {
      (receiver ? read_by_receiver_ : read_by_waiters_).fetch_add(1, std::memory_order_relaxed);
      if (g_read_hook_set.load(std::memory_order_acquire)) ReadHook()();
      HandleDatagram(index, buffer + static_cast<std::size_t>(i) * kStride, lengths[i], source.peers[i]);
    }
    handled += got;
    // Fewer than asked: nothing more was waiting then, and what comes later wakes a poll.
    if (got < asked) break;
  }
  if (outbox_waiting_.load(std::memory_order_relaxed)) FlushOutbox();
  return true;
}

int Bus::WaitReading(const HANDLE* events, DWORD count, DWORD ms, int lane) {
  if (count == 0 || lane >= kBusLanes) return -1;
  // The one socket polled: the lane asked for, else the endpoint. What comes by the others is
  // their receiving threads' to read, so that a link's caller polls only what its reply comes by.
  const int index = lane >= 0 ? 1 + lane : 0;
  Source& source = sources_[index];
  int fd;
  {
    std::shared_lock<std::shared_mutex> shared(endpoint_lock_);
    if (!Running() || !endpoint_.IsOpen()) return -1;
    fd = source.fd;
  }
  const int read = static_cast<int>(count);
  auto signalled = [&](DWORD waited) {
    return waited < WAIT_OBJECT_0 + count ? static_cast<int>(waited - WAIT_OBJECT_0)
           : waited == WAIT_TIMEOUT       ? read + 1
                                          : -1;
  };
  // A reader that holds the turn already (a take that sends) cannot read again: it waits for the
  // handles alone, and the answer is read by another reader or the receiving thread.
  if (source.turn.HeldHere()) return signalled(WaitForMultipleObjects(count, events, FALSE, ms));
  jzkernel::OwnDescriptorWait watch(fd);
  source.readers.fetch_add(1);
  source.reader_waits.fetch_add(1);
  struct Leave {
    Bus* bus;
    int index;
    ~Leave() { bus->ReaderLeft(index); }
  } leave{this, index};
  DWORD waited;
  {
    jzkernel::KernelUniqueLock lock(jzkernel::KernelLock());
    waited = jzkernel::WaitLocked(lock, events, count, FALSE, ms, &watch);
  }
  if (waited == WAIT_OBJECT_0 + count) {
    // Another reader holds the turn: it hands on what came; a moment for it before the next poll.
    if (watch.Readable(0) && !ReadSource(index)) {
      const DWORD again = WaitForMultipleObjects(count, events, FALSE, std::min<DWORD>(ms, 1));
      if (again < WAIT_OBJECT_0 + count) return static_cast<int>(again - WAIT_OBJECT_0);
    }
    return read;
  }
  return signalled(waited);
}

namespace {

// This thread reads the endpoint in its message waits (ReadSameMachineBusInWaits), and did gather
// it for the wait under way.
thread_local bool t_reads_in_waits = false;
thread_local bool t_gathered = false;

// The bus's part in the message waits of the threads that read it there.
class WaitSourceOfTheBus final : public OwnDescriptorSource {
 public:
  void Gather(std::vector<OsPollEntry>* watches) override { TheBus().GatherForWait(watches); }
  void Deliver(const std::vector<OsPollEntry>& seen) override { TheBus().DeliverForWait(seen); }
  void Forget(DWORD thread_id) override {}
};

}  // namespace

void Bus::GatherForWait(std::vector<OsPollEntry>* watches) {
  t_gathered = false;
  Source& endpoint = sources_[0];
  if (!t_reads_in_waits || !Running() || endpoint.turn.HeldHere()) return;
  int fd = -1;
  {
    std::shared_lock<std::shared_mutex> shared(endpoint_lock_);
    if (endpoint_.IsOpen()) fd = endpoint_.Descriptor();
  }
  if (fd < 0) return;
  OsPollEntry watch;
  watch.fd = fd;
  watch.want_read = true;
  watches->push_back(watch);
  endpoint.readers.fetch_add(1);
  endpoint.reader_waits.fetch_add(1);
  t_gathered = true;
}

void Bus::DeliverForWait(const std::vector<OsPollEntry>& seen) {
  if (!t_gathered) return;
  t_gathered = false;
  if (!seen.empty() && seen.front().readable) ReadSource(0);
  ReaderLeft(0);
}

void ReadInWaits(bool on) {
  static WaitSourceOfTheBus* source = [] {
    auto* made = new WaitSourceOfTheBus;  // never destroyed: waits may still gather through it
    SetOwnDescriptorSource(made, OwnDescriptorSlot::SameMachineBus);
    return made;
  }();
  (void)source;
  t_reads_in_waits = on;
}

void Bus::ReaderLeft(int index) {
  Source& source = sources_[index];
  if (source.readers.fetch_sub(1) == 1 && source.receiver_parked.exchange(false))
    Os().wake_fd_signal(source.unpark_fd);
}

namespace {

// Sets a window's take in one of the bus's maps of takes (an empty take removes it).
// REQUIRES: the takes' lock held exclusively.
template <typename Take>
void SetTakeLocked(std::unordered_map<std::uint64_t, std::shared_ptr<Take>>& takes, HWND window, Take take) {
  const std::uint64_t key = reinterpret_cast<std::uintptr_t>(window);
  if (take)
    takes[key] = std::make_shared<Take>(std::move(take));
  else
    takes.erase(key);
}

}  // namespace

void Bus::SetCopyTake(HWND window, BusCopyTake take) {
  std::unique_lock<std::shared_mutex> exclusive(takes_lock_);
  SetTakeLocked(takes_, window, std::move(take));
}

void Bus::SetRefusalTake(HWND own, BusRefusalTake take) {
  std::unique_lock<std::shared_mutex> exclusive(takes_lock_);
  SetTakeLocked(refusal_takes_, own, std::move(take));
}

bool Bus::TakeDirectly(DWORD thread, RelayItem& item) {
  std::shared_lock<std::shared_mutex> shared(takes_lock_);
  if (takes_.empty()) return false;
  auto it = takes_.find(reinterpret_cast<std::uintptr_t>(item.target));
  if (it == takes_.end()) return false;
  // A relay's message was queued by a reader before it (one that came by this source before this
  // block came): the count shows it to this thread without the lock.
  if (busy_relays_.load(std::memory_order_acquire) != 0) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto relay = relays_.find(thread);
    if (relay != relays_.end() && relay->second->running &&
        (!relay->second->items.empty() || relay->second->current_source != 0))
      return false;
  }
  // Readers alone queue what comes from other processes, one at a time for each source: none can
  // queue another block of this source for the owner before this one is taken (what comes by
  // another source keeps no order with it).
  if (QueuedCopyDataInHand(item.target) != 0) return false;
  if (!(*it->second)(item.sender, item.target, item.wparam, static_cast<ULONG_PTR>(item.lparam),
                     item.data.empty() ? nullptr : item.data.data(), static_cast<DWORD>(item.data.size())))
    return false;
  taken_directly_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

BusReadCounts Bus::ReadCounts() const {
  BusReadCounts counts;
  counts.by_receiver = read_by_receiver_.load(std::memory_order_relaxed);
  counts.by_waiters = read_by_waiters_.load(std::memory_order_relaxed);
  counts.taken = taken_directly_.load(std::memory_order_relaxed);
  counts.turn_missed = turn_missed_.load(std::memory_order_relaxed);
  for (const Source& source : sources_) counts.readers += source.readers.load();
  counts.receiver_asleep = sources_[0].receiver_asleep.load(std::memory_order_relaxed);
  return counts;
}

void Bus::HandleDatagram(int source, const std::uint8_t* bytes, std::int64_t size, const OsLocalPeer& from) {
  // Every datagram's own credentials, against this user's id taken once at the start.
  if (!from.has_credentials || from.uid != own_uid_.load(std::memory_order_relaxed)) {
    foreign_user_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::uint32_t id = 0;
  std::uint32_t pid = 0;
  const std::string name = BaseName(from.path);
  const bool by_sender = !ParseEndpointFileName(name, &id, &pid);
  if ((by_sender && !ParseSenderFileName(name, &id, &pid)) || pid != from.pid) {
    bad_sender_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  BusDatagram datagram;
  if (size > static_cast<std::int64_t>(kMaxBusDatagram) ||
      !DecodeBusDatagram(bytes, static_cast<std::size_t>(size), &datagram) || datagram.sender != id) {
    malformed_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  switch (datagram.kind) {
    case BusKind::Post:
      HandlePost(datagram);
      break;
    case BusKind::Send:
      if (by_sender) {
        // A sender is connected to the socket this came by: what answers it goes to its endpoint,
        // beside it in the same directory.
        thread_local std::string endpoint_path;
        endpoint_path.assign(from.path, 0, from.path.size() - name.size());
        endpoint_path.append(EndpointFileName(id, pid));
        HandleSend(source, datagram, endpoint_path);
      } else {
        HandleSend(source, datagram, from.path);
      }
      break;
    case BusKind::Result:
      HandleResult(datagram);
      break;
  }
}

void Bus::HandlePost(const BusDatagram& datagram) {
  const auto wparam = static_cast<WPARAM>(datagram.wparam);
  const auto lparam = static_cast<LPARAM>(datagram.lparam);
  if (datagram.target == kBusBroadcastTarget) {
    t_delivering_broadcast = true;
    ::PostMessage(HWND_BROADCAST, datagram.message, wparam, lparam);
    t_delivering_broadcast = false;
    return;
  }
  const HWND target = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(datagram.target));
  // Only to windows of this process: the bus never forwards. A window that is gone drops it.
  if (HighHalf(target) == own_id_.load(std::memory_order_acquire))
    ::PostMessage(target, datagram.message, wparam, lparam);
}

void Bus::HandleSend(int source, BusDatagram& datagram, const std::string& reply_path) {
  const SeenKey key{datagram.sender, datagram.sequence};
  Source& from = sources_[source];
  {
    std::unique_lock<std::mutex> lock(from.seen_lock);
    if (const SeenSend* seen = from.seen.Find(key); seen != nullptr) {
      // A retry: answered again from the record, never delivered twice. One still being handed
      // on is answered when it is done.
      if (!seen->answered) return;
      const SeenSend answer = *seen;
      lock.unlock();
      if (datagram.refusal_only && answer.status == 0) return;
      AnswerNow(reply_path, datagram.sequence, datagram.target, answer.status, answer.result);
      return;
    }
    // A block is handed on within this reader's turn, and its record made once that is done: no
    // other reader can see it meanwhile. Any other message is recorded now, answered later.
    if (datagram.message != WM_COPYDATA) from.seen.Record(key, SeenSend{});
  }
  auto refuse = [&](std::uint32_t status) {
    from.RecordSeen(key, SeenSend{true, status, 0});
    AnswerNow(reply_path, datagram.sequence, datagram.target, status, 0);
  };
  const HWND target = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(datagram.target));
  const DWORD thread = HighHalf(target) == own_id_.load(std::memory_order_acquire)
                           ? GetWindowThreadProcessId(target, nullptr)
                           : 0;
  if (thread == 0) return refuse(ERROR_INVALID_WINDOW_HANDLE);

  RelayItem item;
  item.sender = datagram.sender;
  // A block is answered from here; another message by its relay, later.
  if (datagram.message != WM_COPYDATA) item.reply_path = reply_path;
  item.source = source;
  item.sequence = datagram.sequence;
  item.target = target;
  item.message = datagram.message;
  item.wparam = static_cast<WPARAM>(datagram.wparam);
  item.lparam = static_cast<LPARAM>(datagram.lparam);
  item.data = std::move(datagram.data);
  item.acknowledged = datagram.message == WM_COPYDATA;
  if (!item.acknowledged && datagram.wait_ms != INFINITE) {
    item.has_deadline = true;
    item.deadline = Now() + datagram.wait_ms;
  }
  const bool copy_data = item.acknowledged;
  DWORD status = ERROR_INVALID_WINDOW_HANDLE;
  if (Running())
    status = copy_data && TakeDirectly(thread, item) ? 0 : QueueForOwner(thread, std::move(item));
  if (status != 0) return refuse(status);
  if (!copy_data) return;
  // WM_COPYDATA is answered once queued (or taken); its handler answers 0 and its data are
  // already copied. A sender that waits for a refusal only gets no answer.
  from.RecordSeen(key, SeenSend{true, 0, 0});
  if (!datagram.refusal_only) AnswerNow(reply_path, datagram.sequence, datagram.target, 0, 0);
}

void Bus::HandleResult(const BusDatagram& datagram) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = waiters_.find(datagram.sequence);
  if (it == waiters_.end()) {
    // Its sender has given up, or did not wait (SMTO_QUEUEONLY). A window its own process says is
    // destroyed is gone for every later send.
    lock.unlock();
    if (datagram.status != 0) copies_refused_.fetch_add(1, std::memory_order_relaxed);
    const HWND target = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(datagram.target));
    if (datagram.status == ERROR_INVALID_WINDOW_HANDLE && HighHalf(target) == datagram.sender)
      MarkDead(target);
    if (datagram.status != 0) NoticeRefusal(datagram);
    return;
  }
  Waiter* waiter = it->second;
  if (waiter->done || waiter->peer != datagram.sender || waiter->target != datagram.target) return;
  waiter->done = true;
  waiter->status = datagram.status;
  waiter->result = datagram.result;
  SetEvent(waiter->event);
}

void Bus::NoticeRefusal(const BusDatagram& datagram) {
  Refusable found;
  {
    const std::lock_guard<std::mutex> guard(refusable_lock_);
    if (refusable_.empty()) return;
    Refusable& slot = refusable_[datagram.sequence % refusable_.size()];
    // Only the endpoint the block went to may refuse it, and only once.
    const HWND target = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(datagram.target));
    if (slot.sequence != datagram.sequence || slot.target != datagram.target ||
        HighHalf(target) != datagram.sender)
      return;
    found = slot;
    slot = Refusable{};
  }
  const std::shared_lock<std::shared_mutex> shared(takes_lock_);
  auto it = refusal_takes_.find(found.own);
  if (it == refusal_takes_.end()) return;
  (*it->second)(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(found.target)),
                static_cast<WPARAM>(found.wparam), static_cast<ULONG_PTR>(found.tag), found.head,
                found.head_size, datagram.status);
}

SeenSend* SeenRecord::Find(const SeenKey& key) {
  const std::size_t position = Position(key);
  return position == kIndexSize ? nullptr : &ring_[index_[position] - 1].seen;
}

void SeenRecord::Record(const SeenKey& key, const SeenSend& seen) {
  if (ring_.empty()) {
    ring_.resize(kMaxSeenSends);
    index_.assign(kIndexSize, 0);
  }
  if (SeenSend* kept = Find(key); kept != nullptr) {
    *kept = seen;
    return;
  }
  if (count_ == kMaxSeenSends) {
    EraseAt(Position(ring_[next_].key));
  } else {
    ++count_;
  }
  ring_[next_] = Entry{key, seen};
  std::size_t position = Home(key);
  while (index_[position] != 0) position = Following(position);
  index_[position] = static_cast<std::uint16_t>(next_ + 1);
  next_ = (next_ + 1) % kMaxSeenSends;
}

void SeenRecord::Clear() {
  ring_.clear();
  index_.clear();
  next_ = 0;
  count_ = 0;
}

std::size_t SeenRecord::Position(const SeenKey& key) const {
  if (index_.empty()) return kIndexSize;
  for (std::size_t position = Home(key);; position = Following(position)) {
    const std::uint16_t slot = index_[position];
    if (slot == 0) return kIndexSize;
    if (ring_[slot - 1].key == key) return position;
  }
}

void SeenRecord::EraseAt(std::size_t position) {
  if (position == kIndexSize) return;
  // Backward shift: a later entry of the run moves into the hole unless its home lies after the
  // hole (cyclically, between the hole and itself), where it is found without passing the hole.
  std::size_t hole = position;
  for (std::size_t next = Following(hole); index_[next] != 0; next = Following(next)) {
    const std::size_t home = Home(ring_[index_[next] - 1].key);
    const bool reachable = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (reachable) continue;
    index_[hole] = index_[next];
    hole = next;
  }
  index_[hole] = 0;
}

void Bus::AnswerNow(const std::string& path, std::uint64_t sequence, std::uint64_t target,
                    std::uint32_t status, std::int64_t result) {
  std::vector<std::uint8_t> bytes =
      ResultBytes(own_id_.load(std::memory_order_acquire), sequence, target, status, result);
  int error;
  const std::lock_guard<std::mutex> outbox(outbox_lock_);
  {
    std::shared_lock<std::shared_mutex> shared(endpoint_lock_);
    error = outbox_.empty() ? endpoint_.SendTo(path, bytes.data(), bytes.size(), 0) : EAGAIN;
  }
  if (error == EAGAIN) {
    outbox_.emplace_back(path, std::move(bytes));
    outbox_waiting_.store(true, std::memory_order_relaxed);
  }
}

void Bus::FlushOutbox() {
  const std::lock_guard<std::mutex> outbox(outbox_lock_);
  std::shared_lock<std::shared_mutex> shared(endpoint_lock_);
  while (!outbox_.empty()) {
    auto& [path, bytes] = outbox_.front();
    if (endpoint_.SendTo(path, bytes.data(), bytes.size(), 0) == EAGAIN) return;
    outbox_.pop_front();  // sent, or its sender is gone
  }
  outbox_waiting_.store(false, std::memory_order_relaxed);
}

void Bus::NoteBusyLocked(Relay* relay) {
  const bool busy = relay->running && (!relay->items.empty() || relay->current_source != 0);
  if (busy == relay->busy) return;
  relay->busy = busy;
  busy_relays_.fetch_add(busy ? 1 : -1, std::memory_order_release);
}

Relay* Bus::RelayForLocked(DWORD thread_id) {
  auto it = relays_.find(thread_id);
  if (it != relays_.end() && it->second->running) return it->second.get();
  if (it != relays_.end()) {
    // Its thread has left its loop and holds no lock: joining it is quick.
    if (it->second->thread.joinable()) it->second->thread.join();
    relays_.erase(it);
  }
  auto relay = std::make_shared<Relay>();
  try {
    relay->thread = std::thread(&Bus::RelayLoop, this, relay.get());
  } catch (const std::system_error&) {
    return nullptr;
  }
  relays_.emplace(thread_id, relay);
  return relay.get();
}

void Bus::RelayLoop(Relay* relay) {
  std::unique_lock<std::mutex> lock(mutex_);
  relay->thread_id = GetCurrentThreadId();
  for (;;) {
    if (stopping_) break;
    if (relay->items.empty()) {
      if (relay->wake.wait_for(lock, kRelayIdle, [&] { return stopping_ || !relay->items.empty(); }))
        continue;
      break;
    }
    RelayItem item = std::move(relay->items.front());
    relay->items.pop_front();
    relay->bytes -= item.data.size();
    relay->current_source = item.sender;
    NoteBusyLocked(relay);
    lock.unlock();

    COPYDATASTRUCT copy{static_cast<ULONG_PTR>(item.lparam), static_cast<DWORD>(item.data.size()),
                        item.data.empty() ? nullptr : item.data.data()};
    const LPARAM lparam = item.message == WM_COPYDATA ? reinterpret_cast<LPARAM>(&copy) : item.lparam;
    std::uint32_t status = 0;
    std::int64_t answer_value = 0;
    for (;;) {
      DWORD slice = kRelaySliceMs;
      if (item.has_deadline) {
        const std::uint64_t now = Now();
        if (now >= item.deadline) {
          status = ERROR_TIMEOUT;
          break;
        }
        slice = static_cast<DWORD>(std::min<std::uint64_t>(slice, item.deadline - now));
      }
      DWORD_PTR answer = 0;
      // With SMTO_WAITIFSTARTED a time-out means the message was taken back undelivered, so the
      // next slice may send it again without ever delivering it twice.
      if (::SendMessageTimeout(item.target, item.message, item.wparam, lparam,
                               SMTO_BLOCK | SMTO_WAITIFSTARTED, slice, &answer) != 0) {
        answer_value = static_cast<std::int64_t>(answer);
        break;
      }
      status = GetLastError();
      if (status != ERROR_TIMEOUT) break;
      status = 0;
      if (!Running()) {
        status = ERROR_INVALID_WINDOW_HANDLE;
        break;
      }
    }

    lock.lock();
    relay->current_source = 0;
    NoteBusyLocked(relay);
    if (item.acknowledged) continue;
    lock.unlock();
    sources_[item.source].RecordSeen(SeenKey{item.sender, item.sequence},
                                     SeenSend{true, status, answer_value});
    {
      std::shared_lock<std::shared_mutex> shared(endpoint_lock_);
      const std::vector<std::uint8_t> bytes =
          ResultBytes(own_id_.load(std::memory_order_acquire), item.sequence,
                      reinterpret_cast<std::uintptr_t>(item.target), status, answer_value);
      endpoint_.SendTo(item.reply_path, bytes.data(), bytes.size(), kAnswerWaitMs);
    }
    lock.lock();
  }
  // Left at a stop: their senders learn at once that the window is out of reach.
  std::deque<RelayItem> left = std::move(relay->items);
  relay->items.clear();
  relay->bytes = 0;
  relay->running = false;
  NoteBusyLocked(relay);
  lock.unlock();
  if (left.empty()) return;
  std::shared_lock<std::shared_mutex> shared(endpoint_lock_);
  for (const RelayItem& item : left) {
    if (item.acknowledged) continue;
    const std::vector<std::uint8_t> bytes =
        ResultBytes(own_id_.load(std::memory_order_acquire), item.sequence,
                    reinterpret_cast<std::uintptr_t>(item.target), ERROR_INVALID_WINDOW_HANDLE, 0);
    endpoint_.SendTo(item.reply_path, bytes.data(), bytes.size(), 0);
  }
}

}  // namespace crossproc_internal

bool ReadingSameMachineBusLane() {
  return crossproc_internal::t_lane_receiver;
}

void SetSameMachineBusReadHook(std::function<void()> hook) {
  crossproc_internal::g_read_hook_set.store(false, std::memory_order_release);
  crossproc_internal::ReadHook() = std::move(hook);
  crossproc_internal::g_read_hook_set.store(static_cast<bool>(crossproc_internal::ReadHook()),
                                            std::memory_order_release);
}
