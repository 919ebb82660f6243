// The engine's base unit, its lists: items and their holders, sorted and unsorted lists, thread
// lists and queues, pointer lists and string lists.

#include "engine/jzllbase.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>

#include "classlib/strings.h"
#include "engine/jzllbase_internal.h"
#include "platform/oscalls.h"

using jzllbase_internal::kPointerBytes;

// ---------------------------------------------------------------------------------------------
// Lists and queues

namespace {

// Guards every item's record of holders and its busy flag. Held only for the few steps of one
// change, never while a list's portal is taken: items leave their lists outside it.
TjzPadlock& HoldersLock() {
  static TjzPadlock* const lock = new TjzPadlock;  // never destroyed: items may outlive exit
  return *lock;
}

constexpr int kHoldersGrowBy = 4;

// A list's array that Clear has taken out, on the stack of the Clear that walks it.
struct ClearFrame {
  TjzListItem** items;
  int count;
  const ClearFrame* outer;  // a Clear of the same list reached from an item's destruction
};

}  // namespace

TjzListItem::TjzListItem(bool track_holders) : track_holders_(track_holders) {}

TjzListItem::~TjzListItem() {
  LeaveAllLists(false);
  PoolFreeMem(holders_, holder_capacity_ * kPointerBytes);
}

void TjzListItem::BeforeDestruction() {
  LeaveAllLists(true);
  TjzObject::BeforeDestruction();
}

void TjzListItem::LeaveAllLists(bool whole) {
  TjzList** holders = nullptr;
  int count = 0;
  int capacity = 0;
  {
    TjzPadlockGuard guard(HoldersLock());
    busy_ = true;  // from now on no list frees this item: it is being freed
    if (holder_count_ == 0) return;
    holders = holders_;
    count = holder_count_;
    capacity = holder_capacity_;
    holders_ = nullptr;
    holder_count_ = 0;
    holder_capacity_ = 0;
  }
  for (int i = 0; i < count; ++i) holders[i]->DropLeavingItem(this, whole);
  PoolFreeMem(holders, capacity * kPointerBytes);
}

void TjzListItem::SetTrackHolders(bool value) {
  TjzPadlockGuard guard(HoldersLock());
  if (value == track_holders_) return;
  track_holders_ = value;
  if (!value) {
    PoolFreeMem(holders_, holder_capacity_ * kPointerBytes);
    holders_ = nullptr;
    holder_count_ = 0;
    holder_capacity_ = 0;
  }
}

void TjzListItem::AppendHolderLocked(TjzList* list) {
  for (int i = 0; i < holder_count_; ++i) {
    if (holders_[i] == list) return;
  }
  if (holder_count_ == holder_capacity_) {
    const int grown = holder_capacity_ + kHoldersGrowBy;
    PoolReallocMem(holders_, holder_capacity_ * kPointerBytes, grown * kPointerBytes);
    holder_capacity_ = grown;
  }
  holders_[holder_count_++] = list;
}

void TjzListItem::RemoveHolderLocked(TjzList* list) {
  for (int i = 0; i < holder_count_; ++i) {
    if (holders_[i] != list) continue;
    std::memmove(holders_ + i, holders_ + i + 1,
                 static_cast<std::size_t>(holder_count_ - i - 1) * sizeof(TjzList*));
    holders_[--holder_count_] = nullptr;
    return;
  }
}

void TjzListItem::AddHolder(TjzList* list) {
  if (list == nullptr) return;
  TjzPadlockGuard guard(HoldersLock());
  if (track_holders_) AppendHolderLocked(list);
}

void TjzListItem::RemoveHolder(TjzList* list) {
  ReleasedBy(list);
}

