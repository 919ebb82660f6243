#pragma once
// Reaches into the application object for tests that count its beeps: only tests include this
// header.

#include "classlib/forms/forms.h"

struct TApplicationTesting {
  // How many beeps the program has made.
  static int BeepCount(const TApplication& application) { return application.beeps_; }
};
