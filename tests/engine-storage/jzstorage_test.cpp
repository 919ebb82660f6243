#include "engine-storage/jzstorage.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine-storage/jzsrbase.h"
#include "engine-storage/jzsrixhl.h"
#include "engine-storage/jzsrlock.h"
#include "engine-storage/jztbblob.h"
#include "engine-storage/jztbscrm.h"
#include "engine-storage/jzstorage_testing.h"
#include "engine/jzdb.h"
#include "engine/jzinit.h"
#include "engine/jzllexcp.h"
#include "engine/jzsrmgr.h"

namespace {

// Which of each unit's globals exist, as a word per unit.
std::string UnitGlobals(const std::string& unit) {
  if (unit == "jztbscrm")
    return std::string(BlockScrambleTable1 != nullptr ? "1" : "0") +
           (BlockScrambleTable2 != nullptr ? "1" : "0") + (BlockScrambleState != nullptr ? "1" : "0");
  if (unit == "jzsrixhl")
    return IndexHelperRegistry == nullptr ? "0" : std::to_string(IndexHelperRegistry->Count());
  if (unit == "jztbblob")
    return std::string(BLOBEngine != nullptr ? "1" : "0") + (BLOBEngine210 != nullptr ? "1" : "0");
  if (unit == "jzsrbase") {
    std::string s = ServerStringTable != nullptr ? "1" : "0";
    for (TjzMemoryPool* p : BlockPoolSlots) s += p != nullptr ? "p" : "-";
    return s;
  }
  if (unit == "jzsrlock")
    return LockContainerPool == nullptr ? "0" : std::to_string(LockContainerPool->Count());
  return "?";
}

const std::vector<std::string> kUnits = {"jztbscrm", "jzsrixhl", "jztbblob", "jzsrbase", "jzsrlock"};

std::vector<std::string> g_events;

void Record(const char* unit, StorageUnitPhase phase) {
  // What every unit holds at this moment: the ones before it started, the ones after it not.
  std::string e = std::string(phase == StorageUnitPhase::Started ? "+" : "-") + unit + ":";
  for (const std::string& u : kUnits) e += " " + UnitGlobals(u);
  g_events.push_back(e);
}

TEST(StorageStartupTest, EveryGlobalIsMadeInOrderAndFreedInReverseOnce) {
  // Started by the test program's unit sequence, in its place.
  EXPECT_EQ(IndexHelperRegistry->Count(), 2);
  ASSERT_NE(LockContainerPool, nullptr);
  EXPECT_EQ(LockContainerPool->Count(), 250);
  EXPECT_EQ(LockContainerPool->Number(), 1000);
  EXPECT_NE(ServerStringTable, nullptr);
  EXPECT_EQ(ServerStringTable->GetText(178), "Cannot compare BLOB fields in a table");

  // Pools made by earlier blocks (if any) are there until the base unit's exit frees them.
  const std::string base = UnitGlobals("jzsrbase");
  g_events.clear();
  SetStorageUnitObserver(Record);
  StorageShutdown();
  StorageShutdown();  // a second call does nothing
  StorageStartup();
  TjzLockContainerPool* pool = LockContainerPool;
  unsigned char* table = BlockScrambleTable1;
  StorageStartup();  // nor here
  SetStorageUnitObserver(nullptr);
  EXPECT_EQ(LockContainerPool, pool);
  EXPECT_EQ(BlockScrambleTable1, table);

  const std::vector<std::string> expected = {
      // Exit: the lock pool, then the pools and the server table, the engines, the helpers, the tables.
      "-jzsrlock: 111 2 11 " + base + " 0",
      "-jzsrbase: 111 2 11 0----- 0",
      "-jztbblob: 111 2 00 0----- 0",
      "-jzsrixhl: 111 0 00 0----- 0",
      "-jztbscrm: 000 0 00 0----- 0",
      // Start-up: the other way round; no block pool is made until a block is needed.
      "+jztbscrm: 111 0 00 0----- 0",
      "+jzsrixhl: 111 2 00 0----- 0",
      "+jztbblob: 111 2 11 0----- 0",
      "+jzsrbase: 111 2 11 1----- 0",
      "+jzsrlock: 111 2 11 1----- 250",
  };
  EXPECT_EQ(g_events, expected);
  // The registry's two helpers are the built-in ones again.
  EXPECT_NE(FindIndexHelper(""), nullptr);
  EXPECT_NE(FindIndexHelper("NumbersOnly"), nullptr);
}

// Whether the default client and session exist as each storage unit starts or stops.
std::vector<std::string> g_defaults;
void RecordDefaults(const char* unit, StorageUnitPhase phase) {
  const bool made = ClientList != nullptr && FindDefaultClient() != nullptr;
  g_defaults.push_back(std::string(phase == StorageUnitPhase::Started ? "+" : "-") + unit +
                       (made ? " with the default client" : " without it"));
}

TEST(StorageStartupTest, TheStorageUnitsStartBeforeTheDefaultClientAndStopAfterIt) {
  g_defaults.clear();
  FinalizeUnits();
  SetStorageUnitObserver(RecordDefaults);
  InitializeUnits();
  FinalizeUnits();
  SetStorageUnitObserver(nullptr);
  InitializeUnits();
  ASSERT_NE(FindDefaultClient(), nullptr);
  std::vector<std::string> expected;
  for (const std::string& u : kUnits) expected.push_back("+" + u + " without it");
  for (auto u = kUnits.rbegin(); u != kUnits.rend(); ++u) expected.push_back("-" + *u + " without it");
  EXPECT_EQ(g_defaults, expected);
}

}  // namespace