bool TjzListItem::ReleasedBy(TjzList* list) {
  TjzList** others = nullptr;
  int count = 0;
  int capacity = 0;
  {
    TjzPadlockGuard guard(HoldersLock());
    if (!track_holders_) return true;
    if (busy_) return false;  // its own destruction is under way elsewhere
    RemoveHolderLocked(list);
    if (holder_count_ == 0) return true;
    if (!drop_from_all_lists_) return false;
    busy_ = true;
    others = holders_;
    count = holder_count_;
    capacity = holder_capacity_;
    holders_ = nullptr;
    holder_count_ = 0;
    holder_capacity_ = 0;
  }
  for (int i = count - 1; i >= 0; --i) others[i]->DropLeavingItem(this, true);
  PoolFreeMem(others, capacity * kPointerBytes);
  TjzPadlockGuard guard(HoldersLock());
  busy_ = false;
  return true;
}

int TjzListItem::HolderCount() const {
  TjzPadlockGuard guard(HoldersLock());
  return holder_count_;
}

bool TjzListItem::HeldBy(const TjzList* list) const {
  TjzPadlockGuard guard(HoldersLock());
  for (int i = 0; i < holder_count_; ++i) {
    if (holders_[i] == list) return true;
  }
  return false;
}

TjzStrListItem::TjzStrListItem(std::string_view key, bool track_holders)
    : TjzListItem(track_holders), key_(NewShortStr(key)) {}

TjzStrListItem::~TjzStrListItem() {
  DisposeShortStr(key_);
}

int TjzStrListItem::Compare(const void* key) const {
  return CompareShortStr(ShortStrView(static_cast<const unsigned char*>(key)), KeyString(), 255);
}

int TjzUCStrListItem::Compare(const void* key) const {
  return CompareShortStrNoCase(ShortStrView(static_cast<const unsigned char*>(key)), KeyString(), 255);
}

TjzIntListItem::TjzIntListItem(std::intptr_t key, bool track_holders)
    : TjzListItem(track_holders), key_(key) {}

int TjzIntListItem::Compare(const void* key) const {
  const std::intptr_t searched = *static_cast<const std::intptr_t*>(key);
  return searched < key_ ? -1 : (searched > key_ ? 1 : 0);
}

TjzSelfListItem::TjzSelfListItem(bool track_holders) : TjzIntListItem(0, track_holders) {
  SetKeyValue(reinterpret_cast<std::intptr_t>(this));
}

// --- TjzList

TjzList::TjzList() {
  PoolGetZeroMem(items_, kGrowBy * kPointerBytes);
  capacity_ = kGrowBy;
}

TjzList::~TjzList() {
  try {
    Clear();
  } catch (...) {
    // An item's teardown that raises must not leave a destructor; the rest are freed regardless.
  }
  PoolFreeMem(items_, capacity_ * kPointerBytes);
}

int TjzList::InsertionPoint(const void* key) const {
  if (!sorted_ || count_ == 0) return count_;
  int low = 0;
  int high = count_ - 1;
  while (low <= high) {
    const int middle = (low + high) / 2;
    const int c = items_[middle]->Compare(key);
    if (c == 0) return -1;
    if (c < 0) {
      high = middle - 1;
    } else {
      low = middle + 1;
    }
  }
  return low;
}

int TjzList::InsertIndex(TjzListItem* item) {
  if (item == nullptr) return -1;
  // One list never holds an item twice: a second entry would outlive the item's first Delete. (In
  // a sorted list an item without holders is refused as its own equal key below.)
  if (item->TrackHolders() ? item->HeldBy(this) : !sorted_ && IndexOfItem(item) >= 0) return -1;
  const int at = InsertionPoint(item->Key());
  if (at < 0) return -1;
  if (count_ == capacity_) SetCapacity(capacity_ + kGrowBy);
  item->AddHolder(this);  // before the entry is stored: a failure leaves the list unchanged
  std::memmove(items_ + at + 1, items_ + at, static_cast<std::size_t>(count_ - at) * sizeof(TjzListItem*));
  items_[at] = item;
  ++count_;
  return at;
}

