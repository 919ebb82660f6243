/*
 * Keeps blocks of table files in memory pages and hands them to readers and transactions. A
 * request enters at ReadBufferedBlockFor, which under the manager's padlock finds the page in the
 * file's index or obtains and loads one, adds a private copy for an updating transaction, and
 * counts the page as in use until TjzBlockRelease gives it back. A page is either in the recency
 * list, its file's list and the index together, or on the reuse list. Blocks of temporary files
 * are not read from disk and can move to temp storage when memory runs short. A file record must
 * be made and opened before its blocks are requested.
 */
#include "engine-storage/jzsrbase.h"

#include <cstring>
#include <filesystem>

#include "engine-storage/jzsrbase_testing.h"
#include "engine-storage/jztbscrm.h"
#include "engine/jzsrmgr.h"
#include "platform/bytes.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/tick.h"
#include "platform/volumes.h"

// One pool per valid block size, placed by BlockSizeIndex and shared by every buffer manager in
// the process. AllocBlockMemory makes a pool on first need and Finalize deletes them.
TjzMemoryPool* BlockPoolSlots[5] = {};

namespace {

constexpr std::uint8_t kBlockFill = 0x46;
// Has two uses: as a requested number it means the header of a file whose block size is still to
// be read, and in a page it marks that no block is assigned yet.
constexpr std::uint32_t kNoBlock = 0xFFFFFFFF;

// The class library's assertion error, naming this unit.
[[noreturn]] void AssertionFailure(const char* text) {
  throw EAssertionFailed(std::string(text) + " (jzsrbase)");
}
// Throws in every build, unlike the standard assert, so callers may rely on it to stop before
// lists or the index are damaged.
void Check(bool condition, const char* text = "Assertion failure") {
  if (!condition) AssertionFailure(text);
}

[[noreturn]] void RaiseServer(std::int32_t id, const TVarRecs& args) {
  RaiseJzExceptionFmt<EjzServerException>(ServerStringTable, id, args);
}
[[noreturn]] void RaiseServer(std::int32_t id) {
  RaiseJzException<EjzServerException>(ServerStringTable, id);
}

bool IsTemporary(const FileInfo* fileInfo) {
  return (fileInfo->Attributes & kAttrTemporary) != 0;
}

TjzTableFileHooks& HooksOf(const FileInfo* fileInfo) {
  return fileInfo->Hooks != nullptr ? *fileInfo->Hooks : DefaultTableFileHooks();
}

// The pools' slots are made on first use by whichever thread needs one first.
TjzPadlock g_pool_slots_lock;

// ---------------------------------------------------------------------------------------------
// Default file hooks over the platform layer's files.

class PlatformFileHooks : public TjzTableFileHooks {
 public:
  std::intptr_t Open(const std::string& path, std::uint8_t openMode, std::uint8_t shareMode, bool create,
                     bool writeThrough) override {
    const DWORD access = openMode == 0   ? GENERIC_READ
                         : openMode == 1 ? GENERIC_WRITE
                                         : GENERIC_READ | GENERIC_WRITE;
    // With create, an existing file is opened as it stands and a missing one is made; without it,
    // a missing file is an error.
    HANDLE h = CreateFile(path.c_str(), access, FILE_SHARE_READ, create ? OPEN_ALWAYS : OPEN_EXISTING);
    if (h == nullptr) Fail(kErrorFileOpen, "open", path);
    return reinterpret_cast<std::intptr_t>(h);
  }
  void Close(std::intptr_t handle) override {
    if (!CloseHandle(reinterpret_cast<HANDLE>(handle))) Fail(kErrorFileClose, "close", "");
  }
  void Position(std::intptr_t handle, std::uint64_t position) override {
    // The platform call takes a signed offset, so a larger position would turn negative.
    if (position > static_cast<std::uint64_t>(INT64_MAX) ||
        !SetFilePointerEx(reinterpret_cast<HANDLE>(handle), static_cast<std::int64_t>(position), nullptr,
                          FILE_BEGIN))
      Fail(kErrorFilePosition, "position in", "");
  }
  std::uint32_t Read(std::intptr_t handle, std::uint32_t count, void* buffer) override {
    DWORD read = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle), buffer, count, &read)) Fail(kErrorFileRead, "read", "");
    // Fewer bytes than asked, as at the end of the file, are no error here; ReadTableFileExact is
    // the caller that insists on the full count.
    return read;
  }
  bool IsReadOnly(const std::string& path) override { return IsFileReadOnly(path.c_str()); }
  bool ResolvePath(const std::string& path, std::string& resolved) override {
    return ::ResolvePath(path.c_str(), &resolved);
  }
  bool VolumeFileSystem(const std::string& path, std::string& name) override {
    // The volume of the file, or of its directory when the file is still to be made.
    if (GetVolumeFileSystemName(path.c_str(), &name)) return true;
    const std::string dir = std::filesystem::path(path).parent_path().string();
    // A bare file name has no parent directory, so the current directory is asked instead.
    return GetVolumeFileSystemName(dir.empty() ? "." : dir.c_str(), &name);
  }

 private:
  [[noreturn]] static void Fail(std::int32_t code, const char* what, const std::string& path) {
    // Taken first, before building the message can run other calls that change the last error.
    const DWORD error = GetLastError();
    throw EjzTableFileError(code, "Could not " + std::string(what) + " the table file" +
                                      (path.empty() ? std::string() : " " + path) + ": " +
                                      SysErrorMessage(error));
  }
};

// ---------------------------------------------------------------------------------------------
// Page index: four steps from the directory to the page, no search.

struct IndexNode {
  // In the upper two levels the slots point to further nodes, in the leaf to pages. The count of
  // filled slots tells IndexRemove when a node can go.
  void* slots[256] = {};
  std::uint16_t count = 0;
};

}  // namespace

