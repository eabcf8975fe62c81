/*
 * Gives the sync folder its look in the file manager and undoes parts of it again. Registration
 * writes a desktop.ini into the root and into the team and album folders, registers an entry under
 * a fixed class id and places a symbolic link in the user's Links folder. Icon files are built in
 * the cache folder inside the root, so createRootFolder() belongs before registration. Marks, the
 * entry and item refreshes all go through kdshell::shellRegistrar(). The one piece of shared state
 * is the system version, which selects the icon indexes.
 */
#include "kdutils/SyncRootFolders.h"
#include "kdutils/gate/SyncRootChanges.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cwchar>

#include "kdutils/FolderOps.h"
#include "kdutils/gate/FolderChanges.h"
#include "platform/base/FsOps.h"
#include "platform/base/IniFile.h"
#include "platform/base/SafePath.h"
#include "platform/base/gate/FsWrites.h"
#include "platform/shell/ShellRegistrar.h"

namespace kdsyncroot {
namespace {
// Atomic, so it may be set while another thread reads it. A change affects only icon files written
// afterwards.
std::atomic<int> g_osMajor{6};
}  // namespace

void setShellOsMajorVersion(int major) {
    g_osMajor.store(major);
}
int shellOsMajorVersion() {
    return g_osMajor.load();
}
}  // namespace kdsyncroot

namespace {

// The cast through int makes the value negative where long has 64 bits: 0x80004005 becomes
// -2147467259 instead of 2147500037. Callers can therefore test for a negative result.
constexpr long kShellFail = static_cast<long>(static_cast<int>(0x80004005u));        // E_FAIL
constexpr long kShellInvalidArg = static_cast<long>(static_cast<int>(0x80070057u));  // E_INVALIDARG

QString q(const std::wstring& s) {
    return QString::fromStdWString(s);
}
QString q(const wchar_t* s) {
    return QString::fromWCharArray(s);
}

// The other functions append names straight to the result. An empty path becomes "/", which
// iconWorkFolder() turns away.
QString withSlash(QString path) {
    if (!path.endsWith('/'))
        path += '/';
    return path;
}

// Folder of the running program.
QString executableFolder() {
    const QFileInfo exe(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));
    return exe.absolutePath();
}

// The folder in which the icon files of the sync folder |root| (ending in '/') are made before
// they are put in place: its cache folder, created when missing. Empty when there is none to use.
// A client killed while it writes an icon file leaves its part there, never a file beside the
// user's that the next pass would upload.
QString iconWorkFolder(const QString& root) {
    const QString cache = root + q(kdsyncroot::kCacheFolderName);
    // The size test stops "/", the form an empty root takes after withSlash(), so no cache folder
    // is made at the top of the file system.
    return root.size() > 1 && createSysHidenFolder(cache.toStdWString()) ? cache : QString();
}

// |index| < 0: no IconIndex (systems without a known index). |workFolder|: iconWorkFolder().
bool writeIconIni(const QString& folder, const QString& iconFile, int index, const QString& workFolder) {
    const QString path = folder + q(kdsyncroot::kDesktopIni);
    kdfs::IniFile ini(path);
    // A file that cannot be loaded ends the work here, before save() could replace it.
    if (workFolder.isEmpty() || !ini.load())
        return false;
    ini.setValue(QStringLiteral(".ShellClassInfo"), QStringLiteral("IconFile"), iconFile);
    if (index >= 0)
        ini.setValue(QStringLiteral(".ShellClassInfo"), QStringLiteral("IconIndex"), QString::number(index));
    if (!ini.save(workFolder))
        return false;
    kdshell::shellRegistrar()->setSystemMark(path, true);
    return true;
}

// Icon indexes of the team-area and album folders for the system version; false: none.
bool subFolderIconIndexes(int& team, int& album) {
    // For any other version both outputs keep the values the caller gave them.
    switch (kdsyncroot::shellOsMajorVersion()) {
        case 5:
            team = 8;
            album = 9;
            return true;
        case 6:
            team = 6;
            album = 7;
            return true;
        default:
            return false;
    }
}

