// The small widgets: dragging inside the container, the shortened and scrolling label text, the
// placeholder kept while focused.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "UiFixture.h"
#include "kdsync/ui/DecorativeWidgets.h"

namespace kdtest {
namespace {

// Drags |frame| by |delta| with the mouse (press, move, release).
void drag(MoveFrame& frame, const QPoint& delta) {
    const QPoint start(5, 5);
    QMouseEvent press(QEvent::MouseButtonPress, start, frame.mapToGlobal(start), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    // Handed straight to the frame, so neither a real pointer nor a visible window is needed.
    QApplication::sendEvent(&frame, &press);
    QMouseEvent move(QEvent::MouseMove, start + delta, frame.mapToGlobal(start) + delta, Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&frame, &move);
    // A release names the left button as its cause but no longer among the buttons held down.
    QMouseEvent release(QEvent::MouseButtonRelease, start + delta, frame.mapToGlobal(start) + delta,
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&frame, &release);
}

// The container is 1000 x 500 and the frame 100 x 100 at (100, 100), so its corner may lie between
// 0 and 900 across and 0 and 400 down. A drag by 1500 would lead to 1600 and stops at 900; one by
// (50, 30) stays inside and lands on (150, 130).
TEST(MoveFrameTest, DragIsClampedToTheContainer) {
    const struct {
        QPoint delta;
        QPoint at;
    } cases[] = {{{-500, 0}, {0, 100}},
                 {{1500, 0}, {900, 100}},
                 {{0, -500}, {100, 0}},
                 {{0, 500}, {100, 400}},
                 {{50, 30}, {150, 130}}};
    for (const auto& c : cases) {
        QWidget container;
        container.resize(1000, 500);
        MoveFrame frame(&container);
        frame.setGeometry(100, 100, 100, 100);
        container.show();
        drag(frame, c.delta);
        EXPECT_EQ(frame.pos(), c.at) << c.delta.x() << "," << c.delta.y();
    }
}

// Positions are reported relative to the container's size: x 250 is 250 thousandths of 1000 but
// 500 of 500, while y 100 of 400 gives 250 both times.
TEST(MoveFrameTest, ReleaseReportsThousandths) {
    for (const int width : {1000, 500}) {
        QWidget container;
        container.resize(width, 400);
        MoveFrame frame(&container);
        frame.setGeometry(0, 0, 50, 50);
        QSignalSpy spy(&frame, &MoveFrame::showPositionChangedSignal);
        drag(frame, QPoint(250, 100));
        ASSERT_EQ(spy.size(), 1);
        EXPECT_EQ(spy[0][0].toInt(), width == 1000 ? 250 : 500);
        EXPECT_EQ(spy[0][1].toInt(), 250);
    }
    // An empty container has to give zeros instead of a division by zero.
    EXPECT_EQ(MoveFrame::thousandths(QPoint(10, 10), QSize(0, 0)), QPoint(0, 0));
}

// sendEvent() reaches a hidden widget too, so being hidden does not yet prove that the frame stays
// put and silent; both are checked on their own.
TEST(MoveFrameTest, NotMovableIsHiddenAndStill) {
    QWidget container;
    container.resize(300, 300);
    MoveFrame frame(&container);
    frame.setGeometry(10, 10, 50, 50);
    container.show();
    frame.setMovable(false);
    EXPECT_FALSE(frame.isVisible());
    QSignalSpy spy(&frame, &MoveFrame::showPositionChangedSignal);
    drag(frame, QPoint(40, 40));
    EXPECT_EQ(frame.pos(), QPoint(10, 10));
    EXPECT_EQ(spy.size(), 0);
}

// Up to 13 characters stay as they are. From 14 on the first five and the last six are kept around
// three dots, so "fgh" drops out here. Line breaks are removed, not replaced by spaces.
TEST(CustLabelTest, LongTextsAreShortened) {
    kdCustBkgrounLabel label;
    label.setDisplayText("abcdefghijklm");  // 13
    EXPECT_EQ(label.text(), "abcdefghijklm");
    label.setDisplayText("abcdefghijklmn");  // 14
    EXPECT_EQ(label.text(), "abcde...ijklmn");
    label.setDisplayText("ab\r\ncd\n");
    EXPECT_EQ(label.text(), "abcd");
}

// Each step drops the first character. The empty text is shown for one step before the whole text
// returns, hence "abc" in fourth place.
TEST(CustLabelTest, AnimationRunsOutAndStartsOver) {
    kdCustBkgrounLabel label;
    label.setDisplayText("abc");
    QStringList shown;
    for (int i = 0; i < 5; ++i) {
        label.animationMove();
        shown << label.text();
    }
    EXPECT_EQ(shown, QStringList({"bc", "c", "", "abc", "bc"}));
    label.setAnimation(true);
    EXPECT_TRUE(label.isAnimating());
    const QString before = label.text();
    ASSERT_TRUE(waitUntil([&] { return label.text() != before; }));
    label.setAnimation(false);
    EXPECT_FALSE(label.isAnimating());
    // Stopping brings back the whole text, whatever part was shown last.
    EXPECT_EQ(label.text(), "abc");
}

TEST(KdLineEditTest, PlaceholderPaintedWhileFocused) {
    QWidget window;
    kdLineEdit edit(&window);
    EXPECT_EQ(edit.objectName(), "kdLineEdit");
    edit.setGeometry(0, 0, 200, 24);
    edit.setPlaceholderText("WWWW");
    // Qt's own line edit does not show the placeholder of a centred field while it has the focus,
    // so this is the case that counts.
    edit.setAlignment(Qt::AlignCenter);
    window.show();
    QApplication::setActiveWindow(&window);
    edit.setFocus();
    ASSERT_TRUE(waitUntil([&] { return edit.hasFocus(); }, 5000));
    const QImage focused = edit.grab().toImage();
    edit.setPlaceholderText(QString());
    const QImage plain = edit.grab().toImage();
    EXPECT_NE(focused, plain);
}

}  // namespace
}  // namespace kdtest
