/*
 * Pins the dictionary's stream format, its field, record and index layout, and its checks. Small
 * encoders build streams by hand, and WriteBytes and ReadBytes carry a dictionary to and from such
 * bytes. BuildSmall and kSmallStream describe one dictionary as calls and as bytes, so writing and
 * reading are each tested against a fixed result. The tables in kTables do the same for offsets,
 * key lengths and null bitmaps. The later tests feed damaged streams and expect either a refusal
 * that leaves the dictionary unchanged or a layout that holds.
 */
#include "engine/jzlldict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "classlib/streams.h"
#include "engine/jzllexcp.h"
#include "tests/support/raise.h"
#include "tests/support/bytes.h"

namespace {

using jztest::ExpectError;

using jztest::Bytes;
using jztest::Concat;

// Value encodings for building malformed variants; the encoder itself is pinned by the golden
// bytes below and by the writer's own tests.
Bytes I(std::int32_t v) {
  // Takes the shortest form that holds the value, low byte first: 5 gives 02 05, 300 gives 03 2C
  // 01 and 32768 gives 04 00 80 00 00. The writer chooses the same way, so streams built here can
  // be compared with its output byte by byte.
  if (v >= -128 && v <= 127) return {0x02, static_cast<std::uint8_t>(v)};
  if (v >= -32768 && v <= 32767)
    return {0x03, static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
  // Going through the unsigned type gives the two's complement bytes, so the shifts are well
  // defined for negative values too.
  const auto u = static_cast<std::uint32_t>(v);
  return {0x04, static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
          static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
}
Bytes B(bool v) {
  // A boolean is a tag alone with no value byte: 09 for true and 08 for false.
  return {static_cast<std::uint8_t>(v ? 0x09 : 0x08)};
}
Bytes S(const std::string& s) {
  // Built byte by byte: g++ 12 at -O2 misreads a range insert here as out of bounds.
  Bytes out;
  out.reserve(2 + s.size());
  // Tag 06 has a single length byte, so this helper is for strings of at most 255 bytes.
  out.push_back(0x06);
  out.push_back(static_cast<std::uint8_t>(s.size()));
  for (char c : s) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}
Bytes Raw(std::initializer_list<std::uint8_t> b) {
  return Bytes(b);
}

Bytes Contents(TMemoryStream& stream) {
  const auto* p = static_cast<const std::uint8_t*>(stream.Memory());
  // Takes the whole stream from its beginning, wherever the position is. A stream that was never
  // written may have no memory block, and a null pointer must not enter the range.
  return p == nullptr ? Bytes() : Bytes(p, p + stream.Size());
}

Bytes WriteBytes(TjzDataDictionary& dict) {
  TMemoryStream stream;
  // Writing runs the validity checks first, so a dictionary without fields raises here instead of
  // giving bytes.
  dict.WriteToStream(stream);
  return Contents(stream);
}

void ReadBytes(TjzDataDictionary& dict, const Bytes& bytes) {
  TMemoryStream stream;
  // An empty vector may return a null data pointer, so nothing is written for it. The rewind after
  // this is needed because writing leaves the position at the end.
  if (!bytes.empty()) stream.WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  stream.SetPosition(0);
  dict.ReadFromStream(stream);
}

// Compares everything a caller can see of two dictionaries.
void ExpectSameDictionary(const TjzDataDictionary& a, const TjzDataDictionary& b) {
  EXPECT_EQ(a.LeadingFlag(), b.LeadingFlag());
  EXPECT_EQ(a.BLOBFileNo(), b.BLOBFileNo());
  EXPECT_EQ(a.LogicalRecordLength(), b.LogicalRecordLength());
  EXPECT_EQ(a.PhysicalRecordLength(), b.PhysicalRecordLength());
  // The loop reads both dictionaries by the same index, so unequal counts must end the helper
  // here. An ASSERT leaves only this function; the calling test goes on.
  ASSERT_EQ(a.FileCount(), b.FileCount());
  for (int i = 0; i < a.FileCount(); ++i) {
    SCOPED_TRACE(testing::Message() << "file " << i);
    const FileDescriptor& x = a.GetFile(i);
    const FileDescriptor& y = b.GetFile(i);
    EXPECT_EQ(x.FileNo, y.FileNo);
    EXPECT_EQ(x.Description.Str(), y.Description.Str());
    EXPECT_EQ(x.Extension.Str(), y.Extension.Str());
    EXPECT_EQ(x.BlockSize, y.BlockSize);
    EXPECT_EQ(x.FileType, y.FileType);
  }
  ASSERT_EQ(a.FieldCount(), b.FieldCount());
  for (int i = 0; i < a.FieldCount(); ++i) {
    SCOPED_TRACE(testing::Message() << "field " << i);
    const FieldDescriptor& x = a.GetField(i);
    const FieldDescriptor& y = b.GetField(i);
    EXPECT_EQ(x.FieldNo, y.FieldNo);
    EXPECT_EQ(x.Name.Str(), y.Name.Str());
    EXPECT_EQ(x.Description.Str(), y.Description.Str());
    EXPECT_EQ(x.Units, y.Units);
    EXPECT_EQ(x.Decimals, y.Decimals);
    EXPECT_EQ(x.Offset, y.Offset);
    EXPECT_EQ(x.Length, y.Length);
    EXPECT_EQ(x.FieldType, y.FieldType);
    EXPECT_EQ(x.Required, y.Required);
    // Either both fields have a validity block or neither has. The check has to stop the helper,
    // as the lines below use both pointers.
    ASSERT_EQ(x.Validity == nullptr, y.Validity == nullptr);
    if (x.Validity != nullptr) {
      EXPECT_EQ(x.Validity->HasMin, y.Validity->HasMin);
      EXPECT_EQ(x.Validity->HasMax, y.Validity->HasMax);
      EXPECT_EQ(x.Validity->HasDefault, y.Validity->HasDefault);
      // All 256 bytes are compared and not just the field's length, so the unused tail of each
      // value must agree as well.
      EXPECT_EQ(0, std::memcmp(x.Validity->Min, y.Validity->Min, 256));
      EXPECT_EQ(0, std::memcmp(x.Validity->Max, y.Validity->Max, 256));
      EXPECT_EQ(0, std::memcmp(x.Validity->Default, y.Validity->Default, 256));
      EXPECT_EQ(x.Validity->Picture.Str(), y.Validity->Picture.Str());
    }
  }
  ASSERT_EQ(a.IndexCount(), b.IndexCount());
  for (int i = 0; i < a.IndexCount(); ++i) {
    SCOPED_TRACE(testing::Message() << "index " << i);
    const IndexDescriptor& x = a.GetIndex(i);
    const IndexDescriptor& y = b.GetIndex(i);
    EXPECT_EQ(x.IndexNo, y.IndexNo);
    EXPECT_EQ(x.Name.Str(), y.Name.Str());
    EXPECT_EQ(x.Description.Str(), y.Description.Str());
    EXPECT_EQ(x.FileNo, y.FileNo);
    EXPECT_EQ(x.KeyLength, y.KeyLength);
    EXPECT_EQ(x.FieldCount, y.FieldCount);
    // A user index has a FieldCount of -1, for which the loop does not run. The second bound keeps
    // the reads inside the fixed arrays.
    for (int k = 0; k < x.FieldCount && k < kMaxKeyFields; ++k) {
      EXPECT_EQ(x.FieldNumbers[k], y.FieldNumbers[k]);
      EXPECT_EQ(x.KeyHelperNames[k].Str(), y.KeyHelperNames[k].Str());
    }
    EXPECT_EQ(x.AllowDups, y.AllowDups);
    EXPECT_EQ(x.Ascending, y.Ascending);
    EXPECT_EQ(x.CaseInsensitive, y.CaseInsensitive);
  }
}

// ---------------------------------------------------------------------------------------------
// The small dictionary, and its stream typed from the layout.

// Block size 4096; KOD short string of 5 (required); CENA signed 32-bit with a default of 42;
// index IX "podle kódu" over KOD and CENA, the second key field with helper CMP.
void BuildSmall(TjzDataDictionary& d) {
  ValidityCheck v;
  v.HasDefault = true;
  // The minimum and the picture are set on purpose so that the tests can see them dropped.
  v.HasMin = true;  // not kept: only the default is taken over
  v.Min[0] = 7;
  v.Default[0] = 42;
  v.Picture = "###";
  // Type 46 stores a length byte before its characters, so 5 units take 6 bytes and CENA starts at
  // offset 6. The offset is not passed in; it follows from the fields added before.
  d.AddField("KOD", "", 46, 5, 0, true, nullptr);
  d.AddField("CENA", "", 8, 10, 0, false, &v);
  const std::int32_t keys[] = {0, 1};
  // Helper names run parallel to the key fields; an empty string means that the key field has
  // none.
  const std::string helpers[] = {"", "CMP"};
  d.AddIndex("IX", "podle kódu", 0, keys, helpers, true, true, false);
}

// The order is flag, files, fields, logical record length, index count, indexes. File, field and
// index numbers are not written, as they follow from the position. Index 0 is included in the
// count but has no entry of its own. A key field without a helper has its number only, with no
// empty string in place of the name, and a validity value takes just the field's length, here 4
// bytes for CENA.
const Bytes kSmallStream = Concat({
    Raw({0x08}),        // LeadingFlag False
    Raw({0x02, 0x01}),  // FileCount 1
    Raw({0x06, 0x12, 'D', 'a', 't', 'a', '/', 'D', 'a', 't',
         'a',  'D',  'i', 'c', 't', ' ', 'F', 'i', 'l', 'e'}),
    Raw({0x06, 0x03, 'J', 'Z', '2'}),       //   Extension
    Raw({0x03, 0x00, 0x10}),                //   BlockSize 4096
    Raw({0x02, 0x00}),                      //   FileType 0
    Raw({0x02, 0x02}),                      // FieldCount 2
    Raw({0x06, 0x03, 'K', 'O', 'D'}),       //   Name
    Raw({0x06, 0x00}),                      //   Description
    Raw({0x02, 0x05}),                      //   Units 5
    Raw({0x02, 0x00}),                      //   Decimals
    Raw({0x02, 0x00}),                      //   Offset 0
    Raw({0x02, 0x06}),                      //   Length 6
    Raw({0x02, 0x2E}),                      //   FieldType 46
    Raw({0x09}),                            //   Required
    Raw({0x08}),                            //   no validity
    Raw({0x06, 0x04, 'C', 'E', 'N', 'A'}),  //   Name
    Raw({0x06, 0x00}),                      //   Description
    Raw({0x02, 0x0A}),                      //   Units 10
    Raw({0x02, 0x00}),                      //   Decimals
    Raw({0x02, 0x06}),                      //   Offset 6
    Raw({0x02, 0x04}),                      //   Length 4
    Raw({0x02, 0x08}),                      //   FieldType 8
    Raw({0x08}),                            //   not Required
    Raw({0x09}),                            //   validity:
    Raw({0x06, 0x00}),                      //     Picture (not kept by AddField)
    Raw({0x08, 0x08, 0x09}),                //     HasMin, HasMax, HasDefault
    Raw({0x2A, 0x00, 0x00, 0x00}),          //     Default, Length bytes
    Raw({0x02, 0x0A}),                      // LogicalRecordLength 10
    Raw({0x02, 0x02}),                      // IndexCount 2 (index 0 not written)
    Raw({0x06, 0x02, 'I', 'X'}),            //   Name
    Raw({0x06, 0x0A, 'p', 'o', 'd', 'l', 'e', ' ', 'k', 0xF3, 'd', 'u'}),  // Windows-1250
    Raw({0x02, 0x00}),                                                     //   FileNo
    Raw({0x02, 0x0B}),                                                     //   KeyLength 6 + 4 + 1
    Raw({0x02, 0x02}),                                                     //   FieldCount 2
    Raw({0x02, 0x00}),                                                     //   key field 0, no helper
    Raw({0x02, 0x01}),                                                     //   key field 1
    Raw({0x06, 0x03, 'C', 'M', 'P'}),                                      //     its helper
    Raw({0x09, 0x09, 0x08}),  //   AllowDups, Ascending, CaseInsensitive
});

TEST(DictionaryStreamTest, WritesTheSmallDictionaryAsTyped) {
  TjzDataDictionary d(4096);
  BuildSmall(d);
  EXPECT_EQ(WriteBytes(d), kSmallStream);
}

TEST(DictionaryStreamTest, ReadsTheSmallDictionaryBackEqual) {
  TjzDataDictionary built(4096);
  BuildSmall(built);
  // Created with another block size on purpose: 8192 must give way to the 4096 in the stream.
  TjzDataDictionary read(8192);
  ReadBytes(read, kSmallStream);
  ExpectSameDictionary(read, built);
  // The literal is split because a hex escape takes every hex digit that follows, and the "d" of
  // "du" is one.
  EXPECT_EQ(read.GetIndex(1).Description.Str(),
            "podle k\xF3"
            "du");
  // Not in the stream: the reader supplies index 0 itself.
  EXPECT_EQ(read.GetIndexName(0), "Sequential Access Index");
  // The list holds the numbers of the fields that have a default, here field 1 alone.
  EXPECT_EQ(read.Defaults(), std::vector<std::int32_t>{1});
  EXPECT_TRUE(built.Defaults().empty()) << "only reading fills the defaults list";
  EXPECT_EQ(WriteBytes(read), kSmallStream);
}

TEST(DictionaryFieldTest, RequiredAndValidityPerFieldAsBuiltAndAsRead) {
  TjzDataDictionary built(4096);
  BuildSmall(built);
  TjzDataDictionary read(8192);
  ReadBytes(read, kSmallStream);
  // The same expectations must hold whether the dictionary was built by calls or read from a
  // stream.
  for (const TjzDataDictionary* d : {&built, &read}) {
    EXPECT_TRUE(d->GetFieldRequired(0));
    EXPECT_FALSE(d->GetFieldRequired(1));
    EXPECT_EQ(d->GetFieldValidity(0), nullptr);
    const ValidityCheck* v = d->GetFieldValidity(1);
    ASSERT_NE(v, nullptr);
    // Only the default is taken over.
    EXPECT_TRUE(v->HasDefault);
    EXPECT_EQ(v->Default[0], 42);
    EXPECT_FALSE(v->HasMin);
    EXPECT_EQ(v->Picture.Str(), "");
  }
  // With two fields, 2 is the first number out of range; below, -1 covers the other end.
  ExpectError<EjzException>([&] { built.GetFieldRequired(2); }, 320,
                            "Field, index or file number does not exist in the dictionary [, item 2]");
  ExpectError<EjzException>([&] { built.GetFieldValidity(-1); }, 320,
                            "Field, index or file number does not exist in the dictionary [, item -1]");
}

TEST(DictionaryStreamTest, ValidityWithMinimumOnlyAndUserIndexAcrossIntegerForms) {
  // A 200-byte array, then a 32-bit field at offset 200 whose validity has a minimum only; a
  // user index of key length 300 in a BLOB file of 32 KB blocks.
  const Bytes stream = Concat({
      Raw({0x09}),        // LeadingFlag True
      Raw({0x02, 0x02}),  // FileCount 2
      S("Data/DataDict File"),
      S("JZ2"),
      Raw({0x03, 0x00, 0x20}),
      Raw({0x02, 0x00}),
      S("Blobs"),
      S("JZB"),
      Raw({0x04, 0x00, 0x80, 0x00, 0x00}),
      Raw({0x02, 0x02}),
      Raw({0x02, 0x02}),  // FieldCount 2
      S("DATA"),
      S(""),
      Raw({0x03, 0xC8, 0x00}),
      Raw({0x02, 0x00}),
      Raw({0x02, 0x00}),
      Raw({0x03, 0xC8, 0x00}),
      Raw({0x02, 0x2D}),
      Raw({0x08}),
      Raw({0x08}),
      S("MNOZ"),
      S("pocet"),
      Raw({0x02, 0x0A}),
      Raw({0x02, 0x00}),
      Raw({0x03, 0xC8, 0x00}),
      Raw({0x02, 0x04}),
      Raw({0x02, 0x08}),
      Raw({0x09}),
      Raw({0x09}),                       // validity:
      Raw({0x06, 0x03, '9', '9', '9'}),  //   Picture first
      Raw({0x09, 0x08, 0x08}),           //   HasMin only
      Raw({0xFF, 0xFF, 0xFF, 0xFF}),     //   Min = -1
      Raw({0x03, 0xCC, 0x00}),           // LogicalRecordLength 204
      Raw({0x02, 0x02}),                 // IndexCount 2
      S("USR"),
      S(""),
      Raw({0x02, 0x01}),
      Raw({0x03, 0x2C, 0x01}),
      Raw({0x02, 0xFF}),  //   FieldCount -1: no key list
      Raw({0x08, 0x09, 0x09}),
  });
  TjzDataDictionary d(4096);
  ReadBytes(d, stream);
  EXPECT_TRUE(d.LeadingFlag());
  // Not stored as such in the stream; it follows from the second file having type 2.
  EXPECT_EQ(d.BLOBFileNo(), 1);
  // Taken from file 0, not from the BLOB file with its larger blocks.
  EXPECT_EQ(d.FileBlockSize(), 8192);
  const FieldDescriptor& f = d.GetField(1);
  ASSERT_NE(f.Validity, nullptr);
  EXPECT_TRUE(f.Validity->HasMin);
  EXPECT_FALSE(f.Validity->HasDefault);
  EXPECT_EQ(f.Validity->Picture.Str(), "999");
  // The minimum of -1 fills all four bytes of the field, so the last of them must have arrived
  // too.
  EXPECT_EQ(f.Validity->Min[3], 0xFF);
  EXPECT_TRUE(d.Defaults().empty());
  EXPECT_TRUE(d.IsUserIndex(1));
  // A bookmark is 24 bytes longer than the key: 300 + 24.
  EXPECT_EQ(d.IndexBookmarkSize(1), 324);
  // 204 bytes of fields and one byte of null bits for the two fields.
  EXPECT_EQ(d.PhysicalRecordLength(), 205);
  EXPECT_EQ(WriteBytes(d), stream);

  // Assign copies the full validity block and the user index, and leaves the defaults alone.
  TjzDataDictionary copy(4096);
  // Fields added one by one keep only a default, so the minimum and the picture in the copy show
  // that Assign takes the whole block.
  copy.Assign(&d);
  ExpectSameDictionary(copy, d);
  EXPECT_EQ(WriteBytes(copy), stream);
}

TEST(DictionaryStreamTest, ToleratesOtherBooleanAndStringTags) {
  Bytes stream = kSmallStream;
  stream[0] = 0x07;  // LeadingFlag: any tag but 9 reads False
  // The field name KOD as a long string (tag 12, 4-byte length).
  const Bytes shortName = {0x06, 0x03, 'K', 'O', 'D'};
  const Bytes longName = {0x0C, 0x03, 0x00, 0x00, 0x00, 'K', 'O', 'D'};
  // The length and the letters are searched for together with the tag, so the match is the field
  // name itself.
  auto at = std::search(stream.begin(), stream.end(), shortName.begin(), shortName.end());
  ASSERT_NE(at, stream.end());
  // Erasing invalidates the old iterator; the returned one marks the gap where the longer form
  // goes in.
  at = stream.erase(at, at + 5);
  stream.insert(at, longName.begin(), longName.end());
  TjzDataDictionary d(4096);
  ReadBytes(d, stream);
  EXPECT_FALSE(d.LeadingFlag());
  EXPECT_EQ(d.GetFieldName(0), "KOD");
  // The tolerated forms are not remembered: writing gives the usual tags again, hence the original
  // bytes.
  EXPECT_EQ(WriteBytes(d), kSmallStream);
}

TEST(DictionaryStreamTest, ReaderStopsRightAfterTheDictionary) {
  // As a table-open reply: cursor id, the dictionary, then the index id.
  const Bytes stream = Concat({Raw({0x11, 0x22, 0x33, 0x44}), kSmallStream, Raw({0x05, 0x00, 0x00, 0x00})});
  TMemoryStream s;
  s.WriteBuffer(stream.data(), static_cast<std::int32_t>(stream.size()));
  // Skips the four bytes before the dictionary, so reading starts in the middle of the stream.
  s.SetPosition(4);
  TjzDataDictionary d(4096);
  d.ReadFromStream(s);
  // The reader takes exactly the dictionary's bytes. One byte more or less and the index id read
  // next would not be 5.
  EXPECT_EQ(s.Position(), static_cast<std::int64_t>(4 + kSmallStream.size()));
  std::int32_t indexId = 0;
  s.ReadBuffer(&indexId, 4);
  EXPECT_EQ(indexId, 5);
}

TEST(DictionaryStreamTest, WritesAtThePositionAndNothingWhenInvalid) {
  TMemoryStream s;
  const Bytes head = {0xAB, 0xCD};
  s.WriteBuffer(head.data(), 2);
  TjzDataDictionary empty(4096);
  // A dictionary without fields is not valid, and the check comes before the first byte is
  // written, so the two bytes in front stay alone.
  EXPECT_THROW(empty.WriteToStream(s), EjzException);
  EXPECT_EQ(Contents(s), head);
  TjzDataDictionary d(4096);
  BuildSmall(d);
  // The position is still at 2 after the refused write, so the dictionary is appended there and
  // nothing is overwritten.
  d.WriteToStream(s);
  EXPECT_EQ(Contents(s), Concat({head, kSmallStream}));
}

// ---------------------------------------------------------------------------------------------
// The updater's four new tables, laid out by hand.

struct FieldRow {
  const char* name;
  int type;
  int units;
  bool required;
  // The sum of the lengths of the fields before it; fields are packed without gaps or alignment.
  int offset;  // expected
  int length;  // expected
};

struct IndexRow {
  const char* name;
  const char* description;
  std::vector<std::int32_t> keys;
  bool allowDups;
  // The lengths of the key fields plus one byte of null bits for up to eight of them: fields of 11
  // and 7 bytes give 19.
  int keyLength;  // expected
};

struct TableCase {
  const char* name;
  std::vector<FieldRow> fields;
  std::vector<IndexRow> indexes;
  int logicalLength;
  int physicalLength;
  Bytes bitmapAllSet;  // the null bitmap once every field holds a value: only spare bits set
};

// Traced for DPR0001: 11 + 4 + 8 + 8 = 31 bytes of fields, and four null bits need one byte more,
// which makes 32. The four fields use bits 0 to 3 and leave F0 as spare bits. KAL0000 has eleven
// fields and so two bitmap bytes; the second uses three bits and leaves F8.
const TableCase kTables[] = {
    {"DPR0001",
     {{"DPR_FAK", 46, 10, true, 0, 11},
      {"DPR_OBC", 46, 3, false, 11, 4},
      {"DPR_PRO", 11, 0, false, 15, 8},
      {"DPR_OBR", 11, 0, false, 23, 8}},
     {{"DO1", "podle cisla faktury ", {0}, true, 12}},
     31,
     32,
     {0xF0}},
    {"KAL0000",
     {{"KAL_TYP", 46, 3, true, 0, 4},
      {"KAL_NAC", 46, 30, false, 4, 31},
      {"KAL_DOD", 46, 7, false, 35, 8},
      {"KAL_SK1", 11, 0, false, 43, 8},
      {"KAL_SK2", 11, 0, false, 51, 8},
      {"KAL_SK3", 11, 0, false, 59, 8},
      {"KAL_MA1", 11, 0, false, 67, 8},
      {"KAL_MA2", 11, 0, false, 75, 8},
      {"KAL_MA3", 11, 0, false, 83, 8},
      {"KAL_MA4", 11, 0, false, 91, 8},
      {"KAL_MA5", 11, 0, false, 99, 8}},
     {{"TYP", "podle typu kalkulace", {0}, false, 5},
      {"DOD", "podle dodavatele", {2}, true, 9},
      {"NAC", "podle názvu", {1}, true, 32}},
     107,
     109,
     {0x00, 0xF8}},
    {"PBL0001",
     {{"HLA_DAT", 15, 0, true, 0, 4},
      {"HLA_DO1", 46, 10, false, 4, 11},
      {"HLA_DO2", 46, 10, false, 15, 11},
      {"HLA_ODB", 46, 7, false, 26, 8},
      {"HLA_ODP", 46, 3, false, 34, 4},
      {"HLA_NAC", 46, 30, false, 38, 31},
      {"HLA_KDO", 46, 30, false, 69, 31},
      {"HLA_EXP", 15, 0, false, 100, 4},
      {"HLA_EDT", 0, 0, false, 104, 1},
      {"HLA_PRN", 0, 0, false, 105, 1},
      {"HLA_REF", 46, 2, false, 106, 3},
      {"HLA_TSK", 7, 0, false, 109, 2},
      {"HLA_CEN", 46, 1, false, 111, 2},
      {"HLA_SLE", 11, 0, false, 113, 8}},
     {{"DO1", "dle dokladu", {1}, false, 12},
      {"NAC", "dle názvu", {5}, true, 32},
      {"DAT", " dle data", {0}, true, 5},
      {"ODB", " dle odberatele", {3}, true, 9},
      {"DO2", " dle zakazky", {2}, true, 12},
      {"EXP", " dle expirace", {7}, true, 5}},
     121,
     123,
     {0x00, 0xC0}},
    {"PBP0001",
     {{"BLO_RAD", 9, 0, true, 0, 4},
      {"BLO_DOK", 46, 10, false, 4, 11},
      {"BLO_KAV", 46, 6, false, 15, 7},
      {"BLO_NAC", 46, 30, false, 22, 31},
      {"BLO_ODB", 46, 30, false, 53, 31},
      {"BLO_KUS", 11, 0, false, 84, 8},
      {"BLO_PC1", 11, 0, false, 92, 8}},
     {{"DO1", "dle dokladu", {1}, true, 12},
      {"KAV", "dle karty", {2}, true, 8},
      {"DOK", " dle dokladu,karty", {1, 2}, true, 19}},
     100,
     101,
     {0x80}},
};

void BuildTable(TjzDataDictionary& d, const TableCase& t) {
  // Fields have to come before the indexes, because AddIndex refuses a key field that does not
  // exist yet. No offset is passed, since the dictionary works it out.
  for (const FieldRow& f : t.fields) d.AddField(f.name, "", f.type, f.units, 0, f.required, nullptr);
  for (const IndexRow& x : t.indexes) {
    // One empty helper name for each key field; a list of another nonzero length would be refused.
    const std::vector<std::string> helpers(x.keys.size());
    d.AddIndex(x.name, x.description, 0, x.keys, helpers, x.allowDups, true, true);
  }
}

TEST(DictionaryLayoutTest, TheUpdaterTablesLayOutAsComputedByHand) {
  for (const TableCase& t : kTables) {
    SCOPED_TRACE(t.name);
    TjzDataDictionary d(8192);
    BuildTable(d, t);
    ASSERT_EQ(d.FieldCount(), static_cast<int>(t.fields.size()));
    for (int i = 0; i < d.FieldCount(); ++i) {
      SCOPED_TRACE(t.fields[i].name);
      EXPECT_EQ(d.GetField(i).Offset, t.fields[i].offset);
      EXPECT_EQ(d.GetField(i).Length, t.fields[i].length);
    }
    EXPECT_EQ(d.LogicalRecordLength(), t.logicalLength);
    EXPECT_EQ(d.RecordDataLength(), t.logicalLength);
    EXPECT_EQ(d.PhysicalRecordLength(), t.physicalLength);
    // One more than the table lists, as index 0 is present in each dictionary. The listed indexes
    // therefore start at 1, and the loop below looks them up with i - 1.
    ASSERT_EQ(d.IndexCount(), static_cast<int>(t.indexes.size()) + 1);
    for (int i = 1; i < d.IndexCount(); ++i) {
      SCOPED_TRACE(t.indexes[i - 1].name);
      EXPECT_EQ(d.GetIndexKeyLength(i), t.indexes[i - 1].keyLength);
      EXPECT_EQ(d.IndexBookmarkSize(i), t.indexes[i - 1].keyLength + 24);
      EXPECT_FALSE(d.IsUserIndex(i));
    }

    // Every field NULL after InitRecord; once each holds a value, only the spare bits stay set,
    // and the field bytes landed at their offsets.
    std::vector<std::uint8_t> record(static_cast<std::size_t>(t.physicalLength) + 16, 0xEE);
    d.InitRecord(record.data());
    for (int i = 0; i < d.FieldCount(); ++i) EXPECT_TRUE(d.IsRecordFieldNull(i, record.data()));
    for (int i = 0; i < d.FieldCount(); ++i) {
      // Field i is filled with the byte i + 1, so neighbours differ and no field is mistaken for
      // one left at zero.
      const std::vector<std::uint8_t> value(static_cast<std::size_t>(d.GetField(i).Length),
                                            static_cast<std::uint8_t>(i + 1));
      d.SetRecordField(i, record.data(), value.data());
    }
    // The null bitmap directly follows the fields. This holds here because each table has at least
    // 8 bytes of fields; shorter records are padded first.
    const Bytes bitmap(record.begin() + t.logicalLength, record.begin() + t.physicalLength);
    EXPECT_EQ(bitmap, t.bitmapAllSet);
    for (const FieldRow& f : t.fields) {
      // The position in the vector is worked out from the element's address, as the range loop
      // gives no index.
      const auto i = static_cast<std::size_t>(&f - t.fields.data());
      for (int b = 0; b < f.length; ++b) ASSERT_EQ(record[static_cast<std::size_t>(f.offset + b)], i + 1);
    }
    for (std::size_t b = static_cast<std::size_t>(t.physicalLength); b < record.size(); ++b) {
      ASSERT_EQ(record[b], 0xEE) << "nothing past the record buffer is touched";
    }
  }
}

TEST(DictionaryLayoutTest, TheUpdaterTablesSurviveAStreamRoundTrip) {
  for (const TableCase& t : kTables) {
    SCOPED_TRACE(t.name);
    TjzDataDictionary d(8192);
    BuildTable(d, t);
    const Bytes first = WriteBytes(d);
    // Again a different block size, so that a value left over from the constructor would show in
    // the comparison.
    TjzDataDictionary read(4096);
    ReadBytes(read, first);
    ExpectSameDictionary(read, d);
    EXPECT_EQ(WriteBytes(read), first);
  }
}

TEST(DictionaryLayoutTest, DescriptionsAreHeldInTheAnsiCodePage) {
  TjzDataDictionary d(8192);
  // The table's third index is number 3 in the dictionary, because number 0 is taken by the
  // sequential one.
  BuildTable(d, kTables[1]);
  // "podle názvu": 11 characters, 11 bytes, a-acute as 0xE1.
  EXPECT_EQ(d.GetIndex(3).Description.Str(), "podle n\xE1zvu");
  EXPECT_EQ(d.GetIndex(3).Description.Length(), 11);
}

// ---------------------------------------------------------------------------------------------
// The type table and the record layout.

TEST(DictionaryFieldTest, TheTypeTableMakesEachField) {
  struct Case {
    int type, units, decimals;
    bool required;
    int wantUnits, wantDecimals, wantLength;
    bool wantRequired, keepsDefault;
  };
  // Each type decides what it makes of the requested units and decimals. Type 5 lowers 11 units to
  // 10, type 3 keeps 2 but turns 7 and -1 into 3, and type 0 drops both numbers. Type 46 adds a
  // byte to its units, so 10 give a length of 11, and type 50 needs (4 + 1) * 2 = 10 bytes for 4
  // units. Type 9 clears the required flag.
  const Case cases[] = {
      {0, 5, 3, true, 0, 0, 1, true, true},          {1, 9, 2, false, 1, 0, 1, false, true},
      {2, 9, 2, false, 1, 0, 2, false, true},        {3, 2, 0, false, 2, 0, 1, false, true},
      {3, 7, 0, false, 3, 0, 1, false, true},        {3, -1, 0, false, 3, 0, 1, false, true},
      {4, 5, 0, false, 5, 0, 2, false, true},        {4, 6, 0, false, 5, 0, 2, false, true},
      {5, 11, 0, false, 10, 0, 4, false, true},      {5, 10, 0, false, 10, 0, 4, false, true},
      {6, 4, 0, false, 3, 0, 1, false, true},        {7, 9, 0, false, 5, 0, 2, false, true},
      {7, 0, 0, false, 0, 0, 2, false, true},        {8, 11, 1, false, 10, 0, 4, false, true},
      {9, 0, 0, true, 10, 0, 4, false, false},       {10, 7, 2, false, 7, 2, 4, false, true},
      {11, 15, 4, false, 15, 4, 8, false, true},     {12, 18, 3, false, 18, 3, 10, false, true},
      {13, 19, 0, false, 19, 0, 8, false, true},     {14, 12, 4, false, 12, 4, 8, false, true},
      {15, 5, 5, true, 0, 0, 4, true, true},         {16, 5, 5, false, 0, 0, 4, false, true},
      {17, 5, 5, false, 0, 0, 8, false, true},       {18, 3, 3, false, 0, 0, 8, false, false},
      {21, 3, 3, false, 0, 0, 8, false, false},      {25, 3, 3, false, 0, 0, 8, false, false},
      {45, 20, 3, false, 20, 0, 20, false, false},   {46, 10, 2, true, 10, 0, 11, true, true},
      {47, 255, 0, false, 255, 0, 256, false, true}, {48, 100, 0, false, 100, 0, 101, false, true},
      {49, 1, 0, false, 1, 0, 2, false, true},       {50, 4, 0, false, 4, 0, 10, false, true},
  };
  ValidityCheck v;
  v.HasDefault = true;
  // Set only to be dropped: AddField takes over nothing but the default.
  v.HasMax = true;
  v.Max[0] = 9;
  // Each byte differs from its neighbours, so a shortened or shifted copy of the default cannot
  // pass the comparison below.
  for (int i = 0; i < 256; ++i) v.Default[i] = static_cast<unsigned char>(i);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " units " << c.units);
    TjzDataDictionary d(4096);
    // A first field of 4 bytes, so the field under test gets number 1 and offset 4 instead of
    // zeros that could be mere initial values.
    d.AddField("PRVNI", "", 8, 0, 0, false, nullptr);
    d.AddField("DRUHY", "popis", c.type, c.units, c.decimals, c.required, &v);
    const FieldDescriptor& f = d.GetField(1);
    EXPECT_EQ(f.FieldNo, 1);
    EXPECT_EQ(f.Units, c.wantUnits);
    EXPECT_EQ(f.Decimals, c.wantDecimals);
    EXPECT_EQ(f.Length, c.wantLength);
    EXPECT_EQ(f.Offset, 4);
    EXPECT_EQ(f.Required, c.wantRequired);
    EXPECT_EQ(d.LogicalRecordLength(), 4 + c.wantLength);
    // The same check is passed for each type, but types 9, 18, 21, 25 and 45 take no default and
    // end up without a validity block.
    ASSERT_EQ(f.Validity != nullptr, c.keepsDefault);
    if (f.Validity != nullptr) {
      EXPECT_TRUE(f.Validity->HasDefault);
      EXPECT_FALSE(f.Validity->HasMax) << "only the default is taken over";
      EXPECT_EQ(f.Validity->Max[0], 0);
      // The whole 256-byte value is kept even for a field of one byte.
      EXPECT_EQ(0, std::memcmp(f.Validity->Default, v.Default, 256));
    }
  }
}

// Four bytes of fields are padded to 8, and the null byte comes after the padding at position 8,
// which gives 9 in all. The logical length does not include this padding.
TEST(DictionaryRecordTest, ShortRecordsArePaddedToEightBytes) {
  TjzDataDictionary d(4096);
  d.AddField("A", "", 8, 10, 0, false, nullptr);
  EXPECT_EQ(d.RecordDataLength(), 8);
  EXPECT_EQ(d.PhysicalRecordLength(), 9);
  std::uint8_t record[9];
  // A pattern that is neither 00 nor FF, so that any byte InitRecord leaves out would be seen.
  std::memset(record, 0x55, sizeof record);
  d.InitRecord(record);
  EXPECT_EQ(Bytes(record, record + 9), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0xFF}));
  EXPECT_TRUE(d.IsRecordFieldNull(0, record));

  const std::int32_t value = 0x01020304;
  d.SetRecordField(0, record, &value);
  // Storing a value clears the field's null bit: field 0 has bit 0, and FF becomes FE. The seven
  // spare bits stay set.
  EXPECT_EQ(record[8], 0xFE);
  bool isNull = true;
  std::int32_t got = 0;
  d.GetRecordField(0, record, &got, isNull);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(got, value);

  // A null pointer as the value makes the field NULL and also zeroes its bytes, which brings the
  // record back to the state after InitRecord.
  d.SetRecordField(0, record, nullptr);
  EXPECT_EQ(Bytes(record, record + 9), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0xFF}));
  got = 77;
  d.GetRecordField(0, record, &got, isNull);
  EXPECT_TRUE(isNull);
  EXPECT_EQ(got, 77) << "a NULL field copies nothing";

  d.SetRecordField(0, record, &value);
  // Clearing the null flag does not keep the old value: the bytes become zero and the field then
  // counts as holding 0. Setting the flag zeroes them too, so only the last byte tells the two
  // results apart.
  d.SetRecordFieldNull(0, record, false);
  EXPECT_EQ(Bytes(record, record + 9), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0xFE}));
  d.SetRecordField(0, record, &value);
  d.SetRecordFieldNull(0, record, true);
  EXPECT_EQ(Bytes(record, record + 9), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0xFF}));

  // Without a record each field reads as NULL, and reading one is allowed.
  EXPECT_TRUE(d.IsRecordFieldNull(0, nullptr));
  d.GetRecordField(0, nullptr, &got, isNull);
  EXPECT_TRUE(isNull);
}

