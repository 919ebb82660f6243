#include "tests/support/rendezvous.h"

#include <stdlib.h>

#include <memory>

#include "tests/support/temp_dir.h"

namespace jztest {

namespace {

// Lives until the program ends, then goes with all it holds.
std::unique_ptr<TempDir>& Directory() {
  static std::unique_ptr<TempDir> directory;
  return directory;
}

const std::string& NoDirectory() {
  static const std::string empty;
  return empty;
}

}  // namespace

void UsePrivateRendezvousDirectory() {
  if (!Directory()) Directory() = std::make_unique<TempDir>();
  RestorePrivateRendezvousDirectory();
}

const std::string& PrivateRendezvousDirectory() {
  return Directory() ? Directory()->path() : NoDirectory();
}

void RestorePrivateRendezvousDirectory() {
  // Chosen over the environment the program was started with: test programs run side by side,
  // and each must keep to its own.
  if (Directory()) setenv("JZ_SU_DIR", Directory()->path().c_str(), 1);
}

}  // namespace jztest
