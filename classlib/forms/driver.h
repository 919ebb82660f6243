#pragma once
// The test-facing side of a backend: scripted input (typing, keys, clicks, focus by mouse,
// closing a window, answering a message box) that reaches the core the way a user's does, so
// that one script drives the headless and the toolkit backend alike.

#include <cstdint>
#include <functional>
#include <string>

#include "classlib/forms/controls.h"

class TForm;

class TFormsDriver {
 public:
  virtual ~TFormsDriver() = default;
  // Queues a step; steps run one at a time, in order, inside the waits of the message loops
  // (a modal form's, a message box's), the first at the first wait after it was queued.
  virtual void Schedule(std::function<void()> step) = 0;
  // Types the characters into the control that has the focus.
  virtual void Type(const std::string& text) = 0;
  // Presses and releases a key (VK_TAB, VK_RETURN, VK_ESCAPE ...) on the focused control.
  virtual void PressKey(std::uint16_t key, TShiftState shift) = 0;
  // Clicks a control with the mouse.
  virtual void Click(TControl& control) = 0;
  // Clicks the button embedded in an edit.
  virtual void ClickEmbeddedButton(TControl& edit) = 0;
  // Chooses an item of a combo box from its list.
  virtual void Choose(TControl& combo, int index) = 0;
  // The window's close box.
  virtual void CloseWindow(TForm& form) = 0;
  // Answers the message box that is open with the button of the result.
  virtual void AnswerBox(TModalResult result) = 0;
  // Whether a message box is open.
  virtual bool BoxOpen() = 0;
  // The name of the control that has the toolkit's focus ("" when none).
  virtual std::string FocusedControlName() = 0;
};
