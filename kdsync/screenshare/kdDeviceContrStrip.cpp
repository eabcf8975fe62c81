/*
 * Shows a small frameless window that slides along the right edge of the primary screen. One
 * animation on "pos" and one single-shot timer drive it: showStrip() and slide() bring it out, the
 * timer's onHalfHideSlot() tucks it away, and the mouse handlers stop or restart both. Whether the
 * close button is hidden serves as the record of the tucked state, so the button must be shown and
 * hidden only together with the logo picture.
 */
#include "kdDeviceContrStrip.h"

#include <QCursor>
#include <QEasingCurve>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QToolButton>

#include "ScreenShareResources.h"

namespace {

const char* const kLogoNormal = ":/kdsync/Resources/orvaneLogoNormal.png";
const char* const kLogoTucked = ":/kdsync/Resources/orvaneLogoTrans.png";
const char* const kCloseHover = ":/kdsync/Resources/orvaneClose_EntirBackground_A.png";

}  // namespace

kdDeviceContrStrip::kdDeviceContrStrip(QWidget* parent) : QDialog(parent), m_animation(this, "pos") {
    screenshare::initResources();
    setObjectName(QStringLiteral("kdDeviceContrStrip"));
    setWindowTitle(QStringLiteral("kdDeviceContrStrip"));
    setWindowModality(Qt::WindowModal);
    resize(400, 300);
    m_logoLabel = new QLabel(this);
    m_logoLabel->setObjectName(QStringLiteral("logoLabel"));
    m_logoLabel->setGeometry(0, 0, 54, 12);
    m_logoLabel->setText(QStringLiteral("logo"));
    m_closeDemoButton = new QToolButton(this);
    m_closeDemoButton->setObjectName(QStringLiteral("closeDemoButton"));
    m_closeDemoButton->setGeometry(50, 0, 37, 18);

    setMouseTracking(true);
    m_logoLabel->setMouseTracking(true);
    m_closeDemoButton->setMouseTracking(true);
    m_halfHideTimer.setSingleShot(true);
    m_halfHideTimer.stop();
    // Queued, so the slot runs from the event loop and not inside the timer's own emission.
    connect(&m_halfHideTimer, &QTimer::timeout, this, &kdDeviceContrStrip::onHalfHideSlot,
            Qt::QueuedConnection);
    connect(m_closeDemoButton, &QToolButton::clicked, this, &kdDeviceContrStrip::closeDemoSignal);
    // Qt::Tool already contains the bits of Qt::Popup, so the resulting type is a tool window, not
    // a popup that closes on a click outside.
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Popup | Qt::Tool);
    setAttribute(Qt::WA_TranslucentBackground);

    const QPixmap logo(kLogoNormal);
    m_logoLabel->setPixmap(logo);
    m_logoLabel->setGeometry(0, 0, logo.width(), logo.height());
    m_logoLabel->setStyleSheet(QStringLiteral("background:transparent"));
    const QPixmap close(kCloseHover);
    // The button takes the size of the close picture and the dialog is resized to match below,
    // which keeps width() equal to stripWidth().
    m_closeDemoButton->setGeometry(0, 0, close.width(), close.height());
    m_closeDemoButton->setStyleSheet(QStringLiteral(
        "QToolButton{border-image:url(:/kdsync/Resources/"
        "orvaneClose_EntirBackground_N.png);border-style:flat;"
        "background-attachment:fixed;}QToolButton:hover:!pressed{border-image:url(:/kdsync/Resources/"
        "orvaneClose_EntirBackground_A.png);background-attachment:fixed;}"));
    // The logo lies on the button's face; clicks anywhere on the strip go to the button.
    m_logoLabel->raise();
    m_logoLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    resize(close.width(), close.height());
}

kdDeviceContrStrip::~kdDeviceContrStrip() = default;

// Reads the same picture that sizes the button. It is static, so the width is known without a
// strip; a picture that fails to load gives 0.
int kdDeviceContrStrip::stripWidth() {
    return QPixmap(kCloseHover).width();
}

int kdDeviceContrStrip::tuckedLogoWidth() {
    return QPixmap(kLogoTucked).width();
}

QRect kdDeviceContrStrip::primaryScreen() const {
    QScreen* screen = QGuiApplication::primaryScreen();
    // The fixed size keeps the position arithmetic usable when no screen is connected.
    return screen ? screen->geometry() : QRect(0, 0, 1280, 720);
}

void kdDeviceContrStrip::showStrip() {
    slide(0);
    // The countdown runs alongside the 2000 ms slide, so the strip rests in place for about 3000
    // ms before it tucks away.
    m_halfHideTimer.start(5000);
}

