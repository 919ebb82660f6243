#pragma once
// The legacy transport: the concrete transport with its worker thread, the 32-byte message header
// and parts, the replies awaited, lost connections, the log-in handshake and the server list, and
// the listening side that a server uses.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <memory>
#include <random>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/jzllexcp.h"
#include "engine/jzclcfg.h"
#include "engine/jzdtmsgq.h"
#include "engine/jzllbase.h"
#include "engine/jzllcomm.h"
#include "engine/jzllprot.h"
#include "engine/jzllreq.h"
#include "platform/messages.h"
#include "platform/readlock.h"

class TjzLegacyTransport;
class TStrings;

// ---------------------------------------------------------------------------------------------
// Message header
//
// Every message part on a connection, in both directions, starts with this header (little-endian):
//   offset 0:  MsgID, i32
//   offset 4:  PartSize, i32: bytes of this part, the header included (part data + 32)
//   offset 8:  TotalDataLen, i32: data length of the whole message, header not counted
//   offset 12: ClientID, u32: the client id of the connection
//   offset 16: RequestID, u32: the request's key; a reply carries the key of its request
//   offset 20: ErrorCode, i32: result code of a reply; 0 in requests
//   offset 24: Timeout, i32: a request's time-out in ms; 0 in replies
//   offset 28: FirstPart, u8: 1 on the first part of a message
//   offset 29: LastPart, u8: 1 on the last part
//   offset 30: unused, u8: written 0, ignored when read
//   offset 31: MsgType, u8: 1 request, 2 reply
// The part data follows. Every part repeats MsgID, TotalDataLen, ClientID, RequestID and Timeout;
// a message without data is one 32-byte part with both flags set.

constexpr std::uint8_t kMsgTypeRequest = 1;
constexpr std::uint8_t kMsgTypeReply = 2;

struct TjzMessageHeader {
  std::int32_t MsgID = 0;
  std::int32_t PartSize = 0;
  std::int32_t TotalDataLen = 0;
  TjzClientID ClientID = 0;
  std::uint32_t RequestID = 0;
  std::int32_t ErrorCode = 0;
  std::int32_t Timeout = 0;
  std::uint8_t FirstPart = 0;
  std::uint8_t LastPart = 0;
  std::uint8_t MsgType = 0;
};

// REQUIRES: out holds kMessageHeaderSize bytes.
void WriteMessageHeader(const TjzMessageHeader& header, void* out);
// REQUIRES: in holds kMessageHeaderSize bytes.
TjzMessageHeader ReadMessageHeader(const void* in);

// Cuts a message into parts: the part that starts at data offset `offset`, written to out as the
// header (from `header`, with PartSize, FirstPart and LastPart filled in) and at most
// max_message_size - 32 bytes of data. Returns the part's size (PartSize).
// REQUIRES: 0 <= offset <= total (offset < total unless total is 0); data holds total bytes;
// out holds max_message_size bytes; max_message_size > 32.
int BuildMessagePart(const TjzMessageHeader& header, const void* data, std::int32_t total,
                     std::int32_t offset, int max_message_size, void* out);
// The header alone of that part, for a send that reads the part's data where it lies: returns
// the part's data length (PartSize - 32). REQUIRES: as BuildMessagePart; out holds 32 bytes.
std::int32_t WriteMessagePartHeader(const TjzMessageHeader& header, std::int32_t total, std::int32_t offset,
                                    int max_message_size, void* out);

// The most data a request may have to be sent from its caller's own thread (see
// TjzLegacyTransport::SendFromCaller): a socket's buffer; a larger one is the worker's.
constexpr std::int32_t kCallerSendMaxData = 256 * 1024;

// Listening side with a thread pool: the most requests, and request bytes, that may wait for
// their link's earlier requests to be served. A link past either is dropped: a client that sends
// without reading its replies would otherwise make the server keep whatever it sends.
constexpr int kMaxWaitingRequests = 1024;
constexpr std::int64_t kMaxWaitingRequestBytes = 32 * 1024 * 1024;
// Well before that, the link's reading is paused (where its protocol can hold a link, see
// TjzBaseCommsProtocol::PauseReading), so that a client that sends ahead waits in its own sends;
// it resumes once half of it is served.
constexpr int kPauseWaitingRequests = 64;
constexpr std::int64_t kPauseWaitingRequestBytes = 4 * 1024 * 1024;
// Listening side with a thread pool: how long a thread that has served a link's requests stays on
// the link for its next one (see TjzLegacyTransport::MaxLinksLingeredOn).
constexpr int kDefaultLingerMs = 2;
// What the requests still arriving on a listening transport's links may hold together, unless set
// (SetPartialBytesBudget): 256 MiB, sixteen requests of the largest size at once.
constexpr std::int64_t kDefaultPartialBytesLimit = 256ll * 1024 * 1024;

