#include "platform/readlock.h"

#include <chrono>
#include <thread>

#include "platform/readlock_testing.h"
#include "platform/sync.h"

namespace {

std::atomic<std::size_t> g_next_slot{0};

// The slot this thread counts itself in.
std::size_t ThisThreadsSlot() {
  // Handed out in turn, so that the threads of a process spread over the slots evenly.
  thread_local const std::size_t slot =
      g_next_slot.fetch_add(1, std::memory_order_relaxed) % ReadMostlyLock::kSlots;
  return slot;
}

}  // namespace

std::size_t ReadMostlyLockSlotOfThisThread() {
  return ThisThreadsSlot();
}

bool ReadMostlyLock::EnterShared(Slot& slot) {
  // Counted first, then the look at the writer; the writer marks itself first, then looks at the
  // counts. Both in one total order: a writer and a reader arriving together cannot both miss the
  // other, so either the reader backs off here or the writer waits for it.
  slot.readers.fetch_add(1, std::memory_order_seq_cst);
  if (!writing_.on.load(std::memory_order_seq_cst)) return true;
  slot.readers.fetch_sub(1, std::memory_order_seq_cst);
  return false;
}

void ReadMostlyLock::lock_shared() {
  Slot& slot = slots_[ThisThreadsSlot()];
  // The writer holds writer_lock_ until it is done: a reader shut out sleeps on it until then.
  while (!EnterShared(slot)) const std::lock_guard<std::mutex> wait(writer_lock_);
}

bool ReadMostlyLock::try_lock_shared() {
  return EnterShared(slots_[ThisThreadsSlot()]);
}

void ReadMostlyLock::unlock_shared() {
  slots_[ThisThreadsSlot()].readers.fetch_sub(1, std::memory_order_release);
}

void ReadMostlyLock::AwaitReadersGone() {
  // Readers hold the lock for a few steps (a look-up) or for a wait of their own: a short spin,
  // then turns given away, then short sleeps, so that a long reader costs the writer no processor.
  constexpr int kSpins = 128;
  constexpr int kYields = 64;
  for (Slot& slot : slots_) {
    for (int turn = 0; slot.readers.load(std::memory_order_seq_cst) != 0; ++turn) {
      if (turn < kSpins) {
        CpuRelax();
      } else if (turn < kSpins + kYields) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  }
}

void ReadMostlyLock::lock() {
  writer_lock_.lock();
  writing_.on.store(true, std::memory_order_seq_cst);
  AwaitReadersGone();
}

bool ReadMostlyLock::try_lock() {
  if (!writer_lock_.try_lock()) return false;
  writing_.on.store(true, std::memory_order_seq_cst);
  for (Slot& slot : slots_) {
    if (slot.readers.load(std::memory_order_seq_cst) != 0) {
      unlock();
      return false;
    }
  }
  return true;
}

void ReadMostlyLock::unlock() {
  writing_.on.store(false, std::memory_order_seq_cst);
  writer_lock_.unlock();
}
