#include "classlib/forms/qt/qtbackend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "classlib/forms/headless.h"
#include "engine/jzlogdlg.h"
#include "engine/jzsrvdlg.h"
#include "platform/messages.h"
#include "platform/threads.h"
#include "classlib/forms/qt/qtbackend_testing.h"
#include "tests/forms_qt/qt_fixture.h"
#include "tests/support/dialog_scripts.h"

namespace {

class QtBackendTest : public testing::Test {
 protected:
  void SetUp() override { Application->SetBackend(qt_backend); }
  void TearDown() override { Application->SetBackend(qt_backend); }

  // Runs a script with the headless backend, for the results the Qt run must match.
  template <typename F>
  auto Headless(F script) {
    THeadlessBackend headless;
    Application->SetBackend(&headless);
    auto result = script(headless);
    Application->SetBackend(qt_backend);
    return result;
  }
};

// Every control's widget at the position and size its form resource gives; labels size
// themselves to their text, so only their position counts.
void ExpectResourceGeometry(TForm& form) {
  const TRect client = TQtBackendTesting::ShownClientArea(*qt_backend, form);
  EXPECT_EQ(client.width, form.ClientWidth());
  EXPECT_EQ(client.height, form.ClientHeight());
  for (TControl* control : form.Controls()) {
    SCOPED_TRACE(control->Name());
    const TRect shown = TQtBackendTesting::ShownBounds(*qt_backend, *control);
    EXPECT_EQ(shown.left, control->Left());
    EXPECT_EQ(shown.top, control->Top());
    if (dynamic_cast<TLabel*>(control) == nullptr) {
      EXPECT_EQ(shown.width, control->Width());
      EXPECT_EQ(shown.height, control->Height());
    } else {
      EXPECT_GT(shown.width, 0);
    }
  }
}

TEST_F(QtBackendTest, EachDialogIsShownAtItsResourceGeometry) {
  auto* login = new TJZLoginDialog(Application);
  bool checked = false;
  qt_backend->Schedule([&] {
    ExpectResourceGeometry(*login);
    EXPECT_EQ(TQtBackendTesting::ShownText(*qt_backend, *login->btnOK), "&OK");
    EXPECT_EQ(TQtBackendTesting::ShownText(*qt_backend, *login->lblUserName), "&User name: ");
    checked = true;
    login->SetModalResult(mrCancel);
  });
  EXPECT_EQ(login->ShowModal(), mrCancel);
  EXPECT_TRUE(checked);
  login->Free();

  auto* servers = new TJZPickServerDlg(Application);
  checked = false;
  qt_backend->Schedule([&] {
    ExpectResourceGeometry(*servers);
    EXPECT_EQ(TQtBackendTesting::ShownText(*qt_backend, *servers->OKBtn), "OK");
    checked = true;
    servers->SetModalResult(mrCancel);
  });
  EXPECT_EQ(servers->ShowModal(), mrCancel);
  EXPECT_TRUE(checked);
  servers->Free();
}

TEST_F(QtBackendTest, TheLogOnScriptGivesTheHeadlessResults) {
  const LoginScriptResult headless = Headless([](TFormsDriver& d) { return RunLoginOkScript(d); });
  const LoginScriptResult qt = RunLoginOkScript(*qt_backend);
  EXPECT_EQ(qt.focus, headless.focus);
  // The toolkit's own focus follows the core's.
  EXPECT_EQ(qt.toolkit_focus, qt.focus);
  EXPECT_EQ(qt.beeps, headless.beeps);
  EXPECT_EQ(qt.result, headless.result);
  EXPECT_EQ(qt.user_name, headless.user_name);
  EXPECT_EQ(qt.password, headless.password);
  EXPECT_EQ(qt.result, mrOk);
  EXPECT_EQ(qt.user_name.size(), 31u);
  EXPECT_EQ(qt.beeps, 2);
}

TEST_F(QtBackendTest, TheCancelScriptGivesTheHeadlessResults) {
  const LoginScriptResult headless = Headless([](TFormsDriver& d) { return RunLoginCancelScript(d); });
  const LoginScriptResult qt = RunLoginCancelScript(*qt_backend);
  EXPECT_EQ(qt.focus, headless.focus);
  EXPECT_EQ(qt.toolkit_focus, qt.focus);
  EXPECT_EQ(qt.result, mrCancel);
  EXPECT_EQ(qt.result, headless.result);
  EXPECT_EQ(qt.user_name, headless.user_name);
  EXPECT_EQ(qt.password, headless.password);
}

TEST_F(QtBackendTest, TheServerScriptGivesTheHeadlessResults) {
  const ServerScriptResult headless = Headless([](TFormsDriver& d) { return RunServerScript(d); });
  const ServerScriptResult qt = RunServerScript(*qt_backend);
  EXPECT_EQ(qt.result, mrOk);
  EXPECT_EQ(qt.result, headless.result);
  EXPECT_EQ(qt.chosen, "Beta@127.0.0.2");
  EXPECT_EQ(qt.chosen, headless.chosen);
}

constexpr UINT kWorkerMessage = WM_USER + 105;

TEST_F(QtBackendTest, AMessagePostedToTheUiThreadDuringAModalBoxIsDispatched) {
  bool dispatched_while_open = false;
  HWND window = AllocateHWnd([&](HWND, UINT message, WPARAM, LPARAM) -> LRESULT {
    if (message == kWorkerMessage) {
      dispatched_while_open = qt_backend->BoxOpen();
      qt_backend->AnswerBox(mrOk);
    }
    return 0;
  });
  ASSERT_NE(window, nullptr);
  // A watchdog that spins the box's loop a bounded number of times: if nothing dispatches the
  // queue meanwhile, it closes the box so the test fails instead of hanging. It never touches the
  // platform queue itself, which would dispatch the message on its own.
  bool watchdog_fired = false;
  int spins = 0;
  std::function<void()> watchdog = [&] {
    if (!qt_backend->BoxOpen()) return;
    if (++spins >= 200000) {
      watchdog_fired = true;
      qt_backend->AnswerBox(mrOk);  // the box's only button
      return;
    }
    qt_backend->Schedule(watchdog);
  };
  std::thread worker;
  qt_backend->Schedule([&] {
    ASSERT_TRUE(qt_backend->BoxOpen());
    // Posted by another thread, as the transport's worker posts its lost-connection message.
    worker = std::thread([window] { PostMessage(window, kWorkerMessage, 0, 0); });
    qt_backend->Schedule(watchdog);
  });
  TMessageBoxRequest box;
  box.caption = "Title";
  box.text = "Waiting";
  const TModalResult answer = Application->ShowMessageBox(box);
  worker.join();
  DeallocateHWnd(window);
  EXPECT_TRUE(dispatched_while_open);
  EXPECT_FALSE(watchdog_fired);
  EXPECT_EQ(answer, mrOk);
}

TEST_F(QtBackendTest, ActivationFollowsTheCoreNotTheToolkit) {
  auto* dialog = new TJZLoginDialog(Application);
  int activations = 0;
  dialog->OnActivate = [&](TObject*) { ++activations; };
  int during_box = -1;
  qt_backend->Schedule([&] { ShowMessage("Hello"); });
  qt_backend->Schedule([&] {
    during_box = activations;
    qt_backend->AnswerBox(mrOk);
  });
  qt_backend->Schedule([&] { dialog->SetModalResult(mrCancel); });
  dialog->ShowModal();
  dialog->Free();
  // Once when shown, once when the box it showed closed; the toolkit's own window activations
  // (the box's window and back) add nothing.
  EXPECT_EQ(during_box, 1);
  EXPECT_EQ(activations, 2);
}

}  // namespace
