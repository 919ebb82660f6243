/*
 * Checks what is typed into an edit and lets Enter act as Tab in both controls. Text set by the
 * program and text read again on exit take the same path through SetText, which converts it by
 * edit type, stores it and sets the validity flag by which DoExit holds or releases the focus.
 * Partly typed dates and times share one completion routine that borrows the missing tail from a
 * formatted template. Key events go to a TPeltoKeys, which notes in KeyDown what AfterExit later
 * reports. Size and button changes end in LayoutButton, which derives both rectangles.
 */
#include "updater/VCtrlPe.h"

#include <algorithm>

#include "classlib/forms/formres.h"
#include "classlib/forms/forms.h"

namespace {

// The message of a failed conversion. The program's string resources hold no other text of this
// unit, so it is kept here rather than in a table of its own.
constexpr const char* kErrorText = " Chybný formát dat ";

constexpr std::size_t kMinButtonWidth = 15;

bool IsSeparatorChar(char c) {
  return c == '*' || c == '+' || c == ',' || c == '-' || c == '.' || c == '/' || c == ':' || c == '?';
}

// The part shared by CompleteDate and CompleteTime: the cut after more than 8 characters, the
// template, and the separator put in.
bool Complete(std::string& text, std::size_t cut, const std::string& templ, char sep) {
  std::string t = Trim(text);
  if (t.empty()) return true;
  // Measured against 8 for both, so a date text of 9 or 10 characters stays whole.
  if (t.size() > 8) t.resize(std::min(t.size(), cut));
  const int n = static_cast<int>(t.size());
  // Separators are unified before anything is measured by them. The second call counts the first
  // one again, already replaced, so sep has to be a character IsSeparatorChar knows.
  const int p1 = NormalizeSeparator(t, 1, sep);
  const int p2 = NormalizeSeparator(t, 2, sep);
  // Tested after the replacement, so with a dot as the date separator 5-3 passes as 5.3, while a
  // third foreign separator still fails.
  const bool digits = IsDateTimeText(t);
  std::string result;
  bool ok = false;
  // With the template 17.03.2024, 5 becomes 5.03.2024 and 170324 becomes 17.03.24. Six characters
  // are not checked for digits here; the conversion in SetText rejects what is no date. Three to
  // five characters without a separator fail.
  if (p1 == 0) {
    if (n <= 2 && digits) {
      result = t + sep + TextAfterFirstSeparator(templ);
      ok = true;
    } else if (n == 6) {
      result = t.substr(0, 2) + sep + t.substr(2, 2) + sep + t.substr(4, 2);
      ok = true;
    }
  } else if (p1 == 1) {
    // A text that begins with a separator stands for the whole template (today, or now).
    result = templ;
    ok = true;
  } else if (p2 == 0) {
    // Here 5.3 gains a separator and the year, 5.3.2024, while 5. already ends in a separator and
    // takes 03.2024 from the template.
    if (digits && n > p1) {
      result = t + sep + TextAfterSecondSeparator(templ);
      ok = true;
    } else if (digits && n == p1) {
      result = t + TextAfterFirstSeparator(templ);
      ok = true;
    }
  } else if (p2 > p1 + 1 && digits) {
    if (n > p2) {
      result = t;
      ok = true;
    } else if (n == p2) {
      result = t + TextAfterSecondSeparator(templ);
      ok = true;
    }
  }
  text = ok ? result : std::string();
  return ok;
}

}  // namespace

int NormalizeSeparator(std::string& t, int k, char c) {
  int seen = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (IsSeparatorChar(t[i]) && ++seen == k) {
      t[i] = c;
      return static_cast<int>(i) + 1;
    }
  }
  return 0;
}

int SeparatorPos(const std::string& t, int k) {
  int seen = 0;
  for (std::size_t i = 0; i < t.size(); ++i)
    if ((t[i] == DateSeparator || t[i] == TimeSeparator) && ++seen == k) return static_cast<int>(i) + 1;
  return 0;
}