TEST(DictionaryRecordTest, LayoutOfShortStringsAndManyFields) {
  TjzDataDictionary d(4096);
  d.AddField("S", "", 46, 10, 0, false, nullptr);
  d.AddField("I", "", 8, 0, 0, false, nullptr);
  EXPECT_EQ(d.GetField(0).Offset, 0);
  // Ten characters and their length byte, so the next field begins at 11 without any alignment for
  // the 32-bit value.
  EXPECT_EQ(d.GetField(0).Length, 11);
  EXPECT_EQ(d.GetField(1).Offset, 11);
  EXPECT_EQ(d.LogicalRecordLength(), 15);

  TjzDataDictionary many(4096);
  for (int i = 0; i < 17; ++i) many.AddField("F" + std::to_string(i), "", 0, 0, 0, false, nullptr);
  // Seventeen fields of one byte need 17 null bits, which take three bytes.
  EXPECT_EQ(many.PhysicalRecordLength(), 17 + 3);
  std::vector<std::uint8_t> record(20, 0);
  many.InitRecord(record.data());
  EXPECT_EQ(Bytes(record.begin() + 17, record.end()), (Bytes{0xFF, 0xFF, 0xFF})) << "spare bits set too";
  const std::uint8_t one = 1;
  many.SetRecordField(16, record.data(), &one);
  // Field 16 has bit 0 of the third null byte, at 17 + 2 = 19, and its value byte is at offset 16.
  EXPECT_EQ(record[19], 0xFE);
  EXPECT_EQ(record[16], 1);

  // A dictionary without fields leaves a record alone.
  TjzDataDictionary none(4096);
  std::uint8_t byte = 0x33;
  none.InitRecord(&byte);
  EXPECT_EQ(byte, 0x33);
}

