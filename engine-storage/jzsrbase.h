#pragma once
// The buffer manager's pieces: the open-file record with its file access and header check, the
// scrambled block read, RAM pages with their per-transaction copies, the page index of a file,
// page reuse and swapping, and block memory with its pools and RAM accounting.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/jzllbase.h"
#include "engine/jzllexcp.h"

class TjzBufferManager;
class TjzbmRAMPage;
class TjzbmModifiedBlock;
class TjzbmTransaction;
struct FileInfo;

// A file's segment allocator: places BLOB segments in the BLOB blocks of its file and takes them
// back. Owned by the file record, freed when the file closes.
class TjzBLOBResourceManager : public TObject {
 public:
  // Places a segment of at least minimumSize and at most size bytes at block offset 28 plus a
  // multiple of 64 of a BLOB block, sets its SegmentLength, and returns its BLOB number and (in
  // size) the bytes granted. Granted sizes are at least 64 bytes.
  virtual void NewSegment(FileInfo* fileInfo, TjzbmTransaction* transaction, Word64& blobNumber,
                          std::uint32_t minimumSize, std::uint32_t& size) = 0;
  virtual void DeleteSegment(FileInfo* fileInfo, TjzbmTransaction* transaction, Word64 blobNumber) = 0;
};

// A failure of the file hooks: ErrorCode is one of the four file-access codes (kErrorFileOpen,
// kErrorFileClose, kErrorFileRead, kErrorFilePosition); the message names the
// file and the system's reason.
class EjzTableFileError : public EjzServerException {
 public:
  EjzTableFileError(std::int32_t code, std::string message) : EjzServerException(code, std::move(message)) {}
};

// The file access under the buffer manager. Each failure raises EjzTableFileError with its code.
// The default hooks reach the files through the platform layer; tests hand in files of their own.
// Thread: one call per file at a time (the buffer manager's padlock serialises them).
class TjzTableFileHooks {
 public:
  virtual ~TjzTableFileHooks() = default;
  // openMode 0 read, 1 write, 2 read and write. shareMode is advisory: the system has no share
  // locks. writeThrough makes every write reach the disk before it returns.
  virtual std::intptr_t Open(const std::string& path, std::uint8_t openMode, std::uint8_t shareMode,
                             bool create, bool writeThrough) = 0;
  virtual void Close(std::intptr_t handle) = 0;
  virtual void Position(std::intptr_t handle, std::uint64_t position) = 0;
  // Returns the bytes read, fewer at the end of the file.
  virtual std::uint32_t Read(std::intptr_t handle, std::uint32_t count, void* buffer) = 0;
  // The read-only attribute of an existing file.
  virtual bool IsReadOnly(const std::string& path) = 0;
  // The file-system name of the file's volume ("FAT32", "NTFS", ...); false when unavailable.
  virtual bool VolumeFileSystem(const std::string& path, std::string& name) = 0;
  // The path of an existing file with links, "." and ".." resolved; false when there is none.
  virtual bool ResolvePath(const std::string& path, std::string& resolved) = 0;
};

// The hooks over the platform layer's files.
TjzTableFileHooks& DefaultTableFileHooks();

// The store that takes blocks of temporary files (and their copies) out of RAM.
class TjzTempStorage {
 public:
  virtual ~TjzTempStorage() = default;
  virtual bool IsFull() = 0;
  virtual bool HasRoomFor(int blocks) = 0;
  virtual void FetchBlock(std::int32_t position, void* destination) = 0;
  virtual void DropBlock(std::int32_t position) = 0;
  virtual std::int32_t StoreBlock(const void* source) = 0;
};

constexpr std::uint32_t kFileInfoSignature = 0xFF15FABB;
constexpr std::uint8_t kAttrTemporary = 2;
constexpr int kFileHeaderCheckSize = 1036;
constexpr std::int32_t kLibraryFileVersion = kEngineVersion;
// The longest full path a file record takes; longer ones are refused, never cut.
constexpr int kMaxTablePath = 255;

// Header block (block 0) of a table file, the fields read here (little-endian):
//   0 signature 'J' 'Z' 0x02 'H' (u32 0x48025A4A; 'J' 'Z' 'F' 'H' is a version 1.0 file)
//   4 0xFFFFFFFF; 8 0; 16 block size; 20 scrambled (1); 24 block shift; 28 used blocks;
//   56 and 60 kept as HeaderWord56 and HeaderWord60; 120 engine version x 10000.
constexpr std::uint32_t kFileSignature = 0x48025A4A;
constexpr std::uint32_t kFileSignature10 = 0x48465A4A;

