// The updater's VAT loop (next, edit, post per item) through a table of the client library and
// the jazmer-server program, next to a libpq loop of SELECT and UPDATE by key per row against
// PostgreSQL on loopback, over the same number of items in the same run. Prints the time per
// item of each, their ratio, and the client's resident memory before and after the loop; then
// where the table loop's time goes: the engine requests it sends per item, by message, and the
// mean time of each from its send to its reply. The table loop runs twice, over TCP/IP and over
// the same-machine protocol (in a rendezvous directory of the run's own), each followed by an
// edit loop on one record (first, edit, post); the two are compared.
//
//   vat_bench [--items N] [--pg "libpq connection string"] [--no-pg] [--address A]

#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bench/rawtcp.h"
#include "bench/units.h"
#include "engine/jzclreng.h"
#include "engine/jzdb.h"
#include "engine/jzinit.h"
#include "engine/jzllbase.h"
#include "engine/jzlldict.h"
#include "engine/jzlllgcy.h"
#include "engine/jzllwsck.h"
#include "platform/bytes.h"
#include "platform/threads.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int32_t kEchoMsg = 32000;

template <typename T>
struct FreeDeleter {
  void operator()(T* object) const {
    if (object != nullptr) object->Free();
  }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeDeleter<T>>;

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// The client's transport, counting and timing every request by message id.
class CountingTransport : public TjzLegacyTransport {
 public:
  CountingTransport() : TjzLegacyTransport(nullptr) {}
  struct Tally {
    long count = 0;
    double seconds = 0;
  };
  std::map<std::int32_t, Tally> tallies;
  bool counting = false;

