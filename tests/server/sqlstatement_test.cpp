/*
 * Drives the server engine's SQL statements from outside, by handle, against a scratch database,
 * and checks the reply streams and result cursors byte by byte. A test prepares a statement, binds
 * a parameter block where it has markers, runs it, reads the result's dictionary from the reply
 * and then fetches records by that dictionary's offsets. ExecSQLDirect takes the same path in one
 * call. The fixture's handles are shared state: a fresh engine and five records stand behind each
 * test, so expected rows and counts follow from those five. The last test uses a table cursor
 * alone, to pin down where a key search leaves it.
 */
#include "server/sqlstatement.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "classlib/streams.h"
#include "engine/jzlldict.h"
#include "platform/bytes.h"
#include "server/srvengine.h"
#include "server/tablelayout.h"
#include "server/srvengine_testing.h"
#include "tests/server/table_fixture.h"
#include "tests/support/bytes.h"

namespace jzserver {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the stream from its start to its size, wherever its position stands, so a reply can be
// examined without rewinding it first.
Bytes BytesOf(TMemoryStream& s) {
  const auto* p = static_cast<const std::uint8_t*>(s.Memory());
  return Bytes(p, p + s.Size());
}

// The text of an error reply: its length, then that many bytes, and nothing after them.
std::string ErrorText(TMemoryStream& s) {
  // Failures come back as marker texts that start with '<', so a caller can tell them from a real
  // message by the first character. The result is never empty, which is why callers may use
  // front() on it.
  const Bytes b = BytesOf(s);
  if (b.size() < 4) return "<no text>";
  const std::int32_t n = jzbytes::GetI32(b.data());
  // The length must account for the whole stream: a text of 5 bytes needs a stream of exactly 9.
  // Zero or a negative length is rejected before the cast to an unsigned size.
  if (n <= 0 || static_cast<std::size_t>(n) + 4 != b.size()) return "<bad length>";
  return std::string(reinterpret_cast<const char*>(b.data() + 4), static_cast<std::size_t>(n));
}

// A parameter block as the query component builds it: 40-byte descriptors (number, name, engine
// type, offset and size of the value) and the values back to back.
struct Params {
  // The descriptors refer to the values by offset into data, so the two grow together and must be
  // passed to the engine together.
  Bytes descriptors, data;
  int count = 0;
  // A number of 0 means the next one in sequence; other numbers are written as given, which lets a
  // test build duplicates and out-of-range numbers. The object itself is returned so that calls
  // chain. For Int(2).Text("D") the descriptors say number 1, offset 0, size 4 and then number 2,
  // offset 4, size 2.
  Params& Add(int type, const Bytes& value, int number = 0) {
    Bytes d(40, 0);
    jzbytes::PutU16(d.data(), static_cast<std::uint16_t>(number ? number : count + 1));
    d[34] = static_cast<std::uint8_t>(type);
    // The offset is the size of data before this value is appended, so this must come ahead of the
    // insert below. Offset and size are 16-bit, so a block whose values start past 65535 cannot be
    // expressed.
    jzbytes::PutU16(d.data() + 36, static_cast<std::uint16_t>(data.size()));
    jzbytes::PutU16(d.data() + 38, static_cast<std::uint16_t>(value.size()));
    descriptors.insert(descriptors.end(), d.begin(), d.end());
    data.insert(data.end(), value.begin(), value.end());
    ++count;
    return *this;
  }
  Params& Int(std::int32_t v) {
    Bytes b(4);
    jzbytes::PutI32(b.data(), v);
    return Add(8, b);
  }
  // The closing zero byte belongs to the value and is counted in its size, so "D" takes 2 bytes.
  Params& Text(const std::string& v) {
    Bytes b(v.begin(), v.end());
    b.push_back(0);
    return Add(48, b);
  }
  Params& Real(double v) {
    Bytes b(8);
    jzbytes::PutF64(b.data(), v);
    return Add(11, b);
  }
};

// The goods table (tests/server/table_fixture.h) with five records, and a statement on it.
class SqlStatementTest : public testing::Test {
 protected:
  // Ten seconds leaves ordinary statements well inside the limit; the test of the limit itself
  // calls Start again with a short one.
  SqlStatementTest() { Start(10000); }
  // The engine goes in the destructor's body, before the members are destroyed, so it is gone by
  // the time dir_ is.
  ~SqlStatementTest() override { delete engine_; }

