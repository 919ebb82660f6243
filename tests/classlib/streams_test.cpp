/*
 * Checks streams over memory and over files, together with the TStream base whose ReadBuffer,
 * WriteBuffer and CopyFrom turn a short transfer into an exception. The tests write bytes, move
 * the position and then compare either the memory, through Contents, or the file on disk, through
 * ReadAll. After a failed call they often look at the contents again, since an error must not
 * damage what the stream held. Two small test streams supply short writes and a false size, and
 * hooks on OsCalls supply disk errors.
 */
#include "classlib/streams.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/oscalls.h"
#include "platform/oscalls_testing.h"

namespace {

// Reads the memory directly, so the position does not move. An empty stream may have a null
// Memory(), which is why that case does not build the string from the pointer.
std::string Contents(TMemoryStream& s) {
  return s.Size() == 0 ? std::string() : std::string(static_cast<const char*>(s.Memory()), s.Size());
}

// A stream over a fixed buffer that takes at most `limit` bytes: short writes and the base class's
// Size and SetSize.
class TFixedStream : public TStream {
 public:
  // The limit bounds the stream as a whole, not one call: with a limit of 4, six bytes written at
  // position 0 give 4, and the next write gives 0.
  explicit TFixedStream(std::size_t limit) : limit_(limit) {}
  std::int32_t Read(void* buffer, std::int32_t count) override {
    // Goes negative when the position lies past the end, and the check below turns that into a
    // read of 0 bytes.
    std::int64_t n = std::min<std::int64_t>(count, static_cast<std::int64_t>(bytes_.size()) - position_);
    if (n <= 0) return 0;
    std::memcpy(buffer, bytes_.data() + position_, static_cast<std::size_t>(n));
    position_ += n;
    return static_cast<std::int32_t>(n);
  }
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    std::int64_t n = std::min<std::int64_t>(count, static_cast<std::int64_t>(limit_) - position_);
    if (n <= 0) return 0;
    // Grows only when the write runs past the present end, so overwriting in the middle keeps the
    // length. A gap left by an earlier Seek is filled with zeros by resize.
    if (bytes_.size() < static_cast<std::size_t>(position_ + n))
      bytes_.resize(static_cast<std::size_t>(position_ + n));
    std::memcpy(bytes_.data() + position_, buffer, static_cast<std::size_t>(n));
    position_ += n;
    return static_cast<std::int32_t>(n);
  }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    // An origin other than the first two counts from the end.
    std::int64_t base = origin == soFromBeginning ? 0 : origin == soFromCurrent ? position_ : bytes_.size();
    position_ = base + offset;
    return position_;
  }

 private:
  std::size_t limit_;
  std::vector<char> bytes_;
  std::int64_t position_ = 0;
};

// Claims 10 bytes whatever it holds. With two bytes written, a loader that relies on Size() runs
// out after the second.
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

  // 11 - 5 = 6, the start of "world". Reading 5 bytes leads back to 11, from where -11 reaches 0.
  EXPECT_EQ(s.Seek(-5, soFromEnd), 6);
  char buf[16] = {};
  s.ReadBuffer(buf, 5);
  EXPECT_STREQ(buf, "world");
  EXPECT_EQ(s.Seek(-11, soFromCurrent), 0);
  EXPECT_EQ(s.Read(buf, 16), 11);  // a short read is no error
  EXPECT_EQ(s.Read(buf, 16), 0);
  // A negative count reads nothing here, while ReadBuffer raises for it.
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
  // Moving past the end leaves the size at 3. The write at 5 then makes it 6, with the bytes at 3
  // and 4 filled in as zeros.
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
  // Position 2 was still inside four bytes and stayed; with one byte left it has to come back to
  // the new end.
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

  // Two bytes remain after position 1, so a request for three must raise.
  s.SetPosition(1);
  EXPECT_THROW(s.ReadBuffer(buf, 3), EReadError);
  EXPECT_THROW(s.ReadBuffer(buf, -1), EReadError);
  EXPECT_THROW(s.WriteBuffer(buf, -1), EWriteError);
  EXPECT_NO_THROW(s.ReadBuffer(buf, 0));

  s.SetPosition(1);
  EXPECT_THROW(s.Seek(-2, soFromCurrent), EStreamError);
  EXPECT_THROW(s.Seek(0, static_cast<TSeekOrigin>(7)), EStreamError);
  // The size of 3 plus INT64_MAX does not fit in 64 bits; the sum must be refused, not wrapped to
  // a negative position.
  EXPECT_THROW(s.Seek(INT64_MAX, soFromEnd), EStreamError);
  EXPECT_EQ(s.Position(), 1);

  EXPECT_THROW(s.SetSize(-1), EStreamError);
  EXPECT_THROW(s.SetSize(TMemoryStream::kMaxSize + 1), EOutOfMemory);
  // The position may stand at the limit itself, since moving there allocates nothing. One byte
  // written there would need kMaxSize + 1.
  s.SetPosition(TMemoryStream::kMaxSize);
  EXPECT_THROW(s.Write("x", 1), EOutOfMemory);
  // The end of this write, INT64_MAX + 2, cannot be represented, so a limit check on a wrapped sum
  // would let it through.
  s.SetPosition(INT64_MAX - 1);
  EXPECT_THROW(s.Write("xyz", 3), EOutOfMemory);
  EXPECT_EQ(Contents(s), "abc");
}