// ---------------------------------------------------------------------------------------------
// The log-in records
//
// Connect (message 13, never sent: the worker opens the link itself), 32 bytes: the address part
// of the server name, a short string of 31. Its reply, 4 bytes: the new link's client id, u32.
//
// Log-in request (message 15, sent in clear), 72 bytes:
//   offset 0:  user name, short string of 31 (32 bytes)
//   offset 32: user name again, short string of 31 (the listening side reads this one)
//   offset 64: time-out in ms, i32 (the request's own)
//   offset 68: client version, i32: 21300
// Log-in reply, 25 bytes:
//   offset 0:  the client id the server gives, u32
//   offset 4:  server version, i32 (not read by the client)
//   offset 8:  connection code, u32; XOR the password hash when the secure flag is set
//   offset 12: idle interval in ms, i32
//   offset 16: keep-alive interval in ms, i32
//   offset 20: keep-alive retries, i32
//   offset 24: secure flag, u8 (0 or 1)
// Verification (message 9): no data, scrambled with the connection code the client derived; the
// server answers 0 when it reads it under the client id it gave.
//
// The scheme is obfuscation, not security: the code and the hash can be recovered by anyone who
// sees a log-in, and nothing after it is protected. Use it on loopback, a trusted network or
// inside a tunnel. Neither the password, its hash nor the connection code is ever logged.

constexpr int kConnectRecordSize = 32;
constexpr int kLogInRecordSize = 72;
constexpr int kLogInReplySize = 25;
constexpr std::int32_t kClientVersion = kEngineVersion;

struct TjzLogInRecord {
  TjzName UserName;
  std::int32_t Timeout = 0;
  std::int32_t ClientVersion = kClientVersion;
};
// REQUIRES: out holds kLogInRecordSize bytes.
void WriteLogInRecord(const TjzLogInRecord& record, void* out);
// The user name from offset 32 (a length byte above 31 is cut). REQUIRES: in holds
// kLogInRecordSize bytes.
TjzLogInRecord ReadLogInRecord(const void* in);

struct TjzLogInReply {
  TjzClientID ClientID = 0;
  std::int32_t ServerVersion = 0;
  std::uint32_t Code = 0;
  std::int32_t IdleInterval = 0;
  std::int32_t KeepAliveInterval = 0;
  std::int32_t KeepAliveRetries = 0;
  std::uint8_t Secure = 0;
};
// REQUIRES: out holds kLogInReplySize bytes.
void WriteLogInReply(const TjzLogInReply& reply, void* out);
// REQUIRES: in holds kLogInReplySize bytes.
TjzLogInReply ReadLogInReply(const void* in);

// Client ids that a listening transport gives at log-in have the high bit set; the ids of links
// before their log-in (IssueClientID) stay below it, so the two never meet.
constexpr TjzClientID kServerClientIDBit = 0x80000000u;

// ---------------------------------------------------------------------------------------------
// The worker thread

// The worker of a legacy transport: it starts the protocol on itself (its notification window
// lives here), then runs the transport's Work until it is told to stop, then hangs up what links
// are left and shuts the protocol down. A worker that ends early is not replaced.
// Thread: made suspended and freed by the transport (Free joins it).
class TjzLegacyTransportThread : public TjzThread {
 public:
  // REQUIRES: transport outlives the thread.
  explicit TjzLegacyTransportThread(TjzLegacyTransport* transport);

 protected:
  void Execute() override;

 private:
  TjzLegacyTransport* transport_;
};

// ---------------------------------------------------------------------------------------------
// The legacy transport

// The concrete transport. Its Protocol picks the protocol class; the protocol object and the
// worker thread are made at every start and freed at the stop. The worker does all link work:
// it drains the outgoing queue one request per pass, cuts each into parts behind the header, keeps
// a sent request in the pending list until the reply's last part, and signals the caller. A lost
// link completes every request pending on it with 292 and posts kConnectionLostMessage (wParam =
// the client id) to the transport's own window, so that OnConnectionLost runs on the thread that
// created the transport.
//
// Replies and requests from a peer are checked before they are used: 32 <= PartSize <=
// MaxMessageSize, 0 <= TotalDataLen <= kMaxMessageDataLen, the part within the bytes still
// missing, a continuation only after a first part, the last part completing the message, and the
// header's ClientID equal to the link's (the log-in messages excepted). A violation is a protocol
// error: it is logged and the link is dropped as lost, so its callers get 292.
// A sending transport only takes replies (MsgType 2): anything else is logged and dropped.
//
// Listening side (Mode jztmListen): the protocol accepts links; a log-in (message 15) goes to
// OnAddClient and is answered with a fresh client id (high bit set), a random connection code
// (combined with the password hash when secure) and the keep-alive settings, after which the link
// goes by the new id and code; the verification (message 9) is answered 0 when it arrives under
// the new id; any other request goes to Process (the command handler). Before its verification
// a link may only send these, and afterwards every request must carry its client id; otherwise
// the link is hung up. Message 2 logs the client out.
//
// Serving requests: without a thread pool the worker processes each request as it completes. With
// one (ThreadPool, taken at the start), the log-in messages stay on the worker, and every other
// request joins its link's strand: the requests of one link run one at a time, in the order they
// came, on a worker of the pool, while the strands of different links run side by side. A link's
// log-out and its end reach OnRemoveClient through its strand too, after what it sent before. So a
// request that waits (for another connection's write, a long statement) holds only its own link's
// strand: the worker goes on reading every link, answering keep-alive tokens and log-ins, and the
// other links' requests run. Replies leave from the thread that serves the request (the link's own
// send, see TjzBaseCommsProtocol::SendPartsFromCaller) or, when the link cannot take them from
// there, from the worker, in order.
//
// Thread: the settings, the life cycle, EstablishConnection, GetServerNames and destruction on
// the thread that created the transport (its window lives there, and it must dispatch messages
// for OnConnectionLost to run); Post, Request and HangUpClient from any thread; Reply on the
// thread that processes a request. Links are created, used and freed on the worker only.
// Destroy the transport only when no caller waits in it.
class TjzLegacyTransport;

