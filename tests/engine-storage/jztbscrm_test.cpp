/*
 * Checks the block scrambler by frozen digests, by round trips and by the table offset at which a
 * position starts. Scrambling works in place on whole 16-byte groups, and the same call with the
 * same position undoes it, so the tests call it twice. The two tables are globals shared by these
 * tests; the last test frees them and has to build them again, because the other tests read the
 * same pointers.
 */
#include "engine-storage/jztbscrm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine-storage/jztbscrm_testing.h"
#include "platform/bytes.h"
#include "tests/engine-storage/sha256.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The digests of "abc" and of the empty message are SHA-256's well-known check values. The table
// digests below rest on this helper, so a failure here makes their results meaningless.
TEST(Sha256Test, KnownDigest) {
  EXPECT_EQ(Sha256Hex("abc", 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex("", 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The tables are fixed for good: files scrambled by one build must read in every other.
TEST(BlockScrambleTest, TablesAreFrozen) {
  // The assertions end the test before a null table could reach the digest.
  ASSERT_NE(BlockScrambleTable1, nullptr);
  ASSERT_NE(BlockScrambleTable2, nullptr);
  EXPECT_EQ(Sha256Hex(BlockScrambleTable1, kScrambleTableSize),
            "4e39c0dc06aca27a98278936e4b8489502f9420630c51b105283a21561acc0e8");
  EXPECT_EQ(Sha256Hex(BlockScrambleTable2, kScrambleTableSize),
            "14b9a9a65bfb8975f5562db94684729b76b8f1d2346d0273c6faf1b35dd3ecf0");
  EXPECT_NE(std::memcmp(BlockScrambleTable1, BlockScrambleTable2, kScrambleTableSize), 0);
}

// The factor 7 is odd, so 256 neighbouring bytes all differ (3, 10, 17 ...) before the pattern
// repeats.
Bytes Pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 7 + 3);
  return b;
}

TEST(BlockScrambleTest, EveryBlockSizeRoundTripsAtEveryPlace) {
  for (std::uint32_t size : {4096u, 8192u, 16384u, 32768u, 65536u}) {
    // With 4096-byte blocks, block 256 is where the table offset is back at 0; the last number
    // times 65536 lies beyond 32 bits.
    for (std::uint64_t block : {1ull, 2ull, 255ull, 256ull, 4097ull, 0x1234567ull}) {
      SCOPED_TRACE(testing::Message() << size << " at block " << block);
      const std::uint64_t position = block * size;
      const Bytes plain = Pattern(size);
      for (auto scramble : {ScrambleWithTable1, ScrambleWithTable2}) {
        Bytes b = plain;
        scramble(b.data(), size, position);
        EXPECT_NE(b, plain);
        scramble(b.data(), size, position);
        EXPECT_EQ(b, plain);
      }
    }
  }
}

TEST(BlockScrambleTest, EveryLengthRoundTripsAndKeepsItsTail) {
  const Bytes plain = Pattern(4200);
  for (std::uint32_t length = 0; length <= 4200; ++length) {
    Bytes b = plain;
    const std::uint64_t position = 4096ull * (length % 300 + 1);
    ScrambleWithTable2(b.data(), length, position);
    const std::uint32_t whole = length / 16 * 16;
    ASSERT_TRUE(std::equal(b.begin() + whole, b.end(), plain.begin() + whole)) << length;
    // Below 16 bytes the range is empty and compares equal, so equality is expected just when no
    // whole group exists.
    ASSERT_EQ(std::equal(b.begin(), b.begin() + whole, plain.begin()), whole == 0) << length;
    ScrambleWithTable2(b.data(), length, position);
    ASSERT_EQ(b, plain) << length;
  }
}

TEST(BlockScrambleTest, OnlyWholeGroupsAreTouched) {
  const Bytes plain = Pattern(4100);
  Bytes b = plain;
  ScrambleWithTable1(b.data(), 4100, 4096);
  EXPECT_TRUE(std::equal(b.end() - 4, b.end(), plain.end() - 4));
  // 4100 is 256 groups and 4 bytes over: the last 4 stay, and the 16 before them are the final
  // group.
  EXPECT_FALSE(std::equal(b.end() - 20, b.end() - 4, plain.end() - 20));
  Bytes small = Pattern(15);
  ScrambleWithTable1(small.data(), 15, 4096);
  EXPECT_EQ(small, Pattern(15));
}

// The table offset a position starts at: the first group of zeros takes the table's bytes there.
std::uint32_t StartOffset(std::uint64_t position) {
  Bytes zeros(16, 0);
  ScrambleWithTable1(zeros.data(), 16, position);
  for (std::uint32_t t = 0; t < kScrambleTableSize; t += 16)
    if (std::memcmp(zeros.data(), BlockScrambleTable1 + t, 16) == 0) return t;
  return 0xFFFFFFFF;
}

TEST(BlockScrambleTest, TheTableOffsetFollowsThePosition) {
  EXPECT_EQ(StartOffset(0), 0u);
  EXPECT_EQ(StartOffset(4096ull * 256), 0u);
  // One step of 4096 moves the start back by a 16-byte group, 4096 - 16 = 4080, so 256 steps come
  // round to 0.
  EXPECT_EQ(StartOffset(4096), 4080u);
  EXPECT_EQ(StartOffset(8192), 4064u);
  EXPECT_EQ(StartOffset(0x100000000ull + 4096), 4080u);  // the low 32 bits only

  // A 65536-byte block at offset 0 uses the whole table 16 times over.
  Bytes zeros(65536, 0);
  ScrambleWithTable2(zeros.data(), 65536, 0);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(std::memcmp(zeros.data() + i * kScrambleTableSize, BlockScrambleTable2, kScrambleTableSize), 0)
        << i;
}

}  // namespace

namespace {

int g_zeroed_blocks = 0;
void ExpectZeroed(const void* block, int size) {
  const auto* p = static_cast<const unsigned char*>(block);
  // A block with a nonzero byte is left uncounted, so the total falls short.
  for (int i = 0; i < size; ++i)
    if (p[i] != 0) return;
  ++g_zeroed_blocks;
}

TEST(BlockScrambleTest, TablesAreZeroedBeforeReleaseAndRebuiltTheSame) {
  const std::string h1 = Sha256Hex(BlockScrambleTable1, kScrambleTableSize);
  const std::string h2 = Sha256Hex(BlockScrambleTable2, kScrambleTableSize);
  g_zeroed_blocks = 0;
  FreeScrambleTablesObserved(ExpectZeroed);
  EXPECT_EQ(g_zeroed_blocks, 3);
  EXPECT_EQ(BlockScrambleTable1, nullptr);
  EXPECT_EQ(BlockScrambleTable2, nullptr);
  EXPECT_EQ(BlockScrambleState, nullptr);
  BuildScrambleTables();
  EXPECT_EQ(Sha256Hex(BlockScrambleTable1, kScrambleTableSize), h1);
  EXPECT_EQ(Sha256Hex(BlockScrambleTable2, kScrambleTableSize), h2);
}

}  // namespace
