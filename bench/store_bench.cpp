// The server's table store: a restructure that adds a field to a table of 100,000 records, next to
// SQLite rebuilding the same table of plain columns with one more column, in the same run (run by
// the sqlite3 shell: only the server links SQLite); and a
// forward scan of the table by fetch-next through the jazmer-server program, per record, next to
// the link's own round trip (the diagnostic echo of a record's size). Prints each time and their
// ratio, and the server's peak memory after the scan and after a scan of a table a tenth the size.
//
//   store_bench [--records N] [--no-scan] [--address A]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/rawtcp.h"
#include "classlib/streams.h"
#include "engine-storage/jzstorage.h"
#include "engine/jzclreng.h"
#include "engine/jzinit.h"
#include "engine/jzlldict.h"
#include "engine/jzlllgcy.h"
#include "platform/bytes.h"
#include "server/tablestore.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// The address of jazmer-server: --address, or one of this process's own.
std::string server_address;
constexpr std::int32_t kTimeout = 60000;
constexpr std::int32_t kEchoMsg = 32000;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The table: a number, a code (short string of 10), a name (short string of 40), a price and a
// count, with indexes on the code (unique, without case) and on the count.
std::vector<std::uint8_t> Dictionary(bool extra) {
  TjzDataDictionary d(4096);
  d.AddField("ID", "", 8, 0, 0, false, nullptr);
  d.AddField("KOD", "", 46, 10, 0, false, nullptr);
  d.AddField("NAZEV", "", 46, 40, 0, false, nullptr);
  d.AddField("CENA", "", 11, 0, 0, false, nullptr);
  d.AddField("POCET", "", 8, 0, 0, false, nullptr);
  if (extra) d.AddField("POZN", "", 46, 20, 0, false, nullptr);
  const std::int32_t kod[] = {1};
  const std::int32_t pocet[] = {4};
  d.AddIndex("Kod", "", 0, kod, {}, false, true, true);
  d.AddIndex("Pocet", "", 0, pocet, {}, true, true, false);
  TMemoryStream s;
  d.WriteToStream(s);
  const auto* p = static_cast<const std::uint8_t*>(s.Memory());
  return std::vector<std::uint8_t>(p, p + s.Size());
}

struct Row {
  std::int32_t id;
  std::string kod, nazev;
  double cena;
  std::int32_t pocet;
};

std::vector<Row> Rows(int n) {
  std::vector<Row> rows;
  std::mt19937 random(100000);
  for (int i = 0; i < n; ++i)
    rows.push_back({i, "K" + std::to_string(i), "Zbozi cislo " + std::to_string(random() % 100000),
                    static_cast<double>(random() % 10000) / 100, static_cast<std::int32_t>(random() % 1000)});
  return rows;
}

Bytes Record(const Row& r) {
  Bytes b(4 + 11 + 41 + 8 + 4 + 1, 0);
  jzbytes::PutI32(b.data(), r.id);
  b[4] = static_cast<std::uint8_t>(r.kod.size());
  std::memcpy(b.data() + 5, r.kod.data(), r.kod.size());
  b[15] = static_cast<std::uint8_t>(r.nazev.size());
  std::memcpy(b.data() + 16, r.nazev.data(), r.nazev.size());
  jzbytes::PutF64(b.data() + 56, r.cena);
  jzbytes::PutI32(b.data() + 64, r.pocet);
  b[68] = 0xE0;  // no field NULL; the spare bits set
  return b;
}

