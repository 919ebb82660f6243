/*
 * Keeps one current range and a stack of saved ones by moving whole records between them, and
 * packs a range into the flat byte record those slots hold. Push and PopToCurrent work as a pair
 * around a temporary range. The work is bookkeeping in memory: nothing here sends a range to the
 * server.
 */
#include "engine/jzcltbrg.h"

#include "platform/bytes.h"

void TjzTableRangeStack::Push() {
  // The flag is saved with the record, so pushing while no range is current still takes an entry,
  // and the matching pop restores that absence.
  saved_.push_back({std::move(current_), has_current_});
  ClearCurrent();
}

bool TjzTableRangeStack::Pop(TjzRangeRecord& record, bool& had_range) {
  if (saved_.empty()) {
    record.clear();
    had_range = false;
    return false;
  }
  record = std::move(saved_.back().record);
  had_range = saved_.back().has;
  saved_.pop_back();
  return true;
}

bool TjzTableRangeStack::PopToCurrent() {
  TjzRangeRecord record;
  bool had = false;
  if (!Pop(record, had)) return false;
  // The current record is replaced, never leaked: the vector owns it.
  if (had) {
    SetCurrent(std::move(record));
  } else {
    ClearCurrent();
  }
  return true;
}

void TjzTableRangeStack::Clear() {
  saved_.clear();
  ClearCurrent();
}

TjzRangeRecord MakeRangeRecord(TjzHandle cursor, std::int32_t start_fields, std::int32_t start_partial,
                               const std::uint8_t* start_key, bool start_inclusive, std::int32_t end_fields,
                               std::int32_t end_partial, const std::uint8_t* end_key, bool end_inclusive,
                               std::int32_t key_length) {
  const std::int32_t start_length = start_key != nullptr ? key_length : 0;
  const std::int32_t end_length = end_key != nullptr ? key_length : 0;
  // The fixed part takes 31 bytes. With a key length of 8 and both keys given, the record has 47
  // bytes and the end key starts at 39.
  TjzRangeRecord r(static_cast<std::size_t>(31 + start_length + end_length), 0);
  jzbytes::PutI32(r.data() + 0, static_cast<std::int32_t>(cursor));
  r[4] = 0;
  jzbytes::PutI32(r.data() + 5, start_fields);
  jzbytes::PutI32(r.data() + 9, start_partial);
  jzbytes::PutI32(r.data() + 13, start_length);
  r[17] = start_inclusive ? 1 : 0;
  jzbytes::PutI32(r.data() + 18, end_fields);
  jzbytes::PutI32(r.data() + 22, end_partial);
  jzbytes::PutI32(r.data() + 26, end_length);
  r[30] = end_inclusive ? 1 : 0;
  for (std::int32_t i = 0; i < start_length; ++i) r[static_cast<std::size_t>(31 + i)] = start_key[i];
  for (std::int32_t i = 0; i < end_length; ++i)
    r[static_cast<std::size_t>(31 + start_length + i)] = end_key[i];
  return r;
}
