#include <gtest/gtest.h>

#include <cstdlib>

#include "classlib/forms/forms.h"
#include "classlib/forms/qt/qtbackend.h"
#include "engine/jzinit.h"
#include "tests/forms_qt/qt_fixture.h"
#include "tests/support/rendezvous.h"

TQtBackend* qt_backend = nullptr;

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  jztest::UsePrivateRendezvousDirectory();
  // No display is needed: the offscreen platform unless the caller chose another.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  InitializeForms();
  InitializeUnits();
  qt_backend = new TQtBackend(argc, argv);
  Application->SetBackend(qt_backend);
  const int result = RUN_ALL_TESTS();
  Application->SetBackend(nullptr);
  delete qt_backend;
  qt_backend = nullptr;
  FinalizeUnits();
  FinalizeForms();
  return result;
}
