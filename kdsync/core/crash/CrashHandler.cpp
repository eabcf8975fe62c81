#include "kdsync/core/crash/CrashHandler.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "kdutils/SysFunctions.h"
#include "platform/base/PrivateFiles.h"
#include "platform/base/SignalStack.h"

namespace kdcrash {

namespace {

constexpr int kMaxFrames = 64;
constexpr size_t kTextSize = 1024;
constexpr size_t kReportSize = 64 * 1024;
// Further reports of the same second get " (2)", " (3)", ... up to this number.
constexpr int kMaxReportsPerSecond = 99;
// How long a thread that faults while another one writes its report waits for that report to
// end the process before it ends it itself (a handler stuck on a hung disk must not keep a
// crashed process alive for ever).
constexpr int kWaitForFirstReportSeconds = 60;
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
// The report is built here: the handler allocates nothing.
char g_report[kReportSize];
// The thread (kernel id) whose fault is being reported; 0 while none is.
std::atomic<long> g_reportingThread{0};
static_assert(std::atomic<long>::is_always_lock_free, "the handler needs a lock-free owner");

// A small writer into a fixed buffer; it never allocates and stops at the end of the buffer.
class Text {
public:
    Text(char* buffer, size_t capacity) : m_buf(buffer), m_cap(capacity) {}
    void text(const char* s) {
        while (*s && m_len < m_cap - 1) {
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
        while (n > 0 && m_len < m_cap - 1) {
            m_buf[m_len++] = tmp[--n];
        }
    }
    // |digits| hex digits, or as many as needed when |digits| is 0.
    void hex(unsigned long long v, int digits) {
        static const char kDigits[] = "0123456789ABCDEF";
        if (digits == 0) {
            digits = 1;
            while (digits < 16 && (v >> (digits * 4)) != 0) {
                ++digits;
            }
        }
        for (int i = digits - 1; i >= 0 && m_len < m_cap - 1; --i) {
            m_buf[m_len++] = kDigits[(v >> (i * 4)) & 0xF];
        }
    }
    const char* data() {
        m_buf[m_len] = '\0';
        return m_buf;
    }
    size_t size() const { return m_len; }

private:
    char* m_buf;
    size_t m_cap;
    size_t m_len = 0;
};

// A Text with a buffer of its own on the stack.
class Line : public Text {
public:
    Line() : Text(m_storage, sizeof(m_storage)) {}

private:
    char m_storage[kTextSize];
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
void appendTime(Text& out, const LocalTime& lt, const char* sep) {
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

void appendName(Text& out, const char* prefix, time_t when, long offset, int number) {
    out.text(prefix);
    appendTime(out, localFields(when, offset), ".");
    if (number > 1) {
        out.text(" (");
        out.dec(number);
        out.text(")");
    }
    out.text(".txt");
}

long currentUtcOffset() {
    const time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    return local.tm_gmtoff;
}

// Signals whose information holds the address of the fault; a signal sent by a process (kill,
// abort, raise: si_code not above 0) carries none, whatever its number.
bool carriesFaultAddress(int sig, const siginfo_t* info) {
    return info && info->si_code > 0 && (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE);
}

// The call stack of the handler's thread, one frame a line: module(symbol+offset) [address].
// dladdr stands for the Windows findModuleOfAddress: it names the module that holds an address.
size_t appendCallStack(Text& out) {
    const size_t before = out.size();
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    for (int i = 0; i < count; ++i) {
        const auto address = reinterpret_cast<unsigned long long>(frames[i]);
        Dl_info where{};
        if (::dladdr(frames[i], &where) != 0 && where.dli_fname) {
            out.text(where.dli_fname);
            out.text("(");
            if (where.dli_sname && where.dli_saddr) {
                out.text(where.dli_sname);
                out.text("+0x");
                out.hex(address - reinterpret_cast<unsigned long long>(where.dli_saddr), 0);
            } else {
                out.text("+0x");
                out.hex(address - reinterpret_cast<unsigned long long>(where.dli_fbase), 0);
            }
            out.text(") ");
        }
        out.text("[0x");
        out.hex(address, 0);
        out.text("]\n");
    }
    return out.size() - before;
}

// The text of the report: the prepared lines about the program, the time, the signal, the fault
// address of a signal that carries one, the thread and the call stack. Its length.
size_t buildExceptionReport(int sig, const siginfo_t* info, time_t now, char* buffer, size_t size) {
    Text out(buffer, size);
    out.text(g_state.header);
    out.text("Time:  ");
    appendTime(out, localFields(now, g_state.utcOffset), ":");
    out.text("\nSignal:  ");
    out.dec(sig);
    out.text(" (");
    out.text(fatalSignalName(sig));
    out.text("), code ");
    out.dec(info ? info->si_code : 0);
    if (carriesFaultAddress(sig, info)) {
        out.text("\nFault Address:  ");
        out.hex(reinterpret_cast<unsigned long long>(info->si_addr), 16);
    }
    out.text("\nThread:  ");
    out.dec(static_cast<long long>(::syscall(SYS_gettid)));
    out.text("\nCall Stack:\n");
    appendCallStack(out);
    out.data();
    return out.size();
}

// Writes the report of |sig| into a new file of the report folder: the name of the current second,
// or, when a report of that second exists already, the same name with " (2)", " (3)", ... An
// existing file or link is never opened.
void writeCrashReport(int sig, const siginfo_t* info) {
    if (g_state.folderFd < 0) {
        return;
    }
    const time_t now = g_state.fixedTime >= 0 ? g_state.fixedTime : ::time(nullptr);
    int fd = -1;
    for (int number = 1; fd < 0 && number <= kMaxReportsPerSecond; ++number) {
        Line name;
        appendName(name, g_state.prefix, now, g_state.utcOffset, number);
        fd = ::openat(g_state.folderFd, name.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                      0600);
        if (fd < 0 && errno != EEXIST) {
            return;
        }
    }
    if (fd < 0) {
        return;
    }
    writeAll(fd, g_report, buildExceptionReport(sig, info, now, g_report, sizeof(g_report)));
    ::fsync(fd);
    ::close(fd);
}

// Ends the process with the default action of |sig|.
void endWithDefaultAction(int sig) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Stands for the Windows crashExceptionFilter: the handler of the fatal signals. One report per
// process: the first thread that faults writes it and ends the process; a thread that faults
// meanwhile waits for that end (its own report would only race the first one for the buffer and
// the file), and a fault inside the handler ends the process at once.
void crashSignalHandler(int sig, siginfo_t* info, void*) {
    const long self = static_cast<long>(::syscall(SYS_gettid));
    long owner = 0;
    if (!g_reportingThread.compare_exchange_strong(owner, self)) {
        if (owner != self) {
            for (int i = 0; i < kWaitForFirstReportSeconds; ++i) {
                const timespec second = {1, 0};
                ::nanosleep(&second, nullptr);
            }
        }
        endWithDefaultAction(sig);
        return;
    }
    const int saved = errno;
    writeCrashReport(sig, info);
    errno = saved;
    // The default action of the signal ends the process (and writes a core file where the system
    // is set up for one).
    endWithDefaultAction(sig);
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

QString crashReportName(const QString& prefix, time_t when, int number) {
    struct tm local {};
    ::localtime_r(&when, &local);
    char buffer[kTextSize];
    Text name(buffer, sizeof(buffer));
    const QByteArray encoded = QFile::encodeName(prefix);
    appendName(name, encoded.constData(), when, local.tm_gmtoff, number);
    return QFile::decodeName(QByteArray(name.data(), int(name.size())));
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
    // The installing thread's own; the client's other threads give themselves one as they start
    // (SignalStack.h).
    if (!kdsys::ensureSignalStack()) {
        ::close(fd);
        return false;
    }
    // The first call of backtrace loads the unwinder; do it here, not inside the handler.
    void* warm[2];
    (void)::backtrace(warm, 2);
    Dl_info where{};
    (void)::dladdr(warm[0], &where);
    // Nothing stands for the Windows guardExceptionFilter: a module that installs its own
    // handler later replaces this one.

    const QString prefix = options.prefix.isEmpty() ? getComupterName() + "_" : options.prefix;
    struct utsname uts {};
    ::uname(&uts);
    // The program's path stands for the Windows getModuleDir, the system line for the Windows
    // appendWindowsVersion.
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
