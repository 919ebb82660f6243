#pragma once
// A real X server for the Qt tests: Xvfb on a display number it picks itself, with a window
// manager on it when one is given, both ended with the test program.

#include <string>

#include "tests/support/child_process.h"

namespace jztest {

class XDisplay {
 public:
  // Starts the server (and the window manager, unless wm is empty) and waits until each is
  // ready. False with the reason when either could not start.
  bool Start(const std::string& xvfb, const std::string& wm, std::string* why);
  // The display's name for DISPLAY (":N"); empty until started.
  const std::string& Name() const { return name_; }

 private:
  ChildProcess server_;
  ChildProcess wm_;
  std::string name_;
};

}  // namespace jztest
