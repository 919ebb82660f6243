#pragma once
// What the files of the same-machine bus share among themselves (crossproc.cpp,
// crossproc_relay.cpp, crossproc_datagram.cpp): its settings, the bus class and the helpers
// used on both its sides. Nothing outside the unit includes this.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/crossproc.h"
#include "platform/oscalls.h"
#include "platform/threads.h"

struct BusReadCounts;  // platform/crossproc_testing.h

struct SameMachineBusCounters;  // platform/crossproc_testing.h

namespace crossproc_internal {

// A blocking send on an endpoint gives up after this and looks again (deadline, liveness).
inline constexpr int kSendSliceMs = 10;
// A relay hands a message on in slices, so that it notices a stop between them.
inline constexpr DWORD kRelaySliceMs = 100;
// A relay thread with nothing to do for this long ends; the next message starts another.
inline constexpr auto kRelayIdle = std::chrono::milliseconds(2000);
// How long a relay waits for room to return an answer.
inline constexpr DWORD kAnswerWaitMs = 1000;
// How long a broadcast waits for room in one endpoint's queue before it skips that endpoint.
inline constexpr DWORD kBroadcastWaitMs = 50;
// The receiving thread retries answers that found no room this often.
inline constexpr int kOutboxRetryMs = 2;
// Datagrams taken in one go before the receiving thread looks at its stop signal again.
inline constexpr int kReceiveBatch = 64;
// Datagrams one receive call takes at most (a reader's buffer holds as many of the largest).
inline constexpr int kReadAtOnce = 8;
// Windows known to be destroyed that a sender remembers.
inline constexpr std::size_t kMaxDeadWindows = 4096;
// While other threads read the endpoint in their waits, the receiving thread steps back and looks
// again after this; while the same readers wait on without a new wait begun, it looks again after
// twice as long each time, up to kStepBackLongestMs, and then sleeps until the last reader leaves.
// What arrives while no reader waits is read within that time.
inline constexpr int kStepBackMs = 2;
inline constexpr int kStepBackLongestMs = 32;

// Little helpers, in crossproc.cpp.
// The system error for an errno value.
DWORD ErrorFromErrno(int error);
// Sets the last error and returns FALSE.
BOOL FailWith(DWORD code);
// The monotonic clock, in milliseconds.
std::uint64_t Now();
// A peer process of this user is alive.
bool ProcessAlive(std::uint32_t pid);
// The endpoint id a window handle carries.
std::uint32_t HighHalf(HWND window);
std::string BaseName(const std::string& path);
// The path of a lane's socket beside an endpoint's (its file name the endpoint's, see
// LaneFileName), into *out with its room kept.
void LanePathInto(const std::string& endpoint_path, int lane, std::string* out);
// An endpoint file of this user: a socket owned by us.
bool IsOurSocket(const std::string& path, OsPathInfo* info);
// Unlinks an endpoint file if it is still the one that was looked at.
void UnlinkIfSame(const std::string& path, std::uint64_t inode);

// ---------------------------------------------------------------------------------------------
// The bus

struct Peer {
  std::string path;
  std::uint32_t pid = 0;
  std::uint64_t inode = 0;
  bool lanes = false;    // its copies go to its lanes, path + "." + lane
  std::uint32_t id = 0;  // its endpoint id: 0 when it was not found by its id (a broadcast's)
};

// A send waiting for its answer. Lives on the sender's stack; registered in Bus::waiters_.
struct Waiter {
  std::uint32_t peer = 0;  // the endpoint the SEND went to; only it may answer
  std::uint64_t target = 0;
  HANDLE event = nullptr;
  bool done = false;
  std::uint32_t status = 0;
  std::int64_t result = 0;
};

// A send received for a window of this process, waiting for its relay.
struct RelayItem {
  std::uint32_t sender = 0;
  std::string reply_path;
  int source = 0;  // the endpoint (0) or 1 + the lane it came by: whose record of sends it is in
  std::uint64_t sequence = 0;
  HWND target = nullptr;
  UINT message = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
  std::vector<std::uint8_t> data;
  bool acknowledged = false;  // WM_COPYDATA: answered when queued
  bool has_deadline = false;
  std::uint64_t deadline = 0;
};

// Hands the sends received for one thread's windows on to them, one at a time and in order.
struct Relay {
  std::deque<RelayItem> items;  // guarded by Bus::mutex_, as everything below but `thread`
  std::size_t bytes = 0;
  std::condition_variable wake;
  bool running = true;               // false once its thread has left its loop
  DWORD thread_id = 0;               // the relay thread's id, once it runs
  std::uint32_t current_source = 0;  // the sender of the message being handed on, 0 between
  bool busy = false;                 // counted in Bus::busy_relays_
  std::thread thread;
};

struct SeenSend {
  bool answered = false;
  std::uint32_t status = 0;
  std::int64_t result = 0;
};

using SeenKey = std::pair<std::uint32_t, std::uint64_t>;  // sender endpoint, sequence

// The sends a receiver remembers, for retries: the last kMaxSeenSends recorded, the oldest
// forgotten first. Their entries lie in a ring in the order they were first recorded, found
// through an index of open addressing, so that looking one up or recording one touches a few
// cache lines and allocates nothing once the room is made (at the first record).
class SeenRecord {
 public:
  // The entry of `key`, or null. Valid until the next Record or Clear.
  SeenSend* Find(const SeenKey& key);
  // Sets the entry of `key`: replaced in its place when there is one, else added as the newest,
  // the oldest forgotten when kMaxSeenSends are kept.
  void Record(const SeenKey& key, const SeenSend& seen);
  void Clear();

