/*
 * Turns the UTF-8 text of the configuration file into a ServerConfig, or into one error line
 * naming the first thing wrong. LoadConfigFile reads the bytes and hands them to ParseConfig,
 * whose one-use Parser cuts them into lines and sends each to the handler of the section it stands
 * in. The handlers write into a shared ServerConfig, which is returned only if the whole text
 * passes. HashLine goes the other way and writes a [users] line, using the same user name test as
 * the reader.
 */
#include "server/config.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "engine/jzhash.h"
#include "platform/codepage.h"

namespace jzserver {

namespace {

// Stays in lower case: ParseHash lowers the text before comparing it with this.
constexpr std::string_view kHashPrefix = "elf:";
// Counted in code page bytes, after the conversion from UTF-8, as is the alias name limit; the
// server name and alias file limits count the UTF-8 bytes of the file.
constexpr std::size_t kMaxUserNameLength = 31;
constexpr std::size_t kMaxServerNameLength = 31;
constexpr std::size_t kMaxAliasNameLength = 31;
constexpr std::size_t kMaxAliasFileLength = 200;
// A configuration is a few lines; anything this large is not one.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

// Gives a view into the caller's text, so that text must outlive it. '\r' is among the blanks, so
// lines ending in CR LF read the same as those ending in LF.
std::string_view Trim(std::string_view s) {
  const char* spaces = " \t\r";
  const std::size_t first = s.find_first_not_of(spaces);
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of(spaces);
  return s.substr(first, last - first + 1);
}

// Changes ASCII letters only; other bytes pass through, so names that differ in the case of an
// accented letter still compare as different.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The cast matters where char is signed: without it the bytes from 0x80 up would be negative and
// count as control characters.
bool HasControl(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

// A name that stays inside the directory it is joined to.
bool IsPlainFileName(std::string_view s) {
  return !s.empty() && s.size() <= kMaxAliasFileLength && s != "." && s != ".." &&
         s.find_first_of("/\\") == std::string_view::npos && !HasControl(s);
}

// nullopt means the word is unknown, which callers must keep apart from a false that was really
// given.
std::optional<bool> ParseBool(std::string_view value) {
  const std::string v = Lower(value);
  if (v == "yes" || v == "true" || v == "on" || v == "1") return true;
  if (v == "no" || v == "false" || v == "off" || v == "0") return false;
  return std::nullopt;
}

std::optional<std::int64_t> ParseInteger(std::string_view value) {
  std::int64_t result = 0;
  // At most 18 characters: even eighteen nines stay below the 64-bit limit of about 9.22e18, so no
  // accepted length can overflow.
  if (value.empty() || value.size() > 18) return std::nullopt;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), result);
  // The end test refuses trailing text: "500ms" would otherwise read as 500.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return result;
}

std::optional<std::uint32_t> ParseHash(std::string_view value) {
  // The length must be exactly 12, the prefix and eight digits, so a hash with its leading zeros
  // left off is refused.
  if (value.size() != kHashPrefix.size() + 8 || Lower(value.substr(0, kHashPrefix.size())) != kHashPrefix)
    return std::nullopt;
  const std::string_view digits = value.substr(kHashPrefix.size());
  std::uint32_t hash = 0;
  // Takes digits of either case but no "0x" and no sign; eight of them just fill the 32 bits.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), hash, 16);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return hash;
}

std::string HashText(std::uint32_t hash) {
  char digits[9];
  // Padded with zeros because ParseHash insists on eight digits: 0x1a2b gives "elf:00001a2b".
  std::snprintf(digits, sizeof digits, "%08x", hash);
  return std::string(kHashPrefix) + digits;
}

// The ANSI code page bytes of a user name as the log-in record carries it, or an error.
std::optional<std::string> UserNameBytes(std::string_view utf8, std::string* error) {
  if (utf8.empty()) {
    *error = "a user name may not be empty (allow_empty_user admits the empty one)";
    return std::nullopt;
  }
  // Converted before it is measured, so the limit applies to the bytes of the log-in record. In a
  // code page of single bytes, 31 letters that take 62 bytes in UTF-8 still fit.
  std::optional<std::string> bytes = Utf8ToCodePage(utf8, CP_ACP);
  if (!bytes) {
    *error = "the user name has a character that the ANSI code page lacks";
    return std::nullopt;
  }
  if (bytes->size() > kMaxUserNameLength) {
    *error = "the user name is longer than 31 characters";
    return std::nullopt;
  }
  return bytes;
}

// Reads one text. The current section, the keys seen and the settings so far build up from line to
// line, so each text needs a fresh object.
class Parser {
 public:
  Parser(std::string_view source) : source_(source) {}

