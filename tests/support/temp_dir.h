#pragma once
// A fresh private directory (mode 0700) under the system's temporary directory, removed with all
// it holds at the end of its scope. Its path is short, since the same-machine bus's socket paths
// under it must stay within the 108 bytes of a local socket's name.

#include <string>

namespace jztest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace jztest