TEST(MemoryStreamTest, LoadAndSaveThroughStreams) {
  TMemoryStream source;
  source.WriteBuffer("payload", 7);
  TMemoryStream copy;
  // Longer than the 7 bytes loaded next, so an old tail left behind would show. The source stands
  // at its end after writing, yet the load must take it from the start.
  copy.WriteBuffer("old contents", 12);
  copy.LoadFromStream(source);
  EXPECT_EQ(Contents(copy), "payload");
  EXPECT_EQ(copy.Position(), 0);

  TMemoryStream dest;
  dest.WriteBuffer(">", 1);
  // Saving writes at the position of the destination, here after the ">", and does not clear it
  // first.
  copy.SaveToStream(dest);
  EXPECT_EQ(Contents(dest), ">payload");
}

TEST(StreamTest, CopyFromWholeOrPart) {
  TMemoryStream source;
  std::string big(200000, 'x');
  // The repeating alphabet makes a lost or doubled block visible, unless its length is a multiple
  // of 26.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  source.WriteBuffer(big.data(), static_cast<std::int32_t>(big.size()));

  TMemoryStream whole;
  EXPECT_EQ(whole.CopyFrom(source, 0), static_cast<std::int64_t>(big.size()));  // 0: all, from the start
  EXPECT_EQ(Contents(whole), big);

  // Index 3 is 'd', so four bytes give "defg" and leave the source at 7. A count other than 0
  // copies from where the source stands.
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
  // Four of the six bytes fit. The error does not take them back, as the size of 4 shows.
  EXPECT_THROW(fixed.WriteBuffer("abcdef", 6), EWriteError);
  EXPECT_EQ(fixed.Size(), 4);
  // Away from the end, a Size that seeks there and does not return would be noticed.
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

// ---- files ----

class FileStreamTest : public testing::Test {
 protected:
  // The counter is static because gtest builds a new fixture object for each test; a member would
  // start at 0 every time.
  void SetUp() override {
    static std::atomic<int> serial{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("jz_stream_test_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  // Reads through the standard library and not through the classes under test, so a mistake in
  // them cannot cancel itself out. A file that cannot be opened reads as empty.
  std::string ReadAll(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

TEST_F(FileStreamTest, SaveAndLoadRoundTrip) {
  TMemoryStream out;
  // The length is spelled out because the zero byte would end a plain literal: 8 + 2 + 1 + 6 + 1 =
  // 18. The line break and the 0xff byte would reveal any translation of text.
  std::string bytes("line one\r\n\0binary\xff", 18);
  out.WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  out.SaveToFile(Path("saved.bin"));
  EXPECT_EQ(ReadAll(Path("saved.bin")), bytes);

  TMemoryStream in;
  in.LoadFromFile(Path("saved.bin"));
  EXPECT_EQ(Contents(in), bytes);

  // Saving again replaces the file, shorter or not.
  TMemoryStream shorter;
  shorter.WriteBuffer("xy", 2);
  shorter.SaveToFile(Path("saved.bin"));
  EXPECT_EQ(ReadAll(Path("saved.bin")), "xy");
}

TEST_F(FileStreamTest, SeekSizeAndResize) {
  TFileStream f(Path("f"), fmCreate);
  EXPECT_EQ(f.FileName(), Path("f"));
  f.WriteBuffer("abcdef", 6);
  EXPECT_EQ(f.Size(), 6);
  EXPECT_EQ(f.Seek(-2, soFromEnd), 4);
  char two[2];
  f.ReadBuffer(two, 2);
  EXPECT_EQ(std::string(two, 2), "ef");
  EXPECT_THROW(f.ReadBuffer(two, 1), EReadError);  // at the end
  f.SetPosition(2);
  f.SetSize(4);
  EXPECT_EQ(f.Position(), 2);
  f.SetSize(1);
  EXPECT_EQ(f.Position(), 1);
  f.SetSize(3);  // extended with zeros
  // The stream is still open, so its bytes and its new size must reach the file without waiting
  // for a close.
  EXPECT_EQ(ReadAll(Path("f")), std::string("a\0\0", 3));
  EXPECT_THROW(f.Seek(-1, soFromBeginning), EStreamError);
  EXPECT_THROW(f.Seek(0, static_cast<TSeekOrigin>(9)), EStreamError);
  EXPECT_THROW(f.SetSize(-1), EStreamError);

  TMemoryStream copy;
  f.SetPosition(0);
  EXPECT_EQ(copy.CopyFrom(f, 0), 3);
  EXPECT_EQ(copy.Size(), 3);
}

TEST_F(FileStreamTest, OpenFailuresNameThePath) {
  // Written out instead of EXPECT_THROW because the message is examined. FAIL covers the case that
  // nothing is thrown.
  try {
    TFileStream f(Path("missing"), fmOpenRead);
    FAIL();
  } catch (const EFOpenError& e) {
    EXPECT_NE(e.Message().find(Path("missing")), std::string::npos) << e.Message();
  }
  EXPECT_THROW(TFileStream(Path("no/such/dir"), fmCreate), EFCreateError);
  EXPECT_THROW(TFileStream(dir_.string(), fmOpenRead), EFOpenError);  // a directory
  std::ofstream(Path("x")) << "x";
  // The file exists by now, so the mode alone can be the reason for the refusal.
  EXPECT_THROW(TFileStream(Path("x"), 3), EFOpenError);

  TFileStream ro(Path("x"), fmOpenRead | fmShareDenyNone);
  EXPECT_THROW(ro.WriteBuffer("y", 1), EWriteError);
  EXPECT_THROW(ro.SetSize(0), EStreamError);
  EXPECT_EQ(ReadAll(Path("x")), "x");

  TMemoryStream kept;
  kept.WriteBuffer("keep", 4);
  // The open fails before the old contents may be dropped.
  EXPECT_THROW(kept.LoadFromFile(Path("missing")), EFOpenError);
  EXPECT_EQ(Contents(kept), "keep");
}

TEST_F(FileStreamTest, AFullDiskRaisesOnSave) {
  TMemoryStream out;
  out.WriteBuffer("data", 4);
  // The file is still created as usual and only the write is refused, so the error is EWriteError
  // and not EFCreateError.
  ScopedOsHook<std::int64_t (*)(int, const void*, std::size_t)> hook(
      &OsCalls::file_write, [](int, const void*, std::size_t) -> std::int64_t {
        errno = ENOSPC;
        return -1;
      });
  EXPECT_THROW(out.SaveToFile(Path("full")), EWriteError);
}

TEST_F(FileStreamTest, ReadErrorsRaise) {
  std::ofstream(Path("r")) << "abc";
  TFileStream f(Path("r"), fmOpenRead);
  ScopedOsHook<std::int64_t (*)(int, void*, std::size_t)> hook(&OsCalls::file_read,
                                                               [](int, void*, std::size_t) -> std::int64_t {
                                                                 errno = EIO;
                                                                 return -1;
                                                               });
  char c;
  EXPECT_THROW(f.Read(&c, 1), EReadError);
  TMemoryStream kept;
  kept.WriteBuffer("keep", 4);
  // LoadFromFile opens the file itself, which still works under the hook, and fails at the first
  // read; the old bytes must outlast that too.
  EXPECT_THROW(kept.LoadFromFile(Path("r")), EReadError);
  EXPECT_EQ(Contents(kept), "keep");
}

}  // namespace