  // May be called again within a test: the old engine is deleted first, and the client, database,
  // table and statement handles are overwritten with those of the new one. The directory stays the
  // same, so the second run creates Zbozi over the table already there, and the count is five
  // again, not ten.
  void Start(int time_limit_ms) {
    delete engine_;
    EngineSettings settings;
    settings.data_dir = dir_.path();
    settings.aliases = {{"TARVO", "tarvo.jzdb"}};
    settings.sql_time_limit_ms = time_limit_ms;
    engine_ = new TjzStoreServerEngine(nullptr, settings);
    TjzHandle session = 0;
    const std::uint32_t hash = 0;
    EXPECT_EQ(engine_->AddClient(client_, "", "", 0, hash), 0);
    EXPECT_EQ(engine_->AddSession(client_, 0, session), 0);
    EXPECT_EQ(engine_->OpenDatabase(client_, "tarvo", 1, 1, 0, db_), 0);
    EXPECT_EQ(engine_->CreateTableFromStream(db_, true, "Zbozi", GoodsDictionary()), 0);
    TMemoryStream reply;
    EXPECT_EQ(engine_->OpenTableCursor(db_, "Zbozi", 0, "", 0, 1, 1, 0, table_, &reply), 0);
    // The values are chosen for the queries below: POCET runs from 1 to 5 in insertion order, the
    // last KOD is lower case to show how case is treated, and Delta's final flag makes its CENA
    // NULL.
    const Goods goods[] = {{0, "A", "Alfa", 10.5, 1},
                           {0, "B", "Beta", 20, 2},
                           {0, "C", "Gama", 30, 3},
                           {0, "D", "Delta", 0, 4, true},
                           {0, "e", "Epsilon", 50, 5}};
    for (const Goods& g : goods) {
      // The engine reads a raw record laid out as the table's dictionary says, so the goods are
      // encoded before they are inserted.
      Bytes r = GoodsRecord(g);
      EXPECT_EQ(engine_->InsertCursorRecord(table_, 0, r.data()), 0);
    }
    EXPECT_EQ(engine_->AllocSQLStatement(0, db_, 5000, statement_), 0);
  }

  std::int32_t Prepare(const std::string& sql, TMemoryStream& reply) {
    return engine_->PrepareSQL(statement_, sql, &reply);
  }
  // Replaces nothing in the statement's text; the block is handed over as a count, the descriptors
  // and the values with their total size, against which offsets are checked.
  std::int32_t Bind(const Params& p, TMemoryStream& reply) {
    return engine_->SetSQLParams(statement_, p.count, p.descriptors.data(), p.data.data(),
                                 static_cast<std::int32_t>(p.data.size()), &reply);
  }
  // Runs the statement; its cursor and the result's dictionary.
  TjzHandle Exec(TjzDataDictionary& dictionary) {
    TMemoryStream reply;
    TjzHandle cursor = 0;
    EXPECT_EQ(engine_->ExecSQL(statement_, 0, cursor, &reply), 0) << ErrorText(reply);
    const Bytes b = BytesOf(reply);
    EXPECT_GE(b.size(), 9u);
    // Nine bytes are the cursor handle (4) and the tail after the dictionary (5). Anything shorter
    // would make the reads below run outside the buffer, and EXPECT_GE alone does not stop the
    // function.
    if (b.size() < 9) return 0;
    EXPECT_EQ(jzbytes::GetI32(b.data()), static_cast<std::int32_t>(cursor));
    TMemoryStream rest;
    // The handle is cut off because ReadFromStream starts at the stream's position; writing leaves
    // that at the end, hence the rewind after it.
    rest.WriteBuffer(b.data() + 4, static_cast<std::int32_t>(b.size() - 4));
    rest.SetPosition(0);
    dictionary.ReadFromStream(rest);
    // After the dictionary: the can-modify byte (0) and a word that is not used.
    EXPECT_EQ(rest.Size() - rest.Position(), 5);
    EXPECT_EQ(b[b.size() - 5], 0);
    return cursor;
  }
  std::int32_t Count() {
    // Starts at a value no table can have, so a failed call is not taken for an empty table.
    std::int32_t n = -1;
    EXPECT_EQ(engine_->GetTableRecordCount(table_, n), 0);
    return n;
  }

