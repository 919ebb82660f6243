/*
 * Runs the server as a child process and talks to it over plain sockets. A ServerProcess writes
 * its configuration, starts the child with standard output on a pipe and standard error in a file,
 * and WaitReady reads the pipe up to the first line; its destructor stops the child and searches
 * the error file. RawLink is independent of it and needs just an address. Its reads go through
 * poll first, so that a silent server ends in a time-out rather than a hang.
 */
#include "tests/support/server_process.h"

#include "tests/support/address.h"
#include "tests/support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace e2e {

namespace {

// Start-up under the sanitizers takes a while; nothing a test asserts depends on this limit.
constexpr int kReadyLimitMs = 60000;

}  // namespace

const char* ServerProgram() {
  return JZ_SERVER_PROGRAM;
}

std::string TestAddress(int n) {
  return jztest::TestAddress(100, n);
}

RunResult RunServerProgram(const std::vector<std::string>& args, const std::string& input,
                           const std::string& su_dir) {
  jztest::ChildOptions options;
  options.argv.push_back(ServerProgram());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // The same-machine bus's rendezvous directory when one is given; else the program keeps this
  // one's (the test program's own).
  if (!su_dir.empty()) options.env.push_back("JZ_SU_DIR=" + su_dir);
  options.input_pipe = true;
  const jztest::ProgramResult run = jztest::RunProgram(options, input);
  // These expectations do not return early: the caller still gets the exit code and whatever
  // output was collected.
  EXPECT_EQ(run.why, "");
  EXPECT_FALSE(run.timed_out) << "jazmer-server did not end; standard error: " << run.err;
  RunResult result;
  result.exit_code = run.exit_code;
  result.out = run.out;
  result.err = run.err;
  return result;
}

ServerProcess::ServerProcess(std::string address, const std::string& config_text,
                             std::vector<std::string> extra_args, int run_as)
    : address_(std::move(address)), extra_args_(std::move(extra_args)), run_as_(run_as) {
  // The unnamed stream is closed at the end of this statement, so the configuration is complete on
  // disk before Start runs the program.
  std::ofstream(DataDir() + "/jazmer-server.ini", std::ios::binary) << config_text;
  err_path_ = DataDir() + "/stderr.txt";
  Start();
}

void ServerProcess::Start() {
  jztest::ChildOptions options;
  options.argv = {ServerProgram(), "--data", DataDir(), "--address", address_};
  options.argv.insert(options.argv.end(), extra_args_.begin(), extra_args_.end());
  options.env.push_back("JZ_SU_DIR=" + SameMachineDir());
  options.err_path = err_path_;
  if (run_as_ >= 0) {
    options.uid = options.gid = run_as_;
    std::error_code ec;
    // Mode 0755 lets the other user enter and read the directory, while writing stays with its
    // owner. With ec passed, a failure here does not throw.
    std::filesystem::permissions(DataDir(), std::filesystem::perms(0755), ec);
  }
  start_error_.clear();
  child_.Start(options, &start_error_);
}

void ServerProcess::Restart() {
  // Cleared so that ReadyLine cannot show the previous run's line; the caller has to call
  // WaitReady again for the new process.
  ready_line_.clear();
  Start();
}

ServerProcess::~ServerProcess() {
  // A server still running is asked to stop as a user would: it must end cleanly, which also lets
  // the sanitizers of its build report (leaks at exit included).
  if (child_.Running()) {
    // A process stopped by Pause would not act on SIGTERM until it is continued, and the wait
    // below would run to its limit.
    Resume();
    Signal(SIGTERM);
    int code = -1;
    if (!child_.WaitWithin(kReadyLimitMs, &code)) {
      Kill();
      ADD_FAILURE() << "jazmer-server did not stop on SIGTERM; standard error: " << Errors();
    } else if (code != 0) {
      ADD_FAILURE() << "jazmer-server ended with " << code << " on SIGTERM; standard error: " << Errors();
    }
  }
  // Read after the child has ended, so reports written during its exit are included. This check
  // also covers a server that the test itself stopped or killed.
  const std::string errors = Errors();
  if (errors.find("Sanitizer") != std::string::npos || errors.find("runtime error:") != std::string::npos)
    ADD_FAILURE() << "jazmer-server reported: " << errors;
}

std::unique_ptr<ServerProcess> StartServer(const std::string& address, const std::string& config) {
  auto server = std::make_unique<ServerProcess>(address, config);
  std::string why;
  EXPECT_TRUE(server->WaitReady(&why)) << why;
  return server;
}

