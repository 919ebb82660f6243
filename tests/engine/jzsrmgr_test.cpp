/*
 * Tests a reader that finds texts by signed id in a binary string table stored as a program
 * resource. The fixture registers small hand-made tables under test names and, in TearDown,
 * removes them along with any load or lock fault a test has set. The tests look up present and
 * missing ids, cut texts to buffers, feed in damaged tables, and check after failures that the
 * reader gives the right message and can be used again. Lookups are guarded by a padlock, so
 * several tests also check that it is not left held.
 */
#include "engine/jzsrmgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "engine/jzllexcp.h"
#include "platform/resources.h"
#include "platform/threads.h"
#include "tests/support/os_seam_settings.h"
#include "platform/resources_testing.h"
#include "platform/threads_testing.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A three-row table typed in by hand: ids -3, 7 and 300 (ascending as signed values), texts "A",
// "Hi" and the empty text. Header 8 bytes, entries 3 x 12, texts from offset 44.
const Bytes kTinyTable = {
    'S',  'T',  'R',  '0',                                                   // signature
    0x03, 0x00, 0x00, 0x00,                                                  // count 3
    0xFD, 0xFF, 0xFF, 0xFF, 0x2C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // -3 at 44, 1 unit
    0x07, 0x00, 0x00, 0x00, 0x2E, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,  // 7 at 46, 2 units
    0x2C, 0x01, 0x00, 0x00, 0x32, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 300 at 50, 0 units
    'A',  0x00, 'H',  0x00, 'i',  0x00,                                      // texts
};

// Two rows whose texts are stored in the reverse order: the reader goes by the offsets only.
const Bytes kReversedTexts = {
    'S',  'T',  'R',  '0',  0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x22, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,                          // 1 at 34: "ab"
    0x02, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // 2 at 32: "z"
    'z',  0x00, 'a',  0x00, 'b',  0x00,
};

const char kTiny[] = "JZ_TEST_TINY";
const char kOther[] = "JZ_TEST_OTHER";

// Registers blobs for one test and takes them (and any fault) away again.
class StringResourceTest : public testing::Test {
 protected:
  ScopedOsSeamSettings os_settings_;  // first: made before, and ended after, the test's threads

  void SetUp() override {
    // The multithread flag belongs to the whole program, so its earlier value is kept and TearDown
    // resets it only if this fixture turned it on.
    was_multithreaded_ = IsMultiThread();
    // Make the padlock act, so that a padlock left held would show.
    SetMultiThread();
    Register(kTiny, kTinyTable);
  }
  void TearDown() override {
    for (const std::string& name : registered_) {
      // Faults are set by resource name and could otherwise reach a later test that registers the
      // same name.
      SetResourceFaultForTest(name.c_str(), ResourceFault::None);
      UnregisterTestResource(name.c_str(), RT_RCDATA);
    }
    if (!was_multithreaded_) ResetMultiThread();
  }

  void Register(const std::string& name, const Bytes& bytes) {
    // The copy goes into the deque first because the registration is given the address of the
    // stored bytes, not of the argument. They stay in place until TearDown unregisters them.
    blobs_.push_back(bytes);
    RegisterTestResource(name.c_str(), RT_RCDATA, blobs_.back().data(), blobs_.back().size());
    registered_.push_back(name);
  }

  // Runs f, expecting EjzStringResourceError with exactly that message.
  template <typename F>
  void ExpectReaderError(F f, const std::string& message) {
    try {
      // An exception of another type is not caught here and fails the calling test.
      f();
      ADD_FAILURE() << "no error raised, expected \"" << message << "\"";
    } catch (const EjzStringResourceError& e) {
      EXPECT_EQ(e.Message(), message);
    }
  }

  std::deque<Bytes> blobs_;  // a deque keeps the registered bytes in place
  std::vector<std::string> registered_;
  bool was_multithreaded_ = false;
};

