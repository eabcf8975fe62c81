#include <gtest/gtest.h>

#include <pthread.h>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <thread>

#include "platform/base/clock.h"
#include "platform/base/winshim.h"
#include "platform/log/kdLog.h"
#include "platform/log/kdSecrets.h"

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

// Lines in the file: date with milliseconds, thread, priority padded to five, category, message.
TEST(KdLog, FileLinesHaveTheLogsForm) {
    QTemporaryDir tmp;
    const QString dir = tmp.path() + "/logs";
    ASSERT_TRUE(kdLog::initialize(dir));
    const QDateTime before = QDateTime::currentDateTime();
    kdLog::logText("kdsync", 300, QStringLiteral("同步失败"));
    kdLog::logText("TaskProcessor", 400, QStringLiteral("a warning"));
    kdLog::logText("kddb", 600, QStringLiteral("an information"));
    QFile f(dir + "/tervio.log");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3);
    const QRegularExpression form(
        "^(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3}) \\[(\\d+)\\] (.{5}) ([^:]+): (.*)$");
    const char* expected[][3] = {{"ERROR", "kdsync", "同步失败"},
                                 {"WARN ", "TaskProcessor", "a warning"},
                                 {"INFO ", "kddb", "an information"}};
    for (int i = 0; i < 3; ++i) {
        const QRegularExpressionMatch m = form.match(lines[i]);
        ASSERT_TRUE(m.hasMatch()) << lines[i].toStdString();
        const QDateTime at = QDateTime::fromString(m.captured(1), "yyyy-MM-dd HH:mm:ss,zzz");
        EXPECT_LE(qAbs(before.msecsTo(at)), 60 * 1000) << lines[i].toStdString();
        EXPECT_EQ(m.captured(2).toULongLong(), quint64(pthread_self()));
        EXPECT_EQ(m.captured(3), expected[i][0]);
        EXPECT_EQ(m.captured(4), expected[i][1]);
        EXPECT_EQ(m.captured(5).trimmed(), QString::fromUtf8(expected[i][2]));  // messages are padded
    }
}

// The file rolls over once a line takes it to 10 MiB, counting what it held before the start: the
// full file becomes tervio.log.1 and the next line begins a new tervio.log.
TEST(KdLog, FileRollsOverAtItsLimitCountingWhatItHeldBefore) {
    QTemporaryDir tmp;
    const QString dir = tmp.path() + "/logs";
    ASSERT_TRUE(QDir().mkpath(dir));
    {
        QFile earlier(dir + "/tervio.log");
        ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
        ASSERT_EQ(earlier.write(QByteArray(10 * 1024 * 1024 - 20, 'x')), 10 * 1024 * 1024 - 20);
    }
    ASSERT_TRUE(kdLog::initialize(dir));
    kdLog::logText("kdsync", 600, QStringLiteral("the line that fills it"));
    kdLog::logText("kdsync", 600, QStringLiteral("the first line of the next file"));
    QFile full(dir + "/tervio.log.1");
    ASSERT_TRUE(full.open(QIODevice::ReadOnly));
    const QByteArray old = full.readAll();
    EXPECT_TRUE(old.startsWith("xxxx"));
    EXPECT_TRUE(old.contains("the line that fills it"));
    EXPECT_FALSE(old.contains("the first line of the next file"));
    QFile current(dir + "/tervio.log");
    ASSERT_TRUE(current.open(QIODevice::ReadOnly));
    const QByteArray now = current.readAll();
    EXPECT_TRUE(now.contains("the first line of the next file"));
    EXPECT_FALSE(now.contains("the line that fills it"));
    EXPECT_EQ(now.count('\n'), 1);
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

// Lines written to the log: a secret held at the moment and the value of every pair whose key
// names a secret are blanked; other pairs and texts stay.
TEST(KdLog, HeldSecretsAndSecretPairsNeverReachALine) {
    kdLog::MemoryCapture capture;
    {
        const kdLog::SecretHolder password(QStringLiteral("hunter2 pass"));
        kdLog::SecretHolder code(QStringLiteral("4711x"));
        const struct {
            const char* line;
            const char* logged;
        } cases[] = {
            {"login with hunter2 pass and 4711x", "login with ******** and ********"},
            {"body username=bob&password=hunter2%20pass&site=ALL",
             "body username=bob&password=********&site=ALL"},
            {"password=abc checkcode=1234 accessToken: tok-1 refresh_token=tok-2 user=bob",
             "password=******** checkcode=******** accessToken: ******** refresh_token=******** user=bob"},
            {"{\"smbPassword\":\"a b c\",\"code\" : \"9z\",\"name\":\"x\"}",
             "{\"smbPassword\":\"********\",\"code\" : \"********\",\"name\":\"x\"}"},
            {"Result Code Is:60 TervioAPI::getToken a==b http://host:80/x", nullptr},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.line);
            capture.clear();
            kdLog::log("kdsync", 600, "%s", c.line);
            ASSERT_EQ(capture.lines().size(), 1u);
            EXPECT_EQ(capture.lines()[0].message, c.logged ? c.logged : c.line);
        }
        // A held secret that is set anew: the old text is no longer blanked, the new one is.
        code.set(QStringLiteral("5812y"));
        capture.clear();
        kdLog::log("kdsync", 600, "%s", "4711x 5812y");
        EXPECT_EQ(capture.lines()[0].message, "4711x ********");
    }
    // Once nobody holds them, texts are no secrets any more.
    capture.clear();
    kdLog::log("kdsync", 600, "%s", "hunter2 pass 5812y");
    EXPECT_EQ(capture.lines()[0].message, "hunter2 pass 5812y");
}

