#pragma once
// The remote server engine: every engine operation as one request message through a transport to
// a database server in another process, with client-side proxies for the server's clients,
// sessions, databases, cursors and SQL statements.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/jzclrec.h"
#include "engine/jzdtmsgq.h"
#include "engine/jzllbase.h"
#include "engine/jzlleng.h"
#include "engine/jzsrintm.h"

class TjzBaseTransport;
class TjzDataDictionary;
class TJZProxyClient;

// Every TJZRemoteServerEngine alive: a thread list of TjzIntListItems keyed by the engine's
// address, made by the unit's start-up and freed by its exit (nullptr outside that time).
extern TjzThreadList* RemoteEngineList;

enum class TjzProxyKind : std::uint8_t { Client, Session, Database, Cursor, Statement };

// A client-side stand-in for one server object. The engine keeps every live proxy in its registry
// under its handle; a handle is looked up there, never dereferenced, so a stale or forged handle
// is refused. A proxy is shared while an operation uses it, so an object that the lost-connection
// path frees meanwhile stays whole until that operation ends.
class TJZProxyObject {
 public:
  virtual ~TJZProxyObject() = default;
  TjzProxyKind Kind() const { return kind_; }
  TjzHandle Handle() const { return handle_; }
  // The server's id of the object (for a client: the server client id).
  std::int32_t ServerID() const { return server_id_; }
  std::int32_t Timeout() const { return timeout_.load(std::memory_order_relaxed); }

 protected:
  explicit TJZProxyObject(TjzProxyKind kind) : kind_(kind) {}

 private:
  friend class TJZRemoteServerEngine;
  TjzProxyKind kind_;
  TjzHandle handle_ = kNilHandle;
  std::int32_t server_id_ = 0;
  std::atomic<std::int32_t> timeout_{0};
};

// One server connection. Its lists hold handles and are guarded by the engine's registry lock;
// everything sent through it is serialised by its request lock, so that one caller at a time
// meets its reply queue. The lock is recursive: a wait for a reply dispatches window messages,
// and a handler run there may call the engine on the same client; its request is then served
// whole before the waiting one takes its reply, so the two cannot swap replies.
class TJZProxyClient : public TJZProxyObject {
 public:
  static constexpr TjzProxyKind kKind = TjzProxyKind::Client;
  TJZProxyClient();
  ~TJZProxyClient() override;
  bool Abandoned() const { return abandoned_.load(std::memory_order_acquire); }

 private:
  friend class TJZRemoteServerEngine;
  static void ReplyCallback(std::int32_t reply_msg_id, std::int32_t error_code, const void* reply_data,
                            std::intptr_t cookie, std::int32_t reply_len);

  std::recursive_mutex request_lock_;
  TjzDataMessageQueue* reply_queue_;  // owned; under request_lock_
  std::atomic<TjzBaseTransport*> transport_{nullptr};
  std::atomic<bool> abandoned_{false};
  TjzHandle current_session_ = kNilHandle;  // registry lock
  std::vector<TjzHandle> sessions_;         // registry lock, in order of addition
  std::vector<TjzHandle> databases_;        // registry lock
};

class TJZProxySession : public TJZProxyObject {
 public:
  static constexpr TjzProxyKind kKind = TjzProxyKind::Session;
  TJZProxySession() : TJZProxyObject(kKind) {}

 private:
  friend class TJZRemoteServerEngine;
  std::shared_ptr<TJZProxyClient> client_;
};

class TJZProxyDatabase : public TJZProxyObject {
 public:
  static constexpr TjzProxyKind kKind = TjzProxyKind::Database;
  TJZProxyDatabase() : TJZProxyObject(kKind) {}
  bool InTransaction() const { return in_transaction_; }

 private:
  friend class TJZRemoteServerEngine;
  friend struct TJZRemoteServerEngineTesting;
  std::shared_ptr<TJZProxyClient> client_;
  bool in_transaction_ = false;        // the client's request lock
  std::vector<TjzHandle> statements_;  // registry lock
  std::vector<TjzHandle> cursors_;     // registry lock
};

