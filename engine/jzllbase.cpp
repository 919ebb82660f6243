#include "engine/jzllbase.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "classlib/strings.h"
#include "classlib/sysutils.h"
#include "engine/jzllexcp.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/messages.h"
#include "platform/oscalls.h"
#include "platform/threads.h"
#include "platform/tick.h"

// ---------------------------------------------------------------------------------------------
// Padlock

void TjzPadlock::Lock() {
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
  if (count == 1) owner_.store(0, std::memory_order_relaxed);
  lock_count_.store(count - 1, std::memory_order_release);
  section_.Leave();
}

// ---------------------------------------------------------------------------------------------
// Memory pools

namespace {

[[noreturn]] void RaiseBadSize(int size) {
  throw EInvalidOperation(Format("Invalid memory block size %d", {size}));
}

constexpr int kClassicMaxBlockSize = 65552;  // every slot offset fits in 16 bits
constexpr int kClassicSlotBytes = 65544;     // kClassicMaxBlockSize less the 8-byte block header
constexpr int kItemsPerBlockAsked = 1024;
constexpr int kItemAlign = 16;

int RoundUpToItemAlign(int size) {
  return (size + kItemAlign - 1) / kItemAlign * kItemAlign;
}

// The pools, created by unit start-up before any thread starts and freed at exit after the last
// one ends, so the array itself needs no lock.
TjzMemoryPool* g_pools[kPoolCount] = {};

}  // namespace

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
  return pool_index * 256 - 6912;
}

TjzPoolGeometry ComputePoolGeometry(int item_size, int items_per_block) {
  if (item_size < 0) RaiseBadSize(item_size);
  if (items_per_block < 1) throw EInvalidOperation(Format("Invalid pool item count %d", {items_per_block}));
  TjzPoolGeometry g;
  g.item_size = std::max(item_size, 6);
  const std::int64_t slot = std::int64_t{g.item_size} + 2;
  std::int64_t count = items_per_block;
  if (count * slot + 8 > kClassicMaxBlockSize) count = kClassicSlotBytes / slot;
  if (count < 1) count = 1;  // an item larger than a block: one item a block
  g.items_per_block = static_cast<int>(count);
  g.block_size = static_cast<int>(std::min<std::int64_t>(count * slot + 8, INT_MAX));
  return g;
}

struct TjzMemoryPool::Block {
  Block* next;         // older block, or nullptr
  std::int32_t used;   // items of this block handed out
  std::int32_t spare;  // keeps the header at 16 bytes
};
static_assert(sizeof(void*) == 8, "the pool block layout is written for 64-bit pointers");

namespace {

struct SlotHeader {
  TjzMemoryPool* pool;  // owner, checked when an item comes back
  void* block;          // the block that holds the slot, for its use count
};
static_assert(sizeof(SlotHeader) == kItemAlign, "the slot header keeps items 16-byte aligned");
static_assert(alignof(std::max_align_t) >= kItemAlign, "heap blocks must be 16-byte aligned");

// Under AddressSanitizer the pools mark what a caller may not touch: slot headers, free items,
// and the bytes of an item past the size that was asked for. Use after free and overruns of pooled
// blocks are then reported as they are for heap blocks.
#if defined(__SANITIZE_ADDRESS__)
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

void*& NextFree(void* item) {
  return *static_cast<void**>(item);
}

}  // namespace

TjzMemoryPool::TjzMemoryPool(int item_size, int items_per_block) {
  TjzPoolGeometry g = ComputePoolGeometry(item_size, items_per_block);
  item_size_ = g.item_size;
  items_per_block_ = g.items_per_block;
  slot_size_ =
      static_cast<int>(sizeof(SlotHeader)) + RoundUpToItemAlign(std::max<int>(item_size_, sizeof(void*)));
  const std::int64_t bytes = std::int64_t{items_per_block_} * slot_size_ + std::int64_t{sizeof(Block)};
  if (bytes > INT_MAX) throw EInvalidOperation(Format("Invalid pool item size %d", {item_size}));
  block_size_ = static_cast<int>(bytes);
}

