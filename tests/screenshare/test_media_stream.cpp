// The capture-and-encode worker against devcloud's live-stream sink, with a made-up screen.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryFile>
#include <QThread>

extern "C" {
#include <libavutil/log.h>
}

#include <unistd.h>

#include <atomic>
#include <memory>

#include "LiveStream.h"
#include "common/support/DevCloud.h"
#include "kdsync/screenshare/MediaLog.h"
#include "kdsync/screenshare/SyntheticScreenSource.h"
#include "kdsync/screenshare/internal/IStreamEncoder.h"
#include "kdsync/screenshare/kdMediaShowThread.h"
#include "kdsync/screenshare/testing/StreamEncoderTesting.h"

namespace {

using sstest::prepareSink;
using sstest::sessionOf;
using sstest::waitFor;

// Set on the worker's thread once start() has returned. A plain global, so that the function
// queued there carries no state of ours (the race detector cannot see Qt's own event-queue lock).
std::atomic<bool> g_finished{false};

class MediaStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cloud.isRunning());
        base = prepareSink(cloud, QStringLiteral("rtp"));
        worker = new kdMediaShowThread(screen->factory());
        worker->moveToThread(&thread);
        QObject::connect(worker, &kdMediaShowThread::mediaTransferStartedSignal, &receiver, [this] {
            ++started;
            startedAt.start();
        });
        QObject::connect(worker, &kdMediaShowThread::mediaShowReturnSignal, &receiver,
                         [this](int code, const QString& message) {
                             returns.append(code);
                             messages.append(message);
                         });
        thread.start();
    }
    void TearDown() override {
        worker->setRunning(false);
        thread.quit();
        thread.wait();
        delete worker;
    }

    // Sets the address and the running flag and starts one stream on the worker's thread.
    void startStream(const QString& address) {
        g_finished = false;
        worker->setUrl(address);
        worker->setRunning(true);
        QMetaObject::invokeMethod(worker, "start", Qt::QueuedConnection);
        // Runs on the worker's thread once start() has returned.
        QMetaObject::invokeMethod(
            worker, [] { g_finished = true; }, Qt::QueuedConnection);
    }

    kdtest::DevCloud cloud;
    QString base;
    std::shared_ptr<SyntheticScreen> screen = std::make_shared<SyntheticScreen>(320, 240);
    QThread thread;
    kdMediaShowThread* worker = nullptr;
    QObject receiver;
    int started = 0;
    QElapsedTimer startedAt;
    QVector<int> returns;
    QStringList messages;
};

TEST_F(MediaStreamTest, StreamsH264AtTenFramesASecondUntilStopped) {
    const QString id = QStringLiteral("s1");
    const qint64 asked = QDateTime::currentMSecsSinceEpoch();
    startStream(base + id);
    ASSERT_TRUE(waitFor([&] { return sessionOf(cloud, id).value("recordMs").toDouble() > 0; }));
    const QJsonObject recording = sessionOf(cloud, id);
    // The stream records at once (the encoder's set-up takes a few hundred milliseconds, several
    // times that under ThreadSanitizer on a busy machine): the limit catches a stream that waits.
    EXPECT_LT(recording.value("recordMs").toDouble() - asked, 10000);
    EXPECT_TRUE(recording.value("sdp").toString().contains("sprop-parameter-sets="));
    ASSERT_TRUE(waitFor([&] { return started == 1; }));

    // Half-way the screen changes its size: the stream keeps the size it began with.
    ASSERT_TRUE(waitFor([&] { return screen->grabs() >= 15; }));
    screen->setSize(400, 300);
    ASSERT_TRUE(waitFor([&] { return screen->grabs() >= 35; }));
    const qint64 streamedMs = startedAt.elapsed();
    const int grabs = screen->grabs();
    const qint64 stopAsked = QDateTime::currentMSecsSinceEpoch();
    worker->setRunning(false);
    ASSERT_TRUE(waitFor([&] { return sessionOf(cloud, id).value("teardownMs").toDouble() > 0; }));
    const QJsonObject done = sessionOf(cloud, id);
    // At once, not at the next picture's time or a time-out (a busy machine may take seconds).
    EXPECT_LT(done.value("teardownMs").toDouble() - stopAsked, 5000);
    ASSERT_TRUE(waitFor([&] { return g_finished.load(); }));
    EXPECT_TRUE(returns.isEmpty());
    EXPECT_EQ(0, done.value("badPackets").toInt());
    EXPECT_GT(done.value("rtpPackets").toInt(), 0);

    const sstest::Probe probe = sstest::probeH264(done.value("file").toString());
    ASSERT_TRUE(probe.ok);
    EXPECT_EQ(QStringLiteral("h264"), probe.codec);
    EXPECT_EQ(320, probe.width);
    EXPECT_EQ(240, probe.height);
    ASSERT_GE(probe.keyFrames.size(), grabs - 1);
    EXPECT_LE(probe.keyFrames.size(), grabs);
    for (int i = 0; i < probe.keyFrames.size(); ++i)
        EXPECT_EQ(i % 10 == 0, probe.keyFrames[i]) << "frame " << i;
    // About ten pictures a second of wall time.
    const double fps = grabs * 1000.0 / streamedMs;
    EXPECT_GT(fps, 6.0);
    EXPECT_LT(fps, 12.0);
}

