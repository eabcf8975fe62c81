/*
 * Writes, removes and looks up the single desktop entry that starts a program with the session.
 * The constructor fixes the config root, entryPath derives the file's path from it, and enable,
 * disable and isEnabled all work on that path, so the file itself is the only record of the state.
 * enable checks the program path, creates the folder and then fills the Exec line through
 * execArgument.
 */
#include "platform/sys/Autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "platform/base/PrivateFiles.h"

namespace kdsys {

namespace {

const char kEntryName[] = "tervio.desktop";

bool hasControlCharacter(const QString& text) {
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u <= 0x9f)) {
            return true;
        }
    }
    return false;
}

}  // namespace

Autostart::Autostart(const QString& configRoot)
    : m_root(configRoot.isEmpty() ? kdfs::userConfigDir() : configRoot) {}

QString Autostart::entryPath() const {
    return m_root + QStringLiteral("/autostart/") + QLatin1String(kEntryName);
}

QString Autostart::execArgument(const QString& argument) {
    // Quoting rules of the Exec key: inside double quotes, '"', '`', '$' and '\' take a backslash.
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
            c == QLatin1Char('\\')) {
            quoted += QLatin1Char('\\');
        }
        quoted += c;
    }
    quoted += QLatin1Char('"');
    // The key is a string value: its own escape doubles every backslash; '%' starts a field code.
    QString value;
    // This pass must run over the finished quoted text, so that the backslashes added above are
    // doubled as well: '$' becomes \$ and then \\$, while a path /opt/50% ends up as "/opt/50%%".
    for (const QChar c : quoted) {
        if (c == QLatin1Char('\\')) {
            value += QStringLiteral("\\\\");
        } else if (c == QLatin1Char('%')) {
            value += QStringLiteral("%%");
        } else {
            value += c;
        }
    }
    return value;
}

bool Autostart::enable(const QString& programPath) {
    // A line break in the path would end the Exec line early and let the rest be read as further
    // keys, so control characters are refused before anything is created.
    if (programPath.isEmpty() || !QFileInfo(programPath).isAbsolute() || hasControlCharacter(programPath)) {
        return false;
    }
    const QString path = entryPath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        return false;
    }
    const QString text = QStringLiteral(
                             "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Tervio\n"
                             "Exec=%1\n"
                             "Terminal=false\n"
                             "X-GNOME-Autostart-enabled=true\n")
                             .arg(execArgument(programPath));
    return kdfs::writePrivateFile(path, text.toUtf8());
}

bool Autostart::disable() {
    const QString path = entryPath();
    // exists() follows links and reports false for a dangling symbolic link; the second test
    // catches that case, so the link is removed too.
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
        return true;
    }
    return QFile::remove(path);
}

bool Autostart::isEnabled() const {
    return QFileInfo::exists(entryPath());
}

}  // namespace kdsys
