// The readers/writer portal, handle lists, the semaphore and event pools, events and the engine's
// thread class.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/jzllbase.h"
#include "engine/jzllexcp.h"
#include "platform/errors.h"
#include "platform/messages.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "tests/support/multithread_scope.h"
#include "tests/support/wait.h"
#include "engine/jzllbase_testing.h"

namespace {

using jztest::MultiThreadScope;
using jztest::WaitUntil;

// What the test threads did, in order.
class Journal {
 public:
  void Add(const std::string& entry) {
    // Several actors append at the same time, so the vector is changed only under the mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
  }
  // Returns a copy made under the lock, so a test can compare the whole list while actors go on
  // adding.
  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  bool Has(const std::string& entry) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& e : entries_) {
      if (e == entry) return true;
    }
    return false;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// A thread that runs its steps one at a time when the test says so.
class Actor {
 public:
  Actor() : thread_([this] { Run(); }) {}
  // The null step is queued behind the others, so the actor finishes what it was given before it
  // stops. A step that stays blocked, for instance in BeginRead, makes the join wait with it; a
  // test must open the way for its actors before they go out of scope.
  ~Actor() {
    Do(nullptr);
    thread_.join();
  }
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  // Hands the actor a step; it runs it as soon as it has finished the one before.
  void Do(std::function<void()> step) {
    // Read before the move below, because a moved-from function has no specified content.
    const bool stop = step == nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    steps_.push_back({std::move(step), stop});
    cv_.notify_all();
  }
  // True once every step handed over so far has returned.
  bool Idle() const {
    // An empty list is not enough: Run takes a step out of the list before running it. The busy
    // flag covers the time from there until the step has returned.
    std::lock_guard<std::mutex> lock(mutex_);
    return steps_.empty() && !busy_;
  }
  void WaitIdle() const {
    // A time-out is recorded as a non-fatal failure, so the test goes on to its next line.
    EXPECT_TRUE(WaitUntil([this] { return Idle(); }));
  }

 private:
  // The flag marks the end of the queue, so Run need not examine the function itself.
  struct Step {
    std::function<void()> run;
    bool stop;
  };
  void Run() {
    for (;;) {
      Step step;
      {
        // This lock ends with the inner block, before the step runs. A step may block for long in
        // a portal, and the test must still be able to call Do and Idle meanwhile.
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return !steps_.empty(); });
        step = std::move(steps_.front());
        steps_.erase(steps_.begin());
        if (step.stop) return;
        // Set under the same lock that removed the step, so Idle cannot see an empty list and a
        // clear flag between the two.
        busy_ = true;
      }
      step.run();
      // Held to the end of this pass and let go before the next one locks again. Clearing the flag
      // under the mutex also makes what the step wrote visible to a thread that then finds the
      // actor idle.
      std::lock_guard<std::mutex> lock(mutex_);
      busy_ = false;
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Step> steps_;
  bool busy_ = false;
  // Declared last because members are initialised in order of declaration: the thread enters Run
  // at once and uses all the members above.
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// Portal

TEST(PortalTest, SingleThreadedBracketsDoNothing) {
  MultiThreadScope single(false);
  TjzReadWritePortal portal;
  // With counting in force, two open writes and a read by the same thread would show an active
  // writer here. In single-threaded mode the brackets leave no trace, and the matching ends must
  // cope with that.
  portal.BeginWrite();
  portal.BeginWrite();
  portal.BeginRead();
  EXPECT_FALSE(portal.WriterActive());
  EXPECT_EQ(portal.WriterThread(), 0u);
  EXPECT_EQ(portal.ActiveReaders(), 0);
  portal.EndRead();
  portal.EndWrite();
  portal.EndWrite();
  EXPECT_EQ(portal.ActiveReaders(), 0);
}

TEST(PortalTest, WriterReentersOnBothSidesAndHoldsUntilItsLastEndWrite) {
  MultiThreadScope multi(true);
  TjzReadWritePortal portal;
  Journal journal;
  Actor a;
  Actor b;
  // Two BeginWrite calls against one EndWrite leave one write open when this step returns, so the
  // actor still holds the portal between its steps.
  a.Do([&] {
    portal.BeginWrite();
    portal.BeginRead();   // a plain shared mutex would deadlock here
    portal.BeginWrite();  // ... or here
    portal.EndRead();
    portal.EndWrite();
    journal.Add("A still writes");
  });
  a.WaitIdle();
  EXPECT_TRUE(portal.WriterActive());
  EXPECT_EQ(portal.ActiveReaders(), 0);  // the writer's reads are not readers
  b.Do([&] {
    portal.BeginRead();
    journal.Add("B reads");
    portal.EndRead();
  });
  // Waiting until B is counted shows that it is blocked inside BeginRead; without this, the next
  // check could pass merely because B had not started.
  EXPECT_TRUE(WaitUntil([&] { return portal.WaitingReaders() == 1; }));
  EXPECT_FALSE(journal.Has("B reads"));
  a.Do([&] {
    // Entered before EndWrite, since B may add its own entry the moment the portal opens. The
    // other way round the order of the two entries would be open.
    journal.Add("A ends");
    portal.EndWrite();
  });
  b.WaitIdle();
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"A still writes", "A ends", "B reads"}));
  EXPECT_FALSE(portal.WriterActive());
}

