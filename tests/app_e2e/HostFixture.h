#pragma once

// The host program `tervio` as a separate process against devcloud, with a stored account and
// a private sync folder, data folder and runtime folder in one temporary folder.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <QUrlQuery>
#include <functional>
#include <memory>
#include <vector>

#include "common/support/DevCloud.h"
#include "common/support/TempDir.h"
#include "common/support/WaitUntil.h"

namespace kdtest {

inline constexpr qint64 kAlice = 4242;
// The log line of the client's "all synced".
inline constexpr char kDone[] = "状态机：进入SyncDone状态";

inline QByteArray md5Hex(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

// The user's files below |folder|, the client's own (the cache folder, the marker and the folder's
// icon settings) left out: relative path -> MD5 of the bytes.
inline QMap<QString, QByteArray> userFiles(const QString& folder) {
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QString base = QDir(folder).absolutePath() + "/";
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = path.mid(base.size());
        if (rel.startsWith(".tervio.cache/") || rel == ".tervio" || rel == "desktop.ini") {
            continue;
        }
        files.insert(rel, md5Hex(readAll(path)));
    }
    return files;
}

inline QString hostBinary() {
    return QString::fromLocal8Bit(qgetenv("KD_BINARY_DIR")) + "/bin/tervio";
}

// Everything of one client and its service; a test fixture below, or one run of many in a test.
class HostEnv {
public:
    HostEnv() : cloud({"--data-dir", QDir(dir.mkdir("cloud")).absolutePath()}) {
        cloud.addUser("alice", "secret-pw", kAlice);
        root = QDir(dir.mkdir("sync")).absolutePath() + "/";
        const QString run = QDir(dir.mkdir("run")).absolutePath();
        ::chmod(QFile::encodeName(run).constData(), 0700);
        passwordFile = dir.write("password", "secret-pw\n");
        ::chmod(QFile::encodeName(passwordFile).constData(), 0600);
        dir.write("config/tervio/config.ini",
                  QStringLiteral("[service]\napiHost=127.0.0.1:%1\nwebHost=127.0.0.1:%1\n")
                      .arg(cloud.httpPort())
                      .toUtf8());
        // Leaks that Qt's offscreen platform and the system libraries keep until the process ends.
        suppressions = dir.write("lsan.supp",
#include "../common/lsan_suppressions.inc"
        );
        env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_RUNTIME_DIR", run);
        env.insert("XDG_CONFIG_HOME", QDir(dir.path() + "config").absolutePath());
        env.insert("TERVIO_DATA_DIR", QDir(dir.mkdir("data")).absolutePath());
        env.insert("TERVIO_HTTPS", "0");
        env.insert("TERVIO_ACCOUNT", "alice");
        env.insert("TERVIO_PASSWORD_FILE", passwordFile);
        env.insert("TERVIO_SYNC_ROOT", root);
        env.insert("LSAN_OPTIONS", "suppressions=" + suppressions);
        logFile = dir.path() + "data/tervio/logs/tervio.log";
    }

