#pragma once

// The application object against devcloud: a database on a temporary file, a scripted login, a
// recording tray icon, scripted questions and a recording process starter.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTcpServer>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "common/support/DevCloud.h"
#include "common/support/FreshClock.h"
#include "common/support/TempDir.h"
#include "kddb/SqliteDbAccessor.h"
#include "kdsync/core/CKdCore.h"
#include "kdsync/core/addresses/ServiceAddressTable.h"
#include "kdsync/core/login/ILoginUi.h"
#include "kdsync/core/settings/CoreSettings.h"
#include "kdsync/core/tray/RecordingTrayPresenter.h"
#include "kdsync/screenshare/ScreenShareServices.h"
#include "kdsync/screenshare/SyntheticScreenSource.h"
#include "kdsync/screenshare/VNCControler.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/sync/shell/SharedMemoryForShell.h"
#include "kdsync/ui/UiPrompter.h"
#include "kdtvsdk/TervioAPI.h"
#include "platform/base/SharedMemory.h"

namespace kdtest {

constexpr qint64 kAlice = 4242;

// The real clocks, the monotonic one moved ahead to the next fresh start (the sequence of
// FreshClock): the engine runs on them, and the token refresh guard never refuses the first
// refresh of a test, whatever ran before in this process.
class AheadClock : public kdclock::Clock {
public:
    AheadClock() : m_offset(nextOffset()), m_scope(this) {}
    int64_t systemMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
    int64_t monotonicMs() const override { return m_real.elapsed() + m_offset; }
    void sleepMs(int64_t ms) override { QThread::msleep(unsigned(std::max<int64_t>(ms, 0))); }

private:
    static int64_t nextOffset() {
        FreshClock fresh;
        return fresh.clock().monotonicMs();
    }
    struct Started : QElapsedTimer {
        Started() { start(); }
    } m_real;
    int64_t m_offset;
    kdclock::ScopedClock m_scope;
};

// The password re-check and the wizard, answered from a script.
class ScriptedLoginUi : public ILoginUi {
public:
    ExamResult examAnswer = ExamExit;
    LoginAccount examAccount;  // handed back on ExamAccepted
    std::function<void()> duringExam;
    int examCalls = 0;

    WizardResult wizardResult;  // cancelled unless set
    std::function<void()> duringWizard;
    int wizardCalls = 0;

    ExamResult examUserIdentity(qint64, const QString&, LoginAccount& out) override {
        ++examCalls;
        if (duringExam) {
            duringExam();
        }
        if (examAnswer == ExamAccepted) {
            out = examAccount;
        }
        return examAnswer;
    }
    WizardResult runWizard(const std::vector<UserSettingInfo>&, const QString&) override {
        ++wizardCalls;
        m_running = true;
        if (duringWizard) {
            duringWizard();
        }
        m_running = false;
        return wizardResult;
    }
    bool isWizardRunning() const override { return m_running; }

private:
    bool m_running = false;
};

class RecordingLauncher : public ICoreProcessLauncher {
public:
    struct Start {
        QString program;
        QStringList arguments;
    };
    bool startDetached(const QString& program, const QStringList& arguments) override {
        starts.push_back({program, arguments});
        return true;
    }
    std::vector<Start> starts;
};

// The web-started show of the screen-sharing controller: records what it was asked to start.
class RecordingWebShow : public WebShowControl {
public:
    bool isActive() const override { return m_active; }
    void setUrlPara(const QString& parameter) override { m_parameter = parameter; }
    void start() override {
        shows << m_parameter;
        m_active = true;
    }
    void stop() override { m_active = false; }
    QStringList shows;

private:
    QString m_parameter;
    bool m_active = false;
};

// Hot keys that are only recorded (no key of the test machine's display is grabbed).
class RecordingHotKeys : public HotKeyRegistrar {
public:
    bool registerHotKey(int id, unsigned modifiers, unsigned virtualKey, QString*) override {
        registrations.push_back({id, modifiers, virtualKey});
        return true;
    }
    void unregisterHotKey(int id) override { unregistered << id; }
    struct Registration {
        int id;
        unsigned modifiers;
        unsigned virtualKey;
    };
    std::vector<Registration> registrations;
    QList<int> unregistered;
};

class CoreTest : public ::testing::Test {
protected:
    CoreTest() {
        // A shell block of this test program's own, not the one of a client that may run.
        SharedMemoryForShell::close();
        SharedMemoryForShell::setObjectName(
            kdshm::userObjectName("kdtest-core-" + std::to_string(::getpid())));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(QDir(dir.mkdir("config")).absolutePath()));
        TervioAPI::getInstance();
        pointServiceAt(QStringLiteral("127.0.0.1:%1").arg(cloud.httpPort()));
        kdaddr::setServiceHttps(false);
        cloud.addUser("alice", "pw", kAlice);
        kddb::DbOptions options;
        options.path = dir.file("Kedvault.db");
        options.encrypted = false;
        db = std::make_unique<kddb::SqliteDbAccessor>(options);
        setSyncDB(db.get());
        root = QDir(dir.mkdir("sync")).absolutePath() + "/";
        installers = QDir(dir.mkdir("updates")).absolutePath();
        ::chmod(QFile::encodeName(installers).constData(), 0700);
    }
    ~CoreTest() override {
        core.reset();
        setSyncDB(nullptr);
        TervioAPI::getInstance().backgroundLogin(0, QString(), QString());
    }

