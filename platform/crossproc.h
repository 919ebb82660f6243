#pragma once
// The same-machine bus: window messages between the processes of one user on this machine
// (broadcasts, posts, sends with a time-out, WM_COPYDATA, IsWindow), over Unix-domain datagram
// sockets in a per-user rendezvous directory.
//
// Endpoints. A process that starts the bus opens one endpoint: a datagram socket bound to the file
// "<endpoint id>-<pid>" in the rendezvous directory ($JZ_SU_DIR, else $XDG_RUNTIME_DIR/jazmer2su,
// else jazmer2su-<uid> in the system's temporary directory). The directory is made with mode 0700
// and refused unless it is a real directory of this user that nobody else may enter. The bus's
// endpoint id is the process id, the high half of this process's window handles, so every handle
// names its endpoint. A datagram is taken only with its sender's credentials (SO_PASSCRED), from
// this user (same uid), from a socket bound in the directory whose file name carries the sender's
// own pid (its endpoint's, or one of its senders', see Senders below); anything else, and
// anything malformed, is dropped unread. Those checks read only what
// comes with each datagram (the user's id is taken once, when the bus starts), so they cost no
// system call. A sender looks at an endpoint's file once, when it first needs it: the directory
// is this user's alone and a name is taken afresh only after its process has ended, so a send by
// path to an endpoint that is gone fails (nothing is bound there), and only then is it looked
// for again.
//
// Messages. The bus is this process's RemoteWindowRouter (platform/messages.h):
// - A broadcast goes to every other endpoint in the directory; the receiving bus posts it to all
//   windows of its process. (This process's own windows get it from the message layer.)
// - A post to a window of another process is one datagram; the receiving bus posts it to the
//   window, and drops it when the window no longer exists.
// - A send is a SEND datagram with a sequence number. The receiving bus hands it, in the order of
//   arrival, to a relay thread of its own per target thread, which sends it on to the window: the
//   owner dispatches it in its next peek or wait, ahead of posted messages. The answer returns in
//   a RESULT datagram. WM_COPYDATA is answered (with 0) as soon as it is queued for the owner, so
//   two threads that send to each other at the same moment never wait on each other; its data is
//   copied and valid during the call. While the target thread's relay has nothing in hand, the
//   reader queues WM_COPYDATA straight for the owner (QueueCopyData), with no relay thread
//   between. Every other message keeps the full round trip.
// - Lanes. Beside its endpoint a bus binds kBusLanes sockets of its own, "<endpoint file>.<k>"
//   for k from 0, before the endpoint, so that a sender that finds the endpoint finds its lanes.
//   Every WM_COPYDATA send to a process with lanes goes to the lane that its wParam's low bits
//   pick (LaneOfKey), everything else to the endpoint: a process's copies to one window with one
//   wParam keep their order, as its other messages do among themselves, but copies and other
//   messages keep no order between them (a sender that needs one waits for the answer of the
//   first). Each lane is read like the endpoint, by a receiving thread of its own or by the
//   threads that wait reading it (WaitReadingSameMachineBusLane, which reads that lane alone), so
//   that the copies of the links that pick different lanes are handed on side by side.
// - Senders. A copy by a lane leaves from a socket of this process connected to that lane, so
//   that its send costs no look-up of the lane's path: one for each lane of a peer sent to, up to
//   kMaxBusSenders (past them, and where one cannot be made, from the endpoint by the lane's
//   path, as before). A sender is bound in the directory, "<endpoint file>.s<serial>", before it
//   connects, so that the receiver's checks hold for it as for an endpoint; what its datagrams
//   are answered with goes to the sender's endpoint. It is closed, and its file unlinked, when its
//   peer is found gone or the bus stops; a dead process's are swept with its endpoint.
// - Readers. The endpoint (as each lane) is read by one thread at a time: its receiving thread, or
//   a thread that waits for what the bus brings and reads it itself (WaitReadingSameMachineBus, a
//   send that waits for its answer with SMTO_BLOCK, the message waits of a thread that asked for
//   it with ReadSameMachineBusInWaits), so that the datagram it waits for wakes it alone. While
//   such readers wait, the receiving thread leaves the endpoint to them and looks again after a few
//   milliseconds (less often while the same readers wait on, and not at all, until the last of
//   them leaves, once they have waited long). Whoever reads hands on what it reads in the order it
//   came, with the same checks; a window may have a take of its own (SetSameMachineCopyTake) that
//   the reader runs for its copies.
// - Exactly once. Datagrams between two endpoints are neither lost nor reordered nor duplicated.
//   A SEND carries the time left to its sender; the receiver starts no message once that time has
//   passed and then answers "timed out", and the sender waits up to kSendGraceMs past its own
//   time-out for that definite answer. A failure reported to a caller therefore means the message
//   was not delivered and never will be, unless the receiving process stopped reading its endpoint
//   for longer than that. For that case a send whose answer never came is remembered: the same
//   thread's next send to the same window with the same message, parameters and data (a retry)
//   reuses its sequence number, and a receiver answers a number it has already taken from its
//   record instead of delivering it again.
// - IsWindow of a window of another process is FALSE when its endpoint file is missing, when its
//   process is dead, or when the window is known to be destroyed (a send to it was answered
//   "invalid window"). It costs two system calls. A send or post to such a window fails at once
//   with ERROR_INVALID_WINDOW_HANDLE, as does one whose endpoint refuses datagrams (its stale file
//   is then unlinked), without a look of its own at the file or the process; a send whose target's
//   process dies while it waits fails within kLivenessCheckMs.
// - SMTO_ABORTIFHUNG is not looked at across processes; the time-out bounds every wait. A sender
//   without SMTO_BLOCK answers messages sent to its own windows while it waits.
//
// Thread: every function may be called from any thread. Errors: nothing throws; failures return
// FALSE or 0 and set the last error.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/messages.h"
#include "platform/oscalls.h"
#include "platform/wintypes.h"

