// Whole files through the transfer assistant against devcloud on 127.0.0.1: registration, chunk
// uploads, commit, chunk table, chunk downloads; injected faults, quit, pause and resume.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>
#include <memory>

#include "TransferRig.h"
#include "common/support/DevCloud.h"
#include "common/support/FreshClock.h"
#include "common/support/ThreadedAssistant.h"
#include "kdtransfer/ITransfer.h"
#include "kdtransfer/TransferAssistant.h"
#include "kdtransfer/kdlimitspeed.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/TervioSdkSettings.h"
#include "kdutils/Md5Hash.h"
#include "kdutils/kdErrorCode.h"
#include "platform/base/SafePath.h"

using kdtest::patternBytes;
using kdtest::ThreadedAssistant;

namespace {

constexpr int kChunk = 2097143;

QByteArray sha256(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// The weak checksum of a chunk: a = sum of the signed bytes, b = sum of (n - i) * s_i, each modulo
// 65536; b * 65536 + a.
quint32 weakChecksum(const char* p, int n) {
    quint32 a = 0;
    quint32 b = 0;
    for (int i = 0; i < n; ++i) {
        const qint32 s = static_cast<signed char>(p[i]);
        a += static_cast<quint32>(s);
        b += static_cast<quint32>((n - i) * s);
    }
    return ((b & 0xFFFFu) << 16) | (a & 0xFFFFu);
}

std::vector<int> chunkSizesOf(qint64 size) {
    std::vector<int> sizes;
    for (qint64 offset = 0; offset < size; offset += kChunk) {
        sizes.push_back(static_cast<int>(qMin<qint64>(kChunk, size - offset)));
    }
    return sizes;
}

class DevCloudTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cloud.isRunning());
        api();  // the API client lives in the test's thread
        TervioSdkSettings settings;
        settings.https = false;
        settings.apiHost = QStringLiteral("127.0.0.1:%1").arg(cloud.httpPort());
        ASSERT_TRUE(setTervioSdkSettings(settings));
        cloud.addUser("alice", "pw", 1001);
        const QJsonObject t = cloud.issueTokens("alice");
        api().backgroundLogin(1001, t.value("accessToken").toString(), t.value("refreshToken").toString());
        // The registration, commit and chunk table commands come from devcloud's file model.
        qint64 stamp = 0;
        if (api().getServerTimestamp(0, stamp) == KD_HTTP_BAD_REQUEST) {
            GTEST_SKIP() << "this devcloud serves no file model (its model commands are not registered)";
        }
    }
    void TearDown() override { api().backgroundLogin(0, "", ""); }

    static TervioAPI& api() { return TervioAPI::getInstance(); }

    // Registers |content| as a new file (command 100) and returns its progress list: every chunk
    // the service asks for marked to move.
    QList<boost::shared_ptr<ChunkStatus>> registerFile(const QString& path, const QByteArray& content,
                                                       FileMetaInfo& info) {
        info = kdtest::recordOf(path, -1, content.size());
        info.dirId = 0;
        info.md5 = Md5Hash::getStringMd5(content.constData(), content.size());
        const std::vector<int> sizes = chunkSizesOf(content.size());
        ChunkDeltaList deltas;
        qint64 offset = 0;
        for (size_t i = 0; i < sizes.size(); ++i) {
            boost::shared_ptr<ChunkDeltaInfo> d(new ChunkDeltaInfo);
            d->id = static_cast<qint64>(i);
            d->isNewChunk = true;
            d->size = sizes[i];
            d->md5 = QByteArray::fromStdString(Md5Hash::getStringMd5(content.constData() + offset, sizes[i]));
            d->checkSum = weakChecksum(content.constData() + offset, sizes[i]);
            d->pre = i == 0 ? -1 : static_cast<qint64>(i) - 1;
            d->next = i + 1 == sizes.size() ? -1 : static_cast<qint64>(i) + 1;
            d->generPre = d->generNext = true;
            d->needUpload = true;
            d->operation = 1;
            deltas.append(d);
            offset += sizes[i];
        }
        EXPECT_EQ(KD_OK, api().addFile(0, info, deltas));
        QList<boost::shared_ptr<ChunkStatus>> list;
        offset = 0;
        for (int i = 0; i < deltas.size(); ++i) {
            boost::shared_ptr<ChunkStatus> c(new ChunkStatus);
            c->id = deltas[i]->id;
            c->offset = offset;
            c->size = deltas[i]->size;
            c->md5 = deltas[i]->md5;
            c->checkSum = deltas[i]->checkSum;
            c->state = deltas[i]->needUpload ? 1 : 0;
            list.append(c);
            offset += c->size;
        }
        return list;
    }

    // The service's chunk table of a version as a download's progress list.
    QList<boost::shared_ptr<ChunkStatus>> downloadList(const FileMetaInfo& info) {
        ChunkStatusList table;
        EXPECT_EQ(KD_OK, api().getServerFileChunkInfo(0, info.id, info.version, table));
        qint64 offset = 0;
        for (auto& c : table) {
            c->offset = offset;
            c->state = 1;
            offset += c->size;
        }
        return table;
    }

    // Uploads and commits |content| as the file |source| of |dir|; its record in |info|.
    void uploadAndCommit(kdtest::TempDir& dir, const QByteArray& content, FileMetaInfo& info) {
        const QString source = dir.write("source.bin", content);
        auto list = registerFile(source, content, info);
        {
            ThreadedAssistant up;
            EXPECT_EQ(KD_ASYNC_STARTED, up.start(list, info, source, TransferUpload));
            EXPECT_TRUE(up.waitEnd());
            EXPECT_EQ(std::vector<long long>{info.id}, up.filesDone);
            EXPECT_TRUE(up.errors.empty());
            EXPECT_EQ(static_cast<size_t>(list.size()), up.chunksDone.size());
        }
        EXPECT_EQ(KD_OK, api().commit(0, info.id, info.version, info.size));
    }

    // Uploads and commits |content|, downloads it into another file and returns that file's bytes.
    QByteArray roundTrip(const QByteArray& content) {
        kdtest::TempDir dir;
        FileMetaInfo info;
        uploadAndCommit(dir, content, info);
        const QString target = dir.file("target.part");
        ThreadedAssistant down;
        EXPECT_EQ(KD_ASYNC_STARTED,
                  down.start(downloadList(info), kdtest::recordOf(target, info.id, info.size), target,
                             TransferDownload));
        EXPECT_TRUE(down.waitEnd());
        EXPECT_EQ(std::vector<long long>{info.id}, down.filesDone);
        EXPECT_TRUE(down.errors.empty());
        return kdtest::readAll(target);
    }

    int countRequests(int command, bool pendingOnly) {
        int n = 0;
        for (const QJsonValue& v : cloud.requests()) {
            const QJsonObject e = v.toObject();
            if (e.value("command").toInt() == command && (!pendingOnly || e.value("pending").toBool())) {
                ++n;
            }
        }
        return n;
    }

    // Requests of |command| answered by a fault or refused for their login.
    int answeredAmiss(int command) {
        int n = 0;
        for (const QJsonValue& v : cloud.requests()) {
            const QJsonObject e = v.toObject();
            if (e.value("command").toInt() == command &&
                (e.value("fault").toInt(-1) >= 0 || e.contains("tokenCheck"))) {
                ++n;
            }
        }
        return n;
    }

    // Each test meets the process-wide token refresh guard afresh.
    kdtest::FreshClock clock;
    kdtest::DevCloud cloud;
};

}  // namespace