    virtual ~HostEnv() {
        for (auto& p : hosts) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(10000);
            }
        }
    }

    QProcess& startHost(const QStringList& args = QStringList(),
                        QProcess::ProcessChannelMode channels = QProcess::MergedChannels) {
        return startHostWith(env, args, channels);
    }

    // Another client on this computer, as a second person's: its own data, runtime and
    // configuration folders in the folder |name|, without a desktop, logged in (when it has no
    // stored login) as |account| with |password| into |syncRoot|. Its log is name/data/tervio/logs.
    QProcessEnvironment otherClientEnv(const QString& name, const QString& account, const QString& password,
                                       const QString& syncRoot) {
        QProcessEnvironment other = env;
        const QString base = QDir(dir.mkdir(name)).absolutePath() + "/";
        const QString run = dir.mkdir(name + "/run");
        ::chmod(QFile::encodeName(run).constData(), 0700);
        const QString passwordPath = dir.write(name + "/password", password.toUtf8() + "\n");
        ::chmod(QFile::encodeName(passwordPath).constData(), 0600);
        dir.write(name + "/config/tervio/config.ini", readAll(dir.path() + "config/tervio/config.ini"));
        other.insert("QT_QPA_PLATFORM", "offscreen");
        other.insert("HOME", base);
        other.insert("XDG_RUNTIME_DIR", run);
        other.insert("XDG_CONFIG_HOME", base + "config");
        other.insert("TERVIO_DATA_DIR", dir.mkdir(name + "/data"));
        other.insert("TERVIO_ACCOUNT", account);
        other.insert("TERVIO_PASSWORD_FILE", passwordPath);
        other.insert("TERVIO_SYNC_ROOT", syncRoot);
        return other;
    }

    QProcess& startHostWith(const QProcessEnvironment& environment, const QStringList& args = QStringList(),
                            QProcess::ProcessChannelMode channels = QProcess::MergedChannels) {
        hosts.push_back(std::make_unique<QProcess>());
        QProcess& p = *hosts.back();
        p.setProcessEnvironment(environment);
        p.setProcessChannelMode(channels);
        if (launcher.isEmpty()) {
            p.start(hostBinary(), args);
        } else {
            p.start(launcher.first(), launcher.mid(1) + QStringList{hostBinary()} + args);
        }
        EXPECT_TRUE(p.waitForStarted(300000));
        return p;
    }

    int countInLog(const QString& text) const {
        QFile f(logFile);
        if (!f.open(QIODevice::ReadOnly)) {
            return 0;
        }
        return f.readAll().count(text.toUtf8());
    }

    static bool waitUntil(const std::function<bool()>& ready, int limitMs = 300000) {
        return kdtest::waitUntil(ready, limitMs);
    }

    // Waits for the first (or |count|-th) "all synced" of the client.
    bool waitDone(int count = 1) {
        return waitUntil([&]() { return countInLog(QString::fromUtf8(kDone)) >= count; });
    }

    // The name of every file of alice's space on the service.
    QStringList serverFiles() {
        return cloud.spaceFileNames(kAlice);
    }

    // |rel| in the sync folder with |data|, its folders made.
    void writeLocal(const QString& rel, const QByteArray& data) {
        const QString path = root + rel;
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(data), data.size());
    }

    void putOnServer(const QString& path, const QString& text) {
        int status = 0;
        cloud.control("POST", "/_control/model/files", {{"space", kAlice}, {"path", path}, {"text", text}},
                      &status);
        ASSERT_EQ(status, 200);
    }

    // |rel| on the service with |data| as another device puts it; the control's HTTP status.
    int putRawOnServer(const QString& rel, const QByteArray& data) {
        QUrlQuery query;
        query.addQueryItem("space", QString::number(kAlice));
        query.addQueryItem("path", "/" + rel);
        int status = 0;
        cloud.controlRaw("POST", "/_control/model/files/raw?" + query.toString(QUrl::FullyEncoded), data,
                         &status);
        return status;
    }

    // Every file of alice's space with a current version: path -> MD5 of that version.
    QMap<QString, QByteArray> serviceFiles() {
        QMap<QString, QByteArray> files;
        for (const auto& f : cloud.spaceTree(kAlice).files) {
            files.insert(f.first, f.second.md5);
        }
        return files;
    }

    // The user's files in the folder and on the service, by path, for a failed test's message.
    std::string bothSides() {
        return ("in the folder: " + QStringList(userFiles(root).keys()).join(' ') +
                "\non the service: " + QStringList(serviceFiles().keys()).join(' '))
            .toStdString();
    }

    // The sequence number of the last request devcloud logged.
    qint64 lastSeq() {
        const QJsonArray log = cloud.requests();
        return log.isEmpty() ? 0 : log.last().toObject().value("seq").toVariant().toLongLong();
    }

    // Sends |signal| to the host and waits for its end; whether it ended.
    static bool signalAndWait(QProcess& p, int signal, int limitMs = 300000) {
        if (p.state() == QProcess::NotRunning) {
            return true;
        }
        ::kill(pid_t(p.processId()), signal);
        return p.waitForFinished(limitMs);
    }

    // Ends the host with SIGKILL, as a crash or a power cut would; whether it ended.
    static bool killHost(QProcess& p) {
        return signalAndWait(p, SIGKILL, 60000);
    }

    // Ends the host with SIGTERM; its exit status.
    static int terminate(QProcess& p) {
        EXPECT_TRUE(signalAndWait(p, SIGTERM));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << p.readAll().toStdString();
        return p.exitCode();
    }

    TempDir dir;
    DevCloud cloud;
    QString root;
    QString passwordFile;
    QString suppressions;
    QString logFile;
    QProcessEnvironment env;
    // A program that starts the host (its arguments before the host's path); none when empty.
    QStringList launcher;
    std::vector<std::unique_ptr<QProcess>> hosts;
};

class HostTest : public ::testing::Test, public HostEnv {};

// A tmpfs mounted for a test, unmounted (lazily: a client may still run on it) when it goes.
class TmpfsMount {
public:
    // Mounts a tmpfs of |megabytes| at |at| (made where missing); problem() says why it is not there.
    TmpfsMount(const QString& at, int megabytes) {
        if (::geteuid() != 0) {
            m_problem = "mounting a tmpfs needs root";
            return;
        }
        QDir().mkpath(at);
        if (QProcess::execute("mount", {"-t", "tmpfs", "-o", QStringLiteral("size=%1m").arg(megabytes),
                                        "tmpfs", at}) != 0) {
            m_problem = "mount -t tmpfs failed here";
            return;
        }
        m_at = QDir(at).absolutePath();
    }
    ~TmpfsMount() {
        if (!m_at.isEmpty()) {
            QProcess::execute("umount", {"-l", m_at});
        }
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    QString problem() const { return m_problem; }
    // Where it is mounted, without a trailing '/'.
    QString path() const { return m_at; }

private:
    QString m_at;
    QString m_problem;
};

}  // namespace kdtest
