// Build-time generator of the message-table resources: reads the text sources of the eight
// tables, checks them, and writes each table in the STR0 layout, plus one C++ source that
// registers all of them (RegisterMessageTableResources) as resources of the program's own module.
//
// Usage: strtab_gen <strings directory> <output directory>
// Writes <output directory>/<TABLE>.bin for every table and <output directory>/resources_gen.cpp.
// Exits with status 1 and a message on standard error for the first problem found; nothing that
// fails a check is written.
//
// Text sources: <TABLE>.txt and, for tables with texts known by id only, <TABLE>.filler.txt.
// One row a line, "id<TAB>text", the text verbatim (no quoting, no escapes); empty lines and lines
// starting with '#' are ignored. Texts are printable ASCII without leading or trailing blanks.
//
// STR0 layout (all integers signed 32-bit little-endian):
//   "STR0"; Count; Count entries of (Id, TextOffset from the start, TextLength in UTF-16 units),
//   ids strictly ascending; then the texts as UTF-16LE, back to back, with no terminators.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct IdRange {
  std::int32_t first;
  std::int32_t last;
};

struct TableDef {
  const char* name;
  std::int32_t min_id;  // the table's id range
  std::int32_t max_id;
  int rows;                  // exact number of rows
  std::vector<IdRange> ids;  // when not empty: the exact id set
};

// The BDE-style table: category byte x 256 + error number, with its exact rows.
const std::vector<IdRange> kBdeIds = {
    {8449, 8459},   {8705, 8715},   {8961, 8963},   {8965, 8969},   {9217, 9222},   {9473, 9496},
    {9498, 9501},   {9729, 9751},   {9985, 10056},  {10058, 10066}, {10241, 10260}, {10497, 10504},
    {10753, 10772}, {11009, 11021}, {11023, 11030}, {11041, 11043}, {11047, 11047}, {11058, 11061},
    {11108, 11113}, {11265, 11275}, {11277, 11278}, {11521, 11522}, {11777, 11898}, {11926, 11937},
    {11946, 11961}, {12033, 12040}, {12289, 12294}, {12545, 12550}, {12801, 12807}, {12809, 12812},
    {13057, 13062}, {13313, 13315}, {13569, 13582}, {13584, 13594}, {15360, 15363}, {15366, 15372},
    {15379, 15379}, {15392, 15394}, {15409, 15409}, {15411, 15413}, {15421, 15433}, {15440, 15449},
    {15456, 15463}, {15479, 15481}, {15488, 15489}, {15504, 15505}, {15508, 15508}, {15511, 15511},
    {15514, 15514}, {15520, 15522}, {15570, 15570},
};

const std::vector<IdRange> kServerIds = {
    {0, 10},    {32, 37},   {48, 54},   {64, 66},   {80, 88},
    {112, 113}, {115, 115}, {144, 153}, {160, 180}, {182, 200},
};

const std::vector<TableDef> kTables = {
    {"JZSRMGR_STRINGS", 1, 6, 6, {}},
    {"JZ_GENERAL_STRINGS", 114, 434, 58, {}},
    {"JZ_BDE_ERROR_STRINGS", 8449, 15570, 545, kBdeIds},
    {"JZ_WINSOCK_ERROR_STRINGS", 10004, 11004, 51, {}},
    {"JZ_CLIENT_STRINGS", 1008, 1106, 23, {}},
    {"JZ_DATASET_ERROR_STRINGS", 54528, 54588, 61, {}},
    {"JZ_SERVER_CMP_STRINGS", 1280, 1290, 11, {}},
    {"JZ_SERVER_STRINGS", 0, 200, 89, kServerIds},
};

class GenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Row {
  std::int32_t id;
  std::string text;
  std::string where;  // file:line, for messages
};

std::string Where(const fs::path& file, int line) {
  return file.filename().string() + ":" + std::to_string(line);
}

// Parses a decimal id; only digits, no sign, no blanks, within int32.
std::optional<std::int32_t> ParseId(const std::string& s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

void ReadRows(const fs::path& file, std::vector<Row>& rows) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw GenError(file.filename().string() + ": cannot be read");
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string where = Where(file, number);
    if (line.empty() || line[0] == '#') continue;
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) throw GenError(where + ": expected id<TAB>text");
    const std::optional<std::int32_t> id = ParseId(line.substr(0, tab));
    if (!id) throw GenError(where + ": the id is not a decimal number");
    std::string text = line.substr(tab + 1);
    if (text.empty()) throw GenError(where + ": empty text");
    for (unsigned char c : text) {
      // Tabs, carriage returns and anything outside printable ASCII are refused: the texts are
      // stored as one UTF-16 unit per character and shown as they are.
      if (c < 0x20 || c > 0x7E) {
        char code[8];
        std::snprintf(code, sizeof code, "0x%02X", c);
        throw GenError(where + ": character " + code + " is not printable ASCII");
      }
    }
    if (text.front() == ' ' || text.back() == ' ') throw GenError(where + ": leading or trailing blank");
    rows.push_back(Row{*id, std::move(text), where});
  }
}

std::set<std::int32_t> Expand(const std::vector<IdRange>& ranges) {
  std::set<std::int32_t> ids;
  for (const IdRange& r : ranges)
    for (std::int32_t id = r.first; id <= r.last; ++id) ids.insert(id);
  return ids;
}

