/*
 * Runs the remote server engine against a transport that records each request and answers from a
 * table of prepared replies keyed by message id, then checks the bytes and time-out sent as well
 * as the results read back. A fresh Ctx gives a test one proxy of each kind with known server ids.
 * Two tables, Operations() and HandleOperations(), hold one callable per row; loop tests run each
 * row with a normal, failing, cut or padded reply, or with bad handles. The remaining tests play
 * out single scenarios: queued batch replies, lost connections, nested calls, threads and the life
 * of proxies. The engine must go before the transport it was given.
 */
#include "engine/jzclreng.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "classlib/streams.h"
#include "classlib/strings.h"
#include "engine/jzclrec.h"
#include "engine/jzclreng_testing.h"
#include "engine/jzdbbase.h"
#include "engine/jzlldict.h"
#include "platform/bytes.h"
#include "platform/threads.h"
#include "tests/engine/recording_transport.h"
#include "tests/support/bytes.h"
#include "tests/support/multithread_scope.h"
#include "tests/support/owned.h"

namespace {

using Registry = TJZRemoteServerEngineTesting;

using jztest::Bytes;
using jztest::Concat;
using jztest::Fill;
using jztest::I32;
using recording::Answer;
using recording::RecordingTransport;
using recording::Sent;

// KOD (a short string of 5) and CENA (signed 32 bits), index 1 "IX" over KOD.
void BuildDictionary(TjzDataDictionary& d) {
  // The order of the two calls counts: KOD becomes field 0, which the key array below refers to,
  // and the record lengths expected throughout the tests come from these two fields.
  d.AddField("KOD", "", 46, 5, 0, true, nullptr);
  d.AddField("CENA", "", 8, 10, 0, false, nullptr);
  // Keys are listed by field position counted from 0, so 0 means KOD. The index added here gets id
  // 1; id 0 is the sequential index, as the SwitchToIndex row shows.
  const std::int32_t keys[] = {0};
  d.AddIndex("IX", "", 0, keys, {}, true, true, false);
}

// Gives the dictionary in its stream form. The same bytes serve as reply data for opening cursors
// and as the expected content of requests that carry a dictionary, so both directions are held to
// one writer.
Bytes DictionaryStream() {
  TjzDataDictionary d(4096);
  BuildDictionary(d);
  TMemoryStream stream;
  d.WriteToStream(stream);
  const auto* p = static_cast<const std::uint8_t*>(stream.Memory());
  // The bytes are copied out because the stream and its memory are gone once the function returns.
  return Bytes(p, p + stream.Size());
}

// Takes the whole content whatever the stream's position, so a test can check the content and the
// position separately. A stream without a memory block gives an empty vector, which avoids
// arithmetic on a null pointer.
Bytes StreamBytes(TMemoryStream& stream) {
  const auto* p = static_cast<const std::uint8_t*>(stream.Memory());
  return p == nullptr ? Bytes() : Bytes(p, p + stream.Size());
}

// Time-outs that tell the routes apart.
constexpr std::int32_t kClientTimeout = 1000;
// Expected of SessionRequest517 and RemoveSession. SetCurrentSession, which also names a session,
// is expected with the client's 1000 instead.
constexpr std::int32_t kSessionTimeout = 1100;
constexpr std::int32_t kDatabaseTimeout = 1200;
constexpr std::int32_t kCursorTimeout = 1300;
constexpr std::int32_t kStatementTimeout = 1400;
// Appears as the expected time-out of one row, TableQuery1310: that call is given a database
// handle but travels with the engine's own time-out and not with the database's 1200.
constexpr std::int32_t kEngineTimeout = 1500;
// The id expected on the requests that Only() inspects. Its top bit is set, so read as a signed
// 32-bit number it is negative, and the ModifyAlias check has to cast it back to unsigned before
// comparing.
constexpr TjzClientID kServerClient = 0x80000001u;
// The dictionary's record (KOD 6 bytes, CENA 4, one null-flag byte) and index 1's bookmark
// (its key of 6 + 1 bytes, and 24).
constexpr std::size_t kRecordLength = 11;
constexpr std::size_t kBookmarkSize = 31;

// An engine on a recording transport with one of each proxy: client, session, database, a
// table cursor, its clone and an SQL statement. The log of requests starts empty.
struct Ctx {
  // Builds the chain client, session, database, cursor, clone and statement through the engine's
  // public calls, each step using handles from earlier ones. The checks are EXPECT because
  // GoogleTest's ASSERT macros cannot be used in a constructor; after a failed step the rest still
  // runs with a nil handle, and later failures follow from the first.
  Ctx() : transport(new RecordingTransport()), engine(new TJZRemoteServerEngine(nullptr)) {
    engine->SetTransport(transport.get());
    engine->SetTimeout(kEngineTimeout);
    dict = DictionaryStream();
    TjzDataDictionary d(4096);
    BuildDictionary(d);
    record_length = d.PhysicalRecordLength();
    key_length = d.GetIndexKeyLength(1);
    // Operations() builds its replies before a Ctx exists, so it has to use the constants. These
    // two checks tie them to what the dictionary computes: 11 for the record, and 7 + 24 = 31 for
    // the bookmark.
    EXPECT_EQ(static_cast<std::size_t>(record_length), kRecordLength);
    EXPECT_EQ(static_cast<std::size_t>(key_length + 24), kBookmarkSize);
    // The server's ids are chosen to differ: session 3, database 5, cursor 7, clone 8, statement
    // 9. The checks look for these numbers in the requests, so an operation that sends the wrong
    // proxy's id is caught.
    transport->replies[512] = {0, I32(3)};
    transport->replies[256] = {0, I32(5)};
    // Opening a table answers with the server's cursor id, the dictionary and the id of the active
    // index. The closing 1 makes IX active, which is why the cursor's bookmarks are expected to
    // take 31 bytes.
    transport->replies[1280] = {0, Concat({I32(7), dict, I32(1)})};
    transport->replies[1802] = {0, I32(8)};
    transport->replies[2304] = {0, I32(9)};
    EXPECT_EQ(engine->AddClient(client, "c", "alice", kClientTimeout, 0x1234), 0);
    EXPECT_EQ(engine->AddSession(client, kSessionTimeout, session), 0);
    EXPECT_EQ(engine->OpenDatabase(client, "TARVO", 1, 1, kDatabaseTimeout, database), 0);
    // A local stream that hides the member of the same name. The member therefore stays empty
    // until the operation under test writes to it, and comparisons with its whole content hold.
    TMemoryStream stream;
    EXPECT_EQ(engine->OpenTableCursor(database, "C:\\DATA\\ORG0000.DAT", 0, "", 1, 1, 1, kCursorTimeout,
                                      cursor, &stream),
              0);
    EXPECT_EQ(engine->CloneServerCursor(cursor, 0, clone), 0);
    EXPECT_EQ(engine->AllocSQLStatement(kNilHandle, database, kStatementTimeout, statement), 0);
    // Both are emptied so that a test starts from nothing: Only() wants exactly one request, and a
    // reply prepared for the set-up must not answer a later message with the same id. Tests also
    // rely on a message without a prepared reply coming back with code 0, as StartTransaction does
    // in the closing test.
    transport->requests.clear();
    transport->replies.clear();
  }
  // The engine goes first, while the transport it was given still exists. The opposite order is a
  // scenario of its own in TheTransportGoingAwayLeavesClientsThatCannotSend, which resets the
  // transport early; the second reset here then finds nothing to free.
  ~Ctx() {
    engine.reset();
    transport.reset();
  }

  // The one request sent, decoded by its description; fails the test unless exactly one.
  TjzRecordValues Only(std::int32_t msg_id) {
    // The id must be one that has a message description, since the result is used at once.
    // Decoding by that description is what lets the checks read fields by name, such as s["cursor
    // id"].
    const TjzMessageLayout* layout = FindMessageLayout(msg_id);
    TjzRecordValues values(layout->request);
    EXPECT_EQ(transport->requests.size(), 1u);
    // EXPECT lets the function go on, so this return keeps requests[0] from being read on an empty
    // log. The caller then gets values into which nothing was decoded, and its field checks fail
    // as well.
    if (transport->requests.size() != 1) return values;
    const Sent& sent = transport->requests[0];
    EXPECT_EQ(sent.msg_id, msg_id);
    EXPECT_EQ(sent.client_id, kServerClient);
    EXPECT_EQ(DecodeRecord(layout->request, sent.data.data(), static_cast<std::int32_t>(sent.data.size()),
                           values, true),
              0);
    return values;
  }

  jztest::Owned<RecordingTransport> transport;
  jztest::Owned<TJZRemoteServerEngine> engine;
  // Handles as the engine gave them out. They are not the numbers that travel: a request on the
  // cursor carries the server's id 7, whatever value the handle has.
  TjzHandle client = kNilHandle, session = kNilHandle, database = kNilHandle, cursor = kNilHandle,
            clone = kNilHandle, statement = kNilHandle;
  // Taken from the dictionary in the constructor: 11 bytes for a record and 7 for a key of index
  // 1.
  std::int32_t record_length = 0;
  std::int32_t key_length = 0;
  Bytes dict;

