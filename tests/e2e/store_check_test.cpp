// End to end: `jazmer-server --check DIR` over a data directory whose store files the table store
// wrote, sound and then damaged.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/jzllerrc.h"
#include "server/tablestore.h"
#include "tests/server/table_fixture.h"
#include "tests/support/remote_client.h"
#include "tests/support/server_process.h"

namespace {

using e2e::RunResult;
using e2e::RunServerProgram;
using jztest::TempDir;

// A store file with the goods table and enough records to fill many pages, closed (so its log is
// folded back into it).
void MakeStore(const std::string& path) {
  auto catalog = std::make_shared<jzserver::StoreCatalog>(path);
  jzserver::TableStore store(catalog);
  const jzserver::StoredTable t = store.CreateTable("Zbozi", jzserver::GoodsDictionary());
  for (int i = 0; i < 600; ++i) {
    std::vector<std::uint8_t> r =
        jzserver::GoodsRecord({0, "K" + std::to_string(i), "nazev " + std::to_string(i), i * 1.5, i % 7});
    store.Insert(t, r);
  }
}

void WriteConfig(const TempDir& dir) {
  std::ofstream(dir.File("jazmer-server.ini")) << "[aliases]\nSklad = sklad.jzdb\nNovy = novy.jzdb\n";
}

TEST(StoreCheckTest, ASoundDirectoryPassesAndADamagedCopyIsReportedWithAFailingStatus) {
  TempDir dir;
  WriteConfig(dir);
  MakeStore(dir.File("sklad.jzdb"));

  RunResult sound = RunServerProgram({"--check", dir.path()});
  EXPECT_EQ(sound.exit_code, 0) << sound.out << sound.err;
  EXPECT_EQ(sound.out,
            "Sklad (sklad.jzdb): sound\n"
            "Novy (novy.jzdb): not made yet\n"
            "jazmer-server: 2 aliases checked, 0 damaged\n");
  // The check changed nothing: no file was made for the alias that has none.
  EXPECT_FALSE(std::filesystem::exists(dir.File("novy.jzdb")));

  // A copy whose pages in the middle of the file are overwritten.
  TempDir copy;
  WriteConfig(copy);
  std::filesystem::copy_file(dir.File("sklad.jzdb"), copy.File("sklad.jzdb"));
  const auto size = std::filesystem::file_size(copy.File("sklad.jzdb"));
  ASSERT_GT(size, 16u * 4096u);
  {
    std::fstream f(copy.File("sklad.jzdb"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size / 2 / 4096 * 4096));
    const std::string junk(3 * 4096, '\x5A');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  RunResult damaged = RunServerProgram({"--check", copy.path()});
  EXPECT_EQ(damaged.exit_code, 1) << damaged.out << damaged.err;
  EXPECT_EQ(damaged.out.rfind("Sklad (sklad.jzdb): damaged\n  ", 0), 0u) << damaged.out;
  EXPECT_NE(
      damaged.out.find("\nNovy (novy.jzdb): not made yet\njazmer-server: 2 aliases checked, 1 damaged\n"),
      std::string::npos)
      << damaged.out;

  // A file that is no store at all.
  std::ofstream(copy.File("sklad.jzdb"), std::ios::trunc) << "not a database, only text\n";
  RunResult garbage = RunServerProgram({"--check", copy.path()});
  EXPECT_EQ(garbage.exit_code, 1) << garbage.out;
  EXPECT_EQ(garbage.out.rfind("Sklad (sklad.jzdb): damaged\n  the file's list of tables cannot be read: ", 0),
            0u)
      << garbage.out;

  // A directory that is not there is a usage error.
  RunResult missing = RunServerProgram({"--check", dir.File("nowhere")});
  EXPECT_EQ(missing.exit_code, 2);
}

// The names in a directory, sorted.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A user of its own for the tests that run the server as another user than the files' owner
// (the tests run as root, who may write anything).
constexpr int kOtherUser = 65534;

// The check changes nothing where it looks: no log or shared-memory file beside a store it read,
// also in a directory it may not write (the files root's, 0644 in a 0755 directory, the check run
// as another user).
TEST(StoreCheckTest, TheCheckLeavesTheDirectoryAsItWasAlsoWhereItMayNotWrite) {
  TempDir dir;
  WriteConfig(dir);
  MakeStore(dir.File("sklad.jzdb"));
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const std::vector<std::string> before = Listing(dir.path());
  ASSERT_EQ(before, (std::vector<std::string>{"jazmer-server.ini", "sklad.jzdb"}));
  const std::string sound =
      "Sklad (sklad.jzdb): sound\n"
      "Novy (novy.jzdb): not made yet\n"
      "jazmer-server: 2 aliases checked, 0 damaged\n";
  for (int user : {-1, kOtherUser}) {
    SCOPED_TRACE(user == -1 ? "as the owner" : "as another user");
    jztest::ChildOptions options;
    options.argv = {e2e::ServerProgram(), "--check", dir.path()};
    options.uid = options.gid = user;
    const jztest::ProgramResult run = jztest::RunProgram(options);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err << run.why;
    EXPECT_EQ(run.out, sound);
    EXPECT_EQ(Listing(dir.path()), before);
  }
}

// A server that may not write its data file (root's 0644, in a 0755 directory) opens it for
// reading: a read-only open reads its records, a read-write open is refused with 10763; and it
// leaves no file beside it.
TEST(StoreCheckTest, AFileTheServerMayNotWriteOpensReadOnlyAndReads) {
  e2e::ServerProcess server(
      e2e::TestAddress(7),
      "[server]\nallow_empty_user = yes\nsame_machine = no\n[aliases]\nTarvo = sklad.jzdb\n", {}, kOtherUser);
  std::string why;
  ASSERT_TRUE(server.WaitReady(&why)) << why;
  MakeStore(server.DataDir() + "/sklad.jzdb");
  const std::vector<std::string> before = Listing(server.DataDir());
  {
    e2e::RemoteEngine remote(server, e2e::Link::kTcpIp);
    TjzHandle client = 0, session = 0, db = 0;
    ASSERT_EQ(remote.engine().AddClient(client, "", "", e2e::kEngineTimeout, 0), 0);
    ASSERT_EQ(remote.engine().AddSession(client, e2e::kEngineTimeout, session), 0);
    EXPECT_EQ(remote.engine().OpenDatabase(client, "Tarvo", 1, 1, e2e::kEngineTimeout, db),
              kErrorTableReadOnly);
    ASSERT_EQ(remote.engine().OpenDatabase(client, "Tarvo", 0, 1, e2e::kEngineTimeout, db), 0);
    TMemoryStream reply;
    TjzHandle cursor = 0;
    ASSERT_EQ(
        remote.engine().OpenTableCursor(db, "Zbozi", 0, "Kod", 0, 0, 1, e2e::kEngineTimeout, cursor, &reply),
        0);
    std::int32_t count = 0;
    EXPECT_EQ(remote.engine().GetTableRecordCount(cursor, count), 0);
    EXPECT_EQ(count, 600);
    EXPECT_EQ(remote.engine().CloseServerCursor(cursor), 0);
  }
  EXPECT_EQ(Listing(server.DataDir()), before);
}

}  // namespace
