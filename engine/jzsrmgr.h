#pragma once
// The message-table reader: numbered texts kept in named STR0 resources of a module, and the
// table object of the reader's own errors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "classlib/system.h"
#include "engine/jzllbase.h"
#include "platform/wintypes.h"

// Reads the texts of one message table, a resource of type RCDATA in the STR0 layout:
//   "STR0"; Count (int32 LE); Count entries of (Id, TextOffset, TextLength), each int32 LE, ids
//   strictly ascending, TextOffset counted in bytes from the start of the resource and TextLength
//   in UTF-16 units; then the texts as UTF-16LE, with no terminators.
// The resource is opened at construction and stays loaded for the object's life; its data is
// locked only for the duration of one lookup. Texts come back in the ANSI code page.
//
// Errors: EjzStringResourceError with a text of the reader's own table (StringReaderTable) --
// "String resource not found: %s" (3), "Unable to open string resource: %s" (4), "Cannot lock
// resource" (2), "Invalid KLString resource" (5) for a resource that is not a well-formed STR0
// table, "String not found: %d" (1) for a missing id when ReportMissing is set. After any of them
// the object holds no lock and stays usable: a failed open leaves it closed, and SetResource may
// be called again.
// Thread: GetText and GetTextBuf from any thread, serialised by the object's padlock. SetResource
// and destruction only while no other thread is inside a lookup.
// Ownership: an ordinary heap object; free it with Free() or FreeAndNil.
class TjzStringResource : public TObject {
 public:
  // Opens the named resource of the module (nothing when the name is empty).
  // Raises EjzStringResourceError as above; nothing is left held.
  TjzStringResource(HMODULE module, std::string_view resource_name);
  ~TjzStringResource() override;

  // Closes the current resource, then opens the named one (nothing when the name is empty).
  void SetResource(HMODULE module, std::string_view resource_name);

  // The text of the id; empty when the id is missing (unless ReportMissing).
  // Raises "Cannot lock resource" (2) when the object holds no resource.
  std::string GetText(std::int32_t id);
  // Copies the text of the id into buffer, cut at the end so that the text and its NUL fit in
  // size bytes (an empty text when the id is missing); returns buffer. A size of 0 or less writes
  // nothing. REQUIRES: buffer holds size bytes.
  char* GetTextBuf(std::int32_t id, char* buffer, int size);

  // When set, a missing id raises "String not found: %d" (1) instead of giving an empty text.
  bool ReportMissing() const { return report_missing_; }
  void SetReportMissing(bool value) { report_missing_ = value; }

  // True while a resource is open.
  bool IsOpen() const { return loaded_ != nullptr; }
  // True while the resource data is locked or the padlock held (inside a lookup only).
  bool Locked() const { return data_ != nullptr || padlock_.Locked(); }

 private:
  struct Entry {
    std::int32_t id;
    std::int32_t offset;
    std::int32_t length;
  };
  class DataLock;

  void Open(HMODULE module, std::string_view resource_name);
  void FindAndLoad(HMODULE module, std::string_view resource_name);
  void Close();
  void Lock();
  void Unlock();
  // Checks the whole layout against the resource size; raises text 5 when it does not hold.
  void Validate() const;
  std::int32_t Count() const;
  Entry EntryAt(std::int32_t index) const;
  // REQUIRES: data locked. Returns false for a missing id (or raises text 1, see ReportMissing).
  bool FindEntry(std::int32_t id, Entry& entry) const;
  // The entry's text in the ANSI page; nullopt when it lies outside the resource or does not map.
  std::optional<std::string> Convert(const Entry& entry) const;

  bool report_missing_ = false;
  TjzPadlock padlock_;
  HGLOBAL loaded_ = nullptr;             // the loaded resource; nullptr when closed
  std::uint32_t size_ = 0;               // bytes of the loaded resource
  const unsigned char* data_ = nullptr;  // guarded by padlock_; set between Lock and Unlock only
  int lock_depth_ = 0;                   // guarded by padlock_; nested Locks of the holder
};

// The table of the reader's own error texts ("JZSRMGR_STRINGS", ids 1-6); nullptr outside the
// unit's life. While it is missing the reader words its errors itself, in the same texts.
extern TjzStringResource* StringReaderTable;

// Start-up helper of the units that own a message table: creates the table object over the
// program's resource of that name, unless the unit already made it. Raises as the constructor does.
void OpenStringTable(TjzStringResource*& table, const char* resource_name);

// Unit start-up and exit, called from InitializeUnits / FinalizeUnits only.
namespace unit_jzsrmgr {
// Creates StringReaderTable. Raises EjzStringResourceError when the resource is missing or bad.
void Initialize();
// Frees StringReaderTable.
void Finalize();
}  // namespace unit_jzsrmgr
