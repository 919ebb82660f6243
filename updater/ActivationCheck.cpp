#include "updater/ActivationCheck.h"

#include <cstdio>
#include <exception>
#include <string>

#include "classlib/forms/forms.h"
#include "updater/HlavniUnit.h"

void EndAfterFirstActivation(TForm1& form, int& status) {
  TNotifyEvent inner = form.OnActivate;
  // The wrapper stays in place (replacing a handler while it runs would free it): only its first
  // run ends the program.
  form.OnActivate = [&form, &status, inner, first = true](TObject* sender) mutable {
    if (!first) {
      if (inner) inner(sender);
      return;
    }
    first = false;
    try {
      if (inner) inner(sender);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "tarvo-updater: the first activation failed: %s\n", error.what());
      status = 1;
    }
    const TStrings& lines = form.Memo1->Lines();
    for (int i = 0; i < lines.Count(); ++i) std::printf("%s\n", lines.Strings(i).c_str());
    std::fflush(stdout);
    Application->Terminate();
  };
}
