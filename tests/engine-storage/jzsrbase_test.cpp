/*
 * Drives the buffer manager and the table-file functions over tables held in memory, so that a
 * test can damage, shorten or scramble a file and look at the pages that result. The usual path is
 * to build a table image, open it and load its header page, which fills the file record, and then
 * to read single blocks, each taken and given back through a release object. Probe functions show
 * the use order, the reuse list and the memory counted between these steps. The fixture owns the
 * manager, the transaction and the opened files, and its destructor takes them apart. The last
 * test stands outside it and runs the default hooks on a real file.
 */
#include "engine-storage/jzsrbase.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "engine-storage/jzsrbase_testing.h"
#include "engine-storage/jztbscrm.h"
#include "platform/oscalls.h"
#include "platform/tick.h"
#include "tests/engine-storage/storage_fakes.h"
#include "platform/oscalls_testing.h"

namespace {

using Probe = TjzBufferManagerTesting;

// Only the start of the message is compared: rfind from position 0 can match nowhere else, so the
// rest may differ. An exception of another type passes through and fails the test.
template <typename F>
void ExpectAssertion(F f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "nothing raised";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message().rfind(text, 0), 0u) << e.Message();
  }
}

// Asks for the header on first load. The page it yields is filed under block 0, and ordinary block
// numbers in these tests go up to 0xFFFFFFFE.
constexpr std::uint32_t kHeader = 0xFFFFFFFF;

// Table files in memory with their blocks, a buffer manager and a transaction.
class BufferManagerTest : public testing::Test {
 protected:
  // Pages go back first, because they are filed under the record that is freed last. A file in
  // open_ must still be open here: closing a closed one raises, and an exception leaving a
  // destructor ends the program.
  ~BufferManagerTest() override {
    for (FileInfo* f : open_) {
      TjzBufferManagerTesting::ReleaseFilePages(*manager_, f);
      CloseTableFile(f);
      DisposeFileInfo(f);
    }
  }

  // A file of the header and `blocks` - 1 blocks, block n filled with the byte n.
  std::string MakeFile(const std::string& name, std::uint32_t blocks, bool scrambled = false) {
    // A short-lived record, made only to learn the full path the name becomes, so that the image
    // is stored under the name a later open looks for.
    FileInfo* probe = NewFileInfo(name, "JZ2", nullptr, &files_);
    const std::string path = probe->Name;
    DisposeFileInfo(probe);
    // The count includes the header, so 3 gives the header, 4096 bytes of 1 and 4096 bytes of 2.
    // The filler byte lets a test tell from one byte which block it got.
    Bytes data = HeaderBlock(blocks, scrambled);
    for (std::uint32_t n = 1; n < blocks; ++n) data.insert(data.end(), 4096, static_cast<unsigned char>(n));
    files_.files[path] = data;
    return path;
  }

  FileInfo* Open(const std::string& name) {
    FileInfo* f = NewFileInfo(name, "JZ2", manager_.get(), &files_);
    OpenTableFile(f, 2, 0, false, false);
    // Listed before the header is read, so that the destructor still closes and frees the file if
    // that read raises.
    open_.push_back(f);
    TjzBlockRelease release;
    void* header = manager_->ReadBufferedBlockFor(f, kHeader, release, false, &txn_);
    release(header);
    return f;
  }

  // Reads a block and gives it back; returns its first byte.
  int Touch(FileInfo* f, std::uint32_t block, TjzbmTransaction* t = nullptr) {
    TjzBlockRelease release;
    void* b = manager_->ReadBufferedBlockFor(f, block, release, false, t != nullptr ? t : &txn_);
    // Saved before the release, which sets the pointer to null.
    const int first = *static_cast<unsigned char*>(b);
    release(b);
    return first;
  }

  MemoryFiles files_;
  // The limit of 1 GiB is far above what these tests load, so no page is recycled until a test
  // lowers it.
  std::unique_ptr<TjzBufferManager> manager_ = std::make_unique<TjzBufferManager>(1ull << 30);
  TjzbmTransaction txn_;
  std::vector<FileInfo*> open_;
};

