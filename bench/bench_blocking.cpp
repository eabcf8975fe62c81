// One blocking metadata command (command 5, the space's change stamp) after another on a reused
// connection to a local devcloud, three ways side by side: sent by the built client `tervio` (a
// process of its own, logged in, from its sync thread through the program's own API client and
// connections: its measuring mode TERVIO_TIME_COMMANDS, see app/CommandTiming.h), sent by the API
// library in this process as a caller of it sees it, and sent by curl (the very same request,
// headers and body as the client sends them, captured once) over one reused connection, curl
// reporting its own time per transfer. Prints the load average, the median and the 90th percentile
// of each (goal for the program: median at most 1 ms, 90th percentile at most 2 ms). The three
// alternate in rounds so that a busy machine weighs on all alike.
//
// Usage: bench_blocking [--count N] [--rounds N] [--devcloud PATH]
//        (devcloud and tervio are looked for next to this program)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "BenchCloud.h"
#include "BenchHost.h"
#include "kdtvsdk/HttpBase.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/TervioSdkSettings.h"
#include "kdutils/kdErrorCode.h"

namespace {

[[noreturn]] void fail(const QString& why) {
    kdbench::failRun("bench_blocking", why);
}

// Takes one request on a port of its own and closes the connection without an answer: what the
// client sends for a command, byte for byte.
class Capture {
public:
    Capture() {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_listener, 1) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            fail("no capture port");
        }
        port = ntohs(address.sin_port);
        m_thread = std::thread([this]() { take(); });
    }
    ~Capture() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
        ::close(m_listener);
    }
    void wait() { m_thread.join(); }

    int port = 0;
    QByteArray head;
    QByteArray body;

private:
    void take() {
        const int connection = ::accept(m_listener, nullptr, nullptr);
        if (connection < 0) {
            return;
        }
        QByteArray raw;
        char block[65536];
        qint64 wanted = -1;
        while (wanted < 0 || raw.size() < wanted) {
            const ssize_t n = ::read(connection, block, sizeof block);
            if (n <= 0) {
                break;
            }
            raw.append(block, int(n));
            const int end = raw.indexOf("\r\n\r\n");
            if (wanted < 0 && end >= 0) {
                head = raw.left(end);
                qint64 length = 0;
                for (const QByteArray& line : head.split('\n')) {
                    if (line.trimmed().toLower().startsWith("content-length:")) {
                        length = line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
                    }
                }
                wanted = end + 4 + length;
            }
        }
        body = raw.mid(head.size() + 4);
        ::close(connection);
    }

    int m_listener = -1;
    std::thread m_thread;
};

void useHost(const QString& host) {
    TervioSdkSettings settings = tervioSdkSettings();
    settings.apiHost = host;
    if (!setTervioSdkSettings(settings)) {
        fail("settings refused");
    }
}

double percentile(std::vector<double> values, int percent) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * size_t(percent) / 100)];
}

QByteArray loadAverage() {
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly)) {
        return "?";
    }
    return f.readAll().split(' ').mid(0, 3).join(' ');
}

