#include "kdsync/ui/LocalDisk.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// File systems that are not a local disk: network shares, memory and kernel views, optical and
// read-only images, and user-space mounts (mostly remote or removable).
bool isNotLocalDisk(unsigned long type) {
    switch (type) {
        case 0x6969:      // nfs
        case 0x517B:      // smb
        case 0xFF534D42:  // cifs
        case 0xFE534D42:  // smb2
        case 0x73757245:  // coda
        case 0x5346414F:  // afs
        case 0x01021997:  // 9p
        case 0x00C36400:  // ceph
        case 0x65735546:  // fuse
        case 0x9FA0:      // proc
        case 0x62656572:  // sysfs
        case 0x01021994:  // tmpfs
        case 0x858458F6:  // ramfs
        case 0x1CD1:      // devpts
        case 0x64626720:  // debugfs
        case 0x27E0EB:    // cgroup
        case 0x63677270:  // cgroup2
        case 0x73717368:  // squashfs
        case 0x9660:      // iso9660
        case 0x15013346:  // udf
            return true;
        default:
            return false;
    }
}

bool readFlag(const QString& path, bool& flag) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    flag = f.readAll().trimmed() == "1";
    return true;
}

// The block device of |dev| (or the disk its partition belongs to) says it is removable.
bool isRemovable(dev_t dev) {
    const QString base = QStringLiteral("/sys/dev/block/%1:%2").arg(major(dev)).arg(minor(dev));
    bool removable = false;
    if (readFlag(base + QStringLiteral("/removable"), removable))
        return removable;
    if (readFlag(base + QStringLiteral("/../removable"), removable))
        return removable;
    return false;
}

}  // namespace

bool isFixedLocalDisk(const QString& path) {
    if (path.isEmpty())
        return false;
    QString at = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    while (!QFileInfo::exists(at) && at != QStringLiteral("/"))
        at = QFileInfo(at).absolutePath();
    const QByteArray native = QFile::encodeName(at);
    struct statfs fs;
    struct stat st;
    if (::statfs(native.constData(), &fs) != 0 || ::stat(native.constData(), &st) != 0)
        return false;
    if (isNotLocalDisk(static_cast<unsigned long>(fs.f_type)))
        return false;
    return !isRemovable(st.st_dev);
}
