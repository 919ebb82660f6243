#pragma once
// The updater's data module: every database component the program uses (the comms engine, the
// session, the shop's database and the target database of the reclassification, the tables),
// built from the form resource "TDATA", and the shop configuration applied to them.

#include <string>

#include "classlib/db.h"
#include "classlib/forms/forms.h"
#include "engine/jzdb.h"

// The components are found by name in the module's resource and owned by the module. They are
// read under the engine's loading flag, so building the module connects nothing: the main
// window's first activation makes the first connection. The creation event reads
// "Trovena.ini" from the program's directory and points the comms engine and the database at
// the configured server and alias.
// Thread: the UI thread.
class TData : public TDataModule {
 public:
  // Raises EFormResourceError when the resource is missing or wrong.
  explicit TData(TComponent* owner);

  TjzCommsEngine* jzCommsEngine1 = nullptr;
  TjzSession* jzSession = nullptr;
  TjzDatabase* jzDatabase = nullptr;  // the shop's database, by alias
  TjzTable* jzSortiment = nullptr;    // SOR0001
  TjzTable* jzOdberatel = nullptr;    // EXT0001, only its field EXT_DIC
  TStringField* jzOdberatelEXT_DIC = nullptr;
  TjzTable* jzVlastnik = nullptr;    // VLA0000
  TjzTable* jzCiselnik = nullptr;    // CIS0001
  TjzTable* jzUziPopPrav = nullptr;  // URT0000, only URT_KOD, URT_NAC and URT_GRP
  TStringField* jzUziPopPravURT_KOD = nullptr;
  TStringField* jzUziPopPravURT_NAC = nullptr;
  TStringField* jzUziPopPravURT_GRP = nullptr;
  TjzTable* jzTable = nullptr;           // named by each user at run time
  TjzDatabase* jzDatabaseCil = nullptr;  // the reclassification's target, no alias of its own
  TjzTable* jzTableCil = nullptr;

  // The configuration as read; the directories and the shop code are kept, never used.
  std::string IniDataDir;
  std::string IniPrivateDir;
  std::string ExeDir;  // the program's directory, with its trailing separator
  std::string IniShopCode;
  std::string IniHost;
  std::string IniServerName;
  std::string IniAliasName;

  // The creation event: IniPrepare, and when it found the file the server name and alias once
  // more.
  void DataModuleCreate(TObject* sender);
  // Reads the configuration file (a missing one is told in a plain box), sets the comms engine's
  // protocol (only when the file was read) and server name and the database's alias. True when
  // the file was found and read.
  bool IniPrepare();
};

// The data module; set by Application->CreateForm before its creation event runs, null before.
extern TData* Data;

// Makes the engine's components known to form resources (the comms engine, session, database,
// table and the persistent string field) with the properties the data module's resource sets.
// Called by TData's constructor; calling it again changes nothing.
void RegisterDataComponents();
