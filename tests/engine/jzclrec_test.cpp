/*
 * Checks the byte form of the client/server messages in both directions. Rows() pairs a message id
 * with the values of its request, the bytes of request and reply, and a check of the decoded
 * reply; FindMessageLayout supplies the field descriptions that drive EncodeRecord and
 * DecodeRecord. One test runs the rows both ways and another cuts their replies short, so a new
 * row is covered by both. The remaining tests give the decoder lengths that do not hold and the
 * encoder values that do not fit.
 */
#include "engine/jzclrec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "classlib/streams.h"
#include "engine/jzlldict.h"
#include "tests/support/bytes.h"

namespace {

using jztest::Bytes;
using jztest::Concat;
using jztest::Fill;
using jztest::Hex;

// Bytes from hex pairs; spaces are ignored.

// An S-N field as the tables lay it out: the length byte, the characters, zeros to N bytes.
Bytes Str(int n, std::string_view text) {
  // The text may have at most n - 1 characters, since the length byte takes the first place.
  // Str(32, "TARVO") is 05, the five letters and 26 zeros.
  Bytes field(static_cast<std::size_t>(n), 0);
  field[0] = static_cast<std::uint8_t>(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) field[1 + i] = static_cast<std::uint8_t>(text[i]);
  return field;
}

// A small dictionary's stream: the records carry it as it stands.
Bytes SmallDictionary() {
  // The dictionary's own writer makes these bytes, so the rows test how a record carries a
  // dictionary and not the dictionary's format.
  TjzDataDictionary d(4096);
  d.AddField("KOD", "", 46, 5, 0, true, nullptr);
  d.AddField("CENA", "", 8, 10, 0, false, nullptr);
  const std::int32_t keys[] = {0};
  d.AddIndex("IX", "", 0, keys, {}, true, true, false);
  TMemoryStream stream;
  d.WriteToStream(stream);
  // Memory() points into the stream, which ends with this function, so the bytes are copied out
  // before the return.
  const auto* p = static_cast<const std::uint8_t*>(stream.Memory());
  return Bytes(p, p + stream.Size());
}

using Fill_t = std::function<void(TjzRecordValues&)>;
using Check_t = std::function<void(const TjzRecordValues&)>;

// One message as both sides see it. The request function fills values that must encode to
// request_bytes; reply_bytes must decode to values that the reply function accepts. Both byte
// strings are also decoded and encoded again, so they have to be in exactly the form the encoder
// writes.
struct Row {
  std::int32_t id;
  Fill_t request;
  Bytes request_bytes;
  Bytes reply_bytes;
  Check_t reply;
};

const Fill_t kNoRequest = [](TjzRecordValues&) {};
// A message whose reply has no fields must decode to an empty set of values, not merely to values
// nobody looks at.
const Check_t kNoReply = [](const TjzRecordValues& r) { EXPECT_EQ(r.Count(), 0); };

// Integers of fixed size stand with the low byte first, so 7 becomes 07 00 00 00.
Fill_t Cursor7 = [](TjzRecordValues& v) { v.Set("cursor id", 7); };
const Bytes kCursor7 = Hex("07 00 00 00");

// The closure keeps the pointer and not the characters, so the name must outlive it; the rows pass
// string literals.
Check_t Int(const char* name, std::int32_t value) {
  return [=](const TjzRecordValues& r) { EXPECT_EQ(r[name].I(), value) << name; };
}
Check_t Raw(const char* name, Bytes value) {
  return [=](const TjzRecordValues& r) { EXPECT_EQ(r[name].bytes, value) << name; };
}
Check_t Flag(const char* name, bool value) {
  return [=](const TjzRecordValues& r) { EXPECT_EQ(r[name].B(), value) << name; };
}

// Builds the list afresh on each call. The dictionary and the bookmark are locals, so closures
// that need them capture copies; a reference would dangle once the rows are returned.
std::vector<Row> Rows() {
  const Bytes dict = SmallDictionary();
  const Bytes bookmark = Fill(26, 0xB0);
  // The rows stand in ascending order of message id. Row 12 shows a floating-point field: 38400.0
  // is the 64-bit pattern 40E2C00000000000, written low byte first as 00 00 00 00 00 C0 E2 40.
  return {
      // ----- Server-wide
      {12,
       kNoRequest,
       {},
       Hex("00 00 00 00 00 C0 E2 40"),
       [](const TjzRecordValues& r) { EXPECT_EQ(r["date time"].real, 38400.0); }},
      {14, [](TjzRecordValues& v) { v.Set("time-out", 1000); }, Hex("E8 03 00 00"), {}, kNoReply},
      {16,
       kNoRequest,
       {},
       Hex("EA 07 0C 00 05 00 12 00 0E 00 1E 00 2D 00 F4 01"),
       Raw("system time", Hex("EA 07 0C 00 05 00 12 00 0E 00 1E 00 2D 00 F4 01"))},
      {17, kNoRequest, {}, Fill(16, 0x40), Raw("guid", Fill(16, 0x40))},
      {18, kNoRequest, {}, Fill(16, 0x60), Raw("server id", Fill(16, 0x60))},
      // ----- Aliases and databases
      {256,
       [](TjzRecordValues& v) {
         // The two modes take one byte each and the time-out four, 1000 being E8 03 00 00. With
         // the 32-byte alias the request has 38 bytes.
         v.SetText("alias", "TARVO").Set("open mode", 1).Set("share mode", 1).Set("time-out", 1000);
       },
       Concat({Str(32, "TARVO"), Hex("01 01 E8 03 00 00")}), Hex("05 00 00 00"), Int("database id", 5)},
      {257, [](TjzRecordValues& v) { v.Set("database id", 5); }, Hex("05 00 00 00"), {}, kNoReply},
      {258,
       kNoRequest,
       {},
       Concat({Str(32, "A"), Str(220, "C:\\A"), Str(32, "B"), Str(220, "C:\\B")}),
       Raw("aliases", Concat({Str(32, "A"), Str(220, "C:\\A"), Str(32, "B"), Str(220, "C:\\B")}))},
      {259, [](TjzRecordValues& v) { v.Set("database id", 5).SetText("name mask", "*.DAT"); },
       Concat({Hex("05 00 00 00"), Str(36, "*.DAT")}), Fill(96, 1), Raw("tables", Fill(96, 1))},
      {260,
       [](TjzRecordValues& v) { v.SetText("alias", "X").SetText("path", "D:\\DATA").Set("flag", 3); },
       Concat({Str(32, "X"), Str(220, "D:\\DATA"), Hex("03")}),
       {},
       kNoReply},
      {261,
       [](TjzRecordValues& v) {
         // A path field has 220 bytes, so the modes stand at 220 and 221 and the time-out at 222,
         // which makes 226 bytes in all.
         v.SetText("path", "D:\\DATA").Set("open mode", 0).Set("share mode", 1).Set("time-out", 2000);
       },
       Concat({Str(220, "D:\\DATA"), Hex("00 01 D0 07 00 00")}), Hex("06 00 00 00"), Int("database id", 6)},
      {263, [](TjzRecordValues& v) { v.SetText("alias", "X"); }, Str(32, "X"), {}, kNoReply},
      {264,
       [](TjzRecordValues& v) { v.SetText("alias", "Y").SetText("path", "E:\\").Set("flag", 0); },
       Concat({Str(32, "Y"), Str(220, "E:\\"), Hex("00")}),
       {},
       kNoReply},
      {265,
       [](TjzRecordValues& v) { v.Set("database id", 5).Set("time-out", 3000); },
       Hex("05 00 00 00 B8 0B 00 00"),
       {},
       kNoReply},
      {266, [](TjzRecordValues& v) { v.Set("database id", 5); }, Hex("05 00 00 00"), Hex("FE FF FF FF"),
       Int("value", -2)},
      {267,
       [](TjzRecordValues& v) {
         // The client id has its top bit set, which shows that the 32 bits pass through unchanged
         // even though the value is beyond the positive range of a signed integer.
         v.Set("client id", 0x80000001)
             .SetText("alias", "A")
             .SetText("new alias", "B")
             .SetText("path", "P")
             .Set("flag", 1);
       },
       Concat({Hex("01 00 00 80"), Str(32, "A"), Str(32, "B"), Str(220, "P"), Hex("01")}),
       {},
       kNoReply},
      {268, [](TjzRecordValues& v) { v.SetText("alias", "TARVO"); }, Str(32, "TARVO"), Hex("04 43 3A 5C 54"),
       [](const TjzRecordValues& r) { EXPECT_EQ(r["path"].text, "C:\\T"); }},
      {269, [](TjzRecordValues& v) { v.Set("database id", 5).SetText("table", "ORG0000"); },
       Concat({Hex("05 00 00 00"), Str(32, "ORG0000")}), Hex("01"), Flag("exists", true)},
      {270, [](TjzRecordValues& v) { v.Set("database id", 5).SetText("table", "T"); },
       Concat({Hex("05 00 00 00"), Str(32, "T")}), Hex("07"), Int("value", 7)},
      // ----- Sessions
      {512, [](TjzRecordValues& v) { v.Set("time-out", 1000); }, Hex("E8 03 00 00"), Hex("03 00 00 00"),
       Int("session id", 3)},
      {513, [](TjzRecordValues& v) { v.Set("session id", 3); }, Hex("03 00 00 00"), {}, kNoReply},
      {515, [](TjzRecordValues& v) { v.Set("session id", 3); }, Hex("03 00 00 00"), {}, kNoReply},
      {516,
       [](TjzRecordValues& v) { v.Set("session id", 3).Set("time-out", 500); },
       Hex("03 00 00 00 F4 01 00 00"),
       {},
       kNoReply},
      {517, [](TjzRecordValues& v) { v.Set("session id", 3); }, Hex("03 00 00 00"), {}, kNoReply},
      // ----- Server tasks
      {768,
       [](TjzRecordValues& v) {
         v.Set("database id", 5).SetText("table", "T").SetText("index name", "IX").Set("index id", 2);
       },
       Concat({Hex("05 00 00 00"), Str(32, "T"), Str(32, "IX"), Hex("02 00 00 00")}), Hex("0B 00 00 00"),
       Int("task id", 11)},
      {769, [](TjzRecordValues& v) { v.Set("database id", 5).SetText("table", "T"); },
       Concat({Hex("05 00 00 00"), Str(32, "T")}), Hex("0C 00 00 00"), Int("task id", 12)},
      {770,
       [dict](TjzRecordValues& v) {
         // The dictionary has no length in front of it, so the decoder must find its end from its
         // contents before it can read the field map. Each line of the map is a length byte and
         // its characters, 07 for "NEW=OLD" and 03 for "B=A", and a 0 byte closes the list.
         v.Set("database id", 5).SetText("table", "T");
         v["dictionary"].bytes = dict;
         v["field map"].lines = {"NEW=OLD", "B=A"};
       },
       Concat({Hex("05 00 00 00"), Str(32, "T"), dict, Hex("07"), Hex("4E 45 57 3D 4F 4C 44"),
               Hex("03 42 3D 41"), Hex("00")}),
       Hex("0D 00 00 00"), Int("task id", 13)},
      {771, [](TjzRecordValues& v) { v.Set("task id", 13); }, Hex("0D 00 00 00"),
       Concat({Fill(20, 0), Hex("32 00 00 00"), Fill(4, 0), Hex("01 01")}),
       [](const TjzRecordValues& r) {
         // The status is a block of 28 bytes (20 + 4 + 4), and the two flags follow it at 28 and
         // 29.
         EXPECT_EQ(r["status"].bytes, Concat({Fill(20, 0), Hex("32 00 00 00"), Fill(4, 0)}));
         EXPECT_EQ(r["complete"].num, 1);
         EXPECT_TRUE(r["found"].B());
       }},
      // ----- Transactions
      {1024,
       [](TjzRecordValues& v) { v.Set("database id", 5).Set("fail-safe", 1); },
       Hex("05 00 00 00 01"),
       {},
       kNoReply},
      {1025,
       [](TjzRecordValues& v) { v.Set("database id", 5).Set("commit", 0); },
       Hex("05 00 00 00 00"),
       {},
       kNoReply},
      // Tagged integers in their shortest form, a True tag, then the count and the ids.
      {1026,
       [](TjzRecordValues& v) {
         // Tag 02 is followed by one byte, 03 by two and 04 by four. The three ids are chosen to
         // need one form each: 7 is 02 07, 300 is 03 2C 01 and 70000 is 04 70 11 01 00. The 02 03
         // before them is the count.
         v.Set("database id", 5).Set("fail-safe", 1);
         v["cursor ids"].ints = {7, 300, 70000};
       },
       Hex("02 05  09  02 03  02 07  03 2C 01  04 70 11 01 00"),
       {},
       kNoReply},
      // ----- Tables
      {1280,
       [](TjzRecordValues& v) {
         // An empty index name still takes its full 32 bytes, so the index id keeps its place at
         // offset 68.
         v.Set("database id", 5)
             .SetText("table", "ORG0000")
             .SetText("index name", "")
             .Set("index id", 1)
             .Set("open mode", 1)
             .Set("share mode", 1)
             .Set("time-out", 1000);
       },
       Concat({Hex("05 00 00 00"), Str(32, "ORG0000"), Str(32, ""), Hex("01 00 00 00 01 01 E8 03 00 00")}),
       Concat({Hex("07 00 00 00"), dict, Hex("01 00 00 00")}),
       [dict](const TjzRecordValues& r) {
         // The index id comes after the dictionary, so its place depends on the dictionary's
         // length; a wrong end of the dictionary would show here as a wrong id.
         EXPECT_EQ(r["cursor id"].I(), 7);
         EXPECT_EQ(r["dictionary"].bytes, dict);
         EXPECT_EQ(r["index id"].I(), 1);
       }},
      {1296,
       [](TjzRecordValues& v) { v.Set("cursor id", 7).Set("lock type", 2); },
       Hex("07 00 00 00 02"),
       {},
       kNoReply},
      {1297,
       [](TjzRecordValues& v) { v.Set("cursor id", 7).Set("lock type", 2); },
       Hex("07 00 00 00 02 00"),
       {},
       kNoReply},
      {1298, [](TjzRecordValues& v) { v.Set("cursor id", 7).Set("lock type", 1); }, Hex("07 00 00 00 01"),
       Hex("01"), Flag("locked", true)},
      {1299, [](TjzRecordValues& v) { v.Set("database id", 5).SetText("table", "T"); },
       Concat({Hex("05 00 00 00"), Str(32, "T")}), dict, Raw("dictionary", dict)},
      {1300,
       [dict](TjzRecordValues& v) {
         // The one-byte overwrite flag stands between the database id and the name, so the name
         // starts at 5 and the dictionary at 37.
         v.Set("database id", 5).Set("overwrite", 1).SetText("table", "NEW");
         v["dictionary"].bytes = dict;
       },
       Concat({Hex("05 00 00 00 01"), Str(32, "NEW"), dict}),
       {},
       kNoReply},
      {1301,
       [](TjzRecordValues& v) { v.Set("database id", 5).SetText("table", "T"); },
       Concat({Hex("05 00 00 00"), Str(32, "T")}),
       {},
       kNoReply},
      {1302,
       [](TjzRecordValues& v) { v.Set("database id", 5).SetText("old name", "A").SetText("new name", "B"); },
       Concat({Hex("05 00 00 00"), Str(32, "A"), Str(32, "B")}),
       {},
       kNoReply},
      {1303, Cursor7, kCursor7, Hex("E8 03 00 00"), Int("count", 1000)},
      {1304,
       [](TjzRecordValues& v) { v.Set("database id", 5).Set("cursor id", 7).SetText("table", "T"); },
       Concat({Hex("05 00 00 00 07 00 00 00"), Str(32, "T")}),
       {},
       kNoReply},
      {1305,
       [](TjzRecordValues& v) {
         v.Set("database id", 5).Set("cursor id", 0).SetText("table", "T");
         // The descriptor is carried as one block of 691 bytes from offset 40; its inner fields
         // play no part in this layout.
         v["index descriptor"].bytes = Fill(691, 3);
       },
       Concat({Hex("05 00 00 00 00 00 00 00"), Str(32, "T"), Fill(691, 3)}),
       {},
       kNoReply},
      {1306,
       [](TjzRecordValues& v) {
         v.Set("database id", 5)
             .Set("cursor id", 7)
             .SetText("table", "T")
             .SetText("index name", "IX")
             .Set("index id", 2);
       },
       Concat({Hex("05 00 00 00 07 00 00 00"), Str(32, "T"), Str(32, "IX"), Hex("02 00 00 00")}),
       {},
       kNoReply},
      {1307,
       [](TjzRecordValues& v) { v.Set("cursor id", 7).Set("value", 9); },
       Hex("07 00 00 00 09 00 00 00"),
       {},
       kNoReply},
      {1308, Cursor7, kCursor7, Hex("21 00 00 00"), Int("value", 33)},
      {1309, Cursor7, kCursor7, Hex("22 00 00 00"), Int("value", 34)},
      {1310, [](TjzRecordValues& v) { v.Set("database id", 5).SetText("table", "T"); },
       Concat({Hex("05 00 00 00"), Str(32, "T")}), Hex("23 00 00 00"), Int("value", 35)},
      // ----- BLOBs
      {1536, Cursor7, kCursor7, Hex("01 02 03 04 05 06 07 08"),
       [](const TjzRecordValues& r) { EXPECT_EQ(r["blob"].num, 0x0807060504030201); }},
      {1537,
       [](TjzRecordValues& v) { v.Set("cursor id", 7).Set("blob", 0x0807060504030201); },
       Hex("07 00 00 00 01 02 03 04 05 06 07 08"),
       {},
       kNoReply},
      {1538,
       [](TjzRecordValues& v) {
         // The blob number takes 8 bytes, so offset and length start at 12 and 16. 256 and 4096
         // each have their only nonzero byte in the second place, which would reveal a wrong byte
         // order.
         v.Set("cursor id", 7).Set("blob", 1).Set("offset", 256).Set("length", 4096);
       },
       Hex("07 00 00 00 01 00 00 00 00 00 00 00 00 01 00 00 00 10 00 00"), Hex("03 00 00 00 AA BB CC"),
       [](const TjzRecordValues& r) {
         // The reply carries its own count: 3 bytes come back although 4096 were asked for.
         EXPECT_EQ(r["bytes read"].I(), 3);
         EXPECT_EQ(r["bytes"].bytes, Hex("AA BB CC"));
       }},
      {1539, [](TjzRecordValues& v) { v.Set("cursor id", 7).Set("blob", 1); },
       Hex("07 00 00 00 01 00 00 00 00 00 00 00"), Hex("00 00 01 00"), Int("length", 65536)},
      {1540,
       [](TjzRecordValues& v) { v.Set("cursor id", 7).Set("blob", 1).Set("length", 10); },
       Hex("07 00 00 00 01 00 00 00 00 00 00 00 0A 00 00 00"),
       {},
       kNoReply},
      {1541,
       [](TjzRecordValues& v) {
         // The data has no length of its own, so the length field before it has to match the three
         // bytes given to SetBytes.
         v.Set("cursor id", 7).Set("blob", 1).Set("offset", 2).Set("length", 3).SetBytes("data", "xyz", 3);
       },
       Hex("07 00 00 00 01 00 00 00 00 00 00 00 02 00 00 00 03 00 00 00 78 79 7A"),
       {},
       kNoReply},
      {1543, [](TjzRecordValues& v) { v.Set("cursor id", 7).SetText("file name", "F.BIN"); },
       Concat({kCursor7, Str(256, "F.BIN")}), Hex("09 00 00 00 00 00 00 00"),
       [](const TjzRecordValues& r) { EXPECT_EQ(r["blob"].num, 9); }},
      {1544,
       [](TjzRecordValues& v) { v.Set("cursor id", 7).Set("blob", 1).Set("read only", 1); },
       Hex("07 00 00 00 01 00 00 00 00 00 00 00 01"),
       {},
       kNoReply},
      {1545, [](TjzRecordValues& v) { v.Set("cursor id", 7).Set("flag", 1); }, Hex("07 00 00 00 01"),
       Hex("01 02 03"), Raw("data", Hex("01 02 03"))},
      {1546, [](TjzRecordValues& v) { v.Set("cursor id", 7).Set("blob", 1); },
       Hex("07 00 00 00 01 00 00 00 00 00 00 00"), Hex("04 05"), Raw("data", Hex("04 05"))},
      // ----- Cursors
      {1792, Cursor7, kCursor7, {}, kNoReply},
      {1793, Cursor7, kCursor7, {}, kNoReply},
      {1794, Cursor7, kCursor7, {}, kNoReply},
      {1795, [](TjzRecordValues& v) { v.Set("cursor id", 7).Set("bookmark size", 26); },
       Hex("07 00 00 00 1A 00 00 00"), bookmark, Raw("bookmark", bookmark)},
      {1796,
       [bookmark](TjzRecordValues& v) {
         // The size field, 26 or 1A, tells the decoder how many bookmark bytes follow.
         v.Set("cursor id", 7)
             .Set("bookmark size", 26)
             .SetBytes("bookmark", bookmark.data(), bookmark.size());
       },
       Concat({Hex("07 00 00 00 1A 00 00 00"), bookmark}),
       {},
       kNoReply},
      {1797,
       [](TjzRecordValues& v) {
         // Two one-byte fields and three integers follow the cursor id, which puts the key at
         // offset 18. Its length stands directly before it.
         v.Set("cursor id", 7)
             .Set("search action", 2)
             .Set("direct key", 1)
             .Set("field count", 1)
             .Set("partial length", 0)
             .Set("key length", 3)
             .SetBytes("key", "ABC", 3);
       },
       Hex("07 00 00 00 02 01 01 00 00 00 00 00 00 00 03 00 00 00 41 42 43"),
       {},
       kNoReply},
      {1798,
       [](TjzRecordValues& v) {
         v.Set("cursor id", 7).SetText("index name", "IX").Set("index id", 0).Set("position on record", 1);
       },
       Concat({kCursor7, Str(32, "IX"), Hex("00 00 00 00 01")}),
       {},
       kNoReply},
      // Only an end key: the start key's length is 0 and the end key starts at 31.
      {1799,
       [](TjzRecordValues& v) {
         // Bytes 5 to 16 hold the three start numbers and byte 17 the start's inclusive flag; 18
         // to 29 and byte 30 do the same for the end. The start key is left unset, which its
         // length of 0 allows, and it adds no bytes.
         v.Set("cursor id", 7)
             .Set("direct key", 1)
             .Set("start field count", 0)
             .Set("start partial length", 0)
             .Set("start key length", 0)
             .Set("start inclusive", 1)
             .Set("end field count", 2)
             .Set("end partial length", 1)
             .Set("end key length", 2)
             .Set("end inclusive", 0)
             .SetBytes("end key", "EK", 2);
       },
       Hex("07 00 00 00 01  00 00 00 00 00 00 00 00 00 00 00 00 01  02 00 00 00 01 00 00 00 02 00 00 00 00  "
           "45 "
           "4B"),
       {},
       kNoReply},
      {1800, Cursor7, kCursor7, {}, kNoReply},
      {1801,
       [](TjzRecordValues& v) {
         // One size serves both bookmarks: they stand one after the other, two bytes each, without
         // a second length.
         v.Set("cursor id", 7)
             .Set("bookmark size", 2)
             .SetBytes("bookmark 1", "\x01\x02", 2)
             .SetBytes("bookmark 2", "\x03\x04", 2);
       },
       Hex("07 00 00 00 02 00 00 00 01 02 03 04"), Hex("FF FF FF FF"), Int("comparison", -1)},
      {1802, [](TjzRecordValues& v) { v.Set("cursor id", 7).Set("open mode", 0); }, Hex("07 00 00 00 00"),
       Hex("08 00 00 00"), Int("cursor id", 8)},
      {1803,
       [](TjzRecordValues& v) { v.Set("destination cursor id", 7).Set("source cursor id", 8); },
       Hex("07 00 00 00 08 00 00 00"),
       {},
       kNoReply},
      // The empty filter block: five words 2, 10, 0, 0, 0.
      {1804,
       [](TjzRecordValues& v) {
         // The request has no separate length for the block. The block's second word equals its
         // size, 0A for these 10 bytes and 0C for the 12 of the next row. The size is passed to
         // SetBytes because the literal contains zero bytes.
         v.Set("cursor id", 7)
             .Set("filter time-out", 100)
             .SetBytes("block", "\x02\x00\x0A\x00\0\0\0\0\0\0", 10);
       },
       Hex("07 00 00 00 64 00 00 00 02 00 0A 00 00 00 00 00 00 00"),
       {},
       kNoReply},
      {1805,
       [](TjzRecordValues& v) {
         v.Set("cursor id", 7)
             .Set("filter time-out", 0)
             .SetBytes("block",
                       "\x02\x00\x0C\x00\x01\x02\x03\x04\x05\x06"
                       "\x07\x08",
                       12);
       },
       Hex("07 00 00 00 00 00 00 00 02 00 0C 00 01 02 03 04 05 06 07 08"),
       {},
       kNoReply},
      {1806, Cursor7, kCursor7, {}, kNoReply},
      {1807,
       [](TjzRecordValues& v) { v.Set("cursor id", 7).Set("time-out", 4000); },
       Hex("07 00 00 00 A0 0F 00 00"),
       {},
       kNoReply},
      {1808,
       [](TjzRecordValues& v) { v.Set("first cursor id", 7).Set("second cursor id", 8).Set("flag", 1); },
       Hex("07 00 00 00 08 00 00 00 01"),
       {},
       kNoReply},
      {1809, Cursor7, kCursor7, {}, kNoReply},
      // ----- Records
      {2048,
       [](TjzRecordValues& v) {
         v.Set("cursor id", 7).Set("record length", 16).Set("bookmark size", 30).Set("lock type", 1);
       },
       Hex("07 00 00 00 10 00 00 00 1E 00 00 00 01"), Fill(16, 0x20), Raw("record", Fill(16, 0x20))},
      {2049,
       [](TjzRecordValues& v) {
         // A record length of 0 in the request does not limit the reply, whose 16 bytes are still
         // taken as the record.
         v.Set("cursor id", 7).Set("record length", 0).Set("bookmark size", 0).Set("lock type", 0);
       },
       Hex("07 00 00 00 00 00 00 00 00 00 00 00 00"), Fill(16, 0x30), Raw("record", Fill(16, 0x30))},
      {2050,
       [](TjzRecordValues& v) {
         v.Set("cursor id", 7).Set("record length", 16).Set("bookmark size", 24).Set("lock type", 2);
       },
       Hex("07 00 00 00 10 00 00 00 18 00 00 00 02"), Fill(16, 0x40), Raw("record", Fill(16, 0x40))},
      {2051,
       [](TjzRecordValues& v) { v.Set("cursor id", 7).Set("all locks", 1); },
       Hex("07 00 00 00 01"),
       {},
       kNoReply},
      {2052, [](TjzRecordValues& v) { v.Set("cursor id", 7).Set("record length", 16); },
       Hex("07 00 00 00 10 00 00 00"), Fill(16, 0x50), Raw("record", Fill(16, 0x50))},
      {2053,
       [](TjzRecordValues& v) {
         // The lock type is the single byte at 12, and the record follows from 13.
         v.Set("cursor id", 7)
             .Set("record length", 4)
             .Set("bookmark size", 24)
             .Set("lock type", 3)
             .SetBytes("record", "\x0A\x0B\x0C\x0D", 4);
       },
       Hex("07 00 00 00 04 00 00 00 18 00 00 00 03 0A 0B 0C 0D"),
       {},
       kNoReply},
      // Byte 12 is the release-lock flag here, the lock type in 2053.
      {2054,
       [](TjzRecordValues& v) {
         v.Set("cursor id", 7)
             .Set("record length", 4)
             .Set("bookmark size", 24)
             .Set("release lock", 1)
             .SetBytes("record", "\x0A\x0B\x0C\x0D", 4);
       },
       Hex("07 00 00 00 04 00 00 00 18 00 00 00 01 0A 0B 0C 0D"),
       {},
       kNoReply},
      {2055,
       [](TjzRecordValues& v) {
         // The key length of 6 does not describe the record bytes, of which there are four; here
         // they run to the end of the request.
         v.Set("cursor id", 7).Set("key length", 6).Set("no record", 1).SetBytes("record", "\0\0\0\0", 4);
       },
       Hex("07 00 00 00 06 00 00 00 01 00 00 00 00"), Fill(4, 0x60), Raw("output", Fill(4, 0x60))},
      {2056,
       [](TjzRecordValues& v) {
         // The key length is not next to its key: the bookmark size stands between them, and the
         // key starts at 25. A decoder has to remember the length until then.
         v.Set("cursor id", 7)
             .Set("direct key", 1)
             .Set("field count", 1)
             .Set("partial length", 0)
             .Set("record length", 16)
             .Set("key length", 2)
             .Set("bookmark size", 26)
             .SetBytes("key", "K1", 2);
       },
       Hex("07 00 00 00 01 01 00 00 00 00 00 00 00 10 00 00 00 02 00 00 00 1A 00 00 00 4B 31"),
       Fill(16, 0x70), Raw("record", Fill(16, 0x70))},
      {2057,
       [](TjzRecordValues& v) { v.Set("cursor id", 7).Set("record length", 4).Set("requested count", 3); },
       Hex("07 00 00 00 04 00 00 00 03 00 00 00"), Concat({Hex("02 00 00 00 06 22 00 00"), Fill(8, 0x80)}),
       [](const TjzRecordValues& r) {
         // Fewer records than the three requested come back: the count is 2, the error 06 22 is
         // 8710, and the 8 bytes left are two records of 4.
         EXPECT_EQ(r["count"].I(), 2);
         EXPECT_EQ(r["error"].I(), 8710);
         EXPECT_EQ(r["records"].bytes, Fill(8, 0x80));
       }},
      // Record length, then count ...
      {2058,
       [](TjzRecordValues& v) {
         v.Set("cursor id", 7).Set("record length", 2).Set("count", 3).SetBytes("records", "aabbcc", 6);
       },
       Hex("07 00 00 00 02 00 00 00 03 00 00 00 61 61 62 62 63 63"),
       Hex("00 00 00 00 01 27 00 00 00 00 00 00"),
       [](const TjzRecordValues& r) {
         // The reply has one code for each of the three records and no count in front. 01 27 00 00
         // is 9985, so only the middle record has a nonzero code.
         EXPECT_EQ(r["codes"].ints, (std::vector<std::int32_t>{0, 9985, 0}));
       }},
      // ... and count, then item length.
      {2061,
       [](TjzRecordValues& v) {
         // The count and the item length differ on purpose of the check: 2 times 3 gives 6 bytes
         // in either order, so only unequal numbers show an exchange of the two fields.
         v.Set("cursor id", 7).Set("count", 2).Set("item length", 3).SetBytes("items", "abcdef", 6);
       },
       Hex("07 00 00 00 02 00 00 00 03 00 00 00 61 62 63 64 65 66"), Hex("00 00 00 00 00 00 00 00"),
       [](const TjzRecordValues& r) {
         EXPECT_EQ(r["codes"].ints, (std::vector<std::int32_t>{0, 0}));
       }},
      {2062, [](TjzRecordValues& v) { v.Set("cursor id", 7).Set("lock type", 1); }, Hex("07 00 00 00 01"),
       Hex("00"), Flag("locked", false)},
      // ----- SQL statements
      {2304, [](TjzRecordValues& v) { v.Set("database id", 5).Set("time-out", 1000); },
       Hex("05 00 00 00 E8 03 00 00"), Hex("09 00 00 00"), Int("statement id", 9)},
      {2305, [](TjzRecordValues& v) { v.Set("statement id", 9).Set("open mode", 1); }, Hex("09 00 00 00 01"),
       Concat({Hex("0A 00 00 00"), dict}),
       [dict](const TjzRecordValues& r) {
         // The result takes what is left after the cursor id, which is a dictionary in this row
         // and four plain bytes in the next one.
         EXPECT_EQ(r["cursor id"].I(), 10);
         EXPECT_EQ(r["result"].bytes, dict);
       }},
      // An empty text is its 0 byte alone: 10 bytes.
      {2306,
       [](TjzRecordValues& v) {
         v.Set("database id", 5).Set("time-out", 1000).Set("open mode", 0).SetText("sql", "");
       },
       Hex("05 00 00 00 E8 03 00 00 00 00"), Hex("00 00 00 00 05 00 00 00"),
       [](const TjzRecordValues& r) {
         EXPECT_EQ(r["cursor id"].I(), 0);
         EXPECT_EQ(r["result"].bytes, Hex("05 00 00 00"));
       }},
      {2307, [](TjzRecordValues& v) { v.Set("statement id", 9); }, Hex("09 00 00 00"), {}, kNoReply},
      {2308, [](TjzRecordValues& v) { v.Set("statement id", 9).SetText("sql", "SELECT 1"); },
       Hex("09 00 00 00 53 45 4C 45 43 54 20 31 00"), Hex("01 00"), Raw("data", Hex("01 00"))},
      {2309,
       [](TjzRecordValues& v) {
         // The descriptor count takes two bytes, unlike the four-byte lengths. One descriptor
         // fills 40 bytes from offset 6, so the data length stands at 46 and the data at 50.
         v.Set("statement id", 9).Set("count", 1).Set("data length", 3);
         v["descriptors"].bytes = Fill(40, 0xC0);
         v.SetBytes("data", "\x01\x02\x03", 3);
       },
       Concat({Hex("09 00 00 00 01 00"), Fill(40, 0xC0), Hex("03 00 00 00 01 02 03")}), Hex("02 00"),
       Raw("data", Hex("02 00"))},
      // ----- Server state
      {2816, kNoRequest, {}, Hex("01"), Flag("read only", true)},
      {2817, kNoRequest, {}, Fill(328, 0), Raw("statistics", Fill(328, 0))},
      {2818, [](TjzRecordValues& v) { v.Set("value", 4); }, Hex("04 00 00 00"), Hex("05 00 00 00"),
       Int("result", 5)},
      {2819, [](TjzRecordValues& v) { v.Set("value 1", 1).Set("value 2", 2); },
       Hex("01 00 00 00 02 00 00 00"), Fill(368, 9), Raw("record", Fill(368, 9))},
  };
}

// CheckMessageLayouts reports its findings as text, so an empty string means that none were made.
// Id 13 lies in the gap between 12 and 14 and must give a null pointer, not a neighbour's layout.
TEST(JzClRecLayouts, AreSoundAndAscending) {
  EXPECT_EQ(CheckMessageLayouts(), "");
  // Wrapping one side in std::string compares the characters; two plain C strings would be
  // compared by address.
  EXPECT_EQ(FindMessageLayout(1799)->operation, std::string("SetCursorRange"));
  EXPECT_EQ(FindMessageLayout(13), nullptr);
  EXPECT_EQ(FindMessageLayout(1026)->request_kind, 1);
  EXPECT_EQ(FindMessageLayout(1300)->request_kind, 1);
  EXPECT_EQ(FindMessageLayout(2309)->request_kind, 1);
  // Carrying a dictionary does not settle the kind: 770 and 1300 both have one in their request,
  // yet their kinds differ.
  EXPECT_EQ(FindMessageLayout(770)->request_kind, 0);
}

// Every message id: the request from the tables' bytes both ways (the client encodes it, the
// server decodes it), and the reply likewise.
TEST(JzClRecGolden, EveryMessageBothWays) {
  // Collects the ids of the rows so that a row listed twice and a layout without a row both fail.
  std::set<std::int32_t> covered;
  for (const Row& row : Rows()) {
    SCOPED_TRACE("message " + std::to_string(row.id));
    const TjzMessageLayout* layout = FindMessageLayout(row.id);
    ASSERT_NE(layout, nullptr);
    EXPECT_TRUE(covered.insert(row.id).second) << "listed twice";

    TjzRecordValues request(layout->request);
    row.request(request);
    TjzRecord bytes;
    // An ASSERT leaves the whole test, so after one failure here the later rows are not run.
    // EXPECT lets the row go on.
    ASSERT_EQ(EncodeRecord(layout->request, request, bytes), 0);
    EXPECT_EQ(bytes, row.request_bytes);

    TjzRecordValues decoded(layout->request);
    // The final argument is true for whole records; with it, the trailing byte in the edge cases
    // below gets a record refused.
    ASSERT_EQ(DecodeRecord(layout->request, row.request_bytes.data(),
                           static_cast<std::int32_t>(row.request_bytes.size()), decoded, true),
              0);
    // Encoding the decoded values again compares the whole request, including fields that the row
    // does not name one by one.
    TjzRecord again;
    ASSERT_EQ(EncodeRecord(layout->request, decoded, again), 0);
    EXPECT_EQ(again, row.request_bytes);

    TjzRecordValues reply(layout->reply);
    ASSERT_EQ(DecodeRecord(layout->reply, row.reply_bytes.data(),
                           static_cast<std::int32_t>(row.reply_bytes.size()), reply, true),
              0);
    // The row's check looks at chosen values only. The encoding after it covers the rest, because
    // a field lost in decoding would change the bytes.
    row.reply(reply);
    TjzRecord reply_again;
    ASSERT_EQ(EncodeRecord(layout->reply, reply, reply_again), 0);
    EXPECT_EQ(reply_again, row.reply_bytes);
  }
  for (const TjzMessageLayout& layout : MessageLayouts())
    EXPECT_EQ(covered.count(layout.msg_id), 1u) << "no row for message " << layout.msg_id;
}

// Every reply cut at every length: a field that ends early is an error, never a partial value
// (fields of the record's rest take what there is, whole elements only).
TEST(JzClRecGolden, RepliesCutShortAreRefused) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE("message " + std::to_string(row.id));
    const TjzMessageLayout* layout = FindMessageLayout(row.id);
    // The fixed part: the bytes before the first field of the record's rest.
    std::size_t fixed = row.reply_bytes.size();
    // Stops at the first field that takes the rest, since a cut from its offset on only makes that
    // field shorter. With such a field at 8, cuts of 0 to 7 bytes must fail and longer ones must
    // pass. Without one, fixed stays at the full size and each cut must fail.
    for (const TjzFieldDesc& f : layout->reply) {
      if (f.kind == TjzFieldKind::Rest || f.kind == TjzFieldKind::Ints) {
        fixed = static_cast<std::size_t>(f.offset);
        break;
      }
    }
    // The full length is left out, as the golden test decodes it. A row with an empty reply has
    // nothing to cut and runs no pass.
    for (std::size_t cut = 0; cut < row.reply_bytes.size(); ++cut) {
      // An exact copy on the heap, so that a read past it is seen.
      std::vector<std::uint8_t> bytes(row.reply_bytes.begin(),
                                      row.reply_bytes.begin() + static_cast<std::ptrdiff_t>(cut));
      // Fresh values for each cut, so that nothing from the previous decoding can stand in for a
      // field that was not read.
      TjzRecordValues reply(layout->reply);
      const std::int32_t code =
          DecodeRecord(layout->reply, bytes.data(), static_cast<std::int32_t>(cut), reply);
      if (cut < fixed) {
        EXPECT_NE(code, 0) << "cut at " << cut;
      } else {
        EXPECT_EQ(code, 0) << "cut at " << cut;
      }
    }
  }
}