TjzTableFileHooks& DefaultTableFileHooks() {
  static PlatformFileHooks hooks;
  return hooks;
}

// ---------------------------------------------------------------------------------------------
// File records

FileInfo* NewFileInfo(std::string_view path, std::string_view extension, TjzBufferManager* bufferManager,
                      TjzTableFileHooks* hooks, bool keepName) {
  if (path.empty()) RaiseServer(kErrorInvalidFileInfo);
  std::filesystem::path full;
  try {
    // Made absolute so that a later change of the current directory cannot redirect the name. The
    // normalising is on the text alone and does not follow links.
    full = std::filesystem::absolute(std::filesystem::path(std::string(path))).lexically_normal();
  } catch (const std::exception&) {
    RaiseServer(kErrorInvalidFileInfo);
  }
  if (!keepName) {
    // At most three characters are kept: "data" gives ".dat". An empty extension strips the one
    // the path had.
    const std::string ext(extension.substr(0, 3));
    full.replace_extension(ext.empty() ? std::string() : "." + ext);
  }
  const std::string name = full.string();
  // A longer path is refused: cut, it would name another file.
  if (name.size() > static_cast<std::size_t>(kMaxTablePath)) RaiseServer(kErrorInvalidFileInfo);
  auto* fileInfo = new FileInfo;
  fileInfo->Signature = kFileInfoSignature;
  fileInfo->Name = name;
  fileInfo->BufferManager = bufferManager;
  fileInfo->Hooks = hooks;
  // The caller owns the record and ends it with DisposeFileInfo. The hooks pointer may be null, in
  // which case HooksOf picks the default ones.
  return fileInfo;
}

void DisposeFileInfo(FileInfo* fileInfo) {
  if (fileInfo == nullptr) return;
  fileInfo->Signature = 0;
  delete fileInfo;
}

// The open state must match exactly: an open file fails a check for a closed one just as a closed
// file fails the reverse. A handle of -1 means closed.
void CheckFileInfo(const FileInfo* fileInfo, bool mustBeOpen) {
  if (fileInfo == nullptr || fileInfo->Signature != kFileInfoSignature || fileInfo->Name.empty() ||
      (fileInfo->Handle != -1) != mustBeOpen)
    RaiseServer(kErrorInvalidFileInfo);
}

void OpenTableFile(FileInfo* fileInfo, std::uint8_t openMode, std::uint8_t shareMode, bool create,
                   bool writeThrough) {
  CheckFileInfo(fileInfo, false);
  if (IsTemporary(fileInfo)) {
    // A temporary file has no system handle. The record's own address serves instead, being
    // different from -1, so that CheckFileInfo takes the file as open.
    fileInfo->Handle = reinterpret_cast<std::intptr_t>(fileInfo);
  } else {
    TjzTableFileHooks& hooks = HooksOf(fileInfo);
    // A write-protected file is opened for reading whatever the caller asked. The modes recorded
    // below are the ones really used, so a caller that needs to write must look at OpenMode
    // afterwards.
    if (!create && hooks.IsReadOnly(fileInfo->Name)) {
      openMode = 0;
      shareMode = 1;
    }
    // If this raises, Handle is still -1 and the record can be opened again.
    fileInfo->Handle = hooks.Open(fileInfo->Name, openMode, shareMode, create, writeThrough);
  }
  fileInfo->OpenMode = openMode;
  fileInfo->ShareMode = shareMode;
  fileInfo->WriteThrough = writeThrough;
}

void CloseTableFile(FileInfo* fileInfo) {
  CheckFileInfo(fileInfo, true);
  // The handle is moved to a local and the field cleared first, so the record counts as closed
  // even when a later step raises; a second close is then refused by CheckFileInfo.
  const std::intptr_t handle = fileInfo->Handle;
  fileInfo->Handle = -1;
  TObject* owned = fileInfo->OwnedObject;
  // Both pointers are cleared before either object is freed, so code running in their destructors
  // does not reach them through the record.
  fileInfo->OwnedObject = nullptr;
  TjzBLOBResourceManager* allocator = fileInfo->SegmentAllocator;
  fileInfo->SegmentAllocator = nullptr;
  Free(allocator);
  Free(owned);
  if (!IsTemporary(fileInfo)) HooksOf(fileInfo).Close(handle);
}

void PositionTableFile(FileInfo* fileInfo, std::uint64_t position) {
  CheckFileInfo(fileInfo, true);
  HooksOf(fileInfo).Position(fileInfo->Handle, position);
}

std::uint32_t ReadTableFile(FileInfo* fileInfo, std::uint32_t count, void* buffer) {
  CheckFileInfo(fileInfo, true);
  return HooksOf(fileInfo).Read(fileInfo->Handle, count, buffer);
}

// Position and read are two steps on one shared file position, so two threads must not interleave
// them on the same handle. ReadBufferedBlockFor gets here with the manager's padlock held.
void ReadTableFileExact(FileInfo* fileInfo, std::uint64_t position, std::uint32_t count, void* buffer) {
  PositionTableFile(fileInfo, position);
  if (ReadTableFile(fileInfo, count, buffer) < count)
    RaiseServer(kErrorShortRead, {fileInfo->Name, static_cast<std::int32_t>(count)});
}

void ReadScrambledBlock(FileInfo* fileInfo, std::uint64_t position, std::uint32_t count, void* buffer) {
  ReadTableFileExact(fileInfo, position, count, buffer);
  // The block at position 0 is left as read, because the Scrambled flag itself is learned from it.
  if (position != 0 && fileInfo->Scrambled)
    ScrambleBlock(buffer, count, position & 0xFFFFFFFFu,
                  fileInfo->UseSecondScrambleTable ? BlockScrambleTable2 : BlockScrambleTable1);
}