 private:
  // A power of two, twice the entries kept: at most half full.
  static constexpr int kIndexBits = 13;
  static constexpr std::size_t kIndexSize = std::size_t{1} << kIndexBits;
  static_assert(kIndexSize >= 2 * kMaxSeenSends);
  struct Entry {
    SeenKey key;
    SeenSend seen;
  };
  // A sender's numbers follow one another: the product's top bits spread them evenly.
  static std::size_t Home(const SeenKey& key) {
    const std::uint64_t mixed = key.second ^ (static_cast<std::uint64_t>(key.first) << 40);
    return static_cast<std::size_t>((mixed * 0x9E3779B97F4A7C15ull) >> (64 - kIndexBits));
  }
  // The index position after `position`, round to the first after the last.
  static std::size_t Following(std::size_t position) { return (position + 1) & (kIndexSize - 1); }
  // The index position that holds key's slot, or kIndexSize.
  std::size_t Position(const SeenKey& key) const;
  // Empties an index position, moving later ones of a run back so that every key stays reachable
  // from its home.
  void EraseAt(std::size_t position);

  std::vector<Entry> ring_;           // kMaxSeenSends once used; ring_[next_] is the oldest when full
  std::vector<std::uint16_t> index_;  // 1 + a ring slot, or 0 for none; kIndexSize once used
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};
static_assert(kMaxSeenSends < 0xFFFF, "a ring slot and one more fit the index's entries");

// Whoever takes datagrams from the endpoint and hands them on: the receiving thread, or a thread
// that reads it while it waits (see Bus::WaitReading). One at a time, so that what one sender sent
// is handed on in the order it came.
class ReadTurn {
 public:
  // False when another thread holds the turn, or the calling thread does already.
  bool TryTake() {
    DWORD none = 0;
    return owner_.compare_exchange_strong(none, GetCurrentThreadId(), std::memory_order_acquire);
  }
  void Take() {
    while (!TryTake()) std::this_thread::yield();
  }
  void Give() { owner_.store(0, std::memory_order_release); }
  bool HeldHere() const { return owner_.load(std::memory_order_relaxed) == GetCurrentThreadId(); }

