// The tool tip of the icon in the notification area while removes wait for the user's answer: it
// says so from the question on, and still after another change was synced meanwhile (the tip
// looks the same), until the answer.

#include <QDir>
#include <QFile>

#include "DesktopFixture.h"

namespace kdtest {
namespace {

const QString kHeldTitle = QStringLiteral("^确认删除$");

class HeldToolTipTest : public DesktopTest {
protected:
    // Whether |image| shows something: not one colour all over.
    static bool painted(const QImage& image) {
        if (image.isNull()) {
            return false;
        }
        const QRgb first = image.pixel(0, 0);
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (image.pixel(x, y) != first) {
                    return true;
                }
            }
        }
        return false;
    }

    // The tool tip as the icon shows it now: the pointer leaves the icon and comes back, and the
    // tip is taken once it is painted and stays the same.
    QImage toolTip(const QString& name) {
        const XWindowInfo icon = trayIcon();
        // The client's pop-ups other than the icon itself (which the notification area holds).
        std::vector<XWindowInfo> tips;
        const auto anyTip = [&]() {
            tips.clear();
            for (const XWindowInfo& w : desktop.popups("tervio", 10)) {
                if (w.id != icon.id) {
                    tips.push_back(w);
                }
            }
            return !tips.empty();
        };
        EXPECT_TRUE(desktop.xdotool({"mousemove", "--sync", "2", "2"}));
        EXPECT_TRUE(waitUntil([&]() { return !anyTip(); }, 60000)) << "a tip stays";
        // Onto the icon, then a step within it: the tip follows a move over the icon.
        for (int step : {0, 1}) {
            EXPECT_TRUE(
                desktop.xdotool({"mousemove", "--sync", QString::number(icon.rect.center().x() + step),
                                 QString::number(icon.rect.center().y())}));
        }
        EXPECT_TRUE(waitUntil(anyTip, 60000)) << "no tool tip";
        if (tips.empty()) {
            return QImage();
        }
        QImage last;
        QImage shown;
        EXPECT_TRUE(waitUntil(
            [&]() {
                const QImage now = desktop.grab(tips.front().rect);
                if (painted(now) && now == last) {
                    shown = now;
                }
                last = now;
                return !shown.isNull();
            },
            60000))
            << "the tip was not painted";
        screenshot(name, &tips.front());
        return shown;
    }
};

TEST_F(HeldToolTipTest, SaysThatRemovesWaitUntilTheAnswer) {
    for (int i = 0; i < 10; ++i) {
        putText(QStringLiteral("/docs/f%1.txt").arg(i), QStringLiteral("file %1").arg(i));
    }
    loginFromEnvironment();
    QProcess& client = startClient();
    ASSERT_TRUE(waitSynced()) << "the first sync did not finish";
    const QImage synced = toolTip("tip-synced");

    const QString bin = dir.mkdir("trash");
    ASSERT_TRUE(QDir().rename(root + "docs", bin + "docs"));
    const XWindowInfo question = waitWindow(kHeldTitle);
    ASSERT_NE(question.id, 0u);
    const QImage asked = toolTip("tip-asked");
    // "…等待确认" is far longer than what the tip said before.
    EXPECT_GT(asked.width(), 2 * synced.width());

    // Another file meanwhile goes up; the tip still says that the removes wait.
    {
        QFile meanwhile(root + "meanwhile.txt");
        ASSERT_TRUE(meanwhile.open(QIODevice::WriteOnly));
        meanwhile.write("written while the question waits");
    }
    ASSERT_TRUE(waitUntil([&]() { return cloud.spaceFileNames(kAlice).contains("meanwhile.txt"); }));
    EXPECT_TRUE(toolTip("tip-meanwhile") == asked)
        << "the tool tip no longer says that removes wait (see the pictures in "
        << pictureFolder().toStdString() << ")";

    ASSERT_TRUE(activate(question));
    key("Return");
    ASSERT_TRUE(waitWindowGone(kHeldTitle));
    EXPECT_TRUE(waitUntil([&]() { return QFile::exists(root + "docs/f9.txt"); }));
    terminateWithin(client, 60000);
}

}  // namespace
}  // namespace kdtest
