#pragma once

// A small ext4 file system of its own, in an image file, mounted through a loop device at a folder
// (the sync folder's path: a new disk at the same place). Mounting needs root: without it, or
// where the machine has no loop devices, mount() says why and the test skips.

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace kdtest {

class LoopDisk {
public:
    // The image lives at |image|; the disk is made and mounted by mount().
    explicit LoopDisk(const QString& image) : m_image(image) {}
    ~LoopDisk() { unmount(); }
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;

    // Makes a fresh ext4 of |megabytes| with the extra mkfs.ext4 options |options| (e.g. {"-I",
    // "128"}: inodes without a birth time) and mounts it at the existing folder |at|, empty (the
    // lost+found that mkfs makes goes). Empty when done, else why it could not be.
    QString mount(const QString& at, int megabytes = 32, const QStringList& options = QStringList()) {
        if (::geteuid() != 0) {
            return QStringLiteral("mounting a file system needs root");
        }
        QFile::remove(m_image);
        QFile image(m_image);
        if (!image.open(QIODevice::WriteOnly) || !image.resize(qint64(megabytes) << 20)) {
            return "could not make the image " + m_image;
        }
        image.close();
        QString out;
        if (!run("mkfs.ext4", QStringList{"-q", "-F"} + options + QStringList{m_image}, out)) {
            return "mkfs.ext4: " + out;
        }
        if (!run("mount", {"-o", "loop", m_image, at}, out)) {
            return "could not mount a loop device at " + at + ": " + out;
        }
        m_at = at;
        QDir(at).rmdir("lost+found");
        return QString();
    }

    // Unmounts the disk (lazily when it is still in use) and removes its image.
    void unmount() {
        if (!m_at.isEmpty()) {
            QString out;
            if (!run("umount", {m_at}, out)) {
                run("umount", {"-l", m_at}, out);
            }
            m_at.clear();
        }
        QFile::remove(m_image);
    }

private:
    static bool run(const QString& program, const QStringList& args, QString& output) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, args);
        const bool done =
            p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        output = QString::fromLocal8Bit(p.readAll()).trimmed();
        if (!done && output.isEmpty()) {
            output = p.errorString();
        }
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished();
        }
        return done;
    }

    QString m_image;
    QString m_at;
};

}  // namespace kdtest
