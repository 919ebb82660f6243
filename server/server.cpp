#include "server/server.h"

#include <set>
#include <utility>

#include "classlib/sysutils.h"
#include "engine/jzclrec.h"
#include "engine/jzlllgcy.h"
#include "engine/jzllthrd.h"
#include "platform/bytes.h"
#include "platform/codepage.h"
#include "platform/crossproc.h"
#include "server/diagnose.h"
#include "server/engmsg.h"
#include "server/srvengine.h"
#include "server/handler.h"
#include "server/srvlog.h"

namespace jzserver {

namespace {

// The longest echo reply the worker builds itself: one part, as a ping-pong sends.
constexpr std::uint32_t kQuickEchoReplyLen = 4096;

// A user name from a log-in record as the log may show it: UTF-8, control characters replaced, so
// that a peer's bytes cannot make lines of their own.
std::string PrintableUserName(const std::string& bytes) {
  std::string text = CodePageToUtf8(bytes, CP_ACP).value_or("?");
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return text;
}

template <typename T>
void FreeComponent(T*& component) {
  if (component == nullptr) return;
  component->Free();
  component = nullptr;
}

}  // namespace

LogInDecision DecideLogIn(const ServerConfig& config, const std::string& user_name) {
  if (user_name.empty()) {
    // The updater's log-in: no name and no password, admitted only when the setting says so.
    if (!config.allow_empty_user) return {kErrorUnknownUser, 0, false};
    return {0, 0, config.secure};
  }
  auto user = config.users.find(user_name);
  if (user == config.users.end()) return {kErrorUnknownUser, 0, false};
  return {0, user->second.password_hash, config.secure};
}

JazmerServer::JazmerServer(ServerConfig config) : config_(std::move(config)) {
  log_ = new TjzServerLog(nullptr, config_.log);
  try {
    handler_ = new TjzServerCommandHandler(nullptr);
    handler_->SetEventLog(log_);
    handler_->SetEventLogEnabled(true);
    EngineSettings settings;
    settings.data_dir = config_.data_dir;
    settings.aliases = config_.aliases;
    settings.server_name = config_.name;
    settings.refuse_create = config_.refuse_create;
    settings.fail_restructure = config_.fail_restructure;
    settings.stall_restructure = config_.stall_restructure;
    settings.kill_in_batch = config_.kill_in_batch;
    settings.foreign_task_status = config_.foreign_task_status;
    settings.log = [this](const std::string& line) { log_->WriteString(line); };
    engine_ = new TjzStoreServerEngine(nullptr, settings);
    pool_ = new TjzThreadPool(nullptr);
    pool_->SetEventLog(log_);
    pool_->SetEventLogEnabled(true);
    // No workers ahead of need: each is made when a request finds none idle, and ends after a
    // rest, down to the resting few, so that a burst's threads go with it.
    pool_->SetMaxCount(kMaxServingThreads);
    pool_->SetIdleTimeout(config_.serving_thread_idle_ms, config_.serving_threads_resting);
    partial_budget_ =
        std::make_shared<TjzPartialBytesBudget>(std::int64_t{config_.partial_requests_mb} << 20);
    engine_messages_ = new TjzMessageTablePlugin(nullptr);
    engine_messages_->SetEventLog(log_);
    engine_messages_->SetEventLogEnabled(true);
    AddEngineRoutines(*engine_messages_, *engine_);
    engine_messages_->SetCommandHandler(handler_);
    if (config_.diagnostics) {
      diagnostics_ = new TjzMessageTablePlugin(nullptr);
      diagnostics_->SetEventLog(log_);
      diagnostics_->SetEventLogEnabled(true);
      AddDiagnosticRoutines(*diagnostics_);
      diagnostics_->SetCommandHandler(handler_);
      faults_ = new TjzFaultPlugin(nullptr);
      faults_->SetEventLog(log_);
      faults_->SetEventLogEnabled(true);
      faults_->SetCommandHandler(handler_);
    }
    if (config_.tcpip) {
      tcpip_ = new TjzLegacyTransport(nullptr);
      tcpip_->SetProtocol(ptTCPIP);
      Configure(*tcpip_);
    }
    if (config_.same_machine) {
      same_machine_ = new TjzLegacyTransport(nullptr);
      same_machine_->SetProtocol(ptSingleUser);
      if (same_machine_->State() == StateUnsupported) {
        // Not in this build, or not on this machine: the server goes on without it.
        log_->WriteString("the same-machine protocol is not available here");
        FreeComponent(same_machine_);
      } else {
        Configure(*same_machine_);
      }
    }
  } catch (...) {
    FreeComponents();
    throw;
  }
}

JazmerServer::~JazmerServer() {
  Stop();
  FreeComponents();
}

void JazmerServer::FreeComponents() {
  FreeComponent(same_machine_);
  FreeComponent(tcpip_);
  FreeComponent(faults_);
  FreeComponent(diagnostics_);
  FreeComponent(engine_messages_);
  FreeComponent(handler_);
  FreeComponent(pool_);
  FreeComponent(engine_);
  FreeComponent(log_);
}

void JazmerServer::Configure(TjzLegacyTransport& transport) {
  transport.SetMode(jztmListen);
  transport.SetEventLog(log_);
  transport.SetEventLogEnabled(true);
  // Errors only: request and reply lines would carry the records' data.
  transport.SetEventLogOptions(TransportLogBit(jztpLogErrors));
  transport.SetKeepAliveSettings(config_.idle_ms, config_.interval_ms, config_.retries);
  transport.SetRespondToBroadcasts(config_.answer_discovery);
  transport.SetLogInDeadline(config_.login_deadline_ms);
  transport.SetSendQueueLimit(std::int64_t{config_.send_queue_kb} * 1024);
  transport.SetPartialBytesBudget(partial_budget_);
  // With the secure flag an unknown user gets a reply like anyone's and fails at the
  // verification, as a wrong password does: the wire does not tell which names exist.
  transport.SetConcealUnknownUsers(config_.secure);
  transport.OnAddClient = [this](TjzBaseTransport* listener, const TjzName& user_id, std::int32_t timeout,
                                 std::int32_t client_version, TjzWord32& password_hash,
                                 TjzClientID& client_id, std::int32_t& error_code, bool& is_secure,
                                 std::int32_t& server_version) {
    const LogInDecision decision = DecideLogIn(config_, user_id.Str());
    error_code = decision.error_code;
    password_hash = decision.password_hash;
    is_secure = decision.secure;
    server_version = kServerVersion;
    // The user name only: never the password's hash, nor the code.
    const std::string user = PrintableUserName(user_id.Str());
    if (decision.error_code == 0) {
      // Accepted once the password is proved by the verification that follows.
      std::lock_guard<std::mutex> guard(unverified_lock_);
      unverified_users_[{listener, client_id}] = Unverified{user, false};
    } else {
      log_->WriteString(Format("log-in of user \"%s\" refused", {user}));
    }
  };
  transport.OnClientVerified = [this](TjzBaseTransport* listener, TjzClientID client_id, bool passed) {
    std::lock_guard<std::mutex> guard(unverified_lock_);
    const auto it = unverified_users_.find({listener, client_id});
    if (it == unverified_users_.end() || it->second.refused) return;
    if (passed) {
      log_->WriteString(Format("client %u: log-in of user \"%s\" accepted", {client_id, it->second.user}));
      unverified_users_.erase(it);
    } else {
      // Kept until it is gone, which then needs no line of its own.
      log_->WriteString(Format("client %u: log-in of user \"%s\" refused", {client_id, it->second.user}));
      it->second.refused = true;
    }
  };
  transport.OnRemoveClient = [this](TjzBaseTransport* listener, TjzClientID client_id,
                                    std::int32_t& error_code) {
    Unverified unverified;
    if (!TakeUnverified(listener, client_id, &unverified)) {
      log_->WriteString(Format("client %u: gone", {client_id}));
    } else if (!unverified.refused) {
      // Gone before it sent its verification: the log-in was never finished.
      log_->WriteString(
          Format("client %u: log-in of user \"%s\" not finished; gone", {client_id, unverified.user}));
    }
    // Everything the client held (locks, cursors, transactions) goes with its link.
    engine_->LinkGone(client_id);
  };
  transport.SetThreadPool(pool_);
  // What needs nothing of the store is answered at once, without a hand-over to the pool.
  std::set<std::int32_t> quick = {kMsgGetServerDateTime,   kMsgGetServerSystemTime, kMsgGenerateGUID,
                                  kMsgGetServerID,         kMsgGetTaskStatus,       kMsgIsServerReadOnly,
                                  kMsgGetServerStatistics, kMsgStatisticsQuery2818, kMsgStatisticsQuery2819};
  // The diagnostic echo too, but only for a short reply: its length is the peer's to choose, and a
  // worker busy building large replies would hold the reading of every other link.
  const bool echo = config_.diagnostics;
  transport.SetServedOnWorker([quick = std::move(quick), echo](const QueuedMessage& message) {
    if (quick.count(message.MsgID) != 0) return true;
    if (!echo || message.MsgID != kDiagnosticEchoMsgID) return false;
    const std::uint8_t* data = message.Block();
    return data != nullptr && message.DataLen >= 4 && jzbytes::GetU32(data) <= kQuickEchoReplyLen;
  });
  transport.SetCommandHandler(handler_);
  transport.SetEnabled(true);
}

bool JazmerServer::TakeUnverified(const TjzBaseTransport* transport, TjzClientID client_id,
                                  Unverified* unverified) {
  std::lock_guard<std::mutex> guard(unverified_lock_);
  const auto it = unverified_users_.find({transport, client_id});
  if (it == unverified_users_.end()) return false;
  *unverified = std::move(it->second);
  unverified_users_.erase(it);
  return true;
}

bool JazmerServer::Start(std::string* error) {
  if (running_) return true;
  if (tcpip_ == nullptr && same_machine_ == nullptr) {
    if (error != nullptr) *error = "there is no protocol to listen on";
    return false;
  }
  log_->ClearRecent();
  try {
    // The listening protocol binds the address after the at sign. Set at every start: a
    // listening transport keeps only the name part once it has started.
    if (tcpip_ != nullptr)
      tcpip_->SetServerName(Utf8ToCodePage(config_.name, CP_ACP).value_or(kDefaultServerName) + "@" +
                            config_.address);
    handler_->SetState(StateStarted);
  } catch (const std::exception& e) {
    if (error != nullptr) *error = std::string("the server could not start: ") + e.what();
    Stop();
    return false;
  }
  const struct {
    TjzLegacyTransport* transport;
    std::string what;
  } transports[] = {{tcpip_, "TCP/IP " + config_.address + ":25445"},
                    {same_machine_, "the same-machine protocol"}};
  for (const auto& t : transports) {
    if (t.transport == nullptr || t.transport->State() == StateStarted) continue;
    if (error != nullptr) {
      *error = "cannot listen on " + t.what;
      // The worker's start-up line in the transport's log says why (the bind's error, as a rule).
      const std::string mark = "(" + t.transport->GetProtocolName() + ") error: ";
      for (const std::string& line : log_->RecentLines()) {
        const std::size_t at = line.find(mark);
        if (at != std::string::npos) {
          *error += ": " + line.substr(at + mark.size());
          break;
        }
      }
    }
    Stop();
    return false;
  }
  // Without the bus the same-machine protocol reaches this process only: no client could find it.
  if (same_machine_ != nullptr && !SameMachineBusRunning()) {
    if (error != nullptr) {
      *error = "cannot listen on the same-machine protocol: ";
      const std::string mark = same_machine_->GetProtocolName() + ": ";
      std::string why = "the same-machine bus did not start in " + DefaultRendezvousDirectory();
      for (const std::string& line : log_->RecentLines())
        if (line.rfind(mark, 0) == 0) why = line.substr(mark.size(), line.find("; ") - mark.size());
      *error += why;
    }
    Stop();
    return false;
  }
  running_ = true;
  return true;
}

void JazmerServer::Stop() {
  try {
    if (handler_ != nullptr) handler_->SetState(StateInactive);
  } catch (const std::exception& e) {
    log_->WriteString(Format("stop: %s", {std::string(e.what())}));
  }
  // A transport that failed its step is left Failed and disabled; take it down by itself.
  for (TjzLegacyTransport* transport : {tcpip_, same_machine_}) {
    if (transport == nullptr || transport->State() == StateInactive) continue;
    try {
      transport->SetState(StateInactive);
    } catch (const std::exception& e) {
      log_->WriteString(Format("stop: %s", {std::string(e.what())}));
    }
    transport->SetEnabled(true);
  }
  running_ = false;
}

std::string JazmerServer::Endpoints() const {
  std::string text;
  if (tcpip_ != nullptr) text = "TCP/IP " + config_.address + ":25445";
  if (same_machine_ != nullptr) text += std::string(text.empty() ? "" : ", ") + "same machine";
  return text.empty() ? "no protocol" : text;
}

int JazmerServer::SumOverTransports(int (TjzLegacyTransport::*count)() const) const {
  int sum = 0;
  if (tcpip_ != nullptr) sum += (tcpip_->*count)();
  if (same_machine_ != nullptr) sum += (same_machine_->*count)();
  return sum;
}

int JazmerServer::ConnectionCount() const {
  return SumOverTransports(&TjzLegacyTransport::ConnectionCount);
}

}  // namespace jzserver
