// End to end: the sample Tarvo database built on the jazmer-server program through the client
// library (and by the tarvo-sample program) and read back through a connection of its own; the
// tarvo-updater program run to its first activation against the sample, as scripts/run-updater
// runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "classlib/db.h"
#include "classlib/streams.h"
#include "engine/jzdb.h"
#include "engine/jzlldict.h"
#include "platform/codepage.h"
#include "tests/support/server_process.h"
#include "tests/support/child_process.h"
#include "tests/support/owned.h"
#include "tests/support/temp_dir.h"
#include "updater/TarvoSample.h"

namespace {

using e2e::ServerProcess;
using jztest::Owned;
using tarvo::SampleOptions;
using tarvo::SampleShop;
using tarvo::SampleTable;

const char* const kConfig =
    "[server]\nallow_empty_user = yes\nsame_machine = no\n[aliases]\n0001 = tarvo0001.jzdb\n0002 = "
    "tarvo0002.jzdb\n";

std::unique_ptr<ServerProcess> StartServer(int n) {
  return e2e::StartServer(e2e::TestAddress(n), kConfig);
}

// A reader's own connection to one alias.
class Reader {
 public:
  Reader(const ServerProcess& server, const std::string& alias) {
    client_.reset(new TjzCommsEngine(nullptr));
    client_->SetCommsEngineName("RC" + alias);
    client_->SetProtocol(ptTCPIP);
    client_->SetServerName("Jazmer@" + server.Address());
    session_.reset(new TjzSession(nullptr));
    session_->SetSessionName("RS" + alias);
    session_->SetClientName("RC" + alias);
    session_->Open();
    database_.reset(new TjzDatabase(nullptr));
    database_->SetDatabaseName("RD" + alias);
    database_->SetSessionName("RS" + alias);
    database_->SetAliasName(alias);
    database_->Open();
    alias_ = alias;
  }
  ~Reader() {
    tables_.clear();
    database_.reset();
    session_.reset();
    client_.reset();
  }

  // An open table of the alias.
  TjzTable* Open(const std::string& name) {
    tables_.emplace_back(new TjzTable(nullptr));
    TjzTable* table = tables_.back().get();
    table->SetSessionName("RS" + alias_);
    table->SetDatabaseName("RD" + alias_);
    table->SetTableName(name);
    table->Open();
    return table;
  }
  TjzDatabase& database() { return *database_; }

