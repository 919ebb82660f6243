// End to end: the client library's remote engine against the jazmer-server program, its tables in
// the data directory's database files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "classlib/streams.h"
#include "classlib/strings.h"
#include "engine-storage/jzsrixhl.h"
#include "engine/jzclrec.h"
#include "engine/jzclreng.h"
#include "engine/jzlldict.h"
#include "engine/jzlllgcy.h"
#include "platform/bytes.h"
#include "platform/sanitizers.h"
#include "server/tablelayout.h"
#include "tests/support/bytes.h"
#include "tests/support/remote_client.h"
#include "tests/support/server_process.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using e2e::Remote;
using e2e::ServerProcess;
using e2e::StreamBytes;

constexpr std::int32_t kTimeout = e2e::kEngineTimeout;
// The sanitizer builds run every round trip several times slower: their tables are smaller.
#if JZ_ASAN || JZ_TSAN
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
const char* const kConfig =
    "[server]\nallow_empty_user = yes\nsame_machine = no\n[aliases]\nTARVO = tarvo.jzdb\n";

std::unique_ptr<ServerProcess> StartServer(int n) {
  return e2e::StartServer(e2e::TestAddress(n), kConfig);
}

// A table with a field of every type a key can have, and one index on each (some of them
// case-insensitive, some descending).
struct TypesTable {
  static constexpr int kTypes[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 11, 12,
                                   13, 14, 15, 16, 17, 45, 46, 47, 48, 49, 50};
  TjzDataDictionary dict{4096};
  TypesTable() {
    int n = 0;
    for (int type : kTypes) {
      const int units = type >= 45 ? 6 : 0;
      dict.AddField("F" + std::to_string(n++), "", type, units, 0, false, nullptr);
    }
    dict.AddField("ID", "", 9, 0, 0, false, nullptr);
    for (int f = 0; f < n; ++f) {
      const std::int32_t fields[] = {f};
      dict.AddIndex("I" + std::to_string(f), "", 0, fields, {}, true, f % 3 != 1, f % 2 == 1);
    }
    const std::int32_t pair[] = {18, 7};
    dict.AddIndex("Pair", "", 0, pair, {}, true, true, true);
  }
  int RecordLength() const { return dict.PhysicalRecordLength(); }

  // Random values from small sets, so that keys repeat, NULL one time in eight.
  Bytes Random(std::mt19937& random) const {
    Bytes r(static_cast<std::size_t>(RecordLength()), 0);
    dict.InitRecord(r.data());
    const int count = static_cast<int>(sizeof kTypes / sizeof kTypes[0]);
    for (int f = 0; f < count; ++f) {
      if (random() % 8 == 0) continue;
      const FieldDescriptor& fd = dict.GetField(f);
      std::uint8_t v[32] = {};
      const int type = fd.FieldType;
      const char letters[] = "aAbB_z\xE8\xC8";
      if (type == 46 || type == 47) {
        const int len = static_cast<int>(random() % 7);
        v[0] = static_cast<std::uint8_t>(len);
        for (int i = 0; i < len; ++i) v[1 + i] = static_cast<std::uint8_t>(letters[random() % 8]);
      } else if (type == 48 || type == 49) {
        const int len = static_cast<int>(random() % 7);
        for (int i = 0; i < len; ++i) v[i] = static_cast<std::uint8_t>(letters[random() % 8]);
      } else if (type == 50) {
        const int len = static_cast<int>(random() % 7);
        for (int i = 0; i < len; ++i)
          jzbytes::PutU16(v + 2 * i, static_cast<std::uint16_t>("aAbB_z"[random() % 6]));
      } else if (type == 2) {
        jzbytes::PutU16(v, static_cast<std::uint16_t>("aAbZ"[random() % 4]));
      } else if (type == 10) {
        const float x = static_cast<float>(static_cast<int>(random() % 9) - 4) / 2;
        std::memcpy(v, &x, 4);
      } else if (type == 11 || type == 17) {
        jzbytes::PutF64(v, static_cast<double>(static_cast<int>(random() % 9) - 4) / 4);
      } else if (type == 12) {
        const long double x = static_cast<long double>(static_cast<int>(random() % 9) - 4) / 8;
        std::memcpy(v, &x, 10);
      } else {
        for (int i = 0; i < fd.Length; ++i)
          v[i] = static_cast<std::uint8_t>(random() % 3 == 0 ? 0xFF : random() % 4);
      }
      dict.SetRecordField(f, r.data(), v);
    }
    return r;
  }
};

TEST(ServerEngineEndToEnd, EveryMessageIdIsAnswered) {
  auto server = StartServer(31);
  Remote remote(*server);
  // Each id of the message records with an empty request: an answer with the same id, and an
  // error of its own (never the unknown message's 153); ids that no message has keep 153.
  for (const TjzMessageLayout& layout : MessageLayouts()) {
    SCOPED_TRACE(layout.msg_id);
    void* reply = nullptr;
    std::int32_t length = 0;
    const std::int32_t rc = remote.engine().ForwardRequest(remote.client(), layout.msg_id, kTimeout, nullptr,
                                                           0, 0, reply, length, 0);
    if (reply != nullptr) PoolFreeMem(reply, length);
    EXPECT_NE(rc, 153);
    EXPECT_NE(rc, 288);  // no time-out: every request gets its reply
  }
  for (std::int32_t id : {262, 514, 1281, 1290, 1295, 1542, 2059, 2060}) {
    SCOPED_TRACE(id);
    void* reply = nullptr;
    std::int32_t length = 0;
    EXPECT_EQ(remote.engine().ForwardRequest(remote.client(), id, kTimeout, nullptr, 0, 0, reply, length, 0),
              153);
  }
}

