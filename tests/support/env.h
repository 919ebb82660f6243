#pragma once
// Sets (or, with a null value, unsets) an environment variable for a scope, and puts it back as
// the scope found it.

#include <string>

namespace jztest {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace jztest
