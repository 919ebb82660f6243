/*
 * Turns a BLOB number, which is a byte offset in the table file, into a buffered block and an
 * offset inside it. The file's block shift splits the number, the block index is bounded by the
 * file's used blocks, and the buffer manager then reads the block under the caller's transaction.
 * The stricter route also tests the number's alignment and the block's own header before a pointer
 * is handed out. On success the caller holds the block and gives it back through the release it
 * received.
 */
#include "engine-storage/jztbblok.h"

#include "platform/bytes.h"

namespace {

constexpr unsigned char kBlobBlockSignature[4] = {'J', 'Z', 'B', 'H'};

// The block of the number, refused (33) when it is the header block or lies past the file's end.
std::uint32_t CheckedBlock(const FileInfo* fileInfo, Word64 number) {
  // Compared in 64 bits before it is narrowed: an index of 0x100000001 would otherwise pass for
  // block 1.
  const std::uint64_t block = BlockOfBLOBNumber(number, fileInfo->BlockShift);
  if (block == 0 || block >= fileInfo->UsedBlocks)
    RaiseJzExceptionFmt<EjzServerException>(ServerStringTable, kErrorBlockNumber,
                                            {fileInfo->Name, static_cast<std::int64_t>(block)});
  return static_cast<std::uint32_t>(block);
}

}  // namespace

std::uint64_t BlockOfBLOBNumber(Word64 number, std::uint32_t blockShift) {
  return ShiftRight64(number, static_cast<int>(blockShift)).Value();
}

std::uint32_t OffsetInBlock(Word64 number, std::uint32_t blockShift) {
  // Shifting right and back left clears the low bits. With a shift of 12, number 0x305C has start
  // 0x3000 and offset 0x5C, which is 92 = 28 + 64 and so a valid segment start in block 3.
  const Word64 start =
      ShiftLeft64(ShiftRight64(number, static_cast<int>(blockShift)), static_cast<int>(blockShift));
  return Low64(Subtract64(number, start));
}

bool IsValidBLOBNumber(Word64 number, std::uint32_t blockShift) {
  if (number.Value() == 0) return false;
  const std::uint32_t offset = OffsetInBlock(number, blockShift);
  return offset >= kBlobBlockHeaderSize && (offset - kBlobBlockHeaderSize) % kSegmentUnit == 0;
}

void* ReadBufferedBlock(FileInfo* fileInfo, TjzbmTransaction* transaction, std::uint32_t blockNumber,
                        bool forUpdate, TjzBlockRelease& release) {
  Assert(transaction != nullptr, "No transaction specified.");
  // Without a buffer manager there is no block to hand out: refused, never a null block.
  if (fileInfo == nullptr || fileInfo->BufferManager == nullptr)
    RaiseJzException<EjzServerException>(ServerStringTable, kErrorInvalidFileInfo);
  return fileInfo->BufferManager->ReadBufferedBlockFor(fileInfo, blockNumber, release, forUpdate,
                                                       transaction);
}

void* ReadBLOBBlockEx(FileInfo* fileInfo, TjzbmTransaction* transaction, bool forUpdate,
                      TjzBlockRelease& release, std::uint32_t& offset, Word64 number,
                      std::uint32_t& blockNumber) {
  CheckFileInfo(fileInfo, true);
  if (!IsValidBLOBNumber(number, fileInfo->BlockShift))
    RaiseJzExceptionFmt<EjzServerException>(
        ServerStringTable, kErrorBlobNumber,
        {fileInfo->Name, static_cast<std::int32_t>(number.lo), static_cast<std::int32_t>(number.hi)});
  blockNumber = CheckedBlock(fileInfo, number);
  void* block = ReadBufferedBlock(fileInfo, transaction, blockNumber, forUpdate, release);
  const auto* p = static_cast<const unsigned char*>(block);
  // The stored block number is compared as well as the signature, so a BLOB block's contents lying
  // at the wrong place in the file are refused too.
  if (std::memcmp(p, kBlobBlockSignature, 4) != 0 || jzbytes::GetU32(p + 8) != blockNumber) {
    // The caller gets no pointer when this raises, so nobody else could give the block back.
    release(block);
    RaiseJzExceptionFmt<EjzServerException>(ServerStringTable, kErrorBlobBlock,
                                            {fileInfo->Name, static_cast<std::int32_t>(blockNumber)});
  }
  offset = OffsetInBlock(number, fileInfo->BlockShift);
  return block;
}

void* ReadBLOBBlock(FileInfo* fileInfo, TjzbmTransaction* transaction, bool forUpdate,
                    TjzBlockRelease& release, std::uint32_t& offset, Word64 number) {
  std::uint32_t blockNumber = 0;
  return ReadBLOBBlockEx(fileInfo, transaction, forUpdate, release, offset, number, blockNumber);
}

// Neither the alignment nor the signature is tested here, so offset may fall anywhere in the
// block, even inside its header; the caller has to bound it.
void* ReadBlockOfBLOBNumber(FileInfo* fileInfo, TjzbmTransaction* transaction, Word64 number,
                            TjzBlockRelease& release, std::uint32_t& offset) {
  CheckFileInfo(fileInfo, true);
  const std::uint32_t blockNumber = CheckedBlock(fileInfo, number);
  void* block = ReadBufferedBlock(fileInfo, transaction, blockNumber, false, release);
  offset = OffsetInBlock(number, fileInfo->BlockShift);
  return block;
}