void CheckFileSignature(const FileInfo* fileInfo, std::uint32_t signature) {
  if (signature == kFileSignature) return;
  // An old-format file gets its own message with the signature found; any other value is reported
  // as not being a table file.
  if (signature == kFileSignature10)
    RaiseServer(kErrorVersion10File, {fileInfo->Name, static_cast<std::int32_t>(signature)});
  RaiseServer(kErrorNotJazmerFile, {fileInfo->Name});
}

// The file system name decides the limit; FAT32, for instance, gives 4294967294 bytes. A name not
// listed is treated as having no limit, while a volume that cannot be queried gets the same empty
// value as CDFS.
Word64 MaxFileSizeFor(const FileInfo* fileInfo) {
  std::string name;
  if (!HooksOf(fileInfo).VolumeFileSystem(fileInfo->Name, name)) return Word64{};
  if (name == "FAT32") return Word64::Of(0xFFFFFFFEu);
  if (name == "NTFS") return Word64::Of(~0ull);
  if (name == "FAT16") return Word64::Of(0x7FFFFFFFu);
  if (name == "CDFS") return Word64{};
  if (name == "FAT") {
    const std::string& path = fileInfo->Name;
    const bool floppy =
        path.size() >= 3 && (path[0] == 'A' || path[0] == 'a') && path[1] == ':' && path[2] == '\\';
    return Word64::Of(floppy ? 1457664u : 0x7FFFFFFFu);
  }
  return Word64::Of(~0ull);
}

std::uint32_t MaxSegmentSizeFor(const FileInfo* fileInfo) {
  // Takes 48 bytes off and rounds down to a multiple of 64: for 4096 that is 4048, then 63 * 64 =
  // 4032. The arithmetic is unsigned, so the block size must be at least 48.
  return (fileInfo->BlockSize - 48) / 64 * 64;
}

// ---------------------------------------------------------------------------------------------
// Transactions

TjzbmModifiedBlock* TjzbmTransactionTesting::LevelCopies(const TjzbmTransaction& transaction, int level) {
  if (level < 0 || static_cast<std::size_t>(level) >= transaction.level_heads_.size()) return nullptr;
  return transaction.level_heads_[static_cast<std::size_t>(level)];
}

int TjzbmTransactionTesting::PageCount(const TjzbmTransaction& transaction) {
  int n = 0;
  for (TjzbmRAMPage* p = transaction.pages_; p != nullptr; p = p->TxnNext) ++n;
  return n;
}

// ---------------------------------------------------------------------------------------------
// Pages

TjzbmRAMPage::TjzbmRAMPage(TjzBufferManager* manager, std::uint32_t blockNumber, FileInfo* fileInfo)
    : BlockNumber(blockNumber), BufferManager(manager), File(fileInfo) {
  BlockSize = fileInfo->BlockSize;
  // The leading colons are needed: the member of the same name hides the function.
  BlockSizeIndex = static_cast<std::uint8_t>(::BlockSizeIndex(static_cast<int>(BlockSize)));
  NotTemporary = !IsTemporary(fileInfo);
  // A file whose header is still unread can have block size 0, which gives a null block here;
  // LoadBlockFromFile supplies the memory once the size is known.
  Block = manager->AllocBlockMemory(BlockSize);
}

// Gives back no block memory. FreePage does that before deleting, since the manager must also
// lower its memory count.
TjzbmRAMPage::~TjzbmRAMPage() = default;

void TjzbmRAMPage::Release(void*& block) {
  TjzPadlockGuard guard(BufferManager->padlock_);
  BufferManager->ReleaseBlock(this, block);
}

// Without a page there is nothing to release, as when the request failed before handing out a
// block. The page pointer stays set, so calling again with the block already nulled fails the
// assertion in ReleaseBlock.
void TjzBlockRelease::operator()(void*& block) const {
  if (page != nullptr) page->Release(block);
}

// ---------------------------------------------------------------------------------------------
// Buffer manager

TjzBufferManager::TjzBufferManager(std::uint64_t maxRAM, TjzTempStorage* sharedTempStorage)
    : max_ram_(maxRAM), shared_temp_storage_(sharedTempStorage) {}

// Freeing a page unlinks it from its file, its transaction and temp storage, so those objects must
// still exist when the manager goes.
TjzBufferManager::~TjzBufferManager() {
  TjzPadlockGuard guard(padlock_);
  while (mru_head_ != nullptr) FreePage(mru_head_);
  for (TjzbmRAMPage* page : reuse_) {
    // A page on the reuse list has no file and no neighbours, so the unlinking that FreePage now
    // attempts finds nothing to change.
    page->OnReuseList = false;
    FreePage(page);
  }
  reuse_.clear();
}

bool TjzBufferManager::RAMLimitReached(std::uint32_t size) const {
  // The equality matters for size 0, which the sum alone would let through at a full limit. With a
  // limit of 8192 and 4096 used, another 4096 still fits exactly. The limit steers ObtainPage
  // only; AllocBlockMemory does not refuse on it.
  return ram_used_ == max_ram_ || ram_used_ + size > max_ram_;
}

