#pragma once
// The event log that loggable components write to: an abstract component whose descendants decide
// where the lines go.

#include <string>
#include <string_view>
#include <vector>

#include "classlib/sysutils.h"
#include "engine/jzllbase.h"
#include "engine/jzllcomp.h"

// The base of event logs. Loggable components register as its dependents and hear
// kNotifyDestroying when it is freed. Descendants supply the four writing operations; Flush hands
// buffered output to WriteBuffer.
// Thread: every operation from any thread. Enabled, FileName and Flush are guarded by the log's
// lock (LogLock), which descendants use for their own buffers too; it acts once the process is
// multi-threaded.
class TjzBaseLog : public TjzComponent {
 public:
  explicit TjzBaseLog(TComponent* owner);

  bool Enabled() const;
  std::string FileName() const;

  // Under the lock: WriteBuffer.
  virtual void Flush();
  virtual void SetEnabled(bool value);
  virtual void SetFileName(const std::string& name);
  virtual void EmptyHook() {}
  // Writes out what the log has buffered; nothing here. Called under the lock.
  virtual void WriteBuffer() {}
  // A titled hex dump of length bytes. REQUIRES: data holds length bytes.
  virtual void WriteBlock(const std::string& title, const void* data, int length) = 0;
  virtual void WriteString(const std::string& text) = 0;
  virtual void WriteStringFmt(std::string_view format, const TVarRecs& args) = 0;
  virtual void WriteStrings(const std::vector<std::string>& texts) = 0;

 protected:
  TjzPadlock& LogLock() const { return lock_; }

 private:
  mutable TjzPadlock lock_;
  bool enabled_ = false;   // guarded by lock_
  std::string file_name_;  // guarded by lock_
};

// Runs one step of logging and swallows whatever it raises: a log that fails never changes what
// its caller does, and there is nowhere left to report the failure to.
template <typename Step>
void LogQuietly(Step&& step) noexcept {
  try {
    step();
  } catch (...) {
  }
}

// Logs a line through the component, quietly: nothing may stop a state walk's recovery.
inline void LogQuietly(TjzLoggableComponent& component, const std::string& text) noexcept {
  LogQuietly([&] { component.LogString(text); });
}
