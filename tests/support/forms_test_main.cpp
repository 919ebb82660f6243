#include <gtest/gtest.h>

#include "classlib/forms/forms.h"
#include "resources/program_resources.h"
#include "tests/support/rendezvous.h"

namespace {

// The program's resources and the class library's forms (headless) start once for the program.
class FormsEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    RegisterProgramResources();
    InitializeForms();
  }
  void TearDown() override { FinalizeForms(); }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  jztest::UsePrivateRendezvousDirectory();
  testing::AddGlobalTestEnvironment(new FormsEnvironment);
  return RUN_ALL_TESTS();
}
