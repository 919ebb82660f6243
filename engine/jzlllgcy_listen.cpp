// The legacy transport, its listening side: links accepted from clients, their log-ins and
// requests, and the replies sent back.

#include "engine/jzlllgcy.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "classlib/sysutils.h"
#include "engine/jzlllgcy_internal.h"
#include "engine/jzlllgcy_testing.h"
#include "engine/jzllwsck.h"
#include "platform/messages.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "platform/tick.h"
#include "platform/winsock.h"

using namespace jzlllgcy_internal;

namespace {

// A thread of the pool staying on a link (TjzLegacyTransport::Linger) while its read delivers
// what it took: the request comes to ProcessPeerRequest on this thread, not the worker's.
struct LingerRead {
  TjzClientID link = 0;
  bool run_strand = false;  // a request made the link's strand anew, for this thread to run
};
thread_local LingerRead* t_linger_read = nullptr;

// A thread serving a request of a link's strand (RunStrand): what DeferCurrent needs, and the
// request it set aside, if it did.
struct StrandServing {
  TjzLegacyTransport* transport = nullptr;
  TjzClientID link = 0;
  std::shared_ptr<void> resumed;  // the state of a request served again
  std::shared_ptr<TjzDeferredRequest> deferred;
};
thread_local StrandServing* t_serving = nullptr;

// t_serving for a scope.
class ServingScope {
 public:
  explicit ServingScope(StrandServing* serving) : saved_(t_serving) { t_serving = serving; }
  ~ServingScope() { t_serving = saved_; }
  ServingScope(const ServingScope&) = delete;
  ServingScope& operator=(const ServingScope&) = delete;

