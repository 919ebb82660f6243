/*
 * Moves tagged binary values between memory and a stream through a fixed-size buffer. On the
 * writing side, integers, booleans and strings become a tag byte plus payload, collect in the
 * buffer and reach the stream when it is full or flushed. On the reading side, the buffer is
 * filled ahead of need, so the stream usually stands past the logical position, and flushing seeks
 * back over the unread part. Both destructors flush, so the stream must outlive the object using
 * it.
 */
#include "classlib/filer.h"

#include <algorithm>
#include <cstring>

#include "classlib/sysutils.h"
#include "platform/bytes.h"
#include "platform/codepage.h"

namespace {

[[noreturn]] void EndOfStream() {
  throw EReadError("The stream ended inside a value");
}

}  // namespace

// At least one byte of buffer is needed: with none, the loop in TWriter::Write would find no room,
// flush nothing and never advance.
TFiler::TFiler(TStream& stream, int bufSize)
    : stream_(stream), buffer_(static_cast<std::size_t>(std::max(bufSize, 1))) {}

// ---------------------------------------------------------------------------------------------
// TWriter

TWriter::TWriter(TStream& stream, int bufSize) : TFiler(stream, bufSize) {}

TWriter::~TWriter() {
  try {
    FlushBuffer();
  } catch (...) {
    // A destructor cannot report; callers that must know flush first.
  }
}

// The fill count is cleared before the stream is called, so if the write throws, a later flush,
// such as the destructor's, does not send the same bytes again.
void TWriter::FlushBuffer() {
  if (bufPos_ == 0) return;
  const int count = bufPos_;
  bufPos_ = 0;
  stream_.WriteBuffer(buffer_.data(), count);
}

// Data larger than the buffer goes through it in pieces. A buffer that becomes exactly full is not
// flushed until more bytes arrive. A count of zero or less writes nothing.
void TWriter::Write(const void* buffer, int count) {
  const auto* src = static_cast<const std::uint8_t*>(buffer);
  while (count > 0) {
    const int room = static_cast<int>(buffer_.size()) - bufPos_;
    if (room == 0) {
      FlushBuffer();
      continue;
    }
    const int n = std::min(room, count);
    std::memcpy(buffer_.data() + bufPos_, src, static_cast<std::size_t>(n));
    bufPos_ += n;
    src += n;
    count -= n;
  }
}

void TWriter::WriteValue(TValueType value) {
  const std::uint8_t tag = value;
  Write(&tag, 1);
}

// Picks the shortest of three forms that holds the value. For example, 100 takes 2 bytes including
// the tag, 200 exceeds the signed 8-bit range and takes 3, and 40000 takes 5.
void TWriter::WriteInteger(std::int32_t value) {
  std::uint8_t bytes[5];
  int n;
  if (value >= -128 && value <= 127) {
    bytes[0] = vaInt8;
    bytes[1] = static_cast<std::uint8_t>(value);
    n = 2;
  } else if (value >= -32768 && value <= 32767) {
    bytes[0] = vaInt16;
    jzbytes::PutI16(bytes + 1, static_cast<std::int16_t>(value));
    n = 3;
  } else {
    bytes[0] = vaInt32;
    jzbytes::PutI32(bytes + 1, value);
    n = 5;
  }
  Write(bytes, n);
}

void TWriter::WriteBoolean(bool value) {
  WriteValue(value ? vaTrue : vaFalse);
}

void TWriter::WriteString(std::string_view value) {
  // The short form keeps its length in one byte, so 255 is its limit; a string of 256 bytes gets
  // the five-byte head instead.
  if (value.size() <= 255) {
    const std::uint8_t head[2] = {vaString, static_cast<std::uint8_t>(value.size())};
    Write(head, 2);
  } else {
    // The length is stored as a signed 32-bit number, and ReadString rejects negative lengths.
    if (value.size() > 0x7FFFFFFF) throw EWriteError("String too long for the stream");
    std::uint8_t head[5] = {vaLString};
    jzbytes::PutI32(head + 1, static_cast<std::int32_t>(value.size()));
    Write(head, 5);
  }
  // Written in pieces so that no cast of the whole size to int is needed.
  std::size_t done = 0;
  while (done < value.size()) {
    const std::size_t n = std::min<std::size_t>(value.size() - done, 0x40000000);
    Write(value.data() + done, static_cast<int>(n));
    done += n;
  }
}

// Counts bytes still waiting in the buffer, so the result is where the next byte will land once
// everything is flushed.
std::int64_t TWriter::Position() const {
  return stream_.Position() + bufPos_;
}

// ---------------------------------------------------------------------------------------------
// TReader

TReader::TReader(TStream& stream, int bufSize) : TFiler(stream, bufSize) {}

TReader::~TReader() {
  try {
    FlushBuffer();
  } catch (...) {
    // A destructor cannot report; the stream's position is then the end of what was read ahead.
  }
}

