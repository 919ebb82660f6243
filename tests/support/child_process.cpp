#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace jztest {

namespace {

using Clock = std::chrono::steady_clock;

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The environment the child gets: this process's, with the options's entries set over it.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* equals = std::strchr(*e, '=');
    const std::size_t name_length =
        equals == nullptr ? std::strlen(*e) : static_cast<std::size_t>(equals - *e);
    bool replaced = false;
    for (const std::string& entry : overrides)
      if (entry.size() > name_length && entry[name_length] == '=' &&
          entry.compare(0, name_length, *e, name_length) == 0)
        replaced = true;
    if (!replaced) env.push_back(*e);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Between fork and exec only system calls run (the parent has threads): each failure reports
// its errno on the status pipe and ends the child.
[[noreturn]] void Fail(int status_fd) {
  const int error = errno;
  [[maybe_unused]] const ssize_t n = write(status_fd, &error, sizeof error);
  _exit(127);
}

void MoveTo(int fd, int target, int status_fd) {
  if (fd == target) {
    // Already in place: only its close-on-exec flag goes.
    if (fcntl(fd, F_SETFD, 0) != 0) Fail(status_fd);
    return;
  }
  if (dup2(fd, target) < 0) Fail(status_fd);
}

void OpenAs(const char* path, int flags, int target, int status_fd) {
  const int fd = open(path, flags | O_CLOEXEC, 0600);
  if (fd < 0) Fail(status_fd);
  MoveTo(fd, target, status_fd);
}

// A process's end as a descriptor that polls readable once it has ended; -1 where the kernel
// has none.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// A write to a pipe whose reader may have gone: EPIPE, without the signal that would end the
// test program.
ssize_t WriteWithoutSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_signal;
  sigset_t old_mask;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  const ssize_t n = write(fd, data, size);
  const int error = errno;
  if (n < 0 && error == EPIPE) {
    const timespec no_wait{};
    sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = error;
  return n;
}

}  // namespace

void EndWithParent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended between the fork and the call: then no signal is coming.
  if (getppid() != parent) _exit(127);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    Signal(SIGKILL);
    Wait();
  }
  ClosePipes();
}

void ChildProcess::ClosePipes() {
  CloseFd(in_fd_);
  CloseFd(out_fd_);
  CloseFd(err_fd_);
}

