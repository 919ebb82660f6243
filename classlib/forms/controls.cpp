/*
 * Keeps the state of form controls and mirrors it to a GUI backend. A setter stores the new value
 * first and then calls Changed, which forwards the kind of change once the backend has attached a
 * peer, so the backend can read the finished state back from the control. Input from the user
 * takes the opposite path: UserEdited and UserSelected store what the window already shows and
 * send nothing back. Form resources come in through SetProperty, where a class handles its own
 * names and hands the others to its base, down to TControl, which answers false for a name it does
 * not know. Properties take effect one at a time through the ordinary setters, so their order in a
 * resource can matter.
 */
#include "classlib/forms/controls.h"

#include <algorithm>

#include "classlib/forms/formres.h"
#include "classlib/forms/forms.h"

namespace {

// The number of characters of a UTF-8 text.
int CharCount(const std::string& s) {
  int n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped, so one character counts once
  // whatever its length: "é" is C3 A9, and only C3 is counted.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The first `count` characters of a UTF-8 text.
std::string FirstChars(const std::string& s, int count) {
  int n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // The cut falls on the lead byte of the first character too many, so a multi-byte sequence
      // is not split. For "éa" and count 1, the "a" at byte 2 finds n already 1 and the result is
      // bytes 0 and 1. A text with no more than count characters runs through the loop and is
      // returned whole.
      if (n == count) return s.substr(0, i);
      ++n;
    }
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TControl

TControl::TControl(TComponent* owner) : TComponent(owner) {}

// Leaves the old form while form_ still points to it, and joins the new one after form_ is set, so
// either form sees itself as the control's form during its call. The early return keeps a control
// from being inserted twice into the same form.
void TControl::SetForm(TForm* form) {
  if (form_ == form) return;
  if (form_ != nullptr) form_->RemoveControl(this);
  form_ = form;
  if (form_ != nullptr) form_->InsertControl(this);
}

void TControl::SetBounds(int left, int top, int width, int height) {
  const TRect bounds{left, top, width, height};
  // Equal bounds send no notification. SetProperty changes one coordinate at a time through here,
  // so loading all four can notify up to four times.
  if (bounds == bounds_) return;
  bounds_ = bounds;
  Changed(TChange::Bounds);
}

void TControl::SetVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  Changed(TChange::Visible);
}

void TControl::SetEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  Changed(TChange::Enabled);
}

bool TControl::CanFocus() const {
  return IsFocusable() && visible_ && enabled_ && form_ != nullptr && form_->Showing();
}

bool TControl::Focused() const {
  return form_ != nullptr && form_->Showing() && form_->ActiveControl() == this;
}

void TControl::SetFocus() {
  if (form_ == nullptr) return;
  // A form that is not showing has no focus to move, so the control is only recorded as the active
  // one; the exit rules of FocusControl come into play once the form shows.
  if (!form_->Showing()) {
    form_->SetActiveControl(this);
    return;
  }
  form_->FocusControl(this);
}

void TControl::Click() {
  if (OnClick) OnClick(this);
}

bool TControl::SetProperty(const std::string& name, const TFormValue& value) {
  if (name == "Left") {
    SetBounds(value.AsInteger(name), Top(), Width(), Height());
  } else if (name == "Top") {
    SetBounds(Left(), value.AsInteger(name), Width(), Height());
  } else if (name == "Width") {
    SetBounds(Left(), Top(), value.AsInteger(name), Height());
  } else if (name == "Height") {
    SetBounds(Left(), Top(), Width(), value.AsInteger(name));
  } else if (name == "TabOrder") {
    SetTabOrder(value.AsInteger(name));
  } else if (name == "TabStop") {
    SetTabStop(value.AsBoolean(name));
  } else if (name == "Visible") {
    SetVisible(value.AsBoolean(name));
  } else if (name == "Enabled") {
    SetEnabled(value.AsBoolean(name));
  } else {
    return false;
  }
  return true;
}

void TControl::Changed(TChange what) {
  if (peer_ != nullptr && Application != nullptr) Application->Backend().ControlChanged(*this, what);
}