// One open table file. Made by NewFileInfo, freed by DisposeFileInfo.
struct FileInfo {
  std::uint32_t Signature = 0;
  std::intptr_t Handle = -1;  // -1 while closed; a temporary file's is the record's own address
  std::uint32_t BlockSize = 0;
  std::uint32_t BlockSizeKB = 0;
  std::uint32_t BlockShift = 0;
  std::uint32_t UsedBlocks = 0;
  std::uint32_t HeaderWord56 = 0;
  std::uint32_t HeaderWord60 = 0;
  TjzBufferManager* BufferManager = nullptr;  // not owned; nullptr for a file read directly
  std::string Name;                           // the full path
  std::uint8_t OpenMode = 0;
  std::uint8_t ShareMode = 0;
  bool WriteThrough = false;
  bool UseSecondScrambleTable = false;
  bool Scrambled = false;
  TjzBLOBResourceManager* SegmentAllocator = nullptr;  // owned; freed at close
  std::uint32_t MaxBlocks = 0;
  std::uint32_t MaxSegmentSize = 0;
  TjzbmRAMPage* PageListTail = nullptr;  // the file's pages, newest at the head
  TjzbmRAMPage* PageListHead = nullptr;
  TjzbmRAMPage* HeaderPage = nullptr;
  void* LastIndexNode = nullptr;
  void* PageDirectory[256] = {};
  TObject* OwnedObject = nullptr;  // owned; freed at close
  std::int32_t FileVersion = 0;
  std::int32_t Reserved = -1;
  std::uint8_t Attributes = 0;
  TjzTempStorage* TempStorage = nullptr;  // not owned
  TjzTableFileHooks* Hooks = nullptr;     // not owned; the default hooks when nullptr
};

// A record for the path with its extension replaced by the given one (at most 3 characters), or
// with the path as it stands when keepName is set. The name is the full path, resolved against the
// current directory. Errors: EjzServerException 0 for a full path longer than kMaxTablePath.
// REQUIRES: hooks, when given, outlive the record.
FileInfo* NewFileInfo(std::string_view path, std::string_view extension, TjzBufferManager* bufferManager,
                      TjzTableFileHooks* hooks = nullptr, bool keepName = false);
// Frees the record (nothing for nullptr). REQUIRES: it is closed.
void DisposeFileInfo(FileInfo* fileInfo);

// Each of these first checks the record: it exists, carries the signature, has a name, and is open
// (Handle not -1) or closed, as stated; otherwise EjzServerException 0.
void CheckFileInfo(const FileInfo* fileInfo, bool mustBeOpen);
// On a closed record. A temporary file takes its own address as handle; otherwise a file with the
// read-only attribute (when not creating) is opened with mode 0 and share mode 1. Raises the
// hooks' errors.
void OpenTableFile(FileInfo* fileInfo, std::uint8_t openMode, std::uint8_t shareMode, bool create,
                   bool writeThrough);
// On an open record: closes the file (not a temporary one), frees the segment allocator and the
// owned object.
void CloseTableFile(FileInfo* fileInfo);
void PositionTableFile(FileInfo* fileInfo, std::uint64_t position);
std::uint32_t ReadTableFile(FileInfo* fileInfo, std::uint32_t count, void* buffer);
// Position, then read; fewer bytes than asked: EjzServerException 5 with the name and the count.
void ReadTableFileExact(FileInfo* fileInfo, std::uint64_t position, std::uint32_t count, void* buffer);
// ReadTableFileExact, then unscrambles (never at position 0) when the file is scrambled.
void ReadScrambledBlock(FileInfo* fileInfo, std::uint64_t position, std::uint32_t count, void* buffer);
// The current signature passes; the version 1.0 one raises 113 (name, signature as a number);
// anything else 32 (name).
void CheckFileSignature(const FileInfo* fileInfo, std::uint32_t signature);
// The largest file its volume allows: FAT32 0xFFFFFFFE, NTFS all 64 bits, FAT16 0x7FFFFFFF, CDFS 0,
// FAT 1,457,664 on "A:\" and 0x7FFFFFFF elsewhere; 0 when the volume cannot be asked; any other
// file system has no limit of its own (all 64 bits).
Word64 MaxFileSizeFor(const FileInfo* fileInfo);
// (BlockSize - 48) div 64 x 64.
std::uint32_t MaxSegmentSizeFor(const FileInfo* fileInfo);

