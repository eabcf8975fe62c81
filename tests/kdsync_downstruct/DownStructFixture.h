#pragma once

// The download tasks' surroundings: devcloud with alice logged in, a temporary sync folder with its
// cache folder, the real database layer, and the spaces loaded from it. Helpers record local
// files and folders as synced and make files that cannot be moved or deleted.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <deque>
#include <memory>
#include <vector>

#include "common/support/ImmutableGuard.h"
#include "common/support/TempDir.h"
#include "kdfilemanage/FileManage.h"
#include "kdsync/sync/analyze/DownloadTaskDesc.h"
#include "kdsync/sync/model/ITask.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdsync/sync/tasks/down/DownTaskSupport.h"
#include "kdsync_engine/SyncEnv.h"
#include "kdtransfer/CNginXPushHandler.h"
#include "kdutils/FileMetaInfo.h"
#include "kdutils/Md5Hash.h"
#include "kdutils/SyncRootFolders.h"

namespace kdtest {

// The download of a file as a split plans it: what the engine's factory would build from it.
class PlannedDownload : public ITask {
public:
    explicit PlannedDownload(const DownloadTaskDesc& desc) : ITask(desc.type, desc.groupId), desc(desc) {}
    int processTask() override { return 0; }
    void OnSucceed() override {}
    void OnFailed() override {}
    const std::wstring& getAddPartPath() const override { return desc.newPath; }

    const DownloadTaskDesc desc;
};

class PlanningFactory : public DownloadTaskFactory {
public:
    std::unique_ptr<ITask> create(const DownloadTaskDesc& desc) override {
        return std::make_unique<PlannedDownload>(desc);
    }
};

class DownStructTest : public ::testing::Test {
protected:
    static constexpr qint64 kUser = SyncEnv::kUser;

    void SetUp() override {
        ASSERT_TRUE(env.cloud.isRunning());
        spaces().setPushChannel(&push);
        spaces().setWatcher(&watcher);
        spaces().initAtLogin();
        env.db->setRootDir(env.root);
        ASSERT_TRUE(QDir().mkpath(cacheDir()));
        downtask::setSplitTaskFactory(&planning);
    }
    void TearDown() override {
        downtask::setSplitTaskFactory(nullptr);
        spaces().setPushChannel(nullptr);
        spaces().setWatcher(nullptr);
    }

    static SyncSourcerManager& spaces() { return SyncSourcerManager::instance(); }
    QString cacheDir() const {
        return env.root + QString::fromWCharArray(kdsyncroot::kCacheFolderName) + "/";
    }
    // The absolute path of |rel| under the sync root.
    std::wstring P(const QString& rel) const { return (env.root + rel).toStdWString(); }
    QString abs(const QString& rel) const { return env.root + rel; }
    bool exists(const QString& rel) const {
        struct stat st;
        return ::lstat(QFile::encodeName(abs(rel)).constData(), &st) == 0;
    }
    bool isFolder(const QString& rel) const { return QFileInfo(abs(rel)).isDir(); }

    void writeFile(const QString& rel, const QByteArray& content) {
        QDir().mkpath(QFileInfo(abs(rel)).absolutePath());
        QFile f(abs(rel));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }
    // Gives the file another modification time, as a local edit does.
    void touchLater(const QString& rel) {
        QFile f(abs(rel));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QFileInfo(f).lastModified().addSecs(5), QFileDevice::FileModificationTime));
    }

    // Creates the folder |rel| (ending in '/') and records it as synced with |id|.
    void recordFolder(const QString& rel, qint64 id, qint64 pid = 0, qint64 space = kUser) {
        ASSERT_TRUE(QDir().mkpath(abs(rel)));
        FolderMetaInfo f(id, pid, QFileInfo(abs(rel).chopped(1)).fileName().toStdWString(), 0, 0, 0, 0,
                         P(rel));
        ASSERT_EQ(env.db->saveFolderRecord(space, id, f.absPath, &f), 0);
    }
    // Writes |content| to |rel| and records it as synced (size, time and MD5 of the local file).
    FileMetaInfo recordFile(const QString& rel, qint64 id, const QByteArray& content, qint64 dirId = 0,
                            qint64 version = 1) {
        writeFile(rel, content);
        FileMetaInfo f;
        f.id = id;
        f.dirId = dirId;
        f.absPath = P(rel);
        const QString name = QFileInfo(abs(rel)).fileName();
        const int dot = name.lastIndexOf('.');
        f.fileName = (dot < 0 ? name : name.left(dot)).toStdWString();
        f.extension = (dot < 0 ? QString() : name.mid(dot + 1)).toStdWString();
        f.size = content.size();
        f.md5 = Md5Hash::getStringMd5(content.toStdString());
        f.version = version;
        f.mtime = QFileInfo(abs(rel)).lastModified().toMSecsSinceEpoch();
        EXPECT_EQ(env.db->saveTransferRecord(kUser, &f, 0, ChunkStatusList(), 1), 0);
        return f;
    }
    bool hasFileRecord(const QString& rel, qint64 id) {
        FileMetaInfo out;
        return env.db->loadFileRecord(id, P(rel), out) == 0;
    }
    // Every file inside the cache folder, relative to it; the sync folder's mark left out.
    QStringList cacheFiles() const {
        QStringList out;
        QDirIterator it(cacheDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << it.next().mid(cacheDir().size());
        out.removeAll(QString::fromWCharArray(kdsyncroot::kRootMarkFileName));
        out.sort();
        return out;
    }

    // A server folder (made along the path) in |space|; its id.
    qint64 serverFolder(const QString& path, qint64 space = kUser) {
        return env.cloud.control("POST", "/_control/model/folders", {{"space", space}, {"path", path}})
            .object()
            .value("id")
            .toVariant()
            .toLongLong();
    }
    // A server file with |text| in |space|.
    void serverFile(const QString& path, const QString& text, qint64 space = kUser) {
        env.cloud.control("POST", "/_control/model/files",
                          {{"space", space}, {"path", path}, {"text", text}});
    }

    // Owns the tasks a split produced.
    struct Split {
        std::deque<ITask*> front;
        std::deque<ITask*> back;
        ~Split() {
            for (ITask* t : front)
                delete t;
            for (ITask* t : back)
                delete t;
        }
    };

    SyncEnv env;
    PlanningFactory planning;
    CNginXPushHandler push;
    FileManage watcher;
};

}  // namespace kdtest