// Lengths and counts in a peer's bytes are checked before use, also at huge and negative values.
TEST(JzClRecGolden, PeerLengthsAreCheckedAtTheirEdges) {
  struct Case {
    const char* name;
    std::int32_t id;
    Bytes request;
    bool accepted;
  };
  // The counts are picked to defeat careless arithmetic. In the overflow case, count and length
  // are both 65536, whose product is 2 to the power 32 and would be 0 in 32 bits, apparently
  // fitting the record. FF FF FF FF is -1, FF FF FF 7F is the largest signed integer, and the
  // tagged 02 FF is -1 in one byte.
  const Case cases[] = {
      {"key length of the record exactly", 1797,
       Hex("07 00 00 00 02 01 01 00 00 00 00 00 00 00 02 00 00 00 41 42"), true},
      {"key length one past", 1797, Hex("07 00 00 00 02 01 01 00 00 00 00 00 00 00 03 00 00 00 41 42"),
       false},
      {"key length negative", 1797, Hex("07 00 00 00 02 01 01 00 00 00 00 00 00 00 FF FF FF FF 41 42"),
       false},
      {"key length huge", 1797, Hex("07 00 00 00 02 01 01 00 00 00 00 00 00 00 FF FF FF 7F 41 42"), false},
      {"batch count times length overflows", 2058, Hex("07 00 00 00 00 00 01 00 00 00 01 00 61"), false},
      {"batch count negative", 2058, Hex("07 00 00 00 02 00 00 00 FF FF FF FF"), false},
      {"batch empty", 2058, Hex("07 00 00 00 02 00 00 00 00 00 00 00"), true},
      {"text without its 0 byte", 2308, Hex("09 00 00 00 53 45"), false},
      {"descriptor count past the record", 2309, Hex("09 00 00 00 FF FF"), false},
      {"field map without its end", 770,
       Concat({Hex("05 00 00 00"), Str(32, "T"), SmallDictionary(), Hex("03 41 3D 42")}), false},
      {"field map line past the record", 770,
       Concat({Hex("05 00 00 00"), Str(32, "T"), SmallDictionary(), Hex("09 41 3D 42")}), false},
      {"value count past the record", 1026, Hex("02 05 09 04 FF FF FF 7F 02 07"), false},
      {"value count negative", 1026, Hex("02 05 09 02 FF"), false},
      {"a dictionary cut short", 1300, Concat({Hex("05 00 00 00 01"), Str(32, "NEW"), Hex("08 02 01")}),
       false},
      {"trailing bytes", 1792, Hex("07 00 00 00 00"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TjzMessageLayout* layout = FindMessageLayout(c.id);
    TjzRecordValues values(layout->request);
    const std::int32_t code = DecodeRecord(layout->request, c.request.data(),
                                           static_cast<std::int32_t>(c.request.size()), values, true);
    // Only acceptance is compared, not the particular error; the code is printed if the case
    // fails.
    EXPECT_EQ(code == 0, c.accepted) << code;
  }
  // A short string's length byte beyond its field is cut to the field; a free-standing one
  // beyond the record is refused.
  TjzRecordValues alias(FindMessageLayout(263)->request);
  Bytes s32 = Str(32, "");
  // 200 is more than the 31 characters that a 32-byte field can hold, so the text ends at 31 and
  // the decoding still succeeds.
  s32[0] = 200;
  ASSERT_EQ(DecodeRecord(FindMessageLayout(263)->request, s32.data(), 32, alias), 0);
  EXPECT_EQ(alias["alias"].text.size(), 31u);
  // Any Boolean byte but 0 reads as True.
  TjzRecordValues exists(FindMessageLayout(269)->reply);
  ASSERT_EQ(DecodeRecord(FindMessageLayout(269)->reply, Hex("02").data(), 1, exists), 0);
  EXPECT_TRUE(exists["exists"].B());
  TjzRecordValues path(FindMessageLayout(268)->reply);
  // The length byte promises 5 characters and only 2 follow. A field of fixed size would have
  // bounded the text, but here the end of the record is the only limit.
  EXPECT_EQ(DecodeRecord(FindMessageLayout(268)->reply, Hex("05 41 42").data(), 3, path),
            kErrorNotApplicable);
}

// What a value that does not fit its field makes of a record.
TEST(JzClRecGolden, ValuesThatDoNotFitAreRefused) {
  TjzRecord out;
  TjzRecordValues key(FindMessageLayout(1797)->request);
  // The stated length is 3 and the key has 2 bytes. The encoder refuses this, since the receiver
  // would look for a byte that was never sent.
  key.Set("key length", 3).SetBytes("key", "AB", 2);
  EXPECT_EQ(EncodeRecord(FindMessageLayout(1797)->request, key, out), kErrorInvalidParameter);
  TjzRecordValues map(FindMessageLayout(770)->request);
  // An empty line would be written as a lone 0 byte, which is the mark that ends the list, so it
  // cannot be carried.
  map["field map"].lines = {"A=B", ""};
  EXPECT_EQ(EncodeRecord(FindMessageLayout(770)->request, map, out), kErrorInvalidParameter);
  // A line's length must fit in one byte: 256 characters are refused and the 255 tried next are
  // the longest possible. That last call succeeds although the other fields are unset, so unset
  // values alone are no error here.
  map["field map"].lines = {std::string(256, 'x')};
  EXPECT_EQ(EncodeRecord(FindMessageLayout(770)->request, map, out), kErrorInvalidParameter);
  map["field map"].lines = {std::string(255, 'x')};
  EXPECT_EQ(EncodeRecord(FindMessageLayout(770)->request, map, out), 0);
  // Text is cut to its field, and the field's bytes past it are zero.
  TjzRecordValues path(FindMessageLayout(261)->request);
  path.SetText("path", std::string(300, 'p'));
  ASSERT_EQ(EncodeRecord(FindMessageLayout(261)->request, path, out), 0);
  // 220 bytes of path, two modes and a four-byte time-out make 226. Of the 300 letters 219 remain,
  // which fill the field up to its last byte, offset 219.
  ASSERT_EQ(out.size(), 226u);
  EXPECT_EQ(out[0], 219);
  EXPECT_EQ(out[219], 'p');
  TjzRecordValues name(FindMessageLayout(263)->request);
  name.SetText("alias", "AB");
  ASSERT_EQ(EncodeRecord(FindMessageLayout(263)->request, name, out), 0);
  EXPECT_EQ(out, Str(32, "AB"));
}

}  // namespace
