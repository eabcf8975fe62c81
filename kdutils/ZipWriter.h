#pragma once

// A small zip writer: create an archive, add files as deflated entries, close it. Entry names
// are stored as UTF-8 (flagged as such).

#include "kdutils/kdutils_global.h"

struct KdZipArchive;
typedef KdZipArchive* HZIP;

// Results of ZipAdd and CloseZipZ.
enum KdZipResult : int {
    KD_ZIP_OK = 0,
    KD_ZIP_ARGS = 1,    // a null handle or name
    KD_ZIP_NOFILE = 2,  // the source file cannot be opened
    KD_ZIP_READ = 3,    // the source file cannot be read to its end
    KD_ZIP_WRITE = 4,   // the archive cannot be written
};

// Creates (or replaces) the archive file |archivePath| with mode 0600. |password| must be null
// or empty: the system's zip library has no encryption, and an archive that should be protected
// is refused instead of being written in the clear.
// Returns the handle, or null when the archive cannot be created.
KDUTILS_EXPORT HZIP CreateZip(const wchar_t* archivePath, const char* password);

// Adds the content of |sourceFile| under |entryName|.
KDUTILS_EXPORT int ZipAdd(HZIP zip, const wchar_t* entryName, const wchar_t* sourceFile);

// Finishes and closes the archive and frees the handle (also when writing fails).
KDUTILS_EXPORT int CloseZipZ(HZIP zip);
