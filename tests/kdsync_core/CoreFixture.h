#pragma once

// The application object against devcloud: a database on a temporary file, a scripted login, a
// recording tray icon, scripted questions and a recording process starter.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTcpServer>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>

#include "common/support/DevCloud.h"
#include "common/support/TempDir.h"
#include "kddb/SqliteDbAccessor.h"
#include "kdsync/core/CKdCore.h"
#include "kdsync/core/addresses/ServiceAddressTable.h"
#include "kdsync/core/login/ILoginUi.h"
#include "kdsync/core/settings/CoreSettings.h"
#include "kdsync/core/tray/RecordingTrayPresenter.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/ui/UiPrompter.h"
#include "kdtvsdk/TervioAPI.h"

namespace kdtest {

constexpr qint64 kAlice = 4242;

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

class RecordingWebShow : public IWebShowSink {
public:
    void startWebShow(const QString& parameter) override { shows << parameter; }
    QStringList shows;
};

class CoreTest : public ::testing::Test {
protected:
    CoreTest() {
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

    CKdCore& makeCore() {
        CKdCoreOptions options;
        options.db = db.get();
        options.loginUi = &loginUi;
        options.makeTrayPresenter = [this]() {
            auto presenter = std::make_unique<RecordingTrayPresenter>();
            tray = presenter.get();
            return presenter;
        };
        options.prompter = &prompter;
        options.configFile = dir.file("config.ini");
        options.installerFolder = installers;
        options.launcher = &launcher;
        options.webShow = &webShow;
        // Crash reports and feedback in the test's folder; no signal handler in the test program.
        options.services.logFolder = dir.file("logs");
        options.services.crashHandler = false;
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
        QElapsedTimer clock;
        clock.start();
        while (!ready()) {
            if (clock.elapsed() > limitMs) {
                return false;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    int oauthRequests() {
        return cloud.counters().value("byPath").toObject().value("/oauth/access_token").toInt();
    }

    TempDir dir;
    DevCloud cloud;
    std::unique_ptr<kddb::SqliteDbAccessor> db;
    QString root;
    QString installers;
    ScriptedLoginUi loginUi;
    ScriptedUiPrompter prompter;
    RecordingLauncher launcher;
    RecordingWebShow webShow;
    RecordingTrayPresenter* tray = nullptr;
    std::unique_ptr<CKdCore> core;
};

}  // namespace kdtest
