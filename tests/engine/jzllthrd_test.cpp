// The thread pool: jobs on workers, the queue at MaxCount, the worker counts and a clean end.

#include "engine/jzllthrd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/jzllthrd_testing.h"
#include "classlib/sysutils.h"
#include "engine/jzlllog.h"
#include "platform/kernel.h"
#include "platform/oscalls.h"
#include "platform/threads.h"
#include "tests/engine/pool_faults.h"
#include "tests/support/wait.h"
#include "platform/kernel_testing.h"
#include "platform/oscalls_testing.h"

namespace {

// What the jobs of a test did. Jobs may wait at a gate until the test opens it.
class Probe {
 public:
  enum Kind : std::intptr_t { kPlain = 0, kRaiseException = -1, kRaiseOther = -2 };

  static void Job(void* probe, std::intptr_t argument) { static_cast<Probe*>(probe)->Run(argument); }

  void CloseGate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_open_ = false;
  }
  void OpenGate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_open_ = true;
    changed_.notify_all();
  }
  void WaitStarted(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return started_ >= n; });
  }
  void WaitFinished(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return finished_ >= n; });
  }
  int Started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  int Finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
  }
  std::multiset<std::intptr_t> Arguments() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arguments_;
  }
  std::vector<DWORD> Threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  void Run(std::intptr_t argument) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++started_;
    threads_.push_back(GetCurrentThreadId());
    changed_.notify_all();
    changed_.wait(lock, [&] { return gate_open_; });
    if (argument == kRaiseException) throw Exception("boom");
    if (argument == kRaiseOther) throw std::runtime_error("not the class library's");
    arguments_.insert(argument);
    ++finished_;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool gate_open_ = true;
  int started_ = 0;
  int finished_ = 0;
  std::multiset<std::intptr_t> arguments_;
  std::vector<DWORD> threads_;
};

