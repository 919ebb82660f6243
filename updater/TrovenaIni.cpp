#include "updater/TrovenaIni.h"

#include <string_view>
#include <vector>

#include "classlib/inifiles.h"
#include "classlib/sysutils.h"
#include "platform/files.h"

namespace {

constexpr const char* kSection = "Trovena";

}  // namespace

std::string FindTrovenaIni(const std::string& directory) {
  const std::string exact = directory + kTrovenaIniName;
  if (FileExists(exact)) return exact;
  std::vector<std::string> names;
  // An unreadable directory holds no file the program can read.
  if (!GetDirectoryNames(directory.empty() ? "." : directory.c_str(), &names)) return std::string();
  for (const std::string& name : names)
    if (SameText(name, kTrovenaIniName) && FileExists(directory + name)) return directory + name;
  return std::string();
}

TTrovenaConfig ReadTrovenaConfig(const std::string& exe_dir) {
  TTrovenaConfig config;
  config.data_dir = exe_dir + "data/";
  config.private_dir = exe_dir + "Private/";
  config.file_name = FindTrovenaIni(exe_dir);
  if (config.file_name.empty()) return config;
  TIniFile ini(config.file_name);
  config.readable = ini.State() != TIniFile::TState::kUnreadable;
  config.shop_code = ini.ReadString(kSection, "Trovena", "0001");
  config.host = Trim(ini.ReadString(kSection, "Host", "127.0.0.1"));
  config.alias_name = Trim(ini.ReadString(kSection, "AliasName", "0001"));
  // Byte for byte: "tcpip" or "TCP/IP" select the same-machine protocol, as the shops' files
  // expect.
  config.protocol = Trim(ini.ReadString(kSection, "Protocol", "LOCAL")) == "TCPIP" ? ptTCPIP : ptSingleUser;
  config.server_name = Trim(ini.ReadString(kSection, "ServerName", "ZEV"));
  config.data_dir = ini.ReadString(kSection, "CestaData", exe_dir + "data/");
  config.private_dir = ini.ReadString(kSection, "CestaPrivate", exe_dir + "Private/");
  config.found = true;
  return config;
}

std::string UnreadableTrovenaIniMessage(const TTrovenaConfig& config) {
  return "the configuration file " + config.file_name +
         " cannot be read (it is not a plain readable file of at most 1 MiB); its keys take their "
         "default values";
}

std::string MissingTrovenaIniMessage(const std::string& exe_dir) {
  // The box's text is the program's own and keeps its backslash; the directory goes in without its
  // trailing separator, so the two never stand side by side.
  std::string dir = exe_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return "Konfigurační soubor " + dir + "\\Trovena.ini nenalezen !";
}
