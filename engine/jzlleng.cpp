/*
 * Gives a server engine its bookkeeping and leaves its database work to descendants: nearly every
 * request method in the base throws EAbstractError. An engine holds a list of the monitors
 * attached to it and a two-way map that pairs interest keys with values. State changes pass
 * through the monitors before the engine takes each step, and a monitor that leaves has the
 * interests stored under its address erased. Teardown depends on order: the state walk and the
 * notice to dependents come first, while the monitor list and the map still exist, and both are
 * freed and nulled afterwards. A global registry, made by Initialize and dropped by Finalize,
 * tracks engines created while it exists.
 */
#include "engine/jzlleng.h"

#include <utility>

#include "engine/jzlleng_testing.h"
#include "classlib/sysutils.h"
#include "engine/jzllcomm.h"

// Null before Initialize and again after Finalize, so each use in the engine tests it first. An
// engine constructed while this is null is not entered later.
TjzThreadList* EngineRegistry = nullptr;

namespace {

// The list of one key's values (or one value's keys), as the maps hold it.
TjzList* ListOf(TjzHash& map, TjzHashKey key) {
  // The map stores untyped pointers. The cast holds because AddEntry is the one place that puts
  // data into these maps, and it stores nothing but TjzList objects.
  return static_cast<TjzList*>(map.Get(key));
}

// Dispose hook for both interest maps, which makes each map the owner of its lists. Code that
// removes a key must not touch that key's list afterwards.
void FreeList(TjzBaseHashTable&, void* list) {
  // The list frees its items, last first, as it goes.
  Free(static_cast<TjzList*>(list));
}

// Adds the entry to the key's list, making the list when the key is new.
void AddEntry(TjzHash& map, TjzHashKey key, TjzHashKey entry) {
  // Null here means the key is new. A key that is present has at least one entry, because AddEntry
  // and RemoveEntry both drop a key whose list is empty.
  TjzList* list = ListOf(map, key);
  if (list == nullptr) {
    list = new TjzList();
    try {
      map.Add(key, list);
    } catch (...) {
      // Until Add succeeds the map does not own the new list, so the dispose hook would not reach
      // it and it has to be freed here.
      list->Free();
      throw;
    }
  }
  // The list is searched through a pointer to the key value, so the entry needs a local variable
  // whose address can be passed.
  const std::intptr_t wanted = entry;
  // A repeated pair changes nothing, so an entry occurs once per list and a single RemoveEntry is
  // enough to undo several identical adds.
  if (list->Exists(&wanted)) return;
  try {
    // No holder tracking: the entry belongs to this list alone, which frees it.
    list->InsertOrFree(new TjzIntListItem(entry, false));
  } catch (...) {
    // The list is empty only if it was made by this very call. A list that already held entries
    // stays in the map with those entries intact.
    if (list->IsEmpty()) map.Remove(key);  // no key is left without an entry
    throw;
  }
}

// Takes the entry out of the key's list, and the key out of the map when its list is empty.
void RemoveEntry(TjzHash& map, TjzHashKey key, TjzHashKey entry) {
  // An unknown key is accepted silently, which lets the removal methods be called for pairs that
  // were not added.
  TjzList* list = ListOf(map, key);
  if (list == nullptr) return;
  const std::intptr_t wanted = entry;
  list->Delete(&wanted);
  // Removing the key also disposes of the list through FreeList, so the local list pointer is dead
  // after this line.
  if (list->IsEmpty()) map.Remove(key);
}

// Copies the entries out as plain keys, empty for an unknown key. Callers can then change or free
// the lists while looping over the copy, or use it after the portal is released.
std::vector<TjzHashKey> EntriesOf(TjzHash& map, TjzHashKey key) {
  std::vector<TjzHashKey> entries;
  if (const TjzList* list = ListOf(map, key)) {
    for (int i = 0; i < list->Count(); ++i)
      entries.push_back(static_cast<const TjzIntListItem*>(list->Items(i))->KeyValue());
  }
  return entries;
}

// Builds the message from the method name, so PackTable gives "TjzBaseServerEngine.PackTable is
// left to descendants". The noreturn mark is what lets methods with an integer result end in this
// call without a return statement.
[[noreturn]] void AbstractOperation(const char* name) {
  throw EAbstractError(std::string("TjzBaseServerEngine.") + name + " is left to descendants");
}

// Turns an object's address into an interest key. The object is not read through it, and the key
// identifies the object only while it lives, so interests stored under it have to go before the
// address can be reused.
TjzHashKey AddressKey(const void* object) {
  return reinterpret_cast<TjzHashKey>(object);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TjzInterestStructure

TjzInterestStructure::TjzInterestStructure()
    : keys_(new TjzHash(0)), values_(new TjzHash(0)), portal_(new TjzReadWritePortal()) {
  // The hooks turn the maps into owners of their lists. They are set before the first add, because
  // without them a removed key or a freed map would leave its list allocated.
  keys_->SetOnDisposeData(FreeList);
  values_->SetOnDisposeData(FreeList);
}

// Freeing the maps disposes of the lists still in them. No guard is taken here, so no other thread
// may still be using the structure when it is destroyed.
TjzInterestStructure::~TjzInterestStructure() {
  keys_->Free();
  values_->Free();
  delete portal_;
}

// Stores the pair twice, once from each side, under one write guard so that readers never see half
// of it. After the pairs (7, 1), (7, 2) and (8, 1), keys_ holds 7 with 1 and 2, and 8 with 1,
// while values_ holds 1 with 7 and 8, and 2 with 7.
void TjzInterestStructure::AddInterest(TjzHashKey key, TjzHashKey value) {
  TjzPortalWriteGuard write(portal_);
  AddEntry(*keys_, key, value);
  try {
    // The arguments are swapped: in values_ the value is the map key and the interest key is the
    // list entry.
    AddEntry(*values_, value, key);
  } catch (...) {
    // Both sides or neither.
    RemoveEntry(*keys_, key, value);
    throw;
  }
}

// Uses the key's own list to find the values that point back at it, so values_ need not be
// searched as a whole. With the pairs (7, 1), (7, 2) and (8, 1), removing 7 drops value 2
// altogether and leaves value 1 with 8.
void TjzInterestStructure::RemoveInterests(TjzHashKey key) {
  TjzPortalWriteGuard write(portal_);
  // This must be read before anything is removed: once key 7 is gone from keys_, nothing tells
  // which lists in values_ still mention it.
  const std::vector<TjzHashKey> values = EntriesOf(*keys_, key);
  for (auto it = values.rbegin(); it != values.rend(); ++it) RemoveEntry(*values_, *it, key);
  // Drops the whole list in one go instead of entry by entry, since the back references are
  // already gone.
  keys_->Remove(key);
}

// Removes the pair from both sides under one write guard. A side whose list becomes empty loses
// its map key too, so the counts cover only keys and values still in use.
void TjzInterestStructure::RemoveInterest(TjzHashKey key, TjzHashKey value) {
  TjzPortalWriteGuard write(portal_);
  RemoveEntry(*values_, value, key);
  RemoveEntry(*keys_, key, value);
}

// Returns a copy made while the read guard is held, so the result stays valid when another thread
// changes the map afterwards. The same holds for KeysOf.
std::vector<TjzHashKey> TjzInterestStructureTesting::ValuesOf(TjzInterestStructure& map, TjzHashKey key) {
  TjzPortalReadGuard read(map.portal_);
  return EntriesOf(*map.keys_, key);
}

std::vector<TjzHashKey> TjzInterestStructureTesting::KeysOf(TjzInterestStructure& map, TjzHashKey value) {
  TjzPortalReadGuard read(map.portal_);
  return EntriesOf(*map.values_, value);
}

// Counts distinct keys, not pairs: (7, 1) and (7, 2) make one key here and two values in
// ValueCount.
int TjzInterestStructureTesting::KeyCount(TjzInterestStructure& map) {
  TjzPortalReadGuard read(map.portal_);
  return map.keys_->Count();
}

int TjzInterestStructureTesting::ValueCount(TjzInterestStructure& map) {
  TjzPortalReadGuard read(map.portal_);
  return map.values_->Count();
}

// ---------------------------------------------------------------------------------------------
// TjzBaseServerEngine

TjzBaseServerEngine::TjzBaseServerEngine(TComponent* owner)
    : TjzStateComponent(owner), interests_(new TjzInterestStructure()), monitors_(NewRegistrationList()) {
  // Skipped when the registry does not exist, so engines can be built before Initialize has run or
  // after Finalize.
  if (EngineRegistry != nullptr) RegisterIn(*EngineRegistry, this);
}

TjzBaseServerEngine::~TjzBaseServerEngine() {
  // Left only when deleted without Free: the teardown could not run.
  delete monitors_;
  // After a normal teardown both pointers are null by now, and deleting a null pointer does
  // nothing.
  delete interests_;
  if (EngineRegistry != nullptr) UnregisterFrom(*EngineRegistry, this);
}

// Takes the engine apart in dependency order: state, notification, lists, registry, then the base
// class. Moving a later step ahead of an earlier one would take away something the earlier one
// still uses.
void TjzBaseServerEngine::BeforeDestruction() {
  // The state walk needs the monitor list: it runs first, while the engine is whole.
  RunTeardownStep(*this, [this] {
    // An engine that is already inactive skips the walk, so its monitors get no further state
    // calls from here.
    if (State() != StateInactive) SetState(StateInactive);
  });
  // Both lists must still exist at this point: a monitor answers this notice by calling
  // RemoveDependent, which takes it off monitors_ and erases its interests.
  RunTeardownStep(*this, [this] { NotifyDependents(kNotifyDestroying); });
  // The null left behind matters as much as the freeing. It makes SetState fall back to the plain
  // walk, MonitorCount return 0 and the interest methods do nothing for calls that come later in
  // the teardown.
  FreeAndNil(monitors_);
  FreeAndNil(interests_);
  if (EngineRegistry != nullptr) UnregisterFrom(*EngineRegistry, this);
  TjzStateComponent::BeforeDestruction();
}

// Pairs the monitor type with monitors_ and leaves the listing to the shared helper.
// RemoveDependent has to name the same pair, so that a component is looked for where it was
// entered.
void TjzBaseServerEngine::AddDependent(TjzComponent* component) {
  AddListedDependent<TjzStateComponent>(this, component, KindList<TjzBaseEngineMonitor>{monitors_});
}

void TjzBaseServerEngine::RemoveDependent(TjzComponent* component) {
  RemoveListedDependent<TjzStateComponent>(this, component, KindList<TjzBaseEngineMonitor>{monitors_});
  // A monitor that leaves takes its interests along.
  if (auto* monitor = dynamic_cast<TjzBaseEngineMonitor*>(component)) {
    // Erases only what was added with the monitor's address as the key. Interests stored under
    // another key stay until they are removed by that key.
    if (interests_ != nullptr) RemoveInterests(AddressKey(monitor));
  }
}

int TjzServerEngineTesting::MonitorCount(const TjzBaseServerEngine& engine) {
  // The list is null once the teardown has freed it.
  if (engine.monitors_ == nullptr) return 0;
  return static_cast<int>(RegistrationSnapshot(*engine.monitors_).size());
}

// Fills in a description of the walk and hands it to WalkStates, which does the stepping. The
// lambda captures this engine and is used only within this call.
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
      // A monitor's state change may attach or detach monitors, so the loop runs over a copy. One
      // that joins during the step is not in the copy and is not driven in this step.
      const std::vector<void*> monitors = RegistrationSnapshot(*monitors_);
      // With monitors A, B and C registered in that order, the calls go to C, then B, then A.
      for (auto it = monitors.rbegin(); it != monitors.rend(); ++it) {
        auto* monitor = static_cast<TjzBaseEngineMonitor*>(*it);
        // Checked again for each monitor, because an earlier one may have caused this one to leave
        // or the list to be freed. If C's step destroys A, A's pointer is only compared with the
        // list and not followed. The monitor gets the step's state, not the final target, so a
        // walk of two steps calls it twice.
        if (monitors_ != nullptr && IsRegisteredIn(*monitors_, monitor)) monitor->SetState(next);
      }
    };
  }
  WalkStates(target, walk);
}

