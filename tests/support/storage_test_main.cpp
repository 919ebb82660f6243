#include "engine-storage/jzstorage.h"
#include "tests/support/units_main.h"

// The class library's forms and the units start once for the whole test program, the storage
// side in its place among them, as they do for a program that links the storage side.
int main(int argc, char** argv) {
  return RunTestsWithUnits(argc, argv, nullptr, InstallStorageUnits);
}
