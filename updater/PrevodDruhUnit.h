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

  // Lists the local shops' codes in both combo boxes (each code once) while the comms engine is
  // active. Exceptions go to the default display.
  void FormActivate(TObject* sender);
  // Copies each item's kind, group and subgroup from the source alias's assortment to the item of
  // the same code in the target alias, then closes the dialog with mrOk. Ignored while another
  // operation of the program runs (a press during the copy included). No exception handling:
  // a failure reaches the default display and the dialog stays open.
  void Button1Click(TObject* sender);

 private:
  void Copy();
};
