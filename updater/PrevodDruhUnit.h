#pragma once
// The reclassification dialog: the source and target aliases of the assortment, the start button
// and the progress of the copy, built from the form resource "TPREVODDRUH".

#include "classlib/forms/forms.h"
#include "updater/VCtrlPe.h"

// The dialog's controls, found by name in its resource; owned by the form.
// Thread: the UI thread.
class TPrevodDruh : public TForm {
 public:
  // Raises EFormResourceError when the form resource is missing or wrong.
  explicit TPrevodDruh(TComponent* owner);

  TLabel* RxLabel1 = nullptr;
  TLabel* RxLabel2 = nullptr;
  TComboBoxPelto* ComboBoxPelto1 = nullptr;  // the source alias
  TComboBoxPelto* ComboBoxPelto2 = nullptr;  // the target alias
  TButton* Button1 = nullptr;
  TProgressBar* ProgressBar1 = nullptr;
};