 private:
  std::atomic<DWORD> owner_{0};
};

// A socket that datagrams come in by: the endpoint (the bus's source 0) or one of its lanes (1 +
// the lane). Read by one thread at a time (its turn): its own receiving thread, or a thread that
// waits reading it.
struct Source {
  int fd = -1;  // fixed while the bus runs
  ReadTurn turn;
  // Threads that poll it in a wait now, and the count of such waits begun.
  std::atomic<int> readers{0};
  std::atomic<std::uint64_t> reader_waits{0};
  // Its receiving thread sleeps until the last reader leaves: that reader signals unpark_fd.
  std::atomic<bool> receiver_parked{false};
  std::atomic<bool> receiver_asleep{false};  // stepped back, without a time-out
  int unpark_fd = -1;
  std::thread receiver;
  // The reader's, whoever holds the turn: kReadAtOnce datagrams' room (made at the first read,
  // its pages untouched until a datagram fills them) and their senders (the paths' room kept).
  std::unique_ptr<std::uint8_t[]> buffer;
  OsLocalPeer peers[kReadAtOnce];
  // The sends taken here, for retries: a sender's retry comes by the same socket as its first try.
  std::mutex seen_lock;
  SeenRecord seen;  // guarded by seen_lock
  // seen.Record under seen_lock.
  void RecordSeen(const SeenKey& key, const SeenSend& send) {
    const std::lock_guard<std::mutex> guard(seen_lock);
    seen.Record(key, send);
  }
};

// Lock order: start_mutex_, then a source's read turn, then takes_lock_, then outbox_lock_, then
// endpoint_lock_, then mutex_, then a source's seen_lock; senders_lock_, refusable_lock_ and
// peers_lock_ are taken alone. Nothing calls into the message layer (which may call back) with
// mutex_ held, nor waits for a thread with it held except for a relay that has left its loop.
class Bus final : public RemoteWindowRouter {
 public:
  BOOL Start();
  void Stop();
  bool Running() const { return running_.load(std::memory_order_acquire); }
  std::string Directory();
  std::string EndpointPath();
  DWORD SourceOf(DWORD sender_thread, DWORD own);
  SameMachineBusCounters Counters() const;
  // See WaitReadingSameMachineBusForAny; with a lane (0 to kBusLanes - 1) that lane in place of
  // the endpoint. -1 when the bus is not running.
  int WaitReading(const HANDLE* events, DWORD count, DWORD ms, int lane = -1);
  void SetCopyTake(HWND window, BusCopyTake take);
  void SetRefusalTake(HWND own, BusRefusalTake take);
  LRESULT QueueCopyDataNoticing(HWND own, HWND window, WPARAM wParam, const COPYDATASTRUCT* block,
                                UINT timeout_ms, DWORD_PTR* result);
  // The message waits' source (ReadSameMachineBusInWaits), on the waiting thread.
  void GatherForWait(std::vector<OsPollEntry>* watches);
  void DeliverForWait(const std::vector<OsPollEntry>& seen);
  BusReadCounts ReadCounts() const;

  LRESULT SendCopyData(HWND window, WPARAM wParam, const COPYDATASTRUCT* block, UINT flags, UINT timeout_ms,
                       DWORD_PTR* result);

  BOOL IsWindow(HWND window) override;
  BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
  void Broadcast(UINT message, WPARAM wParam, LPARAM lParam) override;
  LRESULT SendMessageTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                             UINT timeout_ms, DWORD_PTR* result) override;

