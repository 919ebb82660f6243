/*
 * Runs the file calls on real files in a fresh temporary directory and compares both the result
 * and the last error with what is expected. Files are prepared and read back through the standard
 * library, so the calls under test are not their own witness. Failures that a real disk does not
 * give on demand come from replacing an entry of OsCalls for the length of a scope. The last error
 * is one slot that later calls may overwrite, so it is read right after the call in question.
 */
#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/oscalls.h"
#include "platform/resources.h"
#include "platform/sync.h"
#include "platform/oscalls_testing.h"

namespace {

namespace fs = std::filesystem;

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> serial{0};
    // The process id keeps test programs running side by side apart, and the serial number does
    // the same for the tests within one program, so none finds files left by another.
    dir_ = fs::temp_directory_path() /
           ("jz_files_test_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
    fs::create_directories(dir_);
  }
  // Google Test calls this after a failed ASSERT too, so a test that stops early still has its
  // directory removed.
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const char* name) const { return (dir_ / name).string(); }
  // Opens the path anew, so a test can look at the contents while its own handle is still open. A
  // file that cannot be opened gives an empty string, just as an empty file does.
  std::string ReadAll(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Failure is expected as nullptr throughout these tests, not as the INVALID_HANDLE_VALUE that
  // Win32 itself returns.
  HANDLE Open(const std::string& path, DWORD access, DWORD creation) {
    return CreateFile(path.c_str(), access, FILE_SHARE_READ, creation);
  }

  fs::path dir_;
};

TEST_F(FilesTest, WriteThenReadBack) {
  std::string path = Path("a.bin");
  HANDLE out = Open(path, GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(out, nullptr);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(out, "hello", 5, &written));
  EXPECT_EQ(written, 5u);
  std::int64_t size = 0;
  // Asked before the handle is closed: bytes already written must count in the size at once.
  ASSERT_TRUE(GetFileSizeEx(out, &size));
  EXPECT_EQ(size, 5);
  ASSERT_TRUE(CloseHandle(out));
  EXPECT_EQ(ReadAll(path), "hello");

  HANDLE in = Open(path, GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(in, nullptr);
  char buf[16] = {};
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(in, buf, sizeof buf, &got));
  EXPECT_EQ(std::string(buf, got), "hello");
  ASSERT_TRUE(ReadFile(in, buf, sizeof buf, &got));
  EXPECT_EQ(got, 0u);  // the end is no error
  CloseHandle(in);
}