// The four accessors for these two settings store nothing in the base and throw on reading as well
// as writing. A descendant has to supply both directions before either setting can be used.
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

// Unlike the operations further down, the two forwarding methods do not throw, so a descendant may
// leave them alone. The reference parameters are not written, so a caller must not read them as
// results unless it set them beforehand.
std::int32_t TjzBaseServerEngine::ForwardRequest(TjzHandle, std::int32_t, std::int32_t, const void*,
                                                 std::int32_t, std::uint8_t, void*&, std::int32_t&,
                                                 std::uint8_t) {
  return 0;
}

std::int32_t TjzBaseServerEngine::ForwardPost(TjzHandle, std::int32_t, std::int32_t, const void*,
                                              std::int32_t) {
  return 0;
}

// From here to the interest methods, each operation throws before it reads an argument or writes
// an output. Callers of an operation that was not overridden therefore get an exception, not a
// status code, and their output variables keep the old values.
std::int32_t TjzBaseServerEngine::GetServerNames(TStrings*, std::int32_t) {
  AbstractOperation("GetServerNames");
}

// The logging methods throw too. A descendant that logs from its own error handling must override
// them, or EAbstractError would leave the handler in place of the error being reported.
void TjzBaseServerEngine::LogString(std::string_view) {
  AbstractOperation("LogString");
}

