// The settings records through the real database layer: round trips, failures that must be
// reported, the hot key and the one-time update notice.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QFile>
#include <memory>
#include <vector>

#include "common/support/TempDir.h"
#include "kddb/SqliteDbAccessor.h"
#include "kdsync/core/addresses/ServiceAddressTable.h"
#include "kdsync/core/settings/CoreSettings.h"
#include "kdtvsdk/TervioSdkSettings.h"
#include "platform/log/kdLog.h"

using kdsettings::CoreSettings;

namespace {

constexpr qint64 kBigUser = 5000000001LL;  // beyond 32 bits

class SettingsDb : public ::testing::Test {
protected:
    void SetUp() override {
        m_sdk = tervioSdkSettings();
        open("pass-one");
    }
    void TearDown() override {
        db.reset();
        setTervioSdkSettings(m_sdk);
        kdaddr::setServiceHttps(m_sdk.https);
    }

    kddb::DbOptions options(const QByteArray& passPhrase) const {
        kddb::DbOptions o;
        o.path = m_dir.file(m_encrypted ? QStringLiteral("Kedvault.db") : QStringLiteral("Plain.db"));
        o.passPhrase = passPhrase;
        o.encrypted = m_encrypted;
        return o;
    }
    // (Re)opens the accessor on the same file, as a new process would.
    void open(const QByteArray& passPhrase) {
        db.reset();
        db.reset(new kddb::SqliteDbAccessor(options(passPhrase)));
    }

    kdtest::TempDir m_dir;
    bool m_encrypted = true;
    TervioSdkSettings m_sdk;
    std::unique_ptr<kddb::SqliteDbAccessor> db;
};

GlobalSettingInfo sampleGlobal() {
    GlobalSettingInfo g;
    g.isAutoRun = false;
    g.isDesktopNotify = true;
    g.isHttps = false;
    g.isLanSYNC = true;
    g.curUserID = kBigUser;
    g.accessToken = QStringLiteral("access-0123456789");
    g.refreshToken = QStringLiteral("refresh-9876543210");
    g.schemaVersion = 7;
    g.VNCHotKey = QStringLiteral("Ctrl+Alt+K");
    return g;
}

void expectSame(const GlobalSettingInfo& a, const GlobalSettingInfo& b) {
    EXPECT_EQ(a.isAutoRun, b.isAutoRun);
    EXPECT_EQ(a.isDesktopNotify, b.isDesktopNotify);
    EXPECT_EQ(a.isHttps, b.isHttps);
    EXPECT_EQ(a.isLanSYNC, b.isLanSYNC);
    EXPECT_EQ(a.curUserID, b.curUserID);
    EXPECT_EQ(a.accessToken, b.accessToken);
    EXPECT_EQ(a.refreshToken, b.refreshToken);
    EXPECT_EQ(a.schemaVersion, b.schemaVersion);
    EXPECT_EQ(a.VNCHotKey, b.VNCHotKey);
}

UserSettingInfo sampleUser() {
    UserSettingInfo u;
    u.userID = kBigUser;
    u.account = QStringLiteral("李雷");
    u.rootDir = QStringLiteral("/home/u/Vantrel/");
    u.isProxy = true;
    u.proxyType = 2;
    u.proxyHost = QStringLiteral("proxy.example");
    u.proxyPort = 1080;
    u.proxyUser = QStringLiteral("pu");
    u.proxyPassword = QStringLiteral("proxy-secret");
    u.isLimitSpeed = true;
    u.maxDownloadSpeed = 300;
    u.maxUploadSpeed = 100;
    return u;
}

}  // namespace

TEST_F(SettingsDb, FreshDatabaseGivesTheDefaultsAndNoStoredUser) {
    CoreSettings settings(db.get());
    GlobalSettingInfo g;
    g.isHttps = false;  // must be replaced by the default of the missing key
    EXPECT_EQ(kdsettings::kNoStoredUser, settings.loadGlobalSettingInfo(g));
    expectSame(GlobalSettingInfo(), g);
    EXPECT_TRUE(g.isAutoRun);
    EXPECT_TRUE(g.isHttps);
    // The missing hot key is stored with its default.
    QVariant stored;
    ASSERT_EQ(0, db->getValue(QStringLiteral("VNCHotKey"), stored));
    EXPECT_EQ(QStringLiteral("Ctrl+F6"), stored.toString());
}

