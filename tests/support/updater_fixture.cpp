/*
 * Runs the updater's forms inside the test process against a separate server process. SetUp starts
 * the server, redirects the executable path into a temporary directory and writes the ini file
 * there; StartProgram then creates the forms. Tables are prepared and read back through a second
 * connection, made lazily by FixtureDatabase and found by the table helpers through its session
 * and database names. That connection serves one alias at a time, and the helpers reopen it when
 * asked for another.
 */
#include "tests/support/updater_fixture.h"

#include <fstream>

#include "classlib/db.h"
#include "engine/jzlldict.h"
#include "updater/DataUnit.h"
#include "updater/HlavniUnit.h"
#include "updater/UpdaterForms.h"
#include "platform/oscalls_testing.h"

namespace updater_e2e {

namespace {

// The program's own file as the hooked platform tells it: inside the test's directory.
std::string program_path;

// The hook is a plain function pointer and can capture nothing, so the path travels through the
// file-level program_path, which SetUp fills before installing the hook.
int HookedExecutablePath(std::string* path) {
  *path = program_path;
  return 0;
}

const char* const kServerConfig =
    "[server]\nallow_empty_user = yes\nsame_machine = no\nlog = yes\n"
    "[aliases]\n0001 = shop1.jzdb\n0002 = shop2.jzdb\n";

}  // namespace

void UpdaterEndToEnd::SetUp() {
  // A test that starts over ends its server first and forgets the boxes it saw.
  server_.reset();
  ui_.ClearBoxes();
  server_ = std::make_unique<e2e::ServerProcess>(e2e::TestAddress(1), ServerConfig());
  std::string why;
  // The address written into the ini text comes from this server, so a server that is not ready
  // ends SetUp here.
  ASSERT_TRUE(server_->WaitReady(&why)) << why;
  program_path = exe_dir_.File("tarvo-updater");
  exe_hook_ =
      std::make_unique<ScopedOsHook<int (*)(std::string*)>>(&OsCalls::executable_path, HookedExecutablePath);
  WriteIni(IniText());
  Application->SetBackend(&ui_);
  Application->SetTitle("Převod DPH ");
}

std::string UpdaterEndToEnd::ServerConfig() const {
  return kServerConfig;
}

// Closes the fixture's connection and frees the updater's forms before the class library's forms
// are finalized. The path hook goes last, so it still answers while the forms are being destroyed.
void UpdaterEndToEnd::TearDown() {
  CloseFixture();
  FreeUpdaterForms();
  // A fresh application for the next test: this one may have ended its loop.
  FinalizeForms();
  InitializeForms();
  exe_hook_.reset();
}

std::string UpdaterEndToEnd::IniText(const std::string& alias) const {
  return "[Trovena]\nTrovena=0001\nHost=" + server_->Address() + "\nAliasName=" + alias +
         "\nProtocol=TCPIP\nServerName=Jazmer\n";
}

void UpdaterEndToEnd::WriteIni(const std::string& text, const std::string& file_name) {
  // The default file goes whatever name is written next, so a test that passes another file_name
  // leaves no "Trovena.ini" beside it.
  std::remove(exe_dir_.File("Trovena.ini").c_str());
  if (!text.empty()) std::ofstream(exe_dir_.File(file_name)) << text;
}

// Keeps one open connection and returns it again for the same alias. A different alias closes it
// first, so a reference from an earlier call must not be used after a switch. Set fixture_user_
// and fixture_password_ before the first use, since an open connection does not log in again.
TjzDatabase& UpdaterEndToEnd::FixtureDatabase(const std::string& alias) {
  if (database_ != nullptr && fixture_alias_ != alias) CloseFixture();
  if (database_ == nullptr) {
    client_.reset(new TjzCommsEngine(nullptr));
    client_->SetCommsEngineName("Fixture");
    client_->SetProtocol(ptTCPIP);
    client_->SetServerName("Jazmer@" + server_->Address());
    client_->SetUserName(fixture_user_);
    session_.reset(new TjzSession(nullptr));
    // Supplies the log-in from the fixture's fields; with an empty password it reports that it has
    // none to offer.
    session_->OnLogin = [this](TObject*, std::string& user, std::string& password, bool& ok) {
      user = fixture_user_;
      password = fixture_password_;
      ok = !fixture_password_.empty();
    };
    session_->SetSessionName("FixtureSession");
    session_->SetClientName("Fixture");
    session_->Open();
    database_.reset(new TjzDatabase(nullptr));
    database_->SetDatabaseName("FixtureDB");
    database_->SetSessionName("FixtureSession");
    database_->SetAliasName(alias);
    database_->Open();
    fixture_alias_ = alias;
  }
  return *database_;
}

void UpdaterEndToEnd::CloseFixture() {
  // Taken down in the reverse of the order they were made: the database works through the session,
  // which is opened after the client engine. Calling this with nothing open does no harm.
  database_.reset();
  session_.reset();
  client_.reset();
}

void UpdaterEndToEnd::CreateTable(const std::string& table, const std::vector<FieldSpec>& fields,
                                  const std::string& alias) {
  TjzDataDictionary dictionary(4096);
  for (const FieldSpec& field : fields)
    dictionary.AddField(field.name, "", field.type, field.units, 0, false, nullptr);
  ASSERT_EQ(FixtureDatabase(alias).CreateTable(true, table, &dictionary), 0) << table;
}

void UpdaterEndToEnd::BuildSample(const tarvo::SampleOptions& options, const std::string& alias) {
  // The qualifier is needed: inside the class the bare name finds this member, not the free
  // function.
  tarvo::BuildSample(FixtureDatabase(alias), options);
}

namespace {

// Attaches to the fixture's connection by the names given in FixtureDatabase, so that function
// must have run first; the callers below see to it.
jztest::Owned<TjzTable> OpenTable(const std::string& name) {
  jztest::Owned<TjzTable> table(new TjzTable(nullptr));
  table->SetSessionName("FixtureSession");
  table->SetDatabaseName("FixtureDB");
  table->SetTableName(name);
  table->Open();
  return table;
}

}  // namespace

void UpdaterEndToEnd::BuildTable(const tarvo::SampleTable& table, const std::string& alias) {
  tarvo::BuildSampleTable(FixtureDatabase(alias), table);
}

void UpdaterEndToEnd::AddRows(const std::string& table, const std::vector<std::string>& fields,
                              const std::vector<Row>& rows, const std::string& alias) {
  // Called for its effect alone: it opens the connection, or moves it to this alias, before
  // OpenTable looks for it.
  FixtureDatabase(alias);
  auto open = OpenTable(table);
  for (const Row& row : rows) {
    // Keeps row[i] in range below; a row of the wrong length ends the call, with the rows before
    // it already posted.
    ASSERT_EQ(row.size(), fields.size());
    open->Append();
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (row[i] != "null") open->FieldByName(fields[i])->SetAsString(row[i]);
    open->Post();
  }
  open->Close();
}

std::vector<Row> UpdaterEndToEnd::ReadRows(const std::string& table, const std::vector<std::string>& fields,
                                           const std::string& alias) {
  FixtureDatabase(alias);
  auto open = OpenTable(table);
  std::vector<Row> rows;
  for (open->First(); !open->Eof(); open->Next()) {
    Row row;
    for (const std::string& name : fields) {
      TField* field = open->FieldByName(name);
      // A null field and a string field holding the text "null" read back alike.
      row.push_back(field->IsNull() ? "null" : field->AsString());
    }
    rows.push_back(row);
  }
  open->Close();
  return rows;
}

int UpdaterEndToEnd::RecordCount(const std::string& table, const std::string& alias) {
  FixtureDatabase(alias);
  auto open = OpenTable(table);
  return open->RecordCount();
}

bool UpdaterEndToEnd::TableExists(const std::string& table, const std::string& alias) {
  TMemoryStream stream;
  // Any non-zero result counts as no such table; the dictionary read into the stream is not looked
  // at.
  return FixtureDatabase(alias).GetTableDictionary(table, &stream) == 0;
}

void UpdaterEndToEnd::StartProgram() {
  // The baseline is taken before the forms exist, so log-ins made while they are created count as
  // the program's.
  log_ins_before_ = AcceptedLogIns();
  Application->CreateForm(Form1);
  Application->CreateForm(Data);
}

void UpdaterEndToEnd::ShowWindow() {
  Form1->Show();
}

int UpdaterEndToEnd::LogIns() const {
  // With 3 acceptances in the log at StartProgram and 5 now, the result is 2. The log is the whole
  // server's, so a fixture connection opened in between is included.
  return AcceptedLogIns() - log_ins_before_;
}

int UpdaterEndToEnd::AcceptedLogIns() const {
  const std::string log = server_->Errors();
  int count = 0;
  // Counts occurrences of the word, not lines; searching on from at + 1 steps past the one just
  // found.
  for (std::size_t at = log.find("accepted"); at != std::string::npos; at = log.find("accepted", at + 1))
    ++count;
  return count;
}

std::vector<std::string> UpdaterEndToEnd::BoxTexts() const {
  std::vector<std::string> texts;
  for (const auto& box : ui_.Boxes()) texts.push_back(box.request.text);
  return texts;
}

}  // namespace updater_e2e
