/*
 * Checks the tagged binary encoding that TWriter produces and TReader consumes, comparing exact
 * bytes and stream positions. Writer tests run calls against a memory stream and look at what
 * arrived; reader tests load hand-typed bytes and check the decoded value, or the EReadError
 * raised. Both classes buffer, so much depends on their lifetime: the stream's contents or
 * position are checked after the writer or reader has gone out of scope. The integer table is
 * shared by both directions, which pins the writer and reader to the same bytes.
 */
#include "classlib/filer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "classlib/streams.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the stream from its first byte whatever its current position, so calling it does not
// disturb a test. A null Memory() gives an empty result instead of a range built on a null
// pointer.
Bytes Contents(TMemoryStream& stream) {
  const auto* p = static_cast<const std::uint8_t*>(stream.Memory());
  return p == nullptr ? Bytes() : Bytes(p, p + stream.Size());
}

// Replaces the contents and rewinds, because a reader starts at the stream's current position. The
// write is skipped for empty input, where data() may be null.
void Load(TMemoryStream& stream, const Bytes& bytes) {
  stream.Clear();
  if (!bytes.empty()) stream.WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  stream.SetPosition(0);
}

// Writes with a fresh writer over an empty memory stream and returns what reached the stream.
Bytes Written(const std::function<void(TWriter&)>& write) {
  TMemoryStream stream;
  {
    // The inner scope destroys the writer before Contents runs; until then the bytes may still sit
    // in its 4096-byte buffer.
    TWriter writer(stream, 4096);
    write(writer);
  }
  return Contents(stream);
}

// A stream that takes at most `room` bytes in all, then refuses.
class FullStream : public TStream {
 public:
  explicit FullStream(std::int32_t room) : room_(room) {}
  std::int32_t Read(void*, std::int32_t) override { return 0; }
  // Takes what fits and reports a short count instead of raising, so noticing the shortfall is
  // left to the caller. With room 3, a write of 8 returns 3 and the next returns 0.
  std::int32_t Write(const void*, std::int32_t count) override {
    const std::int32_t n = count < room_ ? count : room_;
    room_ -= n;
    written_ += n;
    return n;
  }
  // Ignores the requested offset and origin and reports the bytes accepted so far, which is the
  // position of a stream that is just appended to.
  std::int64_t Seek(std::int64_t, TSeekOrigin) override { return written_; }

 private:
  std::int32_t room_;
  std::int64_t written_ = 0;
};

struct IntegerCase {
  const char* name;
  std::int32_t value;
  Bytes bytes;
};

// Each boundary of the three integer forms, typed from the encoding: tag, then little-endian bytes.
const IntegerCase kIntegerCases[] = {
    {"zero", 0, {0x02, 0x00}},
    {"minus one", -1, {0x02, 0xFF}},
    {"int8 top", 127, {0x02, 0x7F}},
    {"int8 bottom", -128, {0x02, 0x80}},
    {"int16 above int8", 128, {0x03, 0x80, 0x00}},
    {"int16 below int8", -129, {0x03, 0x7F, 0xFF}},
    {"int16 top", 32767, {0x03, 0xFF, 0x7F}},
    {"int16 bottom", -32768, {0x03, 0x00, 0x80}},
    {"int32 above int16", 32768, {0x04, 0x00, 0x80, 0x00, 0x00}},
    {"int32 below int16", -32769, {0x04, 0xFF, 0x7F, 0xFF, 0xFF}},
    {"int32 top", INT32_MAX, {0x04, 0xFF, 0xFF, 0xFF, 0x7F}},
    {"int32 bottom", INT32_MIN, {0x04, 0x00, 0x00, 0x00, 0x80}},
};

TEST(WriterTest, IntegersTakeTheShortestForm) {
  for (const auto& c : kIntegerCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Written([&](TWriter& w) { w.WriteInteger(c.value); }), c.bytes);
  }
}

