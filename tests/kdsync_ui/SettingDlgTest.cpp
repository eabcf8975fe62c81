// The preferences: checked values taken into the records and applied, the proxy and the speed
// limiter, the hot-key editor, the log-off report and selective sync, with a real database and
// devcloud.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>

#include "UiFixture.h"
#include "kddb/SqliteDbAccessor.h"
#include "kdsync/ui/CKdExcludeDlg.h"
#include "kdsync/ui/CKdSettingDlg.h"
#include "kdsync/ui/CheckableDirModel.h"
#include "platform/sys/ProxySource.h"

namespace kdtest {
namespace {

// Tests the preferences window from the records that fill it to the effects of Apply and OK:
// changed records, the application proxy, limiter calls, signals and rows in the database. The
// fixture owns everything the dialog points to, and make() builds the dialog only after a test has
// prepared the records. This limiter merely logs its calls, so the tables can compare them as
// text. Questions to the user are answered from a queue that must be filled before the click that
// asks them, and windows that block are handled by callbacks registered beforehand.
class RecordingLimiter : public SpeedLimiter {
public:
    void install(int send, int recv) override {
        calls << QStringLiteral("install %1 %2").arg(send).arg(recv);
    }
    void remove() override { calls << QStringLiteral("remove"); }
    QStringList calls;
};

// Holds the database, records and fakes that one dialog works on, already filled for a signed-in
// user whose root folder exists on disk.
class SettingDlgTest : public UiTest {
protected:
    SettingDlgTest() {
        db = openTestDb(dir, kAliceId);
        root = dir.path() + "Vantrel/";
        QDir().mkpath(root);
        db->setRootDir(root);
        global.isHttps = false;
        global.curUserID = kAliceId;
        user.userID = kAliceId;
        user.account = "alice";
        user.rootDir = root;
        record.userId = kAliceId;
        record.features = QStringLiteral("爱丽丝");
        // The application proxy is shared by the whole process, so each test starts from none. The
        // destructor resets it again, which also works when an ASSERT has left the test early.
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    }
    ~SettingDlgTest() override { QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy); }

    // Call it after setting up the records, because the form is filled from them. The dialog keeps
    // working on the fixture's own records, so later checks can read global and user directly.
    CKdSettingDlg& make() {
        SettingDlgServices services;
        services.db = db.get();
        services.prompter = &prompter;
        services.limiter = &limiter;
        services.proxySource = &proxySource;
        services.computerName = [] { return QStringLiteral("desk-01"); };
        dlg = std::make_unique<CKdSettingDlg>(nullptr, &global, &user, &record, services);
        dlg->show();
        return *dlg;
    }
    // Sends real key events, so the field's input rules apply; setText() would go past a
    // validator.
    static void type(QLineEdit* e, const QString& text) {
        e->selectAll();
        e->del();
        QTest::keyClicks(e, text);
    }

