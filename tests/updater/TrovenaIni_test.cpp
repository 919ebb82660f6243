/*
 * Checks how settings are read from an ini file in the program directory, and the messages for a
 * file that is missing or unreadable. A test writes ini text into its own directory, passes that
 * directory to ReadTrovenaConfig and compares the returned struct. Three outcomes are told apart:
 * no file (not found, protocol without a value), a file that cannot be read (found but not
 * readable, defaults for its keys) and a file that was read, where defaults stand in for missing
 * keys. Server and host are compared through ServerNameAtHost, which joins them with an @ sign.
 */
#include "updater/TrovenaIni.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "classlib/inifiles.h"

namespace {

// A program directory of its own per test, with its trailing separator as the program gets it.
class TrovenaIniTest : public testing::Test {
 protected:
  // The process id keeps test programs running side by side apart, and the counter does the same
  // for tests within one process.
  void SetUp() override {
    static std::atomic<int> serial{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("jz_trovena_test_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
    std::filesystem::create_directories(dir_);
    exe_dir_ = dir_.string() + "/";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Binary mode puts the bytes on disk as given, control characters included. Opening truncates,
  // so a second call with the same name replaces the earlier text, which the case loops rely on.
  void Write(const std::string& text, const std::string& name = "Trovena.ini") {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  std::filesystem::path dir_;
  std::string exe_dir_;
};

// Without a file the protocol holds no value at all, while a file that lacks the Protocol key
// gives ptSingleUser. Callers can tell the two apart by has_value().
TEST_F(TrovenaIniTest, MissingFileLeavesTheDefaultsAndTheEnginesProtocol) {
  const TTrovenaConfig config = ReadTrovenaConfig(exe_dir_);
  EXPECT_FALSE(config.found);
  EXPECT_EQ(config.file_name, "");
  EXPECT_EQ(config.ServerNameAtHost(), "ZEV@127.0.0.1");
  EXPECT_EQ(config.alias_name, "0001");
  EXPECT_FALSE(config.protocol.has_value());
  // The program's own text, with the directory in place of its drive and folder: one separator.
  ASSERT_EQ(exe_dir_.back(), '/');
  // The message drops the directory's trailing separator before adding its backslash, so /tmp/a/
  // gives /tmp/a\Trovena.ini.
  EXPECT_EQ(MissingTrovenaIniMessage(exe_dir_),
            "Konfigurační soubor " + exe_dir_.substr(0, exe_dir_.size() - 1) + "\\Trovena.ini nenalezen !");
  EXPECT_EQ(MissingTrovenaIniMessage(exe_dir_).find("/\\"), std::string::npos);
}

// A directory counts as no file, unlike the FIFO further down, which is found but unreadable.
TEST_F(TrovenaIniTest, ADirectoryOfThatNameIsNoConfiguration) {
  std::filesystem::create_directories(dir_ / "Trovena.ini");
  EXPECT_FALSE(ReadTrovenaConfig(exe_dir_).found);
}

// A matching pair of quotes comes off and blanks inside it are trimmed too, so " TCPIP " in quotes
// still matches; a lone quote stays part of the value and spoils the match. The comparison is
// case-sensitive. The loop puts a [Trovena] header above every line, so the last case has two
// sections of that name, and the Protocol in the second is not seen.
TEST_F(TrovenaIniTest, ProtocolSelectsTcpIpOnlyForExactlyTcpip) {
  struct Case {
    const char* name;
    const char* line;
    TjzProtocolType expected;
  } const cases[] = {
      {"exact", "Protocol=TCPIP\n", ptTCPIP},
      {"trailing blank", "Protocol=TCPIP \n", ptTCPIP},
      {"blanks around", "Protocol =   TCPIP\t\n", ptTCPIP},
      {"control character trimmed", "Protocol=TCPIP\x0b\n", ptTCPIP},
      {"lower case", "Protocol=tcpip\n", ptSingleUser},
      {"with a slash", "Protocol=TCP/IP\n", ptSingleUser},
      {"local", "Protocol=LOCAL\n", ptSingleUser},
      {"empty value", "Protocol=\n", ptSingleUser},
      {"key missing", "Host=10.0.0.1\n", ptSingleUser},
      {"longer", "Protocol=TCPIPX\n", ptSingleUser},
      {"quoted", "Protocol=\"TCPIP\"\n", ptTCPIP},
      {"quoted with blanks inside", "Protocol=\" TCPIP \"\n", ptTCPIP},
      {"single quotes", "Protocol='TCPIP'\n", ptTCPIP},
      {"one quote", "Protocol=\"TCPIP\n", ptSingleUser},
      {"in a second section only", "Host=1.2.3.4\n[Trovena]\nProtocol=TCPIP\n", ptSingleUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(std::string("[Trovena]\n") + c.line);
    const TTrovenaConfig config = ReadTrovenaConfig(exe_dir_);
    ASSERT_TRUE(config.found);
    EXPECT_EQ(config.protocol, std::optional<TjzProtocolType>(c.expected));
  }
}

TEST_F(TrovenaIniTest, ServerNameHostAndAliasAreTrimmedAndEmptyValuesStayEmpty) {
  struct Case {
    const char* name;
    const char* text;
    const char* server;
    const char* alias;
  } const cases[] = {
      {"all given", "[Trovena]\nServerName=SRV\nHost=192.168.1.5\nAliasName=0002\n", "SRV@192.168.1.5",
       "0002"},
      {"none given", "[Trovena]\nTrovena=0003\n", "ZEV@127.0.0.1", "0001"},
      {"other section only", "[Jinde]\nHost=10.1.1.1\n", "ZEV@127.0.0.1", "0001"},
      {"empty host", "[Trovena]\nHost=\n", "ZEV@", "0001"},
      {"empty server and alias", "[Trovena]\nServerName=\nAliasName=\n", "@127.0.0.1", ""},
      {"padded alias", "[Trovena]\nAliasName=  0002 \x01\n", "ZEV@127.0.0.1", "0002"},
      {"padded server", "[Trovena]\nServerName=\x09 ZEV2 \nHost= 10.0.0.7\x0b\n", "ZEV2@10.0.0.7", "0001"},
      {"section and keys in other case", "[TROVENA]\nhost=10.0.0.8\nALIASNAME=0009\n", "ZEV@10.0.0.8",
       "0009"},
      {"quoted values", "[Trovena]\nServerName=\"SRV\"\nHost='10.0.0.6'\nAliasName=\" 0003 \"\n",
       "SRV@10.0.0.6", "0003"},
      {"a second section of the name is not read",
       "[Trovena]\nHost=10.0.0.1\n[Jinde]\nAliasName=0008\n[Trovena]\nAliasName=0009\nHost=10.0.0.2\n",
       "ZEV@10.0.0.1", "0001"},
      {"unused keys change nothing",
       "[Trovena]\nTrovena=9999\nCestaData=I:\\data\\\nCestaPrivate=I:\\Private\\\n", "ZEV@127.0.0.1",
       "0001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    const TTrovenaConfig config = ReadTrovenaConfig(exe_dir_);
    ASSERT_TRUE(config.found);
    EXPECT_EQ(config.ServerNameAtHost(), c.server);
    EXPECT_EQ(config.alias_name, c.alias);
  }
}

// A file that is there but cannot be read is read as the profile functions read it: every key its
// default (so the protocol is the same-machine one), and the start goes on.
TEST_F(TrovenaIniTest, AFileThatCannotBeReadGivesEveryDefaultWithoutWaiting) {
  // The good text holds a host and a protocol that differ from the defaults, so anything taken
  // from the oversized file would show. That file exceeds the limit by exactly the length of the
  // good text. An ordinary open of a FIFO for reading blocks until a writer comes, so a reader
  // that did this would hang the test.
  const std::string path = exe_dir_ + kTrovenaIniName;
  const std::string good = "[Trovena]\nHost=10.0.0.1\nProtocol=TCPIP\n";
  struct Case {
    const char* name;
    std::function<void()> make;
  } const cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"over 1 MiB", [&] { Write(good + std::string(TIniFile::kMaxIniFileSize, ';')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The FIFO has to go before the next case writes, because opening it for writing would wait
    // for a reader.
    std::filesystem::remove_all(path);
    c.make();
    const TTrovenaConfig config = ReadTrovenaConfig(exe_dir_);
    EXPECT_TRUE(config.found);
    EXPECT_FALSE(config.readable);
    EXPECT_EQ(config.file_name, path);
    EXPECT_EQ(config.ServerNameAtHost(), "ZEV@127.0.0.1");
    EXPECT_EQ(config.alias_name, "0001");
    EXPECT_EQ(config.protocol, std::optional<TjzProtocolType>(ptSingleUser));
    EXPECT_EQ(UnreadableTrovenaIniMessage(config),
              "the configuration file " + path +
                  " cannot be read (it is not a plain readable file of at most 1 MiB); its keys take their "
                  "default values");
  }
  // The same text without the padding is read and gives TCPIP, so it was the size that caused the
  // defaults above.
  std::filesystem::remove_all(path);
  Write(good);
  const TTrovenaConfig config = ReadTrovenaConfig(exe_dir_);
  EXPECT_TRUE(config.readable);
  EXPECT_EQ(config.protocol, std::optional<TjzProtocolType>(ptTCPIP));
}

TEST_F(TrovenaIniTest, UnusedValuesAreReadAsTheyStand) {
  Write("[Trovena]\nTrovena= 0005 \nCestaData=/srv/data/\n");
  const TTrovenaConfig config = ReadTrovenaConfig(exe_dir_);
  EXPECT_EQ(config.shop_code, "0005");  // the profile rules drop the blanks, nothing trims more
  EXPECT_EQ(config.data_dir, "/srv/data/");
  // With no CestaPrivate key the private directory falls back to Private/ under the program
  // directory.
  EXPECT_EQ(config.private_dir, exe_dir_ + "Private/");
}

TEST_F(TrovenaIniTest, LongNamesArePassedWhole) {
  // The configuration keeps what it reads; the comms engine cuts a server name to 63 characters.
  const std::string server(100, 'S');
  const std::string host(200, 'h');
  const std::string alias(300, 'a');
  Write("[Trovena]\nServerName=" + server + "\nHost=" + host + "\nAliasName=" + alias + "\n");
  const TTrovenaConfig config = ReadTrovenaConfig(exe_dir_);
  // The joined name is 100 + 1 + 200 = 301 characters long.
  EXPECT_EQ(config.ServerNameAtHost(), server + "@" + host);
  EXPECT_EQ(config.alias_name, alias);
}

// The reported file_name has the spelling found on disk. The test needs a file system that tells
// case apart, since it keeps several spellings side by side.
TEST_F(TrovenaIniTest, TheFileIsFoundWhateverTheCaseOfItsName) {
  Write("[Trovena]\nHost=10.0.0.2\n", "TROVENA.INI");
  TTrovenaConfig config = ReadTrovenaConfig(exe_dir_);
  ASSERT_TRUE(config.found);
  EXPECT_EQ(config.file_name, exe_dir_ + "TROVENA.INI");
  EXPECT_EQ(config.host, "10.0.0.2");
  // The exact name wins over other spellings.
  Write("[Trovena]\nHost=10.0.0.3\n", "Trovena.ini");
  // Three spellings now exist, each with its own host, so the host shows which file was read.
  Write("[Trovena]\nHost=10.0.0.4\n", "trovena.ini");
  config = ReadTrovenaConfig(exe_dir_);
  EXPECT_EQ(config.file_name, exe_dir_ + "Trovena.ini");
  EXPECT_EQ(config.host, "10.0.0.3");
  // Names that only look alike are not it.
  std::filesystem::remove(dir_ / "Trovena.ini");
  std::filesystem::remove(dir_ / "trovena.ini");
  std::filesystem::remove(dir_ / "TROVENA.INI");
  Write("x", "Trovena.ini.bak");
  Write("x", "Trovena.in");
  EXPECT_FALSE(ReadTrovenaConfig(exe_dir_).found);
}

}  // namespace