void TjzBaseServerEngine::LogStrings(const std::vector<std::string>&) {
  AbstractOperation("LogStrings");
}

void TjzBaseServerEngine::LogFormat(std::string_view, const TVarRecs&) {
  AbstractOperation("LogFormat");
}

std::int32_t TjzBaseServerEngine::CommitTransaction(TjzHandle) {
  AbstractOperation("CommitTransaction");
}

std::int32_t TjzBaseServerEngine::RollbackTransaction(TjzHandle) {
  AbstractOperation("RollbackTransaction");
}

std::int32_t TjzBaseServerEngine::StartTransaction(TjzHandle, bool) {
  AbstractOperation("StartTransaction");
}

std::int32_t TjzBaseServerEngine::StartTransactionWith(TjzHandle, bool, const std::vector<TjzHandle>&) {
  AbstractOperation("StartTransactionWith");
}

std::int32_t TjzBaseServerEngine::AddClient(TjzHandle&, std::string_view, std::string_view, std::int32_t,
                                            const std::uint32_t&) {
  AbstractOperation("AddClient");
}

std::int32_t TjzBaseServerEngine::AddClientEx(TjzHandle&, std::string_view, std::string_view, std::int32_t,
                                              std::int32_t, const std::uint32_t&) {
  AbstractOperation("AddClientEx");
}

