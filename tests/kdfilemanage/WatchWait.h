#pragma once

#include <QElapsedTimer>
#include <QTest>

#include "kdfilemanage/FileManage.h"

namespace kdtest {

// Generous: the machine may be busy.
constexpr int kWatchTimeoutMs = 30000;

// Waits until the stamp stays still for a moment, so that late events of an earlier step do not
// count for the next one. Only meaningful while no fallback stamping runs.
inline void settle(FileManage& fm, qint64& lastSeen) {
    QElapsedTimer quiet, total;
    quiet.start();
    total.start();
    while (quiet.elapsed() < 250 && total.elapsed() < kWatchTimeoutMs) {
        QTest::qWait(25);
        if (fm.isModified(lastSeen))
            quiet.restart();
    }
}

// True when the stamp moves past |lastSeen| within the time-out; then settles.
inline bool waitForChange(FileManage& fm, qint64& lastSeen) {
    if (!QTest::qWaitFor([&] { return fm.isModified(lastSeen); }, kWatchTimeoutMs))
        return false;
    settle(fm, lastSeen);
    return true;
}

}  // namespace kdtest