TEST_F(MediaStreamTest, UnreachableServerFailsAndTheNextStartWorks) {
    // A port that nobody listens on.
    int freePort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        freePort = probe.serverPort();
    }
    startStream(QStringLiteral("rtsp://tervio:%1@127.0.0.1:%2/live/gone")
                    .arg(sstest::streamPassword())
                    .arg(freePort));
    ASSERT_TRUE(waitFor([&] { return returns.size() == 1; }));
    EXPECT_EQ(kdMediaShowThread::kOpenFailed, returns[0]);
    EXPECT_EQ(QStringLiteral("无法成功连接云演示服务，请重试"), messages[0]);
    EXPECT_EQ(0, started);
    ASSERT_TRUE(waitFor([&] { return g_finished.load(); }));

    startStream(base + "again");
    ASSERT_TRUE(waitFor([&] { return started == 1; }));
    EXPECT_GT(sessionOf(cloud, "again").value("recordMs").toDouble(), 0);
    worker->setRunning(false);
    ASSERT_TRUE(waitFor([&] { return sessionOf(cloud, "again").value("teardownMs").toDouble() > 0; }));
    EXPECT_EQ(1, returns.size());
}

TEST_F(MediaStreamTest, AnEncoderModuleThatCannotBeLoadedFailsTheOpeningAndTheNextStartWorks) {
    mediaenc::setModulePathsForTests({"/nonexistent/libkdmediaenc.so"});
    startStream(base + "nomodule");
    ASSERT_TRUE(waitFor([&] { return g_finished.load() && !returns.isEmpty(); }));
    mediaenc::setModulePathsForTests({});
    ASSERT_EQ(1, returns.size());
    EXPECT_EQ(kdMediaShowThread::kOpenFailed, returns[0]);
    EXPECT_EQ(kdMediaShowThread::failureText(), messages[0]);
    EXPECT_EQ(0, started);
    EXPECT_TRUE(sessionOf(cloud, "nomodule").isEmpty());

    startStream(base + "withmodule");
    ASSERT_TRUE(waitFor([&] { return started == 1; }));
    worker->setRunning(false);
    ASSERT_TRUE(waitFor([&] { return sessionOf(cloud, "withmodule").value("teardownMs").toDouble() > 0; }));
    EXPECT_EQ(1, returns.size());
}

TEST_F(MediaStreamTest, WrongStreamLoginIsRefused) {
    const int port = sstest::sinkState(cloud).value("port").toInt();
    startStream(QStringLiteral("rtsp://tervio:wrong@127.0.0.1:%1/live/nologin").arg(port));
    ASSERT_TRUE(waitFor([&] { return returns.size() == 1; }));
    EXPECT_EQ(kdMediaShowThread::kOpenFailed, returns[0]);
    EXPECT_GE(sstest::sinkState(cloud).value("refusedLogins").toInt(), 1);
    EXPECT_TRUE(sessionOf(cloud, "nologin").isEmpty());
}

