// jazmer-server: the stand-in Jazmer database server as a program. See `jazmer-server --help`.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "engine-storage/jzstorage.h"
#include "engine/jzinit.h"
#include "platform/console.h"
#include "platform/messages.h"
#include "server/cmdline.h"
#include "server/config.h"
#include "server/server.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the server could not start
constexpr int kExitUsage = 2;   // a bad command line or configuration

// Set by the signal handler, read by the main loop. A lock-free atomic is safe to store to there.
std::atomic<bool> g_stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnStopSignal(int) {
  g_stop_requested.store(true);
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

int Serve(const jzserver::CommandLine& command) {
  std::error_code ec;
  if (!std::filesystem::is_directory(command.data_dir, ec)) {
    Error("the data directory " + command.data_dir + " does not exist or is not a directory");
    return kExitUsage;
  }
  const bool default_config = !command.config_path;
  const std::string config_path = command.config_path.value_or(
      (std::filesystem::path(command.data_dir) / jzserver::kDefaultConfigFileName).string());
  jzserver::ConfigResult loaded = jzserver::LoadConfigFile(config_path, default_config);
  if (!loaded.config) {
    Error(loaded.error);
    return kExitUsage;
  }
  jzserver::ServerConfig config = std::move(*loaded.config);
  if (command.address) config.address = *command.address;
  config.data_dir = command.data_dir;

  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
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
      while (!g_stop_requested.load()) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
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
