// How jazmer-server serves its clients side by side, through the client library and the real
// program on loopback:
//   - a write that waits: client A holds a write transaction on alias TARVO, B's write on TARVO
//     waits for it; meanwhile C's requests are timed: a read on TARVO, the server's time, a task
//     poll, and a write on alias SKLAD; then A's commit, and B's write after it (goal: C's each
//     and A's commit within 50 ms);
//   - a burst: `--links` links (500) opened at once, each a transport of its own logging in on a
//     thread of its own; the time until the last is logged in (goal: within 2 s);
//   - the server's resident memory with those links logged in and idle, per link, against the
//     server before them (goal: at most 64 KiB a link);
//   - `--sequential` links (1000) opened, logged in and closed one after another (goal: all in
//     under 5 s).
// Prints the times with the CPU time of both processes beside them.
//
//   - `--waiting N` (alone): N writes waiting for one transaction, and what others get meanwhile;
//   - `--partial N` (alone): N links each announcing a 16-MiB request, the server's memory.
//
//   serve_bench [--address A] [--rounds N] [--links N] [--sequential N] [--waiting N] [--partial N]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/resource.h>

#include "bench/rawtcp.h"
#include "bench/remote.h"
#include "bench/units.h"
#include "classlib/streams.h"
#include "engine/jzclrec.h"
#include "engine/jzclreng.h"
#include "engine/jzcodetab.h"
#include "engine/jzinit.h"
#include "engine/jzlldict.h"
#include "engine/jzlllgcy.h"
#include "engine/jzllprot.h"
#include "engine/jzllwsck.h"
#include "platform/bytes.h"
#include "platform/threads.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int32_t kTimeout = bench::kEngineTimeout;

struct Options {
  std::string address;
  int rounds = 5;
  int links = 500;
  int sequential = 1000;
  int waiting = 0;  // --waiting N: only the many waiting writes
  int partial = 0;  // --partial N: only the links announcing large requests
};
// The server's resting count of serving threads in these runs (its idle time-out 1 s).
constexpr int kResting = 8;

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    if (arg == "--address") {
      options->address = argv[++i];
      continue;
    }
    const int value = std::atoi(argv[++i]);
    if (value <= 0) return false;
    if (arg == "--rounds")
      options->rounds = value;
    else if (arg == "--links")
      options->links = value;
    else if (arg == "--sequential")
      options->sequential = value;
    else if (arg == "--waiting")
      options->waiting = value;
    else if (arg == "--partial")
      options->partial = value;
    else
      return false;
  }
  return true;
}

double Ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// A number of the process's /proc status ("VmRSS:" in KiB, "Threads:"); -1 when it is not there.
long StatusNumber(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  return -1;
}
long ResidentKiB(int pid) {
  return StatusNumber(pid, "VmRSS:");
}

using bench::CodesTable;
using bench::Remote;

template <typename F>
double Timed(F&& f, bool* ok) {
  const auto start = Clock::now();
  if (f() != 0) *ok = false;
  return Ms(start, Clock::now());
}

// A read: the cursor's first record (an empty table's end counts as read).
std::int32_t ReadFirst(Remote& remote, TjzHandle cursor, std::vector<std::uint8_t>& record) {
  remote.engine().SetToBegin(cursor);
  const std::int32_t rc = remote.engine().FetchNextRecord(cursor, 0, record.data());
  return rc == 0 || rc == 8706 ? 0 : rc;
}

