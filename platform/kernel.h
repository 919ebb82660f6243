#pragma once
// Internal to platform/: the kernel behind handles and waits. One table maps handle values to
// objects, and one lock guards the table, every object's state and every wait. A wake-up decided
// under the lock is carried out once the lock is released (see KernelMutex).
//
// Design: handle values are keys issued from a counter and never reused, so a closed (stale) or
// forged handle is simply absent from the table. Waitable objects answer "am I signalled?" and
// "consume one signal" under the kernel lock; a waiting thread registers its own condition
// variable with each object it waits on and re-checks all of them whenever one is signalled, so a
// wait's decision (which object wins, all-or-nothing for wait-all) is always taken atomically
// under the one lock. Something other than a handle that may end a wait (a thread's message
// queue) plugs in as a WaitSource and wakes the waiting thread through WakeThreadLocked.
//
// Nothing here throws; allocation failure is not handled beyond what the callers report.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/errors.h"
#include "platform/oscalls.h"
#include "platform/sync.h"
#include "platform/wintypes.h"

namespace jzkernel {

// How long a thread that waits on descriptors of its own polls them without sleeping before it
// sleeps in the poll. A wake-up of a thread asleep on another processor costs tens of
// microseconds on a virtual machine, on the waker's side and on the wakee's; a reply that comes
// within the spin is taken with neither. The spin adapts to the thread's waits: it starts when a
// wait that slept ended soon enough that a spin of kMaxUs would have caught it, doubles up to
// kMaxUs while that goes on, and halves (ending below kStartUs) after each wait that was longer
// or timed out, so a thread whose waits are long, or that waits for nothing, does not spin.
// And it stops early when this wait runs long against the thread's short waits: it spins no more
// than twice (at least kStartUs) what they took lately, so that a round which takes longer than
// the thread's rounds do costs a sleep and a wake-up, not a processor for the whole round. kMaxUs
// covers the waits of a round that includes the peer's own work (a store request: 30 to 60 us on
// either side) and not only its link: each wait a spin catches saves a sleep and a wake-up on
// both sides and their delay, and a thread whose waits are longer stops spinning after a few.
class SpinBeforeSleep {
 public:
  static constexpr std::uint32_t kStartUs = 10;
  static constexpr std::uint32_t kMaxUs = 100;

  std::uint32_t SpinUs() const {
    if (spin_us_ == 0) return 0;
    return std::min<std::uint32_t>(spin_us_, std::max<std::uint32_t>(kStartUs, TypicalUs() * 2));
  }
  // The short waits lately: a running mean, the last one weighing a quarter.
  std::uint32_t TypicalUs() const { return (typical_sixteenths_ + 8) / 16; }
  // After a wait that slept after its spin: `waited_us` from the spin's start to the sleep's end;
  // `timed_out` when its time ran out rather than something coming.
  void AfterSleep(std::uint64_t waited_us, bool timed_out) {
    if (!timed_out && waited_us <= kMaxUs) {
      spin_us_ = spin_us_ == 0 ? kStartUs : std::min<std::uint32_t>(kMaxUs, spin_us_ * 2);
      Note(waited_us);
      return;
    }
    spin_us_ /= 2;
    if (spin_us_ < kStartUs) spin_us_ = 0;
  }
  // After a wait that the spin caught, `waited_us` into it.
  void Caught(std::uint64_t waited_us) { Note(std::min<std::uint64_t>(waited_us, kMaxUs)); }

 private:
  void Note(std::uint64_t waited_us) {
    const auto waited = static_cast<std::uint32_t>(waited_us) * 16;
    typical_sixteenths_ = noted_ ? (3 * typical_sixteenths_ + waited) / 4 : waited;
    noted_ = true;
  }

