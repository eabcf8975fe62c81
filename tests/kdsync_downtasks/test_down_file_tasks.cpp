#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "DownTaskRig.h"
#include "common/support/FixedFreeSpace.h"
#include "kdsync/sync/model/TaskErrorInfo.h"
#include "kdsync/sync/tasks/down/DownAddFileTask.h"
#include "kdsync/sync/tasks/down/DownDelFileTask.h"
#include "kdsync/sync/tasks/down/DownModifyFileTask.h"
#include "kdsync/sync/tasks/down/DownMoveFileTask.h"
#include "kdsync/sync/tasks/down/DownTaskFactory.h"
#include "kdsync/sync/tasks/down/DownTaskSupport.h"
#include "kdsync/sync/tasks/down/LocalPlacement.h"

using namespace kdtest;

namespace {

using DownFileTasks = DownTaskRig;

// Pattern bytes over more than one chunk (chunks hold 2097143 bytes).
QByteArray bigContent(int size, char seed) {
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 31 + seed) & 0xff);
    return data;
}

}  // namespace

TEST_F(DownFileTasks, NewFileIsDownloadedPlacedAndRecorded) {
    const QByteArray content = "report of the other client";
    const FileMetaInfo server = serverFile("/docs/report.txt", content);
    ASSERT_TRUE(run(new DownAddFileTask(kUser, server)));

    const QString path = QString::fromStdWString(server.absPath);
    EXPECT_EQ(readAll(path), content);
    const FileMetaInfo rec = recorded(server);
    EXPECT_EQ(rec.status, 0);
    EXPECT_EQ(rec.version, server.version);
    EXPECT_EQ(rec.mtime, mtimeOf(path));
    EXPECT_EQ(chunkBytesOut(), content.size());
    EXPECT_TRUE(cacheListing().empty()) << "the download left its cache file behind";
    EXPECT_TRUE(errors.isEmpty());
}

TEST_F(DownFileTasks, ContentAlreadyThereOrKeptIsNotTransferred) {
    // The same content already at the target path.
    const QByteArray same = "already here";
    const FileMetaInfo a = serverFile("/a.txt", same);
    env.dir.write("sync/a.txt", same);
    ASSERT_TRUE(run(new DownAddFileTask(kUser, a)));
    EXPECT_EQ(recorded(a).status, 0);

    // The same content kept in the cache folder by an earlier delete elsewhere in the tree.
    const QByteArray kept = "moved on the server";
    const FileMetaInfo b = serverFile("/new/place/b.txt", kept);
    const QString rel = "2026-01-01/b(deleted " + QString::fromStdString(b.md5) + ").txt";
    const QString keptPath = env.dir.write("sync/.tervio.cache/" + rel, kept);
    ASSERT_EQ(env.db->addCachedCopy(rel.toStdWString(), kept.size(), b.md5, mtimeOf(keptPath), 1), 0);
    ASSERT_TRUE(run(new DownAddFileTask(kUser, b)));
    EXPECT_EQ(readAll(QString::fromStdWString(b.absPath)), kept);
    EXPECT_EQ(recorded(b).status, 0);
    EXPECT_FALSE(QFile::exists(keptPath));
    std::wstring name;
    qint64 t = 0;
    EXPECT_NE(env.db->findCachedCopy(kept.size(), b.md5, &t, name), 0) << "the reused copy is forgotten";

    EXPECT_EQ(chunkRequests(), 0);
    EXPECT_EQ(chunkBytesOut(), 0);
    EXPECT_TRUE(errors.isEmpty());
}

// A kept copy whose content no longer matches its record is not placed: the file is downloaded.
TEST_F(DownFileTasks, ChangedKeptCopyIsNotPlaced) {
    const QByteArray content = "server content";
    const FileMetaInfo server = serverFile("/c.txt", content);
    const QString rel = "2026-01-01/c(deleted " + QString::fromStdString(server.md5) + ").txt";
    const QString keptPath = env.dir.write("sync/.tervio.cache/" + rel, "SERVER content");
    ASSERT_EQ(env.db->addCachedCopy(rel.toStdWString(), content.size(), server.md5, mtimeOf(keptPath), 1), 0);
    ASSERT_TRUE(run(new DownAddFileTask(kUser, server)));
    EXPECT_EQ(readAll(QString::fromStdWString(server.absPath)), content);
    EXPECT_EQ(chunkBytesOut(), content.size());
}

