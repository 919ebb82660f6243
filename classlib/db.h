#pragma once
// The class library's database unit: its database error, base of the engine's dataset errors.

#include "classlib/sysutils.h"

class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
};
