// The updater end to end, its start and its window: the data module connects nothing, the first
// activation lists the shops, the connection prologue takes the window's server and alias, an
// unreachable server, Enter as Tab, and the busy flag.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/jzlogdlg.h"
#include "server/config.h"
#include "tests/support/updater_fixture.h"
#include "updater/DataUnit.h"
#include "updater/HlavniUnit.h"

namespace updater_e2e {
namespace {

const std::vector<FieldSpec> kOrgFields = {{"ORG_KOD", 46, 4}, {"ORG_NAC", 46, 30}, {"ORG_LOK", 0, 0}};
const std::vector<std::string> kOrgNames = {"ORG_KOD", "ORG_NAC", "ORG_LOK"};

class UpdaterWindowTest : public UpdaterEndToEnd {
 protected:
  void SetUp() override {
    UpdaterEndToEnd::SetUp();
    if (HasFatalFailure()) return;
    CreateTable("Org0000", kOrgFields);
    AddRows("Org0000", kOrgNames,
            {{"0001", "Prodejna Brno", "True"},
             {"0002", "Sklad Žďár", "True"},
             {"0003", "Zavřená prodejna", "False"},
             {"0004", "Bez údaje", "null"},
             {"0001", "Prodejna Brno znovu", "True"}});
    CreateTable("SOR0001", {{"SOR_KAV", 46, 6}, {"SOR_NAC", 46, 30}, {"SOR_DAN", 11, 0}});
    AddRows("SOR0001", {"SOR_KAV", "SOR_NAC", "SOR_DAN"}, {{"1", "Chléb", "22"}, {"2", "Mléko", "5"}});
    CloseFixture();
  }
  std::vector<std::string> MemoLines() const {
    std::vector<std::string> lines;
    for (int i = 0; i < Form1->Memo1->Lines().Count(); ++i) lines.push_back(Form1->Memo1->Lines().Strings(i));
    return lines;
  }
  std::vector<std::string> ComboItems() const {
    std::vector<std::string> items;
    const TStrings& list = Form1->ComboBoxPelto1->Items();
    for (int i = 0; i < list.Count(); ++i) items.push_back(list.Strings(i));
    return items;
  }
};

const std::vector<std::string> kShopLines = {"", "Nalezen sklad 0001 - Prodejna Brno",
                                             "Nalezen sklad 0002 - Sklad Žďár"};

TEST_F(UpdaterWindowTest, NothingConnectsBeforeTheFirstActivationWhichListsTheLocalShopsOnce) {
  StartProgram();
  EXPECT_EQ(Data->jzCommsEngine1->ServerName(), "Jazmer@" + server().Address());
  EXPECT_EQ(Data->jzCommsEngine1->Protocol(), ptTCPIP);
  EXPECT_EQ(Data->jzDatabase->AliasName(), "0001");
  EXPECT_FALSE(Data->jzCommsEngine1->Active());
  EXPECT_FALSE(Data->jzCommsEngine1->IsConnected());
  EXPECT_EQ(LogIns(), 0);
  // Linked by name only, and found.
  EXPECT_EQ(Data->jzSession->ClientName(), "CE");
  EXPECT_EQ(Data->jzSortiment->GetDatabase(), Data->jzDatabase);
  EXPECT_EQ(Data->jzTableCil->GetDatabase(), Data->jzDatabaseCil);
  EXPECT_EQ(LogIns(), 0);

  ShowWindow();
  EXPECT_TRUE(ui_.Boxes().empty()) << BoxTexts()[0];
  EXPECT_EQ(LogIns(), 1);
  EXPECT_EQ(Form1->EditPelto1->Text(), "Jazmer@" + server().Address());
  EXPECT_EQ(MemoLines(), kShopLines);
  EXPECT_EQ(ComboItems(), (std::vector<std::string>{"0001", "0002"}));
  EXPECT_FALSE(Data->jzTable->Active());
  EXPECT_TRUE(Data->jzCommsEngine1->IsConnected());  // the activation's connection stays open

  // Every box closed activates the window again: the shops are listed once all the same.
  ui_.QueueAnswers({mrOk});
  ShowMessage("x");
  EXPECT_EQ(MemoLines(), kShopLines);
  EXPECT_EQ(ComboItems(), (std::vector<std::string>{"0001", "0002"}));
}

TEST_F(UpdaterWindowTest, APersistentFieldHidesTheOtherFieldsOfItsTable) {
  FixtureDatabase();
  CreateTable("EXT0001", {{"EXT_KOD", 46, 7}, {"EXT_DIC", 46, 15}, {"EXT_NAC", 46, 40}});
  AddRows("EXT0001", {"EXT_KOD", "EXT_DIC", "EXT_NAC"}, {{"1", "123-4567", "Firma"}});
  CloseFixture();
  StartProgram();
  ShowWindow();
  Data->jzOdberatel->Open();
  EXPECT_EQ(Data->jzOdberatel->FieldCount(), 1);
  EXPECT_EQ(Data->jzOdberatelEXT_DIC->AsString(), "123-4567");
  EXPECT_EQ(Data->jzOdberatel->FindField("EXT_NAC"), nullptr);
  Data->jzOdberatel->Close();
  EXPECT_EQ(Data->jzUziPopPravURT_NAC->DisplayLabel(), "Popis oprávnění");
  EXPECT_EQ(Data->jzUziPopPravURT_NAC->Size(), 40);
}

TEST_F(UpdaterWindowTest, AMissingConfigurationIsToldOnceAndTheDefaultsStand) {
  WriteIni("");
  ui_.QueueAnswers({mrOk});
  StartProgram();
  ASSERT_EQ(BoxTexts().size(), 1u);
  EXPECT_EQ(BoxTexts()[0], "Konfigurační soubor " + exe_dir_.path() + "\\Trovena.ini nenalezen !");
  EXPECT_EQ(ui_.Boxes()[0].request.caption, "Převod DPH ");
  EXPECT_EQ(Data->jzCommsEngine1->ServerName(), "ZEV@127.0.0.1");
  EXPECT_EQ(Data->jzCommsEngine1->Protocol(), ptTCPIP);
  EXPECT_EQ(Data->jzDatabase->AliasName(), "0001");
  EXPECT_EQ(Data->IniShopCode, "0001");
  EXPECT_EQ(Data->ExeDir, exe_dir_.path() + "/");
  EXPECT_EQ(ShortDateFormat, "dd.mm.yyyy");
  EXPECT_EQ(LogIns(), 0);
}

TEST_F(UpdaterWindowTest, AConfigurationNamedInCapitalsIsFoundAndItsValuesTrimmed) {
  WriteIni("[Trovena]\nHost= " + server().Address() +
               " \nAliasName=  0002\t\nProtocol=TCPIP \nServerName= Jazmer\n",
           "TROVENA.INI");
  StartProgram();
  EXPECT_TRUE(ui_.Boxes().empty());
  EXPECT_EQ(Data->jzCommsEngine1->ServerName(), "Jazmer@" + server().Address());
  EXPECT_EQ(Data->jzDatabase->AliasName(), "0002");
  EXPECT_EQ(Data->jzCommsEngine1->Protocol(), ptTCPIP);
}

// What the data module makes of the configuration, connecting nothing.
TEST_F(UpdaterWindowTest, TheDataModuleAppliesTheConfigurationAsRead) {
  const std::string long_name(70, 'S');
  struct Case {
    const char* what;
    std::string ini;
    std::string server_name;
    TjzProtocolType protocol;
    std::string alias;
  };
  const Case cases[] = {
      {"no protocol", "[Trovena]\nHost=10.0.0.1\n", "ZEV@10.0.0.1", ptSingleUser, "0001"},
      {"lower case", "[Trovena]\nProtocol=tcpip\n", "ZEV@127.0.0.1", ptSingleUser, "0001"},
      {"padded", "[Trovena]\nProtocol= TCPIP\t\nAliasName= 0002 \n", "ZEV@127.0.0.1", ptTCPIP, "0002"},
      {"empty host", "[Trovena]\nHost=\nProtocol=TCPIP\n", "ZEV@", ptTCPIP, "0001"},
      {"long name", "[Trovena]\nServerName=" + long_name + "\nProtocol=TCPIP\n",
       (long_name + "@127.0.0.1").substr(0, 63), ptTCPIP, "0001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteIni(c.ini);
    StartProgram();
    EXPECT_TRUE(ui_.Boxes().empty());
    EXPECT_EQ(Data->jzCommsEngine1->ServerName(), c.server_name);
    EXPECT_EQ(Data->jzCommsEngine1->Protocol(), c.protocol);
    EXPECT_EQ(Data->jzDatabase->AliasName(), c.alias);
    EXPECT_EQ(LogIns(), 0);
    Form1->Free();
    Form1 = nullptr;
    Data->Free();
    Data = nullptr;
  }
}

TEST_F(UpdaterWindowTest, AnUnreachableServerGivesOneErrorBoxAndTheWindowStaysUsable) {
  // Nothing listens at the fixture's next address.
  WriteIni("[Trovena]\nHost=" + e2e::TestAddress(2) + "\nProtocol=TCPIP\nServerName=Jazmer\n");
  StartProgram();
  Data->jzCommsEngine1->SetTimeOut(1000);
  ui_.QueueAnswers({mrOk});
  ShowWindow();
  ASSERT_EQ(ui_.Boxes().size(), 1u);
  EXPECT_EQ(ui_.Boxes()[0].request.kind, TMsgDlgType::mtError);
  EXPECT_NE(ui_.Boxes()[0].request.text, kGeneralFailureText);
  EXPECT_EQ(Form1->EditPelto1->Text(), "Jazmer@" + e2e::TestAddress(2));
  EXPECT_TRUE(Form1->Showing());
  EXPECT_EQ(MemoLines(), std::vector<std::string>{""});
  EXPECT_EQ(LogIns(), 0);

  // The server typed into the window is the one the next button uses.
  Form1->EditPelto1->SetText("Jazmer@" + server().Address());
  ui_.QueueAnswers({mrOk});
  ui_.Click(*Form1->Button1);
  EXPECT_EQ(BoxTexts().back(), "Převod DPH proveden !");
  EXPECT_EQ(ReadRows("SOR0001", {"SOR_DAN"}), (std::vector<Row>{{"19"}, {"5"}}));
}

TEST_F(UpdaterWindowTest, ThePrologueUsesTheServerAndAliasAsTypedAndAReconnection) {
  FixtureDatabase("0002");
  CreateTable("SOR0001", {{"SOR_KAV", 46, 6}, {"SOR_NAC", 46, 30}, {"SOR_DAN", 11, 0}}, "0002");
  AddRows("SOR0001", {"SOR_KAV", "SOR_NAC", "SOR_DAN"}, {{"9", "Sýr", "22.4"}}, "0002");
  // The activation after the box lists the shops of the alias in use now.
  CreateTable("Org0000", kOrgFields, "0002");
  AddRows("Org0000", kOrgNames, {{"0002", "Sklad Žďár", "True"}, {"0005", "Nová prodejna", "True"}}, "0002");
  CloseFixture();
  StartProgram();
  ShowWindow();
  ASSERT_EQ(LogIns(), 1);
  // An alias typed that the list does not hold is used as typed.
  Form1->ComboBoxPelto1->SetText("0002");
  ui_.QueueAnswers({mrOk});
  ui_.Click(*Form1->Button1);
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Převod DPH proveden !"});
  // The prologue's log-in, and the activation's again after the box.
  EXPECT_EQ(LogIns(), 3);
  EXPECT_EQ(ReadRows("SOR0001", {"SOR_DAN"}, "0002"), std::vector<Row>{{"19"}});
  EXPECT_EQ(ReadRows("SOR0001", {"SOR_DAN"}, "0001"), (std::vector<Row>{{"22"}, {"5"}}));
  std::vector<std::string> lines = kShopLines;
  lines.push_back("Nalezen sklad 0005 - Nová prodejna");
  EXPECT_EQ(MemoLines(), lines);
  EXPECT_EQ(ComboItems(), (std::vector<std::string>{"0001", "0002", "0005"}));
}

TEST_F(UpdaterWindowTest, EnterMovesFromTheServerToTheAliasToTheFirstButtonAndThenClicksIt) {
  StartProgram();
  ShowWindow();
  EXPECT_EQ(ui_.FocusedControlName(), "Button1");
  Form1->DispatchFocus(Form1->EditPelto1);
  ASSERT_EQ(ui_.FocusedControlName(), "EditPelto1");
  ui_.PressKey(VK_RETURN, 0);
  EXPECT_EQ(ui_.FocusedControlName(), "ComboBoxPelto1");
  ui_.PressKey(VK_RETURN, 0);
  EXPECT_EQ(ui_.FocusedControlName(), "Button1");
  EXPECT_TRUE(ui_.Boxes().empty());
  ui_.QueueAnswers({mrOk});
  ui_.PressKey(VK_RETURN, 0);
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Převod DPH proveden !"});
  EXPECT_EQ(ReadRows("SOR0001", {"SOR_DAN"}), (std::vector<Row>{{"19"}, {"5"}}));
}

// While a handler runs and its closing box pumps messages, a click on another batch button and
// the close box reach the window: the click is ignored, the close waits for the handler's end.
TEST_F(UpdaterWindowTest, WhileAHandlerRunsOtherButtonsAreIgnoredAndACloseWaitsForItsEnd) {
  StartProgram();
  ShowWindow();
  bool busy_seen = false;
  ui_.Schedule([&] {
    busy_seen = TUpdaterBusy::Running();
    Form1->DispatchClick(Form1->Button10);  // would empty SOR0001
    Form1->DispatchClick(Form1->Button1);
    Form1->DispatchClose();
    EXPECT_TRUE(Form1->Showing());
    ui_.AnswerBox(mrOk);
  });
  ui_.Click(*Form1->Button1);
  EXPECT_TRUE(busy_seen);
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Převod DPH proveden !"});
  EXPECT_FALSE(TUpdaterBusy::Running());
  EXPECT_FALSE(Form1->Showing());
  EXPECT_TRUE(Application->Terminated());
  EXPECT_EQ(RecordCount("SOR0001"), 2);
  EXPECT_EQ(ReadRows("SOR0001", {"SOR_DAN"}), (std::vector<Row>{{"19"}, {"5"}}));
}

// A handler that pumps through ProcessMessages (as the migrations' polls do): a click that
// arrives in the pump is ignored.
TEST_F(UpdaterWindowTest, AClickArrivingWhileAHandlerPumpsIsIgnored) {
  StartProgram();
  ShowWindow();
  const int log_ins = LogIns();
  int clicked_in_pump = 0;
  ui_.SetProcessMessagesHook([&](int) {
    ++clicked_in_pump;
    Form1->DispatchClick(Form1->Button1);
  });
  EXPECT_TRUE(TUpdaterBusy::Run([] { Application->ProcessMessages(); }));
  ui_.SetProcessMessagesHook(nullptr);
  EXPECT_EQ(clicked_in_pump, 1);
  EXPECT_TRUE(ui_.Boxes().empty());
  EXPECT_EQ(LogIns(), log_ins);
  EXPECT_EQ(ReadRows("SOR0001", {"SOR_DAN"}), (std::vector<Row>{{"22"}, {"5"}}));
  EXPECT_FALSE(Application->Terminated());
}

TEST_F(UpdaterWindowTest, WithNoHandlerRunningTheWindowClosesAtOnce) {
  StartProgram();
  ShowWindow();
  ui_.CloseWindow(*Form1);
  EXPECT_FALSE(Form1->Showing());
  EXPECT_TRUE(Application->Terminated());
}

// A server that refuses the empty user name: the activation's session open shows the log-on
// dialog, and closing it does not run the activation again inside itself.
class UpdaterLogOnTest : public UpdaterWindowTest {
 protected:
  void SetUp() override {
    fixture_user_ = "bob";
    fixture_password_ = "right";
    UpdaterWindowTest::SetUp();
  }
  std::string ServerConfig() const override {
    std::string error;
    const std::optional<std::string> bob = jzserver::HashLine("bob", "right", &error);
    EXPECT_TRUE(bob) << error;
    return "[server]\nsame_machine = no\nlog = yes\n[users]\n" + bob.value_or("") +
           "\n[aliases]\n0001 = shop1.jzdb\n0002 = shop2.jzdb\n";
  }
};

TEST_F(UpdaterLogOnTest, TheLogOnDialogClosingInsideTheActivationDoesNotRunItAgain) {
  StartProgram();
  int activations = 0;
  const TNotifyEvent activate = Form1->OnActivate;
  Form1->OnActivate = [&](TObject* sender) {
    ++activations;
    activate(sender);
  };
  int dialogs = 0;
  ui_.Schedule([&] {
    if (dynamic_cast<TJZLoginDialog*>(Application->ActiveForm()) != nullptr) ++dialogs;
    ui_.Type("bob");
    ui_.PressKey(VK_TAB, 0);
    ui_.Type("right");
  });
  ui_.Schedule([&] { ui_.PressKey(VK_RETURN, 0); });
  ShowWindow();
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(activations, 1);
  EXPECT_FALSE(ui_.StepsLeft());
  EXPECT_TRUE(ui_.Boxes().empty());
  EXPECT_EQ(LogIns(), 1);
  EXPECT_EQ(MemoLines(), kShopLines);
  EXPECT_EQ(ComboItems(), (std::vector<std::string>{"0001", "0002"}));
}

// A batch button's prologue logs in again: the answered dialog closes and activates the window,
// whose activation must not log in a second time beside the prologue's log-in.
TEST_F(UpdaterLogOnTest, TheAnswerToTheLogOnDialogOfAButtonLogsInOnce) {
  StartProgram();
  int dialogs = 0;
  // The first dialog asks for both; the second has the user name and the focus in the password.
  auto answer = [&](bool with_user) {
    ui_.Schedule([&, with_user] {
      if (dynamic_cast<TJZLoginDialog*>(Application->ActiveForm()) != nullptr) ++dialogs;
      if (with_user) {
        ui_.Type("bob");
        ui_.PressKey(VK_TAB, 0);
      }
      ui_.Type("right");
    });
    ui_.Schedule([&] { ui_.PressKey(VK_RETURN, 0); });
  };
  answer(true);
  ShowWindow();
  answer(false);
  ui_.Click(*Form1->Button12);
  EXPECT_EQ(dialogs, 2);
  EXPECT_FALSE(ui_.StepsLeft());
  EXPECT_TRUE(ui_.Boxes().empty()) << BoxTexts()[0];
  EXPECT_TRUE(Data->jzCommsEngine1->IsConnected());
  EXPECT_EQ(MemoLines(), kShopLines);
  // One answer, one log-in: the server accepted two (its line is written before it answers the
  // verification), not a third beside the button's.
  EXPECT_EQ(LogIns(), 2);
}

}  // namespace
}  // namespace updater_e2e
