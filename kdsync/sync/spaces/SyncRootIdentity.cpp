#include "kdsync/sync/spaces/SyncRootIdentity.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>

#include <QFile>
#include <QStringList>
#include <QUuid>
#include <QVariant>
#include <cerrno>

#include "kddb/IDBAccessor.h"
#include "platform/log/kdLog.h"

namespace {

constexpr const char* kCategory = "SyncRootIdentity";
constexpr const char* kMarkAttribute = "user.tervio.root";
constexpr int kMarkMax = 64;

QByteArray encoded(const QString& folder) {
    QString p = folder;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/'))) {
        p.chop(1);
    }
    return QFile::encodeName(p);
}

QString key(qint64 userId) {
    return QStringLiteral("syncRootIdentity/%1").arg(userId);
}

}  // namespace

QString SyncRootIdentity::toText() const {
    return QStringLiteral("fs=%1;dev=%2;ino=%3;inodes=%4;mark=%5")
        .arg(fsType)
        .arg(device)
        .arg(inode)
        .arg(inodesKept ? 1 : 0)
        .arg(QString::fromLatin1(mark));
}

bool SyncRootIdentity::fromText(const QString& text, SyncRootIdentity& out) {
    SyncRootIdentity parsed;
    int seen = 0;
    for (const QString& part : text.split(QLatin1Char(';'))) {
        const int eq = part.indexOf(QLatin1Char('='));
        if (eq <= 0) {
            return false;
        }
        const QString name = part.left(eq);
        const QString value = part.mid(eq + 1);
        bool ok = true;
        if (name == QLatin1String("fs")) {
            parsed.fsType = value.toLongLong(&ok);
        } else if (name == QLatin1String("dev")) {
            parsed.device = value.toULongLong(&ok);
        } else if (name == QLatin1String("ino")) {
            parsed.inode = value.toULongLong(&ok);
        } else if (name == QLatin1String("inodes")) {
            parsed.inodesKept = value == QLatin1String("1");
        } else if (name == QLatin1String("mark")) {
            parsed.mark = value.toLatin1();
        } else {
            continue;
        }
        if (!ok) {
            return false;
        }
        ++seen;
    }
    if (seen != 5) {
        return false;
    }
    out = parsed;
    return true;
}

namespace kdrootid {

bool keepsInodes(qint64 fsType) {
    // The local disk file systems and tmpfs number their inodes on the medium (or for the
    // mount's life); FAT, exFAT, FUSE, SMB and NFS mounts do not promise it.
    static const qint64 kKeeping[] = {
        0xEF53,      // ext2, ext3, ext4
        0x58465342,  // xfs
        0x9123683E,  // btrfs
        0xF2F52010,  // f2fs
        0x01021994,  // tmpfs
        0x52654973,  // reiserfs
        0x3153464A,  // jfs
        0x3434,      // nilfs2
        0x2FC12FC1,  // zfs
        0xCA451A4E,  // bcachefs
    };
    for (qint64 type : kKeeping) {
        if (type == fsType) {
            return true;
        }
    }
    return false;
}

SyncRootLook look(const QString& folder) {
    SyncRootLook now;
    if (folder.isEmpty()) {
        return now;
    }
    const QByteArray path = encoded(folder);
    struct stat st;
    struct statfs fs;
    if (::stat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || ::statfs(path.constData(), &fs) != 0) {
        return now;
    }
    now.exists = true;
    now.fsType = qint64(fs.f_type);
    now.device = quint64(st.st_dev);
    now.inode = quint64(st.st_ino);
    now.inodesKept = keepsInodes(now.fsType);
    char value[kMarkMax];
    const ssize_t n = ::getxattr(path.constData(), kMarkAttribute, value, sizeof(value));
    if (n >= 0) {
        now.marksKept = true;
        now.mark = QByteArray(value, int(n));
    } else {
        // Only a file system without extended attributes keeps no mark; a missing attribute, or
        // one that cannot be read, is a folder without ours.
        now.marksKept = errno != ENOTSUP;
    }
    return now;
}

bool isSameFolder(const SyncRootIdentity& recorded, const SyncRootLook& now) {
    if (!now.exists || now.fsType != recorded.fsType) {
        return false;
    }
    if (!recorded.mark.isEmpty()) {
        return now.mark == recorded.mark;
    }
    if (recorded.inodesKept && now.inodesKept) {
        return now.device == recorded.device && now.inode == recorded.inode;
    }
    return true;
}

bool stamp(const QString& folder, SyncRootIdentity& out) {
    const SyncRootLook before = look(folder);
    if (!before.exists) {
        return false;
    }
    SyncRootIdentity identity;
    identity.fsType = before.fsType;
    identity.device = before.device;
    identity.inode = before.inode;
    identity.inodesKept = before.inodesKept;
    const QByteArray mark = QUuid::createUuid().toByteArray(QUuid::Id128);
    if (::setxattr(encoded(folder).constData(), kMarkAttribute, mark.constData(), size_t(mark.size()), 0) ==
        0) {
        identity.mark = mark;
    } else {
        kdLog::logText(kCategory, kdLog::KD_WARN,
                       QStringLiteral("同步目录%1无法记录标记（错误字：%2），只按%3识别")
                           .arg(folder)
                           .arg(errno)
                           .arg(identity.inodesKept ? QStringLiteral("设备号和节点号")
                                                    : QStringLiteral("文件系统类型")));
    }
    out = identity;
    return true;
}

int load(IDBAccessor* db, qint64 userId, SyncRootIdentity& out) {
    if (!db) {
        return KD_DB_FAILED;
    }
    QVariant value;
    const int r = db->getValue(key(userId), value);
    if (r != 0) {
        return r;
    }
    return SyncRootIdentity::fromText(value.toString(), out) ? 0 : KD_RECORD_NOT_FOUND;
}

int save(IDBAccessor* db, qint64 userId, const SyncRootIdentity& identity) {
    if (!db) {
        return KD_DB_FAILED;
    }
    return db->setValue(key(userId), identity.toText());
}

int record(IDBAccessor* db, qint64 userId, const QString& folder) {
    SyncRootIdentity identity;
    if (!stamp(folder, identity)) {
        return KD_FILEACCESSERR;
    }
    const int r = save(db, userId, identity);
    if (r == 0) {
        kdLog::logText(kCategory, kdLog::KD_INFO,
                       QStringLiteral("记录同步目录%1的标识：%2").arg(folder, identity.toText()));
    }
    return r;
}

bool adoptAtLogin(IDBAccessor* db, qint64 userId, const QString& folder, bool recordsKept) {
    if (!db) {
        return false;
    }
    bool forgotten = false;
    SyncRootIdentity recorded;
    if (recordsKept && load(db, userId, recorded) == 0 && !isSameFolder(recorded, look(folder))) {
        kdLog::logText(
            kCategory, kdLog::KD_WARN,
            QStringLiteral("同步目录%1已不是上次同步的目录，从云端重新恢复，不按记录比较").arg(folder));
        db->forgetSyncedState(userId);
        forgotten = true;
    }
    record(db, userId, folder);
    return forgotten;
}

}  // namespace kdrootid
