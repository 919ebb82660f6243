#pragma once
// Programs a test starts, and processes it forks: each ends with the test program, so that a test
// program that dies (a crash, a time-out's SIGKILL) leaves nothing of its own running behind it.

#include <sys/types.h>

#include <string>
#include <vector>

namespace jztest {

// What to start and with what standard streams.
struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // "NAME=value" entries set in the environment the child inherits (an entry replaces the
  // inherited variable of its name).
  std::vector<std::string> env;
  std::string dir;          // the working directory; empty: this process's
  bool input_pipe = false;  // standard input on a pipe (in_fd); else /dev/null
  // Standard output and error into these files (made or emptied); an empty path: a pipe (out_fd,
  // err_fd), or with inherit_err, this process's standard error.
  std::string out_path;
  std::string err_path;
  bool inherit_err = false;
  // Run as this user and group (and no other groups) when not -1; the standard streams are opened
  // before, as this process's user. REQUIRES: this process may change its user (root).
  int uid = -1;
  int gid = -1;
};

// One child program. The parent-death signal (SIGKILL) is set between fork and exec, so the child
// is killed when the thread that started it ends, and with it the test program; a child whose
// parent had already gone before the signal was set ends at once.
// REQUIRES: the thread that calls Start outlives the child it wants (tests start their programs
// on the thread that runs the test).
class ChildProcess {
 public:
  ChildProcess() = default;
  // A child still running is killed (SIGKILL) and reaped; the pipes are closed.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the program. False with the reason when it could not be started or exec'd (nothing
  // then runs). REQUIRES: no child of this object runs (a last one was waited for).
  bool Start(const ChildOptions& options, std::string* why);

  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // The parent's ends of the pipes, -1 where there is none.
  int InFd() const { return in_fd_; }
  int OutFd() const { return out_fd_; }
  int ErrFd() const { return err_fd_; }
  void CloseInput();
  void CloseOut();
  void CloseErr();

  void Signal(int signal_number);
  // Waits for the child to end; its exit status, or 128 + the signal that ended it; -1 when none
  // runs.
  int Wait();
  // As Wait, bounded: false (the child left running) when it has not ended within limit_ms.
  bool WaitWithin(int limit_ms, int* code);
  // After a SIGSTOP: waits until the child has stopped. False when it ended instead (then it is
  // reaped and no longer runs).
  bool WaitStopped();

 private:
  void ClosePipes();

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// What a run of a program to its end gave.
struct ProgramResult {
  int exit_code = -1;  // the exit status, or 128 + the signal that ended it; -1 when not started
  std::string out;     // its standard output and error, unless the options sent them to files
  std::string err;
  bool timed_out = false;  // killed at limit_ms
  std::string why;         // why it could not be started
};

// Runs the program to its end: the input written to its standard input (when the options ask for
// the pipe), both outputs read as they come. A run not ended within limit_ms is killed: the limit
// is a bound a test that reaches has failed, not a measure.
ProgramResult RunProgram(const ChildOptions& options, const std::string& input = "", int limit_ms = 120000);

// For the child of a fork that goes on without exec: ends it (SIGKILL) when the test program
// ends; parent is the pid the test program had before the fork. Only system calls: safe between
// fork and exec in a program that has threads.
void EndWithParent(pid_t parent);

}  // namespace jztest
