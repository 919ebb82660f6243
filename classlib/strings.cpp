/*
 * Implements string lists in two layers. The abstract list builds searching, bulk adding, text
 * conversion and assignment out of virtual calls, and the in-memory list supplies those calls over
 * one vector of string and object pairs. Its strings are compared through its CompareStrings, so
 * the sort order, the bisection and the duplicate check agree only while the vector is sorted
 * again whenever that rule changes.
 */
#include "classlib/strings.h"

#include <algorithm>

namespace {

// The first differing byte decides; if one string is a prefix of the other, the shorter comes
// first, so "ab" sorts before "abc". Bytes compare unsigned, which puts UTF-8 sequences after
// ASCII even where char is signed. Folding goes to upper case, so '_' sorts after 'a' when folding
// but before it otherwise.
int CompareBytes(const std::string& a, const std::string& b, bool fold) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (fold) {
      if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 'a' + 'A');
      if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 'a' + 'A');
    }
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

int TStrings::AddObject(const std::string& s, TObject* object) {
  // Taken before the insertion; afterwards the count would be one past the new item.
  int index = Count();
  InsertObject(index, s, object);
  return index;
}

int TStrings::CompareStrings(const std::string& a, const std::string& b) const {
  return CompareBytes(a, b, true);
}

void TStrings::IndexError(int index) const {
  throw EStringListError("String list index " + std::to_string(index) + " lies outside 0 to " +
                         std::to_string(Count() - 1));
}

int TStrings::IndexOf(const std::string& s) const {
  for (int i = 0, n = Count(); i < n; ++i) {
    if (CompareStrings(Strings(i), s) == 0) return i;
  }
  return -1;
}

int TStrings::IndexOfObject(const TObject* object) const {
  for (int i = 0, n = Count(); i < n; ++i) {
    if (Objects(i) == object) return i;
  }
  return -1;
}

void TStrings::AddStrings(const TStrings& strings) {
  // Counted first: adding a list to itself copies it once.
  int n = strings.Count();
  for (int i = 0; i < n; ++i) AddObject(strings.Strings(i), strings.Objects(i));
}

std::string TStrings::Text() const {
  std::string out;
  for (int i = 0, n = Count(); i < n; ++i) {
    out += Strings(i);
    out += "\r\n";
  }
  return out;
}

void TStrings::SetText(std::string_view text) {
  // The lines go in through Add, so a sorted list puts them in order and applies its duplicate
  // policy to them.
  Clear();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      Add(std::string(text.substr(start)));
      break;
    }
    Add(std::string(text.substr(start, end - start)));
    start = end + 1;
    // Steps over the LF of a CR LF pair, which would otherwise add an empty line. "a\r\n\nb" gives
    // "a", "" and "b".
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
}

void TStrings::Assign(const TPersistent* source) {
  if (auto* strings = dynamic_cast<const TStrings*>(source)) {
    // Without this test, Clear would empty the source before it is copied.
    if (strings == this) return;
    Clear();
    AddStrings(*strings);
    return;
  }
  TPersistent::Assign(source);
}

// ---------------------------------------------------------------------------------------------

void TStringList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) IndexError(index);
}

std::string TStringList::Strings(int index) const {
  CheckIndex(index);
  return items_[static_cast<std::size_t>(index)].text;
}

void TStringList::SetStrings(int index, const std::string& s) {
  if (sorted_) throw EStringListError("A sorted string list cannot take a string at a chosen place");
  CheckIndex(index);
  items_[static_cast<std::size_t>(index)].text = s;
}

TObject* TStringList::Objects(int index) const {
  CheckIndex(index);
  return items_[static_cast<std::size_t>(index)].object;
}

// Allowed on a sorted list too, since objects play no part in the order.
void TStringList::SetObjects(int index, TObject* object) {
  CheckIndex(index);
  items_[static_cast<std::size_t>(index)].object = object;
}

int TStringList::CompareStrings(const std::string& a, const std::string& b) const {
  return CompareBytes(a, b, !case_sensitive_);
}

// In "a", "b", "b", "c" the search for "b" hits index 1, moves high to 0, then low to 1, and ends
// with index 1. An empty list gives false and index 0.
bool TStringList::Find(const std::string& s, int& index) const {
  int low = 0;
  int high = Count() - 1;
  bool found = false;
  while (low <= high) {
    int middle = low + (high - low) / 2;
    int c = CompareStrings(items_[static_cast<std::size_t>(middle)].text, s);
    if (c < 0) {
      low = middle + 1;
    } else {
      high = middle - 1;
      // Going on to the left finds the first of several equal strings.
      if (c == 0) found = true;
    }
  }
  index = low;
  return found;
}

int TStringList::AddObject(const std::string& s, TObject* object) {
  if (!sorted_) {
    items_.push_back(Item{s, object});
    return Count() - 1;
  }
  int index = 0;
  if (Find(s, index)) {
    switch (duplicates_) {
      case TDuplicates::dupIgnore:
        // The new object is dropped along with the string; the stored item keeps its own.
        return index;
      case TDuplicates::dupError:
        throw EStringListError("The sorted string list already holds \"" + s + "\"");
      case TDuplicates::dupAccept:
        // After the equal ones, so equal strings keep the order they came in.
        while (index < Count() && CompareStrings(items_[static_cast<std::size_t>(index)].text, s) == 0)
          ++index;
        break;
    }
  }
  items_.insert(items_.begin() + index, Item{s, object});
  return index;
}

void TStringList::InsertObject(int index, const std::string& s, TObject* object) {
  if (sorted_) throw EStringListError("A sorted string list cannot take a string at a chosen place");
  if (index < 0 || index > Count()) IndexError(index);
  items_.insert(items_.begin() + index, Item{s, object});
}

void TStringList::Delete(int index) {
  CheckIndex(index);
  items_.erase(items_.begin() + index);
}

int TStringList::IndexOf(const std::string& s) const {
  // The linear search still calls this class's CompareStrings, so case sensitivity counts here as
  // well.
  if (!sorted_) return TStrings::IndexOf(s);
  int index = 0;
  return Find(s, index) ? index : -1;
}

void TStringList::Sort() {
  std::stable_sort(items_.begin(), items_.end(),
                   [this](const Item& a, const Item& b) { return CompareStrings(a.text, b.text) < 0; });
}

void TStringList::SetSorted(bool sorted) {
  // Duplicates already in the list stay; the policy acts only on later additions.
  if (sorted && !sorted_) Sort();
  sorted_ = sorted;
}

void TStringList::SetCaseSensitive(bool case_sensitive) {
  case_sensitive_ = case_sensitive;
  // The old order may not suit the new rule, and Find would miss strings: "a", "B" must become
  // "B", "a" once case counts.
  if (sorted_) Sort();
}
