// The crash handler in a child process (this test program started again with one test selected)
// and the offer of its report at the next start.

#include <sys/mman.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

#include "ServicesFixture.h"
#include "kdsync/core/crash/CrashHandler.h"
#include "kdsync/core/crash/PendingCrashReports.h"
#include "kdsync/ui/UiPrompter.h"
#include "platform/base/SignalStack.h"

namespace kdtest {
namespace {

// Writes to a read-only page and never returns.
void writeToReadOnlyPage() {
    static void* const page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

volatile int g_depthLimit = INT_MAX;

// Calls itself until the thread's stack runs out.
int recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth >= g_depthLimit) {
        return frame[0];
    }
    return recurse(depth + 1) + frame[0];
}

// Runs only as the child of CrashHandlerTest: installs the handler and crashes as told.
TEST(CrashChild, Run) {
    const QByteArray how = qgetenv("KD_CRASH_CHILD");
    if (how.isEmpty()) {
        GTEST_SKIP() << "runs only as a child of the crash tests";
    }
    kdcrash::CrashHandlerOptions options;
    options.folder = QString::fromUtf8(qgetenv("KD_CRASH_DIR"));
    options.prefix = QStringLiteral("PC01_");
    options.build = QStringLiteral("test build");
    options.fixedTime = static_cast<time_t>(qgetenv("KD_CRASH_TIME").toLongLong());
    ASSERT_TRUE(kdcrash::installCrashHandler(options));
    if (how == "segv") {
        // A write to a read-only page; its address goes to the parent first.
        void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(page, MAP_FAILED);
        std::printf("page=%016llX\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(page)));
        std::fflush(stdout);
        *static_cast<volatile int*>(page) = 1;
    } else if (how == "abort") {
        std::abort();
    } else if (how == "raise") {
        // A fault signal sent by a process carries no address.
        ::raise(SIGSEGV);
    } else if (how == "together") {
        // Two threads fault at the same moment.
        std::atomic<int> ready{0};
        auto fault = [&ready]() {
            ++ready;
            while (ready.load() < 2) {
            }
            writeToReadOnlyPage();
        };
        std::thread first(fault);
        std::thread second(fault);
        first.join();
        second.join();
    } else if (how == "overflow-qthread") {
        // A QThread of the client's: it gets its signal stack as it starts.
        std::unique_ptr<QThread> worker(QThread::create([]() { recurse(0); }));
        kdsys::giveSignalStack(*worker);
        worker->start();
        worker->wait();
    } else if (how == "overflow-std") {
        // A std::thread or pool task of the client's: it sets its signal stack up first thing.
        std::thread worker([]() {
            kdsys::ensureSignalStack();
            recurse(0);
        });
        worker.join();
    }
    FAIL() << "still running";
}

time_t localTime(int year, int month, int day, int hour, int minute, int second) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return ::mktime(&t);
}

class CrashHandlerTest : public ServicesTest {
protected:
    // Starts the child that crashes with |how| and returns the signal that ended it (0 when it
    // did not end by a signal).
    int crashChild(const QByteArray& how, time_t when) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KD_CRASH_CHILD", QString::fromLatin1(how));
        env.insert("KD_CRASH_DIR", reports);
        env.insert("KD_CRASH_TIME", QString::number(static_cast<qlonglong>(when)));
        // The sanitizers would report the signal themselves, and give every thread a signal stack;
        // the handler and the stacks under test do.
        env.insert("ASAN_OPTIONS", "handle_segv=0:handle_abort=0:detect_leaks=0:use_sigaltstack=0");
        env.insert("UBSAN_OPTIONS", "handle_segv=0:handle_abort=0");
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=CrashChild.Run"});
        EXPECT_TRUE(child.waitForFinished(60000));
        childOutput = child.readAll();
        return child.exitStatus() == QProcess::CrashExit ? child.exitCode() : 0;
    }

    QString reports = dir.mkdir("log");
    QByteArray childOutput;
};