bool ChildProcess::Start(const ChildOptions& options, std::string* why) {
  ClosePipes();
  if (options.argv.empty()) {
    *why = "no program named";
    return false;
  }
  // Everything the child needs is made before the fork.
  std::vector<std::string> args(options.argv);
  std::vector<char*> argv = Pointers(args);
  std::vector<std::string> env = ChildEnvironment(options.env);
  std::vector<char*> envp = Pointers(env);
  const bool out_pipe = options.out_path.empty();
  const bool err_pipe = options.err_path.empty() && !options.inherit_err;

  int status_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {status_pipe, in_pipe, out, err}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  if (pipe2(status_pipe, O_CLOEXEC) != 0 || (options.input_pipe && pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (out_pipe && pipe2(out, O_CLOEXEC) != 0) || (err_pipe && pipe2(err, O_CLOEXEC) != 0)) {
    *why = std::string("pipe: ") + std::strerror(errno);
    close_all();
    return false;
  }

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    *why = std::string("fork: ") + std::strerror(errno);
    close_all();
    return false;
  }
  if (pid == 0) {
    const int status_fd = status_pipe[1];
    EndWithParent(parent);
    if (options.input_pipe)
      MoveTo(in_pipe[0], 0, status_fd);
    else
      OpenAs("/dev/null", O_RDONLY, 0, status_fd);
    if (out_pipe)
      MoveTo(out[1], 1, status_fd);
    else
      OpenAs(options.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 1, status_fd);
    if (err_pipe)
      MoveTo(err[1], 2, status_fd);
    else if (!options.inherit_err)
      OpenAs(options.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 2, status_fd);
    if (options.gid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(options.gid)) != 0))
      Fail(status_fd);
    if (options.uid >= 0) {
      if (setuid(static_cast<uid_t>(options.uid)) != 0) Fail(status_fd);
      // A change of user clears the parent-death signal: set it again.
      EndWithParent(parent);
    }
    if (!options.dir.empty() && chdir(options.dir.c_str()) != 0) Fail(status_fd);
    // The pipes' other ends, and the status pipe once exec succeeds, close on exec.
    execve(argv[0], argv.data(), envp.data());
    Fail(status_fd);
  }

  CloseFd(status_pipe[1]);
  CloseFd(in_pipe[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  // The status pipe ends without a word once exec has succeeded.
  int error = 0;
  ssize_t n;
  while ((n = read(status_pipe[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  CloseFd(status_pipe[0]);
  pid_ = pid;
  in_fd_ = in_pipe[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (n > 0) {
    Wait();
    ClosePipes();
    *why = "cannot start " + options.argv[0] + ": " + std::strerror(error);
    return false;
  }
  return true;
}

void ChildProcess::CloseInput() {
  CloseFd(in_fd_);
}

void ChildProcess::CloseOut() {
  CloseFd(out_fd_);
}

void ChildProcess::CloseErr() {
  CloseFd(err_fd_);
}

void ChildProcess::Signal(int signal_number) {
  if (pid_ > 0) kill(pid_, signal_number);
}

int ChildProcess::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return ExitCodeOf(status);
}

bool ChildProcess::WaitWithin(int limit_ms, int* code) {
  if (pid_ <= 0) {
    *code = -1;
    return true;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  const int pidfd = OpenPidFd(pid_);
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(pid_, &status, WNOHANG);
    if (ended == pid_ || (ended < 0 && errno != EINTR)) {
      if (pidfd >= 0) close(pidfd);
      *code = ended == pid_ ? ExitCodeOf(status) : -1;
      pid_ = -1;
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      if (pidfd >= 0) close(pidfd);
      return false;
    }
    if (pidfd >= 0) {
      pollfd entry{pidfd, POLLIN, 0};
      poll(&entry, 1, static_cast<int>(left));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

bool ChildProcess::WaitStopped() {
  if (pid_ <= 0) return false;
  int status = 0;
  while (waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) || WIFSIGNALED(status)) {
    pid_ = -1;
    return false;
  }
  return true;
}

ProgramResult RunProgram(const ChildOptions& options, const std::string& input, int limit_ms) {
  ProgramResult result;
  ChildProcess child;
  if (!child.Start(options, &result.why)) return result;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  auto left_ms = [&] {
    return std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
  };
  std::size_t written = 0;
  if (input.empty())
    child.CloseInput();
  else
    fcntl(child.InFd(), F_SETFL, O_NONBLOCK);  // a full pipe must not hold up the reads
  // The input and both outputs at once: a program may fill a pipe before it reads on.
  while (child.InFd() >= 0 || child.OutFd() >= 0 || child.ErrFd() >= 0) {
    if (left_ms() == 0) {
      result.timed_out = true;
      break;
    }
    pollfd entries[3] = {{child.InFd(), POLLOUT, 0}, {child.OutFd(), POLLIN, 0}, {child.ErrFd(), POLLIN, 0}};
    const int ready = poll(entries, 3, static_cast<int>(left_ms()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (entries[0].revents != 0) {
      const ssize_t n = WriteWithoutSigpipe(child.InFd(), input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || n == 0 || written == input.size())
        child.CloseInput();
    }
    for (int i = 1; i < 3; ++i) {
      if (entries[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(entries[i].fd, buffer, sizeof buffer);
      if (n > 0)
        (i == 1 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR)
        i == 1 ? child.CloseOut() : child.CloseErr();
    }
  }
  // Both outputs have ended (or go to files): the end itself follows, within what is left.
  if (!result.timed_out && !child.WaitWithin(static_cast<int>(left_ms()), &result.exit_code))
    result.timed_out = true;
  if (result.timed_out) {
    child.Signal(SIGKILL);
    result.exit_code = child.Wait();
  }
  return result;
}

}  // namespace jztest
