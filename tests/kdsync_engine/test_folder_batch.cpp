/*
 * Runs UpAddDirsTask over batches of new local folders against the cloud server of SyncEnv and
 * compares what the server lists with what the database holds. The fixture gives the sync
 * singleton its push channel and watcher, and pending() writes a record per folder whose object is
 * then handed to the task. The tests read the outcome from processTask(), the server's model, its
 * request count and the database rows. The last one puts a database of its own in place to make
 * one lookup fail.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>

#include "SyncEnv.h"
#include "kdfilemanage/FileManage.h"
#include "kdsync/sync/run/UpAddDirsTask.h"
#include "kdsync/sync/spaces/SyncSourcerManager.h"
#include "kdtransfer/CNginXPushHandler.h"

namespace {

class FolderBatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(env.cloud.isRunning());
        // The singleton outlives a test while push and watcher are fixture members, so TearDown()
        // has to take both pointers back.
        SyncSourcerManager::instance().setPushChannel(&push);
        SyncSourcerManager::instance().setWatcher(&watcher);
        SyncSourcerManager::instance().initAtLogin();
    }
    void TearDown() override {
        SyncSourcerManager::instance().setPushChannel(nullptr);
        SyncSourcerManager::instance().setWatcher(nullptr);
    }

    // A new local folder with its pending record (temporary id), as its upload task leaves it.
    boost::shared_ptr<FolderMetaInfo> pending(const QString& rel, bool onDisk = true) {
        if (onDisk) {
            QDir().mkpath(env.root + rel);
        }
        boost::shared_ptr<FolderMetaInfo> f(new FolderMetaInfo);
        f->id = env.db->newLocalId();
        // Recorded paths end in a slash, the form recorded() looks up too; the name is the last
        // component, so "a/b" gives "b".
        f->absPath = (env.root + rel + "/").toStdWString();
        f->name = QDir(env.root + rel).dirName().toStdWString();
        f->status = -1;
        EXPECT_EQ(env.db->addPendingFolderRecord(kdtest::SyncEnv::kUser, f.get()), 0);
        return f;
    }
    // The server's folders of alice's space: path -> parent path.
    std::map<QString, QString> serverFolders() {
        const QJsonObject space =
            env.cloud.control("GET", QString("/_control/model/space?id=%1").arg(kdtest::SyncEnv::kUser))
                .object();
        // All ids are gathered before any parent is resolved, so the order of the server's list
        // does not matter.
        std::map<qint64, std::pair<QString, qint64>> byId;
        for (const QJsonValue& v : space.value("folders").toArray()) {
            const QJsonObject f = v.toObject();
            byId[f.value("id").toVariant().toLongLong()] = {f.value("name").toString(),
                                                            f.value("pid").toVariant().toLongLong()};
        }
        std::map<QString, QString> out;
        // Keyed by bare name: two folders of one name would overwrite each other, so a test needs
        // distinct names. A parent id not in the list gives an empty string, which marks a
        // top-level folder.
        for (const auto& entry : byId) {
            auto parent = byId.find(entry.second.second);
            out[entry.second.first] = parent == byId.end() ? QString() : parent->second.first;
        }
        return out;
    }
    bool recorded(const QString& rel) {
        FolderMetaInfo f;
        // Finding a row is not enough: the positive id tells a created folder from a pending one.
        return env.db->getFolderIdByPath((env.root + rel + "/").toStdWString(), f) == 0 && f.id > 0;
    }

    kdtest::SyncEnv env;
    CNginXPushHandler push;
    FileManage watcher;
};

}  // namespace

TEST_F(FolderBatchTest, NestedNewFoldersAreCreatedWithTheirParentsInOneRequest) {
    std::vector<boost::shared_ptr<FolderMetaInfo>> batch{pending("a"), pending("a/b"), pending("gone", false),
                                                         pending("a/b/c"), pending("d")};
    // Taken before the run, because the task shares these objects.
    const qint64 goneId = batch[2]->id;
    UpAddDirsTask task(kdtest::SyncEnv::kUser, batch);
    ASSERT_EQ(task.processTask(), 0);

    const auto folders = serverFolders();
    EXPECT_EQ(folders.size(), 4u);
    EXPECT_EQ(folders.at("a"), QString());
    EXPECT_EQ(folders.at("b"), "a");
    EXPECT_EQ(folders.at("c"), "b");
    EXPECT_EQ(folders.at("d"), QString());
    for (const char* rel : {"a", "a/b", "a/b/c", "d"}) {
        EXPECT_TRUE(recorded(rel)) << rel;
    }
    // The folder that vanished before its batch ran leaves no pending record behind.
    DbFolderList recordedFolders;
    DbFileList files;
    env.db->getRecordedTree(kdtest::SyncEnv::kUser, recordedFolders, files);
    for (const auto& f : recordedFolders) {
        EXPECT_NE(f->id, goneId);
        EXPECT_GT(f->id, 0) << QString::fromStdWString(f->absPath).toStdString();
    }
    EXPECT_EQ(task.folders().size(), 4u);
}

TEST_F(FolderBatchTest, FolderWithoutAKnownParentIsDroppedTheOthersAreCreated) {
    QDir().mkpath(env.root + "x");  // on disk, but never recorded
    std::vector<boost::shared_ptr<FolderMetaInfo>> batch{pending("x/y"), pending("e")};
    UpAddDirsTask task(kdtest::SyncEnv::kUser, batch);
    ASSERT_EQ(task.processTask(), 0);
    const auto folders = serverFolders();
    EXPECT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders.count("e"), 1u);
    DbFolderList under;
    DbFileList files;
    // The dropped folder's pending row has to go as well, although the folder is still on disk.
    env.db->getRecordsUnderPath((env.root + "x/y/").toStdWString(), under, files);
    EXPECT_TRUE(under.empty());
}

TEST_F(FolderBatchTest, AllFoldersGoneIsAnInvalidTaskWithoutARequest) {
    std::vector<boost::shared_ptr<FolderMetaInfo>> batch{pending("p", false), pending("q", false)};
    UpAddDirsTask task(kdtest::SyncEnv::kUser, batch);
    // Counted after the setup, so that only requests made by processTask() could change it.
    const int before = env.cloud.requests().size();
    EXPECT_EQ(task.processTask(), -4);
    EXPECT_EQ(env.cloud.requests().size(), before);
}

namespace {

// The database answers a failure (not "not found") for one folder path.
class FailingLookupDb : public kdtest::RecordingDb {
public:
    using RecordingDb::RecordingDb;
    int getFolderIdByPath(const std::wstring& path, FolderMetaInfo& out) override {
        // Only this path fails; other lookups reach the real records.
        if (path == failing) {
            return -64;
        }
        return RecordingDb::getFolderIdByPath(path, out);
    }
    std::wstring failing;
};

}  // namespace

TEST_F(FolderBatchTest, DatabaseFailureWhileResolvingAParentFailsTheTask) {
    FailingLookupDb db(env.dir.file("failing.db"));
    db.openUser(kdtest::SyncEnv::kUser);
    // The parent of "m/n/" is "m/", so this lookup fails. Unlike an unknown parent, which drops
    // the folder and still returns 0, the error becomes the task's result.
    db.failing = (env.root + "m/").toStdWString();
    setSyncDB(&db);
    QDir().mkpath(env.root + "m/n");
    // Built by hand, since pending() would write to env.db.
    boost::shared_ptr<FolderMetaInfo> f(new FolderMetaInfo);
    f->id = db.newLocalId();
    f->absPath = (env.root + "m/n/").toStdWString();
    f->name = L"n";
    ASSERT_EQ(db.addPendingFolderRecord(kdtest::SyncEnv::kUser, f.get()), 0);
    UpAddDirsTask task(kdtest::SyncEnv::kUser, {f});
    EXPECT_EQ(task.processTask(), -64);
    EXPECT_TRUE(serverFolders().empty());  // never created at the top of the space
    // db is destroyed when the body ends, before TearDown() runs, so env's database is put back
    // first.
    setSyncDB(env.db.get());
}
