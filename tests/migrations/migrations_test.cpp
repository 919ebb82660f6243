// The updater's migrations from 3.11 to 4.03 and its reclassification dialog, end to end: the
// program's window and data module on the headless backend, its buttons clicked and its boxes
// answered, against jazmer-server serving a fresh sample Tarvo database.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/updater_fixture.h"
#include "tests/migrations/catalogue_golden.h"
#include "tests/migrations/migration_fixture.h"
#include "tests/support/owned.h"
#include "tests/support/wait.h"
#include "updater/DataUnit.h"
#include "updater/HlavniUnit.h"
#include "updater/PrevodDruhUnit.h"
#include "updater/TarvoSample.h"

namespace {

using migtest::Inspector;

// The fixture's server configuration, with [faults] lines when given.
std::string ConfigWith(const std::vector<std::string>& faults) {
  std::string text =
      "[server]\nallow_empty_user = yes\nsame_machine = no\nlog = yes\n"
      "[aliases]\n0001 = shop1.jzdb\n0002 = shop2.jzdb\n";
  if (!faults.empty()) text += "[faults]\n";
  for (const std::string& line : faults) text += line + "\n";
  return text;
}

const std::vector<std::string> kShopLines = {"", "Nalezen sklad 0001 - Prodejna Brno, Údolní",
                                             "Nalezen sklad 0002 - Sklad Ústí nad Labem"};

// The log of a 4.00 database that reaches 4.03, line by line.
const std::vector<std::string> kFullLog = {
    "Aktualní verze je 4.00",
    "Verze 4.0 nalezena.",
    "Aktualizuji tabulku číselníku.",
    "Tabulka číselníníku aktualizována. ",
    "Aktualizuji tabulku sortimentu.",
    "Tabulka sortimentu aktualizována.",
    "Generování tabulky hlaviček blokací půjčovny.",
    "Generování tabulky dokunčeno ",
    "Generování tabulky položek blokací půjčovny.",
    "Generování tabulky dokunčeno.",
    "Přechod na 4.01 dokončen uspěšně.",
    "Verze 4.01 nalezena.",
    "Aktualizuji tabulku práv.",
    "Aktualizace tabulku dokončena.",
    "Přechod na 4.02 dokončen úspěšně",
    "Verze 4.02 nalezena.",
    "Aktualizuji tabulku sortimentu.",
    "Tabulka sortimentu aktualizována.",
    "Přechod na 4.03 dokončen úspěšně",
};

constexpr const char* kGeneral = "Špatně nastavený server nebo alias";

class MigrationTest : public updater_e2e::UpdaterEndToEnd {
 protected:
  // The sample in both aliases (shop 0001 at the version given), the server restarted with the
  // faults, the program started and its window shown.
  void Start(const std::vector<std::string>& faults = {}, const tarvo::SampleOptions& options = {}) {
    tarvo::SampleOptions first = options;
    first.shop = tarvo::SampleShop::k0001;
    tarvo::BuildSampleOnServer(ServerName(), "0001", first);
    tarvo::SampleOptions second;
    second.shop = tarvo::SampleShop::k0002;
    tarvo::BuildSampleOnServer(ServerName(), "0002", second);
    if (!faults.empty()) RestartWith(faults);
    inspector_ = std::make_unique<Inspector>(ServerName(), "0001");
    old_cis_fields_ = inspector_->FieldNames("CIS0001");
    old_cis_rows_ = inspector_->Rows("CIS0001");
    old_sor_fields_ = inspector_->FieldNames("SOR0001");
    old_sor_rows_ = inspector_->Rows("SOR0001");
    old_urt_rows_ = inspector_->Rows("URT0000");
    StartProgram();
    ShowWindow();
    ASSERT_TRUE(ui_.Boxes().empty()) << BoxTexts()[0];
    ASSERT_EQ(Memo(), kShopLines);
  }
  void TearDown() override {
    inspector_.reset();
    UpdaterEndToEnd::TearDown();
  }

  std::string ServerName() { return "Jazmer@" + server().Address(); }

  void RestartWith(const std::vector<std::string>& faults) {
    server().Signal(SIGTERM);
    ASSERT_EQ(server().WaitExit(), 0);
    std::ofstream(server().DataDir() + "/jazmer-server.ini", std::ios::trunc) << ConfigWith(faults);
    server().Restart();
    std::string why;
    ASSERT_TRUE(server().WaitReady(&why)) << why;
  }

