/*
 * Answers registry opens and queries, read-only, from a text file of bracketed key sections and
 * name=value lines. An open turns the root or parent handle and the sub-key into a folded path,
 * parses the whole source afresh, and stores a copy of the key's values under a new handle.
 * Queries read only that copy, so later changes to the source reach a program when it opens the
 * key again. Test contents, while set, stand in for the file. One mutex guards the handle table
 * and the test contents, and is not held while the file is read.
 */
#include "platform/registry.h"
#include "platform/registry_testing.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/codepage.h"
#include "platform/oscalls.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/sync.h"

namespace {

struct Value {
  DWORD type = REG_SZ;
  std::string text;  // UTF-8, for REG_SZ
  DWORD number = 0;  // for REG_DWORD
};

// Value names folded for comparison -> values.
using Values = std::map<std::string, Value>;

// A key path as folded components, the root first ("HKEY_LOCAL_MACHINE", "SOFTWARE", ...).
using KeyPath = std::vector<std::string>;

struct Contents {
  bool bad = false;                // the file breaks the format: every open fails
  // Parents of a named key get no entry of their own; KeyExists infers them from the longer paths.
  std::map<KeyPath, Values> keys;  // keys named by a section (or the test contents)
};

// Folds a name for comparison: in the ANSI page, upper-cased. A name from UTF-8 that the page
// cannot hold keeps its bytes behind a marker, so it never matches a caller's ANSI name.
std::string FoldAnsi(std::string_view ansi) {
  std::string out(ansi);
  // The cast to unsigned char keeps bytes above 0x7F from reaching AnsiUpper as negative numbers
  // where char is signed.
  for (char& c : out) c = static_cast<char>(AnsiUpper(static_cast<unsigned char>(c)));
  return out;
}
std::string FoldUtf8(std::string_view utf8) {
  // A failed conversion is an ordinary outcome here, so the caller's last-error value is put back
  // after it.
  const DWORD saved = GetLastError();
  std::optional<std::string> ansi = Utf8ToCodePage(utf8);
  SetLastError(saved);
  if (ansi) return FoldAnsi(*ansi);
  return std::string("\x01") + std::string(utf8);
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The canonical root of a root name, or empty.
std::string RootOfName(std::string_view folded) {
  if (folded == "HKEY_LOCAL_MACHINE" || folded == "HKLM") return "HKEY_LOCAL_MACHINE";
  if (folded == "HKEY_CURRENT_USER" || folded == "HKCU") return "HKEY_CURRENT_USER";
  if (folded == "HKEY_CLASSES_ROOT" || folded == "HKCR") return "HKEY_CLASSES_ROOT";
  if (folded == "HKEY_USERS" || folded == "HKU") return "HKEY_USERS";
  return std::string();
}

// An empty result means the handle is not a predefined root; callers then look it up in the table
// of open keys.
std::string RootOfHandle(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
  if (key == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
  if (key == HKEY_CLASSES_ROOT) return "HKEY_CLASSES_ROOT";
  if (key == HKEY_USERS) return "HKEY_USERS";
  return std::string();
}

// Appends the components of a backslash-separated path (empty components are skipped).
template <typename Fold>
void AppendComponents(std::string_view path, KeyPath* out, Fold fold) {
  while (!path.empty()) {
    const std::size_t cut = path.find('\\');
    const std::string_view part = path.substr(0, cut);
    // Leading, doubled and trailing backslashes vanish here: "\A\\B\" gives the two components A
    // and B. Components are added after whatever the path already holds, which is how a sub-key
    // extends its parent.
    if (!part.empty()) out->push_back(fold(part));
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
}

// A full path from the file or the test contents: a root, then the rest. False when the root is
// not one of the known ones.
bool ParseFullPath(std::string_view utf8_path, KeyPath* out) {
  KeyPath parts;
  AppendComponents(utf8_path, &parts, FoldUtf8);
  if (parts.empty()) return false;
  const std::string root = RootOfName(parts.front());
  if (root.empty()) return false;
  // Short and long root names end up as one spelling, so [HKLM\X] and [HKEY_LOCAL_MACHINE\X] are
  // the same key.
  parts.front() = root;
  *out = std::move(parts);
  return true;
}

// A quoted text from the position after its opening quote; advances past the closing quote.
bool ParseQuoted(std::string_view line, std::size_t* at, std::string* out) {
  out->clear();
  for (std::size_t i = *at; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      *at = i + 1;
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= line.size() || (line[i + 1] != '"' && line[i + 1] != '\\')) return false;
      ++i;
    }
    out->push_back(line[i]);
  }
  return false;  // no closing quote
}

bool ParseDword(std::string_view hex, DWORD* out) {
  // Eight hex digits fill 32 bits, so the shift below cannot push a digit out. "1F" gives 1, then
  // 1 << 4 | 15 = 31.
  if (hex.empty() || hex.size() > 8) return false;
  DWORD value = 0;
  for (char c : hex) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value << 4 | digit;
  }
  *out = value;
  return true;
}

// One value line: name, '=', value. False when it breaks the format.
bool ParseValueLine(std::string_view line, std::string* name, Value* value) {
  std::size_t at = 0;
  // Needs a line that is not empty; ParseFile drops blank lines before it calls this.
  if (line[0] == '"') {
    at = 1;
    if (!ParseQuoted(line, &at, name)) return false;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at >= line.size() || line[at] != '=') return false;
  } else {
    // An unquoted name ends at the first '=', and later ones belong to the value: a=b=c gives the
    // name a and the text b=c. A name that contains '=' has to be quoted.
    at = line.find('=');
    if (at == std::string_view::npos) return false;
    *name = std::string(Trim(line.substr(0, at)));
    if (name->empty()) return false;
    // Only the unquoted @ stands for the default value; a quoted "@" stays a value of that name.
    // The empty name matches what RegQueryValueEx looks up for a null value name.
    if (*name == "@") name->clear();  // the key's default value
  }
  const std::string_view rest = Trim(line.substr(at + 1));
  *value = Value{};
  if (!rest.empty() && rest.front() == '"') {
    std::size_t end = 1;
    if (!ParseQuoted(rest, &end, &value->text)) return false;
    // Only blanks may follow the closing quote, so a remark after a quoted value breaks the
    // format.
    return Trim(rest.substr(end)).empty();
  }
  if (rest.substr(0, 6) == "dword:") {
    value->type = REG_DWORD;
    return ParseDword(rest.substr(6), &value->number);
  }
  // Anything else is taken as it stands, without escapes: n=5 ; note stores the text "5 ; note",
  // since remarks are recognised only at the start of a line.
  value->text = std::string(rest);
  return true;
}

