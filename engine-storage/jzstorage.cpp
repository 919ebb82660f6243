#include "engine-storage/jzstorage.h"

#include "engine-storage/jzsrbase.h"
#include "engine-storage/jzsrixhl.h"
#include "engine-storage/jzsrlock.h"
#include "engine-storage/jztbblob.h"
#include "engine-storage/jztbscrm.h"
#include "engine-storage/jzstorage_testing.h"
#include "engine/jzinit.h"

namespace {

struct StorageUnit {
  const char* name;
  void (*initialize)();
  void (*finalize)();
};

// Start-up order; exit runs backwards. The key comparison, BLOB block look-up and table base
// units, and the intermediate engine's unit, make nothing: they have no place here.
constexpr StorageUnit kStorageUnits[] = {
    {"jztbscrm", unit_jztbscrm::Initialize, unit_jztbscrm::Finalize},
    {"jzsrixhl", unit_jzsrixhl::Initialize, unit_jzsrixhl::Finalize},
    {"jztbblob", unit_jztbblob::Initialize, unit_jztbblob::Finalize},
    {"jzsrbase", unit_jzsrbase::Initialize, unit_jzsrbase::Finalize},
    {"jzsrlock", unit_jzsrlock::Initialize, unit_jzsrlock::Finalize},
};
constexpr int kStorageUnitCount = static_cast<int>(sizeof kStorageUnits / sizeof kStorageUnits[0]);

int g_storage_started = 0;  // main thread only, while it is the only thread
StorageUnitObserver g_observer = nullptr;

void Observe(int unit, StorageUnitPhase phase) {
  if (g_observer != nullptr) g_observer(kStorageUnits[unit].name, phase);
}

void ShutdownStarted() {
  while (g_storage_started > 0) {
    --g_storage_started;
    kStorageUnits[g_storage_started].finalize();
    Observe(g_storage_started, StorageUnitPhase::Stopped);
  }
}

}  // namespace

void StorageStartup() {
  if (g_storage_started > 0) return;
  try {
    while (g_storage_started < kStorageUnitCount) {
      kStorageUnits[g_storage_started].initialize();
      Observe(g_storage_started, StorageUnitPhase::Started);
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

void SetStorageUnitObserver(StorageUnitObserver observer) {
  g_observer = observer;
}