TEST(DictionaryRecordTest, DefaultsFromTheStreamFillNullFieldsOnly) {
  TjzDataDictionary d(4096);
  // Read from the stream and not built by calls, because the defaults list stays empty in a built
  // dictionary.
  ReadBytes(d, kSmallStream);
  std::vector<std::uint8_t> record(static_cast<std::size_t>(d.PhysicalRecordLength()));
  d.InitRecord(record.data());
  d.SetDefaultValues(record.data());
  // KOD has no default and therefore stays NULL, while CENA receives its 42.
  EXPECT_TRUE(d.IsRecordFieldNull(0, record.data()));
  bool isNull = true;
  std::int32_t price = 0;
  d.GetRecordField(1, record.data(), &price, isNull);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(price, 42);

  const std::int32_t set = 5;
  d.SetRecordField(1, record.data(), &set);
  d.SetDefaultValues(record.data());
  d.GetRecordField(1, record.data(), &price, isNull);
  EXPECT_EQ(price, 5) << "a field that holds a value keeps it";
  // A null record must be tolerated and do nothing.
  d.SetDefaultValues(nullptr);
}

TEST(DictionaryIndexTest, CompositeKeyLengthsAndBookmarks) {
  TjzDataDictionary d(4096);
  d.AddField("S", "", 46, 10, 0, false, nullptr);
  d.AddField("I", "", 8, 0, 0, false, nullptr);
  const std::int32_t two[] = {0, 1};
  d.AddIndex("SI", "", 0, two, {}, false, true, true);
  // 11 + 4 bytes of key fields and one null byte make 16, and the bookmark adds 24 to reach 40.
  EXPECT_EQ(d.GetIndexKeyLength(1), 16);
  EXPECT_EQ(d.IndexBookmarkSize(1), 40);
  EXPECT_EQ(d.IndexBookmarkSize(0), 32);
  // Index 0 has no key fields of its own and counts as a user index.
  EXPECT_TRUE(d.IsUserIndex(0));

  // The same field may appear several times in a key. Nine entries need a second null byte: 9 * 4
  // + 2 = 38.
  const std::int32_t nine[] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  d.AddIndex("NINE", "", 0, nine, {}, true, true, true);
  EXPECT_EQ(d.GetIndexKeyLength(2), 9 * 4 + 2);

  // Sixteen is the largest number of key fields accepted. All entries are 0, so each adds the 11
  // bytes of the first field.
  const std::int32_t sixteen[16] = {};
  d.AddIndex("SIXTEEN", "", 0, sixteen, {}, true, true, true);
  EXPECT_EQ(d.GetIndexKeyLength(3), 16 * 11 + 2);

  d.AddUserIndex("USER", "", 0, 1024, false, true, true);
  EXPECT_EQ(d.IndexBookmarkSize(4), 1048);
  // Names are looked up without regard to case, and an unknown name gives -1 instead of an error.
  EXPECT_EQ(d.FindIndex("user"), 4);
  EXPECT_EQ(d.FindIndex("sequential access index"), 0);
  EXPECT_EQ(d.FindIndex("nothing"), -1);
  EXPECT_EQ(d.FindField("s"), 0);
}

