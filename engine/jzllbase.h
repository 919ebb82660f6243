#pragma once
// The engine library's base unit: the padlock, the pooled allocator and its base objects, the
// small routines every other layer shares (timers, comparisons, 64-bit words, short strings, paths,
// bit arrays and validity checks), the synchronisation objects and the engine's thread class, and
// the keyed lists and queues.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "classlib/classes.h"
#include "classlib/system.h"
#include "classlib/thread.h"
#include "platform/sync.h"
#include "platform/wintypes.h"

// ---------------------------------------------------------------------------------------------
// Padlock

// The engine's mutual-exclusion primitive: a re-entrant critical section that knows whether it is
// held. It acts only while the process is multi-threaded (IsMultiThread); before that Lock does
// nothing, so a lock taken while single-threaded is never left held once a second thread starts.
// Thread: Lock/Unlock by any thread; Locked() may be read by any thread at any time.
// Unlock by a thread that does not hold the padlock does nothing (the owner is recorded), so a
// stray Unlock can never release another thread's hold.
// The padlock may be destroyed by the thread that holds it (nobody else may be waiting on it).
class TjzPadlock {
 public:
  TjzPadlock() = default;
  ~TjzPadlock() = default;
  TjzPadlock(const TjzPadlock&) = delete;
  TjzPadlock& operator=(const TjzPadlock&) = delete;

  // When multi-threaded: enters the critical section (re-entrant) and counts the hold.
  void Lock();
  // When the calling thread holds the padlock: counts one hold off and leaves once. Else nothing.
  void Unlock();
  // True while some thread holds the padlock.
  bool Locked() const { return lock_count_.load(std::memory_order_acquire) > 0; }
  // The number of holds (nested Locks) of the owner; 0 when free.
  int LockCount() const { return lock_count_.load(std::memory_order_acquire); }

 private:
  CriticalSection section_;
  std::atomic<int> lock_count_{0};  // written only by the owner, inside section_
  std::atomic<DWORD> owner_{0};     // thread id of the holder, 0 when free; written inside section_
};

// A lock held for a few instructions at a time by many threads at once (the memory pools, which
// every thread of every link takes several times a round): a thread that finds it taken spins,
// giving its processor away now and then, and never sleeps in the kernel, so that letting go of
// it wakes nobody. Not re-entrant. Meets the standard's Lockable requirements.
class TjzSpinLock {
 public:
  void lock() {
    if (!taken_.exchange(true, std::memory_order_acquire)) return;
    LockContended();
  }
  bool try_lock() { return !taken_.exchange(true, std::memory_order_acquire); }
  void unlock() { taken_.store(false, std::memory_order_release); }

 private:
  void LockContended();
  std::atomic<bool> taken_{false};
};

// Holds a padlock for a scope.
class TjzPadlockGuard {
 public:
  explicit TjzPadlockGuard(TjzPadlock& padlock) : padlock_(padlock) { padlock_.Lock(); }
  ~TjzPadlockGuard() { padlock_.Unlock(); }
  TjzPadlockGuard(const TjzPadlockGuard&) = delete;
  TjzPadlockGuard& operator=(const TjzPadlockGuard&) = delete;

 private:
  TjzPadlock& padlock_;
};

// ---------------------------------------------------------------------------------------------
// Memory pools
//
// 92 fixed-size pools: pool i < 32 holds (i + 1) x 32 bytes (32 ... 1024), pool i >= 32 holds
// i x 256 - 6912 bytes (1280 ... 16384). A request goes to the smallest pool whose item size is at
// least the request; anything above 16384 bytes goes to the heap. A block is freed with the size it
// was (last re)allocated with; freeing with another size or twice corrupts the pools (checked by an
// assertion in debug builds). Pools only grow while the program runs; freed items are reused newest
// first. Any thread may allocate and free.
//
// Sizes below zero are refused with EInvalidOperation and change nothing. A heap allocation that
// fails raises EOutOfMemory and changes nothing. Before unit start-up (and after exit) the pools do
// not exist: pooled requests raise EInvalidOperation, and freeing a pooled block does nothing.

constexpr int kPoolCount = 92;
constexpr int kMaxPooledSize = 16384;

// The pool index of a size in 0 ... 16384: (size - 1) div 32 up to 1024, else (size - 1) div 256
// + 28, dividing towards zero (so 0 maps to pool 0). Raises EInvalidOperation for other sizes.
int PoolSizeClass(int size);
// The item size of pool 0 ... 91. Raises EInvalidOperation for another index.
int PoolItemSize(int pool_index);

// The compact pool geometry the pools were designed around: ItemSize at least 6, BlockSize =
// ItemsPerBlock x (ItemSize + 2) + 8, and ItemsPerBlock reduced to 65544 div (ItemSize + 2) when a
// block would pass 65552 bytes. The pools take their items per block from it; their real blocks
// are laid out for 64-bit pointers (see TjzMemoryPool).
struct TjzPoolGeometry {
  int item_size;
  int items_per_block;
  int block_size;
};
// Raises EInvalidOperation for a negative item size or a count below 1.
TjzPoolGeometry ComputePoolGeometry(int item_size, int items_per_block);