// A request that the code serving it set aside (TjzLegacyTransport::DeferCurrent): no reply went,
// and its link's strand waits, holding what the link sent after it, without a thread.
class TjzDeferredRequest {
 public:
  TjzDeferredRequest(TjzLegacyTransport* transport, TjzClientID client_id, std::shared_ptr<void> state)
      : transport_(transport), client_id_(client_id), state_(std::move(state)) {}
  // Serves the request again from its start, on a thread of the pool, where ResumedState gives
  // its state back. Once only; false when there is nothing to serve: the link ended or the
  // transport stopped meanwhile (the request then needs no answer). Thread: any, under none of
  // the locks that serving a request takes.
  bool Resume();

 private:
  friend class TjzLegacyTransport;
  enum class Stage : std::uint8_t { Serving, Held, Resumed, Dropped };
  std::mutex lock_;                // held across Resume, and while the transport lets it go
  TjzLegacyTransport* transport_;  // guarded by lock_; nullptr once the transport has stopped
  const TjzClientID client_id_;
  const std::shared_ptr<void> state_;
  // The rest is guarded by the transport's strands_lock_ (message_ is set, before the request is
  // held, by the thread that serves it).
  Stage stage_ = Stage::Serving;
  QueuedMessagePtr message_;
  std::int64_t bytes_ = 0;
};

class TjzLegacyTransport : public TjzThreadedTransport {
 public:
  explicit TjzLegacyTransport(TComponent* owner);
  ~TjzLegacyTransport() override;

  TjzProtocolType GetProtocol() const { return protocol_type_; }
  // A change raises 1285 unless inactive. ptSingleUser needs no server name and sets it to
  // "Local". The state becomes Inactive when the protocol works here, else Unsupported.
  virtual void SetProtocol(TjzProtocolType protocol);
  // The class that Protocol selects (the client configuration's for ptRegistry; the same-machine
  // protocol for ptSingleUser and any unknown value). Never nullptr.
  const TjzProtocolClass* GetProtocolClass() const;
  // The protocol object while the transport is between Initializing and Inactive, else nullptr.
  TjzBaseCommsProtocol* ProtocolObject() const { return protocol_; }

  // The keep-alive settings given to the protocol at every start (they stay the protocol's own
  // defaults unless set); a listening transport also hands them to its clients at log-in.
  // Values are clamped by the protocol.
  void SetKeepAliveSettings(std::int32_t idle_interval, std::int32_t keep_alive_interval,
                            std::int32_t keep_alive_retries);

  // Listening side: a link that has not passed its verification this many ms after it was
  // accepted is hung up (0: never). Set before the start.
  void SetLogInDeadline(std::int32_t ms) { login_deadline_ms_ = ms < 0 ? 0 : ms; }
  std::int32_t LogInDeadline() const { return login_deadline_ms_; }
  // Listening side: the most bytes one link's send queue may hold (the protocol's
  // kDefaultSendQueueLimit unless set); a link past it is dropped. Set before the start.
  void SetSendQueueLimit(std::int64_t bytes) { send_queue_limit_ = bytes; }
  // Listening side: the budget that the requests still arriving on its links (their parts so far)
  // are held in, shared with other transports of the server; a link whose part would take it past
  // its limit is dropped, with a log line. A transport has one of kDefaultPartialBytesLimit of its
  // own unless set. Set before the start.
  void SetPartialBytesBudget(std::shared_ptr<TjzPartialBytesBudget> budget) {
    if (budget) partial_budget_ = std::move(budget);
  }
  const TjzPartialBytesBudget& PartialBytesBudget() const { return *partial_budget_; }
  // Listening side: a log-in that OnAddClient refuses with kErrorUnknownUser gets a reply like an
  // admitted one (a fresh id, a random code, the secure flag, the keep-alive values), and the
  // link is hung up at its verification whatever it sends, just as a wrong password is; so the
  // wire does not tell an unknown user name from a wrong password. Set before the start.
  void SetConcealUnknownUsers(bool value) { conceal_unknown_users_ = value; }
  // Listening side: a client that OnAddClient admitted sent its verification: passed (its
  // password was right), or not (anything else, or the verification under a wrong code: a wrong
  // password; the link is then hung up, and OnRemoveClient follows as for any admitted client).
  // Runs on the worker thread; an exception from it is logged.
  std::function<void(TjzBaseTransport* listener, TjzClientID client_id, bool passed)> OnClientVerified;