  ScratchDir dir_;
  TjzStoreServerEngine* engine_ = nullptr;
  TjzHandle client_ = 0, db_ = 0, table_ = 0, statement_ = 0;
};

TEST_F(SqlStatementTest, AQueryWithBoundParametersIsACursorOnItsResult) {
  TMemoryStream reply;
  // The parameters are values, never text of the statement: a quote in one is a character.
  ASSERT_EQ(Prepare("select KOD, CENA, POCET, NAZEV from ZBOZI where POCET >= ? and KOD <> ? and "
                    "NAZEV <> ? order by POCET desc",
                    reply),
            0)
      << ErrorText(reply);
  EXPECT_EQ(reply.Size(), 0);
  // POCET >= 2 leaves B, C, D and e, and the second parameter drops D. If the third were spliced
  // into the text, its quotes would change the condition; as a value it equals no NAZEV and
  // excludes nothing.
  ASSERT_EQ(Bind(Params().Int(2).Text("D").Text("x' or '1'='1"), reply), 0) << ErrorText(reply);
  TjzDataDictionary dict(65536);
  const TjzHandle cursor = Exec(dict);
  ASSERT_NE(cursor, 0u);
  // Columns of a table keep their fields' types and sizes.
  ASSERT_EQ(dict.FieldCount(), 4);
  EXPECT_EQ(dict.GetFieldName(0), "KOD");
  EXPECT_EQ(dict.GetField(0).FieldType, 46);
  EXPECT_EQ(dict.GetField(0).Units, 10);
  EXPECT_EQ(dict.GetField(1).FieldType, 11);
  EXPECT_EQ(dict.GetField(2).FieldType, 8);
  EXPECT_EQ(dict.GetField(3).FieldType, 47);
  EXPECT_EQ(dict.IndexCount(), 1);

  const std::shared_ptr<const TableLayout> layout = LayoutOfDictionary(StreamOf(dict));
  Bytes r(static_cast<std::size_t>(layout->RecordLength()));
  // KOD is the first column, so its field starts at byte 0: a length byte, then that many
  // characters. What follows them in the field is not part of the text.
  auto kod = [&] { return std::string(reinterpret_cast<const char*>(r.data() + 1), r[0]); };
  std::vector<std::string> rows;
  while (engine_->FetchNextRecord(cursor, 0, r.data()) == 0) rows.push_back(kod());
  EXPECT_EQ(rows, (std::vector<std::string>{"e", "C", "B"}));
  EXPECT_EQ(engine_->FetchNextRecord(cursor, 0, r.data()), kErrorEof);
  // Running off the end leaves the cursor after the last row, not on it, so stepping back gives B,
  // the last one, rather than C.
  ASSERT_EQ(engine_->FetchPriorRecord(cursor, 0, r.data()), 0);
  EXPECT_EQ(kod(), "B");
  EXPECT_EQ(jzbytes::GetI32(r.data() + layout->Field(2).offset), 2);

  // Bookmarks of a result are 24 bytes; the record count sees the filter as a table's does.
  std::int32_t size = 0;
  ASSERT_EQ(engine_->GetBookmarkSize(cursor, size), 0);
  EXPECT_EQ(size, 24);
  Bytes mark(24);
  ASSERT_EQ(engine_->GetCursorBookmark(cursor, mark.data()), 0);
  // The cursor is moved away first; otherwise the fetch after SetToBookmark would give B even if
  // the bookmark had done nothing.
  ASSERT_EQ(engine_->SetToBegin(cursor), 0);
  ASSERT_EQ(engine_->SetToBookmark(cursor, mark.data()), 0);
  ASSERT_EQ(engine_->FetchRecord(cursor, 0, r.data()), 0);
  EXPECT_EQ(kod(), "B");
  std::int32_t n = 0;
  ASSERT_EQ(engine_->GetTableRecordCount(cursor, n), 0);
  EXPECT_EQ(n, 3);

  // A result is read only, and has no indexes or locks of a table.
  EXPECT_EQ(engine_->InsertCursorRecord(cursor, 0, r.data()), kErrorOpenedReadOnly);
  EXPECT_EQ(engine_->DeleteCursorRecord(cursor, nullptr), kErrorOpenedReadOnly);
  EXPECT_EQ(engine_->AcquireTableLock(cursor, 1), kErrorNotOnResult);
  EXPECT_EQ(engine_->SwitchToIndex(cursor, "", 1, false), kErrorIndexMissing);
  // The same call with 0 in place of 2 succeeded above, so it is this argument that a result
  // refuses.
  EXPECT_EQ(engine_->FetchRecord(cursor, 2, r.data()), kErrorNotOnResult);

  // The result was copied: a change of the table after the run does not reach it.
  EXPECT_EQ(engine_->SetToBegin(table_), 0);
  Bytes g(49);
  ASSERT_EQ(engine_->FetchNextRecord(table_, 0, g.data()), 0);
  EXPECT_EQ(engine_->DeleteCursorRecord(table_, nullptr), 0);
  ASSERT_EQ(engine_->GetTableRecordCount(cursor, n), 0);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(engine_->CloseServerCursor(cursor), 0);
  EXPECT_EQ(engine_->FetchNextRecord(cursor, 0, r.data()), kErrorInvalidHandle);
}

TEST_F(SqlStatementTest, ExpressionColumnsTakeTheKindOfTheirValues) {
  TMemoryStream reply;
  // POCET > 2 splits the goods into A and B against C, D and e. Ordering by the count puts the
  // group of two first, which is the row whose count is read below.
  ASSERT_EQ(Prepare("select count(*) as N, max(CENA) as M, KOD || '-' || POCET as T, null as Z, "
                    "x'00ff01' as B, CENA from Zbozi group by POCET > 2 order by 1",
                    reply),
            0)
      << ErrorText(reply);
  TjzDataDictionary dict(65536);
  const TjzHandle cursor = Exec(dict);
  ASSERT_EQ(dict.FieldCount(), 6);
  EXPECT_EQ(dict.GetField(0).FieldType, 13);
  EXPECT_EQ(dict.GetField(1).FieldType, 11);
  EXPECT_EQ(dict.GetField(2).FieldType, 48);
  EXPECT_EQ(dict.GetField(2).Units, 3);  // its longest text, "A-1"
  EXPECT_EQ(dict.GetField(3).FieldType, 48);
  EXPECT_EQ(dict.GetField(4).FieldType, 45);
  EXPECT_EQ(dict.GetField(4).Units, 3);
  EXPECT_EQ(dict.GetField(5).FieldType, 11);  // a column of a table, NULLs and all
  const std::shared_ptr<const TableLayout> layout = LayoutOfDictionary(StreamOf(dict));
  Bytes r(static_cast<std::size_t>(layout->RecordLength()));
  ASSERT_EQ(engine_->FetchNextRecord(cursor, 0, r.data()), 0);
  EXPECT_EQ(jzbytes::GetI64(r.data()), 2);
  EXPECT_TRUE(layout->IsFieldNull(r.data(), 3));
  // Compared with memcmp because the value begins with a zero byte, at which a string comparison
  // would stop.
  EXPECT_EQ(std::memcmp(r.data() + layout->Field(4).offset, "\x00\xff\x01", 3), 0);
}

TEST_F(SqlStatementTest, StatementsThatAreNotQueriesOfTheTablesAreRefusedWithTheirError) {
  struct Case {
    const char* sql;
    std::int32_t code;
  };
  // The codes tell kinds of refusal apart: 10499 for changes of rows, 10501 for changes of the
  // schema, 10498 for commands and functions not allowed, 10497 for tables not open to SQL, 11792
  // for a missing table, 11778 for text that does not parse as one statement, 11777 for no
  // statement and 11892 for a transaction.
  const Case cases[] = {
      {"insert into Zbozi(KOD) values ('X')", 10499},
      {"update Zbozi set POCET = 0", 10499},
      {"delete from Zbozi", 10499},
      {"create table T(a)", 10501},
      {"create temp view V as select 1", 10501},
      {"drop table Zbozi", 10501},
      {"alter table Zbozi rename to Y", 10501},
      {"pragma table_info(Zbozi)", 10498},
      {"attach database 'x.db' as x", 10498},
      {"select load_extension('libx')", 10498},
      {"begin", 11892},
      {"select * from jz_tables", 10497},
      {"select * from sqlite_master", 10497},
      {"select * from temp.sqlite_master", 10497},
      {"select rec from jzr1", 10497},
      {"select * from jz_blobs", 10497},
      // A count of rows, or a read of no columns, is a read of the table too.
      {"select count(*) from jz_tables", 10497},
      {"select 1 from jzr1", 10497},
      {"with c as (select 1) select count(*) from c, sqlite_master", 10497},
      {"select count(*) from main.Zbozi", 11792},
      // Table-valued functions are not tables of the database: on their first use in the
      // connection (the prepare) and on a later one (the direct run) alike.
      {"select * from pragma_table_info('jz_tables')", 10497},
      {"select * from json_each('[1]')", 10497},
      {"select key from json_tree('{}') where key in (select KOD from Zbozi)", 10497},
      // Functions not on the server's list: the tokenizer's value is a pointer into the server.
      {"select hex(fts3_tokenizer('simple'))", 10498},
      {"select upper(KOD) from Zbozi where length(sqlite_version()) > 0", 10498},
      {"select changes()", 10498},
      {"select printf('%d', POCET) from Zbozi", 10498},
      {"select json('{}')", 10498},
      {"select * from Chybi", 11792},
      {"select 1; delete from Zbozi", 11778},
      {"select from where", 11778},
      {"", 11777},
      {"  ;  ", 11777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    TMemoryStream reply;
    EXPECT_EQ(Prepare(c.sql, reply), c.code);
    // The reply must hold a well-formed text as well as the code, so both markers of ErrorText are
    // ruled out below.
    EXPECT_NE(ErrorText(reply).find_first_not_of("<>"), std::string::npos);
    EXPECT_NE(ErrorText(reply), "<bad length>");
    EXPECT_NE(ErrorText(reply), "<no text>");
    // Run directly, the same refusal.
    TMemoryStream direct;
    TjzHandle cursor = 0;
    EXPECT_EQ(engine_->ExecSQLDirect(0, db_, c.sql, 0, 0, cursor, &direct), c.code);
    EXPECT_EQ(cursor, 0u);
  }
  // A result set's rows are its cursor's only.
  TMemoryStream first;
  TjzHandle result = 0;
  // This result stays open while the next statements name its table, so they are refused with
  // 10497 because it is closed to SQL. A name that did not exist would give 11792. The spelling Q1
  // shows that case does not get round it.
  ASSERT_EQ(engine_->ExecSQLDirect(0, db_, "select KOD from Zbozi", 0, 0, result, &first), 0)
      << ErrorText(first);
  for (const char* sql : {"select count(*) from q1", "select * from jzscratch.q1", "select 1 from Q1"}) {
    SCOPED_TRACE(sql);
    TMemoryStream reply;
    EXPECT_EQ(Prepare(sql, reply), 10497);
  }
  // The texts name what was refused.
  TMemoryStream unknown;
  EXPECT_EQ(Prepare("select * from Chybi", unknown), 11792);
  EXPECT_EQ(ErrorText(unknown), "The statement names a table that does not exist: Chybi.");
  TMemoryStream function;
  // Written in mixed case on purpose: the message gives the name in lower case.
  EXPECT_EQ(Prepare("select Sqlite_Version()", function), 10498);
  EXPECT_NE(ErrorText(function).find("\"sqlite_version\""), std::string::npos) << ErrorText(function);
  TMemoryStream tvf;
  EXPECT_EQ(Prepare("select * from json_each('[2]')", tvf), 10497);
  EXPECT_NE(ErrorText(tvf).find("table-valued function"), std::string::npos) << ErrorText(tvf);
  // Nothing changed, and a refused prepare leaves nothing to run.
  EXPECT_EQ(Count(), 5);
  TMemoryStream reply;
  TjzHandle cursor = 0;
  // No prepare in this test has succeeded, so running the statement gives the same code as an
  // empty text.
  EXPECT_EQ(engine_->ExecSQL(statement_, 0, cursor, &reply), 11777);
  EXPECT_FALSE(ErrorText(reply).empty());
}

TEST_F(SqlStatementTest, WithTablesSubqueriesAndTheListedFunctionsServeAQuery) {
  struct Case {
    const char* sql;
    std::vector<std::string> rows;  // the first column of each row, as text
  };
  // Expected rows come from the five goods. The sum of CENA is 10.5 + 20 + 30 + 50 = 110.5, since
  // NULL is skipped; total(POCET) is 15.0 as a real number. LIKE 'g%' finds Gama because LIKE
  // ignores the case of ASCII letters, while GLOB does not. Numbered by POCET downwards, e is 1
  // and D is 2.
  const Case cases[] = {
      {"with c as (select 1 as x) select count(*) from c", {"1"}},
      {"with c as (select KOD from Zbozi where POCET > 2) select count(*) from c", {"3"}},
      {"select count(*) from (select KOD from Zbozi)", {"5"}},
      {"select count(*) from Zbozi", {"5"}},
      {"select upper(KOD) || '/' || lower(NAZEV) from Zbozi where NAZEV like 'g%' or NAZEV glob 'E*'",
       {"C/gama", "E/epsilon"}},
      {"select coalesce(CENA, -1) from Zbozi where KOD in ('C', 'D') order by KOD", {"30.0", "-1.0"}},
      {"select sum(CENA) || ' ' || total(POCET) || ' ' || max(POCET) || ' ' || group_concat(KOD, '') from "
       "Zbozi",
       {"110.5 15.0 5 ABCDe"}},
      {"select KOD from (select KOD, row_number() over (order by POCET desc) as N from Zbozi) where N = 2",
       {"D"}},
      {"select round(CENA) || ' ' || abs(-POCET) || ' ' || substr(NAZEV, 2, 2) from Zbozi where KOD = 'A'",
       {"11.0 1 lf"}},
      {"select strftime('%d.%m.%Y', '2024-02-29') || ' ' || date('2024-02-29', '+1 day')",
       {"29.02.2024 2024-03-01"}},
      {"select hex(zeroblob(2)) || typeof(randomblob(1)) || iif(random() = random() and 0, 'x', 'y')",
       {"0000bloby"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    TMemoryStream reply;
    TjzHandle cursor = 0;
    ASSERT_EQ(engine_->ExecSQLDirect(0, db_, c.sql, 0, 0, cursor, &reply), 0) << ErrorText(reply);
    ASSERT_NE(cursor, 0u);
    const Bytes b = BytesOf(reply);
    TMemoryStream rest;
    rest.WriteBuffer(b.data() + 4, static_cast<std::int32_t>(b.size() - 4));
    rest.SetPosition(0);
    TjzDataDictionary dict(65536);
    dict.ReadFromStream(rest);
    const FieldDescriptor& f = dict.GetField(0);
    Bytes r(static_cast<std::size_t>(dict.PhysicalRecordLength()));
    std::vector<std::string> rows;
    while (engine_->FetchNextRecord(cursor, 0, r.data()) == 0) {
      const std::uint8_t* v = r.data() + f.Offset;
      // Decodes the kinds of column these queries yield: 13 is a 64-bit integer, 46 a text with a
      // length byte, 48 a text ended by zero and 11 a double. Another type becomes a marker row,
      // so the comparison fails and shows which type it was.
      switch (f.FieldType) {
        case 13:
          rows.push_back(std::to_string(jzbytes::GetI64(v)));
          break;
        case 46:
          rows.emplace_back(reinterpret_cast<const char*>(v + 1), v[0]);
          break;
        case 48:
          rows.emplace_back(reinterpret_cast<const char*>(v),
                            strnlen(reinterpret_cast<const char*>(v), f.Length));
          break;
        case 11: {
          char text[32];
          std::snprintf(text, sizeof text, "%.1f", jzbytes::GetF64(v));
          rows.emplace_back(text);
          break;
        }
        default:
          rows.push_back("<type " + std::to_string(f.FieldType) + ">");
      }
    }
    EXPECT_EQ(rows, c.rows);
  }
}

// A table of one record whose fields are of the numeric types that are not plain integers.
TEST_F(SqlStatementTest, NumbersAreTheirValuesInSqlAndTheirStoredFormsInTheResult) {
  using jztest::Hex;
  TjzDataDictionary numbers(4096);
  numbers.AddField("MENA", "", 14, 0, 0, false, nullptr);
  numbers.AddField("JEDNO", "", 10, 0, 0, false, nullptr);
  numbers.AddField("ROZSIR", "", 12, 0, 0, false, nullptr);
  numbers.AddField("PRAVDA", "", 0, 0, 0, false, nullptr);
  ASSERT_EQ(engine_->CreateTableFromStream(db_, true, "Cisla", StreamOf(numbers)), 0);
  Bytes record(static_cast<std::size_t>(numbers.PhysicalRecordLength()));
  numbers.InitRecord(record.data());
  // The eight bytes are a little-endian integer of ten-thousandths: 0x01E848 is 125000, which
  // stands for 12.5.
  const Bytes mena = Hex("48 E8 01 00 00 00 00 00");          // 12.5 as currency: 125000
  const Bytes jedno = Hex("00 00 C0 3F");                     // 1.5
  const Bytes rozsir = Hex("00 00 00 00 00 00 00 A0 00 40");  // 2.5
  const Bytes pravda = Hex("01");
  numbers.SetRecordField(0, record.data(), mena.data());
  numbers.SetRecordField(1, record.data(), jedno.data());
  numbers.SetRecordField(2, record.data(), rozsir.data());
  numbers.SetRecordField(3, record.data(), pravda.data());
  TMemoryStream opened;
  TjzHandle table = 0;
  ASSERT_EQ(engine_->OpenTableCursor(db_, "Cisla", 0, "", 0, 1, 1, 0, table, &opened), 0);
  ASSERT_EQ(engine_->InsertCursorRecord(table, 0, record.data()), 0);

  TMemoryStream reply;
  ASSERT_EQ(
      Prepare("select MENA, MENA * 2 as DVA, (select sum(MENA) from Cisla) as SOUCET, JEDNO, ROZSIR, "
              "PRAVDA, MENA + JEDNO + ROZSIR + PRAVDA as VSE, ? * 1 as PARAM from Cisla where MENA = 12.5",
              reply),
      0)
      << ErrorText(reply);
  // A currency parameter is its value too.
  ASSERT_EQ(Bind(Params().Add(14, Hex("10 27 00 00 00 00 00 00")), reply), 0) << ErrorText(reply);
  TjzDataDictionary dict(65536);
  const TjzHandle cursor = Exec(dict);
  ASSERT_EQ(dict.FieldCount(), 8);
  const std::shared_ptr<const TableLayout> layout = LayoutOfDictionary(StreamOf(dict));
  Bytes r(static_cast<std::size_t>(layout->RecordLength()));
  ASSERT_EQ(engine_->FetchNextRecord(cursor, 0, r.data()), 0);
  // Takes the field's raw bytes out of the record, so that the form in the result is compared and
  // not merely its value. The numbers used are exact in binary, so no rounding tolerance is
  // needed.
  auto value = [&](int f) {
    const KeyField& field = layout->Field(f);
    return Bytes(r.begin() + field.offset, r.begin() + field.offset + field.length);
  };
  struct Column {
    int type;
    Bytes stored;
  };
  const Column columns[] = {
      {14, mena},                            // a field of the table keeps its type and form
      {11, Hex("00 00 00 00 00 00 39 40")},  // 25.0
      {11, Hex("00 00 00 00 00 00 29 40")},  // 12.5
      {10, jedno},
      {12, rozsir},
      {0, pravda},
      {11, Hex("00 00 00 00 00 80 31 40")},  // 12.5 + 1.5 + 2.5 + 1 = 17.5
      {11, Hex("00 00 00 00 00 00 F0 3F")},  // the parameter: 1.0
  };
  for (int f = 0; f < 8; ++f) {
    SCOPED_TRACE(dict.GetFieldName(f));
    EXPECT_EQ(dict.GetField(f).FieldType, columns[f].type);
    EXPECT_EQ(value(f), columns[f].stored);
  }
}

TEST_F(SqlStatementTest, AValuePastOneMebibyteStopsTheStatementWithTheStoreCode) {
  struct Case {
    const char* what;
    std::string sql;
    std::int32_t code;
    // Serves the cases that give no text of their own. With code 0 it is not looked at.
    const char* says = "A value of the statement is longer than the server allows (1048576 bytes).";
  };
  // The limit is inclusive: 1048576 bytes pass and one more fails. The joined text doubles from 1,
  // so it reaches 1048576, still under 2000000, and the next doubling to 2097152 is stopped. The
  // replace turns 800000 zeros into 1600000 characters, and the group joins 70000 times 16, which
  // is 1120000.
  const Case cases[] = {
      {"bytes of exactly 1 MiB", "select length(zeroblob(1048576))", 0},
      {"bytes of 1 MiB and 1", "select length(zeroblob(1048577))", kErrorStoreFailed},
      {"random bytes", "select randomblob(2000000)", kErrorStoreFailed},
      {"texts joined by the operator",
       "with recursive r(s) as (select 'x' union all select s || s from r where length(s) < 2000000) "
       "select length(s) from r",
       kErrorStoreFailed},
      {"a text replaced", "select length(replace(hex(zeroblob(400000)), '0', 'ab'))", kErrorStoreFailed},
      {"a group joined",
       "with recursive r(n) as (select 1 union all select n + 1 from r where n < 70000) "
       "select length(group_concat('abcdefghijklmnop', '')) from r",
       kErrorStoreFailed},
      // The text itself past the limit is the statement's length, whatever it holds.
      {"a literal of the text", "select length('" + std::string(1100000, 'x') + "')", kErrorStoreFailed,
       "The statement is longer than the server allows (1048576 bytes)."},
      {"a statement and a long comment", "select 1 -- " + std::string(1100000, 'x'), kErrorStoreFailed,
       "The statement is longer than the server allows (1048576 bytes)."},
      {"a long comment alone", "/* " + std::string(1100000, 'x') + " */", kErrorStatementEmpty,
       "The statement is empty."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMemoryStream reply;
    TjzHandle cursor = 0;
    EXPECT_EQ(engine_->ExecSQLDirect(0, db_, c.sql, 0, 0, cursor, &reply), c.code) << ErrorText(reply);
    // On success the reply holds the handle and the dictionary, not a text, so only refusals are
    // compared.
    if (c.code != 0) {
      EXPECT_EQ(cursor, 0u);
      EXPECT_EQ(ErrorText(reply), c.says);
    }
  }
  // The engine serves on.
  EXPECT_EQ(Count(), 5);
}

TEST_F(SqlStatementTest, ParameterBlocksAreCheckedAtTheirEdges) {
  TMemoryStream reply;
  ASSERT_EQ(Prepare("select KOD from Zbozi where KOD = ? or POCET = ?", reply), 0);
  // A block whose last value ends exactly at the data's end is taken.
  Params edge;
  // "A" with its zero fills bytes 0 and 1 and the integer bytes 2 to 5, so the last value ends at
  // 6, the size of the data. The query then finds A by KOD and D by POCET.
  edge.Text("A").Int(4);
  ASSERT_EQ(Bind(edge, reply), 0) << ErrorText(reply);
  TjzDataDictionary dict(65536);
  const TjzHandle cursor = Exec(dict);
  std::int32_t n = 0;
  ASSERT_EQ(engine_->GetTableRecordCount(cursor, n), 0);
  EXPECT_EQ(n, 2);

  struct Case {
    const char* what;
    Params params;
    // Only the size passed to the engine shrinks; the buffer stays whole. With 1 taken off, the
    // integer at offset 2 needs 6 bytes where 5 are declared.
    std::size_t cut;  // bytes taken off the data
  };
  Params past = Params().Text("A").Int(4);
  Params zero = Params().Add(8, Bytes(4, 0), 0xFFFF);
  // The second descriptor carries the explicit number 1, which Int has already taken.
  Params twice = Params().Int(1).Add(8, Bytes(4, 0), 1);
  // Type 8 holds 4 bytes, so 3 are refused. A size of 0 is another matter: it means NULL, as the
  // end of this test shows.
  Params size = Params().Add(8, Bytes(3, 0));
  Params type = Params().Add(200, Bytes(4, 0));
  const Case cases[] = {{"a value past the data", past, 1},
                        {"a number out of range", zero, 0},
                        {"a number given twice", twice, 0},
                        {"a size the type does not have", size, 0},
                        {"a type no field has", type, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMemoryStream r;
    EXPECT_EQ(
        engine_->SetSQLParams(statement_, c.params.count, c.params.descriptors.data(), c.params.data.data(),
                              static_cast<std::int32_t>(c.params.data.size() - c.cut), &r),
        kErrorInvalidParameter);
    EXPECT_NE(ErrorText(r).front(), '<');
  }
  // The offsets reach 65535 at the most, and a block that uses them all is read whole.
  const std::vector<SqlParameter> far = DecodeSqlParameters(
      1, Params().Add(45, Bytes(65535, 7)).descriptors.data(), Bytes(65535, 7).data(), 65535);
  ASSERT_EQ(far.size(), 1u);
  EXPECT_EQ(far[0].value.size(), 65535u);
  // Too few parameters for the statement: refused when it runs, not bound to NULL.
  ASSERT_EQ(Bind(Params().Text("A"), reply), 0);
  TMemoryStream run;
  TjzHandle none = 0;
  EXPECT_EQ(engine_->ExecSQL(statement_, 0, none, &run), 11868);
  EXPECT_NE(ErrorText(run).front(), '<');
  // A parameter of size 0 is NULL.
  ASSERT_EQ(Prepare("select count(*) from Zbozi where ? is null", reply), 0);
  // With NULL bound, the condition holds for each record whatever its fields, hence the count of
  // 5.
  ASSERT_EQ(Bind(Params().Add(8, {}), reply), 0);
  TjzDataDictionary counted(65536);
  const TjzHandle c2 = Exec(counted);
  Bytes r(16);
  ASSERT_EQ(engine_->FetchNextRecord(c2, 0, r.data()), 0);
  EXPECT_EQ(jzbytes::GetI64(r.data()), 5);
}

TEST_F(SqlStatementTest, AStatementThatRunsPastItsLimitIsStoppedAndLeavesNothing) {
  // Replaces the engine the constructor made, since the limit is part of the settings given at
  // creation. The recursion below has no end, so nothing but the limit can stop it.
  Start(200);
  TMemoryStream reply;
  ASSERT_EQ(Prepare("with recursive r(n) as (select 1 union all select n + 1 from r) select n from r", reply),
            0);
  TjzHandle cursor = 0;
  EXPECT_EQ(engine_->ExecSQL(statement_, 0, cursor, &reply), kErrorStoreFailed);
  EXPECT_NE(ErrorText(reply).find("200 ms"), std::string::npos);
  EXPECT_EQ(cursor, 0u);
  // A value longer than any field could hold is refused at once.
  ASSERT_EQ(Prepare("select zeroblob(100000000)", reply), 0);
  TMemoryStream big;
  EXPECT_NE(engine_->ExecSQL(statement_, 0, cursor, &big), 0);
  // The engine serves on.
  EXPECT_EQ(Count(), 5);
}

TEST_F(SqlStatementTest, TablesSeenBySqlFollowRenamesAndRestructures) {
  TMemoryStream reply;
  ASSERT_EQ(Prepare("select count(*) from Zbozi", reply), 0) << ErrorText(reply);
  EXPECT_EQ(engine_->CloseServerCursor(table_), 0);
  ASSERT_EQ(engine_->RenameTable(db_, "Zbozi", "Sklad"), 0);
  TjzHandle cursor = 0;
  // The statement was prepared under the old name and is not prepared again. Running it reports a
  // missing table, so names are settled against the tables as they are at the run.
  EXPECT_EQ(engine_->ExecSQL(statement_, 0, cursor, &reply), 11792);
  std::int32_t task = 0;
  ASSERT_EQ(engine_->RestructureTableFromStream(db_, "Sklad", GoodsDictionary(true), nullptr, task), 0);
  // The restructure is started as a task and goes on after the call returns; the new field POZN
  // can be counted on only when the task is done.
  StoreServerEngineTesting::WaitForTasks(*engine_);
  ASSERT_EQ(Prepare("select KOD, POZN from Sklad where POZN is null order by KOD", reply), 0)
      << ErrorText(reply);
  TjzDataDictionary dict(65536);
  cursor = Exec(dict);
  std::int32_t n = 0;
  ASSERT_EQ(engine_->GetTableRecordCount(cursor, n), 0);
  // Counted through the result's cursor, because table_ was closed before the rename and Count()
  // would fail. The five old records have NULL in the added field.
  EXPECT_EQ(n, 5);
}

TEST_F(SqlStatementTest, SetToKeyStandsBeforeTheFirstKeyAtOrAfterTheKey) {
  // In this index the order is A, B, C, D, e, with the lower-case e after D because case is
  // ignored.
  ASSERT_EQ(engine_->SwitchToIndex(table_, "Kod", 0, false), 0);
  Bytes r(49);
  auto next = [&] {
    EXPECT_EQ(engine_->FetchNextRecord(table_, 0, r.data()), 0);
    return KodOf(r);
  };
  auto prior = [&] {
    EXPECT_EQ(engine_->FetchPriorRecord(table_, 0, r.data()), 0);
    return KodOf(r);
  };
  const Bytes c = GoodsRecord({0, "c", "", 0, 0});  // the index ignores case
  ASSERT_EQ(engine_->SetToKey(table_, 0, false, 1, 0, c.data()), 0);
  // The search leaves the cursor between records, here between B and C, so there is no current one
  // to read. That is why the search is repeated before each step in the other direction.
  EXPECT_EQ(engine_->FetchRecord(table_, 0, r.data()), kErrorNoCurrentRecord);
  EXPECT_EQ(next(), "C");
  ASSERT_EQ(engine_->SetToKey(table_, 0, false, 1, 0, c.data()), 0);
  EXPECT_EQ(prior(), "B");
  // With 1 instead of 0 the cursor goes past the key that matches, so the next record is D and not
  // C.
  ASSERT_EQ(engine_->SetToKey(table_, 1, false, 1, 0, c.data()), 0);
  EXPECT_EQ(next(), "D");
  // Past the last key: at the end; before the first: at the start.
  const Bytes z = GoodsRecord({0, "z", "", 0, 0});
  ASSERT_EQ(engine_->SetToKey(table_, 0, false, 1, 0, z.data()), 0);
  EXPECT_EQ(engine_->FetchNextRecord(table_, 0, r.data()), kErrorEof);
  EXPECT_EQ(prior(), "e");
  // A partial key: the first record whose key starts so.
  const Bytes d = GoodsRecord({0, "dx", "", 0, 0});
  // Only the first character of "dx" counts here, and it matches D. Compared in full, "dx" would
  // sort after D and the next record would be e.
  ASSERT_EQ(engine_->SetToKey(table_, 0, false, 0, 1, d.data()), 0);
  EXPECT_EQ(next(), "D");
  // Record-id order takes the 8-byte record id.
  ASSERT_EQ(engine_->SwitchToIndex(table_, "", 0, false), 0);
  Bytes rid(8);
  // The goods were inserted in the order A to e, so id 3 is C; going past it makes D the next
  // record.
  jzbytes::PutI64(rid.data(), 3);
  ASSERT_EQ(engine_->SetToKey(table_, 1, true, 0, 0, rid.data()), 0);
  EXPECT_EQ(next(), "D");
  // In record-id order the key must be given directly, as the third argument says; with false the
  // engine would have to take it from a record, and it refuses.
  EXPECT_EQ(engine_->SetToKey(table_, 0, false, 0, 0, rid.data()), kErrorBadIndexType);
  EXPECT_EQ(engine_->SetToKey(table_, 2, true, 0, 0, rid.data()), kErrorInvalidParameter);
}

}  // namespace
}  // namespace jzserver