// A pool of fixed-size items, carved out of heap blocks of ItemsPerBlock items.
//
// Block layout (one heap allocation, 16-byte aligned):
//   header, 16 bytes: address of the next (older) block, 8; items handed out (signed), 4; spare, 4
//   then ItemsPerBlock slots of SlotSize bytes, each:
//     slot header, 16 bytes: address of the owning pool, 8; address of the block, 8
//     the item, ItemSize rounded up to a multiple of 16 (at least 16) bytes
// Items are thus 16-byte aligned. A free item's first 8 bytes hold the address of the next free
// item. A fresh block hands out its items from its last slot towards its first.
// Thread: Alloc and Release from any thread, each under the pool's own padlock.
// Ownership: the pool owns its blocks and returns them all to the heap when destroyed, whatever
// items are still in use. The pool itself is an ordinary heap object.
class TjzMemoryPool {
 public:
  // Allocates no block. Raises EInvalidOperation for a negative item size or a count below 1.
  TjzMemoryPool(int item_size, int items_per_block);
  ~TjzMemoryPool();
  TjzMemoryPool(const TjzMemoryPool&) = delete;
  TjzMemoryPool& operator=(const TjzMemoryPool&) = delete;

  // Returns an item of ItemSize bytes, contents undefined. Adds a block when none is free; a
  // failed block allocation raises EOutOfMemory and leaves the pool unchanged.
  void* Alloc();
  // Returns an item to the pool and sets the caller's variable to nullptr; nullptr is ignored.
  // REQUIRES: item came from this pool's Alloc and is not released twice.
  void Release(void*& item);
  // True when the item lies in a slot of this pool (for checks of our own invariants).
  bool Owns(const void* item) const;

  int ItemSize() const { return item_size_; }
  int ItemsPerBlock() const { return items_per_block_; }
  int SlotSize() const { return slot_size_; }
  // Bytes of one heap block in the real layout.
  int BlockSize() const { return block_size_; }

 private:
  friend struct TjzMemoryPoolTesting;  // engine/jzllbase_testing.h
  struct Block;
  void AddBlock();  // REQUIRES: lock_ held

  int item_size_;
  int items_per_block_;
  int slot_size_;
  int block_size_;
  Block* blocks_ = nullptr;  // guarded by lock_; newest first
  void* free_ = nullptr;     // guarded by lock_; head of the free list
  mutable TjzSpinLock lock_;
};

// Takes a block of size bytes: from pool PoolSizeClass(size), or from the heap above 16384.
// The contents are undefined. Raises EInvalidOperation for size < 0, EOutOfMemory on failure.
void PoolGetMem(void*& block, int size);
// As PoolGetMem, then the first size bytes are zeroed.
void PoolGetZeroMem(void*& block, int size);
// Returns a block taken with size bytes. nullptr is ignored. The caller's pointer is not touched
// (callers that keep it set it to nullptr themselves). Raises EInvalidOperation for size < 0.
void PoolFreeMem(void* block, int size);
// Changes a block's size from old_size to new_size: a null block is taken fresh; new_size 0 frees
// it and sets block to nullptr; two sizes above 16384 use the heap's reallocation; two sizes of
// the same pool keep the block; otherwise a new block is taken, min(old, new) bytes copied and the
// old block returned. Raises EInvalidOperation for a negative size and EOutOfMemory on failure;
// block is unchanged then.
void PoolReallocMem(void*& block, int old_size, int new_size);

// Typed forms of the above for any object pointer.
template <typename T>
void PoolGetMem(T*& block, int size) {
  void* raw = nullptr;
  PoolGetMem(raw, size);
  block = static_cast<T*>(raw);
}
template <typename T>
void PoolGetZeroMem(T*& block, int size) {
  void* raw = nullptr;
  PoolGetZeroMem(raw, size);
  block = static_cast<T*>(raw);
}
template <typename T>
void PoolReallocMem(T*& block, int old_size, int new_size) {
  void* raw = block;
  PoolReallocMem(raw, old_size, new_size);
  block = static_cast<T*>(raw);
}

// ---------------------------------------------------------------------------------------------
// Pooled base objects: instances come from the pools and go back with their dynamic size (the
// virtual destructor makes the sized delete receive it). Every derived class inherits this.

class TjzObject : public TObject {
 public:
  static void* operator new(std::size_t size);
  static void operator delete(void* block, std::size_t size);
};

class TjzPersistent : public TPersistent {
 public:
  static void* operator new(std::size_t size);
  static void operator delete(void* block, std::size_t size);
};

// ---------------------------------------------------------------------------------------------
// Timers on the 32-bit millisecond tick counter, which wraps every 2^32 ms.

struct TickTimer {
  DWORD start = 0;
  DWORD expiry = 0;
  bool never_expires = true;
};

// 0 ms: never expires. Otherwise the period is clamped to 1 ... 3600000 ms and counts from now.
void StartTimer(TickTimer& timer, int milliseconds);
// False for a timer that never expires; otherwise whether the tick counter has reached the expiry
// (also across a wrap of the counter).
bool TimerExpired(const TickTimer& timer);

// ---------------------------------------------------------------------------------------------
// Three-way comparisons: -1, 0 or 1 as the first operand is below, equal to or above the second.

int CompareByte(std::uint8_t a, std::uint8_t b);
int CompareShortInt(std::int8_t a, std::int8_t b);
int CompareWord(std::uint16_t a, std::uint16_t b);
int CompareSmallInt(std::int16_t a, std::int16_t b);
int CompareDWord(std::uint32_t a, std::uint32_t b);
int CompareInteger(std::int32_t a, std::int32_t b);
// Unsigned bytes, first difference decides; a length of 0 or less gives 0.
// REQUIRES: both blocks hold at least length bytes.
int CompareBytes(const void* a, const void* b, int length);

