/*
 * Checks the server selection dialog through a headless user interface, so the tests run without a
 * real screen. The fixture attaches its backend to Application before each test; the dialogs made
 * directly are freed by the test that made them. Between them the tests cover the properties read
 * from the form resource, a scripted run that picks a name, and the rules of the drop-down list.
 */
#include "engine/jzsrvdlg.h"

#include <gtest/gtest.h>

#include "classlib/forms/headless.h"
#include "tests/support/dialog_scripts.h"

namespace {

class ServerDialogTest : public testing::Test {
 protected:
  void SetUp() override { Application->SetBackend(&ui_); }
  // Detaches the backend before ui_ dies with the fixture, or Application would keep a dangling
  // pointer into the next test.
  void TearDown() override { Application->SetBackend(nullptr); }
  THeadlessBackend ui_;
};

TEST_F(ServerDialogTest, IsBuiltFromItsFormResource) {
  auto* dialog = new TJZPickServerDlg(Application);
  EXPECT_EQ(dialog->Caption(), "Jazmer Server Selection");
  EXPECT_EQ(dialog->BorderIcons(), 0);
  EXPECT_EQ(dialog->ClientWidth(), 432);
  EXPECT_EQ(dialog->ClientHeight(), 73);
  EXPECT_EQ(dialog->FormStyle(), TFormStyle::fsStayOnTop);
  EXPECT_EQ(dialog->Position(), TPosition::poScreenCenter);
  EXPECT_EQ(dialog->Bevel1->Bounds(), (TRect{8, 8, 321, 57}));
  EXPECT_EQ(dialog->Bevel1->Shape(), TBevel::TShape::bsFrame);
  EXPECT_EQ(dialog->Label1->Caption(), "Login to:");
  EXPECT_EQ(dialog->Label1->Left(), 16);
  EXPECT_EQ(dialog->Label1->Top(), 32);
  EXPECT_EQ(dialog->CBNames->Bounds(), (TRect{64, 24, 249, 21}));
  EXPECT_EQ(dialog->CBNames->Style(), TComboBox::TStyle::csDropDownList);
  EXPECT_EQ(dialog->OKBtn->Bounds(), (TRect{344, 8, 75, 25}));
  EXPECT_EQ(dialog->OKBtn->Caption(), "OK");
  EXPECT_EQ(dialog->OKBtn->ModalResult(), mrOk);
  // Tab order: from no control the search lands on the list, and from there on the button.
  EXPECT_EQ(dialog->FindNextControl(nullptr, true), dialog->CBNames);
  EXPECT_EQ(dialog->FindNextControl(dialog->CBNames, true), dialog->OKBtn);
  dialog->Free();
}

TEST_F(ServerDialogTest, ReturnsTheChosenName) {
  const ServerScriptResult r = RunServerScript(ui_);
  EXPECT_EQ(r.result, mrOk);
  EXPECT_EQ(r.chosen, "Beta@127.0.0.2");
}

TEST_F(ServerDialogTest, AListTakesOnlyOneOfItsItemsAsText) {
  auto* dialog = new TJZPickServerDlg(Application);
  dialog->CBNames->AddItem("Alpha");
  // A text that matches no item is dropped without an exception, while an index past the end
  // raises: with one item, 1 is already too far.
  dialog->CBNames->SetText("Other");
  EXPECT_EQ(dialog->CBNames->Text(), "");
  dialog->CBNames->SetText("Alpha");
  EXPECT_EQ(dialog->CBNames->ItemIndex(), 0);
  EXPECT_THROW(dialog->CBNames->SetItemIndex(1), EListError);
  dialog->Free();
}

}  // namespace
