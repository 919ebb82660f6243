#include "platform/oscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <time.h>

#include <cstdlib>
#include <thread>

namespace {

std::uint64_t RealMonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

void RealWallClock(std::int64_t* seconds, std::int32_t* nanoseconds) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  *seconds = ts.tv_sec;
  *nanoseconds = static_cast<std::int32_t>(ts.tv_nsec);
}

std::int32_t RealLocalOffset(std::int64_t utc_seconds) {
  time_t t = static_cast<time_t>(utc_seconds);
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

void RealSleepMs(std::uint32_t ms) {
  timespec want{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
  timespec left{};
  // A signal cuts nanosleep short; sleep on for what is left so callers get their full pause.
  while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}

bool RealRandomBytes(void* buffer, std::size_t length) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    ssize_t got = getrandom(out, length, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

void* RealMalloc(std::size_t size) {
  return std::malloc(size);
}
void* RealRealloc(void* block, std::size_t size) {
  return std::realloc(block, size);
}
void RealFree(void* block) {
  std::free(block);
}

bool RealStartThread(void (*entry)(void*), void* argument) {
  try {
    std::thread(entry, argument).detach();
    return true;
  } catch (...) {
    // std::system_error when the system has no thread left; the caller reports it.
    return false;
  }
}

int RealFileOpen(const char* path, int flags, unsigned mode) {
  return ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
}
int RealFileClose(int fd) {
  return ::close(fd);
}
std::int64_t RealFileRead(int fd, void* buffer, std::size_t count) {
  return ::read(fd, buffer, count);
}
std::int64_t RealFileWrite(int fd, const void* buffer, std::size_t count) {
  return ::write(fd, buffer, count);
}
std::int64_t RealFileSeek(int fd, std::int64_t offset, int whence) {
  return ::lseek(fd, static_cast<off_t>(offset), whence);
}
int RealFileTruncate(int fd, std::int64_t length) {
  return ::ftruncate(fd, static_cast<off_t>(length));
}
int RealFileStat(int fd, std::int64_t* size, bool* is_directory) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  *size = static_cast<std::int64_t>(st.st_size);
  *is_directory = S_ISDIR(st.st_mode);
  return 0;
}
int RealFileUnlink(const char* path) {
  return ::unlink(path);
}

int RealWakeFdOpen() {
  return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}
bool RealWakeFdSignal(int fd) {
  const eventfd_t one = 1;
  for (;;) {
    if (::write(fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return true;
    if (errno != EINTR) return false;
  }
}
bool RealWakeFdClear(int fd) {
  eventfd_t value = 0;
  for (;;) {
    if (::read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) return true;
    if (errno == EAGAIN) return true;  // already 0
    if (errno != EINTR) return false;
  }
}
void RealWakeFdClose(int fd) {
  // Not retried after EINTR: on Linux the descriptor is already released then.
  ::close(fd);
}
std::uint32_t RealProcessId() {
  return static_cast<std::uint32_t>(::getpid());
}

// Constant-initialised and trivially destructible: usable from any unit's start-up or exit code
// and from threads that end after main returns.
constinit OsCalls g_table{
    RealMonotonicMs,  RealWallClock,   RealLocalOffset,  RealSleepMs,  RealRandomBytes, RealMalloc,
    RealRealloc,      RealFree,        RealStartThread,  RealFileOpen, RealFileClose,   RealFileRead,
    RealFileWrite,    RealFileSeek,    RealFileTruncate, RealFileStat, RealFileUnlink,  RealWakeFdOpen,
    RealWakeFdSignal, RealWakeFdClear, RealWakeFdClose,  RealProcessId};

}  // namespace

OsCalls& Os() {
  return g_table;
}