// A log that keeps its lines; written to from the workers.
class MemoryLog : public TjzBaseLog {
 public:
  MemoryLog() : TjzBaseLog(nullptr) {}
  void WriteBlock(const std::string& title, const void*, int) override { Add(title); }
  void WriteString(const std::string& text) override { Add(text); }
  void WriteStringFmt(std::string_view format, const TVarRecs& args) override { Add(Format(format, args)); }
  void WriteStrings(const std::vector<std::string>& texts) override {
    for (const std::string& t : texts) Add(t);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A pool that can be put into design mode.
class DesignedPool : public TjzThreadPool {
 public:
  DesignedPool() : TjzThreadPool(nullptr) { SetDesigning(true); }
};

// Waits (without a time limit: a hang is a failure that the test runner reports) until every
// worker has reported back after its job.
void WaitUntilIdle(TjzThreadPool& pool) {
  for (;;) {
    const TjzThreadPoolTesting::Counts c = TjzThreadPoolTesting::GetCounts(pool);
    if (c.busy == 0 && c.queued == 0) return;
    std::this_thread::yield();
  }
}

class ThreadPoolTest : public testing::Test {
 protected:
  void TearDown() override {
    probe_.OpenGate();
    Free(pool_);
  }

  void Submit(std::intptr_t argument) { pool_->ProcessThreaded(argument, &Probe::Job, &probe_); }

  Probe probe_;
  TjzThreadPool* pool_ = new TjzThreadPool(nullptr);
};

TEST_F(ThreadPoolTest, RunsEveryJobOnAWorkerThread) {
  pool_->SetMaxCount(3);
  for (int i = 1; i <= 20; ++i) Submit(i);
  probe_.WaitFinished(20);

  std::multiset<std::intptr_t> expected;
  for (int i = 1; i <= 20; ++i) expected.insert(i);
  EXPECT_EQ(probe_.Arguments(), expected);
  const std::vector<DWORD> threads = probe_.Threads();
  const std::set<DWORD> distinct(threads.begin(), threads.end());
  EXPECT_LE(distinct.size(), 3u);
  EXPECT_EQ(distinct.count(GetCurrentThreadId()), 0u);

  WaitUntilIdle(*pool_);
  EXPECT_EQ(TjzThreadPoolTesting::GetCounts(*pool_).idle, static_cast<int>(distinct.size()));
}

// The jobs-waiting event is set exactly while the queue holds a job.
TEST_F(ThreadPoolTest, QueuesJobsWhileMaxCountWorkersAreBusy) {
  const auto waiting = [&] { return WaitForSingleObject(pool_->JobsWaitingEvent(), 0) == WAIT_OBJECT_0; };
  pool_->SetMaxCount(2);
  probe_.CloseGate();
  for (int i = 1; i <= 2; ++i) Submit(i);
  probe_.WaitStarted(2);
  EXPECT_FALSE(waiting()) << "both jobs have a worker";
  for (int i = 3; i <= 5; ++i) Submit(i);
  TjzThreadPoolTesting::Counts c = TjzThreadPoolTesting::GetCounts(*pool_);
  EXPECT_EQ(c.busy, 2);
  EXPECT_EQ(c.idle, 0);
  EXPECT_EQ(c.queued, 3);
  EXPECT_EQ(pool_->Available(), 0);
  EXPECT_EQ(probe_.Started(), 2);
  EXPECT_TRUE(waiting());
  EXPECT_TRUE(waiting()) << "a wait does not reset it";

  probe_.OpenGate();
  probe_.WaitFinished(5);
  WaitUntilIdle(*pool_);
  c = TjzThreadPoolTesting::GetCounts(*pool_);
  EXPECT_EQ(c.idle, 2);
  EXPECT_EQ(pool_->Available(), 0);
  EXPECT_FALSE(waiting());
}

TEST_F(ThreadPoolTest, NoQueuedJobWaitsWhileAWorkerIdlesUnderStress) {
  pool_->SetMaxCount(3);
  constexpr int kSubmitters = 4;
  constexpr int kJobsEach = 2000;
  std::atomic<int> done{0};
  struct Counter {
    static void Job(void* counter, std::intptr_t) {
      static_cast<std::atomic<int>*>(counter)->fetch_add(1, std::memory_order_relaxed);
    }
  };
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&] {
      for (int i = 0; i < kJobsEach; ++i) pool_->ProcessThreaded(i, &Counter::Job, &done);
    });
  }
  // A job left in the queue while no worker is busy would never run: that is a lost wake-up.
  bool lost = false;
  for (;;) {
    const TjzThreadPoolTesting::Counts c = TjzThreadPoolTesting::GetCounts(*pool_);
    if (c.queued > 0 && c.busy == 0) {
      lost = true;
      break;
    }
    if (done.load() == kSubmitters * kJobsEach && c.busy == 0) break;
    std::this_thread::yield();
  }
  for (std::thread& t : submitters) t.join();
  ASSERT_FALSE(lost) << "a job waits in the queue while every worker idles";
  EXPECT_EQ(done.load(), kSubmitters * kJobsEach);
  const TjzThreadPoolTesting::Counts c = TjzThreadPoolTesting::GetCounts(*pool_);
  EXPECT_EQ(c.queued, 0);
  EXPECT_LE(c.idle, 3);
}

TEST_F(ThreadPoolTest, AJobSubmittedWhileTheOnlyWorkerFinishesIsNeverLeftWaiting) {
  // Each job is submitted the moment the previous one has done its work, while its worker is on
  // its way back to the pool: the worker must either take the job or be found idle.
  pool_->SetMaxCount(1);
  std::atomic<int> done{0};
  struct Counter {
    static void Job(void* counter, std::intptr_t) {
      static_cast<std::atomic<int>*>(counter)->fetch_add(1, std::memory_order_release);
    }
  };
  constexpr int kRounds = 5000;
  for (int i = 1; i <= kRounds; ++i) {
    pool_->ProcessThreaded(i, &Counter::Job, &done);
    for (;;) {
      if (done.load(std::memory_order_acquire) == i) break;
      const TjzThreadPoolTesting::Counts c = TjzThreadPoolTesting::GetCounts(*pool_);
      ASSERT_FALSE(c.queued > 0 && c.busy == 0) << "job " << i << " waits while the worker idles";
    }
  }
}

TEST_F(ThreadPoolTest, AJobThatRaisesTheLibrarysExceptionIsLoggedAndTheWorkerGoesOn) {
  MemoryLog* log = new MemoryLog();
  pool_->SetEventLog(log);
  pool_->SetEventLogEnabled(true);
  pool_->SetMaxCount(1);
  Submit(Probe::kRaiseException);
  Submit(7);
  probe_.WaitFinished(1);
  WaitUntilIdle(*pool_);
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{"Exception caught in TjzPooledThread.Execute: boom"}));
  const std::vector<DWORD> threads = probe_.Threads();
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0], threads[1]);
  EXPECT_EQ(TjzThreadPoolTesting::GetCounts(*pool_).idle, 1);
  log->Free();
  EXPECT_EQ(pool_->EventLog(), nullptr);
}