std::int32_t TjzBaseServerEngine::RemoveClient(TjzHandle) {
  AbstractOperation("RemoveClient");
}

std::int32_t TjzBaseServerEngine::SetClientTimeout(TjzHandle, std::int32_t) {
  AbstractOperation("SetClientTimeout");
}

std::int32_t TjzBaseServerEngine::AddSession(TjzHandle, std::int32_t, TjzHandle&) {
  AbstractOperation("AddSession");
}

std::int32_t TjzBaseServerEngine::SessionRequest517(TjzHandle) {
  AbstractOperation("SessionRequest517");
}

std::int32_t TjzBaseServerEngine::SessionCount(TjzHandle, std::int32_t&) {
  AbstractOperation("SessionCount");
}

std::int32_t TjzBaseServerEngine::GetCurrentSession(TjzHandle, TjzHandle&) {
  AbstractOperation("GetCurrentSession");
}

std::int32_t TjzBaseServerEngine::RemoveSession(TjzHandle, TjzHandle) {
  AbstractOperation("RemoveSession");
}

std::int32_t TjzBaseServerEngine::SetCurrentSession(TjzHandle, TjzHandle) {
  AbstractOperation("SetCurrentSession");
}

std::int32_t TjzBaseServerEngine::SetSessionTimeout(TjzHandle, TjzHandle, std::int32_t) {
  AbstractOperation("SetSessionTimeout");
}

std::int32_t TjzBaseServerEngine::AddAlias(std::string_view, std::string_view, std::uint8_t, TjzHandle) {
  AbstractOperation("AddAlias");
}

std::int32_t TjzBaseServerEngine::ListAliases(TjzRecordList&, TjzHandle) {
  AbstractOperation("ListAliases");
}

std::int32_t TjzBaseServerEngine::RecoveryAliasList(TjzRecordList&) {
  AbstractOperation("RecoveryAliasList");
}

std::int32_t TjzBaseServerEngine::AliasRequest264(std::string_view, std::string_view, std::uint8_t,
                                                  TjzHandle) {
  AbstractOperation("AliasRequest264");
}

std::int32_t TjzBaseServerEngine::CloseDatabase(TjzHandle) {
  AbstractOperation("CloseDatabase");
}

std::int32_t TjzBaseServerEngine::DeleteAlias(std::string_view, TjzHandle) {
  AbstractOperation("DeleteAlias");
}

std::int32_t TjzBaseServerEngine::GetAliasPath(std::string_view, std::string&, TjzHandle) {
  AbstractOperation("GetAliasPath");
}

std::int32_t TjzBaseServerEngine::DatabaseQuery266(TjzHandle, std::int32_t&) {
  AbstractOperation("DatabaseQuery266");
}

