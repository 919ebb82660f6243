#include "server/engmsg.h"

#include <gtest/gtest.h>

#include "platform/bytes.h"
#include "server/srvengine.h"
#include "tests/support/reply_recorder.h"
#include "tests/server/table_fixture.h"

namespace jzserver {
namespace {

constexpr TjzClientID kLink = 0x80000001u;
constexpr TjzClientID kOtherLink = 0x80000002u;

// Request records written out by hand from the message tables.
struct Rec {
  Bytes b;
  Rec& I(std::int32_t v) {
    const std::size_t at = b.size();
    b.resize(at + 4);
    jzbytes::PutI32(b.data() + at, v);
    return *this;
  }
  Rec& B(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // A short string in a field of `width` bytes: length byte, characters, zeros.
  Rec& S(const std::string& s, std::size_t width) {
    b.push_back(static_cast<std::uint8_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    b.resize(b.size() + width - 1 - s.size(), 0);
    return *this;
  }
  Rec& Raw(const Bytes& bytes) {
    b.insert(b.end(), bytes.begin(), bytes.end());
    return *this;
  }
};

class EngineMessagesTest : public testing::Test {
 protected:
  EngineMessagesTest()
      : handler_(new TjzServerCommandHandler(nullptr)),
        table_(new TjzMessageTablePlugin(nullptr)),
        transport_(new ReplyRecorder()) {
    EngineSettings settings;
    settings.data_dir = dir_.path();
    settings.aliases = {{"TARVO", "tarvo.jzdb"}};
    settings.log = [this](const std::string& line) { log_.push_back(line); };
    engine_.reset(new TjzStoreServerEngine(nullptr, settings));
    AddEngineRoutines(*table_, *engine_);
    table_->SetCommandHandler(handler_.get());
  }
  ~EngineMessagesTest() override {
    table_.reset();
    if (TjzBaseTransport::CurrentTransport() == transport_.get()) transport_.reset();
  }

  ReplyRecorder::Sent Call(std::int32_t msg, const Rec& r, TjzClientID link = kLink) {
    transport_->sent.clear();
    transport_->Deliver(*handler_, msg, r.b, link);
    EXPECT_EQ(transport_->sent.size(), 1u);
    return transport_->sent.empty() ? ReplyRecorder::Sent{} : transport_->sent[0];
  }
  std::int32_t Id(const ReplyRecorder::Sent& s) {
    EXPECT_EQ(s.error_code, 0);
    EXPECT_GE(s.data.size(), 4u);
    return s.data.size() >= 4 ? jzbytes::GetI32(s.data.data()) : 0;
  }

  // A session, TARVO open read-write, the goods table made and a cursor on it; its id.
  std::int32_t OpenGoods(TjzClientID link = kLink) {
    Id(Call(512, Rec().I(5000), link));
    db_ = Id(Call(256, Rec().S("tarvo", 32).B(1).B(1).I(5000), link));
    if (link == kLink) {
      const ReplyRecorder::Sent made =
          Call(1300, Rec().I(db_).B(1).S("Zbozi", 32).Raw(GoodsDictionary()), link);
      EXPECT_EQ(made.error_code, 0);
    }
    const ReplyRecorder::Sent open =
        Call(1280, Rec().I(db_).S("Zbozi", 32).S("Kod", 32).I(0).B(1).B(1).I(5000), link);
    return Id(open);
  }

  ScratchDir dir_;
  std::vector<std::string> log_;
  Owned<TjzServerCommandHandler> handler_;
  Owned<TjzMessageTablePlugin> table_;
  Owned<ReplyRecorder> transport_;
  Owned<TjzStoreServerEngine> engine_;
  std::int32_t db_ = 0;
};

TEST_F(EngineMessagesTest, RecordsTravelAsTheMessageTablesLayThemOut) {
  const std::int32_t cursor = OpenGoods();
  // 1280's reply: cursor id, the dictionary stream as sent, the index id.
  const ReplyRecorder::Sent open = Call(1280, Rec().I(db_).S("ZBOZI", 32).S("", 32).I(2).B(0).B(1).I(0));
  const Bytes dict = GoodsDictionary();
  ASSERT_EQ(open.data.size(), 4 + dict.size() + 4);
  EXPECT_EQ(Bytes(open.data.begin() + 4, open.data.end() - 4), dict);
  EXPECT_EQ(jzbytes::GetI32(open.data.data() + open.data.size() - 4), 2);
  // 1299: the dictionary alone.
  EXPECT_EQ(Call(1299, Rec().I(db_).S("zbozi", 32)).data, dict);

  // 2053: cursor, record length, bookmark size, lock type, record.
  const Bytes record = GoodsRecord({0, "A1", "", 2.5, 7});
  EXPECT_EQ(Call(2053, Rec().I(cursor).I(49).I(36).B(0).Raw(record)).error_code, 0);
  // 2048 gives the record as stored: the server numbered the auto-increment field.
  Bytes expected = record;
  jzbytes::PutI32(expected.data(), 1);
  expected[48] &= 0xFE;
  EXPECT_EQ(Call(2048, Rec().I(cursor).I(49).I(36).B(0)).data, expected);
  // A record length of 0: the move, no data.
  EXPECT_EQ(Call(1792, Rec().I(cursor)).error_code, 0);
  const ReplyRecorder::Sent moved = Call(2049, Rec().I(cursor).I(0).I(0).B(0));
  EXPECT_EQ(moved.error_code, 0);
  EXPECT_TRUE(moved.data.empty());
  // 1795: index u32, record id i64, table id u32, 8 zero bytes, the key (KOD, then its null bits).
  const ReplyRecorder::Sent mark = Call(1795, Rec().I(cursor).I(36));
  ASSERT_EQ(mark.data.size(), 36u);
  EXPECT_EQ(jzbytes::GetU32(mark.data.data()), 1u);
  EXPECT_EQ(jzbytes::GetI64(mark.data.data() + 4), 1);
  EXPECT_EQ(Bytes(mark.data.begin() + 16, mark.data.begin() + 24), Bytes(8, 0));
  EXPECT_EQ(Bytes(mark.data.begin() + 24, mark.data.end()), (Bytes{2, 'A', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // 1303: I count.
  EXPECT_EQ(Call(1303, Rec().I(cursor)).data, (Bytes{1, 0, 0, 0}));
  // 771 of an unknown task: 28 status bytes, complete 0, found 0.
  const ReplyRecorder::Sent task = Call(771, Rec().I(77));
  EXPECT_EQ(task.error_code, 0);
  EXPECT_EQ(task.data, Bytes(30, 0));
  // 258: one 252-byte record: S32 alias, S220 file.
  const ReplyRecorder::Sent aliases = Call(258, Rec());
  EXPECT_EQ(aliases.data, Rec().S("TARVO", 32).S("tarvo.jzdb", 220).b);
}

TEST_F(EngineMessagesTest, LengthsAndIdsThatDoNotFitAreRefusedAndChangeNothing) {
  const std::int32_t cursor = OpenGoods();
  const Bytes record = GoodsRecord({0, "A1", "", 2.5, 7});
  ASSERT_EQ(Call(2053, Rec().I(cursor).I(49).I(36).B(0).Raw(record)).error_code, 0);
  // A record length other than the table's, at its edges and far beyond.
  for (std::int32_t length : {48, 50}) {
    Bytes longer = record;
    longer.resize(static_cast<std::size_t>(length), 0);
    EXPECT_EQ(Call(2053, Rec().I(cursor).I(length).I(36).B(0).Raw(longer)).error_code, 9986) << length;
    EXPECT_EQ(Call(2049, Rec().I(cursor).I(length).I(36).B(0)).error_code, 9986);
  }
  // A length that claims more than came: the record does not fit its message.
  EXPECT_EQ(Call(2053, Rec().I(cursor).I(0x7FFFFFFF).I(36).B(0).Raw(record)).error_code, 10043);
  EXPECT_EQ(Call(2053, Rec().I(cursor).I(-1).I(36).B(0)).error_code, 10043);
  EXPECT_EQ(Call(2049, Rec().I(cursor).I(49)).error_code, 10043);
  // Bookmark sizes other than the index's.
  EXPECT_EQ(Call(1795, Rec().I(cursor).I(35)).error_code, 9986);
  EXPECT_EQ(Call(1796, Rec().I(cursor).I(37).Raw(Bytes(37, 0))).error_code, 9986);
  // A key that is not the index's length (direct) or the record's.
  EXPECT_EQ(Call(2056, Rec().I(cursor).B(1).I(1).I(0).I(49).I(13).I(36).Raw(Bytes(13, 0))).error_code, 9986);
  // Another link's cursor, or one that never was.
  EXPECT_EQ(Call(1303, Rec().I(cursor), kOtherLink).error_code, 9990);
  EXPECT_EQ(Call(1303, Rec().I(cursor + 1000)).error_code, 9990);
  // A filter block whose length word is not what came.
  EXPECT_EQ(Call(1804, Rec().I(cursor).I(0).Raw({2, 0, 12, 0, 0, 0, 0, 0, 0, 0})).error_code, 10050);
  // Nothing of it changed the table.
  EXPECT_EQ(Call(1303, Rec().I(cursor)).data, (Bytes{1, 0, 0, 0}));
}

TEST_F(EngineMessagesTest, ALinkThatGoesFreesWhatItsClientHeld) {
  const std::int32_t mine = OpenGoods();
  ASSERT_EQ(Call(2053, Rec().I(mine).I(49).I(36).B(0).Raw(GoodsRecord({0, "A", "", 1, 1}))).error_code, 0);
  const std::int32_t theirs = OpenGoods(kOtherLink);
  ASSERT_EQ(Call(2049, Rec().I(theirs).I(49).I(36).B(2), kOtherLink).error_code, 0);
  EXPECT_EQ(Call(2048, Rec().I(mine).I(49).I(36).B(2)).error_code, 10241);
  engine_->LinkGone(kOtherLink);
  EXPECT_EQ(Call(2048, Rec().I(mine).I(49).I(36).B(2)).error_code, 0);
}

TEST_F(EngineMessagesTest, RequestsThatNameServerFilesAreRefused) {
  OpenGoods();
  EXPECT_EQ(Call(260, Rec().S("X", 32).S("/etc", 220).B(0)).error_code, 12289);
  EXPECT_EQ(Call(264, Rec().S("X", 32).S("/etc", 220).B(0)).error_code, 12289);
  EXPECT_EQ(Call(267, Rec().I(0).S("TARVO", 32).S("X", 32).S("/etc", 220).B(0)).error_code, 12289);
  EXPECT_EQ(Call(261, Rec().S("/etc/x", 220).B(1).B(1).I(0)).error_code, 12289);
  EXPECT_EQ(Call(1543, Rec().I(0).S("/etc/passwd", 256)).error_code, 12289);
  EXPECT_EQ(log_.size(), 5u);
}

}  // namespace
}  // namespace jzserver