constexpr std::int64_t kMaxFileSize = 1 << 20;

Contents ParseFile(std::string_view text) {
  Contents contents;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  {
    const DWORD saved = GetLastError();
    // The converted text is thrown away; only whether the conversion succeeds matters. It runs on
    // the whole text at once, so one malformed sequence anywhere, even in a remark, makes the file
    // bad.
    const bool valid = Utf8ToCodePage(text, CP_UTF8).has_value();
    SetLastError(saved);
    if (!valid) {
      contents.bad = true;
      return contents;
    }
  }
  Values* current = nullptr;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline; then the whole rest is consumed, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      KeyPath path;
      if (line.back() != ']' || !ParseFullPath(line.substr(1, line.size() - 2), &path)) {
        contents.bad = true;
        return contents;
      }
      // A section that appears twice continues the first one rather than replacing it, and a value
      // name repeated within a key, in any letter case, keeps the last value.
      current = &contents.keys[path];
      continue;
    }
    std::string name;
    Value value;
    // A value line ahead of the first section has no key to go to and counts as a format error.
    if (current == nullptr || !ParseValueLine(line, &name, &value)) {
      contents.bad = true;
      return contents;
    }
    (*current)[FoldUtf8(name)] = std::move(value);
  }
  return contents;
}

// Reads the registry file. A missing file is an empty registry; one that cannot be read, or is
// too large, is bad.
Contents ReadFileContents() {
  Contents contents;
  const std::string path = RegistryFilePath();
  if (path.empty()) return contents;
  const DWORD saved = GetLastError();
  HANDLE file = CreateFile(path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  if (file == nullptr) {
    // Read before the caller's last-error value is restored, which would overwrite it.
    const DWORD error = GetLastError();
    SetLastError(saved);
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) contents.bad = true;
    return contents;
  }
  std::string bytes;
  std::int64_t size = 0;
  bool ok = GetFileSizeEx(file, &size) && size <= kMaxFileSize;
  if (ok) {
    bytes.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
      DWORD got = 0;
      // One read may return less than asked, so the loop goes on from what has arrived. A read of
      // 0 bytes before the expected size, as when the file shrank meanwhile, counts as failure;
      // without that test the loop would never end.
      ok = ReadFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &got) && got > 0;
      done += got;
    }
  }
  CloseHandle(file);
  // Restored after CloseHandle, so that nothing the file calls set remains visible to the caller.
  SetLastError(saved);
  if (!ok) {
    contents.bad = true;
    return contents;
  }
  return ParseFile(bytes);
}

struct OpenKey {
  KeyPath path;
  Values values;
};

struct State {
  // Guards all the members below. It is not recursive, so CurrentContents must not be called with
  // it held.
  std::mutex lock;
  std::unique_ptr<Contents> test_contents;  // replaces the file while set
  std::map<std::uintptr_t, OpenKey> open;
  std::uintptr_t next_handle = 0x100;
};

// Never destroyed: the units' exit code may still close keys.
State& TheState() {
  static State* state = new State;
  return *state;
}

Contents CurrentContents() {
  {
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    // Returned as a copy, so the caller can go on using it after the lock is released, even if a
    // test replaces the contents.
    if (state.test_contents) return *state.test_contents;
  }
  return ReadFileContents();
}

// True when the path names a key: one of the contents, or a key above one.
bool KeyExists(const Contents& contents, const KeyPath& path, Values* values) {
  bool exists = false;
  for (const auto& [key, key_values] : contents.keys) {
    // Compares whole components: with only [HKLM\A\B] in the file, HKLM\A exists with no values,
    // while HKLM\AB does not exist.
    if (key.size() < path.size() || !std::equal(path.begin(), path.end(), key.begin())) continue;
    exists = true;
    if (key.size() == path.size()) *values = key_values;
  }
  return exists;
}

}  // namespace