std::int32_t TjzBaseServerEngine::ModifyAlias(TjzHandle, std::string_view, std::string_view, std::string_view,
                                              std::uint8_t) {
  AbstractOperation("ModifyAlias");
}

std::int32_t TjzBaseServerEngine::OpenDatabase(TjzHandle, std::string_view, std::uint8_t, std::uint8_t,
                                               std::int32_t, TjzHandle&) {
  AbstractOperation("OpenDatabase");
}

std::int32_t TjzBaseServerEngine::OpenDatabaseByPath(TjzHandle, std::string_view, std::uint8_t, std::uint8_t,
                                                     std::int32_t, TjzHandle&) {
  AbstractOperation("OpenDatabaseByPath");
}

std::int32_t TjzBaseServerEngine::SetDatabaseTimeout(TjzHandle, std::int32_t) {
  AbstractOperation("SetDatabaseTimeout");
}

std::int32_t TjzBaseServerEngine::TableExists(TjzHandle, std::string_view, bool&) {
  AbstractOperation("TableExists");
}

std::int32_t TjzBaseServerEngine::ListTables(TjzHandle, std::string_view, TjzRecordList&) {
  AbstractOperation("ListTables");
}

std::int32_t TjzBaseServerEngine::TableQuery270(TjzHandle, std::string_view, std::uint8_t&) {
  AbstractOperation("TableQuery270");
}

std::int32_t TjzBaseServerEngine::GetTaskStatus(std::int32_t, TjzHandle, bool&, TjzTaskStatus&) {
  AbstractOperation("GetTaskStatus");
}

std::int32_t TjzBaseServerEngine::AddIndex(TjzHandle, TjzHandle, std::string_view, const IndexDescriptor&) {
  AbstractOperation("AddIndex");
}

std::int32_t TjzBaseServerEngine::CreateTable(TjzHandle, bool, std::string_view, std::uint8_t,
                                              TjzDataDictionary&) {
  AbstractOperation("CreateTable");
}

std::int32_t TjzBaseServerEngine::DeleteTable(TjzHandle, std::string_view) {
  AbstractOperation("DeleteTable");
}

std::int32_t TjzBaseServerEngine::DropIndex(TjzHandle, TjzHandle, std::string_view, std::string_view,
                                            std::int32_t) {
  AbstractOperation("DropIndex");
}

std::int32_t TjzBaseServerEngine::EmptyTable(TjzHandle, TjzHandle, std::string_view) {
  AbstractOperation("EmptyTable");
}

std::int32_t TjzBaseServerEngine::GetTableValue1308(TjzHandle, std::int32_t&) {
  AbstractOperation("GetTableValue1308");
}

std::int32_t TjzBaseServerEngine::GetTableDictionary(TjzHandle, std::string_view, std::int32_t, TStream*) {
  AbstractOperation("GetTableDictionary");
}

std::int32_t TjzBaseServerEngine::GetTableRecordCount(TjzHandle, std::int32_t&) {
  AbstractOperation("GetTableRecordCount");
}

std::int32_t TjzBaseServerEngine::GetTableValue1309(TjzHandle, std::int32_t&) {
  AbstractOperation("GetTableValue1309");
}

std::int32_t TjzBaseServerEngine::OpenTableCursor(TjzHandle, std::string_view, std::uint8_t, std::string_view,
                                                  std::int32_t, std::uint8_t, std::uint8_t, std::int32_t,
                                                  TjzHandle&, TStream*) {
  AbstractOperation("OpenTableCursor");
}

std::int32_t TjzBaseServerEngine::PackTable(TjzHandle, std::string_view, std::int32_t&) {
  AbstractOperation("PackTable");
}

std::int32_t TjzBaseServerEngine::ReindexTable(TjzHandle, std::string_view, std::string_view, std::int32_t,
                                               std::int32_t&) {
  AbstractOperation("ReindexTable");
}

std::int32_t TjzBaseServerEngine::RenameTable(TjzHandle, std::string_view, std::string_view) {
  AbstractOperation("RenameTable");
}

std::int32_t TjzBaseServerEngine::RestructureTable(TjzHandle, std::string_view, TjzDataDictionary&,
                                                   const TStrings*, std::int32_t&) {
  AbstractOperation("RestructureTable");
}

std::int32_t TjzBaseServerEngine::SetTableValue1307(TjzHandle, std::int32_t) {
  AbstractOperation("SetTableValue1307");
}