  // Clicks the button with the answers for the boxes it shows queued; the boxes' texts.
  std::vector<std::string> Click(TButton* button, int boxes) {
    ui_.ClearBoxes();
    for (int i = 0; i < boxes; ++i) ui_.QueueAnswers({mrOk});
    ui_.Click(*button);
    return BoxTexts();
  }

  std::vector<std::string> Memo() const {
    std::vector<std::string> lines;
    for (int i = 0; i < Form1->Memo1->Lines().Count(); ++i) lines.push_back(Form1->Memo1->Lines().Strings(i));
    return lines;
  }

  // Buttons 4 to 7 from the sample's 3.11.
  void MigrateTo400() {
    EXPECT_EQ(Click(Form1->Button4, 1), (std::vector<std::string>{"Přechod na 3.12 preveden !"}));
    EXPECT_EQ(Click(Form1->Button5, 1), (std::vector<std::string>{"Přechod na 3.13 preveden !"}));
    EXPECT_EQ(Click(Form1->Button6, 1), (std::vector<std::string>{"Přechod na 3.16 proveden !"}));
    EXPECT_EQ(Click(Form1->Button7, 1), (std::vector<std::string>{"Přechod na 4.00 preveden !"}));
    ASSERT_EQ(inspector_->Version(), "4.00");
  }

  void ExpectCreated(const std::string& table) {
    std::unique_ptr<TjzDataDictionary> d = inspector_->Dictionary(table);
    ASSERT_NE(d, nullptr) << table;
    migtest::ExpectGoldenDictionary(*d, migtest::Golden(table));
  }

  // Every old record of the table as it was, the added columns behind the old ones null.
  void ExpectOldRecordsIntact(const std::string& table, const std::vector<std::string>& old_fields,
                              const std::vector<std::vector<std::string>>& old_rows) {
    SCOPED_TRACE(table);
    const std::vector<std::string> fields = inspector_->FieldNames(table);
    ASSERT_GE(fields.size(), old_fields.size());
    EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.begin() + old_fields.size()), old_fields);
    EXPECT_EQ(inspector_->Rows(table, old_fields), old_rows);
    const std::vector<std::string> added(fields.begin() + old_fields.size(), fields.end());
    if (!added.empty()) {
      for (const auto& row : inspector_->Rows(table, added)) {
        EXPECT_EQ(row, std::vector<std::string>(added.size(), "<null>"));
      }
    }
  }

  // The state at 4.03: every column, every table, the rights rows, the old records.
  void ExpectComplete() {
    EXPECT_EQ(inspector_->Version(), "4.03");
    std::unique_ptr<TjzDataDictionary> cis = inspector_->Dictionary("CIS0001");
    ASSERT_NE(cis, nullptr);
    const int cis_old = static_cast<int>(old_cis_fields_.size());
    ASSERT_EQ(cis->FieldCount(), cis_old + 9);
    migtest::ExpectAddedColumns(*cis, cis_old, migtest::kCisKal);
    migtest::ExpectAddedColumns(*cis, cis_old + 1, migtest::kCis401);
    std::unique_ptr<TjzDataDictionary> sor = inspector_->Dictionary("SOR0001");
    ASSERT_NE(sor, nullptr);
    const int sor_old = static_cast<int>(old_sor_fields_.size());
    ASSERT_EQ(sor->FieldCount(), sor_old + 3);
    migtest::ExpectAddedColumns(*sor, sor_old, migtest::kSorPbl);
    migtest::ExpectAddedColumns(*sor, sor_old + 1, migtest::kSor403);
    ExpectOldRecordsIntact("CIS0001", old_cis_fields_, old_cis_rows_);
    ExpectOldRecordsIntact("SOR0001", old_sor_fields_, old_sor_rows_);
    for (const char* table : {"DPR0001", "KAL0000", "PBL0001", "PBP0001"}) ExpectCreated(table);

    // The rights rows follow the old ones, as typed and as stored (Windows-1250 bytes).
    std::vector<std::vector<std::string>> urt = old_urt_rows_;
    urt.push_back({"044", "Půjčovna - založení nové rezervace ", "001", "<null>"});
    urt.push_back({"045", "Půjčovna -  oprava rezervace na skladě ", "001", "<null>"});
    EXPECT_EQ(inspector_->Rows("URT0000"), urt);
    const std::vector<std::string> stored = inspector_->StoredStrings("URT0000", "URT_NAC");
    ASSERT_EQ(stored.size(), urt.size());
    EXPECT_EQ(stored[stored.size() - 2],
              "P\xF9j\xE8ovna - zalo\x9E"
              "en\xED nov\xE9 rezervace ");
    EXPECT_EQ(stored[stored.size() - 1], "P\xF9j\xE8ovna -  oprava rezervace na sklad\xEC ");
  }

  std::unique_ptr<Inspector> inspector_;
  std::vector<std::string> old_cis_fields_, old_sor_fields_;
  std::vector<std::vector<std::string>> old_cis_rows_, old_sor_rows_, old_urt_rows_;
};