// The locale's comparisons of texts (the platform's collation, one order on every machine:
// letters by their base letter, then accents, then case), returning -1, 0 or 1.
// CompareNameText: names of components (UTF-8; text that is not UTF-8 is read in the ANSI page),
// letter case aside, so "čaj" and "ČAJ" are one name.
int CompareNameText(std::string_view a, std::string_view b);
// ComparePCharText: NUL-terminated texts of the ANSI page, letter case aside; a null pointer
// reads as "".
int ComparePCharText(const char* a, const char* b);
// As ComparePCharText over at most the first n characters of each (n <= 0 gives 0).
int ComparePCharTextN(const char* a, const char* b, int n);
// Texts of the ANSI page, with or without letter case; case-sensitively, texts that collate alike
// are ordered by their bytes, so only the same text is equal.
int CompareAnsiText(std::string_view a, std::string_view b, bool case_insensitive);

// ---------------------------------------------------------------------------------------------
// Minimum, maximum and the like.

inline DWORD MinDWord(DWORD a, DWORD b) {
  return a < b ? a : b;
}
inline std::int32_t MinInteger(std::int32_t a, std::int32_t b) {
  return a < b ? a : b;
}
inline std::int32_t MinLongInt(std::int32_t a, std::int32_t b) {
  return a < b ? a : b;
}
inline std::int32_t MaxInteger(std::int32_t a, std::int32_t b) {
  return a > b ? a : b;
}
// low when value <= low, else the smaller of value and high.
std::int32_t ClampInteger(std::int32_t value, std::int32_t low, std::int32_t high);
// The value when the flag is set, else its negation (wrapping: the lowest integer stays itself).
std::int32_t ApplySign(bool flag, std::int32_t value);
inline std::int32_t DefaultIfZero(std::int32_t a, std::int32_t b) {
  return a != 0 ? a : b;
}

// ---------------------------------------------------------------------------------------------
// Unsigned 64-bit values as a pair of 32-bit words, low word first. Results wrap modulo 2^64.

struct Word64 {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;

  static Word64 Of(std::uint64_t v) {
    return {static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32)};
  }
  std::uint64_t Value() const { return (static_cast<std::uint64_t>(hi) << 32) | lo; }
  friend bool operator==(const Word64&, const Word64&) = default;
};

// Shifts by n bits; n <= 0 leaves a unchanged, n >= 64 gives 0.
Word64 ShiftLeft64(Word64 a, int n);
Word64 ShiftRight64(Word64 a, int n);
Word64 Subtract64(Word64 a, Word64 b);
Word64 SubtractDWord64(Word64 a, std::uint32_t d);
Word64 AddDWord64(Word64 a, std::uint32_t d);
// The low 64 bits of a x d.
Word64 MultiplyDWord64(Word64 a, std::uint32_t d);
// The quotient a div d. Raises EDivByZero for d = 0.
Word64 DivideDWord64(Word64 a, std::uint32_t d);
inline std::uint32_t Low64(Word64 a) {
  return a.lo;
}
// High words first, then low words, unsigned.
int Compare64(Word64 a, Word64 b);

// ---------------------------------------------------------------------------------------------
// Short strings: a length byte followed by that many characters of the ANSI code page.

// A short string of at most N characters in N + 1 bytes (length byte first), as fixed-width
// fields of records lay it out. Every assignment and append truncates at N, so the length byte
// can never claim more than the buffer holds. Bytes past the length are kept zero.
template <int N>
class ShortStr {
  static_assert(N >= 0 && N <= 255, "a short string holds at most 255 characters");

 public:
  static constexpr int kMaxLength = N;

  ShortStr() = default;
  ShortStr(std::string_view s) { Assign(s); }     // NOLINT: converts like the language's strings
  ShortStr(const std::string& s) { Assign(s); }   // NOLINT
  ShortStr(const char* s) { Assign(ViewOf(s)); }  // NOLINT
  template <int M>
  ShortStr(const ShortStr<M>& other) {  // NOLINT
    Assign(other.View());
  }
  ShortStr& operator=(std::string_view s) {
    Assign(s);
    return *this;
  }
  ShortStr& operator=(const std::string& s) {
    Assign(s);
    return *this;
  }
  ShortStr& operator=(const char* s) {
    Assign(ViewOf(s));
    return *this;
  }
  template <int M>
  ShortStr& operator=(const ShortStr<M>& other) {
    Assign(other.View());
    return *this;
  }

  // Replaces the contents with at most N characters of s; true when nothing was cut.
  bool Assign(std::string_view s) {
    std::size_t n = s.size() < static_cast<std::size_t>(N) ? s.size() : static_cast<std::size_t>(N);
    std::memset(chars_, 0, sizeof chars_);
    if (n > 0) std::memcpy(chars_, s.data(), n);
    length_ = static_cast<unsigned char>(n);
    return n == s.size();
  }
  // Appends as much of t as fits; true when nothing was cut.
  bool Append(std::string_view t) {
    std::size_t room = static_cast<std::size_t>(N) - length_;
    std::size_t n = t.size() < room ? t.size() : room;
    if (n > 0) std::memcpy(chars_ + length_, t.data(), n);
    length_ = static_cast<unsigned char>(length_ + n);
    return n == t.size();
  }
  bool Append(char c) { return Append(std::string_view(&c, 1)); }

  int Length() const { return length_; }
  bool Empty() const { return length_ == 0; }
  const char* Data() const { return chars_; }
  std::string_view View() const { return std::string_view(chars_, length_); }
  operator std::string_view() const { return View(); }  // NOLINT
  std::string Str() const { return std::string(View()); }
  char operator[](int i) const { return chars_[i]; }

