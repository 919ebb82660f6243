/*
 * Checks how engine result codes turn into texts and exceptions. ErrorText picks a message table
 * by the code's range and cuts the text to a fixed length, BdeErrorText writes into a caller's
 * buffer, and the raising functions and exception classes build their messages from a table row
 * plus optional arguments. The tables are global pointers shared by these tests, so the test that
 * frees them has to create them again before it ends.
 */
#include "engine/jzllexcp.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/jzdbbase.h"
#include "engine/jzsrmgr.h"
#include "platform/resources.h"

namespace {

// One code and the text ErrorText must give for it. A null expected text means the row is compared
// with the BDE-style table instead; it differs from "", which demands an empty result.
struct ErrorTextCase {
  const char* rule;
  EngineResultCode code;
  const char* expected;
};

TEST(ErrorTextTest, ChoosesTheTableByRange) {
  // The first matching range decides, and a code without a row there gives an empty text. A row in
  // a table that ErrorText does not consult is no help: 82 has a text in ServerStringTable, yet
  // the result is "". Where two tables hold the same id, as with 10036, the BDE-style text wins.
  const ErrorTextCase cases[] = {
      // 54528-54783: the dataset table, whatever else holds the id.
      {"dataset, first row", 54528, "Jazmer: %s [no error code]"},
      {"dataset, last row", 54588, "Table %s passed to TjzBaseDatabase.StartTransactionWith is not active."},
      {"dataset range, no row", 54589, ""},
      {"dataset range, upper edge", 54783, ""},
      {"above the dataset range", 54784, ""},
      {"below the dataset range", 54527, ""},
      // else 256-511: the general table.
      {"general, lower edge", 256, "Could not create temporary storage, size %d. Error %d/$%x [%s]"},
      {"general", 288, "Timed out waiting for reply"},
      {"general, last row", 434, "\\Software\\Kelvane\\Jazmer\\"},
      {"general range, upper edge", 511, ""},
      {"general row below the range", 114, ""},
      {"below the general range", 255, ""},
      {"between general and client", 512, ""},
      {"between general and client, top", 1007, ""},
      // else 1008-1279: the client table.
      {"client, first row", 1008, "Invalid Parameter"},
      {"client, last row", 1106, "Field ''%s'', from the Detail Fields list, must be linked"},
      {"client range, upper edge", 1279, ""},
      // else the BDE-style table.
      {"server component row", 1285, ""},
      {"server component row, first", 1280, ""},
      {"server table row", 82, ""},
      {"BDE-style, first row", 8449, nullptr},
      {"BDE-style", 8706, "At end of table."},
      {"BDE-style, last row", 15570, nullptr},
      {"BDE-style before a Winsock row", 10036, "Unknown user name or password."},
      {"BDE-style and Winsock row", 10004, nullptr},
      {"Winsock row only", 10057, ""},
      {"Winsock row only, top", 11001, ""},
      {"zero", 0, ""},
      {"negative", -1, ""},
      {"lowest", INT32_MIN, ""},
      {"highest", INT32_MAX, ""},
  };
  for (const ErrorTextCase& c : cases) {
    SCOPED_TRACE(c.rule);
    if (c.expected != nullptr) {
      EXPECT_EQ(ErrorText(c.code), c.expected);
    } else {
      // Filler rows: the text comes from the BDE-style table and is not empty.
      EXPECT_EQ(ErrorText(c.code), BdeErrorStringTable->GetText(c.code));
      // Equality alone would also hold if both texts were empty, so the row's presence is checked
      // separately.
      EXPECT_FALSE(ErrorText(c.code).empty());
    }
  }
}

// The switch has no default label, so a compiler that checks enum switches can point out an
// enumerator without a case. The final return covers only values outside the enum.
const char* ResourceOf(ResultTextTable table) {
  switch (table) {
    case ResultTextTable::kServer:
      return "JZ_SERVER_STRINGS";
    case ResultTextTable::kGeneral:
      return "JZ_GENERAL_STRINGS";
    case ResultTextTable::kServerComponent:
      return "JZ_SERVER_CMP_STRINGS";
    case ResultTextTable::kBdeError:
      return "JZ_BDE_ERROR_STRINGS";
  }
  return "";
}

TEST(EngineResultCodesTest, EachHasItsTextAndOneName) {
  std::set<EngineResultCode> seen;
  for (const EngineResultCodeEntry& entry : kEngineResultCodes) {
    SCOPED_TRACE(entry.code);
    EXPECT_TRUE(seen.insert(entry.code).second) << "listed twice";
    // The table is opened straight from its resource, so this check does not depend on the global
    // tables.
    TjzStringResource table(MainInstance(), ResourceOf(entry.table));
    EXPECT_FALSE(table.GetText(entry.code).empty());
  }
  // The codes ErrorText finds by range read the same text through it.
  for (const EngineResultCodeEntry& entry : kEngineResultCodes) {
    // Server and server component codes are left out because ErrorText has no range for them;
    // 1285, for one, gives an empty text.
    if (entry.table != ResultTextTable::kGeneral && entry.table != ResultTextTable::kBdeError) continue;
    SCOPED_TRACE(entry.code);
    TjzStringResource table(MainInstance(), ResourceOf(entry.table));
    // ErrorText cuts at this length, so the table's text is cut the same way; a shorter one passes
    // through substr unchanged.
    EXPECT_EQ(ErrorText(entry.code), table.GetText(entry.code).substr(0, kErrorTextSize - 1));
  }
}

TEST(ErrorTextTest, CutsLongTextsTo127Characters) {
  for (EngineResultCode code : {15488}) {
    SCOPED_TRACE(code);
    const std::string whole = BdeErrorStringTable->GetText(code);
    // The row must really be longer than the limit, or the comparison below would prove nothing.
    // Of its 129 characters 127 remain, as kErrorTextSize includes the terminating zero.
    ASSERT_EQ(whole.size(), 129u);
    EXPECT_EQ(ErrorText(code), whole.substr(0, 127));
  }
  // Row 114 is just as long but out of ErrorText's reach; the table itself gives it whole.
  EXPECT_EQ(GeneralStringTable->GetText(114).size(), 129u);
}

TEST(ErrorTextTest, BdeErrorTextFillsTheBufferAndReturnsZero) {
  char buffer[kErrorTextSize];
  EXPECT_EQ(BdeErrorText(8705, buffer), 0);
  EXPECT_STREQ(buffer, "At beginning of table.");
  // Code 288 has its text in the general table, which BdeErrorText does not read. The buffer still
  // holds the previous text, so this also shows that a missing row empties it, and that the result
  // is zero even then.
  EXPECT_EQ(BdeErrorText(288, buffer), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(BdeErrorText(15488, buffer), 0);
  EXPECT_EQ(std::string(buffer).size(), 127u);
}

TEST(ErrorCategoryTest, IsBitsEightToFifteen) {
  // The category is the second lowest byte: 8706 is 0x2202 and gives 0x22, 15570 is 0x3CD2 and
  // gives 0x3C. Higher bits and the sign must not leak in, hence the codes with the upper half
  // set.
  const struct {
    EngineResultCode code;
    std::uint8_t category;
  } cases[] = {
      {8706, 0x22},
      {0x2300, 0x23},
      {0x23FF, 0x23},
      {0x7F5A23C1, 0x23},
      {static_cast<EngineResultCode>(0x800023FF), 0x23},
      {0, 0},
      {0xFF, 0},
      {-1, 0xFF},
      {15570, 0x3C},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ErrorCategory(c.code), c.category);
  }
}

TEST(CheckResultTest, PassesZeroAndRaisesTheDatabaseErrorOtherwise) {
  EXPECT_EQ(CheckResult(0), 0);
  try {
    CheckResult(8706);
    ADD_FAILURE() << "no error raised";
  } catch (const EjzDatabaseError& e) {
    // The message ends with the code in hexadecimal and decimal: 8706 is $2202, and 10036 below is
    // $2734.
    EXPECT_EQ(e.Message(), "Jazmer: At end of table. [$2202/8706]");
    EXPECT_EQ(e.ErrorCode(), 8706);
  }
  try {
    RaiseResultError(10036);
    ADD_FAILURE() << "no error raised";
  } catch (const EjzDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Jazmer: Unknown user name or password. [$2734/10036]");
    EXPECT_EQ(e.ErrorCode(), 10036);
  }
}

TEST(EjzExceptionTest, TakesItsMessageFromTheTable) {
  const EjzException plain(GeneralStringTable, 288);
  EXPECT_EQ(plain.Message(), "Timed out waiting for reply");
  EXPECT_EQ(plain.ErrorCode(), 288);

  // The argument takes the placeholder's place in the row's text, while the code stays available
  // unformatted.
  const EjzException formatted(GeneralStringTable, 291, {"TCP/IP"});
  EXPECT_EQ(formatted.Message(), "Could not start TCP/IP protocol.");
  EXPECT_EQ(formatted.ErrorCode(), 291);

  // A text without placeholders ignores the arguments.
  const EjzException ignoring(GeneralStringTable, 288, {"The wait timed out", 258});
  EXPECT_EQ(ignoring.Message(), "Timed out waiting for reply");

  // An argument is never read as a format.
  const EjzException percent(GeneralStringTable, 291, {"%d%s"});
  EXPECT_EQ(percent.Message(), "Could not start %d%s protocol.");

  // Before the tables exist the message is empty, never a crash.
  const EjzException early(nullptr, 288);
  EXPECT_EQ(early.Message(), "");
  EXPECT_EQ(early.ErrorCode(), 288);
}

TEST(EjzExceptionTest, MismatchedArgumentsRaiseAConversionError) {
  // Row 289 needs a text and a number, and only the text is given. The constructor then throws
  // EConvertError in place of the intended exception, so a change to a row's placeholders has to
  // be matched wherever that row is raised.
  EXPECT_THROW(EjzException(GeneralStringTable, 289, {"text only"}), EConvertError);
}

TEST(EjzExceptionTest, RaisesTheRequestedClass) {
  try {
    RaiseJzException<EjzCommsException>(GeneralStringTable, 369);
    ADD_FAILURE() << "no error raised";
  } catch (const EjzCommsException& e) {
    EXPECT_EQ(e.Message(), "Servers cannot issue call requests, they only listen");
    EXPECT_EQ(e.ErrorCode(), 369);
  }
  try {
    RaiseJzExceptionFmt<EjzServerException>(ServerStringTable, 153, {1234});
    // Caught through the base class, the object must still be an EjzServerException, which the
    // dynamic_cast confirms.
    ADD_FAILURE() << "no error raised";
  } catch (const EjzException& e) {
    EXPECT_NE(dynamic_cast<const EjzServerException*>(&e), nullptr);
    EXPECT_EQ(e.Message(), "Message 1234 is not recognized by this server");
    EXPECT_EQ(e.ErrorCode(), 153);
  }
  // A missing table costs only the text; the requested class is raised all the same.
  EXPECT_THROW(RaiseJzException<EjzClientException>(nullptr, 1008), EjzClientException);
  try {
    RaiseJzExceptionFmt<EjzException>(GeneralStringTable, 289, {"The handle is invalid.", 6});
    ADD_FAILURE() << "no error raised";
  } catch (const EjzException& e) {
    EXPECT_EQ(e.Message(), "Failure occurred while calling WaitForSingleObject: The handle is invalid. [6]");
  }
}

TEST(MessageTableUnitsTest, StartUpCreatesTheTablesAndExitFreesThem) {
  ASSERT_NE(GeneralStringTable, nullptr);
  ASSERT_NE(BdeErrorStringTable, nullptr);
  ASSERT_NE(ServerStringTable, nullptr);
  EXPECT_EQ(ServerStringTable->GetText(82), "The maximum number of indexes have already been added [%s]");

  // The checks up to Initialize are EXPECTs on purpose-neutral ground: they let the test continue
  // after a failure, so the tables are created again for tests that run later in the same process.
  unit_jzllexcp::Finalize();
  EXPECT_EQ(GeneralStringTable, nullptr);
  EXPECT_EQ(BdeErrorStringTable, nullptr);
  // With its table gone, ErrorText gives an empty text and does not follow the null pointer.
  EXPECT_EQ(ErrorText(8706), "");
  unit_jzllexcp::Initialize();
  ASSERT_NE(GeneralStringTable, nullptr);
  EXPECT_EQ(ErrorText(8706), "At end of table.");
  EXPECT_EQ(ErrorText(288), "Timed out waiting for reply");
}

}  // namespace
