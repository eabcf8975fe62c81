/*
 * Runs an event loop that a timer ends after a set interval; exec starts the timer and quit stops
 * it, so each run waits afresh.
 */
#include "kdsync/core/kdMomentLoop.h"

kdMomentLoop::kdMomentLoop(int milliseconds, QObject* parent) : QEventLoop(parent) {
    m_timer.setInterval(milliseconds);
    m_timer.setSingleShot(false);
    connect(&m_timer, &QTimer::timeout, this, &kdMomentLoop::quit, Qt::QueuedConnection);
}

kdMomentLoop::~kdMomentLoop() = default;

int kdMomentLoop::exec(ProcessEventsFlags flags) {
    m_timer.start();
    return QEventLoop::exec(flags);
}

void kdMomentLoop::quit() {
    m_timer.stop();
    QEventLoop::quit();
}