// The order matters: the backend hears of the end while the peer is still set and can release it,
// then the peer is cleared so that nothing done while leaving the form reaches the backend through
// Changed, and the base class runs last.
void TControl::BeforeDestruction() {
  if (peer_ != nullptr && Application != nullptr) Application->Backend().ControlFreed(*this);
  peer_ = nullptr;
  SetForm(nullptr);
  TComponent::BeforeDestruction();
}

// ---------------------------------------------------------------------------------------------
// Standard controls

void TLabel::SetCaption(const std::string& caption) {
  caption_ = caption;
  Changed(TChange::Caption);
}

bool TLabel::SetProperty(const std::string& name, const TFormValue& value) {
  if (name == "Caption") {
    SetCaption(value.AsString(name));
  } else if (name == "FocusControl") {
    // Only the name is kept, since the control it refers to may not exist yet while the resource
    // is being read.
    focus_control_name_ = value.AsIdentifier(name);
  } else {
    return TControl::SetProperty(name, value);
  }
  return true;
}

void TButton::SetCaption(const std::string& caption) {
  caption_ = caption;
  Changed(TChange::Caption);
}

void TButton::Click() {
  // The result first, so that OnClick may still change it (or clear it to keep the form open).
  if (modal_result_ != mrNone && Form() != nullptr) Form()->SetModalResult(modal_result_);
  TControl::Click();
}

namespace {

// The match is exact, letter case included; property serves the error message only.
TModalResult ModalResultNamed(const std::string& property, const std::string& name) {
  static const std::pair<const char*, TModalResult> kResults[] = {
      {"mrNone", mrNone},   {"mrOk", mrOk},         {"mrCancel", mrCancel}, {"mrAbort", mrAbort},
      {"mrRetry", mrRetry}, {"mrIgnore", mrIgnore}, {"mrYes", mrYes},       {"mrNo", mrNo}};
  for (const auto& [text, result] : kResults)
    if (name == text) return result;
  throw EFormResourceError("Unknown value " + name + " of " + property);
}

}  // namespace

bool TButton::SetProperty(const std::string& name, const TFormValue& value) {
  if (name == "Caption") {
    SetCaption(value.AsString(name));
  } else if (name == "Default") {
    SetDefault(value.AsBoolean(name));
  } else if (name == "Cancel") {
    SetCancel(value.AsBoolean(name));
  } else if (name == "ModalResult") {
    SetModalResult(ModalResultNamed(name, value.AsIdentifier(name)));
  } else {
    return TControl::SetProperty(name, value);
  }
  return true;
}

// bkOK and bkCancel overwrite caption and modal result, so a Caption that should differ has to be
// set after Kind. bkCustom only records the kind and leaves the rest as it was.
void TBitBtn::SetKind(TKind kind) {
  kind_ = kind;
  if (kind == TKind::bkOK) {
    SetCaption("OK");
    SetDefault(true);
    SetModalResult(mrOk);
  } else if (kind == TKind::bkCancel) {
    SetCaption("Cancel");
    SetCancel(true);
    SetModalResult(mrCancel);
  }
}

