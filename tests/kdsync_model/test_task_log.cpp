/*
 * Pins down the text of the sync task log and where its lines go. The first tests compare returned
 * strings: plain decimal numbers, then a text whose markers are filled with a path, an id and
 * possibly a second path. The last one logs through logTask and logTask2 and reads the lines back
 * from a capture.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kdsync/sync/model/TaskLog.h"
#include "platform/log/kdLog.h"

namespace {

TEST(TaskLog, Int64ToQStringWritesPlainDecimal) {
    const struct {
        qint64 value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {-1, "-1"},
        {1234567890123LL, "1234567890123"},
        {std::numeric_limits<qint64>::min(), "-9223372036854775808"},
        {std::numeric_limits<qint64>::max(), "9223372036854775807"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QString::fromLatin1(c.text), int64ToQString(c.value)) << c.value;
}

TEST(TaskLog, PathAndIdAreSubstitutedOnceAndControlCharactersEscaped) {
    const struct {
        const char* text;
        std::wstring path;
        qint64 id;
        std::string expected;
    } cases[] = {
        {"本地 %1( %2 ) 文件已删除", L"/r/a.txt", 5, "本地 /r/a.txt( 5 ) 文件已删除"},
        {"本地 %1( %2 ) 文件已删除", L"/r/a.txt", -1, "本地 /r/a.txt( -1 ) 文件已删除"},
        // A name holding markers keeps them: no second pass substitutes inside the path.
        {"x %1( %2 )", L"/r/%2%1.txt", 9, "x /r/%2%1.txt( 9 )"},
        {"x %1( %2 )", L"/r/100%", 3, "x /r/100%( 3 )"},
        // A line break cannot start a forged line.
        {"x %1( %2 )", L"/r/a\n2026-01-01 ERROR forged", 1, "x /r/a\\n2026-01-01 ERROR forged( 1 )"},
        {"x %1( %2 )", L"/r/a\r\t\x01\x7f", 1, "x /r/a\\r\\t\\x01\\x7f( 1 )"},
        {"x %1( %2 )", L"/r/a\u2028b\u0085", 1, "x /r/a\\u2028b\\x85( 1 )"},
        // Ordinary non-ASCII names are written as they are.
        {"%1|%2", L"/r/文件 é\U0001F600", 2, "/r/文件 é\xF0\x9F\x98\x80|2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, formatTaskLogText(c.text, c.path, c.id)) << c.expected;
}

TEST(TaskLog, SecondPathGoesToThirdMarker) {
    EXPECT_EQ("本地 /r/a/( 8 ) 文件夹已移到 /r/b/%1%3 目录",
              formatTaskLogText2("本地 %1( %2 ) 文件夹已移到 %3 目录", L"/r/a/", 8, L"/r/b/%1%3"));
    // The first path contains %3 itself and keeps it, while the text's own %3 takes the second
    // path, whose line feed is escaped too.
    EXPECT_EQ("x /r/%3( 8 ) y\\nz", formatTaskLogText2("x %1( %2 ) %3", L"/r/%3", 8, L"y\nz"));
}

TEST(TaskLog, FixedLinesGoToTheSyncCategoryWithTheirPriority) {
    // Constructed before the log calls so that it is in place to collect their lines.
    kdLog::MemoryCapture capture;
    logTask(TaskLogText::UpDelDirFailure, L"/r/a/", 12);
    logTask2(TaskLogText::DownMoveDirFailure, L"/r/a/", 13, L"/r/b/");
    const std::vector<kdLog::Line> lines = capture.lines();
    // Stops the test here on a wrong count, since the checks below index both lines.
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("kdsync", lines[0].category);
    EXPECT_EQ(kdLog::KD_ERROR, lines[0].priority);
    EXPECT_NE(std::string::npos, lines[0].message.find("服务器上 /r/a/( 12 ) 文件夹删除失败"));
    EXPECT_EQ(kdLog::KD_WARN, lines[1].priority);
    EXPECT_NE(std::string::npos, lines[1].message.find("本地 /r/a/( 13 ) 文件夹移到 /r/b/ 目录失败"));
}

}  // namespace