  // The record image: the length byte and N character bytes.
  const unsigned char* Raw() const { return reinterpret_cast<const unsigned char*>(this); }
  // Reads a record image of N + 1 bytes; a length byte above N is cut to N.
  void SetRaw(const unsigned char* image) {
    unsigned n = image[0] <= N ? image[0] : static_cast<unsigned>(N);
    Assign(std::string_view(reinterpret_cast<const char*>(image) + 1, n));
  }

  friend bool operator==(const ShortStr& a, std::string_view b) { return a.View() == b; }

 private:
  static std::string_view ViewOf(const char* s) {
    return s != nullptr ? std::string_view(s) : std::string_view();
  }

  unsigned char length_ = 0;
  char chars_[N > 0 ? N : 1] = {};
};

using ShortString = ShortStr<255>;
static_assert(sizeof(ShortStr<31>) == 32, "short strings are laid out as their record image");

// Appends in place, cut at the string's declared maximum. True when nothing was cut.
template <int N>
bool AppendShortStr(ShortStr<N>& s, std::string_view t) {
  return s.Append(t);
}
template <int N>
bool AppendChar(ShortStr<N>& s, char c) {
  return s.Append(c);
}

// A pooled heap copy of a short string: length byte, characters, NUL (length + 2 bytes).
using PShortStr = unsigned char*;
// Returns a pooled copy of at most 255 characters of s; the empty string gives a shared constant
// that is never freed.
PShortStr NewShortStr(std::string_view s);
// Returns the copy to the pools with the size of its length byte and sets p to nullptr; nullptr
// and the shared empty constant are left alone.
// REQUIRES: p came from NewShortStr and keeps its length byte.
void DisposeShortStr(PShortStr& p);
// The characters of a copy; nullptr reads as "".
std::string_view ShortStrView(const unsigned char* p);

// At most 255 (PCharToShortStrN: at most n) characters of a NUL-terminated text; nullptr gives "".
ShortString PCharToShortStr(const char* p);
ShortString PCharToShortStrN(const char* p, int n);
// Copies the characters and a NUL into a buffer of buffer_size bytes, cut to buffer_size - 1
// characters. A null buffer or a size of 0 writes nothing. Returns the buffer.
char* ShortStrToPChar(char* buffer, std::size_t buffer_size, std::string_view s);

// The unsigned-byte comparison of two short strings over at most n characters each: the first
// min(len a, len b, n) characters, then min(len a, n) against min(len b, n).
int CompareShortStr(std::string_view a, std::string_view b, int n);
// As CompareShortStr with the ASCII letters a-z taken as A-Z (no other folding).
int CompareShortStrNoCase(std::string_view a, std::string_view b, int n);

// ---------------------------------------------------------------------------------------------
// Path and file-name parts. Paths use the backslash as separator on every system (table names go
// to the server as they are written). Positions are 1-based.

// The position of the last backslash (0 when none), and of the last dot behind it (length + 1
// when none).
void SplitPathPositions(std::string_view path, int& backslash_pos, int& dot_pos);
// The characters between the last backslash and the last dot behind it, at most 31.
ShortString ExtractTableName(std::string_view path);
ShortString ExtractBaseName(std::string_view path);
// The characters after the last dot when it is before the last character, cut to 3; else "".
ShortString GetExtension(std::string_view path);
// Scans back from the end, stopping at a backslash; the position of the first dot met.
bool FindExtensionDot(std::string_view path, int& dot_pos);
// Replaces (or, when empty, removes) the extension; a path without one gets "." and the
// extension, cut to 3 characters. An empty path or, without a dot, an empty extension is returned
// unchanged.
ShortString ReplaceExtension(std::string_view path, std::string_view extension);
// The full path name of path, resolved against the current directory, cut to 255 characters.
// Written with backslashes throughout (a slash in the path counts as one too; the current
// directory is written with them as well); "." and ".." are resolved, never above the root. A path
// that starts with a drive ("C:") or a separator hangs from it.
ShortString GetFullPath(std::string_view path);

// ---------------------------------------------------------------------------------------------
// Bit arrays: bit n is bit (n mod 8) of byte (n div 8), bit 0 the least significant.
// REQUIRES: bits holds at least n div 8 + 1 bytes (SetAllFlagBits: (n + 7) div 8).

void SetFlagBit(unsigned char* bits, int n);
void ClearFlagBit(unsigned char* bits, int n);
bool TestFlagBit(const unsigned char* bits, int n);
// Sets (n + 7) div 8 whole bytes to 0xFF, so bits beyond n in the last byte are set too.
void SetAllFlagBits(unsigned char* bits, int n);

// ---------------------------------------------------------------------------------------------
// Validity checks.