 private:
  std::string alias_;
  Owned<TjzCommsEngine> client_;
  Owned<TjzSession> session_;
  Owned<TjzDatabase> database_;
  std::vector<Owned<TjzTable>> tables_;
};

void ExpectValue(const TField& field, const Variant& want) {
  SCOPED_TRACE(field.FieldName());
  switch (want.VarType()) {
    case TVarType::varNull:
      EXPECT_TRUE(field.IsNull());
      break;
    case TVarType::varString:
      // An empty text may be kept as a null one; both read as "".
      if (!want.AsString().empty()) {
        EXPECT_FALSE(field.IsNull());
      }
      EXPECT_EQ(field.AsString(), want.AsString());
      break;
    case TVarType::varBoolean:
      EXPECT_FALSE(field.IsNull());
      EXPECT_EQ(field.AsBoolean(), want.AsBoolean());
      break;
    case TVarType::varDate:
      EXPECT_FALSE(field.IsNull());
      EXPECT_EQ(field.AsDateTime(), want.AsDateTime());
      break;
    default:
      EXPECT_FALSE(field.IsNull());
      EXPECT_EQ(field.AsFloat(), want.AsDouble());
      break;
  }
}

// Every table of the sample has its fields (name, type, units, required) and indexes in order,
// and its rows in order with every value as built.
void ExpectSample(Reader& reader, const std::vector<SampleTable>& tables) {
  for (const SampleTable& want : tables) {
    SCOPED_TRACE(want.name);
    TjzTable* table = reader.Open(want.name);
    const TjzDataDictionary& dict = table->Dictionary();
    ASSERT_EQ(dict.FieldCount(), static_cast<int>(want.fields.size()));
    for (int i = 0; i < dict.FieldCount(); ++i) {
      const tarvo::SampleField& f = want.fields[static_cast<std::size_t>(i)];
      EXPECT_EQ(dict.GetFieldName(i), f.name);
      EXPECT_EQ(dict.GetField(i).FieldType, f.type) << f.name;
      EXPECT_EQ(dict.GetField(i).Units, f.units) << f.name;
      EXPECT_EQ(dict.GetField(i).Required, f.required) << f.name;
    }
    ASSERT_EQ(dict.IndexCount(), static_cast<int>(want.indexes.size()) + 1);
    for (std::size_t i = 0; i < want.indexes.size(); ++i) {
      const IndexDescriptor& index = dict.GetIndex(static_cast<int>(i) + 1);
      EXPECT_EQ(dict.GetIndexName(static_cast<int>(i) + 1), want.indexes[i].name);
      EXPECT_EQ(index.CaseInsensitive, want.indexes[i].case_insensitive);
      EXPECT_EQ(index.AllowDups, want.indexes[i].allow_dups);
      ASSERT_EQ(index.FieldCount, static_cast<int>(want.indexes[i].fields.size()));
      EXPECT_EQ(index.FieldNumbers[0], want.indexes[i].fields[0]);
    }
    EXPECT_EQ(table->RecordCount(), static_cast<int>(want.rows.size()));
    std::size_t r = 0;
    for (table->First(); !table->Eof(); table->Next(), ++r) {
      ASSERT_LT(r, want.rows.size());
      SCOPED_TRACE("row " + std::to_string(r));
      for (std::size_t i = 0; i < want.fields.size(); ++i)
        ExpectValue(*table->FieldByName(want.fields[i].name), want.rows[r][i]);
    }
    EXPECT_EQ(r, want.rows.size());
  }
}

std::string Text(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

std::vector<std::string> Names(const std::vector<SampleTable>& tables) {
  std::vector<std::string> names;
  for (const SampleTable& t : tables) names.push_back(t.name);
  return names;
}

TEST(TarvoSample, BothShopsReadBackWholeThroughTheServer) {
  auto server = StartServer(90);
  const std::string name = "Jazmer@" + server->Address();
  SampleOptions shop2;
  shop2.shop = SampleShop::k0002;
  tarvo::BuildSampleOnServer(name, "0001");
  tarvo::BuildSampleOnServer(name, "0002", shop2);
  {
    Reader reader(*server, "0001");
    ExpectSample(reader, tarvo::SampleTables());
  }
  Reader reader(*server, "0002");
  ExpectSample(reader, tarvo::SampleTables(shop2));
}

// What each operation of the updater meets at its edges is there, read through the server.
TEST(TarvoSample, EdgeCasesOfTheOperationsAreInTheRows) {
  auto server = StartServer(91);
  tarvo::BuildSampleOnServer("Jazmer@" + server->Address(), "0001");
  Reader reader(*server, "0001");

  std::vector<std::string> dan, lok, dic, names;
  int null_prices = 0;
  TjzTable* sor = reader.Open("Sor0001");  // names in any letter case
  for (sor->First(); !sor->Eof(); sor->Next()) {
    TField* d = sor->FieldByName("SOR_DAN");
    dan.push_back(d->IsNull() ? "null" : Text(d->AsFloat()));
    names.push_back(sor->FieldByName("SOR_NAC")->AsString());
    if (sor->FieldByName("SOR_PC1")->IsNull() && sor->FieldByName("SOR_PC3")->IsNull()) ++null_prices;
  }
  EXPECT_EQ(dan,
            (std::vector<std::string>{"22", "21.5", "22.5", "21.49", "22.51", "5", "10", "19", "0", "null"}));
  EXPECT_EQ(null_prices, 1);
  EXPECT_EQ(names[2].substr(0, 1), "*");
  EXPECT_EQ(names[3].substr(0, 2), " *");
  EXPECT_EQ(names[8].substr(0, 1), "*");
  EXPECT_EQ(names[9], "Ořechy vlašské loupané, 250 g.");  // 30 characters in a field of 30

  TjzTable* org = reader.Open("Org0000");
  for (org->First(); !org->Eof(); org->Next()) {
    TField* f = org->FieldByName("ORG_LOK");
    lok.push_back(org->FieldByName("ORG_KOD")->AsString() + (f->IsNull()      ? " null"
                                                             : f->AsBoolean() ? " yes"
                                                                              : " no"));
  }
  EXPECT_EQ(lok, (std::vector<std::string>{"0001 yes", "0002 yes", "0003 no", "0004 null"}));

  TjzTable* ext = reader.Open("EXT0001");
  for (ext->First(); !ext->Eof(); ext->Next()) {
    TField* f = ext->FieldByName("EXT_DIC");
    dic.push_back(f->IsNull() ? "null" : "'" + f->AsString() + "'");
  }
  EXPECT_EQ(dic, (std::vector<std::string>{"'123-4567'", "'CZ1234'", dic[2], "null", "'cz1234'", "'SK123456'",
                                           "'012-34567890123'", "'C'", "'CZ'"}));
  EXPECT_TRUE(dic[2] == "''" || dic[2] == "null") << dic[2];

  TjzTable* vla = reader.Open("VLA0000");
  EXPECT_EQ(vla->FieldByName("VLA_VER")->AsString(), "3.11");

  // Of the 48 document tables all but the two of 4.01 are there, with rows.
  for (const std::string& doc : tarvo::DocumentTableNames()) {
    if (doc == "PBL0001" || doc == "PBP0001") continue;
    EXPECT_GT(reader.Open(doc)->RecordCount(), 0) << doc;
  }
  Owned<TMemoryStream> stream(new TMemoryStream());
  EXPECT_NE(reader.database().GetTableDictionary("PBL0001", stream.get()), 0);
  EXPECT_NE(reader.database().GetTableDictionary("DPR0001", stream.get()), 0);
  EXPECT_NE(reader.database().GetTableDictionary("KAL0000", stream.get()), 0);
}

// The card index ignores letter case: the dialog finds a card of one shop in the other.
TEST(TarvoSample, KavIndexFindsCardsWhateverTheirCase) {
  auto server = StartServer(92);
  const std::string name = "Jazmer@" + server->Address();
  SampleOptions shop2;
  shop2.shop = SampleShop::k0002;
  tarvo::BuildSampleOnServer(name, "0001");
  tarvo::BuildSampleOnServer(name, "0002", shop2);
  Reader one(*server, "0001");
  Reader two(*server, "0002");
  TjzTable* source = one.Open("SOR0001");
  TjzTable* target = two.Open("SOR0001");
  target->SetIndexName("Kav");
  EXPECT_EQ(target->IndexName(), "KAV");
  ASSERT_TRUE(target->FindKey({Variant("abc108")}));
  EXPECT_EQ(target->FieldByName("SOR_KAV")->AsString(), "ABC108");
  EXPECT_EQ(target->FieldByName("SOR_DRU")->AsString(), "OST");
  source->SetIndexName("KAV");
  ASSERT_TRUE(source->FindKey({Variant("ABC108")}));
  EXPECT_EQ(source->FieldByName("SOR_KAV")->AsString(), "abc108");
  EXPECT_EQ(source->FieldByName("SOR_DRU")->AsString(), "DRO");
  // One card of the source is missing in the target, one of the target is its own.
  EXPECT_FALSE(target->FindKey({Variant("000109")}));
  EXPECT_FALSE(source->FindKey({Variant("000199")}));
  // Cards are unique whatever their case.
  source->Append();
  source->FieldByName("SOR_KAV")->SetAsString("ABC108");
  EXPECT_THROW(source->Post(), std::exception);
  source->Cancel();
}

// Texts go to the server in the ANSI page: a card's name of 30 Czech characters fills its field
// of 30 bytes and is found again by a server filter on its text.
TEST(TarvoSample, CzechTextsTravelInTheAnsiPage) {
  auto server = StartServer(93);
  tarvo::SampleOptions options;
  options.only = {"sor0001"};
  tarvo::BuildSampleOnServer("Jazmer@" + server->Address(), "0001", options);
  Reader reader(*server, "0001");
  TjzTable* sor = reader.Open("SOR0001");
  EXPECT_EQ(sor->Dictionary().GetField(sor->Dictionary().FindField("SOR_NAC")).Length, 31);
  const std::string name = "Ořechy vlašské loupané, 250 g.";
  EXPECT_EQ(Utf8ToCodePage(name, 1250)->size(), 30u);
  sor->SetFilterParams("SOR_NAC = '" + name + "'", true, {}, jzeServer);
  EXPECT_EQ(sor->RecordCount(), 1);
  sor->SetFilterParams("SOR_NAC = 'Čaj zelený sypaný'", true, {}, jzeServer);
  ASSERT_EQ(sor->RecordCount(), 1);
  sor->First();
  EXPECT_EQ(sor->FieldByName("SOR_KAV")->AsString(), "000102");
}

// The variants: URT0000 without its index; DPR0001 and KAL0000 present with rows; a subset; a
// second build replaces the tables rather than adding rows; one table changed by the caller.
TEST(TarvoSample, VariantsAndSubsetsAndRebuilding) {
  auto server = StartServer(94);
  const std::string name = "Jazmer@" + server->Address();
  SampleOptions options;
  options.urt_kod_index = false;
  options.migration_tables = true;
  options.null_vat_item = false;
  options.version = "3.11 ";
  tarvo::BuildSampleOnServer(name, "0001", options);
  tarvo::BuildSampleOnServer(name, "0001", options);
  {
    Reader reader(*server, "0001");
    ExpectSample(reader, tarvo::SampleTables(options));
    EXPECT_EQ(Names(tarvo::SampleTables(options)).back(), "KAL0000");
    EXPECT_EQ(reader.Open("URT0000")->Dictionary().IndexCount(), 1);
    EXPECT_EQ(reader.Open("VLA0000")->FieldByName("VLA_VER")->AsString(), "3.11 ");
  }
  SampleOptions subset;
  subset.only = {"urt0000", "Org0000"};
  tarvo::BuildSampleOnServer(name, "0002", subset);
  Reader reader(*server, "0002");
  Owned<TMemoryStream> stream(new TMemoryStream());
  EXPECT_EQ(reader.database().GetTableDictionary("URT0000", stream.get()), 0);
  EXPECT_EQ(reader.database().GetTableDictionary("ORG0000", stream.get()), 0);
  EXPECT_NE(reader.database().GetTableDictionary("SOR0001", stream.get()), 0);
  TjzTable* urt = reader.Open("URT0000");
  EXPECT_EQ(urt->Dictionary().IndexCount(), 2);
  urt->SetIndexName("KOD");
  EXPECT_TRUE(urt->FindKey({Variant("043")}));

  // One table as a caller changed it: a column more, a value in each row.
  SampleTable cis;
  for (const SampleTable& t : tarvo::SampleTables())
    if (t.name == "CIS0001") cis = t;
  cis.fields.push_back({"CIS_KAL", 8, 0});
  for (std::size_t r = 0; r < cis.rows.size(); ++r) cis.rows[r].push_back(static_cast<int>(r) * 1000);
  tarvo::BuildSampleTable(reader.database(), cis);
  ExpectSample(reader, {cis});
}

// ---------------------------------------------------------------------------------------------
// The programs

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program in dir to its end, with the environment's entries set (bounded in time: a run
// that reaches the bound has failed).
ProgramRun RunIn(const std::string& dir, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env = {}) {
  jztest::ChildOptions options;
  options.argv = argv;
  options.env = env;
  options.dir = dir;
  const jztest::ProgramResult result = jztest::RunProgram(options);
  EXPECT_EQ(result.why, "");
  EXPECT_FALSE(result.timed_out) << argv[0] << " did not end";
  ProgramRun run;
  run.status = result.exit_code;
  run.out = result.out;
  run.err = result.err;
  EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
  return run;
}

TEST(TarvoSampleProgram, BuildsBothShopsOnTheServer) {
  auto server = StartServer(95);
  jztest::TempDir dir;
  const ProgramRun run = RunIn(dir.path(), {JZ_SAMPLE_PROGRAM, "--address", server->Address()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "tarvo-sample: built the sample in aliases 0001 and 0002 at " + server->Address() + "\n");
  {
    Reader reader(*server, "0001");
    ExpectSample(reader, tarvo::SampleTables());
  }
  SampleOptions shop2;
  shop2.shop = SampleShop::k0002;
  Reader reader(*server, "0002");
  ExpectSample(reader, tarvo::SampleTables(shop2));
}

TEST(TarvoSampleProgram, FailsWithAMessageWithoutAServerSlow) {
  jztest::TempDir dir;
  const ProgramRun none = RunIn(dir.path(), {JZ_SAMPLE_PROGRAM, "--address", e2e::TestAddress(96)});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err.rfind("tarvo-sample: ", 0), 0u) << none.err;
  EXPECT_EQ(RunIn(dir.path(), {JZ_SAMPLE_PROGRAM, "--bogus"}).status, 2);
}

// The updater as scripts/run-updater starts it: a copy of the program with its "Trovena.ini"
// pointing at the server, on the offscreen platform, told to end after its first activation.
class UpdaterProgram : public testing::Test {
 protected:
  void SetUp() override {
    server_ = StartServer(97);
    tarvo::BuildSampleOnServer("Jazmer@" + server_->Address(), "0001");
    SampleOptions shop2;
    shop2.shop = SampleShop::k0002;
    tarvo::BuildSampleOnServer("Jazmer@" + server_->Address(), "0002", shop2);
  }
  ProgramRun RunUpdater(const std::string& host) {
    return RunUpdaterWith([&](const std::string& ini) {
      std::ofstream(ini) << "[Trovena]\nTrovena=0001\nServerName=ZEV\nHost=" << host
                         << "\nAliasName=0001\nProtocol=TCPIP\n";
    });
  }
  // The program run with the "Trovena.ini" that make_ini makes at the path it is given.
  ProgramRun RunUpdaterWith(const std::function<void(const std::string& ini)>& make_ini) {
    const std::string program = dir_.path() + "/tarvo-updater";
    std::error_code error;
    std::filesystem::copy_file(JZ_UPDATER_PROGRAM, program, std::filesystem::copy_options::overwrite_existing,
                               error);
    EXPECT_FALSE(error) << error.message();
    const std::string ini = dir_.path() + "/Trovena.ini";
    std::filesystem::remove(ini, error);
    make_ini(ini);
    return RunIn(dir_.path(), {program, "--until-activated"},
                 {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + dir_.path()});
  }

  std::unique_ptr<ServerProcess> server_;
  jztest::TempDir dir_;
};

// The check run ends by itself once the window's first activation is through, printing the
// log memo, which starts with its one empty line.
TEST_F(UpdaterProgram, CheckRunEndsAfterTheFirstActivation) {
  const ProgramRun run = RunUpdater(server_->Address());
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_FALSE(lines.empty()) << run.out;
  EXPECT_EQ(lines[0], "");
}

// The activation lists the shops marked local in Org0000 after the memo's empty line.
TEST_F(UpdaterProgram, FirstActivationListsTheLocalShopsOfTheSample) {
  const ProgramRun run = RunUpdater(server_->Address());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Lines(run.out), (std::vector<std::string>{"", "Nalezen sklad 0001 - Prodejna Brno, Údolní",
                                                      "Nalezen sklad 0002 - Sklad Ústí nad Labem"}));
}

// No server there: the activation's error on standard error, and no box waits for an answer.
TEST_F(UpdaterProgram, FirstActivationWithoutAServerFailsWithoutABoxSlow) {
  const ProgramRun none = RunUpdater(e2e::TestAddress(98));
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("tarvo-updater: the first activation failed: "), std::string::npos) << none.err;
  EXPECT_EQ(Lines(none.out), (std::vector<std::string>{""}));
}

