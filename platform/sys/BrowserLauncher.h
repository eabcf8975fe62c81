#pragma once

#include <QString>
#include <QStringList>

#include "platform/platform_global.h"

// Opening web pages in the user's browser.
namespace kdsys {

// True when |url| may be handed to a browser: an absolute http or https URL with a host,
// valid under strict parsing and free of control characters and white space.
KDPLATFORM_EXPORT bool isOpenableWebUrl(const QString& url);

class KDPLATFORM_EXPORT BrowserLauncher {
public:
    virtual ~BrowserLauncher();
    // The program that opens pages; empty when there is none.
    virtual QString browserCommand() const = 0;
    // Opens |url| (already checked with isOpenableWebUrl); true when the browser was started.
    virtual bool openUrl(const QString& url) = 0;
};

// The desktop's default browser through "xdg-open", started directly with the URL as its only
// argument (never through a shell) and left running on its own.
class KDPLATFORM_EXPORT XdgBrowserLauncher : public BrowserLauncher {
public:
    QString browserCommand() const override;
    bool openUrl(const QString& url) override;
};

// Records the URLs it is asked to open; for tests.
class KDPLATFORM_EXPORT RecordingBrowserLauncher : public BrowserLauncher {
public:
    QString browserCommand() const override { return m_command; }
    bool openUrl(const QString& url) override;

    void setBrowserCommand(const QString& command) { m_command = command; }
    void setResult(bool ok) { m_result = ok; }
    QStringList openedUrls() const { return m_urls; }

private:
    QString m_command = QStringLiteral("/usr/bin/xdg-open");
    bool m_result = true;
    QStringList m_urls;
};

// The process-wide launcher (an XdgBrowserLauncher unless one was installed).
KDPLATFORM_EXPORT BrowserLauncher& browserLauncher();
// Installs |launcher| for the whole process (nullptr restores the default). Not owned.
KDPLATFORM_EXPORT void setBrowserLauncher(BrowserLauncher* launcher);

// Installs a launcher for the lifetime of the guard.
class KDPLATFORM_EXPORT ScopedBrowserLauncher {
public:
    explicit ScopedBrowserLauncher(BrowserLauncher* launcher) { setBrowserLauncher(launcher); }
    ~ScopedBrowserLauncher() { setBrowserLauncher(nullptr); }
    ScopedBrowserLauncher(const ScopedBrowserLauncher&) = delete;
    ScopedBrowserLauncher& operator=(const ScopedBrowserLauncher&) = delete;
};

}  // namespace kdsys
