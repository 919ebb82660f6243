#pragma once
// The link protocols: connections and the protocol base that every protocol shares (the registry
// of connections, code tables and scrambling, keep-alive, the notification window and its pump),
// the socket protocols over TCP/IP and IPX/SPX with their server discovery, and the same-machine
// protocol over window messages.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "classlib/sysutils.h"
#include "engine/jzcodetab.h"
#include "engine/jzllbase.h"
#include "platform/readlock.h"
#include "platform/winsock.h"
#include "platform/wintypes.h"

class TjzBaseCommsProtocol;
class TjzBaseLog;
struct COPYDATASTRUCT;
class TStringList;
class TStrings;

// The id under which a protocol and its transport know a link (32 bits on the wire).
using TjzClientID = std::uint32_t;

// ---------------------------------------------------------------------------------------------
// Wire rules shared by every protocol
//
// A message (one part of a transport message) is one block of bytes:
//   offset 0: message id, u32 LE
//   offset 4: length of the whole message in bytes, u32 LE, its 32-byte header included
//   offset 8 ... : the rest of the header and the data; a protocol reads no other field
// Bytes 8 to the end are scrambled: byte i is XORed with CodeTable[(i - 8) mod 256] of the
// connection that sends or receives it. The log-in message (kAddClientMsgID, jzllcomm) and
// messages of 8 bytes or fewer travel in clear. The keep-alive token is a message of exactly 4 bytes holding
// 10; it is never scrambled and never reaches the transport, so no message may have the id 10.

constexpr std::int32_t kKeepAliveToken = 10;
constexpr int kKeepAliveTokenSize = 4;
constexpr int kMessageHeaderSize = 32;
// The largest message of the socket protocols.
constexpr int kSocketMaxMessageSize = 0x6000;
// A stream link's receive buffer at its largest: room for many whole messages, so that one read
// notification drains a burst of parts with few receives. It starts at two largest messages, so
// that a message one part longer than a part (a full part and a short one) comes in one receive,
// and grows towards this only while receives fill it (see TjzReceiveBuffer).
constexpr int kSocketReceiveBufferSize = 16 * kSocketMaxMessageSize;
constexpr int kSocketReceiveBufferStart = 2 * kSocketMaxMessageSize;
// The most bytes that may wait in the send queue of one stream link: two replies of the largest
// size and their part headers. A link whose peer does not read past this is dropped.
constexpr std::int64_t kDefaultSendQueueLimit = 34 * 1024 * 1024;
// The most notification-window messages that one pass of PumpMessages dispatches, so that a busy
// link cannot keep the owner thread from looking at its stop request.
constexpr int kMaxMessagesPerPump = 64;

// The defaults of the keep-alive rule, and the bounds that values from the log-in reply (a peer's
// numbers) are clamped to before they are used.
constexpr std::int32_t kDefaultKeepAliveInterval = 5000;
constexpr std::int32_t kDefaultKeepAliveRetries = 5;
constexpr std::int32_t kDefaultIdleInterval = 30000;
constexpr std::int32_t kMinKeepAliveInterval = 10;
constexpr std::int32_t kMaxKeepAliveInterval = 3600000;
constexpr std::int32_t kMinKeepAliveRetries = 1;
constexpr std::int32_t kMaxKeepAliveRetries = 10000;
constexpr std::int32_t kMinIdleInterval = 1;
constexpr std::int32_t kMaxIdleInterval = 3600000;

// Scrambles (or, the same operation, unscrambles) a message in place with a 256-byte code table,
// by the wire rules above. A length of 8 or less, or a first word of 15, leaves it as it is.
// REQUIRES: message holds length bytes; table holds kCodeTableSize bytes.
void ScrambleBytes(const std::uint8_t* table, void* message, int length);

// A message given as two pieces that are read where they lie: its head (its header, or the whole
// message) and the data that follows it.
struct TjzMessageView {
  const void* head = nullptr;
  int head_len = 0;
  const void* body = nullptr;  // may be null when body_len is 0
  int body_len = 0;
  // The body once more, writable: set when its owner hands its bytes over with the message (it
  // reads them no more), so that a sender may scramble them where they lie instead of copying them.
  void* writable_body = nullptr;
  int Length() const { return head_len + body_len; }
};

// Writes the message scrambled to out, in one pass over it: the bytes ScrambleBytes would make of
// the two pieces put together.
// REQUIRES: out holds message.Length() bytes and overlaps neither piece; head_len >= 8 unless
// body_len is 0; table holds kCodeTableSize bytes.
void ScrambleCopy(const std::uint8_t* table, const TjzMessageView& message, void* out);

// Writes the message's head scrambled to head_out and scrambles its body where it lies (its
// writable_body): the two pieces then hold the bytes ScrambleCopy would write. A message that
// travels in clear is left as it is, its head copied.
// REQUIRES: head_out holds message.head_len bytes and overlaps neither piece; writable_body is set
// unless body_len is 0; head_len >= 8 unless body_len is 0; table holds kCodeTableSize bytes.
void ScrambleInPlace(const std::uint8_t* table, const TjzMessageView& message, void* head_out);

// Writes n bytes of a scrambled message, those from its offset `at` on, unscrambled from `from` to
// `to` in one pass (or scrambled: the operation is the same): the bytes ScrambleBytes would make
// of them in place.
// REQUIRES: at >= 8; the message does not travel in clear; the ranges do not overlap; table holds
// kCodeTableSize bytes.
void ScrambleRange(const std::uint8_t* table, const void* from, void* to, std::size_t n, std::size_t at);

// A whole message a caller's read took from a link's receive buffer, its bytes still as they came:
// its header unscrambled, and its data written out unscrambled, in one pass, wherever its taker
// puts it (a reply's part straight into the reply). Valid during the delivery only.
class TjzCallerMessage {
 public:
  // REQUIRES: header holds kMessageHeaderSize unscrambled bytes; received holds the message's
  // length bytes as received; length >= kMessageHeaderSize; table is the link's code table (a
  // message that travels in clear is copied as it is).
  TjzCallerMessage(const std::uint8_t* header, const std::uint8_t* received, int length,
                   const std::uint8_t* table)
      : header_(header), received_(received), length_(length), table_(table) {}
  const std::uint8_t* Header() const { return header_; }
  // The message's bytes as they were received.
  const std::uint8_t* Received() const { return received_; }
  int Length() const { return length_; }
  int DataLength() const { return length_ - kMessageHeaderSize; }
  // Writes the first n bytes of the data to `to`, unscrambled.
  // REQUIRES: 0 <= n <= DataLength(); `to` holds n bytes and is not the receive buffer.
  void CopyData(void* to, int n) const;

 private:
  const std::uint8_t* header_;
  const std::uint8_t* received_;
  int length_;
  const std::uint8_t* table_;
};

// Splits a server address "name@address" at its first at sign, each part cut to 31 characters.
// Without an at sign, name and address are both the whole text (cut to 31).
void SplitServerName(std::string_view text, ShortStr<31>& name, ShortStr<31>& address);
// The name, then an at sign and the address when the two differ (exact comparison), cut to 63.
ShortStr<63> CombineServerName(std::string_view name, std::string_view address);

// Issues a client id for a new connection: from a process-wide counter, never 0, never one that a
// live connection holds as its issued id, and always below the high bit (a listening transport
// gives ids with the high bit set at log-in, so a link's id before and after never meet).
// Thread: any.
TjzClientID IssueClientID();

// ---------------------------------------------------------------------------------------------
// Connections

// One link of a protocol. It is kept in the protocol's Connections list (keyed by the object
// itself) and in its client index (keyed by ClientID), and as a list item it leaves both when it
// is freed.
//
// Thread: a connection is created, used and freed on the thread that owns the protocol's
// notification window (the transport's worker); the protocol's padlock guards the lists that hold
// it, its own padlock is held while a message is sent on it and while its end is announced, and
// its state lock guards its code table and keep-alive bookkeeping, which the threads that read and
// send on the link themselves use (so that a round of one link takes no lock that every link's
// rounds take). Locked() may be read from any thread.
class TjzConnection : public TjzSelfListItem {
 public:
  // REQUIRES: protocol outlives the connection.
  explicit TjzConnection(TjzBaseCommsProtocol* protocol);
  ~TjzConnection() override;

