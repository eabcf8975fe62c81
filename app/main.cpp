// The host program of the client.
//
//   tervio [-h|--help] [-v|--version] [-delay MS] [--data-dir DIR] [--account NAME]
//          [--password-file FILE|-] [--sync-root DIR] [--held-deletions remove|keep] [ADDRESS]
//
// An option's value follows it either as the next argument or after '=' (--data-dir=DIR).
//
// One instance per user: a second start hands "activate!" (or ADDRESS, a screen-show request, or
// the answer of --held-deletions) to the running one and ends with 0. "-delay MS" waits that long first (the
// restart of a running client). The data (database, logs) live in $XDG_DATA_HOME/tervio; --data-dir (or
// TERVIO_DATA_DIR) puts them into DIR/tervio instead. Without a desktop at hand (QT_QPA_PLATFORM=offscreen)
// the first login takes the account (--account, TERVIO_ACCOUNT), the sync folder (--sync-root,
// TERVIO_SYNC_ROOT) and a password read from a file or standard input (--password-file,
// TERVIO_PASSWORD_FILE; never from the command line). TERVIO_HTTPS=0 or 1 sets the https switch
// of the settings before the start. The service addresses come from the address settings
// (config file, TERVIO_* variables; see kdsync/core/addresses/ServiceAddressTable.h).
//
// Started from an installed package, the first start of each user runs the installer task for
// that user (see registerThisUser).
//
// TERVIO_TIME_COMMANDS=N is the benchmarks' measuring mode: after the first "all synced" the client
// times N blocking commands from its sync thread, prints the times and ends (app/CommandTiming.h).
//
// The program ends with the client's result: 0, or 773 (5 as a process status) after a log-off
// for a new login; a login without a desktop that failed ends it with 3 and one line on stderr
// (the statuses are listed in the usage text, CommandLine.cpp). SIGTERM and SIGINT end it through
// the client's quit path. At a desktop a session that the service ended leads to the password
// check instead of an end; a lost sync folder without a desktop keeps the login, and the client
// waits for the folder (one line on stderr when it goes and when it is back).

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QSocketNotifier>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QThread>
#include <cstdio>
#include <memory>

#include "CommandLine.h"
#include "CommandTiming.h"
#include "QtTranslations.h"
#include "TervioApplication.h"
#include "kddb/IDBAccessor.h"
#include "kdsync/core/CKdCore.h"
#include "kdsync/core/addresses/ServiceAddressTable.h"
#include "kdsync/core/login/PlainLoginUi.h"
#include "kdsync/core/login/WidgetLoginUi.h"
#include "kdsync/core/settings/CoreSettings.h"
#include "kdsync/sync/SyncDatabase.h"
#include "kdsync/ui/UiPrompter.h"
#include "kdtvsdk/LowDelay.h"
#include "kdtvsdk/TervioSdkSettings.h"
#include "platform/base/PrivateFiles.h"
#include "platform/log/kdLog.h"
#include "platform/sys/FreeMemory.h"
#include "tvInstTask/InstallTask.h"

namespace {

int g_signalPipe[2] = {-1, -1};

void onTerminate(int) {
    const char byte = 1;
    const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
    (void)n;
}

// A restarted client waits until the instance it replaces has gone.
void waitForEarlierInstance(int limitMs) {
    const QString folder = TervioApplication::runtimeFolder();
    if (folder.isEmpty()) {
        return;
    }
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < limitMs) {
        QLocalSocket probe;
        probe.connectToServer(folder + QStringLiteral("/instance.sock"));
        if (!probe.waitForConnected(500)) {
            return;
        }
        probe.abort();
        QThread::msleep(250);
    }
}

