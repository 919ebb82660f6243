#pragma once
// The server's table store: the engine tables of one alias, kept in one SQLite database file.
// Each table has its dictionary (as its creator sent it) beside its records; records carry 64-bit
// record ids that only grow; every index of the dictionary orders its keys by the engine's key
// comparison. A cursor's moves are keyset queries from its position, never a read of the table.
//
// SQLite stays inside this unit: nothing of it shows in this header.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/tablelayout.h"

struct sqlite3;
struct sqlite3_stmt;

namespace jzserver {

class StoreCatalog;

// A request's turn at the write side of the file it writes, for a server whose serving threads
// must not wait there. While a WriteTurnScope holds it on the request's thread, a write that would
// wait for another connection's (or for the writes set aside before it) waits not at all: it is
// refused (kErrorLockTimeout) with set_aside marked, and the request is to be set aside on its
// file's queue (StoreCatalog::SetAside) and served again, from its start, when its turn comes.
// Refused so only before anything of the request has changed; its busy time-out runs from its
// first refusal across its runs, and a run past it is refused as a wait past it is.
// Thread: the thread serving the request (one at a time).
struct WriteTurn {
  std::shared_ptr<StoreCatalog> catalog;  // the file of the queue it is to join or is in
  std::uint64_t ticket = 0;               // its place in that queue; 0 before it has one
  bool deadline_set = false;
  std::chrono::steady_clock::time_point deadline;  // the end of its busy time-out
  std::uint64_t writes_seen = 0;                   // the file's ended writes at its refusal
  bool set_aside = false;                          // this run was refused: set it aside
  bool wrote = false;                              // this run changed the file: it waits in place now
};

// Installs a request's turn for the writes of the calling thread (nullptr: they wait in place).
class WriteTurnScope {
 public:
  explicit WriteTurnScope(WriteTurn* turn);
  ~WriteTurnScope();
  WriteTurnScope(const WriteTurnScope&) = delete;
  WriteTurnScope& operator=(const WriteTurnScope&) = delete;

 private:
  WriteTurn* saved_;
};

// The layouts of one database file's tables by table id, shared by every connection to the file,
// so that each can order any table's keys (table ids are never reused, so an id always means one
// layout), and the file's checkpointer. Thread: any; it takes its own lock.
//
// The checkpointer folds the file's log into the file on a thread of its own, with a connection of
// its own, so that no request waits for a checkpoint (its copying and its two flushes): a
// connection's commit that leaves kCheckpointFrames frames or more in the log asks for one and
// goes on. Only when the log has grown to kCheckpointFramesAtMost frames (the checkpointer cannot
// keep up, or has no thread) does a commit checkpoint in place, as far as readers let it, so that
// the log stays bounded. Durability is the same either way: a commit is in the log when it returns.
//
// One checkpoint is asked for each kCheckpointFrames frames the log grows: under a steady stream of
// commits a checkpoint never finds the log without new frames, so the log does not start afresh
// after it and stays past the mark; were every commit past it to ask, the checkpointer would run
// one after the other, a connection opened and a flush or two every few commits.
class StoreCatalog {
 public:
  static constexpr int kCheckpointFrames = 1000;
  static constexpr int kCheckpointFramesAtMost = 4 * kCheckpointFrames;

  explicit StoreCatalog(std::string path) : path_(std::move(path)) {}
  // Stops the checkpointer, after the checkpoint it is running.
  ~StoreCatalog();
  StoreCatalog(const StoreCatalog&) = delete;
  StoreCatalog& operator=(const StoreCatalog&) = delete;
  const std::string& Path() const { return path_; }

  // A commit left `frames` frames in the file's log: asks the checkpointer for a checkpoint when
  // they are kCheckpointFrames or more. True when the committing connection is to checkpoint in
  // place (see above).
  bool NoteLogFrames(int frames);

  void Put(std::int64_t tid, std::shared_ptr<const TableLayout> layout);
  std::shared_ptr<const TableLayout> Get(std::int64_t tid) const;

