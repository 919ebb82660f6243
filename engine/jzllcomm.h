#pragma once
// The transport base, and the server side's dispatch of received requests: command handlers, the
// plug-in command handlers and plug-in engines they group, and the engine manager.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/jzllexcp.h"
#include "classlib/classes.h"
#include "engine/jzdtmsgq.h"
#include "engine/jzllbase.h"
#include "engine/jzllcomp.h"
#include "engine/jzllreq.h"
#include "engine/jzllthrd.h"
#include "platform/messages.h"

class TjzBaseCommandHandler;
class TjzBaseEngineManager;
class TjzBasePluginCommandHandler;

// =============================================================================================
// Transports: types of the transport interface
//
// A transport is the component through which a server engine exchanges numbered messages with a
// database server (sending), or a server answers its clients (listening). TjzBaseTransport holds
// what every transport offers: its settings and checks, its life cycle, the operations a server
// engine calls, and the server-side hooks. TjzThreadedTransport adds the outgoing queue that a
// worker thread drains, the list of requests that wait for their replies, and the caller's side of
// waiting. The concrete transport is TjzLegacyTransport (jzlllgcy).

class TjzBaseTransport;
class TStrings;

enum TjzTransportMode : std::uint8_t { jztmSend = 0, jztmListen = 1 };

enum TjzTransportLogOption : std::uint8_t { jztpLogErrors = 0, jztpLogRequests = 1, jztpLogReplies = 2 };
// A set of TjzTransportLogOption, one bit each in that order.
using TjzTransportLogOptions = std::uint8_t;
constexpr TjzTransportLogOptions TransportLogBit(TjzTransportLogOption option) {
  return static_cast<TjzTransportLogOptions>(1u << option);
}

// A user name on the wire: a short string of 31.
using TjzName = ShortStr<31>;
using TjzWord32 = std::uint32_t;

// The messages that the transports handle themselves: the connect step (never sent), the log-in,
// its verification, and a client's log-out.
constexpr std::int32_t kConnectMsgID = 13;
constexpr std::int32_t kAddClientMsgID = 15;
constexpr std::int32_t kVerifyClientMsgID = 9;
constexpr std::int32_t kRemoveClientMsgID = 2;

// What a caller of Request waits beyond its time-out, for the server's answer to arrive.
constexpr std::int32_t kReplyWaitMarginMs = 500;

// The window message of a lost connection, posted to the transport's own window (wParam = the
// client id).
constexpr UINT kConnectionLostMessage = 5105;

// A connection to a server was lost: (the transport, the client id).
using TjzConnectionLostEvent = std::function<void(TjzBaseTransport* sender, TjzClientID client_id)>;
// Listening side, a client logs in. The handler fills the password hash of the user, the client
// id to give (the transport proposes a fresh one), an error code (0 admits the client), whether
// the log-in is secure (the connection code is then combined with the hash) and its version.
using TjzAddClientEvent =
    std::function<void(TjzBaseTransport* listener, const TjzName& user_id, std::int32_t timeout,
                       std::int32_t client_version, TjzWord32& password_hash, TjzClientID& client_id,
                       std::int32_t& error_code, bool& is_secure, std::int32_t& server_version)>;
// Listening side, a client that had logged in is gone.
using TjzRemoveClientEvent =
    std::function<void(TjzBaseTransport* listener, TjzClientID client_id, std::int32_t& error_code)>;
// Receives a request's reply: (reply message id, error code, reply data or nullptr, the cookie
// given to Request, reply length or -1 when no reply part arrived). The data is valid only during
// the call; a callback copies what it keeps.
using TjzReplyCallback = void (*)(std::int32_t reply_msg_id, std::int32_t error_code, const void* reply_data,
                                  std::intptr_t cookie, std::int32_t reply_len);

