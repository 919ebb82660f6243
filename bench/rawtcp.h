#pragma once
// The benchmark's side outside the client library: the jazmer-server process it measures, and a
// raw TCP echo over plain sockets to compare with. Kept apart from the library's headers, which
// stand in for the socket API under the same names.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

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

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  std::string dir_;
};

// A raw TCP echo on address:port, a thread per connection over blocking sockets. A request is
// a message of `request_size` bytes whose words 0 and 1 are its own size and the size of the answer
// wanted; the answer is that many bytes, written with one call.
class RawEchoServer {
 public:
  RawEchoServer(const std::string& address, std::uint16_t port);
  // Waits for the connections' threads: every client must have closed by then.
  ~RawEchoServer();
  RawEchoServer(const RawEchoServer&) = delete;
  RawEchoServer& operator=(const RawEchoServer&) = delete;
  bool listening() const { return listen_fd_ >= 0; }

 private:
  void Serve();
  int listen_fd_ = -1;
  void* thread_ = nullptr;  // a std::thread, hidden from this header's users
};

// The client of RawEchoServer.
class RawEchoClient {
 public:
  RawEchoClient(const std::string& address, std::uint16_t port);
  ~RawEchoClient();
  bool connected() const { return fd_ >= 0; }
  // One round: a request of request_size bytes (at least 8), then the whole answer of answer_size
  // bytes into *answer. False when the link failed.
  bool Round(std::size_t request_size, std::size_t answer_size, std::vector<std::uint8_t>* answer);

 private:
  int fd_ = -1;
  std::vector<std::uint8_t> request_;
};

}  // namespace bench
