// End to end: `jazmer-server --check DIR` over a data directory whose store files the table store
// wrote, sound and then damaged.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "server/tablestore.h"
#include "tests/support/server_process.h"
#include "tests/server/table_fixture.h"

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

}  // namespace
