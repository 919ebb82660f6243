#pragma once
// How a hash table's buckets stand, for tests of its growth and shrinking: only tests include this
// header (and the unit, which defines what it declares).

#include "engine/jzhash.h"

struct TjzHashTableTesting {
  static int BucketCount(const TjzBaseHashTable& table) { return table.buckets_->Count(); }
  // The number of nodes in one bucket; 0 outside the array.
  static int BucketLength(const TjzBaseHashTable& table, int bucket);
  // Set when a shrink was refused because the table stands at its minimum level.
  static bool AtMinimum(const TjzBaseHashTable& table) { return table.at_minimum_; }
  static void SetCanShrink(TjzBaseHashTable& table, bool value) { table.can_shrink_ = value; }
};