// How long a sender waits past its time-out for the receiver's definite answer.
constexpr DWORD kSendGraceMs = 1000;
// How often a waiting sender checks that its target's process still lives.
constexpr DWORD kLivenessCheckMs = 20;
// How long a post waits for room in the receiver's queue before it fails (ERROR_NOT_ENOUGH_QUOTA).
constexpr DWORD kPostWaitMs = 250;
// The largest WM_COPYDATA block a send carries; a larger one fails with ERROR_INVALID_PARAMETER.
constexpr std::size_t kMaxCopyDataBytes = 0x20000;
// The socket buffers of every endpoint, so that the largest datagram fits with room to spare.
constexpr int kEndpointBufferBytes = 512 * 1024;
// What a receiver keeps for one target thread: messages acknowledged and not yet delivered. Past
// either bound a send is answered ERROR_NOT_ENOUGH_QUOTA.
constexpr std::size_t kMaxRelayedMessages = 10000;
constexpr std::size_t kMaxRelayedBytes = 32 * 1024 * 1024;
// The sends a receiver remembers by their sender and number, the last ones it took: a number among
// them that comes again is a retry, answered from the record and not delivered again.
constexpr std::size_t kMaxSeenSends = 4096;
// The endpoint's lanes (see above), and the lane that a copy's wParam picks.
constexpr int kBusLanes = 16;
constexpr int LaneOfKey(WPARAM key) {
  return static_cast<int>(key & static_cast<WPARAM>(kBusLanes - 1));
}
static_assert((kBusLanes & (kBusLanes - 1)) == 0, "the lanes are picked by a key's low bits");
// The most senders (see above) a bus keeps at once.
constexpr std::size_t kMaxBusSenders = 64;

// ---------------------------------------------------------------------------------------------
// The bus of this process