TEST(PortalTest, WaitingWriterHoldsBackNewReaders) {
  MultiThreadScope multi(true);
  TjzReadWritePortal portal;
  Journal journal;
  Actor r1;
  Actor r2;
  Actor w;
  Actor r3;
  r1.Do([&] { portal.BeginRead(); });
  r2.Do([&] { portal.BeginRead(); });
  // Both readers must be inside before the writer comes, or the writer could find the portal free.
  r1.WaitIdle();
  r2.WaitIdle();
  w.Do([&] {
    portal.BeginWrite();
    journal.Add("W writes");
  });
  // R3 may be sent in only once W is counted as waiting; an earlier R3 would rightly be admitted
  // as a third reader.
  EXPECT_TRUE(WaitUntil([&] { return portal.WaitingWriters() == 1; }));
  r3.Do([&] {
    portal.BeginRead();  // a reader-preferring shared mutex would let R3 in beside R1 and R2
    journal.Add("R3 reads");
  });
  EXPECT_TRUE(WaitUntil([&] { return portal.WaitingReaders() == 1; }));
  EXPECT_EQ(portal.ActiveReaders(), 2);

  // Active readers go from 2 to 1 here, which must not yet admit the writer.
  r1.Do([&] { portal.EndRead(); });
  r1.WaitIdle();
  EXPECT_FALSE(journal.Has("W writes"));
  r2.Do([&] { portal.EndRead(); });  // the last reader out admits the writer
  w.WaitIdle();
  EXPECT_TRUE(journal.Has("W writes"));
  EXPECT_FALSE(journal.Has("R3 reads"));
  // W's step has returned but its write is still open, so R3 stays counted as waiting until the
  // EndWrite below.
  EXPECT_EQ(portal.WaitingReaders(), 1);

  w.Do([&] { portal.EndWrite(); });
  r3.WaitIdle();
  r3.Do([&] { portal.EndRead(); });
  r3.WaitIdle();
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"W writes", "R3 reads"}));
}

