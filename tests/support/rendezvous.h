#pragma once
// The same-machine bus's rendezvous directory of a test program. Every test program runs with one
// of its own (JZ_SU_DIR, set by its main), so that two test programs on one machine never find
// each other's same-machine servers; the programs a test starts inherit it. A test that needs
// another directory sets JZ_SU_DIR for its scope (ScopedEnv) and puts this one back.

#include <string>

namespace jztest {

// Makes the program's private directory and sets JZ_SU_DIR to it. Called once, by the test
// program's main, before any test runs; the directory is removed when the program ends.
void UsePrivateRendezvousDirectory();

// The program's private directory; empty before UsePrivateRendezvousDirectory.
const std::string& PrivateRendezvousDirectory();

// Sets JZ_SU_DIR back to the program's private directory.
void RestorePrivateRendezvousDirectory();

}  // namespace jztest