TEST(DictionaryFileTest, FilesAndClear) {
  TjzDataDictionary d(16384);
  EXPECT_EQ(d.FileCount(), 1);
  EXPECT_EQ(d.GetFile(0).Description.Str(), "Data/DataDict File");
  EXPECT_EQ(d.GetFile(0).Extension.Str(), "JZ2");
  EXPECT_EQ(d.FileBlockSize(), 16384);
  EXPECT_EQ(d.AddFile("index", "ABCD", 65536, 1), 1);
  // An extension longer than three characters is cut, not refused.
  EXPECT_EQ(d.GetFile(1).Extension.Str(), "ABC");
  EXPECT_EQ(d.AddFile("blob", "JZB", 4096, 2), 2);
  // The type 2 makes this the BLOB file, and its number is remembered.
  EXPECT_EQ(d.BLOBFileNo(), 2);
  d.AddField("A", "", 8, 0, 0, false, nullptr);
  d.AddUserIndex("U", "", 2, 8, false, true, true);

  // Keeps file 0 only and resets the rest to the state of a new dictionary, including the BLOB
  // file number and index 0.
  d.Clear(false);
  EXPECT_EQ(d.FileCount(), 1);
  EXPECT_EQ(d.BLOBFileNo(), 0);
  EXPECT_EQ(d.FieldCount(), 0);
  EXPECT_EQ(d.LogicalRecordLength(), 0);
  EXPECT_EQ(d.IndexCount(), 1);
  EXPECT_EQ(d.GetIndexName(0), "Sequential Access Index");

  // Drops file 0 as well. The block size then falls back to 4096 although the dictionary was made
  // with 16384, and the next file added becomes number 0.
  d.Clear(true);
  EXPECT_EQ(d.FileCount(), 0);
  EXPECT_EQ(d.FileBlockSize(), 4096);
  EXPECT_EQ(d.IndexCount(), 1);
  EXPECT_EQ(d.AddFile("again", "JZ2", 8192, 0), 0);
}

