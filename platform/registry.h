#pragma once
// The registry stand-in: read-only keys and values, served from a small text file (or, in tests,
// from contents handed in), in the shape of the original platform's registry calls.
//
// The file. Its path is the environment variable JAZMER_REGISTRY when set and not empty, else
// $XDG_CONFIG_HOME/jazmer/registry.txt, else $HOME/.config/jazmer/registry.txt. It is UTF-8:
//
//   ; a comment (also '#')
//   [HKEY_LOCAL_MACHINE\Software\Kelvane\Jazmer\2.0\Client Configuration]
//   Protocol=TCP/IP
//   "ServerName"="Main server@127.0.0.7"
//   Retries=dword:00000005
//
// A section names a key by its full path (HKEY_LOCAL_MACHINE or HKLM, HKEY_CURRENT_USER or HKCU);
// its lines are values: a name (bare, or quoted with \" and \\ escapes) and, after '=', a string
// (bare and trimmed, or quoted) or dword:<hex>. The keys above a section exist too, with no
// values. A missing file is an empty registry. A file that breaks these rules (or is over 1 MiB)
// fails every open with ERROR_BADDB, so a damaged file reads as missing keys, never as half of
// them.
//
// Reading. Key paths and value names compare without regard to letter case (folded in the ANSI
// page); leading, trailing and doubled backslashes in a path are ignored. An open reads the file
// afresh and takes a snapshot of the key; nothing is cached between opens. Strings are handed out
// in the ANSI code page; a character the page lacks fails the query with
// ERROR_NO_UNICODE_TRANSLATION.
//
// Thread: any. Errors: the calls return a Windows error code (ERROR_SUCCESS 0) and never throw.

#include <string>

#include "platform/wintypes.h"

struct RegistryKeyTag;
using HKEY = RegistryKeyTag*;
using REGSAM = DWORD;

inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(std::uintptr_t{0x80000000u});
inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(std::uintptr_t{0x80000001u});
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(std::uintptr_t{0x80000002u});
inline const HKEY HKEY_USERS = reinterpret_cast<HKEY>(std::uintptr_t{0x80000003u});

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_WRITE = 0x20006;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_DWORD = 4;

// Opens a key below a root or an open key: ERROR_FILE_NOT_FOUND when it does not exist,
// ERROR_ACCESS_DENIED when write access is asked for (the registry is read-only),
// ERROR_INVALID_HANDLE for a handle that is not an open key or a root. options must be 0.
LONG RegOpenKeyEx(HKEY key, const char* sub_key, DWORD options, REGSAM access, HKEY* result);
// Reads a value of an open key (a null or empty name is the key's default value). With data null,
// only *type and *size are filled. *size in: the buffer's bytes; out: the bytes of the value
// (a string's NUL included). ERROR_MORE_DATA (with the size needed) when it does not fit,
// ERROR_FILE_NOT_FOUND when there is no such value. reserved must be null; type may be null.
LONG RegQueryValueEx(HKEY key, const char* value_name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
// Closes a key opened by RegOpenKeyEx; roots need no closing (ERROR_SUCCESS).
LONG RegCloseKey(HKEY key);

// The path of the registry file, by the rule above; empty when no variable gives a place.
std::string RegistryFilePath();
