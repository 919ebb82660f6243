// The server engine: tasks and tables (the map is in srvengine.cpp).
#include "server/srvengine.h"

#include <list>
#include <thread>

#include "classlib/strings.h"
#include "platform/codepage.h"
#include "platform/threads.h"
#include "server/srvengine_internal.h"
#include "server/srvengine_testing.h"

namespace jzserver {

using namespace srvengine_internal;

namespace {

// Claims a table of the alias for a change of its structure (or a task): refused with 10243 while
// a cursor other than `except` has it open or another change has it. Until the claim is released
// no cursor opens on it. Takes the alias's lock, for a moment only: the change itself runs
// without it.
std::int32_t ClaimTable(EngineAlias& alias, const std::string& key, TjzHandle except = 0) {
  std::lock_guard<std::mutex> hold(alias.lock);
  // The first use of a key creates its TableState here, so a table that nobody has opened or
  // claimed needs no setup.
  TableState& state = alias.tables[key];
  // A second claim is refused even when it comes from the holder of the first, so a change must
  // not take the same key twice.
  if (state.busy) return kErrorTableOpen;
  for (TjzHandle c : state.cursors)
    if (c != except) return kErrorTableOpen;
  state.busy = true;
  return kOk;
}

// Clears the mark without asking who set it, so it must be called by the holder of the claim and
// once per claim. Anyone else would open the table to cursors in the middle of a change.
void ReleaseTable(EngineAlias& alias, const std::string& key) {
  std::lock_guard<std::mutex> hold(alias.lock);
  alias.tables[key].busy = false;
}

// The claims of a change, released however it ends.
class TableClaim {
 public:
  explicit TableClaim(EngineAlias& alias) : alias_(alias) {}
  TableClaim(const TableClaim&) = delete;
  TableClaim& operator=(const TableClaim&) = delete;
  // Releasing takes the alias's lock for each key, and that mutex is not recursive: code that
  // holds the lock must let it go before a claim goes out of scope.
  ~TableClaim() {
    for (const std::string& key : keys_) ReleaseTable(alias_, key);
  }
  // Remembers the key only if the claim was granted. A refused key belongs to someone else, and
  // releasing it here would end their claim.
  std::int32_t Take(const std::string& key, TjzHandle except = 0) {
    const std::int32_t rc = ClaimTable(alias_, key, except);
    if (rc == kOk) keys_.push_back(key);
    return rc;
  }
  // The claim goes on with a task, which releases it when it ends.
  void Hand() { keys_.clear(); }

