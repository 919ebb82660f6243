// The parser of form descriptions; shared with the build-time generator of form resources.
#include "classlib/forms/formres.h"

#include <cctype>

// ---------------------------------------------------------------------------------------------
// Values

namespace {

[[noreturn]] void WrongKind(const std::string& property, const char* wanted) {
  throw EFormResourceError("The value of " + property + " must be " + wanted);
}

}  // namespace

// The cast loses nothing for parsed text, since Parser::Value refuses magnitudes above
// 1,000,000,000.
int TFormValue::AsInteger(const std::string& property) const {
  if (kind != TKind::Integer) WrongKind(property, "an integer");
  return static_cast<int>(integer);
}

const std::string& TFormValue::AsString(const std::string& property) const {
  if (kind != TKind::String) WrongKind(property, "a string");
  return text;
}

const std::string& TFormValue::AsIdentifier(const std::string& property) const {
  if (kind != TKind::Identifier) WrongKind(property, "a name");
  return text;
}

// Only the exact lower-case words count; TRUE or a quoted "true" raises. WrongKind never returns,
// so the function cannot fall off its end.
bool TFormValue::AsBoolean(const std::string& property) const {
  if (kind == TKind::Identifier && text == "true") return true;
  if (kind == TKind::Identifier && text == "false") return false;
  WrongKind(property, "true or false");
}

// ---------------------------------------------------------------------------------------------
// Parser

namespace {

// Reads one line at a time. at_ is the reading position and line_end_ the end of the current line,
// which the scanning methods do not pass; next_ is where the following line starts. Every syntax
// error leaves as an exception from Fail, so a caller gets a whole tree or none.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Keeps the elements not yet closed on a stack: empty before and after the form, one entry
  // inside the form, two inside a control. A line that starts with a name is a property if '='
  // follows, otherwise it opens an element.
  TFormElement Parse() {
    std::vector<TFormElement*> open;
    TFormElement root;
    bool have_root = false;
    while (NextLine()) {
      if (Peek() == '}') {
        ++at_;
        ExpectEnd();
        if (open.empty()) Fail("a closing brace with nothing open");
        open.pop_back();
        continue;
      }
      const std::string first = Identifier("a class or property name");
      SkipBlanks();
      if (Peek() == '=') {
        ++at_;
        if (open.empty()) Fail("a property outside any element");
        TFormValue value = Value();
        ExpectEnd();
        // Property names are compared exactly, so Width and width may both be given, unlike
        // control names, which ignore case.
        for (const auto& [name, v] : open.back()->properties)
          if (name == first) Fail("property " + first + " given twice");
        open.back()->properties.emplace_back(first, std::move(value));
        continue;
      }
      TFormElement element;
      element.class_name = first;
      element.name = Identifier("an element name");
      element.line = line_;
      SkipBlanks();
      if (Peek() != '{') Fail("'{' expected after the element's name");
      ++at_;
      ExpectEnd();
      if (open.empty()) {
        if (have_root) Fail("a second form in one resource");
        root = std::move(element);
        have_root = true;
        open.push_back(&root);
      } else if (open.size() == 1) {
        for (const TFormElement& other : root.children)
          if (SameName(other.name, element.name)) Fail("a second control named " + element.name);
        // push_back may move the earlier children, but with one entry open no pointer to a child
        // is held, so only the new child's address has to be taken afterwards.
        root.children.push_back(std::move(element));
        open.push_back(&root.children.back());
      } else {
        Fail("controls do not hold controls");
      }
    }
    if (!have_root) Fail("no form");
    if (!open.empty()) Fail("the form is not closed");
    return root;
  }

