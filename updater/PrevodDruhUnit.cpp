#include "updater/PrevodDruhUnit.h"

#include "classlib/forms/formres.h"

TPrevodDruh::TPrevodDruh(TComponent* owner) : TForm(owner) {
  RegisterPeltoControls();
  LoadFormResource(*this, "TPREVODDRUH");
  RxLabel1 = BindControl<TLabel>("RxLabel1");
  RxLabel2 = BindControl<TLabel>("RxLabel2");
  ComboBoxPelto1 = BindControl<TComboBoxPelto>("ComboBoxPelto1");
  ComboBoxPelto2 = BindControl<TComboBoxPelto>("ComboBoxPelto2");
  Button1 = BindControl<TButton>("Button1");
  ProgressBar1 = BindControl<TProgressBar>("ProgressBar1");
  Created();
}
