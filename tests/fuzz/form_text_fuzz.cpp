// Form resources: the input is a form description as the resource generator and the loader read it.

#include <string>

#include "classlib/forms/formres.h"
#include "tests/fuzz/fuzz_target.h"

namespace jzfuzz {

namespace {

// Puts a backslash before each quote and backslash, so a"b is written as "a\"b". Every other byte,
// line breaks and zeros included, goes out as it is.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// The kind decides the marks around a value, so that the parser can tell the kinds apart again:
// items a and b give [a, b] as a set, but ("a", "b") as a list. An empty one gives [] or ().
std::string ValueText(const TFormValue& v) {
  switch (v.kind) {
    case TFormValue::TKind::Integer:
      return std::to_string(v.integer);
    case TFormValue::TKind::String:
      return Quoted(v.text);
    case TFormValue::TKind::Identifier:
      return v.text;
    case TFormValue::TKind::Set:
    case TFormValue::TKind::List: {
      const bool set = v.kind == TFormValue::TKind::Set;
      std::string out = set ? "[" : "(";
      for (std::size_t i = 0; i < v.items.size(); ++i)
        out += (i > 0 ? ", " : "") + (set ? v.items[i] : Quoted(v.items[i]));
      return out + (set ? "]" : ")");
    }
  }
  return "";
}

// The element in the layout's plainest form.
void Write(const TFormElement& e, std::string& out) {
  // Properties and children keep their order in the form, because Same compares them by position.
  out += e.class_name + " " + e.name + " {\n";
  for (const auto& [name, value] : e.properties) out += name + " = " + ValueText(value) + "\n";
  for (const TFormElement& child : e.children) Write(child, out);
  out += "}\n";
}

// Compares every field of a value whatever its kind, so both parses must also leave the fields a
// kind doesn't use alike.
bool Same(const TFormElement& a, const TFormElement& b) {
  if (a.class_name != b.class_name || a.name != b.name || a.properties.size() != b.properties.size() ||
      a.children.size() != b.children.size())
    return false;
  // The sizes were found equal above, so one index fits both sides.
  for (std::size_t i = 0; i < a.properties.size(); ++i) {
    const auto& [an, av] = a.properties[i];
    const auto& [bn, bv] = b.properties[i];
    if (an != bn || av.kind != bv.kind || av.integer != bv.integer || av.text != bv.text ||
        av.items != bv.items)
      return false;
  }
  for (std::size_t i = 0; i < a.children.size(); ++i)
    if (!Same(a.children[i], b.children[i])) return false;
  return true;
}

}  // namespace

int FuzzFormText(const std::uint8_t* data, std::size_t size) {
  if (size > 0x10000) return 0;
  TFormElement form;
  try {
    form = ParseFormText(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const EFormResourceError&) {
    // Only this exception counts as a refusal; one of another type leaves the entry uncaught.
    return 0;  // refused, as it may be
  }
  std::string text;
  Write(form, text);
  try {
    Check(Same(ParseFormText(text), form), "a parsed form written out parses to another form");
  } catch (const EFormResourceError&) {
    // Here a refusal breaks the oracle, since the text came from a form the parser had accepted.
    Check(false, "a parsed form written out does not parse");
  }
  return 0;
}

}  // namespace jzfuzz
