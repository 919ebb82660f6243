#include "engine/jzsrmgr.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "classlib/sysutils.h"
#include "engine/jzllexcp.h"
#include "platform/bytes.h"
#include "platform/codepage.h"
#include "platform/resources.h"

TjzStringResource* StringReaderTable = nullptr;

namespace {

constexpr std::int32_t kStringNotFound = 1;
constexpr std::int32_t kCannotLock = 2;
constexpr std::int32_t kResourceNotFound = 3;
constexpr std::int32_t kCannotOpen = 4;
constexpr std::int32_t kInvalidResource = 5;

constexpr std::size_t kMaxResourceName = 255;
constexpr std::int64_t kHeaderSize = 8;
constexpr std::int64_t kEntrySize = 12;

// The reader's own texts, for the one case where its table cannot give them: while
// StringReaderTable itself is being opened, or is the table that failed. They are the rows 1-5 of
// "JZSRMGR_STRINGS".
const char* OwnText(std::int32_t id) {
  switch (id) {
    case kStringNotFound:
      return "String not found: %d";
    case kCannotLock:
      return "Cannot lock resource";
    case kResourceNotFound:
      return "String resource not found: %s";
    case kCannotOpen:
      return "Unable to open string resource: %s";
    default:
      return "Invalid KLString resource";
  }
}

// Raises EjzStringResourceError with text id of the reader's table, formatted with args.
[[noreturn]] void RaiseReaderError(const TjzStringResource* source, std::int32_t id, const TVarRecs& args) {
  std::string text;
  if (StringReaderTable != nullptr && StringReaderTable != source) {
    try {
      text = StringReaderTable->GetText(id);
    } catch (const Exception&) {
      // The reader's table failing too must not hide the first error.
      text.clear();
    }
  }
  if (text.empty()) text = OwnText(id);
  throw EjzStringResourceError(Format(text, args));
}

}  // namespace

// Holds the resource data locked for one lookup.
class TjzStringResource::DataLock {
 public:
  explicit DataLock(TjzStringResource& owner) : owner_(owner) { owner_.Lock(); }
  ~DataLock() { owner_.Unlock(); }
  DataLock(const DataLock&) = delete;
  DataLock& operator=(const DataLock&) = delete;

 private:
  TjzStringResource& owner_;
};

TjzStringResource::TjzStringResource(HMODULE module, std::string_view resource_name) {
  SetResource(module, resource_name);
}

TjzStringResource::~TjzStringResource() {
  Close();
}

void TjzStringResource::SetResource(HMODULE module, std::string_view resource_name) {
  TjzPadlockGuard guard(padlock_);
  Close();
  if (!resource_name.empty()) Open(module, resource_name);
}

void TjzStringResource::Open(HMODULE module, std::string_view resource_name) {
  FindAndLoad(module, resource_name);
  try {
    DataLock lock(*this);
    Validate();
  } catch (...) {
    // A table that cannot be read is not kept: the object is left closed, holding nothing.
    Close();
    throw;
  }
}

void TjzStringResource::FindAndLoad(HMODULE module, std::string_view resource_name) {
  const std::string name(resource_name.substr(0, std::min(resource_name.size(), kMaxResourceName)));
  HRSRC found = FindResource(module, name.c_str(), RT_RCDATA);
  if (found == nullptr) RaiseReaderError(this, kResourceNotFound, {name});
  HGLOBAL loaded = LoadResource(module, found);
  if (loaded == nullptr) RaiseReaderError(this, kCannotOpen, {name});
  loaded_ = loaded;
  size_ = SizeofResource(module, found);
}

void TjzStringResource::Close() {
  while (lock_depth_ > 0) Unlock();
  if (loaded_ != nullptr) FreeResource(loaded_);
  loaded_ = nullptr;
  size_ = 0;
}

void TjzStringResource::Lock() {
  padlock_.Lock();
  const void* data = loaded_ != nullptr ? LockResource(loaded_) : nullptr;
  if (data == nullptr) {
    padlock_.Unlock();
    RaiseReaderError(this, kCannotLock, {});
  }
  data_ = static_cast<const unsigned char*>(data);
  ++lock_depth_;
}