TEST_F(BufferManagerTest, FileRecordsCheckTheirState) {
  FileInfo* f = NewFileInfo("data/stock", "JZ2", nullptr, &files_);
  EXPECT_NO_THROW(CheckFileInfo(f, false));
  // The same unopened record passes with false and fails with true.
  ExpectServerError([&] { CheckFileInfo(f, true); }, 0,
                    "INTERNAL: TbtdFileInfo record contains invalid data");
  ExpectServerError([&] { CheckFileInfo(nullptr, false); }, 0);
  EXPECT_EQ(f->Handle, -1);
  EXPECT_EQ(f->Reserved, -1);
  // Compares the last 15 characters, the length of "/data/stock.JZ2", and leaves open the
  // directory put in front of the relative name.
  EXPECT_EQ(f->Name.substr(f->Name.size() - 15), "/data/stock.JZ2");
  DisposeFileInfo(f);

  // The extension is cut to three characters for table files; a kept name stays whole.
  FileInfo* g = NewFileInfo("/srv/t.old", "JZBLOB", nullptr, &files_);
  EXPECT_EQ(g->Name, "/srv/t.JZB");
  DisposeFileInfo(g);
  FileInfo* h = NewFileInfo("/srv/photo.jpeg", "", nullptr, &files_, true);
  EXPECT_EQ(h->Name, "/srv/photo.jpeg");
  DisposeFileInfo(h);
  // A path that a 255-character name would cut is refused, not cut.
  ExpectServerError([&] { NewFileInfo("/" + std::string(260, 'x'), "JZ2", nullptr, &files_); }, 0);
}

TEST_F(BufferManagerTest, OpenCloseAndTheReadOnlyAttribute) {
  const std::string path = MakeFile("/t/ro", 2);
  files_.read_only.insert(path);
  FileInfo* f = NewFileInfo("/t/ro", "JZ2", nullptr, &files_);
  // Mode 2 is asked for, but the path is listed as read-only, so the file is opened with mode 0
  // and the record keeps the mode really used.
  OpenTableFile(f, 2, 0, false, true);
  EXPECT_EQ(files_.last_open_mode, 0);
  EXPECT_EQ(f->OpenMode, 0);
  EXPECT_EQ(f->ShareMode, 1);
  EXPECT_TRUE(f->WriteThrough);
  ExpectServerError([&] { OpenTableFile(f, 2, 0, false, false); }, 0);  // already open
  CloseTableFile(f);
  EXPECT_EQ(files_.OpenHandles(), 0);
  ExpectServerError([&] { CloseTableFile(f); }, 0);
  files_.fail_open = true;
  try {
    OpenTableFile(f, 0, 0, false, false);
    ADD_FAILURE() << "nothing raised";
  } catch (const EjzTableFileError& e) {
    EXPECT_EQ(e.ErrorCode(), kErrorFileOpen);
  }
  // A failed open leaves the handle at -1, so the record counts as closed and can be freed without
  // a close.
  EXPECT_EQ(f->Handle, -1);
  DisposeFileInfo(f);
}

TEST_F(BufferManagerTest, ShortReadsRaiseWithTheNameAndCount) {
  const std::string path = MakeFile("/t/short", 2);
  FileInfo* f = NewFileInfo("/t/short", "JZ2", nullptr, &files_);
  OpenTableFile(f, 0, 0, false, false);
  // With one byte missing from the 10 asked for, the read has to raise instead of handing back a
  // partly filled buffer.
  files_.short_by = 1;
  unsigned char buf[10];
  ExpectServerError([&] { ReadTableFileExact(f, 0, 10, buf); }, 5,
                    "INTERNAL: Could not read exact number of bytes from file [" + path + ", 10 bytes]");
  CloseTableFile(f);
  DisposeFileInfo(f);
}

TEST_F(BufferManagerTest, AGoldenHeaderFillsTheFileRecord) {
  MakeFile("/t/gold", 3);
  FileInfo* f = Open("/t/gold");
  EXPECT_EQ(f->BlockSize, 4096u);
  EXPECT_EQ(f->BlockSizeKB, 4u);
  // The shift and the size have to agree: 1 shifted left by 12 is 4096.
  EXPECT_EQ(f->BlockShift, 12u);
  EXPECT_EQ(f->UsedBlocks, 3u);
  EXPECT_FALSE(f->Scrambled);
  EXPECT_EQ(f->HeaderWord56, 0x44332211u);
  EXPECT_EQ(f->HeaderWord60, 0x08776655u);
  EXPECT_EQ(f->FileVersion, 21300);
  EXPECT_EQ(f->MaxSegmentSize, 4032u);
  EXPECT_EQ(f->MaxBlocks, 0x7FFFFFFFu);  // NTFS: no limit of its own below 2^31 blocks
  ASSERT_NE(f->HeaderPage, nullptr);
  EXPECT_EQ(f->HeaderPage->BlockNumber, 0u);
  EXPECT_EQ(Touch(f, 0), 'J');
  EXPECT_EQ(Touch(f, 2), 2);
}