// =============================================================================================
// Transport base
//
// What every transport offers to the server side's dispatch: its enabled flag, its protocol's
// name, the reply to the request being processed, and the current transport of a thread.
// The concrete transports supply the entry actions and the protocol.
//
// Thread: the settings on the thread that drives the transport; MakeCurrent, CurrentTransport and
// ReplyToCurrent on the thread that processes a request.
//
// Beyond that, the interface that server engines and servers use: Mode and ServerName change only
// while inactive (1285; the same server name again changes nothing); CheckSendMode (1288) and
// CheckServerNameGiven (1289) guard a connection; Post, Request and Reply need the Started state
// (1286). Nothing defers a setting: BeginUpdate and EndUpdate do nothing. Destruction tells the
// dependents (kNotifyDestroying) and leaves the command handler; destroy a transport on the thread
// that created it, and only when no caller waits in it.
class TjzBaseTransport : public TjzStateComponent {
 public:
  explicit TjzBaseTransport(TComponent* owner);

  virtual bool GetEnabled() const;
  // Turning it off while the transport is not inactive first tells the dependents
  // (kNotifyDeactivating) and takes the transport to StateInactive; then the flag changes.
  virtual void SetEnabled(bool value);
  // The name of the transport's protocol. Raises EAbstractError here.
  virtual std::string GetProtocolName() const;
  // Sends a reply to the request being processed on this thread. Here only the check: raises
  // EjzServerComponentError 1286 unless started.
  virtual void Reply(std::int32_t msg_id, std::int32_t error_code, const void* data, std::int32_t data_len);
  // Reply for data its caller hands over with it, reading them no more once this returns: a
  // transport may scramble the bytes where they lie on their way out instead of copying them.
  // Here the same as Reply.
  virtual void ReplyHandingOver(std::int32_t msg_id, std::int32_t error_code, void* data,
                                std::int32_t data_len);

  // Makes this transport the current one of the calling thread.
  virtual void MakeCurrent();
  // The calling thread's current transport, or nullptr.
  static TjzBaseTransport* CurrentTransport();
  // Reply on the calling thread's current transport. False, sending nothing, when the thread has
  // no current transport; Reply's errors pass on.
  static bool ReplyToCurrent(std::int32_t msg_id, std::int32_t error_code, const void* data,
                             std::int32_t data_len);
  // The same with ReplyHandingOver.
  static bool ReplyToCurrentHandingOver(std::int32_t msg_id, std::int32_t error_code, void* data,
                                        std::int32_t data_len);

  // ----- The interface a server engine and a server use (the concrete transport supplies the
  // operations that raise EAbstractError here).

  virtual TjzBaseCommandHandler* GetCommandHandler() const { return command_handler_; }
  // Leaves the old handler's dependents and joins the new one's; nullptr only leaves. When the new
  // one cannot take it (its error passes on) the transport is left with none.
  virtual void SetCommandHandler(TjzBaseCommandHandler* handler);
  virtual TjzTransportLogOptions GetEventLogOptions() const {
    return log_options_.load(std::memory_order_acquire);
  }
  virtual void SetEventLogOptions(TjzTransportLogOptions options);
  virtual TjzTransportMode GetMode() const { return mode_.load(std::memory_order_acquire); }
  // Raises 1285 (CheckInactive) when the mode changes while the transport is active.
  virtual void SetMode(TjzTransportMode mode);
  virtual bool GetRespondToBroadcasts() const {
    return respond_to_broadcasts_.load(std::memory_order_acquire);
  }
  virtual void SetRespondToBroadcasts(bool value);
  virtual std::string GetServerName() const;
  // The same text again changes nothing; another raises 1285 while active. At most 63 characters
  // are kept.
  virtual void SetServerName(std::string_view name);
  // The client id of the connection at an index (0 out of range).
  virtual TjzClientID GetConnectionID(int index) const;
  virtual void BeginUpdate() {}
  virtual void EndUpdate() {}
  virtual int ConnectionCount() const;
  // Opens and logs in a connection for a client: 0 with the server's client id in client_id, or
  // a result code.
  virtual std::int32_t EstablishConnection(const TjzName& user_name, TjzWord32 password_hash,
                                           std::int32_t timeout, TjzClientID& client_id);
  virtual void GetServerNames(TStrings* list, std::int32_t timeout);
  virtual bool IsConnected() const;
  // Queues a message that gets no reply (see TjzThreadedTransport::Post).
  virtual std::int32_t Post(TjzClientID client_id, std::int32_t msg_id, const void* data,
                            std::int32_t data_len, std::int32_t timeout, TjzReplyMode reply_mode);
  // Listening side, a complete request: makes this transport current; with a command handler,
  // counts the message and hands it over. Without one the request is answered with error 153, so
  // that no client waits out its time-out. The handler's errors pass on.
  virtual void Process(QueuedMessage& message);
  // Sends a request and waits for its reply (see TjzThreadedTransport::Request).
  virtual std::int32_t Request(TjzClientID client_id, std::int32_t msg_id, std::int32_t timeout,
                               const void* data, std::int32_t data_len, TjzReplyCallback callback,
                               std::intptr_t cookie);
  virtual void ResetMsgCount() { msg_count_.store(0, std::memory_order_relaxed); }
  virtual bool Supported() const { return true; }
  // Hangs up the connection of a client id.
  virtual void HangUpClient(TjzClientID client_id);
  // One pass of the worker thread's loop.
  virtual void Work();

