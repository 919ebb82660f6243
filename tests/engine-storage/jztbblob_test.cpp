/*
 * Runs the two BLOB engines against a table file held in memory and checks the bytes they leave
 * behind. The fixture builds the file image, Open hands it to a buffer manager and attaches a test
 * allocator that records what is asked for and deleted, and Close undoes this. Tests either plant
 * raw segments in the image before Open or create a BLOB afterwards and work on it through an
 * engine. Results are judged by reading back, by the stored headers, by the allocator's records
 * and by pages still in use. A final parameterized test compares random writes and truncations
 * with a plain byte vector.
 */
#include "engine-storage/jztbblob.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>

#include "engine-storage/jzsrbase_testing.h"
#include "platform/bytes.h"
#include "tests/engine-storage/storage_fakes.h"

namespace {

using Probe = TjzBufferManagerTesting;

// Little-endian bytes written out by hand.
void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<unsigned char>(v);
  b[at + 1] = static_cast<unsigned char>(v >> 8);
}
// Does not use the jzbytes helpers, so the expected images do not depend on them. The low byte
// goes first: 50 becomes 0x32, 0, 0, 0.
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
void Put64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Stands for "no segment", both as the first lookup segment in a BLOB header and as the Next link
// that ends a chain.
constexpr std::uint64_t kNone = 0xFFFFFFFFFFFFFFFFull;
// A BLOB number is a byte position in the file: divided by this it gives the block, and the
// remainder is the place inside it. 8220 is block 2, offset 28.
constexpr std::uint32_t kBlock = 4096;

// A table file of BLOB blocks in memory, opened with a buffer manager, a segment allocator and a
// transaction; the engines under test work on it.
class BlobFileTest : public testing::Test {
 protected:
  // Blocks 0 to 39, with the file's header in block 0, so a number such as 4096 * 40 + 28 is the
  // first segment position past the end.
  static constexpr std::uint32_t kBlocks = 40;

  BlobFileTest() {
    file_ = HeaderBlock(kBlocks, false);
    for (std::uint32_t n = 1; n < kBlocks; ++n) {
      Bytes block(kBlock, 0);
      // A block has to carry this signature and, at offset 8, its own number; the damage test
      // shows that error 50 follows when either is wrong.
      block[0] = 'J', block[1] = 'Z', block[2] = 'B', block[3] = 'H';
      Put32(block, 8, n);
      file_.insert(file_.end(), block.begin(), block.end());
    }
  }
  // Also covers tests that stop early on a failed assertion. It runs before the members are
  // destroyed, so the manager, files and transaction still exist while fi_ is taken apart.
  ~BlobFileTest() override { Close(); }

  // Opens the file as it now stands; new segments go to blocks 2 ... 39 (block 1 is the tests').
  void Open() {
    // The file is served from this copy, so edits to file_ have to be made before Open.
    files_.files["/t/blobs.JZB"] = file_;
    fi_ = NewFileInfo("/t/blobs", "JZB", &manager_, &files_);
    OpenTableFile(fi_, 2, 0, false, false);
    TjzBlockRelease release;
    void* h = manager_.ReadBufferedBlockFor(fi_, 0xFFFFFFFF, release, false, &txn_);
    // Given back at once; a page kept here would make ExpectNothingHeld fail in every test that
    // calls it.
    release(h);
    allocator_ = new TestSegmentAllocator(2, kBlocks - 1);
    // The engines reach the allocator through fi_, the tests through allocator_. A test that swaps
    // the allocator must change both.
    fi_->SegmentAllocator = allocator_;
  }
  void Close() {
    // Close can run twice, once from a test and once from the destructor; a null fi_ makes the
    // second call, or one without Open, do nothing.
    if (fi_ == nullptr) return;
    // The transaction's pages go first, then the file's, then the file is closed. fi_ is disposed
    // of last because the two steps before it still use it.
    TjzBufferManagerTesting::DropTransaction(manager_, &txn_);
    TjzBufferManagerTesting::ReleaseFilePages(manager_, fi_);
    CloseTableFile(fi_);
    DisposeFileInfo(fi_);
    fi_ = nullptr;
  }

  // Every page given back: nothing an engine read is still held.
  void ExpectNothingHeld() {
    // A use count above 0 means that some block was read without its release being called, on a
    // normal path or after an exception.
    for (TjzbmRAMPage* p : Probe::MruOrder(manager_))
      EXPECT_EQ(p->UseCount.load(), 0) << "block " << p->BlockNumber;
  }

  // A new empty BLOB: its header segment.
  Word64 NewBlob() {
    Word64 n;
    std::uint32_t size = 64;
    // This request is the first entry in the allocator's record, so tests that look at what a
    // write asked for start at index 1.
    allocator_->NewSegment(fi_, &txn_, n, 64, size);
    TjzBlockRelease r;
    auto* b = static_cast<unsigned char*>(
        manager_.ReadBufferedBlockFor(fi_, static_cast<std::uint32_t>(n.Value() / kBlock), r, true, &txn_));
    unsigned char* h = b + n.Value() % kBlock;
    // Fills in the mark, BLOB length 0, segment count 0 and no lookup segment. The segment's own
    // length at offset 2 is not touched here.
    h[0] = 'H';
    jzbytes::PutU32(h + 4, 0);
    jzbytes::PutI32(h + 8, 0);
    jzbytes::PutU64(h + 12, kNone);
    void* vb = b;
    r(vb);
    return n;
  }

  // The bytes of the segment at a BLOB number as the transaction sees them.
  Bytes SegmentBytes(std::uint64_t number, std::size_t count) {
    TjzBlockRelease r;
    auto* b = static_cast<unsigned char*>(
        manager_.ReadBufferedBlockFor(fi_, static_cast<std::uint32_t>(number / kBlock), r, false, &txn_));
    // Copies before the release, as the pointer is only good while the block is held. Only one
    // block is read, so the count must not run past its end.
    Bytes out(b + number % kBlock, b + number % kBlock + count);
    void* vb = b;
    r(vb);
    return out;
  }

  Bytes ReadAll(TjzBaseBLOBEngine& engine, Word64 n, std::uint32_t offset, std::uint32_t length,
                std::int32_t* result = nullptr) {
    // The buffer, count and code start with values an engine should not leave. If Read did not set
    // the count, the result would be 0xDEAD (57005) bytes long and no comparison would match. No
    // link reader is passed, so this helper does not serve linked BLOBs.
    Bytes out(length, 0xEE);
    std::uint32_t got = 0xDEAD;
    std::int32_t code = -1;
    engine.Read(fi_, &txn_, n, offset, length, nullptr, out.data(), got, code);
    out.resize(got);
    if (result != nullptr) *result = code;
    return out;
  }