bool TBitBtn::SetProperty(const std::string& name, const TFormValue& value) {
  if (name != "Kind") return TButton::SetProperty(name, value);
  const std::string& kind = value.AsIdentifier(name);
  if (kind == "bkOK") {
    SetKind(TKind::bkOK);
  } else if (kind == "bkCancel") {
    SetKind(TKind::bkCancel);
  } else if (kind == "bkCustom") {
    SetKind(TKind::bkCustom);
  } else {
    throw EFormResourceError("Unknown value " + kind + " of Kind");
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// TEdit

void TEdit::SetText(const std::string& text) {
  StoreText(text);
}

void TEdit::StoreText(const std::string& text) {
  // A program's assignment may pass MaxLength, which limits typing only.
  if (text == text_) return;
  // The state is complete before the backend and OnChange are told, so a handler reads the new
  // text. A handler that assigns the same text again stops at the comparison above instead of
  // recursing.
  text_ = text;
  all_selected_ = false;
  Changed(TChange::Text);
  if (OnChange) OnChange(this);
}

void TEdit::UserEdited(const std::string& text) {
  // Typing cannot pass the limit; a program's assignment may (as in the original control).
  std::string typed = max_length_ > 0 && CharCount(text) > max_length_ ? FirstChars(text, max_length_) : text;
  // The comparison uses the shortened text: with a limit of 3 and "abc" stored, typing "abcd"
  // gives "abc" again and OnChange does not run.
  if (typed == text_) return;
  text_ = typed;
  all_selected_ = false;
  if (OnChange) OnChange(this);
}

void TEdit::SetMaxLength(int length) {
  // A negative length becomes 0, which means no limit. Text already stored is not shortened.
  max_length_ = std::max(0, length);
  Changed(TChange::Style);
}

void TEdit::SetPasswordChar(char c) {
  password_char_ = c;
  Changed(TChange::Style);
}

void TEdit::SetReadOnly(bool value) {
  read_only_ = value;
  Changed(TChange::ReadOnly);
}

void TEdit::SelectAll() {
  all_selected_ = true;
  Changed(TChange::Selection);
}

bool TEdit::SetProperty(const std::string& name, const TFormValue& value) {
  if (name == "Text") {
    SetText(value.AsString(name));
  } else if (name == "MaxLength") {
    SetMaxLength(value.AsInteger(name));
  } else if (name == "PasswordChar") {
    const std::string& c = value.AsString(name);
    // The size is in bytes, so a single character outside ASCII is refused too. An empty string
    // gives 0, which shows the text plainly.
    if (c.size() > 1) throw EFormResourceError("PasswordChar must be one character");
    SetPasswordChar(c.empty() ? 0 : c[0]);
  } else if (name == "ReadOnly") {
    SetReadOnly(value.AsBoolean(name));
  } else {
    return TControl::SetProperty(name, value);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// TComboBox

TComboBox::TComboBox(TComponent* owner) : TControl(owner), items_(new TStringList) {}

TComboBox::~TComboBox() {
  delete items_;
}

void TComboBox::SetStyle(TStyle style) {
  style_ = style;
  // Free text from the editable style survives the switch to a list only if it is one of the
  // items.
  if (style_ == TStyle::csDropDownList && items_->IndexOf(text_) < 0) text_.clear();
  Changed(TChange::Style);
}

void TComboBox::SetText(const std::string& text) {
  if (style_ == TStyle::csDropDownList) {
    // A list box shows only one of its items.
    item_index_ = items_->IndexOf(text);
    text_ = item_index_ >= 0 ? items_->Strings(item_index_) : std::string();
  } else {
    text_ = text;
    // Any text is accepted here; the index is -1 when it matches no item.
    item_index_ = items_->IndexOf(text);
  }
  Changed(TChange::Text);
}

void TComboBox::SetItemIndex(int index) {
  if (index < -1 || index >= items_->Count())
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  item_index_ = index;
  text_ = index >= 0 ? items_->Strings(index) : std::string();
  Changed(TChange::Text);
}

void TComboBox::AddItem(const std::string& item) {
  items_->Add(item);
  Changed(TChange::Items);
}

void TComboBox::UserEdited(const std::string& text) {
  if (style_ == TStyle::csDropDownList) return;
  text_ = text;
  item_index_ = items_->IndexOf(text);
}

void TComboBox::UserSelected(int index) {
  // An index out of range is ignored here, while SetItemIndex raises for it; -1 clears the choice
  // in both.
  if (index < -1 || index >= items_->Count()) return;
  item_index_ = index;
  text_ = index >= 0 ? items_->Strings(index) : std::string();
}

bool TComboBox::SetProperty(const std::string& name, const TFormValue& value) {
  if (name == "Style") {
    const std::string& style = value.AsIdentifier(name);
    if (style == "csDropDown") {
      SetStyle(TStyle::csDropDown);
    } else if (style == "csDropDownList") {
      SetStyle(TStyle::csDropDownList);
    } else {
      throw EFormResourceError("Unknown value " + style + " of Style");
    }
  } else if (name == "Text") {
    SetText(value.AsString(name));
  } else if (name == "Items") {
    if (value.kind != TFormValue::TKind::List) throw EFormResourceError("Items must be a list of strings");
    items_->Clear();
    // Fills the list directly rather than through AddItem, so the backend is told once for the
    // whole list.
    for (const std::string& item : value.items) items_->Add(item);
    Changed(TChange::Items);
  } else {
    return TControl::SetProperty(name, value);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Gauge, progress bar, memo, bevel

void TGauge::SetMinValue(int value) {
  min_ = value;
  // The other limit moves along first because std::clamp requires min <= max. With 0..100 and
  // progress 50, a minimum of 150 gives the range 150..150 and progress 150.
  if (max_ < min_) max_ = min_;
  progress_ = std::clamp(progress_, min_, max_);
  Changed(TChange::Value);
}

void TGauge::SetMaxValue(int value) {
  max_ = value;
  // The mirror case: with 0..100, a maximum of -5 pulls the minimum and the progress to -5.
  if (min_ > max_) min_ = max_;
  progress_ = std::clamp(progress_, min_, max_);
  Changed(TChange::Value);
}

void TGauge::SetProgress(int value) {
  // Clamps to the range in force now: 150 set before the maximum is raised from 100 to 200 is
  // stored as 100 and stays so.
  progress_ = std::clamp(value, min_, max_);
  Changed(TChange::Value);
}

bool TGauge::SetProperty(const std::string& name, const TFormValue& value) {
  if (name == "MinValue") {
    SetMinValue(value.AsInteger(name));
  } else if (name == "MaxValue") {
    SetMaxValue(value.AsInteger(name));
  } else if (name == "Progress") {
    SetProgress(value.AsInteger(name));
  } else {
    return TControl::SetProperty(name, value);
  }
  return true;
}

bool TProgressBar::SetProperty(const std::string& name, const TFormValue& value) {
  if (name == "Min") {
    SetMin(value.AsInteger(name));
  } else if (name == "Max") {
    SetMax(value.AsInteger(name));
  } else if (name == "Position") {
    SetPosition(value.AsInteger(name));
  } else if (name == "MinValue" || name == "MaxValue" || name == "Progress") {
    // Refuses the gauge's own names, which the base class would otherwise accept, so a resource
    // can use only Min, Max and Position for these values.
    return false;
  } else {
    return TGauge::SetProperty(name, value);
  }
  return true;
}

// Like the other overrides here, changes the list first and notifies afterwards, so the backend
// finds the new lines when it reads them.
int TMemoLines::AddObject(const std::string& s, TObject* object) {
  const int index = TStringList::AddObject(s, object);
  memo_->Changed(TChange::Lines);
  return index;
}

void TMemoLines::InsertObject(int index, const std::string& s, TObject* object) {
  TStringList::InsertObject(index, s, object);
  memo_->Changed(TChange::Lines);
}

void TMemoLines::Delete(int index) {
  TStringList::Delete(index);
  memo_->Changed(TChange::Lines);
}

void TMemoLines::Clear() {
  TStringList::Clear();
  memo_->Changed(TChange::Lines);
}

void TMemoLines::SetStrings(int index, const std::string& s) {
  TStringList::SetStrings(index, s);
  memo_->Changed(TChange::Lines);
}

TMemo::TMemo(TComponent* owner) : TControl(owner), lines_(new TMemoLines(this)) {}

TMemo::~TMemo() {
  delete lines_;
}

void TMemo::SetReadOnly(bool value) {
  read_only_ = value;
  Changed(TChange::ReadOnly);
}

bool TMemo::SetProperty(const std::string& name, const TFormValue& value) {
  if (name == "ReadOnly") {
    SetReadOnly(value.AsBoolean(name));
  } else if (name == "Lines") {
    if (value.kind != TFormValue::TKind::List) throw EFormResourceError("Lines must be a list of strings");
    // No Changed call is needed in this branch, since TMemoLines reports its own changes to the
    // memo.
    lines_->Clear();
    for (const std::string& line : value.items) lines_->Add(line);
  } else {
    return TControl::SetProperty(name, value);
  }
  return true;
}

bool TBevel::SetProperty(const std::string& name, const TFormValue& value) {
  if (name != "Shape") return TControl::SetProperty(name, value);
  const std::string& shape = value.AsIdentifier(name);
  if (shape == "bsBox") {
    // Shape is written straight to the field, as the class has no setter for it, and no change is
    // sent to the backend.
    shape_ = TShape::bsBox;
  } else if (shape == "bsFrame") {
    shape_ = TShape::bsFrame;
  } else {
    throw EFormResourceError("Unknown value " + shape + " of Shape");
  }
  return true;
}
