#pragma once
// The command line of jazmer-server: what it asks the program to do, and the help text.

#include <optional>
#include <string>
#include <vector>

namespace jzserver {

struct CommandLine {
  enum class Action { Serve, Help, HashPassword, Check };
  Action action = Action::Serve;
  std::string data_dir;                    // Serve: --data DIR; Check: --check DIR
  std::optional<std::string> address;      // Serve: --address ADDR, over the configuration's
  std::optional<std::string> config_path;  // Serve, Check: --config FILE; else DIR/jazmer-server.ini
  std::string hash_user;                   // HashPassword: the user of the line written
};

struct CommandLineResult {
  std::optional<CommandLine> command;
  std::string error;  // one line when command is empty
};

// Reads the arguments after the program name. Options take their value as the next argument or
// after '=' (--data=DIR). --help wins over everything else.
CommandLineResult ParseCommandLine(const std::vector<std::string>& args);

// The text --help prints.
std::string UsageText();

}  // namespace jzserver
