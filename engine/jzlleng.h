#pragma once
// The server engine base that every engine derives from, with the registry of engines, the
// interest map an engine owns, and the engine monitors that watch an engine.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "classlib/sysutils.h"

#include "engine/jzhash.h"
#include "engine/jzllbase.h"
#include "engine/jzllcomp.h"
#include "engine/jzllerrc.h"
#include "platform/guid.h"
#include "platform/systime.h"

struct IndexDescriptor;
class TjzBaseServerEngine;
class TjzDataDictionary;
class TStream;
class TStrings;

// A handle to one of an engine's objects (client, session, database, cursor, SQL statement).
// Handles are issued from a counter and looked up, never taken as addresses; 0 is nil.
using TjzHandle = std::intptr_t;
constexpr TjzHandle kNilHandle = 0;

// Fixed-size records that the engine operations hand over whole.
constexpr int kAliasRecordSize = 252;  // S32 alias at 0, S220 path at 32
constexpr int kTableRecordSize = 48;   // not read by the client library
constexpr int kSQLParamDescriptorSize = 40;
using TjzRecord = std::vector<std::uint8_t>;
using TjzRecordList = std::vector<TjzRecord>;
// A task's status: a 28-byte status record (the per cent done, I32, at 20) and the completion
// byte at 28.
using TjzTaskStatus = std::array<std::uint8_t, 29>;
using TjzServerID = std::array<std::uint8_t, 16>;
using TjzServerStatistics = std::array<std::uint8_t, 328>;
using TjzServerStatistics2819 = std::array<std::uint8_t, 368>;
// A BLOB number: 8 bytes, kept and sent as the server gave them (little-endian).
using TjzBLOBNumber = std::uint64_t;
// Lock types of FetchRecord, the moves and InsertCursorRecord: the dataset layer locks the record
// it edits or inserts with kWriteLock, and the server engine locks for no other value.
constexpr std::uint8_t kNoLock = 0;
constexpr std::uint8_t kWriteLock = 2;

// Every engine from its construction to its destruction: a thread list of TjzIntListItems keyed
// by the engine's address. Made by the unit's start-up and freed by its exit; nullptr outside that
// time (engines made then are not registered). Changed under its write side.
extern TjzThreadList* EngineRegistry;

// A two-way map between keys and values: for each key the values it is interested in, and for
// each value the keys. Keys and values are pointer-sized (objects may be keyed by address).
// A pair is held once; the last pair of a key or of a value takes that key or value out.
// Thread: every operation takes the structure's portal (the write side to change, the read side
// to look), so any thread may call it.
class TjzInterestStructure : public TjzObject {
 public:
  TjzInterestStructure();
  ~TjzInterestStructure() override;

  // Nothing when the pair is registered already.
  void AddInterest(TjzHashKey key, TjzHashKey value);
  // Every pair of the key; nothing for an unknown key.
  void RemoveInterests(TjzHashKey key);
  // Nothing for a pair that is not registered.
  void RemoveInterest(TjzHashKey key, TjzHashKey value);

  TjzReadWritePortal& Portal() { return *portal_; }

 private:
  friend struct TjzInterestStructureTesting;  // engine/jzlleng_testing.h
  TjzHash* keys_;                             // owned; key -> TjzList of TjzIntListItems, one per value
  TjzHash* values_;                           // owned; value -> TjzList of TjzIntListItems, one per key
  TjzReadWritePortal* portal_;                // owned
};

// The abstract server engine: its life cycle, its monitors and its interest map. Its engine
// operations are supplied by the concrete engine.
//
// Monitors: a TjzBaseEngineMonitor that becomes a dependent joins the monitor list, in order of
// registration (a monitor that the list cannot take is no dependent either: AddDependent raises
// EOutOfMemory and changes nothing); when it leaves, its interests (the monitor's address as key)
// are dropped too.
// SetState steps the monitors along with the engine (see there).
// Destruction: to StateInactive while the engine is whole, kNotifyDestroying to the dependents,
// the monitor list and the interest map freed, then the engine leaves the registry.
// Thread: SetState on the thread that drives the engine; the monitor list and the interest map
// take their own locks, and registered objects are freed on the thread that drives them.
class TjzBaseServerEngine : public TjzStateComponent {
 public:
  explicit TjzBaseServerEngine(TComponent* owner);
  ~TjzBaseServerEngine() override;