  std::int32_t Request(TjzClientID client_id, std::int32_t msg_id, std::int32_t timeout, const void* data,
                       std::int32_t data_len, TjzReplyCallback callback, std::intptr_t cookie) override {
    if (!counting)
      return TjzLegacyTransport::Request(client_id, msg_id, timeout, data, data_len, callback, cookie);
    const auto start = Clock::now();
    const std::int32_t code =
        TjzLegacyTransport::Request(client_id, msg_id, timeout, data, data_len, callback, cookie);
    Tally& t = tallies[msg_id];
    ++t.count;
    t.seconds += Seconds(start);
    return code;
  }
};

const char* MessageName(std::int32_t msg_id) {
  switch (msg_id) {
    case 1795:
      return "GetCursorBookmark";
    case 1796:
      return "SetToBookmark";
    case 2048:
      return "FetchRecord";
    case 2049:
      return "FetchNextRecord";
    case 2050:
      return "FetchPriorRecord";
    case 2051:
      return "ReleaseRecordLock";
    case 2054:
      return "ModifyCursorRecord";
    default:
      return "";
  }
}

// Returns the seconds of the loop, or a negative value when it failed.
// CPU time of a loop: this process's and its server's, in microseconds.
struct Cpu {
  double client = 0;
  double server = 0;
};

constexpr int kEditRounds = 1000;

// The table loop over one protocol; *edit_seconds the edit loop's time after it.
double JazmerLoop(const std::string& address, int server_pid, int items, TjzProtocolType protocol,
                  long* rss_before, long* rss_after, Cpu* cpu, double* edit_seconds) {
  std::printf("%s\n", protocol == ptTCPIP ? "over TCP/IP" : "over the same-machine protocol");
  Owned<CountingTransport> transport(new CountingTransport());
  transport->SetProtocol(protocol);
  transport->SetServerName("Jazmer@" + address);
  Owned<TJZRemoteServerEngine> engine(new TJZRemoteServerEngine(nullptr));
  engine->SetTransport(transport.get());
  Owned<TjzCommsEngine> client(new TjzCommsEngine(nullptr));
  client->SetCommsEngineName("BENCH");
  client->SetServerEngine(engine.get());
  Owned<TjzSession> session(new TjzSession(nullptr));
  session->SetSessionName("BENCH");
  session->SetClientName("BENCH");
  session->Open();
  Owned<TjzDatabase> database(new TjzDatabase(nullptr));
  database->SetDatabaseName("BENCHDB");
  database->SetSessionName("BENCH");
  database->SetAliasName("TARVO");
  database->Open();
  TjzDataDictionary dict(4096);
  dict.AddField("ID", "", 5, 0, 0, false, nullptr);
  dict.AddField("PRICE", "", 11, 0, 0, false, nullptr);
  dict.AddField("VAT", "", 11, 0, 0, false, nullptr);
  const std::int32_t id[] = {0};
  dict.AddIndex("ID", "", 0, id, {}, false, true, false);
  if (database->CreateTable(true, "Items", &dict) != 0) return -1;
  Owned<TjzTable> table(new TjzTable(nullptr));
  table->SetSessionName("BENCH");
  table->SetDatabaseName("BENCHDB");
  table->SetTableName("Items");
  table->SetIndexName("ID");
  table->Open();
  for (int i = 1; i <= items; ++i) table->AppendRecord({Variant(i), Variant(i * 0.5), Variant::Null()});
  *rss_before = ResidentKiB();
  transport->counting = true;
  const double client_cpu = bench::OwnCpuMicros(), server_cpu = bench::ProcessCpuMicros(server_pid);
  const auto start = Clock::now();
  for (table->First(); !table->Eof(); table->Next()) {
    table->Edit();
    table->FieldByName("VAT")->SetAsFloat(table->FieldByName("PRICE")->AsFloat() * 0.24);
    table->Post();
  }
  const double seconds = Seconds(start);
  cpu->client = bench::OwnCpuMicros() - client_cpu;
  cpu->server = bench::ProcessCpuMicros(server_pid) - server_cpu;
  transport->counting = false;
  *rss_after = ResidentKiB();
  long requests = 0;
  double in_requests = 0;
  std::printf("%-40s %12s %12s\n", "table loop, requests by message", "per item", "mean (us)");
  for (const auto& [msg_id, t] : transport->tallies) {
    requests += t.count;
    in_requests += t.seconds;
    std::printf("  %5d %-32s %12.2f %12.1f\n", msg_id, MessageName(msg_id), double(t.count) / items,
                t.seconds / t.count * 1e6);
  }
  std::printf("  %-38s %12.2f %12.1f\n", "all requests", double(requests) / items,
              in_requests / requests * 1e6);
  std::printf("  share of the loop's time spent waiting for replies: %.2f\n", in_requests / seconds);
  // The link's own round trip, a reply of a record's size (the server's diagnostic echo): what
  // a request costs without the server's work.
  std::uint8_t echo[4];
  jzbytes::PutU32(echo, static_cast<std::uint32_t>(table->PhysicalLength()));
  const int rounds = std::min(items, 20000);
  const auto echo_start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    void* data = nullptr;
    std::int32_t length = 0;
    if (engine->ForwardRequest(client->ClientID(), kEchoMsg, 10000, echo, 4, 0, data, length, 0) != 0)
      return -1;
    if (data != nullptr) PoolFreeMem(data, length);
  }
  std::printf("  %-38s %12s %12.1f\n", "the link's echo of a record's size", "",
              Seconds(echo_start) / rounds * 1e6);
  // One record edited again and again, as a shop's single edits are.
  const auto edit_start = Clock::now();
  for (int i = 0; i < kEditRounds; ++i) {
    table->First();
    table->Edit();
    table->FieldByName("VAT")->SetAsFloat(table->FieldByName("VAT")->AsFloat() + 1);
    table->Post();
  }
  *edit_seconds = Seconds(edit_start);
  std::printf("  %-38s %12s %12.1f\n", "edit loop (first, edit, post) per round", "",
              *edit_seconds / kEditRounds * 1e6);
  std::fflush(stdout);
  table.reset();
  database.reset();
  session.reset();
  client.reset();
  engine->SetTransport(nullptr);
  return seconds;
}

