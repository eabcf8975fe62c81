/*
 * Runs a private X server and window manager for each test and drives the client on it with
 * synthetic keys and clicks. Desktop::start() has to succeed first: it sets the display, the X
 * connection and the tool environment that the window queries, screen grabs and xdotool calls
 * share. DesktopTest prepares the client's environment in its constructor, adds DISPLAY in
 * SetUp(), and builds wizard, tray and preferences steps out of small waits and key presses. Each
 * step waits for a window or a log line before it sends the next keys, because keys go to whatever
 * has the focus. Results are read back from the client's log, the window tree and devcloud's
 * request log.
 */
#include "DesktopFixture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <signal.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>

namespace kdtest {

namespace {

// Hang catchers only: the machine may have every core busy, and the client runs under the
// address sanitizer.
constexpr int kStartLimitMs = 300000;
// Applied to the start and to the run separately, so one call can take about four minutes before
// it gives up.
constexpr int kToolLimitMs = 120000;

using kdtest::waitUntil;

// Without a handler of its own, Xlib prints a protocol error such as BadWindow and exits the
// process, which would end the whole test program. The return value is ignored by Xlib.
int ignoreXErrors(Display*, XErrorEvent*) {
    // Windows come and go while the tree is walked; a vanished one is simply skipped.
    return 0;
}

}  // namespace

// ---- Desktop ------------------------------------------------------------------------------------

Desktop::Desktop() = default;

// Closes the connection first, then ends the window manager before the X server it depends on.
// Each process gets 10 seconds to end by itself and is killed after that. This also cleans up
// after a start() that failed halfway, since pointers that were not set are skipped.
Desktop::~Desktop() {
    if (m_x) {
        XCloseDisplay(m_x);
        m_x = nullptr;
    }
    for (auto* p : {m_wm.get(), m_xvfb.get()}) {
        if (p && p->state() != QProcess::NotRunning) {
            p->terminate();
            if (!p->waitForFinished(10000)) {
                p->kill();
                p->waitForFinished(10000);
            }
        }
    }
}

// The order is fixed: the server must name its display before a connection can be opened, and the
// connection is needed to see when the window manager is ready. On failure, what was already
// started stays for the destructor to end.
bool Desktop::start(const QString& workFolder, QString* why) {
    QDir().mkpath(workFolder);
    m_xvfb = std::make_unique<QProcess>();
    // -displayfd: the server picks a free display and writes its number once it accepts clients.
    m_xvfb->start(QStringLiteral("Xvfb"),
                  {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"});
    if (!m_xvfb->waitForStarted(kStartLimitMs)) {
        *why = QStringLiteral("Xvfb did not start");
        return false;
    }
    QByteArray out;
    // The number may arrive in pieces, so output is gathered until the line end. With "99\n" the
    // display becomes ":99".
    while (!out.contains('\n')) {
        if (!m_xvfb->waitForReadyRead(kStartLimitMs)) {
            *why = QStringLiteral("Xvfb named no display: ") +
                   QString::fromLocal8Bit(m_xvfb->readAllStandardError());
            return false;
        }
        out += m_xvfb->readAllStandardOutput();
    }
    m_display = QStringLiteral(":") + QString::fromLatin1(out.trimmed());
    // The handler applies to the whole process, not to one connection, and is in place before the
    // first request is sent.
    XSetErrorHandler(ignoreXErrors);
    m_x = XOpenDisplay(m_display.toLatin1().constData());
    if (!m_x) {
        *why = QStringLiteral("cannot open the display ") + m_display;
        return false;
    }

    // Built only now because the display number was unknown before; xdotool() runs with this
    // environment.
    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert("DISPLAY", m_display);
    // The window manager reads its settings from the test's folder, not from the user's.
    const QString wmHome = workFolder + QStringLiteral("/wm");
    // QFile does not create folders, so the settings folder has to exist before the file is
    // opened.
    QDir().mkpath(wmHome + QStringLiteral("/.icewm"));
    QFile prefs(wmHome + QStringLiteral("/.icewm/preferences"));
    if (prefs.open(QIODevice::WriteOnly)) {
        prefs.write(
            "TaskBarShowClock=0\nTaskBarShowWorkspaces=0\nTaskBarShowStartMenu=0\nTaskBarShowWindowListMenu="
            "0\n"
            "TaskBarShowCPUStatus=0\nTaskBarShowNetStatus=0\nTaskBarShowMEMStatus=0\nShowTaskBar=1\n"
            "TaskBarShowTray=1\nTaskBarEnableSystemTray=1\nFocusRequestFlashTime=0\n");
        prefs.close();
    }
    // A copy, so that the changed HOME reaches the window manager only and not the xdotool calls,
    // which use m_env.
    QProcessEnvironment wmEnv = m_env;
    wmEnv.insert("HOME", wmHome);
    wmEnv.insert("ICEWM_PRIVCFG", wmHome + QStringLiteral("/.icewm"));
    wmEnv.remove("DBUS_SESSION_BUS_ADDRESS");
    m_wm = std::make_unique<QProcess>();
    m_wm->setProcessEnvironment(wmEnv);
    // Error output goes to wm.log too.
    m_wm->setProcessChannelMode(QProcess::MergedChannels);
    m_wm->setStandardOutputFile(workFolder + QStringLiteral("/wm.log"));
    m_wm->start(QStringLiteral("icewm"), {"--replace"});
    if (!m_wm->waitForStarted(kStartLimitMs)) {
        *why = QStringLiteral("icewm did not start");
        return false;
    }
    // Ready once it announced itself on the root window and owns the tray selection.
    const Atom check = XInternAtom(m_x, "_NET_SUPPORTING_WM_CHECK", False);
    // The number at the end of the selection's name is the screen, here screen 0 as given to Xvfb.
    const Atom tray = XInternAtom(m_x, "_NET_SYSTEM_TRAY_S0", False);
    // An exited window manager also ends the wait, so that a crash is reported at once and not
    // after the full limit. The check after the wait tells the two cases apart.
    const bool ready = waitUntil(
        [&]() {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            // A property that does not exist is still reported as Success, with no items; only
            // count == 1 shows that the window manager has set it.
            const bool wm = XGetWindowProperty(m_x, DefaultRootWindow(m_x), check, 0, 1, False, XA_WINDOW,
                                               &type, &format, &count, &after, &data) == Success &&
                            count == 1;
            if (data) {
                XFree(data);
            }
            return (wm && XGetSelectionOwner(m_x, tray) != None) || m_wm->state() == QProcess::NotRunning;
        },
        kStartLimitMs);
    if (!ready || m_wm->state() == QProcess::NotRunning) {
        *why = QStringLiteral("icewm did not take the desktop and the notification area");
        return false;
    }
    return true;
}

// Prefers the UTF-8 title and falls back to the older WM_NAME when that is missing, empty or of
// another type. The length 1024 counts 32-bit units, so up to 4096 bytes of title are read.
QString Desktop::titleOf(unsigned long window) {
    const Atom netName = XInternAtom(m_x, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(m_x, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    QString title;
    if (XGetWindowProperty(m_x, window, netName, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data && format == 8) {
        // With format 8 an item is one byte, so count is the length in bytes.
        title = QString::fromUtf8(reinterpret_cast<const char*>(data), int(count));
    }
    if (data) {
        XFree(data);
    }
    if (title.isEmpty()) {
        char* name = nullptr;
        if (XFetchName(m_x, window, &name) && name) {
            title = QString::fromLocal8Bit(name);
            XFree(name);
        }
    }
    return title;
}

// Gives "name/Class", or an empty string for a window without a class, which then matches none of
// the class filters.
QString Desktop::classOf(unsigned long window) {
    XClassHint hint = {nullptr, nullptr};
    QString result;
    if (XGetClassHint(m_x, window, &hint)) {
        result = QString::fromLatin1(hint.res_name) + QLatin1Char('/') + QString::fromLatin1(hint.res_class);
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    return result;
}

// Walks the tree depth first and lists a window before those inside it. The root comes in with
// depth 0 and the recursion stops after depth 8, so windows down to nine levels below the root are
// found.
void Desktop::collect(unsigned long window, int depth, std::vector<XWindowInfo>& out) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(m_x, window, &root, &parent, &children, &count)) {
        return;
    }
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        // The window may have gone since the tree was read; the walk goes on with the next one.
        if (!XGetWindowAttributes(m_x, children[i], &attributes)) {
            continue;
        }
        if (attributes.map_state == IsViewable) {
            XWindowInfo info;
            info.id = children[i];
            int x = 0, y = 0;
            Window child = 0;
            // The position in the attributes is relative to the parent, which for a managed window
            // is usually a frame. Translating the window's own corner (0,0) to the root gives the
            // place on the screen that clicks and grabs need.
            XTranslateCoordinates(m_x, children[i], DefaultRootWindow(m_x), 0, 0, &x, &y, &child);
            info.rect = QRect(x, y, attributes.width, attributes.height);
            info.title = titleOf(children[i]);
            info.windowClass = classOf(children[i]);
            info.overrideRedirect = attributes.override_redirect;
            out.push_back(info);
        }
        if (depth < 8) {
            collect(children[i], depth + 1, out);
        }
    }
    if (children) {
        XFree(children);
    }
}

std::vector<XWindowInfo> Desktop::allWindows() {
    std::vector<XWindowInfo> out;
    // Without a connection the list is empty. The sync lets the server finish earlier requests
    // first; False keeps waiting events in the queue.
    if (m_x) {
        XSync(m_x, False);
        collect(DefaultRootWindow(m_x), 0, out);
    }
    return out;
}

// The expression may match any part of a title, so a caller who wants the exact title must anchor
// it with ^ and $. Windows one pixel wide or high are left out, as nobody could see or use them.
std::vector<XWindowInfo> Desktop::windows(const QRegularExpression& title) {
    std::vector<XWindowInfo> out;
    for (const XWindowInfo& w : allWindows()) {
        // The client's own windows (the window manager's frames carry its class).
        if (!w.windowClass.contains(QStringLiteral("tervio"), Qt::CaseInsensitive) || w.title.isEmpty()) {
            continue;
        }
        if (title.match(w.title).hasMatch() && w.rect.width() > 1 && w.rect.height() > 1) {
            out.push_back(w);
        }
    }
    return out;
}

// Menus and tool tips both bypass the window manager; the minimum height is what keeps low ones,
// such as a one-line tool tip, out of the result.
std::vector<XWindowInfo> Desktop::popups(const QString& windowClass, int minHeight) {
    std::vector<XWindowInfo> out;
    for (const XWindowInfo& w : allWindows()) {
        if (w.overrideRedirect && w.windowClass.contains(windowClass, Qt::CaseInsensitive) &&
            w.rect.height() >= minHeight) {
            out.push_back(w);
        }
    }
    return out;
}

// Reports the first match. |out| may be null when only the presence matters, and it is left
// untouched when there is no icon.
bool Desktop::trayIcon(const QString& windowClass, XWindowInfo* out) {
    // The icon is a small window of the client that the notification area took in (embedded).
    for (const XWindowInfo& w : allWindows()) {
        if (!w.windowClass.contains(windowClass, Qt::CaseInsensitive) || w.rect.width() > 64 ||
            w.rect.height() > 64) {
            continue;
        }
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        // Only the parent is of interest here; the list of children is freed unused.
        if (!XQueryTree(m_x, w.id, &root, &parent, &children, &count)) {
            continue;
        }
        if (children) {
            XFree(children);
        }
        // An embedded icon sits in a window of another program. A small widget inside the client's
        // own window has a parent of the client's class, and a free top-level window has the root
        // as its parent, so both are passed over.
        if (parent != root && !classOf(parent).contains(windowClass, Qt::CaseInsensitive)) {
            if (out) {
                *out = w;
            }
            return true;
        }
    }
    return false;
}

QString Desktop::describe() {
    QString out;
    for (const XWindowInfo& w : allWindows()) {
        // The title is filled in last, so that a "%1" inside it is not taken for a placeholder by
        // a later arg().
        out += QStringLiteral("0x%1 %2,%3 %4x%5 %6%7 \"%8\"\n")
                   .arg(w.id, 0, 16)
                   .arg(w.rect.x())
                   .arg(w.rect.y())
                   .arg(w.rect.width())
                   .arg(w.rect.height())
                   .arg(w.windowClass)
                   .arg(w.overrideRedirect ? QStringLiteral(" (pop-up)") : QString())
                   .arg(w.title);
    }
    return out;
}

// An invalid |rect|, such as the default one, means the whole screen. Gives a null image when
// there is no connection, when nothing of the area is on the screen, or when the server's pixels
// are not 32 bits wide.
QImage Desktop::grab(const QRect& rect) {
    if (!m_x) {
        return QImage();
    }
    const int screenW = DisplayWidth(m_x, DefaultScreen(m_x));
    const int screenH = DisplayHeight(m_x, DefaultScreen(m_x));
    // XGetImage fails for an area that reaches outside the screen, so it is cut to fit. A 100x100
    // window at 1000,700 on the 1024x768 screen is grabbed as 24x68.
    const QRect area =
        (rect.isValid() ? rect : QRect(0, 0, screenW, screenH)).intersected(QRect(0, 0, screenW, screenH));
    if (area.isEmpty()) {
        return QImage();
    }
    XImage* image = XGetImage(m_x, DefaultRootWindow(m_x), area.x(), area.y(), unsigned(area.width()),
                              unsigned(area.height()), AllPlanes, ZPixmap);
    if (!image) {
        return QImage();
    }
    QImage copy;
    if (image->bits_per_pixel == 32) {
        // The QImage made here only points into the XImage's memory; copy() gives it pixels of its
        // own before XDestroyImage frees them.
        copy = QImage(reinterpret_cast<const uchar*>(image->data), image->width, image->height,
                      image->bytes_per_line, QImage::Format_RGB32)
                   .copy();
    }
    XDestroyImage(image);
    return copy;
}

// Needs a start() that succeeded, for DISPLAY. Only a missing tool is recorded as a test failure
// here; a timeout or a non-zero exit just gives false, so callers can try something else, as
// activate() does.
bool Desktop::xdotool(const QStringList& args, QByteArray* out) {
    QProcess p;
    p.setProcessEnvironment(m_env);
    p.start(QStringLiteral("xdotool"), args);
    if (!p.waitForStarted(kToolLimitMs)) {
        ADD_FAILURE() << "xdotool does not start (is it installed?)";
        return false;
    }
    if (!p.waitForFinished(kToolLimitMs)) {
        p.kill();
        p.waitForFinished(5000);
        return false;
    }
    if (out) {
        *out = p.readAllStandardOutput();
    }
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// ---- DesktopTest --------------------------------------------------------------------------------

DesktopTest::DesktopTest() {
    // Must be set before wizardRoot() is called, which appends to it; the slash at the end is part
    // of that contract.
    home = QDir(dir.mkdir("home")).absolutePath() + "/";
    root = wizardRoot();
    // A person at the desktop: no account from the environment, the window platform, a home of
    // the test's own (the wizard proposes HOME/Vantrel/), and no session bus.
    env.remove("TERVIO_ACCOUNT");
    env.remove("TERVIO_PASSWORD_FILE");
    env.remove("TERVIO_SYNC_ROOT");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("HOME", home);
    // Leaks kept by the X client libraries until the process ends.
    QFile supp(suppressions);
    // Append keeps whatever the file already holds.
    if (supp.open(QIODevice::Append)) {
        supp.write(
            "leak:libxcb\nleak:libX11\nleak:libQt5XcbQpa\nleak:libQt5Gui\nleak:libfreetype\n"
            "leak:libxkbcommon\nleak:libGL\nleak:libGLX\nleak:libEGL\n");
        supp.close();
    }
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // A run whose build folder is not its own (an ordinary user's run on root's build) names
    // another folder for what the tests leave.
    const QString output = qEnvironmentVariableIsSet("KD_TEST_OUTPUT_DIR")
                               ? qEnvironmentVariable("KD_TEST_OUTPUT_DIR")
                               : qEnvironmentVariable("KD_BINARY_DIR");
    m_pictures = output + "/desktop_e2e/" + QString::fromUtf8(info ? info->test_suite_name() : "suite") +
                 "." + QString::fromUtf8(info ? info->name() : "test") + "/";
    // Pictures of an earlier run of the same test go away, so the folder shows this run only.
    QDir(m_pictures).removeRecursively();
    QDir().mkpath(m_pictures);
}

// The desktop is a member and is destroyed after this body, and the base class after that. Without
// this loop the display would be gone while clients still run.
DesktopTest::~DesktopTest() {
    // The clients end before their display does.
    for (auto& p : hosts) {
        if (p->state() != QProcess::NotRunning) {
            p->kill();
            p->waitForFinished(10000);
        }
    }
}

// The display number is known only after start(), so DISPLAY is added here, before a client is
// started. When the assertion fails, GoogleTest skips the test body.
void DesktopTest::SetUp() {
    QString why;
    ASSERT_TRUE(desktop.start(dir.path() + "desktop", &why)) << why.toStdString();
    env.insert("DISPLAY", desktop.display());
}

// Runs before the destructors, so the desktop is still up and its windows can be listed. The log
// is cut to its last 80 pieces: of 200, those from index 120 on are printed.
void DesktopTest::TearDown() {
    if (!HasFailure()) {
        return;
    }
    const QList<QByteArray> lines = kdtest::readAll(logFile).split('\n');
    std::string tail;
    for (int i = qMax(0, lines.size() - 80); i < lines.size(); ++i) {
        tail += lines.at(i).toStdString() + "\n";
    }
    std::printf("---- the end of the client's log ----\n%s---- windows ----\n%s---- pictures in %s\n",
                tail.c_str(), qPrintable(desktop.describe()), qPrintable(m_pictures));
}

QProcess& DesktopTest::startClient(const QStringList& args) {
    return startHost(args);
}

// |title| is a regular expression. On a timeout the failure is non-fatal and the result has id 0,
// so callers must check the id before they use the window. With several matches the first in tree
// order is taken.
XWindowInfo DesktopTest::waitWindow(const QString& title, int limitMs) {
    XWindowInfo found;
    const QRegularExpression re(title);
    const bool shown = waitUntil(
        [&]() {
            const auto list = desktop.windows(re);
            if (list.empty()) {
                return false;
            }
            found = list.front();
            return true;
        },
        limitMs);
    if (!shown) {
        screenshot("missing-window");
        ADD_FAILURE() << "no window titled " << title.toStdString();
    }
    return found;
}

// A window that never appeared counts as gone, so wait for it to show first where that matters. A
// timeout gives false without recording a failure.
bool DesktopTest::waitWindowGone(const QString& title, int limitMs) {
    const QRegularExpression re(title);
    return waitUntil([&]() { return desktop.windows(re).empty(); }, limitMs);
}

// The first command asks the window manager to activate the window; if that fails, the second sets
// the input focus directly, without it.
bool DesktopTest::activate(const XWindowInfo& window) {
    const QString id = QString::number(window.id);
    if (desktop.xdotool({"windowactivate", "--sync", id})) {
        return true;
    }
    return desktop.xdotool({"windowfocus", "--sync", id});
}

XWindowInfo DesktopTest::showWindow(const QString& title, const QString& shot) {
    const XWindowInfo window = waitWindow(title);
    EXPECT_NE(window.id, 0u) << "no window " << title.toStdString();
    // These failures do not stop the test, so the caller has to look at the returned id.
    if (window.id == 0 || !activate(window)) {
        ADD_FAILURE() << "cannot activate " << title.toStdString();
        return XWindowInfo();
    }
    screenshot(shot, &window);
    return window;
}

void DesktopTest::typeText(const QString& text) {
    // After "--" a text that begins with a dash is typed and not read as an option.
    EXPECT_TRUE(desktop.xdotool({"type", "--delay", "60", "--", text}));
}

void DesktopTest::key(const QString& keys) {
    QStringList args{"key", "--delay", "80", "--"};
    // Several keys may be given, separated by spaces: "ctrl+Tab ctrl+Tab" is two presses. Empty
    // parts are dropped, so a space at the end does no harm.
    args << keys.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    EXPECT_TRUE(desktop.xdotool(args));
}

void DesktopTest::click(int x, int y, int button) {
    EXPECT_TRUE(desktop.xdotool(
        {"mousemove", "--sync", QString::number(x), QString::number(y), "click", QString::number(button)}));
}

// With |window| the area is the rectangle recorded in it, not looked up again, and anything lying
// over that part of the screen is in the picture too.
QString DesktopTest::screenshot(const QString& name, const XWindowInfo* window) {
    // Taken once the picture stopped changing (a page that was just switched is painted next).
    // A window that was just mapped is black (one colour) until it is first painted.
    const QRect area = window ? window->rect : QRect();
    // Looks at every fourth pixel in both directions, which is enough to tell a painted window and
    // keeps the repeated check cheap. A null image counts as one colour.
    auto oneColour = [](const QImage& picture) {
        const QRgb first = picture.isNull() ? 0 : picture.pixel(0, 0);
        for (int y = 0; y < picture.height(); y += 4) {
            for (int x = 0; x < picture.width(); x += 4) {
                if (picture.pixel(x, y) != first) {
                    return false;
                }
            }
        }
        return true;
    };
    QImage image = desktop.grab(area);
    // The result is not checked: after 10 seconds of constant change, the last picture is saved as
    // it is.
    waitUntil(
        [&]() {
            const QImage again = desktop.grab(area);
            // The colour test is for windows only, since an empty screen may rightly be one
            // colour.
            const bool same = again == image && (!window || !oneColour(again));
            image = again;
            return same;
        },
        10000);
    // The running number keeps the pictures in the order they were taken: the first one, named
    // "login-typed", becomes "01-login-typed.png".
    const QString path =
        m_pictures + QStringLiteral("%1-%2.png").arg(++m_shots, 2, 10, QLatin1Char('0')).arg(name);
    if (image.isNull() || !image.save(path)) {
        ADD_FAILURE() << "no screenshot " << path.toStdString();
    }
    return path;
}

// Text that is already in the log counts, so the wait can end at once. To wait for a repetition,
// pass a higher |count|.
bool DesktopTest::waitLog(const QString& text, int count, int limitMs) {
    return waitUntil([&]() { return countInLog(text) >= count; }, limitMs);
}

bool DesktopTest::waitWizardPage(int page, int count, int limitMs) {
    // The sign after the number keeps page 1 from matching a page 10. A page that is shown a
    // second time needs |count| 2.
    return waitLog(QStringLiteral("登录向导：第%1页").arg(page), count, limitMs);
}

QJsonArray DesktopTest::requestsOf(int command) {
    QJsonArray out;
    for (const QJsonValue& v : cloud.requests()) {
        // An entry without a command reads as 0.
        if (v.toObject().value("command").toInt() == command) {
            out.append(v);
        }
    }
    return out;
}

qint64 DesktopTest::counter(const QString& name) {
    // JSON numbers are doubles, which hold whole numbers exactly up to 2^53. A missing counter
    // reads as 0.
    return qint64(cloud.counters().value(name).toDouble());
}

void DesktopTest::enterLogin(const XWindowInfo& wizard, const QString& account, const QString& password) {
    ASSERT_TRUE(activate(wizard));
    // The page opens with the focus on the account's label; Tab leads to the account, then to the
    // password. What a field holds is replaced.
    key("Tab");
    key("ctrl+a");
    typeText(account);
    key("Tab");
    key("ctrl+a");
    typeText(password);
    // Photographed before Return, which may change the page.
    screenshot("login-typed", &wizard);
    key("Return");
}

void DesktopTest::retypePassword(const XWindowInfo& wizard, const QString& password) {
    ASSERT_TRUE(activate(wizard));
    // The rejected password is selected, so typing replaces it. No Tab is sent, as that would
    // leave the field.
    key("ctrl+a");
    typeText(password);
    screenshot("password-retyped", &wizard);
    key("Return");
}

// Anchored because windows() accepts partial matches: "登录" alone would also find a longer title
// that contains it.
const QString DesktopTest::kWizardTitle = QStringLiteral("^登录$");
const QString DesktopTest::kPreferencesTitle = QStringLiteral("^设 置$");

// Each Return is sent only after the log names the page it is meant for; sent earlier, it would
// act on the page before.
void DesktopTest::loginToSelectivePage(const XWindowInfo& wizard) {
    screenshot("wizard-login", &wizard);
    enterLogin(wizard, "alice", "secret-pw");
    ASSERT_TRUE(waitWizardPage(2)) << "the login did not lead to the folder page";
    screenshot("wizard-folder", &wizard);
    key("Return");
    ASSERT_TRUE(waitWizardPage(3));
    screenshot("wizard-selective", &wizard);
}

// Starts on page 3. The first Return leads to page 4, the loop confirms pages 4 to 7 one by one,
// and the Return on page 7 closes the wizard.
void DesktopTest::finishWizard(const XWindowInfo& wizard) {
    key("Return");
    for (int page = 4; page <= 7; ++page) {
        ASSERT_TRUE(waitWizardPage(page)) << page;
        screenshot(QStringLiteral("wizard-page%1").arg(page), &wizard);
        key("Return");
    }
    ASSERT_TRUE(waitWindowGone(kWizardTitle));
}

// Call it before the client is started, as a process gets its environment at the start. It sets
// again what the constructor removed.
void DesktopTest::loginFromEnvironment() {
    QDir().mkpath(root);
    env.insert("TERVIO_ACCOUNT", "alice");
    env.insert("TERVIO_PASSWORD_FILE", passwordFile);
    env.insert("TERVIO_SYNC_ROOT", root);
}

// After a timeout the returned icon still has id 0 and an empty rectangle.
XWindowInfo DesktopTest::trayIcon() {
    XWindowInfo icon;
    EXPECT_TRUE(waitUntil([&]() { return desktop.trayIcon("tervio", &icon); }))
        << "no icon in the notification area";
    return icon;
}

// Opens the menu with a right click on the middle of the icon and moves by keyboard from its end,
// so entries added at the top do not shift the count. The menu has to be on the screen before keys
// are sent, or they would go elsewhere.
void DesktopTest::pickTrayEntry(int upFromTheEnd) {
    const XWindowInfo icon = trayIcon();
    click(icon.rect.center().x(), icon.rect.center().y(), 3);
    ASSERT_TRUE(waitUntil([&]() { return !desktop.popups("tervio").empty(); })) << "no menu";
    QStringList ups;
    for (int i = 0; i < upFromTheEnd; ++i) {
        ups << "Up";
    }
    key(ups.join(' '));
    screenshot("tray-menu-entry");
    key("Return");
}

XWindowInfo DesktopTest::openPreferences() {
    // The number depends on the order of the tray menu's last entries and must follow when that
    // order changes.
    pickTrayEntry(4);
    const XWindowInfo dialog = waitWindow(kPreferencesTitle);
    if (dialog.id != 0) {
        EXPECT_TRUE(activate(dialog));
        screenshot("preferences", &dialog);
    }
    return dialog;
}

// Works by position alone: three page switches from the page the dialog opens on, then one Tab for
// each place. For |button| 2 the keys are "Tab Tab ", and space presses the button reached. A new
// page or control in front shifts the count.
XWindowInfo DesktopTest::pressSyncPageButton(int button) {
    const XWindowInfo preferences = openPreferences();
    if (preferences.id != 0) {
        key("ctrl+Tab ctrl+Tab ctrl+Tab");
        key(QStringLiteral("Tab ").repeated(button));
        screenshot("preferences-sync", &preferences);
        key("space");
    }
    return preferences;
}

// The reference is to a process the fixture keeps. As this method returns a value it cannot use
// ASSERT, so it checks the window's id itself.
QProcess& DesktopTest::startAndLoginThroughWizard() {
    QProcess& client = startClient();
    const XWindowInfo wizard = waitWindow(kWizardTitle);
    EXPECT_NE(wizard.id, 0u) << client.readAll().toStdString();
    if (wizard.id != 0) {
        loginToSelectivePage(wizard);
        // A failed ASSERT leaves only the helper it stands in, so the failure has to be asked for
        // here before going on.
        if (!HasFatalFailure()) {
            finishWizard(wizard);
        }
    }
    return client;
}

// Gives false on a timeout without recording a failure, so the caller has to check it.
bool DesktopTest::waitSynced(const QString& never) {
    bool appeared = false;
    const bool done = waitUntil(
        [&]() {
            // Once seen, the path stays noted even if it is deleted again. It is looked up before
            // the log, so the last round covers it too; something that comes and goes between two
            // rounds is not noticed.
            appeared = appeared || (!never.isEmpty() && QFileInfo::exists(never));
            return countInLog(QString::fromUtf8(kDone)) >= 1;
        },
        600000);
    EXPECT_FALSE(appeared) << never.toStdString() << " was created";
    return done;
}

// The client must still be running, as processId() is 0 once it has ended.
void DesktopTest::terminateWithin(QProcess& client, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(client.processId()), SIGTERM);
    const bool ended = client.waitForFinished(limitMs);
    EXPECT_TRUE(ended) << "the client did not end within " << limitMs << " ms of SIGTERM";
    std::printf("the client ended %lld ms after SIGTERM\n", static_cast<long long>(clock.elapsed()));
    // A client that is still running has no exit status to check; the fixture's destructor kills
    // it.
    if (ended) {
        EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(client.exitCode(), 0) << client.readAll().toStdString();
    }
}

// Creates the file through devcloud's control interface, not through the client, so for the client
// it is a change made on the service.
qint64 DesktopTest::putText(const QString& path, const QString& text) {
    int status = 0;
    const QJsonObject answer = cloud
                                   .control("POST", "/_control/model/files",
                                            {{"space", kAlice}, {"path", path}, {"text", text}}, &status)
                                   .object();
    EXPECT_EQ(status, 200);
    return qint64(answer.value("id").toDouble());
}

// Sends only size and seed in place of the content, so a large file costs no more than a small
// request.
qint64 DesktopTest::putPattern(const QString& path, qint64 size, int seed) {
    int status = 0;
    const QJsonObject answer =
        cloud
            .control(
                "POST", "/_control/model/files",
                {{"space", kAlice}, {"path", path}, {"pattern", QJsonObject{{"size", size}, {"seed", seed}}}},
                &status)
            .object();
    EXPECT_EQ(status, 200);
    return qint64(answer.value("id").toDouble());
}

// A file fetched in several chunks appears in several requests; the set keeps its id once. The ids
// compare directly with those from putText() and putPattern().
QSet<qint64> DesktopTest::downloadedFiles() {
    QSet<qint64> ids;
    for (const QJsonValue& v : requestsOf(1200)) {
        for (const QJsonValue& f : v.toObject().value("json").toObject().value("files").toArray()) {
            ids.insert(qint64(f.toObject().value("id").toDouble()));
        }
    }
    return ids;
}

}  // namespace kdtest
