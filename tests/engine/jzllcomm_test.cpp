/*
 * Exercises how messages are dispatched, how components walk through their states, and how they
 * link to and leave one another. A message is offered to the plug-ins in registration order, then
 * to the engine manager, and what remains is answered with error 153 through the current
 * transport. The state tests compare a shared Trace, into which the doubles write their steps,
 * entry actions and state changes, so the exact order of calls is what is checked. The current
 * transport is shared between tests, so a test that sets one must leave none behind. The last
 * tests make memory run out halfway through a registration and check that nothing stays half
 * linked.
 */
#include "engine/jzllcomm.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/jzllcomp_testing.h"
#include "classlib/streams.h"
#include "classlib/sysutils.h"
#include "engine/jzllcomp.h"
#include "platform/oscalls.h"
#include "platform/threads.h"
#include "tests/engine/pool_faults.h"
#include "tests/engine/server_side_doubles.h"
#include "platform/oscalls_testing.h"

namespace {

using namespace server_doubles;

using TestHandler = Recording<TjzBaseCommandHandler>;
using TestPluginEngine = Recording<TjzBasePluginEngine>;

// A plug-in handler that notes each message it is offered and handles it when told to.
class TestPlugin : public Recording<TjzBasePluginCommandHandler> {
 public:
  TestPlugin(Trace* trace, std::string name, bool handles)
      : Recording(trace, std::move(name)), handles_(handles) {}

  void Process(QueuedMessage& message, bool& handled) override {
    recorder.trace_->push_back(recorder.name_ + " offered " + std::to_string(message.MsgID));
    // Runs after the offer is noted, so the trace shows the offer even if the hook rearranges the
    // handler's list. The hook may unregister this plug-in but must not free it, because handles_
    // is read afterwards.
    if (during_process) during_process();
    // Only ever sets the flag to true; a plug-in that declines leaves the value it was given.
    if (handles_) handled = true;
  }
  std::function<void()> during_process;

 private:
  bool handles_;
};

class TestManager : public TjzBaseEngineManager {
 public:
  TestManager(Trace* trace, bool handles) : TjzBaseEngineManager(nullptr), trace_(trace), handles_(handles) {}
  void Process(QueuedMessage& message, bool& handled) override {
    trace_->push_back("manager offered " + std::to_string(message.MsgID));
    if (handles_) handled = true;
  }

 private:
  Trace* trace_;
  bool handles_;
};

// Notes every state change of a component with the state it reached.
void TraceChanges(TjzStateComponent& component, Trace& trace, const std::string& name) {
  // The callback keeps references to the component and the trace, so both must be alive whenever
  // the state changes, including during teardown. The name is copied because callers pass a
  // temporary string.
  component.SetOnStateChange([&trace, &component, name](TObject*) {
    trace.push_back(name + " changed to " + StateText(component.State()));
  });
}

QueuedMessage MessageOf(std::int32_t msg_id) {
  // Value-initialized, so a test that sets only MsgID does not pass on indeterminate data or
  // length.
  QueuedMessage m{};
  m.MsgID = msg_id;
  return m;
}

// ---------------------------------------------------------------------------------------------
// Process

class ProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    // A transport left current by an earlier test would receive this test's replies, so the
    // fixture stops here instead of running the test body.
    ASSERT_EQ(TjzBaseTransport::CurrentTransport(), nullptr);
    // Reply raises in a transport that is not started, so without this line the 153 answers could
    // not be recorded.
    transport_->SetState(StateStarted);
    transport_->MakeCurrent();
    handler_->SetEventLog(log_.get());
    handler_->SetEventLogEnabled(true);
  }
  void TearDown() override {
    // Freed before the log, which they are registered with.
    handler_.reset();
    // Freeing the transport also ends its being current, which the assertion in the next SetUp
    // depends on.
    transport_.reset();
  }

  // Declared before handler_, which holds a pointer to it, so it is destroyed later.
  Trace trace_;
  Owned<MemoryLog> log_{new MemoryLog()};
  Owned<FakeTransport> transport_{new FakeTransport(nullptr, "TCP/IP")};
  Owned<TestHandler> handler_{new TestHandler(&trace_, "handler")};
};

