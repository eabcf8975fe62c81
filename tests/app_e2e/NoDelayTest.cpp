// Every TCP connection of the built client to the service has TCP_NODELAY: Qt's network manager
// (commands, push channel, side services) and libcurl (chunks) alike, however the program's
// symbols are bound. Watched from outside: the client runs under strace, which records every
// socket made, every TCP_NODELAY set and every connect.

#include <gtest/gtest.h>
#include <signal.h>

#include <QFile>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>

#include "HostFixture.h"

namespace kdtest {
namespace {

struct Connection {
    QString socketCall;  // the socket call that made it, as strace shows it
    int port = 0;
    bool noDelay = false;  // TCP_NODELAY was set on it before its connect
};

// The TCP connections over IPv4 or IPv6 in the strace output |text| (strace -f, calls socket,
// setsockopt and connect).
QList<Connection> tcpConnections(const QString& text) {
    struct Socket {
        QString call;
        bool tcp = false;
        bool noDelay = false;
    };
    QHash<int, Socket> sockets;
    QHash<QString, QString> unfinished;  // by thread: the start of an interrupted call
    QList<Connection> found;
    static const QRegularExpression line(R"(^(\d+)\s+(.*)$)");
    static const QRegularExpression resumed(R"(^<\.\.\. \w+ resumed>(.*)$)");
    static const QRegularExpression socketCall(R"(^socket\((AF_INET6?), ([^,]+), .*\)\s+= (\d+)$)");
    static const QRegularExpression noDelayCall(
        R"(^setsockopt\((\d+), SOL_TCP, TCP_NODELAY, \[1\], \d+\)\s+= 0$)");
    static const QRegularExpression connectCall(
        R"(^connect\((\d+), \{sa_family=AF_INET6?, sin6?_port=htons\((\d+)\))");
    for (const QString& raw : text.split('\n')) {
        const QRegularExpressionMatch m = line.match(raw);
        if (!m.hasMatch()) {
            continue;
        }
        const QString thread = m.captured(1);
        QString call = m.captured(2);
        if (call.endsWith(QLatin1String(" <unfinished ...>"))) {
            unfinished.insert(thread, call.chopped(int(qstrlen(" <unfinished ...>"))));
            continue;
        }
        const QRegularExpressionMatch r = resumed.match(call);
        if (r.hasMatch()) {
            call = unfinished.take(thread) + r.captured(1);
        }
        QRegularExpressionMatch c = socketCall.match(call);
        if (c.hasMatch()) {
            sockets[c.captured(3).toInt()] = Socket{call, c.captured(2).startsWith("SOCK_STREAM"), false};
            continue;
        }
        c = noDelayCall.match(call);
        if (c.hasMatch()) {
            sockets[c.captured(1).toInt()].noDelay = true;
            continue;
        }
        c = connectCall.match(call);
        if (c.hasMatch()) {
            const Socket s = sockets.value(c.captured(1).toInt());
            if (s.tcp) {
                found.append(Connection{s.call, c.captured(2).toInt(), s.noDelay});
            }
        }
    }
    return found;
}

class NoDelayTest : public HostTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NoDelayTest, EveryConnectionToTheServiceHasNoDelay) {
    if (GetParam()) {
        env.insert("LD_BIND_NOW", "1");
    }
    // LeakSanitizer cannot run under ptrace.
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
    putOnServer("/docs/seeded.txt", "from the service");
    ASSERT_FALSE(dir.write("sync/local.txt", "made in the folder").isEmpty());
    const QString trace = dir.path() + "strace.txt";
    hosts.push_back(std::make_unique<QProcess>());
    QProcess& strace = *hosts.back();
    strace.setProcessEnvironment(env);
    strace.setProcessChannelMode(QProcess::MergedChannels);
    strace.start("strace", {"-f", "-qq", "--seccomp-bpf", "-e", "trace=socket,setsockopt,connect", "-e",
                            "signal=none", "-o", trace, hostBinary()});
    ASSERT_TRUE(strace.waitForStarted(60000));
    ASSERT_TRUE(waitDone()) << strace.readAll().toStdString();
    EXPECT_TRUE(QFile::exists(root + "docs/seeded.txt"));
    EXPECT_TRUE(waitUntil([&]() { return serverFiles().contains("local.txt"); }));
    // A change announced on the push channel after the first pass.
    putOnServer("/later.txt", "made later on the service");
    EXPECT_TRUE(waitUntil([&]() { return QFile::exists(root + "later.txt"); }));

    // strace's child is the client.
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(strace.processId()));
    ASSERT_TRUE(children.open(QIODevice::ReadOnly));
    const qint64 host = children.readAll().trimmed().split(' ').first().toLongLong();
    ASSERT_GT(host, 0);
    ::kill(pid_t(host), SIGTERM);
    ASSERT_TRUE(strace.waitForFinished(300000));
    EXPECT_EQ(strace.exitCode(), 0) << strace.readAll().toStdString();

    QFile traced(trace);
    ASSERT_TRUE(traced.open(QIODevice::ReadOnly));
    const QList<Connection> connections = tcpConnections(QString::fromUtf8(traced.readAll()));
    // Logins, commands, the push channel and chunk transfers each open at least one.
    EXPECT_GE(connections.size(), 3);
    QStringList forms;
    for (const Connection& c : connections) {
        EXPECT_TRUE(c.noDelay) << "port " << c.port << ": " << c.socketCall.toStdString();
        forms << c.socketCall.section(" = ", 0, 0);
    }
    forms.removeDuplicates();
    std::printf("%d connections, made by: %s\n", int(connections.size()), qPrintable(forms.join("; ")));
    EXPECT_EQ(countInLog("Nagle"), 0);
}

INSTANTIATE_TEST_SUITE_P(Binding, NoDelayTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "BoundAtStart" : "BoundWhenUsed");
                         });

}  // namespace
}  // namespace kdtest
