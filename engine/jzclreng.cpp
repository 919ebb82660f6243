#include "engine/jzclreng.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "classlib/streams.h"
#include "classlib/strings.h"
#include "classlib/sysutils.h"
#include "engine/jzdbbase.h"
#include "engine/jzllcomm.h"
#include "engine/jzllcomp.h"
#include "engine/jzlldict.h"
#include "engine/jzllexcp.h"
#include "engine/jzlllog.h"
#include "platform/bytes.h"

TjzThreadList* RemoteEngineList = nullptr;

namespace {

// The most bytes one batch of records may carry.
constexpr std::int32_t kMaxBatchBytes = 65500;
// A result-set cursor's bookmark, and the part of every bookmark that follows the key.
constexpr std::int32_t kBookmarkBase = 24;
// The filter block sent when a cursor gets no expression: five 16-bit words 2, 10, 0, 0, 0.
constexpr std::uint8_t kEmptyFilterBlock[10] = {2, 0, 10, 0, 0, 0, 0, 0, 0, 0};
constexpr int kMinFilterBlock = 10;
constexpr int kAliasPathMax = 219;

TjzRecordValues Req(std::int32_t msg_id) {
  return TjzRecordValues(FindMessageLayout(msg_id)->request);
}
TjzRecordValues Rep(std::int32_t msg_id) {
  return TjzRecordValues(FindMessageLayout(msg_id)->reply);
}

std::int32_t NonZero(std::int32_t code) {
  return code != 0 ? code : kErrorTransport;
}

// Runs an operation's body and turns what it raises into a result code: an engine exception
// gives its code, any other exception a transport error, so that a failure never reads as
// success. Assertion failures are faults of the caller's code and pass on.
template <class F>
std::int32_t Guarded(F&& body) {
  try {
    return body();
  } catch (const EAssertionFailed&) {
    throw;
  } catch (const EjzException& e) {
    return NonZero(e.ErrorCode());
  } catch (const EjzDatabaseError& e) {
    return NonZero(e.ErrorCode());
  } catch (const EjzServerComponentError& e) {
    return NonZero(e.ErrorCode());
  } catch (const Exception&) {
    return kErrorTransport;
  } catch (const std::bad_alloc&) {
    return kErrorTransport;
  }
}

void Erase(std::vector<TjzHandle>& list, TjzHandle handle) {
  list.erase(std::remove(list.begin(), list.end(), handle), list.end());
}

TjzRecord BytesOf(const void* data, std::int64_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  return n > 0 ? TjzRecord(p, p + n) : TjzRecord();
}

// Copies a record-sized reply into the caller's buffer: a reply shorter than the buffer's size
// is refused rather than copied in part.
std::int32_t CopyReply(const TjzRecord& reply, void* buffer, std::int32_t size) {
  if (buffer == nullptr || size <= 0) return 0;
  if (reply.size() < static_cast<std::size_t>(size)) return kErrorNotApplicable;
  std::memcpy(buffer, reply.data(), static_cast<std::size_t>(size));
  return 0;
}

TjzRecord DictionaryBytes(TjzDataDictionary& dictionary) {
  TMemoryStream stream;
  dictionary.WriteToStream(stream);
  return BytesOf(stream.Memory(), stream.Size());
}

// Reads a dictionary stream's bytes into the dictionary.
void ReadDictionary(TjzDataDictionary& dictionary, const TjzRecord& bytes) {
  TMemoryStream stream;
  if (!bytes.empty()) stream.WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  stream.SetPosition(0);
  dictionary.ReadFromStream(stream);
}

TJZProxyClient* ClientOf(TJZProxyObject& proxy);

}  // namespace

// ---------------------------------------------------------------------------------------------
// Proxies

TJZProxyClient::TJZProxyClient() : TJZProxyObject(kKind), reply_queue_(new TjzDataMessageQueue()) {}

TJZProxyClient::~TJZProxyClient() {
  reply_queue_->Free();
}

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

TJZProxyCursor::~TJZProxyCursor() {
  if (dictionary_ != nullptr) dictionary_->Free();
}

std::int32_t TJZProxyCursor::KeyLength() const {
  if (dictionary_ == nullptr || index_id_ < 0 || index_id_ >= dictionary_->IndexCount()) return 0;
  return dictionary_->GetIndexKeyLength(index_id_);
}

std::int32_t TJZProxyCursor::BookmarkSize() const {
  return result_set_ ? kBookmarkBase : KeyLength() + kBookmarkBase;
}

namespace {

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
  if (RemoteEngineList != nullptr) RegisterIn(*RemoteEngineList, this);
}

TJZRemoteServerEngine::~TJZRemoteServerEngine() = default;

void TJZRemoteServerEngine::BeforeDestruction() {
  RunTeardownStep(*this, [this] {
    // Clients still open are hung up rather than left to the server's keep-alive.
    std::vector<std::shared_ptr<TJZProxyClient>> clients;
    {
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

template <class T>
std::shared_ptr<T> TJZRemoteServerEngine::Find(TjzHandle handle) const {
  if (handle == kNilHandle) return nullptr;
  std::shared_lock lock(registry_lock_);
  const auto it = registry_.find(handle);
  if (it == registry_.end() || it->second->Kind() != T::kKind) return nullptr;
  return std::static_pointer_cast<T>(it->second);
}

TjzHandle TJZRemoteServerEngine::Register(const std::shared_ptr<TJZProxyObject>& proxy) {
  // REQUIRES: the registry's write lock is held.
  const TjzHandle handle = next_handle_.fetch_add(1);
  proxy->handle_ = handle;
  registry_.emplace(handle, proxy);
  return handle;
}

int TJZRemoteServerEngine::LiveHandleCount() const {
  std::shared_lock lock(registry_lock_);
  return static_cast<int>(registry_.size());
}

int TJZRemoteServerEngine::ClientCount() const {
  std::shared_lock lock(registry_lock_);
  return static_cast<int>(clients_.size());
}

std::shared_ptr<const TJZProxyObject> TJZRemoteServerEngine::FindProxy(TjzHandle handle) const {
  std::shared_lock lock(registry_lock_);
  const auto it = registry_.find(handle);
  return it == registry_.end() ? nullptr : it->second;
}

std::vector<TjzHandle> TJZRemoteServerEngine::DatabaseCursors(TjzHandle database) const {
  std::shared_lock lock(registry_lock_);
  const auto it = registry_.find(database);
  if (it == registry_.end() || it->second->Kind() != TjzProxyKind::Database) return {};
  return static_cast<const TJZProxyDatabase&>(*it->second).cursors_;
}

std::vector<TjzHandle> TJZRemoteServerEngine::DatabaseStatements(TjzHandle database) const {
  std::shared_lock lock(registry_lock_);
  const auto it = registry_.find(database);
  if (it == registry_.end() || it->second->Kind() != TjzProxyKind::Database) return {};
  return static_cast<const TJZProxyDatabase&>(*it->second).statements_;
}

std::shared_ptr<TJZProxyClient> TJZRemoteServerEngine::FirstClient() const {
  std::shared_lock lock(registry_lock_);
  if (clients_.empty()) return nullptr;
  const auto it = registry_.find(clients_.front());
  return it == registry_.end() ? nullptr : std::static_pointer_cast<TJZProxyClient>(it->second);
}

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
    it = owner == client.get() ? registry_.erase(it) : std::next(it);
  }
}

std::int32_t TJZRemoteServerEngine::Exchange(TJZProxyClient& client, std::int32_t msg_id,
                                             std::int32_t timeout, const void* request,
                                             std::int32_t request_len, TjzRecord& reply) {
  reply.clear();
  if (client.Abandoned()) return kErrorConnectionLost;
  TjzDataMessageQueue& queue = *client.reply_queue_;
  // A batch reply left messages behind: the first one with this id is this request's reply;
  // the others answer nothing that is still asked.
  QueuedMessagePtr message;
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
    message = queue.GetNextMessage();
    if (message == nullptr) return kErrorNotApplicable;
    if (message->MsgID != msg_id) return kErrorReplyIDMismatch;
  }
  if (const std::uint8_t* block = message->Block()) {
    reply = BytesOf(block, message->DataLen);
  } else if (TMemoryStream* stream = message->Stream()) {
    // A batch's sub-message may carry its data in a stream.
    reply = BytesOf(stream->Memory(), std::min<std::int64_t>(stream->Size(), message->DataLen));
  }
  return message->ErrorCode;
}

std::int32_t TJZRemoteServerEngine::Call(TJZProxyClient& client, std::int32_t msg_id, std::int32_t timeout,
                                         const TjzRecordValues& request, TjzRecordValues* reply,
                                         TStream* stream, std::int32_t* server_code) {
  const TjzMessageLayout* layout = FindMessageLayout(msg_id);
  TjzRecord bytes;
  if (const std::int32_t rc = EncodeRecord(layout->request, request, bytes); rc != 0) return rc;
  TjzRecord answer;
  const std::int32_t code = Exchange(client, msg_id, timeout, bytes.empty() ? nullptr : bytes.data(),
                                     static_cast<std::int32_t>(bytes.size()), answer);
  if (server_code != nullptr) *server_code = code;
  if (stream != nullptr) {
    // Written from position 0 without truncating: a caller that reuses a stream reads only the
    // reply's length.
    stream->SetPosition(0);
    if (!answer.empty()) stream->WriteBuffer(answer.data(), static_cast<std::int32_t>(answer.size()));
  }
  if (code != 0 || reply == nullptr) return code;
  return DecodeRecord(layout->reply, answer.data(), static_cast<std::int32_t>(answer.size()), *reply);
}

std::int32_t TJZRemoteServerEngine::Send(TJZProxyClient& client, std::int32_t msg_id, std::int32_t timeout,
                                         const TjzRecordValues& request, TjzRecordValues* reply,
                                         TStream* stream) {
  return Guarded([&] { return Call(client, msg_id, timeout, request, reply, stream); });
}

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
      PoolGetMem(block, reply_len);
      std::memcpy(block, answer.data(), answer.size());
      reply = block;
    }
    return code;
  });
}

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

