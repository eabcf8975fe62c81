#pragma once

// The installer's task program: run once after installation and once before removal with the
// path of the file-manager extension library.
//
// Installation: old shortcuts removed, the "orvane" URL protocol registered (registry keys and a
// x-scheme-handler desktop entry that starts the client), old remembered network connections
// cancelled, the client's firewall rule recorded (through our netsh tool), the extension
// registered (through our regsvr32 tool). Uninstallation: the client's share connections
// cancelled, the extension unregistered and its file removed (unless an installed package owns
// it: dpkg removes it with the package), and the URL protocol and the firewall rule taken away
// again.

#include <QString>
#include <QStringList>

namespace kdinst {

// Where the steps work; every folder and program is injectable (tests).
struct InstallEnvironment {
    // Folder of the running task program; the client is "tervio" in it.
    QString programFolder;
    // The desktop and the programs menu folders that may hold shortcuts of older versions.
    QString commonDesktop;
    QString commonPrograms;
    // Folder of the desktop entries (the URL protocol's handler goes there).
    QString applicationsFolder;
    // Absolute paths of our registration and firewall tools (never looked up in PATH).
    QString regsvr32Program;
    QString netshProgram;
    // Absolute path of dpkg-query, which tells whether an installed package owns the library
    // (then the uninstallation leaves the file to the package manager); empty: no such check.
    QString packageQueryProgram;
    // UNC prefixes of the share server under its short and internal names ("\\host\").
    QStringList oldServerPrefixes;
    // UNC paths of the personal and the group share.
    QStringList shares;
};

// The environment of an installed task program: its own folder (from /proc/self/exe), the
// user's desktop folder and $XDG_DATA_HOME/applications, the tools beside the program, and the
// share server names of [Service] SmbHost, SmbShortHost, SmbInternalHost of config.ini.
InstallEnvironment defaultEnvironment();

// The desktop entry of the URL protocol.
extern const char* const kUrlDesktopEntry;  // "tervio-orvane.desktop"

// True when this user's settings hold what an installation with |library| registers for the
// client of |env|: the URL protocol's command, its desktop entry and the extension's class key
// naming |library|. An installed client runs the task for its user at a start where this is
// false (the package's scripts run as root and cannot reach the users' homes).
bool isRegisteredForUser(const InstallEnvironment& env, const QString& library);

// Runs the task for the command line |args| (without the program name). 1 without arguments
// (nothing done); else 0 when the registration tool ran and succeeded, 1 otherwise. Every other
// step ignores its own failures.
int runInstallTask(const QStringList& args, const InstallEnvironment& env);

// The client's path.
QString clientPath(const InstallEnvironment& env);
// |text| as the value of a desktop entry's key (backslashes and line ends escaped).
QString desktopValue(const QString& text);
// A desktop entry's Exec value for |program| followed by %u (quoted as the desktop entry format asks).
QString desktopExec(const QString& program);

}  // namespace kdinst