void* TjzBufferManager::AllocBlockMemory(std::uint32_t size) {
  if (size == 0) return nullptr;
  void* block = nullptr;
  if (IsValidBlockSize(static_cast<int>(size))) {
    const int slot = ::BlockSizeIndex(static_cast<int>(size));
    TjzMemoryPool* pool;
    {
      // Managers each have their own padlock but share the slots, so finding or making a pool
      // needs this common lock.
      TjzPadlockGuard guard(g_pool_slots_lock);
      if (BlockPoolSlots[slot] == nullptr)
        BlockPoolSlots[slot] = new TjzMemoryPool(static_cast<int>(size), 1);
      pool = BlockPoolSlots[slot];
    }
    block = pool->Alloc();
  } else {
    block = ::operator new(size);
  }
  // Overwrites whatever a reused pool block held before, so old contents do not show through in a
  // page that is not loaded from a file.
  std::memset(block, kBlockFill, size);
  ram_used_ += size;
  ram_used_mb_ = static_cast<std::uint32_t>(ram_used_ / 1048576);
  return block;
}

// The size must be the one the block was allocated with: it selects between pool and heap, picks
// the pool, and is taken off the memory count. A null block changes nothing, which callers use for
// blocks that are swapped out.
void TjzBufferManager::FreeBlockMemory(void* block, std::uint32_t size) {
  if (block == nullptr || size == 0) return;
  if (IsValidBlockSize(static_cast<int>(size))) {
    TjzMemoryPool* pool;
    {
      TjzPadlockGuard guard(g_pool_slots_lock);
      pool = BlockPoolSlots[::BlockSizeIndex(static_cast<int>(size))];
    }
    pool->Release(block);
  } else {
    ::operator delete(block);
  }
  ram_used_ -= size;
  ram_used_mb_ = static_cast<std::uint32_t>(ram_used_ / 1048576);
}

void* TjzBufferManager::ReadBufferedBlockFor(FileInfo* fileInfo, std::uint32_t blockNumber,
                                             TjzBlockRelease& release, bool forUpdate,
                                             TjzbmTransaction* transaction) {
  CheckFileInfo(fileInfo, true);
  TjzPadlockGuard guard(padlock_);
  TjzbmRAMPage* page = FindOrLoadPage(fileInfo, blockNumber);
  // Repeated updates on one level share a single copy; a new one is made only when the page is not
  // yet the transaction's or its newest copy belongs to a lower level. An update therefore needs a
  // transaction, whereas a plain read may pass null.
  if (forUpdate && !(page->Owner == transaction && page->ModifiedBlocks != nullptr &&
                     page->ModifiedBlocks->Level == transaction->CurrentLevel()))
    PrepareForUpdate(page, transaction);
  void* block = BlockFor(page, transaction);
  // Set only after BlockFor has raised the use count, so a request that raises earlier leaves
  // nothing to release.
  release.page = page;
  return block;
}

TjzbmRAMPage* TjzBufferManager::FindOrLoadPage(FileInfo* fileInfo, std::uint32_t blockNumber) {
  if (IsTemporary(fileInfo) && fileInfo->TempStorage == nullptr) fileInfo->TempStorage = shared_temp_storage_;
  // Lookup and indexing use 0 for the header, but LoadBlockFromFile gets the original number,
  // because kNoBlock is what tells it to read the file's block size first.
  const std::uint32_t block = blockNumber == kNoBlock ? 0 : blockNumber;
  TjzbmRAMPage* page = FindPage(fileInfo, block);
  if (page != nullptr) {
    // Moving a found page to the head keeps the tail the least recently requested one, where
    // ObtainPage starts looking.
    MruUnlink(page);
    MruPushHead(page);
    return page;
  }
  page = ObtainPage(fileInfo, block);
  // A temporary file has no disk contents to load; its new page starts with the fill bytes.
  if (!IsTemporary(fileInfo)) {
    try {
      LoadBlockFromFile(fileInfo, blockNumber, page);
    } catch (...) {
      // The page is already in the index. Left there, the next request would find it and take its
      // unloaded memory for the block.
      FreePage(page);
      throw;
    }
  }
  return page;
}

// Each byte of the block number picks one step, highest first: block 0x00012345 goes through
// directory entry 0x00, then slots 0x01, 0x23 and 0x45. Block 0 is held in HeaderPage instead.
// Null means the block is not cached.
TjzbmRAMPage* TjzBufferManager::FindPage(const FileInfo* fileInfo, std::uint32_t b) const {
  TjzPadlockGuard guard(padlock_);  // re-entrant: also called with it held
  if (b == 0) return fileInfo->HeaderPage;
  auto* n1 = static_cast<IndexNode*>(fileInfo->PageDirectory[b >> 24]);
  if (n1 == nullptr) return nullptr;
  auto* n2 = static_cast<IndexNode*>(n1->slots[(b >> 16) & 0xFF]);
  if (n2 == nullptr) return nullptr;
  auto* leaf = static_cast<IndexNode*>(n2->slots[(b >> 8) & 0xFF]);
  if (leaf == nullptr) return nullptr;
  return static_cast<TjzbmRAMPage*>(leaf->slots[b & 0xFF]);
}

void TjzBufferManager::IndexInsert(TjzbmRAMPage* page) {
  FileInfo* fi = page->File;
  const std::uint32_t b = page->BlockNumber;
  if (b == 0) {
    Check(fi->HeaderPage == nullptr);
    fi->HeaderPage = page;
    return;
  }
  void** slot = &fi->PageDirectory[b >> 24];
  IndexNode* parent = nullptr;
  // Each round enters the node for one level and picks the slot below it, so at the end slot is
  // the leaf's entry and parent is the leaf.
  for (int shift : {16, 8, 0}) {
    auto* node = static_cast<IndexNode*>(*slot);
    if (node == nullptr) {
      node = new IndexNode;
      *slot = node;
      // Counted only when a slot is newly filled. The top directory is a plain array without a
      // count, hence the null parent in the first round.
      if (parent != nullptr) ++parent->count;
      fi->LastIndexNode = node;
    }
    parent = node;
    slot = &node->slots[(b >> shift) & 0xFF];
  }
  // One block of a file must not have two pages; a filled entry here means the caller skipped
  // FindPage.
  Check(*slot == nullptr);
  *slot = page;
  ++parent->count;
}