  TjzClientID ClientID() const { return client_id_; }
  // The protocol re-keys its client index itself (ChangeClientID); this only sets the field.
  void SetClientID(TjzClientID id) { client_id_ = id; }
  // Gives the connection a fresh id from IssueClientID as its ClientID, held until it is freed.
  TjzClientID AssignIssuedClientID();

  std::int32_t ConnectionCode() const;
  // Copies the code table (kCodeTableSize bytes) to out.
  void CopyCodeTable(std::uint8_t* out) const;
  // A code other than 0 becomes ConnectionCode; 0 takes the tick count (or, when that reads 0,
  // kCodeTableFallbackCode). Then the code table is generated from it. Thread: any.
  void SetCode(std::int32_t code);

  bool HangingUp() const { return hanging_up_; }
  void SetHangingUp(bool value) { hanging_up_ = value; }
  bool GoneNotified() const { return gone_notified_; }
  TjzBaseCommsProtocol* Protocol() const { return protocol_; }

  // The keep-alive bookkeeping. Thread: any (the owner's keep-alive walk, and a thread that reads
  // the link itself).
  // Anything received: no tokens unanswered, the idle timer restarted with the protocol's
  // IdleInterval, and one token owed in answer when it was a token.
  void MessageReceived(bool was_token);
  void KeepAliveSent();
  // Fewer tokens unanswered than the protocol's KeepAliveRetries.
  bool RetriesLeft() const;
  // The idle timer has not run out.
  bool IdleTimeLeft() const;
  // Whether a token is owed, clearing it.
  bool TakeReplyDue();
  int UnansweredKeepAlives() const;
  // Starts the idle timer with the protocol's IdleInterval (AddConnection does).
  void StartIdleTimer();

  void Lock() { padlock_.Lock(); }
  void Unlock() { padlock_.Unlock(); }
  bool Locked() const { return padlock_.Locked(); }
  TjzPadlock& Padlock() { return padlock_; }

  // Entering into / leaving a listening protocol's index by link handle; nothing here.
  virtual void AddToSocketList(TjzList* list) {}
  virtual void RemoveFromSocketList(TjzList* list) {}

  // True once the protocol has taken the connection out of its lists (it is gone, though a step
  // that still uses it may keep it alive until that step ends).
  bool Removed() const { return removed_.load(std::memory_order_acquire); }
  // True once a protocol error was found on the link; it is dropped when the step ends.
  bool Failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  friend class TjzBaseCommsProtocol;

  TjzBaseCommsProtocol* protocol_;  // owner; not owned
  TjzClientID client_id_ = 0;
  TjzClientID issued_id_ = 0;  // the id from IssueClientID, released when freed; 0 when none
  bool hanging_up_ = true;
  bool gone_notified_ = false;
  TjzPadlock padlock_;
  // Taken alone, for a few steps: never held across a call out.
  mutable std::mutex state_lock_;
  std::uint8_t code_table_[kCodeTableSize] = {};  // guarded by state_lock_
  std::int32_t connection_code_ = 0;              // guarded by state_lock_
  int unanswered_keep_alives_ = 0;                // guarded by state_lock_
  TickTimer idle_timer_;                          // guarded by state_lock_
  bool keep_alive_reply_due_ = false;             // guarded by state_lock_
  // The registry's hold (from the start until the protocol removes the connection) and one for
  // each pin: steps that use the connection across a call that may pump messages (and so run a
  // hang-up), or from another thread, pin it; a removal while pinned takes it out of the lists at
  // once, and whoever lets go of the last hold frees it.
  std::atomic<int> holds_{1};
  std::atomic<bool> removed_{false};  // also read by a caller's read of the link
  // A protocol error was found on the link: it is to be dropped (by the owner; a caller's read may
  // find the error too).
  std::atomic<bool> failed_{false};
};

// ---------------------------------------------------------------------------------------------
// The protocol base

// A link came or went: (protocol, client id).
using TjzProtocolClientEvent = std::function<void(TjzBaseCommsProtocol* protocol, TjzClientID client_id)>;
// A datagram arrived: (protocol, sender address text, datagram, length).
using TjzReceiveDatagramEvent = std::function<void(TjzBaseCommsProtocol* protocol, std::string_view sender,
                                                   const void* data, int length)>;
// A message arrived, unscrambled in place: (protocol, client id, message, length); true when the
// receiver consumed it. The message lies in the protocol's buffer and is valid only for the call.
using TjzReceiveMsgEvent =
    std::function<bool(TjzBaseCommsProtocol* protocol, TjzClientID client_id, void* message, int length)>;

// What the transport needs of a protocol class before it has an instance: its name, whether it
// works on this machine, and its virtual constructor (server address, listening).
struct TjzProtocolClass {
  const char* protocol_name;
  bool (*supported)();
  TjzBaseCommsProtocol* (*create)(std::string_view server_address, bool listening);
};

// The base of the link protocols. A protocol moves whole messages between this process and
// database servers (calling) or clients (listening) over one kind of link, and keeps each link
// alive with keep-alive tokens.
//
// Thread: Startup makes the calling thread the owner (the transport's worker): the notification
// window, its timer ticks and link notifications, all receiving, keep-alive and lost-link work,
// Call and SendMsg run there. From other threads a caller may use the registry operations
// (which take the padlock), the keep-alive settings (atomic), RestartKeepAliveTimer, the discovery
// operations, and HangUpByClientID, which hands the hang-up to the owner thread: connections are
// closed and freed only there (or, once that thread has stopped using the protocol, by whoever
// frees it).
// Errors: the operations that the descendants supply raise EjzCommsException and its descendants
// where their comments say; callbacks' exceptions pass out of the step that called them.
// Lifetime: Shutdown (on the owner thread) before Free, or the owner thread has ended.
class TjzBaseCommsProtocol : public TjzObject {
 public:
  TjzBaseCommsProtocol(std::string_view server_address, bool listening);
  ~TjzBaseCommsProtocol() override;

  // The class operations of the base: name "" and supported.
  static const TjzProtocolClass& ProtocolClass();
  virtual std::string GetProtocolName() const { return ""; }
  virtual bool Supported() const { return true; }

  // Start and stop (idempotent). Startup: InitializeProtocol, Started, then StartedEvent set.
  // InitializeProtocol's exceptions pass out and leave the protocol not started.
  virtual void Startup();
  virtual void Shutdown();
  bool Started() const { return started_.load(std::memory_order_acquire); }
  bool Listening() const { return listening_; }
  // Kills timer 1 and sets it again with KeepAliveInterval, when there is a window. Thread: any.
  void RestartKeepAliveTimer();

  // Dispatches the waiting messages of the notification window (at most kMaxMessagesPerPump, and
  // none once a stop is requested), or waits at most wait_ms for new input. On a thread other
  // than the owner it only waits.
  // Before it waits, the owner thread sends what it only queued (FlushSends).
  virtual void PumpMessages(DWORD wait_ms = 1);
  // Writes what the owner thread's sends queued on the links without writing it: the owner calls
  // it before it sleeps and before its links close. Owner thread only; nothing here.
  virtual void FlushSends() {}
  // Asks the owner thread to stop: the pump and the read loops stop between messages. Thread: any.
  void RequestStop() { stop_requested_.store(true, std::memory_order_release); }
  bool StopRequested() const { return stop_requested_.load(std::memory_order_acquire); }
  // The most bytes one link's send queue may hold (kDefaultSendQueueLimit); values below one
  // largest message are raised to it. Thread: any.
  void SetSendQueueLimit(std::int64_t bytes) {
    send_queue_limit_.store(bytes < kSocketMaxMessageSize ? kSocketMaxMessageSize : bytes,
                            std::memory_order_relaxed);
  }
  std::int64_t SendQueueLimit() const { return send_queue_limit_.load(std::memory_order_relaxed); }