  void AddDependent(TjzComponent* component) override;
  void RemoveDependent(TjzComponent* component) override;

  // Steps towards the target through the transition table; for each step every monitor, the last
  // registered first, is set to the next state, then State := next, its entry action (0 and 6
  // EnterInactive, 1 EnterInitializing, 2 EnterStarting, 4 and 5 EnterShuttingDown; none for the
  // others), then OnStateChange. Nothing for the current state; the walk ends where the table
  // makes no move. An exception restores the state at the call and passes on.
  void SetState(TjzComponentState target) override;

  // ----- The engine operations, in the order of the engine's interface.
  //
  // Every client component reaches the database server through these. Each returns a result code
  // (0 success; the texts are the message tables') and, but for StartTransaction, never raises.
  // Handles (TjzHandle) name the engine's client, session, database, cursor and SQL statement
  // objects; an operation checks each handle it is given before it does anything and returns
  // kErrorInvalidHandle for nil, a handle of another kind or one already freed. A var output (a
  // reference) is written only on success unless the operation says otherwise. Names and paths
  // are single-byte text of the ANSI code page, cut to their record widths. A buffer is caller
  // memory of the size the operation names (the cursor's record length for record images, its
  // bookmark size for bookmarks). Here, in the abstract engine, an operation that a concrete
  // engine supplies raises EAbstractError.

  // The IsReadOnly and NoAutoSaveCfg properties.
  virtual bool GetNoAutoSaveCfg();
  virtual bool GetIsReadOnly();
  virtual void SetNoAutoSaveCfg(bool value);
  virtual void SetIsReadOnly(bool value);

  // The interest map's operations (see TjzInterestStructure).
  virtual void AddInterest(TjzHashKey key, TjzHashKey value);
  // Sends any message through a client (reply kind 0: *reply receives a pooled block the caller
  // frees with PoolFreeMem and reply_len; reply kind 1: reply points at a TStream* that receives
  // the data). Here: 0, nothing done.
  virtual std::int32_t ForwardRequest(TjzHandle client, std::int32_t msg_id, std::int32_t timeout,
                                      const void* request, std::int32_t request_len,
                                      std::uint8_t request_kind, void*& reply, std::int32_t& reply_len,
                                      std::uint8_t reply_kind);
  // Sends a message that gets no reply. Here: 0, nothing done.
  virtual std::int32_t ForwardPost(TjzHandle client, std::int32_t msg_id, std::int32_t timeout,
                                   const void* data, std::int32_t data_len);
  virtual void RemoveInterests(TjzHashKey key);
  virtual void RemoveInterest(TjzHashKey key, TjzHashKey value);

  virtual std::int32_t GetServerNames(TStrings* list, std::int32_t timeout);
  // The engine's own log operation, a new one beside the loggable component's (which writes
  // only while EventLogEnabled): hiding that one is meant, since a using-declaration would send
  // a std::string argument to it instead.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"
  virtual void LogString(std::string_view text);
#pragma GCC diagnostic pop
  virtual void LogStrings(const std::vector<std::string>& texts);
  virtual void LogFormat(std::string_view format, const TVarRecs& args);

  // Transactions. StartTransaction raises EjzDatabaseError for a non-zero code.
  virtual std::int32_t CommitTransaction(TjzHandle database);
  virtual std::int32_t RollbackTransaction(TjzHandle database);
  virtual std::int32_t StartTransaction(TjzHandle database, bool fail_safe);
  virtual std::int32_t StartTransactionWith(TjzHandle database, bool fail_safe,
                                            const std::vector<TjzHandle>& cursors);

