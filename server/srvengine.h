#pragma once
// The stand-in server's engine: every engine operation over the table store, for the clients of
// one server. It runs behind jazmer-server's command handler (which decodes each request, calls
// the operation and encodes its reply) and in-process behind a client's server-engine property.
//
// What it decides where the protocol leaves a choice is docs/server-contract.md, section 12.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/jzlleng.h"
#include "engine/jzsrintm.h"
#include "server/config.h"

namespace jzserver {

struct EngineObject;
struct EngineAlias;
struct EngineClient;
struct EngineSession;
struct EngineDatabase;
struct EngineCursor;
struct EngineStatement;
struct EngineTask;
struct StoredTable;
struct TableState;
struct StoredRow;
struct SqlParameter;
class TableStore;

// What the engine is given by its server.
struct EngineSettings {
  std::string data_dir;             // the aliases' files lie here
  std::vector<AliasEntry> aliases;  // names compared without case
  bool read_only = false;           // no table opens for writing
  std::string server_name = kDefaultServerName;
  // A filter that rejects this many records in one scan stops it with 15444, as its time-out
  // would (0: only the time-out); for tests that need the time-out at a known record.
  int filter_reject_limit = 0;
  // How long a write waits for another connection's write to the same file (ms).
  int busy_timeout_ms = 60000;
  // How long one SQL statement of a client may run (ms); it holds only its own database handle.
  int sql_time_limit_ms = 10000;
  // For tests of clients: CreateTable of this table (ANSI bytes, case aside) is refused with
  // 15366, and its restructure tasks end with 15366 before they change anything. Empty: none.
  std::string refuse_create;
  std::string fail_restructure;
  // Restructure tasks of this table report 0 per cent until the engine stops, then fail.
  std::string stall_restructure;
  // A batch insert into this table ends the process (SIGKILL) after its first record is written,
  // before the batch commits: for tests of what a killed server leaves.
  std::string kill_in_batch;
  // The task status records of this table's tasks carry all bits set in bytes 4 to 19 in place
  // of this server's kind and result.
  std::string foreign_task_status;
  // Writes one line per refused request (the file-naming messages); may be empty.
  std::function<void(const std::string&)> log;
};

// The server engine. Handles are small positive numbers from one counter, never reused while
// the engine lives; the wire carries them as the ids of its records.
//
// Thread: every operation may be called from any thread. Operations on different database handles
// run side by side: each handle is one connection to its alias's file, and only its own lock is
// held while it waits in the store (another connection's write, a long statement), so the owner of
// a write can always commit while others wait for it. Calls on one handle run one at a time.
// Restructure, pack and reindex run each on a thread of its own with a connection of its own, and
// their progress is read without any of the handles' locks.
class TjzStoreServerEngine : public TjzIntermediateServerEngine {
 public:
  TjzStoreServerEngine(TComponent* owner, EngineSettings settings);
  ~TjzStoreServerEngine() override;

  // The engine's client for a link of the server (link ids come from the listening transport),
  // made at the link's first request: the user that logged in on it.
  TjzHandle ClientOfLink(std::uint32_t link_id, const std::string& user);
  // The link is gone: its client and everything under it (sessions, databases, transactions,
  // cursors, locks, statements, tasks) go with it.
  void LinkGone(std::uint32_t link_id);
  // True when the handle names a live object of the client (the wire side checks every id it is
  // sent before it calls an operation with it).
  bool Owns(TjzHandle client, TjzHandle object);
  // The dictionary stream as the creator sent it: CreateTable and RestructureTable with the
  // dictionary in its stream form, kept byte for byte.
  std::int32_t CreateTableFromStream(TjzHandle database, bool overwrite, std::string_view table,
                                     const std::vector<std::uint8_t>& dictionary);
  std::int32_t RestructureTableFromStream(TjzHandle database, std::string_view table,
                                          const std::vector<std::uint8_t>& dictionary,
                                          const std::vector<std::string>* field_map, std::int32_t& task_id);
  // A cursor's record length, the key length of its index and its bookmark size; false for a
  // handle that is not a cursor.
  bool CursorShape(TjzHandle cursor, int* record_length, int* key_length, int* bookmark_size);

