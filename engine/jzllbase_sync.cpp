// The engine's base unit, its synchronisation: the readers/writer portal, handle lists, the
// semaphore and event pools, events and the engine's thread class.

#include "engine/jzllbase.h"

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "classlib/strings.h"
#include "classlib/sysutils.h"
#include "engine/jzllbase_internal.h"
#include "engine/jzllexcp.h"
#include "platform/errors.h"
#include "platform/messages.h"
#include "platform/oscalls.h"
#include "platform/threads.h"

using jzllbase_internal::kPointerBytes;
using jzllbase_internal::PooledNew;

// ---------------------------------------------------------------------------------------------
// Readers/writer portal
//
// The admission rules run on one mutex and two condition variables. A waiting reader is admitted
// by a write's end, which counts every waiting reader in ActiveReaders and starts a new reader
// generation: a reader waits until the generation it arrived in has passed. A waiting writer is
// admitted by a grant (the last reader out, or a write's end with no reader waiting), which marks
// the write side taken before the writer wakes; the woken writer records itself as WriterThread
// under the mutex.

struct TjzReadWritePortal::State {
  mutable std::mutex mutex;
  std::condition_variable readers_cv;
  std::condition_variable writers_cv;
  int active_readers = 0;      // threads inside on the read side, the writer thread not counted
  bool writer_active = false;  // the write side is taken or being handed to a woken writer
  DWORD writer_thread = 0;     // 0 while none (or while a woken writer has not yet taken over)
  int waiting_readers = 0;
  int waiting_writers = 0;
  int writer_read_nesting = 0;          // reads of the writer thread while it holds the write side
  int writer_nesting = 0;               // write entries of the writer thread
  std::uint64_t reader_generation = 0;  // advanced by each write's end that admits readers
  int writer_grants = 0;                // writers admitted that have not yet woken
  // Taken from GlobalSemaphorePool for the portal's life and given back with it, as every portal
  // does; the admission above needs no semaphore, so no count of waiting readers is limited.
  HANDLE reader_semaphore = nullptr;
  HANDLE writer_semaphore = nullptr;
};

TjzReadWritePortal::TjzReadWritePortal() : state_(new State) {
  if (GlobalSemaphorePool == nullptr) return;
  try {
    GlobalSemaphorePool->AcquirePair(state_->reader_semaphore, state_->writer_semaphore);
  } catch (...) {
    delete state_;
    throw;
  }
}

TjzReadWritePortal::~TjzReadWritePortal() {
  for (HANDLE semaphore : {state_->reader_semaphore, state_->writer_semaphore}) {
    if (semaphore == nullptr) continue;
    if (GlobalSemaphorePool != nullptr) {
      GlobalSemaphorePool->Release(semaphore);
    } else {
      CloseHandle(semaphore);
    }
  }
  delete state_;
}

void TjzReadWritePortal::BeginRead() {
  if (!IsMultiThread()) return;
  const DWORD me = GetCurrentThreadId();
  std::unique_lock<std::mutex> lock(state_->mutex);
  State& s = *state_;
  if (s.writer_active && s.writer_thread == me) {
    ++s.writer_read_nesting;
    return;
  }
  if (!s.writer_active && s.waiting_writers == 0) {
    ++s.active_readers;
    return;
  }
  ++s.waiting_readers;
  const std::uint64_t generation = s.reader_generation;
  // Counted in ActiveReaders by the write's end that admits us.
  s.readers_cv.wait(lock, [&] { return s.reader_generation != generation; });
}

void TjzReadWritePortal::EndRead() {
  if (!IsMultiThread()) return;
  const DWORD me = GetCurrentThreadId();
  std::lock_guard<std::mutex> lock(state_->mutex);
  State& s = *state_;
  if (s.writer_active && s.writer_thread == me) {
    --s.writer_read_nesting;
    return;
  }
  if (s.active_readers > 0) --s.active_readers;
  if (s.active_readers == 0 && s.waiting_writers > 0) {
    --s.waiting_writers;
    s.writer_active = true;
    ++s.writer_grants;
    s.writers_cv.notify_one();
  }
}

void TjzReadWritePortal::BeginWrite() {
  if (!IsMultiThread()) return;
  const DWORD me = GetCurrentThreadId();
  std::unique_lock<std::mutex> lock(state_->mutex);
  State& s = *state_;
  if (s.writer_active && s.writer_thread == me) {
    ++s.writer_nesting;
    return;
  }
  if (s.writer_active || s.active_readers > 0) {
    ++s.waiting_writers;
    s.writers_cv.wait(lock, [&] { return s.writer_grants > 0; });
    --s.writer_grants;
  } else {
    s.writer_active = true;
  }
  s.writer_thread = me;
  s.writer_read_nesting = 0;
  s.writer_nesting = 1;
}

