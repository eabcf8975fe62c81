/*
 * Answers questions about the machine with POSIX and Qt calls, and hands browser, proxy and
 * process work to the services in kdsys. The functions keep no state of their own and need no
 * order of calls. Wide C strings are turned into QString on entry, where null becomes empty.
 * Success is reported differently from function to function (bool, 1 or 0, 1 or -1, 0 or E_FAIL),
 * so check the convention before testing a result.
 */
#include "kdutils/SysFunctions.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QNetworkInterface>
#include <QProcess>
#include <QUuid>
#include <cstring>

#include "platform/sys/BrowserLauncher.h"
#include "platform/sys/ProcessTools.h"
#include "platform/sys/ProxySource.h"

namespace {

// Counts the closing NUL, so 260 characters fit. getDefaultBrowserPath() gets no size from its
// caller, so this number is a contract with every buffer passed in.
constexpr int kBrowserPathChars = 261;
constexpr int kComputerNameChars = 15;
constexpr int kKillGraceMs = 2000;

QString fromWide(const wchar_t* text) {
    return text ? QString::fromWCharArray(text) : QString();
}

}  // namespace

int isCurWin64_OS(int& isWow64) {
    // A process with 64-bit pointers is native by definition, so the kernel is asked only in a
    // 32-bit build.
    if (sizeof(void*) >= 8) {
        isWow64 = 0;
        return 1;
    }
    struct utsname name {};
    if (::uname(&name) != 0) {
        return 0;
    }
    // Machine names such as "x86_64" and "aarch64" contain "64", while "i686" and "armv7l" do not.
    const bool kernel64 = std::strstr(name.machine, "64") != nullptr;
    isWow64 = kernel64 ? 1 : 0;
    return 1;
}

bool getDefaultBrowserPath(wchar_t* path) {
    if (!path) {
        return false;
    }
    const QString command = kdsys::browserLauncher().browserCommand();
    if (command.isEmpty() || command.size() >= kBrowserPathChars) {
        return false;
    }
    const std::wstring wide = command.toStdWString();
    // QString counts UTF-16 units and std::wstring counts wide characters. The copy goes by the
    // second count, so that one is checked as well.
    if (wide.size() >= static_cast<size_t>(kBrowserPathChars)) {
        return false;
    }
    std::wmemcpy(path, wide.c_str(), wide.size() + 1);
    return true;
}

long openInBrowser(const wchar_t* url) {
    const QString address = fromWide(url);
    // Checked before the launcher is touched, so a refused address never reaches it. A null |url|
    // arrives here as an empty string.
    if (!kdsys::isOpenableWebUrl(address)) {
        return E_FAIL;
    }
    kdsys::BrowserLauncher& launcher = kdsys::browserLauncher();
    if (launcher.browserCommand().isEmpty()) {
        return E_FAIL;
    }
    return launcher.openUrl(address) ? 0 : E_FAIL;
}

// Whether the proxy is switched on is a separate question, answered by IEproxyEnable().
int getIEProxy(std::string& host, int& port) {
    QString value;
    if (!kdsys::proxySource().proxyServer(value)) {
        return -1;
    }
    return kdsys::parseProxyServerValue(value, host, port);
}

int IEproxyEnable() {
    return kdsys::proxySource().proxyEnabled();
}

QString getComupterName() {
    // gethostname() may leave a cut-off name without a NUL; the last byte, zeroed here and kept
    // out of the size passed, ends it in any case.
    char buf[256] = {};
    if (::gethostname(buf, sizeof(buf) - 1) != 0) {
        return QString();
    }
    QString name = QString::fromLocal8Bit(buf);
    // The domain goes before the length limit applies: "office-workstation-07.lan" becomes
    // "office-workstation-07" and then "office-workstat".
    const int dot = name.indexOf(QLatin1Char('.'));
    if (dot >= 0) {
        name.truncate(dot);
    }
    return name.left(kComputerNameChars);
}

