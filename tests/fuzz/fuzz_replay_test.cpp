// Every committed seed and every crash the fuzzing runs found, run through its target's entry:
// a seed must keep its oracle, and a crash once fixed must stay fixed.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_target.h"

namespace {

namespace fs = std::filesystem;

std::string g_broken;  // the oracle that the current input broke, "" when none

void Record(const char* what) {
  if (g_broken.empty()) g_broken = what;
}

std::vector<fs::path> FilesIn(const fs::path& dir) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) return files;
  for (const fs::directory_entry& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::uint8_t> Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzReplayTest : public testing::TestWithParam<jzfuzz::FuzzTarget> {
 protected:
  void SetUp() override { jzfuzz::SetFailureHandler(Record); }
  void TearDown() override { jzfuzz::SetFailureHandler(nullptr); }

  // Runs every file of the folder; the number run.
  std::size_t RunAll(const fs::path& dir) {
    std::size_t run = 0;
    for (const fs::path& file : FilesIn(dir)) {
      SCOPED_TRACE(file.string());
      const std::vector<std::uint8_t> bytes = Contents(file);
      g_broken.clear();
      GetParam().entry(bytes.data(), bytes.size());
      EXPECT_EQ(g_broken, "");
      ++run;
    }
    return run;
  }
};

TEST_P(FuzzReplayTest, SeedsKeepTheOracle) {
  EXPECT_GT(RunAll(fs::path(JZ_FUZZ_DIR) / "corpus" / GetParam().name), 0u) << "no seeds";
}

TEST_P(FuzzReplayTest, CrashesFoundStayFixed) {
  RunAll(fs::path(JZ_FUZZ_DIR) / "crashes" / GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplayTest,
                         testing::ValuesIn(jzfuzz::kFuzzTargets,
                                           jzfuzz::kFuzzTargets + jzfuzz::kFuzzTargetCount),
                         [](const testing::TestParamInfo<jzfuzz::FuzzTarget>& info) {
                           std::string name = info.param.name;
                           name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
                           return name;
                         });

}  // namespace
