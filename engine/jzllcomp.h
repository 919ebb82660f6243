#pragma once
// The engine's server components: the server-component message table and its error, the component
// base with dependents and notifications, and the loggable and state components with their
// nine-state life cycle.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classlib/classes.h"
#include "classlib/sysutils.h"
#include "engine/jzllbase.h"

class TjzBaseLog;
class TjzList;
class TjzStringResource;

// "JZ_SERVER_CMP_STRINGS" (ids 1280-1290); nullptr outside this unit's life.
extern TjzStringResource* ServerCmpStringTable;

// A state-component or transport-setting error. Its message is "Jazmer: %s [$%x/%d]" (1281)
// with the code's text from ServerCmpStringTable and the code in hexadecimal and in decimal.
class EjzServerComponentError : public Exception {
 public:
  explicit EjzServerComponentError(std::int32_t code);

  std::int32_t ErrorCode() const { return error_code_; }

 private:
  std::int32_t error_code_;
};

// Raises EjzServerComponentError for the code (1285, 1286, 1288 and 1289 in use).
[[noreturn]] void RaiseComponentStateError(std::int32_t code);

// ---------------------------------------------------------------------------------------------
// Notifications

// The first argument of a notification.
using NotifyOperation = std::uint8_t;
// The sender goes away; every receiver treats it exactly like kNotifyDestroying.
constexpr NotifyOperation kNotifyGoingAway = 2;
// The sender is being deactivated or closed.
constexpr NotifyOperation kNotifyDeactivating = 4;
// The sender is being destroyed: drop every reference to it.
constexpr NotifyOperation kNotifyDestroying = 5;
// The sender's owner or name changed.
constexpr NotifyOperation kNotifyRenamed = 6;
// A server connection was lost; the data identifies the connection.
constexpr NotifyOperation kNotifyConnectionLost = 10;

// The library's version number, 2.13 in ten-thousandths.
constexpr std::int32_t kLibraryVersion = kEngineVersion;

// The base of the engine library's components: a class-library component with a list of
// dependents, which it tells of its changes through ReceiveNotification.
//
// Dependents are held by address and never owned: a dependent that goes away must remove itself
// (it hears kNotifyDestroying from every component it depends on before that one goes).
// The walk tells them from the highest address to the lowest. A receiver may add or remove
// dependents (itself or others) while it is told: the walk goes on with the highest dependent
// below the one just told, so nobody is told twice, nobody still registered is skipped, and a
// removed dependent is never called.
//
// Destruction: Free() runs NotifyDependents(kNotifyDestroying), drops the entries (the dependents
// are not freed), then the class library's teardown (owned components are freed after that).
// Overrides of BeforeDestruction do their part first and call their base last.
//
// Thread: AddDependent, RemoveDependent and the notifications may be called from any thread;
// the padlock guards the list and is held while receivers run, so a receiver must not wait for a
// thread that calls into this component. Instances come from the pools.
class TjzComponent : public TComponent {
 public:
  explicit TjzComponent(TComponent* owner);
  ~TjzComponent() override;

  static void* operator new(std::size_t size);
  static void operator delete(void* block, std::size_t size);

  // Null is ignored; the component itself raises EAssertionFailed. Adding one twice keeps one entry.
  // Raises EOutOfMemory when the list cannot take it; nothing changes then.
  virtual void AddDependent(TjzComponent* component);
  // Called on a dependent by a component it depends on. Does nothing here; overrides call the
  // base first. Must not raise.
  virtual void ReceiveNotification(NotifyOperation operation, TjzComponent* sender, std::intptr_t data);
  // Null, or a component that is not a dependent, changes nothing.
  virtual void RemoveDependent(TjzComponent* component);
  virtual void NotifyDependents(NotifyOperation operation);
  // Tells every dependent (ReceiveNotification(operation, this, data)). kNotifyDestroying right
  // after another kNotifyDestroying tells nobody; any other operation ends that state again.
  void NotifyDependentsWithData(NotifyOperation operation, std::intptr_t data);

