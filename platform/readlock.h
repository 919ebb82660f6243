#pragma once
// A readers/writer lock for data that many threads read at once, briefly and often (a table
// looked up on every call of a socket or a link), and that is written seldom.
//
// A reader counts itself in a slot of its own thread's (threads share the slots only when there
// are more of them than slots), so readers of different threads write no cache line in common and
// do not take the lock's line from one another, as they would with one count for all. A writer
// shuts new readers out and waits until every slot is empty; readers that come meanwhile wait
// for the writer. Not re-entrant on either side: a thread that holds it shared and asks for it
// shared again deadlocks with a writer waiting in between. Meets the standard's Lockable and
// SharedLockable requirements (std::lock_guard, std::unique_lock, std::shared_lock).

#include <atomic>
#include <cstddef>
#include <mutex>

class ReadMostlyLock {
 public:
  static constexpr std::size_t kSlots = 32;

  ReadMostlyLock() = default;
  ReadMostlyLock(const ReadMostlyLock&) = delete;
  ReadMostlyLock& operator=(const ReadMostlyLock&) = delete;

  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

  void lock();
  bool try_lock();
  void unlock();

 private:
  // Counts 64 bytes apart, so that no two share a cache line. Padded, not aligned: the lock sits
  // in objects that come from allocators of the ordinary alignment.
  static constexpr std::size_t kLineBytes = 64;
  struct Slot {
    std::atomic<long> readers{0};
    char pad[kLineBytes - sizeof(std::atomic<long>)];
  };
  // True when no writer stood in the way; the reader is counted then.
  bool EnterShared(Slot& slot);
  void AwaitReadersGone();

  Slot slots_[kSlots];
  // Set by the writer that holds writer_lock_ from the moment it shuts readers out until it lets
  // go. Lock order: writer_lock_ only; a reader never holds a slot while it waits for it.
  struct WriterFlag {
    std::atomic<bool> on{false};
    char pad[kLineBytes - sizeof(std::atomic<bool>)];  // keeps the writer's mutex off its line
  } writing_;
  std::mutex writer_lock_;
};