TjzMemoryPool::~TjzMemoryPool() {
  TjzPadlockGuard guard(padlock_);
  while (blocks_ != nullptr) {
    Block* next = blocks_->next;
    Unpoison(blocks_, static_cast<std::size_t>(block_size_));
    Os().free(blocks_);
    blocks_ = next;
  }
  free_ = nullptr;
}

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
    Poison(slot, static_cast<std::size_t>(slot_size_));
  }
  free_ = previous;
  blocks_ = block;
}

void* TjzMemoryPool::Alloc() {
  TjzPadlockGuard guard(padlock_);
  if (free_ == nullptr) AddBlock();
  void* item = free_;
  Unpoison(item, static_cast<std::size_t>(slot_size_) - sizeof(SlotHeader));
  free_ = NextFree(item);
  static_cast<Block*>(ReadHeader(item).block)->used++;
  return item;
}

void TjzMemoryPool::Release(void*& item) {
  if (item == nullptr) return;
  // A block freed with the wrong size, or one not from the pools, lands here.
  const SlotHeader header = ReadHeader(item);
  assert(header.pool == this);
  {
    TjzPadlockGuard guard(padlock_);
    static_cast<Block*>(header.block)->used--;
    const std::size_t item_bytes = static_cast<std::size_t>(slot_size_) - sizeof(SlotHeader);
    Unpoison(item, item_bytes);
    NextFree(item) = free_;
    Poison(item, item_bytes);
    free_ = item;
  }
  item = nullptr;
}

bool TjzMemoryPool::Owns(const void* item) const {
  TjzPadlockGuard guard(padlock_);
  auto address = reinterpret_cast<std::uintptr_t>(item);
  for (const Block* block = blocks_; block != nullptr; block = block->next) {
    auto first = reinterpret_cast<std::uintptr_t>(block) + sizeof(Block) + sizeof(SlotHeader);
    auto end = reinterpret_cast<std::uintptr_t>(block) + static_cast<std::uintptr_t>(block_size_);
    if (address >= first && address < end)
      return (address - first) % static_cast<std::uintptr_t>(slot_size_) == 0;
  }
  return false;
}

int TjzMemoryPool::BlockCount() const {
  TjzPadlockGuard guard(padlock_);
  int count = 0;
  for (const Block* block = blocks_; block != nullptr; block = block->next) ++count;
  return count;
}

TjzMemoryPool* PoolForTest(int pool_index) {
  if (pool_index < 0 || pool_index >= kPoolCount) return nullptr;
  return g_pools[pool_index];
}

namespace {

// Leaves only the first size bytes of a pooled item open to the caller (see Poison).
void ShapeItem(const TjzMemoryPool& pool, void* item, int size) {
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
    void* moved = Os().realloc(block, static_cast<std::size_t>(new_size));
    if (moved == nullptr) throw EOutOfMemory();
    block = moved;
    return;
  }
  if (old_size <= kMaxPooledSize && new_size <= kMaxPooledSize &&
      PoolSizeClass(old_size) == PoolSizeClass(new_size)) {
    // The item is already large enough.
    if (TjzMemoryPool* pool = g_pools[PoolSizeClass(new_size)]) ShapeItem(*pool, block, new_size);
    return;
  }
  void* fresh = nullptr;
  PoolGetMem(fresh, new_size);
  std::memcpy(fresh, block, static_cast<std::size_t>(std::min(old_size, new_size)));
  PoolFreeMem(block, old_size);
  block = fresh;
}

// ---------------------------------------------------------------------------------------------
// Pooled base objects

namespace {

void* PooledNew(std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) throw EOutOfMemory();
  void* block = nullptr;
  PoolGetMem(block, static_cast<int>(size));
  return block;
}

}  // namespace