bool TjzList::InsertOrFree(TjzListItem* item) {
  bool inserted = false;
  try {
    inserted = Insert(item);
  } catch (...) {
    ::Free(item);
    throw;
  }
  if (!inserted) ::Free(item);
  return inserted;
}

int TjzList::IndexOf(const void* key) const {
  if (sorted_) {
    int low = 0;
    int high = count_ - 1;
    while (low <= high) {
      const int middle = (low + high) / 2;
      const int c = items_[middle]->Compare(key);
      if (c == 0) return middle;
      if (c < 0) {
        high = middle - 1;
      } else {
        low = middle + 1;
      }
    }
    return -1;
  }
  for (int i = 0; i < count_; ++i) {
    if (items_[i] != nullptr && items_[i]->Compare(key) == 0) return i;
  }
  return -1;
}

int TjzList::IndexOfItem(const TjzListItem* item) const {
  if (item == nullptr) return -1;
  for (int i = 0; i < count_; ++i) {
    if (items_[i] == item) return i;
  }
  return -1;
}

TjzListItem* TjzList::Items(int index) const {
  if (index < 0 || index >= count_) return nullptr;
  return items_[index];
}

void TjzList::TakeOut(int index) {
  std::memmove(items_ + index, items_ + index + 1,
               static_cast<std::size_t>(count_ - index - 1) * sizeof(TjzListItem*));
  items_[--count_] = nullptr;
}

void TjzList::Delete(const void* key) {
  DeleteAt(IndexOf(key));
}

void TjzList::DeleteLocked(const void* key) {
  TjzPortalWriteGuard guard(portal_);
  DeleteAt(IndexOf(key));
}

void TjzList::DeleteAt(int index) {
  if (index < 0 || index >= count_) return;
  TjzListItem* item = items_[index];
  if (item == nullptr) return;
  // Out of the array first: whatever the item's freeing does, it finds the list consistent.
  TakeOut(index);
  if (item->ReleasedBy(this)) item->Free();
}

TjzListItem* TjzList::Remove(const void* key) {
  return RemoveAt(IndexOf(key));
}

TjzListItem* TjzList::RemoveAt(int index) {
  if (index < 0 || index >= count_) return nullptr;
  TjzListItem* item = items_[index];
  TakeOut(index);
  if (item != nullptr && item->TrackHolders()) item->RemoveHolder(this);
  return item;
}

void TjzList::Clear() {
  if (count_ == 0) return;
  // The array is taken out before anything is freed: an item whose freeing frees another item
  // of this list finds that item in the taken array (DropLeavingItem) and the walk skips it.
  TjzListItem** taken = items_;
  const int taken_count = count_;
  const int taken_capacity = capacity_;
  items_ = nullptr;
  count_ = 0;
  capacity_ = 0;
  ClearFrame frame{taken, taken_count, static_cast<const ClearFrame*>(clearing_frame_)};
  clearing_frame_ = &frame;
  struct Restore {
    TjzList* list;
    ClearFrame* frame;
    int capacity;
    ~Restore() {
      list->clearing_frame_ = frame->outer;
      if (list->items_ == nullptr) {
        // Nothing was inserted meanwhile: keep the array, emptied.
        std::memset(frame->items, 0, static_cast<std::size_t>(capacity) * sizeof(TjzListItem*));
        list->items_ = frame->items;
        list->capacity_ = capacity;
      } else {
        PoolFreeMem(frame->items, capacity * kPointerBytes);
      }
    }
  } restore{this, &frame, taken_capacity};
  for (int i = taken_count - 1; i >= 0; --i) {
    TjzListItem* item = taken[i];
    if (item == nullptr) continue;
    taken[i] = nullptr;
    if (item->ReleasedBy(this)) item->Free();
  }
}

