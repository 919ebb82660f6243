#pragma once
// The engine's chained hash table with pointer-sized integer keys, and the ELF string hash with the
// password hash that the log-in derives from it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "engine/jzllbase.h"

// Keys are pointer-sized so that an object's address can key the table without being cut; the
// bucket of a key is taken from its low 32 bits (see TjzHash::HashKey), as a 32-bit key's would be.
using TjzHashKey = std::intptr_t;

// One entry of a bucket's chain. The value is not owned by the node (see OnDisposeData).
class TjzHashNode : public TjzObject {
 public:
  TjzHashKey key = 0;
  TjzHashNode* next = nullptr;  // the next node of the same bucket
  void* value = nullptr;
};

// The number of levels the bucket table lists; beyond the last, the table grows by doubling.
constexpr int kHashLevelCount = 16;
// Bucket counts by level: primes, each about twice the one before.
constexpr int kHashBucketCounts[kHashLevelCount] = {
    59, 127, 257, 521, 1049, 2099, 4201, 8419, 16843, 33703, 67409, 134837, 269683, 539389, 1078787, 2157587};
// A table grows once it holds more than this many nodes per bucket on average.
constexpr int kHashMaxLoad = 4;

// A chained hash table: an array of bucket heads, each a singly linked chain of nodes, newest
// first. It grows (never below its creation level) when Add leaves more than kHashMaxLoad nodes a
// bucket; resizing moves the nodes and allocates none. Shrinking on Remove is possible only with
// CanShrink, which nothing sets by default.
//
// Descendants supply HashKey and FreeKey; instantiate TjzHash.
// Ownership: the table owns its nodes, never the values: every node that leaves the table (Remove,
// Clear, the destruction) hands its value to OnDisposeData when that is set.
// Destruction: Free() clears the table while it is whole, so FreeKey and OnDisposeData run for
// every node left.
// Thread: one thread at a time; the table takes no lock.
class TjzBaseHashTable : public TjzObject {
 public:
  using DisposeDataEvent = std::function<void(TjzBaseHashTable& table, void* value)>;

  // A level above kHashLevelCount - 1 counts as the last; below 0 as 0.
  explicit TjzBaseHashTable(int level);
  ~TjzBaseHashTable() override;

  // False when the key is present (nothing changes, the old value stays); otherwise the node goes
  // to the head of its bucket and the table grows when it then holds more than kHashMaxLoad nodes
  // a bucket.
  bool Add(TjzHashKey key, void* value);
  // Every node goes through OnDisposeData and FreeKey and is freed; the buckets stay.
  void Clear();
  // The node of the key, or nullptr; bucket receives the key's bucket index either way.
  TjzHashNode* FindNode(TjzHashKey key, int& bucket) const;

  int Count() const { return count_; }
  int Level() const { return level_; }
  int MinLevel() const { return min_level_; }
  bool CanShrink() const { return can_shrink_; }
  const DisposeDataEvent& OnDisposeData() const { return on_dispose_data_; }
  void SetOnDisposeData(DisposeDataEvent handler) { on_dispose_data_ = std::move(handler); }

 protected:
  // a = b.
  virtual bool KeysEqual(TjzHashKey a, TjzHashKey b) const { return a == b; }
  virtual TjzHashNode* CreateNode() const { return new TjzHashNode(); }
  // Called for the key of each node that leaves the table.
  virtual void FreeKey(TjzHashKey key) = 0;
  // The bucket of a key: 0 ... bucket_count - 1.
  virtual int HashKey(TjzHashKey key, int bucket_count) const = 0;
  // Grows by one level (beyond the table of levels: 2n + 1 buckets, or 2n + 3 when 2n + 1 is a
  // multiple of 3), or shrinks by one level unless the table stands at its minimum.
  virtual void Resize(bool grow);

  // Unlinks a node found by FindNode, disposes of its value and key and frees it; then shrinks
  // when allowed. REQUIRES: node is in bucket.
  void RemoveNode(TjzHashNode* node, int bucket);

  void BeforeDestruction() override;

 private:
  friend struct TjzHashTableTesting;  // engine/jzhash_testing.h
  TjzHashNode* Head(int bucket) const { return static_cast<TjzHashNode*>(buckets_->Items(bucket)); }
  void ReleaseNode(TjzHashNode* node);

  bool at_minimum_ = false;
  bool can_shrink_ = false;
  int count_ = 0;
  int level_;
  int min_level_;
  DisposeDataEvent on_dispose_data_;
  TjzPointerList* buckets_;  // owned; one chain head per bucket
};

// The hash table of the engine: keys hash by their unsigned low 32 bits modulo the bucket count.
class TjzHash : public TjzBaseHashTable {
 public:
  explicit TjzHash(int level) : TjzBaseHashTable(level) {}
  // A table deleted without Free still hands every value to OnDisposeData.
  ~TjzHash() override;

  // The key's value, or nullptr when the key is absent.
  void* Get(TjzHashKey key) const;
  // False when the key is absent. Otherwise its value goes to OnDisposeData and the node is freed.
  bool Remove(TjzHashKey key);

 protected:
  void FreeKey(TjzHashKey key) override {}
  int HashKey(TjzHashKey key, int bucket_count) const override;
};

// ---------------------------------------------------------------------------------------------
// String hashes

// The ELF hash of count bytes (unsigned), at most 28 bits wide. A count of 0 or less gives 0.
// REQUIRES: bytes holds count bytes.
std::uint32_t ElfHash(const void* bytes, int count);

// The log-in's password hash: ElfHash over the password's characters as the short string holds
// them (single-byte text, the length byte not included); the empty password gives 0.
std::uint32_t PasswordHash(std::string_view characters);

// The one byte encoding of passwords on both sides of the log-in, whatever the ANSI code page in
// force: a password is hashed as its Windows-1250 bytes, cut to a short string's 255 characters.
constexpr unsigned kPasswordCodePage = 1250;

// PasswordHash of a password given as UTF-8 (the log-on dialog's text, the server's configuration).
// nullopt for bad UTF-8 or a character that Windows-1250 lacks: such a password cannot be sent.
std::optional<std::uint32_t> PasswordHashOfUtf8(std::string_view utf8);