  std::uint32_t BlobLength(Word64 n) { return jzbytes::GetU32(SegmentBytes(n.Value(), 20).data() + 4); }
  // Signed, because negative counts mark special headers: -1 for a file BLOB and -2 for a linked
  // one.
  std::int32_t SegmentCount(Word64 n) { return jzbytes::GetI32(SegmentBytes(n.Value(), 20).data() + 8); }

  static Bytes Pattern(std::size_t n, unsigned seed = 1) {
    Bytes b(n);
    // i * 31 alone repeats every 256 bytes; mixing in i >> 8 makes neighbouring runs differ, so
    // data taken from the wrong segment shows. With seed 1, byte 0 is 7 and byte 256 is 6.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 31 + seed * 7) ^ (i >> 8));
    return b;
  }

  Bytes file_;
  MemoryFiles files_;
  TjzBufferManager manager_{1ull << 30};
  TjzbmTransaction txn_;
  FileInfo* fi_ = nullptr;
  TestSegmentAllocator* allocator_ = nullptr;
  // Both engines work on the same file and transaction. The current one takes segments of varying
  // fill, while the older one relies on every content segment but the last being full.
  TjzBLOBEngine current_;
  Tjz210BLOBEngine older_;
};

// Block 1 of a hand-made file: the BLOB at 4096 + 28 holds 50 bytes in two content segments
// (30 + 20) listed by one lookup segment.
//   28  header: 'H', length 64, BLOBLength 50, SegmentCount 2, FirstLookup 4096 + 92
//   92  lookup: 'L', length 64, Owner 4124, Next none, entries {4096 + 156, 30}, {4096 + 220, 20}
//   156 content: 'C', length 64, Owner 4124, Next 4096 + 220, data 'a' + i for 30 bytes
//   220 content: 'C', length 64, Owner 4124, Next none, data 'A' + i for 20 bytes
constexpr std::uint64_t kGoldBlob = 4096 + 28;
void WriteGoldenBlob(Bytes& file) {
  const std::size_t b = kBlock;  // block 1
  file[b + 28] = 'H';
  Put16(file, b + 28 + 2, 64);
  Put32(file, b + 28 + 4, 50);
  Put32(file, b + 28 + 8, 2);
  Put64(file, b + 28 + 12, 4096 + 92);
  file[b + 92] = 'L';
  Put16(file, b + 92 + 2, 64);
  Put64(file, b + 92 + 4, kGoldBlob);
  Put64(file, b + 92 + 12, kNone);
  // Entries follow the 20-byte head, 12 bytes each: eight for the segment number and four for the
  // data length. A 64-byte segment has room for three.
  Put64(file, b + 92 + 20, 4096 + 156);
  Put32(file, b + 92 + 28, 30);
  Put64(file, b + 92 + 32, 4096 + 220);
  Put32(file, b + 92 + 40, 20);
  file[b + 156] = 'C';
  Put16(file, b + 156 + 2, 64);
  Put64(file, b + 156 + 4, kGoldBlob);
  Put64(file, b + 156 + 12, 4096 + 220);
  // The letters start over after 'z', so bytes 26 to 29 are "abcd" and the second segment's
  // capitals follow.
  for (int i = 0; i < 30; ++i) file[b + 156 + 20 + i] = static_cast<unsigned char>('a' + i % 26);
  file[b + 220] = 'C';
  Put16(file, b + 220 + 2, 64);
  Put64(file, b + 220 + 4, kGoldBlob);
  Put64(file, b + 220 + 12, kNone);
  for (int i = 0; i < 20; ++i) file[b + 220 + 20 + i] = static_cast<unsigned char>('A' + i);
}

std::string GoldText(std::uint32_t offset, std::uint32_t n) {
  std::string all;
  for (int i = 0; i < 30; ++i) all += static_cast<char>('a' + i % 26);
  for (int i = 0; i < 20; ++i) all += static_cast<char>('A' + i);
  // substr throws for a position past the end, so such offsets give an empty string here.
  // GoldText(25, 10) is "zabcdABCDE", which crosses from the first segment into the second.
  return offset < all.size() ? all.substr(offset, n) : std::string();
}

std::string Text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

TEST(BlobNumberTest, ValidityPositionsAndEmptyEntries) {
  // Segments start at 28 + 64 k inside a block: 4060 is 28 + 64 * 63, while 60 and 4061 miss the
  // grid. Only the form is judged, so 28 in the header block and a number with a high word pass;
  // the block range is checked when the block is read.
  const struct {
    std::uint64_t n;
    bool valid;
  } numbers[] = {{0, false},          {4096 + 28, true},   {4096 + 92, true}, {4096 + 60, false},
                 {4096 + 27, false},  {4096, false},       {28, true},        {0x100000000ull + 28, true},
                 {4096 + 4060, true}, {4096 + 4061, false}};
  for (const auto& c : numbers) EXPECT_EQ(IsValidBLOBNumber(Word64::Of(c.n), 12), c.valid) << c.n;

  // Segments count from 1, and a length that ends exactly on a boundary belongs to the full
  // segment before it: 4012 gives segment 1 with 4012 bytes used, not segment 2 with 0. Only 4013
  // moves on, to segment 2 with 1 byte.
  const struct {
    std::uint32_t n;
    std::uint32_t segment;
    std::uint32_t used;
  } positions[] = {{0, 1, 0}, {1, 1, 1}, {4011, 1, 4011}, {4012, 1, 4012}, {4013, 2, 1}, {8024, 2, 4012}};
  for (const auto& c : positions) {
    const FixedPosition p = FixedSegmentPosition(c.n, 4012);
    EXPECT_EQ(p.segment, c.segment) << c.n;
    EXPECT_EQ(p.used, c.used) << c.n;
  }
  FileInfo fi;
  fi.BlockSize = 4096;
  // 63 units of 64 bytes fit after the first 28 bytes of a block, which makes 4032; less the
  // 20-byte segment head, 4012 remain for data.
  EXPECT_EQ(FixedSegmentPayload(&fi), 4012u);

  // A first word of all ones or a number of 0 makes an entry empty whatever its length says. The
  // 0x30 and 0x46 fills count as empty only if all three words hold them, so a fill with length 1
  // is still an entry.
  const struct {
    const char* name;
    std::uint32_t w0, w1, w2;
    bool empty;
  } entries[] = {{"first word all ones", 0xFFFFFFFF, 7, 9, true},
                 {"number 0", 0, 0, 55, true},
                 {"0x30 fill", 0x30303030, 0x30303030, 0x30303030, true},
                 {"0x46 fill", 0x46464646, 0x46464646, 0x46464646, true},
                 {"0x30 fill but length", 0x30303030, 0x30303030, 1, false},
                 {"a segment", 4096 + 28, 0, 10, false},
                 {"high word only", 0, 1, 0, false}};
  for (const auto& c : entries) {
    unsigned char e[12];
    jzbytes::PutU32(e, c.w0);
    jzbytes::PutU32(e + 4, c.w1);
    jzbytes::PutU32(e + 8, c.w2);
    EXPECT_EQ(IsEmptyLookupEntry(e), c.empty) << c.name;
  }
}

