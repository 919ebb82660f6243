#include <gtest/gtest.h>

#include "classlib/forms/forms.h"
#include "engine-storage/jzstorage.h"
#include "engine/jzinit.h"
#include "tests/support/rendezvous.h"

namespace {

// The class library's forms and the units start once for the whole test program, the storage
// side in its place among them, as they do for a program that links the storage side.
class StorageUnitsEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    InitializeForms();
    InstallStorageUnits();
    InitializeUnits();
  }
  void TearDown() override {
    FinalizeUnits();
    FinalizeForms();
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  jztest::UsePrivateRendezvousDirectory();
  testing::AddGlobalTestEnvironment(new StorageUnitsEnvironment);
  return RUN_ALL_TESTS();
}
