#pragma once
// The class library's ini file: named values in sections of a text file, read the way the
// platform's profile functions read them.

#include <cstdint>
#include <string>

#include "classlib/sysutils.h"
#include "classlib/system.h"

// A configuration file that is read, never written, by this program.
// Profile rules: "[section]" lines open sections and "key=value" lines give values; blanks
// around names and values do not count, nor does one pair of equal quotes (' or ") around a
// value; section and key names compare without regard to ASCII case; only the first section of
// a name is read, and in it the first of several equal keys holds; lines starting with ';' and
// lines without '=' are ignored; a key present with an empty value reads as empty. A key, a
// section or a file that is missing reads as the default, and so does every key of a file that
// cannot be read: one that is not a plain file, is larger than kMaxIniFileSize, or that the
// system refuses to open or read. Each read looks at the file as it is then; none waits for a
// peer (a FIFO of the name) and none throws for the file's sake.
// Thread: one thread at a time.
class TIniFile : public TObject {
 public:
  explicit TIniFile(std::string file_name) : file_name_(std::move(file_name)) {}

  const std::string& FileName() const { return file_name_; }
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& default_value) const;

  // What a read finds at the file name now.
  enum class TState {
    kMissing,     // nothing there (or a directory)
    kUnreadable,  // something there that cannot be read: its keys read as their defaults
    kReadable,
  };
  TState State() const;

  static constexpr std::int64_t kMaxIniFileSize = 1 << 20;

 private:
  TState Load(std::string& contents) const;

  std::string file_name_;
};
