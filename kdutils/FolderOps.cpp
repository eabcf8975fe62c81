/*
 * Carries out whole-folder changes through the kdfs layer and turns its results into the codes
 * declared for these calls. Emptying and deleting give EINVAL for a path that isPlainAbsolutePath
 * refuses and otherwise pass the kdfs result on. Both moves end in moveFolderTo, which makes the
 * target's parent with mkpath and then renames without replacing; a failed rename becomes
 * KD_TASK_MUST_SPLIT. rename changes only the last component and leaves the cause in errno beside
 * KD_RENAME_FAILED.
 */
#include "kdutils/FolderOps.h"
#include "kdutils/gate/FolderChanges.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <QDir>
#include <QFile>
#include <QString>
#include <cerrno>

#include "kdutils/kdErrorCode.h"
#include "platform/base/FsOps.h"
#include "platform/base/SafePath.h"
#include "platform/base/gate/FsWrites.h"

int EmptyFolder(const std::wstring& folder) {
    QString dir = QString::fromStdWString(folder);
    if (!kdfs::isPlainAbsolutePath(dir))
        return EINVAL;
    if (!dir.endsWith(QLatin1Char('/')))
        dir.append(QLatin1Char('/'));
    return kdfs::removeContents(dir);
}

int DeleteFolder(const std::wstring& folder) {
    if (!kdfs::isPlainAbsolutePath(QString::fromStdWString(folder)))
        return EINVAL;
    return kdfs::removeTree(QString::fromStdWString(folder));
}

bool mkpath(const std::wstring& path) {
    // The system calls take null-terminated names, so a path with an embedded null would create a
    // shorter name than the one asked for.
    if (path.find(L'\0') != std::wstring::npos)
        return false;
    QString p = QString::fromStdWString(path);
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    // The root (or the start of a relative path) exists already.
    if (p.isEmpty() || p == QLatin1String("/"))
        return true;
    // Every level is reached without following a link (see SafePath.h), the last one included.
    kdfs::UniqueFd parent;
    QByteArray leaf;
    if (kdfs::openParentNoFollow(p, parent, leaf, true) != 0)
        return false;
    // Creating first and looking at EEXIST afterwards leaves no gap between a check and the
    // creation. The process's umask still narrows 0777.
    if (::mkdirat(parent.get(), leaf.constData(), 0777) == 0)
        return true;
    struct stat st;
    // An existing entry counts as success only if it is a folder itself; a link to a folder fails
    // here. errno is tested first because fstatat may overwrite it.
    return errno == EEXIST && ::fstatat(parent.get(), leaf.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(st.st_mode);
}

namespace {

QString withoutTrailingSlashes(const std::wstring& path) {
    QString p = QString::fromStdWString(path);
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    return p;
}

// A name of ".." would turn the joined target "/x/" + ".." into the parent of /x. A source of "/"
// leaves an empty name and is refused as well.
bool isPlainName(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..");
}

}  // namespace

int moveFolder(const std::wstring& folder, const std::wstring& targetParent) {
    const QString source = withoutTrailingSlashes(folder);
    // Without a slash lastIndexOf gives -1, so the text from 0 on is the name; "/a/b/" gives "b".
    const QString name = source.mid(source.lastIndexOf(QLatin1Char('/')) + 1);
    if (!isPlainName(name))
        return KD_TASK_MUST_SPLIT;
    QString parent = targetParent.empty() ? QDir::currentPath() : QString::fromStdWString(targetParent);
    if (!parent.endsWith(QLatin1Char('/')))
        parent.append(QLatin1Char('/'));
    return moveFolderTo(folder, (parent + name).toStdWString());
}

int moveFolderTo(const std::wstring& folder, const std::wstring& target) {
    const QString source = withoutTrailingSlashes(folder);
    const QString destination = withoutTrailingSlashes(target);
    const int slash = destination.lastIndexOf(QLatin1Char('/'));
    if (!isPlainName(source.mid(source.lastIndexOf(QLatin1Char('/')) + 1)) ||
        !isPlainName(destination.mid(slash + 1)))
        return KD_TASK_MUST_SPLIT;
    // Skips a bare name (-1) and a target directly under the root (0), whose parent needs no
    // creating.
    if (slash > 0)
        mkpath(destination.left(slash + 1).toStdWString());  // a failure here shows in the rename
    return kdfs::renameNoReplace(source, destination) == 0 ? 0 : KD_TASK_MUST_SPLIT;
}

int rename(const std::wstring& path, const std::wstring& newName) {
    // A slash in the new name would move the entry to another folder instead of renaming it.
    if (newName.empty() || newName == L"." || newName == L".." || newName.find(L'/') != std::wstring::npos ||
        newName.find(L'\0') != std::wstring::npos) {
        errno = EINVAL;
        return KD_RENAME_FAILED;
    }
    std::wstring oldPath = path;
    if (!oldPath.empty() && oldPath.back() == L'/')
        oldPath.pop_back();
    const size_t slash = oldPath.rfind(L'/');
    if (slash == std::wstring::npos)
        return KD_RENAME_NO_FOLDER_PART;
    const std::wstring newPath = oldPath.substr(0, slash + 1) + newName;
    const int err = kdfs::renameNoReplace(QString::fromStdWString(oldPath), QString::fromStdWString(newPath));
    if (err == 0)
        return 0;
    errno = err;
    return KD_RENAME_FAILED;
}

int getSpecialFileInfo(const std::wstring& path, WIN32_FIND_DATAW& data) {
    if (path.empty())
        return KD_FILEACCESSERR;
    // Whatever the cause, a failure becomes the one code, so a caller cannot tell a missing path
    // from one that cannot be examined.
    return kdfs::statExact(QString::fromStdWString(path), data) == 0 ? 0 : KD_FILEACCESSERR;
}
