// The Debian package on the machine that runs the test: cpack makes it from this build folder (or
// KD_PACKAGE_DEB names one), lintian reports no error and no warning in it, dpkg installs it, the
// files are checked where they belong, the client starts from its desktop entry's command against
// devcloud with a home of its own and answers, and dpkg removes and purges the package again,
// leaving none of its files.
//
// It changes the machine, so it runs only as root with dpkg at hand, never while a package of the
// same name is installed that the test did not install itself, and one at a time per machine (a
// lock file); the package is purged at the end whatever happened.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <functional>

#include "common/support/DevCloud.h"
#include "common/support/TempDir.h"

namespace kdtest {
namespace {

const QString kPackage = QStringLiteral(KD_PACKAGE_NAME);
const QString kPrivate = QStringLiteral("/usr/lib/tervio");
const QString kApplications = QStringLiteral("/usr/share/applications");
// Set while the package that this test installed may be on the machine.
const char kMarker[] = "/var/tmp/tervio-package-test.installed";
// In the machine's lock folder, which a restart empties.
const char kLock[] = "/run/lock/tervio-package-test.lock";
const char kDone[] = "状态机：进入SyncDone状态";
// The limit of one step (a tool's run, the client's start, sync and end). It only catches a hang:
// on a machine with every core busy the whole test takes several times its quiet minute, and
// cpack, lintian and the sanitized client slow down the most.
constexpr int kStepLimitMs = 15 * 60 * 1000;

struct Result {
    int code = -1;
    QString out;
};

Result run(const QString& program, const QStringList& args, int limitMs = kStepLimitMs) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    Result r;
    if (!p.waitForStarted(kStepLimitMs)) {
        r.out = program + QStringLiteral(": cannot start");
        return r;
    }
    if (!p.waitForFinished(limitMs)) {
        p.kill();
        p.waitForFinished(10000);
        r.out = program + QStringLiteral(": no end in time\n");
    }
    r.out += QString::fromLocal8Bit(p.readAll());
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

// dpkg, waiting while another dpkg or apt holds the machine's package lock.
Result dpkg(const QStringList& args) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const Result r = run(QStringLiteral("/usr/bin/dpkg"), args);
        if (r.code != 2 || !r.out.contains(QStringLiteral("lock")) || clock.elapsed() > kStepLimitMs)
            return r;
        QThread::msleep(500);
    }
}

// The package's state as dpkg knows it ("install ok installed", ...); empty when it knows none.
QString packageStatus() {
    const Result r = run(QStringLiteral("/usr/bin/dpkg-query"),
                         {QStringLiteral("-W"), QStringLiteral("-f=${Status}"), kPackage});
    return r.code == 0 ? r.out.trimmed() : QString();
}

bool isKnown(const QString& status) {
    return !status.isEmpty() && !status.endsWith(QStringLiteral("not-installed"));
}

// Is there, as the file itself (links not followed)?
bool present(const QString& path) {
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

bool waitUntil(const std::function<bool()>& ready, int limitMs = kStepLimitMs) {
    QElapsedTimer clock;
    clock.start();
    while (!ready()) {
        if (clock.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(30);
    }
    return true;
}

// The value of |key| in the [Desktop Entry] group of the file at |path|.
QString desktopKey(const QString& path, const QString& key) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    bool inGroup = false;
    for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1Char('[')))
            inGroup = line == QStringLiteral("[Desktop Entry]");
        else if (inGroup && line.startsWith(key + QLatin1Char('=')))
            return line.mid(key.size() + 1);
    }
    return QString();
}

