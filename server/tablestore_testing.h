#pragma once
// The table store's test seams: what the process's stores hold. Only tests include this header.

#include <cstdint>

#include "server/tablestore.h"

namespace jzserver {

struct TableStoreTesting {
  // The stores' SQLite connections open now in the process (one a TableStore).
  static int ConnectionsOpen();
  // How many times the closing of connections has given the freed heap back to the system.
  static std::uint64_t HeapTrims();
};

}  // namespace jzserver