  // Outputs and inputs the operations use.
  std::int32_t value = -77;
  bool flag = false;
  TjzHandle handle = kNilHandle;
  TjzRecordList list;
  std::string text;
  TjzTaskStatus status{};
  // Filled with 0xEE and longer than a record (11) or a bookmark (31). A check can look at the
  // first byte after the expected data, and finding 0xEE there shows that the copy stopped in
  // time.
  Bytes buffer = Bytes(64, 0xEE);
  // Fill counts upwards from its start value, so this is 0x41, 0x42, 0x43 and so on. With
  // neighbouring bytes different, data taken from a wrong offset does not compare equal.
  Bytes key = Fill(64, 0x41);
  // Preset to -1 so that entries beyond the number of records sent can be seen to stay untouched.
  std::int32_t codes[4] = {-1, -1, -1, -1};
  std::int32_t error = -1;
  TjzBLOBNumber blob = 0;
  TMemoryStream stream;
};

using Call = std::function<std::int32_t(Ctx&)>;
using Check = std::function<void(const TjzRecordValues& sent, Ctx&)>;

// One row of the operation table. The call runs the operation on a Ctx and returns its code,
// leaving outputs in the Ctx; the check then gets the decoded request together with that Ctx. The
// same row is used with its reply as it stands, with the reply under a failing code, and with the
// reply cut or lengthened, so a check must depend on nothing but this row.
struct Op {
  const char* name;
  std::int32_t msg_id;
  std::int32_t timeout;  // the message's time-out
  // Left empty where the operation needs no data back; the test that cuts replies has nothing to
  // cut there and skips the row.
  Bytes reply;           // the reply's data (code 0)
  Call call;
  Check check;
  // Reading the reply clamps what it takes instead of refusing a short one.
  bool clamps = false;
};

// Builds the table anew on each call. A row fixes the message id, the time-out and the reply, and
// thereby the route an operation takes: the time-out tells which proxy's setting the message was
// sent with. The number and names of rows matter to the loop tests, which treat some of them
// specially by name.
std::vector<Op> Operations() {
  // The checks that need these bytes capture them by value, because this local is gone by the time
  // the returned rows are run.
  const Bytes dict = DictionaryStream();
  return {
      // ----- Clients and sessions
      {"SetClientTimeout",
       14,
       2000,
       {},
       [](Ctx& c) { return c.engine->SetClientTimeout(c.client, 2000); },
       [](const TjzRecordValues& s, Ctx&) { EXPECT_EQ(s["time-out"].I(), 2000); }},
      {"SessionRequest517",
       517,
       kSessionTimeout,
       {},
       [](Ctx& c) { return c.engine->SessionRequest517(c.client); },
       [](const TjzRecordValues& s, Ctx&) { EXPECT_EQ(s["session id"].I(), 3); }},
      {"SetCurrentSession",
       515,
       kClientTimeout,
       {},
       [](Ctx& c) { return c.engine->SetCurrentSession(c.client, c.session); },
       [](const TjzRecordValues& s, Ctx&) { EXPECT_EQ(s["session id"].I(), 3); }},
      {"SetSessionTimeout",
       516,
       900,
       {},
       [](Ctx& c) { return c.engine->SetSessionTimeout(c.client, c.session, 900); },
       [](const TjzRecordValues& s, Ctx&) {
         EXPECT_EQ(s["session id"].I(), 3);
         EXPECT_EQ(s["time-out"].I(), 900);
       }},
      {"RemoveSession",
       513,
       kSessionTimeout,
       {},
       [](Ctx& c) { return c.engine->RemoveSession(c.client, c.session); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["session id"].I(), 3);
         // Starts at 1 so that the nil found afterwards must have been written by
         // GetCurrentSession. The removed session was the client's only one, so nothing can take
         // its place as current.
         TjzHandle current = 1;
         EXPECT_EQ(c.engine->GetCurrentSession(c.client, current), 0);
         EXPECT_EQ(current, kNilHandle);
       }},
      // ----- Aliases and databases
      {"AddAlias",
       260,
       kClientTimeout,
       {},
       [](Ctx& c) { return c.engine->AddAlias("X", "D:\\X", 2, c.client); },
       [](const TjzRecordValues& s, Ctx&) {
         EXPECT_EQ(s["alias"].text, "X");
         EXPECT_EQ(s["path"].text, "D:\\X");
         EXPECT_EQ(s["flag"].num, 2);
       }},
      {"ListAliases", 258, kClientTimeout, Fill(600, 1),
       [](Ctx& c) { return c.engine->ListAliases(c.list, c.client); },
       [](const TjzRecordValues&, Ctx& c) {
         ASSERT_EQ(c.list.size(), 2u);  // 600 div 252; the last 96 bytes are no record
         const Bytes all = Fill(600, 1);
         // The second record covers bytes 252 to 503 of the reply; a wrong record size or starting
         // point would shift the counting bytes.
         EXPECT_EQ(c.list[1], Bytes(all.begin() + 252, all.begin() + 504));
       },
       true},
      {"AliasRequest264",
       264,
       kClientTimeout,
       {},
       [](Ctx& c) { return c.engine->AliasRequest264("Y", "P", 0, c.client); },
       [](const TjzRecordValues& s, Ctx&) { EXPECT_EQ(s["alias"].text, "Y"); }},
      {"CloseDatabase",
       257,
       kDatabaseTimeout,
       {},
       [](Ctx& c) { return c.engine->CloseDatabase(c.database); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["database id"].I(), 5);
         EXPECT_EQ(Registry::FindProxy(*c.engine, c.database), nullptr);
       }},
      {"DeleteAlias",
       263,
       kClientTimeout,
       {},
       [](Ctx& c) { return c.engine->DeleteAlias("X", c.client); },
       [](const TjzRecordValues& s, Ctx&) { EXPECT_EQ(s["alias"].text, "X"); }},
      {"GetAliasPath", 268, kClientTimeout, Concat({Bytes{230}, Bytes(230, 'p')}),
       [](Ctx& c) { return c.engine->GetAliasPath("TARVO", c.text, c.client); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["alias"].text, "TARVO");
         // The reply's leading length byte says 230 and 230 characters do follow, yet the path
         // handed out is cut to the limit instead of being refused.
         EXPECT_EQ(c.text, std::string(219, 'p'));  // at most 219 characters
       }},
      {"DatabaseQuery266", 266, kDatabaseTimeout, I32(-5),
       [](Ctx& c) { return c.engine->DatabaseQuery266(c.database, c.value); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["database id"].I(), 5);
         // A negative number shows that the four bytes are read as signed.
         EXPECT_EQ(c.value, -5);
       }},
      {"ModifyAlias",
       267,
       kClientTimeout,
       {},
       [](Ctx& c) { return c.engine->ModifyAlias(c.client, "A", "B", "P", 1); },
       [](const TjzRecordValues& s, Ctx&) {
         // The field is read as a signed number, and 0x80000001 is negative in that form, hence
         // the cast before the comparison.
         EXPECT_EQ(static_cast<std::uint32_t>(s["client id"].I()), kServerClient);
         EXPECT_EQ(s["new alias"].text, "B");
       }},
      {"OpenDatabase", 256, 3000, I32(15),
       [](Ctx& c) { return c.engine->OpenDatabase(c.client, "SKLAD", 0, 1, 3000, c.handle); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["alias"].text, "SKLAD");
         EXPECT_EQ(s["open mode"].num, 0);
         EXPECT_EQ(s["share mode"].num, 1);
         EXPECT_EQ(s["time-out"].I(), 3000);
         // ASSERT leaves the lambda on failure, so the next line does not go through a null proxy.
         // The 15 checked there is the id from the reply: the handle is the engine's own, and the
         // proxy maps it to the server's number.
         ASSERT_NE(Registry::FindProxy(*c.engine, c.handle), nullptr);
         EXPECT_EQ(Registry::FindProxy(*c.engine, c.handle)->ServerID(), 15);
       }},
      {"OpenDatabaseByPath", 261, 3000, I32(16),
       [](Ctx& c) {
         // 300 characters go in and 219 arrive in the request: an overlong path is shortened
         // without an error code.
         return c.engine->OpenDatabaseByPath(c.client, std::string(300, 'd'), 1, 0, 3000, c.handle);
       },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["path"].text, std::string(219, 'd'));
         EXPECT_EQ(Registry::FindProxy(*c.engine, c.handle)->ServerID(), 16);
       }},
      {"SetDatabaseTimeout",
       265,
       5000,
       {},
       [](Ctx& c) { return c.engine->SetDatabaseTimeout(c.database, 5000); },
       [](const TjzRecordValues& s, Ctx&) { EXPECT_EQ(s["time-out"].I(), 5000); }},
      {"TableExists", 269, kDatabaseTimeout, Bytes{1},
       [](Ctx& c) { return c.engine->TableExists(c.database, "DIR\\ORG.DAT", c.flag); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["table"].text, "DIR\\ORG.DAT");  // unchanged
         EXPECT_TRUE(c.flag);
       }},
      {"ListTables", 259, kDatabaseTimeout, Fill(100, 0),
       [](Ctx& c) { return c.engine->ListTables(c.database, "*", c.list); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["name mask"].text, "*");
         // The 100 bytes hold two whole records and a remainder that is dropped. The row counts as
         // clamping because a cut reply gives a shorter list and not an error.
         EXPECT_EQ(c.list.size(), 2u);
       },
       true},
      {"TableQuery270", 270, kDatabaseTimeout, Bytes{9},
       [](Ctx& c) {
         // Ctx has no output of one byte, so the result goes through a local and is widened into
         // value for the check.
         std::uint8_t v = 0;
         const std::int32_t code = c.engine->TableQuery270(c.database, "T", v);
         c.value = v;
         return code;
       },
       [](const TjzRecordValues&, Ctx& c) { EXPECT_EQ(c.value, 9); }},
      {"GetTaskStatus", 771, kClientTimeout, Concat({Fill(20, 0), I32(50), Fill(4, 0), Bytes{1, 0}}),
       [](Ctx& c) { return c.engine->GetTaskStatus(13, c.client, c.flag, c.status); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["task id"].I(), 13);
         // The reply is 20 + 4 + 4 + 2 = 30 bytes long, so the 50 begins at offset 20 and the 1
         // sits at offset 28. Both are found at the same offsets in the status block.
         EXPECT_EQ(jzbytes::GetI32(c.status.data() + 20), 50);
         EXPECT_EQ(c.status[28], 1);
         EXPECT_FALSE(c.flag);
       }},
      // ----- Tables
      {"AddIndex",
       1305,
       kDatabaseTimeout,
       {},
       [](Ctx& c) {
         TjzDataDictionary d(4096);
         BuildDictionary(d);
         // Both a database and a cursor are named. The request carries the cursor's id 7, but the
         // expected time-out is the database's 1200, so the database decides how the message
         // travels.
         return c.engine->AddIndex(c.database, c.cursor, "T", d.GetIndex(1));
       },
       [](const TjzRecordValues& s, Ctx&) {
         EXPECT_EQ(s["cursor id"].I(), 7);
         EXPECT_EQ(s["index descriptor"].bytes.size(), 691u);
       }},
      {"CreateTable",
       1300,
       kDatabaseTimeout,
       {},
       [](Ctx& c) {
         TjzDataDictionary d(4096);
         BuildDictionary(d);
         return c.engine->CreateTable(c.database, true, "NEW", 0, d);
       },
       [dict](const TjzRecordValues& s, Ctx&) {
         EXPECT_EQ(s["overwrite"].num, 1);
         EXPECT_EQ(s["table"].text, "NEW");
         EXPECT_EQ(s["dictionary"].bytes, dict);
       }},
      {"DeleteTable",
       1301,
       kDatabaseTimeout,
       {},
       [](Ctx& c) { return c.engine->DeleteTable(c.database, "T"); },
       [](const TjzRecordValues& s, Ctx&) { EXPECT_EQ(s["table"].text, "T"); }},
      {"DropIndex",
       1306,
       kDatabaseTimeout,
       {},
       [](Ctx& c) { return c.engine->DropIndex(c.database, kNilHandle, "T", "IX", 1); },
       [](const TjzRecordValues& s, Ctx&) {
         // A nil cursor is allowed here and travels as id 0. That is why the handle table has a
         // row for this operation's database handle, and why similar rows for an optional cursor
         // treat nil specially.
         EXPECT_EQ(s["cursor id"].I(), 0);
         EXPECT_EQ(s["index name"].text, "IX");
         EXPECT_EQ(s["index id"].I(), 1);
       }},
      // Names a cursor, travels with the database's time-out.
      {"EmptyTable",
       1304,
       kDatabaseTimeout,
       {},
       [](Ctx& c) { return c.engine->EmptyTable(c.database, c.cursor, "T"); },
       [](const TjzRecordValues& s, Ctx&) {
         EXPECT_EQ(s["database id"].I(), 5);
         EXPECT_EQ(s["cursor id"].I(), 7);
       }},
      {"GetTableValue1308", 1308, kCursorTimeout, I32(81),
       [](Ctx& c) { return c.engine->GetTableValue1308(c.cursor, c.value); },
       [](const TjzRecordValues&, Ctx& c) { EXPECT_EQ(c.value, 81); }},
      {"GetTableDictionary", 1299, kDatabaseTimeout, dict,
       [](Ctx& c) { return c.engine->GetTableDictionary(c.database, "C:\\D\\ORG0000.DAT", 0, &c.stream); },
       [dict](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["table"].text, "ORG0000");  // the base name
         // The reply is copied into the caller's stream as it came, so the stream ends up with
         // exactly the dictionary's bytes.
         EXPECT_EQ(StreamBytes(c.stream), dict);
       }},
      {"GetTableRecordCount", 1303, kCursorTimeout, I32(1234),
       [](Ctx& c) { return c.engine->GetTableRecordCount(c.cursor, c.value); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["cursor id"].I(), 7);
         EXPECT_EQ(c.value, 1234);
       }},
      {"GetTableValue1309", 1309, kCursorTimeout, I32(82),
       [](Ctx& c) { return c.engine->GetTableValue1309(c.cursor, c.value); },
       [](const TjzRecordValues&, Ctx& c) { EXPECT_EQ(c.value, 82); }},
      {"OpenTableCursor", 1280, 4000, Concat({I32(17), dict, I32(1)}),
       [](Ctx& c) {
         return c.engine->OpenTableCursor(c.database, "X\\SKL0000.DAT", 0, "IX", 0, 0, 1, 4000, c.handle,
                                          &c.stream);
       },
       [dict](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["table"].text, "SKL0000");
         EXPECT_EQ(s["index name"].text, "IX");
         EXPECT_EQ(s["time-out"].I(), 4000);
         auto proxy =
             std::static_pointer_cast<const TJZProxyCursor>(Registry::FindProxy(*c.engine, c.handle));
         ASSERT_NE(proxy, nullptr);
         EXPECT_EQ(proxy->ServerID(), 17);
         EXPECT_EQ(proxy->IndexName(), "IX");
         // Neither length is in the reply as a number. The proxy works them out from the
         // dictionary it was sent: 11 for the record and, with index 1 active, 7 + 24 for the
         // bookmark.
         EXPECT_EQ(proxy->RecordLength(), c.record_length);
         EXPECT_EQ(proxy->BookmarkSize(), c.key_length + 24);
         // The caller's stream receives the complete reply, with the four-byte cursor id in front
         // of the dictionary and the four-byte index id behind it, and not the dictionary alone.
         EXPECT_EQ(StreamBytes(c.stream), Concat({I32(17), dict, I32(1)}));
       }},
      {"PackTable", 769, kDatabaseTimeout, I32(21),
       [](Ctx& c) { return c.engine->PackTable(c.database, "T", c.value); },
       [](const TjzRecordValues&, Ctx& c) { EXPECT_EQ(c.value, 21); }},
      {"ReindexTable", 768, kDatabaseTimeout, I32(22),
       [](Ctx& c) { return c.engine->ReindexTable(c.database, "T", "IX", 1, c.value); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["index name"].text, "IX");
         EXPECT_EQ(c.value, 22);
       }},
      {"RenameTable",
       1302,
       kDatabaseTimeout,
       {},
       [](Ctx& c) { return c.engine->RenameTable(c.database, "A", "B"); },
       [](const TjzRecordValues& s, Ctx&) {
         EXPECT_EQ(s["old name"].text, "A");
         EXPECT_EQ(s["new name"].text, "B");
       }},
      // Empty lines are skipped, the others go in the list's order.
      {"RestructureTable", 770, kDatabaseTimeout, I32(23),
       [](Ctx& c) {
         TjzDataDictionary d(4096);
         BuildDictionary(d);
         TStringList map;
         map.Add("");
         map.Add("NEW=OLD");
         map.Add("");
         map.Add("B=A");
         return c.engine->RestructureTable(c.database, "T", d, &map, c.value);
       },
       [dict](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["dictionary"].bytes, dict);
         EXPECT_EQ(s["field map"].lines, (std::vector<std::string>{"NEW=OLD", "B=A"}));
         EXPECT_EQ(c.value, 23);
       }},
      {"SetTableValue1307",
       1307,
       kCursorTimeout,
       {},
       [](Ctx& c) { return c.engine->SetTableValue1307(c.cursor, 4); },
       [](const TjzRecordValues& s, Ctx&) { EXPECT_EQ(s["value"].I(), 4); }},
      {"TableQuery1310", 1310, kEngineTimeout, I32(24),
       [](Ctx& c) { return c.engine->TableQuery1310(c.database, "T", c.value); },
       [](const TjzRecordValues&, Ctx& c) { EXPECT_EQ(c.value, 24); }},
      {"IsTableLocked", 1298, kCursorTimeout, Bytes{1},
       [](Ctx& c) { return c.engine->IsTableLocked(c.cursor, 2, c.flag); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["lock type"].num, 2);
         EXPECT_TRUE(c.flag);
       }},
      {"AcquireTableLock",
       1296,
       kCursorTimeout,
       {},
       [](Ctx& c) { return c.engine->AcquireTableLock(c.cursor, 1); },
       [](const TjzRecordValues& s, Ctx&) { EXPECT_EQ(s["lock type"].num, 1); }},
      {"ReleaseTableLock",
       1297,
       kCursorTimeout,
       {},
       [](Ctx& c) { return c.engine->ReleaseTableLock(c.cursor, 1); },
       [](const TjzRecordValues& s, Ctx&) { EXPECT_EQ(s["spare"].num, 0); }},
      // ----- Cursors
      {"CloneServerCursor", 1802, kCursorTimeout, I32(18),
       [](Ctx& c) { return c.engine->CloneServerCursor(c.cursor, 1, c.handle); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["open mode"].num, 1);
         auto proxy =
             std::static_pointer_cast<const TJZProxyCursor>(Registry::FindProxy(*c.engine, c.handle));
         ASSERT_NE(proxy, nullptr);
         EXPECT_EQ(proxy->ServerID(), 18);
         // The reply holds nothing but the clone's id 18. Time-out, active index and record length
         // are taken over from the cursor being cloned.
         EXPECT_EQ(proxy->Timeout(), kCursorTimeout);
         EXPECT_EQ(proxy->IndexID(), 1);
         EXPECT_EQ(proxy->RecordLength(), c.record_length);
       }},
      {"CloseServerCursor",
       1794,
       kCursorTimeout,
       {},
       [](Ctx& c) { return c.engine->CloseServerCursor(c.cursor); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["cursor id"].I(), 7);
         EXPECT_EQ(Registry::FindProxy(*c.engine, c.cursor), nullptr);
       }},
      {"CompareCursorBookmarks", 1801, kCursorTimeout, I32(1),
       [](Ctx& c) {
         // The two bookmarks start one byte apart, at 0x41 and 0x42, so an operation that swapped
         // them or sent the first one twice would fail the comparison of the second.
         return c.engine->CompareCursorBookmarks(c.cursor, c.key.data(), c.key.data() + 1, c.value);
       },
       [](const TjzRecordValues& s, Ctx& c) {
         const auto size = static_cast<std::size_t>(c.key_length + 24);
         EXPECT_EQ(s["bookmark size"].I(), c.key_length + 24);
         EXPECT_EQ(s["bookmark 2"].bytes,
                   Bytes(c.key.begin() + 1, c.key.begin() + 1 + static_cast<long>(size)));
         EXPECT_EQ(c.value, 1);
       }},
      // Through the second cursor's client with its time-out.
      {"CursorPairRequest1808",
       1808,
       2500,
       {},
       [](Ctx& c) {
         // A clone takes over its source's 1300, so the second cursor is first given a time-out of
         // its own; otherwise the row could not tell which cursor's setting was used.
         c.engine->SetCursorTimeout(c.clone, 2500);
         // Changing the time-out sends message 1807. It has to leave the log, since Only() accepts
         // just the one request under test.
         c.transport->requests.clear();
         return c.engine->CursorPairRequest1808(c.cursor, c.clone, 1);
       },
       [](const TjzRecordValues& s, Ctx&) {
         EXPECT_EQ(s["first cursor id"].I(), 7);
         EXPECT_EQ(s["second cursor id"].I(), 8);
       }},
      {"CursorRequest1809",
       1809,
       kCursorTimeout,
       {},
       [](Ctx& c) { return c.engine->CursorRequest1809(c.cursor); },
       [](const TjzRecordValues& s, Ctx&) { EXPECT_EQ(s["cursor id"].I(), 7); }},
      {"GetCursorBookmark", 1795, kCursorTimeout, Fill(kBookmarkSize, 0x10),
       [](Ctx& c) { return c.engine->GetCursorBookmark(c.cursor, c.buffer.data()); },
       [](const TjzRecordValues& s, Ctx& c) {
         const std::size_t size = static_cast<std::size_t>(c.key_length + 24);
         EXPECT_EQ(s["bookmark size"].I(), c.key_length + 24);
         EXPECT_EQ(Bytes(c.buffer.begin(), c.buffer.begin() + static_cast<long>(size)), Fill(size, 0x10));
         // The bookmark fills bytes 0 to 30, so byte 31 must still hold its filler.
         EXPECT_EQ(c.buffer[size], 0xEE);
       }},
      {"CursorStreamQuery1545", 1545, kCursorTimeout, Bytes{1, 2, 3},
       [](Ctx& c) { return c.engine->CursorStreamQuery1545(c.cursor, 1, &c.stream); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["flag"].num, 1);
         EXPECT_EQ(StreamBytes(c.stream), (Bytes{1, 2, 3}));
         // The stream is handed back at its start, ready for the caller to read without seeking.
         EXPECT_EQ(c.stream.Position(), 0);
       }},
      {"OverrideCursorFilter",
       1805,
       kCursorTimeout,
       {},
       [](Ctx& c) {
         // The caller passes no size: bytes 2 and 3 hold the length of the whole block, low byte
         // first. Here they say 12, and the request must carry exactly these 12 bytes.
         const std::uint8_t block[12] = {2, 0, 12, 0, 1, 2, 3, 4, 5, 6, 7, 8};
         return c.engine->OverrideCursorFilter(c.cursor, block, 77);
       },
       [](const TjzRecordValues& s, Ctx&) {
         EXPECT_EQ(s["filter time-out"].I(), 77);
         EXPECT_EQ(s["block"].bytes, (Bytes{2, 0, 12, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
       }},
      {"ResetCursorRange",
       1800,
       kCursorTimeout,
       {},
       [](Ctx& c) { return c.engine->ResetCursorRange(c.cursor); },
       [](const TjzRecordValues&, Ctx&) {}},
      {"RestoreCursorFilter",
       1806,
       kCursorTimeout,
       {},
       [](Ctx& c) { return c.engine->RestoreCursorFilter(c.cursor); },
       [](const TjzRecordValues&, Ctx&) {}},
      {"SetCursorRange",
       1799,
       kCursorTimeout,
       {},
       [](Ctx& c) {
         // The range has no start key, so a null pointer and zero counts go in for that side,
         // while the end side gets a direct key with a partial length of 2.
         return c.engine->SetCursorRange(c.cursor, true, 0, 0, nullptr, true, 1, 2, c.key.data(), false);
       },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["start key length"].I(), 0);
         // The end key is sent at its full 7 bytes. The partial length of 2 travels beside it and
         // does not shorten the data.
         EXPECT_EQ(s["end key length"].I(), c.key_length);
         EXPECT_EQ(s["end partial length"].I(), 2);
         // A direct key is copied by the active index's key length, so the caller's buffer must
         // hold at least that many bytes even when fewer are meant to count.
         EXPECT_EQ(s["end key"].bytes, Bytes(c.key.begin(), c.key.begin() + c.key_length));
       }},
      {"SetCursorTimeout",
       1807,
       6000,
       {},
       [](Ctx& c) { return c.engine->SetCursorTimeout(c.cursor, 6000); },
       [](const TjzRecordValues& s, Ctx&) { EXPECT_EQ(s["time-out"].I(), 6000); }},
      {"SetToBegin",
       1792,
       kCursorTimeout,
       {},
       [](Ctx& c) { return c.engine->SetToBegin(c.cursor); },
       [](const TjzRecordValues& s, Ctx&) { EXPECT_EQ(s["cursor id"].I(), 7); }},
      {"SetToBookmark",
       1796,
       kCursorTimeout,
       {},
       [](Ctx& c) { return c.engine->SetToBookmark(c.cursor, c.key.data()); },
       [](const TjzRecordValues& s, Ctx& c) {
         // The bookmark's size is not a parameter: 31 bytes are read from the caller's pointer, as
         // the proxy's active index determines.
         EXPECT_EQ(s["bookmark"].bytes, Bytes(c.key.begin(), c.key.begin() + c.key_length + 24));
       }},
      // Through the destination's client with its time-out.
      {"SetToCursor",
       1803,
       kCursorTimeout,
       {},
       [](Ctx& c) {
         // The source gets 2500 while the row expects 1300, which shows that the destination's
         // setting is the one used.
         c.engine->SetCursorTimeout(c.clone, 2500);
         // Removes the 1807 message of the line above, so that the log holds just the request
         // under test.
         c.transport->requests.clear();
         return c.engine->SetToCursor(c.cursor, c.clone);
       },
       [](const TjzRecordValues& s, Ctx&) {
         EXPECT_EQ(s["destination cursor id"].I(), 7);
         EXPECT_EQ(s["source cursor id"].I(), 8);
       }},
      {"SetToEnd",
       1793,
       kCursorTimeout,
       {},
       [](Ctx& c) { return c.engine->SetToEnd(c.cursor); },
       [](const TjzRecordValues&, Ctx&) {}},
      // Without a direct key a record image goes in the key's place.
      {"SetToKey",
       1797,
       kCursorTimeout,
       {},
       [](Ctx& c) { return c.engine->SetToKey(c.cursor, 3, false, 1, 0, c.key.data()); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["search action"].num, 3);
         // The length sent is the record's 11 and not the key's 7, so the caller's buffer must
         // hold a full record when the key is not direct.
         EXPECT_EQ(s["key length"].I(), c.record_length);
       }},
      {"SwitchToIndex",
       1798,
       kCursorTimeout,
       {},
       [](Ctx& c) { return c.engine->SwitchToIndex(c.cursor, "", 0, true); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["index id"].I(), 0);
         EXPECT_EQ(s["position on record"].num, 1);
         // After the switch the proxy must work with the new index at once: 8 + 24 = 32 bytes
         // against 31 before. A caller that keeps bookmark buffers across a switch has to ask for
         // the size again.
         std::int32_t size = 0;
         EXPECT_EQ(c.engine->GetBookmarkSize(c.cursor, size), 0);
         EXPECT_EQ(size, 8 + 24);  // the sequential index's key
       }},
      // No expression: the empty block.
      {"SetCursorFilter",
       1804,
       kCursorTimeout,
       {},
       [](Ctx& c) { return c.engine->SetCursorFilter(c.cursor, nullptr, 5); },
       [](const TjzRecordValues& s, Ctx&) {
         // The block is ten bytes long and says so itself in bytes 2 and 3. A null pointer
         // therefore still puts a well-formed block into the request.
         EXPECT_EQ(s["block"].bytes, (Bytes{2, 0, 10, 0, 0, 0, 0, 0, 0, 0}));
       }},
      // ----- Records
      {"DeleteCursorRecord", 2052, kCursorTimeout, Fill(kRecordLength, 0x20),
       [](Ctx& c) { return c.engine->DeleteCursorRecord(c.cursor, c.buffer.data()); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["record length"].I(), c.record_length);
         // The reply to a deletion carries a record's worth of bytes, which is copied into the
         // caller's buffer.
         EXPECT_EQ(c.buffer[0], 0x20);
         EXPECT_EQ(c.buffer[static_cast<std::size_t>(c.record_length)], 0xEE);  // never more than a record
       }},
      {"RecordBatchRequest2061", 2061, kCursorTimeout, Concat({I32(0), I32(0)}),
       [](Ctx& c) { return c.engine->RecordBatchRequest2061(c.cursor, 2, 3, c.key.data(), c.codes); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["count"].I(), 2);
         EXPECT_EQ(s["item length"].I(), 3);
         // Two items of 3 bytes each make 6 bytes of data, read from the caller's pointer without
         // a gap.
         EXPECT_EQ(s["items"].bytes.size(), 6u);
         EXPECT_EQ(c.codes[1], 0);
         // Two items give two codes; the third entry keeps its -1, so codes are written by the
         // count sent and not by the size of the array.
         EXPECT_EQ(c.codes[2], -1);
       }},
      {"RecordRequest2055", 2055, kCursorTimeout, Fill(kRecordLength, 0x30),
       [](Ctx& c) { return c.engine->RecordRequest2055(c.cursor, nullptr, c.buffer.data()); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["no record"].num, 1);
         EXPECT_EQ(s["key length"].I(), c.key_length);
         // With no record given, the field still has its full 11 bytes, all zero, so the request
         // keeps its length and the flag tells the server to ignore the content.
         EXPECT_EQ(s["record"].bytes, Bytes(static_cast<std::size_t>(c.record_length), 0));
         EXPECT_EQ(c.buffer[0], 0x30);
       }},
      {"FetchRecord", 2048, kCursorTimeout, Fill(kRecordLength, 0x40),
       [](Ctx& c) { return c.engine->FetchRecord(c.cursor, 1, nullptr); },
       [](const TjzRecordValues& s, Ctx& c) {
         // Sizes go even without a buffer.
         EXPECT_EQ(s["record length"].I(), c.record_length);
         // Compare FetchNextRecord, which without a buffer sends 0 for both sizes. The two calls
         // treat a null buffer differently.
         EXPECT_EQ(s["bookmark size"].I(), c.key_length + 24);
         EXPECT_EQ(s["lock type"].num, 1);
       },
       true},
      {"FetchRecordBatch", 2057, kCursorTimeout, Concat({I32(2), I32(8710), Fill(8, 0x50)}),
       [](Ctx& c) { return c.engine->FetchRecordBatch(c.cursor, 3, 4, c.value, c.buffer.data(), c.error); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["requested count"].I(), 3);
         EXPECT_EQ(c.value, 2);
         // The call itself returns 0 while 8710 arrives through the separate output. A caller that
         // looks at the return value alone would take a batch that ended early for a complete one.
         EXPECT_EQ(c.error, 8710);
         EXPECT_EQ(c.buffer[7], 0x57);
         // Two records of 4 bytes were delivered, not the three asked for, so the copy ends after
         // byte 7.
         EXPECT_EQ(c.buffer[8], 0xEE);
       },
       true},
      {"FetchRecordForKey", 2056, kCursorTimeout, Fill(kRecordLength, 0x60),
       [](Ctx& c) {
         return c.engine->FetchRecordForKey(c.cursor, true, 1, 0, c.key.data(), c.buffer.data(), true);
       },
       [](const TjzRecordValues& s, Ctx& c) {
         // The second argument marks the key as direct, so its length is the index key's 7;
         // SetToKey without that mark sends 11.
         EXPECT_EQ(s["key length"].I(), c.key_length);
         EXPECT_EQ(s["record length"].I(), c.record_length);
         EXPECT_EQ(s["bookmark size"].I(), c.key_length + 24);
         EXPECT_EQ(c.buffer[0], 0x60);
       }},
      // Without a buffer: sizes 0, nothing copied.
      {"FetchNextRecord", 2049, kCursorTimeout, Fill(kRecordLength, 0x70),
       [](Ctx& c) { return c.engine->FetchNextRecord(c.cursor, 0, nullptr); },
       [](const TjzRecordValues& s, Ctx&) {
         EXPECT_EQ(s["record length"].I(), 0);
         EXPECT_EQ(s["bookmark size"].I(), 0);
       },
       true},
      {"FetchPriorRecord", 2050, kCursorTimeout, Fill(kRecordLength, 0x80),
       [](Ctx& c) { return c.engine->FetchPriorRecord(c.cursor, 0, c.buffer.data()); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["record length"].I(), c.record_length);
         // With a buffer the record size of 11 is sent and that much is copied, in contrast to the
         // call without a buffer above.
         EXPECT_EQ(c.buffer[0], 0x80);
       }},
      {"InsertCursorRecord",
       2053,
       kCursorTimeout,
       {},
       [](Ctx& c) { return c.engine->InsertCursorRecord(c.cursor, 2, c.key.data()); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["lock type"].num, 2);
         // The record is read from the caller's pointer by the cursor's record length; there is no
         // length parameter to limit it.
         EXPECT_EQ(s["record"].bytes, Bytes(c.key.begin(), c.key.begin() + c.record_length));
       }},
      // The first non-zero code of the records is the result.
      {"InsertCursorRecordBatch", 2058, kCursorTimeout, Concat({I32(0), I32(0), I32(0)}),
       [](Ctx& c) { return c.engine->InsertCursorRecordBatch(c.cursor, 3, 4, c.key.data(), c.codes); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["record length"].I(), 4);
         EXPECT_EQ(s["count"].I(), 3);
         // Three records of 4 bytes are sent as one run of 12. Here the length comes from the
         // caller and not from the cursor.
         EXPECT_EQ(s["records"].bytes, Bytes(c.key.begin(), c.key.begin() + 12));
         EXPECT_EQ(c.codes[2], 0);
         // Three records fill entries 0 to 2; the fourth stays as it was.
         EXPECT_EQ(c.codes[3], -1);
       }},
      {"IsRecordLocked", 2062, kCursorTimeout, Bytes{0},
       [](Ctx& c) {
         // Set to true first, so that the false checked below must have come from the reply.
         c.flag = true;
         return c.engine->IsRecordLocked(c.cursor, 1, c.flag);
       },
       [](const TjzRecordValues&, Ctx& c) { EXPECT_FALSE(c.flag); }},
      {"ModifyCursorRecord",
       2054,
       kCursorTimeout,
       {},
       [](Ctx& c) { return c.engine->ModifyCursorRecord(c.cursor, c.key.data(), true); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["release lock"].num, 1);
         EXPECT_EQ(s["record"].bytes.size(), static_cast<std::size_t>(c.record_length));
       }},
      {"ReleaseRecordLock",
       2051,
       kCursorTimeout,
       {},
       [](Ctx& c) { return c.engine->ReleaseRecordLock(c.cursor, true); },
       [](const TjzRecordValues& s, Ctx&) { EXPECT_EQ(s["all locks"].num, 1); }},
      // ----- BLOBs
      {"CreateBLOB", 1536, kCursorTimeout, Bytes{1, 2, 3, 4, 5, 6, 7, 8},
       [](Ctx& c) { return c.engine->CreateBLOB(c.cursor, c.blob); },
       [](const TjzRecordValues&, Ctx& c) { EXPECT_EQ(c.blob, 0x0807060504030201u); }},
      {"DeleteBLOB",
       1537,
       kCursorTimeout,
       {},
       [](Ctx& c) { return c.engine->DeleteBLOB(c.cursor, 0x99); },
       [](const TjzRecordValues& s, Ctx&) { EXPECT_EQ(s["blob"].num, 0x99); }},
      {"ListBLOBSegments", 1546, kCursorTimeout, Bytes{9, 9},
       [](Ctx& c) { return c.engine->ListBLOBSegments(c.cursor, 1, &c.stream); },
       [](const TjzRecordValues&, Ctx& c) {
         EXPECT_EQ(StreamBytes(c.stream), (Bytes{9, 9}));
         EXPECT_EQ(c.stream.Position(), 0);
       }},
      // Asked for 16, the reply holds 3: only those are copied.
      {"ReadBLOB", 1538, kCursorTimeout, Concat({I32(3), Bytes{7, 8, 9}}),
       [](Ctx& c) { return c.engine->ReadBLOB(c.cursor, 1, 100, 16, c.buffer.data(), c.value); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["offset"].I(), 100);
         EXPECT_EQ(s["length"].I(), 16);
         EXPECT_EQ(c.value, 3);
         EXPECT_EQ(c.buffer[2], 9);
         EXPECT_EQ(c.buffer[3], 0xEE);
       },
       true},
      {"FreeBLOB",
       1544,
       kCursorTimeout,
       {},
       [](Ctx& c) { return c.engine->FreeBLOB(c.cursor, 1, true); },
       [](const TjzRecordValues& s, Ctx&) { EXPECT_EQ(s["read only"].num, 1); }},
      {"GetBLOBLength", 1539, kCursorTimeout, I32(4096),
       [](Ctx& c) { return c.engine->GetBLOBLength(c.cursor, 1, c.value); },
       [](const TjzRecordValues&, Ctx& c) { EXPECT_EQ(c.value, 4096); }},
      {"TruncateBLOB",
       1540,
       kCursorTimeout,
       {},
       [](Ctx& c) { return c.engine->TruncateBLOB(c.cursor, 1, 10); },
       [](const TjzRecordValues& s, Ctx&) { EXPECT_EQ(s["length"].I(), 10); }},
      {"WriteBLOB",
       1541,
       kCursorTimeout,
       {},
       [](Ctx& c) { return c.engine->WriteBLOB(c.cursor, 1, 5, 3, "abc"); },
       [](const TjzRecordValues& s, Ctx&) {
         EXPECT_EQ(s["offset"].I(), 5);
         EXPECT_EQ(s["data"].bytes, (Bytes{'a', 'b', 'c'}));
       }},
      {"AddFileBLOB", 1543, kCursorTimeout, Bytes{4, 0, 0, 0, 0, 0, 0, 0},
       [](Ctx& c) { return c.engine->AddFileBLOB(c.cursor, "F.BIN", c.blob); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["file name"].text, "F.BIN");
         EXPECT_EQ(c.blob, 4u);
       }},
      // ----- SQL statements
      {"AllocSQLStatement", 2304, 700, I32(19),
       [](Ctx& c) { return c.engine->AllocSQLStatement(kNilHandle, c.database, 700, c.handle); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["time-out"].I(), 700);
         EXPECT_EQ(Registry::FindProxy(*c.engine, c.handle)->ServerID(), 19);
       }},
      {"ExecSQL", 2305, kStatementTimeout, Concat({I32(20), dict}),
       [](Ctx& c) { return c.engine->ExecSQL(c.statement, 1, c.handle, &c.stream); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["open mode"].num, 1);
         auto proxy =
             std::static_pointer_cast<const TJZProxyCursor>(Registry::FindProxy(*c.engine, c.handle));
         ASSERT_NE(proxy, nullptr);
         EXPECT_TRUE(proxy->ResultSet());
         EXPECT_EQ(proxy->ServerID(), 20);
         // A result set has no index key, so its bookmark is just the fixed 24 bytes.
         EXPECT_EQ(proxy->BookmarkSize(), 24);
         // The new cursor takes over the time-out of the statement that produced it, as the call
         // has no parameter for one.
         EXPECT_EQ(proxy->Timeout(), kStatementTimeout);
       }},
      // No result set: a nil cursor. The record carries the given time-out, the message the
      // database's.
      {"ExecSQLDirect", 2306, kDatabaseTimeout, Concat({I32(0), I32(12)}),
       [](Ctx& c) {
         // Preset so that the nil checked below is seen to be written and not left over. The reply
         // starts with a cursor id of 0, which is how the server says that there is no result set.
         c.handle = 99;
         return c.engine->ExecSQLDirect(kNilHandle, c.database, "", 800, 0, c.handle, &c.stream);
       },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["time-out"].I(), 800);
         EXPECT_EQ(s["sql"].text, "");
         EXPECT_EQ(c.handle, kNilHandle);
       },
       true},
      {"FreeSQLStatement",
       2307,
       kStatementTimeout,
       {},
       [](Ctx& c) { return c.engine->FreeSQLStatement(c.statement); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["statement id"].I(), 9);
         EXPECT_EQ(Registry::FindProxy(*c.engine, c.statement), nullptr);
       }},
      {"PrepareSQL", 2308, kStatementTimeout, Bytes{1},
       [](Ctx& c) { return c.engine->PrepareSQL(c.statement, "SELECT * FROM T", &c.stream); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["sql"].text, "SELECT * FROM T");
         EXPECT_EQ(StreamBytes(c.stream), Bytes{1});
       }},
      {"SetSQLParams", 2309, kStatementTimeout, Bytes{2},
       [](Ctx& c) { return c.engine->SetSQLParams(c.statement, 1, c.buffer.data(), "xy", 2, &c.stream); },
       [](const TjzRecordValues& s, Ctx&) {
         EXPECT_EQ(s["count"].num, 1);
         // One parameter descriptor takes 40 bytes, read from the caller's pointer by the count,
         // so the 64-byte buffer is enough for the single one announced.
         EXPECT_EQ(s["descriptors"].bytes.size(), 40u);
         EXPECT_EQ(s["data"].bytes, (Bytes{'x', 'y'}));
       }},
      // ----- Transactions
      {"CommitTransaction",
       1025,
       kDatabaseTimeout,
       {},
       [](Ctx& c) { return c.engine->CommitTransaction(c.database); },
       [](const TjzRecordValues& s, Ctx&) { EXPECT_EQ(s["commit"].num, 1); }},
      {"RollbackTransaction",
       1025,
       kDatabaseTimeout,
       {},
       [](Ctx& c) { return c.engine->RollbackTransaction(c.database); },
       [](const TjzRecordValues& s, Ctx&) { EXPECT_EQ(s["commit"].num, 0); }},
      {"StartTransaction",
       1024,
       kDatabaseTimeout,
       {},
       [](Ctx& c) { return c.engine->StartTransaction(c.database, true); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["fail-safe"].num, 1);
         // The proxy itself remembers the open transaction. CloseDatabase depends on this mark to
         // decide whether a rollback has to be sent first.
         EXPECT_TRUE(
             std::static_pointer_cast<const TJZProxyDatabase>(Registry::FindProxy(*c.engine, c.database))
                 ->InTransaction());
       }},
      {"StartTransactionWith",
       1026,
       kDatabaseTimeout,
       {},
       [](Ctx& c) {
         return c.engine->StartTransactionWith(c.database, false, {c.cursor, c.clone});
       },
       [](const TjzRecordValues& s, Ctx&) {
         // The caller passes handles, and the request holds the server's ids 7 and 8 in the order
         // given.
         EXPECT_EQ(s["cursor ids"].ints, (std::vector<std::int32_t>{7, 8}));
       }},
      // ----- The server as a whole, through the first client
      {"GetServerDateTime", 12, kClientTimeout, Bytes{0, 0, 0, 0, 0, 0xC0, 0xE2, 0x40},
       [](Ctx& c) {
         TDateTime t = 0;
         const std::int32_t code = c.engine->GetServerDateTime(t);
         // The reply is the double 0x40E2C00000000000 with its low byte first: 1.171875 times 2 to
         // the 15th, which is 38400. As a whole number it survives the cast unchanged.
         c.value = static_cast<std::int32_t>(t);
         return code;
       },
       [](const TjzRecordValues&, Ctx& c) { EXPECT_EQ(c.value, 38400); }},
      {"GetServerSystemTime", 16, kClientTimeout,
       Bytes{0xEA, 7, 12, 0, 5, 0, 18, 0, 14, 0, 30, 0, 45, 0, 0xF4, 1},
       [](Ctx& c) {
         SYSTEMTIME t{};
         const std::int32_t code = c.engine->GetServerSystemTime(t);
         // The reply holds eight 16-bit fields, low byte first. The first is 0x07EA = 2026 and the
         // second 12, giving 202612; the last is 0x01F4 = 500 milliseconds. Checking the first and
         // the last fields shows that the whole structure was filled.
         c.value = t.wYear * 100 + t.wMonth;
         c.error = t.wMilliseconds;
         return code;
       },
       [](const TjzRecordValues&, Ctx& c) {
         EXPECT_EQ(c.value, 202612);
         EXPECT_EQ(c.error, 500);
       }},
      {"GenerateGUID", 17, kClientTimeout, Fill(16, 1),
       [](Ctx& c) {
         GUID g{};
         const std::int32_t code = c.engine->GenerateGUID(g);
         // The reply's bytes count from 1 to 16. The first four, low byte first, make 0x04030201,
         // and the last byte of the structure is 16, so start and end are both covered.
         c.value = static_cast<std::int32_t>(g.Data1);
         c.error = g.Data4[7];
         return code;
       },
       [](const TjzRecordValues&, Ctx& c) {
         EXPECT_EQ(c.value, 0x04030201);
         EXPECT_EQ(c.error, 16);
       }},
      {"GetServerID", 18, kClientTimeout, Fill(16, 2),
       [](Ctx& c) {
         TjzServerID id{};
         const std::int32_t code = c.engine->GetServerID(id);
         // The last of 16 bytes counting up from 2, so 2 + 15 = 17 shows that the id was copied to
         // its end.
         c.value = id[15];
         return code;
       },
       [](const TjzRecordValues&, Ctx& c) { EXPECT_EQ(c.value, 17); }},
      {"GetServerStatistics", 2817, kClientTimeout, Fill(328, 3),
       [](Ctx& c) {
         TjzServerStatistics s{};
         const std::int32_t code = c.engine->GetServerStatistics(s);
         // The last of 328 bytes. Fill wraps at 256, so the expected value is (3 + 327) modulo 256
         // = 74.
         c.value = s[327];
         return code;
       },
       [](const TjzRecordValues&, Ctx& c) { EXPECT_EQ(c.value, (3 + 327) & 0xFF); }},
      {"StatisticsQuery2818", 2818, kClientTimeout, I32(44),
       [](Ctx& c) { return c.engine->StatisticsQuery2818(4, c.value); },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["value"].I(), 4);
         EXPECT_EQ(c.value, 44);
       }},
      {"StatisticsQuery2819", 2819, kClientTimeout, Fill(368, 4),
       [](Ctx& c) {
         TjzServerStatistics2819 s{};
         const std::int32_t code = c.engine->StatisticsQuery2819(1, 2, s);
         c.value = s[0];
         return code;
       },
       [](const TjzRecordValues& s, Ctx& c) {
         EXPECT_EQ(s["value 2"].I(), 2);
         EXPECT_EQ(c.value, 4);
       }},
      {"GetIsReadOnly", 2816, kClientTimeout, Bytes{1},
       [](Ctx& c) {
         // This call gives the answer itself and has no code to return, so the row supplies a 0.
         // For the same reason it is marked as clamping, and the failing-reply test leaves it out
         // and checks it separately.
         c.flag = c.engine->GetIsReadOnly();
         return 0;
       },
       [](const TjzRecordValues&, Ctx& c) { EXPECT_TRUE(c.flag); }, true},
  };
}