  // The order the file's indexes were built in: files written before NaN keys had a place of their
  // own took a NaN as equal to every number (see TableLayout). The first connection that can
  // write such a file rebuilds its indexes that hold a NaN and marks the file; until then (a file
  // the process cannot write, or the check) its indexes are read in the order they were built in.
  // Set by the connections before any statement of theirs orders keys.
  void SetOlderKeyOrder(bool older);
  bool OlderKeyOrder() const;

  // A connection that waits for another's write lock sleeps until a connection of the file ends
  // a write (WriteEnded) or at most ms; so the wait ends at the commit, not at a poll's step.
  void AwaitWriteEnd(int ms);
  void WriteEnded();

  // The queue of the requests set aside (WriteTurn), served one at a time in the order they came:
  // a turn comes when the write side frees (a write of this server's ends, or a look every
  // kTurnLookMs finds it free for a writer of another process), and while requests are queued or
  // one whose turn came is served, a new write takes its place behind them. A request served
  // again keeps its place at the front.
  static constexpr int kTurnLookMs = 50;
  // Puts the refused request into the queue; resume is called (on the queue's thread, under none
  // of the catalog's locks) when its turn comes or its busy time-out ends, and says false when
  // the request is gone (the queue goes on to the next). REQUIRES: turn.set_aside.
  void SetAside(WriteTurn& turn, std::function<bool()> resume);
  // Starts the queue's thread, when it has none yet; false when it cannot be had (a request
  // refused then is answered as refused, not set aside).
  bool StartTurnKeeper();
  // The request whose turn came was served without being set aside again: the next turn comes.
  void EndTurn(const WriteTurn& turn);
  // Whether a write of the request may begin now: nothing set aside waits before it.
  bool MayWrite(const WriteTurn& turn) const;
  std::uint64_t WritesEnded() const;

  // No checkpoint of the checkpointer's runs from PauseCheckpoints (which waits for the one
  // running) to the matching ResumeCheckpoints, so that a connection's own checkpoint does not
  // meet one.
  void PauseCheckpoints();
  void ResumeCheckpoints();

 private:
  // Probes and the checkpointer's hook, for tests (server/tablestore_testing.h).
  friend struct StoreCatalogTesting;

  void RunCheckpoints();
  // The queue's thread: turns and time-outs.
  void RunTurns();

  const std::string path_;
  // The layouts, the waiters and the write count, the checkpointer's state. Never held across a
  // call into SQLite.
  mutable std::mutex lock_;
  std::map<std::int64_t, std::shared_ptr<const TableLayout>> layouts_;
  std::condition_variable write_ended_;
  int write_waiters_ = 0;
  std::uint64_t writes_ended_ = 0;
  std::condition_variable checkpoint_asked_;
  bool checkpoint_wanted_ = false;
  int checkpoints_paused_ = 0;
  int pauses_waiting_ = 0;
  bool checkpoint_running_ = false;
  std::function<void()> checkpoint_hook_;  // set by tests only; none in the product
  bool stopping_ = false;
  // Its thread could not be had, or it could not open the file: commits checkpoint in place.
  bool checkpointer_failed_ = false;
  std::uint64_t checkpoints_run_ = 0;
  int last_log_frames_ = 0;
  // The log's frames at the last checkpoint asked for; 0 when the log has started afresh since.
  int frames_when_asked_ = 0;
  std::thread checkpointer_;      // started at the first checkpoint asked for
  bool older_key_order_ = false;  // guarded by lock_