TEST_F(ThreadPoolTest, AJobThatRaisesAnythingElseEndsItsWorkerWhichStaysBusy) {
  pool_->SetMaxCount(1);
  Submit(Probe::kRaiseOther);
  probe_.WaitStarted(1);
  Submit(8);  // the only worker never reports back: this one stays queued
  const TjzThreadPoolTesting::Counts c = TjzThreadPoolTesting::GetCounts(*pool_);
  EXPECT_EQ(c.busy, 1);
  EXPECT_EQ(c.queued, 1);
  EXPECT_EQ(pool_->Available(), 0);
  Free(pool_);  // joins the ended worker and drops the queued job
  pool_ = nullptr;
  EXPECT_EQ(probe_.Finished(), 0);
  EXPECT_EQ(probe_.Started(), 1);
}

TEST_F(ThreadPoolTest, InitialWorkersAreCreatedOnceAndOnlyAtRunTime) {
  EXPECT_EQ(pool_->InitialCount(), 5);
  EXPECT_EQ(pool_->MaxCount(), 16);
  EXPECT_EQ(pool_->Available(), 16);
  pool_->SetInitialCount(3);
  EXPECT_EQ(TjzThreadPoolTesting::GetCounts(*pool_).idle, 3);
  EXPECT_EQ(pool_->Available(), 13);
  pool_->SetInitialCount(6);
  EXPECT_EQ(pool_->InitialCount(), 6);
  EXPECT_EQ(TjzThreadPoolTesting::GetCounts(*pool_).idle, 3);

  DesignedPool* designed = new DesignedPool();
  designed->SetInitialCount(4);
  designed->SetMaxCount(0);
  EXPECT_EQ(designed->InitialCount(), 4);
  EXPECT_EQ(designed->MaxCount(), 0);
  EXPECT_EQ(TjzThreadPoolTesting::GetCounts(*designed).idle, 0);
  designed->Free();
}

TEST_F(ThreadPoolTest, GetThreadTakesTheWorkerThatBecameIdleLast) {
  pool_->SetInitialCount(3);
  const std::vector<TjzPooledThread*> idle = TjzThreadPoolTesting::IdleWorkers(*pool_);
  ASSERT_EQ(idle.size(), 3u);
  TjzPooledThread* worker = pool_->GetThread();
  EXPECT_EQ(worker, idle.back());
  EXPECT_EQ(TjzThreadPoolTesting::GetCounts(*pool_).busy, 1);
  worker->StartJob(1, &Probe::Job, &probe_);
  probe_.WaitFinished(1);
  WaitUntilIdle(*pool_);
  EXPECT_EQ(TjzThreadPoolTesting::IdleWorkers(*pool_), idle);
}