TEST_F(FilesTest, CreationModes) {
  std::string path = Path("m.txt");
  struct Case {
    const char* name;
    DWORD creation;
    bool exists_before;
    DWORD error;        // 0: succeeds
    const char* after;  // contents after open, when it succeeds
  };
  const Case cases[] = {
      {"create new, missing", CREATE_NEW, false, 0, ""},
      {"create new, present", CREATE_NEW, true, ERROR_FILE_EXISTS, nullptr},
      {"create always empties", CREATE_ALWAYS, true, 0, ""},
      {"open existing keeps", OPEN_EXISTING, true, 0, "old"},
      {"open existing, missing", OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
      {"open always creates", OPEN_ALWAYS, false, 0, ""},
      {"open always keeps", OPEN_ALWAYS, true, 0, "old"},
      {"truncate existing empties", TRUNCATE_EXISTING, true, 0, ""},
      {"truncate existing, missing", TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
      {"unknown creation", 99, true, ERROR_INVALID_PARAMETER, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the file; remove does nothing if it is missing already. The
    // temporary stream on the next line closes at the end of its statement, so "old" is in the
    // file before Open runs.
    fs::remove(path);
    if (c.exists_before) std::ofstream(path, std::ios::binary) << "old";
    // Write access is asked for in every case because truncating needs it; otherwise the
    // TRUNCATE_EXISTING rows would fail for another reason than the one they test.
    HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, c.creation);
    if (c.error != 0) {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(GetLastError(), c.error);
      // Leaves before the comparison of contents, since `after` is nullptr in the failing cases.
      continue;
    }
    ASSERT_NE(h, nullptr);
    CloseHandle(h);
    EXPECT_EQ(ReadAll(path), c.after);
  }
}

TEST_F(FilesTest, RefusalsSetTheLastError) {
  std::string file = Path("f");
  std::ofstream(file) << "x";
  EXPECT_EQ(Open(dir_.string(), GENERIC_READ, OPEN_EXISTING), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A plain file used as a directory is a fault in the path, reported differently from a missing
  // last name, which gives ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(Open(file + "/below", GENERIC_READ, OPEN_EXISTING), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(Open("", GENERIC_READ, OPEN_EXISTING), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(Open(file, 0, OPEN_EXISTING), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Open(file, GENERIC_READ, TRUNCATE_EXISTING), nullptr);  // emptying needs write access
  // The refusal must come before anything is emptied, so the one byte is still there.
  EXPECT_EQ(ReadAll(file), "x");

  HANDLE ro = Open(file, GENERIC_READ, OPEN_EXISTING);
  // Starts at 7 so that the check for 0 shows the refused write resetting the count.
  DWORD n = 7;
  EXPECT_FALSE(WriteFile(ro, "y", 1, &n));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(SetEndOfFile(ro));
  CloseHandle(ro);
  HANDLE wo = Open(file, GENERIC_WRITE, OPEN_EXISTING);
  char c;
  EXPECT_FALSE(ReadFile(wo, &c, 1, &n));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(wo);

  // A closed handle and a handle of another kind are no files.
  EXPECT_FALSE(ReadFile(wo, &c, 1, &n));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  std::int64_t size = 0;
  EXPECT_FALSE(GetFileSizeEx(event, &size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(event);

  EXPECT_TRUE(DeleteFile(file.c_str()));
  EXPECT_FALSE(DeleteFile(file.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FilesTest, OnlyPlainFilesOpenAndNoOpenWaitsForAPeer) {
  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    DWORD access;
    DWORD creation;
    bool peer;  // the test holds the FIFO's other end open while CreateFile runs
  };
  const Case cases[] = {
      // With a peer a blocking open would return at once: these catch a FIFO that is let through.
      {"FIFO to read, a writer there", fifo, GENERIC_READ, OPEN_EXISTING, true},
      {"FIFO to write, a reader there", fifo, GENERIC_WRITE, OPEN_EXISTING, true},
      {"FIFO opened always", fifo, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, true},
      // Without one a blocking open would never return.
      {"FIFO to read, no writer", fifo, GENERIC_READ, OPEN_EXISTING, false},
      {"FIFO to write, no reader", fifo, GENERIC_WRITE, OPEN_EXISTING, false},
      {"character device", "/dev/null", GENERIC_READ, OPEN_EXISTING, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // O_RDWR on a FIFO never waits and counts as reader and writer.
    const int peer = c.peer ? ::open(fifo.c_str(), O_RDWR | O_NONBLOCK) : -1;
    // Stops the test if the FIFO's other end could not be opened, since the case would then run
    // without the peer it is about.
    ASSERT_EQ(c.peer, peer >= 0);
    // Clears the error of the case before, which is the same code and would hide a refusal that
    // sets none.
    SetLastError(0);
    HANDLE h = Open(c.path, c.access, c.creation);
    // Saved before the clean-up below, whose calls may set an error of their own.
    const DWORD error = GetLastError();
    if (h != nullptr) CloseHandle(h);
    if (peer >= 0) ::close(peer);
    EXPECT_EQ(h, nullptr);
    // The reason is the same with or without a peer, although POSIX makes a non-blocking open for
    // writing fail with ENXIO when a FIFO has no reader.
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  }
  EXPECT_EQ(GetFileAttributes(fifo.c_str()), FILE_ATTRIBUTE_NORMAL);  // it is there all the same
}

TEST_F(FilesTest, FilePointerAndEndOfFile) {
  std::string path = Path("p");
  HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(h, nullptr);
  WriteFile(h, "abcdef", 6, nullptr);
  std::int64_t pos = -1;
  // From the end of six bytes, -2 gives 4; from there -1 gives 3. SetEndOfFile then cuts at the
  // pointer, which leaves "abc".
  ASSERT_TRUE(SetFilePointerEx(h, -2, &pos, FILE_END));
  EXPECT_EQ(pos, 4);
  ASSERT_TRUE(SetFilePointerEx(h, -1, &pos, FILE_CURRENT));
  EXPECT_EQ(pos, 3);
  ASSERT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(ReadAll(path), "abc");
  EXPECT_FALSE(SetFilePointerEx(h, -1, &pos, FILE_BEGIN));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  // The pointer is still at 3, so this would land at -7.
  EXPECT_FALSE(SetFilePointerEx(h, -10, &pos, FILE_CURRENT));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  EXPECT_FALSE(SetFilePointerEx(h, 0, &pos, 7));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Writing past the end fills the gap with zeros.
  ASSERT_TRUE(SetFilePointerEx(h, 5, nullptr, FILE_BEGIN));
  // The file has three bytes and the pointer is at 5: offsets 3 and 4 become zeros and "z" lands
  // at 5, six bytes in all.
  WriteFile(h, "z", 1, nullptr);
  // The length is given because a string built from the literal alone would end at the first zero.
  EXPECT_EQ(ReadAll(path), std::string("abc\0\0z", 6));
  CloseHandle(h);
}

// Injected system behaviour: the calls are retried or reported, never silently cut.
std::atomic<int> g_calls{0};

TEST_F(FilesTest, ShortWritesAreCompletedAndInterruptionsRetried) {
  std::string path = Path("w");
  HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(h, nullptr);
  // Taken before the hook goes in, or the replacement would call itself. Static, because a lambda
  // must capture nothing to become a plain function pointer, and it can still name a static
  // variable.
  static std::int64_t (*real_write)(int, const void*, std::size_t) = Os().file_write;
  static std::int64_t (*real_read)(int, void*, std::size_t) = Os().file_read;
  // The hook decides by whether the count is even or odd, and other tests use the same counter, so
  // it has to start from zero.
  g_calls = 0;
  {
    ScopedOsHook<std::int64_t (*)(int, const void*, std::size_t)> hook(
        &OsCalls::file_write, [](int fd, const void* b, std::size_t n) -> std::int64_t {
          // Calls 0, 2, 4 and 6 are interrupted and those between write 2, 2, 2 and 1 bytes, so
          // seven bytes take eight calls.
          if (g_calls++ % 2 == 0) {
            errno = EINTR;
            return -1;
          }
          return real_write(fd, b, n < 2 ? n : 2);  // two bytes at a time
        });
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, "abcdefg", 7, &written));
    EXPECT_EQ(written, 7u);
  }
  EXPECT_EQ(ReadAll(path), "abcdefg");
  // Writing left the pointer at 7, where a read would find only the end of the file.
  SetFilePointerEx(h, 0, nullptr, FILE_BEGIN);
  g_calls = 0;
  {
    ScopedOsHook<std::int64_t (*)(int, void*, std::size_t)> hook(
        &OsCalls::file_read, [](int fd, void* b, std::size_t n) -> std::int64_t {
          if (g_calls++ == 0) {
            errno = EINTR;
            return -1;
          }
          return real_read(fd, b, n);
        });
    char buf[8];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(h, buf, 8, &got));
    // Eight bytes were asked for and the file holds seven: the interrupted first call is repeated,
    // and the short result still counts as success.
    EXPECT_EQ(got, 7u);
  }
  CloseHandle(h);
}

TEST_F(FilesTest, SystemFailuresBecomeLastErrors) {
  std::string path = Path("e");
  HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(h, nullptr);
  static std::int64_t (*real_write)(int, const void*, std::size_t) = Os().file_write;
  g_calls = 0;
  {
    // The disk fills after three bytes.
    ScopedOsHook<std::int64_t (*)(int, const void*, std::size_t)> hook(
        &OsCalls::file_write, [](int fd, const void* b, std::size_t n) -> std::int64_t {
          if (g_calls++ > 0) {
            errno = ENOSPC;
            return -1;
          }
          return real_write(fd, b, 3);
        });
    DWORD written = 0;
    EXPECT_FALSE(WriteFile(h, "abcdef", 6, &written));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    // A failed write still tells how much reached the file: three bytes from the first call, none
    // from the second.
    EXPECT_EQ(written, 3u);
  }
  {
    ScopedOsHook<std::int64_t (*)(int, void*, std::size_t)> hook(&OsCalls::file_read,
                                                                 [](int, void*, std::size_t) -> std::int64_t {
                                                                   errno = EIO;
                                                                   return -1;
                                                                 });
    char c;
    DWORD got = 9;
    EXPECT_FALSE(ReadFile(h, &c, 1, &got));
    EXPECT_EQ(GetLastError(), ERROR_READ_FAULT);
    EXPECT_EQ(got, 0u);
  }
  CloseHandle(h);
  {
    // The file exists by now, so without the hook this open would succeed; the error can come only
    // from the injected EMFILE.
    ScopedOsHook<int (*)(const char*, int, unsigned)> hook(&OsCalls::file_open,
                                                           [](const char*, int, unsigned) {
                                                             errno = EMFILE;
                                                             return -1;
                                                           });
    EXPECT_EQ(Open(path, GENERIC_READ, OPEN_EXISTING), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_OPEN_FILES);
  }
}

TEST_F(FilesTest, AttributesTellFilesFromDirectoriesAndFollowLinks) {
  std::ofstream(Path("file")) << "x";
  fs::create_directories(dir_ / "dir");
  fs::create_symlink(dir_ / "dir", dir_ / "dirlink");
  EXPECT_EQ(GetFileAttributes(Path("file").c_str()), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(GetFileAttributes(Path("dir").c_str()), FILE_ATTRIBUTE_DIRECTORY);
  // The link is judged by its target, so it reads as a directory and not as a kind of its own.
  EXPECT_EQ(GetFileAttributes(Path("dirlink").c_str()), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributes(Path("missing").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributes((Path("file") + "/below").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetFileAttributes(""), INVALID_FILE_ATTRIBUTES);
}

TEST_F(FilesTest, DirectoryNamesComeSortedWithoutTheDotEntries) {
  for (const char* name : {"b", "B", "a.ini", "A.INI"}) std::ofstream(Path(name)) << "x";
  fs::create_directories(dir_ / "sub");
  // The old entry must be gone afterwards: the list is replaced, not added to.
  std::vector<std::string> names{"stale"};
  ASSERT_TRUE(GetDirectoryNames(dir_.string().c_str(), &names));
  // Order is by byte value, so capitals come before small letters, and subdirectories are listed
  // with the files. The test needs a file system that tells "b" from "B", or the four files would
  // be two.
  EXPECT_EQ(names, (std::vector<std::string>{"A.INI", "B", "a.ini", "b", "sub"}));
  EXPECT_FALSE(GetDirectoryNames(Path("missing").c_str(), &names));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(ModuleFileNameTest, GivesTheProgramsPathAndReportsACutOne) {
  // Static so that the lambda, which captures nothing, can use it.
  static const std::string kPath = "/opt/tarvo/tarvo-updater";
  ScopedOsHook<int (*)(std::string*)> hook(&OsCalls::executable_path, [](std::string* path) {
    *path = kPath;
    return 0;
  });
  char buffer[64];
  EXPECT_EQ(GetModuleFileName(nullptr, buffer, sizeof buffer), kPath.size());
  EXPECT_EQ(std::string(buffer), kPath);
  EXPECT_EQ(GetModuleFileName(MainInstance(), buffer, sizeof buffer), kPath.size());
  // Exactly one byte short of room: cut, terminated, and said so.
  const DWORD size = static_cast<DWORD>(kPath.size());
  // The path has 24 characters, so a buffer of 24 holds 23 and the terminator. The result is 24 as
  // for the uncut path, and only the last error tells the two apart.
  EXPECT_EQ(GetModuleFileName(nullptr, buffer, size), size);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(buffer), kPath.substr(0, kPath.size() - 1));
  EXPECT_EQ(GetModuleFileName(nullptr, buffer, 0), 0u);
  int other = 0;
  // The address of a local variable is no module's handle, so the lookup must fail rather than
  // fall back to the program's path.
  EXPECT_EQ(GetModuleFileName(reinterpret_cast<HMODULE>(&other), buffer, sizeof buffer), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(ModuleFileNameTest, ThePlatformsFailureIsTheLastError) {
  ScopedOsHook<int (*)(std::string*)> hook(&OsCalls::executable_path, [](std::string*) {
    errno = ENOENT;
    return -1;
  });
  char buffer[16];
  EXPECT_EQ(GetModuleFileName(nullptr, buffer, sizeof buffer), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