// SQLite's own rebuild: the same rows as plain columns, the same indexes, one column more. The
// sqlite3 shell runs it; the time is the shell's own measure of the rebuild's statements
// (".timer on"), without the shell's start or the loading of the rows. Negative on failure.
double SqliteRebuild(const std::string& dir, const std::vector<Row>& rows) {
  {
    std::ofstream csv(dir + "/rows.csv");
    for (const Row& r : rows)
      csv << r.id + 1 << ',' << r.kod << ',' << r.nazev << ',' << r.cena << ',' << r.pocet << '\n';
    std::ofstream script(dir + "/rebuild.sql");
    script << "PRAGMA journal_mode=WAL;\n"
              "PRAGMA synchronous=NORMAL;\n"
              "CREATE TABLE t(id INTEGER PRIMARY KEY, kod TEXT, nazev TEXT, cena REAL, pocet INTEGER);\n"
              "CREATE UNIQUE INDEX t_kod ON t(kod COLLATE NOCASE);\n"
              "CREATE INDEX t_pocet ON t(pocet);\n"
              ".mode csv\n"
              ".import "
           << dir
           << "/rows.csv t\n"
              ".timer on\n"
              "BEGIN;\n"
              "CREATE TABLE t2(id INTEGER PRIMARY KEY, kod TEXT, nazev TEXT, cena REAL, pocet INTEGER, pozn "
              "TEXT);\n"
              "INSERT INTO t2 SELECT id, kod, nazev, cena, pocet, NULL FROM t ORDER BY id;\n"
              "DROP TABLE t;\n"
              "ALTER TABLE t2 RENAME TO t;\n"
              "CREATE UNIQUE INDEX t_kod ON t(kod COLLATE NOCASE);\n"
              "CREATE INDEX t_pocet ON t(pocet);\n"
              "COMMIT;\n"
              ".timer off\n"
              "SELECT 'rows', count(*) FROM t;\n";
  }
  const std::string command = "sqlite3 -bail " + dir + "/sqlite.db < " + dir + "/rebuild.sql 2>&1";
  FILE* shell = popen(command.c_str(), "r");
  if (shell == nullptr) return -1;
  double seconds = 0;
  long counted = -1;
  char line[512];
  while (std::fgets(line, sizeof line, shell) != nullptr) {
    double real = 0;
    if (std::sscanf(line, "Run Time: real %lf", &real) == 1) seconds += real;
    std::sscanf(line, "rows,%ld", &counted);
  }
  if (pclose(shell) != 0 || counted != static_cast<long>(rows.size())) {
    std::fprintf(stderr,
                 "store_bench: the sqlite3 shell's rebuild failed (is the sqlite3 package installed?)\n");
    return -1;
  }
  return seconds;
}

// Fills the alias file of a data directory with the table.
void FillStore(const std::string& path, const std::vector<Row>& rows, jzserver::StoredTable* table) {
  jzserver::TableStore store(std::make_shared<jzserver::StoreCatalog>(path));
  *table = store.CreateTable("Zbozi", Dictionary(false));
  store.Begin();
  for (const Row& r : rows) {
    Bytes b = Record(r);
    store.Insert(*table, b);
  }
  store.Commit();
}

long PeakKilobytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

struct Scan {
  double per_record = 0;
  double per_echo = 0;
  long peak_kb = 0;
};

