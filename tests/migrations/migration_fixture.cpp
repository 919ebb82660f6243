/*
 * Brings up a server process with two sample shop databases and reads them back through client
 * components separate from the updater's. The server must answer before the samples are built,
 * because they are built over the connection. An inspector then links its own client, session and
 * database by generated names and looks at tables through one reused table component, closing it
 * at the end of each public call that opened it. Structure comes from the server's dictionary;
 * contents come either as field text or as raw record bytes.
 */
#include "tests/migrations/migration_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

#include "classlib/db.h"
#include "classlib/streams.h"
#include "engine/jzlleng.h"
#include "engine/jzllexcp.h"

namespace migtest {

namespace {

// Numbers the inspectors so that two alive at once get distinct component names: the first uses
// Inspector1CE, Inspector1SE and Inspector1DA, the second Inspector2CE and so on.
int inspector_counter = 0;

}  // namespace

std::string ServerConfig(const std::vector<std::string>& faults) {
  std::string text = "[server]\nname = ";
  text += kServerName;
  text += "\nallow_empty_user = yes\nsame_machine = no\nanswer_discovery = no\n";
  text += "[aliases]\n0001 = tarvo0001.jzdb\n0002 = tarvo0002.jzdb\n";
  if (!faults.empty()) {
    text += "[faults]\n";
    for (const std::string& line : faults) text += line + "\n";
  }
  return text;
}

// The faults are already in force while the samples are built, so a fault on a table the sample
// itself contains would act here too. Only the first shop takes the caller's options, and its shop
// field is overwritten.
TarvoServer::TarvoServer(int n, const std::vector<std::string>& faults, const tarvo::SampleOptions& options) {
  process_ = std::make_unique<e2e::ServerProcess>(e2e::TestAddress(n), ServerConfig(faults));
  WaitReady();
  tarvo::SampleOptions first = options;
  first.shop = tarvo::SampleShop::k0001;
  tarvo::BuildSampleOnServer(ServerName(), "0001", first);
  tarvo::SampleOptions second;
  second.shop = tarvo::SampleShop::k0002;
  tarvo::BuildSampleOnServer(ServerName(), "0002", second);
}

// A separate void method because gtest's fatal assertions cannot be used in a constructor. A
// failure returns from here only; the caller carries on.
void TarvoServer::WaitReady() {
  std::string why;
  ASSERT_TRUE(process_->WaitReady(&why)) << why;
}

void TarvoServer::RestartWith(const std::vector<std::string>& faults) {
  process_->Signal(SIGTERM);
  ASSERT_EQ(process_->WaitExit(), 0);
  // The temporary stream is closed at the end of this statement, so the whole configuration is on
  // disk before the restart.
  std::ofstream(process_->DataDir() + "/jazmer-server.ini", std::ios::trunc) << ServerConfig(faults);
  process_->Restart();
  WaitReady();
}

void TarvoServer::RestartAfterKill() {
  process_->Restart();
  WaitReady();
}

Inspector::Inspector(const std::string& server_name, const std::string& alias) {
  tag_ = "Inspector" + std::to_string(++inspector_counter);
  client_.reset(new TjzCommsEngine(nullptr));
  client_->SetCommsEngineName(tag_ + "CE");
  client_->SetProtocol(ptTCPIP);
  client_->SetServerName(server_name);
  session_.reset(new TjzSession(nullptr));
  session_->SetSessionName(tag_ + "SE");
  session_->SetClientName(tag_ + "CE");
  database_.reset(new TjzDatabase(nullptr));
  database_->SetDatabaseName(tag_ + "DA");
  database_->SetSessionName(tag_ + "SE");
  database_->SetAliasName(alias);
  table_.reset(new TjzTable(nullptr));
  table_->SetSessionName(tag_ + "SE");
  table_->SetDatabaseName(tag_ + "DA");
  session_->Open();
  database_->Open();
}

Inspector::~Inspector() {
  // Dependents go first: the table and database refer to the session by name, and the session to
  // the client.
  table_.reset();
  database_.reset();
  session_.reset();
  client_.reset();
}

// Closes and retargets the single shared component, so a pointer from an earlier call now shows
// the new table.
TjzTable* Inspector::Table(const std::string& name) {
  table_->Close();
  table_->SetTableName(name);
  table_->Open();
  return table_.get();
}

std::string Inspector::Version() {
  TjzTable* t = Table("VLA0000");
  const std::string version = t->FieldByName("VLA_VER")->AsString();
  t->Close();
  return version;
}

void Inspector::SetVersion(const std::string& version) {
  TjzTable* t = Table("VLA0000");
  t->Edit();
  t->FieldByName("VLA_VER")->SetAsString(version);
  t->Post();
  t->Close();
}

std::unique_ptr<TjzDataDictionary> Inspector::Dictionary(const std::string& table) {
  TMemoryStream stream;
  if (database_->GetTableDictionary(table, &stream) != 0) return nullptr;
  // Filling the stream leaves its position at the end; reading starts from the beginning.
  stream.Seek(0, soFromBeginning);
  auto dictionary = std::make_unique<TjzDataDictionary>(4096);
  dictionary->ReadFromStream(stream);
  return dictionary;
}

std::vector<std::string> Inspector::FieldNames(const std::string& table) {
  std::vector<std::string> names;
  TjzTable* t = Table(table);
  for (int i = 0; i < t->FieldCount(); ++i) names.push_back(t->Fields(i)->FieldName());
  t->Close();
  return names;
}

std::vector<std::vector<std::string>> Inspector::Rows(const std::string& table,
                                                      const std::vector<std::string>& fields) {
  std::vector<std::vector<std::string>> rows;
  TjzTable* t = Table(table);
  t->First();
  while (!t->Eof()) {
    std::vector<std::string> row;
    if (fields.empty()) {
      for (int i = 0; i < t->FieldCount(); ++i)
        row.push_back(t->Fields(i)->IsNull() ? "<null>" : t->Fields(i)->AsString());
    } else {
      for (const std::string& name : fields) {
        TField* f = t->FieldByName(name);
        // The marker keeps a null apart from an empty string.
        row.push_back(f->IsNull() ? "<null>" : f->AsString());
      }
    }
    rows.push_back(std::move(row));
    t->Next();
  }
  t->Close();
  return rows;
}

// Fetches records through the engine cursor instead of the field objects, so no text conversion
// touches the bytes. Any nonzero fetch result ends the loop, an error as well as the end of the
// table.
std::vector<std::string> Inspector::StoredStrings(const std::string& table, const std::string& field) {
  std::unique_ptr<TjzDataDictionary> dictionary = Dictionary(table);
  EXPECT_NE(dictionary, nullptr);
  if (!dictionary) return {};
  const int field_no = dictionary->FindField(field);
  EXPECT_GE(field_no, 0);
  if (field_no < 0) return {};
  const FieldDescriptor& descriptor = dictionary->GetField(field_no);
  std::vector<std::string> values;
  TjzTable* t = Table(table);
  TjzBaseServerEngine* engine = t->TableProxy()->ServerEngine();
  const TjzHandle cursor = t->CursorID();
  std::vector<unsigned char> record(static_cast<std::size_t>(dictionary->PhysicalRecordLength()));
  EXPECT_EQ(engine->SetToBegin(cursor), 0);
  while (engine->FetchNextRecord(cursor, 0, record.data()) == 0) {
    const unsigned char* at = record.data() + descriptor.Offset;
    // The first byte holds the length and the characters follow. The cap keeps the read inside the
    // field: with Length 11, a length byte of 200 gives 10 characters.
    const std::size_t length = std::min<std::size_t>(at[0], static_cast<std::size_t>(descriptor.Length - 1));
    values.emplace_back(reinterpret_cast<const char*>(at + 1), length);
  }
  t->Close();
  return values;
}

}  // namespace migtest
