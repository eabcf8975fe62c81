#pragma once

// Files as a script, a build or an unpacker leaves them: written within one tick of the file
// system's clock, they share size and every time to the nanosecond. The kernel takes a file's
// times from a clock that moves once a tick (a few milliseconds) unless the file's change time was
// looked at since its last change; new files written one after the other within a tick share
// their modification, change and birth times.

#include <fcntl.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <map>
#include <vector>

namespace kdtest {

// Whether the files at |paths| share modification, change and (where the file system keeps one)
// birth time to the nanosecond.
inline bool shareTimes(const std::vector<QString>& paths) {
    struct Times {
        struct statx_timestamp m, c, b;
    };
    auto same = [](const struct statx_timestamp& x, const struct statx_timestamp& y) {
        return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    };
    bool first = true;
    Times base{};
    for (const QString& path : paths) {
        struct statx sx;
        if (::statx(AT_FDCWD, QFile::encodeName(path).constData(), AT_SYMLINK_NOFOLLOW,
                    STATX_MTIME | STATX_CTIME | STATX_BTIME, &sx) != 0) {
            return false;
        }
        const Times t{sx.stx_mtime, sx.stx_ctime, (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime};
        if (first) {
            base = t;
            first = false;
        } else if (!same(t.m, base.m) || !same(t.c, base.c) || !same(t.b, base.b)) {
            return false;
        }
    }
    return true;
}

// Waits for the next tick of the clock the kernel takes files' times from, so that a whole tick is
// left for what follows.
inline void awaitNextTick() {
    struct timespec start, now;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &start);
    do {
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    } while (now.tv_sec == start.tv_sec && now.tv_nsec == start.tv_nsec);
}

// Writes |files| (paths relative to |folder| -> content) below |folder| within one tick: the
// folders first, then, from the start of a tick, the files one after the other with nothing in
// between, then a look that they share their times (shareTimes); written anew until they do. A
// busy machine may take the writer off its core within a tick, so it tries for up to |limitMs|.
// False when no try managed it.
inline bool writeWithinOneTick(const QString& folder, const std::map<QString, QByteArray>& files,
                               qint64 limitMs = 120000) {
    const QString base = QDir(folder).absolutePath() + "/";
    QElapsedTimer clock;
    clock.start();
    while (!clock.hasExpired(limitMs)) {
        QDir(base).removeRecursively();
        std::vector<QByteArray> names;
        for (const auto& f : files) {
            QDir().mkpath(QFileInfo(base + f.first).absolutePath());
            names.push_back(QFile::encodeName(base + f.first));
        }
        size_t i = 0;
        bool written = true;
        awaitNextTick();
        for (const auto& f : files) {
            const int fd = ::open(names[i++].constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            written = written && fd >= 0 &&
                      ::write(fd, f.second.constData(), size_t(f.second.size())) == f.second.size();
            if (fd >= 0) {
                ::close(fd);
            }
        }
        std::vector<QString> paths;
        for (const auto& f : files) {
            paths.push_back(base + f.first);
        }
        if (written && shareTimes(paths)) {
            return true;
        }
    }
    return false;
}

}  // namespace kdtest
