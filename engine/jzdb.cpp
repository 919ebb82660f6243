// The connection components. Map: the tree and the deferred activation, the standalone list,
// clients and their log-in, sessions, databases and table proxies, the unit's start-up.
#include "engine/jzdb.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "classlib/forms/forms.h"
#include "classlib/streams.h"
#include "classlib/sysutils.h"
#include "engine/jzclcfg.h"
#include "engine/jzclreng.h"
#include "engine/jzdb_testing.h"
#include "engine/jzdbbase.h"
#include "engine/jzhash.h"
#include "engine/jzllexcp.h"
#include "engine/jzlllgcy.h"
#include "engine/jzlogdlg.h"
#include "engine/jzsrvdlg.h"
#include "platform/codepage.h"
#include "platform/scopeguard.h"

// Null until Initialize has run and again after Finalize. Client constructors and destructors test
// it for that reason, while the client look-ups assert it. The list refers to its clients without
// owning them.
TjzClientList* ClientList = nullptr;

namespace {

// Allocated when the first node is listed and deleted when the last one leaves, so null means that
// nothing waits. Code that calls into a node must test it again afterwards, because the vector
// itself may be gone. The nodes are not owned.
std::vector<TjzDBListItem*>* DeferredItems = nullptr;

// Lets a unique_ptr release class library objects through Free, so that dialogs, transports and
// engines made for one call are also torn down when an exception leaves the scope.
template <typename T>
struct FreeDeleter {
  void operator()(T* object) const { Free(object); }
};

// The first n characters of UTF-8 text (a byte that starts no character is taken as one).
std::string CutChars(std::string_view text, std::size_t n) {
  // The limit counts characters while i counts bytes. Cutting "aéb" to 2 characters takes the "a",
  // then the lead byte of "é" with its continuation byte, and returns 3 bytes, so a character is
  // not split.
  std::size_t i = 0, chars = 0;
  while (i < text.size() && chars < n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return std::string(text.substr(0, i));
}

// Overwrites a secret before its memory goes back.
void Wipe(std::string& secret) {
  // Writing through a volatile pointer keeps the compiler from dropping the zeroing as dead
  // stores. The clear has to come last, since the loop runs over the present size.
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

// The protocol and server name of the client configuration.
void ConfiguredServer(TjzProtocolType& protocol, std::string& server) {
  // The protocol that GetClientProtocol may store is replaced at once: the name it returns
  // decides, by way of ProtocolFromName.
  protocol = ptSingleUser;
  ShortString name;
  GetClientProtocol(protocol, name);
  protocol = ProtocolFromName(name.View());
  ShortStr<63> configured;
  GetClientServerName(configured);
  server = configured.Str();
}

// The object's address in decimal, which no two live objects share; the automatic names of
// clients, sessions and databases are built from it.
std::string AddressText(const void* p) {
  return std::to_string(reinterpret_cast<std::uintptr_t>(p));
}

// A name that an automatic naming finds free: value, else value0, value1 ...
template <typename Taken>
std::string FirstFreeName(const std::string& value, Taken taken) {
  // The search starts at value0. The bare value is not tried, because the callers get here after a
  // look-up has found it in use. With "Db", "Db0" and "Db1" taken, the result is "Db2".
  for (int n = 0;; ++n) {
    std::string candidate = value + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TjzDBList

TjzDBList::~TjzDBList() = default;

// The list stores nothing itself: its items are those dependents of the node that are list items,
// and other dependents are skipped. The result is a copy, so a caller may close or unlink children
// while it walks it, but the pointers do not keep a freed child alive.
std::vector<TjzDBListItem*> TjzDBList::Snapshot() const {
  std::vector<TjzDBListItem*> out;
  for (TjzComponent* c : node_->DependentsSnapshot())
    if (auto* item = dynamic_cast<TjzDBListItem*>(c)) out.push_back(item);
  return out;
}

int TjzDBList::Count() const {
  return static_cast<int>(Snapshot().size());
}

TjzDBListItem* TjzDBList::GetItem(int index) const {
  // The range check and the access use the same snapshot, so the index cannot go out of range
  // between the two.
  const auto items = Snapshot();
  const int count = static_cast<int>(items.size());
  Assert(index >= 0 && index < count, Format("%d not < %d", {index, count}));
  return items[static_cast<std::size_t>(index)];
}

bool TjzDBList::FindItem(std::string_view name, TjzDBListItem*& item) const {
  item = nullptr;
  if (name.empty()) return false;
  const auto items = Snapshot();
  // Walks from the end, so of several items with the same name the last in the list is found. An
  // empty name finds nothing, and item is null whenever the result is false.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (CompareNameText((*it)->DBName(), name) == 0) {
      item = *it;
      return true;
    }
  }
  return false;
}

int TjzDBList::IndexOf(const TjzDBListItem* item) const {
  const auto items = Snapshot();
  const auto it = std::find(items.begin(), items.end(), item);
  return it == items.end() ? -1 : static_cast<int>(it - items.begin());
}

void TjzDBList::DisposeItem(TjzDBListItem* item) {
  ::Free(item);
}

// ---------------------------------------------------------------------------------------------
// TjzDBListItem

TjzDBListItem::TjzDBListItem(TComponent* owner) : TjzComponent(owner) {
  children_ = CreateDBList();
}

TjzDBListItem::~TjzDBListItem() {
  // Deleted without Free: no entry of the deferred list or of the owner outlives the node.
  RemoveFromDeferredList();
  // After a normal teardown LinkOwner(nullptr) has already cleared owner_item_ and this does
  // nothing. It takes effect when BeforeDestruction did not run or its unlinking raised.
  if (owner_item_ != nullptr) owner_item_->RemoveDependent(this);
  owner_item_ = nullptr;
  delete children_;
}

void TjzDBListItem::BeforeDestruction() {
  // The flag lets the teardown run once. Dependents are told while the node is still linked and
  // whole, so that they can close and drop their pointer to it before it leaves its own owner.
  if (!torn_down_) {
    torn_down_ = true;
    RemoveFromDeferredList();
    NotifyDependents(kNotifyDestroying);
    try {
      LinkOwner(nullptr);
    } catch (...) {
      // The destructor unlinks once more, so no entry of the owner outlives the node.
    }
  }
  TjzComponent::BeforeDestruction();
}

TjzDBList* TjzDBListItem::CreateDBList() {
  return new TjzDBList(this);
}

void TjzDBListItem::PutOnDeferredList() {
  if (DeferredItems == nullptr) DeferredItems = new std::vector<TjzDBListItem*>();
  // A node is listed once however many of its properties are streamed: SetActive and SetOwnerName
  // both put it here.
  if (std::find(DeferredItems->begin(), DeferredItems->end(), this) == DeferredItems->end())
    DeferredItems->push_back(this);
}

void TjzDBListItem::RemoveFromDeferredList() {
  if (DeferredItems == nullptr) return;
  std::erase(*DeferredItems, this);
  // Removing the last node deletes the vector, so iterators and references into it must not be
  // held across this call.
  if (DeferredItems->empty()) {
    delete DeferredItems;
    DeferredItems = nullptr;
  }
}

std::vector<TjzDBListItem*> DeferredItemsSnapshot() {
  return DeferredItems == nullptr ? std::vector<TjzDBListItem*>() : *DeferredItems;
}

void ActivateDeferredItems() {
  if (DeferredItems == nullptr) return;
  // Levels run from clients (1) through sessions (2) and databases (3) to table proxies (4), so an
  // owner is activated before the nodes that hang on it. Within a level, the node listed last
  // comes first.
  for (int level = 1; level <= 4; ++level) {
    if (DeferredItems == nullptr) return;
    // Nodes freed or listed while the pass runs: each of this level is taken only while it is
    // still on the list.
    std::vector<TjzDBListItem*> round(DeferredItems->rbegin(), DeferredItems->rend());
    for (TjzDBListItem* node : round) {
      if (DeferredItems == nullptr) return;
      if (std::find(DeferredItems->begin(), DeferredItems->end(), node) == DeferredItems->end()) continue;
      if (node->level_ != level) continue;
      // Cleared before the activation, because SetActive merely records the request while a node
      // is still streaming.
      node->loading_ = false;
      node->in_deferred_pass_ = true;
      // Runs also when ActivateDeferred raises: the failed node leaves the list and is not tried
      // again, while the exception ends the pass and the nodes not yet reached stay listed. The
      // node must survive its own activation, since the destructor still writes to it.
      struct Done {
        TjzDBListItem* node;
        ~Done() {
          node->in_deferred_pass_ = false;
          node->RemoveFromDeferredList();
        }
      } done{node};
      node->ActivateDeferred();
    }
  }
}

void TjzDBListItem::SetActive(bool value) {
  if (Streaming()) {
    // Read as stored: the last value asked for while streaming is the one carried out.
    deferred_open_ = value;
    PutOnDeferredList();
    return;
  }
  // Opening works upwards: the owner is looked up by name if it is not linked and opened if it is
  // closed, and then the node opens itself. Opening a database therefore opens its session first.
  // Top-level nodes skip the owner part and need just a name.
  if (value == active_) return;
  if (value) {
    if (db_name_.empty()) RaiseDBErrorFmt(this, kErrorPropertyMissing, {db_name_property_});
    if (!is_top_level_) {
      if (GetOwnerName().empty()) RaiseDBError(this, kErrorNoOwnerName);
      if (owner_item_ == nullptr) SetOwner(FindOwnerOrRaise(owner_name_));
      if (!owner_item_->Active()) owner_item_->Open();
    }
    DoOpen();
    // Set after DoOpen has returned, so a failed open leaves the node closed. During DoOpen the
    // node still counts as inactive, and handlers called from there see it that way.
    active_ = true;
  } else {
    // When DoClose raises, active_ stays true. Callers that must go on regardless, such as
    // CloseQuietly, clear it themselves.
    DoClose();
    active_ = false;
  }
}

void TjzDBListItem::CheckActive() {
  if (!active_) RaiseMustBeOpen();
}

void TjzDBListItem::CheckInactive(bool close_it) {
  // With close_it an open node is closed without complaint; without it the call raises the node's
  // own "must be closed" error.
  if (!active_) return;
  if (close_it)
    Close();
  else
    RaiseMustBeClosed();
}

void TjzDBListItem::SetDBName(const std::string& name) {
  // An open node is closed by a new name. SetClientName refuses such a change before it gets here,
  // but SetSessionName and SetDatabaseName rely on this close.
  CheckInactive(true);
  db_name_ = name;
}

TjzDBListItem* TjzDBListItem::GetOwner() {
  // The getter links the owner on first use, so calling it can change the node: a found owner goes
  // through SetOwner, which closes an open node and tells the dependents. Code that runs during a
  // close reads the link without this look-up.
  if (owner_item_ == nullptr) SetOwner(FindOwner(owner_name_));
  return owner_item_;
}

std::string TjzDBListItem::GetOwnerName() {
  if (owner_item_ == nullptr) GetOwner();
  // Refreshed from the linked owner on each call, so a rename of the owner shows at once. Without
  // an owner, the name stored last is returned.
  if (owner_item_ != nullptr) owner_name_ = owner_item_->DBName();
  return owner_name_;
}

void TjzDBListItem::SetOwner(TjzDBListItem* node) {
  // This early return keeps the stored name alive. If owner_name_ is "Main" and no such owner
  // exists yet, GetOwner passes null here; going on to LinkOwner would clear "Main", and the next
  // look-up would have nothing to search for.
  if (node == nullptr && owner_item_ == nullptr) return;
  CheckInactive(true);
  LinkOwner(node);
  OwnerChanged();
}

void TjzDBListItem::SetOwnerName(const std::string& name) {
  // While streaming, the named owner may not have been read yet, so the name is just stored and
  // the look-up is left to ActivateDeferredItems.
  if (Streaming()) {
    owner_name_ = name;
    PutOnDeferredList();
    return;
  }
  if (CompareNameText(name, owner_name_) == 0) return;
  CheckInactive(true);
  // Unlinking clears owner_name_, so the new name has to be stored after it. The new owner is not
  // looked up here; GetOwner does that when it is next needed.
  LinkOwner(nullptr);
  owner_name_ = name;
  OwnerChanged();
}

// Changes the link and nothing else: it neither closes the node nor notifies its dependents, which
// SetOwner does around it. Unlinking also forgets the owner's name. FindDatabase uses it directly
// on a database it has just made, and BeforeDestruction uses it for the last unlinking.
void TjzDBListItem::LinkOwner(TjzDBListItem* node) {
  if (owner_item_ != nullptr) owner_item_->RemoveDependent(this);
  owner_item_ = node;
  if (node != nullptr) {
    node->AddDependent(this);
    owner_name_ = node->DBName();
  } else {
    owner_name_.clear();
  }
}

TjzDBListItem* TjzDBListItem::FindOwnerOrRaise(const std::string& name) {
  TjzDBListItem* owner = FindOwner(name);
  // A top-level node may go without an owner and gets null back; for other nodes a non-null result
  // is certain on return.
  if (owner == nullptr && !is_top_level_) RaiseDBErrorFmt(this, kErrorNoOwner, {ClassName(), db_name_});
  return owner;
}

void TjzDBListItem::FreeAutoCreatedChildren() {
  // Collected before anything is closed, because closing and freeing change the list of children.
  std::vector<TjzDBListItem*> made;
  for (TjzDBListItem* child : children_->Snapshot())
    if (child->auto_created_) made.push_back(child);
  // Every one is closed and freed, whatever one of them raises.
  std::exception_ptr first;
  for (TjzDBListItem* child : made) {
    try {
      child->Close();
    } catch (...) {
      if (!first) first = std::current_exception();
      // Marked closed after a failed close, so that the teardown inside Free does not take it for
      // an open node.
      child->active_ = false;
    }
  }
  // Freed in a second pass, after each has been closed. The first exception is rethrown when this
  // is done, so a caller that catches it can rely on the children being gone.
  for (TjzDBListItem* child : made) child->Free();
  if (first) std::rethrow_exception(first);
}

void TjzDBListItem::Loaded() {
  TjzComponent::Loaded();
  // Activates the whole deferred list, not just this node: the first node to finish loading brings
  // up the others that wait, in level order.
  ActivateDeferredItems();
  loading_ = false;
}

void TjzDBListItem::DoClose() {
  // Closes the children through their ReceiveNotification. Overrides that hold a server object run
  // this before they release it, so that a session's databases are closed while the session still
  // exists on the server.
  NotifyDependents(kNotifyDeactivating);
}

void TjzDBListItem::OwnerChanged() {
  NotifyDependents(kNotifyRenamed);
}

void TjzDBListItem::ActivateDeferred() {
  if (deferred_open_) {
    if (!is_top_level_) {
      SetOwner(FindOwnerOrRaise(owner_name_));
      // An owner that is in the middle of its own activation is not opened again from here. On
      // this path deferred_open_ stays set.
      if (owner_item_ != nullptr && owner_item_->activating_) return;
    }
    // Lets other nodes see that this one is opening: children test it on their owner, and a table
    // proxy tests it on its session. The guard resets it also when the open raises.
    activating_ = true;
    const ScopeGuard reset([this] { activating_ = false; });
    SetActive(true);
    // Cleared after the open has succeeded; an open that raises leaves the request set.
    deferred_open_ = false;
  } else if (!owner_name_.empty()) {
    // Nothing asked for an open, so the stored name is merely turned into a link if the owner can
    // be found.
    GetOwner();
  }
}

void TjzDBListItem::RaiseMustBeClosed() {
  RaiseDBError(this, must_be_closed_code_);
}
void TjzDBListItem::RaiseMustBeOpen() {
  RaiseDBError(this, must_be_open_code_);
}

void TjzDBListItem::CloseQuietly() {
  try {
    Close();
  } catch (...) {
    // Called when what the node hangs on (its owner, or a client's engine) closes or goes,
    // taking the node's server object with it: the node counts as closed.
    active_ = false;
  }
}

void TjzDBListItem::CloseForDestruction() {
  // Must be called from BeforeDestruction of a derived class, while virtual calls still reach the
  // derived DoClose; in the base destructor they would not. The children unlink themselves on this
  // message, so they ignore the second one that TjzDBListItem::BeforeDestruction sends.
  NotifyDependents(kNotifyDestroying);
  try {
    Close();
  } catch (...) {
    // A node that goes cannot report; what it held on the server goes with its owner's object,
    // at the latest with its client's link.
  }
}

void TjzDBListItem::CloseServerObject(TjzHandle& handle, TjzBaseServerEngine*& engine,
                                      const std::function<std::int32_t()>& release) {
  // The qualified call runs the base version, which closes the children; a virtual call would go
  // back into the override that is calling this helper.
  TjzDBListItem::DoClose();
  // handle and engine are the caller's own members, and release reads them, so they are cleared
  // after it. If CheckResult raises, both keep their values and the node still counts as open. A
  // zero handle means that nothing is held on the server, and no call is made.
  if (handle != 0 && engine != nullptr) CheckResult(release());
  handle = 0;
  engine = nullptr;
}

void TjzDBListItem::ReceiveNotification(NotifyOperation operation, TjzComponent* sender, std::intptr_t data) {
  TjzComponent::ReceiveNotification(operation, sender, data);
  // Reacts to messages of the linked owner alone. Once owner_item_ has been cleared, later
  // messages from the same sender end here.
  if (sender == nullptr || sender != owner_item_) return;
  // A node whose owner closes or goes is closed with it; the owner's server object takes the
  // node's with it, so a failure to release the node's own is dropped and it counts as closed.
  switch (operation) {
    case kNotifyGoingAway:
    case kNotifyDestroying:
      CloseQuietly();
      owner_item_ = nullptr;  // the owner is going: no unregistering
      break;
    case kNotifyDeactivating:
      CloseQuietly();
      break;
    case kNotifyRenamed:
      try {
        // Runs before the owner's name is taken over: a table proxy first moves to the session its
        // database now belongs to, because database names are looked up within a session.
        OwnerRenamed();
        SetOwnerName(static_cast<TjzDBListItem*>(sender)->DBName());
      } catch (...) {
        // Nothing may raise into the owner's notification of a change it has made already; the
        // node keeps the names it had.
      }
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// TjzDBStandaloneList

TjzDBStandaloneList::TjzDBStandaloneList() : list_(new TjzThreadList()) {}

TjzDBStandaloneList::~TjzDBStandaloneList() {
  if (list_ == nullptr) return;
  // The write lock keeps other threads from changing the list during the close. CloseAll takes the
  // read lock on the same thread through Snapshot, so the lock has to allow that nesting.
  list_->BeginWrite();
  try {
    CloseAll();
  } catch (...) {
    // A destructor cannot report; a node left open here closes in its own teardown when it goes.
  }
  list_->EndWrite();
  delete list_;
}

void TjzDBStandaloneList::Add(TjzDBListItem* node) {
  Assert(list_ != nullptr, "the list is not assigned");
  // The node's address is the key under which it is stored and found. A node that is already
  // listed is not entered again.
  const std::intptr_t key = reinterpret_cast<std::intptr_t>(node);
  list_->BeginWrite();
  const ScopeGuard end([this] { list_->EndWrite(); });
  if (!list_->Exists(&key)) list_->InsertOrFree(new TjzIntListItem(key, false));
}

void TjzDBStandaloneList::Remove(TjzDBListItem* node) {
  const std::intptr_t key = reinterpret_cast<std::intptr_t>(node);
  // A client calls this from BeforeDestruction and again from its destructor, so the key may
  // already be gone when the second call comes.
  list_->BeginWrite();
  list_->Delete(&key);
  list_->EndWrite();
}

std::vector<TjzDBListItem*> TjzDBStandaloneList::Snapshot() const {
  std::vector<TjzDBListItem*> out;
  // The lock covers the copying only. Callers work on the copy without it, so they can close nodes
  // or change the list, but nothing here keeps a node from being freed meanwhile.
  list_->BeginRead();
  for (int i = 0; i < list_->Count(); ++i)
    out.push_back(
        reinterpret_cast<TjzDBListItem*>(static_cast<TjzIntListItem*>(list_->Items(i))->KeyValue()));
  list_->EndRead();
  return out;
}

int TjzDBStandaloneList::Count() const {
  list_->BeginRead();
  const int n = list_->Count();
  list_->EndRead();
  return n;
}

TjzDBListItem* TjzDBStandaloneList::GetItem(int index) const {
  const auto items = Snapshot();
  Assert(index >= 0 && index < static_cast<int>(items.size()),
         Format("%d not < %d", {index, static_cast<int>(items.size())}));
  return items[static_cast<std::size_t>(index)];
}

bool TjzDBStandaloneList::FindItem(std::string_view name, TjzDBListItem*& node) const {
  node = nullptr;
  if (name.empty()) return false;
  const auto items = Snapshot();
  // As in TjzDBList, the search runs from the end, so the last listed of several equal names is
  // found.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (CompareNameText((*it)->DBName(), name) == 0) {
      node = *it;
      return true;
    }
  }
  return false;
}

void TjzDBStandaloneList::BeginRead() const {
  list_->BeginRead();
}
void TjzDBStandaloneList::EndRead() const {
  list_->EndRead();
}

void TjzDBStandaloneList::CloseAll() {
  const auto items = Snapshot();
  // Closes from the last item to the first. An exception from one node ends the loop and leaves
  // the ones before it open; the destructor swallows it, other callers get to see it.
  for (auto it = items.rbegin(); it != items.rend(); ++it) (*it)->Close();
}

void TjzDBStandaloneList::DisposeItem(TjzDBListItem* node) {
  ::Free(node);
}

// ---------------------------------------------------------------------------------------------
// Clients

TjzBaseClient* FindDefaultClient() {
  Assert(ClientList != nullptr, "ClientList is not assigned");
  // At most one client carries the flag, because SetIsDefault clears it on the previous holder;
  // the first match is therefore the answer, and null means that no client holds it.
  for (TjzDBListItem* node : ClientList->Snapshot()) {
    auto* client = static_cast<TjzBaseClient*>(node);
    if (client->IsDefault()) return client;
  }
  return nullptr;
}

TjzBaseClient* FindClient(std::string_view name) {
  Assert(ClientList != nullptr, "ClientList is not assigned");
  TjzDBListItem* node = nullptr;
  return ClientList->FindItem(name, node) ? static_cast<TjzBaseClient*>(node) : nullptr;
}

TjzBaseClient* FindAutomaticClient() {
  // The name that Initialize gives the first client. That client takes the default flag over when
  // another one gives it up or goes.
  return FindClient("[automatic]");
}

TjzBaseClient* DefaultClientOrRaise() {
  TjzBaseClient* client = FindDefaultClient();
  if (client == nullptr) throw EjzDatabaseError::Create(ErrorText(kErrorNoDefaultClient));
  return client;
}

TjzBaseClient::TjzBaseClient(TComponent* owner) : TjzDBListItem(owner) {
  SetDBNameProperty("ClientName");
  SetTopLevel(true);
  SetLevel(1);
  SetStateCodes(kErrorClientMustBeInactive, kErrorClientMustBeActive);
  OnConnectionLost = [this](TObject* source, bool starting, bool& retry) {
    DefaultConnectionLost(source, starting, retry);
  };
  // Entered last, when the level, the error codes and the default handler are in place, since from
  // here on the look-ups can return this client.
  if (ClientList != nullptr) ClientList->Add(this);
}

TjzBaseClient::~TjzBaseClient() {
  if (ClientList != nullptr) ClientList->Remove(this);
}

void TjzBaseClient::BeforeDestruction() {
  // The order matters. Closing needs the engine to end the log-in, so the engine goes afterwards.
  // FreeOwnEngine clears engine_ for an engine of the client's own, so the unregistering that
  // follows applies to an engine set from outside, which is left alive.
  CloseForDestruction();
  FreeOwnEngine();
  if (engine_ != nullptr) engine_->RemoveDependent(this);
  engine_ = nullptr;
  if (is_default_) {
    is_default_ = false;
    TjzBaseClient* automatic = FindAutomaticClient();
    // The automatic client can be the one that goes, as in Finalize; then no client is left as
    // default.
    if (automatic != nullptr && automatic != this) automatic->SetIsDefault(true);
  }
  if (ClientList != nullptr) ClientList->Remove(this);
  TjzDBListItem::BeforeDestruction();
}

TjzDBList* TjzBaseClient::CreateDBList() {
  return new TjzSessionList(this);
}

void TjzBaseClient::SetClientName(const std::string& value) {
  if (value == DBName()) return;
  if (Active()) RaiseMustBeClosed();
  std::string name = value;
  // With automatic naming, a taken name gets a number. Otherwise it is refused, unless the client
  // found has a name equal to the present one: a new spelling that compares equal finds the client
  // itself and must pass.
  if (TjzBaseClient* found = FindClient(value)) {
    if (auto_client_name_)
      name = FirstFreeName(value, [](const std::string& n) { return FindClient(n) != nullptr; });
    else if (CompareNameText(found->DBName(), DBName()) != 0)
      throw EjzDatabaseError::Create(Format(ErrorText(kErrorClientNameExists), {value}));
  }
  SetDBName(name);
}

void TjzBaseClient::SetAutoClientName(bool value) {
  if (value == auto_client_name_) return;
  if (value) {
    if (Active()) RaiseMustBeClosed();
    // Named while the flag is still false, so this first name is used as it is; numbering applies
    // to names set afterwards. Switching the flag off later keeps the generated name.
    SetClientName("JZClient_" + AddressText(this));
  }
  auto_client_name_ = value;
}

void TjzBaseClient::SetIsDefault(bool value) {
  if (value == is_default_) return;
  if (value) {
    // The flag of the present holder is cleared directly. Going through its SetIsDefault(false)
    // would hand the default to the automatic client in between.
    if (TjzBaseClient* present = FindDefaultClient()) present->is_default_ = false;
    is_default_ = true;
    const auto sessions = Children().Snapshot();
    const bool flagged = std::any_of(sessions.begin(), sessions.end(), [](TjzDBListItem* s) {
      return static_cast<TjzSession*>(s)->DefaultFlag();
    });
    // A default client with sessions must also have a default session, or FindDefaultSession would
    // have to pick one. The first session gets the flag if none has it.
    if (!sessions.empty() && !flagged) SetSessionDefault(static_cast<TjzSession*>(sessions.front()), true);
  } else {
    is_default_ = false;
    // On the automatic client itself this look-up finds the same object and sets the flag straight
    // back, so that client cannot give the default up in this way. TjzSession::BeforeDestruction
    // allows for it.
    if (TjzBaseClient* automatic = FindAutomaticClient()) automatic->SetIsDefault(true);
  }
}

void TjzBaseClient::SetTimeOut(std::int32_t value) {
  if (value == timeout_) return;
  timeout_ = value;
  // A connected client passes the new value to the server at once. The sessions are updated too,
  // since one whose own timeout is -1 uses the client's; closed sessions return without a call.
  if (IsConnected() && engine_ != nullptr) CheckResult(engine_->SetClientTimeout(client_id_, value));
  for (TjzDBListItem* s : Children().Snapshot()) static_cast<TjzSession*>(s)->UpdateTimeout();
}

void TjzBaseClient::SetUserName(const std::string& value) {
  if (Active()) RaiseMustBeClosed();
  user_name_ = CutChars(value, 31);
}

void TjzBaseClient::SetServerEngine(TjzBaseServerEngine* engine) {
  if (engine == engine_) return;
  if (Active()) RaiseMustBeClosed();
  // An engine the client made itself is freed with its transport; one set from outside is just
  // unregistered. The new engine stays the caller's, and registering as its dependent is what
  // brings its close and loss messages to ReceiveNotification.
  if (owns_engine_) {
    FreeOwnEngine();
  } else if (engine_ != nullptr) {
    engine_->RemoveDependent(this);
  }
  engine_ = engine;
  if (engine != nullptr) engine->AddDependent(this);
}

TjzSession* TjzBaseClient::GetSession(int index) const {
  return static_cast<TjzSession*>(Children().GetItem(index));
}

TjzSession* TjzBaseClient::GetDefaultSession() {
  const auto sessions = Children().Snapshot();
  if (sessions.empty()) return nullptr;
  for (TjzDBListItem* s : sessions)
    if (static_cast<TjzSession*>(s)->DefaultFlag()) return static_cast<TjzSession*>(s);
  auto* first = static_cast<TjzSession*>(sessions.front());
  // If no session carries the flag, the first one receives it here, so asking for the default
  // session can change it. Null means that the client has no sessions.
  first->SetDefaultFlag(true);
  return first;
}

void TjzBaseClient::SetSessionDefault(TjzSession* session, bool make_default) {
  Assert(session != nullptr, "no session given");
  const auto sessions = Children().Snapshot();
  if (make_default) {
    for (TjzDBListItem* s : sessions) static_cast<TjzSession*>(s)->SetDefaultFlag(false);
    session->SetDefaultFlag(true);
    return;
  }
  // Taking the flag from a session passes it on to another. With A (default) and B, clearing A
  // flags B; with A alone, the loop finds no other and the last line flags A again. As long as the
  // list has sessions, one of them therefore ends up as the default.
  if (!session->DefaultFlag()) return;
  session->SetDefaultFlag(false);
  for (TjzDBListItem* s : sessions) {
    if (s != session) {
      static_cast<TjzSession*>(s)->SetDefaultFlag(true);
      return;
    }
  }
  if (!sessions.empty()) static_cast<TjzSession*>(sessions.front())->SetDefaultFlag(true);
}

void TjzBaseClient::ChildAdded(TjzDBListItem* child) {
  Assert(child != nullptr, "no session given");
  // The count already includes the new child, so 1 means that this is the client's first session.
  if (SessionCount() == 1) static_cast<TjzSession*>(child)->SetDefaultFlag(true);
}

void TjzBaseClient::ChildRemoved(TjzDBListItem* child) {
  Assert(child != nullptr, "no session given");
  auto* session = static_cast<TjzSession*>(child);
  // The flag moves to a session that stays, so a client with sessions left keeps a default.
  if (session->DefaultFlag()) SetSessionDefault(session, false);
}

void TjzBaseClient::GetServerNames(TStrings* list) {
  Assert(list != nullptr, "no list given");
  CheckActive();
  if (engine_ != nullptr) {
    engine_->GetServerNames(list, timeout_);
    return;
  }
  // A question without an engine of its own: one made for it and freed afterwards.
  TjzProtocolType protocol = ptSingleUser;
  std::string server;
  // A client with its own protocol and server name asks with those; with ptRegistry, or for
  // another kind of client, the stored configuration is used.
  if (auto* comms = dynamic_cast<TjzCommsEngine*>(this);
      comms != nullptr && comms->Protocol() != ptRegistry) {
    protocol = comms->Protocol();
    server = comms->ServerName();
  } else {
    ConfiguredServer(protocol, server);
  }
  // The transport outlives the engine that refers to it, also when the question raises.
  std::unique_ptr<TjzLegacyTransport, FreeDeleter<TjzLegacyTransport>> transport(
      new TjzLegacyTransport(nullptr));
  transport->SetMode(jztmSend);
  transport->SetProtocol(protocol);
  transport->SetServerName(server);
  std::unique_ptr<TJZRemoteServerEngine, FreeDeleter<TJZRemoteServerEngine>> engine(
      new TJZRemoteServerEngine(nullptr));
  engine->SetTimeout(timeout_);
  engine->SetTransport(transport.get());
  engine->GetServerNames(list, timeout_);
  // Detaches the transport before both objects go. They are destroyed in reverse order of
  // declaration, so the engine goes first.
  engine->SetTransport(nullptr);
}

std::int32_t TjzBaseClient::ForwardRequest(std::int32_t msg_id, std::int32_t timeout, const void* request,
                                           std::int32_t request_length, std::int32_t request_kind,
                                           void*& reply, std::int32_t& reply_length,
                                           std::int32_t reply_kind) {
  // A missing engine is reported as a result code instead of an exception, and reply and
  // reply_length are left as they were. ForwardPost does the same.
  if (engine_ == nullptr) return kErrorInvalidHandle;
  return engine_->ForwardRequest(client_id_, msg_id, timeout, request, request_length,
                                 static_cast<std::uint8_t>(request_kind), reply, reply_length,
                                 static_cast<std::uint8_t>(reply_kind));
}

std::int32_t TjzBaseClient::ForwardPost(std::int32_t msg_id, std::int32_t timeout, const void* data,
                                        std::int32_t length) {
  if (engine_ == nullptr) return kErrorInvalidHandle;
  return engine_->ForwardPost(client_id_, msg_id, timeout, data, length);
}

void TjzBaseClient::DoClose() {
  // The sessions close first, while the client's log-in is still valid on the server; removing the
  // client comes after them.
  TjzDBListItem::DoClose();
  if (IsConnected() && engine_ != nullptr) CheckResult(engine_->RemoveClient(client_id_));
  // The own transport stops also after a log-in that failed, so that a server name changed
  // while closed is the one the next connection uses.
  if (owns_engine_) {
    if (auto* remote = dynamic_cast<TJZRemoteServerEngine*>(engine_))
      if (TjzBaseTransport* transport = remote->Transport()) transport->SetState(StateInactive);
  }
  // Cleared last, because RemoveClient needs the id. If that call raises, the id survives, and the
  // quiet close in ReceiveNotification drops it instead.
  client_id_ = 0;
}

void TjzBaseClient::ReceiveNotification(NotifyOperation operation, TjzComponent* sender, std::intptr_t data) {
  TjzDBListItem::ReceiveNotification(operation, sender, data);
  // Messages of the engine are handled here; those of an owner were dealt with by the inherited
  // call.
  if (sender == nullptr || sender != engine_) return;
  auto close_quietly = [this] {
    NotifyDependents(kNotifyDeactivating);
    CloseQuietly();
    // When RemoveClient fails, DoClose stops before it clears the id. The log-in went with the
    // engine, so the id is dropped here.
    if (!Active()) client_id_ = 0;
  };
  switch (operation) {
    case kNotifyGoingAway:
    case kNotifyDestroying:
      close_quietly();
      // The engine is already going: forgetting it and the ownership together keeps FreeOwnEngine
      // from freeing it a second time.
      engine_ = nullptr;
      owns_engine_ = false;
      break;
    case kNotifyDeactivating:
      close_quietly();
      break;
    case kNotifyConnectionLost:
      // data carries the id of the lost log-in. Several clients can share an engine, so each
      // reacts to its own id alone.
      if (!Active() || data != client_id_) break;
      // A loss of the log-in that the reconnection made is not handled inside the first: the
      // reconnection fails on it and closes everything.
      if (loss_handling_)
        lost_again_ = true;
      else
        DoConnectionLost();
      break;
    default:
      break;
  }
}

void TjzBaseClient::FreeOwnEngine() {
  if (!owns_engine_ || engine_ == nullptr) {
    owns_engine_ = false;
    return;
  }
  // The members are cleared before anything is released, so a message the engine sends on its way
  // out no longer matches engine_ in ReceiveNotification. The transport is detached and then
  // freed, ahead of the engine that used it.
  TjzBaseServerEngine* engine = engine_;
  engine_ = nullptr;
  owns_engine_ = false;
  engine->RemoveDependent(this);
  if (auto* remote = dynamic_cast<TJZRemoteServerEngine*>(engine)) {
    TjzBaseTransport* transport = remote->Transport();
    remote->SetTransport(nullptr);
    ::Free(transport);
  }
  engine->Free();
}

void TjzBaseClient::CreateOwnEngine(TjzProtocolType protocol, const std::string& server_name) {
  // An engine made before is replaced, not kept until the client goes.
  if (owns_engine_) {
    FreeOwnEngine();
  } else if (engine_ != nullptr) {
    engine_->RemoveDependent(this);
    engine_ = nullptr;
  }
  auto* engine = new TJZRemoteServerEngine(this);
  try {
    engine->SetTimeout(timeout_);
    auto* transport = new TjzLegacyTransport(engine);
    transport->SetMode(jztmSend);
    // The protocol comes before the server name, because setting it resets the name.
    transport->SetProtocol(protocol);
    transport->SetServerName(server_name);
    engine->SetTransport(transport);
    engine->AddDependent(this);
  } catch (...) {
    if (TjzBaseTransport* transport = engine->Transport()) {
      engine->SetTransport(nullptr);
      ::Free(transport);
    }
    engine->Free();
    throw;
  }
  // Stored when everything has been set up. If a step above raises, the new engine is freed and
  // the client is left without one, so a later connection starts afresh.
  engine_ = engine;
  owns_engine_ = true;
}

void TjzBaseClient::CreateConfiguredEngine() {
  TjzProtocolType protocol = ptSingleUser;
  std::string server;
  ConfiguredServer(protocol, server);
  CreateOwnEngine(protocol, server);
}

void TjzBaseClient::StartEngine(TjzSession* session, bool always_transport) {
  // An engine that is not a remote one has no transport to prepare, and the start goes on to the
  // engine's own state below.
  if (auto* remote = dynamic_cast<TJZRemoteServerEngine*>(engine_)) {
    TjzBaseTransport* transport = remote->Transport();
    if (transport == nullptr) RaiseResultError(kErrorNoTransport);
    // TjzCommsEngine passes true and goes through the start each time; TjzClient passes false and
    // leaves a transport that is already running, perhaps shared, as it is.
    if (always_transport || transport->State() == StateInactive) {
      transport->SetEnabled(true);
      auto* legacy = dynamic_cast<TjzLegacyTransport*>(transport);
      if (legacy != nullptr && legacy->GetProtocol() == ptRegistry) {
        ShortStr<63> configured;
        GetClientServerName(configured);
        transport->SetServerName(configured.View());
      }
      // Without a server name the session is asked for one. An empty answer, which ChooseServer
      // gives when no server was found, ends the connection attempt here.
      if (transport->GetServerName().empty()) {
        std::string chosen;
        session->ChooseServer(chosen);
        if (chosen.empty()) RaiseResultError(kErrorCannotConnect);
        transport->SetServerName(chosen);
      }
      transport->SetState(StateStarted);
    }
  }
  TjzBaseServerEngine* engine = engine_;
  if (engine == nullptr) RaiseResultError(kErrorNoEngine);
  // The engine is started after its transport, on which its messages travel.
  const TjzComponentState state = engine->State();
  if (always_transport || state == StateInactive || state == StateStopped) engine->SetState(StateStarted);
}

void TjzBaseClient::LogIn(TjzSession* session, bool beep_first) {
  std::string user = user_name_;
  std::string password;
  // Declared before the first attempt, so that the password is overwritten on each way out,
  // including an exception from the dialog or from CheckResult.
  struct WipeOnExit {
    std::string& secret;
    ~WipeOnExit() { Wipe(secret); }
  } wipe{password};
  // The engine carries names in the ANSI code page and hashes the password itself from its
  // single-byte form; text that cannot travel counts as a rejected attempt and is not sent.
  auto attempt = [&]() -> std::int32_t {
    const std::optional<std::string> ansi_user = Utf8ToCodePage(user);
    const std::optional<std::uint32_t> hash = PasswordHashOfUtf8(password);
    if (!ansi_user || !hash) return kErrorUnknownUser;
    TjzHandle id = 0;
    const std::int32_t result = engine_->AddClient(id, *ansi_user, *ansi_user, timeout_, *hash);
    if (result == 0) client_id_ = id;
    return result;
  };
  // The first attempt uses the stored user name and an empty password without asking. Prompts
  // follow as long as the answer is kErrorUnknownUser. With password_retries_ at 3, that makes one
  // silent attempt and up to three prompted ones, four in all; another error ends the loop at
  // once.
  std::int32_t result = attempt();
  int attempts = 0;
  while (attempts < password_retries_ && result == kErrorUnknownUser) {
    // beep_first decides about the signal before the first prompt: TjzClient gives it there,
    // TjzCommsEngine not until an entered password has been rejected.
    if (beep_on_login_error_ && (beep_first || attempts > 0)) MessageBeep(0);
    bool ok = false;
    session->DoLogin(user, password, ok);
    // After a cancel, result still holds kErrorUnknownUser, so CheckResult raises that error.
    if (!ok) break;
    ++attempts;
    result = attempt();
    // A time-out after a prompt counts as a rejected log-in, and the user is asked again while
    // retries remain. A time-out of the silent first attempt is not converted and is reported as
    // it is.
    if (result == kErrorWaitTimedOut) result = kErrorUnknownUser;
  }
  CheckResult(result);
  // The user name is kept after a successful log-in, so the next connection tries it first. The
  // password is not kept.
  user_name_ = CutChars(user, 31);
}

void TjzClient::OpenConnection(TjzSession* session) {
  Assert(session != nullptr, "no session given");
  if (IsConnected()) return;
  // An engine that is already set, whether the client's own or one from outside, is used again;
  // the configuration is read just when there is none.
  if (ServerEngine() == nullptr) CreateConfiguredEngine();
  if (ServerEngine() == nullptr) RaiseResultError(kErrorNoEngine);
  StartEngine(session, false);
  LogIn(session, true);
}

TjzCommsEngine::TjzCommsEngine(TComponent* owner) : TjzBaseClient(owner) {
  protocol_ = ptSingleUser;
}

void TjzCommsEngine::SetProtocol(TjzProtocolType value) {
  if (Active()) {
    // In the designer an open connection is closed to let the property change; at run time the
    // change is refused.
    if (HasState(csDesigning))
      Close();
    else
      RaiseMustBeClosed();
  }
  protocol_ = value;
}

void TjzCommsEngine::SetServerName(const std::string& value) {
  if (Active()) RaiseMustBeClosed();
  server_name_ = value;
}

void TjzCommsEngine::OpenConnection(TjzSession* session) {
  Assert(session != nullptr, "no session given");
  if (IsConnected()) return;
  if (protocol_ == ptRegistry) {
    // The configuration is read again at each connection; but a reconnection keeps the engine,
    // whose transport is dispatching the lost-connection message that it runs in.
    if (!OwnsEngine() || !HandlingConnectionLoss()) CreateConfiguredEngine();
  } else if (ServerEngine() == nullptr) {
    CreateOwnEngine(protocol_, server_name_.Str());
  } else if (OwnsEngine()) {
    // Settings changed while closed reach the own transport: the protocol first, as setting it
    // resets the transport's server name.
    auto* remote = dynamic_cast<TJZRemoteServerEngine*>(ServerEngine());
    auto* legacy = remote != nullptr ? dynamic_cast<TjzLegacyTransport*>(remote->Transport()) : nullptr;
    // Settings reach a transport that is stopped; a running one keeps those it was started with.
    // DoClose stops the client's own transport, so a normal close and reopen does pick up the new
    // values.
    if (legacy != nullptr && legacy->State() == StateInactive) {
      legacy->SetProtocol(protocol_);
      legacy->SetServerName(server_name_.View());
    }
  }
  if (ServerEngine() == nullptr) RaiseResultError(kErrorNoEngine);
  StartEngine(session, true);
  LogIn(session, false);
}

// ---------------------------------------------------------------------------------------------
// Sessions

TjzSession* FindSession(std::string_view name) {
  // Searches the sessions of all clients, and the first client with a match wins. A missing client
  // list gives null here instead of an assertion.
  if (name.empty() || ClientList == nullptr) return nullptr;
  for (TjzDBListItem* client : ClientList->Snapshot()) {
    const auto sessions = client->Children().Snapshot();
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it)
      if (CompareNameText((*it)->DBName(), name) == 0) return static_cast<TjzSession*>(*it);
  }
  return nullptr;
}

TjzSession* FindDefaultSession() {
  TjzBaseClient* client = FindDefaultClient();
  return client != nullptr ? client->GetDefaultSession() : nullptr;
}

TjzSession::TjzSession(TComponent* owner) : TjzDBListItem(owner) {
  SetDBNameProperty("SessionName");
  SetLevel(2);
  SetStateCodes(kErrorSessionMustBeClosed, kErrorSessionMustBeOpen);
  // Raises when there is no default client, so a session cannot be constructed before one exists.
  // Initialize makes its client first for this reason.
  SetOwnerName(DefaultClientOrRaise()->DBName());
}

TjzSession::~TjzSession() = default;

void TjzSession::BeforeDestruction() {
  try {
    // Databases made for an alias belong to no form, so the session frees them; this happens
    // before it closes, while their server objects can still be released normally.
    FreeAutoCreatedChildren();
  } catch (...) {
    // Every one was freed all the same; a session that goes cannot report the first failure.
  }
  CloseForDestruction();
  try {
    // The default is given up in steps. The first call passes the flag to another session, but a
    // lone session gets it back from SetSessionDefault. Then the client gives up being the
    // default, which the automatic client undoes at once. If the session is still the default
    // after that, its own flag is cleared directly.
    if (GetIsDefault()) SetIsDefault(false);
    if (GetIsDefault()) {
      if (TjzBaseClient* client = GetClient(); client != nullptr && client->IsDefault())
        client->SetIsDefault(false);
      if (GetIsDefault()) default_flag_ = false;
    }
  } catch (...) {
    // A session that goes cannot report; once it has left its client's list (below) the client
    // no longer finds it as its default.
  }
  TjzDBListItem::BeforeDestruction();
}

TjzDBList* TjzSession::CreateDBList() {
  return new TjzDatabaseList(this);
}

TjzDBListItem* TjzSession::FindOwner(const std::string& name) {
  // An empty name stands for the default client, so a session without a client name follows
  // whichever client is the default when the look-up runs.
  return name.empty() ? FindDefaultClient() : FindClient(name);
}

TjzBaseClient* TjzSession::GetClient() {
  return static_cast<TjzBaseClient*>(GetOwner());
}

TjzBaseServerEngine* TjzSession::GetServerEngine() {
  // An open session stays with the engine it was opened on; a closed one answers with its client's
  // present engine.
  if (Active() && engine_ != nullptr) return engine_;
  TjzBaseClient* client = GetClient();
  return client != nullptr ? client->ServerEngine() : nullptr;
}

std::int32_t TjzSession::GetEffectiveTimeout() {
  // -1 means that the client's value applies. Without a client, -1 itself is returned.
  if (timeout_ == -1) {
    if (TjzBaseClient* client = GetClient()) return client->TimeOut();
  }
  return timeout_;
}

void TjzSession::SetTimeOut(std::int32_t value) {
  if (value == timeout_) return;
  timeout_ = value;
  UpdateTimeout();
}

void TjzSession::UpdateTimeout() {
  if (!Active()) return;
  TjzBaseClient* client = GetClient();
  CheckResult(GetServerEngine()->SetSessionTimeout(client->ClientID(), handle_, GetEffectiveTimeout()));
  // Passed on because a database whose timeout is -1 takes the session's value, which may just
  // have changed.
  for (TjzDBListItem* db : Children().Snapshot()) static_cast<TjzBaseDatabase*>(db)->UpdateTimeout();
}

bool TjzSession::GetIsDefault() {
  TjzBaseClient* client = GetClient();
  // Being the default takes both: the flag within the client, and a client that is itself the
  // default. SetIsDefault compares and changes the flag alone.
  return client != nullptr && client->IsDefault() && default_flag_;
}

void TjzSession::SetIsDefault(bool value) {
  if (value == default_flag_) return;
  if (TjzBaseClient* client = GetClient())
    client->SetSessionDefault(this, value);
  else
    default_flag_ = false;
}

void TjzSession::SetSessionName(const std::string& value) {
  if (value == DBName()) return;
  std::string name = value;
  // Session names are compared across all clients, not just within this one. A match with the
  // session's own name passes, as in SetClientName.
  if (TjzSession* found = FindSession(value)) {
    if (auto_session_name_)
      name = FirstFreeName(value, [](const std::string& n) { return FindSession(n) != nullptr; });
    else if (CompareNameText(found->DBName(), DBName()) != 0)
      RaiseDBErrorFmt(this, kErrorSessionNameExists, {value});
  }
  SetDBName(name);
}

void TjzSession::SetAutoSessionName(bool value) {
  if (value == auto_session_name_) return;
  if (value) {
    if (Active()) RaiseMustBeClosed();
    SetSessionName("JZSession_" + AddressText(this));
  }
  auto_session_name_ = value;
}

void TjzSession::DoStartup() {
  // The handler runs before the client connects, so it can still change connection settings that
  // are refused on an active client.
  if (OnStartup) OnStartup(this);
  GetClient()->Connect(this);
}

void TjzSession::DoOpen() {
  TjzBaseClient* client = GetClient();
  try {
    DoStartup();
    // Taken after the connection, which may have given the client a new engine.
    engine_ = client->ServerEngine();
    Assert(engine_ != nullptr, "ServerEngine has not been Assigned");
    TjzHandle handle = 0;
    CheckResult(engine_->AddSession(client->ClientID(), GetEffectiveTimeout(), handle));
    handle_ = handle;
  } catch (...) {
    // Both members go back to empty, so a later close finds no server object to release. The
    // client's connection, if it was made, is not undone here.
    engine_ = nullptr;
    handle_ = 0;
    throw;
  }
}

void TjzSession::DoClose() {
  // Reads the link as it stands. GetOwner could look up and link an owner in the middle of the
  // close, and SetOwner would then try to close this node again.
  auto* client = static_cast<TjzBaseClient*>(OwnerItem());
  CloseServerObject(handle_, engine_, [&] {
    return engine_->RemoveSession(client != nullptr ? client->ClientID() : 0, handle_);
  });
}

void TjzSession::FindServers(bool starting) {
  if (OnFindServers) OnFindServers(this, starting);
}

void TjzSession::ChooseServer(std::string& name) {
  name.clear();
  TStringList list;
  list.SetSorted(true);
  // The handlers are told of the start and the end of the search; the end is reported on the
  // failure path too, so a wait cursor or message set at the start can be taken back.
  FindServers(true);
  try {
    GetClient()->GetServerNames(&list);
  } catch (...) {
    FindServers(false);
    throw;
  }
  FindServers(false);
  // A single server is taken without asking. With none found, name stays empty, and StartEngine
  // turns that into a connection error.
  if (list.Count() == 1) {
    name = CutChars(list.Strings(0), 63);
    return;
  }
  if (list.Count() == 0) return;
  bool chosen = false;
  std::string choice;
  if (OnChooseServer) {
    OnChooseServer(this, &list, choice, chosen);
  } else {
    std::unique_ptr<TJZPickServerDlg, FreeDeleter<TJZPickServerDlg>> dialog(new TJZPickServerDlg(nullptr));
    dialog->CBNames->Items().Assign(&list);
    dialog->CBNames->ItemsChanged();
    dialog->CBNames->SetItemIndex(0);
    if (dialog->ShowModal() == mrOk) {
      choice = dialog->CBNames->Text();
      chosen = true;
    }
  }
  // Neither a handler nor the dialog chose: the first of the sorted list.
  name = CutChars(chosen ? choice : list.Strings(0), 63);
}

void TjzSession::DoLogin(std::string& user, std::string& password, bool& ok) {
  ok = false;
  if (OnLogin) {
    OnLogin(this, user, password, ok);
  } else {
    std::unique_ptr<TJZLoginDialog, FreeDeleter<TJZLoginDialog>> dialog(new TJZLoginDialog(nullptr));
    dialog->SetUserName(user);
    dialog->SetPassword(password);
    ok = dialog->ShowModal() == mrOk;
    if (ok) {
      user = dialog->UserName();
      password = dialog->Password();
    }
    // The dialog's copy of the password is blanked after both OK and cancel, before the dialog is
    // freed.
    dialog->SetPassword("");
  }
  // The limits apply to a handler's answer as well as to the dialog's, and count characters, not
  // bytes.
  user = CutChars(user, 31);
  password = CutChars(password, 31);
}

std::int32_t TjzSession::GetAliasNames(TStrings* list, bool clear_first) {
  Assert(list != nullptr, "no list given");
  if (clear_first) list->Clear();
  TjzBaseClient* client = GetClient();
  // Both states are noted before anything is opened, and the guard restores them also after an
  // exception: the session closes first, then the client. The client is closed just when this call
  // brought it up.
  const bool session_was_open = Active();
  const bool client_was_open = client != nullptr && client->Active();
  const ScopeGuard restore([&] {
    if (!session_was_open && Active()) Close();
    if (!client_was_open && client != nullptr && client->Active()) client->Close();
  });
  if (!Active()) Open();
  TjzRecordList records;
  const std::int32_t result = GetServerEngine()->ListAliases(records, GetClient()->ClientID());
  if (result == 0) {
    for (const TjzRecord& record : records) {
      if (record.empty()) continue;
      // The first byte gives the length of the name. It is limited to 31 and to the bytes that are
      // there: a record of 10 bytes that claims 40 yields 9, so the read stays inside the record.
      const std::size_t length = std::min<std::size_t>({record[0], 31, record.size() - 1});
      const std::string ansi(reinterpret_cast<const char*>(record.data() + 1), length);
      // Names arrive in the ANSI code page. One that cannot be converted is kept with its raw
      // bytes, not dropped.
      const std::string name = CodePageToUtf8(ansi).value_or(ansi);
      if (list->IndexOf(name) < 0) list->Add(name);
    }
  }
  return result;
}

std::int32_t TjzSession::GetTaskStatus(std::int32_t task_id, bool& completed, TjzTaskStatus& status) {
  // -1 is the id for "no task", which RestructureTable also hands out after a failure. It counts
  // as completed at once, without a call to the server; byte 28 of the status is the completion
  // flag read further down.
  if (task_id == -1) {
    completed = true;
    status.fill(0);
    status[28] = 1;
    return 0;
  }
  TjzBaseClient* client = GetClient();
  TjzBaseServerEngine* engine = GetServerEngine();
  if (client == nullptr || engine == nullptr) return kErrorInvalidHandle;
  bool found = false;
  const std::int32_t result = engine->GetTaskStatus(task_id, client->ClientID(), found, status);
  if (result != 0) return result;
  // The server answered but does not know the task. This is returned as an error, and completed
  // keeps the caller's value.
  if (!found) return kErrorObjectNotFound;
  completed = status[28] != 0;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Databases

TjzBaseDatabase::TjzBaseDatabase(TComponent* owner) : TjzDBListItem(owner) {
  SetDBNameProperty("DatabaseName");
  SetLevel(3);
  SetStateCodes(kErrorDatabaseMustBeClosed, kErrorDatabaseMustBeOpen);
  // Unlike a session, a database may be made while no default session exists; its owner name then
  // stays empty and is resolved later as the default session.
  if (TjzSession* session = FindDefaultSession()) SetOwnerName(session->DBName());
}

void TjzBaseDatabase::BeforeDestruction() {
  CloseForDestruction();
  TjzDBListItem::BeforeDestruction();
}

TjzDBList* TjzBaseDatabase::CreateDBList() {
  return new TjzTableProxyList(this);
}

TjzDBListItem* TjzBaseDatabase::FindOwner(const std::string& name) {
  return name.empty() ? FindDefaultSession() : FindSession(name);
}

TjzSession* TjzBaseDatabase::GetSession() {
  TjzDBListItem* owner = GetOwner();
  // Raises instead of returning null, so the callers in this class use the result without a test.
  if (owner == nullptr) RaiseDBErrorFmt(this, kErrorNoOwningSession, {DBName()});
  return static_cast<TjzSession*>(owner);
}

std::int32_t TjzBaseDatabase::GetEffectiveTimeout() {
  // -1 hands the question upwards. With -1 on both the database and its session and 10000 on the
  // client, the result is 10000.
  return timeout_ == -1 ? GetSession()->GetEffectiveTimeout() : timeout_;
}

TjzBaseServerEngine* TjzBaseDatabase::GetServerEngine() {
  if (Active() && engine_ != nullptr) return engine_;
  return GetSession()->GetServerEngine();
}

TjzHandle TjzBaseDatabase::GetDatabaseHandle() {
  // Opens the database on demand, which is how the table operations below work on a closed one.
  // The handle stays valid until the database closes.
  if (!Active()) Open();
  return handle_;
}

void TjzBaseDatabase::SetExclusive(bool value) {
  if (Active()) RaiseMustBeClosed();
  exclusive_ = value;
  // Switching the mode on is passed to the tables, since a table cannot be shared in a database
  // held exclusively; switching it off leaves their settings alone. Proxies without a callback are
  // skipped. SetReadOnly follows the same pattern.
  if (!value) return;
  const auto proxies = Children().Snapshot();
  for (auto it = proxies.rbegin(); it != proxies.rend(); ++it)
    if (auto& set = static_cast<TjzTableProxy*>(*it)->SetDataSetExclusive) set();
}

void TjzBaseDatabase::SetReadOnly(bool value) {
  if (Active()) RaiseMustBeClosed();
  read_only_ = value;
  if (!value) return;
  const auto proxies = Children().Snapshot();
  for (auto it = proxies.rbegin(); it != proxies.rend(); ++it)
    if (auto& set = static_cast<TjzTableProxy*>(*it)->SetDataSetReadOnly) set();
}

void TjzBaseDatabase::SetTimeout(std::int32_t value) {
  if (value == timeout_) return;
  timeout_ = value;
  UpdateTimeout();
}

void TjzBaseDatabase::UpdateTimeout() {
  if (!Active()) return;
  CheckResult(GetServerEngine()->SetDatabaseTimeout(handle_, GetEffectiveTimeout()));
  // Passes the change on to the cursors of the tables through each proxy's callback, if it has
  // one.
  for (TjzDBListItem* proxy : Children().Snapshot())
    if (auto& update = static_cast<TjzTableProxy*>(proxy)->UpdateCursorTimeout) update();
}

void TjzBaseDatabase::SetDatabaseName(const std::string& value) {
  if (value == DBName()) return;
  std::string name = value;
  // While a form is being read, the name is taken as stored: the checks below need the session,
  // and the alias check may even open it and ask the server.
  if (!HasState(csReading)) {
    auto* session = static_cast<TjzSession*>(GetOwner());
    // Applies to databases with a component owner. FindDatabase makes its databases without one
    // and names them after an alias on purpose, so they must pass.
    if (Owner() != nullptr && session != nullptr && IsAliasName(session, value))
      RaiseDBErrorFmt(this, kErrorDatabaseNameIsAlias, {value});
    TjzDBListItem* found = nullptr;
    // Unlike session names, database names need to be unique within their session only, so two
    // sessions may each have a database of the same name.
    if (session != nullptr && session->Children().FindItem(value, found)) {
      if (auto_database_name_)
        name = FirstFreeName(value, [session](const std::string& n) { return IsChildName(session, n); });
      else if (CompareNameText(found->DBName(), DBName()) != 0)
        RaiseDBErrorFmt(this, kErrorDatabaseNameExists, {value});
    }
  }
  SetDBName(name);
}

void TjzBaseDatabase::SetAutoDatabaseName(bool value) {
  if (value == auto_database_name_) return;
  if (value) {
    if (Active()) RaiseMustBeClosed();
    SetDatabaseName("JZDB_" + AddressText(this));
  }
  auto_database_name_ = value;
}

void TjzBaseDatabase::DoOpen() {
  engine_ = GetSession()->GetServerEngine();
}

void TjzDatabase::SetAliasName(const std::string& value) {
  if (Active()) RaiseMustBeClosed();
  alias_name_ = value;
}

void TjzDatabase::DoOpen() {
  TjzSession* session = GetSession();
  TjzBaseClient* client = session->GetClient();
  TjzBaseServerEngine* engine = session->GetServerEngine();
  Assert(engine != nullptr && client != nullptr, "ServerEngine has not been Assigned");
  // The open calls below carry the client id but no session, so the session has to be made current
  // first for the database to belong to it.
  CheckResult(engine->SetCurrentSession(client->ClientID(), session->Handle()));
  // In both bytes 0 is the restricted choice: read-only here, exclusive in share_mode.
  const std::uint8_t open_mode = ReadOnly() ? 0 : 1;
  const std::uint8_t share_mode = Exclusive() ? 0 : 1;
  TjzHandle handle = 0;
  // A name with ":" or "\" (or "." or "..") is a server path, whether it came from AliasName or
  // DatabaseName; the server decides whether it opens paths at all.
  const std::string& name = alias_name_.empty() ? DBName() : alias_name_;
  const std::int32_t result = IsPathName(name)
                                  ? engine->OpenDatabaseByPath(client->ClientID(), name, open_mode,
                                                               share_mode, GetEffectiveTimeout(), handle)
                                  : engine->OpenDatabase(client->ClientID(), name, open_mode, share_mode,
                                                         GetEffectiveTimeout(), handle);
  CheckResult(result);
  // Stored after CheckResult, so a failed open leaves neither a handle nor an engine behind.
  handle_ = handle;
  engine_ = engine;
}

void TjzDatabase::DoClose() {
  CloseServerObject(handle_, engine_, [this] { return engine_->CloseDatabase(handle_); });
}

std::int32_t TjzDatabase::CreateTable(bool overwrite, const std::string& table_name,
                                      TjzDataDictionary* dictionary) {
  Assert(!table_name.empty() && dictionary != nullptr, "a table name and a dictionary are needed");
  // The record's name field holds 31 characters; a longer name would name another table.
  if (table_name.size() > 31) return kErrorInvalidParameter;
  // Opens a closed database, so the check of the name comes before it and a refused name costs no
  // connection.
  const TjzHandle handle = GetDatabaseHandle();
  return GetServerEngine()->CreateTable(handle, overwrite, table_name, 0, *dictionary);
}

std::int32_t TjzDatabase::RestructureTable(const std::string& table_name, TjzDataDictionary* dictionary,
                                           std::int32_t& task_id, const TStrings* field_map) {
  Assert(!table_name.empty() && dictionary != nullptr, "a table name and a dictionary are needed");
  // Set before anything can fail and again after an error, so a caller that passes the id to
  // GetTaskStatus gets "completed" instead of asking for an unknown task.
  task_id = -1;
  const ShortStr<31> base = ExtractTableName(table_name);
  // Sorted, without duplicates; the server takes the lines in any order.
  TStringList map;
  map.SetSorted(true);
  if (field_map != nullptr)
    for (int i = 0; i < field_map->Count(); ++i) map.Add(ShortString(field_map->Strings(i)).Str());
  const TjzHandle handle = GetDatabaseHandle();
  const std::int32_t result =
      GetServerEngine()->RestructureTable(handle, base.View(), *dictionary, &map, task_id);
  if (result != 0) task_id = -1;
  return result;
}

std::int32_t TjzDatabase::GetTableDictionary(const std::string& table_name, TStream* stream) {
  Assert(!table_name.empty() && stream != nullptr, "a table name and a stream are needed");
  const ShortStr<31> base = ExtractTableName(table_name);
  // The handle comes first, because fetching it may open the database and with it set the engine
  // that the next line asks for.
  const TjzHandle handle = GetDatabaseHandle();
  return GetServerEngine()->GetTableDictionary(handle, base.View(), 0, stream);
}

TjzBaseDatabase* FindDatabase(TjzSession* session, const std::string& name, bool create_for_alias) {
  if (name.empty() || session == nullptr) return nullptr;
  TjzDBListItem* item = nullptr;
  // A database already in the session comes before an alias of the same name, and it is found
  // without asking the server.
  if (session->Children().FindItem(name, item)) return static_cast<TjzBaseDatabase*>(item);
  if (!create_for_alias || !IsAliasName(session, name)) return nullptr;
  auto* database = new TjzDatabase(nullptr);
  try {
    // Linked before it is named, because SetDatabaseName looks for clashes among the children of
    // its session. The auto-created mark makes FreeAutoCreatedChildren free it with the session,
    // so the caller must not.
    database->LinkOwner(session);
    database->SetDatabaseName(name);
    database->SetAutoCreated(true);
  } catch (...) {
    database->Free();
    throw;
  }
  return database;
}

bool IsAliasName(TjzSession* session, const std::string& name) {
  if (session == nullptr || name.empty()) return false;
  TStringList aliases;
  // Each call asks the server again, and GetAliasNames opens and closes the session if it has to.
  // An error code leaves the list empty and reads as "no alias", while a failure to open raises.
  session->GetAliasNames(&aliases, true);
  for (int i = 0; i < aliases.Count(); ++i)
    if (CompareNameText(aliases.Strings(i), name) == 0) return true;
  return false;
}

bool IsChildName(TjzDBListItem* node, const std::string& name) {
  TjzDBListItem* item = nullptr;
  return node != nullptr && node->Children().FindItem(name, item);
}

// ---------------------------------------------------------------------------------------------
// Table proxies

TjzTableProxy::TjzTableProxy(TComponent* dataset) : TjzDBListItem(dataset), dataset_(dataset) {
  SetDBNameProperty("TableName");
  SetLevel(4);
  SetStateCodes(kErrorTableMustBeClosed, kErrorTableMustBeOpen);
  if (TjzSession* session = FindDefaultSession()) SetSessionName(session->DBName());
}

void TjzTableProxy::BeforeDestruction() {
  // Withdraws the free notification, so that the session does not keep a reference to a proxy that
  // is gone.
  LinkSession(nullptr);
  TjzDBListItem::BeforeDestruction();
}

void TjzTableProxy::Notification(TComponent* component, TOperation operation) {
  // The session is being freed, so just the pointer is dropped. The name stays, and GetSession can
  // find another session under it later.
  if (operation == TOperation::opRemove && component == session_) session_ = nullptr;
  TjzDBListItem::Notification(component, operation);
}

void TjzTableProxy::LinkSession(TjzSession* session) {
  if (session == session_) return;
  if (session_ != nullptr) RemoveFreeNotification(session_);
  session_ = session;
  // The proxy hangs on its database, not on the session, so it needs this registration to learn
  // that the session is going. LinkSession changes it together with the pointer.
  if (session != nullptr) FreeNotification(session);
}

TjzBaseDatabase* TjzTableProxy::GetDatabase() {
  return static_cast<TjzBaseDatabase*>(GetOwner());
}

TjzSession* TjzTableProxy::GetSession() {
  if (session_ == nullptr) LinkSession(FindSession(session_name_));
  return session_;
}

std::string TjzTableProxy::GetSessionName() {
  // Follows a renamed session while linked, and otherwise returns the name stored last.
  if (session_ != nullptr) session_name_ = session_->DBName();
  return session_name_;
}

void TjzTableProxy::SetSessionName(const std::string& name) {
  CheckInactive(true);
  if (Streaming()) {
    // The session may not have been read yet, so the name is kept and the link dropped;
    // ActivateDeferred resolves the name later.
    session_name_ = name;
    LinkSession(nullptr);
    return;
  }
  if (CompareNameText(name, GetSessionName()) == 0) return;
  TjzSession* session = FindSession(name);
  LinkSession(session);
  // An unknown name is kept as given, so that a session created later can still be found by it.
  session_name_ = session != nullptr ? session->DBName() : name;
  if (!InDeferredPass()) {
    auto* database = static_cast<TjzBaseDatabase*>(OwnerItem());
    // A database of another session no longer fits and is unlinked, which clears the stored
    // database name too. During the deferred pass it is left in place.
    if (database != nullptr && database->OwnerItem() != session) SetOwner(nullptr);
  }
}

TjzDBListItem* TjzTableProxy::FindOwner(const std::string& name) {
  try {
    TjzSession* session = GetSession();
    if (session == nullptr) return nullptr;
    // Outside the deferred pass, a name that is an alias creates a database for it. Within the
    // pass this is held back, because a database on the form may still be about to take that name.
    if (TjzBaseDatabase* database = FindDatabase(session, name, !InDeferredPass())) return database;
    if (name.empty() || dataset_ == nullptr || dataset_->Owner() == nullptr) return nullptr;
    TComponent* form = dataset_->Owner();
    const std::string session_name = GetSessionName();
    // Looks through the components next to the dataset for a database that has not joined its
    // session yet, as happens while a form loads. Both names must match exactly here, whereas the
    // look-ups above use CompareNameText.
    for (int i = 0; i < form->ComponentCount(); ++i) {
      auto* database = dynamic_cast<TjzDatabase*>(form->Components(i));
      if (database != nullptr && database->SessionName() == session_name && database->DatabaseName() == name)
        return database;
    }
    return nullptr;
  } catch (...) {
    // A look-up that failed (the aliases could not be listed) finds no owner: the next one tries
    // again, and an open reports the missing owner.
    return nullptr;
  }
}

void TjzTableProxy::OwnerRenamed() {
  // The database may have moved to another session, so the proxy takes its session name from the
  // database's owner.
  if (auto* database = static_cast<TjzBaseDatabase*>(OwnerItem())) SetSessionName(database->OwnerName());
}

void TjzTableProxy::ActivateDeferred() {
  if (!session_name_.empty()) {
    // The name is copied and cleared and the link dropped, because SetSessionName does nothing
    // when the new name equals the present one; without this the stored name would not be looked
    // up.
    const std::string name = session_name_;
    session_name_.clear();
    LinkSession(nullptr);
    SetSessionName(name);
  }
  // While its session is still being activated, the proxy gives up its own deferred open and just
  // resolves its database.
  if (session_ != nullptr && session_->Activating()) SetDeferredOpen(false);
  TjzDBListItem::ActivateDeferred();
}

void TjzTableProxy::DoOpen() {
  TjzSession* session = GetSession();
  if (session == nullptr) {
    // Without a session of its own, the table uses the one its database belongs to. The dataset
    // opens the cursor itself; this step just fixes the engine, which is null if no session is
    // found.
    if (TjzBaseDatabase* database = GetDatabase()) session = database->GetSession();
  }
  engine_ = session != nullptr ? session->GetServerEngine() : nullptr;
}

void TjzTableProxy::DoClose() {
  // Closing the dataset can lead back to this method, and the flag ends that second call at once.
  // Reset clears it on an exception too, so the proxy can be closed again later.
  if (closing_) return;
  closing_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{closing_};
  // Called while engine_ is still set, so the dataset can release its cursor through it.
  if (CloseDataSet) CloseDataSet();
  engine_ = nullptr;
  TjzDBListItem::DoClose();
}

// ---------------------------------------------------------------------------------------------
// Unit start-up and exit

namespace unit_jzdb {

void Initialize() {
  // The order is fixed: a client enters itself in the list when constructed, and a session needs a
  // default client when constructed. The list comes first, then the client with its default flag,
  // then the session.
  ClientList = new TjzClientList();
  auto* client = new TjzClient(nullptr);
  client->SetClientName("[automatic]");
  client->SetIsDefault(true);
  auto* session = new TjzSession(nullptr);
  session->SetSessionName("[automatic]");
  session->SetIsDefault(true);
}

void Finalize() {
  if (ClientList == nullptr) return;
  // The session goes first, because it is found through the default client. The list goes last,
  // since a client that is destroyed still searches it and removes itself. Its destructor closes
  // clients that are left, and the null pointer makes their later destructors skip it.
  Free(FindDefaultSession());
  Free(FindDefaultClient());
  delete ClientList;
  ClientList = nullptr;
}

}  // namespace unit_jzdb