  // The server-name part and the address part of ServerName.
  std::string ServerNamePart() const { return server_name_part_.Str(); }
  std::string AddressPart() const { return address_part_.Str(); }

  void SetServerName(std::string_view name) override;
  void SetRespondToBroadcasts(bool value) override;
  void SetEventLog(TjzBaseLog* log) override;
  void SetEventLogEnabled(bool value) override;
  // Also takes the log away from the protocol when the log goes.
  void ReceiveNotification(NotifyOperation operation, TjzComponent* sender, std::intptr_t data) override;
  // Written only with jztpLogErrors among the options. Neither raises: a log that fails is
  // ignored.
  void LogString(const std::string& text) override;
  void LogStringFmt(std::string_view format, const TVarRecs& args) override;

  TjzClientID GetConnectionID(int index) const override;
  int ConnectionCount() const override;
  bool IsConnected() const override;
  std::string GetProtocolName() const override;
  bool Supported() const override;
  // Asks the worker to hang the link up (it closes and frees it). No callback reaches
  // OnConnectionLost; requests still pending on the link get 292. Asked by a thread that serves a
  // request, it follows what that thread sent on the link before.
  void HangUpClient(TjzClientID client_id) override;
  void Work() override;
  // Sends a reply to the request being processed on this thread. Raises 1286 unless started.
  // REQUIRES: inside the processing of a request (Process), on the thread that runs it.
  void Reply(std::int32_t msg_id, std::int32_t error_code, const void* data, std::int32_t data_len) override;
  // Reply, its data scrambled in place when a thread of the pool sends it on a link with nothing
  // waiting to be written (the worker's sends copy it, as Reply's do).
  void ReplyHandingOver(std::int32_t msg_id, std::int32_t error_code, void* data,
                        std::int32_t data_len) override;
  // Listening side: sends whole messages on a link as they are (each scrambled as the link
  // scrambles), in order, after what the link's replies sent before. From the worker they go out
  // at once; from a thread that serves a request, by the link's own send when it can take them
  // now and nothing handed to the worker waits before them, else through the worker. Returns 0
  // or the send's error (a message handed to the worker counts as sent).
  std::int32_t SendOnLink(TjzClientID client_id, const std::vector<TjzMessageView>& messages);
  // Listening side with a thread pool: the messages that cannot wait for anything (no store, no
  // other connection) and that the worker therefore serves itself when their link has nothing
  // waiting or being served, saving the hand-over to the pool; none by default. Set before the
  // start. The test sees the request as it came and must cost next to nothing.
  void SetServedOnWorker(std::function<bool(const QueuedMessage&)> quick) {
    served_on_worker_ = std::move(quick);
  }
  // Listening side with a thread pool, inside the processing of a request on a thread that serves
  // its link's strand: sets the request aside rather than answer it now (its serving cannot go on,
  // and should not hold the thread while it waits). Once Process returns no reply goes, the thread
  // goes back to the pool, and the link's later requests wait behind it, until the handle's Resume
  // serves it again; the code that serves it then finds `state` in ResumedState. nullptr when the
  // request cannot be set aside here (CanDeferCurrent false): it is then to be served in place.
  // REQUIRES: what the request changed before it was set aside is nothing its next run repeats.
  static std::shared_ptr<TjzDeferredRequest> DeferCurrent(std::shared_ptr<void> state);
  static bool CanDeferCurrent();
  // The state given when the request being served now was set aside; nullptr on its first run.
  static std::shared_ptr<void> ResumedState();
  // Listening side with a thread pool: a thread of the pool that has served a link's request of
  // one part stays on the link for up to kDefaultLingerMs (the stay) for its next request, reading
  // the link itself and serving what it finds where it is, so that a client's exchange has its
  // requests read, served and answered by one thread with no hand-over (the worker then reads only
  // the other links; it hands a link's quick request (SetServedOnWorker) to the pool when the
  // link's previous one came within the stay). It stays only while no job of another link waits
  // for a thread of the pool, and leaves at the stop and at anything on the link that is not an
  // ordinary request of one part (a keep-alive token, a log-in message: the worker's). While it
  // serves a request that is not a quick one the link's reads stay left to it until the worker's
  // gathering after next, which comes within its idle wait's bound twice over. A link of the
  // same-machine bus (all links at the process's one endpoint) is stayed on alike, but one at a
  // time: the thread waits reading its link's lane (WaitReadingAnyFromCaller) and its link's
  // requests come to it from whichever thread reads them there (the listener take), or from the
  // worker, which hands a request it read for the link to the staying thread rather than to a
  // fresh job. Tests set another stay before the start (engine/jzlllgcy_testing.h).
  // The most links that threads stay on at once, per transport: twice the processors (at least
  // 4). A staying thread takes no lock that the other links' threads take and sleeps in its poll
  // once its link's waits run long, so a stay costs little beyond its thread; the bound keeps a
  // burst of clients from holding a thread each for nothing.
  static int MaxLinksLingeredOn();

