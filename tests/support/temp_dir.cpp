/*
 * Makes a uniquely named directory on construction and deletes it on destruction.
 */
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace jztest {

TempDir::TempDir() {
  std::string pattern = std::string(P_tmpdir) + "/jzt-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  // mkdtemp rewrites the template in place, so it needs a writable, terminated copy.
  buffer.push_back('\0');
  EXPECT_NE(mkdtemp(buffer.data()), nullptr);
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace jztest