TEST_F(MigrationTest, TheChainFrom311To403WithEveryBoxAndTheLog) {
  Start();
  EXPECT_EQ(inspector_->Version(), "3.11");
  EXPECT_EQ(Click(Form1->Button4, 1), (std::vector<std::string>{"Přechod na 3.12 preveden !"}));
  EXPECT_EQ(inspector_->Version(), "3.12");
  EXPECT_EQ(Click(Form1->Button5, 1), (std::vector<std::string>{"Přechod na 3.13 preveden !"}));
  EXPECT_EQ(inspector_->Version(), "3.13");
  EXPECT_EQ(inspector_->Dictionary("DPR0001"), nullptr);
  EXPECT_EQ(Click(Form1->Button6, 1), (std::vector<std::string>{"Přechod na 3.16 proveden !"}));
  EXPECT_EQ(inspector_->Version(), "3.16");
  ExpectCreated("DPR0001");
  // Each box closed activates the window again; the shops stay listed once.
  EXPECT_EQ(Memo(), kShopLines);

  EXPECT_EQ(Click(Form1->Button7, 1), (std::vector<std::string>{"Přechod na 4.00 preveden !"}));
  EXPECT_EQ(inspector_->Version(), "4.00");
  std::unique_ptr<TjzDataDictionary> cis = inspector_->Dictionary("CIS0001");
  ASSERT_NE(cis, nullptr);
  ASSERT_EQ(cis->FieldCount(), static_cast<int>(old_cis_fields_.size()) + 1);
  migtest::ExpectAddedColumns(*cis, static_cast<int>(old_cis_fields_.size()), migtest::kCisKal);
  ExpectOldRecordsIntact("CIS0001", old_cis_fields_, old_cis_rows_);
  ExpectCreated("KAL0000");
  EXPECT_EQ(ui_.ShownValues(*Form1->Gauge1).back(), 100);

  EXPECT_TRUE(Click(Form1->Button8, 0).empty());
  EXPECT_EQ(Memo(), kFullLog);
  ExpectComplete();
  EXPECT_EQ(Form1->Gauge1->Progress(), 100);

  // Each step again: refused, or (the last) nothing to do.
  EXPECT_EQ(Click(Form1->Button4, 1), (std::vector<std::string>{"Není verze 3.11 ale 4.03"}));
  EXPECT_EQ(Click(Form1->Button5, 1), (std::vector<std::string>{"Není verze 3.12 ale 4.03"}));
  EXPECT_EQ(Click(Form1->Button6, 1), (std::vector<std::string>{"Není verze 3.13, 3.14, 3.15 ale 4.03"}));
  EXPECT_EQ(Click(Form1->Button7, 1), (std::vector<std::string>{"Není verze 3.16 ale 4.03"}));
  EXPECT_TRUE(Click(Form1->Button8, 0).empty());
  EXPECT_EQ(Memo(), (std::vector<std::string>{"Aktualní verze je 4.03"}));
  ExpectComplete();
}

// A version, a button, and the box it gives (empty: none) and the version afterwards.
struct VersionCase {
  const char* version;
  int button;
  const char* box;
  const char* after;
};

TEST_F(MigrationTest, EachStepAcceptsOnlyItsOwnVersionsByteForByte) {
  Start();
  const VersionCase cases[] = {
      {"3.11 ", 4, "Není verze 3.11 ale 3.11 ", "3.11 "},
      {"3.14", 4, "Není verze 3.11 ale 3.14", "3.14"},
      {"3.11", 5, "Není verze 3.12 ale 3.11", "3.11"},
      {"3.14", 6, "Přechod na 3.16 proveden !", "3.16"},
      {"3.15", 6, "Přechod na 3.16 proveden !", "3.16"},
      {"3.16", 6, "Není verze 3.13, 3.14, 3.15 ale 3.16", "3.16"},
      {"", 4, "Není verze 3.11 ale ", ""},
      {"4.00", 7, "Není verze 3.16 ale 4.00", "4.00"},
      {"3.16 ", 8, "", "3.16 "},
  };
  TButton* buttons[] = {nullptr,        nullptr,        nullptr,        nullptr,       Form1->Button4,
                        Form1->Button5, Form1->Button6, Form1->Button7, Form1->Button8};
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " / Button" + std::to_string(c.button));
    inspector_->SetVersion(c.version);
    const bool box = c.box[0] != 0;
    const std::vector<std::string> shown = Click(buttons[c.button], box ? 1 : 0);
    EXPECT_EQ(shown, box ? std::vector<std::string>{c.box} : std::vector<std::string>{});
    EXPECT_EQ(inspector_->Version(), c.after);
  }
  EXPECT_EQ(Memo(), (std::vector<std::string>{"Aktualní verze je 3.16 "}));
}