  ConfigResult Run(std::string_view text) {
    // The conversion from UTF-8 to UTF-8 serves only as a test and its result is dropped. It comes
    // first so that the handlers, and the errors that quote keys and values, work on valid text.
    if (!Utf8ToCodePage(text, CP_UTF8)) return Fail(0, "the file is not UTF-8 text");
    // A byte order mark left in place would become part of the first line, and a header there
    // would no longer start with '['.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    int line_number = 0;
    while (!text.empty()) {
      ++line_number;
      const std::size_t end = text.find('\n');
      const std::string_view line = Trim(text.substr(0, end));
      // Steps past the line before any continue, or a blank line would be read forever. A last
      // line without '\n' takes all that remains.
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      // Line relies on this test for a line that is not empty, as it looks at the first and last
      // characters at once. Comment signs count only at the start of a line; later ones belong to
      // the value.
      if (line.empty() || line[0] == ';' || line[0] == '#') continue;
      if (!Line(line_number, line)) return {std::nullopt, error_};
    }
    // Can only be judged after the last line, since the two settings may come in either order and
    // either may be left at its default.
    if (!config_.tcpip && !config_.same_machine)
      return Fail(0, "tcpip and same_machine are both off: nothing to listen on");
    return {config_, ""};
  }

 private:
  ConfigResult Fail(int line_number, const std::string& what) {
    SetError(line_number, what);
    return {std::nullopt, error_};
  }
  // Returns false so that a handler can report and stop in one return statement. Line number 0
  // stands for the text as a whole: "FILE: ..." instead of "FILE:12: ...".
  bool SetError(int line_number, const std::string& what) {
    error_ = std::string(source_);
    if (line_number > 0) error_ += ":" + std::to_string(line_number);
    error_ += ": " + what;
    return false;
  }

  // Handles one trimmed line: a header changes section_, anything else is a setting for the
  // section last named. False means error_ is set and Run must stop.
  bool Line(int n, std::string_view line) {
    if (line.front() == '[') {
      if (line.back() != ']') return SetError(n, "a section header must end with ']'");
      // A line that starts with '[' and ends with ']' has at least two characters, so the length
      // cannot wrap below zero; a lone "[" has failed above. "[ Users ]" becomes "users". A
      // section may be opened again later and simply goes on.
      section_ = Lower(Trim(line.substr(1, line.size() - 2)));
      if (section_ != "server" && section_ != "keepalive" && section_ != "users" && section_ != "aliases" &&
          section_ != "faults")
        return SetError(n, "unknown section [" + std::string(line.substr(1, line.size() - 2)) +
                               "] (known: [server], [keepalive], [users], [aliases], [faults])");
      return true;
    }
    // Splits at the first '=', so a value may contain further ones but a key cannot.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return SetError(n, "expected 'key = value'");
    const std::string_view key = Trim(line.substr(0, equals));
    const std::string_view value = Trim(line.substr(equals + 1));
    if (section_.empty()) return SetError(n, "a setting before any section header");
    // Users and aliases leave before the test for repeated keys: their keys are names, and each
    // handler applies its own rule for when two are the same.
    if (section_ == "users") return User(n, key, value);
    if (section_ == "aliases") return Alias(n, key, value);
    const std::string lower_key = Lower(key);
    // The section is part of the entry, so equal keys in different sections do not clash, while a
    // repeat is found even when the section was closed and opened again.
    if (!seen_.insert(section_ + "." + lower_key).second)
      return SetError(n, "'" + std::string(key) + "' is given twice in [" + section_ + "]");
    if (section_ == "server") return ServerSetting(n, lower_key, key, value);
    if (section_ == "faults") return FaultSetting(n, lower_key, key, value);
    return KeepAliveSetting(n, lower_key, key, value);
  }

  // Writes out only on success, so a bad word leaves the setting as it was.
  bool Bool(int n, std::string_view key, std::string_view value, bool& out) {
    std::optional<bool> b = ParseBool(value);
    if (!b)
      return SetError(n, "'" + std::string(key) + "' must be yes or no, not '" + std::string(value) + "'");
    out = *b;
    return true;
  }