TEST_F(ProcessTest, AMessageNobodyHandlesIsAnsweredWith153AndLogged) {
  QueuedMessage m = MessageOf(42);
  handler_->Process(m);
  ASSERT_EQ(transport_->replies.size(), 1u);
  EXPECT_EQ(transport_->replies[0].msg_id, 42);
  EXPECT_EQ(transport_->replies[0].error_code, 153);
  EXPECT_EQ(transport_->replies[0].data, nullptr);
  EXPECT_EQ(transport_->replies[0].data_len, 0);
  EXPECT_EQ(log_->lines, std::vector<std::string>{"Message 42 is not recognized by this server"});
}

TEST_F(ProcessTest, TheFirstPluginThatHandlesEndsTheOffering) {
  Owned<TestPlugin> a(new TestPlugin(&trace_, "a", false));
  Owned<TestPlugin> b(new TestPlugin(&trace_, "b", true));
  Owned<TestPlugin> c(new TestPlugin(&trace_, "c", true));
  Owned<TestManager> manager(new TestManager(&trace_, true));
  // This manager would handle the message as well. It appears in neither trace below, which shows
  // that a plug-in's yes ends the offering before the manager's turn.
  handler_->SetEngineManager(manager.get());
  // Registration order, whatever the objects' addresses.
  c->SetCommandHandler(handler_.get());
  a->SetCommandHandler(handler_.get());
  b->SetCommandHandler(handler_.get());
  EXPECT_EQ(handler_->PluginHandlerCount(), 3);

  QueuedMessage m = MessageOf(1280);
  handler_->Process(m);
  EXPECT_EQ(trace_, (Trace{"c offered 1280"}));

  trace_.clear();
  // With c gone the list is a, b: a declines, b accepts, and still no reply is sent.
  c->SetCommandHandler(nullptr);
  handler_->Process(m);
  EXPECT_EQ(trace_, (Trace{"a offered 1280", "b offered 1280"}));
  EXPECT_TRUE(transport_->replies.empty());
}

TEST_F(ProcessTest, TheEngineManagerGetsWhatThePluginsLeave) {
  Owned<TestPlugin> a(new TestPlugin(&trace_, "a", false));
  a->SetCommandHandler(handler_.get());
  Owned<TestManager> manager(new TestManager(&trace_, true));
  handler_->SetEngineManager(manager.get());
  QueuedMessage m = MessageOf(7);
  handler_->Process(m);
  EXPECT_EQ(trace_, (Trace{"a offered 7", "manager offered 7"}));
  EXPECT_TRUE(transport_->replies.empty());

  Owned<TestManager> declining(new TestManager(&trace_, false));
  // Setting a second manager takes the handler off the first one's list, so the first manager's
  // count drops from 1 to 0.
  handler_->SetEngineManager(declining.get());
  EXPECT_EQ(manager->CommandHandlerCount(), 0);
  handler_->Process(m);
  // The plug-in and the new manager both declined, so this is the first reply of the test; the
  // earlier message was handled and sent none.
  ASSERT_EQ(transport_->replies.size(), 1u);
  EXPECT_EQ(transport_->replies[0].error_code, 153);
}

TEST_F(ProcessTest, APluginMayUnregisterItselfAndOthersWhileItIsOffered) {
  SetMultiThread();  // the lists' portals act from here on
  // Held by plain pointers because b is freed from inside the hook; a and c are freed by hand at
  // the end.
  auto* a = new TestPlugin(&trace_, "a", false);
  auto* b = new TestPlugin(&trace_, "b", false);
  auto* c = new TestPlugin(&trace_, "c", false);
  for (TestPlugin* p : {a, b, c}) p->SetCommandHandler(handler_.get());
  // a frees b and then itself; b is never offered, c still is.
  a->during_process = [&b, a] {
    // b is captured by reference so that the test's own pointer is cleared along with the object.
    FreeAndNil(b);
    a->SetCommandHandler(nullptr);
  };
  QueuedMessage m = MessageOf(9);
  handler_->Process(m);
  EXPECT_EQ(trace_, (Trace{"a offered 9", "c offered 9"}));
  // Three were registered; b left by being freed and a by clearing its handler, so only c remains.
  EXPECT_EQ(handler_->PluginHandlerCount(), 1);
  a->Free();
  c->Free();
}

