#include "Xvfb.h"

#include <gtest/gtest.h>

namespace sstest {

Xvfb::Xvfb(int width, int height, int depth) : m_process(std::make_unique<QProcess>()) {
    // -displayfd: the server picks a free display and writes its number when it is ready.
    m_process->start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-screen", "0",
                                              QStringLiteral("%1x%2x%3").arg(width).arg(height).arg(depth),
                                              "-nolisten", "tcp", "-br", "-noreset"});
    if (!m_process->waitForStarted(120000)) {
        ADD_FAILURE() << "Xvfb did not start";
        return;
    }
    QByteArray out;
    while (!out.contains('\n')) {
        if (!m_process->waitForReadyRead(120000)) {
            ADD_FAILURE() << "Xvfb named no display: " << m_process->readAllStandardError().toStdString();
            return;
        }
        out += m_process->readAllStandardOutput();
    }
    m_display = QStringLiteral(":") + QString::fromLatin1(out.trimmed());
}

Xvfb::~Xvfb() {
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(10000)) {
            m_process->kill();
            m_process->waitForFinished(10000);
        }
    }
}

}  // namespace sstest
