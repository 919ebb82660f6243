#pragma once
// Test doubles of the storage side: table files held in memory behind the file hooks (with
// failures on demand), and a temporary store in memory.

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine-storage/jzsrbase.h"
#include "tests/support/bytes.h"
#include "tests/support/raise.h"

using jztest::Bytes;

// Expects an EjzServerException of the id, and its text when one is given.
inline void ExpectServerError(const std::function<void()>& act, std::int32_t id,
                              const std::string& text = "") {
  jztest::ExpectRaise<EjzServerException>(act, [&](const EjzServerException& e) {
    EXPECT_EQ(e.ErrorCode(), id) << e.Message();
    if (!text.empty()) {
      EXPECT_EQ(e.Message(), text);
    }
  });
}

class MemoryFiles : public TjzTableFileHooks {
 public:
  std::map<std::string, Bytes> files;
  std::set<std::string> read_only;
  std::string volume = "NTFS";  // empty: the volume cannot be asked
  bool fail_open = false;
  bool fail_close = false;
  bool fail_position = false;
  bool fail_read = false;
  int short_by = 0;  // reads return this many bytes fewer than asked (when there are that many)
  int opens = 0;
  int closes = 0;
  std::vector<std::string> opened;  // paths, in order
  std::uint8_t last_open_mode = 0xFF;

  std::intptr_t Open(const std::string& path, std::uint8_t openMode, std::uint8_t shareMode, bool create,
                     bool writeThrough) override {
    if (fail_open || (!create && files.count(path) == 0))
      throw EjzTableFileError(kErrorFileOpen, "open " + path);
    last_open_mode = openMode;
    opened.push_back(path);
    ++opens;
    handles_.push_back({path, 0, true});
    return static_cast<std::intptr_t>(handles_.size());
  }
  void Close(std::intptr_t handle) override {
    ++closes;
    At(handle).open = false;
    if (fail_close) throw EjzTableFileError(kErrorFileClose, "close");
  }
  void Position(std::intptr_t handle, std::uint64_t position) override {
    if (fail_position) throw EjzTableFileError(kErrorFilePosition, "position");
    At(handle).position = position;
  }
  std::uint32_t Read(std::intptr_t handle, std::uint32_t count, void* buffer) override {
    if (fail_read) throw EjzTableFileError(kErrorFileRead, "read");
    Handle& h = At(handle);
    const Bytes& data = files[h.path];
    std::uint64_t n =
        h.position >= data.size() ? 0 : std::min<std::uint64_t>(count, data.size() - h.position);
    if (short_by > 0 && n >= static_cast<std::uint64_t>(short_by)) n -= static_cast<std::uint64_t>(short_by);
    if (n > 0) std::memcpy(buffer, data.data() + h.position, n);
    h.position += n;
    return static_cast<std::uint32_t>(n);
  }
  bool IsReadOnly(const std::string& path) override { return read_only.count(path) != 0; }
  bool VolumeFileSystem(const std::string& path, std::string& name) override {
    if (volume.empty()) return false;
    name = volume;
    return true;
  }
  bool ResolvePath(const std::string& path, std::string& resolved) override {
    if (files.count(path) == 0 && dirs.count(path) == 0) return false;
    auto link = links.find(path);
    resolved = link != links.end() ? link->second : path;
    return true;
  }
  std::set<std::string> dirs;
  std::map<std::string, std::string> links;  // path -> what it resolves to
  int OpenHandles() const {
    int n = 0;
    for (const Handle& h : handles_) n += h.open ? 1 : 0;
    return n;
  }

 private:
  struct Handle {
    std::string path;
    std::uint64_t position;
    bool open;
  };
  Handle& At(std::intptr_t handle) { return handles_.at(static_cast<std::size_t>(handle - 1)); }
  std::vector<Handle> handles_;
};