void TJZRemoteServerEngine::SetTransport(TjzBaseTransport* transport) {
  TjzBaseTransport* old = Transport();
  if (transport == old) return;
  NotifyDependents(kNotifyDeactivating);
  if (old != nullptr) old->RemoveDependent(this);
  transport_.store(nullptr);
  if (transport != nullptr) transport->AddDependent(this);
  transport_.store(transport);
}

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

bool TJZRemoteServerEngine::GetIsReadOnly() {
  TjzRecordValues reply = Rep(kMsgIsServerReadOnly);
  return ServerQuery(kMsgIsServerReadOnly, Req(kMsgIsServerReadOnly), reply) == 0 && reply["read only"].B();
}

void TJZRemoteServerEngine::SetNoAutoSaveCfg(bool) {}
void TJZRemoteServerEngine::SetIsReadOnly(bool) {}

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

template <class P, class Build, class Read>
std::int32_t TJZRemoteServerEngine::Operate(TjzHandle handle, std::int32_t msg_id, Build&& build,
                                            Read&& read) {
  const auto proxy = Find<P>(handle);
  if (proxy == nullptr) return kErrorInvalidHandle;
  TJZProxyClient* link;
  if constexpr (std::is_same_v<P, TJZProxyClient>) {
    link = proxy.get();
  } else {
    link = proxy->client_.get();
  }
  std::lock_guard lock(link->request_lock_);
  TjzRecordValues request = Req(msg_id);
  if constexpr (std::is_same_v<P, TJZProxyDatabase>) request.Set("database id", proxy->ServerID());
  if constexpr (std::is_same_v<P, TJZProxyCursor>) request.Set("cursor id", proxy->ServerID());
  if constexpr (std::is_same_v<std::invoke_result_t<Build, P&, TjzRecordValues&>, void>) {
    build(*proxy, request);
  } else if (const std::int32_t code = build(*proxy, request); code != 0) {
    return code;
  }
  const auto result = [](auto&& step) -> std::int32_t {
    if constexpr (std::is_same_v<decltype(step()), void>) {
      step();
      return 0;
    } else {
      return step();
    }
  };
  if constexpr (std::is_invocable_v<Read, P&, TjzRecordValues&>) {
    TjzRecordValues reply = Rep(msg_id);
    const std::int32_t code = Send(*link, msg_id, proxy->Timeout(), request, &reply);
    if (code != 0) return code;
    return result([&] { return read(*proxy, reply); });
  } else if constexpr (std::is_invocable_v<Read, P&>) {
    const std::int32_t code = Send(*link, msg_id, proxy->Timeout(), request);
    if (code != 0) return code;
    return result([&] { return read(*proxy); });
  } else {
    return Send(*link, msg_id, proxy->Timeout(), request);
  }
}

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
  c->timeout_.store(timeout);
  return Send(*c, kMsgSetClientTimeout, timeout, Req(kMsgSetClientTimeout).Set("time-out", timeout));
}

// ---------------------------------------------------------------------------------------------
// Sessions

std::int32_t TJZRemoteServerEngine::AddSession(TjzHandle client, std::int32_t timeout, TjzHandle& session) {
  const auto c = Find<TJZProxyClient>(client);
  if (c == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(c->request_lock_);
  return Guarded([&] {
    auto s = std::make_shared<TJZProxySession>();
    s->client_ = c;
    s->timeout_.store(timeout);
    TjzRecordValues reply = Rep(kMsgAddSession);
    const std::int32_t code =
        Call(*c, kMsgAddSession, timeout, Req(kMsgAddSession).Set("time-out", timeout), &reply);
    if (code != 0) return code;
    s->server_id_ = reply["session id"].I();
    std::unique_lock write(registry_lock_);
    if (registry_.find(c->Handle()) == registry_.end()) return kErrorConnectionLost;  // lost meanwhile
    const TjzHandle h = Register(s);
    c->sessions_.push_back(h);
    if (c->current_session_ == kNilHandle) c->current_session_ = h;
    session = h;
    return 0;
  });
}

std::int32_t TJZRemoteServerEngine::SessionRequest517(TjzHandle client) {
  const auto c = Find<TJZProxyClient>(client);
  if (c == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(c->request_lock_);
  TjzHandle current;
  {
    std::shared_lock read(registry_lock_);
    current = c->current_session_;
  }
  // Without a current session there is no id to name.
  const auto s = Find<TJZProxySession>(current);
  if (s == nullptr) return kErrorInvalidHandle;
  return Send(*c, kMsgSessionRequest517, s->Timeout(),
              Req(kMsgSessionRequest517).Set("session id", s->ServerID()));
}

std::int32_t TJZRemoteServerEngine::SessionCount(TjzHandle client, std::int32_t& count) {
  const auto c = Find<TJZProxyClient>(client);
  if (c == nullptr) return kErrorInvalidHandle;
  std::shared_lock read(registry_lock_);
  count = static_cast<std::int32_t>(c->sessions_.size());
  return 0;
}

std::int32_t TJZRemoteServerEngine::GetCurrentSession(TjzHandle client, TjzHandle& session) {
  const auto c = Find<TJZProxyClient>(client);
  if (c == nullptr) return kErrorInvalidHandle;
  std::shared_lock read(registry_lock_);
  session = c->current_session_ != kNilHandle ? c->current_session_
                                              : (c->sessions_.empty() ? kNilHandle : c->sessions_.front());
  return 0;
}

std::int32_t TJZRemoteServerEngine::RemoveSession(TjzHandle client, TjzHandle session) {
  const auto c = Find<TJZProxyClient>(client);
  if (c == nullptr) return kErrorInvalidHandle;
  const auto s = Find<TJZProxySession>(session);
  if (s == nullptr || s->client_ != c) return kErrorInvalidHandle;
  std::lock_guard lock(c->request_lock_);
  if (s->ServerID() != 0)
    Send(*c, kMsgRemoveSession, s->Timeout(), Req(kMsgRemoveSession).Set("session id", s->ServerID()));
  std::unique_lock write(registry_lock_);
  registry_.erase(session);
  Erase(c->sessions_, session);
  if (c->current_session_ == session) c->current_session_ = kNilHandle;
  return 0;
}

std::int32_t TJZRemoteServerEngine::SetCurrentSession(TjzHandle client, TjzHandle session) {
  const auto c = Find<TJZProxyClient>(client);
  if (c == nullptr) return kErrorInvalidHandle;
  const auto s = Find<TJZProxySession>(session);
  if (s == nullptr || s->client_ != c) return kErrorInvalidHandle;
  std::lock_guard lock(c->request_lock_);
  const std::int32_t code = Send(*c, kMsgSetCurrentSession, c->Timeout(),
                                 Req(kMsgSetCurrentSession).Set("session id", s->ServerID()));
  std::unique_lock write(registry_lock_);
  if (registry_.count(session) != 0) c->current_session_ = session;
  return code;
}

std::int32_t TJZRemoteServerEngine::SetSessionTimeout(TjzHandle client, TjzHandle session,
                                                      std::int32_t timeout) {
  const auto c = Find<TJZProxyClient>(client);
  if (c == nullptr) return kErrorInvalidHandle;
  const auto s = Find<TJZProxySession>(session);
  if (s == nullptr || s->client_ != c) return kErrorInvalidHandle;
  std::lock_guard lock(c->request_lock_);
  if (s->Timeout() == timeout) return 0;
  s->timeout_.store(timeout);
  return Send(*c, kMsgSetSessionTimeout, timeout,
              Req(kMsgSetSessionTimeout).Set("session id", s->ServerID()).Set("time-out", timeout));
}

// ---------------------------------------------------------------------------------------------
// Aliases and databases

std::int32_t TJZRemoteServerEngine::AliasCommon(std::int32_t msg_id, std::string_view alias,
                                                std::string_view path, std::uint8_t flag, TjzHandle client) {
  return Operate<TJZProxyClient>(client, msg_id, [&](TJZProxyClient&, TjzRecordValues& r) {
    r.SetText("alias", alias).SetText("path", path).Set("flag", flag);
  });
}

std::int32_t TJZRemoteServerEngine::AddAlias(std::string_view alias, std::string_view path, std::uint8_t flag,
                                             TjzHandle client) {
  return AliasCommon(kMsgAddAlias, alias, path, flag, client);
}

std::int32_t TJZRemoteServerEngine::AliasRequest264(std::string_view alias, std::string_view path,
                                                    std::uint8_t flag, TjzHandle client) {
  return AliasCommon(kMsgAliasRequest264, alias, path, flag, client);
}

std::int32_t TJZRemoteServerEngine::ListAliases(TjzRecordList& list, TjzHandle client) {
  return Operate<TJZProxyClient>(
      client, kMsgListAliases, [](TJZProxyClient&, TjzRecordValues&) {},
      [&](TJZProxyClient&, TjzRecordValues& reply) {
        const TjzRecord& bytes = reply["aliases"].bytes;
        list.clear();
        for (std::size_t at = 0; at + kAliasRecordSize <= bytes.size(); at += kAliasRecordSize)
          list.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + kAliasRecordSize));
      });
}

