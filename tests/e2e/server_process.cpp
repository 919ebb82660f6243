/*
 * Runs a server program as a child process for tests and talks to it over plain TCP sockets. Spawn
 * starts the child with its standard streams redirected; RunServerProgram builds on it for a run
 * to the end, while ServerProcess keeps a child running and tracks it in pid_, which is -1 when
 * there is no child left to signal or reap. WaitReady must see the ready line on the child's
 * output before a test connects. RawLink is a separate client that sends and receives raw bytes,
 * with its waits for incoming data bounded by poll.
 */
#include "tests/e2e/server_process.h"

#include "tests/support/address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace e2e {

namespace {

// Start-up under the sanitizers takes a while; nothing a test asserts depends on this limit.
constexpr int kReadyLimitMs = 60000;

// A pid of -1 tells the callers that nothing was started; the descriptors are then -1 too and
// there is nothing to close.
struct Spawned {
  pid_t pid = -1;
  int out_fd = -1;  // the read end of the program's standard output
  int in_fd = -1;   // the write end of its standard input, when asked for
};

// Starts the program with its standard output on a pipe, its standard error in err_path (or a
// pipe's read end in *err_fd when err_path is empty), and its standard input on a pipe (in_fd) or
// /dev/null.
Spawned Spawn(const std::vector<std::string>& args, const std::string& err_path, bool with_input, int* err_fd,
              const std::string& su_dir = "") {
  Spawned spawned;
  int out_pipe[2];
  int in_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps these pipe ends out of every program started later. A stray copy of a write
  // end in another child would keep the reader from ever seeing the end of the output.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return spawned;
  if (with_input && pipe2(in_pipe, O_CLOEXEC) != 0) return spawned;
  if (err_path.empty() && pipe2(err_pipe, O_CLOEXEC) != 0) return spawned;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so descriptors 0, 1 and 2 survive the exec while the
  // original pipe ends close by themselves in the child.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (with_input)
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (err_path.empty())
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  std::vector<char*> argv;
  std::string program = ServerProgram();
  argv.push_back(program.data());
  // argv holds pointers into these strings, so the copies must neither change nor go away before
  // posix_spawn returns.
  std::vector<std::string> copies(args);
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The environment, with the same-machine bus's rendezvous directory when one is given; else
  // the program keeps this one's (the test program's own).
  std::vector<std::string> env_copies;
  // The ten characters compared include the equals sign, so a variable whose name merely begins
  // with JZ_SU_DIR is kept. The inherited entry is left out when a directory is given, so that the
  // child sees one value and not two.
  for (char** e = environ; *e != nullptr; ++e)
    if (su_dir.empty() || std::strncmp(*e, "JZ_SU_DIR=", 10) != 0) env_copies.push_back(*e);
  if (!su_dir.empty()) env_copies.push_back("JZ_SU_DIR=" + su_dir);
  // The pointers are taken once env_copies is complete: a later push_back could move the strings
  // and leave the pointers dangling.
  std::vector<char*> envp;
  for (std::string& e : env_copies) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own copies of the child's ends. While it held the write end of the
  // output pipe, ReadAll would wait for an end that never comes.
  close(out_pipe[1]);
  if (with_input) close(in_pipe[0]);
  if (err_path.empty()) close(err_pipe[1]);
  // posix_spawn returns the error number itself rather than setting errno. On failure the parent's
  // remaining ends are closed here, as the caller gets no descriptors.
  if (rc != 0) {
    close(out_pipe[0]);
    if (with_input) close(in_pipe[1]);
    if (err_path.empty()) close(err_pipe[0]);
    return spawned;
  }
  spawned.pid = pid;
  spawned.out_fd = out_pipe[0];
  spawned.in_fd = in_pipe[1];
  if (err_fd != nullptr) *err_fd = err_pipe[0];
  return spawned;
}

// Folds a wait status into one number the way a shell does: exit(2) gives 2, and death by SIGKILL
// (9) gives 128 + 9 = 137. A status that is neither gives -1.
int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads until end of file, which comes once every copy of the write end is closed. A read error
// other than an interruption also ends it, with the text gathered so far.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return text;
    }
  }
}

}  // namespace