  // The dependents as they are now, in the list's order (ascending address), read under the padlock.
  std::vector<TjzComponent*> DependentsSnapshot() const;

  // "2.1300": kLibraryVersion / 10000 formatted "%5.4f". Not stored; setting it does nothing.
  std::string Version() const;
  void SetVersion(const std::string& value) {}

 protected:
  void BeforeDestruction() override;

 private:
  friend struct TjzComponentTesting;  // engine/jzllcomp_testing.h

  // Tells kNotifyDestroying and drops the entries, once.
  void ReleaseDependents();

  mutable TjzPadlock padlock_;
  TjzList* dependents_ = nullptr;  // guarded by padlock_; sorted by address, created on first use
  bool destroying_ = false;        // guarded by padlock_; the last notification was 5
  bool released_ = false;          // the teardown of the dependents has run
};

// ---------------------------------------------------------------------------------------------
// Loggable components

// A component that can write to an event log. Nothing is written unless EventLogEnabled is set and
// an EventLog is given; the component registers with the log and forgets it when the log goes.
// Thread: LogString and LogStringFmt from any thread; the log is set on the component's own
// thread while no other thread logs through it.
class TjzLoggableComponent : public TjzComponent {
 public:
  explicit TjzLoggableComponent(TComponent* owner);
  ~TjzLoggableComponent() override;

  TjzBaseLog* EventLog() const { return event_log_.load(std::memory_order_acquire); }
  bool EventLogEnabled() const { return GetEventLogEnabled(); }

  virtual bool GetEventLogEnabled() const;
  // Write through the log's WriteString and WriteStringFmt when enabled and a log is set.
  virtual void LogString(const std::string& text);
  virtual void LogStringFmt(std::string_view format, const TVarRecs& args);
  // Leaves the old log's dependents and joins the new one's; the current log changes nothing.
  // Raises EOutOfMemory when the new log cannot take the component; the old log stays then.
  virtual void SetEventLog(TjzBaseLog* log);
  virtual void SetEventLogEnabled(bool value);

  // Forgets the log when it sends kNotifyGoingAway or kNotifyDestroying.
  void ReceiveNotification(NotifyOperation operation, TjzComponent* sender, std::intptr_t data) override;

 protected:
  void BeforeDestruction() override;

 private:
  std::atomic<TjzBaseLog*> event_log_{nullptr};  // not owned
  std::atomic<bool> event_log_enabled_{false};
};

// One step of a component's teardown, which nothing may leave: an exception the step raises is
// written to the component's log as "Exception caught while <class> was being shut down: <text>"
// and goes no further, and a log that fails as well is ignored. Never raises.
void RunTeardownStep(TjzLoggableComponent& component, const std::function<void()>& step);

// ---------------------------------------------------------------------------------------------
// State components

using TjzComponentState = std::uint8_t;
constexpr TjzComponentState StateInactive = 0;
constexpr TjzComponentState StateInitializing = 1;
constexpr TjzComponentState StateStarting = 2;
constexpr TjzComponentState StateStarted = 3;
constexpr TjzComponentState StateShuttingDown = 4;
constexpr TjzComponentState StateStopping = 5;
constexpr TjzComponentState StateStopped = 6;
constexpr TjzComponentState StateUnsupported = 7;  // terminal
constexpr TjzComponentState StateFailed = 8;       // terminal
constexpr int kStateCount = 9;

// [current][target]: the next state on the way from current to target; current itself when the
// target cannot be reached from there.
extern const TjzComponentState StateTransitionTable[kStateCount][kStateCount];

