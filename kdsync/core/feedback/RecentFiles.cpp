/*
 * Lists recent paths in a menu and shows one of them in the file manager. Both uses rest on
 * isInside, a purely textual test of the path against the sync root. showInFolder picks between
 * opening a folder and selecting an item, and leaves the desktop work to the IFolderShower it is
 * given.
 */
#include "kdsync/core/feedback/RecentFiles.h"

#include <unistd.h>

#include <QAction>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QProcess>
#include <QUrl>

#include "kdsync/core/tray/CoreTray.h"
#include "platform/base/SafePath.h"

IFolderShower::~IFolderShower() = default;

bool DesktopFolderShower::openFolder(const QString& folder) {
    if (!QFileInfo(folder).isDir()) {
        return false;
    }
    return QProcess::startDetached(QStringLiteral("xdg-open"), QStringList{folder});
}

bool DesktopFolderShower::showItem(const QString& file) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes URIs, not plain paths, and a startup id, left empty here. The call blocks
    // for up to 3000 ms.
    call << QStringList{QUrl::fromLocalFile(file).toString()} << QString();
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

namespace kdrecent {

namespace {

// The slash keeps siblings out: for root "/d/Sync", the path "/d/Sync2/a" does not match
// "/d/Sync/".
QString withSlash(const QString& root) {
    return root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
}

bool isInside(const QString& path, const QString& root) {
    // The path must already be in clean form, so "/d/Sync/../x" is refused because it cleans to
    // "/d/x". The root itself does not count as inside.
    return !root.isEmpty() && kdfs::isPlainAbsolutePath(path) && QDir::cleanPath(path) == path &&
           path.startsWith(withSlash(QDir::cleanPath(root)));
}

}  // namespace

bool isEntryEnabled(const QString& path, const QString& root) {
    // access follows symbolic links, so a link with a missing target gives a disabled entry.
    return isInside(path, root) && ::access(QFile::encodeName(path).constData(), F_OK) == 0;
}

bool fillMenu(QMenu* menu, const QStringList& paths, const QString& root) {
    if (!menu || menu->actions().isEmpty() ||
        menu->actions().first()->text() != CoreTray::recentFilesPlaceholder() || paths.isEmpty()) {
        return false;
    }
    menu->clear();
    for (const QString& path : paths) {
        QAction* entry = menu->addAction(QFileInfo(path).fileName());
        entry->setToolTip(path);
        entry->setEnabled(isEntryEnabled(path, root));
    }
    return true;
}

bool showInFolder(const QString& path, const QString& root, IFolderShower& shower) {
    if (!isInside(path, root)) {
        return false;
    }
    const QFileInfo info(path);
    const QString parent = info.absolutePath();
    // A link to a folder is selected as an item, not opened, since opening it would show the
    // link's target.
    if (info.isDir() && !info.isSymLink()) {
        return shower.openFolder(path);
    }
    // exists() is false for a link with a missing target; isSymLink() still lets it be selected.
    if (info.exists() || info.isSymLink()) {
        if (shower.showItem(path)) {
            return true;
        }
    }
    // A file that cannot be selected, or a path that cannot be seen: its folder, never the path.
    const QFileInfo folder(parent);
    // The root needs its own comparison because isInside rejects it; files directly in the root
    // depend on this.
    if (folder.isDir() && !folder.isSymLink() &&
        (parent == QDir::cleanPath(root) || isInside(parent, root))) {
        return shower.openFolder(parent);
    }
    return false;
}

}  // namespace kdrecent
