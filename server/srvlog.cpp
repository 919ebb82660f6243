/*
 * Reduces each kind of write to plain lines that go through Add, where one lock covers both the
 * bounded queue and the optional echo.
 */
#include "server/srvlog.h"

#include <cstdio>

namespace jzserver {

TjzServerLog::TjzServerLog(TComponent* owner, bool echo) : TjzBaseLog(owner), echo_(echo) {
  SetEnabled(true);
}

void TjzServerLog::WriteBlock(const std::string& title, const void* data, int length) {
  Add(Format("%s (%d bytes)", {title, length}));
}

void TjzServerLog::WriteString(const std::string& text) {
  Add(text);
}

void TjzServerLog::WriteStringFmt(std::string_view format, const TVarRecs& args) {
  Add(Format(format, args));
}

void TjzServerLog::WriteStrings(const std::vector<std::string>& texts) {
  // The lock is taken anew for each text, so another thread's line may fall between two of them.
  for (const std::string& text : texts) Add(text);
}

std::vector<std::string> TjzServerLog::RecentLines() const {
  std::lock_guard lock(lock_);
  // Copied while the lock is held, so the caller's list stays unchanged as logging goes on.
  return {recent_.begin(), recent_.end()};
}

void TjzServerLog::ClearRecent() {
  std::lock_guard lock(lock_);
  recent_.clear();
}

void TjzServerLog::Add(const std::string& line) {
  std::lock_guard lock(lock_);
  recent_.push_back(line);
  // One pop is enough, as each call adds one line: the 33rd pushes out the first.
  if (recent_.size() > kKeptLines) recent_.pop_front();
  if (echo_) {
    // One write a line, so lines of several threads do not mix.
    const std::string out = "jazmer-server: " + line + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace jzserver
