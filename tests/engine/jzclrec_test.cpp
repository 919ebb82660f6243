#include "engine/jzclrec.h"

#include <gtest/gtest.h>

TEST(JzClRecLayouts, AreSoundAndAscending) {
  EXPECT_EQ(CheckMessageLayouts(), "");
  EXPECT_EQ(FindMessageLayout(1799)->operation, std::string("SetCursorRange"));
  EXPECT_EQ(FindMessageLayout(13), nullptr);
}
