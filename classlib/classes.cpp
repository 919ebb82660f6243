/*
 * Keeps components in ownership trees and in a second, symmetric web of partners that want to hear
 * of each other's end. Inserting, removing and tearing down all report through Notification, which
 * passes the news down the tree from the component that received it. Teardown marks the whole
 * subtree first, then tells partners, frees owned components and finally leaves its owner. Names
 * are unique without case among the components of one owner. Assignment between persistent objects
 * is handed to the source, and fails unless a class supplies the conversion.
 */
#include "classlib/classes.h"

#include <algorithm>

namespace {

[[noreturn]] void AssignError(const TPersistent* source, const TPersistent& dest) {
  throw EConvertError(Format("Cannot assign a %s to a %s",
                             {source != nullptr ? source->ClassName() : "nil", dest.ClassName()}));
}

bool IsIdentifier(const std::string& name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

bool SameName(const std::string& a, const std::string& b) {
  return UpperCase(a) == UpperCase(b);
}

void Erase(std::vector<TComponent*>& list, TComponent* item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void TPersistent::Assign(const TPersistent* source) {
  if (source == nullptr) AssignError(nullptr, *this);
  source->AssignTo(this);
}

// Reached when the source's class has no conversion for dest, so the fallback is an error naming
// both classes.
void TPersistent::AssignTo(TPersistent* dest) const {
  AssignError(this, *dest);
}

// ---------------------------------------------------------------------------------------------

TComponent::TComponent(TComponent* owner) {
  if (owner != nullptr) owner->InsertComponent(this);
}

TComponent::~TComponent() {
  Teardown();
}

// Adds csDestroying if this component or an owner above it is being destroyed, so a component
// inserted after MarkDestroying passed still reports it.
TComponentState TComponent::ComponentState() const {
  TComponentState state = state_;
  for (const TComponent* c = this; c != nullptr; c = c->owner_) {
    if (c->Destroying()) {
      state |= csDestroying;
      break;
    }
  }
  return state;
}

// Tears down ahead of the destructor; the destructor's own call then returns at torn_down_.
void TComponent::BeforeDestruction() {
  Teardown();
  TPersistent::BeforeDestruction();
}

void TComponent::MarkDestroying() {
  // Stops at a component already marked, so its subtree is not walked again.
  if ((state_ & csDestroying) != 0) return;
  state_ |= csDestroying;
  for (TComponent* c : components_) c->MarkDestroying();
}

void TComponent::Teardown() {
  if (torn_down_) return;
  torn_down_ = true;
  MarkDestroying();
  // Each partner forgets this component; its Notification may unlink others too, so take one at a
  // time from the end until none is left.
  while (!free_notifies_.empty()) {
    TComponent* partner = free_notifies_.back();
    free_notifies_.pop_back();
    // Both halves of the link are gone before the partner is told, so its handler cannot find this
    // component in its list.
    Erase(partner->free_notifies_, this);
    partner->Notification(this, TOperation::opRemove);
  }
  // The owned components go last-created first; each leaves the list before it is freed, so its
  // own teardown finds no owner to leave.
  while (!components_.empty()) {
    TComponent* owned = components_.back();
    components_.pop_back();
    owned->owner_ = nullptr;
    owned->Free();
  }
  // Skipped when the owner is freeing this component, since it cleared owner_ beforehand.
  if (owner_ != nullptr) owner_->RemoveComponent(this);
}

// Unnamed components may repeat. The component itself is passed over, so "edit1" can become
// "Edit1" although the two compare equal.
void TComponent::ValidateRename(const TComponent* component, const std::string& new_name) const {
  if (new_name.empty()) return;
  for (const TComponent* c : components_) {
    if (c != component && SameName(c->name_, new_name)) {
      std::string where = name_.empty() ? ClassName() : name_;
      throw EComponentError("The name \"" + new_name + "\" is already in use by another component of " +
                            where);
    }
  }
}

void TComponent::SetName(const std::string& name) {
  if (name == name_) return;
  if (!name.empty() && !IsIdentifier(name)) {
    throw EComponentError(
        "\"" + name +
        "\" cannot name a component: use a letter or underscore first, then letters, digits "
        "and underscores only");
  }
  if (owner_ != nullptr) owner_->ValidateRename(this, name);
  name_ = name;
}

TComponent* TComponent::Components(int index) const {
  if (index < 0 || index >= ComponentCount()) {
    throw EListError("Component index " + std::to_string(index) + " lies outside 0 to " +
                     std::to_string(ComponentCount() - 1));
  }
  return components_[static_cast<std::size_t>(index)];
}

TComponent* TComponent::FindComponent(const std::string& name) const {
  if (name.empty()) return nullptr;
  for (TComponent* c : components_) {
    if (SameName(c->name_, name)) return c;
  }
  return nullptr;
}

void TComponent::InsertComponent(TComponent* component) {
  if (component == nullptr || component->owner_ == this) return;
  // Walks from here to the root: if A owns B, B inserting A meets A at the second step and throws.
  // A cycle would make the owner walk in ComponentState endless.
  for (const TComponent* c = this; c != nullptr; c = c->owner_) {
    if (c == component) {
      throw EComponentError("A component cannot own itself or one of its owners (" + component->ClassName() +
                            ")");
    }
  }
  // Checked before the old owner lets go, so a name clash leaves the component where it was.
  ValidateRename(component, component->name_);
  if (component->owner_ != nullptr) component->owner_->RemoveComponent(component);
  components_.push_back(component);
  component->owner_ = this;
  // Design mode is only switched on here; an owner outside it leaves the component's flag alone.
  if ((state_ & csDesigning) != 0) component->SetDesigning(true);
  Notification(component, TOperation::opInsert);
}

void TComponent::RemoveComponent(TComponent* component) {
  if (component == nullptr || component->owner_ != this) return;
  // Sent before unlinking, so handlers still find the component in the list with its owner set.
  Notification(component, TOperation::opRemove);
  Erase(components_, component);
  component->owner_ = nullptr;
}

void TComponent::RemoveNotification(TComponent* component) {
  Erase(free_notifies_, component);
}

// Records the link on both sides, once each, so whichever component goes first can remove itself
// from the other.
void TComponent::FreeNotification(TComponent* component) {
  if (component == nullptr || component == this) return;
  if (std::find(free_notifies_.begin(), free_notifies_.end(), component) == free_notifies_.end()) {
    free_notifies_.push_back(component);
  }
  if (std::find(component->free_notifies_.begin(), component->free_notifies_.end(), this) ==
      component->free_notifies_.end()) {
    component->free_notifies_.push_back(this);
  }
}

void TComponent::RemoveFreeNotification(TComponent* component) {
  if (component == nullptr) return;
  RemoveNotification(component);
  component->RemoveNotification(this);
}

// On removal drops the partner link first, then tells the owned components, last-created first,
// each passing it further down. The component concerned is not told about itself.
void TComponent::Notification(TComponent* component, TOperation operation) {
  if (operation == TOperation::opRemove) RemoveFreeNotification(component);
  // A copy: a component told of the change may free or move siblings.
  std::vector<TComponent*> owned = components_;
  for (auto it = owned.rbegin(); it != owned.rend(); ++it) {
    TComponent* c = *it;
    if (c == component) continue;
    // The copy may hold a pointer already freed by an earlier handler; it is only compared with
    // the live list, and followed if still there.
    if (std::find(components_.begin(), components_.end(), c) == components_.end()) continue;
    c->Notification(component, operation);
  }
}

void TComponent::Loading() {
  state_ |= csLoading;
}

// Clears the flag on this component alone, not on those it owns.
void TComponent::Loaded() {
  state_ &= ~static_cast<TComponentState>(csLoading);
}

// Applies to the whole subtree, so owned components follow their owner's mode in both directions.
void TComponent::SetDesigning(bool designing) {
  if (designing) {
    state_ |= csDesigning;
  } else {
    state_ &= ~static_cast<TComponentState>(csDesigning);
  }
  for (TComponent* c : components_) c->SetDesigning(designing);
}