  // The queue of requests set aside, guarded by lock_.
  struct QueuedTurn {
    std::uint64_t ticket;
    std::chrono::steady_clock::time_point deadline;
    std::function<bool()> resume;
  };
  std::deque<QueuedTurn> turns_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ticket_ = 0;  // the request whose turn came, while it is served
  std::chrono::steady_clock::time_point serving_since_;
  bool turn_asked_ = false;  // the write side may be free: the next turn is to come
  std::condition_variable turns_changed_;
  std::thread turn_keeper_;  // started at the first request set aside
};

// A table as the store knows it.
struct StoredTable {
  std::int64_t tid = 0;                  // the table's id in the file; a restructure gives it a new one
  std::string name;                      // ANSI code page bytes, as created (looked up without case)
  std::vector<std::uint8_t> dictionary;  // the dictionary stream exactly as it was given
  std::shared_ptr<const TableLayout> layout;
};

// One record as a scan meets it.
struct StoredRow {
  std::int64_t rid = 0;
  std::string key;  // its key on the index scanned (empty on index 0)
  std::vector<std::uint8_t> record;
};

// A bound of a range or a search on an index: a key and how much of it counts (see
// TableLayout::CompareKeys).
struct KeyBound {
  std::string key;  // key_length bytes
  int field_count = 0;
  int partial = 0;
  bool inclusive = true;
};

struct KeyRange {
  std::optional<KeyBound> low, high;
};

// Where a scan starts: at an end, or next to a position (key, record id) on the index, or (for a
// key search) at the first key that matches a bound, or from a key: forward from the first key at
// or after the bound (inclusive) or after it, backward from the last key before that one (on
// index 0 the bound's key is the 8-byte record id).
struct ScanFrom {
  enum Kind { kStart, kEnd, kAfter, kBefore, kAtKey, kFromKey } kind = kStart;
  std::string key;
  std::int64_t rid = 0;
  KeyBound bound;  // kAtKey
};

// What a scan makes of each row it meets: take it, skip it, or stop (a filter's time-out).
enum class ScanVerdict { kTake, kSkip, kStop };
using ScanFilter = std::function<ScanVerdict(const StoredRow& row)>;

// The outcome of a scan: a row taken (found), or the end (nothing found); when the filter stopped
// it, the last row it rejected (stopped).
struct ScanResult {
  bool found = false;
  bool stopped = false;
  StoredRow row;
};

// Progress of a long job, 0 ... 100.
using ProgressFn = std::function<void(int percent)>;

// One connection to one alias's database file. Write-ahead log: a change is in the log before
// its call returns, so what a call acknowledged survives the death of the process.
// Failures raise EjzException with the codes of tablelayout.h's errc.
// Thread: one thread at a time per connection; connections to one file may run on many threads
// (SQLite's file locks order their writes; a write waits for the end of another's, up to the busy
// time-out).
class TableStore {
 public:
  // Opens (and on first use makes) the file. A file that the process may not write (the file, or
  // its directory, where the log would go) opens for reading only: as it stands when no log is
  // beside it, through the log of the connections that write it otherwise. Raises kStoreFailed
  // with SQLite's reason.
  TableStore(std::shared_ptr<StoreCatalog> catalog, int busy_timeout_ms = 10000);
  ~TableStore();
  TableStore(const TableStore&) = delete;
  TableStore& operator=(const TableStore&) = delete;

  const std::shared_ptr<StoreCatalog>& Catalog() const { return catalog_; }
  // True when the file can only be read (the process may not write it): every change would fail.
  bool ReadOnly() const;

  // Tables, names compared without case (ASCII letters).
  std::optional<StoredTable> FindTable(const std::string& name);
  std::vector<StoredTable> Tables();
  // A new empty table, in one transaction with the drop of the table it replaces (the table of
  // that id and name, when given): a failure leaves the old table as it was. Raises
  // kTableExists for another table of the name, and NewTableLayout's errors.
  // before_create, when given, runs inside that transaction after the drop; what it raises undoes
  // the drop too (the server's refuse_create fault).
  StoredTable CreateTable(const std::string& name, const std::vector<std::uint8_t>& dictionary,
                          std::optional<std::int64_t> replacing = std::nullopt,
                          const std::function<void()>& before_create = {});
  void DropTable(std::int64_t tid);
  void RenameTable(std::int64_t tid, const std::string& new_name);
  void EmptyTable(std::int64_t tid);