class TJZProxyCursor : public TJZProxyObject {
 public:
  static constexpr TjzProxyKind kKind = TjzProxyKind::Cursor;
  TJZProxyCursor();
  ~TJZProxyCursor() override;
  // 24 for a result set, else the active index's key length + 24.
  std::int32_t BookmarkSize() const;
  std::int32_t KeyLength() const;
  std::int32_t RecordLength() const { return record_length_; }
  std::int32_t IndexID() const { return index_id_; }
  const std::string& IndexName() const { return index_name_; }
  bool ResultSet() const { return result_set_; }
  const TjzDataDictionary& Dictionary() const { return *dictionary_; }

 private:
  friend class TJZRemoteServerEngine;
  std::shared_ptr<TJZProxyClient> client_;
  TjzHandle database_ = kNilHandle;
  ShortStr<31> table_name_;
  TjzDataDictionary* dictionary_ = nullptr;  // owned
  // The fields below change under the client's request lock.
  std::int32_t index_id_ = 0;
  std::string index_name_;
  bool result_set_ = false;
  std::int32_t record_length_ = 0;
};

class TjzProxySQLStmt : public TJZProxyObject {
 public:
  static constexpr TjzProxyKind kKind = TjzProxyKind::Statement;
  TjzProxySQLStmt() : TJZProxyObject(kKind) {}

 private:
  friend class TJZRemoteServerEngine;
  std::shared_ptr<TJZProxyClient> client_;
  TjzHandle database_ = kNilHandle;
};

// The engine. Every operation checks its handles, builds its request record from the message
// descriptions (jzclrec), sends it through the client's connection and reads the reply against
// its length. Results: the reply's error code, the transport's codes (288 time-out, 292 lost
// connection, 293 transport error), kErrorInvalidHandle, kErrorInvalidParameter for arguments
// that cannot make a record, kErrorNotApplicable for a code-0 reply shorter than what is read.
//
// Lost connections: the engine is a dependent of its transport; kNotifyConnectionLost for a client
// id marks that client abandoned, frees it and every proxy made through it without a message, and
// tells the engine's dependents kNotifyConnectionLost with the client's handle as data.
//
// Thread: any thread may call the operations; calls on one client are serialised. Set the
// transport while no operation runs. Free the engine on the thread that created it.
class TJZRemoteServerEngine : public TjzIntermediateServerEngine {
 public:
  explicit TJZRemoteServerEngine(TComponent* owner);
  ~TJZRemoteServerEngine() override;

  TjzBaseTransport* Transport() const { return transport_.load(std::memory_order_acquire); }
  // Nothing for the same transport; otherwise kNotifyDeactivating to the dependents, and the engine
  // leaves the old transport's dependents and joins the new one's.
  void SetTransport(TjzBaseTransport* transport);
  // The engine's own time-out (ms), used by message 1310 alone.
  std::int32_t Timeout() const { return timeout_.load(std::memory_order_relaxed); }
  void SetTimeout(std::int32_t timeout) { timeout_.store(timeout, std::memory_order_relaxed); }

  // The single request routine: the reply already queued with this id (a batch's), else one
  // request through the transport. Reply kind 0: reply receives a pooled block that the caller
  // frees with PoolFreeMem and reply_len (nullptr when empty); reply kind 1: reply holds a
  // TStream*, which receives the data from position 0 (not truncated). 292 on an abandoned client.
  std::int32_t ProcessRequest(TJZProxyClient& client, std::int32_t msg_id, std::int32_t timeout,
                              const void* request, std::int32_t request_len, std::uint8_t request_kind,
                              void*& reply, std::int32_t& reply_len, std::uint8_t reply_kind);
  // Sends a message that gets no reply; always 0.
  std::int32_t PostRequest(TJZProxyClient& client, std::int32_t msg_id, std::int32_t timeout,
                           const void* data, std::int32_t data_len);

