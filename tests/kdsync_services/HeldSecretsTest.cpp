// The secrets the client holds for a moment (a password in its percent-encoded form, the
// verification code while it is confirmed, the one-time code of a web page while the page opens)
// never reach the log file nor the feedback archive: a line that holds one is written through the
// client's logger, and the archive is built, while the client holds it.

#include <QDir>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include "ServicesFixture.h"
#include "common/support/ZipReader.h"
#include "kdsync/core/CKdCore.h"
#include "kdsync/core/feedback/LogFeedback.h"
#include "platform/log/kdLog.h"
#include "platform/log/kdSecrets.h"
#include "platform/sys/BrowserLauncher.h"

namespace kdtest {
namespace {

class HeldSecretsTest : public ServicesTest {
public:
    HeldSecretsTest() { EXPECT_TRUE(kdLog::initialize(logs)); }

    // While the secret is held: |line| goes through the logger into the log file and, as it
    // stands, into a file of the log folder that the logger did not write (an older log); then the
    // feedback archive of the folder is built.
    void writeAndArchive(const QByteArray& line) {
        ++written;
        kdLog::log("kdsync", 600, "%s", line.constData());
        writeFile(logs + "/older.log", line + "\n");
        ASSERT_TRUE(LogFeedback::buildArchive(logs, archive, QStringList()));
    }

    // The log file and every entry of the archive are free of |secret|, and the line is there,
    // blanked, in both.
    void expectNowhere(const QByteArray& secret) {
        ASSERT_EQ(written, 1) << "no line was written while the secret was held";
        const QByteArray log = readFile(logs + "/tervio.log");
        EXPECT_FALSE(log.contains(secret)) << log.constData();
        EXPECT_TRUE(log.contains(kdLog::kRedacted)) << log.constData();
        QMap<QString, ZipEntry> entries;
        ASSERT_TRUE(readArchive(archive, entries));
        ASSERT_EQ(entries.keys(), (QStringList{"older.log", "tervio.log"}));
        for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
            EXPECT_FALSE(it.value().data.contains(secret))
                << it.key().toStdString() << ": " << it.value().data.constData();
            EXPECT_TRUE(it.value().data.contains(kdLog::kRedacted)) << it.key().toStdString();
        }
    }

    QString logs = dir.mkdir("log");
    QString archive = dir.file("feedback.zip");
    int written = 0;
};

// A password held by the client shows up in a form body percent-encoded.
TEST_F(HeldSecretsTest, APasswordInItsPercentEncodedForm) {
    const QString password = QStringLiteral("p@ss w0rd/密");
    const QByteArray encoded = QUrl::toPercentEncoding(password);
    ASSERT_NE(encoded, password.toUtf8());
    const kdLog::SecretHolder held(password);
    writeAndArchive("form body: user=bob&pw=" + encoded + "&site=ALL");
    expectNowhere(encoded);
}

// The verification code the user typed, while the login dialog has it confirmed.
TEST_F(HeldSecretsTest, TheVerificationCodeWhileItIsConfirmed) {
    const QByteArray code = "Q7K2";
    // Runs in the confirmation's own wait for the service's answer.
    QTimer::singleShot(0, [&]() { writeAndArchive("the user typed " + code + " into the box"); });
    CKdCore::confirmVerificode(QString::fromLatin1(code));
    expectNowhere(code);
}

// The one-time code of a web page of the service, while the page is handed to the browser.
TEST_F(HeldSecretsTest, TheOneTimeCodeWhileItsPageOpens) {
    loginBob();
    class LoggingBrowser : public kdsys::RecordingBrowserLauncher {
    public:
        explicit LoggingBrowser(HeldSecretsTest& test) : m_test(test) {}
        bool openUrl(const QString& url) override {
            code = QUrlQuery(QUrl(url)).queryItemValue(QStringLiteral("code")).toUtf8();
            m_test.writeAndArchive("opening the page with " + code);
            return RecordingBrowserLauncher::openUrl(url);
        }
        QByteArray code;

    private:
        HeldSecretsTest& m_test;
    } browser(*this);
    kdsys::ScopedBrowserLauncher scoped(&browser);
    TervioAPI::getInstance().getAuthCodeAndEnterWebSite(cloud.httpBase(), QStringLiteral("user/"), QString());
    ASSERT_EQ(browser.openedUrls().size(), 1);
    ASSERT_GE(browser.code.size(), kdLog::kMinSecretLength) << browser.openedUrls()[0].toStdString();
    expectNowhere(browser.code);
}

}  // namespace
}  // namespace kdtest