TEST_F(DevCloudTransfer, AFileGoesUpAndComesBackWithIdenticalBytes) {
    const QByteArray content = patternBytes(qint64(kChunk) * 3 + 700, 11);
    const QByteArray back = roundTrip(content);
    EXPECT_EQ(sha256(content), sha256(back));
    EXPECT_EQ(4, countRequests(300, false));
    EXPECT_EQ(4, countRequests(1200, false));
    const QJsonObject bytes = cloud.counters().value("bytes").toObject();
    EXPECT_EQ(content.size(), bytes.value("chunkIn").toDouble());
    EXPECT_EQ(content.size(), bytes.value("chunkOut").toDouble());
}

// The chunk requests over https trust the configured CA, and the speed limiter sees every byte
// they move both ways.
TEST_F(DevCloudTransfer, OverHttpsEveryChunkByteGoesThroughTheLimiter) {
    TervioSdkSettings settings;
    settings.https = true;
    settings.apiHost = QStringLiteral("127.0.0.1:%1").arg(cloud.httpsPort());
    settings.caFile = cloud.caFile();
    ASSERT_TRUE(setTervioSdkSettings(settings));
    kdlimitspeed* limiter = kdlimitspeed_wrapper::getInstance();
    limiter->setMaxSendspeed(1 << 30);
    limiter->setMaxRecvspeed(1 << 30);
    limiter->wsaSendHook();
    limiter->wsaRecvHook();
    const quint64 sent = kdlimitspeed::getThrottledSendBytes();
    const quint64 received = kdlimitspeed::getThrottledRecvBytes();
    const QByteArray content = patternBytes(qint64(kChunk) * 2 + 999, 13);
    const QByteArray back = roundTrip(content);
    limiter->recoverwsaSend();
    limiter->recoverwsaRecv();
    limiter->setMaxSendspeed(0);
    limiter->setMaxRecvspeed(0);
    EXPECT_EQ(sha256(content), sha256(back));
    EXPECT_GE(kdlimitspeed::getThrottledSendBytes() - sent, quint64(content.size()));
    EXPECT_GE(kdlimitspeed::getThrottledRecvBytes() - received, quint64(content.size()));
    int chunkRequests = 0;
    for (const QJsonValue& v : cloud.requests()) {
        const int command = v.toObject().value("command").toInt();
        if (command == 300 || command == 1200) {
            ++chunkRequests;
            EXPECT_TRUE(v.toObject().value("https").toBool());
        }
    }
    EXPECT_EQ(6, chunkRequests);
}

