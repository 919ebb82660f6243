// The updater's controls on the Qt backend: the keys reach them through the toolkit's events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classlib/forms/formres.h"
#include "classlib/forms/qt/qtbackend_testing.h"
#include "platform/resources.h"
#include "tests/forms_qt/qt_fixture.h"
#include "updater/VCtrlPe.h"
#include "platform/resources_testing.h"

namespace {

// The tab order Edit1, Combo1, DateEdit is the path the Enter key follows in the test. DateEdit
// alone has an EditType, which brings in the date check.
const char kFormText[] =
    "TQtPeltoForm QtPeltoForm {\n"
    "  Caption = \"Pelto\"\n"
    "  ClientWidth = 200\n"
    "  ClientHeight = 120\n"
    "  TEditPelto Edit1 {\n    Left = 8\n    Top = 8\n    Width = 121\n    Height = 21\n    TabOrder = 0\n  "
    "}\n"
    "  TComboBoxPelto Combo1 {\n    Left = 8\n    Top = 40\n    Width = 121\n    Height = 21\n    TabOrder = "
    "1\n  }\n"
    "  TEditPelto DateEdit {\n    Left = 8\n    Top = 72\n    Width = 121\n    Height = 21\n    TabOrder = "
    "2\n"
    "    EditType = ttDate\n  }\n"
    "}\n";

class TQtPeltoForm : public TForm {
 public:
  explicit TQtPeltoForm(TComponent* owner) : TForm(owner) {
    // The text names no events, so no methods are registered first; the tests assign the handlers
    // directly once the form exists.
    LoadFormResource(*this, "TQTPELTOFORM");
    Edit1 = BindControl<TEditPelto>("Edit1");
    Combo1 = BindControl<TComboBoxPelto>("Combo1");
    DateEdit = BindControl<TEditPelto>("DateEdit");
  }
  TEditPelto* Edit1;
  TComboBoxPelto* Combo1;
  TEditPelto* DateEdit;
};

TEST(PeltoOnQtTest, EnterMovesOnAndAnInvalidDateKeepsTheFocus) {
  // Must come before the form is made: the loader finds TEditPelto and TComboBoxPelto by class
  // name.
  RegisterPeltoControls();
  RegisterTestResource("TQTPELTOFORM", RT_RCDATA, kFormText, sizeof kFormText - 1);
  Application->SetBackend(qt_backend);
  auto* form = new TQtPeltoForm(Application);
  std::vector<std::string> exits;
  // Shared by the three controls: it logs who was left and whether Shift was held.
  auto note = [&](TObject* sender, TShiftState shift) {
    exits.push_back(static_cast<TComponent*>(sender)->Name() + (shift & ssShift ? "+shift" : ""));
  };
  form->Edit1->OnTabExit = note;
  form->Combo1->OnTabExit = note;
  form->DateEdit->OnTabExit = note;
  std::vector<std::string> focus;
  auto record = [&] { focus.push_back(qt_backend->FocusedControlName()); };
  std::string box_text;
  std::string typed;
  // The focus starts on Edit1. Enter goes to Combo1, then to DateEdit; Shift+Enter goes back to
  // Combo1, and Enter returns to DateEdit, where the typing starts.
  qt_backend->Schedule([&] { qt_backend->PressKey(VK_RETURN, 0); });
  qt_backend->Schedule(record);
  qt_backend->Schedule([&] { qt_backend->PressKey(VK_RETURN, 0); });
  qt_backend->Schedule(record);
  qt_backend->Schedule([&] { qt_backend->PressKey(VK_RETURN, ssShift); });
  qt_backend->Schedule(record);
  qt_backend->Schedule([&] { qt_backend->PressKey(VK_RETURN, 0); });
  qt_backend->Schedule([&] { qt_backend->Type("5x."); });  // the x is refused
  qt_backend->Schedule([&] { qt_backend->Type(".3"); });
  // Read before the Tab, since the refused date is cleared afterwards: "5." and ".3" give "5..3"
  // here and an empty text at the end.
  qt_backend->Schedule([&] { typed = form->DateEdit->Text(); });
  // The Tab opens the error box; the next steps run inside its loop.
  qt_backend->Schedule([&] { qt_backend->PressKey(VK_TAB, 0); });
  qt_backend->Schedule([&] {
    box_text = qt_backend->BoxOpen() ? "open" : "none";
    qt_backend->AnswerBox(mrOk);
  });
  qt_backend->Schedule(record);
  qt_backend->Schedule([&] { form->SetModalResult(mrCancel); });
  form->ShowModal();
  const std::string date_text = form->DateEdit->Text();
  form->Free();
  UnregisterTestResource("TQTPELTOFORM", RT_RCDATA);

  // The last entry is taken after the box closed, so the Tab did not move the focus away from
  // DateEdit.
  EXPECT_EQ(focus, (std::vector<std::string>{"Combo1", "DateEdit", "Combo1", "DateEdit"}));
  // There is no entry for DateEdit without Shift: a refused exit does not fire OnTabExit.
  EXPECT_EQ(exits, (std::vector<std::string>{"Edit1", "Combo1", "DateEdit+shift", "Combo1"}));
  EXPECT_EQ(box_text, "open");
  EXPECT_EQ(typed, "5..3");
  EXPECT_EQ(date_text, "");  // two separators in a row cannot be completed
}

TEST(PeltoOnQtTest, TheEmbeddedButtonShowsAtItsLayoutAndClicks) {
  RegisterPeltoControls();
  RegisterTestResource("TQTPELTOFORM", RT_RCDATA, kFormText, sizeof kFormText - 1);
  Application->SetBackend(qt_backend);
  auto* form = new TQtPeltoForm(Application);
  int clicks = 0;
  form->Edit1->OnClickButton = [&](TObject*) { ++clicks; };
  // Starts non-empty, so the comparison with an empty rectangle below proves that the step ran and
  // overwrote it. `shown` starts empty for the opposite reason.
  TRect hidden{1, 1, 1, 1};
  TRect shown;
  qt_backend->Schedule([&] { hidden = TQtBackendTesting::ShownButtonBounds(*qt_backend, *form->Edit1); });
  qt_backend->Schedule([&] { form->Edit1->SetButtonVisible(true); });
  // A step after the button is made visible, so the toolkit can lay it out before it is measured.
  qt_backend->Schedule([&] { shown = TQtBackendTesting::ShownButtonBounds(*qt_backend, *form->Edit1); });
  qt_backend->Schedule([&] { qt_backend->ClickEmbeddedButton(*form->Edit1); });
  qt_backend->Schedule([&] { form->SetModalResult(mrCancel); });
  form->ShowModal();
  form->Free();
  UnregisterTestResource("TQTPELTOFORM", RT_RCDATA);
  EXPECT_EQ(hidden, TRect{});
  // The edit is 121 by 21. Taking 4 from both sizes leaves 117 by 17, and a button 15 wide at the
  // right end starts at 117 - 15 = 102.
  EXPECT_EQ(shown, (TRect{102, 0, 15, 17}));
  EXPECT_EQ(clicks, 1);
}

}  // namespace