// Starts the program (logged in with its stored account after the first round), lets it time
// |count| commands after its first "all synced" and collects the times; it ends by itself.
void timeProgram(kdbench::Host& host, int count, std::vector<double>& times) {
    host.env.insert(QStringLiteral("TERVIO_TIME_COMMANDS"), QString::number(count));
    const QByteArray before = host.output();
    host.start();
    if (host.waitEnd(300000) != 0) {
        fail("the program did not end cleanly after its commands");
    }
    const QByteArray out = host.output().mid(before.size());
    if (out.contains("command-failures:")) {
        fail("some of the program's commands failed");
    }
    const int at = out.indexOf("command-times-ms:");
    if (at < 0) {
        fail("the program printed no command times");
    }
    const QByteArray line = out.mid(at + 17, out.indexOf('\n', at) - at - 17).trimmed();
    for (const QByteArray& t : line.split(' ')) {
        times.push_back(t.toDouble());
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int count = 200;
    int rounds = 3;
    QString devcloud = QCoreApplication::applicationDirPath() + QStringLiteral("/devcloud");
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--count") {
            count = qMax(10, args[i + 1].toInt());
        } else if (args[i] == "--rounds") {
            rounds = qMax(1, args[i + 1].toInt());
        } else if (args[i] == "--devcloud") {
            devcloud = args[i + 1];
        }
    }
    if (!QFileInfo(devcloud).isExecutable()) {
        fail("no devcloud at " + devcloud + " (build the devcloud target, or pass --devcloud PATH)");
    }
    if (!QFileInfo(kdbench::hostBinary()).isExecutable()) {
        fail("no tervio at " + kdbench::hostBinary() + " (build the tervio target)");
    }
    kdbench::Cloud cloud(devcloud);
    kdbench::signIn(cloud, 30000);
    QTemporaryDir hostDir;
    kdbench::Host host(cloud, hostDir.path(), QStringLiteral("bench"), QStringLiteral("pw"));
    TervioAPI& api = TervioAPI::getInstance();
    const QString cloudHost = QStringLiteral("127.0.0.1:%1").arg(cloud.port);

    // The request as the client sends it.
    qint64 stamp = 0;
    {
        Capture capture;
        useHost(QStringLiteral("127.0.0.1:%1").arg(capture.port));
        api.getServerTimestamp(0, stamp);
        capture.wait();
        useHost(cloudHost);
        if (capture.head.isEmpty()) {
            fail("the command's request was not captured");
        }
        QTemporaryDir dir;
        const QString bodyFile = dir.filePath("body");
        QFile f(bodyFile);
        if (!f.open(QIODevice::WriteOnly) || f.write(capture.body) != capture.body.size()) {
            fail("cannot write the request body");
        }
        f.close();
        const QList<QByteArray> lines = capture.head.split('\n');
        const QByteArray path = lines.value(0).split(' ').value(1);
        QStringList curlArgs{"-s",           "-S",   "--http1.1",
                             "-X",           "POST", "--data-binary",
                             "@" + bodyFile, "-w",   "%{http_code} %{time_total}\\n"};
        bool userAgent = false;
        bool accept = false;
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const QByteArray name = line.left(line.indexOf(':')).trimmed().toLower();
            if (name.isEmpty() || name == "host" || name == "content-length" || name == "connection") {
                continue;
            }
            userAgent = userAgent || name == "user-agent";
            accept = accept || name == "accept";
            curlArgs << "-H" << QString::fromLatin1(line);
        }
        if (!userAgent) {
            curlArgs << "-H"
                     << "User-Agent:";
        }
        if (!accept) {
            curlArgs << "-H"
                     << "Accept:";
        }
        const QString url = cloud.base() + QString::fromLatin1(path);
        for (int i = 0; i < count + 5; ++i) {
            curlArgs << "-o"
                     << "/dev/null" << url;
        }

        // The client: a few to open the connection, then the timed ones.
        for (int i = 0; i < 5; ++i) {
            if (int r = api.getServerTimestamp(0, stamp); r != KD_OK) {
                fail(QStringLiteral("command 5 failed: %1").arg(r));
            }
        }
        const QByteArray loadBefore = loadAverage();
        std::vector<double> program;
        std::vector<double> client;
        std::vector<double> curl;
        for (int round = 0; round < rounds; ++round) {
            timeProgram(host, count, program);
            for (int i = 0; i < count; ++i) {
                QElapsedTimer t;
                t.start();
                if (int r = api.getServerTimestamp(0, stamp); r != KD_OK) {
                    fail(QStringLiteral("command 5 failed: %1").arg(r));
                }
                client.push_back(double(t.nsecsElapsed()) / 1e6);
            }
            QProcess run;
            run.start(QStringLiteral("curl"), curlArgs);
            if (!run.waitForFinished(120000) || run.exitCode() != 0) {
                fail("curl failed: " + QString::fromLocal8Bit(run.readAllStandardError()));
            }
            const QList<QByteArray> times = run.readAllStandardOutput().trimmed().split('\n');
            // The first ones open the connection, as the client's warm-up did.
            for (int i = 5; i < times.size(); ++i) {
                const QList<QByteArray> fields = times[i].split(' ');
                if (fields.value(0) != "200") {
                    fail("curl's command 5 answered " + QString::fromLatin1(fields.value(0)));
                }
                curl.push_back(fields.value(1).toDouble() * 1000.0);
            }
        }
        std::printf(
            "bench_blocking: command 5 on a reused connection, %d rounds of %d, load average %s -> %s\n",
            rounds, count, loadBefore.constData(), loadAverage().constData());
        std::printf(
            "  tervio   median %6.3f ms   p90 %6.3f ms   (the built program, from its sync thread; goal "
            "median <= "
            "1 ms, p90 <= 2 ms)\n",
            percentile(program, 50), percentile(program, 90));
        std::printf("  library  median %6.3f ms   p90 %6.3f ms   (the API client in this process)\n",
                    percentile(client, 50), percentile(client, 90));
        std::printf("  curl     median %6.3f ms   p90 %6.3f ms   (the reference)\n", percentile(curl, 50),
                    percentile(curl, 90));
        std::printf("  ratio of the medians tervio/curl %.2f, library/curl %.2f\n",
                    percentile(program, 50) / percentile(curl, 50),
                    percentile(client, 50) / percentile(curl, 50));
    }
    HttpBase::getInstance().shutdown();
    return 0;
}
