#pragma once
// The one Qt backend of the test program, made by its main.

class TQtBackend;
extern TQtBackend* qt_backend;
