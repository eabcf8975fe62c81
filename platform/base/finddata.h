#pragma once

// The directory-entry record of the original platform's find functions, filled on Linux from
// lstat/statx (links are never followed). Times are FILETIMEs; the creation time is the birth
// time where the file system keeps one, else the modification time. The change time is the
// inode's: every write moves it, also when a tool puts the modification time back (and so do a
// rename, a change of mode or owner). A regular file also carries its identity: device and inode
// number, kept across renames and new for a new file.

#include <cstdint>
#include <string>

#include "platform/base/winshim.h"

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;  // a symbolic link

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes = 0;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    FILETIME ftChangeTime;
    DWORD nFileSizeHigh = 0;
    DWORD nFileSizeLow = 0;
    std::wstring cFileName;
    // Whether ftCreationTime is the entry's birth time; false where the file system keeps none (ext4
    // with 128-byte inodes, older kernels) and ftCreationTime is the modification time. Not a
    // Windows field.
    bool birthTime = false;
    // A folder on another mount than the folder listed (another disk, a network share, a tmpfs, a
    // FUSE or bind mount): the root of that mount. Not a Windows field.
    bool mountRoot = false;
    // A regular file's identity: the device and inode number. Both 0 for folders and links, and
    // where the file system does not keep inode numbers (keepsInodeNumbers): there a number may
    // change while the file stays. Not Windows fields.
    uint64_t device = 0;
    uint64_t inode = 0;
};
