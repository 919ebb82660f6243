// What the windows show through the toolkit: the focus where the keyboard is, a caret only in the
// edit that has the focus, the password character, a gauge at rest, the memo's last line, and
// the buttons of the borders.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "classlib/forms/headless.h"
#include "classlib/forms/qt/qtbackend_testing.h"
#include "engine/jzlogdlg.h"
#include "engine/jzsrvdlg.h"
#include "tests/forms_qt/qt_fixture.h"
#include "tests/support/dialog_scripts.h"
#include "tests/support/wait.h"
#include "updater/HlavniUnit.h"
#include "updater/PrevodDruhUnit.h"

namespace {

using Image = std::vector<std::uint32_t>;

// The bound of a wait for the display (a window's activation, a request's way through the X
// server): a test that reaches it has failed; it measures nothing.
bool Late(std::chrono::steady_clock::time_point since) {
  return std::chrono::steady_clock::now() - since > std::chrono::milliseconds(jztest::kWaitMs);
}

class ShownTest : public testing::Test {
 protected:
  void SetUp() override {
    Application->SetBackend(qt_backend);
    TQtBackendTesting::SteadyCaret(*qt_backend);
  }

  // Runs the steps once the form's window is active: a real display activates it a little after
  // it is shown, and gives it the focus only then. Bounded, so that a window that never becomes
  // active fails the test instead of hanging it.
  void WhenActive(TForm& form, std::function<void()> steps) {
    start_ = std::chrono::steady_clock::now();
    wait_ = [this, &form, steps = std::move(steps)] {
      if (!TQtBackendTesting::ShownActive(*qt_backend, form) && !Late(start_)) {
        qt_backend->Schedule([this] { wait_(); });
        return;
      }
      EXPECT_TRUE(TQtBackendTesting::ShownActive(*qt_backend, form)) << "the window never became active";
      steps();
    };
    qt_backend->Schedule([this] { wait_(); });
  }