TEST_F(DevCloudTransfer, InjectedFaultsAreRetriedAndTheBytesStayIdentical) {
    const std::vector<QJsonObject> faults = {
        {{"command", 300}, {"e", "-120"}, {"count", 2}},          // -79
        {{"command", 300}, {"e", "-130"}, {"count", 1}},          // -80
        {{"command", 300}, {"cutAfter", 1}, {"count", 1}},        // the reply cut: network failure
        {{"command", 1200}, {"cutAfter", 100000}, {"count", 1}},  // the chunk cut: network failure
        {{"command", 1200}, {"truncateTo", 1000}, {"count", 1}},  // a short chunk: -79
        {{"command", 1200}, {"e", "-130"}, {"count", 1}},         // -80
    };
    for (const QJsonObject& f : faults) {
        ASSERT_GT(cloud.addFault(f), 0);
    }
    const QByteArray content = patternBytes(qint64(kChunk) * 2 + 12345, 12);
    const QByteArray back = roundTrip(content);
    EXPECT_EQ(sha256(content), sha256(back));
    EXPECT_EQ(7, cloud.counters().value("faultsApplied").toInt());
}

TEST_F(DevCloudTransfer, AnExpiredLoginIsRenewedAndTheSameChunkSentAgain) {
    ASSERT_GT(cloud.addFault({{"command", 300}, {"e", "-200"}, {"count", 1}}), 0);
    const QByteArray content = patternBytes(5000, 13);
    EXPECT_EQ(sha256(content), sha256(roundTrip(content)));
    EXPECT_EQ(1, cloud.counters().value("refreshGrants").toInt());
    // The refused request and its resend carried the same body.
    std::vector<int> sizes;
    for (const QJsonValue& v : cloud.requests()) {
        if (v.toObject().value("command").toInt() == 300) {
            sizes.push_back(v.toObject().value("bodySize").toInt());
        }
    }
    ASSERT_EQ(2u, sizes.size());
    EXPECT_EQ(sizes[0], sizes[1]);
}