// An Exec value as the desktop entry format reads it: the value's escapes, then arguments
// separated by blanks, double quotes with '\' escapes inside; field codes without a file drop out.
QStringList execArguments(const QString& value) {
    QString text;
    for (int i = 0; i < value.size(); ++i) {
        if (value[i] == QLatin1Char('\\') && i + 1 < value.size()) {
            const QChar c = value[++i];
            text += c == QLatin1Char('s') ? QChar(' ') : c == QLatin1Char('n') ? QChar('\n') : c;
        } else {
            text += value[i];
        }
    }
    QStringList args;
    QString arg;
    bool inArg = false, quoted = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == QLatin1Char('\\') && i + 1 < text.size())
                arg += text[++i];
            else if (c == QLatin1Char('"'))
                quoted = false;
            else
                arg += c;
        } else if (c == QLatin1Char(' ')) {
            if (inArg)
                args << arg;
            arg.clear();
            inArg = false;
        } else {
            inArg = true;
            if (c == QLatin1Char('"'))
                quoted = true;
            else
                arg += c;
        }
    }
    if (inArg)
        args << arg;
    QStringList out;
    for (const QString& a : args) {
        if (a.size() == 2 && a[0] == QLatin1Char('%') && a[1] != QLatin1Char('%'))
            continue;
        out << QString(a).replace(QStringLiteral("%%"), QStringLiteral("%"));
    }
    return out;
}

// Purges the package at the end of the test, whatever happened on the way.
class PurgeAtEnd {
public:
    ~PurgeAtEnd() {
        if (armed) {
            dpkg({QStringLiteral("--purge"), kPackage});
            if (!isKnown(packageStatus()))
                ::unlink(kMarker);
        }
    }
    bool armed = false;
};

