// Settings, user records and the login record: round trips through a reopened file.

#include <sqlite3.h>

#include <QDateTime>
#include <QStringList>

#include "DbFixture.h"

using namespace kddbtest;

namespace {

// One setting to write and read back. The type held in the value counts as much as its content,
// because both are compared.
struct ValueCase {
    const char* key;
    QVariant value;
};

}  // namespace

TEST_F(DbFixture, SettingsKeepValueAndTypeAcrossReopen) {
    // Several values sit where a careless conversion would lose something: 4000000000 is above the
    // signed 32-bit limit, 9007199254740993 is 2^53 + 1 and has no exact double, and
    // 18446744073709551615 does not fit SQLite's signed 64-bit integer. The blob begins with a NUL
    // byte, so its length must not be taken from a terminator.
    const std::vector<ValueCase> cases = {
        {"isAutoRun", QVariant(true)},
        {"isHttps", QVariant(false)},
        {"schemaVersion", QVariant(int(-7))},
        {"uintValue", QVariant(uint(4000000000u))},
        {"curUserID", QVariant(qlonglong(9007199254740993LL))},
        {"bigUnsigned", QVariant(qulonglong(18446744073709551615ULL))},
        {"ratio", QVariant(0.125)},
        {"accessToken", QVariant(QString::fromUtf8("tök'en%_\n中文"))},
        {"VNCHotKey", QVariant(QString())},
        {"blob", QVariant(QByteArray("\0\1\2x", 4))},
        {"list", QVariant(QStringList{"a", "b'c"})},
        {"when", QVariant(QDateTime::fromMSecsSinceEpoch(1700000000123LL, Qt::UTC))},
    };
    for (const ValueCase& c : cases)
        ASSERT_EQ(0, db->setValue(c.key, c.value)) << c.key;
    // The values are read through a newly opened accessor, so they must come from the file and not
    // from anything held in memory.
    open();
    for (const ValueCase& c : cases) {
        QVariant v;
        ASSERT_EQ(0, db->getValue(c.key, v)) << c.key;
        // The type is checked separately because comparing two QVariants may convert between
        // numeric types: an int and a qlonglong of the same value count as equal.
        EXPECT_EQ(c.value.userType(), v.userType()) << c.key;
        EXPECT_EQ(c.value, v) << c.key;
    }
    // A newer value replaces the older one, type included.
    ASSERT_EQ(0, db->setValue("schemaVersion", QVariant(QString("x"))));
    QVariant v;
    ASSERT_EQ(0, db->getValue("schemaVersion", v));
    EXPECT_EQ(QVariant(QString("x")), v);
}

TEST_F(DbFixture, MissingSettingIsMinus63AndLeavesValue) {
    // 42 marks the variable, so that a failed lookup that still cleared or overwrote it would
    // show.
    QVariant v(42);
    EXPECT_EQ(-63, db->getValue("nothing", v));
    EXPECT_EQ(QVariant(42), v);
}

// Reads the row with plain SQLite calls instead of the accessor, so the test fixes the stored form
// itself. A round trip through getValue would also pass with an encoding that only the accessor
// understands.
TEST_F(PlainDbFixture, AccessTokenIsStoredAsUtf8Text) {
    const QString token = QString::fromUtf8("abc-ä-123");
    ASSERT_EQ(0, db->setValue("accessToken", token));
    // The accessor is closed first, so that its writes are finished before a separate connection
    // reads the file.
    db.reset();
    sqlite3* raw = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(dbPath().toUtf8().constData(), &raw, SQLITE_OPEN_READONLY, nullptr));
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(SQLITE_OK,
              sqlite3_prepare_v2(raw, "SELECT value, typeof(value) FROM kd_global_setting WHERE key = ?1", -1,
                                 &s, nullptr));
    sqlite3_bind_text(s, 1, "accessToken", -1, SQLITE_STATIC);
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(s));
    // typeof tells text from a blob; the bytes alone would look the same for both.
    EXPECT_STREQ("text", reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
    EXPECT_EQ(token.toUtf8(), QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))));
    // The statement must be finalized before the close, since sqlite3_close refuses to close a
    // connection that still has one.
    sqlite3_finalize(s);
    sqlite3_close(raw);
}