// Reads and checks one table; returns its rows sorted by id.
std::vector<Row> LoadTable(const TableDef& def, const fs::path& dir) {
  std::vector<Row> rows;
  ReadRows(dir / (std::string(def.name) + ".txt"), rows);
  const fs::path filler = dir / (std::string(def.name) + ".filler.txt");
  if (fs::exists(filler)) ReadRows(filler, rows);

  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    if (row.id < def.min_id || row.id > def.max_id) {
      throw GenError(row.where + ": id " + std::to_string(row.id) + " is outside " + def.name + " (" +
                     std::to_string(def.min_id) + "-" + std::to_string(def.max_id) + ")");
    }
    if (i > 0 && rows[i - 1].id == row.id) {
      throw GenError(row.where + ": id " + std::to_string(row.id) + " already given at " + rows[i - 1].where);
    }
  }
  if (static_cast<int>(rows.size()) != def.rows) {
    throw GenError(std::string(def.name) + ": " + std::to_string(rows.size()) + " rows, expected " +
                   std::to_string(def.rows));
  }
  if (!def.ids.empty()) {
    const std::set<std::int32_t> expected = Expand(def.ids);
    for (const Row& row : rows) {
      if (expected.count(row.id) == 0)
        throw GenError(row.where + ": id " + std::to_string(row.id) + " is not a row of " + def.name);
    }
    // Equal sizes and no stray ids mean every expected id is present.
  }
  return rows;
}

void PutInt32(std::vector<unsigned char>& out, std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

std::vector<unsigned char> Encode(const std::vector<Row>& rows) {
  std::vector<unsigned char> out;
  out.insert(out.end(), {'S', 'T', 'R', '0'});
  const auto count = static_cast<std::int64_t>(rows.size());
  std::int64_t offset = 8 + 12 * count;
  std::int64_t total = offset;
  for (const Row& row : rows) total += 2 * static_cast<std::int64_t>(row.text.size());
  if (total > INT32_MAX) throw GenError("table too large for 32-bit offsets");
  PutInt32(out, static_cast<std::int32_t>(count));
  for (const Row& row : rows) {
    PutInt32(out, row.id);
    PutInt32(out, static_cast<std::int32_t>(offset));
    PutInt32(out, static_cast<std::int32_t>(row.text.size()));
    offset += 2 * static_cast<std::int64_t>(row.text.size());
  }
  for (const Row& row : rows) {
    for (char c : row.text) {
      out.push_back(static_cast<unsigned char>(c));
      out.push_back(0);
    }
  }
  return out;
}

void WriteFile(const fs::path& path, const std::string& contents) {
  // Written beside and renamed, so an interrupted run never leaves a half file that looks current.
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw GenError(path.string() + ": cannot be written");
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (!out) throw GenError(path.string() + ": cannot be written");
  }
  fs::rename(temp, path);
}

std::string CppSource(const std::vector<std::pair<std::string, std::vector<unsigned char>>>& tables) {
  std::ostringstream s;
  s << "// Generated by strtab_gen from resources/strings; do not edit.\n"
       "#include \"resources/program_resources.h\"\n\n"
       "#include <iterator>\n#include <mutex>\n\n"
       "#include \"platform/resources.h\"\n\n"
       "namespace {\n\n";
  for (const auto& [name, bytes] : tables) {
    s << "const unsigned char k" << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i % 16 == 0) s << "\n   ";
      char hex[8];
      std::snprintf(hex, sizeof hex, " 0x%02X,", bytes[i]);
      s << hex;
    }
    s << "\n};\n\n";
  }
  s << "const ResourceEntry kEntries[] = {\n";
  for (const auto& [name, bytes] : tables)
    s << "    {\"" << name << "\", RT_RCDATA, k" << name << ", sizeof k" << name << "},\n";
  s << "};\n\n"
       "}  // namespace\n\n"
       "void RegisterMessageTableResources() {\n"
       "  static std::once_flag once;\n"
       "  std::call_once(once, [] { RegisterResources(kEntries, std::size(kEntries)); });\n"
       "}\n";
  return s.str();
}

void Run(const fs::path& strings_dir, const fs::path& out_dir) {
  // Every source file must belong to a table, so a misnamed file cannot go unnoticed.
  std::set<std::string> known;
  for (const TableDef& def : kTables) {
    known.insert(std::string(def.name) + ".txt");
    known.insert(std::string(def.name) + ".filler.txt");
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(strings_dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".txt" && known.count(name) == 0)
      throw GenError(name + ": not the source of any message table");
  }

  std::vector<std::pair<std::string, std::vector<unsigned char>>> tables;
  for (const TableDef& def : kTables) tables.emplace_back(def.name, Encode(LoadTable(def, strings_dir)));

  fs::create_directories(out_dir);
  for (const auto& [name, bytes] : tables)
    WriteFile(out_dir / (name + ".bin"), std::string(bytes.begin(), bytes.end()));
  WriteFile(out_dir / "resources_gen.cpp", CppSource(tables));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: strtab_gen <strings directory> <output directory>\n";
    return 2;
  }
  try {
    Run(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "strtab_gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
