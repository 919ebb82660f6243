#include <gtest/gtest.h>

#include "classlib/forms/forms.h"
#include "engine/jzinit.h"
#include "tests/support/rendezvous.h"

namespace {

// The class library's forms and the units start once for the whole test program, as they do for
// the real program.
class EngineUnitsEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    InitializeForms();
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
  testing::AddGlobalTestEnvironment(new EngineUnitsEnvironment);
  return RUN_ALL_TESTS();
}