TEST_F(ProcessTest, WithoutACurrentTransportTheReplyIsLoggedAndDropped) {
  // Remembered so that the fixture's transport can be made current again at the end.
  TjzBaseTransport* current = TjzBaseTransport::CurrentTransport();
  {
    // A transport freed while current stops being current.
    Owned<FakeTransport> other(new FakeTransport(nullptr, "other"));
    other->MakeCurrent();
  }
  // The transport that was current before does not come back by itself; the slot is simply empty.
  EXPECT_EQ(TjzBaseTransport::CurrentTransport(), nullptr);
  // Having no current transport is reported by the return value, not by an exception, so Process
  // can log the loss and return normally.
  EXPECT_FALSE(TjzBaseTransport::ReplyToCurrent(1, 2, nullptr, 0));
  QueuedMessage m = MessageOf(42);
  handler_->Process(m);
  EXPECT_EQ(log_->lines,
            (std::vector<std::string>{"Message 42 is not recognized by this server",
                                      "No current transport: the reply to message 42 is dropped"}));
  EXPECT_TRUE(transport_->replies.empty());
  // The cast is valid because SetUp made transport_, a FakeTransport, the current one.
  static_cast<FakeTransport*>(current)->MakeCurrent();
}

TEST(TransportBaseTest, RepliesNeedTheStartedState) {
  Owned<FakeTransport> transport(new FakeTransport(nullptr, "x"));
  try {
    // The transport was never taken out of its initial state, so the call must raise before
    // anything is sent.
    transport->Reply(1, 0, nullptr, 0);
    ADD_FAILURE() << "no error raised";
  } catch (const EjzServerComponentError& e) {
    EXPECT_EQ(e.ErrorCode(), 1286);
  }
}

TEST(TransportBaseTest, DisablingAnActiveTransportDeactivatesItFirst) {
  Owned<FakeTransport> transport(new FakeTransport(nullptr, "x"));
  EXPECT_TRUE(transport->GetEnabled());
  transport->SetState(StateStarted);
  // Started to Inactive happens inside this call; the caller does not have to stop the transport
  // first.
  transport->SetEnabled(false);
  EXPECT_FALSE(transport->GetEnabled());
  EXPECT_EQ(transport->State(), StateInactive);
}

// A stream that notes its end.
class NotedStream : public TMemoryStream {
 public:
  explicit NotedStream(bool* freed) : freed_(freed) {}
  ~NotedStream() override { *freed_ = true; }

 private:
  // Not owned. The flag has to outlive the stream, since the destructor writes to it.
  bool* freed_;
};

TEST(CommandHandlerTest, DisposeMessageFreesTheDataAsWhatItIs) {
  Owned<TjzBaseCommandHandler> handler(new TjzBaseCommandHandler(nullptr));
  // A block goes back to the pool of its length, which hands out its newest free item next.
  constexpr int kLength = 200;
  QueuedMessage* block = NewQueuedMessage();
  PoolGetMem(block->Data, kLength);
  void* const data = block->Data;
  // Must equal the length the block was taken with, because that length selects the pool it
  // returns to.
  block->DataLen = kLength;
  block->DataKind = TjzMessageData::Block;
  handler->DisposeMessage(block);
  void* next = nullptr;
  PoolGetMem(next, kLength);
  // Getting the same address back shows that the block really returned to the pool of 200-byte
  // requests; had it been kept or put elsewhere, another block would come out.
  EXPECT_EQ(next, data);
  PoolFreeMem(next, kLength);

  // A stream is freed as the object it is.
  bool freed = false;
  QueuedMessage* stream = NewQueuedMessage();
  auto* memory = new NotedStream(&freed);
  memory->WriteBuffer("abc", 3);
  stream->Data = memory;
  stream->DataLen = 3;
  // The kind tells DisposeMessage to destroy an object here. Handing the pointer to a pool instead
  // would skip the stream's destructor, and freed would stay false.
  stream->DataKind = TjzMessageData::Stream;
  handler->DisposeMessage(stream);
  EXPECT_TRUE(freed);
  // A null message is accepted and ignored.
  handler->DisposeMessage(nullptr);
}

// ---------------------------------------------------------------------------------------------
// The command handler's state

class HandlerStateTest : public testing::Test {
 protected:
  void SetUp() override {
    // t1 registers before t2, and the steps run from the last registered to the first, so t2 leads
    // in the traces below.
    t1_->SetCommandHandler(handler_.get());
    t2_->SetCommandHandler(handler_.get());
    TraceChanges(*handler_, trace_, "handler");
  }
  void TearDown() override {
    // Freeing a handler walks it to Inactive. Doing so first lets that walk still find its
    // transports; destruction in reverse member order would free the transports before it.
    handler_.reset();
    t1_.reset();
    t2_.reset();
  }