  // Records. Insert assigns auto-increment values (an auto-increment field that is NULL or 0
  // gets the table's next number) into the record it is given and returns the new record id.
  // Insert and Update raise kKeyViolation when a unique index already holds the key, and
  // kRequiredFieldNull for a required field that is NULL.
  std::int64_t Insert(const StoredTable& table, std::vector<std::uint8_t>& record);
  // `stored`, when given, is the record as it was read before the change: a change that keeps
  // its keys then rewrites the record alone (as long as the file still holds those keys).
  void Update(const StoredTable& table, std::int64_t rid, const std::vector<std::uint8_t>& record,
              const std::vector<std::uint8_t>* stored = nullptr);
  // Inserts the records (each of the table's record length) as Insert does, in one transaction:
  // codes[i] is record i's outcome (0, or the code that refused it; a refused record alone is
  // left out), and the result its record id (0 for a refused one). Nothing of the batch reaches
  // the file before its last record is in: a process that dies in between leaves none of it.
  // between(i), when given, is called after record i and before the next one.
  std::vector<std::int64_t> InsertBatch(const StoredTable& table,
                                        std::vector<std::vector<std::uint8_t>>& records, std::int32_t* codes,
                                        const std::function<void(int)>& between = {});
  // False when no such record exists.
  bool Delete(const StoredTable& table, std::int64_t rid);
  std::optional<StoredRow> Get(const StoredTable& table, int index, std::int64_t rid);
  std::int64_t Count(const StoredTable& table, int index, const KeyRange& range, const ScanFilter& filter);

  // The next row from `from` in the index's order (forward) or against it, inside the range,
  // that the filter takes. Index 0 is record-id order and takes no range.
  ScanResult Scan(const StoredTable& table, int index, const ScanFrom& from, bool forward,
                  const KeyRange& range, const ScanFilter& filter);

  // BLOBs: numbers that are never 0 and never reused, each of one table (nullopt / kBadBlobHandle
  // for a number that is not the table's).
  std::int64_t CreateBlob(std::int64_t tid);
  std::optional<std::vector<std::uint8_t>> ReadBlob(std::int64_t number, std::int64_t tid);
  void WriteBlob(std::int64_t number, std::int64_t tid, const std::vector<std::uint8_t>& data);
  void DeleteBlob(std::int64_t number, std::int64_t tid);

  // The connection's transaction. Raises kTransactionActive / kNoTransaction.
  void Begin();
  void Commit();
  void Rollback();
  bool InTransaction() const { return in_transaction_; }
  // Makes the transaction the file's writer now: takes the write lock, waiting for another
  // connection's write as a write outside a transaction does (kLockTimeout past the busy
  // time-out). From then on no other connection commits before the transaction ends, and it reads
  // what was last committed. A transaction that has read but not written ends its read and begins
  // again as a writer (SQLite refuses at once to turn a read into a write when another connection
  // has committed since it began): what it read before is of an older state, so a caller reads
  // again what it relies on. True when the write lock was taken now; false when the transaction
  // held it already, outside a transaction and inside a change.
  bool TakeWriteSide();
  // Gives back the write lock that TakeWriteSide took. REQUIRES: nothing written since; the
  // transaction goes on as one that has read nothing.
  void GiveBackWriteSide();

  // Rebuilds the table under a new dictionary in one SQLite transaction: every record converted
  // field by field through field_map (new field number -> old field number; new fields not in
  // the map stay NULL), record ids and BLOB numbers kept. The table is, at every moment, either
  // whole under its old dictionary or whole under its new one. Returns the table under its new
  // id. Raises, with nothing changed: NewTableLayout's errors; kValueOutOfBounds for a value that
  // its new field cannot hold (a number out of the new type's range); kRequiredFieldNull for a
  // record whose required field would be NULL (an added required field, on a table with
  // records); kKeyViolation for a unique index that the records break.
  StoredTable Restructure(const StoredTable& table, const std::vector<std::uint8_t>& dictionary,
                          const std::map<int, int>& field_map, const ProgressFn& progress);
  // Rebuilds the table's indexes.
  void Reindex(const StoredTable& table, const ProgressFn& progress);
  // Rebuilds the table's indexes and gives the file's free pages back (those of every table of
  // the file: the file is built again). Raises kTransactionActive inside a transaction.
  void Pack(const StoredTable& table, const ProgressFn& progress);

  // The raw connection, for the statements that clients run (see sqlstatement); nothing else.
  sqlite3* Handle() const { return db_; }

