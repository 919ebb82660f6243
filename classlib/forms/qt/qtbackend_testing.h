#pragma once
// What tests read from and do to the Qt backend's windows: the geometry, text and pixels the
// toolkit shows, and input and close requests as the display gives them. Only tests include
// this header.

#include <cstdint>
#include <string>
#include <vector>

#include "classlib/forms/qt/qtbackend.h"

struct TQtBackendTesting {
  // The control's geometry as the toolkit shows it (client coordinates).
  static TRect ShownBounds(TQtBackend& backend, TControl& control);
  // The client size of a form's window, and the text a control's widget shows (an edit's as
  // displayed, a password hidden; a gauge's percentage, empty while it is busy).
  static TRect ShownClientArea(TQtBackend& backend, TForm& form);
  static std::string ShownText(TQtBackend& backend, TControl& control);
  // The control as its widget paints it now: its pixels, row by row.
  static std::vector<std::uint32_t> ShownImage(TQtBackend& backend, TControl& control);
  // Whether the memo's line of that index is wholly in its visible part.
  static bool ShownLineInView(TQtBackend& backend, TControl& memo, int index);
  // The border icons that the form's window asks the window manager for.
  static TBorderIcons ShownBorderIcons(TQtBackend& backend, TForm& form);
  // A key pressed as the platform delivers it: to the form's window, whose focus widget the
  // toolkit gives it to (PressKey gives it to the core's focused control's widget).
  static void PressKeyOnWindow(TQtBackend& backend, TForm& form, std::uint16_t key);
  // The window manager's close request sent to the form's window through the X display, as a
  // desktop's close box sends it (arriving a little later); false when not on X11.
  static bool AskCloseThroughDisplay(TQtBackend& backend, TForm& form);
  // A close asked for while a modal window blocked the form, to be carried out once none does.
  static bool CloseHeld(TQtBackend& backend, TForm& form);
  // Whether the windows are on an X display.
  static bool OnXDisplay(TQtBackend& backend);
  // Whether the form's window is the active one (a real display activates it a little later).
  static bool ShownActive(TQtBackend& backend, TForm& form);
  // The caret stops blinking: an edit with the focus shows it steadily, so what a test sees does
  // not depend on time.
  static void SteadyCaret(TQtBackend& backend);
  // The embedded button of an edit as shown (width 0 when it is hidden or there is none).
  static TRect ShownButtonBounds(TQtBackend& backend, TControl& edit);
  // The text of the innermost message box that is open; empty when none is.
  static std::string ShownBoxText(TQtBackend& backend);
};
