#pragma once

// A temporary sync root with its cache folder, the no-follow root set for the file operations and
// a fixed clock, plus small helpers to build file records from contents.

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <map>

#include "common/support/TempDir.h"
#include "kdutils/FileMetaInfo.h"
#include "platform/base/SafePath.h"
#include "platform/base/clock.h"

namespace kdtest {

inline std::string md5Hex(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex().toStdString();
}

// Last-write time of |path| in ms.
inline qint64 mtimeOf(const QString& path) {
    return QFileInfo(path).lastModified().toMSecsSinceEpoch();
}

inline void setMtime(const QString& path, qint64 ms) {
    QFile f(path);
    f.open(QIODevice::ReadWrite);
    f.setFileTime(QDateTime::fromMSecsSinceEpoch(ms), QFileDevice::FileModificationTime);
}

// A record of the file |name| in |folder| with |content|; its times are those of the file on disk
// when there is one.
inline FileMetaInfo recordOf(const QString& folder, const QString& name, const QByteArray& content,
                             qint64 id = 7, qint64 version = 1) {
    FileMetaInfo r;
    r.id = id;
    r.dirId = 3;
    const int dot = name.lastIndexOf('.');
    r.fileName = (dot < 0 ? name : name.left(dot)).toStdWString();
    r.extension = (dot < 0 ? QString() : name.mid(dot + 1)).toStdWString();
    r.absPath = (folder + name).toStdWString();
    r.size = content.size();
    r.md5 = md5Hex(content);
    r.version = version;
    r.status = 0;
    if (QFileInfo::exists(folder + name)) {
        r.mtime = mtimeOf(folder + name);
        r.ctime = r.mtime;
        r.atime = r.mtime;
    }
    return r;
}

// Regular files below |folder| by relative path with their contents; folders as "name/" with an
// empty content.
inline std::map<QString, QByteArray> listing(const QString& folder) {
    std::map<QString, QByteArray> out;
    QDir dir(folder);
    for (const QFileInfo& info :
         dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System)) {
        if (info.isDir() && !info.isSymLink()) {
            out[info.fileName() + "/"] = QByteArray();
            for (const auto& [rel, data] : listing(info.filePath()))
                out[info.fileName() + "/" + rel] = data;
        } else {
            out[info.fileName()] = readAll(info.filePath());
        }
    }
    return out;
}

class PlacementRig {
public:
    // 2023-11-14, a fixed local time for the names that carry one.
    static constexpr qint64 kNow = 1700000000000LL;

    PlacementRig() : clock(kNow, 1000), scope(&clock) {
        root = dir.mkdir("sync");
        cache = dir.mkdir("sync/.tervio.cache");
        kdfs::setSyncRoot(root);
    }
    ~PlacementRig() { kdfs::setSyncRoot(QString()); }

    // The local date and time of kNow in |format|.
    static QString now(const QString& format) {
        return QDateTime::fromMSecsSinceEpoch(kNow, Qt::LocalTime).toString(format);
    }
    static QString conflictStamp() { return "(冲突" + now("yyyy-MM-dd hh-mm-ss") + ")"; }

    TempDir dir;
    kdclock::ManualClock clock;
    kdclock::ScopedClock scope;
    QString root;
    QString cache;
};

}  // namespace kdtest