 private:
  // SQLite's busy handler: waits on the catalog for the end of another connection's write.
  static int BusyWait(void* store, int count);
  // SQLite's hook after each commit to the log: tells the catalog how long the log is.
  static int LogWritten(void* store, sqlite3* db, const char* schema, int frames);

  // Opens db_ for reading only (see the constructor); raises kStoreFailed.
  void OpenForReading();
  // Rebuilds the indexes that an older server ordered NaN keys in (see StoreCatalog) and marks
  // the file; nothing on a file already marked.
  void RebuildOlderKeyOrder();
  sqlite3_stmt* Prepare(const std::string& sql);
  void Exec(const std::string& sql);
  // Exec for a statement run again and again (a transaction's begin and end), kept prepared.
  void ExecPrepared(const std::string& sql);
  StoredTable Load(sqlite3_stmt* row);
  // Begins the transaction again after TakeWriteSide or GiveBackWriteSide ended it; when even that
  // fails the connection is outside a transaction, as the caller's commit or rollback will find.
  void Restart();
  // Before a change: refuses it (kErrorLockTimeout) when the calling request's turn says it must
  // not begin now (see WriteTurn).
  void TakeWriteTurn();
  // After a change outside any transaction of the connection (it has committed): writes that wait
  // for the file's write side learn it now, and the request's turn that it changed the file.
  void ChangeCommitted();
  void InsertRow(const StoredTable& table, std::int64_t rid, const std::vector<std::uint8_t>& record);
  // Raises kKeyViolation when a unique index of the table holds a key that a record of these
  // keys (keys[i - 1] on index i) would clash with by TableLayout::UniqueClash, NaNs considered
  // (the index's own uniqueness covers the rest); the record `rid` itself (when above 0) aside.
  void RefuseNanClash(const StoredTable& table, std::int64_t rid, const std::vector<std::string>& keys);
  // Whether the table needs RefuseNanClash: a unique index of it may hold a NaN.
  static bool MayClashByNan(const TableLayout& layout);

  std::shared_ptr<StoreCatalog> catalog_;
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> statements_;
  bool in_transaction_ = false;
  int savepoints_ = 0;
  int busy_timeout_ms_ = 0;
  std::chrono::steady_clock::time_point busy_since_;  // the start of the wait under way
  friend class StoreSavepoint;
};

// The field map of a restructure (new field number -> old field number): the lines of a map,
// "new=old" with field names compared without case, or without a map (nullptr) every field of
// the new layout whose name the old one holds. Raises kInvalidParameter, before anything starts,
// for a line that is not "new=old", a name of no field, a field named twice as new, or a pair of
// fields whose types do not convert (CanConvertField), with a map or without.
std::map<int, int> RestructureFieldMap(const TableLayout& from, const TableLayout& to,
                                       const std::vector<std::string>* lines);

// Converts one field's value to another field's type, as a restructure does. False when the pair
// cannot be converted (the caller leaves the new field NULL or refuses the map).
bool ConvertFieldValue(const KeyField& from, const std::uint8_t* value, const KeyField& to,
                       std::uint8_t* out);
// True when every value of `from` can be converted to `to` (the restructure's check of its map).
bool CanConvertField(int from_type, int to_type);

// Checks a store file without changing it: SQLite's own integrity check with every index's key
// order registered, then every table's dictionary and records (each record of the table's
// length, each key column the key its record builds). Returns what is wrong, one line each;
// nothing for a sound file. A file that cannot be opened or read as a store is one line.
std::vector<std::string> CheckStoreFile(const std::string& path);

// Reads a dictionary stream into a layout; raises the dictionary's and the layout's errors.
std::shared_ptr<const TableLayout> LayoutOfDictionary(const std::vector<std::uint8_t>& dictionary);
// The same for the dictionary of a table to be made (or of a table's new form): it must also be
// one the engine could write itself, passing the dictionary's validity check (its own codes:
// 323 no fields, 326 a record too long for its block, 341 two fields of one name, 342 two
// indexes of one name, ...) with every field where its type puts it (9986 otherwise).
std::shared_ptr<const TableLayout> NewTableLayout(const std::vector<std::uint8_t>& dictionary);

}  // namespace jzserver