  void ReceiveNotification(NotifyOperation operation, TjzComponent* sender, std::intptr_t data) override;

  // ----- Engine operations (see TjzBaseServerEngine)
  bool GetNoAutoSaveCfg() override;
  bool GetIsReadOnly() override;
  void SetNoAutoSaveCfg(bool value) override;
  void SetIsReadOnly(bool value) override;
  std::int32_t ForwardRequest(TjzHandle client, std::int32_t msg_id, std::int32_t timeout,
                              const void* request, std::int32_t request_len, std::uint8_t request_kind,
                              void*& reply, std::int32_t& reply_len, std::uint8_t reply_kind) override;
  std::int32_t ForwardPost(TjzHandle client, std::int32_t msg_id, std::int32_t timeout, const void* data,
                           std::int32_t data_len) override;
  std::int32_t GetServerNames(TStrings* list, std::int32_t timeout) override;
  void LogString(std::string_view text) override;
  void LogStrings(const std::vector<std::string>& texts) override;
  void LogFormat(std::string_view format, const TVarRecs& args) override;
  std::int32_t CommitTransaction(TjzHandle database) override;
  std::int32_t RollbackTransaction(TjzHandle database) override;
  std::int32_t StartTransaction(TjzHandle database, bool fail_safe) override;
  std::int32_t StartTransactionWith(TjzHandle database, bool fail_safe,
                                    const std::vector<TjzHandle>& cursors) override;
  std::int32_t AddClient(TjzHandle& client, std::string_view client_name, std::string_view user_name,
                         std::int32_t timeout, const std::uint32_t& password_hash) override;
  std::int32_t AddClientEx(TjzHandle& client, std::string_view client_name, std::string_view user_name,
                           std::int32_t timeout, std::int32_t reserved,
                           const std::uint32_t& password_hash) override;
  std::int32_t RemoveClient(TjzHandle client) override;
  std::int32_t SetClientTimeout(TjzHandle client, std::int32_t timeout) override;
  std::int32_t AddSession(TjzHandle client, std::int32_t timeout, TjzHandle& session) override;
  std::int32_t SessionRequest517(TjzHandle client) override;
  std::int32_t SessionCount(TjzHandle client, std::int32_t& count) override;
  std::int32_t GetCurrentSession(TjzHandle client, TjzHandle& session) override;
  std::int32_t RemoveSession(TjzHandle client, TjzHandle session) override;
  std::int32_t SetCurrentSession(TjzHandle client, TjzHandle session) override;
  std::int32_t SetSessionTimeout(TjzHandle client, TjzHandle session, std::int32_t timeout) override;
  std::int32_t AddAlias(std::string_view alias, std::string_view path, std::uint8_t flag,
                        TjzHandle client) override;
  std::int32_t ListAliases(TjzRecordList& list, TjzHandle client) override;
  std::int32_t RecoveryAliasList(TjzRecordList& list) override;
  std::int32_t AliasRequest264(std::string_view alias, std::string_view path, std::uint8_t flag,
                               TjzHandle client) override;
  std::int32_t CloseDatabase(TjzHandle database) override;
  std::int32_t DeleteAlias(std::string_view alias, TjzHandle client) override;
  std::int32_t GetAliasPath(std::string_view alias, std::string& path, TjzHandle client) override;
  std::int32_t DatabaseQuery266(TjzHandle database, std::int32_t& value) override;
  std::int32_t ModifyAlias(TjzHandle client, std::string_view alias, std::string_view new_alias,
                           std::string_view path, std::uint8_t flag) override;
  std::int32_t OpenDatabase(TjzHandle client, std::string_view alias, std::uint8_t open_mode,
                            std::uint8_t share_mode, std::int32_t timeout, TjzHandle& database) override;
  std::int32_t OpenDatabaseByPath(TjzHandle client, std::string_view path, std::uint8_t open_mode,
                                  std::uint8_t share_mode, std::int32_t timeout,
                                  TjzHandle& database) override;
  std::int32_t SetDatabaseTimeout(TjzHandle database, std::int32_t timeout) override;
  std::int32_t TableExists(TjzHandle database, std::string_view table, bool& exists) override;
  std::int32_t ListTables(TjzHandle database, std::string_view name_mask, TjzRecordList& list) override;
  std::int32_t TableQuery270(TjzHandle database, std::string_view table, std::uint8_t& value) override;
  std::int32_t GetTaskStatus(std::int32_t task_id, TjzHandle client, bool& found,
                             TjzTaskStatus& status) override;
  std::int32_t AddIndex(TjzHandle database, TjzHandle cursor, std::string_view table,
                        const IndexDescriptor& index) override;
  std::int32_t CreateTable(TjzHandle database, bool overwrite, std::string_view table, std::uint8_t unused,
                           TjzDataDictionary& dictionary) override;
  std::int32_t DeleteTable(TjzHandle database, std::string_view table) override;
  std::int32_t DropIndex(TjzHandle database, TjzHandle cursor, std::string_view table,
                         std::string_view index_name, std::int32_t index_id) override;
  std::int32_t EmptyTable(TjzHandle database, TjzHandle cursor, std::string_view table) override;
  std::int32_t GetTableValue1308(TjzHandle cursor, std::int32_t& value) override;
  std::int32_t GetTableDictionary(TjzHandle database, std::string_view table, std::int32_t unused,
                                  TStream* stream) override;
  std::int32_t GetTableRecordCount(TjzHandle cursor, std::int32_t& count) override;
  std::int32_t GetTableValue1309(TjzHandle cursor, std::int32_t& value) override;
  std::int32_t OpenTableCursor(TjzHandle database, std::string_view table, std::uint8_t unused,
                               std::string_view index_name, std::int32_t index_id, std::uint8_t open_mode,
                               std::uint8_t share_mode, std::int32_t timeout, TjzHandle& cursor,
                               TStream* stream) override;
  std::int32_t PackTable(TjzHandle database, std::string_view table, std::int32_t& task_id) override;
  std::int32_t ReindexTable(TjzHandle database, std::string_view table, std::string_view index_name,
                            std::int32_t index_id, std::int32_t& task_id) override;
  std::int32_t RenameTable(TjzHandle database, std::string_view old_name, std::string_view new_name) override;
  std::int32_t RestructureTable(TjzHandle database, std::string_view table, TjzDataDictionary& dictionary,
                                const TStrings* field_map, std::int32_t& task_id) override;
  std::int32_t SetTableValue1307(TjzHandle cursor, std::int32_t value) override;
  std::int32_t TableQuery1310(TjzHandle database, std::string_view table, std::int32_t& value) override;
  std::int32_t IsTableLocked(TjzHandle cursor, std::uint8_t lock_type, bool& locked) override;
  std::int32_t AcquireTableLock(TjzHandle cursor, std::uint8_t lock_type) override;
  std::int32_t ReleaseTableLock(TjzHandle cursor, std::uint8_t lock_type) override;
  std::int32_t CloneServerCursor(TjzHandle cursor, std::uint8_t open_mode, TjzHandle& new_cursor) override;
  std::int32_t CloseServerCursor(TjzHandle cursor) override;
  std::int32_t CompareCursorBookmarks(TjzHandle cursor, const void* bookmark1, const void* bookmark2,
                                      std::int32_t& comparison) override;
  std::int32_t CursorPairRequest1808(TjzHandle first, TjzHandle second, std::uint8_t flag) override;
  std::int32_t CursorRequest1809(TjzHandle cursor) override;
  std::int32_t GetCursorBookmark(TjzHandle cursor, void* bookmark) override;
  std::int32_t GetBookmarkSize(TjzHandle cursor, std::int32_t& size) override;
  std::int32_t CursorStreamQuery1545(TjzHandle cursor, std::uint8_t flag, TStream* stream) override;
  std::int32_t OverrideCursorFilter(TjzHandle cursor, const void* block,
                                    std::int32_t filter_timeout) override;
  std::int32_t ResetCursorRange(TjzHandle cursor) override;
  std::int32_t RestoreCursorFilter(TjzHandle cursor) override;
  std::int32_t SetCursorRange(TjzHandle cursor, bool direct_key, std::int32_t start_fields,
                              std::int32_t start_partial, const void* start_key, bool start_inclusive,
                              std::int32_t end_fields, std::int32_t end_partial, const void* end_key,
                              bool end_inclusive) override;
  std::int32_t SetCursorTimeout(TjzHandle cursor, std::int32_t timeout) override;
  std::int32_t SetToBegin(TjzHandle cursor) override;
  std::int32_t SetToBookmark(TjzHandle cursor, const void* bookmark) override;
  std::int32_t SetToCursor(TjzHandle destination, TjzHandle source) override;
  std::int32_t SetToEnd(TjzHandle cursor) override;
  std::int32_t SetToKey(TjzHandle cursor, std::uint8_t search_action, bool direct_key,
                        std::int32_t field_count, std::int32_t partial_length, const void* key) override;
  std::int32_t SwitchToIndex(TjzHandle cursor, std::string_view index_name, std::int32_t index_id,
                             bool position_on_record) override;
  std::int32_t SetCursorFilter(TjzHandle cursor, const void* block, std::int32_t filter_timeout) override;
  std::int32_t DeleteCursorRecord(TjzHandle cursor, void* buffer) override;
  std::int32_t RecordBatchRequest2061(TjzHandle cursor, std::int32_t count, std::int32_t item_length,
                                      const void* items, std::int32_t* codes) override;
  std::int32_t RecordRequest2055(TjzHandle cursor, const void* record, void* output) override;
  std::int32_t FetchRecord(TjzHandle cursor, std::uint8_t lock_type, void* buffer) override;
  std::int32_t FetchRecordBatch(TjzHandle cursor, std::int32_t requested_count, std::int32_t record_length,
                                std::int32_t& returned_count, void* buffer, std::int32_t& error) override;
  std::int32_t FetchRecordForKey(TjzHandle cursor, bool direct_key, std::int32_t field_count,
                                 std::int32_t partial_length, const void* key, void* buffer,
                                 bool first_call) override;
  std::int32_t FetchNextRecord(TjzHandle cursor, std::uint8_t lock_type, void* buffer) override;
  std::int32_t FetchPriorRecord(TjzHandle cursor, std::uint8_t lock_type, void* buffer) override;
  std::int32_t InsertCursorRecord(TjzHandle cursor, std::uint8_t lock_type, const void* record) override;
  std::int32_t InsertCursorRecordBatch(TjzHandle cursor, std::int32_t count, std::int32_t record_length,
                                       const void* records, std::int32_t* codes) override;
  std::int32_t IsRecordLocked(TjzHandle cursor, std::uint8_t lock_type, bool& locked) override;
  std::int32_t ModifyCursorRecord(TjzHandle cursor, const void* record, bool release_lock) override;
  std::int32_t ReleaseRecordLock(TjzHandle cursor, bool all_locks) override;
  std::int32_t CreateBLOB(TjzHandle cursor, TjzBLOBNumber& blob) override;
  std::int32_t DeleteBLOB(TjzHandle cursor, TjzBLOBNumber blob) override;
  std::int32_t ListBLOBSegments(TjzHandle cursor, TjzBLOBNumber blob, TStream* stream) override;
  std::int32_t ReadBLOB(TjzHandle cursor, TjzBLOBNumber blob, std::int32_t offset, std::int32_t length,
                        void* buffer, std::int32_t& bytes_read) override;
  std::int32_t FreeBLOB(TjzHandle cursor, TjzBLOBNumber blob, bool read_only) override;
  std::int32_t GetBLOBLength(TjzHandle cursor, TjzBLOBNumber blob, std::int32_t& length) override;
  std::int32_t TruncateBLOB(TjzHandle cursor, TjzBLOBNumber blob, std::int32_t length) override;
  std::int32_t WriteBLOB(TjzHandle cursor, TjzBLOBNumber blob, std::int32_t offset, std::int32_t length,
                         const void* data) override;
  std::int32_t AddFileBLOB(TjzHandle cursor, std::string_view file_name, TjzBLOBNumber& blob) override;
  std::int32_t AllocSQLStatement(TjzHandle unused, TjzHandle database, std::int32_t timeout,
                                 TjzHandle& statement) override;
  std::int32_t ExecSQL(TjzHandle statement, std::uint8_t open_mode, TjzHandle& cursor,
                       TStream* stream) override;
  std::int32_t ExecSQLDirect(TjzHandle unused, TjzHandle database, std::string_view sql, std::int32_t timeout,
                             std::uint8_t open_mode, TjzHandle& cursor, TStream* stream) override;
  std::int32_t FreeSQLStatement(TjzHandle statement) override;
  std::int32_t PrepareSQL(TjzHandle statement, std::string_view sql, TStream* stream) override;
  std::int32_t SetSQLParams(TjzHandle statement, std::int32_t count, const void* descriptors,
                            const void* data, std::int32_t data_length, TStream* stream) override;
  std::int32_t GetServerDateTime(TDateTime& value) override;
  std::int32_t GetServerSystemTime(SYSTEMTIME& value) override;
  std::int32_t GenerateGUID(GUID& value) override;
  std::int32_t GetServerID(TjzServerID& value) override;
  std::int32_t GetServerStatistics(TjzServerStatistics& value) override;
  std::int32_t StatisticsQuery2818(std::int32_t value, std::int32_t& result) override;
  std::int32_t StatisticsQuery2819(std::int32_t value1, std::int32_t value2,
                                   TjzServerStatistics2819& value) override;

