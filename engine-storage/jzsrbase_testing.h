#pragma once
// Reaches into a buffer manager for tests that look at its pages and its RAM accounting: only
// tests include this header.

#include <cstdint>
#include <vector>

#include "engine-storage/jzsrbase.h"

struct TjzBufferManagerTesting {
  // The pages from the MRU end.
  static std::vector<TjzbmRAMPage*> MruOrder(const TjzBufferManager& manager) {
    TjzPadlockGuard guard(manager.padlock_);
    std::vector<TjzbmRAMPage*> pages;
    for (TjzbmRAMPage* p = manager.mru_head_; p != nullptr; p = p->MruPrev) pages.push_back(p);
    return pages;
  }
  // The pages free for reuse, the first to be taken first.
  static std::vector<TjzbmRAMPage*> ReuseList(const TjzBufferManager& manager) { return manager.reuse_; }
  // The page of a file's block in the file's page index, or nullptr.
  static TjzbmRAMPage* FindPage(const TjzBufferManager& manager, const FileInfo* fileInfo,
                                std::uint32_t blockNumber) {
    return manager.FindPage(fileInfo, blockNumber);
  }
  static std::uint64_t RAMUsed(const TjzBufferManager& manager) { return manager.ram_used_; }
  static void SetMaxRAM(TjzBufferManager& manager, std::uint64_t bytes) { manager.max_ram_ = bytes; }
  // Moves the file's pages that are not in use to the reuse list, newest first, and out of the
  // file's index; pages in use stay. For a file about to close.
  static void ReleaseFilePages(TjzBufferManager& manager, FileInfo* fileInfo);
  // Gives up the copies of a transaction and its ownership of its pages (a rollback's part).
  static void DropTransaction(TjzBufferManager& manager, TjzbmTransaction* transaction);
};

struct TjzbmTransactionTesting {
  static void SetCurrentLevel(TjzbmTransaction& transaction, int level) { transaction.level_ = level; }
  // The newest copy of a level, or nullptr.
  static TjzbmModifiedBlock* LevelCopies(const TjzbmTransaction& transaction, int level);
  // The pages of the transaction's page list.
  static int PageCount(const TjzbmTransaction& transaction);
};
