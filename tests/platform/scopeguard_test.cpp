#include "platform/scopeguard.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

struct StepFailed : std::runtime_error {
  StepFailed() : std::runtime_error("step") {}
};
struct BlockFailed : std::runtime_error {
  BlockFailed() : std::runtime_error("block") {}
};

// The block under a guard that restores a value; how the scope ends is the case's.
void Guarded(int& value, bool block_fails, bool step_fails) {
  const int before = value;
  value = 7;
  const ScopeGuard restore([&] {
    value = before;
    if (step_fails) throw StepFailed();
  });
  if (block_fails) throw BlockFailed();
}

TEST(ScopeGuardTest, TheStepRunsOnEveryWayOutAndTheBlocksOwnFailureIsTheOneSeen) {
  struct Case {
    const char* name;
    bool block_fails;
    bool step_fails;
    const char* seen;  // what the caller catches; "" for nothing
  };
  const Case cases[] = {
      {"normal end", false, false, ""},
      {"normal end, the step fails", false, true, "step"},
      {"the block fails", true, false, "block"},
      {"both fail", true, true, "block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int value = 1;
    std::string seen;
    try {
      Guarded(value, c.block_fails, c.step_fails);
    } catch (const std::exception& e) {
      seen = e.what();
    }
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(value, 1);
  }
}

// A guard made while another exception is on its way out (in a destructor of the unwind) ends
// its own scope normally: its step's failure reaches the code around it.
TEST(ScopeGuardTest, AGuardMadeDuringAnUnwindCountsOnlyItsOwnScope) {
  std::string inner;
  struct Teardown {
    std::string& inner;
    ~Teardown() {
      int value = 1;
      try {
        Guarded(value, false, true);
      } catch (const StepFailed& e) {
        inner = e.what();
      }
    }
  };
  EXPECT_THROW(
      {
        Teardown teardown{inner};
        throw BlockFailed();
      },
      BlockFailed);
  EXPECT_EQ(inner, "step");
}

}  // namespace
