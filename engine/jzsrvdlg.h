#pragma once
// The server selection: the form from which a session lets the user choose a server.

#include "classlib/forms/forms.h"

// Built from the form resource "TJZPICKSERVERDLG"; it has no code of its own: the caller fills
// CBNames, shows the form modally and reads the chosen name from CBNames' text.
class TJZPickServerDlg : public TForm {
 public:
  // Raises EFormResourceError when the form resource is missing or wrong.
  explicit TJZPickServerDlg(TComponent* owner);

  TBevel* Bevel1 = nullptr;
  TLabel* Label1 = nullptr;
  TComboBox* CBNames = nullptr;
  TBitBtn* OKBtn = nullptr;
};