  bool GetNoAutoSaveCfg() override;
  bool GetIsReadOnly() override;
  void SetNoAutoSaveCfg(bool value) override;
  void SetIsReadOnly(bool value) override;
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

 private:
  // The live object of a handle, of that kind; nullptr for anything else. Takes registry_lock_.
  template <typename T>
  std::shared_ptr<T> Find(TjzHandle handle);
  // Takes registry_lock_.
  TjzHandle Issue(std::shared_ptr<EngineObject> object);
  // Each takes the locks it needs. REQUIRES: none of the engine's locks held, but for
  // FreeCursor, which needs the lock of the cursor's database (and no other).
  void FreeClient(TjzHandle client);
  void FreeSession(TjzHandle session);
  void FreeDatabase(const std::shared_ptr<EngineDatabase>& database);
  void FreeCursor(EngineCursor& cursor, EngineDatabase& database);
  std::int32_t Refuse(const char* what);
  // REQUIRES: the database's lock held; the table claimed, which the task keeps until it ends.
  std::int32_t StartTask(EngineDatabase& database, const std::string& table_key, int kind,
                         std::function<void(EngineTask&, TableStore&)> job, std::int32_t& task_id);
  // Runs f on the database under its lock, the store's errors as codes: 9990 for a handle that is
  // not a live database.
  template <typename F>
  std::int32_t OnDatabase(TjzHandle database, F&& f);
  // Runs f on the cursor and its database under the database's lock, the store's errors as codes:
  // 9990 for a handle that is not a live cursor. OnTableCursor refuses a query's result set
  // (12292).
  template <typename F>
  std::int32_t OnCursor(TjzHandle cursor, F&& f);
  std::int32_t OnTableCursor(TjzHandle cursor,
                             const std::function<std::int32_t(EngineCursor&, EngineDatabase&)>& f);
  // A change of the cursor's current record: refused for a read-only cursor, without a current
  // record, or while another cursor holds its lock; change gets the record as it is stored. The
  // record is locked for the cursor while it changes; with unlock its lock goes when the change
  // succeeds, else the cursor keeps what it held.
  std::int32_t ChangeCurrent(
      TjzHandle cursor, bool unlock,
      const std::function<std::int32_t(EngineCursor&, EngineDatabase&, StoredRow&)>& change);
  // f on the contents of a BLOB of the cursor's table (10030 for a number that is not one of them);
  // with change, only through a cursor that may write.
  std::int32_t OnBlob(
      TjzHandle cursor, TjzBLOBNumber blob, bool change,
      const std::function<std::int32_t(EngineCursor&, EngineDatabase&, std::vector<std::uint8_t>&)>& f);
  // Sets the cursor's filter; save keeps the one in force for RestoreCursorFilter first.
  std::int32_t SetFilter(TjzHandle cursor, const void* block, std::int32_t filter_timeout, bool save);
  // A task on a table of the database (pack, reindex, restructure), refused while a cursor has it
  // open; make_job gets the table and gives the job, or a code to refuse with.
  std::int32_t StartTableTask(
      TjzHandle database, std::string_view table, int kind,
      const std::function<std::int32_t(const StoredTable&, std::function<void(EngineTask&, TableStore&)>&)>&
          make_job,
      std::int32_t& task_id);
  // The SQL statement of a client's handle: runs f with it and its database, the statement's
  // errors as their codes with their texts written to the stream.
  std::int32_t OnStatement(TjzHandle statement, TStream* stream,
                           const std::function<std::int32_t(EngineStatement&, EngineDatabase&)>& f);
  // Changes a table's indexes: change edits its dictionary (and gives the number of an index it
  // removed, else 0), then the table is rebuilt under it. Only the named cursor may have the
  // table open; it stays on its record.
  std::int32_t ChangeIndexes(TjzHandle database, TjzHandle cursor, std::string_view table,
                             const std::function<int(TjzDataDictionary&)>& change);
  // Runs a query on the database and opens a cursor on its result set; the reply (or the error
  // text) goes to the stream.
  std::int32_t RunStatement(EngineDatabase& db, const std::string& sql,
                            const std::vector<SqlParameter>& parameters, std::int32_t timeout,
                            TjzHandle& cursor, TStream* stream);
  // REQUIRES for the record operations below: the database's lock held.
  std::int32_t Move(EngineCursor& cursor, EngineDatabase& database, bool forward, std::uint8_t lock_type,
                    void* buffer);
  // Locks the record for the cursor: refused with 10241 while another cursor holds it, waiting only
  // for a holder whose transaction is ending. held, when given, tells whether the cursor held it.
  std::int32_t LockRecord(EngineCursor& cursor, EngineDatabase& database, std::int64_t rid,
                          bool* held = nullptr);
  // The cursor's lock on a record goes (with the alias's lock held): at once, or inside a
  // transaction at its end. Returns the lock after it.
  std::map<std::int64_t, TjzHandle>::iterator Unlock(EngineDatabase& database, const EngineCursor& cursor,
                                                     std::map<std::int64_t, TjzHandle>::iterator lock);
  // A lock the cursor took in this request for a record it then did not read goes at once.
  void DropNewLock(EngineCursor& cursor, EngineDatabase& database, std::int64_t rid);
  // A read under a write lock inside a transaction makes the transaction the file's writer first
  // (TableStore::TakeWriteSide), so that the read is of the last commit and stays so until the
  // transaction ends. True when it took the write side now (a refused lock gives it back).
  bool WriterForLock(EngineCursor& cursor, EngineDatabase& database);
  // Commits or rolls back the database's transaction; the record locks it kept go when it ends.
  void EndTransaction(EngineDatabase& database, bool commit);
  // sibling: a cursor whose exclusive open does not keep this one out (a clone's source).
  // REQUIRES: the database's lock held. made, when given, gets the new cursor.
  std::int32_t OpenCursor(EngineDatabase& database, const StoredTable& table, int index, bool writable,
                          bool exclusive, TjzHandle& cursor, TjzHandle sibling = 0,
                          EngineCursor** made = nullptr);
  // A task's work on a thread of its own, then its result.
  void RunTask(const std::shared_ptr<EngineTask>& task);

