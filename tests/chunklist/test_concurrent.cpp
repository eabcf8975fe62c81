#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "DeltaService.h"
#include "kdutils/kdErrorCode.h"

using namespace deltatest;

namespace {

// Hands every command to the service of the space it names: space 1 the upload's, space 2 the
// download's, so that each service is only ever used by one thread.
class SpaceRouter : public ITransferApi {
public:
    SpaceRouter(ITransferApi& upload, ITransferApi& download) : m_upload(upload), m_download(download) {}

    int addFile(qint64 tuid, FileMetaInfo& file, ChunkDeltaList& chunks) override {
        return of(tuid).addFile(tuid, file, chunks);
    }
    int incSendChunkDeltaList(qint64 tuid, FileMetaInfo& file, const ChunkDeltaList& in,
                              ChunkDeltaList& out) override {
        return of(tuid).incSendChunkDeltaList(tuid, file, in, out);
    }
    int getServerFileChunkInfo(qint64 tuid, qint64 fileId, qint64 version, ChunkStatusList& chunks) override {
        return of(tuid).getServerFileChunkInfo(tuid, fileId, version, chunks);
    }

private:
    ITransferApi& of(qint64 tuid) { return tuid == 1 ? m_upload : m_download; }
    ITransferApi& m_upload;
    ITransferApi& m_download;
};

// Lets both threads start their work together.
class StartLine {
public:
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (++m_arrived == 2)
            m_cv.notify_all();
        m_cv.wait(lock, [this] { return m_arrived >= 2; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_arrived = 0;
};

}  // namespace

// The one process-wide transfer object prepares an incremental upload and an incremental
// download at the same time: each call keeps its own state, so both lists come out right.
TEST(ConcurrentPreparations, AnUploadAndADownloadOnTwoThreadsBothComeOutRight) {
    const qint64 size = 11 * C + 4321;
    const QByteArray upBase = randomBytes(size, 11);
    QByteArray upEdited = upBase;
    upEdited.insert(int(4 * C + 17), randomBytes(5000, 12));
    const QByteArray downOld = randomBytes(size, 21);
    QByteArray downFresh = downOld;
    downFresh.remove(int(2 * C + 99), 777);

    Upload up(upBase, upEdited);
    Download down(downOld, downFresh, OldTable::None);
    kdtransfer::testing::TestNormalTransfer shared;
    SpaceRouter router(up.svc, down.svc);
    shared.setApi(&router);

    constexpr int kRounds = 3;
    StartLine start;
    int upResults[kRounds] = {};
    bool upRebuilt[kRounds] = {};
    QString upWhy;
    int downResults[kRounds] = {};
    bool downRebuilt[kRounds] = {};
    qint64 downFetched[kRounds] = {};

    std::thread uploader([&] {
        start.arriveAndWait();
        for (int i = 0; i < kRounds; ++i) {
            FileMetaInfo rec = up.rec;
            bool unchanged = false;
            up.assistant.getProgress().clear();
            upResults[i] = shared.uploadModifiedFile(1, rec, up.assistant, unchanged);
            upRebuilt[i] = up.svc.rebuild(upEdited, up.assistant.getProgress(), upWhy) == upEdited;
        }
    });
    std::thread downloader([&] {
        start.arriveAndWait();
        for (int i = 0; i < kRounds; ++i) {
            down.assistant.getProgress().clear();
            downResults[i] =
                shared.downloadFile(2, down.rec, down.savePath, 3, downFresh.size(), down.assistant);
            downRebuilt[i] = down.finish(downFresh, downFetched[i]) == downFresh;
        }
    });
    uploader.join();
    downloader.join();

    for (int i = 0; i < kRounds; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(upResults[i], KD_OK);
        EXPECT_TRUE(upRebuilt[i]) << upWhy.toStdString();
        EXPECT_EQ(downResults[i], KD_OK);
        EXPECT_TRUE(downRebuilt[i]);
        // Only the chunks around the removed bytes had to come from the service.
        EXPECT_LE(downFetched[i], 2 * C);
    }
}
