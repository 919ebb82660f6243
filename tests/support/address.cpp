/*
 * Derives loopback addresses from the process id and caches their texts.
 */
#include "tests/support/address.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>

namespace jztest {

std::string TestAddress(int block, int n) {
  const unsigned pid = static_cast<unsigned>(getpid());
  // With block 100 and pid 13000, 13000 / 256 is 50, so A is 100 and B is 200.
  return "127." + std::to_string(block + (pid / 256) % 50) + "." + std::to_string(pid % 256) + "." +
         std::to_string(n);
}

const char* TestAddressText(int block, int n) {
  static std::mutex lock;
  static std::map<std::pair<int, int>, std::string> texts;
  const std::lock_guard<std::mutex> hold(lock);
  // Map nodes stay put as others are added, so earlier pointers remain good.
  auto [it, added] = texts.try_emplace({block, n});
  if (added) it->second = TestAddress(block, n);
  return it->second.c_str();
}

}  // namespace jztest
