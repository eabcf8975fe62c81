#pragma once

// Listing of one folder with the semantics of the original platform's find functions: one
// WIN32_FIND_DATAW per entry, filled from statx/fstatat without following links.
//
// - A symbolic link is reported as itself (FILE_ATTRIBUTE_REPARSE_POINT, size of the link text);
//   it is never followed, so a link never makes a folder out of its target.
// - The creation time is the birth time where the file system keeps one, else the modification
//   time (never st_ctime, which changes on rename).
// - A name that begins with '.' is hidden (FILE_ATTRIBUTE_HIDDEN).
// - "." and ".." are not reported.
// - Entries that cannot be represented are left out and reported through skipped(): names that
//   are not valid UTF-8, entries that are neither file, folder nor link (fifos, sockets, devices),
//   and entries whose attributes cannot be read for another reason than having vanished.
// - A folder that cannot be opened or read reports its errno through error().
// - A folder that is the root of another mount than the folder listed is flagged (mountRoot).

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/finddata.h"
#include "platform/platform_global.h"

namespace kdplatform {

struct DirSkippedEntry {
    enum Reason {
        InvalidName,  // the name is not valid UTF-8
        SpecialFile,  // fifo, socket or device
        StatFailed,   // attributes could not be read (error holds errno)
    };
    Reason reason;
    std::string rawName;  // the name's bytes as the file system holds them
    int error;
};

class KDPLATFORM_EXPORT DirLister {
public:
    // Opens the folder |path| (UTF-8). With followLink false, a link as the last component of
    // |path| is not followed and the open fails with ELOOP or ENOTDIR.
    explicit DirLister(const std::string& path, bool followLink = true);
    ~DirLister();
    DirLister(const DirLister&) = delete;
    DirLister& operator=(const DirLister&) = delete;

    bool isOpen() const { return m_dir != nullptr; }
    // errno of a failed open or of a failed read; 0 while everything went well.
    int error() const { return m_error; }

    // Fills |entry| with the next entry. False at the end of the folder or on a read error
    // (error() tells them apart).
    bool next(WIN32_FIND_DATAW& entry);

    // Whether the folder opened is the root of another mount than the folder above it (as next()
    // flags entries): a file system mounted over it after the folder above was listed. One
    // attribute read.
    bool isMountRoot() const;

    // Entries left out so far.
    const std::vector<DirSkippedEntry>& skipped() const { return m_skipped; }

    // The find data of the entry at |path| itself (a link is not followed). 0 or the errno.
    static int statPath(const std::string& path, WIN32_FIND_DATAW& entry);

private:
    std::string m_path;
    DIR* m_dir = nullptr;
    dev_t m_device = 0;         // of the folder listed
    bool m_inodesKept = false;  // its file system keeps inode numbers
    int m_error = 0;
    std::vector<DirSkippedEntry> m_skipped;
};

// Whether a file system of the type |fsType| (statfs's f_type) keeps a file's inode number while
// the file exists, across renames and mounts: the local disk file systems and tmpfs. On the others
// (FAT, exFAT, FUSE, network mounts) a number may change while the file stays, so it tells nothing.
KDPLATFORM_EXPORT bool keepsInodeNumbers(int64_t fsType);
// Whether the file system of the folder that holds |path| (UTF-8) keeps inode numbers; false when
// it cannot be told.
KDPLATFORM_EXPORT bool inodesKeptAtPath(const std::string& path);

// The first folder on the way from the folder |root| down to |path| (UTF-8, at or below |root|;
// |path| itself included, |root| not) that is the root of another mount than the folder above it,
// as a listing flags it (mountRoot): that folder's path with a trailing '/'; empty when there is
// none, or |path| does not lie below |root|. The way is looked at as far as it exists as folders:
// a missing part, a link or a file ends it. One attribute read per part of the way and one of
// |root|.
KDPLATFORM_EXPORT std::string mountOnTheWay(const std::string& root, const std::string& path);

// Strict UTF-8 to UTF-32 (wchar_t) decoding: false for overlong forms, surrogates, code points
// above U+10FFFF and truncated sequences (|out| is then unspecified).
KDPLATFORM_EXPORT bool utf8ToWide(const char* data, size_t length, std::wstring& out);
// UTF-32 (wchar_t) to UTF-8; a value that is no Unicode scalar value becomes U+FFFD.
KDPLATFORM_EXPORT std::string wideToUtf8(const std::wstring& text);

}  // namespace kdplatform
