// The cost of the link: one request and its reply through the whole client stack (the legacy
// transport, its worker thread, the TCP/IP protocol) and the jazmer-server program over loopback
// TCP, next to fair raw TCP anchors of the same bytes on the wire in the same run: a raw echo
// server in a process of its own, TCP_NODELAY on both ends, run blocking, with both ends on one
// CPU, and busy-polling. Beside them, the same requests through the same-machine protocol to the
// same server (window messages over the process bus) and its anchor, a raw Unix-domain datagram
// echo in a process of its own carrying the same bytes in datagrams of the protocol's largest
// message. It measures a ping-pong, a multi-part transfer, a message of two parts each way, and
// 1, 4 and 16 clients doing round trips in parallel (each a thread of its own, next to as many
// blocking raw clients). Prints the time per round of each, its ratio to the best TCP anchor, and
// the CPU time per round of both sides (this process and the server's).
//
//   link_bench [--address A] [--rounds N] [--size BYTES] [--bulk-rounds N] [--bulk-size BYTES]
//              [--parallel-ms MS] [--clients N (only the parallel run with N clients)]
//              [--side tcp|same (with --clients: that side alone, to watch one side's threads)]
//              [--cpu N (the one-CPU anchor's CPU)]

#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/rawtcp.h"
#include "bench/units.h"
#include "engine/jzhash.h"
#include "engine/jzinit.h"
#include "engine/jzlllgcy.h"
#include "engine/jzllwsck.h"
#include "platform/threads.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kEchoMsg = 32000;  // the server's diagnostic echo
constexpr int kHeader = 32;
constexpr int kPartData = 0x6000 - kHeader;
constexpr int kLocalPartData = 0x10000 - kHeader;  // the same-machine protocol's parts
constexpr std::int32_t kTimeout = 30000;
// Rounds are measured in blocks, the two sides taking turns, so that a drift of the machine's
// speed falls on both alike.
constexpr int kBlocks = 10;

struct Options {
  int rounds = 20000;
  int size = 64;
  int bulk_rounds = 200;
  int bulk_size = 1 << 20;
  int parallel_ms = 1000;  // per side and block of a parallel run
  int clients = 0;         // non-zero: only the parallel run with this many clients
  std::string side;        // with clients: "tcp" or "same" runs that side alone (no raw anchor)
  int cpu = -1;            // the raw anchor's one CPU; by default the one the benchmark starts on
  std::string address;     // the loopback address of both servers; by default one of this process's
};

struct Reply {
  std::int32_t error_code = -1;
  std::int32_t length = 0;
  // Copied out only for the check: in the timed rounds the reply is read where the stack delivers
  // it, as raw TCP's is read where its receives put it.
  bool keep = true;
  Bytes data;
};

void CaptureReply(std::int32_t msg_id, std::int32_t error_code, const void* data, std::intptr_t cookie,
                  std::int32_t length) {
  auto* reply = reinterpret_cast<Reply*>(cookie);
  reply->error_code = error_code;
  reply->length = data != nullptr ? length : 0;
  if (!reply->keep) return;
  if (data != nullptr && length > 0) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    reply->data.assign(bytes, bytes + length);
  } else {
    reply->data.clear();
  }
}

