#pragma once

// Runs the event loop until |ready| holds; false once |limitMs| passed without it. The limit only
// catches a hang: the machine may be loaded (every core busy) and the programs run under a
// sanitizer, so a step of seconds may take minutes.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <functional>

namespace kdtest {

inline bool waitUntil(const std::function<bool()>& ready, int limitMs = 300000) {
    QElapsedTimer clock;
    clock.start();
    while (!ready()) {
        if (clock.elapsed() > limitMs) {
            return false;
        }
        // QProcess learns of its process's end through the event loop.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(30);
    }
    return true;
}

}  // namespace kdtest
