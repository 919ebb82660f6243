/*
 * Checks the completion of partly typed dates and times, and the edit and combo box controls that
 * build on it. The first tests call the helper functions directly with a fixed date or moment. The
 * rest load a small form from a resource text and drive it through a headless backend that presses
 * keys, clicks and answers message boxes, then look at the focus, the text, the recorded exits and
 * the boxes shown. Separators and formats are process-wide variables, so a scope object sets them
 * before any text is handled and puts them back afterwards.
 */
#include "updater/VCtrlPe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classlib/forms/formres.h"
#include "classlib/forms/forms_testing.h"
#include "classlib/forms/headless.h"
#include "platform/resources.h"
#include "platform/resources_testing.h"

namespace {

// The locale the updater runs with (its short date format and the Czech separators).
class LocaleScope {
 public:
  // The initializers save the current settings before the body overwrites them. The two formats
  // are fixed, and the caller chooses the separators.
  LocaleScope(char decimal, char date, char time)
      : decimal_(DecimalSeparator),
        date_(DateSeparator),
        time_(TimeSeparator),
        short_date_(ShortDateFormat),
        long_time_(LongTimeFormat) {
    DecimalSeparator = decimal;
    DateSeparator = date;
    TimeSeparator = time;
    ShortDateFormat = "dd.mm.yyyy";
    LongTimeFormat = "hh:nn:ss";
  }
  // Scopes may be nested: the inner one is destroyed first and hands back the values of the outer
  // one.
  ~LocaleScope() {
    DecimalSeparator = decimal_;
    DateSeparator = date_;
    TimeSeparator = time_;
    ShortDateFormat = short_date_;
    LongTimeFormat = long_time_;
  }

