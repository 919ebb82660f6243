/*
 * Checks assignment between persistent objects and then the component tree: ownership, teardown
 * order, names, links between components and state flags. TLogged writes its teardown and its
 * destructor into the shared g_log, and what it is notified of into its own heard list, so a test
 * can compare whole sequences and not just the end state. Since g_log outlives a test, the tests
 * that compare it clear it first. Components on the heap go through Free or with their owner;
 * those on the stack go at the end of their scope.
 */
#include "classlib/classes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// ---- TPersistent ----

class TPoint : public TPersistent {
 public:
  int x = 0;
  void Assign(const TPersistent* source) override {
    // A null source fails this cast too, so both null and a foreign class go on to the base, which
    // tries the source's AssignTo before it raises the error.
    if (auto* p = dynamic_cast<const TPoint*>(source)) {
      x = p->x;
      return;
    }
    TPersistent::Assign(source);
  }
};

class TOther : public TPersistent {};

// Knows how to put itself into a TPoint: reached through TPoint's fallback to AssignTo.
class TSource : public TPersistent {
 protected:
  void AssignTo(TPersistent* dest) const override {
    if (auto* p = dynamic_cast<TPoint*>(dest)) {
      // TSource has no x to copy, so finding 99 in the target proves that the value came through
      // AssignTo.
      p->x = 99;
      return;
    }
    TPersistent::AssignTo(dest);
  }
};

// Gives the refusal's text, so a test can compare the class names in it. An Assign that goes
// through returns "no error", which then shows up as a mismatch.
std::string AssignMessage(TPersistent& dest, const TPersistent* source) {
  try {
    dest.Assign(source);
  } catch (const EConvertError& e) {
    return e.Message();
  }
  return "no error";
}

TEST(PersistentTest, AssignCopiesOrHandsOverOrRejects) {
  TPoint a, b;
  b.x = 5;
  a.Assign(&b);
  EXPECT_EQ(a.x, 5);

  TSource source;
  a.Assign(&source);
  EXPECT_EQ(a.x, 99);

  TOther other;
  EXPECT_EQ(AssignMessage(a, &other), "Cannot assign a TOther to a TPoint");
  EXPECT_EQ(AssignMessage(a, nullptr), "Cannot assign a nil to a TPoint");
  EXPECT_EQ(AssignMessage(other, &a), "Cannot assign a TPoint to a TOther");
  EXPECT_EQ(AssignMessage(other, &source), "Cannot assign a TSource to a TOther");
  // The refused assignments left the earlier value in place.
  EXPECT_EQ(a.x, 99);
}

// ---- TComponent ----

std::vector<std::string> g_log;

class TLogged : public TComponent {
 public:
  // The base constructor inserts the component into its owner before SetName runs, so an insertion
  // is heard with an empty name, as a bare "+".
  TLogged(TComponent* owner, const std::string& name) : TComponent(owner) { SetName(name); }
  ~TLogged() override { g_log.push_back("~" + Name()); }

  std::vector<std::string> heard;
  TComponent* partner = nullptr;  // a reference dropped on opRemove

 protected:
  void BeforeDestruction() override {
    // State and owner are read before the base teardown is called, so the entry shows how things
    // stood when the teardown began.
    g_log.push_back("teardown " + Name() + (HasState(csDestroying) ? " destroying" : " live") +
                    (Owner() != nullptr ? " owned by " + Owner()->Name() : ""));
    TComponent::BeforeDestruction();
  }
  void Notification(TComponent* component, TOperation operation) override {
    heard.push_back((operation == TOperation::opInsert ? "+" : "-") + component->Name());
    // Without this the pointer would outlive the component it names; FreeNotificationWorksBothWays
    // relies on it being dropped.
    if (operation == TOperation::opRemove && component == partner) partner = nullptr;
    TComponent::Notification(component, operation);
  }
};