  // The connection registry.
  int ConnectionCount() const;
  void Lock() const { padlock_.Lock(); }
  void Unlock() const { padlock_.Unlock(); }
  // Under the padlock: the code from the tick count, the idle timer started, into Connections and
  // the client index (and the socket index when listening). False (the caller keeps the
  // connection) when its ClientID is already registered. A list that cannot grow raises
  // EOutOfMemory with the connection in none of them; the caller keeps it then too.
  bool AddConnection(TjzConnection* connection);
  // Under the padlock: the connection of the id leaves every list and is freed (at once, or when
  // the step that pins it ends). An id only in Connections is found there. Unknown ids: nothing.
  void RemoveConnection(TjzClientID client_id);
  // The connection of the client index, or nullptr.
  TjzConnection* FindConnection(TjzClientID client_id) const;
  // The ClientID at an index of Connections, 0 out of range.
  TjzClientID ClientIDAt(int index) const;
  // The first index of Connections with that ClientID, or -1.
  int IndexOfClientID(TjzClientID client_id) const;
  // The connection's code becomes code and its table is regenerated; unknown ids are ignored.
  void SetConnectionCode(TjzClientID client_id, std::int32_t code);
  // Re-keys the client index; the connection's ClientID becomes new_id. False (nothing changed)
  // when old_id is unknown or another connection holds new_id, or (EOutOfMemory) when the new
  // entry cannot be had.
  bool ChangeClientID(TjzClientID old_id, TjzClientID new_id);

  // Scrambles or unscrambles a message of the connection in place (wire rules above), from a
  // copy of its table taken under the padlock. REQUIRES: message holds length bytes.
  virtual void ScrambleMessage(TjzConnection* connection, void* message, int length);
  // The same for a message in two pieces, written scrambled to out (see ScrambleCopy).
  void CopyScrambled(TjzConnection* connection, const TjzMessageView& message, void* out);

  // Hanging up. HangUpByClientID: HangingUp := True, then HangUp, on the owner thread (from
  // another thread the work is handed to it and done when it pumps; with no window, here).
  virtual void HangUpByClientID(TjzClientID client_id);
  // HandleConnectionGone, then RemoveConnection. Owner thread only.
  virtual void HangUp(TjzConnection* connection) = 0;

  // The operations of the links (descendants). Call: 0 with the new link's id in client_id, or
  // 11278 when no server could be reached within timeout_ms (see the descendants for 0) or the
  // waits were aborted meanwhile (AbortWaits). SendMsg: 0, 292 for an
  // unknown id, or a socket error code; a length of 0 or less sends nothing.
  virtual std::int32_t Call(std::string_view server_address, TjzClientID& client_id, int timeout_ms) = 0;
  virtual std::int32_t SendMsg(TjzClientID client_id, const void* data, int length, bool need_lock) = 0;
  // SendMsg of a message in two pieces, read where they lie. Here: the pieces put together, then
  // SendMsg; a protocol that copies what it sends anyway reads them in place.
  virtual std::int32_t SendMsgView(TjzClientID client_id, const TjzMessageView& message, bool need_lock);
  // The parts of one message (each its own message on the link), in order: the first error ends
  // it. Here: SendMsgView of each; a protocol that queues its sends writes them together.
  virtual std::int32_t SendMsgParts(TjzClientID client_id, const TjzMessageView* parts, std::size_t count,
                                    bool need_lock);
  // Sends the parts of one message (each its own message on the link, one after the other) on a
  // link from a thread other than the owner's, when the link can take them all without the owner:
  // true, with *code 0 or the send's error (what the socket cannot take at once goes out from the
  // owner thread later, in order); false when nothing was sent and the owner must send it (no such
  // link, one that is going, a queue that cannot take them all, or none of this kind). Never pumps
  // messages, never frees or drops a link. None here.
  virtual bool SendPartsFromCaller(TjzClientID client_id, const std::vector<TjzMessageView>& parts,
                                   std::int32_t* code) {
    return false;
  }
  // What a caller's read delivers (see TjzWinsockProtocol::ReadRepliesFromCaller), and the socket
  // a caller waits on; none here.
  using CallerTake = std::function<bool(const std::uint8_t* header, int length)>;
  // A message taken is handed to `deliver` when one is given, its data still scrambled in the
  // buffer (see TjzCallerMessage), else unscrambled in place to OnReceiveMsg.
  using CallerDeliver = std::function<void(const TjzCallerMessage& message)>;
  // *owner_reading (when given) tells a false that came because the owner was reading the link.
  virtual bool ReadRepliesFromCaller(TjzClientID client_id, const CallerTake& take,
                                     bool* owner_reading = nullptr,
                                     const CallerDeliver& deliver = CallerDeliver()) {
    return false;
  }
  virtual SOCKET SocketOf(TjzClientID client_id) const { return INVALID_SOCKET; }
  // For a protocol whose links all arrive at one endpoint of the process (the same-machine bus)
  // rather than at a socket each: who may take a link's reply on a thread other than the owner's
  // (see TjzSingleUserProtocol). `take` is handed the link and the message's first
  // kMessageHeaderSize bytes unscrambled and says whether the message is for a caller to deliver;
  // `deliver` then delivers it. Set once, before the protocol starts. None here.
  using LinkTake = std::function<bool(TjzClientID link, const std::uint8_t* header, int length)>;
  using LinkDeliver = std::function<void(TjzClientID link, const TjzCallerMessage& message)>;
  virtual void SetCallerTakers(LinkTake take, LinkDeliver deliver) {}
  // For such a protocol whose callers' requests leave without waiting for the partner to take
  // them: a request found refused later (by its link and its id, with the system's error) is
  // handed to `refused`, which ends it. Set once, before the protocol starts. None here.
  using LinkRefused = std::function<void(TjzClientID link, std::uint32_t request_id, DWORD error)>;
  virtual void SetRequestRefused(LinkRefused refused) {}
  // A caller's wait for its link's reply on such a protocol, reading what the link's records come
  // by (the link's own lane of the endpoint) itself meanwhile (what it reads for a link's caller
  // is delivered on this thread through the takers): 0 when the event was signalled (and taken),
  // 1 when something was read, 2 when ms passed, -1 when this protocol has no such endpoint
  // (nothing waited). Thread: any but the owner's.
  virtual int WaitReadingFromCaller(TjzClientID link, HANDLE event, DWORD ms) { return -1; }
  // The same wait for the first of several events (a serving thread staying on a link, see
  // TjzLegacyTransport::Linger): i when events[i] was signalled, count when something was read,
  // count + 1 when ms passed, -1 when this protocol has no such endpoint (nothing waited).
  virtual int WaitReadingAnyFromCaller(TjzClientID link, const HANDLE* events, DWORD count, DWORD ms) {
    return -1;
  }
  // A listening protocol whose links' requests all arrive at the process's one endpoint: `offer`
  // is handed a link's whole message that the thread reading the endpoint read (its header
  // unscrambled, see TjzCallerMessage), and true takes it there, on that thread; false leaves it
  // to the owner as ever. The offer must not wait for the endpoint, and must not serve a request
  // itself (every other link's messages wait behind it): it only hands it on; unless
  // OfferedOnLinkLane, where only the few links that share the lane wait behind it, and a quick
  // request may be served in place. Set once, before the protocol starts. None here.
  using LinkOffer = std::function<bool(TjzClientID link, const TjzCallerMessage& message)>;
  virtual void SetListenerTake(LinkOffer offer) {}
  // True while the listener take runs on a thread that reads the offered link's lane of the
  // endpoint for the protocol, side by side with the other lanes' threads.
  virtual bool OfferedOnLinkLane() const { return false; }
  // A listener's hold on what a link sends: while paused, the owner takes no more of the link's
  // messages (neither what it holds already nor new bytes; from inside the receive callback, none
  // after the message being taken), so the peer's own sends wait; ResumeReading takes them up
  // again. PauseReading is false when this kind of link cannot be held (none here). Thread: any;
  // unknown ids are ignored.
  virtual bool PauseReading(TjzClientID client_id) { return false; }
  virtual void ResumeReading(TjzClientID client_id) {}
  // A protocol error found by a caller's read (see TjzWinsockProtocol::ReadRepliesFromCaller): the
  // link is marked failed (logged as FailConnection logs it), and the owner drops it as lost when it
  // reads it next. Thread: any.
  void FailLinkFromCaller(TjzClientID client_id, std::string_view why);
  // Fills the list with the servers that answer within the time-out ("name@address").
  virtual void GetServerNames(TStrings* list, int timeout_ms) = 0;
  virtual void Listen() = 0;
  virtual void StartReceiveDatagrams() = 0;
  virtual void SendDatagram(std::string_view address, const void* data, int length) = 0;
  virtual void StopReceiveDatagrams() = 0;

