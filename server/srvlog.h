#pragma once
// The server's event log: lines to standard error when asked for, and the last lines kept so that
// a failed start can say why.

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/jzlllog.h"

namespace jzserver {

// Every line is kept among the last kKeptLines; with echo on it also goes to standard error,
// prefixed "jazmer-server: ". Data blocks are written as their title and length only: a block may
// hold a log-in record, and nothing the log writes may show a password, its hash or a code.
// Thread: any.
class TjzServerLog : public TjzBaseLog {
 public:
  static constexpr std::size_t kKeptLines = 32;

  TjzServerLog(TComponent* owner, bool echo);

  void WriteBlock(const std::string& title, const void* data, int length) override;
  void WriteString(const std::string& text) override;
  void WriteStringFmt(std::string_view format, const TVarRecs& args) override;
  void WriteStrings(const std::vector<std::string>& texts) override;

  // The lines kept, oldest first.
  std::vector<std::string> RecentLines() const;
  // Forgets the lines kept.
  void ClearRecent();

 private:
  void Add(const std::string& line);

  const bool echo_;
  mutable std::mutex lock_;
  std::deque<std::string> recent_;  // guarded by lock_
};

}  // namespace jzserver