  // Messages handed to the command handler.
  std::int32_t MsgCount() const { return msg_count_.load(std::memory_order_relaxed); }
  bool ServerNameRequired() const { return server_name_required_.load(std::memory_order_acquire); }
  void SetServerNameRequired(bool value) { server_name_required_.store(value, std::memory_order_release); }

  // Raise EjzServerComponentError 1288 in listening mode, and 1289 when a server name is required
  // and none is given.
  void CheckSendMode();
  void CheckServerNameGiven();

  // Forgets the command handler when it goes away (after the loggable component's handling).
  void ReceiveNotification(NotifyOperation operation, TjzComponent* sender, std::intptr_t data) override;
  // The default of OnConnectionLost: kNotifyConnectionLost with the client id to the dependents.
  void DefaultConnectionLost(TjzBaseTransport* sender, TjzClientID client_id);

  // Set while the transport is inactive. OnConnectionLost runs on the thread that created the
  // transport, when it dispatches messages; an empty function does nothing. OnAddClient and
  // OnRemoveClient run on the worker thread of a listening transport.
  TjzConnectionLostEvent OnConnectionLost;
  TjzAddClientEvent OnAddClient;
  TjzRemoveClientEvent OnRemoveClient;

 protected:
  // Stops being the calling thread's current transport. A transport must not be freed while it is
  // current on another thread.
  void BeforeDestruction() override;

  // The request being answered on this thread (listening side): its client id and request id.
  static void SetCurrentRequest(TjzClientID client_id, std::uint32_t request_id);
  static TjzClientID CurrentClientID();
  static std::uint32_t CurrentRequestID();

  void CountMessage() { msg_count_.fetch_add(1, std::memory_order_relaxed); }
  // Stores the server name without the checks (the transport's own steps), cut to 63.
  void AssignServerName(std::string_view name);

 private:
  std::atomic<bool> enabled_{false};

  TjzBaseCommandHandler* command_handler_ = nullptr;  // not owned; this transport is its dependent
  std::atomic<TjzTransportLogOptions> log_options_{0};
  std::atomic<TjzTransportMode> mode_{jztmSend};
  std::atomic<std::int32_t> msg_count_{0};
  std::atomic<bool> respond_to_broadcasts_{false};
  ShortStr<63> server_name_;  // the driving thread only
  std::atomic<bool> server_name_required_{true};
};

// =============================================================================================
// Registration lists of the server-side classes: thread lists of TjzIntListItems keyed by the
// registered object's address, kept in the order of registration. Each routine takes the list's
// portal itself (write side to change, read side to look).

TjzThreadList* NewRegistrationList();
// False when the object is registered already (it stays once).
bool RegisterIn(TjzThreadList& list, const void* object);
// False when the object was not registered.
bool UnregisterFrom(TjzThreadList& list, const void* object);
bool IsRegisteredIn(TjzThreadList& list, const void* object);
// The registered objects in registration order, taken under the read side.
std::vector<void*> RegistrationSnapshot(TjzThreadList& list);

// Typed registration of dependents: a component that keeps dependents of some kinds on
// registration lists of its own (its transports, plug-ins, monitors, command handlers) names each
// kind with its list, KindList<Kind>{list}; a list already freed (nullptr) takes nobody.
template <typename Kind>
struct KindList {
  TjzThreadList* list;
};

