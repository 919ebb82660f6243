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

 private:
  friend struct TQtBackendTesting;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
