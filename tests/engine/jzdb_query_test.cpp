// The query's scan of its SQL text for parameters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classlib/db.h"
#include "engine/jzdb.h"

namespace {

TEST(QueryText, ParametersAreFoundOutsideQuotesOnly) {
  struct Case {
    const char* text;
    const char* processed;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"select * from SOR0001 where SOR_DAN = :dan and SOR_KOD = :kod",
       "select * from SOR0001 where SOR_DAN = ? and SOR_KOD = ?",
       {"dan", "kod"}},
      {"where A = :a)", "where A = ?)", {"a"}},
      {"where A=:a", "where A=?", {"a"}},
      {"x = ':a' and y = \":b\" and z = `:c` and w = \"'`:d`'\"",
       "x = ':a' and y = \":b\" and z = `:c` and w = \"'`:d`'\"",
       {}},
      {"a::b = :c", "a::b = ?", {"c"}},
      {"a = :\"my name\", b", "a = ?, b", {"my name"}},
      {"a = :\"never closed", "a = :\"never closed", {}},
      {"a = 'never closed :x", "a = 'never closed :x", {}},
      {"ends in a colon :", "ends in a colon :", {}},
      {"a = :=b", "a = ?", {"=b"}},
      {"a = :x;:y", "a = ?;?", {"x", "y"}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TParams params;
    EXPECT_EQ(ParseSQL(c.text, true, &params), c.processed);
    std::vector<std::string> names;
    for (int i = 0; i < params.Count(); ++i) names.push_back(params.Items(i)->Name());
    EXPECT_EQ(names, c.names);
  }
  // The scan ends at a zero character.
  EXPECT_EQ(ParseSQL(std::string("a = :x\0:y", 9), false, nullptr), std::string("a = ?\0:y", 8));
}

}  // namespace
