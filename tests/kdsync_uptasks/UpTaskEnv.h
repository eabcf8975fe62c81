#pragma once

// A synced sync folder for the upload tasks: devcloud with alice's space, a temporary sync folder
// and the real database layer, seeded so that the local tree, devcloud's tree and the recorded tree
// agree; then a local pass (listing, upload analysis, tasks, processor) carries local changes to
// devcloud, and the three trees can be compared.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <map>
#include <memory>
#include <set>

#include "common/support/SyncUser.h"
#include "kdfilemanage/FileManage.h"
#include "kdsync/sync/analyze/UploadTaskAnalyzer.h"
#include "kdsync/sync/run/TaskProcessor.h"
#include "kdsync/sync/shell/ShellNotify.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdsync/sync/tasks/up/UpTaskFactory.h"
#include "kdsync_engine/SyncEnv.h"
#include "kdtransfer/CNginXPushHandler.h"
#include "kdutils/PathRules.h"

namespace kdtest {

// The database of SyncEnv, with switches that make single operations fail and a record of the
// paths noted as pending.
class UpTaskDb : public RecordingDb {
public:
    using RecordingDb::RecordingDb;

    // Operations that answer KD_DB_FAILED (by name) instead of running, once per entry.
    std::multiset<QString> failing;
    // Parent paths whose folder look-up fails with KD_DB_FAILED.
    std::set<std::wstring> failingLookups;
    QStringList pendingPaths;
    int lookups = 0;
    // newLocalId fails (answers 0).
    bool noLocalIds = false;

    qint64 newLocalId() override { return noLocalIds ? 0 : RecordingDb::newLocalId(); }

    bool failOnce(const QString& op) {
        auto it = failing.find(op);
        if (it == failing.end())
            return false;
        failing.erase(it);
        return true;
    }
    int getFolderIdByPath(const std::wstring& path, FolderMetaInfo& out) override {
        ++lookups;
        if (failingLookups.count(path))
            return KD_DB_FAILED;
        return RecordingDb::getFolderIdByPath(path, out);
    }
    int markPathPending(const std::wstring& path) override {
        pendingPaths << QString::fromStdWString(path);
        return RecordingDb::markPathPending(path);
    }
    int moveFileRecord(qint64 id, qint64 version, const std::wstring& oldPath, qint64 newDirId,
                       const std::wstring& newPath) override {
        if (failOnce("moveFileRecord"))
            return KD_DB_FAILED;
        return RecordingDb::moveFileRecord(id, version, oldPath, newDirId, newPath);
    }
    int renameFolderRecord(qint64 id, const std::wstring& newName, const std::wstring& oldPath,
                           const std::wstring& newPath) override {
        if (failOnce("renameFolderRecord"))
            return KD_DB_FAILED;
        return RecordingDb::renameFolderRecord(id, newName, oldPath, newPath);
    }
    int deleteFolderRecord(qint64 id, const std::wstring& path) override {
        if (failOnce("deleteFolderRecord"))
            return KD_DB_FAILED;
        return RecordingDb::deleteFolderRecord(id, path);
    }
    int deleteFileRecord(qint64 id, int unused, qint64 version, const std::wstring& path, int flag) override {
        if (failOnce("deleteFileRecord"))
            return KD_DB_FAILED;
        return RecordingDb::deleteFileRecord(id, unused, version, path, flag);
    }
};

// One item of a tree: a folder (kind 'd') or a file ('f') with its id.
struct TreeItem {
    char kind;
    qint64 id;
    bool operator==(const TreeItem& o) const { return kind == o.kind && id == o.id; }
};
// Relative path (folders ending in '/') -> item.
using Tree = std::map<QString, TreeItem>;

inline std::ostream& operator<<(std::ostream& os, const TreeItem& item) {
    return os << item.kind << item.id;
}

class UpTaskTest : public ::testing::Test {
protected:
    static constexpr qint64 kUser = SyncEnv::kUser;

    void SetUp() override {
        ASSERT_TRUE(env.cloud.isRunning());
        refreshShellAfterSync();  // no pending marks left from an earlier test
        db = std::make_unique<UpTaskDb>(env.dir.file("uptasks.db"));
        kdtest::openSyncUser(*db, kUser, env.root);
        setSyncDB(db.get());
        SyncSourcerManager::instance().setPushChannel(&push);
        SyncSourcerManager::instance().setWatcher(&watcher);
        SyncSourcerManager::instance().initAtLogin();
        lister.InitFolderPath(env.root.toStdWString());
        processor = std::make_unique<TaskProcessor>(db.get());
        QObject::connect(
            processor.get(), &TaskProcessor::errorSignal, &receiver,
            [this](int code, void*) { errors << code; }, Qt::QueuedConnection);
    }
    void TearDown() override {
        processor.reset();
        SyncSourcerManager::instance().setPushChannel(nullptr);
        SyncSourcerManager::instance().setWatcher(nullptr);
        setSyncDB(env.db.get());
    }