TEST_F(MigrationTest, TheFirstStepsShowTheGeneralMessageOnAFailureSlow) {
  Start({"refuse_create = DPR0001"});
  EXPECT_EQ(Click(Form1->Button4, 1), (std::vector<std::string>{"Přechod na 3.12 preveden !"}));
  EXPECT_EQ(Click(Form1->Button5, 1), (std::vector<std::string>{"Přechod na 3.13 preveden !"}));
  // DPR0001 cannot be made: the version stays.
  EXPECT_EQ(Click(Form1->Button6, 1), (std::vector<std::string>{kGeneral}));
  EXPECT_EQ(inspector_->Version(), "3.13");
  EXPECT_EQ(inspector_->Dictionary("DPR0001"), nullptr);
  // No server: the general message (after the lost connection's question, answered No; the
  // window's activation after the box shows the engine's own error).
  inspector_.reset();
  server().Kill();
  ui_.ClearBoxes();
  ui_.QueueAnswers({mrNo, mrOk, mrOk, mrOk});
  ui_.Click(*Form1->Button4);
  const std::vector<std::string> boxes = BoxTexts();
  EXPECT_NE(std::find(boxes.begin(), boxes.end(), kGeneral), boxes.end());
  server().Restart();
  std::string why;
  ASSERT_TRUE(server().WaitReady(&why)) << why;
}

TEST_F(MigrationTest, TablesThatHoldRecordsAreKeptByTheStepsThatCreateThem) {
  tarvo::SampleOptions options;
  options.migration_tables = true;  // DPR0001 and KAL0000 there, with rows
  options.version = "3.13";
  Start({}, options);
  const auto dpr = inspector_->Rows("DPR0001");
  const auto kal = inspector_->Rows("KAL0000");
  ASSERT_FALSE(dpr.empty());
  ASSERT_FALSE(kal.empty());
  EXPECT_EQ(Click(Form1->Button6, 1), (std::vector<std::string>{"Přechod na 3.16 proveden !"}));
  EXPECT_EQ(Click(Form1->Button7, 1), (std::vector<std::string>{"Přechod na 4.00 preveden !"}));
  EXPECT_EQ(inspector_->Rows("DPR0001"), dpr);
  EXPECT_EQ(inspector_->Rows("KAL0000"), kal);

  // Again from 3.16 with CIS_KAL there: no second column; the empty KAL0000 of an interrupted
  // run is made again.
  inspector_->SetVersion("3.16");
  const int cis_fields = inspector_->Dictionary("CIS0001")->FieldCount();
  EXPECT_EQ(Click(Form1->Button7, 1), (std::vector<std::string>{"Přechod na 4.00 preveden !"}));
  EXPECT_EQ(inspector_->Dictionary("CIS0001")->FieldCount(), cis_fields);
  EXPECT_EQ(inspector_->Version(), "4.00");
}

TEST_F(MigrationTest, ARepeated401StepAddsNoSecondPairAndPresentColumnsComplete403) {
  Start();
  MigrateTo400();
  // Back to 4.01 with both rights rows and the 4.03 columns there: the rights are not added
  // again, and the columns found complete the last step.
  ASSERT_TRUE(Click(Form1->Button8, 0).empty());
  ASSERT_EQ(inspector_->Version(), "4.03");
  const auto urt = inspector_->Rows("URT0000");
  inspector_->SetVersion("4.01");
  EXPECT_TRUE(Click(Form1->Button8, 0).empty());
  EXPECT_EQ(Memo(),
            (std::vector<std::string>{
                "Aktualní verze je 4.01", "Verze 4.01 nalezena.", "Aktualizuji tabulku práv.",
                "Aktualizace tabulku dokončena.", "Přechod na 4.02 dokončen úspěšně", "Verze 4.02 nalezena.",
                "Aktualizuji tabulku sortimentu.", "Přechod na 4.03 dokončen úspěšně"}));
  EXPECT_EQ(inspector_->Rows("URT0000"), urt);  // no second pair
  ExpectComplete();
}

