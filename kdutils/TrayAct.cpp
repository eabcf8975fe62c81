/*
 * Looks for a text in the titles and tool tips of the desktop's tray items by asking over D-Bus.
 * The watcher service supplies the list of registered items, each entry is split into service and
 * path, and the item's two properties are then fetched and compared. The calls block one after
 * another on the caller's thread, and nothing is kept between searches. A failed query turns into
 * an empty value, so one broken item does not end the search.
 */
#include "kdutils/TrayAct.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace {

const char* const kWatcherService = "org.kde.StatusNotifierWatcher";
const char* const kWatcherPath = "/StatusNotifierWatcher";
const char* const kItemInterface = "org.kde.StatusNotifierItem";
const char* const kDefaultItemPath = "/StatusNotifierItem";
// A tray item that does not answer within this time is passed over.
constexpr int kCallTimeoutMs = 5000;
// The notification area shows at most this much of an item's text.
constexpr int kShownLength = 130;

// org.freedesktop.DBus.Properties.Get; an invalid QVariant on any failure.
QVariant property(const QDBusConnection& bus, const QString& service, const QString& path, const char* iface,
                  const char* name) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        service, path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << QString::fromLatin1(iface) << QString::fromLatin1(name);
    // Two such calls are made per item, so a silent item can hold the caller for up to 10 seconds.
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return QVariant();
    }
    return reply.arguments().first().value<QDBusVariant>().variant();
}

// The texts of a tool tip (icon name, icon pixmaps, title, description): title and description.
QStringList toolTipTexts(const QVariant& v) {
    if (!v.canConvert<QDBusArgument>()) {
        return QStringList();
    }
    const QDBusArgument arg = v.value<QDBusArgument>();
    // The reads below are fixed to this layout, so the signature has to be checked before the
    // first of them.
    if (arg.currentSignature() != QLatin1String("(sa(iiay)ss)")) {
        return QStringList();
    }
    QString iconName;
    QString title;
    QString description;
    arg.beginStructure();
    arg >> iconName;
    arg.beginArray();
    // The argument is read as a stream: the pixmaps have to be consumed to reach the title behind
    // them.
    while (!arg.atEnd()) {
        int width = 0;
        int height = 0;
        QByteArray bytes;
        arg.beginStructure();
        arg >> width >> height >> bytes;
        arg.endStructure();
    }
    arg.endArray();
    arg >> title >> description;
    arg.endStructure();
    return {title, description};
}

bool shows(const QString& itemText, const QString& text) {
    // Positions 0 to 129 are kept, so a five-letter text is found when it starts at 125 but not at
    // 126.
    return itemText.left(kShownLength).contains(text, Qt::CaseSensitive);
}

}  // namespace

bool kdTrayAct::isInStatusNotifierItems(const QDBusConnection& bus, const QString& text) {
    if (!bus.isConnected()) {
        return false;
    }
    const QVariant items =
        property(bus, kWatcherService, kWatcherPath, kWatcherService, "RegisteredStatusNotifierItems");
    for (const QString& item : items.toStringList()) {
        // "<bus name>" or "<bus name>/<object path>".
        const int slash = item.indexOf(QLatin1Char('/'));
        // ":1.42/a/b" gives service ":1.42" and path "/a/b"; ":1.42" alone gets the default path.
        // An entry starting with '/' has no service and is skipped.
        const QString service = slash < 0 ? item : item.left(slash);
        const QString path = slash < 0 ? QString::fromLatin1(kDefaultItemPath) : item.mid(slash);
        if (service.isEmpty()) {
            continue;
        }
        QStringList texts = toolTipTexts(property(bus, service, path, kItemInterface, "ToolTip"));
        texts << property(bus, service, path, kItemInterface, "Title").toString();
        for (const QString& t : texts) {
            if (shows(t, text)) {
                return true;
            }
        }
    }
    return false;
}

bool kdTrayAct::checkIsinTray(std::wstring text) {
    return isInStatusNotifierItems(QDBusConnection::sessionBus(), QString::fromStdWString(text));
}
