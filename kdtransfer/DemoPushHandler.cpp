/*
 * Turns the items of a push channel into connection stamps and Qt signals for a screen-sharing
 * demo. The base class hands each item to applyItem, which sorts it by connection id and type and
 * passes demo notices on to applyDemoNotice; that one searches the text for keywords and emits the
 * matching signal through emitAfterAnswer. The process shares one instance, which is shut down
 * together with the Qt application.
 */
#include "kdtransfer/DemoPushHandler.h"

#include <QCoreApplication>

#include "kdtransfer/CNginXPushHandler.h"

namespace {

// The decimal number in |text| (surrounding spaces allowed), 1 to 100000; 0 otherwise.
int screenDimension(const QString& text) {
    const QString t = text.trimmed();
    // Six characters are enough for 100000 and keep toInt from overflowing. A plain "0" gives 0
    // too, so callers treat it like bad text.
    if (t.isEmpty() || t.size() > 6) {
        return 0;
    }
    for (QChar c : t) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return 0;
        }
    }
    const int v = t.toInt();
    return v <= 100000 ? v : 0;
}

}  // namespace

PushServerUrl DemoPushHandler::ServerURL{defaultPushServerUrl()};

DemoPushHandler& DemoPushHandler::getInstance() {
    static DemoPushHandler instance;
    // The static makes the registration happen once. Qt runs the routine while QCoreApplication is
    // being destroyed, ahead of the usual destruction of statics.
    static const bool cleanupRegistered = [] {
        qAddPostRoutine([] { DemoPushHandler::getInstance().shutdown(); });
        return true;
    }();
    (void)cleanupRegistered;
    return instance;
}

DemoPushHandler::DemoPushHandler(QObject* parent) : CPushChannelBase(parent) {}

DemoPushHandler::~DemoPushHandler() = default;

QString DemoPushHandler::serverUrl() const {
    return ServerURL.value();
}

const char* DemoPushHandler::logCategory() const {
    return "DemoPushHandler";
}

QString DemoPushHandler::pollNick() const {
    return cidString();
}

void DemoPushHandler::stopListen() {
    abortPending();
}

void DemoPushHandler::applyItem(const PushItem& item, qint64 now) {
    // An item without an id counts as the user's own.
    const qint64 cid = item.hasCid ? item.cid : m_userId;
    if (cid != m_userId) {
        updatePushTime(cid, now);
        return;
    }
    if (!item.hasType || applyStampItem(item, now)) {
        return;
    }
    if (item.type == 2) {
        updatePushTime(m_userId, now);
    } else if (item.type == 256 && item.contentKind == PushItem::Content::Text) {
        applyDemoNotice(item.content);
    }
}

void DemoPushHandler::applyDemoNotice(const QString& content) {
    // Text such as "reportResolution{resolution-width:1920,resolution-height:1080}" gives
    // ScreenSizeChange(1920, 1080). The width ends at the next comma and the height at the next
    // closing brace; if a part is absent or not a valid number, the notice is dropped without a
    // signal.
    if (content.contains(QLatin1String("reportResolution"))) {
        static const QString widthKey = QStringLiteral("resolution-width:");
        static const QString heightKey = QStringLiteral("resolution-height:");
        const int w = content.indexOf(widthKey);
        if (w < 0) {
            return;
        }
        const int wStart = w + widthKey.size();
        const int comma = content.indexOf(QLatin1Char(','), wStart);
        const int h = content.indexOf(heightKey);
        if (comma < 0 || h < 0) {
            return;
        }
        const int hStart = h + heightKey.size();
        const int brace = content.indexOf(QLatin1Char('}'), hStart);
        if (brace < 0) {
            return;
        }
        const int width = screenDimension(content.mid(wStart, comma - wStart));
        const int height = screenDimension(content.mid(hStart, brace - hStart));
        if (width == 0 || height == 0) {
            return;
        }
        emitAfterAnswer([this, width, height] { emit ScreenSizeChange(width, height); });
    } else if (content.contains(QLatin1String("createDemoSessionSuccess"))) {
        emitAfterAnswer([this] { emit connectScreenDeviceSuccess(); });
    } else if (content.contains(QLatin1String("closeDemoSessionSuccess"))) {
        emitAfterAnswer([this] { emit closeDemoSessionSignal(); });
    }
}
