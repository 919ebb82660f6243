// Components with dependents, loggable components and the state life cycle.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "classlib/sysutils.h"
#include "engine/jzllbase.h"
#include "engine/jzllcomp_testing.h"
#include "engine/jzllcomp.h"
#include "engine/jzlllog.h"
#include "platform/oscalls.h"
#include "tests/engine/pool_faults.h"
#include "tests/support/owned.h"
#include "engine/jzllbase_testing.h"
#include "platform/oscalls_testing.h"

namespace {

using jztest::Owned;

using Journal = std::vector<std::string>;

// A dependent that writes what it hears into a journal shared by the test. Like every holder of
// a reference, it leaves the components it listens to when it goes, and forgets one that goes.
class Listener : public TjzComponent {
 public:
  // Left without an owner, the listener belongs to the test, which frees it through Owned; a
  // listener given an owner is freed by that owner and must not be held by Owned as well.
  Listener(Journal* journal, std::string name, TComponent* owner = nullptr)
      : TjzComponent(owner), journal_(journal), label_(std::move(name)) {}

  // Registers first and records second, so a registration that throws leaves no source behind in
  // sources_. The search keeps one entry per source however often Listen is called. Only sources
  // entered here are left automatically in BeforeDestruction; a test that calls AddDependent
  // directly has to undo that itself.
  void Listen(TjzComponent* source) {
    source->AddDependent(this);
    if (std::find(sources_.begin(), sources_.end(), source) == sources_.end()) sources_.push_back(source);
  }

  // Lets the base class react first, then records what was heard, and runs the test's hook last,
  // so the hook finds the journal line and last_sender already in place.
  void ReceiveNotification(NotifyOperation operation, TjzComponent* sender, std::intptr_t data) override {
    TjzComponent::ReceiveNotification(operation, sender, data);
    // The operation is written as its number: kNotifyDeactivating shows up in the journals as
    // "heard 4" and kNotifyDestroying as "heard 5".
    journal_->push_back(label_ + " heard " + std::to_string(operation));
    last_sender = sender;
    last_data = data;
    // A source that is going must leave sources_ now. Otherwise BeforeDestruction would later call
    // RemoveDependent on a component that no longer exists.
    if (operation == kNotifyDestroying || operation == kNotifyGoingAway) {
      sources_.erase(std::remove(sources_.begin(), sources_.end(), sender), sources_.end());
    }
    // Calling an empty std::function throws std::bad_function_call, so a listener without a hook
    // has to skip it.
    if (on_notify) on_notify(operation, sender);
  }

  const std::string& Label() const { return label_; }

  // Set by a test that wants something done in the middle of a notification pass, such as adding
  // or removing dependents. It runs inside the sender's loop over its dependents.
  std::function<void(NotifyOperation, TjzComponent*)> on_notify;
  // Kept for comparing addresses only: after a "heard 5" the component it points to may already be
  // freed.
  TjzComponent* last_sender = nullptr;
  std::intptr_t last_data = 0;

 protected:
  // Leaves each source that is still alive before the base class begins its own teardown, so that
  // no source keeps a pointer to a freed listener.
  void BeforeDestruction() override {
    for (TjzComponent* source : sources_) source->RemoveDependent(this);
    sources_.clear();
    TjzComponent::BeforeDestruction();
  }

 private:
  // Borrowed from the test, which must keep the journal alive longer than the listener.
  Journal* journal_;
  std::string label_;
  std::vector<TjzComponent*> sources_;  // listened to and still alive
};

// A log that keeps its lines in memory.
class MemoryLog : public TjzBaseLog {
 public:
  explicit MemoryLog(TComponent* owner = nullptr) : TjzBaseLog(owner) {}

  // Keeps the title and the size but not the bytes, so a block titled "x" of 3 bytes becomes the
  // line "x (3 bytes)".
  void WriteBlock(const std::string& title, const void* data, int length) override {
    Add(title + " (" + std::to_string(length) + " bytes)");
  }
  void WriteString(const std::string& text) override { Add(text); }
  // The text is formatted before Add takes the lock, which is then held only for the append.
  void WriteStringFmt(std::string_view format, const TVarRecs& args) override { Add(Format(format, args)); }
  void WriteStrings(const std::vector<std::string>& texts) override {
    // Add locks once per line, so the strings are not written as one unit: a line from another
    // thread can land between two of them.
    for (const std::string& text : texts) Add(text);
  }