TEST_F(CrashHandlerTest, FatalSignalsLeaveATextReportAndStillEndTheProcess) {
    struct Case {
        QByteArray how;
        int signal;
        bool address;  // the report names the faulting address
    };
    for (const Case& c :
         {Case{"segv", SIGSEGV, true}, Case{"abort", SIGABRT, false}, Case{"raise", SIGSEGV, false}}) {
        SCOPED_TRACE(c.how.constData());
        QDir(reports).removeRecursively();
        QDir().mkpath(reports);
        const time_t when = localTime(2013, 5, 7, 9, 3, 12);
        EXPECT_EQ(crashChild(c.how, when), c.signal) << childOutput.constData();
        const QStringList names = QDir(reports).entryList(QDir::Files);
        ASSERT_EQ(names, QStringList{"PC01_2013-5-7 9.3.12.txt"}) << childOutput.constData();
        const QString path = reports + "/" + names.first();
        EXPECT_EQ(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
        const QString text = QString::fromUtf8(readFile(path));
        EXPECT_TRUE(text.startsWith("Linux:  ")) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("Signal:  %1 (%2)")
                                      .arg(c.signal)
                                      .arg(QLatin1String(kdcrash::fatalSignalName(c.signal)))))
            << text.toStdString();
        EXPECT_TRUE(text.contains("Build:  test build"));
        EXPECT_TRUE(text.contains("Time:  2013-5-7 9:3:12"));
        if (c.address) {
            const QRegularExpressionMatch page =
                QRegularExpression("page=([0-9A-F]{16})").match(QString::fromLatin1(childOutput));
            ASSERT_TRUE(page.hasMatch()) << childOutput.constData();
            EXPECT_TRUE(text.contains("\nFault Address:  " + page.captured(1) + "\n")) << text.toStdString();
        } else {
            EXPECT_FALSE(text.contains("Fault Address")) << text.toStdString();
        }
        // The stack names the test program's own frames below the handler.
        const int stack = text.indexOf("Call Stack:\n");
        ASSERT_GE(stack, 0);
        EXPECT_GE(text.mid(stack).count('\n'), 4) << text.toStdString();
        EXPECT_TRUE(text.mid(stack).contains(QFileInfo(QCoreApplication::applicationFilePath()).fileName()))
            << text.toStdString();
    }
}

// The one complete report of a crashed process: the lines about the program, the signal, the
// thread and a call stack of at least a few frames, to its last line.
void expectCompleteReport(const QString& text, int signal) {
    EXPECT_TRUE(text.startsWith("Linux:  ")) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\nSignal:  %1 (").arg(signal))) << text.toStdString();
    EXPECT_TRUE(QRegularExpression("\nThread:  \\d+\n").match(text).hasMatch()) << text.toStdString();
    const int stack = text.indexOf("\nCall Stack:\n");
    ASSERT_GE(stack, 0) << text.toStdString();
    EXPECT_GE(text.mid(stack).count(QRegularExpression("\\[0x[0-9A-F]+\\]\n")), 4) << text.toStdString();
    EXPECT_TRUE(text.endsWith("]\n")) << text.toStdString();
}

// Two threads that fault at once: the first writes the report, the second waits for it to end the
// process instead of ending it half-way through the report. Run many times, as the two meet in
// another order each time.
TEST_F(CrashHandlerTest, TwoThreadsFaultingTogetherLeaveOneCompleteReport) {
    const time_t when = localTime(2013, 5, 7, 9, 3, 12);
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        QDir(reports).removeRecursively();
        QDir().mkpath(reports);
        EXPECT_EQ(crashChild("together", when), SIGSEGV) << childOutput.constData();
        const QStringList names = QDir(reports).entryList(QDir::Files);
        ASSERT_EQ(names, QStringList{"PC01_2013-5-7 9.3.12.txt"}) << childOutput.constData();
        expectCompleteReport(QString::fromUtf8(readFile(reports + "/" + names.first())), SIGSEGV);
        if (HasFailure()) {
            break;
        }
    }
}

