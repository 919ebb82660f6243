#include "classlib/inifiles.h"

#include <string_view>

#include "classlib/sysutils.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/sync.h"

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The file's bytes; false when it does not exist.
bool ReadWholeFile(const std::string& path, std::string& contents) {
  HANDLE file = CreateFile(path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  if (file == nullptr) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    throw EIniFileException("The configuration file " + path + " cannot be read");
  }
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{file};
  std::int64_t size = 0;
  if (!GetFileSizeEx(file, &size))
    throw EIniFileException("The configuration file " + path + " cannot be read");
  if (size > TIniFile::kMaxIniFileSize)
    throw EIniFileException("The configuration file " + path + " is too large to be a configuration file");
  contents.resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < contents.size()) {
    DWORD read = 0;
    if (!ReadFile(file, contents.data() + done, static_cast<DWORD>(contents.size() - done), &read))
      throw EIniFileException("The configuration file " + path + " cannot be read");
    if (read == 0) break;
    done += read;
  }
  contents.resize(done);
  return true;
}

}  // namespace

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& default_value) const {
  std::string contents;
  if (!ReadWholeFile(file_name_, contents)) return default_value;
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
      in_section = SameText(TrimBlanks(line.substr(1, close - 1)), wanted_section);
      continue;
    }
    if (!in_section) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (SameText(TrimBlanks(line.substr(0, equals)), wanted_key))
      return std::string(TrimBlanks(line.substr(equals + 1)));
  }
  return default_value;
}