TEST(ServerEngineEndToEnd, NavigationOnEveryIndexFollowsTheKeyComparisonSlow) {
  auto server = StartServer(32);
  Remote remote(*server);
  TypesTable types;
  ASSERT_EQ(remote.engine().CreateTable(remote.db(), true, "Typy", 0, types.dict), 0);
  TMemoryStream stored;
  ASSERT_EQ(remote.engine().GetTableDictionary(remote.db(), "TYPY", 0, &stored), 0);
  TMemoryStream sent;
  types.dict.WriteToStream(sent);
  EXPECT_EQ(StreamBytes(stored), StreamBytes(sent));

  const TjzHandle cursor = remote.Open("Typy");
  std::mt19937 random(3104);
  const int kRecords = kSanitized ? 300 : 2000;
  for (int i = 0; i < kRecords; ++i) {
    const Bytes r = types.Random(random);
    ASSERT_EQ(remote.engine().InsertCursorRecord(cursor, 0, r.data()), 0);
  }
  const int length = types.RecordLength();
  for (int index = 1; index < types.dict.IndexCount(); ++index) {
    SCOPED_TRACE(index);
    const TjzIndexKey order(types.dict, index);
    ASSERT_EQ(remote.engine().SwitchToIndex(cursor, "", index, false), 0);
    std::vector<Bytes> forward;
    Bytes r(static_cast<std::size_t>(length));
    while (remote.engine().FetchNextRecord(cursor, 0, r.data()) == 0) forward.push_back(r);
    ASSERT_EQ(forward.size(), static_cast<std::size_t>(kRecords));
    Bytes a(static_cast<std::size_t>(order.KeyLength())), b(a.size());
    for (std::size_t i = 1; i < forward.size(); ++i) {
      order.BuildKey(forward[i - 1].data(), a.data());
      order.BuildKey(forward[i].data(), b.data());
      ASSERT_LE(order.Compare(a.data(), b.data()), 0) << i;
    }
    // Prior from the end gives the same records backwards.
    ASSERT_EQ(remote.engine().SetToEnd(cursor), 0);
    for (std::size_t i = forward.size(); i-- > 0;) {
      ASSERT_EQ(remote.engine().FetchPriorRecord(cursor, 0, r.data()), 0);
      ASSERT_EQ(r, forward[i]);
    }
    EXPECT_EQ(remote.engine().FetchPriorRecord(cursor, 0, r.data()), 8705);
    // A bookmark taken on the way brings the cursor back to its record.
    const std::size_t pick = random() % forward.size();
    ASSERT_EQ(remote.engine().SetToBegin(cursor), 0);
    for (std::size_t i = 0; i <= pick; ++i)
      ASSERT_EQ(remote.engine().FetchNextRecord(cursor, 0, r.data()), 0);
    std::int32_t size = 0;
    ASSERT_EQ(remote.engine().GetBookmarkSize(cursor, size), 0);
    EXPECT_EQ(size, order.KeyLength() + 24);
    Bytes mark(static_cast<std::size_t>(size));
    ASSERT_EQ(remote.engine().GetCursorBookmark(cursor, mark.data()), 0);
    ASSERT_EQ(remote.engine().SetToEnd(cursor), 0);
    ASSERT_EQ(remote.engine().SetToBookmark(cursor, mark.data()), 0);
    ASSERT_EQ(remote.engine().FetchRecord(cursor, 0, r.data()), 0);
    EXPECT_EQ(r, forward[pick]);
    // A key search with that record's key finds the first record of its key.
    ASSERT_EQ(remote.engine().FetchRecordForKey(cursor, false, 0, 0, forward[pick].data(), r.data(), true),
              0);
    order.BuildKey(forward[pick].data(), a.data());
    order.BuildKey(r.data(), b.data());
    EXPECT_EQ(order.Compare(a.data(), b.data()), 0);
    const auto first = std::find_if(forward.begin(), forward.end(), [&](const Bytes& x) {
      Bytes k(a.size());
      order.BuildKey(x.data(), k.data());
      return order.Compare(k.data(), a.data()) == 0;
    });
    EXPECT_EQ(r, *first);
    // On a text index, a partial key: the first record whose text starts with the same character.
    const int type = types.dict.GetField(types.dict.GetIndex(index).FieldNumbers[0]).FieldType;
    if (type >= 46 && type <= 49 &&
        !types.dict.IsRecordFieldNull(types.dict.GetIndex(index).FieldNumbers[0], forward[pick].data())) {
      ASSERT_EQ(remote.engine().FetchRecordForKey(cursor, false, 0, 1, forward[pick].data(), r.data(), true),
                0);
      const auto prefix = std::find_if(forward.begin(), forward.end(), [&](const Bytes& x) {
        Bytes k(a.size());
        order.BuildKey(x.data(), k.data());
        return order.Compare(k.data(), a.data(), 1, 1) == 0;
      });
      EXPECT_EQ(r, *prefix);
    }
  }
}

TEST(ServerEngineEndToEnd, InsertModifyDeleteAndEmptyThroughTheClientEngine) {
  auto server = StartServer(33);
  Remote remote(*server);
  TypesTable types;
  ASSERT_EQ(remote.engine().CreateTable(remote.db(), true, "Typy", 0, types.dict), 0);
  TjzHandle cursor = remote.Open("Typy", "I18");
  std::mt19937 random(7);
  Bytes r = types.Random(random);
  ASSERT_EQ(remote.engine().InsertCursorRecord(cursor, 0, r.data()), 0);
  Bytes back(r.size());
  ASSERT_EQ(remote.engine().FetchRecord(cursor, 0, back.data()), 0);
  // The server numbered the auto-increment field; all else is as sent.
  const int id_field = types.dict.FieldCount() - 1;
  bool null = true;
  std::int32_t id = 0;
  types.dict.GetRecordField(id_field, back.data(), &id, null);
  EXPECT_FALSE(null);
  EXPECT_EQ(id, 1);
  types.dict.SetRecordField(id_field, r.data(), &id);
  EXPECT_EQ(back, r);
  Bytes changed = types.Random(random);
  types.dict.SetRecordField(id_field, changed.data(), &id);
  ASSERT_EQ(remote.engine().FetchRecord(cursor, 2, back.data()), 0);
  ASSERT_EQ(remote.engine().ModifyCursorRecord(cursor, changed.data(), true), 0);
  ASSERT_EQ(remote.engine().FetchRecord(cursor, 0, back.data()), 0);
  EXPECT_EQ(back, changed);
  std::int32_t count = 0;
  ASSERT_EQ(remote.engine().GetTableRecordCount(cursor, count), 0);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(remote.engine().DeleteCursorRecord(cursor, nullptr), 0);
  EXPECT_EQ(remote.engine().FetchRecord(cursor, 0, back.data()), 8709);
  ASSERT_EQ(remote.engine().GetTableRecordCount(cursor, count), 0);
  EXPECT_EQ(count, 0);
  // Empty, as a table does it: close, empty without a cursor, reopen.
  ASSERT_EQ(remote.engine().InsertCursorRecord(cursor, 0, r.data()), 0);
  ASSERT_EQ(remote.engine().ReleaseRecordLock(cursor, true), 0);
  ASSERT_EQ(remote.engine().CloseServerCursor(cursor), 0);
  ASSERT_EQ(remote.engine().EmptyTable(remote.db(), 0, "Typy"), 0);
  cursor = remote.Open("Typy");
  ASSERT_EQ(remote.engine().SetToBegin(cursor), 0);
  EXPECT_EQ(remote.engine().FetchNextRecord(cursor, 0, back.data()), 8706);
}

