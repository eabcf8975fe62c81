#pragma once

#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "common/support/TempDir.h"
#include "platform/sys/ProcessTools.h"

namespace kdtest {

// A copy of "sleep" under a name no other process on the machine has, so that the tests can
// find and end processes by name without touching anything else. Header only: the suites that
// use it link the platform library themselves.
class PrivateSleepers {
public:
    PrivateSleepers()
        : m_name(QStringLiteral("kdtest_sleep_%1_%2")
                     .arg(::getpid())
                     .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'))) {}
    ~PrivateSleepers() {
        for (auto& p : m_procs) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(30000);
            }
        }
    }
    PrivateSleepers(const PrivateSleepers&) = delete;
    PrivateSleepers& operator=(const PrivateSleepers&) = delete;

    QString name() const { return m_name; }
    std::wstring wideName() const { return m_name.toStdWString(); }

    bool install() {
        const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
        if (sleep.isEmpty() || !QFile::copy(sleep, m_dir.file(m_name))) {
            return false;
        }
        return QFile::setPermissions(m_dir.file(m_name),
                                     QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // Starts one more sleeper and waits until it runs from the private copy.
    QProcess* start() {
        auto proc = std::make_unique<QProcess>();
        proc->start(m_dir.file(m_name), {QStringLiteral("600")});
        if (!proc->waitForStarted(30000)) {
            return nullptr;
        }
        const pid_t pid = static_cast<pid_t>(proc->processId());
        const QString name = m_name;
        if (!QTest::qWaitFor([&] { return kdsys::processExeName(pid) == name; }, 30000)) {
            return nullptr;
        }
        m_procs.push_back(std::move(proc));
        return m_procs.back().get();
    }

private:
    TempDir m_dir;
    QString m_name;
    std::vector<std::unique_ptr<QProcess>> m_procs;
};

}  // namespace kdtest
