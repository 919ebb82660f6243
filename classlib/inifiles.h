#pragma once
// The class library's ini file: named values in sections of a text file, read the way the
// platform's profile functions read them.

#include <string>

#include "classlib/sysutils.h"
#include "classlib/system.h"

// A configuration file that is read, never written, by this program.
// Profile rules: "[section]" lines open sections and "key=value" lines give values; blanks
// around names and values do not count; section and key names compare without regard to ASCII
// case; the first of several equal keys in a section holds; lines starting with ';' and lines
// without '=' are ignored; a key present with an empty value reads as empty, a key or file that
// is missing reads as the default. Each read looks at the file as it is then.
// Thread: one thread at a time.
class TIniFile : public TObject {
 public:
  explicit TIniFile(std::string file_name) : file_name_(std::move(file_name)) {}

  const std::string& FileName() const { return file_name_; }
  // Raises EIniFileException when the file exists but cannot be read or is larger than
  // kMaxIniFileSize.
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& default_value) const;

  static constexpr std::int64_t kMaxIniFileSize = 1 << 20;

 private:
  std::string file_name_;
};

class EIniFileException : public Exception {
 public:
  using Exception::Exception;
};
