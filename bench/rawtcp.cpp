#include "bench/rawtcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace bench {

namespace {

bool WriteAll(int fd, const void* buffer, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  while (n > 0) {
    const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

sockaddr_in Address(const std::string& address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = inet_addr(address.c_str());
  return a;
}

}  // namespace

namespace {

// Ends a process this one started, and reaps it.
void EndChild(int pid, int signal = SIGTERM) {
  if (pid <= 0) return;
  kill(pid, signal);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ServerProgram::ServerProgram(const std::string& program, const std::string& address,
                             const std::string& config_text,
                             const std::function<void(const std::string& data_dir)>& prepare)
    : program_(program), address_(address) {
  dir_ = (std::filesystem::temp_directory_path() / ("jz-bench-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ + "/jazmer-server.ini") << config_text;
  if (prepare) prepare(dir_);
  Spawn();
}

void ServerProgram::Spawn() {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string a0 = program_, a1 = "--data", a2 = dir_, a3 = "--address", a4 = address_;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv, environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  out_fd_ = out[0];
}

namespace {
void EndProcess(int* pid, int signal, int* out_fd) {
  EndChild(*pid, signal);
  *pid = -1;
  if (*out_fd >= 0) close(*out_fd);
  *out_fd = -1;
}
}  // namespace

void ServerProgram::Kill() {
  EndProcess(&pid_, SIGKILL, &out_fd_);
}

void ServerProgram::Restart() {
  EndProcess(&pid_, SIGKILL, &out_fd_);
  Spawn();
}

ServerProgram::~ServerProgram() {
  EndProcess(&pid_, SIGTERM, &out_fd_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool ServerProgram::WaitReady(std::string* why) {
  if (pid_ <= 0) {
    *why = "the server program could not be started";
    return false;
  }
  std::string text;
  while (text.find('\n') == std::string::npos) {
    pollfd entry{out_fd_, POLLIN, 0};
    if (poll(&entry, 1, 30000) <= 0) {
      *why = "the server did not get ready";
      return false;
    }
    char buffer[256];
    const ssize_t n = read(out_fd_, buffer, sizeof buffer);
    if (n <= 0) {
      *why = "the server ended before it was ready";
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (text.rfind("jazmer-server: ready", 0) != 0) {
    *why = "unexpected output: " + text;
    return false;
  }
  return true;
}

std::string DefaultAddress() {
  // 127.254.x.y from the process id: the tests' addresses keep below 127.250.
  const unsigned pid = static_cast<unsigned>(getpid());
  return "127.254." + std::to_string((pid / 256) % 256) + "." + std::to_string(pid % 256);
}

double OwnCpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto micros = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

double ProcessCpuMicros(int pid) {
  // The first figure of a thread's schedstat is the time it ran, in nanoseconds; the threads
  // that ended before this look are counted by none of them, so the servers' threads live on.
  double nanos = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ran = 0;
    if (in >> ran) nanos += static_cast<double>(ran);
  }
  return nanos / 1000.0;
}

namespace {

constexpr const char* kRawServerFlag = "--raw-echo-server";
constexpr const char* kRawDatagramFlag = "--raw-datagram-echo";
constexpr int kDatagramBuffer = 512 * 1024;
constexpr std::size_t kMaxDatagram = 0x10000;

sockaddr_un LocalAddress(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return a;
}

// A datagram socket bound at path (a stale file of that name replaced), buffers as the bus's.
int BoundDatagramSocket(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kDatagramBuffer, sizeof kDatagramBuffer);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kDatagramBuffer, sizeof kDatagramBuffer);
  unlink(path.c_str());
  const sockaddr_un a = LocalAddress(path);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool ConnectDatagram(int fd, const std::string& path) {
  const sockaddr_un a = LocalAddress(path);
  return connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

// One client of the datagram echo: answers each request datagram with the answer asked for.
void ServeDatagramClient(int fd, std::size_t part) {
  std::vector<std::uint8_t> request(kMaxDatagram);
  std::vector<std::uint8_t> answer;
  for (;;) {
    const ssize_t n = recv(fd, request.data(), request.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 8) break;
    std::uint32_t words[2];
    std::memcpy(words, request.data(), sizeof words);
    if (words[1] > (64u << 20)) break;
    if (answer.size() != words[1]) {
      answer.resize(words[1]);
      for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<std::uint8_t>(i % 251);
    }
    for (std::size_t at = 0; at < answer.size();) {
      const std::size_t piece = std::min(part, answer.size() - at);
      if (send(fd, answer.data() + at, piece, MSG_NOSIGNAL) != static_cast<ssize_t>(piece)) {
        close(fd);
        return;
      }
      at += piece;
    }
  }
  close(fd);
}

int RunRawDatagramEcho(const std::string& directory) {
  const int fd = BoundDatagramSocket(directory + "/raw-echo");
  if (fd < 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  // A hello (the largest datagram of an answer) from a client's bound socket starts a thread with
  // a socket of its own, which says hello back so that the client connects to it.
  for (unsigned serial = 1;; ++serial) {
    std::uint64_t part = 0;
    sockaddr_un from{};
    socklen_t from_size = sizeof from;
    const ssize_t n = recvfrom(fd, &part, sizeof part, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
    if (n < 0 && errno == EINTR) continue;
    if (n != sizeof part || part == 0 || part > kMaxDatagram || from_size <= sizeof(sa_family_t)) continue;
    const int served = BoundDatagramSocket(directory + "/raw-serve-" + std::to_string(serial));
    if (served < 0) continue;
    if (!ConnectDatagram(served, from.sun_path) || send(served, &part, sizeof part, 0) != sizeof part) {
      close(served);
      continue;
    }
    std::thread(ServeDatagramClient, served, static_cast<std::size_t>(part)).detach();
  }
}

void NoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Receives exactly n bytes, blocking or by repeated non-blocking receives. A busy-polling end
// that has seen nothing for a while (its peer measures another side) waits in a poll, so that it
// does not take a CPU from the sides measured meanwhile.
bool ReadExactly(int fd, void* buffer, std::size_t n, RawMode mode) {
  using SpinClock = std::chrono::steady_clock;
  constexpr auto kIdle = std::chrono::milliseconds(5);
  auto* p = static_cast<std::uint8_t*>(buffer);
  const bool busy = mode == RawMode::kBusyPoll;
  SpinClock::time_point since{};
  long empty = 0;
  while (n > 0) {
    const ssize_t r = recv(fd, p, n, busy ? MSG_DONTWAIT : 0);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The clock is read once in many turns: a round's spin is mostly receives.
      if (++empty % 256 == 1) {
        const SpinClock::time_point now = SpinClock::now();
        if (since == SpinClock::time_point{}) {
          since = now;
        } else if (now - since > kIdle) {
          pollfd entry{fd, POLLIN, 0};
          poll(&entry, 1, -1);
          since = SpinClock::time_point{};
        }
      }
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// What a client says first on its connection: how to wait, and on which CPU.
struct Hello {
  std::int32_t mode;
  std::int32_t cpu;
};

void ServeConnection(int fd) {
  Hello hello{};
  if (!ReadExactly(fd, &hello, sizeof hello, RawMode::kBlocking)) {
    close(fd);
    return;
  }
  const auto mode = static_cast<RawMode>(hello.mode);
  if (mode == RawMode::kPinned) PinTo(hello.cpu);
  std::vector<std::uint8_t> request;
  std::vector<std::uint8_t> answer;
  for (;;) {
    std::uint32_t words[2];
    if (!ReadExactly(fd, words, sizeof words, mode)) break;
    // A request's sizes are the benchmark's own, but a bound keeps a stray peer from costing memory.
    if (words[0] > (64u << 20) || words[1] > (64u << 20)) break;
    request.resize(words[0] > 8 ? words[0] - 8 : 0);
    if (!request.empty() && !ReadExactly(fd, request.data(), request.size(), mode)) break;
    if (answer.size() != words[1]) {
      answer.resize(words[1]);
      for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<std::uint8_t>(i % 251);
    }
    if (!WriteAll(fd, answer.data(), answer.size())) break;
  }
  close(fd);
}

}  // namespace

bool RunRawEchoServerIfAsked(int argc, char** argv, int* exit_code) {
  if (argc == 3 && std::strcmp(argv[1], kRawDatagramFlag) == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    *exit_code = RunRawDatagramEcho(argv[2]);
    return true;
  }
  if (argc != 3 || std::strcmp(argv[1], kRawServerFlag) != 0) return false;
  *exit_code = 1;
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  const sockaddr_in a = Address(argv[2], 0);
  sockaddr_in bound{};
  socklen_t bound_size = sizeof bound;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size) != 0)
    return true;
  std::printf("port %u\n", static_cast<unsigned>(ntohs(bound.sin_port)));
  std::fflush(stdout);
  // A thread per connection, each ending when its client closes; the process ends when it is
  // told to (or its parent goes).
  for (;;) {
    const int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    NoDelay(connection);
    std::thread(ServeConnection, connection).detach();
  }
  *exit_code = 0;
  return true;
}

namespace {

// Starts this program again as `flag argument` and returns its first line of output (empty when
// none came within 10 s); *pid its process id, or -1.
std::string StartSelf(const char* flag, const std::string& argument, int* pid) {
  *pid = -1;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string a0 = "/proc/self/exe", a1 = flag, a2 = argument;
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  pid_t child = -1;
  if (posix_spawn(&child, a0.c_str(), &actions, nullptr, argv, environ) == 0) *pid = child;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  while (*pid > 0 && text.find('\n') == std::string::npos) {
    pollfd entry{out[0], POLLIN, 0};
    if (poll(&entry, 1, 10000) <= 0) break;
    char buffer[64];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  return text;
}

}  // namespace

RawEchoServer::RawEchoServer(const std::string& address) {
  const std::string text = StartSelf(kRawServerFlag, address, &pid_);
  unsigned port = 0;
  if (std::sscanf(text.c_str(), "port %u", &port) == 1 && port > 0 && port < 65536)
    port_ = static_cast<std::uint16_t>(port);
}

RawEchoServer::~RawEchoServer() {
  EndChild(pid_);
}

RawEchoClient::RawEchoClient(const std::string& address, std::uint16_t port, RawMode mode, int cpu)
    : mode_(mode) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const sockaddr_in a = Address(address, port);
  const Hello hello{static_cast<std::int32_t>(mode), cpu};
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      !WriteAll(fd, &hello, sizeof hello)) {
    close(fd);
    return;
  }
  NoDelay(fd);
  fd_ = fd;
}

RawEchoClient::~RawEchoClient() {
  if (fd_ >= 0) close(fd_);
}

bool RawEchoClient::Round(std::size_t request_size, std::size_t answer_size,
                          std::vector<std::uint8_t>* answer) {
  request_.resize(request_size < 8 ? 8 : request_size);
  const std::uint32_t words[2] = {static_cast<std::uint32_t>(request_.size()),
                                  static_cast<std::uint32_t>(answer_size)};
  std::memcpy(request_.data(), words, sizeof words);
  if (!WriteAll(fd_, request_.data(), request_.size())) return false;
  answer->resize(answer_size);
  return answer_size == 0 || ReadExactly(fd_, answer->data(), answer_size, mode_);
}

RawDatagramEchoServer::RawDatagramEchoServer(const std::string& directory) {
  if (StartSelf(kRawDatagramFlag, directory, &pid_) == "ready\n") path_ = directory + "/raw-echo";
}

RawDatagramEchoServer::~RawDatagramEchoServer() {
  EndChild(pid_);
}

RawDatagramEchoClient::RawDatagramEchoClient(const RawDatagramEchoServer& server, std::size_t part) {
  static std::atomic<unsigned> serial{0};
  const std::string directory = server.path().substr(0, server.path().rfind('/'));
  path_ = directory + "/raw-client-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  const int fd = BoundDatagramSocket(path_);
  if (fd < 0) return;
  const std::uint64_t hello = part;
  const sockaddr_un to = LocalAddress(server.path());
  sockaddr_un from{};
  socklen_t from_size = sizeof from;
  std::uint64_t back = 0;
  pollfd entry{fd, POLLIN, 0};
  if (sendto(fd, &hello, sizeof hello, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
          sizeof hello ||
      poll(&entry, 1, 10000) != 1 ||
      recvfrom(fd, &back, sizeof back, 0, reinterpret_cast<sockaddr*>(&from), &from_size) != sizeof back ||
      back != hello || !ConnectDatagram(fd, from.sun_path)) {
    close(fd);
    return;
  }
  fd_ = fd;
}

RawDatagramEchoClient::~RawDatagramEchoClient() {
  if (fd_ >= 0) close(fd_);
  if (!path_.empty()) unlink(path_.c_str());
}

bool RawDatagramEchoClient::Round(std::size_t request_size, std::size_t answer_size,
                                  std::vector<std::uint8_t>* answer) {
  request_.resize(std::clamp<std::size_t>(request_size, 8, kMaxDatagram));
  const std::uint32_t words[2] = {static_cast<std::uint32_t>(request_.size()),
                                  static_cast<std::uint32_t>(answer_size)};
  std::memcpy(request_.data(), words, sizeof words);
  if (send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size()))
    return false;
  answer->resize(answer_size);
  for (std::size_t at = 0; at < answer_size;) {
    const ssize_t n = recv(fd_, answer->data() + at, answer_size - at, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

RawLink::RawLink(const std::string& address, std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const sockaddr_in a = Address(address, port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return;
  }
  NoDelay(fd);
  fd_ = fd;
}

RawLink::~RawLink() {
  if (fd_ >= 0) close(fd_);
}

bool RawLink::Send(const std::vector<std::uint8_t>& bytes) {
  return fd_ >= 0 && WriteAll(fd_, bytes.data(), bytes.size());
}

bool RawLink::Receive(std::size_t n, std::vector<std::uint8_t>* out) {
  out->resize(n);
  return fd_ >= 0 && (n == 0 || ReadExactly(fd_, out->data(), n, RawMode::kBlocking));
}

PinnedThread::PinnedThread(int cpu) {
  if (cpu < 0) return;
  old_.resize(sizeof(cpu_set_t));
  auto* old = reinterpret_cast<cpu_set_t*>(old_.data());
  if (sched_getaffinity(0, sizeof(cpu_set_t), old) == 0) pinned_ = PinTo(cpu);
}

PinnedThread::~PinnedThread() {
  if (pinned_) sched_setaffinity(0, sizeof(cpu_set_t), reinterpret_cast<cpu_set_t*>(old_.data()));
}

}  // namespace bench