// The echo request of `data_size` bytes (at least 4) asking for `reply_size` bytes.
Bytes EchoRequest(int data_size, int reply_size) {
  Bytes request(static_cast<std::size_t>(std::max(data_size, 4)));
  for (std::size_t i = 4; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(i * 13);
  const std::uint32_t length = static_cast<std::uint32_t>(reply_size);
  std::memcpy(request.data(), &length, 4);
  return request;
}

// Bytes on the wire of a message of `data` bytes: its parts' headers and the data.
std::size_t WireBytes(int data, int part_data = kPartData) {
  const int parts = data == 0 ? 1 : (data + part_data - 1) / part_data;
  return static_cast<std::size_t>(data) + static_cast<std::size_t>(parts) * kHeader;
}

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// One way of doing a round, measured in blocks taking turns with the others.
struct Side {
  std::string name;
  std::function<bool()> round;
  int server_pid = -1;
  int pin_cpu = -1;  // the measuring thread stays on this CPU during the side's blocks
  Clock::duration time{};
  double client_cpu = 0;  // microseconds, this process
  double server_cpu = 0;  // microseconds, the server's process
  long rounds = 0;
  double Us() const { return rounds > 0 ? Micros(time) / static_cast<double>(rounds) : 0; }
  double CpuUs() const { return rounds > 0 ? (client_cpu + server_cpu) / static_cast<double>(rounds) : 0; }
};

// The fair raw TCP anchors: blocking, both ends on one CPU, busy-polling; each its own connection
// to the raw echo process. Beside them the same-machine anchor, a raw Unix-domain datagram echo.
struct Anchors {
  std::unique_ptr<bench::RawEchoClient> blocking, pinned, busy;
  std::unique_ptr<bench::RawDatagramEchoClient> local;
  int server_pid = -1;
  int local_pid = -1;
  int cpu = -1;
};

// A logged-in client of the stack.
struct StackClient {
  TjzLegacyTransport* transport = nullptr;
  TjzClientID id = 0;
};

// What Measure found: the TCP/IP stack's time and CPU per round, the best raw anchor's and the
// blocking one's; the same-machine stack's and its datagram anchor's.
struct Result {
  double stack_us = 0, stack_cpu_us = 0;
  double best_raw_us = 0;
  std::string best_raw;
  double blocking_us = 0, blocking_cpu_us = 0;
  double local_us = 0, local_cpu_us = 0;
  double datagram_us = 0, datagram_cpu_us = 0;
};

// A round through the stack of `request`, whose reply must be `reply_size` bytes; checked once
// here, byte for byte, outside the timed loops.
std::function<bool()> StackRound(const char* what, const StackClient& client, const Bytes& request,
                                 int reply_size, Reply* reply) {
  auto round = [&client, &request, reply_size, reply] {
    return client.transport->Request(client.id, kEchoMsg, kTimeout, request.data(),
                                     static_cast<std::int32_t>(request.size()), CaptureReply,
                                     reinterpret_cast<std::intptr_t>(reply)) == 0 &&
           reply->length == reply_size;
  };
  reply->keep = true;
  if (!round() || reply->data.size() != static_cast<std::size_t>(reply_size)) {
    std::fprintf(stderr, "link_bench: %s: the echo through the stack failed (%d)\n", what, reply->error_code);
    return nullptr;
  }
  const std::size_t pattern = request.size() - 4;
  for (int i = 0; i < reply_size; ++i) {
    const std::size_t at = static_cast<std::size_t>(i);
    const std::uint8_t expected =
        pattern == 0 ? static_cast<std::uint8_t>(i % 251) : request[4 + at % pattern];
    if (reply->data[at] != expected) {
      std::fprintf(stderr, "link_bench: %s: the echo came back wrong at byte %d\n", what, i);
      return nullptr;
    }
  }
  reply->keep = false;
  return round;
}

bool Measure(const char* what, int rounds, const StackClient& tcp, const StackClient& local, int server_pid,
             const Bytes& request, int reply_size, Anchors& anchors, Result* out) {
  Reply reply, local_reply;
  Bytes answer;
  const std::size_t raw_request = WireBytes(static_cast<int>(request.size()));
  const std::size_t raw_answer = WireBytes(reply_size);
  const std::size_t datagram_request = WireBytes(static_cast<int>(request.size()), kLocalPartData);
  const std::size_t datagram_answer = WireBytes(reply_size, kLocalPartData);
  std::function<bool()> stack_round = StackRound(what, tcp, request, reply_size, &reply);
  std::function<bool()> local_round = StackRound(what, local, request, reply_size, &local_reply);
  if (!stack_round || !local_round) return false;
  auto raw_round = [&](bench::RawEchoClient& raw) {
    return [&] { return raw.Round(raw_request, raw_answer, &answer); };
  };
  std::vector<Side> sides;
  sides.push_back({"client stack, TCP/IP", stack_round, server_pid});
  sides.push_back({"raw TCP, blocking", raw_round(*anchors.blocking), anchors.server_pid});
  sides.push_back({"raw TCP, one CPU (" + std::to_string(anchors.cpu) + ")", raw_round(*anchors.pinned),
                   anchors.server_pid, anchors.cpu});
  sides.push_back({"raw TCP, busy-polling", raw_round(*anchors.busy), anchors.server_pid});
  sides.push_back({"client stack, same machine", local_round, server_pid});
  sides.push_back({"raw Unix datagrams, blocking",
                   [&] { return anchors.local->Round(datagram_request, datagram_answer, &answer); },
                   anchors.local_pid});
  for (Side& side : sides) {
    bench::PinnedThread pin(side.pin_cpu);
    if (!side.round()) {
      std::fprintf(stderr, "link_bench: %s: %s failed\n", what, side.name.c_str());
      return false;
    }
    for (int i = 0; i < std::max(rounds / 20, 5); ++i) side.round();  // warm-up
  }
  const int per_block = std::max(rounds / kBlocks, 1);
  for (int block = 0; block < kBlocks; ++block) {
    // Each block starts with another side, so that none always follows the same one.
    for (std::size_t k = 0; k < sides.size(); ++k) {
      Side& side = sides[(k + static_cast<std::size_t>(block)) % sides.size()];
      bench::PinnedThread pin(side.pin_cpu);
      const double client_cpu = bench::OwnCpuMicros();
      const double server_cpu = bench::ProcessCpuMicros(side.server_pid);
      const Clock::time_point start = Clock::now();
      for (int i = 0; i < per_block; ++i)
        if (!side.round()) return false;
      side.time += Clock::now() - start;
      side.client_cpu += bench::OwnCpuMicros() - client_cpu;
      side.server_cpu += bench::ProcessCpuMicros(side.server_pid) - server_cpu;
      side.rounds += per_block;
    }
  }
  const Side* best = &sides[1];
  for (std::size_t k = 2; k < 4; ++k)
    if (sides[k].Us() < best->Us()) best = &sides[k];
  std::printf("%s (%ld rounds a side; %zu + %zu bytes on the wire, %zu + %zu on the same machine)\n", what,
              sides[0].rounds, raw_request, raw_answer, datagram_request, datagram_answer);
  for (const Side& side : sides)
    std::printf("  %-30s %10.1f us  %8.2f   cpu %8.1f us (client %.1f, server %.1f)\n", side.name.c_str(),
                side.Us(), side.Us() / best->Us(), side.CpuUs(),
                side.client_cpu / static_cast<double>(side.rounds),
                side.server_cpu / static_cast<double>(side.rounds));
  out->stack_us = sides[0].Us();
  out->stack_cpu_us = sides[0].CpuUs();
  out->best_raw_us = best->Us();
  out->best_raw = best->name;
  out->blocking_us = sides[1].Us();
  out->blocking_cpu_us = sides[1].CpuUs();
  out->local_us = sides[4].Us();
  out->local_cpu_us = sides[4].CpuUs();
  out->datagram_us = sides[5].Us();
  out->datagram_cpu_us = sides[5].CpuUs();
  std::printf("  stack / best raw (%s): %.2f; stack / blocking raw: %.2f; CPU stack / blocking raw: %.2f\n",
              best->name.c_str(), out->stack_us / out->best_raw_us, out->stack_us / out->blocking_us,
              out->stack_cpu_us / out->blocking_cpu_us);
  std::printf("  same machine / TCP/IP stack: %.2f, CPU %.2f; same machine / raw datagrams: %.2f, CPU %.2f\n",
              out->local_us / out->stack_us, out->local_cpu_us / out->stack_cpu_us,
              out->local_us / out->datagram_us, out->local_cpu_us / out->datagram_cpu_us);
  std::fflush(stdout);
  return true;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    if (arg == "--address") {
      options->address = argv[++i];
      continue;
    }
    if (arg == "--side") {
      options->side = argv[++i];
      if (options->side != "tcp" && options->side != "same") return false;
      continue;
    }
    const int value = std::atoi(argv[++i]);
    if (value <= 0 && !(arg == "--cpu" && std::strcmp(argv[i], "0") == 0)) return false;
    if (arg == "--rounds")
      options->rounds = value;
    else if (arg == "--size")
      options->size = std::max(value, 4);
    else if (arg == "--bulk-rounds")
      options->bulk_rounds = value;
    else if (arg == "--bulk-size")
      options->bulk_size = value;
    else if (arg == "--parallel-ms")
      options->parallel_ms = value;
    else if (arg == "--clients")
      options->clients = value;
    else if (arg == "--cpu")
      options->cpu = value;
    else
      return false;
  }
  return true;
}

