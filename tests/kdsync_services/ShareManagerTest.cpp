// The network-disk share manager with the recording connection table and devcloud's plug-in pages
// and probe listener; one run through the gio layer with a stand-in gio program.

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QThread>
#include <memory>
#include <mutex>

#include "ServicesFixture.h"
#include "kdsync/core/netdisk/kdPluginManage.h"
#include "platform/log/kdLog.h"
#include "platform/log/kdSecrets.h"
#include "platform/netdrive/NetConnections.h"
#include "platform/registry/Registry.h"

namespace kdtest {
namespace {

// The doubled backslashes are C++ escapes; the value itself is \\share.test\personal.
const QString kPersonal = QStringLiteral("\\\\share.test\\personal");
const QString kGroup = QStringLiteral("\\\\share.test\\group");

// Runs a kdPluginManage on a fake connection table and a file registry, while its requests go to
// devcloud. Pauses are recorded in waits instead of slept, so minutes of retries pass at once, and
// onWait lets a test change the table in the middle of a pause. Tests that need other options set
// them before make().
class ShareManagerTest : public ServicesTest {
protected:
    ShareManagerTest() : registry(dir.mkdir("registry")) {
        kdnet::setNetConnections(&fake);
        kdreg::setRegistry(&registry);
        loginBob();
        setPlugins(1, "s3cret");
        options.personalShare = kPersonal;
        options.groupShare = kGroup;
        options.wait = [this](int ms) {
            waits << ms;
            if (onWait) {
                onWait(ms);
            }
        };
        options.probeHost = QStringLiteral("127.0.0.1");
        // The server picks the port, so it has to be open before the manager is told where to
        // probe.
        options.probePort = openProbe();
        options.openShare = [this](const QString& share) {
            opened << share;
            return true;
        };
    }
    ~ShareManagerTest() override {
        // The manager goes first, while the table and the registry are still installed. Left to
        // member destruction, it would also outlive waits, onWait, trayStates and opened, which
        // are declared after it and which its callbacks write to.
        manager.reset();
        kdnet::setNetConnections(nullptr);
        kdreg::setRegistry(nullptr);
    }

    // Status 1 leads to both drives, status 0 to the group drive alone. A null password leaves the
    // key out of the request altogether, which is how a test describes a service that has no
    // password to give; an empty but non-null one would be sent.
    void setPlugins(int status, const QString& password) {
        QJsonObject spec{
            {"userId", kBob},
            {"plugins", QJsonArray{QJsonObject{{"pluginName", "DISK_DRIVE"},
                                               {"spaceId", kBob},
                                               {"pluginType", 1},
                                               {"createTime", 0},
                                               {"modifiedTime", 0},
                                               {"status", status},
                                               {"features", "{\"diskName\":\"d\",\"maxQuota\":1}"}}}}};
        if (!password.isNull()) {
            spec.insert("password", password);
        }
        int code = 0;
        cloud.control("POST", "/_control/plugins", spec, &code);
        ASSERT_EQ(code, 200);
    }
    // With port 0 the server chooses a port and returns it; with a number it is asked for that
    // one, so that a manager already built can find the probe again.
    int openProbe(int port = 0) {
        return cloud.control("POST", "/_control/probe", QJsonObject{{"open", true}, {"port", port}})
            .object()
            .value("port")
            .toInt();
    }
    void closeProbe() { cloud.control("POST", "/_control/probe", QJsonObject{{"open", false}}); }

    // The new manager is constructed before the assignment destroys the previous one, so the two
    // exist together for a moment. The tray signal is connected last, which means states emitted
    // during construction are not recorded. With the manager as context object, the connection
    // ends with it.
    kdPluginManage& make() {
        manager = std::make_unique<kdPluginManage>(options);
        manager->setSmbAccount(QStringLiteral("bob"));
        QObject::connect(manager.get(), &kdPluginManage::UpdateTraySubMenuSignal, manager.get(),
                         [this](traySubMenuUpdate s) { trayStates << int(s); });
        return *manager;
    }
    // One cycle: plug-in request, password request, mapping; the tray state it ended with.
    int cycle() {
        // The count is taken before the slot runs, so a state emitted during the call counts too,
        // and so does one equal to the state before it. -99 stands for no state at all.
        const int before = trayStates.size();
        manager->onGetPluginSlot();
        EXPECT_TRUE(waitUntil([&]() { return trayStates.size() > before; }));
        return trayStates.isEmpty() ? -99 : trayStates.last();
    }
    // Follows the order of the table, so comparing with an expected list checks the order of
    // mapping as well as the letters.
    QStringList mapped() {
        QStringList out;
        for (const kdnet::NetConnection& c : fake.connections()) {
            out << c.localName + " " + c.remoteName;
        }
        return out;
    }