// The digest of a downloaded chunk is taken while it arrives; whatever the reply does on the way
// (a first body replaced by the resend after a renewed login, a chunk cut after much of it was
// digested, a chunk cut short), only the bytes of the table's chunk reach the file.
TEST_F(DevCloudTransfer, DownloadedChunksAreCheckedWhateverTheirRepliesDidOnTheWay) {
    const std::vector<QJsonObject> faults = {
        {{"command", 1200}, {"e", "-200"}, {"body", QString(700000, QLatin1Char('x'))}, {"count", 1}},
        {{"command", 1200}, {"cutAfter", 1500000}, {"after", 1}, {"count", 1}},
        {{"command", 1200}, {"truncateTo", 1900000}, {"after", 2}, {"count", 1}},
    };
    for (const QJsonObject& f : faults) {
        ASSERT_GT(cloud.addFault(f), 0);
    }
    // Whole chunks only, so that a cut or a truncation always falls inside the chunk it meets.
    const QByteArray content = patternBytes(qint64(kChunk) * 4, 14);
    EXPECT_EQ(sha256(content), sha256(roundTrip(content)));
    EXPECT_EQ(3, cloud.counters().value("faultsApplied").toInt());
    EXPECT_EQ(1, cloud.counters().value("refreshGrants").toInt());
    // One more request per request answered amiss: the three faults (the resend, two retries), and
    // any chunk request that went out with the old login while the new one was being made (the
    // service refuses it and it goes again; on a loaded machine one may). No chunk failed its
    // digest.
    EXPECT_EQ(4 + answeredAmiss(1200), countRequests(1200, false));
    EXPECT_GE(answeredAmiss(1200), 3);
}

// A chunk whose bytes do not have the table's digest never reaches the file: it is requested
// again up to the check limit and the transfer ends with the size/digest failure.
TEST_F(DevCloudTransfer, AChunkWithoutTheTablesDigestEndsTheDownload) {
    const QByteArray content = patternBytes(qint64(kChunk) * 2 + 100, 15);
    kdtest::TempDir dir;
    FileMetaInfo info;
    uploadAndCommit(dir, content, info);
    auto list = downloadList(info);
    ASSERT_EQ(3, list.size());
    const QByteArray right = list[1]->md5;
    list[1]->md5 = QByteArray::fromStdString(Md5Hash::getStringMd5(content.constData(), 1));
    ASSERT_NE(right, list[1]->md5);
    const QString target = dir.file("target.part");
    ThreadedAssistant down;
    ASSERT_EQ(KD_ASYNC_STARTED,
              down.start(list, kdtest::recordOf(target, info.id, info.size), target, TransferDownload));
    ASSERT_TRUE(down.waitEnd());
    EXPECT_TRUE(down.filesDone.empty());
    EXPECT_EQ(std::vector<int>{KD_API_CHUNK_SIZE_ERR}, down.errors);
    // Chunk 1 was tried once and then as often as the check limit allows; never written.
    EXPECT_EQ(2 + 1 + TransferAssistant::kMaxCheckRetries, countRequests(1200, false));
    const QByteArray written = kdtest::readAll(target);
    EXPECT_EQ(QByteArray(kChunk, '\0'), written.mid(kChunk, kChunk));
}