TEST(ServerEngineEndToEnd, ARestructureIsPolledToCompletionAndKeepsEveryRecord) {
  auto server = StartServer(34);
  Remote remote(*server);
  TypesTable types;
  ASSERT_EQ(remote.engine().CreateTable(remote.db(), true, "Typy", 0, types.dict), 0);
  TjzHandle cursor = remote.Open("Typy");
  std::mt19937 random(770);
  std::vector<Bytes> records;
  for (int i = 0; i < 500; ++i) {
    records.push_back(types.Random(random));
    ASSERT_EQ(remote.engine().InsertCursorRecord(cursor, 0, records.back().data()), 0);
  }
  ASSERT_EQ(remote.engine().CloseServerCursor(cursor), 0);
  // The new dictionary: every field kept, one more at the end.
  TypesTable wider;
  wider.dict.AddField("NOVE", "", 46, 20, 0, false, nullptr);
  TStringList map;
  for (int f = 0; f < types.dict.FieldCount(); ++f)
    map.Add(types.dict.GetFieldName(f) + "=" + types.dict.GetFieldName(f));
  std::int32_t task = -1;
  ASSERT_EQ(remote.engine().RestructureTable(remote.db(), "Typy", wider.dict, &map, task), 0);
  bool found = false;
  TjzTaskStatus status{};
  int last = 0;
  do {
    ASSERT_EQ(remote.engine().GetTaskStatus(task, remote.client(), found, status), 0);
    ASSERT_TRUE(found);
    const int percent = jzbytes::GetI32(status.data() + 20);
    ASSERT_GE(percent, last);
    last = percent;
  } while (status[28] != 1);
  EXPECT_EQ(last, 100);
  EXPECT_EQ(jzbytes::GetI32(status.data() + 8), 0);

  TMemoryStream stored, sent;
  ASSERT_EQ(remote.engine().GetTableDictionary(remote.db(), "Typy", 0, &stored), 0);
  wider.dict.WriteToStream(sent);
  EXPECT_EQ(StreamBytes(stored), StreamBytes(sent));
  cursor = remote.Open("Typy");
  Bytes r(static_cast<std::size_t>(wider.RecordLength()));
  std::size_t i = 0;
  while (remote.engine().FetchNextRecord(cursor, 0, r.data()) == 0) {
    ASSERT_LT(i, records.size());
    // Every old field's bytes as they were (the ID numbered 1, 2, ...), the new field NULL.
    for (int f = 0; f < types.dict.FieldCount() - 1; ++f) {
      const FieldDescriptor& fd = types.dict.GetField(f);
      ASSERT_EQ(types.dict.IsRecordFieldNull(f, records[i].data()),
                wider.dict.IsRecordFieldNull(f, r.data()));
      ASSERT_EQ(std::memcmp(records[i].data() + fd.Offset, r.data() + fd.Offset,
                            static_cast<std::size_t>(fd.Length)),
                0);
    }
    EXPECT_TRUE(wider.dict.IsRecordFieldNull(wider.dict.FieldCount() - 1, r.data()));
    ++i;
  }
  EXPECT_EQ(i, records.size());
}

