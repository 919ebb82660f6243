// The updater's main window as real widgets on the offscreen platform, built from "TFORM1".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classlib/forms/qt/qtbackend_testing.h"
#include "tests/forms_qt/qt_fixture.h"
#include "updater/HlavniUnit.h"

namespace {

// Bounds are left, top, width and height within the form. A width of 0 marks a control whose size
// is not compared.
struct Shown {
  const char* name;
  TRect bounds;
  const char* text;  // caption or text as the widget shows it
};

// The order matters: the recorded bounds and texts are matched to these rows by index.
const Shown kShown[] = {
    {"RxLabel1", {8, 24, 0, 0}, "Server"},
    {"EditPelto1", {64, 16, 121, 21}, "ZEV@127.0.0.1"},
    {"RxLabel2", {8, 56, 0, 0}, "Alias"},
    {"ComboBoxPelto1", {64, 48, 121, 21}, "0001"},
    {"Button1", {8, 88, 177, 25}, "Převeď 22% DPH na 19% DPH"},
    {"Button2", {8, 120, 177, 25}, "Převod DIC na EU formu"},
    {"Button9", {8, 152, 177, 25}, "Vymazání skladu"},
    {"Button10", {8, 184, 177, 25}, "Vymazání sortimentu"},
    {"Button11", {8, 216, 177, 25}, "Vymazání odběratelů"},
    {"Button12", {8, 248, 177, 25}, "Název * -> Starý Nepoužívat"},
    {"Button13", {8, 280, 177, 25}, "Zaokrouhlení PC na 0.1"},
    {"Button14", {8, 312, 177, 25}, "Doplnění PC6:=PC3,PC7:=PC4"},
    {"Button3", {8, 344, 177, 25}, "Převod druh,skup,podskup"},
    {"Gauge1", {8, 376, 177, 25}, "0%"},
    {"Button4", {8, 408, 177, 25}, "Přechod 3.11 na 3.12"},
    {"Button5", {8, 440, 177, 25}, "Přechod 3.12 na 3.13"},
    {"Button6", {8, 472, 177, 25}, "3.14,3.15 na 3.16"},
    {"Button7", {8, 504, 177, 25}, "3.16 na 4.0"},
    {"Button8", {8, 536, 177, 25}, "4.0X na 4.03"},
    {"Memo1", {8, 568, 177, 129}, ""},
};

TEST(Form1OnQtTest, EveryControlShowsAtItsPlaceWithItsCaption) {
  Application->SetBackend(qt_backend);
  auto* form = new TForm1(Application);
  // The steps below run inside ShowModal and the form is freed before the checks, so what they see
  // is copied into these locals.
  std::vector<TRect> bounds;
  std::vector<std::string> texts;
  TRect client;
  std::vector<std::string> focus;
  auto record = [&] { focus.push_back(qt_backend->FocusedControlName()); };
  qt_backend->Schedule([&] {
    client = TQtBackendTesting::ShownClientArea(*qt_backend, *form);
    for (const Shown& s : kShown) {
      // A control that is not found still adds an entry, an empty rectangle and "(none)", so the
      // later rows stay aligned and the failure names the right control.
      TControl* control = form->FindControl(s.name);
      bounds.push_back(control == nullptr ? TRect{} : TQtBackendTesting::ShownBounds(*qt_backend, *control));
      texts.push_back(control == nullptr ? "(none)" : TQtBackendTesting::ShownText(*qt_backend, *control));
    }
  });
  // Recording is a step apart from the action before it, so the toolkit gets a turn to move the
  // focus. The four records are the start, EditPelto1 after SetFocus, ComboBoxPelto1 after the
  // first Enter and Button1 after the second.
  qt_backend->Schedule(record);
  qt_backend->Schedule([&] { form->EditPelto1->SetFocus(); });
  qt_backend->Schedule(record);
  qt_backend->Schedule([&] { qt_backend->PressKey(VK_RETURN, 0); });
  qt_backend->Schedule(record);
  qt_backend->Schedule([&] { qt_backend->PressKey(VK_RETURN, 0); });
  qt_backend->Schedule(record);
  // Ends the modal loop; without this last step ShowModal would go on waiting.
  qt_backend->Schedule([&] { form->SetModalResult(mrCancel); });
  form->ShowModal();
  form->Free();

  EXPECT_EQ(client, (TRect{0, 0, 201, 710}));
  // An assertion, not an expectation: the loop below indexes bounds by row and must not run past
  // its end.
  ASSERT_EQ(bounds.size(), std::size(kShown));
  for (std::size_t i = 0; i < std::size(kShown); ++i) {
    const Shown& s = kShown[i];
    SCOPED_TRACE(s.name);
    // Labels take the size of their caption in the toolkit's font; their place is fixed.
    if (s.bounds.width == 0) {
      EXPECT_EQ(bounds[i].left, s.bounds.left);
      EXPECT_EQ(bounds[i].top, s.bounds.top);
    } else {
      EXPECT_EQ(bounds[i], s.bounds);
    }
    EXPECT_EQ(texts[i], s.text);
  }
  // The resource's ActiveControl has the focus at start, whatever the toolkit would pick.
  EXPECT_EQ(focus, (std::vector<std::string>{"Button1", "EditPelto1", "ComboBoxPelto1", "Button1"}));
}

}  // namespace
