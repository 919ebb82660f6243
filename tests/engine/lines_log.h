/*
 * Collects log text in memory for a test to search afterwards. Formatted text and lists go through
 * WriteString, which appends under the mutex, and Lines copies the vector under the same mutex, so
 * other threads may keep writing while a test reads.
 */
#pragma once
// An event log for the engine's tests: it keeps the lines it is given (blocks are not kept).

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "classlib/sysutils.h"
#include "engine/jzlllog.h"

namespace lines_log {

class LinesLog : public TjzBaseLog {
 public:
  LinesLog() : TjzBaseLog(nullptr) {}
  void WriteBlock(const std::string&, const void*, int) override {}
  void WriteString(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(text);
  }
  void WriteStringFmt(std::string_view format, const TVarRecs& args) override {
    WriteString(Format(format, args));
  }
  void WriteStrings(const std::vector<std::string>& texts) override {
    // The lock is taken per line, so lines of another thread can land between these.
    for (const std::string& t : texts) WriteString(t);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool Has(const std::string& line) {
    for (const std::string& l : Lines())
      if (l == line) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace lines_log
