#pragma once
// The log-on dialog: asks for a user name and a password when a session logs in and no handler
// of its own supplies them.

#include <string>

#include "classlib/forms/forms.h"

// Built from the form resource "TJZLOGINDIALOG"; shown modally for one log-in prompt.
// OK with an empty user name or password keeps the dialog open, beeps and puts the focus on the
// empty edit; both edits take at most 31 characters (the engine's width of both).
class TJZLoginDialog : public TForm {
 public:
  // Raises EFormResourceError when the form resource is missing or wrong.
  explicit TJZLoginDialog(TComponent* owner);

  std::string UserName() const;
  void SetUserName(const std::string& name);
  std::string Password() const;
  void SetPassword(const std::string& password);

  // The controls of the form resource, owned by the form.
  TLabel* lblUserName = nullptr;
  TLabel* lblPassword = nullptr;
  TEdit* edtUserName = nullptr;
  TEdit* edtPassword = nullptr;
  TButton* btnOK = nullptr;
  TButton* btnCancel = nullptr;

  static constexpr int kMaxNameLength = 31;

 private:
  void FormCreate(TObject* sender);
  void FormShow(TObject* sender);
  void btnOKClick(TObject* sender);
};
