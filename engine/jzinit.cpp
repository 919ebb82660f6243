#include "engine/jzinit.h"

#include "engine/jzclbase.h"
#include "engine/jzclreng.h"
#include "engine/jzdb.h"
#include "engine/jzdbbase.h"
#include "engine/jzllbase.h"
#include "engine/jzllcomp.h"
#include "engine/jzllexcp.h"
#include "engine/jzlleng.h"
#include "engine/jzllwsck.h"
#include "engine/jzsrmgr.h"
#include "engine/jzstdate.h"
#include "resources/program_resources.h"

namespace {

// The storage side's routines when its library is linked and installed them.
UnitRoutine g_storage_initialize = nullptr;
UnitRoutine g_storage_finalize = nullptr;

// The server message table belongs to the storage side's base unit, which makes it in its
// start-up; a program without the storage side makes it here, in the same place.
void StartStorageUnits() {
  if (g_storage_initialize != nullptr)
    g_storage_initialize();
  else
    OpenStringTable(ServerStringTable, "JZ_SERVER_STRINGS");
}
void StopStorageUnits() {
  if (g_storage_finalize != nullptr)
    g_storage_finalize();
  else
    FreeAndNil(ServerStringTable);
}

struct Unit {
  void (*initialize)();
  void (*finalize)();  // nullptr when the unit has no exit code
};

// The units in their start-up order; exit runs backwards. The program's resources are registered
// before anything reads them; the pools come next: every other unit's objects are taken from them.
constexpr Unit kUnits[] = {
    {RegisterProgramResources, nullptr},
    {unit_jzllbase::Initialize, unit_jzllbase::Finalize},
    {unit_jzsrmgr::Initialize, unit_jzsrmgr::Finalize},
    {unit_jzllexcp::Initialize, unit_jzllexcp::Finalize},
    {unit_jzllwsck::Initialize, unit_jzllwsck::Finalize},
    {unit_jzclbase::Initialize, unit_jzclbase::Finalize},
    {unit_jzdbbase::Initialize, unit_jzdbbase::Finalize},
    {unit_jzllcomp::Initialize, unit_jzllcomp::Finalize},
    {unit_jzlleng::Initialize, unit_jzlleng::Finalize},
    {unit_jzclreng::Initialize, unit_jzclreng::Finalize},
    {StartStorageUnits, StopStorageUnits},
    {unit_jzstdate::Initialize, unit_jzstdate::Finalize},
    // The default "[automatic]" client and session come last, after the storage side's objects.
    {unit_jzdb::Initialize, unit_jzdb::Finalize},
};
constexpr int kUnitCount = static_cast<int>(sizeof kUnits / sizeof kUnits[0]);

// Units started so far; start-up and exit run on the main thread, before and after the others.
int g_started = 0;

void FinalizeStarted() {
  while (g_started > 0) {
    --g_started;
    if (kUnits[g_started].finalize != nullptr) kUnits[g_started].finalize();
  }
}

}  // namespace

void InitializeUnits() {
  if (g_started > 0) return;
  try {
    while (g_started < kUnitCount) {
      kUnits[g_started].initialize();
      ++g_started;
    }
  } catch (...) {
    // A unit that fails to start leaves the ones before it started; take them down again.
    FinalizeStarted();
    throw;
  }
}

void FinalizeUnits() {
  FinalizeStarted();
}

void SetStorageUnits(UnitRoutine initialize, UnitRoutine finalize) {
  if (g_started > 0) return;
  g_storage_initialize = initialize;
  g_storage_finalize = finalize;
}
