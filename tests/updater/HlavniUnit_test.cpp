// The main window and the reclassification dialog built headless from their form resources.
#include "updater/HlavniUnit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "classlib/forms/headless.h"
#include "updater/PrevodDruhUnit.h"

namespace {

// One expected control. The bounds read as left, top, width and height: Button1 starts at 88 and
// is 25 high, so it ends at 113, 7 above Button2 at 120. Labels carry 0 for both sizes, which are
// not compared.
struct ControlCase {
  const char* name;
  TRect bounds;
  const char* caption;  // a button's or label's caption, an edit's or combo's text
  int tab_order;        // -1 for controls outside the tab order
};

// The main window's controls as the window is laid out.
const ControlCase kForm1Controls[] = {
    {"RxLabel1", {8, 24, 0, 0}, "Server", -1},
    {"EditPelto1", {64, 16, 121, 21}, "ZEV@127.0.0.1", 0},
    {"RxLabel2", {8, 56, 0, 0}, "Alias", -1},
    {"ComboBoxPelto1", {64, 48, 121, 21}, "0001", 1},
    {"Button1", {8, 88, 177, 25}, "Převeď 22% DPH na 19% DPH", 2},
    {"Button2", {8, 120, 177, 25}, "Převod DIC na EU formu", 3},
    {"Button9", {8, 152, 177, 25}, "Vymazání skladu", 4},
    {"Button10", {8, 184, 177, 25}, "Vymazání sortimentu", 5},
    {"Button11", {8, 216, 177, 25}, "Vymazání odběratelů", 6},
    {"Button12", {8, 248, 177, 25}, "Název * -> Starý Nepoužívat", 14},
    {"Button13", {8, 280, 177, 25}, "Zaokrouhlení PC na 0.1", 15},
    {"Button14", {8, 312, 177, 25}, "Doplnění PC6:=PC3,PC7:=PC4", 16},
    {"Button3", {8, 344, 177, 25}, "Převod druh,skup,podskup", 7},
    {"Gauge1", {8, 376, 177, 25}, "", -1},
    {"Button4", {8, 408, 177, 25}, "Přechod 3.11 na 3.12", 8},
    {"Button5", {8, 440, 177, 25}, "Přechod 3.12 na 3.13", 9},
    {"Button6", {8, 472, 177, 25}, "3.14,3.15 na 3.16", 10},
    {"Button7", {8, 504, 177, 25}, "3.16 na 4.0", 11},
    {"Button8", {8, 536, 177, 25}, "4.0X na 4.03", 12},
    {"Memo1", {8, 568, 177, 129}, "", 13},
};

// Entries are looked up by name, so their order in the table is free, but each control of the form
// needs one because the totals are compared.
const ControlCase kPrevodDruhControls[] = {
    {"RxLabel1", {8, 16, 0, 0}, "Zdrojový alias sortimentu", -1},
    {"RxLabel2", {8, 48, 0, 0}, "Cílový alias sortimentu", -1},
    {"ComboBoxPelto1", {152, 8, 121, 21}, "0001", 0},
    {"ComboBoxPelto2", {152, 40, 121, 21}, "0001", 1},
    {"Button1", {88, 104, 105, 25}, "Spustit převod", 2},
    {"ProgressBar1", {8, 80, 265, 16}, "", 3},
};

// Reads the visible text through whichever of these four kinds the control is. Anything else, such
// as a gauge or progress bar, gives an empty string, which is what the tables hold for them.
std::string ShownCaption(TControl& control) {
  if (auto* label = dynamic_cast<TLabel*>(&control)) return label->Caption();
  if (auto* button = dynamic_cast<TButton*>(&control)) return button->Caption();
  if (auto* edit = dynamic_cast<TEdit*>(&control)) return edit->Text();
  if (auto* combo = dynamic_cast<TComboBox*>(&control)) return combo->Text();
  return "";
}

// Labels size themselves to their caption; only their place is fixed.
void ExpectControls(const TForm& form, const ControlCase* cases, std::size_t count) {
  // Together with the lookup of each distinct name below, equal totals mean the form has no
  // control the table leaves out. A failed ASSERT leaves only this helper; the calling test goes
  // on.
  ASSERT_EQ(form.Controls().size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    const ControlCase& c = cases[i];
    SCOPED_TRACE(c.name);
    TControl* control = form.FindControl(c.name);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->Name(), c.name);
    if (dynamic_cast<TLabel*>(control) != nullptr) {
      EXPECT_EQ(control->Left(), c.bounds.left);
      EXPECT_EQ(control->Top(), c.bounds.top);
    } else {
      EXPECT_EQ(control->Bounds(), c.bounds);
    }
    EXPECT_EQ(ShownCaption(*control), c.caption);
    // The -1 entries skip this check, so nothing is claimed about the tab order of labels and the
    // gauge.
    if (c.tab_order >= 0) {
      EXPECT_EQ(control->TabOrder(), c.tab_order);
    }
  }
}

