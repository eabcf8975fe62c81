#pragma once

// Test content and file records for transfers.

#include <QByteArray>
#include <QDateTime>
#include <QFileInfo>
#include <QString>

#include "devcloud/SeedPattern.h"
#include "kdutils/FileMetaInfo.h"

namespace kdtest {

// |size| bytes of a xorshift sequence started from |seed|.
inline QByteArray patternBytes(qint64 size, int seed) {
    QByteArray data(static_cast<int>(size), '\0');
    quint32 x = 2463534242u + static_cast<quint32>(seed);
    for (int i = 0; i < data.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[i] = static_cast<char>(x & 0xff);
    }
    return data;
}

// |size| bytes of what devcloud makes for a file seeded with {"pattern": {"size", "seed"}}.
inline QByteArray devcloudPattern(qint64 size, quint64 seed) {
    QByteArray data(static_cast<int>(size), '\0');
    devcloud::fillSeedPattern(data.data(), static_cast<size_t>(data.size()), seed);
    return data;
}

// The record of the file at |path| (its modification time when it exists).
inline FileMetaInfo recordOf(const QString& path, qint64 id, qint64 size, qint64 dirId = -1) {
    FileMetaInfo info;
    info.id = id;
    info.dirId = dirId;
    info.absPath = path.toStdWString();
    const QFileInfo fi(path);
    info.fileName = fi.completeBaseName().toStdWString();
    info.extension = fi.suffix().toStdWString();
    info.size = size;
    if (fi.exists()) {
        info.mtime = kdQFileInfoWinT(path).lastModified().toMSecsSinceEpoch();
    }
    return info;
}

}  // namespace kdtest
