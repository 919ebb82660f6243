/*
 * Stands in for a network link: calls are written into public vectors, and a request gets its
 * reply through the callback before Request returns. A test first fills replies, script or
 * log_in_error, then runs the engine, then inspects the records. One mutex guards the recording,
 * but it is released before the script and the callback run.
 */
#pragma once
// A transport for the remote engine's tests: it records every request, post and hang-up and
// answers each request from a script, on the calling thread, as the real transport does.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "classlib/strings.h"
#include "engine/jzllcomm.h"
#include "tests/support/bytes.h"

namespace recording {

using jztest::Bytes;

struct Sent {
  TjzClientID client_id;
  std::int32_t msg_id;
  std::int32_t timeout;
  Bytes data;
};

struct Answer {
  std::int32_t error_code = 0;
  Bytes data;
  std::int32_t msg_id = -1;  // -1: the request's id
  bool no_data = false;      // a time-out: no data and a length of -1
  bool silent = false;       // the callback is not called at all
};

class RecordingTransport : public TjzBaseTransport {
 public:
  RecordingTransport() : TjzBaseTransport(nullptr) {}

  std::string GetProtocolName() const override { return "Recording"; }

  std::int32_t EstablishConnection(const TjzName& user_name, TjzWord32 password_hash, std::int32_t timeout,
                                   TjzClientID& client_id) override {
    std::lock_guard lock(mutex_);
    log_ins.push_back(user_name.Str());
    // A refused log-in leaves its name in log_ins but uses up no client id and keeps the hash and
    // time-out of the last success.
    if (log_in_error != 0) return log_in_error;
    client_id = next_client_id++;
    last_hash = password_hash;
    last_log_in_timeout = timeout;
    return 0;
  }

  std::int32_t Request(TjzClientID client_id, std::int32_t msg_id, std::int32_t timeout, const void* data,
                       std::int32_t data_len, TjzReplyCallback callback, std::intptr_t cookie) override {
    Sent sent{client_id, msg_id, timeout, Bytes()};
    // The bytes are copied, so the record stays valid whatever the caller does with its buffer
    // afterwards. Null data or a length of 0 or less is recorded as empty.
    if (data != nullptr && data_len > 0) {
      const auto* p = static_cast<const std::uint8_t*>(data);
      sent.data.assign(p, p + data_len);
    }
    Answer answer;
    std::function<Answer(const Sent&)> script_copy;
    {
      // Script and reply are copied out under the lock and used after it. The mutex is not
      // recursive, so a script or callback that calls RequestCount or sends another request would
      // deadlock if it were still held.
      std::lock_guard lock(mutex_);
      requests.push_back(sent);
      script_copy = script;
      const auto it = replies.find(msg_id);
      if (it != replies.end()) answer = it->second;
    }
    // A script overrides the entry in replies. With neither, the default Answer reports error 0
    // and no bytes under the request's own id.
    if (script_copy) answer = script_copy(sent);
    // The caller sees success here although no reply comes; error_code is ignored.
    if (answer.silent) return 0;
    const std::int32_t id = answer.msg_id >= 0 ? answer.msg_id : msg_id;
    if (answer.no_data) {
      // Length -1 marks the time-out; a reply that is merely empty also passes a null pointer, but
      // with length 0.
      callback(id, answer.error_code, nullptr, cookie, -1);
    } else {
      callback(id, answer.error_code, answer.data.empty() ? nullptr : answer.data.data(), cookie,
               static_cast<std::int32_t>(answer.data.size()));
    }
    return answer.error_code;
  }

  std::int32_t Post(TjzClientID client_id, std::int32_t msg_id, const void* data, std::int32_t data_len,
                    std::int32_t timeout, TjzReplyMode) override {
    std::lock_guard lock(mutex_);
    Sent sent{client_id, msg_id, timeout, Bytes()};
    if (data != nullptr && data_len > 0) {
      const auto* p = static_cast<const std::uint8_t*>(data);
      sent.data.assign(p, p + data_len);
    }
    posts.push_back(sent);
    return 0;
  }

  void HangUpClient(TjzClientID client_id) override {
    std::lock_guard lock(mutex_);
    hang_ups.push_back(client_id);
  }

  void GetServerNames(TStrings* list, std::int32_t) override { list->Add("Recorded@127.0.0.1"); }

  // The loss of a link as the transport reports it on its own thread.
  void LoseConnection(TjzClientID client_id) { DefaultConnectionLost(this, client_id); }

  std::size_t RequestCount() {
    std::lock_guard lock(mutex_);
    return requests.size();
  }

  // Set before the calls they answer.
  std::map<std::int32_t, Answer> replies;
  std::function<Answer(const Sent&)> script;
  std::int32_t log_in_error = 0;
  TjzClientID next_client_id = 0x80000001u;

  // Reading these vectors directly takes no lock, so do it when no call is running; RequestCount
  // can be used meanwhile.
  std::vector<Sent> requests;
  std::vector<Sent> posts;
  std::vector<TjzClientID> hang_ups;
  std::vector<std::string> log_ins;
  TjzWord32 last_hash = 0;
  std::int32_t last_log_in_timeout = 0;

 protected:
  void EnterInitializing() override {}
  void EnterShuttingDown() override {}
  void EnterInactive() override {}
  void EnterStarting() override {}

 private:
  std::mutex mutex_;
};

}  // namespace recording