std::string TextAfterFirstSeparator(const std::string& t) {
  const int p = SeparatorPos(t, 1);
  // The position counts from 1, so used as a zero-based index it lands just past the separator:
  // 17.03.2024 gives 3, and the text from there is 03.2024.
  return p == 0 ? std::string() : t.substr(static_cast<std::size_t>(p));
}

std::string TextAfterSecondSeparator(const std::string& t) {
  const int p = SeparatorPos(t, 2);
  return p == 0 ? std::string() : t.substr(static_cast<std::size_t>(p));
}

bool IsDateTimeText(const std::string& t) {
  return std::all_of(t.begin(), t.end(), [](char c) {
    return c == ' ' || (c >= '0' && c <= '9') || c == DateSeparator || c == TimeSeparator;
  });
}

bool CompleteDate(std::string& text, TDateTime date) {
  return Complete(text, 10, FormatDateTime(ShortDateFormat, date), DateSeparator);
}

bool CompleteTime(std::string& text, TDateTime moment) {
  return Complete(text, 8, FormatDateTime(LongTimeFormat, moment), TimeSeparator);
}

// ---------------------------------------------------------------------------------------------
// TEditPelto

TEditPelto::TEditPelto(TComponent* owner) : TEdit(owner), error_text_(kErrorText) {
  LayoutButton();
}

void TEditPelto::SetText(const std::string& text) {
  last_text_valid_ = true;
  const TDateTime today = Date();
  std::string t = text;
  try {
    switch (edit_type_) {
      case TEditType::ttString:
        break;
      case TEditType::ttInteger:
        // The conversion is called for its exception alone; the text stays as typed.
        if (!t.empty()) StrToInt(t);
        break;
      case TEditType::ttFloat:
        if (!t.empty() && float_precision_ != 0)
          t = FloatToStrFixed(StrToFloat(t), float_precision_, float_digits_);
        break;
      case TEditType::ttDate:
        if (t.empty() || t == blank_date_) {
          t = blank_date_;
        } else {
          // The result can go unread: a failed completion empties t, and StrToDate throws on an
          // empty text, which leads to the error box.
          CompleteDate(t, today);
          StrToDate(t);
        }
        break;
      case TEditType::ttTime:
        if (t.empty() || t == blank_time_) {
          t = blank_time_;
        } else {
          CompleteTime(t, today);
          StrToTime(t);
        }
        break;
    }
  } catch (const EConvertError&) {
    // The text is shown first, so the box stands over what it complains about.
    StoreText(t);
    // Set before the box opens, because the box is modal and code run while it is up may ask for
    // the validity.
    last_text_valid_ = false;
    MessageDlg(error_text_, TMsgDlgType::mtError, mbOK);
    return;
  }
  StoreText(t);
}

void TEditPelto::SetBlankDate(const std::string& value) {
  // Compared with the old blank before it is replaced; afterwards an edit still showing the old
  // blank would look like typed text and would not follow.
  const bool follow = edit_type_ == TEditType::ttDate && (Text().empty() || Text() == blank_date_);
  blank_date_ = value;
  if (follow) SetText(value);
}

void TEditPelto::SetBlankTime(const std::string& value) {
  const bool follow = edit_type_ == TEditType::ttTime && (Text().empty() || Text() == blank_time_);
  blank_time_ = value;
  if (follow) SetText(value);
}

void TEditPelto::SetAlignment(TAlignment alignment) {
  alignment_ = alignment;
  Changed(TChange::Style);
}

TAlignment TEditPelto::ShownAlignment() const {
  return Focused() ? TAlignment::taLeftJustify : alignment_;
}

bool TEditPelto::EmbeddedButton(TRect& bounds) const {
  bounds = button_bounds_;
  return button_visible_;
}

void TEditPelto::SetButtonVisible(bool visible) {
  button_visible_ = visible;
  LayoutButton();
}

