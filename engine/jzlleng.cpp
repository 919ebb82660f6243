#include "engine/jzlleng.h"

#include <utility>

#include "classlib/sysutils.h"
#include "engine/jzllcomm.h"

TjzThreadList* EngineRegistry = nullptr;

namespace {

// The list of one key's values (or one value's keys), as the maps hold it.
TjzList* ListOf(TjzHash& map, TjzHashKey key) {
  return static_cast<TjzList*>(map.Get(key));
}

void FreeList(TjzBaseHashTable&, void* list) {
  // The list frees its items, last first, as it goes.
  Free(static_cast<TjzList*>(list));
}

// Adds the entry to the key's list, making the list when the key is new.
void AddEntry(TjzHash& map, TjzHashKey key, TjzHashKey entry) {
  TjzList* list = ListOf(map, key);
  if (list == nullptr) {
    list = new TjzList();
    try {
      map.Add(key, list);
    } catch (...) {
      list->Free();
      throw;
    }
  }
  const std::intptr_t wanted = entry;
  if (list->Exists(&wanted)) return;
  try {
    // No holder tracking: the entry belongs to this list alone, which frees it.
    list->InsertOrFree(new TjzIntListItem(entry, false));
  } catch (...) {
    if (list->IsEmpty()) map.Remove(key);  // no key is left without an entry
    throw;
  }
}

// Takes the entry out of the key's list, and the key out of the map when its list is empty.
void RemoveEntry(TjzHash& map, TjzHashKey key, TjzHashKey entry) {
  TjzList* list = ListOf(map, key);
  if (list == nullptr) return;
  const std::intptr_t wanted = entry;
  list->Delete(&wanted);
  if (list->IsEmpty()) map.Remove(key);
}

std::vector<TjzHashKey> EntriesOf(TjzHash& map, TjzHashKey key) {
  std::vector<TjzHashKey> entries;
  if (const TjzList* list = ListOf(map, key)) {
    for (int i = 0; i < list->Count(); ++i)
      entries.push_back(static_cast<const TjzIntListItem*>(list->Items(i))->KeyValue());
  }
  return entries;
}

TjzHashKey AddressKey(const void* object) {
  return reinterpret_cast<TjzHashKey>(object);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TjzInterestStructure

TjzInterestStructure::TjzInterestStructure()
    : keys_(new TjzHash(0)), values_(new TjzHash(0)), portal_(new TjzReadWritePortal()) {
  keys_->SetOnDisposeData(FreeList);
  values_->SetOnDisposeData(FreeList);
}

TjzInterestStructure::~TjzInterestStructure() {
  keys_->Free();
  values_->Free();
  delete portal_;
}

void TjzInterestStructure::AddInterest(TjzHashKey key, TjzHashKey value) {
  TjzPortalWriteGuard write(portal_);
  AddEntry(*keys_, key, value);
  try {
    AddEntry(*values_, value, key);
  } catch (...) {
    // Both sides or neither.
    RemoveEntry(*keys_, key, value);
    throw;
  }
}

void TjzInterestStructure::RemoveInterests(TjzHashKey key) {
  TjzPortalWriteGuard write(portal_);
  const std::vector<TjzHashKey> values = EntriesOf(*keys_, key);
  for (auto it = values.rbegin(); it != values.rend(); ++it) RemoveEntry(*values_, *it, key);
  keys_->Remove(key);
}

void TjzInterestStructure::RemoveInterest(TjzHashKey key, TjzHashKey value) {
  TjzPortalWriteGuard write(portal_);
  RemoveEntry(*values_, value, key);
  RemoveEntry(*keys_, key, value);
}

std::vector<TjzHashKey> TjzInterestStructure::ValuesOf(TjzHashKey key) {
  TjzPortalReadGuard read(portal_);
  return EntriesOf(*keys_, key);
}

std::vector<TjzHashKey> TjzInterestStructure::KeysOf(TjzHashKey value) {
  TjzPortalReadGuard read(portal_);
  return EntriesOf(*values_, value);
}

int TjzInterestStructure::KeyCount() {
  TjzPortalReadGuard read(portal_);
  return keys_->Count();
}

int TjzInterestStructure::ValueCount() {
  TjzPortalReadGuard read(portal_);
  return values_->Count();
}

// ---------------------------------------------------------------------------------------------
// TjzBaseServerEngine

TjzBaseServerEngine::TjzBaseServerEngine(TComponent* owner)
    : TjzStateComponent(owner), interests_(new TjzInterestStructure()), monitors_(NewRegistrationList()) {
  if (EngineRegistry != nullptr) RegisterIn(*EngineRegistry, this);
}

TjzBaseServerEngine::~TjzBaseServerEngine() {
  // Left only when deleted without Free: the teardown could not run.
  delete monitors_;
  delete interests_;
  if (EngineRegistry != nullptr) UnregisterFrom(*EngineRegistry, this);
}

void TjzBaseServerEngine::BeforeDestruction() {
  // The state walk needs the monitor list: it runs first, while the engine is whole.
  RunTeardownStep(*this, [this] {
    if (State() != StateInactive) SetState(StateInactive);
  });
  RunTeardownStep(*this, [this] { NotifyDependents(kNotifyDestroying); });
  FreeAndNil(monitors_);
  FreeAndNil(interests_);
  if (EngineRegistry != nullptr) UnregisterFrom(*EngineRegistry, this);
  TjzStateComponent::BeforeDestruction();
}

void TjzBaseServerEngine::AddDependent(TjzComponent* component) {
  AddListedDependent<TjzStateComponent>(this, component, KindList<TjzBaseEngineMonitor>{monitors_});
}

void TjzBaseServerEngine::RemoveDependent(TjzComponent* component) {
  RemoveListedDependent<TjzStateComponent>(this, component, KindList<TjzBaseEngineMonitor>{monitors_});
  // A monitor that leaves takes its interests along.
  if (auto* monitor = dynamic_cast<TjzBaseEngineMonitor*>(component)) {
    if (interests_ != nullptr) RemoveInterests(AddressKey(monitor));
  }
}

int TjzBaseServerEngine::MonitorCount() const {
  if (monitors_ == nullptr) return 0;
  return static_cast<int>(RegistrationSnapshot(*monitors_).size());
}

void TjzBaseServerEngine::SetState(TjzComponentState target) {
  StateWalk walk;
  // Without its monitor list (late in the teardown) the engine walks as a plain state component.
  if (monitors_ != nullptr) {
    // An engine's own mapping: a Stopped engine counts as inactive, a Stopping one as shutting
    // down. The entry action runs after the store, as for any component.
    walk.entry_map = StateWalk::EntryMap::kStopStatesToo;
    // The monitors take each step first, the last registered first, and to the step's state: a
    // monitor never watches an engine in a state it has not reached itself.
    walk.drive_dependents = [this](TjzComponentState next, TjzComponentState) {
      const std::vector<void*> monitors = RegistrationSnapshot(*monitors_);
      for (auto it = monitors.rbegin(); it != monitors.rend(); ++it) {
        auto* monitor = static_cast<TjzBaseEngineMonitor*>(*it);
        if (monitors_ != nullptr && IsRegisteredIn(*monitors_, monitor)) monitor->SetState(next);
      }
    };
  }
  WalkStates(target, walk);
}

bool TjzBaseServerEngine::GetNoAutoSaveCfg() {
  throw EAbstractError("TjzBaseServerEngine.GetNoAutoSaveCfg is left to descendants");
}
bool TjzBaseServerEngine::GetIsReadOnly() {
  throw EAbstractError("TjzBaseServerEngine.GetIsReadOnly is left to descendants");
}
void TjzBaseServerEngine::SetNoAutoSaveCfg(bool value) {
  throw EAbstractError("TjzBaseServerEngine.SetNoAutoSaveCfg is left to descendants");
}
void TjzBaseServerEngine::SetIsReadOnly(bool value) {
  throw EAbstractError("TjzBaseServerEngine.SetIsReadOnly is left to descendants");
}

void TjzBaseServerEngine::AddInterest(TjzHashKey key, TjzHashKey value) {
  if (interests_ != nullptr) interests_->AddInterest(key, value);
}

void TjzBaseServerEngine::RemoveInterests(TjzHashKey key) {
  if (interests_ != nullptr) interests_->RemoveInterests(key);
}

void TjzBaseServerEngine::RemoveInterest(TjzHashKey key, TjzHashKey value) {
  if (interests_ != nullptr) interests_->RemoveInterest(key, value);
}

// ---------------------------------------------------------------------------------------------
// TjzBaseEngineMonitor

TjzBaseEngineMonitor::TjzBaseEngineMonitor(TComponent* owner) : TjzStateComponent(owner) {}

void TjzBaseEngineMonitor::BeforeDestruction() {
  RunTeardownStep(*this, [this] {
    if (TjzBaseServerEngine* engine = std::exchange(server_engine_, nullptr)) engine->RemoveDependent(this);
  });
  TjzStateComponent::BeforeDestruction();
}

void TjzBaseEngineMonitor::SetServerEngine(TjzBaseServerEngine* engine) {
  if (engine == server_engine_) return;
  if (server_engine_ != nullptr) server_engine_->RemoveDependent(this);
  server_engine_ = nullptr;
  if (engine != nullptr) engine->AddDependent(this);
  server_engine_ = engine;
}

void TjzBaseEngineMonitor::ReceiveNotification(NotifyOperation operation, TjzComponent* sender,
                                               std::intptr_t data) {
  TjzStateComponent::ReceiveNotification(operation, sender, data);
  if ((operation == kNotifyGoingAway || operation == kNotifyDestroying) && sender != nullptr &&
      sender == server_engine_) {
    server_engine_ = nullptr;
    sender->RemoveDependent(this);
  }
}

// ---------------------------------------------------------------------------------------------

namespace unit_jzlleng {

void Initialize() {
  if (EngineRegistry == nullptr) EngineRegistry = new TjzThreadList();
}

void Finalize() {
  FreeAndNil(EngineRegistry);
}

}  // namespace unit_jzlleng
