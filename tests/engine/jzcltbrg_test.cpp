/*
 * Checks the byte layout that MakeRangeRecord gives a key range, and how TjzTableRangeStack saves
 * the current range and restores it. The records are plain byte vectors, so the tests compare them
 * byte for byte. On the stack, Push moves the current range away and PopToCurrent brings back the
 * one saved last.
 */
#include "engine/jzcltbrg.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RangeRecord, LaysOutBothBoundsAfterTheirHeader) {
  const std::uint8_t start[3] = {0xA1, 0xA2, 0xA3};
  const std::uint8_t end[3] = {0xB1, 0xB2, 0xB3};
  // The last argument, 3, is the key length of both bounds. The cursor is written with its low
  // byte first.
  const TjzRangeRecord r = MakeRangeRecord(0x01020304, 2, 0, start, true, 1, 5, end, false, 3);
  const Bytes want = {
      0x04, 0x03, 0x02, 0x01,  // cursor
      0x00,                    // direct key
      0x02, 0x00, 0x00, 0x00,  // start field count
      0x00, 0x00, 0x00, 0x00,  // start partial length
      0x03, 0x00, 0x00, 0x00,  // start key length
      0x01,                    // start inclusive
      0x01, 0x00, 0x00, 0x00,  // end field count
      0x05, 0x00, 0x00, 0x00,  // end partial length
      0x03, 0x00, 0x00, 0x00,  // end key length
      0x00,                    // end exclusive
      0xA1, 0xA2, 0xA3, 0xB1, 0xB2, 0xB3,
  };
  EXPECT_EQ(r, want);
}

TEST(RangeRecord, AnAbsentBoundHasLengthZeroAndNoBytes) {
  const std::uint8_t end[2] = {7, 8};
  const TjzRangeRecord r = MakeRangeRecord(9, 0, 0, nullptr, true, 1, 0, end, true, 2);
  // The fixed header takes 31 bytes and the end key 2. A null start adds none, so the end key
  // begins at offset 31.
  ASSERT_EQ(r.size(), 33u);
  EXPECT_EQ(r[13], 0);
  EXPECT_EQ(r[26], 2);
  EXPECT_EQ(r[31], 7);
  EXPECT_EQ(r[32], 8);
}

TEST(TableRangeStack, PushSavesTheCurrentRangeAndPopToCurrentGivesItBack) {
  TjzTableRangeStack stack;
  EXPECT_FALSE(stack.HasCurrent());
  EXPECT_TRUE(stack.IsEmpty());
  stack.SetCurrent({1, 2, 3});
  stack.Push();
  EXPECT_FALSE(stack.HasCurrent());
  EXPECT_FALSE(stack.IsEmpty());
  stack.SetCurrent({9});
  stack.Push();  // a second level
  stack.Push();  // no current range is saved as none
  // True says that a level was taken off, even when that level holds no range.
  EXPECT_TRUE(stack.PopToCurrent());
  EXPECT_FALSE(stack.HasCurrent());
  EXPECT_TRUE(stack.PopToCurrent());
  EXPECT_EQ(stack.Current(), (TjzRangeRecord{9}));
  EXPECT_TRUE(stack.PopToCurrent());
  EXPECT_EQ(stack.Current(), (TjzRangeRecord{1, 2, 3}));
  EXPECT_TRUE(stack.IsEmpty());
  EXPECT_FALSE(stack.PopToCurrent());
  TjzRangeRecord record;
  // Starts as true, so the false below must have been written by Pop.
  bool had = true;
  EXPECT_FALSE(stack.Pop(record, had));
  EXPECT_FALSE(had);
  // Leaves one saved level for Clear to drop.
  stack.Push();
  stack.Clear();
  EXPECT_TRUE(stack.IsEmpty());
  EXPECT_FALSE(stack.HasCurrent());
}

}  // namespace
