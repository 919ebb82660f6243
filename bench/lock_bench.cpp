// Clients that increment one counter side by side through jazmer-server, as the client library
// edits a record, for a span each way a client may do it:
//   - edit: the dataset's Edit and Post: the record read with a write lock, written releasing it,
//     then a log record inserted;
//   - inside: the same inside a transaction, the log record with it, then the commit;
//   - mixed: half the clients the one way, half the other;
//   - transaction: a plain transaction: the record read without a lock, written, the log record,
//     the commit;
//   - keep: inside a transaction with the lock kept by the write, released after the commit.
// A refused lock or write (10241, 10254) is tried again, a transaction rolled back first. At the
// end the counter is compared with the increments acknowledged and every acknowledged log record
// is looked for: lost increments, missing and duplicate records (goal: none). With --kill-every-ms
// the server is killed (SIGKILL) and started again at that period meanwhile; what was in flight at
// a kill may or may not have been done, and the check allows for exactly that. Prints each way's
// counts with the increments a second and the CPU of both sides an increment.
//
//   lock_bench [--address A] [--clients N] [--seconds S] [--kill-every-ms MS] [--way W]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/rawtcp.h"
#include "bench/remote.h"
#include "bench/units.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::CodesTable;
using bench::Remote;

constexpr std::int32_t kLockRefused = 10241;
constexpr std::int32_t kWriteRefused = 10254;

enum class Way { kEdit, kInside, kTransaction, kKeep };

struct Options {
  std::string address;
  int clients = 16;
  int seconds = 20;
  int kill_every_ms = 0;
  std::string way;  // empty: every way
};

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--address") {
      options->address = value;
    } else if (arg == "--way") {
      options->way = value;
    } else {
      const int n = std::atoi(value.c_str());
      if (n <= 0) return false;
      if (arg == "--clients")
        options->clients = n;
      else if (arg == "--seconds")
        options->seconds = n;
      else if (arg == "--kill-every-ms")
        options->kill_every_ms = n;
      else
        return false;
    }
  }
  return true;
}

// What one client did. Uncertain: sent, and neither acknowledged nor refused (a kill came).
struct Tally {
  long acknowledged = 0, uncertain = 0, locks_refused = 0, writes_refused = 0;
  std::vector<std::string> logged, maybe_logged;
};