namespace kd {
QString formatMacAddress(const unsigned char* bytes, int length) {
    if (!bytes || length < 6) {
        return QString();
    }
    QString text;
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            text += QLatin1Char('-');
        }
        // Pads to two hex digits, so 0x0a gives "0a" and not "a".
        text += QStringLiteral("%1").arg(bytes[i], 2, 16, QLatin1Char('0'));
    }
    return text;
}
}  // namespace kd

QVector<QString> getLocalMacAddress() {
    QVector<QString> result;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& iface : interfaces) {
        if (iface.flags().testFlag(QNetworkInterface::IsLoopBack)) {
            continue;
        }
        const QStringList parts = iface.hardwareAddress().split(QLatin1Char(':'));
        // Skips adapters with no address, whose empty text splits into one part, and those with
        // longer addresses.
        if (parts.size() != 6) {
            continue;
        }
        unsigned char bytes[6];
        bool valid = true;
        bool allZero = true;
        for (int i = 0; i < 6 && valid; ++i) {
            const uint value = parts[i].toUInt(&valid, 16);
            valid = valid && parts[i].size() == 2 && value <= 0xff;
            bytes[i] = static_cast<unsigned char>(value);
            allZero = allZero && value == 0;
        }
        // The loop stops at the first bad part and leaves the remaining bytes unset, so |bytes|
        // may be used only when |valid| still holds.
        if (valid && !allZero) {
            result.append(kd::formatMacAddress(bytes, 6));
        }
    }
    return result;
}

bool GetLocHostIP(QString& ip) {
    char host[261] = {};
    if (::gethostname(host, sizeof(host) - 1) != 0) {
        return false;
    }
    struct addrinfo hints {};
    // Limits the answer to IPv4, and the socket type avoids getting each address once per type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host, nullptr, &hints, &found);
    // |ip| is not touched here, so a caller can recognise this case only by clearing it
    // beforehand.
    if (rc == EAI_NODATA || rc == EAI_ADDRFAMILY) {
        return true;  // the name is known but has no IPv4 address
    }
    if (rc != 0) {
        return false;
    }
    // Takes the first address in the resolver's order; the network adapters are not consulted.
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr) {
            char text[INET_ADDRSTRLEN] = {};
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text))) {
                ip = QString::fromLatin1(text);
                break;
            }
        }
    }
    ::freeaddrinfo(found);
    return true;
}

QString GetUuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

int ShellExecuteTilTerminate(void* window, const wchar_t* verb, const wchar_t* file,
                             const wchar_t* parameters, const wchar_t* directory, int showCmd) {
    Q_UNUSED(window);
    Q_UNUSED(showCmd);
    const QString action = fromWide(verb);
    // Any other verb, such as "print", is refused before anything starts.
    if (!action.isEmpty() && action.compare(QLatin1String("open"), Qt::CaseInsensitive) != 0) {
        return 0;
    }
    const QString program = fromWide(file);
    if (program.isEmpty()) {
        return 0;
    }
    // Quotes group words but nothing is expanded: -a "b c" gives the two arguments -a and b c, and
    // a * is passed on as it is.
    const QStringList arguments = QProcess::splitCommand(fromWide(parameters));
    // Blocks the calling thread until the program ends. The result says only that it started, not
    // how it exited.
    return kdsys::runProgramAndWait(program, arguments, fromWide(directory)) ? 1 : 0;
}

bool KillProcess(const std::wstring& exeName, int exceptPid) {
    if (exeName.empty()) {
        return false;
    }
    // The service returns how many processes it ended, so finding no match gives false as well.
    return kdsys::killProcessesByExeName(QString::fromStdWString(exeName), static_cast<pid_t>(exceptPid),
                                         kKillGraceMs) > 0;
}

bool isOtherSameNameProcessOn(const std::wstring& exeName, int exceptPid) {
    if (exeName.empty()) {
        return false;
    }
    for (const pid_t pid : kdsys::findProcessesByExeName(QString::fromStdWString(exeName))) {
        // The default -1 matches no real process id, so then any process found counts.
        if (pid != static_cast<pid_t>(exceptPid)) {
            return true;
        }
    }
    return false;
}
