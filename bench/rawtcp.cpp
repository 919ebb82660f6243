#include "bench/rawtcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace bench {

namespace {

bool ReadExactly(int fd, void* buffer, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  while (n > 0) {
    const ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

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

ServerProgram::ServerProgram(const std::string& program, const std::string& address,
                             const std::string& config_text,
                             const std::function<void(const std::string& data_dir)>& prepare) {
  dir_ = (std::filesystem::temp_directory_path() / ("jz-bench-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ + "/jazmer-server.ini") << config_text;
  if (prepare) prepare(dir_);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string a0 = program, a1 = "--data", a2 = dir_, a3 = "--address", a4 = address;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  out_fd_ = out[0];
}

ServerProgram::~ServerProgram() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_fd_ >= 0) close(out_fd_);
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

RawEchoServer::RawEchoServer(const std::string& address, std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = Address(address, port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return;
  }
  listen_fd_ = fd;
  thread_ = new std::thread([this] { Serve(); });
}

RawEchoServer::~RawEchoServer() {
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  if (thread_ != nullptr) {
    auto* thread = static_cast<std::thread*>(thread_);
    thread->join();
    delete thread;
  }
  if (listen_fd_ >= 0) close(listen_fd_);
}

namespace {

void ServeConnection(int fd) {
  std::vector<std::uint8_t> request;
  std::vector<std::uint8_t> answer;
  for (;;) {
    std::uint32_t words[2];
    if (!ReadExactly(fd, words, sizeof words)) break;
    request.resize(words[0] > 8 ? words[0] - 8 : 0);
    if (!request.empty() && !ReadExactly(fd, request.data(), request.size())) break;
    if (answer.size() != words[1]) {
      answer.resize(words[1]);
      for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<std::uint8_t>(i % 251);
    }
    if (!WriteAll(fd, answer.data(), answer.size())) break;
  }
  close(fd);
}

}  // namespace

void RawEchoServer::Serve() {
  // A thread per connection; each ends when its client closes.
  std::vector<std::thread> connections;
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    connections.emplace_back(ServeConnection, fd);
  }
  for (std::thread& connection : connections) connection.join();
}

RawEchoClient::RawEchoClient(const std::string& address, std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const sockaddr_in a = Address(address, port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return;
  }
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
  return answer_size == 0 || ReadExactly(fd_, answer->data(), answer_size);
}

}  // namespace bench