TEST_F(ThreadPoolTest, LoweringMaxCountStopsSurplusIdleWorkersOnly) {
  const struct {
    const char* name;
    int initial;
    int blocked;  // jobs held at the gate, each keeping a worker busy
    int max;
    int idle_after;
    int busy_after;
  } cases[] = {
      {"more idle than surplus", 4, 0, 2, 2, 0},
      {"surplus all idle", 4, 1, 1, 0, 1},
      {"less idle than surplus", 4, 3, 2, 0, 3},
      {"no surplus", 2, 0, 5, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    auto* pool = new TjzThreadPool(nullptr);
    pool->SetInitialCount(c.initial);
    const std::vector<TjzPooledThread*> idle_before = TjzThreadPoolTesting::IdleWorkers(*pool);
    probe.CloseGate();
    for (int i = 0; i < c.blocked; ++i) pool->ProcessThreaded(i, &Probe::Job, &probe);
    pool->SetMaxCount(c.max);
    EXPECT_EQ(pool->MaxCount(), c.max);
    const TjzThreadPoolTesting::Counts counts = TjzThreadPoolTesting::GetCounts(*pool);
    EXPECT_EQ(counts.idle, c.idle_after);
    EXPECT_EQ(counts.busy, c.busy_after);
    // The longest idle go first; the busy ones are the last of the idle ones before.
    const std::vector<TjzPooledThread*> idle_after = TjzThreadPoolTesting::IdleWorkers(*pool);
    const std::vector<TjzPooledThread*> expected_idle(
        idle_before.begin() + (c.initial - c.blocked - c.idle_after), idle_before.end() - c.blocked);
    EXPECT_EQ(idle_after, expected_idle);
    probe.OpenGate();
    probe.WaitFinished(c.blocked);
    pool->Free();
  }
}

// After a burst the idle workers end, down to the resting count; the pool then serves as before.
TEST_F(ThreadPoolTest, IdleWorkersEndDownToTheRestingCount) {
  pool_->SetMaxCount(6);
  pool_->SetIdleTimeout(1, 2);
  probe_.CloseGate();
  for (int i = 1; i <= 6; ++i) Submit(i);
  probe_.WaitStarted(6);
  EXPECT_EQ(TjzThreadPoolTesting::GetCounts(*pool_).busy, 6) << "busy workers never end";
  probe_.OpenGate();
  probe_.WaitFinished(6);
  EXPECT_TRUE(jztest::WaitUntil([&] {
    const TjzThreadPoolTesting::Counts c = TjzThreadPoolTesting::GetCounts(*pool_);
    return c.busy == 0 && c.idle == 2;
  })) << "idle "
      << TjzThreadPoolTesting::GetCounts(*pool_).idle;
  EXPECT_EQ(pool_->Available(), 4);
  probe_.CloseGate();
  for (int i = 7; i <= 10; ++i) Submit(i);
  probe_.WaitStarted(10);
  EXPECT_EQ(TjzThreadPoolTesting::GetCounts(*pool_).busy, 4);
  probe_.OpenGate();
  probe_.WaitFinished(10);
}

TEST_F(ThreadPoolTest, AJobThatCannotBeQueuedRaisesAndIsNotKept) {
  pool_->SetMaxCount(0);
  for (int i = 0; i < TjzList::kGrowBy; ++i) Submit(i);  // the queue's array is full
  ASSERT_EQ(TjzThreadPoolTesting::GetCounts(*pool_).queued, TjzList::kGrowBy);
  // The next job's record takes this block, as the pools hand out the newest free item first.
  const int job_size = static_cast<int>(sizeof(TjzThreadRequestItem));
  void* probe = nullptr;
  PoolGetMem(probe, job_size);
  PoolFreeMem(probe, job_size);
  {
    PoolDrain drain;
    drain.LeaveFree(2 * TjzList::kGrowBy * static_cast<int>(sizeof(void*)), 0);
    ScopedOsHook hook(&OsCalls::malloc, &NoHeapMemory);
    EXPECT_THROW(Submit(99), EOutOfMemory);
  }
  EXPECT_EQ(TjzThreadPoolTesting::GetCounts(*pool_).queued, TjzList::kGrowBy);
  void* next = nullptr;
  PoolGetMem(next, job_size);
  EXPECT_EQ(next, probe);  // the job's record went back to its pool
  PoolFreeMem(next, job_size);
}

TEST_F(ThreadPoolTest, QueuedJobsThatNeverStartedGoWithThePool) {
  pool_->SetMaxCount(0);
  for (int i = 0; i < 3; ++i) Submit(i);
  EXPECT_EQ(TjzThreadPoolTesting::GetCounts(*pool_).queued, 3);
  Free(pool_);
  pool_ = nullptr;
  EXPECT_EQ(probe_.Started(), 0);
}

TEST_F(ThreadPoolTest, FreeWaitsForTheRunningJobs) {
  pool_->SetMaxCount(2);
  probe_.CloseGate();
  for (int i = 1; i <= 5; ++i) Submit(i);
  probe_.WaitStarted(2);
  // The gate opens only once this thread sleeps in Free's wait for the workers, so a Free that did
  // not wait returns before any job finishes.
  const DWORD freeing = GetCurrentThreadId();
  std::thread opener([this, freeing] {
    jztest::WaitUntil([&] { return jzkernel::SleepsInWait(freeing); });
    probe_.OpenGate();
  });
  Free(pool_);
  pool_ = nullptr;
  // Every job that started has finished: no worker runs on after the pool is gone.
  EXPECT_EQ(probe_.Started(), probe_.Finished());
  opener.join();
}

}  // namespace
