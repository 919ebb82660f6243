#pragma once
// The class library's string lists: the abstract list of strings with an object each, and the
// list kept in memory, optionally sorted with a policy for duplicates.

#include <string>
#include <string_view>
#include <vector>

#include "classlib/classes.h"

// An index outside a string list, an insertion into a sorted list or a refused duplicate.
class EStringListError : public EListError {
 public:
  using EListError::EListError;
};

// Strings with an object each. The objects are not owned: the list never frees them.
// Indexes run from 0 to Count() - 1; any other raises EStringListError.
// Thread: one thread at a time.
class TStrings : public TPersistent {
 public:
  virtual int Count() const = 0;
  virtual std::string Strings(int index) const = 0;
  virtual void SetStrings(int index, const std::string& s) = 0;
  virtual TObject* Objects(int index) const = 0;
  virtual void SetObjects(int index, TObject* object) = 0;

  // Return the index the string got.
  int Add(const std::string& s) { return AddObject(s, nullptr); }
  virtual int AddObject(const std::string& s, TObject* object);
  // REQUIRES of callers: 0 <= index <= Count().
  void Insert(int index, const std::string& s) { InsertObject(index, s, nullptr); }
  virtual void InsertObject(int index, const std::string& s, TObject* object) = 0;
  virtual void Delete(int index) = 0;
  virtual void Clear() = 0;

  // The first index of the string, compared as the list compares (see TStringList), or -1.
  virtual int IndexOf(const std::string& s) const;
  int IndexOfObject(const TObject* object) const;
  void AddStrings(const TStrings& strings);

  // Each string followed by a line break (CR LF, as on the class library's original platform).
  std::string Text() const;
  // Replaces the contents with the lines of text; CR LF, LF and a lone CR each end a line, and a
  // break at the very end adds no empty line.
  void SetText(std::string_view text);

  // Copies strings and objects from another string list; anything else as TPersistent.
  void Assign(const TPersistent* source) override;

 protected:
  // Compares as the list's IndexOf does: without regard to ASCII case here.
  virtual int CompareStrings(const std::string& a, const std::string& b) const;
  [[noreturn]] void IndexError(int index) const;
};

enum class TDuplicates { dupIgnore, dupAccept, dupError };

// A string list in memory. Unsorted, strings keep their places. Sorted, Add puts each string in
// order and IndexOf searches by bisection; what a duplicate does is Duplicates():
// dupIgnore keeps the one there (Add returns its index), dupAccept adds it after the equal ones,
// dupError raises EStringListError. Comparison ignores ASCII case unless CaseSensitive; other
// bytes (UTF-8 sequences) compare by value.
class TStringList : public TStrings {
 public:
  int Count() const override { return static_cast<int>(items_.size()); }
  std::string Strings(int index) const override;
  // Raises EStringListError on a sorted list.
  void SetStrings(int index, const std::string& s) override;
  TObject* Objects(int index) const override;
  void SetObjects(int index, TObject* object) override;

  int AddObject(const std::string& s, TObject* object) override;
  // Raises EStringListError on a sorted list, or for an index outside 0..Count().
  void InsertObject(int index, const std::string& s, TObject* object) override;
  void Delete(int index) override;
  void Clear() override { items_.clear(); }
  int IndexOf(const std::string& s) const override;

  // On a sorted list: true and the index of the first equal string, or false and the index where
  // the string would go. On an unsorted list the answer is meaningless, as the bisection is.
  bool Find(const std::string& s, int& index) const;
  // Sorts stably (equal strings keep their order).
  void Sort();

  bool Sorted() const { return sorted_; }
  // Switching sorting on sorts the list.
  void SetSorted(bool sorted);
  TDuplicates Duplicates() const { return duplicates_; }
  void SetDuplicates(TDuplicates duplicates) { duplicates_ = duplicates; }
  bool CaseSensitive() const { return case_sensitive_; }
  // A sorted list is sorted again by the new rule.
  void SetCaseSensitive(bool case_sensitive);

 protected:
  int CompareStrings(const std::string& a, const std::string& b) const override;

 private:
  struct Item {
    std::string text;
    TObject* object;  // not owned; may be null
  };
  void CheckIndex(int index) const;

  std::vector<Item> items_;
  bool sorted_ = false;
  TDuplicates duplicates_ = TDuplicates::dupIgnore;
  bool case_sensitive_ = false;
};
