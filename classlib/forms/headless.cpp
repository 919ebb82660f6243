/*
 * Plays the window system for the forms core without showing anything, driven by scripted steps
 * and answers. Input methods such as Type and Click go through the form's Dispatch functions, so
 * the core's focus and key rules apply, while box requests and gauge values are recorded for
 * reading back. A loop that waits leaves queued platform messages to the core, else runs the next
 * step, and throws EHeadlessStall when there is neither, instead of blocking. An open box shuts
 * out input to the forms until PressKey, AnswerBox or a queued answer settles it.
 */
#include "classlib/forms/headless.h"

#include "platform/messages.h"

namespace {

// Splits UTF-8 text into its characters (as code points).
std::vector<char32_t> CodePoints(const std::string& text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // Masks the length bits off the lead byte. For the bytes C3 A9 extra is 1, C3 & 1F gives 3,
    // and (3 << 6) | 29 gives E9. Text cut off inside a character yields what was gathered so far.
    char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    ++i;
    for (; extra > 0 && i < text.size(); --extra, ++i)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    out.push_back(cp);
  }
  return out;
}

std::string Utf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// The virtual key of a typed character: letters by their capital, digits and space as they are.
std::uint16_t KeyOf(char32_t c) {
  if (c >= 'a' && c <= 'z') return static_cast<std::uint16_t>(c - 'a' + 'A');
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ') return static_cast<std::uint16_t>(c);
  return 0xFF;  // a key with no code of its own here
}

}  // namespace

void THeadlessBackend::ShowForm(TForm& form) {
  // The backend itself serves as the peer, a non-null mark that the form or control has been
  // shown.
  form.SetPeer(this);
  for (TControl* c : form.Controls()) c->SetPeer(this);
}

void THeadlessBackend::HideForm(TForm& form) {}

void THeadlessBackend::FormFreed(TForm& form) {
  form.SetPeer(nullptr);
}

void THeadlessBackend::ControlFreed(TControl& control) {
  // Values are keyed by address, so a new control at the same address must not find the old one's.
  values_.erase(&control);
  control.SetPeer(nullptr);
}

void THeadlessBackend::ControlChanged(TControl& control, TChange what) {
  if (what != TChange::Value) return;
  if (const auto* gauge = dynamic_cast<const TGauge*>(&control))
    values_[&control].push_back(gauge->Progress());
}

const std::vector<int>& THeadlessBackend::ShownValues(const TControl& control) const {
  static const std::vector<int> kNone;
  const auto it = values_.find(&control);
  return it == values_.end() ? kNone : it->second;
}

bool THeadlessBackend::QueueHasInput() const {
  MSG msg{};
  return PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE) != FALSE;
}

bool THeadlessBackend::RunOneStep() {
  if (steps_.empty()) return false;
  // Taken off the list before it runs, because a step may open a box or modal form whose loop asks
  // for the next step.
  std::function<void()> step = std::move(steps_.front());
  steps_.pop_front();
  step();
  return true;
}

void THeadlessBackend::ProcessEvents(bool wait) {
  if (!wait) {
    // A poll runs no scripted step; it only counts and calls the hook, so steps are left for loops
    // that wait.
    ++pm_count_;
    if (pm_hook_) pm_hook_(pm_count_);
    return;
  }
  if (QueueHasInput()) return;  // the core dispatches it next
  if (!RunOneStep()) throw EHeadlessStall("A message loop waits and the test has scripted nothing more");
}

TModalResult THeadlessBackend::MessageBox(const TMessageBoxRequest& request) {
  boxes_.push_back(Box{request, mrNone});
  const std::size_t index = boxes_.size() - 1;
  open_boxes_.push_back(index);
  // Takes the box off the open list on every way out, EHeadlessStall included.
  struct Close {
    std::vector<std::size_t>& open;
    ~Close() { open.pop_back(); }
  } close{open_boxes_};
  // The box's own loop dispatches the platform queue first, as a modal loop does.
  Application->DispatchThreadMessages();
  // Taken after the dispatch, so a box opened by a queued message gets the earlier answer.
  if (!answers_.empty()) {
    boxes_[index].answer = answers_.front();
    answers_.pop_front();
  }
  while (boxes_[index].answer == mrNone) {
    if (!RunOneStep())
      throw EHeadlessStall("A message box waits for an answer and none is scripted: " + request.text);
    Application->DispatchThreadMessages();
  }
  return boxes_[index].answer;
}

