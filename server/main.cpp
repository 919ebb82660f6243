// jazmer-server: the stand-in Jazmer database server as a program. See `jazmer-server --help`.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "engine-storage/jzstorage.h"
#include "engine/jzdtmsgq.h"
#include "engine/jzinit.h"
#include "platform/codepage.h"
#include "platform/console.h"
#include "platform/messages.h"
#include "platform/threads.h"
#include "server/cmdline.h"
#include "server/config.h"
#include "server/server.h"
#include "server/tablestore.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the server could not start
constexpr int kExitUsage = 2;   // a bad command line or configuration

// The stop signals (SIGINT, SIGTERM), taken by a thread of their own that wakes the main thread:
// the main thread sleeps until it has something to do, and an idle server costs nothing. Made
// before any other thread starts, so that every thread leaves the signals to the watcher.
class StopSignals {
 public:
  StopSignals() : main_thread_(GetCurrentThreadId()) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    // The main thread's queue exists before anything can be posted to it.
    MSG msg;
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    watcher_ = std::thread([this] {
      int signal = 0;
      sigwait(&signals_, &signal);
      requested_.store(true);
      PostThreadMessage(main_thread_, WM_NULL, 0, 0);
    });
  }
  ~StopSignals() {
    // Not stopped by a signal: the watcher is given one of its own to end its wait.
    if (!requested_.load()) pthread_kill(watcher_.native_handle(), SIGTERM);
    watcher_.join();
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool Requested() const { return requested_.load(); }

 private:
  DWORD main_thread_;
  sigset_t signals_;
  std::atomic<bool> requested_{false};
  std::thread watcher_;
};

// A large reply allocates and frees its whole size every round (the answer, the scrambled copies
// of its parts in the send queue). glibc's own thresholds follow the largest block freed: a
// thread's arena then gives the freed top back to the system after each such reply and faults
// it in again, zero-filled, for the next one, which costs the server several times the CPU of
// the reply itself. The thresholds are fixed instead: a message buffer of any allowed size comes
// from the heap, and an arena keeps a free top up to a largest message and its copies, which
// bounds what each arena holds beyond its use.
void SetAllocatorThresholds() {
#if defined(__GLIBC__)
  constexpr int kLargestBuffer = kMaxMessageDataLen + 1024 * 1024;  // the data and its headers
  mallopt(M_MMAP_THRESHOLD, kLargestBuffer);
  mallopt(M_TRIM_THRESHOLD, 2 * kLargestBuffer);
#endif
}

void Error(const std::string& text) {
  std::cerr << "jazmer-server: " << text << std::endl;
}

int HashPassword(const std::string& user) {
  // The password comes as one line on standard input (not echoed at a terminal) and goes nowhere
  // but into the hash.
  std::string password;
  if (!ReadSecretLine(std::cin, &password) && !std::cin.eof()) {
    Error("no password could be read from standard input");
    return kExitUsage;
  }
  std::string why;
  std::optional<std::string> line = jzserver::HashLine(user, password, &why);
  password.assign(password.size(), '\0');
  if (!line) {
    Error(why);
    return kExitUsage;
  }
  std::cout << *line << std::endl;
  return kExitOk;
}

// Loads the configuration of a data directory (or the one named on the command line). nullopt,
// with the error said, when the directory or the file is wrong.
std::optional<jzserver::ServerConfig> LoadConfig(const jzserver::CommandLine& command) {
  std::error_code ec;
  if (!std::filesystem::is_directory(command.data_dir, ec)) {
    Error("the data directory " + command.data_dir + " does not exist or is not a directory");
    return std::nullopt;
  }
  const bool default_config = !command.config_path;
  const std::string config_path = command.config_path.value_or(
      (std::filesystem::path(command.data_dir) / jzserver::kDefaultConfigFileName).string());
  jzserver::ConfigResult loaded = jzserver::LoadConfigFile(config_path, default_config);
  if (!loaded.config) {
    Error(loaded.error);
    return std::nullopt;
  }
  loaded.config->data_dir = command.data_dir;
  return std::move(loaded.config);
}

// Checks every alias's database file: one line an alias on standard output, and below a damaged
// one a line for each thing wrong with it.
int Check(const jzserver::CommandLine& command) {
  std::optional<jzserver::ServerConfig> config = LoadConfig(command);
  if (!config) return kExitUsage;
  // The index orders of the tables are the storage side's key comparison.
  InstallStorageUnits();
  InitializeUnits();
  int damaged = 0;
  for (const jzserver::AliasEntry& alias : config->aliases) {
    const std::filesystem::path file = std::filesystem::path(config->data_dir) / alias.file;
    std::error_code ec;
    const std::string name = CodePageToUtf8(alias.name).value_or(alias.name);
    std::cout << name << " (" << alias.file << "): ";
    if (!std::filesystem::exists(file, ec)) {
      // The server makes it at the alias's first use.
      std::cout << "not made yet" << std::endl;
      continue;
    }
    const std::vector<std::string> problems = jzserver::CheckStoreFile(file.string());
    if (problems.empty()) {
      std::cout << "sound" << std::endl;
      continue;
    }
    ++damaged;
    std::cout << "damaged" << std::endl;
    for (const std::string& p : problems) std::cout << "  " << CodePageToUtf8(p).value_or(p) << std::endl;
  }
  FinalizeUnits();
  std::cout << "jazmer-server: " << config->aliases.size()
            << (config->aliases.size() == 1 ? " alias" : " aliases") << " checked, " << damaged << " damaged"
            << std::endl;
  return damaged == 0 ? kExitOk : kExitFailed;
}

int Serve(const jzserver::CommandLine& command) {
  std::optional<jzserver::ServerConfig> loaded = LoadConfig(command);
  if (!loaded) return kExitUsage;
  jzserver::ServerConfig config = std::move(*loaded);
  if (command.address) config.address = *command.address;

  SetAllocatorThresholds();
  StopSignals stop;
  // A reader of the ready line or of the log that goes away must not end the server.
  std::signal(SIGPIPE, SIG_IGN);

  // The storage side's units start in their place of the unit sequence.
  InstallStorageUnits();
  InitializeUnits();
  int result = kExitOk;
  {
    jzserver::JazmerServer server(config);
    std::string why;
    if (!server.Start(&why)) {
      Error(why);
      result = kExitFailed;
    } else {
      std::cout << "jazmer-server: ready on " << server.Endpoints() << std::endl;
      // The main thread owns the transports' windows: it dispatches their messages while it waits
      // for a stop signal.
      while (!stop.Requested()) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT);
        MSG msg;
        while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
      }
      server.Stop();
      Error("stopped");
    }
  }
  FinalizeUnits();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  jzserver::CommandLineResult parsed = jzserver::ParseCommandLine(args);
  if (!parsed.command) {
    Error(parsed.error);
    return kExitUsage;
  }
  switch (parsed.command->action) {
    case jzserver::CommandLine::Action::Help:
      std::cout << jzserver::UsageText();
      return kExitOk;
    case jzserver::CommandLine::Action::HashPassword:
      return HashPassword(parsed.command->hash_user);
    case jzserver::CommandLine::Action::Check:
      try {
        return Check(*parsed.command);
      } catch (const std::exception& e) {
        Error(std::string("failed: ") + e.what());
        return kExitFailed;
      }
    case jzserver::CommandLine::Action::Serve:
      break;
  }
  try {
    return Serve(*parsed.command);
  } catch (const std::exception& e) {
    Error(std::string("failed: ") + e.what());
    return kExitFailed;
  }
}
