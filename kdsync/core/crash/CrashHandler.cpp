#include "kdsync/core/crash/CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>

#include "kdutils/SysFunctions.h"
#include "platform/base/PrivateFiles.h"

namespace kdcrash {

namespace {

constexpr int kMaxFrames = 64;
constexpr size_t kTextSize = 1024;
constexpr size_t kAltStackSize = 64 * 1024;
const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Prepared by installCrashHandler; read by the handler only.
struct PreparedState {
    int folderFd = -1;
    char prefix[kTextSize] = {};
    char header[4 * kTextSize] = {};  // the lines about the program, written first
    long utcOffset = 0;               // seconds east of UTC at installation
    time_t fixedTime = -1;
};

PreparedState g_state;
volatile sig_atomic_t g_inHandler = 0;
char* g_altStack = nullptr;

// A small writer into a fixed buffer; it never allocates and stops at the end of the buffer.
class Line {
public:
    void text(const char* s) {
        while (*s && m_len < sizeof(m_buf) - 1) {
            m_buf[m_len++] = *s++;
        }
    }
    void dec(long long v) {
        char tmp[24];
        int n = 0;
        const bool negative = v < 0;
        unsigned long long u =
            negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        do {
            tmp[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u && n < 22);
        if (negative) {
            tmp[n++] = '-';
        }
        while (n > 0 && m_len < sizeof(m_buf) - 1) {
            m_buf[m_len++] = tmp[--n];
        }
    }
    void hex(unsigned long long v, int digits) {
        static const char kDigits[] = "0123456789ABCDEF";
        for (int i = digits - 1; i >= 0 && m_len < sizeof(m_buf) - 1; --i) {
            m_buf[m_len++] = kDigits[(v >> (i * 4)) & 0xF];
        }
    }
    const char* data() {
        m_buf[m_len] = '\0';
        return m_buf;
    }
    size_t size() const { return m_len; }

private:
    char m_buf[kTextSize];
    size_t m_len = 0;
};

void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void writeText(int fd, const char* s) {
    writeAll(fd, s, std::strlen(s));
}

// Civil date of a day count since 1970-01-01 (proleptic Gregorian); no library call.
void civilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2 ? 1 : 0;
}

struct LocalTime {
    long long year;
    unsigned month, day, hour, minute, second;
};

LocalTime localFields(time_t when, long offset) {
    const long long t = static_cast<long long>(when) + offset;
    long long days = t / 86400;
    long long rest = t % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    LocalTime lt{};
    civilFromDays(days, lt.year, lt.month, lt.day);
    lt.hour = static_cast<unsigned>(rest / 3600);
    lt.minute = static_cast<unsigned>(rest / 60 % 60);
    lt.second = static_cast<unsigned>(rest % 60);
    return lt;
}

// "y-m-d h<sep>m<sep>s", the numbers without leading zeros.
void appendTime(Line& out, const LocalTime& lt, const char* sep) {
    out.dec(lt.year);
    out.text("-");
    out.dec(lt.month);
    out.text("-");
    out.dec(lt.day);
    out.text(" ");
    out.dec(lt.hour);
    out.text(sep);
    out.dec(lt.minute);
    out.text(sep);
    out.dec(lt.second);
}

void appendName(Line& out, const char* prefix, time_t when, long offset) {
    out.text(prefix);
    appendTime(out, localFields(when, offset), ".");
    out.text(".txt");
}

long currentUtcOffset() {
    const time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    return local.tm_gmtoff;
}

void crashSignalHandler(int sig, siginfo_t* info, void*) {
    if (g_inHandler) {
        // A fault inside the handler: end with the default action at once.
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        return;
    }
    g_inHandler = 1;
    const int saved = errno;
    const time_t now = g_state.fixedTime >= 0 ? g_state.fixedTime : ::time(nullptr);
    Line name;
    appendName(name, g_state.prefix, now, g_state.utcOffset);
    int fd = -1;
    if (g_state.folderFd >= 0) {
        fd = ::openat(g_state.folderFd, name.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                      0600);
    }
    if (fd >= 0) {
        writeText(fd, g_state.header);
        const LocalTime lt = localFields(now, g_state.utcOffset);
        Line body;
        body.text("Time:  ");
        appendTime(body, lt, ":");
        body.text("\nSignal:  ");
        body.dec(sig);
        body.text(" (");
        body.text(fatalSignalName(sig));
        body.text("), code ");
        body.dec(info ? info->si_code : 0);
        body.text("\nFault Address:  ");
        body.hex(info ? reinterpret_cast<unsigned long long>(info->si_addr) : 0ULL, 16);
        body.text("\nThread:  ");
        body.dec(static_cast<long long>(::syscall(SYS_gettid)));
        body.text("\nCall Stack:\n");
        writeAll(fd, body.data(), body.size());
        void* frames[kMaxFrames];
        const int count = ::backtrace(frames, kMaxFrames);
        ::backtrace_symbols_fd(frames, count, fd);
        ::fsync(fd);
        ::close(fd);
    }
    errno = saved;
    // The default action of the signal ends the process (and writes a core file where the system
    // is set up for one).
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void copyText(char* out, size_t size, const QByteArray& text) {
    const size_t n = std::min(size - 1, static_cast<size_t>(text.size()));
    std::memcpy(out, text.constData(), n);
    out[n] = '\0';
}

}  // namespace

const char* fatalSignalName(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal";
    }
}

QString crashReportName(const QString& prefix, time_t when) {
    const LocalTime lt = localFields(when, [when]() {
        struct tm local {};
        ::localtime_r(&when, &local);
        return local.tm_gmtoff;
    }());
    return QStringLiteral("%1%2-%3-%4 %5.%6.%7.txt")
        .arg(prefix)
        .arg(lt.year)
        .arg(lt.month)
        .arg(lt.day)
        .arg(lt.hour)
        .arg(lt.minute)
        .arg(lt.second);
}

bool installCrashHandler(const CrashHandlerOptions& options) {
    if (options.folder.isEmpty()) {
        return false;
    }
    // Made private where it can be; the open below fails when the folder is missing.
    kdfs::ensurePrivateFolder(options.folder);
    const QByteArray folder = QFile::encodeName(options.folder);
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    if (!g_altStack) {
        g_altStack = new char[kAltStackSize];
        stack_t ss{};
        ss.ss_sp = g_altStack;
        ss.ss_size = kAltStackSize;
        ss.ss_flags = 0;
        if (::sigaltstack(&ss, nullptr) != 0) {
            delete[] g_altStack;
            g_altStack = nullptr;
            ::close(fd);
            return false;
        }
    }
    // The first call of backtrace loads the unwinder; do it here, not inside the handler.
    void* warm[2];
    (void)::backtrace(warm, 2);

    const QString prefix = options.prefix.isEmpty() ? getComupterName() + "_" : options.prefix;
    struct utsname uts {};
    ::uname(&uts);
    const QString program = QCoreApplication::instance() ? QCoreApplication::applicationFilePath()
                                                         : QFile::decodeName(QByteArray("?"));
    const QString build =
        options.build.isEmpty()
            ? QStringLiteral("1.3.3 (%1 %2)").arg(QLatin1String(__DATE__), QLatin1String(__TIME__))
            : options.build;
    const QByteArray header =
        QStringLiteral("Linux:  %1 %2 %3\nProcess:  %4 (pid %5)\nBuild:  %6\n")
            .arg(QString::fromLocal8Bit(uts.sysname), QString::fromLocal8Bit(uts.release),
                 QString::fromLocal8Bit(uts.machine), program)
            .arg(::getpid())
            .arg(build)
            .toUtf8();

    // Block the signals while the prepared state changes, so that a crash meanwhile sees either
    // the old or the new state.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    const int previousFd = g_state.folderFd;
    g_state.folderFd = fd;
    copyText(g_state.prefix, sizeof(g_state.prefix), QFile::encodeName(prefix));
    copyText(g_state.header, sizeof(g_state.header), header);
    g_state.utcOffset = currentUtcOffset();
    g_state.fixedTime = options.fixedTime;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (previousFd >= 0) {
        ::close(previousFd);
    }

    struct sigaction sa {};
    sa.sa_sigaction = crashSignalHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (int sig : kFatalSignals) {
        ::sigaction(sig, &sa, nullptr);
    }
    return true;
}

}  // namespace kdcrash
