#pragma once
// Test doubles of the server-side classes: a trace that records what happened in order, a log kept
// in memory, a transport, and entry actions that note the state they found.

#include <memory>
#include <string>
#include <vector>

#include "classlib/sysutils.h"
#include "engine/jzllcomm.h"
#include "engine/jzlllog.h"
#include "tests/support/owned.h"

namespace server_doubles {

using jztest::Owned;

using Trace = std::vector<std::string>;

inline std::string StateText(TjzComponentState state) {
  return std::to_string(static_cast<int>(state));
}

// A log that keeps its lines.
class MemoryLog : public TjzBaseLog {
 public:
  explicit MemoryLog(TComponent* owner = nullptr) : TjzBaseLog(owner) {}

  void WriteBlock(const std::string& title, const void* data, int length) override {
    lines.push_back(title + " (" + std::to_string(length) + " bytes)");
  }
  void WriteString(const std::string& text) override { lines.push_back(text); }
  void WriteStringFmt(std::string_view format, const TVarRecs& args) override {
    lines.push_back(Format(format, args));
  }
  void WriteStrings(const std::vector<std::string>& texts) override {
    lines.insert(lines.end(), texts.begin(), texts.end());
  }

  std::vector<std::string> lines;
};

// An entry-action recorder for a state component: "<name> <action> in <state found>".
class EntryRecorder {
 public:
  EntryRecorder(Trace* trace, std::string name) : trace_(trace), name_(std::move(name)) {}
  void Note(const char* action, TjzComponentState found) {
    if (trace_ != nullptr) trace_->push_back(name_ + " " + action + " in " + StateText(found));
    if (fail_in_ == action) throw Exception(name_ + " failed " + action);
  }
  // The entry action that raises, once set.
  std::string fail_in_;
  Trace* trace_;
  std::string name_;
};

// A state component whose entry actions note themselves.
template <typename Base>
class Recording : public Base {
 public:
  Recording(Trace* trace, std::string name) : Base(nullptr), recorder(trace, std::move(name)) {}
  EntryRecorder recorder;

 protected:
  void EnterInitializing() override { recorder.Note("Initializing", this->State()); }
  void EnterShuttingDown() override { recorder.Note("ShuttingDown", this->State()); }
  void EnterInactive() override { recorder.Note("Inactive", this->State()); }
  void EnterStarting() override { recorder.Note("Starting", this->State()); }
};

// A transport that notes its state steps and the replies it is asked to send.
class FakeTransport : public TjzBaseTransport {
 public:
  FakeTransport(Trace* trace, std::string name)
      : TjzBaseTransport(nullptr), trace_(trace), name_(std::move(name)) {
    SetEnabled(true);
  }

  std::string GetProtocolName() const override { return name_; }
  void SetState(TjzComponentState target) override {
    if (trace_ != nullptr) trace_->push_back(name_ + " to " + StateText(target));
    if (target == fail_to_) throw Exception(name_ + " cannot go to " + StateText(target));
    TjzBaseTransport::SetState(target);
  }
  void Reply(std::int32_t msg_id, std::int32_t error_code, const void* data, std::int32_t data_len) override {
    TjzBaseTransport::Reply(msg_id, error_code, data, data_len);
    replies.push_back({msg_id, error_code, data, data_len});
  }

  // The transport's side of the link to a command handler: the handler registers it, and each
  // forgets the other when it goes.
  void SetCommandHandler(TjzBaseCommandHandler* handler) {
    if (handler_ != nullptr) handler_->RemoveDependent(this);
    handler_ = handler;
    if (handler != nullptr) handler->AddDependent(this);
  }
  void ReceiveNotification(NotifyOperation operation, TjzComponent* sender, std::intptr_t data) override {
    TjzBaseTransport::ReceiveNotification(operation, sender, data);
    if ((operation == kNotifyGoingAway || operation == kNotifyDestroying) && sender != nullptr &&
        sender == handler_) {
      handler_ = nullptr;
      sender->RemoveDependent(this);
    }
  }

  struct SentReply {
    std::int32_t msg_id;
    std::int32_t error_code;
    const void* data;
    std::int32_t data_len;
  };
  std::vector<SentReply> replies;
  // The state whose step raises; none by default.
  TjzComponentState fail_to_ = 0xFF;

 protected:
  void EnterInitializing() override {}
  void EnterShuttingDown() override {}
  void EnterInactive() override {}
  void EnterStarting() override {}

  void BeforeDestruction() override {
    if (TjzBaseCommandHandler* handler = handler_) {
      handler_ = nullptr;
      handler->RemoveDependent(this);
    }
    TjzBaseTransport::BeforeDestruction();
  }

 private:
  Trace* trace_;
  std::string name_;
  TjzBaseCommandHandler* handler_ = nullptr;
};

}  // namespace server_doubles