 protected:
  void EnterInitializing() override {}
  void EnterShuttingDown() override {}
  void EnterInactive() override {}
  void EnterStarting() override {}
  void BeforeDestruction() override;

 private:
  friend struct TJZRemoteServerEngineTesting;
  template <class T>
  std::shared_ptr<T> Find(TjzHandle handle) const;
  TjzHandle Register(const std::shared_ptr<TJZProxyObject>& proxy);
  // Drops a client and every proxy made through it from the registry; nothing is sent.
  void DropClient(const std::shared_ptr<TJZProxyClient>& client);
  std::shared_ptr<TJZProxyClient> FirstClient() const;

  // Steps 1 to 7 of the request routine, the reply's bytes in reply. REQUIRES: the client's
  // request lock is held.
  std::int32_t Exchange(TJZProxyClient& client, std::int32_t msg_id, std::int32_t timeout,
                        const void* request, std::int32_t request_len, TjzRecord& reply);
  // Encodes the message's request, sends it and, on code 0, decodes the reply into *reply (when
  // given). stream receives the raw reply from position 0 (reply kind 1). REQUIRES: the client's
  // request lock is held.
  // server_code, when given, receives the server's own code (0 also for a reply that then does
  // not decode), or the transport's when no reply came.
  std::int32_t Call(TJZProxyClient& client, std::int32_t msg_id, std::int32_t timeout,
                    const TjzRecordValues& request, TjzRecordValues* reply, TStream* stream = nullptr,
                    std::int32_t* server_code = nullptr);
  std::int32_t Send(TJZProxyClient& client, std::int32_t msg_id, std::int32_t timeout,
                    const TjzRecordValues& request, TjzRecordValues* reply = nullptr,
                    TStream* stream = nullptr);