bool ServerProcess::WaitReady(std::string* why) {
  if (!child_.Running()) {
    *why = "the program could not be started: " + start_error_;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyLimitMs);
  std::string text;
  for (;;) {
    // A read may end in the middle of the line, so text gathers the pieces. If "jazmer-ser"
    // arrives first, no newline is found and the loop reads on; with "ver: ready" and its newline
    // added, the newline is at index 20 and the first 20 characters become the ready line.
    const std::size_t newline = text.find('\n');
    if (newline != std::string::npos) {
      ready_line_ = text.substr(0, newline);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test,
      // and more text may follow on the line.
      if (ready_line_.rfind("jazmer-server: ready", 0) == 0) return true;
      *why = "unexpected output: " + ready_line_;
      return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *why = "no ready line in time; standard error: " + Errors();
      return false;
    }
    pollfd entry{child_.OutFd(), POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A time-out goes round once more, so that the deadline test above reports it with the reason.
    if (ready <= 0) continue;
    char buffer[256];
    const ssize_t n = read(child_.OutFd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file means that the program has closed its output, normally by ending; WaitExit then
    // collects the status for the message.
    if (n <= 0) {
      const int code = WaitExit();
      *why =
          "the program ended (" + std::to_string(code) + ") before it was ready; standard error: " + Errors();
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

void ServerProcess::Signal(int signal_number) {
  child_.Signal(signal_number);
}

void ServerProcess::Pause() {
  Signal(SIGSTOP);
  // A signal is delivered some time after kill returns: wait until the process has stopped, so
  // that nothing the test sends next can still be answered.
  child_.WaitStopped();
}

void ServerProcess::Resume() {
  Signal(SIGCONT);
}

void ServerProcess::Kill() {
  Signal(SIGKILL);
  // Waiting here means the process is gone when Kill returns, as Restart requires.
  WaitExit();
}

int ServerProcess::WaitExit() {
  return child_.Wait();
}

bool ServerProcess::WaitExitWithin(int limit_ms, int* code) {
  return child_.WaitWithin(limit_ms, code);
}

std::string ServerProcess::Errors() const {
  std::ifstream file(err_path_, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

RawLink::RawLink(const std::string& address, int limit_ms)
    : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), limit_ms_(limit_ms) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(25445);
  to.sin_addr.s_addr = inet_addr(address.c_str());
  // A failure is not reported here but left in connected(), which the test has to check before
  // using the link.
  connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
}

RawLink::~RawLink() {
  if (fd_ >= 0) close(fd_);
}

bool RawLink::Send(const std::vector<std::uint8_t>& bytes) {
  // MSG_NOSIGNAL turns a write to a closed link into an error instead of a SIGPIPE that would end
  // the test program. A partial send also counts as failure.
  return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool RawLink::Receive(std::size_t n, std::vector<std::uint8_t>* out) {
  // Sized in advance, so after a failure the vector still has n bytes: with n = 8 and a link that
  // ends after 3, it holds those 3 followed by 5 zeros.
  out->assign(n, 0);
  std::size_t got = 0;
  while (got < n) {
    pollfd entry{fd_, POLLIN, 0};
    // The limit applies to each wait, not to the whole call: every piece that arrives starts it
    // afresh.
    const int ready = poll(&entry, 1, limit_ms_);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t r = recv(fd_, out->data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool RawLink::ClosedByServer() {
  char buffer[256];
  for (;;) {
    pollfd entry{fd_, POLLIN, 0};
    const int ready = poll(&entry, 1, limit_ms_);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t r = recv(fd_, buffer, sizeof buffer, 0);
    // A reset counts as closing too, since TCP may answer with one when the server closes while
    // bytes it has not read are pending.
    if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace e2e

namespace e2e {

long RawLink::ReadSome(std::uint8_t* buffer, std::size_t size, int wait_ms) {
  for (;;) {
    pollfd entry{fd_, POLLIN, 0};
    const int ready = poll(&entry, 1, wait_ms);
    // An interrupted wait starts again with the full wait_ms.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -2;
    if (ready == 0) return 0;
    const ssize_t r = recv(fd_, buffer, size, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 || (r < 0 && errno == ECONNRESET)) return -1;
    if (r < 0) return -2;
    return static_cast<long>(r);
  }
}

void RawLink::ShutDown() {
  // The descriptor is shut down but stays open until the destructor, so a reader in another thread
  // is woken without its descriptor number being reused under it.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

}  // namespace e2e
