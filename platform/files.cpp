/*
 * Implements file calls in the Win32 style on top of POSIX descriptors reached through Os().
 * CreateFile opens a descriptor, wraps it in a FileObject and registers that for a handle; the
 * calls that take a handle get the object back through FindFile before they touch the descriptor.
 * The calls that take a path or a module work without a handle. Failures become last-error codes
 * of the calling thread, mostly by way of ErrorFromErrno, and the return value only says that
 * something failed.
 */
#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/errors.h"
#include "platform/kernel.h"
#include "platform/oscalls.h"
#include "platform/resources.h"

namespace {

// An open descriptor behind a handle. Closed when the last holder lets go: CloseHandle removes
// the table's hold, and a read or write in progress on another thread keeps its own.
class FileObject : public jzkernel::KernelObject {
 public:
  // Takes over fd: the destructor closes it, so whoever constructs the object must not close it as
  // well.
  FileObject(int fd, bool readable, bool writable)
      : KernelObject(jzkernel::ObjectKind::Other), fd(fd), readable(readable), writable(writable) {}
  ~FileObject() override { Os().file_close(fd); }

  const int fd;
  // Both flags are fixed at opening. Checking them before the system call gives
  // ERROR_ACCESS_DENIED for the wrong direction, where EBADF from the system would turn into
  // ERROR_INVALID_HANDLE.
  const bool readable;
  const bool writable;
};

// Several errno values share one code, so the mapping cannot be reversed. EIO has no case and
// would end as ERROR_INVALID_FUNCTION, which is why ReadFile and WriteFile test for it first.
DWORD ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS:
    // CreateFile also passes EISDIR for any other kind that is not a regular file, so this case
    // decides the code for those too.
    case EISDIR:
    case ETXTBSY:
    case ENXIO:  // a FIFO opened for writing without a reader, a device that is not there
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ERROR_DISK_FULL;
    case ENAMETOOLONG:
    case ELOOP:
      return ERROR_INVALID_NAME;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

BOOL FailFromErrno(int error) {
  return Fail(ErrorFromErrno(error));
}

// The lock covers only the lookup. The returned pointer keeps the descriptor open afterwards, so a
// slow read does not hold the kernel lock. A handle of another kind of object fails the cast and
// is reported like an unknown one.
std::shared_ptr<FileObject> FindFile(HANDLE handle) {
  jzkernel::KernelGuard guard(jzkernel::KernelLock());
  auto file = std::dynamic_pointer_cast<FileObject>(jzkernel::FindSharedLocked(handle));
  if (file == nullptr) SetLastError(ERROR_INVALID_HANDLE);
  return file;
}

}  // namespace