    static void pointServiceAt(const QString& host) {
        kdaddr::ServiceHosts hosts = kdaddr::ServiceHosts::defaults();
        hosts.apiHost = hosts.webHost = hosts.pushHost = hosts.verifyHost = hosts.updateHost = host;
        ASSERT_TRUE(kdaddr::applyServiceHosts(hosts));
    }
    // A port on which nothing listens.
    static int closedPort() {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        return server.serverPort();
    }

    // Stores alice as the client leaves her after a login, with fresh tokens (or |tokens|).
    void storeAlice(QJsonObject tokens = QJsonObject(), const QString& syncRoot = QString()) {
        if (tokens.isEmpty()) {
            tokens = cloud.issueTokens("alice");
        }
        kdsettings::CoreSettings settings(db.get());
        GlobalSettingInfo global;
        global.isHttps = false;
        global.curUserID = kAlice;
        global.accessToken = tokens.value("accessToken").toString();
        global.refreshToken = tokens.value("refreshToken").toString();
        ASSERT_EQ(settings.saveGlobalSettingInfo(global), 0);
        UserSettingInfo user;
        user.userID = kAlice;
        user.account = QStringLiteral("alice");
        user.rootDir = syncRoot.isNull() ? root : syncRoot;
        ASSERT_EQ(settings.saveUserSettingInfo(user), 0);
        LoginUserRecord record;
        record.userId = kAlice;
        ASSERT_EQ(settings.saveUserRecord(record), 0);
    }

    GlobalSettingInfo storedGlobal() {
        kdsettings::CoreSettings settings(db.get());
        GlobalSettingInfo global;
        settings.loadGlobalSettingInfo(global);
        return global;
    }

    // |adjust| changes the options before the core is made.
    CKdCore& makeCore(const std::function<void(CKdCoreOptions&)>& adjust = {}) {
        CKdCoreOptions options;
        options.db = db.get();
        options.loginUi = &loginUi;
        options.makeTrayPresenter = [this]() {
            auto presenter = std::make_unique<RecordingTrayPresenter>();
            tray = presenter.get();
            return presenter;
        };
        options.prompter = &prompter;
        // The scripted prompter stands for a person who answers.
        options.attended = true;
        options.configFile = dir.file("config.ini");
        options.installerFolder = installers;
        options.launcher = &launcher;
        // The controller with its own screen-number dialog (over a synthetic screen), a recorded
        // web show and recorded hot keys.
        options.makeScreenShare = [this](const ScreenShareServices& given) {
            screenShareServices = given;
            ScreenShareServices services = given;
            services.hotKeys = hotKeys;
            services.screens = screen->factory();
            webShow = new RecordingWebShow;
            ++screenShareCount;
            return std::make_unique<VNCControler>(services, nullptr,
                                                  std::unique_ptr<WebShowControl>(webShow));
        };
        // Crash reports and feedback in the test's folder; no signal handler in the test program.
        options.services.logFolder = dir.file("logs");
        options.services.crashHandler = false;
        if (adjust) {
            adjust(options);
        }
        core = std::make_unique<CKdCore>(options);
        return *core;
    }

    // Runs the core's event loop; |onLoggedIn| runs once the sync thread runs after the login.
    int runCore(std::function<void()> onLoggedIn = {}) {
        CKdCore& c = *core;
        QTimer poll;
        bool fired = false;
        QObject::connect(&poll, &QTimer::timeout, [&]() {
            if (!fired && c.isSyncRunning()) {
                fired = true;
                if (onLoggedIn) {
                    onLoggedIn();
                }
            }
        });
        poll.start(20);
        return c.run(qApp);
    }

    // Processes events until |ready| holds (at most |limitMs|).
    static bool waitUntil(const std::function<bool()>& ready, int limitMs = 30000) {
        return QTest::qWaitFor(ready, limitMs);
    }

    int oauthRequests() {
        return cloud.counters().value("byPath").toObject().value("/oauth/access_token").toInt();
    }

    // First: every test logs in with the token refresh guard's clock ahead of the tests before.
    AheadClock aheadClock;
    TempDir dir;
    DevCloud cloud;
    std::unique_ptr<kddb::SqliteDbAccessor> db;
    QString root;
    QString installers;
    ScriptedLoginUi loginUi;
    ScriptedUiPrompter prompter;
    RecordingLauncher launcher;
    // The web show of the last controller made (owned by it) and the services it was made with.
    RecordingWebShow* webShow = nullptr;
    ScreenShareServices screenShareServices;
    int screenShareCount = 0;
    std::shared_ptr<RecordingHotKeys> hotKeys = std::make_shared<RecordingHotKeys>();
    std::shared_ptr<SyntheticScreen> screen = std::make_shared<SyntheticScreen>(64, 48);
    RecordingTrayPresenter* tray = nullptr;
    std::unique_ptr<CKdCore> core;
};

}  // namespace kdtest