 private:
  StrandServing* saved_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Requests set aside

bool TjzDeferredRequest::Resume() {
  const std::lock_guard<std::mutex> hold(lock_);
  return transport_ != nullptr && transport_->ResumeDeferred(*this);
}

bool TjzLegacyTransport::CanDeferCurrent() {
  return t_serving != nullptr && !t_serving->deferred;
}

std::shared_ptr<TjzDeferredRequest> TjzLegacyTransport::DeferCurrent(std::shared_ptr<void> state) {
  if (!CanDeferCurrent()) return nullptr;
  t_serving->deferred =
      std::make_shared<TjzDeferredRequest>(t_serving->transport, t_serving->link, std::move(state));
  return t_serving->deferred;
}

std::shared_ptr<void> TjzLegacyTransport::ResumedState() {
  return t_serving != nullptr ? t_serving->resumed : nullptr;
}

bool TjzLegacyTransport::ResumeDeferred(TjzDeferredRequest& deferred) {
  {
    const std::lock_guard<std::mutex> hold(strands_lock_);
    switch (deferred.stage_) {
      case TjzDeferredRequest::Stage::Serving:
        // Resumed before its thread let it go: that thread serves it again at once.
        deferred.stage_ = TjzDeferredRequest::Stage::Resumed;
        return true;
      case TjzDeferredRequest::Stage::Held: {
        // A held strand stays (with no job) until its request is resumed or dropped.
        Strand& strand = strands_.at(deferred.client_id_);
        deferred.stage_ = TjzDeferredRequest::Stage::Resumed;
        strand.items.push_front(StrandItem{std::move(deferred.message_), deferred.bytes_, deferred.state_});
        strand.bytes += deferred.bytes_;
        strand.held.reset();
        ++strand_jobs_;
        break;
      }
      default:
        return false;
    }
  }
  try {
    run_pool_->ProcessThreaded(static_cast<std::intptr_t>(deferred.client_id_),
                               &TjzLegacyTransport::StrandJob, this);
  } catch (const std::exception& e) {
    LogString(Format("No worker of the pool took the requests of link %d (%s); they are served here",
                     {deferred.client_id_, std::string(e.what())}));
    RunStrand(deferred.client_id_);
  }
  return true;
}

void TjzLegacyTransport::DropHeldLocked(Strand& strand) {
  std::shared_ptr<TjzDeferredRequest> deferred = std::move(strand.held);
  deferred->stage_ = TjzDeferredRequest::Stage::Dropped;
  deferred->message_.reset();
  if (deferred->bytes_ > 0) --strand_requests_;
}

void TjzLegacyTransport::DropAllHeld() {
  std::vector<std::shared_ptr<TjzDeferredRequest>> held;
  std::vector<TjzClientID> to_run;
  {
    const std::lock_guard<std::mutex> hold(strands_lock_);
    for (auto it = strands_.begin(); it != strands_.end();) {
      if (!it->second.held) {
        ++it;
        continue;
      }
      held.push_back(it->second.held);
      DropHeldLocked(it->second);
      if (it->second.items.empty()) {
        it = strands_.erase(it);
      } else {
        ++strand_jobs_;
        to_run.push_back(it->first);
        ++it;
      }
    }
  }
  // Out of the transport's reach from now on: a Resume in progress holds the lock.
  for (const auto& deferred : held) {
    const std::lock_guard<std::mutex> hold(deferred->lock_);
    deferred->transport_ = nullptr;
  }
  for (TjzClientID client_id : to_run) {
    try {
      run_pool_->ProcessThreaded(static_cast<std::intptr_t>(client_id), &TjzLegacyTransport::StrandJob, this);
    } catch (const std::exception&) {
      RunStrand(client_id);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The listening side

bool TjzLegacyTransport::ProcessPeerRequest(TjzBaseCommsProtocol* protocol, TjzClientID client_id,
                                            void* message, int length) {
  const TjzMessageHeader header = ReadMessageHeader(message);
  if (length > max_message_size_ || header.PartSize != length || header.TotalDataLen < 0 ||
      header.TotalDataLen > kMaxMessageDataLen) {
    ProtocolError(client_id, Format("a request part of %d bytes that says %d of %d",
                                    {length, header.PartSize, header.TotalDataLen}));
    return true;
  }
  // A thread staying on the link took only an ordinary request of a logged-in link, under the
  // link's read lock (LingerMayTake); links_ is the worker's.
  LinkState state = LinkState::LoggedIn;
  if (t_linger_read == nullptr || t_linger_read->link != client_id) {
    auto link = links_.find(client_id);
    state = link != links_.end() ? link->second : LinkState::AwaitingLogIn;
  }
  // Before its log-in a link may only log in (under any id); then only verify, under the id it
  // was given; then anything, under that id.
  bool admitted;
  if (header.MsgID == kAddClientMsgID) {
    admitted = state == LinkState::AwaitingLogIn;
  } else {
    admitted = header.ClientID == client_id &&
               (state == LinkState::LoggedIn ||
                (state == LinkState::AwaitingVerify && header.MsgID == kVerifyClientMsgID));
  }
  if (!admitted) {
    // A link that has not proved its password is refused by ProtocolError, with no lines here.
    if (state != LinkState::AwaitingVerify && state != LinkState::Refused) {
      LogString("Hanging up due to bad client password");
      LogString(Format("  ClientID (actual) %d", {client_id}));
      LogString(Format("  ClientID (msg)    %d", {header.ClientID}));
      LogString(Format("  MsgID             %d", {header.MsgID}));
    }
    ProtocolError(client_id, "a request the link may not make");
    return true;
  }
  const std::int32_t part_len = length - kMessageHeaderSize;
  const std::uint8_t* part = AsBytes(message) + kMessageHeaderSize;
  // Before its verification a link may announce only what its log-in messages hold, so that a
  // link nobody knows can make the server keep nothing for it.
  if (state != LinkState::LoggedIn && header.FirstPart != 0 &&
      header.TotalDataLen != (header.MsgID == kAddClientMsgID ? kLogInRecordSize : 0)) {
    ProtocolError(client_id, Format("a log-in message %d of %d bytes", {header.MsgID, header.TotalDataLen}));
    return true;
  }
  if ((header.FirstPart != 0 && part_len > header.TotalDataLen) ||
      (header.FirstPart != 0 && header.LastPart != 0 && part_len != header.TotalDataLen)) {
    ProtocolError(client_id,
                  Format("a first request part of %d bytes of %d", {part_len, header.TotalDataLen}));
    return true;
  }
  LogIncomingRequest("Req", header.RequestID, header.Timeout, part_len, part, header.MsgID, client_id);

  QueuedMessageNode* node = nullptr;
  TjzPartStatus status;
  QueuedMessagePtr complete;
  if (header.FirstPart != 0 && header.LastPart != 0 && !received_->AnyPartials()) {
    // A whole request in one part, and no partial message kept that it would replace: made here,
    // without the queue's portal, which every link's reading thread would take.
    complete = NewWholeMessage(header.MsgID, client_id, header.RequestID, header.Timeout, 0, part, part_len);
    status = complete ? TjzPartStatus::Complete : TjzPartStatus::Refused;
  } else {
    TjzPortalWriteGuard write(&received_->Portal());
    if (header.FirstPart != 0) {
      status = received_->AddMessage(header.MsgID, client_id, header.RequestID, header.Timeout, 0, part,
                                     part_len, header.TotalDataLen, &node);
    } else {
      status = received_->AppendMessagePart(header.MsgID, client_id, header.RequestID, part, part_len, &node);
    }
    if (status == TjzPartStatus::Complete) complete = received_->Remove(node, false);
  }
  if (status == TjzPartStatus::OverBudget) {
    // Not the link's fault alone, but it is the one that would pass the bound: the others, whose
    // requests are already held, keep being served.
    LogStringFmt("Link %d dropped: the requests still arriving on all links would hold more than %d KiB.",
                 {client_id, static_cast<std::int32_t>(partial_budget_->Limit() / 1024)});
    DropLink(client_id, "the unfinished requests of all links are at their bound");
    return true;
  }
  if (status == TjzPartStatus::Refused || status == TjzPartStatus::NoMatch ||
      (header.LastPart != 0) != (status == TjzPartStatus::Complete)) {
    ProtocolError(client_id, "request parts that do not make a message");
    return true;
  }
  if (complete) ServeRequest(std::move(complete));
  return true;
}

void TjzLegacyTransport::ServeRequest(QueuedMessagePtr message) {
  // The log-in messages change the worker's own state of the link; they are quick and stay here.
  if (run_pool_ == nullptr || message->MsgID == kAddClientMsgID || message->MsgID == kVerifyClientMsgID ||
      message->MsgID == kRemoveClientMsgID) {
    ProcessRequestMsg(std::move(message));
    return;
  }
  const TjzClientID client_id = message->ClientID;
  LingerRead* const lingering =
      t_linger_read != nullptr && t_linger_read->link == client_id ? t_linger_read : nullptr;
  if (served_on_worker_ && served_on_worker_(*message)) {
    bool idle = false;
    {
      // Only behind nothing of its link: a strand exists while the link has a request waiting or
      // being served.
      const std::lock_guard<std::mutex> hold(strands_lock_);
      idle = strands_.count(client_id) == 0;
    }
    // On the worker, a link whose quick requests follow one another closely goes to the pool
    // instead, whose thread then stays on it (Linger) and reads and answers the next ones itself,
    // so that the worker does not read and serve every link's exchange. Not a link of the
    // same-machine bus: its quick requests are answered here, where each hand-over would cost a
    // pool thread's wake-up; a stay on it begins after a request that is not quick, and while it
    // lasts the link's requests are handed to the staying thread by whoever reads them.
    bool in_place = idle;
    if (idle && lingering == nullptr && linger_ms_ > 0) {
      const DWORD now = GetTickCount();
      auto [last, fresh] = last_quick_.try_emplace(client_id, now);
      in_place = fresh || now - last->second > static_cast<DWORD>(linger_ms_);
      last->second = now;
      if (!in_place && protocol_->SocketOf(client_id) == INVALID_SOCKET) in_place = true;
    }
    if (in_place) {
      ProcessRequestMsg(std::move(message));
      return;
    }
  }
  bool run_here = lingering != nullptr && !lingering->run_strand;
  const bool joined = JoinStrand(client_id, std::move(message), lingering != nullptr ? &run_here : nullptr);
  if (lingering != nullptr && run_here) lingering->run_strand = true;
  if (!joined) ProtocolError(client_id, "more requests waiting to be served than a link may have");
}

bool TjzLegacyTransport::JoinStrand(TjzClientID client_id, QueuedMessagePtr message, bool* run_here) {
  const bool may_run_here = run_here != nullptr && *run_here;
  if (run_here != nullptr) *run_here = false;
  bool made = false;
  bool pause = false;
  {
    const std::lock_guard<std::mutex> hold(strands_lock_);
    auto [it, fresh] = strands_.try_emplace(client_id);
    Strand& strand = it->second;
    std::int64_t bytes = 0;
    // The link's end drops a request it had set aside (it needs no answer now) and runs on.
    const bool restarted = !message && strand.held;
    if (restarted) {
      DropHeldLocked(strand);
      fresh = true;
    }
    if (message) {
      bytes = static_cast<std::int64_t>(sizeof(QueuedMessage)) + message->DataLen;
      // The gone marker (no message) is always taken: it frees what the client holds.
      if (static_cast<int>(strand.items.size()) >= kMaxWaitingRequests ||
          strand.bytes + bytes > kMaxWaitingRequestBytes) {
        if (fresh) strands_.erase(it);
        return false;
      }
      ++strand_requests_;
    }
    strand.items.push_back(StrandItem{std::move(message), bytes, nullptr});
    strand.bytes += bytes;
    made = fresh;
    // A thread staying on the link (one of the bus) runs it, a job counted already, as does a thread
    // that runs it here.
    if (fresh && !may_run_here) {
      if (GiveToBusStayLocked(client_id)) {
        made = false;
      } else {
        ++strand_jobs_;
        ++strand_jobs_started_;
      }
    }
    if (!strand.paused && (static_cast<int>(strand.items.size()) >= kPauseWaitingRequests ||
                           strand.bytes >= kPauseWaitingRequestBytes)) {
      strand.paused = true;
      pause = true;
    }
  }
  if (pause) ApplyReadPause(client_id);
  // A strand that existed already has its job, which takes this item in its turn.
  if (!made) return true;
  if (may_run_here) {
    *run_here = true;
    return true;
  }
  try {
    run_pool_->ProcessThreaded(static_cast<std::intptr_t>(client_id), &TjzLegacyTransport::StrandJob, this);
  } catch (const std::exception& e) {
    // No worker could be had: served here rather than never.
    LogString(
        Format("No worker of the pool took the requests of link %d (%s); the transport's thread serves them",
               {client_id, std::string(e.what())}));
    RunStrand(client_id);
  }
  return true;
}

void TjzLegacyTransport::StrandJob(void* transport, std::intptr_t client_id) {
  static_cast<TjzLegacyTransport*>(transport)->RunStrand(static_cast<TjzClientID>(client_id));
}

void TjzLegacyTransport::RunStrand(TjzClientID client_id) {
  // Whether the thread stays on the link once its strand has run dry: after a request of one part
  // (a quick one or any other). A request of several parts is the worker's to read (LingerMayTake
  // takes only whole one-part ones), and so, most likely, is the link's next one: a stay would
  // hold the link's reads from the worker only to give them back.
  bool stay = false;
  // This thread took the link's last request itself and has not given the link's reads back.
  bool reads_held = false;
  // A stay on a link of the bus begins as its strand ends, under the same lock: a request read
  // at the link's lane in between finds one or the other.
  BusStay bus_stay;
  bool bus_stay_begun = false;
  // Whether the link is one of the bus that this thread may stay on, looked at once.
  std::optional<bool> bus_link;
  for (;;) {
    StrandItem item;
    bool ended = false;
    bool resume = false;
    if (stay && !bus_link) bus_link = MayStayOnBus(client_id);
    const bool bus_stay_wanted = stay && bus_link.value_or(false);
    {
      const std::lock_guard<std::mutex> hold(strands_lock_);
      auto it = strands_.find(client_id);
      if (it == strands_.end()) return;
      Strand& strand = it->second;
      if (strand.items.empty()) {
        // Done: the next item of the link makes the strand anew, with a job of its own.
        resume = strand.paused;
        ended = true;
        strands_.erase(it);
        if (bus_stay_wanted) {
          bus_stay = BusStay{client_id, BusStayEvent(), false};
          if (bus_stay.event != nullptr) {
            ResetEvent(bus_stay.event);
            bus_stay_begun = BeginBusStayLocked(&bus_stay);
          }
        }
      } else {
        item = std::move(strand.items.front());
        strand.items.pop_front();
        strand.bytes -= item.bytes;
        if (strand.paused && static_cast<int>(strand.items.size()) <= kPauseWaitingRequests / 2 &&
            strand.bytes <= kPauseWaitingRequestBytes / 2) {
          strand.paused = false;
          resume = true;
        }
      }
    }
    if (resume) ApplyReadPause(client_id);
    if (ended) {
      // Still a job of the pool, counted: it may stay on the link for the next request, and take
      // the link's strand up again with it.
      bool again = false;
      try {
        if (bus_stay_begun) {
          bus_stay_begun = false;
          again = LingerOnBus(client_id, &bus_stay);
        } else if (stay && !bus_link.value_or(false)) {
          again = Linger(client_id, reads_held);
        }
      } catch (const std::exception& e) {
        LogString(Format("Staying on link %d failed: %s", {client_id, std::string(e.what())}));
      } catch (...) {
        LogString(Format("Staying on link %d failed", {client_id}));
      }
      if (again) continue;
      // No stay after a request this thread read (the most links are stayed on already, the link
      // is going): the worker reads the link from now on, not only from its next gatherings but one.
      EndStrandJob(client_id, reads_held);
      return;
    }
    stay = item.message && item.message->DataLen <= max_message_size_ - kMessageHeaderSize;
    StrandServing serving{this, client_id, std::move(item.resumed), nullptr};
    // Nothing may leave the job: the strand would never end.
    try {
      if (item.message) {
        const ServingScope scope(&serving);
        ProcessRequestMsg(std::move(item.message));
      } else {
        CallRemoveClient(client_id);
      }
    } catch (const std::exception& e) {
      LogString(Format("Serving link %d failed: %s", {client_id, std::string(e.what())}));
    } catch (...) {
      LogString(Format("Serving link %d failed", {client_id}));
    }
    if (serving.deferred) {
      // Set aside: held, the job ends and the thread goes back to the pool; or, resumed already,
      // served again at once.
      TjzDeferredRequest& deferred = *serving.deferred;
      bool held = false;
      {
        const std::lock_guard<std::mutex> hold(strands_lock_);
        Strand& strand = strands_.at(client_id);
        deferred.bytes_ = item.bytes;
        const bool link_gone = std::any_of(strand.items.begin(), strand.items.end(),
                                           [](const StrandItem& later) { return !later.message; });
        if (deferred.stage_ == TjzDeferredRequest::Stage::Resumed) {
          strand.items.push_front(StrandItem{std::move(deferred.message_), item.bytes, deferred.state_});
          strand.bytes += item.bytes;
        } else if (link_gone) {
          // The link ended while it was served: nobody waits for its answer any more.
          strand.held = serving.deferred;
          DropHeldLocked(strand);
        } else {
          deferred.stage_ = TjzDeferredRequest::Stage::Held;
          strand.held = serving.deferred;
          held = true;
        }
      }
      if (!held) continue;
      EndStrandJob(client_id, reads_held);
      return;
    }
    if (item.bytes > 0) {
      const std::lock_guard<std::mutex> hold(strands_lock_);
      --strand_requests_;
    }
  }
}

void TjzLegacyTransport::EndStrandJob(TjzClientID client_id, bool reads_held) {
  if (reads_held) {
    try {
      if (const SOCKET socket = protocol_->SocketOf(client_id); socket != INVALID_SOCKET)
        LeaveReadsToWorker(socket);
    } catch (...) {
      // The link went with its protocol: nothing is left to read.
    }
  }
  // Counted out last, after the resume: the stop waits for this before the protocol goes.
  const std::lock_guard<std::mutex> hold(strands_lock_);
  if (--strand_jobs_ == 0) strands_empty_.notify_all();
}

bool TjzLegacyTransport::LoggedIn(TjzClientID client_id) const {
  const std::lock_guard<std::mutex> hold(strands_lock_);
  return logged_in_.count(client_id) != 0;
}

bool TjzLegacyTransport::LingerMayTake(TjzClientID link, const std::uint8_t* header, int length) {
  // The log-in state is looked at under the link's read lock, under which the worker reads the
  // log-out too, so a request behind a log-out is never taken here. Nor is one while the link
  // has a strand (a request being served, or one taken just now): what follows it is read by the
  // worker, whose reads of a link with much waiting can be paused.
  if (!LingerMayTakeMessage(link, header, length)) return false;
  const std::lock_guard<std::mutex> hold(strands_lock_);
  return logged_in_.count(link) != 0 && strands_.count(link) == 0;
}

bool TjzLegacyTransport::LingerMayTakeMessage(TjzClientID link, const std::uint8_t* header,
                                              int length) const {
  const TjzMessageHeader h = ReadMessageHeader(header);
  // A whole request of one part under the link's own id, as the worker would admit it from a
  // logged-in link; the log-in messages, tokens and everything else are the worker's.
  return h.MsgType == kMsgTypeRequest && h.MsgID != kAddClientMsgID && h.MsgID != kVerifyClientMsgID &&
         h.MsgID != kRemoveClientMsgID && h.ClientID == link && h.PartSize == length &&
         length <= max_message_size_ && h.FirstPart != 0 && h.LastPart != 0 &&
         h.TotalDataLen == length - kMessageHeaderSize;
}

bool TjzLegacyTransport::GiveToBusStayLocked(TjzClientID client_id) {
  if (bus_stay_ == nullptr || bus_stay_->link != client_id || bus_stay_->given) return false;
  bus_stay_->given = true;
  // Under the lock: the stay, and with it the thread's event, lasts until the thread has taken
  // the lock again to leave.
  SetEvent(bus_stay_->event);
  return true;
}

bool TjzLegacyTransport::OfferToStay(TjzClientID link, const TjzCallerMessage& message) {
  // The bus offers a copy only while nothing for the worker is queued or being handled: a request
  // behind the link's log-out, which the worker handles before logged_in_ says so, is never taken.
  // Read by the thread of the link's lane, a quick request is served there, where it is.
  const bool on_lane = protocol_ != nullptr && protocol_->OfferedOnLinkLane();
  if ((!on_lane && !bus_stayed_on_.load(std::memory_order_acquire)) || received_ == nullptr) return false;
  const std::uint8_t* header = message.Header();
  // A partial message kept (of any link) is the worker's to match against: its queue decides.
  if (!LingerMayTakeMessage(link, header, message.Length()) || received_->AnyPartials()) return false;
  const TjzMessageHeader h = ReadMessageHeader(header);
  QueuedMessagePtr made;
  try {
    thread_local std::vector<std::uint8_t> data;
    const int len = message.DataLength();
    if (data.size() < static_cast<std::size_t>(len)) data.resize(static_cast<std::size_t>(len));
    message.CopyData(data.data(), len);
    made = NewWholeMessage(h.MsgID, link, h.RequestID, h.Timeout, 0, data.data(), len);
  } catch (...) {
    return false;  // the worker's, which meets the same shortage and answers for it
  }
  if (!made) return false;
  const std::int64_t bytes = static_cast<std::int64_t>(sizeof(QueuedMessage)) + made->DataLen;
  // On a lane's thread a quick request is served here, any other goes to a fresh job of the pool
  // as the worker would start it; elsewhere only a thread staying on the link takes it.
  const bool quick = on_lane && served_on_worker_ && served_on_worker_(*made);
  const bool to_pool = on_lane && !quick && run_pool_ != nullptr;
  bool to_stay = false;
  {
    const std::lock_guard<std::mutex> hold(strands_lock_);
    if (logged_in_.count(link) == 0) return false;
    if (auto it = strands_.find(link); it != strands_.end()) {
      // Behind the link's strand, whose job takes it in its turn, as the worker would join it; a
      // strand long enough to pause the link is the worker's to judge.
      Strand& strand = it->second;
      if (!on_lane || static_cast<int>(strand.items.size()) >= kPauseWaitingRequests - 1 ||
          strand.bytes + bytes >= kPauseWaitingRequestBytes)
        return false;
      LogIncomingRequest("Req", h.RequestID, h.Timeout, made->DataLen, made->Block(), h.MsgID, link);
      strand.items.push_back(StrandItem{std::move(made), bytes, nullptr});
      strand.bytes += bytes;
      ++strand_requests_;
      joined_on_lane_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    to_stay = bus_stay_ != nullptr && bus_stay_->link == link && !bus_stay_->given;
    if (!to_stay && !quick && !to_pool) return false;
    // Logged before its thread can serve it (and log its reply).
    LogIncomingRequest("Req", h.RequestID, h.Timeout, made->DataLen, made->Block(), h.MsgID, link);
    // The staying thread sees the strand only once it has taken the lock again. One of this
    // thread's makes the link's end, or a request of it that the worker reads meanwhile, wait
    // behind it, and ends as the request is served (Linger makes no stay on a lane's thread).
    Strand& strand = strands_[link];
    strand.items.push_back(StrandItem{std::move(made), bytes, nullptr});
    strand.bytes = bytes;
    ++strand_requests_;
    if (to_stay) {
      GiveToBusStayLocked(link);
    } else {
      ++strand_jobs_;
      if (!quick) ++strand_jobs_started_;
    }
  }
  if (to_stay) {
    taken_lingering_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  if (quick) {
    served_on_lane_.fetch_add(1, std::memory_order_relaxed);
    RunStrand(link);
    return true;
  }
  try {
    run_pool_->ProcessThreaded(static_cast<std::intptr_t>(link), &TjzLegacyTransport::StrandJob, this);
  } catch (const std::exception& e) {
    // No worker of the pool could be had: served here rather than never.
    LogString(Format("No worker of the pool took the requests of link %d (%s); the lane's thread serves them",
                     {link, std::string(e.what())}));
    RunStrand(link);
  }
  return true;
}

void TjzLegacyTransport::LeaveReadsToWorker(SOCKET socket) {
  ws2::LeaveReadsToOwner(socket);
  if (const HWND window = protocol_->NotifyWindow(); window != nullptr) PostMessage(window, WM_NULL, 0, 0);
}

bool TjzLegacyTransport::Linger(TjzClientID client_id, bool& reads_held) {
  if (linger_ms_ <= 0 || run_pool_ == nullptr || protocol_ == nullptr) return false;
  // A lane's thread serves its other links next.
  if (protocol_->OfferedOnLinkLane()) return false;
  const SOCKET socket = protocol_->SocketOf(client_id);
  // A link without a socket of its own is one of the bus, whose stay begins as its strand ends
  // (RunStrand, LingerOnBus).
  if (socket == INVALID_SOCKET) return false;
  {
    // One thread stays on a link at a time (a second job of the link, from a request the worker
    // read meanwhile, ends).
    const std::lock_guard<std::mutex> hold(strands_lock_);
    if (logged_in_.count(client_id) == 0 || static_cast<int>(lingering_.size()) >= MaxLinksLingeredOn() ||
        !lingering_.insert(client_id).second)
      return false;
  }
  struct Leave {
    TjzLegacyTransport* transport;
    TjzClientID client_id;
    ~Leave() {
      const std::lock_guard<std::mutex> hold(transport->strands_lock_);
      transport->lingering_.erase(client_id);
    }
  } leave{this, client_id};
  // From here every way out gives the reads back but the one that keeps them for the strand.
  reads_held = false;
  const HANDLE events[2] = {linger_stop_, run_pool_->JobsWaitingEvent()};
  const TjzBaseCommsProtocol::CallerTake take = [this, client_id](const std::uint8_t* header, int length) {
    if (!LingerMayTake(client_id, header, length)) return false;
    taken_lingering_.fetch_add(1, std::memory_order_relaxed);
    return true;
  };
  LingerRead read;
  read.link = client_id;
  for (;;) {
    // Every wait is a fresh bound: the link's next request within it keeps the thread here.
    const int seen = ws2::WaitForReadOrEvents(socket, events, 2, static_cast<DWORD>(linger_ms_));
    if (seen != 2) break;
    bool read_on = false;
    bool owner_reading = false;
    t_linger_read = &read;
    try {
      read_on = protocol_->ReadRepliesFromCaller(client_id, take, &owner_reading);
    } catch (...) {
      // Taken as left to the worker: this thread stops staying on the link, which the worker reads.
      read_on = false;
    }
    t_linger_read = nullptr;
    // A request that is not a quick one: served on this thread by the strand it made, with the
    // link's reads still left to callers. The worker takes them back at its gathering after next,
    // which anything that wakes it brings about, and at the latest its idle wait's bound twice
    // over, so the link's tokens and log-out are read while a long request runs (its end is
    // watched by the worker all along); a request that is soon done finds this thread back at
    // the link's socket with the worker not woken for it (a wake now would only race this thread
    // for the link's next request).
    if (read.run_strand) {
      reads_held = true;
      return true;
    }
    // The worker was reading the link (what came, or its last bytes of the request just served):
    // it delivers that, and this thread waits on.
    if (!read_on && owner_reading) continue;
    // Left to the worker (something not ours came, the link ended): it has the link's reads back
    // already.
    if (!read_on) return false;
  }
  // Nothing came.
  LeaveReadsToWorker(socket);
  return false;
}

HANDLE TjzLegacyTransport::BusStayEvent() {
  // The thread's own event, for every stay it makes.
  struct StayEvent {
    HANDLE handle = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    ~StayEvent() {
      if (handle != nullptr) CloseHandle(handle);
    }
  };
  thread_local StayEvent event;
  return event.handle;
}

bool TjzLegacyTransport::MayStayOnBus(TjzClientID client_id) {
  if (linger_ms_ <= 0 || run_pool_ == nullptr || protocol_ == nullptr || protocol_->OfferedOnLinkLane())
    return false;
  try {
    return protocol_->SocketOf(client_id) == INVALID_SOCKET;
  } catch (...) {
    return false;  // the link went with its protocol
  }
}

bool TjzLegacyTransport::BeginBusStayLocked(BusStay* stay) {
  // One thread at a time stays on a link of the bus, and reads the endpoint and the link's lane
  // while it does (as the worker does in its waits): a stay that did not read would be handed its
  // requests with a wake-up each, as a fresh job is. As on a socket, and only while the link has
  // no strand: one that a request read meanwhile made has its job, which stays on the link after it.
  const TjzClientID client_id = stay->link;
  if (bus_stay_ != nullptr || logged_in_.count(client_id) == 0 || strands_.count(client_id) != 0 ||
      static_cast<int>(lingering_.size()) >= MaxLinksLingeredOn() || !lingering_.insert(client_id).second)
    return false;
  bus_stay_ = stay;
  bus_stayed_on_.store(true, std::memory_order_release);
  return true;
}

bool TjzLegacyTransport::LingerOnBus(TjzClientID client_id, BusStay* stay) {
  const HANDLE events[3] = {stay->event, linger_stop_, run_pool_->JobsWaitingEvent()};
  constexpr int kSomethingRead = 3;
  // One bound for the whole stay: the other links' traffic that this thread reads meanwhile does
  // not prolong it.
  const DWORD start = GetTickCount();
  const auto linger = static_cast<DWORD>(linger_ms_);
  for (DWORD waited = 0; waited < linger; waited = GetTickCount() - start) {
    // Never raises (platform waits); given or not, the stay ends below.
    const int seen = protocol_->WaitReadingAnyFromCaller(client_id, events, 3, linger - waited);
    if (seen < 0) {
      WaitForMultipleObjects(3, events, FALSE, linger - waited);
      break;
    }
    if (seen != kSomethingRead) break;
    const std::lock_guard<std::mutex> hold(strands_lock_);
    if (stay->given) break;
  }
  // Given or not, atomically with the stay's end: a strand made after it gets a job of its own.
  const std::lock_guard<std::mutex> hold(strands_lock_);
  bus_stay_ = nullptr;
  bus_stayed_on_.store(false, std::memory_order_release);
  lingering_.erase(client_id);
  return stay->given;
}

void TjzLegacyTransport::ApplyReadPause(TjzClientID client_id) {
  const std::lock_guard<std::mutex> telling(pause_lock_);
  bool paused = false;
  {
    const std::lock_guard<std::mutex> hold(strands_lock_);
    auto it = strands_.find(client_id);
    paused = it != strands_.end() && it->second.paused;
  }
  try {
    if (paused) {
      protocol_->PauseReading(client_id);
    } else {
      protocol_->ResumeReading(client_id);
    }
  } catch (const std::exception& e) {
    LogString(Format("The reading of link %d could not be %s: %s",
                     {client_id, std::string(paused ? "paused" : "resumed"), std::string(e.what())}));
  }
}

void TjzLegacyTransport::WaitForStrands() {
  std::unique_lock<std::mutex> hold(strands_lock_);
  strands_empty_.wait(hold, [&] { return strand_jobs_ == 0; });
}

int TjzLegacyTransportTesting::StrandRequests(const TjzLegacyTransport& transport) {
  const std::lock_guard<std::mutex> hold(transport.strands_lock_);
  return transport.strand_requests_;
}

int TjzLegacyTransportTesting::StrandJobsStarted(const TjzLegacyTransport& transport) {
  const std::lock_guard<std::mutex> hold(transport.strands_lock_);
  return transport.strand_jobs_started_;
}

int TjzLegacyTransport::MaxLinksLingeredOn() {
  static const int most = [] {
    const unsigned processors = std::thread::hardware_concurrency();
    return processors < 2 ? 4 : static_cast<int>(2 * processors);
  }();
  return most;
}

int TjzLegacyTransportTesting::LinksLingeredOn(const TjzLegacyTransport& transport) {
  const std::lock_guard<std::mutex> hold(transport.strands_lock_);
  return static_cast<int>(transport.lingering_.size());
}

int TjzLegacyTransportTesting::StrandRequestsWaiting(const TjzLegacyTransport& transport) {
  const std::lock_guard<std::mutex> hold(transport.strands_lock_);
  int waiting = 0;
  for (const auto& [id, strand] : transport.strands_)
    for (const TjzLegacyTransport::StrandItem& item : strand.items) waiting += item.message ? 1 : 0;
  return waiting;
}

void TjzLegacyTransport::ProcessRequestMsg(QueuedMessagePtr message) {
  MakeCurrent();
  SetCurrentRequest(message->ClientID, message->RequestID);
  switch (message->MsgID) {
    case kAddClientMsgID:
      HandleAddClient(*message);
      break;
    case kVerifyClientMsgID:
      HandleVerifyClient(*message);
      break;
    case kRemoveClientMsgID:
      HandleRemoveClient(*message);
      break;
    default:
      try {
        Process(*message);
      } catch (const std::exception& e) {
        // Answered now: a request it had set aside is dropped, and its handle resumes nothing.
        if (t_serving != nullptr && t_serving->deferred) {
          const std::lock_guard<std::mutex> hold(strands_lock_);
          t_serving->deferred->stage_ = TjzDeferredRequest::Stage::Dropped;
          t_serving->deferred.reset();
        }
        LogString(Format("Request %d failed: %s", {message->MsgID, std::string(e.what())}));
        // The client hears of it rather than wait out its time-out.
        SendReply(message->MsgID, message->ClientID, message->RequestID, kErrorTransport, nullptr, 0);
      }
      break;
  }
  // Set aside: the request goes with its handle, to be served again.
  if (t_serving != nullptr && t_serving->deferred) t_serving->deferred->message_ = std::move(message);
  SetCurrentRequest(0, 0);
}

void TjzLegacyTransport::HandleAddClient(const QueuedMessage& message) {
  const TjzClientID client_id = message.ClientID;
  if (message.DataLen != kLogInRecordSize || message.Block() == nullptr) {
    ProtocolError(client_id, Format("a log-in record of %d bytes", {message.DataLen}));
    return;
  }
  if (!OnAddClient) {
    SendReply(kAddClientMsgID, client_id, message.RequestID, kErrorNoAddClientHandler, nullptr, 0);
    return;
  }
  // Nothing of the link's old id may stay behind when it takes its new one.
  ClearPartialsOf(client_id);
  const TjzLogInRecord record = ReadLogInRecord(message.Block());
  TjzWord32 password_hash = 0;
  TjzClientID new_id = NewServerClientID();
  std::int32_t error_code = 0;
  bool secure = false;
  std::int32_t server_version = 0;
  try {
    OnAddClient(this, record.UserName, record.Timeout, record.ClientVersion, password_hash, new_id,
                error_code, secure, server_version);
  } catch (const std::exception& e) {
    LogString(Format("OnAddClient raised: %s", {std::string(e.what())}));
    error_code = kErrorTransport;
  }
  if (error_code == 0 &&
      ((new_id & kServerClientIDBit) == 0 || protocol_->FindConnection(new_id) != nullptr)) {
    LogString(Format("OnAddClient gave the unusable client id %d", {new_id}));
    error_code = kErrorTransport;
  }
  // An unknown user, concealed: answered like anyone else, with a hash nobody knows, and hung up at
  // the verification.
  const bool decoy = error_code == kErrorUnknownUser && conceal_unknown_users_;
  if (decoy) {
    error_code = 0;
    secure = true;
    password_hash = static_cast<TjzWord32>(random_());
    if ((new_id & kServerClientIDBit) == 0 || protocol_->FindConnection(new_id) != nullptr)
      new_id = NewServerClientID();
  }
  if (error_code != 0) {
    // Refused: no data; the client hangs up.
    SendReply(kAddClientMsgID, client_id, message.RequestID, error_code, nullptr, 0);
    return;
  }
  const std::uint32_t code = NewConnectionCode(password_hash, secure);
  TjzLogInReply reply;
  reply.ClientID = new_id;
  reply.ServerVersion = server_version;
  reply.Code = secure ? code ^ password_hash : code;
  reply.IdleInterval = protocol_->IdleInterval();
  reply.KeepAliveInterval = protocol_->KeepAliveInterval();
  reply.KeepAliveRetries = protocol_->KeepAliveRetries();
  reply.Secure = secure ? 1 : 0;
  std::uint8_t bytes[kLogInReplySize];
  WriteLogInReply(reply, bytes);
  if (SendReply(kAddClientMsgID, client_id, message.RequestID, 0, bytes, kLogInReplySize) != 0) return;
  // From here on the link goes by the new id and is scrambled with the new code.
  if (!protocol_->ChangeClientID(client_id, new_id)) {
    ProtocolError(client_id, "the link could not take its new client id");
    return;
  }
  protocol_->SetConnectionCode(new_id, static_cast<std::int32_t>(code));
  links_.erase(client_id);
  links_[new_id] = decoy ? LinkState::Refused : LinkState::AwaitingVerify;
  // The deadline goes with the link.
  if (auto since = unverified_.find(client_id); since != unverified_.end()) {
    const DWORD accepted = since->second;
    unverified_.erase(since);
    unverified_[new_id] = accepted;
  }
}

void TjzLegacyTransport::HandleVerifyClient(const QueuedMessage& message) {
  // Admitted only under the id the link was given, so it read the code right.
  links_[message.ClientID] = LinkState::LoggedIn;
  {
    const std::lock_guard<std::mutex> hold(strands_lock_);
    logged_in_.insert(message.ClientID);
  }
  unverified_.erase(message.ClientID);
  ClientVerified(message.ClientID, true);
  SendReply(kVerifyClientMsgID, message.ClientID, message.RequestID, 0, nullptr, 0);
}

bool TjzLegacyTransport::LinkUnverified(TjzClientID client_id) const {
  // links_ is the worker's; a thread staying on a link reads only a logged-in link's requests.
  if (GetCurrentThreadId() != WorkerThreadID()) return false;
  const auto link = links_.find(client_id);
  return link != links_.end() &&
         (link->second == LinkState::AwaitingVerify || link->second == LinkState::Refused);
}

void TjzLegacyTransport::ClientVerified(TjzClientID client_id, bool passed) {
  if (!OnClientVerified) return;
  try {
    OnClientVerified(this, client_id, passed);
  } catch (const std::exception& e) {
    LogString(Format("OnClientVerified raised: %s", {std::string(e.what())}));
  }
}

void TjzLegacyTransport::ClearPartialsOf(TjzClientID client_id) {
  if (received_ == nullptr) return;
  TjzPortalWriteGuard write(&received_->Portal());
  received_->ClearPartialsOf(client_id);
}

void TjzLegacyTransport::CheckLogInDeadlines() {
  if (login_deadline_ms_ <= 0 || unverified_.empty()) return;
  const DWORD now = GetTickCount();
  if (now - last_deadline_check_ < kLogInDeadlineCheckMs) return;
  last_deadline_check_ = now;
  std::vector<TjzClientID> late;
  for (const auto& [id, accepted] : unverified_)
    if (now - accepted >= static_cast<DWORD>(login_deadline_ms_)) late.push_back(id);
  for (TjzClientID id : late) {
    unverified_.erase(id);
    if (protocol_->FindConnection(id) == nullptr) continue;
    LogStringFmt("Link %d did not log in within %d ms; it is hung up.", {id, login_deadline_ms_});
    protocol_->HangUpByClientID(id);
  }
}

void TjzLegacyTransport::HandleRemoveClient(const QueuedMessage& message) {
  RemoveClient(message.ClientID);
  // Logged out, the link has its log-in deadline again.
  unverified_[message.ClientID] = GetTickCount();
}

void TjzLegacyTransport::RemoveClient(TjzClientID client_id) {
  last_quick_.erase(client_id);
  {
    const std::lock_guard<std::mutex> hold(strands_lock_);
    logged_in_.erase(client_id);
  }
  auto link = links_.find(client_id);
  if (link == links_.end()) return;
  const bool admitted = link->second == LinkState::AwaitingVerify || link->second == LinkState::LoggedIn;
  // Logged out: it has to log in again before anything else.
  links_.erase(link);
  if (!admitted) return;
  // After the requests the link sent before, which may still be waiting for their turn.
  if (run_pool_ != nullptr) {
    JoinStrand(client_id, nullptr);
    return;
  }
  CallRemoveClient(client_id);
}

void TjzLegacyTransport::CallRemoveClient(TjzClientID client_id) {
  if (OnRemoveClient) {
    std::int32_t error_code = 0;
    try {
      OnRemoveClient(this, client_id, error_code);
    } catch (const std::exception& e) {
      LogString(Format("OnRemoveClient raised: %s", {std::string(e.what())}));
    }
  } else {
    LogStringFmt("No RemoveClientHandler for transport %s", {GetProtocolName()});
  }
}

void TjzLegacyTransport::ClientGone(TjzBaseCommsProtocol* protocol, TjzClientID client_id) {
  RemoveClient(client_id);
  links_.erase(client_id);
  unverified_.erase(client_id);
  ClearPartialsOf(client_id);
}

void TjzLegacyTransport::DatagramReceived(TjzBaseCommsProtocol* protocol, std::string_view sender,
                                          const void* data, int length) {
  LogRequestText(Format("Rcvd datagram from %s", {std::string(sender)}));
}

TjzClientID TjzLegacyTransport::NewServerClientID() {
  for (;;) {
    last_server_client_id_ = (last_server_client_id_ + 1) & ~kServerClientIDBit;
    if (last_server_client_id_ == 0) continue;
    const TjzClientID id = kServerClientIDBit | last_server_client_id_;
    if (links_.count(id) == 0 && protocol_->FindConnection(id) == nullptr) return id;
  }
}

std::uint32_t TjzLegacyTransport::NewConnectionCode(TjzWord32 password_hash, bool secure) {
  // Random, never 0 (which would mean "take the tick count"), and never one whose announced form
  // (XOR the hash) is 0.
  for (;;) {
    const std::uint32_t code = static_cast<std::uint32_t>(random_());
    if (code == 0) continue;
    if (secure && (code ^ password_hash) == 0) continue;
    return code;
  }
}

std::int32_t TjzLegacyTransport::SendOnLink(TjzClientID client_id,
                                            const std::vector<TjzMessageView>& messages) {
  if (messages.empty() || protocol_ == nullptr) return 0;
  if (GetCurrentThreadId() == WorkerThreadID()) {
    return protocol_->SendMsgParts(client_id, messages.data(), messages.size(), true);
  }
  // What the worker is handed is a copy of its own: the views' bytes are the caller's.
  auto copies = [&] {
    std::vector<std::vector<std::uint8_t>> owned;
    owned.reserve(messages.size());
    for (const TjzMessageView& m : messages) {
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(m.Length()));
      if (m.head_len > 0) std::memcpy(bytes.data(), m.head, static_cast<std::size_t>(m.head_len));
      if (m.body_len > 0)
        std::memcpy(bytes.data() + m.head_len, m.body, static_cast<std::size_t>(m.body_len));
      owned.push_back(std::move(bytes));
    }
    return owned;
  };
  bool behind = false;
  {
    // Behind what the worker still has of the link: the link's messages leave in order.
    const std::lock_guard<std::mutex> hold(handover_lock_);
    auto it = handed_over_counts_.find(client_id);
    if (it != handed_over_counts_.end()) {
      ++it->second;
      handed_over_.push_back(HandedOver{client_id, copies()});
      handover_waiting_.store(true, std::memory_order_release);
      behind = true;
    }
  }
  if (!behind) {
    std::int32_t code = 0;
    bool sent = false;
    try {
      sent = protocol_->SendPartsFromCaller(client_id, messages, &code);
    } catch (...) {
      // Taken as not sent: the copies below go to the worker, as when the link cannot take them.
      sent = false;
    }
    if (sent) return code;
    std::vector<std::vector<std::uint8_t>> owned = copies();
    const std::lock_guard<std::mutex> hold(handover_lock_);
    ++handed_over_counts_[client_id];
    handed_over_.push_back(HandedOver{client_id, std::move(owned)});
    handover_waiting_.store(true, std::memory_order_release);
  }
  // The worker sleeps until its window has input (none once it has ended: what is left goes
  // with the protocol).
  if (const HWND window = protocol_->NotifyWindow(); window != nullptr) PostMessage(window, WM_NULL, 0, 0);
  return 0;
}

bool TjzLegacyTransport::HandOverWaiting() {
  return handover_waiting_.load(std::memory_order_acquire);
}

void TjzLegacyTransport::SendHandedOver() {
  if (!HandOverWaiting()) return;
  for (;;) {
    HandedOver next;
    {
      const std::lock_guard<std::mutex> hold(handover_lock_);
      if (handed_over_.empty()) {
        handover_waiting_.store(false, std::memory_order_release);
        return;
      }
      next = std::move(handed_over_.front());
      handed_over_.pop_front();
    }
    // The link's count falls only once its messages are out, so that none of its later ones
    // overtakes them by the link's own send meanwhile.
    for (const std::vector<std::uint8_t>& m : next.messages) {
      std::int32_t code = 0;
      try {
        code = protocol_->SendMsg(next.client_id, m.data(), static_cast<int>(m.size()), true);
      } catch (const std::exception& e) {
        LogStringFmt("Transport failure on link %d: %s", {next.client_id, std::string(e.what())});
        code = kErrorTransport;
      }
      if (code != 0) break;
    }
    if (next.hang_up) protocol_->HangUpByClientID(next.client_id);
    const std::lock_guard<std::mutex> hold(handover_lock_);
    auto it = handed_over_counts_.find(next.client_id);
    if (it != handed_over_counts_.end() && --it->second <= 0) handed_over_counts_.erase(it);
  }
}

void TjzLegacyTransport::Reply(std::int32_t msg_id, std::int32_t error_code, const void* data,
                               std::int32_t data_len) {
  TjzThreadedTransport::Reply(msg_id, error_code, data, data_len);
  SendReply(msg_id, CurrentClientID(), CurrentRequestID(), error_code, data, data_len);
}

void TjzLegacyTransport::ReplyHandingOver(std::int32_t msg_id, std::int32_t error_code, void* data,
                                          std::int32_t data_len) {
  TjzThreadedTransport::Reply(msg_id, error_code, data, data_len);
  SendReply(msg_id, CurrentClientID(), CurrentRequestID(), error_code, data, data_len, data);
}

std::int32_t TjzLegacyTransport::SendReply(std::int32_t msg_id, TjzClientID client_id,
                                           std::uint32_t request_id, std::int32_t error_code,
                                           const void* data, std::int32_t data_len, void* writable) {
  if (data == nullptr || data_len < 0) data_len = 0;
  if (data_len > kMaxMessageDataLen) {
    LogStringFmt("Reply %d of %d bytes is too long; an error goes instead", {msg_id, data_len});
    data_len = 0;
    error_code = kErrorTransport;
  }
  TjzMessageHeader header;
  header.MsgType = kMsgTypeReply;
  header.MsgID = msg_id;
  header.ClientID = client_id;
  header.RequestID = request_id;
  header.ErrorCode = error_code;
  std::int32_t code = 0;
  if (GetCurrentThreadId() == WorkerThreadID()) {
    bool added = false;
    code = SendParts(header, data, data_len, "tpSendReply", nullptr, &added);
  } else {
    // A thread of the pool: the parts as the worker would cut them, their headers here and their
    // data read where it lies, sent on the link in one go.
    const int max_size = max_message_size_;
    if (data == nullptr) data_len = 0;
    try {
      const std::int32_t room = max_size - kMessageHeaderSize;
      const std::size_t count = data_len == 0 ? 1 : static_cast<std::size_t>((data_len + room - 1) / room);
      std::vector<std::uint8_t> headers(count * kMessageHeaderSize);
      std::vector<TjzMessageView> parts(count);
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      std::int32_t offset = 0;
      for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* part_header = headers.data() + i * kMessageHeaderSize;
        const std::int32_t part = WriteMessagePartHeader(header, data_len, offset, max_size, part_header);
        parts[i] = TjzMessageView{
            part_header, kMessageHeaderSize, part > 0 ? bytes + offset : nullptr, part,
            part > 0 && writable != nullptr ? static_cast<std::uint8_t*>(writable) + offset : nullptr};
        offset += part;
      }
      code = SendOnLink(client_id, parts);
    } catch (const std::exception& e) {
      code = kErrorTransport;
      LogStringFmt("%s general exception %s:", {std::string("tpSendReply"), std::string(e.what())});
    }
    if (code != 0)
      LogStringFmt("Snd Err %d: %s, Req %d, Clnt %d, Msg %d, Len %d, Tmout %d",
                   {code, std::string("tpSendReply"), -1, client_id, msg_id, data_len, 0});
  }
  if (code == 0) LogOutgoingReply(request_id, client_id, msg_id, data_len, error_code);
  return code;
}
