// The updater's window as real widgets on the offscreen platform against the jazmer-server
// program serving the sample: the first activation lists the shops, a batch button clicked
// through the toolkit changes the server's rows, and its box is answered through the toolkit.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "classlib/forms/qt/qtbackend_testing.h"
#include "platform/oscalls.h"
#include "tests/support/server_process.h"
#include "tests/forms_qt/qt_fixture.h"
#include "tests/support/temp_dir.h"
#include "updater/DataUnit.h"
#include "updater/HlavniUnit.h"
#include "updater/TarvoSample.h"
#include "platform/oscalls_testing.h"

namespace {

// A global because the hook is a plain function pointer and cannot capture the test's directory.
std::string program_path;

int HookedExecutablePath(std::string* path) {
  *path = program_path;
  return 0;
}

// Takes a copy, so that the memo's lines at one moment can be compared with those at a later one.
std::vector<std::string> Lines(const TStrings& strings) {
  std::vector<std::string> lines;
  for (int i = 0; i < strings.Count(); ++i) lines.push_back(strings.Strings(i));
  return lines;
}

TEST(Form1OnQtServerTest, AVatChangeClickedThroughTheWindowChangesTheServersRowsAndItsBoxIsAnswered) {
  // Declared first and so destroyed last, after the forms that use its connection have been freed.
  e2e::ServerProcess server(
      e2e::TestAddress(1),
      "[server]\nallow_empty_user = yes\nsame_machine = no\n[aliases]\n0001 = shop1.jzdb\n");
  std::string why;
  // The sample is built over a connection, so the server has to be ready first.
  ASSERT_TRUE(server.WaitReady(&why)) << why;
  tarvo::SampleOptions options;
  options.null_vat_item = false;
  options.only = {"Org0000", "SOR0001"};
  tarvo::BuildSampleOnServer("Jazmer@" + server.Address(), "0001", options);

  jztest::TempDir dir;
  // Only the path matters; no file of this name is written. It places the program in the directory
  // that receives the settings file below.
  program_path = dir.File("tarvo-updater");
  ScopedOsHook<int (*)(std::string*)> hook(&OsCalls::executable_path, HookedExecutablePath);
  // The stream is a temporary, closed at the end of this statement, so the settings are on disk
  // before the forms are created.
  std::ofstream(dir.File("Trovena.ini"))
      << "[Trovena]\nHost=" << server.Address() << "\nAliasName=0001\nProtocol=TCPIP\nServerName=Jazmer\n";

  Application->SetBackend(qt_backend);
  Application->SetTitle("Převod DPH ");
  Application->CreateForm(Form1);
  Application->CreateForm(Data);
  std::vector<std::string> memo;
  std::string shown_server;
  std::string box_text;
  bool done = false;
  // The memo is copied before the click, because the click does not return until the box is
  // answered by the next step. The third step then lets the loop below end.
  qt_backend->Schedule([&] {
    memo = Lines(Form1->Memo1->Lines());
    shown_server = TQtBackendTesting::ShownText(*qt_backend, *Form1->EditPelto1);
    qt_backend->Click(*Form1->Button1);
  });
  qt_backend->Schedule([&] {
    box_text = TQtBackendTesting::ShownBoxText(*qt_backend);
    qt_backend->AnswerBox(mrOk);
  });
  qt_backend->Schedule([&] { done = true; });
  Form1->Show();
  while (!done) Application->HandleMessage();

  EXPECT_EQ(memo, (std::vector<std::string>{"", "Nalezen sklad 0001 - Prodejna Brno, Údolní",
                                            "Nalezen sklad 0002 - Sklad Ústí nad Labem"}));
  EXPECT_EQ(shown_server, "Jazmer@" + server.Address());
  EXPECT_EQ(box_text, "Převod DPH proveden !");
  EXPECT_FALSE(qt_backend->BoxOpen());
  // The box closed activated the window again; the shops are listed once all the same.
  EXPECT_EQ(Lines(Form1->Memo1->Lines()), memo);
  EXPECT_EQ(Form1->Gauge1->Progress(), 10);

  std::vector<std::string> rates;
  TjzTable& items = *Data->jzSortiment;
  for (items.Open(); !items.Eof(); items.Next()) rates.push_back(items.FieldByName("SOR_DAN")->AsString());
  items.Close();
  // Read back through the updater's own table. Rates near the changed one, 21.49 and 22.51, are
  // still there, as are 5, 10, 0 and 15.
  EXPECT_EQ(rates,
            (std::vector<std::string>{"19", "19", "19", "21.49", "22.51", "5", "10", "19", "0", "15"}));

  Form1->Free();
  // Form1 and Data are globals of the updater and would otherwise keep pointing at freed objects.
  Form1 = nullptr;
  Data->Free();
  Data = nullptr;
}

}  // namespace
