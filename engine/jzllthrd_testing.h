#pragma once
// What a thread pool's lists hold, for tests of its workers: only tests include this header (and
// the unit, which defines what it declares).

#include <vector>

#include "engine/jzllthrd.h"

struct TjzThreadPoolTesting {
  // Snapshots taken under one lock.
  struct Counts {
    int busy;
    int idle;
    int queued;
  };
  static Counts GetCounts(const TjzThreadPool& pool);
  // The idle workers, from the first to become idle to the last.
  static std::vector<TjzPooledThread*> IdleWorkers(const TjzThreadPool& pool);
};
