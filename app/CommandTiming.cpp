/*
 * Times a run of blocking service calls in the client's sync thread, then ends the client. Arming
 * only connects to the worker's syncFinished; its first emission queues the measurement on the
 * worker, which in turn queues onQuit on the core. The queued steps refer to the core, so it has
 * to outlive them.
 */
#include "CommandTiming.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QtGlobal>
#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include "kdsync/core/CKdCore.h"
#include "kdsync/sync/CKdSyncThread.h"
#include "kdtvsdk/TervioAPI.h"

namespace kdhost {

void armCommandTiming(CKdCore& core) {
    bool ok = false;
    const int count = qEnvironmentVariableIntValue("TERVIO_TIME_COMMANDS", &ok);
    // Unset, not a number, zero or negative: the client runs as usual.
    if (!ok || count <= 0) {
        return;
    }
    // Shared, since the connection's lambda outlives this call. exchange returns the old value, so
    // only the first syncFinished gets past it.
    auto fired = std::make_shared<std::atomic<bool>>(false);
    CKdSyncThread* worker = &core.syncWorker();
    // The commands go out from the sync thread once the loop's turn that found all synced is over
    // (the tray has its "all synced" by then).
    QObject::connect(worker, &CKdSyncThread::syncFinished, worker, [&core, worker, count, fired]() {
        if (fired->exchange(true)) {
            return;
        }
        QMetaObject::invokeMethod(
            worker,
            [&core, count]() {
                TervioAPI& api = TervioAPI::getInstance();
                std::vector<double> times;
                times.reserve(size_t(count));
                int failures = 0;
                qint64 stamp = 0;
                for (int i = 0; i < count; ++i) {
                    QElapsedTimer t;
                    t.start();
                    if (api.getServerTimestamp(0, stamp) != 0) {
                        ++failures;
                    }
                    // A failed call is timed too, keeping count entries in the list. 1234500 ns
                    // becomes 1.2345 ms.
                    times.push_back(double(t.nsecsElapsed()) / 1e6);
                }
                if (failures > 0) {
                    std::printf("command-failures: %d\n", failures);
                }
                std::printf("command-times-ms:");
                for (double ms : times) {
                    std::printf(" %.4f", ms);
                }
                std::printf("\n");
                std::fflush(stdout);
                QMetaObject::invokeMethod(
                    &core, [&core]() { core.onQuit(); }, Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
    });
}

}  // namespace kdhost
