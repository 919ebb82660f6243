/*
 * Builds the main window from the form resource "TFORM1", lists the local shops when it is
 * activated, and guards its handlers with a busy flag. The flag is a depth count shared by all
 * handlers: a button's handler enters through Run, an activation through RunNested, and both end
 * in Leave. A close asked for meanwhile is refused by FormCloseQuery, remembered, and carried out
 * when the outermost handler leaves. ConnectionPrologue is the reconnect that batch handlers begin
 * with.
 */
#include "updater/HlavniUnit.h"

#include "classlib/forms/formres.h"
#include "updater/DataUnit.h"

TForm1* Form1 = nullptr;

TForm1::TForm1(TComponent* owner) : TForm(owner) {
  // The control classes and the handlers are registered before loading because the resource refers
  // to them by name.
  RegisterPeltoControls();
  RegisterMethod("FormActivate", [this](TObject* sender) { FormActivate(sender); });
  RegisterMethod("Button1Click", [this](TObject* sender) { Button1Click(sender); });
  RegisterMethod("Button2Click", [this](TObject* sender) { Button2Click(sender); });
  RegisterMethod("Button9Click", [this](TObject* sender) { Button9Click(sender); });
  RegisterMethod("Button10Click", [this](TObject* sender) { Button10Click(sender); });
  RegisterMethod("Button11Click", [this](TObject* sender) { Button11Click(sender); });
  RegisterMethod("Button12Click", [this](TObject* sender) { Button12Click(sender); });
  RegisterMethod("Button13Click", [this](TObject* sender) { Button13Click(sender); });
  RegisterMethod("Button14Click", [this](TObject* sender) { Button14Click(sender); });
  RegisterMethod("Button3Click", [this](TObject* sender) { Button3Click(sender); });
  RegisterMethod("Button4Click", [this](TObject* sender) { Button4Click(sender); });
  RegisterMethod("Button5Click", [this](TObject* sender) { Button5Click(sender); });
  RegisterMethod("Button6Click", [this](TObject* sender) { Button6Click(sender); });
  RegisterMethod("Button7Click", [this](TObject* sender) { Button7Click(sender); });
  RegisterMethod("Button8Click", [this](TObject* sender) { Button8Click(sender); });
  LoadFormResource(*this, "TFORM1");
  RxLabel1 = BindControl<TLabel>("RxLabel1");
  EditPelto1 = BindControl<TEditPelto>("EditPelto1");
  RxLabel2 = BindControl<TLabel>("RxLabel2");
  ComboBoxPelto1 = BindControl<TComboBoxPelto>("ComboBoxPelto1");
  Button1 = BindControl<TButton>("Button1");
  Button2 = BindControl<TButton>("Button2");
  Button9 = BindControl<TButton>("Button9");
  Button10 = BindControl<TButton>("Button10");
  Button11 = BindControl<TButton>("Button11");
  Button12 = BindControl<TButton>("Button12");
  Button13 = BindControl<TButton>("Button13");
  Button14 = BindControl<TButton>("Button14");
  Button3 = BindControl<TButton>("Button3");
  Gauge1 = BindControl<TGauge>("Gauge1");
  Button4 = BindControl<TButton>("Button4");
  Button5 = BindControl<TButton>("Button5");
  Button6 = BindControl<TButton>("Button6");
  Button7 = BindControl<TButton>("Button7");
  Button8 = BindControl<TButton>("Button8");
  Memo1 = BindControl<TMemo>("Memo1");
  // Assigned in code after loading, so it replaces any close query handler the resource may have
  // set.
  OnCloseQuery = [this](TObject* sender, bool& can_close) { FormCloseQuery(sender, can_close); };
  Created();
}

// ---------------------------------------------------------------------------------------------
// The busy flag

int TUpdaterBusy::depth_ = 0;
// Set by DeferClose and cleared in Leave just before the close is carried out, so one request
// closes the window at most once.
bool TUpdaterBusy::close_deferred_ = false;

bool TUpdaterBusy::Running() {
  return depth_ > 0;
}