// Numeric restructures at the edges of the extended float and of currency, through the server
// program: a table of one field V holding one record, restructured to another type, the task's
// result and the stored value read back (the old one where the task was refused).
TEST(ServerEngineEndToEnd, ARestructureConvertsNumbersFromTheirExactValues) {
  auto server = StartServer(40);
  Remote remote(*server);
  const std::int32_t kOutOfBounds = 10019;
  struct Case {
    const char* name;
    int from;
    const char* value;
    int to;
    std::int32_t task;
    const char* after;
  } cases[] = {
      {"extended 1e4000 to double", 12, "61 8C 55 FE 23 83 BA D1 E6 73", 11, kOutOfBounds,
       "61 8C 55 FE 23 83 BA D1 E6 73"},
      {"extended 1e4000 to single", 12, "61 8C 55 FE 23 83 BA D1 E6 73", 10, kOutOfBounds,
       "61 8C 55 FE 23 83 BA D1 E6 73"},
      {"comp 2^53+1 to extended", 13, "01 00 00 00 00 00 20 00", 12, 0, "00 04 00 00 00 00 00 80 34 40"},
      {"comp 2^63-1 to extended", 13, "FF FF FF FF FF FF FF 7F", 12, 0, "FE FF FF FF FF FF FF FF 3D 40"},
      {"extended 2^63-1 to comp", 12, "FE FF FF FF FF FF FF FF 3D 40", 13, 0, "FF FF FF FF FF FF FF 7F"},
      {"extended 1e-4000 to Boolean", 12, "C0 05 38 4F 86 73 3D 9C 17 0C", 0, 0, "01"},
      // 5e-05 is 0.0000500000000000000024 as a double: nearer 0.0001 than 0.
      {"double 5e-05 to currency", 11, "2D 43 1C EB E2 36 0A 3F", 14, 0, "01 00 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TjzDataDictionary before(4096);
    before.AddField("V", "", c.from, 0, 0, false, nullptr);
    ASSERT_EQ(remote.engine().CreateTable(remote.db(), true, "Prevod", 0, before), 0);
    Bytes r(static_cast<std::size_t>(before.PhysicalRecordLength()), 0);
    before.InitRecord(r.data());
    before.SetRecordField(0, r.data(), jztest::Hex(c.value).data());
    TjzHandle cursor = remote.Open("Prevod");
    ASSERT_EQ(remote.engine().InsertCursorRecord(cursor, 0, r.data()), 0);
    ASSERT_EQ(remote.engine().CloseServerCursor(cursor), 0);

    TjzDataDictionary after(4096);
    after.AddField("V", "", c.to, 0, 0, false, nullptr);
    std::int32_t task = -1;
    ASSERT_EQ(remote.engine().RestructureTable(remote.db(), "Prevod", after, nullptr, task), 0);
    bool found = false;
    TjzTaskStatus status{};
    do {
      ASSERT_EQ(remote.engine().GetTaskStatus(task, remote.client(), found, status), 0);
      ASSERT_TRUE(found);
    } while (status[28] != 1);
    EXPECT_EQ(jzbytes::GetI32(status.data() + 8), c.task);

    TMemoryStream stored;
    ASSERT_EQ(remote.engine().GetTableDictionary(remote.db(), "Prevod", 0, &stored), 0);
    stored.SetPosition(0);
    TjzDataDictionary now(4096);
    now.ReadFromStream(stored);
    EXPECT_EQ(now.GetField(0).FieldType, c.task == 0 ? c.to : c.from);
    cursor = remote.Open("Prevod");
    Bytes back(static_cast<std::size_t>(now.PhysicalRecordLength()), 0);
    ASSERT_EQ(remote.engine().FetchNextRecord(cursor, 0, back.data()), 0);
    ASSERT_FALSE(now.IsRecordFieldNull(0, back.data()));
    EXPECT_EQ(Bytes(back.begin(), back.begin() + now.GetField(0).Length), jztest::Hex(c.after));
    ASSERT_EQ(remote.engine().CloseServerCursor(cursor), 0);
  }
}

TEST(ServerEngineEndToEnd, ARecordLockHoldsUntilItsClientIsKilled) {
  auto server = StartServer(35);
  Remote first(*server);
  TypesTable types;
  ASSERT_EQ(first.engine().CreateTable(first.db(), true, "Typy", 0, types.dict), 0);
  const TjzHandle mine = first.Open("Typy");
  std::mt19937 random(10241);
  const Bytes r = types.Random(random);
  ASSERT_EQ(first.engine().InsertCursorRecord(mine, 0, r.data()), 0);

  auto second = std::make_unique<Remote>(*server);
  const TjzHandle theirs = second->Open("Typy");
  Bytes b(r.size());
  ASSERT_EQ(second->engine().FetchNextRecord(theirs, 2, b.data()), 0);
  EXPECT_EQ(first.engine().FetchRecord(mine, 2, b.data()), 10241);
  EXPECT_EQ(first.engine().ModifyCursorRecord(mine, r.data(), false), 10241);
  second->Die();
  // The server frees the lock when it sees the link end; until then the lock still holds.
  std::int32_t rc = 10241;
  for (int tries = 0; tries < 2000 && rc == 10241; ++tries) {
    rc = first.engine().FetchRecord(mine, 2, b.data());
    if (rc == 10241) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(first.engine().ModifyCursorRecord(mine, r.data(), true), 0);
}

// Acknowledged inserts, then the server killed at a random moment; after a restart every
// acknowledged record is there. Then a restructure, the server killed while it runs: after a
// restart the table is whole, under its old dictionary or under its new one.
TEST(ServerEngineEndToEnd, NothingAcknowledgedIsLostWhenTheServerIsKilledSlow) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    auto server = StartServer(36);
    TypesTable types;
    std::vector<Bytes> acknowledged;
    {
      Remote remote(*server);
      ASSERT_EQ(remote.engine().CreateTable(remote.db(), true, "Typy", 0, types.dict), 0);
      const TjzHandle cursor = remote.Open("Typy");
      const int before_kill = 50 + static_cast<int>(random() % 400);
      const int delay_us = static_cast<int>(random() % 3000);
      std::thread killer;
      for (int i = 0;; ++i) {
        if (i == before_kill)
          killer = std::thread([&server, delay_us] {
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            server->Kill();
          });
        const Bytes r = types.Random(random);
        if (remote.engine().InsertCursorRecord(cursor, 0, r.data()) != 0) break;
        acknowledged.push_back(r);
      }
      killer.join();
    }
    auto check = [&](Remote& remote, int record_length) {
      const TjzHandle cursor = remote.Open("Typy");
      std::int32_t count = 0;
      ASSERT_EQ(remote.engine().GetTableRecordCount(cursor, count), 0);
      // The insert in flight at the kill may or may not have been kept; none before it is lost.
      EXPECT_GE(count, static_cast<std::int32_t>(acknowledged.size()));
      EXPECT_LE(count, static_cast<std::int32_t>(acknowledged.size()) + 1);
      Bytes r(static_cast<std::size_t>(record_length));
      const std::size_t before_id =
          static_cast<std::size_t>(types.dict.GetField(types.dict.FieldCount() - 1).Offset);
      for (std::size_t i = 0; i < acknowledged.size(); ++i) {
        ASSERT_EQ(remote.engine().FetchNextRecord(cursor, 0, r.data()), 0) << i;
        ASSERT_EQ(std::memcmp(r.data(), acknowledged[i].data(), before_id), 0) << i;
      }
      ASSERT_EQ(remote.engine().CloseServerCursor(cursor), 0);
    };
    server->Restart();
    std::string why;
    ASSERT_TRUE(server->WaitReady(&why)) << why;
    {
      Remote again(*server);
      check(again, types.RecordLength());
      TypesTable wider;
      wider.dict.AddField("NOVE", "", 46, 20, 0, false, nullptr);
      std::int32_t task = -1;
      ASSERT_EQ(again.engine().RestructureTable(again.db(), "Typy", wider.dict, nullptr, task), 0);
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
      server->Kill();
    }
    server->Restart();
    ASSERT_TRUE(server->WaitReady(&why)) << why;
    Remote last(*server);
    TMemoryStream stored;
    ASSERT_EQ(last.engine().GetTableDictionary(last.db(), "Typy", 0, &stored), 0);
    TjzDataDictionary now(4096);
    stored.SetPosition(0);
    now.ReadFromStream(stored);
    ASSERT_TRUE(now.FieldCount() == types.dict.FieldCount() ||
                now.FieldCount() == types.dict.FieldCount() + 1);
    check(last, now.PhysicalRecordLength());
  }
}

}  // namespace

