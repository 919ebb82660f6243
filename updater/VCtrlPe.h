#pragma once
// The updater's input controls: an edit typed as a string, integer, decimal number, date or
// time, with validation, completion of partly typed dates and times, an embedded button and
// alignment while unfocused; and a combo box. Both move on with Enter like Tab and report how
// they were left.

#include <cstdint>
#include <functional>
#include <string>

#include "classlib/forms/controls.h"
#include "classlib/sysutils.h"

enum class TEditType { ttString, ttInteger, ttFloat, ttDate, ttTime };

// The control was left by Tab or Enter, with the shift state held at that key.
using TTabExitEvent = std::function<void(TObject* sender, TShiftState shift)>;

// The key handling both controls share: Enter moves on like Tab, Space may stand for a click, and
// how the control was left (by Tab or Enter, with the shift state at that key) is kept for its
// exit report.
struct TPeltoKeys {
  bool enter_is_tab = true;
  bool exit_by_tab = false;
  TShiftState exit_shift_state = 0;

  void KeyDown(TObject* sender, std::uint16_t& key, TShiftState shift, const TNotifyEvent& click_space);
  void KeyUp(std::uint16_t& key) const;
  void AfterExit(TObject* sender, const TTabExitEvent& tab_exit);
};

// Helpers of the completion, pure functions of their arguments and the locale settings.
// Separator characters: * + , - . / : ?
// The position (from 1) of the k-th separator character of t, after replacing it by c; 0 and no
// change when t has fewer.
int NormalizeSeparator(std::string& t, int k, char c);
// The position (from 1) of the k-th character of t that is the date or the time separator; 0
// when fewer.
int SeparatorPos(const std::string& t, int k);
std::string TextAfterFirstSeparator(const std::string& t);
std::string TextAfterSecondSeparator(const std::string& t);
// Every character a blank, a digit, or the date or time separator (true for an empty text).
bool IsDateTimeText(const std::string& t);
// Completes a partly typed date in place from `date` (day; day and month; ddmmyy; a lone
// separator for the whole date). Returns whether it could; on failure the text becomes empty.
// A text of blanks only is left as it is and counts as complete.
bool CompleteDate(std::string& text, TDateTime date);
// The same for a time, from the time of `moment`.
bool CompleteTime(std::string& text, TDateTime moment);

// The edit. Setting Text (by the program, and on every exit) validates and completes it by
// EditType; a failed conversion shows ErrorText in an error box and marks the text invalid,
// and an exit with an invalid text keeps the focus.
class TEditPelto : public TEdit {
 public:
  explicit TEditPelto(TComponent* owner);

  void SetText(const std::string& text) override;

  TEditType EditType() const { return edit_type_; }
  void SetEditType(TEditType type) { edit_type_ = type; }
  int FloatPrecision() const { return float_precision_; }
  void SetFloatPrecision(int value) { float_precision_ = static_cast<std::uint8_t>(value); }
  int FloatDigits() const { return float_digits_; }
  void SetFloatDigits(int value) { float_digits_ = static_cast<std::uint8_t>(value); }
  const std::string& BlankDate() const { return blank_date_; }
  void SetBlankDate(const std::string& value);
  const std::string& BlankTime() const { return blank_time_; }
  void SetBlankTime(const std::string& value);
  bool ConvertDecimalSymbol() const { return convert_decimal_symbol_; }
  void SetConvertDecimalSymbol(bool value) { convert_decimal_symbol_ = value; }
  bool EnterIsTab() const { return keys_.enter_is_tab; }
  void SetEnterIsTab(bool value) { keys_.enter_is_tab = value; }
  TAlignment Alignment() const { return alignment_; }
  void SetAlignment(TAlignment alignment);
  TAlignment ShownAlignment() const override;
  bool EmbeddedButton(TRect& bounds) const override;
  TRect TextArea() const override { return formatting_rect_; }
  void EmbeddedButtonClicked() override { ClickButton(); }

  bool ButtonVisible() const { return button_visible_; }
  void SetButtonVisible(bool visible);
  int ButtonWidth() const { return button_width_; }
  // Raised to 15 at least, lowered to the control's width at most.
  void SetButtonWidth(int width);
  // The picture of the button: the name of a bitmap resource; empty restores "EditBtn" and one
  // image.
  const std::string& Glyph() const { return glyph_; }
  void SetGlyph(const std::string& glyph);
  int NumGlyphs() const { return num_glyphs_; }
  void SetNumGlyphs(int count) { num_glyphs_ = count; }
  // The embedded button's bounds within the edit (width 0 while hidden) and the rectangle the
  // text is kept in, so that it never runs under the button.
  TRect ButtonBounds() const { return button_bounds_; }
  TRect FormattingRect() const { return formatting_rect_; }
  // The embedded button was clicked.
  void ClickButton();

  // Whether the last assignment of Text passed validation (kept per control).
  bool LastTextValid() const { return last_text_valid_; }
  bool ExitByTab() const { return keys_.exit_by_tab; }
  TShiftState ExitShiftState() const { return keys_.exit_shift_state; }
  // " Chybný formát dat ", the text of the error box.
  const std::string& ErrorText() const { return error_text_; }

  TTabExitEvent OnTabExit;
  TNotifyEvent OnClickButton;
  TNotifyEvent OnClickSpace;

  void SetBounds(int left, int top, int width, int height) override;
  void KeyDown(std::uint16_t& key, TShiftState shift) override;
  void KeyUp(std::uint16_t& key, TShiftState shift) override;
  void KeyPress(char32_t& key) override;
  void DoEnter() override;
  bool DoExit() override;
  void AfterExit() override;
  bool SetProperty(const std::string& name, const class TFormValue& value) override;

 private:
  void LayoutButton();

  TEditType edit_type_ = TEditType::ttString;
  std::uint8_t float_precision_ = 0;
  std::uint8_t float_digits_ = 0;
  std::string blank_date_;
  std::string blank_time_;
  bool convert_decimal_symbol_ = false;
  TPeltoKeys keys_;
  TAlignment alignment_ = TAlignment::taLeftJustify;
  bool button_visible_ = false;
  int button_width_ = 15;
  std::string glyph_ = "EditBtn";
  int num_glyphs_ = 1;
  TRect button_bounds_;
  TRect formatting_rect_;
  bool last_text_valid_ = true;
  std::string error_text_;
};

// The combo box, with Enter as Tab and exit reporting.
class TComboBoxPelto : public TComboBox {
 public:
  using TComboBox::TComboBox;

  bool EnterIsTab() const { return keys_.enter_is_tab; }
  void SetEnterIsTab(bool value) { keys_.enter_is_tab = value; }
  bool ExitByTab() const { return keys_.exit_by_tab; }
  TShiftState ExitShiftState() const { return keys_.exit_shift_state; }

  TTabExitEvent OnTabExit;
  TNotifyEvent OnClickSpace;

  void KeyDown(std::uint16_t& key, TShiftState shift) override;
  void KeyUp(std::uint16_t& key, TShiftState shift) override;
  void KeyPress(char32_t& key) override;
  void AfterExit() override;
  bool SetProperty(const std::string& name, const class TFormValue& value) override;

 private:
  TPeltoKeys keys_;
};

// Makes the two classes known to the form resources.
void RegisterPeltoControls();