  // Connect, log in, verify (see the log-in records above). On entry client_id is the caller's
  // current id (0 for a new client); on success it is the id the server gave. Returns 0, the
  // protocol's code when no link could be made (11278), the server's refusal code, 10036 when the
  // verification fails, 288 when a step timed out, or 292/293 when the link failed. Every failure
  // after the connect hangs the link up. The connect is one protocol Call for the whole time-out
  // (for the same-machine protocol a time-out of 0 or less finds no server; for the socket
  // protocols 0 has no limit); a stop of the transport ends it with 11278. Raises 1288, 1289 and
  // 1286 (EjzServerComponentError).
  std::int32_t EstablishConnection(const TjzName& user_name, TjzWord32 password_hash, std::int32_t timeout,
                                   TjzClientID& client_id) override;
  // Fills the list with the servers that answer a discovery within the time-out; an inactive
  // transport is started for the query and returned to its state. Nothing for no list.
  void GetServerNames(TStrings* list, std::int32_t timeout) override;

  // The notification window of the transport (the target of kConnectionLostMessage).
  HWND NotifyWindow() const { return window_; }
  // The worker's thread id while it runs, else 0.
  DWORD WorkerThreadID() const { return worker_thread_id_.load(std::memory_order_acquire); }

 protected:
  void BeforeDestruction() override;

  void EnterInitializing() override;
  void EnterStarting() override;
  void EnterShuttingDown() override;
  void EnterInactive() override;

  HWND WakeWindow() const override;
  // A request of up to kCallerSendMaxData bytes of data from a thread other than the worker's goes out at
  // once on its link, all its parts, when nothing is queued before it and the worker is not
  // sending (see TjzBaseCommsProtocol::SendPartsFromCaller); the worker then only reads the reply.
  bool SendFromCaller(TjzRequest* request) override;
  // The caller waits on its link's socket as well as on its request: the reply parts for pending
  // requests of the link, which it then finds at the front of what came, it delivers itself (a
  // reply of several parts as one of one part), so that the worker does not take part in the
  // round at all; anything else (a token, the log-in's reply, what breaks the rules) it leaves to
  // the worker.
  DWORD ReadWhileWaiting(TjzRequest* request, DWORD wait) override;

  // The protocol's receive callback: by MsgType, to ProcessReply (sending) or ProcessPeerRequest
  // (listening). True: the message was consumed.
  virtual bool RouteMessage(TjzBaseCommsProtocol* protocol, TjzClientID client_id, void* message, int length);
  // A reply part for a pending request. Always true.
  virtual bool ProcessReply(TjzBaseCommsProtocol* protocol, TjzClientID client_id, void* message, int length);
  // The same for a part whose header is given and whose data `part` writes where it goes.
  void ProcessReplyPart(TjzClientID client_id, const std::uint8_t* header, int length,
                        const TjzReplyPartSource& part);
  // Listening side: a request part. Always true (a bad one drops the link).
  virtual bool ProcessPeerRequest(TjzBaseCommsProtocol* protocol, TjzClientID client_id, void* message,
                                  int length);
  // Listening side: a complete request, taken off the received-message queue.
  virtual void ProcessRequestMsg(QueuedMessagePtr message);
  virtual void DisposeMessage(QueuedMessage* message) { DisposeQueuedMessage(message); }

 private:
  friend class TjzLegacyTransportThread;
  friend struct TjzLegacyTransportTesting;  // engine/jzlllgcy_testing.h

  // What the worker does with a request it takes from the queue.
  void SendNextRequest();
  void SendRequest(TjzRequest* request);
  // The local steps: the connect (message 13) and the log-in's switch of the link to the server's
  // id and code.
  void RunConnectStep(TjzRequest* request);
  void RunApplyLogInStep(TjzRequest* request);
  // Sends a message in parts, each its header and its data read in place; 0 or the error code
  // (exceptions mapped and logged). A pending_request goes into the pending list before its first
  // part (*added).
  std::int32_t SendParts(const TjzMessageHeader& header, const void* data, std::int32_t data_len,
                         const char* routine, TjzRequest* pending_request, bool* added);
  // writable: the data once more, handed over (see ReplyHandingOver), or nullptr.
  std::int32_t SendReply(std::int32_t msg_id, TjzClientID client_id, std::uint32_t request_id,
                         std::int32_t error_code, const void* data, std::int32_t data_len,
                         void* writable = nullptr);

