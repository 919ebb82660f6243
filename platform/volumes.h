#pragma once
// What a table file's volume and path tell: the volume's file-system name, the read-only
// attribute, and the resolved form of a path.
// Thread: any. Nothing throws: failures return false and set the last error.

#include <string>

// The file-system name of the volume that holds the path, in the names the table files' size
// limits know: "FAT32" (FAT volumes), "CDFS" (ISO 9660 and UDF discs), "NTFS"; any other file
// system gives its type number as "FS:" and eight hex digits.
bool GetVolumeFileSystemName(const char* path, std::string* name);
// True when the file exists and nobody may write it (no write permission bit set).
bool IsFileReadOnly(const char* path);
// The absolute path of an existing file or directory, with links, "." and ".." resolved.
bool ResolvePath(const char* path, std::string* resolved);