 private:
  static bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }

  [[noreturn]] void Fail(const std::string& what) const {
    throw EFormResourceError("Form resource line " + std::to_string(line_) + ": " + what);
  }

  // The zero character at the line's end matches none of the characters callers test for, so they
  // need no bounds check of their own.
  char Peek() const { return at_ < line_end_ ? text_[at_] : '\0'; }

  void SkipBlanks() {
    while (at_ < line_end_ && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r')) ++at_;
  }

  // Moves to the next line that holds something; false at the end.
  bool NextLine() {
    while (next_ < text_.size()) {
      at_ = next_;
      const std::size_t eol = text_.find('\n', next_);
      line_end_ = eol == std::string_view::npos ? text_.size() : eol;
      // For a last line without a newline this is one past the text's size, which the loop
      // condition takes as the end.
      next_ = line_end_ + 1;
      ++line_;
      SkipBlanks();
      // A '#' starts a comment only as the first non-blank character; after a value it makes
      // ExpectEnd fail. Skipped lines are still counted for error messages.
      if (at_ < line_end_ && text_[at_] != '#') return true;
    }
    return false;
  }

  void ExpectEnd() {
    SkipBlanks();
    if (at_ != line_end_) Fail("unexpected text at the end of the line");
  }

  std::string Identifier(const char* what) {
    SkipBlanks();
    const std::size_t start = at_;
    while (at_ < line_end_ && (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_'))
      ++at_;
    if (at_ == start || std::isdigit(static_cast<unsigned char>(text_[start])))
      Fail(std::string(what) + " expected");
    return std::string(text_.substr(start, at_ - start));
  }

  // The caller has checked for the opening quote. Bytes from 0x80 up pass unchanged, so UTF-8 text
  // survives, while a tab or any other byte below 0x20 is refused.
  std::string String() {
    ++at_;  // the opening quote
    std::string out;
    while (true) {
      if (at_ >= line_end_) Fail("a string is not closed on its line");
      const char c = text_[at_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (at_ >= line_end_ || (text_[at_] != '"' && text_[at_] != '\\'))
          Fail("only \\\" and \\\\ may follow a backslash");
        out += text_[at_++];
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) Fail("a control character in a string");
      out += c;
    }
  }

  TFormValue Value() {
    SkipBlanks();
    TFormValue value;
    const char c = Peek();
    if (c == '"') {
      value.kind = TFormValue::TKind::String;
      value.text = String();
    } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      value.kind = TFormValue::TKind::Integer;
      const bool negative = c == '-';
      if (negative) ++at_;
      const std::size_t start = at_;
      long long v = 0;
      while (at_ < line_end_ && std::isdigit(static_cast<unsigned char>(text_[at_]))) {
        v = v * 10 + (text_[at_++] - '0');
        // Checked after each digit, so v cannot overflow: from at most 1,000,000,000 one more
        // digit gives at most 10,000,000,009. 1000000000 is accepted and 1000000001 is not.
        if (v > 1'000'000'000) Fail("an integer out of range");
      }
      if (at_ == start) Fail("digits expected");
      value.integer = negative ? -v : v;
    } else if (c == '[' || c == '(') {
      const bool set = c == '[';
      const char close = set ? ']' : ')';
      value.kind = set ? TFormValue::TKind::Set : TFormValue::TKind::List;
      ++at_;
      SkipBlanks();
      // Only an empty list may close here; after a comma another item is required, so [a,] fails.
      if (Peek() == close) {
        ++at_;
        return value;
      }
      while (true) {
        SkipBlanks();
        if (set) {
          value.items.push_back(Identifier("a set member"));
        } else {
          if (Peek() != '"') Fail("a string expected in the list");
          value.items.push_back(String());
        }
        SkipBlanks();
        if (Peek() == close) {
          ++at_;
          return value;
        }
        if (Peek() != ',') Fail("',' or the list's end expected");
        ++at_;
      }
    } else {
      // Any other start lands here, including nothing after the '=', which Identifier reports as a
      // missing value.
      value.kind = TFormValue::TKind::Identifier;
      value.text = Identifier("a value");
    }
    return value;
  }

  std::string_view text_;
  std::size_t next_ = 0;
  std::size_t at_ = 0;
  std::size_t line_end_ = 0;
  int line_ = 0;
};

}  // namespace

TFormElement ParseFormText(std::string_view text) {
  return Parser(text).Parse();
}
