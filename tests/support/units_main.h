#pragma once

// The start-up that a test program of the engine runs once around all its tests, as the real
// program does: the class library's forms (headless), then the units, and their exit in the
// reverse order afterwards.

// Runs the program's tests between the start-up and the exit. `before_forms`, when given, runs
// first (a program's resources); `before_units`, when given, runs between the forms and the units
// (the storage side installs its units in their place of the sequence there).
int RunTestsWithUnits(int argc, char** argv, void (*before_forms)(), void (*before_units)());