TEST_F(DevCloudTransfer, ARefusalOfTheServiceEndsTheTransferOnce) {
    kdtest::TempDir dir;
    const QByteArray content = patternBytes(qint64(kChunk) + 10, 14);
    const QString source = dir.write("s.bin", content);
    FileMetaInfo info;
    auto list = registerFile(source, content, info);
    ASSERT_GT(cloud.addFault({{"command", 300}, {"e", "-80"}, {"count", -1}}), 0);
    ThreadedAssistant up;
    ASSERT_EQ(KD_ASYNC_STARTED, up.start(list, info, source, TransferUpload));
    ASSERT_TRUE(up.waitEnd());
    QTest::qWait(200);
    EXPECT_EQ(std::vector<int>{KD_API_OUT_OF_QUOTA}, up.errors);
    EXPECT_TRUE(up.filesDone.empty());
    EXPECT_TRUE(up.chunksDone.empty());
}

TEST_F(DevCloudTransfer, QuitWithHeldRequestsEndsOnceAfterTheyAreAborted) {
    kdtest::TempDir dir;
    const QByteArray content = patternBytes(qint64(kChunk) * 2 + 10, 15);
    const QString source = dir.write("s.bin", content);
    FileMetaInfo info;
    auto list = registerFile(source, content, info);
    ASSERT_GT(cloud.addFault({{"command", 300}, {"hang", true}, {"count", -1}}), 0);
    ThreadedAssistant up;
    ASSERT_EQ(KD_ASYNC_STARTED, up.start(list, info, source, TransferUpload));
    ASSERT_TRUE(QTest::qWaitFor([&]() { return countRequests(300, true) == 3; }, 60000));
    bool idleAfterQuit = true;
    up.run([&]() {
        up.ta().quit(-10);
        idleAfterQuit = up.ta().isIdle();
    });
    EXPECT_FALSE(idleAfterQuit);  // waiting for the aborted requests
    ASSERT_TRUE(up.waitEnd());
    QTest::qWait(200);
    EXPECT_EQ(std::vector<int>{-10}, up.errors);
    bool idle = false;
    up.run([&]() { idle = up.ta().isIdle(); });
    EXPECT_TRUE(idle);
}

TEST_F(DevCloudTransfer, ResultsArrivingWhilePausedAreRedoneAfterResume) {
    kdtest::TempDir dir;
    const QByteArray content = patternBytes(qint64(kChunk) * 2 + 99, 16);
    const QString source = dir.write("s.bin", content);
    FileMetaInfo info;
    auto list = registerFile(source, content, info);
    // The first three uploads are held by the service until the transfer is paused (long enough
    // for all three to be held at once on a busy machine).
    ASSERT_GT(cloud.addFault({{"command", 300}, {"delayMs", 5000}, {"count", 3}}), 0);
    ThreadedAssistant up;
    ASSERT_EQ(KD_ASYNC_STARTED, up.start(list, info, source, TransferUpload));
    ASSERT_TRUE(QTest::qWaitFor([&]() { return countRequests(300, true) == 3; }, 60000));
    up.run([&]() { up.ta().pause(); });
    // The accepted chunks come back while paused and park.
    ASSERT_TRUE(QTest::qWaitFor(
        [&]() {
            int parked = 0;
            up.run([&]() {
                for (int i = 0; i < TransferAssistant::kSlotCount; ++i) {
                    parked += up.ta().slot(i).status() == IOParked ? 1 : 0;
                }
            });
            return parked == 3;
        },
        60000));
    EXPECT_TRUE(up.chunksDone.empty());
    EXPECT_EQ(0, up.ended());
    up.run([&]() { up.ta().resume(); });
    ASSERT_TRUE(up.waitEnd());
    EXPECT_EQ(std::vector<long long>{info.id}, up.filesDone);
    EXPECT_EQ(3u, up.chunksDone.size());
    EXPECT_EQ(6, countRequests(300, false));  // each chunk once before and once after the pause
    EXPECT_EQ(KD_OK, api().commit(0, info.id, info.version, info.size));
}

