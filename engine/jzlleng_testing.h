#pragma once
// What an interest map and a server engine's monitors hold, for tests of the notifications: only
// tests include this header (and the unit, which defines what it declares).

#include <vector>

#include "engine/jzlleng.h"

struct TjzInterestStructureTesting {
  // The values of a key, and the keys of a value, ascending; empty when unknown.
  static std::vector<TjzHashKey> ValuesOf(TjzInterestStructure& map, TjzHashKey key);
  static std::vector<TjzHashKey> KeysOf(TjzInterestStructure& map, TjzHashKey value);
  // Keys with at least one value; values with at least one key.
  static int KeyCount(TjzInterestStructure& map);
  static int ValueCount(TjzInterestStructure& map);
};

struct TjzServerEngineTesting {
  // The engine's interest map; nullptr once the engine is being destroyed.
  static TjzInterestStructure* Interests(const TjzBaseServerEngine& engine) { return engine.interests_; }
  static int MonitorCount(const TjzBaseServerEngine& engine);
};
