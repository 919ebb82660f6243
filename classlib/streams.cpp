/*
 * Moves bytes through one interface over two media, a block of memory and an open file. The base
 * class builds its checked transfers and CopyFrom on the virtual Read, Write and Seek, so a short
 * count from a subclass becomes an exception in ReadBuffer or WriteBuffer. The memory stream keeps
 * its own position and grows through Resize, while the file stream holds a handle and leaves the
 * position to the system. Loading or saving by path opens a local file stream and hands it to the
 * stream versions.
 */
#include "classlib/streams.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/sync.h"

void TStream::ReadBuffer(void* buffer, std::int32_t count) {
  if (count == 0) return;
  // A negative count skips Read, leaves got at 0 and so raises. Read is called once, so a subclass
  // must itself keep reading until the count or the end is reached.
  std::int32_t got = count > 0 ? Read(buffer, count) : 0;
  if (got != count) {
    throw EReadError("Reading from the stream stopped after " + std::to_string(got) + " of " +
                     std::to_string(count) + " bytes");
  }
}

void TStream::WriteBuffer(const void* buffer, std::int32_t count) {
  if (count == 0) return;
  std::int32_t put = count > 0 ? Write(buffer, count) : 0;
  if (put != count) {
    throw EWriteError("Writing to the stream stopped after " + std::to_string(put) + " of " +
                      std::to_string(count) + " bytes");
  }
}

std::int64_t TStream::Size() {
  std::int64_t position = Seek(0, soFromCurrent);
  std::int64_t size = Seek(0, soFromEnd);
  Seek(position, soFromBeginning);
  return size;
}

void TStream::SetSize(std::int64_t size) {
  throw EStreamError(ClassName() + " cannot change its size");
}

std::int64_t TStream::CopyFrom(TStream& source, std::int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  if (count < 0) throw EReadError("Cannot copy a negative number of bytes");
  constexpr std::int32_t kChunk = 64 * 1024;
  // A copy of 150,000 bytes goes as 65,536, 65,536 and 18,928. When the source fails midway, the
  // chunks already written stay in this stream.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::int64_t>(count, kChunk)));
  std::int64_t left = count;
  while (left > 0) {
    std::int32_t n = static_cast<std::int32_t>(std::min<std::int64_t>(left, kChunk));
    source.ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    left -= n;
  }
  return count;
}

// ---------------------------------------------------------------------------------------------

void TMemoryStream::Resize(std::int64_t size) {
  if (size < 0) throw EStreamError("A stream size cannot be negative");
  if (size > kMaxSize) throw EOutOfMemory("A memory stream cannot hold " + std::to_string(size) + " bytes");
  try {
    // New bytes are zero, and a failed resize leaves the vector as it was, so the stream's
    // contents survive the exception.
    data_.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory("Out of memory while growing a memory stream to " + std::to_string(size) + " bytes");
  } catch (const std::length_error&) {
    throw EOutOfMemory("Out of memory while growing a memory stream to " + std::to_string(size) + " bytes");
  }
}

std::int32_t TMemoryStream::Read(void* buffer, std::int32_t count) {
  std::int64_t size = Size();
  // The position may lie past the end, which would make the difference below negative.
  if (count <= 0 || position_ >= size) return 0;
  std::int32_t n = static_cast<std::int32_t>(std::min<std::int64_t>(count, size - position_));
  std::memcpy(buffer, data_.data() + position_, static_cast<std::size_t>(n));
  position_ += n;
  return n;
}

std::int32_t TMemoryStream::Write(const void* buffer, std::int32_t count) {
  if (count <= 0) return 0;
  // Subtracting on this side avoids overflow: Seek allows positions near the 64-bit limit, where
  // position_ + count would not fit.
  if (position_ > kMaxSize - count) {
    throw EOutOfMemory("A memory stream cannot grow past " + std::to_string(kMaxSize) + " bytes");
  }
  std::int64_t end = position_ + count;
  // With 4 bytes held and the position at 10, writing 2 bytes resizes to 12 and leaves bytes 4 to
  // 9 zero. A write inside the contents keeps the size.
  if (end > Size()) Resize(end);
  std::memcpy(data_.data() + position_, buffer, static_cast<std::size_t>(count));
  position_ = end;
  return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = 0;
  switch (origin) {
    case soFromBeginning:
      base = 0;
      break;
    case soFromCurrent:
      base = position_;
      break;
    case soFromEnd:
      base = Size();
      break;
    default:
      throw EStreamError("Unknown seek origin " + std::to_string(static_cast<int>(origin)));
  }
  // The first test keeps the sum from overflowing, and base is never negative, so a negative
  // offset cannot overflow either. With 10 bytes held, -3 from the end gives 7 and -11 is refused.
  if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) || base + offset < 0) {
    throw EStreamError("Cannot seek to before the start of the stream or beyond its range");
  }
  position_ = base + offset;
  return position_;
}

void TMemoryStream::SetSize(std::int64_t size) {
  Resize(size);
  if (position_ > size) position_ = size;
}