TEST(ReaderTest, IntegersOfEveryFormReadBack) {
  for (const auto& c : kIntegerCases) {
    SCOPED_TRACE(c.name);
    TMemoryStream stream;
    Load(stream, c.bytes);
    TReader reader(stream, 4096);
    EXPECT_EQ(reader.ReadInteger(), c.value);
    // The position shows that the whole value was consumed and nothing beyond it, which the value
    // alone would not prove.
    EXPECT_EQ(reader.Position(), static_cast<std::int64_t>(c.bytes.size()));
  }
}

TEST(WriterTest, BooleansStringsAndRawBytes) {
  const Bytes got = Written([](TWriter& w) {
    w.WriteBoolean(true);
    w.WriteBoolean(false);
    w.WriteString("");
    w.WriteString("JZ2");
    const std::uint8_t raw[3] = {0x00, 0x06, 0xFF};
    w.Write(raw, 3);
  });
  // The empty string still takes two bytes, tag 0x06 and length 0, while raw bytes go out with
  // neither tag nor length.
  EXPECT_EQ(got, (Bytes{0x09, 0x08, 0x06, 0x00, 0x06, 0x03, 'J', 'Z', '2', 0x00, 0x06, 0xFF}));
}

TEST(WriterTest, StringsOfMoreThan255BytesTakeTheLongForm) {
  const std::string s255(255, 'a');
  const std::string s256(256, 'b');
  Bytes got = Written([&](TWriter& w) { w.WriteString(s255); });
  // The short form is tag, one length byte and text: 1 + 1 + 255 = 257. One more character no
  // longer fits that length byte, so the long form uses four: 1 + 4 + 256 = 261.
  ASSERT_EQ(got.size(), 257u);
  EXPECT_EQ(got[0], 0x06);
  EXPECT_EQ(got[1], 0xFF);
  got = Written([&](TWriter& w) { w.WriteString(s256); });
  ASSERT_EQ(got.size(), 261u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 5), (Bytes{0x0C, 0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ(std::string(got.begin() + 5, got.end()), s256);

  TMemoryStream stream;
  Load(stream, got);
  // A 16-byte buffer makes the 261-byte value span many refills.
  TReader reader(stream, 16);
  EXPECT_EQ(reader.ReadString(), s256);
}

TEST(WriterTest, BuffersUntilFlushedAndStartsAtTheStreamPosition) {
  TMemoryStream stream;
  const Bytes head = {0xAA, 0xBB, 0xCC};
  stream.WriteBuffer(head.data(), 3);
  // Writing from position 1 keeps 0xAA and overwrites the other two bytes with 0x02 0x05. The
  // writer's Position counts buffered bytes too: 1 + 2 = 3.
  stream.SetPosition(1);
  {
    TWriter writer(stream, 4096);
    writer.WriteInteger(5);
    EXPECT_EQ(writer.Position(), 3);
    EXPECT_EQ(Contents(stream), head) << "bytes stay in the buffer until it is flushed";
  }
  EXPECT_EQ(Contents(stream), (Bytes{0xAA, 0x02, 0x05}));
  EXPECT_EQ(stream.Position(), 3);
}

TEST(WriterTest, DataLargerThanTheBufferArrivesWhole) {
  Bytes big(10000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  TMemoryStream stream;
  {
    TWriter writer(stream, 4096);
    // 1000 is 0x03E8 and takes three bytes, so the large block starts at an uneven offset in a
    // buffer that already holds data.
    writer.WriteInteger(1000);
    writer.Write(big.data(), static_cast<int>(big.size()));
    writer.WriteBoolean(true);
    EXPECT_EQ(writer.Position(), 3 + 10000 + 1);
  }
  Bytes expected = {0x03, 0xE8, 0x03};
  expected.insert(expected.end(), big.begin(), big.end());
  expected.push_back(0x09);
  EXPECT_EQ(Contents(stream), expected);
}

TEST(WriterTest, AStreamThatRefusesBytesRaisesOnFlush) {
  FullStream stream(3);
  TWriter writer(stream, 4096);
  // The string encodes to 8 bytes and fits the buffer, so the refusal surfaces at the flush, when
  // the stream accepts 3 of them.
  writer.WriteString("abcdef");
  EXPECT_THROW(writer.FlushBuffer(), EWriteError);
}

TEST(ReaderTest, ReadsBooleansTolerantlyAndPeeksTags) {
  TMemoryStream stream;
  Load(stream, {0x09, 0x08, 0x07, 0x00, 0x06, 0x01, 'x'});
  TReader reader(stream, 4096);
  EXPECT_TRUE(reader.ReadBoolean());
  EXPECT_FALSE(reader.ReadBoolean());
  EXPECT_FALSE(reader.ReadBoolean()) << "any tag but 9 reads as False";
  EXPECT_FALSE(reader.ReadBoolean());
  EXPECT_EQ(reader.NextValue(), vaString);
  EXPECT_EQ(reader.NextValue(), vaString) << "peeking consumes nothing";
  // Four one-byte tags have been consumed; the two peeks add nothing.
  EXPECT_EQ(reader.Position(), 4);
  EXPECT_EQ(reader.ReadString(), "x");
  EXPECT_EQ(reader.Remaining(), 0);
}

TEST(ReaderTest, StringsInEveryAcceptedForm) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string text;  // Windows-1250 bytes
  };
  // The wide form counts 16-bit units, so a count of 2 covers four bytes. The UTF-8 form counts
  // bytes, so two characters have a count of 3.
  const Case cases[] = {
      {"short", {0x06, 0x02, 'a', 'b'}, "ab"},
      {"empty short", {0x06, 0x00}, ""},
      {"long", {0x0C, 0x03, 0x00, 0x00, 0x00, 'x', 'y', 'z'}, "xyz"},
      // "ná" as UTF-16LE and UTF-8: the a-acute is byte 0xE1 of Windows-1250.
      {"wide", {0x12, 0x02, 0x00, 0x00, 0x00, 'n', 0x00, 0xE1, 0x00}, "n\xE1"},
      {"utf-8", {0x14, 0x03, 0x00, 0x00, 0x00, 'n', 0xC3, 0xA1}, "n\xE1"},
      // z-caron is U+017E, 0x9E in Windows-1250.
      {"wide outside Latin-1", {0x12, 0x01, 0x00, 0x00, 0x00, 0x7E, 0x01}, "\x9E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream stream;
    Load(stream, c.bytes);
    TReader reader(stream, 4096);
    EXPECT_EQ(reader.ReadString(), c.text);
    EXPECT_EQ(reader.Position(), static_cast<std::int64_t>(c.bytes.size()));
  }
}

TEST(ReaderTest, RefusesBadTagsLengthsAndText) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool asString;
  };
  // Lengths must be checked before use: 0x40000000 wide units would be 0x80000000 bytes, which
  // overflows a signed 32-bit size. U+0416, written as 0x16 0x04 or as UTF-8 0xD0 0x96, has no
  // place in Windows-1250.
  const Case cases[] = {
      {"integer with string tag", {0x06, 0x01, 'a'}, false},
      {"integer with extended tag", {0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"integer with int64 tag", {0x13, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"integer with Boolean tag", {0x09}, false},
      {"string with integer tag", {0x02, 0x01}, true},
      {"string with ident tag", {0x07, 0x01, 'a'}, true},
      {"long string longer than the stream", {0x0C, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}, true},
      {"long string of negative length", {0x0C, 0xFF, 0xFF, 0xFF, 0xFF}, true},
      {"wide string longer than the stream", {0x12, 0x02, 0x00, 0x00, 0x00, 'a', 0x00, 'b'}, true},
      {"wide string of huge count", {0x12, 0x00, 0x00, 0x00, 0x40, 'a', 0x00}, true},
      {"wide character outside the code page", {0x12, 0x01, 0x00, 0x00, 0x00, 0x16, 0x04}, true},
      {"broken utf-8", {0x14, 0x01, 0x00, 0x00, 0x00, 0xC3}, true},
      {"utf-8 outside the code page", {0x14, 0x02, 0x00, 0x00, 0x00, 0xD0, 0x96}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream stream;
    Load(stream, c.bytes);
    TReader reader(stream, 4096);
    if (c.asString) {
      EXPECT_THROW(reader.ReadString(), EReadError);
    } else {
      EXPECT_THROW(reader.ReadInteger(), EReadError);
    }
  }
}

TEST(ReaderTest, EveryValueCutShortRaises) {
  const Bytes values[] = {
      {0x02, 0x05},
      {0x03, 0x00, 0x01},
      {0x04, 0x00, 0x00, 0x01, 0x00},
      {0x06, 0x03, 'a', 'b', 'c'},
      {0x0C, 0x02, 0x00, 0x00, 0x00, 'a', 'b'},
      {0x12, 0x01, 0x00, 0x00, 0x00, 'a', 0x00},
      {0x14, 0x01, 0x00, 0x00, 0x00, 'a'},
  };
  for (const auto& value : values) {
    // Runs from no bytes at all to one byte short, so the complete value is never loaded.
    for (std::size_t cut = 0; cut < value.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << "tag " << int{value[0]} << " cut at " << cut);
      TMemoryStream stream;
      Load(stream, Bytes(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(cut)));
      TReader reader(stream, 4096);
      // The tag comes from the full value, since at cut 0 the stream does not contain it.
      if (value[0] <= 0x04) {
        EXPECT_THROW(reader.ReadInteger(), EReadError);
      } else {
        EXPECT_THROW(reader.ReadString(), EReadError);
      }
    }
  }
  TMemoryStream empty;
  TReader reader(empty, 4096);
  EXPECT_THROW(reader.ReadBoolean(), EReadError);
  EXPECT_THROW(reader.NextValue(), EReadError);
  std::uint8_t raw[2];
  EXPECT_THROW(reader.Read(raw, 2), EReadError);
}

TEST(ReaderTest, LeavesTheStreamRightAfterTheLastValueRead) {
  // Values, then bytes that belong to someone else; with a buffer smaller than the data so that
  // the reader has refilled and read ahead.
  Bytes bytes = {0x04, 0x01, 0x02, 0x03, 0x04};
  Bytes raw(5000);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i);
  bytes.insert(bytes.end(), raw.begin(), raw.end());
  bytes.insert(bytes.end(), {0x09, 0xDE, 0xAD, 0xBE, 0xEF});
  // Sizes 1 and 7 split values across refills, 4096 needs more than one fill for the 5010 bytes,
  // and 8192 can hold everything, including the four bytes that must be given back.
  for (int bufSize : {1, 7, 4096, 8192}) {
    SCOPED_TRACE(bufSize);
    TMemoryStream stream;
    Load(stream, bytes);
    {
      TReader reader(stream, bufSize);
      EXPECT_EQ(reader.ReadInteger(), 0x04030201);
      Bytes got(raw.size());
      reader.Read(got.data(), static_cast<int>(got.size()));
      EXPECT_EQ(got, raw);
      EXPECT_TRUE(reader.ReadBoolean());
      // 5 bytes of integer, 5000 raw and 1 Boolean make 5006.
      EXPECT_EQ(reader.Position(), 5006);
      EXPECT_EQ(reader.Remaining(), 4);
    }
    // Checked after the reader is destroyed, when bytes it read ahead must no longer count as
    // consumed; the tail is then read from the stream directly.
    EXPECT_EQ(stream.Position(), 5006);
    std::uint8_t tail[4];
    stream.ReadBuffer(tail, 4);
    EXPECT_EQ(Bytes(tail, tail + 4), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
  }
}

TEST(ReaderTest, StartsAtTheStreamPosition) {
  TMemoryStream stream;
  Load(stream, {0xFF, 0xFF, 0x02, 0x2A});
  // Must follow Load, which rewinds to 0. Positions are those of the stream, not relative to the
  // reader's start: 2 at first, 4 after the two-byte integer.
  stream.SetPosition(2);
  {
    TReader reader(stream, 4096);
    EXPECT_EQ(reader.Position(), 2);
    EXPECT_EQ(reader.ReadInteger(), 42);
  }
  EXPECT_EQ(stream.Position(), 4);
}

}  // namespace
