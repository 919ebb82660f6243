#include <gtest/gtest.h>

#include "engine/jzinit.h"

namespace {

// The units start once for the whole test program, as they do for the real program.
class EngineUnitsEnvironment : public testing::Environment {
 public:
  void SetUp() override { InitializeUnits(); }
  void TearDown() override { FinalizeUnits(); }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new EngineUnitsEnvironment);
  return RUN_ALL_TESTS();
}