// A stack overflow on a worker thread, a QThread or another thread of the client's, is reported
// from that thread.
TEST_F(CrashHandlerTest, AStackOverflowOnAWorkerThreadLeavesAReport) {
    const time_t when = localTime(2013, 5, 7, 9, 3, 12);
    for (const QByteArray how : {"overflow-qthread", "overflow-std"}) {
        SCOPED_TRACE(how.constData());
        QDir(reports).removeRecursively();
        QDir().mkpath(reports);
        EXPECT_EQ(crashChild(how, when), SIGSEGV) << childOutput.constData();
        const QStringList names = QDir(reports).entryList(QDir::Files);
        ASSERT_EQ(names, QStringList{"PC01_2013-5-7 9.3.12.txt"}) << childOutput.constData();
        const QString text = QString::fromUtf8(readFile(reports + "/" + names.first()));
        expectCompleteReport(text, SIGSEGV);
        EXPECT_TRUE(text.contains("\nFault Address:  ")) << text.toStdString();
        const QRegularExpressionMatch pid = QRegularExpression("\\(pid (\\d+)\\)\n").match(text);
        const QRegularExpressionMatch thread = QRegularExpression("\nThread:  (\\d+)\n").match(text);
        ASSERT_TRUE(pid.hasMatch() && thread.hasMatch()) << text.toStdString();
        EXPECT_NE(pid.captured(1), thread.captured(1)) << "reported from the main thread";
    }
}

// Crashes in one second keep a report each; a link with a report's name is never written through.
TEST_F(CrashHandlerTest, CrashesInTheSameSecondKeepEveryReport) {
    const time_t when = localTime(2013, 5, 7, 9, 3, 12);
    const QString outside = dir.write("outside.txt", "not a report\n");
    ASSERT_TRUE(QFile::link(outside, reports + "/" + kdcrash::crashReportName("PC01_", when, 2)));
    EXPECT_EQ(crashChild("segv", when), SIGSEGV) << childOutput.constData();
    EXPECT_EQ(crashChild("abort", when), SIGABRT) << childOutput.constData();
    EXPECT_EQ(QDir(reports).entryList(QDir::Files | QDir::NoSymLinks, QDir::Name),
              (QStringList{"PC01_2013-5-7 9.3.12 (3).txt", "PC01_2013-5-7 9.3.12.txt"}));
    EXPECT_TRUE(readFile(reports + "/PC01_2013-5-7 9.3.12.txt").contains("(SIGSEGV)"));
    EXPECT_TRUE(readFile(reports + "/PC01_2013-5-7 9.3.12 (3).txt").contains("(SIGABRT)"));
    EXPECT_EQ(readFile(outside), "not a report\n");
    // Both are offered at the next start.
    EXPECT_EQ(kdcrash::PendingCrashReports(reports).reports().size(), 2);
}

// A link in the crash folder could name any file the user can read: it is neither sent nor
// read nor deleted, nor is what it points to.
TEST_F(CrashHandlerTest, ALinkInTheCrashFolderIsNeitherSentNorRead) {
    const QByteArray body = "Linux:  test\nSignal:  11 (SIGSEGV)\n";
    writeFile(reports + "/PC01_2013-5-7 9.3.12.txt", body);
    const QString notes = dir.write("private/notes.txt", "the user's private notes\n");
    const QString link = reports + "/PC01_2013-5-7 9.3.13.txt";
    ASSERT_TRUE(QFile::link(notes, link));
    kdcrash::PendingCrashReports pending(reports);
    const QStringList listed = pending.reports();
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(QFileInfo(listed[0]).fileName(), "PC01_2013-5-7 9.3.12.txt");
    ScriptedUiPrompter prompter;
    prompter.addAnswer(0);
    EXPECT_EQ(pending.offer(prompter, 30000), 1);
    const QJsonArray sent = uploads();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(QByteArray::fromBase64(sent[0].toObject().value("fileBase64").toString().toLatin1()), body);
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(readFile(notes), "the user's private notes\n");
}

