#pragma once

// Small pieces shared by the transfer preparations (internal to the library).

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

#include "kdutils/FileMetaInfo.h"

#include "platform/log/kdLog.h"

namespace kddelta {

// Writes |text| as a line of |priority| of the transfer library.
inline void logLine(int priority, const QString& text) {
    kdLog::logText("kdtransfer", priority, text);
}

// Writes |text| as an error line of the transfer library.
inline void logError(const QString& text) {
    logLine(kdLog::KD_ERROR, text);
}

inline QString pathOf(const FileMetaInfo& info) {
    return QString::fromStdWString(info.absPath);
}

// The last-write time of |path| in ms (the file's record form).
inline qint64 currentMtime(const QString& path) {
    return kdQFileInfoWinT(path).lastModifiedMs();
}

// The lower-case hex MD5 of |length| bytes at |data|.
inline QByteArray md5Of(const char* data, qint64 length) {
    return QCryptographicHash::hash(QByteArray::fromRawData(data, int(length)), QCryptographicHash::Md5)
        .toHex();
}

}  // namespace kddelta