  // lower_key picks the setting; key keeps the spelling of the file for the error lines.
  bool ServerSetting(int n, const std::string& lower_key, std::string_view key, std::string_view value) {
    if (lower_key == "name") {
      if (value.empty() || value.size() > kMaxServerNameLength || value.find('@') != std::string_view::npos)
        return SetError(n, "'name' must be 1 to 31 bytes without '@'");
      // Only a test that the name can be converted; the UTF-8 form is what is stored.
      if (!Utf8ToCodePage(value, CP_ACP))
        return SetError(n, "'name' has a character that the ANSI code page lacks");
      config_.name = std::string(value);
      return true;
    }
    if (lower_key == "address") {
      std::optional<std::uint32_t> ip = ParseIPv4(value);
      if (!ip)
        return SetError(n, "'address' must be a dotted IPv4 address, not '" + std::string(value) + "'");
      if (*ip == 0 || *ip == 0xFFFFFFFFu)
        return SetError(n, "'address' must be the address of one interface");
      config_.address = std::string(value);
      return true;
    }
    if (lower_key == "tcpip") return Bool(n, key, value, config_.tcpip);
    if (lower_key == "same_machine") return Bool(n, key, value, config_.same_machine);
    if (lower_key == "answer_discovery") return Bool(n, key, value, config_.answer_discovery);
    if (lower_key == "secure") return Bool(n, key, value, config_.secure);
    if (lower_key == "allow_empty_user") return Bool(n, key, value, config_.allow_empty_user);
    if (lower_key == "diagnostics") return Bool(n, key, value, config_.diagnostics);
    if (lower_key == "log") return Bool(n, key, value, config_.log);
    if (lower_key == "login_deadline_ms")
      return Range(n, key, value, 100, 3600000, config_.login_deadline_ms);
    if (lower_key == "send_queue_kb") return Range(n, key, value, 64, 1048576, config_.send_queue_kb);
    // Kept in MiB: the upper bound is 2^36 bytes, more than the 32-bit field could hold, so code
    // that turns it into bytes must widen it first.
    if (lower_key == "partial_requests_mb")
      return Range(n, key, value, 16, 65536, config_.partial_requests_mb);
    if (lower_key == "serving_thread_idle_ms")
      return Range(n, key, value, 1, 3600000, config_.serving_thread_idle_ms);
    if (lower_key == "serving_threads_resting")
      return Range(n, key, value, 0, 4096, config_.serving_threads_resting);
    return SetError(n, "unknown key '" + std::string(key) + "' in [server]");
  }

  // Both bounds are allowed values. They must fit in 32 bits, because the value is narrowed only
  // after it has been compared in 64; the largest bound passed here is 3600000.
  bool Range(int n, std::string_view key, std::string_view value, std::int64_t low, std::int64_t high,
             std::int32_t& out) {
    std::optional<std::int64_t> v = ParseInteger(value);
    if (!v || *v < low || *v > high)
      return SetError(n, "'" + std::string(key) + "' must be a whole number from " + std::to_string(low) +
                             " to " + std::to_string(high) + ", not '" + std::string(value) + "'");
    out = static_cast<std::int32_t>(*v);
    return true;
  }

  // The bounds are those that the client clamps to, so a value given here is the value used.
  bool KeepAliveSetting(int n, const std::string& lower_key, std::string_view key, std::string_view value) {
    if (lower_key == "idle_ms") return Range(n, key, value, 1, 3600000, config_.idle_ms);
    if (lower_key == "interval_ms") return Range(n, key, value, 10, 3600000, config_.interval_ms);
    if (lower_key == "retries") return Range(n, key, value, 1, 10000, config_.retries);
    return SetError(n, "unknown key '" + std::string(key) + "' in [keepalive]");
  }

  // A table name as clients give it: 1 to 31 bytes of the ANSI code page, kept in those bytes.
  bool FaultSetting(int n, const std::string& lower_key, std::string_view key, std::string_view value) {
    // Still null after the comparisons means that no key matched.
    std::string* out = nullptr;
    if (lower_key == "refuse_create") out = &config_.refuse_create;
    if (lower_key == "fail_restructure") out = &config_.fail_restructure;
    if (lower_key == "stall_restructure") out = &config_.stall_restructure;
    if (lower_key == "kill_in_batch") out = &config_.kill_in_batch;
    if (lower_key == "foreign_task_status") out = &config_.foreign_task_status;
    if (out == nullptr) return SetError(n, "unknown key '" + std::string(key) + "' in [faults]");
    std::optional<std::string> ansi = Utf8ToCodePage(value, CP_ACP);
    // An empty value is refused because an empty string in the configuration already means no such
    // table; leaving the key out gives that.
    if (value.empty() || !ansi || ansi->size() > 31)
      return SetError(n, "'" + std::string(key) + "' must name a table of 1 to 31 characters");
    *out = *ansi;
    return true;
  }

