#include "engine-storage/jztbblob.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "platform/bytes.h"

TjzBLOBEngine* BLOBEngine = nullptr;
Tjz210BLOBEngine* BLOBEngine210 = nullptr;

namespace {

std::string g_file_blob_directory;

constexpr unsigned char kKindHeader = 'H';
constexpr unsigned char kKindDeleted = 'D';
constexpr unsigned char kKindContent = 'C';
constexpr unsigned char kKindLookup = 'L';
constexpr unsigned char kKindRebuiltLookup = 'H';
constexpr std::uint32_t kEmptyFill30 = 0x30303030;
constexpr std::uint32_t kEmptyFill46 = 0x46464646;

Word64 GetNumber(const unsigned char* p) {
  return Word64::Of(jzbytes::GetU64(p));
}
void PutNumber(unsigned char* p, Word64 n) {
  jzbytes::PutU64(p, n.Value());
}

// A segment held through its block: the block is given back when the segment goes.
class Segment {
 public:
  Segment() = default;
  Segment(Segment&& other) noexcept { *this = std::move(other); }
  Segment& operator=(Segment&& other) noexcept {
    if (this != &other) {
      Reset();
      std::swap(block_, other.block_);
      std::swap(release_, other.release_);
      p = other.p;
      length = other.length;
      number = other.number;
    }
    return *this;
  }
  ~Segment() { Reset(); }
  void Reset() {
    if (block_ != nullptr) {
      try {
        release_(block_);
      } catch (...) {
        // Only our own bookkeeping can fail here; the block is given up either way.
      }
      block_ = nullptr;
    }
  }
  bool Held() const { return block_ != nullptr; }

  unsigned char* p = nullptr;  // the segment's first byte
  std::uint32_t length = 0;    // SegmentLength, checked to fit its block
  Word64 number;

 private:
  friend class BlobOp;
  void* block_ = nullptr;
  TjzBlockRelease release_;
};

// One engine operation on one BLOB: the file, the transaction, and the checks of what it reads.
class BlobOp {
 public:
  BlobOp(FileInfo* fileInfo, TjzbmTransaction* transaction, Word64 blob)
      : fi_(fileInfo), txn_(transaction), blob_(blob) {}

  FileInfo* File() const { return fi_; }

  [[noreturn]] void Corrupt(const std::string& detail) const {
    RaiseJzExceptionFmt<EjzServerException>(ServerStringTable, kErrorBlobLink,
                                            {fi_->Name, Lo(), Hi(), detail});
  }
  [[noreturn]] void Raise(std::int32_t id) const {
    if (id == kErrorBlobDeleted)  // this one shows the high word first
      RaiseJzExceptionFmt<EjzServerException>(ServerStringTable, id, {fi_->Name, Hi(), Lo()});
    RaiseJzExceptionFmt<EjzServerException>(ServerStringTable, id, {fi_->Name, Lo(), Hi()});
  }
  [[noreturn]] void Raise(std::int32_t id, std::uint32_t a, std::uint32_t b) const {
    RaiseJzExceptionFmt<EjzServerException>(
        ServerStringTable, id,
        {fi_->Name, Lo(), Hi(), static_cast<std::int32_t>(a), static_cast<std::int32_t>(b)});
  }

  // Any segment, its length checked against its block.
  Segment Load(Word64 number, bool update) const {
    Segment s;
    std::uint32_t offset = 0;
    s.block_ = ReadBLOBBlock(fi_, txn_, update, s.release_, offset, number);
    s.number = number;
    s.p = static_cast<unsigned char*>(s.block_) + offset;
    if (offset + kSegmentHeaderSize > fi_->BlockSize) Corrupt(" Segment header outside its block.");
    s.length = jzbytes::GetU16(s.p + 2);
    if (s.length < kSegmentHeaderSize || offset + s.length > fi_->BlockSize)
      Corrupt(" Segment length does not fit its block.");
    return s;
  }
  // A segment of this BLOB's chains (its Owner is the BLOB).
  Segment LoadOwned(Word64 number, bool update) const {
    if (number == blob_) Corrupt(" A chain leads back to the header segment.");
    Segment s = Load(number, update);
    if (GetNumber(s.p + 4) != blob_) Corrupt(" Segment belongs to another BLOB.");
    return s;
  }
  Segment LoadContent(Word64 number, bool update) const {
    Segment s = LoadOwned(number, update);
    if (s.p[0] != kKindContent)
      Corrupt(" Expected content segment but segment marked with '" + std::string(1, s.p[0]) + "'.");
    return s;
  }
  // The header segment with the kind checks of every operation: 'D' 48, anything but 'H' 51.
  Segment LoadHeader(bool update) const {
    Segment h = Load(blob_, update);
    CheckHeaderKind(h);
    return h;
  }
  void CheckHeaderKind(const Segment& h) const {
    if (h.p[0] == kKindDeleted) Raise(kErrorBlobDeleted);
    if (h.p[0] != kKindHeader)
      Corrupt(Format(" Expected %s segment but segment marked with '%s'.",
                     {"header", static_cast<char>(h.p[0])}));
  }

