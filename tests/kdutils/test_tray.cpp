// The tray button finder against a private session bus with a tray registry and an item of the
// test's own.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QObject>
#include <QProcess>
#include <QThread>

#include <memory>

#include "kdutils/TrayAct.h"

struct TrayPixmap {
    int width = 0;
    int height = 0;
    QByteArray data;
};
struct TrayToolTip {
    QString iconName;
    QList<TrayPixmap> pixmaps;
    QString title;
    QString description;
};
Q_DECLARE_METATYPE(TrayPixmap)
Q_DECLARE_METATYPE(TrayToolTip)

QDBusArgument& operator<<(QDBusArgument& arg, const TrayPixmap& p) {
    arg.beginStructure();
    arg << p.width << p.height << p.data;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, TrayPixmap& p) {
    arg.beginStructure();
    arg >> p.width >> p.height >> p.data;
    arg.endStructure();
    return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const TrayToolTip& t) {
    arg.beginStructure();
    arg << t.iconName << t.pixmaps << t.title << t.description;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, TrayToolTip& t) {
    arg.beginStructure();
    arg >> t.iconName >> t.pixmaps >> t.title >> t.description;
    arg.endStructure();
    return arg;
}

class TestWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    QStringList items() const { return registered; }
    QStringList registered;
};

class TestItem : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(TrayToolTip ToolTip READ toolTip)
public:
    QString title() const { return m_title; }
    TrayToolTip toolTip() const { return m_toolTip; }
    QString m_title;
    TrayToolTip m_toolTip;
};

namespace {

// A session bus of the test's own (dbus-daemon), stopped at the end.
class PrivateBus {
public:
    PrivateBus() {
        m_daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (m_daemon.waitForStarted(30000) && m_daemon.waitForReadyRead(30000)) {
            m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        }
    }
    ~PrivateBus() {
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(30000)) {
            m_daemon.kill();
            m_daemon.waitForFinished(30000);
        }
    }
    QString address() const { return m_address; }

private:
    QProcess m_daemon;
    QString m_address;
};

class Tray : public ::testing::Test {
protected:
    void SetUp() override {
        qDBusRegisterMetaType<TrayPixmap>();
        qDBusRegisterMetaType<QList<TrayPixmap>>();
        qDBusRegisterMetaType<TrayToolTip>();
        ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
        // The registry and the item answer from a thread of their own while the finder's calls
        // block the test's thread.
        server.start();
        watcher->moveToThread(&server);
        item->moveToThread(&server);
        client = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(bus.address(), "client"));
        ASSERT_TRUE(client->isConnected());
    }
    void TearDown() override {
        for (const char* name : {"client", "watcher", "item"}) {
            QDBusConnection::disconnectFromBus(name);
        }
        server.quit();
        server.wait();
    }

    void startWatcher(const QStringList& items) {
        watcher->registered = items;
        QDBusConnection c = QDBusConnection::connectToBus(bus.address(), "watcher");
        ASSERT_TRUE(
            c.registerObject("/StatusNotifierWatcher", watcher.get(), QDBusConnection::ExportAllProperties));
        ASSERT_TRUE(c.registerService("org.kde.StatusNotifierWatcher"));
    }
    // Registers the item and returns its name for the registry.
    QString startItem() {
        QDBusConnection c = QDBusConnection::connectToBus(bus.address(), "item");
        EXPECT_TRUE(
            c.registerObject("/StatusNotifierItem", item.get(), QDBusConnection::ExportAllProperties));
        return c.baseService() + "/StatusNotifierItem";
    }
    bool find(const QString& text) { return kdTrayAct::isInStatusNotifierItems(*client, text); }

    PrivateBus bus;
    QThread server;
    std::unique_ptr<TestWatcher> watcher = std::make_unique<TestWatcher>();
    std::unique_ptr<TestItem> item = std::make_unique<TestItem>();
    std::unique_ptr<QDBusConnection> client;
};

TEST_F(Tray, FindsTheTextsOfRegisteredItems) {
    item->m_title = "Tervio";
    item->m_toolTip.iconName = "tervio";
    item->m_toolTip.pixmaps = {TrayPixmap{1, 1, QByteArray(4, '\xff')}};
    item->m_toolTip.title = QString::fromUtf8("Tervio - 同步完成");
    item->m_toolTip.description = QString(130, QLatin1Char('a')) + "TAIL";
    const QString name = startItem();
    EXPECT_FALSE(find("Tervio"));  // no registry on the bus yet
    // An item that has gone away is passed over.
    startWatcher({":1.9999/StatusNotifierItem", name});

    struct Case {
        const char* text;
        bool found;
    };
    const Case cases[] = {
        {"同步完成", true},  // tool tip title
        {"aaaa", true},      // tool tip description
        {"Tervio", true},    // title
        {"tervio", false},   // letter case counts
        {"TAIL", false},     // beyond the shown 130 characters
        {"not shown", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.found, find(QString::fromUtf8(c.text)));
    }
}

TEST_F(Tray, NoRegistryOrNoBusIsFalse) {
    item->m_title = "Tervio";
    startItem();
    EXPECT_FALSE(find("Tervio"));
    // No bus: a connection by a name that was never connected. (A failed connectToBus left a
    // teardown in Qt's D-Bus thread that could crash the process at its exit under load.)
    const QDBusConnection none(QStringLiteral("none"));
    ASSERT_FALSE(none.isConnected());
    EXPECT_FALSE(kdTrayAct::isInStatusNotifierItems(none, "Tervio"));
}

}  // namespace

#include "test_tray.moc"