TEST(PackageTest, InstallsStartsFromItsDesktopEntryAndLeavesNothingWhenRemoved) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "installing a package needs root";
    for (const char* tool : {"/usr/bin/dpkg", "/usr/bin/dpkg-query", "/usr/bin/dpkg-deb", "/usr/bin/ldd"}) {
        if (!QFileInfo(QString::fromLatin1(tool)).isExecutable())
            GTEST_SKIP() << "no " << tool;
    }
    const QString binaryDir = QString::fromLocal8Bit(qgetenv("KD_BINARY_DIR"));
    QString deb = QString::fromLocal8Bit(qgetenv("KD_PACKAGE_DEB"));
    if (deb.isEmpty() && !QFileInfo::exists(binaryDir + "/CPackConfig.cmake"))
        GTEST_SKIP() << "no package configuration in " << binaryDir.toStdString();

    // One package test per machine at a time.
    const int lock = ::open(kLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    struct LockHolder {
        int fd;
        ~LockHolder() { ::close(fd); }
    } holder{lock};
    ASSERT_EQ(0, ::flock(lock, LOCK_EX));

    PurgeAtEnd purge;
    const QString before = packageStatus();
    if (isKnown(before)) {
        if (!QFileInfo::exists(QString::fromLatin1(kMarker)))
            GTEST_SKIP() << "the machine has a package " << kPackage.toStdString() << " of its own ("
                         << before.toStdString() << ")";
        // Left by an earlier run of this test that did not get to its end.
        purge.armed = true;
        ASSERT_EQ(0, dpkg({QStringLiteral("--purge"), kPackage}).code);
    }

    TempDir dir;
    if (deb.isEmpty()) {
        const Result made =
            run(QStringLiteral(KD_CPACK),
                {QStringLiteral("--config"), binaryDir + "/CPackConfig.cmake", QStringLiteral("-G"),
                 QStringLiteral("DEB"), QStringLiteral("-B"), dir.mkdir("cpack"), QStringLiteral("-D"),
                 QStringLiteral("CPACK_DEBIAN_COMPRESSION_TYPE=gzip")});
        ASSERT_EQ(0, made.code) << made.out.toStdString();
        const QStringList debs = QDir(dir.file("cpack")).entryList({QStringLiteral("*.deb")}, QDir::Files);
        ASSERT_EQ(1, debs.size()) << made.out.toStdString();
        deb = dir.file("cpack/") + debs.first();
    }

    // Debian's conventions: lintian finds no error and no warning (what it would report of a
    // package published outside Debian is overridden in the package, with the reason).
    {
        const QString lintian = QStringLiteral("/usr/bin/lintian");
        ASSERT_TRUE(QFileInfo(lintian).isExecutable()) << "lintian is missing (scripts/install-deps.sh)";
        const Result checked = run(lintian,
                                   {QStringLiteral("--fail-on"), QStringLiteral("error,warning"),
                                    QStringLiteral("--tag-display-limit"), QStringLiteral("0"), deb},
                                   2 * kStepLimitMs);
        QStringList tags;
        for (const QString& line : checked.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (line.startsWith(QStringLiteral("E: ")) || line.startsWith(QStringLiteral("W: ")))
                tags << line;
        }
        EXPECT_EQ(0, checked.code) << checked.out.toStdString();
        EXPECT_EQ(QStringList(), tags);
    }

    // The folders of the package that are not there yet must be gone again after the removal.
    const Result contents = run(QStringLiteral("/usr/bin/dpkg-deb"), {QStringLiteral("--contents"), deb});
    ASSERT_EQ(0, contents.code) << contents.out.toStdString();
    QStringList newFolders;
    for (const QString& line : contents.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (!line.startsWith(QLatin1Char('d')))
            continue;
        QString path = line.section(QLatin1Char(' '), -1).mid(1);  // "./usr/lib/" -> "/usr/lib/"
        path.chop(path.endsWith(QLatin1Char('/')) ? 1 : 0);
        if (!path.isEmpty() && !present(path))
            newFolders << path;
    }

    // ---- install ----
    QFile marker(QString::fromLatin1(kMarker));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();
    purge.armed = true;
    const Result installed = dpkg({QStringLiteral("--install"), deb});
    ASSERT_EQ(0, installed.code) << installed.out.toStdString();
    ASSERT_EQ(QStringLiteral("install ok installed"), packageStatus());

    const Result listed = run(QStringLiteral("/usr/bin/dpkg"), {QStringLiteral("--listfiles"), kPackage});
    ASSERT_EQ(0, listed.code);
    QStringList files;  // everything but folders
    for (const QString& path : listed.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (!QFileInfo(path).isDir() || QFileInfo(path).isSymLink())
            files << path;
    }
    const QString nautilusModule = QStringLiteral(KD_NAUTILUS_EXTENSION_DIR) + "/libtervio-nautilus.so";
    QStringList expected = {kPrivate + "/tervio",
                            kPrivate + "/tvInstTask",
                            kPrivate + "/regsvr32",
                            kPrivate + "/netsh",
                            kPrivate + "/libkdshellext.so",
                            kPrivate + "/libkdmediaenc.so",
                            kPrivate + "/libkdsync.so",
                            kPrivate + "/libkdplatform.so",
                            kPrivate + "/libkdcodec.so",
                            "/usr/bin/tervio",
                            kApplications + "/tervio.desktop",
                            kApplications + "/tervio-orvane.desktop",
                            "/usr/share/icons/hicolor/48x48/apps/tervio.png",
                            "/usr/share/icons/hicolor/256x256/apps/tervio.png",
                            "/usr/share/doc/" + kPackage + "/copyright",
                            "/usr/share/doc/" + kPackage + "/changelog.Debian.gz",
                            "/usr/share/man/man1/tervio.1.gz"};
    if (!QStringLiteral(KD_NAUTILUS_EXTENSION_DIR).isEmpty())
        expected << nautilusModule;
    for (const QString& path : expected) {
        EXPECT_TRUE(files.contains(path)) << path.toStdString();
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
    }
    EXPECT_EQ(kPrivate + "/tervio", QFileInfo("/usr/bin/tervio").canonicalFilePath());
    // Every program and module finds its libraries where it is installed, the modules that are
    // loaded by path included.
    for (const QString& path :
         {kPrivate + "/tervio", kPrivate + "/tvInstTask", kPrivate + "/regsvr32",
          kPrivate + "/libkdshellext.so", kPrivate + "/libkdmediaenc.so", nautilusModule}) {
        if (!QFileInfo::exists(path))
            continue;
        const Result ldd = run(QStringLiteral("/usr/bin/ldd"), {path});
        EXPECT_EQ(0, ldd.code) << path.toStdString() << "\n" << ldd.out.toStdString();
        EXPECT_FALSE(ldd.out.contains(QStringLiteral("not found"))) << path.toStdString() << "\n"
                                                                    << ldd.out.toStdString();
    }
    EXPECT_EQ(QStringLiteral("x-scheme-handler/orvane;"),
              desktopKey(kApplications + "/tervio-orvane.desktop", QStringLiteral("MimeType")));

    // ---- the client from its desktop entry, against devcloud, in a home of its own ----
    const QStringList exec =
        execArguments(desktopKey(kApplications + "/tervio.desktop", QStringLiteral("Exec")));
    ASSERT_FALSE(exec.isEmpty());
    EXPECT_EQ(kPrivate + "/tervio", QFileInfo(exec.first()).canonicalFilePath());
    {
        DevCloud cloud({"--data-dir", QDir(dir.mkdir("cloud")).absolutePath()});
        constexpr qint64 kAlice = 4343;
        cloud.addUser("alice", "secret-pw", kAlice);
        int status = 0;
        cloud.control("POST", "/_control/model/files",
                      {{"space", kAlice}, {"path", "/hello.txt"}, {"text", "from the service"}}, &status);
        ASSERT_EQ(200, status);
        const QString home = QDir(dir.mkdir("home")).absolutePath();
        const QString runtime = QDir(dir.mkdir("home/run")).absolutePath();
        ::chmod(QFile::encodeName(runtime).constData(), 0700);
        const QString sync = home + "/Tervio";
        const QString password = dir.write("home/password", "secret-pw\n");
        ::chmod(QFile::encodeName(password).constData(), 0600);
        dir.write("home/.config/tervio/config.ini",
                  QStringLiteral("[service]\napiHost=127.0.0.1:%1\nwebHost=127.0.0.1:%1\n")
                      .arg(cloud.httpPort())
                      .toUtf8());
        const QString suppressions =
            dir.write("lsan.supp",
#include "../common/lsan_suppressions.inc"
            );
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("XDG_CONFIG_HOME", home + "/.config");
        env.insert("XDG_DATA_HOME", home + "/.local/share");
        env.insert("XDG_STATE_HOME", home + "/.local/state");
        env.insert("XDG_CACHE_HOME", home + "/.cache");
        env.insert("XDG_RUNTIME_DIR", runtime);
        env.remove("TERVIO_DATA_DIR");
        env.remove("TERVIO_CONFIG");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("TERVIO_HTTPS", "0");
        env.insert("TERVIO_ACCOUNT", "alice");
        env.insert("TERVIO_PASSWORD_FILE", password);
        env.insert("TERVIO_SYNC_ROOT", sync);
        env.insert("LSAN_OPTIONS", "suppressions=" + suppressions);
        const QString log = home + "/.local/share/tervio/logs/tervio.log";

        QProcess client;
        client.setProcessEnvironment(env);
        client.setProcessChannelMode(QProcess::MergedChannels);
        client.start(exec.first(), exec.mid(1));
        ASSERT_TRUE(client.waitForStarted(kStepLimitMs));
        struct Stop {
            QProcess& p;
            ~Stop() {
                if (p.state() != QProcess::NotRunning) {
                    p.kill();
                    p.waitForFinished(10000);
                }
            }
        } stop{client};
        auto logHas = [&log](const char* text) {
            QFile f(log);
            return f.open(QIODevice::ReadOnly) && f.readAll().contains(QByteArray(text));
        };
        ASSERT_TRUE(waitUntil([&]() { return logHas(kDone) || client.state() == QProcess::NotRunning; }) &&
                    logHas(kDone))
            << client.readAll().toStdString();
        EXPECT_TRUE(waitUntil([&]() { return QFileInfo::exists(sync + "/hello.txt"); }));

        // A second start from the same command hands over to the running client, which answers.
        QProcess second;
        second.setProcessEnvironment(env);
        second.start(exec.first(), exec.mid(1));
        ASSERT_TRUE(second.waitForFinished(kStepLimitMs));
        EXPECT_EQ(0, second.exitCode()) << second.readAll().toStdString();
        EXPECT_EQ(QProcess::Running, client.state());

        // The first start registered this user: the orvane: handler in the user's own folder, the
        // extension in the user's registry.
        const QString userEntry = home + "/.local/share/applications/tervio-orvane.desktop";
        EXPECT_TRUE(waitUntil([&]() {
            QFile f(home + "/.config/tervio/registry/hklm.json");
            return QFileInfo::exists(userEntry) && f.open(QIODevice::ReadOnly) &&
                   f.readAll().contains(QFile::encodeName(kPrivate + "/libkdshellext.so"));
        }));
        EXPECT_EQ(QStringList{kPrivate + "/tervio"},
                  execArguments(desktopKey(userEntry, QStringLiteral("Exec"))));
        EXPECT_EQ(kPrivate + "/tervio", desktopKey(userEntry, QStringLiteral("TryExec")));

        ::kill(pid_t(client.processId()), SIGTERM);
        ASSERT_TRUE(client.waitForFinished(kStepLimitMs));
        EXPECT_EQ(QProcess::NormalExit, client.exitStatus());
        EXPECT_EQ(0, client.exitCode()) << client.readAll().toStdString();

        // What the removal script tells users to run to take their registration away: it goes,
        // and the package's library stays for dpkg to remove.
        QProcess undo;
        undo.setProcessEnvironment(env);
        undo.setProcessChannelMode(QProcess::MergedChannels);
        undo.start(kPrivate + "/tvInstTask", {kPrivate + "/libkdshellext.so", QStringLiteral("/u")});
        ASSERT_TRUE(undo.waitForFinished(kStepLimitMs));
        EXPECT_EQ(0, undo.exitCode()) << undo.readAll().toStdString();
        EXPECT_FALSE(QFileInfo::exists(userEntry));
        QFile registry(home + "/.config/tervio/registry/hklm.json");
        EXPECT_FALSE(registry.open(QIODevice::ReadOnly) &&
                     registry.readAll().contains(QFile::encodeName(kPrivate + "/libkdshellext.so")));
        EXPECT_EQ(QStringList{"libkdshellext.so"},
                  QDir(kPrivate).entryList({QStringLiteral("libkdshellext.so*")}, QDir::Files));
    }

    // ---- remove, purge: nothing of the package stays ----
    const Result removed = dpkg({QStringLiteral("--remove"), kPackage});
    ASSERT_EQ(0, removed.code) << removed.out.toStdString();
    for (const QString& path : files)
        EXPECT_FALSE(present(path)) << path.toStdString();
    for (const QString& path : newFolders)
        EXPECT_FALSE(present(path)) << path.toStdString();
    EXPECT_FALSE(present(nautilusModule));
    EXPECT_FALSE(present(kPrivate));
    const Result purged = dpkg({QStringLiteral("--purge"), kPackage});
    ASSERT_EQ(0, purged.code) << purged.out.toStdString();
    EXPECT_FALSE(isKnown(packageStatus())) << packageStatus().toStdString();
    // A desktop database that lists handlers no longer names ours.
    QFile cache(kApplications + "/mimeinfo.cache");
    if (cache.open(QIODevice::ReadOnly)) {
        EXPECT_FALSE(cache.readAll().contains("tervio")) << "mimeinfo.cache still names the client";
    }
}

}  // namespace
}  // namespace kdtest
