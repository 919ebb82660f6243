#pragma once
// BLOB segment engines: read a range of a BLOB, write a range into it (growing it), and truncate
// it, over the segments of a table file's BLOB blocks. The current engine's content segments have
// any size up to the maximum; the older engine's are all full but the last.

#include <cstdint>
#include <functional>
#include <string>

#include "engine-storage/jztbblok.h"
#include "engine/jzllbase.h"

// On-disk layouts, little-endian, at any offset of a BLOB block:
// Segment header, 20 bytes (lookup and content segments):
//   0 kind u8 ('C' content, 'L' lookup; 'H' on the older engine's rebuilt lookup chains); 1 unused;
//   2 SegmentLength u16 (the whole segment); 4 Owner u64 (the BLOB's header segment);
//   12 Next u64 (the next segment of the same chain; low word 0xFFFFFFFF for none)
// Header segment (the BLOB number a record holds):
//   0 kind u8 ('H' live, 'D' deleted); 1 unused; 2 SegmentLength u16; 4 BLOBLength u32;
//   8 SegmentCount i32 (content segments; -1 file BLOB, -2 linked BLOB); 12 FirstLookup u64;
//   20 payload: file BLOB: the file name as a short string; linked BLOB: the table name as a short
//   string, then the 8-byte BLOB number in that table
// Lookup entry, 12 bytes from offset 20 of a lookup segment: segment u64, bytes used u32;
//   (SegmentLength - 20) div 12 entries a segment.
// Content segment: data from offset 20, SegmentLength - 20 bytes of room.
constexpr std::uint32_t kSegmentHeaderSize = 20;
constexpr std::uint32_t kLookupEntrySize = 12;
constexpr std::int32_t kFileBlob = -1;
constexpr std::int32_t kLinkedBlob = -2;
constexpr std::int32_t kMaxBlobSize = 0x7FFFFFFF;

// Reads a linked BLOB's bytes from the table it lives in: (table name, BLOB number in that table,
// offset, length, destination, bytes read) returning a result code.
using BLOBLinkReader =
    std::function<std::int32_t(const std::string& table, Word64 number, std::uint32_t offset,
                               std::uint32_t length, void* destination, std::uint32_t& bytesRead)>;

// The directory that file BLOBs' names are taken relative to. A name is opened only inside it:
// absolute names, drive names and ".." are refused, and the resolved path must lie inside the
// resolved directory. Empty (the default): file BLOBs cannot be read. Thread: set before use.
void SetFileBLOBDirectory(const std::string& directory);
const std::string& FileBLOBDirectory();

// Segment arithmetic of the older layout: the segment (from 1) that holds byte n - 1 of a BLOB
// whose segments hold payload bytes each, and the bytes used in it; n = 0 gives (1, 0).
struct FixedPosition {
  std::uint32_t segment;
  std::uint32_t used;
};
FixedPosition FixedSegmentPosition(std::uint32_t n, std::uint32_t payload);
// The older layout's payload: ((block size - 28) rounded down to 64) - 20 (4012 for 4096 bytes).
std::uint32_t FixedSegmentPayload(const FileInfo* fileInfo);
// Lookup entries to ask room for, for n bytes: n x 2 div MaxSegmentSize + 1.
std::uint32_t LookupEntriesFor(const FileInfo* fileInfo, std::uint32_t n);

// The engines keep no state; every call is given the file and the transaction whose copies it
// reads and changes. Every length, offset and link read from the file is checked against its
// segment, its block and the file, and every walk is bounded by the BLOB's own counts: a damaged
// file gives EjzServerException 51 (or 33, 49, 50 for numbers that leave the file), never a read
// outside a block or an endless walk. Blocks changed before a failure stay changed under the
// transaction (a rollback undoes them); every block read is given back before an error leaves.
// Errors carry the file name and the BLOB number's words: 48 (high, low); 49, 51, 52, 53, 54
// (low, high).
// REQUIRES: the file is open with a buffer manager and a segment allocator; transaction not null.
class TjzBaseBLOBEngine : public TjzObject {
 public:
  // Reads up to length bytes at offset: bytesRead = min(length, BLOBLength - offset), 0 at or past
  // the end. A linked BLOB is read through linkReader, a file BLOB from its file (result codes
  // 15440 to 15442 for its failures); the result code is 0 otherwise. A length of 0 reads nothing
  // and looks at nothing.
  virtual void Read(FileInfo* fileInfo, TjzbmTransaction* transaction, Word64& number, std::uint32_t offset,
                    std::uint32_t length, const BLOBLinkReader& linkReader, void* destination,
                    std::uint32_t& bytesRead, std::int32_t& resultCode) = 0;
  // Cuts the BLOB to newLength and frees the segments past it. The same length changes nothing
  // (also for a deleted BLOB). Errors in order: 48 deleted, 51 not a header, 54 file or linked
  // BLOB, 52 newLength above the length.
  virtual void Truncate(FileInfo* fileInfo, TjzbmTransaction* transaction, Word64& number,
                        std::uint32_t newLength) = 0;
  // Writes length bytes of source at offset, growing the BLOB. Errors: 115 when offset + length
  // passes 0x7FFFFFFF (the sum taken in 64 bits), 48 deleted, 51 not a header, 54 file or linked
  // BLOB, 53 offset past the length.
  virtual void Write(FileInfo* fileInfo, TjzbmTransaction* transaction, Word64& number, std::uint32_t offset,
                     std::uint32_t length, const void* source) = 0;
};

class TjzBLOBEngine : public TjzBaseBLOBEngine {
 public:
  void Read(FileInfo* fileInfo, TjzbmTransaction* transaction, Word64& number, std::uint32_t offset,
            std::uint32_t length, const BLOBLinkReader& linkReader, void* destination,
            std::uint32_t& bytesRead, std::int32_t& resultCode) override;
  void Truncate(FileInfo* fileInfo, TjzbmTransaction* transaction, Word64& number,
                std::uint32_t newLength) override;
  void Write(FileInfo* fileInfo, TjzbmTransaction* transaction, Word64& number, std::uint32_t offset,
             std::uint32_t length, const void* source) override;
};

class Tjz210BLOBEngine : public TjzBaseBLOBEngine {
 public:
  void Read(FileInfo* fileInfo, TjzbmTransaction* transaction, Word64& number, std::uint32_t offset,
            std::uint32_t length, const BLOBLinkReader& linkReader, void* destination,
            std::uint32_t& bytesRead, std::int32_t& resultCode) override;
  void Truncate(FileInfo* fileInfo, TjzbmTransaction* transaction, Word64& number,
                std::uint32_t newLength) override;
  void Write(FileInfo* fileInfo, TjzbmTransaction* transaction, Word64& number, std::uint32_t offset,
             std::uint32_t length, const void* source) override;
};

// True when the lookup entry holds no segment: its first word 0xFFFFFFFF, its number 0, or all
// three words 0x30303030 or all 0x46464646 (fresh block memory).
bool IsEmptyLookupEntry(const unsigned char* entry);

// The start-up instances; nullptr outside this unit's life.
extern TjzBLOBEngine* BLOBEngine;
extern Tjz210BLOBEngine* BLOBEngine210;

// Unit start-up and exit, called from the storage side's start-up and exit only.
namespace unit_jztbblob {
// Creates BLOBEngine, then BLOBEngine210.
void Initialize();
// Frees BLOBEngine, then BLOBEngine210, and clears both.
void Finalize();
}  // namespace unit_jztbblob
