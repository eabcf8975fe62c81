#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <thread>

#include "platform/base/clock.h"
#include "platform/base/winshim.h"
#include "platform/log/kdLog.h"

TEST(KdLog, CapturesCategoryPriorityAndPaddedMessage) {
    kdLog::MemoryCapture capture;
    kdLog::log("kdtransfer", 300, "%s%s%-40s", "", "", "JSON包解析出错");
    kdLog::sLog("kdsync", 600, "批量上传文件夹开始");
    kdLog::log("kdsync", 700, "%s%s%-40s", "", "", "debug line");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].category, "kdtransfer");
    EXPECT_EQ(lines[0].priority, 300);
    // "%-40s" pads to 40 bytes.
    EXPECT_EQ(lines[0].message.size(), 40u);
    EXPECT_EQ(lines[0].message.rfind("JSON包解析出错", 0), 0u);
    EXPECT_EQ(lines[1].priority, 600);
    EXPECT_TRUE(capture.contains("批量上传文件夹开始", "kdsync"));
    EXPECT_FALSE(capture.contains("批量上传文件夹开始", "kdtransfer"));
    EXPECT_EQ(lines[2].priority, 700);
}

TEST(KdLog, FileAppenderWritesPrivateFileInPrivateFolder) {
    QTemporaryDir tmp;
    const QString dir = tmp.path() + "/logs";
    ASSERT_TRUE(kdLog::initialize(dir));
    kdLog::logText("kdsync", 300, QStringLiteral("同步失败"));
    QFileInfo folder(dir);
    EXPECT_EQ(folder.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther), 0);
    QFile f(dir + "/tervio.log");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().contains("同步失败"));
    EXPECT_EQ(QFileInfo(f).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
}

TEST(KdLog, ConcurrentLoggingIsCapturedCompletely) {
    kdLog::MemoryCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i)
                kdLog::sLog("TaskProcessor", 600, "line");
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(capture.lines().size(), 1600u);
}

TEST(Clock, ManualClockDrivesEveryReader) {
    kdclock::ManualClock manual(5000, 100);
    kdclock::ScopedClock guard(&manual);
    EXPECT_EQ(kdclock::systemMs(), 5000);
    EXPECT_EQ(kdclock::monotonicMs(), 100);
    kdclock::sleepMs(250);
    EXPECT_EQ(kdclock::systemMs(), 5250);
    EXPECT_EQ(kdclock::timeGetTime(), 350u);
    manual.setSystemMs(1000);  // wall clock steps back, monotonic does not
    EXPECT_EQ(kdclock::systemMs(), 1000);
    EXPECT_EQ(kdclock::monotonicMs(), 350);
    EXPECT_EQ(manual.sleptMs(), 250);
}

TEST(Clock, RealClockIsRestored) {
    {
        kdclock::ManualClock manual(5000);
        kdclock::ScopedClock guard(&manual);
    }
    EXPECT_GT(kdclock::systemMs(), 1600000000000LL);
}

TEST(WinShim, SystemTimeFileTimeRoundTrip) {
    struct Case {
        SYSTEMTIME st;
        uint64_t ft;
    };
    // 1970-01-01, 1601-01-01, a leap day.
    SYSTEMTIME epoch{};
    epoch.wYear = 1970;
    epoch.wMonth = 1;
    epoch.wDay = 1;
    SYSTEMTIME origin{};
    origin.wYear = 1601;
    origin.wMonth = 1;
    origin.wDay = 1;
    SYSTEMTIME leap{};
    leap.wYear = 2024;
    leap.wMonth = 2;
    leap.wDay = 29;
    leap.wHour = 23;
    leap.wMinute = 59;
    leap.wSecond = 58;
    leap.wMilliseconds = 999;
    const Case cases[] = {{epoch, 116444736000000000ULL}, {origin, 0}, {leap, 0}};
    for (const Case& c : cases) {
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
        if (c.ft) {
            EXPECT_EQ(winshim::fileTimeToU64(ft), c.ft);
        }
        SYSTEMTIME back;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        EXPECT_EQ(back.wYear, c.st.wYear);
        EXPECT_EQ(back.wMonth, c.st.wMonth);
        EXPECT_EQ(back.wDay, c.st.wDay);
        EXPECT_EQ(back.wHour, c.st.wHour);
        EXPECT_EQ(back.wSecond, c.st.wSecond);
        EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
    }
    SYSTEMTIME feb30 = leap;
    feb30.wDay = 30;
    FILETIME ft;
    EXPECT_FALSE(SystemTimeToFileTime(&feb30, &ft));
    // 1970-01-01 was a Thursday.
    SYSTEMTIME st;
    FILETIME e = winshim::u64ToFileTime(116444736000000000ULL);
    ASSERT_TRUE(FileTimeToSystemTime(&e, &st));
    EXPECT_EQ(st.wDayOfWeek, 4);
}
