/*
 * Loads the server selection form's resource first, then binds its four controls by name and calls
 * Created last.
 */
#include "engine/jzsrvdlg.h"

#include "classlib/forms/formres.h"

TJZPickServerDlg::TJZPickServerDlg(TComponent* owner) : TForm(owner) {
  LoadFormResource(*this, "TJZPICKSERVERDLG");
  Bevel1 = BindControl<TBevel>("Bevel1");
  Label1 = BindControl<TLabel>("Label1");
  CBNames = BindControl<TComboBox>("CBNames");
  OKBtn = BindControl<TBitBtn>("OKBtn");
  Created();
}