  // A new segment of at least minimum and at most asked bytes, initialised as kind with this BLOB
  // as Owner and no Next; a lookup segment's entries start empty (zero).
  Segment NewSegment(std::uint32_t minimum, std::uint32_t asked, unsigned char kind) const {
    TjzBLOBResourceManager* allocator = fi_->SegmentAllocator;
    Assert(allocator != nullptr, "Assertion failure");
    Word64 number;
    std::uint32_t size = asked;  // the allocator grants at least the minimum
    allocator->NewSegment(fi_, txn_, number, minimum, size);
    Segment s = Load(number, true);
    // The allocator's contract: at least the minimum and 64 bytes, at most a maximal segment.
    Assert(s.length >= minimum && s.length >= kSegmentUnit && s.length <= fi_->MaxSegmentSize &&
               s.length == size,
           "Assertion failure");
    std::memset(s.p + kSegmentHeaderSize, 0, s.length - kSegmentHeaderSize);
    s.p[0] = kind;
    s.p[1] = 0;
    PutNumber(s.p + 4, blob_);
    PutNumber(s.p + 12, kNoSegment);
    return s;
  }
  void Delete(Word64 number) const { fi_->SegmentAllocator->DeleteSegment(fi_, txn_, number); }
  void SetNext(Word64 segment, Word64 next) const {
    Segment s = LoadOwned(segment, true);
    PutNumber(s.p + 12, next);
  }

  FileInfo* fi_;
  TjzbmTransaction* txn_;
  Word64 blob_;

 private:
  std::int32_t Lo() const { return static_cast<std::int32_t>(blob_.lo); }
  std::int32_t Hi() const { return static_cast<std::int32_t>(blob_.hi); }
};

// Walks the entries of a BLOB's lookup chain in order; a chain that loops or leaves the file is
// refused.
class LookupCursor {
 public:
  LookupCursor(const BlobOp& op, bool update) : op_(op), update_(update) {}

  // Starts at the first entry of the chain; false when there is no chain.
  bool Open(Word64 first) {
    if (IsNoSegment(first)) return false;
    MoveTo(first);
    return true;
  }
  // The next entry, crossing to the next lookup segment; false at the end of the chain.
  bool Advance() {
    if (index_ + 1 < count_) {
      ++index_;
      return true;
    }
    const Word64 next = GetNumber(seg_.p + 12);
    if (IsNoSegment(next)) return false;
    MoveTo(next);
    return true;
  }
  bool AtLastEntry() const { return index_ + 1 == count_; }
  unsigned char* Entry() const { return seg_.p + kSegmentHeaderSize + kLookupEntrySize * index_; }
  Word64 EntrySegment() const { return GetNumber(Entry()); }
  std::uint32_t EntryUsed() const { return jzbytes::GetU32(Entry() + 8); }
  bool EntryEmpty() const { return IsEmptyLookupEntry(Entry()); }
  Segment& Current() { return seg_; }
  Word64 CurrentNumber() const { return seg_.number; }
  // Enters a segment (a new one, or the next of the chain).
  void MoveTo(Word64 number) {
    if (!seen_.insert(number.Value()).second) op_.Corrupt(" Lookup chain loops.");
    seg_ = op_.LoadOwned(number, update_);
    count_ = (seg_.length - kSegmentHeaderSize) / kLookupEntrySize;
    index_ = 0;
    if (count_ == 0) op_.Corrupt(" Lookup segment holds no entry.");
  }
  void Take(Segment&& s) {
    seen_.insert(s.number.Value());
    seg_ = std::move(s);
    count_ = (seg_.length - kSegmentHeaderSize) / kLookupEntrySize;
    index_ = 0;
  }

