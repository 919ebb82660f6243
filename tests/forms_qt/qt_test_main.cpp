#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "classlib/forms/forms.h"
#include "classlib/forms/qt/qtbackend.h"
#include "engine/jzinit.h"
#include "tests/forms_qt/qt_fixture.h"
#include "tests/forms_qt/x_display.h"
#include "tests/support/rendezvous.h"

TQtBackend* qt_backend = nullptr;

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  jztest::UsePrivateRendezvousDirectory();
  // JZ_QT_XVFB names an X server program: the tests run on a display of their own, with the
  // window manager the build found, as the program runs on a real desktop. Otherwise no display
  // is needed: the offscreen platform unless the caller chose another.
  jztest::XDisplay display;
  const char* xvfb = std::getenv("JZ_QT_XVFB");
  if (xvfb != nullptr && *xvfb != '\0' && !testing::GTEST_FLAG(list_tests)) {
#ifdef JZ_X_WINDOW_MANAGER
    const std::string wm = JZ_X_WINDOW_MANAGER;
#else
    const std::string wm;
#endif
    std::string why;
    if (!display.Start(xvfb, wm, &why)) {
      std::fprintf(stderr, "no X display for the tests: %s\n", why.c_str());
      return 1;
    }
    setenv("DISPLAY", display.Name().c_str(), 1);
    // A display of the tests' own has no session bus: the toolkit is kept from the user's (the
    // bus library keeps what it allocated for a connection to the end of the process).
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  }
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
