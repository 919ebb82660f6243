#pragma once
// The thread pool: a set of worker threads that run queued jobs (a method with one pointer-sized
// argument), for a transport's listening side.

#include <atomic>
#include <cstdint>
#include <vector>

#include "classlib/classes.h"
#include "engine/jzllbase.h"
#include "engine/jzllcomp.h"

class TjzThreadPool;

// A job's code: called as code(object, argument) on a worker thread.
using TjzThreadMethod = void (*)(void* object, std::intptr_t argument);

// A queued job.
class TjzThreadRequestItem : public TjzSelfListItem {
 public:
  TjzThreadRequestItem(std::intptr_t argument, TjzThreadMethod code, void* object)
      : argument_(argument), code_(code), object_(object) {}

  std::intptr_t Argument() const { return argument_; }
  TjzThreadMethod Code() const { return code_; }
  void* Object() const { return object_; }

 private:
  std::intptr_t argument_;
  TjzThreadMethod code_;
  void* object_;  // not owned
};

// A worker of a pool. It waits on its job event and its wake event (the job event wins when both
// are set); a job runs on it, then the worker reports to its pool (ThreadDone) unless it was told
// to stop. A job that raises the class library's Exception is written to the pool's log as
// "Exception caught in TjzPooledThread.Execute: " and the message; any other exception ends the
// worker, which then stays among the pool's busy workers.
// Thread: made, started, stopped and freed by its pool only.
class TjzPooledThread : public TjzThread {
 public:
  // Runs at once. REQUIRES: pool outlives the thread (the pool frees it).
  explicit TjzPooledThread(TjzThreadPool* pool);
  ~TjzPooledThread() override;

  // Stores the job and signals the job event. REQUIRES: the worker is not running a job (the pool
  // hands it one only after taking it out of its idle workers, or from ThreadDone on the worker).
  void StartJob(std::intptr_t argument, TjzThreadMethod code, void* object);
  // Sets the terminated flag and signals the wake event.
  void Stop();

 protected:
  void Execute() override;

 private:
  TjzThreadPool* pool_;
  // The job: written by StartJob before it signals job_event_, read by the worker after its wait.
  std::intptr_t argument_ = -1;
  TjzThreadMethod code_ = nullptr;
  void* object_ = nullptr;
  TjzEvent* job_event_;   // owned
  TjzEvent* wake_event_;  // owned
};

// A pool of worker threads. A job goes to an idle worker (the last one that became idle), else to
// a new worker while there are fewer than MaxCount, else into the queue, from which a worker that
// finishes a job takes the next one.
//
// No job waits while a worker idles: one lock (the pool's padlock) covers the busy and idle
// workers and the queue, so "no worker free, queue the job" and "queue empty, go idle" cannot
// interleave; a finishing worker tests and takes the next job in one step.
//
// Destruction: kNotifyDestroying to the dependents, then every worker is told to stop (busy ones
// first) and waited for without limit: a job that is running is finished first, queued jobs are
// dropped. REQUIRES: not freed by one of its own jobs; no job is submitted once Free has begun.
//
// Thread: ProcessThreaded, Available and the counts from any thread; the settings on the thread
// that owns the pool. Free it with Free().
class TjzThreadPool : public TjzLoggableComponent {
 public:
  explicit TjzThreadPool(TComponent* owner);
  ~TjzThreadPool() override;

  int InitialCount() const;
  // At run time, the first time only: creates n idle workers. Then InitialCount := n.
  // Raises EThread when a thread cannot be created (the workers made so far stay).
  void SetInitialCount(int n);
  int MaxCount() const;
  // At run time, when n is below the number of workers: stops as many idle workers as are in
  // surplus and idle (the longest idle first) and waits for them. Then MaxCount := n. Busy workers
  // are never stopped.
  void SetMaxCount(int n);

  // Idle workers end once idle for ms, as long as more than `resting` workers are left (ms 0, the
  // default: they never end). An ended worker is freed by the next one to end or by the pool's
  // destruction, so at most one ended thread waits to be joined.
  // A worker that waits while the pool has no more than `resting` workers waits without a limit,
  // so that an idle pool's workers do not wake at all.
  void SetIdleTimeout(int ms, int resting);
  // How long a worker that goes idle now waits for a job before it may end (0: without limit).
  int IdleWaitMs() const;

  // Runs code(object, argument) on a worker, or queues it when MaxCount workers are busy.
  // Raises EThread when a new worker cannot be created, EOutOfMemory when the job cannot be
  // queued; the job is then neither run nor queued.
  void ProcessThreaded(std::intptr_t argument, TjzThreadMethod code, void* object);
  // MaxCount minus the busy and idle workers.
  int Available() const;
  // A manual-reset event, signalled while a job waits in the queue for a worker (MaxCount
  // workers busy): a job that would only hold its worker for a while (waiting for more work of
  // its own) waits on it too and gives the worker up when it is signalled. Valid for the pool's
  // life.
  HANDLE JobsWaitingEvent() const { return jobs_waiting_; }

  // Takes the last idle worker, or creates one while Available() > 0, and counts it busy; nullptr
  // when neither. The caller must give it a job (StartJob). Raises EThread as ProcessThreaded.
  TjzPooledThread* GetThread();
  // Called on a worker after each job: starts the first queued job on it, or counts it idle.
  void ThreadDone(TjzPooledThread* worker);
  // Tells a worker to end.
  void StopThread(TjzPooledThread* worker);
  // Called on a worker whose idle wait ran out: true when it is to end (it was idle, and the pool
  // has more than its resting workers), and it is then no longer listed.
  bool RetireIdle(TjzPooledThread* worker);

 protected:
  void BeforeDestruction() override;

 private:
  friend struct TjzThreadPoolTesting;  // engine/jzllthrd_testing.h
  TjzPooledThread* GetThreadLocked();  // REQUIRES: padlock_ held
  // Creates a running worker and lists it. REQUIRES: padlock_ held.
  TjzPooledThread* NewWorker(TjzList& list);
  int AvailableLocked() const;  // REQUIRES: padlock_ held
  // Stops every worker, waits for them and frees them with the queue and lists; once.
  void Shutdown();

  mutable TjzPadlock padlock_;
  // The workers, keyed by address, entries without holder tracking. Guarded by padlock_.
  TjzList* busy_ = nullptr;
  TjzList* idle_ = nullptr;
  TjzThreadQueue* queue_ = nullptr;  // guarded by padlock_ (not by its own portal)
  int initial_count_ = 5;            // guarded by padlock_
  int max_count_ = 16;               // guarded by padlock_
  bool initial_created_ = false;
  bool shut_down_ = false;
  HANDLE jobs_waiting_ = nullptr;  // owned; set and reset under padlock_ with the queue
  std::atomic<int> idle_timeout_ms_{0};
  int resting_count_ = 0;               // guarded by padlock_
  TjzPooledThread* retired_ = nullptr;  // guarded by padlock_; ended, not yet freed
};