bool MeasureWait(const std::string& address, int server_pid, int rounds) {
  CodesTable codes;
  Remote a(address), b(address), c(address);
  const TjzHandle db_a = a.Open("TARVO"), db_b = b.Open("TARVO"), db_c = c.Open("TARVO");
  const TjzHandle db_c2 = c.Open("SKLAD");
  if (!a.ok() || !b.ok() || !c.ok()) return false;
  for (auto [remote, db, table] : {std::tuple{&a, db_a, "Zbozi"}, {&a, db_a, "Druhy"}, {&c, db_c2, "Zbozi"}})
    if (remote->engine().CreateTable(db, true, table, 0, codes.dict) != 0) return false;
  const TjzHandle goods_a = a.Cursor(db_a, "Zbozi"), kinds_b = b.Cursor(db_b, "Druhy");
  const TjzHandle goods_c = c.Cursor(db_c, "Zbozi"), store_c = c.Cursor(db_c2, "Zbozi");
  if (!a.ok() || !b.ok() || !c.ok()) return false;
  std::printf("a write that waits (A's transaction open, B's write waiting; ms):\n");
  std::printf(
      "  round  C read  C time  C poll  C other-alias write  A commit  B after commit  cpu bench/server\n");
  bool ok = true;
  std::vector<std::uint8_t> record(static_cast<std::size_t>(codes.dict.PhysicalRecordLength()));
  for (int round = 0; round < rounds && ok; ++round) {
    const std::string n = std::to_string(round);
    const double cpu_bench = bench::OwnCpuMicros(), cpu_server = bench::ProcessCpuMicros(server_pid);
    ok = a.engine().StartTransaction(db_a, false) == 0;
    std::vector<std::uint8_t> r = codes.Record("a" + n);
    ok = ok && a.engine().InsertCursorRecord(goods_a, 0, r.data()) == 0;
    std::int32_t b_result = -1;
    Clock::time_point b_done;
    std::thread writer([&] {
      const std::vector<std::uint8_t> rb = codes.Record("b" + n);
      b_result = b.engine().InsertCursorRecord(kinds_b, 0, rb.data());
      b_done = Clock::now();
    });
    // B is well inside its wait (a benchmark may wait; the tests make this certain by a hook).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double read = Timed([&] { return ReadFirst(c, goods_c, record); }, &ok);
    TDateTime now = 0;
    const double time = Timed([&] { return c.engine().GetServerDateTime(now); }, &ok);
    bool found = false;
    TjzTaskStatus status{};
    const double poll = Timed([&] { return c.engine().GetTaskStatus(1, c.client(), found, status); }, &ok);
    const std::vector<std::uint8_t> rc2 = codes.Record("c" + n);
    const double other = Timed([&] { return c.engine().InsertCursorRecord(store_c, 0, rc2.data()); }, &ok);
    const auto commit_start = Clock::now();
    ok = ok && a.engine().CommitTransaction(db_a) == 0;
    const auto committed = Clock::now();
    writer.join();
    ok = ok && b_result == 0;
    std::printf("  %5d  %6.2f  %6.2f  %6.2f  %19.2f  %8.2f  %14.2f  %.1f / %.1f ms\n", round, read, time,
                poll, other, Ms(commit_start, committed), Ms(committed, b_done),
                (bench::OwnCpuMicros() - cpu_bench) / 1000.0,
                (bench::ProcessCpuMicros(server_pid) - cpu_server) / 1000.0);
  }
  if (!ok) std::fprintf(stderr, "serve_bench: a request of the wait failed\n");
  return ok;
}

bool LogIn(const std::string& address, TjzLegacyTransport** made);

int ThreadCount(int pid) {
  return static_cast<int>(StatusNumber(pid, "Threads:"));
}

// The process's open descriptors; -1 when they cannot be listed.
int DescriptorCount(int pid) {
  std::error_code error;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return -1;
  int n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return -1;
    ++n;
  }
  return n;
}