 private:
  const BlobOp& op_;
  bool update_;
  Segment seg_;
  std::uint32_t index_ = 0;
  std::uint32_t count_ = 0;
  std::set<std::uint64_t> seen_;
};

std::int32_t SegmentCountOf(const Segment& h) {
  return jzbytes::GetI32(h.p + 8);
}
std::uint32_t BlobLengthOf(const Segment& h) {
  return jzbytes::GetU32(h.p + 4);
}
Word64 FirstLookupOf(const Segment& h) {
  return GetNumber(h.p + 12);
}

// The content segments and lookup segments of a BLOB, collected before any is freed so that a
// damaged chain is refused before anything changes.
struct Collected {
  std::vector<Word64> content;
  std::vector<Word64> lookups;
};

// The entries after `skip` entries, up to `count` in all, and every lookup segment from the one
// holding entry `skip` on (all of them when skip is 0); a chain that ends early ends the list.
Collected CollectFrom(const BlobOp& op, Word64 first, std::int32_t count) {
  Collected c;
  LookupCursor cur(op, false);
  if (!cur.Open(first)) return c;
  c.lookups.push_back(cur.CurrentNumber());
  for (std::int32_t i = 0; i < count; ++i) {
    if (i > 0) {
      const Word64 before = cur.CurrentNumber();
      if (!cur.Advance()) break;
      if (!(cur.CurrentNumber() == before)) c.lookups.push_back(cur.CurrentNumber());
    }
    if (cur.EntryEmpty()) break;
    c.content.push_back(cur.EntrySegment());
  }
  // Lookup segments past the last listed entry belong to the BLOB too.
  Word64 next = GetNumber(cur.Current().p + 12);
  while (!IsNoSegment(next)) {
    cur.MoveTo(next);
    c.lookups.push_back(next);
    next = GetNumber(cur.Current().p + 12);
  }
  return c;
}

void FreeCollected(const BlobOp& op, const Collected& c) {
  std::set<std::uint64_t> freed;
  for (const Word64& n : c.content)
    if (freed.insert(n.Value()).second) op.Delete(n);
  for (const Word64& n : c.lookups)
    if (freed.insert(n.Value()).second) op.Delete(n);
}

void FreeAllSegments(const BlobOp& op, Segment& header) {
  const Collected c = CollectFrom(op, FirstLookupOf(header), std::max(SegmentCountOf(header), 0));
  FreeCollected(op, c);
}

// The bound of a chain's lookup entries that a BLOB of this length may list.
std::uint64_t EntryBound(std::int32_t count) {
  return static_cast<std::uint64_t>(std::max(count, 0));
}

// ---------------------------------------------------------------------------------------------
// File and linked BLOBs

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

// A file BLOB's stored name, confined to the configured directory: the resolved path, or false.
bool ConfinedPath(TjzTableFileHooks& hooks, const std::string& stored, std::string& path) {
  if (g_file_blob_directory.empty() || stored.empty() || IsSeparator(stored[0])) return false;
  if (stored.size() >= 2 && stored[1] == ':') return false;  // a drive name
  std::string relative;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= stored.size(); ++i) {
    if (i < stored.size() && stored[i] == '\0') return false;
    if (i == stored.size() || IsSeparator(stored[i])) {
      const std::string part = stored.substr(start, i - start);
      if (part == "..") return false;
      if (!part.empty() && part != ".") relative += (relative.empty() ? "" : "/") + part;
      start = i + 1;
    }
  }
  if (relative.empty()) return false;
  std::string dir;
  if (!hooks.ResolvePath(g_file_blob_directory, dir)) return false;
  std::string resolved;
  if (!hooks.ResolvePath(dir + "/" + relative, resolved)) return false;
  // Links are followed only to what lies inside the directory.
  if (resolved.size() <= dir.size() + 1 || resolved.compare(0, dir.size(), dir) != 0 ||
      resolved[dir.size()] != '/')
    return false;
  path = resolved;
  return true;
}

// The short string at offset 20 of a header segment, checked to fit the segment.
std::string PayloadName(const BlobOp& op, const Segment& header, std::uint32_t trailing) {
  const std::uint32_t n = header.length > kSegmentHeaderSize ? header.p[kSegmentHeaderSize] : 0;
  if (header.length < kSegmentHeaderSize + 1 + n + trailing) op.Corrupt(" Name does not fit its segment.");
  return std::string(reinterpret_cast<const char*>(header.p) + kSegmentHeaderSize + 1, n);
}

std::int32_t ReadFileBLOB(const BlobOp& op, const std::string& stored, std::uint32_t offset,
                          std::uint32_t length, void* destination, std::uint32_t& bytesRead) {
  bytesRead = 0;
  FileInfo* table = op.File();
  TjzTableFileHooks& hooks = table->Hooks != nullptr ? *table->Hooks : DefaultTableFileHooks();
  std::string path;
  if (!ConfinedPath(hooks, stored, path) || path.size() > static_cast<std::size_t>(kMaxTablePath))
    return kErrorFileBlobOpen;
  // The name is opened as it is stored: its extension is not cut.
  FileInfo* file = NewFileInfo(path, "", nullptr, table->Hooks, true);
  std::int32_t result = 0;
  try {
    OpenTableFile(file, 0, 1, false, false);
    try {
      PositionTableFile(file, offset);
      bytesRead = ReadTableFile(file, length, destination);
    } catch (const EjzException& e) {
      // The file is closed whatever failed; its own error is the one reported.
      try {
        CloseTableFile(file);
      } catch (const EjzException&) {
      }
      throw;
    }
    CloseTableFile(file);
  } catch (const EjzException& e) {
    switch (e.ErrorCode()) {
      case kErrorFileOpen:
        result = kErrorFileBlobOpen;
        break;
      case kErrorFileClose:
        result = kErrorFileBlobClose;
        break;
      case kErrorFileRead:
      case kErrorFilePosition:
        result = kErrorFileBlobRead;
        break;
      default:
        DisposeFileInfo(file);
        throw;
    }
  }
  DisposeFileInfo(file);
  return result;
}

// Steps 1 to 3 of both engines' Read: the header, then a linked or file BLOB read to its end.
// Returns true when the read is done.
bool ReadSpecial(const BlobOp& op, Segment& header, std::uint32_t offset, std::uint32_t length,
                 const BLOBLinkReader& linkReader, void* destination, std::uint32_t& bytesRead,
                 std::int32_t& resultCode) {
  const std::int32_t count = SegmentCountOf(header);
  if (count == kLinkedBlob) {
    const std::string table = PayloadName(op, header, 8);
    const Word64 linked = GetNumber(header.p + kSegmentHeaderSize + 1 + table.size());
    header.Reset();
    Assert(static_cast<bool>(linkReader), "Assertion failure");
    resultCode = linkReader(table, linked, offset, length, destination, bytesRead);
    return true;
  }
  if (count == kFileBlob) {
    const std::string name = PayloadName(op, header, 0);
    header.Reset();
    resultCode = ReadFileBLOB(op, name, offset, length, destination, bytesRead);
    return true;
  }
  if (count < 0) op.Corrupt(" Segment count is not valid.");
  return false;
}

