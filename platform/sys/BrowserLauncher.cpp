/*
 * Checks web addresses and hands them to the desktop's opener. XdgBrowserLauncher::openUrl tests
 * the URL, looks up the program on each call and starts it detached, while the recording launcher
 * only stores the URL and returns its preset result. browserLauncher chooses between the installed
 * launcher and a static default through one atomic pointer.
 */
#include "platform/sys/BrowserLauncher.h"

#include <QProcess>
#include <QStandardPaths>
#include <QUrl>
#include <atomic>

namespace kdsys {

namespace {

bool hasControlOrSpace(const QString& text) {
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // isSpace adds the Unicode spaces above U+009F, such as U+2003, which the range tests let
        // through.
        if (u <= 0x20 || u == 0x7f || (u >= 0x80 && u <= 0x9f) || c.isSpace()) {
            return true;
        }
    }
    return false;
}

std::atomic<BrowserLauncher*> g_launcher{nullptr};

}  // namespace

bool isOpenableWebUrl(const QString& url) {
    if (url.isEmpty() || hasControlOrSpace(url)) {
        return false;
    }
    const QUrl parsed(url, QUrl::StrictMode);
    // A text without a scheme, such as "host/page", can parse as a valid relative URL, so validity
    // alone is not enough.
    if (!parsed.isValid() || parsed.isRelative()) {
        return false;
    }
    const QString scheme = parsed.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        return false;
    }
    return !parsed.host().isEmpty();
}

BrowserLauncher::~BrowserLauncher() = default;

QString XdgBrowserLauncher::browserCommand() const {
    return QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
}

bool XdgBrowserLauncher::openUrl(const QString& url) {
    if (!isOpenableWebUrl(url)) {
        return false;
    }
    const QString program = browserCommand();
    if (program.isEmpty()) {
        return false;
    }
    return QProcess::startDetached(program, QStringList{url});
}

bool RecordingBrowserLauncher::openUrl(const QString& url) {
    m_urls.append(url);
    return m_result;
}

BrowserLauncher& browserLauncher() {
    static XdgBrowserLauncher defaultLauncher;
    BrowserLauncher* installed = g_launcher.load();
    return installed ? *installed : defaultLauncher;
}

void setBrowserLauncher(BrowserLauncher* launcher) {
    g_launcher.store(launcher);
}

}  // namespace kdsys