TEST_F(StringResourceTest, ReadsHandWrittenTable) {
  TjzStringResource reader(MainInstance(), kTiny);
  EXPECT_TRUE(reader.IsOpen());
  EXPECT_EQ(reader.GetText(-3), "A");
  EXPECT_EQ(reader.GetText(7), "Hi");
  EXPECT_EQ(reader.GetText(300), "");
  // The ids lie just beside the rows' own, between them and at both ends of the signed range. With
  // ReportMissing off a missing id gives the same empty text as row 300.
  for (std::int32_t missing : {-4, 0, 6, 8, 299, 301, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(reader.GetText(missing), "");
  }
  EXPECT_FALSE(reader.Locked());

  Register(kOther, kReversedTexts);
  reader.SetResource(MainInstance(), kOther);
  EXPECT_EQ(reader.GetText(1), "ab");
  EXPECT_EQ(reader.GetText(2), "z");
}

TEST_F(StringResourceTest, ReportMissingRaisesForAMissingIdOnly) {
  TjzStringResource reader(MainInstance(), kTiny);
  EXPECT_FALSE(reader.ReportMissing());
  reader.SetReportMissing(true);
  ExpectReaderError([&] { reader.GetText(8); }, "String not found: 8");
  char buffer[16] = "junk";
  // The buffer starts as "junk", so finding it empty shows that the terminator was written
  // although the call raised an error.
  ExpectReaderError([&] { reader.GetTextBuf(-7, buffer, sizeof buffer); }, "String not found: -7");
  EXPECT_STREQ(buffer, "");
  // A row with an empty text is present, not missing.
  EXPECT_EQ(reader.GetText(300), "");
  EXPECT_EQ(reader.GetText(7), "Hi");
  EXPECT_FALSE(reader.Locked());
}

TEST_F(StringResourceTest, GetTextBufCutsToTheBuffer) {
  TjzStringResource reader(MainInstance(), kTiny);
  struct Case {
    std::int32_t id;
    int size;
    const char* expected;
  };
  // The size counts the terminator: "Hi" needs 3, a size of 2 leaves room for "H" alone, and 1 for
  // the terminator only.
  const Case cases[] = {
      {7, 3, "Hi"}, {7, 2, "H"}, {7, 1, ""}, {-3, 1, ""}, {8, 1, ""}, {8, 5, ""}, {-3, 64, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "id " << c.id << " size " << c.size);
    char buffer[64];
    // Filled with a non-zero character so that a terminator the reader forgot could not be there
    // by chance.
    std::fill(std::begin(buffer), std::end(buffer), 'x');
    EXPECT_EQ(reader.GetTextBuf(c.id, buffer, c.size), buffer);
    EXPECT_STREQ(buffer, c.expected);
  }
  // Sizes of 0 or less write nothing at all.
  char untouched[4] = {'x', 'x', 'x', 'x'};
  reader.GetTextBuf(7, untouched, 0);
  reader.GetTextBuf(7, untouched, -5);
  EXPECT_EQ(std::string(untouched, 4), "xxxx");
}

// Each failure of the reader, at construction and through SetResource on a working object.
struct FailureCase {
  // Also becomes the last part of the test's name, with underscores for spaces.
  const char* name;
  const char* resource;  // registered under this name unless null
  Bytes bytes;
  ResourceFault fault;
  const char* message;
};

class StringResourceFailureTest : public StringResourceTest,
                                  public testing::WithParamInterface<FailureCase> {};

TEST_P(StringResourceFailureTest, RaisesItsTextAndLeavesTheObjectUsable) {
  const FailureCase& c = GetParam();
  const std::string name = c.resource != nullptr ? c.resource : "JZ_TEST_NOT_THERE";
  if (c.resource != nullptr) Register(name, c.bytes);
  if (c.fault != ResourceFault::None) SetResourceFaultForTest(name.c_str(), c.fault);

  ExpectReaderError([&] { TjzStringResource reader(MainInstance(), name); }, c.message);

  TjzStringResource reader(MainInstance(), kTiny);
  ExpectReaderError([&] { reader.SetResource(MainInstance(), name); }, c.message);
  // A failed SetResource does not fall back on the table that was open before; the reader stays
  // closed until another call succeeds.
  EXPECT_FALSE(reader.IsOpen());
  EXPECT_FALSE(reader.Locked());
  // Closed, the reader says so rather than reading anything.
  ExpectReaderError([&] { reader.GetText(7); }, "Cannot lock resource");
  reader.SetResource(MainInstance(), kTiny);
  EXPECT_EQ(reader.GetText(7), "Hi");
  EXPECT_FALSE(reader.Locked());
}

// Takes the table by value, so the shared constant stays as it is. A position past the end makes
// at() throw instead of writing there.
Bytes WithBytes(Bytes bytes, std::size_t at, std::initializer_list<unsigned char> values) {
  for (unsigned char value : values) bytes.at(at++) = value;
  return bytes;
}

// The damaged tables are altered copies of the 50-byte good one, except the 5-byte one, which
// cannot hold the 8-byte header. A count of 4 needs 8 + 4 x 12 = 56 bytes. Byte 28 starts the
// length of row 7, and 16 units from offset 46 would end at 46 + 32 = 78. 0x80 in byte 7 and 0xFF
// in byte 15 set the sign bits of the count and of the first offset. Writing 7 over the id 300
// makes two equal ids, so the order must be strictly ascending.
INSTANTIATE_TEST_SUITE_P(
    Reader, StringResourceFailureTest,
    testing::Values(
        FailureCase{
            "missing", nullptr, {}, ResourceFault::None, "String resource not found: JZ_TEST_NOT_THERE"},
        FailureCase{"unloadable", "JZ_TEST_BAD", kTinyTable, ResourceFault::CannotLoad,
                    "Unable to open string resource: JZ_TEST_BAD"},
        FailureCase{"unlockable", "JZ_TEST_BAD", kTinyTable, ResourceFault::CannotLock,
                    "Cannot lock resource"},
        FailureCase{"bad signature", "JZ_TEST_BAD", WithBytes(kTinyTable, 3, {'1'}), ResourceFault::None,
                    "Invalid KLString resource"},
        FailureCase{"shorter than its header", "JZ_TEST_BAD", Bytes{'S', 'T', 'R', '0', 0x00},
                    ResourceFault::None, "Invalid KLString resource"},
        FailureCase{"negative count", "JZ_TEST_BAD", WithBytes(kTinyTable, 7, {0x80}), ResourceFault::None,
                    "Invalid KLString resource"},
        FailureCase{"entries past the end", "JZ_TEST_BAD", WithBytes(kTinyTable, 4, {0x04}),
                    ResourceFault::None, "Invalid KLString resource"},
        FailureCase{"text past the end", "JZ_TEST_BAD", WithBytes(kTinyTable, 28, {0x10}),
                    ResourceFault::None, "Invalid KLString resource"},
        FailureCase{"negative offset", "JZ_TEST_BAD", WithBytes(kTinyTable, 15, {0xFF}), ResourceFault::None,
                    "Invalid KLString resource"},
        FailureCase{"ids not ascending", "JZ_TEST_BAD", WithBytes(kTinyTable, 32, {0x07, 0x00}),
                    ResourceFault::None, "Invalid KLString resource"}),
    [](const testing::TestParamInfo<FailureCase>& info) {
      std::string name = info.param.name;
      // GoogleTest does not accept spaces in a parameter name, so "bad signature" becomes
      // "bad_signature".
      for (char& ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

TEST_F(StringResourceTest, LockFailureAtALookupLeavesTheObjectUsable) {
  TjzStringResource reader(MainInstance(), kTiny);
  // Set only after the reader has opened: that the lookup now fails shows it locks the resource
  // again for itself.
  SetResourceFaultForTest(kTiny, ResourceFault::CannotLock);
  ExpectReaderError([&] { reader.GetText(7); }, "Cannot lock resource");
  char buffer[8] = "junk";
  ExpectReaderError([&] { reader.GetTextBuf(7, buffer, sizeof buffer); }, "Cannot lock resource");
  EXPECT_STREQ(buffer, "");
  EXPECT_FALSE(reader.Locked());
  SetResourceFaultForTest(kTiny, ResourceFault::None);
  EXPECT_EQ(reader.GetText(7), "Hi");
}

TEST_F(StringResourceTest, WordsItsOwnErrorsWhenItsTableIsMissing) {
  // While the reader's own table is not there (during its own start-up, say) the same texts come
  // from the reader itself.
  TjzStringResource* const saved = StringReaderTable;
  StringReaderTable = nullptr;
  // Needed on both ways out, because the pointer is global and the last test expects the table to
  // be there.
  auto restore = [&] { StringReaderTable = saved; };
  try {
    ExpectReaderError([] { TjzStringResource reader(MainInstance(), "JZ_TEST_NOT_THERE"); },
                      "String resource not found: JZ_TEST_NOT_THERE");
    SetResourceFaultForTest(kTiny, ResourceFault::CannotLoad);
    ExpectReaderError([] { TjzStringResource reader(MainInstance(), kTiny); },
                      "Unable to open string resource: JZ_TEST_TINY");
    SetResourceFaultForTest(kTiny, ResourceFault::CannotLock);
    ExpectReaderError([] { TjzStringResource reader(MainInstance(), kTiny); }, "Cannot lock resource");
    SetResourceFaultForTest(kTiny, ResourceFault::None);
    // A lower-case first letter is enough to fail the signature, so its case matters.
    Register("JZ_TEST_BAD", WithBytes(kTinyTable, 0, {'s'}));
    ExpectReaderError([] { TjzStringResource reader(MainInstance(), "JZ_TEST_BAD"); },
                      "Invalid KLString resource");
    TjzStringResource reader(MainInstance(), kTiny);
    reader.SetReportMissing(true);
    ExpectReaderError([&] { reader.GetText(1); }, "String not found: 1");
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

TEST_F(StringResourceTest, NameIsCutAt255Characters) {
  const std::string name(255, 'N');
  Register(name, kTinyTable);
  // The 259-character name finds the resource registered under its first 255, so names that differ
  // only after that reach the same one.
  TjzStringResource reader(MainInstance(), name + "TAIL");
  EXPECT_EQ(reader.GetText(7), "Hi");
}

TEST_F(StringResourceTest, EmptyNameLeavesTheReaderClosed) {
  TjzStringResource reader(MainInstance(), "");
  EXPECT_FALSE(reader.IsOpen());
  reader.SetResource(MainInstance(), kTiny);
  EXPECT_TRUE(reader.IsOpen());
  // An empty name closes an open reader and raises no error.
  reader.SetResource(MainInstance(), "");
  EXPECT_FALSE(reader.IsOpen());
}

TEST_F(StringResourceTest, ThreadsReadConcurrently) {
  TjzStringResource reader(MainInstance(), kTiny);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Each thread has its own buffer; the reader and the counter are shared, and the counter is
      // atomic for that reason.
      char buffer[8];
      for (int i = 0; i < 2000; ++i) {
        // ReportMissing must stay off here: an exception leaving a thread's function would end the
        // program.
        if (reader.GetText(7) != "Hi" || reader.GetText(8) != "") ++wrong;
        if (std::string(reader.GetTextBuf(-3, buffer, sizeof buffer)) != "A") ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(reader.Locked());
}

TEST(StringReaderTableTest, HoldsTheReadersTexts) {
  ASSERT_NE(StringReaderTable, nullptr);
  // The %s is where the resource name goes, as in "String resource not found: JZ_TEST_NOT_THERE".
  EXPECT_EQ(StringReaderTable->GetText(3), "String resource not found: %s");
  EXPECT_EQ(StringReaderTable->GetText(6), "Invalid string index: %d");
}

}  // namespace
