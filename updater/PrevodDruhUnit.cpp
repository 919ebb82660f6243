/*
 * Lets the user pick two database aliases and carries three classification columns of Sor0001 from
 * the first to the second, row by row, matched on SOR_KAV. Activation fills both combo boxes from
 * Org0000; the button starts the copy through TUpdaterBusy. Both steps use the shared
 * Data->jzTable, so each sets the table name it needs before opening, and the copy closes both
 * databases at the end.
 */
#include "updater/PrevodDruhUnit.h"

#include <string>

#include "classlib/db.h"
#include "classlib/forms/formres.h"
#include "engine/jzdb.h"
#include "updater/DataUnit.h"
#include "updater/HlavniUnit.h"

TPrevodDruh::TPrevodDruh(TComponent* owner) : TForm(owner) {
  RegisterPeltoControls();
  RegisterMethod("FormActivate", [this](TObject* sender) { FormActivate(sender); });
  RegisterMethod("Button1Click", [this](TObject* sender) { Button1Click(sender); });
  LoadFormResource(*this, "TPREVODDRUH");
  RxLabel1 = BindControl<TLabel>("RxLabel1");
  RxLabel2 = BindControl<TLabel>("RxLabel2");
  ComboBoxPelto1 = BindControl<TComboBoxPelto>("ComboBoxPelto1");
  ComboBoxPelto2 = BindControl<TComboBoxPelto>("ComboBoxPelto2");
  Button1 = BindControl<TButton>("Button1");
  ProgressBar1 = BindControl<TProgressBar>("ProgressBar1");
  Created();
}

void TPrevodDruh::FormActivate(TObject*) {
  // Also raised when a log-on dialog of the copy's connection closes; that connection is not
  // made twice.
  if (!Data->jzCommsEngine1->Active() || Data->jzCommsEngine1->Connecting()) return;
  TjzTable* table = Data->jzTable;
  table->SetTableName("Org0000");
  table->Open();
  table->First();
  while (!table->Eof()) {
    if (table->FieldByName("ORG_LOK")->AsBoolean()) {
      const std::string code = table->FieldByName("ORG_KOD")->AsString();
      // Each activation would otherwise list the shops once more.
      for (TComboBoxPelto* combo : {ComboBoxPelto1, ComboBoxPelto2}) {
        if (combo->Items().IndexOf(code) < 0) {
          combo->Items().Add(code);
          combo->ItemsChanged();
        }
      }
    }
    table->Next();
  }
  table->Close();
}

void TPrevodDruh::Button1Click(TObject*) {
  TUpdaterBusy::Run([this] { Copy(); });
}

void TPrevodDruh::Copy() {
  TData* data = Data;
  // Both databases are closed before their alias names change; the opens further down then connect
  // to the new choice.
  data->jzDatabase->Close();
  data->jzDatabaseCil->Close();
  data->jzDatabase->SetAliasName(ComboBoxPelto1->Text());
  data->jzDatabaseCil->SetAliasName(ComboBoxPelto2->Text());
  TjzTable* source = data->jzTable;
  TjzTable* target = data->jzTableCil;
  source->SetTableName("Sor0001");
  target->SetTableName("Sor0001");
  // The chain is made once and closed again, so that the opens below connect it afresh.
  data->jzCommsEngine1->SetActive(true);
  data->jzSession->SetActive(true);
  data->jzCommsEngine1->SetActive(false);
  data->jzDatabase->Open();
  data->jzDatabaseCil->Open();
  source->Open();
  target->Open();
  const int count = source->RecordCount();
  source->First();
  // FindKey searches the active index. The sample builds this one on SOR_KAV without regard to
  // letter case, so source card abc108 finds ABC108 in the target.
  target->SetIndexName("Kav");
  int done = 0;
  while (!source->Eof()) {
    const std::string kav = source->FieldByName("SOR_KAV")->AsString();
    const std::string dru = source->FieldByName("SOR_DRU")->AsString();
    const std::string sku = source->FieldByName("SOR_SKU")->AsString();
    const std::string psk = source->FieldByName("SOR_PSK")->AsString();
    // Counted before the search, so a card the target lacks still moves the progress bar: the
    // ninth of ten rows passes 9 and 10 whether or not it is found.
    ++done;
    // Only existing target cards are changed: a source card without a match is passed over, and
    // none is added.
    if (target->FindKey({Variant(kav)})) {
      target->Edit();
      target->FieldByName("SOR_DRU")->SetAsString(dru);
      target->FieldByName("SOR_SKU")->SetAsString(sku);
      target->FieldByName("SOR_PSK")->SetAsString(psk);
      target->Post();
    }
    ProgressBar1->SetPosition(PercentDone(done, count));
    ProgressBar1->Repaint();
    Application->ProcessMessages();
    source->Next();
  }
  data->jzDatabase->Close();
  data->jzDatabaseCil->Close();
  SetModalResult(mrOk);
}
