/*
 * Gives the pass interfaces their out-of-line destructors and do-nothing defaults, and restarts
 * the program through a queued step that launches the new process before quitting this one.
 */
#include "kdsync/sync/SyncPasses.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QProcess>
#include <QStringList>

ISyncPassHost::~ISyncPassHost() = default;

void ISyncPassHost::reportHeldRemovals(qint64, qint64, qint64, const QString&) {}
void ISyncPassHost::reportHeldRemovalsEnded(qint64) {}

ISyncPasses::~ISyncPasses() = default;

IProcessRestarter::~IProcessRestarter() = default;

void SelfRestarter::rebootProcess() {
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object there is nothing to queue the step on, so the call does
    // nothing.
    if (!app) {
        return;
    }
    // A core operation: carried out on the GUI thread, never on the caller's.
    QMetaObject::invokeMethod(
        app,
        []() {
            QProcess::startDetached(QCoreApplication::applicationFilePath(),
                                    QStringList{QStringLiteral("-delay"), QStringLiteral("1500")});
            QCoreApplication::quit();
        },
        Qt::QueuedConnection);
}