void* TjzObject::operator new(std::size_t size) {
  return PooledNew(size);
}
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
  if (milliseconds == 0) {
    timer.never_expires = true;
    timer.start = 0;
    timer.expiry = 0;
    return;
  }
  timer.never_expires = false;
  const std::int32_t period = ClampInteger(milliseconds, 1, 3600000);
  timer.start = GetTickCount();
  timer.expiry = timer.start + static_cast<DWORD>(period);
}

bool TimerExpired(const TickTimer& timer) {
  if (timer.never_expires) return false;
  const DWORD now = GetTickCount();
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
unsigned char AsciiUpper(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c;
}

template <typename Fold>
int CompareTexts(std::string_view a, std::string_view b, Fold fold) {
  int c = CompareFolded(a.data(), b.data(), std::min(a.size(), b.size()), fold);
  if (c != 0) return c;
  return Three(a.size(), b.size());
}

template <typename Fold>
int CompareShort(std::string_view a, std::string_view b, int n, Fold fold) {
  const std::size_t limit = n > 0 ? static_cast<std::size_t>(n) : 0;
  return CompareTexts(a.substr(0, std::min(a.size(), limit)), b.substr(0, std::min(b.size(), limit)), fold);
}

std::string_view PCharView(const char* p, std::size_t max_length) {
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
  return CompareTexts(a, b, AnsiUpper);
}

int ComparePCharText(const char* a, const char* b) {
  return CompareTexts(PCharView(a, SIZE_MAX), PCharView(b, SIZE_MAX), AnsiUpper);
}

int ComparePCharTextN(const char* a, const char* b, int n) {
  if (n <= 0) return 0;
  const auto limit = static_cast<std::size_t>(n);
  return CompareTexts(PCharView(a, limit), PCharView(b, limit), AnsiUpper);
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
  return static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(value));
}

// ---------------------------------------------------------------------------------------------
// Word64

Word64 ShiftLeft64(Word64 a, int n) {
  if (n <= 0) return a;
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
  int c = CompareDWord(a.hi, b.hi);
  return c != 0 ? c : CompareDWord(a.lo, b.lo);
}

// ---------------------------------------------------------------------------------------------
// Short strings

namespace {

// The shared empty copy; never written, never freed.
unsigned char g_empty_short_str[2] = {0, 0};

}  // namespace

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
  std::error_code error;
  std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(std::string(path)), error);
  if (error) return ShortString(path);
  return ShortString(full.lexically_normal().string());
}

// ---------------------------------------------------------------------------------------------
// Bit arrays

void SetFlagBit(unsigned char* bits, int n) {
  bits[n / 8] = static_cast<unsigned char>(bits[n / 8] | (1u << (n % 8)));
}
void ClearFlagBit(unsigned char* bits, int n) {
  bits[n / 8] = static_cast<unsigned char>(bits[n / 8] & ~(1u << (n % 8)));
}
bool TestFlagBit(const unsigned char* bits, int n) {
  return (bits[n / 8] & (1u << (n % 8))) != 0;
}
void SetAllFlagBits(unsigned char* bits, int n) {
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
      return 0;
  }
}

bool IsValidKeyLength(int length) {
  const unsigned low = static_cast<unsigned>(length) & 0xFFFFu;
  return low >= 1 && low <= 1024;
}

bool IsValidExtensionChars(std::string_view s, int n) {
  if (s.empty() || static_cast<std::int64_t>(s.size()) > n) return false;
  return s.find_first_of("\"*./:<>?\\|") == std::string_view::npos;
}

bool IsValidExtension(std::string_view extension) {
  return IsValidExtensionChars(extension.substr(0, 3), 3);
}

bool IsPathName(std::string_view name) {
  return name.find_first_of(":\\") != std::string_view::npos || name == "." || name == "..";
}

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
// Lists and queues

