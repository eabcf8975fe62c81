// A changed large file comes down incrementally: the chunks the local copy already holds are taken
// from it, only the changed ones travel, and the result replaces the local copy only after its
// size and MD5 are those of the server's version.

#include <gtest/gtest.h>

#include <QJsonObject>

#include "DownTaskRig.h"
#include "common/support/TransferFiles.h"
#include "kdsync/sync/tasks/down/DownModifyFileTask.h"
#include "kdsync/sync/tasks/down/LocalPlacement.h"
#include "kdtransfer/ChunkGeometry.h"

using namespace kdtest;

namespace {

constexpr qint64 C = kdchunk::kChunkSize;
// The smallest file that is transferred incrementally: ten whole chunks and one byte.
constexpr int kSize = int(kdchunk::kIncrementalThreshold + 1);

// The size of the last chunk of the second version: the bytes that version added.
constexpr qint64 kTail = 1001;

// |data| with 100 bytes inside chunk |chunk| replaced.
QByteArray withChunkChanged(QByteArray data, int chunk, char fill) {
    data.replace(int(chunk * C + 1000), 100, QByteArray(100, fill));
    return data;
}

class DownIncremental : public DownTaskRig {
protected:
    // The large file "/big/data.bin" at its first version, synced, and its second version on the
    // server (1000 bytes added: the last chunk changes, the ten before stay); the local path.
    QString syncedThenChangedOnServer() {
        v1 = serverPatternFile("/big/data.bin", kSize, 5);
        v1Bytes = devcloudPattern(kSize, 5);
        recordSynced(v1, v1Bytes);
        v2 = serverPatternFile("/big/data.bin", kSize + 1000, 5);
        v2Bytes = devcloudPattern(kSize + 1000, 5);
        bytesBefore = chunkBytesOut();
        return QString::fromStdWString(v1.absPath);
    }
    qint64 bytesSent() { return chunkBytesOut() - bytesBefore; }
    // The files of the folder "big/" besides data.bin.
    std::map<QString, QByteArray> others() {
        std::map<QString, QByteArray> files = listing(env.root + "big/");
        files.erase("data.bin");
        return files;
    }

    QByteArray v1Bytes, v2Bytes;
    FileMetaInfo v1, v2;
    qint64 bytesBefore = 0;
};

}  // namespace

TEST_F(DownIncremental, OnlyTheChangedChunkTravels) {
    const QString path = syncedThenChangedOnServer();
    ASSERT_TRUE(run(new DownModifyFileTask(kUser, recorded(v1), v2)));

    EXPECT_TRUE(errors.isEmpty());
    EXPECT_EQ(bytesSent(), kTail);
    EXPECT_EQ(chunkRequests(), 1);
    EXPECT_TRUE(readAll(path) == v2Bytes) << "the result differs from the server's version";
    EXPECT_TRUE(others().empty());
    expectReplacedBy(v1, v2);
}

// The pieces each pass their chunk check, but the whole is not the version the server describes:
// the local copy stays as it is and nothing is left in the cache folder.
TEST_F(DownIncremental, ResultThatIsNotTheServersVersionIsNeverPlaced) {
    const QString path = syncedThenChangedOnServer();
    FileMetaInfo described = v2;
    described.md5 = md5Hex("another content");
    ASSERT_TRUE(run(new DownModifyFileTask(kUser, recorded(v1), described)));

    // The report of the dropped task may still be on its way when the processor is idle.
    EXPECT_TRUE(QTest::qWaitFor([this]() { return errors.contains(-4); }, 60000));
    EXPECT_TRUE(readAll(path) == v1Bytes) << "the local copy was replaced";
    EXPECT_TRUE(others().empty());
    EXPECT_TRUE(cacheListing().empty());
    const FileMetaInfo rec = recorded(v1);
    EXPECT_EQ(rec.version, v1.version);
    EXPECT_EQ(rec.status, 0);
}