// Each operation sends its one message, with the record and the time-out it should, and reads its
// results from the reply.
TEST(RemoteEngineOperations, EachSendsItsMessageAndReadsItsReply) {
  for (const Op& op : Operations()) {
    SCOPED_TRACE(op.name);
    // Each row gets its own Ctx, because operations change it: some close the cursor or the
    // database, others switch the index or set a time-out.
    Ctx c;
    c.transport->replies[op.msg_id] = {0, op.reply};
    EXPECT_EQ(op.call(c), 0);
    const TjzRecordValues sent = c.Only(op.msg_id);
    // Only() has already reported an empty log but does not stop the test, so the entry must be
    // checked for before it is read.
    if (!c.transport->requests.empty()) {
      EXPECT_EQ(c.transport->requests[0].timeout, op.timeout);
    }
    // Runs after the call, so it sees both the decoded request and the outputs that the operation
    // left in the Ctx. Some checks call the engine again, which is why the request was taken out
    // of the log first.
    op.check(sent, c);
  }
}

// A failing reply: the operation gives the server's code and reads nothing of the reply.
TEST(RemoteEngineOperations, ServerCodesComeBackUnchanged) {
  for (const Op& op : Operations()) {
    // The first gives no code and is checked after the loop; the second raises an exception, which
    // StartTransactionRaisesItsCode covers.
    if (std::string(op.name) == "GetIsReadOnly" || std::string(op.name) == "StartTransaction") continue;
    SCOPED_TRACE(op.name);
    Ctx c;
    // The failing code comes with the row's normal data, so an operation cannot tell the failure
    // from an empty reply and has to look at the code.
    c.transport->replies[op.msg_id] = {8708, op.reply};
    const std::int32_t code = op.call(c);
    // Closing operations report nothing of the messages they send.
    const std::string name = op.name;
    if (name == "RemoveSession" || name == "CloseDatabase" || name == "CloseServerCursor" ||
        name == "FreeSQLStatement") {
      EXPECT_EQ(code, 0);
    } else {
      EXPECT_EQ(code, 8708);
    }
  }
  Ctx c;
  // The data byte alone would mean true. With a failing code the answer must be false all the
  // same.
  c.transport->replies[2816] = {8708, {1}};
  EXPECT_FALSE(c.engine->GetIsReadOnly());
}

