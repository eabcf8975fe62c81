/*
 * Finds the caller's processes by executable name through /proc, ends them, and runs programs to
 * completion. killProcessesByExeName takes its candidates from findProcessesByExeName, pins each
 * with a descriptor, checks it again, sends SIGTERM, waits for all of them up to one deadline and
 * sends SIGKILL to those still running. runProgramAndWait stands apart: it builds an argument
 * vector, spawns the child and reaps it.
 */
#include "platform/sys/ProcessTools.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <memory>

extern char** environ;

namespace kdsys {

namespace {

// Owns a pid file descriptor, which keeps naming the same process even after its id is reused.
class PidFd {
public:
    explicit PidFd(int fd = -1) : m_fd(fd) {}
    ~PidFd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    // Clears the source so that the descriptor is closed only once, although a Target is moved
    // into the vector and may move again when the vector grows.
    PidFd(PidFd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    PidFd& operator=(PidFd&&) = delete;
    PidFd(const PidFd&) = delete;
    PidFd& operator=(const PidFd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

struct Target {
    pid_t pid;
    PidFd fd;
    bool ended = false;
};

// Called through syscall(): the C library's declarations of these lack C linkage in C++.
int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
}
int pidfdSignal(int fd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0u));
}

bool ownedByCaller(pid_t pid) {
    struct stat st {};
    const QByteArray dir = "/proc/" + QByteArray::number(pid);
    // A process that has vanished fails the stat and so counts as not owned.
    return ::stat(dir.constData(), &st) == 0 && st.st_uid == ::geteuid();
}

// True once the process behind |fd| has ended (it may still wait to be reaped).
bool hasEnded(int fd) {
    struct pollfd p {};
    p.fd = fd;
    p.events = POLLIN;
    // A pid descriptor becomes readable when its process ends; the timeout of 0 makes this a check
    // that does not wait.
    return ::poll(&p, 1, 0) > 0;
}

// Uses the monotonic clock, so that setting the system time cannot stretch or shorten a wait.
int64_t nowMs() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

QString processExeName(pid_t pid) {
    const QByteArray link = "/proc/" + QByteArray::number(pid) + "/exe";
    char buf[4096];
    // readlink adds no terminating zero, so the returned length is what bounds the text below.
    const ssize_t n = ::readlink(link.constData(), buf, sizeof(buf) - 1);
    if (n <= 0) {
        return QString();
    }
    QByteArray target(buf, static_cast<int>(n));
    static const QByteArray kDeleted = " (deleted)";
    // The kernel adds this suffix once the executable was unlinked, for example when it was
    // replaced while running. Without the removal, "/opt/app/tool (deleted)" would yield "tool
    // (deleted)" and no longer match "tool".
    if (target.endsWith(kDeleted)) {
        target.chop(kDeleted.size());
    }
    const int slash = target.lastIndexOf('/');
    return QFile::decodeName(slash >= 0 ? target.mid(slash + 1) : target);
}

std::vector<pid_t> findProcessesByExeName(const QString& exeName) {
    std::vector<pid_t> found;
    if (exeName.isEmpty()) {
        return found;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
    if (!proc) {
        return found;
    }
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc.get())) {
        char* end = nullptr;
        const long value = std::strtol(entry->d_name, &end, 10);
        // Keeps only names that are a positive number as a whole: "self" converts no character,
        // and "12x" leaves a rest.
        if (end == entry->d_name || *end != '\0' || value <= 0) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(value);
        if (pid == self || !ownedByCaller(pid)) {
            continue;
        }
        if (processExeName(pid) == exeName) {
            found.push_back(pid);
        }
    }
    return found;
}

int killProcessesByExeName(const QString& exeName, pid_t sparePid, int graceMs) {
    std::vector<Target> targets;
    for (const pid_t pid : findProcessesByExeName(exeName)) {
        if (pid == sparePid) {
            continue;
        }
        PidFd fd(pidfdOpen(pid));
        if (fd.get() < 0) {
            continue;  // already gone
        }
        // The descriptor now pins the process; make sure it is still the one we matched.
        if (processExeName(pid) != exeName || !ownedByCaller(pid)) {
            continue;
        }
        // Signals through the descriptor rather than the id. A process that has been reaped since
        // the check makes the call fail and is not counted.
        if (pidfdSignal(fd.get(), SIGTERM) != 0) {
            continue;
        }
        targets.push_back(Target{pid, std::move(fd)});
    }

    // One deadline serves all targets: with 2000 the whole wait lasts about two seconds, however
    // many processes there are. With zero or a negative value the loop checks once and goes
    // straight on to SIGKILL.
    const int64_t deadline = nowMs() + (graceMs > 0 ? graceMs : 0);
    for (;;) {
        // Rebuilt in each round to leave out ended processes: their descriptors stay readable, so
        // poll would return at once and the loop would spin until the deadline.
        std::vector<struct pollfd> waiting;
        for (Target& t : targets) {
            if (!t.ended && hasEnded(t.fd.get())) {
                t.ended = true;
            }
            if (!t.ended) {
                waiting.push_back(pollfd{t.fd.get(), POLLIN, 0});
            }
        }
        const int64_t left = deadline - nowMs();
        if (waiting.empty() || left <= 0) {
            break;
        }
        ::poll(waiting.data(), waiting.size(), static_cast<int>(left));
    }
    for (Target& t : targets) {
        // Checks once more, since a process may have ended after the last round looked at it.
        if (!t.ended && !hasEnded(t.fd.get())) {
            pidfdSignal(t.fd.get(), SIGKILL);
        }
    }
    return static_cast<int>(targets.size());
}

bool runProgramAndWait(const QString& program, const QStringList& arguments, const QString& workDir,
                       int* exitCode) {
    if (program.isEmpty()) {
        return false;
    }
    std::vector<QByteArray> storage;
    storage.reserve(static_cast<size_t>(arguments.size()) + 1);
    storage.push_back(QFile::encodeName(program));
    for (const QString& arg : arguments) {
        storage.push_back(arg.toLocal8Bit());
    }
    std::vector<char*> argv;
    // The pointers lead into the byte arrays of storage, so they are taken once it is complete,
    // and it must stay unchanged until the spawn has returned.
    for (QByteArray& s : storage) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) {
        return false;
    }
    const QByteArray dir = QFile::encodeName(workDir);
    // The folder change is carried out in the child, so the caller's own working folder stays as
    // it is.
    if (!workDir.isEmpty() && ::posix_spawn_file_actions_addchdir_np(&actions, dir.constData()) != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    pid_t child = -1;
    const int rc = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return false;
    }
    int status = 0;
    pid_t waited;
    // A signal handled by the caller can interrupt the wait; without the retry the child would
    // stay unreaped and its status would be lost.
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // A child that exits with 3 gives 3, and one ended by SIGKILL (9) gives 137. When no status
    // could be obtained the value is -1, yet the function still returns true, because the program
    // was started.
    if (exitCode) {
        if (waited < 0) {
            *exitCode = -1;
        } else if (WIFEXITED(status)) {
            *exitCode = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            *exitCode = 128 + WTERMSIG(status);
        } else {
            *exitCode = -1;
        }
    }
    return true;
}

}  // namespace kdsys