namespace {

// Guards every item's record of holders and its busy flag. Held only for the few steps of one
// change, never while a list's portal is taken: items leave their lists outside it.
TjzPadlock& HoldersLock() {
  static TjzPadlock* const lock = new TjzPadlock;  // never destroyed: items may outlive exit
  return *lock;
}

constexpr int kHoldersGrowBy = 4;
constexpr int kPointerBytes = static_cast<int>(sizeof(void*));

// A list's array that Clear has taken out, on the stack of the Clear that walks it.
struct ClearFrame {
  TjzListItem** items;
  int count;
  const ClearFrame* outer;  // a Clear of the same list reached from an item's destruction
};

}  // namespace

TjzListItem::TjzListItem(bool track_holders) : track_holders_(track_holders) {}

TjzListItem::~TjzListItem() {
  LeaveAllLists(false);
  PoolFreeMem(holders_, holder_capacity_ * kPointerBytes);
}

void TjzListItem::BeforeDestruction() {
  LeaveAllLists(true);
  TjzObject::BeforeDestruction();
}

void TjzListItem::LeaveAllLists(bool whole) {
  TjzList** holders = nullptr;
  int count = 0;
  int capacity = 0;
  {
    TjzPadlockGuard guard(HoldersLock());
    busy_ = true;  // from now on no list frees this item: it is being freed
    if (holder_count_ == 0) return;
    holders = holders_;
    count = holder_count_;
    capacity = holder_capacity_;
    holders_ = nullptr;
    holder_count_ = 0;
    holder_capacity_ = 0;
  }
  for (int i = 0; i < count; ++i) holders[i]->DropLeavingItem(this, whole);
  PoolFreeMem(holders, capacity * kPointerBytes);
}

void TjzListItem::SetTrackHolders(bool value) {
  TjzPadlockGuard guard(HoldersLock());
  if (value == track_holders_) return;
  track_holders_ = value;
  if (!value) {
    PoolFreeMem(holders_, holder_capacity_ * kPointerBytes);
    holders_ = nullptr;
    holder_count_ = 0;
    holder_capacity_ = 0;
  }
}

void TjzListItem::AppendHolderLocked(TjzList* list) {
  for (int i = 0; i < holder_count_; ++i) {
    if (holders_[i] == list) return;
  }
  if (holder_count_ == holder_capacity_) {
    const int grown = holder_capacity_ + kHoldersGrowBy;
    PoolReallocMem(holders_, holder_capacity_ * kPointerBytes, grown * kPointerBytes);
    holder_capacity_ = grown;
  }
  holders_[holder_count_++] = list;
}

void TjzListItem::RemoveHolderLocked(TjzList* list) {
  for (int i = 0; i < holder_count_; ++i) {
    if (holders_[i] != list) continue;
    std::memmove(holders_ + i, holders_ + i + 1,
                 static_cast<std::size_t>(holder_count_ - i - 1) * sizeof(TjzList*));
    holders_[--holder_count_] = nullptr;
    return;
  }
}

void TjzListItem::AddHolder(TjzList* list) {
  if (list == nullptr) return;
  TjzPadlockGuard guard(HoldersLock());
  if (track_holders_) AppendHolderLocked(list);
}

void TjzListItem::RemoveHolder(TjzList* list) {
  ReleasedBy(list);
}

bool TjzListItem::ReleasedBy(TjzList* list) {
  TjzList** others = nullptr;
  int count = 0;
  int capacity = 0;
  {
    TjzPadlockGuard guard(HoldersLock());
    if (!track_holders_) return true;
    if (busy_) return false;  // its own destruction is under way elsewhere
    RemoveHolderLocked(list);
    if (holder_count_ == 0) return true;
    if (!drop_from_all_lists_) return false;
    busy_ = true;
    others = holders_;
    count = holder_count_;
    capacity = holder_capacity_;
    holders_ = nullptr;
    holder_count_ = 0;
    holder_capacity_ = 0;
  }
  for (int i = count - 1; i >= 0; --i) others[i]->DropLeavingItem(this, true);
  PoolFreeMem(others, capacity * kPointerBytes);
  TjzPadlockGuard guard(HoldersLock());
  busy_ = false;
  return true;
}