TEST_F(DownFileTasks, ChangedFileReplacesTheOldVersion) {
    const FileMetaInfo v1 = serverFile("/d/notes.md", "first version");
    recordSynced(v1, "first version");
    const FileMetaInfo v2 = serverFile("/d/notes.md", "second version, longer");
    ASSERT_NE(v2.version, v1.version);

    DownloadTaskDesc desc = DownloadTaskDesc::modifyFile(kUser, recorded(v1), v2);
    DownTaskFactory factory;
    ASSERT_TRUE(run(factory.create(desc).release()));

    const QString path = QString::fromStdWString(v1.absPath);
    EXPECT_EQ(readAll(path), "second version, longer");
    EXPECT_EQ(listing(env.root + "d/").size(), 1u) << "no conflict copy for an untouched file";
    expectReplacedBy(v1, v2);
}

TEST_F(DownFileTasks, LocalEditIsKeptAsConflictCopy) {
    const FileMetaInfo v1 = serverFile("/e.txt", "synced");
    recordSynced(v1, "synced");
    env.dir.write("sync/e.txt", "edited here");
    const FileMetaInfo v2 = serverFile("/e.txt", "edited there");

    ASSERT_TRUE(run(new DownModifyFileTask(kUser, recorded(v1), v2)));

    std::map<QString, QByteArray> files = listing(env.root);
    files.erase(".tervio.cache/");
    files.erase(".tervio.cache/" + QString::fromWCharArray(kdsyncroot::kRootMarkFileName));
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files["e.txt"], "edited there");
    const auto conflict = std::find_if(files.begin(), files.end(), [](const auto& e) {
        return e.first.startsWith("e(冲突") && e.first.endsWith(").txt");
    });
    ASSERT_NE(conflict, files.end());
    EXPECT_EQ(conflict->second, "edited here");
}

// A download stopped with the client resumes on the next start with only the missing chunks: the
// state a stopped client leaves (the transfer recorded with its progress, the partial cache file)
// is picked up by the restored task.
TEST_F(DownFileTasks, InterruptedDownloadResumes) {
    const QByteArray content = bigContent(2 * 2097143 + 5000, 3);
    const FileMetaInfo server = serverFile("/big.bin", content);
    ChunkStatusList chunks;
    ASSERT_EQ(TervioAPI::getInstance().getServerFileChunkInfo(kUser, server.id, server.version, chunks), 0);
    ASSERT_EQ(chunks.size(), 3);
    QByteArray partial = content;
    for (const auto& c : chunks) {
        c->state = c->offset == 0 ? 1 : 0;  // the first chunk had not arrived
        if (c->state == 1)
            partial.replace(int(c->offset), int(c->size), QByteArray(int(c->size), '\0'));
    }
    FileMetaInfo pending = server;
    pending.status = -1;
    ASSERT_EQ(env.db->addPendingFileRecord(kUser, &pending), 0);
    ASSERT_EQ(env.db->saveTransferRecord(kUser, &pending, 2, chunks, 0), 0);
    std::wstring cache;
    getCacheFilePath(server, SyncSourcerManager::instance().getCacheDir(), cache);
    env.dir.write("sync/.tervio.cache/" + QFileInfo(QString::fromStdWString(cache)).fileName(), partial);

    ASSERT_TRUE(run(new DownAddFileTask(kUser, server), true));
    EXPECT_EQ(readAll(QString::fromStdWString(server.absPath)), content);
    EXPECT_EQ(chunkRequests(), 1);
    EXPECT_EQ(recorded(server).status, 0);
    EXPECT_TRUE(cacheListing().empty());
}

