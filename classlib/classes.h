#pragma once
// The class library's persistent objects and components (owner, name, component state and free
// notification), with the event-handler type and the list errors they share.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "classlib/sysutils.h"
#include "classlib/system.h"

// An event handler: an object's method bound to it (a lambda capturing the object), called with
// the object that raises the event. Empty means no handler.
using TNotifyEvent = std::function<void(TObject* sender)>;

// An object that can take the contents of another (run-time type test in Assign).
class TPersistent : public TObject {
 public:
  // Copies the source's contents; the default hands over to source->AssignTo and, failing that,
  // raises EConvertError "Cannot assign a <source class> to a <this class>" ("nil" for null).
  virtual void Assign(const TPersistent* source);

 protected:
  virtual void AssignTo(TPersistent* dest) const;
};

enum TComponentStateFlag : std::uint32_t {
  csLoading = 1u << 0,
  csReading = 1u << 1,
  csWriting = 1u << 2,
  csDestroying = 1u << 3,
  csDesigning = 1u << 4,
  csAncestor = 1u << 5,
  csUpdating = 1u << 6,
  csFixups = 1u << 7,
};
using TComponentState = std::uint32_t;

enum class TOperation { opInsert, opRemove };

// A named object with an owner. The owner frees the components it owns when it is freed;
// components that asked for free notification of another are told when it goes away.
class TComponent : public TPersistent {
 public:
  // REQUIRES: owner, when given, outlives this component or frees it.
  explicit TComponent(TComponent* owner);
  // A component deleted without Free (one on the stack, say) still frees what it owns, tells its
  // partners and leaves its owner; only the overrides' teardown is skipped then.
  ~TComponent() override;

  TComponent* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  // Raises EComponentError for an invalid identifier or a name the owner already holds.
  virtual void SetName(const std::string& name);

  // csDestroying shows from the moment Free starts on this component or on any of its owners.
  TComponentState ComponentState() const;
  bool HasState(TComponentStateFlag flag) const { return (ComponentState() & flag) != 0; }

  int ComponentCount() const { return static_cast<int>(components_.size()); }
  // Raises EListError for an index out of range.
  TComponent* Components(int index) const;
  // Names compare without regard to ASCII case; the empty name finds nothing.
  TComponent* FindComponent(const std::string& name) const;
  // Takes the component over from any previous owner. Raises EComponentError when its name is
  // taken here or when it would own itself, directly or through its owners.
  void InsertComponent(TComponent* component);
  // Does nothing for a component this one does not own.
  void RemoveComponent(TComponent* component);

  // Links this component and the other so that each is told (Notification opRemove) when the
  // other is freed; linking twice keeps one link. Null and this component itself are ignored.
  void FreeNotification(TComponent* component);
  // Undoes the link both ways.
  void RemoveFreeNotification(TComponent* component);

  std::intptr_t Tag() const { return tag_; }
  void SetTag(std::intptr_t tag) { tag_ = tag; }

  // Reading from a form resource: Loading() sets csLoading; Loaded() clears it.
  virtual void Loading();
  virtual void Loaded();

 protected:
  // Told of components inserted into or removed from this owner and of free-notification
  // partners going away. The default forgets a partner that goes and passes the news on to the
  // owned components; overrides drop their references and call the base.
  virtual void Notification(TComponent* component, TOperation operation);
  void SetComponentState(TComponentState state) { state_ = state; }
  void SetDesigning(bool designing);
  // Sets csDestroying, tells the free-notification partners, frees the owned components and
  // leaves the owner. Overrides call this last.
  void BeforeDestruction() override;

 private:
  void Teardown();
  void MarkDestroying();
  void ValidateRename(const TComponent* component, const std::string& new_name) const;
  void RemoveNotification(TComponent* component);

  TComponent* owner_ = nullptr;
  std::string name_;
  TComponentState state_ = 0;
  std::vector<TComponent*> components_;     // owned, in insertion order
  std::vector<TComponent*> free_notifies_;  // both directions, as the class library keeps them
  std::intptr_t tag_ = 0;
  bool torn_down_ = false;  // the component part of the teardown has run
};

class EComponentError : public Exception {
 public:
  using Exception::Exception;
};
// An index outside a list.
class EListError : public Exception {
 public:
  using Exception::Exception;
};