  // The protocol's callbacks.
  void ConnectionLost(TjzBaseCommsProtocol* protocol, TjzClientID client_id);
  void HungUp(TjzBaseCommsProtocol* protocol, TjzClientID client_id);
  void ClientGone(TjzBaseCommsProtocol* protocol, TjzClientID client_id);
  void DatagramReceived(TjzBaseCommsProtocol* protocol, std::string_view sender, const void* data,
                        int length);
  // Every request pending on the link ends with 292 (aborted ones are freed). With post_loss,
  // kConnectionLostMessage is posted first, unless the one caller waiting is the verification.
  void EndPendingOfClient(TjzClientID client_id, bool post_loss);
  // A protocol error on a link: logged, and the link is dropped as lost once the read ends. On a
  // link awaiting its verification it is the verification failed: told to OnClientVerified
  // instead of logged.
  void ProtocolError(TjzClientID client_id, const std::string& why);
  // The link is dropped as ProtocolError drops it, without its log line.
  void DropLink(TjzClientID client_id, const std::string& why);

  // Listening side.
  void HandleAddClient(const QueuedMessage& message);
  void HandleVerifyClient(const QueuedMessage& message);
  // Tells OnClientVerified.
  void ClientVerified(TjzClientID client_id, bool passed);
  // The link logged in by name and has not proved its password (or was refused and answered as
  // anyone's); false off the worker thread, where only logged-in links are read.
  bool LinkUnverified(TjzClientID client_id) const;
  void HandleRemoveClient(const QueuedMessage& message);
  // The link is logged out: forgotten at once (the worker's own state); OnRemoveClient follows
  // through its strand when there is a pool, else here.
  void RemoveClient(TjzClientID client_id);
  void CallRemoveClient(TjzClientID client_id);
  // A complete request of a link that has logged in, served by the pool (Strand) or here.
  void ServeRequest(QueuedMessagePtr message);
  // Into the link's strand (message nullptr: the link's client is gone); a strand that was idle
  // gets a worker of the pool, or, with *run_here, is left to the calling thread (which is a job
  // of the pool already) to run, and *run_here tells whether it must. False (nothing kept) when
  // the link has too much waiting.
  bool JoinStrand(TjzClientID client_id, QueuedMessagePtr message, bool* run_here = nullptr);
  // A pool worker's job: the strand's items, one after the other, until it is empty.
  static void StrandJob(void* transport, std::intptr_t client_id);
  void RunStrand(TjzClientID client_id);
  // A job of the pool whose strand has ended stays on the link (see MaxLinksLingeredOn). True
  // when it took a request that made the link's strand anew, which it is then to run, with the
  // link's reads still left to callers (reads_held set). False when it gave the reads back, or
  // when it could not stay at all (reads_held then as it was: the caller gives them back if held).
  bool Linger(TjzClientID client_id, bool& reads_held);
  // A strand's job ends (its strand ran dry or its request was set aside): the link's reads go
  // back to the worker when this thread held them, and the job is counted out.
  void EndStrandJob(TjzClientID client_id, bool reads_held);
  // The worker watches the link's reads again from its next gathering, which this brings about.
  void LeaveReadsToWorker(SOCKET socket);
  // Whether a thread staying on the link may take this message (see MaxLinksLingeredOn); under
  // the link's read lock.
  bool LingerMayTake(TjzClientID link, const std::uint8_t* header, int length);
  // LingerMayTake's look at the message alone, without the link's state.
  bool LingerMayTakeMessage(TjzClientID link, const std::uint8_t* header, int length) const;
  // The stay on a link of the same-machine bus (see Linger), begun (BeginBusStayLocked) as the
  // link's strand ended: true when a request made the link's strand anew for this thread to run.
  struct BusStay;
  bool LingerOnBus(TjzClientID client_id, BusStay* stay);
  // Whether a thread that served a link stays on it over the bus (not from a lane's thread, which
  // reads its lane for its other links).
  bool MayStayOnBus(TjzClientID client_id);
  // Makes `stay` the bus's one stay, when none is and the link is logged in without a strand.
  // REQUIRES: strands_lock_ held.
  bool BeginBusStayLocked(BusStay* stay);
  // The calling thread's own event for its stays (auto-reset), or null when none could be made.
  static HANDLE BusStayEvent();
  // The listener take of the same-machine protocol, on whichever thread reads the bus: a request
  // of a link with a thread staying on it, as LingerMayTake admits it, makes the link's strand for
  // that thread, under strands_lock_, so that whatever the worker reads of the link after it
  // joins it there; on the thread of the link's lane (OfferedOnLinkLane), a quick request of an
  // idle link is served so, where it is, and any other goes to a fresh job of the pool, as the
  // worker would start it. False for anything else (the worker's, as ever).
  bool OfferToStay(TjzClientID link, const TjzCallerMessage& message);
  // A strand made anew for a link goes to the thread staying on it over the bus, if one does and
  // has none yet: true then (the strand has its job). REQUIRES: strands_lock_ held.
  bool GiveToBusStayLocked(TjzClientID client_id);
  bool LoggedIn(TjzClientID client_id) const;
  // Waits until no strand holds or runs anything (the stop, once the worker has ended).
  void WaitForStrands();
  // Tells the protocol whether the link's reading is to be paused now, as its strand says (an
  // ended strand: not paused).
  void ApplyReadPause(TjzClientID client_id);
  // The worker sends what threads serving requests handed it.
  void SendHandedOver();
  bool HandOverWaiting();
  // Hangs up the links that are past their log-in deadline (a few times a second at most).
  void CheckLogInDeadlines();
  // A link's partial requests go with it, or with its old id when it takes a new one.
  void ClearPartialsOf(TjzClientID client_id);
  TjzClientID NewServerClientID();
  std::uint32_t NewConnectionCode(TjzWord32 password_hash, bool secure);