    std::wstring path(const QString& rel) const { return (env.root + rel).toStdWString(); }
    // A team area |teamId| named |name| on devcloud with its folder made here; its folder relative to
    // the sync root, ending in '/'.
    QString addTeamArea(qint64 teamId, const QString& name) {
        env.addTeam(teamId, name);
        EXPECT_EQ(SyncSourcerManager::instance().addGroupFolder(teamId, name.toStdWString(), 2), 0);
        const QString team = QString::fromStdWString(SyncSourcerManager::instance().getSpaceRootPath(teamId))
                                 .mid(env.root.size());
        EXPECT_FALSE(team.isEmpty());
        return team;
    }

    // Makes |rel| (a folder when it ends in '/', else a file holding |text|) locally and on
    // devcloud in the space |space| (whose root folder is |spaceRoot|, relative to the sync root);
    // recordSeeded then records it as synced. Parents come first.
    void seed(const QString& rel, const QByteArray& text = QByteArray(), qint64 space = kUser,
              const QString& spaceRoot = QString()) {
        const bool folder = rel.endsWith('/');
        const QString inSpace = rel.mid(spaceRoot.size());
        const QString server = "/" + (folder ? inSpace.left(inSpace.size() - 1) : inSpace);
        seededSpaces[rel] = space;
        if (folder) {
            ASSERT_TRUE(QDir().mkpath(env.root + rel));
            const QJsonObject r =
                env.cloud.control("POST", "/_control/model/folders", {{"space", space}, {"path", server}})
                    .object();
            seededIds[rel] = r.value("id").toVariant().toLongLong();
        } else {
            QFile f(env.root + rel);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(text);
            f.close();
            const QJsonObject r = env.cloud
                                      .control("POST", "/_control/model/files",
                                               {{"space", space}, {"path", server}, {"text", QString(text)}})
                                      .object();
            seededIds[rel] = r.value("id").toVariant().toLongLong();
            seededVersions[rel] = r.value("version").toVariant().toLongLong();
            seededMd5[rel] = QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex().toStdString();
        }
        ASSERT_GT(seededIds[rel], 0) << rel.toStdString();
    }
    // Records every seeded item with what the listing shows of it now.
    void recordSeeded() {
        FolderList folders;
        FileList files;
        ASSERT_TRUE(list(folders, files));
        // Folders that were not seeded (space roots) are no parents on the service.
        auto parentId = [&](const std::wstring& abs) {
            auto it = seededIds.find(QString::fromStdWString(getDirPath(abs)).mid(env.root.size()));
            return it == seededIds.end() ? 0 : it->second;
        };
        for (const auto& f : folders) {
            const QString rel = QString::fromStdWString(f->absPath).mid(env.root.size());
            if (!seededIds.count(rel))
                continue;
            f->id = seededIds.at(rel);
            f->pid = parentId(f->absPath);
            f->status = 0;
            ASSERT_EQ(db->saveFolderRecord(seededSpaces.at(rel), f->id, f->absPath, f.get()), 0);
        }
        for (const auto& f : files) {
            const QString rel = QString::fromStdWString(f->absPath).mid(env.root.size());
            f->id = seededIds.at(rel);
            f->dirId = parentId(f->absPath);
            f->version = seededVersions.at(rel);
            f->md5 = seededMd5.at(rel);
            f->status = 0;
            ASSERT_EQ(db->saveTransferRecord(seededSpaces.at(rel), f.get(), 0, ChunkStatusList(), 0), 0);
        }
    }

    // The local listing (cache folder left out); false when part of it could not be listed.
    bool list(FolderList& folders, FileList& files) {
        std::vector<std::wstring> markers;
        return lister.GetFolderAndFileInfo(SyncSourcerManager::instance().getCacheDir(), folders, files,
                                           markers);
    }

    // One local pass of the personal space: the listing against the recorded tree, the tasks handed
    // to the processor, run until it stops. Returns the error codes it reported.
    QList<int> runLocalPass() {
        errors.clear();
        FolderList local;
        FileList localFiles;
        EXPECT_TRUE(list(local, localFiles));
        DbFolderList recorded;
        DbFileList recordedFiles;
        EXPECT_EQ(db->getRecordedTree(kUser, recorded, recordedFiles), 0);
        const std::vector<PathRange> none;
        RangeSkipIterator<FolderMetaInfo> folderIt(none, local);
        RangeSkipIterator<FileMetaInfo> fileIt(none, localFiles);
        UploadTaskList descs;
        UploadTaskAnalyzer(recorded, recordedFiles, kUser)
            .getTask(env.root.toStdWString(), descs, folderIt, fileIt);
        std::vector<std::unique_ptr<ITask>> made;
        UpTaskFactory factory;
        createUploadTasks(descs, factory, made);
        if (made.empty())
            return errors;
        std::vector<ITask*> tasks;
        for (auto& t : made)
            tasks.push_back(t.release());
        processor->appendTasks(tasks, TaskProcessor::UploadMode);
        // Idle, or stopped on a failure it reported.
        EXPECT_TRUE(QTest::qWaitFor(
            [this]() { return processor->isIdle() || (!errors.isEmpty() && errors.last() != -4); }, 30000));
        QCoreApplication::processEvents();
        if (!processor->isIdle())
            processor->restart();
        return errors;
    }