// Every reply that an operation reads, cut at every length and with bytes beyond what it reads: a
// short reply gives an error code (or, where the reply states a count, no more than the reply
// holds), a long one the same result as the exact one, and no copy leaves its buffer.
TEST(RemoteEngineOperations, CutAndOversizedRepliesAreReadAgainstTheirLength) {
  for (const Op& op : Operations()) {
    const std::string name = op.name;
    // These hand the reply to the caller's stream and read none of it.
    if (op.reply.empty() || name == "GetTableDictionary" || name == "CursorStreamQuery1545" ||
        name == "ListBLOBSegments" || name == "PrepareSQL" || name == "SetSQLParams")
      continue;
    SCOPED_TRACE(op.name);
    // Tries each shorter length from 0 up to one byte less than the full reply. For a reply of
    // four bytes that is 0, 1, 2 and 3.
    for (std::size_t cut = 0; cut < op.reply.size(); ++cut) {
      // A new Ctx for each length, so that an operation that closes its proxy or changes its state
      // can run again.
      Ctx c;
      c.transport->replies[op.msg_id] = {0,
                                         Bytes(op.reply.begin(), op.reply.begin() + static_cast<long>(cut))};
      const std::int32_t code = op.call(c);
      // Rows marked as clamping may return 0 for a shortened reply, so no code is demanded of
      // them; what they deliver is checked with fixed numbers further down.
      if (!op.clamps) {
        EXPECT_NE(code, 0) << "cut at " << cut;
      }
    }
    Ctx c;
    // 4096 bytes of 0xFF follow the normal data. Code that took its amount from the reply's size
    // instead of from its own would carry some of them into the outputs.
    c.transport->replies[op.msg_id] = {0, Concat({op.reply, Bytes(4096, 0xFF)})};
    EXPECT_EQ(op.call(c), 0);
    // Whole records of a list, and the stream's copy of the reply, grow with it.
    if (name != "ListAliases" && name != "ListTables" && name != "OpenTableCursor")
      op.check(c.Only(op.msg_id), c);
  }
  // Counts of the peer at huge and negative values.
  Ctx c;
  // The reply claims 0x7FFFFFFF records, but its 8 bytes hold two of 4 bytes. The result is the
  // smallest of what is claimed, what was asked for (3) and what is there: 2.
  c.transport->replies[2057] = {0, Concat({I32(0x7FFFFFFF), I32(0), Fill(8, 1)})};
  EXPECT_EQ(c.engine->FetchRecordBatch(c.cursor, 3, 4, c.value, c.buffer.data(), c.error), 0);
  EXPECT_EQ(c.value, 2);
  // A negative count is taken as 0, so nothing is copied and the call still succeeds.
  c.transport->replies[2057] = {0, Concat({I32(-5), I32(0), Fill(8, 1)})};
  EXPECT_EQ(c.engine->FetchRecordBatch(c.cursor, 3, 4, c.value, c.buffer.data(), c.error), 0);
  EXPECT_EQ(c.value, 0);
  // The claimed length is huge and 100 bytes really follow, but 16 were asked for. The request's
  // length sets the limit here, and byte 16 of the buffer keeps its filler.
  c.transport->replies[1538] = {0, Concat({I32(0x7FFFFFFF), Fill(100, 1)})};
  EXPECT_EQ(c.engine->ReadBLOB(c.cursor, 1, 0, 16, c.buffer.data(), c.value), 0);
  EXPECT_EQ(c.value, 16);
  EXPECT_EQ(c.buffer[16], 0xEE);
  // A negative length gives 0 bytes, as with the record count above.
  c.transport->replies[1538] = {0, Concat({I32(-1), Fill(100, 1)})};
  EXPECT_EQ(c.engine->ReadBLOB(c.cursor, 1, 0, 16, c.buffer.data(), c.value), 0);
  EXPECT_EQ(c.value, 0);
  // Fewer codes than records is no success.
  c.transport->replies[2058] = {0, I32(0)};
  // Two records were sent and the reply holds one code of four bytes. Taking the second record as
  // stored would be wrong, so the whole call fails.
  EXPECT_EQ(c.engine->InsertCursorRecordBatch(c.cursor, 2, 4, c.key.data(), c.codes), kErrorNotApplicable);
  // A dictionary the reply cannot make gives its code and no cursor.
  c.transport->replies[1280] = {0, Concat({I32(30), Bytes{8, 2}, I32(1)})};
  // A recognisable number, to see whether the failing calls write to the handle.
  c.handle = 55;
  EXPECT_NE(c.engine->OpenTableCursor(c.database, "T", 0, "", 1, 1, 1, 100, c.handle, &c.stream), 0);
  EXPECT_EQ(c.handle, 55);
  c.transport->replies[2305] = {0, Concat({I32(30), Bytes{8, 2}})};
  EXPECT_NE(c.engine->ExecSQL(c.statement, 1, c.handle, &c.stream), 0);
  // On failure the two calls differ: OpenTableCursor leaves the caller's handle as it was, while
  // ExecSQL sets it to nil.
  EXPECT_EQ(c.handle, kNilHandle);
}

