/*
 * Drives the log-on dialog through a headless user interface, so no real window is needed. The
 * fixture makes its backend the one Application uses for the length of each test. Some tests let
 * shared script functions run the dialog and then check the record they return; others build the
 * dialog themselves, and where they show it they queue key presses and clicks. Such steps must be
 * queued before ShowModal, which returns only once the dialog has been given a modal result.
 */
#include "engine/jzlogdlg.h"

#include <gtest/gtest.h>

#include "classlib/forms/headless.h"
#include "tests/support/dialog_scripts.h"

namespace {

class LoginDialogTest : public testing::Test {
 protected:
  // Application keeps a pointer to ui_, which is a member of the fixture, so TearDown has to
  // detach it before the fixture is destroyed.
  void SetUp() override { Application->SetBackend(&ui_); }
  void TearDown() override { Application->SetBackend(nullptr); }
  THeadlessBackend ui_;
};

TEST_F(LoginDialogTest, IsBuiltFromItsFormResource) {
  auto* dialog = new TJZLoginDialog(Application);
  EXPECT_EQ(dialog->Caption(), "Jazmer Server Log On");
  EXPECT_EQ(dialog->BorderStyle(), TBorderStyle::bsDialog);
  EXPECT_EQ(dialog->FormStyle(), TFormStyle::fsStayOnTop);
  EXPECT_EQ(dialog->Position(), TPosition::poScreenCenter);
  EXPECT_EQ(dialog->ClientWidth(), 332);
  EXPECT_EQ(dialog->ClientHeight(), 73);
  EXPECT_EQ(dialog->edtUserName->Bounds(), (TRect{79, 11, 154, 21}));
  EXPECT_EQ(dialog->edtPassword->Bounds(), (TRect{79, 43, 154, 21}));
  EXPECT_EQ(dialog->btnOK->Bounds(), (TRect{251, 9, 75, 25}));
  EXPECT_EQ(dialog->btnCancel->Bounds(), (TRect{251, 41, 75, 25}));
  EXPECT_EQ(dialog->lblUserName->Left(), 15);
  EXPECT_EQ(dialog->lblUserName->Top(), 15);
  EXPECT_EQ(dialog->lblPassword->Top(), 47);
  EXPECT_EQ(dialog->lblUserName->Caption(), "&User name: ");
  EXPECT_EQ(dialog->lblPassword->Caption(), "&Password: ");
  EXPECT_EQ(dialog->lblUserName->FocusControl(), dialog->edtUserName);
  EXPECT_EQ(dialog->lblPassword->FocusControl(), dialog->edtPassword);
  EXPECT_EQ(dialog->edtPassword->PasswordChar(), '*');
  EXPECT_EQ(dialog->btnOK->Caption(), "&OK");
  EXPECT_TRUE(dialog->btnOK->Default());
  EXPECT_EQ(dialog->btnCancel->ModalResult(), mrCancel);
  // A null start gives the first control in tab order; each further call goes on from the control
  // the last one returned.
  EXPECT_EQ(dialog->FindNextControl(nullptr, true), dialog->edtUserName);
  EXPECT_EQ(dialog->FindNextControl(dialog->edtUserName, true), dialog->edtPassword);
  EXPECT_EQ(dialog->FindNextControl(dialog->edtPassword, true), dialog->btnOK);
  EXPECT_EQ(dialog->FindNextControl(dialog->btnOK, true), dialog->btnCancel);
  // Set by FormCreate.
  EXPECT_EQ(dialog->edtUserName->MaxLength(), 31);
  EXPECT_EQ(dialog->edtPassword->MaxLength(), 31);
  dialog->Free();
}

TEST_F(LoginDialogTest, EmptyFieldsKeepItOpenAndOkClosesWithTheTypedValues) {
  const LoginScriptResult r = RunLoginOkScript(ui_);
  // Shown with the focus in the user name; OK with it empty beeps and keeps it there; with a
  // user name but no password the focus goes to the password.
  ASSERT_EQ(r.focus.size(), 5u);
  EXPECT_EQ(r.focus[0], "edtUserName");
  EXPECT_EQ(r.focus[1], "edtUserName");
  EXPECT_EQ(r.focus[2], "edtPassword");
  EXPECT_EQ(r.focus[3], "edtUserName");
  EXPECT_EQ(r.focus[4], "edtPassword");
  EXPECT_EQ(r.beeps, 2);
  EXPECT_EQ(r.result, mrOk);
  // 31 characters at most can be typed.
  EXPECT_EQ(r.user_name, "a" + std::string(30, 'u'));
  EXPECT_EQ(r.password, "secret");
}

TEST_F(LoginDialogTest, CancelClosesWithCancelAndAGivenUserNameSendsTheFocusToThePassword) {
  const LoginScriptResult r = RunLoginCancelScript(ui_);
  ASSERT_EQ(r.focus.size(), 1u);
  EXPECT_EQ(r.focus[0], "edtPassword");
  EXPECT_EQ(r.result, mrCancel);
  EXPECT_EQ(r.user_name, "bob");
  // Cancelling does not clear the fields, so a caller has to look at the modal result before using
  // them.
  EXPECT_EQ(r.password, "x");
  EXPECT_EQ(r.beeps, 0);
}

// After a refusal the prompt has the refused password: the focus puts it under the selection, so
// the password typed replaces it, and so it does again when the edit is entered by the keyboard.
TEST_F(LoginDialogTest, ThePasswordHandedBackIsSelectedAndReplacedByTyping) {
  const LoginScriptResult r = RunLoginRetryScript(ui_);
  EXPECT_EQ(r.focus, (std::vector<std::string>{"edtPassword", "edtPassword"}));
  EXPECT_EQ(r.first_password, "right");
  EXPECT_EQ(r.result, mrOk);
  EXPECT_EQ(r.user_name, "bob");
  // Had the selection been missing on the second entry, the final password would hold "right" as
  // well as "again".
  EXPECT_EQ(r.password, "again");
}

TEST_F(LoginDialogTest, OkWithAUserNameAndNoPasswordStaysOpen) {
  auto* dialog = new TJZLoginDialog(Application);
  dialog->SetUserName("a");
  bool still_open = false;
  ui_.Schedule([&] { ui_.Click(*dialog->btnOK); });
  // The state has to be noted inside the modal loop, since the dialog is no longer showing after
  // ShowModal returns. Setting mrCancel then ends the loop that OK left running.
  ui_.Schedule([&] {
    still_open = dialog->Showing() && dialog->ModalResult() == mrNone;
    dialog->SetModalResult(mrCancel);
  });
  EXPECT_EQ(dialog->ShowModal(), mrCancel);
  EXPECT_TRUE(still_open);
  EXPECT_EQ(dialog->ActiveControl(), dialog->edtPassword);
  dialog->Free();
}

TEST_F(LoginDialogTest, AcceleratorsFocusTheEditsAndClickOk) {
  auto* dialog = new TJZLoginDialog(Application);
  std::string after_p, after_u;
  ui_.Schedule([&] {
    // The empty dialog opens with the focus in the user name, so P goes first: U first would move
    // nothing and prove nothing.
    ui_.PressKey('P', ssAlt);
    after_p = dialog->ActiveControl()->Name();
    ui_.PressKey('U', ssAlt);
    after_u = dialog->ActiveControl()->Name();
    ui_.Type("u");
    ui_.PressKey('P', ssAlt);
    ui_.Type("p");
    // Both fields are filled by now, so the click closes the dialog instead of moving the focus.
    ui_.PressKey('O', ssAlt);
  });
  EXPECT_EQ(dialog->ShowModal(), mrOk);
  EXPECT_EQ(after_p, "edtPassword");
  EXPECT_EQ(after_u, "edtUserName");
  EXPECT_EQ(dialog->UserName(), "u");
  EXPECT_EQ(dialog->Password(), "p");
  dialog->Free();
}

TEST_F(LoginDialogTest, TheProgramMaySetLongerTextsThanCanBeTyped) {
  auto* dialog = new TJZLoginDialog(Application);
  // The limit of 31 set on the edit applies to typing; 40 characters given by code come back
  // uncut.
  dialog->SetUserName(std::string(40, 'n'));
  dialog->SetPassword("pw");
  EXPECT_EQ(dialog->UserName(), std::string(40, 'n'));
  EXPECT_EQ(dialog->Password(), "pw");
  dialog->Free();
}

}  // namespace
