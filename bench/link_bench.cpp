// The cost of the link: one request and its reply through the whole client stack (the legacy
// transport, its worker thread, the TCP/IP protocol) and the jazmer-server program over loopback
// TCP, next to a raw TCP ping-pong of the same size in the same run; and a multi-part transfer next
// to raw TCP moving the same bytes; a message of two parts each way; and 1, 4 and 16 clients doing
// round trips in parallel, each in a thread of its own, next to as many raw TCP clients against a
// thread-per-connection echo. Prints the time per round of each and their ratio, and the aggregate
// rounds per second of the parallel runs.
//
//   link_bench [--rounds N] [--size BYTES] [--bulk-rounds N] [--bulk-size BYTES] [--parallel-ms MS]
//              [--clients N]   (only the parallel run with N clients)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/rawtcp.h"
#include "engine/jzhash.h"
#include "engine/jzinit.h"
#include "engine/jzlllgcy.h"
#include "engine/jzllwsck.h"
#include "platform/threads.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr const char* kServerAddress = "127.0.42.1";
constexpr const char* kRawAddress = "127.0.42.2";
constexpr std::uint16_t kRawPort = 25445;
constexpr std::int32_t kEchoMsg = 32000;  // the server's diagnostic echo
constexpr int kHeader = 32;
constexpr int kPartData = 0x6000 - kHeader;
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
};

struct Reply {
  std::int32_t error_code = -1;
  Bytes data;
};

void CaptureReply(std::int32_t msg_id, std::int32_t error_code, const void* data, std::intptr_t cookie,
                  std::int32_t length) {
  auto* reply = reinterpret_cast<Reply*>(cookie);
  reply->error_code = error_code;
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
std::size_t WireBytes(int data) {
  const int parts = data == 0 ? 1 : (data + kPartData - 1) / kPartData;
  return static_cast<std::size_t>(data) + static_cast<std::size_t>(parts) * kHeader;
}

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

struct Pair {
  double stack_us = 0;
  double raw_us = 0;
};

bool Measure(const char* what, int rounds, TjzLegacyTransport& client, TjzClientID id, const Bytes& request,
             int reply_size, bench::RawEchoClient& raw, Pair* out) {
  Reply reply;
  Bytes answer;
  const std::size_t raw_request = WireBytes(static_cast<int>(request.size()));
  const std::size_t raw_answer = WireBytes(reply_size);
  auto stack_round = [&] {
    return client.Request(id, kEchoMsg, kTimeout, request.data(), static_cast<std::int32_t>(request.size()),
                          CaptureReply, reinterpret_cast<std::intptr_t>(&reply)) == 0;
  };
  // Checked once, outside the timed loops.
  if (!stack_round() || reply.data.size() != static_cast<std::size_t>(reply_size)) {
    std::fprintf(stderr, "link_bench: %s: the echo through the stack failed (%d)\n", what, reply.error_code);
    return false;
  }
  const std::size_t pattern = request.size() - 4;
  for (int i = 0; i < reply_size; ++i) {
    const std::size_t at = static_cast<std::size_t>(i);
    const std::uint8_t expected =
        pattern == 0 ? static_cast<std::uint8_t>(i % 251) : request[4 + at % pattern];
    if (reply.data[at] != expected) {
      std::fprintf(stderr, "link_bench: %s: the echo came back wrong at byte %d\n", what, i);
      return false;
    }
  }
  if (!raw.Round(raw_request, raw_answer, &answer)) {
    std::fprintf(stderr, "link_bench: %s: the raw echo failed\n", what);
    return false;
  }
  // Warm-up.
  for (int i = 0; i < std::max(rounds / 20, 5); ++i) {
    stack_round();
    raw.Round(raw_request, raw_answer, &answer);
  }
  Clock::duration stack{};
  Clock::duration direct{};
  const int per_block = std::max(rounds / kBlocks, 1);
  for (int block = 0; block < kBlocks; ++block) {
    Clock::time_point start = Clock::now();
    for (int i = 0; i < per_block; ++i)
      if (!stack_round()) return false;
    stack += Clock::now() - start;
    start = Clock::now();
    for (int i = 0; i < per_block; ++i)
      if (!raw.Round(raw_request, raw_answer, &answer)) return false;
    direct += Clock::now() - start;
  }
  const int total = per_block * kBlocks;
  out->stack_us = Micros(stack) / total;
  out->raw_us = Micros(direct) / total;
  std::printf("%-34s %10.1f us %10.1f us %8.2f   (%d rounds; %zu + %zu bytes on the wire)\n", what,
              out->stack_us, out->raw_us, out->stack_us / out->raw_us, total, raw_request, raw_answer);
  return true;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const int value = std::atoi(argv[++i]);
    if (value <= 0) return false;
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
    else
      return false;
  }
  return true;
}

using Transport = std::unique_ptr<TjzLegacyTransport, void (*)(TjzLegacyTransport*)>;