// The checks that Write and Truncate share after the header's kind: a file or linked BLOB is
// never written or cut (either would turn into another kind of BLOB).
void CheckWritable(const BlobOp& op, const Segment& header) {
  const std::int32_t count = SegmentCountOf(header);
  if (count == kFileBlob || count == kLinkedBlob) op.Raise(kErrorFileBlobWrite);
  if (count < 0) op.Corrupt(" Segment count is not valid.");
}

// Frees the entries after the cursor's, up to count listed in all (kept of them before), zeroing
// those in the cursor's lookup segment, then every lookup segment after it; the cursor's lookup
// segment ends the chain.
void FreeAfter(const BlobOp& op, LookupCursor& cur, std::int32_t kept, std::int32_t count) {
  const Word64 keptLookup = cur.CurrentNumber();
  // Held for the whole walk: the cursor moves on and gives its blocks back.
  Segment keptSegment = op.LoadOwned(keptLookup, true);
  unsigned char* keptLookupBytes = keptSegment.p;
  Collected c;
  std::vector<unsigned char*> zero;  // entries of the kept lookup segment
  for (std::int32_t i = kept; i < count; ++i) {
    if (!cur.Advance()) break;
    if (cur.EntryEmpty()) break;
    c.content.push_back(cur.EntrySegment());
    if (cur.CurrentNumber() == keptLookup) zero.push_back(cur.Entry());
  }
  // Every lookup segment after the kept one, whether or not an entry reached it.
  Word64 next = GetNumber(keptLookupBytes + 12);
  std::set<std::uint64_t> seen = {keptLookup.Value()};
  while (!IsNoSegment(next)) {
    if (!seen.insert(next.Value()).second) op.Corrupt(" Lookup chain loops.");
    Segment s = op.LoadOwned(next, false);
    c.lookups.push_back(next);
    next = GetNumber(s.p + 12);
  }
  for (unsigned char* e : zero) std::memset(e, 0, kLookupEntrySize);
  PutNumber(keptLookupBytes + 12, kNoSegment);
  FreeCollected(op, c);
}

// Both engines' Read up to the walk: nothing for a length of 0, a linked or file BLOB read by
// ReadSpecial, nothing at or past the end. Returns how many bytes are to be copied from the
// BLOB's segments (0 when the read is done); header holds the BLOB's header then.
std::uint32_t StartRead(const BlobOp& op, Segment& header, std::uint32_t offset, std::uint32_t length,
                        const BLOBLinkReader& linkReader, void* destination, std::uint32_t& bytesRead,
                        std::int32_t& resultCode) {
  resultCode = 0;
  bytesRead = 0;
  if (length == 0) return 0;
  header = op.LoadHeader(false);
  if (ReadSpecial(op, header, offset, length, linkReader, destination, bytesRead, resultCode)) return 0;
  const std::uint32_t blobLength = BlobLengthOf(header);
  if (offset >= blobLength) return 0;
  return std::min(length, blobLength - offset);
}

// Both engines' Truncate up to the cut: the header loaded for update, nothing more for the
// length it has, then the checks of its kind and of a length beyond its end. False when nothing
// changes.
bool StartTruncate(const BlobOp& op, Segment& header, Word64 number, std::uint32_t newLength) {
  header = op.Load(number, true);
  const std::uint32_t blobLength = BlobLengthOf(header);
  if (blobLength == newLength) return false;
  op.CheckHeaderKind(header);
  CheckWritable(op, header);
  if (blobLength < newLength) op.Raise(kErrorTruncateLength, newLength, blobLength);
  return true;
}

void EndedEarly(const BlobOp& op) {
  op.Corrupt(" Lookup entries end before the BLOB's data.");
}

// Walks a chain of variable segments from its first entry to the entry that holds the BLOB's
// byte `offset` (an offset at an entry's end stays in that entry); returns how far into that
// entry it lies. visited counts the entries walked, from 1.
std::uint32_t WalkToOffset(const BlobOp& op, LookupCursor& cur, std::uint32_t offset, std::int32_t count,
                           std::uint64_t& visited) {
  if (cur.EntryEmpty()) EndedEarly(op);
  std::uint64_t t = 0;
  while (t + cur.EntryUsed() < offset) {
    t += cur.EntryUsed();
    if (!cur.Advance() || cur.EntryEmpty() || ++visited > EntryBound(count)) EndedEarly(op);
  }
  return static_cast<std::uint32_t>(offset - t);
}

// Copies wanted bytes of the BLOB, from `skip` bytes into the cursor's entry on. entry_bytes is
// how much of the BLOB one entry's segment holds: 0 for as many as the entry says (variable
// segments), else the fixed payload; visited is the number of the cursor's entry, from 1.
void CopyFromEntries(const BlobOp& op, LookupCursor& cur, std::uint32_t entry_bytes, std::uint32_t skip,
                     std::uint64_t visited, std::int32_t count, std::uint32_t wanted, void* destination) {
  auto* out = static_cast<unsigned char*>(destination);
  std::uint32_t copied = 0;
  for (;;) {
    if (cur.EntryEmpty()) EndedEarly(op);
    Segment content = op.LoadContent(cur.EntrySegment(), false);
    const std::uint32_t used = cur.EntryUsed();
    const std::uint32_t holds = entry_bytes != 0 ? entry_bytes : used;
    const std::uint32_t n = std::min(holds - skip, wanted - copied);
    if (used > content.length - kSegmentHeaderSize || skip + n > used)
      op.Corrupt(" Entry holds more bytes than its segment.");
    std::memcpy(out + copied, content.p + kSegmentHeaderSize + skip, n);
    copied += n;
    skip = 0;
    if (copied == wanted) return;
    if (++visited > EntryBound(count) || !cur.Advance()) EndedEarly(op);
  }
}

}  // namespace

