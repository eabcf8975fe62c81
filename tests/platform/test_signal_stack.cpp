// The alternate signal stack that a thread of the client gives itself: usable to its lowest byte,
// with an inaccessible page right below it, so that a handler that runs past the stack's end
// faults instead of writing over whatever memory lies there. The touch below the stack runs in a
// child process (this test program started again with one test selected).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/base/SignalStack.h"

namespace {

// Runs only as the child of SignalStack.ThePageBelowIsInaccessible: a thread gives itself its
// stack, writes to both ends of it and then reads the byte below it, which must end the process.
TEST(SignalStackChild, Run) {
    if (qgetenv("KD_SIGNAL_STACK_CHILD").isEmpty()) {
        GTEST_SKIP() << "runs only as a child of the signal stack test";
    }
    // The fault ends the process as it would without any handler, and leaves no core file.
    struct rlimit noCore {};
    ::setrlimit(RLIMIT_CORE, &noCore);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    ASSERT_EQ(::sigaction(SIGSEGV, &byDefault, nullptr), 0);
    std::thread worker([]() {
        if (!kdsys::ensureSignalStack()) {
            std::puts("no signal stack");
            return;
        }
        stack_t ss{};
        if (::sigaltstack(nullptr, &ss) != 0 || (ss.ss_flags & SS_DISABLE) != 0) {
            std::puts("no signal stack in place");
            return;
        }
        std::printf("stack of %zu bytes\n", ss.ss_size);
        std::fflush(stdout);
        volatile char* bottom = static_cast<char*>(ss.ss_sp);
        bottom[0] = 1;
        bottom[ss.ss_size - 1] = 1;
        std::printf("read below the stack: %d\n", bottom[-1]);
    });
    worker.join();
    FAIL() << "still running";
}

TEST(SignalStack, ThePageBelowIsInaccessible) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("KD_SIGNAL_STACK_CHILD", "1");
    // The sanitizers would handle the fault themselves and give every thread a signal stack of
    // their own; the stack under test is the client's.
    env.insert("ASAN_OPTIONS", "handle_segv=0:detect_leaks=0:use_sigaltstack=0");
    env.insert("UBSAN_OPTIONS", "handle_segv=0");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=SignalStackChild.Run"});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QByteArray output = child.readAll();
    EXPECT_TRUE(output.contains("stack of ")) << output.toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), SIGSEGV) << output.toStdString();
}

}  // namespace
