// The layers of docs/architecture.md, and the order of the engine's units, checked against every
// #include of the source tree: a lower layer never includes a higher one, an engine unit
// includes only the units before it, and a unit's test seams reach no other product file.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What each folder may include (besides itself). tests/ may include anything.
const std::map<std::string, std::set<std::string>> kMayInclude = {
    {"platform", {}},
    {"classlib", {"platform"}},
    {"classlib/forms", {"platform", "classlib"}},
    {"classlib/forms/qt", {"platform", "classlib", "classlib/forms"}},
    {"resources", {"platform"}},
    {"engine", {"platform", "classlib", "classlib/forms", "resources"}},
    {"engine-storage", {"platform", "classlib", "classlib/forms", "resources", "engine"}},
    {"updater",
     {"platform", "classlib", "classlib/forms", "classlib/forms/qt", "resources", "engine",
      "engine-storage"}},
    {"server", {"platform", "classlib", "resources", "engine", "engine-storage"}},
    {"bench", {"platform", "classlib", "resources", "engine", "engine-storage", "server"}},
};

// The engine's units, each only after the units its header and implementation include.
const std::vector<std::string> kEngineUnits = {
    "jzcodetab", "jzllerrc", "jzllexcp", "jzllbase", "jzsrmgr",  "jzclbase", "jzdbbase", "jzllcomp",
    "jzlllog",   "jzllthrd", "jzllwsck", "jzstdate", "jzlldict", "jzdbcnv",  "jzdbfilt", "jzhash",
    "jzllcoll",  "jzdtmsgq", "jzllreq",  "jzllcomm", "jzlleng",  "jzcltbrg", "jzclrec",  "jzsrintm",
    "jzclreng",  "jzllprot", "jzclcfg",  "jzlllgcy", "jzlogdlg", "jzsrvdlg", "jzdb",     "jzinit",
};

// Where a unit's implementation (never its header) reaches a later unit, and why.
const std::set<std::pair<std::string, std::string>> kImplementationReachesLater = {
    // The engine's exceptions take their texts from the message tables of these units.
    {"jzllexcp", "jzsrmgr"},
    {"jzllexcp", "jzclbase"},
    {"jzllexcp", "jzdbbase"},
    // A component logs through the log unit, whose log is itself a component.
    {"jzllcomp", "jzlllog"},
};

struct Include {
  std::string file;  // from the source root, as "engine/jzllbase.cpp"
  int line;
  std::string target;  // as written between the quotes
};

// The folder of the rules a source file or include target belongs to, or "" for none.
std::string LayerOf(const std::string& path) {
  if (path.rfind("classlib/forms/qt/", 0) == 0) return "classlib/forms/qt";
  if (path.rfind("classlib/forms/", 0) == 0) return "classlib/forms";
  const std::string top = path.substr(0, path.find('/'));
  if (top == "tests" || kMayInclude.count(top) != 0) return top;
  return "";
}

// The engine unit of a file of engine/: its name up to the first '_' or '.'.
std::string UnitOf(const std::string& path) {
  const std::string name = path.substr(path.rfind('/') + 1);
  return name.substr(0, name.find_first_of("_."));
}

int UnitIndex(const std::string& unit) {
  auto it = std::find(kEngineUnits.begin(), kEngineUnits.end(), unit);
  return it == kEngineUnits.end() ? -1 : static_cast<int>(it - kEngineUnits.begin());
}

// Inside engine/: a unit includes only the units before it, but for the references named.
std::string UnitOrderViolation(const Include& include) {
  const std::string unit = UnitOf(include.file);
  const std::string used = UnitOf(include.target);
  const int at = UnitIndex(unit);
  const int used_at = UnitIndex(used);
  if (at < 0) return "the engine unit " + unit + " is not in the units' order";
  if (used_at < 0) return "the engine unit " + used + " is not in the units' order";
  const bool implementation = fs::path(include.file).extension() == ".cpp";
  if (used_at > at && !(implementation && kImplementationReachesLater.count({unit, used}) != 0))
    return "the unit " + unit + " includes the later unit " + used;
  return "";
}

