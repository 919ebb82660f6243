#include "engine/jzllwsck.h"

#include <gtest/gtest.h>

#include "engine/jzsrmgr.h"

namespace {

TEST(WinsockErrorStringTableTest, IsKeyedByTheWinsockErrorNumber) {
  ASSERT_NE(WinsockErrorStringTable, nullptr);
  EXPECT_EQ(WinsockErrorStringTable->GetText(10037), "WSAEALREADY: watch out, Al is ready");
  EXPECT_EQ(WinsockErrorStringTable->GetText(10061), "The attempt to connect was forcibly refused");
  EXPECT_EQ(WinsockErrorStringTable->GetText(10036), "A blocking call is in progress");
  EXPECT_EQ(WinsockErrorStringTable->GetText(10000), "");
}

TEST(WinsockErrorStringTableTest, ExitFreesAndStartUpRecreatesIt) {
  unit_jzllwsck::Finalize();
  EXPECT_EQ(WinsockErrorStringTable, nullptr);
  unit_jzllwsck::Initialize();
  ASSERT_NE(WinsockErrorStringTable, nullptr);
  EXPECT_EQ(WinsockErrorStringTable->GetText(11001), "Host not found");
}

}  // namespace
