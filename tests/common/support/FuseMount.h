#pragma once

// A folder shown at another place through bindfs, a FUSE file system that an ordinary user may
// mount too (through fusermount3), as a network share or a FUSE mount shows another machine's
// disk: what is written into the source folder changes the mount without any event on it.

#include <sys/vfs.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

namespace kdtest {

class FuseMount {
public:
    FuseMount() = default;
    ~FuseMount() { unmount(); }
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    // Mounts the folder |source| at the folder |target| with bindfs and its |options|: empty, or
    // why this machine cannot (no /dev/fuse, bindfs or fusermount3 missing: scripts/install-deps.sh).
    QString mount(const QString& source, const QString& target, const QStringList& options = QStringList()) {
        if (!QFile::exists("/dev/fuse")) {
            return "no /dev/fuse";
        }
        if (QStandardPaths::findExecutable("bindfs").isEmpty() ||
            QStandardPaths::findExecutable("fusermount3").isEmpty()) {
            return "bindfs or fusermount3 is not installed (scripts/install-deps.sh)";
        }
        QProcess bindfs;
        bindfs.setProcessChannelMode(QProcess::MergedChannels);
        bindfs.start("bindfs", QStringList{"--no-allow-other"} + options + QStringList{source, target});
        if (!bindfs.waitForFinished(60000) || bindfs.exitStatus() != QProcess::NormalExit ||
            bindfs.exitCode() != 0) {
            return "bindfs failed: " + QString::fromLocal8Bit(bindfs.readAll()).trimmed();
        }
        m_target = target;
        struct statfs fs;
        if (::statfs(QFile::encodeName(target).constData(), &fs) != 0 || fs.f_type != kFuseMagic) {
            return "the mount at " + target + " is not a FUSE mount";
        }
        return QString();
    }

    // Unmounts it (lazily when it is busy); whether nothing is mounted any more.
    bool unmount() {
        if (m_target.isEmpty()) {
            return true;
        }
        for (const QStringList& args : {QStringList{"-u", m_target}, QStringList{"-uz", m_target}}) {
            QProcess fusermount;
            fusermount.setProcessChannelMode(QProcess::MergedChannels);
            fusermount.start("fusermount3", args);
            if (fusermount.waitForFinished(60000) && fusermount.exitStatus() == QProcess::NormalExit &&
                fusermount.exitCode() == 0) {
                m_target.clear();
                return true;
            }
        }
        return false;
    }

private:
    static constexpr long kFuseMagic = 0x65735546;
    QString m_target;
};

}  // namespace kdtest
