// The migrations once through the program's window as real widgets (the Qt backend on the
// offscreen platform): its buttons clicked and its boxes answered as a user does, from 3.11 to
// 4.03, against jazmer-server serving the sample.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "classlib/forms/qt/qtbackend.h"
#include "tests/support/updater_fixture.h"
#include "tests/migrations/migration_fixture.h"
#include "updater/HlavniUnit.h"
#include "updater/TarvoSample.h"
#include "updater/UpdaterForms.h"

namespace {

class MigrationQtTest : public updater_e2e::UpdaterEndToEnd {
 protected:
  void SetUp() override {
    UpdaterEndToEnd::SetUp();
    if (HasFatalFailure()) return;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "migration_tests";
    static char* argv[] = {name, nullptr};
    qt_ = std::make_unique<TQtBackend>(argc, argv);
    Application->SetBackend(qt_.get());
  }
  void TearDown() override {
    // The windows go while the backend that shows them still exists.
    FreeUpdaterForms();
    qt_.reset();
    UpdaterEndToEnd::TearDown();
  }
  std::unique_ptr<TQtBackend> qt_;
};

TEST_F(MigrationQtTest, TheChainOnceThroughTheQtWindow) {
  const std::string server_name = "Jazmer@" + server().Address();
  tarvo::BuildSampleOnServer(server_name, "0001");
  migtest::Inspector inspector(server_name, "0001");
  StartProgram();

  std::vector<std::string> versions;
  std::vector<std::string> memo;
  TQtBackend& qt = *qt_;
  // The script's actions in turn, each once its moment has come: a click when no box is open and
  // no handler runs, an answer when a box is open. One step that runs again until the script ends
  // (the backend runs steps inside every loop's waits, a box's included).
  struct Action {
    bool needs_box;
    std::function<void()> run;
  };
  std::vector<Action> script;
  // The offscreen platform does not make the window active again when a box closes, so a press
  // would not move the focus (and a button clicks only with the focus); the focus is put on the
  // button first, as the window manager's activation would leave a user's press to do.
  auto click = [&qt](TButton* button) {
    Form1->FocusControl(button);
    qt.Click(*button);
  };
  for (TButton* button : {Form1->Button4, Form1->Button5, Form1->Button6, Form1->Button7}) {
    script.push_back({false, [click, button] { click(button); }});
    script.push_back({true, [&qt] { qt.AnswerBox(mrOk); }});
    script.push_back({false, [&] { versions.push_back(inspector.Version()); }});
  }
  script.push_back({false, [click] { click(Form1->Button8); }});
  script.push_back({false, [&] {
                      versions.push_back(inspector.Version());
                      for (int i = 0; i < Form1->Memo1->Lines().Count(); ++i)
                        memo.push_back(Form1->Memo1->Lines().Strings(i));
                    }});
  script.push_back({false, [&qt] { qt.CloseWindow(*Form1); }});
  std::size_t next = 0;
  std::function<void()> tick = [&] {
    if (next == script.size()) return;
    const Action& action = script[next];
    const bool ready = action.needs_box ? qt.BoxOpen() : !qt.BoxOpen() && !TUpdaterBusy::Running();
    if (ready) ++next;
    qt.Schedule(tick);
    if (ready) action.run();
  };
  qt.Schedule(tick);
  Application->Run();

  EXPECT_EQ(next, script.size());
  EXPECT_EQ(versions, (std::vector<std::string>{"3.12", "3.13", "3.16", "4.00", "4.03"}));
  ASSERT_EQ(memo.size(), 19u);
  EXPECT_EQ(memo.front(), "Aktualní verze je 4.00");
  EXPECT_EQ(memo.back(), "Přechod na 4.03 dokončen úspěšně");
  EXPECT_NE(inspector.Dictionary("PBP0001"), nullptr);
}

}  // namespace