namespace jzllcomm_detail {
// When the component is of the kind: joins (or leaves) its list and answers true.
template <typename Kind>
bool ListAsKind(TjzComponent* component, const KindList<Kind>& kind, bool join) {
  Kind* object = dynamic_cast<Kind*>(component);
  if (object == nullptr) return false;
  if (kind.list != nullptr) {
    if (join)
      RegisterIn(*kind.list, object);
    else
      UnregisterFrom(*kind.list, object);
  }
  return true;
}
}  // namespace jzllcomm_detail

// Base::AddDependent (the owner's inherited one) makes the component a dependent of owner; then it
// joins the list of the first kind it is of. When that list cannot take it (EOutOfMemory passes
// on) Base::RemoveDependent undoes the first step: a component is a dependent and on its list, or
// neither, else the owner would later tell a component that never joined, and may be gone, of its
// end.
template <typename Base, typename... Kinds>
void AddListedDependent(Base* owner, TjzComponent* component, const KindList<Kinds>&... kinds) {
  owner->Base::AddDependent(component);
  try {
    (jzllcomm_detail::ListAsKind(component, kinds, true) || ...);
  } catch (...) {
    owner->Base::RemoveDependent(component);
    throw;
  }
}

// Base::RemoveDependent, then the component leaves the list of its kind.
template <typename Base, typename... Kinds>
void RemoveListedDependent(Base* owner, TjzComponent* component, const KindList<Kinds>&... kinds) {
  owner->Base::RemoveDependent(component);
  (jzllcomm_detail::ListAsKind(component, kinds, false) || ...);
}

// =============================================================================================
// Command handlers, plug-ins and the engine manager
//
// Registration: linking A to B is B->AddDependent(A), unlinking B->RemoveDependent(A), and a
// component that goes away tells its dependents (kNotifyDestroying; kNotifyGoingAway is treated
// alike). Registered objects are kept in thread lists in the order they registered, changed under
// the list's write side and read under its read side.
//
// Calls out (a plug-in's Process, a transport's SetState, an entry action) are made over a
// snapshot taken under the read side, never while holding it, so a callee may register or
// unregister (itself or others) on the same thread; a snapshot entry that has left the list by the
// time its turn comes is skipped. Registered objects are freed on the thread that drives them.
//
// The operations that a class leaves to descendants (entry actions, Process) raise EAbstractError.

// A server's dispatcher of received requests: it offers each message to its plug-in handlers in
// the order they registered, then to its engine manager, and answers a message that nobody
// handles with error 153 and no data. Its state follows its transports: each step of SetState
// sets every enabled transport, the last registered first, to the next state.
//
// Destruction: to StateInactive, kNotifyDestroying to the dependents, the lists freed, then the
// engine manager lets it go.
class TjzBaseCommandHandler : public TjzStateComponent {
 public:
  explicit TjzBaseCommandHandler(TComponent* owner);
  ~TjzBaseCommandHandler() override;

  TjzBaseEngineManager* EngineManager() const { return engine_manager_; }

  // The inherited registration; then a transport joins Transports, a plug-in handler
  // PluginHandlers. When the list cannot take it (EOutOfMemory passes on) the component is no
  // dependent either.
  void AddDependent(TjzComponent* component) override;
  void RemoveDependent(TjzComponent* component) override;

  // Steps towards the target: every enabled transport (last registered first) to the next state,
  // then State := next, its entry action (0 EnterInactive, 1 EnterInitializing, 2 EnterStarting,
  // 4 EnterShuttingDown) and OnStateChange. Nothing for the current state, StateStopping or
  // StateStopped, and the walk ends where the table makes no move. A transport that fails its
  // step is logged ("Transport state failure: %s"), set to StateFailed and disabled (errors of
  // these two swallowed), and the others are not stepped that time. Any other exception restores
  // the state at the call and passes on.
  void SetState(TjzComponentState target) override;

  // Frees a request message and its data, by the data's kind.
  virtual void DisposeMessage(QueuedMessage* message);
  // The transport at index (registration order), or nullptr outside 0 ... TransportCount() - 1.
  virtual TjzBaseTransport* GetTransport(int index) const;
  virtual int TransportCount() const;
  // Leaves the old manager, joins the new one (nullptr: none). The same manager again is left and
  // joined again, which puts the handler at the end of the manager's list.
  virtual void SetEngineManager(TjzBaseEngineManager* manager);
  // Offers the message to the plug-in handlers, then the engine manager; unhandled, it is logged
  // ("Message %d is not recognized by this server") and answered through the current transport
  // with error 153 and no data. With no current transport the reply is logged and dropped.
  // Errors of the plug-ins, the manager and the reply pass on.
  virtual void Process(QueuedMessage& message);