TEST_F(MigrationTest, ARefusedTableCreationStopsAt400AndTheNextRunResumes) {
  Start({"refuse_create = PBL0001"});
  MigrateTo400();
  EXPECT_EQ(Click(Form1->Button8, 1), (std::vector<std::string>{kGeneral}));
  std::vector<std::string> log(kFullLog.begin(), kFullLog.begin() + 7);
  log.push_back("Generování tabulky neúspěšné. ");
  EXPECT_EQ(Memo(), log);
  EXPECT_EQ(inspector_->Version(), "4.00");
  EXPECT_EQ(inspector_->Dictionary("PBL0001"), nullptr);
  // The columns of the step are in; the version does not claim them.
  EXPECT_TRUE(TForm1::ColumnsPresent(&inspector_->database(), "CIS0001", TForm1::kColumnsCis401));
  EXPECT_TRUE(TForm1::ColumnsPresent(&inspector_->database(), "SOR0001", TForm1::kColumnsSorPbl));

  inspector_.reset();
  RestartWith({});
  inspector_ = std::make_unique<Inspector>(ServerName(), "0001");
  EXPECT_TRUE(Click(Form1->Button8, 0).empty());
  // The columns are found in the open tables: no restructure and no success line for them.
  EXPECT_EQ(Memo(),
            (std::vector<std::string>{
                "Aktualní verze je 4.00", "Verze 4.0 nalezena.", "Aktualizuji tabulku číselníku.",
                "Aktualizuji tabulku sortimentu.", "Generování tabulky hlaviček blokací půjčovny.",
                "Generování tabulky dokunčeno ", "Generování tabulky položek blokací půjčovny.",
                "Generování tabulky dokunčeno.", "Přechod na 4.01 dokončen uspěšně.", "Verze 4.01 nalezena.",
                "Aktualizuji tabulku práv.", "Aktualizace tabulku dokončena.",
                "Přechod na 4.02 dokončen úspěšně", "Verze 4.02 nalezena.", "Aktualizuji tabulku sortimentu.",
                "Tabulka sortimentu aktualizována.", "Přechod na 4.03 dokončen úspěšně"}));
  ExpectComplete();
}

TEST_F(MigrationTest, ARestructureThatFailsKeepsTheVersionAndStopsTheRun) {
  Start({"fail_restructure = SOR0001"});
  MigrateTo400();
  EXPECT_TRUE(Click(Form1->Button8, 0).empty());
  EXPECT_EQ(Memo(), (std::vector<std::string>{
                        "Aktualní verze je 4.00", "Verze 4.0 nalezena.", "Aktualizuji tabulku číselníku.",
                        "Tabulka číselníníku aktualizována. ", "Aktualizuji tabulku sortimentu.",
                        "Chyba při aktualizaci tabulky sortimentu."}));
  EXPECT_EQ(inspector_->Version(), "4.00");
  EXPECT_EQ(inspector_->FieldNames("SOR0001"), old_sor_fields_);
  EXPECT_EQ(inspector_->Dictionary("PBL0001"), nullptr);
}

TEST_F(MigrationTest, AFailedColumnAt316ShowsItsBoxAndWritesNoVersion) {
  Start({"fail_restructure = CIS0001"});
  EXPECT_EQ(Click(Form1->Button4, 1), (std::vector<std::string>{"Přechod na 3.12 preveden !"}));
  EXPECT_EQ(Click(Form1->Button5, 1), (std::vector<std::string>{"Přechod na 3.13 preveden !"}));
  EXPECT_EQ(Click(Form1->Button6, 1), (std::vector<std::string>{"Přechod na 3.16 proveden !"}));
  EXPECT_EQ(Click(Form1->Button7, 1), (std::vector<std::string>{"Chyba ??"}));
  EXPECT_EQ(inspector_->Version(), "3.16");
  EXPECT_EQ(inspector_->FieldNames("CIS0001"), old_cis_fields_);
  EXPECT_EQ(inspector_->Dictionary("KAL0000"), nullptr);
}

