/*
 * Checks the index helper registry, the keys that helpers build from field images, and the
 * multi-field keys that TjzIndexKey assembles with them. Small builders turn text into
 * short-string images (a length byte, then the characters) and records, which then pass through
 * BuildKey and Compare. The tests share the process-wide registry and count on its two start-up
 * helpers, so a test that changes it has to put them back. The dictionary is built anew for each
 * test.
 */
#include "engine-storage/jzsrixhl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/jzllexcp.h"
#include "platform/bytes.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string KeyAt(int i) {
  return std::string(static_cast<TjzSrIndexHelper*>(IndexHelperRegistry->Items(i))->KeyString());
}

// Length is one more than Units because the image starts with a length byte: 20 characters need 21
// bytes.
FieldDescriptor ShortStringField(int units) {
  FieldDescriptor f;
  f.FieldType = 46;
  f.Units = units;
  f.Length = units + 1;
  return f;
}

// The length must be at least the text's size plus one, or the copy runs past the buffer. "ABD"
// with 11 gives 3, 'A', 'B', 'D' and seven zeros.
Bytes ShortImage(const std::string& s, int length) {
  Bytes b(static_cast<std::size_t>(length), 0);
  b[0] = static_cast<unsigned char>(s.size());
  std::memcpy(b.data() + 1, s.data(), s.size());
  return b;
}

std::string KeyText(const Bytes& key) {
  return std::string(reinterpret_cast<const char*>(key.data()) + 1, key[0]);
}

TEST(IndexHelperRegistryTest, HoldsTheTwoBuiltInHelpersAfterStartUp) {
  ASSERT_NE(IndexHelperRegistry, nullptr);
  ASSERT_EQ(IndexHelperRegistry->Count(), 2);
  EXPECT_EQ(KeyAt(0), "");
  EXPECT_EQ(KeyAt(1), "NumbersOnly");
  TjzSrIndexHelper* numbers = FindIndexHelper("numbersonly");
  ASSERT_NE(numbers, nullptr);
  EXPECT_EQ(&numbers->HelperClass(), &TjzSrNumbersOnlyIH::Class());
  EXPECT_TRUE(numbers->FieldTypes().test(46));
  EXPECT_TRUE(numbers->FieldTypes().test(47));
  EXPECT_EQ(numbers->FieldTypes().count(), 2u);
  TjzSrIndexHelper* plain = FindIndexHelper("");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->FieldTypes().count(), 24u);  // 0 ... 17 and 45 ... 50
  for (int t = 18; t <= 25; ++t) EXPECT_FALSE(plain->FieldTypes().test(static_cast<std::size_t>(t)));
  EXPECT_EQ(FindIndexHelper("Nope"), nullptr);
}

TEST(IndexHelperRegistryTest, RefusesADuplicateNameInAnyCase) {
  try {
    RegisterIndexHelper(TjzSrNumbersOnlyIH::Class(), "numbersonly", {}, {});
    FAIL() << "nothing raised";
  } catch (const EjzServerException& e) {
    EXPECT_EQ(e.ErrorCode(), 343);
    EXPECT_EQ(e.Message(), "Index helper [numbersonly] is already registered.");
  }
  EXPECT_EQ(IndexHelperRegistry->Count(), 2);
  // The refused call passed an empty type set; two types here show that the existing entry was not
  // overwritten.
  EXPECT_EQ(FindIndexHelper("NumbersOnly")->FieldTypes().count(), 2u);
}

// A helper class whose Initialize fails, and one that descends from NumbersOnly.
class FailingHelper : public TjzSrIndexHelper {
 public:
  using TjzSrIndexHelper::TjzSrIndexHelper;
  static const TjzSrIndexHelperClass& Class() {
    // The descriptor holds a name, the parent's descriptor and a factory. The parent link is what
    // ties a class to its ancestors when one of them is unregistered.
    static const TjzSrIndexHelperClass c = {
        "FailingHelper", &TjzSrIndexHelper::Class(),
        [](std::string_view n) -> TjzSrIndexHelper* { return new FailingHelper(n); }};
    return c;
  }
  const TjzSrIndexHelperClass& HelperClass() const override { return Class(); }
  void Initialize(const TVarRecs& args) override { throw EConvertError("bad argument"); }
};