  // Declared ahead of the components that write to it, so it is still there when their teardown
  // adds entries.
  Trace trace_;
  Owned<TestHandler> handler_{new TestHandler(&trace_, "handler")};
  Owned<FakeTransport> t1_{new FakeTransport(&trace_, "t1")};
  Owned<FakeTransport> t2_{new FakeTransport(&trace_, "t2")};
};

TEST_F(HandlerStateTest, EachStepTakesTheEnabledTransportsLastRegisteredFirst) {
  Owned<FakeTransport> disabled(new FakeTransport(&trace_, "t3"));
  disabled->SetCommandHandler(handler_.get());
  // Disabling an inactive transport records no step and the walks pass it over, so t3 shows up in
  // neither trace although it still counts among the three.
  disabled->SetEnabled(false);
  EXPECT_EQ(handler_->TransportCount(), 3);
  EXPECT_EQ(handler_->GetTransport(0), t1_.get());
  // An index past the end gives null instead of raising.
  EXPECT_EQ(handler_->GetTransport(3), nullptr);

  handler_->SetState(StateStarted);
  // Within a step the transports move first, then the handler's entry action runs, then the change
  // is announced. The action already sees the new state: Initializing runs in 1, not in 0.
  // Reaching 3 records no entry action.
  EXPECT_EQ(trace_, (Trace{
                        "t2 to 1", "t1 to 1", "handler Initializing in 1", "handler changed to 1",  //
                        "t2 to 2", "t1 to 2", "handler Starting in 2", "handler changed to 2",      //
                        "t2 to 3", "t1 to 3", "handler changed to 3",                               //
                    }));
  EXPECT_EQ(t1_->State(), StateStarted);
  EXPECT_EQ(disabled->State(), StateInactive);

  trace_.clear();
  handler_->SetState(StateInactive);
  // The way down is 3, 4, 0, again with the transports ahead of the handler at both steps.
  EXPECT_EQ(trace_, (Trace{
                        "t2 to 4", "t1 to 4", "handler ShuttingDown in 4", "handler changed to 4",  //
                        "t2 to 0", "t1 to 0", "handler Inactive in 0", "handler changed to 0",      //
                    }));
  disabled.reset();
}

TEST_F(HandlerStateTest, StoppingStoppedAndTheCurrentStateAreNoTargets) {
  handler_->SetState(StateStarted);
  trace_.clear();
  // The first target is simply the state the handler is in. The other two are refused quietly: no
  // exception, no step and no change event. A plug-in engine, by contrast, does accept Stopped.
  for (TjzComponentState target : {StateStarted, StateStopping, StateStopped}) {
    SCOPED_TRACE(StateText(target));
    handler_->SetState(target);
    EXPECT_EQ(handler_->State(), StateStarted);
    EXPECT_TRUE(trace_.empty());
  }
}

TEST_F(HandlerStateTest, ATransportThatFailsItsStepIsFailedAndDisabled) {
  MemoryLog* log = new MemoryLog();
  handler_->SetEventLog(log);
  handler_->SetEventLogEnabled(true);
  // t2 notes its step to 2 and then raises, so "t2 to 2" still appears in the trace.
  t2_->fail_to_ = StateStarting;

  handler_->SetState(StateStarted);
  // One transport's failure does not stop the handler, which goes on through 2 to 3 without
  // raising.
  EXPECT_EQ(handler_->State(), StateStarted);
  EXPECT_EQ(trace_, (Trace{
                        "t2 to 1", "t1 to 1", "handler Initializing in 1", "handler changed to 1",  //
                        // t2 raises: it is set to Failed, then disabled (its walk to Inactive cannot
                        // leave Failed); t1 is not stepped this time.
                        "t2 to 2", "t2 to 8", "t2 to 0", "handler Starting in 2", "handler changed to 2",  //
                        "t1 to 3", "handler changed to 3",                                                 //
                    }));
  EXPECT_EQ(log->lines, std::vector<std::string>{"Transport state failure: t2"});
  // Being disabled keeps t2 out of the following step, so there is no "t2 to 3" in the trace, and
  // its state stays Failed.
  EXPECT_FALSE(t2_->GetEnabled());
  EXPECT_EQ(t2_->State(), StateFailed);
  EXPECT_EQ(t1_->State(), StateStarted);  // its Initializing -> Started walk
  // The handler lives on until TearDown, so it has to let go of the log before the log is freed.
  handler_->SetEventLog(nullptr);
  log->Free();
}