// The handle checks of every operation: nil, a handle of another kind and a freed handle give
// 9990, and nothing is sent.
struct HandleOp {
  const char* name;
  // The kind that the call expects in its handle argument. It decides which freed handle and which
  // live handle of another kind the test prepares.
  TjzProxyKind kind;
  std::function<std::int32_t(Ctx&, TjzHandle)> call;
};

// Where an operation takes two handles, there is a row for each, with a good handle in the other
// place, so that both checks are exercised. A row passes harmless values for the other arguments,
// some of them null, since the handle must be refused before they matter.
std::vector<HandleOp> HandleOperations() {
  using K = TjzProxyKind;
  return {
      {"ForwardRequest", K::Client,
       [](Ctx& c, TjzHandle h) {
         void* reply = nullptr;
         std::int32_t len = 0;
         return c.engine->ForwardRequest(h, 1000, 10, nullptr, 0, 0, reply, len, 0);
       }},
      {"ForwardPost", K::Client,
       [](Ctx& c, TjzHandle h) { return c.engine->ForwardPost(h, 1000, 10, nullptr, 0); }},
      {"CommitTransaction", K::Database, [](Ctx& c, TjzHandle h) { return c.engine->CommitTransaction(h); }},
      {"RollbackTransaction", K::Database,
       [](Ctx& c, TjzHandle h) { return c.engine->RollbackTransaction(h); }},
      {"StartTransactionWith", K::Database,
       [](Ctx& c, TjzHandle h) { return c.engine->StartTransactionWith(h, false, {}); }},
      {"StartTransactionWith cursor", K::Cursor,
       [](Ctx& c, TjzHandle h) {
         // The first cursor is good and the second is the one under test, so the engine has to
         // check the entire list before it sends anything.
         return c.engine->StartTransactionWith(c.database, false, {c.cursor, h});
       }},
      {"RemoveClient", K::Client, [](Ctx& c, TjzHandle h) { return c.engine->RemoveClient(h); }},
      {"SetClientTimeout", K::Client, [](Ctx& c, TjzHandle h) { return c.engine->SetClientTimeout(h, 5); }},
      {"AddSession", K::Client, [](Ctx& c, TjzHandle h) { return c.engine->AddSession(h, 5, c.handle); }},
      {"SessionRequest517", K::Client, [](Ctx& c, TjzHandle h) { return c.engine->SessionRequest517(h); }},
      {"SessionCount", K::Client, [](Ctx& c, TjzHandle h) { return c.engine->SessionCount(h, c.value); }},
      {"GetCurrentSession", K::Client,
       [](Ctx& c, TjzHandle h) { return c.engine->GetCurrentSession(h, c.handle); }},
      {"RemoveSession", K::Client, [](Ctx& c, TjzHandle h) { return c.engine->RemoveSession(h, c.session); }},
      {"RemoveSession session", K::Session,
       [](Ctx& c, TjzHandle h) { return c.engine->RemoveSession(c.client, h); }},
      {"SetCurrentSession", K::Client,
       [](Ctx& c, TjzHandle h) { return c.engine->SetCurrentSession(h, c.session); }},
      {"SetCurrentSession session", K::Session,
       [](Ctx& c, TjzHandle h) { return c.engine->SetCurrentSession(c.client, h); }},
      {"SetSessionTimeout", K::Session,
       [](Ctx& c, TjzHandle h) { return c.engine->SetSessionTimeout(c.client, h, 5); }},
      {"AddAlias", K::Client, [](Ctx& c, TjzHandle h) { return c.engine->AddAlias("A", "P", 0, h); }},
      {"ListAliases", K::Client, [](Ctx& c, TjzHandle h) { return c.engine->ListAliases(c.list, h); }},
      {"AliasRequest264", K::Client,
       [](Ctx& c, TjzHandle h) { return c.engine->AliasRequest264("A", "P", 0, h); }},
      {"CloseDatabase", K::Database, [](Ctx& c, TjzHandle h) { return c.engine->CloseDatabase(h); }},
      {"DeleteAlias", K::Client, [](Ctx& c, TjzHandle h) { return c.engine->DeleteAlias("A", h); }},
      {"GetAliasPath", K::Client, [](Ctx& c, TjzHandle h) { return c.engine->GetAliasPath("A", c.text, h); }},
      {"DatabaseQuery266", K::Database,
       [](Ctx& c, TjzHandle h) { return c.engine->DatabaseQuery266(h, c.value); }},
      {"ModifyAlias", K::Client,
       [](Ctx& c, TjzHandle h) { return c.engine->ModifyAlias(h, "A", "B", "P", 0); }},
      {"OpenDatabase", K::Client,
       [](Ctx& c, TjzHandle h) { return c.engine->OpenDatabase(h, "A", 1, 1, 5, c.handle); }},
      {"OpenDatabaseByPath", K::Client,
       [](Ctx& c, TjzHandle h) { return c.engine->OpenDatabaseByPath(h, "P", 1, 1, 5, c.handle); }},
      {"SetDatabaseTimeout", K::Database,
       [](Ctx& c, TjzHandle h) { return c.engine->SetDatabaseTimeout(h, 5); }},
      {"TableExists", K::Database, [](Ctx& c, TjzHandle h) { return c.engine->TableExists(h, "T", c.flag); }},
      {"ListTables", K::Database, [](Ctx& c, TjzHandle h) { return c.engine->ListTables(h, "*", c.list); }},
      {"TableQuery270", K::Database,
       [](Ctx& c, TjzHandle h) {
         std::uint8_t v;
         return c.engine->TableQuery270(h, "T", v);
       }},
      {"GetTaskStatus", K::Client,
       [](Ctx& c, TjzHandle h) { return c.engine->GetTaskStatus(1, h, c.flag, c.status); }},
      {"AddIndex", K::Database,
       [](Ctx& c, TjzHandle h) {
         TjzDataDictionary d(4096);
         BuildDictionary(d);
         return c.engine->AddIndex(h, kNilHandle, "T", d.GetIndex(1));
       }},
      {"AddIndex cursor", K::Cursor,
       [](Ctx& c, TjzHandle h) {
         TjzDataDictionary d(4096);
         BuildDictionary(d);
         // Nil is a legal value for this argument and means no cursor, so the engine would accept
         // it. The row answers that one case itself with the expected code and lets the other bad
         // handles reach the engine.
         return h == kNilHandle ? kErrorInvalidHandle : c.engine->AddIndex(c.database, h, "T", d.GetIndex(1));
       }},
      {"CreateTable", K::Database,
       [](Ctx& c, TjzHandle h) {
         TjzDataDictionary d(4096);
         BuildDictionary(d);
         return c.engine->CreateTable(h, false, "T", 0, d);
       }},
      {"DeleteTable", K::Database, [](Ctx& c, TjzHandle h) { return c.engine->DeleteTable(h, "T"); }},
      {"DropIndex", K::Database,
       [](Ctx& c, TjzHandle h) { return c.engine->DropIndex(h, kNilHandle, "T", "I", 1); }},
      {"EmptyTable", K::Database,
       [](Ctx& c, TjzHandle h) { return c.engine->EmptyTable(h, kNilHandle, "T"); }},
      {"EmptyTable cursor", K::Cursor,
       [](Ctx& c, TjzHandle h) {
         // Nil stands for no cursor here too, so it is answered in the row as for AddIndex.
         return h == kNilHandle ? kErrorInvalidHandle : c.engine->EmptyTable(c.database, h, "T");
       }},
      {"GetTableValue1308", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->GetTableValue1308(h, c.value); }},
      {"GetTableDictionary", K::Database,
       [](Ctx& c, TjzHandle h) { return c.engine->GetTableDictionary(h, "T", 0, &c.stream); }},
      {"GetTableRecordCount", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->GetTableRecordCount(h, c.value); }},
      {"GetTableValue1309", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->GetTableValue1309(h, c.value); }},
      {"OpenTableCursor", K::Database,
       [](Ctx& c, TjzHandle h) {
         return c.engine->OpenTableCursor(h, "T", 0, "", 0, 1, 1, 5, c.handle, &c.stream);
       }},
      {"PackTable", K::Database, [](Ctx& c, TjzHandle h) { return c.engine->PackTable(h, "T", c.value); }},
      {"ReindexTable", K::Database,
       [](Ctx& c, TjzHandle h) { return c.engine->ReindexTable(h, "T", "I", 0, c.value); }},
      {"RenameTable", K::Database, [](Ctx& c, TjzHandle h) { return c.engine->RenameTable(h, "A", "B"); }},
      {"RestructureTable", K::Database,
       [](Ctx& c, TjzHandle h) {
         TjzDataDictionary d(4096);
         BuildDictionary(d);
         return c.engine->RestructureTable(h, "T", d, nullptr, c.value);
       }},
      {"SetTableValue1307", K::Cursor, [](Ctx& c, TjzHandle h) { return c.engine->SetTableValue1307(h, 1); }},
      {"TableQuery1310", K::Database,
       [](Ctx& c, TjzHandle h) { return c.engine->TableQuery1310(h, "T", c.value); }},
      {"IsTableLocked", K::Cursor, [](Ctx& c, TjzHandle h) { return c.engine->IsTableLocked(h, 0, c.flag); }},
      {"AcquireTableLock", K::Cursor, [](Ctx& c, TjzHandle h) { return c.engine->AcquireTableLock(h, 0); }},
      {"ReleaseTableLock", K::Cursor, [](Ctx& c, TjzHandle h) { return c.engine->ReleaseTableLock(h, 0); }},
      {"CloneServerCursor", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->CloneServerCursor(h, 0, c.handle); }},
      {"CloseServerCursor", K::Cursor, [](Ctx& c, TjzHandle h) { return c.engine->CloseServerCursor(h); }},
      {"CompareCursorBookmarks", K::Cursor,
       [](Ctx& c, TjzHandle h) {
         return c.engine->CompareCursorBookmarks(h, c.key.data(), c.key.data(), c.value);
       }},
      {"CursorPairRequest1808 first", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->CursorPairRequest1808(h, c.cursor, 0); }},
      {"CursorPairRequest1808 second", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->CursorPairRequest1808(c.cursor, h, 0); }},
      {"CursorRequest1809", K::Cursor, [](Ctx& c, TjzHandle h) { return c.engine->CursorRequest1809(h); }},
      {"GetCursorBookmark", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->GetCursorBookmark(h, c.buffer.data()); }},
      {"GetBookmarkSize", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->GetBookmarkSize(h, c.value); }},
      {"CursorStreamQuery1545", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->CursorStreamQuery1545(h, 0, &c.stream); }},
      {"OverrideCursorFilter", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->OverrideCursorFilter(h, nullptr, 0); }},
      {"ResetCursorRange", K::Cursor, [](Ctx& c, TjzHandle h) { return c.engine->ResetCursorRange(h); }},
      {"RestoreCursorFilter", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->RestoreCursorFilter(h); }},
      {"SetCursorRange", K::Cursor,
       [](Ctx& c, TjzHandle h) {
         return c.engine->SetCursorRange(h, true, 0, 0, nullptr, false, 0, 0, nullptr, false);
       }},
      {"SetCursorTimeout", K::Cursor, [](Ctx& c, TjzHandle h) { return c.engine->SetCursorTimeout(h, 5); }},
      {"SetToBegin", K::Cursor, [](Ctx& c, TjzHandle h) { return c.engine->SetToBegin(h); }},
      {"SetToBookmark", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->SetToBookmark(h, c.key.data()); }},
      {"SetToCursor destination", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->SetToCursor(h, c.cursor); }},
      {"SetToCursor source", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->SetToCursor(c.cursor, h); }},
      {"SetToEnd", K::Cursor, [](Ctx& c, TjzHandle h) { return c.engine->SetToEnd(h); }},
      {"SetToKey", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->SetToKey(h, 0, true, 1, 0, c.key.data()); }},
      {"SwitchToIndex", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->SwitchToIndex(h, "IX", 0, false); }},
      {"SetCursorFilter", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->SetCursorFilter(h, nullptr, 0); }},
      {"DeleteCursorRecord", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->DeleteCursorRecord(h, nullptr); }},
      {"RecordBatchRequest2061", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->RecordBatchRequest2061(h, 1, 1, c.key.data(), c.codes); }},
      {"RecordRequest2055", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->RecordRequest2055(h, nullptr, nullptr); }},
      {"FetchRecord", K::Cursor, [](Ctx& c, TjzHandle h) { return c.engine->FetchRecord(h, 0, nullptr); }},
      {"FetchRecordBatch", K::Cursor,
       [](Ctx& c, TjzHandle h) {
         return c.engine->FetchRecordBatch(h, 1, 4, c.value, c.buffer.data(), c.error);
       }},
      {"FetchRecordForKey", K::Cursor,
       [](Ctx& c, TjzHandle h) {
         return c.engine->FetchRecordForKey(h, true, 1, 0, c.key.data(), nullptr, false);
       }},
      {"FetchNextRecord", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->FetchNextRecord(h, 0, nullptr); }},
      {"FetchPriorRecord", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->FetchPriorRecord(h, 0, nullptr); }},
      {"InsertCursorRecord", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->InsertCursorRecord(h, 0, c.key.data()); }},
      {"InsertCursorRecordBatch", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->InsertCursorRecordBatch(h, 1, 1, c.key.data(), c.codes); }},
      {"IsRecordLocked", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->IsRecordLocked(h, 0, c.flag); }},
      {"ModifyCursorRecord", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->ModifyCursorRecord(h, c.key.data(), false); }},
      {"ReleaseRecordLock", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->ReleaseRecordLock(h, false); }},
      {"CreateBLOB", K::Cursor, [](Ctx& c, TjzHandle h) { return c.engine->CreateBLOB(h, c.blob); }},
      {"DeleteBLOB", K::Cursor, [](Ctx& c, TjzHandle h) { return c.engine->DeleteBLOB(h, 1); }},
      {"ListBLOBSegments", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->ListBLOBSegments(h, 1, &c.stream); }},
      {"ReadBLOB", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->ReadBLOB(h, 1, 0, 4, c.buffer.data(), c.value); }},
      {"FreeBLOB", K::Cursor, [](Ctx& c, TjzHandle h) { return c.engine->FreeBLOB(h, 1, false); }},
      {"GetBLOBLength", K::Cursor,
       [](Ctx& c, TjzHandle h) { return c.engine->GetBLOBLength(h, 1, c.value); }},
      {"TruncateBLOB", K::Cursor, [](Ctx& c, TjzHandle h) { return c.engine->TruncateBLOB(h, 1, 0); }},
      {"WriteBLOB", K::Cursor, [](Ctx& c, TjzHandle h) { return c.engine->WriteBLOB(h, 1, 0, 1, "x"); }},
      {"AddFileBLOB", K::Cursor, [](Ctx& c, TjzHandle h) { return c.engine->AddFileBLOB(h, "F", c.blob); }},
      {"AllocSQLStatement", K::Database,
       [](Ctx& c, TjzHandle h) { return c.engine->AllocSQLStatement(kNilHandle, h, 5, c.handle); }},
      {"ExecSQL", K::Statement,
       [](Ctx& c, TjzHandle h) { return c.engine->ExecSQL(h, 0, c.handle, &c.stream); }},
      {"ExecSQLDirect", K::Database,
       [](Ctx& c, TjzHandle h) {
         return c.engine->ExecSQLDirect(kNilHandle, h, "S", 5, 0, c.handle, &c.stream);
       }},
      {"FreeSQLStatement", K::Statement, [](Ctx& c, TjzHandle h) { return c.engine->FreeSQLStatement(h); }},
      {"PrepareSQL", K::Statement,
       [](Ctx& c, TjzHandle h) { return c.engine->PrepareSQL(h, "S", &c.stream); }},
      {"SetSQLParams", K::Statement,
       [](Ctx& c, TjzHandle h) { return c.engine->SetSQLParams(h, 0, nullptr, nullptr, 0, &c.stream); }},
  };
}

