#pragma once
// What the migration tests share: jazmer-server serving the sample Tarvo database under the
// aliases 0001 and 0002 on a loopback address of the test's own, and components of the test's own
// that look at a database as it stands.

#include <memory>
#include <string>
#include <vector>

#include "engine/jzdb.h"
#include "engine/jzlldict.h"
#include "tests/support/server_process.h"
#include "tests/support/owned.h"
#include "updater/TarvoSample.h"

namespace migtest {

// The server's name, as the updater's configuration names it.
constexpr const char* kServerName = "ZEV";

// The server's configuration: the empty user admitted, the two aliases, and the [faults] lines
// given (each "key = TABLE").
std::string ServerConfig(const std::vector<std::string>& faults = {});

// jazmer-server on 127.x.y.n with the sample built into 0001 (shop 0001, version as the options
// say) and 0002 (shop 0002).
class TarvoServer {
 public:
  explicit TarvoServer(int n, const std::vector<std::string>& faults = {},
                       const tarvo::SampleOptions& options = {});
  e2e::ServerProcess& process() { return *process_; }
  // "ZEV@127.x.y.n".
  std::string ServerName() const { return std::string(kServerName) + "@" + process_->Address(); }
  // Stops the server (SIGTERM) and starts it again on the same files with other [faults].
  void RestartWith(const std::vector<std::string>& faults);
  // Starts the server again after it was killed, with the configuration it had.
  void RestartAfterKill();

 private:
  void WaitReady();
  std::unique_ptr<e2e::ServerProcess> process_;
};

// A client, session and database of the test's own on one alias. Every call opens what it needs
// and closes its tables again, so that it never holds a table the updater restructures.
class Inspector {
 public:
  Inspector(const std::string& server_name, const std::string& alias);
  ~Inspector();
  Inspector(const Inspector&) = delete;
  Inspector& operator=(const Inspector&) = delete;

  // VLA_VER of the first record of VLA0000.
  std::string Version();
  // The server's dictionary of the table; nullptr when the server has no such table.
  std::unique_ptr<TjzDataDictionary> Dictionary(const std::string& table);
  // The names of the table's fields, in order.
  std::vector<std::string> FieldNames(const std::string& table);
  // Every record, each field as its text ("<null>" for a null field), in record order; only the
  // named fields when any are given.
  std::vector<std::vector<std::string>> Rows(const std::string& table,
                                             const std::vector<std::string>& fields = {});
  // The stored bytes of a short-string field of every record (its characters, in the code page
  // the records hold), in record order.
  std::vector<std::string> StoredStrings(const std::string& table, const std::string& field);
  // Rewrites VLA_VER of the first record.
  void SetVersion(const std::string& version);
  TjzDatabase& database() { return *database_; }

 private:
  TjzTable* Table(const std::string& name);
  std::string tag_;
  jztest::Owned<TjzCommsEngine> client_;
  jztest::Owned<TjzSession> session_;
  jztest::Owned<TjzDatabase> database_;
  jztest::Owned<TjzTable> table_;
};

}  // namespace migtest