TEST_F(HandlerStateTest, AFailingEntryActionRestoresTheStateAtTheCall) {
  handler_->recorder.fail_in_ = "Starting";
  EXPECT_THROW(handler_->SetState(StateStarted), Exception);
  // The walk had already passed Initializing when Starting raised. The handler returns to where
  // the call found it, 0, and not to the last step it completed, 1.
  EXPECT_EQ(handler_->State(), StateInactive);
}

TEST(CommandHandlerStateTest, TerminalStatesEndTheWalkAndTheTeardown) {
  for (TjzComponentState terminal : {StateUnsupported, StateFailed}) {
    SCOPED_TRACE(StateText(terminal));
    Trace trace;
    auto* handler = new TestHandler(&trace, "handler");
    handler->SetState(terminal);
    EXPECT_EQ(handler->State(), terminal);
    // Neither the way up nor the way down leaves a terminal state, and the refused calls return
    // without raising. A walk that waited to reach its target would never end here.
    handler->SetState(StateStarted);
    handler->SetState(StateInactive);
    EXPECT_EQ(handler->State(), terminal);
    handler->Free();  // walks to Inactive, which it cannot reach: returns

    auto* engine = new TestPluginEngine(&trace, "engine");
    engine->SetState(terminal);
    engine->SetState(StateInactive);
    EXPECT_EQ(engine->State(), terminal);
    engine->Free();
  }
}

TEST(CommandHandlerStateTest, TheBaseClassesLeaveTheirOperationsAbstract) {
  Owned<TjzBaseCommandHandler> handler(new TjzBaseCommandHandler(nullptr));
  // The base class supplies no entry actions, so the walk raises on its way up and the state goes
  // back to Inactive, as with any failing entry action.
  EXPECT_THROW(handler->SetState(StateStarted), EAbstractError);
  EXPECT_EQ(handler->State(), StateInactive);

  Owned<TjzBasePluginCommandHandler> plugin(new TjzBasePluginCommandHandler(nullptr));
  QueuedMessage m = MessageOf(1);
  bool handled = false;
  EXPECT_THROW(plugin->Process(m, handled), EAbstractError);
  EXPECT_THROW(plugin->SetState(StateInitializing), EAbstractError);

  Owned<TjzBasePluginEngine> engine(new TjzBasePluginEngine(nullptr));
  EXPECT_THROW(engine->SetState(StateInitializing), EAbstractError);

  Owned<TjzBaseEngineManager> manager(new TjzBaseEngineManager(nullptr));
  EXPECT_THROW(manager->Process(m, handled), EAbstractError);
  // A plug-in in the chain that leaves Process abstract stops the message with its error.
  plugin->SetCommandHandler(handler.get());
  // The error reaches the caller of Process; it is not turned into a declined offer that would end
  // in a 153 reply.
  EXPECT_THROW(handler->Process(m), EAbstractError);

  Owned<FakeTransport> transport(new FakeTransport(nullptr, "x"));
  // The qualified name switches off virtual dispatch, so the base version runs whatever
  // FakeTransport defines.
  EXPECT_THROW(static_cast<TjzBaseTransport*>(transport.get())->TjzBaseTransport::GetProtocolName(),
               EAbstractError);
}

// ---------------------------------------------------------------------------------------------
// Plug-in engines

TEST(PluginEngineTest, DrivesItsHandlersToTheTargetAndActsBeforeItsStateChanges) {
  // Declared before the components, so it outlives the change callbacks and entry actions that
  // write to it.
  Trace trace;
  Owned<TestPluginEngine> engine(new TestPluginEngine(&trace, "engine"));
  TraceChanges(*engine, trace, "engine");
  Owned<TestPlugin> p1(new TestPlugin(&trace, "p1", false));
  Owned<TestPlugin> p2(new TestPlugin(&trace, "p2", false));
  p1->SetPluginEngine(engine.get());
  p2->SetPluginEngine(engine.get());
  EXPECT_EQ(engine->PluginHandlerCount(), 2);

  engine->SetState(StateStarted);
  // The engine's entry actions run before its state moves, the reverse of the command handler:
  // Initializing sees 0 and only then is the change to 1 announced. At the later steps the
  // plug-ins add nothing, since they have already arrived.
  EXPECT_EQ(trace, (Trace{
                       // The handlers walk the whole way at the first step, in registration order.
                       "p1 Initializing in 1", "p1 Starting in 2", "p2 Initializing in 1", "p2 Starting in 2",
                       "engine Initializing in 0", "engine changed to 1",  //
                       "engine Starting in 1", "engine changed to 2",      //
                       "engine changed to 3",                              //
                   }));
  EXPECT_EQ(p1->State(), StateStarted);

  // To Stopped, through Stopping: the handlers stay; Stopping counts as shutting down, Stopped as
  // inactive.
  trace.clear();
  engine->SetState(StateStopped);
  // The path is 3, 5, 6. Each action again sees the state being left: ShuttingDown runs in 3 and
  // Inactive in 5.
  EXPECT_EQ(trace, (Trace{"engine ShuttingDown in 3", "engine changed to 5", "engine Inactive in 5",
                          "engine changed to 6"}));
  EXPECT_EQ(p1->State(), StateStarted);
}

