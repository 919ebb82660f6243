#pragma once
// The table store's test seams: what the process's stores hold, and probes of a file's catalog
// for tests that make a wait or a checkpoint certain. Only tests include this header (and the
// store, which defines what it declares).

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include "server/tablestore.h"

namespace jzserver {

struct TableStoreTesting {
  // The stores' SQLite connections open now in the process (one a TableStore).
  static int ConnectionsOpen();
  // How many times the closing of connections has given the freed heap back to the system.
  static std::uint64_t HeapTrims();
};

struct StoreCatalogTesting {
  // Writes waiting now: connections in AwaitWriteEnd and requests set aside.
  static int WriteWaiters(const StoreCatalog& catalog) {
    std::lock_guard<std::mutex> hold(catalog.lock_);
    return catalog.write_waiters_ + static_cast<int>(catalog.turns_.size());
  }
  // Checkpoints the checkpointer has run, the frames the last commit left in the log, and
  // whether a checkpoint is asked for and not yet begun.
  static std::uint64_t CheckpointsRun(const StoreCatalog& catalog) {
    std::lock_guard<std::mutex> hold(catalog.lock_);
    return catalog.checkpoints_run_;
  }
  static int LastLogFrames(const StoreCatalog& catalog) {
    std::lock_guard<std::mutex> hold(catalog.lock_);
    return catalog.last_log_frames_;
  }
  static bool CheckpointAsked(const StoreCatalog& catalog) {
    std::lock_guard<std::mutex> hold(catalog.lock_);
    return catalog.checkpoint_wanted_;
  }
  // hook() is called on the checkpointer's thread as each checkpoint starts, under none of the
  // catalog's locks; empty: none.
  static void SetCheckpointHook(StoreCatalog& catalog, std::function<void()> hook) {
    std::lock_guard<std::mutex> hold(catalog.lock_);
    catalog.checkpoint_hook_ = std::move(hook);
  }
  // The calls of PauseCheckpoints waiting for the checkpoint running now.
  static int PausesWaiting(const StoreCatalog& catalog) {
    std::lock_guard<std::mutex> hold(catalog.lock_);
    return catalog.pauses_waiting_;
  }
};

}  // namespace jzserver