THeadlessBackend& Ui() {
  // The cast is unchecked: it relies on the application running on the headless backend.
  return static_cast<THeadlessBackend&>(Application->Backend());
}

TEST(Form1Test, TheWindowAndEveryControlAsLaidOut) {
  auto* form = new TForm1(Application);
  EXPECT_EQ(form->Name(), "Form1");
  EXPECT_EQ(form->Caption(), "Tarvo Updater 3.04");
  EXPECT_EQ(form->BorderStyle(), TBorderStyle::bsSingle);
  EXPECT_EQ(form->BorderIcons(), biSystemMenu);
  EXPECT_EQ(form->ClientWidth(), 201);
  EXPECT_EQ(form->ClientHeight(), 710);
  EXPECT_EQ(form->Font(), (TFont{"MS Sans Serif", -11}));
  // The edit field is first in the tab order, yet the window starts on Button1; the Enter test
  // below sees that as the focus after Show.
  EXPECT_EQ(form->ActiveControl(), form->Button1);
  ExpectControls(*form, kForm1Controls, std::size(kForm1Controls));

  EXPECT_EQ(form->EditPelto1->EditType(), TEditType::ttString);
  EXPECT_FALSE(form->EditPelto1->ButtonVisible());
  EXPECT_EQ(form->EditPelto1->ButtonWidth(), 15);
  EXPECT_EQ(form->EditPelto1->NumGlyphs(), 1);
  EXPECT_EQ(form->EditPelto1->FloatPrecision(), 0);
  EXPECT_EQ(form->EditPelto1->FloatDigits(), 0);
  EXPECT_FALSE(form->EditPelto1->ConvertDecimalSymbol());
  EXPECT_EQ(form->ComboBoxPelto1->Style(), TComboBox::TStyle::csDropDown);
  EXPECT_EQ(form->ComboBoxPelto1->Items().Count(), 0);
  EXPECT_EQ(form->Gauge1->MinValue(), 0);
  EXPECT_EQ(form->Gauge1->MaxValue(), 100);
  EXPECT_EQ(form->Gauge1->Progress(), 0);
  EXPECT_TRUE(form->Memo1->ReadOnly());
  // Asserted, not expected, because the next line reads entry 0 and needs it to exist.
  ASSERT_EQ(form->Memo1->Lines().Count(), 1);
  EXPECT_EQ(form->Memo1->Lines().Strings(0), "");
  form->Free();
}

// Walks forward from the edit field and compares each stop with the list. The order follows the
// tab_order numbers of kForm1Controls, not the button names: Button9 (4) comes right after Button2
// (3), and Button12 (14) after the memo (13).
TEST(Form1Test, TabOrderRunsThroughTheButtonsAndThenTheMemo) {
  auto* form = new TForm1(Application);
  form->Show();
  const char* expected[] = {"EditPelto1", "ComboBoxPelto1", "Button1",  "Button2",  "Button9",  "Button10",
                            "Button11",   "Button3",        "Button4",  "Button5",  "Button6",  "Button7",
                            "Button8",    "Memo1",          "Button12", "Button13", "Button14", "EditPelto1"};
  TControl* at = form->EditPelto1;
  // Starts at 1 because entry 0 is where the walk begins. The 18 entries make 17 steps, the last
  // of which wraps from Button14 back to the edit field.
  for (std::size_t i = 1; i < std::size(expected); ++i) {
    at = form->FindNextControl(at, true);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(at->Name(), expected[i]);
  }
  form->Free();
}

TEST(Form1Test, EnterMovesFromTheServerToTheAliasToTheFirstButton) {
  auto* form = new TForm1(Application);
  form->Show();
  EXPECT_EQ(Ui().FocusedControlName(), "Button1");
  form->EditPelto1->SetFocus();
  // Asserted so that the key presses below start from a known control; otherwise their results
  // would mean nothing.
  ASSERT_EQ(Ui().FocusedControlName(), "EditPelto1");
  Ui().PressKey(VK_RETURN, 0);
  EXPECT_EQ(Ui().FocusedControlName(), "ComboBoxPelto1");
  Ui().PressKey(VK_RETURN, 0);
  EXPECT_EQ(Ui().FocusedControlName(), "Button1");
  // Shift with Enter goes back.
  form->ComboBoxPelto1->SetFocus();
  Ui().PressKey(VK_RETURN, ssShift);
  EXPECT_EQ(Ui().FocusedControlName(), "EditPelto1");
  form->Free();
}