  // Clients: a connection to the server, logged in with the user name and the password hash.
  virtual std::int32_t AddClient(TjzHandle& client, std::string_view client_name, std::string_view user_name,
                                 std::int32_t timeout, const std::uint32_t& password_hash);
  virtual std::int32_t AddClientEx(TjzHandle& client, std::string_view client_name,
                                   std::string_view user_name, std::int32_t timeout, std::int32_t reserved,
                                   const std::uint32_t& password_hash);
  virtual std::int32_t RemoveClient(TjzHandle client);
  virtual std::int32_t SetClientTimeout(TjzHandle client, std::int32_t timeout);

  // Sessions of a client; the first one added becomes current.
  virtual std::int32_t AddSession(TjzHandle client, std::int32_t timeout, TjzHandle& session);
  virtual std::int32_t SessionRequest517(TjzHandle client);
  virtual std::int32_t SessionCount(TjzHandle client, std::int32_t& count);
  virtual std::int32_t GetCurrentSession(TjzHandle client, TjzHandle& session);
  virtual std::int32_t RemoveSession(TjzHandle client, TjzHandle session);
  virtual std::int32_t SetCurrentSession(TjzHandle client, TjzHandle session);
  virtual std::int32_t SetSessionTimeout(TjzHandle client, TjzHandle session, std::int32_t timeout);

  // Aliases and databases. Record lists receive whole records (kAliasRecordSize,
  // kTableRecordSize bytes each); they are left as they were on failure.
  virtual std::int32_t AddAlias(std::string_view alias, std::string_view path, std::uint8_t flag,
                                TjzHandle client);
  virtual std::int32_t ListAliases(TjzRecordList& list, TjzHandle client);
  virtual std::int32_t RecoveryAliasList(TjzRecordList& list);
  virtual std::int32_t AliasRequest264(std::string_view alias, std::string_view path, std::uint8_t flag,
                                       TjzHandle client);
  virtual std::int32_t CloseDatabase(TjzHandle database);
  virtual std::int32_t DeleteAlias(std::string_view alias, TjzHandle client);
  virtual std::int32_t GetAliasPath(std::string_view alias, std::string& path, TjzHandle client);
  virtual std::int32_t DatabaseQuery266(TjzHandle database, std::int32_t& value);
  virtual std::int32_t ModifyAlias(TjzHandle client, std::string_view alias, std::string_view new_alias,
                                   std::string_view path, std::uint8_t flag);
  // Open mode 0 read-only, 1 read-write; share mode 0 exclusive, 1 shared.
  virtual std::int32_t OpenDatabase(TjzHandle client, std::string_view alias, std::uint8_t open_mode,
                                    std::uint8_t share_mode, std::int32_t timeout, TjzHandle& database);
  virtual std::int32_t OpenDatabaseByPath(TjzHandle client, std::string_view path, std::uint8_t open_mode,
                                          std::uint8_t share_mode, std::int32_t timeout, TjzHandle& database);
  virtual std::int32_t SetDatabaseTimeout(TjzHandle database, std::int32_t timeout);
  virtual std::int32_t TableExists(TjzHandle database, std::string_view table, bool& exists);
  virtual std::int32_t ListTables(TjzHandle database, std::string_view name_mask, TjzRecordList& list);
  virtual std::int32_t TableQuery270(TjzHandle database, std::string_view table, std::uint8_t& value);
  virtual std::int32_t GetTaskStatus(std::int32_t task_id, TjzHandle client, bool& found,
                                     TjzTaskStatus& status);

