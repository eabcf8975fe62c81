#pragma once

// Small widgets of the window set: a frame dragged inside its parent, a label with a rounded
// coloured background and a scrolling text, and a line edit that keeps its placeholder visible
// while it has the focus.

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPoint>
#include <QTimer>

#include "kdsync/kdsync_global.h"

class KDSYNC_EXPORT MoveFrame : public QFrame {
    Q_OBJECT
public:
    explicit MoveFrame(QWidget* parent);
    void setMovable(bool movable);
    bool isMovable() const { return m_movable; }
    // The place (x, y) in thousandths of the container's width and height; (0, 0) for a container
    // without width or height.
    static QPoint thousandths(const QPoint& pos, const QSize& container);

signals:
    void showPositionChangedSignal(int x, int y);

protected:
    bool event(QEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    QPoint m_lastGlobalPos;
    QWidget* m_container;
    bool m_movable = true;
};

class KDSYNC_EXPORT kdCustBkgrounLabel : public QLabel {
    Q_OBJECT
public:
    explicit kdCustBkgrounLabel(QWidget* parent = nullptr);
    void setDisplayText(const QString& text);
    void setAnimation(bool on);
    bool isAnimating() const { return m_animationTimer.isActive(); }

public slots:
    void animationMove();

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    QTimer m_animationTimer;
    QString m_fullText;
    QString m_scrollText;
};

class KDSYNC_EXPORT kdLineEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit kdLineEdit(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* e) override;
};
