#pragma once
// Scripts that drive the engine's log-on and server dialogs through a backend's driver, the
// same for the headless and the Qt backend, and what they saw.

#include <string>
#include <vector>

#include "classlib/forms/driver.h"
#include "classlib/forms/forms.h"

struct LoginScriptResult {
  // The control with the focus (the core's, then the toolkit's) after each step.
  std::vector<std::string> focus;
  std::vector<std::string> toolkit_focus;
  int beeps = 0;
  TModalResult result = mrNone;
  std::string user_name;
  std::string password;
  // The retry script: the password after its first typing.
  std::string first_password;
};

// OK with both edits empty; "a" typed and OK; 40 more characters typed into the user name;
// Tab, "secret" and Enter.
LoginScriptResult RunLoginOkScript(TFormsDriver& driver);
// A user name given before showing; "x" typed; Cancel clicked.
LoginScriptResult RunLoginCancelScript(TFormsDriver& driver);
// The prompt after a refusal: user "bob" and the refused password "wrong" given before showing;
// "right" typed; Tab and Shift+Tab (out of the password and back), "again" typed; Enter.
LoginScriptResult RunLoginRetryScript(TFormsDriver& driver);

struct ServerScriptResult {
  TModalResult result = mrNone;
  std::string chosen;
};

// Three servers listed; the second chosen from the list; OK clicked.
ServerScriptResult RunServerScript(TFormsDriver& driver);