// Starts this process's endpoint in the rendezvous directory and installs the bus as the message
// layer's router, or counts one more user of the bus already running. FALSE with the last error
// when the directory is unusable (ERROR_ACCESS_DENIED for one that is not this user's or is open
// to others) or the endpoint or its lanes cannot be made.
BOOL StartSameMachineBus();
// One user fewer; the last one stops the bus: the router is removed, the threads are stopped, the
// endpoint and its lanes are closed and their files unlinked. Sends still waiting fail with
// ERROR_INVALID_WINDOW_HANDLE. Extra calls do nothing.
// REQUIRES: not called from a window procedure that the bus is delivering to.
void StopSameMachineBus();
bool SameMachineBusRunning();
// The running bus's directory and endpoint file ("" when it is stopped).
std::string SameMachineBusDirectory();
std::string SameMachineBusEndpointPath();

// WM_COPYDATA to a window of any thread or process of this user, answered with 0 as soon as it is
// queued for the window's owner, which runs it in order with the other messages that reach it this
// way or from other processes: two threads that send to each other at the same moment never wait on
// each other, within a process as across processes. A window of the calling thread is called
// directly and answers for itself; while the bus is stopped this is SendMessageTimeout. Returns
// nonzero with *result (when given), or 0 with the last error of SendMessageTimeout (and
// ERROR_NOT_ENOUGH_QUOTA when the owner has kMaxRelayedMessages or kMaxRelayedBytes waiting).
// With SMTO_QUEUEONLY (and SMTO_BLOCK) a block for another process's window is done once its
// datagram is in that process's endpoint queue (*result 0), where nothing is lost or reordered,
// and its bus's answer is not waited for: a sender that must not wait on its partner (a server
// answering its clients) pays no round trip a block. Its datagram asks for a refusal only
// (kBusFlagRefusalOnly): a block delivered is not answered at all; a refusal is, and a window
// found destroyed is then known gone here (IsWindow is FALSE, later sends fail at once), while a
// block refused for the owner's quota is dropped, as a post to a full queue is, and counted (for
// tests, platform/crossproc_testing.h).
LRESULT SendCopyData(HWND window, WPARAM wParam, const COPYDATASTRUCT* block, UINT flags, UINT timeout_ms,
                     DWORD_PTR* result);

// A thread that waits for something the bus brings (a reply to its request, the answer to a send)
// reads the endpoint itself, so that no thread of the bus stands between the datagram and it.
// Waits until the event is signalled (and taken, as a wait takes it): 0; or something came and
// was handed on (by this thread, or by another reader meanwhile): 1; or ms passed: 2; -1 when the
// bus is not running (nothing waited). Whatever is read is handed on as the receiving thread
// would hand it on, with the same checks of its sender. Datagrams are handed on by one reader at
// a time, in the order of arrival; while readers wait, the receiving thread steps back (see
// crossproc_internal.h). A send to another process's window waits for its answer so (with
// SMTO_BLOCK). Thread: any.
int WaitReadingSameMachineBus(HANDLE event, DWORD ms);
// The same, reading the lane that `key` picks (the copies sent with that wParam) in place of the
// endpoint: for a thread that waits for the copies of one link. What comes by the endpoint
// meanwhile (a refusal, a post) is its receiving thread's to read, which does not step back for
// such a waiter. Thread: any.
int WaitReadingSameMachineBusLane(WPARAM key, HANDLE event, DWORD ms);
// The same for the first of several events (1 to MAXIMUM_WAIT_OBJECTS): i when events[i] was
// signalled (and taken), count when something came and was handed on, count + 1 when ms passed,
// -1 when the bus is not running (nothing waited). For a thread that waits for what the bus brings
// and for other things at once (a serving thread staying on its link, and its transport's stop).
int WaitReadingSameMachineBusForAny(const HANDLE* events, DWORD count, DWORD ms);
int WaitReadingSameMachineBusLaneForAny(WPARAM key, const HANDLE* events, DWORD count, DWORD ms);
// True on a thread that reads one of the bus's lanes for the bus (a lane's receiving thread): a
// copy's take that runs there may serve what it takes in place, side by side with the other
// lanes' threads, where a take on a thread that waits for something of its own hands it on.
bool ReadingSameMachineBusLane();
// The calling thread reads the endpoint in its message-aware waits as well (GetMessage,
// MsgWaitForMultipleObjects and what pumps through them), from now on (or no more, for false):
// for a thread whose windows the bus's traffic is for (a server's notification window), so that
// a datagram for it wakes it alone, not the receiving thread before it. What it reads is handed on
// as ever, its own copies to its own queue, which the same wait then delivers.
void ReadSameMachineBusInWaits(bool on);