// A download starts only when the disk has room for what its cache file still lacks: a partial
// download resumes with room for its missing chunk alone, a new one answers -14 and writes nothing.
TEST_F(DownFileTasks, DownloadStartsOnlyWithRoomForWhatIsMissing) {
    QList<qint64> required;
    QObject::connect(
        processor.get(), &TaskProcessor::errorSignal, &receiver,
        [&required](int code, void* info) {
            if (code == -14) {
                std::unique_ptr<TaskErrorInfo> record(static_cast<TaskErrorInfo*>(info));
                required << record->requiredBytes;
            }
        },
        Qt::QueuedConnection);
    FixedFreeSpace space;
    ScopedFreeSpace installed(space);

    const QByteArray content = bigContent(2 * 2097143 + 5000, 7);
    const FileMetaInfo server = serverFile("/big.bin", content);
    ChunkStatusList chunks;
    ASSERT_EQ(TervioAPI::getInstance().getServerFileChunkInfo(kUser, server.id, server.version, chunks), 0);
    ASSERT_EQ(chunks.size(), 3);
    // The partial cache file holds every chunk but the first, which is a hole.
    std::wstring cache;
    getCacheFilePath(server, SyncSourcerManager::instance().getCacheDir(), cache);
    QFile partial(QString::fromStdWString(cache));
    ASSERT_TRUE(partial.open(QIODevice::WriteOnly));
    ASSERT_TRUE(partial.resize(content.size()));
    qint64 missing = 0;
    for (const auto& c : chunks) {
        c->state = c->offset == 0 ? 1 : 0;
        if (c->state == 1) {
            missing = c->size;
            continue;
        }
        ASSERT_TRUE(partial.seek(c->offset));
        ASSERT_EQ(partial.write(content.mid(int(c->offset), int(c->size))), c->size);
    }
    partial.close();
    FileMetaInfo pending = server;
    pending.status = -1;
    ASSERT_EQ(env.db->addPendingFileRecord(kUser, &pending), 0);
    ASSERT_EQ(env.db->saveTransferRecord(kUser, &pending, 2, chunks, 0), 0);

    space.bytes = missing + 64 * 1024;
    ASSERT_TRUE(run(new DownAddFileTask(kUser, server), true));
    EXPECT_EQ(readAll(QString::fromStdWString(server.absPath)), content);
    EXPECT_EQ(required, QList<qint64>());

    const QByteArray other = bigContent(300000, 8);
    const FileMetaInfo fresh = serverFile("/fresh.bin", other);
    space.bytes = other.size() - 1;
    std::vector<ITask*> tasks{new DownAddFileTask(kUser, fresh)};
    processor->appendTasks(tasks, TaskProcessor::DownloadMode);
    // It waits for room, and stops nothing else.
    ASSERT_TRUE(
        QTest::qWaitFor([&]() { return processor->isIdle() && processor->todoTaskCount() == 1; }, 60000));
    EXPECT_EQ(required, QList<qint64>());
    EXPECT_FALSE(QFile::exists(QString::fromStdWString(fresh.absPath)));
    EXPECT_TRUE(cacheListing().empty());
    EXPECT_EQ(chunkRequests(), 1);
}

// The client ends while chunk requests of a download are out: the processor goes away with them in
// flight. On the next start the restored task fetches only the chunks that were not confirmed, and
// nothing but the complete file ever appears at its path.
TEST_F(DownFileTasks, DownloadCutOffByEndingTheProcessorResumesWithTheMissingChunks) {
    const QByteArray content = bigContent(4 * 2097143 - 3, 5);
    const FileMetaInfo server = serverFile("/cut.bin", content);
    const QString path = QString::fromStdWString(server.absPath);
    env.cloud.addFault({{"command", 1200}, {"hang", true}, {"after", 2}, {"count", -1}});
    std::vector<ITask*> tasks{new DownAddFileTask(kUser, server)};
    processor->appendTasks(tasks, TaskProcessor::DownloadMode);
    std::set<qint64> confirmed;
    ASSERT_TRUE(QTest::qWaitFor(
        [&]() {
            ChunkStatusList progress;
            env.db->loadChunkProgress(server.id, server.version, progress);
            confirmed.clear();
            for (const auto& c : progress) {
                if (c->state == 0)
                    confirmed.insert(c->id);
            }
            return confirmed.size() == 2 && chunkRequests() > 2;
        },
        60000));

    processor.reset();
    EXPECT_FALSE(QFile::exists(path)) << "a partial download is visible under the file's name";
    startProcessor();
    env.cloud.control("DELETE", "/_control/faults");
    const qint64 since = env.cloud.requests().last().toObject().value("seq").toVariant().toLongLong();
    DbFileList unfinished;
    std::vector<qint64> spaces;
    ASSERT_EQ(env.db->getUnfinishedTransfers(unfinished, spaces), 0);
    ASSERT_EQ(unfinished.size(), 1u);
    ASSERT_TRUE(run(new DownAddFileTask(spaces[0], *unfinished[0]), true));

    EXPECT_EQ(readAll(path), content);
    EXPECT_EQ(recorded(server).status, 0);
    EXPECT_TRUE(cacheListing().empty());
    std::set<qint64> fetched;
    for (const QJsonValue& v : env.cloud.requests(since)) {
        const QJsonObject r = v.toObject();
        if (r.value("command").toInt() == 1200) {
            const QJsonObject file = r.value("json").toObject().value("files").toArray().first().toObject();
            fetched.insert(
                file.value("chunks").toArray().first().toObject().value("id").toVariant().toLongLong());
        }
    }
    EXPECT_EQ(fetched.size(), 2u);
    for (qint64 id : confirmed)
        EXPECT_EQ(fetched.count(id), 0u) << "confirmed chunk " << id << " fetched again";
}