  // Keep-alive settings. Thread: any. The setters clamp to the kMin/kMax bounds above, so that
  // values a peer sent can never make a timer spin or lose a link at once.
  std::int32_t KeepAliveInterval() const { return keep_alive_interval_.load(std::memory_order_relaxed); }
  std::int32_t KeepAliveRetries() const { return keep_alive_retries_.load(std::memory_order_relaxed); }
  std::int32_t IdleInterval() const { return idle_interval_.load(std::memory_order_relaxed); }
  void SetKeepAliveInterval(std::int32_t ms);
  void SetKeepAliveRetries(std::int32_t count);
  void SetIdleInterval(std::int32_t ms);

  // Names.
  std::string GetServerName() const;
  std::string GetNetName() const;
  void SetNetName(std::string_view text);
  int MaxMessageSize() const { return max_message_size_; }

  // Logging: "%s: %s" with GetProtocolName and the text, when enabled and a log is set.
  TjzBaseLog* EventLog() const { return event_log_.load(std::memory_order_acquire); }
  // REQUIRES: the log outlives its use here (the transport clears it before freeing the log).
  void SetEventLog(TjzBaseLog* log) { event_log_.store(log, std::memory_order_release); }
  bool EventLogEnabled() const { return event_log_enabled_.load(std::memory_order_acquire); }
  void SetEventLogEnabled(bool value) { event_log_enabled_.store(value, std::memory_order_release); }
  void LogString(std::string_view text) const;
  void LogStringFmt(std::string_view format, const TVarRecs& args) const;

  // Callbacks, set by the transport before Startup.
  TjzProtocolClientEvent OnNewConnection;
  TjzProtocolClientEvent OnConnectionLost;
  TjzProtocolClientEvent OnHangUp;
  TjzReceiveDatagramEvent OnReceiveDatagram;
  TjzReceiveMsgEvent OnReceiveMsg;

  HWND NotifyWindow() const { return notify_window_.load(std::memory_order_acquire); }
  // The thread that owns the notification window (0 while not started).
  DWORD OwnerThread() const { return owner_thread_.load(std::memory_order_acquire); }

  // Tells the waits of the owner thread that it is to stop: a Call still looking for its server
  // gives up (11278) at its next look instead of waiting out its time-out, which may be without
  // limit. Never undone: a protocol is made afresh at every start. Thread: any.
  void AbortWaits() { waits_aborted_.store(true, std::memory_order_release); }
  bool WaitsAborted() const { return waits_aborted_.load(std::memory_order_acquire); }

 protected:
  // Stops before the object comes apart.
  void BeforeDestruction() override;

  // Creates the notification window (and, when listening, the listening link); abstract.
  virtual void InitializeProtocol() = 0;
  // Destroys the notification window: timer 1 killed, the window released.
  virtual void FinalizeProtocol();
  // Creates the notification window; none here (false).
  virtual bool CreateNotifyWindow() { return false; }
  // Makes a hidden window of the calling thread whose procedure is WindowProcedure, with timer 1
  // at KeepAliveInterval. False when no window could be made.
  bool MakeNotifyWindow();
  // The notification window's messages; the base handles WM_TIMER (CheckKeepAlives) and the
  // hand-over of hang-ups, and passes the rest to the default procedure.
  virtual LRESULT WindowProcedure(UINT message, WPARAM wparam, LPARAM lparam);

  // With the connection's padlock held: once per connection, OnHangUp when HangingUp, else
  // OnConnectionLost; then GoneNotified (left False when the callback raised).
  virtual void HandleConnectionGone(TjzConnection* connection);
  virtual void HandleClientAdded(TjzClientID client_id);
  virtual void ReceiveDatagram(std::string_view sender, const void* datagram, int length);
  // True when the message was consumed: a token (first word 10) counts for the keep-alive; a
  // message longer than MaxMessageSize is logged and left; one shorter than a header, or whose
  // declared length runs past the bytes given, is a protocol error (the link is marked to be
  // dropped, see FailConnection) and consumed; the rest is unscrambled in place and goes to
  // OnReceiveMsg.
  // REQUIRES: message holds length bytes.
  virtual bool ReceiveMessage(TjzConnection* connection, void* message, int length);
  void KeepAliveReceived(TjzConnection* connection);
  // Every tick: connections from last to first; a link whose padlock is free and that has no
  // retries left is lost; otherwise one token goes out when owed or when the link was idle.
  void CheckKeepAlives();

  // A protocol error on a link: logged, and the link is to be dropped once the step that found it
  // stops touching it (DropFailedConnection).
  void FailConnection(TjzConnection* connection, std::string_view why);
  // When FailConnection marked the connection and it is still registered: lost (HangingUp False,
  // HangUp). Owner thread only.
  void DropFailedConnection(TjzConnection* connection);

  // Keeps a connection alive across a step that may pump messages; see TjzConnection::holds_.
  // Pin: REQUIRES the connection is registered (found under the padlock, or on the owner thread)
  // or pinned already. Neither takes the padlock; the unpin that lets go of the last hold of a
  // removed connection frees it.
  void PinConnection(TjzConnection* connection);
  void UnpinConnection(TjzConnection* connection);
  // The registered connection of the id, pinned, for a thread that sends or reads on the link
  // itself; nullptr when none, or when it is removed or failed. Takes only the client index's
  // shared lock, never the padlock, so that the links' threads do not queue on one another's
  // look-ups. Unpin it with UnpinConnection.
  TjzConnection* PinLink(TjzClientID client_id) const;
  // Unpins, when the scope ends, a connection pinned before.
  class Unpin {
   public:
    Unpin(TjzBaseCommsProtocol* protocol, TjzConnection* connection)
        : protocol_(protocol), connection_(connection) {}
    ~Unpin() { protocol_->UnpinConnection(connection_); }
    Unpin(const Unpin&) = delete;
    Unpin& operator=(const Unpin&) = delete;

   private:
    TjzBaseCommsProtocol* protocol_;
    TjzConnection* connection_;
  };

  void SetMaxMessageSize(int size) { max_message_size_ = size; }
  // Under the padlock: the connection at an index of Connections, or nullptr.
  TjzConnection* ConnectionAt(int index) const;
  // Nullptr unless listening.
  TjzList* SocketIndex() const { return socket_index_; }
  // The message number of the hand-over of a hang-up to the owner thread (wParam = client id).
  static constexpr UINT kHangUpRequestMessage = 0x0400 + 0x51;  // WM_USER + 0x51

 private:
  // Probes for tests (engine/jzllprot_testing.h).
  friend struct TjzCommsProtocolTesting;

  // Unlinks and (unless pinned) frees; REQUIRES: padlock_ held.
  void RemoveConnectionLocked(TjzConnection* connection);

  mutable TjzPadlock padlock_;  // guards the three lists
  // Held (exclusively) besides the padlock by every change of the client index and of a
  // connection's removal, so that PinLink can look up and pin under it (shared) alone. Taken
  // after the padlock, never before it.
  mutable ReadMostlyLock index_lock_;
  bool listening_;
  std::atomic<TjzBaseLog*> event_log_{nullptr};
  std::atomic<bool> event_log_enabled_{false};
  std::atomic<std::int32_t> keep_alive_interval_{kDefaultKeepAliveInterval};
  std::atomic<std::int32_t> keep_alive_retries_{kDefaultKeepAliveRetries};
  std::atomic<std::int32_t> idle_interval_{kDefaultIdleInterval};
  ShortStr<31> server_name_;  // set by the constructor only
  int max_message_size_ = 0;
  ShortStr<255> net_name_;  // guarded by padlock_
  std::atomic<HWND> notify_window_{nullptr};
  std::atomic<DWORD> owner_thread_{0};
  std::atomic<bool> waits_aborted_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<std::int64_t> send_queue_limit_{kDefaultSendQueueLimit};
  TjzEvent* started_event_;          // owned
  TjzList* connections_;             // owned; sorted by the connection objects; owns them
  TjzList* socket_index_ = nullptr;  // owned; TjzIntListItem by link handle; listening only
  TjzList* client_index_;            // owned; TjzIntListItem by client id, ExtraData = connection
};