// Gives read-ahead bytes back to the stream. If 4096 bytes were fetched and 100 consumed, it seeks
// back by 3996, leaving the stream just after the last consumed byte.
void TReader::FlushBuffer() {
  const int unread = bufEnd_ - bufPos_;
  bufPos_ = 0;
  bufEnd_ = 0;
  if (unread > 0) stream_.Seek(-static_cast<std::int64_t>(unread), soFromCurrent);
}

// Refills only once the buffer is used up, and accepts short reads from the stream by looping. If
// the stream ends midway, it throws with part of the destination already filled and those bytes
// consumed.
void TReader::ReadBytes(void* buffer, std::int64_t count) {
  auto* dst = static_cast<std::uint8_t*>(buffer);
  while (count > 0) {
    if (bufPos_ == bufEnd_) {
      const std::int32_t got = stream_.Read(buffer_.data(), static_cast<std::int32_t>(buffer_.size()));
      if (got <= 0) EndOfStream();
      bufPos_ = 0;
      bufEnd_ = got;
    }
    const std::int64_t n = std::min<std::int64_t>(bufEnd_ - bufPos_, count);
    std::memcpy(dst, buffer_.data() + bufPos_, static_cast<std::size_t>(n));
    bufPos_ += static_cast<int>(n);
    dst += n;
    count -= n;
  }
}

void TReader::Read(void* buffer, int count) {
  if (count < 0) throw EReadError("Negative byte count for a stream read");
  ReadBytes(buffer, count);
}

TValueType TReader::ReadValue() {
  std::uint8_t tag;
  ReadBytes(&tag, 1);
  return static_cast<TValueType>(tag);
}

// Peeks at the next tag without consuming it. ReadValue has always just taken one byte from the
// current buffer, so the position is at least 1 here, even after a refill.
TValueType TReader::NextValue() {
  const TValueType tag = ReadValue();
  // The byte just read is still in the buffer: step back over it.
  --bufPos_;
  return tag;
}

// The tag has already been consumed when this is called, hence the 1 subtracted to report the
// offset of the tag itself.
void TReader::BadTag(TValueType tag) const {
  throw EReadError(Format("Unexpected value tag %d in the stream at offset %d",
                          {static_cast<std::int32_t>(tag), static_cast<std::int64_t>(Position() - 1)}));
}

// Accepts each width WriteInteger can produce and widens with the sign kept, so a vaInt8 payload
// of 0xFF yields -1.
std::int32_t TReader::ReadInteger() {
  const TValueType tag = ReadValue();
  switch (tag) {
    case vaInt8: {
      std::int8_t v;
      ReadBytes(&v, 1);
      return v;
    }
    case vaInt16: {
      std::uint8_t b[2];
      ReadBytes(b, 2);
      return jzbytes::GetI16(b);
    }
    case vaInt32: {
      std::uint8_t b[4];
      ReadBytes(b, 4);
      return jzbytes::GetI32(b);
    }
    default:
      BadTag(tag);
  }
}

bool TReader::ReadBoolean() {
  return ReadValue() == vaTrue;
}

std::int32_t TReader::ReadLength() {
  std::uint8_t b[4];
  ReadBytes(b, 4);
  return jzbytes::GetI32(b);
}

std::string TReader::ReadString() {
  const TValueType tag = ReadValue();
  std::int64_t count;
  std::int64_t unitSize = 1;
  switch (tag) {
    case vaString: {
      std::uint8_t n;
      ReadBytes(&n, 1);
      count = n;
      break;
    }
    case vaLString:
    case vaUTF8String:
      count = ReadLength();
      break;
    case vaWString:
      count = ReadLength();
      unitSize = 2;
      break;
    default:
      BadTag(tag);
  }
  // A length from the stream never decides an allocation the stream itself cannot back.
  if (count < 0 || count * unitSize > Remaining()) {
    throw EReadError(
        Format("String length %d does not fit the rest of the stream", {static_cast<std::int64_t>(count)}));
  }
  if (tag == vaWString) {
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(count * 2));
    ReadBytes(raw.data(), count * 2);
    std::u16string units(static_cast<std::size_t>(count), u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
      units[i] = static_cast<char16_t>(jzbytes::GetU16(raw.data() + 2 * i));
    }
    auto text = Utf16ToCodePage(units, CP_ACP);
    if (!text) throw EReadError("A string in the stream has no form in the ANSI code page");
    return *text;
  }
  std::string text(static_cast<std::size_t>(count), '\0');
  ReadBytes(text.data(), count);
  if (tag == vaUTF8String) {
    auto ansi = Utf8ToCodePage(text, CP_ACP);
    if (!ansi) throw EReadError("A string in the stream has no form in the ANSI code page");
    return *ansi;
  }
  return text;
}

std::int64_t TReader::Position() const {
  return stream_.Position() - (bufEnd_ - bufPos_);
}

// Adds the unread buffered bytes to what the stream still holds. The clamp keeps a stream
// positioned beyond its end from making the first part negative.
std::int64_t TReader::Remaining() const {
  return std::max<std::int64_t>(0, stream_.Size() - stream_.Position()) + (bufEnd_ - bufPos_);
}
