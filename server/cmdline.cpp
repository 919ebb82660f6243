/*
 * Turns the server's argument list into one checked command or an error text, and builds the help
 * text. Parsing runs in three passes: a search for a help request, a loop that reads each option
 * with its value, and a final check of which options may stand together. The first problem found
 * ends the parse through Fail. Nothing here touches the file system, so a directory or file that
 * does not exist still parses.
 */
#include "server/cmdline.h"

#include <string>
#include <string_view>

#include "server/config.h"

namespace jzserver {

namespace {

// An empty optional marks failure; the successful returns below pair a command with an empty
// message instead.
CommandLineResult Fail(std::string what) {
  return {std::nullopt, std::move(what) + " (see jazmer-server --help)"};
}

}  // namespace

CommandLineResult ParseCommandLine(const std::vector<std::string>& args) {
  // Help is looked for before anything else, so it wins over errors elsewhere in the line. It is
  // found even where a value would stand: "--data --help" gives help, while "--data=--help" does
  // not match here.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      CommandLine help;
      help.action = CommandLine::Action::Help;
      return {help, ""};
    }
  }

  CommandLine command;
  bool hash_password = false;
  // Kept apart from command.data_dir until the loop is done, so that --check together with --data
  // can still be told apart and refused.
  std::optional<std::string> check_dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string> inline_value;
    if (arg.substr(0, 2) == "--") {
      const std::size_t equals = arg.find('=');
      // Splits at the first equals sign only: "--data=a=b" gives the name "--data" and the value
      // "a=b".
      if (equals != std::string_view::npos) {
        name = arg.substr(0, equals);
        inline_value = std::string(arg.substr(equals + 1));
      }
    }
    // Fetches the option's value, from the inline form if there is one, else from the next
    // argument. Taking the next argument advances i, so the loop does not read it again as an
    // option. It is taken whatever it looks like: "--data --config" makes "--config" the
    // directory.
    auto value = [&](std::string* out) -> bool {
      if (inline_value) {
        *out = *inline_value;
      } else {
        // False means only that the arguments ran out; "--data=" succeeds with an empty value,
        // which is why callers also test v.empty().
        if (i + 1 >= args.size()) return false;
        *out = args[++i];
      }
      return true;
    };
    std::string v;
    if (name == "--data") {
      if (!value(&v) || v.empty()) return Fail("--data needs a directory");
      // An empty data_dir can stand for "not given yet" because the line above refuses empty
      // values.
      if (!command.data_dir.empty()) return Fail("--data is given twice");
      command.data_dir = v;
    } else if (name == "--address") {
      if (!value(&v)) return Fail("--address needs an IPv4 address");
      if (command.address) return Fail("--address is given twice");
      // The parsed number serves only for the checks; the command keeps the address as text.
      std::optional<std::uint32_t> ip = ParseIPv4(v);
      if (!ip) return Fail("--address must be a dotted IPv4 address, not '" + v + "'");
      if (*ip == 0 || *ip == 0xFFFFFFFFu) return Fail("--address must be the address of one interface");
      command.address = v;
    } else if (name == "--config") {
      if (!value(&v) || v.empty()) return Fail("--config needs a file");
      if (command.config_path) return Fail("--config is given twice");
      command.config_path = v;
    } else if (name == "--check") {
      if (!value(&v) || v.empty()) return Fail("--check needs a data directory");
      if (check_dir) return Fail("--check is given twice");
      check_dir = v;
    } else if (name == "--hash-password") {
      if (!value(&v) || v.empty()) return Fail("--hash-password needs a user name");
      if (hash_password) return Fail("--hash-password is given twice");
      hash_password = true;
      command.hash_user = v;
    } else {
      // Reports the whole argument, including any "=value" part. Stray words without leading
      // dashes end up here too.
      return Fail("unknown argument '" + std::string(arg) + "'");
    }
  }

  // Combinations are judged after the loop, so the order of the options does not matter.
  if (hash_password) {
    if (!command.data_dir.empty() || command.address || command.config_path || check_dir)
      return Fail("--hash-password takes no other option");
    command.action = CommandLine::Action::HashPassword;
    return {command, ""};
  }
  if (check_dir) {
    // --config stays allowed, since a check may read its aliases from another configuration file.
    if (!command.data_dir.empty() || command.address) return Fail("--check takes no option but --config");
    command.action = CommandLine::Action::Check;
    // From here on the checked directory travels in data_dir, the same field a normal run uses.
    command.data_dir = *check_dir;
    return {command, ""};
  }
  // Reached only when neither --hash-password nor --check was given; action then keeps its initial
  // value.
  if (command.data_dir.empty()) return Fail("--data DIR is required");
  return {command, ""};
}

