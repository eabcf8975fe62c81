#pragma once

// The surroundings of the file upload tasks: devcloud with alice logged in, a temporary sync
// folder, the real database layer (with switchable failures) installed as the engine's database,
// a task processor of the test's own whose transfer assistant the tasks use, and helpers to make
// local files and to read devcloud's side.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>
#include <atomic>
#include <memory>
#include <vector>

#include "common/support/FastRetryAssistant.h"
#include "common/support/TransferFiles.h"
#include "kddb/IDBAccessor.h"
#include "kdfilemanage/FileManage.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/analyze/UploadTaskDesc.h"
#include "kdsync/sync/run/TaskProcessor.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdsync/sync/tasks/up/UpAddFileTask.h"
#include "kdsync/sync/tasks/up/UpModifyFileTask.h"
#include "kdsync_engine/SyncEnv.h"
#include "kdtransfer/CNginXPushHandler.h"
#include "kdtransfer/TransferAssistant.h"

namespace kdtest {

// The database layer with failures a test can switch on, each for a number of calls.
class FlakyDb : public RecordingDb {
public:
    using RecordingDb::RecordingDb;

    // replaceFileRecord of a record that is synced (after a commit).
    std::atomic<int> failSyncedReplace{0};
    // saveTransferRecord of an unfinished transfer.
    std::atomic<int> failTransferSave{0};
    // The commit of the transaction in which a synced record is replaced (the disk refuses it).
    std::atomic<int> failSyncedCommit{0};

    int replaceFileRecord(qint64 keyId, FileMetaInfo* record) override {
        if (record && record->status == 0 && take(failSyncedReplace)) {
            return KD_DB_FAILED;
        }
        if (record && record->status == 0 && take(failSyncedCommit)) {
            m_failCommit = true;
        }
        return RecordingDb::replaceFileRecord(keyId, record);
    }
    int commitTransaction() override {
        if (m_failCommit.exchange(false)) {
            RecordingDb::rollbackTransaction();
            return KD_DB_FAILED;
        }
        return RecordingDb::commitTransaction();
    }
    int saveTransferRecord(qint64 spaceId, FileMetaInfo* record, int kind, const ChunkStatusList& chunks,
                           int flag) override {
        if (kind != 0 && take(failTransferSave)) {
            return KD_DB_FAILED;
        }
        return RecordingDb::saveTransferRecord(spaceId, record, kind, chunks, flag);
    }

private:
    std::atomic<bool> m_failCommit{false};

    static bool take(std::atomic<int>& counter) {
        int n = counter.load();
        while (n > 0) {
            if (counter.compare_exchange_weak(n, n - 1)) {
                return true;
            }
        }
        return false;
    }
};

class UpFileTest : public ::testing::Test {
protected:
    static constexpr qint64 kUser = SyncEnv::kUser;

    void SetUp() override {
        ASSERT_TRUE(env.cloud.isRunning());
        SyncSourcerManager::instance().setPushChannel(&push);
        SyncSourcerManager::instance().setWatcher(&watcher);
        SyncSourcerManager::instance().initAtLogin();
        db = std::make_unique<FlakyDb>(env.dir.file("upfile.db"));
        db->openUser(kUser);
        setSyncDB(db.get());
        startProcessor();
    }
    void TearDown() override {
        stopProcessor();
        UpFileTask::setFileProbe(nullptr);
        setSyncDB(env.db.get());
        SyncSourcerManager::instance().setPushChannel(nullptr);
        SyncSourcerManager::instance().setWatcher(nullptr);
    }

    // A processor as after a start of the client (the same database).
    void startProcessor() {
        processor = std::make_unique<TaskProcessor>(db.get(), &kdtest::fastRetryAssistant);
        UpFileTask::setTaskProcessor(processor.get());
        QObject::connect(
            processor.get(), &TaskProcessor::errorSignal, &receiver,
            [this](int code, void*) { errors << code; }, Qt::QueuedConnection);
    }
    // The client stops: a transfer in flight is abandoned where it stands.
    void stopProcessor() {
        processor.reset();
        UpFileTask::setTaskProcessor(nullptr);
    }

    // Hands |tasks| over as a local pass does and waits until they are done or one stopped the
    // processor with an error other than -4.
    bool runTasks(std::vector<ITask*> tasks) {
        processor->appendTasks(tasks, TaskProcessor::UploadMode);
        return settle();
    }
    // Starts the upload of |data| as the new file |rel| while the service takes |taken| chunks and
    // then holds every further chunk request.
    void startHeldUpload(const QString& rel, const QByteArray& data, int taken) {
        put(rel, data);
        env.cloud.addFault({{"command", 300}, {"hang", true}, {"after", taken}, {"count", -1}});
        std::vector<ITask*> tasks{addTask(rel)};
        processor->appendTasks(tasks, TaskProcessor::UploadMode);
    }
    bool runRestored(std::vector<ITask*> tasks) {
        processor->appendRestoredTasks(tasks);
        return settle();
    }
    bool settle() {
        const bool settled = QTest::qWaitFor(
            [this]() {
                for (int e : errors) {
                    if (e != -4) {
                        return true;
                    }
                }
                return processor->isIdle();
            },
            120000);
        // The processor reports an error before it goes idle; deliver what is still queued.
        QCoreApplication::processEvents();
        return settled;
    }
    // The tasks that the resume pass rebuilds from the unfinished transfers.
    std::vector<ITask*> restoredTasks() {
        DbFileList files;
        std::vector<qint64> spaces;
        EXPECT_EQ(db->getUnfinishedTransfers(files, spaces), 0);
        std::vector<ITask*> tasks;
        for (size_t i = 0; i < files.size(); ++i) {
            if (files[i]->status == kddb::kNewUpload) {
                tasks.push_back(new UpAddFileTask(spaces[i], *files[i]));
            } else if (files[i]->status == kddb::kModifyUpload) {
                tasks.push_back(new UpModifyFileTask(spaces[i], *files[i]));
            }
        }
        return tasks;
    }