std::int32_t TJZRemoteServerEngine::RecoveryAliasList(TjzRecordList&) {
  // Not offered by a remote server.
  return kErrorNotSupported;
}

std::int32_t TJZRemoteServerEngine::CloseDatabase(TjzHandle database) {
  const auto d = Find<TJZProxyDatabase>(database);
  if (d == nullptr) return kErrorInvalidHandle;
  TJZProxyClient& c = *d->client_;
  std::lock_guard lock(c.request_lock_);
  // An open transaction is rolled back first; the codes are not reported.
  if (d->in_transaction_) {
    d->in_transaction_ = false;
    Send(c, kMsgCommitTransaction, d->Timeout(),
         Req(kMsgCommitTransaction).Set("database id", d->ServerID()).Set("commit", 0));
  }
  if (d->ServerID() != 0)
    Send(c, kMsgCloseDatabase, d->Timeout(), Req(kMsgCloseDatabase).Set("database id", d->ServerID()));
  std::unique_lock write(registry_lock_);
  registry_.erase(database);
  Erase(c.databases_, database);
  return 0;
}

std::int32_t TJZRemoteServerEngine::DeleteAlias(std::string_view alias, TjzHandle client) {
  return Operate<TJZProxyClient>(client, kMsgDeleteAlias,
                                 [&](TJZProxyClient&, TjzRecordValues& r) { r.SetText("alias", alias); });
}

std::int32_t TJZRemoteServerEngine::GetAliasPath(std::string_view alias, std::string& path,
                                                 TjzHandle client) {
  return Operate<TJZProxyClient>(
      client, kMsgGetAliasPath, [&](TJZProxyClient&, TjzRecordValues& r) { r.SetText("alias", alias); },
      [&](TJZProxyClient&, TjzRecordValues& reply) { path = reply["path"].text.substr(0, kAliasPathMax); });
}

std::int32_t TJZRemoteServerEngine::DatabaseQuery266(TjzHandle database, std::int32_t& value) {
  return Operate<TJZProxyDatabase>(
      database, kMsgDatabaseQuery266, [](TJZProxyDatabase&, TjzRecordValues&) {},
      [&](TJZProxyDatabase&, TjzRecordValues& reply) { value = reply["value"].I(); });
}

std::int32_t TJZRemoteServerEngine::ModifyAlias(TjzHandle client, std::string_view alias,
                                                std::string_view new_alias, std::string_view path,
                                                std::uint8_t flag) {
  return Operate<TJZProxyClient>(client, kMsgModifyAlias, [&](TJZProxyClient& c, TjzRecordValues& r) {
    r.Set("client id", c.ServerID())
        .SetText("alias", alias)
        .SetText("new alias", new_alias)
        .SetText("path", path)
        .Set("flag", flag);
  });
}

