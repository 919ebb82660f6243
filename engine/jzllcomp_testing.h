#pragma once
// What a component's list of dependents holds, for tests of the notifications: only tests
// include this header (and the unit, which defines what it declares).

#include "engine/jzllcomp.h"

struct TjzComponentTesting {
  static int DependentCount(const TjzComponent& owner);
  // False for null.
  static bool HasDependent(const TjzComponent& owner, const TjzComponent* component);
  // True while the last notification sent was kNotifyDestroying.
  static bool NotifiedDestroying(const TjzComponent& component);
};