bool IsEmptyLookupEntry(const unsigned char* entry) {
  const std::uint32_t w0 = jzbytes::GetU32(entry);
  const std::uint32_t w1 = jzbytes::GetU32(entry + 4);
  const std::uint32_t w2 = jzbytes::GetU32(entry + 8);
  return w0 == 0xFFFFFFFF || (w0 == 0 && w1 == 0) ||
         (w0 == kEmptyFill30 && w1 == kEmptyFill30 && w2 == kEmptyFill30) ||
         (w0 == kEmptyFill46 && w1 == kEmptyFill46 && w2 == kEmptyFill46);
}

void SetFileBLOBDirectory(const std::string& directory) {
  g_file_blob_directory = directory;
}

const std::string& FileBLOBDirectory() {
  return g_file_blob_directory;
}

FixedPosition FixedSegmentPosition(std::uint32_t n, std::uint32_t payload) {
  if (n == 0) return {1, 0};
  const std::uint32_t r = n % payload;
  if (r == 0) return {n / payload, payload};
  return {n / payload + 1, r};
}

std::uint32_t FixedSegmentPayload(const FileInfo* fileInfo) {
  return (fileInfo->BlockSize - kBlobBlockHeaderSize) / kSegmentUnit * kSegmentUnit - kSegmentHeaderSize;
}

std::uint32_t LookupEntriesFor(const FileInfo* fileInfo, std::uint32_t n) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(n) * 2 / fileInfo->MaxSegmentSize + 1);
}

// ---------------------------------------------------------------------------------------------
// The current engine

void TjzBLOBEngine::Read(FileInfo* fileInfo, TjzbmTransaction* transaction, Word64& number,
                         std::uint32_t offset, std::uint32_t length, const BLOBLinkReader& linkReader,
                         void* destination, std::uint32_t& bytesRead, std::int32_t& resultCode) {
  BlobOp op(fileInfo, transaction, number);
  Segment header;
  const std::uint32_t wanted =
      StartRead(op, header, offset, length, linkReader, destination, bytesRead, resultCode);
  if (wanted == 0) return;
  const std::int32_t count = SegmentCountOf(header);
  LookupCursor cur(op, false);
  if (!cur.Open(FirstLookupOf(header))) op.Corrupt(" BLOB has data but no lookup segment.");
  std::uint64_t visited = 1;
  const std::uint32_t skip = WalkToOffset(op, cur, offset, count, visited);
  CopyFromEntries(op, cur, 0, skip, visited, count, wanted, destination);
  bytesRead = wanted;
}

void TjzBLOBEngine::Truncate(FileInfo* fileInfo, TjzbmTransaction* transaction, Word64& number,
                             std::uint32_t newLength) {
  BlobOp op(fileInfo, transaction, number);
  Segment header;
  if (!StartTruncate(op, header, number, newLength)) return;
  const std::int32_t count = SegmentCountOf(header);
  std::int32_t kept = 0;
  if (newLength == 0) {
    FreeAllSegments(op, header);
    PutNumber(header.p + 12, kNoSegment);
  } else {
    LookupCursor cur(op, true);
    if (!cur.Open(FirstLookupOf(header))) op.Corrupt(" BLOB has data but no lookup segment.");
    std::uint64_t t = 0;
    for (;;) {
      if (cur.EntryEmpty() || ++kept > count) op.Corrupt(" Lookup entries end before the BLOB's data.");
      if (t + cur.EntryUsed() >= newLength) break;
      t += cur.EntryUsed();
      if (!cur.Advance()) op.Corrupt(" Lookup entries end before the BLOB's data.");
    }
    Segment content = op.LoadContent(cur.EntrySegment(), true);
    const auto keep = static_cast<std::uint32_t>(newLength - t);
    if (keep > content.length - kSegmentHeaderSize) op.Corrupt(" Entry holds more bytes than its segment.");
    jzbytes::PutU32(cur.Entry() + 8, keep);
    PutNumber(content.p + 12, kNoSegment);
    content.Reset();
    FreeAfter(op, cur, kept, count);
  }
  jzbytes::PutU32(header.p + 4, newLength);
  jzbytes::PutI32(header.p + 8, kept);
}

