#pragma once

// A devcloud per test, the API client pointed at it over http and logged in as one user.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "common/support/DevCloud.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/TervioSdkSettings.h"
#include "platform/base/clock.h"

namespace kdcmdtest {

constexpr qint64 kUserId = 1001;

class CmdTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cloud.isRunning());
        TervioSdkSettings settings;
        settings.https = false;
        settings.apiHost = QStringLiteral("127.0.0.1:%1").arg(cloud.httpPort());
        settings.webHost = QStringLiteral("web.test:8081");
        ASSERT_TRUE(setTervioSdkSettings(settings));
        cloud.addUser(QStringLiteral("alice"), QStringLiteral("pw"), kUserId, QStringLiteral("Alice"));
        const QJsonObject t = cloud.issueTokens(QStringLiteral("alice"));
        accessToken = t.value(QStringLiteral("accessToken")).toString();
        refreshToken = t.value(QStringLiteral("refreshToken")).toString();
        ASSERT_FALSE(accessToken.isEmpty());
        api().backgroundLogin(kUserId, accessToken, refreshToken);
    }
    void TearDown() override { api().backgroundLogin(0, QString(), QString()); }

    static TervioAPI& api() { return TervioAPI::getInstance(); }

    // A scripted reply of |command| (in place of devcloud's own handler).
    void script(int command, const QByteArray& body, const QString& e = QString()) {
        QJsonObject request{{QStringLiteral("command"), command},
                            {QStringLiteral("body"), QString::fromUtf8(body)}};
        if (!e.isEmpty()) {
            request.insert(QStringLiteral("e"), e);
        }
        int status = 0;
        cloud.control("POST", QStringLiteral("/_control/commands"), request, &status);
        ASSERT_EQ(200, status);
    }
    void clearScripts() { cloud.control("DELETE", QStringLiteral("/_control/commands")); }

    // The log entries of |command| (or of all commands with -1), oldest first.
    QJsonArray requestsOf(int command) {
        QJsonArray out;
        for (const QJsonValue& v : cloud.requests()) {
            if (command == -1 || v.toObject().value(QStringLiteral("command")).toInt() == command) {
                out.append(v);
            }
        }
        return out;
    }
    QJsonObject lastRequest(int command) {
        const QJsonArray all = requestsOf(command);
        return all.isEmpty() ? QJsonObject() : all.last().toObject();
    }
    // The decoded JSON of the last request of |command|.
    QJsonObject lastJson(int command) {
        return lastRequest(command).value(QStringLiteral("json")).toObject();
    }
    // The one entry of the list |key| of the last request of |command|.
    QJsonObject lastEntry(int command, const QString& key) {
        const QJsonArray list = lastJson(command).value(key).toArray();
        return list.size() == 1 ? list.at(0).toObject() : QJsonObject();
    }
    // The JSON text of the last request of |command| as it went out (integers exact).
    QByteArray lastJsonText(int command) {
        QByteArray body = lastRequest(command).value(QStringLiteral("body")).toString().toUtf8();
        if (body.startsWith("c=")) {
            body = QByteArray::fromPercentEncoding(body.mid(2).trimmed());
        }
        return body;
    }
    static QByteArray header(const QJsonObject& entry, const QString& name) {
        for (const QJsonValue& pair : entry.value(QStringLiteral("headers")).toArray()) {
            if (pair.toArray().at(0).toString().compare(name, Qt::CaseInsensitive) == 0) {
                return pair.toArray().at(1).toString().toUtf8();
            }
        }
        return QByteArray();
    }

    kdtest::DevCloud cloud;
    QString accessToken;
    QString refreshToken;
};

}  // namespace kdcmdtest
