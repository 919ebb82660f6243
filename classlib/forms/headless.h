#pragma once
// The headless backend: forms without windows, for tests. Input is injected through the driver
// interface; message boxes are answered from a script and recorded in order; shown values
// (gauges, bars, memo lines) are recorded as they are set.

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "classlib/forms/driver.h"
#include "classlib/forms/forms.h"

// A wait of a message loop found nothing to do: no scripted step, no queued answer and nothing
// in the platform queue. A real user would wait; a test would hang, so this is raised instead.
class EHeadlessStall : public Exception {
 public:
  using Exception::Exception;
};

class THeadlessBackend : public TFormsBackend, public TFormsDriver {
 public:
  struct Box {
    TMessageBoxRequest request;
    TModalResult answer = mrNone;
  };

  // TFormsBackend
  void ShowForm(TForm& form) override;
  void HideForm(TForm& form) override;
  void FormFreed(TForm& form) override;
  void ControlFreed(TControl& control) override;
  void ControlChanged(TControl& control, TChange what) override;
  void FormChanged(TForm& form) override {}
  void SetFocus(TControl& control) override {}
  void ProcessEvents(bool wait) override;
  TModalResult MessageBox(const TMessageBoxRequest& request) override;
  void Beep() override {}

  // TFormsDriver
  void Schedule(std::function<void()> step) override { steps_.push_back(std::move(step)); }
  void Type(const std::string& text) override;
  void PressKey(std::uint16_t key, TShiftState shift) override;
  void Click(TControl& control) override;
  void Choose(TControl& combo, int index) override;
  void ClickEmbeddedButton(TControl& edit) override;
  void CloseWindow(TForm& form) override;
  void AnswerBox(TModalResult result) override;
  bool BoxOpen() override { return !open_boxes_.empty(); }
  std::string FocusedControlName() override;

  // Answers for the next boxes, used in order before any scripted step runs.
  void QueueAnswers(std::initializer_list<TModalResult> answers);
  // Every box shown so far, in order, with its answer.
  const std::vector<Box>& Boxes() const { return boxes_; }
  void ClearBoxes() { boxes_.clear(); }
  // Values shown by a gauge or progress bar (each Progress or Position set, in order).
  const std::vector<int>& ShownValues(const TControl& control) const;
  // Runs hook(n) at the n-th ProcessMessages (counted from 1 since the backend was made).
  void SetProcessMessagesHook(std::function<void(int n)> hook) { pm_hook_ = std::move(hook); }
  int ProcessMessagesCount() const { return pm_count_; }
  bool StepsLeft() const { return !steps_.empty(); }

 private:
  TForm* FocusedForm() const;
  bool RunOneStep();
  bool QueueHasInput() const;

  std::deque<std::function<void()>> steps_;
  std::deque<TModalResult> answers_;
  std::vector<Box> boxes_;
  std::vector<std::size_t> open_boxes_;  // indexes into boxes_, innermost last
  std::map<const TControl*, std::vector<int>> values_;
  std::function<void(int)> pm_hook_;
  int pm_count_ = 0;
};
