// The chunk upload and download requests: the bodies they build around the caller's bytes.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <memory>
#include <vector>

#include "kdtransfer/TransferHandlers.h"
#include "kdtvsdk/ChunkHandlers.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/internal/TervioEnvelope.h"
#include "kdutils/kdErrorCode.h"

namespace {

// Overrides the callback with an empty one and has no owner, so a test can call pack(), unpack()
// and clear() directly and look at the body without a transfer running. The upload bytes are not
// given here: they reach the handler through setHandlerMember().
class SendProbe : public CSendChunkHandler {
public:
    SendProbe() : CSendChunkHandler(nullptr) { m_buffMaxSize = kReplyAreaSize; }
    void OnCallback(int) override {}
};

class RecvProbe : public CRecvChunkHandler {
public:
    // The caller's buffer receives the reply directly, so its capacity has to be set to match the
    // memory behind the pointer.
    explicit RecvProbe(char* buffer, int capacity) : CRecvChunkHandler(buffer) { m_buffMaxSize = capacity; }
    void OnCallback(int) override {}
    // Plays the transport's part: unpack() judges the reply by this count and not by the bytes in
    // the buffer.
    void setReceived(int n) { m_recvSize = n; }
};

QByteArray boundaryLine() {
    return QByteArray("--") + TervioEnvelope::boundary;
}

}  // namespace

TEST(ChunkHandlers, UploadBodyIsHeadChunkTailAroundTheCallersBytes) {
    for (int size : {0, 1, 5000}) {
        SCOPED_TRACE(size);
        // pack() builds the envelope in place around the chunk, so the buffer needs free room on
        // both sides of the data: 4096 bytes in front for the head and 2057 behind for the tail.
        // The 'x' filling makes any byte written outside the envelope show up in the last two
        // checks.
        std::vector<char> buffer(4096 + static_cast<size_t>(size) + 2057, 'x');
        char* data = buffer.data() + 4096;
        for (int i = 0; i < size; ++i) {
            data[i] = static_cast<char>(i * 7);
        }
        // A deep copy taken before pack(), so the expected body does not depend on what pack()
        // leaves in the buffer.
        const QByteArray chunk(data, size);
        SendProbe h;
        h.setHandlerMember(1001, 9000000000LL, 42, size, data);
        ASSERT_EQ(KD_OK, h.pack());
        const QByteArray json = h.requestJson();
        EXPECT_EQ(QByteArray("{\"command\":300,\"files\":[{\"chunks\":[{\"id\":42,\"size\":") +
                      QByteArray::number(size) + "}],\"id\":9000000000}]}",
                  json);
        // The fixed parts of the head take 277 bytes and the JSON sits between them, so the body
        // starts that far before the chunk. With size 5000 the JSON is 76 bytes long and the body
        // starts 353 bytes before the data.
        EXPECT_EQ(data - (277 + json.size()), h.getPostData());
        // 344 is the 277 fixed bytes of the head plus the 67 of the tail; for size 5000 the whole
        // is 344 + 76 + 5000 = 5420 bytes.
        EXPECT_EQ(344 + json.size() + size, h.getPostDataSize());
        const QByteArray body(h.getPostData(), h.getPostDataSize());
        const QByteArray expected =
            boundaryLine() + "\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\n" + json + "\r\n" +
            boundaryLine() +
            "\r\nContent-Disposition: form-data; name=\"media\"; filename=\"data\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" +
            chunk + "\r\n" + boundaryLine() + "--\r\n";
        EXPECT_EQ(expected, body);
        EXPECT_EQ(300, h.cmd());
        EXPECT_EQ(1001, h.tuid());
        EXPECT_EQ(0, h.unpack("anything"));
        // The bytes around the envelope are untouched.
        EXPECT_EQ('x', *(h.getPostData() - 1));
        // The tail fills data[size] to data[size + 66], so this is the first byte behind it.
        EXPECT_EQ('x', data[size + 67]);
    }
}

TEST(ChunkHandlers, PackingAgainPlacesTheSameBody) {
    std::vector<char> buffer(4096 + 100 + 2057, 'a');
    char* data = buffer.data() + 4096;
    SendProbe h;
    h.setHandlerMember(0, 7, 8, 100, data);
    ASSERT_EQ(KD_OK, h.pack());
    // Has to be a copy: the second pack() writes over the same memory, and a view of it would
    // compare equal to itself.
    const QByteArray first(h.getPostData(), h.getPostDataSize());
    char* start = h.getPostData();
    ASSERT_EQ(KD_OK, h.pack());  // a resend after a renewed login
    EXPECT_EQ(start, h.getPostData());
    EXPECT_EQ(first, QByteArray(h.getPostData(), h.getPostDataSize()));
}

// clear() resets the ids but leaves the post size, so code that asks for the length after the
// handler was cleared still gets the length of the packed body.
TEST(ChunkHandlers, ClearKeepsTheBodyLength) {
    std::vector<char> buffer(4096 + 10 + 2057);
    SendProbe h;
    h.setHandlerMember(1, 2, 3, 10, buffer.data() + 4096);
    ASSERT_EQ(KD_OK, h.pack());
    const int length = h.getPostDataSize();
    h.clear();
    EXPECT_EQ(length, h.getPostDataSize());
    EXPECT_EQ(0, h.tuid());
    EXPECT_EQ(0, h.chunkId());
}

