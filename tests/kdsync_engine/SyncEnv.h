#pragma once

// The sync engine's surroundings for one test: devcloud with the user alice (1001) logged in,
// a temporary sync folder, the real database layer on a temporary file installed as the
// engine's database, and the push channel pointed at devcloud.

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <memory>

#include "RecordingDb.h"
#include "common/support/DevCloud.h"
#include "common/support/SyncUser.h"
#include "common/support/TempDir.h"
#include "kddb/DbRecords.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/shell/ShellNotify.h"
#include "kdtransfer/CNginXPushHandler.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/TervioSdkSettings.h"

namespace kdtest {

class SyncEnv {
public:
    static constexpr qint64 kUser = 1001;

    SyncEnv() {
        TervioAPI::getInstance();  // the API client lives in the test's thread
        TervioSdkSettings settings;
        settings.https = false;
        settings.apiHost = QStringLiteral("127.0.0.1:%1").arg(cloud.httpPort());
        settings.webHost = QStringLiteral("127.0.0.1:%1").arg(cloud.httpPort());
        settings.transferTimeoutMs = 20000;
        setTervioSdkSettings(settings);
        login();
        CNginXPushHandler::ServerURL = cloud.httpBase() + QStringLiteral("sub");

        root = QDir(dir.mkdir("sync")).absolutePath() + "/";
        db = std::make_unique<RecordingDb>(dir.file("Kedvault.db"));
        kdtest::openSyncUser(*db, kUser, root);
        setSyncDB(db.get());
    }
    ~SyncEnv() {
        setSyncDB(nullptr);
        setShellNotifyDB(nullptr);
        TervioAPI::getInstance().backgroundLogin(0, "", "");
    }

    // alice on devcloud, logged in with a new session.
    void login() {
        cloud.addUser("alice", "pw", kUser);
        const QJsonObject t = cloud.issueTokens("alice");
        TervioAPI::getInstance().backgroundLogin(kUser, t.value("accessToken").toString(),
                                                 t.value("refreshToken").toString());
    }

    // A team area of alice on devcloud.
    void addTeam(qint64 id, const QString& name) {
        QJsonObject member{{"userId", kUser}};
        cloud.control("POST", "/_control/model/teams",
                      {{"id", id}, {"name", name}, {"members", QJsonArray{member}}});
    }
    // The team's name on devcloud.
    QString teamName(qint64 id) {
        std::vector<TVGroupInfo> groups;
        TervioAPI::getInstance().getAllGroup(kUser, groups);
        for (const TVGroupInfo& g : groups) {
            if (g.groupUserId == id) {
                return QString::fromStdWString(g.userNick);
            }
        }
        return QString();
    }

    TempDir dir;
    DevCloud cloud;
    QString root;
    std::unique_ptr<RecordingDb> db;
};

}  // namespace kdtest
