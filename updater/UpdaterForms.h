#pragma once
// The end of the updater's forms, shared by the program and the tests that run its window.

// Frees the main window and the data module where they were made, clears Form1 and Data, and
// detaches the application's backend. The forms go while the backend that shows them still
// exists; the message loop must have ended, so that no handler runs any more.
void FreeUpdaterForms();
