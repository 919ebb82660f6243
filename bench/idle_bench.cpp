// What an idle jazmer-server costs: the CPU time and the wake-ups of all its threads over a span
// in which no client asks anything, once after a client has come and gone, and once with links
// waiting beyond its descriptor limit (a listening socket that stays readable must not make it
// spin). Next to it, over the same span, the raw TCP echo process, idle too: the floor of a
// process that only waits. Prints both per second; the goal is at most 0.5 % of one CPU (5 ms a
// second) for the server in either state.
//
//   idle_bench [--address A] [--span-ms MS]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/rawtcp.h"

namespace {

struct Options {
  int span_ms = 10000;
  std::string address;  // by default one of this process's own
};

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    if (arg == "--address") {
      options->address = argv[++i];
    } else if (arg == "--span-ms") {
      options->span_ms = std::atoi(argv[++i]);
      if (options->span_ms <= 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The voluntary context switches of every thread of the process so far: each a sleep it woke from.
long long WakeUps(int pid) {
  long long total = 0;
  std::error_code error;
  const std::string key = "voluntary_ctxt_switches:";
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind(key, 0) == 0) total += std::atoll(line.c_str() + key.size());
  }
  return total;
}

// A TCP connection to the server's port; -1 when it could not be made.
int Connect(const std::string& address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(25445);
  to.sin_addr.s_addr = inet_addr(address.c_str());
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

int OpenDescriptors(int pid) {
  int n = 0;
  std::error_code error;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    ++n;
  return n;
}

// Both processes over one span, side by side; per second.
void Measure(const char* what, int server_pid, int raw_pid, int span_ms) {
  const double server_cpu = bench::ProcessCpuMicros(server_pid);
  const double raw_cpu = bench::ProcessCpuMicros(raw_pid);
  const long long server_wakes = WakeUps(server_pid);
  const long long raw_wakes = WakeUps(raw_pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(span_ms));
  const double seconds = span_ms / 1000.0;
  const double server_us = (bench::ProcessCpuMicros(server_pid) - server_cpu) / seconds;
  const double raw_us = (bench::ProcessCpuMicros(raw_pid) - raw_cpu) / seconds;
  std::printf(
      "%-28s server %8.1f us CPU/s (%.3f %% of a CPU), %6.1f wake-ups/s;"
      "  raw echo %8.1f us CPU/s, %6.1f wake-ups/s\n",
      what, server_us, server_us / 10000.0, (WakeUps(server_pid) - server_wakes) / seconds, raw_us,
      (WakeUps(raw_pid) - raw_wakes) / seconds);
  std::printf("%-28s goal: server at most 5000 us CPU/s: %s\n", "", server_us <= 5000 ? "met" : "NOT MET");
}

int Run(const Options& options) {
  bench::ServerProgram server(JZ_SERVER_PROGRAM, options.address,
                              "[server]\nallow_empty_user = yes\nsame_machine = no\n");
  std::string why;
  if (!server.WaitReady(&why)) {
    std::fprintf(stderr, "idle_bench: %s\n", why.c_str());
    return 1;
  }
  bench::RawEchoServer raw(options.address);
  if (!raw.listening()) {
    std::fprintf(stderr, "idle_bench: the raw echo server did not start\n");
    return 1;
  }
  // Start-up is over once a link has come and gone.
  const int first = Connect(options.address);
  if (first < 0) {
    std::fprintf(stderr, "idle_bench: no connection to the server at %s\n", options.address.c_str());
    return 1;
  }
  close(first);
  std::printf("span %d ms\n", options.span_ms);
  Measure("idle", server.Pid(), raw.Pid(), options.span_ms);

  // Out of descriptors, with links waiting that the server cannot take.
  rlimit old_limit{};
  if (prlimit(server.Pid(), RLIMIT_NOFILE, nullptr, &old_limit) != 0) {
    std::fprintf(stderr, "idle_bench: cannot read the server's descriptor limit: %s\n", std::strerror(errno));
    return 1;
  }
  rlimit tight = old_limit;
  tight.rlim_cur = static_cast<rlim_t>(OpenDescriptors(server.Pid()) + 2);
  if (prlimit(server.Pid(), RLIMIT_NOFILE, &tight, nullptr) != 0) {
    std::fprintf(stderr, "idle_bench: cannot set the server's descriptor limit: %s\n", std::strerror(errno));
    return 1;
  }
  std::vector<int> links;
  for (int i = 0; i < 12; ++i) links.push_back(Connect(options.address));
  Measure("out of descriptors", server.Pid(), raw.Pid(), options.span_ms);
  for (const int fd : links)
    if (fd >= 0) close(fd);
  prlimit(server.Pid(), RLIMIT_NOFILE, &old_limit, nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int exit_code = 0;
  if (bench::RunRawEchoServerIfAsked(argc, argv, &exit_code)) return exit_code;
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr, "usage: idle_bench [--address A] [--span-ms MS]\n");
    return 2;
  }
  if (options.address.empty()) options.address = bench::DefaultAddress();
  return Run(options);
}
