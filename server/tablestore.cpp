#include "server/tablestore.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "classlib/streams.h"
#include "engine-storage/jzsrixhl.h"
#include "engine/jzdbcnv.h"
#include "engine/jzlldict.h"
#include "engine/jzllexcp.h"
#include "platform/bytes.h"

namespace jzserver {

namespace {

class StoreError : public EjzException {
 public:
  StoreError(std::int32_t code, std::string message) : EjzException(code, std::move(message)) {}
};

[[noreturn]] void Fail(std::int32_t code, const std::string& what) {
  throw StoreError(code, what);
}

// Keys are TEXT so that the index's collation orders them (SQLite collates text only); they are
// bound and read with their length, and SQLite neither checks nor converts them.
//
// A search bound travels as a key followed by this trailer; it never equals a stored key, so
// it sorts just before (side 0) or just after (side 1) every key that matches it.
constexpr int kProbeTrailer = 9;

std::string Probe(const KeyBound& bound, bool after) {
  std::string p = bound.key;
  p.resize(bound.key.size() + kProbeTrailer, '\0');
  auto* t = reinterpret_cast<std::uint8_t*>(p.data()) + bound.key.size();
  t[0] = after ? 1 : 0;
  jzbytes::PutI32(t + 1, bound.field_count);
  jzbytes::PutI32(t + 5, bound.partial);
  return p;
}

// The collation of one index of one table. The index's key and its length are looked up once:
// sorting the keys of a large table calls the collation millions of times.
struct IndexCollation {
  IndexCollation(std::shared_ptr<const TableLayout> layout, int index, bool older_order)
      : layout(std::move(layout)),
        index(index),
        key(this->layout->Index(index).key.get()),
        length(this->layout->Index(index).key_length),
        nan_keys(this->layout->Index(index).nan_keys && !older_order) {}
  const std::shared_ptr<const TableLayout> layout;
  const int index;
  const TjzIndexKey* const key;
  const int length;
  const bool nan_keys;  // the layout places NaNs itself (see TableLayout)
};

int CollateKeys(void* context, int na, const void* va, int nb, const void* vb) {
  const auto* c = static_cast<const IndexCollation*>(context);
  const int length = c->length;
  const auto* a = static_cast<const std::uint8_t*>(va);
  const auto* b = static_cast<const std::uint8_t*>(vb);
  // Two whole keys, the common case: the key comparison itself.
  if (na == length && nb == length)
    return c->nan_keys ? c->layout->OrderKeys(c->index, a, b) : c->key->Compare(a, b);
  const bool a_key = na == length, b_key = nb == length;
  const bool a_probe = na == length + kProbeTrailer, b_probe = nb == length + kProbeTrailer;
  if (a_key && b_probe) {
    const int r = c->layout->CompareKeys(c->index, a, b, jzbytes::GetI32(b + length + 1),
                                         jzbytes::GetI32(b + length + 5));
    if (r != 0) return r;
    return b[length] ? -1 : 1;
  }
  if (a_probe && b_key) return -CollateKeys(context, nb, vb, na, va);
  // Nothing else is stored or bound; anything that is still gets a consistent order.
  const int n = na < nb ? na : nb;
  const int r = std::memcmp(a, b, static_cast<std::size_t>(n));
  return r != 0 ? r : (na < nb ? -1 : (na > nb ? 1 : 0));
}

void DestroyCollation(void* context) {
  delete static_cast<IndexCollation*>(context);
}

std::string RowTable(std::int64_t tid) {
  return "jzr" + std::to_string(tid);
}
std::string KeyColumn(int index) {
  return "k" + std::to_string(index);
}
std::string CollationName(std::int64_t tid, int index) {
  return "jzk" + std::to_string(tid) + "_" + std::to_string(index);
}

// Registers an index collation when a statement first needs it.
void CollationNeeded(void* context, sqlite3* db, int, const char* name) {
  auto* catalog = static_cast<StoreCatalog*>(context);
  long long tid = 0;
  int index = 0;
  if (std::sscanf(name, "jzk%lld_%d", &tid, &index) != 2) return;
  std::shared_ptr<const TableLayout> layout = catalog->Get(tid);
  if (!layout || index < 1 || index >= layout->IndexCount()) return;
  sqlite3_create_collation_v2(db, name, SQLITE_UTF8,
                              new IndexCollation(layout, index, catalog->OlderKeyOrder()), CollateKeys,
                              DestroyCollation);
}

// The file's mark (SQLite's user version) from which NaN keys have their place in every index.
constexpr int kNanKeyOrderVersion = 1;

int UserVersion(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  int version = -1;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW)
    version = sqlite3_column_int(s, 0);
  sqlite3_finalize(s);
  return version;
}

// A file to be opened for reading only: as it stands (immutable, so that SQLite neither makes nor
// needs the log and its index beside it) when no log is there, else through the log.
std::string ReadingUri(const std::string& path) {
  std::string uri = "file:";
  for (const char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      static const char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[static_cast<unsigned char>(c) >> 4];
      uri += kHex[static_cast<unsigned char>(c) & 15];
    } else {
      uri += c;
    }
  }
  std::error_code ec;
  if (!std::filesystem::exists(path + "-wal", ec)) uri += "?immutable=1";
  return uri;
}

void BindKey(sqlite3_stmt* s, int at, const std::string& key) {
  sqlite3_bind_text(s, at, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
}
void BindBlob(sqlite3_stmt* s, int at, const std::vector<std::uint8_t>& bytes) {
  sqlite3_bind_blob(s, at, bytes.empty() ? "" : static_cast<const void*>(bytes.data()),
                    static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}
std::vector<std::uint8_t> ColumnBlob(sqlite3_stmt* s, int column) {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, column));
  const int n = sqlite3_column_bytes(s, column);
  return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
}
std::string ColumnText(sqlite3_stmt* s, int column) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
  const int n = sqlite3_column_bytes(s, column);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

// Resets a cached statement when its use ends, however it ends.
class Use {
 public:
  explicit Use(sqlite3_stmt* s) : s_(s) {}
  ~Use() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  sqlite3_stmt* operator*() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

bool IsIntegerType(int type) {
  return type == kFieldBoolean || (type >= kFieldUInt8 && type <= kFieldAutoInc) ||
         (type >= kFieldComp && type <= kFieldTime);
}
bool IsFloatType(int type) {
  return (type >= kFieldSingle && type <= kFieldExtended) || type == kFieldDateTime;
}
bool IsCharType(int type) {
  return type >= kFieldShortString && type <= kFieldZStringLocale;
}

}  // namespace

namespace {

// The turn of the request that the calling thread serves (WriteTurnScope); nullptr: writes wait.
thread_local WriteTurn* t_turn = nullptr;

// A served request that has not ended its turn this long after it came (its transport stopped
// under it) no longer holds the queue up.
constexpr auto kTurnStale = std::chrono::seconds(2);

// The request is refused rather than wait: true when it is to be set aside on the file's queue,
// false when its busy time-out has passed (a plain refusal, as after a wait of that long).
bool SetAsideTurn(WriteTurn& turn, const std::shared_ptr<StoreCatalog>& catalog, int busy_timeout_ms) {
  const auto now = std::chrono::steady_clock::now();
  if (!turn.deadline_set) {
    turn.deadline = now + std::chrono::milliseconds(busy_timeout_ms);
    turn.deadline_set = true;
  }
  if (now >= turn.deadline) return false;
  turn.set_aside = true;
  turn.catalog = catalog;
  turn.writes_seen = catalog->WritesEnded();
  return true;
}

}  // namespace

WriteTurnScope::WriteTurnScope(WriteTurn* turn) : saved_(t_turn) {
  t_turn = turn;
}

WriteTurnScope::~WriteTurnScope() {
  t_turn = saved_;
}

void TableStore::TakeWriteTurn() {
  WriteTurn* turn = t_turn;
  if (turn == nullptr || turn->wrote) return;
  // The connection's transaction has written: the write side is its own.
  if (sqlite3_txn_state(db_, "main") == SQLITE_TXN_WRITE) return;
  if (catalog_->MayWrite(*turn)) return;
  SetAsideTurn(*turn, catalog_, busy_timeout_ms_);
  Fail(kErrorLockTimeout, "writes set aside before this one wait for the file");
}

void TableStore::ChangeCommitted() {
  if (in_transaction_ || savepoints_ > 0) return;
  if (t_turn != nullptr) t_turn->wrote = true;
  catalog_->WriteEnded();
}

// A savepoint around a change of several statements: released when the change is done, rolled
// back (and released) when it raises. Outside a transaction it is a transaction of its own that
// takes the file's write lock first, waiting up to the busy time-out for another connection's
// write: begun deferred, its first read would hold a snapshot that SQLite refuses to turn into a
// write while another connection writes, at once and without waiting.
class StoreSavepoint {
 public:
  explicit StoreSavepoint(TableStore& store)
      : store_(store), outermost_(!store.in_transaction_ && store.savepoints_ == 0) {
    store_.TakeWriteTurn();
    store_.ExecPrepared(outermost_ ? std::string("BEGIN IMMEDIATE")
                                   : "SAVEPOINT jz" + std::to_string(store_.savepoints_ + 1));
    ++store_.savepoints_;
  }
  ~StoreSavepoint() {
    const std::string name = "jz" + std::to_string(store_.savepoints_--);
    if (done_) return;
    if (outermost_) {
      sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
      store_.catalog_->WriteEnded();
    } else {
      sqlite3_exec(store_.db_, ("ROLLBACK TO " + name).c_str(), nullptr, nullptr, nullptr);
      sqlite3_exec(store_.db_, ("RELEASE " + name).c_str(), nullptr, nullptr, nullptr);
    }
  }
  void Done() {
    store_.ExecPrepared(outermost_ ? std::string("COMMIT")
                                   : "RELEASE jz" + std::to_string(store_.savepoints_));
    done_ = true;
    if (outermost_) {
      if (t_turn != nullptr) t_turn->wrote = true;
      store_.catalog_->WriteEnded();
    }
  }

