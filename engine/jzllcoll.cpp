#include "engine/jzllcoll.h"

#include <algorithm>
#include <string>

#include "classlib/classes.h"
#include "engine/jzclbase.h"
#include "engine/jzsrmgr.h"

namespace {
constexpr std::int32_t kDuplicateItemText = 1010;
}  // namespace

TjzCollectionItem::TjzCollectionItem(std::int32_t tag, TjzCollection* collection)
    : collection_(collection), tag_(tag) {
  if (collection_ != nullptr && !collection_->Add(this)) {
    // The destructor does not run for a failed construction, so nothing of the collection is
    // touched again; a descendant's Add that stored the item before refusing it loses the entry.
    collection_->RemoveItem(this);
    collection_ = nullptr;
    std::string text = "Duplicate item in collection";
    if (ClientStringTable != nullptr) text = ClientStringTable->GetText(kDuplicateItemText);
    throw Exception(text);
  }
}

TjzCollectionItem::~TjzCollectionItem() {
  if (collection_ != nullptr) collection_->RemoveItem(this);
}

int TjzCollectionItem::Index() const {
  return collection_ == nullptr ? 0 : collection_->IndexOf(this);
}

TjzCollection::~TjzCollection() {
  FreeAll();
}

void TjzCollection::BeforeDestruction() {
  FreeAll();
  TjzObject::BeforeDestruction();
}

int TjzCollection::IndexOf(const TjzCollectionItem* item) const {
  const auto it = std::find(items_.begin(), items_.end(), item);
  return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

bool TjzCollection::Add(TjzCollectionItem* item) {
  items_.push_back(item);
  return true;
}

void TjzCollection::RemoveItem(TjzCollectionItem* item) {
  const auto it = std::find(items_.begin(), items_.end(), item);
  if (it == items_.end()) return;
  items_.erase(it);
  if (item->collection_ == this) item->collection_ = nullptr;
}

void TjzCollection::FreeAll() {
  // Each item takes itself out as it goes; the last is freed first.
  while (!items_.empty()) {
    TjzCollectionItem* last = items_.back();
    const std::size_t before = items_.size();
    last->Free();
    if (items_.size() == before) items_.pop_back();
  }
}

TjzCollectionItem* TjzCollection::Items(int index) const {
  if (index < 0 || index >= Count())
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return items_[static_cast<std::size_t>(index)];
}