TEST_F(MigrationTest, ClicksDuringTheFirstPollAreIgnored) {
  Start();
  MigrateTo400();
  ui_.ClearBoxes();
  const int first_poll = ui_.ProcessMessagesCount() + 1;
  bool injected = false;
  ui_.SetProcessMessagesHook([&](int n) {
    if (n != first_poll) return;
    injected = true;
    // Every other operation, this one again and the dialog: none may start under the polls.
    for (TButton* b :
         {Form1->Button1, Form1->Button4, Form1->Button7, Form1->Button8, Form1->Button9, Form1->Button3})
      ui_.Click(*b);
  });
  ui_.Click(*Form1->Button8);
  ui_.SetProcessMessagesHook(nullptr);
  EXPECT_TRUE(injected);
  EXPECT_TRUE(BoxTexts().empty());
  EXPECT_EQ(Memo(), kFullLog);
  ExpectComplete();
}

// The lost connection's question, asked by the client library when the link goes.
constexpr const char* kLostQuestion = "Spojení se serverem bylo ztraceno. Obnovit ?";

TEST_F(MigrationTest, AServerKilledDuringARestructureLosesNothingAndTheRunIsRepeated) {
  Start();
  MigrateTo400();
  ui_.ClearBoxes();
  inspector_.reset();
  // At the first poll the server dies; the loss is handled there, before the next poll, and the
  // question is answered No: the connection tree is closed.
  const int first_poll = ui_.ProcessMessagesCount() + 1;
  bool asked = false;
  ui_.SetProcessMessagesHook([&](int n) {
    if (n != first_poll) return;
    server().Kill();
    asked = jztest::PumpUntil([&] { return !ui_.Boxes().empty(); });
  });
  ui_.QueueAnswers({mrNo, mrOk});
  ui_.Click(*Form1->Button8);
  ui_.SetProcessMessagesHook(nullptr);
  ASSERT_TRUE(asked);
  ASSERT_FALSE(BoxTexts().empty());
  EXPECT_EQ(BoxTexts()[0], kLostQuestion);
  EXPECT_FALSE(Data->jzCommsEngine1->Active());
  // The run stops in the step it was in: its failure line, or the general message when the
  // restructure had ended before the link went. (The window's activation after the question box
  // may show its own error: nothing connects while the loss is handled.)
  const std::vector<std::string> memo = Memo();
  ASSERT_GE(memo.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(memo.begin(), memo.begin() + 3),
            std::vector<std::string>(kFullLog.begin(), kFullLog.begin() + 3));
  EXPECT_EQ(std::find(memo.begin(), memo.end(), kFullLog[10]), memo.end());
  EXPECT_TRUE(memo.back() == "Chyba při aktualizaci tabulky číselníku." || BoxTexts().back() == kGeneral)
      << memo.back() << " / " << BoxTexts().back();

  server().Restart();
  std::string why;
  ASSERT_TRUE(server().WaitReady(&why)) << why;
  inspector_ = std::make_unique<Inspector>(ServerName(), "0001");
  EXPECT_EQ(inspector_->Version(), "4.00");
  ExpectOldRecordsIntact("CIS0001", old_cis_fields_, old_cis_rows_);
  EXPECT_TRUE(Click(Form1->Button8, 0).empty()) << BoxTexts()[0];
  EXPECT_EQ(Memo().back(), kFullLog.back());
  ExpectComplete();
}

TEST_F(MigrationTest, AConnectionDroppedDuringAPollAndMadeAgainKeepsTheVersionTrue) {
  Start();
  MigrateTo400();
  ui_.ClearBoxes();
  inspector_.reset();
  // The server goes and comes back at the first poll; the question is answered Yes and the tree
  // is opened again. The task went with the old link, so the poll finds it no more (or it had
  // ended and the step goes on).
  const int first_poll = ui_.ProcessMessagesCount() + 1;
  bool asked = false;
  ui_.SetProcessMessagesHook([&](int n) {
    if (n != first_poll) return;
    server().Kill();
    server().Restart();
    std::string why;
    if (!server().WaitReady(&why)) return;
    asked = jztest::PumpUntil([&] { return !ui_.Boxes().empty(); });
  });
  ui_.QueueAnswers({mrYes, mrOk});
  ui_.Click(*Form1->Button8);
  ui_.SetProcessMessagesHook(nullptr);
  ASSERT_TRUE(asked);
  EXPECT_EQ(BoxTexts()[0], kLostQuestion);
  inspector_ = std::make_unique<Inspector>(ServerName(), "0001");
  const std::string version = inspector_->Version();
  if (version != "4.03") {
    // Stopped with the step's failure: the version is the last finished step's.
    EXPECT_EQ(version, "4.00");
    EXPECT_EQ(Memo().back(), "Chyba při aktualizaci tabulky číselníku.");
    EXPECT_TRUE(Click(Form1->Button8, 0).empty()) << BoxTexts()[0];
  }
  EXPECT_EQ(Memo().back(), kFullLog.back());
  ExpectComplete();
}