int TjzListItem::HolderCount() const {
  TjzPadlockGuard guard(HoldersLock());
  return holder_count_;
}

bool TjzListItem::HeldBy(const TjzList* list) const {
  TjzPadlockGuard guard(HoldersLock());
  for (int i = 0; i < holder_count_; ++i) {
    if (holders_[i] == list) return true;
  }
  return false;
}

TjzStrListItem::TjzStrListItem(std::string_view key, bool track_holders)
    : TjzListItem(track_holders), key_(NewShortStr(key)) {}

TjzStrListItem::~TjzStrListItem() {
  DisposeShortStr(key_);
}

int TjzStrListItem::Compare(const void* key) const {
  return CompareShortStr(ShortStrView(static_cast<const unsigned char*>(key)), KeyString(), 255);
}

int TjzUCStrListItem::Compare(const void* key) const {
  return CompareShortStrNoCase(ShortStrView(static_cast<const unsigned char*>(key)), KeyString(), 255);
}

TjzIntListItem::TjzIntListItem(std::intptr_t key, bool track_holders)
    : TjzListItem(track_holders), key_(key) {}

int TjzIntListItem::Compare(const void* key) const {
  const std::intptr_t searched = *static_cast<const std::intptr_t*>(key);
  return searched < key_ ? -1 : (searched > key_ ? 1 : 0);
}

TjzSelfListItem::TjzSelfListItem(bool track_holders) : TjzIntListItem(0, track_holders) {
  SetKeyValue(reinterpret_cast<std::intptr_t>(this));
}

// --- TjzList

TjzList::TjzList() {
  PoolGetZeroMem(items_, kGrowBy * kPointerBytes);
  capacity_ = kGrowBy;
}

TjzList::~TjzList() {
  try {
    Clear();
  } catch (...) {
    // An item's teardown that raises must not leave a destructor; the rest are freed regardless.
  }
  PoolFreeMem(items_, capacity_ * kPointerBytes);
}

int TjzList::InsertionPoint(const void* key) const {
  if (!sorted_ || count_ == 0) return count_;
  int low = 0;
  int high = count_ - 1;
  while (low <= high) {
    const int middle = (low + high) / 2;
    const int c = items_[middle]->Compare(key);
    if (c == 0) return -1;
    if (c < 0) {
      high = middle - 1;
    } else {
      low = middle + 1;
    }
  }
  return low;
}

int TjzList::InsertIndex(TjzListItem* item) {
  if (item == nullptr) return -1;
  // One list never holds an item twice: a second entry would outlive the item's first Delete. (In
  // a sorted list an item without holders is refused as its own equal key below.)
  if (item->TrackHolders() ? item->HeldBy(this) : !sorted_ && IndexOfItem(item) >= 0) return -1;
  const int at = InsertionPoint(item->Key());
  if (at < 0) return -1;
  if (count_ == capacity_) SetCapacity(capacity_ + kGrowBy);
  item->AddHolder(this);  // before the entry is stored: a failure leaves the list unchanged
  std::memmove(items_ + at + 1, items_ + at, static_cast<std::size_t>(count_ - at) * sizeof(TjzListItem*));
  items_[at] = item;
  ++count_;
  return at;
}

bool TjzList::InsertOrFree(TjzListItem* item) {
  bool inserted = false;
  try {
    inserted = Insert(item);
  } catch (...) {
    ::Free(item);
    throw;
  }
  if (!inserted) ::Free(item);
  return inserted;
}

int TjzList::IndexOf(const void* key) const {
  if (sorted_) {
    int low = 0;
    int high = count_ - 1;
    while (low <= high) {
      const int middle = (low + high) / 2;
      const int c = items_[middle]->Compare(key);
      if (c == 0) return middle;
      if (c < 0) {
        high = middle - 1;
      } else {
        low = middle + 1;
      }
    }
    return -1;
  }
  for (int i = 0; i < count_; ++i) {
    if (items_[i] != nullptr && items_[i]->Compare(key) == 0) return i;
  }
  return -1;
}

