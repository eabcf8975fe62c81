#pragma once

// Speed limits of the built client, for the tests and the benchmark that run it as a process:
// storing the limits as the preferences store them, and reading the chunk traffic of each file
// back from devcloud's request log. Header only: its users link kddb and kdsync.

#include <time.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <algorithm>
#include <map>

#include "StoredUserSettings.h"

namespace kdtest {

// Milliseconds of CLOCK_MONOTONIC, the clock of devcloud's request log.
inline qint64 monotonicMs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Switches the speed limits of |userId| on with the given KB/s (both 0: off) in the database of a
// client whose data folder (TERVIO_DATA_DIR) is |dataDir|, while that client is not running. False
// when the user has no settings there yet (no login so far) or they cannot be written.
inline bool storeSpeedLimits(const QString& dataDir, qint64 userId, int uploadKBps, int downloadKBps) {
    return editStoredUserSettings(dataDir, userId, [&](UserSettingInfo& user) {
        user.isLimitSpeed = uploadKBps > 0 || downloadKBps > 0;
        user.maxUploadSpeed = uploadKBps;
        user.maxDownloadSpeed = downloadKBps;
    });
}

// The chunk requests of one file (command 300 or 1200) as devcloud logged them.
struct FileTraffic {
    int requests = 0;
    qint64 bodyBytes = 0;     // request bodies (uploads: the chunks and their multipart heads)
    qint64 firstHeadAt = -1;  // the first request's head arrived (monotonic ms)
    qint64 firstBodyAt = -1;  // the first body byte arrived
    qint64 lastBodyAt = -1;   // the last body byte arrived
    qint64 longestGapMs = 0;  // the longest silence inside one request body

    // Bytes per second of the bodies, from the first byte to the last.
    double bodyRate() const {
        const qint64 ms = lastBodyAt - firstBodyAt;
        return ms > 0 ? double(bodyBytes) * 1000.0 / double(ms) : 0.0;
    }
};

// The chunk requests of command |command| in |log| (entries of devcloud's request log), by file id.
inline std::map<qint64, FileTraffic> chunkTraffic(const QJsonArray& log, int command) {
    std::map<qint64, FileTraffic> files;
    for (const auto& v : log) {
        const QJsonObject e = v.toObject();
        if (e.value("command").toInt() != command) {
            continue;
        }
        const QJsonObject file = e.value("json").toObject().value("files").toArray().at(0).toObject();
        FileTraffic& f = files[qint64(file.value("id").toDouble())];
        ++f.requests;
        f.bodyBytes += qint64(e.value("bodySize").toDouble());
        const qint64 head = qint64(e.value("headAtMs").toDouble());
        f.firstHeadAt = f.firstHeadAt < 0 ? head : std::min(f.firstHeadAt, head);
        if (e.contains("bodyFirstAtMs")) {
            const qint64 first = qint64(e.value("bodyFirstAtMs").toDouble());
            f.firstBodyAt = f.firstBodyAt < 0 ? first : std::min(f.firstBodyAt, first);
            f.lastBodyAt = std::max(f.lastBodyAt, qint64(e.value("bodyLastAtMs").toDouble()));
            f.longestGapMs = std::max(f.longestGapMs, qint64(e.value("bodyLongestGapMs").toDouble()));
        }
    }
    return files;
}

// Bytes per second of |bytes| in |ms|.
inline double bytesPerSecond(qint64 bytes, qint64 ms) {
    return ms > 0 ? double(bytes) * 1000.0 / double(ms) : 0.0;
}

}  // namespace kdtest