 private:
  std::function<void()> wait_;
  std::chrono::steady_clock::time_point start_;
};

// At start the keyboard belongs to Button1 (the form's ActiveControl): it shows its focus frame,
// the Server edit shows no caret, a letter typed goes nowhere and Space presses Button1.
TEST_F(ShownTest, TheMainWindowShowsTheFocusWhereTheKeyboardIsAtStart) {
  auto* form = new TForm1(Application);
  int clicks = 0;
  form->Button1->OnClick = [&](TObject*) { ++clicks; };
  std::string focus_at_start;
  Image edit_at_start, button_at_start, edit_after, button_unfocused;
  std::string edit_text;
  WhenActive(*form, [&] {
    focus_at_start = qt_backend->FocusedControlName();
    edit_at_start = TQtBackendTesting::ShownImage(*qt_backend, *form->EditPelto1);
    button_at_start = TQtBackendTesting::ShownImage(*qt_backend, *form->Button1);
    TQtBackendTesting::PressKeyOnWindow(*qt_backend, *form, 'X');
    edit_text = form->EditPelto1->Text();
    TQtBackendTesting::PressKeyOnWindow(*qt_backend, *form, VK_SPACE);
    // The edit in and out again: it shows no caret afterwards.
    form->EditPelto1->SetFocus();
    form->Button1->SetFocus();
    edit_after = TQtBackendTesting::ShownImage(*qt_backend, *form->EditPelto1);
    qt_backend->PressKey(VK_TAB, 0);
    button_unfocused = TQtBackendTesting::ShownImage(*qt_backend, *form->Button1);
    form->SetModalResult(mrCancel);
  });
  form->ShowModal();
  form->Free();

  EXPECT_EQ(focus_at_start, "Button1");
  EXPECT_EQ(edit_text, "ZEV@127.0.0.1");
  EXPECT_EQ(clicks, 1);
  ASSERT_FALSE(edit_at_start.empty());
  EXPECT_TRUE(edit_at_start == edit_after) << "the Server edit shows a caret at start";
  ASSERT_FALSE(button_at_start.empty());
  EXPECT_TRUE(button_at_start != button_unfocused) << "Button1 shows no focus frame at start";
}

// Tab onto OK and on to Cancel: each shows the focus while it has it.
TEST_F(ShownTest, TabOntoTheLogOnButtonsShowsTheirFocus) {
  auto* dialog = new TJZLoginDialog(Application);
  dialog->SetUserName("bob");
  Image ok_unfocused, ok_focused, cancel_unfocused, cancel_focused;
  WhenActive(*dialog, [&] {
    ok_unfocused = TQtBackendTesting::ShownImage(*qt_backend, *dialog->btnOK);
    cancel_unfocused = TQtBackendTesting::ShownImage(*qt_backend, *dialog->btnCancel);
    qt_backend->PressKey(VK_TAB, 0);
    ok_focused = TQtBackendTesting::ShownImage(*qt_backend, *dialog->btnOK);
    qt_backend->PressKey(VK_TAB, 0);
    cancel_focused = TQtBackendTesting::ShownImage(*qt_backend, *dialog->btnCancel);
    dialog->SetModalResult(mrCancel);
  });
  dialog->ShowModal();
  dialog->Free();
  ASSERT_FALSE(ok_unfocused.empty());
  EXPECT_TRUE(ok_unfocused != ok_focused) << "OK shows no focus";
  EXPECT_TRUE(cancel_unfocused != cancel_focused) << "Cancel shows no focus";
}

TEST_F(ShownTest, TheRetryScriptGivesTheHeadlessResults) {
  THeadlessBackend headless;
  Application->SetBackend(&headless);
  const LoginScriptResult expected = RunLoginRetryScript(headless);
  Application->SetBackend(qt_backend);
  const LoginScriptResult qt = RunLoginRetryScript(*qt_backend);
  EXPECT_EQ(qt.focus, expected.focus);
  EXPECT_EQ(qt.toolkit_focus, qt.focus);
  EXPECT_EQ(qt.first_password, expected.first_password);
  EXPECT_EQ(qt.password, expected.password);
  EXPECT_EQ(qt.password, "again");
  EXPECT_EQ(qt.result, mrOk);
}

TEST_F(ShownTest, ThePasswordShowsTheFormsPasswordCharacter) {
  auto* dialog = new TJZLoginDialog(Application);
  dialog->SetPassword("heslo");
  std::string shown;
  qt_backend->Schedule([&] {
    shown = TQtBackendTesting::ShownText(*qt_backend, *dialog->edtPassword);
    dialog->SetModalResult(mrCancel);
  });
  dialog->ShowModal();
  dialog->Free();
  EXPECT_EQ(shown, "*****");
}

// A gauge of an empty range stands still at 0 %, not the toolkit's busy animation.
TEST_F(ShownTest, AGaugeOfAnEmptyRangeShowsNoProgress) {
  auto* form = new TForm1(Application);
  std::vector<std::string> shown;
  qt_backend->Schedule([&] {
    form->Gauge1->SetMaxValue(0);
    form->Gauge1->SetProgress(0);
    shown.push_back(TQtBackendTesting::ShownText(*qt_backend, *form->Gauge1));
    form->Gauge1->SetMaxValue(3);
    form->Gauge1->SetProgress(1);
    shown.push_back(TQtBackendTesting::ShownText(*qt_backend, *form->Gauge1));
    form->Gauge1->SetMaxValue(0);
    shown.push_back(TQtBackendTesting::ShownText(*qt_backend, *form->Gauge1));
    form->SetModalResult(mrCancel);
  });
  form->ShowModal();
  form->Free();
  EXPECT_EQ(shown, (std::vector<std::string>{"0%", "33%", "0%"}));
}

// Each line added is in view, as the last line of the log must be; a cleared memo starts again
// at the top.
TEST_F(ShownTest, ALineAddedToTheMemoIsInView) {
  auto* form = new TForm1(Application);
  std::vector<int> last_in_view, first_in_view;
  bool first_after_clear = false;
  std::vector<std::string> shown_lines;
  qt_backend->Schedule([&] {
    TStrings& lines = form->Memo1->Lines();
    for (int i = 1; i <= 30; ++i) {
      lines.Add("Řádek " + std::to_string(i) + " protokolu, dost dlouhý, aby se zalomil");
      last_in_view.push_back(
          TQtBackendTesting::ShownLineInView(*qt_backend, *form->Memo1, lines.Count() - 1) ? 1 : 0);
    }
    first_in_view.push_back(TQtBackendTesting::ShownLineInView(*qt_backend, *form->Memo1, 0) ? 1 : 0);
    lines.Clear();
    lines.Add("Znovu");
    first_after_clear = TQtBackendTesting::ShownLineInView(*qt_backend, *form->Memo1, 0);
    form->SetModalResult(mrCancel);
  });
  form->ShowModal();
  form->Free();
  EXPECT_EQ(last_in_view, std::vector<int>(30, 1));
  EXPECT_EQ(first_in_view, std::vector<int>{0});
  EXPECT_TRUE(first_after_clear);
}

// The main window has the system menu only; a dialog's border (and a tool window's) has no
// minimise or maximise button.
TEST_F(ShownTest, BordersShowOnlyTheirButtons) {
  struct Case {
    const char* name;
    std::function<TForm*()> make;
    TBorderIcons shown;
  };
  const Case cases[] = {
      {"main window", [] { return new TForm1(Application); }, biSystemMenu},
      {"log-on dialog", [] { return new TJZLoginDialog(Application); }, biSystemMenu},
      {"server dialog", [] { return new TJZPickServerDlg(Application); }, 0},
      {"reclassification dialog", [] { return new TPrevodDruh(Application); }, biSystemMenu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TForm* form = c.make();
    form->OnActivate = nullptr;  // the windows' own want the data module
    TBorderIcons icons = 0xFF;
    qt_backend->Schedule([&] {
      icons = TQtBackendTesting::ShownBorderIcons(*qt_backend, *form);
      form->SetModalResult(mrCancel);
    });
    form->ShowModal();
    form->Free();
    EXPECT_EQ(icons, c.shown);
  }
}

// The close box of the main window, used while a box or a modal form of a running handler blocks
// it (the toolkit drops such a request), is carried out: deferred while the handler runs, done when
// it returns. On a real display only: elsewhere no window manager asks.
TEST_F(ShownTest, ACloseAskedForUnderAModalWindowIsCarriedOutWhenTheHandlerReturns) {
  if (!TQtBackendTesting::OnXDisplay(*qt_backend)) GTEST_SKIP() << "not on an X display";
  for (const bool modal_form : {false, true}) {
    SCOPED_TRACE(modal_form ? "under the reclassification dialog" : "under a box");
    auto* form = new TForm1(Application);
    form->OnActivate = nullptr;
    Form1 = form;
    int queries = 0;
    const auto query = form->OnCloseQuery;
    form->OnCloseQuery = [&](TObject* sender, bool& can_close) {
      ++queries;
      query(sender, can_close);
    };
    bool sent = false;
    bool held = false;
    bool showing_after_modal = false;
    bool done = false;
    const auto start = std::chrono::steady_clock::now();
    std::function<void()> end_modal;
    std::function<void()> wait_held = [&] {
      held = TQtBackendTesting::CloseHeld(*qt_backend, *form);
      if (!held && !Late(start)) {
        qt_backend->Schedule(wait_held);
        return;
      }
      end_modal();
    };
    form->Button1->OnClick = [&](TObject*) {
      TUpdaterBusy::Run([&] {
        qt_backend->Schedule([&] { sent = TQtBackendTesting::AskCloseThroughDisplay(*qt_backend, *form); });
        qt_backend->Schedule(wait_held);
        if (modal_form) {
          auto* dialog = new TPrevodDruh(Application);
          dialog->OnActivate = nullptr;
          end_modal = [dialog] { dialog->SetModalResult(mrOk); };
          dialog->ShowModal();
          dialog->Free();
        } else {
          end_modal = [] { qt_backend->AnswerBox(mrOk); };
          ShowMessage("Kopíruje se");
        }
        // The handler goes on pumping, as the copy and the migrations' polls do: the close comes
        // now, and waits for the handler.
        while (queries == 0 && !Late(start)) Application->ProcessMessages();
        showing_after_modal = form->Showing();
      });
      qt_backend->Schedule([&] { done = true; });
    };
    WhenActive(*form, [&] { qt_backend->Click(*form->Button1); });
    form->Show();
    while (!done && !Late(start)) Application->HandleMessage();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(held);
    EXPECT_EQ(queries, 2);  // refused while the handler ran, then carried out
    EXPECT_TRUE(showing_after_modal);
    EXPECT_FALSE(form->Showing());
    Form1 = nullptr;
    form->Free();
  }
}

}  // namespace