void TjzBufferManager::IndexRemove(TjzbmRAMPage* page) {
  FileInfo* fi = page->File;
  const std::uint32_t b = page->BlockNumber;
  if (b == 0) {
    Check(fi->HeaderPage == page);
    fi->HeaderPage = nullptr;
    return;
  }
  void** slots[4];
  IndexNode* nodes[3];
  slots[0] = &fi->PageDirectory[b >> 24];
  const int shifts[3] = {16, 8, 0};
  // The way down is recorded, since emptied nodes are deleted from the leaf upwards and each needs
  // the slot that points to it.
  for (int level = 0; level < 3; ++level) {
    nodes[level] = static_cast<IndexNode*>(*slots[level]);
    Check(nodes[level] != nullptr);
    slots[level + 1] = &nodes[level]->slots[(b >> shifts[level]) & 0xFF];
  }
  Check(*slots[3] == page);
  *slots[3] = nullptr;
  for (int level = 2; level >= 0; --level) {
    // A node that still has entries also keeps its parents alive, so the climb can stop here.
    if (--nodes[level]->count != 0) break;
    // Clears the remembered node before it is deleted, so it does not dangle.
    if (fi->LastIndexNode == nodes[level]) fi->LastIndexNode = nullptr;
    delete nodes[level];
    *slots[level] = nullptr;
  }
}

// The head is the most recent page; MruNext leads to newer pages and MruPrev to older ones.
void TjzBufferManager::MruPushHead(TjzbmRAMPage* page) {
  page->MruNext = nullptr;
  page->MruPrev = mru_head_;
  if (mru_head_ != nullptr) mru_head_->MruNext = page;
  mru_head_ = page;
  if (mru_tail_ == nullptr) mru_tail_ = page;
}

// The comparisons with head and tail make this harmless for a page that is in no list, as its
// links are null and neither end names it.
void TjzBufferManager::MruUnlink(TjzbmRAMPage* page) {
  if (page->MruNext != nullptr)
    page->MruNext->MruPrev = page->MruPrev;
  else if (mru_head_ == page)
    mru_head_ = page->MruPrev;
  if (page->MruPrev != nullptr)
    page->MruPrev->MruNext = page->MruNext;
  else if (mru_tail_ == page)
    mru_tail_ = page->MruNext;
  page->MruNext = page->MruPrev = nullptr;
}

// Ordered by when pages joined the file, not by use: a cache hit does not move a page here.
// FilePrev leads to older pages.
void TjzBufferManager::FileListPush(TjzbmRAMPage* page) {
  FileInfo* fi = page->File;
  page->FileNext = nullptr;
  page->FilePrev = fi->PageListHead;
  if (fi->PageListHead != nullptr) fi->PageListHead->FileNext = page;
  fi->PageListHead = page;
  if (fi->PageListTail == nullptr) fi->PageListTail = page;
}

// Works through page->File, so it has to run before the page is given to another file.
void TjzBufferManager::FileListUnlink(TjzbmRAMPage* page) {
  FileInfo* fi = page->File;
  if (page->FileNext != nullptr)
    page->FileNext->FilePrev = page->FilePrev;
  else if (fi->PageListHead == page)
    fi->PageListHead = page->FilePrev;
  if (page->FilePrev != nullptr)
    page->FilePrev->FileNext = page->FileNext;
  else if (fi->PageListTail == page)
    fi->PageListTail = page->FileNext;
  page->FileNext = page->FilePrev = nullptr;
}

// Takes a page from the reuse list, else at the memory limit recycles an old one, else makes a new
// one. In each case the page is linked into both lists and the index before it is returned, but
// its contents are not loaded.
TjzbmRAMPage* TjzBufferManager::ObtainPage(FileInfo* fileInfo, std::uint32_t blockNumber) {
  TjzbmRAMPage* page = nullptr;
  if (!reuse_.empty()) {
    page = reuse_.front();
    reuse_.erase(reuse_.begin());
    page->OnReuseList = false;
    AssignToFile(page, fileInfo);
    // Must follow AssignToFile, which resets the number to kNoBlock; IndexInsert then files the
    // page under it.
    page->BlockNumber = blockNumber;
  } else if (RAMLimitReached(fileInfo->BlockSize)) {
    // Walks from the least recent page towards newer ones and acts on the first that qualifies. If
    // none does, a new page is made anyway, so the limit can be exceeded.
    for (TjzbmRAMPage* p = mru_tail_; p != nullptr; p = p->MruNext) {
      if (!CanRecyclePage(p)) continue;
      if (p->NotTemporary) {
        // The old file and block number are needed to find the page's entries, so all unlinking
        // comes before AssignToFile.
        FileListUnlink(p);
        IndexRemove(p);
        MruUnlink(p);
        AssignToFile(p, fileInfo);
        p->BlockNumber = blockNumber;
        page = p;
      } else {
        SwapOut(p);  // the page stays where it is, its memory given back
      }
      break;
    }
  }
  if (page == nullptr) page = new TjzbmRAMPage(this, blockNumber, fileInfo);
  MruPushHead(page);
  FileListPush(page);
  IndexInsert(page);
  return page;
}