TEST(ComponentTest, OwnerFreesOwnedLastFirstAfterItsOwnTeardown) {
  g_log.clear();
  auto* root = new TLogged(nullptr, "Root");
  auto* a = new TLogged(root, "A");
  new TLogged(root, "B");
  new TLogged(a, "A1");
  EXPECT_EQ(root->ComponentCount(), 2);
  EXPECT_EQ(root->Components(0), a);
  EXPECT_FALSE(a->HasState(csDestroying));
  root->Free();
  // B was created last and goes first. A1 is freed inside A's teardown, so its two entries stand
  // between "teardown A" and "~A"; Root's destructor comes last.
  EXPECT_EQ(g_log, (std::vector<std::string>{
                       "teardown Root destroying",
                       // The owned are freed after leaving their owner, and already know it is going.
                       "teardown B destroying", "~B", "teardown A destroying", "teardown A1 destroying",
                       "~A1", "~A", "~Root"}));
}

TEST(ComponentTest, FreeingAnOwnedComponentLeavesTheOwnerAndTellsSiblings) {
  auto* root = new TLogged(nullptr, "Root");
  auto* a = new TLogged(root, "A");
  auto* b = new TLogged(root, "B");
  // Insertion is told from the constructor, before the name is given.
  EXPECT_EQ(a->heard, std::vector<std::string>{"+"});
  g_log.clear();
  b->Free();
  // Freed directly, B is still in its owner's list when its teardown starts, unlike a component
  // that goes because its owner is freed.
  EXPECT_EQ(g_log.front(), "teardown B destroying owned by Root");
  EXPECT_EQ(root->ComponentCount(), 1);
  EXPECT_EQ(root->heard, (std::vector<std::string>{"+", "+", "-B"}));
  EXPECT_EQ(a->heard, (std::vector<std::string>{"+", "-B"}));
  root->Free();
}

TEST(ComponentTest, DestroyingShowsOnTheWholeTreeFromTheStart) {
  auto* root = new TLogged(nullptr, "Root");
  auto* a = new TLogged(root, "A");
  bool seen = false;
  struct TProbe : TComponent {
    using TComponent::TComponent;
    bool* seen = nullptr;
    TComponent* watched = nullptr;

   protected:
    void BeforeDestruction() override {
      // The owner's Free has begun; this owned component is not freed yet.
      *seen = watched->HasState(csDestroying) && HasState(csDestroying);
      TComponent::BeforeDestruction();
    }
  };
  // The probe sits two levels below the root, so the flag has to pass through a to reach it.
  auto* probe = new TProbe(a);
  probe->seen = &seen;
  probe->watched = a;
  // The probe is gone after this, which is why it reports through a pointer to the test's local
  // variable.
  root->Free();
  EXPECT_TRUE(seen);
}