namespace {

// A table of codes and numbers: KOD (text of 10), N (signed 32-bit), index "Kod" on KOD.
struct CodesTable {
  TjzDataDictionary dict{4096};
  CodesTable() {
    dict.AddField("KOD", "", 48, 10, 0, false, nullptr);
    dict.AddField("N", "", 8, 0, 0, false, nullptr);
    const std::int32_t kod[] = {0};
    dict.AddIndex("Kod", "", 0, kod, {}, true, true, false);
  }
  Bytes Record(const std::string& kod, std::int32_t n) {
    Bytes r(static_cast<std::size_t>(dict.PhysicalRecordLength()), 0);
    dict.InitRecord(r.data());
    char text[11] = {};
    std::memcpy(text, kod.data(), std::min<std::size_t>(kod.size(), 10));
    dict.SetRecordField(0, r.data(), text);
    dict.SetRecordField(1, r.data(), &n);
    return r;
  }
  std::string Kod(const Bytes& r) { return std::string(reinterpret_cast<const char*>(r.data())); }
};

// Runs a task (768, 769, 770) to its end; its result code.
std::int32_t TaskResult(Remote& remote, std::int32_t task) {
  bool found = false;
  TjzTaskStatus status{};
  do {
    if (remote.engine().GetTaskStatus(task, remote.client(), found, status) != 0 || !found) return -1;
  } while (status[28] != 1);
  return jzbytes::GetI32(status.data() + 8);
}

// As a client meets them: NaN keys walked both ways on an index with duplicates and found by key
// search; a unique index refusing a modify to NaN wherever the record sits, its table rebuilt and
// checked sound after; an int32 field made auto-increment numbering new records past its values.
TEST(ServerEngineEndToEnd, NanKeysAndAnAutoIncrementRestructureThroughTheClientEngine) {
  auto server = StartServer(40);
  Remote remote(*server);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  TjzDataDictionary dict(4096);
  dict.AddField("V", "", 11, 0, 0, false, nullptr);
  const std::int32_t v[] = {0};
  dict.AddIndex("V", "", 0, v, {}, true, true, false);
  ASSERT_EQ(remote.engine().CreateTable(remote.db(), true, "Cisla", 0, dict), 0);
  TjzDataDictionary unique(4096);
  unique.AddField("V", "", 11, 0, 0, false, nullptr);
  unique.AddIndex("V", "", 0, v, {}, false, true, false);
  ASSERT_EQ(remote.engine().CreateTable(remote.db(), true, "Jedinecne", 0, unique), 0);
  auto record = [&](double value) {
    Bytes r(static_cast<std::size_t>(dict.PhysicalRecordLength()));
    dict.InitRecord(r.data());
    dict.SetRecordField(0, r.data(), &value);
    return r;
  };
  auto value_of = [&](const Bytes& r) {
    double d = 0;
    bool null = true;
    dict.GetRecordField(0, r.data(), &d, null);
    return d;
  };

  // 4.0, NaN, NaN, 3.5 as the records 1 to 4: in the index 3.5, 4.0, then the NaNs.
  TjzHandle cursor = remote.Open("Cisla", "V");
  for (double x : {4.0, nan, nan, 3.5}) {
    const Bytes r = record(x);
    ASSERT_EQ(remote.engine().InsertCursorRecord(cursor, 0, r.data()), 0);
  }
  ASSERT_EQ(remote.engine().SetToBegin(cursor), 0);
  Bytes r(static_cast<std::size_t>(dict.PhysicalRecordLength()));
  std::vector<std::string> forward, backward;
  auto text = [&](const Bytes& x) {
    return std::isnan(value_of(x)) ? std::string("NaN") : std::to_string(value_of(x));
  };
  for (int i = 0; i < 10 && remote.engine().FetchNextRecord(cursor, 0, r.data()) == 0; ++i)
    forward.push_back(text(r));
  EXPECT_EQ(remote.engine().FetchNextRecord(cursor, 0, r.data()), 8706);
  for (int i = 0; i < 10 && remote.engine().FetchPriorRecord(cursor, 0, r.data()) == 0; ++i)
    backward.push_back(text(r));
  const std::vector<std::string> expected = {"3.500000", "4.000000", "NaN", "NaN"};
  EXPECT_EQ(forward, expected);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, expected);
  EXPECT_EQ(remote.engine().FetchRecordForKey(cursor, false, 0, 0, record(6.0).data(), r.data(), true), 8710);
  ASSERT_EQ(remote.engine().FetchRecordForKey(cursor, false, 0, 0, record(nan).data(), r.data(), true), 0);
  EXPECT_TRUE(std::isnan(value_of(r)));
  ASSERT_EQ(remote.engine().CloseServerCursor(cursor), 0);

  // 1.0 and 2.0 in the unique index: neither may become NaN.
  cursor = remote.Open("Jedinecne", "V");
  for (double x : {1.0, 2.0}) {
    const Bytes one = record(x);
    ASSERT_EQ(remote.engine().InsertCursorRecord(cursor, 0, one.data()), 0);
  }
  ASSERT_EQ(remote.engine().SetToBegin(cursor), 0);
  for (int at = 0; at < 2; ++at) {
    SCOPED_TRACE(at);
    ASSERT_EQ(remote.engine().FetchNextRecord(cursor, 2, r.data()), 0);
    EXPECT_EQ(remote.engine().ModifyCursorRecord(cursor, record(nan).data(), true), 9729);
  }
  ASSERT_EQ(remote.engine().CloseServerCursor(cursor), 0);
  std::int32_t task = -1;
  ASSERT_EQ(remote.engine().ReindexTable(remote.db(), "Jedinecne", "", 0, task), 0);
  EXPECT_EQ(TaskResult(remote, task), 0);
  ASSERT_EQ(remote.engine().PackTable(remote.db(), "Jedinecne", task), 0);
  EXPECT_EQ(TaskResult(remote, task), 0);

