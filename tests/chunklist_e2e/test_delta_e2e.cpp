// Incremental uploads and downloads of a changed large file through the transfer assistant
// against devcloud on 127.0.0.1: registration of the changes, chunk uploads, commit, chunk table,
// reuse of the old local copy and chunk downloads.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <functional>
#include <tuple>

#include "common/support/DevCloud.h"
#include "common/support/TempDir.h"
#include "common/support/ThreadedAssistant.h"
#include "common/support/TransferFiles.h"
#include "kdtransfer/TransferAssistant.h"
#include "kdtransfer/normalTransfer.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/TervioSdkSettings.h"
#include "kdutils/FileMetaInfo.h"
#include "kdutils/kdErrorCode.h"

using kdtest::patternBytes;
using kdtest::ThreadedAssistant;

namespace {

const qint64 C = kdchunk::kChunkSize;

QByteArray sha256(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

std::string md5Of(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex().toStdString();
}

// The files of these tests lie in the root folder.
FileMetaInfo recordOf(const QString& path, qint64 id, qint64 size) {
    return kdtest::recordOf(path, id, size, 0);
}

ChunkStatusList deepCopy(const ChunkStatusList& in) {
    ChunkStatusList out;
    for (const auto& c : in)
        out.append(boost::shared_ptr<ChunkStatus>(new ChunkStatus(*c)));
    return out;
}

class DeltaE2E : public ::testing::Test {
protected:
    explicit DeltaE2E(const QStringList& devcloudArgs = QStringList()) : cloud(devcloudArgs) {}
    void SetUp() override {
        dir.mkdir("Sync/.tervio.cache");
        ASSERT_TRUE(cloud.isRunning());
        api();
        TervioSdkSettings settings;
        settings.https = false;
        settings.apiHost = QStringLiteral("127.0.0.1:%1").arg(cloud.httpPort());
        ASSERT_TRUE(setTervioSdkSettings(settings));
        login();
        if (!registers())
            GTEST_SKIP() << "this devcloud has no file model yet";
    }
    // Users and sessions live in devcloud's memory: after a restart they are made again.
    void login() {
        cloud.addUser("alice", "pw", 1001);
        const QJsonObject t = cloud.issueTokens("alice");
        api().backgroundLogin(1001, t.value("accessToken").toString(), t.value("refreshToken").toString());
    }
    void TearDown() override { api().backgroundLogin(0, "", ""); }

    static TervioAPI& api() { return TervioAPI::getInstance(); }
    double bytes(const char* counter) {
        return cloud.counters().value("bytes").toObject().value(counter).toDouble();
    }

    int countRequests(int command) {
        int n = 0;
        for (const QJsonValue& v : cloud.requests())
            n += v.toObject().value("command").toInt() == command ? 1 : 0;
        return n;
    }
    // False when this devcloud cannot register files yet (the test is then skipped).
    bool registers() {
        int status = 0;
        const QJsonDocument d = cloud.control("GET", "/_control/model/config", QJsonObject(), &status);
        return status == 200 && d.isObject();
    }

    kdtest::DevCloud cloud;
    kdtest::TempDir dir;  // holds the sync folder "Sync" with its cache folder
};

struct Change {
    const char* name;
    std::function<QByteArray(const QByteArray&)> apply;
    qint64 bound;  // bytes that may move each way
};

QByteArray withInsert(const QByteArray& b, qint64 at, const QByteArray& what) {
    QByteArray out = b;
    out.insert(int(at), what);
    return out;
}

class DeltaE2EChanges : public DeltaE2E, public ::testing::WithParamInterface<std::tuple<int, bool>> {};

const Change kChanges[] = {
    {"insert1InTheMiddle", [](const QByteArray& b) { return withInsert(b, 5 * C + 77, "!"); }, 2 * C},
    {"insert1AtTheStart", [](const QByteArray& b) { return withInsert(b, 0, "!"); }, 2 * C},
    {"deleteAChunkSizedRange",
     [](const QByteArray& b) {
         QByteArray out = b;
         out.remove(int(3 * C + 100), int(C));
         return out;
     },
     2 * C},
};

}  // namespace

TEST_P(DeltaE2EChanges, ChangedLargeFileMovesOnlyItsChangesBothWays) {
    const Change& change = kChanges[std::get<0>(GetParam())];
    // The service answers every entry of a delta list, or (its default) only the new chunks in
    // request order; the client merges both forms.
    const bool echoAll = std::get<1>(GetParam());
    int status = 0;
    cloud.control("POST", "/_control/model/config", QJsonObject{{"echoAllDeltas", echoAll}}, &status);
    ASSERT_EQ(status, 200);

    const QByteArray base = patternBytes(11 * C + 5000, 21);
    const QString path = dir.write("Sync/big.bin", base);
    normalTransfer t;

    // A new file goes up whole and is committed.
    FileMetaInfo rec = recordOf(path, -1, base.size());
    ChunkStatusList stored;
    {
        ThreadedAssistant up;
        const int added = t.uploadNewFile(0, rec, up.ta());
        if (added == KD_HTTP_BAD_REQUEST)
            GTEST_SKIP() << "this devcloud does not register files (command 100) yet";
        ASSERT_EQ(added, KD_OK);
        stored = deepCopy(up.ta().getProgress());
        ASSERT_TRUE(up.transfer(rec, path, TransferUpload));
    }
    ASSERT_EQ(api().commit(0, rec.id, rec.version, rec.size), KD_OK);
    EXPECT_EQ(bytes("chunkIn"), double(base.size()));

    // The change goes up incrementally; the service rebuilds the new content and checks its
    // size and MD5 at the commit.
    const QByteArray edited = change.apply(base);
    dir.write("Sync/big.bin", edited);
    rec.size = edited.size();
    rec.mtime = kdQFileInfoWinT(path).lastModified().toMSecsSinceEpoch();
    const double inBefore = bytes("chunkIn");
    {
        ThreadedAssistant up;
        bool unchanged = false;
        ASSERT_EQ(t.uploadModifiedFile(0, rec, up.ta(), unchanged), KD_OK);
        ASSERT_TRUE(up.transfer(rec, path, TransferUpload));
    }
    ASSERT_EQ(api().commit(0, rec.id, rec.version, rec.size), KD_OK);
    EXPECT_EQ(rec.md5, md5Of(edited));
    EXPECT_LE(bytes("chunkIn") - inBefore, double(change.bound));

    // The service's new content comes down on a local copy of the old one: with the stored
    // chunk table of the old content, and by searching the old copy.
    const QString oldCopy = dir.write("Sync/old.bin", base);
    for (bool withTable : {true, false}) {
        SCOPED_TRACE(withTable);
        const QString save = dir.file(withTable ? "Sync/.tervio.cache/a.bin" : "Sync/.tervio.cache/b.bin");
        FileMetaInfo local = recordOf(oldCopy, rec.id, base.size());
        const double outBefore = bytes("chunkOut");
        ThreadedAssistant down;
        if (withTable)
            down.ta().getProgress() = deepCopy(stored);
        ASSERT_EQ(t.downloadFile(0, local, save, rec.version, edited.size(), down.ta()), KD_OK);
        ASSERT_TRUE(down.transfer(recordOf(save, rec.id, edited.size()), save, TransferDownload));
        EXPECT_EQ(sha256(kdtest::readAll(save)), sha256(edited));
        EXPECT_LE(bytes("chunkOut") - outBefore, double(change.bound));
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, DeltaE2EChanges,
                         ::testing::Combine(::testing::Values(0, 1, 2), ::testing::Values(false, true)),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
                             return std::string(kChanges[std::get<0>(info.param)].name) +
                                    (std::get<1>(info.param) ? "_EchoAll" : "_NewOnly");
                         });

// The list the sync engine keeps while a transfer runs: every chunk reported done is in state 0.
ChunkStatusList keptProgress(const ChunkStatusList& started, const std::vector<long long>& done) {
    ChunkStatusList out = deepCopy(started);
    for (const auto& c : out)
        if (std::find(done.begin(), done.end(), c->id) != done.end())
            c->state = 0;
    return out;
}

TEST_F(DeltaE2E, InterruptedTransfersResumeWithoutResendingConfirmedChunks) {
    const QByteArray content = patternBytes(6 * C + 99, 31);
    const QString path = dir.write("Sync/r.bin", content);
    normalTransfer t;
    FileMetaInfo rec = recordOf(path, -1, content.size());

    // Upload: one chunk request is held by the service; the transfer is stopped once the
    // others are confirmed and resumed by a fresh assistant from the kept list.
    ChunkStatusList started;
    std::vector<long long> done;
    ASSERT_GT(cloud.addFault({{"command", 300}, {"hang", true}, {"count", 1}}), 0);
    {
        ThreadedAssistant up;
        const int added = t.uploadNewFile(0, rec, up.ta());
        if (added == KD_HTTP_BAD_REQUEST)
            GTEST_SKIP() << "this devcloud does not register files (command 100) yet";
        ASSERT_EQ(added, KD_OK);
        started = deepCopy(up.ta().getProgress());
        ASSERT_EQ(up.start(rec, path, TransferUpload), KD_ASYNC_STARTED);
        ASSERT_TRUE(up.stopBeforeTheLast(started.size()));
        done = up.chunksDone;
    }
    const int sentBefore = countRequests(300);
    {
        ThreadedAssistant up;
        up.ta().getProgress() = keptProgress(started, done);
        FileMetaInfo again = rec;
        again.md5.clear();
        ASSERT_EQ(t.continueUploadFile(again, up.ta()), KD_OK);
        EXPECT_EQ(again.md5, rec.md5);
        ASSERT_TRUE(up.transfer(again, path, TransferContinueUpload));
        EXPECT_EQ(up.chunksDone.size(), 1u);
    }
    EXPECT_EQ(countRequests(300) - sentBefore, 1);
    ASSERT_EQ(api().commit(0, rec.id, rec.version, rec.size), KD_OK);

    // Download, the same way; a changed partial file is refused.
    const QString save = dir.file("Sync/.tervio.cache/r.bin");
    FileMetaInfo none = recordOf(dir.file("Sync/none.bin"), rec.id, 0);
    ASSERT_GT(cloud.addFault({{"command", 1200}, {"hang", true}, {"count", 1}}), 0);
    {
        ThreadedAssistant down;
        ASSERT_EQ(t.downloadFile(0, none, save, rec.version, content.size(), down.ta()), KD_OK);
        started = deepCopy(down.ta().getProgress());
        ASSERT_EQ(down.start(recordOf(save, rec.id, content.size()), save, TransferDownload),
                  KD_ASYNC_STARTED);
        ASSERT_TRUE(down.stopBeforeTheLast(started.size()));
        done = down.chunksDone;
    }
    {
        // A byte of a written chunk changed: the resume is refused.
        const QByteArray partial = kdtest::readAll(save);
        QByteArray damaged = partial;
        const qint64 at = started
                              .at(int(std::find_if(started.begin(), started.end(),
                                                   [&](const boost::shared_ptr<ChunkStatus>& c) {
                                                       return c->id == done.front();
                                                   }) -
                                      started.begin()))
                              ->offset;
        damaged[int(at)] = char(damaged[int(at)] ^ 1);
        dir.write("Sync/.tervio.cache/r.bin", damaged);
        ThreadedAssistant down;
        down.ta().getProgress() = keptProgress(started, done);
        EXPECT_EQ(t.continueDownloadFile(rec.id, rec.version, save, content.size(), down.ta()), KD_CANCLE);
        dir.write("Sync/.tervio.cache/r.bin", partial);
    }
    const int fetchedBefore = countRequests(1200);
    {
        ThreadedAssistant down;
        down.ta().getProgress() = keptProgress(started, done);
        ASSERT_EQ(t.continueDownloadFile(rec.id, rec.version, save, content.size(), down.ta()), KD_OK);
        ASSERT_TRUE(down.transfer(recordOf(save, rec.id, content.size()), save, TransferContinueDownload));
    }
    EXPECT_EQ(countRequests(1200) - fetchedBefore, 1);
    EXPECT_EQ(sha256(kdtest::readAll(save)), sha256(content));
}

namespace {

struct DataDir {
    kdtest::TempDir data;
};

// devcloud keeping its model and chunk bytes in a folder (made before devcloud starts, removed
// after it stops).
class DevCloudDataDir : private DataDir, public DeltaE2E {
protected:
    DevCloudDataDir() : DeltaE2E({QStringLiteral("--data-dir"), data.file(QStringLiteral("cloud"))}) {}
};

}  // namespace

TEST_F(DevCloudDataDir, APendingVersionSurvivesARestart) {
    const QByteArray content = patternBytes(2 * C + 777, 41);
    const QString path = dir.write("Sync/kept.bin", content);
    normalTransfer t;

    // Registered (100) and uploaded (300), not committed yet.
    FileMetaInfo rec = recordOf(path, -1, content.size());
    {
        ThreadedAssistant up;
        ASSERT_EQ(t.uploadNewFile(0, rec, up.ta()), KD_OK);
        ASSERT_TRUE(up.transfer(rec, path, TransferUpload));
    }
    EXPECT_EQ(countRequests(300), 3);

    ASSERT_TRUE(cloud.restart());
    login();
    EXPECT_EQ(countRequests(300), 0);  // a new process
    ASSERT_EQ(api().commit(0, rec.id, rec.version, rec.size), KD_OK);

    const QString save = dir.file("Sync/.tervio.cache/kept.bin");
    FileMetaInfo none = recordOf(dir.file("Sync/none.bin"), rec.id, 0);
    {
        ThreadedAssistant down;
        ASSERT_EQ(t.downloadFile(0, none, save, rec.version, content.size(), down.ta()), KD_OK);
        ASSERT_TRUE(down.transfer(recordOf(save, rec.id, content.size()), save, TransferDownload));
    }
    EXPECT_EQ(countRequests(1200), 3);
    EXPECT_EQ(sha256(kdtest::readAll(save)), sha256(content));
}
