#pragma once

// The control strip of a running show: the screen-sharing logo and a close button floating at
// the right edge of the primary screen. It slides in, tucks itself away until only the logo peeks
// out while the pointer is elsewhere, comes back when the pointer enters, can be dragged up and
// down, and emits closeDemoSignal() when its close button is clicked.

#include <QDialog>
#include <QPoint>
#include <QPropertyAnimation>
#include <QTimer>

class QLabel;
class QToolButton;

class kdDeviceContrStrip : public QDialog {
    Q_OBJECT
public:
    explicit kdDeviceContrStrip(QWidget* parent = nullptr);
    ~kdDeviceContrStrip() override;

    // Slides in to the top of the right edge and tucks away after 5000 ms.
    void showStrip();
    // 0: slide in from where it is to (W - Wc, 30); 1: come back at the current height.
    void slide(int mode);

    // For tests: the parts and the timing.
    QLabel* logoLabel() const { return m_logoLabel; }
    QToolButton* closeDemoButton() const { return m_closeDemoButton; }
    QPropertyAnimation* animation() { return &m_animation; }
    QTimer* halfHideTimer() { return &m_halfHideTimer; }
    // The width of the whole strip (the close picture) and of the tucked-away logo.
    static int stripWidth();
    static int tuckedLogoWidth();

signals:
    void closeDemoSignal();

public slots:
    void onHalfHideSlot();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QRect primaryScreen() const;

    QLabel* m_logoLabel = nullptr;
    QToolButton* m_closeDemoButton = nullptr;
    QPropertyAnimation m_animation;
    QTimer m_halfHideTimer;
    QPoint m_dragOffset;
    bool m_dragging = false;
};
