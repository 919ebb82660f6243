#pragma once
// The Qt 6 Widgets backend of the forms core: real windows at the geometry the forms give, the
// UI thread's platform queue watched through its descriptor so that the main loop, every modal
// loop and ProcessMessages dispatch its messages, and a driver that sends real key and mouse
// events for scripted tests. This header includes no Qt header; only qtbackend.cpp sees Qt.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "classlib/forms/driver.h"
#include "classlib/forms/forms.h"

// Thread: made, used and destroyed on the UI thread (the thread whose queue it watches).
// Install it with Application->SetBackend after InitializeForms; destroy it after removing it
// (SetBackend(nullptr)) and after the forms it showed are freed.
class TQtBackend : public TFormsBackend, public TFormsDriver {
 public:
  // Makes the toolkit's application object unless one exists already. REQUIRES: argc and argv
  // outlive the backend (the toolkit keeps them).
  TQtBackend(int& argc, char** argv);
  ~TQtBackend() override;
  TQtBackend(const TQtBackend&) = delete;
  TQtBackend& operator=(const TQtBackend&) = delete;

  // TFormsBackend
  void ShowForm(TForm& form) override;
  void HideForm(TForm& form) override;
  void FormFreed(TForm& form) override;
  void ControlFreed(TControl& control) override;
  void ControlChanged(TControl& control, TChange what) override;
  void FormChanged(TForm& form) override;
  void SetFocus(TControl& control) override;
  void ProcessEvents(bool wait) override;
  TModalResult MessageBox(const TMessageBoxRequest& request) override;
  void Beep() override;
  TRect ShownBounds(TControl& control) override;

  // TFormsDriver
  void Schedule(std::function<void()> step) override;
  void Type(const std::string& text) override;
  void PressKey(std::uint16_t key, TShiftState shift) override;
  void Click(TControl& control) override;
  void Choose(TControl& combo, int index) override;
  void ClickEmbeddedButton(TControl& edit) override;
  void CloseWindow(TForm& form) override;
  void AnswerBox(TModalResult result) override;
  bool BoxOpen() override;
  std::string FocusedControlName() override;

  // For tests: the client size of a form's window, and the text a control's widget shows (an
  // edit's as displayed, a password hidden; a gauge's percentage, empty while it is busy).
  TRect ShownClientArea(TForm& form);
  std::string ShownText(TControl& control);
  // The control as its widget paints it now: its pixels, row by row.
  std::vector<std::uint32_t> ShownImage(TControl& control);
  // Whether the memo's line of that index is wholly in its visible part.
  bool ShownLineInView(TControl& memo, int index);
  // The border icons that the form's window asks the window manager for.
  TBorderIcons ShownBorderIcons(TForm& form);
  // A key pressed as the platform delivers it: to the form's window, whose focus widget the
  // toolkit gives it to (PressKey gives it to the core's focused control's widget).
  void PressKeyOnWindow(TForm& form, std::uint16_t key);
  // The window manager's close request sent to the form's window through the X display, as a
  // desktop's close box sends it (arriving a little later); false when not on X11.
  bool AskCloseThroughDisplay(TForm& form);
  // A close asked for while a modal window blocked the form, to be carried out once none does.
  bool CloseHeld(TForm& form);
  // Whether the windows are on an X display.
  bool OnXDisplay();
  // Whether the form's window is the active one (a real display activates it a little later).
  bool ShownActive(TForm& form);
  // The caret stops blinking: an edit with the focus shows it steadily, so what a test sees does
  // not depend on time.
  void SteadyCaret();
  // The embedded button of an edit as shown (width 0 when it is hidden or there is none).
  TRect ShownButtonBounds(TControl& edit);
  // The text of the innermost message box that is open; empty when none is.
  std::string ShownBoxText();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