 private:
  char decimal_, date_, time_;
  std::string short_date_, long_time_;
};

// The result is what the text holds after the call, since completion rewrites it in place. A
// refused text comes back empty.
struct CompletionCase {
  const char* text;
  bool ok;
  const char* result;
};

// Parts that were not typed come from the given day, so "5" becomes 5.12.2026 and a lone "-"
// becomes that whole day. Typed parts are not padded or widened: 5-3-26 gives 5.3.26. Six digits
// without separators are split in pairs, 170326 into 17.03.26, whereas three or seven digits are
// refused.
TEST(CompleteDateTest, CompletesPartlyTypedDates) {
  LocaleScope locale('.', '.', ':');
  const TDateTime today = EncodeDate(2026, 12, 17);
  const CompletionCase cases[] = {
      {"5", true, "5.12.2026"},
      {"17", true, "17.12.2026"},
      {"5.3", true, "5.3.2026"},
      {"5.3.", true, "5.3.2026"},
      {"5-3-26", true, "5.3.26"},
      {"5/3", true, "5.3.2026"},
      {"170326", true, "17.03.26"},
      {"-", true, "17.12.2026"},
      {"17.12.2026", true, "17.12.2026"},
      {" 5 ", true, "5.12.2026"},
      {"05.03.2026xx", true, "05.03.2026"},  // longer than 8: the first 10 are kept
      {"", true, ""},
      {"   ", true, "   "},  // nothing but blanks: left as it is
      {"5..3", false, ""},
      {"5x", false, ""},
      {"123", false, ""},
      {"1234567", false, ""},
      {"5.3x", false, ""},
      {"5.3.2x", false, ""},
  };
  for (const CompletionCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    EXPECT_EQ(CompleteDate(text, today), c.ok);
    EXPECT_EQ(text, c.result);
  }
}

// Missing minutes and seconds come from the given moment, which is why midnight fills them with
// zeros. Text longer than eight characters is cut before it is checked, so the odd tail of
// 12:30:45:99 does no harm.
TEST(CompleteTimeTest, CompletesPartlyTypedTimesFromTheMoment) {
  LocaleScope locale('.', '.', ':');
  const TDateTime midnight = EncodeDate(2026, 12, 17);
  const CompletionCase cases[] = {
      {"12", true, "12:00:00"},
      {"12:30", true, "12:30:00"},
      {"12.30", true, "12:30:00"},
      {"12:30:", true, "12:30:00"},
      {"123045", true, "12:30:45"},
      {"-", true, "00:00:00"},
      {"12::30", false, ""},
      {"12:30:45:99", true, "12:30:45"},  // cut to 8
      {"1x", false, ""},
  };
  for (const CompletionCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    EXPECT_EQ(CompleteTime(text, midnight), c.ok);
    EXPECT_EQ(text, c.result);
  }
  // At 8:15:00 the typed hour 9 takes its minutes and seconds from that moment and gives 9:15:00,
  // with the hour left as one digit.
  std::string nine = "9";
  EXPECT_TRUE(CompleteTime(nine, midnight + EncodeTime(8, 15, 0, 0)));
  EXPECT_EQ(nine, "9:15:00");
}

// Positions count from 1, and 0 means there is no such separator. NormalizeSeparator finds the
// n-th separator and overwrites it; one already replaced still counts, so the second call on 1.2/3
// skips the point at 2 and changes the slash at 4. A dash is a separator there, but neither
// SeparatorPos nor IsDateTimeText accepts it.
TEST(CompletionHelpersTest, FindAndReplaceSeparators) {
  LocaleScope locale('.', '.', ':');
  std::string t = "1-2/3";
  EXPECT_EQ(NormalizeSeparator(t, 1, '.'), 2);
  EXPECT_EQ(t, "1.2/3");
  EXPECT_EQ(NormalizeSeparator(t, 2, '.'), 4);
  EXPECT_EQ(t, "1.2.3");
  EXPECT_EQ(NormalizeSeparator(t, 3, '.'), 0);
  EXPECT_EQ(SeparatorPos("12:30.5", 2), 6);
  EXPECT_EQ(SeparatorPos("12-30", 1), 0);
  EXPECT_EQ(TextAfterFirstSeparator("17.12.2026"), "12.2026");
  EXPECT_EQ(TextAfterSecondSeparator("17.12.2026"), "2026");
  EXPECT_EQ(TextAfterSecondSeparator("17.12"), "");
  EXPECT_TRUE(IsDateTimeText(""));
  EXPECT_TRUE(IsDateTimeText(" 1.2:3"));
  EXPECT_FALSE(IsDateTimeText("1-2"));
}

// A form with the two controls, in tab order: Edit1, Combo1, Edit2, DateEdit, IntEdit, Button1.
const char kFormText[] =
    "TPeltoForm PeltoForm {\n"
    "  Caption = \"Pelto\"\n"
    "  ClientWidth = 300\n"
    "  ClientHeight = 200\n"
    "  TEditPelto Edit1 {\n    Left = 8\n    Top = 8\n    Width = 121\n    Height = 21\n    TabOrder = 0\n  "
    "}\n"
    "  TComboBoxPelto Combo1 {\n    Left = 8\n    Top = 40\n    Width = 121\n    Height = 21\n    TabOrder = "
    "1\n"
    "    Text = \"0001\"\n  }\n"
    "  TEditPelto Edit2 {\n    Left = 8\n    Top = 72\n    Width = 121\n    Height = 21\n    TabOrder = 2\n  "
    "}\n"
    "  TEditPelto DateEdit {\n    Left = 8\n    Top = 104\n    Width = 121\n    Height = 21\n    TabOrder = "
    "3\n"
    "    EditType = ttDate\n  }\n"
    "  TEditPelto IntEdit {\n    Left = 8\n    Top = 136\n    Width = 121\n    Height = 21\n    TabOrder = "
    "4\n"
    "    EditType = ttInteger\n  }\n"
    "  TButton Button1 {\n    Left = 150\n    Top = 8\n    Width = 75\n    Height = 25\n    Caption = "
    "\"Go\"\n"
    "    TabOrder = 5\n  }\n"
    "}\n";

class TPeltoForm : public TForm {
 public:
  // The resource has to be loaded first, because it brings in the named controls that BindControl
  // then looks up.
  explicit TPeltoForm(TComponent* owner) : TForm(owner) {
    LoadFormResource(*this, "TPELTOFORM");
    Edit1 = BindControl<TEditPelto>("Edit1");
    Combo1 = BindControl<TComboBoxPelto>("Combo1");
    Edit2 = BindControl<TEditPelto>("Edit2");
    DateEdit = BindControl<TEditPelto>("DateEdit");
    IntEdit = BindControl<TEditPelto>("IntEdit");
    Button1 = BindControl<TButton>("Button1");
  }
  TEditPelto* Edit1;
  TComboBoxPelto* Combo1;
  TEditPelto* Edit2;
  TEditPelto* DateEdit;
  TEditPelto* IntEdit;
  TButton* Button1;
};

// One reported exit: the control that was left and the shift state passed along. The defaulted
// comparison lets a test compare the whole list at once, order included.
struct TabExit {
  std::string control;
  TShiftState shift;
  bool operator==(const TabExit&) const = default;
};

class PeltoControlsTest : public testing::Test {
 protected:
  // The order matters: the control classes and the resource must be registered before the form is
  // built from them, and the backend must be in place before the form is shown. The title set here
  // reappears as the caption of the error box.
  void SetUp() override {
    RegisterPeltoControls();
    // The terminating zero of the array is not part of the resource, hence the size less one.
    RegisterTestResource("TPELTOFORM", RT_RCDATA, kFormText, sizeof kFormText - 1);
    Application->SetBackend(&ui_);
    Application->SetTitle("Převod DPH ");
    form_ = new TPeltoForm(Application);
    // The cast picks out the edits; the combo box is of another type and gets its handler after
    // the loop.
    for (TControl* c : form_->Controls()) {
      if (auto* edit = dynamic_cast<TEditPelto*>(c))
        edit->OnTabExit = [this](TObject* sender, TShiftState shift) {
          exits_.push_back({static_cast<TComponent*>(sender)->Name(), shift});
        };
    }
    form_->Combo1->OnTabExit = [this](TObject* sender, TShiftState shift) {
      exits_.push_back({static_cast<TComponent*>(sender)->Name(), shift});
    };
    form_->Show();
  }
  // The form goes while its backend is still attached. The backend is a member of the fixture, so
  // Application must let go of it before the fixture is destroyed.
  void TearDown() override {
    form_->Free();
    Application->SetBackend(nullptr);
    UnregisterTestResource("TPELTOFORM", RT_RCDATA);
  }