// Calls each row with five handles: nil, a live one of another kind, one of the right kind that
// was freed, -1 and 0x7FFFFFFF. The last two lie far outside the handles given out, so looking one
// up must not run past the engine's table.
TEST(RemoteEngineHandles, NilWrongKindAndFreedGive9990WithoutSending) {
  for (const HandleOp& op : HandleOperations()) {
    SCOPED_TRACE(op.name);
    Ctx c;
    // A handle of each kind that was freed, and one of another kind that is alive.
    TjzHandle freed = kNilHandle;
    TjzHandle other = kNilHandle;
    // Replies for the calls below that open something in order to free it. The ids 31 to 34 differ
    // from those of the Ctx, so the extra proxies cannot be confused with the standing ones.
    c.transport->replies[512] = {0, I32(31)};
    c.transport->replies[256] = {0, I32(32)};
    c.transport->replies[1802] = {0, I32(33)};
    c.transport->replies[2304] = {0, I32(34)};
    // The freed handle comes from opening and closing through the engine, so it really was valid
    // once. The other handle belongs to a proxy that is still alive, which makes its kind the one
    // reason to refuse it.
    switch (op.kind) {
      case TjzProxyKind::Client:
        // The second log-in gets a client id of its own, so that it does not share the id of the
        // first client.
        c.transport->next_client_id = 0x80000050u;
        ASSERT_EQ(c.engine->AddClient(freed, "", "bob", 10, 0), 0);
        ASSERT_EQ(c.engine->RemoveClient(freed), 0);
        other = c.session;
        break;
      case TjzProxyKind::Session:
        ASSERT_EQ(c.engine->AddSession(c.client, 10, freed), 0);
        ASSERT_EQ(c.engine->RemoveSession(c.client, freed), 0);
        other = c.client;
        break;
      case TjzProxyKind::Database:
        ASSERT_EQ(c.engine->OpenDatabase(c.client, "X", 1, 1, 10, freed), 0);
        ASSERT_EQ(c.engine->CloseDatabase(freed), 0);
        other = c.cursor;
        break;
      case TjzProxyKind::Cursor:
        // A clone is the shortest way to a cursor that can be closed, as its reply needs no
        // dictionary.
        ASSERT_EQ(c.engine->CloneServerCursor(c.cursor, 0, freed), 0);
        ASSERT_EQ(c.engine->CloseServerCursor(freed), 0);
        other = c.database;
        break;
      case TjzProxyKind::Statement:
        ASSERT_EQ(c.engine->AllocSQLStatement(kNilHandle, c.database, 10, freed), 0);
        ASSERT_EQ(c.engine->FreeSQLStatement(freed), 0);
        other = c.cursor;
        break;
    }
    // Opening and closing left requests in the log, and the check at the end wants it empty.
    c.transport->requests.clear();
    // Removing a client hangs it up, so in the client case there is already an entry. The number
    // is noted here and compared afterwards, instead of expecting none.
    const std::size_t hang_ups = c.transport->hang_ups.size();
    for (TjzHandle h :
         {kNilHandle, other, freed, static_cast<TjzHandle>(-1), static_cast<TjzHandle>(0x7FFFFFFF)}) {
      EXPECT_EQ(op.call(c, h), kErrorInvalidHandle) << "handle " << h;
    }
    EXPECT_TRUE(c.transport->requests.empty());
    EXPECT_TRUE(c.transport->posts.empty());
    EXPECT_EQ(c.transport->hang_ups.size(), hang_ups);
  }
}

// The operations that write their reply into a stream need one: a fault of the caller's code,
// asserted after the handle check.
TEST(RemoteEngineHandles, StreamOperationsAssertAStream) {
  Ctx c;
  EXPECT_THROW(c.engine->GetTableDictionary(c.database, "T", 0, nullptr), EAssertionFailed);
  EXPECT_THROW(c.engine->OpenTableCursor(c.database, "T", 0, "", 0, 1, 1, 5, c.handle, nullptr),
               EAssertionFailed);
  EXPECT_THROW(c.engine->ExecSQL(c.statement, 0, c.handle, nullptr), EAssertionFailed);
  EXPECT_THROW(c.engine->ExecSQLDirect(kNilHandle, c.database, "S", 5, 0, c.handle, nullptr),
               EAssertionFailed);
  EXPECT_THROW(c.engine->PrepareSQL(c.statement, "S", nullptr), EAssertionFailed);
  EXPECT_THROW(c.engine->SetSQLParams(c.statement, 0, nullptr, nullptr, 0, nullptr), EAssertionFailed);
  // With both the handle and the stream bad, the code is returned and no exception raised, which
  // fixes the order of the two checks.
  EXPECT_EQ(c.engine->GetTableDictionary(kNilHandle, "T", 0, nullptr), kErrorInvalidHandle);
  // Holds for the raising calls as well: the stream is looked at before the request goes out, so
  // the server is not left with a cursor that nobody holds.
  EXPECT_TRUE(c.transport->requests.empty());
}

// StartTransaction raises its code, the bad handle's included.
TEST(RemoteEngineHandles, StartTransactionRaisesItsCode) {
  Ctx c;
  EXPECT_THROW(c.engine->StartTransaction(kNilHandle, false), EjzDatabaseError);
  c.transport->replies[1024] = {10241, {}};
  try {
    // The call must leave by the exception, so reaching the next line is itself a failure.
    c.engine->StartTransaction(c.database, false);
    ADD_FAILURE() << "no exception";
  } catch (const EjzDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), 10241);
  }
  // A refused start must not mark the database as being in a transaction, or CloseDatabase would
  // later send a rollback for a transaction that the server does not have.
  EXPECT_FALSE(std::static_pointer_cast<const TJZProxyDatabase>(Registry::FindProxy(*c.engine, c.database))
                   ->InTransaction());
}

// ---------------------------------------------------------------------------------------------
// The request routine

TEST(RemoteEngineRequests, QueuedBatchRepliesAreUsedWithoutSending) {
  Ctx c;
  // One reply that carries three: 1792 (code 0), 1303 (a count) and 1793.
  const auto sub = [](std::int32_t id, std::int32_t code, const Bytes& data) {
    // Each packed reply has a head of 12 bytes: the message id at offset 0, the length at 4, the
    // code as 16 bits at 8, and two bytes left zero.
    Bytes head(12, 0);
    jzbytes::PutI32(head.data(), id);
    // The length counts the head as well: the reply to 1303 with its four bytes of data is 12 + 4
    // = 16 long. The engine steps from one packed reply to the next by this number.
    jzbytes::PutU32(head.data() + 4, static_cast<std::uint32_t>(12 + data.size()));
    jzbytes::PutU16(head.data() + 8, static_cast<std::uint16_t>(code));
    return Concat({head, data});
  };
  c.transport->replies[1792] = {0, Concat({sub(1792, 0, {}), sub(1303, 0, I32(42)), sub(1793, 0, {})}),
                                kBatchMessageID};
  // The first packed reply answers the request that was sent; the other two wait in the queue for
  // later calls.
  EXPECT_EQ(c.engine->SetToBegin(c.cursor), 0);
  // The later counts build on this one, so the test stops here if the batch took more than one
  // request.
  ASSERT_EQ(c.transport->requests.size(), 1u);
  // Waiting in the queue: taken without a request.
  EXPECT_EQ(c.engine->GetTableRecordCount(c.cursor, c.value), 0);
  EXPECT_EQ(c.value, 42);
  EXPECT_EQ(c.transport->requests.size(), 1u);
  // 1793 is still queued; a request for another id discards it and asks the server.
  c.transport->replies[1800] = {0, {}};
  EXPECT_EQ(c.engine->ResetCursorRange(c.cursor), 0);
  EXPECT_EQ(c.transport->requests.size(), 2u);
  // Were 1793 still queued, this call would be answered without sending. The third request shows
  // that the mismatch on 1800 threw the queued reply away.
  EXPECT_EQ(c.engine->SetToEnd(c.cursor), 0);
  EXPECT_EQ(c.transport->requests.size(), 3u);
}