TEST_F(MediaStreamTest, AScreenThatCannotBeReadEndsTheStreamCleanly) {
    screen->failFrom(5);
    startStream(base + "broken");
    ASSERT_TRUE(waitFor([&] { return returns.size() == 1; }));
    EXPECT_EQ(kdMediaShowThread::kGrabFailed, returns[0]);
    EXPECT_EQ(1, started);
    EXPECT_FALSE(worker->isRunning());
    ASSERT_TRUE(waitFor([&] { return sessionOf(cloud, "broken").value("teardownMs").toDouble() > 0; }));
    const sstest::Probe probe = sstest::probeH264(sessionOf(cloud, "broken").value("file").toString());
    EXPECT_EQ(5, probe.keyFrames.size());
}

TEST_F(MediaStreamTest, StoppingWhileTheServerDoesNotAnswerEndsTheOpening) {
    // Takes the connection and never answers.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    startStream(QStringLiteral("rtsp://127.0.0.1:%1/live/silent").arg(silent.serverPort()));
    ASSERT_TRUE(waitFor([&] { return silent.hasPendingConnections() || silent.waitForNewConnection(10); }));
    worker->setRunning(false);
    // Well within the ten seconds a connection attempt may otherwise take.
    ASSERT_TRUE(waitFor([&] { return g_finished.load() && !returns.isEmpty(); }, 10000));
    ASSERT_EQ(1, returns.size());
    EXPECT_EQ(kdMediaShowThread::kOpenFailed, returns[0]);
}

struct MaskCase {
    const char* text;
    const char* masked;
};

TEST(MediaLog, AddressesLoseTheirLogin) {
    const MaskCase cases[] = {
        {"rtsp://tervio:Ab1234cd@live.example:1935/live/42", "rtsp://***@live.example:1935/live/42"},
        {"Could not open 'rtp://u:p@h/live/x'", "Could not open 'rtp://***@h/live/x'"},
        {"rtsp://host:1935/live/no-login", "rtsp://host:1935/live/no-login"},
        {"a rtsp://a:b@c/x and rtsp://d:e@f/y", "a rtsp://***@c/x and rtsp://***@f/y"},
        {"rtsp://us@er:p@ss@host/x", "rtsp://***@host/x"},
        {"no address here", "no address here"},
    };
    for (const MaskCase& c : cases)
        EXPECT_EQ(c.masked, medialog::maskCredentials(c.text)) << c.text;
}

TEST(MediaLog, FfmpegLogOutputIsMasked) {
    // The encoder's module routes FFmpeg's log through the mask when it makes its first encoder.
    ASSERT_NE(nullptr, mediaenc::createStreamEncoder());
    QTemporaryFile capture;
    ASSERT_TRUE(capture.open());
    fflush(stderr);
    const int saved = dup(2);
    ASSERT_GE(saved, 0);
    ASSERT_GE(dup2(capture.handle(), 2), 0);
    av_log(nullptr, AV_LOG_ERROR, "cannot reach %s\n", "rtsp://tervio:Kq7z3941@127.0.0.1:1/live/x");
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    QFile written(capture.fileName());
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray text = written.readAll();
    EXPECT_TRUE(text.contains("rtsp://***@127.0.0.1:1/live/x")) << text.toStdString();
    EXPECT_FALSE(text.contains("Kq7z3941"));
}

TEST(StreamEncoderModule, IsFoundBesideTheProgramsLibraries) {
    const std::vector<std::string> paths = mediaenc::moduleCandidates();
    ASSERT_FALSE(paths.empty());
    for (const std::string& p : paths)
        EXPECT_EQ('/', p[0]) << p;
    ASSERT_NE(nullptr, mediaenc::loadFactory(paths));
}

TEST(StreamEncoderModule, AMissingOrBrokenModuleIsNoFactory) {
    QTemporaryFile notAModule;
    ASSERT_TRUE(notAModule.open());
    notAModule.write("not a shared object");
    notAModule.flush();
    // A bare name is never searched for, even where the loader would find it.
    EXPECT_EQ(nullptr, mediaenc::loadFactory({"/nonexistent/libkdmediaenc.so",
                                              notAModule.fileName().toStdString(), "libkdmediaenc.so", ""}));
}

}  // namespace
