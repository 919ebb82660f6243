#pragma once
// Probes of the datasets and their nodes' deferred activation: only tests include this header
// (and the unit, which defines what it declares).

#include <vector>

#include "engine/jzdb.h"

// The nodes waiting for activation, in the order they were put on the list.
std::vector<TjzDBListItem*> DeferredItemsSnapshot();

struct TjzDataSetTesting {
  // The BLOB streams open now over the dataset's record.
  static int LiveBlobStreamCount(const TjzDataSet& dataset) {
    return static_cast<int>(dataset.blob_streams_.size());
  }
};
