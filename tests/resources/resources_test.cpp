// The generated message tables against their text sources, and the generator's checks.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/jzsrmgr.h"
#include "platform/resources.h"
#include "tests/support/child_process.h"

#ifndef JZ_STRINGS_DIR
#error "JZ_STRINGS_DIR must name the directory of the message-table sources"
#endif
#ifndef JZ_STRTAB_GEN
#error "JZ_STRTAB_GEN must name the generator"
#endif

namespace fs = std::filesystem;

namespace {

using Rows = std::map<std::int32_t, std::string>;

// Reads a table's sources as the generator is meant to: id<TAB>text lines, '#' lines and empty
// lines skipped, the main file and its filler file together.
Rows ReadSources(const std::string& table) {
  Rows rows;
  for (const char* suffix : {".txt", ".filler.txt"}) {
    const fs::path path = fs::path(JZ_STRINGS_DIR) / (table + suffix);
    // A table need not have both files. An absent main file is not reported here, but shows later
    // as a wrong row count.
    if (!fs::exists(path)) continue;
    // getline splits at the line feed alone, so a carriage return would stay at the end of the
    // text and show up in the comparison.
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      const std::size_t tab = line.find('\t');
      EXPECT_NE(tab, std::string::npos) << path << ": " << line;
      // EXPECT_NE records the failure but does not leave the loop. Without this line npos + 1
      // would wrap to 0 and "1008 Invalid" would be stored under id 1008 with the whole line as
      // its text.
      if (tab == std::string::npos) continue;
      // An id given twice overwrites the earlier text, so a duplicate makes the map one row
      // smaller than the expected count. An id that does not start with a number makes stoi throw.
      rows[std::stoi(line.substr(0, tab))] = line.substr(tab + 1);
    }
  }
  return rows;
}

// Both ends of a range belong to it: {8449, 8459} gives 11 ids. Overlapping ranges merge silently
// in the set, which is why the caller checks the resulting size.
std::set<std::int32_t> Expand(std::initializer_list<std::pair<std::int32_t, std::int32_t>> ranges) {
  std::set<std::int32_t> ids;
  for (const auto& [first, last] : ranges)
    for (std::int32_t id = first; id <= last; ++id) ids.insert(id);
  return ids;
}

// What is expected of one message table. The name is used three ways: as the stem of the source
// files, as the resource name and as the stem of the generated .bin file.
struct TableDef {
  const char* name;
  // The exact number of rows, main and filler file counted together.
  std::size_t rows;
  // Inclusive bounds on the ids. They say nothing about gaps between them.
  std::int32_t min_id;
  std::int32_t max_id;
};

// Where rows equals max_id - min_id + 1 the ids have no gaps, as with 54528 to 54588 and 61 rows.
// The BDE-style table has 545 rows spread over 8449 to 15570, so its ids need a check of their
// own.
const TableDef kTables[] = {
    {"JZSRMGR_STRINGS", 6, 1, 6},
    {"JZ_GENERAL_STRINGS", 58, 114, 434},
    {"JZ_BDE_ERROR_STRINGS", 545, 8449, 15570},
    {"JZ_WINSOCK_ERROR_STRINGS", 51, 10004, 11004},
    {"JZ_CLIENT_STRINGS", 23, 1008, 1106},
    {"JZ_DATASET_ERROR_STRINGS", 61, 54528, 54588},
    {"JZ_SERVER_CMP_STRINGS", 11, 1280, 1290},
    {"JZ_SERVER_STRINGS", 89, 0, 200},
};