  // Tables. The cursor of AddIndex, DropIndex and EmptyTable may be nil.
  virtual std::int32_t AddIndex(TjzHandle database, TjzHandle cursor, std::string_view table,
                                const IndexDescriptor& index);
  virtual std::int32_t CreateTable(TjzHandle database, bool overwrite, std::string_view table,
                                   std::uint8_t unused, TjzDataDictionary& dictionary);
  virtual std::int32_t DeleteTable(TjzHandle database, std::string_view table);
  virtual std::int32_t DropIndex(TjzHandle database, TjzHandle cursor, std::string_view table,
                                 std::string_view index_name, std::int32_t index_id);
  virtual std::int32_t EmptyTable(TjzHandle database, TjzHandle cursor, std::string_view table);
  virtual std::int32_t GetTableValue1308(TjzHandle cursor, std::int32_t& value);
  // The stream receives the table's dictionary stream from position 0.
  virtual std::int32_t GetTableDictionary(TjzHandle database, std::string_view table, std::int32_t unused,
                                          TStream* stream);
  virtual std::int32_t GetTableRecordCount(TjzHandle cursor, std::int32_t& count);
  virtual std::int32_t GetTableValue1309(TjzHandle cursor, std::int32_t& value);
  // The stream receives the reply (cursor id, dictionary, index id). An empty index name opens on
  // the index id.
  virtual std::int32_t OpenTableCursor(TjzHandle database, std::string_view table, std::uint8_t unused,
                                       std::string_view index_name, std::int32_t index_id,
                                       std::uint8_t open_mode, std::uint8_t share_mode, std::int32_t timeout,
                                       TjzHandle& cursor, TStream* stream);
  // Task ids are preset to -1.
  virtual std::int32_t PackTable(TjzHandle database, std::string_view table, std::int32_t& task_id);
  virtual std::int32_t ReindexTable(TjzHandle database, std::string_view table, std::string_view index_name,
                                    std::int32_t index_id, std::int32_t& task_id);
  virtual std::int32_t RenameTable(TjzHandle database, std::string_view old_name, std::string_view new_name);
  // field_map: lines "new field=old field", or nullptr.
  virtual std::int32_t RestructureTable(TjzHandle database, std::string_view table,
                                        TjzDataDictionary& dictionary, const TStrings* field_map,
                                        std::int32_t& task_id);
  virtual std::int32_t SetTableValue1307(TjzHandle cursor, std::int32_t value);
  virtual std::int32_t TableQuery1310(TjzHandle database, std::string_view table, std::int32_t& value);
  virtual std::int32_t IsTableLocked(TjzHandle cursor, std::uint8_t lock_type, bool& locked);
  virtual std::int32_t AcquireTableLock(TjzHandle cursor, std::uint8_t lock_type);
  virtual std::int32_t ReleaseTableLock(TjzHandle cursor, std::uint8_t lock_type);