void TjzBLOBEngine::Write(FileInfo* fileInfo, TjzbmTransaction* transaction, Word64& number,
                          std::uint32_t offset, std::uint32_t length, const void* source) {
  BlobOp op(fileInfo, transaction, number);
  Segment header = op.Load(number, true);
  // In 64 bits: a 32-bit sum would wrap past the limit.
  const std::uint64_t end = static_cast<std::uint64_t>(offset) + length;
  if (end > static_cast<std::uint64_t>(kMaxBlobSize))
    RaiseJzExceptionFmt<EjzServerException>(ServerStringTable, kErrorBlobSize,
                                            {static_cast<std::int64_t>(end)});
  op.CheckHeaderKind(header);
  CheckWritable(op, header);
  const std::uint32_t blobLength = BlobLengthOf(header);
  if (offset > blobLength) op.Raise(kErrorBlobOffset, offset, blobLength);
  if (length == 0) return;
  const auto newEnd = static_cast<std::uint32_t>(std::max<std::uint64_t>(end, blobLength));
  std::int32_t count = SegmentCountOf(header);
  const std::uint32_t maxSeg = fileInfo->MaxSegmentSize;

  LookupCursor cur(op, true);
  if (IsNoSegment(FirstLookupOf(header))) {
    const std::uint32_t size =
        std::min<std::uint64_t>(maxSeg, LookupEntriesFor(fileInfo, newEnd) * 12ull + 20);
    Segment lookup = op.NewSegment(size / 2, size, kKindLookup);
    PutNumber(header.p + 12, lookup.number);
    cur.Take(std::move(lookup));
  } else {
    cur.Open(FirstLookupOf(header));
  }

  bool haveCurrent = false;
  std::uint32_t pos = 0;
  std::uint64_t visited = 1;
  if (blobLength > 0) {
    pos = WalkToOffset(op, cur, offset, count, visited);
    haveCurrent = true;
  }

  const auto* src = static_cast<const unsigned char*>(source);
  std::uint32_t remaining = length;
  Word64 previous = kNoSegment;
  while (remaining > 0) {
    if (!haveCurrent) {
      Segment fresh = op.NewSegment(kSegmentUnit, std::min(maxSeg, remaining), kKindContent);
      PutNumber(cur.Entry(), fresh.number);
      jzbytes::PutU32(cur.Entry() + 8, 0);
      ++count;
      jzbytes::PutI32(header.p + 8, count);
      fresh.Reset();
      if (!IsNoSegment(previous)) op.SetNext(previous, GetNumber(cur.Entry()));
      pos = 0;
      haveCurrent = true;
    }
    Segment content = op.LoadContent(cur.EntrySegment(), true);
    const std::uint32_t room = content.length - kSegmentHeaderSize;
    const std::uint32_t used = cur.EntryUsed();
    if (used > room || pos > used) op.Corrupt(" Entry holds more bytes than its segment.");
    const std::uint32_t n = std::min(remaining, room - pos);
    std::memcpy(content.p + kSegmentHeaderSize + pos, src, n);
    src += n;
    remaining -= n;
    jzbytes::PutU32(cur.Entry() + 8, std::max(used, pos + n));
    Assert(remaining <= length, "BLOB writing is out of whack");
    previous = content.number;
    pos = 0;
    if (remaining == 0) break;
    if (cur.AtLastEntry()) {
      const Word64 next = GetNumber(cur.Current().p + 12);
      if (!IsNoSegment(next)) {
        cur.MoveTo(next);
        haveCurrent = !cur.EntryEmpty();
      } else {
        const std::uint32_t size =
            std::min<std::uint64_t>(maxSeg, LookupEntriesFor(fileInfo, remaining) * 12ull + 20);
        Segment lookup = op.NewSegment(size, size, kKindLookup);
        PutNumber(cur.Current().p + 12, lookup.number);
        cur.Take(std::move(lookup));
        haveCurrent = false;
      }
    } else {
      cur.Advance();
      haveCurrent = !cur.EntryEmpty();
    }
    if (haveCurrent && ++visited > EntryBound(count)) op.Corrupt(" Lookup chain longer than the BLOB.");
  }
  if (blobLength < newEnd) jzbytes::PutU32(header.p + 4, newEnd);
}

// ---------------------------------------------------------------------------------------------
// The older engine: every content segment but the last holds the fixed payload.