bool TjzBufferManager::CanRecyclePage(TjzbmRAMPage* page) const {
  // Never the header block, and never a page in use, however long ago it was handed out: its
  // holder may still read the block.
  if (page->BlockNumber == 0 || page == page->File->HeaderPage) return false;
  if (page->UseCount.load() > 0) return false;
  // A page backed by a file can be dropped without writing, since it can be read again, but only
  // while no transaction has copies on it.
  if (page->NotTemporary) return page->ModifiedBlocks == nullptr && page->Owner == nullptr;
  TjzTempStorage* temp = page->File->TempStorage;
  if (temp == nullptr || page->Block == nullptr) return false;
  // A page with its block or any copy already in temp storage is passed over; SwapOut expects all
  // of them in memory.
  bool swapped = page->TempPosition != -1 || page->SwappedLevels != 0;
  for (TjzbmModifiedBlock* c = page->ModifiedBlocks; c != nullptr && !swapped; c = c->OlderCopy)
    swapped = c->TempPosition != -1;
  if (swapped) return false;
  // Levels count from 0, so the newest copy at level 1 means at most two copies, and with the
  // page's own block three are needed: 1 + 2.
  if (page->ModifiedBlocks != nullptr) return temp->HasRoomFor(page->ModifiedBlocks->Level + 2);
  return !temp->IsFull();
}

void TjzBufferManager::LeaveTransaction(TjzbmRAMPage* page) {
  TjzbmTransaction* t = page->Owner;
  if (t == nullptr) return;
  if (page->TxnPrev != nullptr)
    page->TxnPrev->TxnNext = page->TxnNext;
  else if (t->pages_ == page)
    t->pages_ = page->TxnNext;
  if (page->TxnNext != nullptr) page->TxnNext->TxnPrev = page->TxnPrev;
  page->TxnNext = page->TxnPrev = nullptr;
  page->Owner = nullptr;
}

// Drops the copies of all levels, newest first, and leaves the page's own block alone. It must run
// before LeaveTransaction, because the level lists are found through Owner, and before BlockSize
// changes, because the memory is returned by that size.
void TjzBufferManager::FreeCopies(TjzbmRAMPage* page) {
  TjzbmModifiedBlock* c = page->ModifiedBlocks;
  page->ModifiedBlocks = nullptr;
  while (c != nullptr) {
    TjzbmModifiedBlock* older = c->OlderCopy;
    // Out of its level's list.
    if (c->LevelPrev != nullptr) c->LevelPrev->LevelNext = c->LevelNext;
    if (c->LevelNext != nullptr) c->LevelNext->LevelPrev = c->LevelPrev;
    TjzbmTransaction* t = page->Owner;
    // Only a copy without a predecessor can be the head of its level's list, which then moves on
    // to the next copy.
    if (t != nullptr && c->LevelPrev == nullptr &&
        static_cast<std::size_t>(c->Level) < t->level_heads_.size() &&
        t->level_heads_[static_cast<std::size_t>(c->Level)] == c)
      t->level_heads_[static_cast<std::size_t>(c->Level)] = c->LevelNext;
    if (c->TempPosition != -1 && page->File != nullptr && page->File->TempStorage != nullptr)
      page->File->TempStorage->DropBlock(c->TempPosition);
    // A copy in temp storage has a null block here, so only its storage is dropped.
    FreeBlockMemory(c->Block, page->BlockSize);
    delete c;
    c = older;
  }
  page->SwappedLevels = 0;
}

void TjzBufferManager::ResetPage(TjzbmRAMPage* page, std::uint32_t blockSize) {
  if (page->TempPosition != -1) {
    if (page->File != nullptr && page->File->TempStorage != nullptr)
      page->File->TempStorage->DropBlock(page->TempPosition);
    page->TempPosition = -1;
  }
  FreeCopies(page);
  if (blockSize == page->BlockSize && page->Block != nullptr) {
    std::memset(page->Block, kBlockFill, blockSize);
  } else {
    // Released under the old size before the new one is stored, so the right pool and memory count
    // are used.
    FreeBlockMemory(page->Block, page->BlockSize);
    page->Block = nullptr;
    page->BlockSize = blockSize;
    page->BlockSizeIndex = static_cast<std::uint8_t>(::BlockSizeIndex(static_cast<int>(blockSize)));
    page->Block = AllocBlockMemory(blockSize);
  }
}

void TjzBufferManager::AssignToFile(TjzbmRAMPage* page, FileInfo* fileInfo) {
  page->IsNew = false;
  // Every reassignment clears the old owner: a stale one would meet the next transaction's update.
  FreeCopies(page);
  LeaveTransaction(page);
  // The copies had to go while File still named the old file, whose temp storage may hold them;
  // ResetPage below needs the new file's block size.
  page->File = fileInfo;
  ResetPage(page, fileInfo->BlockSize);
  page->BlockNumber = kNoBlock;
  page->NotTemporary = !IsTemporary(fileInfo);
  page->LastHandedOut = nullptr;
}

// Moves the page's block and then its copies, newest first, to temp storage. CanRecyclePage must
// have accepted the page, since pointers handed out earlier would be left hanging.
void TjzBufferManager::SwapOut(TjzbmRAMPage* page) {
  Check(page->Block != nullptr);
  TjzTempStorage* temp = page->File->TempStorage;
  Check(temp != nullptr, "Temp storage not assigned");
  page->TempPosition = temp->StoreBlock(page->Block);
  FreeBlockMemory(page->Block, page->BlockSize);
  page->Block = nullptr;
  for (TjzbmModifiedBlock* c = page->ModifiedBlocks; c != nullptr; c = c->OlderCopy) {
    // Copies that no longer fit simply stay in memory; CopyMemory handles either place.
    if (temp->IsFull()) continue;
    Check(c->TempPosition == -1, "Modified block already in temp store");
    c->TempPosition = temp->StoreBlock(c->Block);
    FreeBlockMemory(c->Block, page->BlockSize);
    c->Block = nullptr;
    // One bit per level that is swapped out: levels 0 and 2 give 5. Levels from 32 up have no bit
    // and are known only by their copy's TempPosition.
    if (c->Level < 32) page->SwappedLevels |= 1u << c->Level;
  }
}

