#include "engine/jzsrintm.h"

#include <utility>

#include "engine/jzlllog.h"

// ---------------------------------------------------------------------------------------------
// TjzIntermediateServerEngine

TjzIntermediateServerEngine::TjzIntermediateServerEngine(TComponent* owner)
    : TjzBaseServerEngine(owner), handlers_(NewRegistrationList()) {}

TjzIntermediateServerEngine::~TjzIntermediateServerEngine() {
  delete handlers_;  // left only when deleted without Free
}

void TjzIntermediateServerEngine::BeforeDestruction() {
  TeardownToInactive();
  RunTeardownStep(*this, [this] { NotifyDependents(kNotifyDestroying); });
  FreeAndNil(handlers_);
  TjzBaseServerEngine::BeforeDestruction();
}

void TjzIntermediateServerEngine::AddDependent(TjzComponent* component) {
  AddListedDependent<TjzBaseServerEngine>(this, component,
                                          KindList<TjzIntermediateCommandHandler>{handlers_});
}

void TjzIntermediateServerEngine::RemoveDependent(TjzComponent* component) {
  RemoveListedDependent<TjzBaseServerEngine>(this, component,
                                             KindList<TjzIntermediateCommandHandler>{handlers_});
}

int TjzIntermediateServerEngine::CommandHandlerCount() const {
  if (handlers_ == nullptr) return 0;
  return static_cast<int>(RegistrationSnapshot(*handlers_).size());
}

void TjzIntermediateServerEngine::SetState(TjzComponentState target) {
  // Without its handler list (late in the teardown) the engine walks as the engine base does.
  if (handlers_ == nullptr) {
    TjzBaseServerEngine::SetState(target);
    return;
  }
  StateWalk walk;
  // The command handlers take each step first, the last registered first, and to the step's
  // state, ahead of the monitors: a handler is never behind the engine it serves requests for.
  walk.drive_dependents = [this](TjzComponentState next, TjzComponentState) {
    const std::vector<void*> handlers = RegistrationSnapshot(*handlers_);
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
      auto* handler = static_cast<TjzIntermediateCommandHandler*>(*it);
      if (handlers_ != nullptr && IsRegisteredIn(*handlers_, handler)) handler->SetState(next);
    }
  };
  // Then the engine base walks to the step's state (its monitors, its store, entry action and
  // event); a jump of the table that the base takes in more than one step is taken so here too.
  walk.step = [this](TjzComponentState next) { TjzBaseServerEngine::SetState(next); };
  WalkStates(target, walk);
}

// ---------------------------------------------------------------------------------------------
// TjzIntermediateCommandHandler

TjzIntermediateCommandHandler::TjzIntermediateCommandHandler(TComponent* owner)
    : TjzBaseCommandHandler(owner) {}

void TjzIntermediateCommandHandler::BeforeDestruction() {
  RunTeardownStep(*this, [this] {
    if (TjzIntermediateServerEngine* engine = std::exchange(server_engine_, nullptr))
      engine->RemoveDependent(this);
  });
  TjzBaseCommandHandler::BeforeDestruction();
}

void TjzIntermediateCommandHandler::SetServerEngine(TjzIntermediateServerEngine* engine) {
  if (engine == server_engine_) return;
  CheckInactive();
  if (server_engine_ != nullptr) server_engine_->RemoveDependent(this);
  server_engine_ = nullptr;
  if (engine != nullptr) engine->AddDependent(this);
  server_engine_ = engine;
}

void TjzIntermediateCommandHandler::LogFormat(std::string_view format, const TVarRecs& args) {
  TjzBaseLog* log = EventLog();
  if (EventLogEnabled() && log != nullptr) log->WriteString(Format(format, args));
}

void TjzIntermediateCommandHandler::LogStrings(const std::vector<std::string>& texts) {
  TjzBaseLog* log = EventLog();
  if (EventLogEnabled() && log != nullptr) log->WriteStrings(texts);
}

void TjzIntermediateCommandHandler::LogBlock(const std::string& title, const void* data, int length) {
  TjzBaseLog* log = EventLog();
  if (EventLogEnabled() && log != nullptr) log->WriteBlock(title, data, length);
}

void TjzIntermediateCommandHandler::ReceiveNotification(NotifyOperation operation, TjzComponent* sender,
                                                        std::intptr_t data) {
  TjzBaseCommandHandler::ReceiveNotification(operation, sender, data);
  if ((operation == kNotifyGoingAway || operation == kNotifyDestroying) && sender != nullptr &&
      sender == server_engine_) {
    // StateStopped is a target this handler's SetState ignores; kept for what descendants do.
    // Nothing may leave a notification.
    RunTeardownStep(*this, [this] { SetState(StateStopped); });
    server_engine_ = nullptr;
    sender->RemoveDependent(this);
  }
}
