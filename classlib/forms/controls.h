#pragma once
// The class library's controls as the toolkit-free core keeps them: geometry, texts, tab order,
// focus hooks and the standard controls (label, button, bit-button, edit, combo box, gauge,
// progress bar, memo, bevel). A backend shows them; the core owns their state and behaviour.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "classlib/classes.h"
#include "classlib/strings.h"

class TForm;
class TFormValue;

// Virtual key codes of the keys the controls react to.
constexpr std::uint16_t VK_BACK = 0x08;
constexpr std::uint16_t VK_TAB = 0x09;
constexpr std::uint16_t VK_RETURN = 0x0D;
constexpr std::uint16_t VK_ESCAPE = 0x1B;
constexpr std::uint16_t VK_SPACE = 0x20;

// Keyboard state held with a key.
enum TShiftFlag : std::uint8_t { ssShift = 1, ssAlt = 2, ssCtrl = 4 };
using TShiftState = std::uint8_t;

// Results of modal windows and message boxes.
using TModalResult = int;
constexpr TModalResult mrNone = 0;
constexpr TModalResult mrOk = 1;
constexpr TModalResult mrCancel = 2;
constexpr TModalResult mrAbort = 3;
constexpr TModalResult mrRetry = 4;
constexpr TModalResult mrIgnore = 5;
constexpr TModalResult mrYes = 6;
constexpr TModalResult mrNo = 7;

struct TRect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const TRect&) const = default;
};

// What changed on a control, for the backend's copy of it.
enum class TChange {
  Bounds,
  Caption,
  Text,
  Visible,
  Enabled,
  Items,
  Value,
  Lines,
  ReadOnly,
  Selection,
  Style
};

enum class TAlignment { taLeftJustify, taRightJustify, taCenter };

// The root of the controls: a component placed on a form.
// Thread: the UI thread only, like everything in classlib/forms.
class TControl : public TComponent {
 public:
  explicit TControl(TComponent* owner);

  // The form the control sits on (its parent); null until it is placed.
  TForm* Form() const { return form_; }
  void SetForm(TForm* form);

  int Left() const { return bounds_.left; }
  int Top() const { return bounds_.top; }
  int Width() const { return bounds_.width; }
  int Height() const { return bounds_.height; }
  const TRect& Bounds() const { return bounds_; }
  virtual void SetBounds(int left, int top, int width, int height);

  bool Visible() const { return visible_; }
  void SetVisible(bool visible);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  int TabOrder() const { return tab_order_; }
  void SetTabOrder(int order) { tab_order_ = order; }
  bool TabStop() const { return tab_stop_; }
  void SetTabStop(bool stop) { tab_stop_ = stop; }

  // A control that can hold the keyboard focus (edits, combo boxes, buttons, memos).
  virtual bool IsFocusable() const { return false; }
  // Focusable, visible, enabled, on a form that is showing.
  bool CanFocus() const;
  bool Focused() const;
  // Moves the focus here through the form's focus rule (the control that has it may refuse to
  // let it go, see DoExit).
  void SetFocus();

  // Key and character hooks, called by the form with the input the backend reports. KeyDown and
  // KeyUp may change the key (0 drops it); KeyPress may change or drop (0) the character.
  virtual void KeyDown(std::uint16_t& key, TShiftState shift) {}
  virtual void KeyUp(std::uint16_t& key, TShiftState shift) {}
  virtual void KeyPress(char32_t& key) {}
  // Focus hooks. DoExit returns false to keep the focus.
  virtual void DoEnter() {}
  virtual bool DoExit() { return true; }
  // After the focus has left and OnExit has run.
  virtual void AfterExit() {}
  // A click (mouse, or Enter or Space on a focused button).
  virtual void Click();

  TNotifyEvent OnClick;
  TNotifyEvent OnEnter;
  TNotifyEvent OnExit;

  // Sets a property from a form resource; false for a name this class does not know.
  virtual bool SetProperty(const std::string& name, const TFormValue& value);