// The edges of blanking: a quoted value ends at its own closing quote, not at an escaped one; an
// array or object value is blanked as a whole; "pwd", "pass" and "code" are secret keys only on
// their own, not as the last word of a phrase nor as the end of a longer key ("zipcode"); a held
// text shorter than three characters is no secret.
TEST(KdLog, RedactionBlanksWholeValuesOfWholeKeysOnly) {
    kdLog::MemoryCapture capture;
    const kdLog::SecretHolder tooShort(QStringLiteral("q7"));
    const kdLog::SecretHolder shortest(QStringLiteral("k9w"));
    const kdLog::SecretHolder wide(QStringLiteral("密码"));
    const struct {
        const char* line;
        const char* logged;
    } cases[] = {
        {R"({"password":"ab\"cd","user":"bob"})", R"({"password":"********","user":"bob"})"},
        {R"({"password":"ab\\","user":"bob"})", R"({"password":"********","user":"bob"})"},
        {R"(pwd='it\'s mine' user=bob)", R"(pwd='********' user=bob)"},
        {R"({"password":["a","b\"],x"],"user":"bob"})", R"({"password":********,"user":"bob"})"},
        {R"({"accessToken":{"value":"t1","of":{"n":[1,2]}},"user":"bob"})",
         R"({"accessToken":********,"user":"bob"})"},
        {R"({"secret":["a","b)", R"({"secret":********)"},
        {"HTTP status code: 502", nullptr},
        {"first pass: done, error code = 7, current pwd: /home/bob", nullptr},
        // Nor are they secret keys as the end of a longer key.
        {"zipcode=12345 bypass=1 statusCode: 502", nullptr},
        {R"({"zipcode":"12345","bypass":"1","statusCode":502})", nullptr},
        {"code=1234&state=x ?code=abcd {\"code\":\"x1\"} pass: open",
         "code=********&state=x ?code=******** {\"code\":\"********\"} pass: ********"},
        {"failed, code: 12 Authorization: basic", "failed, code: ******** Authorization: ********"},
        {"the password: hunter, a refresh token = r1", "the password: ********, a refresh token = ********"},
        {"q7 and 7q q7q 密码 k9w k9wk9w", "q7 and 7q q7q 密码 ******** ****************"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        capture.clear();
        kdLog::log("kdsync", 600, "%s", c.line);
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].message, c.logged ? c.logged : c.line);
    }
    EXPECT_EQ(kdLog::heldSecrets(), QList<QByteArray>{"k9w"});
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

// A file system such as tmpfs keeps any 64-bit second: a file time outside what a FILETIME holds
// (before 1601, after 30828-09-14) is taken as the nearest end, the same as a FILETIME and in
// milliseconds, without an overflow (the sanitizer ends the program on one).
TEST(WinShim, FileTimesOfAnySecondStayInTheFileTimesRange) {
    constexpr uint64_t kEpoch = 116444736000000000ULL;
    constexpr uint64_t kMax = uint64_t(INT64_MAX);
    constexpr int64_t kFirstMs = -11644473600000LL;
    constexpr int64_t kLastMs = 910692730085477LL;
    const struct {
        int64_t sec;
        int64_t nsec;
        uint64_t fileTime;
        int64_t ms;
    } cases[] = {
        {0, 0, kEpoch, 0},
        {1, 999999999, kEpoch + 19999999, 1999},
        {-1, 500000000, kEpoch - 5000000, -500},
        {-11644473600LL, 0, 0, kFirstMs},
        {-11644473601LL, 999999999, 0, kFirstMs},
        {INT64_MIN, 0, 0, kFirstMs},
        {910692730085LL, 477580700, kMax, kLastMs},
        {910692730085LL, 999999999, kMax, kLastMs},
        {910692730086LL, 0, kMax, kLastMs},
        {1000000000000LL, 0, kMax, kLastMs},  // the year 33658
        {INT64_MAX, 999999999, kMax, kLastMs},
        {0, -1, kEpoch, 0},
        {0, 1000000000, kEpoch + 9999999, 999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sec) + "." + std::to_string(c.nsec));
        struct timespec ts;
        ts.tv_sec = time_t(c.sec);
        ts.tv_nsec = long(c.nsec);
        EXPECT_EQ(winshim::fileTimeToU64(winshim::timespecToFileTime(ts)), c.fileTime);
        EXPECT_EQ(winshim::timespecToUnixMs(ts), c.ms);
        EXPECT_EQ(winshim::fileTimeToU64(winshim::unixToFileTime(c.sec, c.nsec)), c.fileTime);
    }
}