  // A (int32, unique) holding 1, 2, 3, restructured to auto-increment.
  TjzDataDictionary ints(4096);
  ints.AddField("A", "", 8, 0, 0, false, nullptr);
  const std::int32_t a[] = {0};
  ints.AddIndex("A", "", 0, a, {}, false, true, false);
  ASSERT_EQ(remote.engine().CreateTable(remote.db(), true, "Auto", 0, ints), 0);
  cursor = remote.Open("Auto");
  for (std::int32_t x : {1, 2, 3}) {
    Bytes one(static_cast<std::size_t>(ints.PhysicalRecordLength()));
    ints.InitRecord(one.data());
    ints.SetRecordField(0, one.data(), &x);
    ASSERT_EQ(remote.engine().InsertCursorRecord(cursor, 0, one.data()), 0);
  }
  ASSERT_EQ(remote.engine().CloseServerCursor(cursor), 0);
  TjzDataDictionary counted(4096);
  counted.AddField("A", "", 9, 0, 0, false, nullptr);
  counted.AddIndex("A", "", 0, a, {}, false, true, false);
  ASSERT_EQ(remote.engine().RestructureTable(remote.db(), "Auto", counted, nullptr, task), 0);
  EXPECT_EQ(TaskResult(remote, task), 0);
  cursor = remote.Open("Auto");
  for (std::uint32_t want : {4u, 5u}) {
    Bytes one(static_cast<std::size_t>(counted.PhysicalRecordLength()));
    counted.InitRecord(one.data());
    ASSERT_EQ(remote.engine().InsertCursorRecord(cursor, 0, one.data()), 0);
    ASSERT_EQ(remote.engine().FetchRecord(cursor, 0, one.data()), 0);
    EXPECT_EQ(jzbytes::GetU32(one.data()), want);
  }
  ASSERT_EQ(remote.engine().CloseServerCursor(cursor), 0);

  // The file is sound by the check, the server at work on it.
  const e2e::RunResult check = e2e::RunServerProgram({"--check", server->DataDir()});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_EQ(check.out.rfind("TARVO (tarvo.jzdb): sound\n", 0), 0u) << check.out;
}

TEST(ServerEngineEndToEnd, StatementsKeysIndexesAndStatisticsThroughTheClientEngine) {
  auto server = StartServer(37);
  Remote remote(*server);
  TJZRemoteServerEngine& engine = remote.engine();
  CodesTable codes;
  ASSERT_EQ(engine.CreateTable(remote.db(), true, "Kody", 0, codes.dict), 0);
  TjzHandle cursor = remote.Open("Kody");
  for (const char* kod : {"d", "b", "a", "c"}) {
    const Bytes r = codes.Record(kod, kod[0] - 'a');
    ASSERT_EQ(engine.InsertCursorRecord(cursor, 0, r.data()), 0);
  }
  Bytes r(static_cast<std::size_t>(codes.dict.PhysicalRecordLength()));

  // A statement with a parameter, its result read through a result-set cursor.
  TjzHandle statement = 0;
  ASSERT_EQ(engine.AllocSQLStatement(0, remote.db(), kTimeout, statement), 0);
  TMemoryStream reply;
  ASSERT_EQ(engine.PrepareSQL(statement,
                              "select KOD, N * 10 as DESET from Kody where N >= ? order by KOD desc", &reply),
            0);
  Bytes descriptor(40, 0), value(4);
  jzbytes::PutU16(descriptor.data(), 1);
  descriptor[34] = 8;
  jzbytes::PutU16(descriptor.data() + 38, 4);
  jzbytes::PutI32(value.data(), 1);
  ASSERT_EQ(engine.SetSQLParams(statement, 1, descriptor.data(), value.data(), 4, &reply), 0);
  TjzHandle result = 0;
  TMemoryStream run;
  ASSERT_EQ(engine.ExecSQL(statement, 0, result, &run), 0);
  ASSERT_NE(result, 0u);
  std::int32_t bookmark_size = 0;
  ASSERT_EQ(engine.GetBookmarkSize(result, bookmark_size), 0);
  EXPECT_EQ(bookmark_size, 24);
  std::vector<std::string> kods;
  Bytes row(64);
  while (engine.FetchNextRecord(result, 0, row.data()) == 0) kods.push_back(codes.Kod(row));
  EXPECT_EQ(kods, (std::vector<std::string>{"d", "c", "b"}));
  std::int32_t count = 0;
  ASSERT_EQ(engine.GetTableRecordCount(result, count), 0);
  EXPECT_EQ(count, 3);
  ASSERT_EQ(engine.CloseServerCursor(result), 0);
  // Refused, with the server's text after the code.
  TMemoryStream refused;
  EXPECT_EQ(engine.ExecSQLDirect(0, remote.db(), "delete from Kody", kTimeout, 0, result, &refused), 10499);
  const Bytes text = StreamBytes(refused);
  ASSERT_GE(text.size(), 4u);
  EXPECT_EQ(static_cast<std::size_t>(jzbytes::GetI32(text.data())) + 4, text.size());
  EXPECT_EQ(engine.FreeSQLStatement(statement), 0);

  // SetToKey: before the first key at or after "b".
  ASSERT_EQ(engine.SwitchToIndex(cursor, "Kod", 0, false), 0);
  const Bytes b = codes.Record("b", 0);
  ASSERT_EQ(engine.SetToKey(cursor, 0, false, 1, 0, b.data()), 0);
  ASSERT_EQ(engine.FetchNextRecord(cursor, 0, r.data()), 0);
  EXPECT_EQ(codes.Kod(r), "b");
  ASSERT_EQ(engine.SetToKey(cursor, 1, false, 1, 0, b.data()), 0);
  ASSERT_EQ(engine.FetchNextRecord(cursor, 0, r.data()), 0);
  EXPECT_EQ(codes.Kod(r), "c");

  // An index added through the cursor, then dropped.
  IndexDescriptor by_n;
  by_n.Name = ShortStr<31>("PodleN");
  by_n.FieldCount = 1;
  by_n.FieldNumbers[0] = 1;
  by_n.AllowDups = true;
  by_n.Ascending = false;
  ASSERT_EQ(engine.AddIndex(remote.db(), cursor, "Kody", by_n), 0);
  TMemoryStream stored;
  ASSERT_EQ(engine.GetTableDictionary(remote.db(), "Kody", 0, &stored), 0);
  stored.SetPosition(0);
  TjzDataDictionary now(4096);
  now.ReadFromStream(stored);
  EXPECT_EQ(now.FindIndex("PODLEN"), 2);
  EXPECT_EQ(engine.DropIndex(remote.db(), cursor, "Kody", "PodleN", 0), 0);
  EXPECT_EQ(engine.DropIndex(remote.db(), cursor, "Kody", "PodleN", 0), 9997);

  // The server keeps no statistics: zeros.
  std::int32_t statistic = -1;
  EXPECT_EQ(engine.StatisticsQuery2818(5, statistic), 0);
  EXPECT_EQ(statistic, 0);
  TjzServerStatistics2819 record;
  record.fill(0xAA);
  EXPECT_EQ(engine.StatisticsQuery2819(1, 2, record), 0);
  EXPECT_EQ(std::count(record.begin(), record.end(), 0), static_cast<std::ptrdiff_t>(record.size()));
}

