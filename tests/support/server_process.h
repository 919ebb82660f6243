#pragma once
// Runs the jazmer-server program for a test: a fresh data directory with the test's configuration,
// the program started on the test's own loopback address, its ready line awaited, and signals to
// stop, pause, resume or kill it.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace e2e {

// The program under test (built next to the tests).
const char* ServerProgram();

// The end-to-end tests' loopback address n (block 100 of jztest::TestAddress).
std::string TestAddress(int n);

// What a run of the program to its end gave.
struct RunResult {
  int exit_code = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};
// Runs the program with the arguments and standard input, and waits for it to end. su_dir, when
// given, is its same-machine rendezvous directory (JZ_SU_DIR); else it inherits this process's.
RunResult RunServerProgram(const std::vector<std::string>& args, const std::string& input = "",
                           const std::string& su_dir = "");

using jztest::TempDir;

// One jazmer-server process, which ends with the test program. The data directory is made under the test's
// temporary directory and removed at the end; the configuration file is written there as jazmer-server.ini.
class ServerProcess {
 public:
  // Starts `jazmer-server --data DIR --address address` (and the extra arguments); as the user
  // (and group) run_as when that is not -1, with the data directory open to every user to read.
  ServerProcess(std::string address, const std::string& config_text, std::vector<std::string> extra_args = {},
                int run_as = -1);
  // A process that still runs is resumed and stopped with SIGTERM; the test fails unless it ends
  // with status 0. The test also fails when the program's standard error holds a sanitizer's
  // report. The data directory is removed.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits for the ready line on standard output. False with the reason (and what the program
  // wrote on standard error) when the program ended first or did not get ready in time.
  bool WaitReady(std::string* why);
  const std::string& ReadyLine() const { return ready_line_; }

  void Signal(int signal_number);
  // SIGSTOP, and waits until the process has stopped: it answers nothing, its sockets stay open.
  void Pause();
  void Resume();  // SIGCONT
  void Kill();    // SIGKILL, then waits for its end
  // Waits for the process to end; its exit status, or 128 + the signal that ended it.
  int WaitExit();
  // As WaitExit, bounded: false (the process left running) when it has not ended within limit_ms.
  bool WaitExitWithin(int limit_ms, int* code);
  // Starts the program again, as it was started, on the same data directory (which keeps what the
  // last run left there). REQUIRES: the last run has ended.
  void Restart();
  bool Running() const { return child_.Running(); }
  pid_t Pid() const { return child_.Pid(); }

  const std::string& Address() const { return address_; }
  const std::string& DataDir() const { return data_dir_.path(); }
  // The rendezvous directory of the same-machine bus that the server is given (JZ_SU_DIR), its
  // own, so that only clients told of it find it.
  std::string SameMachineDir() const { return DataDir() + "/su"; }
  // What the program wrote on standard error so far.
  std::string Errors() const;

 private:
  void Start();

  std::string address_;
  std::vector<std::string> extra_args_;
  int run_as_ = -1;
  TempDir data_dir_;
  std::string err_path_;
  jztest::ChildProcess child_;  // its standard output on a pipe, its standard error in err_path_
  std::string start_error_;
  std::string ready_line_;
};

// Starts the program with the configuration on the address and waits for its ready line; the test
// fails (and the server is returned as it is) when it does not get ready.
std::unique_ptr<ServerProcess> StartServer(const std::string& address, const std::string& config);

// A raw TCP link to a server's port 25445, for tests of the wire itself.
class RawLink {
 public:
  // Connects at once; limit_ms bounds every wait for the server.
  RawLink(const std::string& address, int limit_ms);
  ~RawLink();
  RawLink(const RawLink&) = delete;
  RawLink& operator=(const RawLink&) = delete;
  bool connected() const { return connected_; }

  bool Send(const std::vector<std::uint8_t>& bytes);
  // Exactly n bytes; false when the link ends first or nothing comes in time.
  bool Receive(std::size_t n, std::vector<std::uint8_t>* out);
  // True when the server closes the link in time; whatever bytes come before the end are skipped.
  bool ClosedByServer();
  // What one read gives within wait_ms: the bytes read (> 0), 0 when nothing came, -1 when the
  // server closed or reset the link, -2 for another failure. Thread: one reader at a time, beside
  // one sender.
  long ReadSome(std::uint8_t* buffer, std::size_t size, int wait_ms);
  // Ends both directions (a blocked Send or ReadSome returns).
  void ShutDown();

 private:
  int fd_;
  int limit_ms_;
  bool connected_ = false;
};

}  // namespace e2e
