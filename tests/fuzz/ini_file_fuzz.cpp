// The ini file reader: the input is the file's text, between two sections of the fuzzer's own.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "classlib/inifiles.h"
#include "tests/fuzz/fuzz_target.h"

namespace jzfuzz {

namespace {

constexpr char kHead[] = "[jzfuzz head]\nprobe = \"head\"\n";
constexpr char kTailSection[] = "jzfuzz tail";

bool ContainsNoCase(const std::string& text, const std::string& part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

}  // namespace

int FuzzIniFile(const std::uint8_t* data, std::size_t size) {
  if (size > 0x10000) return 0;
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("jzfuzz-" + std::to_string(getpid()) + ".ini")).string();
  const std::string body(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << kHead << body << "\n[" << kTailSection << "]\nprobe=tail\n";
  }
  const TIniFile ini(path);
  // A section before the text is read whatever the text holds.
  Check(ini.ReadString("JZFUZZ HEAD", "Probe", "") == "head", "the text changes a section before it");
  // One after it too, unless the text has a section of that name first.
  if (!ContainsNoCase(body, kTailSection))
    Check(ini.ReadString(kTailSection, "probe", "") == "tail", "the text hides a section after it");
  // Any key of the text reads, and reads the same again.
  const std::string key = body.substr(0, std::min<std::size_t>(body.find('='), 16));
  Check(ini.ReadString("", key, "-") == ini.ReadString("", key, "-"), "a key reads differently twice");
  return 0;
}

}  // namespace jzfuzz
