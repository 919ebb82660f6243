#pragma once
// The platform layer's one seam to the operating system: every call to POSIX or the C library's
// clock goes through this table, so tests can swap an entry for their scope.

#include <cstddef>
#include <cstdint>
#include <ctime>

struct OsCalls {
  // Monotonic milliseconds since an arbitrary start; GetTickCount truncates it to 32 bits.
  std::uint64_t (*monotonic_ms)();
  // Wall-clock time (UTC) as seconds and nanoseconds since 1970-01-01.
  void (*wall_clock)(std::int64_t* seconds, std::int32_t* nanoseconds);
  // Local time zone offset from UTC in seconds at the given UTC time.
  std::int32_t (*local_offset)(std::int64_t utc_seconds);
  void (*sleep_ms)(std::uint32_t ms);
  // Fills the buffer with random bytes; returns false on failure.
  bool (*random_bytes)(void* buffer, std::size_t length);
  void* (*malloc)(std::size_t size);
  void* (*realloc)(void* block, std::size_t size);
  void (*free)(void* block);
  // Starts a detached native thread running entry(argument); returns false (nothing started) on
  // failure. CreateThread uses it, so tests can refuse thread creation.
  bool (*start_thread)(void (*entry)(void* argument), void* argument);
  // Files, for platform/files.cpp. Each behaves as the POSIX call of its name (open, close, read,
  // write, lseek, ftruncate, unlink) and sets errno on failure; file_stat gives the size and
  // whether the descriptor is a directory.
  int (*file_open)(const char* path, int flags, unsigned mode);
  int (*file_close)(int fd);
  std::int64_t (*file_read)(int fd, void* buffer, std::size_t count);
  std::int64_t (*file_write)(int fd, const void* buffer, std::size_t count);
  std::int64_t (*file_seek)(int fd, std::int64_t offset, int whence);
  int (*file_truncate)(int fd, std::int64_t length);
  int (*file_stat)(int fd, std::int64_t* size, bool* is_directory);
  int (*file_unlink)(const char* path);
  // Wake descriptors of the thread message queues: an eventfd (non-blocking, close-on-exec) that
  // polls readable while its counter is above 0. wake_fd_open returns -1 and the others false on
  // failure, with errno set; wake_fd_clear reads the counter back to 0 (true when already 0).
  int (*wake_fd_open)();
  bool (*wake_fd_signal)(int fd);
  bool (*wake_fd_clear)(int fd);
  void (*wake_fd_close)(int fd);
  // The id of this process, as getpid gives it.
  std::uint32_t (*process_id)();
};

// The table in force. Starts out holding the real calls.
OsCalls& Os();

// Replaces one entry of the table for the lifetime of the object (tests only).
// REQUIRES: hooks are installed and removed in LIFO order on one thread.
template <typename F>
class ScopedOsHook {
 public:
  ScopedOsHook(F OsCalls::*entry, F replacement) : entry_(entry), saved_(Os().*entry) {
    Os().*entry_ = replacement;
  }
  ~ScopedOsHook() { Os().*entry_ = saved_; }
  ScopedOsHook(const ScopedOsHook&) = delete;
  ScopedOsHook& operator=(const ScopedOsHook&) = delete;

 private:
  F OsCalls::*entry_;
  F saved_;
};