TEST(ComponentTest, NamesAreIdentifiersUniqueWithinTheOwner) {
  TComponent owner(nullptr);
  auto* a = new TComponent(&owner);
  auto* b = new TComponent(&owner);
  struct Case {
    const char* name;
    bool valid;
  };
  const Case cases[] = {{"Table1", true}, {"_x", true},   {"a_b9", true}, {"", true},
                        {"1abc", false},  {"a b", false}, {"a-b", false}, {"ä", false},
                        {"a.b", false},   {" a", false},  {"Z", true},    {"Tab\t", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a known valid name, so a refused one can be seen to change nothing.
    a->SetName("Before");
    if (c.valid) {
      EXPECT_NO_THROW(a->SetName(c.name));
      EXPECT_EQ(a->Name(), c.name);
    } else {
      EXPECT_THROW(a->SetName(c.name), EComponentError);
      EXPECT_EQ(a->Name(), "Before");
    }
  }
  a->SetName("Table1");
  EXPECT_THROW(b->SetName("TABLE1"), EComponentError);  // names ignore case
  EXPECT_EQ(b->Name(), "");
  EXPECT_NO_THROW(a->SetName("TABLE1"));  // its own name in another case
  b->SetName("Query");
  EXPECT_EQ(owner.FindComponent("query"), b);
  EXPECT_EQ(owner.FindComponent("table1"), a);
  EXPECT_EQ(owner.FindComponent("none"), nullptr);
  EXPECT_EQ(owner.FindComponent(""), nullptr);
  a->SetName("");
  b->SetName("");  // any number of unnamed components
  // The owner holds two components, so the valid indexes are 0 and 1.
  EXPECT_THROW(owner.Components(2), EListError);
  EXPECT_THROW(owner.Components(-1), EListError);

  TComponent lone(nullptr);
  lone.SetName("Query");  // no owner: no clash
  EXPECT_EQ(lone.Name(), "Query");
}

TEST(ComponentTest, InsertMovesBetweenOwnersAndRefusesClashesAndCycles) {
  TComponent first(nullptr), second(nullptr);
  auto* a = new TComponent(&first);
  a->SetName("Same");
  auto* b = new TComponent(&second);
  b->SetName("Same");
  // The clash is found before anything moves: a stays with its first owner.
  EXPECT_THROW(second.InsertComponent(a), EComponentError);
  EXPECT_EQ(a->Owner(), &first);
  EXPECT_EQ(first.ComponentCount(), 1);

  b->SetName("Other");
  second.InsertComponent(a);
  EXPECT_EQ(a->Owner(), &second);
  EXPECT_EQ(first.ComponentCount(), 0);
  EXPECT_EQ(second.ComponentCount(), 2);

  EXPECT_THROW(a->InsertComponent(a), EComponentError);
  // Taking in its own owner would close a ring of ownership, and so would the child taking in a
  // below.
  EXPECT_THROW(a->InsertComponent(&second), EComponentError);  // its own owner
  auto* child = new TComponent(a);
  EXPECT_THROW(child->InsertComponent(a), EComponentError);
  second.RemoveComponent(child);  // not owned by second: nothing
  EXPECT_EQ(child->Owner(), a);
  a->RemoveComponent(child);
  EXPECT_EQ(child->Owner(), nullptr);
  // RemoveComponent left the child without an owner, so nothing else would free it.
  child->Free();
}

TEST(ComponentTest, FreeNotificationWorksBothWays) {
  TLogged a(nullptr, "A");
  auto* b = new TLogged(nullptr, "B");
  a.partner = b;
  a.FreeNotification(b);
  a.FreeNotification(b);  // one link
  b->Free();
  EXPECT_EQ(a.partner, nullptr);
  // A second link for the same pair would have shown up here as a second "-B".
  EXPECT_EQ(a.heard, std::vector<std::string>{"-B"});

  // The other direction: the one that asked goes first.
  auto* c = new TLogged(nullptr, "C");
  auto* d = new TLogged(nullptr, "D");
  d->partner = c;
  c->FreeNotification(d);
  c->Free();
  EXPECT_EQ(d->partner, nullptr);
  // d no longer points at c: freeing it must not reach the freed one (the sanitizer would see it).
  d->Free();

  auto* e = new TLogged(nullptr, "E");
  a.FreeNotification(e);
  a.RemoveFreeNotification(e);
  e->Free();
  EXPECT_EQ(a.heard, std::vector<std::string>{"-B"});
  // Neither null nor the component itself may raise an error here.
  a.FreeNotification(nullptr);
  a.FreeNotification(&a);
}

TEST(ComponentTest, AComponentDeletedWithoutFreeStillCleansUp) {
  TLogged watcher(nullptr, "W");
  {
    TComponent owner(nullptr);
    auto* owned = new TLogged(&owner, "Owned");
    watcher.FreeNotification(&owner);
    (void)owned;
  }  // the owned component is freed (no leak) and the watcher is told
  // The owner has no name, hence the bare "-". The watcher has no link to the owned component and
  // hears nothing of it.
  EXPECT_EQ(watcher.heard, std::vector<std::string>{"-"});
}

TEST(ComponentTest, LoadingAndDesigningStates) {
  TComponent owner(nullptr);
  auto* a = new TComponent(&owner);
  owner.Loading();
  EXPECT_TRUE(owner.HasState(csLoading));
  // Loading stays with the component it is called on, whereas designing, below, spreads to the
  // owned ones and to those added later.
  EXPECT_FALSE(a->HasState(csLoading));
  owner.Loaded();
  EXPECT_FALSE(owner.HasState(csLoading));

  struct TDesignable : TComponent {
    using TComponent::SetDesigning;
    using TComponent::TComponent;
  };
  TDesignable form(nullptr);
  auto* inside = new TComponent(&form);
  form.SetDesigning(true);
  EXPECT_TRUE(inside->HasState(csDesigning));
  auto* later = new TComponent(&form);
  EXPECT_TRUE(later->HasState(csDesigning));
  form.SetDesigning(false);
  EXPECT_EQ(later->ComponentState(), 0u);
}

}  // namespace