TEST(PluginEngineTest, AFailingStepRestoresTheStateAtTheCall) {
  Trace trace;
  Owned<TestPluginEngine> engine(new TestPluginEngine(&trace, "engine"));
  engine->recorder.fail_in_ = "Starting";
  EXPECT_THROW(engine->SetState(StateStarted), Exception);
  // The engine had reached 1 when Starting raised, and it falls back to 0, the state at the call.
  EXPECT_EQ(engine->State(), StateInactive);
}

TEST(PluginLinksTest, APluginLeavesItsHandlerAndEngineWhenEitherSideGoes) {
  Trace trace;
  // Plain pointers, because the test picks the order in which the two sides are freed.
  auto* handler = new TestHandler(&trace, "handler");
  auto* engine = new TestPluginEngine(&trace, "engine");
  auto* plugin = new TestPlugin(&trace, "p", false);
  plugin->SetCommandHandler(handler);
  plugin->SetPluginEngine(engine);

  handler->Free();
  // Freeing the handler clears the plug-in's link, so the plug-in is not left with a dangling
  // pointer. The engine link is separate and is cleared by the engine's own end.
  EXPECT_EQ(plugin->CommandHandler(), nullptr);
  engine->Free();
  EXPECT_EQ(plugin->PluginEngine(), nullptr);

  handler = new TestHandler(&trace, "handler");
  engine = new TestPluginEngine(&trace, "engine");
  plugin->SetCommandHandler(handler);
  plugin->SetPluginEngine(engine);
  // Now the other direction: the plug-in goes first and must leave both lists at once.
  plugin->Free();
  EXPECT_EQ(handler->PluginHandlerCount(), 0);
  EXPECT_EQ(engine->PluginHandlerCount(), 0);
  // Being on the handler's list and being its dependent are separate records. A dependent left
  // behind would be told of the handler's end after it had itself been freed.
  EXPECT_EQ(TjzComponentTesting::DependentCount(*handler), 0);
  handler->Free();
  engine->Free();
}

// ---------------------------------------------------------------------------------------------
// The engine manager

TEST(EngineManagerTest, KeepsItsHandlersInOrderAndLetsThemAllGoWhenFreed) {
  Trace trace;
  auto* manager = new TestManager(&trace, false);
  std::vector<Owned<TestHandler>> handlers;
  for (const char* name : {"h1", "h2", "h3"}) {
    handlers.emplace_back(new TestHandler(&trace, name));
    handlers.back()->SetEngineManager(manager);
  }
  ASSERT_EQ(manager->CommandHandlerCount(), 3);
  EXPECT_EQ(manager->GetCommandHandler(0), handlers[0].get());
  EXPECT_EQ(manager->GetCommandHandler(2), handlers[2].get());
  EXPECT_EQ(manager->GetCommandHandler(3), nullptr);
  EXPECT_EQ(handlers[1]->EngineManager(), manager);

  // A handler joins another manager only by leaving the first.
  Owned<TestManager> other(new TestManager(&trace, false));
  // Adding from the manager's side updates both ends, just as SetEngineManager does from the
  // handler's side.
  other->AddCommandHandler(handlers[1].get());
  EXPECT_EQ(manager->CommandHandlerCount(), 2);
  EXPECT_EQ(handlers[1]->EngineManager(), other.get());
  handlers[1]->SetEngineManager(manager);
  EXPECT_EQ(other->CommandHandlerCount(), 0);
  // Setting the same manager again moves the handler to the end of the manager's list.
  EXPECT_EQ(manager->GetCommandHandler(0), handlers[0].get());
  // After h2 left and came back the list reads h1, h3, h2. Setting h1's manager again removes it
  // and appends it, giving h3, h2, h1.
  handlers[0]->SetEngineManager(manager);
  ASSERT_EQ(manager->CommandHandlerCount(), 3);
  EXPECT_EQ(manager->GetCommandHandler(0), handlers[2].get());
  EXPECT_EQ(manager->GetCommandHandler(1), handlers[1].get());
  EXPECT_EQ(manager->GetCommandHandler(2), handlers[0].get());
  EXPECT_EQ(handlers[0]->EngineManager(), manager);

  // The handlers outlive this manager, so freeing it has to clear the link in each of them.
  manager->Free();
  for (const auto& h : handlers) EXPECT_EQ(h->EngineManager(), nullptr);

  // A handler freed first leaves its manager.
  auto* second = new TestManager(&trace, false);
  handlers[0]->SetEngineManager(second);
  handlers[0].reset();
  EXPECT_EQ(second->CommandHandlerCount(), 0);
  second->Free();
}

