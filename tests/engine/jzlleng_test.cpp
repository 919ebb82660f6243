/*
 * Checks the two-way interest map and the server engine that holds one alongside its list of
 * monitors. The map tests look up every pair from both sides, because an entry left on one side
 * only would be a broken map. The engine tests write the engine's steps, its state changes and the
 * monitors' calls into one shared trace, so a single vector comparison proves their order as well
 * as their content. Running out of memory is staged by draining the pools to a chosen number of
 * items while malloc is hooked to fail, after which the state must be as it was before the call.
 */
#include "engine/jzlleng.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/jzlleng_testing.h"
#include "engine/jzllcomp_testing.h"
#include "classlib/sysutils.h"
#include "engine/jzllcomm.h"
#include "platform/oscalls.h"
#include "tests/engine/pool_faults.h"
#include "tests/engine/server_side_doubles.h"
#include "platform/oscalls_testing.h"

namespace {

using namespace server_doubles;

using TestEngine = Recording<TjzBaseServerEngine>;

// A monitor that notes the steps the engine gives it, with the engine's state at that moment.
class TestMonitor : public TjzBaseEngineMonitor {
 public:
  // The trace is used without a null check, so it must exist and outlive the monitor; the name
  // only prefixes the entries, which tells several monitors apart in one trace.
  TestMonitor(Trace* trace, std::string name)
      : TjzBaseEngineMonitor(nullptr), trace_(trace), name_(std::move(name)) {}
  void SetState(TjzComponentState target) override {
    // The note is written before the base class acts, so it shows the order in which the monitors
    // were called even if the base call throws. A monitor without an engine writes "-" for the
    // state.
    trace_->push_back(name_ + " to " + StateText(target) + " with the engine in " +
                      (ServerEngine() != nullptr ? StateText(ServerEngine()->State()) : std::string("-")));
    TjzBaseEngineMonitor::SetState(target);
  }

