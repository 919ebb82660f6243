/*
 * Runs the form library against the headless backend: activation, message boxes, modal loops, the
 * platform queue, focus, typing and gauges. The forms are built from one resource text, take their
 * handlers from the test and write to a log shared through the fixture, so the order of events can
 * be compared as a list. Steps given to Schedule run inside whichever loop is waiting, and answers
 * given to QueueAnswers are used by boxes as they open. Both therefore have to be queued before
 * the call that blocks. The Application object outlives each test, so the fixture attaches its
 * backend at the start and detaches it at the end.
 */
#include "classlib/forms/forms.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "classlib/forms/formres.h"
#include "classlib/forms/headless.h"
#include "platform/messages.h"
#include "platform/resources.h"
#include "platform/resources_testing.h"

namespace {

// The tests depend on these details: the tab order is Edit1, Button1, Button2, the gauge has no
// TabOrder, and Button2 answers Escape with mrCancel.
const char kFormText[] =
    "TActForm ActForm {\n"
    "  Caption = \"Main\"\n"
    "  ClientWidth = 200\n"
    "  ClientHeight = 100\n"
    "  OnActivate = FormActivate\n"
    "  TEdit Edit1 {\n    Left = 8\n    Top = 8\n    Width = 100\n    Height = 21\n    TabOrder = 0\n  }\n"
    "  TButton Button1 {\n    Left = 8\n    Top = 40\n    Width = 75\n    Height = 25\n    TabOrder = 1\n"
    "    OnClick = Button1Click\n  }\n"
    "  TButton Button2 {\n    Left = 100\n    Top = 40\n    Width = 75\n    Height = 25\n    TabOrder = 2\n"
    "    Cancel = true\n    ModalResult = mrCancel\n  }\n"
    "  TGauge Gauge1 {\n    Left = 8\n    Top = 70\n    Width = 177\n    Height = 25\n  }\n"
    "}\n";

// A form whose handlers the tests fill in, and which logs what happens to it.
class TActForm : public TForm {
 public:
  // The order matters: the methods are registered first because the text refers to them by name,
  // Build then creates the controls, and only after that can they be bound.
  TActForm(TComponent* owner, std::vector<std::string>* log) : TForm(owner), log_(log) {
    RegisterMethod("FormActivate", [this](TObject*) {
      // Logged before on_activate runs, so an activation whose handler throws is still counted.
      // The name is read at that moment, which lets a form renamed before it is shown appear under
      // its new name.
      log_->push_back("activate " + Name());
      if (on_activate) on_activate();
    });
    RegisterMethod("Button1Click", [this](TObject*) {
      // Calling an empty std::function would throw, and many tests leave the handler unset.
      if (on_click) on_click();
    });
    Build("TACTFORM");
    Edit1 = BindControl<TEdit>("Edit1");
    Button1 = BindControl<TButton>("Button1");
    Button2 = BindControl<TButton>("Button2");
    Gauge1 = BindControl<TGauge>("Gauge1");
  }
  std::function<void()> on_activate;
  std::function<void()> on_click;
  TEdit* Edit1;
  TButton* Button1;
  TButton* Button2;
  TGauge* Gauge1;

 private:
  // Belongs to the fixture and must outlive the form.
  std::vector<std::string>* log_;
};

class FormsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Registered before New, since the form's constructor already builds from it. The size leaves
    // out the literal's terminating zero.
    RegisterTestResource("TACTFORM", RT_RCDATA, kFormText, sizeof kFormText - 1);
    Application->SetBackend(&ui_);
    Application->SetTitle("Převod DPH ");
    main_ = New("Main");
  }
  void TearDown() override {
    // The forms go first, while the backend is still attached and the log they point to still
    // exists.
    for (TActForm* form : forms_) form->Free();
    Application->SetBackend(nullptr);
    UnregisterTestResource("TACTFORM", RT_RCDATA);
  }
  TActForm* New(const std::string& name) {
    auto* form = new TActForm(Application, &log_);
    // The text names each new form ActForm; the new name tells the forms apart in the log.
    form->SetName(name);
    forms_.push_back(form);
    return form;
  }
  int Activations(const std::string& name) const {
    return static_cast<int>(std::count(log_.begin(), log_.end(), "activate " + name));
  }

  THeadlessBackend ui_;
  std::vector<std::string> log_;
  std::vector<TActForm*> forms_;
  TActForm* main_ = nullptr;
};