// Many writes waiting for one transaction: A holds a write transaction on TARVO and `waiting`
// links each send a write to TARVO that waits for it (posted, so that the benchmark does not need
// a thread a write). Meanwhile timed: a read on SKLAD, a new link's log-in and A's commit (goal:
// each within 1 s); then every write is found written, once. After every link has closed, the
// server's threads against its resting count (goal: at most a few more) and its memory.
bool MeasureManyWaiting(const std::string& address, int server_pid, int waiting, int resting) {
  CodesTable codes;
  const int threads_before = ThreadCount(server_pid);
  const long kib_before = ResidentKiB(server_pid);
  const int fds_before = DescriptorCount(server_pid);
  Remote a(address), c(address);
  const TjzHandle db_a = a.Open("TARVO"), db_c = c.Open("SKLAD"), db_c1 = c.Open("TARVO");
  if (!a.ok() || !c.ok()) return false;
  for (auto [remote, db, table] : {std::tuple{&a, db_a, "Zbozi"}, {&a, db_a, "Cekani"}, {&c, db_c, "Zbozi"}})
    if (remote->engine().CreateTable(db, true, table, 0, codes.dict) != 0) return false;
  const TjzHandle goods_a = a.Cursor(db_a, "Zbozi"), store_c = c.Cursor(db_c, "Zbozi");
  const TjzHandle waits_c = c.Cursor(db_c1, "Cekani");
  if (!a.ok() || !c.ok()) return false;
  if (a.engine().StartTransaction(db_a, false) != 0) return false;
  std::vector<std::uint8_t> ra = codes.Record("holder");
  if (a.engine().InsertCursorRecord(goods_a, 0, ra.data()) != 0) return false;

  // The waiting links, made and later freed each on the thread that made it.
  constexpr int kMakers = 32;
  std::atomic<int> posted{0}, failed{0};
  std::atomic<bool> release{false};
  const TjzMessageLayout* insert = FindMessageLayout(kMsgInsertCursorRecord);
  const auto start = Clock::now();
  std::vector<std::thread> makers;
  for (int m = 0; m < kMakers; ++m)
    makers.emplace_back([&, m] {
      std::vector<std::unique_ptr<Remote>> mine;
      for (int i = m; i < waiting; i += kMakers) {
        auto remote = std::make_unique<Remote>(address);
        const TjzHandle db = remote->Open("TARVO");
        std::int32_t cursor_id = 0;
        const TjzHandle cursor = remote->Cursor(db, "Cekani", &cursor_id);
        std::int32_t bookmark = 0;
        if (!remote->ok() || remote->engine().GetBookmarkSize(cursor, bookmark) != 0) {
          ++failed;
          continue;
        }
        const std::vector<std::uint8_t> record = codes.Record("w" + std::to_string(i));
        TjzRecordValues values(insert->request);
        // The server's id of the cursor (the engine's handle is the proxy's).
        values.Set("cursor id", cursor_id)
            .Set("record length", static_cast<std::int64_t>(record.size()))
            .Set("bookmark size", bookmark)
            .Set("lock type", 0)
            .SetBytes("record", record.data(), record.size());
        TjzRecord bytes;
        if (EncodeRecord(insert->request, values, bytes) != 0 ||
            remote->transport().Post(remote->transport().GetConnectionID(0), kMsgInsertCursorRecord,
                                     bytes.data(), static_cast<std::int32_t>(bytes.size()), 120000,
                                     kReplyModePostAndWait) != 0) {
          ++failed;
          continue;
        }
        ++posted;
        mine.push_back(std::move(remote));
      }
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      mine.clear();
    });
  while (posted.load() + failed.load() < waiting && Ms(start, Clock::now()) < 600000)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double setup_ms = Ms(start, Clock::now());
  // The last writes are at the server and set aside (the tests make this certain by a count).
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const int threads_waiting = ThreadCount(server_pid);
  const long kib_waiting = ResidentKiB(server_pid);
  const int fds_waiting = DescriptorCount(server_pid);
  bool ok = failed.load() == 0;
  std::vector<std::uint8_t> record(static_cast<std::size_t>(codes.dict.PhysicalRecordLength()));
  const double read = Timed([&] { return ReadFirst(c, store_c, record); }, &ok);
  const auto login_start = Clock::now();
  TjzLegacyTransport* fresh = nullptr;
  if (!LogIn(address, &fresh)) ok = false;
  const double login = Ms(login_start, Clock::now());
  fresh->Free();
  const double cpu_server = bench::ProcessCpuMicros(server_pid);
  const double commit = Timed([&] { return a.engine().CommitTransaction(db_a); }, &ok);
  // Every write goes through once the transaction has committed.
  const auto committed = Clock::now();
  std::int32_t count = 0;
  while (Ms(committed, Clock::now()) < 120000) {
    if (c.engine().GetTableRecordCount(waits_c, count) != 0) ok = false;
    if (count >= posted.load() || !ok) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double drained = Ms(committed, Clock::now());
  const double drain_cpu = (bench::ProcessCpuMicros(server_pid) - cpu_server) / 1000.0;
  if (count != posted.load()) ok = false;
  std::printf("%d writes waiting for one transaction (%d links set up in %.0f ms, %d failed):\n",
              posted.load(), posted.load(), setup_ms, failed.load());
  std::printf(
      "  read on another alias %.2f ms, a new log-in %.2f ms, the commit %.2f ms (goal: each within 1 s)\n",
      read, login, commit);
  std::printf("  all %d writes in after %.0f ms (server cpu %.0f ms); table holds %d\n", posted.load(),
              drained, drain_cpu, count);
  std::printf("  server threads: %d before, %d with the writes waiting", threads_before, threads_waiting);
  std::printf(", resident %ld KiB before, %ld KiB with them, descriptors %d before, %d with them\n",
              kib_before, kib_waiting, fds_before, fds_waiting);
  std::fflush(stdout);
  release = true;
  for (std::thread& t : makers) t.join();
  // The links have closed; the pool's idle threads end after their idle time-out.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  std::printf("  after the links closed: %d threads (resting count %d), resident %ld KiB, %d descriptors\n",
              ThreadCount(server_pid), resting, ResidentKiB(server_pid), DescriptorCount(server_pid));
  return ok;
}

