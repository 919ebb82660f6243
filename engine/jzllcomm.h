#pragma once
// The transport base, and the server side's dispatch of received requests: command handlers, the
// plug-in command handlers and plug-in engines they group, and the engine manager.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "classlib/classes.h"
#include "engine/jzdtmsgq.h"
#include "engine/jzllbase.h"
#include "engine/jzllcomp.h"

class TjzBaseCommandHandler;
class TjzBaseEngineManager;
class TjzBasePluginCommandHandler;

// The server message table's text for a message that nobody handles (it is also the reply's error
// code): "Message %d is not recognized by this server".
constexpr std::int32_t kErrorMessageNotRecognized = 153;

// =============================================================================================
// Transport base
//
// What every transport offers to the server side's dispatch: its enabled flag, its protocol's
// name, the reply to the request being processed, and the current transport of a thread.
// The concrete transports supply the entry actions and the protocol.
//
// Thread: the settings on the thread that drives the transport; MakeCurrent, CurrentTransport and
// ReplyToCurrent on the thread that processes a request.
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

  // Makes this transport the current one of the calling thread.
  virtual void MakeCurrent();
  // The calling thread's current transport, or nullptr.
  static TjzBaseTransport* CurrentTransport();
  // Reply on the calling thread's current transport. False, sending nothing, when the thread has
  // no current transport; Reply's errors pass on.
  static bool ReplyToCurrent(std::int32_t msg_id, std::int32_t error_code, const void* data,
                             std::int32_t data_len);

 protected:
  // Stops being the calling thread's current transport. A transport must not be freed while it is
  // current on another thread.
  void BeforeDestruction() override;

 private:
  std::atomic<bool> enabled_{false};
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

// Runs one step of a teardown: an exception is written to the component's log and goes no further.
void RunServerTeardownStep(TjzLoggableComponent& component, const std::function<void()>& step);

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
  // PluginHandlers.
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
  // Leaves the old manager, joins the new one (nullptr: none). Nothing when unchanged.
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

  // The inherited registration; then a plug-in handler joins or leaves PluginHandlers.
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