 private:
  // The receiving thread of sources_[index]. It counts `started` down once its waits are ready
  // (their wake descriptor made), so that a bus that has started has every descriptor it needs.
  void ReceiveLoop(int index, std::latch* started);
  // Takes what waits at sources_[index] (up to kReceiveBatch datagrams) and hands it on, and sends
  // the answers that waited for room. False when another thread holds its read turn.
  bool ReadSource(int index);
  // REQUIRES: the source's read turn (as for the two below).
  void HandleDatagram(int source, const std::uint8_t* bytes, std::int64_t size, const OsLocalPeer& from);
  void HandlePost(const BusDatagram& datagram);
  void HandleSend(int source, BusDatagram& datagram, const std::string& reply_path);
  // The take of a WM_COPYDATA for a window of `thread` that has one (SetCopyTake), on the reading
  // thread: only while nothing else for that thread is in hand (queued for it, or in its relay),
  // so that it passes nothing sent before it. True when it took the block.
  bool TakeDirectly(DWORD thread, RelayItem& item);
  // A reader leaves sources_[index]: the last one wakes its receiving thread when it sleeps for long.
  void ReaderLeft(int index);
  // Opens the lanes' sockets (before the endpoint), closes them (after it).
  BOOL OpenLanes(const std::string& directory, std::uint32_t id);
  void CloseLanes();
  void HandleResult(const BusDatagram& datagram);
  // SendCopyData with SMTO_QUEUEONLY to another process's window; for `own` (not null) its refusal
  // is noticed (QueueCopyDataNoticingRefusal).
  LRESULT QueueCopyDataThere(HWND window, WPARAM wParam, const COPYDATASTRUCT* block, UINT timeout_ms,
                             DWORD_PTR* result, HWND own = nullptr);
  // A refusal of a block sent for a window with a refusal take, handed to that take. REQUIRES: no lock.
  void NoticeRefusal(const BusDatagram& datagram);
  // An answer from the receiving thread: never blocks (what finds no room waits in the outbox).
  void AnswerNow(const std::string& path, std::uint64_t sequence, std::uint64_t target, std::uint32_t status,
                 std::int64_t result);
  void FlushOutbox();
  void RelayLoop(Relay* relay);
  // Hands a message for a window of `thread` on: WM_COPYDATA straight to the owner's queue while
  // the thread's relay has nothing in hand, anything else (or behind what it has) through the
  // relay. 0, or the error to answer (ERROR_NOT_ENOUGH_QUOTA, ERROR_INVALID_WINDOW_HANDLE).
  DWORD QueueForOwner(DWORD thread, RelayItem item);
  // REQUIRES: mutex_ held.
  Relay* RelayForLocked(DWORD thread_id);
  // Counts the relay in busy_relays_ while it runs with a message in hand or waiting.
  // REQUIRES: mutex_ held.
  void NoteBusyLocked(Relay* relay);

  // The endpoint of an id. A peer found before is taken as it was unless `verify` (its file looked
  // at again): a send to it reports a peer that is gone (its file missing, or nothing bound there
  // since its process ended), and then it is forgotten and looked for afresh next time.
  bool FindPeer(std::uint32_t id, Peer* peer, bool verify);
  // FindPeer (without `verify`) for the endpoint of a window not known to be destroyed.
  bool FindLivePeer(HWND window, Peer* peer);
  void ForgetPeer(std::uint32_t id);
  bool KnownDead(HWND window);
  void MarkDead(HWND window);
  // endpoint_.SendTo under the shared lock; a stale file (ECONNREFUSED) is unlinked. With a lane
  // (of a peer with lanes) to that lane's socket, by the sender connected to it when there is one.
  int SendToPeer(const Peer& peer, const std::vector<std::uint8_t>& bytes, DWORD wait_ms, int lane = -1);
  // The sender connected to the lane at lane_path of peer `id` (see Senders in crossproc.h), made
  // at its first use; null when there is none (kMaxBusSenders kept, or none could be made).
  std::shared_ptr<BusEndpoint> SenderFor(std::uint32_t id, const std::string& lane_path);
  // Closes the senders to the lanes of peer `id` (every sender for 0).
  void ForgetSenders(std::uint32_t id);
  void SweepStaleEndpoints();

  std::mutex start_mutex_;  // Start and Stop
  int users_ = 0;           // guarded by start_mutex_
  std::atomic<bool> running_{false};