// True for 4096, 8192, 16384, 32768 and 65536.
bool IsValidBlockSize(int size);
// 8192: 1, 16384: 2, 32768: 3, 65536: 4; any other size 0.
int BlockSizeIndex(int size);
// True when the low 16 bits of the length are 1 ... 1024.
bool IsValidKeyLength(int length);
// False when s is empty, longer than n, or holds one of " * . / : < > ? \ |.
bool IsValidExtensionChars(std::string_view s, int n);
// IsValidExtensionChars of the first three characters with n = 3.
bool IsValidExtension(std::string_view extension);
// True when the name holds ':' or '\', or is exactly "." or "..": a database name opened as a path.
bool IsPathName(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Readers/writer portal
//
// A re-entrant readers/writer lock. Admission rules:
// - the thread that holds the write side may enter again on either side without blocking; its
//   reads do not count as readers, and each of its BeginWrite calls needs its EndWrite;
// - while a writer is inside or waiting, a new reader waits (writers are not starved);
// - the end of a write admits every waiting reader at once, before any waiting writer; only when
//   no reader waits is one waiting writer admitted;
// - the last reader out admits one waiting writer;
// - EndWrite by a thread that does not hold the write side changes nothing.
// Like the padlock, the portal does nothing at all while the process is single-threaded; a
// bracket opened then is not held afterwards (its EndRead only lowers a reader count above 0), so
// no bracket may be open across the start of the first extra thread.
// There is no limit on the number of waiting readers and no time-out: a blocked thread waits
// without limit. Thread: any thread; the counts are kept under the portal's own lock.
// A portal holds two semaphores of GlobalSemaphorePool for its life (when the pool exists).
class TjzReadWritePortal : public TjzObject {
 public:
  TjzReadWritePortal();
  ~TjzReadWritePortal() override;

  void BeginRead();
  void EndRead();
  void BeginWrite();
  void EndWrite();

  // Snapshots of the counts, for diagnostics and tests.
  int ActiveReaders() const;
  int WaitingReaders() const;
  int WaitingWriters() const;
  bool WriterActive() const;
  // Id of the thread holding the write side, 0 when none.
  DWORD WriterThread() const;

 private:
  struct State;
  State* state_;  // owned; the lock, condition variables and counts
};

// Hold one side of a portal for a scope; a null portal is nothing to hold.
// REQUIRES: the portal outlives the guard.
class TjzPortalReadGuard {
 public:
  explicit TjzPortalReadGuard(TjzReadWritePortal* portal) : portal_(portal) {
    if (portal_ != nullptr) portal_->BeginRead();
  }
  ~TjzPortalReadGuard() {
    if (portal_ != nullptr) portal_->EndRead();
  }
  TjzPortalReadGuard(const TjzPortalReadGuard&) = delete;
  TjzPortalReadGuard& operator=(const TjzPortalReadGuard&) = delete;

 private:
  TjzReadWritePortal* portal_;
};

class TjzPortalWriteGuard {
 public:
  explicit TjzPortalWriteGuard(TjzReadWritePortal* portal) : portal_(portal) {
    if (portal_ != nullptr) portal_->BeginWrite();
  }
  ~TjzPortalWriteGuard() {
    if (portal_ != nullptr) portal_->EndWrite();
  }
  TjzPortalWriteGuard(const TjzPortalWriteGuard&) = delete;
  TjzPortalWriteGuard& operator=(const TjzPortalWriteGuard&) = delete;

 private:
  TjzReadWritePortal* portal_;
};

// ---------------------------------------------------------------------------------------------
// Handle lists, the semaphore and event pools, events and the engine's thread class

// A growable array of system handles (64 entries at a time, from the pools). Clear and the
// destruction close the handles held; RemoveAll and DeleteAt forget them without closing.
// Thread: one thread at a time.
class TjzHandleList : public TjzPersistent {
 public:
  TjzHandleList();
  ~TjzHandleList() override;

  // Appends at the end; always true.
  bool Append(HANDLE handle);
  // nullptr outside 0 ... Count() - 1.
  HANDLE Items(int index) const;
  // The array itself (Count() handles), for waits on several handles.
  const HANDLE* List() const { return items_; }
  int Count() const { return count_; }
  int Capacity() const { return capacity_; }
  bool IsEmpty() const { return count_ == 0; }
  // Nothing when n is below Count() or equal to Capacity(); else the array moves to n entries.
  void SetCapacity(int n);
  // Closes every handle, last first; the list is then empty.
  void Clear();
  // Forgets every handle without closing it.
  void RemoveAll();
  // Forgets one handle without closing it; ignored outside 0 ... Count() - 1.
  void DeleteAt(int index);
  // From another handle list: Clear (closing), then copy its handles. Both lists then hold the
  // same handles and only one may close them (empty the other with RemoveAll); a second close
  // of a handle is refused by the system harmlessly, as handles are never reused. Any other
  // source raises EConvertError.
  void Assign(const TPersistent* source) override;

 private:
  HANDLE* items_ = nullptr;  // pooled array of capacity_ entries, zero past count_
  int capacity_ = 0;
  int count_ = 0;
};

// The engine's version, 2.1300: the library, a client's log-in, the server's reply and the data
// files all name this one.
constexpr std::int32_t kEngineVersion = 21300;

// The number of handles each pool is made with (and the semaphore pool refills with).
constexpr int kSyncPoolSize = 250;
// The maximum count of the pooled semaphores.
constexpr LONG kPooledSemaphoreMaximum = 50;

// Idle semaphores (initial count 0, maximum 50, unnamed), handed out in pairs and given back one
// by one. Freeing the pool closes the semaphores it holds; those handed out are not its own.
// Thread: any thread; each take or give runs under the pool's padlock.
// Errors: a semaphore the system cannot create raises EOutOfMemory and leaves the pool unchanged.
class TjzSemaphorePool : public TObject {
 public:
  // Made with kSyncPoolSize semaphores.
  TjzSemaphorePool();
  ~TjzSemaphorePool() override;

  // Refills with kSyncPoolSize semaphores when fewer than 2 are left, then hands out the last
  // handle as first and the one before it as second.
  void AcquirePair(HANDLE& first, HANDLE& second);
  // Takes a semaphore (back) into the pool.
  void Release(HANDLE semaphore);
  // The idle semaphores, and one of them by index (diagnostics and tests).
  int Count() const;
  HANDLE Items(int index) const;

 private:
  void AddSemaphores(int n);  // REQUIRES: padlock_ held

  TjzHandleList* handles_;  // owned; guarded by padlock_
  mutable TjzPadlock padlock_;
};

// Idle auto-reset events (not signalled, unnamed). The pool never refills: when it is empty it
// makes one new event, and every event given back joins it. Freeing the pool closes what it holds.
// Thread: any thread; each take or give runs under the pool's padlock.
// Errors: an event the system cannot create raises EOutOfMemory.
class TjzEventPool : public TObject {
 public:
  // Made with kSyncPoolSize events.
  TjzEventPool();
  ~TjzEventPool() override;

  // The last idle event, or a new one when none is idle.
  HANDLE Acquire();
  // Takes an event (back) into the pool.
  void Release(HANDLE event);
  int Count() const;

 private:
  TjzHandleList* handles_;  // owned; guarded by padlock_
  mutable TjzPadlock padlock_;
};

// The process's pools, made by the unit start-up right after the memory pools and freed by its
// exit; nullptr outside that time.
extern TjzSemaphorePool* GlobalSemaphorePool;
extern TjzEventPool* GlobalEventPool;

// An auto-reset event with a wait that raises. It holds one event from GlobalEventPool (reset
// when taken) for its whole life, or one of its own when that pool does not exist.
// Thread: Signal and WaitFor from any thread; the owner frees it when nobody waits on it.
class TjzEvent : public TjzObject {
 public:
  // Raises EOutOfMemory when no event can be made.
  TjzEvent();
  // Gives the event back to the pool (or closes it when there is no pool).
  ~TjzEvent() override;

  void Signal();
  // Waits until the event is signalled (0: without limit). Raises EjzException 288 on time-out
  // and 289 (with the system's text and number of the error) when the wait fails; the event is
  // unchanged then.
  void WaitFor(DWORD milliseconds);
  HANDLE Handle() const { return handle_; }

 private:
  HANDLE handle_;
};

// The engine's thread class: a class-library thread taken from the pools, whose OnTerminate
// handler runs directly on the ending thread (not handed to the main thread), with a wait for its
// end that lets messages sent to the main thread through.
// Thread and lifetime as TThread: create suspended, Start/Resume, Terminate, Free (which asks the
// thread to terminate and joins it).
class TjzThread : public TThread {
 public:
  explicit TjzThread(bool create_suspended) : TThread(create_suspended) {}

  static void* operator new(std::size_t size);
  static void operator delete(void* block, std::size_t size);

  // Waits at most milliseconds (INFINITE: without limit; 0 only looks) for the thread's end. On
  // the main thread, a message another thread sends to it meanwhile is delivered and the wait
  // starts again with the full time-out, so it may last longer than the time-out while messages
  // keep coming. Returns nothing and raises nothing: the caller looks at Finished() afterwards.
  void WaitForEx(DWORD milliseconds);

 protected:
  // Runs OnTerminate, when set, on the ending thread with the thread as sender.
  void DoTerminate() override;
};

// ---------------------------------------------------------------------------------------------
// Lists and queues
//
// Ownership: a list owns the items it holds unless another list holds them too. Deleting an item
// from a list (Delete, DeleteAt, Clear, the list's destruction) frees it when no other list still
// holds it; Remove never frees. An item that is freed directly leaves every list that holds it.
// An item created with holder tracking off is always freed by the list that deletes it and must
// not be freed while a list holds it.
//
// Threads: plain lists and queues belong to one thread at a time. A TjzThreadList or
// TjzThreadQueue is guarded by its portal only where callers bracket their calls; the one
// exception is an item freed directly, which leaves each holder under that holder's write side.
// So a thread that holds only the read side of a list must not free one of its items directly (it
// would wait for its own read to end); deleting the item through the list is safe.
// An item may be held by lists of different threads: its record of holders has a lock of its own.

class TjzList;

// An item of the engine's lists: it knows the lists that hold it.
// Free items with Free() where other threads may search their lists: the item then leaves them
// while it is still whole. A plain delete also leaves every list, by identity.
class TjzListItem : public TjzObject {
 public:
  // track_holders false: the item records no holders (lists' own bookkeeping entries).
  explicit TjzListItem(bool track_holders = true);
  ~TjzListItem() override;

  // Negative, 0 or positive as the searched key is below, equal to or above this item's key.
  // REQUIRES: key points at a value of this item's key type.
  virtual int Compare(const void* key) const = 0;
  // The address of this item's key.
  virtual const void* Key() const = 0;

  bool TrackHolders() const { return track_holders_; }
  // False forgets the holders (the item then counts as held by nobody); True starts recording.
  void SetTrackHolders(bool value);
  // Records a list as a holder unless it is recorded already (called by the list).
  void AddHolder(TjzList* list);
  // Forgets a list as a holder; nothing while the item is being destroyed. With DropFromAllLists
  // set, the item then also leaves every other list that holds it.
  void RemoveHolder(TjzList* list);
  int HolderCount() const;
  // True when the list is recorded as a holder.
  bool HeldBy(const TjzList* list) const;

  bool DropFromAllLists() const { return drop_from_all_lists_; }
  void SetDropFromAllLists(bool value) { drop_from_all_lists_ = value; }

 protected:
  // Leaves every list while the object is still whole; overrides call it last.
  void BeforeDestruction() override;

 private:
  friend class TjzList;
  // Leaves every holder; whole: the item's key may still be used to find it.
  void LeaveAllLists(bool whole);
  // The list lets go of the item: true when the list must free it now.
  bool ReleasedBy(TjzList* list);
  void AppendHolderLocked(TjzList* list);
  void RemoveHolderLocked(TjzList* list);

  TjzList** holders_ = nullptr;  // pooled array; guarded by the holders' lock
  int holder_count_ = 0;         // guarded by the holders' lock
  int holder_capacity_ = 0;
  bool track_holders_;
  bool busy_ = false;  // guarded by the holders' lock; set while leaving every list
  bool drop_from_all_lists_ = false;
};

// An item keyed by a short string (at most 255 characters, kept as a pooled copy); keys compare
// byte by byte, case-sensitive, and of two with a common prefix the shorter is smaller.
// The key passed to Compare and the lists' key lookups is a short-string image: a length byte
// followed by the characters (ShortStr::Raw(), PShortStr).
class TjzStrListItem : public TjzListItem {
 public:
  explicit TjzStrListItem(std::string_view key, bool track_holders = true);
  ~TjzStrListItem() override;

  int Compare(const void* key) const override;
  const void* Key() const override { return key_; }

  std::string_view KeyString() const { return ShortStrView(key_); }
  void GetKeyString(ShortString& s) const { s = KeyString(); }

  void* ExtraData() const { return extra_data_; }
  void SetExtraData(void* data) { extra_data_ = data; }

 private:
  PShortStr key_;
  void* extra_data_ = nullptr;  // the owner's; never freed here
};

// As TjzStrListItem, with the ASCII letters a-z compared as A-Z (no other folding).
class TjzUCStrListItem : public TjzStrListItem {
 public:
  using TjzStrListItem::TjzStrListItem;
  int Compare(const void* key) const override;
};

// An item keyed by a signed integer or a pointer (pointer-sized; a 32-bit integer is widened with
// its sign, so it keeps its signed order). The key passed to Compare is the address of an
// intptr_t.
class TjzIntListItem : public TjzListItem {
 public:
  explicit TjzIntListItem(std::intptr_t key, bool track_holders = true);

  int Compare(const void* key) const override;
  const void* Key() const override { return &key_; }
  std::intptr_t KeyValue() const { return key_; }

  void* ExtraData() const { return extra_data_; }
  void SetExtraData(void* data) { extra_data_ = data; }

 protected:
  void SetKeyValue(std::intptr_t key) { key_ = key; }

 private:
  std::intptr_t key_;
  void* extra_data_ = nullptr;  // the owner's; never freed here
};

// An item keyed by its own address.
class TjzSelfListItem : public TjzIntListItem {
 public:
  explicit TjzSelfListItem(bool track_holders = true);
};

// The engine's keyed list. Sorted (the default): ascending by key, no two equal keys, found by
// bisection. Unsorted: insertion order, equal keys allowed, found by a scan from the start.
// An item is never held twice by one list. Indexes run from 0 to Count() - 1; a bad index gives
// nullptr or is ignored. The array grows by 64 entries and comes from the pools.
// Thread: one thread at a time, or bracketed by the portal (TjzThreadList).
class TjzList : public TjzObject {
 public:
  TjzList();
  // Clears the list (see Clear).
  ~TjzList() override;

  // True when the item went in.
  bool Insert(TjzListItem* item) { return InsertIndex(item) >= 0; }
  // The index the item went to, or -1 when a sorted list already holds an equal key or the list
  // already holds this item. A refused item is neither inserted nor freed: the caller keeps it.
  int InsertIndex(TjzListItem* item);
  // For an item made for this list alone: true when it went in; otherwise, refused or when the
  // insertion raises (EOutOfMemory), the item is freed and the error passes on.
  bool InsertOrFree(TjzListItem* item);

  // -1 when absent; the first match of an unsorted list.
  int IndexOf(const void* key) const;
  int FindIndex(const void* key) const { return IndexOf(key); }
  bool Exists(const void* key) const { return IndexOf(key) != -1; }
  // The index of this very item, or -1.
  int IndexOfItem(const TjzListItem* item) const;

  // nullptr outside 0 ... Count() - 1.
  TjzListItem* Items(int index) const;
  int Count() const { return count_; }
  bool IsEmpty() const { return count_ == 0; }

  // DeleteAt(IndexOf(key)).
  void Delete(const void* key);
  // Delete under the write side of the list's portal, when it has one.
  void DeleteLocked(const void* key);
  // Takes the item out and frees it unless another list still holds it.
  void DeleteAt(int index);
  // Take the item out and return it (nullptr when absent); never free it.
  TjzListItem* Remove(const void* key);
  TjzListItem* RemoveAt(int index);
  // Deletes every item, last first, freeing each that no other list holds. The array is taken
  // out first, so an item whose freeing frees another item of this list is safe.
  void Clear();

  bool Sorted() const { return sorted_; }
  // False takes effect at once and keeps the order; True takes effect only while the list is
  // empty (items are never re-ordered).
  void SetSorted(bool value);
  int Capacity() const { return capacity_; }
  // Nothing when n is below Count() or equal to Capacity(); otherwise the array is moved to one
  // of n entries.
  void SetCapacity(int n);
  void Grow() { SetCapacity(capacity_ + kGrowBy); }

  // The portal that guards the list, or nullptr.
  TjzReadWritePortal* Portal() const { return portal_; }

  static constexpr int kGrowBy = 64;

 protected:
  // REQUIRES: portal outlives the list's use of it (set by the owner of both).
  void SetPortal(TjzReadWritePortal* portal) { portal_ = portal; }

 private:
  friend class TjzListItem;
  friend class TjzThreadQueue;  // hands its portal to its inner list
  // The insertion point of a key: -1 when a sorted list holds it already.
  int InsertionPoint(const void* key) const;
  // The item leaves this list without being freed (its own destruction); under the write side.
  void DropLeavingItem(TjzListItem* item, bool whole);
  void TakeOut(int index);

  TjzListItem** items_ = nullptr;  // pooled array of capacity_ entries, zero past count_
  int capacity_ = 0;
  int count_ = 0;
  bool sorted_ = true;
  TjzReadWritePortal* portal_ = nullptr;  // not owned
  // While Clear runs: the array it took out (a frame on its stack), so that items freed
  // meanwhile leave that array too.
  const void* clearing_frame_ = nullptr;
};

// A list with a portal of its own. Its operations do not lock by themselves: callers bracket
// reads with BeginRead/EndRead and changes with BeginWrite/EndWrite (nothing while single-threaded).
class TjzThreadList : public TjzList {
 public:
  TjzThreadList();
  ~TjzThreadList() override;

  TjzThreadList* BeginRead();
  void EndRead();
  TjzThreadList* BeginWrite();
  void EndWrite();

 private:
  TjzReadWritePortal* own_portal_;
};

// A first-in-first-out queue of list items. Dequeue hands the item over without freeing it; the
// queue's destruction deletes (and frees, unless held elsewhere) whatever is still queued.
// Thread: one thread at a time (TjzThreadQueue: bracketed by its write side).
class TjzQueue : public TjzObject {
 public:
  TjzQueue();
  ~TjzQueue() override;

  // Appends; false when the queue already holds the item (it is not queued twice).
  bool Enqueue(TjzListItem* item) { return list_->Insert(item); }
  // The first item, taken out, or nullptr when empty.
  TjzListItem* Dequeue() { return list_->RemoveAt(0); }
  int Count() const { return list_->Count(); }
  bool IsEmpty() const { return list_->IsEmpty(); }
  // Looks at an item without taking it out; nullptr outside 0 ... Count() - 1.
  TjzListItem* Items(int index) const { return list_->Items(index); }

 protected:
  TjzList* list_;  // owned; unsorted
};

// A queue with a portal, which also guards its inner list (an item freed directly leaves the
// queue under it). Callers bracket Enqueue, Dequeue and Count with BeginWrite/EndWrite.
class TjzThreadQueue : public TjzQueue {
 public:
  TjzThreadQueue();
  ~TjzThreadQueue() override;

  TjzThreadQueue* BeginWrite();
  void EndWrite();

 private:
  TjzReadWritePortal* portal_;
};

// A growable array of plain pointers; frees nothing they point to. The array grows by 64 entries.
// Thread: one thread at a time.
class TjzPointerList : public TjzPersistent {
 public:
  TjzPointerList();
  ~TjzPointerList() override;

  // Appends at the end; always true.
  bool Append(void* pointer);
  // nullptr outside 0 ... Count() - 1.
  void* Items(int index) const;
  // Ignored outside 0 ... Count() - 1.
  void SetItem(int index, void* pointer);
  int Count() const { return count_; }
  int Capacity() const { return capacity_; }
  // Grows the array to n entries when needed; entries that come into use read nullptr. A negative
  // n is ignored.
  void SetCount(int n);
  // As TjzList::SetCapacity.
  void SetCapacity(int n);
  // Count 0, array zero-filled.
  void Clear();
  // From another pointer list: Clear, then its pointers in order. Any other source raises
  // EConvertError.
  void Assign(const TPersistent* source) override;

 private:
  void** items_ = nullptr;  // pooled array of capacity_ entries, zero past count_
  int capacity_ = 0;
  int count_ = 0;
};

// A list of short strings (at most 255 characters each) with an object each; sorted by default,
// case-sensitive by default. The objects are not owned.
// Indexes run from 0 to Count() - 1: a bad index is the caller's bug (asserted; nothing happens
// and an empty string or nullptr is returned when asserts are off).
// Thread: one thread at a time.
class TjzStringList : public TjzPersistent {
 public:
  TjzStringList();
  ~TjzStringList() override;

  // True when the string was added.
  bool Insert(std::string_view text) { return InsertItem(text) >= 0; }
  // The index of the new string, or -1 for a duplicate of a sorted list (nothing is kept then).
  int InsertItem(std::string_view text);

  ShortString Strings(int index) const;
  void GetString(int index, ShortString& s) const { s = Strings(index); }
  TObject* Objects(int index) const;
  void SetObject(int index, TObject* object);
  int Count() const { return list_->Count(); }
  void Clear() { list_->Clear(); }
  // The index of the string (compared as the list compares), or -1.
  int IndexOf(std::string_view text) const;

  bool Sorted() const { return list_->Sorted(); }
  void SetSorted(bool value) { list_->SetSorted(value); }
  bool CaseSensitive() const { return case_sensitive_; }
  // Takes effect only while the list is empty.
  void SetCaseSensitive(bool value);

  // From a TjzStringList: its settings, strings and objects. From a class-library string list:
  // unsorted, its lines in order (each cut to 255 characters) with their objects. Any other
  // source raises EConvertError.
  void Assign(const TPersistent* source) override;

 protected:
  // Into a TjzStringList as Assign; into a class-library string list: cleared, then every string
  // with its object. Any other destination raises EConvertError.
  void AssignTo(TPersistent* dest) const override;

 private:
  TjzStrListItem* ItemAt(int index) const;

  TjzList* list_;  // owned; items are TjzStrListItem or TjzUCStrListItem
  bool case_sensitive_ = true;
};

// ---------------------------------------------------------------------------------------------
// Unit start-up and exit, called from InitializeUnits / FinalizeUnits only.
namespace unit_jzllbase {
// Creates the 92 pools, each empty, then GlobalSemaphorePool and GlobalEventPool.
void Initialize();
// Frees the semaphore and event pools, then the memory pools in order, each returning all its
// blocks to the heap.
void Finalize();
}  // namespace unit_jzllbase