// The text is two raw string literals joined around the partial_requests_mb default, which is read
// from a fresh ServerConfig and so follows that struct. The other defaults are plain text and must
// be edited by hand when they change. A closing parenthesis directly followed by a double quote
// would end a literal early.
std::string UsageText() {
  return R"(Usage:
  jazmer-server --data DIR [--address ADDR] [--config FILE]
  jazmer-server --check DIR [--config FILE]
  jazmer-server --hash-password USER
  jazmer-server --help

The stand-in Jazmer database server. It listens for clients on TCP/IP port 25445 and on the
same-machine protocol, answers discovery, and logs clients in against its user list.

  --data DIR        the data directory (it must exist)
  --address ADDR    the IPv4 address to listen on for TCP/IP (default: the configuration's
                    address, 127.0.0.1 unless set)
  --config FILE     the configuration file (default: DIR/jazmer-server.ini; when that file is
                    missing, every setting keeps its default)
  --check DIR       checks the database file of every alias of DIR's configuration (or of
                    --config) without changing it, and reports what is wrong; the exit
                    status is 0 when every file is sound, 1 when one is damaged
  --hash-password USER
                    reads a password from standard input (one line, not shown when typed at a
                    terminal) and writes the [users] line for USER; the password itself is never
                    stored
  --help            this text

When the server is ready to accept clients it writes one line, "jazmer-server: ready ...", to
standard output. SIGINT and SIGTERM shut it down cleanly. The same-machine protocol meets its
clients in the rendezvous directory $JZ_SU_DIR (else $XDG_RUNTIME_DIR/jazmer2su, else
jazmer2su-UID in the temporary directory); clients must run as the same user.

Configuration file (every line optional; the values shown are the defaults):
  [server]
  name = Jazmer              ; the name that discovery answers give
  address = 127.0.0.1        ; the TCP/IP address
  tcpip = yes
  same_machine = yes
  answer_discovery = yes
  secure = yes               ; no: passwords are not checked
  allow_empty_user = no      ; yes: admit the empty user name (the updater's log-in)
  diagnostics = no           ; yes: serve the diagnostic echo message
  log = no                   ; yes: event log on standard error
  login_deadline_ms = 30000  ; a link not logged in by then is hung up
  send_queue_kb = 34816      ; a link with more unread replies is dropped
  partial_requests_mb = )" +
         std::to_string(ServerConfig{}.partial_requests_mb) +
         R"(  ; a link whose request parts would take what the requests still
                             ; arriving on all links hold past this is dropped
  serving_thread_idle_ms = 10000 ; a serving thread idle this long ends...
  serving_threads_resting = 8    ; ...while the pool keeps more than this many
  [keepalive]
  idle_ms = 30000
  interval_ms = 5000
  retries = 5
  [users]
  ; NAME = elf:XXXXXXXX      ; as --hash-password writes it
  [aliases]
  ; NAME = FILE              ; a database: FILE inside the data directory, made when missing
  [faults]                   ; for tests of clients only
  ; refuse_create = TABLE    ; creating this table is refused (15366)
  ; fail_restructure = TABLE ; restructures of this table end in failure (15366), the table unchanged
  ; stall_restructure = TABLE ; restructures of this table never end, the table unchanged
  ; kill_in_batch = TABLE    ; a batch insert into this table ends the server (SIGKILL) after its
                             ; first record, before the batch commits
  ; foreign_task_status = TABLE ; the status of this table's tasks has all bits set in bytes 4 to 19

The log-in scrambles the link; it does not encrypt it. Serve only on loopback or a trusted network.
)";
}

}  // namespace jzserver