  const EngineSettings settings_;
  // Called (for tests) as a cursor is about to lock a record, with the cursor and the record id.
  std::function<void(TjzHandle, std::int64_t)> before_record_lock_;
  // Called (for tests) as the store has ended a transaction, before its kept locks go.
  std::function<void()> after_store_end_;
  friend struct StoreServerEngineTesting;
  // Lock order: a database's lock (EngineDatabase::lock), then an alias's (EngineAlias::lock),
  // then registry_lock_, then task_lock_; never the reverse. Only a database's lock is held across
  // a call into the store (which may wait for another connection); the others guard a few fields
  // for a moment. One database's lock is never taken while another's is held.
  std::mutex registry_lock_;  // the handles, links, clients and sessions
  TjzHandle next_handle_ = 0;
  std::map<TjzHandle, std::shared_ptr<EngineObject>> objects_;
  std::map<std::uint32_t, TjzHandle> links_;
  std::vector<std::unique_ptr<EngineAlias>> aliases_;  // fixed at construction
  std::atomic<bool> read_only_;

  std::mutex task_lock_;  // the task registry and the tasks' threads
  std::condition_variable task_wake_;
  std::map<std::int32_t, std::shared_ptr<EngineTask>> tasks_;
  std::int32_t next_task_ = 0;
  int busy_tasks_ = 0;
  bool stopping_ = false;
  // One thread a running task; an ended task's thread is joined at the next start or at the end.
  std::list<std::thread> task_threads_;
  std::set<std::thread::id> ended_tasks_;
};

}  // namespace jzserver
