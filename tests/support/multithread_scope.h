#pragma once
// Sets the process-wide multi-threaded flag for a test's scope and puts it back as the test found
// it: the padlock and the portal act only once the flag is set.

#include "platform/threads.h"
#include "platform/threads_testing.h"

namespace jztest {

class MultiThreadScope {
 public:
  explicit MultiThreadScope(bool multi) : was_(IsMultiThread()) { Set(multi); }
  ~MultiThreadScope() { Set(was_); }
  MultiThreadScope(const MultiThreadScope&) = delete;
  MultiThreadScope& operator=(const MultiThreadScope&) = delete;

 private:
  static void Set(bool multi) {
    if (multi) {
      SetMultiThread();
    } else {
      ResetMultiThread();
    }
  }

  bool was_;
};

}  // namespace jztest
