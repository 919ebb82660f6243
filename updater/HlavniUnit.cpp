#include "updater/HlavniUnit.h"

#include "classlib/forms/formres.h"

TForm1* Form1 = nullptr;

TForm1::TForm1(TComponent* owner) : TForm(owner) {
  RegisterPeltoControls();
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
  Created();
}
