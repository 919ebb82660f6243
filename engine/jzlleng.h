#pragma once
// The server engine base that every engine derives from, with the registry of engines, the
// interest map an engine owns, and the engine monitors that watch an engine.

#include <cstdint>
#include <vector>

#include "engine/jzhash.h"
#include "engine/jzllbase.h"
#include "engine/jzllcomp.h"

class TjzBaseServerEngine;

// Every engine from its construction to its destruction: a thread list of TjzIntListItems keyed
// by the engine's address. Made by the unit's start-up and freed by its exit; nullptr outside that
// time (engines made then are not registered). Changed under its write side.
extern TjzThreadList* EngineRegistry;

// A two-way map between keys and values: for each key the values it is interested in, and for
// each value the keys. Keys and values are pointer-sized (objects may be keyed by address).
// A pair is held once; the last pair of a key or of a value takes that key or value out.
// Thread: every operation takes the structure's portal (the write side to change, the read side
// to look), so any thread may call it.
class TjzInterestStructure : public TjzObject {
 public:
  TjzInterestStructure();
  ~TjzInterestStructure() override;

  // Nothing when the pair is registered already.
  void AddInterest(TjzHashKey key, TjzHashKey value);
  // Every pair of the key; nothing for an unknown key.
  void RemoveInterests(TjzHashKey key);
  // Nothing for a pair that is not registered.
  void RemoveInterest(TjzHashKey key, TjzHashKey value);

  // The values of a key, and the keys of a value, ascending; empty when unknown.
  std::vector<TjzHashKey> ValuesOf(TjzHashKey key);
  std::vector<TjzHashKey> KeysOf(TjzHashKey value);
  // Keys with at least one value; values with at least one key.
  int KeyCount();
  int ValueCount();

  TjzReadWritePortal& Portal() { return *portal_; }

 private:
  TjzHash* keys_;               // owned; key -> TjzList of TjzIntListItems, one per value
  TjzHash* values_;             // owned; value -> TjzList of TjzIntListItems, one per key
  TjzReadWritePortal* portal_;  // owned
};

// The abstract server engine: its life cycle, its monitors and its interest map. Its engine
// operations are supplied by the concrete engine.
//
// Monitors: a TjzBaseEngineMonitor that becomes a dependent joins the monitor list, in order of
// registration (a monitor that the list cannot take is no dependent either: AddDependent raises
// EOutOfMemory and changes nothing); when it leaves, its interests (the monitor's address as key)
// are dropped too.
// SetState steps the monitors along with the engine (see there).
// Destruction: to StateInactive while the engine is whole, kNotifyDestroying to the dependents,
// the monitor list and the interest map freed, then the engine leaves the registry.
// Thread: SetState on the thread that drives the engine; the monitor list and the interest map
// take their own locks, and registered objects are freed on the thread that drives them.
class TjzBaseServerEngine : public TjzStateComponent {
 public:
  explicit TjzBaseServerEngine(TComponent* owner);
  ~TjzBaseServerEngine() override;

  void AddDependent(TjzComponent* component) override;
  void RemoveDependent(TjzComponent* component) override;

  // Steps towards the target through the transition table; for each step every monitor, the last
  // registered first, is set to the next state, then State := next, its entry action (0 and 6
  // EnterInactive, 1 EnterInitializing, 2 EnterStarting, 4 and 5 EnterShuttingDown; none for the
  // others), then OnStateChange. Nothing for the current state; the walk ends where the table
  // makes no move. An exception restores the state at the call and passes on.
  void SetState(TjzComponentState target) override;

  // The IsReadOnly and NoAutoSaveCfg properties: the concrete engine answers them; here they
  // raise EAbstractError.
  virtual bool GetNoAutoSaveCfg();
  virtual bool GetIsReadOnly();
  virtual void SetNoAutoSaveCfg(bool value);
  virtual void SetIsReadOnly(bool value);

  // The interest map's operations (see TjzInterestStructure).
  virtual void AddInterest(TjzHashKey key, TjzHashKey value);
  virtual void RemoveInterests(TjzHashKey key);
  virtual void RemoveInterest(TjzHashKey key, TjzHashKey value);
  // nullptr once the engine is being destroyed.
  TjzInterestStructure* Interests() const { return interests_; }

  int MonitorCount() const;

 protected:
  void BeforeDestruction() override;

 private:
  TjzInterestStructure* interests_;  // owned
  TjzThreadList* monitors_;          // owned; keys are TjzBaseEngineMonitor*
};

// A component that watches a server engine. Its state follows the engine's (the engine sets it);
// its entry actions do nothing.
class TjzBaseEngineMonitor : public TjzStateComponent {
 public:
  explicit TjzBaseEngineMonitor(TComponent* owner);

  TjzBaseServerEngine* ServerEngine() const { return server_engine_; }
  // Leaves the old engine and joins the new one (nullptr: none); nothing when unchanged.
  virtual void SetServerEngine(TjzBaseServerEngine* engine);

  // Forgets the engine when it goes away.
  void ReceiveNotification(NotifyOperation operation, TjzComponent* sender, std::intptr_t data) override;

 protected:
  void EnterInitializing() override {}
  void EnterShuttingDown() override {}
  void EnterInactive() override {}
  void EnterStarting() override {}

  void BeforeDestruction() override;

 private:
  TjzBaseServerEngine* server_engine_ = nullptr;  // not owned
};

// Unit start-up and exit, called from InitializeUnits / FinalizeUnits only.
namespace unit_jzlleng {
// Creates EngineRegistry.
void Initialize();
// Frees EngineRegistry (the engines still registered are not freed).
void Finalize();
}  // namespace unit_jzlleng