 private:
  TableStore& store_;
  const bool outermost_;
  bool done_ = false;
};

void StoreCatalog::Put(std::int64_t tid, std::shared_ptr<const TableLayout> layout) {
  std::lock_guard<std::mutex> hold(lock_);
  layouts_[tid] = std::move(layout);
}

std::shared_ptr<const TableLayout> StoreCatalog::Get(std::int64_t tid) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = layouts_.find(tid);
  return it == layouts_.end() ? nullptr : it->second;
}

void StoreCatalog::SetOlderKeyOrder(bool older) {
  std::lock_guard<std::mutex> hold(lock_);
  older_key_order_ = older;
}

bool StoreCatalog::OlderKeyOrder() const {
  std::lock_guard<std::mutex> hold(lock_);
  return older_key_order_;
}

void StoreCatalog::AwaitWriteEnd(int ms) {
  std::unique_lock<std::mutex> hold(lock_);
  const std::uint64_t seen = writes_ended_;
  ++write_waiters_;
  write_ended_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return writes_ended_ != seen; });
  --write_waiters_;
}

void StoreCatalog::WriteEnded() {
  bool waiters = false;
  bool turns = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    ++writes_ended_;
    waiters = write_waiters_ > 0;
    turns = !turns_.empty();
    if (turns) turn_asked_ = true;
  }
  if (waiters) write_ended_.notify_all();
  if (turns) turns_changed_.notify_all();
}

int StoreCatalog::WriteWaiters() const {
  std::lock_guard<std::mutex> hold(lock_);
  return write_waiters_ + static_cast<int>(turns_.size());
}

std::uint64_t StoreCatalog::WritesEnded() const {
  std::lock_guard<std::mutex> hold(lock_);
  return writes_ended_;
}

bool StoreCatalog::MayWrite(const WriteTurn& turn) const {
  std::lock_guard<std::mutex> hold(lock_);
  if (turn.ticket != 0 && turn.ticket == serving_ticket_) return true;
  return turns_.empty() && serving_ticket_ == 0;
}

bool StoreCatalog::StartTurnKeeper() {
  std::lock_guard<std::mutex> hold(lock_);
  if (turn_keeper_.joinable()) return true;
  if (stopping_) return false;
  try {
    turn_keeper_ = std::thread([this] { RunTurns(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void StoreCatalog::SetAside(WriteTurn& turn, std::function<bool()> resume) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (turn.ticket != 0 && turn.ticket == serving_ticket_) {
      // Its turn came and the write side was taken again: first in the queue still.
      serving_ticket_ = 0;
      turns_.push_front(QueuedTurn{turn.ticket, turn.deadline, std::move(resume)});
    } else {
      if (turn.ticket == 0) turn.ticket = ++next_ticket_;
      turns_.push_back(QueuedTurn{turn.ticket, turn.deadline, std::move(resume)});
    }
    // A write ended between its refusal and now: nothing else would tell the queue.
    if (writes_ended_ != turn.writes_seen) turn_asked_ = true;
  }
  turns_changed_.notify_all();
}

void StoreCatalog::EndTurn(const WriteTurn& turn) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (turn.ticket == 0 || turn.ticket != serving_ticket_) return;
    serving_ticket_ = 0;
    turn_asked_ = true;
  }
  turns_changed_.notify_all();
}

void StoreCatalog::RunTurns() {
  using Clock = std::chrono::steady_clock;
  const auto look = std::chrono::milliseconds(kTurnLookMs);
  std::unique_lock<std::mutex> hold(lock_);
  Clock::time_point last_look = Clock::now();
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    // Past their busy time-out: served once more, to be refused (or let through, if nothing waits
    // before them by then).
    std::vector<std::function<bool()>> expired;
    for (auto it = turns_.begin(); it != turns_.end();) {
      if (it->deadline <= now) {
        expired.push_back(std::move(it->resume));
        it = turns_.erase(it);
      } else {
        ++it;
      }
    }
    if (serving_ticket_ != 0 && now - serving_since_ >= kTurnStale) {
      serving_ticket_ = 0;
      turn_asked_ = true;
    }
    std::optional<QueuedTurn> next;
    if (serving_ticket_ == 0 && !turns_.empty() && (turn_asked_ || now - last_look >= look)) {
      next = std::move(turns_.front());
      turns_.pop_front();
      serving_ticket_ = next->ticket;
      serving_since_ = now;
      last_look = now;
      turn_asked_ = false;
    }
    if (expired.empty() && !next) {
      Clock::time_point until = now + std::chrono::hours(1);
      for (const QueuedTurn& t : turns_) until = std::min(until, t.deadline);
      if (!turns_.empty() && serving_ticket_ == 0) until = std::min(until, last_look + look);
      if (serving_ticket_ != 0) until = std::min(until, serving_since_ + kTurnStale);
      turns_changed_.wait_until(hold, until);
      continue;
    }
    hold.unlock();
    for (const auto& resume : expired) resume();
    const bool resumed = !next || next->resume();
    hold.lock();
    // Gone (its link ended meanwhile): the next one's turn.
    if (!resumed && serving_ticket_ == next->ticket) {
      serving_ticket_ = 0;
      turn_asked_ = true;
    }
  }
}

StoreCatalog::~StoreCatalog() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  checkpoint_asked_.notify_all();
  turns_changed_.notify_all();
  if (checkpointer_.joinable()) checkpointer_.join();
  if (turn_keeper_.joinable()) turn_keeper_.join();
}

bool StoreCatalog::NoteLogFrames(int frames) {
  bool ask = false;
  bool in_place = frames >= kCheckpointFramesAtMost;
  {
    std::lock_guard<std::mutex> hold(lock_);
    last_log_frames_ = frames;
    if (frames < frames_when_asked_) frames_when_asked_ = 0;
    if (frames - frames_when_asked_ >= kCheckpointFrames && !stopping_) {
      if (!checkpointer_.joinable() && !checkpointer_failed_) {
        try {
          checkpointer_ = std::thread([this] { RunCheckpoints(); });
        } catch (const std::system_error&) {
          checkpointer_failed_ = true;
        }
      }
      if (checkpointer_failed_) {
        in_place = true;
      } else {
        frames_when_asked_ = frames;
        ask = !checkpoint_wanted_;
        checkpoint_wanted_ = true;
      }
    }
  }
  if (ask) checkpoint_asked_.notify_all();
  return in_place;
}

void StoreCatalog::RunCheckpoints() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    checkpoint_asked_.wait(hold,
                           [&] { return stopping_ || (checkpoint_wanted_ && checkpoints_paused_ == 0); });
    if (stopping_) break;
    checkpoint_wanted_ = false;
    checkpoint_running_ = true;
    const std::function<void()> hook = checkpoint_hook_;
    hold.unlock();
    if (hook) hook();
    // A connection of its own for each checkpoint, closed after it, so that the file's last
    // connection to close is still one of the requests' (which folds the whole log into the file
    // and removes it). A connection finds the file's log only once it has read the file: until
    // then a checkpoint would do nothing.
    sqlite3* db = nullptr;
    bool ran = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) ==
                   SQLITE_OK &&
               sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) == SQLITE_OK;
    // As far as readers let it, waiting for none: what is left is folded in at the next one.
    if (ran) {
      const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      // Busy: another checkpoint runs (a connection's own); this one is for the next time.
      ran = rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
    }
    sqlite3_close_v2(db);
    hold.lock();
    checkpoint_running_ = false;
    // A file it cannot open for this: the commits checkpoint in place, as SQLite's own would.
    if (!ran) checkpointer_failed_ = true;
    ++checkpoints_run_;
    checkpoint_asked_.notify_all();
    if (checkpointer_failed_) break;
  }
}

void StoreCatalog::PauseCheckpoints() {
  std::unique_lock<std::mutex> hold(lock_);
  ++checkpoints_paused_;
  ++pauses_waiting_;
  checkpoint_asked_.wait(hold, [&] { return !checkpoint_running_; });
  --pauses_waiting_;
}

void StoreCatalog::ResumeCheckpoints() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    --checkpoints_paused_;
  }
  checkpoint_asked_.notify_all();
}

std::uint64_t StoreCatalog::CheckpointsRun() const {
  std::lock_guard<std::mutex> hold(lock_);
  return checkpoints_run_;
}

int StoreCatalog::LastLogFrames() const {
  std::lock_guard<std::mutex> hold(lock_);
  return last_log_frames_;
}

bool StoreCatalog::CheckpointAsked() const {
  std::lock_guard<std::mutex> hold(lock_);
  return checkpoint_wanted_;
}

void StoreCatalog::SetCheckpointHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> hold(lock_);
  checkpoint_hook_ = std::move(hook);
}

int StoreCatalog::PausesWaiting() const {
  std::lock_guard<std::mutex> hold(lock_);
  return pauses_waiting_;
}

