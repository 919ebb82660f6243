/*
 * Checks how an engine moves through its states together with the command handlers linked to it.
 * Recording doubles append the entry actions they run to a shared trace, and TestHandler adds a
 * line for each step it is asked to take, so the tests can compare the whole order of events. The
 * rest covers what a failed step leaves behind, when a link may be made or must be undone on both
 * sides, and when a handler writes to its log.
 */
#include "engine/jzsrintm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/jzllcomp_testing.h"
#include "classlib/sysutils.h"
#include "platform/oscalls.h"
#include "tests/engine/pool_faults.h"
#include "tests/engine/server_side_doubles.h"
#include "platform/oscalls_testing.h"

namespace {

using namespace server_doubles;

using TestEngine = Recording<TjzIntermediateServerEngine>;

// A handler that notes the steps it is given and the engine's state at that moment.
class TestHandler : public Recording<TjzIntermediateCommandHandler> {
 public:
  using Recording::Recording;
  void SetState(TjzComponentState target) override {
    if (recorder.trace_ != nullptr)
      recorder.trace_->push_back(
          recorder.name_ + " to " + StateText(target) + " with the engine in " +
          (ServerEngine() != nullptr ? StateText(ServerEngine()->State()) : std::string("-")));
    Recording::SetState(target);
  }
};

TEST(IntermediateEngineTest, EachStepTakesTheHandlersFirstLastRegisteredFirst) {
  // Declared first so that it is destroyed last: the engine and the handlers are given its
  // address.
  Trace trace;
  Owned<TestEngine> engine(new TestEngine(&trace, "engine"));
  Owned<TestHandler> h1(new TestHandler(&trace, "h1"));
  Owned<TestHandler> h2(new TestHandler(&trace, "h2"));
  h1->SetServerEngine(engine.get());
  h2->SetServerEngine(engine.get());
  EXPECT_EQ(engine->CommandHandlerCount(), 2);

  engine->SetState(StateStarting);
  // Reaching Starting from Inactive takes two steps, and for each one the handlers move before the
  // engine changes its own state: h2 goes to 1 while the engine is still in 0.
  EXPECT_EQ(trace, (Trace{
                       "h2 to 1 with the engine in 0", "h2 Initializing in 1",  //
                       "h1 to 1 with the engine in 0", "h1 Initializing in 1",  //
                       "engine Initializing in 1",                              //
                       "h2 to 2 with the engine in 1", "h2 Starting in 2",      //
                       "h1 to 2 with the engine in 1", "h1 Starting in 2",      //
                       "engine Starting in 2",                                  //
                   }));

  // Towards Stopped the handlers are asked too, but a command handler never takes Stopping or
  // Stopped itself.
  engine->SetState(StateStarted);
  trace.clear();
  engine->SetState(StateStopped);
  EXPECT_EQ(trace, (Trace{
                       "h2 to 5 with the engine in 3",
                       "h1 to 5 with the engine in 3",
                       "engine ShuttingDown in 5",
                       "h2 to 6 with the engine in 5",
                       "h1 to 6 with the engine in 5",
                       "engine Inactive in 6",
                   }));
  EXPECT_EQ(h1->State(), StateStarted);
  engine->SetState(StateInactive);
}

TEST(IntermediateEngineTest, AFailingStepRestoresTheStateAtTheCall) {
  Trace trace;
  Owned<TestEngine> engine(new TestEngine(&trace, "engine"));
  Owned<TestHandler> handler(new TestHandler(&trace, "h"));
  handler->SetServerEngine(engine.get());

  // The second step fails in the engine's own entry action, the first in a handler's step.
  engine->recorder.fail_in_ = "Starting";
  // The handler has already reached Starting when the engine's own action throws. The engine goes
  // back to 0, where the call began, and not to 1, the last step it completed.
  EXPECT_THROW(engine->SetState(StateStarted), Exception);
  EXPECT_EQ(engine->State(), StateInactive);
  EXPECT_EQ(trace, (Trace{
                       "h to 1 with the engine in 0", "h Initializing in 1",  //
                       "engine Initializing in 1",                            //
                       "h to 2 with the engine in 1", "h Starting in 2",      //
                       "engine Starting in 2",                                //
                   }));

  engine->recorder.fail_in_.clear();
  handler->recorder.fail_in_ = "Initializing";
  // The failed start did not take the handler back, as the trace shows no further step for it. It
  // is reset by hand so that its Initializing action runs again and can fail.
  handler->SetState(StateInactive);
  EXPECT_THROW(engine->SetState(StateStarted), Exception);
  EXPECT_EQ(engine->State(), StateInactive);

  handler->recorder.fail_in_.clear();
  engine->SetState(StateStarted);
  EXPECT_EQ(engine->State(), StateStarted);
  engine->SetState(StateInactive);
}

TEST(IntermediateEngineTest, AHandlerLinksOnlyWhileInactive) {
  Trace trace;
  Owned<TestEngine> engine(new TestEngine(&trace, "engine"));
  Owned<TestHandler> handler(new TestHandler(&trace, "h"));
  handler->SetState(StateStarted);
  try {
    handler->SetServerEngine(engine.get());
    ADD_FAILURE() << "no error raised";
  } catch (const EjzServerComponentError& e) {
    EXPECT_EQ(e.ErrorCode(), 1285);
  }
  EXPECT_EQ(handler->ServerEngine(), nullptr);
  EXPECT_EQ(engine->CommandHandlerCount(), 0);
  handler->SetServerEngine(nullptr);  // unchanged: no check

  handler->SetState(StateInactive);
  handler->SetServerEngine(engine.get());
  EXPECT_EQ(engine->CommandHandlerCount(), 1);
  handler->SetServerEngine(nullptr);
  EXPECT_EQ(engine->CommandHandlerCount(), 0);
  // A link is held twice, in the handler list and among the engine's dependents, and unlinking has
  // to clear both.
  EXPECT_EQ(TjzComponentTesting::DependentCount(*engine), 0);
}

TEST(IntermediateEngineTest, AHandlerTheListCannotTakeIsNoDependentEither) {
  // The engine's dependents and its handler list are both full: each needs its array to grow.
  Owned<TestEngine> engine(new TestEngine(nullptr, "engine"));
  std::vector<Owned<TestHandler>> handlers;
  for (int i = 0; i < TjzList::kGrowBy; ++i) {
    handlers.emplace_back(new TestHandler(nullptr, "h"));
    handlers.back()->SetServerEngine(engine.get());
  }
  ASSERT_EQ(engine->CommandHandlerCount(), TjzList::kGrowBy);
  Owned<TestHandler> extra(new TestHandler(nullptr, "extra"));
  {
    // Memory for the dependents' larger array, none for the handler list's.
    PoolDrain drain;
    drain.LeaveFree(2 * TjzList::kGrowBy * static_cast<int>(sizeof(void*)), 1);
    // With malloc refused as well, no more memory can be had from outside the pool for the second
    // array. Both guards end with this block, before the checks.
    ScopedOsHook hook(&OsCalls::malloc, &NoHeapMemory);
    EXPECT_THROW(extra->SetServerEngine(engine.get()), EOutOfMemory);
  }
  EXPECT_EQ(extra->ServerEngine(), nullptr);
  // The dependents' entry was made before the list ran out of memory, so it has to be taken back
  // when the error passes.
  EXPECT_FALSE(TjzComponentTesting::HasDependent(*engine, extra.get()));
  EXPECT_EQ(engine->CommandHandlerCount(), TjzList::kGrowBy);
}

TEST(IntermediateEngineTest, EitherSideGoingUnlinksTheOther) {
  Trace trace;
  auto* engine = new TestEngine(&trace, "engine");
  Owned<TestHandler> handler(new TestHandler(&trace, "h"));
  handler->SetServerEngine(engine);
  handler->SetState(StateStarted);
  trace.clear();
  engine->recorder.trace_ = nullptr;
  // The engine is inactive: its going takes the handler off it, and the handler's state stays.
  engine->Free();
  EXPECT_EQ(handler->ServerEngine(), nullptr);
  EXPECT_EQ(handler->State(), StateStarted);
  EXPECT_EQ(trace, (Trace{"h to 6 with the engine in 0"}));
  // A handler may link only while Inactive, so without this the SetServerEngine below would raise
  // error 1285.
  handler->SetState(StateInactive);

  engine = new TestEngine(nullptr, "engine");
  handler->SetServerEngine(engine);
  handler.reset();
  EXPECT_EQ(engine->CommandHandlerCount(), 0);
  EXPECT_EQ(TjzComponentTesting::DependentCount(*engine), 0);
  engine->Free();
}

TEST(IntermediateHandlerTest, LogsOnlyWhenEnabledWithALog) {
  Owned<MemoryLog> log(new MemoryLog());
  Owned<TestHandler> handler(new TestHandler(nullptr, "h"));
  handler->LogString("unseen");
  handler->SetEventLog(log.get());
  handler->LogFormat("still unseen %d", {1});
  // Both conditions hold only from here: the first call had no log, and the second had one that
  // was not enabled.
  handler->SetEventLogEnabled(true);
  handler->LogString("one");
  handler->LogFormat("two %d of %s", {2, "three"});
  handler->LogStrings({"a", "b"});
  const unsigned char block[3] = {1, 2, 3};
  handler->LogBlock("Data", block, 3);
  EXPECT_EQ(log->lines, (std::vector<std::string>{"one", "two 2 of three", "a", "b", "Data (3 bytes)"}));
  handler.reset();
}

}  // namespace
