/*
 * Keeps a log's enabled flag and file name under one lock, which Flush also holds through
 * WriteBuffer.
 */
#include "engine/jzlllog.h"

TjzBaseLog::TjzBaseLog(TComponent* owner) : TjzComponent(owner) {}

bool TjzBaseLog::Enabled() const {
  TjzPadlockGuard guard(lock_);
  return enabled_;
}

std::string TjzBaseLog::FileName() const {
  TjzPadlockGuard guard(lock_);
  // The copy is made before the guard lets go, so SetFileName cannot change it midway.
  return file_name_;
}

void TjzBaseLog::Flush() {
  TjzPadlockGuard guard(lock_);
  WriteBuffer();
}

void TjzBaseLog::SetEnabled(bool value) {
  TjzPadlockGuard guard(lock_);
  enabled_ = value;
}

void TjzBaseLog::SetFileName(const std::string& name) {
  TjzPadlockGuard guard(lock_);
  file_name_ = name;
}