TEST_F(DevCloudTransfer, TheTransferObjectPreparesWhatTheAssistantMoves) {
    ITransfer* transfer = kdlib_wrapper<ITransfer, ITransConstructor>::getInstance();
    ASSERT_NE(nullptr, transfer);
    kdtest::TempDir dir;
    const QByteArray content = patternBytes(qint64(kChunk) * 2 + 4321, 17);
    const QString source = dir.write("prepared.bin", content);
    FileMetaInfo info = kdtest::recordOf(source, -1, content.size());
    info.dirId = 0;
    {
        ThreadedAssistant up;
        int prepared = -100;
        int started = -100;
        up.run([&]() {
            prepared = transfer->uploadNewFile(0, info, up.ta());
            if (prepared == KD_OK) {
                started = up.ta().initTaskAndStart(0, nullptr, info, source.toStdWString(), TransferUpload);
            }
        });
        ASSERT_EQ(KD_OK, prepared);
        ASSERT_EQ(KD_ASYNC_STARTED, started);
        ASSERT_TRUE(up.waitEnd());
        ASSERT_EQ(std::vector<long long>{info.id}, up.filesDone);
    }
    ASSERT_EQ(KD_OK, api().commit(0, info.id, info.version, info.size));

    const QString target = dir.file("cache/prepared.bin.part");
    ASSERT_TRUE(QDir().mkpath(dir.file("cache")));
    FileMetaInfo remote = kdtest::recordOf(target, info.id, info.size);
    remote.version = info.version;
    ThreadedAssistant down;
    int prepared = -100;
    int started = -100;
    down.run([&]() {
        prepared = transfer->downloadFile(0, remote, target, info.version, info.size, down.ta());
        if (prepared == KD_OK) {
            started = down.ta().initTaskAndStart(0, nullptr, remote, target.toStdWString(), TransferDownload);
        }
    });
    ASSERT_EQ(KD_OK, prepared);
    ASSERT_EQ(KD_ASYNC_STARTED, started);
    ASSERT_TRUE(down.waitEnd());
    EXPECT_EQ(std::vector<long long>{info.id}, down.filesDone);
    EXPECT_EQ(sha256(content), sha256(kdtest::readAll(target)));
}

// Hostile names and links on the local side: nothing is written outside the sync folder and no
// link is read or written through.
class HostilePaths : public DevCloudTransfer {
protected:
    void SetUp() override {
        DevCloudTransfer::SetUp();
        if (IsSkipped()) {
            return;
        }
        dir.write("sync/.tervio.cache/.keep", "");
        dir.write("outside/precious.txt", "precious");
        sync = dir.path() + "sync/";
        cache = sync + ".tervio.cache/";
        outside = dir.path() + "outside/";
        ASSERT_TRUE(QFile::link("../outside", sync + "link"));
        kdfs::setSyncRoot(dir.path() + "sync");
    }
    void TearDown() override {
        kdfs::setSyncRoot(QString());
        DevCloudTransfer::TearDown();
    }

    // A committed file on the service.
    FileMetaInfo committed(const QByteArray& content) {
        const QString source = dir.write("source.bin", content);
        FileMetaInfo info;
        auto list = registerFile(source, content, info);
        ThreadedAssistant up;
        EXPECT_EQ(KD_ASYNC_STARTED, up.start(list, info, source, TransferUpload));
        EXPECT_TRUE(up.waitEnd());
        EXPECT_EQ(KD_OK, api().commit(0, info.id, info.version, info.size));
        return info;
    }
    // Prepares the download of |info| into |target| and, when that succeeds, runs it.
    int download(const FileMetaInfo& info, const QString& target) {
        ITransfer* transfer = kdlib_wrapper<ITransfer, ITransConstructor>::getInstance();
        FileMetaInfo remote = kdtest::recordOf(target, info.id, info.size);
        remote.version = info.version;
        ThreadedAssistant down;
        int result = -100;
        down.run([&]() {
            result = transfer->downloadFile(0, remote, target, info.version, info.size, down.ta());
            if (result == KD_OK) {
                result =
                    down.ta().initTaskAndStart(0, nullptr, remote, target.toStdWString(), TransferDownload);
            }
        });
        if (result == KD_ASYNC_STARTED) {
            EXPECT_TRUE(down.waitEnd());
            EXPECT_TRUE(down.errors.empty());
            result = KD_OK;
        }
        return result;
    }
    void expectOutsideKept() {
        EXPECT_EQ(kdtest::readAll(outside + "precious.txt"), QByteArray("precious"));
        EXPECT_EQ(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList({"precious.txt"}));
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList({"outside", "source.bin", "sync"}));
    }

    kdtest::TempDir dir;
    QString sync, cache, outside;
};

