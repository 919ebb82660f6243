#pragma once
// The program's check run (tarvo-updater --until-activated): the main window's first activation
// runs as it always does; when it has ended, the log memo's lines go to standard output and the
// program ends. It shows, on a machine with no one at it, that the program reaches its server and
// lists the shops, without a window left open.

class TForm1;

// The command-line option that asks for the check run.
inline constexpr const char* kUntilActivatedOption = "--until-activated";

// Wraps the form's activation handler: after the first activation the memo's lines are written
// to standard output, one a line, and Application is told to terminate. An exception from the
// activation is not shown in a box: its message goes to standard error and status becomes 1.
// REQUIRES: the form outlives the message loop; status outlives it too.
void EndAfterFirstActivation(TForm1& form, int& status);