// A second button pressed while the first one's handler pumps messages gets false here and is
// dropped, not queued.
bool TUpdaterBusy::Run(const std::function<void()>& handler) {
  if (depth_ > 0) return false;
  RunNested(handler);
  return true;
}

// Counting instead of setting a plain flag lets an activation run inside a button's handler: the
// depth goes 1, 2, 1, and the button still counts as running afterwards.
void TUpdaterBusy::RunNested(const std::function<void()>& handler) {
  ++depth_;
  try {
    handler();
  } catch (...) {
    // The depth must go down on failure as well, or every later button and close would be refused.
    // A deferred close is therefore carried out before the exception travels on.
    Leave();
    throw;
  }
  Leave();
}

void TUpdaterBusy::Leave() {
  // From depth 2 the count drops to 1 and the request is kept; from 1 it drops to 0 and the close
  // goes ahead. FormCloseQuery then sees no running handler and lets it pass.
  if (--depth_ > 0 || !close_deferred_) return;
  close_deferred_ = false;
  // If the window is gone or hidden by now, the request is simply dropped.
  if (Form1 != nullptr && Form1->Showing()) Form1->Close();
}

void TForm1::FormCloseQuery(TObject*, bool& can_close) {
  if (!TUpdaterBusy::Running()) return;
  TUpdaterBusy::DeferClose();
  can_close = false;
}

// ---------------------------------------------------------------------------------------------
// The activation and the prologue

void TForm1::FormActivate(TObject*) {
  // The class library raises the activation again when any of the program's boxes or dialogs
  // closes (inside a running handler too) and never inside itself. The log-on and server dialogs
  // of a connection being made close too: the connection in progress is the one to wait for.
  if (Data == nullptr || Data->jzCommsEngine1->Connecting()) return;
  // Run would skip the listing whenever the activation arrives inside a button's handler.
  // Exceptions are not caught here.
  TUpdaterBusy::RunNested([this] {
    EditPelto1->SetText(Data->jzCommsEngine1->ServerName());
    Data->jzCommsEngine1->SetActive(true);
    Data->jzSession->SetActive(true);
    // An engine that is still inactive without having raised ends the activation quietly, with no
    // shops listed.
    if (!Data->jzCommsEngine1->Active()) return;
    TjzTable& shops = *Data->jzTable;
    // jzTable is shared, and this leaves it closed and named Org0000. Since an activation can run
    // inside another handler when a box closes, code that uses jzTable should name it again after
    // showing one.
    shops.SetTableName("Org0000");
    shops.Open();
    shops.First();
    while (!shops.Eof()) {
      if (shops.FieldByName("ORG_LOK")->AsBoolean()) {
        const std::string code = shops.FieldByName("ORG_KOD")->AsString();
        const std::string name = shops.FieldByName("ORG_NAC")->AsString();
        // Each activation lists the shops again; a shop already listed is not listed twice.
        bool listed = false;
        const TStrings& items = ComboBoxPelto1->Items();
        // Compares the whole code and stops at the first match. With "A1" and "B2" listed, "A1"
        // ends the search after one step, while "C3" passes both and is added.
        for (int i = 0; i < items.Count() && !listed; ++i) listed = items.Strings(i) == code;
        if (!listed) {
          Memo1->Lines().Add("Nalezen sklad " + code + " - " + name);
          ComboBoxPelto1->AddItem(code);
        }
      }
      // Stands outside the test so that shops that are not local are stepped over too; otherwise
      // the loop would never end.
      shops.Next();
    }
    shops.Close();
  });
}

void TForm1::ConnectionPrologue(bool open_session) {
  // Closing the client closes its session, databases and tables with it.
  Data->jzCommsEngine1->SetActive(false);
  // The names are changed only while the engine is closed, so the connection opened below is made
  // with them. Both are taken as typed, without a check against the listed shops.
  Data->jzCommsEngine1->SetServerName(EditPelto1->Text());
  Data->jzDatabase->SetAliasName(ComboBoxPelto1->Text());
  Data->jzCommsEngine1->SetActive(true);
  // With open_session false the session stays closed here, and the caller's first table opens it.
  if (open_session) Data->jzSession->SetActive(true);
}