// A unit's test seams (unit_testing.h) are for tests; of the product, only the files of that
// unit itself (unit.cpp, unit_part.cpp) include them, to define what they declare.
std::string TestingHeaderViolation(const Include& include) {
  static const std::string kSuffix = "_testing.h";
  const std::string& target = include.target;
  if (target.size() <= kSuffix.size() ||
      target.compare(target.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return "";
  const fs::path header(target);
  const fs::path file(include.file);
  const std::string unit =
      header.filename().string().substr(0, header.filename().string().size() - kSuffix.size());
  const std::string name = file.filename().string();
  const bool own_unit = file.parent_path() == header.parent_path() && file.extension() == ".cpp" &&
                        (name == unit + ".cpp" || name.rfind(unit + "_", 0) == 0);
  return own_unit ? "" : "only tests and the unit itself include its test seams";
}

// What the rules find wrong with one include; empty when it keeps them.
std::string Violation(const Include& include) {
  const std::string from = LayerOf(include.file);
  const std::string to = LayerOf(include.target);
  if (from == "tests" || to.empty()) return "";  // tests use anything; headers from outside aside
  if (to == "tests") return "only tests include tests";
  if (std::string why = TestingHeaderViolation(include); !why.empty()) return why;
  if (from == "engine" && to == "engine") return UnitOrderViolation(include);
  if (to != from && kMayInclude.at(from).count(to) == 0) return from + " may not include " + to;
  return "";
}

// The target of a line `#include "target"`, or "" for any other line.
std::string QuotedInclude(const std::string& line) {
  std::size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos || line[at] != '#') return "";
  at = line.find_first_not_of(" \t", at + 1);
  if (at == std::string::npos || line.compare(at, 7, "include") != 0) return "";
  at = line.find_first_not_of(" \t", at + 7);
  if (at == std::string::npos || line[at] != '"') return "";
  const std::size_t end = line.find('"', at + 1);
  return end == std::string::npos ? "" : line.substr(at + 1, end - at - 1);
}

// Every quoted #include of the files below the source folders.
std::vector<Include> IncludesOfTheTree(const fs::path& root) {
  std::vector<Include> includes;
  for (const std::string top : {"platform", "classlib", "resources", "engine", "engine-storage", "updater",
                                "server", "bench", "tests"}) {
    if (!fs::is_directory(root / top)) continue;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / top)) {
      const std::string extension = entry.path().extension().string();
      if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
      const std::string file = fs::relative(entry.path(), root).generic_string();
      std::ifstream in(entry.path());
      std::string text;
      for (int line = 1; std::getline(in, text); ++line) {
        std::string target = QuotedInclude(text);
        if (target.empty()) continue;
        // An include by the file's own folder names a file beside it.
        if (target.find('/') == std::string::npos)
          target = fs::path(file).parent_path().generic_string() + "/" + target;
        includes.push_back({file, line, target});
      }
    }
  }
  return includes;
}

TEST(LayerRulesTest, EveryIncludeOfTheTreeKeepsTheLayersAndTheUnitsOrder) {
  const std::vector<Include> includes = IncludesOfTheTree(JZ_SOURCE_DIR);
  // The tree was read: the engine's units include each other.
  ASSERT_GT(std::count_if(includes.begin(), includes.end(),
                          [](const Include& i) { return i.file.rfind("engine/", 0) == 0; }),
            100);
  for (const Include& include : includes) {
    const std::string why = Violation(include);
    EXPECT_TRUE(why.empty()) << include.file << ":" << include.line << " includes " << include.target << ": "
                             << why;
  }
}

