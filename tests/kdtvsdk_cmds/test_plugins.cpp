// The network-disk plug-in pages end to end through devcloud, and the reading of their replies.
#include <QJsonArray>
#include <QSignalSpy>
#include <QUrl>

#include <vector>

#include "SideFixture.h"
#include "kdtvsdk/CmdPlugins.h"

using namespace kdcmdtest;

namespace {

// Runs the plug-in calls of the API against devcloud and checks how their replies end up in the
// caller's variables. Each helper builds a handler around the caller's object, hangs a QSignalSpy
// on its completion signal, starts the request and returns the code that resultOf takes from the
// spy. Replies come either from the service's own state, set beforehand through controlPost, or
// from a fixed text given to cannedPage. Outputs are filled with marker values first, so that a
// reply which must not be applied shows as an unchanged object.
class Plugins : public SideTest {
protected:
    // The spy is connected before the request starts, or an early signal would be lost. KD_OK from
    // the call only says that the request was started; the outcome of the reply is the returned
    // code. The handler is a local that holds the caller's object, so the request has to be over
    // before this returns.
    int getInfo(PlugInfo& info) {
        CGetPluginInfoAsyncHandler handler(info);
        QSignalSpy spy(&handler, &CGetPluginInfoAsyncHandler::getPluginComeBackSingnal);
        EXPECT_EQ(KD_OK, api().getPlugin_NewAPI(&handler));
        return resultOf(spy);
    }
    int getValue(QString& value) {
        CGetSinglePluginfoAsyncHandler handler(value);
        QSignalSpy spy(&handler, &CGetSinglePluginfoAsyncHandler::getSinglePluginfoComeBackSingnal);
        EXPECT_EQ(KD_OK, api().getSinalPluginfo_NewAPI(&handler));
        return resultOf(spy);
    }
    int alter(bool open, int type, const QString& feature, PlugInfo& info) {
        CAlterPluginAsyncHandler handler(open, type, feature, info);
        QSignalSpy spy(&handler, &CAlterPluginAsyncHandler::alterPluginComeBackSingnal);
        EXPECT_EQ(KD_OK, api().alterPlugin_NewAPI(&handler));
        return resultOf(spy);
    }
    // Strings and a quota that no table row of InformationReplies delivers, so a field still
    // holding them was not written. The spaceId is left at its default, which is the -1 those rows
    // expect.
    static PlugInfo marked() {
        PlugInfo p;
        p.pluginName = "before";
        p.features.diskName = "disk before";
        p.features.maxQuota = 5;
        return p;
    }
};

TEST_F(Plugins, NetworkDiskAndItsPasswordRoundTrip) {
    // The value of "features" is JSON text inside a JSON string, so it takes a second parse to
    // reach diskName and maxQuota. Both times lie beyond 32 bits.
    const QJsonObject drive{{"pluginName", "DISK_DRIVE"},
                            {"pluginType", 3},
                            {"spaceId", 77},
                            {"createTime", qint64(1700000000123)},
                            {"modifiedTime", qint64(1700000000456)},
                            {"status", 1},
                            {"features", R"({"diskName":"我的云盘","maxQuota":1048576})"}};
    // Placed ahead of the drive in the list, so a reader that simply took the first entry would
    // report type 9 instead of 3.
    const QJsonObject other{{"pluginName", "PHOTO"}, {"pluginType", 9}};
    controlPost(
        "/_control/plugins",
        {{"userId", qint64(kUserId)}, {"plugins", QJsonArray{other, drive}}, {"password", "s3cr&t=+/"}});

    PlugInfo info;
    ASSERT_EQ(KD_OK, getInfo(info));
    EXPECT_EQ(kUserId, info.userId);
    EXPECT_EQ(77, info.spaceId);
    EXPECT_EQ(3, info.pluginType);
    EXPECT_EQ("DISK_DRIVE", info.pluginName);
    EXPECT_EQ(1700000000123, info.createTime);
    EXPECT_EQ(1700000000456, info.modifiedTime);
    EXPECT_EQ(1, info.status);
    EXPECT_EQ(QString::fromUtf8("我的云盘"), info.features.diskName);
    EXPECT_EQ(1048576, info.features.maxQuota);

    QString password;
    ASSERT_EQ(KD_OK, getValue(password));
    EXPECT_EQ("s3cr&t=+/", password);
    const QJsonArray sent = requestsOfPage("/api/user/getPluginInfo");
    ASSERT_EQ(1, sent.size());
    // The whole field list is compared, order included: the token comes first, and
    // ResentWithTheNewTokenAfterAnExpiredLogin relies on finding it at position 0.
    EXPECT_EQ((QVector<QPair<QString, QString>>{{"accessToken", accessToken}, {"dataType", "2"}}),
              fieldsOf(sent[0]));

    // Without a share the service answers 20111 and the text stays as it was.
    controlPost("/_control/plugins", {{"userId", qint64(kUserId)}, {"plugins", QJsonArray{drive}}});
    // The control call above replaces the earlier state, so leaving "password" out of it drops the
    // one set at the start.
    password = "kept";
    EXPECT_EQ(20111, getValue(password));
    EXPECT_EQ("kept", password);
}

TEST_F(Plugins, InformationReplies) {
    struct Case {
        const char* what;
        const char* reply;
        int result;
        qint64 spaceId;  // expected afterwards
        const char* diskName;
    };
    // A spaceId of -1 marks the rows that must write nothing. In the row with a good entry 6
    // followed by a bad one, even the 6 stays out, so the whole list must be read before the
    // caller's object is touched. A non-zero "error" comes back as the result itself, while a
    // missing one gives KD_NETWORK_ERR_OF_OTHER_REASON.
    const Case cases[] = {
        {"no plug-in", R"({"error":0,"plugin":[]})", KD_OK, -1, "disk before"},
        {"no list at all", R"({"error":0})", KD_OK, -1, "disk before"},
        {"the last of two entries wins",
         R"({"error":0,"plugin":[{"pluginName":"DISK_DRIVE","spaceId":1,"features":"{\"diskName\":\"a\"}"},)"
         R"({"pluginName":"DISK_DRIVE","spaceId":2,"features":"{\"diskName\":\"b\"}"}]})",
         KD_OK, 2, "b"},
        {"empty features keep the feature fields",
         R"({"error":0,"plugin":[{"pluginName":"DISK_DRIVE","spaceId":4,"features":""}]})", KD_OK, 4,
         "disk before"},
        {"a service error", R"({"error":20111})", 20111, -1, "disk before"},
        {"not JSON", "<html>", KD_API_PARSE_ERROR, -1, "disk before"},
        {"an empty object", "{}", KD_NETWORK_ERR_OF_OTHER_REASON, -1, "disk before"},
        {"a list of another type", R"({"error":0,"plugin":{}})", KD_API_PARSE_ERROR, -1, "disk before"},
        {"an entry that is no object", R"({"error":0,"plugin":[3]})", KD_API_PARSE_ERROR, -1, "disk before"},
        {"a wrong type after a good entry",
         R"({"error":0,"plugin":[{"pluginName":"DISK_DRIVE","spaceId":6},)"
         R"({"pluginName":"DISK_DRIVE","spaceId":[7]}]})",
         KD_API_PARSE_ERROR, -1, "disk before"},
        {"features that are not JSON",
         R"({"error":0,"plugin":[{"pluginName":"DISK_DRIVE","spaceId":8,"features":"{"}]})",
         KD_API_PARSE_ERROR, -1, "disk before"},
        {"an error of another type", R"({"error":"none","plugin":[]})", KD_API_PARSE_ERROR, -1, "disk before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cannedPage("/api/user/info", c.reply);
        PlugInfo info = marked();
        EXPECT_EQ(c.result, getInfo(info));
        EXPECT_EQ(c.spaceId, info.spaceId);
        EXPECT_EQ(QString::fromUtf8(c.diskName), info.features.diskName);
        EXPECT_EQ(c.spaceId == -1 ? QString("before") : QString("DISK_DRIVE"), info.pluginName);
    }
}