TEST(PortalTest, EndOfWriteAdmitsAllWaitingReadersBeforeTheWaitingWriter) {
  MultiThreadScope multi(true);
  TjzReadWritePortal portal;
  Journal journal;
  Actor a;
  Actor b;
  Actor c;
  Actor d;
  a.Do([&] { portal.BeginWrite(); });
  a.WaitIdle();
  b.Do([&] {
    portal.BeginRead();
    journal.Add("B reads");
  });
  // Each arrival is confirmed by its counter before the next actor is started, which fixes the
  // order B, C, D.
  EXPECT_TRUE(WaitUntil([&] { return portal.WaitingReaders() == 1; }));
  c.Do([&] {
    portal.BeginWrite();
    journal.Add("C writes");
  });
  EXPECT_TRUE(WaitUntil([&] { return portal.WaitingWriters() == 1; }));
  d.Do([&] {
    portal.BeginRead();  // later than C, still admitted with B
    journal.Add("D reads");
  });
  // Both readers are waiting now, one that came before the writer C and one that came after it.
  EXPECT_TRUE(WaitUntil([&] { return portal.WaitingReaders() == 2; }));

  a.Do([&] { portal.EndWrite(); });
  b.WaitIdle();
  d.WaitIdle();
  // B and D hold their read side beyond the step, so both can be counted inside at once while C
  // still waits.
  EXPECT_EQ(portal.ActiveReaders(), 2);
  EXPECT_FALSE(journal.Has("C writes"));

  b.Do([&] { portal.EndRead(); });
  b.WaitIdle();
  EXPECT_FALSE(journal.Has("C writes"));
  EXPECT_EQ(portal.WaitingWriters(), 1);
  d.Do([&] {
    // Written before the EndRead that admits C, so this entry must precede C's.
    journal.Add("D ends");
    portal.EndRead();
  });
  c.WaitIdle();
  EXPECT_EQ(journal.Entries().back(), "C writes");
  // B and D enter in either order, which leaves entries 0 and 1 open; only index 2 and the last
  // entry, index 3, are certain.
  EXPECT_EQ(journal.Entries()[2], "D ends");
  c.Do([&] { portal.EndWrite(); });
  c.WaitIdle();
  EXPECT_FALSE(portal.WriterActive());
}

TEST(PortalTest, MoreThanFiftyWaitingReadersAreAllAdmitted) {
  MultiThreadScope multi(true);
  TjzReadWritePortal portal;
  // More than 50, the maximum count of a pooled semaphore: a single release by 64 on such a
  // semaphore fails and lets nobody through.
  constexpr int kReaders = 64;
  Actor writer;
  writer.Do([&] { portal.BeginWrite(); });
  writer.WaitIdle();
  std::atomic<int> inside{0};
  std::atomic<int> done{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      portal.BeginRead();
      ++inside;
      // All are inside at once: none of them leaves before the last has come in.
      EXPECT_TRUE(WaitUntil([&] { return inside.load() == kReaders; }));
      portal.EndRead();
      ++done;
    });
  }
  // The write ends only when all 64 are counted, so that they are admitted by one EndWrite.
  EXPECT_TRUE(WaitUntil([&] { return portal.WaitingReaders() == kReaders; }));
  EXPECT_EQ(inside.load(), 0);
  writer.Do([&] { portal.EndWrite(); });
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(done.load(), kReaders);
  EXPECT_EQ(portal.ActiveReaders(), 0);
}

TEST(PortalTest, EndWriteByAnotherThreadChangesNothing) {
  MultiThreadScope multi(true);
  TjzReadWritePortal portal;
  Actor writer;
  DWORD writer_id = 0;
  writer.Do([&] {
    // Written on the actor's thread and read by the test after WaitIdle, which passes through the
    // actor's mutex and so orders the two accesses.
    writer_id = GetCurrentThreadId();
    portal.BeginWrite();
  });
  writer.WaitIdle();
  portal.EndWrite();  // this thread is not the writer
  EXPECT_TRUE(portal.WriterActive());
  EXPECT_EQ(portal.WriterThread(), writer_id);
  Actor reader;
  reader.Do([&] {
    portal.BeginRead();
    portal.EndRead();
  });
  // A reader that has to wait shows that the write side is still held in fact, and not just
  // reported by WriterActive.
  EXPECT_TRUE(WaitUntil([&] { return portal.WaitingReaders() == 1; }));
  writer.Do([&] { portal.EndWrite(); });
  reader.WaitIdle();
  EXPECT_FALSE(portal.WriterActive());
}