 private:
  // A reference, so the alias has to outlive the claim.
  EngineAlias& alias_;
  std::vector<std::string> keys_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tasks

std::int32_t TjzStoreServerEngine::GetTaskStatus(std::int32_t task_id, TjzHandle client, bool& found,
                                                 TjzTaskStatus& status) {
  // The task lock only: a client polls while the task's table is being rebuilt.
  std::lock_guard<std::mutex> hold(task_lock_);
  auto it = tasks_.find(task_id);
  // Another client's task is reported just like an unknown id: found is false and the call itself
  // succeeds.
  if (it == tasks_.end() || it->second->client != client) {
    found = false;
    return kOk;
  }
  const EngineTask& task = *it->second;
  // The reply is laid out by byte offset: id at 0, kind at 4, result at 8, percent at 20, and the
  // complete flag in byte 28. What is not written below stays zero.
  status.fill(0);
  jzbytes::PutI32(status.data() + 0, task.id);
  jzbytes::PutI32(status.data() + 4, task.kind);
  jzbytes::PutI32(status.data() + 8, task.result.load());
  // For the table named in this setting, bytes 4 to 19 are overwritten with 0xFF, which covers
  // kind and result. The percent and the complete flag are written afterwards and stay true, so a
  // client can still see the task end.
  if (!settings_.foreign_task_status.empty() && task.table_key == Upper(settings_.foreign_task_status))
    std::fill(status.begin() + 4, status.begin() + 20, std::uint8_t{0xFF});
  // The job updates percent from its own thread without the task lock, hence the atomic load.
  jzbytes::PutI32(status.data() + 20, task.percent.load());
  status[28] = task.complete.load() ? 1 : 0;
  found = true;
  return kOk;
}

// Starts a job on a new thread and gives back its id. The caller must already hold the claim on
// table_key, because RunTask releases it when the job ends, whether it succeeds or fails.
std::int32_t TjzStoreServerEngine::StartTask(EngineDatabase& db, const std::string& table_key, int kind,
                                             std::function<void(EngineTask&, TableStore&)> job,
                                             std::int32_t& task_id) {
  // Shared between tasks_ and the thread's lambda, so the task lives until both have let go of it.
  auto task = std::make_shared<EngineTask>();
  task->client = db.client;
  task->kind = kind;
  // The task takes the catalog and the alias rather than the database: RunTask opens a store of
  // its own and does not use the connection that started it.
  task->catalog = db.alias->catalog;
  task->alias = db.alias;
  task->table_key = table_key;
  task->job = std::move(job);
  // Declared outside the locked block so that the threads collected in it can be joined after
  // task_lock_ is released.
  std::list<std::thread> ended;
  // The engine's pools and padlocks act only once the process counts as multi-threaded: so it
  // must before a task's thread uses them.
  SetMultiThread();
  {
    std::lock_guard<std::mutex> hold(task_lock_);
    // Ids run upwards and wrap from 0x7FFFFFFF to 1, skipping those still in tasks_. With
    // next_task_ at 0x7FFFFFFF and task 1 still listed, the new task gets 2.
    do {
      next_task_ = next_task_ >= 0x7FFFFFFF ? 1 : next_task_ + 1;
    } while (tasks_.count(next_task_) != 0);
    task->id = next_task_;
    // A thread of its own: a task that waits (for another connection's write, or stalled by the
    // faults setting) keeps no other task of any client from running.
    task_threads_.emplace_back([this, task] { RunTask(task); });
    // The thread may already be running, but its closing block in RunTask needs task_lock_, so it
    // cannot count itself out before it is listed and counted here.
    tasks_[task->id] = task;
    ++busy_tasks_;
    // The threads of tasks that have ended are joined here, outside the lock.
    for (auto it = task_threads_.begin(); it != task_threads_.end();) {
      // The id is forgotten in the same step that takes the thread off the list. Once a thread is
      // joined the system may give its id to a new one, which would then be taken for ended.
      if (ended_tasks_.count(it->get_id()) != 0) {
        ended_tasks_.erase(it->get_id());
        // The iterator moves on before splice takes its node away, so the loop goes on from a node
        // that is still in task_threads_.
        ended.splice(ended.end(), task_threads_, it++);
      } else {
        ++it;
      }
    }
  }
  // These threads have finished their job and recorded their ids, so a join waits just for the
  // thread to leave, not for table work.
  for (std::thread& thread : ended) thread.join();
  {
    // Taken after task_lock_ has been released, so the two locks are not nested here. The client
    // is looked up again by handle, and if it is no longer live the task is simply not noted with
    // it.
    std::lock_guard<std::mutex> hold(registry_lock_);
    if (EngineClient* client = Live<EngineClient>(objects_, db.client)) client->tasks.insert(task->id);
  }
  task_wake_.notify_all();
  task_id = task->id;
  return kOk;
}

// Body of a task's thread. Guard turns the job's outcome into a result code, then the table is
// released, and last the task is marked complete for GetTaskStatus and WaitForTasks to see.
void TjzStoreServerEngine::RunTask(const std::shared_ptr<EngineTask>& task) {
  const std::int32_t rc = Guard([&] {
    // The store lives inside the guarded lambda, so it is closed before the table's claim is
    // released below.
    TableStore store(task->catalog, settings_.busy_timeout_ms);
    task->job(*task, store);
    return kOk;
  });
  // Comes before the task is marked complete: a client that polls until the flag is set can open
  // the table at once without meeting its own task's claim.
  ReleaseTable(*task->alias, task->table_key);
  {
    std::lock_guard<std::mutex> hold(task_lock_);
    // Result, percent and flag change under the lock that GetTaskStatus holds, so a poll sees them
    // together. A failed task also ends at 100 percent, and its result is what tells the failure.
    task->result = rc;
    task->percent = 100;
    task->complete = true;
    --busy_tasks_;
    // Nothing of the engine is touched after this: the thread only returns.
    ended_tasks_.insert(std::this_thread::get_id());
  }
  task_wake_.notify_all();
}

// Hands out borrowed pointers, one for each alias in the order of aliases_. The aliases keep
// ownership.
std::vector<const StoreCatalog*> StoreServerEngineTesting::Catalogs(const TjzStoreServerEngine& engine) {
  std::vector<const StoreCatalog*> catalogs;
  for (const auto& alias : engine.aliases_) catalogs.push_back(alias->catalog.get());
  return catalogs;
}

// Sleeps on the condition that RunTask signals after lowering busy_tasks_. A restructure held by
// the stall setting is still counted, so with one pending this returns only after the engine is
// told to stop.
void StoreServerEngineTesting::WaitForTasks(TjzStoreServerEngine& engine) {
  std::unique_lock<std::mutex> hold(engine.task_lock_);
  engine.task_wake_.wait(hold, [&] { return engine.busy_tasks_ == 0; });
}

// ---------------------------------------------------------------------------------------------
// Tables

namespace {

// Gives a dictionary in its stream form, the form the store is handed. The bytes are copied out
// because the stream's memory ends with this function.
std::vector<std::uint8_t> DictionaryBytes(TjzDataDictionary& dictionary) {
  TMemoryStream stream;
  dictionary.WriteToStream(stream);
  const auto* p = static_cast<const std::uint8_t*>(stream.Memory());
  return std::vector<std::uint8_t>(p, p + stream.Size());
}

}  // namespace

// Turns the dictionary object into bytes and leaves the rest to CreateTableFromStream, so both
// ways of creating a table follow the same checks.
std::int32_t TjzStoreServerEngine::CreateTable(TjzHandle database, bool overwrite, std::string_view table,
                                               std::uint8_t, TjzDataDictionary& dictionary) {
  std::vector<std::uint8_t> bytes;
  const std::int32_t rc = Guard([&] {
    // Guarded separately because this runs before OnDatabase is entered: an exception from writing
    // the dictionary becomes a return code.
    bytes = DictionaryBytes(dictionary);
    return kOk;
  });
  if (rc != kOk) return rc;
  return CreateTableFromStream(database, overwrite, table, bytes);
}

std::int32_t TjzStoreServerEngine::CreateTableFromStream(TjzHandle database, bool overwrite,
                                                         std::string_view table,
                                                         const std::vector<std::uint8_t>& dictionary) {
  return OnDatabase(database, [&](EngineDatabase& db) {
    if (!db.writable || read_only_) return kErrorTableReadOnly;
    if (table.empty()) return kErrorInvalidParameter;
    const std::string key = Upper(table);
    // Both names are folded with Upper, as table keys are, so the setting matches whatever case
    // the client uses.
    const bool refuse = !settings_.refuse_create.empty() && key == Upper(settings_.refuse_create);
    // The dictionary is checked before anything is dropped.
    if (!refuse) NewTableLayout(dictionary);
    // Declared outside the blocks below so that a claim taken for the old table lasts until the
    // store has finished replacing it.
    TableClaim claim(*db.alias);
    std::optional<StoredTable> existing =
        refuse && !overwrite ? std::nullopt : db.store->FindTable(std::string(table));
    // A refused creation goes further only when it would replace an existing table. With no such
    // table, or without overwrite, nothing would be dropped and the error is returned at once.
    if (refuse && !(existing && overwrite)) return kErrorStoreFailed;
    std::optional<std::int64_t> replacing;
    if (existing) {
      if (!overwrite) return kErrorTableExists;
      if (const std::int32_t rc = claim.Take(key); rc != kOk) return rc;
      // Passing the old table's id makes the store replace it. Left empty, the store just creates.
      replacing = existing->tid;
    }
    // The old table goes in the new one's transaction: a failure keeps it. The refusal of the
    // fault setting comes in that place, after the drop, where a failure would cost the old table.
    std::function<void()> fault;
    if (refuse)
      fault = [] { throw EngineError(kErrorStoreFailed, "creation refused by the [faults] setting"); };
    // The fault is an empty function unless this creation is to be refused.
    db.store->CreateTable(std::string(table), dictionary, replacing, fault);
    return kOk;
  });
}

// Drops a table under a claim taken without an exception for any cursor, so an open cursor of the
// caller's own database blocks it too.
std::int32_t TjzStoreServerEngine::DeleteTable(TjzHandle database, std::string_view table) {
  return OnDatabase(database, [&](EngineDatabase& db) {
    if (!db.writable || read_only_) return kErrorTableReadOnly;
    std::optional<StoredTable> t = db.store->FindTable(std::string(table));
    if (!t) return kErrorNoSuchTable;
    TableClaim claim(*db.alias);
    if (const std::int32_t rc = claim.Take(Upper(table)); rc != kOk) return rc;
    db.store->DropTable(t->tid);
    return kOk;
  });
}

// Claims both the old and the new name before renaming, so a table open under either name refuses
// the change. If the second claim fails, the first is released as the lambda returns.
std::int32_t TjzStoreServerEngine::RenameTable(TjzHandle database, std::string_view old_name,
                                               std::string_view new_name) {
  return OnDatabase(database, [&](EngineDatabase& db) {
    if (!db.writable || read_only_) return kErrorTableReadOnly;
    if (new_name.empty()) return kErrorInvalidParameter;
    std::optional<StoredTable> t = db.store->FindTable(std::string(old_name));
    if (!t) return kErrorNoSuchTable;
    TableClaim claim(*db.alias);
    if (claim.Take(Upper(old_name)) != kOk) return kErrorTableOpen;
    // Names that differ only in case share one key. Renaming orders to Orders must skip this
    // second claim, as it would be refused by the first one.
    if (Upper(new_name) != Upper(old_name) && claim.Take(Upper(new_name)) != kOk) return kErrorTableOpen;
    db.store->RenameTable(t->tid, std::string(new_name));
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::EmptyTable(TjzHandle database, TjzHandle cursor, std::string_view table) {
  return OnDatabase(database, [&](EngineDatabase& db) {
    // Handle 0 means that the caller names no cursor. Any other value has to lead to a live one.
    std::shared_ptr<EngineCursor> named = cursor != 0 ? Find<EngineCursor>(cursor) : nullptr;
    if (cursor != 0 && (!named || named->gone)) return kErrorInvalidHandle;
    if (!db.writable || read_only_) return kErrorTableReadOnly;
    std::optional<StoredTable> t = db.store->FindTable(std::string(table));
    if (!t) return kErrorNoSuchTable;
    TableClaim claim(*db.alias);
    // The caller's own cursor may stay open on the table; every other cursor blocks the change.
    if (const std::int32_t rc = claim.Take(Upper(table), cursor); rc != kOk) return rc;
    db.store->EmptyTable(t->tid);
    {
      // The lock is taken again for this step alone, in a block that ends before the claim's
      // destructor needs the same lock.
      std::lock_guard<std::mutex> alias(db.alias->lock);
      // Record locks refer to records that have just been removed, and left here they would hold
      // record ids with no record behind them.
      db.alias->tables[Upper(table)].record_locks.clear();
    }
    // Only a cursor of this database is ours to move (its lock is held).
    if (named && named->database == db.handle) named->pos = Position{};
    return kOk;
  });
}

// Writes the stored dictionary bytes as they are. It takes no claim, so open cursors do not stand
// in its way.
std::int32_t TjzStoreServerEngine::GetTableDictionary(TjzHandle database, std::string_view table,
                                                      std::int32_t, TStream* stream) {
  return OnDatabase(database, [&](EngineDatabase& db) {
    if (!stream) return kErrorInvalidParameter;
    std::optional<StoredTable> t = db.store->FindTable(std::string(table));
    if (!t) return kErrorNoSuchTable;
    WriteBytes(stream, t->dictionary.data(), t->dictionary.size());
    return kOk;
  });
}

// Registers a new cursor on a table, or refuses it by the table's state. The tests and the
// registration happen under one hold of the alias's lock, so no claim or other open can come
// between them. A caller can pass a sibling, whose exclusive hold does not count against the new
// cursor, and made, to receive the object itself.
std::int32_t TjzStoreServerEngine::OpenCursor(EngineDatabase& db, const StoredTable& table, int index,
                                              bool writable, bool exclusive, TjzHandle& cursor,
                                              TjzHandle sibling, EngineCursor** made) {
  const std::string key = Upper(table.name);
  auto c = std::make_shared<EngineCursor>();
  c->client = db.client;
  c->database = db.handle;
  c->table_key = key;
  c->table = table;
  c->index = index;
  c->writable = writable;
  c->exclusive = exclusive;
  std::lock_guard<std::mutex> hold(db.alias->lock);
  TableState& state = db.alias->tables[key];
  // The other half of ClaimTable: a claim looks at state.cursors, an open looks at state.busy, and
  // both do so under the same lock.
  if (state.busy) return kErrorTableOpen;
  if (state.exclusive != 0 && state.exclusive != sibling) return kErrorOpenedExclusively;
  // Exclusive use is refused while any cursor has the table open, the sibling included.
  if (exclusive && !state.cursors.empty()) return kErrorNotExclusive;
  // Has to come before c is moved into Issue, which leaves c empty.
  if (made) *made = c.get();
  cursor = Issue(std::move(c));
  // The handle goes into the table's state, where claims look for it, and below into the
  // database's own set.
  state.cursors.insert(cursor);
  if (exclusive) state.exclusive = cursor;
  db.cursors.insert(cursor);
  return kOk;
}

// Opens a cursor and writes the reply: the handle in 4 bytes, the dictionary, then the index
// number in 4 bytes.
std::int32_t TjzStoreServerEngine::OpenTableCursor(TjzHandle database, std::string_view table, std::uint8_t,
                                                   std::string_view index_name, std::int32_t index_id,
                                                   std::uint8_t open_mode, std::uint8_t share_mode,
                                                   std::int32_t, TjzHandle& cursor, TStream* stream) {
  return OnDatabase(database, [&](EngineDatabase& db) {
    if (!stream) return kErrorInvalidParameter;
    std::optional<StoredTable> t = db.store->FindTable(std::string(table));
    if (!t) return kErrorNoSuchTable;
    int index = index_id;
    // A name, if given, wins over index_id. Either way the number must pass the range check below,
    // where index 0 is allowed.
    if (!index_name.empty()) index = t->layout->FindIndex(std::string(index_name));
    if (index < 0 || index >= t->layout->IndexCount()) return kErrorIndexMissing;
    // Mode 0 opens for reading and works on a read-only database; other modes ask for writing.
    if (open_mode != 0 && (!db.writable || read_only_)) return kErrorTableReadOnly;
    TjzHandle h = 0;
    const std::int32_t rc = OpenCursor(db, *t, index, open_mode != 0, share_mode == 0, h);
    if (rc != kOk) return rc;
    std::uint8_t word[4];
    jzbytes::PutI32(word, static_cast<std::int32_t>(h));
    WriteBytes(stream, word, 4);
    WriteBytes(stream, t->dictionary.data(), t->dictionary.size());
    // The number is the resolved one, so a caller that gave an index name learns its position.
    jzbytes::PutI32(word, index);
    WriteBytes(stream, word, 4);
    cursor = h;
    return kOk;
  });
}

// Shared path of AddIndex and DropIndex: reads the stored dictionary, lets change edit it, and has
// the store rebuild the table under the result. The callback returns the number of the index it
// dropped, or 0 for none. If it throws, Restructure is not reached and the table stays as it was.
std::int32_t TjzStoreServerEngine::ChangeIndexes(TjzHandle database, TjzHandle cursor, std::string_view table,
                                                 const std::function<int(TjzDataDictionary&)>& change) {
  return OnDatabase(database, [&](EngineDatabase& db) {
    std::shared_ptr<EngineCursor> named = cursor != 0 ? Find<EngineCursor>(cursor) : nullptr;
    // The cursor's index and position are rewritten below, so it must belong to this database,
    // whose lock is held, and must not be a result cursor.
    if (cursor != 0 && (!named || named->gone || named->database != database || named->result))
      return kErrorInvalidHandle;
    if (!db.writable || read_only_) return kErrorTableReadOnly;
    std::optional<StoredTable> t = db.store->FindTable(std::string(table));
    if (!t) return kErrorNoSuchTable;
    // The cursor has to stand on the table being changed, since it is given that table's new
    // description below.
    if (named && named->table.tid != t->tid) return kErrorInvalidParameter;
    TableClaim claim(*db.alias);
    if (const std::int32_t rc = claim.Take(Upper(table), cursor); rc != kOk) return rc;
    TMemoryStream in;
    WriteBytes(&in, t->dictionary.data(), t->dictionary.size());
    // Writing left the stream at its end, and the dictionary must be read from the start.
    in.SetPosition(0);
    TjzDataDictionary dictionary(4096);
    dictionary.ReadFromStream(in);
    const int dropped = change(dictionary);
    // The table is built again under its new dictionary, every record kept: the index is made
    // from the records (a unique one that they break is refused, nothing changed).
    std::map<int, int> same;
    // Maps each field to itself, because an index change leaves the fields alone.
    for (int f = 0; f < dictionary.FieldCount(); ++f) same[f] = f;
    const StoredTable next = db.store->Restructure(*t, DictionaryBytes(dictionary), same, {});
    if (named) {
      // The cursor carries its own copy of the table's description, which would otherwise still
      // show the old indexes.
      named->table = next;
      // The cursor on a dropped index goes to record-id order, on its record; those after it
      // move down by one.
      if (dropped > 0 && named->index == dropped) {
        // The range and the key were made for the index that is gone, so they are cleared, while
        // the rest of the position is kept.
        named->index = 0;
        named->range = KeyRange{};
        named->pos.key.clear();
      } else if (dropped > 0 && named->index > dropped) {
        // With index 2 dropped, a cursor on index 3 is now on index 2.
        --named->index;
      }
    }
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::AddIndex(TjzHandle database, TjzHandle cursor, std::string_view table,
                                            const IndexDescriptor& index) {
  return ChangeIndexes(database, cursor, table, [&](TjzDataDictionary& dictionary) {
    // Indexes whose keys the caller builds have no layout on this server.
    if (index.FieldCount < 1 || index.FieldCount > kMaxKeyFields)
      throw EngineError(kErrorBadIndexType, "the server builds the keys of its indexes itself");
    // The count was checked first, so this copy from the descriptor's array takes at most
    // kMaxKeyFields numbers.
    std::vector<std::int32_t> fields(index.FieldNumbers, index.FieldNumbers + index.FieldCount);
    std::vector<std::string> helpers;
    // The helper list is either empty or as long as the field list. With three fields and a helper
    // on the second alone, it holds three strings, the first and third empty.
    for (int i = 0; i < index.FieldCount; ++i)
      if (index.KeyHelperNames[i].Length() > 0) helpers.resize(static_cast<std::size_t>(index.FieldCount));
    for (std::size_t i = 0; i < helpers.size(); ++i)
      helpers[i] = CodePageToUtf8(index.KeyHelperNames[i].View()).value_or("");
    // A name that cannot be converted becomes empty and is refused below. An unconvertible
    // description is just left empty.
    const std::string name = CodePageToUtf8(index.Name.View()).value_or("");
    if (name.empty()) throw EngineError(kErrorInvalidParameter, "an index needs a name");
    dictionary.AddIndex(name, CodePageToUtf8(index.Description.View()).value_or(""), index.FileNo, fields,
                        helpers, index.AllowDups, index.Ascending, index.CaseInsensitive);
    // Tells ChangeIndexes that no index went away, so the caller's cursor keeps its index number.
    return 0;
  });
}

std::int32_t TjzStoreServerEngine::DropIndex(TjzHandle database, TjzHandle cursor, std::string_view table,
                                             std::string_view index_name, std::int32_t index_id) {
  return ChangeIndexes(database, cursor, table, [&](TjzDataDictionary& dictionary) {
    // Resolved against the dictionary that ChangeIndexes read after claiming the table, so the
    // number fits the indexes being edited.
    const int index = index_name.empty() ? index_id : dictionary.FindIndex(index_name);
    // Index 0, record-id order, is every table's.
    if (index < 1 || index >= dictionary.IndexCount()) throw EngineError(kErrorIndexMissing, "no such index");
    dictionary.DeleteIndex(index);
    // ChangeIndexes uses this number to move or renumber the caller's cursor.
    return index;
  });
}
// This call and the three after it answer kErrorNotSupported whatever the handle, and leave their
// output parameters untouched.
std::int32_t TjzStoreServerEngine::GetTableValue1308(TjzHandle, std::int32_t&) {
  return kErrorNotSupported;
}
std::int32_t TjzStoreServerEngine::GetTableValue1309(TjzHandle, std::int32_t&) {
  return kErrorNotSupported;
}
std::int32_t TjzStoreServerEngine::SetTableValue1307(TjzHandle, std::int32_t) {
  return kErrorNotSupported;
}
std::int32_t TjzStoreServerEngine::TableQuery1310(TjzHandle, std::string_view, std::int32_t&) {
  return kErrorNotSupported;
}

// Common start of the pack, reindex and restructure tasks. make_job runs on the requesting thread
// to check the request and fill in the job, and the job later runs on the task's thread. The
// caller gets an id to poll with GetTaskStatus.
std::int32_t TjzStoreServerEngine::StartTableTask(
    TjzHandle database, std::string_view table, int kind,
    const std::function<std::int32_t(const StoredTable&, std::function<void(EngineTask&, TableStore&)>&)>&
        make_job,
    std::int32_t& task_id) {
  return OnDatabase(database, [&](EngineDatabase& db) {
    if (!db.writable || read_only_) return kErrorTableReadOnly;
    std::optional<StoredTable> t = db.store->FindTable(std::string(table));
    if (!t) return kErrorNoSuchTable;
    std::function<void(EngineTask&, TableStore&)> job;
    // Runs before the claim, so a bad request is answered directly and leaves neither a claim nor
    // a task behind.
    const std::int32_t rc = make_job(*t, job);
    if (rc != kOk) return rc;
    TableClaim claim(*db.alias);
    if (const std::int32_t claimed = claim.Take(Upper(table)); claimed != kOk) return claimed;
    const std::int32_t started = StartTask(db, Upper(table), kind, std::move(job), task_id);
    // From here the task owns the claim. The task may even have ended and released it already, so
    // the key must be forgotten rather than released a second time. If the start failed, the
    // claim's destructor frees the table.
    if (started == kOk) claim.Hand();
    return started;
  });
}

std::int32_t TjzStoreServerEngine::PackTable(TjzHandle database, std::string_view table,
                                             std::int32_t& task_id) {
  return StartTableTask(
      database, table, 2,
      [](const StoredTable& t, std::function<void(EngineTask&, TableStore&)>& job) {
        // The table is captured by value because the job outlives this request. Progress goes
        // straight into the atomic that GetTaskStatus reads.
        job = [t](EngineTask& task, TableStore& store) { store.Pack(t, [&](int p) { task.percent = p; }); };
        return kOk;
      },
      task_id);
}

std::int32_t TjzStoreServerEngine::ReindexTable(TjzHandle database, std::string_view table,
                                                std::string_view index_name, std::int32_t index_id,
                                                std::int32_t& task_id) {
  return StartTableTask(
      database, table, 3,
      [&](const StoredTable& t, std::function<void(EngineTask&, TableStore&)>& job) {
        // The index is checked here, on the request, but the job is handed the table alone and no
        // index number.
        int index = index_id;
        if (!index_name.empty()) index = t.layout->FindIndex(std::string(index_name));
        if (index < 0 || index >= t.layout->IndexCount()) return kErrorIndexMissing;
        job = [t](EngineTask& task, TableStore& store) {
          store.Reindex(t, [&](int p) { task.percent = p; });
        };
        return kOk;
      },
      task_id);
}

std::int32_t TjzStoreServerEngine::RestructureTable(TjzHandle database, std::string_view table,
                                                    TjzDataDictionary& dictionary, const TStrings* field_map,
                                                    std::int32_t& task_id) {
  std::vector<std::uint8_t> bytes;
  std::vector<std::string> lines;
  // The dictionary and the field map belong to the caller, so both are copied before the task is
  // set up.
  const std::int32_t rc = Guard([&] {
    bytes = DictionaryBytes(dictionary);
    if (field_map)
      for (int i = 0; i < field_map->Count(); ++i) lines.push_back(field_map->Strings(i));
    return kOk;
  });
  if (rc != kOk) return rc;
  // No map is passed on as null, which keeps it distinct from a map with no lines.
  return RestructureTableFromStream(database, table, bytes, field_map ? &lines : nullptr, task_id);
}

std::int32_t TjzStoreServerEngine::RestructureTableFromStream(TjzHandle database, std::string_view table,
                                                              const std::vector<std::uint8_t>& dictionary,
                                                              const std::vector<std::string>* field_map,
                                                              std::int32_t& task_id) {
  return StartTableTask(
      database, table, 1,
      [&](const StoredTable& t, std::function<void(EngineTask&, TableStore&)>& job) {
        // The new layout is built on the requesting thread, so a dictionary it rejects fails the
        // request and no task is started.
        std::shared_ptr<const TableLayout> layout = NewTableLayout(dictionary);
        // Refused here, before the task starts, with a map or without one.
        const std::map<int, int> map = RestructureFieldMap(*t.layout, *layout, field_map);
        const bool fail =
            !settings_.fail_restructure.empty() && Upper(table) == Upper(settings_.fail_restructure);
        const bool stall =
            !settings_.stall_restructure.empty() && Upper(table) == Upper(settings_.stall_restructure);
        // Captures copies of what the job needs, since the request's own parameters are gone by
        // the time it runs. The engine pointer is there for the stall below.
        job = [this, t, bytes = dictionary, map, fail, stall](EngineTask& task, TableStore& store) {
          // Any other exception ends the task with 15366.
          if (fail) throw Exception("restructure refused by the [faults] setting");
          if (stall) {
            // Waiting gives up task_lock_, so clients can go on polling this task. Its table stays
            // claimed until the engine stops, and then the exception ends the job before the store
            // has changed anything.
            std::unique_lock<std::mutex> hold(task_lock_);
            task_wake_.wait(hold, [&] { return stopping_; });
            throw Exception("restructure stalled by the [faults] setting");
          }
          store.Restructure(t, bytes, map, [&](int p) { task.percent = p; });
        };
        return kOk;
      },
      task_id);
}

}  // namespace jzserver