TEST_F(Plugins, PasswordReplies) {
    // Base64 of "abc" is "YWJj"; the service writes it backwards.
    struct Case {
        const char* what;
        const char* reply;
        int result;
        // A nullptr stands for a reply that is decoded without error into something that is
        // neither "abc" nor the preset "kept".
        const char* value;
    };
    // "jJWY" turned round is "YWJj", hence "abc". In the second row the turned text is "*Yg=", a
    // line break and "="; without the star and the break "Yg==" remains, which is "b". "YWJj"
    // itself turns into "jJWY" and decodes to the bytes 8C 95 98.
    const Case cases[] = {
        {"reversed Base64", R"({"error":0,"value":"jJWY"})", KD_OK, "abc"},
        {"padding and stray characters are skipped", R"({"error":0,"value":"=\n=gY*"})", KD_OK, "b"},
        {"not reversed is other bytes", R"({"error":0,"value":"YWJj"})", KD_OK, nullptr},
        {"no share", R"({"error":20111})", 20111, "kept"},
        {"no value", R"({"error":0})", KD_API_PARSE_ERROR, "kept"},
        {"a value of another type", R"({"error":0,"value":[12]})", KD_API_PARSE_ERROR, "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cannedPage("/api/user/getPluginInfo", c.reply);
        QString value = "kept";
        EXPECT_EQ(c.result, getValue(value));
        if (c.value) {
            EXPECT_EQ(QString::fromLatin1(c.value), value);
        } else {
            EXPECT_NE("abc", value);
            EXPECT_NE("kept", value);
        }
    }
}

TEST_F(Plugins, ResentWithTheNewTokenAfterAnExpiredLogin) {
    allowOneRefresh();
    controlPost("/_control/plugins", {{"userId", qint64(kUserId)}, {"password", "pw1"}});
    // The first request now goes out with a token the service refuses with 20009; the refresh and
    // the second request happen inside the one getValue call, which reports only the final KD_OK.
    cloud.control("POST", "/_control/expire", {{"name", "alice"}});
    QSignalSpy refreshed(&api(), &TervioAPI::tokenRefreshed);
    QString password;
    ASSERT_EQ(KD_OK, getValue(password));
    EXPECT_EQ("pw1", password);
    ASSERT_EQ(1, refreshed.count());
    const QJsonArray sent = requestsOfPage("/api/user/getPluginInfo");
    ASSERT_EQ(2, sent.size());
    EXPECT_EQ(accessToken, fieldsOf(sent[0]).at(0).second);
    // The signal carries the new token as its first argument, and the resent request has to use
    // exactly that one.
    EXPECT_EQ(refreshed.at(0).at(0).toString(), fieldsOf(sent[1]).at(0).second);
    EXPECT_EQ(QJsonValue(R"({"error":20009})"), sent[0].toObject().value("replyBody"));
}

TEST_F(Plugins, SwitchingOnSendsTheFeatureAsOneField) {
    // The disk name contains what looks like further form fields. Sent unescaped, it would split
    // into additional "open" and "pluginType" fields, and the count of four below would fail.
    const QString feature = QString::fromUtf8(R"({"diskName":"盘&open=0&pluginType=1","maxQuota":10})");
    PlugInfo info = marked();
    ASSERT_EQ(KD_OK, alter(true, 3, feature, info));
    EXPECT_EQ(1, info.status);
    EXPECT_EQ(3, info.pluginType);
    EXPECT_EQ(QString::fromUtf8("盘&open=0&pluginType=1"), info.features.diskName);
    EXPECT_EQ(10, info.features.maxQuota);
    const QJsonArray sent = requestsOfPage("/api/user/plugin");
    ASSERT_EQ(1, sent.size());
    const auto fields = fieldsOf(sent[0]);
    ASSERT_EQ(4, fields.size());
    EXPECT_EQ("feature", fields[3].first);
    // The recorded value is still percent-encoded and therefore plain ASCII, which is why toLatin1
    // loses nothing before decoding.
    EXPECT_EQ(feature, QUrl::fromPercentEncoding(fields[3].second.toLatin1()));

    // Switched off again: the service keeps the entry with status 0.
    ASSERT_EQ(KD_OK, alter(false, 3, QString(), info));
    EXPECT_EQ(0, info.status);
    EXPECT_EQ(QString::fromUtf8("盘&open=0&pluginType=1"), info.features.diskName);  // empty features: kept
    // Asked for separately with getInfo, so the 0 is what the service lists and not just what the
    // switching call put into its own output.
    PlugInfo listed;
    ASSERT_EQ(KD_OK, getInfo(listed));
    EXPECT_EQ(0, listed.status);
}

}  // namespace
