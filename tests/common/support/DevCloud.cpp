/*
 * Runs a devcloud server as a child process for a test and talks to it over its HTTP control
 * paths. start() picks ports and calls launch() until the server prints its listening line, from
 * which the real ports and the CA file are taken. The other calls go through control() and
 * controlRaw() to that HTTP port, so they need a started server. stop() ends the process and turns
 * a bad exit into a test failure; restart() brings it back on the same ports.
 */
#include "common/support/DevCloud.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>
#include <functional>

namespace kdtest {

namespace {

// How long devcloud may take to start, to answer a control request or to end on SIGTERM (its
// leak check included). The limits only catch a hang: the sanitized server on a machine with every
// core busy takes many times its quiet second.
constexpr int kHangLimitMs = 180000;

}  // namespace

namespace {
// Shared by all instances in the test program and read at each launch, so a change takes effect at
// the next start or restart, not on a running server.
bool checkedServer = false;
}  // namespace

// Looks in the bin folder under KD_BINARY_DIR or, when that is not set, next to the test program.
// If the checked server is wanted but not there, the plain one is used without a message.
QString DevCloud::binary() {
    const QByteArray dir = qgetenv("KD_BINARY_DIR");
    const QString bin =
        dir.isEmpty() ? QCoreApplication::applicationDirPath() : QString::fromLocal8Bit(dir) + "/bin";
    if (checkedServer && QFileInfo::exists(bin + "/devcloud_checked"))
        return bin + "/devcloud_checked";
    return bin + "/devcloud";
}

// A failed start marks the test as failed but does not end it: the object then lives on without a
// process, and stop() has nothing to do.
DevCloud::DevCloud(const QStringList& extraArgs) : m_extraArgs(extraArgs) {
    EXPECT_TRUE(start()) << "devcloud did not start";
}

DevCloud::~DevCloud() {
    stop();
}

QString DevCloud::httpBase() const {
    return QString("http://127.0.0.1:%1/").arg(m_httpPort);
}

QString DevCloud::httpsBase() const {
    return QString("https://127.0.0.1:%1/").arg(m_httpsPort);
}

namespace {

// Listening ports are taken below the kernel's range for outgoing connections: a port from that
// range can be handed to some other test's outgoing socket while devcloud is down for a restart,
// and the restart could not bind it again.
int listenPortCandidate() {
    // Used when the range file cannot be opened.
    int low = 32768;
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly)) {
        // The file holds two numbers parted by white space; simplified() turns that into a single
        // blank, so the first part is the lower end.
        const QList<QByteArray> parts = range.readAll().simplified().split(' ');
        if (!parts.isEmpty())
            low = parts.first().toInt();
    }
    const int first = 10000;
    if (low <= first + 1000)
        return 0;  // no room below the range: let the kernel choose
    // bounded() leaves out its upper limit: with low at 32768 the result lies between 10000 and
    // 32767.
    return first + static_cast<int>(QRandomGenerator::global()->bounded(low - first));
}

}  // namespace

bool DevCloud::start() {
    // A restart keeps its ports and waits for them to come free; a first start tries other ports
    // when the chosen ones are taken.
    const bool keepPorts = m_httpPort != 0;
    QElapsedTimer timer;
    timer.start();
    QByteArray output;
    for (int attempt = 0;; ++attempt) {
        if (!keepPorts) {
            m_httpPort = listenPortCandidate();
            // Port 0 leaves the choice to the kernel; when there is no room for the first port,
            // the second is not drawn either.
            m_httpsPort = m_httpPort == 0 ? 0 : listenPortCandidate();
        }
        if (launch(output))
            return true;
        // A first start makes at most nine launches, attempts 0 to 8, each with fresh ports. A
        // restart repeats the same ports until 15 seconds have passed, with a pause of 200 ms
        // after each failure.
        const bool again = keepPorts ? timer.elapsed() < 15000 : attempt < 8;
        if (!again)
            break;
        QThread::msleep(keepPorts ? 200 : 0);
    }
    ADD_FAILURE() << "devcloud printed no listening line: " << output.toStdString();
    return false;
}