// What a block read hands out with the block: the page to give it back to.
// Calling it (with the block's address) gives the block back; it must be called exactly once.
struct TjzBlockRelease {
  TjzbmRAMPage* page = nullptr;
  void operator()(void*& block) const;
  explicit operator bool() const { return page != nullptr; }
};

// The transaction as the buffer manager sees it: its current level (0 upward), the copies made at
// each level (newest first) and the pages it has changed. Its other life (commit, rollback) is the
// transaction layer's. Thread: one thread at a time.
class TjzbmTransaction {
 public:
  TjzbmTransaction() = default;
  ~TjzbmTransaction() = default;
  TjzbmTransaction(const TjzbmTransaction&) = delete;
  TjzbmTransaction& operator=(const TjzbmTransaction&) = delete;

  int CurrentLevel() const { return level_; }
  // The newest page of the transaction's page list, or nullptr.
  TjzbmRAMPage* FirstPage() const { return pages_; }

 private:
  friend struct TjzbmTransactionTesting;  // engine-storage/jzsrbase_testing.h
  friend struct TjzBufferManagerTesting;
  friend class TjzbmRAMPage;
  friend class TjzBufferManager;
  int level_ = 0;
  std::vector<TjzbmModifiedBlock*> level_heads_;
  TjzbmRAMPage* pages_ = nullptr;
};

// A copy of a page's block made for one transaction level.
class TjzbmModifiedBlock : public TjzObject {
 public:
  void* Block = nullptr;           // nullptr while in temporary storage
  std::int32_t TempPosition = -1;  // -1 while in memory
  TjzbmModifiedBlock* LevelNext = nullptr;
  TjzbmModifiedBlock* LevelPrev = nullptr;
  TjzbmModifiedBlock* OlderCopy = nullptr;
  int Level = 0;
  TjzbmRAMPage* Page = nullptr;
};

// One block of a file held in RAM, with the copies of the transaction that changes it.
// Fields are guarded by the buffer manager's padlock, UseCount is changed with atomic operations.
class TjzbmRAMPage : public TjzObject {
 public:
  TjzbmRAMPage(TjzBufferManager* manager, std::uint32_t blockNumber, FileInfo* fileInfo);
  ~TjzbmRAMPage() override;

  // Gives back a block handed out by the page and clears the caller's reference. The count must be
  // above 0 and the address the page's block, its newest or its second newest copy; otherwise
  // EAssertionFailed ("Assertion failure").
  void Release(void*& block);

  std::uint32_t LastAccess = 0xFFFFFFFF;
  bool IsNew = true;
  std::atomic<std::int32_t> UseCount{0};
  void* Block = nullptr;
  std::uint32_t SwappedLevels = 0;
  TjzbmModifiedBlock* ModifiedBlocks = nullptr;  // the newest copy
  std::uint32_t BlockNumber = 0xFFFFFFFF;
  std::uint32_t BlockSize = 0;
  std::uint8_t BlockSizeIndex = 0;
  std::int32_t TempPosition = -1;
  TjzBufferManager* BufferManager = nullptr;
  FileInfo* File = nullptr;
  TjzbmRAMPage* FilePrev = nullptr;  // toward the file list's tail (older)
  TjzbmRAMPage* FileNext = nullptr;  // toward its head (newer)
  void* LastHandedOut = nullptr;
  TjzbmRAMPage* MruNext = nullptr;  // toward the MRU end
  TjzbmRAMPage* MruPrev = nullptr;  // toward the LRU end
  bool NotTemporary = true;
  TjzbmTransaction* Owner = nullptr;
  TjzbmRAMPage* TxnNext = nullptr;
  TjzbmRAMPage* TxnPrev = nullptr;
  bool OnReuseList = false;
};