TEST_F(FormsTest, AFormIsActivatedWhenShownAndAgainOnceWhenABoxItShowedCloses) {
  main_->Show();
  EXPECT_EQ(log_, (std::vector<std::string>{"activate Main"}));
  main_->on_click = [&] {
    ShowMessage("Done");
    // The activation ran where the box closed, before the handler goes on.
    log_.push_back("after box");
  };
  // Queued before the click, because ShowMessage waits inside the handler and the click does not
  // return until the box is answered.
  ui_.QueueAnswers({mrOk});
  ui_.Click(*main_->Button1);
  EXPECT_EQ(log_, (std::vector<std::string>{"activate Main", "activate Main", "after box"}));
  ASSERT_EQ(ui_.Boxes().size(), 1u);
  // The box is headed by the application's title, trailing space included, not by the form's
  // caption.
  EXPECT_EQ(ui_.Boxes()[0].request.caption, "Převod DPH ");
  EXPECT_EQ(ui_.Boxes()[0].request.text, "Done");
  EXPECT_EQ(ui_.Boxes()[0].request.buttons, mbOK);
}

TEST_F(FormsTest, TheDefaultExceptionDisplayShowsTheMessageAndActivatesNothing) {
  main_->Show();
  // A standard exception rather than the class library's own Exception: the default display
  // handles both.
  main_->on_click = [] { throw std::runtime_error("No server"); };
  ui_.QueueAnswers({mrOk});
  ui_.Click(*main_->Button1);
  ASSERT_EQ(ui_.Boxes().size(), 1u);
  EXPECT_EQ(ui_.Boxes()[0].request.kind, TMsgDlgType::mtError);
  EXPECT_EQ(ui_.Boxes()[0].request.text, "No server");
  EXPECT_EQ(ui_.Boxes()[0].request.caption, "Převod DPH ");
  // The one activation is from Show. Closing the error box adds none, unlike closing a ShowMessage
  // box.
  EXPECT_EQ(Activations("Main"), 1);
}

TEST_F(FormsTest, AFailingActivationGoesToTheDefaultDisplayAndShowsOneBox) {
  main_->on_activate = [] { throw Exception("Unknown alias"); };
  ui_.QueueAnswers({mrOk});
  main_->Show();  // does not raise
  EXPECT_TRUE(main_->Showing());
  ASSERT_EQ(ui_.Boxes().size(), 1u);
  EXPECT_EQ(ui_.Boxes()[0].request.text, "Unknown alias");
  // If closing the error box activated the form again, the handler would fail again and open
  // another box.
  EXPECT_EQ(Activations("Main"), 1);
}

TEST_F(FormsTest, AnActivationIsNotReenteredByABoxItShows) {
  main_->on_activate = [] { ShowMessage("Nalezen sklad 0001"); };
  // One box is expected here. The spare answer lets a repeated activation run to its end and show
  // up in the count, instead of stalling for lack of an answer.
  ui_.QueueAnswers({mrOk, mrOk});
  main_->Show();
  EXPECT_EQ(Activations("Main"), 1);
  // A later box shown from a handler activates it once more, and the box the activation shows
  // then does not start a third.
  main_->on_click = [] { ShowMessage("Done"); };
  ui_.QueueAnswers({mrOk, mrOk});
  ui_.Click(*main_->Button1);
  EXPECT_EQ(Activations("Main"), 2);
  // One box from the first activation, then "Done" and the box of the activation it caused: 1 + 2
  // = 3.
  EXPECT_EQ(ui_.Boxes().size(), 3u);
}

