#include "engine/jzhash.h"

#include <string>

#include "engine/jzhash_testing.h"
#include "classlib/sysutils.h"
#include "platform/codepage.h"

namespace {

int ClampLevel(int level) {
  if (level < 0) return 0;
  if (level >= kHashLevelCount) return kHashLevelCount - 1;
  return level;
}

// Beyond the table of levels: about twice as many buckets, odd and not a multiple of 3.
int GrownBucketCount(int n) {
  const std::int64_t grown = 2 * static_cast<std::int64_t>(n) + 1;
  const std::int64_t count = grown % 3 == 0 ? grown + 2 : grown;
  // A bucket array of 2^31 entries cannot be had anyway; stay where we are instead of wrapping.
  return count > 0x7FFFFFFF ? n : static_cast<int>(count);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TjzBaseHashTable

TjzBaseHashTable::TjzBaseHashTable(int level)
    : level_(ClampLevel(level)), min_level_(level_), buckets_(new TjzPointerList()) {
  buckets_->SetCount(kHashBucketCounts[level_]);
}

TjzBaseHashTable::~TjzBaseHashTable() {
  // Only nodes of a table deleted without Free (or TjzHash's destructor) are left here; their
  // keys and values can no longer be handed to the descendant.
  for (int b = 0; b < buckets_->Count(); ++b) {
    for (TjzHashNode* node = Head(b); node != nullptr;) {
      TjzHashNode* next = node->next;
      delete node;
      node = next;
    }
  }
  delete buckets_;
}

void TjzBaseHashTable::BeforeDestruction() {
  Clear();
  TjzObject::BeforeDestruction();
}

int TjzHashTableTesting::BucketLength(const TjzBaseHashTable& table, int bucket) {
  if (bucket < 0 || bucket >= table.buckets_->Count()) return 0;
  int n = 0;
  for (const TjzHashNode* node = table.Head(bucket); node != nullptr; node = node->next) ++n;
  return n;
}

TjzHashNode* TjzBaseHashTable::FindNode(TjzHashKey key, int& bucket) const {
  bucket = HashKey(key, buckets_->Count());
  for (TjzHashNode* node = Head(bucket); node != nullptr; node = node->next) {
    if (KeysEqual(node->key, key)) return node;
  }
  return nullptr;
}

bool TjzBaseHashTable::Add(TjzHashKey key, void* value) {
  int bucket = 0;
  if (FindNode(key, bucket) != nullptr) return false;
  TjzHashNode* node = CreateNode();
  node->key = key;
  node->value = value;
  node->next = Head(bucket);
  buckets_->SetItem(bucket, node);
  ++count_;
  if (count_ > kHashMaxLoad * buckets_->Count()) {
    try {
      Resize(true);
    } catch (const EOutOfMemory&) {
      // The node is in; the table only runs fuller than it would like until the next Add.
    }
  }
  return true;
}

void TjzBaseHashTable::ReleaseNode(TjzHashNode* node) {
  // The node is out of the table already, so a handler that looks at the table sees it gone.
  if (on_dispose_data_) on_dispose_data_(*this, node->value);
  FreeKey(node->key);
  node->Free();
}

void TjzBaseHashTable::RemoveNode(TjzHashNode* node, int bucket) {
  TjzHashNode* previous = nullptr;
  for (TjzHashNode* n = Head(bucket); n != nullptr && n != node; n = n->next) previous = n;
  if (previous == nullptr) {
    buckets_->SetItem(bucket, node->next);
  } else {
    previous->next = node->next;
  }
  node->next = nullptr;
  --count_;
  ReleaseNode(node);
  if (can_shrink_ && !at_minimum_ && count_ > 10 &&
      static_cast<std::int64_t>(buckets_->Count()) > 6 * static_cast<std::int64_t>(count_)) {
    Resize(false);
  }
}

void TjzBaseHashTable::Clear() {
  for (int b = 0; b < buckets_->Count(); ++b) {
    // The chain is taken out first: a handler that reaches the table meets an empty bucket.
    TjzHashNode* node = Head(b);
    buckets_->SetItem(b, nullptr);
    while (node != nullptr) {
      TjzHashNode* next = node->next;
      node->next = nullptr;
      --count_;
      ReleaseNode(node);
      node = next;
    }
  }
  count_ = 0;
}

void TjzBaseHashTable::Resize(bool grow) {
  at_minimum_ = false;
  int new_level = level_;
  int new_count = 0;
  if (grow) {
    if (level_ >= kHashLevelCount - 1) {
      new_count = GrownBucketCount(buckets_->Count());
    } else {
      ++new_level;
      new_count = kHashBucketCounts[new_level];
    }
  } else {
    if (level_ <= min_level_) {
      at_minimum_ = true;
      return;
    }
    --new_level;
    new_count = kHashBucketCounts[new_level];
  }
  if (new_count == buckets_->Count()) return;

  // The new array first: when it cannot be had, the table stays as it was.
  auto* fresh = new TjzPointerList();
  try {
    fresh->SetCount(new_count);
  } catch (...) {
    delete fresh;
    throw;
  }
  level_ = new_level;
  for (int b = 0; b < buckets_->Count(); ++b) {
    for (TjzHashNode* node = Head(b); node != nullptr;) {
      TjzHashNode* next = node->next;
      const int target = HashKey(node->key, new_count);
      node->next = static_cast<TjzHashNode*>(fresh->Items(target));
      fresh->SetItem(target, node);
      node = next;
    }
  }
  delete buckets_;
  buckets_ = fresh;
}

// ---------------------------------------------------------------------------------------------
// TjzHash

TjzHash::~TjzHash() {
  Clear();
}

void* TjzHash::Get(TjzHashKey key) const {
  int bucket = 0;
  const TjzHashNode* node = FindNode(key, bucket);
  return node != nullptr ? node->value : nullptr;
}

bool TjzHash::Remove(TjzHashKey key) {
  int bucket = 0;
  TjzHashNode* node = FindNode(key, bucket);
  if (node == nullptr) return false;
  RemoveNode(node, bucket);
  return true;
}

int TjzHash::HashKey(TjzHashKey key, int bucket_count) const {
  return static_cast<int>(static_cast<std::uint32_t>(key) % static_cast<std::uint32_t>(bucket_count));
}

// ---------------------------------------------------------------------------------------------
// String hashes

std::uint32_t ElfHash(const void* bytes, int count) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::uint32_t h = 0;
  for (int i = 0; i < count; ++i) {
    h = (h << 4) + p[i];
    const std::uint32_t g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

std::uint32_t PasswordHash(std::string_view characters) {
  return ElfHash(characters.data(), static_cast<int>(characters.size()));
}

std::optional<std::uint32_t> PasswordHashOfUtf8(std::string_view utf8) {
  const std::optional<std::string> bytes = Utf8ToCodePage(utf8, kPasswordCodePage);
  if (!bytes) return std::nullopt;
  const ShortString password(*bytes);
  return PasswordHash(password.View());
}