  // The backend's object for this control; null while it has none. Owned by the backend.
  void* Peer() const { return peer_; }
  void SetPeer(void* peer) { peer_ = peer; }

 protected:
  // Tells the backend, when the control has a peer.
  void Changed(TChange what);
  void BeforeDestruction() override;

 private:
  TForm* form_ = nullptr;  // not owned
  TRect bounds_;
  bool visible_ = true;
  bool enabled_ = true;
  int tab_order_ = -1;
  bool tab_stop_ = true;
  void* peer_ = nullptr;
};

// A text with an "&" accelerator; FocusControl takes the focus when the accelerator is used.
class TLabel : public TControl {
 public:
  using TControl::TControl;
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);
  TControl* FocusControl() const { return focus_control_; }
  void SetFocusControl(TControl* control) { focus_control_ = control; }
  bool SetProperty(const std::string& name, const TFormValue& value) override;

 private:
  std::string caption_;
  TControl* focus_control_ = nullptr;  // not owned; a control of the same form
  std::string focus_control_name_;     // from the form resource, resolved after loading

 public:
  const std::string& FocusControlName() const { return focus_control_name_; }
};

// A push button. Default: Enter on the form clicks it; Cancel: Escape does. A click sets the
// form's ModalResult to the button's when that is not mrNone, then runs OnClick.
class TButton : public TControl {
 public:
  using TControl::TControl;
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);
  bool Default() const { return default_; }
  void SetDefault(bool value) { default_ = value; }
  bool Cancel() const { return cancel_; }
  void SetCancel(bool value) { cancel_ = value; }
  TModalResult ModalResult() const { return modal_result_; }
  void SetModalResult(TModalResult result) { modal_result_ = result; }
  bool IsFocusable() const override { return true; }
  void Click() override;
  bool SetProperty(const std::string& name, const TFormValue& value) override;

 private:
  std::string caption_;
  bool default_ = false;
  bool cancel_ = false;
  TModalResult modal_result_ = mrNone;
};

// A button with a kind that gives its caption, result and role: bkOK is "OK", default, mrOk;
// bkCancel is "Cancel", cancel, mrCancel.
class TBitBtn : public TButton {
 public:
  using TButton::TButton;
  enum class TKind { bkCustom, bkOK, bkCancel };
  TKind Kind() const { return kind_; }
  void SetKind(TKind kind);
  bool SetProperty(const std::string& name, const TFormValue& value) override;

 private:
  TKind kind_ = TKind::bkCustom;
};

// A one-line edit. Typing reaches Text through UserEdited (no setter hooks run, as for a
// window's own text); SetText is the program's assignment. MaxLength counts characters
// (0 = no limit); PasswordChar, when not 0, hides the text.
class TEdit : public TControl {
 public:
  using TControl::TControl;
  const std::string& Text() const { return text_; }
  virtual void SetText(const std::string& text);
  int MaxLength() const { return max_length_; }
  void SetMaxLength(int length);
  char PasswordChar() const { return password_char_; }
  void SetPasswordChar(char c);
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool value);
  // How the text is aligned as shown now (a descendant may align it while unfocused).
  virtual TAlignment ShownAlignment() const { return TAlignment::taLeftJustify; }
  // A button embedded at the right (a descendant may have one): true and its bounds within the
  // edit while it shows.
  virtual bool EmbeddedButton(TRect& bounds) const { return false; }
  // The part of the edit the text is kept in.
  virtual TRect TextArea() const { return TRect{0, 0, Width(), Height()}; }
  // The embedded button was clicked.
  virtual void EmbeddedButtonClicked() {}
  // Selects the whole text (the backend shows it; typing then replaces it).
  void SelectAll();
  bool AllSelected() const { return all_selected_; }
  bool IsFocusable() const override { return true; }
  bool SetProperty(const std::string& name, const TFormValue& value) override;

  // The user changed the text in the window.
  void UserEdited(const std::string& text);
  void UserSelectionChanged(bool all_selected) { all_selected_ = all_selected; }
  TNotifyEvent OnChange;

 protected:
  // Shows text as the control's text without the setter's hooks.
  void StoreText(const std::string& text);

 private:
  std::string text_;
  int max_length_ = 0;
  char password_char_ = 0;
  bool read_only_ = false;
  bool all_selected_ = false;
};