// One raw link logged in (as the empty user) and verified: its client id and code table.
struct RawLoggedIn {
  std::uint32_t client_id = 0;
  std::uint8_t table[kCodeTableSize] = {};
};

std::vector<std::uint8_t> Header(std::int32_t msg_id, std::uint32_t client_id, std::uint32_t request_id,
                                 std::uint32_t total, std::size_t data_len, bool first, bool last) {
  std::vector<std::uint8_t> m(32 + data_len, 0);
  jzbytes::PutU32(m.data() + 0, static_cast<std::uint32_t>(msg_id));
  jzbytes::PutU32(m.data() + 4, static_cast<std::uint32_t>(m.size()));
  jzbytes::PutU32(m.data() + 8, total);
  jzbytes::PutU32(m.data() + 12, client_id);
  jzbytes::PutU32(m.data() + 16, request_id);
  jzbytes::PutU32(m.data() + 24, 5000);
  m[28] = first ? 1 : 0;
  m[29] = last ? 1 : 0;
  m[31] = 1;
  return m;
}

bool RawLogIn(bench::RawLink& link, RawLoggedIn* in) {
  // Message 15: the log-in record (empty user name twice, time-out, version), in clear.
  std::vector<std::uint8_t> login = Header(15, 1, 1, 72, 72, true, true);
  jzbytes::PutU32(login.data() + 32 + 64, 5000);
  jzbytes::PutU32(login.data() + 32 + 68, 21300);
  std::vector<std::uint8_t> reply;
  if (!link.Send(login) || !link.Receive(32 + 25, &reply) || jzbytes::GetU32(reply.data() + 20) != 0)
    return false;
  in->client_id = jzbytes::GetU32(reply.data() + 32);
  // The empty password's hash is 0: the code comes as it is.
  GenerateCodeTable(static_cast<std::int32_t>(jzbytes::GetU32(reply.data() + 32 + 8)), in->table);
  std::vector<std::uint8_t> verify = Header(9, in->client_id, 2, 0, 0, true, true);
  ScrambleBytes(in->table, verify.data(), static_cast<int>(verify.size()));
  if (!link.Send(verify) || !link.Receive(32, &reply)) return false;
  ScrambleBytes(in->table, reply.data(), static_cast<int>(reply.size()));
  return jzbytes::GetU32(reply.data() + 20) == 0;
}

// `links` logged-in links each send the first 32 bytes of a request announcing 16 MiB, and stay;
// the server's resident memory before, with them, and after they closed (goal: under 200 MB with
// them, and back near the start).
bool MeasurePartial(const std::string& address, int server_pid, int links) {
  const long before = ResidentKiB(server_pid);
  std::vector<std::unique_ptr<bench::RawLink>> open;
  int failed = 0;
  for (int i = 0; i < links; ++i) {
    auto link = std::make_unique<bench::RawLink>(address);
    RawLoggedIn in;
    if (!link->connected() || !RawLogIn(*link, &in)) {
      ++failed;
      continue;
    }
    // The diagnostic echo's id; any request id of a logged-in link would do.
    std::vector<std::uint8_t> part = Header(32000, in.client_id, 3, kMaxMessageDataLen, 32, true, false);
    ScrambleBytes(in.table, part.data(), static_cast<int>(part.size()));
    if (!link->Send(part)) ++failed;
    open.push_back(std::move(link));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const long with = ResidentKiB(server_pid);
  open.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const long after = ResidentKiB(server_pid);
  std::printf(
      "%d links each announcing a 16-MiB request and sending 32 bytes (%d failed): server resident %ld KiB "
      "before, %ld KiB with them (goal: under 200 MB), %ld KiB after they closed\n",
      links, failed, before, with, after);
  return failed == 0;
}

// A link of its own, logged in on the calling thread.
bool LogIn(const std::string& address, TjzLegacyTransport** made) {
  auto* transport = new TjzLegacyTransport(nullptr);
  transport->SetProtocol(ptTCPIP);
  transport->SetServerName("Jazmer@" + address);
  transport->Startup();
  TjzClientID id = 0;
  const bool ok = transport->EstablishConnection(TjzName(""), 0, kTimeout, id) == 0;
  *made = transport;
  return ok;
}

bool MeasureBurst(const std::string& address, int server_pid, int links) {
  const long before_kib = ResidentKiB(server_pid);
  std::atomic<int> logged_in{0}, failed{0};
  std::atomic<bool> go{false}, done{false};
  std::vector<std::thread> threads;
  const double cpu_server = bench::ProcessCpuMicros(server_pid);
  for (int i = 0; i < links; ++i)
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      TjzLegacyTransport* transport = nullptr;
      if (LogIn(address, &transport))
        ++logged_in;
      else
        ++failed;
      // The link stays, idle, until every one has been measured.
      while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      transport->Free();
    });
  // Every thread is waiting at the start line before the clock starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = Clock::now();
  go = true;
  while (logged_in.load() + failed.load() < links && Ms(start, Clock::now()) < 30000)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double took = Ms(start, Clock::now());
  const double server_cpu_ms = (bench::ProcessCpuMicros(server_pid) - cpu_server) / 1000.0;
  // Idle now: what the server holds for them.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long with_kib = ResidentKiB(server_pid);
  std::printf(
      "%d links opened at once: %d logged in, %d failed, the last after %.1f ms (server cpu %.1f ms)\n",
      links, logged_in.load(), failed.load(), took, server_cpu_ms);
  std::printf("server resident memory: %ld KiB before, %ld KiB with %d idle links: %.1f KiB a link\n",
              before_kib, with_kib, logged_in.load(),
              logged_in.load() > 0 ? static_cast<double>(with_kib - before_kib) / logged_in.load() : 0.0);
  done = true;
  for (std::thread& t : threads) t.join();
  return failed.load() == 0;
}