    std::unique_ptr<kddb::SqliteDbAccessor> db;
    QString root;
    GlobalSettingInfo global;
    UserSettingInfo user;
    LoginUserRecord record;
    RecordingLimiter limiter;
    kdsys::FakeProxySource proxySource;
    // Declared last and therefore destroyed first, while the database, records and fakes it points
    // to still exist.
    std::unique_ptr<CKdSettingDlg> dlg;
};

TEST_F(SettingDlgTest, FormShowsTheRecords) {
    global.isHttps = true;
    user.isLimitSpeed = true;
    user.maxUploadSpeed = 100;
    // Zero means no value and is shown as an empty field, not as "0".
    user.maxDownloadSpeed = 0;
    user.isProxy = true;
    user.proxyType = 1;
    user.proxyHost = "10.0.0.1";
    user.proxyPort = 3128;
    make();
    EXPECT_EQ(dlg->windowTitle(), QStringLiteral("设 置"));
    EXPECT_EQ(dlg->size(), QSize(430, 290));
    EXPECT_EQ(dlg->tabs()->count(), 5);
    EXPECT_FALSE(dlg->httpsProtect()->isVisible());
    EXPECT_EQ(dlg->hostName()->text(), "desk-01");
    EXPECT_EQ(dlg->accountLabel()->text(), "alice");
    EXPECT_EQ(dlg->accountName()->text(), QStringLiteral("爱丽丝"));
    EXPECT_EQ(dlg->curSyncPath()->text(), root);
    EXPECT_EQ(dlg->maxUploadSpeed()->text(), "100");
    EXPECT_EQ(dlg->maxDownloadSpeed()->text(), "");
    EXPECT_TRUE(dlg->maxUploadSpeed()->isEnabled());
    EXPECT_EQ(dlg->proxyPort()->text(), "3128");
    EXPECT_TRUE(dlg->proxyIP()->isEnabled());
    // Filling the form does not count as a change; the button waits for an edit by the user.
    EXPECT_FALSE(dlg->applyButton()->isEnabled());
    // The hidden https choice goes back unchanged.
    dlg->maxDownloadSpeed()->setText("50");
    // The 50 is needed: with the limit switched on, an empty download speed makes the apply fail
    // with -1.
    EXPECT_EQ(dlg->applyChanges(), 0);
    EXPECT_TRUE(global.isHttps);
}

// One row describes the input typed into the form, then what has to be seen after a single
// applyChanges().
struct ApplyCase {
    const char* name;
    bool proxy;
    int proxyType;
    QString port;
    // Used as a yes/no flag; it matters only when the proxy type is 0, which takes the system's
    // setting.
    int systemProxy;  // FakeProxySource enabled
    bool limit;
    QString up, down;
    // 0 when the values were taken over, -1 when they were refused with a warning.
    int result;
    QString warning;                   // text of the one warning, or empty
    QNetworkProxy::ProxyType applied;  // application proxy afterwards
    QString limiterCall;               // last limiter call, or empty for none
    int storedPort;
};

// Ports count only while the proxy is on: 0, 65536 and an empty field are refused, whereas 70000
// with the proxy off is accepted but not stored. Speeds are multiplied by 1024 for the limiter, so
// 100 and 200 become 102400 and 204800. An entry of 9999999 is cut to 2097151 first, as 2097151 *
// 1024 = 2147482624 still fits an int. The row limit_without_upload has a valid proxy and still
// ends with none, so all checks must come before anything is applied.
const ApplyCase kApply[] = {
    {"port_0_refused", true, 1, "0", 0, false, "", "", -1,
     QStringLiteral("请指定正确的端口号（介于1到65535之间）"), QNetworkProxy::NoProxy, "", 0},
    {"port_65536_refused", true, 1, "65536", 0, false, "", "", -1,
     QStringLiteral("请指定正确的端口号（介于1到65535之间）"), QNetworkProxy::NoProxy, "", 0},
    {"empty_port_http_refused", true, 1, "", 0, false, "", "", -1,
     QStringLiteral("请指定正确的端口号（介于1到65535之间）"), QNetworkProxy::NoProxy, "", 0},
    {"http_proxy", true, 1, "8080", 0, false, "", "", 0, "", QNetworkProxy::HttpProxy, "remove", 8080},
    {"socks_proxy", true, 2, "1080", 0, false, "", "", 0, "", QNetworkProxy::Socks5Proxy, "remove", 1080},
    {"browser_setting_on", true, 0, "", 1, false, "", "", 0, "", QNetworkProxy::HttpProxy, "remove", 0},
    {"browser_setting_off", true, 0, "", 0, false, "", "", 0, "", QNetworkProxy::NoProxy, "remove", 0},
    {"proxy_off_bad_port_not_stored", false, 1, "70000", 0, false, "", "", 0, "", QNetworkProxy::NoProxy,
     "remove", 0},
    {"limit_without_upload", true, 1, "8080", 0, true, "", "200", -1,
     QStringLiteral("您设定的网络上限速度应该大于0"), QNetworkProxy::NoProxy, "", 0},
    {"limit_without_download", false, 0, "", 0, true, "100", "", -1,
     QStringLiteral("您设定的网络上限速度应该大于0"), QNetworkProxy::NoProxy, "", 0},
    {"limits", false, 0, "", 0, true, "100", "200", 0, "", QNetworkProxy::NoProxy, "install 102400 204800",
     0},
    {"limits_clamped", false, 0, "", 0, true, "9999999", "1", 0, "", QNetworkProxy::NoProxy,
     "install 2147482624 1024", 0},
};

// The fixture is already a gtest test class, so only the parameter interface is added to it.
class ApplyTable : public SettingDlgTest, public ::testing::WithParamInterface<ApplyCase> {};

TEST_P(ApplyTable, ApplyChanges) {
    const ApplyCase& c = GetParam();
    // Set before the dialog is made and read by it only for proxy type 0.
    proxySource.setEnabled(c.systemProxy);
    proxySource.setServer("proxy.example:3128");
    make();
    // A copy taken before any edit, against which a refused apply is compared.
    const UserSettingInfo before = user;
    // A click toggles the box, so this relies on the record starting with the proxy off.
    if (c.proxy)
        dlg->isProxy()->click();
    dlg->proxyType()->setCurrentIndex(c.proxyType);
    if (c.proxyType != 0) {
        dlg->proxyIP()->setText("10.1.2.3");
    }
    // Type 0 with the proxy on needs no port. With the proxy off the text is entered all the same,
    // to show that an unused bad port does no harm.
    if (c.proxyType != 0 || !c.proxy)
        dlg->proxyPort()->setText(c.port);
    if (c.limit)
        dlg->restrictSpeed()->click();
    dlg->maxUploadSpeed()->setText(c.up);
    dlg->maxDownloadSpeed()->setText(c.down);
    // Created after the form is filled, so it counts only signals from the two applies below.
    QSignalSpy changed(dlg.get(), &CKdSettingDlg::speedLimitChanged);
    EXPECT_EQ(dlg->applyChanges(), c.result);
    if (c.warning.isEmpty()) {
        EXPECT_TRUE(prompter.prompts().isEmpty());
    } else {
        // ASSERT, because the next lines index the first prompt.
        ASSERT_EQ(prompter.prompts().size(), 1);
        EXPECT_EQ(prompter.prompts()[0].kind, "warning");
        EXPECT_EQ(prompter.prompts()[0].text, c.warning);
    }
    EXPECT_EQ(QNetworkProxy::applicationProxy().type(), c.applied);
    // Only the last call is compared. The empty list is handled first because last() must not be
    // called on one.
    EXPECT_EQ(limiter.calls.isEmpty() ? QString() : limiter.calls.last(), c.limiterCall);
    if (c.result != 0) {
        // Nothing of a refused apply reaches the records.
        EXPECT_EQ(user.isProxy, before.isProxy);
        EXPECT_EQ(user.isLimitSpeed, before.isLimitSpeed);
        EXPECT_EQ(changed.size(), 0);
        // The rest concerns accepted values only, and a second apply would just be refused again.
        return;
    }
    EXPECT_EQ(user.proxyPort, c.storedPort);
    EXPECT_EQ(user.isProxy, c.proxy);
    EXPECT_EQ(changed.size(), c.limit ? 1 : 0);
    if (c.applied == QNetworkProxy::HttpProxy && c.proxyType == 0) {
        // The source gives one string, "proxy.example:3128", which has to be split into host and
        // port.
        EXPECT_EQ(QNetworkProxy::applicationProxy().hostName(), "proxy.example");
        EXPECT_EQ(QNetworkProxy::applicationProxy().port(), 3128);
    }
    if (c.applied != QNetworkProxy::NoProxy && c.proxyType != 0) {
        EXPECT_EQ(QNetworkProxy::applicationProxy().hostName(), "10.1.2.3");
    }
    // The same values again change no limit.
    EXPECT_EQ(dlg->applyChanges(), 0);
    // The spy keeps counting across both applies, so an unchanged total means that the second one
    // sent no signal.
    EXPECT_EQ(changed.size(), c.limit ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ApplyTable, ::testing::ValuesIn(kApply),
                         [](const ::testing::TestParamInfo<ApplyCase>& i) {
                             return std::string(i.param.name);
                         });

TEST_F(SettingDlgTest, ProxyFieldsAcceptDigitsAndAnEmptyAddress) {
    user.isProxy = true;
    user.proxyType = 1;
    user.proxyHost = "10.0.0.1";
    user.proxyPort = 8080;
    make();
    // The letter is dropped while typing, so "80a1" leaves 801, which is a valid port.
    type(dlg->proxyPort(), "80a1");
    EXPECT_EQ(dlg->proxyPort()->text(), "801");
    EXPECT_TRUE(dlg->applyButton()->isEnabled());
    // Unlike an empty port, an empty address is accepted and stored as it is.
    dlg->proxyIP()->clear();
    EXPECT_EQ(dlg->applyChanges(), 0);
    EXPECT_EQ(user.proxyHost, "");
    EXPECT_EQ(user.proxyPort, 801);
}

struct KeyCase {
    const char* name;
    int key;
    Qt::KeyboardModifiers mods;
    // What the edit field shows right after the key press, before anything is saved.
    QString field;
    QString hotKey;  // the record's text after OK
};

class HotKeyTable : public SettingDlgTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(HotKeyTable, Editor) {
    const KeyCase& c = GetParam();
    // Written with spaces on purpose of the comparison: the field shows "Ctrl+F6", while the
    // record keeps its own spelling until OK.
    global.VNCHotKey = "Ctrl + F6";
    make();
    EXPECT_EQ(dlg->shortCutEdit()->text(), "Ctrl+F6");
    // The hot-key field is on the last tab, and a widget on a hidden tab cannot take the focus.
    dlg->tabs()->setCurrentIndex(4);
    QApplication::setActiveWindow(dlg.get());
    dlg->shortCutEdit()->setFocus();
    ASSERT_TRUE(waitUntil([&] { return dlg->shortCutEdit()->hasFocus(); }, 5000));
    QTest::keyClick(dlg->shortCutEdit(), static_cast<Qt::Key>(c.key), c.mods);
    EXPECT_EQ(dlg->shortCutEdit()->text(), c.field);
    // Nothing reaches the record before OK.
    EXPECT_EQ(global.VNCHotKey, "Ctrl + F6");
    // Tab must move on to the next widget instead of being recorded as a hot key.
    if (c.key == Qt::Key_Tab) {
        EXPECT_FALSE(dlg->shortCutEdit()->hasFocus());
    }
    QSignalSpy saved(dlg.get(), &CKdSettingDlg::saveGlobalSetInfo);
    dlg->okButton()->click();
    EXPECT_EQ(saved.size(), 1);
    EXPECT_EQ(global.VNCHotKey, c.hotKey);
}

// Backspace and a lone Ctrl look the same in the field but are saved differently: Backspace stores
// an empty text, Ctrl alone stores the word shown. The tab row changes nothing in the field, yet
// OK rewrites "Ctrl + F6" as "Ctrl+F6".
INSTANTIATE_TEST_SUITE_P(
    Table, HotKeyTable,
    ::testing::Values(KeyCase{"ctrl_shift_f6", Qt::Key_F6, Qt::ControlModifier | Qt::ShiftModifier,
                              "Shift+Ctrl+F6", "Shift+Ctrl+F6"},
                      KeyCase{"ctrl_alone", Qt::Key_Control, Qt::ControlModifier, QStringLiteral("无"),
                              QStringLiteral("无")},
                      KeyCase{"backspace", Qt::Key_Backspace, Qt::NoModifier, QStringLiteral("无"), ""},
                      KeyCase{"alt_a", Qt::Key_A, Qt::AltModifier, "Alt+A", "Alt+A"},
                      KeyCase{"ctrl_7", Qt::Key_7, Qt::ControlModifier, "Ctrl+7", "Ctrl+7"},
                      KeyCase{"tab", Qt::Key_Tab, Qt::NoModifier, "Ctrl+F6", "Ctrl+F6"}),
    [](const ::testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

TEST_F(SettingDlgTest, CancelKeepsTheHotKey) {
    make();
    dlg->shortCutEdit()->setFocus();
    QTest::keyClick(dlg->shortCutEdit(), Qt::Key_F8, Qt::ControlModifier);
    // The edited key is held by the dialog, which is why cancelling can drop it.
    EXPECT_EQ(dlg->editedHotKey(), "Ctrl+F8");
    QSignalSpy rejected(dlg.get(), &QDialog::rejected);
    dlg->cancelButton()->click();
    EXPECT_EQ(rejected.size(), 1);
    // The test never sets this field, so the comparison is with the value the record started with.
    EXPECT_EQ(global.VNCHotKey, "Ctrl+F6");
}

TEST_F(SettingDlgTest, OkSavesTheUserRecord) {
    make();
    dlg->restrictSpeed()->click();
    dlg->maxUploadSpeed()->setText("300");
    dlg->maxDownloadSpeed()->setText("400");
    dlg->desktopNotify()->click();
    EXPECT_TRUE(dlg->applyButton()->isEnabled());
    QSignalSpy saved(dlg.get(), &CKdSettingDlg::saveGlobalSetInfo);
    dlg->applyButton()->click();
    EXPECT_EQ(saved.size(), 1);
    EXPECT_FALSE(dlg->applyButton()->isEnabled());
    EXPECT_TRUE(global.isDesktopNotify);
    // A fresh record with only the user ID filled in, so the values checked below must come from
    // the database and not from the dialog's copy.
    UserSettingInfo loaded;
    loaded.userID = kAliceId;
    ASSERT_EQ(kdsettings::CoreSettings(db.get()).loadUserSettingInfo(loaded), 0);
    EXPECT_TRUE(loaded.isLimitSpeed);
    EXPECT_EQ(loaded.maxUploadSpeed, 300);
    EXPECT_EQ(loaded.maxDownloadSpeed, 400);
    dlg->okButton()->click();
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
    // OK saves again even though Apply has just done so and nothing was edited since.
    EXPECT_EQ(saved.size(), 2);
}

TEST_F(SettingDlgTest, LogOffReportsOnceAfterConfirmation) {
    // The log-off report is a request to the cloud, so the API is signed in first.
    const QJsonObject tokens = cloud.issueTokens("alice");
    TervioAPI::getInstance().backgroundLogin(kAliceId, tokens.value("accessToken").toString(),
                                             tokens.value("refreshToken").toString());
    make();
    QSignalSpy logoff(dlg.get(), &CKdSettingDlg::logoffSignal);
    // Answers are queued before the click that asks. Here 1 declines and 0 confirms.
    prompter.addAnswer(1);  // 取消
    dlg->unlinkButton()->click();
    EXPECT_EQ(logoff.size(), 0);
    prompter.addAnswer(0);  // 确定
    dlg->unlinkButton()->click();
    EXPECT_EQ(logoff.size(), 1);
    ASSERT_EQ(prompter.prompts().size(), 2);
    EXPECT_EQ(prompter.prompts()[1].title, QStringLiteral("您确定希望登出账号？"));
    // Reads the cloud's request log anew on each call, so it can be polled, and keeps only the
    // bodies of command 9200.
    auto reports = [&] {
        QStringList bodies;
        for (const QJsonValue& v : cloud.requests()) {
            if (v.toObject().value("command").toInt() == 9200)
                bodies << v.toObject().value("body").toString();
        }
        return bodies;
    };
    // The report may arrive after the click has returned, hence the wait.
    ASSERT_TRUE(waitUntil([&] { return !reports().isEmpty(); }));
    // Exactly one entry: the confirmed click reported once and the declined one not at all.
    EXPECT_EQ(reports(), QStringList({"ct=0&co=101"}));
}

TEST_F(SettingDlgTest, SelectiveSyncStoresTheNewList) {
    const QJsonObject tokens = cloud.issueTokens("alice");
    TervioAPI::getInstance().backgroundLogin(kAliceId, tokens.value("accessToken").toString(),
                                             tokens.value("refreshToken").toString());
    for (const char* f : {"/Docs", "/Docs/Old", "/Music"})
        cloud.control("POST", "/_control/model/folders", {{"space", kAliceId}, {"path", f}});
    // Stored before the dialog opens, so the tree has to show Music unchecked at the start.
    ASSERT_EQ(db->saveExcludedPaths({root + "Music/"}), 0);
    make();
    QSignalSpy changed(dlg.get(), &CKdSettingDlg::selectSyncPathsChanged);
    bool musicUnchecked = false;
    // Has to be registered before the click, which does not return until the window is closed. The
    // state is kept in a variable and checked afterwards.
    onNextModal<CKdExcludeDlg>([&](CKdExcludeDlg* d) {
        CheckableDirModel* m = d->model();
        musicUnchecked = m->indexOfPath((root + "Music/").toStdWString()).data(Qt::CheckStateRole).toInt() ==
                         Qt::Unchecked;
        m->setData(m->indexOfPath((root + "Docs/Old/").toStdWString()), Qt::Unchecked, Qt::CheckStateRole);
        d->applyButton()->click();
    });
    // Answers the question that follows once the folder window has been applied.
    prompter.addAnswer(0);
    dlg->selectSyncPathsBtn()->click();
    EXPECT_TRUE(musicUnchecked);
    EXPECT_EQ(changed.size(), 1);
    std::vector<std::wstring> stored;
    db->getExcludedPaths(stored, 0, 0);
    QStringList list;
    for (const auto& s : stored)
        list << QString::fromStdWString(s);
    // The new exclusion joins the old one, because Music was left unchecked in the tree.
    EXPECT_EQ(list, QStringList({root + "Docs/Old/", root + "Music/"}));
    EXPECT_EQ(prompter.prompts().last().title, QStringLiteral("更新选择性同步设置？"));

    // "取消" in the question keeps the stored list.
    onNextModal<CKdExcludeDlg>([&](CKdExcludeDlg* d) {
        d->model()->unSelectAll();
        d->applyButton()->click();
    });
    // Declines the question, so applying in the folder window alone must not store anything.
    prompter.addAnswer(1);
    dlg->selectSyncPathsBtn()->click();
    // Still the one signal from the first round.
    EXPECT_EQ(changed.size(), 1);
    stored.clear();
    db->getExcludedPaths(stored, 0, 0);
    EXPECT_EQ(stored.size(), 2u);
}

}  // namespace
}  // namespace kdtest
