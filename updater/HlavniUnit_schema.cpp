// Schema changes of the version migrations: the catalogue of the tables they create and the
// columns they add, the server's dictionary of a table, adding columns by a server restructure
// that the window follows, and creating a table from a dictionary of our own.
#include <algorithm>
#include <span>

#include "classlib/db.h"
#include "classlib/streams.h"
#include "classlib/strings.h"
#include "classlib/sysutils.h"
#include "engine/jzdb.h"
#include "engine/jzllexcp.h"
#include "engine/jzlldict.h"
#include "platform/bytes.h"
#include "platform/threads.h"
#include "platform/tick.h"
#include "updater/HlavniUnit.h"

namespace {

// Engine field types the catalogue uses.
constexpr int kBoolean = 0;
constexpr int kInt16 = 7;
constexpr int kInt32 = 8;
constexpr int kAutoInc = 9;
constexpr int kDouble = 11;
constexpr int kDate = 15;
constexpr int kString = 46;

constexpr int kNewBlockSize = 8192;
constexpr int kFetchedBlockSize = 4096;

// The task status record: the task's result at offset 8, its per cent done at offset 20.
constexpr std::size_t kTaskResultOffset = 8;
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
        {"DPR_FAK", kString, 10, true},
        {"DPR_OBC", kString, 3, false},
        {"DPR_PRO", kDouble, 0, false},
        {"DPR_OBR", kDouble, 0, false},
    },
    {
        {"DO1", "podle cisla faktury ", {0}, true},
    },
    "Tabulka DPR nelze vytvořit",
};

const TForm1::TSchemaTable TForm1::kTableKAL0000 = {
    "KAL0000",
    {
        {"KAL_TYP", kString, 3, true},
        {"KAL_NAC", kString, 30, false},
        {"KAL_DOD", kString, 7, false},
        {"KAL_SK1", kDouble, 0, false},
        {"KAL_SK2", kDouble, 0, false},
        {"KAL_SK3", kDouble, 0, false},
        {"KAL_MA1", kDouble, 0, false},
        {"KAL_MA2", kDouble, 0, false},
        {"KAL_MA3", kDouble, 0, false},
        {"KAL_MA4", kDouble, 0, false},
        {"KAL_MA5", kDouble, 0, false},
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
        {"HLA_DAT", kDate, 0, true},
        {"HLA_DO1", kString, 10, false},
        {"HLA_DO2", kString, 10, false},
        {"HLA_ODB", kString, 7, false},
        {"HLA_ODP", kString, 3, false},
        {"HLA_NAC", kString, 30, false},
        {"HLA_KDO", kString, 30, false},
        {"HLA_EXP", kDate, 0, false},
        {"HLA_EDT", kBoolean, 0, false},
        {"HLA_PRN", kBoolean, 0, false},
        {"HLA_REF", kString, 2, false},
        {"HLA_TSK", kInt16, 0, false},
        {"HLA_CEN", kString, 1, false},
        {"HLA_SLE", kDouble, 0, false},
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
        {"BLO_RAD", kAutoInc, 0, true},
        {"BLO_DOK", kString, 10, false},
        {"BLO_KAV", kString, 6, false},
        {"BLO_NAC", kString, 30, false},
        {"BLO_ODB", kString, 30, false},
        {"BLO_KUS", kDouble, 0, false},
        {"BLO_PC1", kDouble, 0, false},
    },
    {
        {"DO1", "dle dokladu", {1}, true},
        {"KAV", "dle karty", {2}, true},
        {"DOK", " dle dokladu,karty", {1, 2}, true},
    },
    "Tabulka PBP nelze vytvořit",
};

const TForm1::TSchemaColumns TForm1::kColumnsCisKal = {
    {{"CIS_KAL", kInt32, 10, false}},
    {"CIS_KAL"},
    true,
};

const TForm1::TSchemaColumns TForm1::kColumnsCis401 = {
    {
        {"CIS_USR", kInt16, 3, false},
        {"CIS_DRH", kInt16, 3, false},
        {"CIS_SKU", kInt16, 3, false},
        {"CIS_PSK", kInt16, 3, false},
        {"CIS_VYR", kInt16, 3, false},
        {"CIS_ODT", kInt16, 3, false},
        {"CIS_PBL", kString, 10, false},
        {"CIS_EXP", kDate, 0, false},
    },
    {"CIS_USR"},
    false,
};

const TForm1::TSchemaColumns TForm1::kColumnsSorPbl = {
    {{"SOR_PBL", kDouble, 0, false}},
    {"SOR_PBL"},
    false,
};

const TForm1::TSchemaColumns TForm1::kColumnsSor403 = {
    {
        {"SOR_MJK", kDouble, 0, false},
        {"SOR_MJ2", kString, 2, false},
    },
    {"SOR_MJK", "SOR_MJ2"},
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
  const int shown_fields = table->FieldCount();
  if (!columns.dictionary_only) {
    // Exact names, letter case included.
    for (int i = 0; i < shown_fields; ++i)
      if (NameIn(table->Fields(i)->FieldName(), columns.presence)) return TAddColumns::kPresent;
  }
  table->Close();

  const std::unique_ptr<TjzDataDictionary> dictionary = LoadTableDictionary(database, table->TableName());
  for (int i = 0; i < shown_fields && i < dictionary->FieldCount(); ++i)
    if (NameIn(dictionary->GetFieldName(i), columns.presence)) return TAddColumns::kPresent;

  try {
    for (const TSchemaField& field : columns.fields)
      dictionary->AddField(field.name, "", field.type, field.units, 0, field.required, nullptr);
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
      if (completed) {
        // A task that ended in failure has changed nothing; its result says why.
        CheckResult(jzbytes::GetI32(status.data() + kTaskResultOffset));
        break;
      }
      if (GetTickCount() - started >= RestructureTimeoutMs)
        throw Exception("The server's restructure of " + table->TableName() + " did not end in time");
      Sleep(RestructurePollPauseMs);
    }
    table->Close();
    return TAddColumns::kAdded;
  } catch (const std::exception&) {
    return TAddColumns::kFailed;
  }
}

// ---------------------------------------------------------------------------------------------
// Creating tables

void TForm1::CreateSchemaTable(TjzDatabase* database, TjzTable* probe, const TSchemaTable& table) {
  std::int32_t result = 0;
  {
    const std::unique_ptr<TjzDataDictionary> dictionary = BuildDictionary(table);
    result = database->CreateTable(false, table.name, dictionary.get());
    if (result != 0) {
      // Left behind by an interrupted run it is empty and is made again; with records it is a
      // table in use, whose records a replacement would destroy, so it stays.
      std::int32_t records = -1;
      try {
        probe->SetTableName(table.name);
        probe->Open();
        records = probe->RecordCount();
        probe->Close();
      } catch (const std::exception&) {
        records = -1;
      }
      if (records < 0) {
        try {
          probe->Close();
        } catch (const std::exception&) {
        }
      }
      if (records == 0)
        result = database->CreateTable(true, table.name, dictionary.get());
      else if (records > 0)
        result = 0;
    }
  }
  if (result != 0) throw Exception(table.failure_text);
}
