// The remote server engine. Map of its files:
//   jzclreng.cpp            the proxies, the handle registry and the request routine, properties,
//                           forwarding and the log, transactions, clients, the server as a whole,
//                           the unit's start-up;
//   jzclreng_sessions.cpp   sessions, aliases and databases;
//   jzclreng_tables.cpp     tasks and tables;
//   jzclreng_cursors.cpp    cursors and their records;
//   jzclreng_blobsql.cpp    BLOBs and SQL statements;
//   jzclreng_internal.h     what the files share.
#include "engine/jzclreng.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "classlib/strings.h"
#include "classlib/sysutils.h"
#include "engine/jzclreng_internal.h"
#include "engine/jzllcomm.h"
#include "engine/jzllcomp.h"
#include "engine/jzlllog.h"
#include "platform/bytes.h"

// Holds the live remote engines between Initialize and Finalize and is null outside that span. The
// engine's constructor and BeforeDestruction therefore both test it before touching it.
TjzThreadList* RemoteEngineList = nullptr;

using namespace jzclreng_internal;

namespace {

TJZProxyClient* ClientOf(TJZProxyObject& proxy);

}  // namespace

// ---------------------------------------------------------------------------------------------
// Proxies

TJZProxyClient::TJZProxyClient() : TJZProxyObject(kKind), reply_queue_(new TjzDataMessageQueue()) {}

// The client owns its reply queue, so replies that were queued but never asked for go with it.
TJZProxyClient::~TJZProxyClient() {
  reply_queue_->Free();
}

// The transport reports the outcome of a request here, and Exchange then takes it from the queue.
// An outcome without data is queued too: a time-out with reply_len -1 gives n = 0, a null block
// and its error code, so Exchange still finds a message to return the code from.
void TJZProxyClient::ReplyCallback(std::int32_t reply_msg_id, std::int32_t error_code, const void* reply_data,
                                   std::intptr_t cookie, std::int32_t reply_len) {
  // The cookie is the client whose request lock the calling thread holds (see Exchange).
  auto* client = reinterpret_cast<TJZProxyClient*>(cookie);
  // A time-out hands over no data and a length of -1.
  const std::int32_t n = reply_data != nullptr && reply_len > 0 ? reply_len : 0;
  client->reply_queue_->AddMessage(reply_msg_id, static_cast<TjzClientID>(client->ServerID()), 0, 0,
                                   error_code, n > 0 ? reply_data : nullptr, n, n);
}

TJZProxyCursor::TJZProxyCursor() : TJZProxyObject(kKind) {}

// The cursor proxy owns its dictionary, which stays null for a cursor that was never given one.
TJZProxyCursor::~TJZProxyCursor() {
  if (dictionary_ != nullptr) dictionary_->Free();
}

// Gives 0 rather than an error when there is no dictionary or the index number is outside it. With
// three indexes, 0 to 2 are looked up, while -1 and 3 both give 0.
std::int32_t TJZProxyCursor::KeyLength() const {
  if (dictionary_ == nullptr || index_id_ < 0 || index_id_ >= dictionary_->IndexCount()) return 0;
  return dictionary_->GetIndexKeyLength(index_id_);
}

// A table cursor's bookmark has room for the current index's key on top of the fixed part: a key
// of 20 bytes gives kBookmarkBase + 20. A result set has no key part, so its size does not depend
// on the index.
std::int32_t TJZProxyCursor::BookmarkSize() const {
  return result_set_ ? kBookmarkBase : KeyLength() + kBookmarkBase;
}