TEST_F(BufferManagerTest, DamagedHeadersAreRefusedAndLeaveNoPage) {
  // Each case overwrites a few bytes of a good header. Numbers are little-endian: F at offset 2
  // makes the signature J Z F H, or 0x48465A4A, the 1212570186 of the message, and 0x35 0x53 at
  // offset 120 is 21301, one above the accepted 21300. A shift of 13 would mean 8192 bytes against
  // a size of 4096, and C++ defines no shift by 64 or more on a 64-bit value, so such counts have
  // to be refused before use.
  const struct {
    const char* name;
    int offset;
    std::vector<unsigned char> bytes;
    std::int32_t error;
    std::string text;
  } cases[] = {
      {"version 1.0 signature",
       2,
       {'F'},
       113,
       "File @ (signature 1212570186) could not be opened because it is a Jazmer 1.0 file."},
      {"other signature", 0, {'X'}, 32, "[@] is not a Jazmer formatted file, or its file header is corrupt"},
      {"word 4 not all ones", 4, {0xFE}, 32, ""},
      {"word 8 not 0", 8, {0x01}, 32, ""},
      {"block size 2048", 16, {0x00, 0x08, 0x00, 0x00}, 32, ""},
      {"block size 0", 16, {0x00, 0x00, 0x00, 0x00}, 32, ""},
      {"shift disagrees with size", 24, {13}, 32, ""},
      {"shift 64", 24, {64}, 32, ""},
      {"huge shift", 24, {0xFF, 0xFF, 0xFF, 0xFF}, 32, ""},
      {"newer version",
       120,
       {0x35, 0x53},
       200,
       "Cannot open table @. It was created with version 2.1301 of Jazmer, which is newer than this server's "
       "version "
       "(2.1300)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = MakeFile("/t/bad", 2);
    std::memcpy(files_.files[path].data() + c.offset, c.bytes.data(), c.bytes.size());
    FileInfo* f = NewFileInfo("/t/bad", "JZ2", manager_.get(), &files_);
    OpenTableFile(f, 0, 0, false, false);
    std::string text = c.text;
    // The path is known only at run time, so @ holds its place in the table of cases.
    if (const auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, path);
    TjzBlockRelease release;
    ExpectServerError([&] { manager_->ReadBufferedBlockFor(f, kHeader, release, false, &txn_); }, c.error,
                      text);
    // A refused header leaves no page and no counted memory, which is why the file can be closed
    // and freed here without releasing pages first.
    EXPECT_EQ(f->HeaderPage, nullptr);
    EXPECT_TRUE(Probe::MruOrder(*manager_).empty());
    EXPECT_EQ(Probe::RAMUsed(*manager_), 0u);
    CloseTableFile(f);
    DisposeFileInfo(f);
  }
  // A file cut inside the header's checked bytes.
  const std::string path = MakeFile("/t/cut", 2);
  files_.files[path].resize(1035);
  FileInfo* f = NewFileInfo("/t/cut", "JZ2", manager_.get(), &files_);
  OpenTableFile(f, 0, 0, false, false);
  TjzBlockRelease release;
  // A header too short to read gives the read error 5, not the 32 of a header that was read and
  // found wrong.
  ExpectServerError([&] { manager_->ReadBufferedBlockFor(f, kHeader, release, false, &txn_); }, 5);
  CloseTableFile(f);
  DisposeFileInfo(f);
}

TEST_F(BufferManagerTest, ScrambledBlocksAreUnscrambledButNeverTheHeader) {
  const std::string path = MakeFile("/t/scr", 3, true);
  // A reference into the stored file, so scrambling through it changes what Open reads.
  Bytes& data = files_.files[path];
  // The last argument follows the block's offset in the file, 4096 here and 8192 for the next
  // block. The header stays plain.
  ScrambleWithTable1(data.data() + 4096, 4096, 4096);
  ScrambleWithTable2(data.data() + 8192, 4096, 8192);
  FileInfo* f = Open("/t/scr");
  EXPECT_TRUE(f->Scrambled);
  EXPECT_EQ(Touch(f, 0), 'J');
  // Block 1 went through table 1 and reads back plain with the record as Open left it, so the
  // first table is used unless the flag below is set.
  EXPECT_EQ(Touch(f, 1), 1);
  // Block 2 went through table 2: read with the second table, it reads back plain.
  unsigned char block[4096];
  f->UseSecondScrambleTable = true;
  ReadScrambledBlock(f, 8192, 4096, block);
  EXPECT_EQ(block[0], 2);
  // The last byte is checked too, to show that the unscrambling covers the block to its end.
  EXPECT_EQ(block[4095], 2);
}

TEST_F(BufferManagerTest, FileSystemLimits) {
  FileInfo* f = NewFileInfo("/t/limits", "JZ2", nullptr, &files_);
  const struct {
    const char* volume;
    const char* name;
    std::uint64_t limit;
  } cases[] = {
      {"FAT32", nullptr, 0xFFFFFFFEull},       {"NTFS", nullptr, ~0ull},
      {"FAT16", nullptr, 0x7FFFFFFFull},       {"CDFS", nullptr, 0},
      {"FAT", "A:\\STOCK.JZ2", 1457664},       {"FAT", "a:\\STOCK.JZ2", 1457664},
      {"FAT", "C:\\STOCK.JZ2", 0x7FFFFFFFull}, {"", nullptr, 0},
      {"FS:0000ef53", nullptr, ~0ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volume);
    files_.volume = c.volume;
    // A case without a name keeps the name set before it, so the order of the cases counts: the
    // last two run as C:\STOCK.JZ2. For FAT the drive letter decides, in either letter case.
    if (c.name != nullptr) f->Name = c.name;
    EXPECT_EQ(MaxFileSizeFor(f).Value(), c.limit);
  }
  f->BlockSize = 4096;
  // The largest segment is the block size less 64: 4096 gives 4032 and 65536 gives 65472.
  EXPECT_EQ(MaxSegmentSizeFor(f), 4032u);
  f->BlockSize = 65536;
  EXPECT_EQ(MaxSegmentSizeFor(f), 65472u);
  DisposeFileInfo(f);

  // A floppy's FAT limit gives 355 blocks of 4096 bytes.
  const std::string path = MakeFile("/t/floppy", 2);
  FileInfo* g = NewFileInfo("/t/floppy", "JZ2", manager_.get(), &files_);
  // The image is stored again under the A: name, and the record renamed to match before the open,
  // because the floppy limit is chosen by the drive letter in the record's name.
  files_.files["A:\\FLOPPY.JZ2"] = files_.files[path];
  g->Name = "A:\\FLOPPY.JZ2";
  files_.volume = "FAT";
  OpenTableFile(g, 0, 0, false, false);
  open_.push_back(g);
  TjzBlockRelease release;
  void* b = manager_->ReadBufferedBlockFor(g, kHeader, release, false, &txn_);
  release(b);
  // 1457664 / 4096 is 355.875, and the part block is dropped.
  EXPECT_EQ(g->MaxBlocks, 355u);
}

TEST_F(BufferManagerTest, PagesAreFoundByBlockNumberThroughTheIndex) {
  MakeFile("/t/index", 2);
  FileInfo* f = Open("/t/index");
  // A temporary file needs no loading, so any block number can be handed out.
  f->Attributes = kAttrTemporary;
  // The numbers lie around byte borders, such as 255 and 256, and use all four bytes, so a lookup
  // that lost a byte would find the wrong page or none.
  const std::uint32_t numbers[] = {1, 255, 256, 0x10000, 0x01020304, 0xFF000001, 0xFFFFFFFE};
  for (std::uint32_t n : numbers) Touch(f, n);
  for (std::uint32_t n : numbers) {
    ASSERT_NE(Probe::FindPage(*manager_, f, n), nullptr) << n;
    EXPECT_EQ(Probe::FindPage(*manager_, f, n)->BlockNumber, n);
  }
  EXPECT_EQ(Probe::FindPage(*manager_, f, 2), nullptr);
  // Differs only in the last byte from 0x01020304, which was read, so a near match must not be
  // taken for a hit.
  EXPECT_EQ(Probe::FindPage(*manager_, f, 0x01020305), nullptr);
  // The destructor releases this file's pages once more, so a release that finds none has to be
  // harmless.
  TjzBufferManagerTesting::ReleaseFilePages(*manager_, f);
  // Every node of the index went with its last page.
  for (void* entry : f->PageDirectory) EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(f->LastIndexNode, nullptr);
  EXPECT_EQ(f->HeaderPage, nullptr);
  f->Attributes = 0;
}

TEST_F(BufferManagerTest, ReuseListFirstThenLeastRecentlyUsedNeverAPageInUse) {
  MakeFile("/t/lru", 8);
  FileInfo* f = Open("/t/lru");
  for (std::uint32_t n = 1; n <= 4; ++n) Touch(f, n);
  // Block 2 is held by a reader, for longer than any time limit, and is the least recently used.
  TjzBlockRelease held_release;
  void* held = manager_->ReadBufferedBlockFor(f, 2, held_release, false, &txn_);
  // Leaves the use order, newest first, as 1, 4, 3, 2, 0. Block 2 is now the oldest after the
  // header, so only its being in use can keep it from being taken.
  for (std::uint32_t n : {3u, 4u, 1u}) Touch(f, n);
  const auto before = Probe::MruOrder(*manager_);
  ASSERT_EQ(before.size(), 5u);
  ASSERT_EQ(before[4]->BlockNumber, 0u);  // the header page, never taken
  ASSERT_EQ(before[3]->BlockNumber, 2u);
  // Memory for exactly the header and the four pages: the next block takes a page.
  Probe::SetMaxRAM(*manager_, Probe::RAMUsed(*manager_));
  AdvanceClock(600000);
  TjzbmRAMPage* page3 = Probe::FindPage(*manager_, f, 3);
  EXPECT_EQ(Touch(f, 5), 5);
  // Block 2 was least recently used but in use; 3 was taken instead, and now holds block 5.
  EXPECT_EQ(Probe::FindPage(*manager_, f, 3), nullptr);
  // The same page object serves again under the new number, so a pointer to a page is good for its
  // block only while the page is kept from recycling.
  EXPECT_EQ(Probe::FindPage(*manager_, f, 5), page3);
  EXPECT_FALSE(page3->IsNew);
  EXPECT_EQ(*static_cast<unsigned char*>(held), 2);
  // Block 6 takes the page of block 4, and the order becomes 6, 5, 1, 2, 0.
  EXPECT_EQ(Touch(f, 6), 6);
  EXPECT_EQ(Probe::FindPage(*manager_, f, 4), nullptr);  // the next least recently used
  EXPECT_NE(Probe::FindPage(*manager_, f, 2), nullptr);
  EXPECT_NE(f->HeaderPage, nullptr);  // the header page is never taken
  const auto mru = Probe::MruOrder(*manager_);
  ASSERT_EQ(mru.size(), 5u);
  EXPECT_EQ(mru[0]->BlockNumber, 6u);
  EXPECT_EQ(mru[1]->BlockNumber, 5u);
  EXPECT_EQ(mru[2]->BlockNumber, 1u);
  EXPECT_EQ(mru[3]->BlockNumber, 2u);
  held_release(held);
  EXPECT_EQ(held, nullptr);
  ReleaseClock();

  // Pages put on the reuse list are taken first, in the order they went there.
  Probe::SetMaxRAM(*manager_, 1ull << 30);
  // Both pointers are fetched before the release, since the index cannot find the pages
  // afterwards. The release lists pages in use order, newest first, so these two head the reuse
  // list.
  TjzbmRAMPage* p6 = Probe::FindPage(*manager_, f, 6);
  TjzbmRAMPage* p5 = Probe::FindPage(*manager_, f, 5);
  TjzBufferManagerTesting::ReleaseFilePages(*manager_, f);
  const auto reuse = Probe::ReuseList(*manager_);
  ASSERT_EQ(reuse.size(), 5u);
  EXPECT_EQ(reuse[0], p6);
  EXPECT_EQ(reuse[1], p5);
  TjzBlockRelease release;
  void* h = manager_->ReadBufferedBlockFor(f, kHeader, release, false, &txn_);
  release(h);
  // The limit is high again, so the listed page is taken by preference and not for lack of memory.
  // The header gets the first one and block 7 the second.
  EXPECT_EQ(f->HeaderPage, p6);
  EXPECT_EQ(Touch(f, 7), 7);
  EXPECT_EQ(Probe::FindPage(*manager_, f, 7), p5);
}

TEST_F(BufferManagerTest, UpdatesCopyOncePerTransactionLevel) {
  MakeFile("/t/txn", 3);
  FileInfo* f = Open("/t/txn");
  TjzBlockRelease r;
  // Passing true asks for a block to change: the transaction gets its own copy, and the page's
  // block keeps the old content for other readers.
  auto* b = static_cast<unsigned char*>(manager_->ReadBufferedBlockFor(f, 1, r, true, &txn_));
  b[0] = 0xA0;
  // The release clears the pointer it is given, so a second variable goes in and b keeps the
  // address for the comparisons below.
  void* vb = b;
  r(vb);
  auto* again = static_cast<unsigned char*>(manager_->ReadBufferedBlockFor(f, 1, r, true, &txn_));
  EXPECT_EQ(again, b);  // one copy for one level
  EXPECT_EQ(again[0], 0xA0);
  vb = again;
  r(vb);
  TjzbmRAMPage* page = Probe::FindPage(*manager_, f, 1);
  EXPECT_EQ(page->Owner, &txn_);
  EXPECT_EQ(TjzbmTransactionTesting::PageCount(txn_), 1);
  EXPECT_EQ(static_cast<unsigned char*>(page->Block)[0], 1);  // the page's own block is untouched

  TjzbmTransactionTesting::SetCurrentLevel(txn_, 1);
  auto* level1 = static_cast<unsigned char*>(manager_->ReadBufferedBlockFor(f, 1, r, true, &txn_));
  EXPECT_NE(level1, b);
  EXPECT_EQ(level1[0], 0xA0);  // copied from the newest copy
  level1[0] = 0xB1;
  vb = level1;
  r(vb);
  ASSERT_NE(page->ModifiedBlocks, nullptr);
  EXPECT_EQ(page->ModifiedBlocks->Level, 1);
  // Copies hang from the page newest first, level 1 before level 0. The transaction reaches the
  // same copies by level, so both paths have to stay in step.
  EXPECT_EQ(page->ModifiedBlocks->OlderCopy->Level, 0);
  EXPECT_EQ(TjzbmTransactionTesting::LevelCopies(txn_, 0)->Page, page);
  EXPECT_EQ(TjzbmTransactionTesting::LevelCopies(txn_, 1)->Page, page);
  // Counts pages, not copies: two levels of the same page still make one.
  EXPECT_EQ(TjzbmTransactionTesting::PageCount(txn_), 1);

  // Reads of the owner see its newest copy; another transaction sees the block as it stands.
  EXPECT_EQ(Touch(f, 1), 0xB1);
  TjzbmTransaction other;
  EXPECT_EQ(Touch(f, 1, &other), 1);
  // A page with copies belongs to one transaction. A second may read it but not change it until
  // the first is dropped.
  ExpectAssertion([&] { manager_->ReadBufferedBlockFor(f, 1, r, true, &other); }, "Assertion failure");
  // A page with copies is never recycled.
  Probe::SetMaxRAM(*manager_, Probe::RAMUsed(*manager_));
  // The header is never taken and page 1 has copies, so nothing can be recycled. Block 2 must
  // still get a page, although the limit is reached.
  EXPECT_EQ(Touch(f, 2), 2);
  EXPECT_EQ(Probe::FindPage(*manager_, f, 1), page);
  Probe::SetMaxRAM(*manager_, 1ull << 30);

  // Dropping removes the copies of both levels and the ownership together.
  TjzBufferManagerTesting::DropTransaction(*manager_, &txn_);
  EXPECT_EQ(page->Owner, nullptr);
  EXPECT_EQ(page->ModifiedBlocks, nullptr);
  EXPECT_EQ(TjzbmTransactionTesting::PageCount(txn_), 0);
  TjzbmTransactionTesting::SetCurrentLevel(txn_, 0);
}

TEST_F(BufferManagerTest, ReleaseChecksWhatIsGivenBack) {
  MakeFile("/t/rel", 2);
  FileInfo* f = Open("/t/rel");
  TjzBlockRelease r;
  void* b = manager_->ReadBufferedBlockFor(f, 1, r, false, &txn_);
  // The good release sets b to null, so the address is kept here for the second release tried
  // below.
  void* copy_of_b = b;
  unsigned char other[16];
  void* wrong = other;
  // The refused release leaves the hold as it was, which is why the right pointer is still
  // accepted next.
  ExpectAssertion([&] { r(wrong); }, "Assertion failure");
  r(b);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(Probe::FindPage(*manager_, f, 1)->UseCount.load(), 0);
  ExpectAssertion([&] { r(copy_of_b); }, "Assertion failure");  // nothing is held any more
}

TEST_F(BufferManagerTest, TemporaryFilePagesSwapOutAndBackIn) {
  MemoryTempStorage temp(16, 4096);
  // The manager is replaced before a file is opened, since file records are made with a pointer to
  // it.
  manager_ = std::make_unique<TjzBufferManager>(1ull << 30, &temp);
  MakeFile("/t/temp", 2);
  FileInfo* f = Open("/t/temp");
  // Set only after Open, so the header is still loaded from the file, while later blocks need no
  // loading.
  f->Attributes = kAttrTemporary;
  TjzBlockRelease r;
  auto* b = static_cast<unsigned char*>(manager_->ReadBufferedBlockFor(f, 1, r, true, &txn_));
  b[0] = 0x77;
  void* vb = b;
  r(vb);
  EXPECT_EQ(f->TempStorage, &temp);  // the shared store
  TjzbmRAMPage* page = Probe::FindPage(*manager_, f, 1);
  // The page's own block gets 0x66 and the transaction's copy 0x77, so the two can be told apart
  // after they come back.
  static_cast<unsigned char*>(page->Block)[0] = 0x66;
  // At the limit, the temporary page goes to the store and stays in place; a new page is made.
  Probe::SetMaxRAM(*manager_, Probe::RAMUsed(*manager_));
  Touch(f, 2);
  EXPECT_EQ(page->Block, nullptr);
  EXPECT_NE(page->TempPosition, -1);
  EXPECT_EQ(page->SwappedLevels, 1u);
  // One block is the page's own and the other its level 0 copy.
  EXPECT_EQ(temp.blocks.size(), 2u);
  EXPECT_EQ(Probe::FindPage(*manager_, f, 1), page);
  // Both come back when asked for.
  TjzbmTransaction other;
  // The other transaction brings back the page's own block and the owner then its copy. The store
  // is empty only after both reads.
  EXPECT_EQ(Touch(f, 1, &other), 0x66);
  EXPECT_EQ(Touch(f, 1), 0x77);
  EXPECT_EQ(page->SwappedLevels, 0u);
  EXPECT_TRUE(temp.blocks.empty());
  // Done here and not left to the destructor, because temp is a local that is gone by then, while
  // the manager was built on it.
  TjzBufferManagerTesting::DropTransaction(*manager_, &txn_);
  TjzBufferManagerTesting::ReleaseFilePages(*manager_, f);
  f->Attributes = 0;
}

}  // namespace

