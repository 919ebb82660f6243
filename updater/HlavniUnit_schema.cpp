// Schema changes of the version migrations: the catalogue of the tables they create and the
// columns they add, the server's dictionary of a table, adding columns by a server restructure
// that the window follows, and creating a table from a dictionary of our own.
#include <algorithm>
#include <optional>
#include <span>

#include "classlib/db.h"
#include "classlib/streams.h"
#include "classlib/strings.h"
#include "classlib/sysutils.h"
#include "engine/jzdb.h"
#include "engine/jzllexcp.h"
#include "engine/jzlldict.h"
#include "platform/bytes.h"
#include "platform/codepage.h"
#include "platform/threads.h"
#include "platform/tick.h"
#include "updater/HlavniUnit.h"

namespace {

constexpr int kNewBlockSize = 8192;
constexpr int kFetchedBlockSize = 4096;

// The task status record: its per cent done at offset 20 (the completion flag comes apart).
constexpr std::size_t kTaskPercentOffset = 20;

bool NameIn(const std::string& name, const std::vector<std::string>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TjzDatabase* DatabaseOf(TjzTable* table) {
  auto* database = dynamic_cast<TjzDatabase*>(table->GetDatabase());
  Assert(database != nullptr, "the table has no database");
  return database;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The catalogue

const TForm1::TSchemaTable TForm1::kTableDPR0001 = {
    "DPR0001",
    {
        {"DPR_FAK", kFieldShortString, 10, true},
        {"DPR_OBC", kFieldShortString, 3, false},
        {"DPR_PRO", kFieldDouble, 0, false},
        {"DPR_OBR", kFieldDouble, 0, false},
    },
    {
        {"DO1", "podle cisla faktury ", {0}, true},
    },
    "Tabulka DPR nelze vytvořit",
};

const TForm1::TSchemaTable TForm1::kTableKAL0000 = {
    "KAL0000",
    {
        {"KAL_TYP", kFieldShortString, 3, true},
        {"KAL_NAC", kFieldShortString, 30, false},
        {"KAL_DOD", kFieldShortString, 7, false},
        {"KAL_SK1", kFieldDouble, 0, false},
        {"KAL_SK2", kFieldDouble, 0, false},
        {"KAL_SK3", kFieldDouble, 0, false},
        {"KAL_MA1", kFieldDouble, 0, false},
        {"KAL_MA2", kFieldDouble, 0, false},
        {"KAL_MA3", kFieldDouble, 0, false},
        {"KAL_MA4", kFieldDouble, 0, false},
        {"KAL_MA5", kFieldDouble, 0, false},
    },
    {
        {"TYP", "podle typu kalkulace", {0}, false},
        {"DOD", "podle dodavatele", {2}, true},
        {"NAC", "podle názvu", {1}, true},
    },
    "Tabulka KAL nelze vytvořit",
};

const TForm1::TSchemaTable TForm1::kTablePBL0001 = {
    "PBL0001",
    {
        {"HLA_DAT", kFieldDate, 0, true},
        {"HLA_DO1", kFieldShortString, 10, false},
        {"HLA_DO2", kFieldShortString, 10, false},
        {"HLA_ODB", kFieldShortString, 7, false},
        {"HLA_ODP", kFieldShortString, 3, false},
        {"HLA_NAC", kFieldShortString, 30, false},
        {"HLA_KDO", kFieldShortString, 30, false},
        {"HLA_EXP", kFieldDate, 0, false},
        {"HLA_EDT", kFieldBoolean, 0, false},
        {"HLA_PRN", kFieldBoolean, 0, false},
        {"HLA_REF", kFieldShortString, 2, false},
        {"HLA_TSK", kFieldInt16, 0, false},
        {"HLA_CEN", kFieldShortString, 1, false},
        {"HLA_SLE", kFieldDouble, 0, false},
    },
    {
        {"DO1", "dle dokladu", {1}, false},
        {"NAC", "dle názvu", {5}, true},
        {"DAT", " dle data", {0}, true},
        {"ODB", " dle odberatele", {3}, true},
        {"DO2", " dle zakazky", {2}, true},
        {"EXP", " dle expirace", {7}, true},
    },
    "Tabulka PBL nelze vytvořit",
};

const TForm1::TSchemaTable TForm1::kTablePBP0001 = {
    "PBP0001",
    {
        // Passed as required; the dictionary stores an auto-increment field as not required.
        {"BLO_RAD", kFieldAutoInc, 0, true},
        {"BLO_DOK", kFieldShortString, 10, false},
        {"BLO_KAV", kFieldShortString, 6, false},
        {"BLO_NAC", kFieldShortString, 30, false},
        {"BLO_ODB", kFieldShortString, 30, false},
        {"BLO_KUS", kFieldDouble, 0, false},
        {"BLO_PC1", kFieldDouble, 0, false},
    },
    {
        {"DO1", "dle dokladu", {1}, true},
        {"KAV", "dle karty", {2}, true},
        {"DOK", " dle dokladu,karty", {1, 2}, true},
    },
    "Tabulka PBP nelze vytvořit",
};

const TForm1::TSchemaColumns TForm1::kColumnsCisKal = {
    {{"CIS_KAL", kFieldInt32, 10, false}},
    true,
};

const TForm1::TSchemaColumns TForm1::kColumnsCis401 = {
    {
        {"CIS_USR", kFieldInt16, 3, false},
        {"CIS_DRH", kFieldInt16, 3, false},
        {"CIS_SKU", kFieldInt16, 3, false},
        {"CIS_PSK", kFieldInt16, 3, false},
        {"CIS_VYR", kFieldInt16, 3, false},
        {"CIS_ODT", kFieldInt16, 3, false},
        {"CIS_PBL", kFieldShortString, 10, false},
        {"CIS_EXP", kFieldDate, 0, false},
    },
    false,
};

const TForm1::TSchemaColumns TForm1::kColumnsSorPbl = {
    {{"SOR_PBL", kFieldDouble, 0, false}},
    false,
};

const TForm1::TSchemaColumns TForm1::kColumnsSor403 = {
    {
        {"SOR_MJK", kFieldDouble, 0, false},
        {"SOR_MJ2", kFieldShortString, 2, false},
    },
    false,
};

// ---------------------------------------------------------------------------------------------
// Dictionaries

std::unique_ptr<TjzDataDictionary> TForm1::BuildDictionary(const TSchemaTable& table) {
  auto dictionary = std::make_unique<TjzDataDictionary>(kNewBlockSize);
  for (const TSchemaField& field : table.fields)
    dictionary->AddField(field.name, "", field.type, field.units, 0, field.required, nullptr);
  for (const TSchemaIndex& index : table.indexes) {
    const std::vector<std::string> helpers(index.key.size());
    dictionary->AddIndex(index.name, index.description, 0, index.key, helpers, index.allow_dups, true, true);
  }
  return dictionary;
}

std::unique_ptr<TjzDataDictionary> TForm1::LoadTableDictionary(TjzDatabase* database,
                                                               const std::string& table_name) {
  Assert(database != nullptr, "LoadTableDictionary needs a database");
  TMemoryStream stream;
  CheckResult(database->GetTableDictionary(table_name.substr(0, 255), &stream));
  stream.Seek(0, soFromBeginning);
  auto dictionary = std::make_unique<TjzDataDictionary>(kFetchedBlockSize);
  dictionary->ReadFromStream(stream);
  return dictionary;
}

bool TForm1::ColumnsPresent(TjzDatabase* database, const std::string& table_name,
                            const TSchemaColumns& columns) {
  const std::unique_ptr<TjzDataDictionary> dictionary = LoadTableDictionary(database, table_name);
  for (const TSchemaField& field : columns.fields) {
    bool found = false;
    for (int i = 0; i < dictionary->FieldCount() && !found; ++i)
      found = dictionary->GetFieldName(i) == field.name;
    if (!found) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Adding columns

TForm1::TAddColumns TForm1::AddColumns(TjzTable* table, const TSchemaColumns& columns) {
  TjzDatabase* database = DatabaseOf(table);

  // The field map pairs every field the table shows now with its namesake in the new dictionary;
  // the added fields have no line.
  TStringList field_map;
  table->Open();
  for (int i = 0; i < table->FieldCount(); ++i) {
    const std::string& name = table->Fields(i)->FieldName();
    field_map.Add(name + "=" + name);
  }
  table->Close();

  Gauge1->SetMinValue(0);
  Gauge1->SetMaxValue(100);

  table->Open();
  if (!columns.dictionary_only) {
    // Exact names, letter case included. Only all of them make the step done: a run that added
    // some and stopped is resumed below with the others.
    std::vector<std::string> shown;
    for (int i = 0; i < table->FieldCount(); ++i) shown.push_back(table->Fields(i)->FieldName());
    const bool all_shown = std::all_of(columns.fields.begin(), columns.fields.end(),
                                       [&](const TSchemaField& f) { return NameIn(f.name, shown); });
    if (all_shown) return TAddColumns::kPresent;
  }
  table->Close();

  const std::unique_ptr<TjzDataDictionary> dictionary = LoadTableDictionary(database, table->TableName());
  std::vector<const TSchemaField*> missing;
  for (const TSchemaField& field : columns.fields) {
    bool found = false;
    for (int i = 0; i < dictionary->FieldCount() && !found; ++i)
      found = dictionary->GetFieldName(i) == field.name;
    if (!found) missing.push_back(&field);
  }
  if (missing.empty()) return TAddColumns::kPresent;

  try {
    for (const TSchemaField* field : missing)
      dictionary->AddField(field->name, "", field->type, field->units, 0, field->required, nullptr);
    std::int32_t task_id = -1;
    CheckResult(
        database->RestructureTable(table->TableName().substr(0, 255), dictionary.get(), task_id, &field_map));
    TjzSession* session = database->GetSession();
    Assert(session != nullptr, "the database has no session");
    // A pause between polls keeps the server and the window from spinning; the deadline keeps a
    // task that never ends from holding the window for ever.
    const DWORD started = GetTickCount();
    for (;;) {
      bool completed = false;
      TjzTaskStatus status{};
      CheckResult(session->GetTaskStatus(task_id, completed, status));
      Application->ProcessMessages();
      Gauge1->SetProgress(jzbytes::GetI32(status.data() + kTaskPercentOffset));
      if (completed) break;
      if (GetTickCount() - started >= RestructureTimeoutMs)
        throw Exception("The server's restructure of " + table->TableName() + " did not end in time");
      Sleep(RestructurePollPauseMs);
    }
    table->Close();
    // The status record tells only that the task has ended, not how: the columns in the server's
    // dictionary are what counts.
    if (!ColumnsPresent(database, table->TableName(), columns)) return TAddColumns::kFailed;
    return TAddColumns::kAdded;
  } catch (const std::exception&) {
    return TAddColumns::kFailed;
  }
}

// ---------------------------------------------------------------------------------------------
// Creating tables

namespace {

// A name of a dictionary (bytes of the ANSI code page) as the log shows it.
std::string Shown(const std::string& held) {
  std::optional<std::string> text = CodePageToUtf8(held);
  return text ? *text : held;
}

std::string KeyNames(const TjzDataDictionary& dictionary, const IndexDescriptor& index) {
  std::string names;
  for (int k = 0; k < index.FieldCount && k < kMaxKeyFields; ++k) {
    const int field = index.FieldNumbers[k];
    if (!names.empty()) names += ",";
    names += field >= 0 && field < dictionary.FieldCount() ? Shown(dictionary.GetFieldName(field)) : "?";
  }
  return names;
}

}  // namespace

std::vector<TForm1::TLayoutDifference> TForm1::LayoutDifferences(const TjzDataDictionary& found,
                                                                 const TSchemaTable& table) {
  const std::unique_ptr<TjzDataDictionary> wanted = BuildDictionary(table);
  std::vector<TLayoutDifference> differences;
  auto add = [&](std::string text, bool blocking) { differences.push_back({std::move(text), blocking}); };

  for (int i = 0; i < wanted->FieldCount(); ++i) {
    const FieldDescriptor& w = wanted->GetField(i);
    const std::string name = w.Name.Str();
    const int j = found.FindField(name);
    if (j < 0) {
      add("chybí pole " + name, true);
      continue;
    }
    const FieldDescriptor& f = found.GetField(j);
    if (f.FieldType != w.FieldType || f.Units != w.Units)
      add("pole " + name + " má typ " + std::to_string(f.FieldType) + " s délkou " + std::to_string(f.Units) +
              " místo typu " + std::to_string(w.FieldType) + " s délkou " + std::to_string(w.Units),
          true);
    if (f.Required != w.Required)
      add("pole " + name + (f.Required ? " je povinné, nemá být" : " není povinné, má být"), false);
  }
  for (int j = 0; j < found.FieldCount(); ++j)
    if (wanted->FindField(found.GetFieldName(j)) < 0)
      add("pole " + Shown(found.GetFieldName(j)) + " navíc", false);

  // Index 0, the sequential index, is in every dictionary.
  for (int i = 1; i < wanted->IndexCount(); ++i) {
    const IndexDescriptor& w = wanted->GetIndex(i);
    const std::string name = w.Name.Str();
    const int j = found.FindIndex(name);
    if (j < 1) {
      add("chybí index " + name, true);
      continue;
    }
    const IndexDescriptor& f = found.GetIndex(j);
    const std::string found_key = KeyNames(found, f);
    const std::string wanted_key = KeyNames(*wanted, w);
    if (!SameText(found_key, wanted_key))
      add("index " + name + " má klíč " + found_key + " místo " + wanted_key, true);
    if (f.AllowDups != w.AllowDups)
      add("index " + name + (f.AllowDups ? " připouští stejné klíče, nemá" : " nepřipouští stejné klíče, má"),
          true);
    if (f.Ascending != w.Ascending)
      add("index " + name + (f.Ascending ? " řadí vzestupně, má sestupně" : " řadí sestupně, má vzestupně"),
          true);
    if (f.CaseInsensitive != w.CaseInsensitive)
      add("index " + name +
              (f.CaseInsensitive ? " nerozlišuje velikost písmen, má" : " rozlišuje velikost písmen, nemá"),
          true);
  }
  for (int j = 1; j < found.IndexCount(); ++j)
    if (wanted->FindIndex(found.GetIndexName(j)) < 1)
      add("index " + Shown(found.GetIndexName(j)) + " navíc", false);
  return differences;
}

void TForm1::CreateSchemaTable(TjzDatabase* database, TjzTable* probe, const TSchemaTable& table,
                               const std::function<void(const std::string&)>& log) {
  auto tell = [&](const std::string& line) {
    if (log) log(line);
  };
  const std::unique_ptr<TjzDataDictionary> dictionary = BuildDictionary(table);
  if (database->CreateTable(false, table.name, dictionary.get()) == 0) return;
  auto replace = [&] { return database->CreateTable(true, table.name, dictionary.get()) == 0; };

  // There is a table of the name already, or the server refused: look at what is there.
  std::unique_ptr<TjzDataDictionary> found;
  try {
    found = LoadTableDictionary(database, table.name);
  } catch (const std::exception&) {
    found = nullptr;
  }
  if (found == nullptr) {
    // Nothing readable there to keep.
    if (!replace()) throw Exception(table.failure_text);
    return;
  }
  std::int32_t records = -1;
  try {
    probe->SetTableName(table.name);
    probe->Open();
    records = probe->RecordCount();
    probe->Close();
  } catch (const std::exception&) {
    records = -1;
    try {
      probe->Close();
    } catch (const std::exception&) {
    }
  }
  // Empty, as an interrupted run leaves it: made again from the catalogue.
  if (records == 0) {
    if (!replace()) throw Exception(table.failure_text);
    return;
  }
  const std::vector<TLayoutDifference> differences = LayoutDifferences(*found, table);
  const bool blocking = std::any_of(differences.begin(), differences.end(),
                                    [](const TLayoutDifference& d) { return d.blocking; });
  auto tell_differences = [&] {
    for (const TLayoutDifference& d : differences) tell("- " + d.text);
  };
  const std::string name = table.name;
  if (records > 0) {
    // A table in use, whose records a replacement would destroy: it stays, and the step counts
    // it only when it can serve as the catalogue's.
    if (!differences.empty()) {
      tell("Tabulka " + name + " obsahuje záznamy a zůstává; od požadované struktury se liší:");
      tell_differences();
    }
    if (blocking) throw Exception(table.failure_text);
    return;
  }
  // It cannot be opened now (another client may hold it for itself). With the catalogue's
  // layout it is the table the step makes, records or not, and stays.
  if (!blocking) {
    tell("Tabulku " + name + " nelze otevřít; její struktura vyhovuje a zůstává.");
    tell_differences();
    return;
  }
  // Otherwise it is replaced, as the step replaces a table of the name; the server refuses that
  // while a client uses the table, and a later run tries again.
  tell("Tabulku " + name + " nelze otevřít a od požadované struktury se liší:");
  tell_differences();
  if (!replace()) {
    tell("Tabulku " + name + " nelze nahradit.");
    throw Exception(table.failure_text);
  }
  tell("Tabulka " + name + " byla vytvořena znovu.");
}
