/*
 * Answers questions about a path by asking the OS seam for its volume type, mode bits or resolved
 * form. The volume and resolve queries turn a failure into a last error through FailFromErrno; the
 * read-only test just answers false and sets none itself.
 */
#include "platform/volumes.h"

#include <errno.h>

#include <cstdio>

#include "platform/errors.h"
#include "platform/oscalls.h"

namespace {

bool FailFromErrno(int error) {
  SetLastError(error == ENOENT || error == ENOTDIR ? ERROR_FILE_NOT_FOUND
               : error == EACCES                   ? ERROR_ACCESS_DENIED
                                                   : ERROR_INVALID_PARAMETER);
  return false;
}

// File-system type numbers of the volumes whose names the size limits know.
constexpr std::uint64_t kMsdosMagic = 0x4d44;
constexpr std::uint64_t kIso9660Magic = 0x9660;
constexpr std::uint64_t kUdfMagic = 0x15013346;
constexpr std::uint64_t kNtfsMagic = 0x5346544e;
constexpr std::uint64_t kNtfs3Magic = 0x7366746e;

}  // namespace

bool GetVolumeFileSystemName(const char* path, std::string* name) {
  std::uint64_t type = 0;
  if (path == nullptr || Os().volume_type(path, &type) != 0)
    return FailFromErrno(path == nullptr ? EINVAL : errno);
  switch (type) {
    case kMsdosMagic:
      *name = "FAT32";
      break;
    case kIso9660Magic:
    case kUdfMagic:
      *name = "CDFS";
      break;
    case kNtfsMagic:
    case kNtfs3Magic:
      *name = "NTFS";
      break;
    default: {
      char buf[16];
      // Only the low 32 bits are printed, zero-padded: type 0xEF53 gives "FS:0000ef53", 11
      // characters and a NUL in the 16-byte buffer.
      std::snprintf(buf, sizeof buf, "FS:%08llx", static_cast<unsigned long long>(type & 0xFFFFFFFFu));
      *name = buf;
    }
  }
  return true;
}

bool IsFileReadOnly(const char* path) {
  OsPathInfo info;
  if (path == nullptr || Os().path_info(path, &info) != 0) return false;
  // 0222 is the write bits of owner, group and others: 0444 is read-only, 0644 is not.
  return (info.mode & 0222) == 0;
}

bool ResolvePath(const char* path, std::string* resolved) {
  if (path == nullptr) return FailFromErrno(EINVAL);
  if (Os().path_resolve(path, resolved) != 0) return FailFromErrno(errno);
  return true;
}