// ---------------------------------------------------------------------------------------------
// The socket protocols

// Link numbers (16 bits, sent in network order).
constexpr std::uint16_t kTCPStreamPort = 25445;  // stream links to a server
constexpr std::uint16_t kTCPServerDatagramPort =
    kTCPStreamPort;                                      // discovery requests to servers (the same number)
constexpr std::uint16_t kTCPClientDatagramPort = 25701;  // discovery answers to clients
constexpr std::uint16_t kSPXStreamSocket = 0x6565;
constexpr std::uint16_t kIPXServerDatagramSocket = 0x6365;
constexpr std::uint16_t kIPXClientDatagramSocket = 0x6465;
constexpr int kSPXProtocol = 1256;
constexpr int kIPXProtocol = 1000;

// The address kinds of the socket protocols.
constexpr std::uint8_t kAddressKindTCPIP = 0;
constexpr std::uint8_t kAddressKindIPXSPX = 1;

// Discovery datagrams (integers u32 LE; a short string is a length byte and its characters, the
// rest of its field zero):
//   ServerNameRequest, 4 bytes: 6
//   ServerNameReply, 68 bytes: offset 0: 7; offset 4: the server's name, a short string in a
//     32-byte field; offset 36: the server's network name (dotted IPv4 or IPX address text), a
//     short string in a 32-byte field
constexpr std::int32_t kServerNameRequest = 6;
constexpr std::int32_t kServerNameReply = 7;
constexpr int kServerNameRequestSize = 4;
constexpr int kServerNameReplySize = 68;
// The receive buffer of one datagram.
constexpr int kDatagramBufferSize = 128;
// The socket buffers every link asks for (the system may grant less): room for ten whole parts,
// so that a reply of many parts streams without the sender waiting on each acknowledgement.
constexpr int kSocketBufferSize = 262144;
// How long a send that would block waits for the socket to take data, pumping messages.
constexpr int kWaitForWriteMs = 25;
// How often Call tries to connect again while it waits.
constexpr DWORD kConnectRetryMs = 1000;

// A socket address of either kind, as the socket calls take it.
struct TjzSocketAddress {
  union {
    sockaddr_in in;
    sockaddr_ipx ipx;
  };
  int length;  // bytes of the address in use
};

// The address of a server text for the kind: TCP/IP reads it as dotted IPv4 (TextToIPv4), then
// as a host name (LookUpHost); IPX/SPX reads the IPX address text (TextToIPXAddress). False when
// the text gives no address. The port (or IPX socket number) is put in network order.
bool MakeSocketAddress(std::uint8_t address_kind, std::string_view text, std::uint16_t port,
                       TjzSocketAddress& address);
// The text of a sender's address: dotted IPv4, or the IPX address text of its network and node.
std::string SocketAddressText(const TjzSocketAddress& address);

class TjzWinsockProtocol;

// What the front of a stream link's received bytes holds, by the wire rules: a keep-alive token, a
// whole message, the start of one (Partial), or a length word outside kMessageHeaderSize ...
// max_message_size (Malformed). One reading of the rules for the owner's reads and a caller's.
enum class TjzFrameKind : std::uint8_t { Partial, Token, Message, Malformed };
struct TjzFrame {
  TjzFrameKind kind;
  // The token's or the message's bytes; for Partial, the whole message's once its length word
  // has come (0 before), for Malformed the length word.
  std::int32_t length;
};
// REQUIRES: bytes holds held bytes (held >= 0).
TjzFrame NextFrame(const std::uint8_t* bytes, int held, int max_message_size);

// The bytes a stream link has received and not yet taken apart. The block is never zero-filled
// (only received bytes are read) and grows with what the link receives: it starts at
// kSocketReceiveBufferStart, doubles (up to kSocketReceiveBufferSize) after a receive that filled
// all its room, grows at once to hold a message whose length word has come, and goes back to its
// first size once a receive that did not fill it has been taken apart whole, so that an idle link
// holds little. Bytes taken from the front are not moved until the room behind them runs short.
// Thread: whoever holds the connection's read lock.
class TjzReceiveBuffer {
 public:
  // The bytes held, from the front.
  std::uint8_t* Data() { return block_.get() + begin_; }
  int Held() const { return end_ - begin_; }
  // The bytes of the block (0 before the first receive).
  int Capacity() const { return capacity_; }
  // The last receive took all the room it was given: more may be waiting.
  bool LastFilled() const { return last_filled_; }
  // Makes room for one receive, `need` the length of the message at the front when its length
  // word has come (else 0): returns where to receive and sets *room (0 when the buffer is full at
  // its largest). Raises EOutOfMemory (nothing held is lost).
  std::uint8_t* PrepareReceive(int need, int* room);
  // n bytes of the last PrepareReceive's room were received.
  void Received(int n);
  // The first n bytes held are taken.
  void Consume(int n);
  // After the held bytes were taken apart: an empty buffer whose last receive did not fill it
  // goes back to its first size.
  void Settle();

 private:
  std::unique_ptr<std::uint8_t[]> block_;
  int capacity_ = 0;
  int begin_ = 0;
  int end_ = 0;
  int last_room_ = 0;         // the room the last PrepareReceive gave
  bool last_filled_ = false;  // the last receive took all of it: more may be waiting
};

// A link over a stream socket: a receive buffer that reassembles messages from the byte stream,
// and a send queue that copes with a socket that cannot take more data.
// Thread: the protocol's owner thread; besides, a caller's SendPartsFromCaller appends to the send
// queue and drains it under the padlock. The destructor closes the socket under the padlock.
class TjzWinsockConnection : public TjzConnection {
 public:
  // Sets TCP_NODELAY (TCP/IP), so that the last, short part of a message of several parts leaves at
  // once rather than waiting for the peer to acknowledge the parts before it; the parts queued
  // together leave in one write, so no small writes are made that Nagle's rule would have gathered. Asks for
  // both socket buffers of kSocketBufferSize bytes. Raises EjzWinsockException when an option call fails; the
  // caller still owns the socket then. REQUIRES: socket is a connected stream socket; the connection owns it
  // from here on.
  TjzWinsockConnection(TjzWinsockProtocol* protocol, SOCKET socket, std::uint8_t address_kind, HWND window);
  ~TjzWinsockConnection() override;

  SOCKET Socket() const { return socket_; }
  std::uint8_t AddressKind() const { return address_kind_; }
  bool WouldBlock() const { return would_block_.load(std::memory_order_acquire); }
  void SetWouldBlock(bool value) { would_block_.store(value, std::memory_order_release); }
  // Bytes waiting in the send queue, not yet written.
  std::int64_t QueuedBytes() const { return queued_bytes_.load(std::memory_order_relaxed); }

  // Selects FD_READ, FD_WRITE and FD_CLOSE to the window.
  void SelectEvents();
  // Appends a scrambled private copy of the message to the send queue (made in one pass over the
  // pieces, which are read where they lie) and drains the queue, with the padlock held throughout
  // when need_lock. The copy is scrambled before the padlock is taken, so that the padlock covers
  // only the queue and the write. 0, WSAEWOULDBLOCK, -1 or another socket error; WSAENOBUFS, with
  // nothing queued, when the queue would hold more than the protocol's SendQueueLimit.
  // drain false only queues it (see TjzWinsockProtocol::SendMsg): 0 or WSAENOBUFS then.
  // A message whose body is handed over (writable_body, every part that has a body) and finds the
  // queue empty is scrambled in place under the padlock and written from where it lies; only what
  // the socket does not take is copied into the queue (the body's bytes are scrambled after).
  int Send(const TjzMessageView& message, bool need_lock, bool drain = true);
  // The same for several messages queued together (all or, with WSAENOBUFS, none of them), so that
  // one drain writes them together.
  int SendParts(const TjzMessageView* parts, std::size_t count, bool need_lock, bool drain = true);
  // Writes the queue from its head while the socket takes data, with Winsock's gathering send
  // everything queued (up to kGatheredParts messages) in one call: 0 when the queue is empty (or the
  // socket would block already), WSAEWOULDBLOCK (WouldBlock set), -1 for a failure without a code,
  // or the socket error. A message leaves the queue only when all its bytes are written.
  int DrainQueue();