// Returns null on every failure, so callers must test for null.
HANDLE CreateFile(const char* path, DWORD access, DWORD share_mode, DWORD creation) {
  bool readable = (access & GENERIC_READ) != 0;
  bool writable = (access & GENERIC_WRITE) != 0;
  if (path == nullptr || (!readable && !writable)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (path[0] == '\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  // For example, GENERIC_WRITE with CREATE_ALWAYS ends up as O_WRONLY, O_CREAT, O_TRUNC and the
  // O_NONBLOCK added below.
  int flags = readable && writable ? O_RDWR : writable ? O_WRONLY : O_RDONLY;
  switch (creation) {
    case CREATE_NEW:
      // O_EXCL makes an existing name fail with EEXIST, which is reported as ERROR_FILE_EXISTS.
      flags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
      flags |= O_CREAT | O_TRUNC;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      flags |= O_CREAT;
      break;
    case TRUNCATE_EXISTING:
      flags |= O_TRUNC;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
  }
  // Emptying a file needs write access, as on the original platform.
  if ((flags & O_TRUNC) != 0 && !writable) {
    // Refused before the open, so CREATE_ALWAYS with only GENERIC_READ leaves an existing file's
    // contents alone.
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Opened without waiting: a FIFO of that name would otherwise block the open until a peer
  // comes. The flag changes nothing for a plain file, the only kind kept below.
  flags |= O_NONBLOCK;
  int fd = -1;
  do {
    fd = Os().file_open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    FailFromErrno(errno);
    return nullptr;
  }
  std::int64_t size = 0;
  OsFileKind kind = OsFileKind::Other;
  // Asks about the open descriptor, not the path, so the answer holds for the file just opened
  // even if the name changes meanwhile.
  const int stat_result = Os().file_stat(fd, &size, &kind);
  if (stat_result != 0 || kind != OsFileKind::Regular) {
    // A directory, a FIFO, a device or a socket is no file of this API.
    const int error = stat_result != 0 ? errno : EISDIR;
    // No FileObject owns the descriptor yet, so it is closed by hand. The error was saved
    // beforehand because closing may overwrite errno.
    Os().file_close(fd);
    FailFromErrno(error);
    return nullptr;
  }
  return jzkernel::AddHandle(std::make_shared<FileObject>(fd, readable, writable));
}

BOOL ReadFile(HANDLE handle, void* buffer, DWORD count, DWORD* read) {
  // Cleared before the checks, so a failed call reports zero bytes.
  if (read != nullptr) *read = 0;
  auto file = FindFile(handle);
  if (file == nullptr) return FALSE;
  if (!file->readable) return Fail(ERROR_ACCESS_DENIED);
  if (buffer == nullptr && count > 0) return Fail(ERROR_INVALID_PARAMETER);
  std::int64_t got = -1;
  do {
    // One successful read is enough, even if it brings fewer bytes than asked. At the end of the
    // file it gives 0, and the call returns TRUE with a count of 0.
    got = Os().file_read(file->fd, buffer, count);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno == EIO ? Fail(ERROR_READ_FAULT) : FailFromErrno(errno);
  if (read != nullptr) *read = static_cast<DWORD>(got);
  return TRUE;
}

BOOL WriteFile(HANDLE handle, const void* buffer, DWORD count, DWORD* written) {
  if (written != nullptr) *written = 0;
  auto file = FindFile(handle);
  if (file == nullptr) return FALSE;
  if (!file->writable) return Fail(ERROR_ACCESS_DENIED);
  if (buffer == nullptr && count > 0) return Fail(ERROR_INVALID_PARAMETER);
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  DWORD done = 0;
  // POSIX may write less than asked (a full disk, a signal); go on until all is written or the
  // system refuses.
  while (done < count) {
    // With count 10 and a first write of 4 bytes, the next round starts at bytes + 4 and asks for
    // 6. A count of 0 never gets here and succeeds.
    std::int64_t put = Os().file_write(file->fd, bytes + done, count - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // Bytes from earlier rounds stay in the file, so the caller learns how many there were even
      // though the call fails.
      if (written != nullptr) *written = done;
      // A write of 0 bytes sets no errno and would make the loop spin forever, so it counts as a
      // full disk.
      if (put == 0) return Fail(ERROR_DISK_FULL);
      return errno == EIO ? Fail(ERROR_WRITE_FAULT) : FailFromErrno(errno);
    }
    done += static_cast<DWORD>(put);
  }
  if (written != nullptr) *written = done;
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE handle, std::int64_t distance, std::int64_t* new_position, DWORD method) {
  auto file = FindFile(handle);
  if (file == nullptr) return FALSE;
  int whence = method == FILE_BEGIN     ? SEEK_SET
               : method == FILE_CURRENT ? SEEK_CUR
               : method == FILE_END     ? SEEK_END
                                        : -1;
  if (whence < 0) return Fail(ERROR_INVALID_PARAMETER);
  if (method == FILE_BEGIN && distance < 0) return Fail(ERROR_NEGATIVE_SEEK);
  std::int64_t position = Os().file_seek(file->fd, distance, whence);
  // A relative move before the start shows up only here: from position 3, a distance of -5 with
  // FILE_CURRENT makes the seek fail with EINVAL.
  if (position < 0) return errno == EINVAL ? Fail(ERROR_NEGATIVE_SEEK) : FailFromErrno(errno);
  if (new_position != nullptr) *new_position = position;
  return TRUE;
}

BOOL SetEndOfFile(HANDLE handle) {
  auto file = FindFile(handle);
  if (file == nullptr) return FALSE;
  if (!file->writable) return Fail(ERROR_ACCESS_DENIED);
  // Moving by 0 from the current position just reads it. The file is then cut or extended to that
  // length: at position 100, a file of 40 bytes grows to 100.
  std::int64_t position = Os().file_seek(file->fd, 0, SEEK_CUR);
  if (position < 0) return FailFromErrno(errno);
  int rc = -1;
  do {
    rc = Os().file_truncate(file->fd, position);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return FailFromErrno(errno);
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE handle, std::int64_t* size) {
  if (size == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  auto file = FindFile(handle);
  if (file == nullptr) return FALSE;
  OsFileKind kind = OsFileKind::Other;
  if (Os().file_stat(file->fd, size, &kind) != 0) return FailFromErrno(errno);
  return TRUE;
}

BOOL DeleteFile(const char* path) {
  if (path == nullptr || path[0] == '\0') return Fail(ERROR_PATH_NOT_FOUND);
  if (Os().file_unlink(path) != 0) return FailFromErrno(errno);
  return TRUE;
}

DWORD GetFileAttributes(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  // Resolved first so that a link answers for what it points to.
  std::string resolved;
  OsPathInfo info;
  // The second call runs only if the first succeeded, so errno belongs to the one that failed.
  if (Os().path_resolve(path, &resolved) != 0 || Os().path_info(resolved.c_str(), &info) != 0) {
    FailFromErrno(errno);
    return INVALID_FILE_ATTRIBUTES;
  }
  // Anything that is not a directory counts as normal, devices included.
  return info.kind == OsPathKind::Directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

BOOL GetDirectoryNames(const char* path, std::vector<std::string>* names) {
  if (path == nullptr || names == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Collected in a local list so that the caller's list stays as it was on failure.
  std::vector<std::string> found;
  if (Os().dir_entries(path, &found) != 0) return FailFromErrno(errno);
  // Gives a stable order by byte values, so upper-case ASCII letters come before lower-case ones.
  std::sort(found.begin(), found.end());
  *names = std::move(found);
  return TRUE;
}

DWORD GetModuleFileName(HMODULE module, char* buffer, DWORD size) {
  if (module != nullptr && module != MainInstance()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::string path;
  if (Os().executable_path(&path) != 0) {
    FailFromErrno(errno);
    return 0;
  }
  // The terminator needs a byte too: a path of 10 characters needs size 11. With size 10, 9
  // characters and the terminator are stored and 10 is returned. Success returns at most size - 1,
  // so a result equal to size means the path was cut.
  if (path.size() >= size) {
    std::memcpy(buffer, path.data(), size - 1);
    buffer[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, path.data(), path.size());
  buffer[path.size()] = '\0';
  return static_cast<DWORD>(path.size());
}
