#include "engine/jzllreq.h"

#include <cstring>
#include <new>

#include "engine/jzllexcp.h"
#include "platform/sync.h"
#include "platform/threads.h"

const char* ReplyModeName(TjzReplyMode mode) {
  switch (mode) {
    case kReplyModeRequest:
      return "Req";
    case kReplyModePost:
      return "Post";
    case kReplyModePostAndWait:
      return "Post&Wait";
    default:
      return "";
  }
}

TjzRequest::TjzRequest(TjzClientID client_id, std::int32_t msg_id, const void* data, std::int32_t data_len,
                       std::int32_t timeout, TjzReplyMode reply_mode)
    : client_id_(client_id),
      msg_id_(msg_id),
      timeout_(timeout),
      reply_mode_(reply_mode),
      data_len_(data_len > 0 ? data_len : 0),
      bytes_to_go_(data_len_),
      caller_thread_(GetCurrentThreadId()) {
  if (data_len_ > 0) {
    // Zero-filled only when there is nothing to copy into it.
    if (data != nullptr) {
      PoolGetMem(data_, data_len_);
      std::memcpy(data_, data, static_cast<std::size_t>(data_len_));
    } else {
      PoolGetZeroMem(data_, data_len_);
    }
  }
}

TjzRequest::~TjzRequest() {
  // A worker may still be on its way out of a send or of Signal(): wait for it, then let go, as
  // neither lock may be destroyed while held.
  padlock_.Lock();
  padlock_.Unlock();
  { const std::lock_guard<std::mutex> hold(lock_); }
  if (data_ != nullptr) PoolFreeMem(data_, data_len_);
  if (reply_data_ != nullptr) PoolFreeMem(reply_data_, reply_data_len_);
}

void TjzRequest::CountSent(std::int32_t n) {
  if (n < 0) n = 0;
  if (n > bytes_to_go_) n = bytes_to_go_;
  bytes_to_go_ -= n;
  bytes_sent_ += n;
}

void TjzRequest::FreeReplyLocked() {
  if (reply_data_ != nullptr) PoolFreeMem(reply_data_, reply_data_len_);
  reply_data_ = nullptr;
  reply_data_len_ = -1;
  reply_bytes_received_ = 0;
}

void TjzReplyPartSource::WriteTo(void* to, std::int32_t n) const {
  if (n <= 0) return;
  if (write_ != nullptr) {
    write_(data_, to, n);
  } else {
    std::memcpy(to, data_, static_cast<std::size_t>(n));
  }
}

bool TjzRequest::StartReply(std::int32_t reply_msg_id, std::int32_t error_code,
                            const TjzReplyPartSource& part, std::int32_t total_len, std::int32_t part_len) {
  if (total_len < 0 || total_len > kMaxMessageDataLen || part_len < 0) return false;
  if (part_len > 0 && part.Empty()) return false;
  const std::int32_t n = part_len < total_len ? part_len : total_len;
  void* buffer = nullptr;
  if (total_len > 0) PoolGetMem(buffer, total_len);
  // The block is this call's own until it is put in below: written without the lock.
  part.WriteTo(buffer, n);
  const std::lock_guard<std::mutex> hold(lock_);
  FreeReplyLocked();
  reply_msg_id_ = reply_msg_id;
  error_code_ = error_code;
  reply_data_ = buffer;
  reply_data_len_ = total_len;
  reply_bytes_received_ = n;
  return true;
}

bool TjzRequest::AppendReplyPart(const TjzReplyPartSource& part, std::int32_t len) {
  if (len < 0 || (len > 0 && part.Empty())) return false;
  // Written under the lock: a failure of the request from another thread frees the block under it.
  const std::lock_guard<std::mutex> hold(lock_);
  if (reply_data_len_ < 0) return false;
  const std::int32_t room = reply_data_len_ - reply_bytes_received_;
  const std::int32_t n = len < room ? len : room;
  if (n > 0) {
    part.WriteTo(static_cast<std::uint8_t*>(reply_data_) + reply_bytes_received_, n);
    reply_bytes_received_ += n;
  }
  return true;
}

bool TjzRequest::Signal() {
  // The caller is woken once the lock is left, so that it does not wake into the lock.
  const DeferredWakeScope wake_after;
  const std::lock_guard<std::mutex> hold(lock_);
  if (aborted_.load(std::memory_order_relaxed)) return false;
  completed_.store(true, std::memory_order_release);
  // Completed by the caller's own thread (its read took the reply, or its send failed): nobody
  // waits on the event, and WaitForReply is to find the request complete without a wait.
  if (GetCurrentThreadId() == caller_thread_) {
    signal_taken_ = true;
    return true;
  }
  // Signalled under the lock: a caller whose wait has just timed out takes the lock next and sees
  // the completion, and the caller's destruction waits for the lock, so the worker's last touch of
  // the request ends before it can be freed. (The held-back wake-up touches only the waiting
  // thread, never the request or its event.)
  event_.Signal();
  return true;
}

bool TjzRequest::Fail(std::int32_t error_code, bool link_lost) {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!aborted_.load(std::memory_order_relaxed)) {
      FreeReplyLocked();
      reply_msg_id_ = msg_id_;
      error_code_ = error_code;
      reply_data_len_ = link_lost ? 0 : -1;
    }
  }
  return Signal();
}

void TjzRequest::FillResultLocked(TjzReplyResult& result) const {
  result.reply_msg_id_ = reply_msg_id_;
  result.error_code_ = error_code_;
  result.reply_data_len_ = reply_data_len_;
  result.data_ = reply_data_;
}

TjzReplyResult TjzRequest::WaitForReply(DWORD timeout) {
  std::int32_t wait_error = 0;
  try {
    if (!signal_taken_) event_.WaitFor(timeout);
  } catch (const EjzException& e) {
    wait_error = e.ErrorCode() != 0 ? e.ErrorCode() : kErrorWaitFailed;
  } catch (...) {
    // The event raises nothing else; anything that does is a failed wait all the same.
    wait_error = kErrorWaitFailed;
  }

  TjzReplyResult result;
  const std::lock_guard<std::mutex> hold(lock_);
  if (wait_error == 0 || completed_.load(std::memory_order_relaxed)) {
    // Signalled, or completed just as the wait gave up: an ordinary completion.
    FillResultLocked(result);
    return result;
  }
  error_code_ = wait_error;
  reply_msg_id_ = msg_id_;
  result.aborted_ = true;
  result.reply_msg_id_ = msg_id_;
  result.error_code_ = wait_error;
  result.reply_data_len_ = reply_data_len_;
  if (reply_data_len_ > 0) {
    try {
      result.copy_.assign(static_cast<std::size_t>(reply_data_len_), 0);
      if (reply_bytes_received_ > 0)
        std::memcpy(result.copy_.data(), reply_data_, static_cast<std::size_t>(reply_bytes_received_));
    } catch (const std::bad_alloc&) {
      // The reply failed anyway; the caller gets the error without the part that had arrived.
      result.copy_.clear();
      result.reply_data_len_ = -1;
    }
  }
  // From here on the request is the worker's.
  aborted_.store(true, std::memory_order_release);
  return result;
}