// The buffer manager: the pages of its files in most-recently-used order, a list of pages free
// for reuse, and the RAM they take. Pages and copies come from block memory of the five block
// sizes (pools made on first use).
// A page in use (handed out and not given back) is never recycled or swapped out, however long
// ago it was handed out; a recycled page is cleared of its old owner before it takes a new one.
// Thread: any; every operation holds the padlock, including a page's Release.
class TjzBufferManager : public TjzObject {
 public:
  // maxRAM: the bytes of block memory past which pages are recycled.
  explicit TjzBufferManager(std::uint64_t maxRAM, TjzTempStorage* sharedTempStorage = nullptr);
  // Frees every page (none may be in use).
  ~TjzBufferManager() override;

  // The address of the block that the transaction is to use (its own copy when it changes it),
  // and the release to give it back with. Block number 0xFFFFFFFF asks for the header of a file
  // just opened: it is checked and read (LoadBlockFromFile) and the file's fields filled.
  // Raises the file and header errors (0, 5, 32, 113, 200, and the hooks' errors); a page that
  // could not be loaded is freed again. EAssertionFailed when another transaction owns the page.
  // REQUIRES: transaction is not nullptr.
  void* ReadBufferedBlockFor(FileInfo* fileInfo, std::uint32_t blockNumber, TjzBlockRelease& release,
                             bool forUpdate, TjzbmTransaction* transaction);
  bool RAMLimitReached(std::uint32_t size) const;

  // Block memory of a size: 0 gives nullptr; the five block sizes come from their pools, others
  // from the heap; filled with 0x46 and counted in RAMUsed. REQUIRES: the padlock is held.
  void* AllocBlockMemory(std::uint32_t size);
  void FreeBlockMemory(void* block, std::uint32_t size);

 private:
  friend class TjzbmRAMPage;
  friend struct TjzBlockRelease;
  friend struct TjzBufferManagerTesting;

  // The page of a file's block in the file's page index, or nullptr.
  TjzbmRAMPage* FindPage(const FileInfo* fileInfo, std::uint32_t blockNumber) const;
  TjzbmRAMPage* FindOrLoadPage(FileInfo* fileInfo, std::uint32_t blockNumber);
  TjzbmRAMPage* ObtainPage(FileInfo* fileInfo, std::uint32_t blockNumber);
  bool CanRecyclePage(TjzbmRAMPage* page) const;
  void AssignToFile(TjzbmRAMPage* page, FileInfo* fileInfo);
  void ResetPage(TjzbmRAMPage* page, std::uint32_t blockSize);
  void PrepareForUpdate(TjzbmRAMPage* page, TjzbmTransaction* transaction);
  void* BlockFor(TjzbmRAMPage* page, TjzbmTransaction* transaction);
  void SwapOut(TjzbmRAMPage* page);
  void SwapIn(TjzbmRAMPage* page);
  void* CopyMemory(TjzbmModifiedBlock* copy);
  void LoadBlockFromFile(FileInfo* fileInfo, std::uint32_t blockNumber, TjzbmRAMPage* page);
  void ReleaseBlock(TjzbmRAMPage* page, void*& block);
  void FreePage(TjzbmRAMPage* page);
  void FreeCopies(TjzbmRAMPage* page);
  void LeaveTransaction(TjzbmRAMPage* page);

  void MruPushHead(TjzbmRAMPage* page);
  void MruUnlink(TjzbmRAMPage* page);
  void FileListPush(TjzbmRAMPage* page);
  void FileListUnlink(TjzbmRAMPage* page);
  void IndexInsert(TjzbmRAMPage* page);
  void IndexRemove(TjzbmRAMPage* page);

  std::uint64_t max_ram_;
  std::uint64_t ram_used_ = 0;
  std::uint32_t ram_used_mb_ = 0;
  TjzbmRAMPage* mru_tail_ = nullptr;  // least recently used
  TjzbmRAMPage* mru_head_ = nullptr;  // most recently used
  std::vector<TjzbmRAMPage*> reuse_;
  TjzTempStorage* shared_temp_storage_;
  mutable TjzPadlock padlock_;
};

// The pools of block memory by block size 4096 ... 65536 (BlockSizeIndex); nullptr until the first
// block of that size is taken. Guarded by their own lock.
extern TjzMemoryPool* BlockPoolSlots[5];

// Unit start-up and exit, called from the storage side's start-up and exit only.
namespace unit_jzsrbase {
// Clears the five pool slots, then creates ServerStringTable. Raises the table reader's error.
void Initialize();
// Frees each pool that was made, then ServerStringTable. REQUIRES: no buffer manager holds blocks.
void Finalize();
}  // namespace unit_jzsrbase
