/*
 * Checks the reading of the server's settings, from text through ParseConfig and from disk through
 * LoadConfigFile. Both give a result whose config is empty when error holds the reason, so the
 * tests assert config before reading it. The name passed with the text is what error messages
 * begin with. HashLine is tested by feeding its output back to ParseConfig, and ParseIPv4 on its
 * own. Texts go in as UTF-8, while user, alias and table names come out as Windows-1250 bytes.
 */
#include "server/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/jzhash.h"

namespace jzserver {
namespace {

// An empty text is valid input. A changed default has to be changed here too.
TEST(ServerConfigTest, EmptyTextGivesTheDocumentedDefaults) {
  ConfigResult r = ParseConfig("", "x.ini");
  ASSERT_TRUE(r.config) << r.error;
  const ServerConfig& c = *r.config;
  EXPECT_EQ(c.name, "Jazmer");
  EXPECT_EQ(c.address, "127.0.0.1");
  EXPECT_TRUE(c.tcpip);
  EXPECT_TRUE(c.same_machine);
  EXPECT_TRUE(c.answer_discovery);
  EXPECT_TRUE(c.secure);
  EXPECT_FALSE(c.allow_empty_user);
  EXPECT_FALSE(c.diagnostics);
  EXPECT_FALSE(c.log);
  EXPECT_EQ(c.login_deadline_ms, 30000);
  // 34816 is 34 times 1024, so the default is 34 MB given in kilobytes. It lies within the 64 to
  // 1048576 that the setting accepts.
  EXPECT_EQ(c.send_queue_kb, 34816);
  EXPECT_EQ(c.partial_requests_mb, 256);
  EXPECT_EQ(c.serving_thread_idle_ms, 10000);
  EXPECT_EQ(c.serving_threads_resting, 8);
  EXPECT_EQ(c.idle_ms, 30000);
  EXPECT_EQ(c.interval_ms, 5000);
  EXPECT_EQ(c.retries, 5);
  EXPECT_TRUE(c.users.empty());
  EXPECT_TRUE(c.aliases.empty());
  EXPECT_EQ(c.refuse_create, "");
  EXPECT_EQ(c.fail_restructure, "");
  EXPECT_EQ(c.stall_restructure, "");
  EXPECT_EQ(c.foreign_task_status, "");
}

TEST(ServerConfigTest, EverySettingIsRead) {
  // The text mixes forms that must all be accepted: a byte order mark, both kinds of line end,
  // both comment signs, section names and keys in either case, blanks around the equals sign or
  // none, and several spellings of yes and no.
  const char* text =
      "\xEF\xBB\xBF; a comment\r\n"
      "[Server]\r\n"
      "name = Sklad 1\n"
      "ADDRESS=127.0.0.42\n"
      "tcpip = yes\n"
      "same_machine = off\n"
      "answer_discovery = False\n"
      "secure = no\n"
      "allow_empty_user = 1\n"
      "diagnostics = true\n"
      "log = on\n"
      "login_deadline_ms = 100\n"
      "send_queue_kb = 1048576\n"
      "partial_requests_mb = 65536\n"
      "serving_thread_idle_ms = 1\n"
      "serving_threads_resting = 0\n"
      "\n"
      "# keep-alive\n"
      "[keepalive]\n"
      "idle_ms = 200\n"
      "interval_ms = 10\n"
      "retries = 10000\n"
      "[users]\n"
      "alice = elf:00006783\n"
      "Ji\xC5\x99\xC3\xAD Nov\xC3\xA1k = ELF:0ABCDEF1\n"
      "[aliases]\n"
      "TARVO = tarvo.jzdb\n"
      "Sklad\xC5\xAF = sklad 2.db\n"
      "[faults]\n"
      "refuse_create = PBL0001\n"
      "Fail_Restructure = \xC4\x8D\xC3\xADs0001\n"
      "stall_restructure = cis0001\n"
      "foreign_task_status = SOR0001\n";
  ConfigResult r = ParseConfig(text, "x.ini");
  ASSERT_TRUE(r.config) << r.error;
  const ServerConfig& c = *r.config;
  EXPECT_EQ(c.name, "Sklad 1");
  EXPECT_EQ(c.address, "127.0.0.42");
  EXPECT_TRUE(c.tcpip);
  EXPECT_FALSE(c.same_machine);
  EXPECT_FALSE(c.answer_discovery);
  EXPECT_FALSE(c.secure);
  EXPECT_TRUE(c.allow_empty_user);
  EXPECT_TRUE(c.diagnostics);
  EXPECT_TRUE(c.log);
  // Many of the numbers sit on a limit of their range: 100 is the shortest log-in deadline,
  // 1048576 the largest send queue, 10 the shortest interval and 10000 the most retries. The
  // refused cases further down use the neighbours 99, 9 and 10001.
  EXPECT_EQ(c.login_deadline_ms, 100);
  EXPECT_EQ(c.send_queue_kb, 1048576);
  EXPECT_EQ(c.partial_requests_mb, 65536);
  EXPECT_EQ(c.serving_thread_idle_ms, 1);
  EXPECT_EQ(c.serving_threads_resting, 0);
  EXPECT_EQ(c.idle_ms, 200);
  EXPECT_EQ(c.interval_ms, 10);
  EXPECT_EQ(c.retries, 10000);
  ASSERT_EQ(c.users.size(), 2u);
  // The eight hex digits after "elf:" are read as one number, so 00006783 becomes 0x6783. The
  // prefix is accepted in capitals as well, as the second user shows.
  EXPECT_EQ(c.users.at("alice").password_hash, 0x6783u);
  // The name as the log-in record carries it: Windows-1250 bytes.
  EXPECT_EQ(c.users.at("Ji\xF8\xED Nov\xE1k").password_hash, 0x0ABCDEF1u);
  // Aliases keep the order of the file and the case of their names, though two that differ in case
  // alone count as the same alias.
  ASSERT_EQ(c.aliases.size(), 2u);
  EXPECT_EQ(c.aliases[0].name, "TARVO");
  EXPECT_EQ(c.aliases[0].file, "tarvo.jzdb");
  EXPECT_EQ(c.aliases[1].name, "Sklad\xF9");
  EXPECT_EQ(c.aliases[1].file, "sklad 2.db");
  EXPECT_EQ(c.refuse_create, "PBL0001");
  EXPECT_EQ(c.fail_restructure, "\xE8\xEDs0001");  // as clients name tables: Windows-1250 bytes
  EXPECT_EQ(c.stall_restructure, "cis0001");
  EXPECT_EQ(c.foreign_task_status, "SOR0001");
}

// Runs each bad text by itself and expects no config at all, so a single bad line is enough to
// refuse the whole file.
TEST(ServerConfigTest, BadLinesAreRefusedWithTheirLine) {
  struct Case {
    const char* name;
    const char* text;
    // The beginning of the expected message; some cases stop before its end.
    const char* error;
  };
  const Case cases[] = {
      {"setting before a section", "name = x\n", "x.ini:1: a setting before any section header"},
      {"unknown section", "[servre]\n", "x.ini:1: unknown section [servre]"},
      {"unclosed header", "[server\n", "x.ini:1: a section header must end with ']'"},
      {"no equals sign", "[server]\nname\n", "x.ini:2: expected 'key = value'"},
      {"unknown key", "[server]\n\nadress = 127.0.0.1\n", "x.ini:3: unknown key 'adress' in [server]"},
      {"key given twice", "[server]\nlog = no\nLOG = yes\n", "x.ini:3: 'LOG' is given twice in [server]"},
      {"bad boolean", "[server]\nsecure = maybe\n", "x.ini:2: 'secure' must be yes or no, not 'maybe'"},
      {"bad address", "[server]\naddress = localhost\n", "x.ini:2: 'address' must be a dotted IPv4 address"},
      {"wildcard address", "[server]\naddress = 0.0.0.0\n", "x.ini:2: 'address' must be the address of one"},
      {"empty name", "[server]\nname =\n", "x.ini:2: 'name' must be 1 to 31 bytes without '@'"},
      {"name with at sign", "[server]\nname = a@b\n", "x.ini:2: 'name' must be 1 to 31 bytes"},
      {"name too long", "[server]\nname = 0123456789012345678901234567890x\n",
       "x.ini:2: 'name' must be 1 to 31"},
      {"idle of 0", "[keepalive]\nidle_ms = 0\n",
       "x.ini:2: 'idle_ms' must be a whole number from 1 to 3600000"},
      {"interval below 10", "[keepalive]\ninterval_ms = 9\n",
       "x.ini:2: 'interval_ms' must be a whole number from 10"},
      {"retries too many", "[keepalive]\nretries = 10001\n",
       "x.ini:2: 'retries' must be a whole number from 1"},
      {"retries not a number", "[keepalive]\nretries = 5x\n", "x.ini:2: 'retries' must be a whole number"},
      {"log-in deadline too short", "[server]\nlogin_deadline_ms = 99\n",
       "x.ini:2: 'login_deadline_ms' must be a whole number from 100 to 3600000"},
      {"send queue too small", "[server]\nsend_queue_kb = 63\n",
       "x.ini:2: 'send_queue_kb' must be a whole number from 64 to 1048576"},
      {"send queue huge", "[server]\nsend_queue_kb = 99999999999999999999\n",
       "x.ini:2: 'send_queue_kb' must be a whole number from 64"},
      {"partial requests below one message", "[server]\npartial_requests_mb = 15\n",
       "x.ini:2: 'partial_requests_mb' must be a whole number from 16 to 65536"},
      {"idle threads never idle", "[server]\nserving_thread_idle_ms = 0\n",
       "x.ini:2: 'serving_thread_idle_ms' must be a whole number from 1 to 3600000"},
      {"unknown keep-alive key", "[keepalive]\ntick = 5\n", "x.ini:2: unknown key 'tick' in [keepalive]"},
      {"empty user name", "[users]\n = elf:00000000\n", "x.ini:2: a user name may not be empty"},
      {"user name too long", "[users]\n0123456789012345678901234567890x = elf:00000000\n",
       "x.ini:2: the user name is longer than 31 characters"},
      {"user name outside the code page", "[users]\n\xE6\x97\xA5 = elf:00000000\n",
       "x.ini:2: the user name has a character that the ANSI code page lacks"},
      {"a password instead of a hash", "[users]\nalice = secret\n",
       "x.ini:2: the password hash of 'alice' must be elf: and eight hex digits"},
      {"short hash", "[users]\nalice = elf:6783\n", "x.ini:2: the password hash of 'alice' must be"},
      {"hash wider than 28 bits", "[users]\nalice = elf:10000000\n",
       "x.ini:2: the password hash of 'alice' is not one the log-in can produce"},
      {"user given twice", "[users]\nalice = elf:00000001\nalice = elf:00000002\n",
       "x.ini:3: user 'alice' is given twice"},
      {"not UTF-8", "[server]\nname = \xFF\n", "x.ini: the file is not UTF-8 text"},
      {"alias file with a path", "[aliases]\nA = ../a.db\n",
       "x.ini:2: the database file of alias 'A' must be a file name inside the data directory"},
      {"alias file with a backslash", "[aliases]\nA = x\\a.db\n", "x.ini:2: the database file of alias 'A'"},
      {"alias file dot-dot", "[aliases]\nA = ..\n", "x.ini:2: the database file of alias 'A'"},
      {"alias file empty", "[aliases]\nA =\n", "x.ini:2: the database file of alias 'A'"},
      {"alias name empty", "[aliases]\n = a.db\n", "x.ini:2: an alias name must be 1 to 31"},
      {"alias name too long", "[aliases]\n0123456789012345678901234567890x = a.db\n",
       "x.ini:2: an alias name must be 1 to 31"},
      {"alias given twice in other case", "[aliases]\nTarvo = a.db\nTARVO = b.db\n",
       "x.ini:3: alias 'TARVO' is given twice"},
      {"unknown fault", "[faults]\nrefuse_open = A\n", "x.ini:2: unknown key 'refuse_open' in [faults]"},
      {"fault without a table", "[faults]\nrefuse_create =\n",
       "x.ini:2: 'refuse_create' must name a table of 1 to 31 characters"},
      {"fault table too long", "[faults]\nfail_restructure = 0123456789012345678901234567890x\n",
       "x.ini:2: 'fail_restructure' must name a table"},
      {"fault given twice", "[faults]\nstall_restructure = A\nstall_restructure = B\n",
       "x.ini:3: 'stall_restructure' is given twice in [faults]"},
      {"no protocol", "[server]\ntcpip = no\nsame_machine = no\n",
       "x.ini: tcpip and same_machine are both off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigResult r = ParseConfig(c.text, "x.ini");
    EXPECT_FALSE(r.config);
    // rfind with position 0 can match at the very start only, which makes this a prefix test.
    EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
  }
}

TEST(ServerConfigTest, HashLineGivesALineThatTheUserListReads) {
  // The ELF hash multiplies by 16 and adds the next byte: "abc" goes from 0x61 over 0x672 to
  // 0x6783.
  std::string error;
  // "abc" hashes to 0x6783.
  EXPECT_EQ(HashLine("alice", "abc", &error), std::optional<std::string>("alice = elf:00006783"));
  // The empty password hashes to 0; the password is hashed as its Windows-1250 bytes.
  EXPECT_EQ(HashLine("bob", "", &error), std::optional<std::string>("bob = elf:00000000"));
  // The round trip uses letters outside ASCII. The line itself stays UTF-8, as ParseConfig
  // requires, while the name read back and the hashed password use Windows-1250, where the
  // two-byte letters become the single bytes F8, ED and 9A.
  const std::optional<std::string> line =
      HashLine("Ji\xC5\x99\xC3\xAD", "p\xC5\x99\xC3\xADli\xC5\xA1", &error);
  ASSERT_TRUE(line) << error;
  ConfigResult r = ParseConfig("[users]\n" + *line + "\n", "x.ini");
  ASSERT_TRUE(r.config) << r.error;
  EXPECT_EQ(r.config->users.at("Ji\xF8\xED").password_hash, PasswordHash("p\xF8\xEDli\x9A"));

  // A refusal gives no line and puts the reason into error.
  EXPECT_FALSE(HashLine("", "abc", &error));
  EXPECT_EQ(error, "a user name may not be empty (allow_empty_user admits the empty one)");
  // The three bytes form one character that Windows-1250 does not have, so there is no byte to
  // hash.
  EXPECT_FALSE(HashLine("alice", "\xE6\x97\xA5", &error));
  EXPECT_EQ(error, "the password has a character that the log-in cannot carry (Windows-1250)");
}

TEST(ServerConfigTest, ParseIPv4AcceptsOnlyDottedQuads) {
  // The first number ends up in the lowest byte: 127 becomes 0x7F at the bottom and the final 1
  // becomes 0x01 at the top. On a little-endian machine the value thus lies in memory in network
  // order.
  EXPECT_EQ(ParseIPv4("127.0.0.1"), std::optional<std::uint32_t>(0x0100007Fu));
  EXPECT_EQ(ParseIPv4("255.255.255.254"), std::optional<std::uint32_t>(0xFEFFFFFFu));
  // Near misses as well as plain nonsense: a leading zero, a trailing dot or blank, a number above
  // 255, a sign, hex notation and an empty part are all refused.
  for (const char* bad : {"", "127.0.0", "127.0.0.1.", "127.0.0.256", "127.0.0.01", "127.0.0.1 ", "1.2.3.-4",
                          "0x7f.0.0.1", "127.0.0.1x", "localhost", "1..2.3"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseIPv4(bad));
  }
}

// Gives each test an empty directory of its own, named after the test, for the files it writes.
class ConfigFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(testing::TempDir()) /
           ("jz-config-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    // An aborted earlier run may have left files here, and the missing-file test needs them gone.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigFileTest, AMissingFileIsTheDefaultsOnlyWhereItMayBeMissing) {
  const std::string missing = (dir_ / "none.ini").string();
  // The second argument says whether the file may be missing. With true, an absent file gives the
  // same defaults as an empty text; with false, it is an error.
  ConfigResult r = LoadConfigFile(missing, true);
  ASSERT_TRUE(r.config) << r.error;
  EXPECT_EQ(r.config->address, "127.0.0.1");
  r = LoadConfigFile(missing, false);
  EXPECT_FALSE(r.config);
  EXPECT_EQ(r.error, missing + ": no such file");
  // The permission covers absence alone: a path that exists but is a directory is refused even
  // with true.
  r = LoadConfigFile(dir_.string(), true);
  EXPECT_FALSE(r.config);
  EXPECT_EQ(r.error, dir_.string() + ": not a file");
}

TEST_F(ConfigFileTest, AFileIsParsedAndItsErrorsNameIt) {
  const std::string good = Write("good.ini", "[server]\naddress = 127.0.0.9\n");
  ConfigResult r = LoadConfigFile(good, false);
  ASSERT_TRUE(r.config) << r.error;
  EXPECT_EQ(r.config->address, "127.0.0.9");
  const std::string bad = Write("bad.ini", "[server]\nport = 1\n");
  // A file that is present must parse, even where it might have been missing; its errors do not
  // fall back to the defaults.
  r = LoadConfigFile(bad, true);
  EXPECT_FALSE(r.config);
  // Messages begin with the path as it was passed in, followed by the line.
  EXPECT_EQ(r.error, bad + ":2: unknown key 'port' in [server]");
}

}  // namespace
}  // namespace jzserver
