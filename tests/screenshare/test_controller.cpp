// The controller: the hot-key setting and its registration, and which show a request starts.

#include <gtest/gtest.h>

#include <QVariant>

#include <functional>
#include <memory>
#include <vector>

#include "LiveStream.h"
#include "Xvfb.h"
#include "common/support/TempDir.h"
#include "kddb/SqliteDbAccessor.h"
#include "kdsync/screenshare/VNCControler.h"
#include "kdsync/screenshare/X11HotKeyRegistrar.h"
#include "platform/log/kdLog.h"

// Xlib's macros clash with Qt's names: its headers come last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

struct Registration {
    int id;
    unsigned modifiers;
    unsigned key;
};

class FakeRegistrar : public HotKeyRegistrar {
public:
    bool registerHotKey(int id, unsigned modifiers, unsigned virtualKey, QString* error) override {
        if (refuse) {
            *error = QStringLiteral("another program holds the key combination");
            return false;
        }
        registrations.push_back({id, modifiers, virtualKey});
        return true;
    }
    void unregisterHotKey(int id) override { unregistered.push_back(id); }
    void press(int id) { emit hotKeyPressed(id); }

    bool refuse = false;
    std::vector<Registration> registrations;
    std::vector<int> unregistered;
};

// Records the calls in one shared journal.
struct Journal {
    QStringList calls;
};

class FakeDialog : public DemoDialogControl {
public:
    explicit FakeDialog(Journal& j) : journal(j) {}
    bool isStreaming() const override { return streaming; }
    void showDialog() override { journal.calls << "dialog.show"; }
    Journal& journal;
    bool streaming = false;
};

class FakeWebShow : public WebShowControl {
public:
    explicit FakeWebShow(Journal& j) : journal(j) {}
    bool isActive() const override { return active; }
    void setUrlPara(const QString& p) override { journal.calls << "web.para " + p; }
    void start() override { journal.calls << "web.start"; }
    void stop() override {
        journal.calls << "web.stop";
        active = false;
    }
    Journal& journal;
    bool active = false;
};

// Answers inside the call unless |hold| is set; held questions stay open until answered.
class FakePrompter : public ScreenSharePrompter {
public:
    explicit FakePrompter(Journal& j) : journal(j) {}
    void confirmReplace(QObject*, Answer answered) override {
        journal.calls << "ask.replace";
        reply(answered, replaceAnswer);
    }
    void confirmWebShow(const QString& request, const QString&, QObject*, Answer answered) override {
        journal.calls << "ask.web " + request;
        reply(answered, webAnswer);
    }
    void warnStreamFailed() override { journal.calls << "warn"; }
    // Answers the oldest held question.
    void answerHeld(bool answer) {
        ASSERT_FALSE(held.empty());
        Answer answered = held.front();
        held.erase(held.begin());
        answered(answer);
    }
    Journal& journal;
    bool replaceAnswer = true;
    bool webAnswer = true;
    bool hold = false;
    std::vector<Answer> held;

private:
    void reply(const Answer& answered, bool answer) {
        if (hold)
            held.push_back(answered);
        else
            answered(answer);
    }
};

class ControllerTest : public ::testing::Test {
protected:
    ControllerTest() {
        kddb::DbOptions options;
        options.path = dir.file("settings.db");
        options.encrypted = false;
        db = std::make_unique<kddb::SqliteDbAccessor>(options);
        services.userId = 1001;
        services.database = db.get();
        services.hotKeys = registrar;
        services.prompter = prompter;
        auto d = std::make_unique<FakeDialog>(journal);
        auto w = std::make_unique<FakeWebShow>(journal);
        dialog = d.get();
        web = w.get();
        controller = std::make_unique<VNCControler>(services, std::move(d), std::move(w));
    }

    void setHotKey(const QString& text) { ASSERT_EQ(0, db->setValue(QStringLiteral("VNCHotKey"), text)); }