// What arrives is placed only when it is the server file: a download whose whole content does not
// match the file's digest is dropped, and so is one whose chunks come back damaged.
TEST_F(DownFileTasks, CorruptDownloadIsNeverPlaced) {
    FileMetaInfo server = serverFile("/f.txt", "true content");
    server.md5 = md5Hex("other content");
    ASSERT_TRUE(run(new DownAddFileTask(kUser, server)));
    EXPECT_FALSE(QFile::exists(QString::fromStdWString(server.absPath)));
    EXPECT_TRUE(cacheListing().empty());
    // The report of the dropped task may still be on its way when the processor is idle.
    EXPECT_TRUE(QTest::qWaitFor([this]() { return errors.contains(-4); }, 60000));
    FileMetaInfo rec;
    EXPECT_NE(env.db->loadFileRecord(server.id, server.absPath, rec), 0) << "the pending record goes";

    const FileMetaInfo g = serverFile("/g.txt", "good bytes");
    env.cloud.addFault({{"command", 1200}, {"body", "evil bytes"}, {"count", -1}});
    errors.clear();
    std::vector<ITask*> tasks{new DownAddFileTask(kUser, g)};
    processor->appendTasks(tasks, TaskProcessor::DownloadMode);
    ASSERT_TRUE(QTest::qWaitFor([&]() { return !errors.isEmpty(); }, 60000));
    EXPECT_FALSE(QFile::exists(QString::fromStdWString(g.absPath)));
}

TEST_F(DownFileTasks, FactoryBuildsTheFileKinds) {
    FileMetaInfo rec = recordOf(env.root, "keep.txt", "mine");
    DownTaskFactory factory;
    std::unique_ptr<ITask> del = factory.create(DownloadTaskDesc::delFile(kUser, rec));
    EXPECT_EQ(del->getType(), DownDelFile);
    EXPECT_NE(dynamic_cast<DownDelFileTask*>(del.get()), nullptr);
    EXPECT_NE(dynamic_cast<DownAddFileTask*>(factory.create(DownloadTaskDesc::addFile(kUser, rec)).get()),
              nullptr);
}

// What a server change removes from the folder is kept in the cache folder and comes back from
// there, without a download, when the same content is wanted again: a file deleted on the server
// and added elsewhere, and a move that cannot be done on the disk and is split into a delete and
// an add.
TEST_F(DownFileTasks, RemovedContentComesBackFromItsKeptCopy) {
    struct SplitFactory {
        DownTaskFactory factory;
        SplitFactory() { downtask::setSplitTaskFactory(&factory); }
        ~SplitFactory() { downtask::setSplitTaskFactory(nullptr); }
    } split;
    {
        SCOPED_TRACE("deleted here, added there");
        const QByteArray content = "travels through the cache folder";
        const FileMetaInfo gone = serverFile("/old/a.txt", content);
        recordSynced(gone, content);
        const FileMetaInfo rec = recorded(gone);
        ASSERT_TRUE(
            run(new DownDelFileTask(kUser, rec.id, rec.version, rec.absPath, rec.size, rec.md5, rec.mtime)));
        EXPECT_FALSE(QFile::exists(QString::fromStdWString(gone.absPath)));

        const FileMetaInfo back = serverFile("/new/a2.txt", content);
        ASSERT_TRUE(run(new DownAddFileTask(kUser, back)));
        EXPECT_EQ(readAll(QString::fromStdWString(back.absPath)), content);
        EXPECT_EQ(recorded(back).status, 0);
        std::wstring name;
        EXPECT_NE(env.db->findCachedCopy(content.size(), back.md5, nullptr, name), 0);
    }
    {
        SCOPED_TRACE("moved onto a path taken locally");
        const QByteArray content = "moved on the server";
        const FileMetaInfo moved = serverFile("/from/m.txt", content);
        recordSynced(moved, content);
        const qint64 to = serverFile("/to/other.txt", "beside").dirId;
        env.dir.write("sync/to/m.txt", "a local file in the way");
        ASSERT_TRUE(run(new DownMoveFileTask(kUser, moved.id, moved.version, moved.absPath, to,
                                             (env.root + "to/m.txt").toStdWString())));
        EXPECT_FALSE(QFile::exists(QString::fromStdWString(moved.absPath)));
        std::map<QString, QByteArray> files = listing(env.root + "to/");
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(files["m.txt"], content);
        files.erase("m.txt");
        EXPECT_TRUE(files.begin()->first.startsWith("m(冲突")) << files.begin()->first.toStdString();
        EXPECT_EQ(files.begin()->second, "a local file in the way");
    }
    EXPECT_EQ(chunkRequests(), 0);
    EXPECT_EQ(chunkBytesOut(), 0);
    EXPECT_TRUE(errors.isEmpty());
}

