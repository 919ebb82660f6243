/*
 * Frees the window before the data module, skipping null pointers, so a half-failed start-up can
 * end here.
 */
#include "updater/UpdaterForms.h"

#include "classlib/forms/forms.h"
#include "updater/DataUnit.h"
#include "updater/HlavniUnit.h"

void FreeUpdaterForms() {
  if (Form1 != nullptr) {
    Form1->Free();
    Form1 = nullptr;
  }
  if (Data != nullptr) {
    Data->Free();
    Data = nullptr;
  }
  Application->SetBackend(nullptr);
}