TEST_F(FormsTest, ClosingAModalFormActivatesTheFormBeneathOnce) {
  main_->Show();
  TActForm* dialog = New("Dialog");
  // The result is logged after ShowModal returns, so its place after "activate Main" shows that
  // the form beneath was activated before the caller went on.
  main_->on_click = [&] { log_.push_back("result " + std::to_string(dialog->ShowModal())); };
  // This step stays inside ShowModal until the next one, run by the dialog's own loop, closes the
  // dialog. The third then runs in the outer loop and ends it by hiding the main form.
  ui_.Schedule([&] { ui_.Click(*main_->Button1); });
  ui_.Schedule([&] { ui_.PressKey(VK_ESCAPE, 0); });  // the dialog's cancel button
  ui_.Schedule([&] { main_->Hide(); });
  // The main form's own loop: the steps run inside its waits.
  while (main_->Showing()) Application->HandleMessage();
  EXPECT_EQ(log_,
            (std::vector<std::string>{"activate Main", "activate Dialog", "activate Main", "result 2"}));
}

TEST_F(FormsTest, ClosingAModalFormByItsCloseBoxGivesCancel) {
  TActForm* dialog = New("Dialog");
  ui_.Schedule([&] { ui_.CloseWindow(*dialog); });
  // No button was pressed; the close box alone supplies the result.
  EXPECT_EQ(dialog->ShowModal(), mrCancel);
  EXPECT_FALSE(dialog->Showing());
  // A form already showing cannot be shown modally. The dialog was hidden by the close above, so
  // Show has to come first.
  EXPECT_THROW(
      {
        dialog->Show();
        dialog->ShowModal();
      },
      EInvalidOperation);
}

TEST_F(FormsTest, ACloseRefusedByOnCloseQueryLeavesTheFormAsItIs) {
  TActForm* dialog = New("Dialog");
  bool allow = false;
  int asked = 0;
  dialog->OnCloseQuery = [&](TObject*, bool& can_close) {
    ++asked;
    // The answer goes back through the reference; false keeps the form open.
    can_close = allow;
  };
  dialog->OnClose = [&](TObject*) { log_.push_back("closed"); };
  dialog->Show();
  ui_.CloseWindow(*dialog);
  EXPECT_TRUE(dialog->Showing());
  allow = true;
  ui_.CloseWindow(*dialog);
  EXPECT_FALSE(dialog->Showing());
  EXPECT_EQ(asked, 2);
  // OnCloseQuery was asked twice, but OnClose ran just for the close that was allowed.
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "closed"), 1);
}

constexpr UINT kEngineMessage = WM_USER + 17;  // as a unit above the forms posts its own

TEST_F(FormsTest, ProcessMessagesAndTheModalLoopsDispatchThePlatformQueue) {
  std::vector<std::string> seen;
  HWND window = AllocateHWnd([&](HWND, UINT message, WPARAM w, LPARAM) -> LRESULT {
    // The prefix records which loop dispatched the message: one with a box open or another.
    if (message == kEngineMessage) seen.push_back((ui_.BoxOpen() ? "in box " : "") + std::to_string(w));
    return 0;
  });
  ASSERT_NE(window, nullptr);
  PostMessage(window, kEngineMessage, 1, 0);
  Application->ProcessMessages();
  EXPECT_EQ(seen, (std::vector<std::string>{"1"}));

  // Posted while a box is open: dispatched by the box's own loop, before it is answered.
  ui_.Schedule([&] { PostMessage(window, kEngineMessage, 2, 0); });
  // A step of its own, which gives the box's loop a turn to dispatch message 2 before the box is
  // answered.
  ui_.Schedule([&] { ui_.AnswerBox(mrOk); });
  ShowMessage("Waiting");
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "in box 2"}));

  // And by a modal form's loop.
  TActForm* dialog = New("Dialog");
  ui_.Schedule([&] { PostMessage(window, kEngineMessage, 3, 0); });
  ui_.Schedule([&] { dialog->SetModalResult(mrOk); });
  EXPECT_EQ(dialog->ShowModal(), mrOk);
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "in box 2", "3"}));
  // The window's procedure refers to `seen`, so the window is released while that still exists.
  DeallocateHWnd(window);
}