class MemoryTempStorage : public TjzTempStorage {
 public:
  explicit MemoryTempStorage(std::size_t capacity, std::size_t block_size)
      : capacity_(capacity), size_(block_size) {}
  bool IsFull() override { return blocks.size() >= capacity_; }
  bool HasRoomFor(int n) override { return blocks.size() + static_cast<std::size_t>(n) <= capacity_; }
  void FetchBlock(std::int32_t position, void* destination) override {
    std::memcpy(destination, blocks.at(position).data(), size_);
  }
  void DropBlock(std::int32_t position) override { blocks.erase(position); }
  std::int32_t StoreBlock(const void* source) override {
    const auto* p = static_cast<const unsigned char*>(source);
    blocks[next_] = Bytes(p, p + size_);
    return next_++;
  }
  std::map<std::int32_t, Bytes> blocks;

 private:
  std::size_t capacity_;
  std::size_t size_;
  std::int32_t next_ = 1;
};

// A table file header block written out byte by byte from the layout (block size 4096, shift 12).
inline Bytes HeaderBlock(std::uint32_t used_blocks, bool scrambled, std::uint32_t block_size = 4096) {
  Bytes b(block_size, 0);
  const unsigned char fixed[] = {'J', 'Z', 0x02, 'H', 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
  std::memcpy(b.data(), fixed, sizeof fixed);
  b[16] = static_cast<unsigned char>(block_size);
  b[17] = static_cast<unsigned char>(block_size >> 8);
  b[18] = static_cast<unsigned char>(block_size >> 16);
  b[20] = scrambled ? 1 : 0;
  int shift = 0;
  while ((1u << shift) < block_size) ++shift;
  b[24] = static_cast<unsigned char>(shift);
  b[28] = static_cast<unsigned char>(used_blocks);
  b[29] = static_cast<unsigned char>(used_blocks >> 8);
  b[56] = 0x11, b[57] = 0x22, b[58] = 0x33, b[59] = 0x44;
  b[60] = 0x55, b[61] = 0x66, b[62] = 0x77, b[63] = 0x08;
  b[120] = 0x34, b[121] = 0x53;  // 21300: version 2.13
  return b;
}

// A segment allocator over the BLOB blocks of a file: segments are placed one after another in
// each block (64-byte units from offset 28), and every segment handed out or given back is
// recorded, so a test can see exactly what an engine freed.
class TestSegmentAllocator : public TjzBLOBResourceManager {
 public:
  // Blocks first ... last of the file take new segments, starting at the given offset in the first.
  TestSegmentAllocator(std::uint32_t first, std::uint32_t last, std::uint32_t start = 28)
      : block_(first), last_(last), next_(start) {}

  void NewSegment(FileInfo* fileInfo, TjzbmTransaction* transaction, Word64& blobNumber,
                  std::uint32_t minimumSize, std::uint32_t& size) override {
    ++calls;
    asked.push_back({minimumSize, size});
    std::uint32_t granted = size < minimumSize ? minimumSize : size;
    granted = (granted + 63) / 64 * 64;
    if (granted > fileInfo->MaxSegmentSize) granted = fileInfo->MaxSegmentSize;
    if (next_ + granted > fileInfo->BlockSize) {
      ++block_;
      next_ = 28;
    }
    if (block_ > last_) throw EOutOfMemory("test file is full");
    TjzBlockRelease release;
    void* block = fileInfo->BufferManager->ReadBufferedBlockFor(fileInfo, block_, release, true, transaction);
    auto* p = static_cast<unsigned char*>(block) + next_;
    p[2] = static_cast<unsigned char>(granted);
    p[3] = static_cast<unsigned char>(granted >> 8);
    release(block);
    blobNumber = Word64::Of(static_cast<std::uint64_t>(block_) * fileInfo->BlockSize + next_);
    next_ += granted;
    size = granted;
    live.insert(blobNumber.Value());
  }
  void DeleteSegment(FileInfo* fileInfo, TjzbmTransaction* transaction, Word64 blobNumber) override {
    deleted.push_back(blobNumber.Value());
    if (live.erase(blobNumber.Value()) == 0) foreign_deletes.push_back(blobNumber.Value());
  }

  int calls = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> asked;  // (minimum, size) of each request
  std::set<std::uint64_t> live;
  std::vector<std::uint64_t> deleted;
  std::vector<std::uint64_t> foreign_deletes;  // numbers given back that were never handed out

 private:
  std::uint32_t block_;
  std::uint32_t last_;
  std::uint32_t next_;
};