TEST(RemoteEngineRequests, TimeOutsMismatchesAndMissingReplies) {
  Ctx c;
  c.transport->replies[1303] = {288, {}, -1, true};
  c.value = 5;
  EXPECT_EQ(c.engine->GetTableRecordCount(c.cursor, c.value), 288);
  // A failed query leaves the caller's output as it was.
  EXPECT_EQ(c.value, 5);
  // The third member is the message id that the reply bears. An answer marked 1792 to a request
  // for 1303 is refused although its code is 0 and its data would fit.
  c.transport->replies[1303] = {0, I32(1), 1792};
  EXPECT_EQ(c.engine->GetTableRecordCount(c.cursor, c.value), kErrorReplyIDMismatch);
  c.transport->replies[1303] = {0, {}, -1, false, true};
  // The reply's code is 0 here, yet the call must not report success, since there is no count to
  // give.
  EXPECT_EQ(c.engine->GetTableRecordCount(c.cursor, c.value), kErrorNotApplicable);
  // The local time stays when the server cannot say.
  c.transport->replies[12] = {288, {}, -1, true};
  TDateTime t = 0;
  EXPECT_EQ(c.engine->GetServerDateTime(t), 288);
  // One unit of TDateTime is a day, so the tolerance is wide. It is enough to tell the local
  // clock's value from the 0 that t started with.
  EXPECT_NEAR(t, Now(), 1.0);
}

TEST(RemoteEngineRequests, ForwardedRequestsHandOverPooledBlocksAndStreams) {
  Ctx c;
  // Code 7 comes with three bytes of data. A forwarded request hands over both, unlike the typed
  // operations, because the caller is the one who knows how to read them.
  c.transport->replies[4000] = {7, {1, 2, 3}};
  void* reply = nullptr;
  std::int32_t len = 0;
  EXPECT_EQ(c.engine->ForwardRequest(c.client, 4000, 50, "ab", 2, 0, reply, len, 0), 7);
  ASSERT_NE(reply, nullptr);
  ASSERT_EQ(len, 3);
  EXPECT_EQ(static_cast<std::uint8_t*>(reply)[2], 3);
  // The block now belongs to the caller, who must give it back to the pool with the same length
  // that the call reported.
  PoolFreeMem(reply, len);
  EXPECT_EQ(c.transport->requests.back().data, (Bytes{'a', 'b'}));
  EXPECT_EQ(c.transport->requests.back().timeout, 50);
  // Into a stream from position 0, not truncated.
  TMemoryStream stream;
  stream.WriteBuffer("XXXXXX", 6);
  // With a last argument of 1 the reply parameter is an input: it must already point to the stream
  // to write to. With 0, as above, it is an output that receives a new block.
  void* into = &stream;
  EXPECT_EQ(c.engine->ForwardRequest(c.client, 4000, 50, nullptr, 0, 0, into, len, 1), 7);
  // Three bytes overwrite the start of the six and the other three remain, so the caller has to go
  // by len and not by the stream's size.
  EXPECT_EQ(StreamBytes(stream), (Bytes{1, 2, 3, 'X', 'X', 'X'}));
  EXPECT_EQ(len, 3);
  // A post has no reply to wait for, and the transport keeps it in a list apart from the requests.
  EXPECT_EQ(c.engine->ForwardPost(c.client, 4001, 60, "z", 1), 0);
  ASSERT_EQ(c.transport->posts.size(), 1u);
  EXPECT_EQ(c.transport->posts[0].msg_id, 4001);
}

// Exceptions that are not the engine's never read as success.
TEST(RemoteEngineRequests, ForeignExceptionsGiveACode) {
  Ctx c;
  // The script raises in place of answering, with an exception type that carries no engine code.
  // Each call has to turn it into kErrorTransport and not let it out.
  c.transport->script = [](const Sent&) -> Answer { throw EConvertError("no"); };
  c.handle = 77;
  EXPECT_EQ(c.engine->AddSession(c.client, 10, c.handle), kErrorTransport);
  // The handle is written on success alone, so the caller's 77 must still be there.
  EXPECT_EQ(c.handle, 77);
  EXPECT_EQ(c.engine->OpenDatabase(c.client, "X", 1, 1, 10, c.handle), kErrorTransport);
  EXPECT_EQ(c.handle, 77);
  EXPECT_EQ(c.engine->SetToBegin(c.cursor), kErrorTransport);
  // A log-in refused by the transport's state check gives that check's code.
  RecordingTransport* t = c.transport.get();
  // Makes the transport refuse the log-in with a code of its own, which must arrive as it is and
  // not be replaced by the general kErrorTransport.
  t->log_in_error = 10036;
  EXPECT_EQ(c.engine->AddClient(c.handle, "", "x", 10, 0), 10036);
  EXPECT_EQ(c.handle, 77);
}

// ---------------------------------------------------------------------------------------------
// Proxies' life

TEST(RemoteEngineProxies, TimeOutsAreSentOnlyWhenChangedAndKeptOnFailure) {
  Ctx c;
  EXPECT_EQ(c.engine->SetClientTimeout(c.client, kClientTimeout), 0);
  EXPECT_EQ(c.engine->SetSessionTimeout(c.client, c.session, kSessionTimeout), 0);
  EXPECT_EQ(c.engine->SetDatabaseTimeout(c.database, kDatabaseTimeout), 0);
  EXPECT_EQ(c.engine->SetCursorTimeout(c.cursor, kCursorTimeout), 0);
  // All four calls named the value already in force, so they returned 0 without a message.
  EXPECT_TRUE(c.transport->requests.empty());
  c.transport->replies[1807] = {8708, {}};
  EXPECT_EQ(c.engine->SetCursorTimeout(c.cursor, 99), 8708);
  // The proxy takes the new value although the server refused it, so the two sides can differ from
  // here on.
  EXPECT_EQ(Registry::FindProxy(*c.engine, c.cursor)->Timeout(), 99);
  // The value now equals the proxy's, so nothing is sent and the result is 0. Repeating a refused
  // setting therefore does not reach the server again.
  EXPECT_EQ(c.engine->SetCursorTimeout(c.cursor, 99), 0);
  EXPECT_EQ(c.transport->requests.size(), 1u);
}

TEST(RemoteEngineProxies, SessionsAndTheCurrentOne) {
  Ctx c;
  TjzHandle second = kNilHandle;
  TjzHandle current = kNilHandle;
  c.transport->replies[512] = {0, I32(4)};
  ASSERT_EQ(c.engine->AddSession(c.client, 10, second), 0);
  ASSERT_EQ(c.engine->GetCurrentSession(c.client, current), 0);
  EXPECT_EQ(current, c.session);  // the first stays current
  // Made current even when the server refuses.
  c.transport->replies[515] = {8708, {}};
  EXPECT_EQ(c.engine->SetCurrentSession(c.client, second), 8708);
  ASSERT_EQ(c.engine->GetCurrentSession(c.client, current), 0);
  // The engine's choice is made locally and the server's refusal is just reported; a caller that
  // gets 8708 must not assume that the old session is still current.
  EXPECT_EQ(current, second);
  // Without a current one, the first of the list.
  ASSERT_EQ(c.engine->RemoveSession(c.client, second), 0);
  ASSERT_EQ(c.engine->GetCurrentSession(c.client, current), 0);
  EXPECT_EQ(current, c.session);
  ASSERT_EQ(c.engine->RemoveSession(c.client, c.session), 0);
  ASSERT_EQ(c.engine->GetCurrentSession(c.client, current), 0);
  EXPECT_EQ(current, kNilHandle);
  // This request names the current session. With none left there is nothing to name, and the code
  // is the one for a bad handle although the client itself is good.
  EXPECT_EQ(c.engine->SessionRequest517(c.client), kErrorInvalidHandle);
  // Preset to -1, so that the 0 below has to be written by the call.
  std::int32_t count = -1;
  EXPECT_EQ(c.engine->SessionCount(c.client, count), 0);
  EXPECT_EQ(count, 0);
}

// Table and result-set cursors are listed by their database, clones are not; closed cursors and
// freed statements leave the lists.
TEST(RemoteEngineProxies, TheDatabaseListsItsCursorsAndStatements) {
  Ctx c;
  EXPECT_EQ(Registry::DatabaseCursors(*c.engine, c.database), std::vector<TjzHandle>{c.cursor});
  EXPECT_EQ(Registry::DatabaseStatements(*c.engine, c.database), std::vector<TjzHandle>{c.statement});
  c.transport->replies[2305] = {0, Concat({I32(20), c.dict})};
  TjzHandle result = kNilHandle;
  ASSERT_EQ(c.engine->ExecSQL(c.statement, 0, result, &c.stream), 0);
  // The list keeps the order of opening: the table cursor first, then the result set. The clone,
  // although alive, is not in it.
  EXPECT_EQ(Registry::DatabaseCursors(*c.engine, c.database), (std::vector<TjzHandle>{c.cursor, result}));
  EXPECT_EQ(c.engine->FreeSQLStatement(c.statement), 0);
  EXPECT_TRUE(Registry::DatabaseStatements(*c.engine, c.database).empty());
  EXPECT_EQ(c.engine->CloseServerCursor(c.cursor), 0);
  EXPECT_EQ(c.engine->CloseServerCursor(c.clone), 0);
  // The result set outlives the statement it came from, which was freed above; its cursor has to
  // be closed separately.
  EXPECT_EQ(Registry::DatabaseCursors(*c.engine, c.database), std::vector<TjzHandle>{result});
}

// A cursor the server opened but the proxy cannot be built around (an index id the dictionary
// lacks, a dictionary that does not read) is closed again on the server with its own time-out;
// no handle is given and nothing is listed.
TEST(RemoteEngineProxies, ACursorTheProxyCannotBeBuiltAroundIsClosedOnTheServer) {
  // One way for the reply to an opening call to turn out, with the code and the traffic expected.
  // The last two rows are counterparts that succeed, to show that the closing message appears on
  // failure alone.
  struct Case {
    const char* name;
    std::int32_t msg_id;  // 1280 a table cursor, 2305 a result set
    Bytes reply;
    std::int32_t code;
    Bytes closed;  // the 1794 request written out, or empty when none is sent
    std::int32_t timeout;
  };
  // Needed just for its dictionary bytes, because the table is built before the loop creates a Ctx
  // for each row.
  Ctx probe;
  const Bytes dict = probe.dict;
  const Case cases[] = {
      {"index id not in the dictionary", 1280, Concat({I32(30), dict, I32(5)}), 320, I32(30), 100},
      {"dictionary that does not read", 1280, Concat({I32(31), Bytes{8, 2}, I32(1)}), 338, I32(31), 100},
      {"result set whose dictionary does not read", 2305, Concat({I32(32), Bytes{8, 2}}), 338, I32(32),
       kStatementTimeout},
      {"a table cursor built", 1280, Concat({I32(33), dict, I32(1)}), 0, {}, 100},
      {"a result set built", 2305, Concat({I32(34), dict}), 0, {}, kStatementTimeout},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Ctx c;
    c.transport->replies[k.msg_id] = {0, k.reply};
    // Any number that is not nil will do; it shows which of the two calls writes the handle when
    // it fails.
    TjzHandle handle = 55;
    const std::int32_t code =
        k.msg_id == 1280 ? c.engine->OpenTableCursor(c.database, "T", 0, "", 1, 1, 1, 100, handle, &c.stream)
                         : c.engine->ExecSQL(c.statement, 1, handle, &c.stream);
    EXPECT_EQ(code, k.code);
    std::vector<TjzHandle> listed = {c.cursor};
    if (k.code != 0) {
      // Opening a table leaves the handle at 55, while ExecSQL sets it to nil, so a caller of
      // either must go by the code and not by the handle.
      EXPECT_EQ(handle, k.msg_id == 1280 ? 55 : kNilHandle);
    } else {
      listed.push_back(handle);
    }
    EXPECT_EQ(Registry::DatabaseCursors(*c.engine, c.database), listed);
    // One request when the cursor was built, two when it had to be closed again. ASSERT is used
    // because the entries are read by position below.
    ASSERT_EQ(c.transport->requests.size(), k.closed.empty() ? 1u : 2u);
    EXPECT_EQ(c.transport->requests[0].msg_id, k.msg_id);
    if (!k.closed.empty()) {
      EXPECT_EQ(c.transport->requests[1].msg_id, 1794);
      // The closing request consists of nothing but the server's id from the failed reply, four
      // bytes, so the id has to be read before the rest of the reply is judged.
      EXPECT_EQ(c.transport->requests[1].data, k.closed);
      EXPECT_EQ(c.transport->requests[1].timeout, k.timeout);
    }
  }
}

TEST(RemoteEngineProxies, ClosingADatabaseInATransactionRollsBackFirst) {
  Ctx c;
  ASSERT_EQ(c.engine->StartTransaction(c.database, true), 0);
  // Drops the start message, so that the log shows what closing sends and in which order.
  c.transport->requests.clear();
  EXPECT_EQ(c.engine->CloseDatabase(c.database), 0);
  ASSERT_EQ(c.transport->requests.size(), 2u);
  EXPECT_EQ(c.transport->requests[0].msg_id, 1025);
  // The message holds the database id 5 and one byte that is 1 for a commit and 0 for a rollback;
  // both use id 1025.
  EXPECT_EQ(c.transport->requests[0].data, Concat({I32(5), Bytes{0}}));
  EXPECT_EQ(c.transport->requests[1].msg_id, 257);
  // After a commit nothing is rolled back.
  Ctx d;
  // A second Ctx, because the first one's database is closed. Here the transaction is ended by a
  // commit before closing, which must clear the proxy's mark.
  ASSERT_EQ(d.engine->StartTransaction(d.database, true), 0);
  ASSERT_EQ(d.engine->CommitTransaction(d.database), 0);
  d.transport->requests.clear();
  EXPECT_EQ(d.engine->CloseDatabase(d.database), 0);
  ASSERT_EQ(d.transport->requests.size(), 1u);
  EXPECT_EQ(d.transport->requests[0].msg_id, 257);
}

TEST(RemoteEngineProxies, ARefusedIndexSwitchLeavesTheIndex) {
  Ctx c;
  std::int32_t before = 0;
  // The size is kept to compare it after the refusal, as it depends on the active index.
  ASSERT_EQ(c.engine->GetBookmarkSize(c.cursor, before), 0);
  c.transport->replies[1798] = {10024, {}};
  // The proxy may change its index only after the server agrees. If it changed earlier, key
  // lengths and bookmark sizes would no longer match the server's cursor.
  EXPECT_EQ(c.engine->SwitchToIndex(c.cursor, "NOSUCH", 0, false), 10024);
  auto proxy = std::static_pointer_cast<const TJZProxyCursor>(Registry::FindProxy(*c.engine, c.cursor));
  EXPECT_EQ(proxy->IndexID(), 1);
  EXPECT_EQ(proxy->IndexName(), "IX");
  std::int32_t after = 0;
  EXPECT_EQ(c.engine->GetBookmarkSize(c.cursor, after), 0);
  EXPECT_EQ(after, before);
  // By name, when the server switches.
  c.transport->replies[1798] = {0, {}};
  // The name is given in lower case and still accepted for IX, so the letters' case does not
  // count. The index id passed beside it is 0, yet the proxy ends up with 1, so a name that is
  // given decides.
  EXPECT_EQ(c.engine->SwitchToIndex(c.cursor, "ix", 0, false), 0);
  EXPECT_EQ(proxy->IndexID(), 1);
  // Two switches, two requests: GetBookmarkSize is answered from the proxy and sends nothing.
  EXPECT_EQ(c.transport->requests.size(), 2u);
}