// ---------------------------------------------------------------------------------------------
// Registration when memory runs out

TEST(RegistrationTest, AnEntryTheListCannotTakeIsFreed) {
  Owned<TjzThreadList> list(NewRegistrationList());
  // Only the addresses matter. There is one object more than the list's first array can hold, and
  // that last one forces it to grow.
  std::vector<int> objects(TjzList::kGrowBy + 1);
  for (int i = 0; i < TjzList::kGrowBy; ++i) ASSERT_TRUE(RegisterIn(*list, &objects[i]));
  // The test depends on this: with a free slot left, the next registration would need no larger
  // array and would not raise.
  ASSERT_EQ(list->Count(), list->Capacity());
  constexpr int kItemSize = static_cast<int>(sizeof(TjzIntListItem));
  {
    // One entry's worth of memory, none for a larger array.
    PoolDrain drain;
    drain.LeaveFree(kItemSize, 1);
    // The grown array holds twice kGrowBy pointers. With none of that size free, the entry can be
    // allocated but the list cannot take it.
    drain.LeaveFree(2 * TjzList::kGrowBy * static_cast<int>(sizeof(void*)), 0);
    // With malloc replaced as well, the drained pools cannot be refilled from the heap.
    ScopedOsHook hook(&OsCalls::malloc, &NoHeapMemory);
    EXPECT_THROW(RegisterIn(*list, &objects.back()), EOutOfMemory);
    // The entry went back to its pool: one can be had again without the heap.
    void* block = nullptr;
    // Just one entry was left free and RegisterIn took it, so this succeeds only if the failed
    // call gave it back.
    EXPECT_NO_THROW(PoolGetMem(block, kItemSize));
    // The pointer stays null if the allocation raised, and then there is nothing to return.
    if (block != nullptr) PoolFreeMem(block, kItemSize);
  }
  EXPECT_FALSE(IsRegisteredIn(*list, &objects.back()));
  EXPECT_EQ(list->Count(), TjzList::kGrowBy);
}

