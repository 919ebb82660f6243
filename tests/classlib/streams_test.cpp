#include "classlib/streams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string Contents(TMemoryStream& s) {
  return s.Size() == 0 ? std::string() : std::string(static_cast<const char*>(s.Memory()), s.Size());
}

// A stream over a fixed buffer that takes at most `limit` bytes: short writes and the base class's
// Size and SetSize.
class TFixedStream : public TStream {
 public:
  explicit TFixedStream(std::size_t limit) : limit_(limit) {}
  std::int32_t Read(void* buffer, std::int32_t count) override {
    std::int64_t n = std::min<std::int64_t>(count, static_cast<std::int64_t>(bytes_.size()) - position_);
    if (n <= 0) return 0;
    std::memcpy(buffer, bytes_.data() + position_, static_cast<std::size_t>(n));
    position_ += n;
    return static_cast<std::int32_t>(n);
  }
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    std::int64_t n = std::min<std::int64_t>(count, static_cast<std::int64_t>(limit_) - position_);
    if (n <= 0) return 0;
    if (bytes_.size() < static_cast<std::size_t>(position_ + n))
      bytes_.resize(static_cast<std::size_t>(position_ + n));
    std::memcpy(bytes_.data() + position_, buffer, static_cast<std::size_t>(n));
    position_ += n;
    return static_cast<std::int32_t>(n);
  }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    std::int64_t base = origin == soFromBeginning ? 0 : origin == soFromCurrent ? position_ : bytes_.size();
    position_ = base + offset;
    return position_;
  }

 private:
  std::size_t limit_;
  std::vector<char> bytes_;
  std::int64_t position_ = 0;
};

class TOverstatedStream : public TFixedStream {
 public:
  TOverstatedStream() : TFixedStream(100) {}
  std::int64_t Size() override { return 10; }
};

TEST(MemoryStreamTest, WriteSeekReadRoundTrip) {
  TMemoryStream s;
  EXPECT_EQ(s.Memory(), nullptr);
  s.WriteBuffer("hello", 5);
  s.WriteBuffer(" world", 6);
  EXPECT_EQ(s.Size(), 11);
  EXPECT_EQ(s.Position(), 11);
  EXPECT_EQ(Contents(s), "hello world");

  EXPECT_EQ(s.Seek(-5, soFromEnd), 6);
  char buf[16] = {};
  s.ReadBuffer(buf, 5);
  EXPECT_STREQ(buf, "world");
  EXPECT_EQ(s.Seek(-11, soFromCurrent), 0);
  EXPECT_EQ(s.Read(buf, 16), 11);  // a short read is no error
  EXPECT_EQ(s.Read(buf, 16), 0);
  EXPECT_EQ(s.Read(buf, -1), 0);

  s.SetPosition(0);
  s.WriteBuffer("J", 1);  // overwrite in place
  EXPECT_EQ(Contents(s), "Jello world");
}

TEST(MemoryStreamTest, WritingPastTheEndFillsTheGapWithZeros) {
  TMemoryStream s;
  s.WriteBuffer("ab", 2);
  s.SetSize(1);
  s.SetSize(3);  // grows with zeros, not with the old byte
  s.Seek(5, soFromBeginning);
  EXPECT_EQ(s.Size(), 3);
  s.WriteBuffer("z", 1);
  EXPECT_EQ(Contents(s), std::string("a\0\0\0\0z", 6));
}

TEST(MemoryStreamTest, SetSizeKeepsOrClampsThePosition) {
  TMemoryStream s;
  s.WriteBuffer("abcdef", 6);
  s.SetPosition(2);
  s.SetSize(4);
  EXPECT_EQ(s.Position(), 2);
  s.SetSize(1);
  EXPECT_EQ(s.Position(), 1);
  s.Clear();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.Memory(), nullptr);
}

