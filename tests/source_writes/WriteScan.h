#pragma once

// Finds, in the client's C++ sources, every call that writes, renames, creates or removes
// something on the disk directly: the system's calls (unlink, rename, mkdir, an open for writing,
// ...), Qt's (QFile::remove, QDir::mkpath, a QFile opened for writing, QSaveFile, ...) and the
// client's own helpers that the write gate is built on (kdfs::removeFile, mkpath,
// writeTeamFolderIcon, ...). A FileHandle opened for writing with kdfs::OpenUnderSyncRoot asks the
// gate itself and is not one of them.

#include <QString>
#include <QStringList>

#include <vector>

namespace kdwrites {

struct Finding {
    QString file;  // as given to scan
    int line = 0;  // 1-based
    QString call;  // what writes, as the allowances name it: "unlink", "QFile::remove", "open for writing"
};

// |source| with comments, preprocessor lines and the contents of string and character literals
// blanked; line breaks stay, so that every offset keeps its line.
QString stripped(const QString& source);

// The direct writes in |source|, the text of |file|, in the order of their lines.
std::vector<Finding> scan(const QString& file, const QString& source);

// One entry of the list of places that may write directly: |file| may make the calls |calls|
// ("*": any).
struct Allowance {
    QString file;
    QStringList calls;
    int line = 0;  // in the list
};

// The entries of the list's text: one per line, "<file> <call>[, <call> ...]" (a call may hold
// spaces, so the calls are separated by commas), "#" starts a comment. |errors| receives the lines
// that are neither.
std::vector<Allowance> parseAllowances(const QString& text, QStringList* errors);

bool allows(const Allowance& allowance, const Finding& finding);

}  // namespace kdwrites
