// The query's scan of its SQL text for parameters.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "classlib/db.h"
#include "classlib/streams.h"
#include "platform/bytes.h"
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

TEST(QueryText, AnErrorTextIsReadNoFurtherThanItsReplyHolds) {
  auto reply = [](std::int32_t length, const std::string& text) {
    auto s = std::make_unique<TMemoryStream>();
    std::uint8_t n[4];
    jzbytes::PutI32(n, length);
    s->WriteBuffer(n, 4);
    if (!text.empty()) s->WriteBuffer(text.data(), static_cast<std::int32_t>(text.size()));
    return s;
  };
  EXPECT_EQ(QueryErrorText(*reply(5, "Chyba")), "Chyba");
  // A length past the reply's end gives what is there; a huge one too.
  EXPECT_EQ(QueryErrorText(*reply(6, "Chyba")), "Chyba");
  EXPECT_EQ(QueryErrorText(*reply(0x7FFFFFFF, "Ch")), "Ch");
  // No text: a length that is not positive, or no length at all.
  EXPECT_EQ(QueryErrorText(*reply(0, "Chyba")), "");
  EXPECT_EQ(QueryErrorText(*reply(-1, "Chyba")), "");
  TMemoryStream empty;
  EXPECT_EQ(QueryErrorText(empty), "");
  // The text is the ANSI page's, given as UTF-8.
  EXPECT_EQ(QueryErrorText(*reply(2, "\xE8x")), "\xC4\x8Dx");
}

}  // namespace
