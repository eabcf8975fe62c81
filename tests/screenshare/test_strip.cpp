// The control strip's places on the (offscreen) primary screen, and the dialog's background blur.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "LiveStream.h"
#include "kdsync/screenshare/internal/ImageBlur.h"
#include "kdsync/screenshare/kdDeviceContrStrip.h"

namespace {

class StripTest : public ::testing::Test {
protected:
    void SetUp() override {
        const QSize size = QGuiApplication::primaryScreen()->size();
        W = size.width();
        H = size.height();
        QCursor::setPos(0, 0);  // away from the strip
    }
    // Runs the slide that is under way to its end.
    void settle() {
        if (strip.animation()->state() == QAbstractAnimation::Running) {
            QSignalSpy finished(strip.animation(), &QPropertyAnimation::finished);
            ASSERT_TRUE(finished.wait(60000));
        }
    }
    void mouse(QEvent::Type type, const QPoint& global, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent e(type, strip.mapFromGlobal(global), global, button, buttons, Qt::NoModifier);
        QApplication::sendEvent(&strip, &e);
    }

    kdDeviceContrStrip strip;
    int W = 0;
    int H = 0;
};

TEST_F(StripTest, SlidesInThenTucksAwayAtTheRightEdge) {
    const int Wc = kdDeviceContrStrip::stripWidth();
    ASSERT_GT(Wc, 0);
    strip.move(10, 400);
    strip.showStrip();
    EXPECT_TRUE(strip.halfHideTimer()->isActive());
    EXPECT_EQ(5000, strip.halfHideTimer()->interval());
    settle();
    EXPECT_EQ(QPoint(W - Wc, 30), strip.pos());
    EXPECT_TRUE(strip.isVisible());

    strip.onHalfHideSlot();
    settle();
    EXPECT_EQ(QPoint(W - kdDeviceContrStrip::tuckedLogoWidth() - 3, 30), strip.pos());
    EXPECT_TRUE(strip.closeDemoButton()->isHidden());

    // Entering brings it back at its height.
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(&strip, &enter);
    settle();
    EXPECT_EQ(QPoint(W - Wc, 30), strip.pos());
    EXPECT_FALSE(strip.closeDemoButton()->isHidden());
}

TEST_F(StripTest, TucksNoLowerThanSixtyAboveTheBottomAndNoHigherThanThirty) {
    const int Wc = kdDeviceContrStrip::stripWidth();
    struct Case {
        int y;
        int tucked;
    };
    for (const Case& c : {Case{H - 10, H - 60}, Case{5, 30}, Case{200, 200}}) {
        strip.showStrip();
        settle();
        strip.move(W - Wc, c.y);
        strip.onHalfHideSlot();
        settle();
        EXPECT_EQ(c.tucked, strip.y()) << c.y;
    }
}

TEST_F(StripTest, DraggedUpAndDownNeverLeftOfItsPlace) {
    const int Wc = kdDeviceContrStrip::stripWidth();
    strip.showStrip();
    settle();
    const QPoint grip = strip.pos() + QPoint(10, 10);
    mouse(QEvent::MouseButtonPress, grip, Qt::LeftButton, Qt::LeftButton);
    EXPECT_FALSE(strip.halfHideTimer()->isActive());
    mouse(QEvent::MouseMove, QPoint(20, 300), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(QPoint(W - Wc, 300 - 10), strip.pos());
    mouse(QEvent::MouseMove, QPoint(W - 20, 100), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(QPoint(W - 30, 90), strip.pos());
    mouse(QEvent::MouseButtonRelease, QPoint(W - 20, 100), Qt::LeftButton, Qt::NoButton);
    mouse(QEvent::MouseMove, QPoint(20, 20), Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(QPoint(W - 30, 90), strip.pos());
}

TEST_F(StripTest, KeysDoNotCloseItAndOneClickIsOneSignal) {
    strip.showStrip();
    settle();
    for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter})
        QTest::keyClick(&strip, key);
    EXPECT_TRUE(strip.isVisible());
    QSignalSpy closed(&strip, &kdDeviceContrStrip::closeDemoSignal);
    strip.closeDemoButton()->click();
    EXPECT_EQ(1, closed.count());
    EXPECT_TRUE(strip.isVisible());
}

TEST(ImageBlur, SpreadsAPointSymmetricallyAndKeepsFlatAreas) {
    QImage flat(40, 30, QImage::Format_ARGB32);
    flat.fill(QColor(10, 120, 240));
    const QImage flatBlurred = imageblur::gaussian(flat, 6);
    for (const QPoint p : {QPoint(0, 0), QPoint(20, 15), QPoint(39, 29)})
        EXPECT_EQ(QColor(10, 120, 240).rgb(), flatBlurred.pixel(p)) << p.x() << "," << p.y();

    QImage dot(41, 41, QImage::Format_ARGB32);
    dot.fill(Qt::black);
    dot.setPixel(20, 20, qRgb(255, 255, 255));
    for (int i = 0; i < 4; ++i)
        dot.setPixel(19 + i % 2, 19 + i / 2, qRgb(255, 255, 255));
    const QImage b = imageblur::gaussian(dot, 6);
    const int center = qRed(b.pixel(20, 20));
    EXPECT_LT(center, 255);
    EXPECT_GT(center, 0);
    EXPECT_EQ(qRed(b.pixel(16, 20)), qRed(b.pixel(23, 20))) << "left and right of the spot";
    EXPECT_GT(qRed(b.pixel(14, 20)), 0);
    EXPECT_EQ(0, qRed(b.pixel(20 + 8, 20)));
    EXPECT_EQ(0, qRed(b.pixel(2, 2)));
}

}  // namespace