void TEditPelto::SetButtonWidth(int width) {
  width = std::max(width, static_cast<int>(kMinButtonWidth));
  // The control's width wins over the minimum: in a control 10 wide the button is 10, not 15. A
  // later SetBounds does not apply this limit again.
  if (width > Width()) width = Width();
  button_width_ = width;
  LayoutButton();
}

void TEditPelto::SetGlyph(const std::string& glyph) {
  if (glyph.empty()) {
    glyph_ = "EditBtn";
    num_glyphs_ = 1;
  } else {
    glyph_ = glyph;
  }
  Changed(TChange::Style);
}

void TEditPelto::SetBounds(int left, int top, int width, int height) {
  TEdit::SetBounds(left, top, width, height);
  LayoutButton();
}

void TEditPelto::LayoutButton() {
  // The edit has a single border, with the system's new-style controls.
  const int w = button_visible_ ? button_width_ : 0;
  // At 100 wide with a button of 15, the button starts at 81 and the text gets the 81 before it;
  // with the button hidden, the text gets 96.
  button_bounds_ = TRect{Width() - w - 4, 0, w, Height() - 4};
  formatting_rect_ = TRect{0, 0, Width() - w - 4, Height()};
  Changed(TChange::Style);
}

// ---------------------------------------------------------------------------------------------
// TPeltoKeys

void TPeltoKeys::KeyDown(TObject* sender, std::uint16_t& key, TShiftState shift,
                         const TNotifyEvent& click_space) {
  if (key == VK_TAB) exit_by_tab = true;
  if (key == VK_RETURN && enter_is_tab) {
    // The key is a reference, so the caller goes on with Tab; the flag has to be set here because
    // the test above saw Enter.
    key = VK_TAB;
    exit_by_tab = true;
  }
  if (key == VK_SPACE && click_space) click_space(sender);
  // Overwritten at each key down, so on exit it holds the shift state of the last key, such as the
  // Tab that left.
  exit_shift_state = shift;
}

void TPeltoKeys::KeyUp(std::uint16_t& key) const {
  // The release is changed like the press, so the pair matches.
  if (key == VK_RETURN && enter_is_tab) key = VK_TAB;
}

void TPeltoKeys::AfterExit(TObject* sender, const TTabExitEvent& tab_exit) {
  if (exit_by_tab && tab_exit) tab_exit(sender, exit_shift_state);
  exit_by_tab = false;
}

void TEditPelto::ClickButton() {
  if (OnClickButton) OnClickButton(this);
}

void TEditPelto::KeyDown(std::uint16_t& key, TShiftState shift) {
  keys_.KeyDown(this, key, shift, OnClickSpace);
}

void TEditPelto::KeyUp(std::uint16_t& key, TShiftState) {
  keys_.KeyUp(key);
}

void TEditPelto::KeyPress(char32_t& key) {
  // KeyDown has already run the click handler, so the blank is kept out of the text.
  if (key == U' ' && OnClickSpace) {
    key = 0;
    return;
  }
  const bool number_like =
      edit_type_ == TEditType::ttFloat || edit_type_ == TEditType::ttDate || edit_type_ == TEditType::ttTime;
  if (convert_decimal_symbol_ && key == U',' && number_like) key = U'.';
  if (key == VK_RETURN) {
    // The form has acted on it as a dialog key already (its default button).
    key = 0;
    return;
  }
  if (edit_type_ == TEditType::ttString) return;
  const bool allowed = key == VK_BACK || key == U'+' || key == U',' || key == U'-' || key == U'.' ||
                       (key >= U'0' && key <= U'9') || key == static_cast<unsigned char>(DateSeparator) ||
                       key == static_cast<unsigned char>(TimeSeparator);
  if (!allowed) {
    key = 0;
    MessageBeep(0);
    return;
  }
  // In a typed date the dot can thus become a comma; NormalizeSeparator accepts either and puts
  // the date separator in its place.
  if (key == U',' || key == U'.') key = static_cast<unsigned char>(DecimalSeparator);
}

void TEditPelto::DoEnter() {
  SelectAll();
  Changed(TChange::Style);
}