// A batch insert is one transaction: the server, killed between two of its records (by its fault
// setting, at a certain place), leaves none of them; records acknowledged before stay. The same
// batch without the fault goes in whole with a code per record.
// Several clients write at once, each its own records into one table of the alias, each write
// acknowledged or not; the server is killed while they write. After a restart every acknowledged
// record of every client is there, and of the rest at most the one each client had in flight.
TEST(ServerEngineEndToEnd, NothingAcknowledgedIsLostWhenTheServerIsKilledUnderSeveralWriters) {
  constexpr int kWriters = 4;
  auto server = StartServer(39);
  CodesTable codes;
  {
    Remote remote(*server);
    ASSERT_EQ(remote.engine().CreateTable(remote.db(), true, "Kody", 0, codes.dict), 0);
  }
  // Read only once the writers have ended; meanwhile the counts tell how far each has come.
  std::vector<std::vector<std::string>> acknowledged(kWriters);
  std::vector<std::atomic<int>> counts(kWriters);
  {
    std::vector<std::unique_ptr<e2e::Caller>> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.push_back(std::make_unique<e2e::Caller>([&, w] {
        // Made and freed on the writer's own thread, whose messages nobody else dispatches.
        Remote remote(*server);
        const TjzHandle cursor = remote.Open("Kody");
        for (int n = 0;; ++n) {
          const std::string kod = "w" + std::to_string(w) + "-" + std::to_string(n);
          const Bytes r = codes.Record(kod, n);
          if (remote.engine().InsertCursorRecord(cursor, 0, r.data()) != 0) break;
          acknowledged[static_cast<std::size_t>(w)].push_back(kod);
          ++counts[static_cast<std::size_t>(w)];
        }
      }));
    // Every writer has had its writes acknowledged before the kill.
    const bool written = e2e::PumpUntil([&] {
      int total = 0;
      for (const std::atomic<int>& count : counts) {
        if (count.load() < 20) return false;
        total += count.load();
      }
      return total >= 200;
    });
    // Killed whatever came: the writers end with the server.
    server->Kill();
    ASSERT_TRUE(written);
  }
  server->Restart();
  std::string why;
  ASSERT_TRUE(server->WaitReady(&why)) << why;
  Remote again(*server);
  const TjzHandle cursor = again.Open("Kody");
  std::set<std::string> stored;
  Bytes r(static_cast<std::size_t>(codes.dict.PhysicalRecordLength()));
  while (again.engine().FetchNextRecord(cursor, 0, r.data()) == 0) stored.insert(codes.Kod(r));
  std::size_t kept = 0;
  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE(w);
    for (const std::string& kod : acknowledged[static_cast<std::size_t>(w)])
      EXPECT_EQ(stored.count(kod), 1u) << kod;
    kept += acknowledged[static_cast<std::size_t>(w)].size();
  }
  EXPECT_GE(stored.size(), kept);
  EXPECT_LE(stored.size(), kept + kWriters);
}

TEST(ServerEngineEndToEnd, ABatchInsertKilledBetweenItsRecordsLeavesNoneOfThem) {
  auto server =
      e2e::StartServer(e2e::TestAddress(38), std::string(kConfig) + "[faults]\nkill_in_batch = Kody\n");
  CodesTable codes;
  const std::int32_t kod[] = {0};
  codes.dict.AddIndex("KodJedinecny", "", 0, kod, {}, false, true, false);
  const int length = codes.dict.PhysicalRecordLength();
  std::vector<Bytes> batch;
  Bytes records;
  for (const char* kod : {"b1", "b2", "b3", "b4"}) {
    batch.push_back(codes.Record(kod, 1));
    records.insert(records.end(), batch.back().begin(), batch.back().end());
  }
  std::vector<std::int32_t> result(batch.size(), -1);
  {
    Remote remote(*server);
    ASSERT_EQ(remote.engine().CreateTable(remote.db(), true, "Kody", 0, codes.dict), 0);
    const TjzHandle cursor = remote.Open("Kody");
    const Bytes single = codes.Record("a", 0);
    ASSERT_EQ(remote.engine().InsertCursorRecord(cursor, 0, single.data()), 0);
    // The link is lost with the server: no reply, no code of any record.
    EXPECT_NE(remote.engine().InsertCursorRecordBatch(cursor, static_cast<std::int32_t>(batch.size()), length,
                                                      records.data(), result.data()),
              0);
    EXPECT_EQ(server->WaitExit(), 128 + SIGKILL);
  }
  EXPECT_EQ(result, std::vector<std::int32_t>(batch.size(), -1));

  // Started again without the fault, on what the killed one left.
  const std::string data = server->DataDir();
  std::ofstream(data + "/jazmer-server.ini", std::ios::trunc) << kConfig;
  server->Restart();
  std::string why;
  ASSERT_TRUE(server->WaitReady(&why)) << why;
  Remote remote(*server);
  const TjzHandle cursor = remote.Open("Kody");
  auto kods = [&] {
    std::vector<std::string> out;
    EXPECT_EQ(remote.engine().SetToBegin(cursor), 0);
    Bytes r(static_cast<std::size_t>(length));
    while (remote.engine().FetchNextRecord(cursor, 0, r.data()) == 0) out.push_back(codes.Kod(r));
    return out;
  };
  EXPECT_EQ(kods(), std::vector<std::string>{"a"});
  // A record that breaks the unique index is refused alone; the others go in, in one commit.
  batch[2] = codes.Record("a", 2);
  std::copy(batch[2].begin(), batch[2].end(), records.begin() + 2 * length);
  ASSERT_EQ(remote.engine().InsertCursorRecordBatch(cursor, static_cast<std::int32_t>(batch.size()), length,
                                                    records.data(), result.data()),
            kErrorKeyViolation);
  EXPECT_EQ(result, (std::vector<std::int32_t>{0, 0, kErrorKeyViolation, 0}));
  EXPECT_EQ(kods(), (std::vector<std::string>{"a", "b1", "b2", "b4"}));
}

}  // namespace

