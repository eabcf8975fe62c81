#pragma once

// The shipped program `tervio` on an X desktop, as a person runs it: a private Xvfb with a window
// manager that has a notification area (icewm), devcloud with a user and files, and the client
// started without a stored account. The test drives it with the keyboard and the mouse (XTest,
// through xdotool) and reads what happened from the client's log, the sync folder and devcloud's
// counters and request log. Every window can be photographed into the test's picture folder.

#include <gtest/gtest.h>

#include <QImage>
#include <QJsonArray>
#include <QRect>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "app_e2e/HostFixture.h"

typedef struct _XDisplay Display;

namespace kdtest {

// One X window as the desktop shows it.
struct XWindowInfo {
    unsigned long id = 0;
    QString title;
    QString windowClass;            // "name/Class"
    QRect rect;                     // on the screen
    bool overrideRedirect = false;  // a pop-up (menu, tool tip) that the window manager leaves alone
};

// Xvfb and the window manager (with its notification area) for one test, on a display of its own.
class Desktop {
public:
    Desktop();
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // Starts the X server and the window manager and waits until the window manager runs and the
    // notification area has taken the tray selection. False (with |why|) when that fails.
    bool start(const QString& workFolder, QString* why);
    // ":N".
    QString display() const { return m_display; }

    // The viewable top-level windows whose title matches |title| (a window manager's frame is not
    // one: the client's own window is reported).
    std::vector<XWindowInfo> windows(const QRegularExpression& title);
    // Every viewable window below the root (any depth).
    std::vector<XWindowInfo> allWindows();
    // The client's viewable pop-ups (menus) at least |minHeight| high.
    std::vector<XWindowInfo> popups(const QString& windowClass, int minHeight = 60);
    // True when the notification area holds a client icon of |windowClass|; its place.
    bool trayIcon(const QString& windowClass, XWindowInfo* out);

    // One line per viewable window: id, place, class, title (for a failed test's report).
    QString describe();

    // The screen (or the part |rect| of it) as an image.
    QImage grab(const QRect& rect = QRect());

    // xdotool with |args|; its standard output; false when it failed.
    bool xdotool(const QStringList& args, QByteArray* out = nullptr);

private:
    void collect(unsigned long window, int depth, std::vector<XWindowInfo>& out);
    QString titleOf(unsigned long window);
    QString classOf(unsigned long window);

    std::unique_ptr<QProcess> m_xvfb;
    std::unique_ptr<QProcess> m_wm;
    QString m_display;
    Display* m_x = nullptr;
    QProcessEnvironment m_env;
};

// A test of the client on a desktop: devcloud with alice (see HostTest), a desktop, and a client
// environment without a stored account whose home folder is private to the test (the wizard
// proposes HOME/Vantrel/).
class DesktopTest : public HostTest {
protected:
    DesktopTest();
    ~DesktopTest() override;

    void SetUp() override;
    // A failed test shows the end of the client's log.
    void TearDown() override;

    // The sync folder the wizard proposes.
    QString wizardRoot() const { return home + "Vantrel/"; }

    // Starts the client on the desktop.
    QProcess& startClient(const QStringList& args = QStringList());

    // Waits until a top-level window whose title matches |title| is shown; its description.
    XWindowInfo waitWindow(const QString& title, int limitMs = 300000);
    bool waitWindowGone(const QString& title, int limitMs = 300000);
    // Gives the keyboard focus to |window| (and raises it).
    bool activate(const XWindowInfo& window);
    // Waits for the window whose title matches |title|, activates it and photographs it as |shot|;
    // its description (id 0, and a failure, when it did not come or took no focus).
    XWindowInfo showWindow(const QString& title, const QString& shot);
    // Keys through XTest into the focused window: text as typed, and xdotool key names
    // ("Return", "Tab", "space", "ctrl+a", "Down").
    void typeText(const QString& text);
    void key(const QString& keys);
    // A mouse click at |x|,|y| of the screen (button 1 left, 3 right).
    void click(int x, int y, int button = 1);

    // Saves the screen (or |window|'s part of it) as "<n>-<name>.png" in the test's picture folder;
    // the file's path.
    QString screenshot(const QString& name, const XWindowInfo* window = nullptr);
    // Every picture lands here: $KD_BINARY_DIR/desktop_e2e/<suite>.<test>/ (or below
    // $KD_TEST_OUTPUT_DIR where that is set).
    QString pictureFolder() const { return m_pictures; }

    // Waits until the client's log holds |text| at least |count| times.
    bool waitLog(const QString& text, int count = 1, int limitMs = 300000);
    // Waits until the client logged the page |page| of the login wizard (0 login, 2 folder, 3
    // selective sync, 4-6 tutorial, 7 welcome) at least |count| times.
    bool waitWizardPage(int page, int count = 1, int limitMs = 300000);
    // devcloud's request log entries of |command| (e.g. 1200, a chunk download).
    QJsonArray requestsOf(int command);
    // The value of devcloud's counter |name| (a top-level field of /_control/counters).
    qint64 counter(const QString& name);

    // Logs in through the wizard's first page (the wizard must be shown): account, password,
    // the commit key.
    void enterLogin(const XWindowInfo& wizard, const QString& account, const QString& password);
    // After a failed attempt (the focus stays in the password field): the password replaced, the
    // commit key.
    void retypePassword(const XWindowInfo& wizard, const QString& password);
    // From the login page (alice, the right password) over the folder page (the proposed folder)
    // to the selective-sync page.
    void loginToSelectivePage(const XWindowInfo& wizard);
    // From the selective-sync page through the tutorial pages to the end of the wizard.
    void finishWizard(const XWindowInfo& wizard);
    // The whole wizard with "all folders": the client started, logged in, wizard closed.
    QProcess& startAndLoginThroughWizard();
    // The first start logs in from the environment (as a restart with a stored account does), into
    // the sync folder |root|: for tests whose subject is not the wizard.
    void loginFromEnvironment();
    // The client's icon in the notification area (a failure when it does not come).
    XWindowInfo trayIcon();
    // Opens the tray menu and picks the entry |upFromTheEnd| places above its end.
    void pickTrayEntry(int upFromTheEnd);
    // The preferences dialog, opened from the tray menu and activated (id 0 when it did not come).
    XWindowInfo openPreferences();
    // The preferences opened on their 同步 page, its |button|-th button (1 移动同步位置, 2 选择性同步...)
    // pressed; the preferences' window (id 0 when it did not come).
    XWindowInfo pressSyncPageButton(int button);
    // Waits for the client's first "all synced"; meanwhile |never| (a path) must not appear.
    bool waitSynced(const QString& never = QString());
    // SIGTERM; the client must end with status 0 within |limitMs|. Unlike the waits, this limit is
    // the behaviour under test (a quit that waits for a stalled transfer's minute takes longer).
    void terminateWithin(QProcess& client, int limitMs);

    // Files on the service in alice's space; their ids.
    qint64 putText(const QString& path, const QString& text);
    qint64 putPattern(const QString& path, qint64 size, int seed);
    // The ids of the files whose chunks the client downloaded (devcloud's request log).
    QSet<qint64> downloadedFiles();

    static const QString kWizardTitle;
    static const QString kPreferencesTitle;

    Desktop desktop;
    QString home;

private:
    QString m_pictures;
    int m_shots = 0;
};

}  // namespace kdtest