// ---------------------------------------------------------------------------------------------
// Every check, with its code and text. The dictionary's name is empty in this system, so "%s"
// reads as nothing.

class NotADictionary : public TPersistent {};

TEST(DictionaryCheckTest, EachCheckFailsWithItsCodeAndText) {
  using Act = std::function<void()>;
  struct Case {
    const char* name;
    Act act;
    int code;
    std::string text;
  };
  const std::int32_t key0[] = {0};
  // Each action makes its own dictionary, so no case sees what another left behind. Both the code
  // and the full text are compared. In the texts for AddFile and AddField the parameter number is
  // the position of the faulty argument: units are the fourth argument of AddField and the
  // validity block is the seventh.
  const Case cases[] = {
      {"block size at creation", [] { TjzDataDictionary d(2048); }, 339,
       "The block size must be 4KB, 8KB, 16KB or 32KB only [size used: 2048]"},
      {"add file when read-only",
       [] {
         TjzDataDictionary d(4096);
         d.SetReadOnly(true);
         d.AddFile("x", "IDX", 4096, 1);
       },
       328, "Once a table has been built, cannot modify its dictionary []"},
      {"add field when read-only",
       [] {
         TjzDataDictionary d(4096);
         d.SetReadOnly(true);
         d.AddField("A", "", 8, 0, 0, false, nullptr);
       },
       328, "Once a table has been built, cannot modify its dictionary []"},
      {"add user index when read-only",
       [] {
         TjzDataDictionary d(4096);
         d.SetReadOnly(true);
         d.AddUserIndex("U", "", 0, 8, false, true, true);
       },
       328, "Once a table has been built, cannot modify its dictionary []"},
      {"assign when read-only",
       [] {
         TjzDataDictionary d(4096), s(4096);
         d.SetReadOnly(true);
         d.Assign(&s);
       },
       328, "Once a table has been built, cannot modify its dictionary []"},
      {"extension with a dot",
       [] {
         TjzDataDictionary d(4096);
         // The dot is refused although it lies within the three characters allowed.
         d.AddFile("x", "A.B", 4096, 1);
       },
       334,
       "Extension is invalid: can only have a-z, A-Z, 0-9, or _ characters, must have 1, 2 or 3 chars "
       "[, ext A.B]"},
      {"empty extension",
       [] {
         TjzDataDictionary d(4096);
         d.AddFile("x", "", 4096, 1);
       },
       334,
       "Extension is invalid: can only have a-z, A-Z, 0-9, or _ characters, must have 1, 2 or 3 chars "
       "[, ext ]"},
      {"file block size",
       [] {
         TjzDataDictionary d(4096);
         d.AddFile("x", "IDX", 2048, 1);
       },
       339, "The block size must be 4KB, 8KB, 16KB or 32KB only [size used: 2048]"},
      {"second data file",
       [] {
         TjzDataDictionary d(4096);
         d.AddFile("x", "DAT", 4096, 0);
       },
       336,
       "There can only be one data file per table, and it has already been defined for this dictionary []"},
      {"extension present, after the cut",
       [] {
         TjzDataDictionary d(4096);
         // Cut to three characters this is JZ2, which the data file made by the constructor
         // already has. The comparison must come after the cut, and the message shows the short
         // form.
         d.AddFile("x", "JZ2X", 4096, 1);
       },
       335, "Extension is already present in the data dictionary [, ext JZ2]"},
      {"second BLOB file",
       [] {
         TjzDataDictionary d(4096);
         d.AddFile("b", "JZB", 4096, 2);
         d.AddFile("c", "JZC", 4096, 2);
       },
       330, "A BLOB file has already been defined for this dictionary []"},
      {"file type beyond a byte",
       [] {
         TjzDataDictionary d(4096);
         // 258 is 0x102, whose low byte is 2. Narrowed to a byte first, it would be taken for a
         // BLOB file.
         d.AddFile("x", "IDX", 4096, 258);
       },
       338, "Invalid parameter passed to routine [, parameter 4]"},
      {"duplicate field name, other case",
       [] {
         TjzDataDictionary d(4096);
         d.AddField("ABC", "", 8, 0, 0, false, nullptr);
         d.AddField("abc", "", 8, 0, 0, false, nullptr);
       },
       341, "There is a duplicate field name in the dictionary [, field abc]"},
      {"duplicate field name within 31 characters",
       [] {
         TjzDataDictionary d(4096);
         // Names are kept to 31 characters and these two differ only in the 32nd, so they are
         // equal once stored. The message shows the stored form.
         d.AddField(std::string(31, 'N') + "1", "", 8, 0, 0, false, nullptr);
         d.AddField(std::string(31, 'N') + "2", "", 8, 0, 0, false, nullptr);
       },
       341, "There is a duplicate field name in the dictionary [, field " + std::string(31, 'N') + "]"},
      {"field type 26",
       [] {
         TjzDataDictionary d(4096);
         d.AddField("A", "", 26, 0, 0, false, nullptr);
       },
       325, "Unknown field type encountered in a case statement [26]"},
      {"field type 51",
       [] {
         TjzDataDictionary d(4096);
         d.AddField("A", "", 51, 0, 0, false, nullptr);
       },
       325, "Unknown field type encountered in a case statement [51]"},
      {"short string of no characters",
       [] {
         TjzDataDictionary d(4096);
         d.AddField("A", "", 46, 0, 0, false, nullptr);
       },
       338, "Invalid parameter passed to routine [, parameter 4]"},
      {"short string beyond its length byte",
       [] {
         TjzDataDictionary d(4096);
         // The length is held in one byte, so 255 is the most this type can take.
         d.AddField("A", "", 47, 256, 0, false, nullptr);
       },
       338, "Invalid parameter passed to routine [, parameter 4]"},
      {"byte array of negative size",
       [] {
         TjzDataDictionary d(4096);
         d.AddField("A", "", 45, -5, 0, false, nullptr);
       },
       338, "Invalid parameter passed to routine [, parameter 4]"},
      {"wide string of no characters",
       [] {
         TjzDataDictionary d(4096);
         d.AddField("A", "", 50, 0, 0, false, nullptr);
       },
       338, "Invalid parameter passed to routine [, parameter 4]"},
      {"wide string beyond 64 KB",
       [] {
         TjzDataDictionary d(4096);
         // By the rule of two bytes for each character and one extra character, this would need
         // 65538 bytes.
         d.AddField("A", "", 50, 32768, 0, false, nullptr);
       },
       338, "Invalid parameter passed to routine [, parameter 4]"},
      {"default for a field longer than a validity value",
       [] {
         ValidityCheck v;
         v.HasDefault = true;
         TjzDataDictionary d(4096);
         // The field would be 301 bytes long, but a validity value has room for 256 only.
         d.AddField("A", "", 48, 300, 0, false, &v);
       },
       338, "Invalid parameter passed to routine [, parameter 7]"},
      {"name without a form in the code page",
       [] {
         TjzDataDictionary d(4096);
         // UTF-8 for a Cyrillic letter that Windows-1250 does not contain, so the name has no form
         // in which it could be stored.
         d.AddField("\xD0\x96", "", 8, 0, 0, false, nullptr);
       },
       338, "Invalid parameter passed to routine [, parameter 1]"},
      {"duplicate index name",
       [&] {
         TjzDataDictionary d(4096);
         d.AddField("A", "", 8, 0, 0, false, nullptr);
         d.AddIndex("DO1", "", 0, key0, {}, true, true, true);
         d.AddIndex("do1", "", 0, key0, {}, true, true, true);
       },
       342, "There is a duplicate index name in the dictionary [, index do1]"},
      {"index in a file that does not exist",
       [&] {
         TjzDataDictionary d(4096);
         d.AddField("A", "", 8, 0, 0, false, nullptr);
         d.AddIndex("X", "", 1, key0, {}, true, true, true);
       },
       332, "File number does not exist in dictionary [, file 1]"},
      {"user index in a file that does not exist",
       [] {
         TjzDataDictionary d(4096);
         d.AddUserIndex("U", "", -1, 8, false, true, true);
       },
       332, "File number does not exist in dictionary [, file -1]"},
      {"seventeen key fields",
       [] {
         TjzDataDictionary d(4096);
         d.AddField("A", "", 8, 0, 0, false, nullptr);
         const std::int32_t keys[17] = {};
         d.AddIndex("X", "", 0, keys, {}, true, true, true);
       },
       338, "Invalid parameter passed to routine [, parameter 4]"},
      {"helper names that do not match the key",
       [&] {
         TjzDataDictionary d(4096);
         d.AddField("A", "", 8, 0, 0, false, nullptr);
         const std::string helpers[] = {"H1", "H2"};
         d.AddIndex("X", "", 0, key0, helpers, true, true, true);
       },
       338, "Invalid parameter passed to routine [, parameter 6]"},
      {"key field that does not exist",
       [] {
         TjzDataDictionary d(4096);
         d.AddField("A", "", 8, 0, 0, false, nullptr);
         // Only field 0 exists; the message names the first key entry that cannot be resolved.
         const std::int32_t keys[] = {0, 1};
         d.AddIndex("X", "", 0, keys, {}, true, true, true);
       },
       324, "Composite index refers to field number that does not exist [, field 1]"},
      {"user key length 0",
       [] {
         TjzDataDictionary d(4096);
         d.AddUserIndex("U", "", 0, 0, false, true, true);
       },
       340, "The key length for an index should be between 0 and 1024 bytes [passed 0]"},
      {"user key length 1025",
       [] {
         TjzDataDictionary d(4096);
         d.AddUserIndex("U", "", 0, 1025, false, true, true);
       },
       340, "The key length for an index should be between 0 and 1024 bytes [passed 1025]"},
      {"user key length valid in its low 16 bits only",
       [] {
         TjzDataDictionary d(4096);
         // 0x10005 is 65541, and its low 16 bits are 5, which would be a valid length. The range
         // must be checked on the full number.
         d.AddUserIndex("U", "", 0, 0x10005, false, true, true);
       },
       340, "The key length for an index should be between 0 and 1024 bytes [passed 65541]"},
      {"assign from something else",
       [] {
         TjzDataDictionary d(4096);
         NotADictionary other;
         d.Assign(&other);
       },
       322, "Attempted to assign an object that wasn't a dictionary to a dictionary object []"},
      {"assign from nothing",
       [] {
         TjzDataDictionary d(4096);
         d.Assign(nullptr);
       },
       322, "Attempted to assign an object that wasn't a dictionary to a dictionary object []"},
      {"field number out of range",
       [] {
         TjzDataDictionary d(4096);
         d.GetFieldName(0);
       },
       320, "Field, index or file number does not exist in the dictionary [, item 0]"},
      {"index number out of range",
       [] {
         TjzDataDictionary d(4096);
         d.GetIndexKeyLength(1);
       },
       320, "Field, index or file number does not exist in the dictionary [, item 1]"},
      {"file number out of range",
       [] {
         TjzDataDictionary d(4096);
         d.GetFile(-1);
       },
       320, "Field, index or file number does not exist in the dictionary [, item -1]"},
      {"record field out of range, before the record is looked at",
       [] {
         TjzDataDictionary d(4096);
         d.AddField("A", "", 8, 0, 0, false, nullptr);
         // Both the field number and the record are unusable. The error must be about the number,
         // so the range check comes before the record pointer is used.
         d.SetRecordField(1, nullptr, nullptr);
       },
       320, "Field, index or file number does not exist in the dictionary [, item 1]"},
      {"no fields",
       [] {
         TjzDataDictionary d(4096);
         d.CheckValid();
       },
       323, "Dictionary has no field definitions, it cannot be used until at least one is defined []"},
      {"record longer than a block",
       [] {
         TjzDataDictionary d(4096);
         // 4060 bytes and one null byte make 4061, one more than the 4096 - 36 = 4060 that a block
         // of this size allows.
         d.AddField("A", "", 45, 4060, 0, false, nullptr);
         d.CheckValid();
       },
       326, "The sum of the field lengths in the dictionary is greater than the maximum record length []"},
      {"257 indexes",
       [] {
         TjzDataDictionary d(4096);
         d.AddField("A", "", 8, 0, 0, false, nullptr);
         // Adds 256 indexes, which together with index 0 make 257, one above the limit.
         for (int i = 1; i < 257; ++i) d.AddUserIndex("U" + std::to_string(i), "", 0, 8, false, true, true);
         d.CheckValid();
       },
       82, "The maximum number of indexes have already been added []"},
      {"composite index without key fields",
       [] {
         TjzDataDictionary d(4096);
         d.AddField("A", "", 8, 0, 0, false, nullptr);
         d.AddIndex("X", "", 0, {}, {}, true, true, true);
         d.CheckValid();
       },
       337, "There must be at least one field in a composite index []"},
      {"user indexes of one name",
       [] {
         TjzDataDictionary d(4096);
         d.AddField("A", "", 8, 0, 0, false, nullptr);
         d.AddUserIndex("U", "", 0, 8, false, true, true);
         // Differs from the first name in case only, which still counts as the same name.
         d.AddUserIndex("u", "", 0, 8, false, true, true);
         d.CheckValid();
       },
       342, "There is a duplicate index name in the dictionary [, index u]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError<EjzException>(c.act, c.code, c.text);
  }
}

// The small stream with its second field renamed to the first's name, in lower case: a peer may
// send it, and the checks that writing and assigning run must catch it.
Bytes DuplicateFieldStream() {
  Bytes stream = kSmallStream;
  const Bytes cena = {0x06, 0x04, 'C', 'E', 'N', 'A'};
  auto at = std::search(stream.begin(), stream.end(), cena.begin(), cena.end());
  // Removes the six bytes of the string value, which are tag, length and four letters, and puts
  // the other name in the same place. Counts, offsets and lengths are untouched, so the duplicate
  // name is the only thing wrong with the result.
  at = stream.erase(at, at + 6);
  const Bytes kod = {0x06, 0x03, 'k', 'o', 'd'};
  stream.insert(at, kod.begin(), kod.end());
  return stream;
}

TEST(DictionaryCheckTest, DuplicateNamesFromAStreamAreCaughtByTheChecks) {
  TjzDataDictionary d(4096);
  // Reading accepts the stream, since it does not compare names. A lookup then finds the first of
  // the two, and only CheckValid reports the second.
  ReadBytes(d, DuplicateFieldStream());
  EXPECT_EQ(d.FindField("KOD"), 0);
  ExpectError<EjzException>([&] { d.CheckValid(); }, 341,
                            "There is a duplicate field name in the dictionary [, field kod]");
}

TEST(DictionaryCheckTest, RecordLengthAndIndexCountBoundaries) {
  // One byte array of n bytes: physical length n + 1, against 4096 - 36.
  TjzDataDictionary fits(4096);
  fits.AddField("A", "", 45, 4059, 0, false, nullptr);
  EXPECT_EQ(fits.PhysicalRecordLength(), 4060);
  EXPECT_NO_THROW(fits.CheckValid());

  TjzDataDictionary noFile(8192);
  noFile.Clear(true);
  // The dictionary was created for 8192, where this record would fit easily. With its file removed
  // the limit is that of 4096, and 4060 + 1 exceeds it by one.
  noFile.AddField("A", "", 45, 4060, 0, false, nullptr);
  EXPECT_THROW(noFile.CheckValid(), EjzException) << "4096 is the limit without files";

  TjzDataDictionary big(65536);
  // The same sum at the largest block size used here: 65499 + 1 = 65536 - 36.
  big.AddField("A", "", 45, 65499, 0, false, nullptr);
  EXPECT_NO_THROW(big.CheckValid());

  TjzDataDictionary indexes(4096);
  indexes.AddField("A", "", 8, 0, 0, false, nullptr);
  // Adds 255 indexes, so with index 0 the count is exactly 256, the largest allowed.
  for (int i = 1; i < 256; ++i) indexes.AddUserIndex("U" + std::to_string(i), "", 0, 8, false, true, true);
  EXPECT_EQ(indexes.IndexCount(), 256);
  EXPECT_NO_THROW(indexes.CheckValid());
  TjzDataDictionary read(4096);
  // The reader's limit on the index count must agree with the writer's, or a valid dictionary
  // could be written and not read back.
  ReadBytes(read, WriteBytes(indexes));
  EXPECT_EQ(read.IndexCount(), 256);
}

TEST(DictionaryAssignTest, CopiesAndFailsCleanly) {
  TjzDataDictionary source(4096);
  BuildSmall(source);
  source.AddFile("blob", "JZB", 8192, 2);
  source.AddUserIndex("USR", "", 1, 20, true, false, true);
  source.SetLeadingFlag(true);
  TjzDataDictionary target(8192);
  // Different content and a different block size, so that anything Assign failed to replace would
  // show.
  target.AddField("OLD", "", 8, 0, 0, false, nullptr);
  target.Assign(&source);
  ExpectSameDictionary(target, source);
  EXPECT_EQ(WriteBytes(target), WriteBytes(source));

  // Assigning a dictionary to itself must leave it as it is. Assign clears its target, so without
  // special care the source would be emptied before it is copied.
  target.Assign(&target);
  ExpectSameDictionary(target, source);

  // A source whose field names clash fails on its second field: the target is left cleared.
  TjzDataDictionary clash(4096);
  ReadBytes(clash, DuplicateFieldStream());
  ExpectError<EjzException>([&] { target.Assign(&clash); }, 341,
                            "There is a duplicate field name in the dictionary [, field kod]");
  // A failed Assign does not restore the old content. What remains is the state after a full
  // clear: no files, no fields and index 0 alone.
  EXPECT_EQ(target.FileCount(), 0);
  EXPECT_EQ(target.FieldCount(), 0);
  EXPECT_EQ(target.IndexCount(), 1);
}

// ---------------------------------------------------------------------------------------------
// Malformed streams from a peer.

// Reads bytes into a dictionary that already holds the small dictionary; on a refusal the
// dictionary must be as it was.
void ExpectRefused(const Bytes& bytes, int code) {
  // Starts from a filled dictionary, because an empty one could not show that a refused stream
  // left its content alone. Reading must therefore not touch the dictionary until the whole stream
  // has passed.
  TjzDataDictionary d(4096);
  BuildSmall(d);
  try {
    ReadBytes(d, bytes);
    ADD_FAILURE() << "stream accepted";
  } catch (const EjzException& e) {
    EXPECT_EQ(e.ErrorCode(), code) << e.Message();
  }
  TjzDataDictionary fresh(4096);
  BuildSmall(fresh);
  ExpectSameDictionary(d, fresh);
}

// One file, then the given fields, logical length and indexes.
Bytes StreamWith(const Bytes& fields, const Bytes& rest) {
  // The fields argument begins with its own count and the rest begins with the logical length, so
  // a case can falsify either of them. The part written here is 33 bytes long.
  return Concat({B(false), I(1), S("Data/DataDict File"), S("JZ2"), I(4096), I(0), fields, rest});
}
Bytes Field(const std::string& name, int units, int offset, int length, int type,
            const Bytes& validity = B(false)) {
  // Takes units, offset, length and type separately and does not check that they agree, which is
  // what the faulty streams need. Decimals are 0 and the field is not required.
  return Concat({S(name), S(""), I(units), I(0), I(offset), I(length), I(type), B(false), validity});
}

TEST(DictionaryStreamTest, RefusesInconsistentStreams) {
  // One correct 32-bit field of 4 bytes. Cases about the logical length and the indexes build on
  // it, so the fault lies in what follows.
  const Bytes oneInt = Concat({I(1), Field("A", 10, 0, 4, 8)});
  const Bytes flags = Concat({B(false), B(true), B(true)});
  // The smallest index a stream can hold: 13 bytes, the least the reader counts for each.
  const Bytes smallestIndex = Concat({S(""), S(""), I(0), I(8), I(-1), flags});
  ASSERT_EQ(smallestIndex.size(), 13u);
  struct Case {
    const char* name;
    Bytes bytes;
    int code;
  };
  // Most cases are wrong in one value. Field A ends at 4, so B at 5 leaves a gap and B at 2
  // overlaps. A key over A alone must be 4 + 1 = 5 bytes long, so 6 is refused. The count of 257
  // comes with 257 * 13 bytes, enough for that many indexes, so that the limit of 256 is what
  // refuses it and not the check against the bytes left.
  const Case cases[] = {
      {"wrong integer tag for the file count", Concat({B(false), S("1")}), 338},
      {"negative file count", Concat({B(false), I(-1)}), 338},
      {"file count beyond the stream", Concat({B(false), I(1000000), S("x")}), 338},
      {"file of a bad block size", Concat({B(false), I(1), S("d"), S("JZ2"), I(1000), I(0)}), 339},
      {"two data files",
       Concat({B(false), I(2), S("d"), S("JZ2"), I(4096), I(0), S("e"), S("JZ3"), I(4096), I(0)}), 336},
      {"field count beyond the stream", StreamWith(Concat({I(100000)}), {}), 338},
      {"unknown field type", StreamWith(Concat({I(1), Field("A", 0, 0, 4, 26)}), {}), 325},
      {"length that the type does not give", StreamWith(Concat({I(1), Field("A", 10, 0, 5, 8)}), {}), 338},
      {"short string of 300 characters", StreamWith(Concat({I(1), Field("A", 300, 0, 301, 46)}), {}), 338},
      {"byte array of negative size", StreamWith(Concat({I(1), Field("A", -4, 0, -4, 45)}), {}), 338},
      {"gap between fields", StreamWith(Concat({I(2), Field("A", 10, 0, 4, 8), Field("B", 10, 5, 4, 8)}), {}),
       338},
      {"overlapping fields", StreamWith(Concat({I(2), Field("A", 10, 0, 4, 8), Field("B", 10, 2, 4, 8)}), {}),
       338},
      {"logical length off the last field", StreamWith(oneInt, Concat({I(5), I(1)})), 338},
      {"validity on a 300-byte field",
       StreamWith(Concat({I(1), Field("A", 300, 0, 300, 45,
                                      Concat({B(true), S(""), B(true), B(false), B(false), Bytes(300, 0)}))}),
                  Concat({I(300), I(1)})),
       338},
      {"index count 0", StreamWith(oneInt, Concat({I(4), I(0)})), 338},
      {"index count above 256", StreamWith(oneInt, Concat({I(4), I(257), Bytes(257 * 13, 0x08)})), 338},
      {"index count one more than the bytes left hold",
       StreamWith(oneInt, Concat({I(4), I(3), smallestIndex})), 338},
      {"index in a file that does not exist",
       StreamWith(oneInt, Concat({I(4), I(2), S("X"), S(""), I(1), I(5), I(1), I(0), flags})), 332},
      {"17 key fields",
       StreamWith(oneInt, Concat({I(4), I(2), S("X"), S(""), I(0), I(5), I(17), Bytes(34, 0x02), flags})),
       338},
      {"no key fields", StreamWith(oneInt, Concat({I(4), I(2), S("X"), S(""), I(0), I(1), I(0), flags})),
       337},
      {"key field that does not exist",
       StreamWith(oneInt, Concat({I(4), I(2), S("X"), S(""), I(0), I(5), I(1), I(1), flags})), 324},
      {"composite key length off its fields",
       StreamWith(oneInt, Concat({I(4), I(2), S("X"), S(""), I(0), I(6), I(1), I(0), flags})), 338},
      {"user key length 0", StreamWith(oneInt, Concat({I(4), I(2), S("U"), S(""), I(0), I(0), I(-1), flags})),
       338},
      {"user key length above 1024",
       StreamWith(oneInt, Concat({I(4), I(2), S("U"), S(""), I(0), I(1025), I(-1), flags})), 338},
      // A string the ANSI code page cannot hold (U+4E2D), as UTF-16 (tag 18) and as UTF-8 (tag 20):
      // refused like any other fault of the stream.
      {"UTF-16 field name outside the code page",
       StreamWith(Concat({I(1), Bytes{0x12, 1, 0, 0, 0, 0x2D, 0x4E}, S(""), I(10), I(0), I(0), I(4), I(8),
                          B(false), B(false)}),
                  Concat({I(4), I(1)})),
       338},
      {"UTF-8 field name outside the code page",
       StreamWith(Concat({I(1), Bytes{0x14, 3, 0, 0, 0, 0xE4, 0xB8, 0xAD}, S(""), I(10), I(0), I(0), I(4),
                          I(8), B(false), B(false)}),
                  Concat({I(4), I(1)})),
       338},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tests the code and also that the dictionary in use is unchanged after each refusal.
    ExpectRefused(c.bytes, c.code);
  }
  // The same builders make an accepted stream, so the refusals above are the faults named.
  TjzDataDictionary d(4096);
  ReadBytes(d, StreamWith(oneInt, Concat({I(4), I(2), S("X"), S(""), I(0), I(5), I(1), I(0), flags})));
  EXPECT_EQ(d.GetIndexKeyLength(1), 5);
  // A count at its bound: the indexes after it fill the rest of the stream exactly.
  TjzDataDictionary edge(4096);
  // The count of 2 includes index 0, so one index must follow, and the 13 bytes left are just
  // enough for it. The check has to accept equality.
  ReadBytes(edge, StreamWith(oneInt, Concat({I(4), I(2), smallestIndex})));
  EXPECT_EQ(edge.IndexCount(), 2);
  EXPECT_EQ(edge.GetIndexKeyLength(1), 8);
}

// A count is checked against the bytes left before anything is made for it: a huge one is refused
// at the count itself, and never asks for the memory of 2^31 entries.
TEST(DictionaryStreamTest, RefusesAHugeCountAtTheCount) {
  // A valid field ahead of the index count, so that the index case gets as far as that count.
  const Bytes oneInt = Concat({I(1), Field("A", 10, 0, 4, 8)});
  const Bytes beforeIndexes = StreamWith(oneInt, I(4));
  const struct {
    const char* name;
    Bytes bytes;
    std::size_t countAt;
  } cases[] = {
      {"files", Concat({B(false), I(0x7FFFFFFF), S("x"), S("JZ2"), I(4096), I(0)}), 1},
      {"fields", StreamWith(Concat({I(0x7FFFFFFF), Field("A", 10, 0, 4, 8)}), {}), StreamWith({}, {}).size()},
      {"indexes", Concat({beforeIndexes, I(0x7FFFFFFF), Bytes(13, 0x08)}), beforeIndexes.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes sure that countAt points at the tag of the huge integer. If the builders changed, the
    // test would stop here instead of comparing the wrong offset.
    ASSERT_EQ(c.bytes[c.countAt], 0x04);  // a 32-bit integer's tag: the count starts here
    TjzDataDictionary d(4096);
    ExpectError<EjzException>(
        [&] { ReadBytes(d, c.bytes); }, 338,
        "Invalid parameter passed to routine [, parameter " + std::to_string(c.countAt) + "]");
  }
}

TEST(DictionaryStreamTest, NamesTheOffsetOfTheFaultyValue) {
  // Length 5 for a 32-bit field: the length value starts at offset 46 of this stream.
  const Bytes stream = StreamWith(Concat({I(1), Field("A", 10, 0, 5, 8)}), {});
  ASSERT_EQ(stream[46], 0x02);
  ASSERT_EQ(stream[47], 0x05);
  TjzDataDictionary d(4096);
  ExpectError<EjzException>([&] { ReadBytes(d, stream); }, 338,
                            "Invalid parameter passed to routine [, parameter 46]");
}

TEST(DictionaryStreamTest, RefusesEveryCutOfAValidStream) {
  TjzDataDictionary built(8192);
  // The table has seven fields and three indexes, one of them over two fields, so the cuts fall
  // into more kinds of values than in the small stream.
  BuildTable(built, kTables[3]);
  for (const Bytes& whole : {kSmallStream, WriteBytes(built)}) {
    // Starts with the empty stream and ends one byte short of the whole. Since every cut is
    // refused, no shorter beginning of these streams counts as a complete dictionary.
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << "cut at " << cut << " of " << whole.size());
      ExpectRefused(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)), 338);
    }
  }
}