void DevCloud::useCheckedServer(bool on) {
    checkedServer = on;
}

// Starts the process once and waits for its listening line. On failure m_process is empty again
// and the text so far stays in the argument, where start() takes it for its message.
bool DevCloud::launch(QByteArray& line) {
    QStringList args;
    args << "--port" << QString::number(m_httpPort) << "--https-port" << QString::number(m_httpsPort)
         << "--tls-dir" << m_tlsDir.path() << m_extraArgs;
    m_process = std::make_unique<QProcess>();
    // Standard error goes straight to the test's own, so server reports show up in the test log;
    // standard output stays separate to be searched for the listening line.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->start(binary(), args);
    if (!m_process->waitForStarted(kHangLimitMs)) {
        line = "cannot start " + binary().toLocal8Bit();
        m_process.reset();
        return false;
    }
    line.clear();
    QElapsedTimer timer;
    timer.start();
    while (!line.contains('\n') && timer.elapsed() < kHangLimitMs) {
        // waitForReadyRead() returns false both on a timeout and when the process has ended. Only
        // the second ends the loop; after a quiet second the wait goes on up to the limit.
        if (!m_process->waitForReadyRead(1000) && m_process->state() != QProcess::Running)
            break;
        line += m_process->readAllStandardOutput();
    }
    // The https port may be negative and the CA path may be empty; both still count as a
    // successful start.
    static const QRegularExpression re("devcloud listening http=(\\d+) https=(-?\\d+) ca=(\\S*)");
    QRegularExpressionMatch m = re.match(QString::fromUtf8(line));
    if (!m.hasMatch()) {
        // Usually a port that is taken: devcloud has ended with an error already.
        if (m_process->state() != QProcess::NotRunning) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
        m_process.reset();
        return false;
    }
    // The ports are read back because a requested port 0 was replaced by the kernel. From here on
    // m_httpPort is not zero, which is what makes a later start() keep the ports.
    m_httpPort = m.captured(1).toInt();
    m_httpsPort = m.captured(2).toInt();
    m_caFile = m.captured(3);
    return true;
}

void DevCloud::stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop().
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(kHangLimitMs)) {
            ADD_FAILURE() << "devcloud did not stop on SIGTERM";
            m_process->kill();
            m_process->waitForFinished(5000);
        } else {
            // A crash or a leak report of the sanitizers inside devcloud fails the test that ran it.
            EXPECT_EQ(m_process->exitStatus(), QProcess::NormalExit) << "devcloud crashed";
            EXPECT_EQ(m_process->exitCode(), 0) << "devcloud ended with an error (see its stderr above)";
        }
    }
    m_process.reset();
}

// Ports, extra arguments and the TLS folder stay in the object, so addresses already given to a
// client remain valid. What the server held only in memory is gone.
bool DevCloud::restart() {
    stop();
    return start();
}

// An empty object is sent as no body at all. A reply that is not JSON gives a null document, whose
// object() is empty, so callers read defaults and should look at the status to notice a failure.
QJsonDocument DevCloud::control(const QByteArray& method, const QString& path, const QJsonObject& body,
                                int* status) {
    const QByteArray payload =
        body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact);
    return QJsonDocument::fromJson(controlRaw(method, path, payload, status));
}