void TjzList::DropLeavingItem(TjzListItem* item, bool whole) {
  TjzPortalWriteGuard guard(portal_);
  for (const ClearFrame* f = static_cast<const ClearFrame*>(clearing_frame_); f != nullptr; f = f->outer) {
    for (int i = 0; i < f->count; ++i) {
      if (f->items[i] == item) f->items[i] = nullptr;
    }
  }
  int index = -1;
  if (whole && sorted_) {
    // The item is still whole: find it by its key, then make sure it is this very item.
    const int at = IndexOf(item->Key());
    if (at >= 0 && items_[at] == item) index = at;
  }
  if (index < 0) index = IndexOfItem(item);
  if (index >= 0) TakeOut(index);
}

void TjzList::SetSorted(bool value) {
  if (value == sorted_) return;
  if (!value || count_ == 0) sorted_ = value;
}

void TjzList::SetCapacity(int n) {
  if (n < count_ || n == capacity_) return;
  TjzListItem** fresh = nullptr;
  PoolGetZeroMem(fresh, n * kPointerBytes);
  if (count_ > 0) std::memcpy(fresh, items_, static_cast<std::size_t>(count_) * sizeof(TjzListItem*));
  PoolFreeMem(items_, capacity_ * kPointerBytes);
  items_ = fresh;
  capacity_ = n;
}

// --- TjzThreadList

TjzThreadList::TjzThreadList() : own_portal_(new TjzReadWritePortal) {
  SetPortal(own_portal_);
}

TjzThreadList::~TjzThreadList() {
  // The items leave while the portal still exists: clearing may reach DeleteLocked.
  try {
    Clear();
  } catch (...) {
    // As in ~TjzList.
  }
  SetPortal(nullptr);
  delete own_portal_;
}

TjzThreadList* TjzThreadList::BeginRead() {
  own_portal_->BeginRead();
  return this;
}
void TjzThreadList::EndRead() {
  own_portal_->EndRead();
}
TjzThreadList* TjzThreadList::BeginWrite() {
  own_portal_->BeginWrite();
  return this;
}
void TjzThreadList::EndWrite() {
  own_portal_->EndWrite();
}

// --- Queues

TjzQueue::TjzQueue() : list_(new TjzList) {
  list_->SetSorted(false);
}

TjzQueue::~TjzQueue() {
  delete list_;
}

TjzThreadQueue::TjzThreadQueue() : portal_(new TjzReadWritePortal) {
  list_->SetPortal(portal_);
}

TjzThreadQueue::~TjzThreadQueue() {
  // The queued items are freed while the portal still exists.
  delete list_;
  list_ = nullptr;
  delete portal_;
}

TjzThreadQueue* TjzThreadQueue::BeginWrite() {
  portal_->BeginWrite();
  return this;
}
void TjzThreadQueue::EndWrite() {
  portal_->EndWrite();
}

// --- TjzPointerList

TjzPointerList::TjzPointerList() {
  PoolGetZeroMem(items_, TjzList::kGrowBy * kPointerBytes);
  capacity_ = TjzList::kGrowBy;
}

TjzPointerList::~TjzPointerList() {
  PoolFreeMem(items_, capacity_ * kPointerBytes);
}

bool TjzPointerList::Append(void* pointer) {
  if (count_ == capacity_) SetCapacity(capacity_ + TjzList::kGrowBy);
  items_[count_++] = pointer;
  return true;
}

void* TjzPointerList::Items(int index) const {
  if (index < 0 || index >= count_) return nullptr;
  return items_[index];
}

void TjzPointerList::SetItem(int index, void* pointer) {
  if (index < 0 || index >= count_) return;
  items_[index] = pointer;
}

void TjzPointerList::SetCount(int n) {
  if (n < 0) return;
  if (n > capacity_) SetCapacity(n);
  // Entries that come into use again read nullptr, not the pointers they held before.
  if (n > count_) std::memset(items_ + count_, 0, static_cast<std::size_t>(n - count_) * sizeof(void*));
  count_ = n;
}