const char* ServerProgram() {
  return JZ_SERVER_PROGRAM;
}

std::string TestAddress(int n) {
  return jztest::TestAddress(100, n);
}

RunResult RunServerProgram(const std::vector<std::string>& args, const std::string& input,
                           const std::string& su_dir) {
  RunResult result;
  int err_fd = -1;
  Spawned spawned = Spawn(args, "", true, &err_fd, su_dir);
  if (spawned.pid < 0) return result;
  // The input is a line or two: it fits in the pipe, so writing it all first cannot block.
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = write(spawned.in_fd, input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Closing the pipe gives the program its end of input; one that reads to the end would otherwise
  // wait forever, and so would the ReadAll below.
  close(spawned.in_fd);
  // Standard error is small too; read it after standard output reaches its end.
  result.out = ReadAll(spawned.out_fd);
  result.err = ReadAll(err_fd);
  close(spawned.out_fd);
  close(err_fd);
  int status = 0;
  // The child is reaped after its output is drained: waiting first could hang on a child blocked
  // writing to a full pipe.
  while (waitpid(spawned.pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = ExitCodeOf(status);
  return result;
}

ServerProcess::ServerProcess(std::string address, const std::string& config_text,
                             std::vector<std::string> extra_args)
    : address_(std::move(address)), extra_args_(std::move(extra_args)) {
  // The temporary stream is flushed and closed at the end of this statement, so the whole
  // configuration is on disk before Start runs the program.
  std::ofstream(DataDir() + "/jazmer-server.ini", std::ios::binary) << config_text;
  err_path_ = DataDir() + "/stderr.txt";
  Start();
}

void ServerProcess::Start() {
  std::vector<std::string> args = {"--data", DataDir(), "--address", address_};
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  // Standard error goes to a file, which unlike a pipe cannot fill up and block a long-running
  // server that nobody reads from. Each start truncates it, so Errors gives the latest run's text.
  Spawned spawned = Spawn(args, err_path_, false, nullptr, SameMachineDir());
  pid_ = spawned.pid;
  out_fd_ = spawned.out_fd;
}

// The previous process must already have been ended and reaped, by Kill or WaitExit: nothing here
// stops it, and Start overwrites pid_. The caller has to call WaitReady again afterwards.
void ServerProcess::Restart() {
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
  ready_line_.clear();
  Start();
}

ServerProcess::~ServerProcess() {
  // A server still running is asked to stop as a user would: it must end cleanly, which also lets
  // the sanitizers of its build report (leaks at exit included).
  if (pid_ > 0) {
    // A process stopped by Pause would not act on SIGTERM until continued, and the wait below
    // would run to its limit.
    Resume();
    Signal(SIGTERM);
    int code = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyLimitMs);
    for (;;) {
      int status = 0;
      // WNOHANG makes this a poll every 5 ms, so that a server ignoring SIGTERM cannot hang the
      // test past the deadline.
      const pid_t ended = waitpid(pid_, &status, WNOHANG);
      if (ended == pid_) {
        code = ExitCodeOf(status);
        pid_ = -1;
        break;
      }
      if (ended < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) break;
      usleep(5000);
    }
    // pid_ is still set when the deadline passed or waitpid failed; otherwise the loop reaped the
    // child and code holds its exit code.
    if (pid_ > 0) {
      Kill();
      ADD_FAILURE() << "jazmer-server did not stop on SIGTERM; standard error: " << Errors();
    } else if (code != 0) {
      ADD_FAILURE() << "jazmer-server ended with " << code << " on SIGTERM; standard error: " << Errors();
    }
  }
  if (out_fd_ >= 0) close(out_fd_);
  // This runs also for a server that had ended earlier, through Kill or WaitExit. The second
  // pattern is needed because the undefined behaviour sanitizer words its reports as "runtime
  // error:".
  const std::string errors = Errors();
  if (errors.find("Sanitizer") != std::string::npos || errors.find("runtime error:") != std::string::npos)
    ADD_FAILURE() << "jazmer-server reported: " << errors;
}

// Gathers output until the first newline, since a read may deliver the line in pieces, and then
// judges that line by its prefix. On false, *why holds the reason; why must not be null.
bool ServerProcess::WaitReady(std::string* why) {
  if (pid_ <= 0) {
    *why = "the program could not be started";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyLimitMs);
  std::string text;
  for (;;) {
    const std::size_t newline = text.find('\n');
    if (newline != std::string::npos) {
      ready_line_ = text.substr(0, newline);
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
    pollfd entry{out_fd_, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout goes back to the top, where the deadline check reports it with the server's
    // standard error.
    if (ready <= 0) continue;
    char buffer[256];
    const ssize_t n = read(out_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of output before a full line means the program is ending, so it is reaped here to put
    // its exit code in the message.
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
  if (pid_ > 0) kill(pid_, signal_number);
}

void ServerProcess::Pause() {
  if (pid_ <= 0) return;
  Signal(SIGSTOP);
  // A signal is delivered some time after kill returns: wait until the process has stopped, so
  // that nothing the test sends next can still be answered.
  int status = 0;
  // WUNTRACED makes waitpid return for a stopped child as well as for an ended one.
  while (waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
  }
  // If the process ended instead of stopping, this wait has reaped it, and its pid must not be
  // used again.
  if (WIFEXITED(status) || WIFSIGNALED(status)) pid_ = -1;
}

void ServerProcess::Resume() {
  Signal(SIGCONT);
}

void ServerProcess::Kill() {
  Signal(SIGKILL);
  WaitExit();
}

// Blocks without a time limit until the child ends. Clearing pid_ turns later signals into no-ops,
// so they cannot reach an unrelated process given the same pid; a second call returns -1.
int ServerProcess::WaitExit() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return ExitCodeOf(status);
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
  connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
}

RawLink::~RawLink() {
  if (fd_ >= 0) close(fd_);
}

// A partial send counts as failure. MSG_NOSIGNAL turns a write to a closed connection into a false
// result instead of a SIGPIPE that would end the test program.
bool RawLink::Send(const std::vector<std::uint8_t>& bytes) {
  return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Collects exactly n bytes across as many reads as it takes: for n = 10, a first piece of 4 leaves
// 6 to ask for. The limit applies to each wait, not to the whole. On false, *out still has n
// bytes, zero after those received.
bool RawLink::Receive(std::size_t n, std::vector<std::uint8_t>* out) {
  out->assign(n, 0);
  std::size_t got = 0;
  while (got < n) {
    pollfd entry{fd_, POLLIN, 0};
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

// Discards whatever still arrives until the connection ends, by an orderly close or a reset.
// Silence for limit_ms_ means it is still open and gives false.
bool RawLink::ClosedByServer() {
  char buffer[256];
  for (;;) {
    pollfd entry{fd_, POLLIN, 0};
    const int ready = poll(&entry, 1, limit_ms_);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t r = recv(fd_, buffer, sizeof buffer, 0);
    if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace e2e

namespace e2e {

// Returns the number of bytes read, 0 when nothing came within wait_ms, -1 when the peer closed or
// reset the connection, and -2 on another error. size must be above 0, because a zero-length recv
// returns 0 and would read as a close.
long RawLink::ReadSome(std::uint8_t* buffer, std::size_t size, int wait_ms) {
  for (;;) {
    pollfd entry{fd_, POLLIN, 0};
    const int ready = poll(&entry, 1, wait_ms);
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

// Ends the connection both ways but leaves fd_ open for the destructor to close, so the descriptor
// number cannot be reused while a read on it is still under way.
void RawLink::ShutDown() {
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

}  // namespace e2e