int TableStore::BusyWait(void* arg, int count) {
  auto* store = static_cast<TableStore*>(arg);
  // A request that takes turns waits not at all here: refused, it is set aside (or, past its busy
  // time-out, refused for good).
  if (WriteTurn* turn = t_turn; turn != nullptr && !turn->wrote) {
    SetAsideTurn(*turn, store->catalog_, store->busy_timeout_ms_);
    return 0;
  }
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) store->busy_since_ = now;
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - store->busy_since_).count();
  if (waited >= store->busy_timeout_ms_) return 0;
  // A write that ends without telling (one statement of another process, a checkpoint) is seen at
  // the next step; a commit of this server's wakes the wait at once.
  static constexpr int kSteps[] = {1, 2, 5, 10, 20, 50};
  const int step = kSteps[std::min<int>(count, static_cast<int>(std::size(kSteps)) - 1)];
  store->catalog_->AwaitWriteEnd(
      static_cast<int>(std::min<long long>(step, store->busy_timeout_ms_ - waited)));
  return 1;
}

int TableStore::LogWritten(void* arg, sqlite3* db, const char* schema, int frames) {
  auto* store = static_cast<TableStore*>(arg);
  if (store->catalog_->NoteLogFrames(frames))
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

namespace {
std::shared_ptr<const TableLayout> ReadLayout(const std::vector<std::uint8_t>& dictionary, bool new_table) {
  TMemoryStream stream;
  if (!dictionary.empty())
    stream.WriteBuffer(dictionary.data(), static_cast<std::int32_t>(dictionary.size()));
  stream.SetPosition(0);
  TjzDataDictionary dict(4096);
  dict.ReadFromStream(stream);
  if (stream.Position() != stream.Size()) Fail(kErrorInvalidParameter, "bytes follow the dictionary");
  // The reader takes offsets and names as they come; a table is made only of a dictionary that
  // the engine could have written itself (its validity check's own codes: 323, 326, 82, 337,
  // 324, 341, 342), so that every client can look its fields and indexes up by name.
  // Built again field by field, its offsets and lengths must be the ones it came with: the
  // reader takes them as they come, and every record and key is read through them.
  if (new_table) {
    TjzDataDictionary copy(dict.FileBlockSize());
    copy.Assign(&dict);
    copy.CheckValid();
    bool laid_out = copy.LogicalRecordLength() == dict.LogicalRecordLength();
    for (int i = 0; i < dict.FieldCount() && laid_out; ++i)
      laid_out = dict.GetField(i).Offset == copy.GetField(i).Offset &&
                 dict.GetField(i).Length == copy.GetField(i).Length;
    if (!laid_out)
      Fail(kErrorInvalidParameter, "a field's place in the record is not the one its type gives");
  }
  return std::make_shared<const TableLayout>(dict);
}
}  // namespace

std::shared_ptr<const TableLayout> LayoutOfDictionary(const std::vector<std::uint8_t>& dictionary) {
  return ReadLayout(dictionary, false);
}

std::shared_ptr<const TableLayout> NewTableLayout(const std::vector<std::uint8_t>& dictionary) {
  return ReadLayout(dictionary, true);
}

namespace {
// The outcome of a step that changes rows: constraint failures are the engine's key violation.
void Done(sqlite3* db, int rc) {
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  const std::string why = sqlite3_errmsg(db);
  if ((rc & 0xFF) == SQLITE_CONSTRAINT) Fail(kErrorKeyViolation, "a unique index already holds the key");
  if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) Fail(kErrorLockTimeout, why);
  Fail(kErrorStoreFailed, why);
}
}  // namespace

TableStore::TableStore(std::shared_ptr<StoreCatalog> catalog, int busy_timeout_ms)
    : catalog_(std::move(catalog)) {
  const int rc = sqlite3_open_v2(catalog_->Path().c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    Fail(kErrorStoreFailed, catalog_->Path() + ": " + why);
  }
  try {
    busy_timeout_ms_ = busy_timeout_ms;
    sqlite3_busy_handler(db_, &TableStore::BusyWait, this);
    sqlite3_extended_result_codes(db_, 1);
    // SQLite opens a file it may not write for reading, and still wants to make the log beside it.
    bool writable = sqlite3_db_readonly(db_, "main") == 0;
    if (writable) {
      // WAL with synchronous NORMAL: a commit is written to the log before it returns, so it
      // survives the process's death (an operating system crash may lose the last commits).
      // It fails where the log cannot be made (a directory the process may not write).
      const int wal = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
      if ((wal & 0xFF) == SQLITE_BUSY || (wal & 0xFF) == SQLITE_LOCKED)
        Fail(kErrorLockTimeout, sqlite3_errmsg(db_));
      writable = wal == SQLITE_OK;
    }
    if (!writable) {
      OpenForReading();
      sqlite3_busy_handler(db_, &TableStore::BusyWait, this);
      sqlite3_extended_result_codes(db_, 1);
    }
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_collation_needed(db_, catalog_.get(), CollationNeeded);
    if (writable) {
      Exec("PRAGMA synchronous=NORMAL");
      // In place of SQLite's checkpoint at a commit: the catalog's checkpointer runs it.
      sqlite3_wal_hook(db_, &TableStore::LogWritten, this);
      Exec("PRAGMA foreign_keys=OFF");
      Exec(
          "CREATE TABLE IF NOT EXISTS jz_tables(tid INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL "
          "UNIQUE COLLATE NOCASE, dictionary BLOB NOT NULL, next_auto INTEGER NOT NULL DEFAULT 0)");
      Exec(
          "CREATE TABLE IF NOT EXISTS jz_blobs(num INTEGER PRIMARY KEY AUTOINCREMENT, tid INTEGER NOT NULL, "
          "data BLOB NOT NULL)");
      Exec("CREATE INDEX IF NOT EXISTS jz_blobs_tid ON jz_blobs(tid)");
    }
    // Layouts of every table, so that any statement can order their keys.
    {
      Use s(Prepare("SELECT tid, name, dictionary FROM jz_tables"));
      int step;
      while ((step = sqlite3_step(*s)) == SQLITE_ROW) {
        const std::int64_t tid = sqlite3_column_int64(*s, 0);
        if (!catalog_->Get(tid)) catalog_->Put(tid, LayoutOfDictionary(ColumnBlob(*s, 2)));
      }
      Done(db_, step);
    }
    if (writable)
      RebuildOlderKeyOrder();
    else
      catalog_->SetOlderKeyOrder(UserVersion(db_) < kNanKeyOrderVersion);
  } catch (...) {
    for (auto& [sql, st] : statements_) sqlite3_finalize(st);
    statements_.clear();
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

void TableStore::OpenForReading() {
  sqlite3_close_v2(db_);
  db_ = nullptr;
  const int rc = sqlite3_open_v2(ReadingUri(catalog_->Path()).c_str(), &db_,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK)
    Fail(kErrorStoreFailed, catalog_->Path() + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory"));
}

void TableStore::RebuildOlderKeyOrder() {
  if (UserVersion(db_) >= kNanKeyOrderVersion) return;
  StoreSavepoint sp(*this);
  // Looked at again inside the write transaction: another connection may have done it meanwhile.
  if (UserVersion(db_) < kNanKeyOrderVersion) {
    // Where no key holds a NaN the two orders agree, and the index stands as it is.
    std::vector<std::pair<std::int64_t, std::shared_ptr<const TableLayout>>> tables;
    {
      Use s(Prepare("SELECT tid FROM jz_tables"));
      while (sqlite3_step(*s) == SQLITE_ROW) {
        const std::int64_t tid = sqlite3_column_int64(*s, 0);
        tables.emplace_back(tid, catalog_->Get(tid));
      }
    }
    for (const auto& [tid, layout] : tables) {
      for (int i = 1; layout && i < layout->IndexCount(); ++i) {
        if (!layout->Index(i).nan_keys) continue;
        bool nan = false;
        {
          // Read by the record id, so that the index's order plays no part.
          Use s(Prepare("SELECT " + KeyColumn(i) + " FROM " + RowTable(tid) + " NOT INDEXED"));
          int rc;
          while (!nan && (rc = sqlite3_step(*s)) == SQLITE_ROW) {
            const std::string k = ColumnText(*s, 0);
            nan = static_cast<int>(k.size()) == layout->Index(i).key_length &&
                  layout->KeyHoldsNan(i, reinterpret_cast<const std::uint8_t*>(k.data()));
          }
        }
        if (nan) Exec("REINDEX " + RowTable(tid) + "_" + std::to_string(i));
      }
    }
    Exec("PRAGMA user_version = " + std::to_string(kNanKeyOrderVersion));
  }
  sp.Done();
  catalog_->SetOlderKeyOrder(false);
}

TableStore::~TableStore() {
  for (auto& [sql, s] : statements_) sqlite3_finalize(s);
  if (in_transaction_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db_);
  if (in_transaction_) catalog_->WriteEnded();
}

sqlite3_stmt* TableStore::Prepare(const std::string& sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s,
                         nullptr) != SQLITE_OK)
    Fail(kErrorStoreFailed, std::string("the store cannot prepare a statement: ") + sqlite3_errmsg(db_));
  statements_.emplace(sql, s);
  return s;
}

void TableStore::Exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string why = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    const int code = sqlite3_extended_errcode(db_);
    if ((code & 0xFF) == SQLITE_BUSY || (code & 0xFF) == SQLITE_LOCKED) Fail(kErrorLockTimeout, why);
    // A unique index made over records that hold one key twice.
    if ((code & 0xFF) == SQLITE_CONSTRAINT) Fail(kErrorKeyViolation, "the records hold a unique key twice");
    Fail(kErrorStoreFailed, why);
  }
}

void TableStore::ExecPrepared(const std::string& sql) {
  Use s(Prepare(sql));
  Done(db_, sqlite3_step(*s));
}

StoredTable TableStore::Load(sqlite3_stmt* row) {
  StoredTable t;
  t.tid = sqlite3_column_int64(row, 0);
  t.name = ColumnText(row, 1);
  t.dictionary = ColumnBlob(row, 2);
  t.layout = catalog_->Get(t.tid);
  if (!t.layout) {
    t.layout = LayoutOfDictionary(t.dictionary);
    catalog_->Put(t.tid, t.layout);
  }
  return t;
}