std::int32_t TJZRemoteServerEngine::OpenDatabaseCommon(TjzHandle client, std::int32_t msg_id,
                                                       std::string_view name, std::uint8_t open_mode,
                                                       std::uint8_t share_mode, std::int32_t timeout,
                                                       TjzHandle& database) {
  const auto c = Find<TJZProxyClient>(client);
  if (c == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(c->request_lock_);
  return Guarded([&] {
    auto d = std::make_shared<TJZProxyDatabase>();
    d->client_ = c;
    d->timeout_.store(timeout);
    TjzRecordValues request = Req(msg_id);
    request.SetText(msg_id == kMsgOpenDatabase ? "alias" : "path", name)
        .Set("open mode", open_mode)
        .Set("share mode", share_mode)
        .Set("time-out", timeout);
    TjzRecordValues reply = Rep(msg_id);
    const std::int32_t code = Call(*c, msg_id, timeout, request, &reply);
    if (code != 0) return code;
    d->server_id_ = reply["database id"].I();
    std::unique_lock write(registry_lock_);
    if (registry_.find(c->Handle()) == registry_.end()) return kErrorConnectionLost;
    const TjzHandle h = Register(d);
    c->databases_.push_back(h);
    database = h;
    return 0;
  });
}

std::int32_t TJZRemoteServerEngine::OpenDatabase(TjzHandle client, std::string_view alias,
                                                 std::uint8_t open_mode, std::uint8_t share_mode,
                                                 std::int32_t timeout, TjzHandle& database) {
  return OpenDatabaseCommon(client, kMsgOpenDatabase, alias, open_mode, share_mode, timeout, database);
}

std::int32_t TJZRemoteServerEngine::OpenDatabaseByPath(TjzHandle client, std::string_view path,
                                                       std::uint8_t open_mode, std::uint8_t share_mode,
                                                       std::int32_t timeout, TjzHandle& database) {
  return OpenDatabaseCommon(client, kMsgOpenDatabaseByPath, path, open_mode, share_mode, timeout, database);
}

std::int32_t TJZRemoteServerEngine::SetDatabaseTimeout(TjzHandle database, std::int32_t timeout) {
  const auto d = Find<TJZProxyDatabase>(database);
  if (d == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(d->client_->request_lock_);
  if (d->Timeout() == timeout) return 0;
  d->timeout_.store(timeout);
  return Send(*d->client_, kMsgSetDatabaseTimeout, timeout,
              Req(kMsgSetDatabaseTimeout).Set("database id", d->ServerID()).Set("time-out", timeout));
}

std::int32_t TJZRemoteServerEngine::DatabaseTableCall(TjzHandle database, std::int32_t msg_id,
                                                      std::string_view table, TjzRecordValues* reply,
                                                      std::int32_t timeout_override) {
  const auto d = Find<TJZProxyDatabase>(database);
  if (d == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(d->client_->request_lock_);
  const std::int32_t timeout = timeout_override >= 0 ? timeout_override : d->Timeout();
  return Send(*d->client_, msg_id, timeout,
              Req(msg_id).Set("database id", d->ServerID()).SetText("table", table), reply);
}

std::int32_t TJZRemoteServerEngine::TableExists(TjzHandle database, std::string_view table, bool& exists) {
  TjzRecordValues reply = Rep(kMsgTableExists);
  const std::int32_t code = DatabaseTableCall(database, kMsgTableExists, table, &reply);
  if (code == 0) exists = reply["exists"].B();
  return code;
}

std::int32_t TJZRemoteServerEngine::ListTables(TjzHandle database, std::string_view name_mask,
                                               TjzRecordList& list) {
  return Operate<TJZProxyDatabase>(
      database, kMsgListTables,
      [&](TJZProxyDatabase&, TjzRecordValues& r) { r.SetText("name mask", name_mask); },
      [&](TJZProxyDatabase&, TjzRecordValues& reply) {
        const TjzRecord& bytes = reply["tables"].bytes;
        list.clear();
        for (std::size_t at = 0; at + kTableRecordSize <= bytes.size(); at += kTableRecordSize)
          list.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + kTableRecordSize));
      });
}

std::int32_t TJZRemoteServerEngine::TableQuery270(TjzHandle database, std::string_view table,
                                                  std::uint8_t& value) {
  TjzRecordValues reply = Rep(kMsgTableQuery270);
  const std::int32_t code = DatabaseTableCall(database, kMsgTableQuery270, table, &reply);
  if (code == 0) value = static_cast<std::uint8_t>(reply["value"].num);
  return code;
}

std::int32_t TJZRemoteServerEngine::GetTaskStatus(std::int32_t task_id, TjzHandle client, bool& found,
                                                  TjzTaskStatus& status) {
  return Operate<TJZProxyClient>(
      client, kMsgGetTaskStatus, [&](TJZProxyClient&, TjzRecordValues& r) { r.Set("task id", task_id); },
      [&](TJZProxyClient&, TjzRecordValues& reply) {
        std::memcpy(status.data(), reply["status"].bytes.data(), 28);
        status[28] = static_cast<std::uint8_t>(reply["complete"].num);
        found = reply["found"].B();
      });
}

// ---------------------------------------------------------------------------------------------
// Tables

std::int32_t TJZRemoteServerEngine::AddIndex(TjzHandle database, TjzHandle cursor, std::string_view table,
                                             const IndexDescriptor& index) {
  return Operate<TJZProxyDatabase>(database, kMsgAddIndex, [&](TJZProxyDatabase&, TjzRecordValues& r) {
    const std::int32_t cursor_id = OptionalCursorID(cursor);
    if (cursor_id < 0) return kErrorInvalidHandle;
    r.Set("cursor id", cursor_id)
        .SetText("table", table)
        .SetBytes("index descriptor", &index, kIndexDescriptorWireSize);
    return 0;
  });
}

std::int32_t TJZRemoteServerEngine::CreateTable(TjzHandle database, bool overwrite, std::string_view table,
                                                std::uint8_t, TjzDataDictionary& dictionary) {
  const auto d = Find<TJZProxyDatabase>(database);
  if (d == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(d->client_->request_lock_);
  return Guarded([&] {
    TjzRecordValues request = Req(kMsgCreateTable);
    request.Set("database id", d->ServerID()).Set("overwrite", overwrite ? 1 : 0).SetText("table", table);
    request["dictionary"].bytes = DictionaryBytes(dictionary);
    return Call(*d->client_, kMsgCreateTable, d->Timeout(), request, nullptr);
  });
}

std::int32_t TJZRemoteServerEngine::DeleteTable(TjzHandle database, std::string_view table) {
  return DatabaseTableCall(database, kMsgDeleteTable, table, nullptr);
}

std::int32_t TJZRemoteServerEngine::DropIndex(TjzHandle database, TjzHandle cursor, std::string_view table,
                                              std::string_view index_name, std::int32_t index_id) {
  return Operate<TJZProxyDatabase>(database, kMsgDropIndex, [&](TJZProxyDatabase&, TjzRecordValues& r) {
    const std::int32_t cursor_id = OptionalCursorID(cursor);
    if (cursor_id < 0) return kErrorInvalidHandle;
    r.Set("cursor id", cursor_id)
        .SetText("table", table)
        .SetText("index name", index_name)
        .Set("index id", index_id);
    return 0;
  });
}

std::int32_t TJZRemoteServerEngine::EmptyTable(TjzHandle database, TjzHandle cursor, std::string_view table) {
  return Operate<TJZProxyDatabase>(database, kMsgEmptyTable, [&](TJZProxyDatabase&, TjzRecordValues& r) {
    const std::int32_t cursor_id = OptionalCursorID(cursor);
    if (cursor_id < 0) return kErrorInvalidHandle;
    r.Set("cursor id", cursor_id).SetText("table", table);
    return 0;
  });
}

std::int32_t TJZRemoteServerEngine::CursorCall(TjzHandle cursor, std::int32_t msg_id,
                                               TjzRecordValues* reply) {
  const auto nothing = [](TJZProxyCursor&, TjzRecordValues&) {};
  if (reply == nullptr) return Operate<TJZProxyCursor>(cursor, msg_id, nothing);
  return Operate<TJZProxyCursor>(cursor, msg_id, nothing,
                                 [&](TJZProxyCursor&, TjzRecordValues& got) { *reply = std::move(got); });
}

std::int32_t TJZRemoteServerEngine::CursorValue(TjzHandle cursor, std::int32_t msg_id, std::int32_t& value) {
  TjzRecordValues reply = Rep(msg_id);
  const std::int32_t code = CursorCall(cursor, msg_id, &reply);
  if (code == 0) value = reply.At(0).I();
  return code;
}

std::int32_t TJZRemoteServerEngine::GetTableValue1308(TjzHandle cursor, std::int32_t& value) {
  return CursorValue(cursor, kMsgGetTableValue1308, value);
}

std::int32_t TJZRemoteServerEngine::GetTableDictionary(TjzHandle database, std::string_view table,
                                                       std::int32_t, TStream* stream) {
  const auto d = Find<TJZProxyDatabase>(database);
  if (d == nullptr) return kErrorInvalidHandle;
  Assert(stream != nullptr, "GetTableDictionary needs a stream");
  std::lock_guard lock(d->client_->request_lock_);
  return Guarded([&] {
    stream->SetPosition(0);
    return Call(*d->client_, kMsgGetTableDictionary, d->Timeout(),
                Req(kMsgGetTableDictionary)
                    .Set("database id", d->ServerID())
                    .SetText("table", ExtractBaseName(table).View()),
                nullptr, stream);
  });
}

std::int32_t TJZRemoteServerEngine::GetTableRecordCount(TjzHandle cursor, std::int32_t& count) {
  return CursorValue(cursor, kMsgGetTableRecordCount, count);
}

std::int32_t TJZRemoteServerEngine::GetTableValue1309(TjzHandle cursor, std::int32_t& value) {
  return CursorValue(cursor, kMsgGetTableValue1309, value);
}

std::int32_t TJZRemoteServerEngine::OpenTableCursor(TjzHandle database, std::string_view table, std::uint8_t,
                                                    std::string_view index_name, std::int32_t index_id,
                                                    std::uint8_t open_mode, std::uint8_t share_mode,
                                                    std::int32_t timeout, TjzHandle& cursor,
                                                    TStream* stream) {
  const auto d = Find<TJZProxyDatabase>(database);
  if (d == nullptr) return kErrorInvalidHandle;
  Assert(stream != nullptr, "OpenTableCursor needs a stream");
  std::lock_guard lock(d->client_->request_lock_);
  return Guarded([&] {
    auto c = std::make_shared<TJZProxyCursor>();
    c->client_ = d->client_;
    c->database_ = database;
    c->table_name_ = table;
    c->timeout_.store(timeout);
    c->dictionary_ = new TjzDataDictionary(4096);
    TjzRecordValues request = Req(kMsgOpenTableCursor);
    request.Set("database id", d->ServerID())
        .SetText("table", ExtractBaseName(table).View())
        .SetText("index name", index_name)
        .Set("index id", index_id)
        .Set("open mode", open_mode)
        .Set("share mode", share_mode)
        .Set("time-out", timeout);
    TjzRecordValues reply = Rep(kMsgOpenTableCursor);
    std::int32_t server_code = -1;
    const std::int32_t code =
        Call(*d->client_, kMsgOpenTableCursor, timeout, request, &reply, stream, &server_code);
    // A reply whose dictionary does not decode still opened the cursor on the server.
    if (code != 0 && server_code != 0) return code;
    c->server_id_ = reply["cursor id"].I();
    return FinishCursorProxy(*c, [&] {
      if (code != 0) return code;
      ReadDictionary(*c->dictionary_, reply["dictionary"].bytes);
      c->index_id_ = reply["index id"].I();
      c->index_name_ = c->dictionary_->GetIndexName(c->index_id_);  // 320 for an index it lacks
      c->record_length_ = c->dictionary_->PhysicalRecordLength();
      std::unique_lock write(registry_lock_);
      if (registry_.find(d->client_->Handle()) == registry_.end()) return kErrorConnectionLost;
      const TjzHandle h = Register(c);
      d->cursors_.push_back(h);
      cursor = h;
      return 0;
    });
  });
}

std::int32_t TJZRemoteServerEngine::PackTable(TjzHandle database, std::string_view table,
                                              std::int32_t& task_id) {
  if (Find<TJZProxyDatabase>(database) == nullptr) return kErrorInvalidHandle;
  task_id = -1;
  TjzRecordValues reply = Rep(kMsgPackTable);
  const std::int32_t code = DatabaseTableCall(database, kMsgPackTable, table, &reply);
  if (code == 0) task_id = reply["task id"].I();
  return code;
}

std::int32_t TJZRemoteServerEngine::ReindexTable(TjzHandle database, std::string_view table,
                                                 std::string_view index_name, std::int32_t index_id,
                                                 std::int32_t& task_id) {
  return Operate<TJZProxyDatabase>(
      database, kMsgReindexTable,
      [&](TJZProxyDatabase&, TjzRecordValues& r) {
        task_id = -1;
        r.SetText("table", table).SetText("index name", index_name).Set("index id", index_id);
      },
      [&](TJZProxyDatabase&, TjzRecordValues& reply) { task_id = reply["task id"].I(); });
}

std::int32_t TJZRemoteServerEngine::RenameTable(TjzHandle database, std::string_view old_name,
                                                std::string_view new_name) {
  return Operate<TJZProxyDatabase>(database, kMsgRenameTable, [&](TJZProxyDatabase&, TjzRecordValues& r) {
    r.SetText("old name", old_name).SetText("new name", new_name);
  });
}

std::int32_t TJZRemoteServerEngine::RestructureTable(TjzHandle database, std::string_view table,
                                                     TjzDataDictionary& dictionary, const TStrings* field_map,
                                                     std::int32_t& task_id) {
  const auto d = Find<TJZProxyDatabase>(database);
  if (d == nullptr) return kErrorInvalidHandle;
  task_id = -1;
  TjzRecordValues request = Req(kMsgRestructureTable);
  request.Set("database id", d->ServerID()).SetText("table", table);
  if (field_map != nullptr) {
    for (int i = 0; i < field_map->Count(); ++i) {
      std::string line = field_map->Strings(i);
      // An empty line would end the map on the wire; a longer one cannot be a short string.
      if (line.empty()) continue;
      if (line.size() > 255) return kErrorInvalidParameter;
      request["field map"].lines.push_back(std::move(line));
    }
  }
  std::lock_guard lock(d->client_->request_lock_);
  return Guarded([&] {
    request["dictionary"].bytes = DictionaryBytes(dictionary);
    TjzRecordValues reply = Rep(kMsgRestructureTable);
    const std::int32_t code = Call(*d->client_, kMsgRestructureTable, d->Timeout(), request, &reply);
    if (code == 0) task_id = reply["task id"].I();
    return code;
  });
}

std::int32_t TJZRemoteServerEngine::SetTableValue1307(TjzHandle cursor, std::int32_t value) {
  return Operate<TJZProxyCursor>(cursor, kMsgSetTableValue1307,
                                 [&](TJZProxyCursor&, TjzRecordValues& r) { r.Set("value", value); });
}

std::int32_t TJZRemoteServerEngine::TableQuery1310(TjzHandle database, std::string_view table,
                                                   std::int32_t& value) {
  if (Find<TJZProxyDatabase>(database) == nullptr) return kErrorInvalidHandle;
  value = 0;
  TjzRecordValues reply = Rep(kMsgTableQuery1310);
  const std::int32_t code =
      DatabaseTableCall(database, kMsgTableQuery1310, table, &reply, std::max(0, Timeout()));
  if (code == 0) value = reply["value"].I();
  return code;
}

std::int32_t TJZRemoteServerEngine::IsTableLocked(TjzHandle cursor, std::uint8_t lock_type, bool& locked) {
  return Operate<TJZProxyCursor>(
      cursor, kMsgIsTableLocked, [&](TJZProxyCursor&, TjzRecordValues& r) { r.Set("lock type", lock_type); },
      [&](TJZProxyCursor&, TjzRecordValues& reply) { locked = reply["locked"].B(); });
}

std::int32_t TJZRemoteServerEngine::AcquireTableLock(TjzHandle cursor, std::uint8_t lock_type) {
  return Operate<TJZProxyCursor>(cursor, kMsgAcquireTableLock,
                                 [&](TJZProxyCursor&, TjzRecordValues& r) { r.Set("lock type", lock_type); });
}

std::int32_t TJZRemoteServerEngine::ReleaseTableLock(TjzHandle cursor, std::uint8_t lock_type) {
  return Operate<TJZProxyCursor>(cursor, kMsgReleaseTableLock, [&](TJZProxyCursor&, TjzRecordValues& r) {
    r.Set("lock type", lock_type).Set("spare", 0);
  });
}

// ---------------------------------------------------------------------------------------------
// Cursors

std::int32_t TJZRemoteServerEngine::CloneServerCursor(TjzHandle cursor, std::uint8_t open_mode,
                                                      TjzHandle& new_cursor) {
  const auto c = Find<TJZProxyCursor>(cursor);
  if (c == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(c->client_->request_lock_);
  return Guarded([&] {
    auto clone = std::make_shared<TJZProxyCursor>();
    clone->client_ = c->client_;
    clone->database_ = c->database_;
    clone->table_name_ = c->table_name_;
    clone->timeout_.store(c->Timeout());
    clone->index_id_ = c->index_id_;
    clone->index_name_ = c->index_name_;
    clone->dictionary_ = new TjzDataDictionary(c->dictionary_->FileBlockSize());
    clone->dictionary_->Assign(c->dictionary_);
    clone->record_length_ = clone->dictionary_->PhysicalRecordLength();
    TjzRecordValues reply = Rep(kMsgCloneServerCursor);
    const std::int32_t code =
        Call(*c->client_, kMsgCloneServerCursor, c->Timeout(),
             Req(kMsgCloneServerCursor).Set("cursor id", c->ServerID()).Set("open mode", open_mode), &reply);
    if (code != 0) return code;
    clone->server_id_ = reply["cursor id"].I();
    return FinishCursorProxy(*clone, [&] {
      // A clone is in no database's cursor list.
      std::unique_lock write(registry_lock_);
      if (registry_.find(c->client_->Handle()) == registry_.end()) return kErrorConnectionLost;
      new_cursor = Register(clone);
      return 0;
    });
  });
}

std::int32_t TJZRemoteServerEngine::FinishCursorProxy(TJZProxyCursor& cursor,
                                                      const std::function<std::int32_t()>& finish) {
  const std::int32_t code = Guarded(finish);
  // The server holds the cursor from its reply on; a proxy that was never built cannot close it
  // later, and the server would keep it open until the link ends.
  if (code != 0 && cursor.ServerID() != 0)
    Send(*cursor.client_, kMsgCloseServerCursor, cursor.Timeout(),
         Req(kMsgCloseServerCursor).Set("cursor id", cursor.ServerID()));
  return code;
}

void TJZRemoteServerEngine::CloseCursorProxy(const std::shared_ptr<TJZProxyCursor>& cursor) {
  // REQUIRES: the cursor's client's request lock is held.
  if (cursor->ServerID() != 0)
    Send(*cursor->client_, kMsgCloseServerCursor, cursor->Timeout(),
         Req(kMsgCloseServerCursor).Set("cursor id", cursor->ServerID()));
  std::unique_lock write(registry_lock_);
  registry_.erase(cursor->Handle());
  const auto it = registry_.find(cursor->database_);
  if (it != registry_.end() && it->second->Kind() == TjzProxyKind::Database)
    Erase(static_cast<TJZProxyDatabase&>(*it->second).cursors_, cursor->Handle());
}

std::int32_t TJZRemoteServerEngine::CloseServerCursor(TjzHandle cursor) {
  const auto c = Find<TJZProxyCursor>(cursor);
  if (c == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(c->client_->request_lock_);
  CloseCursorProxy(c);
  return 0;
}

std::int32_t TJZRemoteServerEngine::CompareCursorBookmarks(TjzHandle cursor, const void* bookmark1,
                                                           const void* bookmark2, std::int32_t& comparison) {
  return Operate<TJZProxyCursor>(
      cursor, kMsgCompareCursorBookmarks,
      [&](TJZProxyCursor& c, TjzRecordValues& r) {
        if (bookmark1 == nullptr || bookmark2 == nullptr) return kErrorInvalidParameter;
        const std::int32_t size = c.BookmarkSize();
        r.Set("bookmark size", size)
            .SetBytes("bookmark 1", bookmark1, static_cast<std::size_t>(size))
            .SetBytes("bookmark 2", bookmark2, static_cast<std::size_t>(size));
        return 0;
      },
      [&](TJZProxyCursor&, TjzRecordValues& reply) { comparison = reply["comparison"].I(); });
}

std::int32_t TJZRemoteServerEngine::CursorPairRequest1808(TjzHandle first, TjzHandle second,
                                                          std::uint8_t flag) {
  const auto a = Find<TJZProxyCursor>(first);
  const auto b = Find<TJZProxyCursor>(second);
  if (a == nullptr || b == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(b->client_->request_lock_);
  return Send(*b->client_, kMsgCursorPairRequest1808, b->Timeout(),
              Req(kMsgCursorPairRequest1808)
                  .Set("first cursor id", a->ServerID())
                  .Set("second cursor id", b->ServerID())
                  .Set("flag", flag));
}

std::int32_t TJZRemoteServerEngine::CursorRequest1809(TjzHandle cursor) {
  return CursorCall(cursor, kMsgCursorRequest1809);
}

std::int32_t TJZRemoteServerEngine::GetCursorBookmark(TjzHandle cursor, void* bookmark) {
  return Operate<TJZProxyCursor>(
      cursor, kMsgGetCursorBookmark,
      [&](TJZProxyCursor& c, TjzRecordValues& r) {
        if (bookmark == nullptr) return kErrorInvalidParameter;
        r.Set("bookmark size", c.BookmarkSize());
        return 0;
      },
      [&](TJZProxyCursor& c, TjzRecordValues& reply) {
        return CopyReply(reply["bookmark"].bytes, bookmark, c.BookmarkSize());
      });
}

std::int32_t TJZRemoteServerEngine::GetBookmarkSize(TjzHandle cursor, std::int32_t& size) {
  const auto c = Find<TJZProxyCursor>(cursor);
  if (c == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(c->client_->request_lock_);
  size = c->BookmarkSize();
  return 0;
}

std::int32_t TJZRemoteServerEngine::CursorStreamQuery1545(TjzHandle cursor, std::uint8_t flag,
                                                          TStream* stream) {
  const auto c = Find<TJZProxyCursor>(cursor);
  if (c == nullptr) return kErrorInvalidHandle;
  if (stream == nullptr) return kErrorInvalidParameter;
  std::lock_guard lock(c->client_->request_lock_);
  return Guarded([&] {
    const std::int32_t code = Call(
        *c->client_, kMsgCursorStreamQuery1545, c->Timeout(),
        Req(kMsgCursorStreamQuery1545).Set("cursor id", c->ServerID()).Set("flag", flag), nullptr, stream);
    if (code == 0) stream->SetPosition(0);
    return code;
  });
}

std::int32_t TJZRemoteServerEngine::FilterCommon(TjzHandle cursor, std::int32_t msg_id, const void* block,
                                                 std::int32_t filter_timeout) {
  return Operate<TJZProxyCursor>(cursor, msg_id, [&](TJZProxyCursor&, TjzRecordValues& r) {
    r.Set("filter time-out", filter_timeout);
    if (block == nullptr) {
      r.SetBytes("block", kEmptyFilterBlock, sizeof kEmptyFilterBlock);
      return 0;
    }
    // The block's total length is its second 16-bit word.
    const int length = jzbytes::GetU16(static_cast<const std::uint8_t*>(block) + 2);
    if (length < kMinFilterBlock) return kErrorInvalidParameter;
    r.SetBytes("block", block, static_cast<std::size_t>(length));
    return 0;
  });
}

std::int32_t TJZRemoteServerEngine::OverrideCursorFilter(TjzHandle cursor, const void* block,
                                                         std::int32_t filter_timeout) {
  return FilterCommon(cursor, kMsgOverrideCursorFilter, block, filter_timeout);
}

std::int32_t TJZRemoteServerEngine::ResetCursorRange(TjzHandle cursor) {
  return CursorCall(cursor, kMsgResetCursorRange);
}

std::int32_t TJZRemoteServerEngine::RestoreCursorFilter(TjzHandle cursor) {
  return CursorCall(cursor, kMsgRestoreCursorFilter);
}

std::int32_t TJZRemoteServerEngine::SetCursorRange(TjzHandle cursor, bool direct_key,
                                                   std::int32_t start_fields, std::int32_t start_partial,
                                                   const void* start_key, bool start_inclusive,
                                                   std::int32_t end_fields, std::int32_t end_partial,
                                                   const void* end_key, bool end_inclusive) {
  return Operate<TJZProxyCursor>(cursor, kMsgSetCursorRange, [&](TJZProxyCursor& c, TjzRecordValues& r) {
    const std::int32_t key_length = direct_key ? c.KeyLength() : c.RecordLength();
    const std::int32_t start_length = start_key != nullptr ? key_length : 0;
    const std::int32_t end_length = end_key != nullptr ? key_length : 0;
    r.Set("direct key", direct_key ? 1 : 0)
        .Set("start field count", start_fields)
        .Set("start partial length", start_partial)
        .Set("start key length", start_length)
        .Set("start inclusive", start_inclusive ? 1 : 0)
        .Set("end field count", end_fields)
        .Set("end partial length", end_partial)
        .Set("end key length", end_length)
        .Set("end inclusive", end_inclusive ? 1 : 0)
        .SetBytes("start key", start_key, static_cast<std::size_t>(start_length))
        .SetBytes("end key", end_key, static_cast<std::size_t>(end_length));
  });
}

std::int32_t TJZRemoteServerEngine::SetCursorTimeout(TjzHandle cursor, std::int32_t timeout) {
  const auto c = Find<TJZProxyCursor>(cursor);
  if (c == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(c->client_->request_lock_);
  if (c->Timeout() == timeout) return 0;
  c->timeout_.store(timeout);
  return Send(*c->client_, kMsgSetCursorTimeout, timeout,
              Req(kMsgSetCursorTimeout).Set("cursor id", c->ServerID()).Set("time-out", timeout));
}

std::int32_t TJZRemoteServerEngine::SetToBegin(TjzHandle cursor) {
  return CursorCall(cursor, kMsgSetToBegin);
}

std::int32_t TJZRemoteServerEngine::SetToBookmark(TjzHandle cursor, const void* bookmark) {
  return Operate<TJZProxyCursor>(cursor, kMsgSetToBookmark, [&](TJZProxyCursor& c, TjzRecordValues& r) {
    if (bookmark == nullptr) return kErrorInvalidParameter;
    const std::int32_t size = c.BookmarkSize();
    r.Set("bookmark size", size).SetBytes("bookmark", bookmark, static_cast<std::size_t>(size));
    return 0;
  });
}

std::int32_t TJZRemoteServerEngine::SetToCursor(TjzHandle destination, TjzHandle source) {
  const auto d = Find<TJZProxyCursor>(destination);
  const auto s = Find<TJZProxyCursor>(source);
  if (d == nullptr || s == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(d->client_->request_lock_);
  return Send(*d->client_, kMsgSetToCursor, d->Timeout(),
              Req(kMsgSetToCursor)
                  .Set("destination cursor id", d->ServerID())
                  .Set("source cursor id", s->ServerID()));
}

std::int32_t TJZRemoteServerEngine::SetToEnd(TjzHandle cursor) {
  return CursorCall(cursor, kMsgSetToEnd);
}

std::int32_t TJZRemoteServerEngine::SetToKey(TjzHandle cursor, std::uint8_t search_action, bool direct_key,
                                             std::int32_t field_count, std::int32_t partial_length,
                                             const void* key) {
  return Operate<TJZProxyCursor>(cursor, kMsgSetToKey, [&](TJZProxyCursor& c, TjzRecordValues& r) {
    if (key == nullptr) return kErrorInvalidParameter;
    const std::int32_t key_length = direct_key ? c.KeyLength() : c.RecordLength();
    r.Set("search action", search_action)
        .Set("direct key", direct_key ? 1 : 0)
        .Set("field count", field_count)
        .Set("partial length", partial_length)
        .Set("key length", key_length)
        .SetBytes("key", key, static_cast<std::size_t>(key_length));
    return 0;
  });
}

std::int32_t TJZRemoteServerEngine::SwitchToIndex(TjzHandle cursor, std::string_view index_name,
                                                  std::int32_t index_id, bool position_on_record) {
  return Operate<TJZProxyCursor>(
      cursor, kMsgSwitchToIndex,
      [&](TJZProxyCursor&, TjzRecordValues& r) {
        r.SetText("index name", index_name)
            .Set("index id", index_id)
            .Set("position on record", position_on_record ? 1 : 0);
      },
      // Only a switch the server made changes the proxy's index (and so its bookmark size).
      [&](TJZProxyCursor& c) {
        return Guarded([&] {
          if (!index_name.empty()) {
            c.index_id_ = c.dictionary_->FindIndex(ShortStr<31>(index_name).View());
            c.index_name_ = std::string(ShortStr<31>(index_name).View());
          } else {
            c.index_name_ = c.dictionary_->GetIndexName(index_id);
            c.index_id_ = index_id;
          }
          return 0;
        });
      });
}

std::int32_t TJZRemoteServerEngine::SetCursorFilter(TjzHandle cursor, const void* block,
                                                    std::int32_t filter_timeout) {
  return FilterCommon(cursor, kMsgSetCursorFilter, block, filter_timeout);
}

// ---------------------------------------------------------------------------------------------
// Records

std::int32_t TJZRemoteServerEngine::FetchCommon(TjzHandle cursor, std::int32_t msg_id, std::uint8_t lock_type,
                                                void* buffer, bool always_sizes) {
  const bool sizes = always_sizes || buffer != nullptr;
  return Operate<TJZProxyCursor>(
      cursor, msg_id,
      [&](TJZProxyCursor& c, TjzRecordValues& r) {
        r.Set("record length", sizes ? c.RecordLength() : 0)
            .Set("bookmark size", sizes ? c.BookmarkSize() : 0)
            .Set("lock type", lock_type);
      },
      [&](TJZProxyCursor& c, TjzRecordValues& reply) {
        return CopyReply(reply["record"].bytes, buffer, c.RecordLength());
      });
}

std::int32_t TJZRemoteServerEngine::DeleteCursorRecord(TjzHandle cursor, void* buffer) {
  return Operate<TJZProxyCursor>(
      cursor, kMsgDeleteCursorRecord,
      [&](TJZProxyCursor& c, TjzRecordValues& r) {
        r.Set("record length", buffer != nullptr ? c.RecordLength() : 0);
      },
      [&](TJZProxyCursor& c, TjzRecordValues& reply) {
        return CopyReply(reply["record"].bytes, buffer, c.RecordLength());
      });
}

std::int32_t TJZRemoteServerEngine::BatchCommon(TjzHandle cursor, std::int32_t msg_id, std::int32_t count,
                                                std::int32_t length, const void* data, std::int32_t* codes) {
  return Operate<TJZProxyCursor>(
      cursor, msg_id,
      [&](TJZProxyCursor&, TjzRecordValues& r) {
        // Zero or negative sizes make no batch (and would divide by zero below).
        if (count <= 0 || length <= 0 || data == nullptr || codes == nullptr) return kErrorInvalidParameter;
        if (kMaxBatchBytes / length < count) return kErrorRowFetchLimit;
        r.Set(msg_id == kMsgInsertCursorRecordBatch ? "record length" : "item length", length)
            .Set("count", count);
        r.SetBytes(msg_id == kMsgInsertCursorRecordBatch ? "records" : "items", data,
                   static_cast<std::size_t>(count) * static_cast<std::size_t>(length));
        return 0;
      },
      [&](TJZProxyCursor&, TjzRecordValues& reply) {
        const std::vector<std::int32_t>& got = reply["codes"].ints;
        if (got.size() < static_cast<std::size_t>(count)) return kErrorNotApplicable;
        std::copy_n(got.begin(), count, codes);
        for (std::int32_t i = 0; i < count; ++i)
          if (codes[i] != 0) return codes[i];
        return 0;
      });
}

std::int32_t TJZRemoteServerEngine::RecordBatchRequest2061(TjzHandle cursor, std::int32_t count,
                                                           std::int32_t item_length, const void* items,
                                                           std::int32_t* codes) {
  return BatchCommon(cursor, kMsgRecordBatchRequest2061, count, item_length, items, codes);
}

std::int32_t TJZRemoteServerEngine::RecordRequest2055(TjzHandle cursor, const void* record, void* output) {
  return Operate<TJZProxyCursor>(
      cursor, kMsgRecordRequest2055,
      [&](TJZProxyCursor& c, TjzRecordValues& r) {
        r.Set("key length", c.KeyLength()).Set("no record", record == nullptr);
        TjzRecord& image = r["record"].bytes;
        image.assign(static_cast<std::size_t>(c.RecordLength()), 0);
        if (record != nullptr && !image.empty()) std::memcpy(image.data(), record, image.size());
      },
      [&](TJZProxyCursor& c, TjzRecordValues& reply) {
        return CopyReply(reply["output"].bytes, output, c.RecordLength());
      });
}

std::int32_t TJZRemoteServerEngine::FetchRecord(TjzHandle cursor, std::uint8_t lock_type, void* buffer) {
  return FetchCommon(cursor, kMsgFetchRecord, lock_type, buffer, true);
}

std::int32_t TJZRemoteServerEngine::FetchRecordBatch(TjzHandle cursor, std::int32_t requested_count,
                                                     std::int32_t record_length, std::int32_t& returned_count,
                                                     void* buffer, std::int32_t& error) {
  return Operate<TJZProxyCursor>(
      cursor, kMsgFetchRecordBatch,
      [&](TJZProxyCursor&, TjzRecordValues& r) {
        returned_count = 0;
        if (requested_count < 0 || record_length <= 0 || (buffer == nullptr && requested_count > 0))
          return kErrorInvalidParameter;
        r.Set("record length", record_length).Set("requested count", requested_count);
        return 0;
      },
      [&](TJZProxyCursor&, TjzRecordValues& reply) {
        // The count is the peer's: never more records than were asked for, or than the reply holds.
        const TjzRecord& records = reply["records"].bytes;
        const std::int64_t held = static_cast<std::int64_t>(records.size()) / record_length;
        const std::int64_t n =
            std::clamp<std::int64_t>(reply["count"].num, 0, std::min<std::int64_t>(held, requested_count));
        if (n > 0) std::memcpy(buffer, records.data(), static_cast<std::size_t>(n * record_length));
        returned_count = static_cast<std::int32_t>(n);
        error = reply["error"].I();
      });
}

std::int32_t TJZRemoteServerEngine::FetchRecordForKey(TjzHandle cursor, bool direct_key,
                                                      std::int32_t field_count, std::int32_t partial_length,
                                                      const void* key, void* buffer, bool) {
  return Operate<TJZProxyCursor>(
      cursor, kMsgFetchRecordForKey,
      [&](TJZProxyCursor& c, TjzRecordValues& r) {
        if (key == nullptr) return kErrorInvalidParameter;
        const std::int32_t key_length = direct_key ? c.KeyLength() : c.RecordLength();
        r.Set("direct key", direct_key ? 1 : 0)
            .Set("field count", field_count)
            .Set("partial length", partial_length)
            .Set("record length", c.RecordLength())
            .Set("key length", key_length)
            .Set("bookmark size", c.BookmarkSize())
            .SetBytes("key", key, static_cast<std::size_t>(key_length));
        return 0;
      },
      [&](TJZProxyCursor& c, TjzRecordValues& reply) {
        return CopyReply(reply["record"].bytes, buffer, c.RecordLength());
      });
}

std::int32_t TJZRemoteServerEngine::FetchNextRecord(TjzHandle cursor, std::uint8_t lock_type, void* buffer) {
  return FetchCommon(cursor, kMsgFetchNextRecord, lock_type, buffer, false);
}

std::int32_t TJZRemoteServerEngine::FetchPriorRecord(TjzHandle cursor, std::uint8_t lock_type, void* buffer) {
  return FetchCommon(cursor, kMsgFetchPriorRecord, lock_type, buffer, false);
}

std::int32_t TJZRemoteServerEngine::InsertCursorRecord(TjzHandle cursor, std::uint8_t lock_type,
                                                       const void* record) {
  return Operate<TJZProxyCursor>(cursor, kMsgInsertCursorRecord, [&](TJZProxyCursor& c, TjzRecordValues& r) {
    if (record == nullptr) return kErrorInvalidParameter;
    r.Set("record length", c.RecordLength())
        .Set("bookmark size", c.BookmarkSize())
        .Set("lock type", lock_type)
        .SetBytes("record", record, static_cast<std::size_t>(c.RecordLength()));
    return 0;
  });
}

std::int32_t TJZRemoteServerEngine::InsertCursorRecordBatch(TjzHandle cursor, std::int32_t count,
                                                            std::int32_t record_length, const void* records,
                                                            std::int32_t* codes) {
  return BatchCommon(cursor, kMsgInsertCursorRecordBatch, count, record_length, records, codes);
}

std::int32_t TJZRemoteServerEngine::IsRecordLocked(TjzHandle cursor, std::uint8_t lock_type, bool& locked) {
  return Operate<TJZProxyCursor>(
      cursor, kMsgIsRecordLocked, [&](TJZProxyCursor&, TjzRecordValues& r) { r.Set("lock type", lock_type); },
      [&](TJZProxyCursor&, TjzRecordValues& reply) { locked = reply["locked"].B(); });
}

std::int32_t TJZRemoteServerEngine::ModifyCursorRecord(TjzHandle cursor, const void* record,
                                                       bool release_lock) {
  return Operate<TJZProxyCursor>(cursor, kMsgModifyCursorRecord, [&](TJZProxyCursor& c, TjzRecordValues& r) {
    if (record == nullptr) return kErrorInvalidParameter;
    r.Set("record length", c.RecordLength())
        .Set("bookmark size", c.BookmarkSize())
        .Set("release lock", release_lock ? 1 : 0)
        .SetBytes("record", record, static_cast<std::size_t>(c.RecordLength()));
    return 0;
  });
}

std::int32_t TJZRemoteServerEngine::ReleaseRecordLock(TjzHandle cursor, bool all_locks) {
  return Operate<TJZProxyCursor>(cursor, kMsgReleaseRecordLock, [&](TJZProxyCursor&, TjzRecordValues& r) {
    r.Set("all locks", all_locks ? 1 : 0);
  });
}

// ---------------------------------------------------------------------------------------------
// BLOBs

std::int32_t TJZRemoteServerEngine::CreateBLOB(TjzHandle cursor, TjzBLOBNumber& blob) {
  TjzRecordValues reply = Rep(kMsgCreateBLOB);
  const std::int32_t code = CursorCall(cursor, kMsgCreateBLOB, &reply);
  if (code == 0) blob = static_cast<TjzBLOBNumber>(reply["blob"].num);
  return code;
}

std::int32_t TJZRemoteServerEngine::DeleteBLOB(TjzHandle cursor, TjzBLOBNumber blob) {
  return Operate<TJZProxyCursor>(cursor, kMsgDeleteBLOB, [&](TJZProxyCursor&, TjzRecordValues& r) {
    r.Set("blob", static_cast<std::int64_t>(blob));
  });
}

std::int32_t TJZRemoteServerEngine::ListBLOBSegments(TjzHandle cursor, TjzBLOBNumber blob, TStream* stream) {
  const auto c = Find<TJZProxyCursor>(cursor);
  if (c == nullptr) return kErrorInvalidHandle;
  if (stream == nullptr) return kErrorInvalidParameter;
  std::lock_guard lock(c->client_->request_lock_);
  return Guarded([&] {
    const std::int32_t code = Call(*c->client_, kMsgListBLOBSegments, c->Timeout(),
                                   Req(kMsgListBLOBSegments)
                                       .Set("cursor id", c->ServerID())
                                       .Set("blob", static_cast<std::int64_t>(blob)),
                                   nullptr, stream);
    if (code == 0) stream->SetPosition(0);
    return code;
  });
}

std::int32_t TJZRemoteServerEngine::ReadBLOB(TjzHandle cursor, TjzBLOBNumber blob, std::int32_t offset,
                                             std::int32_t length, void* buffer, std::int32_t& bytes_read) {
  return Operate<TJZProxyCursor>(
      cursor, kMsgReadBLOB,
      [&](TJZProxyCursor&, TjzRecordValues& r) {
        if (length < 0 || (buffer == nullptr && length > 0)) return kErrorInvalidParameter;
        r.Set("blob", static_cast<std::int64_t>(blob)).Set("offset", offset).Set("length", length);
        return 0;
      },
      [&](TJZProxyCursor&, TjzRecordValues& reply) {
        // The count is the peer's: never more than was asked for, or than the reply holds.
        const TjzRecord& bytes = reply["bytes"].bytes;
        const std::int64_t n =
            std::clamp<std::int64_t>(reply["bytes read"].num, 0,
                                     std::min<std::int64_t>(length, static_cast<std::int64_t>(bytes.size())));
        if (n > 0) std::memcpy(buffer, bytes.data(), static_cast<std::size_t>(n));
        bytes_read = static_cast<std::int32_t>(n);
      });
}

std::int32_t TJZRemoteServerEngine::FreeBLOB(TjzHandle cursor, TjzBLOBNumber blob, bool read_only) {
  return Operate<TJZProxyCursor>(cursor, kMsgFreeBLOB, [&](TJZProxyCursor&, TjzRecordValues& r) {
    r.Set("blob", static_cast<std::int64_t>(blob)).Set("read only", read_only ? 1 : 0);
  });
}

std::int32_t TJZRemoteServerEngine::GetBLOBLength(TjzHandle cursor, TjzBLOBNumber blob,
                                                  std::int32_t& length) {
  return Operate<TJZProxyCursor>(
      cursor, kMsgGetBLOBLength,
      [&](TJZProxyCursor&, TjzRecordValues& r) { r.Set("blob", static_cast<std::int64_t>(blob)); },
      [&](TJZProxyCursor&, TjzRecordValues& reply) { length = reply["length"].I(); });
}

std::int32_t TJZRemoteServerEngine::TruncateBLOB(TjzHandle cursor, TjzBLOBNumber blob, std::int32_t length) {
  return Operate<TJZProxyCursor>(cursor, kMsgTruncateBLOB, [&](TJZProxyCursor&, TjzRecordValues& r) {
    r.Set("blob", static_cast<std::int64_t>(blob)).Set("length", length);
  });
}

std::int32_t TJZRemoteServerEngine::WriteBLOB(TjzHandle cursor, TjzBLOBNumber blob, std::int32_t offset,
                                              std::int32_t length, const void* data) {
  return Operate<TJZProxyCursor>(cursor, kMsgWriteBLOB, [&](TJZProxyCursor&, TjzRecordValues& r) {
    if (length < 0 || (data == nullptr && length > 0)) return kErrorInvalidParameter;
    r.Set("blob", static_cast<std::int64_t>(blob))
        .Set("offset", offset)
        .Set("length", length)
        .SetBytes("data", data, static_cast<std::size_t>(length));
    return 0;
  });
}

std::int32_t TJZRemoteServerEngine::AddFileBLOB(TjzHandle cursor, std::string_view file_name,
                                                TjzBLOBNumber& blob) {
  return Operate<TJZProxyCursor>(
      cursor, kMsgAddFileBLOB,
      [&](TJZProxyCursor&, TjzRecordValues& r) { r.SetText("file name", file_name); },
      [&](TJZProxyCursor&, TjzRecordValues& reply) { blob = static_cast<TjzBLOBNumber>(reply["blob"].num); });
}

// ---------------------------------------------------------------------------------------------
// SQL statements

std::int32_t TJZRemoteServerEngine::AllocSQLStatement(TjzHandle, TjzHandle database, std::int32_t timeout,
                                                      TjzHandle& statement) {
  const auto d = Find<TJZProxyDatabase>(database);
  if (d == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(d->client_->request_lock_);
  return Guarded([&] {
    auto s = std::make_shared<TjzProxySQLStmt>();
    s->client_ = d->client_;
    s->database_ = database;
    s->timeout_.store(timeout);
    TjzRecordValues reply = Rep(kMsgAllocSQLStatement);
    const std::int32_t code =
        Call(*d->client_, kMsgAllocSQLStatement, timeout,
             Req(kMsgAllocSQLStatement).Set("database id", d->ServerID()).Set("time-out", timeout), &reply);
    if (code != 0) return code;
    s->server_id_ = reply["statement id"].I();
    std::unique_lock write(registry_lock_);
    if (registry_.find(database) == registry_.end()) return kErrorConnectionLost;
    const TjzHandle h = Register(s);
    d->statements_.push_back(h);
    statement = h;
    return 0;
  });
}

std::int32_t TJZRemoteServerEngine::MakeResultSet(const std::shared_ptr<TJZProxyClient>& client,
                                                  TjzHandle database, const TjzRecord& reply,
                                                  std::int32_t timeout, TjzHandle& cursor) {
  // REQUIRES: the client's request lock is held.
  const std::int32_t code = Guarded([&] {
    auto c = std::make_shared<TJZProxyCursor>();
    c->client_ = client;
    c->database_ = database;
    c->result_set_ = true;
    c->timeout_.store(timeout);
    c->dictionary_ = new TjzDataDictionary(65536);
    c->server_id_ = static_cast<std::int32_t>(jzbytes::GetI32(reply.data()));
    return FinishCursorProxy(*c, [&] {
      ReadDictionary(*c->dictionary_, TjzRecord(reply.begin() + 4, reply.end()));
      c->index_id_ = 0;
      c->index_name_ = c->dictionary_->GetIndexName(0);
      c->record_length_ = c->dictionary_->PhysicalRecordLength();
      std::unique_lock write(registry_lock_);
      if (registry_.find(client->Handle()) == registry_.end()) return kErrorConnectionLost;
      const TjzHandle h = Register(c);
      const auto it = registry_.find(database);
      if (it != registry_.end() && it->second->Kind() == TjzProxyKind::Database)
        static_cast<TJZProxyDatabase&>(*it->second).cursors_.push_back(h);
      cursor = h;
      return 0;
    });
  });
  // A server id is never handed out as a handle.
  if (code != 0) cursor = kNilHandle;
  return code;
}

std::int32_t TJZRemoteServerEngine::RunSQL(const std::shared_ptr<TJZProxyClient>& client, TjzHandle database,
                                           std::int32_t msg_id, std::int32_t timeout,
                                           const TjzRecordValues& request, std::int32_t cursor_timeout,
                                           TjzHandle& cursor, TStream* stream) {
  TjzRecordValues reply = Rep(msg_id);
  TjzRecord raw;
  const std::int32_t code = Guarded([&] {
    const std::int32_t rc = Call(*client, msg_id, timeout, request, &reply, stream);
    if (rc == 0) {
      raw = reply["result"].bytes;
      TjzRecord head(4);
      jzbytes::PutI32(head.data(), reply["cursor id"].I());
      raw.insert(raw.begin(), head.begin(), head.end());
    }
    return rc;
  });
  if (code != 0) return code;
  if (reply["cursor id"].I() == 0) {
    cursor = kNilHandle;  // no result set
    return 0;
  }
  return MakeResultSet(client, database, raw, cursor_timeout, cursor);
}

std::int32_t TJZRemoteServerEngine::ExecSQL(TjzHandle statement, std::uint8_t open_mode, TjzHandle& cursor,
                                            TStream* stream) {
  const auto s = Find<TjzProxySQLStmt>(statement);
  if (s == nullptr) return kErrorInvalidHandle;
  Assert(stream != nullptr, "ExecSQL needs a stream");
  std::lock_guard lock(s->client_->request_lock_);
  return RunSQL(s->client_, s->database_, kMsgExecSQL, s->Timeout(),
                Req(kMsgExecSQL).Set("statement id", s->ServerID()).Set("open mode", open_mode), s->Timeout(),
                cursor, stream);
}

std::int32_t TJZRemoteServerEngine::ExecSQLDirect(TjzHandle, TjzHandle database, std::string_view sql,
                                                  std::int32_t timeout, std::uint8_t open_mode,
                                                  TjzHandle& cursor, TStream* stream) {
  const auto d = Find<TJZProxyDatabase>(database);
  if (d == nullptr) return kErrorInvalidHandle;
  Assert(stream != nullptr, "ExecSQLDirect needs a stream");
  std::lock_guard lock(d->client_->request_lock_);
  return RunSQL(d->client_, database, kMsgExecSQLDirect, d->Timeout(),
                Req(kMsgExecSQLDirect)
                    .Set("database id", d->ServerID())
                    .Set("time-out", timeout)
                    .Set("open mode", open_mode)
                    .SetText("sql", sql),
                timeout, cursor, stream);
}

std::int32_t TJZRemoteServerEngine::FreeSQLStatement(TjzHandle statement) {
  const auto s = Find<TjzProxySQLStmt>(statement);
  if (s == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(s->client_->request_lock_);
  if (s->ServerID() != 0)
    Send(*s->client_, kMsgFreeSQLStatement, s->Timeout(),
         Req(kMsgFreeSQLStatement).Set("statement id", s->ServerID()));
  std::unique_lock write(registry_lock_);
  registry_.erase(statement);
  // The freed statement leaves its database's list too.
  const auto it = registry_.find(s->database_);
  if (it != registry_.end() && it->second->Kind() == TjzProxyKind::Database)
    Erase(static_cast<TJZProxyDatabase&>(*it->second).statements_, statement);
  return 0;
}

std::int32_t TJZRemoteServerEngine::PrepareSQL(TjzHandle statement, std::string_view sql, TStream* stream) {
  const auto s = Find<TjzProxySQLStmt>(statement);
  if (s == nullptr) return kErrorInvalidHandle;
  Assert(stream != nullptr, "PrepareSQL needs a stream");
  std::lock_guard lock(s->client_->request_lock_);
  return Send(*s->client_, kMsgPrepareSQL, s->Timeout(),
              Req(kMsgPrepareSQL).Set("statement id", s->ServerID()).SetText("sql", sql), nullptr, stream);
}

std::int32_t TJZRemoteServerEngine::SetSQLParams(TjzHandle statement, std::int32_t count,
                                                 const void* descriptors, const void* data,
                                                 std::int32_t data_length, TStream* stream) {
  const auto s = Find<TjzProxySQLStmt>(statement);
  if (s == nullptr) return kErrorInvalidHandle;
  Assert(stream != nullptr, "SetSQLParams needs a stream");
  // The count travels as 16 bits.
  if (count < 0 || count > 0xFFFF || data_length < 0 || (descriptors == nullptr && count > 0) ||
      (data == nullptr && data_length > 0))
    return kErrorInvalidParameter;
  std::lock_guard lock(s->client_->request_lock_);
  return Send(
      *s->client_, kMsgSetSQLParams, s->Timeout(),
      Req(kMsgSetSQLParams)
          .Set("statement id", s->ServerID())
          .Set("count", count)
          .SetBytes("descriptors", descriptors,
                    static_cast<std::size_t>(count) * static_cast<std::size_t>(kSQLParamDescriptorSize))
          .Set("data length", data_length)
          .SetBytes("data", data, static_cast<std::size_t>(data_length)),
      nullptr, stream);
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

std::int32_t TJZRemoteServerEngine::GetServerSystemTime(SYSTEMTIME& value) {
  GetLocalTime(&value);
  TjzRecordValues reply = Rep(kMsgGetServerSystemTime);
  const std::int32_t code = ServerQuery(kMsgGetServerSystemTime, Req(kMsgGetServerSystemTime), reply);
  if (code != 0) return code;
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

std::int32_t TJZRemoteServerEngine::GenerateGUID(GUID& value) {
  CreateGuid(&value);
  TjzRecordValues reply = Rep(kMsgGenerateGUID);
  const std::int32_t code = ServerQuery(kMsgGenerateGUID, Req(kMsgGenerateGUID), reply);
  if (code != 0) return code;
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

void Initialize() {
  if (RemoteEngineList == nullptr) RemoteEngineList = NewRegistrationList();
}

void Finalize() {
  FreeAndNil(RemoteEngineList);
}

}  // namespace unit_jzclreng