// Reads a little-endian value byte by byte, so neither the alignment of p nor the host's byte
// order matters. The bytes 01 21 00 00 give 0x2101, which is 8449. Widening to unsigned before the
// shift keeps a high top byte from overflowing a signed int.
std::int32_t Int32At(const unsigned char* p) {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
      (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
}

// The registered bytes of a resource of the program's own module.
std::vector<unsigned char> ResourceBytes(const char* name) {
  HRSRC found = FindResource(MainInstance(), name, RT_RCDATA);
  // An unknown name gives an empty vector, which DecodeChecked then reports as too short.
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(MainInstance(), found);
  const auto* data = static_cast<const unsigned char*>(LockResource(loaded));
  // The bytes are copied before the handle is released, so callers own what they get. The size is
  // asked of the found handle, not of the loaded one.
  std::vector<unsigned char> bytes(data, data + SizeofResource(MainInstance(), found));
  FreeResource(loaded);
  return bytes;
}

// Decodes a STR0 table, checking the layout on the way: ids ascending, the first text right after
// the entries, each next text where the previous one ends, nothing after the last.
Rows DecodeChecked(const std::vector<unsigned char>& bytes) {
  Rows rows;
  // The ASSERT macros need a function returning void, so here an EXPECT records the failure and a
  // plain test after it returns the rows read so far. Keep such pairs together: the EXPECT alone
  // would let the code read past the end.
  EXPECT_GE(bytes.size(), 8u);
  if (bytes.size() < 8) return rows;
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "STR0");
  const std::int32_t count = Int32At(&bytes[4]);
  EXPECT_GE(count, 0);
  // The header takes 8 bytes, the mark and the count, and each entry 12, so 6 rows put the first
  // text at offset 80. The sum is made in 64 bits because a damaged count could overflow 32.
  std::int64_t expected_offset = 8 + 12 * static_cast<std::int64_t>(count);
  EXPECT_LE(expected_offset, static_cast<std::int64_t>(bytes.size()));
  if (count < 0 || expected_offset > static_cast<std::int64_t>(bytes.size())) return rows;
  // Lies below every 32-bit id, so the first row passes the order check even with id 0, which the
  // server table has.
  std::int64_t previous_id = INT64_MIN;
  for (std::int32_t i = 0; i < count; ++i) {
    // An entry is three 32-bit values: the id, the offset of the text from the start of the table,
    // and its length in 16-bit units.
    const unsigned char* entry = &bytes[8 + 12 * i];
    const std::int32_t id = Int32At(entry);
    const std::int32_t offset = Int32At(entry + 4);
    const std::int32_t length = Int32At(entry + 8);
    // Strictly greater, so a repeated id fails as well as a descending one.
    EXPECT_GT(id, previous_id);
    EXPECT_EQ(offset, expected_offset) << "id " << id;
    // The length counts units of two bytes: a text of 16 characters takes 32 bytes.
    EXPECT_LE(offset + 2 * static_cast<std::int64_t>(length), static_cast<std::int64_t>(bytes.size()));
    if (offset + 2 * static_cast<std::int64_t>(length) > static_cast<std::int64_t>(bytes.size())) return rows;
    std::string text;
    for (std::int32_t k = 0; k < length; ++k) {
      // The low byte of a unit comes first. Its high byte must be 0, since just the low byte goes
      // into the text that is compared with the source.
      EXPECT_EQ(bytes[offset + 2 * k + 1], 0) << "id " << id << ": not an ASCII unit";
      text.push_back(static_cast<char>(bytes[offset + 2 * k]));
    }
    rows[id] = text;
    previous_id = id;
    // Goes on from the stored offset, not from the expected one, so a single misplaced text is not
    // reported again for the rows that follow it.
    expected_offset = offset + 2 * static_cast<std::int64_t>(length);
  }
  // For a table without rows this still holds 8, so the header must then be all there is.
  EXPECT_EQ(expected_offset, static_cast<std::int64_t>(bytes.size()));
  return rows;
}

// Follows each row from the source file to the stored bytes and then through the reader, so a
// failure shows which of the two steps lost or changed the text.
TEST(MessageTablesTest, EveryRowReadsBackAsItsSource) {
  for (const TableDef& def : kTables) {
    SCOPED_TRACE(def.name);
    const Rows sources = ReadSources(def.name);
    // Comparing stored with sources cannot show a row that is absent from both; the fixed count
    // can.
    EXPECT_EQ(sources.size(), def.rows);

    const Rows stored = DecodeChecked(ResourceBytes(def.name));
    EXPECT_EQ(stored, sources);
    // Fatal, because begin() and rbegin() of an empty map must not be dereferenced below.
    ASSERT_FALSE(stored.empty());
    EXPECT_GE(stored.begin()->first, def.min_id);
    EXPECT_LE(stored.rbegin()->first, def.max_id);

    // And through the reader, which the whole engine uses.
    TjzStringResource reader(MainInstance(), def.name);
    reader.SetReportMissing(true);
    for (const auto& [id, text] : sources) {
      SCOPED_TRACE(id);
      EXPECT_EQ(reader.GetText(id), text);
    }
  }
}

