#pragma once
// What the files of the same-machine bus share among themselves (crossproc.cpp,
// crossproc_relay.cpp, crossproc_datagram.cpp): its settings, the bus class and the helpers
// used on both its sides. Nothing outside the unit includes this.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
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
// Sends received that a receiver remembers (for retries), and windows known to be destroyed.
inline constexpr std::size_t kMaxSeenSends = 4096;
inline constexpr std::size_t kMaxDeadWindows = 4096;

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
  std::thread thread;
};

struct SeenSend {
  bool answered = false;
  std::uint32_t status = 0;
  std::int64_t result = 0;
};

using SeenKey = std::pair<std::uint32_t, std::uint64_t>;  // sender endpoint, sequence

// Lock order: start_mutex_, then endpoint_lock_, then mutex_. Nothing calls into the message layer
// (which may call back) with mutex_ held, nor waits for a thread with it held except for a relay
// that has left its loop.
class Bus final : public RemoteWindowRouter {
 public:
  BOOL Start();
  void Stop();
  bool Running() const { return running_.load(std::memory_order_acquire); }
  std::string Directory();
  std::string EndpointPath();
  DWORD SourceOf(DWORD sender_thread, DWORD own);
  SameMachineBusCounters Counters() const;

  LRESULT SendCopyData(HWND window, WPARAM wParam, const COPYDATASTRUCT* block, UINT flags, UINT timeout_ms,
                       DWORD_PTR* result);

  BOOL IsWindow(HWND window) override;
  BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
  void Broadcast(UINT message, WPARAM wParam, LPARAM lParam) override;
  LRESULT SendMessageTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags,
                             UINT timeout_ms, DWORD_PTR* result) override;

 private:
  void ReceiveLoop();
  void HandleDatagram(const std::uint8_t* bytes, std::int64_t size, const OsLocalPeer& from);
  void HandlePost(const BusDatagram& datagram);
  void HandleSend(BusDatagram& datagram, const std::string& reply_path);
  void HandleResult(const BusDatagram& datagram);
  // SendCopyData with SMTO_QUEUEONLY to another process's window.
  LRESULT QueueCopyDataThere(HWND window, WPARAM wParam, const COPYDATASTRUCT* block, UINT timeout_ms,
                             DWORD_PTR* result);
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
  void RecordSeenLocked(const SeenKey& key, const SeenSend& seen);

  // The endpoint of an id. A peer found before is taken as it was unless `verify` (its file looked
  // at again): a send to it reports a peer that is gone (its file missing, or nothing bound there
  // since its process ended), and then it is forgotten and looked for afresh next time.
  bool FindPeer(std::uint32_t id, Peer* peer, bool verify);
  void ForgetPeer(std::uint32_t id);
  bool KnownDead(HWND window);
  void MarkDead(HWND window);
  // endpoint_.SendTo under the shared lock; a stale file (ECONNREFUSED) is unlinked.
  int SendToPeer(const Peer& peer, const std::vector<std::uint8_t>& bytes, DWORD wait_ms);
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
  std::unordered_map<std::uint32_t, Peer> peers_;       // endpoint files found, by endpoint id
  std::unordered_set<std::uint64_t> dead_windows_;
  std::deque<std::uint64_t> dead_order_;
  std::map<DWORD, std::shared_ptr<Relay>> relays_;  // by target thread
  std::map<SeenKey, SeenSend> seen_;
  std::deque<SeenKey> seen_order_;

  // The receiving thread's own.
  std::deque<std::pair<std::string, std::vector<std::uint8_t>>> outbox_;

  std::atomic<std::uint64_t> foreign_user_{0};
  std::atomic<std::uint64_t> bad_sender_{0};
  std::atomic<std::uint64_t> malformed_{0};
  std::atomic<std::uint64_t> copies_refused_{0};
};

// The bus of this process, made on first use.
Bus& TheBus();

}  // namespace crossproc_internal