QString linkFile() {
    // Room for 260 characters and the closing NUL. The folder path already ends in '/', so the
    // shortcut name can follow directly.
    wchar_t links[261];
    if (!getUserLinkDirPath(links, 261))
        return QString();
    return q(links) + q(kdsyncroot::kShortcutName);
}

}  // namespace

// A failed step does not stop the later ones; the result is true only when the icon files that
// were attempted and the entry all succeeded. The shortcut has no influence on it.
bool mrSysFolderRegister(const std::wstring& rootIn) {
    const QString root = withSlash(q(rootIn));
    const QString exeDir = executableFolder();
    const QString folderIcon = exeDir + "/" + q(kdsyncroot::kFolderIconFile);
    kdshell::IShellRegistrar* shell = kdshell::shellRegistrar();
    const QString workFolder = iconWorkFolder(root);
    bool ok = writeIconIni(root, folderIcon, 4, workFolder);

    int teamIndex = 0;
    int albumIndex = 0;
    const bool withIndexes = subFolderIconIndexes(teamIndex, albumIndex);
    const struct {
        const wchar_t* name;
        int index;
    } subFolders[] = {{kdsyncroot::kTeamFolderName, teamIndex}, {kdsyncroot::kAlbumFolderName, albumIndex}};
    for (const auto& sub : subFolders) {
        const QString folder = root + q(sub.name) + "/";
        // A link in place of the folder is not it: nothing is written where it leads.
        if (!kdfs::isFolderNoFollow(folder))
            continue;
        shell->setSystemMark(folder, true);
        // The write stands left of && so that an earlier failure cannot skip it. Without known
        // indexes the folder keeps its system mark but gets no icon file, and that does not count
        // as a failure.
        if (withIndexes)
            ok = writeIconIni(folder, folderIcon, sub.index, workFolder) && ok;
    }

    kdshell::ShellFolderEntry entry;
    entry.classId = q(kdsyncroot::kShellFolderClassId);
    entry.name = QStringLiteral("Tervio");
    entry.infoTip = QString::fromUtf8("从这里进入Tervio文件夹");
    entry.iconFile = exeDir + "/" + q(kdsyncroot::kEntryIconFile);
    entry.target = root;
    ok = shell->registerFolder(entry) && ok;

    const QString link = linkFile();
    // The shortcut is made only where the Links folder already exists; the folder itself is not
    // created.
    if (!link.isEmpty() && QFileInfo(QFileInfo(link).absolutePath()).isDir()) {
        QString target = root;
        // The link target carries no trailing slash: "/home/u/Sync/" becomes "/home/u/Sync", while
        // a bare "/" stays.
        if (target.size() > 1)
            target.chop(1);
        createShortCut(target.toStdWString().c_str(), link.toStdWString().c_str());
    }
    return ok;
}

// Unlike registration, this still writes the icon file for a version without known indexes: -1
// makes writeIconIni() leave out IconIndex. |rootIn| serves only to find the cache folder in which
// the file is prepared.
bool writeTeamFolderIcon(const std::wstring& folderIn, const std::wstring& rootIn) {
    const QString folder = withSlash(q(folderIn));
    int teamIndex = -1;
    int albumIndex = -1;
    if (!subFolderIconIndexes(teamIndex, albumIndex))
        teamIndex = -1;
    kdshell::shellRegistrar()->setSystemMark(folder, true);
    return writeIconIni(folder, executableFolder() + "/" + q(kdsyncroot::kFolderIconFile), teamIndex,
                        iconWorkFolder(withSlash(q(rootIn))));
}

bool mrSysFolderUnRegister() {
    const bool ok = kdshell::shellRegistrar()->unregisterFolder(q(kdsyncroot::kShellFolderClassId));
    const QString link = linkFile();
    // Only a symbolic link is removed, even one whose target is gone; a regular file of the same
    // name stays.
    if (!link.isEmpty() && QFileInfo(link).isSymLink())
        QFile::remove(link);
    return ok;
}