  int PluginHandlerCount() const;

 protected:
  void EnterInitializing() override;
  void EnterShuttingDown() override;
  void EnterInactive() override;
  void EnterStarting() override;

  void BeforeDestruction() override;

 private:
  friend class TjzBaseEngineManager;  // keeps engine_manager_

  // One step of the walk for the enabled transports, the last registered first.
  void StepTransports(TjzComponentState next);

  TjzBaseEngineManager* engine_manager_ = nullptr;  // not owned
  TjzThreadList* plugin_handlers_;                  // owned; keys are TjzBasePluginCommandHandler*
  TjzThreadList* transports_;                       // owned; keys are TjzBaseTransport*
};

// A handler that a command handler offers messages to. It may also belong to a plug-in engine,
// which drives its state.
class TjzBasePluginCommandHandler : public TjzStateComponent {
 public:
  explicit TjzBasePluginCommandHandler(TComponent* owner);

  TjzBaseCommandHandler* CommandHandler() const { return command_handler_; }
  TjzComponent* PluginEngine() const { return plugin_engine_; }

  // Each leaves the old one and joins the new one (nullptr: none); nothing when unchanged.
  virtual void SetCommandHandler(TjzBaseCommandHandler* handler);
  virtual void SetPluginEngine(TjzComponent* engine);
  // Handles the message and sets handled, or leaves handled alone. Raises EAbstractError here.
  virtual void Process(QueuedMessage& message, bool& handled);

  // Forgets the command handler or the plug-in engine when it goes away.
  void ReceiveNotification(NotifyOperation operation, TjzComponent* sender, std::intptr_t data) override;

 protected:
  void EnterInitializing() override;
  void EnterShuttingDown() override;
  void EnterInactive() override;
  void EnterStarting() override;

  void BeforeDestruction() override;

 private:
  TjzBaseCommandHandler* command_handler_ = nullptr;  // not owned
  TjzComponent* plugin_engine_ = nullptr;             // not owned
};

// A group of plug-in handlers whose state it drives straight to its own target.
class TjzBasePluginEngine : public TjzStateComponent {
 public:
  explicit TjzBasePluginEngine(TComponent* owner);
  ~TjzBasePluginEngine() override;

  // The inherited registration; then a plug-in handler joins or leaves PluginHandlers. When the
  // list cannot take it (EOutOfMemory passes on) the handler is no dependent either.
  void AddDependent(TjzComponent* component) override;
  void RemoveDependent(TjzComponent* component) override;

  // Steps towards the target: unless the target is StateStopping, StateStopped, StateUnsupported
  // or StateFailed, every plug-in handler (registration order) is set to the target itself; then
  // the entry action of the next state (0 and 6 EnterInactive, 1 EnterInitializing, 2
  // EnterStarting, 4 and 5 EnterShuttingDown), then State := next, then OnStateChange. The walk
  // ends where the table makes no move; an exception restores the state at the call and passes on.
  void SetState(TjzComponentState target) override;

  int PluginHandlerCount() const;

 protected:
  void EnterInitializing() override;
  void EnterShuttingDown() override;
  void EnterInactive() override;
  void EnterStarting() override;

  // To StateInactive, kNotifyDestroying, then the list is freed.
  void BeforeDestruction() override;

 private:
  TjzThreadList* plugin_handlers_;  // owned; keys are TjzBasePluginCommandHandler*
};

// The list the engine manager is made with, ahead of the manager itself, so that command handlers
// made while it loads can already register.
struct TjzEngineManagerHandlers {
  TjzEngineManagerHandlers();
  TjzThreadList* command_handlers;  // keys are TjzBaseCommandHandler*
};

// The engine manager: the server's module that groups its command handlers and handles the
// messages their plug-ins leave.
// Destruction: every handler, the last registered first, is let go (SetEngineManager(nullptr)).
class TjzBaseEngineManager : private TjzEngineManagerHandlers, public TComponent {
 public:
  explicit TjzBaseEngineManager(TComponent* owner);
  ~TjzBaseEngineManager() override;