  // Cursors. Bookmarks are GetBookmarkSize bytes; keys are the active index's key length bytes
  // with direct_key, else a record image.
  virtual std::int32_t CloneServerCursor(TjzHandle cursor, std::uint8_t open_mode, TjzHandle& new_cursor);
  virtual std::int32_t CloseServerCursor(TjzHandle cursor);
  virtual std::int32_t CompareCursorBookmarks(TjzHandle cursor, const void* bookmark1, const void* bookmark2,
                                              std::int32_t& comparison);
  virtual std::int32_t CursorPairRequest1808(TjzHandle first, TjzHandle second, std::uint8_t flag);
  virtual std::int32_t CursorRequest1809(TjzHandle cursor);
  virtual std::int32_t GetCursorBookmark(TjzHandle cursor, void* bookmark);
  virtual std::int32_t GetBookmarkSize(TjzHandle cursor, std::int32_t& size);
  virtual std::int32_t CursorStreamQuery1545(TjzHandle cursor, std::uint8_t flag, TStream* stream);
  // block: a filter expression block (its total length is its second 16-bit word), or nullptr.
  virtual std::int32_t OverrideCursorFilter(TjzHandle cursor, const void* block, std::int32_t filter_timeout);
  virtual std::int32_t ResetCursorRange(TjzHandle cursor);
  virtual std::int32_t RestoreCursorFilter(TjzHandle cursor);
  virtual std::int32_t SetCursorRange(TjzHandle cursor, bool direct_key, std::int32_t start_fields,
                                      std::int32_t start_partial, const void* start_key, bool start_inclusive,
                                      std::int32_t end_fields, std::int32_t end_partial, const void* end_key,
                                      bool end_inclusive);
  virtual std::int32_t SetCursorTimeout(TjzHandle cursor, std::int32_t timeout);
  virtual std::int32_t SetToBegin(TjzHandle cursor);
  virtual std::int32_t SetToBookmark(TjzHandle cursor, const void* bookmark);
  virtual std::int32_t SetToCursor(TjzHandle destination, TjzHandle source);
  virtual std::int32_t SetToEnd(TjzHandle cursor);
  virtual std::int32_t SetToKey(TjzHandle cursor, std::uint8_t search_action, bool direct_key,
                                std::int32_t field_count, std::int32_t partial_length, const void* key);
  virtual std::int32_t SwitchToIndex(TjzHandle cursor, std::string_view index_name, std::int32_t index_id,
                                     bool position_on_record);
  virtual std::int32_t SetCursorFilter(TjzHandle cursor, const void* block, std::int32_t filter_timeout);

  // Records: images of the cursor's record length.
  virtual std::int32_t DeleteCursorRecord(TjzHandle cursor, void* buffer);
  // codes: count entries.
  virtual std::int32_t RecordBatchRequest2061(TjzHandle cursor, std::int32_t count, std::int32_t item_length,
                                              const void* items, std::int32_t* codes);
  virtual std::int32_t RecordRequest2055(TjzHandle cursor, const void* record, void* output);
  virtual std::int32_t FetchRecord(TjzHandle cursor, std::uint8_t lock_type, void* buffer);
  // buffer: requested_count records of record_length bytes.
  virtual std::int32_t FetchRecordBatch(TjzHandle cursor, std::int32_t requested_count,
                                        std::int32_t record_length, std::int32_t& returned_count,
                                        void* buffer, std::int32_t& error);
  virtual std::int32_t FetchRecordForKey(TjzHandle cursor, bool direct_key, std::int32_t field_count,
                                         std::int32_t partial_length, const void* key, void* buffer,
                                         bool first_call);
  virtual std::int32_t FetchNextRecord(TjzHandle cursor, std::uint8_t lock_type, void* buffer);
  virtual std::int32_t FetchPriorRecord(TjzHandle cursor, std::uint8_t lock_type, void* buffer);
  virtual std::int32_t InsertCursorRecord(TjzHandle cursor, std::uint8_t lock_type, const void* record);
  // records: count images of record_length bytes; codes: count entries.
  virtual std::int32_t InsertCursorRecordBatch(TjzHandle cursor, std::int32_t count,
                                               std::int32_t record_length, const void* records,
                                               std::int32_t* codes);
  virtual std::int32_t IsRecordLocked(TjzHandle cursor, std::uint8_t lock_type, bool& locked);
  virtual std::int32_t ModifyCursorRecord(TjzHandle cursor, const void* record, bool release_lock);
  virtual std::int32_t ReleaseRecordLock(TjzHandle cursor, bool all_locks);