void TjzReadWritePortal::EndWrite() {
  if (!IsMultiThread()) return;
  const DWORD me = GetCurrentThreadId();
  std::lock_guard<std::mutex> lock(state_->mutex);
  State& s = *state_;
  if (!s.writer_active || s.writer_thread != me) return;
  if (--s.writer_nesting > 0) return;
  s.writer_thread = 0;
  if (s.waiting_readers > 0) {
    s.active_readers += s.waiting_readers;
    s.waiting_readers = 0;
    s.writer_active = false;
    ++s.reader_generation;
    s.readers_cv.notify_all();
  } else if (s.waiting_writers > 0) {
    --s.waiting_writers;  // the write side stays taken for the writer being woken
    ++s.writer_grants;
    s.writers_cv.notify_one();
  } else {
    s.writer_active = false;
  }
}

int TjzReadWritePortal::ActiveReaders() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->active_readers;
}
int TjzReadWritePortal::WaitingReaders() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->waiting_readers;
}
int TjzReadWritePortal::WaitingWriters() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->waiting_writers;
}
bool TjzReadWritePortal::WriterActive() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->writer_active;
}
DWORD TjzReadWritePortal::WriterThread() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->writer_thread;
}

// ---------------------------------------------------------------------------------------------
// Handle lists

TjzHandleList::TjzHandleList() {
  PoolGetZeroMem(items_, TjzList::kGrowBy * kPointerBytes);
  capacity_ = TjzList::kGrowBy;
}

TjzHandleList::~TjzHandleList() {
  Clear();
  PoolFreeMem(items_, capacity_ * kPointerBytes);
}

bool TjzHandleList::Append(HANDLE handle) {
  if (count_ == capacity_) SetCapacity(capacity_ + TjzList::kGrowBy);
  items_[count_++] = handle;
  return true;
}

HANDLE TjzHandleList::Items(int index) const {
  if (index < 0 || index >= count_) return nullptr;
  return items_[index];
}

void TjzHandleList::SetCapacity(int n) {
  if (n < count_ || n == capacity_) return;
  HANDLE* fresh = nullptr;
  PoolGetZeroMem(fresh, n * kPointerBytes);
  if (count_ > 0) std::memcpy(fresh, items_, static_cast<std::size_t>(count_) * sizeof(HANDLE));
  PoolFreeMem(items_, capacity_ * kPointerBytes);
  items_ = fresh;
  capacity_ = n;
}

void TjzHandleList::Clear() {
  for (int i = count_ - 1; i >= 0; --i) {
    if (items_[i] != nullptr) CloseHandle(items_[i]);
  }
  RemoveAll();
}

void TjzHandleList::RemoveAll() {
  if (count_ > 0) std::memset(items_, 0, static_cast<std::size_t>(count_) * sizeof(HANDLE));
  count_ = 0;
}

void TjzHandleList::DeleteAt(int index) {
  if (index < 0 || index >= count_) return;
  std::memmove(items_ + index, items_ + index + 1,
               static_cast<std::size_t>(count_ - index - 1) * sizeof(HANDLE));
  items_[--count_] = nullptr;
}

void TjzHandleList::Assign(const TPersistent* source) {
  if (const auto* other = dynamic_cast<const TjzHandleList*>(source)) {
    if (other == this) return;
    Clear();
    for (int i = 0; i < other->count_; ++i) Append(other->items_[i]);
    return;
  }
  TjzPersistent::Assign(source);
}

// ---------------------------------------------------------------------------------------------
// Semaphore and event pools

TjzSemaphorePool* GlobalSemaphorePool = nullptr;
TjzEventPool* GlobalEventPool = nullptr;

namespace {

[[noreturn]] void RaiseCannotCreate(const char* what) {
  const DWORD error = GetLastError();
  throw EOutOfMemory(
      Format("Cannot create %s: %s [%d]", {what, SysErrorMessage(error), static_cast<std::int32_t>(error)}));
}

HANDLE NewPooledSemaphore() {
  HANDLE semaphore = CreateSemaphore(nullptr, 0, kPooledSemaphoreMaximum, nullptr);
  if (semaphore == nullptr) RaiseCannotCreate("a semaphore");
  return semaphore;
}

HANDLE NewPooledEvent() {
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) RaiseCannotCreate("an event");
  return event;
}

}  // namespace

TjzSemaphorePool::TjzSemaphorePool() : handles_(new TjzHandleList) {
  try {
    AddSemaphores(kSyncPoolSize);
  } catch (...) {
    delete handles_;
    throw;
  }
}