// A WM_COPYDATA from another process for `window` that a reader (the receiving thread or a thread
// in WaitReadingSameMachineBus) reads is offered to `take` on that thread first: true takes it
// (delivered, answered 0), false leaves it to the window's owner as ever. It is offered only while
// nothing else for the window's owner thread is queued or being delivered, so that it passes
// nothing sent before it, and before anything read after it is handed on. An empty take removes
// it; the call returns when no reader runs it any more. Thread: any; `take` must not wait for the
// bus, and is called from any thread, from the readers of different sockets (the endpoint, the
// lanes) at once. (The same-machine link's client takes its replies so: the thread that reads one
// completes its request, and no owner thread stands between.)
using BusCopyTake = std::function<bool(DWORD source_process, HWND window, WPARAM wParam, ULONG_PTR tag,
                                       unsigned char* data, DWORD size)>;
void SetSameMachineCopyTake(HWND window, BusCopyTake take);

// A block that another process's window must not refuse unnoticed, sent without waiting for its
// bus's answer: SendCopyData with SMTO_QUEUEONLY | SMTO_BLOCK on behalf of `own`, a window of this
// process with a refusal take (SetSameMachineRefusalTake). Its datagram asks for a refusal only,
// so a delivery costs no answer; a refusal that comes back later (the window gone, the owner's
// quota) is handed to own's take on the thread that reads it, with the block's wParam, its tag
// and its first bytes, as long as it is among the kMaxRefusableSends sent last. A window of this
// process is sent to as SendCopyData does, and so is one with a bus that is stopped: refused at
// once, not later. Returns nonzero when the block left (*result 0) or was answered here (*result
// the answer), 0 with the last error as SendCopyData.
LRESULT QueueCopyDataNoticingRefusal(HWND own, HWND window, WPARAM wParam, const COPYDATASTRUCT* block,
                                     UINT timeout_ms, DWORD_PTR* result);
constexpr std::size_t kMaxRefusableSends = 4096;
// The most of a block's first bytes that its refusal hands back.
constexpr std::size_t kRefusalHeadBytes = 32;
// What a refusal hands back: the target window, the block's wParam and tag, its first bytes (up to
// kRefusalHeadBytes) and the error (ERROR_INVALID_WINDOW_HANDLE, ERROR_NOT_ENOUGH_QUOTA). It must
// not wait for the bus.
using BusRefusalTake = std::function<void(HWND window, WPARAM wParam, ULONG_PTR tag,
                                          const unsigned char* head, DWORD head_size, DWORD error)>;
// Sets the refusal take of a window of this process; an empty take removes it, and the call returns
// when no reader runs it any more. Thread: any.
void SetSameMachineRefusalTake(HWND own, BusRefusalTake take);

// The endpoint (process) that sent the message whose procedure runs on the calling thread: the
// other process's id for a message the bus delivered, this process's id for any other message,
// and outside a procedure.
DWORD GetMessageSourceProcess();

// ---------------------------------------------------------------------------------------------
// The rendezvous directory

