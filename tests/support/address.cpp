#include "tests/support/address.h"

#include <unistd.h>

namespace jztest {

std::string TestAddress(int block, int n) {
  const unsigned pid = static_cast<unsigned>(getpid());
  return "127." + std::to_string(block + (pid / 256) % 50) + "." + std::to_string(pid % 256) + "." +
         std::to_string(n);
}

}  // namespace jztest
