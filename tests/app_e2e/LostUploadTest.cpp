// The built client uploads a new version of a file when another device removes the file on the
// service; the client is killed half way and started again. The stored transfer can never finish:
// it is dropped, the edited file goes up again as a new file, and an unrelated edit made
// meanwhile goes up too instead of waiting behind it.

#include <gtest/gtest.h>
#include <signal.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

#include "HostFixture.h"

namespace kdtest {
namespace {

// The service's chunk size: the file spans four chunks.
constexpr int kChunk = 2097143;
constexpr int kChunks = 4;

QByteArray patterned(int size, int seed) {
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        data[i] = char((i * 197 + seed * 13 + i / 4091) & 0xff);
    }
    return data;
}

class LostUploadTest : public HostTest {
protected:
    int chunkUploads(qint64 since) {
        int n = 0;
        for (const QJsonValue& v : cloud.requests(since)) {
            n += v.toObject().value("command").toInt() == 300 ? 1 : 0;
        }
        return n;
    }
    // The MD5 of the service's current version of |rel|; empty when it has none.
    QByteArray serviceMd5(const QString& rel) {
        const auto tree = cloud.spaceTree(kAlice);
        const auto it = tree.files.find(rel);
        return it == tree.files.end() ? QByteArray() : it->second.md5.toLower();
    }
};

TEST_F(LostUploadTest, AStoredUploadOfAFileRemovedOnTheServiceIsDroppedAndTheRestSyncs) {
    ASSERT_TRUE(cloud.isRunning());
    writeLocal("docs/big.bin", patterned(kChunks * kChunk - 11, 1));
    writeLocal("other.txt", "other");
    QProcess& first = startHost();
    ASSERT_TRUE(waitDone());
    ASSERT_FALSE(serviceMd5("docs/big.bin").isEmpty());

    // A new version half way: the service takes the first chunk and holds the rest.
    cloud.addFault({{"command", 300}, {"hang", true}, {"after", 1}, {"count", -1}});
    const qint64 before = lastSeq();
    const QByteArray edited = patterned(kChunks * kChunk - 11, 2);
    writeLocal("docs/big.bin", edited);
    ASSERT_TRUE(waitUntil([&]() { return chunkUploads(before) > 1; })) << "the upload did not start";
    int status = 0;
    cloud.control("POST", "/_control/model/change",
                  {{"space", kAlice}, {"op", "remove"}, {"path", "/docs/big.bin"}}, &status);
    ASSERT_EQ(status, 200);
    ASSERT_TRUE(killHost(first));
    cloud.control("DELETE", "/_control/faults");

    writeLocal("other.txt", "other, edited while stopped");
    const qint64 since = lastSeq();
    startHost();
    EXPECT_TRUE(
        waitUntil([&]() { return serviceMd5("other.txt") == md5Hex("other, edited while stopped"); }, 120000))
        << "the unrelated edit waits behind the lost transfer";
    EXPECT_TRUE(waitUntil([&]() { return serviceMd5("docs/big.bin") == md5Hex(edited); }, 120000))
        << "the edited file did not go up again";
    EXPECT_EQ(readAll(root + "docs/big.bin"), edited);
    // One fresh upload, not the stale transfer sent again and again.
    EXPECT_LE(chunkUploads(since), kChunks + 1);
}

}  // namespace
}  // namespace kdtest