// A component with the nine-state life cycle. SetState walks the transition table one step at a
// time: each step stores the new state, runs its entry action (0 EnterInactive, 1
// EnterInitializing, 2 EnterStarting, 4 EnterShuttingDown; the others have none), then fires
// OnStateChange. An unreachable target ends the walk silently. When an entry action or the event
// raises, State goes back to the state at the call (nothing else is undone) and the exception
// passes on.
//
// The walk is written once, in WalkStates; a descendant that drives other components along with
// its own state (transports, plug-ins, monitors, command handlers) describes how in a StateWalk
// and says there why it chooses so.
//
// Destruction: kNotifyDeactivating to the dependents, then the walk to StateInactive, then the
// component's own teardown (kNotifyDestroying). An exception from an entry action during
// destruction is written to the log and goes no further. Free it: a state component deleted
// without Free cannot run its entry actions any more.
//
// Thread: SetState and its wrappers on one thread (the one that drives the component); State()
// may be read from any thread.
class TjzStateComponent : public TjzLoggableComponent {
 public:
  explicit TjzStateComponent(TComponent* owner);

  TjzComponentState State() const { return state_.load(std::memory_order_acquire); }
  const TNotifyEvent& OnStateChange() const { return on_state_change_; }
  void SetOnStateChange(TNotifyEvent handler) { on_state_change_ = std::move(handler); }

  // Pass in states 0, 7 and 8; otherwise raise EjzServerComponentError 1285.
  virtual void CheckInactive();
  // Passes in state 3 only; otherwise raises EjzServerComponentError 1286.
  virtual void CheckActive();

  // A target above 8 is unreachable like any other.
  virtual void SetState(TjzComponentState target);
  // SetState with StateInactive, StateStarted and StateStopped.
  virtual void Inactivate();
  virtual void Startup();
  virtual void Stop();

 protected:
  virtual void EnterInitializing() = 0;
  virtual void EnterShuttingDown() = 0;
  virtual void EnterInactive() = 0;
  virtual void EnterStarting() = 0;

  // The ways in which the state walks of the component classes differ; the defaults are this
  // class's own walk.
  struct StateWalk {
    // Whether the entry action runs after the new state is stored (State() reads the state it
    // enters) or before (State() still reads the state it leaves).
    enum class Entry { kAfterStore, kBeforeStore };
    // Which states have an entry action: kWalkStatesOnly 0, 1, 2 and 4; kStopStatesToo as well 6
    // (EnterInactive) and 5 (EnterShuttingDown).
    enum class EntryMap { kWalkStatesOnly, kStopStatesToo };

    Entry entry = Entry::kAfterStore;
    EntryMap entry_map = EntryMap::kWalkStatesOnly;
    // Drives the dependents before each step; `next` is the step's state, `target` the walk's.
    // None by default.
    std::function<void(TjzComponentState next, TjzComponentState target)> drive_dependents;
    // Takes each step in place of the store, the entry action and the event (a nested walk of the
    // class below). A step that leaves the component elsewhere than at `next` ends the walk, so a
    // step that was refused is not asked again for ever.
    std::function<void(TjzComponentState next)> step;
  };

  // The state walk: from the state at the call, one table step at a time towards target; each
  // step drives the dependents, then is taken as the walk says. Nothing for the current state or
  // a target above 8; a target the table does not reach from where the walk stands ends it. An
  // exception from any part of it restores the state at the call (nothing else is undone) and
  // passes on.
  void WalkStates(TjzComponentState target, const StateWalk& walk);

  // For descendants: stores a state without any action.
  void AssignState(TjzComponentState state) { state_.store(state, std::memory_order_release); }
  // A teardown step (RunTeardownStep: nothing leaves it) that walks the component to StateInactive
  // unless it is there already.
  void TeardownToInactive();

  void BeforeDestruction() override;

 private:
  void RunEntryAction(TjzComponentState state, StateWalk::EntryMap map);

  std::atomic<TjzComponentState> state_{StateInactive};
  TNotifyEvent on_state_change_;
};

// Unit start-up and exit, called from InitializeUnits / FinalizeUnits only.
namespace unit_jzllcomp {
// Creates ServerCmpStringTable. Raises EjzStringResourceError.
void Initialize();
// Frees ServerCmpStringTable.
void Finalize();
}  // namespace unit_jzllcomp
