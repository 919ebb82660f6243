/*
 * Checks volume name lookup, path resolution and the read-only query. Hooks replace the volume
 * type call where a fixed type or failure is needed; the last test uses the real file system, so
 * it asserts only what holds on differing machines.
 */
#include "platform/volumes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/errors.h"
#include "platform/oscalls.h"
#include "platform/oscalls_testing.h"

namespace {

std::uint64_t g_type = 0;
int FakeVolumeType(const char* path, std::uint64_t* type) {
  *type = g_type;
  return 0;
}
int FailingVolumeType(const char* path, std::uint64_t* type) {
  errno = ENOENT;
  return -1;
}

// A type without a name of its own is reported as "FS:" and eight lower-case hex digits,
// zero-padded: 0xEF53 gives "FS:0000ef53".
TEST(VolumesTest, FileSystemNamesOfTheVolumesTheLimitsKnow) {
  ScopedOsHook hook(&OsCalls::volume_type, FakeVolumeType);
  const struct {
    std::uint64_t type;
    const char* name;
  } cases[] = {{0x4d44, "FAT32"},          {0x9660, "CDFS"},     {0x15013346, "CDFS"},
               {0x5346544e, "NTFS"},       {0x7366746e, "NTFS"}, {0xEF53, "FS:0000ef53"},
               {0x58465342, "FS:58465342"}};
  for (const auto& c : cases) {
    g_type = c.type;
    std::string name;
    EXPECT_TRUE(GetVolumeFileSystemName("/any", &name));
    EXPECT_EQ(name, c.name);
  }
}

TEST(VolumesTest, FailuresSetTheLastError) {
  ScopedOsHook hook(&OsCalls::volume_type, FailingVolumeType);
  std::string name = "kept";
  EXPECT_FALSE(GetVolumeFileSystemName("/nowhere", &name));
  // The hook's ENOENT arrives as the matching Windows error, and the output string keeps its old
  // value.
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(name, "kept");
  EXPECT_FALSE(GetVolumeFileSystemName(nullptr, &name));
}

TEST(VolumesTest, RealPathsAndAttributes) {
  std::string name;
  EXPECT_TRUE(GetVolumeFileSystemName("/", &name));
  EXPECT_FALSE(name.empty());
  std::string resolved;
  EXPECT_TRUE(ResolvePath("/tmp/../tmp/.", &resolved));
  EXPECT_EQ(resolved.find(".."), std::string::npos);
  EXPECT_FALSE(ResolvePath("/no/such/path/here", &resolved));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A missing file counts as not read-only.
  EXPECT_FALSE(IsFileReadOnly("/no/such/file"));
}

}  // namespace