void kdDeviceContrStrip::slide(int mode) {
    show();
    // Showing the button and restoring the normal logo ends the tucked state at once, before the
    // movement has finished; enterEvent() therefore does not start a second slide.
    m_closeDemoButton->show();
    m_logoLabel->setPixmap(QPixmap(kLogoNormal));
    const int x = primaryScreen().width() - stripWidth();
    m_animation.stop();
    if (mode == 0) {
        m_animation.setDuration(2000);
        // Starts from the present position, so a slide that interrupts another one continues
        // without a jump.
        m_animation.setStartValue(pos());
        m_animation.setEndValue(QPoint(x, 30));
        m_animation.setEasingCurve(QEasingCurve::OutBounce);
    } else {
        m_animation.setDuration(500);
        m_animation.setStartValue(pos());
        m_animation.setEndValue(QPoint(x, this->y()));
        m_animation.setEasingCurve(QEasingCurve::InCubic);
    }
    m_animation.start();
}

void kdDeviceContrStrip::onHalfHideSlot() {
    m_halfHideTimer.stop();
    // Converted to the dialog's coordinates, in which the geometries of the logo and button are
    // given.
    const QPoint pointer = mapFromGlobal(QCursor::pos());
    // With the pointer on the strip nothing is rescheduled here: the timer is now idle, so
    // leaveEvent() starts it again. A hidden button means the strip is tucked already.
    if (m_logoLabel->geometry().contains(pointer) || m_closeDemoButton->geometry().contains(pointer) ||
        m_closeDemoButton->isHidden())
        return;
    m_closeDemoButton->hide();
    m_logoLabel->setPixmap(QPixmap(kLogoTucked));
    const QRect screen = primaryScreen();
    int y = this->y();
    if (y + m_closeDemoButton->height() > screen.height() - 60)
        y = screen.height() - 60;
    if (y < 30)
        y = 30;
    m_animation.stop();
    m_animation.setDuration(500);
    m_animation.setStartValue(pos());
    // Leaves the tucked logo's width plus 3 pixels inside the screen. With a screen of 1280 and a
    // logo of 20, x becomes 1257, and the rest of the window lies past the edge.
    m_animation.setEndValue(QPoint(screen.width() - tuckedLogoWidth() - 3, y));
    m_animation.setEasingCurve(QEasingCurve::InCubic);
    m_animation.start();
}

void kdDeviceContrStrip::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // Neither the timer nor a running slide may move the strip while it is held.
        m_halfHideTimer.stop();
        m_animation.stop();
        m_dragging = true;
        // Remembers where the strip was gripped, so that it does not jump to put its corner under
        // the pointer.
        m_dragOffset = event->globalPos() - pos();
        event->accept();
        return;
    }
    QDialog::mousePressEvent(event);
}

void kdDeviceContrStrip::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        m_dragging = false;
    QDialog::mouseReleaseEvent(event);
}

void kdDeviceContrStrip::mouseMoveEvent(QMouseEvent* event) {
    // The button state is checked as well as the flag, in case the release never reached the
    // strip.
    if (m_dragging && (event->buttons() & Qt::LeftButton)) {
        QPoint target = event->globalPos() - m_dragOffset;
        const int leftmost = primaryScreen().width() - stripWidth();
        // Only movement to the left is limited, to the position where the whole strip is visible;
        // y follows the pointer.
        if (target.x() < leftmost)
            target.setX(leftmost);
        move(target);
        return;
    }
    if (event->buttons() != Qt::LeftButton)
        setCursor(m_logoLabel->geometry().contains(event->pos()) ? Qt::OpenHandCursor : Qt::ArrowCursor);
    QDialog::mouseMoveEvent(event);
}

void kdDeviceContrStrip::enterEvent(QEvent* event) {
    // Applies only to a tucked strip. Stopping the timer leaves the next tuck to leaveEvent().
    if (!m_dragging && m_closeDemoButton->isHidden()) {
        m_halfHideTimer.stop();
        slide(1);
    }
    QDialog::enterEvent(event);
}

void kdDeviceContrStrip::leaveEvent(QEvent* event) {
    // A countdown that is already running is left alone, so a brief visit by the pointer does not
    // cut the first 5000 ms down to 500.
    if (!m_dragging && !m_closeDemoButton->isHidden() && !m_halfHideTimer.isActive())
        m_halfHideTimer.start(500);
    QDialog::leaveEvent(event);
}

// Swallows these keys because QDialog would hide the strip on Escape and offer Enter to a default
// button.
void kdDeviceContrStrip::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            event->accept();
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}