TEST(LayerRulesTest, WrongIncludesAreFound) {
  struct Case {
    Include include;
    bool kept;
  };
  const Case cases[] = {
      {{"platform/sync.cpp", 1, "platform/kernel.h"}, true},
      {{"platform/sync.cpp", 1, "classlib/system.h"}, false},
      {{"classlib/thread.cpp", 1, "engine/jzllbase.h"}, false},
      {{"classlib/forms/form.cpp", 1, "classlib/classes.h"}, true},
      {{"classlib/classes.cpp", 1, "classlib/forms/form.h"}, false},
      {{"classlib/forms/qt/qtbackend.cpp", 1, "classlib/forms/forms.h"}, true},
      {{"classlib/forms/forms.cpp", 1, "classlib/forms/qt/qtbackend.h"}, false},
      {{"engine/jzlogdlg.cpp", 1, "classlib/forms/qt/qtbackend.h"}, false},
      {{"updater/VCtrlPe.cpp", 1, "classlib/forms/qt/qtbackend.h"}, true},
      {{"engine-storage/jzsrbase.cpp", 1, "engine/jzlldict.h"}, true},
      {{"engine/jzlldict.h", 1, "engine-storage/jzsrbase.h"}, false},
      {{"engine-storage/jzsrbase.cpp", 1, "updater/VCtrlPe.h"}, false},
      {{"server/srvengine.cpp", 1, "engine-storage/jzsrixhl.h"}, true},
      {{"server/srvengine.cpp", 1, "updater/VCtrlPe.h"}, false},
      {{"engine/jzinit.cpp", 1, "resources/program_resources.h"}, true},
      {{"engine/jzllbase.h", 1, "server/server.h"}, false},
      {{"engine/jzllbase.h", 1, "engine-storage/store.h"}, false},
      {{"server/server.cpp", 1, "engine/jzlllgcy.h"}, true},
      {{"server/server.cpp", 1, "classlib/forms/form.h"}, false},
      {{"server/server.cpp", 1, "tests/support/wait.h"}, false},
      {{"tests/engine/x_test.cpp", 1, "server/server.h"}, true},
      // Inside the engine: only earlier units, but for the implementation references named.
      {{"engine/jzlllgcy.cpp", 1, "engine/jzllprot.h"}, true},
      {{"engine/jzllprot_socket.cpp", 1, "engine/jzllprot_internal.h"}, true},
      {{"engine/jzllprot.h", 1, "engine/jzlllgcy.h"}, false},
      {{"engine/jzllexcp.cpp", 1, "engine/jzsrmgr.h"}, true},
      {{"engine/jzllexcp.h", 1, "engine/jzsrmgr.h"}, false},
      {{"engine/jzllbase.cpp", 1, "engine/jzllcomm.h"}, false},
      {{"engine/jznew.cpp", 1, "engine/jzllbase.h"}, false},
      {{"engine/jzclreng.cpp", 1, "engine/jzclrec.h"}, true},
      {{"engine/jzclrec.h", 1, "engine/jzclreng.h"}, false},
      // A unit's test seams: tests and the unit's own files only.
      {{"tests/platform/kernel_test.cpp", 1, "platform/kernel_testing.h"}, true},
      {{"platform/kernel.cpp", 1, "platform/kernel_testing.h"}, true},
      {{"platform/winsock_sockets.cpp", 1, "platform/winsock_testing.h"}, true},
      {{"platform/kernel.h", 1, "platform/kernel_testing.h"}, false},
      {{"platform/sync.cpp", 1, "platform/kernel_testing.h"}, false},
      {{"platform/kernelx.cpp", 1, "platform/kernel_testing.h"}, false},
      {{"engine/jzllcomm.cpp", 1, "engine/jzllbase_testing.h"}, false},
      {{"server/server.cpp", 1, "engine/jzllbase_testing.h"}, false},
      {{"bench/jzllprot_bench.cpp", 1, "engine/jzllprot_testing.h"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.include.file + " -> " + c.include.target);
    EXPECT_EQ(Violation(c.include).empty(), c.kept) << Violation(c.include);
  }
}

}  // namespace