TEST(MemoryStreamTest, ErrorsLeaveTheStreamUnchanged) {
  TMemoryStream s;
  s.WriteBuffer("abc", 3);
  char buf[8];

  s.SetPosition(1);
  EXPECT_THROW(s.ReadBuffer(buf, 3), EReadError);
  EXPECT_THROW(s.ReadBuffer(buf, -1), EReadError);
  EXPECT_THROW(s.WriteBuffer(buf, -1), EWriteError);
  EXPECT_NO_THROW(s.ReadBuffer(buf, 0));

  s.SetPosition(1);
  EXPECT_THROW(s.Seek(-2, soFromCurrent), EStreamError);
  EXPECT_THROW(s.Seek(0, static_cast<TSeekOrigin>(7)), EStreamError);
  EXPECT_THROW(s.Seek(INT64_MAX, soFromEnd), EStreamError);
  EXPECT_EQ(s.Position(), 1);

  EXPECT_THROW(s.SetSize(-1), EStreamError);
  EXPECT_THROW(s.SetSize(TMemoryStream::kMaxSize + 1), EOutOfMemory);
  s.SetPosition(TMemoryStream::kMaxSize);
  EXPECT_THROW(s.Write("x", 1), EOutOfMemory);
  s.SetPosition(INT64_MAX - 1);
  EXPECT_THROW(s.Write("xyz", 3), EOutOfMemory);
  EXPECT_EQ(Contents(s), "abc");
}

TEST(MemoryStreamTest, LoadAndSaveThroughStreams) {
  TMemoryStream source;
  source.WriteBuffer("payload", 7);
  TMemoryStream copy;
  copy.WriteBuffer("old contents", 12);
  copy.LoadFromStream(source);
  EXPECT_EQ(Contents(copy), "payload");
  EXPECT_EQ(copy.Position(), 0);

  TMemoryStream dest;
  dest.WriteBuffer(">", 1);
  copy.SaveToStream(dest);
  EXPECT_EQ(Contents(dest), ">payload");
}

TEST(StreamTest, CopyFromWholeOrPart) {
  TMemoryStream source;
  std::string big(200000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  source.WriteBuffer(big.data(), static_cast<std::int32_t>(big.size()));

  TMemoryStream whole;
  EXPECT_EQ(whole.CopyFrom(source, 0), static_cast<std::int64_t>(big.size()));  // 0: all, from the start
  EXPECT_EQ(Contents(whole), big);

  source.SetPosition(3);
  TMemoryStream part;
  EXPECT_EQ(part.CopyFrom(source, 4), 4);
  EXPECT_EQ(Contents(part), "defg");
  EXPECT_EQ(source.Position(), 7);

  source.Seek(-2, soFromEnd);
  EXPECT_THROW(part.CopyFrom(source, 5), EReadError);
  EXPECT_THROW(part.CopyFrom(source, -1), EReadError);
}

TEST(StreamTest, ShortWritesRaiseAndTheBaseSizeWorksThroughSeek) {
  TFixedStream fixed(4);
  EXPECT_THROW(fixed.WriteBuffer("abcdef", 6), EWriteError);
  EXPECT_EQ(fixed.Size(), 4);
  fixed.SetPosition(1);
  EXPECT_EQ(fixed.Size(), 4);
  EXPECT_EQ(fixed.Position(), 1);  // Size leaves the position where it was
  EXPECT_THROW(fixed.SetSize(2), EStreamError);

  TMemoryStream source;
  source.WriteBuffer("123456", 6);
  TFixedStream small(3);
  EXPECT_THROW(small.CopyFrom(source, 0), EWriteError);

  // A source that gives fewer bytes than it claims leaves the loaded stream as it was.
  TMemoryStream target;
  target.WriteBuffer("keep", 4);
  TOverstatedStream liar;
  liar.WriteBuffer("ab", 2);
  EXPECT_THROW(target.LoadFromStream(liar), EReadError);
  EXPECT_EQ(Contents(target), "keep");
}

}  // namespace