TjzSemaphorePool::~TjzSemaphorePool() {
  TjzPadlockGuard guard(padlock_);
  delete handles_;
}

void TjzSemaphorePool::AddSemaphores(int n) {
  // All or nothing: a refill that fails half-way closes what it made.
  const int before = handles_->Count();
  try {
    handles_->SetCapacity(before + n);
    for (int i = 0; i < n; ++i) handles_->Append(NewPooledSemaphore());
  } catch (...) {
    while (handles_->Count() > before) {
      CloseHandle(handles_->Items(handles_->Count() - 1));
      handles_->DeleteAt(handles_->Count() - 1);
    }
    throw;
  }
}

void TjzSemaphorePool::AcquirePair(HANDLE& first, HANDLE& second) {
  TjzPadlockGuard guard(padlock_);
  if (handles_->Count() < 2) AddSemaphores(kSyncPoolSize);
  const int last = handles_->Count() - 1;
  first = handles_->Items(last);
  second = handles_->Items(last - 1);
  handles_->DeleteAt(last);
  handles_->DeleteAt(last - 1);
}

void TjzSemaphorePool::Release(HANDLE semaphore) {
  if (semaphore == nullptr) return;
  TjzPadlockGuard guard(padlock_);
  handles_->Append(semaphore);
}

int TjzSemaphorePool::Count() const {
  TjzPadlockGuard guard(padlock_);
  return handles_->Count();
}

HANDLE TjzSemaphorePool::Items(int index) const {
  TjzPadlockGuard guard(padlock_);
  return handles_->Items(index);
}

TjzEventPool::TjzEventPool() : handles_(new TjzHandleList) {
  try {
    handles_->SetCapacity(kSyncPoolSize);
    for (int i = 0; i < kSyncPoolSize; ++i) handles_->Append(NewPooledEvent());
  } catch (...) {
    delete handles_;
    throw;
  }
}

TjzEventPool::~TjzEventPool() {
  TjzPadlockGuard guard(padlock_);
  delete handles_;
}

HANDLE TjzEventPool::Acquire() {
  TjzPadlockGuard guard(padlock_);
  const int last = handles_->Count() - 1;
  if (last < 0) return NewPooledEvent();
  HANDLE event = handles_->Items(last);
  handles_->DeleteAt(last);
  return event;
}

void TjzEventPool::Release(HANDLE event) {
  if (event == nullptr) return;
  TjzPadlockGuard guard(padlock_);
  handles_->Append(event);
}

int TjzEventPool::Count() const {
  TjzPadlockGuard guard(padlock_);
  return handles_->Count();
}

// ---------------------------------------------------------------------------------------------
// Events

TjzEvent::TjzEvent() {
  if (GlobalEventPool != nullptr) {
    handle_ = GlobalEventPool->Acquire();
    ResetEvent(handle_);  // a pooled event may come back signalled
  } else {
    handle_ = NewPooledEvent();
  }
}

TjzEvent::~TjzEvent() {
  if (GlobalEventPool != nullptr) {
    GlobalEventPool->Release(handle_);
  } else {
    CloseHandle(handle_);
  }
}

void TjzEvent::Signal() {
  SetEvent(handle_);
}

void TjzEvent::WaitFor(DWORD milliseconds) {
  const DWORD result = WaitForSingleObject(handle_, milliseconds == 0 ? INFINITE : milliseconds);
  if (result == WAIT_OBJECT_0) return;
  const DWORD error = GetLastError();
  const TVarRecs args{SysErrorMessage(error), static_cast<std::int32_t>(error)};
  RaiseJzExceptionFmt<EjzException>(GeneralStringTable,
                                    result == WAIT_TIMEOUT ? kErrorWaitTimedOut : kErrorWaitFailed, args);
}

// ---------------------------------------------------------------------------------------------
// The engine's thread class

void* TjzThread::operator new(std::size_t size) {
  return PooledNew(size);
}
void TjzThread::operator delete(void* block, std::size_t size) {
  PoolFreeMem(block, static_cast<int>(size));
}

void TjzThread::DoTerminate() {
  // On this, the ending thread: the transport's worker relies on its handler running here.
  if (OnTerminate()) OnTerminate()(this);
}

void TjzThread::WaitForEx(DWORD milliseconds) {
  const HANDLE handle = Handle();
  if (GetCurrentThreadId() != MainThreadID()) {
    WaitForSingleObject(handle, milliseconds);
    return;
  }
  for (;;) {
    const DWORD result = MsgWaitForMultipleObjects(1, &handle, FALSE, milliseconds, QS_SENDMESSAGE);
    if (result != WAIT_OBJECT_0 + 1) return;
    // A message sent from another thread: let it through, then wait again for the full time.
    MSG msg;
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
  }
}