  std::uint32_t spin_us_ = 0;
  std::uint32_t typical_sixteenths_ = 0;  // in 1/16 us, so that the mean reaches what it follows
  bool noted_ = false;
};

enum class ObjectKind { Event, Semaphore, Thread, Other };

struct ThreadWaiter;

// An object reachable through a handle. All virtual calls happen with the kernel lock held.
class KernelObject {
 public:
  explicit KernelObject(ObjectKind kind) : kind_(kind) {}
  virtual ~KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  ObjectKind kind() const { return kind_; }
  // How often its waiters were woken (see notifies_); any thread, without the lock.
  std::uint32_t Notifies() const { return notifies_.load(std::memory_order_acquire); }
  // False for objects that cannot be waited on; waiting on them fails with ERROR_INVALID_HANDLE.
  virtual bool Waitable() const { return false; }
  virtual bool IsSignalled() const { return false; }
  // Takes what one successful wait takes (an auto-reset event's signal, one semaphore count).
  // REQUIRES: IsSignalled().
  virtual void Consume() {}

 private:
  friend class Kernel;
  ObjectKind kind_;
  std::vector<ThreadWaiter*> waiters_;  // guarded by the kernel lock; threads blocked on this object
  // Counts WakeWaitersLocked calls (changed under the lock, read without it): a wait that spins
  // unregistered, without the lock, sees a signal that came meanwhile by this count moving.
  std::atomic<std::uint32_t> notifies_{0};
};

// Something other than a handle that can end a wait; both calls are made with the lock held.
class WaitSource {
 public:
  static constexpr std::uint64_t kNoWakeTime = ~std::uint64_t{0};
  virtual ~WaitSource() = default;
  virtual bool ReadyLocked() = 0;
  // The Os().monotonic_ms() time at which the source may become ready without anyone waking the
  // thread (a timer falling due), or kNoWakeTime. The wait sleeps no longer than that and asks
  // ReadyLocked again.
  virtual std::uint64_t WakeTimeLocked() { return kNoWakeTime; }
  // Descriptors the waiting thread polls itself while it sleeps, or null when the source has
  // none to offer. A source that offers a list (even an empty one) also ends the wait when the
  // thread is interrupted (InterruptThreadWait): its caller gathered the list before the wait and
  // gathers it afresh. A readiness among the descriptors, or an interruption, ends the wait with
  // WAIT_OBJECT_0 + count once no handle is signalled, even when ReadyLocked is false; the results
  // are left in the entries. Even a wait whose time is up polls the descriptors once.
  virtual std::vector<OsPollEntry>* PollEntriesLocked() { return nullptr; }
  // True when the wait may make its spin on the descriptors (see SpinBeforeSleep) unregistered
  // and without the kernel lock, and, when one of them shows something in that spin, return
  // without taking the lock again (the caller's lock.owns_lock() is false then): for a caller
  // that does nothing under the lock after the wait and whose entries nobody else touches. A
  // signal or an interruption during such a spin ends it, and the wait goes on as ever (ReadyLocked
  // is asked again only then: a source made ready by WakeThreadLocked is not one for this).
  virtual bool SpinsUnlocked() const { return false; }
};

// A descriptor of the waiting thread's own, polled by that thread in its wait for a handle (for a
// thread that reads a socket itself while it waits): nothing else touches its entry, and nothing
// is done under the lock after the wait, so its spin runs unlocked.
class OwnDescriptorWait : public WaitSource {
 public:
  explicit OwnDescriptorWait(int fd, bool want_peer_closed = false) {
    OsPollEntry watch;
    watch.fd = fd;
    watch.want_read = true;
    watch.want_peer_closed = want_peer_closed;
    entries_.push_back(watch);
  }
  // One more descriptor polled alike.
  void Add(int fd) {
    OsPollEntry watch;
    watch.fd = fd;
    watch.want_read = true;
    entries_.push_back(watch);
  }
  // After the wait: the i-th descriptor (in the order given) showed something to read.
  bool Readable(std::size_t i) const { return i < entries_.size() && entries_[i].readable; }
  bool ReadyLocked() override { return false; }
  std::vector<OsPollEntry>* PollEntriesLocked() override { return &entries_; }
  bool SpinsUnlocked() const override { return true; }

 private:
  std::vector<OsPollEntry> entries_;
};

// The kernel lock. The wake-ups of sleeping threads that are decided while it is held
// (WakeWaitersLocked, WakeThreadLocked, InterruptThreadWait) are carried out when it is released,
// unless a DeferredWakeScope of the thread holds them back longer: a woken thread then does not
// run straight into the lock its waker still holds, and no system call to wake anyone is made
// under the lock. Meets the standard's Lockable requirements.
class KernelMutex {
 public:
  void lock();
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    held_.store(true, std::memory_order_relaxed);
    return true;
  }
  void unlock();