  // Entry-action pieces.
  void CreateThread();
  void StopThread();
  void FreeProtocol();
  void EndAllRequests();

  LRESULT WindowProcedure(UINT message, WPARAM wparam, LPARAM lparam);

  HWND window_ = nullptr;  // the transport's own notification window; the creating thread's
  TjzProtocolType protocol_type_ = ptRegistry;
  ShortStr<31> server_name_part_;
  ShortStr<31> address_part_;
  std::int32_t idle_interval_ = kDefaultIdleInterval;
  std::int32_t keep_alive_interval_ = kDefaultKeepAliveInterval;
  std::int32_t keep_alive_retries_ = kDefaultKeepAliveRetries;

  // Made at Initializing, freed at Inactive (the driving thread); used by the worker in between.
  TjzBaseCommsProtocol* protocol_ = nullptr;
  TjzLegacyTransportThread* thread_ = nullptr;
  int max_message_size_ = 0;
  // Lock order of the link path, outermost first: a thread that holds one of these takes only
  // those after it (a re-entrant padlock it holds already it may take again anywhere).
  //   1. a request's padlock (TjzRequest::Padlock): the worker's, around its send of the request;
  //   2. caller_send_lock_, then caller_read_lock_ (FreeProtocol takes both; a caller's send only
  //      tries the first, and then takes the padlock of its own request, which no other thread
  //      can reach before it is pending, so the two orders never meet);
  //   3. a link's read lock (TjzWinsockConnection::read_lock_: a caller's read, or the owner's,
  //      which only tries it);
  //   4. the protocol's padlock (TjzBaseCommsProtocol: its lists, codes and pins);
  //   5. a link's padlock (TjzConnection: a whole message's send on it, the keep-alive walk's
  //      tokens, the announcement of its end, whose callbacks take what follows here and the
  //      server's own locks); the protocol's padlock is taken under it only by the worker's
  //      same-machine send, for the moment it copies the link's code table;
  //   6. the transport's requests_lock_ (nothing is taken under it), then a request's own lock
  //      (TjzRequest: its reply and hand-over);
  //   7. the socket table's lock (platform/winsock_internal.h), then the kernel's
  //      (platform/kernel.h), which a posted notification, a set event and a wake-up take.
  // Held by the worker while it sends a request and by a caller's SendFromCaller (which only
  // tries it), so that no message goes out between the parts of another; FreeProtocol takes it
  // before the protocol goes.
  std::mutex caller_send_lock_;
  // Held shared by callers in ReadWhileWaiting, alone by FreeProtocol.
  ReadMostlyLock caller_read_lock_;
  // Whether a caller's read may deliver this message (see ReadWhileWaiting).
  bool CallerMayTake(TjzClientID link, const std::uint8_t* header, int length);
  // Delivers a reply part a caller's read (or another reader of the link's endpoint) took.
  void DeliverFromCaller(TjzClientID link, const TjzCallerMessage& message);
  // A request that a caller sent and the partner's bus refused later (SetRequestRefused): ended
  // with 293, as a send that fails at once, unless it is no longer pending. Thread: any.
  void RequestRefused(TjzClientID link, std::uint32_t request_id, DWORD error);
  std::atomic<DWORD> worker_thread_id_{0};

  // Listening side, the worker only: the received-message queue, and the log-in state of each
  // link by its current client id.
  // Refused: an unknown user answered as if admitted, hung up at its verification.
  enum class LinkState : std::uint8_t { AwaitingLogIn, AwaitingVerify, Refused, LoggedIn };
  TjzDataMessageQueue* received_ = nullptr;
  std::map<TjzClientID, LinkState> links_;
  TjzClientID last_server_client_id_ = 0;
  // Links not yet verified, by current client id: the tick count when they were accepted.
  std::map<TjzClientID, DWORD> unverified_;
  DWORD last_deadline_check_ = 0;
  std::int32_t login_deadline_ms_ = 0;
  std::int64_t send_queue_limit_ = kDefaultSendQueueLimit;
  std::shared_ptr<TjzPartialBytesBudget> partial_budget_ =
      std::make_shared<TjzPartialBytesBudget>(kDefaultPartialBytesLimit);
  bool conceal_unknown_users_ = false;