  void AddToSocketList(TjzList* list) override;
  void RemoveFromSocketList(TjzList* list) override;

 private:
  friend class TjzWinsockProtocol;
  friend struct TjzWinsockProtocolTesting;  // engine/jzllprot_testing.h

  // The most queued messages one gathering send is handed (the socket layer's own limit).
  static constexpr DWORD kGatheredParts = 64;

  struct SendQueueNode {
    std::unique_ptr<std::uint8_t[]> data;  // the scrambled copy
    int size;
    int sent;  // bytes already written
  };

  // SendParts for handed-over parts with the queue empty: each head scrambled into a block of
  // their own and each body in place, written by gathering sends while the socket takes them, the
  // rest queued. A failure to queue that rest (memory) shuts the socket: the message is cut off.
  // REQUIRES: the padlock held; the queue empty and WouldBlock false; WSASend loaded.
  int SendInPlace(const TjzMessageView* parts, std::size_t count);
  // The code of the write that has just failed: WSAEWOULDBLOCK (WouldBlock set), -1 for a failure
  // without a code, or the socket error.
  int WriteFailure();

  SOCKET socket_;
  std::uint8_t address_kind_;
  HWND notify_window_;
  TjzReceiveBuffer received_;  // guarded by read_lock_
  std::deque<SendQueueNode> send_queue_;
  // Unwritten bytes of send_queue_: changed under the padlock, read also by a send that decides
  // without it how to queue (the queue's cap is checked again under the padlock).
  std::atomic<std::int64_t> queued_bytes_{0};
  bool corked_ = false;                   // owner thread: in the protocol's list of links to write
  std::atomic<bool> would_block_{false};  // also read by senders of other threads
  bool reading_ = false;                  // ReadStream is working on this link
  bool read_again_ = false;               // a read notification came while it was
  // Lock order (the whole link path's is written above TjzLegacyTransport's caller locks): this
  // read lock, then the protocol's padlock, then the link's padlock, then the socket table's lock
  // and the kernel's; never the reverse.
  // Held by whoever takes the received bytes apart: the owner's ReadStream or a caller's
  // ReadRepliesFromCaller (received_ is theirs while they hold it).
  std::mutex read_lock_;
  // A read notification the owner could not take because a caller held read_lock_: the caller
  // posts it again when it lets go.
  std::atomic<bool> owner_read_missed_{false};
  // The same for the link's end (FD_CLOSE): the bytes before the end may be in the caller's hands.
  std::atomic<bool> owner_close_missed_{false};
  // PauseReading: the owner takes nothing more of the link; a read it left meanwhile is held, and
  // ResumeReading asks for it again.
  std::atomic<bool> read_paused_{false};
  std::atomic<bool> read_held_{false};
};

// The socket protocols' common logic: links over stream sockets, framing by the messages'
// length words, the send queue, and server discovery over datagrams.
//
// Thread: notifications, timer ticks, Call, SendMsg and all receiving run on the owner thread.
// GetServerNames, StartReceiveDatagrams, SendDatagram and StopReceiveDatagrams run on the caller's
// thread while the datagrams are received on the owner thread; the datagram padlock guards the
// names found and the collecting flag between the two.
// Errors: socket calls that fail unexpectedly raise EjzWinsockException (Call closes its socket
// first); the notification window's procedure catches what its steps raise and logs it.
class TjzWinsockProtocol : public TjzBaseCommsProtocol {
 public:
  // Loads Winsock (EjzWinsockException 385 when it cannot be had), then the base, then
  // SetAddressKind (387 when this host's address cannot be had; the IPX lookup's own error when
  // its socket calls fail). A TCP/IP listener whose server address has a dotted IPv4 address
  // after its at sign ("name@127.0.0.5") takes that address as its own instead of this host's.
  TjzWinsockProtocol(std::string_view server_address, bool listening, std::uint8_t address_kind);
  ~TjzWinsockProtocol() override;

  // Calling only (369 otherwise). See TjzBaseCommsProtocol::Call. One socket for the whole
  // time-out (0: without limit), connected again after each kConnectRetryMs on that socket.
  std::int32_t Call(std::string_view server_address, TjzClientID& client_id, int timeout_ms) override;
  // The owner thread's send. A listener's message queued behind less than kCorkBytes (or half
  // the link's cap) leaves when the owner next sleeps (FlushSends), so that a pass's replies go out
  // together just before it waits and whoever they wake does not wait for the rest of the pass; a
  // larger queue, and every send of a calling protocol, is written at once.
  std::int32_t SendMsg(TjzClientID client_id, const void* data, int length, bool need_lock) override;
  std::int32_t SendMsgView(TjzClientID client_id, const TjzMessageView& message, bool need_lock) override;
  // All parts queued together and written in one gathering send (a message that would not fit the
  // link's cap beside what waits goes part by part, as single sends do).
  std::int32_t SendMsgParts(TjzClientID client_id, const TjzMessageView* parts, std::size_t count,
                            bool need_lock) override;
  void FlushSends() override;
  static constexpr std::int64_t kCorkBytes = 64 * 1024;
  // A stream link's send from another thread: queued behind what the link holds and written as
  // far as the socket takes it; the rest leaves with the owner's write notification.
  bool SendPartsFromCaller(TjzClientID client_id, const std::vector<TjzMessageView>& parts,
                           std::int32_t* code) override;
  // A caller's read of a stream link, on the caller's thread: a receive into the link's buffer,
  // and every whole message from the front that `take` accepts (handed the message's first
  // kCallerHeaderBytes bytes unscrambled) is delivered in order (to `deliver`, or unscrambled in
  // place to OnReceiveMsg), then another receive and its messages while the receives fill their
  // room (at most kCallerTurnsAtMost turns), so that what has come of a reply of many parts is
  // taken in one wake-up; the first message `take` refuses (a keep-alive token, anything that is
  // not for it) and all behind it are left to the owner, whose read is asked for. True when the
  // caller may read on; false when it left something to the owner, or the link is gone, or the
  // owner is reading it (the owner then delivers): the caller then waits for its reply as the
  // owner delivers it. A raise from `take`, `deliver` or OnReceiveMsg passes on, and what the read
  // has not delivered is left to the owner as after a refusal. Never drops or hangs up a link.
  static constexpr int kCallerHeaderBytes = 32;
  static constexpr int kCallerTurnsAtMost = 16;
  bool ReadRepliesFromCaller(TjzClientID client_id, const CallerTake& take, bool* owner_reading = nullptr,
                             const CallerDeliver& deliver = CallerDeliver()) override;
  SOCKET SocketOf(TjzClientID client_id) const override;
  bool PauseReading(TjzClientID client_id) override;
  void ResumeReading(TjzClientID client_id) override;
  // Broadcasts the request and collects the answers until the time-out (one pump when it is 0 or
  // less); the list gets them sorted, each once. Thread: any but the owner's pending callers; the
  // answers are dispatched on the owner thread.
  void GetServerNames(TStrings* list, int timeout_ms) override;
  // Listening only (370 otherwise): accepts links from then on.
  void Listen() override;
  void StartReceiveDatagrams() override;
  // To the address text (nothing when it gives no address), or broadcast for an empty one; to the
  // servers' port when calling, to the clients' when listening. Raises when the send fails.
  void SendDatagram(std::string_view address, const void* data, int length) override;
  void StopReceiveDatagrams() override;
  void HangUp(TjzConnection* connection) override;

  // This host's address (TCP/IP), network order.
  std::uint32_t LocalAddress() const { return local_address_; }
  bool Connecting() const { return connecting_; }
  // The connection of a stream socket (the socket index when listening), or nullptr.
  TjzWinsockConnection* FindConnectionBySocket(SOCKET socket) const;

 protected:
  void InitializeProtocol() override;
  // Also closes the listening socket (links stay until they are freed).
  void FinalizeProtocol() override;
  bool CreateNotifyWindow() override;
  LRESULT WindowProcedure(UINT message, WPARAM wparam, LPARAM lparam) override;
  // The base step (OnReceiveDatagram), then under the datagram padlock: while collecting, an
  // answer (first word 7) adds CombineServerName(its name, sender); otherwise a request (exactly 4
  // bytes holding 6) is answered with this server's name and network name.
  void ReceiveDatagram(std::string_view sender, const void* datagram, int length) override;