  // Shared: a send on the endpoint's socket; exclusive: opening and closing it.
  std::shared_mutex endpoint_lock_;
  BusEndpoint endpoint_;
  std::atomic<std::uint32_t> own_id_{0};
  std::atomic<std::uint32_t> own_uid_{0};  // this process's user, for the senders' credentials
  int stop_fd_ = -1;                       // the receiving thread's stop signal; set before it starts
  std::thread receiver_;
  std::atomic<std::uint64_t> next_sequence_{1};

  std::mutex mutex_;  // guards everything below
  bool stopping_ = false;
  std::unordered_map<std::uint64_t, Waiter*> waiters_;  // by sequence number
  std::map<DWORD, std::shared_ptr<Relay>> relays_;      // by target thread
  // Relays with a message in hand or waiting, for a look without mutex_: none, none is busy.
  std::atomic<int> busy_relays_{0};

  // Read by every send: shared for a look-up, exclusive for a change.
  std::shared_mutex peers_lock_;
  std::unordered_map<std::uint32_t, Peer> peers_;  // endpoint files found, by endpoint id
  std::unordered_set<std::uint64_t> dead_windows_;
  std::deque<std::uint64_t> dead_order_;

  // The senders, by the path of the lane each is connected to, and their peers' ids; a null one
  // could not be made (its lane is sent to by path until its peer is forgotten). A sender is held
  // by each send on it, so that none is closed under a send.
  struct SenderEntry {
    std::uint32_t peer = 0;
    std::shared_ptr<BusEndpoint> socket;
  };
  std::mutex senders_lock_;
  std::unordered_map<std::string, SenderEntry> senders_;  // guarded by senders_lock_
  std::uint32_t sender_serial_ = 0;                       // guarded by senders_lock_

  // The endpoint, then the lanes.
  Source sources_[1 + kBusLanes];
  BusEndpoint lanes_[kBusLanes];  // guarded as endpoint_

  // Answers that found no room, sent by whichever reader comes next.
  std::mutex outbox_lock_;
  std::deque<std::pair<std::string, std::vector<std::uint8_t>>> outbox_;  // guarded by outbox_lock_
  std::atomic<bool> outbox_waiting_{false};
  // The takes of copies (SetCopyTake): looked up and run under the shared side, changed under the
  // exclusive side, so that a take is never removed while it runs.
  std::shared_mutex takes_lock_;
  std::unordered_map<std::uint64_t, std::shared_ptr<BusCopyTake>> takes_;
  std::unordered_map<std::uint64_t, std::shared_ptr<BusRefusalTake>> refusal_takes_;
  // The blocks sent last whose refusal is noticed, by sequence number modulo their count.
  struct Refusable {
    std::uint64_t sequence = 0;  // 0: none
    std::uint64_t own = 0;
    std::uint64_t target = 0;
    std::uint64_t wparam = 0;
    std::uint64_t tag = 0;
    std::uint8_t head[kRefusalHeadBytes] = {};
    std::uint32_t head_size = 0;
  };
  std::mutex refusable_lock_;
  std::vector<Refusable> refusable_;  // guarded by refusable_lock_; kMaxRefusableSends once used
  std::atomic<std::uint64_t> read_by_receiver_{0};
  std::atomic<std::uint64_t> read_by_waiters_{0};
  std::atomic<std::uint64_t> taken_directly_{0};
  std::atomic<std::uint64_t> turn_missed_{0};

  std::atomic<std::uint64_t> foreign_user_{0};
  std::atomic<std::uint64_t> bad_sender_{0};
  std::atomic<std::uint64_t> malformed_{0};
  std::atomic<std::uint64_t> copies_refused_{0};
};

// The bus of this process, made on first use.
Bus& TheBus();
// ReadSameMachineBusInWaits.
void ReadInWaits(bool on);

}  // namespace crossproc_internal
