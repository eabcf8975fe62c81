#pragma once

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTest>
#include <memory>

namespace kdtest {

// Another program that holds a file open (a shell that becomes "sleep", keeping descriptor 9),
// with an exclusive flock on it when asked, until release() or the end of the object.
class HeldFile {
public:
    HeldFile() = default;
    ~HeldFile() { release(); }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    // False when the file cannot be held here (no shell or no flock program, or it failed).
    bool hold(const QString& path, bool lock) {
        release();
        const QString sh = QStandardPaths::findExecutable(QStringLiteral("sh"));
        if (sh.isEmpty() || (lock && QStandardPaths::findExecutable(QStringLiteral("flock")).isEmpty())) {
            return false;
        }
        const QString script =
            lock ? QStringLiteral("exec 9<\"$1\" && flock -x 9 && echo held && exec sleep 600")
                 : QStringLiteral("exec 9<\"$1\" && echo held && exec sleep 600");
        m_process = std::make_unique<QProcess>();
        m_process->start(sh, {QStringLiteral("-c"), script, QStringLiteral("sh"), path});
        const bool started =
            m_process->waitForStarted(30000) &&
            QTest::qWaitFor(
                [this]() { return m_process->canReadLine() || m_process->state() == QProcess::NotRunning; },
                30000) &&
            m_process->readLine().trimmed() == "held";
        if (!started) {
            release();
        }
        return started;
    }

    // Ends the program (its descriptor and lock go with it).
    void release() {
        if (m_process) {
            m_process->kill();
            m_process->waitForFinished(30000);
            m_process.reset();
        }
    }

private:
    std::unique_ptr<QProcess> m_process;
};

}  // namespace kdtest