void createRootFolder(const std::wstring& rootIn) {
    const QString root = withSlash(q(rootIn));
    // The root has to exist first, because the cache folder is created inside it. Nothing here
    // reports a failure to the caller.
    mkpath(root.toStdWString());
    kdshell::shellRegistrar()->setSystemMark(root, true);
    createSysHidenFolder((root + q(kdsyncroot::kCacheFolderName)).toStdWString());
}

bool createSysHidenFolder(std::wstring pathIn) {
    QString path = q(pathIn);
    if (path.isEmpty())
        return false;
    // Without the slash the last part of the path is the folder's own name: "/a/b/" is handled as
    // "b" inside "/a".
    if (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    // Reached without following a link below the sync root (see SafePath.h).
    kdfs::UniqueFd parent;
    QByteArray leaf;
    if (kdfs::openParentNoFollow(path, parent, leaf) != 0)
        return false;
    // Creation and the check below use the same parent descriptor, so both act in one directory
    // even if the path is renamed in between. An existing name is accepted for now.
    if (::mkdirat(parent.get(), leaf.constData(), 0777) != 0 && errno != EEXIST)
        return false;
    struct stat st;
    // EEXIST is also reported for a file or a link, so the type is checked without following
    // links; only a real directory passes.
    if (::fstatat(parent.get(), leaf.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return false;
    kdshell::shellRegistrar()->setSystemMark(path, true);
    return true;
}

// Cleans the root alone: the cache folder and the icon files of the team and album folders stay.
void removeSystemFiles(const std::wstring& rootIn) {
    const QString root = withSlash(q(rootIn));
    // Never through a link below the sync root: the files of the folder it leads to stay.
    kdfs::removeFile(root + q(kdsyncroot::kDesktopIni));
    kdfs::removeFile(root + q(kdsyncroot::kMarkerFileName));
    kdshell::shellRegistrar()->setSystemMark(root, false);
}

bool refreshOverlayIcon(const std::wstring& pathIn, const std::wstring& rootIn) {
    const QString path = q(pathIn);
    const QString root = q(rootIn);
    // Compares text only and does not look at the disk. The root itself is refused, since |path|
    // must be longer than |root|.
    if (root.isEmpty() || root.size() >= path.size() || !path.startsWith(root, Qt::CaseInsensitive))
        return false;
    QString item = path;
    if (item.endsWith('/'))
        item.chop(1);
    kdshell::shellRegistrar()->notifyUpdateItem(item);
    return true;
}

bool getUserLinkDirPath(wchar_t* buffer, size_t capacity) {
    if (!buffer || capacity == 0)
        return false;
    // Emptied before the first check that can fail, so these failures leave a valid empty string.
    buffer[0] = L'\0';
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        return false;
    const std::wstring path = (QFile::decodeName(home) + "/Links/").toStdWString();
    // The NUL needs room too: HOME "/home/u" gives "/home/u/Links/", 14 characters, and requires a
    // capacity of 15.
    if (path.size() + 1 > capacity)
        return false;
    std::wmemcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

long createShortCut(const wchar_t* target, const wchar_t* linkPath) {
    if (!target || !linkPath || !*target || !*linkPath)
        return kShellInvalidArg;
    const QByteArray link = QFile::encodeName(q(linkPath));
    const QByteArray dest = QFile::encodeName(q(target));
    struct stat st;
    // lstat() looks at the link itself, so a link whose target is gone is found too. It must be
    // removed first because symlink() does not replace an existing name.
    if (::lstat(link.constData(), &st) == 0) {
        if (!S_ISLNK(st.st_mode))
            return kShellFail;
        if (::unlink(link.constData()) != 0)
            return kShellFail;
    }
    return ::symlink(dest.constData(), link.constData()) == 0 ? 0 : kShellFail;
}