    // ---- local side ----
    QString path(const QString& rel) const { return env.root + rel; }
    // Writes |data| to |rel| with a modification time of its own, as a later edit leaves it.
    void put(const QString& rel, const QByteArray& data) {
        const QString p = path(rel);
        QDir().mkpath(QFileInfo(p).path());
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(data), data.size());
        f.close();
        touch(rel);
    }
    void touch(const QString& rel) {
        static qint64 stamp = 1700000000000;
        stamp += 7000;
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = stamp / 1000;
        times[0].tv_nsec = times[1].tv_nsec = (stamp % 1000) * 1000000;
        ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(path(rel)).constData(), times, 0), 0);
    }
    // The file's record as the local scan gives it.
    FileMetaInfo scanned(const QString& rel) {
        const QString p = path(rel);
        FileMetaInfo info = recordOf(p, -1, QFileInfo(p).size());
        info.ctime = info.atime = info.mtime;
        info.status = 0;
        return info;
    }
    FileMetaInfo recorded(const QString& rel) {
        FileMetaInfo info;
        EXPECT_EQ(db->findPathRecord(path(rel).toStdWString(), info), 0) << rel.toStdString();
        return info;
    }
    bool isRecorded(const QString& rel) {
        FileMetaInfo info;
        return db->findPathRecord(path(rel).toStdWString(), info) == 0;
    }
    UpAddFileTask* addTask(const QString& rel) { return new UpAddFileTask(kUser, scanned(rel)); }
    // The task the analysis makes for a recorded file whose size or time changed.
    UpModifyFileTask* modifyTask(const QString& rel) {
        return new UpModifyFileTask(UploadTaskDesc::modifyFile(kUser, scanned(rel), recorded(rel)));
    }
    static QString md5(const QByteArray& data) {
        return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
    }
    // Chunks recorded as sent for the file's version.
    int confirmedChunks(qint64 id, qint64 version, std::vector<qint64>* ids = nullptr) {
        ChunkStatusList list;
        db->loadChunkProgress(id, version, list);
        int n = 0;
        for (const auto& c : list) {
            if (c && c->state == 0) {
                ++n;
                if (ids) {
                    ids->push_back(c->id);
                }
            }
        }
        return n;
    }

    // ---- devcloud's side ----
    // A folder made on devcloud and recorded with its server id.
    qint64 recordedFolder(const QString& rel) {
        const qint64 id =
            env.cloud.control("POST", "/_control/model/folders", {{"space", kUser}, {"path", "/" + rel}})
                .object()
                .value("id")
                .toVariant()
                .toLongLong();
        QDir().mkpath(path(rel));
        FolderMetaInfo f(id, 0, QFileInfo(rel).fileName().toStdWString(), 0, 0, 0, 0,
                         path(rel + "/").toStdWString());
        EXPECT_EQ(db->saveFolderRecord(kUser, id, f.absPath, &f), 0);
        return id;
    }
    QJsonObject space() {
        return env.cloud.control("GET", QString("/_control/model/space?id=%1").arg(kUser)).object();
    }
    // devcloud's file of that full name (empty when none).
    QJsonObject serverFile(const QString& name) {
        for (const QJsonValue& v : space().value("files").toArray()) {
            const QJsonObject f = v.toObject();
            QString full = f.value("fileName").toString();
            if (!f.value("extension").toString().isEmpty()) {
                full += "." + f.value("extension").toString();
            }
            if (full == name) {
                return f;
            }
        }
        return QJsonObject();
    }
    static QJsonObject version(const QJsonObject& file, qint64 number) {
        for (const QJsonValue& v : file.value("versions").toArray()) {
            if (v.toObject().value("version").toVariant().toLongLong() == number) {
                return v.toObject();
            }
        }
        return QJsonObject();
    }
    // The MD5 of the committed current version of |name| ("" when there is none).
    QString serverMd5(const QString& name) {
        const QJsonObject f = serverFile(name);
        const qint64 current = f.value("current").toVariant().toLongLong();
        return current > 0 ? version(f, current).value("md5").toString() : QString();
    }
    qint64 lastSeq() {
        const QJsonArray log = env.cloud.requests();
        return log.isEmpty() ? 0 : log.last().toObject().value("seq").toVariant().toLongLong();
    }
    // The requests of command |t| after |since|.
    QList<QJsonObject> requests(int t, qint64 since = 0) {
        QList<QJsonObject> out;
        for (const QJsonValue& v : env.cloud.requests(since)) {
            if (v.toObject().value("command").toInt() == t) {
                out << v.toObject();
            }
        }
        return out;
    }
    static QJsonObject firstFile(const QJsonObject& request) {
        return request.value("json").toObject().value("files").toArray().first().toObject();
    }
    static qint64 idOf(const QJsonObject& entry) { return entry.value("id").toVariant().toLongLong(); }
    // The chunk ids sent with 300 for file |fileId|.
    static std::vector<qint64> chunkIds(const QList<QJsonObject>& uploads, qint64 fileId) {
        std::vector<qint64> ids;
        for (const QJsonObject& r : uploads) {
            const QJsonObject f = firstFile(r);
            if (idOf(f) == fileId) {
                ids.push_back(idOf(f.value("chunks").toArray().first().toObject()));
            }
        }
        return ids;
    }

    SyncEnv env;
    CNginXPushHandler push;
    FileManage watcher;
    std::unique_ptr<FlakyDb> db;
    std::unique_ptr<TaskProcessor> processor;
    QObject receiver;
    QList<int> errors;
};

}  // namespace kdtest
