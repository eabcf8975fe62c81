#pragma once

// The passes against devcloud: alice's sync folder, the real database, her spaces, a processor of
// its own and scripted factories; balloons and stamp resets are recorded.

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include "ScriptedFactories.h"
#include "kdfilemanage/FileManage.h"
#include "kdsync/sync/passes/SyncDiffPasses.h"
#include "kdsync/sync/run/TaskProcessor.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdsync_engine/SyncEnv.h"
#include "kdtransfer/CNginXPushHandler.h"
#include "kdutils/PathRules.h"

namespace kdtest {

class RecordingHost : public ISyncPassHost {
public:
    void resetStamps() override { ++resets; }
    void showBalloon(const QString& text, const QString& title) override { balloons << (title + "|" + text); }
    int resets = 0;
    QStringList balloons;
};

class PassesTest : public ::testing::Test {
protected:
    static constexpr qint64 kUser = SyncEnv::kUser;

    void SetUp() override {
        ASSERT_TRUE(env.cloud.isRunning());
        spaces.setPushChannel(&push);
        spaces.setWatcher(&watcher);
        spaces.initAtLogin();
        processor = std::make_unique<TaskProcessor>(env.db.get());
        passes.setProcessor(processor.get());
        passes.setSpaces(&spaces);
        passes.setWatcher(&watcher);
        passes.setHost(&host);
        root = env.root;
        team = QString::fromStdWString(spaces.teamAreaPath());
    }
    void TearDown() override {
        EXPECT_TRUE(
            QTest::qWaitFor([this]() { return processor->isIdle() && !passes.isReportInFlight(); }, 20000));
    }

    // A file of alice's on devcloud "from another client": its id.
    qint64 serverFile(const QString& path, const QString& text, qint64 space = kUser) {
        const QJsonObject r =
            env.cloud
                .control("POST", "/_control/model/files", {{"space", space}, {"path", path}, {"text", text}})
                .object();
        return r.value("id").toVariant().toLongLong();
    }
    qint64 serverFolder(const QString& path, qint64 space = kUser) {
        return env.cloud.control("POST", "/_control/model/folders", {{"space", space}, {"path", path}})
            .object()
            .value("id")
            .toVariant()
            .toLongLong();
    }
    void change(const QJsonObject& body) { env.cloud.control("POST", "/_control/model/change", body); }
    // Requests of one command since the last clear.
    int requestsOf(int command) {
        int n = 0;
        for (const QJsonValue& v : env.cloud.requests()) {
            if (v.toObject().value("command").toInt() == command) {
                ++n;
            }
        }
        return n;
    }
    void clearRequests() { env.cloud.control("DELETE", "/_control/requests"); }

    // A synced record of the file |rel| under the root, with the file's own size and time when it
    // exists.
    void recordFile(const QString& rel, qint64 id, qint64 dirId = 0, qint64 space = kUser,
                    qint64 version = 1) {
        const QString path = root + rel;
        FileMetaInfo f;
        f.id = id;
        f.dirId = dirId;
        f.absPath = path.toStdWString();
        f.fileName = QFileInfo(path).completeBaseName().toStdWString();
        f.extension = QFileInfo(path).suffix().toStdWString();
        f.version = version;
        // Size, times and identity as the folder listing sees them.
        FolderList folders;
        FileList files;
        std::vector<std::wstring> markers;
        watcher.GetFolderAndFileInfo(spaces.getCacheDir(), folders, files, markers);
        for (const auto& local : files) {
            if (local->absPath == f.absPath) {
                f.size = local->size;
                f.ctime = local->ctime;
                f.mtime = local->mtime;
                f.identity = local->identity;
            }
        }
        ASSERT_EQ(env.db->addPendingFileRecord(space, &f), 0);
        ASSERT_EQ(env.db->setFileState(f.id, f.absPath, 0), 0);
    }
    void recordFolder(const QString& rel, qint64 id, qint64 pid = 0, qint64 space = kUser) {
        FolderMetaInfo d;
        d.id = id;
        d.pid = pid;
        d.absPath = (root + rel).toStdWString();
        d.name = getFileName(d.absPath);
        ASSERT_EQ(env.db->saveFolderRecord(space, id, d.absPath, &d), 0);
    }
    QString write(const QString& rel, const QByteArray& data) { return env.dir.write("sync/" + rel, data); }
    bool waitIdle() {
        return QTest::qWaitFor([this]() { return processor->isIdle(); }, 20000);
    }

    SyncEnv env;
    // Before the processor: the tasks it still holds at the end write to the factories' log.
    ScriptedFactories factories{env.root};
    CNginXPushHandler push;
    FileManage watcher;
    SyncSourcerManager spaces;
    std::unique_ptr<TaskProcessor> processor;
    QString root;
    QString team;
    SyncDiffPasses passes{factories, factories};
    RecordingHost host;
};

}  // namespace kdtest