  // Registers the handler and makes this its manager. A handler already registered stays once.
  virtual void AddCommandHandler(TjzBaseCommandHandler* handler);
  // The handler at index (registration order), or nullptr outside 0 ... count - 1.
  virtual TjzBaseCommandHandler* GetCommandHandler(int index) const;
  // Clears the handler's manager and unregisters it.
  virtual void RemoveCommandHandler(TjzBaseCommandHandler* handler);
  // Handles a message that no plug-in handled. Raises EAbstractError here.
  virtual void Process(QueuedMessage& message, bool& handled);

  int CommandHandlerCount() const;

 protected:
  void BeforeDestruction() override;
};

// =============================================================================================
// Threaded transport

// A transport whose worker thread sends the requests.
//
// Requests: every Post and Request makes a TjzRequest with a private copy of the data and gives
// it a 32-bit request id, unique among the transport's live requests (a counter that skips 0 and
// every id still held), which travels in the message header and is echoed in the reply; a reply's
// id is looked up in the pending list, never used as an address. Ownership follows the request's
// single hand-over (see TjzRequest): a caller that gave up leaves its request to the transport,
// which frees it when the late reply is complete, when it takes it from the queue, or when the
// link ends; a posted request (mode 1) is the transport's from the start.
// Thread: Post and Request from any thread; the queue and the pending list under one lock, which
// is never held while calling out. The worker side (the protected operations) on the worker.
class TjzThreadedTransport : public TjzBaseTransport {
 public:
  explicit TjzThreadedTransport(TComponent* owner);

  // Queues a message for the worker without waking it (it takes it on its next pass, within about
  // a millisecond). Mode 1 returns 0 at once; otherwise the caller waits exactly timeout ms (0:
  // without limit) until the message is sent, and gets 0, the send's error, or 288/289 when it
  // gave up (the message then stays with the transport). Raises 1286 unless started.
  std::int32_t Post(TjzClientID client_id, std::int32_t msg_id, const void* data, std::int32_t data_len,
                    std::int32_t timeout, TjzReplyMode reply_mode) override;
  // Queues a request, wakes the worker and waits for the reply, timeout + 500 ms (0: without
  // limit; see QueueAndWait). The callback (when given) then runs once, whether or not the wait timed out:
  // after a time-out with the request's own message id and 288. Returns the error code the callback got.
  // Raises 1286 unless started.
  std::int32_t Request(TjzClientID client_id, std::int32_t msg_id, std::int32_t timeout, const void* data,
                       std::int32_t data_len, TjzReplyCallback callback, std::intptr_t cookie) override;
  // Sends the request from the caller's thread when the transport can (SendFromCaller), else
  // queues it (giving it its id) and posts WM_NULL to the window when it is one (the wake of the
  // worker); then waits timeout + 500 ms (0: without limit; a negative time-out is a limit too,
  // down to a wait that gives up at once). The caller owns the request again
  // unless the result says Aborted (the aborted-wait line is then logged). Raises EOutOfMemory
  // when it cannot be queued (the caller keeps it then).
  virtual TjzReplyResult QueueAndWait(TjzRequest* request, std::int32_t timeout, HWND window);

  // Log lines, written only when logging is enabled, a log is set and the option is given
  // (jztpLogRequests for requests and texts, jztpLogReplies for replies). The log-in's records
  // (message 15) are written without their data. They never raise: a log that fails is ignored.
  virtual void LogRequest(const TjzRequest& request, std::string_view mode_name);
  virtual void LogRequestText(const std::string& text);
  virtual void LogReply(std::uint32_t request_id, TjzClientID client_id, std::int32_t reply_msg_id,
                        std::int32_t reply_len, std::int32_t error_code, const void* reply_data);
  // The listening side's lines.
  void LogIncomingRequest(std::string_view mode_name, std::uint32_t request_id, std::int32_t timeout,
                          std::int32_t length, const void* data, std::int32_t msg_id, TjzClientID client_id);
  void LogOutgoingReply(std::uint32_t request_id, TjzClientID client_id, std::int32_t msg_id,
                        std::int32_t length, std::int32_t error_code);

  // Requests in the outgoing queue.
  int QueuedCount() const;