// Brings back the page's own block only. Its copies return one at a time through CopyMemory, when
// they are needed.
void TjzBufferManager::SwapIn(TjzbmRAMPage* page) {
  TjzTempStorage* temp = page->File->TempStorage;
  Check(temp != nullptr, "Temp storage not assigned");
  page->Block = AllocBlockMemory(page->BlockSize);
  temp->FetchBlock(page->TempPosition, page->Block);
  temp->DropBlock(page->TempPosition);
  page->TempPosition = -1;
}

// Returns the copy's memory, fetching it from temp storage first if it was swapped out, so callers
// should use this rather than read Block directly.
void* TjzBufferManager::CopyMemory(TjzbmModifiedBlock* copy) {
  if (copy->TempPosition == -1) return copy->Block;
  Check(copy->Block == nullptr, "Modified block still in memory");
  TjzbmRAMPage* page = copy->Page;
  TjzTempStorage* temp = page->File->TempStorage;
  Check(temp != nullptr, "Temp storage not assigned");
  copy->Block = AllocBlockMemory(page->BlockSize);
  temp->FetchBlock(copy->TempPosition, copy->Block);
  temp->DropBlock(copy->TempPosition);
  copy->TempPosition = -1;
  if (copy->Level < 32) page->SwappedLevels &= ~(1u << copy->Level);
  return copy->Block;
}

// Gives the page a new copy for the transaction's current level. A page belongs to one transaction
// at a time, and its copies run from the highest level down to the lowest.
void TjzBufferManager::PrepareForUpdate(TjzbmRAMPage* page, TjzbmTransaction* transaction) {
  Check(page->Owner == nullptr || page->Owner == transaction);
  const int level = transaction->CurrentLevel();
  Check(level >= 0);
  const void* source;
  if (page->ModifiedBlocks != nullptr) {
    Check(page->ModifiedBlocks->Level < level);  // a missing transaction level otherwise
    // A deeper level starts from the newest copy, not from the page's block, so changes made on
    // outer levels carry over while the outer copy keeps its own state.
    source = CopyMemory(page->ModifiedBlocks);
  } else {
    if (page->Block == nullptr && page->TempPosition != -1) SwapIn(page);
    Check(page->Block != nullptr);
    source = page->Block;
    // Joined only with the first copy; for later levels the page is already in the transaction's
    // list.
    page->Owner = transaction;
    page->TxnPrev = nullptr;
    page->TxnNext = transaction->pages_;
    if (transaction->pages_ != nullptr) transaction->pages_->TxnPrev = page;
    transaction->pages_ = page;
  }
  auto* copy = new TjzbmModifiedBlock;
  try {
    copy->Block = AllocBlockMemory(page->BlockSize);
  } catch (...) {
    delete copy;
    throw;
  }
  std::memcpy(copy->Block, source, page->BlockSize);
  copy->OlderCopy = page->ModifiedBlocks;
  copy->Level = level;
  copy->Page = page;
  // Levels without copies get null heads: a first copy at level 2 makes the list three entries
  // long.
  if (transaction->level_heads_.size() <= static_cast<std::size_t>(level))
    transaction->level_heads_.resize(static_cast<std::size_t>(level) + 1, nullptr);
  // The reference is taken after the resize, which may move the elements.
  TjzbmModifiedBlock*& head = transaction->level_heads_[static_cast<std::size_t>(level)];
  copy->LevelNext = head;
  if (head != nullptr) head->LevelPrev = copy;
  head = copy;
  page->ModifiedBlocks = copy;
}

// The owning transaction sees its newest copy and everyone else the page's own block, so changes
// in progress stay hidden from other readers.
void* TjzBufferManager::BlockFor(TjzbmRAMPage* page, TjzbmTransaction* transaction) {
  void* block;
  if (page->Owner == transaction && page->ModifiedBlocks != nullptr) {
    block = CopyMemory(page->ModifiedBlocks);
  } else {
    if (page->Block == nullptr && page->TempPosition != -1) SwapIn(page);
    block = page->Block;
  }
  page->LastHandedOut = block;
  // From here until ReleaseBlock, CanRecyclePage and ReleaseFilePages leave the page alone.
  page->UseCount.fetch_add(1);
  page->LastAccess = GetTickCount();
  return block;
}

void TjzBufferManager::ReleaseBlock(TjzbmRAMPage* page, void*& block) {
  TjzbmModifiedBlock* newest = page->ModifiedBlocks;
  // The second newest copy is accepted too: a block handed out at level 0 may be released after an
  // update at level 1 has put a newer copy on top.
  TjzbmModifiedBlock* second = newest != nullptr ? newest->OlderCopy : nullptr;
  const bool known =
      block != nullptr && (block == page->Block || (newest != nullptr && block == newest->Block) ||
                           (second != nullptr && block == second->Block));
  Check(page->UseCount.load() > 0 && known);
  block = nullptr;
  page->UseCount.fetch_sub(1);
}