// Sends one request over its own connection and returns the decoded body. A status of 0 means that
// no usable HTTP reply came, as opposed to an error answer from the server.
QByteArray DevCloud::controlRaw(const QByteArray& method, const QString& path, const QByteArray& payload,
                                int* status) {
    if (status)
        *status = 0;
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(m_httpPort));
    if (!socket.waitForConnected(kHangLimitMs))
        return QByteArray();
    // With "Connection: close" the server ends the connection after the reply, and the read loop
    // relies on that to know where the reply ends.
    QByteArray request =
        method + ' ' + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!payload.isEmpty())
        request += "Content-Type: application/json\r\n";
    request += "Content-Length: " + QByteArray::number(payload.size()) + "\r\n\r\n" + payload;
    socket.write(request);
    QByteArray reply;
    QElapsedTimer timer;
    timer.start();
    while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < kHangLimitMs) {
        if (socket.waitForReadyRead(1000))
            reply += socket.readAll();
    }
    // Picks up bytes that arrived together with the disconnect, after which the loop no longer
    // runs.
    reply += socket.readAll();
    const int headerEnd = reply.indexOf("\r\n\r\n");
    if (!reply.startsWith("HTTP/1.1 ") || headerEnd < 0)
        return QByteArray();
    // "HTTP/1.1 " is nine characters long, so the three digits of the code start at index 9.
    if (status)
        *status = reply.mid(9, 3).toInt();
    // Header names may come in either case, so the search runs on a lower-case copy while the body
    // keeps its bytes.
    const QByteArray head = reply.left(headerEnd).toLower();
    QByteArray body = reply.mid(headerEnd + 4);
    if (!head.contains("transfer-encoding: chunked"))
        return body;
    QByteArray decoded;
    int pos = 0;
    for (;;) {
        const int lineEnd = body.indexOf("\r\n", pos);
        if (lineEnd < 0)
            break;
        bool ok = false;
        // Chunk sizes are hexadecimal and may be followed by extensions after a semicolon, which
        // are cut off.
        const int size = body.mid(pos, lineEnd - pos).split(';').first().trimmed().toInt(&ok, 16);
        if (!ok || size <= 0)
            break;
        decoded += body.mid(lineEnd + 2, size);
        // Skips the size line, the data and the line end after it. For "5\r\nhello\r\n0\r\n\r\n"
        // the first line end is at 1, so the next position is 1 + 2 + 5 + 2 = 10, the "0" that
        // ends the loop.
        pos = lineEnd + 2 + size + 2;
    }
    return decoded;
}

void DevCloud::addUser(const QString& name, const QString& password, qint64 userId, const QString& features) {
    int status = 0;
    control("POST", "/_control/users",
            {{"name", name}, {"password", password}, {"userId", userId}, {"features", features}}, &status);
    EXPECT_EQ(status, 200);
}

QJsonObject DevCloud::tokens(const QString& name) {
    // The name is part of the query here, so it has to be percent-encoded; issueTokens() sends it
    // in the JSON body instead.
    return control("GET", "/_control/tokens?name=" + QString::fromUtf8(QUrl::toPercentEncoding(name)))
        .object();
}

QJsonObject DevCloud::issueTokens(const QString& name) {
    return control("POST", "/_control/tokens", {{"name", name}}).object();
}

// Includes files that were registered but never committed, which spaceTree() leaves out.
QStringList DevCloud::spaceFileNames(qint64 spaceId) {
    QStringList names;
    const QJsonArray files = control("GET", QStringLiteral("/_control/model/space?id=%1").arg(spaceId))
                                 .object()
                                 .value("files")
                                 .toArray();
    for (const QJsonValue& f : files) {
        const QJsonObject o = f.toObject();
        names << o.value("fileName").toString() + "." + o.value("extension").toString();
    }
    return names;
}