namespace {

// The default hooks reach real files through the platform layer and raise with the file codes.
TEST(PlatformFileHooksTest, OpenPositionReadAndTheirFailures) {
  const std::string dir = testing::TempDir();
  const std::string path = dir + "/jzsrbase_hooks_test.bin";
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("0123456789", f);
    std::fclose(f);
  }
  TjzTableFileHooks& hooks = DefaultTableFileHooks();
  const std::intptr_t h = hooks.Open(path, 0, 1, false, false);
  hooks.Position(h, 4);
  // Filled with zeros, so the six bytes read form an ended string.
  char buf[16] = {};
  // Ten bytes less the four skipped leave 6 of the 16 asked for. The hook returns that count
  // without raising; ReadTableFileExact is what turns a short read into an error.
  EXPECT_EQ(hooks.Read(h, 16, buf), 6u);
  EXPECT_EQ(std::string(buf), "456789");
  hooks.Close(h);
  EXPECT_FALSE(hooks.IsReadOnly(path));
  std::string name;
  EXPECT_TRUE(hooks.VolumeFileSystem(path, name));
  std::string resolved;
  EXPECT_TRUE(hooks.ResolvePath(path, resolved));
  try {
    hooks.Open(dir + "/no_such_file.bin", 0, 1, false, false);
    ADD_FAILURE() << "nothing raised";
  } catch (const EjzTableFileError& e) {
    EXPECT_EQ(e.ErrorCode(), kErrorFileOpen);
    // The message has to name the file, since the code alone does not say which open failed.
    EXPECT_NE(e.Message().find("no_such_file.bin"), std::string::npos);
  }
  std::remove(path.c_str());
}

}  // namespace
