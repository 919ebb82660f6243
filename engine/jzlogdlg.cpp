/*
 * Runs the log-on form: the constructor ties the form resource to this class, and the handlers
 * then limit, focus and check the two edits. The dialog is accepted only through the OK handler,
 * once both edits hold text.
 */
#include "engine/jzlogdlg.h"

#include "classlib/forms/formres.h"

TJZLoginDialog::TJZLoginDialog(TComponent* owner) : TForm(owner) {
  // Registered before the resource is loaded, so the handler names are known when it is read.
  RegisterMethod("FormCreate", [this](TObject* sender) { FormCreate(sender); });
  RegisterMethod("FormShow", [this](TObject* sender) { FormShow(sender); });
  RegisterMethod("btnOKClick", [this](TObject* sender) { btnOKClick(sender); });
  LoadFormResource(*this, "TJZLOGINDIALOG");
  lblUserName = BindControl<TLabel>("lblUserName");
  lblPassword = BindControl<TLabel>("lblPassword");
  edtUserName = BindControl<TEdit>("edtUserName");
  edtPassword = BindControl<TEdit>("edtPassword");
  btnOK = BindControl<TButton>("btnOK");
  btnCancel = BindControl<TButton>("btnCancel");
  // Comes after the binding, since FormCreate uses both edit pointers.
  Created();
}

std::string TJZLoginDialog::UserName() const {
  return edtUserName->Text();
}

void TJZLoginDialog::SetUserName(const std::string& name) {
  edtUserName->SetText(name);
}

std::string TJZLoginDialog::Password() const {
  return edtPassword->Text();
}

void TJZLoginDialog::SetPassword(const std::string& password) {
  edtPassword->SetText(password);
}

void TJZLoginDialog::FormCreate(TObject*) {
  edtUserName->SetMaxLength(kMaxNameLength);
  edtPassword->SetMaxLength(kMaxNameLength);
}

void TJZLoginDialog::FormShow(TObject*) {
  // With a name already filled in, only the password is left to type.
  if (!edtUserName->Text().empty()) edtPassword->SetFocus();
}

void TJZLoginDialog::btnOKClick(TObject*) {
  if (edtUserName->Text().empty()) {
    edtUserName->SetFocus();
    MessageBeep(0);
  } else if (edtPassword->Text().empty()) {
    edtPassword->SetFocus();
    MessageBeep(0);
  } else {
    SetModalResult(mrOk);
  }
}
