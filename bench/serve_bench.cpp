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
//   serve_bench [--address A] [--rounds N] [--links N] [--sequential N]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/rawtcp.h"
#include "bench/remote.h"
#include "bench/units.h"
#include "classlib/streams.h"
#include "engine/jzclreng.h"
#include "engine/jzinit.h"
#include "engine/jzlldict.h"
#include "engine/jzlllgcy.h"
#include "engine/jzllwsck.h"
#include "platform/threads.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int32_t kTimeout = bench::kEngineTimeout;

struct Options {
  std::string address;
  int rounds = 5;
  int links = 500;
  int sequential = 1000;
};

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
    else
      return false;
  }
  return true;
}

double Ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

long ResidentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

using bench::CodesTable;
using bench::Remote;

template <typename F>
double Timed(F&& f, bool* ok) {
  const auto start = Clock::now();
  if (f() != 0) *ok = false;
  return Ms(start, Clock::now());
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
    const double read = Timed(
        [&] {
          c.engine().SetToBegin(goods_c);
          const std::int32_t rc = c.engine().FetchNextRecord(goods_c, 0, record.data());
          return rc == 0 || rc == 8706 ? 0 : rc;
        },
        &ok);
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

int Run(const Options& options) {
  bench::ServerProgram server(JZ_SERVER_PROGRAM, options.address,
                              "[server]\nallow_empty_user = yes\nanswer_discovery = no\nsame_machine = no\n"
                              "[aliases]\nTARVO = tarvo.jzdb\nSKLAD = sklad.jzdb\n");
  std::string why;
  if (!server.WaitReady(&why)) {
    std::fprintf(stderr, "serve_bench: %s\n", why.c_str());
    return 1;
  }
  std::printf("address %s; jazmer-server in process %d\n", options.address.c_str(), server.Pid());
  bool ok = MeasureWait(options.address, server.Pid(), options.rounds);
  ok = MeasureBurst(options.address, server.Pid(), options.links) && ok;
  ok = MeasureSequential(options.address, server.Pid(), options.sequential) && ok;
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr, "usage: serve_bench [--address A] [--rounds N] [--links N] [--sequential N]\n");
    return 2;
  }
  if (options.address.empty()) options.address = bench::DefaultAddress();
  return bench::RunWithUnits("serve_bench", [&] { return Run(options); });
}