    kdtest::TempDir dir;
    std::unique_ptr<kddb::SqliteDbAccessor> db;
    Journal journal;
    std::shared_ptr<FakeRegistrar> registrar = std::make_shared<FakeRegistrar>();
    std::shared_ptr<FakePrompter> prompter = std::make_shared<FakePrompter>(journal);
    ScreenShareServices services;
    FakeDialog* dialog = nullptr;
    FakeWebShow* web = nullptr;
    std::unique_ptr<VNCControler> controller;
};

struct HotKeyCase {
    const char* text;
    unsigned modifiers;
    unsigned key;
};

TEST(HotKeyText, ParsedByTheTable) {
    const HotKeyCase cases[] = {
        {"Ctrl+Alt+S", 3, 0x53},
        {"Ctrl+f6", 2, 0},
        {"F6", 0, 0x75},
        {"+F6", 0, 0},
        {"Ctrl+F6", 2, 0x75},
        {"Shift+Win+PgDown", 12, 0x22},
        {"Ctrl+0", 2, 0x30},
        {"Alt+Space", 1, 0x20},
        {"Ctrl+F13", 2, 0},
        {"Ctrl+F1", 2, 0x70},
        {"Ctrl+F12", 2, 0x7B},
        {"ctrl+Home", 0, 0x24},
        {"Ctrl+Shift+Insert", 6, 0x2D},
        {"", 0, 0},
        {"Ctrl+", 2, 0},
        {"Ctrl+F01", 2, 0},
    };
    for (const HotKeyCase& c : cases) {
        unsigned modifiers = 99;
        unsigned key = 99;
        VNCControler::parseHotKey(QString::fromUtf8(c.text), modifiers, key);
        EXPECT_EQ(c.modifiers, modifiers) << c.text;
        EXPECT_EQ(c.key, key) << c.text;
    }
}

TEST_F(ControllerTest, MissingSettingStoresTheDefault) {
    EXPECT_EQ(QStringLiteral("Ctrl+F6"), VNCControler::hotKeyText(db.get()));
    QVariant stored;
    ASSERT_EQ(0, db->getValue(QStringLiteral("VNCHotKey"), stored));
    EXPECT_EQ(QStringLiteral("Ctrl+F6"), stored.toString());
    setHotKey(QStringLiteral(" Ctrl + Alt +\tS "));
    EXPECT_EQ(QStringLiteral("Ctrl+Alt+S"), VNCControler::hotKeyText(db.get()));
    setHotKey(QStringLiteral("无"));
    EXPECT_EQ(QString(), VNCControler::hotKeyText(db.get()));
}

TEST_F(ControllerTest, RegistersTheSettingsHotKey) {
    setHotKey(QStringLiteral("Ctrl + Alt + S"));
    EXPECT_TRUE(controller->registerHotKey());
    ASSERT_EQ(1u, registrar->registrations.size());
    EXPECT_EQ(VNCControler::kHotKeyId, registrar->registrations[0].id);
    EXPECT_EQ(3u, registrar->registrations[0].modifiers);
    EXPECT_EQ(0x53u, registrar->registrations[0].key);
}

TEST_F(ControllerTest, AHotKeyWithoutKnownKeyIsLoggedAndNothingIsGrabbed) {
    struct Case {
        const char* text;
        bool logged;
    };
    for (const Case& c : {Case{"Ctrl+f6", true}, Case{"+F6", true}, Case{"无", false}}) {
        setHotKey(QString::fromUtf8(c.text));
        kdLog::MemoryCapture capture;
        EXPECT_FALSE(controller->registerHotKey()) << c.text;
        EXPECT_TRUE(registrar->registrations.empty()) << c.text;
        bool logged = false;
        for (const kdLog::Line& line : capture.lines())
            logged = logged || line.message.find("names no known key") != std::string::npos;
        EXPECT_EQ(c.logged, logged) << c.text;
    }
}