void TjzPointerList::SetCapacity(int n) {
  if (n < count_ || n == capacity_) return;
  void** fresh = nullptr;
  PoolGetZeroMem(fresh, n * kPointerBytes);
  if (count_ > 0) std::memcpy(fresh, items_, static_cast<std::size_t>(count_) * sizeof(void*));
  PoolFreeMem(items_, capacity_ * kPointerBytes);
  items_ = fresh;
  capacity_ = n;
}

void TjzPointerList::Clear() {
  if (count_ > 0) std::memset(items_, 0, static_cast<std::size_t>(capacity_) * sizeof(void*));
  count_ = 0;
}

void TjzPointerList::Assign(const TPersistent* source) {
  if (const auto* other = dynamic_cast<const TjzPointerList*>(source)) {
    if (other == this) return;
    Clear();
    for (int i = 0; i < other->count_; ++i) Append(other->items_[i]);
    return;
  }
  TjzPersistent::Assign(source);
}

// --- TjzStringList

TjzStringList::TjzStringList() : list_(new TjzList) {}

TjzStringList::~TjzStringList() {
  delete list_;
}

int TjzStringList::InsertItem(std::string_view text) {
  TjzStrListItem* item = case_sensitive_ ? new TjzStrListItem(text) : new TjzUCStrListItem(text);
  int index = -1;
  try {
    index = list_->InsertIndex(item);
  } catch (...) {
    item->Free();
    throw;
  }
  if (index < 0) item->Free();
  return index;
}

TjzStrListItem* TjzStringList::ItemAt(int index) const {
  auto* item = static_cast<TjzStrListItem*>(list_->Items(index));
  assert(item != nullptr && "TjzStringList index out of range");
  return item;
}

ShortString TjzStringList::Strings(int index) const {
  TjzStrListItem* item = ItemAt(index);
  return item != nullptr ? ShortString(item->KeyString()) : ShortString();
}

TObject* TjzStringList::Objects(int index) const {
  TjzStrListItem* item = ItemAt(index);
  return item != nullptr ? static_cast<TObject*>(item->ExtraData()) : nullptr;
}

void TjzStringList::SetObject(int index, TObject* object) {
  if (TjzStrListItem* item = ItemAt(index)) item->SetExtraData(object);
}

int TjzStringList::IndexOf(std::string_view text) const {
  const ShortString key(text);
  return list_->IndexOf(key.Raw());
}

void TjzStringList::SetCaseSensitive(bool value) {
  if (list_->IsEmpty()) case_sensitive_ = value;
}

namespace {

// Line i of a class-library string list, cut to a short string's 255 characters.
std::string_view CutToShortString(const std::string& line) {
  return std::string_view(line).substr(0, std::min<std::size_t>(line.size(), 255));
}

}  // namespace

void TjzStringList::Assign(const TPersistent* source) {
  if (const auto* other = dynamic_cast<const TjzStringList*>(source)) {
    if (other == this) return;
    Clear();
    SetCaseSensitive(other->CaseSensitive());
    SetSorted(other->Sorted());
    for (int i = 0; i < other->Count(); ++i) {
      const int at = InsertItem(other->Strings(i));
      if (at >= 0) SetObject(at, other->Objects(i));
    }
    return;
  }
  if (const auto* lines = dynamic_cast<const TStrings*>(source)) {
    Clear();
    SetSorted(false);
    for (int i = 0; i < lines->Count(); ++i) {
      const int at = InsertItem(CutToShortString(lines->Strings(i)));
      if (at >= 0) SetObject(at, lines->Objects(i));
    }
    return;
  }
  TjzPersistent::Assign(source);
}

void TjzStringList::AssignTo(TPersistent* dest) const {
  if (auto* other = dynamic_cast<TjzStringList*>(dest)) {
    other->Assign(this);
    return;
  }
  if (auto* lines = dynamic_cast<TStrings*>(dest)) {
    lines->Clear();
    for (int i = 0; i < Count(); ++i) lines->AddObject(Strings(i).Str(), Objects(i));
    return;
  }
  TjzPersistent::AssignTo(dest);
}
