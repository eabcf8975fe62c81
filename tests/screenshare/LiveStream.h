#pragma once

// Helpers of the streaming tests: the live-stream sink of devcloud, and what ffprobe reads from a
// recorded stream.

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QThread>
#include <QVector>

#include <gtest/gtest.h>

#include <functional>

#include "common/support/DevCloud.h"

namespace sstest {

// The stream login the tests give the sink.
inline QString streamUser() {
    return QStringLiteral("tervio");
}
inline QString streamPassword() {
    return QStringLiteral("Kq7z3941");
}

// Sets the sink's login; returns the push base "rtsp://user:password@127.0.0.1:PORT/live/".
inline QString prepareSink(kdtest::DevCloud& cloud, const QString& scheme = QStringLiteral("rtsp")) {
    int status = 0;
    cloud.control("POST", QStringLiteral("/_control/live/config"),
                  {{"user", streamUser()}, {"password", streamPassword()}}, &status);
    EXPECT_EQ(200, status);
    const int port = cloud.control("GET", QStringLiteral("/_control/live")).object().value("port").toInt();
    EXPECT_GT(port, 0);
    return QStringLiteral("%1://%2:%3@127.0.0.1:%4/live/")
        .arg(scheme, streamUser(), streamPassword())
        .arg(port);
}

inline QJsonObject sinkState(kdtest::DevCloud& cloud) {
    return cloud.control("GET", QStringLiteral("/_control/live")).object();
}

// The newest session of |streamId| (empty when none).
inline QJsonObject sessionOf(kdtest::DevCloud& cloud, const QString& streamId) {
    QJsonObject found;
    for (const QJsonValue& v : sinkState(cloud).value("sessions").toArray()) {
        if (v.toObject().value("streamId").toString() == streamId)
            found = v.toObject();
    }
    return found;
}

// Waits (event loop running) until |done| holds; false after |timeoutMs|.
bool waitFor(const std::function<bool()>& done, int timeoutMs = 120000);

// What ffprobe decodes from a raw H.264 (Annex-B) file.
struct Probe {
    bool ok = false;
    QString codec;
    int width = 0;
    int height = 0;
    QVector<bool> keyFrames;  // one entry per decoded frame
};
Probe probeH264(const QString& file);

}  // namespace sstest
