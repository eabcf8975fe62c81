#pragma once

// Small pieces shared by the incremental and resumed transfers (internal to the library).

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

#include "platform/log/kdLog.h"

namespace kddelta {

// Writes |text| as an error line of the transfer library.
inline void logError(const QString& text) {
    kdLog::logText("kdtransfer", kdLog::KD_ERROR, text);
}

// The lower-case hex MD5 of |length| bytes at |data|.
inline QByteArray md5Of(const char* data, qint64 length) {
    return QCryptographicHash::hash(QByteArray::fromRawData(data, int(length)), QCryptographicHash::Md5)
        .toHex();
}

}  // namespace kddelta
