#pragma once

// Windows against devcloud on the offscreen platform: the service pointed at a fresh devcloud,
// questions answered from a script.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>

#include "common/support/DevCloud.h"
#include "common/support/TempDir.h"
#include "kddb/SqliteDbAccessor.h"
#include "kdsync/core/CKdCore.h"
#include "kdsync/core/addresses/ServiceAddressTable.h"
#include "kdsync/ui/UiPrompter.h"
#include "kdtvsdk/TervioAPI.h"

namespace kdtest {

constexpr qint64 kAliceId = 4242;
constexpr qint64 kBobId = 5151;

// Runs the event loop until |done| holds; false when it did not within |limitMs|.
inline bool waitUntil(const std::function<bool()>& done, int limitMs = 30000) {
    return QTest::qWaitFor(done, limitMs);
}

// Runs |action| on the next modal window of type T once it is shown (from the event loop that
// the window's exec() runs).
template <class T>
void onNextModal(std::function<void(T*)> action) {
    auto* timer = new QTimer();
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, action]() {
        if (T* w = qobject_cast<T*>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            action(w);
        }
    });
    timer->start();
}

// A plain (unencrypted) database file in |dir| with |userId| opened.
inline std::unique_ptr<kddb::SqliteDbAccessor> openTestDb(const TempDir& dir, qint64 userId) {
    kddb::DbOptions options;
    options.path = dir.file("Kedvault.db");
    options.encrypted = false;
    auto db = std::make_unique<kddb::SqliteDbAccessor>(options);
    db->openUser(userId);
    return db;
}

class UiTest : public ::testing::Test {
protected:
    UiTest() {
        TervioAPI::getInstance();
        kdaddr::ServiceHosts hosts = kdaddr::ServiceHosts::defaults();
        hosts.apiHost = hosts.webHost = hosts.pushHost = hosts.verifyHost = hosts.updateHost =
            QStringLiteral("127.0.0.1:%1").arg(cloud.httpPort());
        EXPECT_TRUE(kdaddr::applyServiceHosts(hosts));
        kdaddr::setServiceHttps(false);
        cloud.addUser("alice", "pw", kAliceId);
        cloud.addUser("bob", "pw2", kBobId);
    }
    ~UiTest() override { TervioAPI::getInstance().backgroundLogin(0, QString(), QString()); }

    int requestsTo(const QString& path) {
        return cloud.counters().value("byPath").toObject().value(path).toInt();
    }
    int oauthRequests() { return requestsTo(QStringLiteral("/oauth/access_token")); }
    int pictureRequests() { return verificodeState().value("pictures").toInt(); }
    QJsonObject verificodeState() { return cloud.control("GET", "/_control/verificode").object(); }
    QString issuedCode() {
        const QJsonObject sessions = verificodeState().value("sessions").toObject();
        return sessions.value(CKdCore::m_strVerificodeSessionID).toString();
    }
    QStringList oauthBodies() {
        QStringList out;
        for (const QJsonValue& v : cloud.requests()) {
            if (v.toObject().value("path").toString() == QLatin1String("/oauth/access_token"))
                out << v.toObject().value("body").toString();
        }
        return out;
    }

    TempDir dir;
    DevCloud cloud;
    ScriptedUiPrompter prompter;
};

}  // namespace kdtest
