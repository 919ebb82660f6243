/*
 * Builds components that tell a list of dependents about their changes, can write to an event log
 * and walk a nine-state life cycle. The log is itself a component, so a loggable component
 * registers as its dependent and lets go when told that the log ends. A state walk takes one step
 * of the transition table at a time and runs entry actions and the change event on the way.
 * Destruction of a state component runs in a fixed order: deactivation notice, walk to the
 * inactive state, leaving the log, then the destroying notice and the end of the list.
 */
#include "engine/jzllcomp.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <string>

#include "engine/jzllcomp_testing.h"
#include "classlib/system.h"
#include "engine/jzllexcp.h"
#include "engine/jzlllog.h"
#include "engine/jzsrmgr.h"

TjzStringResource* ServerCmpStringTable = nullptr;

namespace {

constexpr std::int32_t kLayoutCode = 1281;

// Gives an empty text while the table does not exist, so an error raised before Initialize or
// after Finalize still carries its code.
std::string ServerCmpText(std::int32_t id) {
  return ServerCmpStringTable != nullptr ? ServerCmpStringTable->GetText(id) : std::string();
}

}  // namespace

// The code goes in twice because the layout shows it in hexadecimal and in decimal: 1285 ends the
// message with [$505/1285].
EjzServerComponentError::EjzServerComponentError(std::int32_t code)
    : Exception(Format(ServerCmpText(kLayoutCode), {ServerCmpText(code), code, code})), error_code_(code) {}

void RaiseComponentStateError(std::int32_t code) {
  throw EjzServerComponentError(code);
}

// ---------------------------------------------------------------------------------------------
// TjzComponent

namespace {

std::intptr_t AddressKey(const TjzComponent* component) {
  return reinterpret_cast<std::intptr_t>(component);
}

std::intptr_t KeyAt(const TjzList& list, int index) {
  return static_cast<const TjzIntListItem*>(list.Items(index))->KeyValue();
}

}  // namespace

// The pool takes an int, so a larger size is refused before the cast could turn it into a wrong
// number.
void* TjzComponent::operator new(std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) throw EOutOfMemory();
  void* block = nullptr;
  PoolGetMem(block, static_cast<int>(size));
  return block;
}

// The destructor is virtual, so size is that of the object's real class even when it is deleted
// through a base pointer, and matches what operator new took.
void TjzComponent::operator delete(void* block, std::size_t size) {
  PoolFreeMem(block, static_cast<int>(size));
}

TjzComponent::TjzComponent(TComponent* owner) : TComponent(owner) {}

TjzComponent::~TjzComponent() {
  // Deleted without Free: the dependents still hear of it and no entry outlives the list.
  ReleaseDependents();
}

void TjzComponent::BeforeDestruction() {
  // The virtual call reaches an override of NotifyDependents, which the destructor no longer
  // could. ReleaseDependents sends the same operation again, but NotifyDependentsWithData drops a
  // kNotifyDestroying that directly follows another.
  if (!released_) NotifyDependents(kNotifyDestroying);
  ReleaseDependents();
  TComponent::BeforeDestruction();
}

// BeforeDestruction and the destructor both come here; the flag, set before anything else, makes
// the second call do nothing. The list is unhooked under the padlock and freed outside it, so a
// RemoveDependent that comes later finds no list and returns.
void TjzComponent::ReleaseDependents() {
  if (released_) return;
  released_ = true;
  NotifyDependentsWithData(kNotifyDestroying, 0);
  TjzList* list = nullptr;
  {
    TjzPadlockGuard guard(padlock_);
    list = dependents_;
    dependents_ = nullptr;
  }
  // The entries do not track their holders, so the list frees each; the dependents stay.
  if (list != nullptr) list->Free();
}

void TjzComponent::AddDependent(TjzComponent* component) {
  if (component == nullptr) return;
  Assert(component != this, "A component cannot depend on itself");
  TjzPadlockGuard guard(padlock_);
  if (dependents_ == nullptr) dependents_ = new TjzList();
  const std::intptr_t key = AddressKey(component);
  if (dependents_->Exists(&key)) return;
  // Holder tracking off: the entry is the list's own bookkeeping, freed by the list.
  dependents_->InsertOrFree(new TjzIntListItem(key, false));
}

void TjzComponent::RemoveDependent(TjzComponent* component) {
  if (component == nullptr) return;
  TjzPadlockGuard guard(padlock_);
  if (dependents_ == nullptr) return;
  const std::intptr_t key = AddressKey(component);
  dependents_->Delete(&key);
}

void TjzComponent::ReceiveNotification(NotifyOperation operation, TjzComponent* sender, std::intptr_t data) {}

void TjzComponent::NotifyDependents(NotifyOperation operation) {
  NotifyDependentsWithData(operation, 0);
}

