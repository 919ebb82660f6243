/*
 * The constructor starts a thread that runs the stored callable, and the destructor waits for it
 * and closes the handle, so whatever the callable captures by reference must outlive the object.
 */
#pragma once
// Runs test code on threads started through the platform layer, and joins them by handle.

#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "platform/sync.h"
#include "platform/threads.h"

class PlatformThread {
 public:
  explicit PlatformThread(std::function<void()> body, DWORD flags = 0) : body_(std::move(body)) {
    handle_ = CreateThread(&PlatformThread::Run, this, flags, &id_);
  }
  ~PlatformThread() {
    if (handle_ == nullptr) return;
    // Harmless after an explicit Join, since a finished thread's handle stays signalled.
    Join();
    CloseHandle(handle_);
  }
  // The running thread holds this object's address.
  PlatformThread(const PlatformThread&) = delete;
  PlatformThread& operator=(const PlatformThread&) = delete;

  void Join() { EXPECT_EQ(WaitForSingleObject(handle_, INFINITE), WAIT_OBJECT_0); }
  HANDLE handle() const { return handle_; }
  DWORD id() const { return id_; }

 private:
  static DWORD Run(void* self) {
    static_cast<PlatformThread*>(self)->body_();
    return 0;
  }
  std::function<void()> body_;
  HANDLE handle_ = nullptr;
  DWORD id_ = 0;
};