// Count and bounds alone would accept an id moved into a gap. For example, 9497 lies between the
// ranges ending at 9496 and starting at 9498, and must not be a row.
TEST(MessageTablesTest, BdeStyleAndServerTablesHoldExactlyTheirIds) {
  const std::set<std::int32_t> bde = Expand({
      {8449, 8459},   {8705, 8715},   {8961, 8963},   {8965, 8969},   {9217, 9222},   {9473, 9496},
      {9498, 9501},   {9729, 9751},   {9985, 10056},  {10058, 10066}, {10241, 10260}, {10497, 10504},
      {10753, 10772}, {11009, 11021}, {11023, 11030}, {11041, 11043}, {11047, 11047}, {11058, 11061},
      {11108, 11113}, {11265, 11275}, {11277, 11278}, {11521, 11522}, {11777, 11898}, {11926, 11937},
      {11946, 11961}, {12033, 12040}, {12289, 12294}, {12545, 12550}, {12801, 12807}, {12809, 12812},
      {13057, 13062}, {13313, 13315}, {13569, 13582}, {13584, 13594}, {15360, 15363}, {15366, 15372},
      {15379, 15379}, {15392, 15394}, {15409, 15409}, {15411, 15413}, {15421, 15433}, {15440, 15449},
      {15456, 15463}, {15479, 15481}, {15488, 15489}, {15504, 15505}, {15508, 15508}, {15511, 15511},
      {15514, 15514}, {15520, 15522}, {15570, 15570},
  });
  const std::set<std::int32_t> server = Expand({{0, 10},
                                                {32, 37},
                                                {48, 54},
                                                {64, 66},
                                                {80, 88},
                                                {112, 113},
                                                {115, 115},
                                                {144, 153},
                                                {160, 180},
                                                {182, 200}});
  // Guards the lists above: a mistyped or overlapping range changes the size, and the test stops
  // before comparing tables with a wrong expectation.
  ASSERT_EQ(bde.size(), 545u);
  ASSERT_EQ(server.size(), 89u);
  const struct {
    const char* name;
    const std::set<std::int32_t>& ids;
  } cases[] = {{"JZ_BDE_ERROR_STRINGS", bde}, {"JZ_SERVER_STRINGS", server}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::int32_t> stored;
    for (const auto& [id, text] : DecodeChecked(ResourceBytes(c.name))) stored.insert(id);
    EXPECT_EQ(stored, c.ids);
  }

  // Rows per category of the BDE-style table: the high byte of the low 16 bits.
  std::map<int, int> categories;
  // Id 8449 is 0x2101 and counts under 0x21. The ranges 11777-11898, 11926-11937 and 11946-11961
  // share 0x2E and give 122 + 12 + 16 = 150 rows.
  for (std::int32_t id : bde) ++categories[(id >> 8) & 0xFF];
  const std::map<int, int> expected = {
      {0x21, 11}, {0x22, 11}, {0x23, 8},  {0x24, 6},  {0x25, 28}, {0x26, 23},  {0x27, 81}, {0x28, 20},
      {0x29, 8},  {0x2A, 20}, {0x2B, 35}, {0x2C, 13}, {0x2D, 2},  {0x2E, 150}, {0x2F, 8},  {0x30, 6},
      {0x31, 6},  {0x32, 11}, {0x33, 6},  {0x34, 3},  {0x35, 25}, {0x3C, 64},
  };
  EXPECT_EQ(categories, expected);
}

