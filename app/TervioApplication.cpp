#include "TervioApplication.h"
#include "platform/base/PrivateFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QNetworkConfigurationManager>
#include <QNetworkSession>
#include <QSharedPointer>
#include <QSslError>

namespace {

constexpr int kMaxMessageBytes = 64 * 1024;
const char kAck[] = "ok\n";

// Makes |path| (mode 0700) when missing; true when it is a private folder afterwards.
bool makePrivateFolder(const QString& path) {
    const QByteArray p = QFile::encodeName(path);
    if (::mkdir(p.constData(), S_IRWXU) != 0 && errno != EEXIST) {
        return false;
    }
    return kdfs::isPrivateFolder(path);
}

}  // namespace

TervioApplication::TervioApplication(int& argc, char** argv) : QApplication(argc, argv) {
    // Qt registers a type and its converters on first use, from whichever thread uses it first,
    // checking and then adding without a lock: two threads doing so at once print a warning about
    // a converter registered twice. What the client's other threads would register is registered
    // here, in the main thread, before any of them starts:
    // (QNetworkSession and the bearer plug-ins' manager are deprecated, and still used by Qt.)
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    // - the network types of the threads that create a network manager or set up TLS (the API
    //   client's, the push channel's, the update checker's) and of the thread in which each
    //   network manager runs its requests;
    qRegisterMetaType<QList<QSslError>>();
    qRegisterMetaType<QList<QPair<QByteArray, QByteArray>>>();
    qRegisterMetaType<QSharedPointer<QNetworkSession>>();
    // - Qt's D-Bus types, which its D-Bus thread sets up at its first connection (the bearer
    //   plug-ins below connect); the first look-up of a D-Bus signature sets them up here;
    QDBusMetaType::typeToSignature(qMetaTypeId<QDBusVariant>());
    // - the types of the network bearer plug-ins, which load with the first network manager.
    { const QNetworkConfigurationManager bearerPlugins; }
    QT_WARNING_POP
}

TervioApplication::~TervioApplication() {
    if (m_server) {
        m_server->close();
    }
    if (m_lockFd >= 0) {
        ::close(m_lockFd);
    }
}

QString TervioApplication::runtimeFolder() {
    const QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && kdfs::isPrivateFolder(runtime)) {
        const QString ours = runtime + QStringLiteral("/tervio");
        if (makePrivateFolder(ours)) {
            return ours;
        }
    }
    const QString fallback = QDir::tempPath() + QStringLiteral("/tervio-%1").arg(::geteuid());
    return makePrivateFolder(fallback) ? fallback : QString();
}

bool TervioApplication::sendToInstance(const QString& socketPath, const QString& message, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(timeoutMs)) {
        return false;
    }
    QByteArray data = message.toUtf8().left(kMaxMessageBytes - 1);
    data.replace('\n', ' ');
    data.append('\n');
    socket.write(data);
    if (!socket.waitForBytesWritten(timeoutMs)) {
        return false;
    }
    QByteArray answer;
    QElapsedTimer clock;
    clock.start();
    while (!answer.contains('\n') && clock.elapsed() < timeoutMs) {
        if (!socket.waitForReadyRead(int(timeoutMs - clock.elapsed()))) {
            break;
        }
        answer += socket.readAll();
    }
    socket.disconnectFromServer();
    return answer == kAck;
}

bool TervioApplication::becomeInstance(const QString& message, QString* error) {
    const QString folder = runtimeFolder();
    if (folder.isEmpty()) {
        if (error) {
            *error = QStringLiteral("no private runtime folder");
        }
        return false;
    }
    m_socketPath = folder + QStringLiteral("/instance.sock");
    // Two starts at the same moment: the look for a running instance and the listen happen under
    // one lock, so that exactly one of them listens.
    const QByteArray lockPath = QFile::encodeName(folder + QStringLiteral("/instance.lock"));
    m_lockFd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (m_lockFd < 0 || ::flock(m_lockFd, LOCK_EX) != 0) {
        if (error) {
            *error = QStringLiteral("cannot lock the instance folder");
        }
        return false;
    }
    if (sendToInstance(m_socketPath, message, 5000)) {
        ::flock(m_lockFd, LOCK_UN);
        return false;
    }
    // Nobody answers: a socket file left by an ended instance goes.
    QLocalServer::removeServer(m_socketPath);
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    const bool listening = m_server->listen(m_socketPath);
    ::flock(m_lockFd, LOCK_UN);
    if (!listening) {
        if (error) {
            *error = m_server->errorString();
        }
        m_server.reset();
        return false;
    }
    connect(m_server.get(), &QLocalServer::newConnection, this, &TervioApplication::onNewConnection);
    return true;
}

void TervioApplication::onNewConnection() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer]() {
            *buffer += socket->readAll();
            const int end = buffer->indexOf('\n');
            if (end < 0) {
                if (buffer->size() >= kMaxMessageBytes) {
                    socket->abort();
                }
                return;
            }
            const QString message = QString::fromUtf8(buffer->left(end));
            buffer->clear();
            socket->write(kAck);
            socket->flush();
            // Handed on once this handler has returned: what the message starts may ask the user,
            // and the socket is gone as soon as the other start has read the answer.
            QMetaObject::invokeMethod(
                this, [this, message]() { emit messageReceived(message); }, Qt::QueuedConnection);
        });
    }
}
