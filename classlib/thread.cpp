#include "classlib/thread.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/errors.h"
#include "platform/sync.h"
#include "platform/threads.h"

namespace {

// Methods handed to the main thread. Each waits on its caller's stack until the main thread has
// run it; the main thread touches an item only while holding g_sync_lock.
struct SyncItem {
  const std::function<void()>* method;
  std::exception_ptr error;
  bool done = false;
};

std::mutex g_sync_lock;
std::condition_variable g_sync_done;
std::vector<SyncItem*> g_sync_queue;  // guarded by g_sync_lock

bool OnMainThread() {
  return GetCurrentThreadId() == MainThreadID();
}

std::string LastErrorText() {
  return SysErrorMessage(GetLastError());
}

}  // namespace

HANDLE SyncEvent() {
  static const HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  return event;
}

bool CheckSynchronize() {
  if (!OnMainThread()) return false;
  bool ran = false;
  for (;;) {
    std::vector<SyncItem*> batch;
    {
      std::lock_guard<std::mutex> guard(g_sync_lock);
      batch.swap(g_sync_queue);
    }
    if (batch.empty()) return ran;
    for (SyncItem* item : batch) {
      std::exception_ptr error;
      try {
        (*item->method)();
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard<std::mutex> guard(g_sync_lock);
      item->error = error;
      item->done = true;
    }
    g_sync_done.notify_all();
    ran = true;
  }
}

void TThread::Synchronize(const std::function<void()>& method) {
  if (OnMainThread()) {
    method();
    return;
  }
  SyncItem item{&method, nullptr, false};
  {
    std::lock_guard<std::mutex> guard(g_sync_lock);
    g_sync_queue.push_back(&item);
  }
  SetEvent(SyncEvent());
  std::unique_lock<std::mutex> lock(g_sync_lock);
  g_sync_done.wait(lock, [&] { return item.done; });
  if (item.error) std::rethrow_exception(item.error);
}

// ---------------------------------------------------------------------------------------------

TThread::TThread(bool create_suspended) : create_suspended_(create_suspended) {
  handle_ = CreateThread(&TThread::ThreadProc, this, CREATE_SUSPENDED, &thread_id_);
  if (handle_ == nullptr) throw EThread("Cannot create a thread: " + LastErrorText());
}

TThread::~TThread() {
  // Reached without Free: stop the thread anyway rather than leave it running on freed memory.
  StopAndWait();
  if (handle_ != nullptr) CloseHandle(handle_);
}

void TThread::AfterConstruction() {
  if (!create_suspended_) Start();
}

void TThread::Start() {
  if (started_) throw EThread("The thread " + ClassName() + " has already been started");
  started_ = true;
  ResumeThread(handle_);
}

void TThread::Resume() {
  if (!started_) Start();
}

DWORD TThread::ThreadProc(void* parameter) {
  auto* self = static_cast<TThread*>(parameter);
  if (!self->Terminated()) {
    try {
      self->Execute();
    } catch (...) {
      self->fatal_exception_ = std::current_exception();
    }
  }
  self->finished_.store(true, std::memory_order_release);
  try {
    self->DoTerminate();
  } catch (...) {
    if (!self->fatal_exception_) self->fatal_exception_ = std::current_exception();
  }
  DWORD result = static_cast<DWORD>(self->return_value_);
  // A thread its creator frees before it started is freed by that creator, not here.
  if (self->FreeOnTerminate() && !self->freed_by_creator_) {
    try {
      self->Free();
    } catch (...) {
      // Nothing may leave a thread routine; the object is gone either way.
    }
  }
  return result;
}

void TThread::DoTerminate() {
  if (on_terminate_) {
    Synchronize([this] { on_terminate_(this); });
  }
}

DWORD TThread::WaitFor() {
  if (GetCurrentThreadId() == thread_id_) throw EThread("A thread cannot wait for its own end");
  if (!started_)
    throw EThread("The thread " + ClassName() + " was never started: waiting for it would not end");
  if (OnMainThread()) {
    const HANDLE handles[2] = {handle_, SyncEvent()};
    for (;;) {
      DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      if (r == WAIT_OBJECT_0) break;
      if (r == WAIT_OBJECT_0 + 1) {
        CheckSynchronize();
        continue;
      }
      throw EThread("Waiting for a thread failed: " + LastErrorText());
    }
  } else if (WaitForSingleObject(handle_, INFINITE) != WAIT_OBJECT_0) {
    throw EThread("Waiting for a thread failed: " + LastErrorText());
  }
  DWORD code = 0;
  if (!GetExitCodeThread(handle_, &code))
    throw EThread("Cannot read a thread's exit code: " + LastErrorText());
  return code;
}

void TThread::StopAndWait() {
  if (handle_ == nullptr || GetCurrentThreadId() == thread_id_) return;
  Terminate();
  if (!started_) {
    freed_by_creator_ = true;
    started_ = true;
    ResumeThread(handle_);
  }
  // Always until the handle is signalled, not only until Finished: DoTerminate may still be
  // running on the object.
  try {
    WaitFor();
  } catch (const EThread&) {
    // Only a broken platform gets here; waiting without pumping is all that is left.
    WaitForSingleObject(handle_, INFINITE);
  }
}

void TThread::BeforeDestruction() {
  StopAndWait();
  TObject::BeforeDestruction();
}