std::int32_t TjzBaseServerEngine::TableQuery1310(TjzHandle, std::string_view, std::int32_t&) {
  AbstractOperation("TableQuery1310");
}

std::int32_t TjzBaseServerEngine::IsTableLocked(TjzHandle, std::uint8_t, bool&) {
  AbstractOperation("IsTableLocked");
}

std::int32_t TjzBaseServerEngine::AcquireTableLock(TjzHandle, std::uint8_t) {
  AbstractOperation("AcquireTableLock");
}

std::int32_t TjzBaseServerEngine::ReleaseTableLock(TjzHandle, std::uint8_t) {
  AbstractOperation("ReleaseTableLock");
}

std::int32_t TjzBaseServerEngine::CloneServerCursor(TjzHandle, std::uint8_t, TjzHandle&) {
  AbstractOperation("CloneServerCursor");
}

std::int32_t TjzBaseServerEngine::CloseServerCursor(TjzHandle) {
  AbstractOperation("CloseServerCursor");
}

std::int32_t TjzBaseServerEngine::CompareCursorBookmarks(TjzHandle, const void*, const void*, std::int32_t&) {
  AbstractOperation("CompareCursorBookmarks");
}

std::int32_t TjzBaseServerEngine::CursorPairRequest1808(TjzHandle, TjzHandle, std::uint8_t) {
  AbstractOperation("CursorPairRequest1808");
}

std::int32_t TjzBaseServerEngine::CursorRequest1809(TjzHandle) {
  AbstractOperation("CursorRequest1809");
}

std::int32_t TjzBaseServerEngine::GetCursorBookmark(TjzHandle, void*) {
  AbstractOperation("GetCursorBookmark");
}

std::int32_t TjzBaseServerEngine::GetBookmarkSize(TjzHandle, std::int32_t&) {
  AbstractOperation("GetBookmarkSize");
}

std::int32_t TjzBaseServerEngine::CursorStreamQuery1545(TjzHandle, std::uint8_t, TStream*) {
  AbstractOperation("CursorStreamQuery1545");
}

std::int32_t TjzBaseServerEngine::OverrideCursorFilter(TjzHandle, const void*, std::int32_t) {
  AbstractOperation("OverrideCursorFilter");
}

std::int32_t TjzBaseServerEngine::ResetCursorRange(TjzHandle) {
  AbstractOperation("ResetCursorRange");
}

std::int32_t TjzBaseServerEngine::RestoreCursorFilter(TjzHandle) {
  AbstractOperation("RestoreCursorFilter");
}

std::int32_t TjzBaseServerEngine::SetCursorRange(TjzHandle, bool, std::int32_t, std::int32_t, const void*,
                                                 bool, std::int32_t, std::int32_t, const void*, bool) {
  AbstractOperation("SetCursorRange");
}

std::int32_t TjzBaseServerEngine::SetCursorTimeout(TjzHandle, std::int32_t) {
  AbstractOperation("SetCursorTimeout");
}

std::int32_t TjzBaseServerEngine::SetToBegin(TjzHandle) {
  AbstractOperation("SetToBegin");
}

std::int32_t TjzBaseServerEngine::SetToBookmark(TjzHandle, const void*) {
  AbstractOperation("SetToBookmark");
}

std::int32_t TjzBaseServerEngine::SetToCursor(TjzHandle, TjzHandle) {
  AbstractOperation("SetToCursor");
}

std::int32_t TjzBaseServerEngine::SetToEnd(TjzHandle) {
  AbstractOperation("SetToEnd");
}

std::int32_t TjzBaseServerEngine::SetToKey(TjzHandle, std::uint8_t, bool, std::int32_t, std::int32_t,
                                           const void*) {
  AbstractOperation("SetToKey");
}

std::int32_t TjzBaseServerEngine::SwitchToIndex(TjzHandle, std::string_view, std::int32_t, bool) {
  AbstractOperation("SwitchToIndex");
}

std::int32_t TjzBaseServerEngine::SetCursorFilter(TjzHandle, const void*, std::int32_t) {
  AbstractOperation("SetCursorFilter");
}

std::int32_t TjzBaseServerEngine::DeleteCursorRecord(TjzHandle, void*) {
  AbstractOperation("DeleteCursorRecord");
}

std::int32_t TjzBaseServerEngine::RecordBatchRequest2061(TjzHandle, std::int32_t, std::int32_t, const void*,
                                                         std::int32_t*) {
  AbstractOperation("RecordBatchRequest2061");
}