// A local edit made before the download, or while it runs, is kept beside the new version under
// the conflict name; chunks the edited copy still holds are taken from it.
TEST_F(DownIncremental, LocalEditIsKeptAsConflictCopy) {
    struct Case {
        const char* name;
        bool whileRunning;
        qint64 bytes;  // what travels
    };
    const Case cases[] = {
        {"edited before the download: chunk 7 travels too", false, C + kTail},
        {"edited while the changed chunk travels", true, kTail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(env.root + "big/").removeRecursively();
        const QString path = syncedThenChangedOnServer();
        const QByteArray edited = withChunkChanged(v1Bytes, 7, 'L');
        const FileMetaInfo local = recorded(v1);
        auto editLocally = [&]() {
            env.dir.write("sync/big/data.bin", edited);
            setMtime(path, local.mtime + 5000);
        };
        ITask* task = new DownModifyFileTask(kUser, local, v2);
        if (c.whileRunning) {
            // The chunk reply is held back until the local file has been edited.
            env.cloud.addFault({{"command", 1200}, {"delayMs", 5000}});
            std::vector<ITask*> tasks{task};
            processor->appendTasks(tasks, TaskProcessor::DownloadMode);
            ASSERT_TRUE(QTest::qWaitFor([this]() { return chunkRequestPending(); }, 60000));
            editLocally();
            ASSERT_TRUE(QTest::qWaitFor([this]() { return processor->isIdle(); }, 60000));
        } else {
            editLocally();
            ASSERT_TRUE(run(task));
        }

        EXPECT_TRUE(errors.isEmpty());
        EXPECT_EQ(bytesSent(), c.bytes);
        EXPECT_TRUE(readAll(path) == v2Bytes) << "the new version is not in place";
        const std::map<QString, QByteArray> kept = others();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(kept.begin()->first.startsWith("data(冲突")) << kept.begin()->first.toStdString();
        EXPECT_TRUE(kept.begin()->first.endsWith(").bin")) << kept.begin()->first.toStdString();
        EXPECT_TRUE(kept.begin()->second == edited) << "the local edit was lost";
        EXPECT_EQ(recorded(v1).version, v2.version);
        EXPECT_TRUE(cacheListing().empty());
    }
}

// A replace stopped after the chunks taken from the local copy were written, before the changed
// chunk arrived, goes on from the stored progress: only that chunk travels, even though the local
// copy is gone meanwhile (a new start would have to fetch every chunk).
TEST_F(DownIncremental, InterruptedReplaceResumesWithTheMissingChunk) {
    const QString path = syncedThenChangedOnServer();
    const FileMetaInfo local = recorded(v1);
    ChunkStatusList chunks;
    ASSERT_EQ(TervioAPI::getInstance().getServerFileChunkInfo(kUser, v2.id, v2.version, chunks), 0);
    ASSERT_EQ(chunks.size(), 11);
    QByteArray partial = v2Bytes;
    for (const auto& c : chunks) {
        c->state = c->offset + c->size == v2Bytes.size() ? 1 : 0;  // the last chunk had not arrived
        if (c->state == 1)
            partial.replace(int(c->offset), int(c->size), QByteArray(int(c->size), '\0'));
    }
    ASSERT_EQ(env.db->setFileState(local.id, local.absPath, -3), 0);
    FileMetaInfo wanted = v2;
    ASSERT_EQ(env.db->saveTransferRecord(kUser, &wanted, 3, chunks, 0), 0);
    std::wstring cache;
    getCacheFilePath(local, SyncSourcerManager::instance().getCacheDir(), cache);
    env.dir.write("sync/.tervio.cache/" + QFileInfo(QString::fromStdWString(cache)).fileName(), partial);

    ASSERT_TRUE(QFile::remove(path));

    ASSERT_TRUE(run(new DownModifyFileTask(kUser, local, v2), true));
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_EQ(bytesSent(), kTail);
    EXPECT_TRUE(readAll(path) == v2Bytes) << "the result differs from the server's version";
    expectReplacedBy(v1, v2);
}