void TMemoryStream::Clear() {
  // Swapping with an empty vector gives the memory back; clearing it would keep the capacity.
  std::vector<std::uint8_t>().swap(data_);
  position_ = 0;
}

void TMemoryStream::LoadFromStream(TStream& source) {
  source.SetPosition(0);
  std::int64_t size = source.Size();
  // Read into a fresh block so a failing source leaves these contents as they were.
  TMemoryStream fresh;
  fresh.Resize(size);
  // The cast keeps the value because Resize has already refused sizes over 2^31 - 1.
  if (size > 0) source.ReadBuffer(fresh.data_.data(), static_cast<std::int32_t>(size));
  data_.swap(fresh.data_);
  position_ = 0;
}

void TMemoryStream::SaveToStream(TStream& dest) {
  if (!data_.empty()) dest.WriteBuffer(data_.data(), static_cast<std::int32_t>(data_.size()));
}

void TMemoryStream::LoadFromFile(const std::string& path) {
  TFileStream file(path, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(file);
}

void TMemoryStream::SaveToFile(const std::string& path) {
  TFileStream file(path, fmCreate);
  SaveToStream(file);
}

// ---------------------------------------------------------------------------------------------

namespace {

std::string Reason() {
  return SysErrorMessage(GetLastError());
}

}  // namespace

TFileStream::TFileStream(const std::string& path, std::uint16_t mode) : path_(path) {
  // The whole value is compared before the mask below is applied: the low four bits of fmCreate
  // are 0, the same as fmOpenRead.
  if (mode == fmCreate) {
    handle_ = CreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
    if (handle_ == nullptr) throw EFCreateError("The file \"" + path + "\" cannot be created: " + Reason());
    return;
  }
  DWORD access = 0;
  // fmOpenRead | fmShareDenyWrite is 0x0020, which masks to 0 and opens for reading; an access
  // value of 3 or more is refused.
  switch (mode & 0x000F) {
    case fmOpenRead:
      access = GENERIC_READ;
      break;
    case fmOpenWrite:
      access = GENERIC_WRITE;
      break;
    case fmOpenReadWrite:
      access = GENERIC_READ | GENERIC_WRITE;
      break;
    default:
      throw EFOpenError("The file \"" + path + "\" cannot be opened: open mode " + std::to_string(mode) +
                        " is not valid");
  }
  handle_ = CreateFile(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  if (handle_ == nullptr) throw EFOpenError("The file \"" + path + "\" cannot be opened: " + Reason());
}

TFileStream::~TFileStream() {
  if (handle_ != nullptr) CloseHandle(handle_);
}

std::int32_t TFileStream::Read(void* buffer, std::int32_t count) {
  if (count <= 0) return 0;
  // A regular file may hand out less than asked before its end; read on until the end or count.
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  std::int32_t done = 0;
  while (done < count) {
    DWORD got = 0;
    if (!ReadFile(handle_, bytes + done, static_cast<DWORD>(count - done), &got)) {
      throw EReadError("Reading the file \"" + path_ + "\" failed: " + Reason());
    }
    if (got == 0) break;
    done += static_cast<std::int32_t>(got);
  }
  return done;
}

std::int32_t TFileStream::Write(const void* buffer, std::int32_t count) {
  if (count <= 0) return 0;
  // One system call is made and a short count is returned as it is; WriteBuffer turns that into
  // EWriteError.
  DWORD written = 0;
  if (!WriteFile(handle_, buffer, static_cast<DWORD>(count), &written)) {
    throw EWriteError("Writing the file \"" + path_ + "\" failed after " + std::to_string(written) +
                      " bytes: " + Reason());
  }
  return static_cast<std::int32_t>(written);
}

std::int64_t TFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  DWORD method = 0;
  switch (origin) {
    case soFromBeginning:
      method = FILE_BEGIN;
      break;
    case soFromCurrent:
      method = FILE_CURRENT;
      break;
    case soFromEnd:
      method = FILE_END;
      break;
    default:
      throw EStreamError("Unknown seek origin " + std::to_string(static_cast<int>(origin)));
  }
  std::int64_t position = 0;
  if (!SetFilePointerEx(handle_, offset, &position, method)) {
    throw EStreamError("Cannot move in the file \"" + path_ + "\": " + Reason());
  }
  return position;
}

std::int64_t TFileStream::Size() {
  std::int64_t size = 0;
  if (!GetFileSizeEx(handle_, &size))
    throw EStreamError("Cannot tell the size of \"" + path_ + "\": " + Reason());
  return size;
}

void TFileStream::SetSize(std::int64_t size) {
  if (size < 0) throw EStreamError("A stream size cannot be negative");
  std::int64_t position = Seek(0, soFromCurrent);
  // The file is cut or extended at its current position, so the position must move to the new end
  // first.
  Seek(size, soFromBeginning);
  if (!SetEndOfFile(handle_)) {
    Seek(position, soFromBeginning);
    throw EStreamError("Cannot resize the file \"" + path_ + "\": " + Reason());
  }
  // From position 100, a new size of 40 ends at 40 and a new size of 200 returns to 100.
  Seek(std::min(position, size), soFromBeginning);
}
