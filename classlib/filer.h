#pragma once
// The class library's component value writer and reader: tagged integers, Booleans and strings,
// and raw bytes, over a stream through a buffer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "classlib/streams.h"
#include "classlib/system.h"

// Value tags. Each value but raw bytes starts with one of these bytes.
enum TValueType : std::uint8_t {
  vaNull = 0,
  vaList = 1,
  vaInt8 = 2,   // then 1 signed byte
  vaInt16 = 3,  // then 2 bytes LE
  vaInt32 = 4,  // then 4 bytes LE
  vaExtended = 5,
  vaString = 6,  // then a length byte and the characters
  vaIdent = 7,
  vaFalse = 8,
  vaTrue = 9,
  vaBinary = 10,
  vaSet = 11,
  vaLString = 12,  // then a 4-byte length LE and the characters
  vaNil = 13,
  vaCollection = 14,
  vaSingle = 15,
  vaCurrency = 16,
  vaDate = 17,
  vaWString = 18,  // then a 4-byte count LE and that many UTF-16LE units
  vaInt64 = 19,
  vaUTF8String = 20,  // then a 4-byte length LE and UTF-8 bytes
};

// Base of the writer and the reader: the stream and the buffer between it and the values.
class TFiler : public TObject {
 public:
  // REQUIRES: stream outlives this filer. bufSize > 0.
  TFiler(TStream& stream, int bufSize);

 protected:
  TStream& stream_;
  std::vector<std::uint8_t> buffer_;
  int bufPos_ = 0;  // next byte to hand out (reader) or to fill (writer)
  int bufEnd_ = 0;  // reader only: end of the bytes read from the stream
};

// Writes values at the stream's current position. Bytes are gathered in the buffer and reach the
// stream when it is full, on FlushBuffer and at destruction.
// Errors: the stream's EWriteError propagates from the writing calls and FlushBuffer. The
// destructor cannot report one, so a caller that must know calls FlushBuffer before it ends.
// Thread: one thread at a time.
class TWriter : public TFiler {
 public:
  TWriter(TStream& stream, int bufSize);
  ~TWriter() override;

  // The shortest form: vaInt8 for -128..127, vaInt16 for -32768..32767, else vaInt32.
  void WriteInteger(std::int32_t value);
  void WriteBoolean(bool value);
  // Single-byte text as it is: vaString up to 255 bytes, vaLString beyond.
  void WriteString(std::string_view value);
  void WriteValue(TValueType value);
  // Raw bytes without a tag.
  void Write(const void* buffer, int count);
  // Hands the buffered bytes to the stream.
  void FlushBuffer();
  // Where the next value goes, counted in the stream.
  std::int64_t Position() const;
};

// Reads values from the stream's current position. At destruction (or FlushBuffer) the stream is
// moved back over the bytes read ahead into the buffer, so its position is right after the last
// value consumed.
// Errors: EReadError for an unexpected tag, a stream that ends inside a value, a length that the
// rest of the stream cannot hold, or text that the ANSI code page cannot represent.
// Thread: one thread at a time.
class TReader : public TFiler {
 public:
  TReader(TStream& stream, int bufSize);
  ~TReader() override;

  // Accepts vaInt8, vaInt16 and vaInt32.
  std::int32_t ReadInteger();
  // Consumes one tag; True only for vaTrue, every other tag reads as False.
  bool ReadBoolean();
  // Accepts vaString and vaLString as single-byte text, vaWString and vaUTF8String converted to the
  // ANSI code page. The caller cuts the result to its destination.
  std::string ReadString();
  TValueType ReadValue();
  // The tag of the next value, which stays unread.
  TValueType NextValue();
  // Raw bytes; all count of them or EReadError.
  void Read(void* buffer, int count);
  // Moves the stream back over the unconsumed bytes of the buffer and empties it.
  void FlushBuffer();
  // Where the next value starts, counted in the stream.
  std::int64_t Position() const;
  // Bytes between Position and the end of the stream.
  std::int64_t Remaining() const;

 private:
  void ReadBytes(void* buffer, std::int64_t count);
  std::int32_t ReadLength();
  [[noreturn]] void BadTag(TValueType tag) const;
};