  bool User(int n, std::string_view name, std::string_view value) {
    std::string why;
    std::optional<std::string> bytes = UserNameBytes(name, &why);
    if (!bytes) return SetError(n, why);
    std::optional<std::uint32_t> hash = ParseHash(value);
    if (!hash)
      return SetError(n, "the password hash of '" + std::string(name) +
                             "' must be elf: and eight hex digits (jazmer-server --hash-password writes it)");
    // The hash keeps 28 bits; a wider value is no hash of any password.
    if ((*hash & 0xF0000000u) != 0)
      return SetError(n,
                      "the password hash of '" + std::string(name) + "' is not one the log-in can produce");
    // emplace leaves an existing entry alone and reports it. The key is the converted name with
    // its case kept, so "Anna" and "anna" are two users.
    if (!config_.users.emplace(*bytes, UserEntry{*hash}).second)
      return SetError(n, "user '" + std::string(name) + "' is given twice");
    return true;
  }

  // The name is stored in code page bytes, the file name in the UTF-8 of the file.
  bool Alias(int n, std::string_view name, std::string_view file) {
    std::optional<std::string> bytes = Utf8ToCodePage(name, CP_ACP);
    if (name.empty() || !bytes || bytes->size() > kMaxAliasNameLength || HasControl(*bytes))
      return SetError(n, "an alias name must be 1 to 31 characters of the ANSI code page, not '" +
                             std::string(name) + "'");
    if (!IsPlainFileName(file))
      return SetError(n, "the database file of alias '" + std::string(name) +
                             "' must be a file name inside the data directory, without a path");
    // Compared through Lower, so "Sales" and "SALES" clash. A plain scan, because the list has to
    // keep the order of the file.
    for (const AliasEntry& alias : config_.aliases)
      if (Lower(alias.name) == Lower(*bytes))
        return SetError(n, "alias '" + std::string(name) + "' is given twice");
    config_.aliases.push_back(AliasEntry{*bytes, std::string(file)});
    return true;
  }

  // A view, not a copy: the caller's name must live as long as the parser.
  std::string_view source_;
  ServerConfig config_;
  // In lower case; empty until the first header, which is how Line knows a setting came too early.
  std::string section_;
  std::set<std::string> seen_;
  std::string error_;
};

}  // namespace

// Reads four numbers, with a dot required before each but the first, and uses up the text as it
// goes.
std::optional<std::uint32_t> ParseIPv4(std::string_view text) {
  std::uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Three digits at most keep the value within 999, so the sum cannot overflow before the test
    // against 255. "0" passes, "01" does not.
    if (digits == 0 || digits > 3 || (digits > 1 && text[0] == '0')) return std::nullopt;
    unsigned value = 0;
    for (std::size_t d = 0; d < digits; ++d) value = value * 10 + static_cast<unsigned>(text[d] - '0');
    if (value > 255) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  std::uint32_t address;
  std::memcpy(&address, bytes, sizeof address);
  return address;
}

ConfigResult ParseConfig(std::string_view text, std::string_view source) {
  return Parser(source).Run(text);
}

ConfigResult LoadConfigFile(const std::string& path, bool missing_is_default) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  // Tested before ec, which may be set for a missing file too; the other order could turn the
  // allowed absence into an error.
  if (status.type() == std::filesystem::file_type::not_found) {
    if (missing_is_default) return {ServerConfig{}, ""};
    return {std::nullopt, path + ": no such file"};
  }
  if (ec) return {std::nullopt, path + ": cannot be read: " + ec.message()};
  if (status.type() != std::filesystem::file_type::regular) return {std::nullopt, path + ": not a file"};
  std::ifstream file(path, std::ios::binary);
  if (!file) return {std::nullopt, path + ": cannot be opened"};
  std::string contents;
  char buffer[4096];
  // The last read comes up short and fails, yet its bytes count: 5000 bytes arrive as 4096 and
  // then 904, and the next read, with none, ends the loop.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    contents.append(buffer, static_cast<std::size_t>(file.gcount()));
    // Checked after each piece, so a huge file is given up at most one buffer past the limit.
    if (contents.size() > kMaxConfigBytes)
      return {std::nullopt, path + ": too large for a configuration file"};
  }
  // Asks for bad() and not fail(), which is also set by an ordinary end of file.
  if (file.bad()) return {std::nullopt, path + ": cannot be read"};
  return ParseConfig(contents, path);
}

std::optional<std::string> HashLine(std::string_view user_utf8, std::string_view password_utf8,
                                    std::string* error) {
  std::string why;
  // Called only for its verdict: the line keeps the name in UTF-8, as the configuration file is,
  // and User converts it on reading.
  if (!UserNameBytes(user_utf8, &why)) {
    *error = why;
    return std::nullopt;
  }
  std::optional<std::uint32_t> hash = PasswordHashOfUtf8(password_utf8);
  if (!hash) {
    *error = "the password has a character that the log-in cannot carry (Windows-1250)";
    return std::nullopt;
  }
  return std::string(user_utf8) + " = " + HashText(*hash);
}

}  // namespace jzserver
