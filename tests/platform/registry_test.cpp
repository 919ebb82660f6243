/*
 * Checks registry calls that answer from a text file. The fixture points JAZMER_REGISTRY at a file
 * of its own, a test writes text into it, and the calls then open keys and query values as a
 * client would. Failures come back as Windows error codes, which the fixture's reader turns into
 * text, so that one table can expect values and errors alike. Two tests do without the fixture:
 * one checks how the file's path is chosen, the other serves contents set by the test, which it
 * clears again before it ends.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/support/env.h"
#include "platform/registry_testing.h"

namespace {

using jztest::ScopedEnv;

constexpr const char* kConfigKey = "\\Software\\Kelvane\\Jazmer\\2.0\\Client Configuration";

// A registry file of the test's own, named by JAZMER_REGISTRY.
class RegistryFileTest : public testing::Test {
 protected:
  // The variable is set before the test body runs, so the opens in it go to this file and not to
  // the user's own. The file itself does not exist until the test calls Write.
  RegistryFileTest() : env_("JAZMER_REGISTRY", Path().c_str()) {}
  // The body runs before env_ is destroyed, so the file goes while the variable still names it. A
  // test may have removed the file already; the result is ignored for that reason.
  ~RegistryFileTest() override { std::remove(Path().c_str()); }

  // The process id keeps test processes that run at the same time out of each other's file. Within
  // one process the path stays the same, so the variable, Write and the destructor agree on it.
  static std::string Path() {
    return testing::TempDir() + "registry_test_" + std::to_string(getpid()) + ".txt";
  }
  // Binary mode keeps the \r\n and \n endings exactly as the test spells them. Each call replaces
  // the whole file, and the stream closes on return, so the next open finds the complete text.
  void Write(const std::string& text) {
    std::ofstream out(Path(), std::ios::binary | std::ios::trunc);
    out << text;
  }

  // The string value of a key, or the error code as text.
  static std::string Read(HKEY root, const char* key_path, const char* value_name) {
    // The root may also be a key that is already open, which is how the sub-key test uses it. The
    // step that failed is part of the text: "open 2" is a missing key, "query 2" a missing value
    // in a key that exists.
    HKEY key = nullptr;
    LONG result = RegOpenKeyEx(root, key_path, 0, KEY_READ, &key);
    if (result != ERROR_SUCCESS) return "open " + std::to_string(result);
    DWORD type = 0;
    char data[256] = {};
    DWORD size = sizeof data;
    result = RegQueryValueEx(key, value_name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    // Closed before the query's result is looked at, so a failed query does not leak the key.
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    if (result != ERROR_SUCCESS) return "query " + std::to_string(result);
    if (type == REG_DWORD) {
      DWORD number;
      // The buffer holds raw bytes; copying them out avoids reading a DWORD through a char array.
      std::memcpy(&number, data, 4);
      return "dword " + std::to_string(number);
    }
    EXPECT_EQ(type, REG_SZ);
    // The reported size includes the NUL: "TCP/IP" has to come back as 7, an empty string as 1.
    EXPECT_EQ(size, std::strlen(data) + 1);
    return data;
  }

  ScopedEnv env_;
};

TEST_F(RegistryFileTest, KeysAndValuesAreFoundWithoutRegardToCase) {
  // The text mixes what the parser has to take: both comment signs, both line endings, long and
  // short root names, blanks around '=', quoted and bare values, a number in hex (1f is 31) and
  // '@' for the value without a name.
  Write(
      "; client settings\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Kelvane\\Jazmer\\2.0\\Client Configuration]\r\n"
      "Protocol = TCP/IP \r\n"
      "\"ServerName\"=\"Main \\\"A\\\" server@127.0.0.7\"\r\n"
      "Retries=dword:0000001f\r\n"
      "Empty=\r\n"
      "@=the default\r\n"
      "\n"
      "# another key\n"
      "[HKCU\\Software\\Other]\n"
      "Protocol=IPX/SPX\n");
  struct Case {
    const char* name;
    HKEY root;
    const char* key;
    const char* value;
    std::string expected;
  } const cases[] = {
      {"as written", HKEY_LOCAL_MACHINE, kConfigKey, "Protocol", "TCP/IP"},
      {"other case", HKEY_LOCAL_MACHINE, "\\SOFTWARE\\kelvane\\JAZMER\\2.0\\client configuration", "PROTOCOL",
       "TCP/IP"},
      {"no leading backslash", HKEY_LOCAL_MACHINE, "Software\\Kelvane\\Jazmer\\2.0\\Client Configuration",
       "protocol", "TCP/IP"},
      {"doubled and trailing backslashes", HKEY_LOCAL_MACHINE,
       "\\\\Software\\\\Kelvane\\Jazmer\\2.0\\Client Configuration\\", "Protocol", "TCP/IP"},
      {"quoted with escapes", HKEY_LOCAL_MACHINE, kConfigKey, "servername", "Main \"A\" server@127.0.0.7"},
      {"number", HKEY_LOCAL_MACHINE, kConfigKey, "Retries", "dword 31"},
      {"empty string", HKEY_LOCAL_MACHINE, kConfigKey, "Empty", ""},
      {"default value", HKEY_LOCAL_MACHINE, kConfigKey, nullptr, "the default"},
      {"missing value", HKEY_LOCAL_MACHINE, kConfigKey, "Missing", "query 2"},
      {"missing key", HKEY_LOCAL_MACHINE, "\\Software\\Kelvane\\Jazmer\\3.0", "Protocol", "open 2"},
      {"key above a section has no values", HKEY_LOCAL_MACHINE, "\\Software\\Kelvane", "Protocol", "query 2"},
      {"another root", HKEY_CURRENT_USER, "Software\\Other", "Protocol", "IPX/SPX"},
      {"same path below another root", HKEY_CURRENT_USER, kConfigKey, "Protocol", "open 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.root, c.key, c.value), c.expected);
  }
}

// An open key can serve as the root of another open. The section names only the full path, so the
// key opened first exists merely as a parent of it.
TEST_F(RegistryFileTest, SubKeysOpenBelowAnOpenKey) {
  Write("[HKLM\\Software\\Kelvane\\Jazmer\\2.0\\Client Configuration]\nProtocol=Single User\n");
  HKEY engine = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "\\Software\\Kelvane\\Jazmer\\2.0", 0, KEY_READ, &engine),
            ERROR_SUCCESS);
  EXPECT_EQ(Read(engine, "Client Configuration", "Protocol"), "Single User");
  EXPECT_EQ(RegCloseKey(engine), ERROR_SUCCESS);
  // A closed key is refused both by a second close and as a root, rather than being taken for some
  // other key.
  EXPECT_EQ(RegCloseKey(engine), ERROR_INVALID_HANDLE);
  HKEY stale = nullptr;
  EXPECT_EQ(RegOpenKeyEx(engine, "Client Configuration", 0, KEY_READ, &stale), ERROR_INVALID_HANDLE);
  // Nothing may be written.
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_WRITE, &stale), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryFileTest, EveryOpenReadsTheFileAfresh) {
  Write("[HKLM\\Software\\Kelvane\\Jazmer\\2.0\\Client Configuration]\nProtocol=TCP/IP\n");
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kConfigKey, "Protocol"), "TCP/IP");
  Write("[HKLM\\Software\\Kelvane\\Jazmer\\2.0\\Client Configuration]\nProtocol=IPX/SPX\n");
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kConfigKey, "Protocol"), "IPX/SPX");
  std::remove(Path().c_str());
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, kConfigKey, "Protocol"), "open 2");  // a missing file: no keys
}

// One bad line spoils the whole file: the open fails with ERROR_BADDB even where the key asked for
// stands above the bad line. That tells a broken file from a missing one, which reads as having no
// keys.
TEST_F(RegistryFileTest, ABrokenFileFailsEveryOpen) {
  struct Case {
    const char* name;
    std::string text;
  } const cases[] = {
      {"value before any key", "Protocol=TCP/IP\n[HKLM\\Software]\n"},
      {"unknown root", "[HKEY_NOWHERE\\Software]\nProtocol=TCP/IP\n"},
      {"unclosed section", "[HKLM\\Software\nProtocol=TCP/IP\n"},
      {"line without '='", "[HKLM\\Software]\nProtocol\n"},
      {"unclosed quote", "[HKLM\\Software]\nProtocol=\"TCP/IP\n"},
      {"text after a quoted value", "[HKLM\\Software]\nProtocol=\"TCP/IP\" x\n"},
      {"bad escape", "[HKLM\\Software]\nProtocol=\"TCP\\n\"\n"},
      {"bad number", "[HKLM\\Software]\nRetries=dword:12345678a\n"},
      {"not UTF-8", "[HKLM\\Software]\nProtocol=\xC3\x28\n"},
      {"over a megabyte", "[HKLM\\Software]\n" + std::string(1 << 20, ';') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Some rows differ from valid text by very little: nine hex digits where a DWORD holds eight,
    // or \xC3, which starts a two-byte UTF-8 sequence, followed by a byte that cannot continue it.
    // The last row is one long comment, so only its size can be at fault.
    Write(c.text);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &key), ERROR_BADDB);
    EXPECT_EQ(key, nullptr);
  }
}

TEST_F(RegistryFileTest, StringsAreHandedOutInTheAnsiPage) {
  // UTF-8 in the file; Windows-1250 bytes out. A character that page lacks fails the query.
  Write(
      "[HKLM\\Software\\Kelvane]\n"
      "Server=Černá hora\n"
      "Far=東京\n");
  // The literal is split because a hex escape takes in every hex digit after it: without the
  // break, the 'e' of "ern" would become part of \xC8.
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "Software\\Kelvane", "Server"),
            "\xC8"
            "ern\xE1 hora");
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "Software\\Kelvane", "Far"),
            "query " + std::to_string(ERROR_NO_UNICODE_TRANSLATION));
}

TEST_F(RegistryFileTest, QuerySizesFollowTheOriginalRules) {
  Write("[HKLM\\Software\\Kelvane]\nServer=Main@127.0.0.7\n");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Kelvane", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  // A null buffer asks for the type and size only, so a caller can allocate before it queries
  // again.
  EXPECT_EQ(RegQueryValueEx(key, "Server", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 15u);  // the text and its NUL
  char small[4] = {'x', 'x', 'x', 'x'};
  // Size is both input and output. Here 4 goes in as the room available, and 15 comes out as the
  // room needed.
  size = sizeof small;
  EXPECT_EQ(RegQueryValueEx(key, "Server", nullptr, &type, reinterpret_cast<BYTE*>(small), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 15u);
  EXPECT_EQ(small[0], 'x');  // nothing written
  RegCloseKey(key);
}

TEST(RegistryPathTest, TheFileIsNamedByTheSettingOrAPerUserDefault) {
  {
    ScopedEnv explicit_path("JAZMER_REGISTRY", "/srv/jazmer/registry.txt");
    EXPECT_EQ(RegistryFilePath(), "/srv/jazmer/registry.txt");
  }
  // The explicit setting wins over the others, so it has to be gone before the defaults can show.
  // XDG_CONFIG_HOME comes next, and HOME with .config last.
  ScopedEnv no_setting("JAZMER_REGISTRY", nullptr);
  {
    ScopedEnv config("XDG_CONFIG_HOME", "/home/u/.cfg");
    EXPECT_EQ(RegistryFilePath(), "/home/u/.cfg/jazmer/registry.txt");
  }
  ScopedEnv no_config("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(RegistryFilePath(), "/home/u/.config/jazmer/registry.txt");
}

TEST(RegistryContentsTest, TestsServeContentsInsteadOfTheFile) {
  // The named file does not exist, so an open that succeeds can only have been served from the
  // contents set below.
  ScopedEnv nowhere("JAZMER_REGISTRY", "/nonexistent/registry.txt");
  SetRegistryContents({{"HKEY_LOCAL_MACHINE\\Software\\Kelvane\\Jazmer\\2.0\\Client Configuration",
                        {{"Protocol", "tcp/ip"}, {"ServerName", "Main@127.0.0.7"}}}});
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  char data[64] = {};
  DWORD size = sizeof data;
  EXPECT_EQ(RegQueryValueEx(key, "SERVERNAME", nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(data, "Main@127.0.0.7");
  RegCloseKey(key);
  // The contents outlast the key and would answer later tests too. Once they are cleared, the same
  // open goes back to the file and finds no key.
  ClearRegistryContents();
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

}  // namespace
