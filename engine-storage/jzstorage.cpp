#include "engine-storage/jzstorage.h"

#include "engine-storage/jzsrixhl.h"
#include "engine/jzinit.h"
#include "engine/jzllexcp.h"
#include "engine/jzsrmgr.h"

namespace {

void StartServerStringTable() {
  OpenStringTable(ServerStringTable, "JZ_SERVER_STRINGS");
}
void StopServerStringTable() {
  FreeAndNil(ServerStringTable);
}

struct StorageUnit {
  void (*initialize)();
  void (*finalize)();
};

// Start-up order; exit runs backwards.
constexpr StorageUnit kStorageUnits[] = {
    {unit_jzsrixhl::Initialize, unit_jzsrixhl::Finalize},
    {StartServerStringTable, StopServerStringTable},
};
constexpr int kStorageUnitCount = static_cast<int>(sizeof kStorageUnits / sizeof kStorageUnits[0]);

int g_storage_started = 0;  // main thread only, while it is the only thread

void ShutdownStarted() {
  while (g_storage_started > 0) {
    --g_storage_started;
    kStorageUnits[g_storage_started].finalize();
  }
}

}  // namespace

void StorageStartup() {
  if (g_storage_started > 0) return;
  try {
    while (g_storage_started < kStorageUnitCount) {
      kStorageUnits[g_storage_started].initialize();
      ++g_storage_started;
    }
  } catch (...) {
    ShutdownStarted();
    throw;
  }
}

void StorageShutdown() {
  ShutdownStarted();
}

void InstallStorageUnits() {
  SetStorageUnits(StorageStartup, StorageShutdown);
}
