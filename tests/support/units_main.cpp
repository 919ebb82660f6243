/*
 * Wraps a whole GoogleTest run in one start-up and one shut-down of forms and units. They sit in a
 * global environment, so SetUp runs within RUN_ALL_TESTS, after the rendezvous directory is chosen
 * and before the first test.
 */
#include "tests/support/units_main.h"

#include <gtest/gtest.h>

#include "classlib/forms/forms.h"
#include "engine/jzinit.h"
#include "tests/support/rendezvous.h"

namespace {

class UnitsEnvironment : public testing::Environment {
 public:
  UnitsEnvironment(void (*before_forms)(), void (*before_units)())
      : before_forms_(before_forms), before_units_(before_units) {}

  void SetUp() override {
    if (before_forms_ != nullptr) before_forms_();
    InitializeForms();
    if (before_units_ != nullptr) before_units_();
    InitializeUnits();
  }
  void TearDown() override {
    FinalizeUnits();
    FinalizeForms();
  }

 private:
  void (*before_forms_)();
  void (*before_units_)();
};

}  // namespace

int RunTestsWithUnits(int argc, char** argv, void (*before_forms)(), void (*before_units)()) {
  testing::InitGoogleTest(&argc, argv);
  jztest::UsePrivateRendezvousDirectory();
  // GoogleTest takes ownership of the environment and deletes it, so it must come from new.
  testing::AddGlobalTestEnvironment(new UnitsEnvironment(before_forms, before_units));
  return RUN_ALL_TESTS();
}