std::int32_t TjzBaseServerEngine::RecordRequest2055(TjzHandle, const void*, void*) {
  AbstractOperation("RecordRequest2055");
}

std::int32_t TjzBaseServerEngine::FetchRecord(TjzHandle, std::uint8_t, void*) {
  AbstractOperation("FetchRecord");
}

std::int32_t TjzBaseServerEngine::FetchRecordBatch(TjzHandle, std::int32_t, std::int32_t, std::int32_t&,
                                                   void*, std::int32_t&) {
  AbstractOperation("FetchRecordBatch");
}

std::int32_t TjzBaseServerEngine::FetchRecordForKey(TjzHandle, bool, std::int32_t, std::int32_t, const void*,
                                                    void*, bool) {
  AbstractOperation("FetchRecordForKey");
}

std::int32_t TjzBaseServerEngine::FetchNextRecord(TjzHandle, std::uint8_t, void*) {
  AbstractOperation("FetchNextRecord");
}

std::int32_t TjzBaseServerEngine::FetchPriorRecord(TjzHandle, std::uint8_t, void*) {
  AbstractOperation("FetchPriorRecord");
}

std::int32_t TjzBaseServerEngine::InsertCursorRecord(TjzHandle, std::uint8_t, const void*) {
  AbstractOperation("InsertCursorRecord");
}

std::int32_t TjzBaseServerEngine::InsertCursorRecordBatch(TjzHandle, std::int32_t, std::int32_t, const void*,
                                                          std::int32_t*) {
  AbstractOperation("InsertCursorRecordBatch");
}

std::int32_t TjzBaseServerEngine::IsRecordLocked(TjzHandle, std::uint8_t, bool&) {
  AbstractOperation("IsRecordLocked");
}

std::int32_t TjzBaseServerEngine::ModifyCursorRecord(TjzHandle, const void*, bool) {
  AbstractOperation("ModifyCursorRecord");
}

std::int32_t TjzBaseServerEngine::ReleaseRecordLock(TjzHandle, bool) {
  AbstractOperation("ReleaseRecordLock");
}

std::int32_t TjzBaseServerEngine::CreateBLOB(TjzHandle, TjzBLOBNumber&) {
  AbstractOperation("CreateBLOB");
}

std::int32_t TjzBaseServerEngine::DeleteBLOB(TjzHandle, TjzBLOBNumber) {
  AbstractOperation("DeleteBLOB");
}

std::int32_t TjzBaseServerEngine::ListBLOBSegments(TjzHandle, TjzBLOBNumber, TStream*) {
  AbstractOperation("ListBLOBSegments");
}

std::int32_t TjzBaseServerEngine::ReadBLOB(TjzHandle, TjzBLOBNumber, std::int32_t, std::int32_t, void*,
                                           std::int32_t&) {
  AbstractOperation("ReadBLOB");
}

std::int32_t TjzBaseServerEngine::FreeBLOB(TjzHandle, TjzBLOBNumber, bool) {
  AbstractOperation("FreeBLOB");
}

std::int32_t TjzBaseServerEngine::GetBLOBLength(TjzHandle, TjzBLOBNumber, std::int32_t&) {
  AbstractOperation("GetBLOBLength");
}

std::int32_t TjzBaseServerEngine::TruncateBLOB(TjzHandle, TjzBLOBNumber, std::int32_t) {
  AbstractOperation("TruncateBLOB");
}

std::int32_t TjzBaseServerEngine::WriteBLOB(TjzHandle, TjzBLOBNumber, std::int32_t, std::int32_t,
                                            const void*) {
  AbstractOperation("WriteBLOB");
}

std::int32_t TjzBaseServerEngine::AddFileBLOB(TjzHandle, std::string_view, TjzBLOBNumber&) {
  AbstractOperation("AddFileBLOB");
}

std::int32_t TjzBaseServerEngine::AllocSQLStatement(TjzHandle, TjzHandle, std::int32_t, TjzHandle&) {
  AbstractOperation("AllocSQLStatement");
}

std::int32_t TjzBaseServerEngine::ExecSQL(TjzHandle, std::uint8_t, TjzHandle&, TStream*) {
  AbstractOperation("ExecSQL");
}

std::int32_t TjzBaseServerEngine::ExecSQLDirect(TjzHandle, TjzHandle, std::string_view, std::int32_t,
                                                std::uint8_t, TjzHandle&, TStream*) {
  AbstractOperation("ExecSQLDirect");
}