TEST_F(SettingsDb, EveryRecordSurvivesAReopenedDatabase) {
    {
        CoreSettings settings(db.get());
        ASSERT_EQ(0, settings.saveGlobalSettingInfo(sampleGlobal()));
        ASSERT_EQ(0, settings.saveUserSettingInfo(sampleUser()));
        LoginUserRecord login;
        login.userId = kBigUser;
        login.features = QStringLiteral("vip,share");
        login.loginTime = 1700000000123LL;
        ASSERT_EQ(0, settings.saveUserRecord(login));
    }
    open("pass-one");
    CoreSettings settings(db.get());

    // The nine keys under their own names.
    const char* keys[] = {"isAutoRun",   "isDesktopNotify", "isHttps",       "isLanSYNC", "curUserID",
                          "accessToken", "refreshToken",    "schemaVersion", "VNCHotKey"};
    for (const char* key : keys) {
        QVariant v;
        EXPECT_EQ(0, db->getValue(QLatin1String(key), v)) << key;
    }

    GlobalSettingInfo g;
    EXPECT_EQ(0, settings.loadGlobalSettingInfo(g));
    expectSame(sampleGlobal(), g);
    // The https choice of the record switched the addresses.
    EXPECT_FALSE(tervioSdkSettings().https);
    EXPECT_FALSE(kdaddr::serviceAddresses().https());

    UserSettingInfo u;
    u.userID = kBigUser;
    ASSERT_EQ(0, settings.loadUserSettingInfo(u));
    const UserSettingInfo want = sampleUser();
    EXPECT_EQ(want.userID, u.userID);
    EXPECT_EQ(want.account, u.account);
    EXPECT_EQ(want.rootDir, u.rootDir);
    EXPECT_EQ(want.isProxy, u.isProxy);
    EXPECT_EQ(want.proxyType, u.proxyType);
    EXPECT_EQ(want.proxyHost, u.proxyHost);
    EXPECT_EQ(want.proxyPort, u.proxyPort);
    EXPECT_EQ(want.proxyUser, u.proxyUser);
    EXPECT_EQ(want.proxyPassword, u.proxyPassword);
    EXPECT_EQ(want.isLimitSpeed, u.isLimitSpeed);
    EXPECT_EQ(want.maxDownloadSpeed, u.maxDownloadSpeed);
    EXPECT_EQ(want.maxUploadSpeed, u.maxUploadSpeed);

    LoginUserRecord login;
    login.userId = kBigUser;
    ASSERT_EQ(0, settings.loadUserRecord(login));
    EXPECT_EQ(kBigUser, login.userId);
    EXPECT_EQ(QStringLiteral("vip,share"), login.features);
    EXPECT_EQ(1700000000123LL, login.loginTime);

    // Another user's settings are not these.
    UserSettingInfo other;
    other.userID = kBigUser - (qint64(1) << 32);
    EXPECT_NE(0, settings.loadUserSettingInfo(other));
    EXPECT_TRUE(other.rootDir.isEmpty());
}

// The token time is stored for the full 64-bit user id.
TEST_F(SettingsDb, TokenTimeIsStoredForTheWholeUserId) {
    m_encrypted = false;
    open("unused");
    CoreSettings settings(db.get());
    GlobalSettingInfo g = sampleGlobal();
    g.accessToken = QStringLiteral("a2");
    g.refreshToken = QStringLiteral("r2");
    ASSERT_EQ(0, settings.updateTokenAssociatedInfoInDB(g, 1700000000999LL));
    QVariant v;
    ASSERT_EQ(0, db->getValue(QStringLiteral("accessToken"), v));
    EXPECT_EQ(QStringLiteral("a2"), v.toString());
    ASSERT_EQ(0, db->getValue(QStringLiteral("refreshToken"), v));
    EXPECT_EQ(QStringLiteral("r2"), v.toString());
    db.reset();

    sqlite3* raw = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(QFile::encodeName(options("").path).constData(), &raw,
                                         SQLITE_OPEN_READONLY, nullptr));
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(SQLITE_OK,
              sqlite3_prepare_v2(raw, "SELECT user_id, token_time FROM kd_user", -1, &stmt, nullptr));
    std::vector<std::pair<sqlite3_int64, sqlite3_int64>> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        rows.emplace_back(sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(kBigUser, rows[0].first);
    EXPECT_EQ(1700000000999LL, rows[0].second);
}