std::optional<StoredTable> TableStore::FindTable(const std::string& name) {
  Use s(Prepare("SELECT tid, name, dictionary FROM jz_tables WHERE name = ?1"));
  sqlite3_bind_text(*s, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(*s);
  if (rc == SQLITE_ROW) return Load(*s);
  Done(db_, rc);
  return std::nullopt;
}

std::vector<StoredTable> TableStore::Tables() {
  std::vector<StoredTable> out;
  Use s(Prepare("SELECT tid, name, dictionary FROM jz_tables ORDER BY name"));
  int rc;
  while ((rc = sqlite3_step(*s)) == SQLITE_ROW) out.push_back(Load(*s));
  Done(db_, rc);
  return out;
}

namespace {
std::string CreateRowTableSql(std::int64_t tid, const TableLayout& layout) {
  std::string sql =
      "CREATE TABLE " + RowTable(tid) + "(rid INTEGER PRIMARY KEY AUTOINCREMENT, rec BLOB NOT NULL";
  for (int i = 1; i < layout.IndexCount(); ++i)
    sql += ", " + KeyColumn(i) + " TEXT NOT NULL COLLATE " + CollationName(tid, i);
  return sql + ")";
}
std::string CreateIndexSql(std::int64_t tid, const TableLayout& layout, int i) {
  return std::string("CREATE ") + (layout.Index(i).unique ? "UNIQUE " : "") + "INDEX " + RowTable(tid) + "_" +
         std::to_string(i) + " ON " + RowTable(tid) + "(" + KeyColumn(i) + ")";
}
}  // namespace

StoredTable TableStore::CreateTable(const std::string& name, const std::vector<std::uint8_t>& dictionary,
                                    std::optional<std::int64_t> replacing,
                                    const std::function<void()>& before_create) {
  std::shared_ptr<const TableLayout> layout = NewTableLayout(dictionary);
  StoreSavepoint sp(*this);
  // Looked for inside the transaction, so that what is dropped is what was found.
  std::optional<StoredTable> existing = FindTable(name);
  if (existing && (!replacing || existing->tid != *replacing))
    Fail(kErrorTableExists, "the table exists already");
  if (existing) DropTable(existing->tid);
  if (before_create) before_create();
  std::int64_t tid;
  {
    Use s(Prepare("INSERT INTO jz_tables(name, dictionary) VALUES (?1, ?2)"));
    sqlite3_bind_text(*s, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    BindBlob(*s, 2, dictionary);
    Done(db_, sqlite3_step(*s));
    tid = sqlite3_last_insert_rowid(db_);
  }
  catalog_->Put(tid, layout);
  Exec(CreateRowTableSql(tid, *layout));
  for (int i = 1; i < layout->IndexCount(); ++i) Exec(CreateIndexSql(tid, *layout, i));
  sp.Done();
  return StoredTable{tid, name, dictionary, layout};
}

void TableStore::DropTable(std::int64_t tid) {
  StoreSavepoint sp(*this);
  Exec("DROP TABLE IF EXISTS " + RowTable(tid));
  Exec("DELETE FROM jz_blobs WHERE tid = " + std::to_string(tid));
  Exec("DELETE FROM jz_tables WHERE tid = " + std::to_string(tid));
  sp.Done();
}

void TableStore::RenameTable(std::int64_t tid, const std::string& new_name) {
  std::optional<StoredTable> clash = FindTable(new_name);
  if (clash && clash->tid != tid) Fail(kErrorTableExists, "the new name is in use");
  TakeWriteTurn();
  Use s(Prepare("UPDATE jz_tables SET name = ?1 WHERE tid = ?2"));
  sqlite3_bind_text(*s, 1, new_name.data(), static_cast<int>(new_name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(*s, 2, tid);
  Done(db_, sqlite3_step(*s));
  ChangeCommitted();
}

void TableStore::EmptyTable(std::int64_t tid) {
  StoreSavepoint sp(*this);
  Exec("DELETE FROM " + RowTable(tid));
  Exec("DELETE FROM jz_blobs WHERE tid = " + std::to_string(tid));
  sp.Done();
}

namespace {
void CheckRecord(const TableLayout& layout, const std::vector<std::uint8_t>& record) {
  if (static_cast<int>(record.size()) != layout.RecordLength())
    Fail(kErrorInvalidParameter, "the record length does not match the table");
  for (int f = 0; f < layout.FieldCount(); ++f)
    if (layout.FieldRequired(f) && layout.IsFieldNull(record.data(), f))
      Fail(kErrorRequiredFieldNull, "a required field is NULL");
}
}  // namespace

void TableStore::InsertRow(const StoredTable& table, std::int64_t rid,
                           const std::vector<std::uint8_t>& record) {
  const TableLayout& layout = *table.layout;
  std::string sql = "INSERT INTO " + RowTable(table.tid) + "(rid, rec";
  std::string values = "?1, ?2";
  for (int i = 1; i < layout.IndexCount(); ++i) {
    sql += ", " + KeyColumn(i);
    values += ", ?" + std::to_string(i + 2);
  }
  std::vector<std::string> keys;
  for (int i = 1; i < layout.IndexCount(); ++i) keys.push_back(layout.BuildKey(i, record.data()));
  if (MayClashByNan(layout)) RefuseNanClash(table, rid, keys);
  Use s(Prepare(sql + ") VALUES (" + values + ")"));
  if (rid > 0) sqlite3_bind_int64(*s, 1, rid);
  BindBlob(*s, 2, record);
  for (int i = 1; i < layout.IndexCount(); ++i) BindKey(*s, i + 2, keys[static_cast<std::size_t>(i - 1)]);
  Done(db_, sqlite3_step(*s));
}

bool TableStore::MayClashByNan(const TableLayout& layout) {
  for (int i = 1; i < layout.IndexCount(); ++i)
    if (layout.Index(i).unique && layout.Index(i).nan_keys) return true;
  return false;
}

void TableStore::RefuseNanClash(const StoredTable& table, std::int64_t rid,
                                const std::vector<std::string>& keys) {
  const TableLayout& layout = *table.layout;
  const std::string t = RowTable(table.tid);
  for (int i = 1; i < layout.IndexCount(); ++i) {
    const IndexLayout& index = layout.Index(i);
    if (!index.unique || !index.nan_keys) continue;
    const std::string& x = keys[static_cast<std::size_t>(i - 1)];
    const auto* xk = reinterpret_cast<const std::uint8_t*>(x.data());
    const std::string k = KeyColumn(i);
    // Each key y that clashes with x has a first field j where x or y holds a NaN, and equals x
    // in the fields before it: it lies among the keys that equal x in those fields and hold a
    // NaN at j (x has none there), or among those that equal x in those fields (x has one).
    // Searched field by field up to x's first NaN; past it, nothing is left to find.
    const auto clash_among = [&](const std::optional<KeyBound>& bound) {
      std::string sql = "SELECT rid, " + k + " FROM " + t + " WHERE rid <> ?1";
      if (bound) sql += " AND " + k + " > ?2 AND " + k + " < ?3";
      Use s(Prepare(sql));
      sqlite3_bind_int64(*s, 1, rid);
      if (bound) {
        BindKey(*s, 2, Probe(*bound, false));
        BindKey(*s, 3, Probe(*bound, true));
      }
      int rc;
      while ((rc = sqlite3_step(*s)) == SQLITE_ROW) {
        const std::string y = ColumnText(*s, 1);
        if (y.size() == x.size() &&
            layout.UniqueClash(i, xk, reinterpret_cast<const std::uint8_t*>(y.data())))
          return true;
      }
      Done(db_, rc);
      return false;
    };
    const int fields = static_cast<int>(index.fields.size());
    for (int j = 0; j < fields; ++j) {
      if (!IsFloatType(index.fields[static_cast<std::size_t>(j)].type)) continue;
      bool clash = false;
      const bool nan_here = layout.KeyFieldIsNan(i, xk, j);
      if (nan_here) {
        // Equal in the fields before j (all keys for the first field).
        clash = clash_among(j == 0 ? std::nullopt : std::optional<KeyBound>(KeyBound{x, j, 0, true}));
      } else {
        // Equal in the fields before j, a NaN at j (field count j + 1: whole fields).
        clash = clash_among(KeyBound{layout.WithNanField(i, x, j), j + 1, 0, true});
      }
      if (clash) Fail(kErrorKeyViolation, "a unique index holds a key that a NaN in the key meets");
      if (nan_here) break;
    }
  }
}

std::int64_t TableStore::Insert(const StoredTable& table, std::vector<std::uint8_t>& record) {
  const TableLayout& layout = *table.layout;
  if (static_cast<int>(record.size()) != layout.RecordLength())
    Fail(kErrorInvalidParameter, "the record length does not match the table");
  StoreSavepoint sp(*this);
  bool has_auto = false;
  for (int f = 0; f < layout.FieldCount(); ++f) has_auto = has_auto || layout.Field(f).type == kFieldAutoInc;
  if (has_auto) {
    std::int64_t next = 0;
    {
      Use s(Prepare("SELECT next_auto FROM jz_tables WHERE tid = ?1"));
      sqlite3_bind_int64(*s, 1, table.tid);
      if (sqlite3_step(*s) == SQLITE_ROW) next = sqlite3_column_int64(*s, 0);
    }
    for (int f = 0; f < layout.FieldCount(); ++f) {
      const KeyField& field = layout.Field(f);
      if (field.type != kFieldAutoInc) continue;
      std::uint8_t* v = record.data() + field.offset;
      std::uint32_t given = layout.IsFieldNull(record.data(), f) ? 0 : jzbytes::GetU32(v);
      if (given == 0) {
        // The counter never wraps to numbers it gave already.
        if (next >= 0xFFFFFFFFll) Fail(kErrorValueOutOfBounds, "the auto-increment counter is spent");
        given = static_cast<std::uint32_t>(++next);
        jzbytes::PutU32(v, given);
        layout.SetFieldNull(record.data(), f, false);
      } else if (given > next) {
        next = given;
      }
    }
    Use s(Prepare("UPDATE jz_tables SET next_auto = ?1 WHERE tid = ?2"));
    sqlite3_bind_int64(*s, 1, next);
    sqlite3_bind_int64(*s, 2, table.tid);
    Done(db_, sqlite3_step(*s));
  }
  CheckRecord(layout, record);
  InsertRow(table, 0, record);
  const std::int64_t rid = sqlite3_last_insert_rowid(db_);
  sp.Done();
  return rid;
}

std::vector<std::int64_t> TableStore::InsertBatch(const StoredTable& table,
                                                  std::vector<std::vector<std::uint8_t>>& records,
                                                  std::int32_t* codes,
                                                  const std::function<void(int)>& between) {
  std::vector<std::int64_t> rids(records.size(), 0);
  StoreSavepoint batch(*this);
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Each record in a savepoint of its own (Insert's): a refused one takes nothing with it.
    try {
      rids[i] = Insert(table, records[i]);
      codes[i] = 0;
    } catch (const EjzException& e) {
      codes[i] = e.ErrorCode();
    }
    if (between) between(static_cast<int>(i));
  }
  batch.Done();
  return rids;
}

bool TableStore::ReadOnly() const {
  return sqlite3_db_readonly(db_, "main") == 1;
}

void TableStore::Update(const StoredTable& table, std::int64_t rid, const std::vector<std::uint8_t>& record,
                        const std::vector<std::uint8_t>* stored) {
  const TableLayout& layout = *table.layout;
  CheckRecord(layout, record);
  std::vector<std::string> keys;
  for (int i = 1; i < layout.IndexCount(); ++i) keys.push_back(layout.BuildKey(i, record.data()));
  const auto bind = [&](sqlite3_stmt* s) {
    sqlite3_bind_int64(s, 1, rid);
    BindBlob(s, 2, record);
    for (std::size_t i = 0; i < keys.size(); ++i) BindKey(s, static_cast<int>(i) + 3, keys[i]);
  };
  // A key column set, even to the value it holds, has its index entry written again: a second
  // page in the log for every change. So a change that keeps the keys of the record as it was
  // read rewrites the record alone, guarded by the keys in the file compared byte for byte (not
  // by the index's collation, which may take other bytes as equal): a record whose keys have
  // changed since it was read, or that is gone, changes no row there and gets the whole update.
  bool same_keys = stored != nullptr && !keys.empty() && stored->size() == record.size();
  for (std::size_t i = 0; same_keys && i < keys.size(); ++i)
    same_keys = layout.BuildKey(static_cast<int>(i) + 1, stored->data()) == keys[i];
  if (same_keys) {
    std::string sql = "UPDATE " + RowTable(table.tid) + " SET rec = ?2 WHERE rid = ?1";
    for (std::size_t i = 0; i < keys.size(); ++i)
      sql +=
          " AND " + KeyColumn(static_cast<int>(i) + 1) + " = ?" + std::to_string(i + 3) + " COLLATE BINARY";
    Use s(Prepare(sql));
    TakeWriteTurn();
    bind(*s);
    Done(db_, sqlite3_step(*s));
    if (sqlite3_changes(db_) > 0) {
      ChangeCommitted();
      return;
    }
  }
  std::string sql = "UPDATE " + RowTable(table.tid) + " SET rec = ?2";
  for (std::size_t i = 0; i < keys.size(); ++i)
    sql += ", " + KeyColumn(static_cast<int>(i) + 1) + " = ?" + std::to_string(i + 3);
  // The search for a clash and the change in one write transaction, so that no other
  // connection's record comes between them.
  std::optional<StoreSavepoint> sp;
  if (MayClashByNan(layout)) {
    sp.emplace(*this);
    RefuseNanClash(table, rid, keys);
  }
  {
    Use s(Prepare(sql + " WHERE rid = ?1"));
    TakeWriteTurn();
    bind(*s);
    Done(db_, sqlite3_step(*s));
  }
  if (sp) {
    sp->Done();
  } else {
    ChangeCommitted();
  }
}

bool TableStore::Delete(const StoredTable& table, std::int64_t rid) {
  Use s(Prepare("DELETE FROM " + RowTable(table.tid) + " WHERE rid = ?1"));
  TakeWriteTurn();
  sqlite3_bind_int64(*s, 1, rid);
  Done(db_, sqlite3_step(*s));
  const bool deleted = sqlite3_changes(db_) > 0;
  ChangeCommitted();
  return deleted;
}

std::optional<StoredRow> TableStore::Get(const StoredTable& table, int index, std::int64_t rid) {
  Use s(Prepare("SELECT rec FROM " + RowTable(table.tid) + " WHERE rid = ?1"));
  sqlite3_bind_int64(*s, 1, rid);
  const int rc = sqlite3_step(*s);
  if (rc != SQLITE_ROW) {
    Done(db_, rc);
    return std::nullopt;
  }
  StoredRow row;
  row.rid = rid;
  row.record = ColumnBlob(*s, 0);
  if (index > 0) row.key = table.layout->BuildKey(index, row.record.data());
  return row;
}

namespace {
// The WHERE terms of a range on key column k; each bound is appended to params and takes the
// parameter number first + its place there.
std::string RangeTerms(const std::string& k, const KeyRange& range, int first,
                       std::vector<std::string>* params) {
  std::string terms;
  if (range.low) {
    terms += " AND " + k + " > ?" + std::to_string(first + static_cast<int>(params->size()));
    params->push_back(Probe(*range.low, !range.low->inclusive));
  }
  if (range.high) {
    terms += " AND " + k + " < ?" + std::to_string(first + static_cast<int>(params->size()));
    params->push_back(Probe(*range.high, range.high->inclusive));
  }
  return terms;
}
}  // namespace

std::int64_t TableStore::Count(const StoredTable& table, int index, const KeyRange& range,
                               const ScanFilter& filter) {
  if (filter) {
    std::int64_t n = 0;
    ScanFrom from;
    for (;;) {
      ScanResult r = Scan(table, index, from, true, range, filter);
      if (!r.found) return n;
      ++n;
      from.kind = ScanFrom::kAfter;
      from.key = r.row.key;
      from.rid = r.row.rid;
    }
  }
  std::vector<std::string> params;
  std::string sql = "SELECT count(*) FROM " + RowTable(table.tid) + " WHERE 1";
  if (index > 0) sql += RangeTerms(KeyColumn(index), range, 1, &params);
  Use s(Prepare(sql));
  for (std::size_t i = 0; i < params.size(); ++i) BindKey(*s, static_cast<int>(i + 1), params[i]);
  const int rc = sqlite3_step(*s);
  if (rc != SQLITE_ROW) Done(db_, rc);
  return sqlite3_column_int64(*s, 0);
}

ScanResult TableStore::Scan(const StoredTable& table, int index, const ScanFrom& from, bool forward,
                            const KeyRange& range, const ScanFilter& filter) {
  const std::string t = RowTable(table.tid);
  std::vector<std::string> keys;
  std::string sql;
  bool bind_rid = false;
  std::int64_t rid = from.rid;
  if (index == 0) {
    sql = "SELECT rid, rec FROM " + t + " WHERE 1";
    if (from.kind == ScanFrom::kAfter) sql += " AND rid > ?1";
    if (from.kind == ScanFrom::kBefore) sql += " AND rid < ?1";
    bind_rid = from.kind == ScanFrom::kAfter || from.kind == ScanFrom::kBefore;
    if (from.kind == ScanFrom::kFromKey && from.bound.key.size() == 8) {
      rid = jzbytes::GetI64(from.bound.key.data());
      const bool at = from.bound.inclusive;
      sql += forward ? (at ? " AND rid >= ?1" : " AND rid > ?1") : (at ? " AND rid < ?1" : " AND rid <= ?1");
      bind_rid = true;
    }
    sql += forward ? " ORDER BY rid" : " ORDER BY rid DESC";
  } else {
    const std::string k = KeyColumn(index);
    sql = "SELECT rid, rec, " + k + " FROM " + t + " WHERE 1";
    if (from.kind == ScanFrom::kAfter || from.kind == ScanFrom::kBefore) {
      // The position's own key first narrows the index range; the record id orders equal keys.
      const char* op = from.kind == ScanFrom::kAfter ? ">" : "<";
      sql += " AND " + k + " " + op + "= ?2 AND (" + k + " " + op + " ?2 OR rid " + op + " ?1)";
      bind_rid = true;
      keys.push_back(from.key);
    } else if (from.kind == ScanFrom::kAtKey) {
      // The matches of the bound lie between its two probes.
      sql += " AND " + k + " > ?2 AND " + k + " < ?3";
      keys.push_back(Probe(from.bound, false));
      keys.push_back(Probe(from.bound, true));
    } else if (from.kind == ScanFrom::kFromKey) {
      // One probe splits the index: it sorts before the bound's matches, or after them.
      sql += std::string(" AND ") + k + (forward ? " > ?2" : " < ?2");
      keys.push_back(Probe(from.bound, !from.bound.inclusive));
    }
    // A position inside the range bounds the scan on its own side: leaving the range's bound on
    // that side out lets SQLite seek from the position instead of from the range's start.
    KeyRange rest = range;
    auto inside = [&](const KeyBound& b, bool low) {
      const int r = table.layout->CompareKeys(index, reinterpret_cast<const std::uint8_t*>(from.key.data()),
                                              reinterpret_cast<const std::uint8_t*>(b.key.data()),
                                              b.field_count, b.partial);
      return low ? (b.inclusive ? r >= 0 : r > 0) : (b.inclusive ? r <= 0 : r < 0);
    };
    if (from.kind == ScanFrom::kAfter && rest.low && inside(*rest.low, true)) rest.low.reset();
    if (from.kind == ScanFrom::kBefore && rest.high && inside(*rest.high, false)) rest.high.reset();
    // Parameters from ?2 on are the keys, in the order they are pushed.
    sql += RangeTerms(k, rest, 2, &keys);
    sql += forward ? " ORDER BY " + k + ", rid" : " ORDER BY " + k + " DESC, rid DESC";
  }
  Use s(Prepare(sql));
  if (bind_rid) sqlite3_bind_int64(*s, 1, rid);
  for (std::size_t i = 0; i < keys.size(); ++i) BindKey(*s, static_cast<int>(i + 2), keys[i]);
  ScanResult result;
  int rc;
  while ((rc = sqlite3_step(*s)) == SQLITE_ROW) {
    StoredRow row;
    row.rid = sqlite3_column_int64(*s, 0);
    row.record = ColumnBlob(*s, 1);
    if (index > 0) row.key = ColumnText(*s, 2);
    // Between its probes lie the keys that agree with the bound at the order's first level; a
    // key search takes those that match it as the index compares them (TableLayout::CompareKeys).
    if (from.kind == ScanFrom::kAtKey && index > 0 && row.key.size() == from.bound.key.size() &&
        !table.layout->MatchesKey(index, reinterpret_cast<const std::uint8_t*>(row.key.data()),
                                  reinterpret_cast<const std::uint8_t*>(from.bound.key.data()),
                                  from.bound.field_count, from.bound.partial))
      continue;
    const ScanVerdict verdict = filter ? filter(row) : ScanVerdict::kTake;
    if (verdict == ScanVerdict::kSkip) continue;
    result.row = std::move(row);
    result.found = verdict == ScanVerdict::kTake;
    result.stopped = verdict == ScanVerdict::kStop;
    return result;
  }
  Done(db_, rc);
  return result;
}

std::int64_t TableStore::CreateBlob(std::int64_t tid) {
  Use s(Prepare("INSERT INTO jz_blobs(tid, data) VALUES (?1, x'')"));
  TakeWriteTurn();
  sqlite3_bind_int64(*s, 1, tid);
  Done(db_, sqlite3_step(*s));
  const std::int64_t number = sqlite3_last_insert_rowid(db_);
  ChangeCommitted();
  return number;
}

std::optional<std::vector<std::uint8_t>> TableStore::ReadBlob(std::int64_t number, std::int64_t tid) {
  Use s(Prepare("SELECT data FROM jz_blobs WHERE num = ?1 AND tid = ?2"));
  sqlite3_bind_int64(*s, 1, number);
  sqlite3_bind_int64(*s, 2, tid);
  const int rc = sqlite3_step(*s);
  if (rc != SQLITE_ROW) {
    Done(db_, rc);
    return std::nullopt;
  }
  return ColumnBlob(*s, 0);
}

void TableStore::WriteBlob(std::int64_t number, std::int64_t tid, const std::vector<std::uint8_t>& data) {
  Use s(Prepare("UPDATE jz_blobs SET data = ?2 WHERE num = ?1 AND tid = ?3"));
  TakeWriteTurn();
  sqlite3_bind_int64(*s, 1, number);
  BindBlob(*s, 2, data);
  sqlite3_bind_int64(*s, 3, tid);
  Done(db_, sqlite3_step(*s));
  const bool written = sqlite3_changes(db_) > 0;
  ChangeCommitted();
  if (!written) Fail(kErrorBadBlobHandle, "no such BLOB");
}

void TableStore::DeleteBlob(std::int64_t number, std::int64_t tid) {
  Use s(Prepare("DELETE FROM jz_blobs WHERE num = ?1 AND tid = ?2"));
  TakeWriteTurn();
  sqlite3_bind_int64(*s, 1, number);
  sqlite3_bind_int64(*s, 2, tid);
  Done(db_, sqlite3_step(*s));
  ChangeCommitted();
}

void TableStore::Begin() {
  if (in_transaction_) Fail(kErrorTransactionActive, "a transaction is active");
  Exec("BEGIN");
  in_transaction_ = true;
}

void TableStore::Commit() {
  if (!in_transaction_) Fail(kErrorNoTransaction, "no transaction is active");
  Exec("COMMIT");
  in_transaction_ = false;
  catalog_->WriteEnded();
}

bool TableStore::TakeWriteSide() {
  if (!in_transaction_ || savepoints_ > 0 || sqlite3_txn_state(db_, "main") == SQLITE_TXN_WRITE) return false;
  TakeWriteTurn();
  // Nothing written: ending the transaction here loses nothing, and the new one waits for the
  // write lock in the busy handler, which a read turned into a write never does.
  ExecPrepared("COMMIT");
  try {
    ExecPrepared("BEGIN IMMEDIATE");
  } catch (...) {
    Restart();
    throw;
  }
  return true;
}

void TableStore::GiveBackWriteSide() {
  ExecPrepared("COMMIT");
  catalog_->WriteEnded();
  Restart();
}

void TableStore::Restart() {
  try {
    ExecPrepared("BEGIN");
  } catch (...) {
    in_transaction_ = false;
    throw;
  }
}

void TableStore::Rollback() {
  if (!in_transaction_) Fail(kErrorNoTransaction, "no transaction is active");
  in_transaction_ = false;
  // Told also when the rollback fails: the write lock has gone with the transaction either way.
  struct Told {
    StoreCatalog& catalog;
    ~Told() { catalog.WriteEnded(); }
  } told{*catalog_};
  Exec("ROLLBACK");
}

std::map<int, int> RestructureFieldMap(const TableLayout& from, const TableLayout& to,
                                       const std::vector<std::string>* lines) {
  std::map<int, int> map;
  auto pair = [&](int nf, int of, const std::string& what) {
    if (!CanConvertField(from.Field(of).type, to.Field(nf).type))
      Fail(kErrorInvalidParameter, "field " + what + " cannot take the values of its old type");
    map[nf] = of;
  };
  if (!lines) {
    for (int nf = 0; nf < to.FieldCount(); ++nf) {
      const int of = from.FindField(to.FieldName(nf));
      if (of >= 0) pair(nf, of, to.FieldName(nf));
    }
    return map;
  }
  for (const std::string& line : *lines) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) Fail(kErrorInvalidParameter, "a line of the field map is not new=old");
    const int nf = to.FindField(line.substr(0, eq));
    const int of = from.FindField(line.substr(eq + 1));
    if (nf < 0 || of < 0) Fail(kErrorInvalidParameter, "the field map names a field that does not exist");
    if (map.count(nf) != 0) Fail(kErrorInvalidParameter, "the field map fills a field twice");
    pair(nf, of, line.substr(0, eq));
  }
  return map;
}

bool CanConvertField(int from, int to) {
  if (from == to) return true;
  auto dated = [](int t) { return t == kFieldDate || t == kFieldTime || t == kFieldDateTime; };
  const bool from_number = IsIntegerType(from) || IsFloatType(from);
  const bool to_number = IsIntegerType(to) || IsFloatType(to);
  // Day numbers, times and time stamps keep their meaning only among themselves.
  if (from_number && to_number) return dated(from) == dated(to) && (!dated(from) || from == to);
  const bool from_chars = IsCharType(from) || from == kFieldChar;
  const bool to_chars = IsCharType(to) || to == kFieldChar;
  return (from_chars && to_chars) || (from == kFieldBytes && to == kFieldBytes) ||
         (from == kFieldWideZString && to == kFieldWideZString);
}

namespace {
// The characters of a character field's value.
std::string CharsOf(const KeyField& f, const std::uint8_t* v) {
  if (f.type == kFieldChar) return std::string(1, static_cast<char>(v[0]));
  if (f.type == kFieldShortString || f.type == kFieldShortStringLocale) {
    const int n = std::min<int>(v[0], f.length - 1);
    return std::string(reinterpret_cast<const char*>(v + 1), static_cast<std::size_t>(n));
  }
  int n = 0;
  while (n < f.length && v[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(v), static_cast<std::size_t>(n));
}
}  // namespace

bool ConvertFieldValue(const KeyField& from, const std::uint8_t* value, const KeyField& to,
                       std::uint8_t* out) {
  std::memset(out, 0, static_cast<std::size_t>(to.length));
  if (from.type == to.type && !IsCharType(from.type) && from.type != kFieldBytes &&
      from.type != kFieldWideZString) {
    if (from.length != to.length) return false;
    std::memcpy(out, value, static_cast<std::size_t>(to.length));
    return true;
  }
  // Numbers through the engine's one numeric view: rounded to the nearest value of the new type
  // (halves to even), refused out of its range.
  if (std::optional<StoredNumber> n = ReadStoredNumber(from.type, from.length, value))
    return WriteStoredNumber(to.type, to.length, *n, NumberFit::kRounded, out);
  if (from.type == kFieldBytes && to.type == kFieldBytes) {
    std::memcpy(out, value, static_cast<std::size_t>(std::min(from.length, to.length)));
    return true;
  }
  if (from.type == kFieldWideZString && to.type == kFieldWideZString) {
    std::memcpy(out, value, static_cast<std::size_t>(std::min(from.length, to.length) - 2));
    return true;
  }
  if (IsCharType(from.type) || from.type == kFieldChar) {
    std::string chars = CharsOf(from, value);
    if (to.type == kFieldChar) {
      out[0] = chars.empty() ? 0 : static_cast<std::uint8_t>(chars[0]);
      return true;
    }
    if (to.type == kFieldShortString || to.type == kFieldShortStringLocale) {
      const std::size_t n = std::min<std::size_t>(chars.size(), static_cast<std::size_t>(to.length - 1));
      out[0] = static_cast<std::uint8_t>(n);
      std::memcpy(out + 1, chars.data(), n);
      return true;
    }
    if (to.type == kFieldZString || to.type == kFieldZStringLocale) {
      const std::size_t n = std::min<std::size_t>(chars.size(), static_cast<std::size_t>(to.length - 1));
      std::memcpy(out, chars.data(), n);
      return true;
    }
  }
  return false;
}

namespace {

// The SQL function that gives a restructure's copy each new row: kConvertFunction(rid, rec, n) is
// the old record converted through the field map (n = 0), or its key on new index n. A row is
// converted once, for its first column, and kept for the others.
constexpr const char* kConvertFunction = "jz_restructure_row";

struct RowConverter {
  RowConverter(const TableLayout& from, const TableLayout& to, const std::map<int, int>& field_map,
               std::int64_t total, const ProgressFn& progress)
      : from(from),
        to(to),
        map(field_map.begin(), field_map.end()),
        total(total),
        progress(progress),
        record(static_cast<std::size_t>(to.RecordLength())),
        keys(static_cast<std::size_t>(to.IndexCount())) {
    for (int i = 1; i < to.IndexCount(); ++i)
      keys[static_cast<std::size_t>(i)].resize(static_cast<std::size_t>(to.Index(i).key_length));
  }

  void Convert(std::int64_t id, const std::uint8_t* old, int old_length) {
    std::fill(record.begin(), record.end(), 0);
    for (int f = 0; f < to.FieldCount(); ++f) to.SetFieldNull(record.data(), f, true);
    // A record of another length than the table's (never stored) keeps every field NULL.
    if (old && old_length == from.RecordLength()) {
      for (const auto& [nf, of] : map) {
        if (from.IsFieldNull(old, of)) continue;
        const KeyField& target = to.Field(nf);
        // A value the new type cannot hold ends the restructure: no value changes unasked.
        if (!ConvertFieldValue(from.Field(of), old + from.Field(of).offset, target,
                               record.data() + target.offset))
          Fail(kErrorValueOutOfBounds, "record " + std::to_string(id) + ": the value of field " +
                                           from.FieldName(of) + " does not fit field " + to.FieldName(nf));
        to.SetFieldNull(record.data(), nf, false);
      }
    }
    // An auto-increment field holds the numbers its counter gives, 1 on: a 0 (which an insert
    // reads as "give the next") is not one; the counter goes on past the largest one held.
    for (int f = 0; f < to.FieldCount(); ++f) {
      if (to.Field(f).type != kFieldAutoInc || to.IsFieldNull(record.data(), f)) continue;
      const std::uint32_t v = jzbytes::GetU32(record.data() + to.Field(f).offset);
      if (v == 0)
        Fail(kErrorValueOutOfBounds, "record " + std::to_string(id) + ": the auto-increment field " +
                                         to.FieldName(f) + " cannot hold 0");
      auto_max = std::max<std::int64_t>(auto_max, v);
    }
    // Nor may a record come out that the table would then refuse.
    for (int f = 0; f < to.FieldCount(); ++f)
      if (to.FieldRequired(f) && to.IsFieldNull(record.data(), f))
        Fail(kErrorRequiredFieldNull, "record " + std::to_string(id) + ": the required field " +
                                          to.FieldName(f) + " would have no value");
    for (int i = 1; i < to.IndexCount(); ++i)
      to.Index(i).key->BuildKey(record.data(), keys[static_cast<std::size_t>(i)].data());
    rid = id;
    ++done;
    const int percent = total > 0 ? static_cast<int>(std::min<std::int64_t>(done, total) * 90 / total) : 90;
    if (progress && percent != last_percent) progress(last_percent = percent);
  }

  static void Call(sqlite3_context* context, int, sqlite3_value** args) {
    auto* c = static_cast<RowConverter*>(sqlite3_user_data(context));
    try {
      const std::int64_t id = sqlite3_value_int64(args[0]);
      const int n = sqlite3_value_int(args[2]);
      if (n < 0 || n >= c->to.IndexCount()) throw std::out_of_range("no such column");
      if (!c->converted || id != c->rid) {
        const auto* old = static_cast<const std::uint8_t*>(sqlite3_value_blob(args[1]));
        c->Convert(id, old, sqlite3_value_bytes(args[1]));
        c->converted = true;
      }
      if (n == 0) {
        sqlite3_result_blob(context, c->record.data(), static_cast<int>(c->record.size()), SQLITE_TRANSIENT);
      } else {
        const std::string& key = c->keys[static_cast<std::size_t>(n)];
        sqlite3_result_text(context, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
      }
    } catch (...) {
      // Nothing may leave through SQLite: the statement fails, and the restructure raises this.
      c->failure = std::current_exception();
      sqlite3_result_error(context, "the record cannot be converted", -1);
    }
  }

  const TableLayout& from;
  const TableLayout& to;
  const std::vector<std::pair<int, int>> map;
  const std::int64_t total;
  const ProgressFn& progress;
  std::vector<std::uint8_t> record;
  std::vector<std::string> keys;
  std::int64_t rid = 0;
  bool converted = false;
  std::int64_t done = 0;
  int last_percent = 0;
  std::int64_t auto_max = 0;  // the largest auto-increment value of the new records
  std::exception_ptr failure;
};

// Registers a function on the connection for one scope (client statements never see it).
class FunctionScope {
 public:
  FunctionScope(sqlite3* db, const char* name, RowConverter* converter) : db_(db), name_(name) {
    if (sqlite3_create_function_v2(db, name, 3, SQLITE_UTF8 | SQLITE_DIRECTONLY, converter,
                                   RowConverter::Call, nullptr, nullptr, nullptr) != SQLITE_OK)
      Fail(kErrorStoreFailed, std::string("the store cannot register a function: ") + sqlite3_errmsg(db));
  }
  ~FunctionScope() {
    sqlite3_create_function_v2(db_, name_, 3, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  FunctionScope(const FunctionScope&) = delete;
  FunctionScope& operator=(const FunctionScope&) = delete;

 private:
  sqlite3* db_;
  const char* name_;
};

}  // namespace

StoredTable TableStore::Restructure(const StoredTable& table, const std::vector<std::uint8_t>& dictionary,
                                    const std::map<int, int>& field_map, const ProgressFn& progress) {
  std::shared_ptr<const TableLayout> layout = NewTableLayout(dictionary);
  const TableLayout& old_layout = *table.layout;
  for (const auto& [to, from] : field_map) {
    if (to < kFieldBoolean || to >= layout->FieldCount() || from < kFieldBoolean ||
        from >= old_layout.FieldCount())
      Fail(kErrorInvalidParameter, "the field map names a field that does not exist");
    if (!CanConvertField(old_layout.Field(from).type, layout->Field(to).type))
      Fail(kErrorInvalidParameter, "the field map converts between types that do not convert");
  }
  std::int64_t total = 0;
  {
    Use s(Prepare("SELECT count(*) FROM " + RowTable(table.tid)));
    if (sqlite3_step(*s) == SQLITE_ROW) total = sqlite3_column_int64(*s, 0);
  }
  if (progress) progress(0);
  StoreSavepoint sp(*this);
  std::int64_t tid;
  {
    // The new table takes over the name: the old row gives it up, the new one gets a fresh id.
    Exec("UPDATE jz_tables SET name = name || ' (old " + std::to_string(table.tid) +
         ")' WHERE tid = " + std::to_string(table.tid));
    Use s(Prepare(
        "INSERT INTO jz_tables(name, dictionary, next_auto) VALUES (?1, ?2, (SELECT next_auto FROM jz_tables "
        "WHERE tid = ?3))"));
    sqlite3_bind_text(*s, 1, table.name.data(), static_cast<int>(table.name.size()), SQLITE_TRANSIENT);
    BindBlob(*s, 2, dictionary);
    sqlite3_bind_int64(*s, 3, table.tid);
    Done(db_, sqlite3_step(*s));
    tid = sqlite3_last_insert_rowid(db_);
  }
  catalog_->Put(tid, layout);
  StoredTable next{tid, table.name, dictionary, layout};
  // One statement copies every row: the function converts each record and builds its keys (see
  // RowConverter). The indexes are made once the rows are in: one sort each instead of a tree
  // insert per row.
  Exec(CreateRowTableSql(tid, *layout));
  {
    RowConverter converter(old_layout, *layout, field_map, total, progress);
    FunctionScope scope(db_, kConvertFunction, &converter);
    std::string sql = "INSERT INTO " + RowTable(tid) + "(rid, rec";
    std::string values = std::string(kConvertFunction) + "(rid, rec, 0)";
    for (int i = 1; i < layout->IndexCount(); ++i) {
      sql += ", " + KeyColumn(i);
      values += ", " + std::string(kConvertFunction) + "(rid, rec, " + std::to_string(i) + ")";
    }
    // Not cached: the function it names exists only for this call.
    sqlite3_stmt* copy = nullptr;
    sql += ") SELECT rid, " + values + " FROM " + RowTable(table.tid) + " ORDER BY rid";
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &copy, nullptr) != SQLITE_OK)
      Fail(kErrorStoreFailed, std::string("the store cannot prepare a statement: ") + sqlite3_errmsg(db_));
    const int rc = sqlite3_step(copy);
    sqlite3_finalize(copy);
    if (converter.failure) std::rethrow_exception(converter.failure);
    Done(db_, rc);
    // A field that becomes auto-increment keeps its values: new records are numbered past them.
    Use next_auto(Prepare("UPDATE jz_tables SET next_auto = max(next_auto, ?1) WHERE tid = ?2"));
    sqlite3_bind_int64(*next_auto, 1, converter.auto_max);
    sqlite3_bind_int64(*next_auto, 2, tid);
    Done(db_, sqlite3_step(*next_auto));
  }
  for (int i = 1; i < layout->IndexCount(); ++i) Exec(CreateIndexSql(tid, *layout, i));
  // A unique index takes a NaN key only as insert and modify take it.
  if (MayClashByNan(*layout)) {
    std::string sql = "SELECT rid";
    for (int i = 1; i < layout->IndexCount(); ++i) sql += ", " + KeyColumn(i);
    // Not cached: the table is new.
    sqlite3_stmt* rows = nullptr;
    sql += " FROM " + RowTable(tid);
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &rows, nullptr) != SQLITE_OK)
      Fail(kErrorStoreFailed, std::string("the store cannot prepare a statement: ") + sqlite3_errmsg(db_));
    struct Finalize {
      sqlite3_stmt* s;
      ~Finalize() { sqlite3_finalize(s); }
    } finalize{rows};
    int rc;
    while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
      std::vector<std::string> keys;
      bool nan = false;
      for (int i = 1; i < layout->IndexCount(); ++i) {
        keys.push_back(ColumnText(rows, i));
        nan = nan || (layout->Index(i).unique &&
                      layout->KeyHoldsNan(i, reinterpret_cast<const std::uint8_t*>(keys.back().data())));
      }
      if (nan) RefuseNanClash(next, sqlite3_column_int64(rows, 0), keys);
    }
    Done(db_, rc);
  }
  // Record ids are never given twice, also across a restructure.
  Exec("DELETE FROM sqlite_sequence WHERE name = '" + RowTable(tid) + "'");
  Exec("INSERT INTO sqlite_sequence(name, seq) SELECT '" + RowTable(tid) +
       "', seq FROM sqlite_sequence WHERE name = '" + RowTable(table.tid) + "'");
  Exec("UPDATE jz_blobs SET tid = " + std::to_string(tid) + " WHERE tid = " + std::to_string(table.tid));
  Exec("DROP TABLE " + RowTable(table.tid));
  Exec("DELETE FROM jz_tables WHERE tid = " + std::to_string(table.tid));
  sp.Done();
  if (progress) progress(100);
  return next;
}

void TableStore::Reindex(const StoredTable& table, const ProgressFn& progress) {
  if (progress) progress(0);
  Exec("REINDEX " + RowTable(table.tid));
  if (progress) progress(100);
}

void TableStore::Pack(const StoredTable& table, const ProgressFn& progress) {
  // The file is rewritten whole, which no transaction may hold open.
  if (in_transaction_ || savepoints_ > 0) Fail(kErrorTransactionActive, "a transaction is active");
  // Nor a checkpoint of the catalog's: the one at the end would find it running and do nothing.
  struct Paused {
    StoreCatalog& catalog;
    explicit Paused(StoreCatalog& c) : catalog(c) { catalog.PauseCheckpoints(); }
    ~Paused() { catalog.ResumeCheckpoints(); }
  } paused(*catalog_);
  if (progress) progress(0);
  Exec("REINDEX " + RowTable(table.tid));
  if (progress) progress(10);
  // The pages that deletes and restructures freed stay in the file until it is built again; the
  // free pages of every table of the file go back at once. The rebuild goes through the log, and
  // the checkpoint folds it into the file and cuts the file to its new size (when another
  // connection still reads the old pages, at a later checkpoint).
  Exec("VACUUM main");
  if (progress) progress(90);
  Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  if (progress) progress(100);
}

}  // namespace jzserver