void THeadlessBackend::QueueAnswers(std::initializer_list<TModalResult> answers) {
  answers_.insert(answers_.end(), answers.begin(), answers.end());
}

TForm* THeadlessBackend::FocusedForm() const {
  return Application->ActiveForm();
}

std::string THeadlessBackend::FocusedControlName() {
  TForm* form = FocusedForm();
  if (form == nullptr || form->ActiveControl() == nullptr || BoxOpen()) return "";
  return form->ActiveControl()->Name();
}

void THeadlessBackend::Type(const std::string& text) {
  for (char32_t c : CodePoints(text)) {
    // Looked up again for each character, since a handler may have changed the active form; the
    // rest of the text then goes to the new one.
    TForm* form = FocusedForm();
    if (form == nullptr || BoxOpen()) return;
    TControl* control = form->ActiveControl();
    const std::uint16_t key = KeyOf(c);
    if (form->DispatchKeyDown(control, key, 0)) {
      const char32_t typed = form->DispatchKeyPress(control, c);
      if (typed != 0) {
        if (auto* edit = dynamic_cast<TEdit*>(control); edit != nullptr && !edit->ReadOnly()) {
          if (typed == VK_BACK) {
            // With everything selected, backspace empties the text. Otherwise the continuation
            // bytes go first and then the lead byte, so C3 A9 is removed as one character.
            std::string t = edit->AllSelected() ? std::string() : edit->Text();
            while (!t.empty() && (static_cast<unsigned char>(t.back()) & 0xC0) == 0x80) t.pop_back();
            if (!t.empty()) t.pop_back();
            edit->UserEdited(t);
          } else {
            edit->UserEdited((edit->AllSelected() ? std::string() : edit->Text()) + Utf8(typed));
          }
        } else if (auto* combo = dynamic_cast<TComboBox*>(control)) {
          combo->UserEdited(combo->Text() + Utf8(typed));
        }
      }
    }
    // The handlers may have closed the form, so it is used only while still active; the key up
    // goes to the control that has the focus now.
    if (Application->ActiveForm() == form) form->DispatchKeyUp(form->ActiveControl(), key, 0);
  }
}

void THeadlessBackend::PressKey(std::uint16_t key, TShiftState shift) {
  TForm* form = FocusedForm();
  if (form == nullptr) return;
  if (BoxOpen()) {
    // A box takes Enter as its first button and Escape as its cancel.
    const Box& box = boxes_[open_boxes_.back()];
    // For Yes and No buttons, 4 | 8 = 12, Enter gives mrYes and Escape mrNo; for a lone OK they
    // give mrOk and mrCancel.
    if (key == VK_RETURN) AnswerBox(box.request.buttons & mbYes ? mrYes : mrOk);
    if (key == VK_ESCAPE) AnswerBox(box.request.buttons & mbNo ? mrNo : mrCancel);
    return;
  }
  TControl* control = form->ActiveControl();
  if (form->DispatchKeyDown(control, key, shift) && key == VK_BACK) Type("\b");
  if (Application->ActiveForm() == form) form->DispatchKeyUp(form->ActiveControl(), key, shift);
}

void THeadlessBackend::Click(TControl& control) {
  TForm* form = control.Form();
  if (form == nullptr || !form->Showing() || BoxOpen()) return;
  // A button takes the focus when pressed; the control that had it may keep it.
  if (control.IsFocusable()) {
    form->DispatchFocus(&control);
    if (form->ActiveControl() != &control) return;
  }
  form->DispatchClick(&control);
}

void THeadlessBackend::ClickEmbeddedButton(TControl& edit) {
  auto* e = dynamic_cast<TEdit*>(&edit);
  if (e != nullptr && e->Form() != nullptr && e->Form()->Showing() && !BoxOpen())
    e->Form()->DispatchEmbeddedButton(e);
}

void THeadlessBackend::Choose(TControl& combo, int index) {
  auto* box = dynamic_cast<TComboBox*>(&combo);
  if (box == nullptr || box->Form() == nullptr || BoxOpen()) return;
  box->Form()->DispatchFocus(box);
  if (box->Form()->ActiveControl() == box) box->UserSelected(index);
}

void THeadlessBackend::CloseWindow(TForm& form) {
  if (!BoxOpen()) form.DispatchClose();
}

void THeadlessBackend::AnswerBox(TModalResult result) {
  if (open_boxes_.empty()) return;
  // Answers the innermost box; its loop in MessageBox sees the value once the running step
  // returns.
  boxes_[open_boxes_.back()].answer = result;
}
