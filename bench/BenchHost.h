// The built client `tervio` as a user runs it, started as a process of its own against the local
// devcloud of the run: without a desktop (offscreen), logged in with an account of devcloud, its
// data, configuration, runtime and sync folders in one folder of the benchmark. The client's
// "all synced" is its log line; its memory and processor time are read from /proc. Header only:
// every .cpp in this folder is a program of its own.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <cstdio>

#include "BenchCloud.h"
#include "BenchTree.h"

namespace kdbench {

// The log line of the client's "all synced".
inline const QByteArray& doneLine() {
    static const QByteArray line = QStringLiteral("状态机：进入SyncDone状态").toUtf8();
    return line;
}

inline QString hostBinary() {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/tervio");
}

inline QString devcloudBinary() {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/devcloud");
}

// A figure of /proc/PID/status ("VmRSS:", "VmHWM:") in kB; -1 when absent.
inline long processStatusKb(qint64 pid, const char* key) {
    return statusFileKb(QStringLiteral("/proc/%1/status").arg(pid), key);
}

// The processor time (user and system) the process |pid| has used so far, in seconds.
inline double processCpuSeconds(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    // The fields after the command name, which is in parentheses and may hold spaces.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(ticks);
}

// One client: its folders under |folder| and the account |account| with |password| on |cloud|.
class Host {
public:
    Host(const Cloud& cloud, const QString& folder, const QString& account, const QString& password)
        : m_folder(folder) {
        const QString run = folder + QStringLiteral("/run");
        QDir().mkpath(run);
        ::chmod(QFile::encodeName(run).constData(), 0700);
        QDir().mkpath(folder + QStringLiteral("/config/tervio"));
        QDir().mkpath(folder + QStringLiteral("/data"));
        syncRoot = folder + QStringLiteral("/sync");
        QDir().mkpath(syncRoot);
        writePrivate(folder + QStringLiteral("/password"), password.toUtf8() + '\n');
        writePrivate(folder + QStringLiteral("/config/tervio/config.ini"),
                     QStringLiteral("[service]\napiHost=127.0.0.1:%1\nwebHost=127.0.0.1:%1\n")
                         .arg(cloud.port)
                         .toUtf8());
        env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_RUNTIME_DIR", run);
        env.insert("XDG_CONFIG_HOME", folder + QStringLiteral("/config"));
        env.insert("TERVIO_DATA_DIR", folder + QStringLiteral("/data"));
        env.insert("TERVIO_HTTPS", "0");
        env.insert("TERVIO_ACCOUNT", account);
        env.insert("TERVIO_PASSWORD_FILE", folder + QStringLiteral("/password"));
        env.insert("TERVIO_SYNC_ROOT", syncRoot);
        m_log = folder + QStringLiteral("/data/tervio/logs/tervio.log");
    }
    ~Host() {
        childProcesses().erase(m_pid);
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Starts the client; the clock of waitDone runs from here.
    void start() {
        m_doneBefore = doneCount();
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(m_folder + QStringLiteral("/client.out"), QIODevice::Append);
        m_clock.start();
        m_process.start(hostBinary(), QStringList());
        if (!m_process.waitForStarted(10000))
            failRun("tervio", "the client does not start: " + hostBinary());
        childProcesses().erase(m_pid);
        m_pid = m_process.processId();
        childProcesses().insert(m_pid);
    }

    // Waits for the client's first "all synced" since its start; the milliseconds from the start,
    // or -1 when it did not come within |limitMs| or the client ended.
    double waitDone(int limitMs) {
        while (doneCount() <= m_doneBefore) {
            if (m_clock.elapsed() > limitMs || m_process.state() == QProcess::NotRunning)
                return -1;
            QThread::msleep(2);
            QCoreApplication::processEvents();
        }
        return double(m_clock.nsecsElapsed()) / 1e6;
    }

    // From now on waitDone waits for the next "all synced" of the running client, timed from here.
    void nextDone() {
        m_doneBefore = doneCount();
        m_clock.start();
    }

    // Waits until the client has ended by itself; its exit code, or -1.
    int waitEnd(int limitMs) {
        if (!m_process.waitForFinished(limitMs) || m_process.exitStatus() != QProcess::NormalExit)
            return -1;
        return m_process.exitCode();
    }

    // Ends the client through its quit path (SIGTERM); its exit code, or -1.
    int terminate() {
        ::kill(pid_t(m_process.processId()), SIGTERM);
        return waitEnd(120000);
    }

    qint64 pid() const { return m_pid; }
    long statusKb(const char* key) const { return processStatusKb(pid(), key); }
    double cpuSeconds() const { return processCpuSeconds(pid()); }
    // What the client wrote on stdout and stderr, all its runs.
    QByteArray output() const {
        QFile f(m_folder + QStringLiteral("/client.out"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QString logFile() const { return m_log; }

    // The whole lines that the log at |path| gained past |offset|, which moves on past them; a line
    // still being written waits in |tail|. A log rotated meanwhile is read again from its start.
    static QByteArray linesSince(const QString& path, qint64& offset, QByteArray& tail) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return QByteArray();
        if (f.size() < offset) {
            offset = 0;
            tail.clear();
        }
        f.seek(offset);
        const QByteArray more = f.readAll();
        offset += more.size();
        const QByteArray text = tail + more;
        const int lastLine = text.lastIndexOf('\n');
        tail = text.mid(lastLine + 1);
        return text.left(lastLine + 1);
    }

    QString syncRoot;
    QProcessEnvironment env;

private:
    static void writePrivate(const QString& path, const QByteArray& data) {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size())
            failRun("tervio", "cannot write " + path);
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }

    // The "all synced" lines of the log so far, read on from where the last call stopped.
    int doneCount() {
        m_done += linesSince(m_log, m_logOffset, m_tail).count(doneLine());
        return m_done;
    }

    QString m_folder;
    QString m_log;
    QProcess m_process;
    qint64 m_pid = 0;
    QElapsedTimer m_clock;
    qint64 m_logOffset = 0;
    QByteArray m_tail;
    int m_done = 0;
    int m_doneBefore = 0;
};

}  // namespace kdbench