// One client's increments until `end`; it logs in again after a lost link.
void RunClient(const std::string& address, int number, Way way, Clock::time_point end, Tally* tally) {
  CodesTable codes;
  const bool inside = way != Way::kEdit;
  long attempt = 0;
  while (Clock::now() < end) {
    Remote remote(address);
    const TjzHandle db = remote.Open("TARVO");
    const TjzHandle counter = remote.Cursor(db, "Pocty"), log = remote.Cursor(db, "Zaznamy");
    if (!remote.ok()) {
      // The server is starting again after a kill.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    TJZRemoteServerEngine& engine = remote.engine();
    std::vector<std::uint8_t> r(static_cast<std::size_t>(codes.dict.PhysicalRecordLength()));
    bool link_ok = true;
    while (link_ok && Clock::now() < end) {
      const std::string kod = std::to_string(number) + "-" + std::to_string(attempt++);
      const std::vector<std::uint8_t> entry = codes.Record(kod, number);
      // Which of the changes went out without an answer, should the link break.
      bool change_sent = false, insert_sent = false, commit_sent = false, posted = false;
      // StartTransactionWith gives its code; StartTransaction would raise it.
      std::int32_t rc = inside ? engine.StartTransactionWith(db, false, {}) : 0;
      if (rc == 0) rc = engine.SetToBegin(counter);
      if (rc == 0) rc = engine.FetchNextRecord(counter, kNoLock, r.data());
      if (rc == 0 && way != Way::kTransaction) rc = engine.FetchRecord(counter, kWriteLock, r.data());
      if (rc == 0) {
        const std::vector<std::uint8_t> changed = codes.Record("C", CodesTable::N(r) + 1);
        change_sent = true;
        rc = engine.ModifyCursorRecord(counter, changed.data(), way != Way::kKeep);
      }
      if (rc == 0 && !inside) {
        posted = true;
        ++tally->acknowledged;
      }
      if (rc == 0) {
        insert_sent = true;
        rc = engine.InsertCursorRecord(log, kNoLock, entry.data());
        // Outside a transaction a refused insert is tried again: its increment is acknowledged.
        while (!inside && (rc == kLockRefused || rc == kWriteRefused) && Clock::now() < end)
          rc = engine.InsertCursorRecord(log, kNoLock, entry.data());
      }
      if (rc == 0 && inside) {
        commit_sent = true;
        rc = engine.CommitTransaction(db);
      }
      if (rc == 0) {
        if (inside) ++tally->acknowledged;
        tally->logged.push_back(kod);
        if (way == Way::kKeep) engine.ReleaseRecordLock(counter, false);
        continue;
      }
      if (rc == kLockRefused || rc == kWriteRefused) {
        ++(rc == kLockRefused ? tally->locks_refused : tally->writes_refused);
        if (inside) engine.RollbackTransaction(db);
        if (!inside || way == Way::kKeep) engine.ReleaseRecordLock(counter, false);
        if (!(posted && insert_sent)) continue;
      }
      // The link broke (or an insert of an acknowledged post was refused until the end): a
      // transaction without its commit sent is undone by the server; what went out unanswered may
      // have been done.
      link_ok = false;
      if (inside ? commit_sent : change_sent && !posted) ++tally->uncertain;
      if (inside ? commit_sent : insert_sent) tally->maybe_logged.push_back(kod);
    }
  }
}

// Fresh tables: the counter at 0, an empty log without an index (so that a duplicate would show).
bool MakeTables(const std::string& address) {
  Remote remote(address);
  const TjzHandle db = remote.Open("TARVO");
  CodesTable counter, log(false);
  if (!remote.ok() || remote.engine().CreateTable(db, true, "Pocty", 0, counter.dict) != 0 ||
      remote.engine().CreateTable(db, true, "Zaznamy", 0, log.dict) != 0)
    return false;
  const TjzHandle cursor = remote.Cursor(db, "Pocty");
  const std::vector<std::uint8_t> zero = counter.Record("C", 0);
  return remote.ok() && remote.engine().InsertCursorRecord(cursor, kNoLock, zero.data()) == 0;
}

// The counter and the log records as the server holds them.
bool ReadTables(const std::string& address, std::int32_t* count, std::map<std::string, int>* logged) {
  Remote remote(address);
  const TjzHandle db = remote.Open("TARVO");
  const TjzHandle counter = remote.Cursor(db, "Pocty"), log = remote.Cursor(db, "Zaznamy");
  CodesTable codes;
  std::vector<std::uint8_t> r(static_cast<std::size_t>(codes.dict.PhysicalRecordLength()));
  if (!remote.ok() || remote.engine().FetchNextRecord(counter, kNoLock, r.data()) != 0) return false;
  *count = CodesTable::N(r);
  while (remote.engine().FetchNextRecord(log, kNoLock, r.data()) == 0) ++(*logged)[CodesTable::Kod(r)];
  return true;
}

// One way (or the mix, `ways` taken in turn by the clients) for the span; false when anything
// acknowledged was lost or doubled, or the run could not be made.
bool RunWay(const Options& options, bench::ServerProgram& server, const std::string& name,
            const std::vector<Way>& ways) {
  if (!MakeTables(options.address)) {
    std::fprintf(stderr, "lock_bench: the tables could not be made\n");
    return false;
  }
  std::vector<Tally> tallies(static_cast<std::size_t>(options.clients));
  const double cpu_bench = bench::OwnCpuMicros(), cpu_server = bench::ProcessCpuMicros(server.Pid());
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(options.seconds);
  int kills = 0;
  {
    std::vector<std::thread> clients;
    for (int i = 0; i < options.clients; ++i)
      clients.emplace_back(RunClient, options.address, i, ways[static_cast<std::size_t>(i) % ways.size()],
                           end, &tallies[static_cast<std::size_t>(i)]);
    if (options.kill_every_ms > 0) {
      for (auto next = start + std::chrono::milliseconds(options.kill_every_ms); next < end;
           next += std::chrono::milliseconds(options.kill_every_ms)) {
        std::this_thread::sleep_until(next);
        server.Restart();
        std::string why;
        if (!server.WaitReady(&why)) {
          std::fprintf(stderr, "lock_bench: the server did not start again: %s\n", why.c_str());
          std::exit(1);
        }
        ++kills;
      }
    }
    for (std::thread& t : clients) t.join();
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  const double bench_ms = (bench::OwnCpuMicros() - cpu_bench) / 1000.0;
  const double server_ms = kills == 0 ? (bench::ProcessCpuMicros(server.Pid()) - cpu_server) / 1000.0 : 0;
  std::int32_t count = 0;
  std::map<std::string, int> stored;
  if (!ReadTables(options.address, &count, &stored)) {
    std::fprintf(stderr, "lock_bench: the tables could not be read\n");
    return false;
  }
  long acknowledged = 0, uncertain = 0, locks_refused = 0, writes_refused = 0, missing = 0, doubled = 0,
       stray = 0, logged = 0;
  std::set<std::string> maybe;
  for (const Tally& t : tallies) {
    acknowledged += t.acknowledged;
    uncertain += t.uncertain;
    locks_refused += t.locks_refused;
    writes_refused += t.writes_refused;
    logged += static_cast<long>(t.logged.size());
    for (const std::string& kod : t.logged) {
      auto it = stored.find(kod);
      if (it == stored.end()) ++missing;
    }
    maybe.insert(t.maybe_logged.begin(), t.maybe_logged.end());
  }
  std::set<std::string> acknowledged_kods;
  for (const Tally& t : tallies) acknowledged_kods.insert(t.logged.begin(), t.logged.end());
  for (const auto& [kod, n] : stored) {
    if (n > 1) ++doubled;
    if (acknowledged_kods.count(kod) == 0 && maybe.count(kod) == 0) ++stray;
  }
  const long lost = acknowledged > count ? acknowledged - count : 0;
  // More than acknowledged is right only for increments whose answer a kill took.
  const long beyond = count - acknowledged > uncertain ? count - acknowledged - uncertain : 0;
  std::printf("%-11s %7ld %8.0f %8d %5ld %6ld %9ld %7ld %7ld %5ld %8ld %8ld %5d", name.c_str(), acknowledged,
              acknowledged / took, count, lost, beyond, uncertain, logged, missing, doubled + stray,
              locks_refused, writes_refused, kills);
  if (kills == 0 && acknowledged > 0)
    std::printf("  %6.1f / %6.1f\n", bench_ms * 1000.0 / acknowledged, server_ms * 1000.0 / acknowledged);
  else
    std::printf("  %15s\n", "-");
  std::fflush(stdout);
  return lost == 0 && beyond == 0 && missing == 0 && doubled == 0 && stray == 0;
}

int Run(const Options& options) {
  bench::ServerProgram server(JZ_SERVER_PROGRAM, options.address,
                              "[server]\nallow_empty_user = yes\nanswer_discovery = no\nsame_machine = no\n"
                              "[aliases]\nTARVO = tarvo.jzdb\n");
  std::string why;
  if (!server.WaitReady(&why)) {
    std::fprintf(stderr, "lock_bench: %s\n", why.c_str());
    return 1;
  }
  std::printf("address %s; %d clients, %d s a way%s\n", options.address.c_str(), options.clients,
              options.seconds,
              options.kill_every_ms > 0
                  ? (", the server killed every " + std::to_string(options.kill_every_ms) + " ms").c_str()
                  : "");
  std::printf(
      "way         acked   a second  counter  lost beyond uncertain  logged missing extra  10241s   10254s "
      "kills"
      "  cpu us an increment bench / server\n");
  const std::vector<std::pair<std::string, std::vector<Way>>> ways = {
      {"edit", {Way::kEdit}},
      {"inside", {Way::kInside}},
      {"mixed", {Way::kEdit, Way::kInside}},
      {"transaction", {Way::kTransaction}},
      {"keep", {Way::kKeep}},
  };
  bool ok = true, ran = false;
  for (const auto& [name, list] : ways) {
    if (!options.way.empty() && options.way != name) continue;
    ran = true;
    ok = RunWay(options, server, name, list) && ok;
  }
  if (!ran) {
    std::fprintf(stderr, "lock_bench: no way named %s\n", options.way.c_str());
    return 2;
  }
  std::printf(ok ? "nothing acknowledged was lost or doubled\n" : "LOST OR DOUBLED: see above\n");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: lock_bench [--address A] [--clients N] [--seconds S] [--kill-every-ms MS] [--way "
                 "edit|inside|mixed|transaction|keep]\n");
    return 2;
  }
  if (options.address.empty()) options.address = bench::DefaultAddress();
  return bench::RunWithUnits("lock_bench", [&] { return Run(options); });
}
