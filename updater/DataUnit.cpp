/*
 * Builds the updater's data module from the form resource "TDATA" and points it at the configured
 * shop. Makers and property setters, registered by class name, let the resource create the
 * engine's components and fill in their names while nothing connects. The constructor registers
 * them, loads the resource and binds the members; the creation event then goes through IniPrepare,
 * which puts protocol, server name and alias on the bound comms engine and database. Registration
 * has to come before loading, and binding before the event.
 */
#include "updater/DataUnit.h"

#include <cstdio>

#include "classlib/forms/formres.h"
#include "classlib/sysutils.h"
#include "updater/TrovenaIni.h"

TData* Data = nullptr;

namespace {

// The sibling component a property names, of the class it must be.
template <typename T>
T* Sibling(TComponent& component, const std::string& property, const TFormValue& value) {
  const std::string& name = value.AsIdentifier(property);
  // A component without an owner has no siblings. That case, an absent name and a component of
  // another class all end as null, so the one check below covers them. The named component must
  // already exist when the property is set.
  T* found =
      component.Owner() == nullptr ? nullptr : dynamic_cast<T*>(component.Owner()->FindComponent(name));
  if (found == nullptr) throw EFormResourceError("No suitable component " + name + " for " + property);
  return found;
}

// Matches the spelling exactly, case included: "ptTCPIP" is accepted, "pttcpip" raises. A mistyped
// resource therefore fails at loading and does not fall back to some other protocol.
TjzProtocolType ProtocolNamed(const std::string& property, const std::string& name) {
  if (name == "ptSingleUser") return ptSingleUser;
  if (name == "ptTCPIP") return ptTCPIP;
  if (name == "ptIPXSPX") return ptIPXSPX;
  if (name == "ptRegistry") return ptRegistry;
  throw EFormResourceError("Unknown value " + name + " of " + property);
}

// Each maker sets the engine's loading flag on the node it makes (a table on its proxy): what the
// resource sets is then stored as read, activation and owner look-ups wait for the deferred pass
// after loading, and nothing asks the server anything. Names go in as a reader stores them,
// without the checks against the session's aliases that a change at run time makes.

bool SetCommsEngineProperty(TComponent& component, const std::string& name, const TFormValue& value) {
  // The cast is unchecked. It holds because RegisterDataComponents pairs each setter with the
  // maker of the same class; keep the pairs together when adding one.
  auto& engine = static_cast<TjzCommsEngine&>(component);
  if (name == "CommsEngineName") {
    engine.SetCommsEngineName(value.AsString(name));
  } else if (name == "Protocol") {
    engine.SetProtocol(ProtocolNamed(name, value.AsIdentifier(name)));
  } else if (name == "ServerName") {
    engine.SetServerName(value.AsString(name));
  } else {
    // False means the class has no property of this name; an unknown protocol value raises
    // instead.
    return false;
  }
  return true;
}

bool SetSessionProperty(TComponent& component, const std::string& name, const TFormValue& value) {
  auto& session = static_cast<TjzSession&>(component);
  if (name == "ClientName") {
    session.SetClientName(value.AsString(name));
  } else if (name == "SessionName") {
    session.SetSessionName(value.AsString(name));
  } else {
    return false;
  }
  return true;
}

bool SetDatabaseProperty(TComponent& component, const std::string& name, const TFormValue& value) {
  auto& database = static_cast<TjzDatabase&>(component);
  if (name == "AliasName") {
    database.SetAliasName(value.AsString(name));
  } else if (name == "DatabaseName") {
    // DatabaseName goes to SetDBName and stays apart from the alias, which IniPrepare replaces
    // later.
    database.SetDBName(value.AsString(name));
  } else if (name == "SessionName") {
    database.SetSessionName(value.AsString(name));
  } else {
    return false;
  }
  return true;
}

bool SetTableProperty(TComponent& component, const std::string& name, const TFormValue& value) {
  auto& table = static_cast<TjzTable&>(component);
  if (name == "DatabaseName") {
    table.SetDatabaseName(value.AsString(name));
  } else if (name == "SessionName") {
    table.SetSessionName(value.AsString(name));
  } else if (name == "TableName") {
    table.SetTableName(value.AsString(name));
  } else {
    return false;
  }
  return true;
}

bool SetStringFieldProperty(TComponent& component, const std::string& name, const TFormValue& value) {
  auto& field = static_cast<TStringField&>(component);
  if (name == "DataSet") {
    // Asks for the base class TDataSet, so a sibling of any class derived from it is accepted.
    field.SetDataSet(Sibling<TDataSet>(component, name, value));
  } else if (name == "FieldName") {
    field.SetFieldName(value.AsString(name));
  } else if (name == "Size") {
    const int size = value.AsInteger(name);
    // The sizes 1 and 8192 pass, 0 and 8193 raise. The check stands before SetSize, so a refused
    // size never reaches the field.
    if (size < 1 || size > 8192) throw EFormResourceError("Size out of range");
    field.SetSize(size);
  } else if (name == "DisplayLabel") {
    field.SetDisplayLabel(value.AsString(name));
  } else {
    return false;
  }
  return true;
}

template <typename T>
T* MakeNode(TComponent* owner) {
  auto* node = new T(owner);
  // Set before the node is handed back, so the flag is on by the time the first property arrives.
  node->SetLoading(true);
  return node;
}

TjzTable* MakeTable(TComponent* owner) {
  auto* table = new TjzTable(owner);
  // Tables need their own maker because the flag sits on the proxy, not on the table object that
  // MakeNode would set it on.
  table->TableProxy()->SetLoading(true);
  return table;
}

}  // namespace