void TjzBufferManager::LoadBlockFromFile(FileInfo* fileInfo, std::uint32_t blockNumber, TjzbmRAMPage* page) {
  if (blockNumber == kNoBlock) {
    // The page was made while the block size was unknown: the header has a buffer of its own.
    unsigned char header[kFileHeaderCheckSize];
    ReadTableFileExact(fileInfo, 0, kFileHeaderCheckSize, header);
    CheckFileSignature(fileInfo, jzbytes::GetU32(header));
    const std::uint32_t blockSize = jzbytes::GetU32(header + 16);
    // A block size of 4096 goes with a shift of 12. Shifts of 32 and more are turned away before
    // the expression 1u << shift, which the language leaves undefined for them.
    const std::uint32_t shift = jzbytes::GetU32(header + 24);
    // The block shift must agree with the block size: the BLOB arithmetic shifts by it.
    if (jzbytes::GetU32(header + 4) != 0xFFFFFFFF || jzbytes::GetU32(header + 8) != 0 ||
        !IsValidBlockSize(static_cast<int>(blockSize)) || shift >= 32 || (1u << shift) != blockSize)
      RaiseServer(kErrorNotJazmerFile, {fileInfo->Name});
    fileInfo->BlockSize = blockSize;
    fileInfo->BlockSizeKB = blockSize / 1024;
    fileInfo->BlockShift = shift;
    fileInfo->UsedBlocks = jzbytes::GetU32(header + 28);
    fileInfo->Scrambled = jzbytes::GetU32(header + 20) == 1;
    fileInfo->HeaderWord56 = jzbytes::GetU32(header + 56);
    fileInfo->HeaderWord60 = jzbytes::GetU32(header + 60);
    fileInfo->FileVersion = jzbytes::GetI32(header + 120);
    // Versions are whole numbers in units of 1/10000, so 21000 is reported as 2.1.
    if (fileInfo->FileVersion > kLibraryFileVersion)
      RaiseServer(kErrorNewerFile,
                  {fileInfo->Name, fileInfo->FileVersion / 10000.0, kLibraryFileVersion / 10000.0});
    const std::uint64_t blocks = MaxFileSizeFor(fileInfo).Value() / blockSize;
    // On FAT32 with 4096-byte blocks this gives 1048575; larger results are capped at the highest
    // signed 32-bit number.
    fileInfo->MaxBlocks = blocks > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<std::uint32_t>(blocks);
    fileInfo->MaxSegmentSize = MaxSegmentSizeFor(fileInfo);
    // The page was made with the block size known before the header was read. With memory of the
    // right size it is then filled like any other, starting at position 0.
    ResetPage(page, blockSize);
    blockNumber = 0;
  }
  Check(page->Block != nullptr && page->BlockSize == fileInfo->BlockSize);
  // Widened before multiplying: block 2000000 of 4096 bytes starts at 8192000000, beyond 32 bits.
  ReadScrambledBlock(fileInfo, static_cast<std::uint64_t>(blockNumber) * fileInfo->BlockSize, page->BlockSize,
                     page->Block);
}

// Removes a page wherever it is, with its copies, temp storage and memory. It does not look at the
// use count, so the caller must know that no block of the page is still held.
void TjzBufferManager::FreePage(TjzbmRAMPage* page) {
  if (!page->OnReuseList) {
    MruUnlink(page);
    if (page->File != nullptr) {
      FileListUnlink(page);
      IndexRemove(page);
    }
  }
  FreeCopies(page);
  LeaveTransaction(page);
  if (page->TempPosition != -1 && page->File != nullptr && page->File->TempStorage != nullptr)
    page->File->TempStorage->DropBlock(page->TempPosition);
  FreeBlockMemory(page->Block, page->BlockSize);
  page->Block = nullptr;
  delete page;
}

void TjzBufferManagerTesting::ReleaseFilePages(TjzBufferManager& manager, FileInfo* fileInfo) {
  TjzPadlockGuard guard(manager.padlock_);
  TjzbmRAMPage* page = fileInfo->PageListHead;
  while (page != nullptr) {
    // Read ahead, because unlinking clears FilePrev.
    TjzbmRAMPage* older = page->FilePrev;
    // Pages still in use stay with the file and in the index.
    if (page->UseCount.load() == 0) {
      manager.FileListUnlink(page);
      manager.IndexRemove(page);
      manager.MruUnlink(page);
      manager.FreeCopies(page);
      manager.LeaveTransaction(page);
      if (page->TempPosition != -1 && fileInfo->TempStorage != nullptr) {
        fileInfo->TempStorage->DropBlock(page->TempPosition);
        page->TempPosition = -1;
      }
      // Cleared last, since the steps above find the lists, the index and the temp storage through
      // it. The page keeps its memory on the reuse list, and that still counts as used.
      page->File = nullptr;
      page->OnReuseList = true;
      manager.reuse_.push_back(page);
    }
    page = older;
  }
}

void TjzBufferManagerTesting::DropTransaction(TjzBufferManager& manager, TjzbmTransaction* transaction) {
  TjzPadlockGuard guard(manager.padlock_);
  // LeaveTransaction takes the first page off the list, which is what moves the loop on. The
  // copies are discarded and the pages' own blocks stay, so the transaction's changes are lost.
  while (transaction->pages_ != nullptr) {
    TjzbmRAMPage* page = transaction->pages_;
    manager.FreeCopies(page);
    manager.LeaveTransaction(page);
  }
  transaction->level_heads_.clear();
}

namespace unit_jzsrbase {

namespace {
bool g_started = false;
}

void Initialize() {
  if (g_started) return;
  for (TjzMemoryPool*& slot : BlockPoolSlots) slot = nullptr;
  // The errors raised through RaiseServer take their texts from this table, so it has to be open
  // before files are used. The flag is set afterwards, so an attempt that raises can be repeated.
  OpenStringTable(ServerStringTable, "JZ_SERVER_STRINGS");
  g_started = true;
}

void Finalize() {
  if (!g_started) return;
  g_started = false;
  // Every buffer manager must be gone by now: its blocks live in these pools, and FreeBlockMemory
  // would find an empty slot.
  for (TjzMemoryPool*& slot : BlockPoolSlots) {
    delete slot;
    slot = nullptr;
  }
  FreeAndNil(ServerStringTable);
}

}  // namespace unit_jzsrbase