bool TEditPelto::DoExit() {
  // Assigning the text to itself runs validation and completion on what was typed, and may open
  // the error box.
  SetText(Text());
  if (!last_text_valid_) return !CanFocus();  // the focus stays while the edit can take it
  Changed(TChange::Style);
  return true;
}

void TEditPelto::AfterExit() {
  keys_.AfterExit(this, OnTabExit);
}

namespace {

TAlignment AlignmentNamed(const std::string& name) {
  if (name == "taLeftJustify") return TAlignment::taLeftJustify;
  if (name == "taRightJustify") return TAlignment::taRightJustify;
  if (name == "taCenter") return TAlignment::taCenter;
  // Names match by exact case; an unknown one raises an error instead of silently taking a
  // default.
  throw EFormResourceError("Unknown value " + name + " of Alignment");
}

TEditType EditTypeNamed(const std::string& name) {
  static const std::pair<const char*, TEditType> kTypes[] = {{"ttString", TEditType::ttString},
                                                             {"ttInteger", TEditType::ttInteger},
                                                             {"ttFloat", TEditType::ttFloat},
                                                             {"ttDate", TEditType::ttDate},
                                                             {"ttTime", TEditType::ttTime}};
  for (const auto& [text, type] : kTypes)
    if (name == text) return type;
  throw EFormResourceError("Unknown value " + name + " of EditType");
}

}  // namespace

// Values go through the setters, so their side effects run in the order the properties arrive: a
// BlankDate that comes before EditType is stored but not shown. Other names fall to TEdit, whose
// answer is returned.
bool TEditPelto::SetProperty(const std::string& name, const TFormValue& value) {
  if (name == "EditType") {
    SetEditType(EditTypeNamed(value.AsIdentifier(name)));
  } else if (name == "FloatPrecision") {
    SetFloatPrecision(value.AsInteger(name));
  } else if (name == "FloatDigits") {
    SetFloatDigits(value.AsInteger(name));
  } else if (name == "BlankDate") {
    SetBlankDate(value.AsString(name));
  } else if (name == "BlankTime") {
    SetBlankTime(value.AsString(name));
  } else if (name == "ConvertDecimalSymbol") {
    SetConvertDecimalSymbol(value.AsBoolean(name));
  } else if (name == "EnterIsTab") {
    SetEnterIsTab(value.AsBoolean(name));
  } else if (name == "Alignment") {
    SetAlignment(AlignmentNamed(value.AsIdentifier(name)));
  } else if (name == "ButtonVisible") {
    SetButtonVisible(value.AsBoolean(name));
  } else if (name == "ButtonWidth") {
    SetButtonWidth(value.AsInteger(name));
  } else if (name == "Glyph") {
    SetGlyph(value.AsString(name));
  } else if (name == "NumGlyphs") {
    SetNumGlyphs(value.AsInteger(name));
  } else {
    return TEdit::SetProperty(name, value);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// TComboBoxPelto

void TComboBoxPelto::KeyDown(std::uint16_t& key, TShiftState shift) {
  keys_.KeyDown(this, key, shift, OnClickSpace);
}

void TComboBoxPelto::KeyUp(std::uint16_t& key, TShiftState) {
  keys_.KeyUp(key);
}

void TComboBoxPelto::KeyPress(char32_t& key) {
  if (key == U' ' && OnClickSpace) key = 0;
}

void TComboBoxPelto::AfterExit() {
  keys_.AfterExit(this, OnTabExit);
}

bool TComboBoxPelto::SetProperty(const std::string& name, const TFormValue& value) {
  if (name == "EnterIsTab") {
    SetEnterIsTab(value.AsBoolean(name));
    return true;
  }
  return TComboBox::SetProperty(name, value);
}

// Has to run before a form resource that names these classes is loaded.
void RegisterPeltoControls() {
  RegisterControlClass("TEditPelto", [](TComponent* owner) { return new TEditPelto(owner); });
  RegisterControlClass("TComboBoxPelto", [](TComponent* owner) { return new TComboBoxPelto(owner); });
}
