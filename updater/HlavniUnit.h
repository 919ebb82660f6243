#pragma once
// The updater's main window: the server and alias fields, one button per batch operation or
// migration, the progress gauge and the log memo, built from the form resource "TFORM1".

#include "classlib/forms/forms.h"
#include "updater/VCtrlPe.h"

// The window's controls, found by name in its resource; owned by the form.
// Thread: the UI thread.
class TForm1 : public TForm {
 public:
  // Raises EFormResourceError when the form resource is missing or wrong.
  explicit TForm1(TComponent* owner);

  TLabel* RxLabel1 = nullptr;
  TEditPelto* EditPelto1 = nullptr;  // the server name to connect to
  TLabel* RxLabel2 = nullptr;
  TComboBoxPelto* ComboBoxPelto1 = nullptr;  // the database alias
  TButton* Button1 = nullptr;
  TButton* Button2 = nullptr;
  TButton* Button9 = nullptr;
  TButton* Button10 = nullptr;
  TButton* Button11 = nullptr;
  TButton* Button12 = nullptr;
  TButton* Button13 = nullptr;
  TButton* Button14 = nullptr;
  TButton* Button3 = nullptr;
  TGauge* Gauge1 = nullptr;  // progress of the running operation
  TButton* Button4 = nullptr;
  TButton* Button5 = nullptr;
  TButton* Button6 = nullptr;
  TButton* Button7 = nullptr;
  TButton* Button8 = nullptr;
  TMemo* Memo1 = nullptr;  // the log of the activation and of the 4.0X migration
};

// The main window; set by Application->CreateForm, null before.
extern TForm1* Form1;
