#pragma once
// Registry contents handed in by a test in place of the file: only tests include this header.

#include <map>
#include <string>

// Serves these keys (full path -> value name -> UTF-8 string) instead of the file, until
// ClearRegistryContents. Paths and names are matched as the file's are.
using RegistryContents = std::map<std::string, std::map<std::string, std::string>>;
void SetRegistryContents(const RegistryContents& contents);
void ClearRegistryContents();
