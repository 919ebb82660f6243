#pragma once
// The benchmarks' side outside the client library: the jazmer-server process they measure, the
// raw TCP echo they compare it with (a process of its own), and the CPU clocks of both sides.
// Kept apart from the library's headers, which stand in for the socket API under the same names.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// The loopback address a benchmark uses when it is given no --address: one of this process's
// own (as the tests take theirs), so that runs at the same time on one machine do not meet.
std::string DefaultAddress();

// A running jazmer-server: started with a configuration file in a fresh directory, its ready line
// awaited; killed and cleaned up when the object goes.
class ServerProgram {
 public:
  // prepare, when given, fills the fresh data directory before the program starts.
  ServerProgram(const std::string& program, const std::string& address, const std::string& config_text,
                const std::function<void(const std::string& data_dir)>& prepare = {});
  ~ServerProgram();
  ServerProgram(const ServerProgram&) = delete;
  ServerProgram& operator=(const ServerProgram&) = delete;
  // False with the reason when it did not get ready.
  bool WaitReady(std::string* why);
  int Pid() const { return pid_; }
  // Ends the process as a crash would (SIGKILL), and starts it again on the same data directory
  // (then WaitReady).
  void Kill();
  void Restart();

 private:
  void Spawn();

  std::string program_, address_;
  int pid_ = -1;
  int out_fd_ = -1;
  std::string dir_;
};

// CPU time (user and system) in microseconds: of this whole process so far (getrusage), and of
// every thread of another process (its scheduler statistics under /proc, to the nanosecond).
double OwnCpuMicros();
double ProcessCpuMicros(int pid);

// How a raw connection waits for its peer's bytes, on both ends.
enum class RawMode {
  kBlocking,  // blocking receives, wherever the scheduler runs the two threads
  kPinned,    // blocking receives, both threads on one CPU
  kBusyPoll,  // non-blocking receives repeated until the bytes are there, on both ends
};

// Called first thing in main by a program that starts a RawEchoServer: when this process was
// started as that server, it serves and returns true with the exit code in *exit_code.
bool RunRawEchoServerIfAsked(int argc, char** argv, int* exit_code);

// A raw TCP echo on address (a port of the system's choosing), in a process of its own (this
// program started again), a thread per connection, TCP_NODELAY. A request is a message of
// `request_size` bytes whose words 0 and 1 are its own size and the size of the answer wanted;
// the answer is that many bytes, written with one call.
class RawEchoServer {
 public:
  explicit RawEchoServer(const std::string& address);
  ~RawEchoServer();
  RawEchoServer(const RawEchoServer&) = delete;
  RawEchoServer& operator=(const RawEchoServer&) = delete;
  bool listening() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  int Pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::uint16_t port_ = 0;
};

// The client of RawEchoServer. kPinned pins the server's thread of this connection to `cpu`; the
// caller runs its rounds on that CPU too (PinnedThread).
class RawEchoClient {
 public:
  RawEchoClient(const std::string& address, std::uint16_t port, RawMode mode = RawMode::kBlocking,
                int cpu = -1);
  ~RawEchoClient();
  RawEchoClient(const RawEchoClient&) = delete;
  RawEchoClient& operator=(const RawEchoClient&) = delete;
  bool connected() const { return fd_ >= 0; }
  // One round: a request of request_size bytes (at least 8), then the whole answer of answer_size
  // bytes into *answer. False when the link failed.
  bool Round(std::size_t request_size, std::size_t answer_size, std::vector<std::uint8_t>* answer);

 private:
  int fd_ = -1;
  RawMode mode_;
  std::vector<std::uint8_t> request_;
};

// The raw Unix-domain datagram echo: the same-machine protocol's anchor. A process of its own (this
// program started again) with a socket bound in `directory`; each client binds a socket of its own
// there and says hello, and a thread of the echo answers it from a socket of its own, both
// connected, blocking. A request is one datagram whose words 0 and 1 are its own size and the size
// of the answer wanted; the answer comes in datagrams of at most `part` bytes.
class RawDatagramEchoServer {
 public:
  explicit RawDatagramEchoServer(const std::string& directory);
  ~RawDatagramEchoServer();
  RawDatagramEchoServer(const RawDatagramEchoServer&) = delete;
  RawDatagramEchoServer& operator=(const RawDatagramEchoServer&) = delete;
  bool listening() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  int Pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::string path_;
};

class RawDatagramEchoClient {
 public:
  // `part`: the largest datagram of an answer.
  RawDatagramEchoClient(const RawDatagramEchoServer& server, std::size_t part);
  ~RawDatagramEchoClient();
  RawDatagramEchoClient(const RawDatagramEchoClient&) = delete;
  RawDatagramEchoClient& operator=(const RawDatagramEchoClient&) = delete;
  bool connected() const { return fd_ >= 0; }
  // As RawEchoClient::Round: a request datagram, then answer_size bytes in datagrams.
  bool Round(std::size_t request_size, std::size_t answer_size, std::vector<std::uint8_t>* answer);

 private:
  int fd_ = -1;
  std::string path_;
  std::vector<std::uint8_t> request_;
};

// A plain TCP connection to a server's port (25445), for benchmarks that speak the wire
// themselves: blocking sends and exact receives. Closed when the object goes.
class RawLink {
 public:
  explicit RawLink(const std::string& address, std::uint16_t port = 25445);
  ~RawLink();
  RawLink(const RawLink&) = delete;
  RawLink& operator=(const RawLink&) = delete;
  bool connected() const { return fd_ >= 0; }
  bool Send(const std::vector<std::uint8_t>& bytes);
  // Exactly n bytes into *out; false when the link ends first.
  bool Receive(std::size_t n, std::vector<std::uint8_t>* out);

 private:
  int fd_ = -1;
};

// Keeps the calling thread on one CPU while it lives (none when cpu < 0), then gives it back the
// CPUs it had.
class PinnedThread {
 public:
  explicit PinnedThread(int cpu);
  ~PinnedThread();
  PinnedThread(const PinnedThread&) = delete;
  PinnedThread& operator=(const PinnedThread&) = delete;

 private:
  bool pinned_ = false;
  std::vector<unsigned char> old_;  // the cpu_set_t it had
};

}  // namespace bench