void TjzStringResource::Unlock() {
  if (lock_depth_ > 0 && --lock_depth_ == 0) data_ = nullptr;
  padlock_.Unlock();
}

std::int32_t TjzStringResource::Count() const {
  return jzbytes::GetI32(data_ + 4);
}

TjzStringResource::Entry TjzStringResource::EntryAt(std::int32_t index) const {
  const unsigned char* p = data_ + kHeaderSize + kEntrySize * index;
  return Entry{jzbytes::GetI32(p), jzbytes::GetI32(p + 4), jzbytes::GetI32(p + 8)};
}

void TjzStringResource::Validate() const {
  // The signature is what the layout promises; the rest is checked as well so that no lookup can
  // read outside the resource, whoever made it.
  const std::int64_t size = size_;
  if (size < kHeaderSize || std::memcmp(data_, "STR0", 4) != 0) RaiseReaderError(this, kInvalidResource, {});
  const std::int32_t count = Count();
  if (count < 0 || kHeaderSize + kEntrySize * count > size) RaiseReaderError(this, kInvalidResource, {});
  for (std::int32_t i = 0; i < count; ++i) {
    const Entry entry = EntryAt(i);
    const bool in_bounds =
        entry.offset >= 0 && entry.length >= 0 &&
        static_cast<std::int64_t>(entry.offset) + 2 * static_cast<std::int64_t>(entry.length) <= size;
    // Bisection needs strictly ascending ids.
    const bool ascending = i == 0 || EntryAt(i - 1).id < entry.id;
    if (!in_bounds || !ascending || !Convert(entry)) RaiseReaderError(this, kInvalidResource, {});
  }
}

bool TjzStringResource::FindEntry(std::int32_t id, Entry& entry) const {
  Assert(data_ != nullptr, "Lock not obtained on string resource");
  std::int32_t low = 0;
  std::int32_t high = Count() - 1;
  while (low <= high) {
    const auto middle = static_cast<std::int32_t>((static_cast<std::int64_t>(low) + high) / 2);
    const Entry candidate = EntryAt(middle);
    if (candidate.id == id) {
      entry = candidate;
      return true;
    }
    if (candidate.id < id) {
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  if (report_missing_) RaiseReaderError(this, kStringNotFound, {id});
  return false;
}

std::optional<std::string> TjzStringResource::Convert(const Entry& entry) const {
  if (entry.offset < 0 || entry.length < 0 ||
      static_cast<std::int64_t>(entry.offset) + 2 * static_cast<std::int64_t>(entry.length) > size_) {
    return std::nullopt;
  }
  std::u16string units(static_cast<std::size_t>(entry.length), u'\0');
  const unsigned char* p = data_ + entry.offset;
  for (std::size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(jzbytes::GetU16(p + 2 * i));
  return Utf16ToCodePage(units, CP_ACP);
}

std::string TjzStringResource::GetText(std::int32_t id) {
  DataLock lock(*this);
  Entry entry;
  if (!FindEntry(id, entry)) return {};
  // A text the ANSI page cannot show (only possible after a change of page) reads as missing.
  return Convert(entry).value_or(std::string());
}

char* TjzStringResource::GetTextBuf(std::int32_t id, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return buffer;
  // The buffer holds an empty text even when the lookup raises.
  buffer[0] = '\0';
  DataLock lock(*this);
  Entry entry;
  std::string text;
  if (FindEntry(id, entry)) text = Convert(entry).value_or(std::string());
  // The ANSI page is single-byte: dropping units from the end until the text and its NUL fit is
  // cutting the converted text to size - 1 bytes.
  const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size) - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return buffer;
}

void OpenStringTable(TjzStringResource*& table, const char* resource_name) {
  if (table == nullptr) table = new TjzStringResource(MainInstance(), resource_name);
}

namespace unit_jzsrmgr {

void Initialize() {
  OpenStringTable(StringReaderTable, "JZSRMGR_STRINGS");
}

void Finalize() {
  FreeAndNil(StringReaderTable);
}

}  // namespace unit_jzsrmgr