std::string RegistryFilePath() {
  const char* explicit_path = Os().env_value("JAZMER_REGISTRY");
  // A variable set to the empty string counts as unset, here and for the two below; the first that
  // has text decides.
  if (explicit_path != nullptr && *explicit_path != '\0') return explicit_path;
  const char* config = Os().env_value("XDG_CONFIG_HOME");
  if (config != nullptr && *config != '\0') return std::string(config) + "/jazmer/registry.txt";
  const char* home = Os().env_value("HOME");
  if (home != nullptr && *home != '\0') return std::string(home) + "/.config/jazmer/registry.txt";
  return std::string();
}

LONG RegOpenKeyEx(HKEY key, const char* sub_key, DWORD options, REGSAM access, HKEY* result) {
  if (result == nullptr || options != 0) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  // Only the two write rights are refused; other access bits have no effect.
  if ((access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0) return ERROR_ACCESS_DENIED;
  KeyPath path;
  const std::string root = RootOfHandle(key);
  if (!root.empty()) {
    path.push_back(root);
  } else {
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    auto found = state.open.find(reinterpret_cast<std::uintptr_t>(key));
    if (found == state.open.end()) return ERROR_INVALID_HANDLE;
    // The path is copied because the lock ends with this block: CurrentContents takes it again,
    // and another thread may close the parent meanwhile.
    path = found->second.path;
  }
  if (sub_key != nullptr) AppendComponents(sub_key, &path, FoldAnsi);
  const Contents contents = CurrentContents();
  if (contents.bad) return ERROR_BADDB;
  OpenKey opened;
  opened.path = path;
  // Applies to roots as well: opening a root fails when no section lies at or under it.
  if (!KeyExists(contents, path, &opened.values)) return ERROR_FILE_NOT_FOUND;
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.lock);
  const std::uintptr_t handle = state.next_handle;
  // Numbers only go up, so a closed handle is not handed out again and its later use is reported
  // as invalid.
  state.next_handle += 4;
  state.open.emplace(handle, std::move(opened));
  *result = reinterpret_cast<HKEY>(handle);
  return ERROR_SUCCESS;
}

LONG RegQueryValueEx(HKEY key, const char* value_name, DWORD* reserved, DWORD* type, BYTE* data,
                     DWORD* size) {
  if (reserved != nullptr || (data != nullptr && size == nullptr)) return ERROR_INVALID_PARAMETER;
  Value value;
  {
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    auto found = state.open.find(reinterpret_cast<std::uintptr_t>(key));
    if (found == state.open.end()) {
      // A root has no values of its own here.
      return RootOfHandle(key).empty() ? ERROR_INVALID_HANDLE : ERROR_FILE_NOT_FOUND;
    }
    auto named = found->second.values.find(FoldAnsi(value_name != nullptr ? value_name : ""));
    if (named == found->second.values.end()) return ERROR_FILE_NOT_FOUND;
    // Copied out so that the conversion below runs without the lock, and a concurrent close cannot
    // take the value away.
    value = named->second;
  }
  std::string bytes;
  if (value.type == REG_DWORD) {
    bytes.assign(reinterpret_cast<const char*>(&value.number), sizeof value.number);
  } else {
    const DWORD saved = GetLastError();
    std::optional<std::string> ansi = Utf8ToCodePage(value.text);
    SetLastError(saved);
    if (!ansi) return ERROR_NO_UNICODE_TRANSLATION;
    bytes = std::move(*ansi);
    // The terminator counts in the size: the text abc needs 4 bytes.
    bytes.push_back('\0');
  }
  // Set before the size check, so a caller whose buffer is too small learns the type together with
  // the size needed.
  if (type != nullptr) *type = value.type;
  if (size == nullptr) return ERROR_SUCCESS;
  const DWORD needed = static_cast<DWORD>(bytes.size());
  // With a null data pointer this is skipped and the call succeeds, giving just the size needed.
  if (data != nullptr && *size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (data != nullptr) std::copy(bytes.begin(), bytes.end(), data);
  *size = needed;
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (!RootOfHandle(key).empty()) return ERROR_SUCCESS;
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.open.erase(reinterpret_cast<std::uintptr_t>(key)) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

void SetRegistryContents(const RegistryContents& contents) {
  auto made = std::make_unique<Contents>();
  for (const auto& [path_text, values] : contents) {
    KeyPath path;
    if (!ParseFullPath(path_text, &path)) {
      // One path with an unknown root makes every open fail, as a bad section does in the file.
      made->bad = true;
      continue;
    }
    Values& key = made->keys[path];
    for (const auto& [name, text] : values) key[FoldUtf8(name)] = Value{REG_SZ, text, 0};
  }
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.lock);
  state.test_contents = std::move(made);
}

void ClearRegistryContents() {
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.lock);
  // Opens read the file again from here on; handles opened before keep the values they copied.
  state.test_contents.reset();
}
