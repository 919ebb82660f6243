#pragma once
// The ranges of a table: the range the server holds now and a stack of saved ones, so that a key
// search can put its own range in force and give the table's back afterwards.

#include <cstdint>
#include <vector>

#include "engine/jzllbase.h"
#include "engine/jzlleng.h"

// A range as its record (cursor, direct key, start and end field counts, partial lengths, key
// lengths, inclusive flags, then the two keys); see MakeRangeRecord.
using TjzRangeRecord = std::vector<std::uint8_t>;

class TjzTableRangeStack : public TjzObject {
 public:
  TjzTableRangeStack() = default;
  ~TjzTableRangeStack() override { Clear(); }

  void SetCurrent(TjzRangeRecord record) {
    current_ = std::move(record);
    has_current_ = true;
  }
  void ClearCurrent() {
    current_.clear();
    has_current_ = false;
  }
  bool HasCurrent() const { return has_current_; }
  const TjzRangeRecord& Current() const { return current_; }
  bool IsEmpty() const { return saved_.empty(); }
  // The current range is saved; none is current afterwards.
  void Push();
  // The top saved range (false when none), unlinked from the stack.
  bool Pop(TjzRangeRecord& record, bool& had_range);
  // As Pop, the range becoming the current one again.
  bool PopToCurrent();
  void Clear();

 private:
  struct Saved {
    TjzRangeRecord record;
    bool has;
  };
  TjzRangeRecord current_;
  bool has_current_ = false;
  std::vector<Saved> saved_;
};

// The record of one range on a cursor. A key of nullptr is absent (length 0).
TjzRangeRecord MakeRangeRecord(TjzHandle cursor, std::int32_t start_fields, std::int32_t start_partial,
                               const std::uint8_t* start_key, bool start_inclusive, std::int32_t end_fields,
                               std::int32_t end_partial, const std::uint8_t* end_key, bool end_inclusive,
                               std::int32_t key_length);