namespace {

// Moves the cursor from the first entry to entry index (0-based); false when the chain is shorter.
bool SkipEntries(LookupCursor& cur, std::uint32_t index, Word64* before) {
  for (std::uint32_t i = 0; i < index; ++i) {
    if (before != nullptr) *before = cur.EntrySegment();
    if (!cur.Advance()) return false;
  }
  return true;
}

// Builds a lookup chain with room for the entries a BLOB of size bytes needs, copies the old
// chain's count entries into it, frees the old chain and returns the new one's first segment.
Word64 RebuildLookupTable210(const BlobOp& op, const Segment& header, std::uint32_t size) {
  FileInfo* fi = op.File();
  const std::uint32_t n = FixedSegmentPosition(size, FixedSegmentPayload(fi)).segment;
  const std::uint32_t room = fi->MaxSegmentSize - kSegmentHeaderSize;
  const std::uint32_t perSegment = room / kLookupEntrySize;
  const std::int32_t count = SegmentCountOf(header);
  // The old entries first: the chain is checked before anything is made.
  std::vector<std::pair<Word64, std::uint32_t>> entries;
  std::vector<Word64> oldLookups;
  {
    LookupCursor old(op, false);
    if (old.Open(FirstLookupOf(header))) {
      oldLookups.push_back(old.CurrentNumber());
      for (std::int32_t i = 0; i < count; ++i) {
        if (old.EntryEmpty()) op.Corrupt(" Lookup entries end before the BLOB's data.");
        entries.emplace_back(old.EntrySegment(), old.EntryUsed());
        if (i + 1 == count) break;
        const Word64 before = old.CurrentNumber();
        if (!old.Advance()) op.Corrupt(" Lookup entries end before the BLOB's data.");
        if (!(old.CurrentNumber() == before)) oldLookups.push_back(old.CurrentNumber());
      }
      for (Word64 next = GetNumber(old.Current().p + 12); !IsNoSegment(next);
           next = GetNumber(old.Current().p + 12)) {
        old.MoveTo(next);
        oldLookups.push_back(next);
      }
    } else if (count > 0) {
      op.Corrupt(" BLOB has data but no lookup segment.");
    }
  }
  Word64 first = kNoSegment;
  Word64 last = kNoSegment;
  std::size_t copied = 0;
  const bool single = static_cast<std::uint64_t>(n) * kLookupEntrySize <= room;
  for (std::uint32_t left = n; left > 0 || IsNoSegment(first);) {
    const std::uint32_t take = single ? n : std::min(left, perSegment);
    const std::uint32_t bytes = std::max<std::uint32_t>(take, 1) * kLookupEntrySize + kSegmentHeaderSize;
    Segment s = op.NewSegment(bytes, bytes, single ? kKindLookup : kKindRebuiltLookup);
    const std::uint32_t slots = (s.length - kSegmentHeaderSize) / kLookupEntrySize;
    for (std::uint32_t i = 0; i < slots && copied < entries.size(); ++i, ++copied) {
      unsigned char* e = s.p + kSegmentHeaderSize + i * kLookupEntrySize;
      PutNumber(e, entries[copied].first);
      jzbytes::PutU32(e + 8, entries[copied].second);
    }
    if (IsNoSegment(first)) first = s.number;
    s.Reset();
    if (!IsNoSegment(last)) op.SetNext(last, s.number);
    last = s.number;
    left -= std::min(left, take);
    if (single) break;
  }
  if (copied < entries.size()) op.Corrupt(" Lookup chain cannot take the BLOB's entries.");
  std::set<std::uint64_t> freed;
  for (const Word64& l : oldLookups)
    if (freed.insert(l.Value()).second) op.Delete(l);
  return first;
}

}  // namespace

void Tjz210BLOBEngine::Read(FileInfo* fileInfo, TjzbmTransaction* transaction, Word64& number,
                            std::uint32_t offset, std::uint32_t length, const BLOBLinkReader& linkReader,
                            void* destination, std::uint32_t& bytesRead, std::int32_t& resultCode) {
  BlobOp op(fileInfo, transaction, number);
  Segment header;
  const std::uint32_t wanted =
      StartRead(op, header, offset, length, linkReader, destination, bytesRead, resultCode);
  if (wanted == 0) return;
  const std::int32_t count = SegmentCountOf(header);
  const std::uint32_t payload = FixedSegmentPayload(fileInfo);
  // Offset 0 starts at the first entry with nothing skipped.
  const std::uint32_t firstIndex = offset / payload;
  if (firstIndex >= EntryBound(count)) EndedEarly(op);
  LookupCursor cur(op, false);
  if (!cur.Open(FirstLookupOf(header)) || !SkipEntries(cur, firstIndex, nullptr)) EndedEarly(op);
  CopyFromEntries(op, cur, payload, offset % payload, std::uint64_t{firstIndex} + 1, count, wanted,
                  destination);
  bytesRead = wanted;
}

void Tjz210BLOBEngine::Truncate(FileInfo* fileInfo, TjzbmTransaction* transaction, Word64& number,
                                std::uint32_t newLength) {
  BlobOp op(fileInfo, transaction, number);
  Segment header;
  if (!StartTruncate(op, header, number, newLength)) return;
  const std::int32_t count = SegmentCountOf(header);
  if (newLength == 0) {
    FreeAllSegments(op, header);
    PutNumber(header.p + 12, kNoSegment);
    jzbytes::PutI32(header.p + 8, 0);
    jzbytes::PutU32(header.p + 4, 0);
    return;
  }
  const FixedPosition k = FixedSegmentPosition(newLength, FixedSegmentPayload(fileInfo));
  if (k.segment > EntryBound(count)) op.Corrupt(" Lookup entries end before the BLOB's data.");
  LookupCursor cur(op, true);
  Word64 previous = kNoSegment;
  if (!cur.Open(FirstLookupOf(header)) || !SkipEntries(cur, k.segment - 1, &previous) || cur.EntryEmpty())
    op.Corrupt(" Lookup entries end before the BLOB's data.");
  const Word64 oldSegment = cur.EntrySegment();
  {
    Segment old = op.LoadContent(oldSegment, true);
    if (k.used > cur.EntryUsed() || cur.EntryUsed() > old.length - kSegmentHeaderSize)
      op.Corrupt(" Entry holds more bytes than its segment.");
    Segment fresh = op.NewSegment(k.used + kSegmentHeaderSize, k.used + kSegmentHeaderSize, kKindContent);
    std::memcpy(fresh.p + kSegmentHeaderSize, old.p + kSegmentHeaderSize, k.used);
    PutNumber(cur.Entry(), fresh.number);
    jzbytes::PutU32(cur.Entry() + 8, k.used);
  }
  if (k.segment > 1) op.SetNext(previous, cur.EntrySegment());
  op.Delete(oldSegment);
  FreeAfter(op, cur, static_cast<std::int32_t>(k.segment), count);
  jzbytes::PutI32(header.p + 8, static_cast<std::int32_t>(k.segment));
  jzbytes::PutU32(header.p + 4, newLength);
}

