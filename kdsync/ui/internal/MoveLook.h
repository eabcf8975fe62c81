#pragma once

// What the sync folder's move sees of the folder it moves: its entries, and whether a file is still
// what was copied. Reads only; links are never followed.

#include <sys/stat.h>

#include <QString>
#include <vector>

namespace kdmove {

// One entry below a root, as lstat saw it.
struct Entry {
    QString rel;  // relative to the root; folders end in '/'
    mode_t mode = 0;
    qint64 size = 0;
    struct timespec atime {};
    struct timespec mtime {};
    struct timespec ctime {};
    dev_t dev = 0;
    ino_t ino = 0;
};

Entry entryOf(const QString& rel, const struct stat& st);

// Lists |root| + |rel| depth first (a folder before its contents, names in order), every kind of
// entry; 0 or the errno of the first entry that could not be read.
int listTree(const QString& root, const QString& rel, std::vector<Entry>& out);

// A file as it was right after its copy: its size, times and identity, and whether a write may
// still have come within the clock tick in which that look was taken (the file was written in
// that tick: another write in it keeps the times).
struct Stamp {
    qint64 size = 0;
    struct timespec mtime {};
    struct timespec ctime {};
    dev_t dev = 0;
    ino_t ino = 0;
    bool racy = true;
};

// The clock tick that file systems give a write made now.
struct timespec currentTick();
// The stamp of a file's fstat, taken in the tick |before| or later.
Stamp stampOf(const struct stat& st, const struct timespec& before);

enum class Look {
    Same,            // size, times and identity as taken, and no write can have hidden
    ContentDecides,  // the size as taken; times, identity or a write in the same tick may differ
    Changed,         // another size, or no longer a regular file
};
Look compare(const Stamp& taken, const Entry& now);

// True when the regular files |a| and |b| hold the same bytes.
bool sameContent(int a, int b, qint64 size);
bool sameFileContent(const QString& a, const QString& b);

// The target of the link |path|; false when it is none or cannot be read.
bool linkTarget(const QString& path, QByteArray& target);

}  // namespace kdmove