// An installed client (the installer task and the extension library in the program's folder)
// runs the installer task for its user when this user's registration is missing or names other
// files: the package's scripts run as root and leave the users' homes alone.
void registerThisUser() {
    const QString folder = QCoreApplication::applicationDirPath();
    const QString task = folder + QStringLiteral("/tvInstTask");
    const QString library = folder + QStringLiteral("/libkdshellext.so");
    if (!QFileInfo(task).isExecutable() || !QFileInfo::exists(library) ||
        kdinst::isRegisteredForUser(kdinst::defaultEnvironment(), library)) {
        return;
    }
    const bool started = QProcess::startDetached(task, QStringList{library});
    kdLog::logText(
        "kdsync", started ? kdLog::KD_INFO : kdLog::KD_ERROR,
        (started ? QStringLiteral("为当前用户运行安装任务：%1") : QStringLiteral("无法运行安装任务：%1"))
            .arg(task));
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts: what a large first sync leaves in the heap is given back once idle.
    kdsys::useOneHeapArena();
    QStringList rawArguments;
    for (int i = 0; i < argc; ++i) {
        rawArguments << QString::fromLocal8Bit(argv[i]);
    }
    // One parse, before the application (and its display) exists: the usage text, the version
    // and an unusable command line are answered without one, and the data folder must be known
    // before anything asks Qt for the standard locations.
    tervio::Options options;
    QString error;
    switch (tervio::parseArguments(rawArguments, options, &error)) {
        case tervio::ParseResult::Help:
            std::fputs(qPrintable(tervio::usageText()), stdout);
            return tervio::kExitOk;
        case tervio::ParseResult::Version:
            std::fputs(qPrintable(tervio::versionText()), stdout);
            return tervio::kExitOk;
        case tervio::ParseResult::Error:
            std::fprintf(stderr, "tervio: %s\n", qPrintable(error));
            return tervio::kExitUsage;
        case tervio::ParseResult::Run:
            break;
    }
    if (!options.dataDir.isEmpty()) {
        // Kept in the environment as well: the client's own restart (which passes only -delay)
        // keeps the same data folder.
        const QByteArray dataHome = QFile::encodeName(QDir(options.dataDir).absolutePath());
        qputenv("TERVIO_DATA_DIR", dataHome);
        qputenv("XDG_DATA_HOME", dataHome);
    }
    TervioApplication app(argc, argv);
    if (options.delayMs > 0) {
        QThread::msleep(unsigned(options.delayMs));
        // Generous: the instance replaced may still be ending on a busy machine.
        waitForEarlierInstance(60000);
    }
    const QString message = !options.heldDeletions.isEmpty()
                                ? tervio::heldDeletionsMessage(options.heldDeletions)
                            : options.address.isEmpty() ? QStringLiteral("activate!")
                                                        : options.address;
    if (!app.becomeInstance(message, &error)) {
        if (!error.isEmpty()) {
            std::fprintf(stderr, "tervio: %s\n", qPrintable(error));
            return tervio::kExitCannotStart;
        }
        if (!options.heldDeletions.isEmpty()) {
            std::fprintf(stderr, "tervio: the answer \"%s\" was handed to the running client\n",
                         qPrintable(options.heldDeletions));
        }
        return tervio::kExitOk;
    }
    if (!options.heldDeletions.isEmpty()) {
        // Only a running client holds deletions to answer.
        std::fprintf(stderr, "tervio: --held-deletions answers the running client, and none runs\n");
        return tervio::kExitCannotStart;
    }

    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) {
        base = QDir::homePath() + QStringLiteral("/.local/share");
    }
    const QString dataFolder = base + QStringLiteral("/tervio");
    if (!kdfs::ensurePrivateFolder(dataFolder) || !kdLog::initialize(dataFolder + QStringLiteral("/logs"))) {
        std::fprintf(stderr, "tervio: cannot prepare the data folder %s\n", qPrintable(dataFolder));
        return tervio::kExitCannotStart;
    }
    // Every connection to the service gets TCP_NODELAY; logged when that cannot be done.
    kdlowdelay::enableForQtNetwork();
    registerThisUser();
    tervio::installQtTranslations(app);
    if (!kdaddr::loadServiceAddresses(&error)) {
        std::fprintf(stderr, "tervio: address settings: %s\n", qPrintable(error));
        return tervio::kExitCannotStart;
    }
    // The service's own authorities are trusted by every request of the process (the API client
    // and the push channels add them themselves; the verification code and the update check
    // take Qt's defaults).
    const QList<QSslCertificate> serviceCas = tervioSdkExtraCaCertificates();
    if (!serviceCas.isEmpty()) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificates(serviceCas);
        QSslConfiguration::setDefaultConfiguration(ssl);
    }
    // The https switch of the settings, when the environment gives it.
    const QByteArray https = qgetenv("TERVIO_HTTPS");
    if (!https.isEmpty()) {
        if (IDBAccessor* db = syncDB()) {
            db->setValue(kdsettings::kKeyIsHttps, QVariant(https != "0"));
        }
    }

    // SIGTERM and SIGINT go through the event loop into the client's quit path.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) {
        return tervio::kExitCannotStart;
    }
    struct sigaction action = {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    PlainLoginUi plainLogin(options.login);
    // Without a desktop nobody answers a question: every question takes its safe answer (the
    // second button: no screen show). A lost sync folder is not asked about then: the client
    // keeps the login and waits for the folder (CKdCore::onRootDirDeleted).
    ScriptedUiPrompter unattended;
    WidgetLoginUi windowLogin;
    CKdCoreOptions coreOptions;
    coreOptions.loginUi = &plainLogin;
    const bool desktop = QGuiApplication::platformName() != QStringLiteral("offscreen");
    coreOptions.attended = desktop;
    if (!desktop) {
        coreOptions.prompter = &unattended;
    } else if (options.login.account.isEmpty()) {
        // A person at the desktop logs in through the wizard and the password check, and a log-off
        // for a new login brings the wizard back (the client starts again).
        coreOptions.loginUi = &windowLogin;
        coreOptions.restartForNewLogin = true;
    }
    CKdCore core(coreOptions);
    QSocketNotifier terminate(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&terminate, &QSocketNotifier::activated, &core, [&core, &terminate]() {
        char byte = 0;
        const ssize_t n = ::read(g_signalPipe[0], &byte, 1);
        (void)n;
        terminate.setEnabled(false);
        kdLog::logText("kdsync", kdLog::KD_INFO, QStringLiteral("收到结束信号，程序退出"));
        core.onQuit();
    });
    kdhost::armCommandTiming(core);
    if (!options.address.isEmpty()) {
        core.setWebOrvaneUrlPara(CKdCore::parseWebShowParameter(options.address));
    }
    const int result = core.run(&app);
    // The client gave up on a login without windows: whoever started it learns why.
    const QString failure = plainLogin.lastFailure();
    if (result == 0 && !failure.isEmpty()) {
        std::fprintf(stderr, "tervio: %s\n", qPrintable(failure));
        return tervio::kExitLoginFailed;
    }
    return result;
}