  // Listening side with a thread pool. A strand exists while it holds or runs something; while it
  // exists exactly one job of the pool serves it. Lock order: pause_lock_ before strands_lock_
  // (and the protocol's padlock); strands_lock_ and handover_lock_ are otherwise taken alone, never
  // while the other is held, and nothing is called out under them but the SetEvent that wakes a
  // thread staying on a link of the bus (which takes only the kernel's lock).
  struct StrandItem {
    QueuedMessagePtr message;  // nullptr: the link's client is gone (OnRemoveClient)
    std::int64_t bytes = 0;
    std::shared_ptr<void> resumed;  // a request set aside and resumed: its state
  };
  struct Strand {
    std::deque<StrandItem> items;  // oldest first; the one being served has left it
    std::int64_t bytes = 0;        // of items
    bool paused = false;           // the link's reading is to be paused
    // The request set aside, while it is: the strand then has no job, and its items wait.
    std::shared_ptr<TjzDeferredRequest> held;
  };
  friend class TjzDeferredRequest;
  // Resume of a deferred request. REQUIRES: its lock_ held.
  bool ResumeDeferred(TjzDeferredRequest& deferred);
  // A held request is dropped (its link ended): the strand runs on. REQUIRES: strands_lock_ held.
  void DropHeldLocked(Strand& strand);
  // The stop: every request set aside is dropped and its strand's items run; their handles can no
  // longer reach the transport.
  void DropAllHeld();
  // The pool of this run: set at Initializing on the driving thread, before the worker starts.
  TjzThreadPool* run_pool_ = nullptr;
  std::function<bool(const QueuedMessage&)> served_on_worker_;  // set while inactive; read by the worker
  // Held while the pause of a link's reading is told to the protocol (whose padlock is taken
  // inside); taken with no other lock held, and it takes strands_lock_ only for a moment. So the
  // last state a strand wanted is the one the protocol is told last.
  std::mutex pause_lock_;
  mutable std::mutex strands_lock_;
  std::condition_variable strands_empty_;
  std::map<TjzClientID, Strand> strands_;  // guarded by strands_lock_
  // The links logged in (as links_ says), for the threads that stay on their links; guarded by
  // strands_lock_, changed by the worker.
  std::set<TjzClientID> logged_in_;
  std::set<TjzClientID> lingering_;  // guarded by strands_lock_: the links a thread stays on
  // A stay on a link of the same-machine bus (LingerOnBus), on its thread's stack: the strand made
  // anew for the link goes to it (given), with its event set, rather than to a fresh job.
  struct BusStay {
    TjzClientID link = 0;
    HANDLE event = nullptr;  // the staying thread's own (auto-reset); set under strands_lock_
    bool given = false;      // guarded by strands_lock_
  };
  BusStay* bus_stay_ = nullptr;             // guarded by strands_lock_: the one stay on the bus
  std::atomic<bool> bus_stayed_on_{false};  // bus_stay_ is set, read without the lock
  int linger_ms_ = kDefaultLingerMs;        // the stay; 0: none; set while inactive
  // Signalled (manual reset) at the stop: the threads staying on links leave them.
  HANDLE linger_stop_ = nullptr;
  std::atomic<int> taken_lingering_{0};  // requests the threads staying on links took
  std::atomic<int> served_on_lane_{0};   // quick requests served by the threads of the bus's lanes
  std::atomic<int> joined_on_lane_{0};   // requests those threads put behind their link's strand
  // The worker only: when each link's last quick request came (see ServeRequest).
  std::map<TjzClientID, DWORD> last_quick_;
  int strand_requests_ = 0;      // guarded by strands_lock_; waiting or being served
  int strand_jobs_ = 0;          // guarded by strands_lock_; jobs made and not yet ended
  int strand_jobs_started_ = 0;  // guarded by strands_lock_; strands given a job of the pool, ever
  // Messages of links that threads serving requests could not send themselves, for the worker,
  // oldest first; and how many of them each link has (its later ones must queue behind them).
  struct HandedOver {
    TjzClientID client_id;
    std::vector<std::vector<std::uint8_t>> messages;
    bool hang_up = false;  // then the link is hung up
  };
  std::mutex handover_lock_;
  std::deque<HandedOver> handed_over_;             // guarded by handover_lock_
  std::map<TjzClientID, int> handed_over_counts_;  // guarded by handover_lock_
  std::atomic<bool> handover_waiting_{false};      // handed_over_ is not empty

  std::mt19937 random_;  // connection codes; the worker only
  // Links being dropped for a protocol error (the worker only): their hang-up counts as a loss.
  std::set<TjzClientID> dropping_;
  // The worker reports its start-up: the event, and whether the protocol came up.
  TjzEvent startup_event_;
  std::atomic<bool> startup_ok_{false};
};