// A component whose list is full joins none of its two sides: not a dependent, not on the list,
// and the joining side keeps no link.
TEST(RegistrationTest, AComponentTheListCannotTakeIsNoDependentEither) {
  Trace trace;
  struct Case {
    const char* name;
    // Fills the list of the container to its capacity; returns the container.
    std::function<TjzComponent*(std::vector<Owned<TjzComponent>>& keep)> fill;
    // Links one more component; returns it (kept in keep) and what its own field says afterwards.
    std::function<TjzComponent*(TjzComponent* container, std::vector<Owned<TjzComponent>>& keep)> link;
    // Reads the link from the joiner's side, while listed counts from the container's side; a
    // failed join must leave no mark on either.
    std::function<const TjzComponent*(TjzComponent* joiner)> link_of;
    std::function<int(TjzComponent* container)> listed;
  };
  const Case cases[] = {
      {"transport to a command handler",
       [&](std::vector<Owned<TjzComponent>>& keep) -> TjzComponent* {
         auto* handler = new TestHandler(&trace, "handler");
         keep.emplace_back(handler);
         // Exactly kGrowBy transports fill the list, so the one linked afterwards needs a larger
         // array.
         for (int i = 0; i < TjzList::kGrowBy; ++i) {
           auto* transport = new FakeTransport(nullptr, "t");
           keep.emplace_back(transport);
           transport->SetCommandHandler(handler);
         }
         return handler;
       },
       [&](TjzComponent* container, std::vector<Owned<TjzComponent>>& keep) -> TjzComponent* {
         auto* transport = new FakeTransport(nullptr, "extra");
         // Handed to keep before the call that raises, so the component is owned whatever happens.
         keep.emplace_back(transport);
         EXPECT_THROW(transport->SetCommandHandler(static_cast<TestHandler*>(container)), EOutOfMemory);
         return transport;
       },
       [](TjzComponent* joiner) -> const TjzComponent* {
         return static_cast<FakeTransport*>(joiner)->GetCommandHandler();
       },
       [](TjzComponent* container) { return static_cast<TestHandler*>(container)->TransportCount(); }},
      {"plug-in to a command handler",
       [&](std::vector<Owned<TjzComponent>>& keep) -> TjzComponent* {
         auto* handler = new TestHandler(&trace, "handler");
         keep.emplace_back(handler);
         for (int i = 0; i < TjzList::kGrowBy; ++i) {
           auto* plugin = new TestPlugin(&trace, "p", false);
           keep.emplace_back(plugin);
           plugin->SetCommandHandler(handler);
         }
         return handler;
       },
       [&](TjzComponent* container, std::vector<Owned<TjzComponent>>& keep) -> TjzComponent* {
         auto* plugin = new TestPlugin(&trace, "extra", false);
         keep.emplace_back(plugin);
         // The exception has to reach the caller; a join that failed silently would look like a
         // successful one.
         EXPECT_THROW(plugin->SetCommandHandler(static_cast<TestHandler*>(container)), EOutOfMemory);
         return plugin;
       },
       [](TjzComponent* joiner) -> const TjzComponent* {
         return static_cast<TestPlugin*>(joiner)->CommandHandler();
       },
       [](TjzComponent* container) { return static_cast<TestHandler*>(container)->PluginHandlerCount(); }},
      {"plug-in to a plug-in engine",
       [&](std::vector<Owned<TjzComponent>>& keep) -> TjzComponent* {
         auto* engine = new TestPluginEngine(&trace, "engine");
         keep.emplace_back(engine);
         for (int i = 0; i < TjzList::kGrowBy; ++i) {
           auto* plugin = new TestPlugin(&trace, "p", false);
           keep.emplace_back(plugin);
           plugin->SetPluginEngine(engine);
         }
         return engine;
       },
       [&](TjzComponent* container, std::vector<Owned<TjzComponent>>& keep) -> TjzComponent* {
         auto* plugin = new TestPlugin(&trace, "extra", false);
         keep.emplace_back(plugin);
         // SetPluginEngine takes the engine as a plain TjzComponent, so no cast is needed here,
         // unlike the two cases above.
         EXPECT_THROW(plugin->SetPluginEngine(container), EOutOfMemory);
         return plugin;
       },
       [](TjzComponent* joiner) -> const TjzComponent* {
         return static_cast<TestPlugin*>(joiner)->PluginEngine();
       },
       [](TjzComponent* container) {
         return static_cast<TestPluginEngine*>(container)->PluginHandlerCount();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Freed in reverse: the joiners leave before their container goes.
    std::vector<Owned<TjzComponent>> keep;
    TjzComponent* container = c.fill(keep);
    ASSERT_EQ(c.listed(container), TjzList::kGrowBy);
    // Declared outside the block so that the checks can use it after the drain and the hook have
    // ended.
    TjzComponent* joiner = nullptr;
    {
      // Memory for the dependents' larger array, none for the registration list's.
      PoolDrain drain;
      // One block of the larger size is left. The dependents' array uses it, so joining gets past
      // that stage and fails at the list, where the dependent already added must be taken off
      // again.
      drain.LeaveFree(2 * TjzList::kGrowBy * static_cast<int>(sizeof(void*)), 1);
      ScopedOsHook hook(&OsCalls::malloc, &NoHeapMemory);
      joiner = c.link(container, keep);
    }
    // Else the container would later tell a component that may be long gone of its end.
    EXPECT_FALSE(TjzComponentTesting::HasDependent(*container, joiner));
    // The joiner's own field must be null too; otherwise it would later try to leave a container
    // that never listed it.
    EXPECT_EQ(c.link_of(joiner), nullptr);
    EXPECT_EQ(c.listed(container), TjzList::kGrowBy);
    while (!keep.empty()) keep.pop_back();
  }
}

}  // namespace