  // BLOBs.
  virtual std::int32_t CreateBLOB(TjzHandle cursor, TjzBLOBNumber& blob);
  virtual std::int32_t DeleteBLOB(TjzHandle cursor, TjzBLOBNumber blob);
  virtual std::int32_t ListBLOBSegments(TjzHandle cursor, TjzBLOBNumber blob, TStream* stream);
  // buffer: length bytes.
  virtual std::int32_t ReadBLOB(TjzHandle cursor, TjzBLOBNumber blob, std::int32_t offset,
                                std::int32_t length, void* buffer, std::int32_t& bytes_read);
  virtual std::int32_t FreeBLOB(TjzHandle cursor, TjzBLOBNumber blob, bool read_only);
  virtual std::int32_t GetBLOBLength(TjzHandle cursor, TjzBLOBNumber blob, std::int32_t& length);
  virtual std::int32_t TruncateBLOB(TjzHandle cursor, TjzBLOBNumber blob, std::int32_t length);
  virtual std::int32_t WriteBLOB(TjzHandle cursor, TjzBLOBNumber blob, std::int32_t offset,
                                 std::int32_t length, const void* data);
  virtual std::int32_t AddFileBLOB(TjzHandle cursor, std::string_view file_name, TjzBLOBNumber& blob);

  // SQL statements. Streams receive the replies from position 0; a cursor of 0 means no result set.
  virtual std::int32_t AllocSQLStatement(TjzHandle unused, TjzHandle database, std::int32_t timeout,
                                         TjzHandle& statement);
  virtual std::int32_t ExecSQL(TjzHandle statement, std::uint8_t open_mode, TjzHandle& cursor,
                               TStream* stream);
  virtual std::int32_t ExecSQLDirect(TjzHandle unused, TjzHandle database, std::string_view sql,
                                     std::int32_t timeout, std::uint8_t open_mode, TjzHandle& cursor,
                                     TStream* stream);
  virtual std::int32_t FreeSQLStatement(TjzHandle statement);
  virtual std::int32_t PrepareSQL(TjzHandle statement, std::string_view sql, TStream* stream);
  // descriptors: count entries of kSQLParamDescriptorSize bytes; data: data_length bytes.
  virtual std::int32_t SetSQLParams(TjzHandle statement, std::int32_t count, const void* descriptors,
                                    const void* data, std::int32_t data_length, TStream* stream);

  // The server as a whole, asked through the engine's first client.
  virtual std::int32_t GetServerDateTime(TDateTime& value);
  virtual std::int32_t GetServerSystemTime(SYSTEMTIME& value);
  virtual std::int32_t GenerateGUID(GUID& value);
  virtual std::int32_t GetServerID(TjzServerID& value);
  virtual std::int32_t GetServerStatistics(TjzServerStatistics& value);
  virtual std::int32_t StatisticsQuery2818(std::int32_t value, std::int32_t& result);
  virtual std::int32_t StatisticsQuery2819(std::int32_t value1, std::int32_t value2,
                                           TjzServerStatistics2819& value);

 protected:
  void BeforeDestruction() override;

 private:
  friend struct TjzServerEngineTesting;  // engine/jzlleng_testing.h
  TjzInterestStructure* interests_;      // owned
  TjzThreadList* monitors_;              // owned; keys are TjzBaseEngineMonitor*
};

// A component that watches a server engine. Its state follows the engine's (the engine sets it);
// its entry actions do nothing.
class TjzBaseEngineMonitor : public TjzStateComponent {
 public:
  explicit TjzBaseEngineMonitor(TComponent* owner);

  TjzBaseServerEngine* ServerEngine() const { return server_engine_; }
  // Leaves the old engine and joins the new one (nullptr: none); nothing when unchanged.
  virtual void SetServerEngine(TjzBaseServerEngine* engine);

  // Forgets the engine when it goes away.
  void ReceiveNotification(NotifyOperation operation, TjzComponent* sender, std::intptr_t data) override;

 protected:
  void EnterInitializing() override {}
  void EnterShuttingDown() override {}
  void EnterInactive() override {}
  void EnterStarting() override {}

  void BeforeDestruction() override;

 private:
  TjzBaseServerEngine* server_engine_ = nullptr;  // not owned
};

// Unit start-up and exit, called from InitializeUnits / FinalizeUnits only.
namespace unit_jzlleng {
// Creates EngineRegistry.
void Initialize();
// Frees EngineRegistry (the engines still registered are not freed).
void Finalize();
}  // namespace unit_jzlleng
