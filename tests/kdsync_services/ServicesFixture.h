/*
 * Gives the service tests a base whose constructor points the process-wide API client at a local
 * server and whose destructor logs it out again. The client is a singleton that outlives a test,
 * so its login is cleared on both sides. Tests script the server through its /_control paths, then
 * run the code under test while waitUntil keeps the event loop turning.
 */
#pragma once

// The core's services against devcloud: the API client pointed at a fresh devcloud, no login
// (tests that need one store tokens themselves), a temporary folder.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>
#include <functional>

#include "common/support/DevCloud.h"
#include "common/support/TempDir.h"
#include "kdsync/core/addresses/ServiceAddressTable.h"
#include "kdtvsdk/TervioAPI.h"

namespace kdtest {

constexpr qint64 kBob = 5151;

class ServicesTest : public ::testing::Test {
protected:
    ServicesTest() {
        TervioAPI::getInstance();
        kdaddr::ServiceHosts hosts = kdaddr::ServiceHosts::defaults();
        const QString host = QStringLiteral("127.0.0.1:%1").arg(cloud.httpPort());
        // One address serves all five hosts, so requests to them land in this test's own server.
        // The port is known here because the member cloud is constructed before this body runs.
        hosts.apiHost = hosts.webHost = hosts.pushHost = hosts.verifyHost = hosts.updateHost = host;
        EXPECT_TRUE(kdaddr::applyServiceHosts(hosts));
        kdaddr::setServiceHttps(false);
        TervioAPI::getInstance().backgroundLogin(0, QString(), QString());
    }
    ~ServicesTest() override { TervioAPI::getInstance().backgroundLogin(0, QString(), QString()); }

    // Logs bob in (tokens only, no request).
    void loginBob() {
        cloud.addUser("bob", "pw", kBob);
        const QJsonObject tokens = cloud.issueTokens("bob");
        TervioAPI::getInstance().backgroundLogin(kBob, tokens.value("accessToken").toString(),
                                                 tokens.value("refreshToken").toString());
    }

    QJsonArray uploads() {
        return cloud.control("GET", "/_control/feedback").object().value("feedback").toArray();
    }

    static void writeFile(const QString& path, const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    // A file that cannot be opened reads as empty, so a caller cannot tell it from an empty one.
    static QByteArray readFile(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Processes events until |ready| holds (at most |limitMs|).
    static bool waitUntil(const std::function<bool()>& ready, int limitMs = 30000) {
        return QTest::qWaitFor(ready, limitMs);
    }

    TempDir dir;
    DevCloud cloud;
};

}  // namespace kdtest
