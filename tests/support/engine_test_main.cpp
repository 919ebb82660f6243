#include "tests/support/units_main.h"

// The class library's forms and the units start once for the whole test program, as they do for
// the real program.
int main(int argc, char** argv) {
  return RunTestsWithUnits(argc, argv, nullptr, nullptr);
}