 private:
  Trace* trace_;
  std::string name_;
};

// The handler holds references to the component and the trace but its own copy of the name. Both
// referenced objects must outlive the handler, or it has to be cleared first. The state is read
// when the handler runs, so an entry shows the state already reached.
void TraceChanges(TjzStateComponent& component, Trace& trace, const std::string& name) {
  component.SetOnStateChange([&trace, &component, name](TObject*) {
    trace.push_back(name + " changed to " + StateText(component.State()));
  });
}

// ---------------------------------------------------------------------------------------------
// The interest map

TEST(InterestStructureTest, KeepsBothDirectionsOfEachPair) {
  TjzInterestStructure map;
  map.AddInterest(1, 100);
  map.AddInterest(1, 200);
  map.AddInterest(1, 100);  // registered already
  map.AddInterest(2, 200);
  // The repeated pair adds nothing: key 1 lists 100 and 200 once each, and the map holds three
  // pairs over two keys and two values.
  EXPECT_EQ(TjzInterestStructureTesting::ValuesOf(map, 1), (std::vector<TjzHashKey>{100, 200}));
  EXPECT_EQ(TjzInterestStructureTesting::KeysOf(map, 200), (std::vector<TjzHashKey>{1, 2}));
  EXPECT_EQ(TjzInterestStructureTesting::KeyCount(map), 2);
  EXPECT_EQ(TjzInterestStructureTesting::ValueCount(map), 2);
  EXPECT_TRUE(TjzInterestStructureTesting::ValuesOf(map, 3).empty());
}

TEST(InterestStructureTest, RemovingAKeysInterestsDropsValuesLeftWithoutKeys) {
  TjzInterestStructure map;
  map.AddInterest(1, 100);
  map.AddInterest(1, 200);
  map.AddInterest(2, 200);
  map.RemoveInterests(1);
  EXPECT_TRUE(TjzInterestStructureTesting::ValuesOf(map, 1).empty());
  EXPECT_TRUE(TjzInterestStructureTesting::KeysOf(map, 100).empty());  // it had no other key
  EXPECT_EQ(TjzInterestStructureTesting::KeysOf(map, 200),
            (std::vector<TjzHashKey>{2}));  // it keeps its other key
  // Of the three pairs only (2, 200) is left, hence one key and one value.
  EXPECT_EQ(TjzInterestStructureTesting::KeyCount(map), 1);
  EXPECT_EQ(TjzInterestStructureTesting::ValueCount(map), 1);
  map.RemoveInterests(7);  // unknown: nothing
  EXPECT_EQ(TjzInterestStructureTesting::KeyCount(map), 1);
}

TEST(InterestStructureTest, RemovingTheOnlyPairOfAKeyTakesOutKeyAndValue) {
  TjzInterestStructure map;
  map.AddInterest(1, 100);
  map.AddInterest(2, 200);
  // Key 1 and value 200 are both in the map, but with other partners. Removal has to match the
  // pair itself, not merely find both ends.
  map.RemoveInterest(1, 200);  // not a pair: nothing
  EXPECT_EQ(TjzInterestStructureTesting::KeyCount(map), 2);
  map.RemoveInterest(1, 100);
  EXPECT_TRUE(TjzInterestStructureTesting::ValuesOf(map, 1).empty());
  EXPECT_TRUE(TjzInterestStructureTesting::KeysOf(map, 100).empty());
  EXPECT_EQ(TjzInterestStructureTesting::KeyCount(map), 1);
  EXPECT_EQ(TjzInterestStructureTesting::ValueCount(map), 1);
}

TEST(InterestStructureTest, ManyPairsGrowBothMapsAndAreFreedWithThem) {
  auto* map = new TjzInterestStructure();
  // The values run from 1000 to 1009 and the keys spread evenly over them: 1003 gets the keys 3,
  // 13, 23 up to 293, which makes 30.
  for (int k = 0; k < 300; ++k) map->AddInterest(k, 1000 + k % 10);
  EXPECT_EQ(TjzInterestStructureTesting::KeyCount(*map), 300);
  EXPECT_EQ(TjzInterestStructureTesting::ValueCount(*map), 10);
  EXPECT_EQ(TjzInterestStructureTesting::KeysOf(*map, 1003).size(), 30u);
  map->Free();
}

TEST(InterestStructureTest, AFailedAllocationLeavesEveryPairWholeOrAbsent) {
  // The map's lists, list items and hash nodes come from the pools. With n items left in their
  // pools and no heap, the (n + 1)th of them fails; n = 0, 1, 2 ... until a run fails nothing.
  std::set<int> pools;
  // Types whose sizes fall into the same class share a pool; the set keeps that pool from being
  // listed twice.
  for (const int size : {sizeof(TjzList), sizeof(TjzIntListItem), sizeof(TjzHashNode)})
    pools.insert(PoolSizeClass(static_cast<int>(size)));
  const int array_bytes = TjzList::kGrowBy * static_cast<int>(sizeof(void*));
  // The arrays get a fixed supply further down. If they shared a pool with the items, that supply
  // would overwrite the limit n and the intended allocation would no longer fail.
  ASSERT_EQ(pools.count(PoolSizeClass(array_bytes)), 0u);
  const struct {
    const char* name;
    TjzHashKey key;
    TjzHashKey value;
  } pairs[] = {
      {"new key, new value", 2, 200}, {"known key, new value", 1, 300}, {"new key, known value", 3, 100}};
  for (const auto& pair : pairs) {
    SCOPED_TRACE(pair.name);
    TjzInterestStructure map;
    // This pair goes in before anything is drained. It is the known key and value of the cases,
    // and the content that each failed call must leave intact.
    map.AddInterest(1, 100);
    PoolDrain drain;
    bool added = false;
    // The same map serves every n, so a remnant of one failed call would also show in the checks
    // of the next. The limit of 50 ends the loop if the call never succeeds.
    for (int n = 0; !added; ++n) {
      SCOPED_TRACE(n);
      ASSERT_LT(n, 50) << "every run failed";
      for (const int pool : pools) drain.LeaveFree(PoolItemSize(pool), n);
      // The lists' arrays do not run out meanwhile.
      drain.LeaveFree(array_bytes, 4);
      bool failed = false;
      {
        // The heap fails only during the call under test. The hook ends with this block, before
        // the lookups below build their vectors.
        ScopedOsHook hook(&OsCalls::malloc, &NoHeapMemory);
        try {
          map.AddInterest(pair.key, pair.value);
        } catch (const EOutOfMemory&) {
          failed = true;
        }
      }
      const std::vector<TjzHashKey> values = TjzInterestStructureTesting::ValuesOf(map, pair.key);
      const std::vector<TjzHashKey> keys = TjzInterestStructureTesting::KeysOf(map, pair.value);
      const bool in_keys = std::find(values.begin(), values.end(), pair.value) != values.end();
      const bool in_values = std::find(keys.begin(), keys.end(), pair.key) != keys.end();
      if (failed) {
        // As before the call: the first pair alone, and no key or value left without an entry.
        EXPECT_FALSE(in_keys);
        EXPECT_FALSE(in_values);
        // Counting catches entries that the lookups cannot tell from absent ones. Had (1, 300)
        // failed after an empty entry for 300 was made, KeysOf would still be empty, but the value
        // count would be 2.
        EXPECT_EQ(TjzInterestStructureTesting::KeyCount(map), 1);
        EXPECT_EQ(TjzInterestStructureTesting::ValueCount(map), 1);
        EXPECT_EQ(TjzInterestStructureTesting::ValuesOf(map, 1), (std::vector<TjzHashKey>{100}));
      } else {
        EXPECT_TRUE(in_keys);
        EXPECT_TRUE(in_values);
        EXPECT_GT(n, 0) << "no allocation was made to fail";
        added = true;
      }
    }
    // The pair that went in comes out again whole.
    map.RemoveInterest(pair.key, pair.value);
    // What goes depends on the case: (2, 200) takes key and value with it, (1, 300) only the
    // value, since key 1 still has 100, and (3, 100) only the key, since 100 still has key 1.
    EXPECT_EQ(TjzInterestStructureTesting::KeyCount(map), 1);
    EXPECT_EQ(TjzInterestStructureTesting::ValueCount(map), 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Engines

class EngineTest : public testing::Test {
 protected:
  void SetUp() override { TraceChanges(*engine_, trace_, "engine"); }

  // Declared before the engine and so destroyed after it: an engine freed while started still
  // takes steps, and they are written here.
  Trace trace_;
  Owned<TestEngine> engine_{new TestEngine(&trace_, "engine")};
};

TEST_F(EngineTest, StartedToStoppedShutsDownOnceAndGoesInactiveOnce) {
  // Each step method runs when the state already has its new value and before the change is
  // announced. Reaching Started (3) is announced but records no step of its own.
  engine_->SetState(StateStarted);
  EXPECT_EQ(trace_, (Trace{"engine Initializing in 1", "engine changed to 1", "engine Starting in 2",
                           "engine changed to 2", "engine changed to 3"}));
  // Both ways down run the same two steps once each, and only the states they pass differ: 5 then
  // 6 for Stopped, 4 then 0 for Inactive.
  const struct {
    const char* name;
    TjzComponentState target;
    Trace steps;
  } cases[] = {
      {"to Stopped, through Stopping",
       StateStopped,
       {"engine ShuttingDown in 5", "engine changed to 5", "engine Inactive in 6", "engine changed to 6"}},
      {"to Inactive, through ShuttingDown",
       StateInactive,
       {"engine ShuttingDown in 4", "engine changed to 4", "engine Inactive in 0", "engine changed to 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts its own engine without a trace and attaches one afterwards, so the expected
    // steps hold the way down alone.
    Owned<TestEngine> engine(new TestEngine(nullptr, "engine"));
    engine->SetState(StateStarted);
    Trace trace;
    engine->recorder.trace_ = &trace;
    TraceChanges(*engine, trace, "engine");
    engine->SetState(c.target);
    EXPECT_EQ(trace, c.steps);
    EXPECT_EQ(engine->State(), c.target);
    // The trace is declared after the engine and is destroyed first. Without detaching both the
    // recorder and the handler, a step taken while the engine is freed would write to a vector
    // that is gone.
    engine->recorder.trace_ = nullptr;
    engine->SetOnStateChange(nullptr);
  }
}

TEST_F(EngineTest, TheCurrentStateAsTargetDoesNothing) {
  engine_->SetState(StateInactive);
  EXPECT_TRUE(trace_.empty());
}

TEST_F(EngineTest, MonitorsTakeEachStepLastRegisteredFirstBeforeTheEngine) {
  Owned<TestMonitor> m1(new TestMonitor(&trace_, "m1"));
  Owned<TestMonitor> m2(new TestMonitor(&trace_, "m2"));
  m1->SetServerEngine(engine_.get());
  m2->SetServerEngine(engine_.get());
  EXPECT_EQ(TjzServerEngineTesting::MonitorCount(*engine_), 2);

  // Starting lies two steps from Inactive. For each of them the monitors are called while the
  // engine is still in the previous state, so the engine's own step runs after all monitors have
  // had theirs.
  engine_->SetState(StateStarting);
  EXPECT_EQ(trace_, (Trace{
                        "m2 to 1 with the engine in 0", "m1 to 1 with the engine in 0",  //
                        "engine Initializing in 1", "engine changed to 1",               //
                        "m2 to 2 with the engine in 1", "m1 to 2 with the engine in 1",  //
                        "engine Starting in 2", "engine changed to 2",                   //
                    }));
  EXPECT_EQ(m1->State(), StateStarting);
}

TEST_F(EngineTest, AFailingStepRestoresTheStateAtTheCall) {
  engine_->recorder.fail_in_ = "Starting";
  // The state returns to the one before the call, not to the last step that worked: Initializing
  // reaches 1, Starting fails in 2, and the engine reads 0 again.
  EXPECT_THROW(engine_->SetState(StateStarted), Exception);
  EXPECT_EQ(engine_->State(), StateInactive);
}

TEST_F(EngineTest, AMonitorThatLeavesTakesItsInterestsAlong) {
  Owned<TestMonitor> monitor(new TestMonitor(&trace_, "m"));
  monitor->SetServerEngine(engine_.get());
  // A monitor's interests are filed under its own address, which is how the engine can find them
  // when the monitor leaves.
  const TjzHashKey key = reinterpret_cast<TjzHashKey>(monitor.get());
  engine_->AddInterest(key, 11);
  engine_->AddInterest(key, 12);
  // A second key on value 12 shows that only the monitor's pairs go: 12 keeps key 5, while 11
  // loses its only key and disappears.
  engine_->AddInterest(5, 12);
  monitor->SetServerEngine(nullptr);
  EXPECT_EQ(TjzServerEngineTesting::MonitorCount(*engine_), 0);
  EXPECT_TRUE(
      TjzInterestStructureTesting::ValuesOf(*TjzServerEngineTesting::Interests(*engine_), key).empty());
  EXPECT_EQ(TjzInterestStructureTesting::KeysOf(*TjzServerEngineTesting::Interests(*engine_), 12),
            (std::vector<TjzHashKey>{5}));
  EXPECT_TRUE(TjzInterestStructureTesting::KeysOf(*TjzServerEngineTesting::Interests(*engine_), 11).empty());
}

TEST_F(EngineTest, AMonitorTheListCannotTakeIsNoDependentEither) {
  // The engine's dependents and its monitor list are both full: each needs its array to grow.
  std::vector<Owned<TestMonitor>> monitors;
  // Exactly kGrowBy monitors fill both arrays without making either grow, so the next registration
  // has to enlarge both.
  for (int i = 0; i < TjzList::kGrowBy; ++i) {
    monitors.emplace_back(new TestMonitor(&trace_, "m"));
    monitors.back()->SetServerEngine(engine_.get());
  }
  ASSERT_EQ(TjzServerEngineTesting::MonitorCount(*engine_), TjzList::kGrowBy);
  Owned<TestMonitor> extra(new TestMonitor(&trace_, "extra"));
  {
    // Memory for the dependents' larger array, none for the monitor list's.
    PoolDrain drain;
    // The larger array holds 2 * kGrowBy pointers, and one such block is left. The dependents take
    // it, then the monitor list finds none and throws, at a point where the first registration is
    // already made and must be undone.
    drain.LeaveFree(2 * TjzList::kGrowBy * static_cast<int>(sizeof(void*)), 1);
    ScopedOsHook hook(&OsCalls::malloc, &NoHeapMemory);
    EXPECT_THROW(extra->SetServerEngine(engine_.get()), EOutOfMemory);
  }
  EXPECT_EQ(extra->ServerEngine(), nullptr);
  // Else the engine would tell a monitor that is long gone of its end.
  EXPECT_FALSE(TjzComponentTesting::HasDependent(*engine_, extra.get()));
  EXPECT_EQ(TjzServerEngineTesting::MonitorCount(*engine_), TjzList::kGrowBy);
}

TEST_F(EngineTest, AMonitorForgetsAnEngineThatGoes) {
  Owned<TestMonitor> monitor(new TestMonitor(&trace_, "m"));
  monitor->SetServerEngine(engine_.get());
  // The monitor outlives the engine here, so a pointer it kept would dangle when the monitor
  // itself is destroyed.
  engine_.reset();
  EXPECT_EQ(monitor->ServerEngine(), nullptr);
}

TEST(EngineLifeTest, AnEngineIsRegisteredForItsWholeLife) {
  ASSERT_NE(EngineRegistry, nullptr);
  // Counts are compared with this starting value, so engines registered by others do not matter.
  const int before = EngineRegistry->Count();
  auto* engine = new TestEngine(nullptr, "engine");
  EXPECT_TRUE(IsRegisteredIn(*EngineRegistry, engine));
  EXPECT_EQ(EngineRegistry->Count(), before + 1);
  engine->Free();
  EXPECT_EQ(EngineRegistry->Count(), before);
}

TEST(EngineLifeTest, FreeingAStartedEngineWalksItToInactiveWithItsMonitors) {
  Trace trace;
  auto* engine = new TestEngine(nullptr, "engine");
  Owned<TestMonitor> monitor(new TestMonitor(&trace, "m"));
  monitor->SetServerEngine(engine);
  engine->SetState(StateStarted);
  // Clearing drops the monitor's notes from the way up. The engine gets its trace only now, so the
  // comparison covers just the steps taken inside Free.
  trace.clear();
  engine->recorder.trace_ = &trace;
  engine->Free();
  // Freeing from Started (3) passes through 4 to 0, monitors first at each step. After Free the
  // engine pointer is invalid, so the checks use only the trace and the monitor.
  EXPECT_EQ(trace, (Trace{"m to 4 with the engine in 3", "engine ShuttingDown in 4",
                          "m to 0 with the engine in 4", "engine Inactive in 0"}));
  EXPECT_EQ(monitor->ServerEngine(), nullptr);
  EXPECT_EQ(monitor->State(), StateInactive);
}

TEST(EngineLifeTest, ThePropertiesAreLeftToTheConcreteEngine) {
  Owned<TestEngine> engine(new TestEngine(nullptr, "engine"));
  // An accessor that is not overridden compiles and links, and raises only when it is called.
  EXPECT_THROW(engine->GetIsReadOnly(), EAbstractError);
  EXPECT_THROW(engine->GetNoAutoSaveCfg(), EAbstractError);
  EXPECT_THROW(engine->SetIsReadOnly(true), EAbstractError);
  EXPECT_THROW(engine->SetNoAutoSaveCfg(true), EAbstractError);
}

}  // namespace