TEST_F(CrashHandlerTest, ReportNamesHaveNoLeadingZeros) {
    EXPECT_EQ(kdcrash::crashReportName("PC01_", localTime(2013, 5, 7, 9, 3, 12)), "PC01_2013-5-7 9.3.12.txt");
    EXPECT_EQ(kdcrash::crashReportName("PC01_", localTime(2013, 5, 7, 9, 3, 12), 2),
              "PC01_2013-5-7 9.3.12 (2).txt");
    EXPECT_EQ(kdcrash::crashReportName("H_", localTime(2024, 12, 31, 23, 59, 59)),
              "H_2024-12-31 23.59.59.txt");
}

TEST_F(CrashHandlerTest, TheNextStartSendsAReportOnlyWhenTheUserAgrees) {
    const QByteArray body = "Linux:  test\nSignal:  11 (SIGSEGV)\nCall Stack:\n[0x1]\n";
    struct Case {
        int answer;
        int sent;
    };
    for (const Case& c : {Case{0, 1}, Case{1, 0}}) {
        SCOPED_TRACE(c.answer);
        cloud.control("POST", "/_control/reset");
        writeFile(reports + "/PC01_2013-5-7 9.3.12.txt", body);
        writeFile(reports + "/tervio.log", "a log line\n");
        ScriptedUiPrompter prompter;
        prompter.addAnswer(c.answer);
        kdcrash::PendingCrashReports pending(reports);
        EXPECT_EQ(pending.offer(prompter, 30000), c.sent);
        ASSERT_EQ(prompter.prompts().size(), 1);
        EXPECT_EQ(prompter.prompts()[0].title, QString::fromUtf8(kdcrash::PendingCrashReports::kTitle));
        EXPECT_TRUE(prompter.prompts()[0].text.contains(QStringLiteral("1 份错误报告")));
        const QJsonArray sent = uploads();
        ASSERT_EQ(sent.size(), c.sent);
        if (c.sent) {
            const QJsonObject r = sent[0].toObject();
            EXPECT_EQ(r.value("fileName").toString(), "PC01_2013-5-7 9.3.12.txt");
            EXPECT_EQ(QByteArray::fromBase64(r.value("fileBase64").toString().toLatin1()), body);
            EXPECT_EQ(r.value("des").toString(), "Win_tervio_dump");
            EXPECT_EQ(r.value("fbType").toString(), "0");
            EXPECT_EQ(r.value("ct").toString(), "0");
            EXPECT_EQ(r.value("vs").toString(), "1.3.3");
        }
        // Sent or not, the report is gone; the log stays.
        EXPECT_EQ(QDir(reports).entryList(QDir::Files), QStringList{"tervio.log"});
        // Nothing left to offer: no second question.
        EXPECT_EQ(pending.offer(prompter, 30000), 0);
        EXPECT_EQ(prompter.prompts().size(), 1);
    }
}

TEST_F(CrashHandlerTest, AReportOverTheLimitIsNotSent) {
    writeFile(reports + "/PC01_2013-5-7 9.3.12.txt",
              QByteArray(int(kdcrash::PendingCrashReports::kMaxReportBytes) + 1, 'x'));
    ScriptedUiPrompter prompter;
    prompter.addAnswer(0);
    EXPECT_EQ(kdcrash::PendingCrashReports(reports).offer(prompter, 30000), 0);
    EXPECT_TRUE(uploads().isEmpty());
}

TEST_F(CrashHandlerTest, AServiceThatNeverAnswersDoesNotHoldTheStart) {
    writeFile(reports + "/PC01_2013-5-7 9.3.12.txt", "report");
    cloud.addFault(QJsonObject{{"command", 9800}, {"hang", true}, {"count", -1}});
    ScriptedUiPrompter prompter;
    prompter.addAnswer(0);
    EXPECT_EQ(kdcrash::PendingCrashReports(reports).offer(prompter, 300), 0);
    EXPECT_TRUE(QDir(reports).entryList(QDir::Files).isEmpty());
}

}  // namespace
}  // namespace kdtest
