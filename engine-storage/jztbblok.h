#pragma once
// BLOB block look-up: the buffered read of a table-file block under a transaction, and the read of
// the BLOB block that holds a BLOB number, checked against the number and the file.

#include <cstdint>

#include "engine-storage/jzsrbase.h"

// Segments start 28 bytes into a BLOB block, in 64-byte units.
constexpr std::uint32_t kBlobBlockHeaderSize = 28;
constexpr std::uint32_t kSegmentUnit = 64;

// A BLOB number is the byte offset of a segment in its table file: valid when it is not 0 and
// lies 28 plus a multiple of 64 bytes into its block. A number whose low word is 0xFFFFFFFF is
// "no segment".
bool IsValidBLOBNumber(Word64 number, std::uint32_t blockShift);
inline bool IsNoSegment(Word64 number) {
  return number.lo == 0xFFFFFFFF;
}
constexpr Word64 kNoSegment = {0xFFFFFFFF, 0xFFFFFFFF};
// The block of a number (64 bits, never cut) and the number's offset in it.
std::uint64_t BlockOfBLOBNumber(Word64 number, std::uint32_t blockShift);
std::uint32_t OffsetInBlock(Word64 number, std::uint32_t blockShift);

// The block that the transaction is to use, through the file's buffer manager.
// EAssertionFailed "No transaction specified." without a transaction; EjzServerException 0 for a
// missing record or one without a buffer manager.
void* ReadBufferedBlock(FileInfo* fileInfo, TjzbmTransaction* transaction, std::uint32_t blockNumber,
                        bool forUpdate, TjzBlockRelease& release);

// The block that holds the BLOB number's segment, and the segment's offset in it. Checks in order:
// a valid number (49: name, low word, high word), a block inside the file, not the header (33:
// name, block), a BLOB block: "JZBH" and its own number at offset 8 (50: name, block; the block is
// given back first).
void* ReadBLOBBlockEx(FileInfo* fileInfo, TjzbmTransaction* transaction, bool forUpdate,
                      TjzBlockRelease& release, std::uint32_t& offset, Word64 number,
                      std::uint32_t& blockNumber);
void* ReadBLOBBlock(FileInfo* fileInfo, TjzbmTransaction* transaction, bool forUpdate,
                    TjzBlockRelease& release, std::uint32_t& offset, Word64 number);
// The block of the number for reading, checked only to lie inside the file (33).
void* ReadBlockOfBLOBNumber(FileInfo* fileInfo, TjzbmTransaction* transaction, Word64 number,
                            TjzBlockRelease& release, std::uint32_t& offset);