// The string field's maker is a plain lambda that sets no loading flag; the other four classes get
// theirs in MakeNode or MakeTable.
void RegisterDataComponents() {
  RegisterComponentClass("TjzCommsEngine", MakeNode<TjzCommsEngine>, SetCommsEngineProperty);
  RegisterComponentClass("TjzSession", MakeNode<TjzSession>, SetSessionProperty);
  RegisterComponentClass("TjzDatabase", MakeNode<TjzDatabase>, SetDatabaseProperty);
  RegisterComponentClass("TjzTable", MakeTable, SetTableProperty);
  RegisterComponentClass(
      "TStringField", [](TComponent* owner) { return new TStringField(owner); }, SetStringFieldProperty);
}

TData::TData(TComponent* owner) : TDataModule(owner) {
  // The resource refers to classes and to the event handler by name, so both have to be registered
  // before it is loaded.
  RegisterDataComponents();
  RegisterMethod("DataModuleCreate", [this](TObject* sender) { DataModuleCreate(sender); });
  LoadFormResource(*this, "TDATA");
  jzCommsEngine1 = BindComponent<TjzCommsEngine>("jzCommsEngine1");
  jzSession = BindComponent<TjzSession>("jzSession");
  jzDatabase = BindComponent<TjzDatabase>("jzDatabase");
  jzSortiment = BindComponent<TjzTable>("jzSortiment");
  jzOdberatel = BindComponent<TjzTable>("jzOdberatel");
  jzOdberatelEXT_DIC = BindComponent<TStringField>("jzOdberatelEXT_DIC");
  jzVlastnik = BindComponent<TjzTable>("jzVlastnik");
  jzCiselnik = BindComponent<TjzTable>("jzCiselnik");
  jzUziPopPrav = BindComponent<TjzTable>("jzUziPopPrav");
  jzUziPopPravURT_KOD = BindComponent<TStringField>("jzUziPopPravURT_KOD");
  jzUziPopPravURT_NAC = BindComponent<TStringField>("jzUziPopPravURT_NAC");
  jzUziPopPravURT_GRP = BindComponent<TStringField>("jzUziPopPravURT_GRP");
  jzTable = BindComponent<TjzTable>("jzTable");
  jzDatabaseCil = BindComponent<TjzDatabase>("jzDatabaseCil");
  jzTableCil = BindComponent<TjzTable>("jzTableCil");
  // Comes last because the creation event works on jzCommsEngine1 and jzDatabase, which are null
  // until they are bound above.
  Created();
}

void TData::DataModuleCreate(TObject*) {
  if (IniPrepare()) {
    // With IniServerName "srv" and IniHost "box" the engine gets "srv@box", replacing what
    // IniPrepare set. Without a file this is skipped and the name from ServerNameAtHost stays.
    jzCommsEngine1->SetServerName(IniServerName + "@" + IniHost);
    jzDatabase->SetAliasName(IniAliasName);
  }
}

bool TData::IniPrepare() {
  // The class library's date texts, and the date completion of the updater's edits, follow it.
  ShortDateFormat = "dd.mm.yyyy";
  // Needed first: the configuration is looked for in this directory, and the message about a
  // missing file names it.
  ExeDir = ExtractFilePath(ProgramFileName());
  const TTrovenaConfig config = ReadTrovenaConfig(ExeDir);
  IniDataDir = config.data_dir;
  IniPrivateDir = config.private_dir;
  IniShopCode = config.shop_code;
  IniHost = config.host;
  IniAliasName = config.alias_name;
  IniServerName = config.server_name;
  // Without a protocol in the configuration the engine keeps the one it already has.
  if (config.protocol) jzCommsEngine1->SetProtocol(*config.protocol);
  if (!config.found) ShowMessage(MissingTrovenaIniMessage(ExeDir));
  // Found but unreadable: the window opens on the defaults, and the reason goes to the console.
  if (config.found && !config.readable)
    std::fprintf(stderr, "tarvo-updater: %s\n", UnreadableTrovenaIniMessage(config).c_str());
  // Runs for a missing or unreadable file too, so that the engine and the database have the
  // default server and alias to start from.
  jzCommsEngine1->SetServerName(config.ServerNameAtHost());
  jzDatabase->SetAliasName(IniAliasName);
  // Tells only whether the file was found; one that was found but could not be read also gives
  // true.
  return config.found;
}