TEST(PortalTest, GuardsSharedDataUnderLoad) {
  MultiThreadScope multi(true);
  TjzReadWritePortal portal;
  std::vector<int> data(8, 0);  // written under the write side, read under the read side
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        // For each thread this picks 100 of the 400 rounds, shifted by the thread number so that
        // the threads do not all write in the same round.
        if ((i + t) % 4 == 0) {
          portal.BeginWrite();
          // The nested read must neither block nor end the write when it is closed, with other
          // threads pressing on both sides.
          portal.BeginRead();
          for (int& v : data) ++v;
          portal.EndRead();
          portal.EndWrite();
        } else {
          portal.BeginRead();
          const int first = data[0];
          // A write raises all eight numbers by one, so unequal values would mean that this read
          // overlapped a write.
          for (int v : data) EXPECT_EQ(v, first);
          portal.EndRead();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // 6 threads with 100 writes each make 600; a smaller number would mean lost increments.
  EXPECT_EQ(data[7], 600);
}

TEST(PortalTest, GuardsHoldTheirSideForTheirScope) {
  MultiThreadScope multi(true);
  TjzReadWritePortal portal;
  {
    TjzPortalWriteGuard write(&portal);
    EXPECT_EQ(portal.WriterThread(), GetCurrentThreadId());
    // Locals are destroyed in reverse order, so the read is closed before the write that encloses
    // it.
    TjzPortalReadGuard read(&portal);  // the writer reads inside its own write
    EXPECT_EQ(portal.ActiveReaders(), 0);
  }
  EXPECT_FALSE(portal.WriterActive());
  {
    TjzPortalReadGuard read(&portal);
    EXPECT_EQ(portal.ActiveReaders(), 1);
  }
  EXPECT_EQ(portal.ActiveReaders(), 0);
  // A list without a portal brackets nothing.
  TjzPortalWriteGuard no_write(nullptr);
  TjzPortalReadGuard no_read(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Handle lists and pools

bool IsOpen(HANDLE event) {
  // SetEvent fails on a handle that has been closed. On an open one it leaves the event signalled,
  // so use this only where the state no longer matters.
  return SetEvent(event) != FALSE;
}

TEST(HandleListTest, RemoveAllKeepsHandlesOpenClearClosesThem) {
  TjzHandleList list;
  std::vector<HANDLE> events;
  for (int i = 0; i < 70; ++i) {
    events.push_back(CreateEvent(nullptr, FALSE, FALSE, nullptr));
    EXPECT_TRUE(list.Append(events.back()));
  }
  EXPECT_EQ(list.Capacity(), 128);
  EXPECT_EQ(list.List()[69], events[69]);
  // One past the last index: Items checks its range and gives null, whereas List hands out the
  // bare array.
  EXPECT_EQ(list.Items(70), nullptr);
  list.DeleteAt(0);  // forgotten, not closed
  // After the first deletion 69 handles are left, at 0 to 68, so this index is out of range and is
  // ignored.
  list.DeleteAt(70);
  EXPECT_EQ(list.Count(), 69);
  EXPECT_EQ(list.Items(0), events[1]);
  EXPECT_TRUE(IsOpen(events[0]));

  TjzHandleList copy;
  copy.Assign(&list);
  EXPECT_EQ(copy.Count(), 69);
  // The copy must let go without closing, since the first list still holds these events and is to
  // close them itself further down.
  copy.RemoveAll();
  EXPECT_TRUE(copy.IsEmpty());
  EXPECT_TRUE(IsOpen(events[1]));

  // 10 is less than the 69 handles in the list, so the request changes nothing and no handle is
  // lost.
  list.SetCapacity(10);  // below Count
  EXPECT_EQ(list.Capacity(), 128);
  list.Clear();
  EXPECT_TRUE(list.IsEmpty());
  for (int i = 1; i < 70; ++i) EXPECT_FALSE(IsOpen(events[static_cast<std::size_t>(i)])) << i;
  EXPECT_TRUE(IsOpen(events[0]));
  // DeleteAt took this one out of the list before Clear, so closing it is left to the test.
  CloseHandle(events[0]);
  TjzPointerList other;
  // A list of another kind cannot be a source, because its pointers are not handles.
  EXPECT_THROW(list.Assign(&other), EConvertError);
}

TEST(SyncPoolTest, StartUpMakesBothPools) {
  // Asserted rather than expected, as the lines below follow both pointers.
  ASSERT_NE(GlobalSemaphorePool, nullptr);
  ASSERT_NE(GlobalEventPool, nullptr);
  EXPECT_GT(GlobalSemaphorePool->Count(), 0);
  EXPECT_GT(GlobalEventPool->Count(), 0);
}

TEST(SyncPoolTest, SemaphorePoolHandsOutItsLastTwoAndRefillsBelowTwo) {
  TjzSemaphorePool pool;
  ASSERT_EQ(pool.Count(), 250);
  const HANDLE last = pool.Items(249);
  const HANDLE before_last = pool.Items(248);
  HANDLE first = nullptr;
  HANDLE second = nullptr;
  // The pair comes off the end, index 249 first and then 248, which leaves 248.
  pool.AcquirePair(first, second);
  EXPECT_EQ(first, last);
  EXPECT_EQ(second, before_last);
  EXPECT_EQ(pool.Count(), 248);
  // A pooled semaphore starts at 0 with a maximum of 50.
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);
  // A release that would pass the maximum fails as a whole and adds nothing, so the release of 50
  // that follows still finds the count at 0.
  EXPECT_FALSE(ReleaseSemaphore(first, 51, nullptr));
  EXPECT_TRUE(ReleaseSemaphore(first, 50, nullptr));

  std::vector<HANDLE> taken{first, second};
  // 124 further pairs empty the pool; the vector then holds all 250 handles.
  while (pool.Count() >= 2) {
    pool.AcquirePair(first, second);
    taken.push_back(first);
    taken.push_back(second);
  }
  ASSERT_EQ(pool.Count(), 0);
  const HANDLE kept = taken.back();
  // Removed from the vector so that the loop at the end does not release it a second time.
  taken.pop_back();
  pool.Release(kept);
  ASSERT_EQ(pool.Count(), 1);
  pool.AcquirePair(first, second);  // 250 new ones first, then the last two of the 251
  EXPECT_EQ(pool.Count(), 249);
  EXPECT_EQ(pool.Items(0), kept);
  EXPECT_NE(first, kept);
  EXPECT_NE(second, kept);
  EXPECT_NE(first, second);
  for (HANDLE h : taken) pool.Release(h);
  pool.Release(first);
  pool.Release(second);
  // 249 in the pool, 249 from the vector and the last pair make 500; the pool keeps everything it
  // gets back.
  EXPECT_EQ(pool.Count(), 500);
}

TEST(SyncPoolTest, PortalHoldsTwoPooledSemaphoresForItsLife) {
  const int before = GlobalSemaphorePool->Count();
  // With fewer than two, taking a pair would refill the pool first, and the count would not drop
  // by two.
  ASSERT_GE(before, 2);
  {
    TjzReadWritePortal portal;
    EXPECT_EQ(GlobalSemaphorePool->Count(), before - 2);
  }
  EXPECT_EQ(GlobalSemaphorePool->Count(), before);
}

TEST(SyncPoolTest, EventPoolMakesA251stEventAndKeepsAllThatComeBack) {
  TjzEventPool pool;
  ASSERT_EQ(pool.Count(), 250);
  std::set<HANDLE> events;
  // One more than the pool holds. The set keeps distinct values only, so its size of 251 also
  // shows that no event was handed out twice.
  for (int i = 0; i < 251; ++i) events.insert(pool.Acquire());
  EXPECT_EQ(events.size(), 251u);
  EXPECT_EQ(events.count(nullptr), 0u);
  EXPECT_EQ(pool.Count(), 0);
  for (HANDLE e : events) pool.Release(e);
  // The extra event is kept as well, so the pool ends with one more than it started with.
  EXPECT_EQ(pool.Count(), 251);
}

// ---------------------------------------------------------------------------------------------
// Events

TEST(EventTest, SignalledEventEndsTheWaitAndResetsItself) {
  TjzEvent event;
  event.Signal();
  event.Signal();  // one signal, not two
  // A limit of 0 means no limit here, but the event is already signalled, so the wait ends at
  // once.
  event.WaitFor(0);
  // In the system call 0 means just a look. It has to time out, because the wait above used up the
  // one signal.
  EXPECT_EQ(WaitForSingleObject(event.Handle(), 0), WAIT_TIMEOUT);

  std::thread signaller([&] { event.Signal(); });
  event.WaitFor(0);  // without limit
  signaller.join();
}

TEST(EventTest, TimeOutRaises288) {
  TjzEvent event;
  try {
    event.WaitFor(20);
    FAIL() << "no time-out";
  } catch (const EjzException& e) {
    EXPECT_EQ(e.ErrorCode(), 288);
    EXPECT_EQ(e.Message(), "Timed out waiting for reply");
  }
  // A signal after the time-out must still end a wait, so the same event can be used again.
  event.Signal();  // the event is unchanged by the failed wait
  event.WaitFor(0);
}

TEST(EventTest, EventTakenFromThePoolIsReset) {
  HANDLE signalled = GlobalEventPool->Acquire();
  SetEvent(signalled);
  GlobalEventPool->Release(signalled);  // the next event taken is this one
  TjzEvent event;
  // Makes sure that the signalled event is the one under test; with another one the wait would
  // time out whether or not it had been reset.
  ASSERT_EQ(event.Handle(), signalled);
  // A signal left over from the previous owner would end this wait at once, without an exception.
  EXPECT_THROW(event.WaitFor(10), EjzException);
}

TEST(EventTest, FailedWaitRaises289WithTheSystemText) {
  // Without the pool the event is its own, so closing it under the wait harms nothing shared.
  TjzEventPool* pool = GlobalEventPool;
  GlobalEventPool = nullptr;
  {
    TjzEvent event;
    CloseHandle(event.Handle());
    try {
      event.WaitFor(0);
      FAIL() << "the wait did not fail";
    } catch (const EjzException& e) {
      EXPECT_EQ(e.ErrorCode(), 289);
      EXPECT_EQ(e.Message(), "Failure occurred while calling WaitForSingleObject: " +
                                 SysErrorMessage(ERROR_INVALID_HANDLE) + " [6]");
    }
  }
  // Put back after the inner block, so the event with the closed handle is both made and destroyed
  // while there is no pool.
  GlobalEventPool = pool;
}

// ---------------------------------------------------------------------------------------------
// The engine's thread class

class RecordingThread : public TjzThread {
 public:
  // Created suspended, which leaves time to set the handler before Start.
  RecordingThread() : TjzThread(true) {}
  std::atomic<DWORD> ran_on{0};

 protected:
  void Execute() override {
    // Thread identifiers are not 0, so a test that sees another value knows that Execute has
    // begun.
    ran_on = GetCurrentThreadId();
    while (!Terminated()) std::this_thread::yield();
  }
};

TEST(EngineThreadTest, OnTerminateRunsOnTheEndingThread) {
  auto* thread = TThread::Create<RecordingThread>();
  // A pooled instance.
  ASSERT_NE(PoolOfIndex(PoolSizeClass(sizeof(RecordingThread))), nullptr);
  EXPECT_TRUE(PoolOfIndex(PoolSizeClass(sizeof(RecordingThread)))->Owns(thread));
  std::atomic<DWORD> handler_on{0};
  // Needs no atomic: it is written on the ending thread and read after the wait on that thread's
  // handle.
  TObject* sender = nullptr;
  thread->SetOnTerminate([&](TObject* s) {
    sender = s;
    handler_on = GetCurrentThreadId();
  });
  EXPECT_TRUE(thread->Suspended());
  thread->Start();
  EXPECT_TRUE(WaitUntil([&] { return thread->ran_on.load() != 0; }));
  thread->Terminate();
  // No message loop or Synchronize on this thread: the handler must not need the main thread.
  EXPECT_EQ(WaitForSingleObject(thread->Handle(), INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(handler_on.load(), thread->ThreadID());
  EXPECT_EQ(thread->ran_on.load(), thread->ThreadID());
  EXPECT_NE(handler_on.load(), GetCurrentThreadId());
  EXPECT_EQ(sender, thread);
  thread->Free();
}

TEST(EngineThreadTest, FreeTerminatesAndJoinsARunningThread) {
  auto* thread = TThread::Create<RecordingThread>();
  std::atomic<bool> ended{false};
  thread->SetOnTerminate([&](TObject*) { ended = true; });
  thread->Start();
  // The thread must be inside Execute, so that Free meets a running thread and not one that has
  // yet to start.
  EXPECT_TRUE(WaitUntil([&] { return thread->ran_on.load() != 0; }));
  thread->Free();  // asks it to end and waits for it
  // The handler writes to a local of this test, which is sound because Free comes back only after
  // the thread has ended.
  EXPECT_TRUE(ended);
}

// Sends messages to a window of the main thread, then ends.
class SendingThread : public TjzThread {
 public:
  SendingThread(HWND target, int messages) : TjzThread(true), target_(target), messages_(messages) {}
  // Counts a message only if its own answer, 100 plus its number, came back; three messages need
  // 100, 101 and 102.
  std::atomic<int> answered{0};

 protected:
  void Execute() override {
    for (int i = 0; i < messages_; ++i) {
      // Blocks until the main thread lets the message through.
      if (SendMessage(target_, WM_USER + 1, static_cast<WPARAM>(i), 0) == static_cast<LRESULT>(100 + i))
        ++answered;
    }
  }

 private:
  HWND target_;
  int messages_;
};

TEST(EngineThreadTest, WaitForExOnTheMainThreadLetsSentMessagesThrough) {
  // The window belongs to the thread that creates it, and the handler is expected on the main
  // thread, so the test has to run there.
  ASSERT_EQ(GetCurrentThreadId(), MainThreadID());
  std::vector<WPARAM> received;
  bool on_main = true;
  HWND window = AllocateHWnd([&](HWND, UINT message, WPARAM wParam, LPARAM) -> LRESULT {
    if (message != WM_USER + 1) return 0;
    // Stays false once any message has arrived on another thread.
    on_main = on_main && GetCurrentThreadId() == MainThreadID();
    received.push_back(wParam);
    return static_cast<LRESULT>(100 + wParam);
  });
  ASSERT_NE(window, nullptr);
  auto* thread = TThread::Create<SendingThread>(window, 3);
  thread->Start();
  // A plain wait for the thread would never end: the thread waits for this one to answer.
  thread->WaitForEx(INFINITE);
  EXPECT_TRUE(thread->Finished());
  EXPECT_EQ(thread->answered.load(), 3);
  EXPECT_EQ(received, (std::vector<WPARAM>{0, 1, 2}));
  EXPECT_TRUE(on_main);
  thread->Free();
  // Destroyed after the thread has been freed, so nothing can still be sending to the window.
  DestroyWindow(window);
}

TEST(EngineThreadTest, WaitForExReturnsAtItsTimeOutWhileTheThreadRuns) {
  auto* thread = TThread::Create<RecordingThread>();
  thread->Start();
  // Nobody has called Terminate, so only the limit can end this wait.
  thread->WaitForEx(10);  // on the main thread
  EXPECT_FALSE(thread->Finished());
  std::thread other([&] {
    thread->WaitForEx(10);  // elsewhere: a plain wait on the handle
    EXPECT_FALSE(thread->Finished());
    // From here Execute can leave its loop, so the wait without limit below is sure to end.
    thread->Terminate();
    thread->WaitForEx(INFINITE);
    EXPECT_TRUE(thread->Finished());
  });
  other.join();
  thread->Free();
}

}  // namespace