std::int32_t TjzBaseServerEngine::FreeSQLStatement(TjzHandle) {
  AbstractOperation("FreeSQLStatement");
}

std::int32_t TjzBaseServerEngine::PrepareSQL(TjzHandle, std::string_view, TStream*) {
  AbstractOperation("PrepareSQL");
}

std::int32_t TjzBaseServerEngine::SetSQLParams(TjzHandle, std::int32_t, const void*, const void*,
                                               std::int32_t, TStream*) {
  AbstractOperation("SetSQLParams");
}

std::int32_t TjzBaseServerEngine::GetServerDateTime(TDateTime&) {
  AbstractOperation("GetServerDateTime");
}

std::int32_t TjzBaseServerEngine::GetServerSystemTime(SYSTEMTIME&) {
  AbstractOperation("GetServerSystemTime");
}

std::int32_t TjzBaseServerEngine::GenerateGUID(GUID&) {
  AbstractOperation("GenerateGUID");
}

std::int32_t TjzBaseServerEngine::GetServerID(TjzServerID&) {
  AbstractOperation("GetServerID");
}

std::int32_t TjzBaseServerEngine::GetServerStatistics(TjzServerStatistics&) {
  AbstractOperation("GetServerStatistics");
}

std::int32_t TjzBaseServerEngine::StatisticsQuery2818(std::int32_t, std::int32_t&) {
  AbstractOperation("StatisticsQuery2818");
}

std::int32_t TjzBaseServerEngine::StatisticsQuery2819(std::int32_t, std::int32_t, TjzServerStatistics2819&) {
  AbstractOperation("StatisticsQuery2819");
}

// The three interest methods are real implementations, not placeholders. They pass the call to the
// map, which does its own locking, and quietly do nothing once the teardown has nulled it, so a
// late call from a departing monitor does no harm.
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

// Detaches here and not in the destructor, while the object is still a complete monitor that
// RemoveDependent can recognise by its type.
void TjzBaseEngineMonitor::BeforeDestruction() {
  RunTeardownStep(*this, [this] {
    // The pointer is cleared before the engine is called, so a notification that arrives during
    // the removal no longer matches server_engine_ and cannot start a second one.
    if (TjzBaseServerEngine* engine = std::exchange(server_engine_, nullptr)) engine->RemoveDependent(this);
  });
  TjzStateComponent::BeforeDestruction();
}

// Moves the monitor from one engine to another, and null just detaches it. Leaving the old engine
// also erases the interests held there under this monitor's address, and they are not carried over
// to the new one.
void TjzBaseEngineMonitor::SetServerEngine(TjzBaseServerEngine* engine) {
  // Without this test, setting the same engine again would detach and reattach the monitor, losing
  // its interests and moving it in the registration order.
  if (engine == server_engine_) return;
  if (server_engine_ != nullptr) server_engine_->RemoveDependent(this);
  server_engine_ = nullptr;
  if (engine != nullptr) engine->AddDependent(this);
  // Assigned only after AddDependent has returned. If that call throws, the monitor is left with
  // no engine instead of pointing at one that did not accept it.
  server_engine_ = engine;
}

void TjzBaseEngineMonitor::ReceiveNotification(NotifyOperation operation, TjzComponent* sender,
                                               std::intptr_t data) {
  TjzStateComponent::ReceiveNotification(operation, sender, data);
  // The null test is needed because a monitor without an engine has a null server_engine_, which a
  // null sender would match and then be called through. Notices from other components go no
  // further than the base class.
  if ((operation == kNotifyGoingAway || operation == kNotifyDestroying) && sender != nullptr &&
      sender == server_engine_) {
    // Cleared first, so the monitor no longer refers to the departing engine while it is being
    // taken off the engine's list.
    server_engine_ = nullptr;
    sender->RemoveDependent(this);
  }
}

// ---------------------------------------------------------------------------------------------

namespace unit_jzlleng {

// Calling this again keeps the existing registry and the engines already entered in it.
void Initialize() {
  if (EngineRegistry == nullptr) EngineRegistry = new TjzThreadList();
}

// Nulling the pointer lets engines that outlive the registry skip their unregistering, and lets a
// later Initialize make a new, empty one. Engines still alive at that time are not entered again.
void Finalize() {
  FreeAndNil(EngineRegistry);
}

}  // namespace unit_jzlleng