// A database that cannot be read (here: the wrong pass phrase) reports errors: nothing is
// invented, nothing is reported as saved, the record and the addresses stay as they were.
TEST_F(SettingsDb, AFailingDatabaseReportsErrorsAndLosesNothing) {
    {
        CoreSettings settings(db.get());
        ASSERT_EQ(0, settings.saveGlobalSettingInfo(sampleGlobal()));
        ASSERT_EQ(0, db->setValue(QStringLiteral("fixBugListDescription"), QStringLiteral("a;b")));
    }
    open("wrong-pass");
    ASSERT_NE(0, db->openResult());
    CoreSettings settings(db.get());
    kdLog::MemoryCapture log;

    kdaddr::setServiceHttps(true);
    GlobalSettingInfo g = sampleGlobal();
    g.accessToken = QStringLiteral("kept-token");
    const int load = settings.loadGlobalSettingInfo(g);
    EXPECT_NE(0, load);
    EXPECT_NE(kdsettings::kNoStoredUser, load);
    EXPECT_EQ(QStringLiteral("kept-token"), g.accessToken);
    EXPECT_EQ(kBigUser, g.curUserID);
    EXPECT_TRUE(tervioSdkSettings().https);  // not switched by a record that was not read

    EXPECT_NE(0, settings.saveGlobalSettingInfo(g));
    EXPECT_NE(0, settings.saveNewGlobalTokenInfo(g));
    EXPECT_NE(0, settings.updateTokenAssociatedInfoInDB(g, 1));
    UserSettingInfo u = sampleUser();
    EXPECT_NE(0, settings.saveUserSettingInfo(u));
    EXPECT_NE(0, settings.loadUserSettingInfo(u));
    EXPECT_EQ(QStringLiteral("proxy-secret"), u.proxyPassword);
    LoginUserRecord login;
    login.userId = kBigUser;
    EXPECT_NE(0, settings.saveUserRecord(login));

    int hotKeyCalls = 0;
    EXPECT_NE(0, settings.setGlobalSetting(g, [&] { ++hotKeyCalls; }));
    EXPECT_EQ(0, hotKeyCalls);
    int balloons = 0;
    EXPECT_NE(
        0, settings.showFixBugDescriptionIfExist([&](const QString&, const QString&, int) { ++balloons; }));
    EXPECT_EQ(0, balloons);

    // The failures are logged by key, never with the secrets.
    EXPECT_TRUE(log.contains("accessToken"));
    EXPECT_FALSE(log.contains("kept-token"));
    EXPECT_FALSE(log.contains("refresh-9876543210"));
    EXPECT_FALSE(log.contains("proxy-secret"));

    // With the right pass phrase everything written before is still there.
    open("pass-one");
    CoreSettings again(db.get());
    GlobalSettingInfo back;
    EXPECT_EQ(0, again.loadGlobalSettingInfo(back));
    expectSame(sampleGlobal(), back);
}

// The hot key is registered again only when the applied preferences changed it.
TEST_F(SettingsDb, HotKeyIsRegisteredAgainOnlyWhenItChanged) {
    CoreSettings settings(db.get());
    GlobalSettingInfo g;
    settings.loadGlobalSettingInfo(g);
    ASSERT_EQ(QStringLiteral("Ctrl+F6"), g.VNCHotKey);

    struct Step {
        const char* hotKey;
        int calls;  // registrations after the step
    };
    const Step steps[] = {
        {"Ctrl+F6", 0},      // confirmed without a change
        {"Ctrl+F7", 1},      // changed
        {"Ctrl+F7", 1},      // confirmed again
        {" Ctrl + F7 ", 1},  // the same key written with spaces
        {"Alt+F2", 2},       // changed again
        {"无", 3},           // no hot key
        {"", 3},             // still none
    };
    int calls = 0;
    for (const Step& step : steps) {
        g.VNCHotKey = QString::fromUtf8(step.hotKey);
        ASSERT_EQ(0, settings.setGlobalSetting(g, [&] { ++calls; })) << step.hotKey;
        EXPECT_EQ(step.calls, calls) << step.hotKey;
    }
    EXPECT_EQ(QString(), settings.hotKeyText());
}

// A stored description of a new version is shown once, as lines, then forgotten.
TEST_F(SettingsDb, UpdateNoticeIsShownOnce) {
    CoreSettings settings(db.get());
    struct Shown {
        QString title, text;
        int msecs;
    };
    std::vector<Shown> shown;
    const auto balloon = [&](const QString& title, const QString& text, int msecs) {
        shown.push_back({title, text, msecs});
    };

    EXPECT_EQ(0, settings.showFixBugDescriptionIfExist(balloon));  // nothing stored
    EXPECT_TRUE(shown.empty());

    ASSERT_EQ(0,
              db->setValue(QStringLiteral("fixBugListDescription"), QStringLiteral("修复同步卡住;加快上传")));
    EXPECT_EQ(0, settings.showFixBugDescriptionIfExist(balloon));
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ(QStringLiteral("1.3.3升级完毕"), shown[0].title);
    EXPECT_EQ(QStringLiteral("修复同步卡住\n加快上传"), shown[0].text);
    EXPECT_EQ(10000, shown[0].msecs);

    // The next login shows nothing, also after a restart.
    open("pass-one");
    CoreSettings again(db.get());
    EXPECT_EQ(0, again.showFixBugDescriptionIfExist(balloon));
    EXPECT_EQ(1u, shown.size());
}