// The padlock stays held while receivers run, and a receiver may call RemoveDependent on this same
// component, as TjzLoggableComponent does, so the padlock has to let its own thread in again.
// Without a list, destroying_ is not changed either.
void TjzComponent::NotifyDependentsWithData(NotifyOperation operation, std::intptr_t data) {
  TjzPadlockGuard guard(padlock_);
  if (dependents_ == nullptr) return;
  if (destroying_ && operation == kNotifyDestroying) return;
  destroying_ = operation == kNotifyDestroying;
  // By index from the top, without a snapshot (a snapshot could call a dependent that has just
  // been freed). A receiver may change the list: the index is clamped to the list, then moved
  // below the address just told, so an entry that shifted down past it is not told again.
  int index = dependents_->Count() - 1;
  while (index >= 0) {
    const std::intptr_t told = KeyAt(*dependents_, index);
    reinterpret_cast<TjzComponent*>(told)->ReceiveNotification(operation, this, data);
    // With dependents at 100, 200 and 300, the walk starts at index 2 and tells 300. If that one
    // removes itself, Count is 2, the index is clamped to 1 and 200 is next. If nothing changes,
    // index 2 finds 300 again and steps down to 1.
    index = std::min(index, dependents_->Count() - 1);
    while (index >= 0 && KeyAt(*dependents_, index) >= told) --index;
  }
}

int TjzComponentTesting::DependentCount(const TjzComponent& owner) {
  TjzPadlockGuard guard(owner.padlock_);
  return owner.dependents_ != nullptr ? owner.dependents_->Count() : 0;
}

bool TjzComponentTesting::HasDependent(const TjzComponent& owner, const TjzComponent* component) {
  if (component == nullptr) return false;
  TjzPadlockGuard guard(owner.padlock_);
  const std::intptr_t key = AddressKey(component);
  return owner.dependents_ != nullptr && owner.dependents_->Exists(&key);
}

std::vector<TjzComponent*> TjzComponent::DependentsSnapshot() const {
  TjzPadlockGuard guard(padlock_);
  std::vector<TjzComponent*> out;
  if (dependents_ == nullptr) return out;
  out.reserve(static_cast<std::size_t>(dependents_->Count()));
  for (int i = 0; i < dependents_->Count(); ++i)
    out.push_back(reinterpret_cast<TjzComponent*>(KeyAt(*dependents_, i)));
  return out;
}

bool TjzComponentTesting::NotifiedDestroying(const TjzComponent& component) {
  TjzPadlockGuard guard(component.padlock_);
  return component.destroying_;
}

std::string TjzComponent::Version() const {
  return Format("%5.4f", {kLibraryVersion / 10000.0});
}

// ---------------------------------------------------------------------------------------------
// TjzLoggableComponent

TjzLoggableComponent::TjzLoggableComponent(TComponent* owner) : TjzComponent(owner) {}

TjzLoggableComponent::~TjzLoggableComponent() {
  // Deleted without Free: still leave the log's dependents.
  if (TjzBaseLog* log = event_log_.exchange(nullptr)) log->RemoveDependent(this);
}

// The exchange takes the pointer and clears it in one move, so the destructor finds null and does
// not leave the log twice. Steps whose failures should be logged have to run before this.
void TjzLoggableComponent::BeforeDestruction() {
  if (TjzBaseLog* log = event_log_.exchange(nullptr)) log->RemoveDependent(this);
  TjzComponent::BeforeDestruction();
}

bool TjzLoggableComponent::GetEventLogEnabled() const {
  return event_log_enabled_.load(std::memory_order_acquire);
}

void TjzLoggableComponent::SetEventLogEnabled(bool value) {
  event_log_enabled_.store(value, std::memory_order_release);
}

void TjzLoggableComponent::LogString(const std::string& text) {
  TjzBaseLog* log = EventLog();
  if (GetEventLogEnabled() && log != nullptr) log->WriteString(text);
}

void TjzLoggableComponent::LogStringFmt(std::string_view format, const TVarRecs& args) {
  TjzBaseLog* log = EventLog();
  if (GetEventLogEnabled() && log != nullptr) log->WriteStringFmt(format, args);
}

void TjzLoggableComponent::SetEventLog(TjzBaseLog* log) {
  TjzBaseLog* old = EventLog();
  // Without this return, setting the current log again would unregister the component:
  // AddDependent would keep the one entry and RemoveDependent below would take it away.
  if (log == old) return;
  // Registered first, so that this component hears when the log goes away: a registration that
  // raises leaves the old log in place, and the new one is never held unregistered.
  if (log != nullptr) log->AddDependent(this);
  if (old != nullptr) old->RemoveDependent(this);
  event_log_.store(log, std::memory_order_release);
}

void TjzLoggableComponent::ReceiveNotification(NotifyOperation operation, TjzComponent* sender,
                                               std::intptr_t data) {
  TjzComponent::ReceiveNotification(operation, sender, data);
  TjzBaseLog* log = EventLog();
  if (log == nullptr || sender != log) return;
  if (operation == kNotifyGoingAway || operation == kNotifyDestroying) {
    log->RemoveDependent(this);
    event_log_.store(nullptr, std::memory_order_release);
  }
}

// ---------------------------------------------------------------------------------------------
// TjzStateComponent

