// File-name routines of the class library over the platform's file attributes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "classlib/sysutils.h"

namespace {

// The directory part keeps its trailing separator, so the two results joined give the path back in
// each row. A bare name gets an empty directory, not ".".
TEST(FileNameTest, PathAndNameSplitAtTheLastSeparator) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
  } const cases[] = {
      {"/opt/tarvo/tarvo-updater", "/opt/tarvo/", "tarvo-updater"},
      {"/tarvo-updater", "/", "tarvo-updater"},
      {"tarvo-updater", "", "tarvo-updater"},
      {"/opt/tarvo/", "/opt/tarvo/", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ExtractFilePath(c.path), c.dir);
    EXPECT_EQ(ExtractFileName(c.path), c.name);
  }
}

TEST(FileExistsTest, FilesAndLinksToThemExistDirectoriesAndMissingOnesDoNot) {
  // The process id in the name keeps two runs at the same time out of each other's files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("jz_file_exists_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "file.txt") << "x";
  std::filesystem::create_symlink(dir / "file.txt", dir / "link.txt");
  // The target gone.txt is never created, so the link itself is there but following it fails.
  std::filesystem::create_symlink(dir / "gone.txt", dir / "dangling.txt");
  EXPECT_TRUE(FileExists((dir / "file.txt").string()));
  EXPECT_TRUE(FileExists((dir / "link.txt").string()));
  EXPECT_FALSE(FileExists((dir / "dangling.txt").string()));
  EXPECT_FALSE(FileExists((dir / "sub").string()));
  EXPECT_FALSE(FileExists((dir / "missing.txt").string()));
  // This path treats a regular file as a directory, which the system refuses with an error other
  // than plain absence; the answer must still be false.
  EXPECT_FALSE(FileExists((dir / "file.txt" / "below").string()));
  EXPECT_FALSE(FileExists(""));
  std::filesystem::remove_all(dir);
}

TEST(ProgramFileNameTest, NamesThisProgramsFile) {
  const std::string name = ProgramFileName();
  // Fatal on failure, since front() on an empty string is undefined.
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(name.front(), '/');
  EXPECT_TRUE(FileExists(name));
  // On Linux /proc/self/exe links to the running executable. canonical() resolves it, so the name
  // must come back absolute and free of links.
  EXPECT_EQ(std::filesystem::path(name), std::filesystem::canonical("/proc/self/exe"));
}

}  // namespace
