/*
 * Runs all tests after choosing the rendezvous directory they use.
 */
#include <gtest/gtest.h>

#include "tests/support/rendezvous.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  jztest::UsePrivateRendezvousDirectory();
  return RUN_ALL_TESTS();
}