TEST_F(BlobFileTest, ReadsTheGoldenSegmentsWithBothEngines) {
  WriteGoldenBlob(file_);
  Open();
  Word64 n = Word64::Of(kGoldBlob);
  // The first segment ends at 30: offset 25 for 10 bytes crosses into the second, 29 for 2 takes
  // one byte from each, and 30 starts exactly on it. Reads past 50 are shortened, so 45 for 10
  // gives 5, and 50 or 70 gives none without an error.
  const struct {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t expected;
  } cases[] = {{0, 50, 50}, {0, 1000, 50}, {5, 10, 10}, {25, 10, 10}, {30, 5, 5},
               {29, 2, 2},  {45, 10, 5},   {49, 1, 1},  {50, 10, 0},  {70, 10, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
    std::int32_t result = -1;
    EXPECT_EQ(Text(ReadAll(current_, n, c.offset, c.length, &result)), GoldText(c.offset, c.expected));
    EXPECT_EQ(result, 0);
  }
  // A read of nothing looks at nothing: not even the number is checked.
  Word64 bad = Word64::Of(4096 + 30);
  // The number is off the segment grid and the destination is null, so a Read that went any
  // further would fail.
  std::uint32_t got = 77;
  std::int32_t code = -1;
  current_.Read(fi_, &txn_, bad, 0, 0, nullptr, nullptr, got, code);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(code, 0);
  ExpectNothingHeld();
}

TEST_F(BlobFileTest, WritesTheDocumentedSegmentBytes) {
  Open();
  Word64 n = NewBlob();  // 2 x 4096 + 28
  const Bytes data = Pattern(30);
  current_.Write(fi_, &txn_, n, 0, 30, data.data());
  // The lookup segment first (LookupEntriesFor(30) = 1: 32 bytes asked, 16 at least, 64 granted),
  // then the content segment (30 bytes asked, 64 at least).
  ASSERT_EQ(allocator_->asked.size(), 3u);
  EXPECT_EQ(allocator_->asked[1], (std::pair<std::uint32_t, std::uint32_t>{16, 32}));
  EXPECT_EQ(allocator_->asked[2], (std::pair<std::uint32_t, std::uint32_t>{64, 30}));
  // The three segments are granted one after another, 64 bytes apart: 8220, 8284 and 8348.
  const std::uint64_t blob = 2 * 4096 + 28, lookup = 2 * 4096 + 92, content = 2 * 4096 + 156;
  Bytes header(20, 0);
  header[0] = 'H';
  Put16(header, 2, 64);
  Put32(header, 4, 30);
  Put32(header, 8, 1);
  Put64(header, 12, lookup);
  EXPECT_EQ(SegmentBytes(blob, 20), header);
  Bytes l(44, 0);
  l[0] = 'L';
  Put16(l, 2, 64);
  Put64(l, 4, blob);
  Put64(l, 12, kNone);
  Put64(l, 20, content);
  Put32(l, 28, 30);
  EXPECT_EQ(SegmentBytes(lookup, 44), l);
  Bytes c(20, 0);
  c[0] = 'C';
  Put16(c, 2, 64);
  Put64(c, 4, blob);
  Put64(c, 12, kNone);
  c.insert(c.end(), data.begin(), data.end());
  // Compares the 20 bytes of the head and the 30 of data together, so a shift of the data within
  // the segment would show as well.
  EXPECT_EQ(SegmentBytes(content, 50), c);
  ExpectNothingHeld();
}

TEST_F(BlobFileTest, WritesAcrossSegmentBoundariesAndReadsBack) {
  Open();
  Word64 n = NewBlob();
  const Bytes data = Pattern(20000);
  // In pieces: each appends at exactly the current length.
  std::uint32_t at = 0;
  // The pieces add up to 20000, with running totals of 1, 4032, 8064, 8066 and 13066 on the way,
  // so appends meet segments that are nearly full, just full or just begun.
  for (std::uint32_t piece : {1u, 4031u, 4032u, 2u, 5000u, 6934u}) {
    current_.Write(fi_, &txn_, n, at, piece, data.data() + at);
    at += piece;
    EXPECT_EQ(BlobLength(n), at);
  }
  ASSERT_EQ(at, 20000u);
  EXPECT_EQ(ReadAll(current_, n, 0, 20000), data);
  // Offsets just before, on and after possible segment edges; from 19999 only one byte is left of
  // the 100 asked for.
  for (std::uint32_t off : {0u, 1u, 4011u, 4012u, 4031u, 4032u, 8063u, 19999u}) {
    const Bytes got = ReadAll(current_, n, off, 100);
    EXPECT_EQ(got, Bytes(data.begin() + off, data.begin() + std::min<std::uint32_t>(20000, off + 100)))
        << off;
  }
  // No content segment exceeds the largest segment.
  for (const auto& [min, size] : allocator_->asked) EXPECT_LE(size, fi_->MaxSegmentSize);
  // Overwrite across two segments, in place.
  const Bytes patch = Pattern(5000, 9);
  // Bytes 3000 to 7999 already exist, so the length must stay 20000 and only these bytes may
  // change.
  current_.Write(fi_, &txn_, n, 3000, 5000, patch.data());
  Bytes expected = data;
  std::copy(patch.begin(), patch.end(), expected.begin() + 3000);
  EXPECT_EQ(ReadAll(current_, n, 0, 20000), expected);
  EXPECT_EQ(BlobLength(n), 20000u);
  // Past the end: refused; at the end: appended.
  ExpectServerError([&] { current_.Write(fi_, &txn_, n, 20001, 1, data.data()); }, 53,
                    "Offset value is greater than the length of the BLOB [" + fi_->Name +
                        ", (8220, 0), offset 20001, length 20000]");
  current_.Write(fi_, &txn_, n, 20000, 3, data.data());
  EXPECT_EQ(BlobLength(n), 20003u);
  ExpectNothingHeld();
}

TEST_F(BlobFileTest, ManyLookupSegmentsChainInOrder) {
  Open();
  Word64 n = NewBlob();
  // One byte at a time: each content segment is sized for what is left (64 bytes) and each new
  // lookup segment for one more entry, so the chain runs through several lookup segments.
  const Bytes data = Pattern(300);
  // Here each append finds the last segment either with room, which it must use, or full, which
  // calls for a new one.
  for (std::uint32_t i = 0; i < 300; ++i) current_.Write(fi_, &txn_, n, i, 1, data.data() + i);
  // 64 bytes less the 20-byte head leave 44: six full segments hold 264 bytes and the seventh the
  // last 36.
  EXPECT_EQ(SegmentCount(n), 7);  // 44 bytes of room each
  EXPECT_EQ(ReadAll(current_, n, 0, 300), data);
  // Three segments hold 132 bytes, so offset 150 lies 18 bytes into the fourth and the read has to
  // pass over whole segments first.
  EXPECT_EQ(ReadAll(current_, n, 150, 150), Bytes(data.begin() + 150, data.end()));
  ExpectNothingHeld();
}

TEST_F(BlobFileTest, TruncateFreesExactlyTheSegmentsCutOff) {
  Open();
  Word64 n = NewBlob();
  const Bytes data = Pattern(12000);
  current_.Write(fi_, &txn_, n, 0, 12000, data.data());
  const std::int32_t segments = SegmentCount(n);
  // With fewer than three segments, the cut inside the second one would have nothing to free.
  ASSERT_GE(segments, 3);
  const std::set<std::uint64_t> before = allocator_->live;

  // The same length: nothing, also for a deleted BLOB.
  current_.Truncate(fi_, &txn_, n, 12000);
  EXPECT_TRUE(allocator_->deleted.empty());

  // Cut inside the second segment: everything after it goes, nothing else.
  current_.Truncate(fi_, &txn_, n, 5000);
  EXPECT_EQ(BlobLength(n), 5000u);
  EXPECT_EQ(SegmentCount(n), 2);
  // The kept segments are not replaced and the lookup segment is not freed; either would change
  // this count.
  EXPECT_EQ(allocator_->deleted.size(), static_cast<std::size_t>(segments - 2));
  EXPECT_TRUE(allocator_->foreign_deletes.empty());
  EXPECT_EQ(ReadAll(current_, n, 0, 20000), Bytes(data.begin(), data.begin() + 5000));
  // It grows again from there.
  current_.Write(fi_, &txn_, n, 5000, 100, data.data() + 5000);
  // Bytes 5000 to 5099 must follow directly on the cut, whatever the second segment held beyond it
  // before.
  EXPECT_EQ(ReadAll(current_, n, 0, 20000), Bytes(data.begin(), data.begin() + 5100));

  // To 0: every content and lookup segment goes.
  allocator_->deleted.clear();
  current_.Truncate(fi_, &txn_, n, 0);
  EXPECT_EQ(BlobLength(n), 0u);
  EXPECT_EQ(SegmentCount(n), 0);
  // The link to the first lookup segment has to be cleared with the count, or the header would
  // still name a segment that was freed.
  EXPECT_EQ(jzbytes::GetU64(SegmentBytes(n.Value(), 20).data() + 12), kNone);
  // Only the header segment is left: the BLOB is empty but still exists, and its number can be
  // used again.
  EXPECT_EQ(allocator_->live, (std::set<std::uint64_t>{n.Value()}));
  EXPECT_TRUE(allocator_->foreign_deletes.empty());
  // Truncate only shortens; a length above the present one is an error and does not extend the
  // BLOB.
  ExpectServerError(
      [&] { current_.Truncate(fi_, &txn_, n, 1); }, 52,
      "Truncate length is greater than length of BLOB [" + fi_->Name + ", (8220, 0), offset 1, length 0]");
  ExpectNothingHeld();
}

TEST_F(BlobFileTest, TruncateLeavesAStaleSpareEntryAlone) {
  Open();
  Word64 other = NewBlob();
  Word64 n = NewBlob();
  const Bytes data = Pattern(9000);
  current_.Write(fi_, &txn_, other, 0, 100, data.data());
  current_.Write(fi_, &txn_, n, 0, 9000, data.data());
  const std::int32_t segments = SegmentCount(n);
  // The entry after the last real one holds the other BLOB's content segment, a valid number.
  const std::uint64_t lookup = jzbytes::GetU64(SegmentBytes(n.Value(), 20).data() + 12);
  // Follows the other BLOB from its header to its first lookup segment and takes the number in the
  // first entry, at offset 20.
  const std::uint64_t foreign = jzbytes::GetU64(
      SegmentBytes(jzbytes::GetU64(SegmentBytes(other.Value(), 20).data() + 12), 28).data() + 20);
  {
    TjzBlockRelease r;
    auto* b = static_cast<unsigned char*>(
        manager_.ReadBufferedBlockFor(fi_, static_cast<std::uint32_t>(lookup / kBlock), r, true, &txn_));
    // Entries count from 0 after the 20-byte head, so this is the one just past SegmentCount. As
    // the number put there is valid, the entry does not look empty, and only the count tells
    // Truncate to stop before it.
    unsigned char* spare = b + lookup % kBlock + 20 + 12 * segments;
    jzbytes::PutU64(spare, foreign);
    jzbytes::PutU32(spare + 8, 10);
    void* vb = b;
    r(vb);
  }
  allocator_->deleted.clear();
  current_.Truncate(fi_, &txn_, n, 100);
  // If Truncate walked on until an empty entry, the other BLOB would lose its content; the read
  // below proves that its data is still there.
  EXPECT_EQ(std::count(allocator_->deleted.begin(), allocator_->deleted.end(), foreign), 0);
  EXPECT_EQ(allocator_->deleted.size(), static_cast<std::size_t>(segments - 1));
  EXPECT_EQ(ReadAll(current_, other, 0, 100), Bytes(data.begin(), data.begin() + 100));
  ExpectNothingHeld();
}

TEST_F(BlobFileTest, RefusesWhatWouldCorruptABlob) {
  WriteGoldenBlob(file_);
  // A second header at 4096 + 284 of a linked BLOB, one at 348 of a file BLOB, one deleted at 412.
  const std::size_t b = kBlock;
  file_[b + 284] = 'H';
  Put16(file_, b + 284 + 2, 64);
  Put32(file_, b + 284 + 4, 10);
  Put32(file_, b + 284 + 8, 0xFFFFFFFE);
  Put64(file_, b + 284 + 12, kNone);
  // A linked BLOB keeps its target after the 20-byte head: a length byte and the table name, then
  // the number at offset 24 (284 + 24 = 308).
  file_[b + 304] = 3, file_[b + 305] = 'S', file_[b + 306] = 'O', file_[b + 307] = 'R';
  Put64(file_, b + 308, 0x123456789ull);
  file_[b + 348] = 'H';
  Put16(file_, b + 348 + 2, 64);
  Put32(file_, b + 348 + 4, 5);
  Put32(file_, b + 348 + 8, 0xFFFFFFFF);
  Put64(file_, b + 348 + 12, kNone);
  // A file BLOB keeps its file name in the same place, again behind a length byte.
  file_[b + 368] = 5;
  std::memcpy(&file_[b + 369], "x.bin", 5);
  // 'D' instead of 'H' marks a deleted header; its length of 7 is still stored, which the Truncate
  // calls further down use.
  file_[b + 412] = 'D';
  Put16(file_, b + 412 + 2, 64);
  Put32(file_, b + 412 + 4, 7);
  Open();
  const std::string name = fi_->Name;
  Word64 gold = Word64::Of(kGoldBlob);
  Word64 linked = Word64::Of(4096 + 284);
  Word64 fileBlob = Word64::Of(4096 + 348);
  Word64 deleted = Word64::Of(4096 + 412);
  const Bytes data = Pattern(64);
  for (TjzBaseBLOBEngine* engine : std::initializer_list<TjzBaseBLOBEngine*>{&current_, &older_}) {
    SCOPED_TRACE(engine == &current_ ? "current" : "older");
    // The expected texts are exact, including the word order of the number: 4380 stands first
    // here, while the text for a deleted BLOB puts 4508 second.
    ExpectServerError([&] { engine->Write(fi_, &txn_, linked, 0, 4, data.data()); }, 54,
                      "Cannot write to a file BLOB [" + name + ", (4380, 0)]");
    ExpectServerError([&] { engine->Truncate(fi_, &txn_, linked, 0); }, 54);
    ExpectServerError([&] { engine->Write(fi_, &txn_, fileBlob, 0, 4, data.data()); }, 54);
    ExpectServerError([&] { engine->Truncate(fi_, &txn_, fileBlob, 0); }, 54);
    ExpectServerError([&] { engine->Write(fi_, &txn_, deleted, 0, 4, data.data()); }, 48,
                      "BLOB has been deleted, cannot read/delete it [" + name + ", (0, 4508)]");
    ExpectServerError([&] { ReadAll(*engine, deleted, 0, 4); }, 48);
    // The sum is taken in 64 bits: 16 + 0xFFFFFFF8 does not wrap to 8.
    ExpectServerError([&] { engine->Write(fi_, &txn_, gold, 16, 0xFFFFFFF8u, data.data()); }, 115,
                      "BLOB size exceeds maximum size. [size: 4294967304]");
    // 0x7FFFFFFF + 1 is over the limit. The offset is also far beyond the 50 bytes present, so
    // code 115 shows that the size is checked before the offset.
    ExpectServerError([&] { engine->Write(fi_, &txn_, gold, 0x7FFFFFFF, 1, data.data()); }, 115);
    // A refused call must leave the header as it was, for the special headers as well as for the
    // golden one.
    EXPECT_EQ(BlobLength(gold), 50u);
    EXPECT_EQ(SegmentCount(linked), -2);
    EXPECT_EQ(SegmentCount(fileBlob), -1);
  }
  // Truncating a deleted BLOB to its own length does nothing; to another length it is refused.
  current_.Truncate(fi_, &txn_, deleted, 7);
  // 0 differs from the stored length 7, so the call has real work to do and meets the deleted
  // mark.
  ExpectServerError([&] { current_.Truncate(fi_, &txn_, deleted, 0); }, 48);
  // A linked BLOB is read through the caller's reader.
  std::string table;
  std::uint64_t linkedNumber = 0;
  BLOBLinkReader reader = [&](const std::string& t, Word64 num, std::uint32_t off, std::uint32_t len,
                              void* dest, std::uint32_t& got) {
    table = t;
    linkedNumber = num.Value();
    // One byte fewer than asked for and a result other than 0, so the checks can tell that both
    // come from the reader and are passed on by the engine.
    got = len - 1;
    return 7;
  };
  Bytes out(8);
  std::uint32_t got = 0;
  std::int32_t code = 0;
  current_.Read(fi_, &txn_, linked, 2, 8, reader, out.data(), got, code);
  EXPECT_EQ(table, "SOR");
  EXPECT_EQ(linkedNumber, 0x123456789ull);
  EXPECT_EQ(got, 7u);
  EXPECT_EQ(code, 7);
  EXPECT_TRUE(allocator_->deleted.empty());
  ExpectNothingHeld();
}

// The golden lookup segment cut to one entry, its Next naming another segment.
void OneEntryLookup(Bytes& f, std::uint64_t next) {
  // 32 bytes are the 20-byte head and one entry. The second entry is cut off, so a read that needs
  // more than 30 bytes has to follow Next.
  Put16(f, kBlock + 92 + 2, 32);
  Put64(f, kBlock + 92 + 12, next);
}

// Runs an operation on a damaged file: it either works or gives a storage error, and nothing else.
template <typename F>
void SurvivesDamage(F f) {
  // Any other exception type passes through and fails the test, and success is accepted as well.
  try {
    f();
  } catch (const EjzServerException&) {
  }
}

// Each corruption of the golden BLOB, read, written and truncated by both engines, gives an
// error and reads nothing outside a block.
TEST_F(BlobFileTest, DamagedFilesGiveErrors) {
  // Each row changes one thing in the otherwise sound golden BLOB. The codes separate the kinds:
  // 33 for a block outside the range, 49 for a number off the segment grid, 50 for a bad block
  // head, and 51 for segments that contradict each other, such as an entry of 45 bytes where 64 -
  // 20 leaves 44.
  const struct {
    const char* name;
    void (*damage)(Bytes& file);
    std::int32_t error;
  } cases[] = {
      {"header length below 20", [](Bytes& f) { Put16(f, kBlock + 28 + 2, 19); }, 51},
      {"header length past the block", [](Bytes& f) { Put16(f, kBlock + 28 + 2, 4096); }, 51},
      {"content length cut", [](Bytes& f) { Put16(f, kBlock + 156 + 2, 30); }, 51},
      {"content length huge", [](Bytes& f) { Put16(f, kBlock + 156 + 2, 0xFFFF); }, 51},
      {"entry longer than its segment", [](Bytes& f) { Put32(f, kBlock + 92 + 28, 45); }, 51},
      {"entry length huge", [](Bytes& f) { Put32(f, kBlock + 92 + 28, 0xFFFFFFF0); }, 51},
      {"lookup loops on itself", [](Bytes& f) { OneEntryLookup(f, 4096 + 92); }, 51},
      {"lookup chain leaves the file", [](Bytes& f) { OneEntryLookup(f, 4096ull * 500 + 28); }, 33},
      {"lookup chain with a high word", [](Bytes& f) { OneEntryLookup(f, 0x100000000ull + 4096 + 28); }, 33},
      {"lookup chain into the header", [](Bytes& f) { OneEntryLookup(f, kGoldBlob); }, 51},
      {"entry leaves the file", [](Bytes& f) { Put64(f, kBlock + 92 + 32, 4096ull * 40 + 28); }, 33},
      {"entry not a segment start", [](Bytes& f) { Put64(f, kBlock + 92 + 32, 4096 + 221); }, 49},
      {"entry in the header block", [](Bytes& f) { Put64(f, kBlock + 92 + 32, 28); }, 33},
      {"entry points at the header", [](Bytes& f) { Put64(f, kBlock + 92 + 32, kGoldBlob); }, 51},
      {"content of another BLOB", [](Bytes& f) { Put64(f, kBlock + 220 + 4, 4096 + 412); }, 51},
      {"content marked lookup", [](Bytes& f) { f[kBlock + 220] = 'L'; }, 51},
      {"entries end early", [](Bytes& f) { Put64(f, kBlock + 92 + 32, kNone); }, 51},
      {"segment count too small", [](Bytes& f) { Put32(f, kBlock + 28 + 8, 1); }, 51},
      {"segment count negative", [](Bytes& f) { Put32(f, kBlock + 28 + 8, 0xFFFFFFF0); }, 51},
      {"header marked X", [](Bytes& f) { f[kBlock + 28] = 'X'; }, 51},
      {"no lookup segment", [](Bytes& f) { Put64(f, kBlock + 28 + 12, kNone); }, 51},
      {"block without signature", [](Bytes& f) { f[kBlock + 1] = 'Q'; }, 50},
      {"block with another number", [](Bytes& f) { Put32(f, kBlock + 8, 7); }, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a fresh image, as the damage of the previous row is still in file_.
    file_ = HeaderBlock(kBlocks, false);
    for (std::uint32_t n = 1; n < kBlocks; ++n) {
      Bytes block(kBlock, 0);
      block[0] = 'J', block[1] = 'Z', block[2] = 'B', block[3] = 'H';
      Put32(block, 8, n);
      file_.insert(file_.end(), block.begin(), block.end());
    }
    WriteGoldenBlob(file_);
    c.damage(file_);
    // Has to come after the damage, because Open copies the image.
    Open();
    Word64 n = Word64::Of(kGoldBlob);
    const Bytes data = Pattern(5000);
    for (TjzBaseBLOBEngine* engine : std::initializer_list<TjzBaseBLOBEngine*>{&current_, &older_}) {
      SCOPED_TRACE(engine == &current_ ? "current" : "older");
      // A read of the whole BLOB meets the damage; the other operations meet it or not.
      if (engine == &current_) {
        // The older engine need not give this exact code, since the golden layout itself does not
        // suit it.
        ExpectServerError([&] { ReadAll(*engine, n, 0, 50); }, c.error);
      } else {  // the golden BLOB is not of the fixed layout: any damage, or that, is refused
        EXPECT_THROW(ReadAll(*engine, n, 0, 50), EjzServerException);
      }
      // Bytes 35 to 44 lie in the second segment, so the first has to be stepped over by its entry
      // length alone.
      SurvivesDamage([&] { ReadAll(*engine, n, 35, 10); });
      SurvivesDamage([&] { engine->Write(fi_, &txn_, n, 20, 5000, data.data()); });
      // Discards what the write may have changed before it failed, so the next operation, and
      // later the other engine, meets the damage as planted and not a half-done update.
      TjzBufferManagerTesting::DropTransaction(manager_, &txn_);
      SurvivesDamage([&] { engine->Truncate(fi_, &txn_, n, 40); });
      TjzBufferManagerTesting::DropTransaction(manager_, &txn_);
      SurvivesDamage([&] { engine->Truncate(fi_, &txn_, n, 0); });
      TjzBufferManagerTesting::DropTransaction(manager_, &txn_);
      // The error paths count here: an exception from the middle of a chain must still give back
      // the blocks read so far.
      ExpectNothingHeld();
    }
    // Open assigns a new fi_ for the next row, so the old one has to be closed and disposed of
    // first.
    Close();
  }
}

TEST_F(BlobFileTest, FileBlobsReadOnlyInsideTheirDirectory) {
  // Headers of file BLOBs at 4096 + 28 + 64 k, each naming a file.
  const std::string names[] = {"photo.jpeg", "../secret", "/etc/passwd", "sub/../../x",
                               "C:\\x",      "link.bin",  "missing"};
  std::uint32_t at = 28;
  std::vector<Word64> blobs;
  for (const std::string& name : names) {
    file_[kBlock + at] = 'H';
    Put16(file_, kBlock + at + 2, 64);
    // A count of -1 marks a file BLOB. The BLOB length at offset 4 stays 0, yet the reads below
    // return data, so it comes from the file and not from this field.
    Put32(file_, kBlock + at + 8, 0xFFFFFFFF);
    Put64(file_, kBlock + at + 12, kNone);
    file_[kBlock + at + 20] = static_cast<unsigned char>(name.size());
    std::memcpy(&file_[kBlock + at + 21], name.data(), name.size());
    blobs.push_back(Word64::Of(kBlock + at));
    at += 64;
  }
  Open();
  files_.dirs.insert("/srv/blobs");
  const Bytes photo = Pattern(100);
  files_.files["/srv/blobs/photo.jpeg"] = photo;
  files_.files["/srv/blobs/link.bin"] = Pattern(10);
  // The name itself lies inside the directory, but the link leads out of it, so checking the text
  // of the name is not enough.
  files_.links["/srv/blobs/link.bin"] = "/etc/shadow";
  files_.files["/etc/shadow"] = Pattern(10);
  std::int32_t code = -1;
  // No directory set: no file BLOB is read.
  SetFileBLOBDirectory("");
  // With no directory set the failure is a result code and no exception, and no bytes are
  // returned.
  EXPECT_TRUE(ReadAll(current_, blobs[0], 0, 10, &code).empty());
  EXPECT_EQ(code, kErrorFileBlobOpen);

  SetFileBLOBDirectory("/srv/blobs");
  // The file has 100 bytes, so 20 from offset 90 give the last 10, and the short read is not an
  // error.
  EXPECT_EQ(ReadAll(current_, blobs[0], 90, 20, &code), Bytes(photo.begin() + 90, photo.end()));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(files_.opened.back(), "/srv/blobs/photo.jpeg");  // the extension kept whole
  for (std::size_t i = 1; i < blobs.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::size_t opens = files_.opened.size();
    EXPECT_TRUE(ReadAll(current_, blobs[i], 0, 10, &code).empty());
    EXPECT_EQ(code, kErrorFileBlobOpen);
    // The refusal comes before the file is opened: the list of opened files must not grow for
    // names that climb out, are absolute, lead out by a link or do not exist.
    EXPECT_EQ(files_.opened.size(), opens);
  }
  // Failures of the file become result codes, and the file is closed whatever failed.
  files_.fail_read = true;
  ReadAll(current_, blobs[0], 0, 10, &code);
  EXPECT_EQ(code, kErrorFileBlobRead);
  files_.fail_read = false;
  files_.fail_position = true;
  // A failure to set the position is reported with the same code as a failed read; the older
  // engine is used here, so it is covered too.
  ReadAll(older_, blobs[0], 0, 10, &code);
  EXPECT_EQ(code, kErrorFileBlobRead);
  files_.fail_position = false;
  files_.fail_close = true;
  ReadAll(current_, blobs[0], 0, 10, &code);
  EXPECT_EQ(code, kErrorFileBlobClose);
  // Reset before the fixture closes the table file, which goes through the same files_.
  files_.fail_close = false;
  EXPECT_EQ(files_.OpenHandles(), 1);  // only the table file itself
  // The directory is set by a free function and not held by the fixture, so it would carry over
  // into later tests.
  SetFileBLOBDirectory("");
  ExpectNothingHeld();
}

TEST_F(BlobFileTest, OlderEngineKeepsEverySegmentButTheLastFull) {
  Open();
  Word64 n = NewBlob();
  const Bytes data = Pattern(15000);
  std::uint32_t at = 0;
  // The running totals are 100, 4012, 4013, 8024 and 15000: the first segment is filled exactly,
  // the second is opened by a single byte and then filled exactly, and the last piece spans two
  // segments.
  for (std::uint32_t piece : {100u, 3912u, 1u, 4011u, 6976u}) {
    older_.Write(fi_, &txn_, n, at, piece, data.data() + at);
    at += piece;
    ASSERT_EQ(BlobLength(n), at);
  }
  EXPECT_EQ(SegmentCount(n), 4);  // 4012 + 4012 + 4012 + 2964
  EXPECT_EQ(ReadAll(older_, n, 0, 15000), data);
  for (std::uint32_t off : {0u, 4011u, 4012u, 4013u, 8024u, 14999u})
    EXPECT_EQ(ReadAll(older_, n, off, 50),
              Bytes(data.begin() + off, data.begin() + std::min<std::uint32_t>(15000, off + 50)))
        << off;
  // Overwrite across a boundary.
  const Bytes patch = Pattern(100, 5);
  // Bytes 3990 to 4089: 22 fall in the first segment and 78 in the second.
  older_.Write(fi_, &txn_, n, 3990, 100, patch.data());
  Bytes expected = data;
  std::copy(patch.begin(), patch.end(), expected.begin() + 3990);
  EXPECT_EQ(ReadAll(older_, n, 0, 15000), expected);
  // Truncate into the second segment: it is replaced by one of exactly its bytes.
  allocator_->deleted.clear();
  older_.Truncate(fi_, &txn_, n, 5000);
  EXPECT_EQ(BlobLength(n), 5000u);
  EXPECT_EQ(SegmentCount(n), 2);
  // 5000 - 4012 leaves 988 bytes for the second segment, plus the 20-byte head. The minimum equals
  // the size asked for, so a smaller segment is no answer.
  EXPECT_EQ(allocator_->asked.back(), (std::pair<std::uint32_t, std::uint32_t>{988 + 20, 988 + 20}));
  EXPECT_EQ(ReadAll(older_, n, 0, 15000), Bytes(expected.begin(), expected.begin() + 5000));
  EXPECT_TRUE(allocator_->foreign_deletes.empty());
  // It grows again, keeping the fixed layout.
  older_.Write(fi_, &txn_, n, 5000, 4000, data.data());
  Bytes grown(expected.begin(), expected.begin() + 5000);
  grown.insert(grown.end(), data.begin(), data.begin() + 4000);
  // The short second segment has to be filled up to 4012 before a third is begun: 9000 is 4012 +
  // 4012 + 976. A new segment placed behind the 988 bytes would break the rule that only the last
  // one is partly filled.
  EXPECT_EQ(ReadAll(older_, n, 0, 15000), grown);
  EXPECT_EQ(SegmentCount(n), 3);
  older_.Truncate(fi_, &txn_, n, 0);
  EXPECT_EQ(allocator_->live, (std::set<std::uint64_t>{n.Value()}));
  EXPECT_TRUE(allocator_->foreign_deletes.empty());
  ExpectNothingHeld();
}

// A BLOB of more segments than one lookup segment lists: the older engine rebuilds its lookup table
// as a chain of segments marked 'H', and reads through it.
class LargeBlobFileTest : public BlobFileTest {
 protected:
  LargeBlobFileTest() {
    for (std::uint32_t n = kBlocks; n < kLargeBlocks; ++n) {
      Bytes block(kBlock, 0);
      block[0] = 'J', block[1] = 'Z', block[2] = 'B', block[3] = 'H';
      Put32(block, 8, n);
      file_.insert(file_.end(), block.begin(), block.end());
    }
    // The base constructor wrote a header for 40 blocks; its block count at offset 28 must be
    // raised too, or the added blocks would count as outside the file.
    Put32(file_, 28, kLargeBlocks);
  }
  static constexpr std::uint32_t kLargeBlocks = 2000;
};

TEST_F(LargeBlobFileTest, OlderEngineChainsItsLookupSegments) {
  Open();
  // Open attached an allocator that ends at block 39. It is freed here and the wider one is put
  // into both allocator_ and fi_, or the engine would go on using the freed one.
  Free(allocator_);
  allocator_ = new TestSegmentAllocator(2, kLargeBlocks - 1);
  fi_->SegmentAllocator = allocator_;
  Word64 n = NewBlob();
  // (4032 - 20) / 12 gives 334 entries in the largest lookup segment, so 401 content segments need
  // a second one.
  const std::uint32_t size = 4012 * 400 + 7;  // 401 segments: more than 334 entries a segment
  const Bytes data = Pattern(size);
  // The small first write leaves a BLOB with a short lookup table, so the large one has to rebuild
  // it rather than build it from nothing.
  older_.Write(fi_, &txn_, n, 0, 100, data.data());
  older_.Write(fi_, &txn_, n, 100, size - 100, data.data() + 100);
  EXPECT_EQ(SegmentCount(n), 401);
  const std::uint64_t first = jzbytes::GetU64(SegmentBytes(n.Value(), 20).data() + 12);
  const Bytes lookup = SegmentBytes(first, 20);
  EXPECT_EQ(lookup[0], 'H');
  // A Next link that is set shows that the table really continues in another segment.
  EXPECT_NE(jzbytes::GetU64(lookup.data() + 12), kNone);
  EXPECT_EQ(ReadAll(older_, n, 0, size), data);
  // Three bytes come from segment 334, the last that the first lookup segment can list, and seven
  // from segment 335, which is found only through the link.
  EXPECT_EQ(ReadAll(older_, n, 4012 * 334 - 3, 10),
            Bytes(data.begin() + 4012 * 334 - 3, data.begin() + 4012 * 334 + 7));
  older_.Truncate(fi_, &txn_, n, 0);
  EXPECT_EQ(allocator_->live, (std::set<std::uint64_t>{n.Value()}));
  EXPECT_TRUE(allocator_->foreign_deletes.empty());
  ExpectNothingHeld();
}

TEST_F(BlobFileTest, LookUpsRefuseMissingPieces) {
  Open();
  TjzBlockRelease r;
  // A missing transaction raises an assertion, while a missing buffer manager or file below gives
  // a server error with code 0.
  EXPECT_THROW(ReadBufferedBlock(fi_, nullptr, 1, false, r), EAssertionFailed);
  FileInfo* direct = NewFileInfo("/t/x", "JZB", nullptr, &files_);
  ExpectServerError([&] { ReadBufferedBlock(direct, &txn_, 1, false, r); }, 0);
  ExpectServerError([&] { ReadBufferedBlock(nullptr, &txn_, 1, false, r); }, 0);
  DisposeFileInfo(direct);
  std::uint32_t offset = 0;
  ExpectServerError([&] { ReadBLOBBlock(fi_, &txn_, false, r, offset, Word64::Of(0)); }, 49,
                    "Number is not a valid Jazmer BLOB number [" + fi_->Name + ", (0, 0)]");
  ExpectServerError(
      [&] { ReadBLOBBlock(fi_, &txn_, false, r, offset, Word64::Of(28)); }, 33,
      "Block number is either < 0, or >= number of blocks in file [" + fi_->Name + ", block 0]");
  // Block 40 is the first past the end. The offset in it is 0, which is no segment start, yet the
  // block range is what is reported.
  ExpectServerError([&] { ReadBlockOfBLOBNumber(fi_, &txn_, Word64::Of(4096ull * 40), r, offset); }, 33);
  // A valid number gives back the block and, separately, the offset of the segment in it; the
  // caller then has to release the block.
  void* block = ReadBLOBBlock(fi_, &txn_, false, r, offset, Word64::Of(4096 * 3 + 92));
  EXPECT_EQ(offset, 92u);
  r(block);
  ExpectNothingHeld();
}

}  // namespace

namespace {

// Random writes and truncations, checked after each against a plain byte vector: the BLOB reads
// back the same, and only its own segments stay allocated.
class BlobModelTest : public LargeBlobFileTest, public testing::WithParamInterface<bool> {};

TEST_P(BlobModelTest, RandomWritesAndTruncationsMatchAModel) {
  Open();
  // 120 steps of at most 6000 bytes can reach 720000 bytes, more than 40 blocks hold, so the
  // allocator gets the larger range, again set in both places.
  Free(allocator_);
  allocator_ = new TestSegmentAllocator(2, kLargeBlocks - 1);
  fi_->SegmentAllocator = allocator_;
  TjzBaseBLOBEngine& engine = GetParam() ? static_cast<TjzBaseBLOBEngine&>(current_) : older_;
  Word64 n = NewBlob();
  Bytes model;
  // A fixed seed repeats the same steps on each run, so the step number in a failure is enough to
  // find it again.
  std::uint32_t seed = 12345;
  const auto next = [&seed](std::uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    // The shift drops the lowest bits, which repeat quickly in this kind of generator; the test
    // for 0 avoids a division by zero.
    return bound == 0 ? 0u : (seed >> 8) % bound;
  };
  for (int step = 0; step < 120; ++step) {
    SCOPED_TRACE(step);
    const auto length = static_cast<std::uint32_t>(model.size());
    if (next(4) == 0) {
      // length + 1 as the bound makes the full length possible, where Truncate must do nothing,
      // and 0 as well, but never a longer length, which would be refused.
      const std::uint32_t cut = next(length + 1);
      engine.Truncate(fi_, &txn_, n, cut);
      model.resize(cut);
    } else {
      // From 0 to the present length: the last value appends, and a larger one would be refused as
      // past the end.
      const std::uint32_t at = next(length + 1);
      const Bytes piece = Pattern(1 + next(6000), static_cast<unsigned>(step));
      engine.Write(fi_, &txn_, n, at, static_cast<std::uint32_t>(piece.size()), piece.data());
      // Grows the model only if the piece runs over the end. As the start is never past the old
      // length, the copy below overwrites all the added zeros.
      if (model.size() < at + piece.size()) model.resize(at + piece.size());
      std::copy(piece.begin(), piece.end(), model.begin() + at);
    }
    // ASSERT stops at the first step that differs; going on would only repeat the same mismatch.
    ASSERT_EQ(BlobLength(n), model.size());
    // Asks for 10 bytes more than there are, so a BLOB that holds too much is noticed too.
    ASSERT_EQ(ReadAll(engine, n, 0, static_cast<std::uint32_t>(model.size()) + 10), model);
    const std::uint32_t off = next(static_cast<std::uint32_t>(model.size()) + 1);
    ASSERT_EQ(ReadAll(engine, n, off, 777),
              Bytes(model.begin() + off, model.begin() + std::min<std::size_t>(model.size(), off + 777)));
    ASSERT_TRUE(allocator_->foreign_deletes.empty());
  }
  engine.Truncate(fi_, &txn_, n, 0);
  EXPECT_EQ(allocator_->live, (std::set<std::uint64_t>{n.Value()}));
  ExpectNothingHeld();
}

INSTANTIATE_TEST_SUITE_P(BothEngines, BlobModelTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                           // These names become part of the test names, so they must differ and
                           // use only characters allowed there; true is the current engine.
                           return info.param ? "Current" : "Older";
                         });

}  // namespace