namespace {

// Gives nullptr for a proxy that is not itself a client. It does not follow a session's or
// cursor's client_ field; DropClient does that by kind.
TJZProxyClient* ClientOf(TJZProxyObject& proxy) {
  switch (proxy.Kind()) {
    case TjzProxyKind::Client:
      return static_cast<TJZProxyClient*>(&proxy);
    default:
      return nullptr;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The engine: registry and requests

TJZRemoteServerEngine::TJZRemoteServerEngine(TComponent* owner) : TjzIntermediateServerEngine(owner) {
  // An engine made before unit_jzclreng::Initialize has run finds no list and is not entered in
  // it.
  if (RemoteEngineList != nullptr) RegisterIn(*RemoteEngineList, this);
}

TJZRemoteServerEngine::~TJZRemoteServerEngine() = default;

// Teardown runs in a fixed order: clients are hung up, the engine leaves the global list, then it
// detaches from its transport. The base class comes last, because the steps before it still use
// the engine's own members.
void TJZRemoteServerEngine::BeforeDestruction() {
  RunTeardownStep(*this, [this] {
    // Clients still open are hung up rather than left to the server's keep-alive.
    std::vector<std::shared_ptr<TJZProxyClient>> clients;
    {
      // The clients are copied out as shared pointers and the registry is emptied under the lock,
      // but the hang-ups run after it is released. Calls into the transport thus never hold up, or
      // wait on, the registry, and the copies keep the proxies alive until the loop is done.
      std::unique_lock lock(registry_lock_);
      for (TjzHandle h : clients_) {
        auto it = registry_.find(h);
        if (it != registry_.end()) clients.push_back(std::static_pointer_cast<TJZProxyClient>(it->second));
      }
      registry_.clear();
      clients_.clear();
    }
    for (const auto& client : clients) {
      TjzBaseTransport* transport = client->transport_.load();
      // A client whose link was lost, whose transport has gone or who has no server id has nothing
      // left to hang up.
      if (!client->Abandoned() && transport != nullptr && client->ServerID() != 0)
        transport->HangUpClient(static_cast<TjzClientID>(client->ServerID()));
    }
  });
  RunTeardownStep(*this, [this] {
    if (RemoteEngineList != nullptr) UnregisterFrom(*RemoteEngineList, this);
  });
  RunTeardownStep(*this, [this] { SetTransport(nullptr); });
  TjzIntermediateServerEngine::BeforeDestruction();
}

// Handles come from a counter, so a closed handle is not given out again soon and a stale one
// fails its lookup. The handle is stored in the proxy before the insertion, which lets AddClient
// undo a failed registration through proxy->Handle().
TjzHandle TJZRemoteServerEngine::Register(const std::shared_ptr<TJZProxyObject>& proxy) {
  // REQUIRES: the registry's write lock is held.
  const TjzHandle handle = next_handle_.fetch_add(1);
  proxy->handle_ = handle;
  registry_.emplace(handle, proxy);
  return handle;
}

// Gives the longest-standing client still registered, since AddClient appends to clients_, or
// nullptr when there is none. The shared pointer keeps it usable after the lock is released, even
// if another thread drops it meanwhile.
std::shared_ptr<TJZProxyClient> TJZRemoteServerEngine::FirstClient() const {
  std::shared_lock lock(registry_lock_);
  if (clients_.empty()) return nullptr;
  const auto it = registry_.find(clients_.front());
  return it == registry_.end() ? nullptr : std::static_pointer_cast<TJZProxyClient>(it->second);
}

// Removes the client and every proxy that belongs to it in one pass under the write lock, so no
// lookup sees a cursor whose client is already gone. Nothing is sent: RemoveClient hangs up
// itself, and after a lost connection there is no link to hang up. The caller must not hold the
// registry lock.
void TJZRemoteServerEngine::DropClient(const std::shared_ptr<TJZProxyClient>& client) {
  std::unique_lock lock(registry_lock_);
  Erase(clients_, client->Handle());
  for (auto it = registry_.begin(); it != registry_.end();) {
    TJZProxyObject& proxy = *it->second;
    const TJZProxyClient* owner = nullptr;
    switch (proxy.Kind()) {
      case TjzProxyKind::Client:
        owner = ClientOf(proxy);
        break;
      case TjzProxyKind::Session:
        owner = static_cast<TJZProxySession&>(proxy).client_.get();
        break;
      case TjzProxyKind::Database:
        owner = static_cast<TJZProxyDatabase&>(proxy).client_.get();
        break;
      case TjzProxyKind::Cursor:
        owner = static_cast<TJZProxyCursor&>(proxy).client_.get();
        break;
      case TjzProxyKind::Statement:
        owner = static_cast<TjzProxySQLStmt&>(proxy).client_.get();
        break;
    }
    // Owners are compared by address. If client 3 owns session 4 and cursor 7, all three go, while
    // the proxies of client 5 stay. erase returns the next entry, so the iterator stays valid
    // either way.
    it = owner == client.get() ? registry_.erase(it) : std::next(it);
  }
}

// The one path for a request that waits for its answer. It first looks for a reply already queued,
// then asks the transport, and returns the reply's error code with its data in reply. The caller
// must hold the client's request_lock_, because the queue is shared by all requests on that client
// and two at once could take each other's replies.
std::int32_t TJZRemoteServerEngine::Exchange(TJZProxyClient& client, std::int32_t msg_id,
                                             std::int32_t timeout, const void* request,
                                             std::int32_t request_len, TjzRecord& reply) {
  reply.clear();
  if (client.Abandoned()) return kErrorConnectionLost;
  TjzDataMessageQueue& queue = *client.reply_queue_;
  // A batch reply left messages behind: the first one with this id is this request's reply;
  // the others answer nothing that is still asked.
  QueuedMessagePtr message;
  // Messages taken off the queue before a match are dropped; those behind it stay for later calls.
  // With 2049, 2050 and 2051 queued, a request for 2050 drops the first, uses the second without
  // sending anything and leaves 2051. Without a match the queue ends up empty, so the message read
  // after the request is the new one.
  while (QueuedMessagePtr next = queue.GetNextMessage()) {
    if (next->MsgID == msg_id) {
      message = std::move(next);
      break;
    }
  }
  if (message == nullptr) {
    TjzBaseTransport* transport = client.transport_.load();
    if (transport == nullptr) return kErrorConnectionLost;
    // The result is the queued reply's: the callback queues every outcome, time-outs included.
    transport->Request(static_cast<TjzClientID>(client.ServerID()), msg_id, timeout, request, request_len,
                       &TJZProxyClient::ReplyCallback, reinterpret_cast<std::intptr_t>(&client));
    // The callback must have run by the time Request returns. If it queued nothing, the call ends
    // with kErrorNotApplicable instead of waiting.
    message = queue.GetNextMessage();
    if (message == nullptr) return kErrorNotApplicable;
    if (message->MsgID != msg_id) return kErrorReplyIDMismatch;
  }
  // The data is copied whatever the error code, so a failed request can still hand back the bytes
  // that came with it.
  if (const std::uint8_t* block = message->Block()) {
    reply = BytesOf(block, message->DataLen);
  } else if (TMemoryStream* stream = message->Stream()) {
    // A batch's sub-message may carry its data in a stream.
    reply = BytesOf(stream->Memory(), std::min<std::int64_t>(stream->Size(), message->DataLen));
  }
  return message->ErrorCode;
}

// Encodes the request, exchanges it and decodes the reply, both by the layout of msg_id, which
// must therefore have one. A request that does not fit its layout is refused before anything is
// sent, and server_code is then left untouched. The caller holds the client's request_lock_.
std::int32_t TJZRemoteServerEngine::Call(TJZProxyClient& client, std::int32_t msg_id, std::int32_t timeout,
                                         const TjzRecordValues& request, TjzRecordValues* reply,
                                         TStream* stream, std::int32_t* server_code) {
  const TjzMessageLayout* layout = FindMessageLayout(msg_id);
  TjzRecord bytes;
  if (const std::int32_t rc = EncodeRecord(layout->request, request, bytes); rc != 0) return rc;
  TjzRecord answer;
  const std::int32_t code = Exchange(client, msg_id, timeout, bytes.empty() ? nullptr : bytes.data(),
                                     static_cast<std::int32_t>(bytes.size()), answer);
  // Kept apart from the result because decoding can still fail: the server may answer 0 while Call
  // returns kErrorNotApplicable for a reply that is too short.
  if (server_code != nullptr) *server_code = code;
  if (stream != nullptr) {
    // Written from position 0 without truncating: a caller that reuses a stream reads only the
    // reply's length.
    stream->SetPosition(0);
    if (!answer.empty()) stream->WriteBuffer(answer.data(), static_cast<std::int32_t>(answer.size()));
  }
  // The reply is decoded only on success, so after an error the caller's record keeps the values
  // it had. The stream above, in contrast, has already received whatever came.
  if (code != 0 || reply == nullptr) return code;
  return DecodeRecord(layout->reply, answer.data(), static_cast<std::int32_t>(answer.size()), *reply);
}

// Takes no lock itself: callers such as ServerQuery and SetClientTimeout already hold
// request_lock_, which also covers the state they change along with the request.
std::int32_t TJZRemoteServerEngine::Send(TJZProxyClient& client, std::int32_t msg_id, std::int32_t timeout,
                                         const TjzRecordValues& request, TjzRecordValues* reply,
                                         TStream* stream) {
  return Guarded([&] { return Call(client, msg_id, timeout, request, reply, stream); });
}

// Sends bytes that are already encoded and returns the raw reply, taking the request lock itself,
// so it must not be called with that lock held. With reply kind 1, reply brings in the caller's
// stream; with other kinds it is only an output.
std::int32_t TJZRemoteServerEngine::ProcessRequest(TJZProxyClient& client, std::int32_t msg_id,
                                                   std::int32_t timeout, const void* request,
                                                   std::int32_t request_len, std::uint8_t /*request_kind*/,
                                                   void*& reply, std::int32_t& reply_len,
                                                   std::uint8_t reply_kind) {
  TStream* stream = nullptr;
  if (reply_kind == 1) {
    stream = static_cast<TStream*>(reply);
    Assert(stream != nullptr, "ProcessRequest: reply kind 1 needs a stream");
  }
  // Cleared before anything can fail, so a caller who gets an error without data finds nullptr and
  // not an old pointer.
  if (reply_kind != 1) reply = nullptr;
  reply_len = 0;
  return Guarded([&] {
    std::lock_guard lock(client.request_lock_);
    TjzRecord answer;
    const std::int32_t code = Exchange(client, msg_id, timeout, request, request_len, answer);
    reply_len = static_cast<std::int32_t>(answer.size());
    if (stream != nullptr) {
      stream->SetPosition(0);
      if (!answer.empty()) stream->WriteBuffer(answer.data(), reply_len);
    } else if (!answer.empty()) {
      void* block = nullptr;
      // The block comes from the pool and passes to the caller, who must release it. An empty
      // reply allocates nothing and leaves reply null.
      PoolGetMem(block, reply_len);
      std::memcpy(block, answer.data(), answer.size());
      reply = block;
    }
    return code;
  });
}

// Takes no request lock and uses no queue, so a post does not wait for a request in progress on
// the same client. A client without a link gives 0 as well.
std::int32_t TJZRemoteServerEngine::PostRequest(TJZProxyClient& client, std::int32_t msg_id,
                                                std::int32_t timeout, const void* data,
                                                std::int32_t data_len) {
  if (client.Abandoned()) return 0;
  TjzBaseTransport* transport = client.transport_.load();
  if (transport == nullptr) return 0;
  // Whatever the transport reports is not passed on: nobody waits for a posted message.
  Guarded([&] {
    return transport->Post(static_cast<TjzClientID>(client.ServerID()), msg_id, data, data_len, timeout,
                           kReplyModePostAndWait);
  });
  return 0;
}

// Dependents are told while the old transport is still set, so they can wind down on it. The
// engine then leaves the old one and shows no transport until it is a dependent of the new one;
// that way it cannot miss the notice that the new one is going away. Setting the same transport
// again notifies nobody.
void TJZRemoteServerEngine::SetTransport(TjzBaseTransport* transport) {
  TjzBaseTransport* old = Transport();
  if (transport == old) return;
  NotifyDependents(kNotifyDeactivating);
  if (old != nullptr) old->RemoveDependent(this);
  transport_.store(nullptr);
  if (transport != nullptr) transport->AddDependent(this);
  transport_.store(transport);
}

// Only notices from the engine's current transport count. For a lost connection, data carries the
// server's client id, not a handle of this engine.
void TJZRemoteServerEngine::ReceiveNotification(NotifyOperation operation, TjzComponent* sender,
                                                std::intptr_t data) {
  TjzIntermediateServerEngine::ReceiveNotification(operation, sender, data);
  TjzBaseTransport* transport = Transport();
  if (sender == nullptr || sender != transport) return;
  switch (operation) {
    case kNotifyGoingAway:
    case kNotifyDestroying: {
      NotifyDependents(kNotifyDeactivating);
      transport_.store(nullptr);
      // The clients made on it can send no more: their requests end with 292.
      std::shared_lock lock(registry_lock_);
      for (TjzHandle h : clients_) {
        auto it = registry_.find(h);
        if (it != registry_.end()) {
          auto& client = static_cast<TJZProxyClient&>(*it->second);
          TjzBaseTransport* expected = transport;
          // Only clients still on this transport are detached; one that was made on another
          // transport keeps its pointer. The registry itself does not change, so the shared lock
          // is enough.
          client.transport_.compare_exchange_strong(expected, nullptr);
        }
      }
      break;
    }
    case kNotifyDeactivating:
      NotifyDependents(kNotifyDeactivating);
      break;
    case kNotifyConnectionLost: {
      std::shared_ptr<TJZProxyClient> lost;
      {
        // The search has its own scope because DropClient takes the same lock for writing, and a
        // thread still holding it for reading would block itself.
        std::shared_lock lock(registry_lock_);
        for (TjzHandle h : clients_) {
          auto it = registry_.find(h);
          if (it == registry_.end()) continue;
          auto client = std::static_pointer_cast<TJZProxyClient>(it->second);
          if (static_cast<TjzClientID>(client->ServerID()) == static_cast<TjzClientID>(data)) {
            lost = std::move(client);
            break;
          }
        }
      }
      if (lost == nullptr) return;
      // No hang-up: the link is gone. A request still waiting on this thread ends with 292.
      lost->abandoned_.store(true, std::memory_order_release);
      DropClient(lost);
      // Dependents get this engine's handle for the client, not the server's id. It can no longer
      // be looked up by then; it only tells them which of their objects are affected.
      NotifyDependentsWithData(kNotifyConnectionLost, lost->Handle());
      break;
    }
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Properties, forwarding, server names and the log

bool TJZRemoteServerEngine::GetNoAutoSaveCfg() {
  return false;
}

// Asks the server on each call. Any failure, such as having no client yet, reads as False, so
// False does not prove that the server accepts writes.
bool TJZRemoteServerEngine::GetIsReadOnly() {
  TjzRecordValues reply = Rep(kMsgIsServerReadOnly);
  return ServerQuery(kMsgIsServerReadOnly, Req(kMsgIsServerReadOnly), reply) == 0 && reply["read only"].B();
}

// Both setters ignore their value: the first property always reads False, and the second is
// answered by the server.
void TJZRemoteServerEngine::SetNoAutoSaveCfg(bool) {}
void TJZRemoteServerEngine::SetIsReadOnly(bool) {}

// The shared pointer found here keeps the client alive for the whole request, even if another
// thread removes it meanwhile.
std::int32_t TJZRemoteServerEngine::ForwardRequest(TjzHandle client, std::int32_t msg_id,
                                                   std::int32_t timeout, const void* request,
                                                   std::int32_t request_len, std::uint8_t request_kind,
                                                   void*& reply, std::int32_t& reply_len,
                                                   std::uint8_t reply_kind) {
  const auto c = Find<TJZProxyClient>(client);
  if (c == nullptr) return kErrorInvalidHandle;
  return ProcessRequest(*c, msg_id, timeout, request, request_len, request_kind, reply, reply_len,
                        reply_kind);
}

std::int32_t TJZRemoteServerEngine::ForwardPost(TjzHandle client, std::int32_t msg_id, std::int32_t timeout,
                                                const void* data, std::int32_t data_len) {
  const auto c = Find<TJZProxyClient>(client);
  if (c == nullptr) return kErrorInvalidHandle;
  return PostRequest(*c, msg_id, timeout, data, data_len);
}

// Needs only a transport, not a client, so it can be used before anyone has logged in.
std::int32_t TJZRemoteServerEngine::GetServerNames(TStrings* list, std::int32_t timeout) {
  TjzBaseTransport* transport = Transport();
  if (transport == nullptr) return kErrorTransport;
  return Guarded([&] {
    transport->GetServerNames(list, timeout);
    return 0;
  });
}

void TJZRemoteServerEngine::LogString(std::string_view text) {
  if (TjzBaseLog* log = EventLog()) log->WriteString(std::string(text));
}

void TJZRemoteServerEngine::LogStrings(const std::vector<std::string>& texts) {
  if (TjzBaseLog* log = EventLog()) log->WriteStrings(texts);
}

void TJZRemoteServerEngine::LogFormat(std::string_view format, const TVarRecs& args) {
  if (TjzBaseLog* log = EventLog()) log->WriteString(Format(format, args));
}

// Tells "no cursor" from "bad cursor": kNilHandle gives 0, a handle that is not a registered
// cursor gives -1, and otherwise the server's id is returned. Callers must test for -1 before
// sending the value.
std::int32_t TJZRemoteServerEngine::OptionalCursorID(TjzHandle cursor) const {
  if (cursor == kNilHandle) return 0;
  const auto c = Find<TJZProxyCursor>(cursor);
  return c != nullptr ? c->ServerID() : -1;
}

// ---------------------------------------------------------------------------------------------
// Transactions

std::int32_t TJZRemoteServerEngine::EndTransaction(TjzHandle database, bool commit) {
  return Operate<TJZProxyDatabase>(database, kMsgCommitTransaction,
                                   [&](TJZProxyDatabase& d, TjzRecordValues& r) {
                                     d.in_transaction_ = false;
                                     r.Set("commit", commit ? 1 : 0);
                                   });
}

std::int32_t TJZRemoteServerEngine::CommitTransaction(TjzHandle database) {
  return EndTransaction(database, true);
}

std::int32_t TJZRemoteServerEngine::RollbackTransaction(TjzHandle database) {
  return EndTransaction(database, false);
}

// Never returns a code other than 0: a failure, including a bad handle, arrives as
// EjzDatabaseError, so callers must catch it instead of testing the result.
std::int32_t TJZRemoteServerEngine::StartTransaction(TjzHandle database, bool fail_safe) {
  const std::int32_t code = Operate<TJZProxyDatabase>(
      database, kMsgStartTransaction,
      [&](TJZProxyDatabase&, TjzRecordValues& r) { r.Set("fail-safe", fail_safe ? 1 : 0); },
      [](TJZProxyDatabase& d) { d.in_transaction_ = true; });
  // The one operation that raises its code.
  if (code != 0) throw EjzDatabaseError::CreateForCode(code);
  return 0;
}

std::int32_t TJZRemoteServerEngine::StartTransactionWith(TjzHandle database, bool fail_safe,
                                                         const std::vector<TjzHandle>& cursors) {
  const auto d = Find<TJZProxyDatabase>(database);
  if (d == nullptr) return kErrorInvalidHandle;
  TjzRecordValues request = Req(kMsgStartTransactionWith);
  request.Set("database id", d->ServerID()).Set("fail-safe", fail_safe ? 1 : 0);
  // Every handle is resolved before anything is sent, so one bad cursor leaves the server and the
  // local flag unchanged. Cursors with server ids 8 and 9 go out as the list 8, 9 in the caller's
  // order.
  for (TjzHandle cursor : cursors) {
    const auto c = Find<TJZProxyCursor>(cursor);
    if (c == nullptr) return kErrorInvalidHandle;
    request["cursor ids"].ints.push_back(c->ServerID());
  }
  std::lock_guard lock(d->client_->request_lock_);
  const std::int32_t code = Send(*d->client_, kMsgStartTransactionWith, d->Timeout(), request);
  if (code == 0) d->in_transaction_ = true;
  return code;
}

// ---------------------------------------------------------------------------------------------
// Clients

std::int32_t TJZRemoteServerEngine::AddClient(TjzHandle& client, std::string_view /*client_name*/,
                                              std::string_view user_name, std::int32_t timeout,
                                              const std::uint32_t& password_hash) {
  TjzBaseTransport* transport = Transport();
  if (transport == nullptr) return kErrorTransport;
  return Guarded([&] {
    auto proxy = std::make_shared<TJZProxyClient>();
    proxy->transport_.store(transport);
    proxy->timeout_.store(timeout);
    TjzClientID id = 0;
    const std::int32_t code = transport->EstablishConnection(TjzName(user_name), password_hash, timeout, id);
    if (code != 0) return code;
    proxy->server_id_ = static_cast<std::int32_t>(id);
    std::unique_lock lock(registry_lock_);
    try {
      const TjzHandle h = Register(proxy);
      clients_.push_back(h);
      client = h;
    } catch (...) {
      // Not kept: the link it logged in goes too.
      registry_.erase(proxy->Handle());
      // The registry lock is released before the hang-up, so other threads need not wait for the
      // transport.
      lock.unlock();
      transport->HangUpClient(id);
      throw;
    }
    return 0;
  });
}

std::int32_t TJZRemoteServerEngine::AddClientEx(TjzHandle& client, std::string_view client_name,
                                                std::string_view user_name, std::int32_t timeout,
                                                std::int32_t, const std::uint32_t& password_hash) {
  return AddClient(client, client_name, user_name, timeout, password_hash);
}

// Waits for a running request, then drops the proxies before hanging up, so no new call can find
// them on a closing link. The shared pointer c is declared before the lock guard and so outlives
// it, which keeps the mutex valid until it is unlocked. The outcome of the hang-up is not
// reported.
std::int32_t TJZRemoteServerEngine::RemoveClient(TjzHandle client) {
  const auto c = Find<TJZProxyClient>(client);
  if (c == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(c->request_lock_);  // a request on it ends first
  // Its sessions, databases, cursors and statements go with it: their link is hung up.
  DropClient(c);
  TjzBaseTransport* transport = c->transport_.load();
  if (!c->Abandoned() && transport != nullptr && c->ServerID() != 0) {
    Guarded([&] {
      transport->HangUpClient(static_cast<TjzClientID>(c->ServerID()));
      return 0;
    });
  }
  return 0;
}

std::int32_t TJZRemoteServerEngine::SetClientTimeout(TjzHandle client, std::int32_t timeout) {
  const auto c = Find<TJZProxyClient>(client);
  if (c == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(c->request_lock_);
  if (c->Timeout() == timeout) return 0;
  // Stored before sending, so this request already runs under the new time-out, and the local
  // value stays even when the server returns an error. An unchanged value sends nothing.
  c->timeout_.store(timeout);
  return Send(*c, kMsgSetClientTimeout, timeout, Req(kMsgSetClientTimeout).Set("time-out", timeout));
}

// ---------------------------------------------------------------------------------------------
// The server as a whole

std::int32_t TJZRemoteServerEngine::ServerQuery(std::int32_t msg_id, const TjzRecordValues& request,
                                                TjzRecordValues& reply) {
  const auto c = FirstClient();
  if (c == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(c->request_lock_);
  return Send(*c, msg_id, c->Timeout(), request, &reply);
}

std::int32_t TJZRemoteServerEngine::GetServerDateTime(TDateTime& value) {
  // The local time stands when the server cannot be asked.
  value = Now();
  TjzRecordValues reply = Rep(kMsgGetServerDateTime);
  const std::int32_t code = ServerQuery(kMsgGetServerDateTime, Req(kMsgGetServerDateTime), reply);
  if (code == 0) value = reply["date time"].real;
  return code;
}

// The caller's value starts as the local time and stays so when the server cannot be asked.
std::int32_t TJZRemoteServerEngine::GetServerSystemTime(SYSTEMTIME& value) {
  GetLocalTime(&value);
  TjzRecordValues reply = Rep(kMsgGetServerSystemTime);
  const std::int32_t code = ServerQuery(kMsgGetServerSystemTime, Req(kMsgGetServerSystemTime), reply);
  if (code != 0) return code;
  // The 16 bytes are eight little-endian 16-bit numbers, with the day of the week before the day
  // of the month. The bytes E8 07 at the start give the year 2024.
  jzbytes::Reader in(reply["system time"].bytes.data(), 16);
  value.wYear = in.U16();
  value.wMonth = in.U16();
  value.wDayOfWeek = in.U16();
  value.wDay = in.U16();
  value.wHour = in.U16();
  value.wMinute = in.U16();
  value.wSecond = in.U16();
  value.wMilliseconds = in.U16();
  return 0;
}

// A locally created GUID is the fallback, so value is filled even when an error code is returned.
std::int32_t TJZRemoteServerEngine::GenerateGUID(GUID& value) {
  CreateGuid(&value);
  TjzRecordValues reply = Rep(kMsgGenerateGUID);
  const std::int32_t code = ServerQuery(kMsgGenerateGUID, Req(kMsgGenerateGUID), reply);
  if (code != 0) return code;
  // The first three parts are little-endian integers and the last eight bytes are copied as they
  // are: 4 + 2 + 2 + 8 = 16. The bytes 78 56 34 12 at the start give Data1 = 0x12345678.
  jzbytes::Reader in(reply["guid"].bytes.data(), 16);
  value.Data1 = in.U32();
  value.Data2 = in.U16();
  value.Data3 = in.U16();
  in.Bytes(value.Data4, sizeof value.Data4);
  return 0;
}

std::int32_t TJZRemoteServerEngine::GetServerID(TjzServerID& value) {
  TjzRecordValues reply = Rep(kMsgGetServerID);
  const std::int32_t code = ServerQuery(kMsgGetServerID, Req(kMsgGetServerID), reply);
  // Copies as many bytes as value holds, so the field's width in the layout must be at least that.
  // On an error value is left as it was; there is no local substitute.
  if (code == 0) std::copy_n(reply["server id"].bytes.begin(), value.size(), value.begin());
  return code;
}

std::int32_t TJZRemoteServerEngine::GetServerStatistics(TjzServerStatistics& value) {
  TjzRecordValues reply = Rep(kMsgGetServerStatistics);
  const std::int32_t code = ServerQuery(kMsgGetServerStatistics, Req(kMsgGetServerStatistics), reply);
  if (code == 0) std::copy_n(reply["statistics"].bytes.begin(), value.size(), value.begin());
  return code;
}

std::int32_t TJZRemoteServerEngine::StatisticsQuery2818(std::int32_t value, std::int32_t& result) {
  TjzRecordValues reply = Rep(kMsgStatisticsQuery2818);
  const std::int32_t code =
      ServerQuery(kMsgStatisticsQuery2818, Req(kMsgStatisticsQuery2818).Set("value", value), reply);
  if (code == 0) result = reply["result"].I();
  return code;
}

// Both arguments go out as given, and the record comes back as raw bytes that are not interpreted
// here. It is copied only on success.
std::int32_t TJZRemoteServerEngine::StatisticsQuery2819(std::int32_t value1, std::int32_t value2,
                                                        TjzServerStatistics2819& value) {
  TjzRecordValues reply = Rep(kMsgStatisticsQuery2819);
  const std::int32_t code =
      ServerQuery(kMsgStatisticsQuery2819,
                  Req(kMsgStatisticsQuery2819).Set("value 1", value1).Set("value 2", value2), reply);
  if (code == 0) std::copy_n(reply["record"].bytes.begin(), value.size(), value.begin());
  return code;
}

// ---------------------------------------------------------------------------------------------

namespace unit_jzclreng {

// Calling it again keeps the existing list and the engines in it.
void Initialize() {
  if (RemoteEngineList == nullptr) RemoteEngineList = NewRegistrationList();
}

// Also sets the pointer to null, so an engine destroyed later skips its removal from the list.
void Finalize() {
  FreeAndNil(RemoteEngineList);
}

}  // namespace unit_jzclreng
