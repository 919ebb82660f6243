// The table store: a file's catalog, its write turns and checkpoints, the busy wait (the map is in
// tablestore.cpp).
#include "server/tablestore.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "server/tablestore_internal.h"

namespace jzserver {

using namespace tablestore_internal;

namespace {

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

}  // namespace jzserver