// A kept copy whose last-write time is no longer the recorded one may have been changed: it is
// forgotten and the file is downloaded.
TEST_F(DownFileTasks, TouchedKeptCopyIsForgottenAndTheFileDownloaded) {
    const QByteArray content = "kept and then touched";
    const FileMetaInfo server = serverFile("/t.txt", content);
    const QString rel = "2026-01-01/t(deleted " + QString::fromStdString(server.md5) + ").txt";
    const QString keptPath = env.dir.write("sync/.tervio.cache/" + rel, content);
    ASSERT_EQ(
        env.db->addCachedCopy(rel.toStdWString(), content.size(), server.md5, mtimeOf(keptPath) - 5000, 1),
        0);
    ASSERT_TRUE(run(new DownAddFileTask(kUser, server)));
    EXPECT_EQ(readAll(QString::fromStdWString(server.absPath)), content);
    EXPECT_EQ(chunkBytesOut(), content.size());
    std::wstring name;
    EXPECT_NE(env.db->findCachedCopy(content.size(), server.md5, nullptr, name), 0);
    EXPECT_TRUE(errors.isEmpty());
}

// A finished download whose cache file disappeared before it was placed answers -19 and runs again
// from the beginning with a fresh transfer. (A cache file that disappears while chunks still arrive
// ends the transfer itself, and the task is dropped until the next server pass.)
TEST_F(DownFileTasks, DownloadWhoseCacheFileVanishedStartsAgain) {
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replace" : "new file");
        const QString path = replace ? "/r.txt" : "/n.txt";
        const QByteArray content = "arrives twice: " + path.toUtf8();
        FileMetaInfo wanted;
        ITask* task = nullptr;
        if (replace) {
            const FileMetaInfo v1 = serverFile(path, "first");
            recordSynced(v1, "first");
            wanted = serverFile(path, content);
            task = new DownModifyFileTask(kUser, recorded(v1), wanted);
        } else {
            wanted = serverFile(path, content);
            task = new DownAddFileTask(kUser, wanted);
        }
        std::unique_ptr<ITask> owned(task);
        // What a finished transfer leaves: the transfer recorded, all chunks in; but no cache file.
        ASSERT_EQ(task->preprocessTask(), 0);
        ChunkStatusList chunks;
        ASSERT_EQ(TervioAPI::getInstance().getServerFileChunkInfo(kUser, wanted.id, wanted.version, chunks),
                  0);
        ASSERT_EQ(env.db->saveTransferRecord(kUser, &wanted, replace ? 3 : 2, chunks, 0), 0);
        EXPECT_EQ(task->onFileTransferFinished(), -19);
        int kind = 0;
        ASSERT_EQ(env.db->getFileRecordByPath(wanted.id, wanted.absPath, &kind), 0);
        EXPECT_EQ(kind, -1) << "the transfer would resume on a file that is gone";

        const int requestsBefore = chunkRequests();
        ASSERT_TRUE(run(owned.release()));
        EXPECT_EQ(readAll(env.root + path.mid(1)), content);
        EXPECT_EQ(chunkRequests() - requestsBefore, 1);
        EXPECT_EQ(recorded(wanted).version, wanted.version);
        EXPECT_TRUE(cacheListing().empty());
        EXPECT_TRUE(errors.isEmpty()) << errors.first();
    }
}
