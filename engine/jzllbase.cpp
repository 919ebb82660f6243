// The engine's base unit: the padlock, the memory pools and pooled objects, timers, comparisons,
// 64-bit words, short strings, paths, bit arrays, checks, and the unit's start-up and exit.
// The lists live in jzllbase_lists.cpp, the portal, pools of handles, events and the thread class
// in jzllbase_sync.cpp.

#include "engine/jzllbase.h"
#include "engine/jzllbase_testing.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/sanitizers.h"

#if JZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include "classlib/strings.h"
#include "classlib/sysutils.h"
#include "engine/jzllbase_internal.h"
#include "engine/jzllexcp.h"
#include "platform/codepage.h"
#include "platform/collate.h"
#include "platform/oscalls.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/tick.h"

// ---------------------------------------------------------------------------------------------
// Padlock

void TjzPadlock::Lock() {
  // While IsMultiThread is false the section is not entered and no owner is recorded. Unlock does
  // not ask IsMultiThread but looks at the owner, so the two stay paired even if the answer
  // changes between them.
  if (!IsMultiThread()) return;
  section_.Enter();
  owner_.store(GetCurrentThreadId(), std::memory_order_relaxed);
  lock_count_.store(lock_count_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void TjzPadlock::Unlock() {
  // Only the holder ever finds its own id here: the owner is set and cleared inside the section.
  if (owner_.load(std::memory_order_relaxed) != GetCurrentThreadId()) return;
  int count = lock_count_.load(std::memory_order_relaxed);
  if (count <= 0) return;
  // A nested lock only lowers the count; the outermost Unlock clears the owner. Both stores must
  // come before Leave: afterwards another thread may have entered and stored its own id, which a
  // late store would overwrite.
  if (count == 1) owner_.store(0, std::memory_order_relaxed);
  lock_count_.store(count - 1, std::memory_order_release);
  section_.Leave();
}

// ---------------------------------------------------------------------------------------------
// Memory pools

void TjzSpinLock::LockContended() {
  // Waits on plain loads, which do not take the cache line from the holder, and tries the exchange
  // only once the lock looks free. The spin count is not reset after a lost race, so a thread that
  // has used up its short pauses yields on each further wait.
  for (int spins = 0;;) {
    while (taken_.load(std::memory_order_relaxed)) {
      if (++spins < 64) {
        CpuRelax();
      } else {
        // The holder may have lost its processor: let it run.
        std::this_thread::yield();
      }
    }
    if (!taken_.exchange(true, std::memory_order_acquire)) return;
  }
}

namespace {

[[noreturn]] void RaiseBadSize(int size) {
  throw EInvalidOperation(Format("Invalid memory block size %d", {size}));
}

constexpr int kClassicMaxBlockSize = 65552;  // every slot offset fits in 16 bits
// A slot is the item plus 2 bytes in this geometry, so this number divided by the slot size is the
// largest item count that still fits in a block.
constexpr int kClassicSlotBytes = 65544;     // kClassicMaxBlockSize less the 8-byte block header
constexpr int kItemsPerBlockAsked = 1024;
constexpr int kItemAlign = 16;

// Rounds up to a multiple of 16: 33 gives 48, 48 stays 48.
int RoundUpToItemAlign(int size) {
  return (size + kItemAlign - 1) / kItemAlign * kItemAlign;
}

// The pools, created by unit start-up before any thread starts and freed at exit after the last
// one ends, so the array itself needs no lock.
TjzMemoryPool* g_pools[kPoolCount] = {};

}  // namespace

// Maps a size to the index of the smallest pool that holds it: steps of 32 bytes up to 1024, steps
// of 256 above. 1024 gives 1023 / 32 = 31 and 1025 gives 1024 / 256 + 28 = 32. Size 0 lands in
// pool 0, because -1 / 32 truncates to 0. PoolItemSize is the inverse, and the two formulas must
// change together.
int PoolSizeClass(int size) {
  if (size < 0 || size > kMaxPooledSize) RaiseBadSize(size);
  if (size <= 1024) return (size - 1) / 32;
  return (size - 1) / 256 + 28;
}

int PoolItemSize(int pool_index) {
  if (pool_index < 0 || pool_index >= kPoolCount) {
    throw EInvalidOperation(Format("Invalid memory pool index %d", {pool_index}));
  }
  if (pool_index < 32) return (pool_index + 1) * 32;
  // Continues where the 32-byte steps end: index 32 gives 8192 - 6912 = 1280, index 33 gives 1536.
  return pool_index * 256 - 6912;
}

// Works out how many items a block holds and its nominal size. 1024 items of 32 bytes need 1024 *
// 34 + 8 = 34824 bytes and are kept; 1024 items of 64 bytes would need 67592, so the count drops
// to 65544 / 66 = 993 and the block to 65546 bytes. The pool takes only the item size and the
// count from here; its real blocks are larger.
TjzPoolGeometry ComputePoolGeometry(int item_size, int items_per_block) {
  if (item_size < 0) RaiseBadSize(item_size);
  if (items_per_block < 1) throw EInvalidOperation(Format("Invalid pool item count %d", {items_per_block}));
  TjzPoolGeometry g;
  g.item_size = std::max(item_size, 6);
  // The products are formed in 64 bits, since a large item size times the count would overflow an
  // int; the block size is capped at INT_MAX for the same reason.
  const std::int64_t slot = std::int64_t{g.item_size} + 2;
  std::int64_t count = items_per_block;
  if (count * slot + 8 > kClassicMaxBlockSize) count = kClassicSlotBytes / slot;
  if (count < 1) count = 1;  // an item larger than a block: one item a block
  g.items_per_block = static_cast<int>(count);
  g.block_size = static_cast<int>(std::min<std::int64_t>(count * slot + 8, INT_MAX));
  return g;
}

// The header at the start of each heap block; the slots follow it directly. Its 16 bytes keep the
// first slot, and so every later one, on a 16-byte boundary.
struct TjzMemoryPool::Block {
  Block* next;         // older block, or nullptr
  std::int32_t used;   // items of this block handed out
  std::int32_t spare;  // keeps the header at 16 bytes
};
static_assert(sizeof(void*) == 8, "the pool block layout is written for 64-bit pointers");

namespace {

// Stands in front of every item. AddBlock writes it once and nothing changes it while the block
// lives, which is why Release may read it before taking the lock.
struct SlotHeader {
  TjzMemoryPool* pool;  // owner, checked when an item comes back
  void* block;          // the block that holds the slot, for its use count
};
static_assert(sizeof(SlotHeader) == kItemAlign, "the slot header keeps items 16-byte aligned");
static_assert(alignof(std::max_align_t) >= kItemAlign, "heap blocks must be 16-byte aligned");

// Under AddressSanitizer the pools mark what a caller may not touch: slot headers, free items,
// and the bytes of an item past the size that was asked for. Use after free and overruns of pooled
// blocks are then reported as they are for heap blocks.
#if JZ_ASAN
void Poison(const void* p, std::size_t n) {
  ASAN_POISON_MEMORY_REGION(p, n);
}
void Unpoison(const void* p, std::size_t n) {
  ASAN_UNPOISON_MEMORY_REGION(p, n);
}
#else
void Poison(const void*, std::size_t) {}
void Unpoison(const void*, std::size_t) {}
#endif

SlotHeader* HeaderOf(void* item) {
  return reinterpret_cast<SlotHeader*>(static_cast<char*>(item) - sizeof(SlotHeader));
}

// REQUIRES: the caller has the item to itself (it is being handed out or given back).
SlotHeader ReadHeader(void* item) {
  SlotHeader* at = HeaderOf(item);
  Unpoison(at, sizeof(SlotHeader));
  SlotHeader header = *at;
  Poison(at, sizeof(SlotHeader));
  return header;
}

// A free item keeps the link to the next free one in its own first 8 bytes, so the free list needs
// no extra memory. Handing an item out leaves the old link in it: fresh items are not zeroed.
void*& NextFree(void* item) {
  return *static_cast<void**>(item);
}

}  // namespace

TjzMemoryPool::TjzMemoryPool(int item_size, int items_per_block) {
  TjzPoolGeometry g = ComputePoolGeometry(item_size, items_per_block);
  item_size_ = g.item_size;
  items_per_block_ = g.items_per_block;
  // The item part is at least one pointer wide so that the free-list link fits. For 32-byte items
  // a slot is 16 + 32 = 48 bytes, and 1024 of them with the block header make 49168. No block is
  // allocated here; the first Alloc does that.
  slot_size_ =
      static_cast<int>(sizeof(SlotHeader)) + RoundUpToItemAlign(std::max<int>(item_size_, sizeof(void*)));
  const std::int64_t bytes = std::int64_t{items_per_block_} * slot_size_ + std::int64_t{sizeof(Block)};
  if (bytes > INT_MAX) throw EInvalidOperation(Format("Invalid pool item size %d", {item_size}));
  block_size_ = static_cast<int>(bytes);
}

TjzMemoryPool::~TjzMemoryPool() {
  // Frees whole blocks, including items still handed out, so no pointer into the pool may be used
  // afterwards. The next pointer is read before its block is freed, and the marks are lifted so
  // that the heap gets back ordinary memory.
  const std::lock_guard<TjzSpinLock> guard(lock_);
  while (blocks_ != nullptr) {
    Block* next = blocks_->next;
    Unpoison(blocks_, static_cast<std::size_t>(block_size_));
    Os().free(blocks_);
    blocks_ = next;
  }
  free_ = nullptr;
}

// REQUIRES: the caller holds lock_. The only failure comes before any member is changed, so a pool
// that runs out of memory keeps its blocks and its free list as they were.
void TjzMemoryPool::AddBlock() {
  auto* block = static_cast<Block*>(Os().malloc(static_cast<std::size_t>(block_size_)));
  if (block == nullptr) throw EOutOfMemory();
  block->next = blocks_;
  block->used = 0;
  block->spare = 0;
  // Each item points at the one written before it, so the list starts at the last slot and a
  // fresh block hands out its items from its end towards its start.
  char* slot = reinterpret_cast<char*>(block) + sizeof(Block);
  void* previous = free_;
  for (int i = 0; i < items_per_block_; ++i, slot += slot_size_) {
    auto* header = reinterpret_cast<SlotHeader*>(slot);
    header->pool = this;
    header->block = block;
    void* item = slot + sizeof(SlotHeader);
    NextFree(item) = previous;
    previous = item;
    // The slot is closed last, after its header and link have been written; writing to it once it
    // is marked would itself be reported.
    Poison(slot, static_cast<std::size_t>(slot_size_));
  }
  free_ = previous;
  blocks_ = block;
}

void* TjzMemoryPool::Alloc() {
  const std::lock_guard<TjzSpinLock> guard(lock_);
  if (free_ == nullptr) AddBlock();
  void* item = free_;
  // The item must be opened before NextFree reads the link stored inside it. The header in front
  // stays closed, and ReadHeader opens it only briefly for the use count.
  Unpoison(item, static_cast<std::size_t>(slot_size_) - sizeof(SlotHeader));
  free_ = NextFree(item);
  static_cast<Block*>(ReadHeader(item).block)->used++;
  return item;
}

// Puts the item at the head of the free list, so the item given back last is handed out first. The
// block stays with the pool even when its use count falls to 0. A null item is ignored, and the
// caller's pointer is cleared.
void TjzMemoryPool::Release(void*& item) {
  if (item == nullptr) return;
  // A block freed with the wrong size, or one not from the pools, lands here.
  const SlotHeader header = ReadHeader(item);
  assert(header.pool == this);
  {
    const std::lock_guard<TjzSpinLock> guard(lock_);
    static_cast<Block*>(header.block)->used--;
    const std::size_t item_bytes = static_cast<std::size_t>(slot_size_) - sizeof(SlotHeader);
    Unpoison(item, item_bytes);
    NextFree(item) = free_;
    Poison(item, item_bytes);
    free_ = item;
  }
  item = nullptr;
}

// True when the address is exactly the start of an item in one of the blocks, whether that item is
// free or handed out; an address inside an item or a header gives false. It walks all blocks under
// the lock, so the cost grows with their number.
bool TjzMemoryPool::Owns(const void* item) const {
  const std::lock_guard<TjzSpinLock> guard(lock_);
  auto address = reinterpret_cast<std::uintptr_t>(item);
  for (const Block* block = blocks_; block != nullptr; block = block->next) {
    auto first = reinterpret_cast<std::uintptr_t>(block) + sizeof(Block) + sizeof(SlotHeader);
    auto end = reinterpret_cast<std::uintptr_t>(block) + static_cast<std::uintptr_t>(block_size_);
    if (address >= first && address < end)
      return (address - first) % static_cast<std::uintptr_t>(slot_size_) == 0;
  }
  return false;
}

int TjzMemoryPoolTesting::BlockCount(const TjzMemoryPool& pool) {
  const std::lock_guard<TjzSpinLock> guard(pool.lock_);
  int count = 0;
  for (const TjzMemoryPool::Block* block = pool.blocks_; block != nullptr; block = block->next) ++count;
  return count;
}

// nullptr for an index out of range and also for a valid one while the pools are not started.
TjzMemoryPool* PoolOfIndex(int pool_index) {
  if (pool_index < 0 || pool_index >= kPoolCount) return nullptr;
  return g_pools[pool_index];
}

namespace {

// Leaves only the first size bytes of a pooled item open to the caller (see Poison).
void ShapeItem(const TjzMemoryPool& pool, void* item, int size) {
  // Size must not exceed the item part of the slot, or the subtraction below would wrap. Callers
  // pick the pool through PoolSizeClass, which ensures this.
  const std::size_t item_bytes = static_cast<std::size_t>(pool.SlotSize()) - sizeof(SlotHeader);
  Unpoison(item, item_bytes);
  Poison(static_cast<char*>(item) + size, item_bytes - static_cast<std::size_t>(size));
}

TjzMemoryPool& RunningPool(int size) {
  TjzMemoryPool* pool = g_pools[PoolSizeClass(size)];
  if (pool == nullptr) throw EInvalidOperation("The memory pools are not started");
  return *pool;
}

}  // namespace

// Sizes above kMaxPooledSize go to the heap, the rest to the pool of their class. Size 0 still
// yields a real item from the smallest pool, which must be given back with size 0. The block
// variable is written only on success, so an exception leaves it unchanged.
void PoolGetMem(void*& block, int size) {
  if (size < 0) RaiseBadSize(size);
  if (size > kMaxPooledSize) {
    void* fresh = Os().malloc(static_cast<std::size_t>(size));
    if (fresh == nullptr) throw EOutOfMemory();
    block = fresh;
    return;
  }
  TjzMemoryPool& pool = RunningPool(size);
  void* item = pool.Alloc();
  ShapeItem(pool, item, size);
  block = item;
}

void PoolGetZeroMem(void*& block, int size) {
  PoolGetMem(block, size);
  if (size > 0) std::memset(block, 0, static_cast<std::size_t>(size));
}

void PoolFreeMem(void* block, int size) {
  // The size alone decides where the block goes back to, so it must be the size it was obtained
  // with, or at least one of the same class. The pointer is passed by value: the caller's own
  // variable keeps the old address.
  if (size < 0) RaiseBadSize(size);
  if (block == nullptr) return;
  if (size > kMaxPooledSize) {
    Os().free(block);
    return;
  }
  // After exit the pools' blocks are gone already, with everything that was still in them.
  TjzMemoryPool* pool = g_pools[PoolSizeClass(size)];
  if (pool != nullptr) pool->Release(block);
}

// Resizes a block and keeps the first min(old, new) bytes; bytes gained are not cleared. A null
// block is simply allocated, even for size 0, while shrinking an existing block to 0 frees it and
// sets the variable to nullptr.
void PoolReallocMem(void*& block, int old_size, int new_size) {
  if (old_size < 0) RaiseBadSize(old_size);
  if (new_size < 0) RaiseBadSize(new_size);
  if (block == nullptr) {
    PoolGetMem(block, new_size);
    return;
  }
  if (new_size == 0) {
    PoolFreeMem(block, old_size);
    block = nullptr;
    return;
  }
  if (old_size > kMaxPooledSize && new_size > kMaxPooledSize) {
    // The result goes to a separate variable because a failed realloc leaves the old block alive;
    // block still points at it when the exception passes.
    void* moved = Os().realloc(block, static_cast<std::size_t>(new_size));
    if (moved == nullptr) throw EOutOfMemory();
    block = moved;
    return;
  }
  // Sizes that share a class need no move: 100 and 120 both fall in class 3, whose items are 128
  // bytes.
  if (old_size <= kMaxPooledSize && new_size <= kMaxPooledSize &&
      PoolSizeClass(old_size) == PoolSizeClass(new_size)) {
    // The item is already large enough.
    if (TjzMemoryPool* pool = g_pools[PoolSizeClass(new_size)]) ShapeItem(*pool, block, new_size);
    return;
  }
  // Crossing a class, or the border between pool and heap, needs a copy. The new block is obtained
  // first, so that a failure leaves the old one and its contents with the caller.
  void* fresh = nullptr;
  PoolGetMem(fresh, new_size);
  std::memcpy(fresh, block, static_cast<std::size_t>(std::min(old_size, new_size)));
  PoolFreeMem(block, old_size);
  block = fresh;
}

// ---------------------------------------------------------------------------------------------
// Pooled base objects

namespace jzllbase_internal {

void* PooledNew(std::size_t size) {
  // The pools take an int size; a larger request is refused before the cast could cut it.
  if (size > static_cast<std::size_t>(INT_MAX)) throw EOutOfMemory();
  void* block = nullptr;
  PoolGetMem(block, static_cast<int>(size));
  return block;
}

}  // namespace jzllbase_internal

using jzllbase_internal::PooledNew;

void* TjzObject::operator new(std::size_t size) {
  return PooledNew(size);
}
// The pool is found again from the size, which the language supplies here. Deleting through a base
// pointer gives the size of the whole object because the destructor is virtual.
void TjzObject::operator delete(void* block, std::size_t size) {
  PoolFreeMem(block, static_cast<int>(size));
}
void* TjzPersistent::operator new(std::size_t size) {
  return PooledNew(size);
}
void TjzPersistent::operator delete(void* block, std::size_t size) {
  PoolFreeMem(block, static_cast<int>(size));
}

// ---------------------------------------------------------------------------------------------
// Timers

void StartTimer(TickTimer& timer, int milliseconds) {
  // A period of 0 means no time limit. Any other value is clamped to between 1 ms and one hour, so
  // a negative period expires after 1 ms.
  if (milliseconds == 0) {
    timer.never_expires = true;
    timer.start = 0;
    timer.expiry = 0;
    return;
  }
  timer.never_expires = false;
  const std::int32_t period = ClampInteger(milliseconds, 1, 3600000);
  timer.start = GetTickCount();
  // The sum may wrap past 2^32, which leaves expiry below start; TimerExpired recognises a wrapped
  // period by just that.
  timer.expiry = timer.start + static_cast<DWORD>(period);
}

bool TimerExpired(const TickTimer& timer) {
  if (timer.never_expires) return false;
  const DWORD now = GetTickCount();
  // In the usual case start is not above expiry, and a tick below start means that the counter has
  // wrapped since, so the time is up. If the period itself wraps, say start 4294967000 plus 1000
  // giving expiry 704, ticks from start upwards are still inside it, as is 500 after the wrap; 704
  // is expired.
  if (CompareDWord(timer.start, timer.expiry) <= 0) return now >= timer.expiry || now < timer.start;
  return now < timer.start && now >= timer.expiry;
}

// ---------------------------------------------------------------------------------------------
// Comparisons

namespace {

template <typename T>
int Three(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Unsigned bytes of a and b over n characters, after fold.
template <typename Fold>
int CompareFolded(const char* a, const char* b, std::size_t n, Fold fold) {
  // Comparing as unsigned puts bytes of 0x80 and above after the ASCII characters, whatever the
  // sign of char.
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = fold(static_cast<unsigned char>(a[i]));
    unsigned char y = fold(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

unsigned char NoFold(unsigned char c) {
  return c;
}
// Folds the 26 ASCII letters only; accented letters of a code page stay as they are, so the result
// does not depend on the locale.
unsigned char AsciiUpper(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c;
}

template <typename Fold>
int CompareTexts(std::string_view a, std::string_view b, Fold fold) {
  // The common length decides first; if it is equal the shorter text comes first, so "ab" sorts
  // before "abc".
  int c = CompareFolded(a.data(), b.data(), std::min(a.size(), b.size()), fold);
  if (c != 0) return c;
  return Three(a.size(), b.size());
}

template <typename Fold>
int CompareShort(std::string_view a, std::string_view b, int n, Fold fold) {
  // Only the first n characters of each text count; with n of 0 or less both are cut to nothing
  // and compare equal.
  const std::size_t limit = n > 0 ? static_cast<std::size_t>(n) : 0;
  return CompareTexts(a.substr(0, std::min(a.size(), limit)), b.substr(0, std::min(b.size(), limit)), fold);
}

// CompareString's result as -1, 0 or 1; its failure (bad arguments only) as equal.
int CollationSign(int result) {
  return result == CSTR_LESS_THAN ? -1 : (result == CSTR_GREATER_THAN ? 1 : 0);
}

std::string_view PCharView(const char* p, std::size_t max_length) {
  // A null pointer reads as empty text. The loop below tests the length before it reads, so a full
  // buffer of max_length characters needs no terminator.
  if (p == nullptr) return {};
  std::size_t n = 0;
  while (n < max_length && p[n] != '\0') ++n;
  return std::string_view(p, n);
}

}  // namespace

int CompareByte(std::uint8_t a, std::uint8_t b) {
  return Three(a, b);
}
int CompareShortInt(std::int8_t a, std::int8_t b) {
  return Three(a, b);
}
int CompareWord(std::uint16_t a, std::uint16_t b) {
  return Three(a, b);
}
int CompareSmallInt(std::int16_t a, std::int16_t b) {
  return Three(a, b);
}
int CompareDWord(std::uint32_t a, std::uint32_t b) {
  return Three(a, b);
}
int CompareInteger(std::int32_t a, std::int32_t b) {
  return Three(a, b);
}

int CompareBytes(const void* a, const void* b, int length) {
  if (length <= 0) return 0;
  return CompareFolded(static_cast<const char*>(a), static_cast<const char*>(b),
                       static_cast<std::size_t>(length), NoFold);
}

int CompareNameText(std::string_view a, std::string_view b) {
  // Text that is not UTF-8 is taken as the ANSI page's, so that no name is unreadable.
  const auto wide = [](std::string_view s) {
    // Each name is decoded on its own, so one may be UTF-8 and the other in the ANSI page. The
    // comparison then ignores case and follows the user's locale, so the order can differ between
    // machines.
    auto w = Utf8ToUtf16(s);
    return w ? *w : CodePageToUtf16(s, CP_ACP);
  };
  const std::u16string x = wide(a), y = wide(b);
  return CollationSign(CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, x.data(),
                                      static_cast<int>(x.size()), y.data(), static_cast<int>(y.size())));
}

// Ignores case, and null compares equal to an empty string.
int ComparePCharText(const char* a, const char* b) {
  return CompareAnsiText(PCharView(a, SIZE_MAX), PCharView(b, SIZE_MAX), true);
}

int ComparePCharTextN(const char* a, const char* b, int n) {
  if (n <= 0) return 0;
  const auto limit = static_cast<std::size_t>(n);
  return CompareAnsiText(PCharView(a, limit), PCharView(b, limit), true);
}

int CompareAnsiText(std::string_view a, std::string_view b, bool case_insensitive) {
  const int c =
      CollationSign(CompareStringA(LOCALE_USER_DEFAULT, case_insensitive ? NORM_IGNORECASE : 0, a.data(),
                                   static_cast<int>(a.size()), b.data(), static_cast<int>(b.size())));
  // Bytes the page leaves undefined collate alike; only the same text may be equal case-sensitively.
  if (c != 0 || case_insensitive) return c;
  // The collation found the texts equal, so the bytes decide. Without this step a case-sensitive
  // comparison could call two different texts the same.
  return CompareTexts(a, b, NoFold);
}

int CompareShortStr(std::string_view a, std::string_view b, int n) {
  return CompareShort(a, b, n, NoFold);
}
int CompareShortStrNoCase(std::string_view a, std::string_view b, int n) {
  return CompareShort(a, b, n, AsciiUpper);
}

// ---------------------------------------------------------------------------------------------
// Minimum, maximum and the like

std::int32_t ClampInteger(std::int32_t value, std::int32_t low, std::int32_t high) {
  if (value <= low) return low;
  return value < high ? value : high;
}

std::int32_t ApplySign(bool flag, std::int32_t value) {
  if (flag) return value;
  // Negates in unsigned arithmetic, where the lowest value maps to itself instead of overflowing.
  return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(value));
}

// ---------------------------------------------------------------------------------------------
// Word64

Word64 ShiftLeft64(Word64 a, int n) {
  if (n <= 0) return a;
  // Shifting a 64-bit value by 64 or more is undefined in C++, so the result that all bits have
  // left is given explicitly.
  if (n >= 64) return {};
  return Word64::Of(a.Value() << n);
}

Word64 ShiftRight64(Word64 a, int n) {
  if (n <= 0) return a;
  if (n >= 64) return {};
  return Word64::Of(a.Value() >> n);
}

Word64 Subtract64(Word64 a, Word64 b) {
  return Word64::Of(a.Value() - b.Value());
}
Word64 SubtractDWord64(Word64 a, std::uint32_t d) {
  return Word64::Of(a.Value() - d);
}
Word64 AddDWord64(Word64 a, std::uint32_t d) {
  return Word64::Of(a.Value() + d);
}
Word64 MultiplyDWord64(Word64 a, std::uint32_t d) {
  return Word64::Of(a.Value() * d);
}

Word64 DivideDWord64(Word64 a, std::uint32_t d) {
  if (d == 0) throw EDivByZero();
  return Word64::Of(a.Value() / d);
}

int Compare64(Word64 a, Word64 b) {
  // The high halves decide and the low ones only break a tie, both as unsigned: hi 1, lo 0 is
  // above hi 0, lo 0xFFFFFFFF.
  int c = CompareDWord(a.hi, b.hi);
  return c != 0 ? c : CompareDWord(a.lo, b.lo);
}

// ---------------------------------------------------------------------------------------------
// Short strings

namespace {

// The shared empty copy; never written, never freed.
unsigned char g_empty_short_str[2] = {0, 0};

}  // namespace

// Copies at most 255 characters into a pooled block laid out as length byte, characters, zero
// byte: "abc" takes 5 bytes. Empty text gets the shared copy instead, so the result is never null
// and must not be written to when its length is 0.
PShortStr NewShortStr(std::string_view s) {
  const std::size_t n = std::min<std::size_t>(s.size(), 255);
  if (n == 0) return g_empty_short_str;
  unsigned char* p = nullptr;
  PoolGetMem(p, static_cast<int>(n) + 2);
  p[0] = static_cast<unsigned char>(n);
  std::memcpy(p + 1, s.data(), n);
  p[n + 1] = 0;
  return p;
}

void DisposeShortStr(PShortStr& p) {
  if (p == nullptr || p == g_empty_short_str) return;
  // The block's size is rebuilt from its length byte, so the holder must not change that byte. The
  // shared empty copy is left alone, and the pointer to it is not cleared.
  PoolFreeMem(p, p[0] + 2);
  p = nullptr;
}

std::string_view ShortStrView(const unsigned char* p) {
  if (p == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(p) + 1, p[0]);
}

ShortString PCharToShortStr(const char* p) {
  return ShortString(PCharView(p, 255));
}

ShortString PCharToShortStrN(const char* p, int n) {
  if (n <= 0) return ShortString();
  return ShortString(PCharView(p, static_cast<std::size_t>(std::min(n, 255))));
}

char* ShortStrToPChar(char* buffer, std::size_t buffer_size, std::string_view s) {
  if (buffer == nullptr || buffer_size == 0) return buffer;
  // The buffer size includes the terminator: "hello" into 4 bytes becomes "hel" and a zero. The
  // text is cut silently.
  const std::size_t n = std::min(s.size(), buffer_size - 1);
  if (n > 0) std::memcpy(buffer, s.data(), n);
  buffer[n] = '\0';
  return buffer;
}

// ---------------------------------------------------------------------------------------------
// Paths

void SplitPathPositions(std::string_view path, int& backslash_pos, int& dot_pos) {
  const int length = static_cast<int>(path.size());
  backslash_pos = 0;
  dot_pos = length + 1;
  for (int i = length; i >= 1; --i) {
    const char c = path[static_cast<std::size_t>(i - 1)];
    if (c == '\\') {
      backslash_pos = i;
      break;
    }
    if (c == '.' && dot_pos == length + 1) dot_pos = i;
  }
}

namespace {

ShortString BaseNameOf(std::string_view path) {
  int backslash = 0;
  int dot = 0;
  SplitPathPositions(path, backslash, dot);
  // For positions 10 and 14 this takes 14 - 10 - 1 = 3 characters, "tab"; the name is cut to 31.
  // Only a backslash separates here, so a slash or a drive colon stays part of the name.
  const auto count = static_cast<std::size_t>(std::min(dot - backslash - 1, 31));
  return ShortString(path.substr(static_cast<std::size_t>(backslash), count));
}

}  // namespace

ShortString ExtractTableName(std::string_view path) {
  return BaseNameOf(path);
}
ShortString ExtractBaseName(std::string_view path) {
  return BaseNameOf(path);
}

ShortString GetExtension(std::string_view path) {
  int backslash = 0;
  int dot = 0;
  SplitPathPositions(path, backslash, dot);
  // Covers both a path without a dot, where dot is length + 1, and one that ends in its dot.
  // Otherwise up to three characters after the dot are taken, so "tab.data" gives "dat".
  if (dot >= static_cast<int>(path.size())) return ShortString();
  return ShortString(path.substr(static_cast<std::size_t>(dot), 3));
}

bool FindExtensionDot(std::string_view path, int& dot_pos) {
  for (int i = static_cast<int>(path.size()); i >= 1; --i) {
    const char c = path[static_cast<std::size_t>(i - 1)];
    if (c == '\\') break;
    if (c == '.') {
      dot_pos = i;
      return true;
    }
  }
  dot_pos = 0;
  return false;
}

ShortString ReplaceExtension(std::string_view path, std::string_view extension) {
  // The extension is given without its dot and cut to three characters. For "tab.dat", "idx" gives
  // "tab.idx" and an empty extension gives "tab", dot removed. A path without a dot gets one
  // added, unless the path or the extension is empty.
  const std::string_view ext = extension.substr(0, 3);
  int dot = 0;
  if (FindExtensionDot(path, dot)) {
    if (ext.empty()) return ShortString(path.substr(0, static_cast<std::size_t>(dot - 1)));
    ShortString result(path.substr(0, static_cast<std::size_t>(dot)));
    result.Append(ext);
    return result;
  }
  if (path.empty() || ext.empty()) return ShortString(path);
  ShortString result(path);
  result.Append('.');
  result.Append(ext);
  return result;
}

ShortString GetFullPath(std::string_view path) {
  // The root the path hangs from: its drive ("C:"), this system's root (""), or, for a relative
  // path, the current directory written with backslashes.
  std::string root;
  std::string_view rest = path;
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (rest.size() >= 2 && rest[1] == ':' &&
      ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
    // A drive path hangs from the drive's root even without a separator: "C:a" becomes "C:\a".
    root.push_back(rest[0]);
    root.push_back(':');
    rest.remove_prefix(2);
  } else if (rest.empty() || !separator(rest[0])) {
    std::error_code error;
    std::string current = std::filesystem::current_path(error).string();
    if (error) current.clear();
    // Trailing backslashes are stripped because each name below is added with its own; the current
    // directory "\" becomes an empty root. If the current directory cannot be read, the root is
    // empty too.
    std::replace(current.begin(), current.end(), '/', '\\');
    while (!current.empty() && current.back() == '\\') current.pop_back();
    root = current;
  }
  // The names, with "." dropped and ".." taking the one before it (never the root's).
  std::vector<std::string_view> names;
  // Splits at both kinds of slash. Doubled or trailing separators yield empty names, which are
  // dropped: "C:\a\\.\b\..\c" leaves a and c, hence "C:\a\c".
  for (std::size_t at = 0; at <= rest.size();) {
    std::size_t end = at;
    while (end < rest.size() && !separator(rest[end])) ++end;
    const std::string_view name = rest.substr(at, end - at);
    if (name == "..") {
      if (!names.empty()) names.pop_back();
    } else if (!name.empty() && name != ".") {
      names.push_back(name);
    }
    at = end + 1;
  }
  std::string full = root;
  for (const std::string_view name : names) {
    full += '\\';
    full += name;
  }
  // Without names the root alone is left, which needs its backslash: "C:" becomes "C:\".
  if (names.empty()) full += '\\';
  return ShortString(std::string_view(full).substr(0, 255));
}

// ---------------------------------------------------------------------------------------------
// Bit arrays

void SetFlagBit(unsigned char* bits, int n) {
  // Bit n sits in byte n / 8, counted from the lowest bit: n = 10 is mask 4 in byte 1. The index
  // must not be negative, and the array's length is not checked here.
  bits[n / 8] = static_cast<unsigned char>(bits[n / 8] | (1u << (n % 8)));
}
void ClearFlagBit(unsigned char* bits, int n) {
  bits[n / 8] = static_cast<unsigned char>(bits[n / 8] & ~(1u << (n % 8)));
}
bool TestFlagBit(const unsigned char* bits, int n) {
  return (bits[n / 8] & (1u << (n % 8))) != 0;
}
void SetAllFlagBits(unsigned char* bits, int n) {
  // Whole bytes are filled, so bits past n in the last byte are set as well: n = 10 writes 2 bytes
  // and sets bits 0 to 15.
  if (n > 0) std::memset(bits, 0xFF, static_cast<std::size_t>((n + 7) / 8));
}

// ---------------------------------------------------------------------------------------------
// Checks

bool IsValidBlockSize(int size) {
  return size == 4096 || size == 8192 || size == 16384 || size == 32768 || size == 65536;
}

int BlockSizeIndex(int size) {
  switch (size) {
    case 8192:
      return 1;
    case 16384:
      return 2;
    case 32768:
      return 3;
    case 65536:
      return 4;
    default:
      // 4096 has index 0, and so does every size that is not valid; callers that must tell them
      // apart ask IsValidBlockSize first.
      return 0;
  }
}

bool IsValidKeyLength(int length) {
  // Only the low 16 bits are looked at: 65536 counts as 0 and fails, 65537 counts as 1 and passes.
  const unsigned low = static_cast<unsigned>(length) & 0xFFFFu;
  return low >= 1 && low <= 1024;
}

bool IsValidExtensionChars(std::string_view s, int n) {
  // The size is widened to 64 bits so that a negative n compares properly and rejects every text.
  if (s.empty() || static_cast<std::int64_t>(s.size()) > n) return false;
  return s.find_first_of("\"*./:<>?\\|") == std::string_view::npos;
}

bool IsValidExtension(std::string_view extension) {
  // Judges just the first three characters, the same ones that ReplaceExtension would use. The dot
  // is among the refused characters, so the extension must come without it.
  return IsValidExtensionChars(extension.substr(0, 3), 3);
}

bool IsPathName(std::string_view name) {
  return name.find_first_of(":\\") != std::string_view::npos || name == "." || name == "..";
}

// ---------------------------------------------------------------------------------------------
// Unit start-up and exit

namespace unit_jzllbase {

void Initialize() {
  // Asked for 1024 items each; the geometry cuts every pool above 32 bytes to what one block of
  // the designed size holds.
  int created = 0;
  try {
    // The counter moves on only after a pool is stored, so on failure it equals the number of
    // pools to take down. The event pool is made last: if that throws, its variable was never
    // assigned, and the handler need not free it.
    for (; created < kPoolCount; ++created) {
      g_pools[created] = new TjzMemoryPool(PoolItemSize(created), kItemsPerBlockAsked);
    }
    GlobalSemaphorePool = new TjzSemaphorePool;
    GlobalEventPool = new TjzEventPool;
  } catch (...) {
    delete GlobalSemaphorePool;
    GlobalSemaphorePool = nullptr;
    while (created > 0) {
      --created;
      delete g_pools[created];
      g_pools[created] = nullptr;
    }
    throw;
  }
}

void Finalize() {
  // The semaphore and event pools go first, while the memory pools still stand. Each pointer is
  // cleared after its delete; for the memory pools this makes a late PoolFreeMem of a pooled size
  // do nothing and a late PoolGetMem raise an error.
  delete GlobalSemaphorePool;
  GlobalSemaphorePool = nullptr;
  delete GlobalEventPool;
  GlobalEventPool = nullptr;
  for (int i = 0; i < kPoolCount; ++i) {
    delete g_pools[i];
    g_pools[i] = nullptr;
  }
}

}  // namespace unit_jzllbase