// A "Trovena.ini" that is there but cannot be read neither stops nor holds up the start: the
// reason on standard error, and the window opens on the defaults (the same-machine protocol,
// where no server answers, so the first activation fails).
TEST_F(UpdaterProgram, AnUnreadableConfigurationOpensTheWindowOnTheDefaultsSlow) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } const cases[] = {
      {"FIFO", [](const std::string& ini) { ASSERT_EQ(::mkfifo(ini.c_str(), 0600), 0); }},
      {"over 1 MiB",
       [](const std::string& ini) {
         std::ofstream(ini) << "[Trovena]\nProtocol=TCPIP\n" << std::string(1 << 20, ';');
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = RunUpdaterWith(c.make);
    EXPECT_EQ(run.status, 1) << run.err;
    const std::vector<std::string> lines = Lines(run.err);
    ASSERT_GE(lines.size(), 2u) << run.err;
    EXPECT_EQ(lines[0], "tarvo-updater: the configuration file " + dir_.path() +
                            "/Trovena.ini cannot be read (it is not a plain readable file of at most 1 MiB); "
                            "its keys take their default values");
    EXPECT_EQ(lines[1].rfind("tarvo-updater: the first activation failed: ", 0), 0u) << run.err;
    EXPECT_EQ(Lines(run.out), (std::vector<std::string>{""}));
  }
}

}  // namespace