// Every field of the first user gets a value of its own, so that two columns swapped between
// saving and loading would show. The second user sets only a name and serves the listing at the
// end.
TEST_F(DbFixture, UserSettingsRoundTripAndListAll) {
    UserSettingInfo a;
    a.userID = kUser;
    a.account = "alice";
    a.rootDir = kRoot;
    a.isProxy = true;
    a.proxyType = 2;
    a.proxyHost = "proxy.local";
    a.proxyPort = 1080;
    // The quote would end a string literal early if the value were pasted into the SQL text.
    a.proxyUser = "p'u";
    a.proxyPassword = "secret";
    a.isLimitSpeed = true;
    a.maxDownloadSpeed = 512;
    a.maxUploadSpeed = 64;
    UserSettingInfo b;
    b.userID = 7;
    b.account = "bob";
    ASSERT_EQ(0, db->saveUserSetting(a));
    ASSERT_EQ(0, db->saveUserSetting(b));
    open();
    UserSettingInfo r;
    // The caller sets userID as the key, and the load fills in the other fields of the same
    // object.
    r.userID = kUser;
    ASSERT_EQ(0, db->loadUserSetting(r));
    EXPECT_EQ(a.account, r.account);
    EXPECT_EQ(a.rootDir, r.rootDir);
    EXPECT_TRUE(r.isProxy);
    EXPECT_EQ(2, r.proxyType);
    EXPECT_EQ(a.proxyHost, r.proxyHost);
    EXPECT_EQ(1080, r.proxyPort);
    EXPECT_EQ(a.proxyUser, r.proxyUser);
    EXPECT_EQ(a.proxyPassword, r.proxyPassword);
    EXPECT_TRUE(r.isLimitSpeed);
    EXPECT_EQ(512, r.maxDownloadSpeed);
    EXPECT_EQ(64, r.maxUploadSpeed);

    UserSettingInfo none;
    none.userID = 99;
    EXPECT_EQ(-63, db->loadUserSetting(none));

    std::vector<UserSettingInfo> all;
    ASSERT_EQ(0, db->loadAllUserSettings(all));
    ASSERT_EQ(2u, all.size());
    // The listing is ordered by user id: 7 comes first although it was saved second.
    EXPECT_EQ(7, all[0].userID);
    EXPECT_EQ(kUser, all[1].userID);
}

TEST_F(DbFixture, LoginRecordAndTokenTimeAre64Bit) {
    // The value is 2^32 + 1, so cutting it to 32 bits gives 1, the id looked up at the end.
    const qint64 bigUser = 0x100000001LL;  // does not fit 32 bits
    LoginUserRecord rec;
    rec.userId = bigUser;
    rec.features = "vip;team";
    rec.loginTime = 1700000000123LL;
    ASSERT_EQ(0, db->saveUserInfo(rec));
    ASSERT_EQ(0, db->saveTokenTimestamp(1700000009999LL, bigUser));
    open();
    LoginUserRecord back;
    back.userId = bigUser;
    ASSERT_EQ(0, db->loadUserRecord(back));
    EXPECT_EQ(rec.features, back.features);
    // The token time, 1700000009999, was written for the same user after this record and must not
    // have replaced its login time.
    EXPECT_EQ(rec.loginTime, back.loginTime);
    LoginUserRecord other;
    other.userId = 1;  // the low 32 bits of bigUser: must not match it
    EXPECT_EQ(-63, db->loadUserRecord(other));
}

// openUser changes which user's rows the lookups see. The record is hidden while 2002 is open, not
// removed, and is found again after switching back.
TEST_F(DbFixture, OpenUserSelectsTheRecordsOfThatUser) {
    EXPECT_EQ(kUser, db->getCurrentUserId());
    FileMetaInfo f = fileRec(10, 1, "a.txt");
    ASSERT_EQ(0, db->addPendingFileRecord(kUser, &f));
    db->openUser(2002);
    EXPECT_EQ(2002, db->getCurrentUserId());
    FileMetaInfo out;
    EXPECT_EQ(-63, db->findPathRecord(P("a.txt"), out));
    db->openUser(kUser);
    EXPECT_EQ(0, db->findPathRecord(P("a.txt"), out));
}
