/*
 * Plays fixed user input against modal dialogs and collects what they show. Each script queues its
 * steps and then a guard before it calls ShowModal, because that call does not return until the
 * dialog has closed. A shared flag, set after ShowModal returns, turns steps that are still queued
 * into no-ops. The results are read from the dialog before it is freed.
 */
#include "tests/support/dialog_scripts.h"

#include <memory>

#include "classlib/forms/forms_testing.h"
#include "engine/jzlogdlg.h"
#include "engine/jzsrvdlg.h"

namespace {

// A last step that ends a dialog the script failed to close, so a wrong result shows instead of
// a loop that waits for ever.
void ScheduleGuard(TFormsDriver& driver, TForm* form, const std::shared_ptr<bool>& done) {
  // The flag is tested before form is touched, since the dialog may be freed by the time the guard
  // runs.
  driver.Schedule([form, done] {
    if (!*done) form->SetModalResult(mrAbort);
  });
}

// Steps that do nothing once the script's dialog has closed (they refer to its locals).
void Step(TFormsDriver& driver, const std::shared_ptr<bool>& done, std::function<void()> step) {
  // done is captured by value: the flag must outlive the script's frame, while the step itself
  // refers to locals that die with it.
  driver.Schedule([done, step = std::move(step)] {
    if (!*done) step();
  });
}

// Adds one entry to both lists, so the same index in each belongs to the same moment; a form with
// no active control gives an empty name.
void Note(TFormsDriver& driver, TForm& form, LoginScriptResult& r) {
  r.focus.push_back(form.ActiveControl() == nullptr ? "" : form.ActiveControl()->Name());
  r.toolkit_focus.push_back(driver.FocusedControlName());
}

}  // namespace

LoginScriptResult RunLoginOkScript(TFormsDriver& driver) {
  LoginScriptResult r;
  auto* dialog = new TJZLoginDialog(Application);
  auto done = std::make_shared<bool>(false);
  // The count belongs to the application and not to this dialog, so only the difference is
  // reported: 3 before and 5 after gives 2.
  const int beeps = TApplicationTesting::BeepCount(*Application);
  Step(driver, done, [&] { Note(driver, *dialog, r); });
  Step(driver, done, [&] { driver.Click(*dialog->btnOK); });
  Step(driver, done, [&] { Note(driver, *dialog, r); });
  Step(driver, done, [&] { driver.Type("a"); });
  Step(driver, done, [&] { driver.Click(*dialog->btnOK); });
  Step(driver, done, [&] { Note(driver, *dialog, r); });
  Step(driver, done, [&] { driver.Click(*dialog->edtUserName); });
  Step(driver, done, [&] { driver.Type(std::string(40, 'u')); });
  Step(driver, done, [&] { Note(driver, *dialog, r); });
  Step(driver, done, [&] { driver.PressKey(VK_TAB, 0); });
  Step(driver, done, [&] { Note(driver, *dialog, r); });
  Step(driver, done, [&] { driver.Type("secret"); });
  Step(driver, done, [&] { driver.PressKey(VK_RETURN, 0); });
  ScheduleGuard(driver, dialog, done);
  // A result of mrAbort points to the guard: the script's own steps did not close the dialog.
  r.result = dialog->ShowModal();
  *done = true;
  r.beeps = TApplicationTesting::BeepCount(*Application) - beeps;
  r.user_name = dialog->UserName();
  r.password = dialog->Password();
  dialog->Free();
  return r;
}

LoginScriptResult RunLoginCancelScript(TFormsDriver& driver) {
  LoginScriptResult r;
  auto* dialog = new TJZLoginDialog(Application);
  auto done = std::make_shared<bool>(false);
  // Set before ShowModal, so the dialog opens with the name already filled in.
  dialog->SetUserName("bob");
  const int beeps = TApplicationTesting::BeepCount(*Application);
  Step(driver, done, [&] { Note(driver, *dialog, r); });
  Step(driver, done, [&] { driver.Type("x"); });
  Step(driver, done, [&] { driver.Click(*dialog->btnCancel); });
  ScheduleGuard(driver, dialog, done);
  r.result = dialog->ShowModal();
  *done = true;
  r.beeps = TApplicationTesting::BeepCount(*Application) - beeps;
  r.user_name = dialog->UserName();
  r.password = dialog->Password();
  dialog->Free();
  return r;
}

LoginScriptResult RunLoginRetryScript(TFormsDriver& driver) {
  LoginScriptResult r;
  auto* dialog = new TJZLoginDialog(Application);
  auto done = std::make_shared<bool>(false);
  dialog->SetUserName("bob");
  dialog->SetPassword("wrong");
  Step(driver, done, [&] { Note(driver, *dialog, r); });
  Step(driver, done, [&] { driver.Type("right"); });
  // Read in a step of its own, between the two typings, because the password read after closing
  // comes from the second one.
  Step(driver, done, [&] { r.first_password = dialog->Password(); });
  Step(driver, done, [&] { driver.PressKey(VK_TAB, 0); });
  Step(driver, done, [&] { driver.PressKey(VK_TAB, ssShift); });
  Step(driver, done, [&] { Note(driver, *dialog, r); });
  Step(driver, done, [&] { driver.Type("again"); });
  Step(driver, done, [&] { driver.PressKey(VK_RETURN, 0); });
  ScheduleGuard(driver, dialog, done);
  r.result = dialog->ShowModal();
  *done = true;
  r.user_name = dialog->UserName();
  r.password = dialog->Password();
  dialog->Free();
  return r;
}

ServerScriptResult RunServerScript(TFormsDriver& driver) {
  ServerScriptResult r;
  auto* dialog = new TJZPickServerDlg(Application);
  auto done = std::make_shared<bool>(false);
  dialog->CBNames->AddItem("Alpha");
  dialog->CBNames->AddItem("Beta@127.0.0.2");
  dialog->CBNames->AddItem("Gamma");
  // Starts on the first entry, so that choosing index 1 is a real change of selection.
  dialog->CBNames->SetItemIndex(0);
  Step(driver, done, [&] { driver.Choose(*dialog->CBNames, 1); });
  Step(driver, done, [&] { driver.Click(*dialog->OKBtn); });
  ScheduleGuard(driver, dialog, done);
  r.result = dialog->ShowModal();
  *done = true;
  r.chosen = dialog->CBNames->Text();
  dialog->Free();
  return r;
}