    // devcloud's tree of a space (files with a current version).
    Tree serverTree(qint64 spaceId = kUser) {
        const QJsonObject space =
            env.cloud.control("GET", QString("/_control/model/space?id=%1").arg(spaceId)).object();
        std::map<qint64, std::pair<QString, qint64>> folders;
        for (const QJsonValue& v : space.value("folders").toArray()) {
            const QJsonObject f = v.toObject();
            folders[f.value("id").toVariant().toLongLong()] = {f.value("name").toString(),
                                                               f.value("pid").toVariant().toLongLong()};
        }
        auto folderPath = [&](qint64 id) {
            QString p;
            for (int depth = 0; id != 0 && depth < 100; ++depth) {
                auto it = folders.find(id);
                if (it == folders.end())
                    return QString("?/") + p;
                p = it->second.first + "/" + p;
                id = it->second.second;
            }
            return p;
        };
        Tree tree;
        for (const auto& f : folders)
            tree[folderPath(f.first)] = {'d', f.first};
        for (const QJsonValue& v : space.value("files").toArray()) {
            const QJsonObject f = v.toObject();
            if (f.value("current").toVariant().toLongLong() == 0)
                continue;
            QString name = f.value("fileName").toString();
            if (!f.value("extension").toString().isEmpty())
                name += "." + f.value("extension").toString();
            tree[folderPath(f.value("dirId").toVariant().toLongLong()) + name] = {
                'f', f.value("id").toVariant().toLongLong()};
        }
        return tree;
    }
    // The recorded tree; |allSynced| false when a record is not in sync or has no server id.
    Tree recordedTree(bool* allSynced = nullptr, qint64 spaceId = kUser) {
        DbFolderList folders;
        DbFileList files;
        db->getRecordedTree(spaceId, folders, files);
        Tree tree;
        bool synced = true;
        for (const auto& f : folders) {
            tree[QString::fromStdWString(f->absPath).mid(env.root.size())] = {'d', f->id};
            synced = synced && f->status == 0 && f->id > 0;
        }
        for (const auto& f : files) {
            tree[QString::fromStdWString(f->absPath).mid(env.root.size())] = {'f', f->id};
            synced = synced && f->status == 0 && f->id > 0;
        }
        if (allSynced)
            *allSynced = synced;
        return tree;
    }
    // The local tree's paths.
    std::set<QString> localPaths() {
        FolderList folders;
        FileList files;
        list(folders, files);
        std::set<QString> out;
        for (const auto& f : folders)
            out.insert(QString::fromStdWString(f->absPath).mid(env.root.size()));
        for (const auto& f : files)
            out.insert(QString::fromStdWString(f->absPath).mid(env.root.size()));
        return out;
    }
    // The local tree, devcloud's and the recorded one agree by path (and the last two by id), and
    // every record is synced with a server id.
    void expectConverged() {
        bool synced = false;
        const Tree recorded = recordedTree(&synced);
        const Tree server = serverTree();
        EXPECT_EQ(pathsOf(server), localPaths());
        EXPECT_EQ(recorded, server);
        EXPECT_TRUE(synced);
    }
    static std::set<QString> pathsOf(const Tree& tree) {
        std::set<QString> out;
        for (const auto& e : tree)
            out.insert(e.first);
        return out;
    }

    // The commands devcloud saw after |since| (the request log's sequence number), with their JSON.
    QList<QJsonObject> commands(qint64 since) {
        QList<QJsonObject> out;
        for (const QJsonValue& v : env.cloud.requests(since)) {
            const QJsonObject e = v.toObject();
            if (e.value("command").toInt() > 0)
                out << e;
        }
        return out;
    }
    qint64 lastSeq() {
        const QJsonArray all = env.cloud.requests();
        return all.isEmpty() ? 0 : all.last().toObject().value("seq").toVariant().toLongLong();
    }

    void move(const QString& from, const QString& to) {
        ASSERT_TRUE(QDir().rename(env.root + from, env.root + to)) << from.toStdString();
    }

    SyncEnv env;
    std::unique_ptr<UpTaskDb> db;
    CNginXPushHandler push;
    FileManage watcher;
    FileManage lister;
    std::unique_ptr<TaskProcessor> processor;
    QObject receiver;
    QList<int> errors;
    std::map<QString, qint64> seededIds;
    std::map<QString, qint64> seededVersions;
    std::map<QString, qint64> seededSpaces;
    std::map<QString, std::string> seededMd5;
};

}  // namespace kdtest
