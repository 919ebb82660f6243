// The updater's entry: the units' start-up, the application with its title, the main window and
// the message loop until the window closes, on the Qt backend. With --until-activated the program
// ends after the window's first activation (ActivationCheck.h).

#include <cstdio>
#include <cstring>
#include <exception>

#include "classlib/forms/forms.h"
#include "classlib/forms/qt/qtbackend.h"
#include "engine-storage/jzstorage.h"
#include "engine/jzinit.h"
#include "resources/program_resources.h"
#include "updater/ActivationCheck.h"
#include "updater/DataUnit.h"
#include "updater/HlavniUnit.h"
#include "updater/UpdaterForms.h"

int main(int argc, char** argv) {
  int result = 0;
  bool until_activated = false;
  // The program's own option goes before the toolkit sees the arguments.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], kUntilActivatedOption) != 0) continue;
    until_activated = true;
    for (int j = i; j < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    --i;
  }
  RegisterProgramResources();
  InstallStorageUnits();
  try {
    InitializeUnits();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tarvo-updater: %s\n", error.what());
    return 1;
  }
  InitializeForms();
  {
    TQtBackend backend(argc, argv);
    Application->SetBackend(&backend);
    try {
      Application->SetTitle("Převod DPH ");
      // The main window comes first and so becomes the main form; it touches no database
      // component while it is made. The data module connects nothing either: the window's first
      // activation, once the loop shows it, makes the first connection.
      Application->CreateForm(Form1);
      Application->CreateForm(Data);
      if (until_activated) EndAfterFirstActivation(*Form1, result);
      Application->Run();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "tarvo-updater: %s\n", error.what());
      result = 1;
    }
    // The loop has ended, so no handler runs any more.
    FreeUpdaterForms();
  }
  FinalizeForms();
  FinalizeUnits();
  return result;
}