TEST(RemoteEngineProxies, BatchSizesAreCheckedBeforeSending) {
  Ctx c;
  // Large enough for the biggest batch tried below, 66 records of 1000 bytes, so the pointer is
  // good whatever the engine decides.
  Bytes records(66 * 1000, 1);
  std::vector<std::int32_t> codes(66, -1);
  // 66 times 1000 is 66000 bytes, which is refused, while 65 times 1000 = 65000 goes through
  // further down. The limit is on the product and lies between the two.
  EXPECT_EQ(c.engine->InsertCursorRecordBatch(c.cursor, 66, 1000, records.data(), codes.data()),
            kErrorRowFetchLimit);
  // Zero and negative values are refused for the count and for the length. In the last pair the
  // product of two negative numbers would be positive and too large for 32 bits, so each has to be
  // checked by itself before they are multiplied.
  for (auto [count, length] : {std::pair{0, 10}, {-1, 10}, {1, 0}, {1, -4}, {INT32_MIN, INT32_MIN}}) {
    EXPECT_EQ(c.engine->InsertCursorRecordBatch(c.cursor, count, length, records.data(), codes.data()),
              kErrorInvalidParameter);
    EXPECT_EQ(c.engine->RecordBatchRequest2061(c.cursor, count, length, records.data(), codes.data()),
              kErrorInvalidParameter);
  }
  EXPECT_TRUE(c.transport->requests.empty());
  // One code of four bytes for each of the 65 records, 260 bytes in all; with fewer the call would
  // fail for another reason.
  c.transport->replies[2058] = {0, Bytes(65 * 4, 0)};
  EXPECT_EQ(c.engine->InsertCursorRecordBatch(c.cursor, 65, 1000, records.data(), codes.data()), 0);
  ASSERT_EQ(c.transport->requests.size(), 1u);
  // Twelve bytes stand in front of the records, which follow at their full 65000.
  EXPECT_EQ(c.transport->requests[0].data.size(), 12u + 65000u);
  // Lines of a field map over 255 characters are refused before anything is sent.
  TjzDataDictionary d(4096);
  BuildDictionary(d);
  TStringList map;
  // One character more than a line may have, so this tests the limit exactly.
  map.Add(std::string(256, 'x'));
  c.value = 3;
  EXPECT_EQ(c.engine->RestructureTable(c.database, "T", d, &map, c.value), kErrorInvalidParameter);
  // The output is set to -1 before the refusal, so the caller does not keep the old 3 and take it
  // for a result.
  EXPECT_EQ(c.value, -1);
  EXPECT_EQ(c.transport->requests.size(), 1u);
  // A filter block shorter than its own head is refused.
  const std::uint8_t block[10] = {2, 0, 9, 0};
  // The block's own length field says 9, one less than the ten bytes of the empty block that
  // SetCursorFilter sends for a null pointer.
  EXPECT_EQ(c.engine->SetCursorFilter(c.cursor, block, 0), kErrorInvalidParameter);
}

TEST(RemoteEngineProxies, ServerQueriesNeedAClient) {
  jztest::Owned<RecordingTransport> transport(new RecordingTransport());
  jztest::Owned<TJZRemoteServerEngine> engine(new TJZRemoteServerEngine(nullptr));
  engine->SetTransport(transport.get());
  TjzServerID id{};
  // These calls take no client handle and go through the engine's first client. With no client
  // there is none to use, and the code is the one for a bad handle.
  EXPECT_EQ(engine->GetServerID(id), kErrorInvalidHandle);
  std::int32_t v = 0;
  EXPECT_EQ(engine->StatisticsQuery2818(1, v), kErrorInvalidHandle);
  // Calls that return a bool cannot report a code, so they answer false when there is nobody to
  // ask.
  EXPECT_FALSE(engine->GetIsReadOnly());
  EXPECT_FALSE(engine->GetNoAutoSaveCfg());
  TjzRecordList list;
  EXPECT_EQ(engine->RecoveryAliasList(list), kErrorNotSupported);
  EXPECT_TRUE(transport->requests.empty());
  TStringList names;
  // Listing servers works before a log-in, unlike the queries above.
  EXPECT_EQ(engine->GetServerNames(&names, 100), 0);
  EXPECT_EQ(names.Count(), 1);
  // The same order as in Ctx: the engine first, then the transport it was using.
  engine.reset();
  transport.reset();
}

// A dependent that notes what the engine tells it.
class Listener : public TjzComponent {
 public:
  Listener() : TjzComponent(nullptr) {}
  // Passes the notice on to the base class first and then notes the two kinds that the tests look
  // at. For a lost connection the data is the engine's handle of the client concerned.
  void ReceiveNotification(NotifyOperation operation, TjzComponent* sender, std::intptr_t data) override {
    TjzComponent::ReceiveNotification(operation, sender, data);
    if (operation == kNotifyConnectionLost) lost.push_back(data);
    if (operation == kNotifyDeactivating) ++deactivated;
  }
  std::vector<std::intptr_t> lost;
  int deactivated = 0;
};

TEST(RemoteEngineProxies, ALostConnectionFreesTheClientAndItsProxiesSilently) {
  Ctx c;
  jztest::Owned<Listener> listener(new Listener());
  // The listener must be taken off again before it is destroyed. It is declared after the Ctx and
  // so goes away before the engine does.
  c.engine->AddDependent(listener.get());
  // A second client that stays.
  TjzHandle other = kNilHandle;
  c.transport->next_client_id = 0x80000002u;
  ASSERT_EQ(c.engine->AddClient(other, "", "bob", 10, 0), 0);
  // Six from the Ctx (client, session, database, cursor, clone, statement) and the second client
  // make seven.
  ASSERT_EQ(Registry::LiveHandleCount(*c.engine), 7);

  c.transport->LoseConnection(0x12345);  // nobody's
  EXPECT_EQ(Registry::ClientCount(*c.engine), 2);
  c.transport->LoseConnection(kServerClient);
  // One notice, and it is for the client. Its session, database and cursors vanish without notices
  // of their own, so a listener has to drop what it holds for that client by itself.
  EXPECT_EQ(listener->lost, std::vector<std::intptr_t>{c.client});
  EXPECT_EQ(Registry::ClientCount(*c.engine), 1);
  EXPECT_EQ(Registry::LiveHandleCount(*c.engine), 1);  // session, database, cursors, statement: all gone
  // There is no link left to hang up and no server to tell, so freeing the proxies must not
  // produce any traffic.
  EXPECT_TRUE(c.transport->hang_ups.empty());
  EXPECT_TRUE(c.transport->requests.empty());
  for (TjzHandle h : {c.session, c.database, c.cursor, c.clone, c.statement})
    EXPECT_EQ(Registry::FindProxy(*c.engine, h), nullptr);
  // A handle from before the loss behaves like any freed handle, and the same goes for removing
  // the client a second time.
  EXPECT_EQ(c.engine->SetToBegin(c.cursor), kErrorInvalidHandle);
  EXPECT_EQ(c.engine->RemoveClient(c.client), kErrorInvalidHandle);
  // Removing the other one hangs it up, once.
  EXPECT_EQ(c.engine->RemoveClient(other), 0);
  EXPECT_EQ(c.transport->hang_ups, std::vector<TjzClientID>{0x80000002u});
  c.engine->RemoveDependent(listener.get());
}

// The loss arrives while an operation on the same client waits for its reply (on the same
// thread, as the transport's message pumping delivers it): the operation ends with 292 and the
// proxies it used are freed after it.
TEST(RemoteEngineProxies, ALossDuringARequestEndsItWith292) {
  Ctx c;
  // The script runs inside the request, in the place where the transport would be waiting for the
  // reply.
  c.transport->script = [&c](const Sent& sent) {
    Answer answer;
    if (sent.msg_id == 2049) {
      // The engine is told of the loss while FetchNextRecord is still using the client and the
      // cursor. Freeing them on the spot would pull them from under the running call.
      c.transport->LoseConnection(kServerClient);
      answer.error_code = kErrorConnectionLost;
    }
    return answer;
  };
  EXPECT_EQ(c.engine->FetchNextRecord(c.cursor, 0, c.buffer.data()), kErrorConnectionLost);
  // By the time the call returns, the postponed freeing has taken place, and the count below shows
  // that nothing of the client remains.
  EXPECT_EQ(Registry::FindProxy(*c.engine, c.cursor), nullptr);
  EXPECT_EQ(Registry::LiveHandleCount(*c.engine), 0);
}

// A handler that runs while a request waits (the wait dispatches messages) may call the engine
// on the same client: each request gets its own reply.
TEST(RemoteEngineProxies, ARequestMadeWhileAnotherWaitsGetsItsOwnReply) {
  Ctx c;
  std::int32_t inner = 0;
  std::int32_t inner_code = -1;
  c.transport->script = [&c, &inner, &inner_code](const Sent& sent) {
    Answer answer;
    if (sent.msg_id == 2049) {
      // Calls the engine again on the same client, from the same thread, before the outer request
      // has its reply. Whatever keeps callers on one client apart must let its own holder in
      // again, or this would wait for itself.
      inner_code = c.engine->GetTableRecordCount(c.cursor, inner);
      // The outer reply is filled in after the inner call has finished, so any state shared by the
      // two would show up as a mixed result.
      answer.data = Fill(kRecordLength, 0x11);
    } else if (sent.msg_id == 1303) {
      answer.data = I32(555);
    }
    return answer;
  };
  EXPECT_EQ(c.engine->FetchNextRecord(c.cursor, 0, c.buffer.data()), 0);
  EXPECT_EQ(c.buffer[0], 0x11);
  EXPECT_EQ(inner_code, 0);
  EXPECT_EQ(inner, 555);
}

// A request through a client whose link was lost sends nothing and gives 292.
TEST(RemoteEngineProxies, AnAbandonedClientGives292) {
  Ctx c;
  // The shared pointer keeps the client object alive after the engine has dropped it, which makes
  // it possible to try requests on it afterwards. FindProxy gives a pointer to const, hence the
  // cast.
  auto proxy = std::const_pointer_cast<TJZProxyObject>(Registry::FindProxy(*c.engine, c.client));
  auto& client = static_cast<TJZProxyClient&>(*proxy);
  c.transport->LoseConnection(kServerClient);
  ASSERT_TRUE(client.Abandoned());
  void* reply = nullptr;
  // Starts at 5 to show that a request that is not sent still sets the length to 0, in keeping
  // with the null reply.
  std::int32_t len = 5;
  EXPECT_EQ(c.engine->ProcessRequest(client, 1792, 10, nullptr, 0, 0, reply, len, 0), kErrorConnectionLost);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(len, 0);
  // A post to a lost client reports 0 although nothing goes out, while a request reports the loss.
  // A caller cannot learn of a lost link from a post.
  EXPECT_EQ(c.engine->PostRequest(client, 1792, 10, nullptr, 0), 0);
  EXPECT_TRUE(c.transport->requests.empty());
  EXPECT_TRUE(c.transport->posts.empty());
}

TEST(RemoteEngineProxies, TheTransportGoingAwayLeavesClientsThatCannotSend) {
  Ctx c;
  jztest::Owned<Listener> listener(new Listener());
  c.engine->AddDependent(listener.get());
  // Destroys the transport while the engine still has clients on it. The engine must notice and
  // give up its pointer, which the next line checks.
  c.transport.reset();
  EXPECT_EQ(c.engine->Transport(), nullptr);
  EXPECT_GE(listener->deactivated, 1);
  // The handle is still good, in contrast to a lost connection, where the proxies are freed: the
  // code says that the link is gone and not that the handle is invalid.
  EXPECT_EQ(c.engine->SetToBegin(c.cursor), kErrorConnectionLost);
  TjzHandle h = kNilHandle;
  // Logging in without a transport is a different failure, with a different code, from using a
  // client that had one.
  EXPECT_EQ(c.engine->AddClient(h, "", "x", 10, 0), kErrorTransport);
  c.engine->RemoveDependent(listener.get());
}

// One caller at a time per client: replies never cross between threads.
TEST(RemoteEngineProxies, CallersOnOneClientDoNotSwapReplies) {
  // Declared before the Ctx, so it is in force while the engine is built and until after it is
  // destroyed.
  const jztest::MultiThreadScope multi(true);
  Ctx c;
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  c.transport->script = [&](const Sent& sent) {
    // fetch_add returns the number before the addition, so anything but 0 means that another
    // caller was already inside the transport for this client.
    if (inside.fetch_add(1) != 0) ++overlap;
    // Gives the other threads a chance to run while this one is inside, which makes an overlap far
    // more likely to be caught if requests are not kept apart.
    std::this_thread::yield();
    Answer answer;
    answer.data = I32(jzbytes::GetI32(sent.data.data() + 4));  // the value of 1307's record
    inside.fetch_sub(1);
    return answer;
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The loop variable is captured by value because it changes while the threads run; the rest is
    // shared by reference and outlives them thanks to the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The transport echoes the value of each request; each caller must get its own.
        std::int32_t value = 0;
        void* reply = nullptr;
        std::int32_t len = 0;
        // The second number identifies thread and turn: thread 3 on turn 5 sends 3005. As a thread
        // takes only 200 turns, no two requests share a value, and a swapped reply cannot pass as
        // the right one.
        Bytes request = Concat({I32(7), I32(t * 1000 + i)});
        const std::int32_t code =
            c.engine->ForwardRequest(c.client, 1307, 10, request.data(), 8, 0, reply, len, 0);
        // The reply is read only if the call succeeded and the length is right; otherwise value
        // stays 0 and the comparison below judges it.
        if (code == 0 && len == 4) value = jzbytes::GetI32(reply);
        // The block belongs to this caller, whichever code came back, so it is released on each
        // turn.
        if (reply != nullptr) PoolFreeMem(reply, len);
        if (value != t * 1000 + i) ++wrong;
      }
    });
  }
  // Joining comes before the counters are read and before the Ctx that the threads use is
  // destroyed.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(overlap.load(), 0);
}

}  // namespace