int TjzList::IndexOfItem(const TjzListItem* item) const {
  if (item == nullptr) return -1;
  for (int i = 0; i < count_; ++i) {
    if (items_[i] == item) return i;
  }
  return -1;
}

TjzListItem* TjzList::Items(int index) const {
  if (index < 0 || index >= count_) return nullptr;
  return items_[index];
}

void TjzList::TakeOut(int index) {
  std::memmove(items_ + index, items_ + index + 1,
               static_cast<std::size_t>(count_ - index - 1) * sizeof(TjzListItem*));
  items_[--count_] = nullptr;
}

void TjzList::Delete(const void* key) {
  DeleteAt(IndexOf(key));
}

void TjzList::DeleteLocked(const void* key) {
  TjzPortalWriteGuard guard(portal_);
  DeleteAt(IndexOf(key));
}

void TjzList::DeleteAt(int index) {
  if (index < 0 || index >= count_) return;
  TjzListItem* item = items_[index];
  if (item == nullptr) return;
  // Out of the array first: whatever the item's freeing does, it finds the list consistent.
  TakeOut(index);
  if (item->ReleasedBy(this)) item->Free();
}

TjzListItem* TjzList::Remove(const void* key) {
  return RemoveAt(IndexOf(key));
}

TjzListItem* TjzList::RemoveAt(int index) {
  if (index < 0 || index >= count_) return nullptr;
  TjzListItem* item = items_[index];
  TakeOut(index);
  if (item != nullptr && item->TrackHolders()) item->RemoveHolder(this);
  return item;
}

void TjzList::Clear() {
  if (count_ == 0) return;
  // The array is taken out before anything is freed: an item whose freeing frees another item
  // of this list finds that item in the taken array (DropLeavingItem) and the walk skips it.
  TjzListItem** taken = items_;
  const int taken_count = count_;
  const int taken_capacity = capacity_;
  items_ = nullptr;
  count_ = 0;
  capacity_ = 0;
  ClearFrame frame{taken, taken_count, static_cast<const ClearFrame*>(clearing_frame_)};
  clearing_frame_ = &frame;
  struct Restore {
    TjzList* list;
    ClearFrame* frame;
    int capacity;
    ~Restore() {
      list->clearing_frame_ = frame->outer;
      if (list->items_ == nullptr) {
        // Nothing was inserted meanwhile: keep the array, emptied.
        std::memset(frame->items, 0, static_cast<std::size_t>(capacity) * sizeof(TjzListItem*));
        list->items_ = frame->items;
        list->capacity_ = capacity;
      } else {
        PoolFreeMem(frame->items, capacity * kPointerBytes);
      }
    }
  } restore{this, &frame, taken_capacity};
  for (int i = taken_count - 1; i >= 0; --i) {
    TjzListItem* item = taken[i];
    if (item == nullptr) continue;
    taken[i] = nullptr;
    if (item->ReleasedBy(this)) item->Free();
  }
}

void TjzList::DropLeavingItem(TjzListItem* item, bool whole) {
  TjzPortalWriteGuard guard(portal_);
  for (const ClearFrame* f = static_cast<const ClearFrame*>(clearing_frame_); f != nullptr; f = f->outer) {
    for (int i = 0; i < f->count; ++i) {
      if (f->items[i] == item) f->items[i] = nullptr;
    }
  }
  int index = -1;
  if (whole && sorted_) {
    // The item is still whole: find it by its key, then make sure it is this very item.
    const int at = IndexOf(item->Key());
    if (at >= 0 && items_[at] == item) index = at;
  }
  if (index < 0) index = IndexOfItem(item);
  if (index >= 0) TakeOut(index);
}

