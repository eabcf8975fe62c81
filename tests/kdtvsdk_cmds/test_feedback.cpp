// Feedback uploads (9800) and behaviour reports (9200) end to end through devcloud.
#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include <vector>

#include "SideFixture.h"
#include "common/support/TempDir.h"
#include "common/support/ZipReader.h"
#include "kdtvsdk/CmdFeedback.h"
#include "kdtvsdk/internal/TervioEnvelope.h"
#include "kdutils/ZipWriter.h"

using namespace kdcmdtest;

namespace {

class Feedback : public SideTest {
protected:
    // Uploads one report and returns the signal's result.
    int upload(qint64 tuid, QString des, QString type, QString name, QByteArray data) {
        CFeedBackHandler handler(tuid, des, type, name, data);
        QSignalSpy spy(&handler, &CFeedBackHandler::feedBackComeSingnal);
        const int started = api().feedBackDumpFile(&handler);
        if (started != KD_OK) {
            return started;
        }
        // The bytes were taken over when the upload started.
        data.fill('x');
        return resultOf(spy);
    }
    QJsonArray stored() { return controlGet("/_control/feedback").value("feedback").toArray(); }
};

TEST_F(Feedback, LogZipArrivesAndUnzipsToTheFilesSent) {
    kdtest::TempDir dir;
    const QByteArray log1 = QByteArray("2026-12-14 12:00:00 同步开始\n").repeated(300);
    const QByteArray log2 = QByteArray("line\r\n").repeated(1000);
    dir.write("logs/kdsync.log", log1);
    dir.write("logs/kdtransfer.log", log2);
    const QString zipPath = dir.file("feedback.zip");
    HZIP zip = CreateZip(zipPath.toStdWString().c_str(), nullptr);
    ASSERT_NE(nullptr, zip);
    ASSERT_EQ(KD_ZIP_OK, ZipAdd(zip, L"kdsync.log", dir.file("logs/kdsync.log").toStdWString().c_str()));
    ASSERT_EQ(KD_ZIP_OK,
              ZipAdd(zip, L"kdtransfer.log", dir.file("logs/kdtransfer.log").toStdWString().c_str()));
    ASSERT_EQ(KD_ZIP_OK, CloseZipZ(zip));
    const QByteArray zipBytes = kdtest::readAll(zipPath);

    ASSERT_EQ(KD_OK, upload(kUserId, "Win_Logs_Feedback", "1", QString::fromUtf8("日志 1.zip"), zipBytes));

    const QJsonArray all = stored();
    ASSERT_EQ(1, all.size());
    const QJsonObject r = all[0].toObject();
    EXPECT_EQ(QString::fromUtf8("日志 1.zip"), r.value("fileName").toString());
    EXPECT_EQ("Win_Logs_Feedback", r.value("des").toString());
    EXPECT_EQ("1", r.value("fbType").toString());
    EXPECT_EQ("0", r.value("ct").toString());
    EXPECT_EQ("1.3.3", r.value("vs").toString());
    EXPECT_EQ(kUserId, r.value("tuid").toVariant().toLongLong());
    EXPECT_EQ(kUserId, r.value("userId").toVariant().toLongLong());
    const QByteArray received = QByteArray::fromBase64(r.value("fileBase64").toString().toLatin1());
    EXPECT_EQ(zipBytes, received);
    dir.write("received.zip", received);
    QMap<QString, kdtest::ZipEntry> entries;
    ASSERT_TRUE(kdtest::readArchive(dir.file("received.zip"), entries));
    ASSERT_EQ(2, entries.size());
    EXPECT_EQ(log1, entries.value("kdsync.log").data);
    EXPECT_EQ(log2, entries.value("kdtransfer.log").data);

    // Nothing of the login travels in the report itself.
    const QJsonObject request = lastRequest(9800);
    const QByteArray body = request.contains("bodyBase64")
                                ? QByteArray::fromBase64(request.value("bodyBase64").toString().toLatin1())
                                : request.value("body").toString().toUtf8();
    ASSERT_FALSE(body.isEmpty());
    EXPECT_FALSE(body.contains(accessToken.toUtf8()));
    EXPECT_FALSE(body.contains(refreshToken.toUtf8()));
}

TEST_F(Feedback, PartsArriveIntactWhateverTheyHold) {
    struct Case {
        const char* what;
        QString des;
        QString name;
        QByteArray data;
        QString storedName;
    };
    const QString tree = QString::fromUtf8("无法补全文件夹\"a\"的路径\r\n").repeated(700);  // about 20 kB
    const std::vector<Case> cases = {
        {"empty file", "Win_tervio_dump", "tervio.dmp", QByteArray(), "tervio.dmp"},
        {"tree report of 20 kB", tree, QString::fromUtf8("路径不全.txt"), tree.toUtf8(),
         QString::fromUtf8("路径不全.txt")},
        {"quotes and line breaks in the name", "d", "a\"b\r\nContent-Type: x.txt", "x",
         "abContent-Type: x.txt"},
        {"a description that looks like a part head",
         "x\r\n--B\r\nContent-Disposition: form-data; name=\"ct\"", "n.txt", "y", "n.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cloud.control("POST", "/_control/reset");
        cloud.addUser("alice", "pw", kUserId);
        const QJsonObject t = cloud.issueTokens("alice");
        api().backgroundLogin(kUserId, t.value("accessToken").toString(), t.value("refreshToken").toString());
        ASSERT_EQ(KD_OK, upload(kUserId, c.des, "3", c.name, c.data));
        const QJsonArray all = stored();
        ASSERT_EQ(1, all.size());
        const QJsonObject r = all[0].toObject();
        EXPECT_EQ(c.storedName, r.value("fileName").toString());
        EXPECT_EQ(c.des, r.value("des").toString());
        EXPECT_EQ(c.data, QByteArray::fromBase64(r.value("fileBase64").toString().toLatin1()));
        EXPECT_EQ("3", r.value("fbType").toString());
        EXPECT_EQ("1.3.3", r.value("vs").toString());
    }
}

TEST_F(Feedback, CrashReportBeforeLoginIsAccepted) {
    api().backgroundLogin(0, QString(), QString());
    ASSERT_EQ(KD_OK, upload(0, "Win_tervio_dump", "0", "tervio.dmp", QByteArray("\x00\x01\x02", 3)));
    const QJsonObject r = stored()[0].toObject();
    EXPECT_EQ(0, r.value("tuid").toVariant().toLongLong());
    EXPECT_EQ(0, r.value("userId").toVariant().toLongLong());
    EXPECT_EQ("0", r.value("fbType").toString());
}

TEST_F(Feedback, BodyHoldingTheBoundaryIsRefusedWithoutARequest) {
    const QByteArray boundaryLine = QByteArray("--") + TervioEnvelope::boundary;
    EXPECT_EQ(KD_API_PARSE_ERROR, upload(kUserId, QString::fromLatin1(boundaryLine), "1", "a.zip", "z"));
    EXPECT_EQ(KD_API_PARSE_ERROR, upload(kUserId, "d", "1", "a.zip", "z\r\n" + boundaryLine + "--\r\n"));
    EXPECT_TRUE(requestsOf(9800).isEmpty());
}

TEST_F(Feedback, ResentWholeAfterAnExpiredLogin) {
    allowOneRefresh();
    cloud.addFault({{"command", 9800}, {"e", "-200"}, {"count", 1}});
    QByteArray data(9000, '\0');
    for (int i = 0; i < data.size(); ++i) {
        data[i] = char(i * 7);
    }
    ASSERT_EQ(KD_OK, upload(kUserId, "Win_Logs_Feedback", "1", "logs.zip", data));
    const QJsonArray sent = requestsOf(9800);
    ASSERT_EQ(2, sent.size());
    EXPECT_EQ(sent[0].toObject().value("bodyBase64"), sent[1].toObject().value("bodyBase64"));
    EXPECT_NE(header(sent[0].toObject(), "accessToken"), header(sent[1].toObject(), "accessToken"));
    const QJsonArray all = stored();
    ASSERT_EQ(1, all.size());
    EXPECT_EQ(data, QByteArray::fromBase64(all[0].toObject().value("fileBase64").toString().toLatin1()));
}

// ---------------------------------------------------------------------------------------------

class BehaviourReport : public SaveBehaviorHandler {
public:
    using SaveBehaviorHandler::SaveBehaviorHandler;
    void OnCallback(int result) override { results.push_back(result); }
    std::vector<int> results;
};

TEST_F(Feedback, BehaviourReportsCarryTheirKind) {
    struct Case {
        int kind;
        const char* body;
    };
    const Case cases[] = {{100, "ct=0&co=100"}, {101, "ct=0&co=101"}, {104, "ct=0&co=104"}, {0, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        BehaviourReport report(kUserId, static_cast<UserBehaviorType>(c.kind));
        ASSERT_EQ(KD_OK, api().saveBehavior(&report));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !report.results.empty(); }, 30000));
        EXPECT_EQ(std::vector<int>{KD_OK}, report.results);
        const QJsonObject request = lastRequest(9200);
        EXPECT_EQ(QString::fromLatin1(c.body), request.value("body").toString());
        EXPECT_EQ(QByteArray::number(kUserId), header(request, "tuid"));
        EXPECT_EQ("9300", header(QJsonObject{{"headers", request.value("replyHeaders")}}, "t"));
    }
    const QJsonArray events = controlGet("/_control/events").value("events").toArray();
    ASSERT_EQ(4, events.size());
    EXPECT_EQ(104, events[2].toObject().value("co").toInt());
    EXPECT_EQ(0, events[3].toObject().value("co").toInt());
}

}  // namespace