TEST(DictionaryStreamTest, CorruptedStreamsAreRefusedOrReadConsistently) {
  TjzDataDictionary built(8192);
  BuildTable(built, kTables[1]);
  for (const Bytes& whole : {kSmallStream, WriteBytes(built)}) {
    for (std::size_t at = 0; at < whole.size(); ++at) {
      // Inverts the whole byte, its lowest bit or its highest bit. This reaches tags, counts,
      // lengths and text alike, one byte at a time.
      for (const std::uint8_t flip : {0xFF, 0x01, 0x80}) {
        SCOPED_TRACE(testing::Message() << "byte " << at << " xor " << int{flip});
        Bytes bytes = whole;
        bytes[at] ^= flip;
        TjzDataDictionary d(4096);
        try {
          // A changed byte may still give a valid stream, for example a different letter in a
          // name. Both outcomes are allowed, but a refusal must be an EjzException.
          ReadBytes(d, bytes);
        } catch (const EjzException&) {
          continue;
        }
        // Accepted: the layout holds, so every record operation stays inside a record buffer.
        std::vector<std::uint8_t> record(static_cast<std::size_t>(d.PhysicalRecordLength()));
        d.InitRecord(record.data());
        for (int i = 0; i < d.FieldCount(); ++i) {
          const std::vector<std::uint8_t> value(static_cast<std::size_t>(d.GetField(i).Length), 0x5A);
          d.SetRecordField(i, record.data(), value.data());
        }
        // The fields were all filled just now. Making them NULL again gives SetDefaultValues
        // something to fill, so that its copying is tried too.
        d.InitRecord(record.data());
        d.SetDefaultValues(record.data());
        // The bookmark is the key plus 24 bytes, so anything above 24 means a key of at least one
        // byte.
        for (int i = 0; i < d.IndexCount(); ++i) EXPECT_GT(d.IndexBookmarkSize(i), 24);
        try {
          const Bytes again = WriteBytes(d);
          TjzDataDictionary d2(4096);
          ReadBytes(d2, again);
          // Compared with the first output and not with the damaged input, because tolerated tags
          // are written back in their usual form. What matters is that the written form is stable
          // from then on.
          EXPECT_EQ(WriteBytes(d2), again);
        } catch (const EjzException&) {
          // Read but not writable (duplicate names, too long for its block): CheckValid says so.
        }
      }
    }
  }
}

}  // namespace
