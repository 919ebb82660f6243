#include "classlib/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/kernel.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "tests/support/wait.h"
#include "platform/kernel_testing.h"
#include "platform/threads_testing.h"

namespace {

// An event the test can wait on, closed at the end.
class Event {
 public:
  Event() : handle_(CreateEvent(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() { CloseHandle(handle_); }
  void Set() { SetEvent(handle_); }
  bool IsSet() const { return WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0; }
  void Wait() const { ASSERT_EQ(WaitForSingleObject(handle_, INFINITE), WAIT_OBJECT_0); }

 private:
  HANDLE handle_;
};

class TRecorder : public TThread {
 public:
  explicit TRecorder(bool suspended, std::int32_t result = 0) : TThread(suspended), result_(result) {}
  std::atomic<bool> executed{false};
  DWORD execute_thread = 0;
  DWORD terminate_thread = 0;
  bool finished_in_terminate = false;
  Event running;

 protected:
  void Execute() override {
    execute_thread = GetCurrentThreadId();
    executed = true;
    running.Set();
    SetReturnValue(result_);
  }
  void DoTerminate() override {
    terminate_thread = GetCurrentThreadId();
    finished_in_terminate = Finished();
    TThread::DoTerminate();
  }

 private:
  std::int32_t result_;
};

TEST(ThreadTest, SuspendedThreadRunsOnlyAfterStart) {
  ResetMultiThread();
  auto* t = new TRecorder(true, 42);
  EXPECT_TRUE(IsMultiThread());  // set at creation, before any start
  EXPECT_TRUE(t->Suspended());
  EXPECT_NE(t->ThreadID(), 0u);
  EXPECT_EQ(WaitForSingleObject(t->Handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_FALSE(t->executed);
  EXPECT_THROW(t->WaitFor(), EThread);  // it would never end

  t->Start();
  EXPECT_THROW(t->Start(), EThread);
  EXPECT_NO_THROW(t->Resume());  // already running: nothing
  EXPECT_EQ(t->WaitFor(), 42u);
  EXPECT_EQ(WaitForSingleObject(t->Handle(), 0), WAIT_OBJECT_0);
  EXPECT_TRUE(t->executed);
  EXPECT_TRUE(t->Finished());
  EXPECT_EQ(t->execute_thread, t->ThreadID());
  // DoTerminate ran on the ending thread, after Execute.
  EXPECT_EQ(t->terminate_thread, t->ThreadID());
  EXPECT_TRUE(t->finished_in_terminate);
  EXPECT_EQ(t->ReturnValue(), 42);
  EXPECT_EQ(t->WaitFor(), 42u);  // waiting again returns at once
  t->Free();
}

TEST(ThreadTest, CreateStartsAThreadMadeRunning) {
  auto* t = TThread::Create<TRecorder>(false, -1);
  t->running.Wait();
  EXPECT_EQ(t->WaitFor(), 0xFFFFFFFFu);
  t->Free();

  auto* suspended = TThread::Create<TRecorder>(true);
  EXPECT_TRUE(suspended->Suspended());
  suspended->Resume();
  suspended->WaitFor();
  EXPECT_TRUE(suspended->executed);
  suspended->Free();
}

class TLooper : public TThread {
 public:
  // ended is set as Execute returns; it lives outside the object, which Free ends.
  explicit TLooper(std::atomic<bool>* ended) : TThread(true), ended_(ended), freer_(GetCurrentThreadId()) {}
  std::atomic<int> rounds{0};
  Event entered;

 protected:
  void Execute() override {
    entered.Set();
    while (!Terminated()) {
      ++rounds;
      Sleep(1);
    }
    // It ends only once the thread that freed it sleeps waiting, so a Free that did not wait
    // returns before it ends.
    jztest::WaitUntil([&] { return jzkernel::SleepsInWait(freer_); });
    ended_->store(true);
  }

 private:
  std::atomic<bool>* ended_;
  const DWORD freer_;  // the thread that made it, and frees it
};

TEST(ThreadTest, FreeTerminatesAndJoinsARunningThread) {
  std::atomic<bool> ended{false};
  auto* t = new TLooper(&ended);
  t->Start();
  t->entered.Wait();
  EXPECT_FALSE(t->Terminated());
  t->Free();
  EXPECT_TRUE(ended);  // Free returned only after Execute had seen Terminated and ended
}

class TReporter : public TThread {
 public:
  TReporter(std::atomic<int>* executed, std::atomic<int>* ended)
      : TThread(true), executed_(executed), ended_(ended) {}

 protected:
  void Execute() override { ++*executed_; }
  void DoTerminate() override { ++*ended_; }

 private:
  std::atomic<int>* executed_;
  std::atomic<int>* ended_;
};

TEST(ThreadTest, ThreadFreedBeforeItStartedSkipsExecute) {
  for (bool free_on_terminate : {false, true}) {
    SCOPED_TRACE(free_on_terminate);
    std::atomic<int> executed{0}, ended{0};
    auto* t = new TReporter(&executed, &ended);
    t->SetFreeOnTerminate(free_on_terminate);  // the creator's Free still decides: no double free
    t->Free();
    EXPECT_EQ(executed, 0);
    EXPECT_EQ(ended, 1);  // the thread still ends through DoTerminate
  }
}

class TThrower : public TThread {
 public:
  explicit TThrower(int kind) : TThread(true), kind_(kind) {}

 protected:
  void Execute() override {
    if (kind_ == 0) throw EConvertError("bad value in the worker");
    if (kind_ == 1) throw 7;
    WaitFor();  // on itself
  }

 private:
  int kind_;
};

TEST(ThreadTest, AnExceptionFromExecuteIsKeptNotFatal) {
  auto* t = new TThrower(0);
  t->Start();
  t->WaitFor();
  ASSERT_TRUE(t->FatalException());
  try {
    std::rethrow_exception(t->FatalException());
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "bad value in the worker");
  }
  t->Free();

  auto* other = new TThrower(1);
  other->Start();
  other->WaitFor();
  EXPECT_TRUE(other->FatalException());
  other->Free();

  auto* self_wait = new TThrower(2);
  self_wait->Start();
  self_wait->WaitFor();
  ASSERT_TRUE(self_wait->FatalException());
  EXPECT_THROW(std::rethrow_exception(self_wait->FatalException()), EThread);
  self_wait->Free();
}

std::atomic<int> g_destroyed{0};

class TSelfFreeing : public TThread {
 public:
  explicit TSelfFreeing(Event* gone) : TThread(true), gone_(gone) {}
  ~TSelfFreeing() override {
    ++g_destroyed;
    gone_->Set();
  }

  // Instances come from a class-level allocator, as the engine's pooled threads do.
  static void* operator new(std::size_t size) {
    ++allocations;
    return ::operator new(size);
  }
  static void operator delete(void* p, std::size_t size) {
    ++releases;
    ::operator delete(p, size);
  }
  static std::atomic<int> allocations;
  static std::atomic<int> releases;

 protected:
  void Execute() override {}

 private:
  Event* gone_;
};
std::atomic<int> TSelfFreeing::allocations{0};
std::atomic<int> TSelfFreeing::releases{0};

TEST(ThreadTest, FreeOnTerminateFreesTheObjectOnItsThread) {
  g_destroyed = 0;
  TSelfFreeing::allocations = 0;
  TSelfFreeing::releases = 0;
  Event gone;
  auto* t = TThread::Create<TSelfFreeing>(&gone);
  t->SetFreeOnTerminate(true);
  t->Start();
  t = nullptr;  // no longer ours
  gone.Wait();
  EXPECT_EQ(g_destroyed, 1);
  // The release happens right after the destructor, on the ending thread; give it a moment to be
  // observed without timing anything.
  while (TSelfFreeing::releases.load() == 0) Sleep(1);
  EXPECT_EQ(TSelfFreeing::allocations.load(), 1);
  EXPECT_EQ(TSelfFreeing::releases.load(), 1);
}

TEST(ThreadTest, DefaultOnTerminateRunsOnTheMainThread) {
  auto* t = new TRecorder(true);
  DWORD ran_on = 0;
  TObject* sender = nullptr;
  t->SetOnTerminate([&](TObject* s) {
    ran_on = GetCurrentThreadId();
    sender = s;
  });
  t->Start();
  t->WaitFor();  // the main thread runs the handed-over handler while it waits
  EXPECT_EQ(ran_on, MainThreadID());
  EXPECT_EQ(sender, t);
  t->Free();
}

class TSynchronizer : public TThread {
 public:
  TSynchronizer() : TThread(true) {}
  DWORD ran_on = 0;
  bool error_came_back = false;

 protected:
  void Execute() override {
    Synchronize([this] { ran_on = GetCurrentThreadId(); });
    try {
      Synchronize([] { throw EConvertError("raised on the main thread"); });
    } catch (const EConvertError&) {
      error_came_back = true;
    }
  }
};

TEST(ThreadTest, SynchronizeRunsOnTheMainThreadAndCarriesErrorsBack) {
  auto* t = new TSynchronizer;
  t->Start();
  t->WaitFor();
  EXPECT_EQ(t->ran_on, MainThreadID());
  EXPECT_TRUE(t->error_came_back);
  EXPECT_FALSE(t->FatalException());
  t->Free();

  // On the main thread itself it runs at once; CheckSynchronize has nothing to do.
  bool ran = false;
  TThread::Synchronize([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(CheckSynchronize());
}

TEST(ThreadTest, CheckSynchronizeServesAWaitingThread) {
  auto* t = new TSynchronizer;
  t->Start();
  // Serve from a loop of our own, as a message loop would, instead of from WaitFor.
  while (WaitForSingleObject(t->Handle(), 0) != WAIT_OBJECT_0) {
    HANDLE handles[2] = {t->Handle(), SyncEvent()};
    if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) CheckSynchronize();
  }
  EXPECT_EQ(t->ran_on, MainThreadID());
  t->Free();
}

}  // namespace
