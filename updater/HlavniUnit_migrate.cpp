// The version migrations from 3.11 to 4.03 and the reclassification dialog's button.
//
// A step records its new version only when everything it changes is there afterwards: the
// server's dictionary is fetched again and must hold every column the step adds, and every table
// it creates must exist. Otherwise the step reports its failure and the run stops, so the
// recorded version never claims what the database lacks, and the next run resumes from it.
#include <string>
#include <vector>

#include "classlib/db.h"
#include "classlib/variants.h"
#include "engine/jzdb.h"
#include "engine/jzlldict.h"
#include "updater/DataUnit.h"
#include "updater/HlavniUnit.h"
#include "updater/PrevodDruhUnit.h"

namespace {

// A rights row of URT0000 that the 4.01 step adds.
struct RightsRow {
  const char* code;
  const char* description;
  const char* group;
};
const RightsRow kRightsRows[] = {
    {"044", "Půjčovna - založení nové rezervace ", "001"},
    {"045", "Půjčovna -  oprava rezervace na skladě ", "001"},
};

std::string ReadVersion() {
  return Data->jzVlastnik->FieldByName("VLA_VER")->AsString();
}

// Closes the database and the connection, makes them again, and writes the version into the
// first record of VLA0000.
void WriteVersion(const std::string& version) {
  TData* data = Data;
  data->jzDatabase->Close();
  data->jzCommsEngine1->SetActive(false);
  data->jzCommsEngine1->SetActive(true);
  data->jzDatabase->Open();
  data->jzVlastnik->Close();
  data->jzVlastnik->Open();
  data->jzVlastnik->Edit();
  data->jzVlastnik->FieldByName("VLA_VER")->SetAsString(version);
  data->jzVlastnik->Post();
  data->jzVlastnik->Close();
}

// Raises when the server has no such table (its dictionary cannot be fetched).
void CheckTableExists(const TForm1::TSchemaTable& table) {
  TForm1::LoadTableDictionary(Data->jzDatabase, table.name);
}

void ReopenVlastnik() {
  Data->jzVlastnik->Close();
  Data->jzVlastnik->Open();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// 3.11 to 3.16

void TForm1::MigrateShortStep(const std::vector<std::string>& accepted, const char* new_version,
                              const TSchemaTable* table, const char* success, const char* refusal) {
  try {
    ConnectionPrologue();
    Data->jzCommsEngine1->SetActive(false);
    Data->jzVlastnik->Open();
    const std::string version = ReadVersion();
    bool accept = false;
    for (const std::string& v : accepted) accept = accept || v == version;
    if (accept) {
      if (table != nullptr) {
        CreateSchemaTable(Data->jzDatabase, Data->jzTable, *table,
                          [this](const std::string& line) { Log(line); });
        CheckTableExists(*table);
      }
      Data->jzVlastnik->Edit();
      Data->jzVlastnik->FieldByName("VLA_VER")->SetAsString(new_version);
      Data->jzVlastnik->Post();
      ShowMessage(success);
    } else {
      ShowMessage(refusal + version);
    }
    Data->jzVlastnik->Close();
  } catch (const std::exception&) {
    ShowMessage(kGeneralFailureText);
  }
}

void TForm1::Button4Click(TObject*) {
  TUpdaterBusy::Run([this] {
    MigrateShortStep({"3.11"}, "3.12", nullptr, "Přechod na 3.12 preveden !", "Není verze 3.11 ale ");
  });
}

void TForm1::Button5Click(TObject*) {
  TUpdaterBusy::Run([this] {
    MigrateShortStep({"3.12"}, "3.13", nullptr, "Přechod na 3.13 preveden !", "Není verze 3.12 ale ");
  });
}

void TForm1::Button6Click(TObject*) {
  TUpdaterBusy::Run([this] {
    MigrateShortStep({"3.13", "3.14", "3.15"}, "3.16", &kTableDPR0001, "Přechod na 3.16 proveden !",
                     "Není verze 3.13, 3.14, 3.15 ale ");
  });
}

// ---------------------------------------------------------------------------------------------
// 3.16 to 4.00

void TForm1::Button7Click(TObject*) {
  TUpdaterBusy::Run([this] {
    try {
      TData* data = Data;
      ConnectionPrologue();
      data->jzCommsEngine1->SetActive(false);
      data->jzVlastnik->Open();
      const std::string version = ReadVersion();
      if (version != "3.16") {
        ShowMessage("Není verze 3.16 ale " + version);
        data->jzVlastnik->Close();
        return;
      }
      const TAddColumns added = AddColumns(data->jzCiselnik, kColumnsCisKal);
      if (added != TAddColumns::kPresent) {
        if (added == TAddColumns::kFailed) ShowMessage("Chyba ??");
        Gauge1->SetMinValue(0);
        Gauge1->SetMaxValue(100);
        data->jzCiselnik->Open();
        data->jzCiselnik->Close();
      }
      if (added == TAddColumns::kFailed) {
        // Without its column the step is not done: no table, no version.
        data->jzVlastnik->Close();
        return;
      }
      CreateSchemaTable(data->jzDatabase, data->jzTable, kTableKAL0000,
                        [this](const std::string& line) { Log(line); });
      CheckTableExists(kTableKAL0000);
      WriteVersion("4.00");
      ShowMessage("Přechod na 4.00 preveden !");
      data->jzVlastnik->Close();
    } catch (const std::exception&) {
      ShowMessage(kGeneralFailureText);
    }
  });
}

// ---------------------------------------------------------------------------------------------
// 4.00 to 4.03

void TForm1::Log(const std::string& line) {
  Memo1->Lines().Add(line);
  Memo1->Repaint();
}

bool TForm1::AddColumnsLogged(TjzTable* table, const TSchemaColumns& columns, const char* success,
                              const char* failure, bool pump_after_success) {
  const TAddColumns added = AddColumns(table, columns);
  if (added == TAddColumns::kAdded) {
    Log(success);
    if (pump_after_success) Application->ProcessMessages();
  } else if (added == TAddColumns::kFailed) {
    Log(failure);
  }
  return added != TAddColumns::kFailed;
}

void TForm1::Button8Click(TObject*) {
  TUpdaterBusy::Run([this] {
    try {
      TData* data = Data;
      ConnectionPrologue();
      data->jzCommsEngine1->SetActive(false);
      data->jzVlastnik->Open();
      std::string version = ReadVersion();
      Memo1->Lines().Clear();
      Log("Aktualní verze je " + version);

      if (version == "4.00") {
        Log("Verze 4.0 nalezena.");
        Log("Aktualizuji tabulku číselníku.");
        if (!AddColumnsLogged(data->jzCiselnik, kColumnsCis401, "Tabulka číselníníku aktualizována. ",
                              "Chyba při aktualizaci tabulky číselníku.", false))
          return;
        data->jzSortiment->Open();
        Log("Aktualizuji tabulku sortimentu.");
        if (!AddColumnsLogged(data->jzSortiment, kColumnsSorPbl, "Tabulka sortimentu aktualizována.",
                              "Chyba při aktualizaci tabulky sortimentu.", true))
          return;
        // A table that cannot be made logs its failure and stops the run.
        auto generate = [&](const char* start, const TSchemaTable& table, const char* failure,
                            const char* done) {
          Log(start);
          try {
            CreateSchemaTable(data->jzDatabase, data->jzTable, table,
                              [this](const std::string& line) { Log(line); });
            CheckTableExists(table);
          } catch (const std::exception&) {
            Log(failure);
            throw;
          }
          Log(done);
        };
        generate("Generování tabulky hlaviček blokací půjčovny.", kTablePBL0001,
                 "Generování tabulky neúspěšné. ", "Generování tabulky dokunčeno ");
        generate("Generování tabulky položek blokací půjčovny.", kTablePBP0001,
                 "Generování tabulky neúspěšné.", "Generování tabulky dokunčeno.");
        WriteVersion("4.01");
        Log("Přechod na 4.01 dokončen uspěšně.");
      }

      ReopenVlastnik();
      version = ReadVersion();
      if (version == "4.01") {
        Log("Verze 4.01 nalezena.");
        Log("Aktualizuji tabulku práv.");
        TjzTable* rights = data->jzUziPopPrav;
        rights->Open();
        for (const RightsRow& row : kRightsRows) {
          if (rights->Locate("URT_KOD", Variant(row.code), TLocateOptions{loCaseInsensitive, loPartialKey}))
            continue;
          rights->Append();
          rights->FieldByName("URT_KOD")->SetAsString(row.code);
          rights->FieldByName("URT_NAC")->SetAsString(row.description);
          rights->FieldByName("URT_GRP")->SetAsString(row.group);
          rights->Post();
        }
        rights->Close();
        Log("Aktualizace tabulku dokončena.");
        WriteVersion("4.02");
        Log("Přechod na 4.02 dokončen úspěšně");
      }

      ReopenVlastnik();
      version = ReadVersion();
      if (version == "4.02") {
        Log("Verze 4.02 nalezena.");
        data->jzSortiment->Open();
        Log("Aktualizuji tabulku sortimentu.");
        // Columns already there (a run that restructured but stopped before writing the version)
        // complete the step as well as columns added now; a part of them is completed.
        const bool ok =
            AddColumnsLogged(data->jzSortiment, kColumnsSor403, "Tabulka sortimentu aktualizována.",
                             "Chyba při aktualizaci tabulky sortimentu.", true);
        data->jzDatabase->Close();
        data->jzCommsEngine1->SetActive(false);
        if (ok) {
          WriteVersion("4.03");
          Log("Přechod na 4.03 dokončen úspěšně");
        } else {
          Log("Chyba - přechod na 4.03 nedokončen úspěšně");
        }
      }
      if (data->jzVlastnik->Active()) data->jzVlastnik->Close();
    } catch (const std::exception&) {
      ShowMessage(kGeneralFailureText);
    }
  });
}

// ---------------------------------------------------------------------------------------------
// The reclassification dialog

void TForm1::Button3Click(TObject*) {
  // Not while another operation runs (a migration's polls pump messages); the dialog's copy takes
  // the busy flag itself.
  if (TUpdaterBusy::Running()) return;
  auto* dialog = new TPrevodDruh(this);
  try {
    if (dialog->ShowModal() == mrOk) ShowMessage("Převod údajů dokončen !");
  } catch (...) {
    dialog->Free();
    throw;
  }
  dialog->Free();
}
