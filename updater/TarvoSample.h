#pragma once
// The sample Tarvo database at version 3.11: every table and field the updater reads or writes,
// with rows that show what each batch operation and migration does at its edges. It is built
// through the engine as any client builds tables (CreateTable with a data dictionary, then a
// table to append the rows), so it lives on whatever server the database is open on.
//
// Two shops share one layout: shop "0001" holds the main sample; shop "0002" is the target of the
// reclassification dialog, with the same item cards in other letter case, other groups, one card
// missing and one of its own. Text is given here in UTF-8; the records hold it in the ANSI page.

#include <string>
#include <vector>

#include "classlib/variants.h"

class TjzDatabase;

namespace tarvo {

// One field: its name, engine type code (0 Boolean, 7 int16, 11 double, 15 date, 46 short
// string ...) and units (maximum characters of a string, else 0).
struct SampleField {
  std::string name;
  int type = 0;
  int units = 0;
  bool required = false;
};

// One index after the sequential index 0: its key fields by number, ascending, in file 0.
struct SampleIndex {
  std::string name;
  std::string description;
  std::vector<int> fields;
  bool allow_dups = true;
  bool case_insensitive = true;
};

// One table: its layout and its rows, each row one value a field in field order (Null for a
// null field; dates are Variant::Date).
struct SampleTable {
  std::string name;
  std::vector<SampleField> fields;
  std::vector<SampleIndex> indexes;
  std::vector<std::vector<Variant>> rows;

  // The field's number, or -1.
  int FieldNo(const std::string& field) const;
  // The value of a field in row r. REQUIRES: the field exists, r < rows.size().
  const Variant& Value(std::size_t r, const std::string& field) const;
};

enum class SampleShop { k0001, k0002 };

struct SampleOptions {
  SampleShop shop = SampleShop::k0001;
  // URT0000 with its case-insensitive index "KOD" on URT_KOD (the key path of a look-up), or
  // without any index (a look-up goes through a filter).
  bool urt_kod_index = true;
  // DPR0001 and KAL0000 present with rows, as a database where a migration already ran once.
  bool migration_tables = false;
  // The last item of SOR0001 carries a null VAT rate (the VAT change stops there).
  bool null_vat_item = true;
  // The first record of VLA0000.
  std::string version = "3.11";
  // Only these tables (names as in SampleTables, any letter case); empty: every table.
  std::vector<std::string> only;
};

// The sample's tables under the options, in the order they are built: Org0000, VLA0000,
// SOR0001, SKL0001, EXT0001, EXP0001, INT0001, CIS0001, URT0000, then the document tables
// (all of the 48 but PBL0001 and PBP0001, which the 4.01 step creates), then DPR0001 and
// KAL0000 when asked for. The subset of `only` is not applied here.
std::vector<SampleTable> SampleTables(const SampleOptions& options = {});

// The 48 document tables that clearing the stock empties, in the order it empties them.
const std::vector<std::string>& DocumentTableNames();

// Builds the sample into the open database: each table created anew (an existing one of that
// name is replaced), its rows appended. Raises what the engine raises; a table already built
// stays.
void BuildSample(TjzDatabase& database, const SampleOptions& options = {});

// Builds one table (as SampleTables gives it, or changed by the caller) into the open database:
// created anew, its rows appended. Raises what the engine raises.
void BuildSampleTable(TjzDatabase& database, const SampleTable& table);

// Connects to the server (TCP/IP, "Name@address"; the empty user name), opens the alias and
// builds the sample into it, then closes the connection again. Raises what the engine raises.
void BuildSampleOnServer(const std::string& server_name, const std::string& alias,
                         const SampleOptions& options = {});

}  // namespace tarvo