 private:
  std::mutex mutex_;
  // A hint for the spin in lock(): a thread waiting for the lock reads this instead of trying the
  // mutex over and over, so the holder does not lose the mutex's cache line to every try.
  std::atomic<bool> held_{false};
};
using KernelGuard = std::lock_guard<KernelMutex>;
using KernelUniqueLock = std::unique_lock<KernelMutex>;

// The lock that guards the handle table, every object and every wait.
KernelMutex& KernelLock();

// Carries out the wake-ups this thread decided under the kernel lock and still holds back.
// REQUIRES: the kernel lock is not held by this thread.
void FlushDeferredWakes();

// Puts an object into the table and returns its new handle (never null). Takes the lock.
HANDLE AddHandle(std::shared_ptr<KernelObject> object);
// Removes a handle from the table; false (and ERROR_INVALID_HANDLE) for a stale or unknown one.
// The object lives on while anything else (a waiter, a running thread) still holds it. Takes the lock.
bool RemoveHandle(HANDLE handle);

// The object behind a handle, or null. REQUIRES: the kernel lock is held.
KernelObject* FindLocked(HANDLE handle);
std::shared_ptr<KernelObject> FindSharedLocked(HANDLE handle);
// The object behind a handle if it is of the given kind; null otherwise, with ERROR_INVALID_HANDLE
// set. REQUIRES: the kernel lock is held.
template <typename T>
T* FindKindLocked(HANDLE handle, ObjectKind kind);

// Wakes every thread blocked on the object so it can re-check. Call after the object may have become
// signalled. REQUIRES: the kernel lock is held.
void WakeWaitersLocked(KernelObject& object);
// Wakes the given thread if it is blocked in a wait (for a WaitSource that became ready).
// REQUIRES: the kernel lock is held.
void WakeThreadLocked(DWORD thread_id);

// Ends the thread's current or next wait on a source that offers descriptors (see
// WaitSource::PollEntriesLocked), so that its caller gathers them afresh: for another thread that
// changed what the waiting thread should poll. Takes the lock.
void InterruptThreadWait(DWORD thread_id);

// How a thread sleeps in a wait: not at all, until a signal, a wake-up or its time-out (Timed), or
// until a signal or a wake-up only (Untimed). A waker wakes only a thread that sleeps.
enum class ThreadSleep { Awake, Timed, Untimed };

// The common wait. Returns WAIT_OBJECT_0 + i (lowest signalled index for wait-any; 0 for wait-all,
// which consumes every object at once or none), WAIT_OBJECT_0 + count when `extra` became ready
// first (any mode), WAIT_TIMEOUT (last error WAIT_TIMEOUT), or WAIT_FAILED with the last error set.
// `extra` may be null. REQUIRES: `lock` holds KernelLock(); it is released while blocked (and
// may be left released on return, see WaitSource::SpinsUnlocked).
DWORD WaitLocked(KernelUniqueLock& lock, const HANDLE* handles, DWORD count, bool wait_all, DWORD ms,
                 WaitSource* extra);

// Run by a thread that CreateThread started as its last step, before its handle is signalled, so
// that whoever waits for the thread sees what it leaves already gone (the message layer detaches
// the thread's queue and windows here). One hook; setting it again replaces it. The hook runs
// without the kernel lock and must not throw.
void SetThreadExitHook(void (*hook)());
void RunThreadExitHook();

// Thread ids. A thread gets its id on first use; a thread started through CreateThread adopts the
// id that CreateThread issued and returned, before it runs anything else.
DWORD CurrentThreadId();
DWORD NewThreadId();
void AdoptThreadId(DWORD id);

template <typename T>
T* FindKindLocked(HANDLE handle, ObjectKind kind) {
  KernelObject* object = FindLocked(handle);
  if (object == nullptr || object->kind() != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return static_cast<T*>(object);
}

}  // namespace jzkernel