class DigitsHelper : public TjzSrNumbersOnlyIH {
 public:
  using TjzSrNumbersOnlyIH::TjzSrNumbersOnlyIH;
  static const TjzSrIndexHelperClass& Class() {
    static const TjzSrIndexHelperClass c = {
        "DigitsHelper", &TjzSrNumbersOnlyIH::Class(),
        [](std::string_view n) -> TjzSrIndexHelper* { return new DigitsHelper(n); }};
    return c;
  }
  const TjzSrIndexHelperClass& HelperClass() const override { return Class(); }
};

TEST(IndexHelperRegistryTest, AFailedInitializeLeavesNoHelper) {
  // Initialize runs on an object the factory has already made, so registration must let the error
  // through and still leave no entry under the name.
  EXPECT_THROW(RegisterIndexHelper(FailingHelper::Class(), "Failing", {}, {1}), EConvertError);
  EXPECT_EQ(FindIndexHelper("Failing"), nullptr);
  EXPECT_EQ(IndexHelperRegistry->Count(), 2);
}

TEST(IndexHelperRegistryTest, UnregisteringAClassTakesItsDescendantsToo) {
  RegisterIndexHelper(DigitsHelper::Class(), "Digits", {}, {});
  RegisterIndexHelper(TjzSrIndexHelper::Class(), "Plain2", {}, {});
  ASSERT_EQ(IndexHelperRegistry->Count(), 4);
  // Goes by class, not by name: of the four helpers, Digits and NumbersOnly go, while Plain2 and
  // the unnamed one, made from the base class, stay.
  UnregisterIndexHelper(TjzSrNumbersOnlyIH::Class());
  EXPECT_EQ(FindIndexHelper("Digits"), nullptr);
  EXPECT_EQ(FindIndexHelper("NumbersOnly"), nullptr);
  EXPECT_NE(FindIndexHelper("Plain2"), nullptr);
  EXPECT_NE(FindIndexHelper(""), nullptr);
  // The base class takes everything, NumbersOnly's kind included.
  RegisterIndexHelper(DigitsHelper::Class(), "Digits", {}, {});
  UnregisterIndexHelper(TjzSrIndexHelper::Class());
  EXPECT_EQ(IndexHelperRegistry->Count(), 0);

  // Back to the start-up state for the other tests.
  EngineFieldTypeSet all;
  for (int t = 0; t <= 17; ++t) all.set(static_cast<std::size_t>(t));
  for (int t = 45; t <= 50; ++t) all.set(static_cast<std::size_t>(t));
  EngineFieldTypeSet strings;
  strings.set(46);
  strings.set(47);
  RegisterIndexHelper(TjzSrIndexHelper::Class(), "", all, {});
  RegisterIndexHelper(TjzSrNumbersOnlyIH::Class(), "NumbersOnly", strings, {});
  ASSERT_EQ(IndexHelperRegistry->Count(), 2);
}