TEST_F(FormsTest, AnExceptionFromAQueuedMessageGoesToTheDefaultDisplay) {
  HWND window = AllocateHWnd([](HWND, UINT message, WPARAM, LPARAM) -> LRESULT {
    if (message == kEngineMessage) throw Exception("Connection lost");
    return 0;
  });
  PostMessage(window, kEngineMessage, 0, 0);
  // ProcessMessages does not pass the exception on to its caller but shows it in a box, which
  // needs its answer in advance.
  ui_.QueueAnswers({mrOk});
  Application->ProcessMessages();
  ASSERT_EQ(ui_.Boxes().size(), 1u);
  EXPECT_EQ(ui_.Boxes()[0].request.text, "Connection lost");
  DeallocateHWnd(window);
}

TEST_F(FormsTest, AHookRunsAtTheNthProcessMessages) {
  // The hook receives the backend's running count, so the test measures from the value at its
  // start.
  const int start = ui_.ProcessMessagesCount();
  std::vector<int> at;
  ui_.SetProcessMessagesHook([&](int n) {
    // With `start` subtracted this is the second call. The handler is set below, after the hook
    // but before that call is made.
    if (n == start + 2) ui_.Click(*main_->Button1);
    at.push_back(n - start);
  });
  main_->Show();
  int clicks = 0;
  main_->on_click = [&] { ++clicks; };
  for (int i = 0; i < 3; ++i) Application->ProcessMessages();
  EXPECT_EQ(at, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(clicks, 1);
  // The hook refers to locals of this test, while ui_ lives on through TearDown.
  ui_.SetProcessMessagesHook(nullptr);
}

TEST_F(FormsTest, AWaitWithNothingScriptedIsReportedNotHung) {
  TActForm* dialog = New("Dialog");
  // The exception leaves through ShowModal, which must still undo its work: the dialog is hidden
  // again and is no longer the active form. The main form was not shown, so no form is active
  // afterwards.
  EXPECT_THROW(dialog->ShowModal(), EHeadlessStall);
  EXPECT_FALSE(dialog->Showing());
  EXPECT_EQ(Application->ActiveForm(), nullptr);
}

TEST_F(FormsTest, TabOrderAndFocus) {
  main_->Show();
  EXPECT_EQ(main_->ActiveControl(), main_->Edit1);
  ui_.PressKey(VK_TAB, 0);
  EXPECT_EQ(main_->ActiveControl(), main_->Button1);
  // From Button1 these two go to Button2 and then wrap to Edit1.
  ui_.PressKey(VK_TAB, 0);
  ui_.PressKey(VK_TAB, 0);
  EXPECT_EQ(main_->ActiveControl(), main_->Edit1);  // round again; the gauge takes no focus
  ui_.PressKey(VK_TAB, ssShift);
  EXPECT_EQ(main_->ActiveControl(), main_->Button2);
  main_->Button1->SetEnabled(false);
  // Backwards from Button2, the disabled Button1 is passed over.
  ui_.PressKey(VK_TAB, ssShift);
  EXPECT_EQ(main_->ActiveControl(), main_->Edit1);
}

// An edit entered by the program or the keyboard has its text selected, so typing replaces it;
// one entered by a click keeps it, and typing adds to it.
TEST_F(FormsTest, AnEditEnteredOtherThanByAClickHasItsTextSelected) {
  struct Case {
    const char* name;
    std::function<void(TActForm&)> enter;
    const char* after_typing;
  };
  // Three cases first move the focus to Button1, so that Edit1 is entered afresh. The first relies
  // on Show giving the focus to Edit1, the first control in tab order.
  const Case cases[] = {
      {"shown with the focus", [](TActForm&) {}, "x"},
      {"set by the program",
       [](TActForm& f) {
         f.Button1->SetFocus();
         f.Edit1->SetFocus();
       },
       "x"},
      {"Shift+Tab",
       [this](TActForm& f) {
         f.Button1->SetFocus();
         ui_.PressKey(VK_TAB, ssShift);
       },
       "x"},
      {"clicked",
       [this](TActForm& f) {
         f.Button1->SetFocus();
         ui_.Click(*f.Edit1);
       },
       "oldx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index makes the names Sel0 to Sel3. A new form for each case keeps the selection left by
    // one from reaching the next.
    TActForm* form = New(std::string("Sel") + std::to_string(&c - cases));
    form->Edit1->SetText("old");
    form->Show();
    c.enter(*form);
    ASSERT_EQ(form->ActiveControl(), form->Edit1);
    ui_.Type("x");
    EXPECT_EQ(form->Edit1->Text(), c.after_typing);
    form->Hide();
  }
}

TEST_F(FormsTest, EnterOnAFocusedButtonClicksIt) {
  main_->Show();
  int clicks = 0;
  main_->on_click = [&] { ++clicks; };
  // Moves from Edit1 to Button1. Return and Space then click it once each.
  ui_.PressKey(VK_TAB, 0);
  ui_.PressKey(VK_RETURN, 0);
  ui_.PressKey(VK_SPACE, 0);
  EXPECT_EQ(clicks, 2);
}

TEST_F(FormsTest, TypingStopsAtMaxLength) {
  main_->Show();
  main_->Edit1->SetMaxLength(3);
  ui_.Type("abcdef");
  EXPECT_EQ(main_->Edit1->Text(), "abc");
  ui_.PressKey(VK_BACK, 0);
  ui_.Type("ř");
  // The limit of 3 counts characters, not bytes: after Backspace leaves "ab", the ř fits, although
  // "abř" is 4 bytes in UTF-8.
  EXPECT_EQ(main_->Edit1->Text(), "abř");
}

TEST_F(FormsTest, GaugeValuesAreClampedAndRecordedAsShown) {
  main_->Show();
  main_->Gauge1->SetProgress(50);
  main_->Gauge1->SetProgress(130);
  main_->Gauge1->SetProgress(-4);
  main_->Gauge1->Repaint();
  // 130 is cut to 100 and -4 to 0; the last 0 is from Repaint, which records the value again
  // without a change.
  EXPECT_EQ(ui_.ShownValues(*main_->Gauge1), (std::vector<int>{50, 100, 0, 0}));
}

// Last of the program: an application once terminated stays so, as the class library's does.
TEST_F(FormsTest, TerminateTakesEffectOnceTheRunningHandlerReturns) {
  // The form created below has to become the main form, which it does only if there is none yet.
  // The fixture's main_ does not count, as it was made without CreateForm.
  if (Application->MainForm() != nullptr) GTEST_SKIP() << "another test made the main form";
  TActForm* form = nullptr;
  std::vector<std::string>* log = &log_;
  Application->CreateForm(form, log);
  // Set before Run, which shows the form and starts its loop.
  form->on_click = [&] {
    Application->Terminate();
    log_.push_back("handler done");
  };
  ui_.Schedule([&] { ui_.Click(*form->Button1); });
  Application->Run();
  // The name is ActForm because this form did not go through New. "handler done" shows that
  // Terminate lets the handler finish, after which Run returns.
  EXPECT_EQ(log_, (std::vector<std::string>{"activate ActForm", "handler done"}));
  // Not in forms_, so TearDown would not free it. Freeing it also clears the application's main
  // form.
  form->Free();
  EXPECT_EQ(Application->MainForm(), nullptr);
}

}  // namespace
