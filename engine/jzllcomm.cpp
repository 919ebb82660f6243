#include "engine/jzllcomm.h"

#include <exception>
#include <utility>

#include "classlib/sysutils.h"
#include "engine/jzllexcp.h"
#include "engine/jzsrmgr.h"

namespace {

std::intptr_t KeyOf(const void* object) {
  return reinterpret_cast<std::intptr_t>(object);
}

void* ObjectAt(const TjzList& list, int index) {
  return reinterpret_cast<void*>(static_cast<const TjzIntListItem*>(list.Items(index))->KeyValue());
}

class ReadSide {
 public:
  explicit ReadSide(TjzThreadList& list) : list_(list) { list_.BeginRead(); }
  ~ReadSide() { list_.EndRead(); }
  ReadSide(const ReadSide&) = delete;
  ReadSide& operator=(const ReadSide&) = delete;

 private:
  TjzThreadList& list_;
};

class WriteSide {
 public:
  explicit WriteSide(TjzThreadList& list) : list_(list) { list_.BeginWrite(); }
  ~WriteSide() { list_.EndWrite(); }
  WriteSide(const WriteSide&) = delete;
  WriteSide& operator=(const WriteSide&) = delete;

 private:
  TjzThreadList& list_;
};

// The calling thread's current transport.
thread_local TjzBaseTransport* g_current_transport = nullptr;

// Logs through the component, swallowing a failing log: nothing may stop a state walk's recovery.
void LogQuietly(TjzLoggableComponent& component, const std::string& text) {
  try {
    component.LogString(text);
  } catch (...) {
    // There is nowhere left to report to.
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Registration lists

TjzThreadList* NewRegistrationList() {
  auto* list = new TjzThreadList();
  list->SetSorted(false);
  return list;
}

bool RegisterIn(TjzThreadList& list, const void* object) {
  const std::intptr_t key = KeyOf(object);
  WriteSide write(list);
  if (list.Exists(&key)) return false;
  // The list's own bookkeeping: no holder tracking, so the list frees the entry.
  auto* item = new TjzIntListItem(key, false);
  if (!list.Insert(item)) {
    item->Free();
    return false;
  }
  return true;
}

bool UnregisterFrom(TjzThreadList& list, const void* object) {
  const std::intptr_t key = KeyOf(object);
  WriteSide write(list);
  const int index = list.IndexOf(&key);
  if (index < 0) return false;
  list.DeleteAt(index);
  return true;
}

bool IsRegisteredIn(TjzThreadList& list, const void* object) {
  const std::intptr_t key = KeyOf(object);
  ReadSide read(list);
  return list.Exists(&key);
}

std::vector<void*> RegistrationSnapshot(TjzThreadList& list) {
  ReadSide read(list);
  std::vector<void*> objects;
  objects.reserve(static_cast<std::size_t>(list.Count()));
  for (int i = 0; i < list.Count(); ++i) objects.push_back(ObjectAt(list, i));
  return objects;
}

void RunServerTeardownStep(TjzLoggableComponent& component, const std::function<void()>& step) {
  std::string message;
  try {
    step();
    return;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "an exception of unknown type";
  }
  LogQuietly(component,
             Format("Exception caught while %s was being shut down: %s", {component.ClassName(), message}));
}

// ---------------------------------------------------------------------------------------------
// TjzBaseTransport

TjzBaseTransport::TjzBaseTransport(TComponent* owner) : TjzStateComponent(owner) {}

bool TjzBaseTransport::GetEnabled() const {
  return enabled_.load(std::memory_order_acquire);
}

void TjzBaseTransport::SetEnabled(bool value) {
  if (value == GetEnabled()) return;
  if (!value && State() != StateInactive) {
    NotifyDependents(kNotifyDeactivating);
    SetState(StateInactive);
  }
  enabled_.store(value, std::memory_order_release);
}

std::string TjzBaseTransport::GetProtocolName() const {
  throw EAbstractError("TjzBaseTransport.GetProtocolName is left to descendants");
}

void TjzBaseTransport::Reply(std::int32_t msg_id, std::int32_t error_code, const void* data,
                             std::int32_t data_len) {
  CheckActive();
}

void TjzBaseTransport::MakeCurrent() {
  g_current_transport = this;
}

TjzBaseTransport* TjzBaseTransport::CurrentTransport() {
  return g_current_transport;
}

bool TjzBaseTransport::ReplyToCurrent(std::int32_t msg_id, std::int32_t error_code, const void* data,
                                      std::int32_t data_len) {
  TjzBaseTransport* transport = g_current_transport;
  if (transport == nullptr) return false;
  transport->Reply(msg_id, error_code, data, data_len);
  return true;
}

void TjzBaseTransport::BeforeDestruction() {
  if (g_current_transport == this) g_current_transport = nullptr;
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

void TjzBaseCommandHandler::BeforeDestruction() {
  RunServerTeardownStep(*this, [this] {
    if (State() != StateInactive) SetState(StateInactive);
  });
  RunServerTeardownStep(*this, [this] { NotifyDependents(kNotifyDestroying); });
  FreeAndNil(plugin_handlers_);
  FreeAndNil(transports_);
  RunServerTeardownStep(*this, [this] {
    if (engine_manager_ != nullptr) engine_manager_->RemoveCommandHandler(this);
  });
  TjzStateComponent::BeforeDestruction();
}

void TjzBaseCommandHandler::AddDependent(TjzComponent* component) {
  TjzStateComponent::AddDependent(component);
  if (auto* transport = dynamic_cast<TjzBaseTransport*>(component)) {
    if (transports_ != nullptr) RegisterIn(*transports_, transport);
  } else if (auto* plugin = dynamic_cast<TjzBasePluginCommandHandler*>(component)) {
    if (plugin_handlers_ != nullptr) RegisterIn(*plugin_handlers_, plugin);
  }
}

void TjzBaseCommandHandler::RemoveDependent(TjzComponent* component) {
  TjzStateComponent::RemoveDependent(component);
  if (auto* transport = dynamic_cast<TjzBaseTransport*>(component)) {
    if (transports_ != nullptr) UnregisterFrom(*transports_, transport);
  } else if (auto* plugin = dynamic_cast<TjzBasePluginCommandHandler*>(component)) {
    if (plugin_handlers_ != nullptr) UnregisterFrom(*plugin_handlers_, plugin);
  }
}

void TjzBaseCommandHandler::SetState(TjzComponentState target) {
  const TjzComponentState at_call = State();
  // A command handler never enters Stopping or Stopped by itself (they follow from its transports).
  if (target == at_call || target == StateStopping || target == StateStopped || target >= kStateCount ||
      transports_ == nullptr)
    return;
  try {
    while (State() != target) {
      const TjzComponentState current = State();
      const TjzComponentState next = StateTransitionTable[current][target];
      // Rows that never move (Unsupported, Failed) end the walk instead of looping for ever.
      if (next == current) break;
      const std::vector<void*> transports = RegistrationSnapshot(*transports_);
      for (auto it = transports.rbegin(); it != transports.rend(); ++it) {
        auto* transport = static_cast<TjzBaseTransport*>(*it);
        if (transports_ == nullptr || !IsRegisteredIn(*transports_, transport)) continue;
        if (!transport->GetEnabled()) continue;
        try {
          transport->SetState(next);
        } catch (...) {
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
          }
          try {
            transport->SetEnabled(false);
          } catch (...) {
          }
          break;
        }
      }
      AssignState(next);
      switch (next) {
        case StateInactive:
          EnterInactive();
          break;
        case StateInitializing:
          EnterInitializing();
          break;
        case StateStarting:
          EnterStarting();
          break;
        case StateShuttingDown:
          EnterShuttingDown();
          break;
        default:
          break;
      }
      const TNotifyEvent handler = OnStateChange();  // a copy: the handler may replace itself
      if (handler) handler(this);
    }
  } catch (...) {
    AssignState(at_call);
    throw;
  }
}

void TjzBaseCommandHandler::DisposeMessage(QueuedMessage* message) {
  DisposeQueuedMessage(message);
}

TjzBaseTransport* TjzBaseCommandHandler::GetTransport(int index) const {
  if (transports_ == nullptr) return nullptr;
  ReadSide read(*transports_);
  if (index < 0 || index >= transports_->Count()) return nullptr;
  return static_cast<TjzBaseTransport*>(ObjectAt(*transports_, index));
}

int TjzBaseCommandHandler::TransportCount() const {
  if (transports_ == nullptr) return 0;
  ReadSide read(*transports_);
  return transports_->Count();
}

int TjzBaseCommandHandler::PluginHandlerCount() const {
  if (plugin_handlers_ == nullptr) return 0;
  ReadSide read(*plugin_handlers_);
  return plugin_handlers_->Count();
}

void TjzBaseCommandHandler::SetEngineManager(TjzBaseEngineManager* manager) {
  if (manager == engine_manager_) return;
  if (engine_manager_ != nullptr) engine_manager_->RemoveCommandHandler(this);
  if (manager != nullptr) manager->AddCommandHandler(this);
}

void TjzBaseCommandHandler::Process(QueuedMessage& message) {
  bool handled = false;
  if (plugin_handlers_ != nullptr) {
    for (void* object : RegistrationSnapshot(*plugin_handlers_)) {
      auto* plugin = static_cast<TjzBasePluginCommandHandler*>(object);
      if (plugin_handlers_ == nullptr || !IsRegisteredIn(*plugin_handlers_, plugin)) continue;
      plugin->Process(message, handled);
      if (handled) break;
    }
  }
  if (!handled && engine_manager_ != nullptr) engine_manager_->Process(message, handled);
  if (handled) return;

  if (ServerStringTable != nullptr)
    LogString(Format(ServerStringTable->GetText(kErrorMessageNotRecognized), {message.MsgID}));
  if (!TjzBaseTransport::ReplyToCurrent(message.MsgID, kErrorMessageNotRecognized, nullptr, 0))
    LogString(Format("No current transport: the reply to message %d is dropped", {message.MsgID}));
}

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

void TjzBasePluginCommandHandler::BeforeDestruction() {
  RunServerTeardownStep(*this, [this] {
    if (TjzBaseCommandHandler* handler = std::exchange(command_handler_, nullptr))
      handler->RemoveDependent(this);
  });
  RunServerTeardownStep(*this, [this] {
    if (TjzComponent* engine = std::exchange(plugin_engine_, nullptr)) engine->RemoveDependent(this);
  });
  TjzStateComponent::BeforeDestruction();
}

void TjzBasePluginCommandHandler::SetCommandHandler(TjzBaseCommandHandler* handler) {
  if (handler == command_handler_) return;
  if (command_handler_ != nullptr) command_handler_->RemoveDependent(this);
  command_handler_ = nullptr;
  if (handler != nullptr) handler->AddDependent(this);
  command_handler_ = handler;
}

void TjzBasePluginCommandHandler::SetPluginEngine(TjzComponent* engine) {
  if (engine == plugin_engine_) return;
  if (plugin_engine_ != nullptr) plugin_engine_->RemoveDependent(this);
  plugin_engine_ = nullptr;
  if (engine != nullptr) engine->AddDependent(this);
  plugin_engine_ = engine;
}

void TjzBasePluginCommandHandler::Process(QueuedMessage& message, bool& handled) {
  throw EAbstractError("TjzBasePluginCommandHandler.Process is left to descendants");
}

void TjzBasePluginCommandHandler::ReceiveNotification(NotifyOperation operation, TjzComponent* sender,
                                                      std::intptr_t data) {
  TjzStateComponent::ReceiveNotification(operation, sender, data);
  if (operation != kNotifyGoingAway && operation != kNotifyDestroying) return;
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

TjzBasePluginEngine::~TjzBasePluginEngine() {
  delete plugin_handlers_;
}

void TjzBasePluginEngine::BeforeDestruction() {
  RunServerTeardownStep(*this, [this] {
    if (State() != StateInactive) SetState(StateInactive);
  });
  RunServerTeardownStep(*this, [this] { NotifyDependents(kNotifyDestroying); });
  FreeAndNil(plugin_handlers_);
  TjzStateComponent::BeforeDestruction();
}

void TjzBasePluginEngine::AddDependent(TjzComponent* component) {
  TjzStateComponent::AddDependent(component);
  if (auto* plugin = dynamic_cast<TjzBasePluginCommandHandler*>(component)) {
    if (plugin_handlers_ != nullptr) RegisterIn(*plugin_handlers_, plugin);
  }
}

void TjzBasePluginEngine::RemoveDependent(TjzComponent* component) {
  TjzStateComponent::RemoveDependent(component);
  if (auto* plugin = dynamic_cast<TjzBasePluginCommandHandler*>(component)) {
    if (plugin_handlers_ != nullptr) UnregisterFrom(*plugin_handlers_, plugin);
  }
}

int TjzBasePluginEngine::PluginHandlerCount() const {
  if (plugin_handlers_ == nullptr) return 0;
  ReadSide read(*plugin_handlers_);
  return plugin_handlers_->Count();
}

void TjzBasePluginEngine::SetState(TjzComponentState target) {
  const TjzComponentState at_call = State();
  if (target == at_call || target >= kStateCount || plugin_handlers_ == nullptr) return;
  const bool drive_handlers = target != StateStopping && target != StateStopped &&
                              target != StateUnsupported && target != StateFailed;
  try {
    while (State() != target) {
      const TjzComponentState current = State();
      const TjzComponentState next = StateTransitionTable[current][target];
      if (next == current) break;
      if (drive_handlers) {
        for (void* object : RegistrationSnapshot(*plugin_handlers_)) {
          auto* plugin = static_cast<TjzBasePluginCommandHandler*>(object);
          if (plugin_handlers_ == nullptr || !IsRegisteredIn(*plugin_handlers_, plugin)) continue;
          plugin->SetState(target);
        }
      }
      // Here the entry action runs before the state changes (and with its own mapping).
      switch (next) {
        case StateInactive:
        case StateStopped:
          EnterInactive();
          break;
        case StateInitializing:
          EnterInitializing();
          break;
        case StateStarting:
          EnterStarting();
          break;
        case StateShuttingDown:
        case StateStopping:
          EnterShuttingDown();
          break;
        default:
          break;
      }
      AssignState(next);
      const TNotifyEvent handler = OnStateChange();
      if (handler) handler(this);
    }
  } catch (...) {
    AssignState(at_call);
    throw;
  }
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
    WriteSide write(*command_handlers);
    while (command_handlers->Count() > 0) {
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
  FreeAndNil(command_handlers);
  TComponent::BeforeDestruction();
}

void TjzBaseEngineManager::AddCommandHandler(TjzBaseCommandHandler* handler) {
  if (handler == nullptr || command_handlers == nullptr) return;
  // A handler belongs to one manager at a time.
  if (handler->engine_manager_ != nullptr && handler->engine_manager_ != this)
    handler->engine_manager_->RemoveCommandHandler(handler);
  RegisterIn(*command_handlers, handler);
  handler->engine_manager_ = this;
}

TjzBaseCommandHandler* TjzBaseEngineManager::GetCommandHandler(int index) const {
  if (command_handlers == nullptr) return nullptr;
  ReadSide read(*command_handlers);
  if (index < 0 || index >= command_handlers->Count()) return nullptr;
  return static_cast<TjzBaseCommandHandler*>(ObjectAt(*command_handlers, index));
}

void TjzBaseEngineManager::RemoveCommandHandler(TjzBaseCommandHandler* handler) {
  if (handler == nullptr) return;
  if (handler->engine_manager_ == this) handler->engine_manager_ = nullptr;
  if (command_handlers != nullptr) UnregisterFrom(*command_handlers, handler);
}

int TjzBaseEngineManager::CommandHandlerCount() const {
  if (command_handlers == nullptr) return 0;
  ReadSide read(*command_handlers);
  return command_handlers->Count();
}

void TjzBaseEngineManager::Process(QueuedMessage& message, bool& handled) {
  throw EAbstractError("TjzBaseEngineManager.Process is left to descendants");
}
