/*
 * Carries messages and state changes between transports, command handlers, plug-ins, plug-in
 * engines and engine managers. An incoming message goes from TjzBaseTransport::Process to the
 * command handler, then to its plug-ins and its engine manager; a reply comes back through the
 * calling thread's current transport. Most links are held on both sides, as a field in one object
 * and an entry in the other's list, so teardown tells the dependents before it frees a list. On
 * the sending side TjzThreadedTransport gives each request an ID, keeps it in queue_ or pending_
 * under requests_lock_, and later finishes or fails it. Who frees a request depends on whether its
 * caller is still waiting for it.
 */
#include "engine/jzllcomm.h"

#include <exception>
#include <utility>

#include "engine/jzllcomm_testing.h"
#include "classlib/sysutils.h"
#include "engine/jzllexcp.h"
#include "engine/jzlllog.h"
#include "engine/jzllthrd.h"
#include "engine/jzsrmgr.h"

namespace {

// An object's address is its key, so the lists compare identity and never look into the registered
// object.
std::intptr_t KeyOf(const void* object) {
  return reinterpret_cast<std::intptr_t>(object);
}

// The reverse of KeyOf. The list must hold TjzIntListItem entries, the index must be in range, and
// the portal must be held so that the entry stays in place. The result has to be cast back to the
// type whose pointer was registered.
void* ObjectAt(const TjzList& list, int index) {
  return reinterpret_cast<void*>(static_cast<const TjzIntListItem*>(list.Items(index))->KeyValue());
}

// The calling thread's current transport.
thread_local TjzBaseTransport* g_current_transport = nullptr;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Registration lists

TjzThreadList* NewRegistrationList() {
  // Left unsorted so that entries keep the order of registration: plug-ins are offered messages in
  // that order and transports are stepped in its reverse. The caller owns the list.
  auto* list = new TjzThreadList();
  list->SetSorted(false);
  return list;
}

// The search and the insertion share one write hold; otherwise two threads could both find the
// object absent and enter it twice. Returns false for an object that is already in the list.
bool RegisterIn(TjzThreadList& list, const void* object) {
  const std::intptr_t key = KeyOf(object);
  TjzPortalWriteGuard write(list.Portal());
  if (list.Exists(&key)) return false;
  // The list's own bookkeeping: no holder tracking, so the list frees the entry; an insertion
  // that raises frees it too.
  return list.InsertOrFree(new TjzIntListItem(key, false));
}

// The index is good only while the portal is held, so finding and deleting are one hold. An object
// that is not listed gives false and changes nothing, which lets both ends of a link try to remove
// it.
bool UnregisterFrom(TjzThreadList& list, const void* object) {
  const std::intptr_t key = KeyOf(object);
  TjzPortalWriteGuard write(list.Portal());
  const int index = list.IndexOf(&key);
  if (index < 0) return false;
  list.DeleteAt(index);
  return true;
}

// Uses the address alone, so it may be asked about an object that has been freed since a snapshot
// was taken.
bool IsRegisteredIn(TjzThreadList& list, const void* object) {
  const std::intptr_t key = KeyOf(object);
  TjzPortalReadGuard read(list.Portal());
  return list.Exists(&key);
}

// Copies the pointers so that the caller can walk them with the portal released, while the objects
// it calls add or remove entries. An entry may therefore be gone by the time the walk reaches it:
// the walks that call into objects ask IsRegisteredIn first.
std::vector<void*> RegistrationSnapshot(TjzThreadList& list) {
  TjzPortalReadGuard read(list.Portal());
  std::vector<void*> objects;
  objects.reserve(static_cast<std::size_t>(list.Count()));
  for (int i = 0; i < list.Count(); ++i) objects.push_back(ObjectAt(list, i));
  return objects;
}

// ---------------------------------------------------------------------------------------------
// TjzBaseTransport

TjzBaseTransport::TjzBaseTransport(TComponent* owner) : TjzStateComponent(owner) {
  // This is the default and can be replaced by assignment; it passes a lost connection on to the
  // dependents.
  OnConnectionLost = [this](TjzBaseTransport* sender, TjzClientID client_id) {
    DefaultConnectionLost(sender, client_id);
  };
}

bool TjzBaseTransport::GetEnabled() const {
  return enabled_.load(std::memory_order_acquire);
}

// Turning a transport off first tells the dependents, then takes it to inactive, and clears the
// flag last, so when SetState raises the transport is still enabled. Turning it on only sets the
// flag; it does not start anything.
void TjzBaseTransport::SetEnabled(bool value) {
  if (value == GetEnabled()) return;
  if (!value && State() != StateInactive) {
    NotifyDependents(kNotifyDeactivating);
    SetState(StateInactive);
  }
  enabled_.store(value, std::memory_order_release);
}

// Callers must expect this to raise for a transport without a name of its own, as StepTransports
// does when it builds its log line.
std::string TjzBaseTransport::GetProtocolName() const {
  throw EAbstractError("TjzBaseTransport.GetProtocolName is left to descendants");
}

// The base runs the active check and sends nothing; carrying the reply is the concrete transport's
// part.
void TjzBaseTransport::Reply(std::int32_t msg_id, std::int32_t error_code, const void* data,
                             std::int32_t data_len) {
  CheckActive();
}

void TjzBaseTransport::ReplyHandingOver(std::int32_t msg_id, std::int32_t error_code, void* data,
                                        std::int32_t data_len) {
  Reply(msg_id, error_code, data, data_len);
}

// The pointer is thread-local, so no lock is needed and transports working on other threads do not
// disturb it. It stays set after the message is done, until this thread makes another transport
// current or destroys this one.
void TjzBaseTransport::MakeCurrent() {
  g_current_transport = this;
}

TjzBaseTransport* TjzBaseTransport::CurrentTransport() {
  return g_current_transport;
}

// False means that this thread has no current transport and nothing was sent. A failure inside
// Reply is not turned into false: it leaves as an exception.
bool TjzBaseTransport::ReplyToCurrent(std::int32_t msg_id, std::int32_t error_code, const void* data,
                                      std::int32_t data_len) {
  TjzBaseTransport* transport = g_current_transport;
  if (transport == nullptr) return false;
  transport->Reply(msg_id, error_code, data, data_len);
  return true;
}

// On false the data has not been touched and still belongs to the caller.
bool TjzBaseTransport::ReplyToCurrentHandingOver(std::int32_t msg_id, std::int32_t error_code, void* data,
                                                 std::int32_t data_len) {
  TjzBaseTransport* transport = g_current_transport;
  if (transport == nullptr) return false;
  transport->ReplyHandingOver(msg_id, error_code, data, data_len);
  return true;
}

// The dependents are told while the transport still has its command handler, and the link to the
// handler is undone afterwards. Only the destroying thread's current pointer can be cleared here,
// since the other threads have their own.
void TjzBaseTransport::BeforeDestruction() {
  if (g_current_transport == this) g_current_transport = nullptr;
  NotifyDependents(kNotifyDestroying);
  if (command_handler_ != nullptr) {
    TjzBaseCommandHandler* handler = command_handler_;
    // Emptied before the removal: ReceiveNotification compares the sender with this field, so a
    // notification arriving during RemoveDependent does not start a second removal.
    command_handler_ = nullptr;
    handler->RemoveDependent(this);
  }
  TjzStateComponent::BeforeDestruction();
}

// ---------------------------------------------------------------------------------------------
// TjzBaseCommandHandler

TjzBaseCommandHandler::TjzBaseCommandHandler(TComponent* owner)
    : TjzStateComponent(owner), plugin_handlers_(NewRegistrationList()), transports_(NewRegistrationList()) {}

TjzBaseCommandHandler::~TjzBaseCommandHandler() {
  // Left only when deleted without Free: the teardown could not run.
  delete plugin_handlers_;
  delete transports_;
}

// The order matters. The walk to inactive needs the transport list, and dependents answer the
// destroying notification by calling RemoveDependent, so both lists must outlive these two steps.
// Once the lists are null, SetState, Process and the counting methods see that and do without
// them. The engine manager is left last.
void TjzBaseCommandHandler::BeforeDestruction() {
  TeardownToInactive();
  RunTeardownStep(*this, [this] { NotifyDependents(kNotifyDestroying); });
  FreeAndNil(plugin_handlers_);
  FreeAndNil(transports_);
  RunTeardownStep(*this, [this] {
    if (engine_manager_ != nullptr) engine_manager_->RemoveCommandHandler(this);
  });
  TjzStateComponent::BeforeDestruction();
}

// Pairs each kind of component with its list: transports_ is what StepTransports walks and
// plugin_handlers_ is what Process walks. RemoveDependent must name the same pairs, or an entry
// would stay behind.
void TjzBaseCommandHandler::AddDependent(TjzComponent* component) {
  AddListedDependent<TjzStateComponent>(this, component, KindList<TjzBaseTransport>{transports_},
                                        KindList<TjzBasePluginCommandHandler>{plugin_handlers_});
}

void TjzBaseCommandHandler::RemoveDependent(TjzComponent* component) {
  RemoveListedDependent<TjzStateComponent>(this, component, KindList<TjzBaseTransport>{transports_},
                                           KindList<TjzBasePluginCommandHandler>{plugin_handlers_});
}

// Takes the enabled transports one step, the last registered first. With A, B and C registered the
// order is C, B, A; if B raises, C has made the step, B is marked failed and disabled, and A is
// not asked.
void TjzBaseCommandHandler::StepTransports(TjzComponentState next) {
  const std::vector<void*> transports = RegistrationSnapshot(*transports_);
  for (auto it = transports.rbegin(); it != transports.rend(); ++it) {
    auto* transport = static_cast<TjzBaseTransport*>(*it);
    // An earlier transport's SetState may have removed or freed this one, or brought down the list
    // itself. The list is tested first, then the address, and only then is the transport used.
    if (transports_ == nullptr || !IsRegisteredIn(*transports_, transport)) continue;
    if (!transport->GetEnabled()) continue;
    try {
      transport->SetState(next);
    } catch (...) {
      // A transport that cannot follow must not stop the handler: it is written off (failed and
      // disabled) and the walk goes on; the transports after it are not stepped this time.
      std::string name;
      try {
        name = transport->GetProtocolName();
      } catch (...) {
        // The line goes out without the name.
      }
      LogQuietly(*this, Format("Transport state failure: %s", {name}));
      try {
        transport->SetState(StateFailed);
      } catch (...) {
        // Written off already: disabled below, it is never stepped again.
      }
      // SetEnabled tries to bring the transport from failed to inactive before it clears the flag,
      // so this call can raise as well.
      try {
        transport->SetEnabled(false);
      } catch (...) {
        // The failure is logged above; the walk ends here whatever the transport does.
      }
      break;
    }
  }
}

void TjzBaseCommandHandler::SetState(TjzComponentState target) {
  // A command handler never enters Stopping or Stopped by itself: those states follow from its
  // transports. Without its transport list (late in the teardown) it has nothing to walk with.
  if (target == StateStopping || target == StateStopped || transports_ == nullptr) return;
  // The first argument of the callback is the state of the single step and the second is the final
  // target. The transports get the first, so that handler and transports advance together instead
  // of the transports running ahead to the end.
  StateWalk walk;
  // The transports take each step first, the last registered first (the reverse of how they
  // joined, as a teardown undoes), and to the step's state: the handler is never in a state its
  // transports have not reached. The handler's own step is the plain one (entry after the store,
  // the walk states' actions).
  walk.drive_dependents = [this](TjzComponentState next, TjzComponentState) { StepTransports(next); };
  WalkStates(target, walk);
}

void TjzBaseCommandHandler::DisposeMessage(QueuedMessage* message) {
  DisposeQueuedMessage(message);
}

// The range check and the read share one hold, so the count cannot shrink between them. Returns
// null for an index out of range and once the list has been freed. The hold ends on return and
// does not keep the transport alive.
TjzBaseTransport* TjzBaseCommandHandler::GetTransport(int index) const {
  if (transports_ == nullptr) return nullptr;
  TjzPortalReadGuard read(transports_->Portal());
  if (index < 0 || index >= transports_->Count()) return nullptr;
  return static_cast<TjzBaseTransport*>(ObjectAt(*transports_, index));
}

// The number may be out of date as soon as it is returned, so a loop over GetTransport must be
// ready for null.
int TjzBaseCommandHandler::TransportCount() const {
  if (transports_ == nullptr) return 0;
  TjzPortalReadGuard read(transports_->Portal());
  return transports_->Count();
}

int TjzBaseCommandHandler::PluginHandlerCount() const {
  if (plugin_handlers_ == nullptr) return 0;
  TjzPortalReadGuard read(plugin_handlers_->Portal());
  return plugin_handlers_->Count();
}

void TjzBaseCommandHandler::SetEngineManager(TjzBaseEngineManager* manager) {
  // The same manager again is left and joined again: the handler moves to the end of its list.
  if (engine_manager_ != nullptr) engine_manager_->RemoveCommandHandler(this);
  // The field engine_manager_ is written by the manager's two methods, not here. With a null
  // manager it keeps the null that RemoveCommandHandler left.
  if (manager != nullptr) manager->AddCommandHandler(this);
}

// Offers the message to the plug-ins in registration order until one sets handled, then to the
// engine manager. If nobody takes it, the client gets kErrorMessageNotRecognized as its reply, so
// it is not left waiting for its time-out.
void TjzBaseCommandHandler::Process(QueuedMessage& message) {
  bool handled = false;
  if (plugin_handlers_ != nullptr) {
    // Works on a snapshot because a plug-in may unregister itself or others while it handles the
    // message; the test below skips those that have gone.
    for (void* object : RegistrationSnapshot(*plugin_handlers_)) {
      auto* plugin = static_cast<TjzBasePluginCommandHandler*>(object);
      if (plugin_handlers_ == nullptr || !IsRegisteredIn(*plugin_handlers_, plugin)) continue;
      plugin->Process(message, handled);
      if (handled) break;
    }
  }
  if (!handled && engine_manager_ != nullptr) engine_manager_->Process(message, handled);
  if (handled) return;

  // The text for the log needs the string table. Without the table only the log line is left out;
  // the error reply below is still sent.
  if (ServerStringTable != nullptr)
    LogString(Format(ServerStringTable->GetText(kErrorMessageNotRecognized), {message.MsgID}));
  // Relies on the transport having called MakeCurrent on this thread. A message that came in any
  // other way may find no transport, and then a log line is all that remains of the reply.
  if (!TjzBaseTransport::ReplyToCurrent(message.MsgID, kErrorMessageNotRecognized, nullptr, 0))
    LogString(Format("No current transport: the reply to message %d is dropped", {message.MsgID}));
}

// These four entry actions raise in the base, so a concrete handler has to override each state it
// passes through, even where it has nothing to do there.
void TjzBaseCommandHandler::EnterInitializing() {
  throw EAbstractError("TjzBaseCommandHandler.EnterInitializing is left to descendants");
}
void TjzBaseCommandHandler::EnterShuttingDown() {
  throw EAbstractError("TjzBaseCommandHandler.EnterShuttingDown is left to descendants");
}
void TjzBaseCommandHandler::EnterInactive() {
  throw EAbstractError("TjzBaseCommandHandler.EnterInactive is left to descendants");
}
void TjzBaseCommandHandler::EnterStarting() {
  throw EAbstractError("TjzBaseCommandHandler.EnterStarting is left to descendants");
}

// ---------------------------------------------------------------------------------------------
// TjzBasePluginCommandHandler

TjzBasePluginCommandHandler::TjzBasePluginCommandHandler(TComponent* owner) : TjzStateComponent(owner) {}

// std::exchange empties each field before the removal is called, so a notification sent back
// meanwhile no longer matches the field. The handler and the engine are let go in separate steps
// because the two links are independent.
void TjzBasePluginCommandHandler::BeforeDestruction() {
  RunTeardownStep(*this, [this] {
    if (TjzBaseCommandHandler* handler = std::exchange(command_handler_, nullptr))
      handler->RemoveDependent(this);
  });
  RunTeardownStep(*this, [this] {
    if (TjzComponent* engine = std::exchange(plugin_engine_, nullptr)) engine->RemoveDependent(this);
  });
  TjzStateComponent::BeforeDestruction();
}

// The field is null between leaving the old handler and joining the new one. If AddDependent
// raises, the plug-in is left with no handler rather than with one that does not list it.
void TjzBasePluginCommandHandler::SetCommandHandler(TjzBaseCommandHandler* handler) {
  if (handler == command_handler_) return;
  if (command_handler_ != nullptr) command_handler_->RemoveDependent(this);
  command_handler_ = nullptr;
  if (handler != nullptr) handler->AddDependent(this);
  command_handler_ = handler;
}

// Follows the same order as SetCommandHandler. The two links serve different ends: the command
// handler passes messages to the plug-in, while the engine drives its state.
void TjzBasePluginCommandHandler::SetPluginEngine(TjzComponent* engine) {
  if (engine == plugin_engine_) return;
  if (plugin_engine_ != nullptr) plugin_engine_->RemoveDependent(this);
  plugin_engine_ = nullptr;
  if (engine != nullptr) engine->AddDependent(this);
  plugin_engine_ = engine;
}

// An override sets handled to true when it has taken the message. If it leaves it false, the
// message goes on to the next plug-in and then to the engine manager.
void TjzBasePluginCommandHandler::Process(QueuedMessage& message, bool& handled) {
  throw EAbstractError("TjzBasePluginCommandHandler.Process is left to descendants");
}

void TjzBasePluginCommandHandler::ReceiveNotification(NotifyOperation operation, TjzComponent* sender,
                                                      std::intptr_t data) {
  TjzStateComponent::ReceiveNotification(operation, sender, data);
  if (operation != kNotifyGoingAway && operation != kNotifyDestroying) return;
  // The null test is needed because a null sender would equal an empty field and then be called
  // through. Each field is cleared before RemoveDependent, so the removal cannot bring the plug-in
  // back here for the same link.
  if (sender != nullptr && sender == command_handler_) {
    command_handler_ = nullptr;
    sender->RemoveDependent(this);
  } else if (sender != nullptr && sender == plugin_engine_) {
    plugin_engine_ = nullptr;
    sender->RemoveDependent(this);
  }
}

void TjzBasePluginCommandHandler::EnterInitializing() {
  throw EAbstractError("TjzBasePluginCommandHandler.EnterInitializing is left to descendants");
}
void TjzBasePluginCommandHandler::EnterShuttingDown() {
  throw EAbstractError("TjzBasePluginCommandHandler.EnterShuttingDown is left to descendants");
}
void TjzBasePluginCommandHandler::EnterInactive() {
  throw EAbstractError("TjzBasePluginCommandHandler.EnterInactive is left to descendants");
}
void TjzBasePluginCommandHandler::EnterStarting() {
  throw EAbstractError("TjzBasePluginCommandHandler.EnterStarting is left to descendants");
}

// ---------------------------------------------------------------------------------------------
// TjzBasePluginEngine

TjzBasePluginEngine::TjzBasePluginEngine(TComponent* owner)
    : TjzStateComponent(owner), plugin_handlers_(NewRegistrationList()) {}

// The list is already null after BeforeDestruction; it is freed here only for an engine deleted
// directly.
TjzBasePluginEngine::~TjzBasePluginEngine() {
  delete plugin_handlers_;
}

// The list is freed after the walk and the notification: SetState returns at once without it, and
// plug-ins call RemoveDependent when they hear that the engine is going.
void TjzBasePluginEngine::BeforeDestruction() {
  TeardownToInactive();
  RunTeardownStep(*this, [this] { NotifyDependents(kNotifyDestroying); });
  FreeAndNil(plugin_handlers_);
  TjzStateComponent::BeforeDestruction();
}

void TjzBasePluginEngine::AddDependent(TjzComponent* component) {
  AddListedDependent<TjzStateComponent>(this, component,
                                        KindList<TjzBasePluginCommandHandler>{plugin_handlers_});
}

void TjzBasePluginEngine::RemoveDependent(TjzComponent* component) {
  RemoveListedDependent<TjzStateComponent>(this, component,
                                           KindList<TjzBasePluginCommandHandler>{plugin_handlers_});
}

int TjzBasePluginEngine::PluginHandlerCount() const {
  if (plugin_handlers_ == nullptr) return 0;
  TjzPortalReadGuard read(plugin_handlers_->Portal());
  return plugin_handlers_->Count();
}

void TjzBasePluginEngine::SetState(TjzComponentState target) {
  if (plugin_handlers_ == nullptr) return;  // late in the teardown: nothing to walk with
  StateWalk walk;
  // An engine's entry actions run before the state is stored, so that they still read the state
  // they leave, and a Stopped or Stopping engine counts as inactive or shutting down.
  walk.entry = StateWalk::Entry::kBeforeStore;
  walk.entry_map = StateWalk::EntryMap::kStopStatesToo;
  // The plug-ins are sent straight to the engine's target, in registration order, and walk there
  // by themselves; they take no part in stopping (a plug-in stops with its command handler) nor in
  // the terminal states, which are the engine's own.
  const bool drive_handlers = target != StateStopping && target != StateStopped &&
                              target != StateUnsupported && target != StateFailed;
  // For the four excluded targets the callback stays empty and only the engine itself moves.
  if (drive_handlers) {
    // The step's own state is ignored and the final target is passed on, unlike in the command
    // handler, whose transports follow step by step.
    walk.drive_dependents = [this](TjzComponentState, TjzComponentState walk_target) {
      for (void* object : RegistrationSnapshot(*plugin_handlers_)) {
        auto* plugin = static_cast<TjzBasePluginCommandHandler*>(object);
        // One plug-in's SetState may unregister another or free the list, so both are tested again
        // before each call.
        if (plugin_handlers_ == nullptr || !IsRegisteredIn(*plugin_handlers_, plugin)) continue;
        plugin->SetState(walk_target);
      }
    };
  }
  WalkStates(target, walk);
}

void TjzBasePluginEngine::EnterInitializing() {
  throw EAbstractError("TjzBasePluginEngine.EnterInitializing is left to descendants");
}
void TjzBasePluginEngine::EnterShuttingDown() {
  throw EAbstractError("TjzBasePluginEngine.EnterShuttingDown is left to descendants");
}
void TjzBasePluginEngine::EnterInactive() {
  throw EAbstractError("TjzBasePluginEngine.EnterInactive is left to descendants");
}
void TjzBasePluginEngine::EnterStarting() {
  throw EAbstractError("TjzBasePluginEngine.EnterStarting is left to descendants");
}

// ---------------------------------------------------------------------------------------------
// TjzBaseEngineManager

TjzEngineManagerHandlers::TjzEngineManagerHandlers() : command_handlers(NewRegistrationList()) {}

TjzBaseEngineManager::TjzBaseEngineManager(TComponent* owner)
    : TjzEngineManagerHandlers(), TComponent(owner) {}

// The list is still there only when the manager is deleted directly. Clearing the fields matters
// because a handler that outlives the manager would otherwise call RemoveCommandHandler on freed
// memory.
TjzBaseEngineManager::~TjzBaseEngineManager() {
  if (command_handlers == nullptr) return;
  // Deleted without Free: the handlers are only told by their fields.
  for (void* object : RegistrationSnapshot(*command_handlers)) {
    auto* handler = static_cast<TjzBaseCommandHandler*>(object);
    if (handler->engine_manager_ == this) handler->engine_manager_ = nullptr;
  }
  delete command_handlers;
}

void TjzBaseEngineManager::BeforeDestruction() {
  if (command_handlers != nullptr) {
    // Held for the whole loop so that no other thread adds a handler meanwhile.
    // RemoveCommandHandler enters the same portal again from this thread, which the portal allows:
    // it counts nested write entries of its writer thread.
    TjzPortalWriteGuard write(command_handlers->Portal());
    while (command_handlers->Count() > 0) {
      // Remembered to tell whether the handler really left. With three handlers last is 2; a
      // normal removal leaves a count of 2, so the test below is false. If an override keeps the
      // handler, the count is still 3, entry 2 is still the same handler, and it is removed
      // directly.
      const int last = command_handlers->Count() - 1;
      auto* handler = static_cast<TjzBaseCommandHandler*>(ObjectAt(*command_handlers, last));
      try {
        handler->SetEngineManager(nullptr);
      } catch (...) {
        // A teardown goes on; the handler is let go below all the same.
      }
      // A handler whose override kept it registered is let go here, so the walk always ends.
      if (command_handlers->Count() > last && ObjectAt(*command_handlers, last) == handler)
        RemoveCommandHandler(handler);
    }
  }
  // Comes after the block above has closed, since the write guard still needs the list's portal
  // when it is released.
  FreeAndNil(command_handlers);
  TComponent::BeforeDestruction();
}

// Taking the handler out of its former manager first keeps it from being listed in two managers.
// Null, or a call after the list has been freed, does nothing.
void TjzBaseEngineManager::AddCommandHandler(TjzBaseCommandHandler* handler) {
  if (handler == nullptr || command_handlers == nullptr) return;
  // A handler belongs to one manager at a time.
  if (handler->engine_manager_ != nullptr && handler->engine_manager_ != this)
    handler->engine_manager_->RemoveCommandHandler(handler);
  // A handler that is already listed is refused here and keeps its place. The field is set after
  // the insertion, so if the insertion raises the handler does not point to a manager that lacks
  // it.
  RegisterIn(*command_handlers, handler);
  handler->engine_manager_ = this;
}

TjzBaseCommandHandler* TjzBaseEngineManager::GetCommandHandler(int index) const {
  if (command_handlers == nullptr) return nullptr;
  TjzPortalReadGuard read(command_handlers->Portal());
  if (index < 0 || index >= command_handlers->Count()) return nullptr;
  return static_cast<TjzBaseCommandHandler*>(ObjectAt(*command_handlers, index));
}

// The field is cleared only when it names this manager, so a late removal from a former manager
// does not cut the handler off from its new one. This part works even when the list has already
// been freed.
void TjzBaseEngineManager::RemoveCommandHandler(TjzBaseCommandHandler* handler) {
  if (handler == nullptr) return;
  if (handler->engine_manager_ == this) handler->engine_manager_ = nullptr;
  if (command_handlers != nullptr) UnregisterFrom(*command_handlers, handler);
}

int TjzBaseEngineManager::CommandHandlerCount() const {
  if (command_handlers == nullptr) return 0;
  TjzPortalReadGuard read(command_handlers->Portal());
  return command_handlers->Count();
}

// Reached when no plug-in has taken the message. An override that leaves handled false makes the
// command handler send the not-recognized reply.
void TjzBaseEngineManager::Process(QueuedMessage& message, bool& handled) {
  throw EAbstractError("TjzBaseEngineManager.Process is left to descendants");
}

// =============================================================================================
// Transports: the interface of the base, and the threaded transport

namespace {

// The request being answered on this thread (listening side).
thread_local TjzClientID g_current_client_id = 0;
// Set together with the client ID by SetCurrentRequest. A thread that has served nothing reads 0,
// which IssueRequestID never gives to a request.
thread_local std::uint32_t g_current_request_id = 0;

}  // namespace

// ---------------------------------------------------------------------------------------------
// TjzBaseTransport: settings, checks and the operations left to the concrete transport

void TjzBaseTransport::SetCommandHandler(TjzBaseCommandHandler* handler) {
  // Setting the same handler again changes nothing, so the transport keeps its place in the
  // handler's list and with it its turn in StepTransports.
  if (handler == command_handler_) return;
  if (command_handler_ != nullptr) command_handler_->RemoveDependent(this);
  command_handler_ = nullptr;
  // Set only once the handler holds it: a field without the link would outlive the handler.
  if (handler != nullptr) handler->AddDependent(this);
  command_handler_ = handler;
}

void TjzBaseTransport::SetEventLogOptions(TjzTransportLogOptions options) {
  log_options_.store(options, std::memory_order_release);
}

// The comparison comes first, so setting the present mode is accepted in any state; a real change
// must pass the inactive check.
void TjzBaseTransport::SetMode(TjzTransportMode mode) {
  if (mode == GetMode()) return;
  CheckInactive();
  mode_.store(mode, std::memory_order_release);
}

void TjzBaseTransport::SetRespondToBroadcasts(bool value) {
  respond_to_broadcasts_.store(value, std::memory_order_release);
}

std::string TjzBaseTransport::GetServerName() const {
  return server_name_.Str();
}

void TjzBaseTransport::SetServerName(std::string_view name) {
  if (name == server_name_.View()) return;
  CheckInactive();
  server_name_ = name;
}

// Stores the name without the inactive check that SetServerName makes, so it works in any state.
void TjzBaseTransport::AssignServerName(std::string_view name) {
  server_name_ = name;
}

TjzClientID TjzBaseTransport::GetConnectionID(int index) const {
  throw EAbstractError("TjzBaseTransport.GetConnectionID is left to descendants");
}

int TjzBaseTransport::ConnectionCount() const {
  throw EAbstractError("TjzBaseTransport.ConnectionCount is left to descendants");
}

std::int32_t TjzBaseTransport::EstablishConnection(const TjzName& user_name, TjzWord32 password_hash,
                                                   std::int32_t timeout, TjzClientID& client_id) {
  throw EAbstractError("TjzBaseTransport.EstablishConnection is left to descendants");
}

void TjzBaseTransport::GetServerNames(TStrings* list, std::int32_t timeout) {
  throw EAbstractError("TjzBaseTransport.GetServerNames is left to descendants");
}

bool TjzBaseTransport::IsConnected() const {
  throw EAbstractError("TjzBaseTransport.IsConnected is left to descendants");
}

std::int32_t TjzBaseTransport::Post(TjzClientID client_id, std::int32_t msg_id, const void* data,
                                    std::int32_t data_len, std::int32_t timeout, TjzReplyMode reply_mode) {
  throw EAbstractError("TjzBaseTransport.Post is left to descendants");
}

std::int32_t TjzBaseTransport::Request(TjzClientID client_id, std::int32_t msg_id, std::int32_t timeout,
                                       const void* data, std::int32_t data_len, TjzReplyCallback callback,
                                       std::intptr_t cookie) {
  throw EAbstractError("TjzBaseTransport.Request is left to descendants");
}

void TjzBaseTransport::HangUpClient(TjzClientID client_id) {
  throw EAbstractError("TjzBaseTransport.HangUpClient is left to descendants");
}

void TjzBaseTransport::Work() {
  throw EAbstractError("TjzBaseTransport.Work is left to descendants");
}

void TjzBaseTransport::Process(QueuedMessage& message) {
  // Must come before the command handler is called: code further down answers through
  // ReplyToCurrent, which finds its transport by this thread's pointer.
  MakeCurrent();
  if (command_handler_ == nullptr) {
    // Nobody decodes requests here: say so rather than leave the client to its time-out.
    Reply(message.MsgID, kErrorMessageNotRecognized, nullptr, 0);
    return;
  }
  // Counted before the handler runs, so a message whose handling raises is counted too. Messages
  // refused for want of a handler are not.
  CountMessage();
  command_handler_->Process(message);
}

// Only the pure listening mode is refused; every other mode may send.
void TjzBaseTransport::CheckSendMode() {
  if (GetMode() == jztmListen) RaiseComponentStateError(kErrorMustBeSending);
}

void TjzBaseTransport::CheckServerNameGiven() {
  if (ServerNameRequired() && server_name_.Empty()) RaiseComponentStateError(kErrorNoServerName);
}

void TjzBaseTransport::ReceiveNotification(NotifyOperation operation, TjzComponent* sender,
                                           std::intptr_t data) {
  TjzStateComponent::ReceiveNotification(operation, sender, data);
  if (operation != kNotifyGoingAway && operation != kNotifyDestroying) return;
  if (sender != nullptr && sender == command_handler_) {
    TjzBaseCommandHandler* handler = command_handler_;
    command_handler_ = nullptr;
    handler->RemoveDependent(this);
  }
}

// The notification goes out from this transport whatever sender is, and carries the client ID as
// its data value.
void TjzBaseTransport::DefaultConnectionLost(TjzBaseTransport* sender, TjzClientID client_id) {
  NotifyDependentsWithData(kNotifyConnectionLost, static_cast<std::intptr_t>(client_id));
}

// Nothing here resets the pair after the request; the values stay until the next call on the same
// thread.
void TjzBaseTransport::SetCurrentRequest(TjzClientID client_id, std::uint32_t request_id) {
  g_current_client_id = client_id;
  g_current_request_id = request_id;
}

TjzClientID TjzBaseTransport::CurrentClientID() {
  return g_current_client_id;
}

std::uint32_t TjzBaseTransport::CurrentRequestID() {
  return g_current_request_id;
}

// ---------------------------------------------------------------------------------------------
// TjzThreadedTransport

TjzThreadedTransport::TjzThreadedTransport(TComponent* owner) : TjzBaseTransport(owner) {}

// The new pool is published only after it has listed this transport, and the field is null in
// between, so other threads must be ready to read null. If AddDependent raises, the transport
// stays without a pool.
void TjzThreadedTransport::SetThreadPool(TjzThreadPool* pool) {
  TjzThreadPool* old = ThreadPool();
  if (old == pool) return;
  if (old != nullptr) old->RemoveDependent(this);
  thread_pool_.store(nullptr, std::memory_order_release);
  if (pool == nullptr) return;
  pool->AddDependent(this);
  thread_pool_.store(pool, std::memory_order_release);
}

void TjzThreadedTransport::ReceiveNotification(NotifyOperation operation, TjzComponent* sender,
                                               std::intptr_t data) {
  TjzBaseTransport::ReceiveNotification(operation, sender, data);
  if (operation != kNotifyGoingAway && operation != kNotifyDestroying) return;
  TjzThreadPool* pool = ThreadPool();
  if (sender == nullptr || sender != static_cast<TjzComponent*>(pool)) return;
  thread_pool_.store(nullptr, std::memory_order_release);
  pool->RemoveDependent(this);
}

// The leftover requests are failed rather than simply freed because a caller may still be waiting
// on one: FailRequest wakes such a caller, who then frees the request, and frees the others
// itself.
void TjzThreadedTransport::BeforeDestruction() {
  NotifyDependents(kNotifyDestroying);
  SetThreadPool(nullptr);
  // The concrete transport has stopped its worker: whatever is left is freed here, once.
  for (TjzRequest* request : TakeAllRequests()) FailRequest(request, kErrorConnectionLost, true);
  TjzBaseTransport::BeforeDestruction();
}

// The ID is set before the request is queued, since another thread may take the request as soon as
// Append lets go of the lock. The ID is returned from a local copy for the same reason: the
// request may already be gone.
std::uint32_t TjzThreadedTransport::Enqueue(TjzRequest* request) {
  const std::uint32_t id = IssueRequestID(request);
  Append(request);
  return id;
}

// An ID counts as live from here until RetireRequestID, including the time when its request is in
// neither queue_ nor pending_. The search passes over live IDs, so a late reply cannot be matched
// to a newer request under the same number.
std::uint32_t TjzThreadedTransport::IssueRequestID(TjzRequest* request) {
  const std::lock_guard<std::mutex> hold(requests_lock_);
  const std::uint32_t id =
      request_ids_.Next([this](std::uint32_t candidate) { return live_ids_.count(candidate) > 0; });
  // 0 is the sign that no free ID was found, so it cannot serve as an ID.
  if (id == 0) throw EOutOfMemory();
  live_ids_.insert(id);
  request->SetRequestID(id);
  return id;
}

void TjzThreadedTransport::Append(TjzRequest* request) {
  const std::lock_guard<std::mutex> hold(requests_lock_);
  try {
    queue_.push_back(request);
  } catch (...) {
    // The caller will just free the request, so its ID must be given back here. It is erased
    // directly because RetireRequestID would lock requests_lock_ a second time on this thread,
    // which a std::mutex does not allow.
    live_ids_.erase(request->RequestID());
    throw;
  }
}

// First in, first out; null when nothing is queued. The request is then in neither container but
// its ID is still live, and whoever took it must put it in pending_, finish it or fail it.
TjzRequest* TjzThreadedTransport::TakeNextRequest() {
  const std::lock_guard<std::mutex> hold(requests_lock_);
  if (queue_.empty()) return nullptr;
  TjzRequest* request = queue_.front();
  queue_.pop_front();
  return request;
}

// The request needs its ID by now, as that is the key under which the reply will look for it.
void TjzThreadedTransport::AddPending(TjzRequest* request) {
  const std::lock_guard<std::mutex> hold(requests_lock_);
  pending_[request->RequestID()] = request;
}

// Comparing the pointer as well keeps the call from removing another request stored under the same
// number. False tells the caller that someone else has already taken the request out. The request
// itself must still be alive, since its ID is read.
bool TjzThreadedTransport::RemovePending(TjzRequest* request) {
  const std::lock_guard<std::mutex> hold(requests_lock_);
  auto it = pending_.find(request->RequestID());
  if (it == pending_.end() || it->second != request) return false;
  pending_.erase(it);
  return true;
}

// The client must match too, so a reply with a known number but another client's ID counts as
// unknown. The entry stays in pending_, and the pointer is good only until somebody takes the
// request out.
TjzRequest* TjzThreadedTransport::FindPending(std::uint32_t request_id, TjzClientID client_id) const {
  const std::lock_guard<std::mutex> hold(requests_lock_);
  auto it = pending_.find(request_id);
  if (it == pending_.end() || it->second->ClientID() != client_id) return nullptr;
  return it->second;
}

// Finding and erasing happen in one hold, so when a reply and a lost connection race for the same
// request only one of them gets it.
TjzRequest* TjzThreadedTransport::TakePending(std::uint32_t request_id, TjzClientID client_id) {
  const std::lock_guard<std::mutex> hold(requests_lock_);
  auto it = pending_.find(request_id);
  if (it == pending_.end() || it->second->ClientID() != client_id) return nullptr;
  TjzRequest* request = it->second;
  pending_.erase(it);
  return request;
}

// Looks at pending requests only; those of the client still in queue_ stay there. The iterator is
// advanced by erase for a match and by hand otherwise, so no entry is skipped.
std::vector<TjzRequest*> TjzThreadedTransport::TakePendingOfClient(TjzClientID client_id) {
  std::vector<TjzRequest*> taken;
  const std::lock_guard<std::mutex> hold(requests_lock_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second->ClientID() == client_id) {
      taken.push_back(it->second);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

// With 5 and 6 queued and 2 and 3 pending the result is 6, 5, 3, 2. The caller takes over the
// requests, and their IDs stay live until FinishRequest or FailRequest retires them.
std::vector<TjzRequest*> TjzThreadedTransport::TakeAllRequests() {
  std::vector<TjzRequest*> taken;
  const std::lock_guard<std::mutex> hold(requests_lock_);
  // Last queued first, then the pending ones.
  for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) taken.push_back(*it);
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) taken.push_back(it->second);
  queue_.clear();
  pending_.clear();
  return taken;
}

void TjzThreadedTransport::RetireRequestID(std::uint32_t request_id) {
  const std::lock_guard<std::mutex> hold(requests_lock_);
  live_ids_.erase(request_id);
}

// True means that a waiting caller has been signalled and will free the request; false means that
// nobody waits and it has been freed here. Either way the caller must not touch it again. The ID
// is retired first because after Signal the waiting thread may free the request at any moment.
bool TjzThreadedTransport::FinishRequest(TjzRequest* request) {
  RetireRequestID(request->RequestID());
  if (request->ReplyMode() != kReplyModePost && request->Signal()) return true;
  request->Free();
  return false;
}

// Hands over ownership just as FinishRequest does, but the waiting caller receives an error code
// and is told whether the link was lost.
bool TjzThreadedTransport::FailRequest(TjzRequest* request, std::int32_t error_code, bool link_lost) {
  RetireRequestID(request->RequestID());
  if (request->ReplyMode() != kReplyModePost && request->Fail(error_code, link_lost)) return true;
  request->Free();
  return false;
}

int TjzThreadedTransport::QueuedCount() const {
  const std::lock_guard<std::mutex> hold(requests_lock_);
  return static_cast<int>(queue_.size());
}

int TjzTransportTesting::PendingCount(const TjzThreadedTransport& transport) {
  const std::lock_guard<std::mutex> hold(transport.requests_lock_);
  return static_cast<int>(transport.pending_.size());
}

// Tries to send from the calling thread first, and only if that is declined queues the request and
// wakes the worker's window. An exception before the request is queued leaves it with the caller,
// who frees it.
TjzReplyResult TjzThreadedTransport::QueueAndWait(TjzRequest* request, std::int32_t timeout, HWND window) {
  // The IDs are copied now because after an aborted wait the request may belong to another thread
  // and can no longer be read for the log.
  const TjzClientID client_id = request->ClientID();
  const std::uint32_t request_id = IssueRequestID(request);
  const bool sent = SendFromCaller(request);
  if (!sent) {
    Append(request);
    // Posted after the request is in the queue, so the thread it wakes finds something to take.
    // WM_NULL carries no meaning of its own; it just ends a wait for messages.
    if (window != nullptr && IsWindow(window)) PostMessage(window, WM_NULL, 0, 0);
  }
  // Only 0 waits without limit: a negative time-out still ends the wait, at the latest at once
  // (1 ms, since a wait of 0 would have no limit).
  const std::int64_t limit = static_cast<std::int64_t>(timeout) + kReplyWaitMarginMs;
  // The sum is made in 64 bits because a time-out of 2147483647 plus the margin would overflow 32
  // signed bits; the result still fits a DWORD.
  DWORD wait = timeout == 0 ? 0 : static_cast<DWORD>(limit < 1 ? 1 : limit);
  // A request sent from here was not queued and no window was woken for it, so this thread also
  // does the reading. The value returned replaces the wait that follows.
  if (sent) wait = ReadWhileWaiting(request, wait);
  TjzReplyResult result = request->WaitForReply(wait);
  if (result.Aborted()) LogAborted(request_id, client_id, result.ErrorCode(), timeout);
  return result;
}

// Queues the request and, unless the mode is kReplyModePost, waits for its outcome. Until Enqueue
// succeeds the request belongs to this method, which is why the handler below frees it.
std::int32_t TjzThreadedTransport::Post(TjzClientID client_id, std::int32_t msg_id, const void* data,
                                        std::int32_t data_len, std::int32_t timeout,
                                        TjzReplyMode reply_mode) {
  CheckActive();
  auto* request = new TjzRequest(client_id, msg_id, data, data_len, timeout, reply_mode);
  std::uint32_t request_id = 0;
  try {
    request_id = Enqueue(request);
  } catch (...) {
    request->Free();
    throw;
  }
  const HWND wake = WakeWindow();
  if (wake != nullptr) PostMessage(wake, WM_NULL, 0, 0);
  // A posted request is the worker's from here on.
  if (reply_mode == kReplyModePost) return 0;
  // No margin is added here, and each time-out that is not positive becomes 0, a wait without
  // limit: 500 waits up to 500 ms, while 0 and -1 both wait until the request is answered or
  // failed. QueueAndWait treats only 0 that way.
  const TjzReplyResult result = request->WaitForReply(timeout > 0 ? static_cast<DWORD>(timeout) : 0);
  if (result.Aborted()) {
    // Uses the saved request ID, because an aborted request is no longer this thread's to read or
    // free.
    LogAborted(request_id, client_id, result.ErrorCode(), timeout);
    return result.ErrorCode();
  }
  const std::int32_t error_code = result.ErrorCode();
  request->Free();
  return error_code;
}

std::int32_t TjzThreadedTransport::Request(TjzClientID client_id, std::int32_t msg_id, std::int32_t timeout,
                                           const void* data, std::int32_t data_len, TjzReplyCallback callback,
                                           std::intptr_t cookie) {
  CheckActive();
  auto* request = new TjzRequest(client_id, msg_id, data, data_len, timeout, kReplyModeRequest);
  TjzReplyResult result;
  try {
    result = QueueAndWait(request, timeout, WakeWindow());
  } catch (...) {
    // Enqueue refused it: still the caller's.
    request->Free();
    throw;
  }
  // Once aborted the request is not touched again: the callback gets the result's copy.
  if (callback != nullptr)
    callback(result.ReplyMsgID(), result.ErrorCode(), result.ReplyData(), cookie, result.ReplyDataLen());
  // A completed request is still the caller's and is freed once the callback has returned. An
  // aborted one is left to the side that holds it, which frees it in FinishRequest or FailRequest
  // when it finds nobody waiting.
  if (!result.Aborted()) request->Free();
  return result.ErrorCode();
}

// Also checks that there is a log, so code that has passed this test uses EventLog() without a
// null test of its own.
bool TjzThreadedTransport::LogOption(TjzTransportLogOption option) const {
  return EventLogEnabled() && EventLog() != nullptr && (GetEventLogOptions() & TransportLogBit(option)) != 0;
}

// Goes through LogRequestText, so the line appears only with the jztpLogRequests option on.
void TjzThreadedTransport::LogAborted(std::uint32_t request_id, TjzClientID client_id,
                                      std::int32_t error_code, std::int32_t timeout) noexcept {
  // The request has changed hands already: nothing here may make its caller think it still owns it.
  LogQuietly([&] {
    LogRequestText(Format("*** Req %d aborted, Clnt %d, Err %d, Tmout %d",
                          {request_id, client_id, error_code, timeout}));
  });
}

// Reads the request itself, so it must be called while the caller still holds it. LogQuietly
// surrounds the work so that trouble with the log does not disturb the sending.
void TjzThreadedTransport::LogRequest(const TjzRequest& request, std::string_view mode_name) {
  LogQuietly([&] {
    if (!LogOption(jztpLogRequests)) return;
    TjzBaseLog* log = EventLog();
    log->WriteStringFmt("%s: %d, Clnt %d, Msg %d, Len %d, Tmout %d",
                        {mode_name, request.RequestID(), request.ClientID(), request.MsgID(),
                         request.DataLen(), request.Timeout()});
    // The log-in record is never written out.
    if (request.MsgID() != kAddClientMsgID) log->WriteBlock("Data", request.Data(), request.DataLen());
  });
}

void TjzThreadedTransport::LogRequestText(const std::string& text) {
  LogQuietly([&] {
    if (!LogOption(jztpLogRequests)) return;
    EventLog()->WriteString(text);
  });
}

// Takes plain values instead of the request, so it can be called when the request has already been
// handed back or freed.
void TjzThreadedTransport::LogReply(std::uint32_t request_id, TjzClientID client_id,
                                    std::int32_t reply_msg_id, std::int32_t reply_len,
                                    std::int32_t error_code, const void* reply_data) {
  LogQuietly([&] {
    if (!LogOption(jztpLogReplies)) return;
    TjzBaseLog* log = EventLog();
    log->WriteStringFmt("Reply: %d, Clnt %d, Msg %d, Len %d, Err %d",
                        {request_id, client_id, reply_msg_id, reply_len, error_code});
    // The log-in reply carries the connection code: never written out.
    if (reply_msg_id != kAddClientMsgID && reply_len > 0 && reply_data != nullptr)
      log->WriteBlock("Data", reply_data, reply_len);
  });
}

void TjzThreadedTransport::LogIncomingRequest(std::string_view mode_name, std::uint32_t request_id,
                                              std::int32_t timeout, std::int32_t length, const void* data,
                                              std::int32_t msg_id, TjzClientID client_id) {
  LogQuietly([&] {
    if (!LogOption(jztpLogRequests)) return;
    TjzBaseLog* log = EventLog();
    log->WriteStringFmt("%s: %d, Clnt %d, Msg %d, Len %d, Tmout %d",
                        {mode_name, request_id, client_id, msg_id, length, timeout});
    // The log-in record is kept out of the log here as in LogRequest; empty or null data gets the
    // heading line without a data block.
    if (msg_id != kAddClientMsgID && length > 0 && data != nullptr) log->WriteBlock("Data", data, length);
  });
}

// Has no data parameter: a reply going out is logged by its heading line alone, so no contents
// need to be held back here.
void TjzThreadedTransport::LogOutgoingReply(std::uint32_t request_id, TjzClientID client_id,
                                            std::int32_t msg_id, std::int32_t length,
                                            std::int32_t error_code) {
  LogQuietly([&] {
    if (!LogOption(jztpLogReplies)) return;
    EventLog()->WriteStringFmt("Reply: %d, Clnt %d, Msg %d, Len %d, Err %d",
                               {request_id, client_id, msg_id, length, error_code});
  });
}