// The directory this process would use: $JZ_SU_DIR, else $XDG_RUNTIME_DIR/jazmer2su, else
// jazmer2su-<uid> in the system's temporary directory. Empty variables count as unset.
std::string DefaultRendezvousDirectory();
// Makes the directory (mode 0700) when it is missing, then checks it: a directory (not a link),
// owned by this user, without any permission for group or others, and all of 0700 for its owner.
// FALSE with ERROR_ACCESS_DENIED when it fails the check, another error when it cannot be made.
BOOL PrepareRendezvousDirectory(const std::string& path);
// Why a directory fails the check above, naming it and what it needs ("the rendezvous directory
// D has mode 0777 and needs mode 0700"); empty when it passes or cannot be looked at.
std::string RendezvousDirectoryFault(const std::string& path);

// "<id>-<pid>", and back: false unless the name is exactly two decimal numbers of 1 to 4294967295
// without leading zeros, joined by one hyphen.
std::string EndpointFileName(std::uint32_t id, std::uint32_t pid);
bool ParseEndpointFileName(const std::string& name, std::uint32_t* id, std::uint32_t* pid);
// "<id>-<pid>.<lane>", and back (the lane 0 to kBusLanes - 1, without leading zeros).
std::string LaneFileName(std::uint32_t id, std::uint32_t pid, int lane);
bool ParseLaneFileName(const std::string& name, std::uint32_t* id, std::uint32_t* pid, int* lane);
// "<id>-<pid>.s<serial>", and back (the serial as the numbers above, not returned).
std::string SenderFileName(std::uint32_t id, std::uint32_t pid, std::uint32_t serial);
bool ParseSenderFileName(const std::string& name, std::uint32_t* id, std::uint32_t* pid);

// ---------------------------------------------------------------------------------------------
// The datagrams of the bus
//
// Every integer is little-endian; bytes marked zero must be zero.
//   Header, 24 bytes:
//     0  u32 mark 0x55535A4A (the bytes "JZSU")
//     4  u8  version 1
//     5  u8  kind: 1 POST, 2 SEND, 3 RESULT
//     6  u16 flags: bit 0 in a SEND of WM_COPYDATA, "answer a refusal only" (its sender does not
//            wait: no RESULT follows a delivery); every other bit, and bit 0 elsewhere, zero
//     8  u32 sender's endpoint id (the id in the name of the file its socket is bound to)
//     12 u32 zero
//     16 u64 sequence number (SEND and RESULT; zero in a POST)
//   POST and SEND, 64 bytes and then the data:
//     24 u64 target window (a POST to 0xFFFF is a broadcast)
//     32 u32 message (a POST of WM_COPYDATA is malformed)
//     36 u32 SEND: milliseconds the sender still waits (0xFFFFFFFF: without limit); POST: zero
//     40 u64 wParam
//     48 u64 lParam; for WM_COPYDATA the block's tag (dwData)
//     56 u32 bytes of data that follow: WM_COPYDATA's block (at most kMaxCopyDataBytes); else zero
//     60 u32 zero
//     64 the data
//   RESULT, 48 bytes, answering the SEND of the same sequence number:
//     24 u64 the SEND's target window
//     32 u32 0: delivered, the result below holds the answer; else the error of the send
//            (ERROR_INVALID_WINDOW_HANDLE, ERROR_TIMEOUT, ERROR_NOT_ENOUGH_QUOTA)
//     36 u32 zero
//     40 i64 result
enum class BusKind : std::uint8_t { Post = 1, Send = 2, Result = 3 };
constexpr std::uint32_t kBusMark = 0x55535A4A;
constexpr std::uint8_t kBusVersion = 1;
constexpr std::size_t kBusHeaderSize = 24;
constexpr std::size_t kBusMessageSize = 64;
constexpr std::size_t kBusResultSize = 48;
constexpr std::uint64_t kBusBroadcastTarget = 0xFFFF;
constexpr std::uint16_t kBusFlagRefusalOnly = 0x0001;
constexpr std::size_t kMaxBusDatagram = kBusMessageSize + kMaxCopyDataBytes;

