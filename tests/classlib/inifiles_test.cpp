#include "classlib/inifiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

class IniFileTest : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> serial{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("jz_ini_test_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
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
            "[Trovena]\r\n"
            "Late=yes\r\n"));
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
      {"Late", "yes"},           // a section may be opened again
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
  Write("[S]\nK=2\n");
  EXPECT_EQ(ini.ReadString("S", "K", ""), "2");
}

TEST_F(IniFileTest, AFileThatCannotBeAConfigurationIsRefused) {
  TIniFile directory(dir_.string());
  EXPECT_THROW(directory.ReadString("S", "K", ""), EIniFileException);
  const std::string path = Write(std::string(TIniFile::kMaxIniFileSize, 'x'));
  EXPECT_NO_THROW(TIniFile(path).ReadString("S", "K", ""));
  Write(std::string(TIniFile::kMaxIniFileSize + 1, 'x'));
  EXPECT_THROW(TIniFile(path).ReadString("S", "K", ""), EIniFileException);
}

}  // namespace