const TjzComponentState StateTransitionTable[kStateCount][kStateCount] = {
    {0, 1, 1, 1, 1, 1, 1, 7, 8},  // from StateInactive
    {0, 2, 2, 2, 2, 2, 2, 0, 0},  // from StateInitializing
    {0, 3, 2, 3, 3, 3, 3, 0, 0},  // from StateStarting
    {4, 5, 5, 3, 4, 5, 5, 0, 0},  // from StateStarted
    {0, 0, 0, 0, 4, 0, 0, 0, 0},  // from StateShuttingDown
    {6, 6, 6, 6, 6, 5, 6, 0, 0},  // from StateStopping
    {1, 1, 1, 1, 1, 1, 6, 0, 0},  // from StateStopped
    {7, 7, 7, 7, 7, 7, 7, 7, 7},  // from StateUnsupported
    {8, 8, 8, 8, 8, 8, 8, 8, 8},  // from StateFailed
};

// The text is copied because the exception object ends with its handler. The log is written
// afterwards in a try of its own, so a failing log cannot escape into the teardown.
void RunTeardownStep(TjzLoggableComponent& component, const std::function<void()>& step) {
  std::string message;
  try {
    step();
    return;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "an exception of unknown type";
  }
  try {
    component.LogString(
        Format("Exception caught while %s was being shut down: %s", {component.ClassName(), message}));
  } catch (...) {
    // The log failed as well; there is nowhere left to report to.
  }
}

TjzStateComponent::TjzStateComponent(TComponent* owner) : TjzLoggableComponent(owner) {}

void TjzStateComponent::CheckInactive() {
  const TjzComponentState state = State();
  if (state != StateInactive && state != StateUnsupported && state != StateFailed)
    RaiseComponentStateError(kErrorMustBeInactive);
}

void TjzStateComponent::CheckActive() {
  if (State() != StateStarted) RaiseComponentStateError(kErrorMustBeStarted);
}

// Under kStopStatesToo, Stopping and Stopped borrow the actions of ShuttingDown and Inactive, so a
// walk from Started to Stopped runs EnterShuttingDown and then EnterInactive; under the default
// map the same walk runs no action.
void TjzStateComponent::RunEntryAction(TjzComponentState state, StateWalk::EntryMap map) {
  const bool stop_states = map == StateWalk::EntryMap::kStopStatesToo;
  switch (state) {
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
    case StateStopped:
      if (stop_states) EnterInactive();
      break;
    case StateStopping:
      if (stop_states) EnterShuttingDown();
      break;
    default:
      break;
  }
}

// Startup from Inactive goes 0, 1, 2, 3; Inactivate from Started goes 3, 4, 0. Stop on an inactive
// component starts it first: 0, 1, 2, 3, 5, 6. The state is read again for each step, so if a
// handler moves the component itself, the walk goes on from there.
void TjzStateComponent::WalkStates(TjzComponentState target, const StateWalk& walk) {
  const TjzComponentState at_call = State();
  if (target == at_call || target >= kStateCount) return;
  try {
    for (TjzComponentState current = at_call; current != target; current = State()) {
      const TjzComponentState next = StateTransitionTable[current][target];
      // Rows that never move (Unsupported, Failed) end the walk instead of looping for ever.
      if (next == current) break;
      if (walk.drive_dependents) walk.drive_dependents(next, target);
      if (walk.step) {
        walk.step(next);
        if (State() != next) break;
        continue;
      }
      if (walk.entry == StateWalk::Entry::kBeforeStore) {
        RunEntryAction(next, walk.entry_map);
        AssignState(next);
      } else {
        AssignState(next);
        RunEntryAction(next, walk.entry_map);
      }
      // A copy: the handler may replace itself.
      const TNotifyEvent handler = on_state_change_;
      if (handler) handler(this);
    }
  } catch (...) {
    // Goes back to the state at the call, not to the last one reached: if EnterStarting raises on
    // the way from 0 to 3, State reads 0 although EnterInitializing has run.
    AssignState(at_call);
    throw;
  }
}

void TjzStateComponent::SetState(TjzComponentState target) {
  WalkStates(target, StateWalk{});
}

void TjzStateComponent::Inactivate() {
  SetState(StateInactive);
}

void TjzStateComponent::Startup() {
  SetState(StateStarted);
}

void TjzStateComponent::Stop() {
  SetState(StateStopped);
}

void TjzStateComponent::TeardownToInactive() {
  RunTeardownStep(*this, [this] {
    if (State() != StateInactive) SetState(StateInactive);
  });
}

// The notice and the walk are separate steps, so a receiver that raises does not keep the
// component from being shut down. Both precede the base call because that one lets go of the log,
// where their failures are written.
void TjzStateComponent::BeforeDestruction() {
  RunTeardownStep(*this, [this] { NotifyDependents(kNotifyDeactivating); });
  TeardownToInactive();
  TjzLoggableComponent::BeforeDestruction();
}

// ---------------------------------------------------------------------------------------------

namespace unit_jzllcomp {

void Initialize() {
  OpenStringTable(ServerCmpStringTable, "JZ_SERVER_CMP_STRINGS");
}

void Finalize() {
  FreeAndNil(ServerCmpStringTable);
}

}  // namespace unit_jzllcomp