void Tjz210BLOBEngine::Write(FileInfo* fileInfo, TjzbmTransaction* transaction, Word64& number,
                             std::uint32_t offset, std::uint32_t length, const void* source) {
  const std::uint64_t end = static_cast<std::uint64_t>(offset) + length;
  if (end > static_cast<std::uint64_t>(kMaxBlobSize))
    RaiseJzExceptionFmt<EjzServerException>(ServerStringTable, kErrorBlobSize,
                                            {static_cast<std::int64_t>(end)});
  BlobOp op(fileInfo, transaction, number);
  Segment header = op.LoadHeader(true);
  CheckWritable(op, header);
  const std::uint32_t blobLength = BlobLengthOf(header);
  if (offset > blobLength) op.Raise(kErrorBlobOffset, offset, blobLength);
  if (length == 0) return;
  const auto newEnd = static_cast<std::uint32_t>(std::max<std::uint64_t>(end, blobLength));
  if (newEnd > blobLength) PutNumber(header.p + 12, RebuildLookupTable210(op, header, newEnd));
  std::int32_t count = SegmentCountOf(header);
  const std::uint32_t payload = FixedSegmentPayload(fileInfo);
  std::uint32_t index = offset / payload;
  std::uint32_t within = offset % payload;
  LookupCursor cur(op, true);
  Word64 previous = kNoSegment;
  if (!cur.Open(FirstLookupOf(header)) || !SkipEntries(cur, index, &previous))
    op.Corrupt(" Lookup chain cannot take the BLOB's entries.");
  if (index == 0) previous = kNoSegment;
  const auto* src = static_cast<const unsigned char*>(source);
  std::uint32_t remaining = length;
  while (remaining > 0) {
    const std::uint32_t n = std::min(payload - within, remaining);
    if (index < static_cast<std::uint32_t>(count)) {
      if (cur.EntryEmpty()) op.Corrupt(" Lookup entries end before the BLOB's data.");
      const std::uint32_t used = cur.EntryUsed();
      // The fixed layout: every segment but the last is full.
      const std::uint32_t expected =
          index + 1 < static_cast<std::uint32_t>(count) ? payload : blobLength - index * payload;
      if (used != expected || within > used) op.Corrupt(" Entry does not follow the fixed layout.");
      Word64 segment = cur.EntrySegment();
      {
        Segment content = op.LoadContent(segment, true);
        if (used > content.length - kSegmentHeaderSize)
          op.Corrupt(" Entry holds more bytes than its segment.");
        if (content.length - kSegmentHeaderSize < within + n) {
          const std::uint32_t size = static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                         payload, static_cast<std::uint64_t>(used) + remaining)) +
                                     kSegmentHeaderSize;
          Segment larger = op.NewSegment(size, size, kKindContent);
          std::memcpy(larger.p + kSegmentHeaderSize, content.p + kSegmentHeaderSize, used);
          PutNumber(larger.p + 12, GetNumber(content.p + 12));
          const Word64 old = segment;
          segment = larger.number;
          PutNumber(cur.Entry(), segment);
          content.Reset();
          larger.Reset();
          if (!IsNoSegment(previous)) op.SetNext(previous, segment);
          op.Delete(old);
        }
      }
      Segment content = op.LoadContent(segment, true);
      std::memcpy(content.p + kSegmentHeaderSize + within, src, n);
      jzbytes::PutU32(cur.Entry() + 8, std::max(used, within + n));
      previous = segment;
    } else {
      if (!cur.EntryEmpty()) op.Corrupt(" Lookup chain longer than the BLOB.");
      Segment fresh = op.NewSegment(n + kSegmentHeaderSize, n + kSegmentHeaderSize, kKindContent);
      std::memcpy(fresh.p + kSegmentHeaderSize, src, n);
      PutNumber(cur.Entry(), fresh.number);
      jzbytes::PutU32(cur.Entry() + 8, n);
      ++count;
      jzbytes::PutI32(header.p + 8, count);
      fresh.Reset();
      if (!IsNoSegment(previous)) op.SetNext(previous, cur.EntrySegment());
      previous = cur.EntrySegment();
    }
    src += n;
    remaining -= n;
    within = 0;
    ++index;
    if (remaining > 0 && !cur.Advance()) op.Corrupt(" Lookup chain cannot take the BLOB's entries.");
  }
  if (blobLength < newEnd) jzbytes::PutU32(header.p + 4, newEnd);
}

namespace unit_jztbblob {

namespace {
bool g_started = false;
}

void Initialize() {
  if (g_started) return;
  BLOBEngine = new TjzBLOBEngine;
  BLOBEngine210 = new Tjz210BLOBEngine;
  g_started = true;
}

void Finalize() {
  if (!g_started) return;
  g_started = false;
  FreeAndNil(BLOBEngine);
  FreeAndNil(BLOBEngine210);
}

}  // namespace unit_jztbblob