  Journal Lines() const {
    // The copy for the caller is made while the guard still holds the lock, as a local is
    // destroyed only after the return value is built. The caller then reads its own copy without
    // locking.
    TjzPadlockGuard guard(LogLock());
    return lines_;
  }

 private:
  void Add(const std::string& line) {
    TjzPadlockGuard guard(LogLock());
    lines_.push_back(line);
  }

  Journal lines_;
};

// ---------------------------------------------------------------------------------------------
// Dependents

class DependentsTest : public testing::Test {
 protected:
  // Three listeners registered with the sender, returned from the highest address to the lowest
  // (the order in which they are told).
  std::vector<Listener*> RegisterThree() {
    for (const char* name : {"a", "b", "c"}) {
      // Names follow the order of creation, which says nothing about the order of addresses. Tests
      // therefore build their expected lines from Label() and not from fixed letters.
      listeners_.emplace_back(new Listener(&journal_, name));
      listeners_.back()->Listen(sender_.get());
    }
    std::vector<Listener*> order;
    for (auto& l : listeners_) order.push_back(l.get());
    // std::greater gives a total order for pointers to unrelated objects, which the built-in >
    // operator does not promise.
    std::sort(order.begin(), order.end(), std::greater<>());
    return order;
  }

  // The order of these three members matters, since they are destroyed from the last to the first:
  // the listeners go while the sender they must leave still exists, and the journal outlives both.
  Journal journal_;
  Owned<TjzComponent> sender_{new TjzComponent(nullptr)};
  std::vector<Owned<Listener>> listeners_;
};

TEST_F(DependentsTest, AddingAndRemovingKeepOneEntryPerComponent) {
  Owned<Listener> a(new Listener(&journal_, "a"));
  Owned<Listener> b(new Listener(&journal_, "b"));
  // The same component twice and a null pointer: the second add and the null one change nothing,
  // so the count stays at 1.
  sender_->AddDependent(a.get());
  sender_->AddDependent(a.get());
  sender_->AddDependent(nullptr);
  EXPECT_EQ(TjzComponentTesting::DependentCount(*sender_), 1);

  sender_->RemoveDependent(b.get());  // not a dependent
  sender_->RemoveDependent(nullptr);
  EXPECT_EQ(TjzComponentTesting::DependentCount(*sender_), 1);
  EXPECT_TRUE(TjzComponentTesting::HasDependent(*sender_, a.get()));

  sender_->NotifyDependents(kNotifyDeactivating);
  // A single line shows that the repeated add did not make the listener hear the operation twice.
  EXPECT_EQ(journal_, (Journal{"a heard 4"}));

  // The listener was registered directly and not through Listen, so it would not leave by itself.
  // It is freed before the fixture's sender, which must not keep its address.
  sender_->RemoveDependent(a.get());
  EXPECT_EQ(TjzComponentTesting::DependentCount(*sender_), 0);
  sender_->NotifyDependents(kNotifyDeactivating);
  EXPECT_EQ(journal_.size(), 1u);
}

TEST_F(DependentsTest, DependingOnItselfIsAProgrammingError) {
  // The refusal comes before the list is touched: the count is still 0 afterwards.
  EXPECT_THROW(sender_->AddDependent(sender_.get()), EAssertionFailed);
  EXPECT_EQ(TjzComponentTesting::DependentCount(*sender_), 0);
}

TEST_F(DependentsTest, ReceiversGetTheSenderAndTheData) {
  Owned<Listener> a(new Listener(&journal_, "a"));
  a->Listen(sender_.get());
  sender_->NotifyDependentsWithData(kNotifyConnectionLost, 4711);
  EXPECT_EQ(a->last_sender, sender_.get());
  EXPECT_EQ(a->last_data, 4711);
  // NotifyDependents carries no data of its own and delivers 0, which replaces the 4711 kept from
  // the call before.
  sender_->NotifyDependents(kNotifyRenamed);
  EXPECT_EQ(a->last_data, 0);
}

TEST_F(DependentsTest, DependentsAreToldFromTheHighestAddressDown) {
  std::vector<Listener*> order = RegisterThree();
  sender_->NotifyDependents(kNotifyDeactivating);
  Journal expected;
  for (Listener* l : order) expected.push_back(l->Label() + " heard 4");
  EXPECT_EQ(journal_, expected);
}

// Operation 5 sets a mark on the sender that silences further 5s until some other operation clears
// it; other operations repeat freely. In "5, 10, 5, 5" the second 5 is told because 10 came
// between, and the last one is dropped, which leaves three lines for four calls.
TEST_F(DependentsTest, DestroyingIsToldOnceUntilAnotherOperationIntervenes) {
  const struct {
    const char* name;
    std::vector<NotifyOperation> sent;
    Journal heard;
  } cases[] = {
      {"5 twice", {5, 5}, {"a heard 5"}},
      {"5, 4, 5", {5, 4, 5}, {"a heard 5", "a heard 4", "a heard 5"}},
      {"4 twice", {4, 4}, {"a heard 4", "a heard 4"}},
      {"2 twice", {2, 2}, {"a heard 2", "a heard 2"}},
      {"5, 10, 5, 5", {5, 10, 5, 5}, {"a heard 5", "a heard 10", "a heard 5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    // Each case needs a sender of its own, because the mark left by a 5 would carry over and
    // swallow the first 5 of the next case.
    Owned<TjzComponent> sender(new TjzComponent(nullptr));
    Owned<Listener> a(new Listener(&journal, "a"));
    sender->AddDependent(a.get());
    for (NotifyOperation op : c.sent) sender->NotifyDependents(op);
    EXPECT_EQ(journal, c.heard);
    // The mark depends on the last operation sent and not on whether it was told: after "5 twice"
    // it is set although the second call was silent.
    EXPECT_EQ(TjzComponentTesting::NotifiedDestroying(*sender), c.sent.back() == kNotifyDestroying);
    // Registered without Listen, the listener does not leave on its own, and it is destroyed
    // before the sender because it was declared later. Without this line the sender would tell a
    // freed object when it goes.
    sender->RemoveDependent(a.get());
  }
}

TEST_F(DependentsTest, AReceiverMayRemoveItselfWhileItIsTold) {
  std::vector<Listener*> order = RegisterThree();
  for (Listener* l : order) {
    // The hook takes its own entry out of the list that the sender is walking at that moment. The
    // walk must neither skip the next dependent nor tell one twice.
    l->on_notify = [this, l](NotifyOperation, TjzComponent* sender) { sender->RemoveDependent(l); };
  }
  sender_->NotifyDependents(kNotifyDestroying);
  Journal expected;
  for (Listener* l : order) expected.push_back(l->Label() + " heard 5");
  EXPECT_EQ(journal_, expected);
  EXPECT_EQ(TjzComponentTesting::DependentCount(*sender_), 0);
}

// A pass runs from rank 0 to rank 2 over the live list. A dependent removed before its turn is not
// told, and one already told stays in the journal: when rank 0 removes rank 1 the pass goes on
// with rank 2, and when rank 1 removes rank 0 all three have been told.
TEST_F(DependentsTest, AReceiverMayRemoveOthersWhileItIsTold) {
  // Ranks count from the first one told (0, the highest address) to the last (2).
  const struct {
    const char* name;
    int actor;
    std::vector<int> removed;
    std::vector<int> told;
  } cases[] = {
      {"the first removes the last", 0, {2}, {0, 1}},
      {"the first removes the next", 0, {1}, {0, 2}},
      {"the first removes itself and the next", 0, {0, 1}, {0, 2}},
      {"the middle removes the first", 1, {0}, {0, 1, 2}},
      {"the middle removes the last", 1, {2}, {0, 1}},
      {"the middle removes the first and itself", 1, {0, 1}, {0, 1, 2}},
      {"the first removes everyone", 0, {0, 1, 2}, {0}},
      {"the last removes everyone", 2, {0, 1, 2}, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    journal_.clear();
    // Destroying the old listeners makes them leave the sender, so each case starts with an empty
    // dependent list. Those that an actor removed earlier ask to leave again, which
    // RemoveDependent ignores.
    listeners_.clear();
    std::vector<Listener*> order = RegisterThree();
    // The hook refers to the case and to the order vector by reference, so it may run only within
    // this iteration; the clear at the top of the next one destroys it.
    order[c.actor]->on_notify = [&](NotifyOperation, TjzComponent* sender) {
      for (int r : c.removed) sender->RemoveDependent(order[r]);
    };
    sender_->NotifyDependents(kNotifyDeactivating);
    Journal expected;
    for (int r : c.told) expected.push_back(order[r]->Label() + " heard 4");
    EXPECT_EQ(journal_, expected);
    // Each case lists distinct ranks, so the number of ranks is exactly the number of entries that
    // must be gone from the three.
    EXPECT_EQ(TjzComponentTesting::DependentCount(*sender_), 3 - static_cast<int>(c.removed.size()));
  }
}

TEST_F(DependentsTest, AReceiverMayAddADependentWhileItIsTold) {
  std::vector<Listener*> order = RegisterThree();
  Owned<Listener> late(new Listener(&journal_, "late"));
  // Only the first one told adds the newcomer, so the whole rest of the pass is still ahead when
  // the list grows.
  order[0]->on_notify = [&](NotifyOperation, TjzComponent* sender) { late->Listen(sender); };
  sender_->NotifyDependents(kNotifyDeactivating);
  // Each of the three is told once; the late one is told when its address is below the first's.
  EXPECT_EQ(std::count(journal_.begin(), journal_.end(), "a heard 4"), 1);
  EXPECT_EQ(std::count(journal_.begin(), journal_.end(), "b heard 4"), 1);
  EXPECT_EQ(std::count(journal_.begin(), journal_.end(), "c heard 4"), 1);
  // The pass moves downwards from order[0], so a newcomer at a lower address is still ahead of it,
  // while one at a higher address has been passed already.
  EXPECT_EQ(std::count(journal_.begin(), journal_.end(), "late heard 4"), late.get() < order[0] ? 1 : 0);
  EXPECT_EQ(TjzComponentTesting::DependentCount(*sender_), 4);
}

TEST_F(DependentsTest, FreeTellsTheDependentsAndLeavesThemAlive) {
  std::vector<Listener*> order = RegisterThree();
  // The address is saved for the comparison at the end and is not dereferenced once the sender is
  // freed.
  const TjzComponent* sender = sender_.get();
  sender_.reset();  // Free
  Journal expected;
  for (Listener* l : order) expected.push_back(l->Label() + " heard 5");
  EXPECT_EQ(journal_, expected);
  // The listeners can still be read, so freeing the sender did not free them. Each has also
  // dropped the sender from its sources, which keeps their own destruction from touching it.
  for (Listener* l : order) EXPECT_EQ(l->last_sender, sender);
}

TEST_F(DependentsTest, AnOwnedDependentHearsItsOwnerGoBeforeItIsFreed) {
  auto* owner = new TjzComponent(nullptr);
  // Held by a raw pointer because the owner frees it; wrapping it in Owned would free it twice.
  auto* owned = new Listener(&journal_, "owned", owner);
  owner->AddDependent(owned);
  Journal* journal = &journal_;
  owned->on_notify = [journal, owned](NotifyOperation, TjzComponent*) {
    journal->push_back(std::string("owner still held: ") + (owned->Owner() != nullptr ? "yes" : "no"));
  };
  owner->Free();
  // The notification reaches the listener while Owner() is still set, so it comes before the owner
  // lets go of what it owns. A plain component sends only 5 when freed; the 4 belongs to state
  // components.
  EXPECT_EQ(journal_, (Journal{"owned heard 5", "owner still held: yes"}));
}

TEST_F(DependentsTest, AComponentDeletedWithoutFreeStillTellsItsDependents) {
  Owned<Listener> a(new Listener(&journal_, "a"));
  {
    // Leaving the block runs the destructor without any call to Free, so the notification has to
    // come from the destruction itself. The listener survives the block and holds the single line.
    TjzComponent on_stack(nullptr);
    on_stack.AddDependent(a.get());
  }
  EXPECT_EQ(journal_, (Journal{"a heard 5"}));
}

TEST(TjzComponentTest, VersionIsFixed) {
  Owned<TjzComponent> c(new TjzComponent(nullptr));
  EXPECT_EQ(c->Version(), "2.1300");
  // The setter accepts any text and has no effect on what Version() returns.
  c->SetVersion("9.9");
  EXPECT_EQ(c->Version(), "2.1300");
}

TEST(TjzComponentTest, InstancesComeFromThePools) {
  auto* c = new TjzComponent(nullptr);
  // The size of the object selects a size class, and that class selects the pool. Owns() then
  // confirms that the address lies in that pool and did not come from the general heap.
  TjzMemoryPool* pool = PoolOfIndex(PoolSizeClass(static_cast<int>(sizeof(TjzComponent))));
  ASSERT_NE(pool, nullptr);
  EXPECT_TRUE(pool->Owns(c));
  c->Free();
}

// ---------------------------------------------------------------------------------------------
// Loggable components

class LoggableTest : public testing::Test {
 protected:
  // The log is destroyed before the component, which hears it go and drops its pointer, so the
  // component's own teardown does not reach for a freed log.
  Owned<TjzLoggableComponent> component_{new TjzLoggableComponent(nullptr)};
  Owned<MemoryLog> log_{new MemoryLog()};
};

TEST_F(LoggableTest, WritesOnlyWhenEnabledAndALogIsSet) {
  EXPECT_EQ(component_->EventLog(), nullptr);
  EXPECT_FALSE(component_->EventLogEnabled());
  // Enabled without a log comes first, then a log while disabled, and only then both. A line must
  // appear in the last combination alone, and the first must be harmless.
  component_->SetEventLogEnabled(true);
  component_->LogString("no log yet");

  component_->SetEventLog(log_.get());
  component_->SetEventLogEnabled(false);
  component_->LogString("disabled");
  component_->LogStringFmt("%s %d", {"disabled", 2});
  EXPECT_TRUE(log_->Lines().empty());

  component_->SetEventLogEnabled(true);
  component_->LogString("line one");
  component_->LogStringFmt("line %d of %s", {2, "two"});
  EXPECT_EQ(log_->Lines(), (Journal{"line one", "line 2 of two"}));
}

TEST_F(LoggableTest, RegistersWithItsLogAndMovesToANewOne) {
  component_->SetEventLog(log_.get());
  EXPECT_TRUE(TjzComponentTesting::HasDependent(*log_, component_.get()));
  // Setting the log it already has must not register the component again or drop it: exactly one
  // entry remains.
  component_->SetEventLog(log_.get());
  EXPECT_EQ(TjzComponentTesting::DependentCount(*log_), 1);

  Owned<MemoryLog> other(new MemoryLog());
  component_->SetEventLog(other.get());
  EXPECT_FALSE(TjzComponentTesting::HasDependent(*log_, component_.get()));
  EXPECT_TRUE(TjzComponentTesting::HasDependent(*other, component_.get()));

  component_->SetEventLog(nullptr);
  EXPECT_EQ(TjzComponentTesting::DependentCount(*other), 0);
}

TEST_F(LoggableTest, ForgetsALogThatGoesAway) {
  component_->SetEventLog(log_.get());
  component_->SetEventLogEnabled(true);
  log_.reset();  // Free: the component hears 5
  EXPECT_EQ(component_->EventLog(), nullptr);
  component_->LogString("nowhere to go");  // must not touch the freed log

  Owned<MemoryLog> going(new MemoryLog());
  component_->SetEventLog(going.get());
  // The log announces that it is going but still exists, so here the component must both clear its
  // pointer and take itself off the dependent list. The count of 0 shows the second part.
  going->NotifyDependents(kNotifyGoingAway);
  EXPECT_EQ(component_->EventLog(), nullptr);
  EXPECT_EQ(TjzComponentTesting::DependentCount(*going), 0);
}

TEST_F(LoggableTest, ALogThatCannotTakeTheComponentLeavesTheOldOneInPlace) {
  // The new log's dependents fill their array: one more needs it to grow.
  Owned<MemoryLog> full(new MemoryLog());
  std::vector<Owned<TjzComponent>> others;
  // Exactly kGrowBy entries fill the array, so that registering the component is the step that has
  // to allocate.
  for (int i = 0; i < TjzList::kGrowBy; ++i) {
    others.emplace_back(new TjzComponent(nullptr));
    full->AddDependent(others.back().get());
  }
  component_->SetEventLog(log_.get());
  {
    PoolDrain drain;
    // The grown array would hold 2 * kGrowBy pointers. No free block of that size is left in the
    // pools, and with malloc replaced by a function that yields no memory the growth must fail.
    drain.LeaveFree(2 * TjzList::kGrowBy * static_cast<int>(sizeof(void*)), 0);
    ScopedOsHook hook(&OsCalls::malloc, &NoHeapMemory);
    // The inner block ends right after this, which takes the hook and the drain away again before
    // the checks and the cleanup need memory.
    EXPECT_THROW(component_->SetEventLog(full.get()), EOutOfMemory);
  }
  // Still with the old log, which still tells it when it goes; the full log never holds it.
  EXPECT_EQ(component_->EventLog(), log_.get());
  EXPECT_TRUE(TjzComponentTesting::HasDependent(*log_, component_.get()));
  EXPECT_FALSE(TjzComponentTesting::HasDependent(*full, component_.get()));
  // Plain components do not leave what they depend on, and they are destroyed before the full log.
  // It would otherwise notify freed objects when its turn comes.
  for (const auto& other : others) full->RemoveDependent(other.get());
}

TEST_F(LoggableTest, LeavesTheLogWhenFreed) {
  component_->SetEventLog(log_.get());
  component_.reset();
  EXPECT_EQ(TjzComponentTesting::DependentCount(*log_), 0);
}

// ---------------------------------------------------------------------------------------------
// State components

// Raised by the test machine where a test asks for a failure.
class StepFailed : public Exception {
 public:
  StepFailed() : Exception("step failed") {}
};

// A state component that writes its entry actions ("enter N") and state changes ("change N")
// into a journal, and raises at the n-th journal line when asked to.
class Machine : public TjzStateComponent {
 public:
  // The handler runs at each state change and records State() as it is at that moment. It captures
  // this, so it must not be called once the machine is gone.
  explicit Machine(Journal* journal) : TjzStateComponent(nullptr), journal_(journal) {
    SetOnStateChange([this](TObject* sender) {
      EXPECT_EQ(sender, this);
      Record("change " + std::to_string(State()));
    });
  }

  // Puts the machine into a state without a walk: no entry action runs and nothing is written, so
  // the journal holds only what the following SetState does.
  void Force(TjzComponentState state) { AssignState(state); }
  // Lines count from 1 over the whole journal, including lines that other writers added. 0
  // switches the failure off, since the journal is not empty after an append.
  void FailAtLine(int line) { fail_at_ = line; }

 protected:
  void EnterInactive() override { Enter(StateInactive); }
  void EnterInitializing() override { Enter(StateInitializing); }
  void EnterStarting() override { Enter(StateStarting); }
  void EnterShuttingDown() override { Enter(StateShuttingDown); }

 private:
  // Only states 0, 1, 2 and 4 have an entry action here; the others write nothing but their change
  // line.
  void Enter(TjzComponentState entered) {
    EXPECT_EQ(State(), entered) << "the state is stored before its entry action runs";
    Record("enter " + std::to_string(entered));
  }
  void Record(const std::string& line) {
    // The line is stored before the throw, so the journal ends with the very step that failed.
    journal_->push_back(line);
    if (static_cast<int>(journal_->size()) == fail_at_) throw StepFailed();
  }

  Journal* journal_;
  int fail_at_ = 0;
};

// The states passed through on the way from one state to another, as the life cycle defines
// them; "-" for none.
const char* const kPaths[kStateCount][kStateCount] = {
    {"-", "1", "1 2", "1 2 3", "1 2 3 4", "1 2 3 5", "1 2 3 5 6", "7", "8"},
    {"0", "-", "2", "2 3", "2 3 4", "2 3 5", "2 3 5 6", "0 7", "0 8"},
    {"0", "3 5 6 1", "-", "3", "3 4", "3 5", "3 5 6", "0 7", "0 8"},
    {"4 0", "5 6 1", "5 6 1 2", "-", "4", "5", "5 6", "0 7", "0 8"},
    {"0", "0 1", "0 1 2", "0 1 2 3", "-", "0 1 2 3 5", "0 1 2 3 5 6", "0 7", "0 8"},
    {"6 1 0", "6 1", "6 1 2", "6 1 2 3", "6 1 2 3 4", "-", "6", "0 7", "0 8"},
    {"1 0", "1", "1 2", "1 2 3", "1 2 3 4", "1 2 3 5", "-", "0 7", "0 8"},
    {"-", "-", "-", "-", "-", "-", "-", "-", "-"},
    {"-", "-", "-", "-", "-", "-", "-", "-", "-"},
};

// The journal a walk along a path writes: each state's entry action, where it has one, then
// the change.
Journal ExpectedWalk(const char* path) {
  Journal lines;
  std::istringstream states(path);
  std::string s;
  while (states >> s) {
    if (s == "-") break;
    // The path "1 2 3" becomes "enter 1", "change 1", "enter 2", "change 2", "change 3": state 3
    // has no entry action and adds one line only.
    if (s == "0" || s == "1" || s == "2" || s == "4") lines.push_back("enter " + s);
    lines.push_back("change " + s);
  }
  return lines;
}

TEST(StateComponentTest, WalksEveryPairOfStatesByItsPath) {
  for (int from = 0; from < kStateCount; ++from) {
    for (int to = 0; to < kStateCount; ++to) {
      SCOPED_TRACE(testing::Message() << from << " to " << to << ": " << kPaths[from][to]);
      Journal journal;
      Owned<Machine> m(new Machine(&journal));
      m->Force(static_cast<TjzComponentState>(from));
      m->SetState(static_cast<TjzComponentState>(to));
      EXPECT_EQ(journal, ExpectedWalk(kPaths[from][to]));
      // Targets from 7 and 8 are unreachable: the walk stops silently where it is.
      EXPECT_EQ(m->State(), from >= StateUnsupported ? from : to);
      // From state 0 there is no walk left to make, so freeing the machine at the end of the
      // iteration takes no further steps.
      m->SetOnStateChange(nullptr);
      m->Force(StateInactive);
    }
  }
}

// Raises once at every line of every walk. The state must return to where the whole walk began and
// not to the last step completed: going from 3 to 6 by "5 6" and raising at "change 6" ends in 3.
// Pairs whose path is "-" have no lines and are skipped by the inner loop.
TEST(StateComponentTest, AStepThatRaisesPutsTheStateBackAndPassesTheErrorOn) {
  for (int from = 0; from < kStateCount; ++from) {
    for (int to = 0; to < kStateCount; ++to) {
      const Journal walk = ExpectedWalk(kPaths[from][to]);
      for (std::size_t line = 1; line <= walk.size(); ++line) {
        SCOPED_TRACE(testing::Message() << from << " to " << to << ", raising at " << walk[line - 1]);
        Journal journal;
        Owned<Machine> m(new Machine(&journal));
        m->Force(static_cast<TjzComponentState>(from));
        m->FailAtLine(static_cast<int>(line));
        EXPECT_THROW(m->SetState(static_cast<TjzComponentState>(to)), StepFailed);
        EXPECT_EQ(m->State(), from);
        // The journal stops at the failing line, so putting the state back runs no entry action
        // and no change handler.
        EXPECT_EQ(journal, Journal(walk.begin(), walk.begin() + static_cast<std::ptrdiff_t>(line)));
        m->SetOnStateChange(nullptr);
        m->FailAtLine(0);
        m->Force(StateInactive);
      }
    }
  }
}

TEST(StateComponentTest, StartupInactivateAndStopWalkToTheirStates) {
  Journal journal;
  Owned<Machine> m(new Machine(&journal));
  m->Startup();
  EXPECT_EQ(journal, ExpectedWalk("1 2 3"));
  journal.clear();
  // Each call starts where the one before ended: Startup stops at 3, Stop goes on from there to 6,
  // and Inactivate from 6 to 0.
  m->Stop();
  EXPECT_EQ(journal, ExpectedWalk("5 6"));
  journal.clear();
  m->Inactivate();
  EXPECT_EQ(journal, ExpectedWalk("1 0"));
  EXPECT_EQ(m->State(), StateInactive);
}

TEST(StateComponentTest, ATargetOutsideTheStatesIsIgnored) {
  Journal journal;
  Owned<Machine> m(new Machine(&journal));
  // 9 is the first number after the last state and 255 the largest a byte holds.
  m->SetState(9);
  m->SetState(255);
  EXPECT_EQ(m->State(), StateInactive);
  EXPECT_TRUE(journal.empty());
}

TEST(StateComponentTest, ChecksForInactiveAndStartedStates) {
  Journal journal;
  Owned<Machine> m(new Machine(&journal));
  const char* const inactive_text =
      "Jazmer: This object must be inactive before performing this operation. [$505/1285]";
  const char* const started_text =
      "Jazmer: This object must be started before performing this operation. [$506/1286]";
  for (int s = 0; s < kStateCount; ++s) {
    SCOPED_TRACE(s);
    m->Force(static_cast<TjzComponentState>(s));
    // An object in state 7 or 8 passes as inactive too, while CheckActive accepts state 3 alone.
    const bool inactive = s == StateInactive || s == StateUnsupported || s == StateFailed;
    if (inactive) {
      EXPECT_NO_THROW(m->CheckInactive());
    } else {
      try {
        m->CheckInactive();
        // Reached only when nothing was thrown. The try block is used so that both the code and
        // the text can be checked.
        ADD_FAILURE() << "CheckInactive passed";
      } catch (const EjzServerComponentError& e) {
        EXPECT_EQ(e.ErrorCode(), 1285);
        EXPECT_EQ(e.Message(), inactive_text);
      }
    }
    if (s == StateStarted) {
      EXPECT_NO_THROW(m->CheckActive());
    } else {
      try {
        m->CheckActive();
        ADD_FAILURE() << "CheckActive passed";
      } catch (const EjzServerComponentError& e) {
        EXPECT_EQ(e.ErrorCode(), 1286);
        EXPECT_EQ(e.Message(), started_text);
      }
    }
    // The checks only look: neither the state nor the journal has changed afterwards.
    EXPECT_EQ(m->State(), s);
  }
  EXPECT_TRUE(journal.empty());
  m->Force(StateInactive);
}

// Freeing tells 4 first, walks to state 0 with all entry actions and changes, and tells 5 last.
// From 3 the walk is "4 0" and from 6 it is "1 0"; states 0, 7 and 8 have no way to go and give
// the two notifications only.
TEST(StateComponentTest, FreeDeactivatesWalksToInactiveThenTellsDestroying) {
  const struct {
    TjzComponentState state;
    Journal expected;
  } cases[] = {
      {StateStarted, {"watcher heard 4", "enter 4", "change 4", "enter 0", "change 0", "watcher heard 5"}},
      {StateStopped, {"watcher heard 4", "enter 1", "change 1", "enter 0", "change 0", "watcher heard 5"}},
      {StateInactive, {"watcher heard 4", "watcher heard 5"}},
      {StateUnsupported, {"watcher heard 4", "watcher heard 5"}},
      {StateFailed, {"watcher heard 4", "watcher heard 5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    Journal journal;
    Owned<Listener> watcher(new Listener(&journal, "watcher"));
    // A raw pointer, because calling Free is the act under test.
    auto* m = new Machine(&journal);
    m->Force(c.state);
    watcher->Listen(m);
    m->Free();
    EXPECT_EQ(journal, c.expected);
  }
}

TEST(StateComponentTest, AnEntryActionThatRaisesDuringFreeIsLoggedAndTheTeardownGoesOn) {
  Journal journal;
  Owned<Listener> watcher(new Listener(&journal, "watcher"));
  Owned<MemoryLog> log(new MemoryLog());
  auto* m = new Machine(&journal);
  m->Force(StateStarted);
  watcher->Listen(m);
  m->SetEventLog(log.get());
  m->SetEventLogEnabled(true);
  m->FailAtLine(2);  // "enter 4"
  EXPECT_NO_THROW(m->Free());
  // The walk is given up at the failing step, so "change 4" and the lines for state 0 are missing,
  // yet the watcher still hears 5.
  EXPECT_EQ(journal, (Journal{"watcher heard 4", "enter 4", "watcher heard 5"}));
  ASSERT_EQ(log->Lines().size(), 1u);
  EXPECT_NE(log->Lines()[0].find("Machine"), std::string::npos);
  EXPECT_NE(log->Lines()[0].find("step failed"), std::string::npos);
  // The component left the log as well, but only after the failure was written, so the log has to
  // stay set until the walk is over.
  EXPECT_EQ(TjzComponentTesting::DependentCount(*log), 0);
}

}  // namespace