using Transport = std::unique_ptr<TjzLegacyTransport, void (*)(TjzLegacyTransport*)>;

// A client of its own (transport, worker thread, link), logged in; null when that failed.
Transport LogIn(const std::string& address, TjzClientID* id, TjzProtocolType protocol = ptTCPIP) {
  Transport client(new TjzLegacyTransport(nullptr), [](TjzLegacyTransport* t) { t->Free(); });
  client->SetProtocol(protocol);
  client->SetServerName("Jazmer@" + address);
  client->Startup();
  const std::int32_t login = client->EstablishConnection(TjzName(""), 0, kTimeout, *id);
  if (login != 0) {
    std::fprintf(stderr, "link_bench: the log-in failed (%d)\n", login);
    return Transport(nullptr, [](TjzLegacyTransport*) {});
  }
  return client;
}

// Runs `round` on `threads` threads at once for `ms` milliseconds; the rounds done by all.
template <typename Round>
long RoundsInParallel(int threads, int ms, const Round& round) {
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      long done = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!round(t)) {
          failed.store(true);
          break;
        }
        ++done;
      }
      total.fetch_add(done);
    });
  }
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  stop.store(true);
  for (std::thread& worker : workers) worker.join();
  return failed.load() ? -1 : total.load();
}

// `count` clients in parallel doing ping-pongs of `size` data bytes over TCP/IP, as many over the
// same-machine protocol, and as many blocking raw TCP clients of the raw echo process.
bool MeasureParallel(const std::string& address, int server_pid, const bench::RawEchoServer& raw_server,
                     int count, int size, int ms, const std::string& side = "") {
  struct Clients {
    std::vector<Transport> transports;
    std::vector<TjzClientID> ids;
    std::vector<Reply> replies;
  };
  Clients tcp, local;
  std::vector<std::unique_ptr<bench::RawEchoClient>> raws;
  for (Clients* clients : {&tcp, &local}) {
    clients->ids.resize(static_cast<std::size_t>(count));
    clients->replies.resize(static_cast<std::size_t>(count));
  }
  for (int i = 0; i < count; ++i) {
    const auto at = static_cast<std::size_t>(i);
    tcp.transports.push_back(LogIn(address, &tcp.ids[at]));
    local.transports.push_back(LogIn(address, &local.ids[at], ptSingleUser));
    if (!tcp.transports.back() || !local.transports.back()) return false;
    raws.push_back(std::make_unique<bench::RawEchoClient>(address, raw_server.port()));
    if (!raws.back()->connected()) {
      std::fprintf(stderr, "link_bench: a raw client could not connect\n");
      return false;
    }
  }
  const Bytes request = EchoRequest(size, size);
  const std::size_t raw_size = WireBytes(size);
  std::vector<Bytes> answers(static_cast<std::size_t>(count));
  auto stack_round = [&](Clients& clients) {
    return [&clients, &request, size](int t) {
      const auto at = static_cast<std::size_t>(t);
      const std::int32_t code = clients.transports[at]->Request(
          clients.ids[at], kEchoMsg, kTimeout, request.data(), static_cast<std::int32_t>(request.size()),
          CaptureReply, reinterpret_cast<std::intptr_t>(&clients.replies[at]));
      if (code == 0 && clients.replies[at].data.size() == static_cast<std::size_t>(size)) return true;
      std::fprintf(stderr, "link_bench: client %d: request code %d, reply error %d, %zu reply bytes\n", t,
                   code, clients.replies[at].error_code, clients.replies[at].data.size());
      return false;
    };
  };
  const auto tcp_round = stack_round(tcp);
  const auto local_round = stack_round(local);
  auto raw_round = [&](int t) {
    const auto at = static_cast<std::size_t>(t);
    return raws[at]->Round(raw_size, raw_size, &answers[at]);
  };
  long stack = 0, local_rounds = 0, raw = 0;
  double stack_cpu = 0, local_cpu = 0, raw_cpu = 0;  // microseconds, both sides
  auto timed = [&](int pid, auto& round, long* rounds, double* cpu) {
    const double before = bench::OwnCpuMicros() + bench::ProcessCpuMicros(pid);
    const long done = RoundsInParallel(count, ms, round);
    *cpu += bench::OwnCpuMicros() + bench::ProcessCpuMicros(pid) - before;
    if (done < 0) return false;
    *rounds += done;
    return true;
  };
  constexpr int kParallelBlocks = 2;
  for (int block = 0; block < kParallelBlocks; ++block) {
    if ((side != "same" && !timed(server_pid, tcp_round, &stack, &stack_cpu)) ||
        (side != "tcp" && !timed(server_pid, local_round, &local_rounds, &local_cpu)) ||
        (side.empty() && !timed(raw_server.Pid(), raw_round, &raw, &raw_cpu))) {
      std::fprintf(stderr, "link_bench: %d clients: a round failed\n", count);
      return false;
    }
  }
  const double seconds = kParallelBlocks * ms / 1000.0;
  const double stack_rate = static_cast<double>(stack) / seconds;
  const double local_rate = static_cast<double>(local_rounds) / seconds;
  const double raw_rate = static_cast<double>(raw) / seconds;
  auto per_round = [](double cpu, long rounds) {
    return rounds > 0 ? cpu / static_cast<double>(rounds) : 0.0;
  };
  const std::string name = std::to_string(count) + (count == 1 ? " client" : " clients") + " in parallel";
  std::printf(
      "%-24s stack %8.0f /s, raw TCP blocking %8.0f /s: share %.2f; cpu per round %.1f us vs %.1f us\n"
      "%-24s same machine %8.0f /s: %.2f of the TCP/IP stack's; cpu per round %.1f us\n",
      name.c_str(), stack_rate, raw_rate, raw_rate > 0 ? stack_rate / raw_rate : 0.0,
      per_round(stack_cpu, stack), per_round(raw_cpu, raw), "", local_rate,
      stack_rate > 0 ? local_rate / stack_rate : 0.0, per_round(local_cpu, local_rounds));
  std::fflush(stdout);
  return true;
}