// The table served by jazmer-server, read by fetch-next to its end through the client engine.
bool ScanThroughServer(const std::vector<Row>& rows, Scan* out) {
  bench::ServerProgram server(
      JZ_SERVER_PROGRAM, server_address,
      "[server]\nallow_empty_user = yes\ndiagnostics = yes\nanswer_discovery = no\nsame_machine = no\n"
      "[aliases]\nBENCH = bench.jzdb\n",
      [&](const std::string& dir) {
        jzserver::StoredTable table;
        FillStore(dir + "/bench.jzdb", rows, &table);
      });
  std::string why;
  if (!server.WaitReady(&why)) {
    std::fprintf(stderr, "store_bench: %s\n", why.c_str());
    return false;
  }
  std::unique_ptr<TjzLegacyTransport, void (*)(TjzLegacyTransport*)> transport(
      new TjzLegacyTransport(nullptr), [](TjzLegacyTransport* t) { t->Free(); });
  transport->SetProtocol(ptTCPIP);
  transport->SetServerName("Jazmer@" + server_address);
  transport->Startup();
  TJZRemoteServerEngine* engine = new TJZRemoteServerEngine(nullptr);
  engine->SetTransport(transport.get());
  TjzHandle client = 0, session = 0, db = 0, cursor = 0;
  const std::uint32_t hash = 0;
  TMemoryStream reply;
  bool ok = engine->AddClient(client, "", "", kTimeout, hash) == 0 &&
            engine->AddSession(client, kTimeout, session) == 0 &&
            engine->OpenDatabase(client, "BENCH", 0, 1, kTimeout, db) == 0 &&
            engine->OpenTableCursor(db, "Zbozi", 0, "", 0, 0, 1, kTimeout, cursor, &reply) == 0;
  if (ok) {
    Bytes record(69);
    std::size_t count = 0;
    const auto start = Clock::now();
    while (engine->FetchNextRecord(cursor, 0, record.data()) == 0) ++count;
    out->per_record = Seconds(Clock::now() - start) / static_cast<double>(count);
    ok = count == rows.size();
    out->peak_kb = PeakKilobytes(server.Pid());
    // The link's round trip with a reply of a record's size.
    Bytes echo(4);
    jzbytes::PutU32(echo.data(), 69);
    const int rounds = static_cast<int>(std::min<std::size_t>(rows.size(), 20000));
    const auto echo_start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      void* data = nullptr;
      std::int32_t length = 0;
      if (engine->ForwardRequest(client, kEchoMsg, kTimeout, echo.data(), 4, 0, data, length, 0) != 0)
        ok = false;
      if (data != nullptr) PoolFreeMem(data, length);
    }
    out->per_echo = Seconds(Clock::now() - echo_start) / rounds;
  }
  engine->SetTransport(nullptr);
  engine->Free();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int records = 100000;
  bool scan = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--records" && i + 1 < argc) records = std::atoi(argv[++i]);
    if (std::string(argv[i]) == "--no-scan") scan = false;
    if (std::string(argv[i]) == "--address" && i + 1 < argc) server_address = argv[++i];
  }
  if (server_address.empty()) server_address = bench::DefaultAddress();
  if (records < 10) records = 10;
  InstallStorageUnits();
  InitializeUnits();
  const std::vector<Row> rows = Rows(records);
  const std::string dir = "/tmp/jz-store-bench-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  // The restructure: the store's, then SQLite's own, on tables of the same rows.
  jzserver::StoredTable table;
  FillStore(dir + "/store.jzdb", rows, &table);
  double ours = 0;
  {
    jzserver::TableStore store(std::make_shared<jzserver::StoreCatalog>(dir + "/store.jzdb"));
    std::map<int, int> map = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}};
    const auto start = Clock::now();
    store.Restructure(table, Dictionary(true), map, nullptr);
    ours = Seconds(Clock::now() - start);
  }
  const double theirs = SqliteRebuild(dir, rows);
  if (theirs < 0) return 1;
  std::printf("%-44s %12s %12s %8s\n", "", "server", "baseline", "ratio");
  std::printf("%-44s %10.3f s %10.3f s %8.2f  (goal: at most 2)\n",
              ("restructure adding a field, " + std::to_string(records) + " records").c_str(), ours, theirs,
              ours / theirs);
  std::fflush(stdout);

  Scan big, small;
  if (!scan) {
    std::filesystem::remove_all(dir);
    FinalizeUnits();
    return 0;
  }
  if (!ScanThroughServer(rows, &big) ||
      !ScanThroughServer(std::vector<Row>(rows.begin(), rows.begin() + records / 10), &small)) {
    std::fprintf(stderr, "store_bench: the scan through jazmer-server failed\n");
    return 1;
  }
  std::printf("%-44s %9.1f us %9.1f us %8.2f  (baseline: the echo of a record's size)\n",
              "fetch-next through jazmer-server, per record", big.per_record * 1e6, big.per_echo * 1e6,
              big.per_record / big.per_echo);
  std::printf("%-44s %9ld kB %9ld kB %8.2f  (baseline: a tenth of the records)\n",
              "server peak memory after the scan", big.peak_kb, small.peak_kb,
              static_cast<double>(big.peak_kb) / static_cast<double>(small.peak_kb));
  std::filesystem::remove_all(dir);
  FinalizeUnits();
  return 0;
}
