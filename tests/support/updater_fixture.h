#pragma once
// The updater end to end: the jazmer-server program on a loopback address of the test's own with
// the aliases 0001 and 0002, the updater's "Trovena.ini" pointing at it in a program directory of
// the test's own, tables built through a client of the fixture's own, and the updater's window
// and data module on the headless backend.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "classlib/forms/headless.h"
#include "classlib/variants.h"
#include "engine/jzdb.h"
#include "platform/oscalls.h"
#include "tests/support/server_process.h"
#include "tests/support/owned.h"
#include "tests/support/temp_dir.h"
#include "updater/TarvoSample.h"
#include "platform/oscalls_testing.h"

namespace updater_e2e {

// A field of a table the fixture makes: engine type (0 Boolean, 7 int16, 11 double, 15 date,
// 46 short string) and units.
struct FieldSpec {
  std::string name;
  int type;
  int units;
};

// A row as text: "null" for a null value, else the value as the field gives it as a string.
using Row = std::vector<std::string>;

class UpdaterEndToEnd : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The server's configuration file: aliases 0001 and 0002, the empty user name admitted.
  virtual std::string ServerConfig() const;

  // The "Trovena.ini" text that points the program at the fixture's server over TCP/IP.
  std::string IniText(const std::string& alias = "0001") const;
  // Writes the program directory's configuration file (an empty text: no file).
  void WriteIni(const std::string& text, const std::string& file_name = "Trovena.ini");

  // The fixture's own connection to the server's alias, opened on first use.
  TjzDatabase& FixtureDatabase(const std::string& alias = "0001");
  void CreateTable(const std::string& table, const std::vector<FieldSpec>& fields,
                   const std::string& alias = "0001");
  // The sample Tarvo database built into the alias.
  void BuildSample(const tarvo::SampleOptions& options = {}, const std::string& alias = "0001");
  // One table of the sample's kind built anew from its description (a variant of a sample table).
  void BuildTable(const tarvo::SampleTable& table, const std::string& alias = "0001");
  // Appends rows, values in the order of `fields`; "null" leaves a field null.
  void AddRows(const std::string& table, const std::vector<std::string>& fields, const std::vector<Row>& rows,
               const std::string& alias = "0001");
  // Every row of the table, the fields in that order, in the table's sequential order.
  std::vector<Row> ReadRows(const std::string& table, const std::vector<std::string>& fields,
                            const std::string& alias = "0001");
  int RecordCount(const std::string& table, const std::string& alias = "0001");
  bool TableExists(const std::string& table, const std::string& alias = "0001");
  // Ends the fixture's connection (so that the program's is the only one).
  void CloseFixture();

  // Application->CreateForm of the window, then of the data module, as the program does.
  void StartProgram();
  // Shows the window: its first activation connects.
  void ShowWindow();

  // Log-ins the server has accepted since StartProgram (its event log).
  int LogIns() const;
  // The texts of the boxes shown so far, in order.
  std::vector<std::string> BoxTexts() const;

  e2e::ServerProcess& server() { return *server_; }
  // The log-in of the fixture's own connection, for a server that checks passwords.
  std::string fixture_user_;
  std::string fixture_password_;
  THeadlessBackend ui_;
  jztest::TempDir exe_dir_;

 private:
  std::unique_ptr<e2e::ServerProcess> server_;
  std::unique_ptr<ScopedOsHook<int (*)(std::string*)>> exe_hook_;
  int AcceptedLogIns() const;
  int log_ins_before_ = 0;
  std::string fixture_alias_;
  jztest::Owned<TjzCommsEngine> client_;
  jztest::Owned<TjzSession> session_;
  jztest::Owned<TjzDatabase> database_;
};

}  // namespace updater_e2e
