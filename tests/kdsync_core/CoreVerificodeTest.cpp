// The verification-code service of the login dialogs against devcloud.

#include <QElapsedTimer>
#include <QPixmap>

#include "CoreFixture.h"

namespace kdtest {
namespace {

// The code that devcloud holds for this process's session id. An id it does not know gives an
// empty string, which the length check in the caller catches.
QString issuedCode(DevCloud& cloud) {
    const QJsonObject sessions =
        cloud.control("GET", "/_control/verificode").object().value("sessions").toObject();
    return sessions.value(CKdCore::m_strVerificodeSessionID).toString();
}

TEST_F(CoreTest, VerificationCodePictureAndConfirmation) {
    QPixmap picture;
    ASSERT_TRUE(CKdCore::getVerificode(picture));
    EXPECT_FALSE(picture.isNull());
    // 32 pixels over four characters makes 8 for each.
    EXPECT_EQ(picture.width(), 32);  // four characters
    const QString session = CKdCore::m_strVerificodeSessionID;
    EXPECT_FALSE(session.isEmpty());
    const QString code = issuedCode(cloud);
    ASSERT_EQ(code.size(), 4);

    // One character too many makes the code wrong whatever was issued.
    EXPECT_FALSE(CKdCore::confirmVerificode(code + "X"));  // answered "FAILURE."
    ASSERT_TRUE(CKdCore::getVerificode(picture));
    EXPECT_EQ(CKdCore::m_strVerificodeSessionID, session);  // one id for the process
    // The code is asked for again because a new picture was fetched since; the earlier one need
    // not be valid any more.
    EXPECT_TRUE(CKdCore::confirmVerificode(issuedCode(cloud)));
}

// The service is told what to answer, so the code sent does not matter. A missing dot, a trailing
// newline, lower case or an empty body each count as refusal.
TEST_F(CoreTest, OnlyTheExactSuccessBodyConfirms) {
    const struct {
        const char* body;
        bool result;
    } cases[] = {
        {"SUCCESS.", true}, {"SUCCESS", false}, {"SUCCESS.\n", false}, {"success.", false}, {"", false}};
    for (const auto& k : cases) {
        cloud.control("POST", "/_control/verificode", {{"confirmBody", k.body}});
        EXPECT_EQ(CKdCore::confirmVerificode(QStringLiteral("ABCD")), k.result) << k.body;
    }
}

TEST_F(CoreTest, AnOverlongPictureIsCutOffAndRefused) {
    QPixmap picture;
    cloud.control("POST", "/_control/verificode", {{"pictureTail", 1000}});
    EXPECT_TRUE(CKdCore::getVerificode(picture));  // a little more than the picture still reads
    // Emptied so that the null check at the end speaks of the refused call and not of the picture
    // read before it.
    picture = QPixmap();
    // 8 << 20 is 8388608 bytes after the picture, against 1000 in the accepted case.
    cloud.control("POST", "/_control/verificode", {{"pictureTail", 8 << 20}});
    EXPECT_FALSE(CKdCore::getVerificode(picture));
    EXPECT_TRUE(picture.isNull());
}

TEST_F(CoreTest, SlowServiceGivesFalseAfterTheWait) {
    // The delayed answer would be a success, so a false can only come from giving up the wait.
    cloud.control("POST", "/_control/verificode", {{"delayMs", 8000}, {"confirmBody", "SUCCESS."}});
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(CKdCore::confirmVerificode(QStringLiteral("ABCD")));
    QPixmap picture;
    EXPECT_FALSE(CKdCore::getVerificode(picture));
    EXPECT_TRUE(picture.isNull());
    // Two waits of about 2000 ms each, far from the service's 8000 ms.
    EXPECT_LT(clock.elapsed(), 7000);
    // With a wait of 2000 ms this is 2 * 1900 = 3800 ms. It shows that the calls did wait and did
    // not fail at once.
    EXPECT_GE(clock.elapsed(), 2 * (CKdCore::kVerificodeWaitMs - 100));
}

}  // namespace
}  // namespace kdtest