  // Listening side: the pool whose workers run the received requests (nullptr: the worker thread
  // runs them itself). Not owned: the transport becomes the pool's dependent and forgets it when
  // it goes. A listening transport takes the pool in force at each start for that run; the pool
  // must not go while the transport is started.
  TjzThreadPool* ThreadPool() const { return thread_pool_.load(std::memory_order_acquire); }
  virtual void SetThreadPool(TjzThreadPool* pool);
  // Forgets the thread pool when it goes away (after the base's handling).
  void ReceiveNotification(NotifyOperation operation, TjzComponent* sender, std::intptr_t data) override;

 protected:
  void BeforeDestruction() override;

  // Logging is enabled, a log is set and the option is among the options.
  bool LogOption(TjzTransportLogOption option) const;

  // The window whose WM_NULL wakes the worker (Request); none here.
  virtual HWND WakeWindow() const { return nullptr; }
  // QueueAndWait's first try: sends the request (its id given) on the caller's own thread, when
  // the transport can, so that the worker need not be woken for it. True: the request is pending
  // (or ended) just as if the worker had sent it; false: nothing happened, it is queued. None here.
  virtual bool SendFromCaller(TjzRequest* request) { return false; }
  // After SendFromCaller: the caller may read its reply itself while it waits, within `wait` ms
  // (0: without limit). Returns the wait left for WaitForReply (0: without limit); the request's
  // signal, when this wait took it, is marked taken. Here: nothing, the whole wait.
  virtual DWORD ReadWhileWaiting(TjzRequest* request, DWORD wait) { return wait; }

  // The worker's side. The queue: the oldest request, or nullptr.
  TjzRequest* TakeNextRequest();
  // Into the pending list, before its first part is sent.
  void AddPending(TjzRequest* request);
  // Out of the pending list; false when it was not there (already completed or ended).
  bool RemovePending(TjzRequest* request);
  // The pending request of an id on a connection, or nullptr.
  TjzRequest* FindPending(std::uint32_t request_id, TjzClientID client_id) const;
  // Takes the pending request of an id on a connection out of the pending list (the caller then
  // holds it), or nullptr.
  TjzRequest* TakePending(std::uint32_t request_id, TjzClientID client_id);
  // Takes every pending request of a client id out of the pending list.
  std::vector<TjzRequest*> TakePendingOfClient(TjzClientID client_id);
  // Takes every request, queued and pending, out of the transport.
  std::vector<TjzRequest*> TakeAllRequests();
  // The transport is done with a request that is in neither list: its id is free again.
  void RetireRequestID(std::uint32_t request_id);
  // Ends a request the worker holds: a waiting caller gets it back (signalled), a request nobody
  // waits for is freed. Fail first sets the error (the request's own message id, no data; an
  // empty reply when its link was lost, see TjzRequest::Fail). Both return true when a waiting
  // caller got the request back.
  bool FinishRequest(TjzRequest* request);
  bool FailRequest(TjzRequest* request, std::int32_t error_code, bool link_lost);
  // Reaches the id counter (engine/jzllcomm_testing.h, tests only).
  friend struct TjzTransportTesting;

 private:
  // Gives the request its id and appends it; returns the id. Raises EOutOfMemory (the caller keeps
  // the request then, its id retired).
  std::uint32_t Enqueue(TjzRequest* request);
  std::uint32_t IssueRequestID(TjzRequest* request);
  void Append(TjzRequest* request);
  // The aborted-wait line.
  void LogAborted(std::uint32_t request_id, TjzClientID client_id, std::int32_t error_code,
                  std::int32_t timeout) noexcept;

  std::atomic<TjzThreadPool*> thread_pool_{nullptr};  // not owned; set on the driving thread

  // Lock order: requests_lock_ before a request's own locks; nothing is called out under it.
  mutable std::mutex requests_lock_;
  std::deque<TjzRequest*> queue_;                 // guarded by requests_lock_; oldest first
  std::map<std::uint32_t, TjzRequest*> pending_;  // guarded by requests_lock_; by request id
  std::unordered_set<std::uint32_t> live_ids_;    // guarded by requests_lock_; queued, in flight, pending
  TjzRequestIds request_ids_;                     // guarded by requests_lock_
};
