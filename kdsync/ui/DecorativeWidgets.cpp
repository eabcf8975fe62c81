/*
 * Draws and drives three independent Qt widgets. The frame follows a left-button drag: a press
 * stores the global cursor position, each move shifts the frame by the difference and holds it
 * inside its parent, and the release reports the place in thousandths of the parent. The label
 * paints its own background and, while its timer runs, shows its text losing one character per
 * tick. The line edit adds a placeholder on top of the normal painting.
 */
#include "kdsync/ui/DecorativeWidgets.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

// ---- MoveFrame --------------------------------------------------------------------------------

MoveFrame::MoveFrame(QWidget* parent) : QFrame(parent, Qt::WindowFlags()), m_container(parent) {}

void MoveFrame::setMovable(bool movable) {
    m_movable = movable;
    setVisible(movable);
}

// The fraction is cut off: x = 123 in a container 400 wide gives 123 / 0.4 = 307.5, so 307.
QPoint MoveFrame::thousandths(const QPoint& pos, const QSize& container) {
    // A container without size has no place to express; never divide by zero.
    const int x =
        container.width() > 0 ? static_cast<int>(std::trunc(pos.x() / (container.width() / 1000.0))) : 0;
    const int y =
        container.height() > 0 ? static_cast<int>(std::trunc(pos.y() / (container.height() / 1000.0))) : 0;
    return QPoint(x, y);
}

bool MoveFrame::event(QEvent* e) {
    if (e->type() == QEvent::Enter)
        setCursor(Qt::OpenHandCursor);
    else if (e->type() == QEvent::Leave)
        setCursor(Qt::ArrowCursor);
    return QFrame::event(e);
}

void MoveFrame::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && m_movable) {
        m_lastGlobalPos = e->globalPos();
        e->accept();
        return;
    }
    QFrame::mousePressEvent(e);
}

void MoveFrame::mouseMoveEvent(QMouseEvent* e) {
    if (e->buttons() == Qt::LeftButton && m_movable) {
        // Global positions are used because the frame moves under the cursor, which would shift
        // local ones. A frame 100 wide in a container 400 wide stays between x = 0 and x = 300.
        QPoint at = pos() + (e->globalPos() - m_lastGlobalPos);
        const QSize room = m_container ? m_container->size() : QSize();
        at.setX(std::min(std::max(at.x(), 0), room.width() - width()));
        at.setY(std::min(std::max(at.y(), 0), room.height() - height()));
        move(at);
        m_lastGlobalPos = e->globalPos();
        e->accept();
        return;
    }
    QFrame::mouseMoveEvent(e);
}

void MoveFrame::mouseReleaseEvent(QMouseEvent* e) {
    if (m_movable) {
        const QPoint t = thousandths(pos(), m_container ? m_container->size() : QSize());
        emit showPositionChangedSignal(t.x(), t.y());
    }
    QFrame::mouseReleaseEvent(e);
}

void MoveFrame::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::black, 2));
    const auto* frame = qobject_cast<const QFrame*>(parentWidget());
    const int m = frame ? frame->lineWidth() : 1;
    p.drawRect(m, m, width() - 2 * m, height() - 2 * m);
}

// ---- kdCustBkgrounLabel ----------------------------------------------------------------------

kdCustBkgrounLabel::kdCustBkgrounLabel(QWidget* parent) : QLabel(parent), m_animationTimer(this) {
    m_animationTimer.setInterval(500);
    m_animationTimer.setSingleShot(false);
    connect(&m_animationTimer, &QTimer::timeout, this, &kdCustBkgrounLabel::animationMove);
}

void kdCustBkgrounLabel::setDisplayText(const QString& text) {
    QString plain = text;
    plain.remove(QLatin1Char('\r'));
    plain.remove(QLatin1Char('\n'));
    m_fullText = plain;
    m_scrollText = plain;
    // A text of more than 13 characters is shortened in the middle: 20 characters become the first
    // 5, three dots and the last 6. The full text stays in m_fullText for the scrolling.
    setText(plain.size() > 13 ? plain.left(5) + QStringLiteral("...") + plain.right(6) : plain);
    setAlignment(Qt::AlignCenter);
}

void kdCustBkgrounLabel::setAnimation(bool on) {
    if (!on)
        m_animationTimer.stop();
    else if (!m_animationTimer.isActive())
        m_animationTimer.start();
    setDisplayText(m_fullText);
}

// One timer step. "abc" shows as "bc", "c", an empty label, and then "abc" again.
void kdCustBkgrounLabel::animationMove() {
    if (m_scrollText.isEmpty())
        m_scrollText = m_fullText;
    else
        m_scrollText.remove(0, 1);
    setText(m_scrollText);
}

void kdCustBkgrounLabel::paintEvent(QPaintEvent* e) {
    {
        // This painter must end before QLabel::paintEvent opens its own, as a widget takes one
        // active painter at a time; hence the inner block.
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor blue(16, 72, 145);
        p.setBrush(blue);
        p.setPen(blue);
        p.drawRoundedRect(rect(), 10, 15);
    }
    QLabel::paintEvent(e);
}

// ---- kdLineEdit ------------------------------------------------------------------------------

kdLineEdit::kdLineEdit(QWidget* parent) : QLineEdit(parent) {
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("kdLineEdit"));
    resize(400, 300);
    setWindowTitle(QStringLiteral("kdLineEdit"));
}

void kdLineEdit::paintEvent(QPaintEvent* e) {
    QLineEdit::paintEvent(e);
    if (!text().isEmpty() || !hasFocus() || placeholderText().isEmpty())
        return;
    // Qt itself keeps the placeholder of a focused edit unless the text is centred; painting it a
    // second time would double it.
    if (!(alignment() & Qt::AlignHCenter))
        return;
    QPainter p(this);
    QColor color = palette().color(QPalette::Text);
    color.setAlpha(128);
    p.setPen(color);
    // A negative left bearing, say -2, moves the text to 2 + 3 = 5, so that its first glyph is not
    // cut off.
    const int left = std::max(0, -fontMetrics().minLeftBearing()) + 3;
    const QRect box(left, 2, width(), height() - 2);
    p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter,
               fontMetrics().elidedText(placeholderText(), Qt::ElideRight, width()));
}
