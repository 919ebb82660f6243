#pragma once
// The updater's main window: the server and alias fields, one button per batch operation or
// migration, the progress gauge and the log memo, built from the form resource "TFORM1".

#include <functional>
#include <string>

#include "classlib/forms/forms.h"
#include "updater/VCtrlPe.h"

// The window's controls, found by name in its resource; owned by the form.
// Thread: the UI thread.
class TForm1 : public TForm {
 public:
  // Raises EFormResourceError when the form resource is missing or wrong.
  explicit TForm1(TComponent* owner);

  TLabel* RxLabel1 = nullptr;
  TEditPelto* EditPelto1 = nullptr;  // the server name to connect to
  TLabel* RxLabel2 = nullptr;
  TComboBoxPelto* ComboBoxPelto1 = nullptr;  // the database alias
  TButton* Button1 = nullptr;
  TButton* Button2 = nullptr;
  TButton* Button9 = nullptr;
  TButton* Button10 = nullptr;
  TButton* Button11 = nullptr;
  TButton* Button12 = nullptr;
  TButton* Button13 = nullptr;
  TButton* Button14 = nullptr;
  TButton* Button3 = nullptr;
  TGauge* Gauge1 = nullptr;  // progress of the running operation
  TButton* Button4 = nullptr;
  TButton* Button5 = nullptr;
  TButton* Button6 = nullptr;
  TButton* Button7 = nullptr;
  TButton* Button8 = nullptr;
  TMemo* Memo1 = nullptr;  // the log of the activation and of the 4.0X migration

  // --- The activation, the connection prologue and the batch operations ---------------------
  // (HlavniUnit.cpp, HlavniUnit_batch.cpp)

  // Shows the comms engine's server name, connects and lists the local shops of Org0000 (those
  // whose ORG_LOK is true): one memo line and one alias item per shop code, however often the
  // window is activated again. Failures go to the default exception display.
  void FormActivate(TObject* sender);

  // The first steps of every batch handler: the comms engine closed (and with it the session,
  // databases and tables), its server name and the database's alias taken from the window as
  // typed, the comms engine opened and, with open_session, the session (which connects).
  void ConnectionPrologue(bool open_session = true);

  // The batch operations: each runs under the busy flag, the prologue first, and reports any
  // failure with the general message.
  void Button1Click(TObject* sender);   // VAT rate 22 -> 19 on SOR_DAN
  void Button2Click(TObject* sender);   // EXT_DIC into the EU form
  void Button9Click(TObject* sender);   // stock cleared, the document tables emptied
  void Button10Click(TObject* sender);  // SOR0001 and SKL0001 emptied
  void Button11Click(TObject* sender);  // EXT0001, EXP0001 and INT0001 emptied
  void Button12Click(TObject* sender);  // SOR_OLD where SOR_NAC begins with "*"
  void Button13Click(TObject* sender);  // SOR_PC1..5 rounded to one decimal place
  void Button14Click(TObject* sender);  // SOR_PC6 := SOR_PC3, SOR_PC7 := SOR_PC4

  // The close box while a handler runs: refused, and done once the handler returns.
  void FormCloseQuery(TObject* sender, bool& can_close);
};

// The text every batch handler shows when anything fails.
inline constexpr const char* kGeneralFailureText = "Špatně nastavený server nebo alias";

// The program's busy flag: set while a button's handler runs. Some handlers pump messages (the
// migrations' task polls, the reclassification's copy, every message box), so input arrives
// meanwhile; while the flag is set every batch button, the dialog's start button and the main
// window's close box are ignored, and a close asked for then happens once the handler returns.
// The window and the data module are never freed under a running handler.
// Thread: the UI thread.
class TUpdaterBusy {
 public:
  static bool Running();
  // Runs a button's handler under the flag; when the flag is set already it runs nothing and
  // returns false. Exceptions pass on, the flag cleared.
  static bool Run(const std::function<void()>& handler);
  // Runs `handler` under the flag whether or not it is set (the activation, which the class
  // library raises again inside a running handler when its box closes).
  static void RunNested(const std::function<void()>& handler);
  // The main window asked to close while the flag was set.
  static void DeferClose() { close_deferred_ = true; }

 private:
  static void Leave();
  static int depth_;
  static bool close_deferred_;
};

// The main window; set by Application->CreateForm, null before.
extern TForm1* Form1;
