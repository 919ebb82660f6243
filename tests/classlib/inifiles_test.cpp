/*
 * Checks that TIniFile finds a value by section and key and falls back to the caller's default
 * when the file cannot supply one. A test writes an ini file through the fixture into a directory
 * of its own, builds a TIniFile on the path and compares ReadString, or State, with what is
 * expected. Failures of the system are staged with scoped hooks on OsCalls, which hold until the
 * enclosing block ends.
 */
#include "classlib/inifiles.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/oscalls_testing.h"

namespace {

class IniFileTest : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> serial{0};
    // The process id keeps test programs running at the same time apart, and the counter keeps the
    // tests of one process apart, so a TearDown cannot remove a directory another test still uses.
    dir_ = std::filesystem::temp_directory_path() /
           ("jz_ini_test_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The stream is a temporary, so the text is flushed and the file closed before the path is
  // returned. Binary mode keeps the line ends as given, and a second call replaces the earlier
  // text.
  std::string Write(const std::string& text) {
    const std::string path = (dir_ / "Trovena.ini").string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(IniFileTest, ReadsValuesByTheProfileRules) {
  TIniFile ini(
      Write("; the shop's configuration\r\n"
            "[Other]\r\n"
            "Host=10.0.0.9\r\n"
            "[ trovena ]\r\n"
            "  Host =  192.168.1.5  \r\n"
            "AliasName=\r\n"
            "Protocol=TCPIP \r\n"
            "not a value line\r\n"
            "ServerName=ZEV\r\n"
            "ServerName=second\r\n"
            "Path=C:\\data\\=x\r\n"
            "Quoted=\"TCPIP\"\r\n"
            "Single=  'a b' \r\n"
            "Inner=\"x\" and \"y\"\r\n"
            "Unpaired=\"x'\r\n"
            "Lone=\"\r\n"
            "Empty=\"\"\r\n"
            "[Trovena]\r\n"
            "Late=yes\r\n"
            "Host=10.0.0.10\r\n"));
  struct Case {
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"Host", "192.168.1.5"},   // blanks around names and values do not count
      {"HOST", "192.168.1.5"},   // nor does case
      {"AliasName", ""},         // present and empty: empty, not the default
      {"Protocol", "TCPIP"},     //
      {"ServerName", "ZEV"},     // the first of equal keys holds
      {"Path", "C:\\data\\=x"},  // the value runs from the first '='
      {"Quoted", "TCPIP"},       // one pair of equal quotes around a value goes
      {"Single", "a b"},         // of either kind, blanks outside them first
      {"Inner", "x\" and \"y"},  // only the outer pair
      {"Unpaired", "\"x'"},      //
      {"Lone", "\""},            //
      {"Empty", ""},             //
      {"Late", "default"},       // only the first section of the name is read
      {"Missing", "default"},    //
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ini.ReadString("Trovena", c.key, "default"), c.expected);
  }
  EXPECT_EQ(ini.ReadString("Nowhere", "Host", "d"), "d");
  EXPECT_EQ(ini.ReadString("Other", "Host", "d"), "10.0.0.9");
}

TEST_F(IniFileTest, AMissingFileReadsAsDefaults) {
  TIniFile ini((dir_ / "absent.ini").string());
  EXPECT_EQ(ini.ReadString("Trovena", "Host", "127.0.0.1"), "127.0.0.1");
  TIniFile in_missing_dir((dir_ / "no" / "such.ini").string());
  EXPECT_EQ(in_missing_dir.ReadString("Trovena", "Host", "x"), "x");
}

TEST_F(IniFileTest, EachReadSeesTheFileAsItIsThen) {
  const std::string path = Write("[S]\nK=1\n");
  TIniFile ini(path);
  EXPECT_EQ(ini.ReadString("S", "K", ""), "1");
  // The same object must now give 2; a value kept from the first read would still be 1.
  Write("[S]\nK=2\n");
  EXPECT_EQ(ini.ReadString("S", "K", ""), "2");
}

// Every key of a file that cannot be read reads as its default, and a read never waits.
TEST_F(IniFileTest, AFileThatCannotBeReadGivesTheDefaults) {
  const std::string path = (dir_ / "Trovena.ini").string();
  const std::string padding(TIniFile::kMaxIniFileSize - 8, ';');  // a comment line after 8 bytes
  struct Case {
    const char* name;
    std::function<void()> make;
    TIniFile::TState state;
    const char* value;
  };
  // The text before the padding is 4 + 4 = 8 bytes, so the first case fills kMaxIniFileSize
  // exactly and the second passes it by one. The FIFO has no writer, so a plain blocking open
  // would hang the test here. A directory at the path counts as missing, not as unreadable.
  const Case cases[] = {
      {"exactly the largest size", [&] { Write("[S]\nK=1\n" + padding); }, TIniFile::TState::kReadable, "1"},
      {"a byte more", [&] { Write("[S]\nK=1\n" + padding + ";"); }, TIniFile::TState::kUnreadable, "d"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, TIniFile::TState::kUnreadable, "d"},
      {"directory", [&] { std::filesystem::create_directory(path); }, TIniFile::TState::kMissing, "d"},
      {"missing", [] {}, TIniFile::TState::kMissing, "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left, be it file, FIFO or directory; otherwise mkfifo would fail
    // because the path exists.
    std::filesystem::remove_all(path);
    c.make();
    TIniFile ini(path);
    EXPECT_EQ(ini.State(), c.state);
    EXPECT_EQ(ini.ReadString("S", "K", "d"), c.value);
  }
}

// The system's refusals, at the seam: to open (as for a file without read permission) or to read.
TEST_F(IniFileTest, ASystemRefusalGivesTheDefaults) {
  const std::string path = Write("[S]\nK=1\n");
  {
    ScopedOsHook<int (*)(const char*, int, unsigned)> hook(&OsCalls::file_open,
                                                           [](const char*, int, unsigned) {
                                                             errno = EACCES;
                                                             return -1;
                                                           });
    EXPECT_EQ(TIniFile(path).State(), TIniFile::TState::kUnreadable);
    EXPECT_EQ(TIniFile(path).ReadString("S", "K", "d"), "d");
  }
  {
    // Here the open goes through and the failure comes with the first read, so the default has to
    // survive a later step than above.
    ScopedOsHook<std::int64_t (*)(int, void*, std::size_t)> hook(&OsCalls::file_read,
                                                                 [](int, void*, std::size_t) -> std::int64_t {
                                                                   errno = EIO;
                                                                   return -1;
                                                                 });
    EXPECT_EQ(TIniFile(path).ReadString("S", "K", "d"), "d");
  }
  // Both hooks are gone by now, so the value 1 shows that the file was good and the defaults came
  // from the refusals.
  EXPECT_EQ(TIniFile(path).ReadString("S", "K", "d"), "1");
}

}  // namespace