  // The shape of most operations on one client, database or cursor proxy: the proxy that the
  // handle names (9990 when there is none), its client's request lock, the message's request
  // with the proxy's id (of a database or cursor) filled in by build, sent with the proxy's
  // time-out; on code 0, read(proxy, reply) with the reply decoded, or read(proxy) without one.
  // A build that returns a non-zero code ends the operation with it before anything is sent.
  // The result is the server's code, or on 0 the read's (0 for a read that returns nothing).
  template <class P, class Build, class Read = std::nullptr_t>
  std::int32_t Operate(TjzHandle handle, std::int32_t msg_id, Build&& build, Read&& read = nullptr);
  // The server id of a cursor that may be nil (0); -1 for a handle that names no cursor.
  std::int32_t OptionalCursorID(TjzHandle cursor) const;

  // The operations' common shapes.
  std::int32_t CursorCall(TjzHandle cursor, std::int32_t msg_id, TjzRecordValues* reply = nullptr);
  std::int32_t CursorValue(TjzHandle cursor, std::int32_t msg_id, std::int32_t& value);
  std::int32_t FetchCommon(TjzHandle cursor, std::int32_t msg_id, std::uint8_t lock_type, void* buffer,
                           bool always_sizes);
  std::int32_t FilterCommon(TjzHandle cursor, std::int32_t msg_id, const void* block,
                            std::int32_t filter_timeout);
  std::int32_t AliasCommon(std::int32_t msg_id, std::string_view alias, std::string_view path,
                           std::uint8_t flag, TjzHandle client);
  std::int32_t DatabaseTableCall(TjzHandle database, std::int32_t msg_id, std::string_view table,
                                 TjzRecordValues* reply, std::int32_t timeout_override = -1);
  std::int32_t BatchCommon(TjzHandle cursor, std::int32_t msg_id, std::int32_t count, std::int32_t length,
                           const void* data, std::int32_t* codes);
  std::int32_t ServerQuery(std::int32_t msg_id, const TjzRecordValues& request, TjzRecordValues& reply);
  std::int32_t EndTransaction(TjzHandle database, bool commit);
  std::int32_t OpenDatabaseCommon(TjzHandle client, std::int32_t msg_id, std::string_view name,
                                  std::uint8_t open_mode, std::uint8_t share_mode, std::int32_t timeout,
                                  TjzHandle& database);
  // Builds a result-set cursor from an SQL reply (cursor id at 0, then its dictionary).
  std::int32_t MakeResultSet(const std::shared_ptr<TJZProxyClient>& client, TjzHandle database,
                             const TjzRecord& reply, std::int32_t timeout, TjzHandle& cursor);
  std::int32_t RunSQL(const std::shared_ptr<TJZProxyClient>& client, TjzHandle database, std::int32_t msg_id,
                      std::int32_t timeout, const TjzRecordValues& request, std::int32_t cursor_timeout,
                      TjzHandle& cursor, TStream* stream);
  // Frees a cursor, database, statement or session proxy with its closing messages.
  void CloseCursorProxy(const std::shared_ptr<TJZProxyCursor>& cursor);
  // Runs the rest of a cursor proxy's build once the server has given its cursor id; when that
  // fails (what it raises becomes its code), the half-built proxy closes the server's cursor
  // (1794, its code not reported). REQUIRES: the cursor's client's request lock is held.
  std::int32_t FinishCursorProxy(TJZProxyCursor& cursor, const std::function<std::int32_t()>& finish);

  std::atomic<TjzBaseTransport*> transport_{nullptr};  // not owned; this engine is its dependent
  std::atomic<std::int32_t> timeout_{0};
  std::atomic<TjzHandle> next_handle_{1};
  mutable std::shared_mutex registry_lock_;
  std::unordered_map<TjzHandle, std::shared_ptr<TJZProxyObject>> registry_;  // registry_lock_
  std::vector<TjzHandle> clients_;                                           // registry_lock_, in order
};

namespace unit_jzclreng {
// Creates RemoteEngineList.
void Initialize();
// Frees RemoteEngineList (engines still in it are not freed).
void Finalize();
}  // namespace unit_jzclreng