namespace {

// Clients that increment one counter through the server side by side, each its own way, with a
// log record of each increment; what each did is counted once they have ended.
class Incrementer {
 public:
  enum Way {
    kEditPost,         // the dataset's Edit and Post: read with a write lock, written releasing it
    kEditPostInside,   // the same inside a transaction, with the log record, then the commit
    kKeepToCommit,     // inside a transaction, the lock kept by the write and released after the commit
    kPlainTransaction  // inside a transaction, read without a lock and written
  };
  Incrementer(int number, Way way) : number_(number), way_(way) {}

  // Runs `increments` acknowledged increments; a refused one (the record locked, a write refused or
  // timed out) is tried again, a transaction rolled back first. False when the tries ran out.
  bool Run(const ServerProcess& server, int increments) {
    Remote remote(server);
    TJZRemoteServerEngine& engine = remote.engine();
    const TjzHandle counter = remote.Open("Pocty"), log = remote.Open("Zaznamy");
    Bytes r(static_cast<std::size_t>(codes_.dict.PhysicalRecordLength()));
    const bool inside = way_ != kEditPost;
    for (int tries = 0; acknowledged_ < increments; ++tries) {
      if (tries == increments * 1000) return false;
      if (inside && engine.StartTransactionWith(remote.db(), false, {}) != 0) return false;
      std::int32_t rc = engine.SetToBegin(counter);
      if (rc == 0) rc = engine.FetchNextRecord(counter, kNoLock, r.data());
      if (rc == 0 && way_ != kPlainTransaction) rc = engine.FetchRecord(counter, kWriteLock, r.data());
      if (rc == 0) {
        const Bytes changed = codes_.Record("C", Count(r) + 1);
        rc = engine.ModifyCursorRecord(counter, changed.data(), way_ != kKeepToCommit);
      }
      // Outside a transaction the increment is acknowledged by its post, the log record by its
      // insert; inside one both by the commit.
      if (rc == 0 && !inside) ++acknowledged_;
      const std::string kod = std::to_string(number_) + "-" + std::to_string(acknowledged_);
      const Bytes entry = codes_.Record(kod, number_);
      if (rc == 0) rc = engine.InsertCursorRecord(log, kNoLock, entry.data());
      if (rc == 0 && inside) rc = engine.CommitTransaction(remote.db());
      if (rc != 0 && inside) engine.RollbackTransaction(remote.db());
      if (way_ == kKeepToCommit) engine.ReleaseRecordLock(counter, false);
      if (rc == 0) {
        if (inside) ++acknowledged_;
        logged_.push_back(kod);
      } else if (!inside && engine.ReleaseRecordLock(counter, false) != 0) {
        return false;
      }
    }
    return true;
  }

  static std::int32_t Count(const Bytes& r) { return jzbytes::GetI32(r.data() + 11); }
  int acknowledged() const { return acknowledged_; }
  const std::vector<std::string>& logged() const { return logged_; }

 private:
  const int number_;
  const Way way_;
  CodesTable codes_;
  int acknowledged_ = 0;
  std::vector<std::string> logged_;
};

}  // namespace

// Four clients, one of each way, increment one counter through the real server: the counter ends
// at the increments acknowledged (none lost to a read made before its lock, or to a lock released
// before its transaction's commit), and every acknowledged log record is there once.
TEST(ServerEngineEndToEnd, SeveralClientsIncrementsThroughTheServerAreCountedWhole) {
  constexpr int kIncrements = kSanitized ? 15 : 60;
  auto server = StartServer(40);
  CodesTable codes;
  {
    Remote remote(*server);
    TjzDataDictionary log(4096);
    log.AddField("KOD", "", 48, 10, 0, false, nullptr);
    log.AddField("N", "", 8, 0, 0, false, nullptr);
    ASSERT_EQ(remote.engine().CreateTable(remote.db(), true, "Pocty", 0, codes.dict), 0);
    ASSERT_EQ(remote.engine().CreateTable(remote.db(), true, "Zaznamy", 0, log), 0);
    const Bytes zero = codes.Record("C", 0);
    ASSERT_EQ(remote.engine().InsertCursorRecord(remote.Open("Pocty"), kNoLock, zero.data()), 0);
  }
  std::deque<Incrementer> clients;
  for (Incrementer::Way way : {Incrementer::kEditPost, Incrementer::kEditPostInside,
                               Incrementer::kKeepToCommit, Incrementer::kPlainTransaction})
    clients.emplace_back(static_cast<int>(clients.size()), way);
  std::atomic<int> done{0}, failed{0};
  {
    std::vector<std::unique_ptr<e2e::Caller>> callers;
    for (Incrementer& client : clients)
      callers.push_back(std::make_unique<e2e::Caller>([&] {
        if (!client.Run(*server, kIncrements)) ++failed;
        ++done;
      }));
    ASSERT_TRUE(e2e::PumpUntil([&] { return done.load() == static_cast<int>(clients.size()); }, 240000));
  }
  EXPECT_EQ(failed.load(), 0);
  Remote remote(*server);
  Bytes r(static_cast<std::size_t>(codes.dict.PhysicalRecordLength()));
  ASSERT_EQ(remote.engine().FetchNextRecord(remote.Open("Pocty"), kNoLock, r.data()), 0);
  int acknowledged = 0;
  std::multiset<std::string> expected, stored;
  for (const Incrementer& client : clients) {
    acknowledged += client.acknowledged();
    expected.insert(client.logged().begin(), client.logged().end());
  }
  EXPECT_EQ(Incrementer::Count(r), acknowledged);
  const TjzHandle log = remote.Open("Zaznamy");
  while (remote.engine().FetchNextRecord(log, kNoLock, r.data()) == 0) stored.insert(codes.Kod(r));
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(acknowledged, kIncrements * static_cast<int>(clients.size()));
}