// A client of its own (transport, worker thread, link), logged in; null when that failed.
Transport LogIn(TjzClientID* id) {
  Transport client(new TjzLegacyTransport(nullptr), [](TjzLegacyTransport* t) { t->Free(); });
  client->SetProtocol(ptTCPIP);
  client->SetServerName(std::string("Jazmer@") + kServerAddress);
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

// `count` clients in parallel doing ping-pongs of `size` data bytes, and as many raw TCP clients.
bool MeasureParallel(int count, int size, int ms) {
  std::vector<Transport> clients;
  std::vector<TjzClientID> ids(static_cast<std::size_t>(count));
  std::vector<std::unique_ptr<bench::RawEchoClient>> raws;
  for (int i = 0; i < count; ++i) {
    clients.push_back(LogIn(&ids[static_cast<std::size_t>(i)]));
    if (!clients.back()) return false;
    raws.push_back(std::make_unique<bench::RawEchoClient>(kRawAddress, kRawPort));
    if (!raws.back()->connected()) {
      std::fprintf(stderr, "link_bench: a raw client could not connect\n");
      return false;
    }
  }
  const Bytes request = EchoRequest(size, size);
  const std::size_t raw_size = WireBytes(size);
  std::vector<Reply> replies(static_cast<std::size_t>(count));
  std::vector<Bytes> answers(static_cast<std::size_t>(count));
  auto stack_round = [&](int t) {
    const auto at = static_cast<std::size_t>(t);
    return clients[at]->Request(ids[at], kEchoMsg, kTimeout, request.data(),
                                static_cast<std::int32_t>(request.size()), CaptureReply,
                                reinterpret_cast<std::intptr_t>(&replies[at])) == 0 &&
           replies[at].data.size() == static_cast<std::size_t>(size);
  };
  auto raw_round = [&](int t) {
    const auto at = static_cast<std::size_t>(t);
    return raws[at]->Round(raw_size, raw_size, &answers[at]);
  };
  long stack = 0;
  long raw = 0;
  constexpr int kParallelBlocks = 2;
  for (int block = 0; block < kParallelBlocks; ++block) {
    const long s = RoundsInParallel(count, ms, stack_round);
    const long r = RoundsInParallel(count, ms, raw_round);
    if (s < 0 || r < 0) {
      std::fprintf(stderr, "link_bench: %d clients: a round failed\n", count);
      return false;
    }
    stack += s;
    raw += r;
  }
  const double seconds = kParallelBlocks * ms / 1000.0;
  const double stack_rate = static_cast<double>(stack) / seconds;
  const double raw_rate = static_cast<double>(raw) / seconds;
  const std::string name = std::to_string(count) + (count == 1 ? " client" : " clients") + " in parallel";
  std::printf("%-34s %10.0f /s %10.0f /s %8.2f   (aggregate rounds per second; share of raw TCP)\n",
              name.c_str(), stack_rate, raw_rate, raw_rate > 0 ? stack_rate / raw_rate : 0.0);
  std::fflush(stdout);
  return true;
}

int Run(const Options& options) {
  bench::ServerProgram server(
      JZ_SERVER_PROGRAM, kServerAddress,
      "[server]\nallow_empty_user = yes\ndiagnostics = yes\nanswer_discovery = no\nsame_machine = no\n");
  std::string why;
  if (!server.WaitReady(&why)) {
    std::fprintf(stderr, "link_bench: %s\n", why.c_str());
    return 1;
  }
  bench::RawEchoServer raw_server(kRawAddress, kRawPort);
  bench::RawEchoClient raw(kRawAddress, kRawPort);
  if (!raw_server.listening() || !raw.connected()) {
    std::fprintf(stderr, "link_bench: the raw echo could not be set up on %s\n", kRawAddress);
    return 1;
  }

  if (options.clients > 0) return MeasureParallel(options.clients, options.size, options.parallel_ms) ? 0 : 1;

  TjzClientID id = 0;
  Transport client = LogIn(&id);
  if (!client) return 1;

  std::printf("%-34s %13s %13s %8s\n", "per round", "client stack", "raw TCP", "ratio");
  std::fflush(stdout);
  Pair small;
  Pair bulk;
  const std::string small_name = "ping-pong, " + std::to_string(options.size) + " data bytes";
  const std::string bulk_name = "transfer, " + std::to_string(options.bulk_size) + "-byte reply";
  if (!Measure(small_name.c_str(), options.rounds, *client, id, EchoRequest(options.size, options.size),
               options.size, raw, &small))
    return 1;
  if (!Measure(bulk_name.c_str(), options.bulk_rounds, *client, id, EchoRequest(4, options.bulk_size),
               options.bulk_size, raw, &bulk))
    return 1;
  // One byte more than a part holds: a part of 0x6000 bytes and one of 33, each way.
  Pair two_part;
  if (!Measure("two-part echo, 24545 data bytes", std::max(options.rounds / 20, 50), *client, id,
               EchoRequest(kPartData + 1, kPartData + 1), kPartData + 1, raw, &two_part))
    return 1;
  client.reset();
  for (int count : {1, 4, 16})
    if (!MeasureParallel(count, options.size, options.parallel_ms)) return 1;
  std::printf("goals: ping-pong ratio <= 2 (aim 1.5); transfer ratio <= 3; 16 clients' share >= 0.5\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: link_bench [--rounds N] [--size BYTES] [--bulk-rounds N] [--bulk-size BYTES] "
                 "[--parallel-ms MS] [--clients N]\n");
    return 2;
  }
  InitializeUnits();
  SetMultiThread();
  int result = 1;
  if (!LoadWinsock()) {
    std::fprintf(stderr, "link_bench: no sockets\n");
  } else {
    result = Run(options);
  }
  FinalizeUnits();
  return result;
}
