#include "engine/jzllthrd.h"

#include <algorithm>
#include <string>

#include "engine/jzllthrd_testing.h"
#include "platform/sync.h"
#include "platform/threads.h"

namespace {

constexpr const char* kJobExceptionText = "Exception caught in TjzPooledThread.Execute: ";

TjzPooledThread* WorkerOf(const TjzListItem* entry) {
  return reinterpret_cast<TjzPooledThread*>(static_cast<const TjzIntListItem*>(entry)->KeyValue());
}

std::intptr_t WorkerKey(const TjzPooledThread* worker) {
  return reinterpret_cast<std::intptr_t>(worker);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TjzPooledThread

TjzPooledThread::TjzPooledThread(TjzThreadPool* pool)
    : TjzThread(false), pool_(pool), job_event_(new TjzEvent()), wake_event_(nullptr) {
  try {
    wake_event_ = new TjzEvent();
  } catch (...) {
    job_event_->Free();
    throw;
  }
  SetFreeOnTerminate(false);
}

TjzPooledThread::~TjzPooledThread() {
  // The thread has ended here (the class library's teardown joins it), so nobody waits any more.
  ::Free(job_event_);
  ::Free(wake_event_);
}

void TjzPooledThread::StartJob(std::intptr_t argument, TjzThreadMethod code, void* object) {
  argument_ = argument;
  code_ = code;
  object_ = object;
  job_event_->Signal();
}

void TjzPooledThread::Stop() {
  Terminate();
  wake_event_->Signal();
}

void TjzPooledThread::Execute() {
  const HANDLE events[2] = {job_event_->Handle(), wake_event_->Handle()};
  while (!Terminated()) {
    const int idle_ms = pool_->IdleWaitMs();
    const DWORD woken =
        WaitForMultipleObjects(2, events, FALSE, idle_ms > 0 ? static_cast<DWORD>(idle_ms) : INFINITE);
    if (woken == WAIT_TIMEOUT) {
      if (pool_->RetireIdle(this)) return;
      continue;
    }
    if (woken == WAIT_OBJECT_0 + 1) continue;
    // A failed wait would spin; ending the worker is all that is left.
    if (woken != WAIT_OBJECT_0) return;
    const TjzThreadMethod code = code_;
    if (code != nullptr) {
      try {
        code(object_, argument_);
      } catch (const Exception& e) {
        pool_->LogString(kJobExceptionText + e.Message());
      }
    }
    if (!Terminated()) pool_->ThreadDone(this);
  }
}

// ---------------------------------------------------------------------------------------------
// TjzThreadPool

TjzThreadPool::TjzThreadPool(TComponent* owner) : TjzLoggableComponent(owner) {
  try {
    busy_ = new TjzList();
    idle_ = new TjzList();
    queue_ = new TjzThreadQueue();
    jobs_waiting_ = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    if (jobs_waiting_ == nullptr) throw EOutOfMemory();
  } catch (...) {
    FreeAndNil(busy_);
    FreeAndNil(idle_);
    FreeAndNil(queue_);
    throw;
  }
  busy_->SetSorted(false);
  idle_->SetSorted(false);
}

TjzThreadPool::~TjzThreadPool() {
  // Deleted without Free: the workers must still end before the lists they use go.
  Shutdown();
  CloseHandle(jobs_waiting_);
}

void TjzThreadPool::BeforeDestruction() {
  NotifyDependents(kNotifyDestroying);
  Shutdown();
  TjzLoggableComponent::BeforeDestruction();
}

void TjzThreadPool::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  std::vector<TjzPooledThread*> workers;
  {
    TjzPadlockGuard guard(padlock_);
    for (TjzList* list : {busy_, idle_}) {
      for (int i = 0; i < list->Count(); ++i) {
        TjzPooledThread* worker = WorkerOf(list->Items(i));
        workers.push_back(worker);
        StopThread(worker);
      }
    }
  }
  // Joined outside the lock: a worker that finishes its job meanwhile still reports to the pool.
  // Freeing a worker waits for its thread to end, so no worker outlives the lists it uses.
  for (TjzPooledThread* worker : workers) worker->Free();
  TjzPooledThread* retired = nullptr;
  {
    TjzPadlockGuard guard(padlock_);
    retired = retired_;
    retired_ = nullptr;
  }
  if (retired != nullptr) retired->Free();
  // Queued jobs that never started go with the queue.
  FreeAndNil(queue_);
  FreeAndNil(busy_);
  FreeAndNil(idle_);
}

int TjzThreadPool::InitialCount() const {
  TjzPadlockGuard guard(padlock_);
  return initial_count_;
}

int TjzThreadPool::MaxCount() const {
  TjzPadlockGuard guard(padlock_);
  return max_count_;
}

void TjzThreadPool::SetInitialCount(int n) {
  // The lock must be real before the first worker exists: a lock taken while single-threaded
  // would not be held once that worker runs.
  SetMultiThread();
  TjzPadlockGuard guard(padlock_);
  if (!HasState(csDesigning) && !initial_created_) {
    initial_created_ = true;
    for (int i = 0; i < n; ++i) NewWorker(*idle_);
  }
  initial_count_ = n;
}

TjzPooledThread* TjzThreadPool::NewWorker(TjzList& list) {
  TjzPooledThread* worker = TThread::Create<TjzPooledThread>(this);
  try {
    list.InsertOrFree(new TjzIntListItem(WorkerKey(worker), false));
  } catch (...) {
    // Not listed, it would never be stopped: end it now.
    worker->Stop();
    worker->Free();
    throw;
  }
  return worker;
}

void TjzThreadPool::SetMaxCount(int n) {
  std::vector<TjzPooledThread*> surplus;
  {
    TjzPadlockGuard guard(padlock_);
    if (!HasState(csDesigning)) {
      const int workers = busy_->Count() + idle_->Count();
      const int stopping = std::min(workers - n, idle_->Count());
      for (int i = 0; i < stopping; ++i) {
        TjzListItem* entry = idle_->RemoveAt(0);
        surplus.push_back(WorkerOf(entry));
        entry->Free();
      }
    }
    max_count_ = n;
  }
  // Out of the lists, nobody else can reach them; joined outside the lock.
  for (TjzPooledThread* worker : surplus) StopThread(worker);
  for (TjzPooledThread* worker : surplus) worker->Free();
}

int TjzThreadPool::AvailableLocked() const {
  return max_count_ - busy_->Count() - idle_->Count();
}

int TjzThreadPool::Available() const {
  TjzPadlockGuard guard(padlock_);
  return AvailableLocked();
}

TjzPooledThread* TjzThreadPool::GetThreadLocked() {
  TjzListItem* entry = idle_->RemoveAt(idle_->Count() - 1);
  if (entry != nullptr) {
    try {
      busy_->Insert(entry);
    } catch (...) {
      idle_->Insert(entry);  // the array still has room for it
      throw;
    }
    return WorkerOf(entry);
  }
  if (AvailableLocked() > 0) return NewWorker(*busy_);
  return nullptr;
}

TjzPooledThread* TjzThreadPool::GetThread() {
  SetMultiThread();
  TjzPadlockGuard guard(padlock_);
  return GetThreadLocked();
}

void TjzThreadPool::ProcessThreaded(std::intptr_t argument, TjzThreadMethod code, void* object) {
  SetMultiThread();
  TjzPooledThread* worker = nullptr;
  {
    TjzPadlockGuard guard(padlock_);
    worker = GetThreadLocked();
    // Queued under the same lock under which a finishing worker looks for work, so a worker
    // either sees this job or is still busy when it is queued.
    if (worker == nullptr) {
      auto* job = new TjzThreadRequestItem(argument, code, object);
      try {
        queue_->Enqueue(job);
      } catch (...) {
        job->Free();  // neither queued nor run: nothing of it is kept
        throw;
      }
      SetEvent(jobs_waiting_);
    }
  }
  // The worker is counted busy: nobody else can hand it a job.
  if (worker != nullptr) worker->StartJob(argument, code, object);
}

void TjzThreadPool::ThreadDone(TjzPooledThread* worker) {
  TjzThreadRequestItem* next = nullptr;
  {
    TjzPadlockGuard guard(padlock_);
    next = static_cast<TjzThreadRequestItem*>(queue_->Dequeue());
    if (queue_->Count() == 0) ResetEvent(jobs_waiting_);
    if (next == nullptr) {
      const std::intptr_t key = WorkerKey(worker);
      TjzListItem* entry = busy_->Remove(&key);
      if (entry != nullptr) {
        try {
          idle_->Insert(entry);
        } catch (...) {
          busy_->Insert(entry);  // the array still has room for it
          throw;
        }
      }
    }
  }
  if (next == nullptr) return;
  // The job is read before its item is freed.
  const std::intptr_t argument = next->Argument();
  const TjzThreadMethod code = next->Code();
  void* const object = next->Object();
  next->Free();
  worker->StartJob(argument, code, object);
}

void TjzThreadPool::SetIdleTimeout(int ms, int resting) {
  TjzPadlockGuard guard(padlock_);
  resting_count_ = resting < 0 ? 0 : resting;
  idle_timeout_ms_.store(ms < 0 ? 0 : ms, std::memory_order_relaxed);
}

int TjzThreadPool::IdleWaitMs() const {
  const int ms = idle_timeout_ms_.load(std::memory_order_relaxed);
  if (ms == 0) return 0;
  TjzPadlockGuard guard(padlock_);
  return busy_->Count() + idle_->Count() > resting_count_ ? ms : 0;
}

bool TjzThreadPool::RetireIdle(TjzPooledThread* worker) {
  TjzPooledThread* ended = nullptr;
  {
    TjzPadlockGuard guard(padlock_);
    // Told to stop (the pool's shutdown, under this lock): the pool frees it, not this.
    if (worker->Terminated() || busy_->Count() + idle_->Count() <= resting_count_) return false;
    const std::intptr_t key = WorkerKey(worker);
    // Handed a job meanwhile (busy now, its job event set): it stays.
    TjzListItem* entry = idle_->Remove(&key);
    if (entry == nullptr) return false;
    entry->Free();
    ended = retired_;
    retired_ = worker;
  }
  // The one that ended before it has left its Execute (or is about to): joined and freed here,
  // outside the lock, so that ended threads do not pile up unjoined.
  if (ended != nullptr) ended->Free();
  return true;
}

void TjzThreadPool::StopThread(TjzPooledThread* worker) {
  if (worker != nullptr) worker->Stop();
}

TjzThreadPoolTesting::Counts TjzThreadPoolTesting::GetCounts(const TjzThreadPool& pool) {
  TjzPadlockGuard guard(pool.padlock_);
  return Counts{pool.busy_->Count(), pool.idle_->Count(), pool.queue_->Count()};
}

std::vector<TjzPooledThread*> TjzThreadPoolTesting::IdleWorkers(const TjzThreadPool& pool) {
  TjzPadlockGuard guard(pool.padlock_);
  std::vector<TjzPooledThread*> workers;
  for (int i = 0; i < pool.idle_->Count(); ++i) workers.push_back(WorkerOf(pool.idle_->Items(i)));
  return workers;
}
