#pragma once
// The stand-in server's configuration: its settings with their defaults, the user list with
// password hashes, and the reader of its configuration file.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/jzlllgcy.h"

namespace jzserver {

// The port is fixed by the protocol; only the address is ours to choose.
inline constexpr const char* kDefaultAddress = "127.0.0.1";
inline constexpr const char* kDefaultServerName = "Jazmer";
inline constexpr const char* kDefaultConfigFileName = "jazmer-server.ini";

// One user of the user list: the log-in's password hash, never the password.
struct UserEntry {
  std::uint32_t password_hash = 0;
};

// One database alias: its name as clients give it (ANSI code page bytes, at most 31, compared
// without case) and its database file, a plain file name inside the data directory.
struct AliasEntry {
  std::string name;
  std::string file;
};

// Every setting of the server. The defaults are those of a server that has no configuration file.
struct ServerConfig {
  // [server]
  std::string name = kDefaultServerName;  // the name discovery answers give (UTF-8, at most 31 bytes)
  std::string address = kDefaultAddress;  // dotted IPv4 that the TCP/IP link listens on
  bool tcpip = true;                      // listen on TCP/IP
  bool same_machine = true;               // listen on the same-machine protocol where it exists
  bool answer_discovery = true;           // answer discovery datagrams
  // Secure log-ins: the connection code travels combined with the user's password hash, so only
  // a client that knows the password can read it. Off, passwords are not checked at all.
  bool secure = true;
  // Admits the empty user name (with the empty password), which the updater logs in with.
  bool allow_empty_user = false;
  // Serves the diagnostic messages (the echo); for tests and measurements.
  bool diagnostics = false;
  // Writes the event log (errors and log-in events; never passwords, hashes or codes) to stderr.
  bool log = false;
  // A link that has not logged in and passed its verification this long after it was accepted is
  // hung up.
  std::int32_t login_deadline_ms = 30000;
  // The most bytes (in KiB) waiting to be sent on one link; a client that does not read its
  // replies past this is dropped. The default holds two replies of the largest size.
  std::int32_t send_queue_kb = 34816;
  // The most bytes (in MiB) that the requests still arriving (their parts so far) may hold, all
  // links together; a link whose next part would pass it is dropped, with a log line.
  std::int32_t partial_requests_mb = static_cast<std::int32_t>(kDefaultPartialBytesLimit >> 20);
  // How long (ms) a thread of the pool that serves requests stays without work before it ends;
  // the pool keeps serving_threads_resting of them whatever their rest.
  std::int32_t serving_thread_idle_ms = 10000;
  std::int32_t serving_threads_resting = 8;

  // [keepalive], handed to every client at its log-in.
  std::int32_t idle_ms = 30000;
  std::int32_t interval_ms = 5000;
  std::int32_t retries = 5;

  // [users]: user name in the ANSI code page (as the log-in record carries it) -> entry.
  std::map<std::string, UserEntry> users;

  // The data directory (the command line's --data; not read from the file): the aliases' files
  // lie in it.
  std::string data_dir;

  // [aliases], in the order given: each alias names one database file inside the data directory.
  std::vector<AliasEntry> aliases;

  // [faults], for tests of clients only: a table (name compared without case) whose creation is
  // refused, and one whose restructure tasks end in failure with the table unchanged. Empty: none.
  std::string refuse_create;
  std::string fail_restructure;
  // And one whose restructure tasks never end (until the server stops), with the table unchanged.
  std::string stall_restructure;
  // And one whose batch inserts end the process between their first two records, before the
  // batch commits (for tests of what a killed server leaves).
  std::string kill_in_batch;
  // And one whose task status records carry all bits set in bytes 4 to 19, which the status
  // record's definition leaves to each server (this one puts its kind and result there): for
  // tests that a client reads only the per cent and the completion flag.
  std::string foreign_task_status;
};

// The outcome of reading a configuration: the settings, or the first error as one line
// ("FILE:LINE: what is wrong").
struct ConfigResult {
  std::optional<ServerConfig> config;
  std::string error;
};

// Reads a configuration from its text (UTF-8). `source` names it in error lines.
//
// Format: lines "key = value" under the section headers [server], [keepalive], [users],
// [aliases] and [faults];
// whole-line comments start with ';' or '#'; blank lines are ignored. A setting left out keeps its
// default. Unknown sections and keys, a key given twice, values out of range and text that is not
// UTF-8 are errors. A [users] line is "NAME = elf:XXXXXXXX": the user name (at most 31 characters
// of the ANSI code page) and the 28-bit hash of the password as eight hex digits, as
// HashLine writes it. An [aliases] line is "NAME = FILE": an alias of 1 to 31 characters of the ANSI
// code page (no control characters; given once, whatever its case) and a file name of 1 to 200
// bytes without a path (no '/', '\\', control characters, not "." or "..").
ConfigResult ParseConfig(std::string_view text, std::string_view source);

// Reads the configuration file. A file that does not exist gives the defaults when
// missing_is_default (the data directory's own file), else an error (a file named on the command
// line); one that cannot be read, or does not parse, gives an error.
ConfigResult LoadConfigFile(const std::string& path, bool missing_is_default);

// The [users] line of a user and password (both UTF-8), or nullopt with `error` set when the name
// or the password cannot be carried by the log-in (empty or too long a name, a character that the
// code pages lack).
std::optional<std::string> HashLine(std::string_view user_utf8, std::string_view password_utf8,
                                    std::string* error);

// A strict dotted IPv4 address ("127.0.0.1"): four decimal numbers 0 ... 255, no leading zeros
// beyond a single 0. Network order; nullopt for anything else.
std::optional<std::uint32_t> ParseIPv4(std::string_view text);

}  // namespace jzserver