bool MeasureSequential(const std::string& address, int server_pid, int links) {
  const double cpu_bench = bench::OwnCpuMicros(), cpu_server = bench::ProcessCpuMicros(server_pid);
  const auto start = Clock::now();
  int failed = 0;
  for (int i = 0; i < links; ++i) {
    TjzLegacyTransport* transport = nullptr;
    if (!LogIn(address, &transport)) ++failed;
    transport->Free();
  }
  const double took = Ms(start, Clock::now());
  std::printf(
      "%d links opened one after another: %d failed, %.1f ms in all, %.2f ms a link (cpu bench %.1f ms, "
      "server "
      "%.1f ms)\n",
      links, failed, took, took / links, (bench::OwnCpuMicros() - cpu_bench) / 1000.0,
      (bench::ProcessCpuMicros(server_pid) - cpu_server) / 1000.0);
  return failed == 0;
}

// Each waiting link costs the benchmark two descriptors and the server three (its socket, and the
// database file and its log for the link's handle): the soft limit goes up to the hard one, which
// the server inherits.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::perror("serve_bench: setrlimit");
}

int Run(const Options& options) {
  if (options.waiting > 0 || options.partial > 0) RaiseDescriptorLimit();
  bench::ServerProgram server(JZ_SERVER_PROGRAM, options.address,
                              "[server]\nallow_empty_user = yes\nanswer_discovery = no\nsame_machine = no\n"
                              "serving_thread_idle_ms = 1000\nserving_threads_resting = " +
                                  std::to_string(kResting) +
                                  "\n"
                                  "[aliases]\nTARVO = tarvo.jzdb\nSKLAD = sklad.jzdb\n");
  std::string why;
  if (!server.WaitReady(&why)) {
    std::fprintf(stderr, "serve_bench: %s\n", why.c_str());
    return 1;
  }
  std::printf("address %s; jazmer-server in process %d\n", options.address.c_str(), server.Pid());
  bool ok = true;
  if (options.waiting == 0 && options.partial == 0) {
    ok = MeasureWait(options.address, server.Pid(), options.rounds);
    ok = MeasureBurst(options.address, server.Pid(), options.links) && ok;
    ok = MeasureSequential(options.address, server.Pid(), options.sequential) && ok;
  }
  if (options.waiting > 0)
    ok = MeasureManyWaiting(options.address, server.Pid(), options.waiting, kResting) && ok;
  if (options.partial > 0) ok = MeasurePartial(options.address, server.Pid(), options.partial) && ok;
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: serve_bench [--address A] [--rounds N] [--links N] [--sequential N] [--waiting N] "
                 "[--partial N]\n");
    return 2;
  }
  if (options.address.empty()) options.address = bench::DefaultAddress();
  return bench::RunWithUnits("serve_bench", [&] { return Run(options); });
}