// A name holding '\' is an ordinary name character on Linux: the download lands in the sync
// folder under exactly that name, never one folder up.
TEST_F(HostilePaths, BackslashInATargetNameStaysOneName) {
    const QByteArray content = patternBytes(5000, 3);
    const FileMetaInfo info = committed(content);
    const QString target = sync + QStringLiteral("..\\escape.bin");
    EXPECT_EQ(KD_OK, download(info, target));
    EXPECT_EQ(sha256(content), sha256(kdtest::readAll(target)));
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "escape.bin"));
    expectOutsideKept();
}

// A link at the target path, a link on the way to it, and a target outside the sync root are all
// refused before a byte is written; the link's target keeps its content.
TEST_F(HostilePaths, DownloadTargetsThroughLinksOrOutsideTheRootAreRefused) {
    const QByteArray content = patternBytes(5000, 4);
    const FileMetaInfo info = committed(content);
    ASSERT_TRUE(QFile::link(outside + "precious.txt", cache + "target.part"));
    const QString targets[] = {cache + "target.part", sync + "link/precious.txt", sync + "link/new.bin",
                               dir.path() + "elsewhere.part", sync + ".tervio.cache/../../outside/x.part"};
    for (const QString& target : targets) {
        SCOPED_TRACE(target.toStdString());
        EXPECT_NE(KD_OK, download(info, target));
        // The assistant on its own (a stored download resumed without preparation) refuses too.
        ThreadedAssistant down;
        FileMetaInfo remote = kdtest::recordOf(target, info.id, info.size);
        const int started = down.start(downloadList(info), remote, target, TransferDownload);
        EXPECT_EQ(KD_CANCLE, started);
        if (started == KD_ASYNC_STARTED) {
            down.waitEnd();
        }
    }
    EXPECT_TRUE(QFileInfo(cache + "target.part").isSymLink());
    expectOutsideKept();
}

// A file replaced by a link just before its upload: the link's target is never read or sent.
TEST_F(HostilePaths, AnUploadSourceThatIsALinkIsNotRead) {
    ITransfer* transfer = kdlib_wrapper<ITransfer, ITransConstructor>::getInstance();
    ASSERT_TRUE(QFile::link(outside + "precious.txt", sync + "report.txt"));
    FileMetaInfo info = kdtest::recordOf(sync + "report.txt", -1, 8);
    info.dirId = 0;
    ThreadedAssistant up;
    int prepared = -100;
    up.run([&]() { prepared = transfer->uploadNewFile(0, info, up.ta()); });
    EXPECT_EQ(KD_FILEACCESSERR, prepared);
    const QByteArray content("precious");
    FileMetaInfo registered;
    auto list = registerFile(dir.write("source.bin", content), content, registered);
    const int started = up.start(list, registered, sync + "report.txt", TransferUpload);
    EXPECT_EQ(KD_CANCLE, started);
    if (started == KD_ASYNC_STARTED) {
        up.waitEnd();
    }
    EXPECT_EQ(0, countRequests(300, false));
}
