#pragma once
// Probes of the server engine, for tests that make an interleaving certain: only tests include
// this header (and the engine's files, which define what it declares).

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "server/srvengine.h"

namespace jzserver {

class StoreCatalog;

struct StoreServerEngineTesting {
  // hook(cursor, record id) runs on the requesting thread as a cursor is about to lock a record,
  // with its database's lock held (it may call the engine on other databases); empty: none.
  // REQUIRES: no operation of the engine under way.
  static void SetBeforeRecordLock(TjzStoreServerEngine& engine,
                                  std::function<void(TjzHandle, std::int64_t)> hook) {
    engine.before_record_lock_ = std::move(hook);
  }
  // hook() runs on the thread that ends a transaction, once the store has ended it and before the
  // record locks the transaction kept go, with its database's lock held; empty: none. REQUIRES as
  // above.
  static void SetAfterStoreEnd(TjzStoreServerEngine& engine, std::function<void()> hook) {
    engine.after_store_end_ = std::move(hook);
  }
  // Lock requests waiting now for an ending transaction's locks, on every alias.
  static int LockWaiters(const TjzStoreServerEngine& engine);
  // The catalogs of the aliases' files (server/tablestore_testing.h probes them), fixed at the
  // engine's construction.
  static std::vector<const StoreCatalog*> Catalogs(const TjzStoreServerEngine& engine);
  // Waits until no task runs or waits.
  static void WaitForTasks(TjzStoreServerEngine& engine);
};

}  // namespace jzserver
