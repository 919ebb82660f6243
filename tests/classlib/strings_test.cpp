/*
 * Checks string lists, plain and sorted, in which each string can carry an object pointer. In a
 * plain list the caller picks the place; in a sorted one Add picks it, guided by the case rule and
 * the duplicate policy. The remaining tests cover conversion to and from text and copying between
 * lists. Results are mostly compared as a whole through All, so a string in the wrong place fails
 * as surely as a missing one.
 */
#include "classlib/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> All(const TStrings& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.Count(); ++i) out.push_back(list.Strings(i));
  return out;
}

using V = std::vector<std::string>;

TEST(StringListTest, UnsortedKeepsPlacesAndObjects) {
  TStringList list;
  // These live on the stack, so the list may only hold their addresses: freeing them in Delete or
  // Clear would be an error.
  TObject a, b;
  EXPECT_EQ(list.Add("one"), 0);
  EXPECT_EQ(list.AddObject("two", &a), 1);
  list.Insert(0, "zero");
  // Index 3 equals the count at this point, so this insert appends.
  list.InsertObject(3, "three", &b);
  EXPECT_EQ(All(list), (V{"zero", "one", "two", "three"}));
  EXPECT_EQ(list.Objects(2), &a);
  EXPECT_EQ(list.Objects(0), nullptr);
  EXPECT_EQ(list.IndexOfObject(&b), 3);
  EXPECT_EQ(list.IndexOf("TWO"), 2);  // ASCII case ignored
  EXPECT_EQ(list.IndexOf("four"), -1);
  list.SetStrings(1, "uno");
  list.SetObjects(1, &b);
  // The later strings move down by one, which leaves &b at 0 and at 2.
  list.Delete(0);
  EXPECT_EQ(All(list), (V{"uno", "two", "three"}));
  EXPECT_EQ(list.IndexOfObject(&b), 0);  // the first one
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

TEST(StringListTest, BadIndexesRaise) {
  TStringList list;
  list.Add("a");
  EXPECT_THROW(list.Strings(1), EStringListError);
  EXPECT_THROW(list.Strings(-1), EStringListError);
  EXPECT_THROW(list.Objects(1), EStringListError);
  EXPECT_THROW(list.SetObjects(1, nullptr), EStringListError);
  EXPECT_THROW(list.SetStrings(1, "x"), EStringListError);
  EXPECT_THROW(list.Delete(1), EStringListError);
  // An insert may go from 0 up to the count: with one string, 1 appends and 2 is out of range.
  EXPECT_THROW(list.Insert(2, "x"), EStringListError);
  EXPECT_THROW(list.Insert(-1, "x"), EListError);  // catchable as a list error
  EXPECT_NO_THROW(list.Insert(1, "end"));
  EXPECT_EQ(All(list), (V{"a", "end"}));
}

TEST(StringListTest, SortedAddsInOrderAndFindsByBisection) {
  TStringList list;
  for (const char* s : {"pear", "Apple", "fig", "banana", "cherry"}) list.Add(s);
  list.SetSorted(true);
  EXPECT_EQ(All(list), (V{"Apple", "banana", "cherry", "fig", "pear"}));
  EXPECT_EQ(list.Add("date"), 3);
  EXPECT_EQ(list.Add("zucchini"), 6);
  EXPECT_EQ(list.Add("_under"), 7);  // letters fold to upper case, and '_' comes after 'Z'
  EXPECT_EQ(All(list), (V{"Apple", "banana", "cherry", "date", "fig", "pear", "zucchini", "_under"}));
  // Looks up every string, so the bisection has to reach both ends as well as the middle.
  for (int i = 0; i < list.Count(); ++i) {
    SCOPED_TRACE(list.Strings(i));
    EXPECT_EQ(list.IndexOf(list.Strings(i)), i);
  }
  EXPECT_EQ(list.IndexOf("APPLE"), 0);
  int index = -1;
  // A miss still sets the index, to the place where the string would go: "coconut" belongs between
  // "cherry" at 2 and "date" at 3. "~" comes after everything, so its place is the count.
  EXPECT_FALSE(list.Find("coconut", index));
  EXPECT_EQ(index, 3);
  EXPECT_FALSE(list.Find("~", index));
  EXPECT_EQ(index, list.Count());
  EXPECT_EQ(list.IndexOf("coconut"), -1);
  // A place chosen by the caller could break the order that the bisection relies on, so both calls
  // are refused.
  EXPECT_THROW(list.Insert(0, "x"), EStringListError);
  EXPECT_THROW(list.SetStrings(0, "x"), EStringListError);
}

TEST(StringListTest, DuplicatePolicies) {
  TObject first, second;
  {
    TStringList list;
    list.SetSorted(true);
    EXPECT_EQ(list.AddObject("b", &first), 0);
    EXPECT_EQ(list.AddObject("B", &second), 0);  // dupIgnore (the default): the one there stays
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(list.Objects(0), &first);
  }
  {
    TStringList list;
    list.SetSorted(true);
    list.SetDuplicates(TDuplicates::dupError);
    list.Add("b");
    EXPECT_THROW(list.Add("b"), EStringListError);
    EXPECT_EQ(list.Count(), 1);
  }
  {
    TStringList list;
    list.SetSorted(true);
    list.SetDuplicates(TDuplicates::dupAccept);
    list.Add("a");
    list.Add("c");
    EXPECT_EQ(list.AddObject("b", &first), 1);
    EXPECT_EQ(list.AddObject("B", &second), 2);  // after its equal
    // Equal strings keep the order in which they came: b at 1, B at 2, this one at 3, and "c" has
    // moved to 4.
    EXPECT_EQ(list.Add("b"), 3);
    EXPECT_EQ(list.Objects(1), &first);
    EXPECT_EQ(list.Objects(2), &second);
    EXPECT_EQ(list.IndexOf("b"), 1);  // the first of the equal ones
    int index = 0;
    EXPECT_TRUE(list.Find("B", index));
    EXPECT_EQ(index, 1);
  }
}

TEST(StringListTest, CaseSensitiveSortsByByteValue) {
  TStringList list;
  list.SetCaseSensitive(true);
  for (const char* s : {"b", "B", "a", "\xC3\xA9", "A"}) list.Add(s);
  EXPECT_EQ(list.IndexOf("a"), 2);
  EXPECT_EQ(list.IndexOf("B"), 1);
  list.SetSorted(true);
  // Bytes count as unsigned, so the one starting with 0xC3 comes last; as signed chars they would
  // be negative and come first.
  EXPECT_EQ(All(list), (V{"A", "B", "a", "b", "\xC3\xA9"}));
  EXPECT_EQ(list.IndexOf("b"), 3);
  // From A, B, a, b the folded rule makes A equal to a and B equal to b. The earlier of each pair
  // stays in front.
  list.SetCaseSensitive(false);  // sorted again by the folded rule, stably
  EXPECT_EQ(All(list), (V{"A", "a", "B", "b", "\xC3\xA9"}));
}

TEST(StringsTest, TextSplitsEveryKindOfLineBreak) {
  TStringList list;
  // "\r\n" is one break, not two, so the pair of them after "four" encloses a single empty string.
  list.SetText("one\r\ntwo\nthree\rfour\r\n\r\nsix");
  EXPECT_EQ(All(list), (V{"one", "two", "three", "four", "", "six"}));
  // A break at the very end closes the last line and does not start an empty one.
  list.SetText("last\n");
  EXPECT_EQ(All(list), (V{"last"}));
  list.SetText("");
  EXPECT_EQ(list.Count(), 0);
  list.Add("a");
  list.Add("");
  // Every string gets a break, the last one too. Without it the empty string at the end would be
  // lost on the way back.
  EXPECT_EQ(list.Text(), "a\r\n\r\n");
  TStringList back;
  back.SetText(list.Text());
  EXPECT_EQ(All(back), All(list));
}

TEST(StringsTest, AssignAndAddStrings) {
  TObject o;
  TStringList source;
  source.AddObject("x", &o);
  source.Add("y");
  TStringList dest;
  dest.Add("old");
  dest.Assign(&source);
  EXPECT_EQ(All(dest), (V{"x", "y"}));
  EXPECT_EQ(dest.Objects(0), &o);
  // A copy that checked Count() anew after each added string would never finish.
  dest.AddStrings(dest);  // itself: copied once
  EXPECT_EQ(All(dest), (V{"x", "y", "x", "y"}));
  // Clearing the target before reading the source would empty both here.
  dest.Assign(&dest);
  EXPECT_EQ(dest.Count(), 4);

  TStringList sorted;
  sorted.SetSorted(true);
  sorted.Assign(&dest);  // goes through the sorted list's Add and its duplicate rule
  EXPECT_EQ(All(sorted), (V{"x", "y"}));

  TPersistent other;
  EXPECT_THROW(dest.Assign(&other), EConvertError);
  EXPECT_THROW(dest.Assign(nullptr), EConvertError);
}

}  // namespace