DevCloud::SpaceTree DevCloud::spaceTree(qint64 spaceId) {
    SpaceTree tree;
    const QJsonObject space =
        control("GET", QStringLiteral("/_control/model/space?id=%1").arg(spaceId)).object();
    // All folders are indexed before a path is built, since a child may come before its parent in
    // the answer.
    std::map<qint64, QJsonObject> byId;
    for (const QJsonValue& v : space.value("folders").toArray()) {
        // Ids go through QVariant because QJsonValue::toInt() gives 0 for a number beyond the int
        // range.
        byId[v.toObject().value("id").toVariant().toLongLong()] = v.toObject();
    }
    // Follows the parents up to the root, id 0. With folder 5 "a" in the root and folder 7 "b" in
    // 5, pathOf(7, 0) gives "a/b/". An unknown parent ends the path as the root does, and the
    // depth limit ends a cycle of parents. It is a std::function because it calls itself.
    std::function<QString(qint64, int)> pathOf = [&](qint64 id, int depth) -> QString {
        if (id == 0 || byId.count(id) == 0 || depth > 1000) {
            return QString();
        }
        const QJsonObject f = byId[id];
        return pathOf(f.value("pid").toVariant().toLongLong(), depth + 1) + f.value("name").toString() + "/";
    };
    for (const auto& f : byId) {
        tree.folders << pathOf(f.first, 0);
    }
    for (const QJsonValue& v : space.value("files").toArray()) {
        const QJsonObject f = v.toObject();
        SpaceFile file;
        file.id = f.value("id").toVariant().toLongLong();
        file.version = f.value("current").toVariant().toLongLong();
        if (file.version <= 0) {
            continue;  // registered, never committed
        }
        QString name = f.value("fileName").toString();
        if (!f.value("extension").toString().isEmpty()) {
            name += "." + f.value("extension").toString();
        }
        for (const QJsonValue& ver : f.value("versions").toArray()) {
            // Size and MD5 belong to a version, not to the file, so they are taken from the entry
            // that is current.
            if (ver.toObject().value("version").toVariant().toLongLong() == file.version) {
                file.size = ver.toObject().value("size").toVariant().toLongLong();
                file.md5 = ver.toObject().value("md5").toString().toLatin1();
            }
        }
        // The full path is the key, so of two files with the same path only the later one stays in
        // the tree.
        tree.files[pathOf(f.value("dirId").toVariant().toLongLong(), 0) + name] = file;
    }
    return tree;
}

QJsonArray DevCloud::requests(qint64 since) {
    return control("GET", "/_control/requests?since=" + QString::number(since))
        .object()
        .value("requests")
        .toArray();
}

// Counts entries, not requests: one command 700 whose files have the operations 4, 4 and 1 adds 2.
// Command 10 is counted the same way over its "dirs"; other commands are skipped.
int DevCloud::removesIn(const QJsonArray& requests) {
    int n = 0;
    for (const QJsonValue& v : requests) {
        const QJsonObject request = v.toObject();
        const int command = request.value("command").toInt();
        const QString list = command == 700 ? "files" : command == 10 ? "dirs" : QString();
        if (list.isEmpty()) {
            continue;
        }
        for (const QJsonValue& entry : request.value("json").toObject().value(list).toArray()) {
            n += entry.toObject().value("operation").toInt() == 4 ? 1 : 0;
        }
    }
    return n;
}

int DevCloud::commitsIn(const QJsonArray& requests) {
    int n = 0;
    for (const QJsonValue& v : requests) {
        const QJsonObject request = v.toObject();
        if (request.value("command").toInt() != 700) {
            continue;
        }
        for (const QJsonValue& entry : request.value("json").toObject().value("files").toArray()) {
            // The presence of the key is what counts; its value is not looked at.
            n += entry.toObject().contains("updateVersion") ? 1 : 0;
        }
    }
    return n;
}

// Returns the id the server gave the fault, or 0 when the answer has none, so a caller can require
// a value above 0.
int DevCloud::addFault(const QJsonObject& fault) {
    int status = 0;
    QJsonObject answer = control("POST", "/_control/faults", fault, &status).object();
    EXPECT_EQ(status, 200) << answer.value("error").toString().toStdString();
    return answer.value("id").toInt();
}

QJsonObject DevCloud::counters() {
    return control("GET", "/_control/counters").object();
}

}  // namespace kdtest