  void HandleSocketEvent(SOCKET socket, LPARAM parameter);
  void SocketClosed(SOCKET socket);
  void ReadSocket(SOCKET socket);
  void ReadStream(SOCKET socket);
  void ReadDatagram(SOCKET socket);
  void WriteReady(SOCKET socket);
  // Accepts every link waiting (at most kMaxAcceptsPerNotification a call).
  void AcceptClient(SOCKET socket);
  static constexpr int kMaxAcceptsPerNotification = 1024;
  // Pumps until a write notification or kWaitForWriteMs; true when it ran out.
  bool WaitForWrite();

 private:
  void SetAddressKind(std::uint8_t kind);
  // Makes a connection of a connected socket, gives it its client id, registers it and selects
  // its events. Null when the registry refused it (it is freed). The socket belongs to the
  // connection from the call on: it is closed on every failure, and a failure raises.
  TjzWinsockConnection* AdoptSocket(SOCKET socket);
  // One accept: true when a link was taken; false when none was waiting, the listener failed, or
  // no descriptor was free (a waiting link is then closed at once).
  bool AcceptOne(SOCKET socket);
  // The bytes held by the connection, taken apart into tokens and messages. False when the link
  // is to stop being read (gone, or a protocol error was found).
  bool FrameReceived(TjzWinsockConnection* connection);
  // True when the link's reading is paused: the read is held for ResumeReading. Owner thread.
  static bool ReadHeld(TjzWinsockConnection* connection);
  // Receives into the link's buffer: once, and (again_while_growing) again into a larger block
  // while a receive took all the room of a block that can still grow, so that a burst is taken at
  // once while the buffer grows, and a link that keeps sending gets one receive a call once it is
  // at its largest. The bytes received, 0 when the peer ended the link, SOCKET_ERROR (the error
  // set), or kNoRoom when the buffer is full at its largest. REQUIRES: the link's read lock.
  static constexpr int kNoRoom = -2;
  int ReceiveMore(TjzWinsockConnection* connection, bool again_while_growing = true);
  // A fresh socket of the kind: stream (SPX for IPX) or datagram (IPX for IPX).
  SOCKET NewSocket(bool stream) const;
  // The address of this host with a port (or IPX socket number) in host order.
  TjzSocketAddress LocalSocketAddress(std::uint16_t port) const;

  std::uint8_t address_kind_;
  mutable TjzPadlock datagram_padlock_;  // guards server_names_ and collecting_names_
  bool collecting_names_ = false;
  TStringList* server_names_;  // owned: sorted, duplicates ignored; guarded by datagram_padlock_
  std::uint32_t local_address_ = 0;
  std::uint8_t ipx_network_[4] = {};
  std::uint8_t ipx_node_[6] = {};
  bool listen_started_ = false;
  SOCKET listen_socket_ = INVALID_SOCKET;
  // The caller's thread opens and closes it; the layer never reuses a socket value, so a
  // notification of it that the owner thread still holds finds no socket.
  std::atomic<SOCKET> datagram_socket_{INVALID_SOCKET};
  std::uint8_t datagram_buffer_[kDatagramBufferSize] = {};  // owner thread
  bool receiving_datagrams_ = false;
  bool connecting_ = false;  // owner thread
  // Owner thread: links with messages queued by SendMsg and not yet written, each pinned once.
  std::vector<TjzWinsockConnection*> corked_;
  // Lets the links of corked_ go without writing them.
  void ReleaseCorked();
  // Accepts fail for want of descriptors (the links are closed at once); logged once a spell.
  bool out_of_descriptors_ = false;
  bool waiting_for_write_ = false;  // owner thread

  // Probes of the links for tests (engine/jzllprot_testing.h).
  friend struct TjzWinsockProtocolTesting;
};

// TCP/IP: "TCP/IP (JZ)", supported when Winsock carries TCP.
class TjzTCPIPProtocol : public TjzWinsockProtocol {
 public:
  TjzTCPIPProtocol(std::string_view server_address, bool listening);

  static const TjzProtocolClass& ProtocolClass();
  static bool ClassSupported();
  std::string GetProtocolName() const override { return ProtocolClass().protocol_name; }
  bool Supported() const override { return ClassSupported(); }
};

// IPX/SPX: "IPX/SPX (JZ)", supported when Winsock carries IPX (not on a kernel without IPX,
// where constructing one raises the IPX lookup's EjzWinsockException).
class TjzIPXSPXProtocol : public TjzWinsockProtocol {
 public:
  TjzIPXSPXProtocol(std::string_view server_address, bool listening);

  static const TjzProtocolClass& ProtocolClass();
  static bool ClassSupported();
  std::string GetProtocolName() const override { return ProtocolClass().protocol_name; }
  bool Supported() const override { return ClassSupported(); }
};

// ---------------------------------------------------------------------------------------------
// The same-machine protocol
//
// Links to a server on the same machine by window messages alone (platform/crossproc.h carries
// them between processes):
//   "Jazmer2SingleUserPostMessage" (registered), broadcast by a client looking for a server:
//       wParam the client's notification window, lParam 0x4631
//   5113, posted by a listening protocol to that window: wParam its own notification window,
//       lParam 0x4631
//   "Jazmer2SingleUser" (registered), sent by the client to the server window: wParam the client
//       id, lParam the client's notification window; the answer 0x4631 means accepted
//   WM_COPYDATA, sent on a link: wParam the client id; the block's tag 0x4632 with one message (or
//       a 4-byte token) scrambled as the wire rules say, or 0x4633 (no data): the sender hangs up
// One WM_COPYDATA is exactly one message: there is no framing. Both ends know a link by the same
// client id, the one the client chose.

constexpr UINT kPartnerAnswerMessage = 5113;
// Posted to a client's own notification window when a reply taken off the bus by another thread
// found the link at fault (wParam the link's id, lParam 0): the owner drops the link; or when the
// partner's bus refused a caller's record for a window that is gone (lParam kSingleUserPartnerGone):
// the owner ends the link as lost once it finds the window gone.
constexpr UINT kSingleUserLinkFailedMessage = 5114;
constexpr LPARAM kSingleUserPartnerGone = 1;
constexpr std::uint32_t kSingleUserAck = 0x4631;
constexpr std::uint32_t kSingleUserData = 0x4632;
constexpr std::uint32_t kSingleUserHangUp = 0x4633;
constexpr int kSingleUserMaxMessageSize = 0x10000;
constexpr char kSingleUserConnectRequest[] = "Jazmer2SingleUser";
constexpr char kSingleUserFindPartner[] = "Jazmer2SingleUserPostMessage";
// A WM_COPYDATA waits this long for its answer, and is made once more after a pause.
constexpr UINT kSingleUserSendTimeoutMs = 1000;
constexpr DWORD kSingleUserRetryPauseMs = 25;
// A client looking for a server broadcasts again after this long without an answer.
constexpr DWORD kFindPartnerRebroadcastMs = 1000;

class TjzSingleUserProtocol;

// One link of the same-machine protocol, to the partner's notification window.
// Thread: the protocol's owner thread, as for every connection.
class TjzSingleUserConnection : public TjzConnection {
 public:
  // HangingUp starts True: a link freed with its protocol tells its partner.
  TjzSingleUserConnection(TjzSingleUserProtocol* protocol, HWND partner_window);

  HWND PartnerWindow() const { return partner_window_; }
  void SetPartnerWindow(HWND window) { partner_window_ = window; }

  // Sends one message (1 to kSingleUserMaxMessageSize bytes), scrambled in a copy, with the
  // padlock held throughout when need_lock: 0 when the partner took it, 292 when the partner's
  // window is gone (nothing sent, or the send found it gone), 293 when two deliveries failed
  // (logged with "Error %d sending message via SUP connection: %s"). The caller announces a 292
  // as a loss.
  std::int32_t Send(const void* data, int length, bool need_lock);
  // Send of a message in two pieces from a thread other than the owner's (the link's padlock held
  // by the caller), scrambled into a buffer of that thread: the owner's sends, keep-alive tokens
  // among them, fill the send buffer without the padlock. The same results as Send, but that a
  // client whose protocol notices refusals (its requests' replies are taken by their callers)
  // does not wait for the partner's bus to answer: the record asks for a refusal only, and a
  // refusal that comes later ends the request it belongs to (see TjzSingleUserProtocol).
  std::int32_t SendFromCaller(const TjzMessageView& message);