// The dialog is built but never shown, so these are the values its form resource gives it before
// any code for showing runs.
TEST(PrevodDruhTest, TheDialogAndEveryControlAsLaidOut) {
  auto* dialog = new TPrevodDruh(Application);
  EXPECT_EQ(dialog->Name(), "PrevodDruh");
  EXPECT_EQ(dialog->Caption(), "Převod druhu, skupiny, podskupiny");
  EXPECT_EQ(dialog->BorderStyle(), TBorderStyle::bsSizeToolWin);
  EXPECT_EQ(dialog->BorderIcons(), biSystemMenu);
  EXPECT_EQ(dialog->ClientWidth(), 284);
  EXPECT_EQ(dialog->ClientHeight(), 172);
  EXPECT_TRUE(dialog->KeyPreview());
  EXPECT_EQ(dialog->ActiveControl(), dialog->ComboBoxPelto1);
  ExpectControls(*dialog, kPrevodDruhControls, std::size(kPrevodDruhControls));
  EXPECT_EQ(dialog->ProgressBar1->Min(), 0);
  EXPECT_EQ(dialog->ProgressBar1->Max(), 100);
  EXPECT_EQ(dialog->ProgressBar1->Position(), 0);
  EXPECT_EQ(dialog->ComboBoxPelto1->Items().Count(), 0);
  EXPECT_EQ(dialog->ComboBoxPelto2->Items().Count(), 0);
  dialog->Free();
}

// The progress of the price-level copy and of the reclassification: done out of total as a whole
// per cent, the exact halves to the even neighbour.
TEST(PercentDoneTest, RoundsTheExactShareHalvesToEven) {
  // A share and the whole per cent expected for it. A total of zero or less expects 100 whatever
  // was done, and a share above the total is not cut off at 100.
  struct Case {
    std::int64_t done;
    std::int64_t total;
    int percent;
  } const cases[] = {
      {23, 40, 58},  // 57.5: a quotient in floating point gives 57.4999...
      {1, 40, 2},    // 2.5
      {3, 40, 8},    // 7.5
      {1, 8, 12},    // 12.5
      {3, 8, 38},    // 37.5
      {1, 200, 0},   // 0.5
      {3, 200, 2},   // 1.5
      {1, 3, 33},
      {2, 3, 67},
      {3, 3, 100},
      {1, 7, 14},
      {4, 7, 57},
      {0, 5, 0},
      {5, 5, 100},
      {6, 5, 120},  // more than counted (records added meanwhile)
      {1, 0, 100},
      {0, -1, 100},  // nothing counted
      {0x7FFFFFFF, 0x7FFFFFFF, 100},
      {0x7FFFFFFE, 0x7FFFFFFF, 100},  // 99.99999995
      {0x7FFFFFFF, 1, 0x7FFFFFFF},    // clamped to the type
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.done) + " of " + std::to_string(c.total));
    EXPECT_EQ(PercentDone(c.done, c.total), c.percent);
  }
  // Every exact half up to a total of 1000, k + 0.5 per cent, shows the even one of k and k + 1.
  int halves = 0;
  // Tries each done from 0 to total against each total up to 1000, and works out the expected
  // value in integers alone, so no floating-point rounding can creep into the expectation.
  for (std::int64_t total = 1; total <= 1000; ++total) {
    for (std::int64_t done = 0; done <= total; ++done) {
      // done * 200 / total is the percentage counted in halves, so only a whole, odd number of
      // halves is an exact half. For 1 of 8 it is 25, meaning 12.5, and is kept; for 1 of 4 it is
      // 50, meaning 25, and is skipped.
      if ((done * 200) % total != 0 || (done * 200 / total) % 2 == 0) continue;
      // Integer division drops the half: 3 of 8 gives 300 / 8 = 37, which is odd, so 38 is
      // expected; 1 of 8 gives 12, which is even and stays.
      const int k = static_cast<int>(done * 100 / total);
      ASSERT_EQ(PercentDone(done, total), k % 2 == 0 ? k : k + 1) << done << " of " << total;
      ++halves;
    }
  }
  // Guards the loop itself: had the filter skipped every pair, the test would otherwise pass
  // without checking anything.
  EXPECT_GT(halves, 0);
}

}  // namespace