double PgLoop(int items, const std::string& conninfo, Cpu* cpu) {
  std::unique_ptr<PGconn, void (*)(PGconn*)> pg(PQconnectdb(conninfo.c_str()), PQfinish);
  if (PQstatus(pg.get()) != CONNECTION_OK) {
    std::fprintf(stderr, "vat_bench: PostgreSQL: %s", PQerrorMessage(pg.get()));
    return -1;
  }
  auto exec = [&](const char* sql) {
    PGresult* r = PQexec(pg.get(), sql);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) std::fprintf(stderr, "vat_bench: %s", PQerrorMessage(pg.get()));
    PQclear(r);
    return ok;
  };
  // The store writes each commit to its log and flushes it only at a checkpoint: a commit survives
  // the server's crash but not the machine's. PostgreSQL's session without a flush at each commit
  // is that durability.
  if (!exec("SET synchronous_commit = off")) return -1;
  auto show = [&](const char* setting) {
    PGresult* r = PQexec(pg.get(), (std::string("SHOW ") + setting).c_str());
    std::string value = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? PQgetvalue(r, 0, 0) : "?";
    PQclear(r);
    return value;
  };
  std::printf("PostgreSQL durability: synchronous_commit = %s, fsync = %s (the store flushes no commit)\n",
              show("synchronous_commit").c_str(), show("fsync").c_str());
  if (!exec("DROP TABLE IF EXISTS vat_bench_items") ||
      !exec("CREATE TABLE vat_bench_items (id integer PRIMARY KEY, price double precision, vat double "
            "precision)"))
    return -1;
  const std::string fill = "INSERT INTO vat_bench_items SELECT g, g * 0.5, NULL FROM generate_series(1, " +
                           std::to_string(items) + ") g";
  if (!exec(fill.c_str())) return -1;
  // Both statements parsed and planned once, as the store's are: each round trip then only binds
  // and runs its statement.
  for (const auto& [name, sql, params] :
       {std::tuple{"vat_select", "SELECT price FROM vat_bench_items WHERE id = $1", 1},
        std::tuple{"vat_update", "UPDATE vat_bench_items SET vat = $1 WHERE id = $2", 2}}) {
    PGresult* r = PQprepare(pg.get(), name, sql, params, nullptr);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) std::fprintf(stderr, "vat_bench: %s", PQerrorMessage(pg.get()));
    PQclear(r);
    if (!ok) return -1;
  }
  const int backend = PQbackendPID(pg.get());
  const double client_cpu = bench::OwnCpuMicros(), server_cpu = bench::ProcessCpuMicros(backend);
  const auto start = Clock::now();
  for (int i = 1; i <= items; ++i) {
    const std::string key = std::to_string(i);
    const char* select_args[] = {key.c_str()};
    PGresult* r = PQexecPrepared(pg.get(), "vat_select", 1, select_args, nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) {
      PQclear(r);
      return -1;
    }
    const std::string vat = std::to_string(std::strtod(PQgetvalue(r, 0, 0), nullptr) * 0.24);
    PQclear(r);
    const char* update_args[] = {vat.c_str(), key.c_str()};
    r = PQexecPrepared(pg.get(), "vat_update", 2, update_args, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!ok) return -1;
  }
  const double seconds = Seconds(start);
  cpu->client = bench::OwnCpuMicros() - client_cpu;
  cpu->server = bench::ProcessCpuMicros(backend) - server_cpu;
  exec("DROP TABLE vat_bench_items");
  return seconds;
}