    kdnet::FakeNetConnections fake;
    kdreg::FileRegistry registry;
    PluginManageOptions options;
    std::unique_ptr<kdPluginManage> manager;
    QList<int> waits;
    std::function<void(int)> onWait;
    QList<int> trayStates;
    QStringList opened;
};

TEST_F(ShareManagerTest, DriveLettersAndTheTrayFollowThePlugIn) {
    struct Case {
        QStringList localDrives;
        int status;
        QStringList mapped;
        int tray;
    };
    // The letters are tried in the order Y:, Z:, X:, personal share first. With Y: taken locally,
    // personal gets Z: and group X:; with Z: taken, they get Y: and X:. Status 0 drops the
    // personal share, so group moves up to Y:.
    const Case cases[] = {
        {{"C:"}, 1, {"Y: " + kPersonal, "Z: " + kGroup}, TraySmbBoth},
        {{"C:", "Y:"}, 1, {"Z: " + kPersonal, "X: " + kGroup}, TraySmbBoth},
        {{"C:", "Z:"}, 1, {"Y: " + kPersonal, "X: " + kGroup}, TraySmbBoth},
        {{"C:"}, 0, {"Y: " + kGroup}, TraySmbGroupOnly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.localDrives.join(',').toStdString() + " status " + std::to_string(c.status));
        fake.setLocalDrives(c.localDrives);
        // Mappings of the previous case are removed before the next manager is made, because a
        // manager takes over the ones it finds at start.
        for (const kdnet::NetConnection& conn : fake.connections()) {
            fake.cancel(conn.localName, true);
        }
        setPlugins(c.status, "s3cret");
        make();
        EXPECT_EQ(cycle(), c.tray);
        EXPECT_EQ(mapped(), c.mapped);
        EXPECT_EQ(manager->failureCount(), 0);
        // The account is the share user; the password never shows in the layer's record.
        EXPECT_TRUE(fake.calls().filter("add ").first().endsWith("user=bob"))
            << fake.calls().join('\n').toStdString();
        EXPECT_FALSE(fake.calls().join('\n').contains("s3cret"));
    }
    // Opening a drive opens its share; only a mapped one.
    EXPECT_TRUE(manager->openGroupDrive());
    // The last case ran with status 0, so only the group share has a drive; the personal call
    // fails and adds nothing to opened.
    EXPECT_FALSE(manager->openPersonalDrive());
    EXPECT_EQ(opened, QStringList{kGroup});
}

// The share password never reaches the log: a line that holds it while it is known is blanked.
TEST_F(ShareManagerTest, TheSharePasswordIsKeptOutOfTheLogWhileKnown) {
    // Installed before the manager exists, so the lines logged during the whole cycle are searched
    // too, not just the one written below.
    kdLog::MemoryCapture capture;
    make();
    EXPECT_EQ(cycle(), TraySmbBoth);
    kdLog::log("kdsync", 600, "%s", "mapped with s3cret");
    ASSERT_FALSE(capture.lines().empty());
    for (const kdLog::Line& line : capture.lines()) {
        EXPECT_EQ(line.message.find("s3cret"), std::string::npos) << line.message;
    }
    // The mask has eight characters where the password has six, so it does not give away the
    // length.
    EXPECT_TRUE(capture.contains("mapped with ********"));
    manager.reset();
    // The password counts as held only as long as the manager lives; destroying the manager has to
    // release it.
    EXPECT_FALSE(kdLog::heldSecrets().contains("s3cret"));
}

// No cycle runs here: the clean-up happens within make(). Y: and X: both point at the personal
// share, and the one found first, Y:, is kept while X: is disconnected, followed by a single pause
// of 2000 ms. M: belongs to neither share and is left alone.
TEST_F(ShareManagerTest, ASecondMappingOfAShareFoundAtStartIsDisconnected) {
    fake.seed({"Y:", kPersonal, true});
    fake.seed({"X:", kPersonal, true});
    fake.seed({"W:", kGroup, true});
    fake.seed({"M:", "\\\\share.test\\users-own", true});
    make();
    EXPECT_EQ(manager->personalDrive(), "Y:");
    EXPECT_EQ(manager->groupDrive(), "W:");
    EXPECT_EQ(mapped(), (QStringList{"Y: " + kPersonal, "W: " + kGroup, "M: \\\\share.test\\users-own"}));
    EXPECT_EQ(waits, QList<int>{2000});
    // At log-off only the client's own mappings go.
    manager->disconnectAllDrives();
    EXPECT_EQ(mapped(), QStringList{"M: \\\\share.test\\users-own"});
    EXPECT_TRUE(manager->personalDrive().isEmpty());
}

TEST_F(ShareManagerTest, FailuresAreRetriedEveryFiveSecondsThenEveryTenMinutes) {
    make();
    ASSERT_EQ(cycle(), TraySmbBoth);
    QList<int> disconnectedAt;
    // Two mappings exist after the cycle, so fewer than two during a pause means that this failure
    // made the manager disconnect. The count at that moment is noted and both are put back, so
    // that the next disconnection can be seen as well. The failure is counted before the pause:
    // the fifth call already reads 5.
    onWait = [&](int) {
        if (fake.connections().size() < 2) {
            disconnectedAt << manager->failureCount();
            fake.seed({"Y:", kPersonal, true});
            fake.seed({"Z:", kGroup, true});
        }
    };
    // Drops the pauses of the first cycle, so that the list below holds those of the failures
    // alone.
    waits.clear();
    for (int i = 1; i <= 61; ++i) {
        manager->retryAfterFailure(53);
    }
    // Failures 1 to 60 pause 5000 ms each, five minutes in total, and each fifth one disconnects
    // the drives. Failure 61 does not pause; it starts the single-shot timer of 600000 ms instead.
    EXPECT_EQ(waits, QList<int>() << QVector<int>(60, 5000).toList());
    EXPECT_EQ(disconnectedAt, (QList<int>{5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60}));
    EXPECT_TRUE(manager->retryTimer().isActive());
    EXPECT_EQ(manager->retryTimer().interval(), 600000);
    EXPECT_TRUE(manager->retryTimer().isSingleShot());
    // Result 0 means success and sets the count back from 61 to 0.
    manager->retryAfterFailure(0);
    EXPECT_EQ(manager->failureCount(), 0);
}

TEST_F(ShareManagerTest, TheLongPauseEndsInANewCycle) {
    // Shortens the ten minutes to 10 ms; it has to be set before make() hands the options over.
    options.retryTimerMs = 10;
    make();
    for (int i = 1; i <= 61; ++i) {
        manager->retryAfterFailure(53);
    }
    // Only the timer is left to start a cycle.
    QCoreApplication::removePostedEvents(manager.get(), QEvent::MetaCall);
    // The timer can fire only once the event loop runs, so it is still pending here even at 10 ms.
    ASSERT_TRUE(manager->retryTimer().isActive());
    const int before = cloud.counters().value("byPath").toObject().value("/api/user/info").toInt();
    ASSERT_TRUE(waitUntil([&]() { return !trayStates.isEmpty(); }));
    EXPECT_EQ(trayStates, QList<int>{TraySmbBoth});
    // Exactly one more request shows that the timer started one cycle and that no leftover retry
    // started another.
    EXPECT_EQ(cloud.counters().value("byPath").toObject().value("/api/user/info").toInt(), before + 1);
    EXPECT_EQ(manager->failureCount(), 0);
}

TEST_F(ShareManagerTest, ReachabilityOfTheShareServer) {
    fake.seed({"M:", "\\\\share.test\\users-own", true});
    make();
    ASSERT_EQ(cycle(), TraySmbBoth);
    QSignalSpy retry(manager.get(), &kdPluginManage::retryAtOnceSignal);

    // Reachable and still reachable: a drive the user disconnected is forgotten and mapped again.
    fake.cancel("Z:", true);
    // The check notices that Z: is gone from the table, forgets the letter and emits the retry
    // signal once. The mapping itself follows in the event loop, hence the wait below.
    manager->onCheckSMBHostReachableSlot();
    EXPECT_TRUE(manager->groupDrive().isEmpty());
    EXPECT_EQ(manager->personalDrive(), "Y:");
    EXPECT_EQ(retry.size(), 1);
    ASSERT_TRUE(waitUntil([&]() { return !manager->groupDrive().isEmpty(); }));

    // Reachable -> unreachable: everything of ours disconnected, the tray says so.
    const int port = options.probePort;
    closeProbe();
    trayStates.clear();
    // Started by hand so that there is a running timer to stop; otherwise the check for an
    // inactive one would prove nothing.
    manager->retryTimer().start();
    manager->onCheckSMBHostReachableSlot();
    EXPECT_FALSE(manager->isHostReachable());
    EXPECT_EQ(trayStates, QList<int>{TraySmbUnreachable});
    EXPECT_EQ(mapped(), QStringList{"M: \\\\share.test\\users-own"});
    EXPECT_FALSE(manager->retryTimer().isActive());

    // Answers arriving meanwhile only refresh the tray.
    EXPECT_EQ(cycle(), TraySmbUnreachable);
    EXPECT_EQ(mapped(), QStringList{"M: \\\\share.test\\users-own"});

    // Still unreachable: nothing.
    retry.clear();
    trayStates.clear();
    manager->onCheckSMBHostReachableSlot();
    EXPECT_TRUE(trayStates.isEmpty());
    EXPECT_TRUE(retry.isEmpty());

    // Reachable again: mapped afresh.
    ASSERT_EQ(openProbe(port), port);
    manager->onCheckSMBHostReachableSlot();
    EXPECT_TRUE(manager->isHostReachable());
    EXPECT_EQ(retry.size(), 1);
    // Waits for the final state rather than the first one, since other states may come before it.
    // The three mappings are then the user's M: and the two of the client.
    ASSERT_TRUE(waitUntil([&]() { return !trayStates.isEmpty() && trayStates.last() == TraySmbBoth; }));
    EXPECT_EQ(mapped().size(), 3);
}

TEST_F(ShareManagerTest, NoSuchResourceUnmapsBothDrives) {
    // A password known from before: the tray shows the work in progress.
    make();
    ASSERT_EQ(cycle(), TraySmbBoth);
    // The same manager now gets an answer without a password. It had one before, so it reports
    // preparing, and the missing password is not counted as a failure.
    setPlugins(1, QString());
    EXPECT_EQ(cycle(), TraySmbPreparing);
    EXPECT_TRUE(mapped().isEmpty());
    EXPECT_EQ(manager->failureCount(), 0);

    // Never a password: the tray offers to open network access.
    trayStates.clear();
    // A new manager has no earlier password to remember, so the same answer from the service ends
    // in a different tray state.
    make();
    EXPECT_EQ(cycle(), TraySmbNoAccess);
    EXPECT_TRUE(mapped().isEmpty());
}

TEST_F(ShareManagerTest, AChangedPasswordRemapsEverything) {
    make();
    ASSERT_EQ(cycle(), TraySmbBoth);
    waits.clear();
    // The fake's record of calls keeps growing, so the adds of the first cycle are counted
    // beforehand and subtracted by the comparison.
    const int adds = fake.calls().filter("add ").size();
    setPlugins(1, "n3w-secret");
    EXPECT_EQ(cycle(), TraySmbBoth);
    // Both drives are cancelled before they are added again, with one pause of 3000 ms. That frees
    // their letters, so the shares return to Y: and Z:.
    EXPECT_EQ(waits, QList<int>{3000});
    EXPECT_EQ(fake.calls().filter("cancel ").size(), 2);
    EXPECT_EQ(fake.calls().filter("add ").size(), adds + 2);
    EXPECT_EQ(mapped(), (QStringList{"Y: " + kPersonal, "Z: " + kGroup}));
}

TEST_F(ShareManagerTest, AFailedRequestIsReportedAndRetried) {
    make();
    QSignalSpy status(manager.get(), &kdPluginManage::statusMessageReport);
    cloud.addFault(QJsonObject{{"path", "/api/user/info"}, {"status", 500}});
    manager->onGetPluginSlot();
    ASSERT_TRUE(waitUntil([&]() { return !trayStates.isEmpty(); }));
    EXPECT_EQ(trayStates.last(), TraySmbBoth);
    ASSERT_FALSE(status.isEmpty());
    EXPECT_EQ(status[0][0].toString(), QStringLiteral("无法获取云硬盘信息"));
    // The first pause is the one after the failed request; the retry that followed it led to the
    // tray state checked above.
    EXPECT_EQ(waits.first(), 5000);
}

// The gio layer with a stand-in program: the password reaches it on its input, never in its
// arguments.
TEST_F(ShareManagerTest, MappingThroughGioKeepsThePasswordOffTheCommandLine) {
    const QString record = dir.file("gio.log");
    // Each run of the script appends its arguments on a line marked "args: " and then its standard
    // input on lines marked "input: ", so the record shows by which way the password came. Exit
    // code 0 reports success.
    const QString script = dir.write("gio", QStringLiteral("#!/bin/sh\n"
                                                           "echo \"args: $*\" >> '%1'\n"
                                                           "cat | sed 's/^/input: /' >> '%1'\n"
                                                           "exit 0\n")
                                                .arg(record)
                                                .toUtf8());
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    kdnet::GioNetConnections gio(dir.mkdir("netstate"), script, dir.mkdir("links"));
    kdnet::setNetConnections(&gio);
    make();
    EXPECT_EQ(cycle(), TraySmbBoth);
    const QString log = QString::fromUtf8(readFile(record));
    EXPECT_TRUE(log.contains("args: mount smb://share.test/personal")) << log.toStdString();
    EXPECT_TRUE(log.contains("args: mount smb://share.test/group")) << log.toStdString();
    EXPECT_TRUE(log.contains("input: s3cret"));
    for (const QString& line : log.split('\n')) {
        if (line.startsWith("args:")) {
            EXPECT_FALSE(line.contains("s3cret"));
        }
    }
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(gio.statePath()).constData(), &st), 0);
    // Masking with 0777 drops the file type bits; what remains must allow the owner alone to read
    // and write the state file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(readFile(gio.statePath()).contains("s3cret"));
    manager->disconnectAllDrives();
    // The record is read afresh, because the unmount was appended after the first reading.
    EXPECT_TRUE(QString::fromUtf8(readFile(record)).contains("args: mount -u smb://share.test/personal"));
}

}  // namespace
}  // namespace kdtest