void TjzList::SetSorted(bool value) {
  if (value == sorted_) return;
  if (!value || count_ == 0) sorted_ = value;
}

void TjzList::SetCapacity(int n) {
  if (n < count_ || n == capacity_) return;
  TjzListItem** fresh = nullptr;
  PoolGetZeroMem(fresh, n * kPointerBytes);
  if (count_ > 0) std::memcpy(fresh, items_, static_cast<std::size_t>(count_) * sizeof(TjzListItem*));
  PoolFreeMem(items_, capacity_ * kPointerBytes);
  items_ = fresh;
  capacity_ = n;
}

// --- TjzThreadList

TjzThreadList::TjzThreadList() : own_portal_(new TjzReadWritePortal) {
  SetPortal(own_portal_);
}

TjzThreadList::~TjzThreadList() {
  // The items leave while the portal still exists: clearing may reach DeleteLocked.
  try {
    Clear();
  } catch (...) {
    // As in ~TjzList.
  }
  SetPortal(nullptr);
  delete own_portal_;
}

TjzThreadList* TjzThreadList::BeginRead() {
  own_portal_->BeginRead();
  return this;
}
void TjzThreadList::EndRead() {
  own_portal_->EndRead();
}
TjzThreadList* TjzThreadList::BeginWrite() {
  own_portal_->BeginWrite();
  return this;
}
void TjzThreadList::EndWrite() {
  own_portal_->EndWrite();
}

// --- Queues

TjzQueue::TjzQueue() : list_(new TjzList) {
  list_->SetSorted(false);
}

TjzQueue::~TjzQueue() {
  delete list_;
}

TjzThreadQueue::TjzThreadQueue() : portal_(new TjzReadWritePortal) {
  list_->SetPortal(portal_);
}

TjzThreadQueue::~TjzThreadQueue() {
  // The queued items are freed while the portal still exists.
  delete list_;
  list_ = nullptr;
  delete portal_;
}

TjzThreadQueue* TjzThreadQueue::BeginWrite() {
  portal_->BeginWrite();
  return this;
}
void TjzThreadQueue::EndWrite() {
  portal_->EndWrite();
}

// --- TjzPointerList

TjzPointerList::TjzPointerList() {
  PoolGetZeroMem(items_, TjzList::kGrowBy * kPointerBytes);
  capacity_ = TjzList::kGrowBy;
}

TjzPointerList::~TjzPointerList() {
  PoolFreeMem(items_, capacity_ * kPointerBytes);
}

bool TjzPointerList::Append(void* pointer) {
  if (count_ == capacity_) SetCapacity(capacity_ + TjzList::kGrowBy);
  items_[count_++] = pointer;
  return true;
}

void* TjzPointerList::Items(int index) const {
  if (index < 0 || index >= count_) return nullptr;
  return items_[index];
}

void TjzPointerList::SetItem(int index, void* pointer) {
  if (index < 0 || index >= count_) return;
  items_[index] = pointer;
}

void TjzPointerList::SetCount(int n) {
  if (n < 0) return;
  if (n > capacity_) SetCapacity(n);
  // Entries that come into use again read nullptr, not the pointers they held before.
  if (n > count_) std::memset(items_ + count_, 0, static_cast<std::size_t>(n - count_) * sizeof(void*));
  count_ = n;
}

void TjzPointerList::SetCapacity(int n) {
  if (n < count_ || n == capacity_) return;
  void** fresh = nullptr;
  PoolGetZeroMem(fresh, n * kPointerBytes);
  if (count_ > 0) std::memcpy(fresh, items_, static_cast<std::size_t>(count_) * sizeof(void*));
  PoolFreeMem(items_, capacity_ * kPointerBytes);
  items_ = fresh;
  capacity_ = n;
}

void TjzPointerList::Clear() {
  if (count_ > 0) std::memset(items_, 0, static_cast<std::size_t>(capacity_) * sizeof(void*));
  count_ = 0;
}

