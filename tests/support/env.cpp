/*
 * Swaps an environment variable for a scope; had_ tells a variable that was unset from one that
 * was empty.
 */
#include "tests/support/env.h"

#include <stdlib.h>

namespace jztest {

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = getenv(name);
  had_ = old != nullptr;
  // Copied, as setenv may invalidate getenv's pointer.
  if (had_) old_ = old;
  if (value != nullptr)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace jztest