TEST(ChunkHandlers, UploadRefusesABufferWithoutRoomForTheEnvelope) {
    struct Case {
        int front;
        int back;
        int result;
    };
    const std::vector<Case> cases = {
        {0, 100, KD_API_PARSE_ERROR},    // chunk at the very start of the buffer
        {276, 100, KD_API_PARSE_ERROR},  // one byte short of the fixed head alone
        {4096, 66, KD_API_PARSE_ERROR},  // one byte short of the tail
        {4096, 67, KD_OK},               // exactly enough behind
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.front);
        // Allocated to the exact size, so the last case has not one spare byte behind its tail.
        auto buffer = std::make_unique<char[]>(static_cast<size_t>(c.front + 50 + c.back));
        SendProbe h;
        // The bounds let pack() measure the room on each side of the chunk. They are set before
        // pack(); the tests above pack without giving any.
        h.setBufferBounds(buffer.get(), c.front + 50 + c.back);
        h.setHandlerMember(1, 2, 3, 50, buffer.get() + c.front);
        EXPECT_EQ(c.result, h.pack());
        // A refused pack() must leave no half-built body: both pointer and size stay empty, so
        // there is nothing to send by mistake.
        if (c.result != KD_OK) {
            EXPECT_EQ(0, h.getPostDataSize());
            EXPECT_EQ(nullptr, h.getPostData());
        }
    }
}

TEST(ChunkHandlers, DownloadRequestIsAFormBodyAndTheReplyMustBeTheChunkSize) {
    std::vector<char> buffer(1000);
    RecvProbe h(buffer.data(), 1000);
    h.setHandlerMember(5, 123456789012LL, 77, 500);
    ASSERT_EQ(KD_OK, h.pack());
    const QByteArray body(h.getPostData(), h.getPostDataSize());
    // Unlike the upload request, this one names the chunk by id only. The size passed to
    // setHandlerMember() stays local and serves to check the reply.
    QByteArray json = "{\"command\":1200,\"files\":[{\"chunks\":[{\"id\":77}],\"id\":123456789012}]}";
    EXPECT_EQ(QByteArray("c=") + json.toPercentEncoding() + "\r\n", body);
    EXPECT_TRUE(body.contains("%7B%22command%22%3A1200"));
    EXPECT_EQ(1200, h.cmd());
    EXPECT_EQ(buffer.data(), h.getRecvBuff());

    struct Case {
        int received;
        int result;
    };
    // Only the exact size passes. One byte less, one byte more and an empty reply all give the
    // same error, so a truncated chunk is never taken for a whole one.
    for (const Case& c : std::vector<Case>{{500, KD_OK},
                                           {499, KD_API_CHUNK_SIZE_ERR},
                                           {501, KD_API_CHUNK_SIZE_ERR},
                                           {0, KD_API_CHUNK_SIZE_ERR}}) {
        h.setReceived(c.received);
        EXPECT_EQ(c.result, h.unpack(QByteArray())) << c.received;
    }
    const int length = h.getPostDataSize();
    h.clear();
    EXPECT_EQ(length, h.getPostDataSize());
    EXPECT_EQ(0, h.chunkSize());
}

TEST(ChunkHandlers, ProgressHelperReportsOncePerStep) {
    struct Case {
        std::vector<long long> reports;
        std::vector<std::pair<int, int>> expected;
    };
    // A report goes out only when more than 102400 bytes have come since the last one. 50000 is
    // held back, 120000 yields {0, 120000}, and 2097143 is then 1977143 further and yields the
    // second pair. Exactly 102400 yields nothing, 102401 does.
    const std::vector<Case> cases = {
        {{50000, 120000, 2097143}, {{0, 120000}, {120000, 2097143}}},
        {{50000, 102400}, {}},
        {{102401}, {{0, 102401}}},
    };
    for (const Case& c : cases) {
        CTransferInfoHelper helper;
        std::vector<std::pair<int, int>> seen;
        QObject::connect(&helper, &CTransferInfoHelper::updateTransferInfo,
                         [&seen](int b, int e) { seen.emplace_back(b, e); });
        for (long long r : c.reports) {
            helper.transferProgressSlot(r, 2097143);
        }
        EXPECT_EQ(c.expected, seen);
        // Both counters must return to zero, or the next chunk's first step would be measured from
        // the end of this one.
        helper.resetCounters();
        EXPECT_EQ(0, helper.reported());
        EXPECT_EQ(0, helper.current());
    }
}

TEST(ChunkHandlers, SlotHandlersForwardResultsAndProgress) {
    std::vector<char> buffer(5000);
    MyRecvChunkHandler recv(nullptr, buffer.data(), 5000);
    EXPECT_EQ(5000, recv.getBuffMaxSize());
    MySendChunkHandler send(nullptr, buffer.data(), 100000);
    EXPECT_EQ(4096, send.getBuffMaxSize());  // never more than the handler's own reply area
    EXPECT_NE(buffer.data(), send.getRecvBuff());
    // Progress within the first step could not make the slot's helper report: it is not passed on
    // (each report would go to the helper's thread); past it, every report is.
    QSignalSpy recvSpy(&recv, &MyRecvChunkHandler::progressNotifySignal);
    QSignalSpy sendSpy(&send, &MySendChunkHandler::progressNotifySignal);
    // The threshold is compared with the total done and not with the last forwarded value: 150000
    // is only 47599 past 102401 and is still forwarded. Thinning out the later reports is left to
    // the helper.
    for (const long long done : {10LL, 102400LL, 102401LL, 150000LL}) {
        recv.onProgressNotify(done, 200000);
        send.onProgressNotify(done, 200000);
    }
    for (QSignalSpy* spy : {&recvSpy, &sendSpy}) {
        ASSERT_EQ(2, spy->size());
        EXPECT_EQ(102401, spy->at(0).at(0).toLongLong());
        EXPECT_EQ(150000, spy->at(1).at(0).toLongLong());
        EXPECT_EQ(200000, spy->at(1).at(1).toLongLong());
    }
    recv.OnCallback(0);  // without an owner: nothing happens
}
