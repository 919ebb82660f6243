#pragma once
// Reaches into the remote server engine's handle registry for tests: only tests include this
// header.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "engine/jzclreng.h"

struct TJZRemoteServerEngineTesting {
  // Handles the registry holds (every kind), and the clients.
  static int LiveHandleCount(const TJZRemoteServerEngine& engine) {
    std::shared_lock lock(engine.registry_lock_);
    return static_cast<int>(engine.registry_.size());
  }
  static int ClientCount(const TJZRemoteServerEngine& engine) {
    std::shared_lock lock(engine.registry_lock_);
    return static_cast<int>(engine.clients_.size());
  }
  // The proxy of a handle, or nullptr.
  static std::shared_ptr<const TJZProxyObject> FindProxy(const TJZRemoteServerEngine& engine,
                                                         TjzHandle handle) {
    std::shared_lock lock(engine.registry_lock_);
    const auto it = engine.registry_.find(handle);
    return it == engine.registry_.end() ? nullptr : it->second;
  }
  // A database's cursor list and statement list (empty for a handle that is no database).
  static std::vector<TjzHandle> DatabaseCursors(const TJZRemoteServerEngine& engine, TjzHandle database) {
    return DatabaseList(engine, database, &TJZProxyDatabase::cursors_);
  }
  static std::vector<TjzHandle> DatabaseStatements(const TJZRemoteServerEngine& engine, TjzHandle database) {
    return DatabaseList(engine, database, &TJZProxyDatabase::statements_);
  }

 private:
  static std::vector<TjzHandle> DatabaseList(const TJZRemoteServerEngine& engine, TjzHandle database,
                                             std::vector<TjzHandle> TJZProxyDatabase::*list) {
    std::shared_lock lock(engine.registry_lock_);
    const auto it = engine.registry_.find(database);
    if (it == engine.registry_.end() || it->second->Kind() != TjzProxyKind::Database) return {};
    return static_cast<const TJZProxyDatabase&>(*it->second).*list;
  }
};
