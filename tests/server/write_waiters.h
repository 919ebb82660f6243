#pragma once
// The writes that wait now in a server engine, for tests that make such a wait certain.

#include "server/srvengine_testing.h"
#include "server/tablestore_testing.h"

namespace jzserver {

// Connections of the engine that wait now for another's write to the same file, and requests
// set aside behind one, on every alias.
inline int EngineWriteWaiters(const TjzStoreServerEngine& engine) {
  int n = 0;
  for (const StoreCatalog* catalog : StoreServerEngineTesting::Catalogs(engine))
    n += StoreCatalogTesting::WriteWaiters(*catalog);
  return n;
}

}  // namespace jzserver