TEST_F(ControllerTest, ARefusedRegistrationIsReported) {
    setHotKey(QStringLiteral("Ctrl+F6"));
    registrar->refuse = true;
    kdLog::MemoryCapture capture;
    EXPECT_FALSE(controller->registerHotKey());
    bool logged = false;
    for (const kdLog::Line& line : capture.lines())
        logged = logged || line.message.find("another program holds") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(ControllerTest, TheHotKeyOpensTheDialogAndTheDestructorUnregisters) {
    registrar->press(VNCControler::kHotKeyId);
    registrar->press(4711);
    EXPECT_EQ(QStringList{"dialog.show"}, journal.calls);
    controller.reset();
    ASSERT_FALSE(registrar->unregistered.empty());
    EXPECT_EQ(VNCControler::kHotKeyId, registrar->unregistered.back());
}

struct RouteCase {
    const char* name;
    bool streaming;
    bool webActive;
    bool replaceAnswer;
    bool webAnswer;
    int mode;
    const char* parameter;
    QStringList calls;
};

TEST_F(ControllerTest, RequestsGoToTheRightShow) {
    const RouteCase cases[] = {
        {"streaming: the strip, for both modes", true, true, true, true, 1, "a=1", {"dialog.show"}},
        {"dialog", false, false, true, true, 0, "", {"dialog.show"}},
        {"web show asks first",
         false,
         false,
         true,
         true,
         1,
         "a=1",
         {"ask.web a: 1", "web.para a=1", "web.start"}},
        {"web show refused", false, false, true, false, 1, "a=1", {"ask.web a: 1"}},
        {"empty web parameter", false, false, true, true, 1, "", {}},
        {"web parameter with no usable field", false, false, true, true, 1, "accessToken=x&streamId=y", {}},
        {"replace: cancel", false, true, false, true, 1, "a=1", {"ask.replace"}},
        {"replace: OK",
         false,
         true,
         true,
         true,
         1,
         "a=1",
         {"ask.replace", "web.stop", "ask.web a: 1", "web.para a=1", "web.start"}},
        {"replace: OK, then the dialog",
         false,
         true,
         true,
         true,
         0,
         "",
         {"ask.replace", "web.stop", "dialog.show"}},
        {"other modes", false, false, true, true, 7, "a=1", {}},
    };
    for (const RouteCase& c : cases) {
        journal.calls.clear();
        dialog->streaming = c.streaming;
        web->active = c.webActive;
        prompter->replaceAnswer = c.replaceAnswer;
        prompter->webAnswer = c.webAnswer;
        controller->startDemo(c.mode, QString::fromUtf8(c.parameter));
        EXPECT_EQ(c.calls, journal.calls) << c.name;
    }
}

TEST_F(ControllerTest, TheWebParameterIsReducedToPlainFields) {
    controller->startDemo(
        1, QStringLiteral("a=1&accessToken=x&streamId=y&ACCESSTOKEN=z&b=%26c%3D&bad name=1&a=2&c"));
    ASSERT_GE(journal.calls.size(), 2);
    EXPECT_EQ(QStringLiteral("web.para a=1&b=%26c%3D&c="), journal.calls[1]);
}

TEST_F(ControllerTest, RequestsWhileAQuestionIsOpenAreDroppedAndNoneWaitsForTheAnswer) {
    prompter->hold = true;
    controller->startDemo(1, QStringLiteral("first=1"));
    // The question is open and startDemo has returned; a second request meanwhile is dropped.
    EXPECT_TRUE(controller->isAsking());
    controller->startDemo(1, QStringLiteral("second=1"));
    EXPECT_EQ((QStringList{"ask.web first: 1"}), journal.calls);
    prompter->answerHeld(true);
    EXPECT_FALSE(controller->isAsking());
    EXPECT_EQ((QStringList{"ask.web first: 1", "web.para first=1", "web.start"}), journal.calls);

    journal.calls.clear();
    web->active = true;
    controller->startDemo(1, QStringLiteral("third=1"));
    controller->startDemo(0, QString());
    EXPECT_EQ((QStringList{"ask.replace"}), journal.calls);
    prompter->answerHeld(true);
    EXPECT_EQ((QStringList{"ask.replace", "web.stop", "ask.web third: 1"}), journal.calls);
    prompter->answerHeld(true);
    EXPECT_EQ((QStringList{"ask.replace", "web.stop", "ask.web third: 1", "web.para third=1", "web.start"}),
              journal.calls);

    // A question still open when the controller goes is never answered into it.
    journal.calls.clear();
    web->active = false;
    controller->startDemo(1, QStringLiteral("fourth=1"));
    controller.reset();
    EXPECT_EQ((QStringList{"ask.web fourth: 1"}), journal.calls);
}

// Presses the keys |syms| in order and releases them in reverse order, as a keyboard would.
void typeKeys(Display* display, std::initializer_list<KeySym> syms) {
    std::vector<KeyCode> codes;
    for (KeySym s : syms)
        codes.push_back(XKeysymToKeycode(display, s));
    for (KeyCode c : codes)
        XTestFakeKeyEvent(display, c, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it)
        XTestFakeKeyEvent(display, *it, False, CurrentTime);
    XSync(display, False);
}

TEST_F(ControllerTest, AnXHotKeyStartsAShowOnceAlsoWithCapsLock) {
    sstest::Xvfb xvfb(640, 360, 24);
    ASSERT_TRUE(xvfb.isRunning());
    auto x11 = std::make_shared<X11HotKeyRegistrar>(xvfb.display().toStdString());
    ASSERT_TRUE(x11->isOpen());
    // Everything that uses the X connection goes before the server does.
    ScreenShareServices xServices = services;
    xServices.hotKeys = x11;
    VNCControler xController(xServices, std::make_unique<FakeDialog>(journal),
                             std::make_unique<FakeWebShow>(journal));
    setHotKey(QStringLiteral("Ctrl+F6"));
    ASSERT_TRUE(xController.registerHotKey());

    Display* keyboard = XOpenDisplay(xvfb.display().toLatin1().constData());
    ASSERT_NE(nullptr, keyboard);
    typeKeys(keyboard, {XK_Control_L, XK_F6});
    ASSERT_TRUE(sstest::waitFor([&] { return journal.calls.size() == 1; }, 60000));
    // Other combinations do nothing.
    typeKeys(keyboard, {XK_F6});
    typeKeys(keyboard, {XK_Control_L, XK_Shift_L, XK_F6});
    // With Caps Lock on, the combination still counts.
    typeKeys(keyboard, {XK_Caps_Lock});
    typeKeys(keyboard, {XK_Control_L, XK_F6});
    ASSERT_TRUE(sstest::waitFor([&] { return journal.calls.size() == 2; }, 60000));
    typeKeys(keyboard, {XK_Caps_Lock});
    EXPECT_EQ((QStringList{"dialog.show", "dialog.show"}), journal.calls);
    XCloseDisplay(keyboard);
}

TEST(X11HotKeys, NoDisplayGivesNoRegistrar) {
    const bool had = qEnvironmentVariableIsSet("DISPLAY");
    const QByteArray saved = qgetenv("DISPLAY");
    qputenv("DISPLAY", ":4093");
    EXPECT_EQ(nullptr, x11HotKeyRegistrar());
    if (had)
        qputenv("DISPLAY", saved);
    else
        qunsetenv("DISPLAY");
}

TEST(X11HotKeys, RefusedGrabsAreReportedNotFatal) {
    sstest::Xvfb xvfb(320, 240, 24);
    ASSERT_TRUE(xvfb.isRunning());
    // Another client holds Ctrl+F7.
    Display* other = XOpenDisplay(xvfb.display().toLatin1().constData());
    ASSERT_NE(nullptr, other);
    XGrabKey(other, XKeysymToKeycode(other, XK_F7), ControlMask, DefaultRootWindow(other), False,
             GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    X11HotKeyRegistrar registrar(xvfb.display().toStdString());
    ASSERT_TRUE(registrar.isOpen());
    QString error;
    EXPECT_FALSE(registrar.registerHotKey(1, 2, 0x76, &error));
    EXPECT_EQ(QStringLiteral("another program holds the key combination"), error);
    error.clear();
    EXPECT_FALSE(registrar.registerHotKey(1, 2, 0, &error));
    EXPECT_EQ(QStringLiteral("no key"), error);
    // Free combinations still work afterwards.
    EXPECT_TRUE(registrar.registerHotKey(2, 2, 0x75, &error));
    registrar.unregisterHotKey(2);
    XCloseDisplay(other);
}

}  // namespace
