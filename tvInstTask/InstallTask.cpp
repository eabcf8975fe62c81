/*
 * Sets up or takes back a user's installation of the client and its file-manager extension.
 * runInstallTask picks the direction from the arguments and calls the steps in a fixed order,
 * handing each the same InstallEnvironment, so paths and host names are decided in
 * defaultEnvironment or by the caller. The steps keep no state between them; what they share is
 * the registry keys, the desktop entry and the firewall rule name, which the removing steps must
 * address exactly as the adding steps wrote them. isRegisteredForUser reads those same places back
 * without changing them. Just the registration tool's outcome reaches the exit code.
 */
#include "tvInstTask/InstallTask.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <unistd.h>

#include <ctime>
#include <vector>

#include "platform/base/IniFile.h"
#include "platform/base/OutsideWrites.h"
#include "platform/netdrive/NetConnections.h"
#include "platform/registry/Registry.h"
#include "platform/sys/ProcessTools.h"

namespace kdinst {

const char* const kUrlDesktopEntry = "tervio-orvane.desktop";

namespace {

using kdreg::Root;

const QString kProtocolKey = QStringLiteral("Software\\Classes\\orvane");
// Adding and deleting both find the rule by this name, so after a change an uninstallation no
// longer matches rules recorded under the old one.
const QString kFirewallRuleName = QStringLiteral("Vantrel");
// The class key of the extension's menu handler, which its registration writes.
const QString kMenuHandlerServerKey =
    QStringLiteral("Software\\Classes\\CLSID\\{E8170AAE-A9DA-46F4-9E55-460BFD350B98}\\InprocServer32");

// Used both to write the command and to compare it in isRegisteredForUser, so a change of format
// makes existing registrations count as absent. For /opt/t/tervio the result is "/opt/t/tervio"
// "%1", both parts in quotes so that a path with spaces stays one argument.
QString protocolCommand(const QString& client) {
    return QLatin1Char('"') + client + QStringLiteral("\" \"%1\"");
}

void deleteOldShortcuts(const InstallEnvironment& env) {
    const QStringList desktop = {QString::fromUtf8("云盘.lnk"), QString::fromUtf8("访问云盘主页.lnk"),
                                 QStringLiteral("Quillon.lnk"), QString::fromUtf8("访问Quillon主页.lnk")};
    const QStringList cloudFolder =
        desktop + QStringList{QString::fromUtf8("卸载 Quillon.lnk"), QStringLiteral("Tervio.lnk"),
                              QString::fromUtf8("卸载 Tervio.lnk")};
    const QStringList quillonFolder = {QStringLiteral("Quillon.lnk"),
                                       QString::fromUtf8("访问Quillon主页.lnk"),
                                       QString::fromUtf8("卸载 Quillon.lnk"), QStringLiteral("Tervio.lnk"),
                                       QString::fromUtf8("卸载 Tervio.lnk")};
    // An empty folder must be skipped, since folder + '/' + name would otherwise point into the
    // root directory.
    auto removeIn = [](const QString& folder, const QStringList& names) {
        if (folder.isEmpty())
            return;
        for (const QString& n : names)
            kdfs::removeFileOutsideSyncRoot(folder + QLatin1Char('/') + n);
    };
    removeIn(env.commonDesktop, desktop);
    const QString cloud = env.commonPrograms + QString::fromUtf8("/云盘");
    const QString quillon = env.commonPrograms + QStringLiteral("/Quillon");
    // Both paths were built by appending to commonPrograms; with that empty they would be folders
    // directly under the root, and the check inside removeIn would not notice because the strings
    // are not empty.
    if (!env.commonPrograms.isEmpty()) {
        removeIn(cloud, cloudFolder);
        removeIn(quillon, quillonFolder);
        // Only empty folders go.
        ::rmdir(QFile::encodeName(cloud).constData());
        ::rmdir(QFile::encodeName(quillon).constData());
    }
}

QString urlEntryPath(const InstallEnvironment& env) {
    return env.applicationsFolder + QLatin1Char('/') + QLatin1String(kUrlDesktopEntry);
}

// The keys in order; the first failure ends the step.
bool registerUrlProtocol(const InstallEnvironment& env) {
    const QString client = clientPath(env);
    kdreg::IRegistry* reg = kdreg::registry();
    const Root u = Root::CurrentUser;
    const bool keys =
        reg->setString(u, kProtocolKey, QString(), QStringLiteral("URL:orvane Protocol")) &&
        reg->setString(u, kProtocolKey, QStringLiteral("URL Protocol"), client) &&
        reg->setString(u, kProtocolKey + QStringLiteral("\\shell"), QString(), QStringLiteral("open")) &&
        reg->setString(u, kProtocolKey + QStringLiteral("\\shell\\open"), QString(),
                       QStringLiteral("open")) &&
        reg->setString(u, kProtocolKey + QStringLiteral("\\shell\\open\\command"), QString(),
                       protocolCommand(client));
    // The && chain above stops at the first key that fails, and keys written before it stay.
    // Without an applications folder the keys are still written, but the result is false.
    if (!keys || env.applicationsFolder.isEmpty())
        return false;
    // The desktop's form of the same registration: the client handles orvane: addresses. With
    // TryExec the entry is passed over once the client is gone (removed with its package while
    // this file stays in the user's folder).
    const QString entry = QStringLiteral(
                              "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Tervio\n"
                              "Exec=%1\n"
                              "TryExec=%2\n"
                              "NoDisplay=true\n"
                              "MimeType=x-scheme-handler/orvane;\n")
                              .arg(desktopExec(client), desktopValue(client));
    if (!QDir().mkpath(env.applicationsFolder))
        return false;
    QFile f(urlEntryPath(env));
    // Truncate replaces an entry left by an earlier run, so repeating the installation does not
    // append a second one.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(entry.toUtf8()) > 0;
}

void unregisterUrlProtocol(const InstallEnvironment& env) {
    kdreg::registry()->deleteKey(Root::CurrentUser, kProtocolKey);
    if (!env.applicationsFolder.isEmpty())
        kdfs::removeFileOutsideSyncRoot(urlEntryPath(env));
}

// The connections are first collected in a vector, so cancelling does not disturb the walk through
// them. A connection is matched by finding an old prefix in its remote name.
void cancelOldRememberedConnections(const InstallEnvironment& env) {
    kdnet::INetConnections* net = kdnet::netConnections();
    std::vector<kdnet::NetConnection> all;
    if (!net->enumerate(all))
        return;
    for (const kdnet::NetConnection& c : all) {
        for (const QString& prefix : env.oldServerPrefixes) {
            // The empty prefix is passed over because contains() is true for an empty string,
            // which would cancel every connection.
            if (prefix.isEmpty() || !c.remoteName.contains(prefix))
                continue;
            // A connection with a local name is cancelled under that name first and then under its
            // remote name; one without has just the remote name to go by.
            if (!c.localName.isEmpty())
                net->cancel(c.localName, true);
            net->cancel(c.remoteName, true);
        }
    }
}

void cancelShareConnections(const InstallEnvironment& env) {
    kdnet::INetConnections* net = kdnet::netConnections();
    std::vector<kdnet::NetConnection> all;
    if (!net->enumerate(all))
        return;
    for (const kdnet::NetConnection& c : all) {
        // Here the remote name must equal a share path in full, including case, unlike the prefix
        // search used at installation. Connections without a local name are left alone.
        if (c.disk && !c.localName.isEmpty() && env.shares.contains(c.remoteName))
            net->cancel(c.localName, true);
    }
}

// The rule lets the client receive only on private networks.
void addFirewallRule(const InstallEnvironment& env) {
    // The exit code is received but not examined, as a failed rule must not change the task's
    // result.
    int exitCode = 0;
    kdsys::runProgramAndWait(
        env.netshProgram,
        {QStringLiteral("advfirewall"), QStringLiteral("firewall"), QStringLiteral("add"),
         QStringLiteral("rule"), QStringLiteral("name=") + kFirewallRuleName, QStringLiteral("dir=in"),
         QStringLiteral("action=allow"), QStringLiteral("program=") + clientPath(env),
         QStringLiteral("enable=yes"), QStringLiteral("profile=private")},
        QString(), &exitCode);
}

void removeFirewallRule(const InstallEnvironment& env) {
    int exitCode = 0;
    kdsys::runProgramAndWait(
        env.netshProgram,
        {QStringLiteral("advfirewall"), QStringLiteral("firewall"), QStringLiteral("delete"),
         QStringLiteral("rule"), QStringLiteral("name=") + kFirewallRuleName},
        QString(), &exitCode);
}

// The file named by removeList.ini is removed only when it lies inside the library's folder.
void processRemoveList(const QString& folder) {
    const QString ini = folder + QStringLiteral("/removeList.ini");
    if (!QFileInfo::exists(ini))
        return;
    const QString target =
        kdfs::IniFile::read(ini, QStringLiteral("Remove"), QStringLiteral("FilePath")).left(260);
    if (!target.isEmpty()) {
        // Comparing canonical paths resolves links and ".." before the decision. With the library
        // in /opt/t, /opt/t/a.so is accepted, while /opt/t/sub/a.so and /opt/t/../b.so are not,
        // since their parents are /opt/t/sub and /opt. A relative path gets an empty parent and so
        // never equals the non-empty base.
        const QString base = QFileInfo(folder).canonicalFilePath();
        const QFileInfo info(target);
        const QString parent =
            info.isAbsolute() ? QFileInfo(info.absolutePath()).canonicalFilePath() : QString();
        if (!base.isEmpty() && parent == base && !info.fileName().isEmpty())
            kdfs::removeFileOutsideSyncRoot(base + QLatin1Char('/') + info.fileName());
    }
    // The list is removed even when its target was refused, so it is handled once.
    kdfs::removeFileOutsideSyncRoot(ini);
}

// True when dpkg-query names a package that owns the file at |path|.
bool ownedByPackage(const InstallEnvironment& env, const QString& path) {
    if (env.packageQueryProgram.isEmpty())
        return false;
    const QString file = QFileInfo(path).absoluteFilePath();
    QProcess query;
    query.start(env.packageQueryProgram, {QStringLiteral("--search"), file});
    // This is also false when the program could not be started. The caller then treats the file as
    // not owned by a package and goes on to retire it.
    if (!query.waitForFinished(30000)) {
        query.kill();
        query.waitForFinished(5000);
        return false;
    }
    if (query.exitStatus() != QProcess::NormalExit || query.exitCode() != 0)
        return false;
    // "package[, package...]: path" for each file that matches (the argument is a pattern).
    for (const QString& line :
         QString::fromLocal8Bit(query.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        // Searching for colon plus space skips the colon of an architecture suffix such as
        // "pkg:amd64: /path". For "tervio: /opt/t/ext.so" the colon is at 6 and the path begins at
        // 8. The path must equal the file exactly, because the pattern may match others as well.
        const int colon = line.indexOf(QStringLiteral(": "));
        if (colon > 0 && line.mid(colon + 2) == file)
            return true;
    }
    return false;
}

// The library is renamed to "<name>_YY_MM_DD_hh_mm_ss.old" (UTC) and removed.
void retireLibrary(const QString& library) {
    // For ext.so on 5 March 2024 at 07:08:09 UTC the new name is ext.so_24_03_05_07_08_09.old, in
    // the same folder. Renaming first frees the original name even if the removal then fails; if
    // the renaming fails, the library stays where it is.
    const QFileInfo info(library);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString old =
        info.absolutePath() + QLatin1Char('/') + info.fileName() +
        QString::asprintf("_%02d_%02d_%02d_%02d_%02d_%02d.old", now.date().year() % 100, now.date().month(),
                          now.date().day(), now.time().hour(), now.time().minute(), now.time().second());
    if (kdfs::renameOutsideSyncRoot(library, old) == 0)
        kdfs::removeFileOutsideSyncRoot(old);
}

// 0 when the tool ran and reported success, 1 otherwise; the follow-up steps run either way.
int runRegsvr32(const InstallEnvironment& env, const QString& library, bool install) {
    QStringList args = {library, QStringLiteral("/s")};
    if (!install)
        args << QStringLiteral("/u");
    int exitCode = -1;
    // The tool gets the library's path, so it must finish before the follow-up below may rename
    // that file.
    const bool started = !env.regsvr32Program.isEmpty() &&
                         kdsys::runProgramAndWait(env.regsvr32Program, args, QString(), &exitCode);
    if (install)
        processRemoveList(QFileInfo(library).absolutePath());
    else if (!ownedByPackage(env, library))
        retireLibrary(library);
    return started && exitCode == 0 ? 0 : 1;
}

}  // namespace

// Registry command, desktop entry, firewall rule and registration check all take the path from
// here, which keeps them in agreement.
QString clientPath(const InstallEnvironment& env) {
    return env.programFolder + QStringLiteral("/tervio");
}

QString desktopValue(const QString& text) {
    QString value = text;
    // Backslashes go first; in the other order the backslash of a newly written \n would itself be
    // doubled.
    value.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    value.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    return value;
}

QString desktopExec(const QString& program) {
    // The argument in double quotes with '"', '`', '$' and '\\' escaped by a backslash and '%'
    // doubled; then, as in every value of the file, each backslash written twice.
    QString quoted;
    // The path /opt/a$b%/tervio becomes /opt/a\$b%% /tervio without the space, and desktopValue
    // then doubles the backslash. A backslash in the path itself ends up as four. The %u is added
    // after this loop, so its percent sign stays single and it remains a field code.
    for (const QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    return QLatin1Char('"') + desktopValue(quoted) + QStringLiteral("\" %u");
}

InstallEnvironment defaultEnvironment() {
    InstallEnvironment env;
    char buffer[4096];
    // readlink does not terminate its result, so one byte of the buffer is kept back for the zero
    // written below.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n > 0) {
        buffer[n] = '\0';
        env.programFolder = QFileInfo(QFile::decodeName(buffer)).absolutePath();
    }
    env.commonDesktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    env.commonPrograms = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
    env.applicationsFolder = env.commonPrograms;
    env.regsvr32Program = env.programFolder + QStringLiteral("/regsvr32");
    env.netshProgram = env.programFolder + QStringLiteral("/netsh");
    env.packageQueryProgram = QStringLiteral("/usr/bin/dpkg-query");
    const QString config = kdfs::clientConfigFile();
    // A missing setting and an empty one both give the fallback.
    auto setting = [&](const char* key, const char* fallback) {
        const QString v = kdfs::IniFile::read(config, QStringLiteral("Service"), QLatin1String(key));
        return v.isEmpty() ? QString::fromLatin1(fallback) : v;
    };
    const QString host = setting("SmbHost", "disk.tervio.test");
    const QString shortHost = setting("SmbShortHost", "disk");
    const QString internalHost = setting("SmbInternalHost", "disk.internal.tervio.test");
    const QString unc = QStringLiteral("\\\\");
    env.oldServerPrefixes =
        QStringList{unc + shortHost + QLatin1Char('\\'), unc + internalHost + QLatin1Char('\\')};
    env.shares =
        QStringList{unc + host + QStringLiteral("\\personal"), unc + host + QStringLiteral("\\group")};
    return env;
}

bool isRegisteredForUser(const InstallEnvironment& env, const QString& library) {
    kdreg::IRegistry* reg = kdreg::registry();
    const auto command =
        reg->value(Root::CurrentUser, kProtocolKey + QStringLiteral("\\shell\\open\\command"), QString());
    // Machine-wide unless the extension was registered per user.
    auto server = reg->value(Root::CurrentUser, kMenuHandlerServerKey, QString());
    // The machine-wide value counts just when the user has none; a user value naming another
    // library makes the result false even if the machine's would match.
    if (!server)
        server = reg->value(Root::LocalMachine, kMenuHandlerServerKey, QString());
    return command && command->text == protocolCommand(clientPath(env)) && server &&
           server->text == library && !env.applicationsFolder.isEmpty() &&
           QFileInfo::exists(urlEntryPath(env));
}

int runInstallTask(const QStringList& args, const InstallEnvironment& env) {
    if (args.isEmpty())
        return 1;
    const QString library = args.at(0);
    // Any second argument other than /u or /U, like none at all, means installation.
    const bool uninstall =
        args.size() > 1 && args.at(1).compare(QLatin1String("/u"), Qt::CaseInsensitive) == 0;
    if (uninstall) {
        cancelShareConnections(env);
        // The result is kept rather than returned at once, so the protocol and the firewall rule
        // are removed even when unregistering failed.
        const int result = runRegsvr32(env, library, false);
        unregisterUrlProtocol(env);
        removeFirewallRule(env);
        return result;
    }
    deleteOldShortcuts(env);
    registerUrlProtocol(env);
    cancelOldRememberedConnections(env);
    addFirewallRule(env);
    return runRegsvr32(env, library, true);
}

}  // namespace kdinst
