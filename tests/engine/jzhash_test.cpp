#include "engine/jzhash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/jzhash_testing.h"
#include "classlib/sysutils.h"
#include "platform/codepage.h"
#include "platform/oscalls.h"
#include "platform/oscalls_testing.h"

namespace {

// Keys spread over many buckets, as object addresses would be.
TjzHashKey KeyOf(int i) {
  return static_cast<TjzHashKey>(i) * 7919 + 13;
}

void* ValueOf(int i) {
  return reinterpret_cast<void*>(static_cast<std::intptr_t>(i + 1) * 16);
}

// Reaches the growth step of the table directly: the level table ends long before a test could
// fill a table that far.
class GrowableHash : public TjzHash {
 public:
  using TjzHash::TjzHash;
  void Grow() { Resize(true); }
};

TEST(TjzHashTest, StartsWithTheBucketCountOfItsLevel) {
  const struct {
    int level;
    int buckets;
    int stored_level;
  } cases[] = {{0, 59, 0}, {1, 127, 1}, {7, 8419, 7}, {15, 2157587, 15}, {16, 2157587, 15}, {-3, 59, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    TjzHash table(c.level);
    EXPECT_EQ(TjzHashTableTesting::BucketCount(table), c.buckets);
    EXPECT_EQ(table.Level(), c.stored_level);
    EXPECT_EQ(table.MinLevel(), c.stored_level);
    EXPECT_EQ(table.Count(), 0);
  }
}

TEST(TjzHashTest, The237thKeyAtLevelZeroGrowsTheTableTo127Buckets) {
  TjzHash table(0);
  for (int i = 0; i < 236; ++i) ASSERT_TRUE(table.Add(KeyOf(i), ValueOf(i)));
  EXPECT_EQ(TjzHashTableTesting::BucketCount(table), 59);  // 236 = 4 x 59: not yet more than four a bucket

  ASSERT_TRUE(table.Add(KeyOf(236), ValueOf(236)));
  EXPECT_EQ(TjzHashTableTesting::BucketCount(table), 127);
  EXPECT_EQ(table.Level(), 1);
  EXPECT_EQ(table.Count(), 237);
  // Every node moved to the bucket of its key under the new count, none lost or doubled.
  int total = 0;
  for (int b = 0; b < TjzHashTableTesting::BucketCount(table); ++b)
    total += TjzHashTableTesting::BucketLength(table, b);
  EXPECT_EQ(total, 237);
  for (int i = 0; i < 237; ++i) EXPECT_EQ(table.Get(KeyOf(i)), ValueOf(i)) << i;

  // The next level comes after 4 x 127.
  for (int i = 237; i < 508; ++i) ASSERT_TRUE(table.Add(KeyOf(i), ValueOf(i)));
  EXPECT_EQ(TjzHashTableTesting::BucketCount(table), 127);
  ASSERT_TRUE(table.Add(KeyOf(508), ValueOf(508)));
  EXPECT_EQ(TjzHashTableTesting::BucketCount(table), 257);
}

TEST(TjzHashTest, GrowsBeyondTheLastLevelToAnOddCountNotAMultipleOfThree) {
  GrowableHash table(15);
  table.Add(5, ValueOf(5));
  table.Grow();
  EXPECT_EQ(TjzHashTableTesting::BucketCount(table), 2 * 2157587 + 1);
  EXPECT_EQ(table.Level(), 15);
  EXPECT_EQ(table.Get(5), ValueOf(5));
}

// Refuses the heap block of a level-5 bucket array, and only that: pool blocks are far larger.
void* NoLevelFiveBuckets(std::size_t size) {
  if (size == static_cast<std::size_t>(kHashBucketCounts[5]) * sizeof(void*)) return nullptr;
  return std::malloc(size);
}

TEST(TjzHashTest, AGrowthWithoutMemoryKeepsTheNodeAndTheLevel) {
  TjzHash table(4);
  const int full = kHashMaxLoad * kHashBucketCounts[4];
  for (int i = 0; i < full; ++i) ASSERT_TRUE(table.Add(KeyOf(i), ValueOf(i)));
  {
    ScopedOsHook hook(&OsCalls::malloc, &NoLevelFiveBuckets);
    // The Add itself succeeds: its node is in, only the growth waits.
    EXPECT_TRUE(table.Add(KeyOf(full), ValueOf(full)));
  }
  EXPECT_EQ(table.Level(), 4);
  EXPECT_EQ(TjzHashTableTesting::BucketCount(table), kHashBucketCounts[4]);
  EXPECT_EQ(table.Count(), full + 1);
  for (int i = 0; i <= full; ++i) ASSERT_EQ(table.Get(KeyOf(i)), ValueOf(i)) << i;

  // With memory back, the next Add grows the table a level.
  EXPECT_TRUE(table.Add(KeyOf(full + 1), ValueOf(full + 1)));
  EXPECT_EQ(table.Level(), 5);
  EXPECT_EQ(TjzHashTableTesting::BucketCount(table), kHashBucketCounts[5]);
  for (int i = 0; i <= full + 1; ++i) ASSERT_EQ(table.Get(KeyOf(i)), ValueOf(i)) << i;
}

TEST(TjzHashTest, AddOfAPresentKeyKeepsTheFirstValue) {
  TjzHash table(0);
  EXPECT_TRUE(table.Add(42, ValueOf(1)));
  EXPECT_FALSE(table.Add(42, ValueOf(2)));
  EXPECT_EQ(table.Get(42), ValueOf(1));
  EXPECT_EQ(table.Count(), 1);
  EXPECT_EQ(table.Get(43), nullptr);
}

TEST(TjzHashTest, KeysThatShareTheirLow32BitsStayApart) {
  TjzHash table(0);
  const TjzHashKey low = 0x1234;
  const TjzHashKey high = static_cast<TjzHashKey>((std::uint64_t{1} << 40) | 0x1234);
  if (sizeof(TjzHashKey) < 8) GTEST_SKIP() << "keys are 32-bit here";
  ASSERT_TRUE(table.Add(low, ValueOf(1)));
  ASSERT_TRUE(table.Add(high, ValueOf(2)));
  EXPECT_EQ(table.Get(low), ValueOf(1));
  EXPECT_EQ(table.Get(high), ValueOf(2));
  EXPECT_TRUE(table.Remove(high));
  EXPECT_EQ(table.Get(low), ValueOf(1));
}

TEST(TjzHashTest, EveryValueLeavingTheTableGoesToOnDisposeData) {
  std::vector<void*> disposed;
  auto* table = new TjzHash(0);
  table->SetOnDisposeData([&disposed](TjzBaseHashTable&, void* value) { disposed.push_back(value); });
  for (int i = 0; i < 5; ++i) table->Add(KeyOf(i), ValueOf(i));

  EXPECT_FALSE(table->Remove(KeyOf(99)));
  EXPECT_TRUE(disposed.empty());
  EXPECT_TRUE(table->Remove(KeyOf(2)));
  EXPECT_EQ(disposed, std::vector<void*>{ValueOf(2)});
  EXPECT_EQ(table->Count(), 4);

  table->Clear();
  EXPECT_EQ(disposed.size(), 5u);
  EXPECT_EQ(table->Count(), 0);
  EXPECT_EQ(TjzHashTableTesting::BucketCount(*table), 59);

  table->Add(KeyOf(7), ValueOf(7));
  table->Free();
  EXPECT_EQ(disposed.back(), ValueOf(7));
  EXPECT_EQ(disposed.size(), 6u);
}

TEST(TjzHashTest, RemovalsShrinkOnlyWhenAllowedAndNeverBelowTheMinimum) {
  TjzHash fixed(0);
  for (int i = 0; i < 300; ++i) fixed.Add(KeyOf(i), ValueOf(i));
  for (int i = 0; i < 290; ++i) fixed.Remove(KeyOf(i));
  EXPECT_EQ(TjzHashTableTesting::BucketCount(fixed), 127);
  EXPECT_FALSE(fixed.CanShrink());

  TjzHash shrinking(0);
  TjzHashTableTesting::SetCanShrink(shrinking, true);
  for (int i = 0; i < 300; ++i) shrinking.Add(KeyOf(i), ValueOf(i));
  ASSERT_EQ(TjzHashTableTesting::BucketCount(shrinking), 127);
  // 127 buckets exceed 6 x the count once 21 nodes are left.
  int i = 0;
  while (shrinking.Count() > 22) shrinking.Remove(KeyOf(i++));
  EXPECT_EQ(TjzHashTableTesting::BucketCount(shrinking), 127);
  shrinking.Remove(KeyOf(i++));
  EXPECT_EQ(TjzHashTableTesting::BucketCount(shrinking), 59);
  EXPECT_EQ(shrinking.Level(), 0);
  for (int k = i; k < 300; ++k) EXPECT_EQ(shrinking.Get(KeyOf(k)), ValueOf(k));

  TjzHash at_minimum(1);
  TjzHashTableTesting::SetCanShrink(at_minimum, true);
  for (int k = 0; k < 30; ++k) at_minimum.Add(KeyOf(k), ValueOf(k));
  for (int k = 0; k < 9; ++k) at_minimum.Remove(KeyOf(k));
  EXPECT_TRUE(TjzHashTableTesting::AtMinimum(at_minimum));
  EXPECT_EQ(TjzHashTableTesting::BucketCount(at_minimum), 127);
  EXPECT_EQ(at_minimum.Level(), 1);
}

TEST(ElfHashTest, KnownValues) {
  const std::string seven_ff(7, '\xFF');
  const std::string eight_ff(8, '\xFF');
  const struct {
    const char* name;
    std::string bytes;
    std::uint32_t hash;
  } cases[] = {
      {"empty", "", 0},
      {"abc", "abc", 0x6783},
      {"printf", "printf", 0x077905A6},
      // Bytes above 127 count as unsigned; from the seventh on, the top nibble folds back in.
      {"one 0xFF", "\xFF", 0xFF},
      {"seven 0xFF", seven_ff, 0xFF},
      {"eight 0xFF", eight_ff, 0x10EF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ElfHash(c.bytes.data(), static_cast<int>(c.bytes.size())), c.hash);
  }
  EXPECT_EQ(ElfHash("abc", 0), 0u);
  EXPECT_EQ(ElfHash("abc", -1), 0u);
}

TEST(PasswordHashTest, HashesTheCharactersAsWindows1250) {
  EXPECT_EQ(PasswordHash(""), 0u);
  EXPECT_EQ(PasswordHash("abc"), 0x6783u);
  EXPECT_EQ(PasswordHashOfUtf8(""), 0u);
  EXPECT_EQ(PasswordHashOfUtf8("abc"), 0x6783u);
  // U+010D is 0xE8 in Windows-1250, whatever ANSI page is in force.
  EXPECT_EQ(PasswordHashOfUtf8("\xC4\x8D"), 0xE8u);
  const UINT acp = GetACP();
  SetACP(1252);
  EXPECT_EQ(PasswordHashOfUtf8("\xC4\x8D"), 0xE8u);
  SetACP(acp);
  // A character the page lacks, and bad UTF-8, give no hash rather than a wrong one.
  EXPECT_EQ(PasswordHashOfUtf8("\xE6\x97\xA5"), std::nullopt);
  EXPECT_EQ(PasswordHashOfUtf8("\xC4"), std::nullopt);
  // Cut to the 255 characters that a short string holds.
  EXPECT_EQ(PasswordHashOfUtf8(std::string(255, 'x') + std::string(45, 'y')),
            PasswordHash(std::string(255, 'x')));
}

}  // namespace
