#include <gtest/gtest.h>

#include "classlib/forms/forms.h"
#include "engine-storage/jzstorage.h"
#include "engine/jzinit.h"
#include "resources/program_resources.h"

namespace {

// The program's resources, the headless forms and the units (the storage side in its place)
// start once for the test program, as they do for the updater.
class UpdaterEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    RegisterProgramResources();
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
  testing::AddGlobalTestEnvironment(new UpdaterEnvironment);
  return RUN_ALL_TESTS();
}
