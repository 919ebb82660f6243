#pragma once
// Plain files by handle, as the original platform offered them to the class library's file
// streams: open or create, read, write, move the file pointer, set the end, ask the size.
// Thread: any; a call in progress keeps its file open even when another thread closes the handle.
// Nothing throws: failures return FALSE or nullptr and set the last error.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/wintypes.h"

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
// Sharing modes are accepted and not enforced: POSIX has no mandatory file sharing locks.
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;

// How CreateFile treats an existing or missing file.
constexpr DWORD CREATE_NEW = 1;         // fails with ERROR_FILE_EXISTS when it exists
constexpr DWORD CREATE_ALWAYS = 2;      // creates or empties
constexpr DWORD OPEN_EXISTING = 3;      // fails with ERROR_FILE_NOT_FOUND when missing
constexpr DWORD OPEN_ALWAYS = 4;        // opens or creates
constexpr DWORD TRUNCATE_EXISTING = 5;  // opens and empties; fails when missing

// Origins of SetFilePointerEx.
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

// Opens or creates the file at a UTF-8 path (created files get mode 0666 less the umask). Only
// plain files open: a directory, FIFO, device or socket is refused with ERROR_ACCESS_DENIED, and
// the open never waits for a peer. Close the handle with CloseHandle.
// Returns nullptr and sets the last error on failure.
HANDLE CreateFile(const char* path, DWORD access, DWORD share_mode, DWORD creation);
// Reads up to count bytes at the file pointer; *read is 0 at the end of the file.
// All four return FALSE and set the last error on failure (ERROR_INVALID_HANDLE for a handle
// that is not an open file; ERROR_ACCESS_DENIED for a direction the file was not opened for).
BOOL ReadFile(HANDLE file, void* buffer, DWORD count, DWORD* read);
// Writes all count bytes, or fails; *written tells how many reached the file.
BOOL WriteFile(HANDLE file, const void* buffer, DWORD count, DWORD* written);
// Moves the file pointer; a position before the start fails with ERROR_NEGATIVE_SEEK.
// new_position may be null.
BOOL SetFilePointerEx(HANDLE file, std::int64_t distance, std::int64_t* new_position, DWORD method);
// Makes the file end at the file pointer (shortening or extending it with zeros).
BOOL SetEndOfFile(HANDLE file);
BOOL GetFileSizeEx(HANDLE file, std::int64_t* size);
BOOL DeleteFile(const char* path);

// Attributes of GetFileAttributes.
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

// What is at a UTF-8 path, links followed: FILE_ATTRIBUTE_DIRECTORY for a directory,
// FILE_ATTRIBUTE_NORMAL for anything else. INVALID_FILE_ATTRIBUTES and the last error
// (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND ...) when nothing is there or it cannot be reached.
DWORD GetFileAttributes(const char* path);

// The names in a directory (without "." and ".."), sorted byte by byte. A stand-in for the
// platform's directory search, whose patterns the program does not use. Returns FALSE and sets
// the last error when the directory cannot be read.
BOOL GetDirectoryNames(const char* path, std::vector<std::string>* names);

// The full path of the module's file; a null module or MainInstance() is the program itself.
// Copies at most size - 1 bytes and a terminating zero; returns the length copied, or size with
// ERROR_INSUFFICIENT_BUFFER when the path was cut, or 0 with the last error on failure
// (ERROR_MOD_NOT_FOUND for another module).
DWORD GetModuleFileName(HMODULE module, char* buffer, DWORD size);