int Run(const std::string& address, int items, const std::string& conninfo, bool pg_side) {
  char pattern[] = "/tmp/jz-vat-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::fprintf(stderr, "vat_bench: no rendezvous directory could be made\n");
    return 1;
  }
  const std::string rendezvous = pattern;
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove{rendezvous};
  // The bus of this process starts with the first same-machine transport, after this.
  setenv("JZ_SU_DIR", rendezvous.c_str(), 1);
  bench::ServerProgram server(
      JZ_SERVER_PROGRAM, address,
      "[server]\nallow_empty_user = yes\ndiagnostics = yes\nanswer_discovery = no\nsame_machine = yes\n"
      "[aliases]\nTARVO = tarvo.jzdb\n");
  std::string why;
  if (!server.WaitReady(&why)) {
    std::fprintf(stderr, "vat_bench: %s\n", why.c_str());
    return 1;
  }
  long rss_before = 0, rss_after = 0, local_rss_before = 0, local_rss_after = 0;
  Cpu jazmer_cpu, local_cpu, pg_cpu;
  double edit = 0, local_edit = 0;
  const double jazmer =
      JazmerLoop(address, server.Pid(), items, ptTCPIP, &rss_before, &rss_after, &jazmer_cpu, &edit);
  const double local = jazmer < 0 ? -1
                                  : JazmerLoop(address, server.Pid(), items, ptSingleUser, &local_rss_before,
                                               &local_rss_after, &local_cpu, &local_edit);
  if (jazmer < 0 || local < 0) {
    std::fprintf(stderr, "vat_bench: the table loop failed\n");
    return 1;
  }
  const double pg = pg_side ? PgLoop(items, conninfo, &pg_cpu) : 0;
  if (pg < 0) return 1;
  const double per_jazmer = jazmer / items * 1e6, per_local = local / items * 1e6, per_pg = pg / items * 1e6;
  auto both = [](const Cpu& cpu) { return cpu.client + cpu.server; };
  std::printf("%-40s %12s %12s %8s\n", "per item", "TCP/IP (us)", "same (us)", "ratio");
  std::printf("%-40s %12.1f %12.1f %8.2f\n", ("VAT loop, " + std::to_string(items) + " items").c_str(),
              per_jazmer, per_local, per_local / per_jazmer);
  std::printf("%-40s %12.1f %12.1f %8.2f   (client %.1f + server %.1f; client %.1f + server %.1f)\n",
              "CPU per item, both sides", both(jazmer_cpu) / items, both(local_cpu) / items,
              both(local_cpu) / both(jazmer_cpu), jazmer_cpu.client / items, jazmer_cpu.server / items,
              local_cpu.client / items, local_cpu.server / items);
  std::printf("%-40s %12.1f %12.1f %8.2f\n", "edit loop, per round", edit / kEditRounds * 1e6,
              local_edit / kEditRounds * 1e6, local_edit / edit);
  std::printf("goal: same machine / TCP/IP <= 1.2 for both loops\n");
  if (pg_side) {
    std::printf("%-40s %12s %12s %8s\n", "per item", "table (us)", "libpq (us)", "ratio");
    std::printf("%-40s %12.1f %12.1f %8.2f\n", ("VAT loop, " + std::to_string(items) + " items").c_str(),
                per_jazmer, per_pg, per_jazmer / per_pg);
    std::printf("%-40s %12.1f %12.1f %8.2f   (client %.1f + server %.1f; client %.1f + backend %.1f)\n",
                "CPU per item, both sides", both(jazmer_cpu) / items, both(pg_cpu) / items,
                both(jazmer_cpu) / both(pg_cpu), jazmer_cpu.client / items, jazmer_cpu.server / items,
                pg_cpu.client / items, pg_cpu.server / items);
    std::printf("goal: ratio <= 1.0\n");
  }
  std::printf(
      "client resident memory: %ld KiB before the loop, %ld KiB after (TCP/IP); %ld, %ld (same machine)\n",
      rss_before, rss_after, local_rss_before, local_rss_after);
  std::printf("goal: memory flat\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int items = 100000;
  std::string address;
  std::string conninfo = "host=127.0.0.1 dbname=postgres";
  bool pg_side = true;
  for (int i = 1; i < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--no-pg") {
      pg_side = false;
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "usage: vat_bench [--items N] [--pg CONNINFO] [--no-pg] [--address A]\n");
      return 2;
    }
    if (arg == "--items") {
      items = std::max(1, std::atoi(argv[i + 1]));
    } else if (arg == "--pg") {
      conninfo = argv[i + 1];
    } else if (arg == "--address") {
      address = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: vat_bench [--items N] [--pg CONNINFO] [--no-pg] [--address A]\n");
      return 2;
    }
  }
  if (address.empty()) address = bench::DefaultAddress();
  return bench::RunWithUnits("vat_bench", [&] { return Run(address, items, conninfo, pg_side); });
}