struct BusDatagram {
  BusKind kind = BusKind::Post;
  std::uint32_t sender = 0;
  std::uint64_t sequence = 0;
  std::uint64_t target = 0;
  std::uint32_t message = 0;
  std::uint32_t wait_ms = 0;  // SEND only
  bool refusal_only = false;  // SEND of WM_COPYDATA only: kBusFlagRefusalOnly
  std::uint64_t wparam = 0;
  std::uint64_t lparam = 0;  // the tag for WM_COPYDATA
  std::vector<std::uint8_t> data;
  std::uint32_t status = 0;  // RESULT only
  std::int64_t result = 0;   // RESULT only
};

std::vector<std::uint8_t> EncodeBusDatagram(const BusDatagram& datagram);
// The same into *out (its room reused), with `data` in place of datagram.data.
void EncodeBusDatagramInto(const BusDatagram& datagram, const void* data, std::size_t size,
                           std::vector<std::uint8_t>* out);
// False for anything that is not exactly a datagram of the layout above.
bool DecodeBusDatagram(const void* bytes, std::size_t size, BusDatagram* datagram);

// ---------------------------------------------------------------------------------------------
// One endpoint socket. The bus owns one; a test makes more to stand in for other processes.

class BusEndpoint {
 public:
  BusEndpoint() = default;
  ~BusEndpoint();
  BusEndpoint(const BusEndpoint&) = delete;
  BusEndpoint& operator=(const BusEndpoint&) = delete;

  // Binds a socket to "<id>-<pid>" (this process's pid) in the directory, replacing a stale file
  // of that name, with credentials passed and both buffers at kEndpointBufferBytes. FALSE with
  // the last error. REQUIRES: not open.
  BOOL Open(const std::string& directory, std::uint32_t id);
  // The same for the lane's socket, "<id>-<pid>.<lane>" (see Lanes above).
  BOOL OpenLane(const std::string& directory, std::uint32_t id, int lane);
  // The same for a sender, "<id>-<pid>.s<serial>" (see Senders above), connected to the socket
  // bound at `to` once bound.
  BOOL OpenSender(const std::string& directory, std::uint32_t id, std::uint32_t serial,
                  const std::string& to);
  // Closes the socket and unlinks its file. Does nothing when not open.
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int Descriptor() const { return fd_; }
  std::uint32_t Id() const { return id_; }
  const std::string& Path() const { return path_; }
  const std::string& Directory() const { return directory_; }

  // Sends one datagram to the socket bound at path. When the receiver's queue is full it waits
  // for room up to wait_ms (0: not at all). 0 when sent, else an errno value: EAGAIN (no room in
  // time), ECONNREFUSED (a stale file: nothing is bound there), ENOENT, EMSGSIZE, ...
  // Thread: any; concurrent sends are fine.
  int SendTo(const std::string& path, const void* data, std::size_t size, DWORD wait_ms);
  // The same to the socket it is connected to (OpenSender).
  int Send(const void* data, std::size_t size, DWORD wait_ms);
  // Takes one waiting datagram without blocking: its whole size (more than `size` when it was cut)
  // and its sender, or -1 with errno (EAGAIN when none is waiting).
  std::int64_t Receive(void* buffer, std::size_t size, OsLocalPeer* peer);
  // Up to `count` waiting datagrams in one call, the i-th into buffers + i * size (Receive's
  // length and sender for each): how many came, or -1 with errno (EAGAIN when none was waiting).
  int ReceiveMany(void* buffers, std::size_t size, int count, std::int64_t* lengths, OsLocalPeer* peers);

 private:
  BOOL OpenAt(const std::string& directory, std::uint32_t id, const std::string& name);
  int SendLoop(const char* path, const void* data, std::size_t size, DWORD wait_ms);

  int fd_ = -1;
  std::uint32_t id_ = 0;
  std::string directory_;
  std::string path_;
};