  // The listening protocol's index by partner window.
  void AddToSocketList(TjzList* list) override;
  void RemoveFromSocketList(TjzList* list) override;

 protected:
  // While HangingUp and the partner's window still exists, the hang-up notice goes to it.
  void BeforeDestruction() override;

 private:
  enum class Delivery { Delivered, PartnerGone, Failed };
  // WM_COPYDATA with the tag and the first length bytes at data, then (unless the partner is gone)
  // once more after a pause; *error gets the last failure's code.
  // With `noticing` (a window of this process with the bus's refusal take) a block for another
  // process leaves without waiting for an answer (QueueCopyDataNoticingRefusal).
  Delivery Deliver(std::uint32_t tag, const std::uint8_t* data, int length, DWORD* error,
                   HWND noticing = nullptr);
  // Send's end: the delivery's result as a code, a failure logged.
  std::int32_t Delivered(Delivery delivery, DWORD error);

  HWND partner_window_;
  std::unique_ptr<std::uint8_t[]> send_buffer_;  // kSingleUserMaxMessageSize bytes from the heap
};

// The same-machine protocol, "Single User (JZ)". Starting it starts this process's same-machine
// bus, which it keeps until it is freed.
//
// Thread: as the base; Call, SendMsg, the window procedure and every link run on the owner
// thread, but for a caller's request sent from its own thread (SendPartsFromCaller).
// GetServerNames may be called from any thread.
// Errors: Call on a listening protocol raises EjzCommsException 369; a notification window that
// cannot be made, 368. Nothing leaves the window procedure: what fails there is logged.
//
// Sound behaviour where the design left it open or unsafe:
// - SendMsg reports what happened: 292 with the loss announced (OnConnectionLost) when the
//   partner's window is gone, 293 when two deliveries failed; never 0 for a message not taken.
// - A received record is checked before use: shorter than 4 bytes, 4 bytes other than the token,
//   5 to 31 bytes, or a second word other than its length: dropped and logged. A record or a
//   hang-up notice from any process but the link partner's is dropped and logged too.
// - A client's ids are unique among the clients of the machine (a per-process random salt over
//   the issued ids, below the high bit), since a server knows every link by the id its client
//   chose.
// - A connect request is taken only for a window of the process that sends it; one repeated for a
//   link already accepted is accepted again, one for an id another window holds is refused.
class TjzSingleUserProtocol : public TjzBaseCommsProtocol {
 public:
  // Registers both messages (EjzCommsException 368 when that fails); MaxMessageSize 0x10000.
  TjzSingleUserProtocol(std::string_view server_address, bool listening);
  ~TjzSingleUserProtocol() override;

  static const TjzProtocolClass& ProtocolClass();
  std::string GetProtocolName() const override { return ProtocolClass().protocol_name; }

  // Ignores the address: finds the server window that answers the broadcast first within the
  // time-out (0 or less: none, at once) and asks it to accept the link, waiting up to the same
  // time-out for its answer. 0 with the link's id, or 11278.
  std::int32_t Call(std::string_view server_address, TjzClientID& client_id, int timeout_ms) override;
  // 0, 292 (an unknown id; or the partner gone, announced as a loss), 293 (not delivered, or
  // longer than MaxMessageSize). A length of 0 or less sends nothing.
  std::int32_t SendMsg(TjzClientID client_id, const void* data, int length, bool need_lock) override;
  // A caller's request goes out from its own thread, part by part, under the link's padlock; false
  // (the owner sends it) when the link is going or the partner is gone before the first part.
  bool SendPartsFromCaller(TjzClientID client_id, const std::vector<TjzMessageView>& parts,
                           std::int32_t* code) override;
  // A client's links' replies are taken by the thread that reads them from the bus (a caller
  // waiting in WaitReadingFromCaller, or the bus's receiving thread), not by the owner thread:
  // a data record of a link of this protocol, from its partner's process, whose length word agrees,
  // that `take` accepts, is delivered there. Anything else (tokens, notices, records that fail a
  // check, replies no caller waits for) goes to the owner as ever. A listening protocol takes
  // none so; its links' requests, checked alike, are offered to its listener take instead.
  void SetCallerTakers(LinkTake take, LinkDeliver deliver) override;
  // A client whose callers take their replies sends their requests without waiting for the
  // partner's bus to answer (a datagram less, and a wake-up less, a round): a refusal that comes
  // back later is handed to `refused` for the request it belongs to (its id read from the record's
  // header), and a partner found gone so ends the link as lost. The owner's own sends still wait.
  void SetRequestRefused(LinkRefused refused) override;
  int WaitReadingFromCaller(TjzClientID link, HANDLE event, DWORD ms) override;
  // The window whose callers' records ask for a refusal only; none while refusals are not noticed.
  HWND NoticingRefusals() const { return noticing_.load(std::memory_order_acquire); }
  int WaitReadingAnyFromCaller(TjzClientID link, const HANDLE* events, DWORD count, DWORD ms) override;
  void SetListenerTake(LinkOffer offer) override;
  bool OfferedOnLinkLane() const override;
  // Clears the list and adds "Local server"; no wait.
  void GetServerNames(TStrings* list, int timeout_ms) override;
  void Listen() override {}
  void StartReceiveDatagrams() override { receiving_datagrams_ = true; }
  void SendDatagram(std::string_view address, const void* data, int length) override {}
  void StopReceiveDatagrams() override { receiving_datagrams_ = false; }
  void HangUp(TjzConnection* connection) override;

 protected:
  // Frees the links (telling their partners) while the protocol is whole, then the base.
  void BeforeDestruction() override;
  // Starts the bus (when it cannot, a log line: the protocol still reaches windows of this
  // process), then the notification window.
  void InitializeProtocol() override;
  bool CreateNotifyWindow() override;
  LRESULT WindowProcedure(UINT message, WPARAM wparam, LPARAM lparam) override;

  // The client's search: broadcast, wait for 5113, then ask the window found. The window asked
  // goes to *asked (none when none answered), the accepting window is the result.
  HWND FindPartner(TjzClientID client_id, int timeout_ms, HWND* asked);
  void ReceiveCopyData(WPARAM client_id, const COPYDATASTRUCT* record);
  void PartnerHungUp(WPARAM client_id);
  // Listening side: a link for the client's id to its window. False when refused.
  bool AcceptClient(WPARAM client_id, HWND partner_window);

 private:
  friend struct TjzSingleUserProtocolTesting;  // engine/jzllprot_testing.h

  void FreeConnections();
  // The bus's take of this protocol's records (SetSameMachineCopyTake), on the reading thread.
  bool TakeFromBus(DWORD source_process, WPARAM client_id, std::uintptr_t tag, std::uint8_t* data,
                   DWORD size);
  void StopTakingFromBus();
  // The bus's refusal take (SetSameMachineRefusalTake), on the reading thread: a caller's record
  // that the partner's bus refused.
  void RefusedByBus(HWND target, WPARAM client_id, std::uintptr_t tag, const unsigned char* head,
                    DWORD head_size, DWORD error);
  // The message being handled comes from the process of the link's partner window.
  bool FromPartner(const TjzSingleUserConnection* connection) const;
  TjzSingleUserConnection* FindSingleUserConnection(WPARAM client_id) const;

  UINT connect_request_msg_;
  UINT find_partner_msg_;
  HWND partner_found_ = nullptr;  // owner thread
  bool receiving_datagrams_ = false;
  bool bus_started_ = false;
  LinkTake link_take_;  // set before the start, read by the readers of the bus
  LinkDeliver link_deliver_;
  LinkOffer listener_take_;    // set before the start, read by the readers of the bus
  HWND taking_for_ = nullptr;  // the window whose records the bus offers to TakeFromBus
  LinkRefused link_refused_;   // set before the start
  // The window whose refusal take is set (a client's); read by callers as they send.
  std::atomic<HWND> noticing_{nullptr};
};