TEST_F(MigrationTest, TheReclassificationCopiesKindGroupAndSubgroupByCardWithItsProgress) {
  Start();
  const std::vector<std::string> fields = {"SOR_KAV", "SOR_DRU", "SOR_SKU", "SOR_PSK", "SOR_NAC"};
  const auto source = inspector_->Rows("SOR0001", fields);
  Inspector target_view(ServerName(), "0002");
  const auto target_before = target_view.Rows("SOR0001", fields);
  ASSERT_EQ(source.size(), 10u);

  std::vector<int> progress;
  std::vector<std::string> dialog_items;
  bool second_press = false;
  ui_.ClearBoxes();
  ui_.QueueAnswers({mrOk});
  ui_.Schedule([&] {
    auto* dialog = dynamic_cast<TPrevodDruh*>(Application->ActiveForm());
    ASSERT_NE(dialog, nullptr);
    for (int i = 0; i < dialog->ComboBoxPelto1->Items().Count(); ++i)
      dialog_items.push_back(dialog->ComboBoxPelto1->Items().Strings(i));
    dialog->ComboBoxPelto1->SetText("0001");
    dialog->ComboBoxPelto2->SetText("0002");
    const int first = ui_.ProcessMessagesCount() + 1;
    ui_.SetProcessMessagesHook([&, dialog](int n) {
      if (n != first) return;
      second_press = true;
      ui_.Click(*dialog->Button1);  // ignored while the copy runs
    });
    ui_.Click(*dialog->Button1);
    ui_.SetProcessMessagesHook(nullptr);
    progress = ui_.ShownValues(*dialog->ProgressBar1);
  });
  ui_.Click(*Form1->Button3);
  EXPECT_TRUE(second_press);
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"Převod údajů dokončen !"}));
  EXPECT_EQ(dialog_items, (std::vector<std::string>{"0001", "0002"}));
  // Each position is set and then repainted; the positions in turn, once each.
  progress.erase(std::unique(progress.begin(), progress.end()), progress.end());
  EXPECT_EQ(progress, (std::vector<int>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
  // The target database is closed; the source alias stays on the shop's database, whose next
  // activation (after the box) lists the shops of that alias.
  EXPECT_FALSE(Data->jzDatabaseCil->Connected());
  EXPECT_EQ(Data->jzDatabase->AliasName(), "0001");
  EXPECT_EQ(Data->jzDatabaseCil->AliasName(), "0002");

  // Each target card found in the source (letter case aside) has the source's three codes; the
  // others and every other field are as they were.
  auto upper = [](std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
  };
  std::vector<std::vector<std::string>> expected = target_before;
  int matched = 0;
  for (auto& row : expected) {
    for (const auto& s : source) {
      if (upper(s[0]) != upper(row[0])) continue;
      row[1] = s[1];
      row[2] = s[2];
      row[3] = s[3];
      ++matched;
    }
  }
  EXPECT_EQ(matched, 9);
  EXPECT_EQ(target_view.Rows("SOR0001", fields), expected);
  EXPECT_EQ(inspector_->Rows("SOR0001", fields), source);
}

// The dialog's bar shows each item's share of the source exactly, halves to even: of 40 items
// the 23rd is 57.5 per cent and shows 58.
TEST_F(MigrationTest, TheReclassificationsBarRoundsExactHalvesToEven) {
  Start();
  for (tarvo::SampleTable& table : tarvo::SampleTables()) {
    if (table.name != "SOR0001") continue;
    // Copies of the first item, each on a card of its own.
    table.rows.resize(40, table.rows[0]);
    for (std::size_t r = 1; r < table.rows.size(); ++r)
      table.rows[r][static_cast<std::size_t>(table.FieldNo("SOR_KAV"))] = Variant("T" + std::to_string(r));
    tarvo::BuildSampleTable(inspector_->database(), table);
  }
  ASSERT_EQ(inspector_->Rows("SOR0001").size(), 40u);
  std::vector<int> progress;
  ui_.ClearBoxes();
  ui_.QueueAnswers({mrOk});
  ui_.Schedule([&] {
    auto* dialog = dynamic_cast<TPrevodDruh*>(Application->ActiveForm());
    ASSERT_NE(dialog, nullptr);
    dialog->ComboBoxPelto1->SetText("0001");
    dialog->ComboBoxPelto2->SetText("0002");
    ui_.Click(*dialog->Button1);
    progress = ui_.ShownValues(*dialog->ProgressBar1);
  });
  ui_.Click(*Form1->Button3);
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"Převod údajů dokončen !"}));
  progress.erase(std::unique(progress.begin(), progress.end()), progress.end());
  EXPECT_EQ(progress, (std::vector<int>{2,  5,  8,  10, 12, 15, 18, 20, 22, 25, 28, 30, 32, 35,
                                        38, 40, 42, 45, 48, 50, 52, 55, 58, 60, 62, 65, 68, 70,
                                        72, 75, 78, 80, 82, 85, 88, 90, 92, 95, 98, 100}));
}

