// The tray text of a running transfer: name, completed share and speed.
#include <gtest/gtest.h>

#include <QMetaObject>

#include "FakeChunkApi.h"
#include "TransferRig.h"
#include "platform/base/clock.h"

using kdtest::chunkList;
using kdtest::FakeChunkApi;
using kdtest::TransferRig;

namespace {

// A download whose requests are held, so that the transfer stays running while progress pairs
// are fed in by hand.
struct HeldDownload {
    explicit HeldDownload(const std::vector<int>& sizes, const QString& name = QStringLiteral("report.pdf"),
                          TransferTaskType type = TransferDownload)
        : rig(&api) {
        // Must be set before the start below, or the requests would be answered and add progress
        // of their own to the pairs the tests feed in.
        api.hold = true;
        qint64 total = 0;
        for (int s : sizes) {
            total += s;
        }
        const QByteArray content(static_cast<int>(total), 'k');
        rig.ta->getProgress() = chunkList(content, sizes);
        const QString target = dir.file(name);
        FileMetaInfo info = kdtest::recordOf(target, 9, total);
        // EXPECT and not ASSERT, because the fatal form returns from the function and cannot be
        // used in a constructor.
        EXPECT_EQ(KD_ASYNC_STARTED, rig.ta->initTaskAndStart(0, nullptr, info, target.toStdWString(), type));
    }
    // The held requests never finish the transfer, so it is ended here, while the API and the
    // clock it uses still exist.
    ~HeldDownload() { rig.ta->quit(-10); }

    QString report(int begin, int end) {
        rig.texts.clear();
        QMetaObject::invokeMethod(rig.ta.get(), "updateTransferInfoSlot", Q_ARG(int, begin), Q_ARG(int, end));
        return rig.texts.isEmpty() ? QStringLiteral("<none>") : rig.texts.last();
    }

    // Declared ahead of the rig so that the transfer runs on this clock from construction to
    // destruction. Time moves only through advance(), which makes the speeds exact.
    kdclock::ManualClock clock;
    kdclock::ScopedClock scope{&clock};
    kdtest::TempDir dir;
    FakeChunkApi api;
    TransferRig rig;
};

QString u(const char* s) {
    return QString::fromUtf8(s);
}

}  // namespace

TEST(ProgressText, SmallFileShowsOnlyTheShare) {
    HeldDownload d({1000, 1000});
    EXPECT_EQ(u("正在下载：report.pdf...\n完成：50%"), d.report(0, 1000));
    // The envelope bytes of the requests can push the count past the size: never above 100.
    EXPECT_EQ(u("正在下载：report.pdf...\n完成：100%"), d.report(0, 5000));
}

TEST(ProgressText, LargeFileShowsTheSpeedInKilobytesOrMegabytes) {
    const std::vector<int> sizes = {2097143, 2097143, 1000};  // 4195286 bytes
    HeldDownload d(sizes);
    d.clock.advance(1000);
    EXPECT_EQ(u("正在下载：report.pdf...\n完成：12%   速度：500.0KB/s"), d.report(0, 512000));
    // The speed is taken over the whole window and not the last pair: 2609152 bytes in the same
    // single second are 2.49 MB, shown as 2.5. The last pair alone would give 2.0.
    EXPECT_EQ(u("正在下载：report.pdf...\n完成：62%   速度：2.5M/s"), d.report(512000, 512000 + 2097152));
}

TEST(ProgressText, NoTimeSinceTheWindowStartShowsAFiniteSpeed) {
    HeldDownload d({2097143, 2097143});
    // The clock has not moved, so the elapsed time is zero and a plain division would give
    // infinity.
    const QString text = d.report(0, 204800);
    EXPECT_TRUE(text.endsWith(u("M/s")) || text.endsWith(u("KB/s"))) << text.toStdString();
    EXPECT_FALSE(text.contains(u("inf"))) << text.toStdString();
    EXPECT_FALSE(text.contains(u("nan"))) << text.toStdString();
}

TEST(ProgressText, APauseDoesNotLowerTheSpeed) {
    HeldDownload d({2097143, 2097143});
    d.clock.advance(1000);
    EXPECT_TRUE(d.report(0, 1024 * 100 + 1).endsWith(u("速度：100.0KB/s")));
    d.rig.ta->pause();
    d.clock.advance(5000);
    d.rig.ta->pause();  // the first pause start stays
    d.clock.advance(5000);
    d.api.hold = true;
    d.rig.ta->resume();
    d.clock.advance(1000);
    // 200 KB in 2 s of transfer time, the 10 s pause left out.
    EXPECT_TRUE(d.report(1024 * 100 + 1, 1024 * 200 + 2).endsWith(u("速度：100.0KB/s")));
}

TEST(ProgressText, ASpeedLimitChangeKeepsTheShareAndRestartsTheSpeed) {
    HeldDownload d({2097143, 2097143});
    d.clock.advance(1000);
    EXPECT_EQ(u("正在下载：report.pdf...\n完成：50%   速度：2.0M/s"), d.report(0, 2097143));
    d.rig.ta->adjustTime();
    d.clock.advance(2000);
    // The share still counts both pairs, 2199543 of 4194286 bytes or 52%, while the speed sees
    // only 102400 bytes in the 2 s since adjustTime(). Without the restart it would show about 716
    // KB/s.
    EXPECT_EQ(u("正在下载：report.pdf...\n完成：52%   速度：50.0KB/s"), d.report(0, 102400));
}

TEST(ProgressText, HeadsAndLongNames) {
    struct Case {
        TransferTaskType type;
        QString name;
        QString head;
    };
    // Only the first 40 characters are kept, so the extension is lost as well. The dots follow
    // short names too and are no sign of a cut.
    const QString longName = QString(41, QLatin1Char('n')) + QStringLiteral(".txt");  // 45 characters
    const std::vector<Case> cases = {
        {TransferDownload, QStringLiteral("a.b"), u("正在下载：a.b...")},
        {TransferContinueDownload, QStringLiteral("a.b"), u("正在续下载：a.b...")},
        {TransferDownload, QStringLiteral("noext"), u("正在下载：noext...")},
        {TransferDownload, longName, u("正在下载：") + longName.left(40) + u("...")},
    };
    for (const Case& c : cases) {
        HeldDownload d({100}, c.name, c.type);
        EXPECT_EQ(c.head + u("\n完成：0%"), d.report(0, 0));
    }
}