void TjzPointerList::Assign(const TPersistent* source) {
  if (const auto* other = dynamic_cast<const TjzPointerList*>(source)) {
    if (other == this) return;
    Clear();
    for (int i = 0; i < other->count_; ++i) Append(other->items_[i]);
    return;
  }
  TjzPersistent::Assign(source);
}

// --- TjzStringList

TjzStringList::TjzStringList() : list_(new TjzList) {}

TjzStringList::~TjzStringList() {
  delete list_;
}

int TjzStringList::InsertItem(std::string_view text) {
  TjzStrListItem* item = case_sensitive_ ? new TjzStrListItem(text) : new TjzUCStrListItem(text);
  int index = -1;
  try {
    index = list_->InsertIndex(item);
  } catch (...) {
    item->Free();
    throw;
  }
  if (index < 0) item->Free();
  return index;
}

TjzStrListItem* TjzStringList::ItemAt(int index) const {
  auto* item = static_cast<TjzStrListItem*>(list_->Items(index));
  assert(item != nullptr && "TjzStringList index out of range");
  return item;
}

ShortString TjzStringList::Strings(int index) const {
  TjzStrListItem* item = ItemAt(index);
  return item != nullptr ? ShortString(item->KeyString()) : ShortString();
}

TObject* TjzStringList::Objects(int index) const {
  TjzStrListItem* item = ItemAt(index);
  return item != nullptr ? static_cast<TObject*>(item->ExtraData()) : nullptr;
}

void TjzStringList::SetObject(int index, TObject* object) {
  if (TjzStrListItem* item = ItemAt(index)) item->SetExtraData(object);
}

int TjzStringList::IndexOf(std::string_view text) const {
  const ShortString key(text);
  return list_->IndexOf(key.Raw());
}

void TjzStringList::SetCaseSensitive(bool value) {
  if (list_->IsEmpty()) case_sensitive_ = value;
}

namespace {

// Line i of a class-library string list, cut to a short string's 255 characters.
std::string_view CutToShortString(const std::string& line) {
  return std::string_view(line).substr(0, std::min<std::size_t>(line.size(), 255));
}

}  // namespace

void TjzStringList::Assign(const TPersistent* source) {
  if (const auto* other = dynamic_cast<const TjzStringList*>(source)) {
    if (other == this) return;
    Clear();
    SetCaseSensitive(other->CaseSensitive());
    SetSorted(other->Sorted());
    for (int i = 0; i < other->Count(); ++i) {
      const int at = InsertItem(other->Strings(i));
      if (at >= 0) SetObject(at, other->Objects(i));
    }
    return;
  }
  if (const auto* lines = dynamic_cast<const TStrings*>(source)) {
    Clear();
    SetSorted(false);
    for (int i = 0; i < lines->Count(); ++i) {
      const int at = InsertItem(CutToShortString(lines->Strings(i)));
      if (at >= 0) SetObject(at, lines->Objects(i));
    }
    return;
  }
  TjzPersistent::Assign(source);
}

void TjzStringList::AssignTo(TPersistent* dest) const {
  if (auto* other = dynamic_cast<TjzStringList*>(dest)) {
    other->Assign(this);
    return;
  }
  if (auto* lines = dynamic_cast<TStrings*>(dest)) {
    lines->Clear();
    for (int i = 0; i < Count(); ++i) lines->AddObject(Strings(i).Str(), Objects(i));
    return;
  }
  TjzPersistent::AssignTo(dest);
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
  RaiseJzExceptionFmt<EjzException>(GeneralStringTable, result == WAIT_TIMEOUT ? 288 : 289, args);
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

// ---------------------------------------------------------------------------------------------
// Unit start-up and exit

namespace unit_jzllbase {

void Initialize() {
  // Asked for 1024 items each; the geometry cuts every pool above 32 bytes to what one block of
  // the designed size holds.
  int created = 0;
  try {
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