TEST(IndexHelperKeysTest, NumbersOnlyKeepsDigitsUpToTheLimit) {
  TjzSrIndexHelper* helper = FindIndexHelper("NumbersOnly");
  ASSERT_NE(helper, nullptr);
  const FieldDescriptor field = ShortStringField(20);
  // The length limits the characters kept, not those read: with 3, "+420 601-23" gives "420"
  // although the plus sign is passed over first. A negative length means the field's Units, and 0
  // gives an empty key. The literal with the 0xFE character is split because the 2 would otherwise
  // be read as part of the hex escape.
  const struct {
    const char* name;
    std::string source;
    int length;
    std::string key;
  } cases[] = {
      {"limit 20", "+420 601-23", 20, "42060123"},
      {"limit 3", "+420 601-23", 3, "420"},
      {"no digits", "abc-def", 20, ""},
      {"whole field: Units", "1a2b3c", -1, "123"},
      {"character 254 kept",
       "1\xFE"
       "2",
       20,
       "1\xFE"
       "2"},
      {"limit 0", "123", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes source = ShortImage(c.source, field.Length);
    // The filler makes a missing length byte show: an empty key must still store 0 in byte 0, or
    // 0xAA would be read as a length of 170.
    Bytes key(static_cast<std::size_t>(field.Length), 0xAA);
    helper->BuildKey(source.data(), key.data(), field, c.length);
    EXPECT_EQ(KeyText(key), c.key);
  }
  // A length byte that claims more than the field holds reads only the field.
  Bytes source = ShortImage("12345", 6);
  // The length byte and Units both claim 200, but Length is 6, which leaves five characters after
  // the length byte. Both buffers are 6 bytes, so going by either claim would run past them.
  source[0] = 200;
  FieldDescriptor small = ShortStringField(5);
  small.Units = 200;
  Bytes key(6, 0);
  helper->BuildKey(source.data(), key.data(), small, -1);
  EXPECT_EQ(KeyText(key), "12345");
}

TEST(IndexHelperKeysTest, DefaultKeysCopyTheValue) {
  TjzSrIndexHelper* helper = FindIndexHelper("");
  const FieldDescriptor field = ShortStringField(10);
  const Bytes source = ShortImage("ABCDE", field.Length);
  Bytes key(4, 0xEE);
  helper->BuildKey(source.data(), key.data(), field, 3);
  EXPECT_EQ(key, (Bytes{3, 'A', 'B', 'C'}));

  FieldDescriptor integer;
  integer.FieldType = 8;
  integer.Length = 4;
  const Bytes value = {0x78, 0x56, 0x34, 0x12};
  // The two spare bytes must keep 0xEE: an integer key is exactly the field's 4 bytes, with no
  // length byte in front.
  Bytes out(6, 0xEE);
  helper->BuildKey(value.data(), out.data(), integer, -1);
  EXPECT_EQ(out, (Bytes{0x78, 0x56, 0x34, 0x12, 0xEE, 0xEE}));

  // CompareKey: a length below 0 is the field's; errors of the comparison pass on.
  const Bytes a = ShortImage("abc", 11);
  const Bytes b = ShortImage("ABD", 11);
  EXPECT_LT(helper->CompareKey(a.data(), b.data(), ShortStringField(10), -1, true), 0);
  // Equal although c and D differ: a length of 3 here takes in the length byte and two characters,
  // whereas BuildKey above copies three characters for 3.
  EXPECT_EQ(helper->CompareKey(a.data(), b.data(), ShortStringField(10), 3, true), 0);
  FieldDescriptor blob;
  blob.FieldType = 20;
  blob.Length = 8;
  EXPECT_THROW(helper->CompareKey(a.data(), b.data(), blob, -1, false), EjzServerException);
}

// A table of a name, a number, a phone and a code, with one index over several of them.
class IndexKeyTest : public testing::Test {
 protected:
  IndexKeyTest() : dict_(4096) {
    dict_.AddField("NAME", "", 46, 10, 0, false, nullptr);   // 0: 11 bytes
    dict_.AddField("QTY", "", 8, 0, 0, false, nullptr);      // 1: 4 bytes
    dict_.AddField("PHONE", "", 46, 12, 0, false, nullptr);  // 2: 13 bytes
    dict_.AddField("PRICE", "", 11, 0, 0, false, nullptr);   // 3: 8 bytes
  }

  int AddIndex(std::vector<std::int32_t> fields, std::vector<std::string> helpers, bool ascending,
               bool no_case) {
    dict_.AddIndex("IX" + std::to_string(dict_.IndexCount()), "", 0, fields, helpers, false, ascending,
                   no_case);
    return dict_.IndexCount() - 1;
  }

  // A null argument leaves the field as InitRecord set it, which is NULL. That differs from "",
  // which stores an empty value: the two sort apart in the ordering test.
  Bytes Record(const char* name, const std::int32_t* qty, const char* phone = nullptr) {
    Bytes r(static_cast<std::size_t>(dict_.PhysicalRecordLength()));
    dict_.InitRecord(r.data());
    if (name != nullptr) dict_.SetRecordField(0, r.data(), ShortImage(name, 11).data());
    if (qty != nullptr) {
      unsigned char v[4];
      jzbytes::PutI32(v, *qty);
      dict_.SetRecordField(1, r.data(), v);
    }
    if (phone != nullptr) dict_.SetRecordField(2, r.data(), ShortImage(phone, 13).data());
    return r;
  }

  Bytes Key(const TjzIndexKey& ix, const Bytes& record) {
    Bytes k(static_cast<std::size_t>(ix.KeyLength()), 0xCC);
    EXPECT_TRUE(ix.BuildKey(record.data(), k.data()));
    return k;
  }

  TjzDataDictionary dict_;
};

TEST_F(IndexKeyTest, KeyImageIsTheFieldsThenTheNullBitmap) {
  // QTY comes first because the index lists it first: 4 bytes, then 11 for NAME and 1 for the
  // bitmap, 16 in all. Bitmap bits follow the position in the index, so a NULL NAME, second here
  // though field 0 of the table, sets bit 1, 0x02, and its bytes are zero.
  const TjzIndexKey ix(dict_, AddIndex({1, 0}, {}, true, false));
  EXPECT_EQ(ix.KeyLength(), dict_.GetIndexKeyLength(1));
  const std::int32_t qty = 0x01020304;
  EXPECT_EQ(Key(ix, Record("Ab", &qty)),
            (Bytes{0x04, 0x03, 0x02, 0x01, 2, 'A', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0x00}));
  EXPECT_EQ(Key(ix, Record(nullptr, &qty)),
            (Bytes{0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}));
}

TEST_F(IndexKeyTest, OrdersByFieldsWithCaseDirectionAndNulls) {
  const std::int32_t one = 1;
  const std::int32_t two = 2;
  const std::int32_t minus = -7;
  const TjzIndexKey by_name_qty(dict_, AddIndex({0, 1}, {}, true, false));
  const TjzIndexKey no_case(dict_, AddIndex({0, 1}, {}, true, true));
  // Descending turns the whole result round, NULLs included: a NULL name sorts below a value in
  // the ascending index and above it here.
  const TjzIndexKey down(dict_, AddIndex({0, 1}, {}, false, false));
  const struct {
    const char* name;
    const TjzIndexKey* ix;
    Bytes a;
    Bytes b;
    int expected;
  } cases[] = {
      {"first field decides", &by_name_qty, Record("abc", &two), Record("abd", &one), -1},
      {"second field on a tie", &by_name_qty, Record("abc", &two), Record("abc", &one), 1},
      {"signed second field", &by_name_qty, Record("abc", &minus), Record("abc", &one), -1},
      {"case-sensitive", &by_name_qty, Record("abc", &one), Record("ABC", &one), 1},
      {"case-insensitive", &no_case, Record("abc", &one), Record("ABC", &one), 0},
      {"NULL below a value", &by_name_qty, Record(nullptr, &one), Record("", &one), -1},
      {"two NULLs equal", &by_name_qty, Record(nullptr, &one), Record(nullptr, &one), 0},
      {"NULL second field", &by_name_qty, Record("x", nullptr), Record("x", &minus), -1},
      {"descending turns round", &down, Record("abc", &two), Record("abd", &one), 1},
      {"descending NULL last", &down, Record(nullptr, &one), Record("a", &one), 1},
      {"descending equal", &down, Record("abc", &one), Record("abc", &one), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes ka = Key(*c.ix, c.a);
    const Bytes kb = Key(*c.ix, c.b);
    EXPECT_EQ(c.ix->Compare(ka.data(), kb.data()), c.expected);
    // Swapping the keys must give the exact opposite, so Compare has to return -1, 0 or 1 and not
    // just a value of the right sign.
    EXPECT_EQ(c.ix->Compare(kb.data(), ka.data()), -c.expected);
  }
}

TEST_F(IndexKeyTest, PartialKeysCompareLeadingFieldsAndCharacters) {
  const std::int32_t one = 1;
  const std::int32_t two = 2;
  const TjzIndexKey ix(dict_, AddIndex({0, 1}, {}, true, false));
  const Bytes a = Key(ix, Record("abcd", &one));
  const Bytes b = Key(ix, Record("abcz", &two));
  EXPECT_LT(ix.Compare(a.data(), b.data()), 0);
  EXPECT_LT(ix.Compare(a.data(), b.data(), 1), 0);
  // The third argument is the number of leading fields, the fourth the number of characters
  // compared. Three characters see "abc" on both sides; the fourth tells d from z.
  EXPECT_EQ(ix.Compare(a.data(), b.data(), 1, 3), 0);
  EXPECT_LT(ix.Compare(a.data(), b.data(), 1, 4), 0);
  EXPECT_LT(ix.Compare(a.data(), b.data(), 1, 200), 0);  // cut to the field
  EXPECT_EQ(ix.Compare(a.data(), b.data(), 0), 0);
}

TEST_F(IndexKeyTest, HelpersNamedByTheIndexBuildTheirKeys) {
  const std::int32_t one = 1;
  const TjzIndexKey ix(dict_, AddIndex({2}, {"NumbersOnly"}, true, false));
  // Both phones reduce to the same digits, so the keys tie although the records differ.
  const Bytes a = Key(ix, Record("x", &one, "+420 601-23"));
  const Bytes b = Key(ix, Record("y", &one, "42060123"));
  EXPECT_EQ(ix.Compare(a.data(), b.data()), 0);
  EXPECT_EQ(KeyText(a), "42060123");
}

TEST_F(IndexKeyTest, RefusesUnknownHelpersAndTypesTheyDoNotServe) {
  const int unknown = AddIndex({0}, {"NoSuchHelper"}, true, false);
  try {
    // AddIndex takes the unknown name without complaint; the helper is looked up, and its field
    // types checked, when TjzIndexKey is constructed.
    TjzIndexKey ix(dict_, unknown);
    FAIL() << "nothing raised";
  } catch (const EjzServerException& e) {
    EXPECT_EQ(e.ErrorCode(), 344);
    EXPECT_EQ(e.Message(), "Index helper [NoSuchHelper] is not registered.");
  }
  const int wrong_type = AddIndex({1}, {"NumbersOnly"}, true, false);
  try {
    TjzIndexKey ix(dict_, wrong_type);
    FAIL() << "nothing raised";
  } catch (const EjzServerException& e) {
    EXPECT_EQ(e.ErrorCode(), 345);
    EXPECT_EQ(e.Message(), "Index helper [NumbersOnly] does not support field type [8].");
  }
}

TEST_F(IndexKeyTest, UserIndexKeysAreTheCallersBytes) {
  dict_.AddUserIndex("USER", "", 0, 3, false, false, false);
  const TjzIndexKey ix(dict_, dict_.IndexCount() - 1);
  EXPECT_TRUE(ix.UserIndex());
  EXPECT_EQ(ix.KeyLength(), 3);
  const Bytes a = {1, 2, 3};
  const Bytes b = {1, 2, 4};
  EXPECT_GT(ix.Compare(a.data(), b.data()), 0);  // descending
  Bytes key(3, 0);
  // A user index has no fields to build from, so BuildKey returns false and the key must come from
  // the caller.
  EXPECT_FALSE(ix.BuildKey(Record("a", nullptr).data(), key.data()));
}

}  // namespace
