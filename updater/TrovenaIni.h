#pragma once
// The shop application's configuration file as the updater reads it at start-up: "Trovena.ini"
// in the program's directory, section "Trovena". Pure: it reads the file and decides, the data
// module applies the result to its components.

#include <optional>
#include <string>

#include "engine/jzclcfg.h"

// What the configuration gives. The defaults are the built-in ones that a missing file leaves.
struct TTrovenaConfig {
  bool found = false;               // the file exists (whether or not it could be read)
  bool readable = true;             // false: it exists but cannot be read; every key is its default
  std::string file_name;            // the file found; empty when missing
  std::string shop_code = "0001";   // "Trovena", as read; not used by the updater
  std::string host = "127.0.0.1";   // "Host", trimmed
  std::string alias_name = "0001";  // "AliasName", trimmed
  std::string server_name = "ZEV";  // "ServerName", trimmed
  std::string data_dir;             // "CestaData", as read; not used
  std::string private_dir;          // "CestaPrivate", as read; not used
  // Set only when the file was read: ptTCPIP when the trimmed "Protocol" is exactly "TCPIP",
  // ptSingleUser for anything else (a missing key reads as "LOCAL"). Unset, the comms engine
  // keeps its own protocol.
  std::optional<TjzProtocolType> protocol;

  // The comms engine's server name: the server's name, an at sign and the host (the engine keeps
  // at most 63 characters of it).
  std::string ServerNameAtHost() const { return server_name + "@" + host; }
};

// The configuration file's own name.
inline constexpr const char* kTrovenaIniName = "Trovena.ini";

// The configuration file in a directory (given with its trailing separator): the file named
// exactly "Trovena.ini" when there is one, else the first, in byte order, of the files whose
// names equal it without regard to ASCII case (a file copied from another system as
// "TROVENA.INI"). Empty when there is none.
std::string FindTrovenaIni(const std::string& directory);

// Reads the configuration from the program's directory `exe_dir` (with its trailing separator).
// A missing file gives the defaults with found false. A file that exists but cannot be read (not
// a plain file, too large, refused) reads as the profile functions read it: found, every key its
// default, readable false. Never waits for a peer; never throws for the file's sake.
TTrovenaConfig ReadTrovenaConfig(const std::string& exe_dir);

// The line for standard error when the file was found but could not be read.
std::string UnreadableTrovenaIniMessage(const TTrovenaConfig& config);

// The text of the box that reports a missing file: "Konfigurační soubor ", the directory the file
// was looked for in (without its trailing separator), "\Trovena.ini nenalezen !".
std::string MissingTrovenaIniMessage(const std::string& exe_dir);