// A run that added only some of a step's columns: at 4.00 CIS_USR without the seven others, and
// SOR_MJK without SOR_MJ2. The next run adds what is missing, with the steps' own lines, and
// reaches 4.03.
TEST_F(MigrationTest, ColumnsThatAStepAddedInPartAreCompletedAndTheRunGoesOn) {
  Start();
  MigrateTo400();
  {
    jztest::Owned<TjzTable> table(new TjzTable(nullptr));
    table->SetSessionName(inspector_->database().SessionName());
    table->SetDatabaseName(inspector_->database().DatabaseName());
    const TForm1::TSchemaColumns usr = {{TForm1::kColumnsCis401.fields[0]}, false};
    table->SetTableName("CIS0001");
    ASSERT_EQ(Form1->AddColumns(table.get(), usr), TForm1::TAddColumns::kAdded);
    const TForm1::TSchemaColumns mjk = {{TForm1::kColumnsSor403.fields[0]}, false};
    table->SetTableName("SOR0001");
    ASSERT_EQ(Form1->AddColumns(table.get(), mjk), TForm1::TAddColumns::kAdded);
  }
  EXPECT_TRUE(Click(Form1->Button8, 0).empty()) << BoxTexts()[0];
  EXPECT_EQ(Memo(), kFullLog);
  EXPECT_EQ(inspector_->Version(), "4.03");
  std::vector<std::string> cis = old_cis_fields_;
  for (const char* name :
       {"CIS_KAL", "CIS_USR", "CIS_DRH", "CIS_SKU", "CIS_PSK", "CIS_VYR", "CIS_ODT", "CIS_PBL", "CIS_EXP"})
    cis.push_back(name);
  EXPECT_EQ(inspector_->FieldNames("CIS0001"), cis);
  std::vector<std::string> sor = old_sor_fields_;
  for (const char* name : {"SOR_MJK", "SOR_PBL", "SOR_MJ2"}) sor.push_back(name);
  EXPECT_EQ(inspector_->FieldNames("SOR0001"), sor);
  ExpectOldRecordsIntact("CIS0001", old_cis_fields_, old_cis_rows_);
  ExpectOldRecordsIntact("SOR0001", old_sor_fields_, old_sor_rows_);
}

// A PBL0001 with records but without a field of the catalogue is kept and told in the log; the
// step does not record 4.01 over it.
TEST_F(MigrationTest, AKeptTableThatLacksAFieldIsToldAndStopsItsStep) {
  Start();
  MigrateTo400();
  tarvo::SampleTable pbl{"PBL0001",
                         {{"HLA_DAT", 15, 0, true}, {"HLA_DO1", 46, 10, false}},
                         {{"DO1", "dle dokladu", {1}, false, true}},
                         {{Variant::Date(EncodeDate(2004, 5, 6)), Variant("B1")}}};
  tarvo::BuildSampleTable(inspector_->database(), pbl);
  EXPECT_EQ(Click(Form1->Button8, 1), (std::vector<std::string>{kGeneral}));
  std::vector<std::string> log(kFullLog.begin(), kFullLog.begin() + 7);
  log.push_back("Tabulka PBL0001 obsahuje záznamy a zůstává; od požadované struktury se liší:");
  for (const char* field : {"HLA_DO2", "HLA_ODB", "HLA_ODP", "HLA_NAC", "HLA_KDO", "HLA_EXP", "HLA_EDT",
                            "HLA_PRN", "HLA_REF", "HLA_TSK", "HLA_CEN", "HLA_SLE"})
    log.push_back(std::string("- chybí pole ") + field);
  for (const char* index : {"NAC", "DAT", "ODB", "DO2", "EXP"})
    log.push_back(std::string("- chybí index ") + index);
  log.push_back("Generování tabulky neúspěšné. ");
  EXPECT_EQ(Memo(), log);
  EXPECT_EQ(inspector_->Version(), "4.00");
  EXPECT_EQ(inspector_->Rows("PBL0001").size(), 1u);
}

}  // namespace
