/*
 * Looks up one value in a text configuration file, reading the whole file again on each call, so
 * no parsed state is kept between calls. Load does the file work and sorts the outcome into
 * missing, unreadable or readable; State returns that verdict alone, while ReadString goes on to
 * scan the text line by line. The scan works on views into the loaded text and copies out the
 * value it returns.
 */
#include "classlib/inifiles.h"

#include <string_view>

#include "classlib/sysutils.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/sync.h"

namespace {

// A carriage return is dropped at the end only, so lines ending in CR LF read the same as lines
// ending in LF. The result points into the caller's text and must not outlive it.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A value without one pair of equal quotes around it.
std::string_view Unquote(std::string_view value) {
  // The length test keeps a lone quote as it is, since it would otherwise match itself as both
  // ends.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

struct HandleCloser {
  HANDLE h;
  ~HandleCloser() { CloseHandle(h); }
};

}  // namespace

TIniFile::TState TIniFile::Load(std::string& contents) const {
  contents.clear();
  const DWORD saved = GetLastError();
  HANDLE file = CreateFile(file_name_.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  if (file == nullptr) {
    const DWORD error = GetLastError();
    SetLastError(saved);
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return TState::kMissing;
    // A directory of the name is no file at all, as the file look-ups see it.
    return GetFileAttributes(file_name_.c_str()) == FILE_ATTRIBUTE_DIRECTORY ? TState::kMissing
                                                                             : TState::kUnreadable;
  }
  HandleCloser closer{file};
  std::int64_t size = 0;
  if (!GetFileSizeEx(file, &size) || size > kMaxIniFileSize) {
    SetLastError(saved);
    return TState::kUnreadable;
  }
  contents.resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < contents.size()) {
    DWORD read = 0;
    if (!ReadFile(file, contents.data() + done, static_cast<DWORD>(contents.size() - done), &read)) {
      contents.clear();
      SetLastError(saved);
      return TState::kUnreadable;
    }
    // A file that shrank after its size was taken ends here early; the resize below then cuts the
    // unread tail.
    if (read == 0) break;
    done += read;
  }
  contents.resize(done);
  SetLastError(saved);
  return TState::kReadable;
}

TIniFile::TState TIniFile::State() const {
  std::string contents;
  return Load(contents);
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& default_value) const {
  std::string contents;
  if (Load(contents) != TState::kReadable) return default_value;
  const std::string_view wanted_section = TrimBlanks(section);
  const std::string_view wanted_key = TrimBlanks(key);
  bool in_section = false;
  std::string_view rest = contents;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    std::string_view line = TrimBlanks(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos) continue;
      // The first section of the name ends at the next header; a later one is not read.
      if (in_section) break;
      // For "[ Main ]" the closing bracket is at index 7, so six characters from index 1 are taken
      // and trimmed to "Main".
      in_section = SameText(TrimBlanks(line.substr(1, close - 1)), wanted_section);
      continue;
    }
    if (!in_section) continue;
    // The first '=' splits the line, so "a=b=c" gives key "a" the value "b=c".
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (SameText(TrimBlanks(line.substr(0, equals)), wanted_key))
      return std::string(Unquote(TrimBlanks(line.substr(equals + 1))));
  }
  return default_value;
}
