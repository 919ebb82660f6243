/*
 * Checks that the client string table exists once the unit is initialized, and that it can be
 * freed and created again.
 */
#include "engine/jzclbase.h"

#include <gtest/gtest.h>

#include "engine/jzsrmgr.h"

namespace {

TEST(ClientStringTableTest, IsCreatedOverTheClientTable) {
  ASSERT_NE(ClientStringTable, nullptr);
  // The client configuration's registry key is data of this table.
  EXPECT_EQ(ClientStringTable->GetText(1009), "\\Software\\Kelvane\\Jazmer\\2.0");
  EXPECT_EQ(ClientStringTable->GetText(1104),
            "The MasterSource property of ''%s'' must be linked to a DataSource");
}

TEST(ClientStringTableTest, ExitFreesAndStartUpRecreatesIt) {
  // The table is a process-wide global, so Initialize has to follow Finalize or later readers
  // would find a null pointer.
  unit_jzclbase::Finalize();
  EXPECT_EQ(ClientStringTable, nullptr);
  unit_jzclbase::Initialize();
  ASSERT_NE(ClientStringTable, nullptr);
  EXPECT_EQ(ClientStringTable->GetText(1008), "Invalid Parameter");
}

}  // namespace
