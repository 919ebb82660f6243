#pragma once
// The class library's thread object: a platform thread that runs the object's Execute, with
// termination request, end notification, the exception that ended it, and a way to run code on the
// main thread.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <utility>

#include "classlib/classes.h"
#include "classlib/system.h"
#include "platform/wintypes.h"

// Raised for misuse of a thread object (starting it twice, waiting for itself) and when the
// platform cannot create a thread.
class EThread : public Exception {
 public:
  using Exception::Exception;
};

// A thread of its own for Execute.
//
// Start: C++ cannot start the thread inside this base constructor (Execute would run before the
// derived part exists), so the platform thread is always made suspended and starts with
// Start()/Resume(), or at once when the object is made through TThread::Create with
// create_suspended false.
//
// End: after Execute returns (or raises: the exception is kept as FatalException and goes no
// further), the ending thread calls DoTerminate, then frees the object if FreeOnTerminate is set.
// Handle() is signalled when the thread has ended.
//
// Destruction: Free on a thread that has not ended asks it to terminate, starts it if it never
// started, and waits for it while the object is still whole. Delete it only through Free (a
// derived destructor would run while Execute still does) and never a FreeOnTerminate thread
// that was started: it frees itself.
//
// Thread: Terminate, Terminated and Finished may be called from any thread; the setters before
// the thread starts; FatalException and ReturnValue after WaitFor. Derived classes may take a
// class-level operator new and delete (pooled instances): Create and Free go through them.
class TThread : public TObject {
 public:
  // Raises EThread when the platform cannot create the thread.
  explicit TThread(bool create_suspended);
  ~TThread() override;

  // Makes a T (derived from TThread) and starts it unless it was created suspended.
  template <typename T, typename... Args>
  static T* Create(Args&&... args) {
    T* thread = new T(std::forward<Args>(args)...);
    thread->AfterConstruction();
    return thread;
  }

  // Starts a thread that has not started; raises EThread when it already has.
  void Start();
  // Starts the thread when it has not started; nothing otherwise.
  void Resume();
  void Terminate() { terminated_.store(true, std::memory_order_release); }
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  // True once Execute has returned (DoTerminate may still be running).
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  bool Suspended() const { return !started_; }

  // Waits until the thread has ended and returns its ReturnValue. On the main thread, methods
  // other threads hand over with Synchronize run meanwhile. Raises EThread when called by the
  // thread itself or on a thread that never started (it would wait for ever).
  DWORD WaitFor();

  bool FreeOnTerminate() const { return free_on_terminate_.load(std::memory_order_acquire); }
  void SetFreeOnTerminate(bool value) { free_on_terminate_.store(value, std::memory_order_release); }
  const TNotifyEvent& OnTerminate() const { return on_terminate_; }
  void SetOnTerminate(TNotifyEvent handler) { on_terminate_ = std::move(handler); }

  // Waitable; signalled when the thread has ended. Owned by this object.
  HANDLE Handle() const { return handle_; }
  DWORD ThreadID() const { return thread_id_; }
  std::int32_t ReturnValue() const { return return_value_; }
  // The exception that escaped Execute (or DoTerminate), or null.
  std::exception_ptr FatalException() const { return fatal_exception_; }

  // Runs method on the main thread and waits for it; on the main thread it runs at once. An
  // exception it raises is raised again here. The main thread runs such methods in WaitFor and
  // in CheckSynchronize (which its message loop calls).
  static void Synchronize(const std::function<void()>& method);

 protected:
  // The thread's work. Look at Terminated() often enough to end soon after Terminate().
  virtual void Execute() = 0;
  // Called on the ending thread after Execute. The default runs OnTerminate, when set, on the main
  // thread through Synchronize.
  virtual void DoTerminate();
  void SetReturnValue(std::int32_t value) { return_value_ = value; }
  // Stops the thread while the object is whole; overrides call it last.
  void BeforeDestruction() override;

 private:
  static DWORD ThreadProc(void* parameter);
  void AfterConstruction();
  void StopAndWait();

  HANDLE handle_ = nullptr;
  DWORD thread_id_ = 0;
  bool create_suspended_;
  bool started_ = false;           // the creator's thread only
  bool freed_by_creator_ = false;  // written before the thread is resumed from Free
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> free_on_terminate_{false};
  TNotifyEvent on_terminate_;
  std::int32_t return_value_ = 0;       // the thread's own until it ends
  std::exception_ptr fatal_exception_;  // the thread's own until it ends
};

// Runs the methods other threads have handed to the main thread with Synchronize; true when it ran
// any. Does nothing on another thread.
bool CheckSynchronize();
// Signalled whenever a method waits for the main thread: a main loop that blocks can wait on it too.
HANDLE SyncEvent();