namespace kdtest {
namespace {

// On its own thread, as the core runs it: the GUI thread's calls wait for the manager's thread.
TEST_F(ShareManagerTest, RunsOnThePlugInThread) {
    make();
    QThread pluginThread;
    // An object can be moved only from the thread it currently belongs to, so this happens here,
    // before the plug-in thread starts.
    manager->moveToThread(&pluginThread);
    pluginThread.start();
    // Taken on the plug-in thread, read here under a lock.
    std::mutex mutex;
    QList<int> states;
    // A direct connection runs the lambda on the thread that emits, which is the plug-in thread,
    // while last() reads on this one; the mutex guards states between them.
    QObject::connect(
        manager.get(), &kdPluginManage::UpdateTraySubMenuSignal, manager.get(),
        [&](traySubMenuUpdate s) {
            std::lock_guard<std::mutex> lock(mutex);
            states << int(s);
        },
        Qt::DirectConnection);
    auto last = [&]() {
        std::lock_guard<std::mutex> lock(mutex);
        return states.isEmpty() ? -99 : states.last();
    };
    manager->setSmbAccount(QStringLiteral("bob"));
    // Queued, so the slot runs in the plug-in thread's event loop; a plain call would run it on
    // this thread.
    QMetaObject::invokeMethod(manager.get(), "onGetPluginSlot", Qt::QueuedConnection);
    ASSERT_TRUE(waitUntil([&]() { return last() != -99; }));
    EXPECT_EQ(last(), TraySmbBoth);
    EXPECT_EQ(manager->personalDrive(), "Y:");
    EXPECT_EQ(manager->groupDrive(), "Z:");
    manager->disconnectAllDrives();
    EXPECT_TRUE(mapped().isEmpty());
    EXPECT_TRUE(manager->groupDrive().isEmpty());
    pluginThread.quit();
    ASSERT_TRUE(pluginThread.wait(30000));
    // Destroyed only after its thread has ended, so no event can be delivered to it meanwhile, and
    // before states and mutex, which the connected lambda refers to, go out of scope.
    manager.reset();
}

}  // namespace
}  // namespace kdtest