namespace jzserver {

namespace {
// Problems beyond this many in one table are counted, not listed.
constexpr int kListedPerTable = 10;
}  // namespace

std::vector<std::string> CheckStoreFile(const std::string& path) {
  std::vector<std::string> problems;
  sqlite3* db = nullptr;
  // Read only: a check never makes, repairs or converts anything, nor leaves a file beside the
  // one it checks (opened as it stands when no log is there; see ReadingUri).
  if (sqlite3_open_v2(ReadingUri(path).c_str(), &db,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    problems.push_back(std::string("the file cannot be opened: ") +
                       (db ? sqlite3_errmsg(db) : "out of memory"));
    sqlite3_close(db);
    return problems;
  }
  struct Close {
    sqlite3* db;
    ~Close() { sqlite3_close_v2(db); }
  } close{db};
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  StoreCatalog catalog(path);
  // Each index is checked in the order it was built in.
  const bool older_order = UserVersion(db) < kNanKeyOrderVersion;
  catalog.SetOlderKeyOrder(older_order);
  sqlite3_collation_needed(db, &catalog, CollationNeeded);
  // Runs one query, handing each row on; false (and a problem) when it fails.
  auto each_row = [&](const std::string& what, const std::string& sql,
                      const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    if (rc == SQLITE_OK)
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) row(s);
    sqlite3_finalize(s);
    if (rc == SQLITE_OK || rc == SQLITE_DONE) return true;
    problems.push_back(what + " cannot be read: " + sqlite3_errmsg(db));
    return false;
  };

  struct Table {
    std::int64_t tid;
    std::string name;
  };
  std::vector<Table> tables;
  if (!each_row("the file's list of tables", "SELECT tid, name, dictionary FROM jz_tables ORDER BY tid",
                [&](sqlite3_stmt* s) {
                  Table t{sqlite3_column_int64(s, 0), ColumnText(s, 1)};
                  try {
                    catalog.Put(t.tid, LayoutOfDictionary(ColumnBlob(s, 2)));
                    tables.push_back(std::move(t));
                  } catch (const EjzException& e) {
                    problems.push_back("table " + t.name + ": its dictionary does not read (" +
                                       std::to_string(e.ErrorCode()) + ")");
                  }
                }))
    return problems;
  // An older server's index that holds a NaN key has no order to be checked against (it took a
  // NaN as equal to every number); the server builds it again when it opens the file. Its keys are
  // still checked record by record below.
  std::vector<std::string> unordered;
  if (older_order) {
    for (const Table& t : tables) {
      const std::shared_ptr<const TableLayout> layout = catalog.Get(t.tid);
      for (int i = 1; i < layout->IndexCount(); ++i) {
        if (!layout->Index(i).nan_keys) continue;
        bool nan = false;
        each_row("table " + t.name + ": its keys",
                 "SELECT " + KeyColumn(i) + " FROM " + RowTable(t.tid) + " NOT INDEXED",
                 [&](sqlite3_stmt* s) {
                   const std::string k = ColumnText(s, 0);
                   nan = nan || (static_cast<int>(k.size()) == layout->Index(i).key_length &&
                                 layout->KeyHoldsNan(i, reinterpret_cast<const std::uint8_t*>(k.data())));
                 });
        if (nan) unordered.push_back("index " + RowTable(t.tid) + "_" + std::to_string(i));
      }
    }
  }
  const auto about_unordered = [&](const std::string& finding) {
    for (const std::string& name : unordered) {
      const std::size_t at = finding.find(name);
      if (at == std::string::npos) continue;
      const std::size_t end = at + name.size();
      if (end == finding.size() || !std::isdigit(static_cast<unsigned char>(finding[end]))) return true;
    }
    return false;
  };
  // The tables' key columns collate by their indexes' layouts, which are all known now.
  each_row("the file", "PRAGMA integrity_check", [&](sqlite3_stmt* s) {
    const std::string text = ColumnText(s, 0);
    if (text == "ok") return;
    // One finding may span lines.
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string finding = text.substr(at, end - at);
      if (!finding.empty() && !about_unordered(finding)) problems.push_back(finding);
      at = end + 1;
    }
  });
  for (const Table& t : tables) {
    const std::shared_ptr<const TableLayout> layout = catalog.Get(t.tid);
    std::string sql = "SELECT rid, rec";
    for (int i = 1; i < layout->IndexCount(); ++i) sql += ", " + KeyColumn(i);
    int found = 0;
    each_row("table " + t.name + ": its records", sql + " FROM " + RowTable(t.tid) + " ORDER BY rid",
             [&](sqlite3_stmt* s) {
               const std::int64_t rid = sqlite3_column_int64(s, 0);
               std::string what;
               const std::vector<std::uint8_t> record = ColumnBlob(s, 1);
               if (static_cast<int>(record.size()) != layout->RecordLength()) {
                 what = "is " + std::to_string(record.size()) + " bytes long, not " +
                        std::to_string(layout->RecordLength());
               } else {
                 for (int i = 1; i < layout->IndexCount() && what.empty(); ++i)
                   if (ColumnText(s, i + 1) != layout->BuildKey(i, record.data()))
                     what = "has a key on index " + layout->Index(i).name + " that is not its own";
               }
               if (what.empty()) return;
               if (++found <= kListedPerTable)
                 problems.push_back("table " + t.name + ": record " + std::to_string(rid) + " " + what);
             });
    if (found > kListedPerTable)
      problems.push_back("table " + t.name + ": " + std::to_string(found - kListedPerTable) +
                         " more records like these");
  }
  return problems;
}

}  // namespace jzserver