// A private rendezvous directory for the same-machine protocol of this run (the bus and the
// server find each other there, and nobody else's), removed at the end.
class RendezvousDirectory {
 public:
  RendezvousDirectory() {
    char pattern[] = "/tmp/jz-link-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    path_ = pattern;
    setenv("JZ_SU_DIR", path_.c_str(), 1);
  }
  ~RendezvousDirectory() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int Run(const Options& options, const RendezvousDirectory& rendezvous) {
  if (rendezvous.path().empty()) {
    std::fprintf(stderr, "link_bench: no rendezvous directory could be made\n");
    return 1;
  }
  bench::ServerProgram server(
      JZ_SERVER_PROGRAM, options.address,
      "[server]\nallow_empty_user = yes\ndiagnostics = yes\nanswer_discovery = no\nsame_machine = yes\n");
  std::string why;
  if (!server.WaitReady(&why)) {
    std::fprintf(stderr, "link_bench: %s\n", why.c_str());
    return 1;
  }
  bench::RawEchoServer raw_server(options.address);
  if (!raw_server.listening()) {
    std::fprintf(stderr, "link_bench: the raw echo could not be set up on %s\n", options.address.c_str());
    return 1;
  }
  bench::RawDatagramEchoServer datagram_server(rendezvous.path());
  if (!datagram_server.listening()) {
    std::fprintf(stderr, "link_bench: the raw datagram echo could not be set up in %s\n",
                 rendezvous.path().c_str());
    return 1;
  }
  std::printf(
      "address %s; raw TCP echo in process %d (port %u), raw datagram echo in process %d, jazmer-server in "
      "process %d, same machine in %s\n",
      options.address.c_str(), raw_server.Pid(), static_cast<unsigned>(raw_server.port()),
      datagram_server.Pid(), server.Pid(), rendezvous.path().c_str());

  if (options.clients > 0)
    return MeasureParallel(options.address, server.Pid(), raw_server, options.clients, options.size,
                           options.parallel_ms, options.side)
               ? 0
               : 1;

  Anchors anchors;
  anchors.server_pid = raw_server.Pid();
  anchors.cpu = options.cpu >= 0 ? options.cpu : sched_getcpu();
  anchors.blocking = std::make_unique<bench::RawEchoClient>(options.address, raw_server.port());
  anchors.pinned = std::make_unique<bench::RawEchoClient>(options.address, raw_server.port(),
                                                          bench::RawMode::kPinned, anchors.cpu);
  anchors.busy =
      std::make_unique<bench::RawEchoClient>(options.address, raw_server.port(), bench::RawMode::kBusyPoll);
  anchors.local = std::make_unique<bench::RawDatagramEchoClient>(datagram_server, kLocalPartData + kHeader);
  anchors.local_pid = datagram_server.Pid();
  if (!anchors.blocking->connected() || !anchors.pinned->connected() || !anchors.busy->connected() ||
      !anchors.local->connected()) {
    std::fprintf(stderr, "link_bench: a raw client could not connect\n");
    return 1;
  }
  StackClient tcp, local;
  Transport client = LogIn(options.address, &tcp.id);
  Transport local_client = LogIn(options.address, &local.id, ptSingleUser);
  if (!client || !local_client) return 1;
  tcp.transport = client.get();
  local.transport = local_client.get();

  std::printf("per round: time, its ratio to the best raw anchor, CPU of both sides\n");
  std::fflush(stdout);
  Result small, bulk, two_part;
  const std::string small_name = "ping-pong, " + std::to_string(options.size) + " data bytes";
  const std::string bulk_name = "transfer, " + std::to_string(options.bulk_size) + "-byte reply";
  if (!Measure(small_name.c_str(), options.rounds, tcp, local, server.Pid(),
               EchoRequest(options.size, options.size), options.size, anchors, &small))
    return 1;
  if (!Measure(bulk_name.c_str(), options.bulk_rounds, tcp, local, server.Pid(),
               EchoRequest(4, options.bulk_size), options.bulk_size, anchors, &bulk))
    return 1;
  // One byte more than a TCP/IP part holds: a part of 0x6000 bytes and one of 33, each way.
  if (!Measure("two-part echo, 24545 data bytes", std::max(options.rounds / 20, 50), tcp, local, server.Pid(),
               EchoRequest(kPartData + 1, kPartData + 1), kPartData + 1, anchors, &two_part))
    return 1;
  client.reset();
  local_client.reset();
  anchors = Anchors{};
  for (int count : {1, 4, 16})
    if (!MeasureParallel(options.address, server.Pid(), raw_server, count, options.size, options.parallel_ms))
      return 1;
  std::printf(
      "summary: ping-pong %.2f of the best raw (goal <= 2, aim 1.5), CPU %.2f of blocking raw's (<= 1.5); "
      "transfer %.2f of the best raw (<= 2), CPU %.2f (<= 3); two-part echo %.2f of blocking raw (<= 3)\n",
      small.stack_us / small.best_raw_us, small.stack_cpu_us / small.blocking_cpu_us,
      bulk.stack_us / bulk.best_raw_us, bulk.stack_cpu_us / bulk.blocking_cpu_us,
      two_part.stack_us / two_part.blocking_us);
  std::printf(
      "summary, same machine: ping-pong %.2f of the TCP/IP stack (goal <= 1), %.2f of raw datagrams (aim <= "
      "2), "
      "CPU %.2f of the TCP/IP stack's (<= 1.5); transfer %.2f of the TCP/IP stack, CPU %.2f\n",
      small.local_us / small.stack_us, small.local_us / small.datagram_us,
      small.local_cpu_us / small.stack_cpu_us, bulk.local_us / bulk.stack_us,
      bulk.local_cpu_us / bulk.stack_cpu_us);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int exit_code = 0;
  if (bench::RunRawEchoServerIfAsked(argc, argv, &exit_code)) return exit_code;
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(
        stderr,
        "usage: link_bench [--address A] [--rounds N] [--size BYTES] [--bulk-rounds N] [--bulk-size BYTES] "
        "[--parallel-ms MS] [--clients N [--side tcp|same]] [--cpu N]\n");
    return 2;
  }
  if (options.address.empty()) options.address = bench::DefaultAddress();
  // Made before the units start, so that the bus of this process and the server both use it.
  const RendezvousDirectory rendezvous;
  return bench::RunWithUnits("link_bench", [&] { return Run(options, rendezvous); });
}
