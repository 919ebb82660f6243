#pragma once
// The updater's main window: the server and alias fields, one button per batch operation or
// migration, the progress gauge and the log memo, built from the form resource "TFORM1".

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "classlib/forms/forms.h"
#include "updater/VCtrlPe.h"

class TjzDataDictionary;
class TjzDatabase;
class TjzTable;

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

  // ---- Schema changes, the version migrations and the reclassification dialog's button
  // (HlavniUnit_schema.cpp, HlavniUnit_migrate.cpp).

  // A field the updater defines: its name, engine field type, units, and whether it is required.
  // Every such field has an empty description, no decimals and no validity check.
  struct TSchemaField {
    const char* name;
    int type;
    int units;
    bool required;
  };
  // An index the updater defines: file 0, ascending, case-insensitive, one empty helper name a
  // key field; the key fields by number, in the order the fields were added.
  struct TSchemaIndex {
    const char* name;
    const char* description;
    std::vector<std::int32_t> key;
    bool allow_dups;
  };
  // A table a migration creates, with the text raised when it cannot be created.
  struct TSchemaTable {
    const char* name;
    std::vector<TSchemaField> fields;
    std::vector<TSchemaIndex> indexes;
    const char* failure_text;
  };
  // Columns a migration appends to an existing table. The step was done before when all of
  // them are there; those missing are added. With dictionary_only the open table's fields are
  // not searched, only the server's dictionary.
  struct TSchemaColumns {
    std::vector<TSchemaField> fields;
    bool dictionary_only;
  };

  // The catalogue: the tables the migrations create and the columns they add.
  static const TSchemaTable kTableDPR0001;
  static const TSchemaTable kTableKAL0000;
  static const TSchemaTable kTablePBL0001;
  static const TSchemaTable kTablePBP0001;
  static const TSchemaColumns kColumnsCisKal;  // 3.16 to 4.00, CIS0001
  static const TSchemaColumns kColumnsCis401;  // 4.00 to 4.01, CIS0001
  static const TSchemaColumns kColumnsSorPbl;  // 4.00 to 4.01, SOR0001
  static const TSchemaColumns kColumnsSor403;  // 4.02 to 4.03, SOR0001

  // The new dictionary of a table of the catalogue (block size 8192). Raises the dictionary's
  // EjzException for a definition it refuses.
  static std::unique_ptr<TjzDataDictionary> BuildDictionary(const TSchemaTable& table);

  // The server's dictionary of the table, read into a dictionary of block size 4096. Raises
  // EjzDatabaseError for a failed fetch and the dictionary's EjzException for a bad stream.
  // REQUIRES: database is not null.
  static std::unique_ptr<TjzDataDictionary> LoadTableDictionary(TjzDatabase* database,
                                                                const std::string& table_name);

  // What adding columns to a table came to.
  enum class TAddColumns {
    kPresent,  // every column was there already; nothing was asked of the server
    kAdded,    // the server restructured the table and its dictionary now holds every column
    kFailed,   // adding the fields, the request, the task or its polling failed (or took too
               // long), or the columns are not all in the dictionary after the task
  };
  // Adds the columns that the table lacks (jzCiselnik or jzSortiment, of jzDatabase) by a server
  // restructure, following the task on Gauge1 and pumping messages between polls, and checks the
  // server's dictionary afterwards. Failures of the fields, the request and the task are kFailed;
  // opening the table and fetching its dictionary beforehand raise. The table is left open when
  // its open fields showed every column, closed otherwise.
  TAddColumns AddColumns(TjzTable* table, const TSchemaColumns& columns);
  // Whether the server's dictionary of the table holds every field of the columns (by name,
  // exactly). Raises as LoadTableDictionary.
  static bool ColumnsPresent(TjzDatabase* database, const std::string& table_name,
                             const TSchemaColumns& columns);

  // A way in which a table that exists differs from the catalogue's layout, as a log line.
  // Blocking: the table cannot serve as the catalogue's (a field or index missing, a field of
  // another type or size, an index of another key, order, case or uniqueness); the others (a
  // field or index of its own, another required flag) are told only.
  struct TLayoutDifference {
    std::string text;
    bool blocking;
  };
  // How the dictionary differs from the catalogue's table; empty when it does not. Fields and
  // indexes are matched by name (ASCII case aside), key fields by name.
  static std::vector<TLayoutDifference> LayoutDifferences(const TjzDataDictionary& found,
                                                          const TSchemaTable& table);

  // Creates the table in the database. An existing table of the name is replaced when it holds
  // no records. One with records is kept, and one that cannot be opened is kept when its layout
  // is the catalogue's; either is compared with the catalogue and the differences go to `log`.
  // One that cannot be opened and differs is replaced (the server refuses while a client uses
  // it). `probe` (a closed table component of the same database, jzTable) is used to look at an
  // existing table and is left closed. Raises Exception with the table's failure text when the
  // table could not be created, or is kept but differs in a blocking way.
  static void CreateSchemaTable(TjzDatabase* database, TjzTable* probe, const TSchemaTable& table,
                                const std::function<void(const std::string&)>& log);

  // The longest the updater follows one restructure task before it gives up (a task that never
  // ends must not hold the window), and the pause between two polls.
  std::uint32_t RestructureTimeoutMs = 10 * 60 * 1000;
  std::uint32_t RestructurePollPauseMs = 50;

  // The steps 3.11 to 3.16: open VLA0000, compare the version with the accepted ones, create
  // the table if any, write the new version, and show the success or the refusal; any failure
  // shows the general message.
  void MigrateShortStep(const std::vector<std::string>& accepted, const char* new_version,
                        const TSchemaTable* table, const char* success, const char* refusal);
  // Adds the columns and logs the caller's success or failure line; true when every column is in
  // the server's dictionary afterwards (nothing is logged when they were all there already).
  // pump_after_success: pending messages are processed once more after the success line.
  bool AddColumnsLogged(TjzTable* table, const TSchemaColumns& columns, const char* success,
                        const char* failure, bool pump_after_success);
  // A line of the migration log, shown at once.
  void Log(const std::string& line);

  void Button3Click(TObject* sender);
  void Button4Click(TObject* sender);
  void Button5Click(TObject* sender);
  void Button6Click(TObject* sender);
  void Button7Click(TObject* sender);
  void Button8Click(TObject* sender);
};

// `done` out of `total` as a whole per cent, rounded to the nearest with halves to the even
// neighbour, computed exactly (a quotient in floating point misses halves such as 23 of 40, which
// it makes 57.49999...). A total of 0 or less gives 100: nothing was counted, so all is done.
int PercentDone(std::int64_t done, std::int64_t total);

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
