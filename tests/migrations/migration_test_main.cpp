#include "engine-storage/jzstorage.h"
#include "resources/program_resources.h"
#include "tests/support/units_main.h"

// The program's resources, the headless forms and the units (the storage side in its place)
// start once for the test program, as they do for the updater.
int main(int argc, char** argv) {
  return RunTestsWithUnits(argc, argv, RegisterProgramResources, InstallStorageUnits);
}
