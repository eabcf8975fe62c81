/*
 * Supplies the process-wide push channel with its server address and turns received items into
 * local effects. applyItem() first offers a typed item to applyStampItem(), then handles space
 * changes and reset notices itself.
 */
#include "kdtransfer/CNginXPushHandler.h"

#include <QCoreApplication>

#include "kdtvsdk/TervioSdkSettings.h"
#include "kdutils/kdErrorCode.h"
#include "platform/log/kdLog.h"

QString defaultPushServerUrl() {
    const TervioSdkSettings defaults;
    return (defaults.https ? QStringLiteral("https://") : QStringLiteral("http://")) + defaults.apiHost +
           QStringLiteral("/sub");
}

PushServerUrl CNginXPushHandler::ServerURL{defaultPushServerUrl()};

CNginXPushHandler& CNginXPushHandler::getInstance() {
    static CNginXPushHandler instance;
    // The network manager must go before the application object does.
    static const bool cleanupRegistered = [] {
        // Runs while QCoreApplication is being destroyed; the static instance itself lives on
        // until process exit.
        qAddPostRoutine([] { CNginXPushHandler::getInstance().shutdown(); });
        return true;
    }();
    (void)cleanupRegistered;
    return instance;
}

CNginXPushHandler::CNginXPushHandler(QObject* parent) : CPushChannelBase(parent) {}

CNginXPushHandler::~CNginXPushHandler() = default;

QString CNginXPushHandler::serverUrl() const {
    return ServerURL.value();
}

const char* CNginXPushHandler::logCategory() const {
    return "CNginXPushHandler";
}

void CNginXPushHandler::applyItem(const PushItem& item, qint64 now) {
    // A true result from applyStampItem() means the item needs nothing more here.
    if (!item.hasType || applyStampItem(item, now)) {
        return;
    }
    const qint64 cid = item.hasCid ? item.cid : m_userId;
    if (item.type == 2) {
        updatePushTime(cid, now);
    } else if (item.type == 16) {
        qint64 target = 0;
        if (!pushResetTarget(item, target)) {
            kdLog::log(logCategory(), kdLog::KD_WARN, "%s%s%-40s", "", "",
                       "reset notice with an unreadable target ignored");
            return;
        }
        // With own user 7, a target of 0 becomes 7 and passes the next check, while 9 is dropped
        // without a log entry.
        if (target == 0) {
            target = m_userId;
        }
        if (target != m_userId) {
            return;
        }
        kdLog::log(logCategory(), kdLog::KD_WARN, "%s%s%-40s", "", "",
                   QByteArray("reset notice for space " + QByteArray::number(cid)).constData());
        // cid is captured by value, so the lambda does not depend on this call's locals.
        emitAfterAnswer([this, cid] { emit NginXAlertSignal(KD_PUSH_SPACE_RESET, alertParamForSpace(cid)); });
    }
}