  // An empty name stands for no active control, so tests can compare without checking for null.
  std::string Focused() const {
    return form_->ActiveControl() == nullptr ? "" : form_->ActiveControl()->Name();
  }

  // As a member it is set before SetUp builds the form and restored after TearDown has freed it.
  // The decimal separator is a comma here, which decides how typed points and float texts are
  // treated in the tests below.
  LocaleScope locale_{',', '.', ':'};
  THeadlessBackend ui_;
  TPeltoForm* form_ = nullptr;
  std::vector<TabExit> exits_;
};

// The exit names the control being left, not the one entered: two steps forward and two back give
// four entries.
TEST_F(PeltoControlsTest, EnterMovesOnLikeTabAndReportsTheExitWithTheShiftState) {
  ASSERT_EQ(Focused(), "Edit1");
  ui_.PressKey(VK_RETURN, 0);
  EXPECT_EQ(Focused(), "Combo1");
  ui_.PressKey(VK_RETURN, 0);
  EXPECT_EQ(Focused(), "Edit2");
  // Shift held with Enter: the Tab it becomes goes backwards, and the exit says so.
  ui_.PressKey(VK_RETURN, ssShift);
  EXPECT_EQ(Focused(), "Combo1");
  ui_.PressKey(VK_TAB, ssShift);
  EXPECT_EQ(Focused(), "Edit1");
  EXPECT_EQ(exits_,
            (std::vector<TabExit>{{"Edit1", 0}, {"Combo1", 0}, {"Edit2", ssShift}, {"Combo1", ssShift}}));
}

// Focus starts on Edit1, so these clicks leave an edit twice and the combo box once without a
// single report.
TEST_F(PeltoControlsTest, LeavingByMouseReportsNothing) {
  ui_.Click(*form_->Edit2);
  ui_.Click(*form_->Combo1);
  ui_.Click(*form_->Button1);
  EXPECT_EQ(Focused(), "Button1");
  EXPECT_TRUE(exits_.empty());
}

// With the option off, Enter reaches the form's default button, which is clicked while the focus
// stays in the edit.
TEST_F(PeltoControlsTest, EnterIsTabOffLeavesEnterToTheForm) {
  form_->Edit1->SetEnterIsTab(false);
  int clicks = 0;
  form_->Button1->SetDefault(true);
  form_->Button1->OnClick = [&](TObject*) { ++clicks; };
  ui_.PressKey(VK_RETURN, 0);
  EXPECT_EQ(Focused(), "Edit1");
  EXPECT_EQ(clicks, 1);
  EXPECT_TRUE(exits_.empty());
}

// Leaving validates the text first. On failure the box is shown, the focus stays and no exit is
// reported, but ExitByTab remains true, so the exit is still to come once the text is valid.
TEST_F(PeltoControlsTest, AnInvalidTextKeepsTheFocusAndShowsTheErrorBox) {
  ui_.Click(*form_->DateEdit);
  ui_.Type("5..3");
  EXPECT_EQ(form_->DateEdit->Text(), "5,,3");  // points typed become the decimal separator
  // The answer has to be queued before the key press, because the box opens and is answered while
  // the key is being handled.
  ui_.QueueAnswers({mrOk});
  ui_.PressKey(VK_TAB, 0);
  EXPECT_EQ(Focused(), "DateEdit");
  EXPECT_EQ(form_->DateEdit->Text(), "");  // a date that could not be completed
  EXPECT_FALSE(form_->DateEdit->LastTextValid());
  EXPECT_TRUE(form_->DateEdit->ExitByTab());
  ASSERT_EQ(ui_.Boxes().size(), 1u);
  EXPECT_EQ(ui_.Boxes()[0].request.text, " Chybný formát dat ");
  EXPECT_EQ(ui_.Boxes()[0].request.kind, TMsgDlgType::mtError);
  EXPECT_EQ(ui_.Boxes()[0].request.buttons, mbOK);
  EXPECT_EQ(ui_.Boxes()[0].request.caption, "Převod DPH ");
  EXPECT_TRUE(exits_.empty());

  // A valid date lets it go, and the Tab that was kept is reported.
  ui_.Type("5");
  // The failed date was cleared, so only the newly typed 5 is completed, with the current month
  // and year.
  ui_.PressKey(VK_TAB, 0);
  EXPECT_EQ(Focused(), "IntEdit");
  EXPECT_EQ(form_->DateEdit->Text(), "5." + FormatDateTime("mm.yyyy", Date()));
  EXPECT_EQ(exits_, (std::vector<TabExit>{{"DateEdit", 0}}));
  EXPECT_EQ(ui_.Boxes().size(), 1u);
}

// Setting a text validates it at once, so the bad date opens its box here and uses up the one
// queued answer.
TEST_F(PeltoControlsTest, LastTextValidIsKeptPerControl) {
  ui_.QueueAnswers({mrOk});
  form_->DateEdit->SetText("5x");
  form_->IntEdit->SetText("12");
  EXPECT_FALSE(form_->DateEdit->LastTextValid());
  EXPECT_TRUE(form_->IntEdit->LastTextValid());
  // The invalid date does not hold up the valid integer's exit.
  ui_.Click(*form_->IntEdit);
  ui_.Click(*form_->Button1);
  EXPECT_EQ(Focused(), "Button1");
}

// Three kinds of failure differ in what stays visible: a date that cannot be completed is cleared,
// one completed to a day that does not exist, such as 31.2., keeps its completed form, and a bad
// number stays as typed. A float with precision 0 is neither checked nor formatted. With a comma
// as decimal separator 3.14 is a bad float, while 2,25 with one digit rounds to 2,3.
TEST_F(PeltoControlsTest, TheTextSetterValidatesAndCompletesByEditType) {
  struct Case {
    const char* name;
    TEditType type;
    int precision;
    int digits;
    // Used as both the blank date and the blank time; the edit type decides which one applies.
    const char* blank;
    const char* text;
    std::string shown;
    bool valid;
  };
  // Month and year as mm.yyyy, so substr(3) leaves the year alone.
  const std::string this_month = FormatDateTime("mm.yyyy", Date());
  const Case cases[] = {
      {"string as given", TEditType::ttString, 0, 0, "", " a b ", " a b ", true},
      {"integer", TEditType::ttInteger, 0, 0, "", "42", "42", true},
      {"empty integer", TEditType::ttInteger, 0, 0, "", "", "", true},
      {"bad integer stays shown", TEditType::ttInteger, 0, 0, "", "4x2", "4x2", false},
      {"float formatted", TEditType::ttFloat, 15, 2, "", "3,14159", "3,14", true},
      {"float rounded", TEditType::ttFloat, 15, 1, "", "2,25", "2,3", true},
      {"float unchecked without precision", TEditType::ttFloat, 0, 2, "", "3,14159", "3,14159", true},
      {"bad float", TEditType::ttFloat, 15, 2, "", "3.14", "3.14", false},
      {"date completed", TEditType::ttDate, 0, 0, "", "5", "5." + this_month, true},
      {"empty date becomes the blank", TEditType::ttDate, 0, 0, "  .  .    ", "", "  .  .    ", true},
      {"the blank date stays", TEditType::ttDate, 0, 0, "  .  .    ", "  .  .    ", "  .  .    ", true},
      {"blanks only are not a date", TEditType::ttDate, 0, 0, "", "   ", "   ", false},
      {"two separators in a row", TEditType::ttDate, 0, 0, "", "5..3", "", false},
      {"completed but impossible", TEditType::ttDate, 0, 0, "", "31.2", "31.2." + this_month.substr(3),
       false},
      {"time completed from midnight", TEditType::ttTime, 0, 0, "", "12", "12:00:00", true},
      {"impossible time", TEditType::ttTime, 0, 0, "", "25", "25:00:00", false},
      {"empty time becomes the blank", TEditType::ttTime, 0, 0, "--", "", "--", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Boxes are cleared for each case so that the count below belongs to this case.
    ui_.ClearBoxes();
    // One edit serves all cases, so every property is set anew each time. The text comes last,
    // because the setter validates it with the properties in force at that moment.
    TEditPelto* edit = form_->Edit2;
    edit->SetEditType(c.type);
    edit->SetFloatPrecision(c.precision);
    edit->SetFloatDigits(c.digits);
    edit->SetBlankDate(c.blank);
    edit->SetBlankTime(c.blank);
    if (!c.valid) ui_.QueueAnswers({mrOk});
    edit->SetText(c.text);
    EXPECT_EQ(edit->Text(), c.shown);
    EXPECT_EQ(edit->LastTextValid(), c.valid);
    ASSERT_EQ(ui_.Boxes().size(), c.valid ? 0u : 1u);
    if (!c.valid) {
      EXPECT_EQ(ui_.Boxes()[0].request.text, " Chybný formát dat ");
    }
  }
}

// A new blank replaces the text if that is empty or still the old blank: empty becomes --, then --
// becomes __. A real date such as 1.1.2020 stays, though the property itself changes.
TEST_F(PeltoControlsTest, BlankDateFollowsAnEmptyOrBlankText) {
  TEditPelto* edit = form_->DateEdit;
  edit->SetBlankDate("--");
  EXPECT_EQ(edit->Text(), "--");
  edit->SetBlankDate("__");
  EXPECT_EQ(edit->Text(), "__");
  edit->SetText("1.1.2020");
  edit->SetBlankDate("..");
  EXPECT_EQ(edit->Text(), "1.1.2020");
  EXPECT_EQ(edit->BlankDate(), "..");
  // Only a date edit follows.
  form_->Edit1->SetBlankDate("xx");
  EXPECT_EQ(form_->Edit1->Text(), "");
}

TEST_F(PeltoControlsTest, NumbersTakeOnlyTheirCharactersWithABeepForTheRest) {
  ui_.Click(*form_->IntEdit);
  // The counter belongs to Application, which outlives a single test, so only the difference from
  // this starting value is compared.
  const int beeps = TApplicationTesting::BeepCount(*Application);
  ui_.Type("1x2.");
  EXPECT_EQ(form_->IntEdit->Text(), "12,");  // the point became the decimal separator
  EXPECT_EQ(TApplicationTesting::BeepCount(*Application) - beeps, 1);
  ui_.PressKey(VK_BACK, 0);
  EXPECT_EQ(form_->IntEdit->Text(), "12");

  // A string edit takes everything.
  ui_.Click(*form_->Edit1);
  ui_.Type("x.y");
  EXPECT_EQ(form_->Edit1->Text(), "x.y");
  // Still one beep in all: neither Backspace nor the letters typed into the string edit added any.
  EXPECT_EQ(TApplicationTesting::BeepCount(*Application) - beeps, 1);
}

TEST_F(PeltoControlsTest, ConvertDecimalSymbolTurnsACommaIntoAPoint) {
  // Overrides the fixture's comma for this test, so that the typed comma is the character to be
  // converted.
  LocaleScope point('.', '.', ':');
  TEditPelto* edit = form_->Edit2;
  edit->SetEditType(TEditType::ttFloat);
  edit->SetConvertDecimalSymbol(true);
  ui_.Click(*edit);
  ui_.Type("3,5");
  EXPECT_EQ(edit->Text(), "3.5");
}

// An assigned handler takes the space away from the text: "a b" leaves ab and one call. Clearing
// the handler lets spaces through again.
TEST_F(PeltoControlsTest, SpaceGoesToOnClickSpaceWhenAssigned) {
  int spaces = 0;
  form_->Edit1->OnClickSpace = [&](TObject*) { ++spaces; };
  ui_.Type("a b");
  EXPECT_EQ(form_->Edit1->Text(), "ab");
  EXPECT_EQ(spaces, 1);
  form_->Edit1->OnClickSpace = nullptr;
  ui_.Type(" ");
  EXPECT_EQ(form_->Edit1->Text(), "ab ");
}

// Because everything is selected on entry, the first typed character replaces the old text.
TEST_F(PeltoControlsTest, GainingTheFocusSelectsTheText) {
  form_->Edit2->SetText("old");
  ui_.Click(*form_->Edit2);
  EXPECT_TRUE(form_->Edit2->AllSelected());
  ui_.Type("new");
  EXPECT_EQ(form_->Edit2->Text(), "new");
}

// A focused edit is shown left-aligned whatever alignment was set.
TEST_F(PeltoControlsTest, AlignmentAppliesWhileUnfocused) {
  form_->Edit2->SetAlignment(TAlignment::taRightJustify);
  EXPECT_EQ(form_->Edit2->ShownAlignment(), TAlignment::taRightJustify);
  ui_.Click(*form_->Edit2);
  EXPECT_EQ(form_->Edit2->ShownAlignment(), TAlignment::taLeftJustify);
}

// The button sits 4 pixels in from the right edge and is 4 lower in height than the control: at
// width 15 its left is 121 - 15 - 4 = 102 and its height 21 - 4 = 17. The text area ends where the
// button begins. A hidden button counts as width 0, which leaves 117 for the text.
TEST_F(PeltoControlsTest, TheButtonIsLaidOutAtTheRightAndKeepsTheTextFromIt) {
  TEditPelto* edit = form_->Edit1;  // 121 x 21
  EXPECT_EQ(edit->ButtonBounds(), (TRect{121 - 0 - 4, 0, 0, 17}));
  EXPECT_EQ(edit->FormattingRect(), (TRect{0, 0, 117, 21}));
  edit->SetButtonVisible(true);
  EXPECT_EQ(edit->ButtonBounds(), (TRect{102, 0, 15, 17}));
  EXPECT_EQ(edit->FormattingRect(), (TRect{0, 0, 102, 21}));
  // The width is held between 15 and the width of the control, so 5 becomes 15 and 500 becomes
  // 121.
  edit->SetButtonWidth(5);
  EXPECT_EQ(edit->ButtonWidth(), 15);
  edit->SetButtonWidth(500);
  EXPECT_EQ(edit->ButtonWidth(), 121);
  edit->SetButtonWidth(20);
  // The layout follows the new size: 200 - 20 - 4 = 176 on the left and 25 - 4 = 21 in height.
  edit->SetBounds(8, 8, 200, 25);
  EXPECT_EQ(edit->ButtonBounds(), (TRect{176, 0, 20, 21}));
  int clicks = 0;
  edit->OnClickButton = [&](TObject* sender) {
    EXPECT_EQ(sender, edit);
    ++clicks;
  };
  ui_.ClickEmbeddedButton(*edit);
  EXPECT_EQ(clicks, 1);
  edit->SetButtonVisible(false);
  ui_.ClickEmbeddedButton(*edit);  // a hidden button takes no clicks
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(edit->Glyph(), "EditBtn");
  edit->SetGlyph("Other");
  edit->SetNumGlyphs(2);
  // An empty name brings back the default glyph and resets the glyph count to 1.
  edit->SetGlyph("");
  EXPECT_EQ(edit->Glyph(), "EditBtn");
  EXPECT_EQ(edit->NumGlyphs(), 1);
}

// The form text gives Edit1 just its bounds and tab order, so the values checked here are the
// control's own defaults. The text of Combo1 does come from the form.
TEST_F(PeltoControlsTest, NewControlsHaveTheirInitialValues) {
  TEditPelto* edit = form_->Edit1;
  EXPECT_EQ(edit->EditType(), TEditType::ttString);
  EXPECT_EQ(edit->FloatPrecision(), 0);
  EXPECT_EQ(edit->FloatDigits(), 0);
  EXPECT_TRUE(edit->EnterIsTab());
  EXPECT_FALSE(edit->ConvertDecimalSymbol());
  EXPECT_FALSE(edit->ButtonVisible());
  EXPECT_EQ(edit->ButtonWidth(), 15);
  EXPECT_EQ(edit->Alignment(), TAlignment::taLeftJustify);
  EXPECT_EQ(edit->ErrorText(), " Chybný formát dat ");
  EXPECT_TRUE(form_->Combo1->EnterIsTab());
  EXPECT_EQ(form_->Combo1->Text(), "0001");
}

}  // namespace