// A combo box: editable (csDropDown, Text free) or a drop-down list (csDropDownList, Text is
// one of Items or empty). Items may be added while the box shows.
class TComboBox : public TControl {
 public:
  explicit TComboBox(TComponent* owner);
  ~TComboBox() override;
  enum class TStyle { csDropDown, csDropDownList };
  TStyle Style() const { return style_; }
  void SetStyle(TStyle style);
  const std::string& Text() const { return text_; }
  void SetText(const std::string& text);
  int ItemIndex() const { return item_index_; }
  // -1 clears the choice; raises EListError outside -1 .. Count-1.
  void SetItemIndex(int index);
  // The items; call ItemsChanged after changing them through this reference.
  TStrings& Items() { return *items_; }
  const TStrings& Items() const { return *items_; }
  void AddItem(const std::string& item);
  void ItemsChanged() { Changed(TChange::Items); }
  bool IsFocusable() const override { return true; }
  bool SetProperty(const std::string& name, const TFormValue& value) override;

  void UserEdited(const std::string& text);
  void UserSelected(int index);

 private:
  TStyle style_ = TStyle::csDropDown;
  std::string text_;
  int item_index_ = -1;
  TStringList* items_;  // owned
};

// A gauge: Progress clamped to MinValue .. MaxValue.
class TGauge : public TControl {
 public:
  using TControl::TControl;
  int MinValue() const { return min_; }
  int MaxValue() const { return max_; }
  int Progress() const { return progress_; }
  void SetMinValue(int value);
  void SetMaxValue(int value);
  void SetProgress(int value);
  // Paints at once; the value is already shown by the backend when it is set.
  void Repaint() { Changed(TChange::Value); }
  bool SetProperty(const std::string& name, const TFormValue& value) override;

 protected:
  int min_ = 0;
  int max_ = 100;
  int progress_ = 0;
};

// A progress bar: Position clamped to Min .. Max.
class TProgressBar : public TGauge {
 public:
  using TGauge::TGauge;
  int Min() const { return min_; }
  int Max() const { return max_; }
  int Position() const { return progress_; }
  void SetMin(int value) { SetMinValue(value); }
  void SetMax(int value) { SetMaxValue(value); }
  void SetPosition(int value) { SetProgress(value); }
  bool SetProperty(const std::string& name, const TFormValue& value) override;
};

// A memo's lines; each change is shown at once.
class TMemo;
class TMemoLines : public TStringList {
 public:
  explicit TMemoLines(TMemo* memo) : memo_(memo) {}
  int AddObject(const std::string& s, TObject* object) override;
  void InsertObject(int index, const std::string& s, TObject* object) override;
  void Delete(int index) override;
  void Clear() override;
  void SetStrings(int index, const std::string& s) override;

 private:
  TMemo* memo_;
};

// A multi-line text; this program's memos are read-only logs.
class TMemo : public TControl {
 public:
  explicit TMemo(TComponent* owner);
  ~TMemo() override;
  TStrings& Lines() { return *lines_; }
  const TStrings& Lines() const { return *lines_; }
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool value);
  void Repaint() { Changed(TChange::Lines); }
  bool IsFocusable() const override { return true; }
  bool SetProperty(const std::string& name, const TFormValue& value) override;

 private:
  friend class TMemoLines;
  TMemoLines* lines_;  // owned
  bool read_only_ = false;
};

// A frame drawn at a place; no input.
class TBevel : public TControl {
 public:
  using TControl::TControl;
  enum class TShape { bsBox, bsFrame };
  TShape Shape() const { return shape_; }
  bool SetProperty(const std::string& name, const TFormValue& value) override;

 private:
  TShape shape_ = TShape::bsBox;
};
