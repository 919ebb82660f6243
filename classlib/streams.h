#pragma once
// The class library's byte streams: the abstract stream with its checked buffer operations, the
// growable in-memory stream and the file stream.

#include <cstdint>
#include <string>
#include <vector>

#include "classlib/sysutils.h"
#include "classlib/system.h"
#include "platform/wintypes.h"

// Origins of Seek.
enum TSeekOrigin : std::uint16_t { soFromBeginning = 0, soFromCurrent = 1, soFromEnd = 2 };

class EStreamError : public Exception {
 public:
  using Exception::Exception;
};
// The component value writer and reader raise these too.
class EFilerError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EReadError : public EFilerError {
 public:
  using EFilerError::EFilerError;
};
class EWriteError : public EFilerError {
 public:
  using EFilerError::EFilerError;
};
class EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

// A sequence of bytes with a current position.
// Read and Write move as many bytes as they can and return that count (0 for a count <= 0);
// ReadBuffer and WriteBuffer move all or raise. Positions and sizes are 64-bit.
// Thread: one thread at a time.
class TStream : public TObject {
 public:
  // Returns the bytes read (fewer at the end of the stream); never raises for a short read.
  virtual std::int32_t Read(void* buffer, std::int32_t count) = 0;
  // Returns the bytes written (fewer when the medium refuses more).
  virtual std::int32_t Write(const void* buffer, std::int32_t count) = 0;
  // Moves the position and returns the new one. Raises EStreamError for an unknown origin or a
  // position before the start.
  virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;

  // Raise EReadError / EWriteError unless exactly count bytes were moved.
  void ReadBuffer(void* buffer, std::int32_t count);
  void WriteBuffer(const void* buffer, std::int32_t count);

  std::int64_t Position() { return Seek(0, soFromCurrent); }
  void SetPosition(std::int64_t position) { Seek(position, soFromBeginning); }
  virtual std::int64_t Size();
  // Truncates or extends (with zeros in memory; as the medium does for files); the position is
  // kept unless it lies past the new end, then it moves to the end. The base raises EStreamError:
  // a stream that cannot be resized says so.
  virtual void SetSize(std::int64_t size);

  // Copies count bytes from source's current position to this stream's; count 0 copies the whole
  // source from its start. Returns the bytes copied. Raises EReadError when the source has fewer
  // bytes, EWriteError when this stream takes fewer.
  std::int64_t CopyFrom(TStream& source, std::int64_t count);
};

// A stream over a growable block of memory owned by the stream. Its size is limited to
// 2^31 - 1 bytes, as the class library's 32-bit memory streams are; growing past that, or past
// the memory there is, raises EOutOfMemory and leaves the stream unchanged.
class TMemoryStream : public TStream {
 public:
  static constexpr std::int64_t kMaxSize = 0x7FFFFFFF;

  TMemoryStream() = default;

  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(data_.size()); }
  void SetSize(std::int64_t size) override;

  // The bytes, valid until the next call that changes the size; nullptr while empty.
  void* Memory() { return data_.empty() ? nullptr : data_.data(); }
  const void* Memory() const { return data_.empty() ? nullptr : data_.data(); }
  // Frees the memory; size and position become 0.
  void Clear();

  // Replaces the contents with the source's bytes from its start; the position becomes 0.
  void LoadFromStream(TStream& source);
  // Writes all the contents at the destination's position.
  void SaveToStream(TStream& dest);
  // Raise EFOpenError / EFCreateError when the file cannot be opened or made, and EReadError /
  // EWriteError when it cannot be read or written whole. A failed load leaves the contents as they
  // were.
  void LoadFromFile(const std::string& path);
  void SaveToFile(const std::string& path);

 private:
  void Resize(std::int64_t size);

  std::vector<std::uint8_t> data_;  // its size is the stream's size
  std::int64_t position_ = 0;       // may lie past the end: a write there fills the gap with zeros
};

// Open modes of TFileStream: one access mode, optionally with a sharing mode (accepted and not
// enforced, as the platform has no mandatory file locks), or fmCreate.
constexpr std::uint16_t fmOpenRead = 0x0000;
constexpr std::uint16_t fmOpenWrite = 0x0001;
constexpr std::uint16_t fmOpenReadWrite = 0x0002;
constexpr std::uint16_t fmShareCompat = 0x0000;
constexpr std::uint16_t fmShareExclusive = 0x0010;
constexpr std::uint16_t fmShareDenyWrite = 0x0020;
constexpr std::uint16_t fmShareDenyRead = 0x0030;
constexpr std::uint16_t fmShareDenyNone = 0x0040;
// Creates the file, or empties it when it exists, for reading and writing.
constexpr std::uint16_t fmCreate = 0xFF00;

// A stream over a file. Read, Write, Seek and SetSize raise EReadError, EWriteError and
// EStreamError with the system's reason when the file refuses; a short read at the end is no
// error.
class TFileStream : public TStream {
 public:
  // Raises EFCreateError (fmCreate) or EFOpenError with the path and the system's reason.
  TFileStream(const std::string& path, std::uint16_t mode);
  ~TFileStream() override;

  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t Size() override;
  void SetSize(std::int64_t size) override;

  const std::string& FileName() const { return path_; }
  HANDLE Handle() const { return handle_; }

 private:
  std::string path_;
  HANDLE handle_ = nullptr;
};
