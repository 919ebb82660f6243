/*
 * Checks the find, load and lock sequence for named resources. Entries come from a registered
 * table, test blobs can be laid over them, and faults can be injected into single steps. All of
 * these registrations outlive a single call, so the fixture registers its table before each test
 * and takes blobs and faults away afterwards.
 */
#include "platform/resources.h"

#include <cstring>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "tests/support/os_seam_settings.h"
#include "platform/resources_testing.h"

namespace {

// Three bytes without a NUL: readers have to go by the reported size. The array is static because
// locking hands out its address and not a copy.
const unsigned char kGenerated[] = {'G', 'E', 'N'};
// The trailing zero is part of the blob only when it is registered with length 5; with length 4 it
// reads as plain "TEST".
const unsigned char kTestBlob[] = {'T', 'E', 'S', 'T', 0};
const ResourceEntry kTable[] = {{"PLATFORM_TEST_TABLE", RT_RCDATA, kGenerated, sizeof kGenerated}};

class ResourcesTest : public testing::Test {
 protected:
  ScopedOsSeamSettings os_settings_;  // first: made before, and ended after, the test's threads

  // This runs again for every test in the process, so registering the same table repeatedly has to
  // be harmless.
  ResourcesTest() { RegisterResources(kTable, 1); }
  ~ResourcesTest() override {
    // Removes only blobs that tests laid over the table; the table's own entry stays. Names that
    // were never registered, or are already gone, are passed as well, so a test need not tidy up,
    // even if an assertion ends it early.
    UnregisterTestResource("PLATFORM_TEST_TABLE", RT_RCDATA);
    UnregisterTestResource("PLATFORM_TEST_EXTRA", RT_RCDATA);
    SetResourceFaultForTest("PLATFORM_TEST_TABLE", ResourceFault::None);
  }

  // The bytes a reader gets through the whole find, load, lock sequence, or "" on a failure.
  static std::string Read(const char* name) {
    HRSRC found = FindResource(MainInstance(), name, RT_RCDATA);
    if (found == nullptr) return "";
    HGLOBAL loaded = LoadResource(MainInstance(), found);
    if (loaded == nullptr) return "";
    const void* data = LockResource(loaded);
    if (data == nullptr) return "";
    // Copied with an explicit length, so zero bytes survive, and copied before the resource is
    // freed.
    std::string bytes(static_cast<const char*>(data), SizeofResource(MainInstance(), found));
    FreeResource(loaded);
    return bytes;
  }
};

TEST_F(ResourcesTest, GeneratedEntryIsServedByName) {
  EXPECT_EQ(Read("PLATFORM_TEST_TABLE"), "GEN");
  EXPECT_EQ(Read("platform_test_table"), "GEN");                          // names ignore letter case
  HRSRC found = FindResource(nullptr, "PLATFORM_TEST_TABLE", RT_RCDATA);  // null = own module
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(LockResource(LoadResource(nullptr, found)), kGenerated);  // no copy is made
  RegisterResources(kTable, 1);                                       // a second start-up keeps handles valid
  EXPECT_EQ(SizeofResource(MainInstance(), found), 3u);
}

TEST_F(ResourcesTest, MissingNamesTypesAndModulesGiveNull) {
  struct Case {
    const char* label;
    HMODULE module;
    const char* name;
    ResourceType type;
    DWORD error;
  } cases[] = {
      {"absent name", MainInstance(), "NO_SUCH_TABLE", RT_RCDATA, ERROR_RESOURCE_NAME_NOT_FOUND},
      {"other type", MainInstance(), "PLATFORM_TEST_TABLE", 6, ERROR_RESOURCE_NAME_NOT_FOUND},
      {"foreign module", reinterpret_cast<HMODULE>(std::uintptr_t{0x1234}), "PLATFORM_TEST_TABLE", RT_RCDATA,
       ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Cleared in each round, so that a code left by the previous row cannot pass for this one's.
    SetLastError(0);
    EXPECT_EQ(FindResource(c.module, c.name, c.type), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(ResourcesTest, TestBlobShadowsAndUnregisteringRevealsAgain) {
  // The blob has the name and type of the table's entry and wins while it is registered. Removing
  // it uncovers the entry, which was hidden and not replaced.
  RegisterTestResource("PLATFORM_TEST_TABLE", RT_RCDATA, kTestBlob, 4);
  EXPECT_EQ(Read("PLATFORM_TEST_TABLE"), "TEST");
  UnregisterTestResource("PLATFORM_TEST_TABLE", RT_RCDATA);
  EXPECT_EQ(Read("PLATFORM_TEST_TABLE"), "GEN");
  RegisterTestResource("PLATFORM_TEST_EXTRA", RT_RCDATA, kTestBlob, 5);
  // The length takes in the literal's own NUL, so this compares five bytes and shows that a zero
  // byte is not taken for the end.
  EXPECT_EQ(Read("PLATFORM_TEST_EXTRA"), std::string("TEST", 5));
}

TEST_F(ResourcesTest, HandlesOfARemovedResourceAreRefused) {
  RegisterTestResource("PLATFORM_TEST_EXTRA", RT_RCDATA, kTestBlob, 4);
  HRSRC found = FindResource(MainInstance(), "PLATFORM_TEST_EXTRA", RT_RCDATA);
  // Both kinds of handle are taken while the resource exists, since each has to be refused
  // separately once it is gone: the found one by load and size, the loaded one by lock.
  HGLOBAL loaded = LoadResource(MainInstance(), found);
  ASSERT_NE(loaded, nullptr);
  UnregisterTestResource("PLATFORM_TEST_EXTRA", RT_RCDATA);
  SetLastError(0);
  EXPECT_EQ(LoadResource(MainInstance(), found), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(LockResource(loaded), nullptr);
  EXPECT_EQ(SizeofResource(MainInstance(), found), 0u);
}

TEST_F(ResourcesTest, InjectedFaultsFailTheirStepUntilCleared) {
  HRSRC found = FindResource(MainInstance(), "PLATFORM_TEST_TABLE", RT_RCDATA);
  ASSERT_NE(found, nullptr);

  // Set in lower case and met in upper case: faults follow the same name rule as lookups.
  SetResourceFaultForTest("platform_test_table", ResourceFault::CannotLoad);
  EXPECT_EQ(FindResource(MainInstance(), "PLATFORM_TEST_TABLE", RT_RCDATA), found);  // finding still works
  SetLastError(0);
  EXPECT_EQ(LoadResource(MainInstance(), found), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
  EXPECT_EQ(LoadResource(MainInstance(), found), nullptr);  // persistent, not one-shot

  // This replaces the earlier fault rather than adding to it, which is why loading works again and
  // only the lock step fails.
  SetResourceFaultForTest("PLATFORM_TEST_TABLE", ResourceFault::CannotLock);
  HGLOBAL loaded = LoadResource(MainInstance(), found);
  ASSERT_NE(loaded, nullptr);
  SetLastError(0);
  EXPECT_EQ(LockResource(loaded), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);

  SetResourceFaultForTest("PLATFORM_TEST_TABLE", ResourceFault::None);
  EXPECT_EQ(Read("PLATFORM_TEST_TABLE"), "GEN");
}

}  // namespace
