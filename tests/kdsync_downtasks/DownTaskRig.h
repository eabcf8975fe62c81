#pragma once

// The download file tasks end to end: devcloud with alice's space, a temporary sync folder with its
// cache folder, the real database layer, the spaces loaded from it, and a task processor of the test
// that runs the tasks.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>
#include <algorithm>
#include <memory>

#include "PlacementRig.h"
#include "common/support/FastRetryAssistant.h"
#include "common/support/TransferFiles.h"
#include "kdfilemanage/FileManage.h"
#include "kdsync/sync/run/TaskProcessor.h"
#include "kdsync/sync/shell/RecordFileHelper.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdsync_engine/SyncEnv.h"
#include "kdtransfer/CNginXPushHandler.h"
#include "kdtransfer/TransferAssistant.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/SyncRootFolders.h"

namespace kdtest {

class DownTaskRig : public ::testing::Test {
protected:
    static constexpr qint64 kUser = SyncEnv::kUser;

    void SetUp() override {
        ASSERT_TRUE(env.cloud.isRunning());
        SyncSourcerManager::instance().setPushChannel(&push);
        SyncSourcerManager::instance().setWatcher(&watcher);
        SyncSourcerManager::instance().initAtLogin();
        RecordFileHelper::instance().setDatabase(env.db.get());
        QDir().mkpath(env.root + ".tervio.cache");
        startProcessor();
    }
    void TearDown() override {
        processor.reset();
        RecordFileHelper::instance().setDatabase(nullptr);
        SyncSourcerManager::instance().setPushChannel(nullptr);
        SyncSourcerManager::instance().setWatcher(nullptr);
    }

    void startProcessor() {
        processor = std::make_unique<TaskProcessor>(env.db.get(), &kdtest::fastRetryAssistant);
        QObject::connect(
            processor.get(), &TaskProcessor::errorSignal, &receiver,
            [this](int code, void*) { errors << code; }, Qt::QueuedConnection);
    }

    // Runs |task| through the processor until it is idle again.
    bool run(ITask* task, bool restored = false) {
        std::vector<ITask*> tasks{task};
        if (restored)
            processor->appendRestoredTasks(tasks);
        else
            processor->appendTasks(tasks, TaskProcessor::DownloadMode);
        return QTest::qWaitFor([this]() { return processor->isIdle(); }, 60000);
    }

    // A committed file on devcloud "from another client"; the record as the server tree gives it,
    // its absPath the local target.
    FileMetaInfo serverFile(const QString& path, const QByteArray& content) {
        return seededFile(path, content, {{"base64", QString::fromLatin1(content.toBase64())}});
    }
    // The same with devcloud's pattern bytes (devcloudPattern), made there: large files without
    // sending them.
    FileMetaInfo serverPatternFile(const QString& path, int size, int seed) {
        return seededFile(path, devcloudPattern(size, seed),
                          {{"pattern", QJsonObject{{"size", size}, {"seed", seed}}}});
    }
    // |spec| tells devcloud the content, which is |content|.
    FileMetaInfo seededFile(const QString& path, const QByteArray& content, QJsonObject spec) {
        const QJsonObject folder =
            path.lastIndexOf('/') > 0
                ? env.cloud
                      .control("POST", "/_control/model/folders",
                               {{"space", kUser}, {"path", path.left(path.lastIndexOf('/'))}})
                      .object()
                : QJsonObject();
        spec.insert("space", kUser);
        spec.insert("path", path);
        const QJsonObject made = env.cloud.control("POST", "/_control/model/files", spec).object();
        const QString folderPath = env.root + path.mid(1, path.lastIndexOf('/'));
        FileMetaInfo r = recordOf(folderPath, path.mid(path.lastIndexOf('/') + 1), content,
                                  made.value("id").toVariant().toLongLong(),
                                  made.value("version").toVariant().toLongLong());
        r.dirId = folder.value("id").toVariant().toLongLong();
        r.mtime = r.ctime = r.atime = 0;
        return r;
    }

    // The local file |record| names, with that content, recorded as synced at that version.
    void recordSynced(FileMetaInfo record, const QByteArray& content) {
        const QString path = QString::fromStdWString(record.absPath);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        f.close();
        record.mtime = record.ctime = record.atime = mtimeOf(path);
        record.status = 0;
        ChunkStatusList chunks;
        ASSERT_EQ(TervioAPI::getInstance().getServerFileChunkInfo(kUser, record.id, record.version, chunks),
                  0);
        ASSERT_EQ(env.db->saveTransferRecord(kUser, &record, 0, chunks, 1), 0);
    }

    FileMetaInfo recorded(const FileMetaInfo& r) {
        FileMetaInfo out;
        env.db->loadFileRecord(r.id, r.absPath, out);
        return out;
    }

    // The file of |local| replaced by the version |server|: recorded at that version with the
    // placed file's time, and nothing left in the cache folder.
    void expectReplacedBy(const FileMetaInfo& local, const FileMetaInfo& server) {
        const FileMetaInfo rec = recorded(local);
        EXPECT_EQ(rec.version, server.version);
        EXPECT_EQ(rec.md5, server.md5);
        EXPECT_EQ(rec.status, 0);
        EXPECT_EQ(rec.mtime, mtimeOf(QString::fromStdWString(local.absPath)));
        EXPECT_TRUE(cacheListing().empty());
    }

    qint64 chunkBytesOut() {
        return env.cloud.counters().value("bytes").toObject().value("chunkOut").toVariant().toLongLong();
    }
    int chunkRequests() {
        int n = 0;
        for (const QJsonValue& v : env.cloud.requests()) {
            if (v.toObject().value("command").toInt() == 1200)
                ++n;
        }
        return n;
    }
    // True while a chunk request waits on devcloud (held back by a delayMs fault).
    bool chunkRequestPending() {
        const QJsonArray log = env.cloud.requests();
        return std::any_of(log.begin(), log.end(), [](const QJsonValue& v) {
            return v.toObject().value("command").toInt() == 1200 && v.toObject().value("pending").toBool();
        });
    }
    // Entries of the cache folder (kept copies and download files), recursively; the sync folder's
    // mark left out.
    std::map<QString, QByteArray> cacheListing() {
        std::map<QString, QByteArray> out = listing(env.root + ".tervio.cache/");
        out.erase(QString::fromWCharArray(kdsyncroot::kRootMarkFileName));
        return out;
    }

    SyncEnv env;
    CNginXPushHandler push;
    FileManage watcher;
    std::unique_ptr<TaskProcessor> processor;
    QObject receiver;
    QList<int> errors;
};

}  // namespace kdtest