// Texts whose every character matters: checked against the generated data, not the sources, so
// that a damaged source file shows.
TEST(MessageTablesTest, KeepsTheTextsQuirks) {
  // Doubled apostrophes, double blanks and unusual spellings are part of the expected texts.
  // Tidying them here or in the sources makes the test fail.
  const struct {
    const char* table;
    std::int32_t id;
    const char* text;
  } cases[] = {
      {"JZ_CLIENT_STRINGS", 1104, "The MasterSource property of ''%s'' must be linked to a DataSource"},
      {"JZ_CLIENT_STRINGS", 1106, "Field ''%s'', from the Detail Fields list, must be linked"},
      {"JZ_CLIENT_STRINGS", 1037, "Error in schema file: %s  has invalid field decimal places %s"},
      {"JZ_CLIENT_STRINGS", 1009, "\\Software\\Kelvane\\Jazmer\\2.0"},
      {"JZ_GENERAL_STRINGS", 293, "Transport error occurred.  See transport log for details."},
      {"JZ_GENERAL_STRINGS", 434, "\\Software\\Kelvane\\Jazmer\\"},
      {"JZ_GENERAL_STRINGS", 114,
       "The cursor dictionaries are incompatible. Verify the correct field types, lengths, units, and "
       "decimal "
       "places have been specified."},
      {"JZ_BDE_ERROR_STRINGS", 15457,
       "The server operation timed out.  This typically occurs if a lock could not be obtained on a table or "
       "file "
       "block."},
      {"JZ_BDE_ERROR_STRINGS", 8706, "At end of table."},
      {"JZ_BDE_ERROR_STRINGS", 10048, "Invalid index type"},
      {"JZ_DATASET_ERROR_STRINGS", 54536,
       "The %s object [%s] has no owner in the database heirarchy or it cannot be found"},
      {"JZ_WINSOCK_ERROR_STRINGS", 10037, "WSAEALREADY: watch out, Al is ready"},
      {"JZ_SERVER_STRINGS", 178, "Cannot compare BLOB fields in a table"},
      {"JZ_SERVER_STRINGS", 153, "Message %d is not recognized by this server"},
      {"JZSRMGR_STRINGS", 5, "Invalid KLString resource"},
      {"JZ_SERVER_CMP_STRINGS", 1281, "Jazmer: %s [$%x/%d]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.table << " " << c.id);
    // Indexing the temporary map with an absent id gives an empty text, so a lost row appears as
    // an ordinary mismatch.
    EXPECT_EQ(DecodeChecked(ResourceBytes(c.table))[c.id], c.text);
  }
  // Id 114 is also compared in full above, whereas 15488 is held by its length alone.
  EXPECT_EQ(DecodeChecked(ResourceBytes("JZ_GENERAL_STRINGS"))[114].size(), 129u);
  EXPECT_EQ(DecodeChecked(ResourceBytes("JZ_BDE_ERROR_STRINGS"))[15488].size(), 129u);
}

// The generator run on a copy of the sources, changed by one edit.
class GeneratorTest : public testing::Test {
 protected:
  void SetUp() override {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps runs of several builds at the same time apart.
    root_ = fs::path(testing::TempDir()) / ("strtab_gen_" + std::to_string(getpid()) + "_" + info->name());
    // Clears what an aborted run with the same process id may have left; copying over existing
    // files would fail.
    fs::remove_all(root_);
    // This also creates root_ itself, which must exist before the copy, as fs::copy creates no
    // more than the last directory of its target.
    fs::create_directories(root_ / "out");
    fs::copy(JZ_STRINGS_DIR, root_ / "strings");
  }
  void TearDown() override { fs::remove_all(root_); }

 public:
  // These helpers are public because the case lambdas reach them through a GeneratorTest
  // reference, and a derived test class may not use protected members that way.
  fs::path Source(const std::string& file) const { return root_ / "strings" / file; }

  // A file that cannot be opened reads as an empty string, not as an error.
  std::string ReadFile(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void WriteFile(const fs::path& path, const std::string& contents) const {
    // Binary mode keeps the line ends as given, which the carriage return case relies on.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
  }
  // Replaces the first occurrence of from in a source file.
  void Edit(const std::string& file, const std::string& from, const std::string& to) const {
    // As the first match is taken, an id that could be the tail of a longer one is searched with
    // the line feed before it: "\n199\t" matches at the start of a line only.
    std::string contents = ReadFile(Source(file));
    const std::size_t at = contents.find(from);
    // Leaves Edit but not the test that called it. A caller that must not go on has to ask
    // HasFatalFailure.
    ASSERT_NE(at, std::string::npos) << from;
    contents.replace(at, from.size(), to);
    WriteFile(Source(file), contents);
  }

  // Runs the generator; returns its exit status and keeps its standard error.
  int Run() {
    const fs::path err = root_ / "stderr.txt";
    jztest::ChildOptions options;
    options.argv = {JZ_STRTAB_GEN, (root_ / "strings").string(), (root_ / "out").string()};
    options.err_path = err.string();
    const jztest::ProgramResult run = jztest::RunProgram(options);
    // Text from the runner is appended to the generator's own, so that one string explains a
    // failed run.
    errors_ = ReadFile(err) + run.why;
    // -1 differs from both statuses the tests expect, 0 for success and 1 for refused sources, so
    // a hanging generator passes as neither.
    return run.timed_out ? -1 : run.exit_code;
  }

 protected:
  fs::path root_;
  // Replaced by each Run, so it describes the latest one.
  std::string errors_;
};

// Runs on the unedited copy and compares byte for byte with the resources in the test program,
// which catches tables built from older sources.
TEST_F(GeneratorTest, WritesTheTablesThatTheProgramServes) {
  ASSERT_EQ(Run(), 0) << errors_;
  for (const TableDef& def : kTables) {
    SCOPED_TRACE(def.name);
    const std::string written = ReadFile(root_ / "out" / (std::string(def.name) + ".bin"));
    const std::vector<unsigned char> served = ResourceBytes(def.name);
    EXPECT_EQ(written, std::string(served.begin(), served.end()));
  }
  EXPECT_TRUE(fs::exists(root_ / "out" / "resources_gen.cpp"));
}

// Several edits leave the other checks satisfied, so that one particular check has to refuse them.
// Turning 9498 into 9497 keeps 545 rows inside 8449 to 15570, and just the exact set of ids can
// object.
TEST_F(GeneratorTest, RefusesBadSources) {
  const struct {
    const char* name;
    std::function<void(GeneratorTest&)> edit;
    // A part of the expected error output, not the whole of it.
    const char* message;
  } cases[] = {
      {"duplicate id",
       [](GeneratorTest& t) {
         // The second line takes the id of the first, and the message must name both places.
         t.Edit("JZSRMGR_STRINGS.txt", "2\tCannot lock resource", "1\tCannot lock resource");
       },
       "JZSRMGR_STRINGS.txt:2: id 1 already given at JZSRMGR_STRINGS.txt:1"},
      {"duplicate across the filler file",
       [](GeneratorTest& t) {
         // Both files of a table share one set of ids, so a filler row may not repeat an id of the
         // main file.
         t.Edit("JZ_SERVER_STRINGS.filler.txt", "\n1\tINTERNAL: File handle is not open",
                "\n0\tINTERNAL: File handle");
       },
       "id 0 already given at JZ_SERVER_STRINGS.txt:1"},
      {"non-ASCII character",
       [](GeneratorTest& t) {
         // The accented letter is two bytes in UTF-8, C3 A1, and the message names the first of
         // them.
         t.Edit("JZ_CLIENT_STRINGS.txt", "Invalid Parameter", "Invalid P\xC3\xA1rameter");
       },
       "JZ_CLIENT_STRINGS.txt:1: character 0xC3 is not printable ASCII"},
      {"tab in a text",
       [](GeneratorTest& t) { t.Edit("JZ_CLIENT_STRINGS.txt", "Invalid Parameter", "Invalid\tParameter"); },
       "character 0x09 is not printable ASCII"},
      {"carriage return",
       [](GeneratorTest& t) {
         t.Edit("JZ_CLIENT_STRINGS.txt", "Invalid Parameter\n", "Invalid Parameter\r\n");
       },
       "character 0x0D is not printable ASCII"},
      {"trailing blank",
       [](GeneratorTest& t) {
         t.Edit("JZ_CLIENT_STRINGS.txt", "Invalid Parameter\n", "Invalid Parameter \n");
       },
       "JZ_CLIENT_STRINGS.txt:1: leading or trailing blank"},
      {"empty text",
       [](GeneratorTest& t) { t.Edit("JZ_CLIENT_STRINGS.txt", "1008\tInvalid Parameter", "1008\t"); },
       "JZ_CLIENT_STRINGS.txt:1: empty text"},
      {"no tab", [](GeneratorTest& t) { t.Edit("JZ_CLIENT_STRINGS.txt", "1008\tInvalid", "1008 Invalid"); },
       "JZ_CLIENT_STRINGS.txt:1: expected id<TAB>text"},
      {"signed id", [](GeneratorTest& t) { t.Edit("JZ_CLIENT_STRINGS.txt", "1008\t", "+1008\t"); },
       "JZ_CLIENT_STRINGS.txt:1: the id is not a decimal number"},
      {"id below the range", [](GeneratorTest& t) { t.Edit("JZ_CLIENT_STRINGS.txt", "1008\t", "1007\t"); },
       "id 1007 is outside JZ_CLIENT_STRINGS (1008-1106)"},
      {"id above the range",
       [](GeneratorTest& t) { t.Edit("JZ_SERVER_CMP_STRINGS.txt", "1290\t", "1291\t"); },
       "id 1291 is outside JZ_SERVER_CMP_STRINGS (1280-1290)"},
      {"row missing",
       [](GeneratorTest& t) {
         // The line goes together with its line feed, so no empty or malformed line remains and
         // the row count is what gives the loss away.
         t.Edit("JZ_WINSOCK_ERROR_STRINGS.txt", "10004\tInterrupted function call\n", "");
       },
       "JZ_WINSOCK_ERROR_STRINGS: 50 rows, expected 51"},
      {"row added", [](GeneratorTest& t) { t.Edit("JZ_GENERAL_STRINGS.txt", "256\t", "115\tSpare\n256\t"); },
       "JZ_GENERAL_STRINGS: 59 rows, expected 58"},
      {"BDE-style id not in the set",
       [](GeneratorTest& t) { t.Edit("JZ_BDE_ERROR_STRINGS.filler.txt", "\n8449\t", "\n8448\t"); },
       "id 8448 is outside JZ_BDE_ERROR_STRINGS"},
      {"BDE-style id in the range but not a row",
       [](GeneratorTest& t) { t.Edit("JZ_BDE_ERROR_STRINGS.filler.txt", "\n9498\t", "\n9497\t"); },
       "id 9497 is not a row of JZ_BDE_ERROR_STRINGS"},
      {"server id not in the set",
       [](GeneratorTest& t) { t.Edit("JZ_SERVER_STRINGS.filler.txt", "\n199\t", "\n181\t"); },
       "id 181 is not a row of JZ_SERVER_STRINGS"},
      {"unknown source file",
       [](GeneratorTest& t) { t.WriteFile(t.Source("JZ_GENERAL_STRING.filler.txt"), "300\tX\n"); },
       "JZ_GENERAL_STRING.filler.txt: not the source of any message table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is set up once for the whole test, not once per case. Without a fresh copy the
    // edits would pile up and an earlier error could hide the one under test.
    TearDown();
    SetUp();
    c.edit(*this);
    // If the text to replace was not found, the sources are unchanged and the generator's answer
    // would say nothing about this case.
    if (HasFatalFailure()) return;
    EXPECT_EQ(Run(), 1);
    EXPECT_NE(errors_.find(c.message), std::string::npos) << errors_;
    // Nothing is written when a check fails.
    EXPECT_TRUE(fs::is_empty(root_ / "out"));
  }
}

TEST_F(GeneratorTest, AcceptsCommentsAndEmptyLines) {
  // The first "1" with a tab is that of the first row, so the comment and the empty line land at
  // the top of the file.
  Edit("JZSRMGR_STRINGS.txt", "1\t", "# the reader's own errors\n\n1\t");
  ASSERT_EQ(Run(), 0) << errors_;
  const std::vector<unsigned char> served = ResourceBytes("JZSRMGR_STRINGS");
  // Identical bytes show that skipped lines leave no trace in the table.
  EXPECT_EQ(ReadFile(root_ / "out" / "JZSRMGR_STRINGS.bin"), std::string(served.begin(), served.end()));
}

}  // namespace
