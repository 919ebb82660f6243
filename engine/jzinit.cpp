#include "engine/jzinit.h"

#include "engine/jzllbase.h"
#include "engine/jzstdate.h"

namespace {

struct Unit {
  void (*initialize)();
  void (*finalize)();  // nullptr when the unit has no exit code
};

// The units in their start-up order; exit runs backwards. The pools come first: every other
// unit's objects are taken from them.
constexpr Unit kUnits[] = {
    {unit_jzllbase::Initialize, unit_jzllbase::Finalize},
    {unit_jzstdate::Initialize, unit_jzstdate::Finalize},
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
